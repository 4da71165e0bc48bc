// Taking buffer memory back: unbinding descriptors, oldest first, while
// more are bound than the limit allows (StealBufferDesc), and giving a
// descriptor's data buffer back to the page pool when the pool asks
// (StealDataBufferCallback).  Both end in cleanBuffer, which returns a
// descriptor to the free state.  getDatabuf, the other direction, attaches
// a data buffer of the block's size and keeps valid or dirty contents
// across the change.
//
// Nothing here waits for a busy buffer or file: every lock is tried
// without waiting, and what cannot be taken now is left for a later pass.
// The table mutex and "Prefetch list" are never held while a descriptor is
// recycled; holds keep descriptors alive while nothing is locked.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/MonotonicClock.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/OpenFile.h"
#include "qx/tm/Conflict.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/unpinnedAlloc.h"

namespace {

const int WaitStealShortSleep = 8205;  // "StealBufferDesc loop wrapping, short sleep"
const int WaitStealLongSleep = 8206;   // "StealBufferDesc loop wrapping, long sleep"
const double StealGiveUpSeconds = 1320.0;

double realNow() { return double(monotonicNs()) / 1e9; }

void realSleep(int ms, int reason, const char *text)
{
  Thread::delayFor(HiResTime(ms / 1000, (ms % 1000) * 1000000), reason, text);
}

void holdM(BufferDesc *bdP)
{
  bdP->mutex.acquire();
  bdP->cacheObjHoldM();
  bdP->mutex.release();
}

void rele(BufferDesc *bdP)
{
  bdP->mutex.acquire();
  bdP->cacheObjReleM();
}

bool hasAddrChange(const BufferDesc *bdP)
{
  return bdP->addrDirty || bdP->synchedStale;
}

// The buffer lock in lx without waiting: 0, or why not (54 when busy).
Errno tryLockLx(BufferDesc *bdP)
{
  bdP->mutex.acquire();
  int got = lm_nl;
  Errno err = bdP->bufLk.lock_pelix_m(bdP, lm_lx, &got, LK_NOWAIT, 0);
  bdP->mutex.release();
  return err;
}

void unlockLx(BufferDesc *bdP)
{
  bdP->bufLk.unlock_pelix(bdP, lm_lx);
}

// The file's inode lock in ro without waiting, from this node's token
// alone and never as lx; *gotP the mode to give back (none when the
// thread held one already).
Errno tryLockInodeRo(OpenFile *fileP, int *gotP)
{
  *gotP = lm_nl;
  fileP->mutex.acquire();
  Errno err = fileP->inodeLk.lock_pelix_m(fileP, lm_ro, gotP, LK_NOWAIT | LK_NO_TOKEN_CHANGE | LK_NO_LX, 0);
  fileP->mutex.release();
  return err;
}

}  // namespace

StealClock stealClock = {realNow, realSleep};

void resetStealClock()
{
  stealClock = StealClock{realNow, realSleep};
}

