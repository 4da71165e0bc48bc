// The quota manager's side of the share exchange: share requests and
// prefetches, usage reports, batches and returns of share, the revokes
// that call share back from the clients, the starting client's query and
// the exclusive section that keeps limit changes apart from share
// computations (see QuotaMgr.h).
//
// Every share handed out counts as in doubt until the client reports what
// it used or gives the rest back; the room of an id is its hard limit
// less its usage and its in-doubt amount.
#include <string.h>

#include <algorithm>
#include <new>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/linux/kxcalls.h"

QuotaEntryWriter quotaEntryWriterP = nullptr;
QuotaClientCaller quotaClientCallerP = nullptr;

namespace {

const int64_t MinBlockShare = 640;
const int32_t MinInodeShare = 20;

int32_t nowSeconds()
{
  HiResTime t;
  return kxGetTimeOfDay(&t) == 0 ? static_cast<int32_t>(t.tv_sec) : 0;
}

// The room of an entry.  The first computation gives none while the
// in-doubt amount is negative (reports are still on their way); after a
// revoke the plain difference counts.
struct Room
{
  int64_t blocks;
  int64_t inodes;
};

Room roomOf(const QuotaEntry *e, int64_t wantBlocks, int64_t wantInodes, bool afterRevoke)
{
  Room r{wantBlocks, wantInodes};
  if (e->blockHardLimit > 0)
  {
    const int64_t left = e->blockHardLimit - e->blockUsage - e->blockInDoubt;
    r.blocks = (afterRevoke || e->blockInDoubt >= 0) && left > 0 ? left : 0;
  }
  if (e->inodeHardLimit > 0)
  {
    const int64_t left = static_cast<int64_t>(e->inodeHardLimit) - e->inodeUsage - e->inodeInDoubt;
    r.inodes = (afterRevoke || e->inodeInDoubt >= 0) && left > 0 ? left : 0;
  }
  return r;
}

// The share of the exclusive section: share computations run together
// and wait while an exclusive taker waits or holds it.
void enterShared(QuotaMgr *m)
{
  m->acquireComputeShareMutex();
  while (m->waitersToCSandCom > 0)
    m->waitComputeShareCond();
  m->numInCSandCom++;
  m->releaseComputeShareMutex();
}

void exitShared(QuotaMgr *m)
{
  m->acquireComputeShareMutex();
  if (--m->numInCSandCom == 0 && m->waitersToCSandCom > 0)
    m->bcastComputeShareCond();
  m->releaseComputeShareMutex();
}

// The same share taken back from the id's shadow entry of a running
// online check.
Errno takeBackShadow(QuotaMgr *m, int type, uint32_t id, int64_t blocks, int32_t inodes)
{
  Errno err = E_OK;
  m->acquireOnlineQuotacheckMgrMutex();
  if (m->onlineQuotacheckRunning && !m->onlineQuotacheckStarting && m->shadowTab[type] != nullptr)
  {
    QuotaEntry *s = m->shadowTab[type]->findInsertAndHold(id, &err, nullptr);
    if (s != nullptr)
    {
      s->acquireMutex();
      s->takeBack(blocks, inodes);
      s->releaseMutex();
      m->shadowTab[type]->relHold(s);
    }
  }
  m->releaseOnlineQuotacheckMgrMutex();
  return err;
}

// A shadow record's usage added to the id's shadow entry while a check
// runs (and, with whileStarting false, not while it is starting).
Errno addShadowUsage(QuotaMgr *m, const QuotaShare &rec, bool whileStarting)
{
  Errno err = E_OK;
  if (!validQuotaType(rec.type))
    return E_INVAL;
  m->acquireOnlineQuotacheckMgrMutex();
  if (m->onlineQuotacheckRunning && (whileStarting || !m->onlineQuotacheckStarting) &&
      m->shadowTab[rec.type] != nullptr)
  {
    QuotaEntry *s = m->shadowTab[rec.type]->findInsertAndHold(rec.quoId, &err, nullptr);
    if (s != nullptr)
    {
      s->acquireMutex();
      s->blockUsage += rec.blockUsage;
      s->inodeUsage += rec.inodeUsage;
      s->releaseMutex();
      m->shadowTab[rec.type]->relHold(s);
    }
  }
  m->releaseOnlineQuotacheckMgrMutex();
  return err;
}

bool isNullQuotaShare(const QuotaShare *s)
{
  return s == nullptr || (s->blockShare == 0 && s->blockUsage == 0 && s->inodeShare == 0 && s->inodeUsage == 0);
}

// The clients' answers that came back whole, up to `max`.
Errno callClients(QuotaMgr *m, int msgType, const void *recP, int recLen, QuotaShare *outP, int max, int *countP)
{
  *countP = 0;
  return quotaSendToMountingNodes(m, msgType, recP, recLen, [&](const QxcReply &r, NodeAddr) {
    // A node that failed or answered with an error has nothing to give
    // back; a short answer is not read.
    if (*countP >= max || r.status != QxcReply::success || r.reply_data == nullptr ||
        r.reply_len < static_cast<int>(sizeof(QuotaShare)))
      return;
    QuotaShare s;
    memcpy(&s, r.reply_data, sizeof s);
    if (r.peer != nullptr && r.peer->otherByteOrder)
      cnvQuotaShare(reinterpret_cast<char *>(&s));
    outP[(*countP)++] = s;
  });
}

Errno callAllClients(QuotaMgr *m, int msgType, const void *recP, int recLen, QuotaShare *outP, int max,
                     int *countP)
{
  if (quotaClientCallerP != nullptr)
    return quotaClientCallerP(m, msgType, recP, recLen, outP, max, countP);
  return callClients(m, msgType, recP, recLen, outP, max, countP);
}

}  // namespace

