// Leaves: the leader removes failed nodes with a leave instance of five
// phases (0 tells the members who leaves, 1 to 3 run the node recovery
// phases on every member, 4 commits), and announces nodes that fail
// meanwhile with failure notices from a thread of their own; the members
// follow both (cluster messages 26 and 22).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/NsdRecoveryCalls.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

void (*nsdServerTakeoverP)(NodeAddr failed) = nullptr;
void (*nsdNodeLeavePhaseOneP)(const NodeArray *failed) = nullptr;

namespace {

const int ccMsgFailureNotify = 22;
const int ccMsgGroupLeave = 26;
const int LEAVE_PHASES = 5;

TriggerPoint leaveProtocolHang("LeaveProtocolHang", "Infinite delay in phase-0 leave");
TriggerPoint runLeaveProtocolDelay("RunLeaveProtocolDelay", "Delay in RunLeaveProtocol");
TriggerPoint leaveProtocolFailure("LeaveProtocolFailure", "Fail in RunLeaveProtocol");

[[noreturn]] void hangForever(const char *text)
{
  printf("%s\n", text);
  for (;;)
    Thread::delayFor(HiResTime(3600u, 0u), 0, "LeaveProtocolHang trigger wait forever");
}

}  // namespace

void setSenderClusterIndex(const NodeChar *ncP, NodeAddr *nodes, size_t n)
{
  if (ncP == nullptr || ncP->clusterIdx < 0)
    return;
  for (size_t i = 0; i < n; i++)
    if (!nodes[i].isReserved())
      nodes[i] = NodeAddr(static_cast<int32_t>((nodes[i].value() & NODEADDR_NODE_PART) |
                                               static_cast<uint32_t>(ncP->clusterIdx) << 24));
}

// ---- The leader

