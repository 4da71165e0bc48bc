// What is done to one allocation segment: making its data present,
// allocating and freeing runs under the recovery log, marking sector
// ranges, its free-space summaries and giving its buffer back to the page
// pool (AllocSegment.h).
#include <string.h>

#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/disk/fserrlog.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

Errno (*AllocSegment::appendGateP)() = nullptr;
// Stops the daemon once a batch of frees is applied in memory and its
// record appended, before anything of this free forces the log.
TriggerPoint deallocRecordLogged("deallocRecordLogged", "Kill daemon after a free's record, before its force");
// Once armed, the first hold of every change's allocation or frees finds
// its segments taken by another thread, as removes and creates running
// side by side may.
TriggerPoint changeSegmentsBusyOnce("changeSegmentsBusyOnce",
                                    "A change's first hold of its segments finds them busy");

// Once armed, the first hold of every change's frees finds the segments'
// data given back to the page pool since the change was prepared, as a
// busy page pool may take it.
TriggerPoint changeSegmentsGivenBackOnce("changeSegmentsGivenBackOnce",
                                         "A change's first hold of its frees finds the segments' data given back");

bool AllocSegment::showBusyOnce()
{
  return changeSegmentsBusyOnce.goesOffStanding();
}

void AllocSegment::giveBackWhenTriggered()
{
  if (!changeSegmentsGivenBackOnce.goesOffStanding())
    return;
  // The page pool may give the data back on another thread meanwhile:
  // the buffer is read under the mutex, and the give-back checks it is
  // still the segment's.  Held (by this thread or another), the segment
  // is not given back now, as the give-back itself would not.
  if (!mutex.tryAcquire())
    return;
  Buffer *bufP = dataP != nullptr ? dataP->bufP : nullptr;
  mutex.release();
  if (bufP == nullptr)
    return;
  unsigned short tag = 0;
  (void)recycleDataBuffer(bufP, 0, 1, &tag);
}

namespace {

bool isDataDisk(const SGDiskData *ddP)
{
  return ddP->holdsData != 0 && ddP->status != NotInUse;
}

bool isMetaDisk(const SGDiskData *ddP)
{
  return ddP->holdsMetadata != 0 && ddP->status != NotInUse;
}

bool untrackedStatus(int32_t s)
{
  return s == BeingFormatted || s == NotInUse || s == ReferencesBeingRemoved || s == BeingDeleted ||
         s == BeingDeletedP;
}

SuballocData *areaOf(char *h)
{
  return reinterpret_cast<SuballocData *>(h);
}

}  // namespace

bool AllocSegment::diskCountsForFreeSpace(int i) const
{
  const SGDiskData *ddP = amP->sgP->sgDesc.diskDataPP[i];
  return ddP != nullptr && (ddP->status == InUse || ddP->status == Replacement) && hasAllocInfoForDisk(i);
}

// ---- access

Errno AllocSegment::access(int lockMode, int read, int needData, int *allowanceP)
{
  bool locked = lockMode != AllocRegion::lkNone;
  if (locked)
    mutex.acquire();
  if (locked && dataValid && dataP == nullptr && changeCount != amP->sgP->nDiskStatusChanges)
    dataValid = 0;
  if (dataP == nullptr && (needData || (read && !dataValid)))
  {
    dataP = amP->provideRegionData(this);
    if (dataP == nullptr)
    {
      if (locked)
        mutex.release();
      return E_NOMEM;
    }
    dataValid = 0;
  }
  if (read && !dataValid)
  {
    Errno err = allowanceP != nullptr && *allowanceP < 1 ? 252 : this->read();
    if (err != E_OK)
    {
      if (locked)
        mutex.release();
      return err;
    }
    dataValid = 1;
  }
  if (needData && dataP->bufP != nullptr)
    dataP->bufP->setRecentlyUsed(1);
  return E_OK;
}

// ---- Allocation

