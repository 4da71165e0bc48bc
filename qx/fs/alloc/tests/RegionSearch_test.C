// Finding a region for an allocation cursor among the regions this node
// owns, and the region requests of a cursor to a scripted manager: on
// regions of the region cache, on daemon threads over a segment in plain
// memory.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/regionTableFixture.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "tests/support/Eventually.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

const ThreadName TestThreadName = 113;  // "Test thread"

// What the scripted manager was asked, and what it answers.
struct Script
{
  int calls = 0;
  int nWanted = -1;
  int type = -1;
  Errno answer = E_NOSPC;
  NodeAddr shipTo;
};
Script script;

bool scriptedManager(SGAllocMap *, NodeAddr, int32_t, int nWanted, int type, int *nGrantedP, NodeAddr *shipToP,
                     AllocRegion **regPP, Errno *errP)
{
  script.calls++;
  script.nWanted = nWanted;
  script.type = type;
  *nGrantedP = 0;
  *regPP = nullptr;
  *shipToP = script.answer == E_ALLOC_SHIPPING ? script.shipTo : NodeAddr();
  *errP = script.answer;
  return true;
}

class RegionSearch : public RegionTableTest
{
 protected:
  std::vector<AllocRegion *> made;
  AllocCursor *c = nullptr;
  RegionRequestSender savedHook = nullptr;
  SGDiskData disks[3] = {};
  int savedDisks = 0;
  int answered = 0;  // under the alloc mutex

  void SetUp() override
  {
    RegionTableTest::SetUp();
    if (HasFatalFailure())
      return;
    map.myAddr = Me;
    map.deallocList.setLocalNode(Me);
    map.regionCacheP = htP;
    map.maxOwnedRegions = 1000;
    map.freeListVersion = map.currentDataVersion();
    if (map.allocCursors[0] == nullptr)
    {
      ASSERT_EQ(map.createCursors(), E_OK);
    }
    // Three disks of pool 0 in failure groups 0 to 2, data and metadata.
    savedDisks = sg.sgDesc.nDiskDataItems;
    for (int i = 0; i < 3; i++)
    {
      disks[i].status = InUse;
      disks[i].holdsData = disks[i].holdsMetadata = 1;
      disks[i].fgIndex = i;
      sg.sgDesc.diskDataPP[i] = &disks[i];
    }
    sg.sgDesc.nDiskDataItems = 3;
    c = map.allocCursors[0].get();
    c->disk = -1;
    c->isData = 1;
    c->nSub = 1;
    c->fgMask.mask = 0x7;
    c->changeStamp();
    c->inUseCount = 1;
    script = Script();
    savedHook = regionRequestSenderP;
    regionRequestSenderP = scriptedManager;
  }
  void TearDown() override
  {
    regionRequestSenderP = savedHook;
    c->inUseCount = 0;
    map.allocMutex.acquire();
    c->setAmAccess(0, &map.nCursorsAccessed);
    map.allocMutex.release();
    for (AllocRegion *madeP : made)
    {
      AllocRegion *regP = nullptr;
      if (map.lockRegion(madeP->regNo, 0, SGAllocMap::PurposeMgmt, &regP) != E_OK)
        continue;
      map.allocMutex.acquire();
      EXPECT_EQ(map.prepareToDeleteRegion(regP, E_OK, 0), E_OK);
      map.allocMutex.release();
    }
    for (int i = 0; i < 3; i++)
      sg.sgDesc.diskDataPP[i] = nullptr;
    sg.sgDesc.nDiskDataItems = savedDisks;
    RegionTableTest::TearDown();
  }

