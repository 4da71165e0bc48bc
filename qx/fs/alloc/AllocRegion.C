// The cached region's own operations and the pool map's geometry
// (AllocRegion.h, SGAllocMap.h).
#include "qx/fs/alloc/AllocRegion.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/unpinnedAlloc.h"

namespace {

const MutexName AllocRegionMutexName = 111;         // "AllocCacheObj"
const MutexName SGAllocMapAllocMutexName = 25;      // "SGAllocMap alloc"
const MutexName SGAllocMapDeallocMutexName = 173;   // "SGAllocMap deallocMutex"
const CondvarName SGAllocMapRegionWaitName = 122;    // "SGAllocMap RegionWait condvar"

// The page pool's entry to the segments' steal routine.
int stealAllocSegmentBuffer(Buffer *bufP, CacheObj *ownerP, int stealFlags, int pass, unsigned short *seqOut)
{
  return StealAllocSegmentBufferCallback(bufP, ownerP, stealFlags, pass != 0 ? 1 : 0, seqOut);
}

}  // namespace

void AllocSegmentClassInit()
{
  BufferStealingFunctionsArray[AllocSegStealFunction] = stealAllocSegmentBuffer;
  registerBlockCheck(bcAllocSegment, {"allocation segment", vkAllocSegment, AllocSegment::validateAllocRtn,
                                      AllocSegment::beforeWriteRtn});
}

// ---- AllocSegmentList

Errno AllocSegmentList::extendSegmentList(int n)
{
  LOGASSERT_TEXT(n > count, "n > count");
  auto *p = new (std::nothrow) SXPtr<AllocSegment>[static_cast<size_t>(n)]();
  if (p == nullptr)
    return E_NOMEM;
  for (int i = 0; i < count; i++)
    p[i] = at(i);
  delete[] segListPP.get();
  segListPP = p;
  count = n;
  return E_OK;
}

void AllocSegmentList::reset()
{
  for (int i = 0; i < count; i++)
    LOGASSERT_TEXT(at(i) == nullptr, "segListPP[i] == __null");
  delete[] segListPP.get();
  segListPP = nullptr;
  count = 0;
}

bool AllocSegmentList::isNULL() const
{
  for (int i = 0; i < count; i++)
    if (at(i) != nullptr)
      return false;
  return true;
}

char *AllocSegmentList::printValue(char *buf, int len, int withAddresses) const
{
  LOGASSERT_TEXT(buf != nullptr && len > 8, "len > 8");
  int used = snprintf(buf, static_cast<size_t>(len), "[%d]:", count);
  for (int i = 0; i < count && used < len; i++)
  {
    char piece[48];
    AllocSegment *segP = at(i);
    if (withAddresses)
      snprintf(piece, sizeof piece, " 0x%lX(%d)", reinterpret_cast<unsigned long>(segP), segP != nullptr ? i : -1);
    else if (segP != nullptr)
      snprintf(piece, sizeof piece, " %d", i);
    else
      continue;
    int n = static_cast<int>(strlen(piece));
    if (used + n + 4 > len)
    {
      memcpy(buf + used, "...", 4);
      used += 3;
      break;
    }
    memcpy(buf + used, piece, static_cast<size_t>(n) + 1);
    used += n;
  }
  LOGASSERT_TEXT(used < len, "strlen(bufP) < bufLen");
  return buf;
}

// ---- AllocRegion

AllocRegion::AllocRegion() : CacheObj(AllocRegionMutexName), lk(this, objTypeAlloc)
{
  setClassList(objClassAllocRegion, LRU_NONE);
  // No token class: the token covers xw from the start.
  lk.setTokenModes(lm_xw);
  reset();
}

AllocRegion::~AllocRegion()
{
  verifyRegionHasBeenDeleted();
  magic = AllocRegionDeadMagic;
}

Errno AllocRegion::init(SGAllocMap *mapP, RegionId r)
{
  LOGASSERT_TEXT(isMagic(), "isMagic()");
  LOGASSERT_TEXT(segList.count == 0, "segList.count == 0");
  if (mapP->nSegments > 0)
  {
    Errno err = segList.extendSegmentList(mapP->nSegments);
    if (err != E_OK)
      return err;
  }
  amP = mapP;
  regNo = r;
  mutex.acquire();
  cached = 1;
  lk.obj_status = LkObj::valid;
  holdCount++;
  mutex.release();
  return E_OK;
}