Errno ClusterConfiguration::RunLeaveProtocol(int nSame, int nFail)
{
  LOGASSERT_TEXT(gpdMutex.isLockedByCaller(), "gpdMutex.isLockedByCaller()");
  if (leaveProtocolHang.goesOff())
    hangForever("LeaveProtocolHang trigger wait forever in RunLeaveProtocol");
  std::vector<NodeAddr> same, leaving;
  TickTime now = tickNow();
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    if (p->gpnStatus == gpsLeaving)
      leaving.push_back(p->naddr);  // left over from an interrupted instance
    else if ((p->gpnTrans & gptLeaveWait) != 0)
    {
      p->gpnTrans &= ~gptLeaveWait;
      p->gpnStatus = gpsLeaving;
      p->lease.stopPing(p->iaddr);
      leaseState.nodeFailed(p);
      leaving.push_back(p->naddr);
    }
    else if (p->gpnStatus == gpsJoined)
    {
      startLeaseWatch(p, now);
      same.push_back(p->naddr);
    }
  }
  LOGASSERT_TEXT(static_cast<int>(same.size()) == nSame && static_cast<int>(leaving.size()) == nFail,
                 "n == nSame && m == nFail");
  nodeTableMutex.release();
  gpdStatus = gpdLeave;
  gpdPhase = 0;

  // This node first; leaving nodes get no message.
  std::vector<NodeAddr> dests;
  dests.push_back(myAddr);
  for (NodeAddr a : same)
    if (a != myAddr)
      dests.push_back(a);
  LOGASSERT_TEXT(static_cast<int>(dests.size()) == nSame, "k == n");
  int32_t age = leaseState.calcFailedLeaseAge(tickNow());
  GroupChange gc = {groupId, groupLeader.electedGid(), gpdPendingSeqNo, quorumOverride, 0, 0, nFail};
  LOGASSERT_TEXT(gc.ballot.valid(), "myElectedGid.valid()");
  std::vector<QxcReply> replies(dests.size());
  Errno rc = E_OK;
  gpdMutex.release();
  TRACE_X(TRACE_msg, 1, 0x30201095, "RunLeaveProtocol: qxcSend seq %u nSame %d nFail %d", gc.protocolSeqNo,
          nSame, nFail);
  TickTime now2 = tickNow();

  if (!(usingQuorumDisks && nSame == 1))
  {
    if (runLeaveProtocolDelay.goesOff())
    {
      printf("Delaying in RunLeaveProtocol\n");
      Thread::delayFor(HiResTime(60u, 0u), 0, "delayed");
    }
    int n = nSame - 1;
    int sent = n <= 0 ? 0
                      : qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgGroupLeave, n, dests.data() + 1,
                                  replies.data(), nullptr, 4, &age, static_cast<int>(sizeof gc), &gc,
                                  nFail * static_cast<int>(sizeof(NodeAddr)), leaving.data(), QXC_PL_END);
    gpdMutex.acquire();
    qxcFreeReplyData(n, replies.data());
    rc = CheckGroupChangeReplies(sent, n, replies.data());
    if (rc == E_OK)
    {
      if (n > 0)
        leaseState.updateRenewalList(n, dests.data() + 1, replies.data(), now2);
      if ((sent & 0xFFFF) != 0)
      {
        std::vector<NodeAddr> dead;
        nodeTableMutex.acquire();
        for (int i = 0; i < n; i++)
        {
          NodeInfo *p = findNodeInfo(dests[static_cast<size_t>(i) + 1]);
          if (replies[static_cast<size_t>(i)].status == QxcReply::node_failed && p != nullptr &&
              p->gpnStatus == gpsJoined)
            dead.push_back(p->naddr);
        }
        nodeTableMutex.release();
        LOGASSERT_TEXT(!dead.empty(), "ndead > 0");
        NodeFailedM(gpdPendingSeqNo, static_cast<int>(dead.size()), dead.data());
        gpdLeaveRestartNeeded = true;
      }
    }
  }
  else
    gpdMutex.acquire();

  for (int phase = 1; rc == E_OK && !gpdLeaveRestartNeeded && phase < LEAVE_PHASES; phase++)
  {
    if (leaveProtocolFailure.goesOff())
      leaveProtocolFailure.abort(__FILE__, __LINE__);
    gc.phase = phase;
    gc.nSame = 0;
    gc.nChange = 0;
    gpdMutex.release();
    // This node's own handler runs the phase here first.
    int sent = qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgGroupLeave, nSame, dests.data(), replies.data(),
                         nullptr, 4, &age, static_cast<int>(sizeof gc), &gc, QXC_PL_END);
    gpdMutex.acquire();
    qxcFreeReplyData(nSame, replies.data());
    rc = CheckGroupChangeReplies(sent, nSame, replies.data());
    // A member that fails before the instance is complete forces a
    // restart; one that fails in phase 4 leaves with a later instance.
    if (rc == E_OK && (sent & 0xFFFF) != 0 && phase < LEAVE_PHASES - 1)
      gpdLeaveRestartNeeded = true;
  }
  while (gpdThread2Running)
  {
    LOGASSERT_TEXT(gpdLeaveRestartNeeded, "gpdLeaveRestartNeeded");
    (void)gpdIdleCond.wait(0, "leave protocol waiting for failure notify thread");
  }
  gpdLeaveRestartNeeded = false;
  return rc;
}

void ClusterConfiguration::FailureNotifyThreadBody(void *arg)
{
  auto *ccP = static_cast<ClusterConfiguration *>(arg);
  ccP->gpdMutex.acquire();
  LOGASSERT_TEXT(ccP->gpdThread2Running, "ccP->gpdThread2Running");
  ccP->RunFailureNotify();
  ccP->gpdThread2Running = false;
  ccP->gpdIdleCond.broadcast(E_OK);
  Thread::atexit(GPDThreadExitRtn, ccP);
}

