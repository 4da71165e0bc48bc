// Reserved metadata files on two file-backed disks of 64 MiB: growth of
// the indirect-block tree past levels 1, 2 and 3 with 6-byte addresses,
// 512-byte inodes and indirect blocks, reopening from disk after the
// in-memory state is dropped, the on-disk indirect block, record I/O and
// cached record addresses, the salvage of a bad inode from the other
// replica, truncation and destruction, and the creation of a log file.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/Inode.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/allocMapStandIn.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/log/LogFile.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const int kBlock = 4096;
const int kInode = 512;
const int64_t kInode0Sector = 32;  // the inode file's inode on both disks
const int64_t kMapStart = 1024;    // the allocation map's region (a log's lies below)
const int64_t kDiskBytes = 64LL << 20;

std::vector<std::string> logLines;
int captureLine(int, const char *line)
{
  logLines.push_back(line);
  return 0;
}
int errors108()
{
  int n = 0;
  for (const std::string &l : logLines)
    n += l.find("Error code 108.") != std::string::npos ? 1 : 0;
  return n;
}

// The content of block b: its number in every word.
std::string blockContent(int64_t b)
{
  std::string s(kBlock, '\0');
  for (int i = 0; i + 8 <= kBlock; i += 8)
    StoreBe64(&s[static_cast<size_t>(i)], static_cast<uint64_t>(b * 1000003 + i));
  return s;
}

class LLFileTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[2];
  BaseAllocMap *map = nullptr;
  std::vector<LLOpenFile *> files;

  void SetUp() override
  {
    registerTestTypes();
    static bool once = false;
    if (!once)
    {
      once = true;
      alignas(indBlockDesc) static char space[sizeof(indBlockDesc)];
      auto *t = reinterpret_cast<indBlockDesc *>(space);
      int off = static_cast<int>(reinterpret_cast<char *>(&t->lk) - space);
      ASSERT_EQ(SharedHashTab::registerObjType(objClassIndBlock, objTypeIndBlock, off, 0), E_OK);
      indBlockDesc::classInit();
      ASSERT_EQ(RevokeTab::Initialize(), E_OK);
      multiNode = 0;
      clusterType = 0;
      shSeg()->acceptingNewSessions = 1;
      void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(IndBlockHashTab), mdPermanent, muGeneral, nullptr,
                                                    "test ind table");
      ASSERT_NE(p, nullptr);
      IndBlockHashTabP = new (p) IndBlockHashTab(256);
      LLOpenFile_Init();
    }
    indBlockDesc::cacheLimit = 512;
    logLines.clear();
    syslogWriteP = captureLine;
    shSeg()->errLogEnabled = 1;
    AssertOnStructureError = 0;
    for (auto &p : paths)
      p = makeTempDisk(kDiskBytes);
    openDisks();
  }

  void TearDown() override
  {
    closeAll();
    d.tearDown(true);
  }

  // The stripe group over the two files: 512-byte subblocks, 4 KiB
  // blocks, 512-byte indirect blocks, 6-byte addresses, the disks in
  // failure groups 1 and 2.
  void openDisks()
  {
    d.setUp(kInode, kBlock, 6, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.subblockSize = 512;
    g.subblocksPerFullBlock = kBlock / 512;
    g.sectorsPerSubblock = 1;
    g.indirectBlockSize = 512;
    g.sectorsPerIndBlock = 1;
    g.subblocksPerIndBlock = 1;
    g.curFmtVersion = 1000;
    g.filesetMetadataFileInode = -1;
    for (int k = 0; k < 2; k++)
      g.diskDataPP[k]->failureGroupId = k + 1;
    g.inode0Addr.setNULL();
    g.inode0Addr.append(DiskAddr96(1, kInode0Sector));
    g.inode0Addr.append(DiskAddr96(2, kInode0Sector));
    map = new BaseAllocMap(d.sg, kMapStart, kDiskBytes / 512 - kMapStart, 1);
  }

  // Drops every object without writing anything (as a crash would) and
  // the disks; reopens the disks.
  void crashAndReopen()
  {
    std::reverse(files.begin(), files.end());
    for (LLOpenFile *f : files)
    {
      // Dirty blocks are forgotten, not written.
      f->indListMutex.acquire();
      for (indBlockDesc *p = f->indAnchor.nextIndBlockP.get(); p != f->LLindBlockListP(); p = p->nextIndBlockP.get())
        p->indDirty = 0;
      f->indListMutex.release();
      delete f;
    }
    files.clear();
    delete map;
    map = nullptr;
    d.tearDown(false);
    openDisks();
  }

  // Users of the inode file (created after it) go first.
  void closeAll()
  {
    std::reverse(files.begin(), files.end());
    for (LLOpenFile *f : files)
      delete f;
    files.clear();
    delete map;
    map = nullptr;
  }

  LLOpenFile *newFile()
  {
    Errno err = E_OK;
    LLOpenFile *f = LLOpenFile::New(d.sg, &err);
    EXPECT_EQ(err, E_OK);
    files.push_back(f);
    return f;
  }

  void drop(LLOpenFile *f)
  {
    files.erase(std::find(files.begin(), files.end(), f));
    delete f;
  }

  // The inode file, created with 2 replicas and grown by n blocks of
  // blockContent; the addresses append gave.
  LLOpenFile *growInodeFile(int64_t n, std::vector<RepDiskAddr> *addrs, std::map<int64_t, int> *levelAt = nullptr)
  {
    LLOpenFile *f = newFile();
    EXPECT_EQ(f->create(0, 0, map, kBlock / 512, 2, 2, 1, -1), E_OK);
    Buffer *b = testBuffer(kBlock);
    for (int64_t i = 0; i < n; i++)
    {
      std::string c = blockContent(i);
      memcpy(bufData(b), c.data(), c.size());
      RepDiskAddr a;
      EXPECT_EQ(f->append(b, &a), E_OK);
      addrs->push_back(a);
      if (levelAt != nullptr)
        (*levelAt)[i + 1] = IB_indirectionLevel.get(f->inodeP->statusLevel);
    }
    delete b;
    return f;
  }

  // Every block reads back as written, at the address append gave.
  void expectBlocks(LLOpenFile *f, const std::vector<RepDiskAddr> &addrs)
  {
    Buffer *b = testBuffer(kBlock);
    for (int64_t i = 0; i < static_cast<int64_t>(addrs.size()); i++)
    {
      RepDiskAddr a;
      ASSERT_EQ(f->getBlockAddr(i, &a, LLOpenFile::gbaMayRead), E_OK) << i;
      ASSERT_TRUE(a == addrs[static_cast<size_t>(i)]) << i;
      ASSERT_EQ(f->readBlock(i, b, 0, nullptr, nullptr), E_OK) << i;
      ASSERT_EQ(std::string(bufData(b), kBlock), blockContent(i)) << i;
    }
    delete b;
  }

  std::string sectors(int disk, int64_t sector, int n) { return d.readSectors(disk, sector, n); }
};

