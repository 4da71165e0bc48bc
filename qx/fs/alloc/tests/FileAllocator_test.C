// The file allocator and its stripe methods over a fake block allocator:
// where consecutive blocks and their replicas go, what fewer replicas than
// wanted give at each strictness, recovery from a stale descriptor copy,
// restripe decisions, and the formatting allocator's order of blocks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qx/classes/basic/Bitmap.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/LLAllocMap.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/fs/alloc/StripeMethods.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// A block allocator that hands out sequential sectors per disk.  A disk
// marked full refuses: asked for it, the allocator places the replica on
// another disk whose failure group no placed replica uses (as the pool
// maps do), unless `refuseOnly` is set, when it answers no space.
class FakeBlockAllocator : public BaseAllocMap
{
 public:
  StripeGroup *sgP;
  std::vector<int64_t> next;      // per disk: next sector
  std::vector<bool> full;         // per disk
  std::vector<int64_t> freeSpace; // per disk: getDiskFreeSpace
  bool refuseOnly = false;
  std::vector<int> asked;         // disk index of every call
  int deallocs = 0;
  int64_t deallocReplicas = 0;
  // Called on every allocation (e.g. to change the descriptor under it).
  std::function<void()> onAlloc;

  FakeBlockAllocator(StripeGroup *sg, int nDisks)
    : sgP(sg), next(static_cast<size_t>(nDisks), 1000), full(static_cast<size_t>(nDisks), false),
      freeSpace(static_cast<size_t>(nDisks), 0)
  {
  }

  int group(int d) const
  {
    const SGDiskData *dP = sgP->sgDesc.getDiskData(d + 1);
    return dP != nullptr ? dP->failureGroupId : -1;
  }

  Errno place(int d, int n, DiskAddr96 *daP)
  {
    *daP = DiskAddr96(static_cast<uint32_t>(d + 1), static_cast<uint64_t>(next[static_cast<size_t>(d)]));
    next[static_cast<size_t>(d)] += n;
    return E_OK;
  }

  Errno allocReplica(SGDescCache *, int32_t, const fsDiskAddr &fsDA, int d, int n, unsigned, DiskAddr96 *daP,
                     int64_t *) override
  {
    asked.push_back(d);
    if (onAlloc)
      onAlloc();
    if (d >= 0 && !full[static_cast<size_t>(d)])
      return place(d, n, daP);
    if (d >= 0 && refuseOnly)
      return E_NOSPC;
    for (int k = 0; k < sgP->sgDesc.nDiskDataItems; k++)
    {
      bool used = full[static_cast<size_t>(k)];
      for (int r = 0; r < fsDA.nValidDiskAddrs; r++)
        used = used || group(fsDA.da[r].getDiskNum() - 1) == group(k);
      if (!used)
        return place(k, n, daP);
    }
    return E_NOSPC;
  }
  Errno allocRestricted(SGDescCache *, int32_t, int d, int n, unsigned, DiskAddr96 *daP, int64_t *) override
  {
    asked.push_back(d);
    if (d < 0 || full[static_cast<size_t>(d)])
      return E_NOSPC;
    return place(d, n, daP);
  }
  Errno dealloc(const fsDiskAddr &da, int64_t, int) override
  {
    deallocs++;
    deallocReplicas += da.nValidDiskAddrs;
    return E_OK;
  }
  int64_t getDiskFreeSpace(int d) override { return freeSpace[static_cast<size_t>(d)]; }
};

// A stripe group of format 1000 whose system pool holds the disks, each
// InUse, holding data and metadata, 1 MiB, in the failure groups given.
class PlacementFixture
{
 public:
  std::unique_ptr<StripeGroup> sg;
  std::vector<SGDiskData> disks;
  std::unique_ptr<FakeBlockAllocator> blocks;

