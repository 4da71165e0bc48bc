// The block map's records written through the recovery log on disks that
// are regular files, the node stopped before it wrote the blocks, and the
// log replayed with the routines the file metadata registers: the
// indirect blocks and the inode on disk then hold what the live node held.
// Damaged records end the replay with 214.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/log/UpdateLogger.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int kLogInode = 55;
const uint32_t kLogGen = 0x00012345;
const int kIndSectors = 8;          // 4096-byte indirect blocks
const int64_t kBlockA = 1000;       // an indirect block on both disks
const int64_t kBlockB = 1100;       // a snapshot file's indirect block, disk 1
const int64_t kInodeSector = 900;   // the file's inode, both disks

RepDiskAddr logAddrOn(std::vector<int> disks, int64_t sector)
{
  RepDiskAddr r;
  for (int dn : disks)
    r.append(DiskAddr96(static_cast<uint32_t>(dn), static_cast<uint64_t>(sector)));
  return r;
}

uint32_t rawGen()
{
  uint32_t w;
  uint32_t be = HostToBe32(kLogGen);
  memcpy(&w, &be, 4);
  return w;
}

class BlockMapLogTest : public ::testing::Test
{
 public:
  void setUp(int daSize)
  {
    d.tearDown();
    d.setUp(512, 4096, daSize);
    d.sg->sgDesc.indirectBlockSize = 4096;
    ASSERT_EQ(FileMetadata::classInit(), E_OK);
    da = daSize;
    d.formatLog(4, {1, 2});
    a = logAddrOn({1, 2}, kBlockA);
    b = logAddrOn({1}, kBlockB);
    ino = logAddrOn({1, 2}, kInodeSector);
    // What the disks hold before: stale blocks, an inode of version 4.
    for (int disk = 0; disk < 2; disk++)
    {
      d.writeSectors(disk, kBlockA, std::string(4096, 'S'));
      d.writeSectors(disk, kInodeSector, inodeImage(4));
    }
    d.writeSectors(0, kBlockB, std::string(4096, 'T'));
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
  }
  void TearDown() override
  {
    if (lf != nullptr)
      closeLog(d.sg, lf);
    d.tearDown();
  }

  std::string inodeImage(uint64_t version)
  {
    std::string img(512, '\0');
    StoreBe64(&img[0], version);
    img[8] = static_cast<char>(1 | (2 << 3));  // a user file at level 2
    img[35] = 1;
    img[39] = 1;
    memcpy(&img[64], &kGenBe, 4);
    DiskAddrContainer dac;
    dac.init(&img[0] + Inode::getHeaderLen(d.sg), da, d.sg->sgDesc.getDiskAddrsPerInode());
    for (int i = 0; i < d.sg->sgDesc.getDiskAddrsPerInode(); i++)
      dac.setDA(i, *DiskAddr96::invalidDiskAddrP);
    StoreBe32(&img[12], CalcChecksum(img.data(), 512, 12));
    return img;
  }

  // The model: what the live node's blocks hold after each change.
  std::string emptyBlock(int64_t blockNum, int level, bool ditto)
  {
    std::string blk(4096, '\0');
    GenNum g(kLogGen);
    reinterpret_cast<IndirectBlock *>(&blk[0])->buildEmpty(4096, da, g, kLogInode, blockNum, level, ditto);
    return blk;
  }
  void setPtr(std::string &blk, int headerLen, int slot, int replicas, const RepDiskAddr &v)
  {
    v.putIntoArray(reinterpret_cast<DiskAddr96 *>(&blk[0] + headerLen), slot, replicas, da);
  }
  void sealInode(std::string &img, uint64_t version)
  {
    StoreBe64(&img[0], version);
    StoreBe32(&img[12], CalcChecksum(img.data(), 512, 12));
  }

