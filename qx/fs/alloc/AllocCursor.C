// The allocation cursors of a pool map (AllocCursor.h): opening and
// reusing them, their search protocol and their access to the allocation
// manager.
#include "qx/fs/alloc/AllocCursor.h"

#include <new>
#include <utility>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const CondvarName AllocCursorSearchCondName = 140;  // "AllocCursorSearchCondVar"

inline void raise(int32_t v, int32_t *maxP)
{
  if (v > *maxP)
    *maxP = v;
}

}  // namespace

int allocFGIndex(const StripeGroup *sgP, int d)
{
  if (sgP == nullptr || d < 0 || d >= sgP->sgDesc.nDiskDataItems)
    return -1;
  const SGDiskData *dP = sgP->sgDesc.diskDataPP[d];
  if (dP == nullptr || dP->status == NotInUse || dP->fgIndex < 0)
    return -1;
  return dP->fgIndex % 32;
}

// ---- AllocCursor

AllocCursor::AllocCursor(SGAllocMap *mapP, int id) : cId(id), searchCond(&mapP->allocMutex, AllocCursorSearchCondName)
{
  LOGASSERT((cId >= 0) && (cId < 8));
}

void AllocCursor::setAmAccess(unsigned int value, int *accessCountP)
{
  if (value != amAccess)
  {
    if (value != 0)
      (*accessCountP)++;
    else
      (*accessCountP)--;
    amAccess = value;
  }
  LOGASSERT((*accessCountP >= 0) && (*accessCountP <= 8));
}

void AllocCursor::changeStamp()
{
  if (++stamp == 0)
    stamp = 1;
}

void AllocCursor::display() const
{
  char c[32], a[32], n[64];
  dprintf("  cId %d stamp %d inUse %d create %s active %s\n", cId, stamp, inUseCount,
          printAMTime(createTime, c, sizeof c), printAMTime(activeTime, a, sizeof a));
  dprintf("      disk %d %s nSub %d FGs %s AM cursorId 0x%X amAcc %d amPend %d amClose %d\n", disk,
          isData ? "data" : "meta", nSub, fgMask.printValue(), amCursorId, amAccess, amPending, amCloseRequired);
  dprintf("      allocShip node %s period %d search %d wait %d dataVersion %d\n", allocShipNode.tostring(n), period,
          searchCount, searchWaitCount, dataVersion);
}

// ---- The map's cursors

Errno SGAllocMap::createCursors()
{
  for (int i = 0; i < AllocCursorIds; i++)
  {
    allocCursors[i].reset(new (std::nothrow) AllocCursor(this, i));
    if (allocCursors[i] == nullptr)
      return E_NOMEM;
  }
  return E_OK;
}

AllocMask allocPoolFGMask(const StripeGroup *sgP, int32_t poolId, unsigned int isData)
{
  AllocMask m;
  for (int i = 0; sgP != nullptr && i < sgP->sgDesc.nDiskDataItems; i++)
  {
    const SGDiskData *dP = sgP->sgDesc.diskDataPP[i];
    if (dP == nullptr || !(dP->status == InUse || dP->status == Replacement))
      continue;
    bool inPool = sgP->sgDesc.curFmtVersion <= 900 ? (poolId & 0xFFFF) == 0 : dP->storagePoolId == poolId;
    if (!inPool || (isData ? dP->holdsData == 0 : dP->holdsMetadata == 0))
      continue;
    int g = allocFGIndex(sgP, i);
    if (g >= 0)
      m.setBitTrue(g);
  }
  return m;
}

AllocMask SGAllocMap::getMaxFGMaskInPool(unsigned int isData) const
{
  LOGASSERT((poolIndex() >= 0) && (poolIndex() < 8));
  return allocPoolFGMask(sgP, poolId, isData);
}

AllocMask SGAllocMap::generateCursorFGMask(int diskIndex, unsigned int isData, AllocMask wanted) const
{
  if (diskIndex != -1)
  {
    const SGDiskData *dP = diskData(diskIndex);
    isData = dP != nullptr && dP->holdsData != 0 && dP->status != NotInUse ? 1 : 0;
    wanted = AllocMask();
    int g = allocFGIndex(sgP, diskIndex);
    if (g >= 0 && (dP->status == InUse || dP->status == Replacement))
      wanted.setBitTrue(g);
  }
  AllocMask all = getMaxFGMaskInPool(isData);
  AllocMask m;
  m.mask = all.mask & wanted.mask;
  return m.mask != 0 ? m : all;
}

