// The record-lock message service (service 10) and the requests of other
// nodes waiting behind a lock of this node.
//
// A message of a failed node incarnation is refused with 248; a body that
// is short or of an unknown type gets an error reply (22), never an
// assertion: nothing of a peer is trusted.  A retry or lock record for
// this node goes to the module, which delivers it only to a sleeper still
// waiting with that sequence number; one for another node is forwarded
// unchanged.
#include <string.h>

#include <map>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/kernext/records/RecLockSleeper.h"
#include "qx/lockmgr/RecLock/RecLock.h"
#include "qx/lockmgr/RecLock/RecLockInternal.h"
#include "qx/lockmgr/RecLock/RecLockRecords.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/xvfsFrame.h"
#include "qx/tm/TokenClass.h"

namespace {

const MutexName BRLRevokeMutexName = 43;   // "BRL revoke"
const CondvarName BRLRevokeCondName = 22;  // "BRL revoke"
const uint32_t kLocalNode = 0xFFFFFFFFu;
// A withdraw's `result`: 0 the sender's own; passed on by a node of the
// file system's cluster to the node named; so passed, for the requester
// named.
const int32_t kWithdrawForward = 1;
const int32_t kWithdrawRelayed = 2;
const int kOpWithdrawDaemonCopy = 7;  // of control command 39

// A request of another node queued in the module behind a lock of this
// node (the daemon's copy; the module names it by its handle).
struct RemoteSleeper
{
  StripeGroup *sgP;
  NodeAddr node;
  uint64_t handle;
  uint32_t seq;
  cxiFlock_t lock;
};
std::map<uint32_t, RemoteSleeper> remoteSleepers;  // under the state's mutex
uint32_t nextSleeperHandle = 1;

ClusterConfiguration *clusterOf(StripeGroup *sgP)
{
  return sgP != nullptr ? sgHomeClusterHookP(sgP) : nullptr;
}

// Whether `dest`, an address of another cluster's configuration, is a
// node of a third cluster: neither of the file system's cluster nor of
// this one.  Such a node is reached through a node of the file system's
// cluster, to which both are joined; this node may have no connection
// (nor keys) for the third cluster.
bool isXClust(ClusterConfiguration *ccP, NodeAddr dest)
{
  if (ccP == nullptr || ccP->isLocal() || dest.isReserved() || dest.getClusterIdx() != ccP->clusterIdx)
    return false;
  ccP->nodeTableMutex.acquire();
  const NodeInfo *p = ccP->addr2NodeInfo(dest);
  const bool x = p != nullptr && p->hclusterID != ccP->clusterId && p->hclusterID != myClusterId;
  ccP->nodeTableMutex.release();
  return x;
}

}  // namespace

NodeAddr chooseRelayNode(StripeGroup *sgP, const ObjKey &key)
{
  ClusterConfiguration *ccP = clusterOf(sgP);
  if (ccP == nullptr)
    return NODE_NONE;
  int16_t server = -1;
  int32_t change = 0;
  TokenClass *tcP = sgTokenDomainHookP(sgP);
  if (tcP != nullptr)
    tcP->tcGetServer(key, &server, &change);
  // Without a server for the key, the cluster's manager: a node of the
  // file system's cluster all the same.
  const NodeAddr relay = server >= 0 ? NodeAddr(static_cast<int32_t>(static_cast<uint32_t>(ccP->clusterIdx) << 24 |
                                                                     static_cast<uint32_t>(server)))
                                     : ccP->cfgMgrAddr;
  if (relay.isReserved() || relay.getClusterIdx() != ccP->clusterIdx || isXClust(ccP, relay))
    return NODE_NONE;
  return relay;
}