  explicit PlacementFixture(const std::vector<int> &groups)
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    EXPECT_EQ(err, E_OK);
    StripeGroupDesc &d = sg->sgDesc;
    d.curFmtVersion = 1000;
    d.sectorSize = 512;
    d.subblockSize = 512;
    d.sectorsPerFullBlock = 32;
    sg->panicked = 0;
    EXPECT_EQ(d.initStoragePools(8), E_OK);
    disks.resize(groups.size() + 1);  // room for one added disk
    for (size_t i = 0; i < groups.size(); i++)
      addDisk(static_cast<int>(i), groups[i]);
    derive();
    blocks.reset(new FakeBlockAllocator(sg.get(), static_cast<int>(disks.size())));
  }
  void addDisk(int i, int group)
  {
    SGDiskData &dd = disks[static_cast<size_t>(i)];
    dd.status = InUse;
    dd.availability = DiskAvailable;
    dd.holdsData = 1;
    dd.holdsMetadata = 1;
    dd.nSectors = 1 << 11;
    dd.failureGroupId = group;
    dd.storagePoolId = 0;
    sg->sgDesc.diskDataPP[i] = &dd;
    if (i + 1 > sg->sgDesc.nDiskDataItems)
      sg->sgDesc.nDiskDataItems = i + 1;
  }
  // The descriptor's figures from its disks; a new allocation-data version.
  void derive()
  {
    EXPECT_EQ(sg->sgDesc.calcStripeGroupParms2(0), E_OK);
    sg->sgDesc.diskDataVersion++;
  }
  FileAllocator *allocator(StripeMethod method = StripeRoundRobin, int restricted = -1, unsigned isData = 1)
  {
    Errno err = E_OK;
    FileAllocator *a = newFileAllocator(blocks.get(), sg.get(), 0, method, isData, restricted, &err);
    EXPECT_EQ(err, E_OK);
    return a;
  }
  int group(const fsDiskAddr &a, int r) const { return blocks->group(a.da[r].getDiskNum() - 1); }
  ~PlacementFixture()
  {
    if (SGDescCache *headP = sg->sgDescCacheListP.get(); headP != nullptr && headP->useCount == 1)
      sg->releaseSGCopy(headP);
    StripeGroupDesc &d = sg->sgDesc;
    for (int i = 0; i < d.nDiskDataItems; i++)
      d.diskDataPP[i] = nullptr;
    d.nDiskDataItems = 0;
  }
};

const int GroupA = 1, GroupB = 2;

TEST(AllocPlacement, ConsecutiveBlocksAlternateGroupsAndReplicasNeverShareOne)
{
  // Disks 0, 1 in group A and 2, 3 in group B; several seeds, so that
  // every random start is seen.
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
  {
    SCOPED_TRACE(seed);
    srandom(seed);
    PlacementFixture t({GroupA, GroupA, GroupB, GroupB});
    FileAllocator *a = t.allocator();
    ASSERT_NE(a, nullptr);
    std::vector<int> firsts;
    for (int b = 0; b < 8; b++)
    {
      fsDiskAddr da;
      ASSERT_EQ(a->alloc(2, 4, 2, &da, nullptr), E_OK);
      ASSERT_EQ(da.nValidDiskAddrs, 2);
      EXPECT_NE(t.group(da, 0), t.group(da, 1)) << "block " << b;
      EXPECT_EQ(da.nSubblocks, 4);
      firsts.push_back(da.da[0].getDiskNum() - 1);
    }
    for (size_t b = 1; b < firsts.size(); b++)
      EXPECT_NE(t.blocks->group(firsts[b]), t.blocks->group(firsts[b - 1])) << "block " << b;
    // Every four blocks visit all four disks: a0, b0, a1, b1 interleaved.
    for (size_t start = 0; start + 4 <= firsts.size(); start += 4)
      EXPECT_EQ(std::set<int>(firsts.begin() + static_cast<long>(start), firsts.begin() + static_cast<long>(start) + 4),
                (std::set<int>{0, 1, 2, 3}));
    delete a;
  }
}