Errno SGAllocMap::waitForPendingCursor()
{
  if (sgPanicked())
    return E_PANIC;
  cursorStats.pendWait++;
  cursorCond.wait(0, "Waiting for pending request for cursor");
  return E_OK;
}

Errno SGAllocMap::openCursor(AMCursorId amCursorId, int diskIndex, int nSub, unsigned int isData, AllocMask wanted,
                             AllocCursor **cursorPP)
{
  Errno err = E_OK;
  AllocCursor *cP = nullptr;
  cursorStats.openReqs++;
  if (diskIndex >= 0)
    cursorStats.openDisk++;
  for (;;)
  {
    int version = currentDataVersion();
    AllocMask mask = generateCursorFGMask(diskIndex, isData, wanted);
    assertAllocHeld();
    if (mask.mask == 0)
    {
      err = E_NOSPC;
      break;
    }
    AllocCursor *matchP = nullptr;
    for (int i = 0; i < AllocCursorIds && matchP == nullptr; i++)
    {
      AllocCursor *p = allocCursors[i].get();
      if (p->disk == diskIndex && p->isData == isData && p->nSub <= nSub && p->fgMask.mask == mask.mask)
        matchP = p;
    }
    if (matchP != nullptr)
    {
      if (matchP->amPending)
      {
        err = waitForPendingCursor();
        if (err != E_OK)
          break;
        continue;
      }
      if (matchP->dataVersion != version)
      {
        matchP->changeStamp();
        cursorStats.stampReset++;
        matchP->dataVersion = version;
      }
      if (matchP->inUseCount == 0)
      {
        cursorStats.reOpens++;
        raise(++nCursorsActive, &cursorStats.maxActive);
      }
      cP = matchP;
      break;
    }
    if (nCursorsActive == 8)
    {
      cursorStats.openWait++;
      if (sgPanicked())
      {
        err = E_PANIC;
        break;
      }
      cursorCond.wait(0, "OpenCursor waiting for cursor to close");
      continue;
    }
    AllocCursor *lruCursorP = nullptr;
    for (int i = 0; i < AllocCursorIds; i++)
    {
      AllocCursor *p = allocCursors[i].get();
      if (p->inUseCount == 0 && (lruCursorP == nullptr || p->activeTime < lruCursorP->activeTime))
        lruCursorP = p;
    }
    LOGASSERT(lruCursorP != __null);
    if (lruCursorP->amPending)
    {
      err = waitForPendingCursor();
      if (err != E_OK)
        break;
      continue;
    }
    if (lruCursorP->amAccess && lruCursorP->amCursorId != NoAMCursor)
    {
      closeCursor(lruCursorP, 0, 1, 1);
      cursorStats.lruClose++;
      continue;
    }
    AllocCursor *aCursorP = lruCursorP;
    aCursorP->createTime = nextLogicalTime();
    aCursorP->amCursorId = amCursorId;
    aCursorP->changeStamp();
    aCursorP->disk = diskIndex;
    aCursorP->isData = isData;
    aCursorP->nSub = nSub;
    aCursorP->fgMask = mask;
    aCursorP->allocShipNode = NodeAddr();
    aCursorP->period = syncPeriod;
    aCursorP->dataVersion = version;
    LOGASSERT(aCursorP->inUseCount == 0);
    LOGASSERT(aCursorP->amPending == 0);
    LOGASSERT(aCursorP->amAccess == 0);
    LOGASSERT(aCursorP->amCloseRequired == 0);
    cursorStats.opens++;
    raise(++nCursorsActive, &cursorStats.maxActive);
    cP = aCursorP;
    break;
  }
  if (err == E_OK)
  {
    raise(++cP->inUseCount, &cursorStats.maxInUse);
    cP->activeTime = nextLogicalTime();
    if (cP->amCursorId == NoAMCursor && amCursorId != NoAMCursor)
      cP->amCursorId = amCursorId;
  }
  else
    cP = nullptr;
  *cursorPP = cP;
  LOGASSERT(((err == E_OK) && (*cursorPP != __null)) || ((err != E_OK) && (*cursorPP == __null)));
  LOGASSERT((err != E_OK) || ((nCursorsActive > 0) && (nCursorsActive <= 8)));
  return err;
}

