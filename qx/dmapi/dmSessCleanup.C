// The session clean-up clock (dmSessCleanup.h).
#include "qx/dmapi/dmSessCleanup.h"

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/GlobalFS.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

// The module keeps only the count of each changed session (flag 8).
const int KxUpdateCleanupTicks = 0x8;

// This node's own sessions and the module's copies of them; under the
// session mutex.  Without memory for the changes nothing is counted this
// tick, so the two stay equal.
void countDownOwnSessions(GlobalFS *gP, int32_t inactive)
{
  auto *regP = static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
  if (regP == nullptr || regP->dmNumSessions <= 0)
    return;
  Errno err = E_OK;
  auto *changed = static_cast<dmRecoverySessInfo *>(shSeg()->ephemeralMallocPool.shAlloc(
    static_cast<int>(regP->dmNumSessions * sizeof(dmRecoverySessInfo)), mdTemp, muGeneral, &err,
    "dmRecoverySessInfo"));
  if (changed == nullptr)
    return;
  int32_t n = 0;
  regP->handleSessionNodeCleanupTimeoutTick(inactive, changed, &n);
  if (n > 0 && kxDmUpdateSessions(toKernelForm(changed), n, KxUpdateCleanupTicks) != 0)
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0702, "dmHandleSessionCleanupTimeoutTick: module kept old counts of %d", n);
  shSeg()->ephemeralMallocPool.shFree(changed, muGeneral);
}

// The node's list of the cluster's sessions; under the session mutex.
void countDownSessionList(GlobalFS *gP, int32_t inactive)
{
  dmSessionLocatorAndInfo *listP = gP->dmSessList.get();
  for (int32_t i = 0; listP != nullptr && i < gP->dmNumSess; i++)
    if (listP[i].cleanupTicks != inactive)
      listP[i].cleanupTicks--;
}

}  // namespace

void dmHandleSessionCleanupTimeoutTick()
{
  GlobalFS *gP = gblFS();
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (gP == nullptr || ccP == nullptr)
    return;
  const int32_t inactive = dmInactiveCleanupTicks();
  gP->dmSessionMutex.acquire();
  countDownOwnSessions(gP, inactive);
  countDownSessionList(gP, inactive);
  gP->dmSessionMutex.release();
  if (ccP->isCfgMgr())
  {
    Errno err = dmSessMgrCleanupTick(ccP);
    if (err != E_OK)
      TRACE_X(TRACE_dmapi, 1, 0x1E0E0703, "dmHandleSessionCleanupTimeoutTick: session manager's part %d", err);
  }
}
