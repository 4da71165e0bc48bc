// Loading the local cluster's node table from the node list that the
// administration script prints, refreshing it, node numbers of addresses
// and marking new nodes old (see cfgmgr.h).
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

#include "qx/cfgmgr/NodeArray.h"
#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/StripeGroupTableCalls.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/NodeInterfaces.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/PipeErrorFile.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/classes/qxcomm/llcAddr.h"

namespace {

const int E_TOO_MANY_NODES = 247;
const int E_NETUNREACH = 70;
const int WaitRefresh = 17403;

// The address as a number in host order, for sorting.
uint32_t hostOrder(IpAddr a)
{
  return ntohl(a.value());
}

void freeEntries(TmpNodeInfo **entries, int n)
{
  for (int i = 0; i < n; i++)
    if (entries[i] != nullptr)
    {
      free(entries[i]->hostName);
      delete entries[i];
      entries[i] = nullptr;
    }
}

// Applies a designation list to an entry, left to right.
void applyDesignations(TmpNodeInfo *e, char *list)
{
  char *save;
  for (char *w = strtok_r(list, ",", &save); w != nullptr; w = strtok_r(nullptr, ",", &save))
  {
    if (strcasecmp(w, "quorum") == 0)
      e->quorumNode = e->quorumDesignated = 1;
    else if (strcasecmp(w, "nonquorum") == 0)
      e->quorumNode = e->quorumDesignated = 0;
    else if (strcasecmp(w, "manager") == 0)
      e->manager = 1;
    else if (strcasecmp(w, "client") == 0)
      e->manager = 0;
    else if (strcasecmp(w, "new") == 0)
      e->newNode = 1;
  }
}

bool endsWith(const char *name, const char *suffix)
{
  size_t n = strlen(name), s = strlen(suffix);
  return n > s && strcmp(name + n - s, suffix) == 0;
}

// The suffix every name ends with, from the first name's first dot on,
// moving to the next dot while some name does not end with it.
const char *commonSuffix(TmpNodeInfo **entries, int n)
{
  const char *cand = n > 0 ? strchr(entries[0]->hostName, '.') : nullptr;
  for (int i = 0; i < n && cand != nullptr;)
  {
    if (endsWith(entries[i]->hostName, cand))
      i++;
    else
      cand = strchr(cand + 1, '.');
  }
  return cand != nullptr ? cand : "";
}

void cutSuffix(char *name, const char *suffix)
{
  if (suffix[0] != '\0' && endsWith(name, suffix))
    name[strlen(name) - strlen(suffix)] = '\0';
}

// A line of the node list; false for a line that is not one.
bool parseLine(const char *line, int *numberP, IpAddr *ipP, char *name, char *designations)
{
  int b[4];
  designations[0] = '\0';
  if (sscanf(line, "%d %d.%d.%d.%d %255s %511s", numberP, &b[0], &b[1], &b[2], &b[3], name, designations) < 6)
    return false;
  // A host name longer than 255 characters is refused, never cut (its
  // rest would be taken for designations).
  int nameStart = 0, nameEnd = 0;
  sscanf(line, "%*d %*d.%*d.%*d.%*d %n%*s%n", &nameStart, &nameEnd);
  if (nameEnd - nameStart > 255)
    return false;
  for (int v : b)
    if (v < 0 || v > 255)
      return false;
  unsigned char bytes[4] = {static_cast<unsigned char>(b[0]), static_cast<unsigned char>(b[1]),
                            static_cast<unsigned char>(b[2]), static_cast<unsigned char>(b[3])};
  uint32_t word;
  memcpy(&word, bytes, 4);
  *ipP = IpAddr(word);
  return true;
}

}  // namespace

