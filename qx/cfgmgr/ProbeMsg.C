// The probe message, its reply, and the answer of a node that is probed
// (cluster message 20, see groupsvc.h).
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

const size_t PROBE_FIXED = sizeof(ProbeMsgFixed);
const size_t PROBE_REPLY_FIXED = sizeof(ProbeReplyFixed);

uint16_t probeHalf(const char *p, bool swap)
{
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return swap ? ByteSwap16(v) : v;
}

}  // namespace

size_t encodeProbeMsg(char *buf, const ProbeMsg &m)
{
  size_t recLen = encodeJoinClusterInfo(nullptr, m.cluster);
  size_t len = PROBE_FIXED + 4 * static_cast<size_t>(m.nXaddrs) + recLen + strlen(m.hostName) + 1;
  if (buf == nullptr)
    return len;
  const ProbeMsgFixed f = {m.gid.formTime,
                           m.gid.leaderAddr,
                           m.destAddr,
                           static_cast<uint8_t>(m.nXaddrs),
                           m.flags,
                           static_cast<uint16_t>(recLen),
                           m.nodeNumber};
  memcpy(buf, &f, sizeof f);
  memcpy(buf + PROBE_FIXED, m.xaddrs, 4 * static_cast<size_t>(m.nXaddrs));
  char *p = buf + PROBE_FIXED + 4 * m.nXaddrs;
  encodeJoinClusterInfo(p, m.cluster);
  strcpy(p + recLen, m.hostName);
  return len;
}

int rpc_ccMsgProbeCluster::nXAddrs() const
{
  return static_cast<uint8_t>(msgDataP[offsetof(ProbeMsgFixed, nXaddrs)]);
}

size_t rpc_ccMsgProbeCluster::clusterLen() const
{
  return probeHalf(msgDataP + offsetof(ProbeMsgFixed, clusterLen), false);
}

size_t rpc_ccMsgProbeCluster::hostNameOffset() const
{
  return PROBE_FIXED + 4 * static_cast<size_t>(nXAddrs()) + clusterLen();
}

Errno rpc_ccMsgProbeCluster::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK)
    return err;
  // Everything the counts and lengths promise is checked before the fixed
  // part is converted.
  size_t nx = static_cast<size_t>(nXAddrs());
  size_t recLen = probeHalf(msgDataP + offsetof(ProbeMsgFixed, clusterLen), swap);
  size_t off = PROBE_FIXED + 4 * nx;
  if (nx > JNI_MAX_XADDRS || off > msgLen || recLen > msgLen - off)
    return E_BADMSG;
  JoinClusterInfo ci;
  size_t used;
  if ((err = rpc_JoinClusterInfo(msgDataP + off, recLen).cnvmsg(ncP, &ci, &used)) != E_OK)
    return err;
  off += recLen;
  if (off >= msgLen || memchr(msgDataP + off, 0, msgLen - off) == nullptr)
    return E_BADMSG;
  if (swap)
  {
    swapWord(offsetof(ProbeMsgFixed, gidFormTime));
    swapWord(offsetof(ProbeMsgFixed, gidLeaderAddr));
    swapWord(offsetof(ProbeMsgFixed, nodeNumber));
    uint16_t rl = static_cast<uint16_t>(recLen);
    memcpy(msgDataP + offsetof(ProbeMsgFixed, clusterLen), &rl, sizeof rl);
  }
  return E_OK;
}

Errno rpc_ccMsgProbeCluster::read(ProbeMsg *outP) const
{
  ProbeMsgFixed f;
  memcpy(&f, msgDataP, sizeof f);
  outP->gid = {f.gidFormTime, f.gidLeaderAddr};
  outP->destAddr = f.destAddr;
  outP->nXaddrs = f.nXaddrs;
  outP->flags = f.flags;
  outP->nodeNumber = f.nodeNumber;
  memcpy(outP->xaddrs, msgDataP + PROBE_FIXED, 4 * static_cast<size_t>(outP->nXaddrs));
  size_t used;
  char *rec = msgDataP + PROBE_FIXED + 4 * static_cast<size_t>(outP->nXaddrs);
  Errno err = rpc_JoinClusterInfo(rec, clusterLen()).cnvmsg(senderP, &outP->cluster, &used);
  outP->hostName = msgDataP + hostNameOffset();
  return err;
}

