// A pool map's owned, remote and free lists: the free list's per-group
// counts, first pointers and stale-region bookkeeping, checked case by
// case and by validateFreeListX after every step of a long random run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/regionTestSupport.h"

namespace {

TEST(AllocRegionCacheTest, WhoGoesOnTheFreeList)
{
  struct
  {
    const char *what;
    int64_t data, meta;
    bool valid;
    uint32_t extraState;
    bool listed;
  } cases[] = {
    {"no space, valid", 0, 0, true, 0, false},
    {"no space, stale", 0, 0, false, 0, true},
    {"free data", 5, 0, true, 0, true},
    {"free metadata", 0, 5, true, 0, true},
    {"on the alloc list", 5, 5, true, AllocRegion::StOnAlloc, false},
    {"being added to the alloc list", 5, 5, true, AllocRegion::StAdded, false},
    {"being deleted", 5, 5, false, AllocRegion::StBeingDeleted, false},
  };
  for (const auto &c : cases)
  {
    Regions t(1);
    Locked l(t.map);
    t.summary(0, c.data, c.meta, 0x3, 0x1, c.valid);
    t.r(0)->state |= c.extraState;
    t.map.addRegionToOwnedList(t.r(0), 1);
    EXPECT_EQ(t.r(0)->isOnOwnedList(), true) << c.what;
    EXPECT_EQ(t.r(0)->isOnFreeList(), c.listed) << c.what;
    EXPECT_EQ(t.map.freeRegions.nRegions, c.listed ? 1 : 0) << c.what;
    int stale = c.listed && !c.valid ? 1 : 0;
    EXPECT_EQ(t.map.freeRegionInvalidCount, stale) << c.what;
    EXPECT_EQ(t.map.freeRegionInvalidFirstP, stale ? t.r(0) : nullptr) << c.what;
    int counted = c.listed && c.valid ? 1 : 0;
    EXPECT_EQ(t.map.freeRegionFGCount[0] + t.map.freeRegionFGCount[1], 2 * counted) << c.what;
    EXPECT_EQ(t.map.freeRegionFGMask.mask, counted ? 0x3u : 0u) << c.what;
    EXPECT_EQ(t.map.freeRegionDataCount[1], counted) << c.what;
    EXPECT_EQ(t.map.freeRegionMetaCount[1], 0) << c.what;
    EXPECT_EQ(t.map.validateFreeListX(), 1);
    t.r(0)->state &= ~c.extraState;
  }
}

TEST(AllocRegionCacheTest, FirstPointersFollowHeadTailAndRemoval)
{
  Regions t(4);
  Locked l(t.map);
  // Region 0 covers groups 0 and 1, region 1 groups 1 and 2.
  t.summary(0, 8, 0, 0x3, 0);
  t.summary(1, 8, 0, 0x6, 0);
  t.summary(2, 8, 0, 0x1, 0);
  t.summary(3, 0, 8, 0, 0x8);
  for (int i = 0; i < 4; i++)
    t.map.addRegionToOwnedList(t.r(i), 1);
  // Rebuild from scratch to place them as each case wants.
  for (int i = 0; i < 4; i++)
    t.map.removeRegionFromFreeList(t.r(i));

  t.map.addRegionToFreeList(t.r(0), 0);
  t.map.addRegionToFreeList(t.r(1), 0);  // tail: only the empty group 2
  EXPECT_EQ(t.map.freeRegionFGFirstP[0], t.r(0));
  EXPECT_EQ(t.map.freeRegionFGFirstP[1], t.r(0));
  EXPECT_EQ(t.map.freeRegionFGFirstP[2], t.r(1));
  t.map.addRegionToFreeList(t.r(2), 1);  // head: moves group 0 only
  EXPECT_EQ(t.map.freeRegionFGFirstP[0], t.r(2));
  EXPECT_EQ(t.map.freeRegionFGFirstP[1], t.r(0));
  EXPECT_EQ(t.map.freeRegionFGCount[0], 2);
  EXPECT_EQ(t.map.freeRegionFGCount[1], 2);
  EXPECT_EQ(t.map.validateFreeListX(), 1);

  // Order 2 0 1.  Removing region 0, first of group 1, moves the pointer
  // to its successor.
  t.map.removeRegionFromFreeList(t.r(0));
  EXPECT_EQ(t.map.freeRegionFGFirstP[1], t.r(1));
  EXPECT_EQ(t.map.freeRegionFGCount[1], 1);
  EXPECT_EQ(t.map.validateFreeListX(), 1);
  // Removing the last region of group 0 clears its bit and pointer.
  t.map.removeRegionFromFreeList(t.r(2));
  EXPECT_EQ(t.map.freeRegionFGFirstP[0], nullptr);
  EXPECT_FALSE(t.map.freeRegionFGMask.isSet(0));
  EXPECT_EQ(t.map.freeRegionDataFGMask.mask, 0x6u);
  EXPECT_EQ(t.map.validateFreeListX(), 1);

  // Region 3 joins at the tail (order 1 3); a free then gives region 1
  // metadata space in group 3, which its data mask lacks.
  t.map.addRegionToFreeList(t.r(3), 0);
  EXPECT_EQ(t.map.freeRegionFGFirstP[3], t.r(3));
  t.r(1)->metaMask.setBitTrue(3);
  t.map.updateRegionOnFreeList(t.r(1), 3, 1, 0, 1);
  EXPECT_EQ(t.map.freeRegionFGCount[3], 2);
  EXPECT_EQ(t.map.freeRegionMetaCount[3], 2);
  EXPECT_EQ(t.map.freeRegionFGFirstP[3], t.r(1)) << "the search restarts at the head";
  EXPECT_EQ(t.map.validateFreeListX(), 1);
}

TEST(AllocRegionCacheTest, StaleBookkeepingWaitsForTheRebuild)
{
  Regions t(5);
  {
    Locked l(t.map);
    for (int i = 0; i < 5; i++)
      t.summary(i, i == 2 ? 0 : 4, 0, 1u << i, 0);
    for (int i = 0; i < 3; i++)
      t.map.addRegionToOwnedList(t.r(i), 1);
  }
  t.configurationChange();  // every summary and the bookkeeping go stale
  Locked l(t.map);
  int countsBefore[32];
  memcpy(countsBefore, t.map.freeRegionFGCount, sizeof countsBefore);
  int invalidBefore = t.map.freeRegionInvalidCount;
  t.map.addRegionToOwnedList(t.r(3), 1);
  t.map.addRegionToOwnedList(t.r(4), 1);
  t.map.removeRegionFromFreeList(t.r(0));
  EXPECT_EQ(memcmp(countsBefore, t.map.freeRegionFGCount, sizeof countsBefore), 0);
  EXPECT_EQ(t.map.freeRegionInvalidCount, invalidBefore);
  EXPECT_TRUE(t.r(3)->isOnFreeList()) << "a stale region qualifies";

  t.map.rebuildFreeList();
  EXPECT_EQ(t.map.freeListRebuilds, 1);
  // Owned order 4 3 2 1 0; all stale, so all listed, in reverse.
  EXPECT_EQ(t.freeOrder(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(t.map.freeRegionInvalidCount, 5);
  EXPECT_EQ(t.map.freeRegionInvalidFirstP, t.r(0));
  EXPECT_EQ(t.map.freeRegionFGMask.mask, 0u);
  EXPECT_EQ(t.map.validateFreeListX(), 1);

  // Made valid again (off the list first): region 2 has no space.
  for (int i = 0; i < 5; i++)
  {
    t.map.removeRegionFromFreeList(t.r(i));
    t.summary(i, i == 2 ? 0 : 4, 0, i == 2 ? 0 : 1u << i, 0);
  }
  t.map.rebuildFreeList();
  EXPECT_EQ(t.freeOrder(), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(t.map.freeRegionFGMask.mask, 0x1Bu);
  EXPECT_EQ(t.map.freeRegionInvalidCount, 0);
  EXPECT_EQ(t.map.validateFreeListX(), 1);
}

TEST(AllocRegionCacheTest, ListLimitsAskForOneReduction)
{
  Regions t(5);
  t.map.maxOwnedRegions = 2;
  t.map.maxRemoteRegions = 0;
  t.map.addRegionToOwnedList(t.r(0), 0);
  t.map.addRegionToOwnedList(t.r(1), 0);
  EXPECT_EQ(t.map.reduceOwnedStarts, 0);
  t.map.addRegionToOwnedList(t.r(1), 0);  // already there: nothing
  EXPECT_EQ(t.map.ownedRegions.nRegions, 2);
  EXPECT_EQ(t.map.ownedRegions.changeCount, 2);
  t.map.addRegionToOwnedList(t.r(2), 0);  // crosses the limit
  EXPECT_EQ(t.map.reduceOwnedStarts, 1);
  t.map.ownedRegionHelpersRunning = 1;
  t.map.addRegionToOwnedList(t.r(3), 0);  // a helper runs: none more
  EXPECT_EQ(t.map.reduceOwnedStarts, 1);
  t.map.ownedRegionHelpersRunning = 0;

  t.r(4)->owner = Other;
  t.map.addRegionToRemoteList(t.r(4), 0);
  EXPECT_TRUE(t.r(4)->isOnRemoteList());
  EXPECT_EQ(t.map.reduceRemoteStarts, 1);
  t.map.allocMutex.acquire();
  t.map.removeRegionFromRemoteList(t.r(4));
  t.map.removeRegionFromRemoteList(t.r(4));  // not there: nothing
  t.map.allocMutex.release();
  EXPECT_EQ(t.map.remoteRegions.changeCount, 2);
}

TEST(AllocRegionCacheTest, ValidationCatchesBrokenBookkeeping)
{
  struct
  {
    const char *what;
    void (*spoil)(Regions &);
    const char *text;
  } cases[] = {
    {"count without a region", [](Regions &t) { t.map.freeRegionFGCount[5] = 1; }, "agrees with its count"},
    {"first pointer past a member", [](Regions &t) { t.map.freeRegionFGFirstP[0] = t.r(0); },
     "no region of the group before its first"},
    {"stale count off by one", [](Regions &t) { t.map.freeRegionInvalidCount = 1; }, "agrees with its count"},
    {"data count off by one", [](Regions &t) { t.map.freeRegionDataCount[0] = 1; },
     "walked data count == freeRegionDataCount"},
  };
  for (const auto &c : cases)
  {
    EXPECT_DEATH(
      {
        Regions t(2);
        Locked l(t.map);
        t.summary(0, 4, 0, 0x1, 0);
        t.summary(1, 4, 0, 0x1, 0);
        t.map.addRegionToOwnedList(t.r(0), 1);
        t.map.addRegionToOwnedList(t.r(1), 1);
        c.spoil(t);
        t.map.validateFreeListX();
      },
      c.text)
      << c.what;
  }
}

// Random list traffic as the allocation paths cause it, with the free
// list checked whole after every step.
TEST(AllocRegionCacheTest, FreeListPropertyUnderRandomOperations)
{
  const int nRegs = 24, steps = 10000;
  Regions t(nRegs);
  std::mt19937 rng(20261218);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int rebuilds = 0, bumps = 0, updates = 0;
  for (int step = 0; step < steps; step++)
  {
    int op = pick(100);
    if (op < 1)
    {
      t.configurationChange();
      bumps++;
      continue;
    }
    Locked l(t.map);
    AllocRegion *r = t.r(pick(nRegs));
    if (op < 4)
    {
      t.map.rebuildFreeList();
      rebuilds++;
    }
    else if (op < 20)
      t.map.addRegionToOwnedList(r, 1);
    else if (op < 28)
      t.map.removeRegionFromOwnedList(r);
    else if (op < 48)
    {
      if (r->isOnOwnedList())
        t.map.addRegionToFreeList(r, static_cast<unsigned>(pick(2)));
    }
    else if (op < 62)
      t.map.removeRegionFromFreeList(r);
    else if (op < 78)
    {
      // A new summary (the rebuild and the alloc list take the region off
      // the free list first, and put it back).
      bool wasFree = r->isOnFreeList();
      t.map.removeRegionFromFreeList(r);
      bool valid = pick(5) != 0;
      t.summary(static_cast<int>(r->regNo), pick(3) == 0 ? 0 : pick(100), pick(3) == 0 ? 0 : pick(100),
                static_cast<uint32_t>(rng()) & 0x0F0000FFu, static_cast<uint32_t>(rng()) & 0x0000F0FFu, valid);
      if (wasFree)
        t.map.addRegionToFreeList(r, 1);
    }
    else if (op < 86)
    {
      // The alloc list takes the region or gives it back.
      if (r->isOnAllocList())
      {
        r->state &= ~AllocRegion::StOnAlloc;
        if (r->isOnOwnedList())
          t.map.addRegionToFreeList(r, 0);
      }
      else if (r->isOnOwnedList())
      {
        t.map.removeRegionFromFreeList(r);
        r->state |= AllocRegion::StOnAlloc;
      }
    }
    else if (r->isOnFreeList() && r->isDataValid())
    {
      // A free gains space in one mask position, as the free-space code
      // reports it.
      int pos = pick(32);
      bool data = pick(2) == 0;
      AllocMask &mine = data ? r->dataMask : r->metaMask;
      const AllocMask &other = data ? r->metaMask : r->dataMask;
      if (!mine.isSet(pos))
      {
        mine.setBitTrue(pos);
        (data ? r->freeDataSubblocks : r->freeMetaSubblocks) += 1;
        t.map.updateRegionOnFreeList(r, pos, other.isSet(pos) ? 0 : 1, data ? 1 : 0, data ? 0 : 1);
        updates++;
      }
    }
    ASSERT_EQ(t.map.validateFreeListX(), 1) << "step " << step;
  }
  // The run went through every kind of step.
  EXPECT_GT(rebuilds, 50);
  EXPECT_GT(bumps, 30);
  EXPECT_GT(updates, 50);
  t.map.allocMutex.acquire();
  for (int i = 0; i < nRegs; i++)
    t.r(i)->state &= ~AllocRegion::StOnAlloc;
  t.map.allocMutex.release();
}

// A pinned region keeps waitForInUse waiting until the unpin, which wakes
// it; a panicked file system ends the wait at once.
AllocRegion *otherP = nullptr;
SGAllocMap *mapP = nullptr;

// The deletion checks run in a fixed order: with every fault from one on
// present, the report names that one.
TEST(AllocRegionCacheTest, DeletionChecksReportTheFirstFaultInOrder)
{
  AllocRegion other;
  SGAllocMap map;
  otherP = &other;
  mapP = &map;
  struct
  {
    void (*spoil)(AllocRegion &);
    const char *text;
  } faults[] = {
    {[](AllocRegion &r) { r.magic = 0xECA8642C; }, "magic == 0x13579BD3"},
    {[](AllocRegion &r) { r.amP = mapP; }, "allocMapP == __null"},
    {[](AllocRegion &r) { r.state |= AllocRegion::StOnAlloc; }, "isOnAllocList\\(\\) == 0"},
    {[](AllocRegion &r) { r.inUse = 1; }, "inUseCount == 0"},
    {[](AllocRegion &r) { r.prevDeallocP = otherP; }, "prevDeallocP == __null"},
    {[](AllocRegion &r) { r.state |= AllocRegion::StOwned; }, "isOnOwnedList\\(\\) == 0"},
    {[](AllocRegion &r) { r.state |= AllocRegion::StRemote; }, "isOnRemoteList\\(\\) == 0"},
    {[](AllocRegion &r) { r.nextChangedP = otherP; }, "nextChangedP == __null"},
    {[](AllocRegion &r) { r.prevFreeP = otherP; }, "prevFreeP == __null"},
    {[](AllocRegion &r) { r.state |= AllocRegion::StDeleted; }, "isOnDeletedList\\(\\) == 0"},
  };
  AllocRegion clean;
  clean.verifyRegionHasBeenDeleted();
  const int n = static_cast<int>(sizeof faults / sizeof faults[0]);
  for (int first = 0; first < n; first++)
  {
    EXPECT_DEATH(
      {
        AllocRegion *r = new AllocRegion;
        for (int k = n - 1; k >= first; k--)
          faults[k].spoil(*r);
        r->verifyRegionHasBeenDeleted();
      },
      faults[first].text)
      << first;
  }
}

TEST(AllocRegionCacheTest, ChangedAndDeletedLists)
{
  Regions t(3);
  Locked l(t.map);
  t.map.addRegionToChangedList(t.r(0));
  t.map.addRegionToChangedList(t.r(1));
  t.map.addRegionToChangedList(t.r(0));  // already there: nothing
  EXPECT_EQ(t.map.changedRegions.nRegions, 2);
  EXPECT_EQ(t.map.changedRegions.headP, t.r(0)) << "appended at the tail";
  t.r(2)->state |= AllocRegion::StBeingDeleted;
  t.map.addRegionToChangedList(t.r(2));  // its deletion reports it
  EXPECT_FALSE(t.r(2)->isOnChangedList());
  t.map.addRegionToDeletedList(t.r(2));
  EXPECT_TRUE(t.r(2)->isOnDeletedList());
  t.map.removeRegionFromChangedList(t.r(1));
  t.map.removeRegionFromChangedList(t.r(1));  // not there: nothing
  EXPECT_EQ(t.map.changedRegions.nRegions, 1);

  struct
  {
    const char *what;
    void (*call)(Regions &);
    const char *text;
  } refused[] = {
    {"not being deleted", [](Regions &t) { t.map.addRegionToDeletedList(t.r(1)); }, "isBeingDeleted"},
    {"already deleted", [](Regions &t) { t.map.addRegionToDeletedList(t.r(2)); }, "isOnDeletedList\\(\\) == 0"},
    {"on the changed list", [](Regions &t) {
       t.r(0)->state |= AllocRegion::StBeingDeleted;
       t.map.addRegionToDeletedList(t.r(0));
     }, "isOnChangedList\\(\\) == 0"},
    {"removed while not on it", [](Regions &t) {
       t.r(1)->state |= AllocRegion::StBeingDeleted;
       t.map.removeRegionFromDeletedList(t.r(1));
     }, "regP->isOnDeletedList\\(\\)"},
  };
  for (const auto &c : refused)
    EXPECT_DEATH(c.call(t), c.text) << c.what;
  t.map.removeRegionFromDeletedList(t.r(2));
  EXPECT_EQ(t.map.deletedRegions.nRegions, 0);
  t.r(2)->state &= ~AllocRegion::StBeingDeleted;
}

// The list operations need the alloc mutex; those that take it themselves
// refuse a caller that already holds either mutex.
TEST(AllocRegionCacheTest, ListOperationsCheckTheMapMutexes)
{
  struct
  {
    const char *what;
    void (*call)(Regions &);
    const char *text;
  } cases[] = {
    {"free list without the mutex", [](Regions &t) { t.map.addRegionToFreeList(t.r(0), 1); },
     "assertAllocMutexHeld"},
    {"validation without the mutex", [](Regions &t) { t.map.validateFreeListX(); }, "assertAllocMutexHeld"},
    {"summary without the mutex", [](Regions &t) { t.r(0)->markDataInvalid(); }, "assertAllocMutexHeld"},
    {"owned list taking a held mutex", [](Regions &t) {
       t.map.allocMutex.acquire();
       t.map.addRegionToOwnedList(t.r(0), 0);
     }, "!allocMutex.isLockedByCaller"},
    {"remote list under the dealloc mutex", [](Regions &t) {
       t.r(0)->owner = Other;
       t.map.deallocMutex.acquire();
       t.map.addRegionToRemoteList(t.r(0), 0);
     }, "!deallocMutex.isLockedByCaller"},
    {"changed list under the dealloc mutex", [](Regions &t) {
       t.map.allocMutex.acquire();
       t.map.deallocMutex.acquire();
       t.map.addRegionToChangedList(t.r(0));
     }, "!deallocMutex.isLockedByCaller"},
    {"a region owned elsewhere on the owned list", [](Regions &t) {
       t.r(0)->owner = Other;
       t.map.addRegionToOwnedList(t.r(0), 0);
     }, "regP->owner == myAddr"},
  };
  for (const auto &c : cases)
    EXPECT_DEATH(
      {
        Regions t(1);
        c.call(t);
      },
      c.text)
      << c.what;
}

// A reset leaves the object as a fresh one but for its magic; one whose
// magic is gone is refused.
TEST(AllocRegionCacheTest, ResetKeepsOnlyTheMagic)
{
  AllocRegion r, other;
  SGAllocMap map;
  r.amP = &map;
  r.regNo = 7;
  r.owner = Me;
  r.freeDataSubblocks = r.freeMetaSubblocks = 9;
  r.status.setBits(AllocFlags::Broken);
  r.dataMask.mask = r.metaMask.mask = 5;
  r.state = AllocRegion::StOwned | AllocRegion::StRecStatus;
  r.dataVersion = 4;
  r.pin();
  r.setCursorStamp(3, 11);
  r.nextAllocP = r.prevFreeP = r.nextChangedP = r.prevDeallocP = &other;
  r.freeUnfragDelta = -3;
  r.cached = 1;
  r.reset();
  EXPECT_EQ(r.magic, AllocRegionMagic);
  EXPECT_TRUE(r.amP.isNull());
  EXPECT_EQ(r.regNo, NoRegion);
  EXPECT_EQ(r.owner, NodeAddr());
  EXPECT_EQ(r.status.get(), 0u);
  EXPECT_EQ(r.state, 0u);
  EXPECT_EQ(r.dataVersion, -1);
  EXPECT_EQ(r.inUse, 0);
  EXPECT_EQ(r.nSet, 0);
  EXPECT_EQ(r.cursorStamps[3], 0u);
  EXPECT_EQ(r.freeDataSubblocks + r.freeMetaSubblocks + r.freeUnfragDelta, 0);
  EXPECT_EQ(r.dataMask.mask | r.metaMask.mask, 0u);
  EXPECT_EQ(r.cached, 0);
  r.verifyRegionHasBeenDeleted();  // nothing left behind
  r.magic = 0xECA8642C;
  EXPECT_DEATH(r.reset(), "magic == 0x13579BD3");
  r.magic = AllocRegionMagic;
}

}  // namespace
