// What one file system operation holds and gives back: its stripe group in
// use, the blocks of its file with their block and byte-range locks, and
// the whole file's byte range (FSOperation.h).
#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The option flags this context consumes; the rest go to the lock manager.
constexpr int ownFlags = fsoFetchBlock | fsoRangeRo | fsoRangeXw | fsoFlushFlag;

BRL *brlOf(OpenFile *ofP)
{
  return &ofP->brl;
}

}  // namespace

FSOperation::FSOperation()
  : sgP(nullptr), fsOfP(nullptr), nBuffs(0), activeBuff(-1), nRangesLocked(0), brLock(br_nl), range{0, 0},
    brHandle(nullptr), dmLockMode(lm_nl), lockmode(lm_nl), bgP(nullptr), bufLock(lm_nl)
{
  for (fsBuff &f : fsBuffTab)
  {
    f.brHandle = nullptr;
    f.fsbReset();
  }
}

FSOperation::~FSOperation()
{
  LOGASSERT_TEXT(lockmode == lm_nl, "lockmode == LkObj::nl");
  LOGASSERT_TEXT(dmLockMode == lm_nl, "dmLockMode == LkObj::nl");
  LOGASSERT_TEXT(bgP == nullptr, "bgP == __null");
  LOGASSERT_TEXT(bufLock == lm_nl, "bufLock == LkObj::nl");
  LOGASSERT_TEXT(nRangesLocked == 0, "nRangesLocked == 0");
  LOGASSERT_TEXT(brLock == br_nl, "brLock == BRLock::nl");
  if (sgP != nullptr)
    sgP->EndUse();
}

Errno FSOperation::CheckSGUse(StripeGroup *sgArgP)
{
  if (sgArgP == nullptr || !sgArgP->formatted || !sgArgP->sgOpen || sgArgP->fsP.isNull())
    return E_STALE;
  if (sgArgP->isPanicked())
    return E_PANIC;
  sgP = sgArgP;
  sgP->BeginUse();
  if (sgP->isPanicked())
  {
    sgP->EndUse();
    sgP = nullptr;
    return E_PANIC;
  }
  return E_OK;
}

void FSOperation::makeActive(int slot)
{
  activeBuff = slot;
  bgP = fsBuffTab[slot].bdP;
  bufLock = fsBuffTab[slot].bufLock;
}

