// Byte-range locks (see BRLock.h): the lock and unlock paths and the
// rounding of ranges to the file's token granularity.  Built into the
// daemon and into the kernel module: what differs between them is behind
// the per-build calls of BRLock.h.
#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tm/ClientToken.h"

namespace {

// The end of a range that runs to the end of the file (BR_INF of the
// token's tree, which the module does not include).
const uint64_t kBrlToEnd = 0xFFFFFFFFFFFFFFFFull;

// Statistics of a lock taken before the class state exists (test
// programs, the module before a daemon registered): counted nowhere.
BRLockStats brlUncountedStats;

BRLockStats &brlStats(BRLockClass *cP)
{
  return cP != nullptr ? cP->stats : brlUncountedStats;
}

void brlWakeIfWaiters(ThCond &c)
{
  if (c.waitCount > 0)
    c.broadcast(E_OK);
}

}  // namespace

const char *BRLock::lockModeToString(int m)
{
  static const char *const names[4] = {"nl", "ro", "xw", "sx"};
  return m >= 0 && m < 4 ? names[m] : "??";
}

// ---- granularity

bool BRL::aligned(ByteRange r) const
{
  int64_t gs = getGranul();
  LOGASSERT_TEXT(gs != -1, "granul != -1");
  uint64_t g = static_cast<uint64_t>(gs);
  return r.start % g == 0 && (r.end == kBrlToEnd || (r.end + 1) % g == 0);
}

ByteRange BRL::stretch(ByteRange r) const
{
  int64_t g = r.start == 0 && r.end == kBrlToEnd ? -1 : getGranul();
  if (r.start != 0)
  {
    LOGASSERT_TEXT(g != -1, "granul != -1");
    r.start = r.start / static_cast<uint64_t>(g) * static_cast<uint64_t>(g);
  }
  if (r.end != kBrlToEnd)
  {
    LOGASSERT_TEXT(g != -1, "granul != -1");
    r.end = (r.end / static_cast<uint64_t>(g) + 1) * static_cast<uint64_t>(g) - 1;
  }
  return r;
}

ByteRange BRL::adjustRange(ByteRange r, unsigned forwardAccess, unsigned reverseAccess) const
{
  LOGASSERT_TEXT(!(forwardAccess && reverseAccess), "!(forwardAccess && reverseAccess)");
  if (r.end < r.start)
    r.end = r.start;
  int64_t gs = getGranul();
  if (gs == -1)
    return r;
  uint64_t g = static_cast<uint64_t>(gs);
  uint64_t q = r.start / g;
  if (forwardAccess)
  {
    r.start = q * g;
    if (r.end != kBrlToEnd && r.end % g != g - 1)
      r.end = r.end / g == 0 ? g - 1 : r.end / g * g - 1;
  }
  else if (reverseAccess)
  {
    if (r.end != kBrlToEnd)
      r.end = (r.end / g + 1) * g - 1;
    if (r.start % g != 0)
      r.start = (q + 1) * g;
  }
  else
  {
    if (r.start != 0)
      r.start = q * g;
    if (r.end != kBrlToEnd)
      r.end = (r.end / g + 1) * g - 1;
  }
  return r;
}

// ---- locking

Errno BRL::brLock(ByteRange range, int lm, BRLock **lockPP, int brFlags, int64_t rvkSeqNo, ByteRange *desrangeP)
{
  CacheObj *cP = ofP.get();
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  err = brLockM(range, lm, lockPP, brFlags, rvkSeqNo, desrangeP);
  if (err != E_DAEMON_DEATH)
    cP->mutex.release();
  return err;
}

// What one brLockM call carries through its rounds.
struct BRL::LockCall
{
  ByteRange range;
  int lm;
  BRLock **lockPP;
  int brFlags;
  int64_t rvkSeqNo;
  ByteRange *desrangeP;
  uint32_t me;
  BRLockClass *classP;
  BRLockStats &st;
  bool didTokenFetch = false;
  bool pageInUnder = false;  // a page-in granted under a revoke's flush
  Errno err = E_OK;
};

