// The block map of an ordinary file on its metanode, on two file-backed
// disks with the recovery log open: 12-byte addresses, 32 inode entries,
// 1361 entries per 16 KiB indirect block, one replica of everything.  The
// tree grows levels and blocks as blocks are asked for, child pointers
// are stored under their records, the allocation ladder degrades only as
// far as the file system admits, and a failed step leaves nothing behind.
// What the log holds is read back by replaying it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

using namespace blockmaptest;

TEST_F(BlockMapRoad, GrowthRaisesLevelsAndCreatesBlocksOnTheWay)
{
  // A level-1 file with data blocks 0, 1 and 5 allocated.
  FileMetadata &m = openFile(1, {3000, 3008, 0, 0, 0, 3016}, 6 * kBlock);
  ASSERT_EQ(m.dataPtrsPerInode, 32);
  ASSERT_EQ(m.dataBlocksPerIndirectBlock, 1361);
  indBlockDesc *pseudo = m.pseudoIbdP.get();
  indBlockDesc *ibdP = nullptr;

  ASSERT_EQ(m.accessIndirectBlock(31, 3, &ibdP), E_OK);
  EXPECT_EQ(ibdP, pseudo);
  m.releaseIndirectBlock(ibdP);
  EXPECT_EQ(m.accessIndirectBlock(32, 1, &ibdP), E_HOLE);
  EXPECT_EQ(m.getIndirectionLevel(), 1);

  const uint64_t version = m.inode.objectVersion;
  const int dirtyBefore = m.dirtyIndBufs;
  ASSERT_EQ(m.accessIndirectBlock(32, 3, &ibdP), E_OK);
  EXPECT_EQ(m.getIndirectionLevel(), 2);
  EXPECT_EQ(m.inode.objectVersion, version + 1);
  EXPECT_EQ(ibdP->getIndLevel(), 1);
  EXPECT_EQ(ibdP->getIndIndex(), 0);
  EXPECT_EQ(ibdP, pseudo);  // the old top is block 0 now
  EXPECT_TRUE(ibdP->isAddrALLOC());
  EXPECT_EQ(ibdP->indDirty, 1u);
  // Its entries: the old inode slots, then invalid ones.
  EXPECT_EQ(slotOf(m, ibdP, 0), on1(3000));
  EXPECT_EQ(slotOf(m, ibdP, 5), on1(3016));
  EXPECT_TRUE(slotOf(m, ibdP, 4).isNULL());
  for (int i : {32, 100, 1360})
    EXPECT_TRUE(slotOf(m, ibdP, i).isNULL()) << i;
  const fsDiskAddr block0 = ibdP->assignedIndDA;
  EXPECT_EQ(block0.nSubblocks, kIndBlock / 512);
  m.releaseIndirectBlock(ibdP);
  // The new top: slot 0 the new block, every other entry invalid.
  indBlockDesc *top = m.pseudoIbdP.get();
  ASSERT_NE(top, pseudo);
  EXPECT_EQ(top->getIndLevel(), 2);
  EXPECT_EQ(slotOf(m, top, 0), static_cast<const RepDiskAddr &>(block0));
  for (int i = 1; i < 32; i++)
    EXPECT_TRUE(slotOf(m, top, i).isNULL()) << i;
  EXPECT_EQ(m.dirtyIndBufs, dirtyBefore + 2);

  // Level 3 at 43552; data block 100000 in level-1 block 73 slot 647,
  // under level-2 block 0 slot 73, under inode slot 0.
  ASSERT_EQ(m.accessIndirectBlock(43551, 3, &ibdP), E_OK);
  EXPECT_EQ(m.getIndirectionLevel(), 2);
  m.releaseIndirectBlock(ibdP);
  ASSERT_EQ(m.accessIndirectBlock(43552, 3, &ibdP), E_OK);
  EXPECT_EQ(m.getIndirectionLevel(), 3);
  m.releaseIndirectBlock(ibdP);
  ASSERT_EQ(m.accessIndirectBlock(100000, 3, &ibdP), E_OK);
  EXPECT_EQ(ibdP->getIndLevel(), 1);
  EXPECT_EQ(ibdP->getIndIndex(), 73);
  const fsDiskAddr block73 = ibdP->assignedIndDA;
  EXPECT_TRUE(block73.isOK());
  m.releaseIndirectBlock(ibdP);
  indBlockDesc *l2 = cached(m, 2, 0);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(slotOf(m, l2, 73), static_cast<const RepDiskAddr &>(block73));
  EXPECT_EQ(slotOf(m, m.pseudoIbdP.get(), 0), static_cast<const RepDiskAddr &>(l2->assignedIndDA));
  m.releaseIndirectBlock(l2);

  // Raise to 2 (30, one 41 per allocated slot, 36); level-1 block 31
  // for 43551 (39, then 34 in the inode); raise to 3 (inode slots 0 and
  // 31 allocated) and level-1 block 32 under level-2 block 0 (39, 41);
  // level-1 block 73 (39, 41).
  std::vector<int> types = replayTypes();
  std::vector<int> want = {30, 41, 41, 41, 36, 39, 34, 30, 41, 41, 36, 39, 41, 39, 41};
  EXPECT_EQ(types, want);
}

