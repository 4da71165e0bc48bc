// The file metadata object and the indirect-block descriptor cache, on
// daemon threads over a segment in plain memory: an open file with its
// metadata in the segment, the real descriptor table (class 6), the
// creation of descriptors, stealing and recycling them, reservations,
// buffer steals and the walk of a file's list; the golden inode image
// exported through the file's metadata.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "qx/fs/IndBlockKey.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/metadata/tests/indBlockTestSupport.h"
#include "qx/kernext/kxStructSizes.h"
#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

const uint32_t kInode = 4711;

// What the steered stand-ins saw.
struct Seen
{
  int writes = 0;
  Errno writeErr = E_OK;
  int freedBlocks = 0;
};
Seen seen;

class IndBlockCacheTest : public LockMgrTest
{
 protected:
  void SetUp() override
  {
    LockMgrTest::SetUp();
    freshIndBlockTable();
    indBlockDesc::clockNow = [] { return now; };
    indBlockDesc::pauseFor = [](const HiResTime &t, const char *) {
      pauses.push_back(t);
      now = now + t;
    };
    now = HiResTime(1000, 0);
    pauses.clear();
    seen = Seen();
    FileMetadata::writeIndirectAnswerP = [](FileMetadata *, indBlockDesc *, int) {
      seen.writes++;
      return seen.writeErr;
    };
    fileCacheCalls.freeExtraBlock = [](uint8_t *) { seen.freedBlocks++; };
    ofP = newOpenFile(kInode, 0);
  }

  void TearDown() override
  {
    FileMetadata::writeIndirectAnswerP = nullptr;
    LockMgrTest::TearDown();
  }

  OpenFile *newOpenFile(uint32_t inodeNum, uint32_t snapId) { return newTestOpenFile(&sg, inodeNum, snapId); }

  FileMetadata &md() { return ofP->metadata; }

  // A descriptor of the file, created and unlocked again (linked, idle).
  indBlockDesc *linked(int level, int64_t block)
  {
    indBlockDesc *ibdP = nullptr;
    unsigned created = 0;
    EXPECT_EQ(md().getIndirectDescriptor(level, block, LO_CREAT, &ibdP, &created), E_OK);
    EXPECT_EQ(created, 1u);
    if (ibdP != nullptr)
      ibdP->unlockInd();
    return ibdP;
  }

  // Whether (level, block) is cached for the file.
  bool isCached(int level, int64_t block)
  {
    indBlockDesc *ibdP = nullptr;
    Errno err = md().getIndirectDescriptor(level, block, 0, &ibdP, nullptr);
    if (err != E_OK)
    {
      EXPECT_EQ(err, E_NOENT);
      return false;
    }
    ibdP->unlockInd();
    return true;
  }

  std::vector<int64_t> listBlocks()
  {
    std::vector<int64_t> v;
    for (indBlockDesc *p = md().nextIndBlockP.get(); p != md().indBlockListP(); p = p->nextIndBlockP.get())
      v.push_back(p->getIndIndex());
    return v;
  }

  static HiResTime now;
  static std::vector<HiResTime> pauses;
  OpenFile *ofP = nullptr;
};
HiResTime IndBlockCacheTest::now;
std::vector<HiResTime> IndBlockCacheTest::pauses;

RepDiskAddr allocatedAddr()
{
  RepDiskAddr a;
  a.append(DiskAddr96(1, 0x100));
  return a;
}

// ---- The file metadata object

TEST(FileMetadataLayout, TheModuleTableReportsTheRealSizes)
{
  EXPECT_EQ(kxStructSizes[9], static_cast<int32_t>(sizeof(FileMetadata)));
  EXPECT_EQ(kxStructSizes[9], 664);
  EXPECT_EQ(kxStructSizes[11], 184);
}

