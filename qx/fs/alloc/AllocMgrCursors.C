// The allocation manager's cursor table and working nodes
// (AllocMgrCursors.h).
#include "qx/fs/alloc/AllocMgrCursors.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"

namespace {

bool sharesGroup(AllocMask a, AllocMask b)
{
  return (a.mask & b.mask) != 0;
}

// Sets or clears one slot's bit in the regions a node owns.
class OwnedRegionBits : public AllocMgrRegionVisitor
{
 public:
  OwnedRegionBits(NodeAddr owner, int slot, bool on) : owner(owner), slot(slot), on(on) {}
  void visit(NodeAddr o, AllocMask *accessP) override
  {
    if (o != owner)
      return;
    if (on)
      accessP->setBitTrue(slot);
    else
      accessP->setBitFalse(slot);
  }

 private:
  NodeAddr owner;
  int slot;
  bool on;
};

}  // namespace

AMCursorId AllocMgrCursors::slotId(int i) const
{
  LOGASSERT(i >= 0 && i < NSlots);
  return (static_cast<AMCursorId>(cursorInfoP[i].check) << 16) | static_cast<AMCursorId>(i);
}

AMCursorId AllocMgrCursors::findCursorId(int disk, int type, int size, AllocMask fgMask, int32_t poolId,
                                         AllocManagerCursor **slotPP)
{
  for (int i = 0; i < NSlots; i++)
  {
    AllocManagerCursor &c = cursorInfoP[i];
    if (c.check != 0 && c.disk == disk && c.type == type && c.size == size && c.fgMask.mask == fgMask.mask &&
        c.poolId == poolId)
    {
      if (slotPP != nullptr)
        *slotPP = &c;
      return slotId(i);
    }
  }
  if (slotPP != nullptr)
    *slotPP = nullptr;
  return 0;
}

void AllocMgrCursors::setRegionBits(int32_t poolId, NodeAddr owner, int slot, bool on)
{
  OwnedRegionBits v(owner, slot, on);
  hostP->forEachCursorRegion(poolId, v);
}

void AllocMgrCursors::clearSlotEverywhere(int slot)
{
  class Nodes : public AllocMgrNodeVisitor
  {
   public:
    Nodes(int slot, bool noneActive) : slot(slot), noneActive(noneActive) {}
    void visit(AllocMgrNodeCursorState *nP) override
    {
      nP->cAcc.setBitFalse(slot);
      if (noneActive)
        nP->cAct.mask = 0;
      else
        nP->cAct.setBitFalse(slot);
    }
    int slot;
    bool noneActive;
  } nodes(slot, nCursorsActive == 0);
  hostP->forEachCursorNode(nodes);

  class Regions : public AllocMgrRegionVisitor
  {
   public:
    explicit Regions(int slot) : slot(slot) {}
    void visit(NodeAddr, AllocMask *accessP) override { accessP->setBitFalse(slot); }
    int slot;
  } regions(slot);
  hostP->forEachCursorRegion(AllocMgrCursorHost::AllPools, regions);
}

void AllocMgrCursors::forgetAllAccess()
{
  class Nodes : public AllocMgrNodeVisitor
  {
   public:
    void visit(AllocMgrNodeCursorState *nP) override { nP->cAcc.mask = 0; }
  } nodes;
  hostP->forEachCursorNode(nodes);
  class Regions : public AllocMgrRegionVisitor
  {
   public:
    void visit(NodeAddr, AllocMask *accessP) override { accessP->mask = 0; }
  } regions;
  hostP->forEachCursorRegion(AllocMgrCursorHost::AllPools, regions);
}

