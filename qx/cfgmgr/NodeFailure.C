// Node failure: node status changes that fail or re-enable the messages
// to a node, the group leader's failure declaration, the broken-connection
// scan, expel requests and their decision, and new file system managers
// after failures (see cfgmgr.h).
//
// Only the group leader declares nodes failed.  A member that cannot
// reach a node asks the leader with an expel request; the leader weighs it
// against its own view and expels the listed nodes or the requester.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int ccMsgPing = 0;
const int ccMsgExpelRequest = 21;
const int ccMsgExpelPrintMsg = 30;
const ThreadName BrokenConnectionHandlerThreadName = 66;
const ThreadName FailureNotifyThreadName = 156;
const MutexName BchMutexName = 155;   // "ClusterConfigurationBCHMutex"
const CondvarName BchCondName = 84;   // "ClusterConfigurationBCHCond"

ClusterConfiguration *bchScanHeadP;
bool bchThreadRunning;

TriggerPoint ignoreExpelRequest("IgnoreExpelRequest", "Ignore ccMsgExpelRequest message");

}  // namespace

void (*brokenConnectionsHook)(ClusterConfiguration *ccP, NodeArray *brokenP) = nullptr;
static void brokenConnectionsTaken(ClusterConfiguration *ccP, NodeArray *brokenP)
{
  if (brokenConnectionsHook != nullptr)
    brokenConnectionsHook(ccP, brokenP);
}

bool isFinal(NodeAddr a)
{
  return !a.isReserved() && !a.isProvisional();
}

namespace {

// Whether the node has asked for no lease for twice the lease duration
// (then it is expelled whatever the designations).  A node never heard
// of is not overdue.  When the last thing heard of it was a lease request,
// the request counts from when it was sent, not from when this node
// processed it: a leader that was stopped processes the requests queued
// meanwhile all at once on resuming, those of a node that died while it
// was stopped too, which would make that node look alive.
bool leaseOverdue(const NodeInfo *nodeP, TickTime cutoff)
{
  const NodeLeaseState &l = nodeP->lease;
  TickTime heard = l.heartbeatReceived;
  if (!tickIsZero(heard) && heard == l.renewalProcessed && !tickIsZero(l.renewalSent) && l.renewalSent < heard)
    heard = l.renewalSent;
  return !tickIsZero(heard) && heard < cutoff;
}

}  // namespace

NodeInfo *ClusterConfiguration::findNodeInfo(NodeAddr addr)
{
  if (addr.isReserved() || addr.getClusterIdx() != clusterIdx)
    return nullptr;
  return addr2NodeInfo(addr);
}

bool ClusterConfiguration::isMemberNode(NodeAddr addr)
{
  nodeTableMutex.acquire();
  const bool known = findNodeInfo(addr) != nullptr;
  nodeTableMutex.release();
  return known;
}

ThMutex &ClusterConfiguration::bchMutex()
{
  static ThMutex m(BchMutexName);
  return m;
}

ThCond &ClusterConfiguration::bchCond()
{
  static ThCond c(&bchMutex(), BchCondName);
  return c;
}

// ---- Node status

void ClusterConfiguration::SetNodeStatusAndRPCs(NodeInfo *nodeP, NodeInfo::NodeStatus status)
{
  LOGASSERT_TEXT(nodeTableMutex.isLockedByCaller(), "nodeTableMutex.isLockedByCaller()");
  if (status == NodeInfo::nodeFailed)
    markNodeFailedAndAbortRPCs(nodeP);
  else if (status == NodeInfo::nodeUp)
    markNodeUpAndEnableRPCs(nodeP);
  else if (status == NodeInfo::nodeUnknown)
    qxcNodeRecovered(this, nodeP->naddr);
  __atomic_store_n(&nodeP->status, static_cast<int32_t>(status), __ATOMIC_RELAXED);
}

