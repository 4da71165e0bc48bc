// The group protocol: the leader forms or takes over the group and its
// driver thread runs leave, join and null instances; every node, the
// leader included, follows the joins through the group messages (types 23
// to 25).  Leaves and failure notices are LeaveProtocol.C's.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/StripeGroupTableCalls.h"
#include "qx/cfgmgr/UIDDomain.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

void (*groupDriverOutOfMutexHook)(ClusterConfiguration *ccP) = nullptr;
static void groupDriverOutOfMutex(ClusterConfiguration *ccP)
{
  if (groupDriverOutOfMutexHook != nullptr)
    groupDriverOutOfMutexHook(ccP);
}

void (*serverReadyHook)(ClusterConfiguration *ccP, NodeAddr mgr);

namespace {

const int ccMsgGroupNull = 23;
const int ccMsgGroupJoinPhase0 = 24;
const int ccMsgGroupJoinPhaseN = 25;
const ThreadName GroupProtocolDriverThreadName = 65;

// Holds a joining node in join phase 0 for a while after the others
// committed (tests of the messages that wait for this node's commit).
TriggerPoint joinProtocolDelayFinal("JoinProtocolDelayFinal", "Short delay in final join phase");
// Holds the leader between the phases of a join for a minute: its
// joining nodes wait in phase 0 (tests of a leader that fails there).
TriggerPoint joinProtocolHoldLeader("JoinProtocolHoldLeader", "Leader waits between join phases");
// Holds a prober that chose to elect until another leader's join has come
// in (at most a minute): the join then meets this node's election.
TriggerPoint probeHoldBeforeElection("ProbeHoldBeforeElection", "Prober waits for a join before it elects");
const ThreadName ServerReadyThreadName = 63;

int quorumThreshold(const ClusterConfiguration *ccP)
{
  return ccP->quorumOverride >= 1 ? ccP->quorumOverride : ccP->quorumCount / 2 + 1;
}


struct ServerReadyStart
{
  ClusterConfiguration *ccP;
  NodeAddr mgr;
};

void serverReadyBody(void *arg)
{
  auto *s = static_cast<ServerReadyStart *>(arg);
  if (serverReadyHook != nullptr)
    serverReadyHook(s->ccP, s->mgr);
  delete s;
}

}  // namespace

Errno CheckGroupChangeReplies(int rc, int n, const QxcReply *replies)
{
  if ((rc >> 16) == 0)
    return E_OK;
  for (int i = 0; i < n; i++)
    if (replies[i].status != QxcReply::success && replies[i].err == E_NOT_MANAGER)
      return E_NOT_MANAGER;
  return E_OK;
}

void ClusterConfiguration::GPDThreadExitRtn(void *arg)
{
  static_cast<ClusterConfiguration *>(arg)->gpdMutex.release();
}

// ---- The leader

bool ClusterConfiguration::groupStateMovedOn_m() const
{
  return gpdStatus != gpdNoQuorum || IHaveJoined || quorumLossStarted;
}

void ClusterConfiguration::holdBeforeElection()
{
  if (!probeHoldBeforeElection.goesOff())
    return;
  consprintf(stdout, "ProbeHoldBeforeElection trigger waits for a join\n");
  for (int i = 0; i < 120; i++)
  {
    gpdMutex.acquire();
    bool movedOn = groupStateMovedOn_m();
    gpdMutex.release();
    if (movedOn)
      break;
    Thread::delayFor(HiResTime(0.5), 0, "ProbeHoldBeforeElection trigger");
  }
}

Errno ClusterConfiguration::FormGroup(const NodeArray *nodes)
{
  gpdMutex.acquire();
  // Another leader's join (or a quorum loss) may have come in since the
  // probe chose to elect: this node then forms no group of its own.
  if (groupStateMovedOn_m())
  {
    gpdMutex.release();
    return E_EXIST;
  }
  nodeTableMutex.acquire();
  for (int i = 0; i < nodes->count; i++)
  {
    NodeInfo *p = addr2NodeInfo(nodes->entries.get()[i].addr);
    if (p == nullptr)
      continue;
    if (p->gpnStatus == gpsJoining || p->gpnStatus == gpsJoined)
    {
      if (p->gpnTrans == gptLeaveWait)
        p->gpnTrans = 3;
    }
    else
      p->gpnTrans |= gptJoinWait;
  }
  nodeTableMutex.release();
  HiResTime now = HiResTime::now();
  groupId = {now.tv_sec, ntohl(llc_my_addr.value())};
  groupFormationTime = now;
  gpdStatus = gpdIdle;
  gpdLeader = myAddr;
  IamGroupLeader = true;
  leaderSince = tickNow();
  quorumChangedM(leaseQuorumThreshold());
  StartGroupProtocol();
  gpdMutex.release();
  return E_OK;
}