TEST_F(BlockMapRoad, LookupsWithoutAllocation)
{
  FileMetadata &m = openFile(1, {}, 0);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessIndirectBlock(43552, 3, &ibdP), E_OK);  // level 3, level-2 block 0, inode slot 0
  m.releaseIndirectBlock(ibdP);
  ASSERT_EQ(m.getIndirectionLevel(), 3);

  // Beyond what the level addresses, a hole, with or without contents.
  EXPECT_EQ(m.accessIndirectBlock(m.levelCapacity(3), 1, &ibdP), E_HOLE);
  EXPECT_EQ(m.accessIndirectBlock(m.levelCapacity(3), 0, &ibdP), E_HOLE);
  // Slot 73 of level-2 block 0 is null: a hole; 0x20 stops at the
  // level-2 block; 0x02 creates block 73 under a record 41.
  EXPECT_EQ(m.accessIndirectBlock(100000, 1, &ibdP), E_HOLE);
  ASSERT_EQ(m.accessParentIndBlock(1, 100000, 0x20, &ibdP), E_OK);
  EXPECT_EQ(ibdP->getIndLevel(), 2);
  EXPECT_EQ(ibdP->getIndIndex(), 0);
  m.releaseIndirectBlock(ibdP);
  ASSERT_EQ(m.accessParentIndBlock(1, 100000, 0x02, &ibdP), E_OK);
  EXPECT_EQ(ibdP->getIndLevel(), 1);
  EXPECT_EQ(ibdP->getIndIndex(), 73);
  m.releaseIndirectBlock(ibdP);

  // A broken pointer: 226 without 0x02, replaced by a new block with it.
  indBlockDesc *l2 = cached(m, 2, 0);
  ASSERT_NE(l2, nullptr);
  RepDiskAddr broken;
  broken.setBroken();
  DiskAddrContainer dac;
  dac.init(dataOf(l2->bufferP.get()) +
             IndirectBlock::headerLen,
           kDa, 1361);
  (void)broken.putIntoArray(&dac, 74, 1);
  m.releaseIndirectBlock(l2);
  EXPECT_EQ(m.accessIndirectBlock(74 * 1361, 1, &ibdP), E_DATA_LOST);
  ASSERT_EQ(m.accessIndirectBlock(74 * 1361, 3, &ibdP), E_OK);
  EXPECT_EQ(ibdP->getIndIndex(), 74);
  EXPECT_TRUE(ibdP->isAddrALLOC());
  m.releaseIndirectBlock(ibdP);

  // A file at level 0 has no block map.
  IB_indirectionLevel.set(m.inode.statusLevel, 0);
  EXPECT_EQ(m.accessIndirectBlock(0, 3, &ibdP), E_HOLE);
  IB_indirectionLevel.set(m.inode.statusLevel, 3);

  std::vector<int> types = replayTypes();
  // Two raises (the second logs inode slot 0), level-1 block 32, block
  // 73, block 74.
  std::vector<int> want = {30, 36, 30, 41, 36, 39, 41, 39, 41, 39, 41};
  EXPECT_EQ(types, want);
}

// What each level addresses, up to where the product stops (2^62), and
// the fan-out division on both sides of 2^32.
TEST_F(BlockMapRoad, LevelCapacityAndFanoutDivision)
{
  FileMetadata &m = openFile(1, {}, 0);
  const int64_t top = INT64_C(1) << 62;
  const struct
  {
    int level;
    int64_t capacity;
  } levels[] = {{0, 1},
                {1, 32},
                {2, 43552},
                {3, 59274272},
                {6, INT64_C(149430966126809632)},
                {7, top},
                {31, top}};
  for (const auto &c : levels)
  {
    EXPECT_EQ(m.levelCapacity(c.level), c.capacity) << c.level;
    IB_indirectionLevel.set(m.inode.statusLevel, c.level);
    EXPECT_EQ(m.needIndirectionLevelIncrease(c.capacity - 1), 0) << c.level;
    EXPECT_EQ(m.needIndirectionLevelIncrease(c.capacity), 1) << c.level;
  }
  IB_indirectionLevel.set(m.inode.statusLevel, 1);

  const struct
  {
    int64_t n;
    int fanout;
  } divs[] = {{0, 1361},
              {1360, 1361},
              {1361, 1361},
              {INT64_C(0xFFFFFFFF), 1361},
              {INT64_C(0x100000000), 1361},
              {INT64_C(0x7FFFFFFFFFFFFFFF), 1361},
              {-1, 1361},
              {-1362, 1361},
              {123456789, 1}};
  for (const auto &c : divs)
    EXPECT_EQ(divFanout(c.n, c.fanout), c.n / c.fanout) << c.n << " " << c.fanout;
}