TEST(AllocPlacement, ARefusingDiskIsLeftOutUntilTheCycleIsRecomputed)
{
  for (unsigned seed : {11u, 12u, 13u, 14u})
  {
    SCOPED_TRACE(seed);
    srandom(seed);
    PlacementFixture t({GroupA, GroupA, GroupB, GroupB});
    t.blocks->refuseOnly = true;
    FileAllocator *a = t.allocator();
    ASSERT_NE(a, nullptr);
    auto *rr = static_cast<RoundRobinStripeMethod *>(a->stripeMethodP);
    // The disk the next block is asked of refuses it: no space for that
    // block, and the disk leaves the current cycle.
    int used[3] = {-1, -1, -1};
    fsDiskAddr da;
    ASSERT_EQ(a->alloc(1, 1, 0, &da, nullptr), E_OK);
    const int refusing = static_cast<int>(t.blocks->asked.size());  // index of the next call
    t.blocks->full[0] = t.blocks->full[1] = t.blocks->full[2] = t.blocks->full[3] = true;
    EXPECT_EQ(a->alloc(1, 1, 0, &da, nullptr), E_NOSPC);
    const int d = t.blocks->asked[static_cast<size_t>(refusing)];
    ASSERT_GE(d, 0);
    EXPECT_FALSE(rr->allocCycleBitmapP->testBit(d));
    t.blocks->full.assign(t.blocks->full.size(), false);
    // Not chosen while it is out; the recomputed cycle brings it back
    // within one more round of the four disks.
    int steps = 0;
    bool outSeen = false;
    for (int e = -1; e != d && steps < 12; steps++)
    {
      const bool out = !rr->allocCycleBitmapP->testBit(d);
      e = rr->selectDisk(0, used);
      outSeen = outSeen || out;
      if (out && rr->allocCycleBitmapP->testBit(d) == 0)
      {
        EXPECT_NE(e, d) << "step " << steps;
      }
    }
    EXPECT_TRUE(outSeen);
    EXPECT_LE(steps, 7);
    EXPECT_TRUE(rr->allocCycleBitmapP->testBit(d));
    delete a;
  }
}

TEST(AllocPlacement, OneGroupAndTwoReplicasKeepsTheBlockOnlyWhenNotStrict)
{
  struct
  {
    int strict;
    bool kept;
  } cases[] = {{0, true}, {1, false}, {2, false}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.strict);
    PlacementFixture t({GroupA, GroupA, GroupA, GroupA});
    FileAllocator *a = t.allocator();
    ASSERT_NE(a, nullptr);
    fsDiskAddr da;
    EXPECT_EQ(a->alloc(2, 4, c.strict, &da, nullptr), 219);
    EXPECT_EQ(da.nValidDiskAddrs, c.kept ? 1 : 0);
    EXPECT_EQ(t.blocks->deallocs, c.kept ? 0 : 1);
    EXPECT_EQ(t.blocks->asked.size(), 2u);
    EXPECT_EQ(t.blocks->asked[1], -1) << "no other group for the second replica: the block allocator chooses";
    delete a;
  }
}

TEST(AllocPlacement, FewerReplicasThanThePoolsGroupsIs220)
{
  PlacementFixture t({GroupA, GroupB});
  t.blocks->refuseOnly = true;
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  fsDiskAddr probe;
  ASSERT_EQ(a->alloc(1, 1, 0, &probe, nullptr), E_OK);
  // The next first replica goes to the other disk; the second replica's
  // disk refuses.
  const int second = probe.da[0].getDiskNum() - 1;
  t.blocks->full[static_cast<size_t>(second)] = true;
  fsDiskAddr da;
  EXPECT_EQ(a->alloc(2, 1, 0, &da, nullptr), 220);
  EXPECT_EQ(da.nValidDiskAddrs, 1);
  delete a;
}

TEST(AllocPlacement, AReplicaPlacedElsewhereMovesTheGroupTheNextOneAvoids)
{
  for (unsigned seed : {1u, 2u, 3u, 4u})
  {
    SCOPED_TRACE(seed);
    srandom(seed);
    PlacementFixture t({GroupA, GroupA, GroupB, GroupB});
    FileAllocator *a = t.allocator();
    ASSERT_NE(a, nullptr);
    // Both disks of the group the first replica is chosen from are full:
    // the block allocator puts it into the other group.
    fsDiskAddr probe;
    ASSERT_EQ(a->alloc(1, 1, 0, &probe, nullptr), E_OK);
    const int g = t.group(probe, 0) == GroupA ? GroupB : GroupA;  // the next block's group
    for (int d = 0; d < 4; d++)
      t.blocks->full[static_cast<size_t>(d)] = t.blocks->group(d) == g;
    fsDiskAddr da;
    Errno err = a->alloc(2, 1, 0, &da, nullptr);
    // The first replica landed in the other group; the second had to avoid
    // that group, so no second group is left: fewer replicas, never two in
    // one group.
    ASSERT_GE(da.nValidDiskAddrs, 1);
    EXPECT_NE(t.group(da, 0), g);
    if (da.nValidDiskAddrs == 2)
    {
      EXPECT_NE(t.group(da, 0), t.group(da, 1));
    }
    EXPECT_EQ(err, da.nValidDiskAddrs == 2 ? E_OK : 220);
    delete a;
  }
}

