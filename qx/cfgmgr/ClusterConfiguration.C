// The cluster configuration object: construction, the table of
// configurations, the node table's structure, use counts and the grace
// period (see cfgmgr.h).  Nothing here sends messages: the node address
// texts of every program reach the table through this file.
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/UIDDomain.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "qx/cfgmgr/NodeArray.h"
#include "qx/cfgmgr/NodeLeaseState.h"
#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/classes/qxcomm/llcAddr.h"

const char *kovaInstallDir = "/opt/brix";

ClusterConfiguration *ClusterConfiguration::ClusterTablePP[maxClusters];
int ClusterConfiguration::nClusters;
int IamAQuorumNode;
int MyNodeNumber = -1;

namespace {

// The shut-down asks whether this node is the manager of the configuration
// it finds (qx/tasking/Signals.h); every program that makes one links this.
const bool cfgMgrHookInstalled = [] {
  isCfgMgrHookP = [](const ClusterConfiguration *cfgP) { return cfgP->isCfgMgr(); };
  return true;
}();

}  // namespace


ClusterConfiguration::ClusterConfiguration(int clusterIdx, uint64_t clusterId)
  : clusterIdx(clusterIdx), myAddr(NODE_NONE), cfgMgrAddr(NODE_NONE), securityMutex(SecurityMutexName),
    cfgMutex(CfgMutexName), cfgCond(&cfgMutex, CfgCondName), gpdMutex(GpdMutexName),
    gpdMsgHandlerCond(&gpdMutex, GpdMsgHandlerCondName), gpdIdleCond(&gpdMutex, GpdIdleCondName),
    groupLeader(this), leaseState(this), leaseWaitCond(&gpdMutex, LeaseWaitCondName),
    nodeTableMutex(NodeTableMutexName), nodeTableCond(&nodeTableMutex, NodeTableCondName)
{
  this->clusterId = clusterId;
  // Tiebreaker disks keep the group of the local cluster.
  usingQuorumDisks = clusterIdx == 0 && minQ != 0;
}

ClusterConfiguration::~ClusterConfiguration()
{
  resetSecurity();
  cfgMutex.acquire();
  dropAllSGInfo_m();
  cfgMutex.release();
  NodeInfo *nodeP = nodeListHead.get();
  while (nodeP != nullptr)
  {
    NodeInfo *nextP = nodeP->next.get();
    NodeInfo::destroy(nodeP);
    nodeP = nextP;
  }
  cfgFree(domainSuffix.get());
  cfgFree(clusterName.get());
  UIDDomain::EndUse(uidDomain.get());
  uidDomain = nullptr;
}

ClusterConfiguration *ClusterConfiguration::findClusterByIndex(int clusterIdx)
{
  // Entries at nClusters and above are never set.
  if (clusterIdx < 0 || clusterIdx >= maxClusters)
    return nullptr;
  return ClusterTablePP[clusterIdx];
}