void ClusterConfiguration::markNodeFailedAndAbortRPCs(NodeInfo *nodeP)
{
  LOGASSERT_TEXT(nodeTableMutex.isLockedByCaller(), "nodeTableMutex.isLockedByCaller()");
  LOGASSERT_TEXT(nodeP != nullptr, "nodeP != __null");
  if (nodeP->status == NodeInfo::nodeFailed)
    return;
  // Failures count under final addresses only: a provisional slot is no
  // node's identity (an incarnation check never looks at it).
  if (nodeP->status == NodeInfo::nodeUp && isFinal(nodeP->naddr))
  {
    __atomic_add_fetch(&failureCounts[nodeP->naddr.getNodePart()], 1, __ATOMIC_RELAXED);
    nodeP->lastFailure = HiResTime::now();
  }
  __atomic_store_n(&nodeP->status, static_cast<int32_t>(NodeInfo::nodeFailed), __ATOMIC_RELAXED);
  nodeP->sgsManaged = 0;
  qxcNodeFailed(this, nodeP->naddr);
  // The events exporter's "failure" event comes with the exporter.
}

void ClusterConfiguration::markNodeUpAndEnableRPCs(NodeInfo *nodeP)
{
  LOGASSERT_TEXT(nodeTableMutex.isLockedByCaller(), "nodeTableMutex.isLockedByCaller()");
  LOGASSERT_TEXT(nodeP != nullptr, "nodeP != __null");
  if (nodeP->status == NodeInfo::nodeUp)
    return;
  __atomic_store_n(&nodeP->status, static_cast<int32_t>(NodeInfo::nodeUp), __ATOMIC_RELAXED);
  if (nodeP->manager)
    nodeP->newPreferred = 1;
  qxcNodeRecovered(this, nodeP->naddr);
}

void ClusterConfiguration::markNodeFailedAndAbortRPCs(NodeAddr addr)
{
  nodeTableMutex.acquire();
  if (NodeInfo *p = findNodeInfo(addr))
    markNodeFailedAndAbortRPCs(p);
  nodeTableMutex.release();
}

void ClusterConfiguration::markNodeUpAndEnableRPCs(NodeAddr addr)
{
  nodeTableMutex.acquire();
  if (NodeInfo *p = findNodeInfo(addr))
    markNodeUpAndEnableRPCs(p);
  nodeTableMutex.release();
}

// ---- Declaring nodes failed (the leader)

void ClusterConfiguration::NodeFailed(uint32_t seqNo, int n, const NodeAddr *nodes)
{
  gpdMutex.acquire();
  NodeFailedM(seqNo, n, nodes);
  gpdMutex.release();
}

void ClusterConfiguration::NodeFailedM(uint32_t seqNo, int n, const NodeAddr *nodes)
{
  LOGASSERT_TEXT(gpdMutex.isLockedByCaller(), "gpdMutex.isLockedByCaller()");
  if (!IamGroupLeader)
    return;
  if (!leaderMayAct_m(tickNow()))
  {
    holdFailures_m(seqNo, n, nodes);
    return;
  }
  std::vector<NodeAddr> failed;
  nodeTableMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    NodeInfo *p = findNodeInfo(nodes[i]);
    // A node that joined after the reporter's view is left alone; so is
    // the leader itself, whatever a report names.
    if (p == nullptr || p->joinSeq > seqNo || p == myNodeInfoP.get())
      continue;
    p->gpnTrans &= ~gptJoinWait;
    if ((p->gpnStatus == gpsJoining || p->gpnStatus == gpsJoined) && p->gpnTrans != gptLeaveWait)
    {
      p->gpnTrans = gptLeaveWait;
      leaseState.nodeFailed(p);
      SetNodeStatusAndRPCs(p, NodeInfo::nodeFailed);
      failed.push_back(p->naddr);
    }
    else if (p->status == NodeInfo::nodeFailed)
      qxcNodeFailed(this, p->naddr);
  }
  nodeTableMutex.release();
  for (NodeAddr a : failed)
  {
    TRACE_X(TRACE_msg, 1, 0x30201091, "NodeFailedM seq %u node 0x%08X failed", seqNo, a.value());
    noteLeaderAction("declares failed", a);
    SetDMDownStatus(this, a, NodeInfo::nodeFailed);
  }
  if (failed.empty())
    return;
  StartGroupProtocol();
  if (gpdStatus == gpdLeave && gpdPhase < 4)
  {
    gpdLeaveRestartNeeded = true;
    if (gpdPhase > 0)
    {
      gpdNotifyNeeded = true;
      if (!gpdThread2Running)
      {
        gpdThread2Running = true;
        if (newThread(FailureNotifyThreadName, FailureNotifyThreadBody, this) == nullptr)
          logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
      }
    }
  }
}