void ClusterConfiguration::StartGroupProtocol()
{
  if (gpdThread1Running)
  {
    gpdStartMissed = true;
    return;
  }
  gpdThread1Running = true;
  gpdStartMissed = false;
  if (newThread(GroupProtocolDriverThreadName, RunGroupProtocolThreadBody, this) == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
}

void ClusterConfiguration::RunGroupProtocolThreadBody(void *arg)
{
  auto *ccP = static_cast<ClusterConfiguration *>(arg);
  ccP->gpdMutex.acquire();
  LOGASSERT_TEXT(ccP->gpdThread1Running, "ccP->gpdThread1Running");
  ccP->RunGroupProtocol();
  ccP->gpdThread1Running = false;
  // The mutex goes with the thread, so that no second driver starts
  // before this one is gone.
  Thread::atexit(GPDThreadExitRtn, ccP);
}

void ClusterConfiguration::RunGroupProtocol()
{
  // A null instance still owed after a failed join, when a start was
  // held back before it.
  bool joinFailed = heldNullInstance, quorumLost = false;
  heldNullInstance = false;
  for (;;)
  {
    if (quorumLossStarted || gpdStatus == gpdNoQuorum || quorumLost)
    {
      if (gpdStatus != gpdNoQuorum)
        SetGroupProtocolIdle();
      if (quorumLost)
      {
        gpdStartMissed = false;
        gpdMutex.release();
        groupDriverOutOfMutex(this);
        HandleQuorumLoss(OtherThreadCaller);
        gpdMutex.acquire();
        if (gpdStartMissed)
        {
          quorumLost = false;
          gpdStartMissed = false;
          continue;
        }
      }
      return;
    }
    int nJoin = 0, nSame = 0, nLeave = 0;
    bool restart = gpdStatus == gpdJoin;
    nodeTableMutex.acquire();
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    {
      if (restart)
      {
        if (p->gpnStatus == gpsJoining)
          nJoin++;
        else if (p->gpnStatus == gpsJoined)
          nSame++;
      }
      else if (p->gpnStatus == gpsLeaving)
      {
        LOGASSERT_TEXT(gpdStatus == gpdLeave, "gpdStatus == gpdLeave");
        nLeave++;
      }
      else if ((p->gpnTrans & gptLeaveWait) != 0)
      {
        LOGASSERT_TEXT(p->gpnStatus == gpsJoined, "niP->gpnStatus == NodeInfo::gpsJoined");
        nLeave++;
      }
      else if ((p->gpnTrans & gptJoinWait) != 0 && p->gpnStatus == gpsNone)
        nJoin++;
      else if (p->gpnStatus == gpsJoined && p->gpnTrans == 0)
        nSame++;
    }
    const bool attrs = nodeAttrsChanged_m();
    nodeTableMutex.release();
    if (gpdPendingSeqNo == groupSeq)
      gpdPendingSeqNo = groupSeq + 1;
    Errno rc = E_OK;
    if (nLeave > 0)
    {
      // Nodes marked to leave do not count for the quorum that stays.
      if (!usingQuorumDisks && !isNodeQuorumJoined(nullptr))
      {
        quorumLost = true;
        continue;
      }
      if (holdDriverStart_m(false))
        return;
      noteLeaderAction("runs a leave", NODE_NONE);
      rc = RunLeaveProtocol(nSame, nLeave);
      joinFailed = false;
    }
    else if (nJoin > 0)
    {
      if (holdDriverStart_m(false))
        return;
      noteLeaderAction("runs a join", NODE_NONE);
      rc = RunJoinProtocol(nSame, nJoin, restart);
      joinFailed = rc != E_OK;
      if (joinFailed)
      {
        nodeTableMutex.acquire();
        int reMarked = 0;
        NodeInfo *last = nullptr;
        for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
          if (p->gpnStatus == gpsJoining)
          {
            p->gpnStatus = gpsNone;
            p->gpnTrans = p->gpnTrans == gptLeaveWait ? 0 : gptJoinWait;
            reMarked++;
            last = p;
          }
        // A leader that failed to join itself alone does not retry.
        if (reMarked == 1 && last == myNodeInfoP.get())
          last->gpnTrans = 0;
        nodeTableMutex.release();
        SetGroupProtocolIdle();
      }
    }
    else if (joinFailed)
    {
      if (holdDriverStart_m(true))
        return;
      noteLeaderAction("runs a null instance", NODE_NONE);
      rc = RunNullProtocol(nSame);
      joinFailed = false;
    }
    else if (attrs)
    {
      noteLeaderAction("sends node changes", NODE_NONE);
      // Nodes that missed the change learn it at their next join.
      (void)RunAttrProtocol();
    }
    else
    {
      gpdPendingSeqNo = groupSeq;
      SetGroupProtocolIdle();
      if (!IHaveJoined)
      {
        gpdStartMissed = false;
        gpdMutex.release();
        groupDriverOutOfMutex(this);
        ProbeCluster();
        gpdMutex.acquire();
        if (gpdStartMissed)
        {
          gpdStartMissed = false;
          continue;
        }
      }
      return;
    }
    if (rc == E_NOT_MANAGER || rc == E_QUORUM_LOST)
      quorumLost = true;
  }
}

void ClusterConfiguration::TakeoverGroup()
{
  gpdMutex.acquire();
  while (gpdMsgHandlerRunning)
    (void)gpdMsgHandlerCond.wait(0, "waiting for group protocol msg handler");
  if (!usingQuorumDisks)
    leaseState.leaseTakeover();
  NodeAddr old = gpdLeader;
  nodeTableMutex.acquire();
  NodeInfo *oldP = findNodeInfo(old);
  LOGASSERT_TEXT(oldP != nullptr, "niP != NULL");
  oldP->gpnTrans = gptLeaveWait;
  SetNodeStatusAndRPCs(oldP, NodeInfo::nodeFailed);
  nodeTableMutex.release();
  SetDMDownStatus(this, old, NodeInfo::nodeFailed);
  IamGroupLeader = true;
  leaderSince = tickNow();
  gpdLeader = myAddr;
  quorumChangedM(leaseQuorumThreshold());
  gpdMutex.release();
  // Every member whose connection is broken is declared failed by the
  // new leader.
  RunBrokenConnectionHandler(true);
  gpdMutex.acquire();
  StartGroupProtocol();
  gpdMutex.release();
}

Errno ClusterConfiguration::RunNullProtocol(int nJoined)
{
  Errno rc = E_OK;
  if (nJoined > 0)
  {
    std::vector<NodeAddr> dests;
    TickTime now = tickNow();
    nodeTableMutex.acquire();
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
      if (p->gpnStatus == gpsJoined && p->naddr != myAddr)
      {
        dests.push_back(p->naddr);
        startLeaseWatch(p, now);
      }
    nodeTableMutex.release();
    gpdStatus = gpdNull;
    gpdPhase = 0;
    GroupChange gc = {groupId, groupLeader.electedGid(), gpdPendingSeqNo, quorumOverride, 0, 0, 0};
    std::vector<QxcReply> replies(dests.size());
    gpdMutex.release();
    int n = static_cast<int>(dests.size());
    int sent = n == 0 ? 0
                      : qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgGroupNull, n, dests.data(), replies.data(),
                                  nullptr, static_cast<int>(sizeof gc), &gc, QXC_PL_END);
    gpdMutex.acquire();
    qxcFreeReplyData(n, replies.data());
    rc = CheckGroupChangeReplies(sent, n, replies.data());
  }
  gpdPhase = 0;
  SetGroupProtocolIdle();
  return rc;
}

