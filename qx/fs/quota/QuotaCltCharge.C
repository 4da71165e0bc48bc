// The quota client's local charging: reservations against the node's
// share, their commit or release, frees and the return of excess share,
// share requests and prefetches (see QuotaClt.h).
#include <string.h>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

const int64_t BlockPrefetch = 640;
const int32_t InodePrefetch = 20;
// A node keeps this much of its share after a large free.
const int64_t BlockCushion = 5120;
const int64_t BlockReturnAbove = 6400;
const int32_t InodeCushion = 160;
const int32_t InodeReturnAbove = 200;

// Taken and given back around every wait for share on an entry.
void beginShare(QuotaEntry *e)
{
  while (e->getShareIsActive)
    e->waitOnShareCond();
  e->getShareIsActive = 1;
}

void endShare(QuotaEntry *e)
{
  e->getShareIsActive = 0;
  e->bcastShareCond();
}

}  // namespace

bool quotaExempt(int type)
{
  const uint32_t f = currentQuotaFlags();
  return (f & (type == 0 ? 0x1u : 0x2u)) != 0;
}

bool QuotaClt::isQuotaFile(int32_t inodeNum, int32_t snapId) const
{
  if (inodeNum == -1)
    return false;
  if (snapId != 0)
    return sgP->isSnapQuotaFile(inodeNum, snapId);
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    const int32_t q = *quotaDescSlot(sgP, t);
    if (q > 0 && q == inodeNum)
      return true;
  }
  return false;
}

bool QuotaClt::isQuotaFile(int32_t inodeNum, int32_t snapId, int type) const
{
  if (!validQuotaType(type) || !quotaInstalled[type] || inodeNum == -1)
    return false;
  if (snapId != 0)
    return sgP->isSnapQuotaFile(inodeNum, snapId, type);
  const int32_t q = *quotaDescSlot(sgP, type);
  return q > 0 && q == inodeNum;
}

bool QuotaClt::NeedToCount(int32_t inodeNum, int32_t snapId) const
{
  const StripeGroupDesc &d = sgP->sgDesc;
  // The file system's own metadata files are never charged to anyone;
  // snapshots are not counted either.
  if (snapId != 0 || inodeNum == 0 || inodeNum == 1 || inodeNum == 2 || inodeNum == 4)
    return false;
  if (isQuotaFile(inodeNum, 0) || inodeNum == d.xAttrFileInode || inodeNum == d.policyInode)
    return false;
  if (sgP->isAllocSumFile(inodeNum) || d.isAllocMapInode(inodeNum))
    return false;
  return !(d.curFmtVersion > 901 && inodeNum != -1 && inodeNum == d.filesetMetadataFileInode);
}

Errno QuotaClt::GetLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes, int32_t inodeNum,
                              int32_t snapId)
{
  if (!validQuotaType(type) || nBlocks < 0 || nInodes < 0)
    return E_INVAL;
  if (!quotaInstalled[type])
    return E_OK;
  if (!NeedToCount(inodeNum, snapId))
    return E_QUOTA_NOT_COUNTED;
  const bool exempt = quotaExempt(type);
  Errno err = E_OK;
  QuotaEntry *e = entryTab[type]->findInsertAndHold(id, &err, nullptr);
  if (e == nullptr)
    return err;
  e->acquireMutex();
  e->updateSyncdCounter(1);
  clean = 0;
  beginShare(e);
  QuotaShare req{id, type, 0, 0, 0, 0};
  bool ask = false;
  if (nBlocks > 0 && e->blockNotApplied + nBlocks > e->blockHardLimit)
  {
    req.blockShare = e->blockHardLimit < 0 ? nBlocks - e->blockHardLimit : nBlocks;
    ask = true;
  }
  if (nInodes > 0 && static_cast<int64_t>(e->inodeNotApplied) + nInodes > e->inodeHardLimit)
  {
    req.inodeShare = e->inodeHardLimit < 0 ? nInodes - e->inodeHardLimit : nInodes;
    ask = true;
  }
  unsigned granted = 0;
  if (ask)
    err = sendQuotaShareRequest(e, &req, &granted);
  if (err == E_OK && nBlocks > 0)
  {
    if (e->blockNotApplied + nBlocks > e->blockHardLimit && !exempt)
      err = E_QUOTA_EXCEEDED;
    else
      e->blockNotApplied += nBlocks;
  }
  if (err == E_OK && nInodes > 0)
  {
    if (static_cast<int64_t>(e->inodeNotApplied) + nInodes > e->inodeHardLimit && !quotaExempt(type))
    {
      err = E_QUOTA_EXCEEDED;
      e->blockNotApplied -= nBlocks;
    }
    else
      e->inodeNotApplied += nInodes;
  }
  endShare(e);
  e->releaseMutex();
  entryTab[type]->relHold(e);
  return err;
}

