// The flushes of durability by ordering (DiskFlush.h): each disk's count of
// completed writes and of those its last flush covered, the list of every
// disk's scheduler that a flush of all written disks walks, and the flush
// of one device.
#include "qx/disk/DiskFlush.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qx/classes/basic/Console.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskSched.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/synch.h"

void (*DiskSched::flushRecordP)(const DiskSched *s, char event) = nullptr;
void (*DiskSched::flushLossFoundP)(StripeGroup *sgP) = nullptr;
void (*DiskSched::flushBeginP)(const DiskSched *s) = nullptr;
void (*DiskSched::flushWalkWaitsP)() = nullptr;

namespace {

const MutexName DiskFlushMutexName = 197;  // "Disk flush"

// The schedulers of every disk that exists, and the mutex that guards the
// list and is held across a walk of it, so that no scheduler it names
// goes away meanwhile (a walk that finds another under way waits for it,
// which often leaves it nothing to flush).
struct FlushList
{
  StaticThMutex mutex;
  std::vector<DiskSched *> scheds;
  // The walks of flushWrittenDisks begun, numbered from 1 in the order
  // they took the mutex; and the last of them that read every disk's
  // counts and ended with every flush it made done: one for data
  // (dataOnly, or every write) and one for every write.  A walk that
  // began after a call and was such a walk made durable every write
  // counted done before that call.
  uint64_t walksBegun = 0;
  uint64_t dataCoveredBy = 0;
  uint64_t allCoveredBy = 0;
};

FlushList &flushList()
{
  static FlushList *listP = [] {
    auto *l = new FlushList;
    l->mutex.init(DiskFlushMutexName);
    return l;
  }();
  return *listP;
}

// fdatasync of fd; 0 or the host's errno.
int syncDevice(int fd)
{
  while (fdatasync(fd) != 0)
    if (errno != EINTR)
      return errno;
  return 0;
}

// Whether a test fails the disk's flushes (its fault point armed).
bool flushErrorInjected(const Disk *d)
{
  return d->diskFlushErrorTP != nullptr && d->diskFlushErrorTP->goesOffStanding();
}

// Whether the disk's writes go to a device of this node (a file or a
// block device it opened), whose flush is its own to make.
bool flushedHere(const Disk *d)
{
  return d->fileHandle > 2 && !d->lanAttached;
}

// The helpers that flush disks beside the caller: threads of the pool
// nothing critical waits for, under the name of the fsync's handler,
// whose wait they mostly shorten.
const ThreadName DiskFlushHelperThread = 15;  // "Fsync handler"

// The flushes of one walk side by side: step i flushes disk i of the
// walk, on the caller and on helpers (idle threads taken again; with none
// to be had, the caller flushes every disk in turn).  A disk's error is
// its own: every other disk is flushed all the same.
// A disk flushed for a fresh write is flushed whole (dataOnly false):
// the fresh write is counted among its writes, not its data.
class SideBySideFlush : public MultiThreadWork
{
 public:
  SideBySideFlush(DiskSched *const *schedsP, const char *dataOnlyP, Errno *errsP)
    : MultiThreadWork(nullptr, -1), scheds(schedsP), dataOnly(dataOnlyP), errs(errsP)
  {
  }

 protected:
  [[nodiscard]] Errno doOneStep(int step) override
  {
    errs[step] = scheds[step]->flushWrites(false, dataOnly[step] != 0);
    return E_OK;
  }

