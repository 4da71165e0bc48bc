// Node recovery phases: what phases 1 to 3 of a leave run on every member,
// the wait of a join for a recovery still running, and the end-of-recovery
// message (see cfgmgr.h).
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/StripeGroupTableCalls.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

int QXRecovery(ClusterConfiguration *ccP, int phase, NodeAddr leader, int n, RpcContext *rctxP)
{
  TRACE_X(TRACE_msg, 2, 0x30201097, "QXRecovery cl %d phase %d leader 0x%08X n %d", ccP->clusterIdx, phase,
          leader.value(), n);
  int took = 0;
  switch (phase)
  {
    case 1:
      stripeGroupTable().handleNodeFailurePhase1(ccP, leader);
      break;
    case 2:
      stripeGroupTable().handleNodeFailurePhase2(ccP);
      break;
    case 3:
      took = stripeGroupTable().handleNodeFailurePhase3(ccP, n, rctxP);
      break;
    default:
      break;
  }
  TRACE_X(TRACE_msg, 2, 0x30201098, "QXRecovery exit phase %d took reply %d", phase, took);
  return took;
}

bool IsPreviousRecoveryPhaseRunning(ClusterConfiguration *ccP)
{
  return stripeGroupTable().isSGExceptionPending(sgExceptionPhase2Recovery, ccP, nullptr);
}

Errno WaitForPreviousRecoveryPhase(ClusterConfiguration *ccP)
{
  int waited = 0;
  while (IsPreviousRecoveryPhaseRunning(ccP))
  {
    if (waited == 0)
      consprintf(stdout, CatGets(1, 398, "Node join protocol waiting %d seconds for node recovery\n"), 10);
    Thread::delayFor(HiResTime(2u, 0u), 0, "Node join: phase two recovery protocol in progress");
    waited += 2;
    // An expired lease of this node rejects at once.
    ccP->gpdMutex.acquire();
    TickTime end = ccP->leaseState.leaseEnd;
    bool expired = ccP->leaseState.useDiskLease && !tickIsZero(end) && tickNow() > end;
    ccP->gpdMutex.release();
    if (expired || waited > 9)
    {
      consprintf(stdout, "%s", CatGets(1, 399, "Rejected node join protocol.\n"
                                               "Phase two of node failure recovery appears to still be in "
                                               "progress.\n"));
      return E_BUSY;
    }
  }
  return E_OK;
}

void RecoveryDoneMsg(int n, const char *clusterName)
{
  if (clusterName != nullptr)
    consprintf(stdout, CatGets(1, 220, "Recovered %d nodes for cluster %s.\n"), n, clusterName);
  else
    consprintf(stdout, CatGets(1, 397, "Recovered %d nodes.\n"), n);
}

Errno SetNodeQuorum(int argc, const char *args)
{
  char word[32] = "";
  int value = 0;
  char rest[2];
  if (argc < 1 || args == nullptr || sscanf(args, "%31s", word) != 1)
    value = 0;
  else if (strcmp(word, "reset") == 0)
    value = -1;
  else if (sscanf(word, "%d%1s", &value, rest) != 1)
    value = 0;
  if (value == 0 || value < -1)
  {
    dprintf("Invalid quorum argument.  The valid arguments are \"reset\" or a number greater than zero.\n");
    return E_INVAL;
  }
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr)
    return E_OK;
  ccP->gpdMutex.acquire();
  // Every group message the leader sends carries the override.
  if (ccP->IamGroupLeader)
    ccP->quorumOverride = value;
  ccP->gpdMutex.release();
  if (value == -1 && clusterType != CLUSTER_TYPE_SINGLE)
    ccP->refresh_clustfile(true);
  return E_OK;
}
