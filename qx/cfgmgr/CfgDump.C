// The "cfgmgr" section of the dump command: each configuration and its node
// table (see cfgmgr.h).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/UIDDomain.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/idToString.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

const char *clusterTypeName(int type)
{
  switch (type)
  {
    case 0: return "single";
    case 1: return "sp";
    case 2: return "rpd";
    case 3: return "lc";
    default: return "??";
  }
}

char designationLetter1(const NodeInfo *p)
{
  if (p->newNode)
    return p->quorumNode ? 'Q' : 'n';
  return p->quorumNode ? 'q' : '-';
}

const char *gpnTransText(int t)
{
  static const char *const names[] = {"--", "jw", "lw", "lj"};
  return t >= 0 && t <= 3 ? names[t] : "??";
}

const char *gpnStatusText(int s)
{
  static const char *const names[] = {"-", "j", "J", "l"};
  return s >= 0 && s <= 3 ? names[s] : "?";
}

const char *statusText(int s)
{
  static const char *const names[] = {"unk", "down", "up", "failed"};
  return s >= 0 && s <= 3 ? names[s] : "??";
}

// Node lines in order of cluster id, then primary address in host order.
bool cmpNodeInfo(const NodeInfo *a, const NodeInfo *b)
{
  if (a->hclusterID != b->hclusterID)
    return a->hclusterID < b->hclusterID;
  return __builtin_bswap32(a->iaddr.value()) < __builtin_bswap32(b->iaddr.value());
}

void dumpNode(ClusterConfiguration *ccP, const NodeInfo *p, bool leader)
{
  char ip[IPADDR_STRLEN];
  NodeAddr a = p->naddr;
  unsigned index = a.isReserved() ? a.value() : a.getNodePart();
  int failures = a.isReserved() || a.isProvisional() ? -1 : ccP->getNodeFailureCount(a);
  dprintf("%4d %5d %-14.14s %-14s %c%c%c %2s %1s %6s %6u %4d %3d", p->nodeNumber, static_cast<int>(index),
          p->getHostName() != nullptr ? p->getHostName() : "", IpAddr::tostring(p->iaddr, ip),
          designationLetter1(p), p->manager ? 'm' : '-', p->local ? 'l' : '-', gpnTransText(p->gpnTrans),
          gpnStatusText(p->gpnStatus), statusText(p->status), p->joinSeq, failures, p->sgsManaged);
  if (leader)
  {
    char lease[33];
    dprintf(" %s", p->lease.sdump(lease));
  }
  for (int i = 0; i < NODE_MAX_XADDRS && !p->xaddrs[i].isNone(); i++)
    dprintf(" %s", IpAddr::tostring(p->xaddrs[i], ip));
  dprintf("\n");
}

}  // namespace