namespace {

// The key a retry without a file is relayed by: the file system's id and
// the sleeper's handle.
ObjKey sleeperKey(StripeGroup *sgP, uint64_t handle)
{
  TokenClass *tcP = sgTokenDomainHookP(sgP);
  ObjKey key = {{tcP != nullptr ? tcP->uid.word[0] : 0u, tcP != nullptr ? tcP->uid.word[1] : 0u,
                 static_cast<uint32_t>(handle >> 32), static_cast<uint32_t>(handle)}};
  return key;
}

Errno sendTo(ClusterConfiguration *ccP, NodeAddr to, int type, const void *bodyP, int len)
{
  QxcReply reply;
  reply.clear();
  (void)qxcSendVa(ccP, QXC_SVC(RecLockService, RecLockVersion), type, 1, &to, &reply, nullptr, len, bodyP,
                  QXC_PL_END);
  qxcFreeReplyData(1, &reply);
  return reply.status == QxcReply::success ? E_OK : (reply.err != E_OK ? reply.err : E_STALE);
}

// The body goes to `node` itself, or through a relay for a node of a
// third cluster (the body still names `node`).
Errno sendToNode(StripeGroup *sgP, NodeAddr node, int type, const void *bodyP, int len, const ObjKey &key)
{
  ClusterConfiguration *ccP = clusterOf(sgP);
  if (ccP == nullptr)
    return E_STALE;
  NodeAddr to = node;
  if (isXClust(ccP, node))
  {
    to = chooseRelayNode(sgP, key);
    if (to == NODE_NONE)
      return E_STALE;
  }
  return sendTo(ccP, to, type, bodyP, len);
}

// Node `node`'s request (its sleeper handle and sequence number) no
// longer waits: the copies of it queued here leave the module.  A copy a
// retry took over meanwhile is the retry's (request 37 forgets it).
void withdrawRemoteSleepers(NodeAddr node, uint64_t handle, uint32_t seq)
{
  RecLockState &st = recLockState();
  std::vector<uint32_t> mine;
  st.mutex.acquire();
  for (const auto &[h, s] : remoteSleepers)
    if (s.node == node && s.handle == handle && s.seq == seq)
      mine.push_back(h);
  st.mutex.release();
  for (uint32_t h : mine)
  {
    if (kxWaitForFlock(h, 0, kOpWithdrawDaemonCopy, 0, 0) != 0)
      continue;
    st.mutex.acquire();
    remoteSleepers.erase(h);
    st.mutex.release();
  }
}

Errno replyEmpty(RpcContext *rctxP)
{
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, 0);
  return E_OK;
}

// A retry (type 2) or lock record (type 1) for a sleeper of this node.
Errno deliverHere(RpcContext *rctxP, int type, const RecLockFlockBody &b)
{
  uint32_t seq = b.r.seq;
  int32_t result = b.r.result;
  if (type == recLockRetry)
  {
    // The sender learns that it arrived; the module's answer is its own.
    Errno err = replyEmpty(rctxP);
    (void)kxSendFlock(static_cast<unsigned long>(b.r.handle), reinterpret_cast<unsigned long>(&seq), nullptr,
                      &result);
    return err;
  }
  cxiFlock_t l = fromCommonFlock(b.lock);
  (void)kxSendFlock(static_cast<unsigned long>(b.r.handle), reinterpret_cast<unsigned long>(&seq), &l, &result);
  return replyEmpty(rctxP);
}

// A withdraw.  A node withdraws only its own requests: the sender names
// them, never the body.  A requester that cannot reach a node of a third
// cluster asks a node of the file system's cluster to pass it on
// (kWithdrawForward, `dest` the node to tell); that node names the
// requester itself (kWithdrawRelayed, `dest` the requester), and only
// such a node's word is taken for another node's request.
Errno handleWithdraw(RpcContext *rctxP, const RecLockRetryBody &r, NodeAddr dest)
{
  ClusterConfiguration *ccP = rctxP->ccP;
  if (r.result == kWithdrawForward)
  {
    // Only the file system's own cluster relays: here it is this node's.
    if (!ccP->isLocal() || dest.isReserved() || dest == ccP->myAddr)
      return E_INVAL;
    RecLockRetryBody fwd = {rctxP->sender.addr.value(), r.handle, r.seq, kWithdrawRelayed};
    QxcReply reply;
    reply.clear();
    (void)qxcSendVa(ccP, QXC_SVC(RecLockService, RecLockVersion), recLockWithdraw, 1, &dest, &reply, nullptr,
                    static_cast<int>(sizeof fwd), &fwd, QXC_PL_END);
    qxcFreeReplyData(1, &reply);
    return replyEmpty(rctxP);
  }
  NodeAddr requester = rctxP->sender.addr;
  if (r.result == kWithdrawRelayed)
  {
    ccP->nodeTableMutex.acquire();
    const NodeInfo *p = ccP->isLocal() ? nullptr : ccP->addr2NodeInfo(rctxP->sender.addr);
    const bool ofTheCluster = p != nullptr && p->hclusterID == ccP->clusterId;
    ccP->nodeTableMutex.release();
    if (!ofTheCluster || dest.isReserved())
      return E_INVAL;
    requester = dest;
  }
  else if (r.result != 0)
    return E_INVAL;
  withdrawRemoteSleepers(requester, r.handle, r.seq);
  return replyEmpty(rctxP);
}

