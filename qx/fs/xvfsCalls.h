// What the module's file-system and close requests ask of other parts,
// through a table that tests replace.
// The table's admission calls are the real ones (qx/cfgmgr/sgmgr/RunPermission.h),
// its pending-mount calls the mount command's (`PendingVfsMount::getMsgSock`
// and `PendingVfsMount::done`, qx/fs/PVXMount.h) and its `closeInst` the
// real close of an open instance; tests replace them to record the calls.
#ifndef QX_FS_XVFSCALLS_H
#define QX_FS_XVFSCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenInstance;
class StripeGroup;

struct XVFSCalls
{
  Errno (*getPermissionToRun)(StripeGroup *sgP, int fd, int reqId);
  void (*relPermissionToRun)(StripeGroup *sgP, int fd, int reqId);
  int (*pendingMountGetMsgSock)(StripeGroup *sgP, int helperPid);
  void (*pendingMountDone)(StripeGroup *sgP, int helperPid, Errno answer);
  Errno (*closeInst)(OpenInstance *oiP, int closeFlags, uint32_t quick);
};
extern XVFSCalls xvfsCalls;
void resetXVFSCalls();

#endif
