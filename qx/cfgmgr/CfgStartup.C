// The local configuration's start-up, the manager role, address commits
// and the node recovery hook (see cfgmgr.h).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/llcLink.h"

namespace {

// Wait reasons of the configuration's waits.
const int WaitPendingOps = 17401;
const int WaitPrimary = 17402;

// Attempts of wait_for_mgr.
const int MAX_MGR_PINGS = 16;

}  // namespace

// ---- Start-up of the local configuration

Errno ClusterConfiguration::init()
{
  LOGASSERT_TEXT(ClusterTablePP[0] == nullptr, "myClusterCfg == NULL");
  Errno err = E_OK;
  void *p = cfgAlloc(sizeof(ClusterConfiguration), "ClusterConfiguration", &err);
  if (p == nullptr)
    return err;
  auto *cfgP = new (p) ClusterConfiguration(0, myClusterId);
  if (SharedSeg *segP = shSeg())
    segP->clusterCfg = cfgP;
  LOGASSERT_TEXT(cfgP != nullptr, "myClusterCfg != NULL");
  ClusterTablePP[0] = cfgP;
  nClusters = 1;

  // The keys come first: no connection is made before they are known.
  err = cfgP->initSecurity();
  if (err == E_OK)
    err = cfgP->setupUidDomain(myUidDomainP);
  if (err == E_OK)
    err = cfgP->addLocalMemberCluster();
  if (err == E_OK)
    err = cfgP->init_cc_comm();
  if (err == E_OK)
    err = cfgP->init_nodes();
  if (err != E_OK)
  {
    ClusterTablePP[0] = nullptr;
    nClusters = 0;
    if (SharedSeg *segP = shSeg())
      segP->clusterCfg = static_cast<ClusterConfiguration *>(nullptr);
    cfgP->~ClusterConfiguration();
    cfgFree(cfgP);
  }
  return err;
}

Errno ClusterConfiguration::init_nodes()
{
  Errno err;
  if (clusterType != CLUSTER_TYPE_SINGLE)
    err = read_clustfile(true);
  else
  {
    err = E_OK;
    NodeInfo *nodeP = NodeInfo::create(&err);
    if (nodeP == nullptr)
      return err;
    nodeP->status = NodeInfo::nodeUp;
    nodeP->manager = nodeP->local = nodeP->quorumNode = nodeP->quorumDesignated = 1;
    nodeP->nodeNumber = 1;
    nodeP->naddr = NodeAddr(clusterIdx << 24);
    nodeP->hclusterID = myClusterId;
    err = nodeP->setHostName("localhost");
    if (err != E_OK)
    {
      NodeInfo::destroy(nodeP);
      return err;
    }
    myAddr = nodeP->naddr;
    insertNodeInfo(nodeP);
    nodeTableMutex.acquire();
    myNodeInfoP = nodeP;
    updateCounts();
    nodeTableMutex.release();
    err = llc_set_my_addr(IpAddr(0x0100007Fu));
    myNodeAddr = myAddr;
    MyNodeNumber = 1;
    if (err == E_OK && kxRegisterNodeAddr(&myNodeAddr) != 0)
      err = KovaErrno(errno);
    clusterId = myClusterId;
  }
  if (err == E_OK && quorumCount == 0)
  {
    fprintf(stderr, "No electable quorum node (%d quorum node%s %d new node%s).\n", quorumCount,
            quorumCount == 1 ? "" : "s", newCount, newCount == 1 ? "" : "s");
    err = 215;
  }
  return err;
}

// ---- The manager role

Errno ClusterConfiguration::changeMgr(NodeAddr mgr)
{
  Errno err = E_OK;
  nodeTableMutex.acquire();
  cfgMutex.acquire();
  while (pendingOps != 0)
    cfgCond.wait(WaitPendingOps, "cc takeover waiting for pending ops");
  if (mgr == myAddr && cfgMgrAddr != NODE_NONE && cfgMgrAddr != mgr)
    takeoverPending = 1;
  if (cfgMgrAddr != NODE_NONE)
    nTakeover++;
  cfgMgrAddr = mgr;
  cfgMutex.release();
  if (mgr != myAddr && !qxcPrimary.isNone() && qxcPrimary.value() != 0)
    err = wait_for_mgr();
  nodeTableCond.broadcast(E_OK);
  nodeTableMutex.release();

  // Every node learns the new manager through the takeover query, whose
  // answers rebuild the file system records.
  cfgMutex.acquire();
  bool takeover = takeoverPending != 0;
  cfgMutex.release();
  if (takeover && err == E_OK)
    err = cc_mgr_takeover();
  // A new manager works from the keys registered now, not those of its
  // start.
  if (takeover && err != 231 && isLocal() && authIsRequired())
  {
    Errno kerr = refreshAuthorizedKeys();
    if (kerr != E_OK)
      consprintf(stderr, "Could not reload the authorized keys after the takeover, err %d\n", int(kerr));
  }
  cfgMutex.acquire();
  if (takeoverPending)
  {
    takeoverPending = 0;
    cfgCond.broadcast(E_OK);
  }
  // The file systems nobody reported get their records too.
  if (err == E_OK && isCfgMgr() && clusterIdx == 0)
    fillSGInfo();
  cfgMutex.release();
  return err;
}