Errno RecLockMessageHandler(RpcContext *rctxP, char *dataP)
{
  if (rctxP->sender.hasFailed(rctxP->ccP))
    return E_STALE_INCARNATION;
  const int type = rctxP->msgP->msg_type;
  if (type == recLockPing)
    return replyEmpty(rctxP);
  const size_t len = rctxP->msgP->msg_len;
  if (recLockCnvMsg(type, dataP, len, rctxP->ncP) != E_OK)
    return E_INVAL;
  RecLockFlockBody b = {};
  memcpy(&b, dataP, type == recLockFlock ? sizeof(RecLockFlockBody) : sizeof(RecLockRetryBody));
  if (rctxP->ccP == nullptr)
    return E_INVAL;
  // The destination is numbered as the sender numbers the file system's
  // cluster: here it takes this node's index for the configuration the
  // message came through (a relayed message crosses two).
  NodeAddr dest(static_cast<int32_t>(b.r.dest));
  if (!dest.isReserved())
    dest = NodeAddr(static_cast<int32_t>((dest.value() & NODEADDR_NODE_PART) |
                                         static_cast<uint32_t>(rctxP->ccP->clusterIdx) << 24));
  b.r.dest = dest.value();
  if (type == recLockWithdraw)
    return handleWithdraw(rctxP, b.r, dest);
  if (dest == rctxP->ccP->myAddr)
    return deliverHere(rctxP, type, b);
  if (dest.isReserved())
    return E_INVAL;
  // This node relays: the same body to the destination.
  QxcReply reply;
  reply.clear();
  (void)qxcSendVa(rctxP->ccP, QXC_SVC(RecLockService, RecLockVersion), type, 1, const_cast<NodeAddr *>(&dest),
                  &reply, nullptr, type == recLockFlock ? static_cast<int>(sizeof(RecLockFlockBody))
                                                        : static_cast<int>(sizeof(RecLockRetryBody)),
                  &b, QXC_PL_END);
  qxcFreeReplyData(1, &reply);
  if (reply.status != QxcReply::success)
    return reply.err != E_OK ? reply.err : E_STALE;
  return replyEmpty(rctxP);
}

const QxcMsgDesc recLockHandlers[recLockNTypes] = {
  {RecLockMessageHandler, "RecLockPing", 0},
  {RecLockMessageHandler, "RecLockFlock", 0},
  {RecLockMessageHandler, "RecLockRetry", 0},
  {RecLockMessageHandler, "RecLockWithdraw", 0},
};

}  // namespace

RecLockState::RecLockState() : cond((mutex.init(BRLRevokeMutexName), &mutex), BRLRevokeCondName) {}

RecLockState &recLockState()
{
  static RecLockState *stP = new RecLockState();
  return *stP;
}

Errno SendRemoteRetry(StripeGroup *sgP, NodeAddr node, uint64_t handle, uint32_t seq, Errno result,
                      const ObjKey *keyP)
{
  RecLockRetryBody b = {node.value(), handle, seq, result};
  return sendToNode(sgP, node, recLockRetry, &b, static_cast<int>(sizeof b),
                    keyP != nullptr ? *keyP : sleeperKey(sgP, handle));
}

Errno SendRemoteFlock(StripeGroup *sgP, NodeAddr node, uint64_t handle, uint32_t seq, const cxiFlock_t &l,
                      Errno result, const ObjKey &key)
{
  RecLockFlockBody b = {{node.value(), handle, seq, result}, toCommonFlock(l)};
  return sendToNode(sgP, node, recLockFlock, &b, static_cast<int>(sizeof b), key);
}

