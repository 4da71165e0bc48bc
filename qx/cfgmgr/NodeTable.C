// Lookups and status changes on a configuration's node table (see
// cfgmgr.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/cfgmgr/CmdTerminal.h"

namespace {

// The name of the cluster of a node of another cluster, or null: its
// known-cluster record's, or in a remote cluster's own table that
// cluster's.
const char *knownClusterName(const ClusterConfiguration *ccP, const NodeInfo *p)
{
  const ClusterInfo *ci = p->cinfoP.get();
  if (ci != nullptr && ci->clusterNameP != nullptr && ci->clusterNameP[0] != '\0')
    return ci->clusterNameP;
  if (!ccP->isLocal() && p->hclusterID == ccP->clusterId && ccP->clusterName.get() != nullptr)
    return ccP->clusterName.get();
  return nullptr;
}

}  // namespace

NodeInfo::NodeStatus ClusterConfiguration::getNodeStatus(NodeAddr addr)
{
  NodeInfo *p = addr2NodeInfo(addr);
  return p != nullptr ? static_cast<NodeInfo::NodeStatus>(p->status) : NodeInfo::nodeUnknown;
}

int ClusterConfiguration::isDestSameSubnet(NodeAddr addr) { return llc_dest_same_subnet(addr) ? 1 : 0; }

bool ClusterConfiguration::hasFailed(NodeAddr addr, int failureCount)
{
  if (!addr.isReserved() && addr.isProvisional())
    return false;
  NodeInfo *p = addr2NodeInfo(addr);
  if (p == nullptr)
    return true;
  int st = __atomic_load_n(&p->status, __ATOMIC_RELAXED);
  if (st == NodeInfo::nodeFailed || st == NodeInfo::nodeDown)
    return true;
  return getNodeFailureCount(addr) != failureCount;
}

int ClusterConfiguration::getTcpPort(NodeAddr addr)
{
  NodeInfo *p = addr2NodeInfo(addr);
  return p != nullptr ? p->tcpPort : -1;
}

const char *ClusterConfiguration::getNodeName(NodeAddr addr)
{
  NodeInfo *p = addr2NodeInfo(addr);
  return p != nullptr ? p->getHostName() : nullptr;
}

char *ClusterConfiguration::getNodeString(NodeAddr addr)
{
  const char *name = getNodeName(addr);
  return name != nullptr ? strdup(name) : nullptr;
}

char *ClusterConfiguration::getNodeString(NodeAddr addr, char *buf)
{
  NodeInfo *p = addr2NodeInfo(addr);
  if (p == nullptr)
  {
    char text[IPADDR_STRLEN];
    snprintf(buf, NODE_STRING_LEN, "%s", addr.tostring(text));
    return buf;
  }
  char ip[IPADDR_STRLEN];
  IpAddr::tostring(p->iaddr, ip);
  const char *name = p->getHostName();
  if (p->hclusterID == myClusterId)
  {
    if (name != nullptr)
      snprintf(buf, NODE_STRING_LEN, "%s (%s)", ip, name);
    else
      snprintf(buf, NODE_STRING_LEN, "%s", ip);
  }
  else if (const char *cluster = knownClusterName(this, p))
  {
    if (name != nullptr)
      snprintf(buf, NODE_STRING_LEN, "%s (%s in %s)", ip, name, cluster);
    else
      snprintf(buf, NODE_STRING_LEN, "%s (in %s)", ip, cluster);
  }
  else
  {
    long long id = static_cast<long long>(p->hclusterID);
    if (name != nullptr)
      snprintf(buf, NODE_STRING_LEN, "%s (%s in %lld)", ip, name, id);
    else
      snprintf(buf, NODE_STRING_LEN, "%s (in %lld)", ip, id);
  }
  return buf;
}

Errno ClusterConfiguration::getNodeNo(NodeAddr addr, int *numberP, bool verbose)
{
  NodeInfo *p = addr2NodeInfo(addr);
  if (p != nullptr && p->nodeNumber != -1)
  {
    *numberP = p->nodeNumber;
    return E_OK;
  }
  *numberP = -1;
  if (verbose)
  {
    char text[IPADDR_STRLEN];
    consprintf(stderr, CatGets(1, 343, "The node address %s is not defined in the node list\n"),
               addr.tostring(text));
  }
  return E_NOENT;
}

Errno ClusterConfiguration::getNodeAddr(int number, NodeAddr *addrP, bool verbose)
{
  *addrP = NODE_NONE;
  Errno err = E_NOENT;
  if (number < 0)
    err = E_INVAL;
  else
  {
    nodeTableMutex.acquire();
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
      if (p->nodeNumber == number && p->hclusterID == clusterId)
      {
        *addrP = p->naddr;
        err = E_OK;
        break;
      }
    nodeTableMutex.release();
  }
  if (err != E_OK && verbose)
    consprintf(stderr, CatGets(1, 207, "The node number %d is not defined in the node list\n"), number);
  return err;
}

bool ClusterConfiguration::isQuorumNode(NodeAddr addr)
{
  NodeInfo *p = addr2NodeInfo(addr);
  return p != nullptr && p->quorumNode != 0;
}

bool ClusterConfiguration::isLocalNode(NodeAddr addr)
{
  NodeInfo *p = addr2NodeInfo(addr);
  return p != nullptr && p->local != 0;
}

