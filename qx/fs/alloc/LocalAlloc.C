// Allocating subblocks from the regions this node owns (SGAllocMap.h):
// first from the alloc list, and when it cannot serve, through a cursor
// that finds another owned region or obtains one from the allocation
// manager, which then joins the list.  Also the list's pooled free-space
// figures: kept up to date by every change a region reports, and rebuilt
// from the slots' records when they went stale.
//
// The alloc mutex is given up for every region lock and every message, so
// the list may change under a thread: the list's change count is noted
// before and compared after, and a region obtained while it changed is
// released unstamped instead of joining the list.
#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/stripe/StripeGroup.h"

namespace {

inline bool takesAllocations(const SGDiskData *dP)
{
  return dP != nullptr && (dP->status == InUse || dP->status == Replacement);
}

// A disk that is down misses every write until it is started and
// repaired: a replica placed there is one the block lacks meanwhile.
inline bool isDown(const SGDiskData *dP) { return dP != nullptr && dP->availability == DiskUnavailable; }

// The next disk of the bitmap to try, at random among those up; a down
// one only when every disk left in the bitmap is down (the stripe methods
// too take down disks only when the disks up do not do).
int nextReplicaDisk(const SGAllocMap &m, const Bitmap &disks)
{
  int d = -1;
  for (int tries = 0; tries < 4; tries++)
  {
    d = disks.findRandomOneBit();
    if (d < 0 || !isDown(m.diskData(d)))
      return d;
  }
  for (int i = 1; i < disks.size; i++)
  {
    const int e = (d + i) % disks.size;
    if (disks.testBit(e) && !isDown(m.diskData(e)))
      return e;
  }
  return d;
}

inline bool isBroken(const AllocRegion *r) { return r->status.test(AllocFlags::Broken); }

// Whether a listed region can take part in the list's figures.
inline bool takesPart(const AllocRegion *r)
{
  return !(r->state & (AllocRegion::StBeingDeleted | AllocRegion::StBeingRemoved)) && !isBroken(r);
}

inline void countIn(int32_t *v, int32_t *maxP)
{
  int32_t n = __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST);
  int32_t m = __atomic_load_n(maxP, __ATOMIC_RELAXED);
  while (n > m && !__atomic_compare_exchange_n(maxP, &m, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
  {
  }
}

inline int half(int n) { return n / 2; }

}  // namespace

// ---- Figures

int64_t SGAllocMap::freeOnDisk(const AllocRegionFreeSpace &rec, int diskIndex) const
{
  if (diskIndex < 0 || diskIndex >= rec.nPerDisks || rec.perDisk == nullptr)
    return 0;
  const AllocRegionFreeSpace::PerDisk &p = rec.perDisk[diskIndex];
  const SGDiskData *dP = diskData(diskIndex);
  // Partly used blocks of a data disk serve no new data block.
  if (dP != nullptr && dP->holdsData && dP->status != NotInUse)
    return p.unfrag;
  return p.unfrag + p.frag;
}

void SGAllocMap::updateAllocFreeSpace(AllocRegion *regP, int diskIndex, int unfragDelta, int fragDelta)
{
  assertAllocHeld();
  const SGDiskData *dP = diskData(diskIndex);
  if (dP == nullptr || sgP == nullptr)
    return;
  const unsigned isData = dP->holdsData && dP->status != NotInUse ? 1 : 0;
  const unsigned isMeta = dP->holdsMetadata && dP->status != NotInUse ? 1 : 0;
  AllocRegionFreeSpace *recP = allocListRecord(regP);
  if (recP == nullptr)
  {
    // Space freed in an owned region off the list: its summary no longer
    // tells, and the searches look at it again.
    if ((unfragDelta > 0 || fragDelta > 0) && regP->owner == myAddr && regP->isOnOwnedList() &&
        !(regP->state & (AllocRegion::StAdded | AllocRegion::StRecStatus | AllocRegion::StBeingDeleted)) &&
        regP->isDataValid())
    {
      removeRegionFromFreeList(regP);
      regP->markDataInvalid();
      addRegionToFreeList(regP, 0);
    }
    return;
  }
  if (!regP->isDataValid())
    return;
  const bool hadSpace = regP->hasFreeSpace();
  if (recP->update(sgP->sgDesc, poolIndex(), diskIndex, isData, isMeta, unfragDelta, fragDelta) != E_OK)
  {
    // The slot's record is rebuilt with the list's figures.
    regP->markDataInvalid();
    invalidateAllocData();
    clientStats.freeSpaceInval++;
    return;
  }
  regP->publishFreeSpace(*recP);
  if (isAllocDataValid() &&
      allocFreeSpace.update(sgP->sgDesc, poolIndex(), diskIndex, isData, isMeta, unfragDelta, fragDelta) != E_OK)
  {
    clientStats.freeSpaceInval++;
    invalidateAllocData();
  }
  if (hadSpace && !regP->hasFreeSpace())
    allocListFullCount++;
}

Errno SGAllocMap::makeAllocDataValid()
{
  assertAllocHeld();
  Errno err = serializeAllocListChanges(nullptr);
  if (err != E_OK && err != E_AGAIN)
    return err;
  err = E_OK;
  while (err == E_OK && !isAllocDataValid())
  {
    const int32_t V = currentDataVersion();
    bool again = false;
    for (int i = 0; i < nRegionsForAlloc && err == E_OK && !again; i++)
    {
      AllocRegion *r = allocRegions[i];
      LOGASSERT_TEXT(r != nullptr, "regP != __null");
      if (!takesPart(r) || r->isDataValid())
        continue;
      r->pin();
      allocMutex.release();
      r->lock(0);
      allocMutex.acquire();
      r->unpin(1);
      // The slots change only under allocListChanging, which this thread
      // holds: slot i is still this region's.
      Errno e = E_OK;
      while (e == E_OK && !r->isDataValid())
        e = r->makeDataValid(allocFreeSpaceP[i], 1);
      r->unlock();
      if (e == E_PANIC)
        err = e;
      else if (e != E_OK && !isBroken(r))
      {
        r->status.setBits(AllocFlags::Broken);
        allocListFullCount++;
      }
      again = true;
    }
    if (err != E_OK || again || currentDataVersion() != V)
      continue;
    err = allocFreeSpace.init(nDisks(), poolFGIndexCount());
    int invalid = 0;
    for (int i = 0; i < nRegionsForAlloc && err == E_OK; i++)
    {
      AllocRegion *r = allocRegions[i];
      if (!takesPart(r))
        continue;
      if (r->isDataValid() && r->dataVersion == V)
        err = allocFreeSpace.addFreeSpace(sgP->sgDesc, poolIndex(), *allocFreeSpaceP[i]);
      else
        invalid++;
    }
    // A list without a region that takes part sums to nothing, which is
    // as current as any sum.
    if (err == E_OK && invalid == 0)
      allocDataVersion = V;
  }
  serializeAllocListChangesComplete();
  return err;
}

// ---- One region of the list

void SGAllocMap::setAccessTime(AllocRegion *regP, unsigned accessKind)
{
  regP->accessTypes |= accessKind;
  if (accessKind == AccessLocalAlloc)
  {
    if (regP->localPeriod != syncPeriod)
      regionsActive++;
    regP->localPeriod = syncPeriod;
  }
  else
    regP->remotePeriod = syncPeriod;
}

Errno SGAllocMap::allocAttempt(AllocRegion *regP, unsigned accessKind, int diskIndex, int nSub, DiskAddr96 *addrP,
                               int64_t *lsnP)
{
  regP->pin();
  allocMutex.release();
  regP->lock(0);
  allocMutex.acquire();
  const AllocRegionFreeSpace *recP = allocListRecord(regP);
  Errno err;
  if ((regP->state & (AllocRegion::StBeingRemoved | AllocRegion::StBeingDeleted)) || isBroken(regP) ||
      !regP->isOnAllocList() || recP == nullptr || freeOnDisk(*recP, diskIndex) < nSub)
    err = E_AGAIN;
  else if (!takesAllocations(diskData(diskIndex)))
    err = E_CONFIGCHANGE;
  else
  {
    setAccessTime(regP, accessKind);
    allocMutex.release();
    unsigned stillLocked = 1;
    err = regP->alloc(diskIndex, nSub, addrP, lsnP, &stillLocked);
    if (!stillLocked)
      regP->lock(0);
    allocMutex.acquire();
  }
  regP->unpin(1);
  if (err != E_OK && isBroken(regP))
  {
    // A segment of the region failed: the region leaves the cache (the
    // deletion takes its lock over) and the list serves on without it.
    (void)prepareToDeleteRegion(regP, err, 0);
    return E_AGAIN;
  }
  regP->unlock();
  return err;
}

Errno SGAllocMap::allocLocal(unsigned accessKind, int diskIndex, int nSub, unsigned isData, DiskAddr96 *addrP,
                             int64_t *lsnP)
{
  assertAllocHeld();
  LOGASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisksMap, "diskIndex >= 0 && diskIndex < nDisks");
  countIn(&clientStats.localAllocThds, &clientStats.maxLocalAllocThds);
  *addrP = *DiskAddr96::invalidDiskAddrP;
  bool relaxInUse = false, relaxLocked = false;
  Errno err = E_OK;
  for (;;)
  {
    if (nRegionsForAlloc > 0 && !isAllocDataValid())
    {
      err = makeAllocDataValid();
      if (err != E_OK)
        break;
    }
    if (nRegionsForAlloc == 0 || freeOnDisk(allocFreeSpace, diskIndex) < nSub)
    {
      err = E_TOO_HARD;
      break;
    }
    int poolDisks, poolFGs;
    countPoolDisks(isData, &poolDisks, &poolFGs);
    StripeStats &ss = isData ? clientStats.dataStripe : clientStats.metaStripe;
    ss.calls++;
    ss.regs += nRegionsForAlloc;
    ss.regsPossible += maxRegionsForAlloc;
    ss.fgs += __builtin_popcount(isData ? allocFreeSpace.dataFGAvail.mask : allocFreeSpace.metaFGAvail.mask);
    ss.fgsPossible += poolFGs;
    ss.disks += isData ? nData : nMeta;
    ss.disksPossible += poolDisks;

    const int32_t count0 = allocListChangeCount;
    bool done = false, restart = false;
    for (int i = 0; i < nRegionsForAlloc; i++)
    {
      AllocRegion *r = allocRegions[i];
      if ((r->state & (AllocRegion::StBeingRemoved | AllocRegion::StBeingDeleted)) || isBroken(r))
        continue;
      if (r->isBeingUsed() && !relaxInUse)
        continue;
      if (r->isLocked() && !relaxLocked)
        continue;
      if (freeOnDisk(*allocFreeSpaceP[i], diskIndex) < nSub)
        continue;
      Errno a = allocAttempt(r, accessKind, diskIndex, nSub, addrP, lsnP);
      if (a == E_OK || a == E_CONFIGCHANGE || a == E_PANIC)
      {
        err = a;
        done = true;
        break;
      }
      if (allocListChangeCount != count0)
      {
        restart = true;
        break;
      }
    }
    if (done)
      break;
    if (restart)
      continue;
    if (!relaxInUse)
      relaxInUse = true;
    else if (!relaxLocked)
      relaxLocked = true;
    else
    {
      err = E_TOO_HARD;
      break;
    }
  }
  if (!allocMutex.isLockedByCaller())
    allocMutex.acquire();
  __atomic_sub_fetch(&clientStats.localAllocThds, 1, __ATOMIC_SEQ_CST);
  return err;
}