  // ---- Writers of each record type
  int64_t create(int type, const RepDiskAddr &at, int32_t snap, int level, int64_t blockNum, int kind = SingleLogRec)
  {
    int64_t lsn = 0;
    EXPECT_EQ(lf->reserve(type, 0, 1), E_OK);
    if (type == SnapIndirectCreateLogRec)
      EXPECT_EQ(lf->append(type, kind, 0, 0, &lsn, "r244rg28", &at, kIndSectors, kLogInode, snap, &ino, rawGen(), level,
                           static_cast<long long>(blockNum)),
                E_OK);
    else
      EXPECT_EQ(lf->append(type, kind, 0, 0, &lsn, "r24rg28", &at, kIndSectors, kLogInode, &ino, rawGen(), level,
                           static_cast<long long>(blockNum)),
                E_OK);
    return lsn;
  }
  int64_t indPtr(int type, const RepDiskAddr &at, int level, int64_t blockNum, int slot, int replicas,
                 const RepDiskAddr &v, int kind = SingleLogRec)
  {
    int64_t lsn = 0;
    EXPECT_EQ(lf->reserve(type, 0, 1), E_OK);
    if (type == SnapIndirectPtrChange1LogRec || type == SnapIndirectPtrChange2LogRec)
      EXPECT_EQ(lf->append(type, kind, 0, 0, &lsn, "r244r2842r", &at, kIndSectors, kLogInode, 3, &ino, level,
                           static_cast<long long>(blockNum), slot, replicas, &v),
                E_OK);
    else
      EXPECT_EQ(lf->append(type, kind, 0, 0, &lsn, "r24r2842r", &at, kIndSectors, kLogInode, &ino, level,
                           static_cast<long long>(blockNum), slot, replicas, &v),
                E_OK);
    return lsn;
  }
  int64_t filePtr(int type, uint64_t version, int slot, int replicas, const RepDiskAddr &v, int kind = SingleLogRec)
  {
    int64_t lsn = 0;
    EXPECT_EQ(lf->reserve(type, 0, 1), E_OK);
    EXPECT_EQ(lf->append(type, kind, 0, 0, &lsn, "r2842r", &ino, 1, static_cast<long long>(version), slot, replicas,
                         &v),
              E_OK);
    return lsn;
  }
  int64_t size(int type, uint64_t version, int64_t fileSize, int64_t nFull, int subblocks, int kind = SingleLogRec)
  {
    int64_t lsn = 0;
    EXPECT_EQ(lf->reserve(type, 0, 1), E_OK);
    if (type == SnapFileSizeChangeLogRec)
      EXPECT_EQ(lf->append(type, kind, 0, 0, &lsn, "r288844", &ino, 1, static_cast<long long>(version),
                           static_cast<long long>(fileSize), static_cast<long long>(nFull), subblocks, 9),
                E_OK);
    else
      EXPECT_EQ(lf->append(type, kind, 0, 0, &lsn, "r28884", &ino, 1, static_cast<long long>(version),
                           static_cast<long long>(fileSize), static_cast<long long>(nFull), subblocks),
                E_OK);
    return lsn;
  }
  int64_t level(uint64_t version, int newLevel, int replicas, const RepDiskAddr &top)
  {
    int64_t lsn = 0;
    EXPECT_EQ(lf->reserve(FileIndLevelChangeLogRec, 0, 1), E_OK);
    EXPECT_EQ(lf->append(FileIndLevelChangeLogRec, SingleLogRec, 0, 0, &lsn, "r2822r", &ino, 1,
                         static_cast<long long>(version), newLevel, replicas, &top),
              E_OK);
    return lsn;
  }
  // Entries: a 32-bit slot index in this node's order, then the address
  // exported.
  std::string batchEntries(const std::vector<std::pair<uint32_t, RepDiskAddr>> &entries)
  {
    std::string v;
    for (const auto &e : entries)
    {
      char buf[64];
      memcpy(buf, &e.first, 4);
      int n = e.second.exportDA(buf + 4, static_cast<int>(sizeof buf) - 4, da);
      v.append(buf, static_cast<size_t>(4 + n));
    }
    return v;
  }
  int64_t batch(const RepDiskAddr &at, int64_t blockNum, int nEntries, const std::string &v, int kind = SingleLogRec)
  {
    int64_t lsn = 0;
    int vlen = static_cast<int>(v.size());
    EXPECT_EQ(lf->reserve(SnapIndirectBatchPtrChangeLogRec, vlen, 1), E_OK);
    EXPECT_EQ(lf->append(SnapIndirectBatchPtrChangeLogRec, kind, 0, vlen, &lsn, "r244r2822v", &at, kIndSectors,
                         kLogInode, 3, &ino, 1, static_cast<long long>(blockNum), 1, nEntries, vlen, v.data()),
              E_OK);
    return lsn;
  }

  void crash(int64_t lsn)
  {
    ASSERT_EQ(forceTo(lf, lsn), E_OK);
    closeLog(d.sg, lf);
    lf = nullptr;
  }
  Errno replay(InodeRecoveryList *listP)
  {
    ReplayResult r = replayLog(d.sg, logAt, false, 7, listP);
    if (r.openErr != E_OK)
      return r.openErr;
    EXPECT_EQ(r.needs, 1u);
    return r.recoverErr;
  }

  LogTestDisks d;
  int da = 12;
  RepDiskAddr a, b, ino;
  RepDiskAddr logAt = logAddrOn({1, 2}, kLogStart);
  LogFile *lf = nullptr;
  uint32_t kGenBe = HostToBe32(kLogGen);
};