TEST_F(BlockMapRoad, ChildPointersGoIntoTheInodeOrTheParentBlock)
{
  // A level-2 file: level-1 block 3's pointer is inode slot 3.
  FileMetadata &m = openFile(2, {0, 0, 0, 0}, 0);
  RepDiskAddr a = on1(20000);
  const uint64_t version = m.inode.objectVersion;
  ASSERT_EQ(m.updateChildPointer(1, 3, a), E_OK);
  EXPECT_EQ(m.inode.objectVersion, version + 1);
  EXPECT_EQ(slotOf(m, m.pseudoIbdP.get(), 3), a);
  // The same address again: nothing logged.
  ASSERT_EQ(m.updateChildPointer(1, 3, a), E_OK);
  EXPECT_EQ(m.inode.objectVersion, version + 1);
  // The null address clears the slot.
  ASSERT_EQ(m.updateChildPointer(1, 3, RepDiskAddr()), E_OK);
  EXPECT_TRUE(slotOf(m, m.pseudoIbdP.get(), 3).isNULL());

  // Level 3: level-1 block 1366 lies in level-2 block 1, slot 5.
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessIndirectBlock(1366LL * 1361, 3, &ibdP), E_OK);
  ASSERT_EQ(m.getIndirectionLevel(), 3);
  m.releaseIndirectBlock(ibdP);
  indBlockDesc *l2 = cached(m, 2, 1);
  ASSERT_NE(l2, nullptr);
  // As if it had been written: clean.
  ASSERT_EQ(l2->indDirty, 1u);
  l2->indDirty = 0;
  m.dirtyIndBufs--;
  m.releaseIndirectBlock(l2);
  const int dirty = m.dirtyIndBufs;
  const uint64_t v3 = m.inode.objectVersion;
  RepDiskAddr b = on1(30000);
  ASSERT_EQ(m.updateChildPointer(1, 1366, b), E_OK);
  EXPECT_EQ(m.dirtyIndBufs, dirty + 1);
  EXPECT_EQ(m.inode.objectVersion, v3);
  ASSERT_EQ(m.updateChildPointer(1, 1366, on1(30032)), E_OK);
  EXPECT_EQ(m.dirtyIndBufs, dirty + 1);  // dirty already
  l2 = cached(m, 2, 1);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(slotOf(m, l2, 5), on1(30032));
  EXPECT_EQ(l2->indDirty, 1u);
  m.releaseIndirectBlock(l2);

  std::vector<int> types = replayTypes();
  // 34 twice (set, clear); the raise to 3 and the blocks on the way;
  // then 41 twice.
  std::vector<int> want = {34, 34, 30, 36, 39, 34, 39, 41, 41, 41};
  EXPECT_EQ(types, want);
}

TEST_F(BlockMapRoad, AllocationLadderDegradesOnlyAsFarAsAdmitted)
{
  FileMetadata &m = openFile(2, {}, 0);
  // The flags a degraded allocation records go to the metanode's
  // recorder: this node is not the metanode.
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
  mnodeClientAnswers.mnForceInodeFlags = recordForce;
  StripeGroupDesc &g = d.sg->sgDesc;
  // Two replicas wanted, in a pool of two metadata failure groups.
  m.inode.currentMetadataReplicas = 2;
  const Errno any = -1;  // the block allocator allocates as usual
  struct Case
  {
    const char *what;
    uint32_t inodeFlags;
    int exposedState;
    std::vector<Errno> answers;  // the block allocator's, one per replica asked for
    Errno want;
    bool allocated;
    std::vector<uint32_t> forced;
  } cases[] = {
    {"second replica: no space; every user file exposed: again at 0 and kept, flags 7", 0, 2,
     {any, E_NOSPC, any, E_NOSPC}, E_OK, true, {7}},
    {"second replica: no space; some user files exposed: 220", 0, 1, {any, E_NOSPC}, 220, false, {}},
    {"first replica refused at 2 (221): again at 1, balanced", 0, 0, {E_INVAL, any, any}, E_OK, true, {}},
    {"first replica refused at 1: the refusal", IF_unbalanced, 0, {E_INVAL}, E_INVAL, false, {}},
    {"no space", 0, 0, {E_NOSPC}, E_NOSPC, false, {}},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    m.assignedInodeFlags = c.inodeFlags;
    m.committedInodeFlags = 0;
    g.userFilesExposed = c.exposedState;
    fileMap->script(c.answers);
    forcedFlags.clear();
    const int64_t freeBefore = freeSubblocks();
    fsDiskAddr a;
    EXPECT_EQ(m.allocIndirect(&a), c.want);
    EXPECT_EQ(a.isOK(), c.allocated);
    EXPECT_EQ(fileMap->calls, static_cast<int>(c.answers.size()));
    EXPECT_EQ(forcedFlags, c.forced);
    EXPECT_EQ(m._MetadataAllocOwnerP, 0u);
    if (c.allocated)
    {
      EXPECT_EQ(freeSubblocks(), freeBefore - kIndBlock / 512 * a.nValidDiskAddrs);
      EXPECT_EQ(m.deallocDiskAddr(a, -1, 1), E_OK);
    }
    EXPECT_EQ(freeSubblocks(), freeBefore);
  }

  // The flags cannot be recorded: the block goes back, the address is
  // null and the error is the force's.
  m.assignedInodeFlags = 0;
  m.committedInodeFlags = 0;
  g.userFilesExposed = 2;
  fileMap->script({any, E_NOSPC, any, E_NOSPC});
  forceFlagsErr = E_NOSPC;
  const int64_t freeBefore = freeSubblocks();
  fsDiskAddr a;
  EXPECT_EQ(m.allocIndirect(&a), E_NOSPC);
  EXPECT_TRUE(a.isNULL());
  EXPECT_EQ(freeSubblocks(), freeBefore);
  g.userFilesExposed = 0;

  // Freeing a null or ditto address touches nothing.
  fsDiskAddr dit;
  dit.setDITTO();
  EXPECT_EQ(m.deallocDiskAddr(dit, -1, 0), E_OK);
  EXPECT_EQ(m.deallocDiskAddr(fsDiskAddr(), -1, 0), E_OK);
  EXPECT_EQ(freeSubblocks(), freeBefore);
}