// ---- A region for the cursor onto the list

Errno SGAllocMap::takeCursorRegion(AllocCursor *cursorP, AllocRegion *regP, int32_t count0, bool *searchStartedP)
{
  Errno err = E_OK;
  while (err == E_OK && !regP->isDataValid())
    err = regP->makeDataValid(nullptr, 1);
  if (err != E_OK)
  {
    regP->unlock();
    return err;
  }
  if (allocListChangeCount == count0)
  {
    err = updateAllocList(cursorP, regP);
    if (err != E_OK && err != E_AGAIN)
      return err;
  }
  else
  {
    // The list changed meanwhile: the region may suit the cursor again.
    regP->setCursorStamp(cursorP->cId, 0);
    regP->unlock();
  }
  endCursorSearch(cursorP);
  *searchStartedP = false;
  return E_OK;
}

Errno SGAllocMap::allocLocalRestricted(int32_t cacheVersion, unsigned accessKind, int diskIndex, int nSubblocks,
                                       unsigned isData, DiskAddr96 *daP, int64_t *lsnP, AllocCursor **cursorPP)
{
  (void)cacheVersion;  // a stale copy shows when the disk is tried
  bool searchStarted = false;
  int noSpaceAnswers = 0;
  *daP = *DiskAddr96::invalidDiskAddrP;
  allocMutex.acquire();
  AllocCursor *cursorP = *cursorPP;
  Errno err;
  for (;;)
  {
    if (cursorP != nullptr && cursorP->ships())
    {
      err = E_ALLOC_SHIPPING;
      break;
    }
    err = allocLocal(accessKind, diskIndex, nSubblocks, isData, daP, lsnP);
    if (err != E_TOO_HARD)
      break;
    if (cursorP == nullptr)
    {
      // A cursor bound to a disk is always a data cursor; its groups
      // follow the disk.
      err = openCursor(NoAMCursor, diskIndex, nSubblocks, 1, AllocMask(), &cursorP);
      if (err != E_OK)
        break;
      if (cursorP->ships())
      {
        err = E_ALLOC_SHIPPING;
        break;
      }
    }
    if (!searchStarted)
    {
      err = startCursorSearch(cursorP);
      if (err == E_AGAIN)
        continue;
      if (err != E_OK)
        break;
      searchStarted = true;
    }
    const int32_t count0 = allocListChangeCount;
    AllocRegion *regP = nullptr;
    (void)findRegionForRestricted(cursorP, nSubblocks, &regP);
    if (regP == nullptr)
    {
      if (accessKind != AccessLocalAlloc)
      {
        err = E_TOO_HARD;
        break;
      }
      LOGASSERT_TEXT(searchStarted, "cursorSearchStarted");
      err = waitForCursorSearch(cursorP);
      if (err == E_AGAIN)
        continue;
      if (err != E_OK)
        break;
      if (noSpaceAnswers > 1)
      {
        err = E_NOSPC;
        break;
      }
      err = requestRegionForCursor(cursorP, 1, NodeAddr(), &regP);
      if (err == E_NOSPC)
      {
        noSpaceAnswers++;
        continue;
      }
      noSpaceAnswers = 0;
      if (err == E_AGAIN)
        continue;
      if (err != E_OK)
        break;
      LOGASSERT_TEXT((regP != nullptr) && (regP->isLocked()), "(regP != __null) && (regP->isLocked())");
    }
    err = takeCursorRegion(cursorP, regP, count0, &searchStarted);
    if (err != E_OK)
      break;
  }
  if (searchStarted)
    endCursorSearch(cursorP);
  allocMutex.release();
  *cursorPP = cursorP;
  return err;
}