TEST_F(BlockMapLogTest, TheTwelveRecordTypesAreRegisteredInOrder)
{
  setUp(12);
  const int order[12] = {30, 31, 32, 33, 34, 35, 43, 36, 39, 40, 41, 49};
  const int flags[12] = {1, 5, 5, 1, 1, 5, 5, 1, 1, 5, 1, 5};
  for (int i = 0; i < 12; i++)
  {
    const BlockMapLogFormat &f = BlockMapLogFormats[i];
    EXPECT_EQ(f.type, order[i]);
    EXPECT_EQ(f.flags, flags[i]) << f.name;
    const LogConfig::TypeDesc &t = LogConfig::typeDesc[f.type];
    ASSERT_NE(t.fmtP, nullptr) << f.name;
    EXPECT_STREQ(t.fmtP, f.layout);
    EXPECT_EQ(t.recoverRtnP, f.routine) << f.name;
    EXPECT_TRUE(t.resRequired);
    EXPECT_EQ(t.compound, (f.flags & LRF_COMPOUND) != 0) << f.name;
  }
  EXPECT_STREQ(blockMapLogFormat(49)->layout, "r244r2822v");
  EXPECT_STREQ(blockMapLogFormat(30)->layout, "r24rg28");
  EXPECT_STREQ(blockMapLogFormat(36)->layout, "r2822r");
}

// Every record type, in both address widths, replayed onto blocks the
// node never wrote.
TEST_F(BlockMapLogTest, ReplayWritesTheBlocksTheLiveNodeHeld)
{
  for (int daSize : {6, 12})
  {
    SCOPED_TRACE(daSize);
    setUp(daSize);
    RepDiskAddr v1 = logAddrOn({1}, 0x5000), v2 = logAddrOn({1, 2}, 0x6000), v3 = logAddrOn({2}, 0x7000);
    std::string wantA = emptyBlock(7, 1, false), wantB = emptyBlock(2, 2, true), wantIno = inodeImage(4);
    const int ih = Inode::getHeaderLen(d.sg);

    create(IndirectCreateLogRec, a, 0, 1, 7);
    create(SnapIndirectCreateLogRec, b, 3, 2, 2);
    indPtr(IndirectPtrChange1LogRec, a, 1, 7, 2, 1, v1);
    setPtr(wantA, 44, 2, 1, v1);
    indPtr(IndirectPtrChange2LogRec, a, 1, 7, 5, 2, v2);
    setPtr(wantA, 44, 5, 2, v2);
    indPtr(SnapIndirectPtrChange1LogRec, b, 2, 2, 0, 1, v3);
    setPtr(wantB, 44, 0, 1, v3);
    indPtr(SnapIndirectPtrChange2LogRec, b, 2, 2, 1, 1, v1);
    setPtr(wantB, 44, 1, 1, v1);
    filePtr(FilePtrChange1LogRec, 5, 1, 1, v1);
    setPtr(wantIno, ih, 1, 1, v1);
    filePtr(FilePtrChange2LogRec, 6, 3, 2, v2);
    setPtr(wantIno, ih, 3, 2, v2);
    size(FileSizeChangeLogRec, 7, 123456, 10, 3);
    StoreBe64(&wantIno[16], 123456);
    StoreBe64(&wantIno[24], 10);
    wantIno[11] = 3;
    size(SnapFileSizeChangeLogRec, 8, 200000, 12, 4);
    StoreBe64(&wantIno[16], 200000);
    StoreBe64(&wantIno[24], 12);
    wantIno[11] = 4;
    StoreBe32(&wantIno[88], 9);
    level(9, 3, 1, v3);
    setPtr(wantIno, ih, 0, 1, v3);
    for (int i = 1; i < d.sg->sgDesc.getDiskAddrsPerInode(); i++)
      setPtr(wantIno, ih, i, 1, RepDiskAddr());
    wantIno[8] = static_cast<char>(1 | (3 << 3));
    sealInode(wantIno, 9);
    int64_t lsn = batch(a, 7, 2, batchEntries({{8, v1}, {9, v3}}));
    setPtr(wantA, 44, 8, 1, v1);
    setPtr(wantA, 44, 9, 1, v3);
    crash(lsn);

    InodeRecoveryList list;
    ASSERT_EQ(replay(&list), E_OK);
    for (int disk = 0; disk < 2; disk++)
    {
      EXPECT_TRUE(d.readSectors(disk, kBlockA, kIndSectors) == wantA) << "block A replica " << disk;
      EXPECT_TRUE(d.readSectors(disk, kInodeSector, 1) == wantIno) << "inode replica " << disk;
    }
    EXPECT_TRUE(d.readSectors(0, kBlockB, kIndSectors) == wantB);
    // The golden bytes of the new block's header.
    std::string hdr = d.readSectors(0, kBlockA, 1).substr(0, 28);
    const uint8_t golden[28] = {0x11, 0x2D, 0xF3, 0x07, 0x00, 0x01, 0x23, 0x45, 0, 0, 0, 0, 0, 0, 0, 7,
                                0, 0, 0, 55, 0, 0, 0, 0x42, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(hdr.data(), golden, 28), 0);
    // The replicated block and inode went on the inode recovery list.
    EXPECT_NE(list.find(kLogInode, 0), nullptr);

    // A second replay writes the same bytes.
    ASSERT_EQ(replay(&list), E_OK);
    EXPECT_TRUE(d.readSectors(0, kBlockA, kIndSectors) == wantA);
    EXPECT_TRUE(d.readSectors(0, kInodeSector, 1) == wantIno);
  }
}