  // An owned region with the data and metadata groups given (free space
  // wherever a group is given), current unless stale; on the free list at
  // its tail when onFree.
  AllocRegion *region(RegionId r, uint32_t dMask, uint32_t mMask, bool stale = false, bool onFree = true)
  {
    AllocRegionInfo i{};
    i.regionId = r;
    i.owner = Me;
    AMTime t = 1;
    AllocRegion *regP = nullptr;
    EXPECT_EQ(map.initRegion(r, 0, SGAllocMap::PurposeMgmt, &t, &i, &regP), E_OK);
    if (regP == nullptr)
      return nullptr;
    made.push_back(regP);
    map.allocMutex.acquire();
    map.removeRegionFromFreeList(regP);
    regP->freeDataSubblocks = dMask != 0 ? 100 : 0;
    regP->freeMetaSubblocks = mMask != 0 ? 100 : 0;
    regP->dataMask.mask = dMask;
    regP->metaMask.mask = mMask;
    if (stale)
      regP->markDataInvalid();
    else
      regP->markDataValid(map.currentDataVersion());
    if (onFree)
      map.addRegionToFreeList(regP, 0);
    map.allocMutex.release();
    regP->unlock();
    return regP;
  }
  // One walk (or search) for the cursor; the region found is unlocked
  // again, its stamp left.
  RegionId find(unsigned sweep = 0, bool full = false)
  {
    AllocRegion *regP = nullptr;
    map.allocMutex.acquire();
    Errno err = full ? map.findRegionForCursor(c, &regP) : map.findLocalRegionForCursor(c, &regP, sweep);
    map.allocMutex.release();
    EXPECT_EQ(err, E_OK);
    if (regP == nullptr)
      return NoRegion;
    EXPECT_TRUE(regP->isLocked());
    regP->unlock();
    return regP->regNo;
  }
  std::vector<RegionId> freeOrder()
  {
    std::vector<RegionId> v;
    map.allocMutex.acquire();
    for (AllocRegion *p = map.freeRegions.headP; p != nullptr; p = p->nextFreeP.get())
      v.push_back(p->regNo);
    map.allocMutex.release();
    return v;
  }
  // A thread's answer to the cursor's pending request, once the caller
  // waits for it.
  static void answerPending(void *p)
  {
    auto *t = static_cast<RegionSearch *>(p);
    EXPECT_TRUE(eventually([t] {
      t->map.allocMutex.acquire();
      bool waiting = t->map.cursorStats.pendWait > 0;
      t->map.allocMutex.release();
      return waiting;
    }));
    t->map.allocMutex.acquire();
    t->c->amPending = 0;
    t->map.cursorCond.broadcast(E_OK);
    t->answered = 1;
    t->map.allocMutex.release();
  }
  Errno request(unsigned wait, AllocRegion **regPP)
  {
    map.allocMutex.acquire();
    Errno err = map.requestRegionForCursor(c, wait, NodeAddr(), regPP);
    map.allocMutex.release();
    return err;
  }
};

// Wanted groups that no listed region has, and no stale region: nothing is
// walked and the cursor does not turn to the manager for it.
TEST_F(RegionSearch, NoWantedGroupOnTheListEndsAtOnce)
{
  region(1, 0x8, 0x8);
  region(2, 0x10, 0);
  EXPECT_EQ(find(), NoRegion);
  EXPECT_EQ(c->amAccess, 0u);
  EXPECT_EQ(map.clientStats.searchImmed, 1);
  // A stale region may have anything: it is looked at, and found.
  region(3, 0, 0, true);
  EXPECT_EQ(find(), RegionId(3));
}

// The candidate covering most wanted groups wins; one covering them all
// ends the walk at once.
TEST_F(RegionSearch, BestCoverageAmongCandidates)
{
  region(1, 0x1, 0);
  region(2, 0x3, 0);
  region(3, 0x4, 0);
  EXPECT_EQ(find(), RegionId(2));
  EXPECT_EQ(c->amAccess, 0u);
  // Examined for this cursor: found no more until the stamp moves on.
  EXPECT_NE(find(), RegionId(2));
  c->changeStamp();
  region(4, 0x7, 0);
  AllocRegion *first = made.back();
  map.allocMutex.acquire();
  map.removeRegionFromFreeList(first);
  map.addRegionToFreeList(first, 1);
  map.allocMutex.release();
  int before = map.clientStats.search.regs;
  EXPECT_EQ(find(), RegionId(4));
  EXPECT_EQ(map.clientStats.search.regs - before, 1) << "taken at once";
}

