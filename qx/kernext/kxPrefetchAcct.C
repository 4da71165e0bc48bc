// The prefetch bookkeeping of the full read and write paths (see
// kxPrefetchAcct.h).
#include "qx/kernext/kxPrefetchAcct.h"

#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/PrefetchState.h"
#include "qx/kernext/kxWrite.h"

Errno kxPrefetchAccess(KxPrefetchAcct *aP, bool isRead, bool recordHistory, int64_t offset, int64_t count,
                       int64_t fileLastBlock, int32_t *hintP)
{
  *hintP = 0;
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_STALE;
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  OpenInstance *oiP = aP->oiP;
  PrefetchState &pre = oiP->pre;
  const int64_t block = aP->shift != 0 ? offset >> aP->shift : offset / aP->blockSize;
  bool changed = false;
  int32_t hint = 0;
  if (recordHistory)
    changed = pre.updateAccessHistoryM(isRead, offset, block, count, aP->blockSize, &hint);
  aP->large = pre.getAccessPattern() == accRandom && count >= 3 * int64_t{aP->blockSize};
  if (changed || aP->large)
  {
    if (pre.getAccessPattern() == accRandom)
      err = oiP->releaseOwnedBuffersM(false);
    if (err == E_OK)
      pre.initPrefetchStrategyM(aP->blockSize, aP->shift);
  }
  if (err == E_OK)
  {
    const bool largeWrite = !isRead && recordHistory && pre.isLastAccessLargeWriteM(aP->blockSize, aP->shift);
    oiP->changeActiveM(aP->start, largeWrite, fileLastBlock);
    aP->pattern = pre.getAccessPattern();
    aP->isActive = oiP->active != 0;
  }
  gP->prefetchListMutex.release();
  if (err != E_OK)
    return err;
  if (aP->pattern == accStrided)
    pre.findBlocksOfNextAccess(&aP->nextFirstBlock, &aP->nextNBlocks, aP->blockSize, aP->shift);
  *hintP = hint > 0 ? hint : 0;
  return E_OK;
}

Errno kxPrefetchClaim(KxPrefetchAcct *aP, BufferDesc *bdP)
{
  if (!aP->isActive || bdP->ownerInstP.get() == aP->oiP)
    return E_OK;
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  aP->oiP->claimBufferM(bdP);
  gP->prefetchListMutex.release();
  return E_OK;
}

Errno kxPrefetchBlockDone(KxPrefetchAcct *aP, BufferDesc *bdP, int64_t block, bool blockFinished, int64_t fileSize)
{
  bool done = false;
  switch (aP->pattern)
  {
    case accSequential:
      done = blockFinished;
      break;
    case accRandom:
      done = aP->large;
      break;
    case accStrided:
      done = block < aP->nextFirstBlock || block >= aP->nextFirstBlock + aP->nextNBlocks;
      break;
    default:
      // A fuzzy sequential reader finishes its window's blocks late; its
      // buffers stay its own until it closes or changes pattern.
      break;
  }
  if (!done)
    return E_OK;
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  const bool wasBehind = bdP->whichBufList == wbList;
  aP->oiP->doneWithBufferM(bdP, fileSize, false);
  const bool behind = !wasBehind && bdP->whichBufList == wbList;
  gP->prefetchListMutex.release();
  if (behind)
    __atomic_add_fetch(&kWriteStats.writebehind, 1u, __ATOMIC_RELAXED);
  aP->wakeDue = true;
  return E_OK;
}

void kxPrefetchWake(KxPrefetchAcct *aP)
{
  if (!aP->wakeDue)
    return;
  aP->wakeDue = false;
  GlobalFS *gP = gblFS();
  if (gP->prefetchListMutex.kAcquire() != E_OK)
    return;
  gP->wakePrefetchWorkerM();
  gP->prefetchListMutex.release();
}

void kxPrefetchEnd(KxPrefetchAcct *aP)
{
  if (!aP->large || aP->oiP == nullptr)
    return;
  GlobalFS *gP = gblFS();
  if (gP->prefetchListMutex.kAcquire() != E_OK)
    return;
  aP->oiP->pre.resetAccToRandomM(aP->oiP);
  gP->prefetchListMutex.release();
}

void kxFastPathAccess(OpenInstance *oiP, bool isRead, int64_t offset, int64_t block, int64_t len)
{
  PrefetchState &pre = oiP->pre;
  pre.prev2Offset = pre.prev1Offset;
  pre.prev2Block = pre.prev1Block;
  pre.prev2Len = pre.prev1Len;
  pre.prev1Offset = offset;
  pre.prev1Block = block;
  pre.prev1Len = len;
  if (isRead)
    pre.preFlags |= PRE_PREV1_IS_READ;
  else
    pre.preFlags = static_cast<uint16_t>(pre.preFlags & ~PRE_PREV1_IS_READ);
}