TEST_F(BlockMapRoad, FailedRaiseLeavesEverythingAsItWas)
{
  FileMetadata &m = openFile(1, {3000}, kBlock);
  indBlockDesc *pseudo = m.pseudoIbdP.get();
  const int rsvBytes = lf->nBytesReserved;
  const int pseudoCount = indBlockDesc::pseudoCount;
  const int cachedCount = indBlockDesc::cachedCount;
  const uint64_t version = m.inode.objectVersion;
  const int64_t freeBefore = freeSubblocks();
  indBlockDesc *ibdP = nullptr;

  fileMap->script({E_NOSPC});
  EXPECT_EQ(m.accessIndirectBlock(32, 3, &ibdP), E_NOSPC);
  EXPECT_EQ(m.getIndirectionLevel(), 1);
  EXPECT_EQ(m.pseudoIbdP.get(), pseudo);
  EXPECT_EQ(m.inode.objectVersion, version);
  EXPECT_EQ(lf->nBytesReserved, rsvBytes);
  EXPECT_EQ(indBlockDesc::nDescRsvCur, 0);
  EXPECT_EQ(indBlockDesc::pseudoCount, pseudoCount);
  EXPECT_EQ(indBlockDesc::cachedCount, cachedCount);
  EXPECT_EQ(m.indAccessFlag, 0);
  EXPECT_EQ(freeSubblocks(), freeBefore);
  EXPECT_EQ(pseudo->indLockMode, lm_nl);

  // Level 2 on a file system of format 7 cannot become level 3.
  fileMap->script({});
  ASSERT_EQ(m.accessIndirectBlock(32, 3, &ibdP), E_OK);
  m.releaseIndirectBlock(ibdP);
  d.sg->sgDesc.curFmtVersion = 7;
  const int rsv2 = lf->nBytesReserved;
  EXPECT_EQ(m.accessIndirectBlock(43552, 3, &ibdP), E_FBIG);
  EXPECT_EQ(m.getIndirectionLevel(), 2);
  EXPECT_EQ(lf->nBytesReserved, rsv2);
  d.sg->sgDesc.curFmtVersion = 1000;
}

TEST_F(BlockMapRoad, ElsewhereTheBlockComesFromTheMetanodeOrThisNodeBecomesIt)
{
  FileMetadata &m = openFile(2, {}, 0);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessIndirectBlock(1361 * 3, 3, &ibdP), E_OK);  // level-1 block 3
  m.releaseIndirectBlock(ibdP);
  m.invalidateIndirectBlock(3);
  ibdP = cached(m, 1, 3);
  ASSERT_NE(ibdP, nullptr);
  EXPECT_FALSE(ibdP->isValid());
  m.releaseIndirectBlock(ibdP);

  static bool active;
  static int fetches, becomes;
  static Errno becomeErr;
  active = false;
  fetches = becomes = 0;
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & (active ? MN_ACTIVE : MN_NOT)) != 0; };
  mnodeClientAnswers.getSubIndirectBlock = [](FileMetadata *, int64_t, int, int, char *) -> Errno {
    fetches++;
    return 235;
  };
  mnTryToBecomeMnodeAnswerP = [](OpenFile *, int, int) -> Errno {
    becomes++;
    if (becomeErr == E_OK)
      active = true;
    return becomeErr;
  };

  // Without waiting: a cached block that is not valid gives 308, one not
  // cached 2; nothing held either way.
  EXPECT_EQ(m.accessIndirectBlock(1361 * 3, 9, &ibdP), 308);
  EXPECT_EQ(m.accessIndirectBlock(1361 * 5, 9, &ibdP), E_NOENT);
  EXPECT_EQ(fetches, 0);
  // The metanode is gone and becoming it fails: that error, nothing held.
  becomeErr = E_NOSPC;
  EXPECT_EQ(m.accessIndirectBlock(1361 * 5, 1, &ibdP), E_NOSPC);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(m.indAccessFlag, 0);
  ibdP = cached(m, 1, 5);
  ASSERT_NE(ibdP, nullptr);
  m.releaseIndirectBlock(ibdP);
  // It succeeds: the access starts over on the metanode road.
  becomeErr = E_OK;
  ASSERT_EQ(m.accessIndirectBlock(1361 * 5, 1, &ibdP), E_OK);
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(becomes, 2);
  EXPECT_TRUE(ibdP->isValid());
  EXPECT_EQ(ibdP->getIndIndex(), 5);
  m.releaseIndirectBlock(ibdP);

  // Not the metanode, which has no such block: with option 1 a hole and
  // the descriptor gone; with option 3 it stays, empty and valid.  A
  // fetched image is clean.
  active = false;
  mnodeClientAnswers.getSubIndirectBlock = [](FileMetadata *, int64_t, int, int, char *) -> Errno { return 34; };
  EXPECT_EQ(m.accessIndirectBlock(1361 * 9, 1, &ibdP), E_HOLE);
  EXPECT_EQ(cached(m, 1, 9), nullptr);
  ASSERT_EQ(m.accessIndirectBlock(1361 * 9, 3, &ibdP), E_OK);
  EXPECT_TRUE(ibdP->isValid());
  EXPECT_TRUE(slotOf(m, ibdP, 0).isNULL());
  m.releaseIndirectBlock(ibdP);
  ibdP = cached(m, 1, 3);
  ASSERT_NE(ibdP, nullptr);
  ASSERT_EQ(ibdP->indDirty, 1u);
  m.releaseIndirectBlock(ibdP);
  const int dirty = m.dirtyIndBufs;
  mnodeClientAnswers.getSubIndirectBlock = [](FileMetadata *, int64_t, int, int, char *) -> Errno { return E_OK; };
  ASSERT_EQ(m.accessIndirectBlock(1361 * 3, 1, &ibdP), E_OK);
  EXPECT_EQ(ibdP->indDirty, 0u);
  EXPECT_EQ(m.dirtyIndBufs, dirty - 1);
  m.releaseIndirectBlock(ibdP);
  active = true;
}

