// STAND-INS for the stripe groups' and the NSDs' node-failure handling
// (see sgRecoveryStandIn.h).
#include "qx/cfgmgr/sgRecoveryStandIn.h"

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/Trace.h"

void StripeGroupCfg::HandleNodeFailurePhase1(ClusterConfiguration *ccP, NodeAddr leader)
{
  if (leader == ccP->myAddr && !ccP->isCfgMgr())
    (void)ccP->changeMgr(ccP->myAddr);
}

void StripeGroupCfg::HandleNodeFailurePhase2(ClusterConfiguration *ccP)
{
  (void)ccP->DoNodeFailureRecovery();
}

int StripeGroupCfg::HandleNodeFailurePhase3(ClusterConfiguration *ccP, int n, RpcContext *rctxP)
{
  // Kept answering: with no stripe group there is no recovery to wait for,
  // and membership's node-failure recovery goes on only once this phase
  // answers the leave.
  TRACE_X(TRACE_msg, 1, 0x30201095, "stand-in HandleNodeFailurePhase3 %d reached: nothing mounted, answered at once",
          n);
  if (rctxP == nullptr)
    return 0;
  // The answer goes through a copy of the leave's context, as a recovery
  // that ends later answers: the handler itself then sends nothing.
  RpcContext copy = *rctxP;
  qxcSendReplyVa(&copy, nullptr, QXC_PL_END);
  RecoveryDoneMsg(n, ClusterConfiguration::nClusters > 1 && !ccP->clusterName.isNull() ? ccP->clusterName.get()
                                                                                        : nullptr);
  return 1;
}

void StripeGroupCfg::HandleQuorumLoss(ClusterConfiguration *)
{
}

int StripeGroupCfg::hasFSMounted(const char *)
{
  return 0;
}

bool StripeGroupCfg::isSGExceptionPending(int, ClusterConfiguration *)
{
  return false;
}

void (*nsdServerTakeoverP)(NodeAddr failed) = nullptr;
void (*nsdNodeLeavePhaseOneP)(const NodeArray *failed) = nullptr;