Errno QuotaClt::sendQuotaShareRequest(QuotaEntry *e, QuotaShare *req, unsigned *grantedP)
{
  *grantedP = 0;
  // The share, then the granted word.
  char reply[sizeof(QuotaShare) + 4] = {};
  QuotaMgrAnswer ans{reply, static_cast<int>(sizeof reply), 0};
  e->releaseMutex();
  Errno err = callMgr(quotaMsgRequestShare, req, static_cast<int>(sizeof *req), nullptr, 0, nullptr, 0, &ans, true);
  e->acquireMutex();
  if (err != E_OK)
    return err;
  // A prefetch whose share never came asks again after this answer.
  e->prefetchPending = 0;
  QuotaShare share;
  uint32_t granted = 0;
  memcpy(&share, reply, sizeof share);
  memcpy(&granted, reply + sizeof share, sizeof granted);
  if (ans.len < static_cast<int>(sizeof reply) || share.quoId != req->quoId || share.type != req->type)
    return E_INVAL;
  if (granted)
  {
    // A grant is never negative: a manager that says otherwise is not
    // believed.
    if (share.blockShare > 0)
      e->blockHardLimit += share.blockShare;
    if (share.inodeShare > 0)
      e->inodeHardLimit += share.inodeShare;
  }
  *grantedP = granted ? 1 : 0;
  return E_OK;
}

Errno QuotaClt::FixLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes, uint32_t commit)
{
  if (!validQuotaType(type))
    return E_INVAL;
  if (!quotaInstalled[type])
    return E_OK;
  QuotaEntry *e = entryTab[type]->findAndHold(id, 0);
  if (e == nullptr)
    return E_NOENT_QUOTA;
  e->acquireMutex();
  e->blockNotApplied -= nBlocks;
  e->inodeNotApplied -= nInodes;
  if (commit)
  {
    e->blockUsage += nBlocks;
    e->inodeUsage += nInodes;
    e->blockHardLimit -= nBlocks;
    e->inodeHardLimit -= nInodes;
    if (e->inodeHardLimit < 0)
    {
      // An exempt thread overdrew the inode share: the manager learns the
      // usage at once.
      e->releaseMutex();
      (void)UpdateUsage(id, type, e);
      e->acquireMutex();
    }
    PrefetchLocalShare(e, type);
  }
  e->releaseMutex();
  entryTab[type]->relHold(e);
  return E_OK;
}

Errno QuotaClt::UpdateUsage(uint32_t id, int type, QuotaEntry *e)
{
  acquireUpdQuoMgrFlag();
  e->acquireMutex();
  QuotaShare rep{id, type, 0, e->blockUsage - e->blockUsageSent, 0, e->inodeUsage - e->inodeUsageSent};
  e->blockUsageSent = e->blockUsage;
  e->inodeUsageSent = e->inodeUsage;
  e->releaseMutex();
  QuotaShare shadow;
  const bool withShadow = shadowRecordFor(type, id, &shadow, true) == E_OK;
  Errno err = callMgr(quotaMsgUpdateUsage, &rep, static_cast<int>(sizeof rep), withShadow ? &shadow : nullptr,
                      withShadow ? static_cast<int>(sizeof shadow) : 0, nullptr, 0, nullptr, true);
  // A report the manager did not take (a close under way, no manager
  // known, a new manager not yet ready) stays unsent for the next one.
  if (err != E_OK)
  {
    e->acquireMutex();
    e->blockUsageSent -= rep.blockUsage;
    e->inodeUsageSent -= rep.inodeUsage;
    e->releaseMutex();
  }
  releaseUpdQuoMgrFlag();
  return err;
}

