// STAND-IN for what opening and closing a file system ask of parts not
// built yet, each through a table that tests replace:
// - the close's sync and the flush of a file left with changes are the real ones
//   (`syncFS`, `FileMetadata::flushFile`; a file counts as changed when
//   `FileMetadata::fileDirtyDetails` finds any mark of a change), in the
//   table so that tests can replace them;
// - the quota manager's end (`QuotaMgr::EndQuotaMgr` with the manager's
//   open instances closed and the manager deleted): the quota layer's
//   start puts its own in (qx/fs/quota/QuotaInstall.C); without it
//   "not supported";
// - the beginning of a running online check's reporting
//   (`AllocMsgQueues::InitAllocMsgs`) and the allocation set's
//   `setAllocStatCounters` of the statistics a join delivered are the real
//   ones, in the table so that tests can replace them;
// - the inode-scan instances of the stripe group are the real ones
//   (`InodeScanInstance::cleanupForSG`, `checkCleanupForSG`), in the table
//   so that tests can replace them.
#ifndef QX_FS_FSOPENSTANDIN_H
#define QX_FS_FSOPENSTANDIN_H

#include "qx/classes/basic/Errno.h"

class OpenFile;
class SGAllocSet;
class StripeGroup;
struct allocStatCounters;

struct FSOpenStandIns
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

extern FSOpenStandIns fsOpenStandIns;
// Puts the defaults back.
void resetFSOpenStandIns();

#endif