Errno FSOperation::acquireBuffer(int64_t blockNum, int mode, OpenFile *ofP, int flags)
{
  if (fsOfP == nullptr)
    fsOfP = ofP;
  LOGASSERT_TEXT(fsOfP == ofP, "fsOfP == ofP");

  // The slot: the one holding the block, else the lowest free one.
  int slot = -1;
  if (activeBuff == -1)
  {
    LOGASSERT_TEXT(nBuffs == 0, "nBuffs == 0");
    slot = 0;
    LOGASSERT_TEXT(fsBuffTab[0].dataBlockNum == -1, "fsbP->dataBlockNum == -1");
  }
  else
  {
    LOGASSERT_TEXT(nBuffs > 0, "nBuffs > 0");
    for (int i = 0; i < nSlots && slot < 0; i++)
      if (fsBuffTab[i].dataBlockNum == blockNum)
        slot = i;
    for (int i = 0; i < nSlots && slot < 0; i++)
      if (fsBuffTab[i].dataBlockNum == -1)
        slot = i;
  }
  fsBuff *fsbP = slot < 0 ? nullptr : &fsBuffTab[slot];
  LOGASSERT_TEXT(fsbP != nullptr, "fsbP != __null");

  // The block's byte range: at most one block range lock at a time, none
  // under the whole file's.
  bool tookRange = false;
  if (flags & (fsoRangeRo | fsoRangeXw))
  {
    bool xw = (flags & fsoRangeXw) != 0;
    int64_t bs = ofP->metadata.getDataBytesPerFileBlock();
    if (fsbP->brLock == br_nl && nRangesLocked > 0)
      return E_NEED_RANGE;
    if (brLock != br_nl)
    {
      LOGASSERT_TEXT(!xw || brLock == br_xw, "brLock == BRLock::xw");
      LOGASSERT_TEXT(bs > 0 && range.start <= static_cast<uint64_t>(blockNum * bs) &&
                       range.end >= static_cast<uint64_t>(blockNum * bs + bs - 1),
                     "range covers the block");
    }
    else if (fsbP->brLock != br_nl)
    {
      LOGASSERT_TEXT(fsbP->rangeHold > 0 || fsbP->bufLock != lm_nl,
                     "fsbP->rangeHold > 0 || fsbP->bufLock != LkObj::nl");
      LOGASSERT_TEXT(!xw || fsbP->brLock == br_xw, "fsbP->brLock == BRLock::xw");
    }
    else
    {
      LOGASSERT_TEXT(bs != -1, "dataBytesPerFileBlock != -1");
      BRL *brlP = brlOf(ofP);
      int lm = xw ? br_xw : br_ro;
      ByteRange r{static_cast<uint64_t>(blockNum * bs), static_cast<uint64_t>(blockNum * bs + bs - 1)};
      Errno err = brlP->brLock(r, lm, &fsbP->brHandle, 0, 0, nullptr);
      if (err != E_OK)
        return err;
      fsbP->brLock = lm;
      fsbP->range = r;
      tookRange = true;
    }
  }

  Errno err = E_OK;
  bool tookFlush = false;
  if (flags & fsoFlushFlag)
  {
    err = ofP->AcquireFlushFlag(0, 0);
    tookFlush = err == E_OK;
  }

  // The block lock, unless the slot holds it already.
  bool slotWasFree = fsbP->dataBlockNum == -1;
  // The slot takes the block in the mode the lock gave.
  auto fillSlot = [&](BufferDesc *bdP, int got) {
    fsbP->bdP = bdP;
    fsbP->bufLock = got;
    if (slotWasFree)
    {
      fsbP->dataBlockNum = blockNum;
      nBuffs++;
    }
  };
  if (err == E_OK && !slotWasFree && fsbP->bufLock != lm_nl)
  {
    LOGASSERT_TEXT(fsbP->bufLock == mode || fsbP->bufLock == lm_lx,
                   "fsbP->bufLock == lm || fsbP->bufLock == LkObj::lx");
  }
  else if (err == E_OK && (flags & fsoFetchBlock))
  {
    BufferDesc *bdP = nullptr;
    int got = mode;
    err = ofP->acquireBuffer(blockNum, &bdP, &got, flags);
    if (err == E_OK)
      fillSlot(bdP, got);
  }
  else if (err == E_OK)
  {
    LOGASSERT_TEXT(!(flags & LO_CREAT), "!(flags & 0x001)");
    LOGASSERT_TEXT(sgP != nullptr, "sgP != __null");
    CacheObj *cP = nullptr;
    err = gblFS()->BufferHTP->lookupAndHold(&cP, bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), blockNum),
                                            sgP, 0);
    if (err == E_OK)
    {
      auto *bdP = static_cast<BufferDesc *>(cP);
      int got = lm_nl;
      err = bdP->bufLk.lock_pelix_m(bdP, mode, &got, flags & ~ownFlags, 0);
      if (err == 307)  // the lock manager gave the mutex up
        bdP->mutex.acquire();
      else if (err == E_OK && !bdP->isCached())
      {
        bdP->bufLk.unlock_pelix_m(bdP, got);
        err = KovaErrno(ENOENT);
      }
      bdP->cacheObjReleM();
      if (err == E_OK)
        fillSlot(bdP, got);
    }
  }

  if (err != E_OK)
  {
    if (tookFlush)
      ofP->ReleaseFlushFlag(0);
    if (tookRange)
    {
      brlOf(ofP)->brUnlock(fsbP->range, fsbP->brLock, fsbP->brHandle);
      fsbP->brLock = br_nl;
      fsbP->range = ByteRange{0, 0};
    }
    return err;
  }
  makeActive(slot);
  if (tookRange)
    nRangesLocked++;
  return E_OK;
}

void FSOperation::relBuff(int slot, uint32_t done, int keepMode, uint32_t keepRange)
{
  fsBuff *fsbP = &fsBuffTab[slot];
  if (fsbP->dataBlockNum == -1)
    return;
  if (fsbP->bufLock != lm_nl)
  {
    BufferDesc *bdP = fsbP->bdP;
    if (done && bdP->isCached() && !bdP->isPrefetch() && !bdP->isWritebehind())
    {
      GlobalFS *gP = gblFS();
      gP->prefetchListMutex.acquire();
      if (!bdP->isPrefetch() && !bdP->isWritebehind())
        bdP->moveToDoneM();
      gP->prefetchListMutex.release();
    }
    if (keepMode != fsbP->bufLock)
    {
      int got = lm_nl;
      // A weaker mode is always granted; should the change fail, the lock
      // goes rather than stays in a mode nobody records.
      if (keepMode == lm_nl || bdP->bufLk.change_lock_pelix(bdP, fsbP->bufLock, keepMode, &got, 0, 0) != E_OK)
        bdP->bufLk.unlock_pelix(bdP, fsbP->bufLock);
    }
    fsbP->bufLock = lm_nl;
    if (slot == activeBuff)
      bufLock = lm_nl;
  }
  if (keepRange)
    fsbP->rangeHold++;
  if (fsbP->rangeHold == 0)
  {
    if (fsbP->brLock != br_nl)
    {
      brlOf(fsOfP)->brUnlock(fsbP->range, fsbP->brLock, fsbP->brHandle);
      nRangesLocked--;
    }
    fsbP->fsbReset();
    nBuffs--;
    LOGASSERT_TEXT(nBuffs >= 0, "nBuffs >= 0");
  }
}

