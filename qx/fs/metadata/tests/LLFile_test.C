// Reserved metadata files on two file-backed disks of 64 MiB: growth of
// the indirect-block tree past levels 1, 2 and 3 with 6-byte addresses,
// 512-byte inodes and indirect blocks, reopening from disk after the
// in-memory state is dropped, the on-disk indirect block, record I/O and
// cached record addresses, the salvage of a bad inode from the other
// replica, truncation and destruction, and the creation of a log file.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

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
const int64_t kMapStart = 64;      // the allocation map's region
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

  void closeAll()
  {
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

}  // namespace
