// The analysis of one replica in a defragmentation pass, run over a map
// of plain status words: which fragments move, where to, and what the
// per-disk plates, holes and done blocks become.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "qx/classes/basic/Suballocator.h"
#include "qx/defrag/DefragPerDisk.h"
#include "qx/defrag/DefragRun.h"

namespace {

const int SecPerSubblk = 2;
const int Align = 2;  // sectors before the disk's first subblock

// Status bits of a free run: bit 31 - k set for each free subblock k.
uint32_t freeRun(int start, int len)
{
  return len <= 0 ? 0 : (0xFFFFFFFFu << (32 - len)) >> start;
}

// A block with these free runs ({start, length} pairs).
uint32_t freeRuns(std::initializer_list<std::pair<int, int>> runs)
{
  uint32_t s = 0;
  for (const auto &r : runs)
    s |= freeRun(r.first, r.second);
  return s;
}

int usedOf(uint32_t status)
{
  return 32 - __builtin_popcount(status);
}

// One disk (index 0) in the current pass, its blocks' statuses in a map;
// a reservation takes the first free run of n from the destination to
// the end of its block, as the allocation map does.
class MapRun : public DefragRun
{
 public:
  MapRun() : DefragRun(nullptr, -1)
  {
    nDisk = 1;
    nSubblkBlk = 32;
    nSecSubblk = SecPerSubblk;
    passOfDisk = new int[1]{0};
    curPass = 0;
    dPerDiskPP = new defragDataPerDisk *[1] { new defragDataPerDisk(16, 0) };
    ndiskPerPassAllocated = 1;
  }
  defragDataPerDisk &pd() { return *dPerDiskPP[0]; }

  std::map<uint32_t, uint32_t> status;  // absent: every subblock in use
  int reservations = 0;
  // Run before each reservation: another node's allocation, say.
  std::function<void()> beforeReserve;
  // Every reservation fails with this when set.
  Errno failWith = E_OK;

  static DiskAddr96 addrOf(uint32_t block, int subblock)
  {
    return DiskAddr96(1, static_cast<uint64_t>((block * 32 + subblock) * SecPerSubblk - Align));
  }
  static void placeOf(const DiskAddr96 &a, uint32_t *blockP, int *offP)
  {
    const int64_t k = (static_cast<int64_t>(a.getSector()) + Align) / SecPerSubblk;
    *blockP = static_cast<uint32_t>(k / 32);
    *offP = static_cast<int>(k % 32);
  }

  Errno da2blkMap(const DiskAddr96 &a, uint32_t *statusP) override
  {
    uint32_t block;
    int off;
    placeOf(a, &block, &off);
    auto it = status.find(block);
    *statusP = it == status.end() ? 0 : it->second;
    return E_OK;
  }
  Errno reserveInMap(int diskIdx, int n, DiskAddr96 *destP, int64_t *lsnP, defragAllocResults *rP) override
  {
    reservations++;
    EXPECT_EQ(diskIdx, 0);
    if (beforeReserve)
      beforeReserve();
    if (failWith != E_OK)
      return failWith;
    uint32_t block;
    int off;
    placeOf(*destP, &block, &off);
    uint32_t &st = status[block];
    for (int p = off; p + n <= 32; p++)
    {
      const uint32_t want = freeRun(p, n);
      if ((st & want) != want)
        continue;
      st &= ~want;
      *rP = defragAllocResults{p == off ? 3 : 1, st, static_cast<int>(block) * 32 + p, p};
      *destP = addrOf(block, p);
      *lsnP = 100 + reservations;
      return E_OK;
    }
    *rP = defragAllocResults{2, st, -1, -1};
    return 28;
  }
  int32_t alignSectorsOf(int) const override { return Align; }