namespace {

// One join instance as the leader runs it: its nodes (those joined first,
// then those joining), the nodes section of its messages, and their
// destinations (this node first; destNodes runs parallel to dests[1..]).
struct JoinInstance
{
  int nSame, nJoin;
  std::vector<NodeInfo *> nodes{};
  std::vector<NodeAddr> recovered{};
  std::vector<char> entries{};
  size_t joinersAt = 0;  // where the joining nodes' entries begin
  std::vector<NodeAddr> dests{};
  std::vector<NodeInfo *> destNodes{};
};

// The joined nodes, then those joining, now marked joining (the node
// table's mutex taken here).
void gatherJoinNodes(ClusterConfiguration *ccP, JoinInstance *jP, bool restart)
{
  TickTime now = tickNow();
  ccP->nodeTableMutex.acquire();
  for (NodeInfo *p = ccP->nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p->gpnStatus == gpsJoined && p->gpnTrans == 0)
    {
      jP->nodes.push_back(p);
      ccP->startLeaseWatch(p, now);
    }
  for (NodeInfo *p = ccP->nodeListHead.get(); p != nullptr; p = p->next.get())
    if (restart ? p->gpnStatus == gpsJoining : (p->gpnTrans == gptJoinWait && p->gpnStatus == gpsNone))
    {
      p->gpnTrans = 0;
      p->gpnStatus = gpsJoining;
      jP->nodes.push_back(p);
      jP->recovered.push_back(p->naddr);
      p->lease.heartbeatReceived = now;
      p->lease.stopPing(p->iaddr);
      if (tickIsZero(p->lease.renewalProcessed))
        p->lease.renewalProcessed = now;
    }
  LOGASSERT_TEXT(static_cast<int>(jP->nodes.size()) == jP->nSame + jP->nJoin, "n == nSame && m == nJoin");
  ccP->nodeTableMutex.release();
}

// The nodes section (a provisional node gets its final address now; it
// takes effect when the instance commits) and the destinations.
void encodeJoinNodes(ClusterConfiguration *ccP, JoinInstance *jP)
{
  const int total = jP->nSame + jP->nJoin;
  std::vector<char> &entries = jP->entries;
  ccP->nodeTableMutex.acquire();
  for (NodeInfo *p = ccP->nodeListHead.get(); p != nullptr; p = p->next.get())
    p->pendingAddr = NODE_NONE;
  int lastSlot = -1;
  for (int i = 0; i < total; i++)
  {
    NodeInfo *p = jP->nodes[static_cast<size_t>(i)];
    NodeAddr addr = p->naddr;
    if (addr.isProvisional())
      addr = p->pendingAddr = ccP->nextFinalAddr_m(addr, &lastSlot);
    if (i == jP->nSame)
      jP->joinersAt = entries.size();
    CommAddr x[NODE_MAX_XADDRS];
    int nx = p->getXAddrs(x, JNI_MAX_XADDRS);
    uint32_t xw[JNI_MAX_XADDRS];
    for (int k = 0; k < nx; k++)
      xw[k] = x[k].value();
    JNIFixed f = {};
    f.nodeAddr = static_cast<int32_t>(addr.value());
    f.flags = (p->manager ? JNIF_MANAGER : 0) | (p->local ? JNIF_LOCAL : 0) | (p->quorumNode ? JNIF_QUORUM : 0) |
              (p->newNode ? JNIF_NEW : 0);
    f.nodeNumber = p->nodeNumber;
    f.ipAddr = p->iaddr.value();
    f.clusterIdHigh = static_cast<uint32_t>(p->hclusterID >> 32);
    f.clusterIdLow = static_cast<uint32_t>(p->hclusterID);
    f.incarnation = llc_get_incarnation(p->naddr);
    const char *name = p->getHostName() != nullptr ? p->getHostName() : "";
    size_t at = entries.size();
    entries.resize(at + jniEntryLen(strlen(name), nx));
    jniEncode(entries.data() + at, f, xw, nx, name);
  }
  jP->dests.push_back(ccP->myAddr);
  for (NodeInfo *p : jP->nodes)
    if (p->naddr != ccP->myAddr)
    {
      jP->dests.push_back(p->naddr);
      jP->destNodes.push_back(p);
    }
  ccP->nodeTableMutex.release();
  if (jP->nSame == 0)
    jP->joinersAt = 0;
}

// The answers to phase 0: a joining node that refused the join is no part
// of the instance (the members were told that it joins: the instance is
// not committed, and the driver runs it again without that node); joining
// nodes that failed get no phase 1 but stay in the instance, as the
// members were told (they join failed and leave in the next instance);
// the quorum nodes that answered must still be a quorum; a recovery still
// running here or on a member makes the join wait.
Errno checkPhase0Replies(ClusterConfiguration *ccP, JoinInstance *jP, const std::vector<QxcReply> &replies,
                         int failed, bool recovering)
{
  std::vector<NodeAddr> &dests = jP->dests;
  Errno rc = E_OK;
  bool rejected = false;
  ccP->nodeTableMutex.acquire();
  for (size_t i = 1; i < dests.size(); i++)
  {
    NodeInfo *p = jP->destNodes[i - 1];
    if (replies[i].status == QxcReply::handler_error && replies[i].err == E_JOIN_REJECTED && p != nullptr &&
        p->gpnStatus == gpsJoining)
    {
      p->gpnStatus = gpsNone;
      p->status = NodeInfo::nodeDown;
      dests[i] = NODE_NONE;
      jP->destNodes[i - 1] = nullptr;
      rejected = true;
    }
  }
  ccP->nodeTableMutex.release();
  if ((failed & 0xFFFF) != 0)
  {
    int alive = 1;
    ccP->nodeTableMutex.acquire();
    for (size_t i = 1; i < dests.size(); i++)
    {
      NodeInfo *p = ccP->addr2NodeInfo(dests[i]);
      if (replies[i].status == QxcReply::node_failed)
      {
        if (p != nullptr && p->gpnStatus == gpsJoining)
        {
          p->status = NodeInfo::nodeFailed;
          p->gpnTrans = gptLeaveWait;
        }
        dests[i] = NODE_NONE;
        jP->destNodes[i - 1] = nullptr;
      }
      else if (p != nullptr && p->quorumNode && !p->newNode &&
               (replies[i].status == QxcReply::success || replies[i].status == QxcReply::handler_error))
        alive++;
    }
    ccP->nodeTableMutex.release();
    if (alive < quorumThreshold(ccP) && !ccP->usingQuorumDisks)
      rc = E_QUORUM_LOST;
  }
  if (rc == E_OK && (recovering || (failed >> 16) != 0))
  {
    int busy = recovering ? 1 : 0;
    bool exist = false;
    for (size_t i = 1; i < dests.size() && rc == E_OK; i++)
      if (replies[i].status != QxcReply::success && replies[i].status != QxcReply::node_failed)
      {
        if (replies[i].err == E_NOT_MANAGER)
          rc = E_NOT_MANAGER;
        busy += replies[i].err == E_BUSY;
        exist |= replies[i].err == E_EXIST;
      }
    if (rc == E_OK && busy > 0 && !exist)
      rc = E_BUSY;
  }
  if (rc == E_OK && rejected)
    rc = E_JOIN_REJECTED;
  return rc;
}

// Phase 1: this node commits first, then all others.  A lease is granted
// while this node holds one.  Entered and left with gpdMutex held.
Errno commitJoin(ClusterConfiguration *ccP, JoinInstance *jP, GroupChange gc, std::vector<QxcReply> &replies)
{
  std::vector<NodeAddr> &dests = jP->dests;
  gc = {ccP->groupId, gc.ballot, ccP->gpdPendingSeqNo, ccP->quorumOverride, 1, 0, 0};
  TickTime grantTime = tickNow();
  int32_t grant = ccP->leaseState.useDiskLease && ccP->leaseState.leaseValid(grantTime);
  if (grant)
  {
    ccP->nodeTableMutex.acquire();
    for (NodeInfo *p : jP->nodes)
      if (p->gpnStatus == gpsJoining && p != ccP->myNodeInfoP.get())
        p->lease.lastLeaseGranted = grantTime;
    ccP->nodeTableMutex.release();
  }
  ccP->gpdMutex.release();
  QxcReply self = {};
  int sent = qxcSendVa(ccP, QXC_SVC(CC_SERVICE, 1), ccMsgGroupJoinPhaseN, 1, dests.data(), &self, nullptr,
                       static_cast<int>(sizeof gc), &gc, 4, &grant, QXC_PL_END);
  qxcFreeReplyData(1, &self);
  Errno rc = CheckGroupChangeReplies(sent, 1, &self);
  if (rc == E_OK && dests.size() > 1)
  {
    // Provisional destinations now have their final addresses.
    ccP->nodeTableMutex.acquire();
    for (size_t i = 1; i < dests.size(); i++)
      if (jP->destNodes[i - 1] != nullptr)
        dests[i] = jP->destNodes[i - 1]->naddr;
    ccP->nodeTableMutex.release();
    int n = static_cast<int>(dests.size()) - 1;
    sent = qxcSendVa(ccP, QXC_SVC(CC_SERVICE, 1), ccMsgGroupJoinPhaseN, n, dests.data() + 1, replies.data(),
                     nullptr, static_cast<int>(sizeof gc), &gc, 4, &grant, QXC_PL_END);
    qxcFreeReplyData(n, replies.data());
    ccP->gpdMutex.acquire();
    rc = CheckGroupChangeReplies(sent, n, replies.data());
  }
  else
    ccP->gpdMutex.acquire();
  return rc;
}

}  // namespace