Errno BRL::brLockM(ByteRange range, int lm, BRLock **lockPP, int brFlags, int64_t rvkSeqNo, ByteRange *desrangeP)
{
#ifndef KOVA_KERNEL
  CacheObj *cP = ofP.get();
  ASSERT_OBJ_MUTEX_HELD(cP);
#endif
  LOGASSERT_TEXT(((brFlags & BRF_REVOKE) != 0) == (rvkSeqNo != 0), "((brFlags & 0x0001) != 0) == (rvkSeqNo != 0)");
  LOGASSERT_TEXT(desrangeP == nullptr || (brFlags & BRF_REVOKE) != 0, "desrangeP == __null || (brFlags & 0x0001) != 0");
  if (lm < BRLock::ro || lm > BRLock::sx)
    LOGASSERT_TEXT(false, "!\"bad lock mode\"");
  uint32_t me = brLockThreadId();
  BRLockClass *classP = brLockClass();
  LockCall c{range, lm, lockPP, brFlags, rvkSeqNo, desrangeP, me, classP, brlStats(classP)};
  for (;;)
  {
    LockStep s = lockTokenStep(c);
    if (s == LockStep::go)
      s = lockFetchWaits(c);
    if (s == LockStep::go)
      s = lockConflictStep(c);
    BRLock *brP = nullptr;
    if (s == LockStep::go)
      s = lockTakeSlot(c, &brP);
    if (s == LockStep::go)
      s = lockFillSlot(c, brP);
    if (s == LockStep::died)
      return E_DAEMON_DEATH;
    if (s != LockStep::again)
      break;
  }
  if (c.err == E_WOULDBLOCK)
    c.st.nNonBlockingLockFailures++;
  if (c.didTokenFetch)
    fetchingThread = 0;
  brlWakeIfWaiters(cond);
  return c.err;
}

// The token behind the lock: fetched when it does not cover the range,
// waited for while another thread fetches an overlapping range.
BRL::LockStep BRL::lockTokenStep(LockCall &c)
{
  if (tokensLocal() || (c.brFlags & (BRF_REVOKE | BRF_NO_TOKEN_CHECK | BRF_RELEASE_LOCK)))
    return LockStep::go;
  // A page-out the kernel makes while a revoke of its range has it write
  // the range back: written under the revoke's token, or not at all.
  if (c.brFlags & BRF_PAGE_OUT)
  {
    if (const BRLock *fP = flushLockCovering(c.range))
    {
      if (flushGrantsPageOut(fP, c.range))
        return LockStep::go;
      c.err = E_WOULDBLOCK;
      return LockStep::stop;
    }
  }
  // A page-in whose page the revoke's notice waits for: read under the
  // revoke's token when the host allows it, else it waits as any lock.
  c.pageInUnder = (c.brFlags & BRF_PAGE_IN) != 0 && pageInUnderFlush(c.range, c.lm);
  if (c.pageInUnder)
    return LockStep::go;
  CacheObj *cP = ofP.get();
  Errno t = tokenTest(c.range, c.lm, c.didTokenFetch);
  if (t == E_RANGE_NOT_CACHED)
  {
    if (c.brFlags & BRF_NO_FETCH)
    {
      c.err = E_WOULDBLOCK;
      return LockStep::stop;
    }
    if (!c.didTokenFetch && fetchingThread != 0)
    {
      c.st.nLockFetchPendingWaits++;
      c.err = cond.kWait(WR_BR_FETCH_PENDING, "waiting for fetch-n-lock to complete");
      return c.err != E_OK ? LockStep::stop : LockStep::again;
    }
    ByteRange required = stretch(c.range);
    ByteRange desired;
    if (c.brFlags & BRF_FETCH_TO_EOF)
      desired = ByteRange{required.start, kBrlToEnd};
    else if (c.brFlags & BRF_FETCH_FROM_0)
      desired = ByteRange{0, required.end};
    else if (c.lm == BRLock::ro)
      desired = ByteRange{0, kBrlToEnd};
    else
      desired = required;
    c.didTokenFetch = true;
    fetchRange = desired;
    fetchingThread = c.me;
    tokenSeqStep();
    brlWakeIfWaiters(cond);
    cP->mutex.release();
    c.st.nTokenFetches++;
    Errno f = tokenFetch(required, desired, c.lm);
    if (f == E_DAEMON_DEATH)
    {
      fetchingThread = 0;
      return LockStep::died;
    }
    if (cP->mutex.kAcquire() != E_OK)
    {
      fetchingThread = 0;
      return LockStep::died;
    }
    if (f != E_OK)
    {
      c.err = f;
      return LockStep::stop;
    }
    return LockStep::again;
  }
  if (t != E_OK)
  {
    c.err = t;
    return LockStep::stop;
  }
  if (c.didTokenFetch)
  {
    c.didTokenFetch = false;
    fetchingThread = 0;
    brlWakeIfWaiters(cond);
  }
  else if (fetchingThread != 0 && brOverlaps(c.range, fetchRange))
  {
    if (c.brFlags & BRF_NO_FETCH_WAIT)
    {
      c.err = E_WOULDBLOCK;
      return LockStep::stop;
    }
    c.st.nLockFetchPendingWaits++;
    c.err = cond.kWait(WR_BR_LOCK_FETCH_PENDING, "lock waiting for fetch-n-lock to complete");
    return c.err != E_OK ? LockStep::stop : LockStep::again;
  }
  return LockStep::go;
}