void ClusterConfiguration::RunFailureNotify()
{
  LOGASSERT_TEXT(gpdNotifyNeeded, "gpdNotifyNeeded");
  while (gpdNotifyNeeded)
  {
    LOGASSERT_TEXT(gpdStatus == gpdLeave && gpdPhase < LEAVE_PHASES - 1,
                   "gpdStatus == gpdLeave && gpdPhase < (5 - 1)");
    LOGASSERT_TEXT(gpdLeaveRestartNeeded, "gpdLeaveRestartNeeded");
    gpdNotifyNeeded = false;
    std::vector<NodeAddr> failed, dests;
    nodeTableMutex.acquire();
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    {
      if ((p->gpnTrans & gptLeaveWait) != 0)
      {
        leaseState.nodeFailed(p);
        failed.push_back(p->naddr);
      }
      else if (p->status == NodeInfo::nodeUp && p != myNodeInfoP.get())
        dests.push_back(p->naddr);
    }
    nodeTableMutex.release();
    if (failed.empty())
      break;
    int32_t age = leaseState.calcFailedLeaseAge(tickNow());
    int nFail = static_cast<int>(failed.size()), n = static_cast<int>(dests.size());
    GroupChange gc = {groupId, groupLeader.electedGid(), 0, quorumOverride, 0, 0, nFail};
    LOGASSERT_TEXT(gc.ballot.valid(), "myElectedGid.valid()");
    gpdMutex.release();
    std::vector<QxcReply> replies(dests.size());
    for (int phase = 0; phase <= 1 && n > 0; phase++)
    {
      gc.phase = phase;
      (void)qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgFailureNotify, n, dests.data(), replies.data(), nullptr,
                      4, &age, static_cast<int>(sizeof gc), &gc, nFail * static_cast<int>(sizeof(NodeAddr)),
                      failed.data(), QXC_PL_END);
      qxcFreeReplyData(n, replies.data());
    }
    for (NodeAddr a : failed)
      if (nsdServerTakeoverP != nullptr)
        nsdServerTakeoverP(a);
    gpdMutex.acquire();
  }
  gpdIdleCond.broadcast(E_OK);
}

// ---- Every member

void ClusterConfiguration::gpdMsgHandlerSwitchToRecovery()
{
  LOGASSERT_TEXT(gpdMutex.isLockedByCaller(), "gpdMutex.isLockedByCaller()");
  LOGASSERT_TEXT(gpdMsgHandlerRunning && !gpdRecoveryRunning, "gpdMsgHandlerRunning && !gpdRecoveryRunning");
  gpdMsgHandlerRunning = false;
  gpdRecoveryRunning = true;
  gpdMsgHandlerCond.broadcast(E_OK);
}

namespace {

// A leave or failure notice as this node reads it: converted, checked
// against its length, phase within `phases`, the list in this node's
// cluster indices.
Errno readLeaveMsg(RpcContext *rctxP, rpc_ccMsgGroupLeave *vP, int phases, NodeAddr **nodesP)
{
  if (rctxP->ccP == nullptr)
    return E_NOTREADY;
  Errno err = vP->cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  // A phase the protocol does not have is refused, not obeyed.
  if (vP->gcP()->phase < 0 || vP->gcP()->phase >= phases)
    return E_BADMSG;
  size_t count = 0;
  *nodesP = vP->nodesP(&count);
  setSenderClusterIndex(rctxP->ncP, *nodesP, count);
  return E_OK;
}

}  // namespace

Errno ClusterConfiguration::CCHandleGroupLeave(RpcContext *rctxP, char *dataP)
{
  rpc_ccMsgGroupLeave v(dataP, rctxP->msgP->msg_len);
  NodeAddr *nodes;
  Errno err = readLeaveMsg(rctxP, &v, LEAVE_PHASES, &nodes);
  if (err != E_OK)
    return err;
  ClusterConfiguration *ccP = rctxP->ccP;
  GroupChange *gcP = v.gcP();
  err = ccP->gpdMsgHandlerBegin(rctxP->msgP->sender, gcP->ballot, gcP->phase);
  if (err != E_OK)
    return err;
  ccP->quorumOverride = gcP->quorumOverride;
  err = ccP->handleGroupLeave(rctxP, gcP, nodes, v.failedLeaseAge());
  ccP->gpdMutex.acquire();
  bool recovery = ccP->gpdRecoveryRunning;
  ccP->gpdMutex.release();
  ccP->gpdMsgHandlerEnd(recovery);
  return err;
}

