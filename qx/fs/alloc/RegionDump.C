// The one-line free-space view of a region for the map's dump.
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/tasking/DebugOutput.h"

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