void ClusterConfiguration::encodeMemberClusters(std::vector<char> *outP)
{
  // This cluster first, then every other cluster with nodes here: the
  // members take their names and ports from the records, and the nodes'
  // entries name the records by id.
  JoinClusterInfo own = {clusterId, qxcTcpPort, clusterName.get() != nullptr ? clusterName.get() : "", ""};
  const size_t ownLen = encodeJoinClusterInfo(nullptr, own);
  outP->resize(ownLen);
  encodeJoinClusterInfo(outP->data(), own);
  nodeTableMutex.acquire();
  for (const ClusterInfo *r = memberClusters.getHead(); r != nullptr; r = r->nextP)
  {
    if (r->clusterId == clusterId || r->clusterNameP == nullptr)
      continue;
    JoinClusterInfo ci = {r->clusterId, r->tcpPort, r->clusterNameP, r->cipherListP != nullptr ? r->cipherListP : ""};
    const size_t at = outP->size(), len = encodeJoinClusterInfo(nullptr, ci);
    outP->resize(at + len);
    encodeJoinClusterInfo(outP->data() + at, ci);
  }
  nodeTableMutex.release();
}

Errno ClusterConfiguration::RunJoinProtocol(int nSame, int nJoin, bool restart)
{
  JoinInstance j{nSame, nJoin};
  gatherJoinNodes(this, &j, restart);
  for (NodeAddr a : j.recovered)
    qxcNodeRecovered(this, a);
  if (!restart)
  {
    gpdStatus = gpdJoin;
    gpdPhase = 0;
  }
  GroupChange gc = {groupId, groupLeader.electedGid(), gpdPendingSeqNo, quorumOverride, 0, 0, nJoin};
  LOGASSERT_TEXT(gc.ballot.valid(), "myElectedGid.valid()");

  // The configuration section.
  JoinClusterCfg cfg = {clusterId,
                        leaseState.useDiskLease,
                        false,
                        leaseState.leaseDuration,
                        leaseState.recoveryWait,
                        leaseState.dmsTimeout,
                        domainSuffix.get() != nullptr ? domainSuffix.get() : "",
                        uidDomain.get() != nullptr ? uidDomain.get()->name() : ""};
  std::vector<char> ccfg(encodeJoinClusterCfg(nullptr, cfg));
  encodeJoinClusterCfg(ccfg.data(), cfg);
  gpdMutex.release();

  encodeJoinNodes(this, &j);
  std::vector<char> &entries = j.entries;
  std::vector<NodeAddr> &dests = j.dests;

  std::vector<char> clusters;
  encodeMemberClusters(&clusters);

  // The recovery of an earlier failure still running here makes the join
  // wait; members answer the same way.
  bool recovering = WaitForPreviousRecoveryPhase(this) != E_OK;
  HiResTime delta = HiResTime::now() - groupFormationTime;
  int32_t cLen = static_cast<int32_t>(ccfg.size()), kLen = static_cast<int32_t>(clusters.size());
  TickTime now2 = tickNow();
  std::vector<QxcReply> replies(dests.size());
  int failed = 0;
  // Phase 0 to the members: the joining nodes only.
  int nMembers = IHaveJoined ? nSame - 1 : nSame;
  if (nMembers > 0)
  {
    int32_t nLen = static_cast<int32_t>(entries.size() - j.joinersAt);
    failed |= qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgGroupJoinPhase0, nMembers, dests.data() + 1,
                        replies.data() + 1, nullptr, static_cast<int>(sizeof gc), &gc, 4, &cLen, cLen, ccfg.data(),
                        4, &kLen, kLen, clusters.data(), 4, &nLen, nLen, entries.data() + j.joinersAt,
                        static_cast<int>(sizeof delta), &delta, QXC_PL_END);
  }
  // Phase 0 to the joining nodes: everything.
  gc.nSame = nSame;
  int nJoiners = static_cast<int>(dests.size()) - 1 - nMembers;
  if (nJoiners > 0)
  {
    int32_t nLen = static_cast<int32_t>(entries.size());
    failed |= qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgGroupJoinPhase0, nJoiners, dests.data() + 1 + nMembers,
                        replies.data() + 1 + nMembers, nullptr, static_cast<int>(sizeof gc), &gc, 4, &cLen, cLen,
                        ccfg.data(), 4, &kLen, kLen, clusters.data(), 4, &nLen, nLen, entries.data(),
                        static_cast<int>(sizeof delta), &delta, QXC_PL_END);
  }
  gpdMutex.acquire();
  leaseState.updateRenewalList(static_cast<int>(dests.size()) - 1, dests.data() + 1, replies.data() + 1, now2);
  Errno rc = checkPhase0Replies(this, &j, replies, failed, recovering);
  qxcFreeReplyData(static_cast<int>(dests.size()), replies.data());
  if (rc != E_OK)
    return rc;

  if (joinProtocolHoldLeader.goesOff())
  {
    consprintf(stdout, "JoinProtocolHoldLeader trigger wait 60 seconds\n");
    gpdMutex.release();
    Thread::delayFor(HiResTime(60u, 0u), 0, "JoinProtocolHoldLeader trigger");
    gpdMutex.acquire();
  }
  return commitJoin(this, &j, gc, replies);
}

