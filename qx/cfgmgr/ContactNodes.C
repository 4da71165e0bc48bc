// The node table of a remote cluster: its contact nodes, the cache of
// their extra addresses, and the nodes other clusters' messages and
// connections tell of (foreign and dummy nodes).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/tasking/ConfigSettings.h"

const char *ClusterConfiguration::contactCacheDir = "/var/brix/gen";

namespace {

// At most 8 extra addresses of a cache line, 9 addresses in all.
const int CacheMaxAddrs = NODE_MAX_XADDRS + 1;

// Enters or updates the record of `e`'s primary address; the caller holds
// the node table mutex.  e's host name is taken over.
Errno mergeByAddress(ClusterConfiguration *ccP, TmpNodeInfo *e)
{
  e->naddr = ccP->findIpAddr_m(e->iaddr);
  // Nodes other clusters tell of never fill the table past its slots:
  // the merge would stop the daemon.
  if (e->naddr == NODE_NONE && ccP->nodeCount >= MAX_NODES)
    return E_NOMEM;
  return ccP->mergeNodeInfo(e);
}

// The node name of a contact entry: the entry without the local cluster's
// domain suffix when it is longer than the suffix and ends with it.
char *contactNodeName(const char *entry)
{
  ClusterConfiguration *local = myClusterCfg();
  const char *suffix = local != nullptr ? local->domainSuffix.get() : nullptr;
  size_t n = strlen(entry);
  if (suffix != nullptr && suffix[0] == '.')
  {
    size_t s = strlen(suffix);
    if (n > s && strcmp(entry + n - s, suffix) == 0)
      n -= s;
  }
  return strndup(entry, n);
}

}  // namespace

namespace {

// This node as the first record of a remote cluster's table: its own
// address there becomes this configuration's myAddr.
Errno enterThisNode(ClusterConfiguration *ccP)
{
  ClusterConfiguration *local = myClusterCfg();
  NodeInfo *mine = local != nullptr ? local->myNodeInfoP.get() : nullptr;
  TmpNodeInfo e;
  e.iaddr = llc_my_addr;
  e.tcpPort = qxcTcpPort;
  e.nodeNumber = MyNodeNumber;
  e.hclusterID = myClusterId;
  if (mine != nullptr && mine->getHostName() != nullptr)
  {
    e.hostName = strdup(mine->getHostName());
    if (e.hostName == nullptr)
      return E_NOMEM;
  }
  Errno err = mergeByAddress(ccP, &e);
  free(e.hostName);
  if (err != E_OK)
    return err;
  NodeInfo *me = ccP->nodeListHead.get();
  LOGASSERT_TEXT(ccP->nodeCount == 1 && me != nullptr && me->iaddr == llc_my_addr,
                 "nodeCount == 1 && niP->iaddr == llc_my_addr");
  ccP->myNodeInfoP = me;
  ccP->myAddr = me->naddr;
  me->setMyXAddrs();
  return E_OK;
}

}  // namespace

Errno ClusterConfiguration::addContacts(const char *contacts, int port, int refreshMethod)
{
  nodeTableMutex.acquire();
  Errno err = E_OK;
  if (nodeListHead.isNull())
    err = enterThisNode(this);
  if (err != E_OK)
  {
    nodeTableMutex.release();
    return err;
  }
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    p->quorumDesignated = 0;

  const char *cname = clusterName.get() != nullptr ? clusterName.get() : "";
  Errno lastErr = E_OK;
  int merged = 0;
  for (const char *entry = contacts; entry != nullptr && *entry != '\0'; entry += strlen(entry) + 1)
  {
    IpAddr ip;
    Errno perr = ip.parse(entry);
    if (perr != E_OK)
    {
      consprintf(stderr, CatGets(1, 314, "Host '%s' in %s is not valid.\n"), entry, cname);
      lastErr = perr;
      continue;
    }
    lastErr = E_OK;
    NodeAddr a = findIpAddr_m(ip);
    NodeInfo *p = a != NODE_NONE ? addr2NodeInfo(a) : nullptr;
    if (p != nullptr && p->quorumDesignated)
    {
      p->tcpPort = port;  // a repeated entry
      continue;
    }
    char *name = contactNodeName(entry);
    if (name == nullptr)
    {
      nodeTableMutex.release();
      return E_NOMEM;
    }
    if (p != nullptr)
    {
      p->quorumDesignated = 1;
      p->tcpPort = port;
      if (p->getHostName() == nullptr || p->getHostName()[0] == '\0')
        (void)p->setHostName(name);
      free(name);
      merged++;
      continue;
    }
    TmpNodeInfo e;
    e.iaddr = ip;
    e.tcpPort = port;
    e.hostName = name;
    e.quorumNode = e.quorumDesignated = 1;
    Errno merr = mergeByAddress(this, &e);
    free(e.hostName);
    LOGASSERT_TEXT(merr == E_OK || merr == E_NOMEM, "merge of a contact node");
    if (merr == E_OK)
      merged++;
  }
  updateCounts();
  contactRefreshMethod = refreshMethod;
  readContactAddrCache();
  lastContactMerge = static_cast<int64_t>(time(nullptr));
  nodeTableMutex.release();
  return merged > 0 ? E_OK : lastErr;
}