TEST(AllocPlacement, ADownDiskGetsNoFreshReplicaWhileTheUpDisksSpanTwoGroups)
{
  // A stopped disk keeps its status InUse; only its availability says it
  // is down.  Fresh blocks go to the disks that are up as long as those
  // still give every replica a group of its own; with a single group left
  // up, the second replica still goes to the down disk's group (the missed
  // update the disk's start repairs) rather than being dropped.
  const int GroupC = 3;
  struct
  {
    const char *name;
    std::vector<int> groups;
    int down;
    bool downUsed;
  } cases[] = {
    {"another disk in its group", {GroupA, GroupA, GroupB, GroupB}, 1, false},
    {"a third group", {GroupA, GroupB, GroupC}, 1, false},
    {"two groups only", {GroupA, GroupB}, 1, true},
  };
  for (auto &c : cases)
    for (unsigned seed : {1u, 2u, 3u, 4u})
    {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      srandom(seed);
      PlacementFixture t(c.groups);
      t.disks[static_cast<size_t>(c.down)].availability = DiskUnavailable;
      FileAllocator *a = t.allocator();
      ASSERT_NE(a, nullptr);
      int onDown = 0;
      for (int b = 0; b < 12; b++)
      {
        fsDiskAddr da;
        ASSERT_EQ(a->alloc(2, 4, 2, &da, nullptr), E_OK) << "block " << b;
        ASSERT_EQ(da.nValidDiskAddrs, 2);
        EXPECT_NE(t.group(da, 0), t.group(da, 1)) << "block " << b;
        for (int r = 0; r < 2; r++)
          onDown += static_cast<int>(da.da[r].getDiskNum()) - 1 == c.down ? 1 : 0;
      }
      if (c.downUsed)
      {
        EXPECT_EQ(onDown, 12);
      }
      else
      {
        EXPECT_EQ(onDown, 0);
      }
      delete a;
    }
}

TEST(AllocPlacement, AStaleCopyIsNeverReturnedTheBlockIsPlacedAgain)
{
  srandom(5);
  PlacementFixture t({GroupA, GroupB});
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  SGDescCache *before = a->getSGCacheP();
  // A disk is added between two blocks.
  t.addDisk(2, GroupB);
  t.derive();
  fsDiskAddr da;
  EXPECT_EQ(a->alloc(2, 1, 2, &da, nullptr), E_OK);
  EXPECT_EQ(da.nValidDiskAddrs, 2);
  EXPECT_NE(a->getSGCacheP(), before);
  EXPECT_EQ(a->getSGCacheP()->getNDisks(), 3);
  EXPECT_EQ(t.sg->dataAllocReset, 1);
  EXPECT_EQ(t.blocks->deallocs, 0) << "nothing was placed from the stale copy";

  // The descriptor changes while the first replica is placed: it is given
  // back and the whole block placed again within the same call.
  int calls = 0;
  t.blocks->onAlloc = [&]() {
    if (calls++ == 0)
      t.sg->nDiskStatusChanges++;
  };
  EXPECT_EQ(a->alloc(2, 1, 2, &da, nullptr), E_OK);
  EXPECT_EQ(da.nValidDiskAddrs, 2);
  EXPECT_EQ(t.blocks->deallocs, 1);
  EXPECT_EQ(t.blocks->deallocReplicas, 1);
  EXPECT_EQ(t.sg->dataAllocReset, 2);
  EXPECT_EQ(calls, 3);
  delete a;
}

TEST(AllocPlacement, CountsOutsideAnAddressAreRefused)
{
  PlacementFixture t({GroupA, GroupB});
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  struct
  {
    int replicas, subblocks;
  } cases[] = {{0, 1}, {3, 1}, {-1, 1}, {1, 0}, {1, 256}, {2, -4}};
  for (auto &c : cases)
  {
    fsDiskAddr da;
    EXPECT_EQ(a->alloc(c.replicas, c.subblocks, 0, &da, nullptr), E_INVAL) << c.replicas << " " << c.subblocks;
    EXPECT_TRUE(da.isNULL());
  }
  EXPECT_TRUE(t.blocks->asked.empty());
  delete a;
}