[[nodiscard]] Errno getNodeList(bool refresh, char **suffixPP, TmpNodeInfo **entries, int *countP)
{
  *countP = 0;
  PipeErrorFile errFile;
  char purpose[] = "getNodeList";
  const char *errName = errFile.createFile(purpose);
  if (errName == nullptr)
    return E_IO;
  char cmd[257];
  snprintf(cmd, sizeof cmd, "%s/bin/bxcommon getNodeList%s 2>%s", kovaInstallDir, refresh ? "" : " norefresh",
           errName);
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  if (fp == nullptr)
  {
    int e = errno;
    consprintf(stderr, CatGets(1, 346, "Could not run command %s\n"), cmd);
    errFile.showErrors(-1);
    return e != 0 ? KovaErrno(e) : 8;
  }
  Errno err = E_OK;
  int n = 0, nQuorum = 0;
  const char *suffix = *suffixPP;
  char line[1025], name[256], designations[512];
  while (fgets(line, sizeof line, fp) != nullptr)
  {
    // The rest of an overlong line is no line of its own.
    if (strchr(line, '\n') == nullptr && !feof(fp))
    {
      int c;
      while ((c = fgetc(fp)) != EOF && c != '\n')
        ;
    }
    int number;
    IpAddr ip;
    if (err != E_OK || !parseLine(line, &number, &ip, name, designations))
      continue;
    if (n == MAX_NODES)
    {
      err = E_TOO_MANY_NODES;
      continue;
    }
    auto *e = new (std::nothrow) TmpNodeInfo;
    if (e == nullptr || (e->hostName = strdup(name)) == nullptr)
    {
      delete e;
      err = E_NOMEM;
      continue;
    }
    entries[n++] = e;
    if (suffix != nullptr)
      cutSuffix(e->hostName, suffix);
    e->iaddr = ip;
    e->nodeNumber = number;
    applyDesignations(e, designations);
    e->local = 1;
    e->tcpPort = qxcTcpPort;
    e->hclusterID = myClusterId;
    e->seq = static_cast<int16_t>(n);
    nQuorum += e->quorumNode != 0;
  }
  int status = SCN.pipeClose(fp, pid);
  errFile.showErrors(-1);
  if (err == E_OK && (n == 0 || status != 0))
  {
    consprintf(stderr, CatGets(1, 346, "Could not run command %s\n"), cmd);
    err = status != 0 ? KovaErrno(status) : 8;
    consprintf(stderr, "%s\n", strerror(KovaToSystemErrno(err)));
  }
  if (err == E_OK)
  {
    if (nQuorum == 0)
      for (int i = 0; i < n; i++)
        entries[i]->quorumNode = 1;
    if (suffix == nullptr)
    {
      char *copy = strdup(commonSuffix(entries, n));
      if (copy == nullptr)
        err = E_NOMEM;
      else
      {
        for (int i = 0; i < n; i++)
          cutSuffix(entries[i]->hostName, copy);
        *suffixPP = copy;
      }
    }
  }
  if (err != E_OK)
    freeEntries(entries, n);
  else
    *countP = n;
  return err;
}

namespace {

// The entries sorted by address; of equal addresses only the first is
// kept, each other one counted in *errorsP.
void dropDuplicateAddresses(TmpNodeInfo **entries, int *nP, int *errorsP)
{
  int n = *nP;
  std::stable_sort(entries, entries + n,
                   [](TmpNodeInfo *a, TmpNodeInfo *b) { return hostOrder(a->iaddr) < hostOrder(b->iaddr); });
  int kept = 0;
  for (int i = 0; i < n;)
  {
    int j = i + 1;
    while (j < n && entries[j]->iaddr == entries[i]->iaddr)
      j++;
    if (j - i > 1)
    {
      char ip[IPADDR_STRLEN], text[IPADDR_STRLEN + 260];
      snprintf(text, sizeof text, "%s %s", IpAddr::tostring(entries[i]->iaddr, ip), entries[i]->hostName);
      consprintf(stderr, CatGets(1, 219, "Duplicate address %s in node list\n"), text);
      (*errorsP)++;
      freeEntries(entries + i + 1, j - i - 1);
    }
    entries[kept++] = entries[i];
    i = j;
  }
  for (int i = kept; i < n; i++)
    entries[i] = nullptr;
  *nP = kept;
}

TmpNodeInfo *findEntry(TmpNodeInfo *const *entries, int n, IpAddr ip)
{
  for (int i = 0; i < n; i++)
    if (entries[i]->iaddr == ip)
      return entries[i];
  return nullptr;
}

// This node's primary address: its first interface in the list
// (*choseAddrP), when none is set yet; else the list must hold this node
// (as a quorum node when it is one).
Errno checkMyAddress(TmpNodeInfo *const *entries, int n, bool forPeer, bool *choseAddrP)
{
  Errno err = E_OK;
  if (!llc_my_addr.isNone())
  {
    TmpNodeInfo *mine = findEntry(entries, n, llc_my_addr);
    if ((mine == nullptr || (IamAQuorumNode && !mine->quorumNode)) && forPeer)
      err = E_INVAL;
    else if (mine == nullptr || (IamAQuorumNode && !mine->quorumNode))
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_INVAL, 0, 0);
    return err;
  }
  // Interfaces that cannot be read leave the list empty, and the message
  // below then names none.
  if (llc_my_interfaces.count() == 0)
    (void)llc_init_interfaces();
  for (int i = 0; i < llc_my_interfaces.count() && !*choseAddrP; i++)
    if (findEntry(entries, n, llc_my_interfaces.at(i)) != nullptr)
    {
      err = llc_set_my_addr(llc_my_interfaces.at(i));
      *choseAddrP = err == E_OK;
      if (err != E_OK)
        break;
    }
  if (err == E_OK && !*choseAddrP)
  {
    char list[1024] = "";
    size_t len = 0;
    for (int i = 0; i < llc_my_interfaces.count(); i++)
    {
      char ip[IPADDR_STRLEN];
      IpAddr::tostring(llc_my_interfaces.at(i), ip);
      if (len + strlen(ip) + 2 > sizeof list)
        break;
      len += static_cast<size_t>(sprintf(list + len, " %s", ip));
    }
    consprintf(stderr, CatGets(1, 221, "Local host not found in node list\n(local ip interfaces:%s)\n"), list);
    err = E_NETUNREACH;
  }
  return err;
}