 private:
  DiskSched *const *scheds;
  const char *dataOnly;
  Errno *errs;
};

// Flushes each disk of due whole, side by side when there are several
// (flush list mutex held): disk i's result in errs[i], the first error
// returned, or E_OK.
Errno flushSideBySide(std::vector<DiskSched *> &due, std::vector<Errno> &errs)
{
  const int n = static_cast<int>(due.size());
  errs.assign(due.size(), E_OK);
  std::vector<char> wholeDisk(due.size(), 0);
  if (n == 1)
    errs[0] = due[0]->flushWrites();
  else if (n > 1)
  {
    SideBySideFlush work(due.data(), wholeDisk.data(), errs.data());
    work.init(0, n, 0);
    (void)work.doit(n, DiskFlushHelperThread, ThPoolNonCritical);  // the steps' errors are in errs
  }
  for (Errno err : errs)
    if (err != E_OK)
      return err;
  return E_OK;
}

// The disks of a walk whose flush failed, for the caller that asked
// (flush list mutex held: each scheduler is still there).
void noteFailures(const std::vector<DiskSched *> &due, const std::vector<Errno> &errs,
                  FailedFlushes *failedP)
{
  if (failedP == nullptr)
    return;
  for (size_t i = 0; i < due.size() && i < errs.size(); i++)
  {
    if (errs[i] == E_OK)
      continue;
    const Disk *d = due[i]->getDisk();
    const bool onDevice = __atomic_load_n(&due[i]->flushFailed, __ATOMIC_SEQ_CST) != 0;
    failedP->list.push_back(
        FailedFlush{d != nullptr ? d->sgP : nullptr, d != nullptr ? d->diskIndex : -1, due[i], errs[i], onDevice});
  }
}

}  // namespace

void enrollForFlush(DiskSched *s)
{
  FlushList &l = flushList();
  l.mutex.acquire();
  l.scheds.push_back(s);
  l.mutex.release();
}

void withdrawFromFlush(DiskSched *s)
{
  FlushList &l = flushList();
  l.mutex.acquire();
  l.scheds.erase(std::remove(l.scheds.begin(), l.scheds.end(), s), l.scheds.end());
  l.mutex.release();
}

void dumpEveryDisk()
{
  FlushList &l = flushList();
  l.mutex.acquire();
  for (DiskSched *s : l.scheds)
    if (Disk *d = s->getDisk())
      d->display();
  l.mutex.release();
}

// Notes a fresh write of a directory, counted as write upTo: a slot of
// its own, one whose write a flush covered, or, with none free, the
// overflow count that makes every write made behind wait for it.
static void noteFresh(DiskSched *s, int64_t inodeNum, uint64_t upTo)
{
  const uint64_t flushed = __atomic_load_n(&s->writesFlushed, __ATOMIC_SEQ_CST);
  s->mutex.acquire();
  DiskSched::FreshWrite *freeP = nullptr;
  DiskSched::FreshWrite *mineP = nullptr;
  for (DiskSched::FreshWrite &f : s->freshWrites)
  {
    if (f.upTo > flushed && f.inodeNum == inodeNum)
      mineP = &f;
    else if (f.upTo <= flushed && freeP == nullptr)
      freeP = &f;
  }
  if (mineP == nullptr)
    mineP = freeP;
  if (mineP != nullptr)
  {
    mineP->inodeNum = inodeNum;
    mineP->upTo = std::max(mineP->upTo, upTo);
  }
  else
    s->freshOverflowUpTo = std::max(s->freshOverflowUpTo, upTo);
  s->mutex.release();
}

void DiskSched::countWriteDone(WriteDurability how, WriteKind kind, int64_t freshInodeNum)
{
  // An overwrite changes bytes the inode on disk already covers: nothing
  // made behind names it anew, so nothing made behind waits for it (every
  // flush point, fsync and sync still does).  A fresh write only its own
  // directory's inode names.
  const bool overwrite = how == WriteDurability::atNextFlush && kind == WriteKind::overwrite;
  const bool fresh = how == WriteDurability::atNextFlush && kind == WriteKind::fresh;
  const bool logBuffer = how == WriteDurability::logBehind;
  const bool data = how != WriteDurability::behind && !logBuffer && !overwrite && !fresh;
  // The data and other counts first: a flush that reads the counts after
  // this one covers the write, whichever it reads first.
  if (data)
    __atomic_add_fetch(&dataWritesDone, 1, __ATOMIC_SEQ_CST);
  if (!logBuffer)
    __atomic_add_fetch(&otherWritesDone, 1, __ATOMIC_SEQ_CST);
  const uint64_t counted = __atomic_add_fetch(&writesDone, 1, __ATOMIC_SEQ_CST);
  // Noted before the writer goes on: nothing can name the block before.
  if (fresh)
    noteFresh(this, freshInodeNum, counted);
  if (flushRecordP != nullptr)
    flushRecordP(this, overwrite ? 'O' : data || fresh ? 'W' : 'B');
}