Errno AllocMgrCursors::doOpenCursor(NodeAddr node, int disk, int type, int size, AllocMask fgMask, int32_t poolId,
                                    AMCursorId *cursorIdP)
{
  LOGASSERT(hostP->cursorLockHeld());
  *cursorIdP = 0;
  nOpenReqs++;
  if (disk >= 0)
    nDisks++;
  for (;;)
  {
    Errno err = E_OK;
    AllocMgrNodeCursorState *nP = hostP->cursorNode(node, true, &err);
    if (nP == nullptr)
      return err != E_OK ? err : E_NOMEM;

    AllocManagerCursor *cP = nullptr;
    AMCursorId id = findCursorId(disk, type, size, fgMask, poolId, &cP);
    int slot;
    if (cP == nullptr)
    {
      if (nCursorsActive >= NSlots)
      {
        nWait++;
        if (hostP->cursorFsPanicked())
          return E_PANIC;
        if (hostP->cursorManagerTerminated())
          return E_NOT_MANAGER;
        hostP->cursorWait("waiting for alloc manager cursor");
        continue;  // the node record may be gone: find it again
      }
      // The least recently activated inactive slot.
      AllocManagerCursor *lruInfoP = nullptr;
      slot = -1;
      for (int i = 0; i < NSlots; i++)
      {
        AllocManagerCursor &c = cursorInfoP[i];
        if (c.activeCount == 0 && (lruInfoP == nullptr || c.activeTime < lruInfoP->activeTime))
        {
          lruInfoP = &c;
          slot = i;
        }
      }
      LOGASSERT_TEXT(lruInfoP != nullptr, "lruInfoP != __null");
      cP = lruInfoP;
      cP->openTime = hostP->cursorNow();
      cP->disk = disk;
      cP->type = static_cast<uint8_t>(type);
      cP->size = static_cast<uint8_t>(size);
      cP->fgMask = fgMask;
      cP->poolId = poolId;
      cP->check = static_cast<uint16_t>(amCursorNextSeq(cP->check));
      id = slotId(slot);
      clearSlotEverywhere(slot);
    }
    else
      slot = amCursorSlot(id);

    if (cP->activeCount == 0)
    {
      nOpens++;
      nCursorsActive++;
      if (nCursorsActive > max)
        max = nCursorsActive;
    }

    // Join.
    if (!nP->cAct.isSet(slot))
    {
      nP->cAct.setBitTrue(slot);
      cP->activeCount++;
      if (cP->activeCount > maxInUse)
        maxInUse = cP->activeCount;
    }
    nP->cAcc.setBitTrue(slot);
    setRegionBits(cP->poolId, node, slot, true);
    cP->activeTime = hostP->cursorNow();
    *cursorIdP = id;
    return E_OK;
  }
}

void AllocMgrCursors::doCloseCursor(NodeAddr node, AllocMgrNodeCursorState *nP, AMCursorId cursorId,
                                    bool keepAccess)
{
  int i = amCursorSlot(cursorId);
  if (i >= NSlots)
    return;
  AllocManagerCursor &c = cursorInfoP[i];
  if (!keepAccess && nP->cAcc.isSet(i))
  {
    nP->cAcc.setBitFalse(i);
    setRegionBits(c.poolId, node, i, false);
    hostP->cursorShippingEnds(node);
  }
  if (nP->cAct.isSet(i))
  {
    LOGASSERT_TEXT(c.activeCount > 0, "cInfoP->activeCount > 0");
    nP->cAct.setBitFalse(i);
    c.activeCount--;
    if (c.activeCount == 0)
    {
      LOGASSERT_TEXT(nCursorsActive > 0, "nCursorsActive > 0");
      nCursorsActive--;
      hostP->cursorWakeAll();
    }
  }
}

Errno AllocMgrCursors::closeCursor(NodeAddr node, AMTime, AMCursorId cursorId, bool keepAccess, AMTime *replyTimeP)
{
  Errno err = E_OK;
  hostP->cursorLock();
  if (cursorId != NoAMCursor && cursorId != AMCursorNotYet)
  {
    nCloseReqs++;
    if (keepAccess)
      nAccess++;
    int i = amCursorSlot(cursorId);
    if (i < NSlots && cursorInfoP[i].check == amCursorSeq(cursorId))
    {
      Errno ignored = E_OK;
      AllocMgrNodeCursorState *nP = hostP->cursorNode(node, false, &ignored);
      if (nP != nullptr)
        doCloseCursor(node, nP, cursorId, keepAccess);
      else
        nInactive++;
    }
    else
    {
      nInvalid++;
      err = E_BADF;
    }
  }
  *replyTimeP = hostP->cursorTick();
  hostP->cursorUnlock();
  return err;
}

void AllocMgrCursors::updateNodeCursorAccess(NodeAddr node, AllocMask regionAccess)
{
  Errno ignored = E_OK;
  AllocMgrNodeCursorState *nP = hostP->cursorNode(node, false, &ignored);
  if (nP != nullptr && nP->cAcc.mask != 0 && nP->cAcc.mask != regionAccess.mask)
    nP->cAcc.mask &= regionAccess.mask;
}

void AllocMgrCursors::checkRegionCursorAccess(int32_t, RegionId, AllocMask *accessP, AllocMask dataFGAvail,
                                              AllocMask metaFGAvail)
{
  for (int i = 0; i < NSlots; i++)
    if (slotId(i) != 0 && accessP->isSet(i) &&
        (sharesGroup(cursorInfoP[i].fgMask, dataFGAvail) || sharesGroup(cursorInfoP[i].fgMask, metaFGAvail)))
      accessP->setBitFalse(i);
}