Errno AllocSegment::appendAllocRecord(int d, int subblock, int n, int64_t newVersion, int64_t *lsnP, int compKind,
                                      LogRecordType *typeP)
{
  if (appendGateP != nullptr)
  {
    const Errno refused = appendGateP();
    if (refused != E_OK)
      return refused;
  }
  LogFile *lfP = amP->lfP;
  int16_t off = recDA.nSectors;
  long long v = newVersion;
  const int flags = compKind == SingleLogRec ? LRF_NON_BLOCKING : LRF_RES_REQUIRED;
  Errno err;
  LogRecordType type;
  if (amP->checkCovers(regNo))
  {
    type = AllocSegAllocCheckLogRec;
    err = lfP->append(type, compKind, flags, 0, lsnP, "r284424", &recDA.recDA, off, v, d, subblock, n,
                      static_cast<int32_t>(regNo));
  }
  else if (amP->sgP->sgDesc.diskAddrSize == 12)
  {
    type = AllocSegAlloc12LogRec;
    err = lfP->append(type, compKind, flags, 0, lsnP, "r28442", &recDA.recDA, off, v, d, subblock, n);
  }
  else
  {
    type = AllocSegAllocLogRec;
    err = lfP->append(type, compKind, flags, 0, lsnP, "r28242", &recDA.recDA, off, v, d, subblock, n);
  }
  if (err == E_OK && typeP != nullptr)
    *typeP = type;
  return err;
}

Errno AllocSegment::alloc(int d, int n, int *subblockP, int64_t *lsnP, int *allowanceP)
{
  *subblockP = -1;
  bool unlogged = *lsnP == AllocUnloggedLsn;
  // Under an online check every allocation is logged at once: the check
  // hears of it from its record.
  const bool inMemory = *lsnP == AllocUncommittedLsn && amP->lfP != nullptr && !amP->checkCovers(regNo);
  if (!unlogged && amP->lfP == nullptr)
    return 224;
  Errno err = access(AllocRegion::lkXW, 1, 1, unlogged ? nullptr : allowanceP);
  if (err != E_OK)
    return err;
  // Space freed with a change goes out again only once the log holds the
  // change and the free: a death before would replay neither, and the
  // old address would still name what a new owner wrote over.
  err = forceChangeFrees();
  if (err != E_OK)
  {
    mutex.release();
    return err;
  }
  LOGASSERT_TEXT((d >= 0) && (d < dataP->nDisks), "(diskIndex >= 0) && (diskIndex < dataP->nDisks)");
  LOGASSERT_TEXT(hasAllocInfoForDisk(d), "hasAllocInfoForDisk(diskIndex)");
  LOGASSERT_TEXT(dataValid, "dataValid");
  SGDiskData *ddP = amP->sgP->sgDesc.diskDataPP[d];
  LOGASSERT(static_cast<int32_t>(ddP->allocSegNum) == segNo);
  char *h = image();
  int unfragDelta = 0, fragDelta = 0;
  int first = -1;

  if (inMemory)
    err = takeNewSpace(ddP, d, n, &first, &unfragDelta, &fragDelta);
  else if (unlogged)
  {
    if (recDA.recDA.isBroken())
      err = 226;
    else if (recDA.recDA.nValidDiskAddrs == 0)
      err = E_VALIDATE;
    else
    {
      first = ddP->suballoc.subAlloc(n, areaOf(h), &unfragDelta, &fragDelta);
      if (first < -1)
        LogFSError(FSErrAlloc, amP->sgP->getFullName(), "4 4 4 4", first, d, recordNo, n);
      if (first >= 0)
      {
        dataP->modified = 1;
        AllocSegHeader::of(h)->objectVersion.set(AllocSegHeader::of(h)->objectVersion.get() + 1);
      }
    }
  }
  else
  {
    for (;;)
    {
      err = logger.beginUpdate(amP->lfP, AllocSegmentBlock, &recDA, &recDA.recDA,
                               bufSize / LogFile::sgSectorSize(amP->sgP), 0);
      if (err != E_OK)
        break;
      assertImageValid();
      first = ddP->suballoc.subAlloc(n, areaOf(h), &unfragDelta, &fragDelta);
      if (first < 0)
      {
        if (first != -1)
          LogFSError(FSErrAlloc, amP->sgP->getFullName(), "4 4 4 4", first, d, recordNo, n);
        first = -1;
        logger.cancelUpdate();
        break;
      }
      LOGASSERT_TEXT(recDA.recDA.isOK(), "recda.getDiskAddr().isOK()");
      int64_t newVersion = 0, lsn = 0;
      bool retry = false;
      err = logTakenRun(ddP, d, &first, n, areaOf(h), &newVersion, &lsn, &retry);
      if (retry)
        continue;
      if (err != E_OK)
        break;
      dataP->modified = 1;
      AllocSegHeader::of(h)->objectVersion.set(static_cast<uint64_t>(newVersion));
      assertImageValid();
      // Forced before the segment's next write: a segment on disk ahead of
      // the log would keep, after a death, space its record never gave.
      logger.endUpdate(lsn, lsn, 1);
      *lsnP = lsn;
      break;
    }
  }
  if (first >= 0)
  {
    LOGASSERT_TEXT(unfragDelta <= 0, "deltaUnfragSubblocks <= 0");
    if (regP != nullptr)
      regP->updateFreeSpace(d, unfragDelta, fragDelta);
  }
  mutex.release();
  *subblockP = first;
  return err;
}