bool DiskSched::freshDue(int64_t freshOf)
{
  const uint64_t flushed = __atomic_load_n(&writesFlushed, __ATOMIC_SEQ_CST);
  mutex.acquire();
  bool due = freshOverflowUpTo > flushed;
  for (const FreshWrite &f : freshWrites)
    if (f.upTo > flushed && (freshOf == AnyFileFresh || f.inodeNum == freshOf))
      due = true;
  mutex.release();
  return due;
}

// Raises *countP to upTo; the count only grows (two flushes may end in
// either order).
static void raiseTo(uint64_t *countP, uint64_t upTo)
{
  uint64_t was = __atomic_load_n(countP, __ATOMIC_SEQ_CST);
  while (was < upTo && !__atomic_compare_exchange_n(countP, &was, upTo, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
}

// The counts a flush that began after upTo, dataUpTo and otherUpTo were
// read covers.
static void noteFlushed(DiskSched *s, uint64_t upTo, uint64_t dataUpTo, uint64_t otherUpTo)
{
  raiseTo(&s->dataWritesFlushed, dataUpTo);
  raiseTo(&s->otherWritesFlushed, otherUpTo);
  raiseTo(&s->writesFlushed, upTo);
  if (DiskSched::flushRecordP != nullptr)
    DiskSched::flushRecordP(s, 'F');
}

// A flush of the disk that failed, counted.
static Errno countFlushFailure(DiskSched *s)
{
  __atomic_add_fetch(&s->flushFailures, 1, __ATOMIC_SEQ_CST);
  return E_IO;
}

// A failed flush: the disk's flushes fail from now on, said once.
static Errno flushFailedOn(DiskSched *s, int hostErr)
{
  (void)countFlushFailure(s);
  if (__atomic_exchange_n(&s->flushFailed, 1, __ATOMIC_SEQ_CST) == 0)
    consprintf(stdout, "Disk %s: flush of its writes to the device failed: %s; writes since its last flush may "
                       "be lost.\n", s->getDisk()->getName(), strerror(hostErr));
  return E_IO;
}

bool DiskSched::flushDue(bool dataOnly) const
{
  const uint64_t done = __atomic_load_n(dataOnly ? &dataWritesDone : &writesDone, __ATOMIC_SEQ_CST);
  const uint64_t flushed = __atomic_load_n(dataOnly ? &dataWritesFlushed : &writesFlushed, __ATOMIC_SEQ_CST);
  return flushed < done || __atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0;
}

Errno DiskSched::flushWrites(bool own, bool dataOnly)
{
  if (own && flushRecordP != nullptr)
    flushRecordP(this, 'P');
  const uint64_t dataUpTo = __atomic_load_n(&dataWritesDone, __ATOMIC_SEQ_CST);
  const uint64_t otherUpTo = __atomic_load_n(&otherWritesDone, __ATOMIC_SEQ_CST);
  const uint64_t upTo = __atomic_load_n(&writesDone, __ATOMIC_SEQ_CST);
  const bool covered = dataOnly ? __atomic_load_n(&dataWritesFlushed, __ATOMIC_SEQ_CST) >= dataUpTo
                                : __atomic_load_n(&writesFlushed, __ATOMIC_SEQ_CST) >= upTo;
  if (!own && __atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) == 0 && covered)
    return E_OK;
  // A descriptor of its own, so that a close of the disk meanwhile (which
  // flushes it first) takes nothing from under the flush.
  mutex.acquire();
  Disk *d = getDisk();
  const bool open = flushedHere(d);
  const int fd = open ? fcntl(d->fileHandle, F_DUPFD_CLOEXEC, 3) : -1;
  const int dupErr = errno;
  mutex.release();
  if (!open)
    return E_OK;  // closed (its close flushed it) or served: nothing here to flush
  if (fd >= 0 && __atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0)
  {
    close(fd);
    return countFlushFailure(this);
  }
  if (fd < 0)
    return KovaErrno(dupErr);
  if (flushBeginP != nullptr)
    flushBeginP(this);
  const int rc = flushErrorInjected(d) ? EIO : syncDevice(fd);
  close(fd);
  if (rc != 0)
    return flushFailedOn(this, rc);
  // The host reports a failed write-back once per open description: a
  // flush that ran beside the one told of it may hear nothing and still
  // have lost writes, so none covers anything once the mark is set.
  if (__atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0)
    return countFlushFailure(this);
  noteFlushed(this, upTo, dataUpTo, otherUpTo);
  return E_OK;
}

Errno DiskSched::flushBeforeClose()
{
  const uint64_t dataUpTo = __atomic_load_n(&dataWritesDone, __ATOMIC_SEQ_CST);
  const uint64_t otherUpTo = __atomic_load_n(&otherWritesDone, __ATOMIC_SEQ_CST);
  const uint64_t upTo = __atomic_load_n(&writesDone, __ATOMIC_SEQ_CST);
  Disk *d = getDisk();
  if (!flushedHere(d) || __atomic_load_n(&writesFlushed, __ATOMIC_SEQ_CST) >= upTo)
    return __atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0 ? E_IO : E_OK;
  const int rc = syncDevice(d->fileHandle);
  if (rc != 0)
    return flushFailedOn(this, rc);
  if (__atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0)
    return countFlushFailure(this);
  noteFlushed(this, upTo, dataUpTo, otherUpTo);
  return E_OK;
}

Errno DiskSched::flushWrittenDisks(bool dataOnly, int64_t freshOf, FailedFlushes *failedP)
{
  FlushList &l = flushList();
  // What the caller needs durable was counted done before this call: a
  // walk that begins after it and covers every disk leaves this one
  // nothing to flush of it but what failed, though the disks were
  // written again meanwhile.  The callers queued behind a walk (the
  // inode records written behind of many files, each after its data)
  // then share the next walk instead of flushing one after another.
  const uint64_t begunBefore = __atomic_load_n(&l.walksBegun, __ATOMIC_SEQ_CST);
  if (flushWalkWaitsP != nullptr)
    flushWalkWaitsP();
  l.mutex.acquire();
  const uint64_t walk = __atomic_add_fetch(&l.walksBegun, 1, __ATOMIC_SEQ_CST);
  const bool covered = (dataOnly ? l.dataCoveredBy : l.allCoveredBy) > begunBefore;
  // The disks with writes no flush covers yet, flushed side by side when
  // there are several: each flush costs the device's time, not the
  // caller's.  A fresh write of the caller's file is looked for in any
  // case: a walk for another file's may have left it.
  std::vector<DiskSched *> due;
  std::vector<char> dataOnlyOf;  // whether disk i's flush may stop at its data
  for (DiskSched *s : l.scheds)
  {
    if (s->leftOutOfFlushes())
      continue;
    const bool forFresh = dataOnly && s->freshDue(freshOf);
    const bool writesDue = covered ? __atomic_load_n(&s->flushFailed, __ATOMIC_SEQ_CST) != 0 : s->flushDue(dataOnly);
    if (forFresh || writesDue)
    {
      due.push_back(s);
      dataOnlyOf.push_back(dataOnly && !forFresh ? 1 : 0);
    }
  }
  const int n = static_cast<int>(due.size());
  std::vector<Errno> errs(due.size(), E_OK);
  if (n == 1)
    errs[0] = due[0]->flushWrites(false, dataOnlyOf[0] != 0);
  else if (n > 1)
  {
    SideBySideFlush work(due.data(), dataOnlyOf.data(), errs.data());
    work.init(0, n, 0);
    (void)work.doit(n, DiskFlushHelperThread, ThPoolNonCritical);  // the steps' errors are in errs
  }
  noteFailures(due, errs, failedP);
  // Only a walk that read every disk's counts itself covers them for the
  // calls made before it began.
  const bool allDone = std::all_of(errs.begin(), errs.end(), [](Errno e) { return e == E_OK; });
  if (!covered && allDone)
  {
    l.dataCoveredBy = walk;
    if (!dataOnly)
      l.allCoveredBy = walk;
  }
  l.mutex.release();
  for (Errno err : errs)
    if (err != E_OK)
      return err;
  return E_OK;
}

Errno DiskSched::flushDisksThrough(DiskSched *const *schedsP, const uint64_t *upToP, int n, Errno *errsP)
{
  FlushList &l = flushList();
  l.mutex.acquire();
  std::vector<DiskSched *> due;
  Errno err = E_OK;
  for (int i = 0; i < n; i++)
  {
    DiskSched *s = schedsP[i];
    errsP[i] = E_OK;
    const bool enrolled = std::find(l.scheds.begin(), l.scheds.end(), s) != l.scheds.end();
    if (!enrolled)
      continue;
    // Its writes up to the count may be lost, and no flush is made of it.
    if (s->leftOutOfFlushes())
      errsP[i] = err = E_DISK_UNAVAIL;
    else if (std::find(due.begin(), due.end(), s) == due.end() &&
             (__atomic_load_n(&s->writesFlushed, __ATOMIC_SEQ_CST) < upToP[i] ||
              __atomic_load_n(&s->flushFailed, __ATOMIC_SEQ_CST) != 0))
      due.push_back(s);
  }
  std::vector<Errno> errs;
  const Errno flushErr = flushSideBySide(due, errs);
  l.mutex.release();
  // A disk named twice shares its one flush's result.
  for (int i = 0; i < n; i++)
  {
    const auto at = std::find(due.begin(), due.end(), schedsP[i]);
    if (at != due.end())
      errsP[i] = errs[static_cast<size_t>(at - due.begin())];
  }
  return flushErr != E_OK ? flushErr : err;
}

Errno DiskSched::flushWrittenDisksButLogBuffers(FailedFlushes *failedP)
{
  FlushList &l = flushList();
  l.mutex.acquire();
  std::vector<DiskSched *> due;
  for (DiskSched *s : l.scheds)
    if (!s->leftOutOfFlushes() &&
        (__atomic_load_n(&s->otherWritesFlushed, __ATOMIC_SEQ_CST) < __atomic_load_n(&s->otherWritesDone, __ATOMIC_SEQ_CST) ||
         __atomic_load_n(&s->flushFailed, __ATOMIC_SEQ_CST) != 0))
      due.push_back(s);
  std::vector<Errno> errs;
  const Errno err = flushSideBySide(due, errs);
  noteFailures(due, errs, failedP);
  l.mutex.release();
  return err;
}

uint64_t DiskSched::flushFailuresOf(const StripeGroup *sgP)
{
  FlushList &l = flushList();
  uint64_t n = 0;
  l.mutex.acquire();
  for (const DiskSched *s : l.scheds)
  {
    const Disk *d = s->getDisk();
    if (d != nullptr && d->sgP == sgP)
      n += __atomic_load_n(&s->flushFailures, __ATOMIC_SEQ_CST);
  }
  l.mutex.release();
  return n;
}

// Keeps the span of counts a failed flush lost (the list's mutex held):
// the oldest two spans merge when there is no room, which can only make
// more writes count as lost, never fewer.  Readers take no mutex: the
// version is odd while the spans change (DiskSched.h).
static void keepLostSpan(DiskSched *s, uint64_t after, uint64_t upTo)
{
  if (upTo <= after)
    return;
  const uint32_t v = __atomic_load_n(&s->lostSpansVersion, __ATOMIC_RELAXED);
  __atomic_store_n(&s->lostSpansVersion, v + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  int n = s->nLostSpans;
  DiskSched::LostSpan *spans = s->lostSpans;
  if (n == DiskSched::LostSpans)
  {
    __atomic_store_n(&spans[0].after, std::min(spans[0].after, spans[1].after), __ATOMIC_RELAXED);
    __atomic_store_n(&spans[0].upTo, std::max(spans[0].upTo, spans[1].upTo), __ATOMIC_RELAXED);
    for (int i = 1; i + 1 < n; i++)
    {
      __atomic_store_n(&spans[i].after, spans[i + 1].after, __ATOMIC_RELAXED);
      __atomic_store_n(&spans[i].upTo, spans[i + 1].upTo, __ATOMIC_RELAXED);
    }
    n--;
  }
  __atomic_store_n(&spans[n].after, after, __ATOMIC_RELAXED);
  __atomic_store_n(&spans[n].upTo, upTo, __ATOMIC_RELAXED);
  __atomic_store_n(&s->nLostSpans, n + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&s->lostSpansVersion, v + 2, __ATOMIC_RELEASE);
}

// Whether count lies in one of the spans, read as one whole (the version
// the same before and after, and even).
static bool inLostSpan(const DiskSched *s, uint64_t count)
{
  for (;;)
  {
    const uint32_t v = __atomic_load_n(&s->lostSpansVersion, __ATOMIC_ACQUIRE);
    if ((v & 1) != 0)
    {
      sched_yield();  // the writer may have lost its processor mid-change
      continue;
    }
    int n = __atomic_load_n(&s->nLostSpans, __ATOMIC_RELAXED);
    if (n > DiskSched::LostSpans)
      n = DiskSched::LostSpans;
    bool lost = false;
    for (int i = 0; i < n; i++)
      lost = lost || (count > __atomic_load_n(&s->lostSpans[i].after, __ATOMIC_RELAXED) &&
                      count <= __atomic_load_n(&s->lostSpans[i].upTo, __ATOMIC_RELAXED));
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&s->lostSpansVersion, __ATOMIC_RELAXED) == v)
      return lost;
  }
}