void SGAllocMap::closeCursor(AllocCursor *aCursorP, unsigned int release, unsigned int closeAccess,
                             unsigned int mutexHeld)
{
  if (!mutexHeld)
    allocMutex.acquire();
  assertAllocHeld();
  cursorStats.closeReqs++;
  bool sendClose = false;
  while (aCursorP->amPending)
  {
    if (sgPanicked())
      goto out;
    cursorCond.wait(0, "CloseCursor waiting for pending allocmgr request");
  }
  if (release)
  {
    LOGASSERT(aCursorP->inUseCount > 0);
    LOGASSERT(nCursorsActive > 0);
    aCursorP->inUseCount--;
    aCursorP->activeTime = nextLogicalTime();
    cursorStats.closeUse++;
    if (aCursorP->inUseCount == 0)
    {
      nCursorsActive--;
      cursorCond.broadcast(E_OK);
      if (aCursorP->amCursorId != NoAMCursor && aCursorP->amCloseRequired)
      {
        sendClose = true;
        aCursorP->amCloseRequired = 0;
      }
    }
  }
  if (closeAccess && aCursorP->amAccess)
  {
    aCursorP->setAmAccess(0, &nCursorsAccessed);
    cursorStats.accessReset++;
    aCursorP->allocShipNode = NodeAddr();
    if (aCursorP->inUseCount == 0 && aCursorP->amCursorId != NoAMCursor)
      sendClose = true;
    else
      cursorStats.accessResetNoClose++;
  }
  if (sendClose)
  {
    LOGASSERT(aCursorP->amCursorId != ((AMCursorId)0));
    LOGASSERT(aCursorP->amCursorId != ((AMCursorId)((uint32_t)0xFFFFFFFF)));
    LOGASSERT(aCursorP->inUseCount == 0);
    LOGASSERT(aCursorP->amPending == 0);
    unsigned keepAccess = aCursorP->amAccess;
    aCursorP->amPending = 1;
    AMCursorId id = aCursorP->amCursorId;
    if (keepAccess == 0)
      aCursorP->amCursorId = NoAMCursor;
    allocMutex.release();
    (void)sendCloseCursor(id, keepAccess);  // a lost close is the manager's to clean up
    allocMutex.acquire();
    aCursorP->amPending = 0;
    cursorCond.broadcast(E_OK);
  }
  if (aCursorP->amCursorId == NoAMCursor)
  {
    aCursorP->setAmAccess(0, &nCursorsAccessed);
    aCursorP->amCloseRequired = 0;
  }
out:
  if (!mutexHeld)
    allocMutex.release();
}

Errno SGAllocMap::startCursorSearch(AllocCursor *aCursorP)
{
  assertAllocHeld();
  if (aCursorP->searchWaitCount < 1)
  {
    aCursorP->searchCount++;
    cursorStats.searchStarts++;
    raise(++cursorStats.searchers, &cursorStats.maxSearchers);
    return E_OK;
  }
  // Searchers of this cursor wait for each other: the newcomer does not
  // join them but starts its pass again after one wake-up.
  if (sgPanicked())
    return E_PANIC;
  cursorStats.startWaits++;
  raise(++cursorStats.startWaiters, &cursorStats.maxStartWaiters);
  aCursorP->searchCond.wait(0, "Waiting to start cursor search");
  cursorStats.startWaiters--;
  return sgPanicked() ? E_PANIC : E_AGAIN;
}

void SGAllocMap::endCursorSearch(AllocCursor *aCursorP)
{
  assertAllocHeld();
  LOGASSERT(aCursorP->searchCount > 0);
  aCursorP->searchCount--;
  cursorStats.searchers--;
  aCursorP->searchCond.broadcast(E_OK);
}

Errno SGAllocMap::waitForCursorSearch(AllocCursor *aCursorP)
{
  assertAllocHeld();
  LOGASSERT(aCursorP->searchCount > 0);
  LOGASSERT(aCursorP->searchCount > aCursorP->searchWaitCount);
  Errno err = E_OK;
  bool waited = false;
  aCursorP->searchWaitCount++;
  while (aCursorP->searchWaitCount < aCursorP->searchCount)
  {
    if (sgPanicked())
    {
      err = E_PANIC;
      break;
    }
    if (!waited)
    {
      cursorStats.searchWaits++;
      raise(++cursorStats.searchWaiters, &cursorStats.maxSearchWaiters);
      waited = true;
    }
    aCursorP->searchCond.wait(0, "Waiting for prior cursor search");
    if (sgPanicked())
    {
      err = E_PANIC;
      break;
    }
  }
  if (waited)
    cursorStats.searchWaiters--;
  aCursorP->searchWaitCount--;
  aCursorP->searchCond.broadcast(E_OK);
  if (waited && err == E_OK)
  {
    // Another searcher acted meanwhile: search again.
    cursorStats.eAgain++;
    err = E_AGAIN;
  }
  return err;
}

