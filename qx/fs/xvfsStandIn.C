// Stand-ins of the module's file-system and close requests (see the header).
#include "qx/fs/xvfsStandIn.h"

#include <errno.h>

#include "qx/cfgmgr/RunPermission.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXMount.h"

XVFSStandIns xvfsStandIns;

namespace {
Errno notSupported()
{
  return KovaErrno(ENOSYS);
}
}  // namespace

void resetXVFSStandIns()
{
  XVFSStandIns &t = xvfsStandIns;
  t.getPermissionToRun = getPermissionToRun;
  t.relPermissionToRun = relPermissionToRun;
  t.pendingMountGetMsgSock = PendingVfsMount::getMsgSock;
  t.pendingMountDone = PendingVfsMount::done;
  t.restoreFS = [](StripeGroup *, const uint32_t *) { return notSupported(); };
  // The close's work is built; tests replace it to record calls.
  t.closeInst = [](OpenInstance *oiP, int closeFlags, uint32_t quick) { return oiP->closeInst(closeFlags, quick); };
}

namespace {
struct InitXVFSStandIns
{
  InitXVFSStandIns() { resetXVFSStandIns(); }
} initXVFSStandIns;
}  // namespace