TEST_F(BlockMapLogTest, AnInodeIsChangedOnlyWhenItsVersionIsBelowTheLoggedOne)
{
  struct
  {
    uint64_t onDisk;
    bool applied;
  } cases[] = {{6, false}, {5, false}, {4, true}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.onDisk);
    setUp(12);
    std::string before = inodeImage(c.onDisk);
    for (int disk = 0; disk < 2; disk++)
      d.writeSectors(disk, kInodeSector, before);
    crash(size(FileSizeChangeLogRec, 5, 4096, 1, 8));
    ASSERT_EQ(replay(nullptr), E_OK);
    std::string after = d.readSectors(0, kInodeSector, 1);
    if (!c.applied)
      EXPECT_TRUE(after == before);
    else
    {
      EXPECT_EQ(LoadBe64(after.data()), 5u);
      EXPECT_EQ(LoadBe64(after.data() + 16), 4096u);
      EXPECT_EQ(LoadBe32(after.data() + 12), CalcChecksum(after.data(), 512, 12));
    }
  }
}

// A block written after a change carries a done record with a later LSN:
// the change is not applied again, and one logged after it is.
TEST_F(BlockMapLogTest, ARecordAtOrBelowItsBlocksDoneLsnIsNotApplied)
{
  setUp(12);
  ASSERT_NE(LogConfig::typeDesc[UpdateDoneLogRec].fmtP, nullptr);
  std::string blk = emptyBlock(7, 1, false);
  for (int disk = 0; disk < 2; disk++)
    d.writeSectors(disk, kBlockA, blk);
  RepDiskAddr v1 = logAddrOn({1}, 0x5000), v3 = logAddrOn({2}, 0x7000);
  indPtr(IndirectPtrChange2LogRec, a, 1, 7, 0, 1, v1);
  int64_t done = 0;
  ASSERT_EQ(lf->append(UpdateDoneLogRec, SingleLogRec, 0, 0, &done, "r", &a), E_OK);
  int64_t lsn = indPtr(IndirectPtrChange2LogRec, a, 1, 7, 1, 1, v3);
  crash(lsn);
  InodeRecoveryList list;
  ASSERT_EQ(replay(&list), E_OK);
  std::string want = blk;
  setPtr(want, 44, 1, 1, v3);
  EXPECT_TRUE(d.readSectors(0, kBlockA, kIndSectors) == want);
  EXPECT_TRUE(d.readSectors(1, kBlockA, kIndSectors) == want);
}

TEST_F(BlockMapLogTest, ACompoundRecordCutOffAtTheEndOfTheLogIsNotApplied)
{
  setUp(12);
  RepDiskAddr v1 = logAddrOn({1}, 0x5000);
  int64_t lsn = 0;
  ASSERT_EQ(lf->reserve(FilePtrChange1LogRec, 0, 2), E_OK);
  ASSERT_EQ(lf->append(FilePtrChange1LogRec, BeginCompoundRec, 0, 0, &lsn, "r2842r", &ino, 1, 5LL, 1, 1, &v1), E_OK);
  crash(lsn);
  std::string before = d.readSectors(0, kInodeSector, 1);
  ASSERT_EQ(replay(nullptr), E_OK);
  EXPECT_TRUE(d.readSectors(0, kInodeSector, 1) == before);
}