Errno ClusterConfiguration::nodeClusterName(NodeAddr addr, char *buf, size_t room)
{
  if (room == 0)
    return E_INVAL;
  buf[0] = '\0';
  nodeTableMutex.acquire();
  const NodeInfo *p = addr.isReserved() || addr.getClusterIdx() != clusterIdx ? nullptr : addr2NodeInfo(addr);
  Errno err = p == nullptr ? E_NOENT : E_OK;
  if (p != nullptr && p->hclusterID != clusterId)
  {
    const char *name = knownClusterName(this, p);
    const ClusterInfo *ci = name == nullptr ? memberClusters.find(p->hclusterID) : nullptr;
    if (ci != nullptr && ci->clusterNameP != nullptr && ci->clusterNameP[0] != '\0')
      name = ci->clusterNameP;
    if (name == nullptr)
      err = E_NOENT;
    else if (snprintf(buf, room, "%s", name) >= static_cast<int>(room))
    {
      buf[0] = '\0';
      err = E_INVAL;
    }
  }
  nodeTableMutex.release();
  return err;
}

bool ClusterConfiguration::isNewNode(NodeAddr addr)
{
  NodeInfo *p = addr2NodeInfo(addr);
  return p != nullptr && p->newNode != 0;
}

bool ClusterConfiguration::isPreferredAdminNode(NodeAddr addr)
{
  nodeTableMutex.acquire();
  bool r = isPreferredAdminNodeNoMutex(addr);
  nodeTableMutex.release();
  return r;
}

bool ClusterConfiguration::isPreferredAdminNodeNoMutex(NodeAddr addr)
{
  NodeInfo *p = addr2NodeInfo(addr);
  return p != nullptr && p->manager != 0;
}

bool ClusterConfiguration::IamPreferredAdminNode()
{
  return isPreferredAdminNode(myAddr);
}

NodeAddr ClusterConfiguration::findIpAddr(IpAddr ip)
{
  nodeTableMutex.acquire();
  NodeAddr a = findIpAddr_m(ip);
  nodeTableMutex.release();
  return a;
}

NodeAddr ClusterConfiguration::findIpAddr_m(IpAddr ip)
{
  LOGASSERT_TEXT(nodeTableMutex.isLockedByCaller(), "nodeTableMutex.isLockedByCaller()");
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p->iaddr == ip)
      return p->naddr;
  return NODE_NONE;
}

Errno NodeAddr::parse(ClusterConfiguration *cfgP, const char *text)
{
  IpAddr ip;
  Errno err = ip.parse(text);
  if (err != E_OK)
    return err;
  if (cfgP == nullptr)
    return E_NOTREADY;
  NodeAddr found = cfgP->findIpAddr(ip);
  if (found == NodeAddr())
    return E_NOENT;
  *this = found;
  return E_OK;
}

Errno ClusterConfiguration::findHostName(const char *name, NodeAddr *addrP)
{
  Errno err = E_NOENT;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr && err != E_OK; p = p->next.get())
    if (p->local != 0 && p->getHostName() != nullptr && strcmp(p->getHostName(), name) == 0)
    {
      *addrP = p->naddr;
      err = E_OK;
    }
  nodeTableMutex.release();
  return err;
}

Errno ClusterConfiguration::parseNodeAddr(const char *text, NodeAddr *addrP, int client)
{
  int number;
  char rest[2];
  Errno err;
  if (sscanf(text, "%d %1s", &number, rest) == 1)
    err = getNodeAddr(number, addrP, false);
  else
  {
    IpAddr ip;
    err = ip.parse(text);
    if (err == E_OK)
    {
      // A node known by another of its host's addresses is found once the
      // node list loader's alias lookup (FindNodeNumber) exists.
      *addrP = findIpAddr(ip);
      err = *addrP != NODE_NONE ? E_OK : E_NOENT;
    }
    else if (findHostName(text, addrP) == E_OK)
      err = E_OK;
  }
  if (err != E_OK && client != -1)
    (void)cprintf(client, 1, 237, "Node name or number '%s' is not valid.\n", text);
  return err;
}

void ClusterConfiguration::SetNodeStatus(NodeAddr addr, NodeInfo::NodeStatus status)
{
  if (NodeInfo *p = addr2NodeInfo(addr))
    __atomic_store_n(&p->status, static_cast<int32_t>(status), __ATOMIC_RELAXED);
  SetDMDownStatus(this, addr, status);
}

void ClusterConfiguration::setNewNode(NodeAddr addr, bool isNew)
{
  NodeInfo *p = addr2NodeInfo(addr);
  if (p == nullptr)
    return;
  nodeTableMutex.acquire();
  p->newNode = isNew ? 1 : 0;
  updateCounts();
  nodeTableMutex.release();
}

void ClusterConfiguration::updateNodeInfo(NodeInfo *nodeP, uint64_t hclusterId, int nodeNumber,
                                          const char *name, const CommAddr *addrs, int count)
{
  nodeP->hclusterID = hclusterId;
  nodeP->nodeNumber = nodeNumber;
  const char *old = nodeP->getHostName();
  if ((name == nullptr) != (old == nullptr) || (name != nullptr && strcmp(old, name) != 0))
    (void)nodeP->setHostName(name);  // without memory the old name stays
  if (nodeP->setXAddrs(addrs, count) && nodeP->quorumDesignated)
    quorumAddrChanged = 1;
  if (hclusterId != clusterId)
    nodeP->manager = nodeP->local = nodeP->quorumNode = nodeP->newNode = 0;
}