size_t encodeProbeReply(char *buf, const ProbeReply &r)
{
  const ProbeReplyFixed f = {r.result, r.flags, static_cast<uint8_t>(r.nr), static_cast<uint8_t>(r.nl), r.primary};
  memcpy(buf, &f, sizeof f);
  size_t off = PROBE_REPLY_FIXED;
  memcpy(buf + off, r.xaddrs, 4 * static_cast<size_t>(r.nr));
  off += 4 * static_cast<size_t>(r.nr);
  memcpy(buf + off, &r.leader, 4);
  off += 4;
  memcpy(buf + off, r.leaderX, 4 * static_cast<size_t>(r.nl));
  return off + 4 * static_cast<size_t>(r.nl);
}

Errno rpc_ccReplyProbeCluster::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK)
    return err;
  size_t nr = static_cast<uint8_t>(msgDataP[offsetof(ProbeReplyFixed, nr)]);
  size_t nl = static_cast<uint8_t>(msgDataP[offsetof(ProbeReplyFixed, nl)]);
  // The leader's address comes with the extra addresses.
  if (nr > JNI_MAX_XADDRS || nl > JNI_MAX_XADDRS || !fits(PROBE_REPLY_FIXED + 4, 4, nr + nl))
    return E_BADMSG;
  if (swap)
  {
    swapWord(offsetof(ProbeReplyFixed, result));
    uint16_t f = probeHalf(msgDataP + offsetof(ProbeReplyFixed, flags), true);
    memcpy(msgDataP + offsetof(ProbeReplyFixed, flags), &f, sizeof f);
  }
  return E_OK;
}

void rpc_ccReplyProbeCluster::read(ProbeReply *outP) const
{
  ProbeReplyFixed f;
  memcpy(&f, msgDataP, sizeof f);
  outP->result = static_cast<Errno>(f.result);
  outP->flags = f.flags;
  outP->nr = f.nr;
  outP->nl = f.nl;
  outP->primary = f.primary;
  memcpy(outP->xaddrs, msgDataP + PROBE_REPLY_FIXED, 4 * static_cast<size_t>(outP->nr));
  size_t off = PROBE_REPLY_FIXED + 4 * static_cast<size_t>(outP->nr);
  memcpy(&outP->leader, msgDataP + off, 4);
  memcpy(outP->leaderX, msgDataP + off + 4, 4 * static_cast<size_t>(outP->nl));
}

namespace {

// A node's extra addresses as a reply carries them.
int xaddrWords(const NodeInfo *p, uint32_t *out)
{
  CommAddr x[NODE_MAX_XADDRS];
  int n = p->getXAddrs(x, JNI_MAX_XADDRS);
  for (int i = 0; i < n; i++)
    out[i] = x[i].value();
  return n;
}

}  // namespace

Errno ClusterConfiguration::linkProberCluster_m(NodeInfo *np, const JoinClusterInfo &c)
{
  // The prober's cluster among the clusters with nodes here.
  ClusterInfo *ci = memberClusters.find(c.clusterId);
  if (ci == nullptr)
  {
    Errno err = memberClusters.add(c.name, c.clusterId, c.tcpPort, -1, 0, nullptr, -1, 0, nullptr,
                                   c.cipherList != nullptr && c.cipherList[0] != '\0' ? c.cipherList : nullptr);
    if (err != E_OK)
      return err;
    ci = memberClusters.find(c.clusterId);
  }
  else if (ci->tcpPort != c.tcpPort)
  {
    // A port that changed while nodes of the cluster are in the group
    // would leave them unreachable.
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
      if (p->cinfoP.get() == ci && (p->gpnStatus == gpsJoining || p->gpnStatus == gpsJoined))
      {
        consprintf(stderr, "Rejecting node join because node has stale cluster configuration data.\n");
        return E_CONFIG_INVALID;
      }
    ci->tcpPort = c.tcpPort;
  }
  np->cinfoP = ci;
  return E_OK;
}

Errno ClusterConfiguration::CCHandleProbeCluster(RpcContext *rctxP, char *dataP)
{
  ClusterConfiguration *ccP = rctxP->ccP;
  if (ccP == nullptr)
    return E_NOTREADY;
  if (ccP->clusterName.get() == nullptr || ccP->clusterName.get()[0] == '\0' || ccP->clusterId == 1)
  {
    consprintf(stderr, "Local cluster name or cluster ID missing.\n"
                       "Run \"bxchcluster -C <name>\" to set a cluster name and ID.\n");
    return E_CONFIG_INVALID;
  }
  rpc_ccMsgProbeCluster v(dataP, rctxP->msgP->msg_len);
  ProbeMsg m;
  Errno err = v.cnvmsg(rctxP->ncP);
  if (err == E_OK)
    err = v.read(&m);
  if (err != E_OK)
    return err;
  return ccP->handleProbe(rctxP, m);
}