void QuotaClt::PrefetchLocalShare(QuotaEntry *e, int type)
{
  if (e->getShareIsActive || e->prefetchPending)
    return;
  const int64_t blocks = e->blockHardLimit - e->blockNotApplied < blockPrefetchThreshold ? BlockPrefetch : 0;
  // Taken unsigned: a negative inode remainder asks for nothing.
  const uint32_t inodeLeft = static_cast<uint32_t>(e->inodeHardLimit - e->inodeNotApplied);
  const int32_t inodes = inodeLeft < inodePrefetchThreshold ? InodePrefetch : 0;
  if (blocks == 0 && inodes == 0)
    return;
  QuotaShare req{e->quotaId, type, blocks, 0, inodes, 0};
  e->prefetchPending = 1;
  e->releaseMutex();
  bool asked = false;
  // One attempt: a prefetch that fails costs nothing but the next charge
  // asking itself.
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  NodeAddr mgr;
  int32_t cc = 0;
  Errno err = E_NOT_MANAGER;
  if (mgrDataP != nullptr)
  {
    mgrDataP->clientMutex.acquire();
    err = mgrDataP->sgm_rpc_start(&mgr, &cc, E_OK, 0);
    mgrDataP->clientMutex.release();
  }
  if (err == E_OK)
  {
    QxcReply r;
    r.clear();
    const char *name = sgP->getName();
    (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(QuotaService, QuotaVersion), quotaMsgPrefetchShare, 1, &mgr,
                    &r, nullptr, static_cast<int>(strlen(name) + 1), name, static_cast<int>(sizeof req), &req,
                    QXC_PL_END);
    if (r.status == QxcReply::node_failed)
      cleanupAfterSGMgrFailure();
    asked = r.status == QxcReply::success;
    qxcFreeReplyData(1, &r);
  }
  e->acquireMutex();
  if (!asked)
    e->prefetchPending = 0;
}

Errno QuotaClt::ReplyPrefetch(const QuotaShare *share, unsigned granted)
{
  if (!validQuotaType(share->type))
    return E_INVAL;
  QuotaEntry *e = entryTab[share->type]->findAndHold(share->quoId, 0);
  if (e == nullptr)
    return E_NOENT_QUOTA;
  e->acquireMutex();
  e->prefetchPending = 0;
  if (granted)
  {
    if (share->blockShare > 0)
      e->blockHardLimit += share->blockShare;
    if (share->inodeShare > 0)
      e->inodeHardLimit += share->inodeShare;
  }
  e->bcastShareCond();
  e->releaseMutex();
  entryTab[share->type]->relHold(e);
  return E_OK;
}

Errno QuotaClt::FreeLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes, int32_t inodeNum,
                               int32_t snapId)
{
  if (!validQuotaType(type))
    return E_INVAL;
  if (!quotaInstalled[type])
    return E_OK;
  if (!NeedToCount(inodeNum, snapId))
    return E_QUOTA_NOT_COUNTED;
  Errno err = E_OK;
  QuotaEntry *e = entryTab[type]->findInsertAndHold(id, &err, nullptr);
  if (e == nullptr)
    return err;
  e->acquireMutex();
  e->updateSyncdCounter(1);
  clean = 0;
  e->blockHardLimit += nBlocks;
  e->blockUsage -= nBlocks;
  e->inodeHardLimit += nInodes;
  e->inodeUsage -= nInodes;
  const int64_t blockLeft = e->blockHardLimit - e->blockNotApplied;
  const int64_t inodeLeft = static_cast<int64_t>(e->inodeHardLimit) - e->inodeNotApplied;
  const int64_t blocksBack = blockLeft > BlockReturnAbove ? blockLeft - BlockCushion : 0;
  const int32_t inodesBack = inodeLeft > InodeReturnAbove ? static_cast<int32_t>(inodeLeft - InodeCushion) : 0;
  if (blocksBack == 0 && inodesBack == 0)
  {
    e->releaseMutex();
    entryTab[type]->relHold(e);
    return E_OK;
  }
  e->blockHardLimit -= blocksBack;
  e->inodeHardLimit -= inodesBack;
  QuotaShare rep{id, type, blocksBack, e->blockUsage - e->blockUsageSent, inodesBack,
                 e->inodeUsage - e->inodeUsageSent};
  e->blockUsageSent = e->blockUsage;
  e->inodeUsageSent = e->inodeUsage;
  e->releaseMutex();
  err = callMgr(quotaMsgRelinquish, &rep, static_cast<int>(sizeof rep), nullptr, 0, nullptr, 0, nullptr, true);
  if (err == E_NOENT_QUOTA)
    err = E_OK;
  // Share and usage the manager did not take stay here for the next report.
  if (err != E_OK)
  {
    e->acquireMutex();
    e->blockHardLimit += blocksBack;
    e->inodeHardLimit += inodesBack;
    e->blockUsageSent -= rep.blockUsage;
    e->inodeUsageSent -= rep.inodeUsage;
    e->releaseMutex();
  }
  entryTab[type]->relHold(e);
  return err;
}
