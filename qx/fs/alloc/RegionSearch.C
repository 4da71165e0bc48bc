// Finding a region for an allocation cursor (SGAllocMap.h): first among
// the regions this node owns, walking the free list from the best-stocked
// wanted failure group and choosing among a few candidates the one that
// covers most wanted groups; then, once queued frees cannot help, one
// request to the allocation manager per cursor at a time.
//
// Every operation is entered and left with the alloc mutex held; it is
// given up only to lock a region (the region pinned meanwhile) and around
// the message to the manager (the cursor marked pending meanwhile).
#include <stdint.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

extern TriggerPoint ForceAllocShippingAtAllocClient;

namespace {

// Region request types and sizes of the manager's protocol.
const int ReqTypeData = 1;
const int ReqTypeMeta = 2;
const int ReqTypeDisk = 4;
const int ReqSizeFullBlocks = 1;
const int ReqSizeSubblocks = 2;

// Candidates looked at before the best so far is taken.
const int SearchLimit = 3;

inline AllocMask kindMask(const AllocRegion *r, const AllocCursor *c) { return c->isData ? r->dataMask : r->metaMask; }

}  // namespace

Errno SGAllocMap::findRegionForRestricted(AllocCursor *cursorP, int nSub, AllocRegion **regPP)
{
  assertAllocHeld();
  *regPP = nullptr;
  AllocRegionFreeSpace rec;
  for (;;)
  {
    AllocRegion *regP = nullptr;
    Errno err = findRegionForCursor(cursorP, &regP);
    if (err != E_OK)
      return err;
    if (regP == nullptr)
      return E_TOO_HARD;
    LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
    // The record is filled on every call; a rebuild overtaken by a new
    // version leaves the region stale and is done again.
    do
      err = regP->makeDataValid(&rec, 1);
    while (err == E_OK && !regP->isDataValid());
    if (err != E_OK)
    {
      regP->unlock();
      return err;
    }
    if (freeOnDisk(rec, cursorP->disk) > nSub)
    {
      *regPP = regP;
      return E_OK;
    }
    // Its stamp for the cursor keeps it from being found again.
    regP->unlock();
  }
}

Errno SGAllocMap::findRegionForCursor(AllocCursor *cursorP, AllocRegion **regPP)
{
  *regPP = nullptr;
  for (;;)
  {
    assertAllocHeld();
    // Once the point has gone off every allocation of this node goes to
    // the manager.
    if (ForceAllocShippingAtAllocClient.goesOffStanding())
      return E_OK;
    Errno err = findLocalRegionForCursor(cursorP, regPP, 0);
    if (err != E_OK || *regPP != nullptr)
      return err;
    err = checkDeallocQueueForCursor(cursorP);
    if (err != E_AGAIN)
      return err;
  }
}

Errno SGAllocMap::findLocalRegionForCursor(AllocCursor *cursorP, AllocRegion **regPP, unsigned int sweepOwned)
{
  assertAllocHeld();
  SearchStats &st = sweepOwned ? clientStats.desperateSearch : clientStats.search;
  st.calls++;
  *regPP = nullptr;

  while (!isFreeListValid())
  {
    rebuildFreeList();
    if (sgPanicked())
      return E_PANIC;
  }

  AllocRegion *startP = nullptr;
  int limit = 0;
  if (sweepOwned)
  {
    for (AllocRegion *r = ownedRegions.headP; r != nullptr; r = r->nextAllocP.get())
    {
      if (!(r->hasFreeSpace() || !r->isDataValid()))
        continue;
      if (r->state & (AllocRegion::StFree | AllocRegion::StOnAlloc | AllocRegion::StAdded | AllocRegion::StBeingDeleted))
        continue;
      addRegionToFreeList(r, 1);
      clientStats.despRegsFound++;
    }
    startP = freeRegions.headP;
    limit = SearchLimit;
  }
  else
  {
    uint32_t avail = freeRegionFGMask.mask & cursorP->fgMask.mask;
    if (avail == 0 && freeRegionInvalidCount == 0)
    {
      clientStats.searchImmed++;
      return E_OK;
    }
    for (int i = 0; i < 32 && limit <= 2; i++)
    {
      if ((avail & (1u << i)) == 0)
        continue;
      if (freeRegionFGCount[i] > limit)
      {
        limit = freeRegionFGCount[i];
        startP = freeRegionFGFirstP[i];
      }
    }
    if (freeRegionInvalidCount > limit)
    {
      limit = freeRegionInvalidCount;
      startP = freeRegionInvalidFirstP;
    }
    if (limit > SearchLimit)
      limit = SearchLimit;
    if (limit < SearchLimit)
      clientStats.searchShort++;
    if (startP == nullptr)
      startP = freeRegions.headP;
  }

  const int wantedGroups = __builtin_popcount(cursorP->fgMask.mask);
  AllocRegion *bestP = nullptr;
  int bestOverlap = -1;
  int candidates = 0, looked = 0;
  const bool wrap = cursorP->disk >= 0 && startP != freeRegions.headP;
  bool wrapped = false;
  for (AllocRegion *r = startP; r != nullptr;)
  {
    looked++;
    bool stop = false;
    if (r->owner == myAddr &&
        !(r->state & (AllocRegion::StOnAlloc | AllocRegion::StBeingDeleted | AllocRegion::StDisOwned)) &&
        r->cursorStamps[cursorP->cId] != cursorP->stamp)
    {
      AllocMask m = kindMask(r, cursorP);
      // A stale region is a candidate: its figures are validated later.
      bool fits = !r->isDataValid() || (AllocMask::ANDCOUNT(cursorP->fgMask, m) > 0 &&
                                        (cursorP->isData || r->metaFragSubblocks() >= cursorP->nSub));
      if (fits)
      {
        candidates++;
        int overlap = AllocMask::ANDCOUNT(cursorP->fgMask, m);
        if (bestP == nullptr || overlap > bestOverlap)
        {
          bestP = r;
          bestOverlap = overlap;
          if (overlap == wantedGroups)
            stop = true;
        }
        if (bestP != nullptr && candidates >= limit)
          stop = true;
      }
    }
    if (stop)
      break;
    r = r->nextFreeP.get();
    if (r == nullptr && wrap && !wrapped)
    {
      wrapped = true;
      r = freeRegions.headP;
    }
    if (wrapped && r == startP)
      break;
  }

  if (bestP == nullptr)
  {
    st.failure++;
    st.failRegs += looked;
    st.failRegsSub += candidates;
    cursorP->setAmAccess(1, &nCursorsAccessed);
    return E_OK;
  }
  st.success++;
  st.regs += looked;
  st.regsSub += candidates;
  bestP->pin();
  allocMutex.release();
  bestP->lock(0);
  allocMutex.acquire();
  bestP->unpin(1);
  bestP->setCursorStamp(cursorP->cId, cursorP->stamp);
  *regPP = bestP;
  LOGASSERT_TEXT((*regPP == nullptr) || ((*regPP)->isLocked()), "(bestRegP == __null) || (bestRegP->isLocked())");
  return E_OK;
}