Errno AllocSegment::logTakenRun(SGDiskData *ddP, int d, int *firstP, int n, SuballocData *areaP,
                                int64_t *newVersionP, int64_t *lsnP, bool *retryP)
{
  *retryP = false;
  *newVersionP = static_cast<int64_t>(AllocSegHeader::of(image())->objectVersion.get()) + 1;
  Errno ae = appendAllocRecord(d, *firstP, n, *newVersionP, lsnP);
  if (ae == E_WOULDWRAP)
  {
    const Errno fe = ddP->suballoc.subDealloc(*firstP, n, areaP, nullptr, nullptr);
    LOGASSERT_TEXT(fe == E_OK, "e == E_OK");
    *firstP = -1;
    logger.cancelUpdate();
    amP->lfP->mutex.acquire();
    const Errno we = amP->lfP->wrapLogInternal(LogFile::wrapWaiter, 0);
    amP->lfP->mutex.release();
    *retryP = we == E_OK || we == E_WOULDWRAP;
    return *retryP ? E_OK : we;
  }
  if (ae == E_OK && amP->checkCovers(regNo) &&
      amP->checkRtnP(amP->checkNode, amP->sgP, d + 1, regNo, *firstP, n) != 0)
    ae = E_PANIC;
  if (ae == E_OK)
    return E_OK;
  (void)ddP->suballoc.subDealloc(*firstP, n, areaP, nullptr, nullptr);
  *firstP = -1;
  amP->sgP->SGPanic(__FILE__, __LINE__, ae, 0, 0);
  logger.cancelUpdate();
  return E_PANIC;
}

// ---- Batches of frees

