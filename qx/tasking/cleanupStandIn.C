// STAND-IN until signals, shut-down and clean-up exist (see
// cleanupStandIn.h).
#include "qx/tasking/cleanupStandIn.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/runtimeStandIns.h"

void EstablishSignals() {}

int CleanupState(const char *reason)
{
  TRACE_X(TRACE_cleanup, 1, 0x305C2001, "CleanupState: %s", reason);
  DaemonShuttingDown = 1;
  if (!SharedSegmentValid)
    return 0;
  kxRegisterBRIXDaemon(-2);
  SharedSeg *segP = shSeg();
  bool known = segP->version == SHSEG_VERSION &&
               (segP->magic == SHSEG_MAGIC || segP->magic == SHSEG_DELETED_MAGIC);
  if (known)
    memcpy(PrivateTraceFlagsArray, segP->traceLevels, sizeof(PrivateTraceFlagsArray));
  TraceFlagsP = PrivateTraceFlagsArray;
  if (segP->magic == SHSEG_MAGIC && segP->version == SHSEG_VERSION)
  {
    WriteOldsegbuf();
    segP->acceptingNewSessions = 0;
    kxRegisterBRIXSessionId(-2);
    consprintf(stderr, CatGets(18, 2, "%s is shutting down.\n"), segP->programName);
    consprintf(stderr, "Reason for shutdown: %s\n", reason);
    kxRegisterBRIXSeg(0);
    cxiDeleteSharedMemory();
    SharedSegmentValid = 0;
  }
  else
    DetachUnknownSeg();
  kxRegisterBRIXSessionId(-1);
  return 0;
}