void ClusterConfiguration::dump()
{
  dprintf("\nCluster Configuration [%d] \"%s\": Type: '%s' id %016llX\n", clusterIdx,
          clusterName.isNull() ? "" : clusterName.get(), clusterTypeName(clusterType),
          static_cast<unsigned long long>(clusterId));
  char stamp[32];
  dprintf("ccUseCount %d unused since %s contactListRefreshMethod %d\n", ccUseCount,
          sPrintTimeStamp(stamp, unusedSince, "(zero-time)", "(never)"), contactRefreshMethod);
  char myText[NODE_STRING_LEN];
  dprintf("Domain %s, myAddr %d %s, authIsRequired %s\n", domainSuffix.isNull() ? "?" : domainSuffix.get(),
          myAddr == NODE_NONE ? -1 : static_cast<int>(myAddr.getNodePart()), myAddr.tostring(myText),
          authIsRequired() ? "true" : "false");
  if (UIDDomain *domP = uidDomain.get(); domP != nullptr)
  {
    dprintf("UID domain 0x%lX (0x%lX)\n", reinterpret_cast<unsigned long>(domP),
            static_cast<unsigned long>(uidDomain.stored()));
    domP->dump(1);
  }
  else
    dprintf("UID domain 0x%lX (0x%lX) (not initialized)\n", 0UL, 0UL);

  gpdMutex.acquire();
  bool leading = IamGroupLeader;
  gpdMutex.release();
  nodeTableMutex.acquire();
  int core = 0, coreNew = 0;
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p->quorumNode)
    {
      core++;
      coreNew += p->newNode != 0;
    }
  dprintf("No of nodes: %d total, %d local, %d core nodes.\n", nodeCount, localCount, core);
  if (coreNew > 0)
  {
    int used = core - coreNew;
    dprintf("    - %d node%s (used in quorum calculation)\n", used, used == 1 ? "" : "s");
    dprintf("    - %d new node%s (not used in quorum calculation)\n", coreNew, coreNew == 1 ? "" : "s");
  }
  // The security mutex comes before the node table mutex.
  nodeTableMutex.release();
  dprintf("\nAuthorized keys list:\n");
  securityMutex.acquire();
  keyList.dump();
  securityMutex.release();
  nodeTableMutex.acquire();
  dprintf("\nCluster info list:\n");
  memberClusters.dump();

  auto **nodes = static_cast<const NodeInfo **>(calloc(static_cast<size_t>(nodeCount) + 1, sizeof(NodeInfo *)));
  int n = 0;
  bool corrupted = false;
  for (const NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    if (nodes == nullptr || n >= nodeCount)
    {
      corrupted = nodes != nullptr;
      break;
    }
    nodes[n++] = p;
  }
  if (corrupted)
    dprintf("  (corrupted NodeInfo list!)\n");
  if (nodes != nullptr)
  {
    std::stable_sort(nodes, nodes + n, cmpNodeInfo);
    dprintf("%4s %5s %-14.14s %-14s %3s %2s %1s %6s %6s %4s %3s%s\n", "Node", "Index", "Host", "IP address",
            "Des", "Tr", "G", "Status", "JoinSq", "Fail", "SGs", leading ? "  -lease-renewals-- --heartbeats--" : "");
    dprintf("%4s %5s %-14.14s %-14s %3s %2s %1s %6s %6s %4s %3s%s\n", "----", "-----", "----", "----------",
            "---", "--", "-", "------", "------", "----", "---", leading ? "  sent     processed received pings" : "");
    dprintf("\n");
    for (int i = 0; i < n; i++)
      if (nodes[i]->hclusterID == clusterId)
        dumpNode(this, nodes[i], leading);
    uint64_t shown = clusterId;
    for (int i = 0; i < n; i++)
    {
      if (nodes[i]->hclusterID == clusterId)
        continue;
      if (nodes[i]->hclusterID != shown)
      {
        shown = nodes[i]->hclusterID;
        dprintf("(cluster %016llX)\n", static_cast<unsigned long long>(shown));
      }
      dumpNode(this, nodes[i], leading);
    }
    dprintf("\n");
  }
  free(nodes);
  NodeAddr mgr = cfgMgrAddr;
  nodeTableMutex.release();

  gpdMutex.acquire();
  NodeAddr leader = gpdLeader;
  GroupId gid = groupId;
  HiResTime formed = groupFormationTime;
  uint32_t seq = groupSeq, pendingSeq = gpdPendingSeqNo;
  int status = gpdStatus, phase = gpdPhase;
  bool joined = IHaveJoined;
  gpdMutex.release();
  char leaderText[NODE_STRING_LEN] = "-1";
  if (leader != NODE_NONE)
    getNodeString(leader, leaderText);
  dprintf("Groupleader %s 0x%08X (%s node)\n", leaderText, leader.value(), leader == myAddr ? "this" : "other");
  if (formed.tv_sec == 0)
    dprintf("group quorum formation time  %-19s\n", "0");
  else
    dprintf("group quorum formation time  %u.%09u\n", formed.tv_sec, formed.tv_nsec);
  char ballot[24];
  static const char *const states[] = {"gpdNoQuorum", "gpdIdle", "gpdNull", "gpdJoin", "gpdLeave", "gpdAttr"};
  dprintf("gid %08x:%08x elect %s seq %u pendingSeq %u, %s phase %d, %sjoined\n", gid.formTime, gid.leaderAddr,
          groupLeader.currentGid().tostring(ballot), seq, pendingSeq,
          status >= 0 && status <= gpdAttr ? states[status] : "??", phase, joined ? "" : "not yet ");

  if (mgr == NODE_NONE)
    dprintf("No configuration manager; pendingOps %d\n", pendingOps);
  else
  {
    char text[NODE_STRING_LEN];
    dprintf("Cluster configuration manager is %s (%s node); pendingOps %d\n", getNodeString(mgr, text),
            mgr == myAddr ? "this" : "other", pendingOps);
  }
  if (quorumOverride > 0)
    dprintf("quorum override %d\n", quorumOverride);
  groupLeader.dump();
  gpdMutex.acquire();
  leaseState.dump(IamGroupLeader);
  if (leasingSuspended)
    dprintf("leasing is suspended\n");
  gpdMutex.release();
  dprintf("ccFluxarExport %s\n", ccFluxarExport ? "yes" : "no");
  if (isCfgMgr())
    dprintf("\nAssigned stripe group managers:\n  (none)\n");
  if (autoSgLoadBalance)
    dprintf("autoSgLoadBalance on\n");
}

void ClusterConfiguration::DumpAll()
{
  dprintf("nClusters %d\n", nClusters);
  for (int i = 0; i < maxClusters; i++)
    if (ClusterTablePP[i] != nullptr)
      ClusterTablePP[i]->dump();
}
