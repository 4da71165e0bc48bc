// The cluster configuration's construction and its node table's structure
// (see cfgmgr.h).
#include "qx/cfgmgr/cfgmgr.h"

#include "qx/classes/basic/logAssert.h"

ClusterConfiguration::ClusterConfiguration(int clusterIdx, uint64_t clusterId)
  : clusterIdx(clusterIdx), clusterId(clusterId), myAddr(NODE_NONE), cfgMgrAddr(NODE_NONE),
    nodeTableMutex(NodeTableMutexName)
{
}

ClusterConfiguration::~ClusterConfiguration()
{
  NodeInfo *nodeP = nodeListHead.get();
  while (nodeP != nullptr)
  {
    NodeInfo *nextP = nodeP->next.get();
    NodeInfo::destroy(nodeP);
    nodeP = nextP;
  }
}

NodeInfo *ClusterConfiguration::addr2NodeInfo(NodeAddr addr)
{
  LOGASSERT_TEXT(addr.isReserved() || addr.getClusterIdx() == clusterIdx,
                 "addr.isReserved() || addr.getClusterIdx() == clusterIdx");
  uint32_t index;
  SXPtr<NodeInfo> *slots;
  if (!addr.isReserved() && addr.isProvisional())
  {
    index = addr.value() & ~(NODEADDR_PROVISIONAL | 0xFF000000u);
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
  uint32_t index = a.isProvisional() ? a.value() & ~(NODEADDR_PROVISIONAL | 0xFF000000u) : a.getNodePart();
  LOGASSERT_TEXT(index < static_cast<uint32_t>(MAX_NODES), "index < MAX_NODES");
  nodeTableMutex.acquire();
  SXPtr<NodeInfo> &slot = a.isProvisional() ? provNodeSlots[index] : nodeSlots[index];
  LOGASSERT_TEXT(slot.isNull(), "slot.isNull()");
  slot = nodeP;
  nodeP->next = nodeListHead.get();
  nodeListHead = nodeP;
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
    nQuorum += p->quorumNode != 0 && p->newNode == 0;
  }
  nodeCount = n;
  localCount = nLocal;
  newCount = nNew;
  quorumCount = nQuorum;
}