Errno StealBufferDesc()
{
  GlobalFS *gP = gblFS();
  BufferHashTab *htP = gP->BufferHTP.get();
  int pass = 0;
  double start = stealClock.now();
  auto withinLimit = [gP] {
    return __atomic_load_n(&gP->nCachedBufferDescs, __ATOMIC_SEQ_CST) <= gP->bufferDescLimit;
  };
  for (;;)
  {
    // Buffers nobody uses first.
    if (!gP->doneListHeadP.isNull())
    {
      gP->prefetchListMutex.acquire();
      BufferDesc *d = gP->doneListHeadP.get();
      if (d != nullptr)
      {
        holdM(d);
        while (d != nullptr && d->whichBufList == doneList)
        {
          LOGASSERT_TEXT(d->isCached(), "bufferDescP->isCached()");
          BufferDesc *n = d->nextBdOnListP.get();
          if (n != nullptr)
            holdM(n);
          gP->prefetchListMutex.release();
          d->recycleBufferDesc(pass);
          rele(d);
          if (withinLimit())
          {
            if (n != nullptr)
              rele(n);
            return E_OK;
          }
          gP->prefetchListMutex.acquire();
          d = n;
        }
      }
      gP->prefetchListMutex.release();
      if (d != nullptr)
        rele(d);
    }

    // Then every bound descriptor once, oldest first.
    htP->htMutex.acquire();
    for (int j = 0; j < __atomic_load_n(&gP->nCachedBufferDescs, __ATOMIC_SEQ_CST);)
    {
      BaseCacheObj *eP = htP->lruOldest(0);
      if (eP == &htP->lruListHead[0])
        break;
      // Rotate, so that one pass looks at each entry once.
      if (eP->getObjList() != LRU_NONE)
        htP->unlinkLRU(eP);
      htP->appendLRU(eP, 0);
      BufferDesc *bdP = static_cast<BufferDesc *>(static_cast<CacheObj *>(eP));
      if (bdP->cached)
      {
        holdM(bdP);
        htP->htMutex.release();
        bdP->recycleBufferDesc(pass);
        rele(bdP);
        htP->htMutex.acquire();
      }
      if (withinLimit())
      {
        htP->htMutex.release();
        return E_OK;
      }
      j++;
    }
    htP->htMutex.release();

    pass++;
    if (pass > 5 && htP->lruCount[0] == 0)
      return E_NOMEM;
    if (pass >= 5 && pass <= 99)
      stealClock.sleep(50, WaitStealShortSleep, "StealBufferDesc loop wrapping, short sleep");
    else if (pass >= 100)
    {
      if (stealClock.now() - start > StealGiveUpSeconds)
        LOGASSERT_TEXT(false, "More than 22 minutes searching for a buffer to steal");
      stealClock.sleep(1000, WaitStealLongSleep, "StealBufferDesc loop wrapping, long sleep");
    }
  }
}

void BufferDesc::recycleBufferDesc(int aggLevel)
{
  if (prefetched || writebehind)
    return;
  if (aggLevel == 0 && hasAddrChange(this))
    return;

  // From pass 4 on, a buffer whose new address is not committed yet has
  // its whole file written, when the file and its flush flag are free.
  // The write of the file's buffers commits their addresses (the flush
  // flag's holder does); without it a node whose file cache held more
  // files than it has descriptors waited here, a second at a time, until
  // something else wrote those files.
  OpenFile *fileP = ofP.get();
  int got = lm_nl;
  if (aggLevel > 3 && hasAddrChange(this) && fileP != nullptr && tryLockInodeRo(fileP, &got) == E_OK)
  {
    bool taken = false;
    bool holder = fileP->inodeFlushHolder != 0 && fileP->inodeFlushHolder == LkObj::myWriterId();
    if (!holder && fileP->AcquireFlushFlag(0, 1) == E_OK)
      holder = taken = true;
    if (holder)
    {
      (void)fileP->flushAllBuffers(FLUSH_NO_WAIT, WholeFileRange, nullptr, nullptr, nullptr);
    }
    if (taken)
      fileP->ReleaseFlushFlag(0);
    if (got != lm_nl)
      fileP->inodeLk.unlock_pelix(fileP, got);
  }

  if (tryLockLx(this) != E_OK)
    return;
  if (cached && !hasAddrChange(this) && !prefetched && !writebehind)
  {
    bool clean = true;
    if (__atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0)
    {
      Errno err = flushBuffer(2);
      clean = err == E_OK && __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) == 0 && !hasAddrChange(this);
    }
    if (clean)
    {
      GlobalFS *gP = gblFS();
      gP->prefetchListMutex.acquire();
      bool owned = prefetched || writebehind;
      gP->prefetchListMutex.release();
      if (!owned)
        cleanBuffer(0);
    }
  }
  unlockLx(this);
}