TEST_F(IndBlockCacheTest, InitResetsTheObjectAndKeysTheFilesDescriptors)
{
  OpenFile *snapP = newOpenFile(12, 3);
  FileMetadata &m = snapP->metadata;
  EXPECT_EQ(m.indBlockHashKey1, (3u << 16) | 7u);
  EXPECT_EQ(m.getInodeStatus(), INODE_INVALID);
  EXPECT_EQ(m.getFileSize(), -1);
  EXPECT_EQ(m.inode.nFullBlocks, -1);
  EXPECT_EQ(m.getGeneration().get(), 0xFFFFFFFFu);
  EXPECT_EQ(m.inode.filesetId, 0xFFFFFFFFu);
  EXPECT_EQ(m.inode.hdrComplete, civNone);
  EXPECT_TRUE(m.indBlockListEmpty());
  EXPECT_EQ(m.getLastDataBlock(), -1);
  EXPECT_EQ(m.getFragmentSubblocks(), -1);
  EXPECT_EQ(m.getDataBytesPerFileBlock(), -1);
  EXPECT_EQ(m.indPtrsPerIndirectBlock, -1);
  EXPECT_EQ(m.flushVersion, 1u);
  EXPECT_EQ(m.restrictedAllocationDisk, -1);
  EXPECT_EQ(m.fetchStats.prefetchIndex, -1);
  EXPECT_EQ(m.getFilesetId(), -1);

  // A header restored from the compacted form stays; everything else is
  // reset.  A civCompleteX header gives its blocks back exactly once.
  m.inode.hdrComplete = civCompleteX;
  m.inode.fileSize = 5;
  m.inodeDirtyCount = 9;
  m.dirtyIndBufs = 2;
  m.init(true, 7);
  EXPECT_EQ(m.inode.hdrComplete, civCompleteX);
  EXPECT_EQ(m.getFileSize(), 5);
  EXPECT_EQ(m.inodeDirtyCount, 0u);
  EXPECT_EQ(m.dirtyIndBufs, 0);
  EXPECT_EQ(seen.freedBlocks, 0);
  m.init(false, 7);
  EXPECT_EQ(seen.freedBlocks, 1);
  EXPECT_EQ(m.inode.hdrComplete, civNone);
  m.init(false, 7);
  EXPECT_EQ(seen.freedBlocks, 1);
}

TEST_F(IndBlockCacheTest, InvalidationsDropWhatTheySay)
{
  FileMetadata &m = md();
  m.inode.hdrComplete = civCompleteX;
  m.inode.objectVersion = 5;
  m.inode.generation = GenNum(0x00012345);
  m.invalidateInodePtrs();
  EXPECT_EQ(m.inode.hdrComplete, civHeader);
  EXPECT_EQ(seen.freedBlocks, 1);
  EXPECT_EQ(m.inode.objectVersion, 5u);
  m.invalidateInodeGeneration();
  EXPECT_EQ(m.getGeneration().get(), 0xFFFFFFFFu);
  m.invalidateInodeHeader();
  EXPECT_EQ(m.inode.hdrComplete, civNone);
  EXPECT_EQ(m.getInodeStatus(), 7);
  EXPECT_EQ(m.inode.objectVersion, 0u);
  EXPECT_EQ(seen.freedBlocks, 1);
}

TEST_F(IndBlockCacheTest, InodeFlagsOutsideTheFileSystemLayer)
{
  struct
  {
    const InodeBits *bit;
    bool inPlaceByte;
    uint32_t inner, outer;
  } cases[] = {
    {&IB_exposed, false, IF_exposed, 0x40000000u},
    {&IB_illReplicated, false, IF_illReplicated, 0x20000000u},
    {&IB_unbalanced, false, IF_unbalanced, 0x10000000u},
    {&IB_dataUpdateMiss, false, IF_dataUpdateMiss, 0x08000000u},
    {&IB_metaUpdateMiss, false, IF_metaUpdateMiss, 0x04000000u},
    {&IB_illPlaced, true, IF_illPlaced, 0x02000000u},
  };
  for (const auto &c : cases)
  {
    md().inode.flagBits = 0;
    md().inode.placeBits = 0;
    c.bit->set(c.inPlaceByte ? md().inode.placeBits : md().inode.flagBits, 1);
    EXPECT_EQ(md().inodeFlagsFromHeader(), c.inner);
    EXPECT_EQ(md().getInodeFlags(), c.outer);
  }
}

TEST_F(IndBlockCacheTest, DirtyingASnapshotFilesInodeNeedsAnAllocatedAddress)
{
  OpenFile *snapP = newOpenFile(12, 3);
  FileMetadata &m = snapP->metadata;
  m.setInodeDirty();  // header not valid: no check
  EXPECT_EQ(m.inodeDirtyCount, 1u);
  m.inode.hdrComplete = civHeader;
  IB_status.set(m.inode.statusLevel, INODE_USERFILE);
  EXPECT_DEATH(m.setInodeDirtyAndVerify(0), quoted("inodeDAm.isALLOC()"));
  m.inodeDAm.recDA = allocatedAddr();
  m.setInodeDirtyAndVerify(0);
  EXPECT_EQ(m.inodeDirtyCount, 2u);
}

