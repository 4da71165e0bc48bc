// The quota client's side of an online quota check: the steps the manager
// sends (start, the region being walked, the end of the walk, the clean
// up), the test whether an inode lies behind the walk, and the shadow
// tables in which the changes of such inodes are kept until the end of the
// walk (see QuotaClt.h).
//
// Once the walk is over every inode lies behind it: from the end step to
// the clean up a change is kept in the shadow tables as well, and goes
// with every later report of its account, so that a report the manager
// receives before its merge is counted in the recount too, and one after
// the merge only in its entry.  A change to a passed inode made before
// the end step goes once in the end step's shadow record.
#include <string.h>

#include <new>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The manager's answer to a position query: its slot, region and segment.
struct CheckPosAnswer
{
  int32_t pos, region, segment;
};
static_assert(sizeof(CheckPosAnswer) == 12 && offsetof(CheckPosAnswer, segment) == 8);

}  // namespace

Errno QuotaClt::oneMgrCall(int msgType, const void *r1, int l1, const void *r2, int l2, void *ansP, int room,
                           int *lenP)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  if (mgrDataP == nullptr)
    return E_NOT_MANAGER;
  NodeAddr mgr;
  int32_t cc = 0;
  mgrDataP->clientMutex.acquire();
  Errno err = mgrDataP->sgm_rpc_start(&mgr, &cc, E_OK, 0);
  mgrDataP->clientMutex.release();
  if (err != E_OK)
    return err;
  const char *name = sgP->getName();
  QxcReply r;
  r.clear();
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(QuotaService, QuotaVersion), msgType, 1, &mgr, &r, nullptr,
                  static_cast<int>(strlen(name) + 1), name, l1, r1, l2, r2, QXC_PL_END);
  if (r.status == QxcReply::success)
  {
    if (lenP != nullptr)
      *lenP = 0;
    if (ansP != nullptr && r.reply_data != nullptr && r.reply_len >= room)
    {
      memcpy(ansP, r.reply_data, static_cast<size_t>(room));
      QuotaMsgView v(quotaReplyLayout(msgType), static_cast<char *>(ansP), static_cast<size_t>(room));
      if (v.cnvmsg(r.peer) == E_OK && lenP != nullptr)
        *lenP = room;
    }
  }
  else if (r.status == QxcReply::node_failed)
    err = E_NODE_FAILED;
  else
    err = r.err != E_OK ? r.err : E_IO;
  qxcFreeReplyData(1, &r);
  if (err == E_NODE_FAILED)
    cleanupAfterSGMgrFailure();
  return err;
}

Errno QuotaClt::InitiateShadowTables()
{
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    if (shadowTab[t] != nullptr)
      continue;
    shadowTab[t] = new (std::nothrow) QuotaHashTab(QuotaHashBuckets);
    if (shadowTab[t] == nullptr)
    {
      for (int k = 0; k < MAXQUOTAS; k++)
      {
        delete shadowTab[k];
        shadowTab[k] = nullptr;
      }
      return E_NOMEM;
    }
  }
  return E_OK;
}

Errno QuotaClt::beginCheckLocked(int32_t region, int32_t segment, int32_t pos)
{
  onlineQuotacheckRunning = 1;
  walkOver = 0;
  currCheckRegion = region;
  currCheckSegment = segment;
  currCheckPos = pos;
  Errno err = InitiateShadowTables();
  if (err != E_OK)
  {
    // Nothing may record into tables that are not there.
    onlineQuotacheckRunning = 0;
    currCheckRegion = currCheckSegment = currCheckPos = -1;
  }
  return err;
}

Errno QuotaClt::StartOnlineQuotacheck()
{
  acquireUpdQuoMgrFlag();
  onlineCheckMutex.acquire();
  if (onlineQuotacheckRunning)
  {
    onlineCheckMutex.release();
    releaseUpdQuoMgrFlag();
    return E_OK;
  }
  Errno err = beginCheckLocked(-1, -1, -1);
  onlineCheckMutex.release();
  // Every account gives back what it does not hold reserved.
  for (int t = 0; err == E_OK && t < MAXQUOTAS; t++)
    for (QuotaEntry *e = entryTab[t]->get_first_entry_and_hold(); e != nullptr;)
    {
      e->acquireMutex();
      QuotaShare back{e->quotaId, t, e->blockHardLimit - e->blockNotApplied, 0,
                      e->inodeHardLimit - e->inodeNotApplied, 0};
      e->blockHardLimit = e->blockNotApplied;
      e->inodeHardLimit = e->inodeNotApplied;
      e->releaseMutex();
      err = callMgr(quotaMsgRelinquish, &back, static_cast<int>(sizeof back), nullptr, 0, nullptr, 0, nullptr, true);
      if (err == E_NOENT_QUOTA)
        err = E_OK;
      if (err != E_OK)
      {
        // The manager did not take it: the share is still this node's.
        e->acquireMutex();
        e->blockHardLimit += back.blockShare;
        e->inodeHardLimit += back.inodeShare;
        e->releaseMutex();
        entryTab[t]->relHold(e);
        break;
      }
      QuotaEntry *nextP = entryTab[t]->get_next_entry_and_hold(e->quotaId);
      entryTab[t]->relHold(e);
      e = nextP;
    }
  releaseUpdQuoMgrFlag();
  return err;
}