void AllocRegion::unbind()
{
  LOGASSERT_TEXT(isMagic(), "isMagic()");
  LOGASSERT_TEXT(!isLocked(), "allocRegLockMode == LkObj::nl");
  for (int s = 0; s < segList.count; s++)
    if (AllocSegment *segP = segList.at(s))
    {
      segList.set(s, nullptr);
      // Waits out a thread still using the segment.
      segP->mutex.acquire();
      segP->mutex.release();
      delete segP;
    }
  segList.reset();
  freePerDiskTable();
  amP = nullptr;
  mutex.acquire();
  lk.obj_status = LkObj::invalid;
  if (cached)
  {
    cached = 0;
    // The valid region's hold; the last one takes the object out of the
    // cache's chain, to its idle list or away (that drops the object
    // mutex).
    cacheObjReleM();
  }
  else
    mutex.release();
}

Errno AllocRegion::getAllocSegmentP(unsigned s, int create, AllocSegment **segPP)
{
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  *segPP = nullptr;
  if (s < static_cast<unsigned>(segList.count) && segList.at(static_cast<int>(s)) != nullptr)
  {
    *segPP = segList.at(static_cast<int>(s));
    return E_OK;
  }
  if (!create)
    return E_NOENT;
  if (s > 0x7FFFFFFEu)
    return E_INVAL;
  auto *segP = new (std::nothrow) AllocSegment;
  if (segP == nullptr)
    return E_NOMEM;
  segP->init(amP.get(), this, regNo, static_cast<int32_t>(s));
  if (s >= static_cast<unsigned>(segList.count))
  {
    Errno err = segList.extendSegmentList(static_cast<int>(s) + 1);
    if (err != E_OK)
    {
      delete segP;
      return err;
    }
  }
  segList.set(static_cast<int>(s), segP);
  *segPP = segP;
  return E_OK;
}