// What a read of the node list changes in the node table: the entries to
// merge, the records to take out, and whether the quorum, the set of
// quorum nodes or the managers change.
struct NodeListChanges
{
  TmpNodeInfo **queued;
  NodeInfo **deleted;
  int nQueued = 0, nDeleted = 0;
  bool quorumChange = false, quorumSetChange = false, managerChange = false;
};

// The sorted entries against the node table's records (sorted the same
// way, node table mutex held): what changes.  A node that would be taken
// out or moved while still in the group is counted in *errorsP.
void compareWithTable(ClusterConfiguration *ccP, TmpNodeInfo **entries, int n, NodeInfo **records, int nRec,
                      NodeListChanges *chP, int *errorsP)
{
  NodeListChanges &ch = *chP;
  auto stillInGroup = [&](NodeInfo *p, const char *format) {
    if (p->gpnStatus == 0)
      return;
    // The group protocol clears the status once the node has left; a
    // node still in the group cannot be taken out of the list.
    char text[NODE_STRING_LEN];
    consprintf(stderr, format, ccP->getNodeString(p->naddr, text));
    (*errorsP)++;
  };
  auto queue = [&](TmpNodeInfo *e) {
    ch.queued[ch.nQueued++] = e;
    if (e->quorumNode)
      ch.quorumChange = ch.quorumSetChange = true;
    if (e->manager)
      ch.managerChange = true;
  };
  int i = 0, r = 0;
  while (i < n || r < nRec)
  {
    uint32_t ea = i < n ? hostOrder(entries[i]->iaddr) : 0;
    uint32_t ra = r < nRec ? hostOrder(records[r]->iaddr) : 0;
    if (r >= nRec || (i < n && ea < ra))
      queue(entries[i++]);
    else if (i >= n || ra < ea)
    {
      NodeInfo *p = records[r++];
      if (!p->local)
        continue;
      ch.deleted[ch.nDeleted++] = p;
      if (p->quorumNode)
        ch.quorumChange = ch.quorumSetChange = true;
      if (p->manager)
        ch.managerChange = true;
      stillInGroup(p, "Deleted node %s is still up.\n");
    }
    else
    {
      TmpNodeInfo *e = entries[i++];
      NodeInfo *p = records[r++];
      LOGASSERT_TEXT(e->iaddr == p->iaddr, "tniP->iaddr == niP->iaddr");
      if (!p->local)
      {
        e->naddr = p->naddr;
        queue(e);
        stillInGroup(p, "Moved node %s is still up.\n");
      }
      else if (p->manager == e->manager && p->quorumNode == e->quorumNode && p->newNode == e->newNode)
        continue;
      else
      {
        // Address, number and name stay what they are through a reload.
        e->naddr = p->naddr;
        e->nodeNumber = p->nodeNumber;
        free(e->hostName);
        e->hostName = p->getHostName() != nullptr ? strdup(p->getHostName()) : nullptr;
        ch.queued[ch.nQueued++] = e;
        if (p->quorumNode != e->quorumNode || (p->quorumNode && p->newNode != e->newNode))
          ch.quorumChange = true;
        if (p->quorumNode != e->quorumNode)
          ch.quorumSetChange = true;
        if (p->manager != e->manager)
          ch.managerChange = true;
        if (ccP->isCfgMgr() && (p->gpnStatus == 1 || p->gpnStatus == 2) && p->quorumNode != e->quorumNode)
          p->attrChanged = 1;
      }
    }
  }
}