// ---- Broken connections

void ClusterConfiguration::ConnectionBroke(NodeAddr node)
{
  TRACE_X(TRACE_msg, 1, 0x30201090, "ConnectionBroke node 0x%08X", node.value());
  // The leader itself may be gone: the scan thread requests a probe (the
  // link layer calls with its own locks held, under which no group lock
  // may be taken; gpdLeader is read without one).
  bool probe = node == gpdLeader && node != myAddr;
  ThMutex &m = bchMutex();
  m.acquire();
  if (probe)
    bchProbeWanted = true;
  requestScanM(false);
  m.release();
}

void ClusterConfiguration::RunBrokenConnectionHandler(bool wait)
{
  ThMutex &m = bchMutex();
  m.acquire();
  requestScanM(wait);
  m.release();
}

void ClusterConfiguration::requestScanM(bool wait)
{
  if (!bchOnScanList)
  {
    bchScanNext = bchScanHeadP;
    bchScanHeadP = this;
    bchOnScanList = true;
  }
  bchScanRequested = true;
  if (!bchThreadRunning)
  {
    bchThreadRunning = true;
    if (newThread(BrokenConnectionHandlerThreadName, BrokenConnectionHandlerThreadBody, nullptr) == nullptr)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  }
  while (wait && bchScanRequested)
    (void)bchCond().wait(0, "waiting for BrokenConnectionHandlerThread");
}

void ClusterConfiguration::BrokenConnectionHandlerThreadBody(void *)
{
  bchMutex().acquire();
  LOGASSERT_TEXT(bchThreadRunning, "bchThreadRunning");
  while (bchScanHeadP != nullptr)
  {
    ClusterConfiguration *ccP = bchScanHeadP;
    LOGASSERT_TEXT(ccP->bchOnScanList, "ccP->bchOnScanList");
    bchScanHeadP = ccP->bchScanNext;
    ccP->bchScanNext = nullptr;
    ccP->bchOnScanList = false;
    ccP->BrokenConnectionHandler();
  }
  bchThreadRunning = false;
  // bchMutex goes with the thread, so that no second scan thread starts
  // before this one is gone.
  Thread::atexit(BCHThreadExitRtn, nullptr);
}

void ClusterConfiguration::BCHThreadExitRtn(void *)
{
  bchMutex().release();
}

