// The calls the module's file-system and close requests make (see the header).
#include "qx/fs/xvfsCalls.h"

#include <errno.h>

#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXMount.h"

XVFSCalls xvfsCalls;

void resetXVFSCalls()
{
  XVFSCalls &t = xvfsCalls;
  t.getPermissionToRun = getPermissionToRun;
  t.relPermissionToRun = relPermissionToRun;
  t.pendingMountGetMsgSock = PendingVfsMount::getMsgSock;
  t.pendingMountDone = PendingVfsMount::done;
  // The close's work is built; tests replace it to record calls.
  t.closeInst = [](OpenInstance *oiP, int closeFlags, uint32_t quick) { return oiP->closeInst(closeFlags, quick); };
}

namespace {
struct InitXVFSCalls
{
  InitXVFSCalls() { resetXVFSCalls(); }
} initXVFSCalls;
}  // namespace