Errno ClusterConfiguration::handleGroupLeave(RpcContext *rctxP, const GroupChange *gcP, const NodeAddr *nodes,
                                             int32_t failedLeaseAge)
{
  NodeAddr sender = rctxP->msgP->sender;
  gpdMutex.acquire();
  if (!IHaveJoined)
  {
    gpdMutex.release();
    qxcNodeFailed(this, sender);
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
    return E_OK;
  }
  int phase = gcP->phase;
  if (phase == 0)
  {
    if (leaveProtocolHang.goesOff())
    {
      gpdMutex.release();
      hangForever("LeaveProtocolHang trigger wait forever");
    }
    // The list is checked whole before anything changes: a leave that
    // names no node, too many, or one this node's table does not have is
    // answered with an error and leaves the group as it was.
    int64_t total64 = static_cast<int64_t>(gcP->nSame) + gcP->nChange;
    if (total64 <= 0 || total64 > MAX_NODES)
    {
      gpdMutex.release();
      return E_BADMSG;
    }
    NodeAddr unknown = NODE_NONE;
    nodeTableMutex.acquire();
    for (int64_t i = 0; i < total64 && unknown == NODE_NONE; i++)
      if (findNodeInfo(nodes[i]) == nullptr)
        unknown = nodes[i];
    nodeTableMutex.release();
    if (unknown != NODE_NONE)
    {
      TRACE_X(TRACE_msg, 1, 0x3020109B, "leave from 0x%08X names 0x%08X, not in the node table", sender.value(),
              unknown.value());
      gpdMutex.release();
      return E_INVAL;
    }
    (void)leaseState.updateFailedLeaseGranted(failedLeaseAge, tickNow());
    finishPendingProtocol(gcP, false, rctxP);
    int total = static_cast<int>(total64);
    nodeTableMutex.acquire();
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
      p->gpnTrans = 0;
    for (int i = 0; i < total; i++)
    {
      NodeInfo *p = findNodeInfo(nodes[i]);
      if (p == nullptr)
        continue;  // gone from the table since the check
      LOGASSERT_TEXT(p->gpnStatus == gpsNone || p->gpnStatus == gpsJoined,
                     "niP->gpnStatus == NodeInfo::gpsNone || niP->gpnStatus == NodeInfo::gpsJoined");
      if (i >= gcP->nSame)
        p->gpnStatus = gpsLeaving;
      else if (p->gpnStatus == gpsNone)
        p->gpnStatus = gpsJoining;
    }
    nodeTableMutex.release();
    gpdStatus = gpdLeave;
    gpdPendingSeqNo = gcP->protocolSeqNo;
    gpdPhase = 0;
    gpdMutex.release();
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
    return E_OK;
  }
  if (phase == LEAVE_PHASES - 1)
  {
    std::vector<NodeAddr> down;
    nodeTableMutex.acquire();
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
      if (p->gpnStatus == gpsLeaving)
      {
        p->gpnStatus = gpsNone;
        SetNodeStatusAndRPCs(p, NodeInfo::nodeDown);
        down.push_back(p->naddr);
      }
    // Member-cluster records no node refers to any more go.  A node that
    // left keeps its record: its name and its connections' key name its
    // cluster until it joins again.
    for (ClusterInfo *r = memberClusters.getHead(); r != nullptr; r = r->nextP)
      r->seen = r->clusterId == clusterId;
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
      if (!p->cinfoP.isNull())
        p->cinfoP->seen = true;
    memberClusters.removeUnseen();
    nodeTableMutex.release();
    for (NodeAddr a : down)
      SetDMDownStatus(this, a, NodeInfo::nodeDown);
    groupSeq = gpdPendingSeqNo;
    gpdPhase = 0;
    SetGroupProtocolIdle();
    gpdMutex.release();
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
    return E_OK;
  }

  // Phases 1 to 3: the recovery phases.
  NodeArray leaving = {};
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p->gpnStatus == gpsLeaving)
    {
      if (phase == 1)
        SetNodeStatusAndRPCs(p, NodeInfo::nodeFailed);
      if (leaving.add(p->naddr, 0, false, nullptr) == E_NOMEM)
        logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
    }
  nodeTableMutex.release();
  gpdPhase = phase;
  if (phase == 1)
  {
    char *names = FormatNodeNames(this, &leaving);
    if (nClusters > 1)
      consprintf(stdout, CatGets(1, 371, "Recovering nodes in cluster %s: %s\n"),
                 clusterName.isNull() ? "" : clusterName.get(), names != nullptr ? names : "");
    else
      consprintf(stdout, CatGets(1, 370, "Recovering nodes: %s\n"), names != nullptr ? names : "");
    if (shSeg() != nullptr && shSeg()->enableNFSCluster)
    {
      (void)CallRecoveryHookScript(phase, names);
      setGraceEnd();
    }
    free(names);
    for (int i = 0; i < leaving.count; i++)
      SetDMDownStatus(this, leaving.entries.get()[i].addr, NodeInfo::nodeFailed);
  }
  else
    gpdMsgHandlerSwitchToRecovery();
  gpdMutex.release();
  if (phase == 1 && clusterIdx == 0 && nsdNodeLeavePhaseOneP != nullptr)
    nsdNodeLeavePhaseOneP(&leaving);
  int n = leaving.count;
  leaving.release();
  if (QXRecovery(this, phase, sender, n, rctxP) != 0)
    return E_REPLY_LATER;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