// The changed entries merged into the node table, the records taken out
// cleared, and this node's address, record and number settled.  The node
// table mutex held.
Errno applyNodeListChanges(ClusterConfiguration *ccP, const NodeListChanges &ch, bool choseAddr)
{
  Errno err = E_OK;
  for (int q = ch.nQueued - 1; q >= 0 && err == E_OK; q--)
    err = ccP->mergeNodeInfo(ch.queued[q]);
  if (err != E_OK)
    return err;
  for (int d = 0; d < ch.nDeleted; d++)
  {
    NodeInfo *p = ch.deleted[d];
    p->hclusterID = 0;
    p->manager = p->local = p->quorumNode = p->newNode = p->xaddrsKnown = 0;
    p->nodeNumber = -1;
    p->xaddrs[0] = IpAddr();
  }
  if (ccP->myAddr == NODE_NONE)
  {
    ccP->myAddr = ccP->findIpAddr_m(llc_my_addr);
    LOGASSERT_TEXT(ccP->myAddr != NODE_NONE, "myAddr != NODE_NONE");
    myNodeAddr = ccP->myAddr;
    if (kxRegisterNodeAddr(&myNodeAddr) != 0)
      err = KovaErrno(errno);
  }
  if (ccP->myNodeInfoP.isNull())
  {
    ccP->myNodeInfoP = ccP->addr2NodeInfo(ccP->myAddr);
    LOGASSERT_TEXT(!ccP->myNodeInfoP.isNull(), "myNodeInfoP != NULL");
  }
  if (choseAddr)
    ccP->myNodeInfoP.get()->setMyXAddrs();
  if (MyNodeNumber == -1)
    MyNodeNumber = ccP->myNodeInfoP.get()->nodeNumber;
  ccP->updateCounts();
  return err;
}

}  // namespace