void BufferDesc::cleanBuffer(unsigned discard)
{
  if (!cached)
    return;
  StripeGroup *sgPtr = sgP.get();
  bool panicked = sgPtr == nullptr || sgPtr->isPanicked();
  LOGASSERT_TEXT((!isPrefetch() && !isWritebehind()) || panicked,
                 "(!isPrefetch() && !isWritebehind()) || isSGPanicked");
  LOGASSERT_TEXT((!dataDirty && !addrDirty && !synchedStale) || panicked,
                 "(!dataDirty && !addrDirty && !synchedStale) || isSGPanicked");
  if (ioState != BufferNoIO)
  {
    dataUpdate.waitForWrites();
    panicked = sgPtr == nullptr || sgPtr->isPanicked();
  }
  LOGASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  if (sgPtr != nullptr && !panicked && !sgPtr->logFileP.isNull())
    (void)dataUpdate.doneUpdate(discard);

  bufLk.obj_status = LkObj::invalid;
  bufferdataBlockNum = -1;
  blockOffset = bufferOffset = validBufferLength = initializedDataLength = 0;
  smallBufferUse = 0;
  synched = fsDiskAddr();
  assigned = fsDiskAddr();
  dataUpdate.cleanup(panicked ? 1 : 0);

  GlobalFS *gP = gblFS();
  gP->prefetchListMutex.acquire();
  if (Buffer *bufP = dataBufP.get())
  {
    dataBufP = nullptr;
    dataBufferSource.free(bufP);
  }
  removeFromDoneOrWritebehindM();
  breakInstanceOwnershipM(0);
  // What the buffer asked the agents of a run for goes with it.
  deleteAllDSBlocksM();
  gP->prefetchListMutex.release();

  prefetched = 0;
  addrValid = dataValid = addrDirty = synchedStale = mapped = mmapNeedFlush = 0;
  writebehind = 0;
  ioState = BufferNoIO;
  dataCopiedSnapId = 0;
  freshUntilWritten = 0;

  OpenFile *fileP = ofP.get();
  if (isOnDirtyList)
  {
    if (takeDataDirty() != 0 && fileP != nullptr)
      __atomic_sub_fetch(&fileP->metadata.dirtyDataBufs, 1, __ATOMIC_SEQ_CST);
    (void)becomesClean();
  }
  else
    __atomic_store_n(&dataDirty, 0u, __ATOMIC_SEQ_CST);

  if (fileP != nullptr)
  {
    fileP->mutex.acquire();
    BufferDesc *nextP = nextBgOnOpenFileP.get();
    BufferDesc *prevP = prevBgOnOpenFileP.get();
    if (nextP != nullptr)
      nextP->prevBgOnOpenFileP = prevP;
    if (prevP != nullptr)
      prevP->nextBgOnOpenFileP = nextP;
    else
      fileP->firstBufferP = nextP;
    fileP->bufferListChangeCount++;
    nextBgOnOpenFileP = nullptr;
    prevBgOnOpenFileP = nullptr;
    fileP->mutex.release();
  }

  ofP = nullptr;
  cached = 0;
  __atomic_sub_fetch(&gP->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
  mutex.acquire();
  cacheObjReleM();
}

Errno BufferDesc::recycleDataBuffer(Buffer *bufP, int stealOptions, int historyFlag, uint16_t *tagP)
{
  Errno err = tryLockLx(this);
  if (err != E_OK)
    return err;
  Errno result = E_OK;
  OpenFile *fileP = ofP.get();
  if (dataBufP.get() != bufP || fileP == nullptr)
    result = 2;
  else if (stealOptions != 0 && (mapped || __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0))
    result = 16;
  else
  {
    StripeGroup *sgPtr = sgP.get();
    uint32_t sgId = sgPtr == nullptr ? 0 : key.w[0] & 0xFFFFu;
    bufP->reaccessKey = ReaccessKey(sgId, GenNum(fileP->genNum), static_cast<int>(fileP->key.w[2]),
                                    bufferdataBlockNum);
    KeyHistory *histP = PagePoolP == nullptr ? nullptr : PagePoolP->history();
    if (historyFlag == 0 && histP != nullptr && histP->find(bufP->reaccessKey, 0, tagP) == 1)
      result = 16;
  }
  if (result == E_OK && __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0)
  {
    LOGASSERT_TEXT(stealOptions == 0, "stealOptions == 0");
    Errno werr = flushBuffer(2);
    if (werr == E_PANIC)
    {
      if (takeDataDirty() != 0)
      {
        __atomic_sub_fetch(&fileP->metadata.dirtyDataBufs, 1, __ATOMIC_SEQ_CST);
        (void)becomesClean();
      }
    }
    else if (werr != E_OK)
      result = werr;
  }
  if (result == E_OK && hasAddrChange(this) && mapped && fileP->mappedRW)
    result = 16;
  if (result == E_OK)
  {
    LOGASSERT_TEXT(__atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) == 0, "!dataDirty");
    LOGASSERT_TEXT(dataBufP.get() == bufP, "dataBufP == bufP");
    GlobalFS *gP = gblFS();
    gP->prefetchListMutex.acquire();
    dataBufP = nullptr;
    gP->prefetchListMutex.release();
    dataValid = 0;
    if (!hasAddrChange(this) && !prefetched && !writebehind && (stealOptions & 2) == 0)
      cleanBuffer(0);
  }
  unlockLx(this);
  return result;
}