void ClusterConfiguration::BrokenConnectionHandler()
{
  bool probe = bchProbeWanted;
  bchProbeWanted = false;
  bchMutex().release();
  if (probe)
    ProbeCluster();
  // On the leader the scan holds the group protocol mutex from its view
  // to its failure declaration: a join committed in between would give
  // the joined node a sequence number above the view, and the failure of
  // a connection that broke after that commit, which the link layer hands
  // out only once, would be dropped for good.  A join committed before
  // the scan or after it clears the breaks it follows itself.
  gpdMutex.acquire();
  GroupId gid = groupId;
  uint32_t seq = groupSeq;
  NodeAddr leader = gpdLeader;
  bool amLeader = IamGroupLeader;
  NodeArray broken = {};
  llc_get_broken_connection_list(this, &broken);
  brokenConnectionsTaken(this, &broken);
  std::vector<NodeAddr> expel, dead;
  if (broken.count > 0)
  {
    bool cancelled = false;
    nodeTableMutex.acquire();
    for (int i = 0; i < broken.count; i++)
    {
      NodeEntry e = broken.entries.get()[i];
      NodeInfo *p = findNodeInfo(e.addr);
      if (p == nullptr)
        continue;
      if (amLeader)
        expel.push_back(e.addr);
      else if (e.addr == leader)
        cancelled = true;  // the probe finds out about the leader
      else if (p->status == NodeInfo::nodeDown || p->status == NodeInfo::nodeFailed)
        dead.push_back(e.addr);
      else if (e.value == 0 && !cancelled)
        // Broken past its reconnect deadline; a connection that has just
        // broken only starts that deadline.
        expel.push_back(e.addr);
    }
    nodeTableMutex.release();
    if (cancelled)
      expel.clear();
  }
  broken.release();
  int n = static_cast<int>(expel.size());
  if (amLeader && n > 0)
    NodeFailedM(seq, n, expel.data());
  gpdMutex.release();

  if (!amLeader && n > 0 && leader != NODE_NONE)
  {
    char lt[NODE_STRING_LEN], nt[NODE_STRING_LEN];
    getNodeString(leader, lt);
    getNodeString(expel[0], nt);
    consprintf(stdout, CatGets(1, 360, "Request sent to %s to expel %s from cluster %s\n"), lt, nt,
               clusterName.isNull() ? "" : clusterName.get());
    struct
    {
      GroupId gid;
      uint32_t seq;
      int32_t n;
    } head = {gid, seq, n};
    HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
    qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgExpelRequest, 1, &leader, nullptr, &timeout,
              static_cast<int>(sizeof head), &head, n * static_cast<int>(sizeof(NodeAddr)), expel.data(),
              QXC_PL_END);
  }
  if (!dead.empty())
  {
    nodeTableMutex.acquire();
    for (NodeAddr a : dead)
      qxcNodeFailed(this, a);
    nodeTableMutex.release();
  }

  bchMutex().acquire();
  if (!bchOnScanList)
  {
    bchScanRequested = false;
    bchCond().broadcast(E_OK);
  }
}

// ---- Expel requests

Errno ClusterConfiguration::CCHandleExpelRequest(RpcContext *rctxP, char *dataP)
{
  ClusterConfiguration *ccP = rctxP->ccP;
  if (ccP == nullptr)
    return E_NO_REPLY;
  rpc_ccMsgExpelRequest v(dataP, rctxP->msgP->msg_len);
  // A short or inconsistent request is refused; one of another group is
  // dropped (the requester repeats it with its next report).
  Errno err = v.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  size_t count = 0;
  NodeAddr *nodes = v.nodesP(&count);
  setSenderClusterIndex(rctxP->ncP, nodes, count);
  LOGASSERT_TEXT(rctxP->msgP->msg_type == ccMsgExpelRequest, "rctxP->msgP->msg_type == 21");
  if (ignoreExpelRequest.goesOff())
  {
    char text[NODE_STRING_LEN];
    printf("IgnoreExpelRequest trigger: ignoring msg from %s\n", rctxP->msgP->sender.tostring(text));
    return E_NO_REPLY;
  }
  ccP->gpdMutex.acquire();
  // A leader whose own lease ran out cannot weigh the request (it may have
  // been replaced): the request is dropped, and the requester repeats it.
  if (ccP->IamGroupLeader && v.gid() == ccP->groupId && ccP->leaderMayAct_m(tickNow()))
    ccP->handleExpelRequest(rctxP, v.seqNo(), static_cast<int>(count), nodes);
  ccP->gpdMutex.release();
  return E_NO_REPLY;
}

bool ClusterConfiguration::answersPing(NodeAddr node)
{
  QxcReply reply;
  HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
  int rc = qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgPing, 1, &node, &reply, &timeout, QXC_PL_END);
  qxcFreeReplyData(1, &reply);
  return rc == 0;
}