// The golden image of a 512-byte inode with 12-byte addresses, exported
// through the file's metadata.
TEST_F(IndBlockCacheTest, TheGoldenInodeImageIsExportedThroughTheFilesMetadata)
{
  auto *d = const_cast<StripeGroupDesc *>(sg.getSGDescP());
  d->inodeSize = 512;
  d->diskAddrSize = 12;
  CachedInodeHeader &h = md().inode;
  h.clear();
  h.objectVersion = 0x0102030405060708ull;
  IB_status.set(h.statusLevel, INODE_USERFILE);
  IB_indirectionLevel.set(h.statusLevel, 2);
  IB_fblockSize.set(h.flagBits, 5);
  IB_exposed.set(h.flagBits, 1);
  IB_metaUpdateMiss.set(h.flagBits, 1);
  h.checksum = 0x42;
  h.fileSize = 10000;
  h.generation = GenNum(0x00012345);
  h.mode = 0100644;
  h.extendedAcl = 5;
  h.var.inlineAddrs[0] = DiskAddr96(3, 0x1000);
  h.var.inlineAddrs[1] = DiskAddr96(4, 0x2000);
  std::vector<uint8_t> img(512, 0xEE);
  md().copyInodeHeader(reinterpret_cast<Inode *>(img.data()), 0);
  std::vector<uint8_t> want(512, 0xEE);
  std::vector<uint8_t> head = {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0, 0xB1, 0, 0, 0, 0, 0x42};
  std::copy(head.begin(), head.end(), want.begin());
  for (int i = 16; i < 128; i++)
    want[i] = 0;
  want[22] = 0x27;
  want[23] = 0x10;
  want[64] = 0x00;
  want[65] = 0x01;
  want[66] = 0x23;
  want[67] = 0x45;
  want[68] = 0x00;
  want[69] = 0x00;
  want[70] = 0x81;
  want[71] = 0xA4;
  want[99] = 5;
  // Addresses are stored big-endian: disk number word, sector high, low.
  std::vector<uint8_t> slots = {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0x20, 0};
  std::copy(slots.begin(), slots.end(), want.begin() + 128);
  EXPECT_EQ(img, want);
}

// ---- Descriptors: creation, stealing and recycling