Errno StealDataBufferCallback(Buffer *bufP, CacheObj *ownerP, int stealOptions, int historyFlag,
                              uint16_t *tagP)
{
  return static_cast<BufferDesc *>(ownerP)->recycleDataBuffer(bufP, stealOptions, historyFlag, tagP);
}

int stealDataBufferRoutine(Buffer *bufP, CacheObj *ownerP, int stealFlags, int pass, unsigned short *seqOut)
{
  return StealDataBufferCallback(bufP, ownerP, stealFlags, pass, seqOut);
}

Errno BufferDesc::getDatabuf(int blockSize, uint32_t bufType)
{
  LOGASSERT_TEXT(bufType == PBT_DATA || bufType == PBT_METADATA,
                 "bufType == PBT_DATA || bufType == PBT_METADATA");
  GlobalFS *gP = gblFS();
  OpenFile *fileP = ofP.get();
  Buffer *oldP = nullptr;
  char *copyP = nullptr;
  bool longEnough = false;
  Errno result = E_OK;
  if (Buffer *bufP = dataBufP.get())
  {
    if (bufP->getDataLen() < blockSize)
    {
      if (!dataValid)
      {
        gP->prefetchListMutex.acquire();
        dataBufP = nullptr;
        gP->prefetchListMutex.release();
        dataBufferSource.free(bufP);
      }
      else
      {
        LOGASSERT_TEXT(blockOffset + bufferOffset + validBufferLength <= blockSize,
                       "blockOffset + bufferOffset + validBufferLength <= blockSize");
        dataBufP = nullptr;
        oldP = bufP;
      }
    }
    else
      longEnough = true;
  }
  while (dataBufP.isNull())
  {
    dataValid = 0;
    int idx = bufType == PBT_METADATA ? METADATA_BUFFER_STEAL_FUNCTION : DATA_BUFFER_STEAL_FUNCTION;
    Buffer *newP = dataBufferSource.alloc(blockSize, bufType, idx, this);
    if (newP != nullptr)
    {
      dataBufP = newP;
      break;
    }
    if (oldP == nullptr)
    {
      result = E_NOMEM;
      break;
    }
    if (__atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) == 0)
    {
      // Clean contents can be read again.
      dataBufferSource.free(oldP);
      oldP = nullptr;
      continue;
    }
    // Dirty contents: copy them aside, or write them, before the old
    // buffer's memory goes back.
    dataBufP = oldP;
    dataValid = 1;
    if (fileP != nullptr)
      fileP->dioFlushNeeded = 1;
    copyP = static_cast<char *>(unpinnedAlloc(validBufferLength, "getDatabuf copy"));
    if (copyP != nullptr)
      memcpy(copyP, dataOf(oldP) + bufferOffset,
             validBufferLength);
    else
    {
      Errno werr = flushBuffer(0);
      if (werr != E_OK)
        return werr;
    }
    dataBufP = nullptr;
    dataBufferSource.free(oldP);
    dataValid = 0;
    oldP = nullptr;
  }
  if (result == E_OK)
  {
    Buffer *bufP = dataBufP.get();
    LOGASSERT_TEXT(bufP->getDataLen() >= blockSize, "dataBufP->getDataLen() >= blockSize");
    char *dataP = dataOf(bufP);
    if (oldP != nullptr)
    {
      memcpy(dataP + blockOffset + bufferOffset,
             dataOf(oldP) + bufferOffset, validBufferLength);
      bufferOffset += blockOffset;
      blockOffset = 0;
      dataValid = 1;
      if (fileP != nullptr)
        fileP->dioFlushNeeded = 1;
      dataBufferSource.free(oldP);
    }
    else if (copyP != nullptr)
    {
      memcpy(dataP + blockOffset + bufferOffset, copyP, validBufferLength);
      bufferOffset += blockOffset;
      blockOffset = 0;
      dataValid = 1;
      if (fileP != nullptr)
        fileP->dioFlushNeeded = 1;
    }
    else if (longEnough && dataValid && blockOffset > 0)
    {
      LOGASSERT_TEXT(bufferOffset == 0, "bufferOffset == 0");
      LOGASSERT_TEXT(blockOffset + validBufferLength <= blockSize, "blockOffset + validBufferLength <= blockSize");
      memmove(dataP + blockOffset, dataP, validBufferLength);
      bufferOffset = blockOffset;
      blockOffset = 0;
    }
    if (prefetched)
      bufP->setPrefetch(1);
  }
  unpinnedFree(copyP);
  return result;
}

