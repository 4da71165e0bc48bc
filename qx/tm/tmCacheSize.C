// The change of cache size: the file system manager spreads a change of
// the share of their file cache that the mounting nodes keep for one file
// system, weighted by the file activity each node reported, and each node
// applies its own entry and answers with its activity and percentage.
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmStripeGroupSeam.h"
#include "qx/tm/tmrpc/TokenMsgViews.h"

Errno (*changeMaxFilesToCacheHookP)(int pct, const DiskUID &uid, actEntry *aP) = nullptr;

namespace {

const int kHead = 12;  // DiskUID and the count
const Errno E_NODEV = 19;  // no such file system

// The memory one change needs, released together.
struct CacheSizeWork
{
  NodeAddr *dests = nullptr;
  QxcReply *replies = nullptr;
  ChangeCacheReq *entries = nullptr;
  int16_t *ids = nullptr;
  int sent = 0;

  CacheSizeWork()
  {
    dests = static_cast<NodeAddr *>(malloc(sizeof(NodeAddr) * TC_MAX_NODES));
    replies = static_cast<QxcReply *>(calloc(TC_MAX_NODES, sizeof(QxcReply)));
    entries = static_cast<ChangeCacheReq *>(malloc(sizeof(ChangeCacheReq) * TC_MAX_NODES));
    ids = static_cast<int16_t *>(malloc(sizeof(int16_t) * TC_MAX_NODES));
    if (dests != nullptr)
      for (int i = 0; i < TC_MAX_NODES; i++)
        dests[i] = NodeAddr();
  }
  ~CacheSizeWork()
  {
    if (replies != nullptr)
      qxcFreeReplyData(sent, replies);
    free(dests);
    free(replies);
    free(entries);
    free(ids);
  }
  CacheSizeWork(const CacheSizeWork &) = delete;
  CacheSizeWork &operator=(const CacheSizeWork &) = delete;
  bool ok() const { return dests != nullptr && replies != nullptr && entries != nullptr && ids != nullptr; }
};

int16_t toPct(int64_t v)
{
  if (v < INT16_MIN)
    return INT16_MIN;
  if (v > INT16_MAX)
    return INT16_MAX;
  return static_cast<int16_t>(v);
}

// The new percentages of the n nodes (their last reported percentages and
// activities in pct and act): false when every node is at the bound
// already and nothing is to be sent.
bool newShares(TokenClass *tcP, int delta, int n, const int32_t *pct, const uint32_t *act, int16_t *out)
{
  int64_t pctSum = 0;
  int64_t actSum = 0;
  for (int i = 0; i < n; i++)
  {
    pctSum += pct[i];
    actSum += act[i];
  }
  // A node's part of the activity, in percent; 1 for an idle node.
  auto share = [&](int i) -> int64_t { return act[i] != 0 ? act[i] / (actSum / 100) : 1; };
  if (delta < 0)
  {
    int64_t d = -static_cast<int64_t>(delta);
    for (int i = 0; i < n; i++)
      out[i] = toPct(pct[i] - d);
    if (pctSum > 0 && pctSum <= 10 * static_cast<int64_t>(n))
    {
      tcP->tcPctMaxFilesToCache = 10;
      return false;
    }
    // The busy nodes keep their share; the others give up twice as much.
    if (pctSum > d * n && actSum >= 100)
      for (int i = 0; i < n; i++)
        out[i] = pct[i] < share(i) * (pctSum - d * n) / 100 ? toPct(pct[i]) : toPct(pct[i] - 2 * d);
    return true;
  }
  for (int i = 0; i < n; i++)
    out[i] = toPct(pct[i] + static_cast<int64_t>(delta));
  if (pctSum >= 100 * static_cast<int64_t>(n))
  {
    tcP->tcPctMaxFilesToCache = 100;
    return false;
  }
  // The busy nodes below their share get twice as much; the others keep
  // what they have.
  if (actSum >= 100)
    for (int i = 0; i < n; i++)
      out[i] = pct[i] < share(i) * pctSum / 100 ? toPct(pct[i] + 2 * static_cast<int64_t>(delta)) : toPct(pct[i]);
  return true;
}

}  // namespace

