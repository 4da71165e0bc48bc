// New space of this node's own files taken in memory only (AllocSegment.h).
// A write takes a block's new space when it first dirties the block, and
// only the buffer's flush stores the address into the file's block map.
// Logged at the taking, the allocation reached the disk with any force in
// between, and a death before the flush left the space owned by no file.
// Taken in memory, the space is set in the image (nobody else gets it),
// its allocation is logged when the address is committed, ahead of the
// address update's own record, and a free before gives it back with no
// record at all.  Every write of the segment leaves the runs out, so the
// disk never holds a bit that no record explains; whatever drops the
// image logs them first.
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"

namespace {

SuballocData *areaOf(char *h)
{
  return reinterpret_cast<SuballocData *>(h);
}

bool overlaps(const UncommittedRun &r, int d, int first, int n)
{
  return r.disk == d && first < r.first + r.count && r.first < first + n;
}

// The pool's and the file system's counts of uncommitted runs: while
// they are 0 frees and commits look no further.
void countNewSpace(AllocSegment *segP, int delta)
{
  __atomic_add_fetch(&segP->amP->newSpaceRuns, delta, __ATOMIC_SEQ_CST);
  SGAllocSet *setP = segP->amP->sgP->allocSetP.get();
  if (setP != nullptr)
    __atomic_add_fetch(&setP->newSpaceRuns, delta, __ATOMIC_SEQ_CST);
}

}  // namespace

Errno AllocSegment::takeNewSpace(SGDiskData *ddP, int d, int n, int *firstP, int *unfragP, int *fragP)
{
  *firstP = -1;
  // Inside an update, so that a log wrap's write of the segment never sees
  // the image and the list half changed.
  Errno err = logger.beginUpdate(amP->lfP, AllocSegmentBlock, &recDA, &recDA.recDA,
                                 bufSize / LogFile::sgSectorSize(amP->sgP), 0);
  if (err != E_OK)
    return err;
  int first = ddP->suballoc.subAlloc(n, areaOf(image()), unfragP, fragP);
  if (first < -1)
    LogFSError(FSErrAlloc, amP->sgP->getFullName(), "4 4 4 4", first, d, recordNo, n);
  if (first >= 0)
  {
    uncommitted.push_back(UncommittedRun{d, first, n});
    countNewSpace(this, 1);
    *firstP = first;
  }
  logger.cancelUpdate();
  return E_OK;
}

Errno AllocSegment::logNewSpace(size_t k, int64_t *lsnP)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller() && k < uncommitted.size() && dataValid, "an uncommitted run, mutex held");
  LogFile *lfP = amP->lfP;
  if (lfP == nullptr)
    return 224;
  for (;;)
  {
    const UncommittedRun r = uncommitted[k];
    Errno err = logger.beginUpdate(lfP, AllocSegmentBlock, &recDA, &recDA.recDA,
                                   bufSize / LogFile::sgSectorSize(amP->sgP), 0);
    if (err != E_OK)
      return err;
    char *h = image();
    const int64_t newVersion = static_cast<int64_t>(AllocSegHeader::of(h)->objectVersion.get()) + 1;
    int64_t lsn = 0;
    err = appendAllocRecord(r.disk, r.first, r.count, newVersion, &lsn);
    if (err == E_WOULDWRAP)
    {
      // The wrap may write this segment: the run is still left out.
      logger.cancelUpdate();
      lfP->mutex.acquire();
      Errno we = lfP->wrapLogInternal(LogFile::wrapWaiter, 0);
      lfP->mutex.release();
      if (we != E_OK && we != E_WOULDWRAP)
        return we;
      continue;
    }
    if (err != E_OK)
    {
      logger.cancelUpdate();
      amP->sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
      return E_PANIC;
    }
    uncommitted.erase(uncommitted.begin() + static_cast<std::ptrdiff_t>(k));
    countNewSpace(this, -1);
    dataP->modified = 1;
    AllocSegHeader::of(h)->objectVersion.set(static_cast<uint64_t>(newVersion));
    // Forced before the segment's next write, as every allocation.
    logger.endUpdate(lsn, lsn, 1);
    *lsnP = lsn;
    return E_OK;
  }
}

Errno AllocSegment::commitNewSpace(int d, int first, int n, int64_t *lastLsnP)
{
  int64_t lsn = 0;
  size_t k = 0;
  while (k < uncommitted.size())
  {
    if (!overlaps(uncommitted[k], d, first, n))
    {
      k++;
      continue;
    }
    Errno err = logNewSpace(k, &lsn);
    if (err != E_OK)
      return err;
    if (lastLsnP != nullptr)
      *lastLsnP = lsn;
  }
  return E_OK;
}

bool AllocSegment::oneNewSpaceRun(int d, int first, int n) const
{
  int found = 0;
  for (const UncommittedRun &r : uncommitted)
    if (overlaps(r, d, first, n))
      found += r.first <= first && first + n <= r.first + r.count ? 1 : 2;
  return found == 1;
}

