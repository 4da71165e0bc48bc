// Node records: construction and extra addresses.
#include "qx/cfgmgr/NodeInfo.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/classes/basic/NodeInterfaces.h"

namespace {
const CommAddr NO_XADDR;  // -1
}

NodeInfo::NodeInfo()
{
  next = nullptr;
  iaddr = IpAddr(0x0100007Fu);
  for (CommAddr &a : xaddrs)
    a = IpAddr(0);
  xaddrs[0] = NO_XADDR;
  tcpPort = 0;
  status = nodeUnknown;
  manager = local = quorumNode = quorumDesignated = newNode = 0;
  newPreferred = electFailed = xaddrsKnown = attrChanged = 0;
  sgsManaged = 0;
  nodeNumber = -1;
  naddr = NODE_NONE;
  pendingAddr = NODE_NONE;
  hostName = nullptr;
  candidateMark = 0;
  static const int32_t freshLoad[8] = {0, 0, 0, 100, 0, 0, 0, 0};
  memcpy(loadStats, freshLoad, sizeof loadStats);
  lastFailure = *HiResTime::neverP;
  gpnTrans = gpnStatus = 0;
  joinSeq = 0;
  hclusterID = 0;
  cinfoP = nullptr;
}

NodeInfo *NodeInfo::create(Errno *errP)
{
  void *p = cfgAlloc(sizeof(NodeInfo), "NodeInfo", errP);
  return p != nullptr ? new (p) NodeInfo() : nullptr;
}

void NodeInfo::destroy(NodeInfo *nodeP)
{
  if (nodeP == nullptr)
    return;
  cfgFree(nodeP->hostName.get());
  nodeP->~NodeInfo();
  cfgFree(nodeP);
}

Errno NodeInfo::setHostName(const char *name)
{
  char *old = hostName.get();
  hostName = nullptr;
  cfgFree(old);
  if (name == nullptr)
    return E_OK;
  char *copy = cfgStrdup(name);
  if (copy == nullptr)
    return E_NOMEM;
  hostName = copy;
  return E_OK;
}

int NodeInfo::getXAddrCount() const
{
  int n = 0;
  while (n < NODE_MAX_XADDRS && xaddrs[n] != NO_XADDR)
    n++;
  if (n > 0 && xaddrs[n - 1] == iaddr)
    n--;
  return n;
}

int NodeInfo::getXAddrs(CommAddr *out, int room) const
{
  int n = getXAddrCount();
  if (n > room)
    n = room;
  for (int i = 0; i < n; i++)
    out[i] = xaddrs[i];
  return n;
}

bool NodeInfo::setXAddrs(const CommAddr *addrs, int count)
{
  int n = count < NODE_MAX_XADDRS ? count : NODE_MAX_XADDRS;
  bool changed = false;
  for (int i = 0; i < n; i++)
    if (xaddrs[i] != addrs[i])
    {
      xaddrs[i] = addrs[i];
      changed = true;
    }
  if (n < NODE_MAX_XADDRS && xaddrs[n] != NO_XADDR)
  {
    xaddrs[n] = NO_XADDR;
    changed = true;
  }
  xaddrsKnown = 1;
  return changed;
}

bool NodeInfo::cmpXAddrs(const CommAddr *addrs, int count) const
{
  int n = count < NODE_MAX_XADDRS ? count : NODE_MAX_XADDRS;
  for (int i = 0; i < n; i++)
    if (xaddrs[i] != addrs[i])
      return true;
  return n < NODE_MAX_XADDRS && xaddrs[n] != NO_XADDR;
}

void NodeInfo::setMyXAddrs()
{
  // Interfaces that cannot be read leave the node no extra addresses.
  if (llc_my_interfaces.count() == 0)
    (void)llc_init_interfaces();
  int n = 0;
  for (int i = 0; i < llc_my_interfaces.count() && n < NODE_MAX_XADDRS; i++)
    xaddrs[n++] = llc_my_interfaces.at(i);
  if (n > 0 && xaddrs[n - 1] == iaddr)
    n--;
  if (n < NODE_MAX_XADDRS)
    xaddrs[n] = NO_XADDR;
  xaddrsKnown = 1;
}