int sendChangeCacheSize(TokenClass *tcP, int delta)
{
  if (tmMountDestsP == nullptr)
    return TM_NOT_SUPPORTED;
  CacheSizeWork w;
  if (!w.ok())
    return E_NOMEM;
  NodeAddr mgr;
  int count = 0;
  Errno err = tmMountDestsP(tcP->uid, &mgr, w.dests, TC_MAX_NODES, &count);
  if (err != E_OK)
    return err;
  ClusterConfiguration *ccP = tcP->tcClusterP;
  if (ccP == nullptr || mgr != ccP->myAddr)
    return E_NOT_MANAGER;
  if (count > TC_MAX_NODES)
    count = TC_MAX_NODES;
  // Only the nodes the domain can number take part.
  int n = 0;
  for (int i = 0; i < count; i++)
  {
    int16_t id = tcP->addr2NodeId(w.dests[i]);
    if (id < 0)
      continue;
    w.dests[n] = w.dests[i];
    w.ids[n] = id;
    n++;
  }
  if (n == 0)
    return 0;

  auto *pct = static_cast<int32_t *>(malloc(sizeof(int32_t) * static_cast<size_t>(n)));
  auto *act = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * static_cast<size_t>(n)));
  auto *newPct = static_cast<int16_t *>(malloc(sizeof(int16_t) * static_cast<size_t>(n)));
  if (pct == nullptr || act == nullptr || newPct == nullptr)
  {
    free(pct);
    free(act);
    free(newPct);
    return E_NOMEM;
  }
  tcP->tcLock();
  for (int i = 0; i < n; i++)
  {
    pct[i] = tcP->tcClientMaxFilesPct[w.ids[i]];
    act[i] = tcP->tcClientActivity[w.ids[i]];
  }
  bool send = newShares(tcP, delta, n, pct, act, newPct);
  tcP->tcUnlock();
  for (int i = 0; i < n; i++)
    w.entries[i] = ChangeCacheReq{w.ids[i], newPct[i]};
  free(pct);
  free(act);
  free(newPct);
  if (!send)
    return -1;

  int32_t n32 = n;
  w.sent = n;
  int rc = qxcSendVa(ccP, QXC_SVC(TM_SERVICE, TM_VERSION), tmMsgChangeCacheSize, n, w.dests, w.replies, nullptr,
                     static_cast<int>(sizeof tcP->uid.word), tcP->uid.word, 4, &n32,
                     static_cast<int>(sizeof(ChangeCacheReq)) * n, w.entries, QXC_PL_END);

  tcP->tcLock();
  for (int i = 0; i < n; i++)
  {
    const QxcReply &r = w.replies[i];
    if (r.status != QxcReply::success)
      continue;
    actEntry a;
    if (r.reply_data == nullptr || r.reply_len < static_cast<int>(sizeof a))
    {
      __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
      continue;
    }
    memcpy(&a, r.reply_data, sizeof a);
    rpc_tmReplyChangeCacheSize view{{static_cast<int>(sizeof a), reinterpret_cast<char *>(&a)}};
    // A node keeps 10 to 100 percent; any other figure is not believed.
    if (view.cnvmsg(r.peer) != E_OK || a.w[2] < 10 || a.w[2] > 100)
    {
      __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
      continue;
    }
    tcP->tcClientReqCount[w.ids[i]] = 0;
    tcP->tcClientActivity[w.ids[i]] = a.w[1];
    tcP->tcClientMaxFilesPct[w.ids[i]] = static_cast<int32_t>(a.w[2]);
  }
  tcP->tcUnlock();
  return rc;
}

Errno tmHandleChangeCacheSize(RpcContext *ctxP, char *dataP)
{
  int len = static_cast<int>(ctxP->msgP->msg_len);
  ClusterConfiguration *ccP = ctxP->ccP;
  // Until this node has its own number it has no file cache share to set.
  if (ccP == nullptr || ccP->myAddr.isReserved() || ccP->myAddr.isProvisional())
    return 82;
  int16_t me = static_cast<int16_t>(ccP->myAddr.value() & 0xFFFF);
  rpc_tmMsgChangeCacheSize view{{len, dataP}};
  if (dataP == nullptr || view.cnvmsg(ctxP->ncP) != E_OK)
  {
    __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
    return E_INVAL;
  }
  DiskUID uid;
  memcpy(uid.word, dataP, sizeof uid.word);
  int n = view.nNodes();
  // The first entry that names this node counts.
  for (int i = 0; i < n; i++)
  {
    ChangeCacheReq e;
    memcpy(&e, dataP + kHead + static_cast<size_t>(i) * sizeof e, sizeof e);
    if (e.node != me)
      continue;
    actEntry a = {};
    Errno rc = changeMaxFilesToCacheHookP != nullptr ? changeMaxFilesToCacheHookP(e.pct, uid, &a) : E_NODEV;
    if (rc == E_OK)
      qxcSendReplyVa(ctxP, nullptr, static_cast<int>(sizeof a), &a, QXC_PL_END);
    return rc;
  }
  // A message that does not name this node has nothing to apply here.
  __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
  return E_INVAL;
}