namespace {

// A node address prints through the node table of its cluster's
// configuration (NodeAddr::ipAddrHookP), set before main.
IpAddr nodeAddrToIpAddr(NodeAddr addr)
{
  ClusterConfiguration *ccP = ClusterConfiguration::findClusterByIndex(addr.getClusterIdx());
  NodeInfo *nodeP = ccP != nullptr ? ccP->addr2NodeInfo(addr) : nullptr;
  return nodeP != nullptr ? nodeP->iaddr : IpAddr();
}

struct NodeAddrHook
{
  NodeAddrHook() { NodeAddr::ipAddrHookP = nodeAddrToIpAddr; }
} nodeAddrHook;

// Node messaging, under the configuration, reads its node tables through
// these calls, set before main.
const NodeTableCalls messagingCalls = {
  myClusterCfg,
  ClusterConfiguration::findClusterByIndex,
  ClusterConfiguration::findClusterByID,
  [](ClusterConfiguration *ccP, NodeAddr addr) { return ccP->addr2NodeInfo(addr); },
  [](ClusterConfiguration *ccP, NodeAddr addr) { return ccP->getNodeStatus(addr); },
  [](ClusterConfiguration *ccP, NodeAddr addr, int failureCount) { return ccP->hasFailed(addr, failureCount); },
  [](ClusterConfiguration *ccP, NodeAddr addr) { return ccP->getTcpPort(addr); },
  [](ClusterConfiguration *ccP, NodeAddr addr) { return ccP->getNodeName(addr); },
  [](ClusterConfiguration *ccP, NodeAddr addr) { return ccP->isLocalNode(addr); },
  [](ClusterConfiguration *ccP, IpAddr ip) { return ccP->findIpAddr(ip); },
  [](ClusterConfiguration *ccP) { ccP->requestPeerRefresh(); },
  [](ClusterConfiguration *ccP, IpAddr ip) { return ccP->addForeignNode(ip, qxcTcpPort, 0, 0, nullptr); },
  [](ClusterConfiguration *ccP, IpAddr ip) { return ccP->addDummyNode(ip); },
  [](ClusterConfiguration *ccP, uint32_t senderSeq) { return ccP->isEarlyMessage(senderSeq); },
  [](ClusterConfiguration *ccP, NodeAddr node) { ccP->ConnectionBroke(node); },
  [](ClusterConfiguration *ccP, NodeAddr *out, int *countP, bool includeSelf) {
    ccP->getBcastDests(out, countP, includeSelf);
  },
  [] { ClusterConfiguration::CheckLeaseLoss(tickNow()); },
  [](const NodeInfo *niP, CommAddr *out, int room) { return niP->getXAddrs(out, room); },
  [](NodeArray *nodesP, NodeAddr node, int value) {
    if (nodesP->find(node) < 0)
      (void)nodesP->add(node, value, false, nullptr);
  },
  [] { return MyNodeNumber; },
  [](ClusterConfiguration *ccP) { return ccP->authIsRequired(); },
  ClusterConfiguration::securityIsRequired,
  [](ClusterConfiguration *ccP, const char *connectingP, const char *acceptingP) {
    return ccP->getCipherListCopy(connectingP, acceptingP);
  },
  [](ClusterConfiguration *ccP, const char *nameP) { return ccP->getKeyGenNumber(nameP); },
  [](ClusterConfiguration *ccP, secureConn_t *sconnP, int32_t gen) { return ccP->isAuthorized(sconnP, gen); },
  [](ClusterConfiguration *ccP) -> const char * {
    const char *n = ccP->clusterName.get();
    return n != nullptr ? n : "";
  },
  [](ClusterConfiguration *ccP) { return ccP->myAddr; },
  [](ClusterConfiguration *ccP) { return ccP->clusterIdx; },
  [](ClusterConfiguration *ccP) { return static_cast<int>(ccP->nodeCount); },
  [](ClusterConfiguration *ccP) { return ccP->groupSeq; },
  [](ClusterConfiguration *ccP) { return ccP->clusterId; },
  [](ClusterConfiguration *ccP) { ccP->nodeTableMutex.acquire(); },
  [](ClusterConfiguration *ccP) { ccP->nodeTableMutex.release(); },
  [](ClusterConfiguration *ccP, NodeAddr addr) { return ccP->getNodeFailureCount(addr); },
  [](ClusterConfiguration *ccP) -> const char * { return ccP->clusterName.get(); },
  [](const NodeInfo *niP) -> const char * {
    return niP->cinfoP.get() != nullptr ? niP->cinfoP->clusterNameP : nullptr;
  },
  [](const NodeInfo *niP) { return niP->iaddr; },
  [](const NodeInfo *niP) { return niP->naddr; },
  [](const NodeInfo *niP) { return niP->pendingAddr; },
  [](const NodeInfo *niP) { return niP->hclusterID; },
};

struct MessagingCalls
{
  MessagingCalls() { setNodeTableCalls(&messagingCalls); }
} messagingCallsSetter;

}  // namespace

ClusterConfiguration *myClusterCfg()
{
  return ClusterConfiguration::ClusterTablePP[0];
}

NodeInfo *ClusterConfiguration::addr2NodeInfo(NodeAddr addr)
{
  LOGASSERT_TEXT(addr.isReserved() || addr.getClusterIdx() == clusterIdx,
                 "addr.isReserved() || addr.getClusterIdx() == clusterIdx");
  uint32_t index;
  SXPtr<NodeInfo> *slots;
  if (!addr.isReserved() && addr.isProvisional())
  {
    index = provisionalIndex(addr);
    slots = provNodeSlots;
  }
  else
  {
    index = addr.isReserved() ? addr.value() : addr.getNodePart();
    slots = nodeSlots;
  }
  if (index >= static_cast<uint32_t>(MAX_NODES))
    return nullptr;
  return slots[index].get();
}