// Records whose fields are out of range end the replay with 214; the
// blocks stay as they were.
TEST_F(BlockMapLogTest, DamagedRecordsEndTheReplay)
{
  RepDiskAddr v1 = logAddrOn({1}, 0x5000);
  struct Case
  {
    const char *what;
    std::function<int64_t(BlockMapLogTest *)> write;
  } cases[] = {
    {"batch with bytes left over after its last entry",
     [&](BlockMapLogTest *t) { return t->batch(t->a, 7, 1, t->batchEntries({{8, v1}}) + std::string(2, '\0')); }},
    {"batch entry past the block",
     [&](BlockMapLogTest *t) { return t->batch(t->a, 7, 1, t->batchEntries({{100000, v1}})); }},
    {"129 subblocks", [&](BlockMapLogTest *t) { return t->size(FileSizeChangeLogRec, 5, 1, 1, 129); }},
    {"negative size", [&](BlockMapLogTest *t) { return t->size(FileSizeChangeLogRec, 5, -1, 1, 1); }},
    {"inode slot whose second replica passes the area",
     [&](BlockMapLogTest *t) {
       return t->filePtr(FilePtrChange2LogRec, 5, t->d.sg->sgDesc.getDiskAddrsPerInode() - 1, 2, v1);
     }},
    {"an address with more replicas than its pointer",
     [&](BlockMapLogTest *t) { return t->filePtr(FilePtrChange2LogRec, 5, 0, 1, logAddrOn({1, 2}, 0x5000)); }},
    {"a batch address with more replicas than its pointer",
     [&](BlockMapLogTest *t) { return t->batch(t->a, 7, 1, t->batchEntries({{8, logAddrOn({1, 2}, 0x5000)}})); }},
    {"three replicas", [&](BlockMapLogTest *t) { return t->filePtr(FilePtrChange2LogRec, 5, 0, 3, v1); }},
    {"indirect slot past the block",
     [&](BlockMapLogTest *t) {
       return t->indPtr(IndirectPtrChange2LogRec, t->a, 1, 7, t->d.sg->sgDesc.getDiskAddrsPerIndBlock(), 1, v1);
     }},
    {"level 32", [&](BlockMapLogTest *t) { return t->indPtr(IndirectPtrChange2LogRec, t->a, 32, 7, 0, 1, v1); }},
    {"creation of the wrong length",
     [&](BlockMapLogTest *t) {
       int64_t lsn = 0;
       EXPECT_EQ(t->lf->reserve(IndirectCreateLogRec, 0, 1), E_OK);
       EXPECT_EQ(t->lf->append(IndirectCreateLogRec, SingleLogRec, 0, 0, &lsn, "r24rg28", &t->a, 4, kLogInode, &t->ino,
                               rawGen(), 1, 7LL),
                 E_OK);
       return lsn;
     }},
    {"an unallocated principal address",
     [&](BlockMapLogTest *t) { return t->indPtr(IndirectPtrChange2LogRec, RepDiskAddr(), 1, 7, 0, 1, v1); }},
    {"level 37 of the inode", [&](BlockMapLogTest *t) { return t->level(5, 37, 1, v1); }},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    setUp(12);
    // The block exists on disk as the creation left it.
    std::string blk = emptyBlock(7, 1, false);
    for (int disk = 0; disk < 2; disk++)
      d.writeSectors(disk, kBlockA, blk);
    crash(c.write(this));
    EXPECT_EQ(replay(nullptr), E_VALIDATE);
    EXPECT_TRUE(d.readSectors(0, kBlockA, kIndSectors) == blk);
    EXPECT_TRUE(d.readSectors(0, kInodeSector, 1) == inodeImage(4));
  }
}

TEST_F(BlockMapLogTest, AnIndirectBlockThatNamesAnotherFileIsNotChanged)
{
  setUp(12);
  RepDiskAddr v1 = logAddrOn({1}, 0x5000);
  std::string other(4096, '\0');
  GenNum g(kLogGen);
  reinterpret_cast<IndirectBlock *>(&other[0])->buildEmpty(4096, 12, g, kLogInode + 1, 7, 1, false);
  for (int disk = 0; disk < 2; disk++)
    d.writeSectors(disk, kBlockA, other);
  crash(indPtr(IndirectPtrChange2LogRec, a, 1, 7, 0, 1, v1));
  // Refused on both copies as an indirect block, not as "other".
  const uint64_t refused = blockChecksRefused(bcIndirectBlock), others = blockChecksRefused(bcOther);
  testing::internal::CaptureStderr();
  EXPECT_EQ(replay(nullptr), E_VALIDATE);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(blockChecksRefused(bcIndirectBlock), refused + 2);
  EXPECT_EQ(blockChecksRefused(bcOther), others);
  EXPECT_TRUE(d.readSectors(0, kBlockA, kIndSectors) == other);
}

// ---- Buffers of a file's indirect blocks, the pseudo-indirect block and
// the log-wrap write, over the same disks and page pool.