Errno ClusterConfiguration::wait_for_mgr()
{
  if (isCfgMgr())
    return E_OK;
  NodeInfo *mgrP = addr2NodeInfo(cfgMgrAddr);
  if (mgrP != nullptr && mgrP->status != NodeInfo::nodeUnknown)
    return E_OK;
  NodeAddr mgr = cfgMgrAddr;
  char text[NODE_STRING_LEN];
  getNodeString(mgr, text);
  nodeTableMutex.release();
  Errno err = E_OK;
  for (int attempt = 1; attempt <= MAX_MGR_PINGS; attempt++)
  {
    QxcReply reply;
    int rc = qxcSendVa(this, QXC_SVC(1, 1), 0 /* ccMsgPing */, 1, &mgr, &reply, nullptr, QXC_PL_END);
    if (rc == 0)
    {
      LOGASSERT_TEXT(reply.reply_len == 0, "reply.reply_len == 0");
      err = E_OK;
      break;
    }
    err = reply.err != E_OK ? reply.err : E_NO_REPLY;
    if (attempt == MAX_MGR_PINGS)
      break;
    if (attempt >= 2)
    {
      consprintf(stdout, CatGets(1, 254, "brixd waiting for primary node %s.\n"), text);
      Thread::delayFor(HiResTime(attempt <= 7 ? 5 : 30, 0), WaitPrimary, "waiting for primary node");
    }
    qxcNodeRecovered(this, mgr);
  }
  nodeTableMutex.acquire();
  if (err != E_OK)
    consprintf(stderr, CatGets(1, 255, "brixd timed out waiting for primary node %s.\n"), text);
  return err;
}

void (*nodeAddrChangeHookP)(ClusterConfiguration *ccP, NodeAddr oldA, NodeAddr newA) = nullptr;

void ClusterConfiguration::commitAddrs()
{
  std::vector<std::pair<NodeAddr, NodeAddr>> changed;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    NodeAddr oldA = p->naddr, newA = p->pendingAddr;
    p->pendingAddr = NODE_NONE;
    if (newA == NODE_NONE || newA == oldA)
      continue;
    if (oldA == myAddr)
    {
      myAddr = newA;
      if (clusterIdx == 0)
      {
        myNodeAddr = newA;
        if (kxRegisterNodeAddr(&myNodeAddr) != 0)
          logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, KovaErrno(errno), 0, 0);
      }
    }
    if (oldA == gpdLeader)
      gpdLeader = newA;
    p->naddr = newA;
    // A record keeps its place in the provisional table for good: a
    // provisional address someone still holds finds the record and, through
    // it, the final address.
    if (oldA.isProvisional())
    {
      LOGASSERT_TEXT(!newA.isProvisional() && newA.getNodePart() < static_cast<uint32_t>(MAX_NODES),
                     "!newAddr.isProvisional() && newAddr.getNodeIdx() < MAX_NODES");
      LOGASSERT_TEXT(nodeSlots[newA.getNodePart()].isNull() || nodeSlots[newA.getNodePart()].get() == p,
                     "nodesPP[nidx] == NULL || nodesPP[nidx] == niP");
      nodeSlots[newA.getNodePart()] = p;
    }
    else
    {
      LOGASSERT_TEXT(newA.isProvisional() && oldA.getNodePart() < static_cast<uint32_t>(MAX_NODES),
                     "newAddr.isProvisional() && oldAddr.getNodeIdx() < MAX_NODES");
      nodeSlots[oldA.getNodePart()] = static_cast<NodeInfo *>(nullptr);
      uint32_t newIdx = provisionalIndex(newA);
      LOGASSERT_TEXT(newIdx < static_cast<uint32_t>(MAX_NODES) &&
                         (provNodeSlots[newIdx].isNull() || provNodeSlots[newIdx].get() == p),
                     "pidx < MAX_NODES");
      provNodeSlots[newIdx] = p;
    }
    llc_change_addr(this, oldA, newA);
    changed.emplace_back(oldA, newA);
  }
  nodeTableMutex.release();
  // Told outside the node table mutex: the NSD table takes its own lock.
  if (nodeAddrChangeHookP != nullptr)
    for (const auto &c : changed)
      nodeAddrChangeHookP(this, c.first, c.second);
}

// ---- Node recovery hook

Errno ClusterConfiguration::CallRecoveryHookScript(int phase, const char *nodeNames)
{
  char path[1024];
  snprintf(path, sizeof path, "%s/kovarecovernode.scr", ConfigDirP);
  if (access(path, X_OK) != 0)
    return E_OK;
  char phaseText[16], addrText[NODE_STRING_LEN];
  snprintf(phaseText, sizeof phaseText, "%d", phase);
  myAddr.tostring(addrText);
  char *args[] = {path, phaseText, addrText, const_cast<char *>(nodeNames != nullptr ? nodeNames : ""),
                  nullptr};
  int pid = SCN.fork("recovery hook script");
  if (pid == 0)
  {
    execv(path, args);
    int e = errno;
    fprintf(stderr, CatGets(1, 250, "File %s could not be run:\n"), path);
    fprintf(stderr, "%s\n", strerror(e));
    _exit(e);
  }
  if (pid < 0)
  {
    int e = errno;
    consprintf(stderr, CatGets(1, 250, "File %s could not be run:\n"), path);
    fprintf(stderr, "%s\n", strerror(e));
    return KovaErrno(e);
  }
  int status;
  SCN.waitpid(pid, &status);
  return E_OK;
}

