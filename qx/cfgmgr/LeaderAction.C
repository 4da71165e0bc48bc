// The group leader's own check before it acts, the actions it holds back
// meanwhile, and the line each of its actions leaves on the console.
#include <time.h>

#include <algorithm>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/Trace.h"

TickTime ClusterConfiguration::leaderAuthorityEnd_m() const
{
  TickTime fromTakeover = tickAddSecs(leaderSince, leaseState.leaseDuration);
  return std::max(leaseState.leaseEnd, fromTakeover);
}

bool ClusterConfiguration::leaderMayAct_m(TickTime now) const
{
  return IamGroupLeader && now <= leaderAuthorityEnd_m();
}

bool ClusterConfiguration::leaderLeaseLost_m(TickTime now) const
{
  // Twice the lease: the members whose renewals it is missing have looked
  // for another leader by then, and renewals held up in a link that came
  // back (resent by the transport, seconds apart) have come in.  An
  // instance on its way does not keep the group: it may be waiting for
  // the very failure that is held (a member cut off while it is sent),
  // and quorum loss ends its sends.
  return IamGroupLeader && now > tickAddSecs(leaderAuthorityEnd_m(), 2 * leaseState.leaseDuration);
}

bool ClusterConfiguration::giveUpLostLead_m(TickTime now)
{
  if (!leaderLeaseLost_m(now))
    return false;
  if (!quorumLossStarted)
    consprintf(stderr, "The group leader's lease of cluster %s ran out %.0f seconds ago and no quorum renews it: "
               "this node gives up the group.\n", clusterName.get() != nullptr ? clusterName.get() : "",
               tickDiffSecs(now, leaderAuthorityEnd_m()));
  StartQuorumLossShutdown();
  return true;
}

void ClusterConfiguration::holdFailures_m(uint32_t seqNo, int n, const NodeAddr *nodes)
{
  for (int i = 0; i < n; i++)
  {
    TRACE_X(TRACE_msg, 1, 0x302010A0, "NodeFailedM seq %u node 0x%08X held: the leader's lease ran out", seqNo,
            nodes[i].value());
    auto it = std::find_if(heldFailures.begin(), heldFailures.end(),
                           [&](const std::pair<NodeAddr, uint32_t> &h) { return h.first == nodes[i]; });
    // One entry a node: the latest view that saw it is the one that
    // fails it (a node that joined after every report stays).
    if (it == heldFailures.end())
      heldFailures.push_back({nodes[i], seqNo});
    else if (seqNo > it->second)
      it->second = seqNo;
  }
  // Not only the lease check gives the group up: whoever is held back
  // finds out too.
  (void)giveUpLostLead_m(tickNow());
}

bool ClusterConfiguration::holdDriverStart_m(bool nullInstance)
{
  if (leaderMayAct_m(tickNow()))
    return false;
  TRACE_X(TRACE_msg, 1, 0x302010A1, "group protocol start held: the leader's lease ran out");
  heldDriverStart = true;
  heldNullInstance = nullInstance;
  if (gpdStatus == gpdIdle)
    gpdPendingSeqNo = groupSeq;
  (void)giveUpLostLead_m(tickNow());
  return true;
}

void ClusterConfiguration::resumeHeldLeaderActions_m()
{
  std::vector<std::pair<NodeAddr, uint32_t>> held;
  held.swap(heldFailures);
  for (const auto &[node, seq] : held)
    NodeFailedM(seq, 1, &node);
  if (heldDriverStart)
  {
    heldDriverStart = false;
    StartGroupProtocol();
  }
}

void ClusterConfiguration::forgetHeldLeaderActions_m()
{
  heldFailures.clear();
  heldDriverStart = heldNullInstance = false;
}

void ClusterConfiguration::noteLeaderAction(const char *what, NodeAddr node)
{
  // The ballot and the time of day to the millisecond: the actions of two
  // nodes that each believe they lead one group can then be set side by
  // side.
  char b[24], n[NODE_STRING_LEN];
  timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  consprintf(stdout, "Leader action, ballot %s, at %lld.%03ld: %s%s%s\n", groupLeader.electedGid().tostring(b),
             static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000000, what, node == NODE_NONE ? "" : " ",
             node == NODE_NONE ? "" : getNodeString(node, n));
}
