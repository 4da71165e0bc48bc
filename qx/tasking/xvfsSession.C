// The daemon's session with the kernel module (see xvfsSession.h).
#include "qx/tasking/xvfsSession.h"

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {
const unsigned HOOK_XVFS_SESSION = 0x305C3590;
}

int createXVFSsessionId()
{
  uint32_t sessionId = shSeg()->daemonGeneration;
  int rc = kxRegisterBRIXSessionId(static_cast<int>(sessionId));
  TRACE_X(TRACE_kxvfs, 1, HOOK_XVFS_SESSION, "createXVFSsessionId: session 0x%08X rc %d", sessionId, rc);
  return rc;
}