// A revoke of the grant being fetched, and a release lock, wait for the
// fetch.
BRL::LockStep BRL::lockFetchWaits(LockCall &c)
{
  if ((c.brFlags & BRF_REVOKE) && fetchingThread != 0 && c.rvkSeqNo == tokenSeqNo())
  {
    if (c.brFlags & BRF_NO_FETCH_WAIT)
    {
      c.err = E_WOULDBLOCK;
      return LockStep::stop;
    }
    c.st.nRevokeFetchPendingWaits++;
    c.err = cond.kWait(WR_BR_REVOKE_FETCH, "BR revoke waiting for fetchingThread");
    return c.err != E_OK ? LockStep::stop : LockStep::again;
  }
  if ((c.brFlags & BRF_RELEASE_LOCK) && fetchingThread != 0)
  {
    if (c.brFlags & BRF_NO_FETCH_WAIT)
    {
      c.err = E_WOULDBLOCK;
      return LockStep::stop;
    }
    c.err = cond.kWait(WR_BR_RELEASE_FETCH, "BR release waiting for fetchingThread");
    return c.err != E_OK ? LockStep::stop : LockStep::again;
  }
  return LockStep::go;
}

// Local conflicts, waited for; locks beside the range narrow the desired
// range.
BRL::LockStep BRL::lockConflictStep(LockCall &c)
{
  bool conflict = false;
  // A page-out or page-in under a revoke's flush does not wait for that
  // revoke.
  const BRLock *underP = (c.brFlags & BRF_PAGE_OUT) != 0 || c.pageInUnder ? flushLockCovering(c.range) : nullptr;
  if (underP != nullptr && !(c.pageInUnder ? flushGrantsPageIn(underP, c.range, c.lm) : flushGrantsPageOut(underP, c.range)))
    underP = nullptr;
  auto walk = [&](int m) {
    for (BRLock *p = heldListHeadPP[m].get(); p != nullptr && !conflict; p = p->next.get())
    {
      if (p == underP)
        continue;
      if (brOverlaps(p->range, c.range))
        conflict = true;
      else if (c.desrangeP != nullptr)
      {
        if (p->range.start > c.range.end && p->range.start < c.desrangeP->end)
          c.desrangeP->end = p->range.start;
        if (p->range.end < c.range.start && p->range.end > c.desrangeP->start)
          c.desrangeP->start = p->range.end;
      }
    }
  };
  if (c.lm == BRLock::xw)
  {
    conflict = !heldListHeadPP[BRLock::sx].isNull();
    walk(BRLock::ro);
    walk(BRLock::xw);
  }
  else if (c.lm == BRLock::ro)
  {
    conflict = !heldListHeadPP[BRLock::sx].isNull();
    walk(BRLock::xw);
  }
  else
    conflict = !heldListHeadPP[BRLock::ro].isNull() || !heldListHeadPP[BRLock::xw].isNull();
  if (!conflict)
    return LockStep::go;
  if (c.brFlags & BRF_NO_CONFLICT_WAIT)
  {
    c.err = E_WOULDBLOCK;
    return LockStep::stop;
  }
  c.st.nLockConflictWaits++;
  c.err = cond.kWait(WR_BR_CONFLICT, "waiting because of local byte range lock conflict");
  return c.err != E_OK ? LockStep::stop : LockStep::again;
}