TEST_F(BlockMapRoad, LookupGivesAddressesAndSubblocks)
{
  // Blocks 0, 1 and 5 of a 6-block file whose last block has 3 subblocks.
  FileMetadata &m = openFile(1, {3000, 3032, 0, 0, 0, 3064}, 5 * kBlock + 1536, 3);
  ASSERT_EQ(m.getLastDataBlock(), 5);
  ASSERT_EQ(m.getSubblocksPerFileBlock(), 32);
  struct Case
  {
    int64_t block;
    int64_t sector;  // 0: null
    int subblocks;
  } cases[] = {{0, 3000, 32}, {1, 3032, 32}, {2, 0, 0}, {5, 3064, 3}, {31, 0, 0}, {32, 0, 0}, {1000000, 0, 0}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.block);
    fsDiskAddr a;
    int32_t limit = 99;
    uint32_t resolve = 1;
    ASSERT_EQ(m.retrieveDataBlockDiskAddr(c.block, &resolve, &a, &limit, 0), E_OK);
    if (c.sector == 0)
      EXPECT_TRUE(a.isNULL());
    else
      EXPECT_EQ(static_cast<const RepDiskAddr &>(a), on1(c.sector));
    EXPECT_EQ(a.nSubblocks, c.subblocks);
    EXPECT_EQ(limit, 0);
    // Left alone for a block no indirect block covers.
    EXPECT_EQ(resolve, c.block < 32 ? 0u : 1u);
  }
  EXPECT_EQ(m.getIndirectionLevel(), 1);

  // The pseudo block and a block past its slots: null, the slot not read
  // (its entry here is garbage).
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessIndirectBlock(0, 1, &ibdP), E_OK);
  fsDiskAddr a;
  ASSERT_EQ(m.getDataBlockDiskAddr(ibdP, m.dataPtrsPerInode, nullptr, &a, nullptr), E_OK);
  EXPECT_TRUE(a.isNULL());
  // A ditto slot: returned as the marker when not to be resolved; the
  // resolution is asked for otherwise.
  DiskAddrContainer dac;
  dac.init(dataOf(ibdP->bufferP.get()) +
             IndirectBlock::headerLen,
           kDa, 32);
  dac.setDA(2, *DiskAddr96::dittoDiskAddrP);
  uint32_t resolve = 0;
  ASSERT_EQ(m.getDataBlockDiskAddr(ibdP, 2, &resolve, &a, nullptr), E_OK);
  EXPECT_TRUE(a.isDITTO());
  EXPECT_EQ(a.nSubblocks, 0);
  EXPECT_EQ(resolve, 1u);
  resolve = 1;
  EXPECT_EQ(m.getDataBlockDiskAddr(ibdP, 2, &resolve, &a, nullptr), E_METADATA_NOT_SUPPORTED);
  EXPECT_EQ(resolve, 1u);
  dac.setDA(2, *DiskAddr96::invalidDiskAddrP);
  m.releaseIndirectBlock(ibdP);

  // Whether block 0's level-1 block may still lack an address.
  EXPECT_EQ(m.isIndBlockPossiblyNotAllocated(0), 1);  // the inode's own slots
  ASSERT_EQ(m.accessIndirectBlock(32, 3, &ibdP), E_OK);
  m.releaseIndirectBlock(ibdP);
  EXPECT_EQ(m.isIndBlockPossiblyNotAllocated(0), 0);
  EXPECT_EQ(m.isIndBlockPossiblyNotAllocated(1361), 1);

  // The replica to read: the first disk suspended gives 1; policy local
  // with equal access times gives 0.
  RepDiskAddr two;
  two.append(DiskAddr96(1, 3000));
  two.append(DiskAddr96(2, 3000));
  SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
  const int32_t status = d0->status;
  d0->status = Suspended;
  EXPECT_EQ(d.sg->getDiskIndexForRead(two), 1);
  d0->status = status;
  const int32_t policy = shSeg()->readReplicaPolicy;
  shSeg()->readReplicaPolicy = 1;
  d.sg->getDisk(0)->relAcctime = d.sg->getDisk(1)->relAcctime;
  EXPECT_EQ(d.sg->getDiskIndexForRead(two), 0);
  shSeg()->readReplicaPolicy = policy;

  // The pseudo-indirect block's size.
  StripeGroupDesc &g = d.sg->sgDesc;
  const int inodeSize = g.inodeSize;
  EXPECT_EQ(d.sg->getPseudoIndirectBlockSize(), 428);
  g.inodeSize = Inode::headerLen96 + 10 * 12;
  EXPECT_EQ(d.sg->getPseudoIndirectBlockSize(), 164);
  g.diskAddrSize = 6;
  g.inodeSize = Inode::headerLen48 + 21 * 6;
  EXPECT_EQ(d.sg->getPseudoIndirectBlockSize(), 172);
  g.diskAddrSize = kDa;
  g.inodeSize = inodeSize;
}