bool DiskSched::writeLost(uint64_t count) const
{
  if (__atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0 && count > __atomic_load_n(&writesFlushed, __ATOMIC_SEQ_CST))
    return true;
  if (__atomic_load_n(&nLostSpans, __ATOMIC_SEQ_CST) == 0)
    return false;
  return inLostSpan(this, count);
}

bool DiskSched::writeDurable(uint64_t count) const
{
  return __atomic_load_n(&writesFlushed, __ATOMIC_SEQ_CST) >= count && !writeLost(count);
}

void DiskSched::cameBack()
{
  // What a failed flush lost stays known for the fsyncs of the files it
  // held, before the counts say it is owed nothing.
  if (__atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0)
  {
    FlushList &l = flushList();
    l.mutex.acquire();
    keepLostSpan(this, __atomic_load_n(&writesFlushed, __ATOMIC_SEQ_CST), __atomic_load_n(&writesDone, __ATOMIC_SEQ_CST));
    l.mutex.release();
  }
  // What it held when it went down is rebuilt, not flushed: the counts
  // first, so that no flush point in between finds it owing a flush that
  // fails at once.
  raiseTo(&dataWritesFlushed, __atomic_load_n(&dataWritesDone, __ATOMIC_SEQ_CST));
  raiseTo(&otherWritesFlushed, __atomic_load_n(&otherWritesDone, __ATOMIC_SEQ_CST));
  raiseTo(&writesFlushed, __atomic_load_n(&writesDone, __ATOMIC_SEQ_CST));
  if (__atomic_exchange_n(&flushFailed, 0, __ATOMIC_SEQ_CST) != 0)
    consprintf(stdout, "Disk %s: in use again; its flushes are made anew.\n", getDisk()->getName());
}