void ClusterConfiguration::writeContactAddrCache()
{
  char path[512];
  snprintf(path, sizeof path, "%s/cacache.%s", contactCacheDir, clusterName.get() != nullptr ? clusterName.get() : "");
  FILE *fp = nullptr;
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    CommAddr x[NODE_MAX_XADDRS];
    int n = p->quorumDesignated ? p->getXAddrs(x, NODE_MAX_XADDRS) : 0;
    if (n == 0)
      continue;
    // Created at the first such node: a cluster without any leaves an
    // older file as it was.
    if (fp == nullptr && (fp = fopen(path, "w")) == nullptr)
      return;
    char text[IPADDR_STRLEN];
    fprintf(fp, "%s", IpAddr::tostring(p->iaddr, text));
    for (int i = 0; i < n; i++)
      fprintf(fp, " %s", IpAddr::tostring(x[i], text));
    fprintf(fp, "\n");
  }
  if (fp != nullptr)
    fclose(fp);
}

void ClusterConfiguration::readContactAddrCache()
{
  char path[512];
  snprintf(path, sizeof path, "%s/cacache.%s", contactCacheDir, clusterName.get() != nullptr ? clusterName.get() : "");
  FILE *fp = fopen(path, "r");
  if (fp == nullptr)
    return;
  char line[1024];
  while (fgets(line, sizeof line, fp) != nullptr)
  {
    IpAddr addrs[CacheMaxAddrs];
    int n = 0;
    bool bad = false;
    char *save = nullptr;
    for (char *w = strtok_r(line, ", \t\n\r", &save); w != nullptr && n < CacheMaxAddrs && !bad;
         w = strtok_r(nullptr, ", \t\n\r", &save))
      bad = addrs[n++].parse(w) != E_OK;
    if (bad || n < 2)
      continue;
    NodeAddr a = findIpAddr_m(addrs[0]);
    NodeInfo *p = a != NODE_NONE ? addr2NodeInfo(a) : nullptr;
    if (p == nullptr || !p->quorumNode || p->xaddrsKnown)
      continue;
    (void)p->setXAddrs(addrs + 1, n - 1);
    // What the node announces itself later replaces these.
    p->xaddrsKnown = 0;
  }
  fclose(fp);
}

Errno ClusterConfiguration::addForeignNode(IpAddr ip, int port, unsigned flags, uint64_t hclusterId, const char *name)
{
  TmpNodeInfo e;
  e.iaddr = ip;
  e.tcpPort = port;
  e.hclusterID = hclusterId;
  e.manager = (flags & 1) != 0;
  e.local = (flags & 2) != 0;
  e.quorumNode = (flags & 4) != 0;
  e.newNode = (flags & 8) != 0;
  e.hostName = strdup(name != nullptr ? name : "");
  if (e.hostName == nullptr)
    return E_NOMEM;
  nodeTableMutex.acquire();
  Errno err = mergeByAddress(this, &e);
  if (err == E_OK)
    updateCounts();
  nodeTableMutex.release();
  free(e.hostName);
  return err;
}

Errno ClusterConfiguration::addDummyNode(IpAddr ip)
{
  nodeTableMutex.acquire();
  Errno err = E_OK;
  if (nodeCount < MAX_NODES)
  {
    char text[IPADDR_STRLEN];
    char name[IPADDR_STRLEN + 8];
    snprintf(name, sizeof name, "dummy_%s", IpAddr::tostring(ip, text));
    TmpNodeInfo e;
    e.iaddr = ip;
    e.tcpPort = qxcTcpPort;
    e.hclusterID = clusterId;
    e.local = 1;
    e.hostName = strdup(name);
    err = e.hostName == nullptr ? E_NOMEM : mergeByAddress(this, &e);
    free(e.hostName);
    if (err == E_OK)
      updateCounts();
  }
  nodeTableMutex.release();
  return err;
}

uint32_t ClusterConfiguration::NodeAddr2IpAddrForTrace(NodeAddr addr)
{
  uint32_t v = addr.value();
  uint32_t reversed = __builtin_bswap32(v);
  if (addr.isReserved() || addr.getClusterIdx() >= nClusters)
    return reversed;
  ClusterConfiguration *ccP = findClusterByIndex(addr.getClusterIdx());
  if (ccP == nullptr)
    return reversed;
  uint32_t index = addr.getNodePart();
  SXPtr<NodeInfo> *slots = ccP->nodeSlots;
  if (addr.isProvisional())
  {
    index &= ~NODEADDR_PROVISIONAL;
    slots = ccP->provNodeSlots;
  }
  if (index >= static_cast<uint32_t>(MAX_NODES) || slots[index].isNull())
    return reversed;
  return slots[index].get()->iaddr.value();
}