void SGAllocMap::checkCursorAccess(AllocMask freedGroups)
{
  assertAllocHeld();
  for (int i = 0; i < AllocCursorIds; i++)
  {
    AllocCursor *p = allocCursors[i].get();
    if ((p->amCursorId != NoAMCursor || p->amAccess) && AllocMask::ANDCOUNT(p->fgMask, freedGroups) > 0)
      resetCursorAccess(i, 1);
  }
}

void SGAllocMap::resetCursorAccess(int cId, unsigned int closeActive)
{
  LOGASSERT((cId == -1) || ((cId >= 0) && (cId < 8)));
  assertAllocHeld();
  for (int i = 0; i < AllocCursorIds; i++)
  {
    if (cId != -1 && i != cId)
      continue;
    AllocCursor *p = allocCursors[i].get();
    if (!p->amAccess && p->amCursorId == NoAMCursor && p->allocShipNode == NodeAddr())
      continue;
    p->allocShipNode = NodeAddr();
    if (!closeActive)
      p->setAmAccess(0, &nCursorsAccessed);
    else if (p->amAccess && p->amCursorId != NoAMCursor)
      closeCursor(p, 0, 1, 1);
  }
}

void SGAllocMap::resetCursorsAmInfo()
{
  assertAllocHeld();
  // No message: the old manager's cursors are gone with it.
  for (int i = 0; i < AllocCursorIds; i++)
  {
    AllocCursor *p = allocCursors[i].get();
    if (p->amCursorId != NoAMCursor || p->amAccess)
    {
      p->amCursorId = NoAMCursor;
      p->amCloseRequired = 0;
      p->setAmAccess(0, &nCursorsAccessed);
    }
  }
  LOGASSERT(nCursorsAccessed == 0);
}

void SGAllocMap::displayCursors() const
{
  dprintf("  allocCursors: nActive %d nAccessed %d max %d\n", nCursorsActive, nCursorsAccessed, AllocCursorIds);
  for (const std::unique_ptr<AllocCursor> &c : allocCursors)
    if (c != nullptr)
      c->display();
}

void SGAllocMap::displayCursorStats() const
{
  const CursorStats &s = cursorStats;
  dprintf("  cursorOpenReqs %d disk %d wait %d pend %d reset %d close %d\n", s.openReqs, s.openDisk, s.openWait,
          s.pendWait, s.stampReset, s.lruClose);
  dprintf("  cursorOpens %d reOpens %d nAct %d nAcc %d max %d/%d maxInUse %d\n", s.opens, s.reOpens, nCursorsActive,
          nCursorsAccessed, s.maxActive, AllocCursorIds, s.maxInUse);
  dprintf("  cursorCloseReqs %d use %d reset %d resetActive %d\n", s.closeReqs, s.closeUse, s.accessReset,
          s.accessResetNoClose);
  for (const auto &[label, q] : {std::pair{"cursorSearch", &clientStats.search},
                                 std::pair{"cursorDesperateSearch", &clientStats.desperateSearch}})
    dprintf("  %s %d success %d regs %d (%d) failure %d regs %d (%d)\n", label, q->calls, q->success, q->regs,
            q->regsSub, q->failure, q->failRegs, q->failRegsSub);
  dprintf("  cursorSearch immed %d short %d rebuilds %d despRegsFound %d\n", clientStats.searchImmed,
          clientStats.searchShort, static_cast<int>(freeListRebuilds), clientStats.despRegsFound);
  dprintf("    start %d (thds %d max %d) limit %d (%d max %d) wait %d (%d max %d) eAgain %d\n", s.searchStarts,
          s.searchers, s.maxSearchers, s.startWaits, s.startWaiters, s.maxStartWaiters, s.searchWaits,
          s.searchWaiters, s.maxSearchWaiters, s.eAgain);
}