TEST_F(BlockMapRoad, SlotOfTwoReplicasIsClassified)
{
  // The inode's slots of a level-1 file hold two entries each here; the
  // table runs in both address widths.
  FileMetadata &m = openFile(1, {}, 8 * kBlock);
  StripeGroupDesc &g = d.sg->sgDesc;
  const int reps = m.inode.maxDataReplicas, perInode = m.dataPtrsPerInode;
  m.inode.maxDataReplicas = 2;
  m.dataPtrsPerInode = g.getDiskAddrsPerInode() / 2;
  const DiskAddr96 A(1, 3000), B(2, 5000), inv = *DiskAddr96::invalidDiskAddrP,
                   brk = *DiskAddr96::brokenDiskAddrP;
  // All ones in the disk word, but none of the three markers.
  const DiskAddr96 oddMarker(0xFFFFFFFFu, 7);
  struct Case
  {
    const char *what;
    DiskAddr96 e0, e1;
    Errno want;
    std::vector<DiskAddr96> replicas;
    bool broken;
  } cases[] = {
    {"two replicas", A, B, E_OK, {A, B}, false},
    {"the first unused", inv, B, E_OK, {B}, false},
    {"the second unused", A, inv, E_OK, {A}, false},
    {"a replica beside a broken entry", A, brk, E_OK, {A}, false},
    {"broken", brk, inv, E_OK, {}, true},
    {"a hole", inv, inv, E_OK, {}, false},
    {"the second names disk 0", A, DiskAddr96(0, 100), E_VALIDATE, {}, false},
    {"the second names disk 999", A, DiskAddr96(999, 100), E_VALIDATE, {}, false},
    {"an unknown marker names no disk", oddMarker, inv, E_VALIDATE, {}, false},
  };
  for (int width : {12, 6})
  {
    g.diskAddrSize = width;
    indBlockDesc *ibdP = nullptr;
    ASSERT_EQ(m.accessIndirectBlock(0, 1, &ibdP), E_OK);
    DiskAddrContainer dac;
    dac.init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, width, 2 * m.dataPtrsPerInode);
    for (const Case &c : cases)
    {
      SCOPED_TRACE(std::string(c.what) + (width == 6 ? ", 6-byte" : ", 12-byte"));
      // The odd marker is written as it would lie on disk: narrowing
      // refuses it.
      auto put = [&](int i, const DiskAddr96 &e) {
        char *p = dac.startP + i * width;
        if (!(e == oddMarker))
          dac.setDA(i, e);
        else if (width == 12)
          memcpy(p, &e, sizeof e);
        else
          memcpy(p, "\xFF\xFF\x00\x00\x00\x07", 6);
      };
      put(2, c.e0);
      put(3, c.e1);
      fsDiskAddr a;
      const size_t lines = errLogLines.size();
      // Failures leave the block held: the table goes on.
      EXPECT_EQ(m.getDataBlockDiskAddr(ibdP, 1, nullptr, &a, nullptr), c.want);
      EXPECT_EQ(errLogLines.size() > lines, c.want != E_OK);
      EXPECT_EQ(a.isBroken(), c.broken);
      EXPECT_EQ(a.nValidDiskAddrs, c.replicas.size());
      for (size_t i = 0; i < c.replicas.size() && i < a.nValidDiskAddrs; i++)
        EXPECT_EQ(a.da[i], c.replicas[i]);
      EXPECT_EQ(a.nSubblocks, c.replicas.empty() ? 0 : 32);
    }
    dac.setDA(2, inv);
    dac.setDA(3, inv);
    m.releaseIndirectBlock(ibdP);
  }
  g.diskAddrSize = kDa;
  m.inode.maxDataReplicas = static_cast<uint8_t>(reps);
  m.dataPtrsPerInode = perInode;
}

// A level-2 file whose level-1 block 0, on disk 1, names disk 999 in slot
// 4: the block is refused whole when it is read, for every slot, with the
// structure error of a block that failed its check (the lookup's own
// check of a cached block is the table above); the refused block is not
// kept, and once the disk holds a sound block the next lookup reads it.
TEST_F(BlockMapRoad, AddressNamingNoDiskIsRefused)
{
  const int64_t at = kFileMapStart + 4096;
  std::string blk(kIndBlock, '\0');
  reinterpret_cast<IndirectBlock *>(&blk[0])->buildEmpty(kIndBlock, kDa, GenNum(kGen), kFile, 0, 1, false);
  DiskAddrContainer dac;
  dac.init(&blk[IndirectBlock::headerLen], kDa, 1361);
  dac.setDA(4, DiskAddr96(999, 100));
  dac.setDA(5, DiskAddr96(2, 100));
  d.writeSectors(0, at, blk);
  FileMetadata &m = openFile(2, {at}, 10 * kBlock);

  fsDiskAddr a;
  const size_t lines = errLogLines.size();
  EXPECT_EQ(m.retrieveDataBlockDiskAddr(4, nullptr, &a, nullptr, 0), E_VALIDATE);
  EXPECT_TRUE(a.isNULL());
  EXPECT_EQ(m.retrieveDataBlockDiskAddr(5, nullptr, &a, nullptr, 0), E_VALIDATE);
  int entries = 0;
  for (size_t i = lines; i < errLogLines.size(); i++)
    entries += errLogLines[i].find("Error code 108.") != std::string::npos ? 1 : 0;
  EXPECT_EQ(entries, 2);
  // Nothing stays locked or cached: the sound block is read.
  dac.setDA(4, *DiskAddr96::invalidDiskAddrP);
  d.writeSectors(0, at, blk);
  ASSERT_EQ(m.retrieveDataBlockDiskAddr(5, nullptr, &a, nullptr, 0), E_OK);
  EXPECT_EQ(static_cast<const RepDiskAddr &>(a), [] {
    RepDiskAddr r;
    r.append(DiskAddr96(2, 100));
    return r;
  }());
}