Errno quotaSendToMountingNodes(QuotaMgr *m, int msgType, const void *recP, int recLen,
                               const std::function<void(const QxcReply &, NodeAddr)> &each)
{
  auto *dests = new (std::nothrow) NodeAddr[MaxQuotaDests];
  auto *replies = new (std::nothrow) QxcReply[MaxQuotaDests];
  if (dests == nullptr || replies == nullptr)
  {
    delete[] dests;
    delete[] replies;
    return E_NOMEM;
  }
  int n = 0;
  StripeGroup *sgP = m->sgP;
  Errno err = getAllMountDests(sgP, dests, MaxQuotaDests, &n);
  if (err == E_OK && n > 0)
  {
    const char *name = sgP->getName();
    (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(QuotaService, QuotaVersion), msgType, n, dests, replies,
                    nullptr, static_cast<int>(strlen(name) + 1), name, recLen, recP, QXC_PL_END);
    for (int i = 0; i < n; i++)
      each(replies[i], dests[i]);
    qxcFreeReplyData(n, replies);
  }
  delete[] dests;
  delete[] replies;
  return err;
}

void QuotaEntry::takeBack(int64_t blocks, int32_t inodes)
{
  if (blocks <= 0 || blocks <= blockInDoubt)
    blockInDoubt -= blocks;
  else
    blockInDoubt = 0;
  if (inodes <= 0 || inodes <= inodeInDoubt)
    inodeInDoubt -= inodes;
  else
    inodeInDoubt = 0;
}

