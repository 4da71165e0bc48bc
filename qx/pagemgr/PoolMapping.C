// The mapping records of pool memory.
#include "qx/pagemgr/PoolMapping.h"

#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/SharedSegment.h"

[[nodiscard]] Errno AllocSharedMemoryStruct(cxiMemoryMapping_t **mappingPP)
{
  SharedSeg *segP = shSeg();
  for (int i = 0; i < 8; i++)
  {
    cxiMemoryMapping_t *mP = &segP->memMapping[i];
    if (mP->kBytes == 0)
    {
      *mP = cxiMemoryMapping_t{0, 0, 0, static_cast<int16_t>(i), 0};
      *mappingPP = mP;
      return E_OK;
    }
  }
  *mappingPP = nullptr;
  return E_NOSPC;
}

[[nodiscard]] Errno FreeSharedMemoryStruct(cxiMemoryMapping_t *mappingP)
{
  int vindex = mappingP->vindex;
  POOL_ASSERT(vindex != -1, "vindex != -1");
  POOL_ASSERT(&shSeg()->memMapping[vindex] == mappingP,
              "&(Shared.memMapping[vindex]) == mappingP");
  setMemoryMappingFree(mappingP);
  return E_OK;
}

char *cxiMapMemoryDesc(const cxiMemoryDesc_t *descP)
{
  POOL_ASSERT(descP->vindex < 8, "descP->vindex < 8");
  const cxiMemoryMapping_t *mP = &shSeg()->memMapping[descP->vindex];
  POOL_ASSERT(!IsMemoryMappingFree(mP),
              "!IsMemoryMappingFree(&(*(SharedSeg*)(UIntPtr(SharedSegmentBase))).memMapping[descP->vindex])");
  return reinterpret_cast<char *>(static_cast<uintptr_t>(mP->vaddr) + descP->offset);
}