TEST_F(IndBlockCacheTest, CreatingADescriptorLinksItAtTheTailOfTheFilesList)
{
  int change = md().indChangeCount;
  indBlockDesc *a = linked(1, 5);
  indBlockDesc *b = linked(2, (int64_t(1) << 56) - 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(listBlocks(), (std::vector<int64_t>{5, (int64_t(1) << 56) - 1}));
  EXPECT_EQ(md().indChangeCount, change + 2);
  EXPECT_EQ(indBlockDesc::cachedCount, 2);
  EXPECT_TRUE(a->cached);
  EXPECT_EQ(a->key.w[0], md().indBlockHashKey1);
  EXPECT_EQ(a->key.w[1], kInode);
  EXPECT_EQ(b->getIndLevel(), 2);
  EXPECT_EQ(a->ofP.get(), ofP);
  // Found again, not created; a block never created is not there.
  indBlockDesc *again = nullptr;
  unsigned created = 9;
  ASSERT_EQ(md().getIndirectDescriptor(1, 5, LO_CREAT, &again, &created), E_OK);
  EXPECT_EQ(again, a);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(again->indLockMode, lm_lx);
  // Held by one thread: another request without waiting is refused.
  indBlockDesc *other = nullptr;
  Job j([&] { EXPECT_EQ(md().getIndirectDescriptor(1, 5, LK_NOWAIT, &other, nullptr), E_WOULDBLOCK); });
  j.start();
  j.done.wait();
  EXPECT_EQ(other, nullptr);
  again->unlockInd();
  EXPECT_FALSE(isCached(1, 6));
  EXPECT_EQ(indBlockDesc::cachedCount, 2);
}

TEST_F(IndBlockCacheTest, ADescriptorIsStolenFirstOnlyAtTheLimitPlusThePseudoCount)
{
  indBlockDesc::cacheLimit = 3;
  indBlockDesc::pseudoCount = 1;
  for (int i = 0; i < 3; i++)
    linked(1, i);
  // One below the limit plus the pseudo count: nothing stolen.
  linked(1, 3);
  EXPECT_EQ(indBlockDesc::cachedCount, 4);
  EXPECT_EQ(listBlocks(), (std::vector<int64_t>{0, 1, 2, 3}));
  // At it: the oldest descriptor on the steal list goes first.
  linked(1, 4);
  EXPECT_EQ(indBlockDesc::cachedCount, 4);
  EXPECT_EQ(listBlocks(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(isCached(1, 0));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(IndBlockCacheTest, RecyclingSkipsALockedDescriptorAndKeepsOneWhoseWriteFails)
{
  indBlockDesc::cacheLimit = 3;
  indBlockDesc *first = linked(1, 0);
  indBlockDesc *second = linked(1, 1);
  linked(1, 2);
  // The first is locked by this thread; the second is dirty and its write
  // fails.
  indBlockDesc *held = nullptr;
  ASSERT_EQ(md().getIndirectDescriptor(1, 0, 0, &held, nullptr), E_OK);
  ASSERT_EQ(held, first);
  second->indDirty = 1;
  second->assignedIndDA = fsDiskAddr();
  static_cast<RepDiskAddr &>(second->assignedIndDA) = allocatedAddr();
  md().dirtyIndBufs = 1;
  seen.writeErr = E_IO;
  linked(1, 3);
  EXPECT_EQ(seen.writes, 1);
  EXPECT_EQ(listBlocks(), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->indDirty, 1u);
  EXPECT_EQ(md().dirtyIndBufs, 1);
  EXPECT_EQ(second->indLockMode, lm_nl);
  EXPECT_EQ(second->lockNoWait(), E_OK);  // unlocked again
  second->unlockInd();
  held->unlockInd();

  // Once the write succeeds the dirty descriptor is written, cleaned and
  // unlinked.
  seen.writeErr = E_OK;
  second->mutex.acquire();
  second->cacheObjHoldM();  // as the steal does
  second->mutex.release();
  second->recycleIndBlockDesc(0);
  EXPECT_EQ(seen.writes, 2);
  EXPECT_EQ(md().dirtyIndBufs, 0);
  EXPECT_EQ(second->indDirty, 0u);
  EXPECT_FALSE(second->cached);
  EXPECT_TRUE(second->assignedIndDA.isNULL());
  EXPECT_FALSE(second->isValid());
  second->mutex.acquire();
  second->cacheObjReleM();
  EXPECT_EQ(listBlocks(), (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(indBlockDesc::cachedCount, 2);
}

TEST_F(IndBlockCacheTest, WithNothingToStealTheSearchPausesFromPassFiveAndGivesUpAtPassSix)
{
  indBlockDesc::cacheLimit = 3;
  indBlockDesc::cachedCount = 5;
  EXPECT_EQ(indBlockDesc::stealDescriptor(), E_NOMEM);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].tv_sec, 0u);
  EXPECT_EQ(pauses[0].tv_nsec, 50000000u);

  indBlockDesc::cachedCount = 0;
}

TEST_F(IndBlockCacheTest, ASearchThatNeverFindsADescriptorEndsAfterTwentyTwoMinutes)
{
  // The new descriptor itself, locked by its creator, keeps the steal list
  // from emptying; the pauses advance the injected clock.
  indBlockDesc::cacheLimit = 3;
  indBlockDesc::cachedCount = 4;
  EXPECT_DEATH(
    {
      indBlockDesc *ibdP = nullptr;
      (void)md().getIndirectDescriptor(1, 9, LO_CREAT, &ibdP, nullptr);
    },
    quoted("More than 22 minutes searching for an indirect block descriptor to steal"));
  indBlockDesc::cachedCount = 0;
}

TEST_F(IndBlockCacheTest, TheTwoHundredFiftySeventhReservationWaits)
{
  indBlockDesc::GetDescriptorReservation(254);
  indBlockDesc::GetDescriptorReservation(2);  // exactly 256: no wait
  EXPECT_EQ(indBlockDesc::nDescRsvCur, 256);
  bool got = false;
  Job j([&] {
    indBlockDesc::GetDescriptorReservation(1);
    __atomic_store_n(&got, true, __ATOMIC_SEQ_CST);
  });
  j.start();
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&indBlockDesc::descRsvCond.waitCount, __ATOMIC_ACQUIRE) == 1; }));
  EXPECT_FALSE(__atomic_load_n(&got, __ATOMIC_SEQ_CST));
  indBlockDesc::ReleaseDescriptorReservation(2);
  j.done.wait();
  EXPECT_TRUE(got);
  EXPECT_EQ(indBlockDesc::nDescRsvCur, 255);
  indBlockDesc::ReleaseDescriptorReservation(255);
  EXPECT_EQ(indBlockDesc::nDescRsvCur, 0);
  EXPECT_DEATH(indBlockDesc::ReleaseDescriptorReservation(1), quoted("nDescRsvCur >= n"));
}

