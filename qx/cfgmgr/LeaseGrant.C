// Leases on the group leader: granting lease requests, the renewal list
// from which the leader's own lease follows, lease quorum changes, the
// overdue check that pings members whose renewals stopped and expels those
// that neither renew nor answer, and the failed-lease time (see
// DiskLease.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/cfgmgr/CCMsgs.h"
#include "qx/cfgmgr/DiskLease.h"
#include "qx/cfgmgr/Pinger.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/Histogram.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"

// ---- The per-node record

void NodeLeaseState::leaseRequestReceived(int32_t s, TickTime now, MyLeaseState *lsP, IpAddr nodeIp)
{
  if (!tickIsZero(renewalProcessed))
  {
    // The requester's send time in this clock, counting the previous
    // reply as instant.
    TickTime t = tickAddSecs(renewalProcessed, s);
    lsP->roundTrips->increment(tickDiffSecs(now, t), 1);
    TickTime candidate = t;
    if (t > now)
    {
      if (t > tickAddSecs(now, lsP->leaseDuration / 5))
      {
        char mine[IPADDR_STRLEN], theirs[IPADDR_STRLEN];
        consprintf(stdout,
                   CatGets(1, 354, "Attention: excessive timer drift between %s and %s (%.2f over %.2f sec).\n"),
                   IpAddr::tostring(llc_my_addr, mine), IpAddr::tostring(nodeIp, theirs), tickDiffSecs(t, now),
                   tickDiffSecs(now, renewalProcessed));
      }
      // A renewal never counts as sent later than now.
      candidate = now;
    }
    if (candidate > renewalSent)
      renewalSent = candidate;
  }
  renewalProcessed = now;
}

void NodeLeaseState::stopPing(IpAddr nodeIp)
{
  if (pingsSent > 0)
  {
    if (pingerP != nullptr)
      pingerP->cancel(nodeIp);
    pingsSent = 0;
    pingsMissed = 0;
  }
}

// ---- The leader's lease state

void MyLeaseState::processLeaseRequest(NodeInfo *nodeP, int32_t seconds, TickTime now)
{
  nodeP->lease.heartbeatReceived = now;
  nodeP->lease.stopPing(nodeP->iaddr);
  nodeP->lease.leaseRequestReceived(seconds, now, this, nodeP->iaddr);
  if (nodeP->quorumNode && !ccP->usingQuorumDisks)
  {
    TickTime t = updateRenewalList(nodeP);
    if (t > lastLeaseObtained)
      updateMyLease(t);
  }
}

TickTime MyLeaseState::updateRenewalList(NodeInfo *nodeP)
{
  LOGASSERT_TEXT(nodeP->quorumNode, "niP->quorumNode");
  if (leaseQuorum <= 1)
    return TickTime{};
  LOGASSERT_TEXT(renewalListCount <= leaseQuorum - 1, "renewalListCount <= leaseQuorum - 1");
  // Unlink the node when listed.
  SXPtr<NodeInfo> *linkP = &renewalList;
  while (!linkP->isNull() && linkP->get() != nodeP)
    linkP = &linkP->get()->lease.renewalNext;
  if (!linkP->isNull())
  {
    *linkP = nodeP->lease.renewalNext.get();
    nodeP->lease.renewalNext = nullptr;
    renewalListCount--;
  }
  TickTime sent = nodeP->lease.renewalSent;
  if (!tickIsZero(sent))
  {
    // Before the first entry that is not later (equal times go before).
    linkP = &renewalList;
    while (!linkP->isNull() && linkP->get()->lease.renewalSent > sent)
      linkP = &linkP->get()->lease.renewalNext;
    if (linkP == &renewalList || !linkP->isNull())
    {
      nodeP->lease.renewalNext = linkP->get();
      *linkP = nodeP;
      renewalListCount++;
    }
  }
  if (renewalListCount > leaseQuorum - 1)
  {
    SXPtr<NodeInfo> *lastP = &renewalList;
    while (!lastP->get()->lease.renewalNext.isNull())
      lastP = &lastP->get()->lease.renewalNext;
    *lastP = nullptr;
    renewalListCount--;
    LOGASSERT_TEXT(renewalListCount == leaseQuorum - 1, "renewalListCount == leaseQuorum - 1");
  }
  if (renewalListCount + 1 < leaseQuorum)
    return TickTime{};
  NodeInfo *last = renewalList.get();
  while (!last->lease.renewalNext.isNull())
    last = last->lease.renewalNext.get();
  return last->lease.renewalSent;
}

void MyLeaseState::updateRenewalList(int n, const NodeAddr *dests, const QxcReply *replies, TickTime when)
{
  if (ccP->usingQuorumDisks)
    return;
  TickTime r = {};
  bool any = false;
  ccP->nodeTableMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    if (replies[i].status != QxcReply::success || dests[i] == NODE_NONE || dests[i] == ccP->myAddr ||
        dests[i].isReserved() || dests[i].getClusterIdx() != ccP->clusterIdx)
      continue;
    NodeInfo *p = ccP->addr2NodeInfo(dests[i]);
    if (p == nullptr || !p->quorumNode)
      continue;
    p->lease.renewalSent = when;
    r = updateRenewalList(p);
    any = true;
  }
  ccP->nodeTableMutex.release();
  if (any && r > lastLeaseObtained)
    updateMyLease(r);
}

