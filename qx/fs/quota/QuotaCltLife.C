// The quota client's life: creation and the query of the manager at the
// open, the manager call loop, the syncs that send batched usage and give
// idle share back, the manager's revokes and usage requests, the final
// report at the close, the report flag and the dump (see QuotaClt.h).
#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const MutexName UpdQuoMgrMutexName = 11;     // "Updating quota manager"
const CondvarName UpdQuoMgrCondName = 67;   // "Updating quota manager"
const int WaitUpdQuoMgr = 8 * 1024 + 67;      // "waiting for the update of quota inf. to be completed"
const int32_t RevokeBlockFloor = 640;
const int32_t RevokeInodeFloor = 20;

// The answer's data copied into the caller's room (converted from the
// manager's byte order through the reply's layout); its length kept.
void takeAnswer(int msgType, const QxcReply &r, QuotaMgrAnswer *ansP)
{
  if (ansP != nullptr && ansP->wholeP != nullptr)
  {
    ansP->len = r.reply_len > 0 && r.reply_data != nullptr ? r.reply_len : 0;
    ansP->wholeP->assign(r.reply_data, r.reply_data + ansP->len);
    QuotaMsgView v(quotaReplyLayout(msgType), ansP->wholeP->data(), ansP->wholeP->size());
    if (v.cnvmsg(r.peer) != E_OK)
      ansP->len = 0;
    return;
  }
  if (ansP == nullptr || ansP->bufP == nullptr)
    return;
  const int n = r.reply_len < ansP->room ? r.reply_len : ansP->room;
  ansP->len = r.reply_len;
  if (n <= 0 || r.reply_data == nullptr)
    return;
  memcpy(ansP->bufP, r.reply_data, static_cast<size_t>(n));
  QuotaMsgView v(quotaReplyLayout(msgType), static_cast<char *>(ansP->bufP), static_cast<size_t>(n));
  if (v.cnvmsg(r.peer) != E_OK)
    ansP->len = 0;
}

}  // namespace

QuotaClt::QuotaClt(StripeGroup *sgArgP, Errno *errP)
    : sgP(sgArgP), updQuoMgrMutex(UpdQuoMgrMutexName), updQuoMgrCond(&updQuoMgrMutex, UpdQuoMgrCondName)
{
  *errP = E_OK;
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    entryTab[t] = new (std::nothrow) QuotaHashTab(QuotaHashBuckets);
    if (entryTab[t] == nullptr)
      *errP = E_NOMEM;
  }
  if (*errP != E_OK)
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      delete entryTab[t];
      entryTab[t] = nullptr;
      quotaInstalled[t] = quotaOn[t] = 0;
    }
}

QuotaClt::~QuotaClt()
{
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    delete entryTab[t];
    delete shadowTab[t];
  }
}

bool QuotaClt::cleanupRunning() const
{
  return sgP->cleanupInProgress != 0 || sgP->finalCleanupInProgress != 0;
}

Errno quotaMgrCall(StripeGroup *sgP, int msgType, const void *r1, int l1, const void *r2, int l2, const void *r3,
                   int l3, QuotaMgrAnswer *ansP, bool giveUp231, QuotaClt *cltP)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  if (mgrDataP == nullptr)
    return E_NOT_MANAGER;
  const char *name = sgP->getName();
  Errno err = E_OK;
  for (;;)
  {
    NodeAddr mgr;
    int32_t cc = 0;
    mgrDataP->clientMutex.acquire();
    err = mgrDataP->sgm_rpc_start(&mgr, &cc, err, 0);
    mgrDataP->clientMutex.release();
    if (err != E_OK)
      return err;
    QxcReply r;
    r.clear();
    (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(QuotaService, QuotaVersion), msgType, 1, &mgr, &r, nullptr,
                    static_cast<int>(strlen(name) + 1), name, l1, r1, l2, r2, l3, r3, QXC_PL_END);
    if (r.status == QxcReply::success)
    {
      takeAnswer(msgType, r, ansP);
      qxcFreeReplyData(1, &r);
      return E_OK;
    }
    if (r.status == QxcReply::node_failed)
    {
      if (cltP != nullptr)
        cltP->cleanupAfterSGMgrFailure();
      err = E_NODE_FAILED;
    }
    else
      err = r.err != E_OK ? r.err : E_IO;
    qxcFreeReplyData(1, &r);
    if (giveUp231 && err == E_NOT_MANAGER && (sgP->cleanupInProgress || sgP->finalCleanupInProgress))
      return err;
  }
}

Errno QuotaClt::callMgr(int msgType, const void *r1, int l1, const void *r2, int l2, const void *r3, int l3,
                        QuotaMgrAnswer *ansP, bool giveUp231)
{
  return quotaMgrCall(sgP, msgType, r1, l1, r2, l2, r3, l3, ansP, giveUp231, this);
}