// A slot, local first, else from the class's free list, waited for when
// there is none.
BRL::LockStep BRL::lockTakeSlot(LockCall &c, BRLock **brPP)
{
  CacheObj *cP = ofP.get();
  BRLock *brP = heldListHeadPP[BRLock::nl].get();
  *brPP = brP;
  if (brP != nullptr)
  {
    LOGASSERT_TEXT(!brP->isGlobal, "!brP->isGlobal");
    heldListHeadPP[BRLock::nl] = brP->next.get();
    c.st.nLocalSlotsUsed++;
    return LockStep::go;
  }
  BRLockClass *classP = c.classP;
  // Without the class state there is no global pool to take from.
  if (classP == nullptr)
  {
    c.err = E_NOMEM;
    return LockStep::stop;
  }
  c.err = classP->mutex.kAcquire();
  if (c.err != E_OK)
    return LockStep::stop;
  brP = classP->freeListP.get();
  *brPP = brP;
  if (brP != nullptr)
  {
    LOGASSERT_TEXT(brP->isGlobal, "brP->isGlobal");
    classP->freeListP = brP->next.get();
    c.st.nGlobalSlotsUsed++;
    classP->mutex.release();
    return LockStep::go;
  }
  c.st.nSlotAllocWaits++;
  nSlotWaiters++;
  cP->mutex.release();
  Errno w = classP->freeCond.kWait(WR_BR_SLOT, "waiting for slot for BR lock");
  classP->mutex.release();
  Errno r = cP->mutex.kAcquire();
  if (r != E_OK)
    return LockStep::died;
  nSlotWaiters--;
  if (w != E_OK)
  {
    c.err = w;
    return LockStep::stop;
  }
  return LockStep::again;
}