TEST_F(LLFileTest, LLFileGrowthThroughThreeLevelsAndBackFromDisk)
{
  // 68 entries per inode and 78 per indirect block, two replicas each:
  // 34 blocks at level 1, 34 x 39 at level 2.
  std::vector<RepDiskAddr> addrs;
  std::map<int64_t, int> levelAt;
  const int64_t n = 34 * 39 + 60;
  LLOpenFile *f = growInodeFile(n, &addrs, &levelAt);
  struct
  {
    int64_t blocks;
    int level;
  } cases[] = {{34, 1}, {35, 2}, {34 * 39, 2}, {34 * 39 + 1, 3}};
  for (auto &c : cases)
    EXPECT_EQ(levelAt[c.blocks], c.level) << c.blocks;
  EXPECT_EQ(static_cast<int64_t>(f->inodeP->nFullBlocks.get()), n * 2);
  expectBlocks(f, addrs);

  // Only what sync wrote survives: the blocks appended after it are not
  // in the reopened file.
  ASSERT_EQ(f->sync(), E_OK);
  Buffer *b = testBuffer(kBlock);
  ASSERT_EQ(f->append(b, nullptr), E_OK);
  delete b;
  crashAndReopen();
  LLOpenFile *g = newFile();
  ASSERT_EQ(g->open(0, 0, kInode, nullptr), E_OK);
  EXPECT_EQ(IB_indirectionLevel.get(g->inodeP->statusLevel), 3);
  EXPECT_EQ(g->nBlocks(), n);
  EXPECT_EQ(static_cast<int64_t>(g->inodeP->nFullBlocks.get()), n * 2);
  expectBlocks(g, addrs);

  // The first level-1 block on disk: magic, checksum word, level byte.
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(g->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  RepDiskAddr where = ibdP->assignedIndDA;
  ibdP->unlockInd();
  for (int r = 0; r < 2; r++)
  {
    std::string ib = sectors(where.da[r].getDiskNum() - 1, static_cast<int64_t>(where.da[r].getSector()), 1);
    EXPECT_EQ(LoadBe32(&ib[0]), 0x112DF307u);
    EXPECT_EQ(LoadBe32(&ib[20]), 0x42u);
    EXPECT_EQ(static_cast<uint8_t>(ib[27]), 0);
  }
}


// An inode file of 16 blocks of 8 valid inodes, opened with inode-sized
// records.
class LLFileRecordTest : public LLFileTest
{
 protected:
  LLOpenFile *ino = nullptr;
  std::vector<RepDiskAddr> addrs;

  static std::string inodeImage(int n)
  {
    std::string s(kInode, '\0');
    StoreBe32(&s[12], NoChecksumWord);
    StoreBe64(&s[16], static_cast<uint64_t>(n) * 7);
    return s;
  }

  void SetUp() override
  {
    LLFileTest::SetUp();
    LLOpenFile *f = newFile();
    ASSERT_EQ(f->create(0, 0, map, kBlock / 512, 2, 2, 1, -1), E_OK);
    Buffer *b = testBuffer(kBlock);
    for (int blk = 0; blk < 16; blk++)
    {
      for (int i = 0; i < 8; i++)
        memcpy(bufData(b) + i * kInode, inodeImage(blk * 8 + i).data(), kInode);
      RepDiskAddr a;
      ASSERT_EQ(f->append(b, &a), E_OK);
      addrs.push_back(a);
    }
    delete b;
    ASSERT_EQ(f->sync(), E_OK);
    ASSERT_EQ(f->open(0, 0, kInode, nullptr), E_OK);
    ASSERT_EQ(f->useAllocator(map), E_OK);
    ino = f;
  }

  std::string onDisk(int replica, int record)
  {
    const RepDiskAddr &a = addrs[static_cast<size_t>(record / 8)];
    return sectors(a.da[replica].getDiskNum() - 1, static_cast<int64_t>(a.da[replica].getSector()) + record % 8, 1);
  }
};

TEST_F(LLFileRecordTest, RecordsLieAtTheirSectorAndWriteWholeSectors)
{
  Buffer *b = testBuffer(kInode, 0x5A);
  struct
  {
    int record;
    int len;
  } cases[] = {{0, kInode}, {7, 100}, {8, 1}, {127, 300}};
  for (auto &c : cases)
  {
    memset(bufData(b), 0x5A, kInode);
    ASSERT_EQ(ino->writeRecord(c.record, b, c.len, nullptr, nullptr, UnknownBlock, 0), E_OK) << c.record;
    std::string want(kInode, '\0');
    memset(&want[0], 0x5A, static_cast<size_t>(c.len));
    for (int r = 0; r < 2; r++)
      EXPECT_EQ(onDisk(r, c.record), want) << c.record << " replica " << r;
    memset(bufData(b), 0, kInode);
    ASSERT_EQ(ino->readRecord(c.record, b, 0, c.len, nullptr, nullptr, nullptr), E_OK);
    EXPECT_EQ(std::string(bufData(b), static_cast<size_t>(c.len)), want.substr(0, static_cast<size_t>(c.len)));
  }
  // Beyond the file: a hole.
  EXPECT_EQ(ino->readRecord(16 * 8, b, 0, kInode, nullptr, nullptr, nullptr), E_HOLE);
  delete b;
}

TEST_F(LLFileRecordTest, CachedRecordAddressSkipsTheLookupAndRefusesAStaleWrite)
{
  Buffer *b = testBuffer(kInode);
  LLCachedRecAddr rec;
  ASSERT_EQ(ino->readRecord(42, b, 0, kInode, Inode::validateInode,
                            reinterpret_cast<void *>(static_cast<intptr_t>(kInode)), &rec), E_OK);
  EXPECT_EQ(std::string(bufData(b), kInode), inodeImage(42));
  RepDiskAddr want = addrs[5];
  want.incSectorAddress(2);
  EXPECT_TRUE(rec.recDA == want);
  uint32_t lookups = ino->nLookups;
  ASSERT_EQ(ino->readRecord(42, b, 0, kInode, nullptr, nullptr, &rec), E_OK);
  EXPECT_EQ(ino->nLookups, lookups);

  rec.outOfBandUpdate = 1;
  memset(bufData(b), 0x77, kInode);
  EXPECT_EQ(ino->writeRecord(42, b, kInode, &rec, nullptr, UnknownBlock, 0), E_STALE);
  EXPECT_EQ(onDisk(0, 42), inodeImage(42));
  rec.setToNULL();
  delete b;
}

TEST_F(LLFileRecordTest, BadInodeIsSalvagedFromTheOtherReplica)
{
  // Inodes damaged by a checksum word that does not match: on one replica
  // the read takes the other replica's block; on both (different inodes)
  // each bad inode comes from the replica that holds it good.
  struct
  {
    int badOn0, badOn1;
    int entries;
  } cases[] = {{7, -1, 1}, {7, 3, 3}};
  const RepDiskAddr &a = addrs[0];
  ASSERT_EQ(d.sg->getDiskIndexForRead(a), 0);
  Buffer *b = testBuffer(kBlock);
  for (auto &c : cases)
  {
    logLines.clear();
    int bad[2] = {c.badOn0, c.badOn1};
    for (int r = 0; r < 2; r++)
      for (int i = 0; i < 8; i++)
      {
        std::string img = inodeImage(i);
        if (i == bad[r])
          StoreBe32(&img[12], 0x12345678);
        d.writeSectors(a.da[r].getDiskNum() - 1, static_cast<int64_t>(a.da[r].getSector()) + i, img);
      }
    EXPECT_EQ(ino->readBlock(0, b, LLRB_VALIDATE, nullptr, nullptr), E_OK) << c.badOn1;
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(std::string(bufData(b) + i * kInode, kInode), inodeImage(i)) << i;
    EXPECT_EQ(errors108(), c.entries) << c.badOn1;
  }
  delete b;
}

TEST_F(LLFileRecordTest, ReadsBeyondTheEndAreHolesWithoutALookup)
{
  Buffer *b = testBuffer(kBlock);
  uint32_t lookups = ino->nLookups;
  EXPECT_EQ(ino->readBlock(16, b, 0, nullptr, nullptr), E_HOLE);
  EXPECT_EQ(ino->readBlock(1000, b, 0, nullptr, nullptr), E_HOLE);
  EXPECT_EQ(ino->nLookups, lookups);
  delete b;
}

TEST_F(LLFileRecordTest, InodeWriteLeavesTheImageStaleAndGetInodeWhole)
{
  ASSERT_EQ(ino->writeInode(0), E_OK);
  const int hdr = Inode::headerLen48;
  const char *area = reinterpret_cast<const char *>(ino->inodeP) + hdr;
  EXPECT_EQ(std::string(area, static_cast<size_t>(kInode - hdr - (kInode - hdr) % 6)),
            std::string(static_cast<size_t>(kInode - hdr - (kInode - hdr) % 6), '\xEE'));
  std::string got(kInode, '\0');
  ino->getInode(reinterpret_cast<Inode *>(&got[0]));
  // The same image as on disk.
  EXPECT_EQ(got.substr(0, 40), sectors(0, kInode0Sector, 1).substr(0, 40));
  EXPECT_EQ(got.substr(64), sectors(0, kInode0Sector, 1).substr(64));
  DiskAddrContainer dac;
  dac.init(&got[hdr], 6, (kInode - hdr) / 6);
  RepDiskAddr first;
  first.getFromArray(&dac, 0, 2);
  EXPECT_TRUE(first == addrs[0]);
}

TEST_F(LLFileRecordTest, DestroyFreesEveryBlockAndMarksTheInodeDeleted)
{
  int64_t before = map->freeSubblocks();
  LLOpenFile *f = newFile();
  f->inode0FileP = ino;
  ASSERT_EQ(f->create(5, 0, map, kBlock / 512, 2, 2, 1, -1), E_OK);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(f->append(nullptr, nullptr), E_OK);
  EXPECT_EQ(IB_indirectionLevel.get(f->inodeP->statusLevel), 2);
  ASSERT_EQ(f->sync(), E_OK);
  ASSERT_LT(map->freeSubblocks(), before);
  ASSERT_EQ(f->destroy(), E_OK);
  EXPECT_EQ(map->freeSubblocks(), before);
  std::string onDiskInode = onDisk(0, 5);
  EXPECT_EQ(IB_status.get(static_cast<uint8_t>(onDiskInode[8])), INODE_DELETED);
  EXPECT_EQ(LoadBe64(&onDiskInode[16]), 0u);
  EXPECT_EQ(LoadBe32(&onDiskInode[12]), 0x42u);
}

TEST_F(LLFileTest, TruncateGivesEveryBlockBack)
{
  int64_t before = map->freeSubblocks();
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(100, &addrs);
  ASSERT_EQ(IB_indirectionLevel.get(f->inodeP->statusLevel), 2);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(f->trunc(), E_OK);
  EXPECT_EQ(f->trunc(), E_OK);  // an empty file stays as it is
  EXPECT_EQ(map->freeSubblocks(), before);
  EXPECT_EQ(f->inodeP->nFullBlocks.get(), 0u);
  EXPECT_EQ(f->inodeP->lastBlockSubblocks, 0);
  DiskAddrContainer dac;
  dac.init(f->indAnchor.nextIndBlockP.get() != nullptr ? bufData(f->pseudoIbdP.get()->bufferP.get()) + 44 : nullptr,
           6, d.sg->sgDesc.getDiskAddrsPerInode());
  for (int i = 0; i < d.sg->sgDesc.getDiskAddrsPerInode(); i++)
    EXPECT_TRUE(dac[i] == *DiskAddr96::invalidDiskAddrP) << i;
}

TEST_F(LLFileTest, LLFileGrowthRefusedAtLevelThreeOnOldFormats)
{
  d.sg->sgDesc.curFmtVersion = 7;
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(34 * 39, &addrs);
  int64_t before = map->freeSubblocks();
  RepDiskAddr a;
  EXPECT_EQ(f->append(nullptr, &a), E_FBIG);
  EXPECT_TRUE(a.isBroken());
  EXPECT_EQ(map->freeSubblocks(), before);
  EXPECT_EQ(f->nBlocks(), 34 * 39);
}

TEST_F(LLFileTest, CachedOnlyLookupOfAnUncachedBlockWouldBlock)
{
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(100, &addrs);
  ASSERT_EQ(f->sync(), E_OK);
  crashAndReopen();
  LLOpenFile *g = newFile();
  ASSERT_EQ(g->open(0, 0, kInode, nullptr), E_OK);
  RepDiskAddr a;
  EXPECT_EQ(g->getBlockAddr(50, &a, LLOpenFile::gbaCachedOnly), E_WOULDBLOCK);
  indBlockDesc *ibdP = nullptr;
  EXPECT_EQ(g->getIndirectDescriptor(1, 1, 0, &ibdP, nullptr), E_NOENT);
  EXPECT_EQ(g->getBlockAddr(50, &a, LLOpenFile::gbaMayRead), E_OK);
  EXPECT_TRUE(a == addrs[50]);
  EXPECT_EQ(g->getBlockAddr(50, &a, LLOpenFile::gbaCachedOnly), E_OK);
}

TEST_F(LLFileTest, WalkStaysWithinTheDescriptorLimit)
{
  indBlockDesc::cacheLimit = 16;
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = newFile();
  ASSERT_EQ(f->create(0, 0, map, kBlock / 512, 2, 2, 1, -1), E_OK);
  const int64_t n = 39 * 40;
  for (int64_t i = 0; i < n; i++)
  {
    RepDiskAddr a;
    ASSERT_EQ(f->append(nullptr, &a), E_OK);
    addrs.push_back(a);
  }
  ASSERT_EQ(f->sync(), E_OK);
  crashAndReopen();
  LLOpenFile *g = newFile();
  ASSERT_EQ(g->open(0, 0, kInode, nullptr), E_OK);
  for (int64_t i = 0; i < n; i += 13)
  {
    RepDiskAddr a;
    ASSERT_EQ(g->getBlockAddr(i, &a, LLOpenFile::gbaMayRead), E_OK);
    ASSERT_TRUE(a == addrs[static_cast<size_t>(i)]);
    ASSERT_LE(indBlockDesc::cachedCount, indBlockDesc::cacheLimit + indBlockDesc::pseudoCount);
  }
}

TEST_F(LLFileTest, CreateRefusesBlockSizesThatAreNoPowerOfTwo)
{
  struct
  {
    int subblocks;
    Errno err;
    int code;
  } cases[] = {{1, E_OK, 0}, {3, E_INVAL, -1}, {128, E_OK, 7}, {256, E_INVAL, -1}, {0, E_INVAL, -1}};
  for (auto &c : cases)
  {
    LLOpenFile *f = newFile();
    EXPECT_EQ(f->create(0, 0, map, c.subblocks, 1, 1, 1, -1), c.err) << c.subblocks;
    if (c.err == E_OK)
    {
      EXPECT_EQ(IB_fblockSize.get(f->inodeP->flagBits), c.code);
    }
    drop(f);
  }
}

TEST_F(LLFileTest, NoMetadataFileBeforeTheFileSystemIsOpen)
{
  struct
  {
    int inodeNum;
    Errno err;
  } cases[] = {{0, 228}, {3, E_NOENT}, {2, E_NOENT}};
  for (auto &c : cases)
  {
    Errno err = E_OK;
    EXPECT_EQ(InodeToOpenFile(d.sg, c.inodeNum, 0, 0, &err), nullptr);
    EXPECT_EQ(err, c.err) << c.inodeNum;
  }
}

TEST_F(LLFileTest, TraverseNamesTheInodeFile)
{
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(3, &addrs);
  static DiskAddr96 wanted;
  wanted = addrs[1].da[0];
  std::string out = captureDump([&] {
    EXPECT_EQ(f->traverseIndBlock([](int, int n, int, const char *p, int daSize, DiskAddr96 *foundP) -> Errno {
      DiskAddrContainer dac;
      dac.init(const_cast<char *>(p), daSize, n);
      for (int i = 0; i < n; i++)
        if (dac[i] == wanted)
        {
          *foundP = wanted;
          return E_EXIST;
        }
      return E_OK;
    }), E_OK);
  });
  char want[128];
  snprintf(want, sizeof want, "Address %lld is contained in the Inode File (inode 0, snapId 0)\n",
           static_cast<long long>(wanted.getSector()));
  EXPECT_EQ(out, want);
}

TEST_F(LLFileRecordTest, LogFileCreatedAsTheLogTestsLayItOut)
{
  // The log's blocks from their own map on disk 1, where the log tests'
  // image lies.
  BaseAllocMap logMap(d.sg, kLogStart, kMapStart - kLogStart, 1);
  LLOpenFile *lf = newFile();
  lf->inode0FileP = ino;
  Buffer *b = testBuffer(kBlock);
  int64_t bytes = 3 * kBlock;
  GenNum gen;
  DiskAddr96 first;
  int nData = 0;
  ASSERT_EQ(LogFile::llCreate(d.sg, lf, b, &logMap, 9, 0, &bytes, &gen, &first, &nData, 1), E_OK);
  delete b;
  EXPECT_EQ(nData, 4 * 8 - 1 - 4);
  EXPECT_TRUE(first == DiskAddr96(1, kLogStart));
  std::string created = sectors(0, kLogStart, 4 * 8);
  d.formatLog(4, {1});
  std::string image = sectors(0, kLogStart, 4 * 8);
  // The times are the creation's own.
  memcpy(&image[40], &created[40], 16);
  for (int copy = 0; copy < 2; copy++)
  {
    char *descP = &image[static_cast<size_t>(kInode + copy * 512)];
    memcpy(descP + 8, &created[static_cast<size_t>(kInode + copy * 512 + 8)], 8);
    StoreBe32(descP + 16, CalcChecksum(descP, 512, 16));
  }
  EXPECT_EQ(created, image);
  // Both descriptor copies are accepted by the log.
  RepDiskAddr where;
  where.append(first);
  LogFile *lfP = openAppend(d.sg, where);
  ASSERT_NE(lfP, nullptr);
  for (int copy = 0; copy < 2; copy++)
  {
    LogFileDescriptor desc;
    EXPECT_EQ(lfP->readLogFileDescriptor(0, copy, &desc), E_OK) << copy;
  }
  closeLog(d.sg, lfP);
}

}  // namespace