class IndirectBufferTest : public BlockMapLogTest
{
 public:
  void prepare(uint32_t snapId, int indBlockSize)
  {
    setUp(12);
    d.sg->sgDesc.indirectBlockSize = indBlockSize;
    static bool once = false;
    if (!once)
    {
      once = true;
      alignas(indBlockDesc) static char space[sizeof(indBlockDesc)];
      auto *t = reinterpret_cast<indBlockDesc *>(space);
      SharedHashTab::initObjTab(objClassIndBlock, objTypeIndBlock,
                                static_cast<int>(reinterpret_cast<char *>(&t->lk) - space), 0);
      indBlockDesc::classInit();
    }
    // One table for the process (the segment outlives each test); each
    // test's file has keys of its own.
    if (IndBlockHashTabP == nullptr)
    {
      void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(IndBlockHashTab), mdPermanent, muGeneral, nullptr, "t");
      ASSERT_NE(p, nullptr);
      IndBlockHashTabP = new (p) IndBlockHashTab(16);
    }
    static uint16_t localId = 0;
    localId++;
    indBlockDesc::cachedCount = 0;
    indBlockDesc::pseudoCount = 0;
    void *f = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdPermanent, muGeneral, nullptr, "test file");
    ASSERT_NE(f, nullptr);
    ofP = new (f) OpenFile(47);
    ofP->key = ObjKey{{1, 2, static_cast<uint32_t>(kLogInode), snapId}};
    ofP->sgP = d.sg;
    ofP->holdCount = 1;
    ofP->metadata.init(false, localId);
    ofP->metadata.inode.generation = GenNum(kLogGen);
  }
  FileMetadata &md() { return ofP->metadata; }
  static std::string bytesOf(Buffer *bufP, int n)
  {
    return std::string(reinterpret_cast<const char *>(dataOf(bufP)),
                       static_cast<size_t>(n));
  }
  static bool allEntries(const std::string &blk, int from, int n, int daSize, const DiskAddr96 &m)
  {
    std::string want(reinterpret_cast<const char *>(&m), static_cast<size_t>(daSize));
    for (int i = 0; i < n; i++)
      if (blk.compare(static_cast<size_t>(from + i * daSize), static_cast<size_t>(daSize), want) != 0)
        return false;
    return true;
  }
  OpenFile *ofP = nullptr;
};

TEST_F(IndirectBufferTest, TheEmptyIndirectBlockWrittenForALogWrapReadsBackFromTheDisk)
{
  prepare(0, 16384);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(md().getIndirectDescriptor(1, 0, LO_CREAT, &ibdP, nullptr), E_OK);
  ASSERT_EQ(md().getIndirectBuffer(ibdP, 1, 1), E_OK);
  ASSERT_NE(ibdP->bufferP.get(), nullptr);
  EXPECT_EQ(ibdP->bufferP->getMemArea(), Buffer::areaPagePool);
  ibdP->lk.obj_status = LkObj::valid;
  ibdP->indDirty = 1;
  md().dirtyIndBufs = 1;
  static_cast<RepDiskAddr &>(ibdP->assignedIndDA) = logAddrOn({1, 2}, 1200);
  ASSERT_EQ(ibdP->writeIndForLogWrap(), E_OK);
  EXPECT_EQ(ibdP->indDirty, 0u);
  EXPECT_EQ(md().dirtyIndBufs, 0);
  for (int disk = 0; disk < 2; disk++)
  {
    std::string blk = d.readSectors(disk, 1200, 32);
    EXPECT_EQ(blk.substr(0, 4), std::string("\x11\x2D\xF3\x07", 4));
    EXPECT_EQ(blk.substr(20, 4), std::string("\x00\x00\x00\x42", 4));
    EXPECT_EQ(blk[27], 0);
    EXPECT_EQ(blk.substr(44, 1361 * 12), std::string(1361 * 12, '\xFF'));
    EXPECT_EQ(blk.substr(44 + 1361 * 12), std::string(8, '\0'));
  }
  ibdP->unlockInd();
}

// A log-wrap write that misses a replica records the missed metadata
// update and succeeds; one that reaches no replica returns 218; one whose
// flag cannot be made durable (the file's inode file is not open here)
// panics the file system.
TEST_F(IndirectBufferTest, ALogWrapWriteThatMissesReplicasRecordsTheMissedUpdate)
{
  struct
  {
    std::vector<int> disks;
    bool flagOnDisk;  // the flag is already committed: nothing to write
    Errno want;
    bool stillDirty;
  } cases[] = {
    {{1, 2}, true, E_OK, false},
    {{2}, true, E_NO_REPLICA, true},
    {{1, 2}, false, E_PANIC, true},
  };
  // The flag goes to a metanode on another node, which cannot be asked.
  mnodeClientAnswers.mnForceInodeFlags = [](FileMetadata *, int, unsigned) { return E_METADATA_NOT_SUPPORTED; };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.disks.size() * 10 + (c.flagOnDisk ? 1 : 0));
    prepare(0, 4096);
    FileMetadata &m = md();
    m.inode.hdrComplete = civHeader;
    if (c.flagOnDisk)
    {
      IB_metaUpdateMiss.set(m.inode.flagBits, 1);
      m.assignedInodeFlags = m.committedInodeFlags = IF_metaUpdateMiss;
    }
    indBlockDesc *ibdP = nullptr;
    ASSERT_EQ(m.getIndirectDescriptor(1, 0, LO_CREAT, &ibdP, nullptr), E_OK);
    ASSERT_EQ(m.getIndirectBuffer(ibdP, 1, 1), E_OK);
    ibdP->lk.obj_status = LkObj::valid;
    ibdP->indDirty = 1;
    m.dirtyIndBufs = 1;
    static_cast<RepDiskAddr &>(ibdP->assignedIndDA) = logAddrOn(c.disks, 1300);
    auto *rec = const_cast<SGDiskData *>(d.sg->sgDesc.getDiskData(2));
    auto saved = rec->availability;
    rec->availability = DiskUnavailable;
    EXPECT_EQ(ibdP->writeIndForLogWrap(), c.want);
    rec->availability = saved;
    EXPECT_EQ(m.assignedInodeFlags, IF_metaUpdateMiss);
    EXPECT_TRUE(IB_metaUpdateMiss.get(m.inode.flagBits));
    EXPECT_EQ(d.sg->isPanicked(), c.want == E_PANIC);
    EXPECT_EQ(ibdP->indDirty != 0, c.stillDirty);
    EXPECT_EQ(m.dirtyIndBufs, c.stillDirty ? 1 : 0);
    ibdP->indDirty = 0;
    ibdP->unlockInd();
    d.sg->panicked = 0;
  }
  mnodeClientAnswers = {};
}