void WithdrawRemoteRequest(StripeGroup *sgP, uint64_t handle, uint32_t seq)
{
  ClusterConfiguration *ccP = clusterOf(sgP);
  if (ccP == nullptr)
    return;
  // Whichever node kept the token queued the request: every other node
  // is told, and one without a copy only answers.
  std::vector<NodeAddr> dests(MAX_NODES);
  int n = 0;
  ccP->getBcastDests(dests.data(), &n, false);
  if (n <= 0)
    return;
  // A node of a third cluster is told through a node of the file system's
  // cluster.
  const NodeAddr relay = chooseRelayNode(sgP, sleeperKey(sgP, handle));
  int direct = 0;
  for (int i = 0; i < n; i++)
  {
    if (!isXClust(ccP, dests[i]))
    {
      dests[direct++] = dests[i];
      continue;
    }
    if (relay == NODE_NONE)
      continue;
    RecLockRetryBody fwd = {dests[i].value(), handle, seq, kWithdrawForward};
    (void)sendTo(ccP, relay, recLockWithdraw, &fwd, static_cast<int>(sizeof fwd));
  }
  n = direct;
  if (n <= 0)
    return;
  std::vector<QxcReply> replies(static_cast<size_t>(n));
  for (QxcReply &r : replies)
    r.clear();
  RecLockRetryBody b = {ccP->myAddr.value(), handle, seq, 0};
  (void)qxcSendVa(ccP, QXC_SVC(RecLockService, RecLockVersion), recLockWithdraw, n, dests.data(), replies.data(),
                  nullptr, static_cast<int>(sizeof b), &b, QXC_PL_END);
  qxcFreeReplyData(n, replies.data());
}

Errno queueRemoteSleeper(StripeGroup *sgP, const cxiFlock_t &l, uint32_t blocker, NodeAddr node, uint64_t handle,
                         uint32_t seq)
{
  RecLockState &st = recLockState();
  st.mutex.acquire();
  uint32_t h = nextSleeperHandle++;
  if (nextSleeperHandle == 0)
    nextSleeperHandle = 1;
  remoteSleepers[h] = RemoteSleeper{sgP, node, handle, seq, l};
  st.mutex.release();
  RecLockSleeper rec = {};
  rec.flock = l;
  rec.state = RL_NEW;
  rec.caller = h;
  rec.toNode = node.value();
  rec.returnData[0] = static_cast<uint32_t>(handle);
  rec.returnData[1] = static_cast<uint32_t>(handle >> 32);
  rec.retryId = seq;
  int rc = kxWaitForFlock(reinterpret_cast<unsigned long>(&rec), blocker, 0, 0,
                          static_cast<unsigned long>(sgMountIdHookP(sgP)));
  if (rc == 0)
    return E_OK;
  st.mutex.acquire();
  remoteSleepers.erase(h);
  st.mutex.release();
  return rc < 0 ? E_NOMEM : KovaErrno(rc);
}

void recLockRemoteRetry(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBRemoteRetryParms>(mbP);
  RecLockState &st = recLockState();
  st.mutex.acquire();
  auto it = remoteSleepers.find(p->sleeper);
  if (it == remoteSleepers.end())
  {
    st.mutex.release();
    p->result = E_INVAL;
    return;
  }
  RemoteSleeper s = it->second;
  remoteSleepers.erase(it);
  st.mutex.release();
  // The reply is not examined: a requester that went learns nothing.
  (void)SendRemoteRetry(s.sgP, s.node, s.handle, s.seq, E_OK);
  p->result = E_OK;
}

void dumpRemoteSleepers()
{
  RecLockState &st = recLockState();
  st.mutex.acquire();
  dprintf("\nWaiting requests of other nodes:\n");
  if (remoteSleepers.empty())
    dprintf("  (none)\n");
  for (const auto &[h, s] : remoteSleepers)
  {
    char who[IPADDR_STRLEN];
    dprintf("  sleeper %u node %s handle 0x%llX seq %u %s %lld-%lld\n", h, s.node.tostring(who),
            static_cast<unsigned long long>(s.handle), s.seq, s.lock.l_type == 0 ? "read" : "write",
            static_cast<long long>(s.lock.l_start), static_cast<long long>(s.lock.l_len));
  }
  st.mutex.release();
}

Errno RecLockInit()
{
  (void)recLockState();
  setXVFSHandler(37, recLockRemoteRetry);
  return qxcRegisterService(RecLockService, RecLockVersion, recLockNTypes, recLockHandlers);
}