void AllocSegment::applyFreeRuns(deallocFuncshipElement *elems, int count, DeltaPerDisk *deltaP, AllocFreedRuns *fP)
{
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  char *h = image();
  for (int k = 0; k < count; k++)
  {
    deallocFuncshipElement &e = elems[k];
    int d = e.diskIndex;
    const SGDiskData *ddP = d >= 0 && d < desc.nDiskDataItems ? desc.diskDataPP[d] : nullptr;
    if (ddP != nullptr && untrackedStatus(ddP->status))
    {
      e.diskIndex = -1;
      continue;
    }
    LOGASSERT_TEXT(dataValid, "dataValid");
    // Runs come from other nodes too: a disk that has no section here or
    // a length no chunk holds is refused like a run that is not in use.
    int unfragDelta = 0, fragDelta = 0;
    bool here = ddP != nullptr && d < dataP->nDisks && hasAllocInfoForDisk(d);
    // Space taken in memory only has no record to undo: this node's own
    // frees of it never come here, and a peer's is refused.
    Errno fe = !here || e.nSubblocks < 1 || e.nSubblocks > 32 ||
                       overlapsNewSpace(d, static_cast<int>(e.allocSubblock), e.nSubblocks)
                   ? E_INVAL
               : desc.diskDataPP[d]->suballoc.subDealloc(static_cast<int>(e.allocSubblock), e.nSubblocks,
                                                         areaOf(h), &unfragDelta, &fragDelta);
    if (fe != E_OK)
    {
      int spfb = desc.subblocksPerFullBlock;
      __atomic_add_fetch(&amP->sgP->deallocErrors[0], 1, __ATOMIC_SEQ_CST);
      if (e.nSubblocks == spfb)
        __atomic_add_fetch(&amP->sgP->deallocErrors[1], 1, __ATOMIC_SEQ_CST);
      else
        __atomic_add_fetch(&amP->sgP->deallocErrors[2], e.nSubblocks, __ATOMIC_SEQ_CST);
      long long sector = here ? SGAllocSet::allocSubblk2DiskSector(regNo, static_cast<int>(e.allocSubblock), d + 1,
                                                                   amP->sgP)
                              : -1;
      LogFSError(FSErrDealloc, amP->sgP->getFullName(), "4 4 8 4 4 4 4", fe, d + 1, sector, e.nSubblocks,
                 static_cast<int>(regNo), segNo, static_cast<int>(e.allocSubblock));
      e.diskIndex = -1;
      continue;
    }
    LOGASSERT_TEXT(d < deltaP->getNDisks(), "diskIndex < nDisks");
    deltaP->unfrag(d) += unfragDelta;
    deltaP->frag(d) += fragDelta;
    if (fP->lowDisk < 0 || d < fP->lowDisk)
      fP->lowDisk = d;
    if (d > fP->highDisk)
      fP->highDisk = d;
    fP->nFreed++;
  }
}

Errno AllocSegment::appendFreeRecord(const deallocFuncshipElement *elems, int count, int compKind, int64_t *lsnP)
{
  bool compact = amP->sgP->sgDesc.diskAddrSize == 6;
  int elemLen = deallocLogElementLen(amP->sgP->sgDesc.diskAddrSize);
  int varLen = count * elemLen;
  if (!recDA.recDA.isOK())
  {
    // The segment's only replica lay on a disk deleted as lost: a record of
    // these frees could never be replayed against it, and its map cannot be
    // written whole again.  The file system stops here, not the daemon.
    amP->lfP->releaseReservation(AllocSegDeallocLogRec, varLen, 1);
    amP->sgP->SGPanic(__FILE__, __LINE__, E_DATA_LOST, 0, 0);
    return E_PANIC;
  }
  char *h = image();
  int64_t newVersion = static_cast<int64_t>(AllocSegHeader::of(h)->objectVersion.get()) + 1;
  std::vector<char> body(static_cast<size_t>(varLen));
  for (int k = 0; k < count; k++)
  {
    char *p = body.data() + k * elemLen;
    if (compact)
    {
      const deallocCompactElement e = {static_cast<int16_t>(elems[k].diskIndex),
                                       static_cast<int16_t>(elems[k].nSubblocks), elems[k].allocSubblock};
      memcpy(p, &e, sizeof e);
    }
    else
      memcpy(p, &elems[k], sizeof elems[k]);
  }
  Errno err = amP->lfP->append(AllocSegDeallocLogRec, compKind, 0, varLen, lsnP, "r2482v", &recDA.recDA,
                               static_cast<int>(recDA.nSectors), segNo, static_cast<long long>(newVersion),
                               static_cast<int>(count), varLen, body.data());
  if (err == E_OK)
  {
    dataP->modified = 1;
    AllocSegHeader::of(h)->objectVersion.set(static_cast<uint64_t>(newVersion));
    assertImageValid();
  }
  else
    LOGASSERT_TEXT(err == E_PANIC, "err == E_PANIC");
  return err;
}