void AllocRegion::checkNoMapMutex() const
{
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(!amP.isNull(), "allocMapP != __null");
  LOGASSERT_TEXT(!amP->allocMutex.isLockedByCaller(), "!amP->allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!amP->deallocMutex.isLockedByCaller(), "!amP->deallocMutex.isLockedByCaller()");
}

template <typename Op>
Errno AllocRegion::eachSegmentUnlocked(Op op)
{
  checkNoMapMutex();
  pin();
  Errno err = E_OK;
  for (int s = 0; err == E_OK && s < amP->nSegments; s++)
  {
    AllocSegment *segP = nullptr;
    err = getAllocSegmentP(static_cast<unsigned>(s), 1, &segP);
    if (err != E_OK)
      break;
    unlock();
    err = op(segP);
    lock(0);
  }
  LOGASSERT_TEXT(__atomic_load_n(&inUse, __ATOMIC_SEQ_CST) > 0, "inUseCount > 0");
  unpin(0);
  return err;
}

Errno AllocRegion::format(const LLAllocMap *allocP)
{
  return eachSegmentUnlocked([allocP](AllocSegment *segP) { return segP->format(allocP); });
}

Errno AllocRegion::rewrite()
{
  return eachSegmentUnlocked([](AllocSegment *segP) { return segP->rewrite(); });
}

Errno AllocRegion::flush()
{
  checkNoMapMutex();
  Errno first = E_OK;
  for (int s = 0; s < segList.count; s++)
    if (AllocSegment *segP = segList.at(s))
    {
      segP->mutex.acquire();
      Errno err = segP->flush(nullptr);
      segP->mutex.release();
      if (first == E_OK)
        first = err;
    }
  return first;
}

Errno AllocRegion::flushAndDiscardData()
{
  checkNoMapMutex();
  for (int s = 0; s < segList.count; s++)
    if (AllocSegment *segP = segList.at(s))
    {
      segP->mutex.acquire();
      Errno err = segP->flushAndDiscardData();
      segP->mutex.release();
      if (err != E_OK)
        return err;
    }
  return E_OK;
}

Errno AllocRegion::reInit()
{
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  SGAllocMap *mapP = amP.get();
  LOGASSERT_TEXT(mapP != nullptr, "allocMapP != NULL");
  // The summary is stale under the new configuration; a region on the
  // free list goes back to its head, where stale regions wait.
  mapP->allocMutex.acquire();
  if (isOnAllocList())
    mapP->removeRegionFromAllocList(this, 0);
  if (isOnFreeList())
  {
    mapP->removeRegionFromFreeList(this);
    markDataInvalid();
    mapP->addRegionToFreeList(this, 1);
  }
  else
    markDataInvalid();
  mapP->allocMutex.release();

  // Segments are written out and dropped: they are opened again with the
  // new geometry.  The first failure stops, leaving the rest as they are.
  for (int s = 0; s < segList.count; s++)
    if (AllocSegment *segP = segList.at(s))
    {
      segP->mutex.acquire();
      Errno err = segP->flushAndDiscardData();
      if (err != E_OK)
      {
        segP->mutex.release();
        return err;
      }
      segList.set(s, nullptr);
      segP->mutex.release();
      delete segP;
    }
  if (segList.count < mapP->validSegments)
    return segList.extendSegmentList(mapP->validSegments);
  return E_OK;
}

bool AllocRegion::isClean(int64_t lsn) const
{
  for (int s = 0; s < segList.count; s++)
    if (AllocSegment *segP = segList.at(s))
      if (!segP->isClean(lsn))
        return false;
  return true;
}

bool AllocRegion::isDataClean() const
{
  for (int s = 0; s < segList.count; s++)
    if (AllocSegment *segP = segList.at(s))
      if (segP->dataValid && segP->dataP != nullptr && segP->dataP->modified)
        return false;
  return true;
}

Errno AllocRegion::lock_pelix(int mode, int *heldOutP, int flags)
{
  if (!(flags & LK_NOWAIT))
    checkMapMutexesFree();
  mutex.acquire();
  Errno err = lk.lock_pelix_m(this, mode, heldOutP, flags, 0);
  mutex.release();
  return err;
}

Errno AllocRegion::lock_pelix_m(int mode, int *heldOutP, int flags)
{
  checkMapMutexesFree();
  return lk.lock_pelix_m(this, mode, heldOutP, flags, 0);
}

void AllocRegion::checkMapMutexesFree() const
{
  // The map is read once: the deletion of the region on another thread
  // (finishDeleteRegion) clears it without the region's mutex while a
  // lookup that found the region takes its lock.
  const SGAllocMap *mapP = amP.get();
  if (mapP == nullptr)
    return;
  LOGASSERT_TEXT(!mapP->allocMutex.isLockedByCaller(), "!amP->allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!mapP->deallocMutex.isLockedByCaller(), "!amP->deallocMutex.isLockedByCaller()");
}

void AllocRegion::lock(int flags)
{
  LOGASSERT_TEXT(isMagic(), "isMagic()");
  LOGASSERT_TEXT(isBeingUsed(), "inUseCount >= 1");
  int held = lm_nl;
  Errno err = lock_pelix(lm_xw, &held, flags);
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
  allocRegLockMode = held;
}

int AllocRegion::tryLock()
{
  LOGASSERT_TEXT(isMagic(), "isMagic()");
  // Callers may hold other locks (the page pool's steal): the object
  // mutex is only tried, and an object that is not valid is left alone.
  if (!mutex.tryAcquire())
    return 0;
  int held = lm_nl;
  bool got = cached && !isBeingDeleted() && holdCount > 0 &&
             lk.lock_pelix_m(this, lm_xw, &held, LK_NOWAIT, 0) == E_OK;
  mutex.release();
  if (!got)
    return 0;
  allocRegLockMode = held;
  return 1;
}

void AllocRegion::unlock()
{
  LOGASSERT_TEXT(isMagic(), "isMagic()");
  LOGASSERT_TEXT(allocRegLockMode != lkNone, "allocRegLockMode != LkObj::nl");
  int held = allocRegLockMode;
  allocRegLockMode = lkNone;
  lk.unlock_pelix(this, held);
}

void AllocRegion::setCursorStamp(int cId, unsigned int stamp)
{
  LOGASSERT_TEXT((cId >= 0) && (cId < 8), "(cId >= 0) && (cId < 8)");
  if (cursorStamps[cId] == 0 && stamp != 0)
    nSet++;
  else if (cursorStamps[cId] != 0 && stamp == 0)
    nSet--;
  cursorStamps[cId] = stamp;
}

void AllocRegion::updateFreeSpace(int diskIndex, int unfragDelta, int fragDelta)
{
  freeUnfragDelta += unfragDelta;
  freeFragDelta += fragDelta;
  if (amP.isNull())
    return;
  // The map's figures follow (segments are never worked on under the
  // alloc mutex, so it may be taken here).
  SGAllocMap *mapP = amP.get();
  const bool held = mapP->allocMutex.isLockedByCaller();
  if (!held)
    mapP->allocMutex.acquire();
  freeSpaceChanges++;
  mapP->updateAllocFreeSpace(this, diskIndex, unfragDelta, fragDelta);
  // The unreported deltas change together with the figures a report
  // copies (both under the alloc mutex), so that a report carries a
  // change either in both or in neither.
  int64_t dataChange = 0, metaChange = 0;
  mapP->statChanges(diskIndex, unfragDelta, fragDelta, &dataChange, &metaChange);
  mapP->updateStatCounters(this, dataChange, metaChange);
  if (!held)
    mapP->allocMutex.release();
}

void AllocRegion::pin()
{
  int32_t n = __atomic_load_n(&inUse, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(&inUse, &n, n + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
}

void AllocRegion::unpin(unsigned allocMutexHeld)
{
  int32_t n = __atomic_load_n(&inUse, __ATOMIC_SEQ_CST);
  do
    LOGASSERT_TEXT(n > 0, "inUseCount > 0");
  while (!__atomic_compare_exchange_n(&inUse, &n, n - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  signalInUse(allocMutexHeld);
}

void AllocRegion::waitForInUse()
{
  LOGASSERT_TEXT(!amP.isNull() && amP->allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(__atomic_load_n(&inUse, __ATOMIC_SEQ_CST) >= 0, "inUseCount >= 0");
  // Counted before the count is read: an unpin that finds no waiter
  // lowered the count before this thread reads it (both sequentially
  // consistent), and one that finds a waiter broadcasts under the mutex,
  // which this thread gives up only inside the wait.
  SGAllocMap *mapP = amP.get();
  __atomic_add_fetch(&mapP->inUseWaiters, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&inUse, __ATOMIC_SEQ_CST) > 0 && !mapP->sgPanicked())
    mapP->regionWait.wait(0, "Wait for region inUse to complete");
  __atomic_sub_fetch(&mapP->inUseWaiters, 1, __ATOMIC_SEQ_CST);
  LOGASSERT_TEXT(isMagic(), "isMagic()");
}

void AllocRegion::signalInUse(unsigned allocMutexHeld)
{
  if (amP.isNull() || !isValid())
    return;
  LOGASSERT_TEXT(isMagic(), "isMagic()");
  // Only waitForInUse waits for a count to drop; the other waits on the
  // condition have broadcasts of their own.  Without a waiter, every
  // allocation and free would take the pool's alloc mutex here for nothing.
  if (__atomic_load_n(&amP->inUseWaiters, __ATOMIC_SEQ_CST) == 0)
    return;
  if (!allocMutexHeld)
    amP->allocMutex.acquire();
  amP->regionWait.broadcast(E_OK);
  if (!allocMutexHeld)
    amP->allocMutex.release();
}

void AllocRegion::reset()
{
  LOGASSERT_TEXT(magic == 0x13579BD3, "magic == 0x13579BD3");
  segList.reset();
  amP = nullptr;
  regNo = NoRegion;
  owner = NodeAddr();
  freeDataSubblocks = freeMetaSubblocks = 0;
  status = AllocFlags();
  dataMask = metaMask = AllocMask();
  state = 0;
  dataVersion = -1;
  __atomic_store_n(&inUse, 0, __ATOMIC_SEQ_CST);
  for (uint32_t &stamp : cursorStamps)
    stamp = 0;
  nSet = 0;
  nextAllocP = prevAllocP = nextDeallocP = prevDeallocP = nullptr;
  nextChangedP = prevChangedP = nextFreeP = prevFreeP = nullptr;
  freeUnfragDelta = freeFragDelta = 0;
  freeSpaceChanges = 0;
  freeDataDelta = freeMetaDelta = 0;
  infoWord = 0;
  amTime = activeTime = flushedTime = 0;
  updateSent = localPeriod = remotePeriod = externPeriod = 0;
  accessTypes = 0;
  prevOwner = prevPrevOwner = NodeAddr();
  cached = 0;
}

void AllocRegion::verifyRegionHasBeenDeleted() const
{
  LOGASSERT_TEXT(magic == 0x13579BD3, "magic == 0x13579BD3");
  LOGASSERT_TEXT(amP.isNull(), "allocMapP == __null");
  LOGASSERT_TEXT(isOnAllocList() == 0, "isOnAllocList() == 0");
  LOGASSERT_TEXT(inUse == 0, "inUseCount == 0");
  LOGASSERT_TEXT((nextDeallocP == nullptr) && (prevDeallocP == nullptr),
                 "(nextDeallocP == __null) && (prevDeallocP == __null)");
  LOGASSERT_TEXT((isOnOwnedList() == 0) && (nextAllocP == nullptr) && (prevAllocP == nullptr),
                 "(isOnOwnedList() == 0) && (nextAllocP == __null) & (prevAllocP == __null)");
  LOGASSERT_TEXT(isOnRemoteList() == 0, "isOnRemoteList() == 0");
  LOGASSERT_TEXT((isOnChangedList() == 0) && (nextChangedP == nullptr) && (prevChangedP == nullptr),
                 "(isOnChangedList() == 0) && (nextChangedP == __null) && (prevChangedP == __null)");
  LOGASSERT_TEXT((isOnFreeList() == 0) && (nextFreeP == nullptr) && (prevFreeP == nullptr),
                 "(isOnFreeList() == 0) && (nextFreeP == __null) && (prevFreeP == __null)");
  LOGASSERT_TEXT(isOnDeletedList() == 0, "isOnDeletedList() == 0");
  LOGASSERT_TEXT(segList.isNULL(), "segList.isNULL()");
}

Errno AllocRegion::forceLog(int64_t lsn, int64_t *forcedLsnP, int *nForcesP)
{
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(!amP.isNull(), "allocMapP != __null");
  LOGASSERT_TEXT(!amP->allocMutex.isLockedByCaller(), "!amP->allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!amP->deallocMutex.isLockedByCaller(), "!amP->deallocMutex.isLockedByCaller()");
  LogFile *lfP = amP->lfP;
  if (lfP == nullptr)
  {
    if (forcedLsnP != nullptr)
      *forcedLsnP = 0;
    return E_OK;
  }
  Errno err = E_OK;
  if (lfP->getForceLsn() < lsn)
  {
    pin();
    unlock();
    err = lfP->force(lsn);
    lock(0);
    unpin();
    if (nForcesP != nullptr)
      (*nForcesP)++;
  }
  if (forcedLsnP != nullptr)
    *forcedLsnP = lfP->getForceLsn();
  return err;
}

int AllocRegion::currentDataVersion() const
{
  return amP.isNull() ? -1 : amP->currentDataVersion();
}

void AllocRegion::markDataValid(int version)
{
  LOGASSERT_TEXT(amP.isNull() || amP->allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(isOnFreeList() == 0, "isOnFreeList() == 0");
  dataVersion = version;
}

void AllocRegion::markDataInvalid()
{
  LOGASSERT_TEXT(amP.isNull() || amP->allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(isOnFreeList() == 0, "isOnFreeList() == 0");
  dataVersion = currentDataVersion() - 1;
}

AllocSegment *AllocRegion::findSegmentByBuffer(const void *bufP) const
{
  for (int s = 0; s < segList.count; s++)
  {
    AllocSegment *segP = segList.at(s);
    if (segP != nullptr && segP->dataP != nullptr && segP->dataP->bufP == bufP)
      return segP;
  }
  return nullptr;
}

// ---- The region cache

namespace {

Errno revokeRegionToken(CacheObj *, LkObj *, RevokeParms *, int *, uint8_t *)
{
  LOGASSERT_TEXT(false, "!\"token_revoke called for allocRegion NOT backed by tokens\"");
  return E_INVAL;
}

}  // namespace

AllocRegionHashTab::AllocRegionHashTab() : SharedHashTab(objClassAllocRegion, 0, Buckets, MaxIdle, 0) {}

Errno AllocRegionHashTab::fetch(CacheObj *, int, int, int, void *, int)
{
  return E_INVAL;
}

CacheObj *AllocRegionHashTab::new_entry()
{
  void *p = unpinnedAlloc(sizeof(AllocRegion), "AllocRegion");
  if (p == nullptr)
    return nullptr;
  return new (p) AllocRegion();
}

void AllocRegionHashTab::delete_entry(CacheObj *cP)
{
  if (cP == nullptr)
    return;
  auto *regP = static_cast<AllocRegion *>(cP);
  regP->~AllocRegion();
  unpinnedFree(regP);
}

AllocRegionHashTab *AllocRegionHashTab::create()
{
  void *p = unpinnedAlloc(sizeof(AllocRegionHashTab), "AllocRegionHashTab");
  return p == nullptr ? nullptr : new (p) AllocRegionHashTab();
}

void AllocRegionHashTab::destroy(AllocRegionHashTab *htP)
{
  if (htP == nullptr)
    return;
  htP->~AllocRegionHashTab();
  unpinnedFree(htP);
}

Errno AllocRegionHashTab::registerObjType()
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  const int offset = static_cast<int>(offsetof(AllocRegion, lk));
#pragma GCC diagnostic pop
  Errno err = SharedHashTab::registerObjType(objClassAllocRegion, objTypeAlloc, offset, 0);
  SharedHashTab::registerCallbacks(objTypeAlloc, nullptr, revokeRegionToken);
  return err;
}

ObjKey AllocRegionHashTab::regionKey(const StripeGroup *sgP, int32_t poolId, RegionId r)
{
  ObjKey k;
  k.w[0] = sgP->sgUid.word[0];
  k.w[1] = sgP->sgUid.word[1];
  k.w[2] = static_cast<uint32_t>(poolId);
  k.w[3] = r;
  return k;
}

// ---- SGAllocMap

SGAllocMap::SGAllocMap()
  : allocMutex(SGAllocMapAllocMutexName), deallocMutex(SGAllocMapDeallocMutexName),
    regionWait(&allocMutex, SGAllocMapRegionWaitName)
{
}

SGAllocMap::~SGAllocMap()
{
  releaseSGCache();
  delete[] diskSubblocks;
  if (ownsAllocFile)
    delete allocFileP;
}

int SGAllocMap::nDisks() const
{
  return sgP->sgDesc.nDiskDataItems;
}

SGDiskData *SGAllocMap::diskData(int i) const
{
  return i >= 0 && i < nDisks() ? sgP->sgDesc.diskDataPP[i] : nullptr;
}

Errno SGAllocMap::initGeometry(StripeGroup *sg, int32_t pool)
{
  const StripeGroupDesc &desc = sg->sgDesc;
  int32_t regions = desc.nAllocRegions, segs = desc.nSegmentsPerRegion, type = desc.blockMapType;
  int32_t segBytes = desc.bytesPerAllocSegment;
  if (desc.curFmtVersion > 900)
  {
    int idx = pool & 0xFFFF;
    if (desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems || desc.poolDataP[idx].poolId != pool)
      return E_INVAL;
    const SGPoolData &p = desc.poolDataP[idx];
    regions = p.nAllocRegions;
    segs = p.nSegmentsPerRegion;
    type = p.blockMapType;
    segBytes = p.bytesPerAllocSegment;
    allocMapInode = p.allocMapInode;
  }
  if (regions <= 0 || segs <= 0 || (type != 0 && type != 1) || segBytes < 48 || desc.sectorsPerSubblock <= 0 ||
      static_cast<int64_t>(regions) * segs > 0x7FFFFFFF)
    return E_INVAL;
  sgP = sg;
  poolId = desc.curFmtVersion > 900 ? pool : 0;
  nRegions = regions;
  nSegments = segs;
  validSegments = segs;
  blockMapType = type;
  bytesPerAllocSegment = segBytes;
  sectorsPerSubblock = desc.sectorsPerSubblock;
  myAddr = sg->myAddr;
  deallocList.setLocalNode(sg->myAddr);
  return E_OK;
}

AllocSegmentData *SGAllocMap::provideRegionData(AllocSegment *segP)
{
  Errno err = E_OK;
  auto *d = new (std::nothrow) AllocSegmentData(segP, &err);
  if (d != nullptr && err != E_OK)
  {
    delete d;
    d = nullptr;
  }
  return d;
}