Errno QuotaClt::LockInodeRegion(int32_t region, int32_t segment)
{
  onlineCheckMutex.acquire();
  if (onlineQuotacheckRunning)
  {
    currCheckRegion = region;
    currCheckSegment = segment;
    currCheckPos = -1;
  }
  onlineCheckMutex.release();
  return E_OK;
}

Errno QuotaClt::beforeCurrentQuotacheckPos(int32_t region, int32_t segment, int32_t pos, uint32_t *beforeP,
                                           uint32_t mutexHeld)
{
  if (!mutexHeld)
    onlineCheckMutex.acquire();
  *beforeP = 1;
  Errno err = E_OK;
  // Nothing is behind a check that does not run or whose position is not
  // known yet.
  const bool known = onlineQuotacheckRunning && (walkOver || currCheckSegment != -1 || currCheckRegion != -1);
  bool ask = false;
  if (!known)
    *beforeP = 1;
  else if (walkOver)
    *beforeP = 0;
  else if (segment < currCheckSegment || (segment == currCheckSegment && region < currCheckRegion))
    *beforeP = 0;
  else if (segment > currCheckSegment || region > currCheckRegion)
    *beforeP = 1;
  else if (pos < currCheckPos)
    *beforeP = 0;
  else
    ask = true;
  if (ask)
  {
    // In the region being counted, at or after the known slot: the
    // manager marks the slot and says where its walk is.
    onlineCheckMutex.release();
    const int32_t req[3] = {region, segment, pos};
    CheckPosAnswer ans{};
    int len = 0;
    err = oneMgrCall(quotaMsgGetQuotaCheckPos, req, static_cast<int>(sizeof req), nullptr, 0, &ans,
                     static_cast<int>(sizeof ans), &len);
    onlineCheckMutex.acquire();
    if (err == E_OK && len < static_cast<int>(sizeof ans))
      err = E_INVAL;
    if (err == E_OK && ans.pos == -1 && ans.region == -1 && ans.segment == -1)
      *beforeP = 0;
    else if (err == E_OK)
    {
      if (ans.region == currCheckRegion && ans.segment == currCheckSegment && ans.pos > currCheckPos)
        currCheckPos = ans.pos;
      *beforeP = ans.region == region && ans.segment == segment && ans.pos < pos ? 1 : 0;
    }
  }
  if (!mutexHeld)
    onlineCheckMutex.release();
  return err;
}

Errno QuotaClt::AddToShadowTable(uint32_t id, int type, int64_t nBlocks, int32_t nInodes)
{
  if (!validQuotaType(type) || shadowTab[type] == nullptr)
    return E_NOMEM;
  QuotaHashTab *tabP = shadowTab[type];
  QuotaEntry *s = tabP->findAndHold(id, 0);
  if (s != nullptr)
  {
    s->acquireMutex();
    s->blockUsage += nBlocks;
    s->inodeUsage += nInodes;
    s->releaseMutex();
    tabP->relHold(s);
    return E_OK;
  }
  s = new (std::nothrow) QuotaEntry(id, -1, 0, 0, nBlocks, 0, 0, 0, nInodes, 0, 0, 0, 0);
  if (s == nullptr)
    return E_NOMEM;
  // The online-check mutex is held: no other thread makes this id's entry.
  Errno err = tabP->insert(s, 0, 0);
  if (err != E_OK)
    delete s;
  return err;
}