void AllocSegment::publishFreeRuns(const AllocFreedRuns &f, DeltaPerDisk *deltaP)
{
  if (f.nFreed <= 0 || regP == nullptr)
    return;
  if (regP->nSet >= 1)
    regP->updateCursorStamps(f.lowDisk, f.highDisk + 1, deltaP);
  for (int d = f.lowDisk; d <= f.highDisk; d++)
  {
    if (deltaP->unfrag(d) == 0 && deltaP->frag(d) == 0)
      continue;
    regP->updateFreeSpace(d, deltaP->unfrag(d), deltaP->frag(d));
    deltaP->unfrag(d) = 0;
    deltaP->frag(d) = 0;
  }
}

Errno AllocSegment::forceChangeFrees()
{
  if (unforcedFreeLsn == 0)
    return E_OK;
  Errno err = amP->lfP != nullptr ? amP->lfP->forceIfOpen(unforcedFreeLsn) : E_OK;
  if (err == E_OK)
    unforcedFreeLsn = 0;
  return err;
}

Errno AllocSegment::deallocMultiple(deallocFuncshipElement *elems, int count, DeltaPerDisk *deltaP, int *nForcesP)
{
  if (amP->lfP == nullptr)
    return 224;
  LogFile *lfP = amP->lfP;
  int elemLen = deallocLogElementLen(amP->sgP->sgDesc.diskAddrSize);
  int varLen = count * elemLen;
  Errno err = lfP->reserve(AllocSegDeallocLogRec, varLen, 1);
  if (err != E_OK)
    return err;
  err = access(AllocRegion::lkXW, 1, 1, nullptr);
  if (err != E_OK)
  {
    lfP->releaseReservation(AllocSegDeallocLogRec, varLen, 1);
    return err;
  }
  bool begun = false, ended = false;
  err = logger.beginUpdate(lfP, AllocSegmentBlock, &recDA, &recDA.recDA, bufSize / LogFile::sgSectorSize(amP->sgP),
                           0);
  begun = err == E_OK;
  if (begun)
    assertImageValid();
  AllocFreedRuns freed;
  if (err == E_OK)
  {
    applyFreeRuns(elems, count, deltaP, &freed);
    int64_t lsn = 0;
    // The append takes the reservation whatever its outcome.
    err = appendFreeRecord(elems, count, SingleLogRec, &lsn);
    if (err == E_OK)
    {
      logger.endUpdate(lsn, lsn, 1);
      ended = true;
      if (deallocRecordLogged.goesOff())
        deallocRecordLogged.abort(__FILE__, __LINE__);
      // The runs are free in memory from here on and the mutex is what
      // keeps them from being allocated: held until the record, and so the
      // change it follows, is on disk.
      if (nForcesP != nullptr)
      {
        err = lfP->force(lsn);
        (*nForcesP)++;
      }
    }
  }
  else
    lfP->releaseReservation(AllocSegDeallocLogRec, varLen, 1);
  publishFreeRuns(freed, deltaP);
  mutex.release();
  if (begun && !ended)
    logger.cancelUpdate();
  return err;
}

// ---- Frees logged with the change that released the space

bool AllocSegment::holdForChangeFrees(bool *busyP)
{
  bool busy = false;
  if (busyP == nullptr)
    busyP = &busy;
  *busyP = false;
  // A change's allocation tail and its frees tail may both need this
  // segment: the second joins the first's hold and update rather than
  // fail on a mutex its own thread has.
  if (mutex.isLockedByCaller() && changeHolds > 0)
  {
    changeHolds++;
    return true;
  }
  if (amP->lfP == nullptr)
    return false;
  if (!mutex.tryAcquire())
  {
    *busyP = true;
    return false;
  }
  // Data the page pool took back is read again by the wait.
  *busyP = !dataValid || dataP == nullptr;
  if (dataValid && dataP != nullptr &&
      logger.beginUpdate(amP->lfP, AllocSegmentBlock, &recDA, &recDA.recDA,
                         bufSize / LogFile::sgSectorSize(amP->sgP), 1) == E_OK)
  {
    assertImageValid();
    changeHolds = 1;
    changeHoldFirstLsn = changeHoldLastLsn = 0;
    return true;
  }
  mutex.release();
  return false;
}

