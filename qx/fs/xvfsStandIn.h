// STAND-IN for what the module's file-system and close requests ask of
// parts not built yet, through a table that tests replace:
// `StripeGroup::restoreFS`, the restore-control step of a sync-one
// request: "not supported".
// The table's admission calls are the real ones (qx/cfgmgr/RunPermission.h),
// its pending-mount calls the mount command's (`PendingVfsMount::getMsgSock`
// and `PendingVfsMount::done`, qx/fs/PVXMount.h) and its `closeInst` the
// real close of an open instance; tests replace them to record the calls.
#ifndef QX_FS_XVFSSTANDIN_H
#define QX_FS_XVFSSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenInstance;
class StripeGroup;

struct XVFSStandIns
{
  Errno (*getPermissionToRun)(StripeGroup *sgP, int fd, int reqId);
  void (*relPermissionToRun)(StripeGroup *sgP, int fd, int reqId);
  int (*pendingMountGetMsgSock)(StripeGroup *sgP, int helperPid);
  void (*pendingMountDone)(StripeGroup *sgP, int helperPid, Errno answer);
  Errno (*restoreFS)(StripeGroup *sgP, const uint32_t *rcontrolP);
  Errno (*closeInst)(OpenInstance *oiP, int closeFlags, uint32_t quick);
};
extern XVFSStandIns xvfsStandIns;
void resetXVFSStandIns();

#endif