Errno QuotaClt::startQuotaClient()
{
  StartQuotaCltReply reply{};
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  if (mgrDataP == nullptr)
    return E_NOT_MANAGER;
  Errno err = E_OK;
  if (mgrDataP->isSGMgr())
  {
    // The manager is this node: asked directly, inside its gate.
    err = mgrDataP->quotaMgrOpStart(QuotaOpUsage);
    if (err != E_OK)
      return err;
    QuotaMgr *mgrP = sgP->quMgrP.get();
    if (mgrP != nullptr)
      err = mgrP->ReplyForQueryMgr(&reply);
    else
    {
      const char *opts = sgP->mountOptionsP.get();
      err = opts != nullptr && strstr(opts, "quota=") != nullptr ? E_QUOTA_NOT_ENABLED : E_QUOTA_NO_OPTION;
    }
    mgrDataP->mgrMutex.acquire();
    mgrDataP->sgm_op_end(QuotaOpUsage, 0);
    mgrDataP->mgrMutex.release();
  }
  else
  {
    QuotaMgrAnswer ans{&reply, static_cast<int>(sizeof reply), 0};
    err = callMgr(quotaMsgQueryMgr, nullptr, 0, nullptr, 0, nullptr, 0, &ans, false);
    if (err == E_OK && ans.len < static_cast<int>(sizeof reply))
      err = E_INVAL;
  }
  if (err != E_OK)
    return err;
  // A check that runs is taken up where the manager's walk is, unless
  // that lies past the end of the inode allocation map.
  onlineCheckMutex.acquire();
  if (reply.onlineQuotacheckRunning && !onlineQuotacheckRunning &&
      !(reply.currCheckRegion >= sgP->sgDesc.imapLayout.nRegions &&
        reply.currCheckSegment >= sgP->sgDesc.nSegmentsPerIRegion))
    err = beginCheckLocked(reply.currCheckRegion, reply.currCheckSegment, reply.currCheckPos);
  onlineCheckMutex.release();
  if (err != E_OK)
    return err;
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    quotaInstalled[t] = reply.quotaInstalled[t] ? 1 : 0;
    quotaOn[t] = quotaInstalled[t] && reply.quotaOn[t] ? 1 : 0;
    defaultQuotaOn[t] = quotaInstalled[t] && reply.defaultQuotaOn[t] ? 1 : 0;
  }
  return E_OK;
}

void QuotaClt::acquireUpdQuoMgrFlag()
{
  updQuoMgrMutex.acquire();
  while (updQuoMgrFlag)
    (void)updQuoMgrCond.wait(WaitUpdQuoMgr, "waiting for the update of quota inf. to be completed");
  updQuoMgrFlag = 1;
  updQuoMgrMutex.release();
}

void QuotaClt::releaseUpdQuoMgrFlag()
{
  updQuoMgrMutex.acquire();
  updQuoMgrFlag = 0;
  updQuoMgrCond.broadcast(E_OK);
  updQuoMgrMutex.release();
}

void QuotaClt::cleanupAfterSGMgrFailure()
{
  // The new manager decides what becomes of a check that ran.
  CleanCheckStructures();
}

Errno QuotaClt::Revoke(const QuRevokeRequest *req, QuotaShare *reply)
{
  memset(reply, 0, sizeof *reply);
  reply->quoId = req->quoId;
  reply->type = req->type;
  if (!validQuotaType(req->type) || req->percent < 0 || req->percent > 100)
    return E_INVAL;
  QuotaEntry *e = entryTab[req->type]->findAndHold(req->quoId, 0);
  if (e == nullptr)
    return E_NOENT_QUOTA;
  e->acquireMutex();
  int64_t blocks = 0;
  if (e->blockHardLimit > e->blockNotApplied)
  {
    blocks = (e->blockHardLimit - e->blockNotApplied) * req->percent / 100;
    if (e->blockHardLimit - e->blockNotApplied - blocks < RevokeBlockFloor && !req->forced)
      blocks = e->blockHardLimit > RevokeBlockFloor ? e->blockHardLimit - RevokeBlockFloor : 0;
  }
  e->blockHardLimit -= blocks;
  int32_t inodes = 0;
  if (e->inodeHardLimit > e->inodeNotApplied)
  {
    inodes = static_cast<int32_t>(static_cast<int64_t>(e->inodeHardLimit - e->inodeNotApplied) * req->percent / 100);
    if (e->inodeHardLimit - e->inodeNotApplied - inodes < RevokeInodeFloor && !req->forced)
      inodes = e->inodeHardLimit > RevokeInodeFloor ? e->inodeHardLimit - RevokeInodeFloor : 0;
  }
  e->inodeHardLimit -= inodes;
  reply->blockShare = blocks;
  reply->inodeShare = inodes;
  reply->blockUsage = e->blockUsage - e->blockUsageSent;
  reply->inodeUsage = e->inodeUsage - e->inodeUsageSent;
  e->blockUsageSent = e->blockUsage;
  e->inodeUsageSent = e->inodeUsage;
  e->releaseMutex();
  entryTab[req->type]->relHold(e);
  return E_OK;
}