bool AllocSegment::waitUntilFree()
{
  if (access(AllocRegion::lkXW, 1, 1, nullptr) != E_OK)
    return false;
  mutex.release();
  return true;
}

void AllocSegment::endChangeHold(int64_t lsn)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller() && changeHolds > 0, "a change's hold of the segment");
  if (lsn != 0)
  {
    if (changeHoldFirstLsn == 0 || lsn < changeHoldFirstLsn)
      changeHoldFirstLsn = lsn;
    if (lsn > changeHoldLastLsn)
      changeHoldLastLsn = lsn;
  }
  if (--changeHolds > 0)
    return;
  const int64_t first = changeHoldFirstLsn, last = changeHoldLastLsn;
  changeHoldFirstLsn = changeHoldLastLsn = 0;
  // Forced before the segment's next write, as every change of it.
  if (last != 0)
    logger.endUpdate(first, last, 1);
  mutex.release();
  if (last == 0)
    logger.cancelUpdate();
}

Errno AllocSegment::appendChangeFrees(deallocFuncshipElement *elems, int count, DeltaPerDisk *deltaP, int compKind,
                                      AllocFreedRuns *fP, int64_t *lsnP)
{
  applyFreeRuns(elems, count, deltaP, fP);
  return appendFreeRecord(elems, count, compKind, lsnP);
}

void AllocSegment::releaseChangeFrees(int64_t lsn, const AllocFreedRuns &f, DeltaPerDisk *deltaP)
{
  // Whoever writes the segment (a sync, a log wrap, the page pool taking
  // its buffer back) forces the log past these frees first: the old
  // space free on disk while a death took the change from the log would
  // go out again with the file still naming it.
  if (lsn != 0)
    unforcedFreeLsn = lsn;
  publishFreeRuns(f, deltaP);
  endChangeHold(lsn);
}

// ---- Marking sector ranges

Errno AllocSegment::markSectorRange(int d, int64_t s, int64_t c, int markFree)
{
  LOGASSERT_TEXT((d >= 0) && (d < dataP->nDisks), "(diskIndex >= 0) && (diskIndex < dataP->nDisks)");
  if (!hasAllocInfoForDisk(d))
    return E_OK;
  SGDiskData *ddP = amP->sgP->sgDesc.diskDataPP[d];
  int64_t k = amP->sectorsPerSubblock;
  int64_t a = ddP->alignSectors;
  int64_t r = ((a + s) % k + k) % k;
  if (markFree)
  {
    if (r != 0)
    {
      s += k - r;
      c -= k - r;
      if (c <= 0)
        return E_OK;
    }
    if (c % k != 0)
    {
      c -= c % k;
      if (c <= 0)
        return E_OK;
    }
  }
  else
  {
    if (r != 0)
    {
      s -= r;
      c += r;
    }
    if (c % k != 0)
      c += k - c % k;
  }
  int pool0 = 0, pool1 = 0;
  RegionId r0 = 0, r1 = 0;
  int u0 = 0, u1 = 0;
  Errno err = SGAllocSet::diskSector2AllocSubblk(s, d + 1, amP->sgP, &pool0, &r0, &u0);
  if (err == E_OK)
    err = SGAllocSet::diskSector2AllocSubblk(s + c, d + 1, amP->sgP, &pool1, &r1, &u1);
  if (err != E_OK)
    return err;
  int64_t B = amP->sgP->sgDesc.subblocksPerFullBlock;
  int64_t start, end;
  if (amP->blockMapType == 0)
  {
    start = regNo == r0 ? u0 : regNo > r0 ? (u0 / B) * B : (u0 / B + 1) * B;
    end = regNo == r1 ? u1 : regNo > r1 ? (u1 / B) * B : (u1 / B + 1) * B;
  }
  else if (amP->blockMapType == 1)
  {
    int64_t bits = ddP->allocBitsPerRegion;
    start = regNo == r0 ? u0 : regNo > r0 ? 0 : bits;
    end = regNo == r1 ? u1 : regNo > r1 ? 0 : bits;
  }
  else
    LOGASSERT_TEXT(0, "invalid blockMapType in markSectorRange");
  if (end - start < 1)
    return E_OK;
  LOGASSERT_TEXT(dataP->bufP != nullptr, "dataP->bufP != __null");
  LOGASSERT(static_cast<int32_t>(ddP->allocSegNum) == segNo);
  if (start > 0x7FFFFFFF || end - start > 0x7FFFFFFF)
    return E_INVAL;
  dataP->modified = 1;
  SuballocData *areaP = areaOf(image());
  int first = static_cast<int>(start), n = static_cast<int>(end - start);
  return markFree ? ddP->suballoc.markFree(first, n, areaP) : ddP->suballoc.markInUse(first, n, areaP);
}

