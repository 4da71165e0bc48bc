#include "qx/fs/FSOpenCalls.h"

#include <errno.h>

#include "qx/fs/InodeScanInstance.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/FileMetadata.h"

namespace {

Errno notSupported()
{
  return KovaErrno(ENOSYS);
}

FSOpenCalls defaults()
{
  FSOpenCalls t;
  t.syncFS = [](StripeGroup *sgP) { return syncFS(sgP, 0, nullptr, nullptr); };
  t.fileHasUnflushed = [](OpenFile *ofP) {
    int counters[6] = {};
    return ofP->metadata.fileDirtyDetails(counters) != 0;
  };
  t.flushFile = [](OpenFile *ofP) {
    return ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
  };
  t.endQuotaMgr = [](StripeGroup *) { return notSupported(); };
  t.initAllocMsgs = AllocMsgQueues::InitAllocMsgs;
  t.setAllocStatCounters = [](SGAllocSet *setP, const allocStatCounters *statsP) {
    return setP->setAllocStatCounters(statsP);
  };
  t.inodeScanCleanupForSG = InodeScanInstance::cleanupForSG;
  t.inodeScanCheckCleanupForSG = [](StripeGroup *sgP) { return InodeScanInstance::checkCleanupForSG(sgP) != E_OK; };
  return t;
}

}  // namespace

FSOpenCalls fsOpenCalls = defaults();

void resetFSOpenCalls()
{
  fsOpenCalls = defaults();
}