Errno QuotaClt::WantUpdate(int type, uint32_t id, QuotaShare *reply)
{
  memset(reply, 0, sizeof *reply);
  reply->quoId = id;
  reply->type = type;
  if (!validQuotaType(type))
    return E_INVAL;
  QuotaEntry *e = entryTab[type]->findAndHold(id, 0);
  if (e == nullptr)
    return E_NOENT_QUOTA;
  e->acquireMutex();
  e->FetchUpdate(reply, type, 0);
  e->releaseMutex();
  entryTab[type]->relHold(e);
  return E_OK;
}

Errno QuotaClt::QuotaOn(int type, QuotaShare **recordsP, int32_t *countP, uint32_t *allocatedP)
{
  *recordsP = nullptr;
  *countP = 0;
  *allocatedP = 0;
  if (!validQuotaType(type))
    return E_INVAL;
  if (!quotaInstalled[type])
    return E_OK;
  quotaOn[type] = 1;
  QuotaHashTab *tabP = entryTab[type];
  int32_t count = 0;
  for (QuotaEntry *e = tabP->get_first_entry_and_hold(); e != nullptr;)
  {
    e->acquireMutex();
    (void)e->NeedsToBeSent(nullptr, 1, 1);
    e->releaseMutex();
    count++;
    QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
    tabP->relHold(e);
    e = nextP;
  }
  if (count == 0)
    return E_OK;
  auto *recs = new (std::nothrow) QuotaShare[static_cast<size_t>(count)]();
  if (recs == nullptr)
    return E_NOMEM;
  // Entries made since the count are not marked and take no record.
  int32_t n = 0;
  for (QuotaEntry *e = tabP->get_first_entry_and_hold(); e != nullptr;)
  {
    e->acquireMutex();
    if (e->needsSend && n < count)
    {
      e->FetchUpdate(&recs[n++], type, 1);
      e->needsSend = 0;
    }
    e->releaseMutex();
    QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
    tabP->relHold(e);
    e = nextP;
  }
  *recordsP = recs;
  *countP = n;
  *allocatedP = 1;
  return E_OK;
}

Errno QuotaClt::QuotaOff(int type)
{
  if (validQuotaType(type) && quotaInstalled[type])
    quotaOn[type] = 0;
  return E_OK;
}

Errno QuotaClt::DefQuotaOnOff(int type, unsigned on)
{
  if (validQuotaType(type) && quotaInstalled[type])
    defaultQuotaOn[type] = on == 1 ? 1 : 0;
  return E_OK;
}

bool QuotaClt::kindSwitches(int kind, bool *enforcedP, bool *defaultsP) const
{
  *enforcedP = *defaultsP = false;
  if (!validQuotaType(kind) || !quotaInstalled[kind])
    return false;
  *enforcedP = quotaOn[kind] == 1;
  *defaultsP = defaultQuotaOn[kind] == 1;
  return true;
}

Errno QuotaClt::SyncQuotaClt()
{
  acquireUpdQuoMgrFlag();
  onlineCheckMutex.acquire();
  if (onlineQuotacheckRunning)
  {
    onlineCheckMutex.release();
    releaseUpdQuoMgrFlag();
    return E_OK;
  }
  int32_t count = 0;
  for (int t = 0; t < MAXQUOTAS; t++)
    for (QuotaEntry *e = entryTab[t]->get_first_entry_and_hold(); e != nullptr;)
    {
      if (e->NeedsToBeSent(nullptr, 0, e->decrSyncdCounter(0) ? 1 : 0))
        count++;
      QuotaEntry *nextP = entryTab[t]->get_next_entry_and_hold(e->quotaId);
      entryTab[t]->relHold(e);
      e = nextP;
    }
  if (count == 0)
  {
    onlineCheckMutex.release();
    releaseUpdQuoMgrFlag();
    return E_OK;
  }
  auto *recs = new (std::nothrow) QuotaShare[static_cast<size_t>(count)]();
  if (recs == nullptr)
  {
    onlineCheckMutex.release();
    releaseUpdQuoMgrFlag();
    return E_NOMEM;
  }
  // Entries that became changed since the count wait for the next sync.
  int32_t n = 0;
  for (int t = 0; t < MAXQUOTAS; t++)
    for (QuotaEntry *e = entryTab[t]->get_first_entry_and_hold(); e != nullptr;)
    {
      e->acquireMutex();
      if (e->needsSend && n < count)
      {
        e->FetchUpdate(&recs[n++], t, e->syncdCounter == 0 ? 1 : 0);
        e->needsSend = 0;
      }
      e->releaseMutex();
      QuotaEntry *nextP = entryTab[t]->get_next_entry_and_hold(e->quotaId);
      entryTab[t]->relHold(e);
      e = nextP;
    }
  onlineCheckMutex.release();
  const int32_t head[2] = {n, 0};
  Errno err = E_OK;
  if (n > 0)
    err = callMgr(quotaMsgSyncClt, head, static_cast<int>(sizeof head), recs, static_cast<int>(sizeof(QuotaShare)) * n,
                  nullptr, 0, nullptr, false);
  // A refused batch (no manager known, a manager not yet ready) would
  // otherwise lose the usage it carried.
  if (err != E_OK)
    putBackUnsent(recs, n);
  delete[] recs;
  releaseUpdQuoMgrFlag();
  return err;
}