// One thread of a file at a time holds its access flag: a second one
// sleeps until the first gives it back, and many threads taking it in
// turn never overlap and never miss a wake-up.
TEST_F(IndBlockCacheTest, TheAccessFlagAdmitsOneThreadOfAFileAtATime)
{
  md().acquireIndAccessFlag();
  bool got = false;
  Job waiter([&] {
    md().acquireIndAccessFlag();
    __atomic_store_n(&got, true, __ATOMIC_SEQ_CST);
    md().releaseIndAccessFlag();
  });
  waiter.start();
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&md().metadataCond.waitCount, __ATOMIC_ACQUIRE) == 1; }));
  EXPECT_FALSE(__atomic_load_n(&got, __ATOMIC_SEQ_CST));
  md().releaseIndAccessFlag();
  waiter.done.wait();
  EXPECT_TRUE(got);
  EXPECT_EQ(md().indAccessFlag, 0);

  const int kThreads = 4, kTurns = 20000;
  int inside = 0, overlaps = 0;
  long turns = 0;  // changed only while the flag is held
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < kThreads; t++)
    jobs.push_back(std::make_unique<Job>([&] {
      for (int i = 0; i < kTurns; i++)
      {
        md().acquireIndAccessFlag();
        if (__atomic_add_fetch(&inside, 1, __ATOMIC_SEQ_CST) != 1)
          __atomic_add_fetch(&overlaps, 1, __ATOMIC_SEQ_CST);
        turns++;
        __atomic_sub_fetch(&inside, 1, __ATOMIC_SEQ_CST);
        md().releaseIndAccessFlag();
      }
    }));
  for (auto &j : jobs)
    ASSERT_NE(j->start(), nullptr);
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(turns, static_cast<long>(kThreads) * kTurns);
  EXPECT_EQ(md().indAccessFlag, 0);
  EXPECT_DEATH(md().releaseIndAccessFlag(), quoted("indAccessFlag"));
}

// ---- Buffer steals

