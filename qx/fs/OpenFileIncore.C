// The online check's report of a cached file's in-memory allocations
// (OpenFile::recordIncoreAllocations).
#include "qx/fs/BufferDesc.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/OnlineFsckMap.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// An address worth reporting: one with replicas, not lost.
bool holdsReplicas(const fsDiskAddr &da)
{
  return da.isOK() && !da.isDITTO();
}

}  // namespace

Errno OpenFile::recordIncoreAllocations(Errno (*report)(StripeGroup *sgP, const fsDiskAddr &da))
{
  if (report == nullptr)
    report = updateOnlineFsckMap;
  StripeGroup *sg = sgP.get();
  mutex.acquire();
  for (BufferDesc *bdP = firstBufferP.get(); bdP != nullptr; bdP = bdP->nextBgOnOpenFileP.get())
  {
    if (bdP->bufLk.get_obj_status() != LkObj::valid)
      continue;
    for (const fsDiskAddr *daP : {&bdP->synched, &bdP->assigned})
      if (holdsReplicas(*daP))
      {
        TRACE_X(TRACE_fs, 9, 0x4F4E4C01, "incore alloc inode %u: %d subblocks\n", getInodeNum(),
                daP->nSubblocks);
        (void)report(sg, *daP);
      }
  }
  mutex.release();
  return metadata.recordIncoreMetadata(sg, report);
}