Errno ClusterConfiguration::read_clustfile(bool refresh, bool forPeer)
{
  LOGASSERT_TEXT(this == myClusterCfg(), "this == myClusterCfg");
  cfgFree(clusterName.get());
  clusterName = cfgStrdup(myClusterNameP);
  clusterId = myClusterId;
  auto **entries = static_cast<TmpNodeInfo **>(calloc(MAX_NODES, sizeof(TmpNodeInfo *)));
  auto **records = static_cast<NodeInfo **>(calloc(MAX_NODES, sizeof(NodeInfo *)));
  auto **queued = static_cast<TmpNodeInfo **>(calloc(MAX_NODES, sizeof(TmpNodeInfo *)));
  auto **deleted = static_cast<NodeInfo **>(calloc(MAX_NODES, sizeof(NodeInfo *)));
  int n = 0;
  Errno err = E_OK;
  Errno quorumErr = E_OK;
  bool locked = false;
  if (entries == nullptr || records == nullptr || queued == nullptr || deleted == nullptr)
    err = E_NOMEM;
  char *suffix = domainSuffix.get();
  bool suffixWasNull = suffix == nullptr;
  if (err == E_OK)
    err = getNodeList(refresh, &suffix, entries, &n);
  if (err == E_OK && suffixWasNull)
  {
    domainSuffix = cfgStrdup(suffix);
    free(suffix);
    if (domainSuffix.isNull())
      err = E_NOMEM;
  }
  int errors = 0;
  bool choseAddr = false;
  if (err == E_OK)
  {
    dropDuplicateAddresses(entries, &n, &errors);
    err = checkMyAddress(entries, n, forPeer, &choseAddr);
  }

  NodeListChanges ch{queued, deleted};
  if (err == E_OK)
  {
    nodeTableMutex.acquire();
    locked = true;
    int nRec = 0;
    for (NodeInfo *p = nodeListHead.get(); p != nullptr && nRec < MAX_NODES; p = p->next.get())
      records[nRec++] = p;
    std::stable_sort(records, records + nRec,
                     [](NodeInfo *a, NodeInfo *b) { return hostOrder(a->iaddr) < hostOrder(b->iaddr); });
    compareWithTable(this, entries, n, records, nRec, &ch, &errors);
    if (errors > 0)
      err = E_INVAL;
  }
  if (err == E_OK)
    err = applyNodeListChanges(this, ch, choseAddr);
  if (err == E_OK && ch.quorumChange)
  {
    int quorum = quorumOverride > 0 ? quorumOverride : quorumCount / 2 + 1;
    nodeTableMutex.release();
    locked = false;
    quorumChanged(quorum);
    // The new node table stands whatever the disks say; their refusal is
    // the caller's answer once the manager change has run too.
    if (minQ && clusterIdx == 0 && IamAQuorumNode && ch.quorumSetChange)
      quorumErr = groupLeader.diskQuorumChange();
  }
  if (locked)
    nodeTableMutex.release();
  // Told without the node table's mutex: the stripe group table's mutex
  // is never taken under it.
  if (err == E_OK && ch.managerChange)
    stripeGroupTable().handleMultiTMChange(MultiTMNodeListReread);
  if (entries != nullptr)
    freeEntries(entries, MAX_NODES);
  free(entries);
  free(records);
  free(queued);
  free(deleted);
  return err != E_OK ? err : quorumErr;
}

Errno ClusterConfiguration::mergeNodeInfo(TmpNodeInfo *e)
{
  NodeInfo *p;
  if (e->naddr == NODE_NONE)
  {
    Errno err = E_OK;
    p = NodeInfo::create(&err);
    if (p == nullptr)
      return err;
    p->status = NodeInfo::nodeDown;
    p->iaddr = e->iaddr;
    int j = 0;
    while (j < MAX_NODES && !provNodeSlots[j].isNull())
      j++;
    LOGASSERT_TEXT(j < MAX_NODES, "j < MAX_NODES");
    p->naddr = NodeAddr(static_cast<int32_t>(static_cast<uint32_t>(clusterIdx) << 24 | NODEADDR_PROVISIONAL |
                                             static_cast<uint32_t>(j)));
    provNodeSlots[j] = p;
    p->next = nodeListHead.get();
    nodeListHead = p;
    nodeCount++;
  }
  else
  {
    p = addr2NodeInfo(e->naddr);
    LOGASSERT_TEXT(p != nullptr, "niP != NULL");
    LOGASSERT_TEXT(p->naddr == e->naddr, "niP->naddr == tniP->naddr");
    LOGASSERT_TEXT(p->iaddr == e->iaddr, "niP->iaddr == tniP->iaddr");
  }
  p->tcpPort = e->tcpPort;
  p->manager = e->manager;
  p->local = e->local;
  p->quorumNode = e->quorumNode;
  p->quorumDesignated = e->quorumDesignated;
  p->newNode = e->newNode;
  p->nodeNumber = e->nodeNumber;
  if (p->setHostName(e->hostName) != E_OK)
    return E_NOMEM;
  free(e->hostName);
  e->hostName = nullptr;
  p->hclusterID = e->hclusterID;
  return E_OK;
}

void ClusterConfiguration::refresh_clustfile(bool refresh)
{
  LOGASSERT_TEXT(clusterType != CLUSTER_TYPE_SINGLE, "clusterType != SINGLE");
  nodeTableMutex.acquire();
  if (refreshInProgress)
  {
    while (refreshInProgress)
      nodeTableCond.wait(WaitRefresh, "waiting for node list refresh");
    nodeTableMutex.release();
    return;
  }
  refreshInProgress = 1;
  nodeTableMutex.release();
  Errno err = read_clustfile(refresh);
  nodeTableMutex.acquire();
  refreshInProgress = 0;
  nodeTableCond.broadcast(E_OK);
  nodeTableMutex.release();
  if (err != E_OK)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, err, 0, 0);
}

