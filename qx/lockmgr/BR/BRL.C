// Byte-range locks (see BRLock.h), the daemon's side: the class set-up,
// the per-file state, the dumps, the byte-range token behind a lock, and
// what the lock path (BRLockCore.C) asks of the daemon.
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"

namespace {

const MutexName BRLockClassMutexName = 144;  // "BRLock class mutex"
const CondvarName BRLockFreeListName = 88;   // "BRLock free list"
const CondvarName BRLCondName = 57;          // "byte range lock"

// The class state, in the shared segment; its address is also in the
// root record, where the module finds it.
BRLockClass *classP = nullptr;
BRLockStats noStats;

}  // namespace

BRLockClass *brLockClass()
{
  return classP;
}

uint32_t brLockThreadId()
{
  Thread *thP = Thread::currentThP();
  return thP != nullptr ? thP->handle : 1;
}

BRLockStats *brLockStatsP = &noStats;

// ---- class set-up, names, statistics

Errno BRLock::brClassInit()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(BRLockClass), mdPermanent, muGeneral, nullptr,
                                                "BRLock class");
  void *slotsP = p == nullptr ? nullptr
                              : shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(BRLock) * BR_GLOBAL_SLOTS),
                                                                    mdPermanent, muGeneral, nullptr, "Global BRLocks");
  if (slotsP == nullptr)
  {
    if (p != nullptr)
      shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
    return E_NOMEM;
  }
  auto *cP = new (p) BRLockClass(BRLockClassMutexName, BRLockFreeListName);
  auto *slots = static_cast<BRLock *>(slotsP);
  memset(slotsP, 0, sizeof(BRLock) * BR_GLOBAL_SLOTS);
  for (int i = 0; i < BR_GLOBAL_SLOTS; i++)
  {
    slots[i].next = i + 1 < BR_GLOBAL_SLOTS ? &slots[i + 1] : nullptr;
    slots[i].prev = nullptr;
    slots[i].isGlobal = 1;
    slots[i].brlm = BRLock::nl;
  }
  cP->freeListP = &slots[0];
  cP->stats.resetCounts();
  classP = cP;
  brLockStatsP = &cP->stats;
  setSegmentAnchor(SHSEG_BRLOCK_ANCHOR, cP);
  return E_OK;
}

void BRLock::brDump() const
{
  dprintf("    0x%lX: 0x%llX-0x%llX tid %d gbl %d mode %s rel %d\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), static_cast<unsigned long long>(range.start),
          static_cast<unsigned long long>(range.end), static_cast<int>(tid), isGlobal, lockModeToString(brlm), rel);
}

void BRLockStats::resetCounts()
{
  memset(this, 0, sizeof *this);
}

void BRLockStats::dumpStatistics() const
{
  dprintf("\nByte range lock statistics:\n  ro locks: %u\n  xw locks: %u\n  sx locks: %u\n     total: %u\n",
          nLocks[BRLock::ro], nLocks[BRLock::xw], nLocks[BRLock::sx],
          nLocks[BRLock::ro] + nLocks[BRLock::xw] + nLocks[BRLock::sx]);
  dprintf("  nLocalSlotsUsed %u nGlobalSlotsUsed %u nSlotAllocWaits %u\n  nLockFetchPendingWaits %u\n"
          "  nRevokeFetchPendingWaits %u\n  nLockConflictWaits %u\n  nTokenFetches %u\n"
          "  nNonBlockingLockFailures %u\n",
          nLocalSlotsUsed, nGlobalSlotsUsed, nSlotAllocWaits, nLockFetchPendingWaits, nRevokeFetchPendingWaits,
          nLockConflictWaits, nTokenFetches, nNonBlockingLockFailures);
}

// ---- the per-file state

BRLockList::BRLockList()
{
  for (BRLock &s : slots)
  {
    s.next = nullptr;
    s.prev = nullptr;
  }
  for (auto &h : heldListHeadPP)
    h = nullptr;
  ofP = nullptr;
  nSlotWaiters = 0;
}

void BRLockList::locksInit()
{
  for (int i = 0; i < BR_LOCAL_SLOTS; i++)
  {
    BRLock &s = slots[i];
    s.next = i + 1 < BR_LOCAL_SLOTS ? &slots[i + 1] : nullptr;
    s.prev = nullptr;
    s.range = ByteRange{0, 0};
    s.tid = 0;
    s.isGlobal = 0;
    s.brlm = BRLock::nl;
    s.rel = 0;
    s.flushGrant = BRLock::FLUSH_GRANT_NONE;
  }
  heldListHeadPP[BRLock::nl] = &slots[0];
  heldListHeadPP[BRLock::ro] = nullptr;
  heldListHeadPP[BRLock::xw] = nullptr;
  heldListHeadPP[BRLock::sx] = nullptr;
  nSlotWaiters = 0;
}

void BRLockList::brDumpList() const
{
  for (int m = BRLock::ro; m <= BRLock::sx; m++)
  {
    if (heldListHeadPP[m].isNull())
      continue;
    dprintf("  locks held in mode %s:\n", BRLock::lockModeToString(m));
    for (const BRLock *p = heldListHeadPP[m].get(); p != nullptr; p = p->next.get())
      p->brDump();
  }
}