// Contents made valid: read from disk and checked to be an indirect block
// of the file (its magic, checksum word and identity), or built empty for
// a null address.
TEST_F(IndirectBufferTest, ABlockIsReadWhenItNamesTheFileAndRefusedOnEveryReplicaOtherwise)
{
  prepare(0, 4096);
  struct
  {
    const char *what;
    int64_t sector;
    uint32_t inodeNum;  // the block on disk names this file
    bool spoilMagic;
    Errno want;
  } cases[] = {
    {"the file's block", 1400, kLogInode, false, E_OK},
    {"wrong magic and checksum, right identity", 1410, kLogInode, true, E_VALIDATE},
    {"another file's block", 1420, kLogInode + 1, false, E_VALIDATE},
  };
  int64_t blockNum = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string onDisk(4096, '\0');
    GenNum g(kLogGen);
    reinterpret_cast<IndirectBlock *>(&onDisk[0])->buildEmpty(4096, 12, g, c.inodeNum, blockNum, 1, false);
    logAddrOn({1}, 0x500).putIntoArray(reinterpret_cast<DiskAddr96 *>(&onDisk[44]), 0, 1, 12);
    if (c.spoilMagic)
    {
      onDisk[0] = 0;
      onDisk[20] = 1;
    }
    for (int disk = 0; disk < 2; disk++)
      d.writeSectors(disk, c.sector, onDisk);
    indBlockDesc *ibdP = nullptr;
    ASSERT_EQ(md().getIndirectDescriptor(1, blockNum++, LO_CREAT, &ibdP, nullptr), E_OK);
    static_cast<RepDiskAddr &>(ibdP->assignedIndDA) = logAddrOn({1, 2}, c.sector);
    ibdP->indDirty = 1;
    md().dirtyIndBufs = 1;
    EXPECT_EQ(md().makeIndBufferValid(ibdP), c.want);
    ASSERT_NE(ibdP->bufferP.get(), nullptr);
    EXPECT_EQ(ibdP->isValid(), c.want == E_OK);
    EXPECT_EQ(ibdP->indDirty != 0, c.want != E_OK);
    EXPECT_EQ(md().dirtyIndBufs, c.want == E_OK ? 0 : 1);
    if (c.want == E_OK)
    {
      EXPECT_TRUE(bytesOf(ibdP->bufferP.get(), 4096) == onDisk);
    }
    ibdP->indDirty = 0;
    ibdP->unlockInd();
  }

  // A null address needs no read: an empty block.
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(md().getIndirectDescriptor(1, 50, LO_CREAT, &ibdP, nullptr), E_OK);
  ASSERT_EQ(md().makeIndBufferValid(ibdP), E_OK);
  EXPECT_TRUE(ibdP->isValid());
  EXPECT_TRUE(allEntries(bytesOf(ibdP->bufferP.get(), 4096), 44, (4096 - 44) / 12, 12, *DiskAddr96::invalidDiskAddrP));
  ibdP->unlockInd();
}