namespace {

const ThreadName ConnectionHandlerName = 92;  // "Connection handler"
const int64_t PEER_REFRESH_INTERVAL = 10;

void peerRefreshBody(void *arg)
{
  auto *ccP = static_cast<ClusterConfiguration *>(arg);
  ccP->nodeTableMutex.acquire();
  while (ccP->refreshInProgress)
    ccP->nodeTableCond.wait(WaitRefresh, "waiting for node list refresh");
  ccP->refreshInProgress = 1;
  ccP->nodeTableMutex.release();
  Errno err = ccP->read_clustfile(true, true);
  ccP->nodeTableMutex.acquire();
  ccP->refreshInProgress = 0;
  ccP->nodeTableCond.broadcast(E_OK);
  ccP->nodeTableMutex.release();
  if (err != E_OK)
    consprintf(stderr, "Reading the node list again for a connection from an unknown address failed, err %d\n",
               int(err));
  __atomic_store_n(&ccP->peerRefreshBusy, 0, __ATOMIC_RELEASE);
}

}  // namespace

void ClusterConfiguration::requestPeerRefresh()
{
  if (clusterType == CLUSTER_TYPE_SINGLE || this != myClusterCfg())
    return;
  int64_t now = int64_t(time(nullptr));
  if (now - __atomic_load_n(&peerRefreshLast, __ATOMIC_RELAXED) < PEER_REFRESH_INTERVAL)
    return;
  int32_t idle = 0;
  if (!__atomic_compare_exchange_n(&peerRefreshBusy, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return;
  __atomic_store_n(&peerRefreshLast, now, __ATOMIC_RELAXED);
  if (newThread(ConnectionHandlerName, peerRefreshBody, this, ThPoolNonCritical) == nullptr)
    __atomic_store_n(&peerRefreshBusy, 0, __ATOMIC_RELEASE);
}

[[nodiscard]] Errno FindNodeNumber(IpAddr addr, int *numberP)
{
  *numberP = -1;
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr)
    return E_NOENT;
  NodeAddr node = ccP->findIpAddr(addr);
  if (node == NODE_NONE && !addr.isNone())
  {
    uint32_t word = addr.value();
    for (int attempt = 0; attempt < 5; attempt++)
    {
      struct hostent *h = gethostbyaddr(&word, sizeof word, AF_INET);
      if (h == nullptr)
      {
        if (h_errno != TRY_AGAIN)
          break;
        fprintf(stderr, "gethostbyaddr(%lX) returns NULL (h_errno %d). Retrying ...\n",
                static_cast<unsigned long>(word), h_errno);
        continue;
      }
      for (int i = 0; h->h_addr_list[i] != nullptr && node == NODE_NONE; i++)
      {
        uint32_t other;
        memcpy(&other, h->h_addr_list[i], sizeof other);
        node = ccP->findIpAddr(IpAddr(other));
      }
      break;
    }
  }
  if (node == NODE_NONE || ccP->getNodeNo(node, numberP, false) != E_OK)
  {
    *numberP = -1;
    return E_NOENT;
  }
  return E_OK;
}

int ChgNewNodeStatusInSDR(NodeArray *nodes)
{
  ClusterConfiguration *ccP = myClusterCfg();
  char *list = ccP != nullptr ? ccP->newNodeStr(nodes) : nullptr;
  if (list == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  size_t len = strlen(kovaInstallDir) + strlen(list) + 64;
  char *cmd = static_cast<char *>(malloc(len));
  if (cmd == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  snprintf(cmd, len, "%s/%s %s 2>&1", kovaInstallDir, "bin/bxchconfig addNodeState=old ", list);
  free(list);
  int pid = 0;
  FILE *fh = SCN.pipeOpen(cmd, "r", &pid);
  free(cmd);
  LOGASSERT_TEXT(fh != nullptr, "fh");
  int result = 1;
  char piece[50];
  while (fgets(piece, sizeof piece, fh) != nullptr)
  {
    if (strstr(piece, "Command successfully completed") != nullptr)
    {
      result = 0;
      break;
    }
    consprintf(stdout, "%s\n", piece);
  }
  SCN.pipeClose(fh, pid);
  return result;
}
