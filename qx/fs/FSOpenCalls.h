// What opening and closing a file system call in the layers around the
// open, through one table that tests replace:
// - the close's sync and the flush of a file left with changes (`syncFS`,
//   `FileMetadata::flushFile`; a file counts as changed when
//   `FileMetadata::fileDirtyDetails` finds any mark of a change);
// - the quota manager's end (`QuotaMgr::EndQuotaMgr` with the manager's
//   open instances closed and the manager deleted), which the quota
//   layer's start puts in (qx/fs/quota/QuotaInstall.C): a program built
//   without that layer answers "not supported";
// - the beginning of a running online check's reporting
//   (`AllocMsgQueues::InitAllocMsgs`) and the allocation set's
//   `setAllocStatCounters` of the statistics a join delivered;
// - the cleanup of the stripe group's inode-scan instances
//   (`InodeScanInstance::cleanupForSG`, `checkCleanupForSG`).
#ifndef QX_FS_FSOPENCALLS_H
#define QX_FS_FSOPENCALLS_H

#include "qx/classes/basic/Errno.h"

class OpenFile;
class SGAllocSet;
class StripeGroup;
struct allocStatCounters;

struct FSOpenCalls
{
  Errno (*syncFS)(StripeGroup *sgP);
  bool (*fileHasUnflushed)(OpenFile *ofP);
  Errno (*flushFile)(OpenFile *ofP);
  Errno (*endQuotaMgr)(StripeGroup *sgP);
  Errno (*initAllocMsgs)(StripeGroup *sgP);
  Errno (*setAllocStatCounters)(SGAllocSet *setP, const allocStatCounters *statsP);
  void (*inodeScanCleanupForSG)(StripeGroup *sgP);
  bool (*inodeScanCheckCleanupForSG)(StripeGroup *sgP);
};

extern FSOpenCalls fsOpenCalls;
// Puts the defaults back.
void resetFSOpenCalls();

#endif