// A metadata cursor needs a fragment as large as its request in a
// current region; a stale region's figures are not trusted either way.
TEST_F(RegionSearch, MetadataCursorAndFragmentSize)
{
  c->isData = 0;
  c->nSub = 8;
  AllocRegion *r = region(1, 0, 0x1);
  map.allocMutex.acquire();
  r->status.setMetaFragSubblocks(4);
  map.allocMutex.release();
  ASSERT_EQ(r->metaFragSubblocks(), 4);
  EXPECT_EQ(find(), NoRegion);
  EXPECT_EQ(c->amAccess, 1u) << "a walk that found nothing turns the cursor to the manager";
  map.allocMutex.acquire();
  map.removeRegionFromFreeList(r);
  r->markDataInvalid();
  map.addRegionToFreeList(r, 0);
  map.allocMutex.release();
  EXPECT_EQ(find(), RegionId(1));
}

// A desperate search first puts owned regions with space (or a stale
// summary) that are off the free list at its head.
TEST_F(RegionSearch, SweepMovesOwnedRegionsToTheHead)
{
  region(1, 0x8, 0);
  region(2, 0x1, 0, false, false);
  region(3, 0, 0, false, false);  // no space: stays off
  region(4, 0, 0, true, false);   // stale: swept
  EXPECT_EQ(freeOrder(), (std::vector<RegionId>{1}));
  // A group no region has: only the stale region is a candidate.
  c->fgMask.mask = 0x10;
  EXPECT_EQ(find(1), RegionId(4));
  // The owned list is walked newest first, each swept region going to
  // the head.
  EXPECT_EQ(freeOrder(), (std::vector<RegionId>{2, 4, 1}));
  EXPECT_EQ(map.clientStats.despRegsFound, 2);
  EXPECT_GE(map.clientStats.desperateSearch.calls, 1);
}

// A cursor bound to a disk goes on once from the head when its walk began
// further down; a cursor of any disk does not.
TEST_F(RegionSearch, DiskBoundWalkWrapsOnce)
{
  region(1, 0, 0, true);  // stale: a candidate, but before the start
  AllocRegion *a = region(2, 0x1, 0);
  c->fgMask.mask = 0x1;
  map.allocMutex.acquire();
  a->setCursorStamp(c->cId, c->stamp);  // already examined
  map.allocMutex.release();
  // One group region and one stale one: the walk starts at the group's.
  EXPECT_EQ(find(), NoRegion);
  c->disk = 0;
  EXPECT_EQ(find(), RegionId(1));
}

// The trigger point armed with 3: the third search and every later one
// find no owned region.
TEST_F(RegionSearch, ForcedShippingAfterItsCount)
{
  region(1, 0x1, 0);
  TriggerPoint::arm("ForceAllocShippingAtAllocClient", 3);
  std::vector<bool> found;
  for (int i = 0; i < 5; i++)
  {
    found.push_back(find(0, true) != NoRegion);
    c->changeStamp();
  }
  TriggerPoint::arm("ForceAllocShippingAtAllocClient", -1);
  EXPECT_EQ(found, (std::vector<bool>{true, true, false, false, false}));
}