std::vector<NodeAddr> ClusterConfiguration::vetExpelRequest(NodeAddr requester, int n, const NodeAddr *nodes,
                                                            std::vector<NodeAddr> *sparedP)
{
  std::vector<NodeAddr> out, check;
  char rt[NODE_STRING_LEN], nt[NODE_STRING_LEN];
  getNodeString(requester, rt);
  TickTime cutoff = tickAddSecs(tickNow(), -2.0 * leaseState.leaseDuration);
  nodeTableMutex.acquire();
  NodeInfo *reqP = findNodeInfo(requester);
  bool member = reqP != nullptr && reqP->gpnStatus == gpsJoined && reqP != myNodeInfoP.get();
  for (int i = 0; member && i < n; i++)
  {
    NodeInfo *p = findNodeInfo(nodes[i]);
    if (p == nullptr || p == reqP)
      continue;
    if (p == myNodeInfoP.get())
      consprintf(stdout, "Expel request from %s names the group leader: not acted on\n", rt);
    else if (leaseOverdue(p, cutoff))
      out.push_back(p->naddr);
    else
      check.push_back(p->naddr);
  }
  nodeTableMutex.release();
  if (!member)
  {
    consprintf(stdout, "Expel request from %s not acted on: not a joined member of this group\n", rt);
    return out;
  }
  std::vector<char> silent(check.size(), 0);
  if (!check.empty())
  {
    gpdMutex.release();
    for (size_t i = 0; i < check.size(); i++)
      silent[i] = answersPing(check[i]) ? 0 : 1;
    gpdMutex.acquire();
  }
  for (size_t i = 0; i < check.size(); i++)
  {
    out.push_back(check[i]);
    if (silent[i] == 0)
    {
      sparedP->push_back(check[i]);
      consprintf(stdout, "Expel request from %s: %s answers this node and is not expelled on it\n", rt,
                 getNodeString(check[i], nt));
    }
  }
  return out;
}

void ClusterConfiguration::handleExpelRequest(RpcContext *rctxP, uint32_t seqNo, int n, const NodeAddr *nodes)
{
  if (n <= 0)
    return;
  NodeAddr requester = rctxP->msgP->sender;
  // A named node is expelled only on the leader's own evidence; the pings
  // leave gpdMutex meanwhile, so the group may have changed by then.
  std::vector<NodeAddr> spared;
  std::vector<NodeAddr> vetted = vetExpelRequest(requester, n, nodes, &spared);
  if (vetted.empty() || !IamGroupLeader)
    return;
  n = static_cast<int>(vetted.size());
  nodes = vetted.data();
  auto *notice = new (std::nothrow) NodeAddr[static_cast<size_t>(n)];
  auto *expel = new (std::nothrow) NodeAddr[static_cast<size_t>(n)];
  if (notice == nullptr || expel == nullptr)
  {
    delete[] notice;
    delete[] expel;
    return;
  }
  nodeTableMutex.acquire();
  NodeInfo *reqP = findNodeInfo(requester);
  int nNotice = reqP == nullptr ? 0 : chooseNodesToExpel(seqNo, requester, reqP, n, nodes, notice, false, spared);
  nodeTableMutex.release();
  if (reqP != nullptr)
  {
    gpdMutex.release();
    if (nNotice > 0)
    {
      int32_t who = static_cast<int32_t>(requester.value());
      HiResTime timeout(5u, 0u);
      qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgExpelPrintMsg, nNotice, notice, nullptr, &timeout,
                static_cast<int>(sizeof who), &who, QXC_PL_END);
    }
    gpdMutex.acquire();
    // The state may have changed meanwhile.
    nodeTableMutex.acquire();
    reqP = findNodeInfo(requester);
    int nExpel = reqP == nullptr ? 0 : chooseNodesToExpel(seqNo, requester, reqP, n, nodes, expel, true, spared);
    nodeTableMutex.release();
    if (nExpel > 0)
      NodeFailedM(seqNo, nExpel, expel);
  }
  delete[] notice;
  delete[] expel;
}