BRL::BRL(CacheObj *newOFP) : cond(&newOFP->mutex, BRLCondName)
{
  LOGASSERT_TEXT(newOFP != nullptr, "newOFP != __null");
  ofP = newOFP;
  tcP = nullptr;
  nRevokes = 0;
  nXLocksOrRelinquishes = 0;
  fetchRange = ByteRange{0, 0};
  fetchingThread = 0;
  locksInit();
}

void BRL::InitBRL(CacheObj *newOFP, TokenClass *newTcP)
{
  LOGASSERT_TEXT(ofP.get() == newOFP, "this->ofP == ofP");
  tcP = newTcP;
  nRevokes = 0;
}

void BRL::CleanBRL()
{
  tcP = nullptr;
  LOGASSERT_TEXT(fetchingThread == 0, "fetchingThread == 0");
  LOGASSERT_TEXT(heldListHeadPP[BRLock::ro].isNull(), "heldListHeadPP[(int)BRLock::ro] == __null");
  LOGASSERT_TEXT(heldListHeadPP[BRLock::xw].isNull(), "heldListHeadPP[(int)BRLock::xw] == __null");
  LOGASSERT_TEXT(heldListHeadPP[BRLock::sx].isNull(), "heldListHeadPP[(int)BRLock::sx] == __null");
  LOGASSERT_TEXT(nSlotWaiters == 0, "nSlotWaiters == 0");
}

void BRL::xcdb() const
{
  brDumpList();
  if (fetchingThread != 0)
    dprintf("  fetch in progress for range 0x%llX-0x%llX by thread 0x%08X\n",
            static_cast<unsigned long long>(fetchRange.start), static_cast<unsigned long long>(fetchRange.end),
            fetchingThread);
  dprintf("  nRevokes %u nSlotWaiters %d\n", nRevokes, nSlotWaiters);
  dprintf("  nXLocksOrRelinquishes %u\n", nXLocksOrRelinquishes);
}

// ---- granularity

int64_t BRL::getGranul() const
{
  LOGASSERT_TEXT(!ofP.isNull(), "ofP != __null");
  return openFileBRT.dataBytesPerFileBlock(ofP.get());
}

// The pages a process of this node maps through the module: the daemon
// maps none itself, but a range it gives back must leave no page behind
// that would show the old bytes, or hold stored bytes unwritten, once
// another node has the range.
Errno BRL::flushMappedPages(ByteRange r, bool tokenLeaves)
{
  return openFileBRT.flushMappedPages(ofP.get(), r, tokenLeaves);
}

// The daemon's threads make no page-ins.
bool BRL::hostGrantsPageIn(bool)
{
  return false;
}

// A revoke that takes a range from this node, of a file its processes may
// map.
bool BRL::mappedPagesToFlush(int, int brFlags) const
{
  return (brFlags & BRF_REVOKE) != 0 && openFileBRT.pagesMayBeMapped(ofP.get());
}

// ---- the token

Errno BRL::tokenTest(ByteRange range, int lm, bool)
{
  return tokenClient().rangeTest(ofP->brObjP(objTypeBR), ofP.get(), range, lm);
}

int64_t BRL::tokenSeqNo()
{
  return ofP->brObjP(objTypeBR)->seqNo;
}

void BRL::tokenSeqStep()
{
  ofP->brObjP(objTypeBR)->ctIncSeqNum();
}

Errno BRL::tokenFetch(ByteRange required, ByteRange desired, int lm)
{
  return acquireBRT(ofP.get(), required, desired, lm);
}

bool BRL::tokensLocal() const
{
  return !(multiNode && clusterType != 0) || ofP->get_stcP() == nullptr;
}

Errno BRL::AcquireBRToken(ByteRange required, ByteRange desired, ByteRange *grantedP, int lm, int flags,
                          RevokeReq *revokeP)
{
  if (flags & static_cast<int>(CTM_A_RELEASE))
    LOGASSERT_TEXT(lm == BRLock::nl, "lm == BRLock::nl");
  if (flags & static_cast<int>(CTM_A_RELINQUISH))
    LOGASSERT_TEXT(lm == BRLock::ro || lm == BRLock::nl, "lm == BRLock::ro || lm == BRLock::nl");
  if (tokensLocal() && revokeP == nullptr)
  {
    if (!(flags & static_cast<int>(CTM_A_RELEASE | CTM_A_RELINQUISH)) && grantedP != nullptr)
      *grantedP = desired;
    return E_OK;
  }
  CacheObj *cP = ofP.get();
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  BrObj *brP = cP->brObjP(objTypeBR);
  ByteRange granted = required;
  int got = lm;
  err = tokenClient().rangeAcquire(brP, cP, lm, &got, flags, required, desired, &granted, nullptr, 0, revokeP);
  cP->mutex.release();
  if (flags & static_cast<int>(CTM_A_RELEASE | CTM_A_RELINQUISH))
    return E_OK;
  if (err == E_OK && grantedP != nullptr)
    *grantedP = granted;
  return err;
}