// The number of regions asked for and the request's type follow the
// cursor and the alloc list; a no-space answer for a cursor of every group
// keeps the list at its length; a waiting request's shipping answer keeps
// the ship node.
TEST_F(RegionSearch, RegionRequests)
{
  struct Case
  {
    const char *what;
    int disk;
    unsigned isData;
    uint32_t fg;
    int onList, full, max;
    unsigned wait;
    Errno answer;
    Errno want;
    int wantWanted, wantType, wantMax;
  } cases[] = {
    {"data, empty list", -1, 1, 0x7, 0, 0, 4, 1, E_NOSPC, E_NOSPC, 4, 1, 4},
    {"metadata, one full", -1, 0, 0x7, 2, 1, 4, 1, E_NOSPC, E_NOSPC, 3, 2, 2},
    {"data, every group, no wait", -1, 1, 0x7, 2, 0, 4, 0, E_NOSPC, E_AGAIN, 2, 1, 2},
    {"data, some groups: max kept", -1, 1, 0x3, 2, 0, 4, 1, E_NOSPC, E_NOSPC, 2, 1, 4},
    {"list at its max: at least one", -1, 1, 0x7, 4, 0, 4, 1, E_NOSPC, E_NOSPC, 1, 1, 4},
    {"disk-bound", 1, 1, 0x2, 2, 1, 4, 1, E_NOSPC, E_NOSPC, 1, 4, 4},
    {"shipping without wait", -1, 1, 0x7, 0, 0, 4, 0, E_ALLOC_SHIPPING, E_AGAIN, 4, 1, 4},
    {"cursor unknown to the manager", -1, 1, 0x7, 0, 0, 4, 1, E_BADF, E_AGAIN, 4, 1, 4},
    {"manager terminating", -1, 1, 0x7, 0, 0, 4, 1, E_NOT_MANAGER, E_AGAIN, 4, 1, 4},
    {"other errors pass", -1, 1, 0x7, 0, 0, 4, 1, E_NOMEM, E_NOMEM, 4, 1, 4},
  };
  for (const Case &k : cases)
  {
    script = Script();
    script.answer = k.answer;
    c->disk = k.disk;
    c->isData = k.isData;
    c->fgMask.mask = k.fg;
    c->amCursorId = 0x10002;
    // The list's counts only: the request reads nothing else of it.
    map.nRegionsForAlloc = k.onList;
    map.allocListFullCount = k.full;
    map.maxRegionsForAlloc = k.max;
    AllocRegion *regP = reinterpret_cast<AllocRegion *>(1);
    Errno err = request(k.wait, &regP);
    map.nRegionsForAlloc = 0;
    map.allocListFullCount = 0;
    EXPECT_EQ(err, k.want) << k.what;
    EXPECT_EQ(regP, nullptr) << k.what;
    EXPECT_EQ(script.calls, 1) << k.what;
    EXPECT_EQ(script.nWanted, k.wantWanted) << k.what;
    EXPECT_EQ(script.type, k.wantType) << k.what;
    EXPECT_EQ(map.maxRegionsForAlloc, k.wantMax) << k.what;
    EXPECT_EQ(c->amPending, 0) << k.what;
    const bool forgotten = k.answer == E_BADF || k.answer == E_NOT_MANAGER;
    EXPECT_EQ(c->amCursorId, forgotten ? NoAMCursor : AMCursorId(0x10002)) << k.what;
    EXPECT_EQ(c->amAccess, forgotten ? 0u : 1u) << k.what;
  }
  map.maxRegionsForAlloc = SGAllocMap::MaxAllocRegions;

  // With wait, the ship node is kept with the sync period.
  script = Script();
  script.answer = E_ALLOC_SHIPPING;
  script.shipTo = Other;
  c->disk = -1;
  map.syncPeriod = 7;
  AllocRegion *regP = nullptr;
  EXPECT_EQ(request(1, &regP), E_ALLOC_SHIPPING);
  EXPECT_TRUE(c->allocShipNode == Other);
  EXPECT_EQ(c->period, 7);
  EXPECT_TRUE(c->ships());
  c->allocShipNode = NodeAddr();
}

// While another thread's request of the cursor is out, a caller that does
// not wait gets E_AGAIN at once, and one that waits gets E_AGAIN once it
// is answered; neither sends anything.
TEST_F(RegionSearch, OneRequestPerCursor)
{
  c->amPending = 1;
  AllocRegion *regP = nullptr;
  EXPECT_EQ(request(0, &regP), E_AGAIN);
  int waitsBefore = map.cursorStats.pendWait;
  ASSERT_NE(newThread(TestThreadName, answerPending, this), nullptr);
  EXPECT_EQ(request(1, &regP), E_AGAIN);
  EXPECT_EQ(map.cursorStats.pendWait - waitsBefore, 1);
  EXPECT_EQ(script.calls, 0);
  EXPECT_EQ(regP, nullptr);
  // The answering thread is done with the map before it goes.
  EXPECT_TRUE(eventually([this] {
    map.allocMutex.acquire();
    int a = answered;
    map.allocMutex.release();
    return a == 1;
  }));
}

}  // namespace