NodeAddr ClusterConfiguration::provisionalAddr_m(NodeInfo *p)
{
  int slot = 0;
  while (slot < MAX_NODES && provNodeSlots[slot].get() != p)
    slot++;
  LOGASSERT_TEXT(slot < MAX_NODES, "pidx < MAX_NODES");
  return NodeAddr(static_cast<int32_t>(static_cast<uint32_t>(clusterIdx) << 24 | NODEADDR_PROVISIONAL |
                                       static_cast<uint32_t>(slot)));
}

NodeAddr ClusterConfiguration::nextFinalAddr_m(NodeAddr prov, int *lastP)
{
  int n = *lastP + 1;
  while (n < MAX_NODES && !nodeSlots[n].isNull())
    n++;
  LOGASSERT_TEXT(n < MAX_NODES, "n < MAX_NODES");
  *lastP = n;
  return NodeAddr(static_cast<int32_t>((prov.value() & 0xFF000000u) | static_cast<uint32_t>(n)));
}

void ClusterConfiguration::freeJoinAddrs_m(const std::vector<JNIEntry> &list)
{
  for (const JNIEntry &e : list)
  {
    NodeAddr final = NodeAddr(e.fixed.nodeAddr);
    IpAddr ip(e.fixed.ipAddr);
    NodeInfo *oldP = nodeSlots[final.getNodePart()].get();
    if (oldP != nullptr && oldP->iaddr != ip)
    {
      // The slot's former owner is gone; it must not be this node or one
      // that is up.
      LOGASSERT_TEXT(oldP->status == NodeInfo::nodeDown || oldP->status == NodeInfo::nodeUnknown,
                     "oldniP->status == NodeInfo::down || oldniP->status == NodeInfo::unknown");
      LOGASSERT_TEXT(oldP->naddr != myAddr, "oldniP->getAddr() != myAddr");
      oldP->pendingAddr = provisionalAddr_m(oldP);
      TRACE_X(TRACE_msg, 2, 0x30201099, "join: slot %u of 0x%08X moves to 0x%08X", final.getNodePart(),
              oldP->naddr.value(), oldP->pendingAddr.value());
    }
    NodeAddr a = findIpAddr_m(ip);
    NodeInfo *p = a == NODE_NONE ? nullptr : addr2NodeInfo(a);
    if (p != nullptr && isFinal(p->naddr) && p->naddr != final)
    {
      p->pendingAddr = provisionalAddr_m(p);
      TRACE_X(TRACE_msg, 2, 0x3020109A, "join: 0x%08X becomes 0x%08X before 0x%08X", p->naddr.value(),
              p->pendingAddr.value(), final.value());
    }
  }
}

// ---- Every member

Errno ClusterConfiguration::gpdMsgHandlerBegin(NodeAddr sender, BallotNum ballot, int phase)
{
  gpdMutex.acquire();
  // During a long recovery only phases 0 and 1 of other instances come in.
  while (!quorumLossStarted && (gpdMsgHandlerRunning || (gpdRecoveryRunning && phase > 1)))
    (void)gpdMsgHandlerCond.wait(0, "waiting for group protocol msg handler");
  if (quorumLossStarted)
  {
    gpdMutex.release();
    // A remote sender finds this node gone; this node's own driver, whose
    // message runs on its own thread, would wait for a reply for good
    // (and quorum loss waits for the driver): it is refused.
    return sender == myAddr ? E_QUORUM_LOST : E_NO_REPLY;
  }
  gpdMsgHandlerRunning = true;
  gpdMutex.release();
  bool wasLeader = false;
  bool ok = groupLeader.latestElectedGid(ballot, &wasLeader, clusterIdx == 0);
  gpdMutex.acquire();
  if (!ok || wasLeader)
  {
    // A leader that finds itself deposed loses the group.
    if (ok)
      StartQuorumLossShutdown();
    gpdMsgHandlerRunning = false;
    gpdMsgHandlerCond.broadcast(E_OK);
    gpdMutex.release();
    return ok ? E_NO_REPLY : E_NOT_MANAGER;
  }
  if (gpdLeader != sender)
  {
    gpdLeader = sender;
    nextLeaseCheck = leaseState.newLeader();
  }
  gpdMutex.release();
  return E_OK;
}