TEST_F(BlockMapRoad, WalksFindTheNextBlockAndDataBlock)
{
  // A level-2 file: inode slot 3 -> level-1 block 3 (data slots 7 and 9
  // allocated, 12 broken), slot 6 -> level-1 block 6 (data slot 2); both
  // on disk 1.
  const int64_t at3 = kFileMapStart + 4096, at6 = kFileMapStart + 4096 + 64;
  auto leaf = [&](int64_t at, int64_t index, const std::vector<std::pair<int, int64_t>> &slots) {
    std::string blk(kIndBlock, '\0');
    reinterpret_cast<IndirectBlock *>(&blk[0])->buildEmpty(kIndBlock, kDa, GenNum(kGen), kFile, index, 1, false);
    DiskAddrContainer dac;
    dac.init(&blk[IndirectBlock::headerLen], kDa, 1361);
    for (auto [slot, sector] : slots)
      dac.setDA(slot, sector < 0 ? *DiskAddr96::brokenDiskAddrP : DiskAddr96(1, static_cast<uint64_t>(sector)));
    d.writeSectors(0, at, blk);
  };
  leaf(at3, 3, {{7, 9000}, {9, 9032}, {12, -1}});
  leaf(at6, 6, {{2, 9064}});
  const int64_t B3 = 3 * 1361, B6 = 6 * 1361;
  FileMetadata &m = openFile(2, {0, 0, 0, at3, 0, 0, at6}, (B6 + 100) * kBlock);

  // Forward from 0 past the null inode slots 0-2: block 3, not read.
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessNextIndBlock(1, 0, 1, &ibdP), E_OK);
  ASSERT_NE(ibdP, nullptr);
  EXPECT_EQ(ibdP->getIndIndex(), 3);
  EXPECT_FALSE(ibdP->isValid());
  EXPECT_EQ(static_cast<const RepDiskAddr &>(ibdP->assignedIndDA), on1(at3));
  m.releaseIndirectBlock(ibdP);
  // Backward from 5 past null slots 5 and 4: block 3 (cached now).
  ASSERT_EQ(m.accessNextIndBlock(1, 5, -1, &ibdP), E_OK);
  ASSERT_NE(ibdP, nullptr);
  EXPECT_EQ(ibdP->getIndIndex(), 3);
  m.releaseIndirectBlock(ibdP);
  // Forward from 4: block 6; past it: nothing; a cached block at the start
  // comes back whatever its pointer.
  ASSERT_EQ(m.accessNextIndBlock(1, 4, 1, &ibdP), E_OK);
  ASSERT_NE(ibdP, nullptr);
  EXPECT_EQ(ibdP->getIndIndex(), 6);
  m.releaseIndirectBlock(ibdP);
  ASSERT_EQ(m.accessNextIndBlock(1, 7, 1, &ibdP), E_OK);
  EXPECT_EQ(ibdP, nullptr);
  ASSERT_EQ(m.accessNextIndBlock(1, 2, -1, &ibdP), E_OK);
  EXPECT_EQ(ibdP, nullptr);
  EXPECT_EQ(m.indAccessFlag, 0);

  // The next allocated (or broken) data block.
  struct Case
  {
    int64_t after, want;
  } cases[] = {{B3 + 6, B3 + 7}, {B3 + 7, B3 + 9},  {B3 + 9, B3 + 12}, {B3 + 12, B6 + 2},
               {0, B3 + 7},      {-1, B3 + 7},      {B6 + 2, -1}};
  for (const Case &c : cases)
    EXPECT_EQ(m.nextDataBlock(c.after), c.want) << c.after;
  // Not beyond the last data block.
  m.lastDataBlock = B3 + 8;
  EXPECT_EQ(m.nextDataBlock(B3 + 7), -1);
  m.lastDataBlock = B6 + 99;
  // A file without a block map.
  IB_indirectionLevel.set(m.inode.statusLevel, 0);
  EXPECT_EQ(m.nextDataBlock(0), -1);
  IB_indirectionLevel.set(m.inode.statusLevel, 2);
}

// A tree whose top block left the cache: the walk that climbs to it, and
// the flush of a level-1 file's inode addresses, fail with an error (the
// daemon stopped on an assertion before); nothing is changed.
TEST_F(BlockMapRoad, WalkThatFindsNoTopBlockFails)
{
  const ByteRange whole{0, ~0ULL};
  indBlockDesc *ibdP = nullptr;
  FileMetadata &one = openFile(1, {3000}, kBlock);
  dropDescriptor(one, one.pseudoIbdP.get());
  EXPECT_EQ(one.accessIndirectBlock(0, 0, &ibdP), E_IO);
  EXPECT_EQ(one.flushIndirects(0, whole), E_IO);
  EXPECT_EQ(one.getIndirectionLevel(), 1);

  // Level 2, neither level-1 block 0 nor the top cached.
  FileMetadata &two = openFile(1, {3000}, kBlock);
  ASSERT_EQ(two.accessIndirectBlock(32, 3, &ibdP), E_OK);
  two.releaseIndirectBlock(ibdP);
  ASSERT_EQ(two.getIndirectionLevel(), 2);
  indBlockDesc *l1 = cached(two, 1, 0);
  ASSERT_NE(l1, nullptr);
  l1->unlockInd();
  dropDescriptor(two, l1);
  dropDescriptor(two, two.pseudoIbdP.get());
  for (int64_t block : {0, 5000})
    EXPECT_EQ(two.accessIndirectBlock(block, 1, &ibdP), E_IO) << block;
  EXPECT_EQ(two.accessParentIndBlock(1, 0, 0x02, &ibdP), E_IO);
  EXPECT_EQ(two.getIndirectionLevel(), 2);
}