// The slot filled and linked; the mapped pages of the range written back
// before an exclusive holder goes on.
BRL::LockStep BRL::lockFillSlot(LockCall &c, BRLock *brP)
{
  CacheObj *cP = ofP.get();
  const ByteRange range = c.range;
  const int lm = c.lm;
  ByteRange *desrangeP = c.desrangeP;
  ByteRange stored = range;
  if (desrangeP != nullptr && !(desrangeP->start == range.start && desrangeP->end == range.end))
  {
    int64_t gs = getGranul();
    LOGASSERT_TEXT(gs != -1, "granul != -1");
    uint64_t g = static_cast<uint64_t>(gs);
    if (desrangeP->start != 0 && desrangeP->start % g != 0)
      desrangeP->start = (desrangeP->start / g + 1) * g;
    if (desrangeP->end != kBrlToEnd)
      desrangeP->end = (desrangeP->end + 1) / g * g - 1;
    LOGASSERT_TEXT(desrangeP->start <= range.start && desrangeP->end >= range.end,
                   "desrangeP->start <= range.start && desrangeP->end >= range.end");
    stored = *desrangeP;
  }
  brP->range = stored;
  brP->tid = c.me;
  brP->brlm = static_cast<uint8_t>(lm);
  brP->rel = 0;
  brP->flushGrant = BRLock::FLUSH_GRANT_NONE;
  brP->prev = nullptr;
  brP->next = heldListHeadPP[lm].get();
  if (!heldListHeadPP[lm].isNull())
    heldListHeadPP[lm].get()->prev = brP;
  heldListHeadPP[lm] = brP;
  LOGASSERT_TEXT(!c.didTokenFetch, "!didTokenFetch");
  if (c.brFlags & BRF_RELEASE_LOCK)
  {
    brP->rel = 1;
    LOGASSERT_TEXT(fetchingThread == 0, "fetchingThread == 0");
    fetchRange = ByteRange{0, 0};
    fetchingThread = c.me;
  }
  if ((c.brFlags & BRF_PAGE_OUT) || c.pageInUnder)
  {
    const BRLock *fP = flushLockCovering(range);
    if (fP != nullptr && (c.pageInUnder ? flushGrantsPageIn(fP, range, lm) : flushGrantsPageOut(fP, range)))
      brP->flushGrant = BRLock::FLUSH_GRANT_UNDER;
  }
  *c.lockPP = brP;
  c.st.nLocks[lm]++;
  if (mappedPagesToFlush(lm, c.brFlags))
  {
    // The kernel's page-outs of the range come while the revoke holds
    // its lock: they are written under this node's write token when it
    // holds one, since the range leaves only once they are done.
    if (c.brFlags & BRF_REVOKE)
      brP->flushGrant = tokensLocal() || tokenTest(brP->range, BRLock::xw, false) == E_OK
                          ? BRLock::FLUSH_GRANT_WRITE
                          : BRLock::FLUSH_GRANT_READ;
    // A page-out already waiting for the range looks again.
    brlWakeIfWaiters(cond);
    cP->mutex.release();
    Errno f = flushMappedPages(brP->range, (c.brFlags & BRF_REVOKE) != 0);
    if (cP->mutex.kAcquire() != E_OK)
      return LockStep::died;
    // The page-outs granted under the flush are written before the range
    // may go (the kernel may still be at one when it answers).
    while ((c.brFlags & BRF_REVOKE) && pageOutUnder(brP->range))
      if (cond.kWait(WR_BR_CONFLICT, "BR revoke waiting for page-outs under its flush") != E_OK)
        break;
    brP->flushGrant = BRLock::FLUSH_GRANT_NONE;
    if (f != E_OK)
    {
      brUnlockM(brP->range, lm, brP);
      *c.lockPP = nullptr;
      c.err = f;
      return LockStep::stop;
    }
  }
  if (lm == BRLock::xw)
    nXLocksOrRelinquishes++;
  c.err = E_OK;
  return LockStep::stop;
}

void BRL::brUnlock(ByteRange range, int lm, BRLock *brP)
{
  CacheObj *cP = ofP.get();
  if (cP->mutex.kAcquire() != E_OK)
    return;
  brUnlockM(range, lm, brP);
  cP->mutex.release();
}