  // A plate of this block from its status in the map.
  void plate(uint32_t block, uint32_t st)
  {
    status[block] = st;
    blockObj b;
    b.blockNum = block;
    b.status = st;
    b.used = static_cast<uint8_t>(usedOf(st));
    ASSERT_EQ(pd().insertPlate(b), 0);
  }
  // The analysis of a fragment of n subblocks at subblock off of block.
  int analyse(uint32_t block, int off, int n, DiskAddr96 *destP)
  {
    int64_t lsn = 0;
    return defragAnalysis(0, n, addrOf(block, off), destP, &lsn);
  }
  // The (start, size) of every hole of a plate.
  std::vector<std::pair<int, int>> holesOf(uint32_t block)
  {
    std::vector<std::pair<int, int>> v;
    blockObj *P = pd().findPlate(block);
    for (fragmHole *h = P != nullptr ? P->holes : nullptr; h != nullptr; h = h->next)
      v.emplace_back(h->start, h->size);
    std::sort(v.begin(), v.end());
    return v;
  }
};

}  // namespace

// Where one fragment goes, from a pass's first plates: in a full block,
// a block of 31 used subblocks or a block already a plate it stays; an
// exact hole is used whole, a larger one from its start, the rest of it
// left a hole; with no hole the block becomes a plate.
TEST(DefragAnalysisTest, AFragmentGoesToTheBestHoleOrStays)
{
  const uint32_t Plate = 5, Frag = 9;
  struct Case
  {
    const char *what;
    uint32_t plateStatus;  // block 5's free runs; 0: no plate
    uint32_t fragStatus;   // the fragment's block (fragment at 0)
    int n;
    int action, outcome;
    int destOff;                                // -1: no destination
    std::vector<std::pair<int, int>> holesAfter;  // of the plate
  } cases[] = {
    {"full block", freeRuns({{27, 5}}), 0, 4, DEFRAG_KEEP, FRAGM_IN_FULL_BLK_OUTCOME, -1, {{27, 5}}},
    {"31 used with an exact hole", freeRuns({{31, 1}}), freeRun(31, 1), 1, DEFRAG_KEEP, FRAGM_IN_ALMOST_FULL_BLK, -1,
     {{31, 1}}},
    {"exact hole", freeRuns({{27, 5}}), freeRun(10, 22), 5, DEFRAG_MOVE, FRAGM_ALLOCATED_NEW, 27, {}},
    // Larger holes are for a fragment alone in its block, or once every
    // plate slot is taken: else its block becomes a plate first.
    {"larger hole, alone", freeRuns({{3, 2}, {20, 8}}), freeRun(3, 29), 3, DEFRAG_MOVE, FRAGM_ALLOCATED_NEW, 20,
     {{3, 2}, {23, 5}}},
    {"larger hole, not alone", freeRuns({{3, 2}, {20, 8}}), freeRun(10, 22), 3, DEFRAG_KEEP, FRAGM_BECOME_PLATE, -1,
     {{3, 2}, {20, 8}}},
    {"no hole fits", freeRuns({{27, 5}}), freeRun(10, 22), 6, DEFRAG_KEEP, FRAGM_BECOME_PLATE, -1, {{27, 5}}},
    {"alone, no hole fits", freeRuns({{27, 5}}), freeRun(6, 26), 6, DEFRAG_KEEP, FRAGM_BECOME_PLATE, -1, {{27, 5}}},
    {"no plate yet", 0, freeRun(10, 22), 4, DEFRAG_KEEP, FRAGM_BECOME_PLATE, -1, {}},
    {"map older than the fragment", freeRuns({{27, 5}}), freeRun(0, 32), 4, DEFRAG_KEEP_ERROR, BLKMAP_ERROR, -1,
     {{27, 5}}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    MapRun run;
    if (c.plateStatus != 0)
      run.plate(Plate, c.plateStatus);
    run.status[Frag] = c.fragStatus;
    DiskAddr96 dest;
    EXPECT_EQ(run.analyse(Frag, 0, c.n, &dest), c.action);
    EXPECT_EQ(run.lastOutcome, c.outcome) << analysisOutcomeName(run.lastOutcome);
    EXPECT_EQ(run.reservations, c.destOff >= 0 ? 1 : 0);
    if (c.destOff >= 0)
    {
      EXPECT_EQ(dest, MapRun::addrOf(Plate, c.destOff));
    }
    else
    {
      EXPECT_EQ(dest, *DiskAddr96::invalidDiskAddrP);
    }
    if (c.destOff >= 0 && c.holesAfter.empty())
    {
      // The plate became full: finished, on the done list.
      EXPECT_EQ(run.pd().findPlate(Plate), nullptr);
      EXPECT_TRUE(run.pd().isDone(Plate));
      EXPECT_EQ(run.pd().nFinishedPlates, 1);
    }
    else if (c.plateStatus != 0)
    {
      EXPECT_EQ(run.holesOf(Plate), c.holesAfter);
    }
    const bool nowPlate = c.outcome == FRAGM_BECOME_PLATE;
    EXPECT_EQ(run.pd().findPlate(Frag) != nullptr, nowPlate);
    EXPECT_EQ(run.pd().isDone(Frag), c.outcome == FRAGM_IN_ALMOST_FULL_BLK);
    EXPECT_EQ(run.pd().checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
  }
}

// A block met again: on the done list, or a plate, it is not looked at
// twice.
TEST(DefragAnalysisTest, ABlockDealtWithStaysWhereItIs)
{
  MapRun run;
  run.plate(5, freeRun(31, 1));
  run.status[9] = freeRun(31, 1);
  DiskAddr96 dest;
  EXPECT_EQ(run.analyse(9, 0, 1, &dest), DEFRAG_KEEP);
  EXPECT_EQ(run.lastOutcome, FRAGM_IN_ALMOST_FULL_BLK);
  EXPECT_EQ(run.analyse(9, 4, 1, &dest), DEFRAG_KEEP);
  EXPECT_EQ(run.lastOutcome, FRAGM_IN_DONE_LIST);
  run.status[7] = freeRun(10, 22);
  EXPECT_EQ(run.analyse(7, 0, 6, &dest), DEFRAG_KEEP);
  EXPECT_EQ(run.lastOutcome, FRAGM_BECOME_PLATE);
  EXPECT_EQ(run.analyse(7, 6, 4, &dest), DEFRAG_KEEP);
  EXPECT_EQ(run.lastOutcome, FRAGM_IN_CURRENT_PLATES);
  EXPECT_EQ(run.reservations, 0);
}

// Sixteen candidates with 12 free subblocks become the plates; the
// seventeenth, with no hole for it, replaces the fullest plate when it has
// more free subblocks than that plate, else goes to the done list.
TEST(DefragAnalysisTest, TheSeventeenthCandidateReplacesTheFullestPlateOrIsDone)
{
  struct Case
  {
    int free17;
    bool replaces;
  } cases[] = {{18, true}, {13, true}, {12, false}, {10, false}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.free17);
    MapRun run;
    DiskAddr96 dest;
    for (uint32_t blk = 1; blk <= 16; blk++)
    {
      run.status[blk] = freeRun(20, 12);
      ASSERT_EQ(run.analyse(blk, 0, 13, &dest), DEFRAG_KEEP);
      ASSERT_EQ(run.lastOutcome, FRAGM_BECOME_PLATE) << blk;
    }
    run.status[17] = freeRun(32 - c.free17, c.free17);
    EXPECT_EQ(run.analyse(17, 0, 13, &dest), DEFRAG_KEEP);
    EXPECT_EQ(run.lastOutcome, c.replaces ? FRAGM_BECOME_PLATE : FRAGM_MOVED_TO_DONELIST);
    EXPECT_EQ(run.pd().plates.getCount(), 16);
    EXPECT_EQ(run.pd().findPlate(17) != nullptr, c.replaces);
    EXPECT_EQ(run.pd().isDone(17), !c.replaces);
    int platesDone = 0;
    for (uint32_t blk = 1; blk <= 16; blk++)
      platesDone += run.pd().isDone(blk) ? 1 : 0;
    EXPECT_EQ(platesDone, c.replaces ? 1 : 0);
    EXPECT_EQ(run.reservations, 0);
    EXPECT_EQ(run.pd().checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
  }
}

// A plate changed under the run (another node took from its hole): with
// no room left after the hole's start the plate is refreshed from the
// status the map returned and the next hole is tried; with room later in
// the block the fragment goes there and the plate keeps what is left.
// A reservation that fails: a panicked file system (666) stops the run
// at once; any other failure keeps the fragment where it is and the
// plate as it was, and the pass goes on.
TEST(DefragAnalysisTest, AFailedReservationKeepsTheFragmentOrStopsTheRun)
{
  const struct
  {
    Errno err;
    int action;
  } cases[] = {{E_PANIC, DEFRAG_STOP}, {5, DEFRAG_KEEP}, {28, DEFRAG_KEEP}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.err);
    MapRun run;
    run.plate(5, freeRun(28, 4));
    run.status[9] = freeRun(10, 22);
    run.failWith = c.err;
    DiskAddr96 dest;
    EXPECT_EQ(run.analyse(9, 0, 4, &dest), c.action);
    EXPECT_EQ(run.reservations, 1);
    if (c.action == DEFRAG_KEEP)
    {
      EXPECT_EQ(dest, *DiskAddr96::invalidDiskAddrP);
      EXPECT_EQ(run.lastOutcome, FRAGM_ALLOC_ERROR) << analysisOutcomeName(run.lastOutcome);
      EXPECT_EQ(run.holesOf(5), (std::vector<std::pair<int, int>>{{28, 4}}));
      EXPECT_EQ(run.pd().checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
    }
  }
}

TEST(DefragAnalysisTest, APlateChangedUnderTheRunIsRefreshed)
{
  DiskAddr96 dest;
  {
    SCOPED_TRACE("no room left: the next hole");
    MapRun run;
    run.plate(5, freeRun(28, 4));
    run.plate(6, freeRun(28, 4));
    run.status[9] = freeRun(10, 22);
    run.beforeReserve = [&run] {
      if (run.reservations == 1)
        run.status[5] = 0;
    };
    EXPECT_EQ(run.analyse(9, 0, 4, &dest), DEFRAG_MOVE);
    EXPECT_EQ(run.lastOutcome, FRAGM_ALLOCATED_NEW);
    EXPECT_EQ(dest, MapRun::addrOf(6, 28));
    EXPECT_EQ(run.reservations, 2);
    // Block 5, refreshed as full, and block 6, filled, are finished.
    EXPECT_EQ(run.pd().plates.getCount(), 0);
    EXPECT_TRUE(run.pd().isDone(5));
    EXPECT_TRUE(run.pd().isDone(6));
    EXPECT_EQ(run.pd().holes.getCount(), 0);
    EXPECT_EQ(run.pd().checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
  }
  {
    SCOPED_TRACE("room later in the block");
    MapRun run;
    run.plate(5, freeRuns({{10, 4}, {20, 6}}));
    run.status[9] = freeRun(10, 22);
    run.beforeReserve = [&run] { run.status[5] &= ~freeRun(10, 4); };
    EXPECT_EQ(run.analyse(9, 0, 4, &dest), DEFRAG_MOVE);
    EXPECT_EQ(run.lastOutcome, FRAGM_ALLOCATED_NEW);
    EXPECT_EQ(dest, MapRun::addrOf(5, 20));
    EXPECT_EQ(run.reservations, 1);
    blockObj *P = run.pd().findPlate(5);
    ASSERT_NE(P, nullptr);
    EXPECT_EQ(P->status, freeRun(24, 2));
    EXPECT_EQ(P->used, 30);
    EXPECT_EQ(run.holesOf(5), (std::vector<std::pair<int, int>>{{24, 2}}));
    EXPECT_EQ(run.pd().holes.getCount(), 1);
    EXPECT_EQ(run.pd().checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
  }
  {
    SCOPED_TRACE("four refreshes: no fifth try of that size");
    MapRun run;
    for (uint32_t blk = 1; blk <= 5; blk++)
      run.plate(blk, freeRun(28, 4));
    run.status[9] = freeRun(10, 22);
    run.beforeReserve = [&run] { run.status[static_cast<uint32_t>(run.reservations)] = 0; };
    EXPECT_EQ(run.analyse(9, 0, 4, &dest), DEFRAG_KEEP);
    EXPECT_EQ(run.lastOutcome, FRAGM_BECOME_PLATE);
    EXPECT_EQ(run.reservations, 4);
    EXPECT_EQ(dest, *DiskAddr96::invalidDiskAddrP);
    EXPECT_NE(run.pd().findPlate(5), nullptr);
    EXPECT_EQ(run.pd().checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
  }
}