Errno ClusterConfiguration::CCHandleFailureNotify(RpcContext *rctxP, char *dataP)
{
  rpc_ccMsgFailureNotify v(dataP, rctxP->msgP->msg_len);
  NodeAddr *nodes;
  Errno err = readLeaveMsg(rctxP, &v, 2, &nodes);
  if (err != E_OK)
    return err;
  rctxP->ccP->handleFailureNotify(v.gcP(), nodes, v.failedLeaseAge());
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

void ClusterConfiguration::handleFailureNotify(const GroupChange *gcP, const NodeAddr *nodes,
                                               int32_t failedLeaseAge)
{
  TRACE_X(TRACE_msg, 2, 0x30201096, "handleFailureNotify phase %d nChange %d", gcP->phase, gcP->nChange);
  gpdMutex.acquire();
  if (!(groupLeader.currentGid() == gcP->ballot))
  {
    gpdMutex.release();
    return;
  }
  std::vector<NodeAddr> failed;
  nodeTableMutex.acquire();
  if (gcP->phase == 0)
  {
    (void)leaseState.updateFailedLeaseGranted(failedLeaseAge, tickNow());
    for (int i = 0; i < gcP->nChange; i++)
      if (NodeInfo *p = findNodeInfo(nodes[i]))
        p->gpnTrans = gptLeaveWait;
  }
  else
    for (int i = 0; i < gcP->nChange; i++)
    {
      NodeInfo *p = findNodeInfo(nodes[i]);
      // A node the phase-0 notice did not mark (it was lost, or named a
      // node this node does not know) waits for the leave instance.
      if (p == nullptr || p->gpnTrans != gptLeaveWait)
        continue;
      SetNodeStatusAndRPCs(p, NodeInfo::nodeFailed);
      if (nsdServerTakeoverP != nullptr)
        nsdServerTakeoverP(p->naddr);
      failed.push_back(p->naddr);
    }
  nodeTableMutex.release();
  for (NodeAddr a : failed)
    SetDMDownStatus(this, a, NodeInfo::nodeFailed);
  gpdMutex.release();
}

char *FormatNodeNames(ClusterConfiguration *ccP, const NodeArray *nodes)
{
  if (nodes->count == 0)
    return nullptr;
  size_t size = 2048, len = 0;
  char *buf = static_cast<char *>(malloc(size));
  if (buf == nullptr)
    return nullptr;
  buf[0] = '\0';
  for (int i = 0; i < nodes->count; i++)
  {
    NodeAddr a = nodes->entries.get()[i].addr;
    char ip[IPADDR_STRLEN], name[NODE_STRING_LEN + 64];
    NodeInfo *p = ccP->findNodeInfo(a);
    if (p == nullptr)
      a.tostring(ip);
    else
      IpAddr::tostring(p->iaddr, ip);
    const ClusterInfo *ci = p != nullptr ? p->cinfoP.get() : nullptr;
    if (p != nullptr && p->hclusterID != ccP->clusterId && ci != nullptr && ci->clusterNameP != nullptr &&
        ci->clusterNameP[0] != '\0')
      snprintf(name, sizeof name, "%s (in %s)", ip, ci->clusterNameP);
    else if (p != nullptr && p->hclusterID != ccP->clusterId)
      snprintf(name, sizeof name, "%s (in %lld)", ip, static_cast<long long>(p->hclusterID));
    else
      snprintf(name, sizeof name, "%s", ip);
    size_t need = strlen(name) + (len > 0 ? 1 : 0);
    if (len + need + 1 > size)
    {
      size += 2048;
      char *grown = static_cast<char *>(realloc(buf, size));
      if (grown == nullptr)
        break;
      buf = grown;
    }
    if (len > 0)
      buf[len++] = ' ';
    strcpy(buf + len, name);
    len += strlen(name);
  }
  return buf;
}