Errno AllocSegment::appendNewSpace(int d, int first, int n, int compKind, int64_t *lsnP, LogRecordType *typeP)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller() && dataValid && oneNewSpaceRun(d, first, n), "one uncommitted run, held");
  size_t k = 0;
  while (!overlaps(uncommitted[k], d, first, n))
    k++;
  const UncommittedRun r = uncommitted[k];
  char *h = image();
  const int64_t newVersion = static_cast<int64_t>(AllocSegHeader::of(h)->objectVersion.get()) + 1;
  Errno err = appendAllocRecord(r.disk, r.first, r.count, newVersion, lsnP, compKind, typeP);
  if (err != E_OK)
    return err;
  uncommitted.erase(uncommitted.begin() + static_cast<std::ptrdiff_t>(k));
  countNewSpace(this, -1);
  dataP->modified = 1;
  AllocSegHeader::of(h)->objectVersion.set(static_cast<uint64_t>(newVersion));
  return E_OK;
}

void AllocSegment::releaseNewSpaceHold(int64_t lsn)
{
  endChangeHold(lsn);
}

Errno AllocSegment::commitAllNewSpace()
{
  int64_t lsn = 0;
  while (!uncommitted.empty())
  {
    Errno err = logNewSpace(0, &lsn);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

bool AllocSegment::overlapsNewSpace(int d, int first, int n) const
{
  for (const UncommittedRun &r : uncommitted)
    if (overlaps(r, d, first, n))
      return true;
  return false;
}

bool AllocSegment::freeNewSpace(int d, int first, int n)
{
  mutex.acquire();
  size_t k = 0;
  while (k < uncommitted.size() && !overlaps(uncommitted[k], d, first, n))
    k++;
  if (k == uncommitted.size())
  {
    mutex.release();
    return false;
  }
  const UncommittedRun r = uncommitted[k];
  const bool inside = first >= r.first && first + n <= r.first + r.count;
  bool done = false;
  if (inside && dataValid && dataP != nullptr &&
      logger.beginUpdate(amP->lfP, AllocSegmentBlock, &recDA, &recDA.recDA, bufSize / LogFile::sgSectorSize(amP->sgP),
                         0) == E_OK)
  {
    SGDiskData *ddP = amP->sgP->sgDesc.diskDataPP[d];
    int unfragDelta = 0, fragDelta = 0;
    Errno fe = ddP->suballoc.subDealloc(first, n, areaOf(image()), &unfragDelta, &fragDelta);
    LOGASSERT_TEXT(fe == E_OK, "an uncommitted run is in use in the image");
    // What is left of the run on either side stays uncommitted.
    uncommitted.erase(uncommitted.begin() + static_cast<std::ptrdiff_t>(k));
    countNewSpace(this, -1);
    if (first > r.first)
    {
      uncommitted.push_back(UncommittedRun{d, r.first, first - r.first});
      countNewSpace(this, 1);
    }
    if (first + n < r.first + r.count)
    {
      uncommitted.push_back(UncommittedRun{d, first + n, r.first + r.count - first - n});
      countNewSpace(this, 1);
    }
    logger.cancelUpdate();
    if (regP != nullptr)
      regP->updateFreeSpace(d, unfragDelta, fragDelta);
    done = true;
  }
  else
    // Partly uncommitted, or no update to be had: the space is logged as
    // taken, and the logged free that follows gives it back.
    (void)commitNewSpace(d, first, n);
  mutex.release();
  return done;
}

void AllocSegment::maskNewSpace(bool clear)
{
  char *h = image();
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  for (const UncommittedRun &r : uncommitted)
  {
    BaseSuballocator &sub = desc.diskDataPP[r.disk]->suballoc;
    Errno e = clear ? sub.subDealloc(r.first, r.count, areaOf(h), nullptr, nullptr)
                    : sub.markInUse(r.first, r.count, areaOf(h));
    LOGASSERT_TEXT(e == E_OK, "an uncommitted run masked around a write");
  }
}

void AllocSegment::dropNewSpace()
{
  if (!uncommitted.empty() && amP != nullptr)
    countNewSpace(this, -static_cast<int>(uncommitted.size()));
  uncommitted.clear();
}

Errno AllocSegment::takeNewSpaceHere(SGDiskData *ddP, int d, int subblock, int n, defragAllocResults *rP,
                                     int *firstP, int *unfragP, int *fragP)
{
  *firstP = -1;
  // Inside an update, as takeNewSpace: a log wrap's write of the segment
  // never sees the image and the list half changed.
  Errno err = logger.beginUpdate(amP->lfP, AllocSegmentBlock, &recDA, &recDA.recDA,
                                 bufSize / LogFile::sgSectorSize(amP->sgP), 0);
  if (err != E_OK)
    return err;
  const int first = ddP->suballoc.allocHere(subblock, n, areaOf(image()), rP, unfragP, fragP);
  if (first >= 0)
  {
    uncommitted.push_back(UncommittedRun{d, first, n});
    countNewSpace(this, 1);
    *firstP = first;
  }
  logger.cancelUpdate();
  return E_OK;
}