Errno AllocSegment::markReserved(int d)
{
  LOGASSERT_TEXT((d >= 0) && (d < dataP->nDisks), "(diskIndex >= 0) && (diskIndex < dataP->nDisks)");
  if (!hasAllocInfoForDisk(d))
    return E_OK;
  auto mark = [this, d](int64_t s, int64_t c) -> Errno {
    Errno e = markSectorRange(d, s, c, 0);
    return e == E_BUSY ? E_OK : e;
  };
  Errno err = mark(0, 1);
  if (err == E_OK)
    err = mark(1, 1);
  if (err == E_OK)
    err = mark(2, 6);
  if (err != E_OK)
    return err;
  Disk *diskP = amP->sgP->getDisk(d);
  if (diskP == nullptr || !diskP->isOnline() || diskP->notFormatted)
    return E_NOTREADY;
  err = mark(diskP->descAreaStart, diskP->descAreaSectors);
  int64_t S = diskP->getSectorSize();
  if (err == E_OK && diskP->descAreaSectors == (S + 2089983) / S)
    err = mark(diskP->firstPaxosSector, diskP->nPaxosSectors);
  if (err != E_OK)
    return err;
  SGDiskData *ddP = amP->sgP->sgDesc.diskDataPP[d];
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  int sectorSize = sectorSizeOrDefault(desc.sectorSize);
  err = mark(ddP->inode0Sector, desc.inodeSize / sectorSize);
  if (err == E_OK && ddP->alignSectors > 0)
    err = mark(-static_cast<int64_t>(ddP->alignSectors), ddP->alignSectors);
  if (err != E_OK)
    return err;
  int64_t k = amP->sectorsPerSubblock;
  int64_t mapSubblocks = static_cast<int64_t>(ddP->allocBitsPerRegion) * amP->nRegions;
  if (d < amP->nDiskSubblocks && amP->diskSubblocks[d] < mapSubblocks)
    err = mark(amP->diskSubblocks[d] * k - ddP->alignSectors, (mapSubblocks - amP->diskSubblocks[d]) * k);
  return err;
}

// ---- Free-space summaries

void AllocSegment::getDataFreeSpace(int32_t *totalP, int32_t *fragP)
{
  *totalP = 0;
  *fragP = 0;
  if (segNo >= amP->validSegments)
    return;
  if (access(AllocRegion::lkNone, 1, 0, nullptr) != E_OK)
    return;
  if (dataP == nullptr)
  {
    *totalP = totalSpace;
    *fragP = unfragSpace;
    return;
  }
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  for (int i = 0; i < dataP->nDisks; i++)
  {
    if (!diskCountsForFreeSpace(i) || !isDataDisk(desc.diskDataPP[i]))
      continue;
    int unfrag = 0, frag = 0, maxRun = 0;
    desc.diskDataPP[i]->suballoc.getTotalFreeSpace(areaOf(image()), &unfrag, &frag, &maxRun);
    *totalP += unfrag + frag;
    *fragP += frag;
  }
}