void MyLeaseState::quorumChanged(int32_t q)
{
  if (q == leaseQuorum || ccP->usingQuorumDisks)
    return;
  leaseQuorum = q;
  while (renewalListCount > (q > 1 ? q - 1 : 0))
  {
    SXPtr<NodeInfo> *lastP = &renewalList;
    while (!lastP->get()->lease.renewalNext.isNull())
      lastP = &lastP->get()->lease.renewalNext;
    *lastP = nullptr;
    renewalListCount--;
  }
  if (q == 1)
    updateMyLease(tickNever());
  else if (tickIsNever(lastLeaseObtained))
    updateMyLease(tickNow());
  else if (renewalListCount == q - 1 && renewalListCount > 0)
  {
    NodeInfo *last = renewalList.get();
    while (!last->lease.renewalNext.isNull())
      last = last->lease.renewalNext.get();
    if (last->lease.renewalSent > lastLeaseObtained)
      updateMyLease(last->lease.renewalSent);
  }
}

TickTime MyLeaseState::checkForLeaseRenewalTimeouts(TickTime now)
{
  LOGASSERT_TEXT(ccP->IamGroupLeader, "ccP->IamGroupLeader");
  LOGASSERT_TEXT(ccP->gpdMutex.isLockedByCaller(), "ccP->gpdMutex.isLockedByCaller()");
  int joined = 0;
  // Quorum disks are not built: the node quorum alone keeps the group.
  if (!ccP->usingQuorumDisks && !ccP->isNodeQuorumJoined(&joined))
  {
    ccP->gpdMutex.release();
    ccP->HandleQuorumLoss(ClusterConfiguration::OtherThreadCaller);
    ccP->gpdMutex.acquire();
    return now;
  }
  if (!ccP->leaderMayAct_m(now))
    return leaderCannotAct(now);
  ccP->resumeHeldLeaderActions_m();
  // A member's silence is judged by the leader's own renewals.  It counts
  // from when this node leads and holds its lease (while no quorum renewed
  // with the leader, its own link may have been what was down), and it
  // tells against the member only once the leader's lease was renewed
  // after the member became overdue: a member is not blamed for a link it
  // did not cut.  An unlimited lease (lease quorum 1) has no renewals to
  // go by.
  TickTime heard = std::max(ccP->leaderSince, leaseRegained);
  std::vector<NodeAddr> expel;
  bool pinged = false;
  ccP->nodeTableMutex.acquire();
  for (NodeInfo *p = ccP->nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    NodeLeaseState &l = p->lease;
    TickTime quiet = std::max(l.heartbeatReceived, heard);
    if ((p->gpnStatus != gpsJoining && p->gpnStatus != gpsJoined) || p->gpnTrans != 0 ||
        tickIsZero(l.heartbeatReceived) || p == ccP->myNodeInfoP.get() ||
        tickDiffSecs(now, quiet) <= leaseDuration)
      continue;
    if (!tickIsNever(lastLeaseObtained) && lastLeaseObtained <= tickAddSecs(quiet, leaseDuration))
      continue;
    if (l.pingsSent == 0)
    {
      nPinging++;
      l.pingsMissed = 0;
    }
    else if (pingerP != nullptr && pingerP->receive(p->iaddr))
      l.pingsMissed = 0;
    else
      l.pingsMissed++;
    if (l.pingsSent < sentPingLimit && l.pingsMissed < missedPingLimit)
    {
      if (pingerP != nullptr)
        (void)pingerP->send(p->iaddr);
      l.pingsSent++;
      pinged = true;
    }
    else
    {
      if (pingerP != nullptr)
        pingerP->cancel(p->iaddr);
      l.pingsSent = l.pingsMissed = 0;
      if (expel.size() >= static_cast<size_t>(MAX_NODES))
        logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
      expel.push_back(p->naddr);
    }
  }
  ccP->nodeTableMutex.release();
  if (!expel.empty())
  {
    for (NodeAddr a : expel)
    {
      char text[NODE_STRING_LEN];
      consprintf(stderr, CatGets(1, 401, "Node %s is being expelled due to expired lease.\n"),
                 ccP->getNodeString(a, text));
    }
    ccP->NodeFailedM(ccP->groupSeq, static_cast<int>(expel.size()), expel.data());
    if (!ccP->usingQuorumDisks && !ccP->isNodeQuorumJoined(&joined))
    {
      ccP->gpdMutex.release();
      ccP->HandleQuorumLoss(ClusterConfiguration::OtherThreadCaller);
      ccP->gpdMutex.acquire();
    }
  }
  return tickAddSecs(now, pinged ? cfgPingPeriod : pingCheckInterval);
}