void QuotaClt::FixShadowTable(uint32_t uid, uint32_t gid, uint32_t filesetId, int64_t nBlocks, int32_t nInodes,
                              int32_t region, int32_t segment, int32_t pos)
{
  if (!onlineQuotacheckRunning)
    return;
  uint32_t before = 1;
  if (beforeCurrentQuotacheckPos(region, segment, pos, &before, 1) != E_OK)
    return;
  // The mutex was given up for the manager's answer: the check may have
  // ended meanwhile.
  if (!onlineQuotacheckRunning || before)
    return;
  const uint32_t ids[MAXQUOTAS] = {uid, gid, filesetId};
  for (int t = 0; t < MAXQUOTAS; t++)
    if (AddToShadowTable(ids[t], t, nBlocks, nInodes) != E_OK)
      return;
}

void QuotaClt::FixShadowTableBlockCount(OpenFile *ofP, int64_t nBlocks)
{
  if (ofP == nullptr || !onlineQuotacheckRunning)
    return;
  int32_t region = 0, segment = 0, pos = 0;
  if (SGInodeMap::inode2IAllocSeg(static_cast<int32_t>(ofP->getInodeNum()), sgP->sgDesc.imapLayout, &region,
                                  &segment, &pos) != E_OK)
    return;
  const FileMetadata &m = ofP->metadata;
  FixShadowTable(m.getOwnerUid(), m.getOwnerGid(), static_cast<uint32_t>(m.getFilesetId()), nBlocks, 0, region,
                 segment, pos);
}

bool QuotaClt::takeShadowRecord(int type, uint32_t id, QuotaShare *recP)
{
  *recP = QuotaShare{id, type, 0, 0, 0, 0};
  QuotaEntry *s = shadowTab[type] != nullptr ? shadowTab[type]->findAndHold(id, 0) : nullptr;
  if (s == nullptr)
    return false;
  s->acquireMutex();
  recP->blockUsage = s->blockUsage - s->blockUsageSent;
  recP->inodeUsage = s->inodeUsage - s->inodeUsageSent;
  s->blockUsageSent = s->blockUsage;
  s->inodeUsageSent = s->inodeUsage;
  s->releaseMutex();
  shadowTab[type]->relHold(s);
  return true;
}

Errno QuotaClt::EndOnlineQuotacheck()
{
  acquireUpdQuoMgrFlag();
  onlineCheckMutex.acquire();
  if (!onlineQuotacheckRunning)
  {
    onlineCheckMutex.release();
    releaseUpdQuoMgrFlag();
    return E_OK;
  }
  // From here every inode lies behind the walk.
  walkOver = 1;
  Errno err = E_OK;
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    if (!quotaInstalled[t])
      continue;
    for (QuotaEntry *e = entryTab[t]->get_first_entry_and_hold(); e != nullptr;)
    {
      e->acquireMutex();
      QuotaShare usage{e->quotaId, t, 0, e->blockUsage - e->blockUsageSent, 0, e->inodeUsage - e->inodeUsageSent};
      e->blockUsage = e->blockUsageSent = 0;
      e->inodeUsage = e->inodeUsageSent = 0;
      e->releaseMutex();
      QuotaShare shadow;
      (void)takeShadowRecord(t, e->quotaId, &shadow);
      const uint32_t id = e->quotaId;
      entryTab[t]->relHold(e);
      onlineCheckMutex.release();
      err = oneMgrCall(quotaMsgShadowUpdate, &usage, static_cast<int>(sizeof usage), &shadow,
                       static_cast<int>(sizeof shadow), nullptr, 0, nullptr);
      onlineCheckMutex.acquire();
      if (err == E_NODE_FAILED)
        break;
      if (!onlineQuotacheckRunning)
      {
        onlineCheckMutex.release();
        releaseUpdQuoMgrFlag();
        return err;
      }
      e = entryTab[t]->get_next_entry_and_hold(id);
    }
  }
  onlineCheckMutex.release();
  releaseUpdQuoMgrFlag();
  return err;
}

void QuotaClt::CleanCheckStructures()
{
  onlineCheckMutex.acquire();
  onlineQuotacheckRunning = 0;
  walkOver = 0;
  currCheckRegion = currCheckSegment = currCheckPos = -1;
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    delete shadowTab[t];
    shadowTab[t] = nullptr;
  }
  onlineCheckMutex.release();
}

Errno QuotaClt::shadowRecordFor(int type, uint32_t id, QuotaShare *recP, bool mustExist)
{
  onlineCheckMutex.acquire();
  bool have = onlineQuotacheckRunning != 0;
  if (have)
    have = takeShadowRecord(type, id, recP) || !mustExist;
  onlineCheckMutex.release();
  return have ? E_OK : E_NOENT;
}