TEST(AllocPlacement, APanickedFileSystemPlacesNothing)
{
  PlacementFixture t({GroupA, GroupB});
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  t.sg->panicked = 1;
  fsDiskAddr da;
  EXPECT_EQ(a->alloc(1, 1, 0, &da, nullptr), E_PANIC);
  EXPECT_EQ(a->alloc(1, 1, 2, &da, nullptr), E_FIRST_REPLICA_MISPLACED);
  EXPECT_TRUE(t.blocks->asked.empty());
  t.sg->panicked = 0;
  delete a;
}

TEST(AllocPlacement, AFirstReplicaErrorAtStrictness2Is221AndGivesEverythingBack)
{
  PlacementFixture t({GroupA, GroupB});
  struct Refusing : FakeBlockAllocator
  {
    using FakeBlockAllocator::FakeBlockAllocator;
    Errno allocReplica(SGDescCache *, int32_t, const fsDiskAddr &, int d, int, unsigned, DiskAddr96 *,
                       int64_t *) override
    {
      asked.push_back(d);
      return E_IO;
    }
  };
  Refusing r(t.sg.get(), 2);
  Errno err = E_OK;
  FileAllocator *a = newFileAllocator(&r, t.sg.get(), 0, StripeRoundRobin, 1, -1, &err);
  ASSERT_NE(a, nullptr);
  fsDiskAddr da;
  EXPECT_EQ(a->alloc(2, 1, 2, &da, nullptr), E_FIRST_REPLICA_MISPLACED);
  EXPECT_EQ(a->alloc(2, 1, 1, &da, nullptr), E_IO);
  EXPECT_TRUE(da.isNULL());
  delete a;
}

TEST(AllocPlacement, ReallocThatKeepsBothDisksAllocatesAndFreesNothing)
{
  srandom(3);
  PlacementFixture t({GroupA, GroupB});
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  fsDiskAddr old;
  ASSERT_EQ(a->alloc(2, 4, 2, &old, nullptr), E_OK);
  t.blocks->asked.clear();
  // A run of 8 blocks over 2 disks (at least twice the cycle) stays on the
  // first replica's disk; the second replica continues the run on the
  // next disk of its walk, the only disk of the other group.
  fsDiskAddr moved;
  EXPECT_EQ(a->realloc(old, 2, 2, 8, &moved, nullptr), E_OK);
  EXPECT_TRUE(moved == old);
  EXPECT_EQ(moved.nSubblocks, old.nSubblocks);
  EXPECT_TRUE(t.blocks->asked.empty());
  EXPECT_EQ(t.blocks->deallocs, 0);
  EXPECT_TRUE(a->hasRestripeData());

  // Another replica count: placed anew like alloc.
  fsDiskAddr one;
  EXPECT_EQ(a->realloc(old, 1, 2, 8, &one, nullptr), E_OK);
  EXPECT_EQ(one.nValidDiskAddrs, 1);
  EXPECT_EQ(t.blocks->asked.size(), 1u);
  a->clean();
  EXPECT_FALSE(a->hasRestripeData());
  EXPECT_EQ(t.sg->restripeAllocCreates, 1);
  EXPECT_EQ(t.sg->restripeAllocDeletes, 1);
  delete a;
}

TEST(AllocPlacement, ReallocFreesOnlyTheReplicasItAllocated)
{
  srandom(9);
  PlacementFixture t({GroupA, GroupB});
  t.blocks->refuseOnly = true;
  FileAllocator *a = t.allocator(StripeRestricted, 1);
  ASSERT_NE(a, nullptr);
  // Replica 0 stays on disk 1 (the restricted disk); replica 1 must move
  // to disk 1 as well, which refuses it: the block is refused at
  // strictness 1 and only the fresh replica (none) is freed.
  fsDiskAddr old;
  old.append(DiskAddr96(2, 5000));
  old.append(DiskAddr96(1, 6000));
  old.nSubblocks = 2;
  t.blocks->full[1] = true;
  fsDiskAddr moved;
  EXPECT_EQ(a->realloc(old, 2, 1, 4, &moved, nullptr), 220);
  EXPECT_TRUE(moved.isNULL());
  EXPECT_EQ(t.blocks->deallocs, 0) << "the kept replica is the old block's";
  delete a;
}