void QuotaClt::putBackUnsent(const QuotaShare *recs, int32_t n)
{
  for (int32_t i = 0; i < n; i++)
  {
    const QuotaShare &r = recs[i];
    QuotaEntry *e = entryTab[r.type]->findAndHold(r.quoId, 0);
    if (e == nullptr)
      continue;
    e->acquireMutex();
    e->blockUsage += r.blockUsage;
    e->inodeUsage += r.inodeUsage;
    e->blockHardLimit += r.blockShare;
    e->inodeHardLimit += r.inodeShare;
    e->releaseMutex();
    entryTab[r.type]->relHold(e);
  }
}

Errno QuotaClt::endType(int type)
{
  QuotaHashTab *tabP = entryTab[type];
  QuotaEntry *e = tabP->get_first_entry_and_hold();
  while (e != nullptr)
  {
    if (e->markedToDelete)
    {
      QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
      tabP->relHold(e);
      e = nextP;
      continue;
    }
    e->acquireMutex();
    QuotaShare last{e->quotaId, type, e->blockHardLimit, e->blockUsage - e->blockUsageSent, e->inodeHardLimit,
                    e->inodeUsage - e->inodeUsageSent};
    e->releaseMutex();
    QuotaShare shadow;
    const bool withShadow = shadowRecordFor(type, e->quotaId, &shadow, false) == E_OK;
    Errno err = callMgr(quotaMsgEndClient, &last, static_cast<int>(sizeof last), withShadow ? &shadow : nullptr,
                        withShadow ? static_cast<int>(sizeof shadow) : 0, nullptr, 0, nullptr, false);
    if (err != E_OK)
    {
      tabP->relHold(e);
      return err;
    }
    // What went is no longer this node's.
    e->acquireMutex();
    e->blockHardLimit -= last.blockShare;
    e->inodeHardLimit -= last.inodeShare;
    e->blockUsageSent += last.blockUsage;
    e->inodeUsageSent += last.inodeUsage;
    e->releaseMutex();
    QuotaEntry *nextP = tabP->get_next_entry_and_hold(e->quotaId);
    tabP->markToDelete(e);
    tabP->relHold(e);
    e = nextP;
  }
  return E_OK;
}

Errno QuotaClt::endQuotaClient()
{
  acquireUpdQuoMgrFlag();
  for (;;)
  {
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      Errno err = endType(t);
      if (err != E_OK)
      {
        releaseUpdQuoMgrFlag();
        return err;
      }
    }
    bool left = false;
    for (int t = 0; t < MAXQUOTAS; t++)
    {
      entryTab[t]->waitUntilMarkedEntsGone();
      left = left || entryTab[t]->entries() > 0;
    }
    if (!left)
      break;
  }
  clean = 1;
  releaseUpdQuoMgrFlag();
  return E_OK;
}

void QuotaClt::dump(int cede) const
{
  dprintf("\nDump Quota Client for SG %s\n", sgP->getFullName());
  dprintf("  clean %d; onlineQuotacheckRunning %d; currCheckRegion %d; currCheckSegment %d\n", clean,
          onlineQuotacheckRunning, currCheckRegion, currCheckSegment);
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    dprintf("  quota type %d: enabled %d; on %d; default quotas %d\n", t, static_cast<int>(quotaInstalled[t]),
            static_cast<int>(quotaOn[t]), static_cast<int>(defaultQuotaOn[t]));
    if (entryTab[t] != nullptr)
    {
      dprintf("\n      quota entry table:\n");
      entryTab[t]->dump(0, cede);
    }
    if (shadowTab[t] != nullptr)
    {
      dprintf("\n      quota shadow entry table\n");
      shadowTab[t]->dump(0, cede);
    }
  }
  dprintf("\n");
}