void ClusterConfiguration::gpdMsgHandlerEnd(bool recovery)
{
  gpdMutex.acquire();
  if (recovery)
  {
    LOGASSERT_TEXT(gpdRecoveryRunning, "gpdRecoveryRunning");
    gpdRecoveryRunning = false;
  }
  else
  {
    LOGASSERT_TEXT(gpdMsgHandlerRunning, "gpdMsgHandlerRunning");
    gpdMsgHandlerRunning = false;
  }
  gpdMsgHandlerCond.broadcast(E_OK);
  gpdMutex.release();
}

void ClusterConfiguration::finishPendingProtocol(const GroupChange *gcP, bool joining, RpcContext *rctxP)
{
  if (gpdStatus == gpdNoQuorum || gpdStatus == gpdIdle)
    return;
  // The same number again: the leader restarted the pending instance.
  // Otherwise the pending one is complete: a join, or a leave past its
  // recovery phases.  A node that is itself joining drops what it had.
  bool commit = gcP->protocolSeqNo != gpdPendingSeqNo && !joining &&
                ((gpdStatus == gpdJoin && gpdPhase == 0) || (gpdStatus == gpdLeave && gpdPhase == 3));
  if (commit && gpdStatus == gpdJoin)
  {
    JoinFinal(rctxP, gcP, false);
    return;
  }
  std::vector<NodeAddr> down;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p->gpnStatus == gpsJoining)
    {
      p->gpnStatus = gpsNone;
      SetNodeStatusAndRPCs(p, NodeInfo::nodeDown);
    }
    else if (p->gpnStatus == gpsLeaving)
    {
      if (commit)
      {
        SetNodeStatusAndRPCs(p, NodeInfo::nodeDown);
        p->gpnStatus = gpsNone;
        if (isFinal(p->naddr))
          down.push_back(p->naddr);
      }
      else
        p->gpnStatus = gpsJoined;
    }
  nodeTableMutex.release();
  for (NodeAddr a : down)
    SetDMDownStatus(this, a, NodeInfo::nodeDown);
  if (commit)
    groupSeq = gpdPendingSeqNo;
  gpdPendingSeqNo = groupSeq;
  gpdPhase = 0;
  gpdStatus = IHaveJoined ? gpdIdle : gpdNoQuorum;
}

// A joining node takes the leader's configuration: the group id and the
// lease settings, which must lie within their ranges.
Errno ClusterConfiguration::adoptJoinCfg(const JoinClusterCfg &cfg, const GroupChange *gcP, HiResTime formationDelta)
{
  if (!leaseCfgInRange(cfg.leaseDuration, cfg.leaseRecoveryWait, cfg.dmsTimeout))
  {
    char text[NODE_STRING_LEN];
    consprintf(stderr, "Join refused: lease settings of the group leader %s out of range (duration %d, recovery wait "
               "%d, dead-man switch timeout %d)\n",
               getNodeString(gpdLeader, text), cfg.leaseDuration, cfg.leaseRecoveryWait, cfg.dmsTimeout);
    return E_JOIN_REJECTED;
  }
  if (!isLocal())
  {
    // A remote cluster's own id, learnt from its leader: never this one's.
    if (cfg.clusterId == myClusterId || cfg.clusterId == 0)
    {
      consprintf(stderr, "Join refused: the leader of cluster %s gives the cluster id %llu.\n",
                 clusterName.get() != nullptr ? clusterName.get() : "", static_cast<unsigned long long>(cfg.clusterId));
      return E_JOIN_REJECTED;
    }
    clusterId = cfg.clusterId;
    // The owning cluster's UID domain, whose name the mapping programs of
    // that cluster answer for.
    Errno err = setupUidDomain(cfg.uidDomain);
    if (err != E_OK)
    {
      consprintf(stderr, "Join refused: the leader of cluster %s names the UID domain \"%s\", not \"%s\".\n",
                 clusterName.get() != nullptr ? clusterName.get() : "", cfg.uidDomain,
                 uidDomain.get() != nullptr ? uidDomain.get()->name() : "");
      return E_JOIN_REJECTED;
    }
  }
  leaseState.setLeaseCfg(cfg.useDiskLeases, cfg.leaseDuration, cfg.leaseRecoveryWait, cfg.dmsTimeout);
  groupId = gcP->gid;
  groupFormationTime = HiResTime::now() - formationDelta;
  return E_OK;
}

void (*nsdNodeJoinP)(const NodeArray *joined) = nullptr;

void ClusterConfiguration::JoinFinal(RpcContext *rctxP, const GroupChange *gcP, bool leaseGranted)
{
  LOGASSERT_TEXT(gpdMutex.isLockedByCaller(), "gpdMutex.isLockedByCaller()");
  // The sender's provisional address may become final here.
  commitAddrs();
  NodeAddr sender = rctxP->msgP->sender;
  nodeTableMutex.acquire();
  NodeInfo *senderP = sender.getClusterIdx() == clusterIdx && sender.value() < NODEADDR_RESERVED_MIN
                          ? addr2NodeInfo(sender)
                          : nullptr;
  if (senderP != nullptr)
  {
    rctxP->msgP->sender = senderP->naddr;
    rctxP->sender.init(this, senderP->naddr);
  }
  nodeTableMutex.release();
  bool joinedNow = false;
  std::vector<NodeAddr> up;
  // The other nodes of the local cluster that are up from now on, for the
  // NSD servers; this node's own join reaches them once it is ready.
  NodeArray joined = {};
  // Joined nodes of the local cluster with the manager designation: the
  // file systems this node manages may spread their token servers.
  int managersJoined = 0;
  auto addJoined = [&](NodeInfo *p) {
    if (clusterIdx == 0 && p->manager)
      managersJoined++;
    if (clusterIdx == 0 && p != myNodeInfoP.get() && joined.add(p->naddr, 0, false, nullptr) == E_NOMEM)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  };
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    if (p->gpnStatus == gpsJoining)
    {
      if ((p->gpnTrans & gptLeaveWait) == 0)
        p->status = NodeInfo::nodeUp;
      p->gpnStatus = gpsJoined;
      p->newNode = 0;
      p->joinSeq = gcP->protocolSeqNo;
      if (p == myNodeInfoP.get())
        joinedNow = true;
      else
        up.push_back(p->naddr);
      addJoined(p);
    }
    else if (p->gpnStatus == gpsJoined)
    {
      p->newNode = 0;
      if (p->status != NodeInfo::nodeUp)
      {
        p->status = NodeInfo::nodeUp;
        addJoined(p);
      }
    }
    else if (p->status == NodeInfo::nodeUnknown)
      p->status = NodeInfo::nodeDown;
  }
  nodeTableMutex.release();
  for (NodeAddr a : up)
    llc_clear_error(this, a);
  groupSeq = gpdPendingSeqNo;
  gpdPhase = 0;
  SetGroupProtocolIdle();
  if (joinedNow)
  {
    IHaveJoined = true;
    if (!IamGroupLeader && leaseGranted)
      (void)leaseState.phase1JoinReceived();
    nextLeaseCheck = TickTime{};
    NodeAddr mgr = rctxP->msgP->sender;
    if (!isLocal())
      cfgMgrAddr = mgr;
    if (clusterType != CLUSTER_TYPE_SINGLE && (qxcPrimary.isNone() || qxcPrimary.value() == 0))
    {
      auto *s = new (std::nothrow) ServerReadyStart{this, mgr};
      if (s == nullptr || newThread(ServerReadyThreadName, serverReadyBody, s) == nullptr)
        logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
    }
  }
  if (joined.count > 0 && nsdNodeJoinP != nullptr)
    nsdNodeJoinP(&joined);
  joined.release();
  if (managersJoined > 0)
    stripeGroupTable().handleMultiTMChange(MultiTMNodesJoined);
}