void ClusterConfiguration::insertNodeInfo(NodeInfo *nodeP)
{
  NodeAddr a = nodeP->naddr;
  LOGASSERT_TEXT(!a.isReserved() && a.getClusterIdx() == clusterIdx,
                 "!a.isReserved() && a.getClusterIdx() == clusterIdx");
  uint32_t index = a.isProvisional() ? provisionalIndex(a) : a.getNodePart();
  LOGASSERT_TEXT(index < static_cast<uint32_t>(MAX_NODES), "index < MAX_NODES");
  nodeTableMutex.acquire();
  SXPtr<NodeInfo> &slot = a.isProvisional() ? provNodeSlots[index] : nodeSlots[index];
  LOGASSERT_TEXT(slot.isNull(), "slot.isNull()");
  slot = nodeP;
  nodeP->next = nodeListHead.get();
  nodeListHead = nodeP;
  nodeCount++;
  updateCounts();
  nodeTableMutex.release();
}

void ClusterConfiguration::updateCounts()
{
  int n = 0, nLocal = 0, nNew = 0, nQuorum = 0;
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    n++;
    nLocal += p->local != 0;
    nNew += p->newNode != 0;
    if (p->quorumNode != 0 && p->newNode == 0)
    {
      nQuorum++;
      if (p->naddr == myAddr && myAddr != NODE_NONE)
        IamAQuorumNode = 1;
    }
  }
  LOGASSERT_TEXT(n == nodeCount, "nNodes == nodeCount");
  localCount = nLocal;
  newCount = nNew;
  quorumCount = nQuorum;
}

// ---- Use count and grace period

void ClusterConfiguration::incrCCUseCount()
{
  ccUseCount++;
  unusedSince = TickTime{UINT32_MAX, UINT32_MAX};
}

void ClusterConfiguration::decrCCUseCount()
{
  LOGASSERT_TEXT(ccUseCount > 0, "ccUseCount > 0");
  if (--ccUseCount == 0)
    unusedSince.now();
}

void ClusterConfiguration::setGraceEnd()
{
  // The daemon clock, which asks the kernel for its time of day.
  HiResTime now = HiResTime::now();
  graceEnd = now + HiResTime(static_cast<uint32_t>(cfgLeaseDuration + cfgLeaseRecoveryWait + 50), 0);
}

char *ClusterConfiguration::newNodeStr(NodeArray *nodes)
{
  int n = nodes->count;
  char *text = static_cast<char *>(malloc(static_cast<size_t>(n) * 33 + 1));
  if (text == nullptr)
    return nullptr;
  text[0] = '\0';
  size_t len = 0;
  nodeTableMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    NodeInfo *p = addr2NodeInfo(nodes->entries.get()[i].addr);
    LOGASSERT_TEXT(p != nullptr, "niP != NULL");
    char ip[IPADDR_STRLEN];
    len += static_cast<size_t>(sprintf(text + len, "%s%s", i > 0 ? "," : "", IpAddr::tostring(p->iaddr, ip)));
  }
  nodeTableMutex.release();
  return text;
}

void (*dmNodeDownHookP)(ClusterConfiguration *ccP, NodeAddr node, int32_t sessionStatus) = nullptr;

void (*dmRightsNodeDownHookP)(NodeAddr node) = nullptr;

void SetDMDownStatus(ClusterConfiguration *ccP, NodeAddr node, NodeInfo::NodeStatus status)
{
  if (status != NodeInfo::nodeDown && status != NodeInfo::nodeFailed)
    return;
  // Every node drops its copies of the rights of the node's sessions.
  if (dmRightsNodeDownHookP != nullptr)
    dmRightsNodeDownHookP(node);
  // Every node ends the waits of events sent to the node's sessions; the
  // session manager also marks those sessions and starts their clean-up
  // countdown.
  if (ccP != nullptr && dmNodeDownHookP != nullptr)
    dmNodeDownHookP(ccP, node, status == NodeInfo::nodeDown ? 3 : 4);
}