void BRL::brUnlockM(ByteRange range, int lm, BRLock *brP)
{
  LOGASSERT_TEXT(lm != BRLock::nl, "lm != BRLock::nl");
  LOGASSERT_TEXT(lm == brP->brlm, "lm == brP->brlm");
  LOGASSERT_TEXT(range.start == brP->range.start && range.end == brP->range.end, "range == brP->range");
  uint32_t me = brLockThreadId();
  BRLockClass *classP = brLockClass();
  LOGASSERT_TEXT(brP->tid == me, "brP->tid == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  if (brP->prev.isNull())
  {
    LOGASSERT_TEXT(heldListHeadPP[lm].get() == brP, "heldListHeadPP[(int)lm] == brP");
    heldListHeadPP[lm] = brP->next.get();
  }
  else
    brP->prev.get()->next = brP->next.get();
  if (!brP->next.isNull())
    brP->next.get()->prev = brP->prev.get();
  if (brP->rel)
  {
    LOGASSERT_TEXT(fetchingThread == me,
                   "fetchingThread == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
    fetchingThread = 0;
  }
  brP->brlm = BRLock::nl;
  brP->rel = 0;
  brP->prev = nullptr;
  if (!brP->isGlobal)
  {
    brP->next = heldListHeadPP[BRLock::nl].get();
    heldListHeadPP[BRLock::nl] = brP;
    if (nSlotWaiters > 0 && classP != nullptr)
    {
      if (classP->mutex.kAcquire() != E_OK)
        return;
      classP->freeCond.broadcast(E_OK);
      classP->mutex.release();
    }
  }
  else
  {
    if (classP->mutex.kAcquire() != E_OK)
      return;
    brP->next = classP->freeListP.get();
    classP->freeListP = brP;
    classP->freeCond.broadcast(E_OK);
    classP->mutex.release();
  }
  brlWakeIfWaiters(cond);
}

// A revoke's lock is xw, or ro when the range stays here to be read.
BRLock *BRL::flushLockCovering(ByteRange r) const
{
  static const int kModes[] = {BRLock::xw, BRLock::ro};
  for (int m : kModes)
    for (BRLock *p = heldListHeadPP[m].get(); p != nullptr; p = p->next.get())
      if ((p->flushGrant == BRLock::FLUSH_GRANT_READ || p->flushGrant == BRLock::FLUSH_GRANT_WRITE) &&
          p->range.start <= r.start && p->range.end >= r.end)
        return p;
  return nullptr;
}

// The revoke may span more than the node's write token: a page-out of a
// part of it whose write token the node holds is written all the same
// (the token cannot leave while the revoke holds its lock), one of a part
// held only for reading is not.
bool BRL::flushGrantsPageOut(const BRLock *fP, ByteRange r)
{
  return fP->flushGrant == BRLock::FLUSH_GRANT_WRITE ||
         (fP->flushGrant == BRLock::FLUSH_GRANT_READ && tokenTest(r, BRLock::xw, false) == E_OK);
}

// A revoke's notice to the kernel drops the range's pages, and waits for
// each page a page-in holds locked while it is served; such a page-in
// waiting for the revoke's lock would wait for the notice in turn (and
// one begun after the notice passed its page holds the open's lock that
// the write-backs of later pages take).  When the node held the write
// token of the whole range (for a page-in of a mapping's stores), or
// holds the read token of the page-in's range (for one read under it),
// the host may let it be read under the revoke's lock: it sees which notice began after the page-in did (the
// notice drops that page once it is answered) and drops the pages of the
// others again once the notice is done.  The token cannot leave while the
// revoke holds it, and the revoke waits for the read's lock before it
// lets the range go.  Any other page-in of the file while a flush is held
// waits for the revoke, and the host is told.
bool BRL::pageInUnderFlush(ByteRange r, int lm)
{
  const BRLock *fP = flushLockCovering(r);
  if (fP != nullptr && flushGrantsPageIn(fP, r, lm))
    return hostGrantsPageIn(true);
  if (flushLockHeld())
    (void)hostGrantsPageIn(false);
  return false;
}

bool BRL::flushLockHeld() const
{
  static const int kModes[] = {BRLock::xw, BRLock::ro};
  for (int m : kModes)
    for (BRLock *p = heldListHeadPP[m].get(); p != nullptr; p = p->next.get())
      if (p->flushGrant == BRLock::FLUSH_GRANT_READ || p->flushGrant == BRLock::FLUSH_GRANT_WRITE)
        return true;
  return false;
}

bool BRL::pageOutUnder(ByteRange r) const
{
  static const int kModes[] = {BRLock::xw, BRLock::ro};
  for (int m : kModes)
    for (BRLock *p = heldListHeadPP[m].get(); p != nullptr; p = p->next.get())
      if (p->flushGrant == BRLock::FLUSH_GRANT_UNDER && brOverlaps(p->range, r))
        return true;
  return false;
}

// A page-in for a mapping's stores only when the node held the write
// token of the whole revoked range; one under the read token whenever the
// revoke covers its range: the node held at least that token of all it
// revokes, and the revoke keeps it here until the read's lock is given
// back.
bool BRL::flushGrantsPageIn(const BRLock *fP, ByteRange, int lm)
{
  if (lm == BRLock::xw)
    return fP->flushGrant == BRLock::FLUSH_GRANT_WRITE;
  return lm == BRLock::ro &&
         (fP->flushGrant == BRLock::FLUSH_GRANT_WRITE || fP->flushGrant == BRLock::FLUSH_GRANT_READ);
}
