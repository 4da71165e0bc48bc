// The cached region's own operations and the pool map's geometry
// (AllocRegion.h, SGAllocMap.h).
#include "qx/fs/alloc/AllocRegion.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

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
}

// ---- AllocSegmentList

Errno AllocSegmentList::extendSegmentList(int n)
{
  LOGASSERT_TEXT(n > count, "n > count");
  AllocSegment **p = new (std::nothrow) AllocSegment *[static_cast<size_t>(n)]();
  if (p == nullptr)
    return E_NOMEM;
  for (int i = 0; i < count; i++)
    p[i] = segListPP[i];
  delete[] segListPP;
  segListPP = p;
  count = n;
  return E_OK;
}

void AllocSegmentList::reset()
{
  for (int i = 0; i < count; i++)
    LOGASSERT_TEXT(segListPP[i] == nullptr, "segListPP[i] == __null");
  delete[] segListPP;
  segListPP = nullptr;
  count = 0;
}

bool AllocSegmentList::isNULL() const
{
  for (int i = 0; i < count; i++)
    if (segListPP[i] != nullptr)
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
    AllocSegment *segP = segListPP[i];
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

AllocRegion::AllocRegion() : lockMutex(AllocRegionMutexName) {}

AllocRegion::~AllocRegion()
{
  LOGASSERT(nextAllocP == nullptr && prevAllocP == nullptr && nextDeallocP == nullptr && prevDeallocP == nullptr &&
            nextChangedP == nullptr && prevChangedP == nullptr && nextFreeP == nullptr && prevFreeP == nullptr);
  delete[] segments;
  magic = 0;
}

Errno AllocRegion::init(SGAllocMap *mapP, RegionId r)
{
  LOGASSERT(segments == nullptr);
  segments = new (std::nothrow) AllocSegment[static_cast<size_t>(mapP->nSegments)];
  if (segments == nullptr)
    return E_NOMEM;
  amP = mapP;
  regNo = r;
  nSegments = mapP->nSegments;
  for (int s = 0; s < nSegments; s++)
    segments[s].init(mapP, this, r, s);
  initialised = 1;
  return E_OK;
}

void AllocRegion::lock(int)
{
  LOGASSERT(isMagic());
  LOGASSERT(isBeingUsed());
  lockMutex.acquire();
  LOGASSERT_TEXT(initialised, "err == E_OK");
  allocRegLockMode = lkXW;
}

int AllocRegion::tryLock()
{
  LOGASSERT(isMagic());
  if (!lockMutex.tryAcquire())
    return 0;
  if (initialised && !isBeingDeleted())
  {
    allocRegLockMode = lkXW;
    return 1;
  }
  lockMutex.release();
  return 0;
}

void AllocRegion::unlock()
{
  LOGASSERT(isMagic());
  LOGASSERT(allocRegLockMode != lkNone);
  allocRegLockMode = lkNone;
  lockMutex.release();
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

void AllocRegion::updateFreeSpace(int, int unfragDelta, int fragDelta)
{
  freeUnfragDelta += unfragDelta;
  freeFragDelta += fragDelta;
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
  LOGASSERT_TEXT(amP != nullptr && amP->allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(__atomic_load_n(&inUse, __ATOMIC_SEQ_CST) >= 0, "inUseCount >= 0");
  while (__atomic_load_n(&inUse, __ATOMIC_SEQ_CST) > 0 && !(amP->sgP != nullptr && amP->sgP->isPanicked()))
    amP->regionWait.wait(0, "Wait for region inUse to complete");
  LOGASSERT_TEXT(isMagic(), "isMagic()");
}

void AllocRegion::signalInUse(unsigned allocMutexHeld)
{
  if (amP == nullptr || !initialised)
    return;
  LOGASSERT_TEXT(isMagic(), "isMagic()");
  if (!allocMutexHeld)
    amP->allocMutex.acquire();
  amP->regionWait.broadcast(E_OK);
  if (!allocMutexHeld)
    amP->allocMutex.release();
}

void AllocRegion::reset()
{
  LOGASSERT_TEXT(magic == 0x13579BD3, "magic == 0x13579BD3");
  LOGASSERT_TEXT(segments == nullptr, "segList.isNULL()");
  amP = nullptr;
  regNo = NoRegion;
  owner = NodeAddr();
  freeDataSubblocks = freeMetaSubblocks = 0;
  status = AllocFlags();
  dataMask = metaMask = AllocMask();
  state = 0;
  dataVersion = -1;
  __atomic_store_n(&inUse, 0, __ATOMIC_SEQ_CST);
  nSegments = 0;
  for (uint32_t &stamp : cursorStamps)
    stamp = 0;
  nSet = 0;
  nextAllocP = prevAllocP = nextDeallocP = prevDeallocP = nullptr;
  nextChangedP = prevChangedP = nextFreeP = prevFreeP = nullptr;
  freeUnfragDelta = freeFragDelta = 0;
  initialised = 0;
}

void AllocRegion::verifyRegionHasBeenDeleted() const
{
  LOGASSERT_TEXT(magic == 0x13579BD3, "magic == 0x13579BD3");
  LOGASSERT_TEXT(amP == nullptr, "allocMapP == __null");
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
  LOGASSERT_TEXT(segments == nullptr, "segList.isNULL()");
}

Errno AllocRegion::forceLog(int64_t lsn, int64_t *forcedLsnP, int *nForcesP)
{
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(amP != nullptr, "allocMapP != __null");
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
    lfP->mutex.acquire();
    err = lfP->forceHaveLock(lsn);
    lfP->mutex.release();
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
  return amP == nullptr ? -1 : amP->currentDataVersion();
}

void AllocRegion::markDataValid(int version)
{
  LOGASSERT_TEXT(amP == nullptr || amP->allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(isOnFreeList() == 0, "isOnFreeList() == 0");
  dataVersion = version;
}

void AllocRegion::markDataInvalid()
{
  LOGASSERT_TEXT(amP == nullptr || amP->allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(isOnFreeList() == 0, "isOnFreeList() == 0");
  dataVersion = currentDataVersion() - 1;
}

AllocSegment *AllocRegion::findSegmentByBuffer(const void *bufP) const
{
  for (int s = 0; s < nSegments; s++)
    if (segments[s].dataP != nullptr && segments[s].dataP->bufP == bufP)
      return &segments[s];
  return nullptr;
}

void AllocRegion::display(int) const
{
  char text[16];
  dprintf("    region %u owner 0x%08X status %s inUse %d\n", regNo, owner.value(), status.printValue(text, sizeof text),
          inUse);
}

void AllocRegion::displayDealloc(int level) const
{
  display(level);
}

// ---- SGAllocMap

SGAllocMap::SGAllocMap()
  : allocMutex(SGAllocMapAllocMutexName), deallocMutex(SGAllocMapDeallocMutexName),
    regionWait(&allocMutex, SGAllocMapRegionWaitName)
{
}

SGAllocMap::~SGAllocMap()
{
  delete[] diskSubblocks;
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
