// The online check's recorder of reported allocations
// (PfsckOnlineAlloc.h).
#include "qx/pfsck/PfsckOnlineAlloc.h"

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/OnlineAllocCalls.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/stripe/StripeGroup.h"

Errno onlineAllocOccurred(NodeAddr, StripeGroup *sgP, int diskNum, RegionId regNo, int subblock, int nSubblocks)
{
  if (sgP == nullptr || sgP->sgMgrDataP == nullptr || !(sgP->sgMgrDataP->mgrAddr == sgP->myAddr))
    return E_NO_ONLINE_CHECK;
  Fsck *fsckP = sgP->sgMgrDataP->getFsckReference();
  if (fsckP == nullptr)
    return E_NO_ONLINE_CHECK;
  Errno err = E_OK;
  if ((fsckP->fsckFlags & FsckOnline) == 0 || fsckP->subblockMapP == nullptr)
    err = E_NO_ONLINE_CHECK;
  else
    // Whether the fragment was marked already does not matter: the scan
    // may have found it first.
    (void)fsckP->onlineAlloc(diskNum, static_cast<int>(regNo), subblock, nSubblocks);
  sgP->sgMgrDataP->putFsckReference(fsckP);
  return err;
}

void pfsckOnlineAllocInit()
{
  onlineAllocCalls.fakeSync = [](StripeGroup *sgP) {
    FileSystem *fsP = sgP->fsP.get();
    return fsP != nullptr ? fsP->FakeSync() : E_OK;
  };
  onlineAllocCalls.recordIncoreAllocations = [](StripeGroup *sgP) {
    FileSystem *fsP = sgP->fsP.get();
    return fsP != nullptr ? fsP->recordIncoreAllocations() : E_OK;
  };
  // The check reads the disk: a file's changed indirect blocks, which a
  // sync otherwise leaves to the log, are written in place too.
  onlineAllocCalls.syncForCheck = [](StripeGroup *sgP) { return syncFSWait(sgP, FLUSH_WRITE_INDIRECTS); };
  onlineAllocCalls.recorder = onlineAllocOccurred;
}