Errno AllocSegment::getFreeSpace(AllocRegionFreeSpace *fsP)
{
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  if (fsP->nPerDisks < desc.nDiskDataItems)
    (void)fsP->expand(desc.nDiskDataItems);
  Errno err = access(AllocRegion::lkXW, 1, 1, nullptr);
  if (err != E_OK)
    return err;
  for (int i = 0; i < dataP->nDisks; i++)
  {
    if (!diskCountsForFreeSpace(i))
      continue;
    const SGDiskData *ddP = desc.diskDataPP[i];
    int U = 0, F = 0, L = 0;
    ddP->suballoc.getTotalFreeSpace(areaOf(image()), &U, &F, &L);
    int64_t T = ddP->allocBitsPerRegion;
    if (isDataDisk(ddP))
    {
      fsP->dataSubblocks += T;
      fsP->dataFragSubblocks += F;
      fsP->dataUnfragSubblocks += U;
      fsP->balance.addDisk(U, T);
    }
    if (isMetaDisk(ddP))
    {
      fsP->metaSubblocks += T;
      fsP->metaFragSubblocks += F;
      fsP->metaUnfragSubblocks += U;
      if (L > fsP->maxMetaFragment)
        fsP->maxMetaFragment = L;
    }
    fsP->maxSubblocks += T;
    if (i < fsP->nPerDisks)
    {
      fsP->perDisk[i].unfrag += U;
      fsP->perDisk[i].frag += F;
    }
  }
  mutex.release();
  return E_OK;
}

Errno AllocSegment::collectPerdiskStats(freeInfoPerDisk *statsP, int maxIndex)
{
  Errno err = access(AllocRegion::lkXW, 1, 1, nullptr);
  if (err != E_OK)
    return err;
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  for (int i = 0; i < dataP->nDisks; i++)
  {
    if (!hasAllocInfoForDisk(i) || !(isDataDisk(desc.diskDataPP[i]) || isMetaDisk(desc.diskDataPP[i])))
      continue;
    if (i > maxIndex)
      break;
    int U = 0, F = 0, L = 0;
    desc.diskDataPP[i]->suballoc.getTotalFreeSpace(areaOf(image()), &U, &F, &L);
    statsP[i].fullblocks += U;
    statsP[i].subblocks += F;
  }
  mutex.release();
  return E_OK;
}

// ---- Giving the buffer back

Errno AllocSegment::recycleDataBuffer(Buffer *bufP, int stealFlags, int skipHistory, unsigned short *tagP)
{
  if ((stealFlags & 2) != 0)
    return E_WOULDBLOCK;
  if (!mutex.tryAcquire())
    return E_WOULDBLOCK;
  if (dataP == nullptr || dataP->bufP != bufP)
  {
    mutex.release();
    return E_NOENT;
  }
  uint32_t key = ReaccessKey(amP->sgP->sgDesc.uid.word[0], GenNum(), amP->allocMapInode, recordNo);
  bufP->reaccessKey = key;
  if (!skipHistory && PagePoolP != nullptr && PagePoolP->history() != nullptr &&
      PagePoolP->history()->find(key, 0, tagP) != 0)
  {
    mutex.release();
    return E_BUSY;
  }
  // Runs taken in memory only live in this image alone: it stays until
  // their addresses are committed or freed.
  if (!uncommitted.empty())
  {
    mutex.release();
    return E_BUSY;
  }
  Errno err = flush(nullptr);
  if (err == E_OK && dataValid)
    getDataFreeSpace(&totalSpace, &unfragSpace);
  if (err == E_OK || err == E_PANIC)
  {
    dataP->detachBuffer();
    delete dataP;
    dataP = nullptr;
    err = E_OK;
  }
  mutex.release();
  return err;
}

Errno StealAllocSegmentBufferCallback(Buffer *bufP, void *ownerP, int stealFlags, int skipHistory,
                                      unsigned short *tagP)
{
  auto *regP = static_cast<AllocRegion *>(ownerP);
  if (regP == nullptr || !regP->tryLock())
    return E_WOULDBLOCK;
  AllocSegment *segP = regP->findSegmentByBuffer(bufP);
  Errno err = segP == nullptr ? E_NOENT : segP->recycleDataBuffer(bufP, stealFlags, skipHistory, tagP);
  regP->unlock();
  return err;
}