TEST_F(IndirectBufferTest, EmptyBlocksHoldInvalidOrDittoEntries)
{
  struct
  {
    uint32_t snap;
    int mode;
    bool ditto;
  } cases[] = {{0, 1, false}, {0, 2, false}, {3, 1, false}, {3, 2, true}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.snap * 10 + c.mode);
    prepare(c.snap, 4096);
    indBlockDesc *ibdP = nullptr;
    ASSERT_EQ(md().getIndirectDescriptor(2, 5, LO_CREAT, &ibdP, nullptr), E_OK);
    ASSERT_EQ(md().getIndirectBuffer(ibdP, c.mode, 1), E_OK);
    std::string blk = bytesOf(ibdP->bufferP.get(), 4096);
    EXPECT_EQ(blk[27], 1);  // level 2
    EXPECT_EQ(LoadBe64(blk.data() + 8), 5u);
    EXPECT_EQ(LoadBe32(blk.data() + 16), static_cast<uint32_t>(kLogInode));
    EXPECT_EQ(LoadBe32(blk.data() + 4), kLogGen);
    const DiskAddr96 &m = c.ditto ? *DiskAddr96::dittoDiskAddrP : *DiskAddr96::invalidDiskAddrP;
    EXPECT_TRUE(allEntries(blk, 44, (4096 - 44) / 12, 12, m));
    // Mode 0 keeps a page-pool buffer and its contents.
    Buffer *before = ibdP->bufferP.get();
    ASSERT_EQ(md().getIndirectBuffer(ibdP, 0, 1), E_OK);
    EXPECT_EQ(ibdP->bufferP.get(), before);
    EXPECT_EQ(bytesOf(before, 4096), blk);
    ibdP->unlockInd();
  }
}

TEST_F(IndirectBufferTest, ThePseudoIndirectBlockHoldsTheHeaderAndRoomForTheInodesEntries)
{
  prepare(0, 4096);
  ASSERT_EQ(md().makePseudoIndirect(1, GenNum(kLogGen), 0), E_OK);
  indBlockDesc *ibdP = md().pseudoIbdP.get();
  ASSERT_NE(ibdP, nullptr);
  EXPECT_EQ(ibdP->indLockMode, lm_lx);
  EXPECT_EQ(indBlockDesc::pseudoCount, 1);
  Buffer *bufP = ibdP->bufferP.get();
  ASSERT_NE(bufP, nullptr);
  EXPECT_NE(bufP->getMemArea(), Buffer::areaPagePool);
  // 32 entries of 12 bytes: 428 bytes.
  std::string blk = bytesOf(bufP, 428);
  EXPECT_EQ(blk.substr(0, 4), std::string("\x11\x2D\xF3\x07", 4));
  EXPECT_EQ(LoadBe32(blk.data() + 4), kLogGen);
  EXPECT_EQ(LoadBe64(blk.data() + 8), 0u);
  EXPECT_EQ(LoadBe32(blk.data() + 16), static_cast<uint32_t>(kLogInode));
  EXPECT_EQ(LoadBe32(blk.data() + 20), 0x42u);
  EXPECT_EQ(blk[27], 0);
  EXPECT_EQ(blk.substr(44, 24), std::string(24, '\0'));
  EXPECT_EQ(blk.substr(68), std::string(428 - 68, '\xEE'));
  ibdP->unlockInd();

  // Built again: the same descriptor and buffer, counted once; filled.
  ASSERT_EQ(md().makePseudoIndirect(1, GenNum(kLogGen), 1), E_OK);
  EXPECT_EQ(md().pseudoIbdP.get(), ibdP);
  EXPECT_EQ(ibdP->bufferP.get(), bufP);
  EXPECT_EQ(indBlockDesc::pseudoCount, 1);
  EXPECT_TRUE(allEntries(bytesOf(bufP, 428), 44, 32, 12, *DiskAddr96::invalidDiskAddrP));

  // As a real block it moves to a page-pool buffer with its entries.
  RepDiskAddr v = logAddrOn({1}, 0x5000);
  v.putIntoArray(reinterpret_cast<DiskAddr96 *>(static_cast<uintptr_t>(bufP->getDataAddr()) + 44), 3, 1, 12);
  std::string pseudo = bytesOf(bufP, 428);
  ibdP->lk.obj_status = LkObj::valid;
  ASSERT_EQ(md().getIndirectBuffer(ibdP, 0, 1), E_OK);
  Buffer *realP = ibdP->bufferP.get();
  EXPECT_EQ(realP->getMemArea(), Buffer::areaPagePool);
  std::string real = bytesOf(realP, 4096);
  EXPECT_EQ(real.substr(0, 44 + 32 * 12), pseudo.substr(0, 44 + 32 * 12));
  EXPECT_TRUE(allEntries(real, 44 + 32 * 12, (4096 - 44) / 12 - 32, 12, *DiskAddr96::invalidDiskAddrP));
  ibdP->unlockInd();
}

TEST_F(IndirectBufferTest, AFilledPseudoBlockOfASnapshotFileHoldsDittoEntries)
{
  prepare(3, 4096);
  ASSERT_EQ(md().makePseudoIndirect(2, GenNum(kLogGen), 1), E_OK);
  indBlockDesc *ibdP = md().pseudoIbdP.get();
  std::string blk = bytesOf(ibdP->bufferP.get(), 428);
  EXPECT_EQ(blk[27], 1);
  EXPECT_TRUE(allEntries(blk, 44, 32, 12, *DiskAddr96::dittoDiskAddrP));
  ibdP->unlockInd();
}

}  // namespace