// A one-block file of level 2 lowered to level 1 by the removal of its
// surplus blocks: a lookup that comes meanwhile (lookups hold the access
// flag, not the flush) waits until the new top and level are in place,
// and then finds the level-1 tree.  Before, it walked the old tree while
// the top changed under it.
TEST_F(BlockMapRoad, LoweringToOneLevelKeepsLookupsOut)
{
  static FileMetadata *lowered = nullptr;
  static bool lookupDone = false;
  static Errno lookupErr = E_OK;
  static std::unique_ptr<Job> lookup;
  FileMetadata &m = openFile(1, {3000}, kBlock);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessIndirectBlock(32, 3, &ibdP), E_OK);
  m.releaseIndirectBlock(ibdP);
  ASSERT_EQ(m.getIndirectionLevel(), 2);
  lowered = &m;
  lookupDone = false;
  // The dirty level-1 block is written first: the lookup starts then.
  FileMetadata::indWriteHookP = [](FileMetadata *fmP, indBlockDesc *) {
    if (fmP != lowered || lookup != nullptr)
      return;
    lookup = std::make_unique<Job>([] {
      indBlockDesc *p = nullptr;
      lookupErr = lowered->accessIndirectBlock(2000, 1, &p);
      if (lookupErr == E_OK)
        lowered->releaseIndirectBlock(p);
      __atomic_store_n(&lookupDone, true, __ATOMIC_SEQ_CST);
    });
    lookup->start();
    EXPECT_TRUE(eventually([] {
      return __atomic_load_n(&lookupDone, __ATOMIC_SEQ_CST) ||
             __atomic_load_n(&lowered->metadataCond.waitCount, __ATOMIC_ACQUIRE) == 1;
    }));
    EXPECT_FALSE(__atomic_load_n(&lookupDone, __ATOMIC_SEQ_CST)) << "the lookup ran while the tree changed";
  };
  Errno err = m.fixIndirects();
  FileMetadata::indWriteHookP = nullptr;
  ASSERT_EQ(err, E_OK);
  ASSERT_NE(lookup, nullptr);
  lookup->done.wait();
  lookup.reset();
  EXPECT_EQ(lookupErr, E_HOLE);
  EXPECT_EQ(m.getIndirectionLevel(), 1);
  ASSERT_NE(m.pseudoIbdP.get(), nullptr);
  EXPECT_EQ(m.pseudoIbdP->getIndLevel(), 1);
  EXPECT_EQ(slotOf(m, m.pseudoIbdP.get(), 0), on1(3000));
  EXPECT_EQ(cached(m, 2, 0), nullptr);
  EXPECT_EQ(m.indAccessFlag, 0);
}

// The child of the crash test below: on the parent's disks, a level-3
// file whose level-2 block 1 gets a new pointer in slot 5 with the trigger
// armed; the level-2 block's address goes to the file the parent names.
TEST_F(BlockMapRoad, KilledAfterChildPointerChild)
{
  const char *out = getenv("KOVA_BLOCKMAP_OUT");
  if (getenv("KOVA_BLOCKMAP_CHILD") == nullptr || out == nullptr)
    GTEST_SKIP() << "run by KilledAfterChildPointerReplaysIntoTheParent";
  FileMetadata &m = openFile(2, {}, 0);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessIndirectBlock(1366LL * 1361, 3, &ibdP), E_OK);
  m.releaseIndirectBlock(ibdP);
  indBlockDesc *l2 = cached(m, 2, 1);
  ASSERT_NE(l2, nullptr);
  FILE *f = fopen(out, "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%d %llu\n", l2->assignedIndDA.da[0].getDiskNum(),
          static_cast<unsigned long long>(l2->assignedIndDA.da[0].getSector()));
  fclose(f);
  m.releaseIndirectBlock(l2);
  TriggerPoint::arm("IndirectChildPtrForceAndKill", 1);
  (void)m.updateChildPointer(1, 1366, on1(123456));
  ADD_FAILURE() << "the daemon was not stopped";
}

TEST_F(BlockMapRoad, KilledAfterChildPointerReplaysIntoTheParent)
{
  closeAll();
  d.formatLog(12, {1, 2});  // a fresh log for the child
  d.tearDown(false);
  std::string out = paths[0] + ".addr";
  std::string env = "KOVA_BLOCKMAP_CHILD=" + paths[0] + " " + paths[1];
  setenv("KOVA_BLOCKMAP_OUT", out.c_str(), 1);
  int status = runChildTest(env, "BlockMapRoad.KilledAfterChildPointerChild");
  unsetenv("KOVA_BLOCKMAP_OUT");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), EXIT_TRIGGER);
  int disk = 0;
  unsigned long long sector = 0;
  FILE *f = fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%d %llu", &disk, &sector), 2);
  fclose(f);
  unlink(out.c_str());

  openDisks(false, false);
  ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), true);
  EXPECT_EQ(r.openErr, E_OK);
  EXPECT_EQ(r.recoverErr, E_OK);
  // Slot 5 of the level-2 block on its disk: the new address.
  std::string blk = d.readSectors(disk - 1, static_cast<int64_t>(sector), kIndBlock / 512);
  RepDiskAddr got;
  got.getFromArray(reinterpret_cast<const DiskAddr96 *>(blk.data() + IndirectBlock::headerLen), 5, 1, kDa);
  EXPECT_EQ(got, on1(123456));
  EXPECT_EQ(reinterpret_cast<const IndirectBlock *>(blk.data())->ibLevel, 1);
}

}  // namespace