TEST(AllocPlacement, RestripeGivesAnEmptyNewDiskANegativeProbability)
{
  PlacementFixture t({GroupA, GroupA, GroupB, GroupB});
  // Disks of 1 << 11 sectors = 2048 subblocks; three nearly full, a new one
  // empty.
  t.blocks->freeSpace = {100, 100, 100, 2048, 0};
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  BaseStripeMethod *m = a->stripeMethodP;
  ASSERT_EQ(m->resetRestripeData(StripeRoundRobin), E_OK);
  const RestripeData &r = *m->resDataP;
  EXPECT_EQ(r.maxSeq, 4);
  EXPECT_EQ(r.totCap, 4 * 2048);
  EXPECT_EQ(r.totAlloc, 3 * 1948);
  // Equal shares: 1461 each; three disks give 487 each.
  EXPECT_EQ(r.toMov, 3 * (1948 - 1461));
  for (int d = 0; d < 3; d++)
    EXPECT_FLOAT_EQ(r.diskP[d].diskProb, static_cast<float>(1948 - 1461) / 1948) << d;
  EXPECT_LT(r.diskP[3].diskProb, 0);
  EXPECT_FLOAT_EQ(r.diskP[3].diskProb, -static_cast<float>(1461) / r.toMov);

  // A run starting on a full disk that moves is sent towards the empty one.
  srandom(1);
  int moves = 0, toRunsWithTheEmptyDisk = 0;
  for (int i = 0; i < 200; i++)
  {
    int used[3] = {-1, -1, -1};
    Errno err = E_OK;
    m->resDataP->curSeq = 0;
    const int d = m->reselectDisk(0, 3, 0, used, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_GE(d, 0);
    if (d != 0)
    {
      moves++;
      // The run of three starting at d crosses disk 3 (d is 3, or the
      // cycle reaches 3 within the next two disks).
      toRunsWithTheEmptyDisk += m->resDataP->diskP[d].seqProb < 0 ? 1 : 0;
    }
  }
  EXPECT_GT(moves, 0);
  EXPECT_EQ(toRunsWithTheEmptyDisk, moves);

  // Runs of a multiple of the cycle, or of at least twice it, stay.
  for (int seqLen : {4, 8, 9, 40})
    for (int i = 0; i < 20; i++)
    {
      int used[3] = {-1, -1, -1};
      Errno err = E_OK;
      m->resDataP->curSeq = 0;
      EXPECT_EQ(m->reselectDisk(1, seqLen, 0, used, &err), 1) << seqLen;
      EXPECT_EQ(used[0], 0) << "disk 1's failure group";
    }
  delete a;
}

TEST(AllocPlacement, RestripeOfAFullPoolOrOneOnTargetKeepsTheProbabilities)
{
  PlacementFixture t({GroupA, GroupB});
  // Full: nothing recomputed.
  t.blocks->freeSpace = {0, 0, 0};
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  BaseStripeMethod *m = a->stripeMethodP;
  ASSERT_EQ(m->resetRestripeData(StripeRoundRobin), E_OK);
  EXPECT_EQ(m->resDataP->toMov, 0);
  EXPECT_EQ(m->resDataP->diskP[0].diskProb, 0);
  // Both disks on their target: nothing to move, probability 0.
  t.blocks->freeSpace = {1024, 1024, 0};
  ASSERT_EQ(m->resetRestripeData(StripeRoundRobin), E_OK);
  EXPECT_EQ(m->resDataP->toMov, 0);
  EXPECT_EQ(m->resDataP->diskP[0].diskProb, 0);
  EXPECT_EQ(m->resDataP->diskP[1].diskProb, 0);
  // A run that stays: the old disk, whatever seqLen < 2n with toMov 0.
  int used[3] = {-1, -1, -1};
  Errno err = E_OK;
  EXPECT_EQ(m->reselectDisk(1, 3, 0, used, &err), 1);
  EXPECT_EQ(used[0], 1);
  delete a;
}

TEST(AllocPlacement, TinyNegativeWeightsFallBackToTheFirstCandidate)
{
  PlacementFixture t({GroupA, GroupB});
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  BaseStripeMethod *m = a->stripeMethodP;
  ASSERT_EQ(m->resetRestripeData(StripeRoundRobin), E_OK);
  m->resDataP->diskP[0].seqProb = 0;
  m->resDataP->diskP[1].seqProb = -1e-12f;
  Bitmap *cand = newBitmap(3, ZeroBit);
  Bit old;
  ASSERT_EQ(cand->setToOne(0, &old), E_OK);
  ASSERT_EQ(cand->setToOne(1, &old), E_OK);
  EXPECT_EQ(m->getRandomTargetDisk(0, cand), 0);
  cand->setAllToZero();
  EXPECT_EQ(m->getRandomTargetDisk(0, cand), -1);
  delete cand;
  delete a;
}

TEST(AllocPlacement, TheRestrictedMethodServesItsDiskWhileItTakesAllocations)
{
  PlacementFixture t({GroupA, GroupB});
  FileAllocator *a = t.allocator(StripeRestricted, 1, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->isRestrictedAlloc());
  fsDiskAddr da;
  ASSERT_EQ(a->alloc(1, 2, 0, &da, nullptr), E_OK);
  EXPECT_EQ(da.da[0].getDiskNum(), 2);
  int used[3] = {-1, -1, -1};
  EXPECT_EQ(a->stripeMethodP->selectDisk(0, used), 1);
  t.disks[1].status = Suspended;
  EXPECT_EQ(a->stripeMethodP->selectDisk(0, used), -1);
  EXPECT_EQ(used[0], -1);
  // No other disk may serve a restricted allocator.
  t.blocks->asked.clear();
  EXPECT_EQ(a->alloc(1, 2, 0, &da, nullptr), E_NOSPC);
  EXPECT_TRUE(t.blocks->asked.empty());
  t.disks[1].status = InUse;
  delete a;
}

TEST(AllocPlacement, TheDumpNamesTheMethodAndTheDisks)
{
  srandom(2);
  PlacementFixture t({GroupA, GroupB});
  FileAllocator *a = t.allocator();
  ASSERT_NE(a, nullptr);
  testing::internal::CaptureStdout();
  a->dump();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("  Dump of data FileAllocator 0x"), 0u) << out;
  EXPECT_NE(out.find(" poolId 0 use 0 of 507\n  RoundRobin fileAllocator:\n    Number of failure groups 2,"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    Choosable disks for last allocation:\n"), std::string::npos) << out;
  delete a;
}

// ---- The formatting allocator

struct Formatting
{
  Errno err = E_OK;
  LLAllocMap map{nullptr, 2, 32, 1, &err};
  Formatting() { map.setDiskExtents(0, 0, 319, 0); }
  int64_t block(const DiskAddr96 &d) const { return static_cast<int64_t>(d.getSector()) / 32; }
};

TEST(FormatAllocator, FreshBlocksGrowOutwardsFromTheMiddle)
{
  Formatting f;
  ASSERT_EQ(f.err, E_OK);
  std::vector<int64_t> got;
  for (int i = 0; i < 4; i++)
  {
    DiskAddr96 d;
    ASSERT_EQ(f.map.alloc(0, 32, &d), E_OK);
    EXPECT_EQ(d.getDiskNum(), 1);
    got.push_back(f.block(d));
  }
  EXPECT_EQ(got, (std::vector<int64_t>{4, 5, 3, 6}));
  int64_t start = 0, n = 0;
  f.map.getSectorRangeInUse(0, &start, &n);
  EXPECT_EQ(start, 3 * 32);
  EXPECT_EQ(n, 4 * 32);
  // The rest of the disk, then no space.
  for (int i = 4; i < 10; i++)
  {
    DiskAddr96 d;
    ASSERT_EQ(f.map.alloc(0, 32, &d), E_OK) << i;
  }
  DiskAddr96 d;
  EXPECT_EQ(f.map.alloc(0, 1, &d), E_NOSPC);
  f.map.getSectorRangeInUse(0, &start, &n);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(n, 320);
}

TEST(FormatAllocator, SmallRequestsFillTheTailsOfPartlyUsedBlocks)
{
  Formatting f;
  DiskAddr96 a, b, c;
  ASSERT_EQ(f.map.alloc(0, 10, &a), E_OK);
  EXPECT_EQ(a.getSector(), 4u * 32);
  // 22 fits the tail from subblock 10 of the same block.
  ASSERT_EQ(f.map.alloc(0, 22, &b), E_OK);
  EXPECT_EQ(b.getSector(), 4u * 32 + 10);
  // A tail of 22 left again, then 23 takes a fresh block.
  Formatting g;
  ASSERT_EQ(g.map.alloc(0, 10, &a), E_OK);
  ASSERT_EQ(g.map.alloc(0, 23, &c), E_OK);
  EXPECT_EQ(g.block(c), 5);
  EXPECT_EQ(c.getSector(), 5u * 32);
  // The holes: blocks 4 (22 free from subblock 10) and 5 (9 free from 23),
  // by increasing size.
  int pos = 0;
  const LLAllocMap::HoleInfo *e = nullptr;
  int64_t start = 0, n = 0;
  ASSERT_EQ(g.map.getNextHole(0, &pos, &e, &start, &n), E_OK);
  EXPECT_EQ(start, 5 * 32 + 23);
  EXPECT_EQ(n, 9);
  ASSERT_EQ(g.map.getNextHole(0, &pos, &e, &start, &n), E_OK);
  EXPECT_EQ(start, 4 * 32 + 10);
  EXPECT_EQ(n, 22);
  EXPECT_EQ(g.map.getNextHole(0, &pos, &e, &start, &n), E_NOENT);
}

TEST(FormatAllocator, NoHolesAndNothingGivenBack)
{
  Formatting f;
  int pos = 0;
  const LLAllocMap::HoleInfo *e = nullptr;
  int64_t start = 0, n = 0;
  EXPECT_EQ(f.map.getNextHole(0, &pos, &e, &start, &n), E_NOENT);
  DiskAddr96 d;
  ASSERT_EQ(f.map.alloc(0, 32, &d), E_OK);
  EXPECT_EQ(f.map.getNextHole(0, &pos, &e, &start, &n), E_NOENT);
  fsDiskAddr a;
  a.append(d);
  a.nSubblocks = 32;
  EXPECT_EQ(f.map.dealloc(a, 0, 0), E_OK);
  f.map.getSectorRangeInUse(0, &start, &n);
  EXPECT_EQ(n, 32);
  EXPECT_EQ(f.map.getDiskFreeSpace(0), INT64_MAX);
}

TEST(FormatAllocator, ExtentsRoundTheFirstBlockUpAndOffsetTheSectors)
{
  Errno err = E_OK;
  // 4 sectors per subblock; subblocks 40 .. 400: blocks 2 .. 12, middle 7.
  LLAllocMap map(nullptr, 1, 32, 4, &err);
  ASSERT_EQ(err, E_OK);
  map.setDiskExtents(0, 40, 400, 100);
  DiskAddr96 d;
  ASSERT_EQ(map.alloc(0, 1, &d), E_OK);
  EXPECT_EQ(d.getSector(), 4u * 6 * 32 - 100);
  fsDiskAddr none;
  ASSERT_EQ(map.allocReplica(nullptr, 0, none, 0, 32, 1, &d, nullptr), E_OK);
  EXPECT_EQ(d.getSector(), 4u * 7 * 32 - 100);
  int64_t start = 0, n = 0;
  map.getSectorRangeInUse(0, &start, &n);
  EXPECT_EQ(start, 4 * 6 * 32 - 100);
  EXPECT_EQ(n, 2 * 4 * 32);
  // The low end stops at block 2, the high end below 13.
  int blocks = 2;
  while (map.alloc(0, 32, &d) == E_OK)
    blocks++;
  EXPECT_EQ(blocks, 11);
}

TEST(FormatAllocator, AFileAllocatorPlacesMetadataThroughIt)
{
  srandom(4);
  PlacementFixture t({GroupA, GroupB});
  Errno err = E_OK;
  LLAllocMap map(t.sg.get(), 2, 32, 1, &err);
  ASSERT_EQ(err, E_OK);
  map.setDiskExtents(0, 0, 319, 0);
  map.setDiskExtents(1, 0, 319, 0);
  FileAllocator *a = newFileAllocator(&map, t.sg.get(), 0, StripeRoundRobin, 0, -1, &err);
  ASSERT_NE(a, nullptr);
  fsDiskAddr da;
  ASSERT_EQ(a->alloc(2, 32, 2, &da, nullptr), E_OK);
  EXPECT_EQ(da.nValidDiskAddrs, 2);
  EXPECT_NE(da.da[0].getDiskNum(), da.da[1].getDiskNum());
  EXPECT_EQ(da.da[0].getSector(), 4u * 32);
  delete a;
}

}  // namespace