TEST_F(IndBlockCacheTest, BufferSteals)
{
  struct Case
  {
    const char *what;
    int level;
    bool dirty, cleanOnly, pseudo, mapped, otherBuffer;
    Errno want;
    bool detached;
  } cases[] = {
    {"clean block", 2, false, false, false, false, false, E_OK, true},
    {"clean-only on a dirty block", 2, true, true, false, false, false, E_BUSY, false},
    {"dirty block written first", 2, true, false, false, false, false, E_OK, true},
    {"pseudo block", 2, false, false, true, false, false, E_WOULDBLOCK, false},
    {"level 1 of a file mapped for writing", 1, false, false, false, true, false, E_WOULDBLOCK, false},
    {"level 2 of a file mapped for writing", 2, false, false, false, true, false, E_OK, true},
    {"buffer changed hands", 2, false, false, false, false, true, E_NOENT, false},
  };
  int64_t block = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    indBlockDesc *ibdP = linked(c.level, block++);
    // A buffer header as the page pool hands it out; the steal only
    // detaches it.
    void *mem = shSeg()->unpinnedMallocPool.shAlloc(sizeof(Buffer), mdShort, muGeneral, nullptr, "test buffer");
    ASSERT_NE(mem, nullptr);
    memset(mem, 0, sizeof(Buffer));
    auto *bufP = static_cast<Buffer *>(mem);
    bufP->setMemArea(Buffer::areaPagePool);
    ibdP->bufferP = bufP;
    ibdP->lk.obj_status = LkObj::valid;
    if (c.dirty)
    {
      ibdP->indDirty = 1;
      static_cast<RepDiskAddr &>(ibdP->assignedIndDA) = allocatedAddr();
      md().dirtyIndBufs = 1;
    }
    if (c.pseudo)
      md().pseudoIbdP = ibdP;
    ofP->mappedRW = c.mapped ? 1 : 0;
    Buffer *offered = c.otherBuffer ? reinterpret_cast<Buffer *>(0x1000) : bufP;
    uint16_t seq = 0;
    EXPECT_EQ(ibdP->stealIndirect(offered, c.cleanOnly, 1, &seq), c.want);
    EXPECT_EQ(ibdP->bufferP.get() == nullptr, c.detached);
    EXPECT_EQ(ibdP->isValid(), !c.detached);
    EXPECT_EQ(ibdP->indLockMode, lm_nl);
    if (c.dirty)
    {
      EXPECT_EQ(ibdP->indDirty != 0, c.want != E_OK);
    }
    md().pseudoIbdP = nullptr;
    ofP->mappedRW = 0;
    ibdP->bufferP = nullptr;
    ibdP->indDirty = 0;
    shSeg()->unpinnedMallocPool.shFree(mem, muGeneral);
  }

  // A locked descriptor is skipped with the refused lock; one being
  // flushed is busy without a lock.
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(md().getIndirectDescriptor(3, 0, LO_CREAT, &ibdP, nullptr), E_OK);
  Errno other = E_OK;
  Job j([&] { other = ibdP->stealIndirect(nullptr, 0, 1, nullptr); });
  j.start();
  j.done.wait();
  EXPECT_EQ(other, E_WOULDBLOCK);
  ibdP->unlockInd();
  ibdP->beingFlushed = 1;
  EXPECT_EQ(ibdP->stealIndirect(nullptr, 0, 1, nullptr), E_WOULDBLOCK);
  ibdP->beingFlushed = 0;
}

// ---- The walk of a file's list

TEST_F(IndBlockCacheTest, TheWalkStartsOverWhenTheListChanges)
{
  linked(1, 0);
  indBlockDesc *b = linked(1, 1);
  linked(1, 2);
  indBlockIterator it;
  it.ibReset(md().indBlockListP(), &md().indChangeCount);
  std::vector<int64_t> walked;
  indBlockDesc *p = it.ibNext();
  ASSERT_NE(p, nullptr);
  walked.push_back(p->getIndIndex());
  p->mutex.acquire();
  p->cacheObjReleM();
  // The middle descriptor leaves the list: the walk restarts.
  ASSERT_EQ(b->lockNoWait(), E_OK);
  b->cleanIndBlockDesc(0);
  b->unlockInd();
  while ((p = it.ibNext()) != nullptr)
  {
    walked.push_back(p->getIndIndex());
    p->mutex.acquire();
    p->cacheObjReleM();
  }
  EXPECT_EQ(walked, (std::vector<int64_t>{0, 0, 2}));
  EXPECT_EQ(indBlockDesc::cachedCount, 2);
}

TEST_F(IndBlockCacheTest, CleaningADirtyDescriptorOfAHealthyFileSystemStopsTheDaemon)
{
  indBlockDesc *ibdP = linked(1, 0);
  ASSERT_EQ(ibdP->lockNoWait(), E_OK);
  ibdP->indDirty = 1;
  EXPECT_DEATH(ibdP->cleanIndBlockDesc(0), quoted("!indDirty || isPanicked"));
  ibdP->indDirty = 0;
  ibdP->unlockInd();
}

TEST_F(IndBlockCacheTest, LevelsAndBlockNumbersOutsideTheKeyAreCallerFaults)
{
  indBlockDesc *ibdP = nullptr;
  EXPECT_DEATH((void)md().getIndirectDescriptor(0, 0, LO_CREAT, &ibdP, nullptr),
               quoted("indLevel > 0 && indLevel <= 0xFF"));
  EXPECT_DEATH((void)md().getIndirectDescriptor(256, 0, LO_CREAT, &ibdP, nullptr),
               quoted("indLevel > 0 && indLevel <= 0xFF"));
  EXPECT_DEATH((void)md().getIndirectDescriptor(1, int64_t(1) << 56, LO_CREAT, &ibdP, nullptr),
               quoted("(indIndex & 0xFF00000000000000ULL) == 0"));
}

}  // namespace