Errno QuotaEntry::ComputeShare(const QuotaShare *req, QuotaShare *reply, unsigned *grantedP, QuotaMgr *mgrP,
                               unsigned prefetch)
{
  const int type = req->type;
  const int64_t R = req->blockShare;
  const int64_t N = req->inodeShare;
  const int64_t W = R <= 0 ? 0 : std::max(R, MinBlockShare);
  const int64_t V = N <= 0 ? 0 : std::max(N, static_cast<int64_t>(MinInodeShare));
  const bool limited = quotaId != 0 && (blockHardLimit > 0 || inodeHardLimit > 0) && mgrP->quotaOn[type] != 0;
  if (!limited)
  {
    *grantedP = 1;
    reply->blockShare = W;
    reply->inodeShare = static_cast<int32_t>(V);
    blockInDoubt += W;
    inodeInDoubt += static_cast<int32_t>(V);
    flags |= QUOTA_FLAG_MODIFIED;
    return E_OK;
  }

  while (getShareIsActive)
    waitOnShareCond();
  getShareIsActive = 1;
  Room room = roomOf(this, W, V, false);
  // Once short, always short: a normal request that was short before the
  // first revoke gets the forced one too.
  bool blockShort = room.blocks < W, inodeShort = room.inodes < V;
  Errno err = E_OK;
  for (int pass = 0; pass < 2 && (blockShort || inodeShort); pass++)
  {
    err = pass == 0 ? mgrP->RevokeFromClients(type, this, 0.5f, 0) : mgrP->RevokeFromClients(type, this, 1.0f, 1);
    if (err != E_OK)
      break;
    room = roomOf(this, W, V, true);
    blockShort = blockShort || room.blocks < W;
    inodeShort = inodeShort || room.inodes < V;
    if (prefetch)
      break;
  }
  getShareIsActive = 0;
  bcastShareCond();
  if (err != E_OK)
  {
    *grantedP = 0;
    return err;
  }
  // Room is compared with what was asked; the grant is what was wanted,
  // as far as the room goes.
  if (room.blocks < R || room.inodes < N)
  {
    *grantedP = 0;
    return E_OK;
  }
  const int32_t now = nowSeconds();
  if (R > 0 && blockGraceTime != 0 && blockGraceTime < now)
    room.blocks = 0;
  if (N > 0 && inodeGraceTime != 0 && inodeGraceTime < now)
    room.inodes = 0;
  reply->blockShare = std::min(W, room.blocks);
  reply->inodeShare = static_cast<int32_t>(std::min(V, room.inodes));
  blockInDoubt += reply->blockShare;
  inodeInDoubt += reply->inodeShare;
  flags |= QUOTA_FLAG_MODIFIED;
  *grantedP = 1;
  return E_OK;
}

Errno QuotaMgr::SetDefaultLimits(QuotaEntry *e, int type)
{
  QuotaEntry *root = validQuotaType(type) ? RootQuotaEntryP[type] : nullptr;
  if (root == nullptr)
    return E_NO_ROOT_QUOTA_ENTRY;
  e->entryType = DEFAULT_ENTRY;
  e->blockHardLimit = root->blockHardLimit;
  e->blockSoftLimit = root->blockSoftLimit;
  e->inodeHardLimit = root->inodeHardLimit;
  e->inodeSoftLimit = root->inodeSoftLimit;
  return E_OK;
}

Errno QuotaMgr::ComputeShare(const QuotaShare *req, QuotaShare *reply, unsigned *grantedP, NodeAddr node,
                             unsigned prefetch)
{
  *grantedP = 0;
  memset(reply, 0, sizeof *reply);
  reply->quoId = req->quoId;
  reply->type = req->type;
  const int type = req->type;
  if (!validQuotaType(type))
    return E_INVAL;
  if (!quotaInstalled[type])
    return E_QUOTA_NOT_ENABLED;
  enterShared(this);
  Errno err = E_OK;
  int created = 0;
  QuotaEntry *e = entryTab[type]->findInsertAndHold(req->quoId, &err, &created);
  if (e == nullptr)
  {
    exitShared(this);
    return err;
  }
  e->acquireMutex();
  clean = 0;
  if (created && req->quoId != 0 && defaultQuotaOn[type])
    err = SetDefaultLimits(e, type);
  if (err == E_OK)
  {
    err = e->ComputeShare(req, reply, grantedP, this, prefetch);
    if ((e->flags & QUOTA_FLAG_MODIFIED) != 0)
    {
      Errno werr = WriteEntry(type, e, false);
      if (werr == E_PANIC)
      {
        *grantedP = 0;
        err = E_PANIC;
      }
      else if (werr != E_OK)
      {
        // The grant cannot be kept: taken back at once, and the client
        // sees a refusal rather than an error.
        (void)Relinquish(reply, node, 1);
        reply->blockShare = 0;
        reply->inodeShare = 0;
        *grantedP = 0;
        err = E_OK;
      }
    }
  }
  else
    *grantedP = 0;
  e->releaseMutex();
  entryTab[type]->relHold(e);
  exitShared(this);
  return err;
}

