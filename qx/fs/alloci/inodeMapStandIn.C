// STAND-IN (see inodeMapStandIn.h).
#include "qx/fs/alloci/inodeMapStandIn.h"

#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/metadataWriteStandIn.h"

#ifdef KOVA_TEST_HOOKS
Errno (*inodeMapDeallocHookP)(int32_t inodeNum, int acceptFree, int *wasFreeP) = nullptr;
Errno (*inodeMapMarkHookP)(int32_t inodeNum) = nullptr;
#endif

Errno SGInodeMap::deallocInode(int32_t inodeNum, int acceptFree, int *wasFreeP)
{
  *wasFreeP = 0;
#ifdef KOVA_TEST_HOOKS
  if (inodeMapDeallocHookP != nullptr)
    return inodeMapDeallocHookP(inodeNum, acceptFree, wasFreeP);
#else
  (void)inodeNum;
  (void)acceptFree;
#endif
  return E_METADATA_NOT_SUPPORTED;
}

Errno SGInodeMap::markToBeDeleted(int32_t inodeNum)
{
#ifdef KOVA_TEST_HOOKS
  if (inodeMapMarkHookP != nullptr)
    return inodeMapMarkHookP(inodeNum);
#else
  (void)inodeNum;
#endif
  return E_METADATA_NOT_SUPPORTED;
}