TickTime MyLeaseState::leaderCannotAct(TickTime now)
{
  // No pinging goes on meanwhile: what the pings miss counts no more than
  // the renewals that do not come in.
  ccP->nodeTableMutex.acquire();
  for (NodeInfo *p = ccP->nodeListHead.get(); p != nullptr; p = p->next.get())
    p->lease.stopPing(p->iaddr);
  ccP->nodeTableMutex.release();
  if (!ccP->giveUpLostLead_m(now))
    return tickAddSecs(now, pingCheckInterval);
  return now;
}

int32_t MyLeaseState::calcFailedLeaseAge(TickTime now) const
{
  if (tickIsZero(lastFailedLeaseGranted))
    return FAILED_LEASE_AGE_NONE;
  int32_t age;
  if (now >= lastFailedLeaseGranted)
    age = static_cast<int32_t>(tickDiffSecs(now, lastFailedLeaseGranted));
  else
    age = -static_cast<int32_t>(tickDiffSecs(lastFailedLeaseGranted, now));
  LOGASSERT_TEXT(age >= -leaseDuration, "leaseAge >= - leaseDuration");
  return age;
}

bool MyLeaseState::updateFailedLeaseGranted(int32_t age, TickTime now)
{
  if (age == FAILED_LEASE_AGE_NONE)
    return true;
  // No leader sends a time further ahead than one lease: a message that
  // does would hold back this node's view of failed leases for longer.
  if (age < -leaseDuration)
    return false;
  TickTime t = tickAddSecs(now, -static_cast<double>(age));
  if (t > lastFailedLeaseGranted)
    lastFailedLeaseGranted = t;
  return true;
}

void MyLeaseState::nodeFailed(const NodeInfo *nodeP)
{
  if (nodeP->lease.lastLeaseGranted > lastFailedLeaseGranted)
    lastFailedLeaseGranted = nodeP->lease.lastLeaseGranted;
}

void MyLeaseState::leaseTakeover()
{
  lastFailedLeaseGranted = tickAddSecs(tickNow(), leaseDuration);
}

// ---- The configuration's side

Errno ClusterConfiguration::processLeaseRequest(RpcContext *rctxP, int32_t seconds)
{
  NodeAddr sender = rctxP->msgP->sender;
  nodeTableMutex.acquire();
  NodeInfo *p = sender.isReserved() || sender.getClusterIdx() != clusterIdx ? nullptr : addr2NodeInfo(sender);
  bool member = p != nullptr && (p->gpnStatus == gpsJoining || p->gpnStatus == gpsJoined);
  nodeTableMutex.release();
  if (!member)
    return E_GROUP_MISMATCH;
  gpdMutex.acquire();
  TickTime now = tickNow();
  // Only the group leader grants leases: a node that led once and lost
  // the group is asked still by members that have not heard of it, and
  // its own lease as a member is no grant of the group's.
  if (!IamGroupLeader)
  {
    gpdMutex.release();
    return E_QUORUM_LOST;
  }
  leaseState.processLeaseRequest(p, seconds, now);
  Errno rc = E_QUORUM_LOST;
  if (now <= leaseState.leaseEnd)
  {
    p->lease.lastLeaseGranted = now;
    rc = E_OK;
  }
  gpdMutex.release();
  return rc;
}

Errno ClusterConfiguration::handleDiskLease(RpcContext *rctxP, char *dataP)
{
  int32_t seconds;
  Errno err = decodeLeaseRequest(dataP, rctxP->msgP->msg_len, rctxP->ncP->otherByteOrder != 0, &seconds);
  if (err != E_OK)
    return err;
  Errno rc = processLeaseRequest(rctxP, seconds);
  if (rc == E_GROUP_MISMATCH)
    return rc;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof rc), &rc, QXC_PL_END);
  return E_OK;
}

void ClusterConfiguration::quorumChangedM(int32_t q)
{
  LOGASSERT_TEXT(gpdMutex.isLockedByCaller(), "gpdMutex.isLockedByCaller()");
  if (!IamGroupLeader)
    return;
  leaseState.quorumChanged(q);
  StartGroupProtocol();
}

void ClusterConfiguration::quorumChanged(int32_t q)
{
  gpdMutex.acquire();
  quorumChangedM(q);
  gpdMutex.release();
}

int32_t ClusterConfiguration::leaseQuorumThreshold() const
{
  return quorumOverride >= 1 ? quorumOverride : quorumCount / 2 + 1;
}

void ClusterConfiguration::startLeaseWatch(NodeInfo *p, TickTime now)
{
  if (tickIsZero(p->lease.heartbeatReceived))
  {
    LOGASSERT_TEXT(p->lease.pingsSent == 0 && p->lease.pingsMissed == 0, "pingsSent == 0 && pingsMissed == 0");
    p->lease.heartbeatReceived = now;
  }
  if (tickIsZero(p->lease.renewalProcessed))
    p->lease.renewalProcessed = now;
}