Errno QuotaMgr::UpdateUsage(const QuotaShare *upd, const QuotaShare *shadow, NodeAddr)
{
  if (isNullQuotaShare(upd) && isNullQuotaShare(shadow))
    return E_OK;
  if (upd == nullptr || !validQuotaType(upd->type))
    return E_INVAL;
  const int type = upd->type;
  Errno err = E_OK;
  QuotaEntry *e = entryTab[type]->findInsertAndHold(upd->quoId, &err, nullptr);
  if (e == nullptr)
    return err;
  e->acquireMutex();
  clean = 0;
  e->Update(*upd);
  e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
  if (shadow != nullptr)
    err = addShadowUsage(this, *shadow, true);
  e->releaseMutex();
  entryTab[type]->relHold(e);
  return err;
}

Errno QuotaMgr::SyncQuotaClt(const QuotaShare *updates, int count, unsigned withShadow, NodeAddr)
{
  // The batch is checked whole before any of it is applied: a client
  // keeps a batch that is refused and sends it again, so none of it may
  // count already.
  if (count < 0 || (withShadow && count % 2 != 0))
    return E_INVAL;
  for (int i = 0; i < count; i++)
    if (!validQuotaType(updates[i].type))
      return E_INVAL;
  for (int i = 0; i < count; i++)
  {
    const QuotaShare &u = updates[i];
    Errno err = E_OK;
    QuotaEntry *e = entryTab[u.type]->findInsertAndHold(u.quoId, &err, nullptr);
    if (e == nullptr)
      return err;
    e->acquireMutex();
    clean = 0;
    e->Update(u);
    e->takeBack(u.blockShare, u.inodeShare);
    if (u.blockShare != 0 || u.inodeShare != 0)
      e->flags |= QUOTA_FLAG_MODIFIED;
    e->CheckGraceTime(blockGracePeriod[u.type], inodeGracePeriod[u.type]);
    if (withShadow)
      err = addShadowUsage(this, updates[++i], false);
    e->releaseMutex();
    entryTab[u.type]->relHold(e);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno QuotaMgr::Relinquish(const QuotaShare *share, NodeAddr, unsigned mutexHeld)
{
  if (!validQuotaType(share->type))
    return E_INVAL;
  QuotaHashTab *tabP = entryTab[share->type];
  QuotaEntry *e = tabP->findAndHold(share->quoId, 0);
  if (e == nullptr)
    return E_NOENT_QUOTA;
  if (!mutexHeld)
    e->acquireMutex();
  e->Update(*share);
  e->takeBack(share->blockShare, share->inodeShare);
  e->flags |= QUOTA_FLAG_MODIFIED;
  Errno err = WriteEntry(share->type, e, false);
  if (!mutexHeld)
    e->releaseMutex();
  tabP->relHold(e);
  return err;
}

Errno QuotaMgr::FreeClientNodeEntry(const QuotaShare *upd, const QuotaShare *shadow, NodeAddr node)
{
  // The usage goes in first; the share comes back without it, so that
  // the usage is not counted twice.
  Errno err = UpdateUsage(upd, shadow, node);
  if (err != E_OK)
    return err;
  QuotaShare back = *upd;
  back.blockUsage = 0;
  back.inodeUsage = 0;
  return Relinquish(&back, node, 0);
}

void QuotaMgr::mergeUpdate(QuotaEntry *e, const QuotaShare *upd, NodeAddr)
{
  e->Update(*upd);
}

Errno QuotaMgr::RevokeFromClients(int type, QuotaEntry *e, float fraction, unsigned forced)
{
  auto *answers = new (std::nothrow) QuotaShare[MaxQuotaDests];
  if (answers == nullptr)
    return E_NOMEM;
  QuRevokeRequest req{e->quotaId, type, forced ? 1u : 0u, static_cast<int32_t>(fraction * 100.0f)};
  int n = 0;
  e->releaseMutex();
  Errno err = callAllClients(this, quotaMsgRevoke, &req, static_cast<int>(sizeof req), answers, MaxQuotaDests, &n);
  e->acquireMutex();
  for (int i = 0; i < n; i++)
  {
    const QuotaShare &a = answers[i];
    // A client answering for another id or type is not believed.
    if (a.quoId != req.quoId || a.type != type)
      continue;
    e->Update(a);
    if (a.blockShare != 0 || a.inodeShare != 0)
    {
      e->takeBack(a.blockShare, a.inodeShare);
      e->flags |= QUOTA_FLAG_MODIFIED;
      Errno serr = takeBackShadow(this, type, a.quoId, a.blockShare, a.inodeShare);
      if (serr != E_OK)
      {
        err = serr;
        break;
      }
    }
  }
  delete[] answers;
  if ((e->flags & QUOTA_FLAG_MODIFIED) != 0 && err != E_PANIC)
    err = WriteEntry(type, e, false);
  return err;
}

Errno QuotaMgr::ForceUsageUpdate(int type, QuotaEntry *e)
{
  auto *answers = new (std::nothrow) QuotaShare[MaxQuotaDests];
  if (answers == nullptr)
    return E_NOMEM;
  const int32_t req[2] = {type, static_cast<int32_t>(e->quotaId)};
  int n = 0;
  e->releaseMutex();
  Errno err = callAllClients(this, quotaMsgWantUpdate, req, static_cast<int>(sizeof req), answers, MaxQuotaDests, &n);
  e->acquireMutex();
  for (int i = 0; i < n; i++)
    if (answers[i].quoId == e->quotaId && answers[i].type == type)
      mergeUpdate(e, &answers[i], NodeAddr());
  delete[] answers;
  return err;
}

Errno QuotaMgr::ReplyForQueryMgr(StartQuotaCltReply *r)
{
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    r->quotaInstalled[t] = quotaInstalled[t];
    r->quotaOn[t] = quotaOn[t];
    r->defaultQuotaOn[t] = defaultQuotaOn[t];
  }
  acquireOnlineQuotacheckMgrMutex();
  r->onlineQuotacheckRunning = onlineQuotacheckRunning ? 1 : 0;
  if (onlineQuotacheckRunning)
  {
    r->currCheckRegion = currCheckRegion;
    r->currCheckSegment = currCheckSegment;
    r->currCheckPos = currCheckPos;
  }
  releaseOnlineQuotacheckMgrMutex();
  return E_OK;
}

void QuotaMgr::EnterCSandComCritSec()
{
  acquireComputeShareMutex();
  waitersToCSandCom++;
  while (numInCSandCom > 0)
    waitComputeShareCond();
  LOGASSERT_TEXT(numInCSandCom == 0, "numInCSandCom == 0");
  numInCSandCom = 1;
  releaseComputeShareMutex();
}

void QuotaMgr::ExitCSandComCritSec()
{
  acquireComputeShareMutex();
  LOGASSERT_TEXT(numInCSandCom == 1, "numInCSandCom == 1");
  waitersToCSandCom--;
  numInCSandCom = 0;
  bcastComputeShareCond();
  releaseComputeShareMutex();
}

void QuotaMgr::waitComputeShareCond()
{
  const int WaitComputeShare = 1 * 1024 + 39;
  (void)computeShareCond.wait(WaitComputeShare, "wait on compute local share for online quotacheck start");
}

void QuotaMgr::bcastComputeShareCond()
{
  computeShareCond.broadcast(E_OK);
}

void QuotaMgr::handleNodeFailurePhase1()
{
  __atomic_add_fetch(&checkNodeFailures, 1, __ATOMIC_SEQ_CST);
}