Errno ClusterConfiguration::addJoinClusters(const std::vector<JoinClusterInfo> &clusters)
{
  Errno err = E_OK;
  nodeTableMutex.acquire();
  for (size_t i = 0; i < clusters.size() && err == E_OK; i++)
  {
    const JoinClusterInfo &c = clusters[i];
    // This cluster's own record is the one added at start-up.
    if (c.clusterId == clusterId || c.name[0] == '\0')
      continue;
    err = memberClusters.add(c.name, c.clusterId, c.tcpPort, -1, 0, nullptr, -1, 0, nullptr,
                             c.cipherList[0] != '\0' ? c.cipherList : nullptr);
  }
  nodeTableMutex.release();
  return err;
}

// Marks the listed nodes: members that stay become joining when they were
// no members, the changed ones take the new status.
Errno ClusterConfiguration::gpnStatusUpdate(const GroupChange *gcP, const std::vector<JNIEntry> &list)
{
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    p->gpnTrans = 0;
  Errno err = E_OK;
  for (size_t i = 0; i < list.size() && err == E_OK; i++)
  {
    const JNIFixed &f = list[i].fixed;
    NodeAddr a = findIpAddr_m(IpAddr(f.ipAddr));
    uint64_t hcid = static_cast<uint64_t>(f.clusterIdHigh) << 32 | f.clusterIdLow;
    if (a == NODE_NONE)
    {
      // A node of another cluster, first heard of here.
      nodeTableMutex.release();
      err = addForeignNode(IpAddr(f.ipAddr), qxcTcpPort, f.flags & (JNIF_MANAGER | JNIF_LOCAL | JNIF_QUORUM), hcid,
                           list[i].name);
      nodeTableMutex.acquire();
      if (err != E_OK)
        break;
      a = findIpAddr_m(IpAddr(f.ipAddr));
    }
    NodeInfo *p = a == NODE_NONE ? nullptr : addr2NodeInfo(a);
    // A node of another cluster names its cluster through the record the
    // join carried: the access check of its mounts and the keys of its
    // connections take the name from there.
    ClusterInfo *ci = p != nullptr && hcid != clusterId ? memberClusters.find(hcid) : nullptr;
    if (ci != nullptr)
      p->cinfoP = ci;
    if (p != nullptr && !isLocal())
    {
      // A remote cluster's leader tells what its nodes are there.
      p->hclusterID = hcid;
      p->manager = (f.flags & JNIF_MANAGER) != 0;
      p->local = (f.flags & JNIF_LOCAL) != 0;
      p->quorumNode = (f.flags & JNIF_QUORUM) != 0;
    }
    if (p == nullptr || (p->gpnStatus != gpsNone && p->gpnStatus != gpsJoined))
    {
      err = E_CONFIG_INVALID;
      break;
    }
    NodeAddr final = NodeAddr(f.nodeAddr);
    if (final != p->naddr)
    {
      LOGASSERT_TEXT(nodeSlots[final.getNodePart()].isNull() || nodeSlots[final.getNodePart()].get() == p,
                     "nodesPP[nidx] == NULL || nodesPP[nidx] == niP");
      p->pendingAddr = final;
    }
    // The node's extra addresses as the leader learnt them from its probe:
    // a later probe of the node (after a leader failure) must match them.
    CommAddr x[JNI_MAX_XADDRS];
    int nx = f.nXaddrs < JNI_MAX_XADDRS ? f.nXaddrs : JNI_MAX_XADDRS;
    for (int k = 0; k < nx; k++)
      x[k] = IpAddr(list[i].xaddrs[k]);
    if (p != myNodeInfoP.get())
      (void)p->setXAddrs(x, nx);
    if (p->gpnStatus == gpsNone)
      p->gpnStatus = gpsJoining;
    (void)gcP;
  }
  nodeTableMutex.release();
  return err;
}