void FSOperation::clearActive()
{
  activeBuff = -1;
  bgP = nullptr;
  bufLock = lm_nl;
  for (int i = 0; i < nSlots; i++)
    if (fsBuffTab[i].dataBlockNum != -1)
    {
      makeActive(i);
      return;
    }
}

void FSOperation::releaseBuffer(uint32_t done, int keepMode)
{
  LOGASSERT_TEXT(activeBuff != -1, "activeBuff != -1");
  relBuff(activeBuff, done, keepMode, 0);
  clearActive();
}

Errno FSOperation::deallocActiveBlock()
{
  Errno err = bgP->deallocDataBlock();
  if (err != E_OK && err != E_BUSY)
    return err;
  if (!bgP->isPrefetch() && !bgP->isWritebehind())
  {
    bgP->cleanBuffer(1);
    releaseBuffer(0, lm_nl);
  }
  return E_OK;
}

void FSOperation::releaseBuffer(int64_t blockNum, uint32_t done, int keepMode, uint32_t keepRange)
{
  for (int i = 0; i < nSlots; i++)
    if (fsBuffTab[i].dataBlockNum == blockNum)
    {
      relBuff(i, done, keepMode, keepRange);
      if (i == activeBuff)
        clearActive();
      return;
    }
}

void FSOperation::downgradeBufLock(int64_t blockNum, int finalMode)
{
  for (int i = 0; i < nSlots; i++)
  {
    fsBuff *fsbP = &fsBuffTab[i];
    if (fsbP->dataBlockNum != blockNum || fsbP->bufLock == lm_nl || fsbP->bufLock == finalMode)
      continue;
    int got = fsbP->bufLock;
    fsbP->bdP->bufLk.downgrade_lock_pelix(fsbP->bdP, fsbP->bufLock, finalMode, &got);
    fsbP->bufLock = got;
    if (i == activeBuff)
      bufLock = got;
    return;
  }
}

void FSOperation::relAllBuffers(uint32_t keepRanges)
{
  for (int i = 0; i < nSlots; i++)
  {
    if (!keepRanges)
      fsBuffTab[i].rangeHold = 0;
    relBuff(i, 0, lm_nl, keepRanges && fsBuffTab[i].rangeHold == 0 && fsBuffTab[i].brLock != br_nl);
  }
  if (!keepRanges && brLock != br_nl)
  {
    brlOf(fsOfP)->brUnlock(range, brLock, brHandle);
    brLock = br_nl;
    range = ByteRange{0, 0};
  }
  clearActive();
}

Errno FSOperation::lockRange(int mode)
{
  LOGASSERT_TEXT(brLock == br_nl, "brLock == BRLock::nl");
  LOGASSERT_TEXT(fsOfP != nullptr, "fsOfP != __null");
  relAllBuffers(0);
  BRL *brlP = brlOf(fsOfP);
  Errno err = brlP->brLock(WholeFileRange, mode, &brHandle, 0, 0, nullptr);
  if (err != E_OK)
    return err;
  brLock = mode;
  range = WholeFileRange;
  return E_OK;
}

void FSOperation::changeBufLockToXw(BufferDesc *bdP)
{
  LOGASSERT_TEXT(((lm_ww & ~bufLock & 0x3F) == 0), "(((LkObj::ww) & ~(opP->bufLock) & 0x3F) == 0)");
  if (bufLock == lm_xw || bufLock == lm_lx)
    return;
  // The block lock object changes only when this operation's slot holds
  // it; a caller that lent the operation just its mode records the mode.
  if (activeBuff != -1 && fsBuffTab[activeBuff].bdP == bdP && fsBuffTab[activeBuff].bufLock == bufLock)
  {
    int got = bufLock;
    if (bdP->bufLk.change_lock_pelix(bdP, bufLock, lm_xw, &got, 0, 0) != E_OK)
      return;
    fsBuffTab[activeBuff].bufLock = got;
    bufLock = got;
    return;
  }
  bufLock = lm_xw;
}
