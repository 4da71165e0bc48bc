// The dumps of a region: the whole object, its queued frees, its segment
// list and the one-line free-space view of the map's dump.
#include <stdint.h>

#include "qx/classes/basic/idToString.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/tasking/DebugOutput.h"

namespace {

unsigned long addrOf(const void *p)
{
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

const char *nodeText(NodeAddr a, char *buf)
{
  if (a == NodeAddr())
    return "NONE";
  return a.tostring(buf);
}

// Each entry of a queue and its ranges, four to a line; the places after
// the last range show -1.
void displayQueueEntries(const DeallocQueue &q)
{
  for (const DeallocQueueEntry *eP = q.queueHeadP; eP != nullptr; eP = eP->nextP)
  {
    dprintf("      count %d subblocks %d maxLsn 0x%llX seqNum %lld\n", eP->count, eP->subblocks,
            static_cast<unsigned long long>(eP->maxLsn), static_cast<long long>(eP->seqNum));
    const int n = eP->count < 0 ? 0 : (eP->count > DeallocEntryElems ? DeallocEntryElems : eP->count);
    for (int i = 0; i < n; i += 4)
    {
      long long v[12];
      for (int k = 0; k < 4; k++)
      {
        const bool used = i + k < n;
        v[3 * k] = used ? eP->elems[i + k].diskIndex + 1 : -1;
        v[3 * k + 1] = used ? static_cast<long long>(eP->elems[i + k].allocSubblock) : -1;
        v[3 * k + 2] = used ? eP->elems[i + k].nSubblocks : -1;
      }
      dprintf("      %d:%lld,%d, %d:%lld,%d, %d:%lld,%d, %d:%lld,%d\n", int(v[0]), v[1], int(v[2]), int(v[3]), v[4],
              int(v[5]), int(v[6]), v[7], int(v[8]), int(v[9]), v[10], int(v[11]));
    }
  }
}

}  // namespace

void AllocSegmentList::display(int level) const
{
  if (segListPP.isNull())
  {
    dprintf("  segment list is NULL\n");
    return;
  }
  char text[256];
  dprintf("  segList%s\n", printValue(text, sizeof text, 1));
  for (int i = 0; i < count; i++)
    if (AllocSegment *segP = at(i); segP != nullptr)
      segP->dump(level);
}

void AllocRegion::display(int level) const
{
  const SGAllocMap *mapP = amP.get();
  const bool local = mapP != nullptr && owner == mapP->myAddr;
  const bool valid = isDataValid();
  char n1[32], n2[32], n3[32], t1[64], t2[64], t3[64], f[16], m1[12], m2[12];

  dprintf("regNo %d inUse %d magic %s, freeSpace is %s\n", static_cast<int>(regNo), inUse, isMagic() ? "ok" : "BAD",
          valid ? "valid" : (local ? "Invalid" : "remote"));
  if (!isMagic())
    dprintf("  magic 0x%X should be 0x%X\n", magic, AllocRegionMagic);
  if (!valid && local)
    dprintf("  isValid %d (reg %d %s sg %d)\n", 0, dataVersion, "!=", currentDataVersion());
  dprintf("  owner %s (prev %s %s) status %s\n", nodeText(owner, n1), nodeText(prevOwner, n2),
          nodeText(prevPrevOwner, n3), status.printValue(f, sizeof f));
  dprintf("  freeSpace %s unfragFreeSubs %lld %lld mfrag %d FGs %s %s\n",
          valid ? "valid" : (isOnOwnedList() ? "invalid" : "remote"), static_cast<long long>(freeDataSubblocks),
          static_cast<long long>(freeMetaSubblocks), metaFragSubblocks(), dataMask.printValue(m1, sizeof m1),
          metaMask.printValue(m2, sizeof m2));
  dprintf("  local freeSpace delta: data %lld meta %lld\n", static_cast<long long>(freeDataDelta),
          static_cast<long long>(freeMetaDelta));
  auto bit = [this](uint32_t b) { return (state & b) != 0 ? 1 : 0; };
  dprintf("  beingDeleted %d DisOwned %d Relinqed %d Queried %d\n", bit(StBeingDeleted), bit(StDisOwned),
          bit(StRelinquished), bit(StBeingQueried));
  dprintf("  beingRemoved %d Added %d Flushed %d RecStatus %d perDisk %d\n", bit(StBeingRemoved), bit(StAdded),
          bit(StBeingFlushed), bit(StRecStatus), bit(StPerDisk));
  // Avail: the region could go on the free list.
  const bool avail = (freeDataSubblocks > 0 || freeMetaSubblocks > 0 || !valid) && !isOnFreeList() &&
                     !isOnAllocList() && !isAdded() && !isBeingDeleted();
  dprintf("  onAlloc %d Owned %d Free %d Avail %d Remote %d\n", bit(StOnAlloc), bit(StOwned), bit(StFree),
          avail ? 1 : 0, bit(StRemote));
  dprintf("  onChanged %d Deleted %d Dealloc %d\n", bit(StOnChanged), bit(StDeleted), bit(StOnDeallocList));
  dprintf("  amTime %s active %s flushed %s\n", printAMTime(amTime, t1, sizeof t1),
          printAMTime(activeTime, t2, sizeof t2), printAMTime(flushedTime, t3, sizeof t3));
  dprintf("  localPeriod %d remote %d extern %d UpdateSent %d\n", localPeriod, remotePeriod, externPeriod,
          updateSent);
  dprintf("  allocCursorStamps: nSet %d:", nSet);
  for (uint32_t stamp : cursorStamps)
    dprintf(" %d", static_cast<int>(stamp));
  dprintf("\n");
  dprintf("  lock [%s] access types (0x%02X):", lockmodeToString(allocRegLockMode), accessTypes);
  static const char *const accessNames[] = {" localAlloc", " localDealloc", " remoteAlloc", " remoteDealloc",
                                            " mgmt",       " recovery",     " external"};
  for (int b = 0; b < 7; b++)
    if ((accessTypes & (1u << b)) != 0)
      dprintf("%s", accessNames[b]);
  dprintf("\n");
  if (level >= 1)
    dump(" ", 7, 0);
  dprintf("  deallocQueuedSubblocks %d minSeqNum %lld flushedSeqNum %lld\n", deallocQueue.totSubblocksQueued,
          static_cast<long long>(deallocQueue.isEmpty() ? 0 : deallocQueue.queueHeadP->seqNum),
          static_cast<long long>(deallocFlushedSeq));
  if (level >= 1)
  {
    displayQueueEntries(deallocQueue);
    dprintf("  0x%lX: deallocNext 0x%lX prev 0x%lX nextAllocP, prevAllocP\n", addrOf(this),
            addrOf(nextDeallocP.get()), addrOf(prevDeallocP.get()));
    dprintf("  changed/deletedNext 0x%lX prev 0x%lX freeNext 0x%lX prev 0x%lX\n", addrOf(nextChangedP.get()),
            addrOf(prevChangedP.get()), addrOf(nextFreeP.get()), addrOf(prevFreeP.get()));
  }
  if (isOnAllocList())
  {
    if (mapP == nullptr)
      dprintf("  allocMapP is NULL\n");
    else if (const AllocRegionFreeSpace *fsP = mapP->allocListRecord(this); fsP != nullptr)
      fsP->display();
    else
      dprintf("  freeSpace: is NULL\n");
  }
  if (level < 1 || isBeingDeleted() || (!isOnOwnedList() && !isOnAllocList()))
  {
    char text[256];
    dprintf("  segList %s\n", segList.printValue(text, sizeof text, 1));
  }
  else
    segList.display(level);
  if (const freeInfoPerDisk *tP = freeInfoPerDiskP.get(); tP != nullptr)
  {
    dprintf("  freeInfoPerDisk: nDisks %d (shown as (full,sub) free blocks)\n", freeInfoNDisks);
    for (int d = 0; d < freeInfoNDisks; d += 4)
    {
      long long v[8];
      for (int k = 0; k < 4; k++)
      {
        const bool in = d + k < freeInfoNDisks;
        v[2 * k] = in ? tP[d + k].fullblocks : 0;
        v[2 * k + 1] = in ? tP[d + k].subblocks : 0;
      }
      dprintf("  [%d]:  %lld,%lld  %lld,%lld  %lld,%lld  %lld,%lld\n", d, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
              v[7]);
    }
  }
  if (mapP == nullptr)
    dprintf("    allocMapP is NULL\n");
}

void AllocRegion::displayDealloc(int level) const
{
  char n[32];
  dprintf("    regNo %d own %s qSubs %d seq %lld flu %lld%s%s\n", static_cast<int>(regNo), nodeText(owner, n),
          deallocQueue.totSubblocksQueued,
          static_cast<long long>(deallocQueue.isEmpty() ? 0 : deallocQueue.queueHeadP->seqNum),
          static_cast<long long>(deallocFlushedSeq), isBeingFlushed() ? " beingFlushed" : "",
          isBeingQueried() ? " beingQueried" : "");
  if (level > 0)
    displayQueueEntries(deallocQueue);
}

int AllocRegion::metaFragSubblocks() const
{
  int e = status.fragClass();
  return e == 0 ? 0 : 1 << (e - 1);
}

void AllocRegion::displayFreeSpace() const
{
  const bool valid = isDataValid();
  dprintf("regNo %d %s", static_cast<int>(regNo), valid ? "V" : "invalid ");
  const SGAllocMap *mapP = amP.get();
  if (mapP == nullptr)
  {
    dprintf(" allocMapP is NULL\n");
    return;
  }
  const bool local = owner == mapP->myAddr;
  if (local && !isOnAllocList() && !isBeingDeleted() && (state & StDisOwned) == 0)
    dprintf("A");
  else
    dprintf("%sunavail", valid ? "" : " ");
  char m1[12], m2[12];
  dprintf(" free %lld %lld mfrag %d FG %s %s aCur: ", static_cast<long long>(freeDataSubblocks),
          static_cast<long long>(freeMetaSubblocks), metaFragSubblocks(), dataMask.printValue(m1, sizeof m1),
          metaMask.printValue(m2, sizeof m2));
  // A cursor could use the region when it has not passed over it and the
  // region has space of its kind in its groups (or nobody knows).
  char marks[AllocCursorIds + 1];
  for (int c = 0; c < AllocCursorIds; c++)
  {
    const AllocCursor *cP = mapP->allocCursors[c].get();
    bool usable = false;
    if (cP != nullptr && cP->stamp != cursorStamps[c])
    {
      AllocMask fit = cP->isData ? dataMask : metaMask;
      usable = !valid || (AllocMask::ANDCOUNT(cP->fgMask, fit) > 0 &&
                          (cP->isData || cP->nSub <= metaFragSubblocks()));
    }
    marks[c] = usable ? static_cast<char>('0' + c) : '.';
  }
  marks[AllocCursorIds] = '\0';
  dprintf("%s dCur: %s\n", marks, marks);
}