int ClusterConfiguration::chooseNodesToExpel(uint32_t seqNo, NodeAddr requester, NodeInfo *reqP, int n,
                                             const NodeAddr *nodes, NodeAddr *out, bool print,
                                             const std::vector<NodeAddr> &spared)
{
  LOGASSERT_TEXT(nodeTableMutex.isLockedByCaller(), "nodeTableMutex.isLockedByCaller()");
  TickTime cutoff = tickAddSecs(tickNow(), -2.0 * leaseState.leaseDuration);
  int nOut = 0;
  NodeAddr target = NODE_NONE;
  for (int i = 0; i < n; i++)
  {
    NodeInfo *p = findNodeInfo(nodes[i]);
    if (p == nullptr)
      continue;
    if (seqNo < p->joinSeq)
      continue;  // the requester's view predates the node's join
    if (p->gpnStatus != gpsJoined || (p->gpnTrans & gptLeaveWait) != 0)
      continue;
    bool expelRequester;
    if (leaseOverdue(p, cutoff))
      expelRequester = false;
    else
    {
      if ((p->quorumNode != 0) != (reqP->quorumNode != 0))
        expelRequester = p->quorumNode != 0;
      else if ((p->local != 0) != (reqP->local != 0))
        expelRequester = p->local != 0;
      else
        expelRequester = reqP->joinSeq > p->joinSeq;
      if (target == NODE_NONE)
        target = p->naddr;
    }
    if (expelRequester)
    {
      out[0] = requester;
      nOut = 1;
      break;
    }
    if (std::find(spared.begin(), spared.end(), p->naddr) != spared.end())
      continue;
    out[nOut++] = p->naddr;
  }
  if (print && nOut > 0 && target != NODE_NONE)
  {
    char tt[NODE_STRING_LEN], rt[NODE_STRING_LEN], et[NODE_STRING_LEN];
    getNodeString(target, tt);
    getNodeString(requester, rt);
    for (int i = 0; i < nOut; i++)
      consprintf(stdout, CatGets(1, 216, "Expel %s request from %s. Expelling: %s\n"), tt, rt,
                 getNodeString(out[i], et));
  }
  return nOut;
}

// ---- New file system managers

namespace {

// The manager of the record failed (or none answered for it at a cluster
// manager takeover): another node appointed within the takeover time-out
// counted from the last manager that completed its recovery, else every
// node told that the file system has no manager.  Exclusive access held,
// no mutex.
Errno replaceFailedMgr(ClusterConfiguration *ccP, SGInfo *sgiP)
{
  const NodeAddr failed = sgiP->sgMgr;
  const HiResTime now = HiResTime::now();
  if (sgiP->doneRecovery || sgiP->failedAt == *HiResTime::neverP)
    sgiP->failedAt = now;
  Errno err = E_NO_MGR;
  if (now < sgiP->failedAt + HiResTime(static_cast<uint32_t>(takeoverTimeout), 0))
    err = sgiP->choose_new_mgr(0, failed, E_NODE_FAILED, sgiP, nullptr);
  if (err == E_OK)
  {
    sgiP->appointedAt = now;
    return E_OK;
  }
  (void)ccP->bcastNoMgr(0, failed, err, sgiP->name);
  sgiP->sgMgr = NONE_APPOINTED;
  return err;
}

}  // namespace

Errno ClusterConfiguration::DoNodeFailureRecovery()
{
  Errno result = E_OK;
  cfgMutex.acquire();
  for (SGInfo *p = isCfgMgr() ? sgiListP : nullptr; p != nullptr && isCfgMgr();)
  {
    p->sgiHold++;
    pendingOps++;
    p->acquireAccessM();
    cfgMutex.release();
    const NodeAddr mgr = p->sgMgr;
    bool needed = false;
    if (isCfgMgr() && mgr != NONE_APPOINTED)
    {
      const int st = mgr == MGR_UNKNOWN ? NodeInfo::nodeFailed : getNodeStatus(mgr);
      needed = st == NodeInfo::nodeFailed || st == NodeInfo::nodeDown;
    }
    if (needed)
    {
      Errno err = replaceFailedMgr(this, p);
      if (err != E_OK)
        result = err;
    }
    cfgMutex.acquire();
    p->releseAccessM();
    SGInfo *next = p->next;
    const bool last = p->sgiHold == 1;
    dropSGInfoUse_m(p);
    if (--pendingOps == 0)
      cfgCond.broadcast(E_OK);
    // A record unlinked meanwhile (this node is no longer the cluster
    // manager) ends the walk.
    if (last)
    {
      LOGASSERT_TEXT(!isCfgMgr(), "!isCfgMgr()");
      break;
    }
    p = next;
  }
  cfgMutex.release();
  return result;
}