Errno ClusterConfiguration::CCHandleGroupMsg(RpcContext *rctxP, char *dataP)
{
  ClusterConfiguration *ccP = rctxP->ccP;
  if (ccP == nullptr)
    return E_NOTREADY;
  int type = rctxP->msgP->msg_type;
  size_t len = rctxP->msgP->msg_len;
  rpc_ccMsgGroupNull vNull(dataP, len);
  rpc_ccMsgGroupJoinPhase0 v(dataP, len);
  rpc_ccMsgGroupJoinPhaseN vN(dataP, len);
  Errno err = type == ccMsgGroupNull         ? vNull.cnvmsg(rctxP->ncP)
              : type == ccMsgGroupJoinPhase0 ? v.cnvmsg(rctxP->ncP)
                                             : vN.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  GroupChange *gcP = type == ccMsgGroupNull ? vNull.gcP() : type == ccMsgGroupJoinPhase0 ? v.gcP() : vN.gcP();
  if ((type == ccMsgGroupNull && (gcP->phase != 0 || gcP->nSame != 0 || gcP->nChange != 0)) ||
      (type == ccMsgGroupJoinPhase0 && gcP->phase != 0) || (type == ccMsgGroupJoinPhaseN && gcP->phase != 1))
    return E_BADMSG;
  // Read every section before anything changes.
  std::vector<JNIEntry> list;
  // Their texts point into the message, which lasts as long as this handler.
  std::vector<JoinClusterInfo> clusters;
  JoinClusterCfg cfg = {};
  if (type == ccMsgGroupJoinPhase0)
  {
    err = v.ccfg(&cfg);
    if (err == E_OK)
      err = v.forEachCluster([&](const JoinClusterInfo &c) {
        clusters.push_back(c);
        return E_OK;
      });
    if (err == E_OK)
      err = v.forEachNode([&](const JNIEntry &given) {
        // The leader numbers every node: a final address of this cluster
        // inside the node table.  A leader of another cluster numbers in
        // its own cluster: its addresses take this node's index for it.
        JNIEntry e = given;
        NodeAddr a = NodeAddr(e.fixed.nodeAddr);
        if (!a.isReserved() && a.getClusterIdx() != 0)
          return E_BADMSG;
        setSenderClusterIndex(rctxP->ncP, &a, 1);
        e.fixed.nodeAddr = static_cast<int32_t>(a.value());
        if (!isFinal(a) || a.getClusterIdx() != ccP->clusterIdx || a.getNodePart() >= static_cast<uint32_t>(MAX_NODES))
          return E_BADMSG;
        list.push_back(e);
        return E_OK;
      });
    if (err == E_OK && (gcP->nSame < 0 || static_cast<size_t>(gcP->nSame) + static_cast<size_t>(gcP->nChange) !=
                                              list.size()))
    {
      // Members get the joining nodes only.
      if (!(gcP->nSame == 0 && static_cast<size_t>(gcP->nChange) == list.size()))
        err = E_BADMSG;
    }
    if (err != E_OK)
      return err;
  }
  err = ccP->gpdMsgHandlerBegin(rctxP->msgP->sender, gcP->ballot, gcP->phase);
  if (err != E_OK)
    return err;
  ccP->quorumOverride = gcP->quorumOverride;
  if (type == ccMsgGroupJoinPhaseN && joinProtocolDelayFinal.goesOff())
  {
    consprintf(stdout, "JoinProtocolDelayFinal trigger wait 10 seconds\n");
    Thread::delayFor(HiResTime(10u, 0u), 0, "JoinProtocolDelayFinal trigger");
  }
  ccP->gpdMutex.acquire();
  uint32_t seqBefore = ccP->groupSeq;
  if (type == ccMsgGroupNull)
  {
    ccP->finishPendingProtocol(gcP, false, rctxP);
    ccP->gpdPhase = 0;
    ccP->gpdPendingSeqNo = ccP->groupSeq;
    ccP->SetGroupProtocolIdle();
  }
  else if (type == ccMsgGroupJoinPhase0)
  {
    if (ccP->IHaveJoined && gcP->protocolSeqNo == ccP->groupSeq)
      err = E_EXIST;
    else
    {
      ccP->finishPendingProtocol(gcP, !ccP->IHaveJoined, rctxP);
      if (!ccP->IHaveJoined)
        err = ccP->adoptJoinCfg(cfg, gcP, v.formationTimeDelta());
      if (err == E_OK)
      {
        // Free the slots the leader's numbering needs before any node takes
        // its final address.
        ccP->nodeTableMutex.acquire();
        for (NodeInfo *p = ccP->nodeListHead.get(); p != nullptr; p = p->next.get())
          p->pendingAddr = NODE_NONE;
        ccP->freeJoinAddrs_m(list);
        ccP->nodeTableMutex.release();
        ccP->commitAddrs();
        err = ccP->addJoinClusters(clusters);
        if (err == E_OK)
          err = ccP->gpnStatusUpdate(gcP, list);
      }
      if (err == E_OK)
      {
        ccP->gpdStatus = gpdJoin;
        ccP->gpdPendingSeqNo = gcP->protocolSeqNo;
        ccP->gpdPhase = 0;
        if (!ccP->IHaveJoined && !ccP->IamGroupLeader)
          ccP->leaseState.joinArrivalTime = tickNow();
      }
    }
  }
  else if (ccP->gpdStatus == gpdJoin && ccP->gpdPhase == 0)
    ccP->JoinFinal(rctxP, gcP, vN.leaseGranted());
  else
  {
    ccP->gpdMutex.release();
    qxcNodeFailed(ccP, rctxP->msgP->sender);
    ccP->gpdMutex.acquire();
  }
  bool committed = ccP->groupSeq != seqBefore;
  ccP->gpdMutex.release();
  // Messages of members that committed before this node did wait in the
  // receive pool until now.
  if (committed)
    llc_reprocess_early_messages();
  ccP->gpdMsgHandlerEnd();
  // A join while an earlier failure's recovery still runs here waits for
  // it, out of handler mode, and is refused with 16 when it does not end.
  if (err == E_OK && type == ccMsgGroupJoinPhase0 && IsPreviousRecoveryPhaseRunning(ccP))
    err = WaitForPreviousRecoveryPhase(ccP);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

// ---- Node attribute changes

Errno ClusterConfiguration::handleNodeChange(RpcContext *rctxP, char *dataP)
{
  rpc_ccMsgNodeChange v(dataP, rctxP->msgP->msg_len);
  Errno err = v.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  size_t count = 0;
  NodeChangeInfo *infoP = v.nodesP(&count);
  for (size_t i = 0; i < count; i++)
    setciNodeChangeInfo(&infoP[i], rctxP->ncP);
  (void)updateNodeAttrs(rctxP, count, infoP);
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

Errno ClusterConfiguration::updateNodeAttrs(RpcContext *rctxP, size_t count, const NodeChangeInfo *infoP)
{
  NodeAddr sender = rctxP->msgP->sender;
  gpdMutex.acquire();
  nodeTableMutex.acquire();
  if (gpdLeader == sender)
    for (size_t i = 0; i < count; i++)
    {
      NodeAddr a(infoP[i].nodeAddr);
      NodeInfo *p = !a.isReserved() && a.getClusterIdx() == clusterIdx ? addr2NodeInfo(a) : nullptr;
      if (p != nullptr)
        p->quorumNode = (infoP[i].attrs & NCI_QUORUM) != 0;
    }
  else
    TRACE_X(TRACE_msg, 1, 0x302010A2, "node change from 0x%08X ignored: not the group leader", sender.value());
  nodeTableMutex.release();
  gpdMutex.release();
  return E_OK;
}