Errno ClusterConfiguration::handleProbe(RpcContext *rctxP, const ProbeMsg &m)
{
  NodeAddr sender = rctxP->msgP->sender;
  ProbeReply r = {};
  r.leader = 0xFFFFFFFFu;
  bool startProtocol = false;
  bool failStale = false;

  gpdMutex.acquire();
  nodeTableMutex.acquire();
  NodeInfo *me = myNodeInfoP.get();
  NodeInfo *np = sender.getClusterIdx() == clusterIdx && sender.value() < NODEADDR_RESERVED_MIN
                     ? addr2NodeInfo(sender)
                     : nullptr;
  if (me != nullptr)
  {
    r.primary = me->iaddr.value();
    r.nr = xaddrWords(me, r.xaddrs);
    if (!me->electFailed)
      r.flags |= PROBE_ELECTABLE;
  }
  if (IHaveJoined)
    r.flags |= PROBE_MEMBER;

  CommAddr x[JNI_MAX_XADDRS];
  for (int i = 0; i < m.nXaddrs; i++)
    x[i] = IpAddr(m.xaddrs[i]);
  if (np == nullptr || me == nullptr)
    r.result = E_CONFIG_INVALID;
  else if (np->gpnStatus != gpsNone)
  {
    // A member or a joining node must still be what the group knows.
    const char *name = np->getHostName();
    if (np->hclusterID != m.cluster.clusterId || name == nullptr || strcmp(name, m.hostName) != 0 ||
        np->cmpXAddrs(x, m.nXaddrs))
      r.result = E_CONFIG_INVALID;
  }
  else
    updateNodeInfo(np, m.cluster.clusterId, m.nodeNumber, m.hostName, x, m.nXaddrs);
  if (r.result == E_OK && np != nullptr && m.cluster.clusterId != clusterId)
    r.result = linkProberCluster_m(np, m.cluster);

  if (r.result == E_OK && m.gid.isNone())
  {
    if (gpdStatus == gpdNoQuorum)
      r.result = E_QUORUM_LOST;
    else if (IamGroupLeader)
    {
      if (np->gpnStatus == gpsNone)
      {
        IpAddr src, dst;
        if ((m.flags & PROBE_ADDR_CHECK) != 0 && (llc_pick_dest_addr(this, np, &src, &dst), src.value() != m.destAddr))
          r.result = E_AGAIN;
        else
        {
          np->gpnTrans |= gptJoinWait;
          np->tcpPort = m.cluster.tcpPort;
          startProtocol = true;
        }
      }
      else if (np->gpnStatus == gpsJoined || np->gpnStatus == gpsLeaving)
      {
        // Counted in the group here, the sender says it is in none: it
        // dropped its membership (a join it abandoned whose final phase
        // was still committed here, or a quorum loss of its own).  Left
        // joined it would never be joined again, and its probes would
        // keep its lease watch from ever expelling it: it is failed, and
        // once the leave has removed it its next probe joins it again.
        failStale = np->gpnStatus == gpsJoined;
        r.result = E_GROUP_MISMATCH;
      }
      else
      {
        // A joining node that probes is alive: its lease pinging ends.
        np->lease.heartbeatReceived = tickNow();
        np->lease.stopPing(np->iaddr);
      }
    }
    else
    {
      r.result = E_NOT_MANAGER;
      NodeInfo *mgr = gpdLeader.value() < NODEADDR_RESERVED_MIN ? addr2NodeInfo(gpdLeader) : nullptr;
      if (mgr != nullptr && mgr->xaddrsKnown)
      {
        r.leader = mgr->iaddr.value();
        r.nl = xaddrWords(mgr, r.leaderX);
      }
    }
  }
  else if (r.result == E_OK)
  {
    if (groupId.isNone())
      r.result = E_QUORUM_LOST;
    else if (!(groupId == m.gid) || (np->gpnStatus != gpsJoining && np->gpnStatus != gpsJoined))
      r.result = E_GROUP_MISMATCH;
  }
  nodeTableMutex.release();
  if (failStale)
  {
    char text[NODE_STRING_LEN];
    consprintf(stderr, "Node %s probes as a node in no group while joined here: it is failed to join again.\n",
               getNodeString(sender, text));
    NodeFailedM(groupSeq, 1, &sender);
  }
  if (r.result == E_OK && IamGroupLeader)
  {
    r.leader = r.primary;
    r.nl = r.nr;
    memcpy(r.leaderX, r.xaddrs, sizeof r.leaderX);
  }
  if (startProtocol)
    StartGroupProtocol();
  gpdMutex.release();

  char reply[PROBE_REPLY_MAX];
  size_t len = encodeProbeReply(reply, r);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(len), reply, QXC_PL_END);
  return E_OK;
}