// ---- Replicas

bool SGAllocMap::replicaConflicts(const fsDiskAddr &fsDA, int diskIndex) const
{
  const SGDiskData *dP = diskData(diskIndex);
  for (int i = 0; i < fsDA.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
  {
    int other = fsDA.da[i].getDiskNum() - 1;
    if (other == diskIndex)
      return true;
    const SGDiskData *oP = diskData(other);
    // A disk being replaced leaves its group open to the new replica.
    if (oP != nullptr && dP != nullptr && oP->status != BeingReplaced && oP->fgIndex == dP->fgIndex)
      return true;
  }
  return false;
}

Errno SGAllocMap::refillReplicaDisks(unsigned isData)
{
  std::unique_ptr<Bitmap> &bP = isData ? dataReplicaDisksP : metaReplicaDisksP;
  const int n = nDisksMap > 0 ? nDisksMap : 1;
  if (bP == nullptr || bP->size != n || bP->bitsP == nullptr)
  {
    bP.reset(newBitmap(n, ZeroBit));
    if (bP == nullptr || bP->bitsP == nullptr)
    {
      bP.reset();
      return E_NOMEM;
    }
  }
  for (int d = 0; d < nDisksMap; d++)
  {
    const SGDiskData *dP = diskData(d);
    if (dP != nullptr && takesAllocations(dP) && diskInPool(dP) && (isData ? dP->holdsData : dP->holdsMetadata))
    {
      Bit old;
      (void)bP->setToOne(d, &old);
    }
  }
  return E_OK;
}

Errno SGAllocMap::allocLocalReplica(int32_t cacheVersion, unsigned accessKind, int32_t pool, const fsDiskAddr &fsDA,
                                    int diskIndex, int nSubblocks, unsigned isData, DiskAddr96 *daP, int64_t *lsnP,
                                    AllocCursor **cursorPP)
{
  (void)pool;
  LOGASSERT((poolIndex() >= 0) && (poolIndex() < 8));
  *daP = *DiskAddr96::invalidDiskAddrP;
  allocMutex.acquire();
  bool searchStarted = false, cursorPathTaken = false;
  int directPasses = 0, noSpaceAnswers = 0;
  AllocCursor *cursorP = *cursorPP;
  std::unique_ptr<Bitmap> &replicaP = isData ? dataReplicaDisksP : metaReplicaDisksP;
  Errno err = E_OK;
  for (;;)
  {
    LOGASSERT_TEXT((fsDA.nValidDiskAddrs == 0) || ((fsDA.da[0].getDiskNum() - 1) != diskIndex),
                   "(fsDA.getNValidAddrs() == 0) || ((fsDA.getDiskNum(0) - 1) != diskIndex)");
    if (cursorP != nullptr && cursorP->ships())
    {
      err = E_ALLOC_SHIPPING;
      break;
    }

    const AllocMask listMask =
      nRegionsForAlloc == 0 ? AllocMask() : (isData ? allocFreeSpace.dataFGAvail : allocFreeSpace.metaFGAvail);
    bool direct = cursorPathTaken || nRegionsForAlloc == 0 || !isAllocDataValid();
    if (!direct)
    {
      int poolDisks, poolFGs;
      countPoolDisks(isData, &poolDisks, &poolFGs);
      const int listGroups = __builtin_popcount(listMask.mask);
      const bool freeListUsable = isFreeListValid() && freeRegionInvalidCount == 0 && freeRegions.headP != nullptr;
      const AllocMask widest = freeListUsable ? (isData ? freeRegionDataFGMask : freeRegionMetaFGMask)
                                              : getMaxFGMaskInPool(isData);
      direct = listGroups >= half(__builtin_popcount(getMaxFGMaskInPool(isData).mask)) &&
               (isData ? allocFreeSpace.dataAvailFGs : allocFreeSpace.metaAvailFGs) >= half(poolFGs) &&
               (isData ? nData : nMeta) >= half(poolDisks) &&
               (nRegionsForAlloc >= maxRegionsForAlloc || listGroups >= __builtin_popcount(widest.mask));
    }

    if (direct)
    {
      directPasses++;
      if (nRegionsForAlloc > 0)
      {
        bool done = false;
        if (diskIndex >= 0)
        {
          // The preferred disk is tried without a failure-group check.
          err = allocLocal(accessKind, diskIndex, nSubblocks, isData, daP, lsnP);
          if (err != E_TOO_HARD)
            break;
        }
        // The bitmap keeps what earlier allocations left; a first one
        // starts empty and is refilled below.
        if (replicaP == nullptr)
          replicaP.reset(newBitmap(nDisksMap > 0 ? nDisksMap : 1, ZeroBit));
        if (replicaP == nullptr)
        {
          err = E_NOMEM;
          break;
        }
        LOGASSERT_TEXT(replicaP != nullptr, "disksP != __null");
        bool refilled = false;
        for (;;)
        {
          if (nRegionsForAlloc > 0 && !isAllocDataValid())
          {
            err = makeAllocDataValid();
            if (err != E_OK)
            {
              done = true;
              break;
            }
          }
          Bitmap *disksP = replicaP.get();
          int d;
          while ((d = nextReplicaDisk(*this, *disksP)) >= 0)
          {
            // Only down disks are left of the earlier draws: the disks up
            // are drawn again before one of them is taken.
            if (!refilled && isDown(diskData(d)))
              break;
            Bit old;
            (void)disksP->setToZero(d, &old);
            if (!takesAllocations(diskData(d)) || freeOnDisk(allocFreeSpace, d) <= 0)
              continue;
            if (replicaConflicts(fsDA, d))
              continue;
            err = allocLocal(accessKind, d, nSubblocks, isData, daP, lsnP);
            if (err != E_TOO_HARD)
            {
              done = true;
              break;
            }
          }
          if (done || refilled)
            break;
          err = refillReplicaDisks(isData);
          if (err != E_OK)
          {
            done = true;
            break;
          }
          refilled = true;
          if (replicaP->countOnes() == 0)
          {
            err = E_NOSPC;
            done = true;
            break;
          }
        }
        if (done)
          break;
      }
    }

    // The cursor path: a region in the groups the list lacks.
    cursorPathTaken = true;
    AllocMask lacking;
    lacking.mask = ~listMask.mask;
    const AllocMask wanted = generateCursorFGMask(-1, isData, lacking);
    const bool stale = cacheVersion != currentDataVersion();
    if (cursorP != nullptr)
    {
      LOGASSERT(cursorP->inUseCount > 0);
      if (cursorP->fgMask.mask != wanted.mask || stale)
      {
        if (searchStarted)
        {
          endCursorSearch(cursorP);
          searchStarted = false;
        }
        closeCursor(cursorP, 1, 0, 1);
        cursorP = nullptr;
        noSpaceAnswers = 0;
      }
    }
    if (stale)
    {
      err = E_CONFIGCHANGE;
      break;
    }
    if (cursorP == nullptr)
    {
      err = openCursor(NoAMCursor, -1, nSubblocks, isData, wanted, &cursorP);
      if (err != E_OK)
        break;
      if (cursorP->ships())
      {
        err = E_ALLOC_SHIPPING;
        break;
      }
    }
    if (!searchStarted)
    {
      err = startCursorSearch(cursorP);
      if (err == E_AGAIN)
        continue;
      if (err != E_OK)
        break;
      searchStarted = true;
    }
    const int32_t count0 = allocListChangeCount;
    AllocRegion *regP = nullptr;
    err = findRegionForCursor(cursorP, &regP);
    if (err != E_OK)
      break;
    if (regP == nullptr && noSpaceAnswers > 0)
    {
      err = findLocalRegionForCursor(cursorP, &regP, 1);
      if (err != E_OK)
        break;
    }
    if (regP == nullptr)
    {
      if (accessKind != AccessLocalAlloc)
      {
        if (directPasses > 2 || nRegionsForAlloc == 0)
        {
          err = E_TOO_HARD;
          break;
        }
        continue;
      }
      LOGASSERT_TEXT(searchStarted, "cursorSearchStarted");
      err = waitForCursorSearch(cursorP);
      if (err == E_AGAIN)
        continue;
      if (err != E_OK)
        break;
      if (noSpaceAnswers > 1)
      {
        err = E_NOSPC;
        break;
      }
      err = requestRegionForCursor(cursorP, directPasses > 0 ? 1 : 0, NodeAddr(), &regP);
      if (err == E_NOSPC)
      {
        // Only answers after the list was tried directly count.
        if (directPasses > 0)
          noSpaceAnswers++;
        continue;
      }
      noSpaceAnswers = 0;
      if (err == E_AGAIN)
        continue;
      if (err != E_OK)
        break;
      LOGASSERT_TEXT((regP != nullptr) && (regP->isLocked()), "(regP != __null) && (regP->isLocked())");
    }

    err = E_OK;
    while (err == E_OK && !regP->isDataValid())
      err = regP->makeDataValid(nullptr, 1);
    if (err != E_OK)
    {
      regP->unlock();
      break;
    }
    const AllocMask m = isData ? regP->dataMask : regP->metaMask;
    if (AllocMask::ANDCOUNT(m, cursorP->fgMask) == 0 || (!isData && regP->metaFragSubblocks() < cursorP->nSub))
    {
      // Not what the cursor wants after all; its stamp keeps it from
      // being found again by this search.
      regP->unlock();
      continue;
    }
    err = takeCursorRegion(cursorP, regP, count0, &searchStarted);
    if (err != E_OK)
      break;
  }
  if (searchStarted)
    endCursorSearch(cursorP);
  allocMutex.release();
  *cursorPP = cursorP;
  return err;
}