void AllocMgrCursors::checkNodeCursorAccess(NodeAddr node, AllocMask dataGroups, AllocMask metaGroups)
{
  Errno ignored = E_OK;
  AllocMgrNodeCursorState *nP = hostP->cursorNode(node, false, &ignored);
  if (nP == nullptr)
    return;
  for (int i = 0; i < NSlots; i++)
    if (slotId(i) != 0 && nP->cAcc.isSet(i) &&
        (sharesGroup(cursorInfoP[i].fgMask, dataGroups) || sharesGroup(cursorInfoP[i].fgMask, metaGroups)))
      nP->cAcc.setBitFalse(i);
}

void AllocMgrCursors::addWorkingNode(NodeAddr node)
{
  LOGASSERT(hostP->cursorLockHeld());
  Errno ignored = E_OK;
  AllocMgrNodeCursorState *nP = hostP->cursorNode(node, true, &ignored);
  if (nP == nullptr || nP->working != 0)
    return;
  nP->working = 1;
  freeInfoWorkingNodes++;
}

void AllocMgrCursors::removeWorkingNode(NodeAddr node)
{
  LOGASSERT(hostP->cursorLockHeld());
  Errno ignored = E_OK;
  AllocMgrNodeCursorState *nP = hostP->cursorNode(node, false, &ignored);
  if (nP != nullptr && nP->working != 0)
  {
    LOGASSERT_TEXT(freeInfoWorkingNodes > 0, "freeInfoWorkingNodes > 0");
    nP->working = 0;
    freeInfoWorkingNodes--;
  }
  if (hostP->cursorFreeInfoRunning() && freeInfoWorkingNodes <= 0)
    hostP->cursorWakeAll();
}

bool AllocMgrCursors::isNodeWorking(NodeAddr node)
{
  Errno ignored = E_OK;
  AllocMgrNodeCursorState *nP = hostP->cursorNode(node, false, &ignored);
  return nP != nullptr && nP->working != 0;
}

int AllocMgrCursors::validateCursorsX()
{
  int nNodes = hostP->cursorNodeCount();
  int cActCount = 0;
  for (int i = 0; i < NSlots; i++)
  {
    const AllocManagerCursor &c = cursorInfoP[i];
    LOGASSERT_TEXT((c.activeCount >= 0) && (c.activeCount <= nNodes),
                   "(cInfoP->activeCount >= 0) && (cInfoP->activeCount <= nNodes)");
    class Count : public AllocMgrNodeVisitor
    {
     public:
      explicit Count(int slot) : slot(slot) {}
      void visit(AllocMgrNodeCursorState *nP) override
      {
        if (nP->cAct.isSet(slot))
          n++;
      }
      int slot;
      int n = 0;
    } count(i);
    if (slotId(i) != 0)
      hostP->forEachCursorNode(count);
    LOGASSERT_TEXT(count.n == c.activeCount, "actCount == cInfoP->activeCount");
    if (c.activeCount > 0)
      cActCount++;
  }
  LOGASSERT_TEXT((nCursorsActive >= 0) && (nCursorsActive <= NSlots),
                 "(nCursorsActive >= 0) && (nCursorsActive <= 32)");
  LOGASSERT_TEXT(nCursorsActive == cActCount, "nCursorsActive == cActCount");
  return nCursorsActive;
}

void AllocMgrCursors::display() const
{
  dprintf("  cursors: active %d max %d maxInUse %d nOpenReqs %d nDisks %d nWait %d nOpens %d\n", nCursorsActive,
          max, maxInUse, nOpenReqs, nDisks, nWait, nOpens);
  dprintf("  closes: nCloseReqs %d nAccess %d nInvalid %d nInactive %d workNodes %d\n", nCloseReqs, nAccess,
          nInvalid, nInactive, freeInfoWorkingNodes);
  for (int i = 0; i < NSlots; i++)
  {
    const AllocManagerCursor &c = cursorInfoP[i];
    if (c.check == 0)
      continue;
    dprintf("  cursor %2d id 0x%08X type %d size %d disk %d fg %s pool %d active %d open %s", i, slotId(i), c.type,
            c.size, c.disk, c.fgMask.printValue(), c.poolId, c.activeCount, printAMRealTime(c.openTime));
    dprintf(" activated %s\n", printAMRealTime(c.activeTime));
  }
}