Errno SGAllocMap::requestRegionForCursor(AllocCursor *cursorP, unsigned int wait, NodeAddr shipHint,
                                         AllocRegion **regPP)
{
  assertAllocHeld();
  *regPP = nullptr;
  Errno err = E_OK;
  if (cursorP->amPending)
  {
    // Another thread's request of this cursor is out: its answer decides,
    // so this caller starts again instead of asking twice.
    while (cursorP->amPending)
    {
      if (!wait)
        return E_AGAIN;
      if (sgPanicked())
        return E_PANIC;
      cursorStats.pendWait++;
      cursorCond.wait(0, "Waiting for pending allocmgr request");
    }
    return E_AGAIN;
  }

  cursorP->amPending = 1;
  cursorP->setAmAccess(1, &nCursorsAccessed);
  const AMCursorId sentId = cursorP->amCursorId == NoAMCursor ? AMCursorNotYet : cursorP->amCursorId;
  const NodeAddr hint = shipHint == cursorP->allocShipNode ? shipHint : NodeAddr();
  int type, nWanted;
  if (cursorP->disk >= 0)
  {
    type = ReqTypeDisk;
    nWanted = 1;
  }
  else
  {
    type = cursorP->isData ? ReqTypeData : ReqTypeMeta;
    nWanted = 4 + allocListFullCount - nRegionsForAlloc;
    if (nWanted < 1)
      nWanted = 1;
  }
  const int size = cursorP->nSub >= subblocksPerFullBlock ? ReqSizeFullBlocks : ReqSizeSubblocks;
  const int disk = cursorP->disk;
  const AllocMask fgMask = cursorP->fgMask;

  int nGranted = 0;
  AMCursorId replyId = sentId;
  NodeAddr shipNode;
  AllocRegion *regP = nullptr;
  allocMutex.release();
  err = sendRequestRegion(NodeAddr(), 0, nWanted, sentId, disk, type, size, fgMask, hint, &nGranted, &replyId,
                          &shipNode, &regP);
  allocMutex.acquire();
  if (replyId == AMCursorNotYet)
    replyId = NoAMCursor;

  switch (err)
  {
    case E_OK:
      cursorP->amCursorId = replyId;
      cursorP->amCloseRequired = replyId != NoAMCursor ? 1 : 0;
      cursorP->setAmAccess(0, &nCursorsAccessed);
      cursorP->allocShipNode = NodeAddr();
      break;
    case E_ALLOC_SHIPPING:
    case E_NOSPC:
      cursorP->amCloseRequired = 1;
      cursorP->amCursorId = replyId;
      // The manager has nothing more for the list: it stays at its size.
      if (nRegionsForAlloc > 0 && nRegionsForAlloc < maxRegionsForAlloc && cursorP->disk < 0 &&
          cursorP->fgMask.mask == getMaxFGMaskInPool(cursorP->isData).mask)
        maxRegionsForAlloc = nRegionsForAlloc;
      if (!wait)
        err = E_AGAIN;
      else if (err == E_ALLOC_SHIPPING)
      {
        cursorP->allocShipNode = shipNode;
        cursorP->period = syncPeriod;
      }
      break;
    case E_BADF:
    case E_NOT_MANAGER:
      // The manager lost the cursor or is going: ask again without it.
      cursorP->amCursorId = NoAMCursor;
      cursorP->amCloseRequired = 0;
      cursorP->setAmAccess(0, &nCursorsAccessed);
      err = E_AGAIN;
      break;
    default:
      break;
  }
  cursorP->amPending = 0;
  cursorCond.broadcast(E_OK);

  // A region granted alongside an answer that is not E_OK is not used.
  if (err != E_OK && regP != nullptr)
  {
    regP->unlock();
    regP = nullptr;
  }
  if (err == E_OK && regP == nullptr)
    err = E_AGAIN;
  *regPP = regP;
  LOGASSERT_TEXT(((err == E_OK) && (*regPP != nullptr)) || ((err != E_OK) && (*regPP == nullptr)),
                 "((err == E_OK) && (regP != __null)) || ((err != E_OK) && (regP == __null))");
  LOGASSERT_TEXT((*regPP == nullptr) || ((*regPP)->isLocked()), "(regP == __null) || (regP->isLocked())");
  return err;
}