namespace {
Buffer *pagePoolBuffer(int bytes, uint32_t type, int stealIdx, CacheObj *ownerP)
{
  return newBuffer(bytes, type, stealIdx, ownerP, 0, 0);
}

void pagePoolRelease(Buffer *bufP)
{
  delete bufP;
}
}  // namespace

DataBufferSource dataBufferSource = {pagePoolBuffer, pagePoolRelease};

void resetDataBufferSource()
{
  dataBufferSource = DataBufferSource{pagePoolBuffer, pagePoolRelease};
}

void registerBufferStealRoutines()
{
  BufferStealingFunctionsArray[DATA_BUFFER_STEAL_FUNCTION] = stealDataBufferRoutine;
  BufferStealingFunctionsArray[METADATA_BUFFER_STEAL_FUNCTION] = stealDataBufferRoutine;
}

Errno StealBuffersForTest(StripeGroup *sgPtr, const FileUID &uid, int aggLevel)
{
  OpenFile *fileP = nullptr;
  int got = lm_nl;
  Errno err = LockFile(&fileP, sgPtr, uid, 0, lm_ro, &got, nullptr, 0);
  if (err != E_OK)
    return err;
  GlobalFS *gP = gblFS();
  fileP->mutex.acquire();
  BufferDesc *bdP = fileP->firstBufferP.get();
  while (bdP != nullptr)
  {
    BufferDesc *nextP = bdP->nextBgOnOpenFileP.get();
    if (bdP->bufLk.obj_status != LkObj::valid)
    {
      bdP = nextP;
      continue;
    }
    holdM(bdP);
    int changes = fileP->bufferListChangeCount;
    fileP->mutex.release();
    gP->prefetchListMutex.acquire();
    bdP->breakInstanceOwnershipM(0);
    gP->prefetchListMutex.release();
    bdP->recycleBufferDesc(aggLevel);
    rele(bdP);
    fileP->mutex.acquire();
    bdP = fileP->bufferListChangeCount == changes ? nextP : fileP->firstBufferP.get();
  }
  fileP->mutex.release();
  fileP->inodeLk.unlock_pelix(fileP, got);
  return E_OK;
}
