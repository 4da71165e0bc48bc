// The fixtures of the metadata-file and inode tests: two file-backed
// disks of 64 MiB with 6-byte addresses, 512-byte inodes and indirect
// blocks (LLFileTest); an inode file of 16 blocks of valid inodes on them
// (LLFileRecordTest); and open files whose inodes are read and written on
// their metanode through that inode file with the recovery log open
// (InodeLife).
#ifndef QX_FS_METADATA_TESTS_INODELIFETEST_H
#define QX_FS_METADATA_TESTS_INODELIFETEST_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

namespace inodelifetest {

const int kLifeBlock = 4096;
const int kLifeInode = 512;
const int64_t kLifeInode0Sector = 32;  // the inode file's inode on both disks
const int64_t kLifeMapStart = 1024;    // the allocation map's region (a log's lies below)
const int64_t kLifeDiskBytes = 64LL << 20;


// The content of block b: its number in every word.
inline std::string blockContent(int64_t b)
{
  std::string s(kLifeBlock, '\0');
  for (int i = 0; i + 8 <= kLifeBlock; i += 8)
    StoreBe64(&s[static_cast<size_t>(i)], static_cast<uint64_t>(b * 1000003 + i));
  return s;
}

class LLFileTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[2];
  BitmapBlockAllocator *map = nullptr;
  std::vector<LLOpenFile *> files;

  void SetUp() override
  {
    registerTestTypes();
    ASSERT_EQ(startMetadataFilesForTests(), E_OK);
    indBlockDesc::cacheLimit = 512;
    errLogLines.clear();
    syslogWriteP = captureErrLogLine;
    shSeg()->errLogEnabled = 1;
    AssertOnStructureError = 0;
    // A writer run by LLFileGrowth.KilledWriter works on the parent's
    // disks.
    const char *child = getenv("KOVA_LLFILE_CHILD");
    if (child != nullptr)
    {
      std::istringstream in(child);
      in >> paths[0] >> paths[1];
    }
    else
      for (auto &p : paths)
        p = makeTempDisk(kLifeDiskBytes);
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
    d.setUp(kLifeInode, kLifeBlock, 6, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.subblockSize = 512;
    g.subblocksPerFullBlock = kLifeBlock / 512;
    g.sectorsPerSubblock = 1;
    g.indirectBlockSize = 512;
    g.sectorsPerIndBlock = 1;
    g.subblocksPerIndBlock = 1;
    g.curFmtVersion = 1000;
    g.filesetMetadataFileInode = -1;
    placeInodeFileOnTwoDisks(g, kLifeInode0Sector);
    map = new BitmapBlockAllocator(d.sg, kLifeMapStart, kLifeDiskBytes / 512 - kLifeMapStart, 1);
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
    EXPECT_EQ(f->create(0, 0, map, kLifeBlock / 512, 2, 2, 1, -1), E_OK);
    Buffer *b = testBuffer(kLifeBlock);
    for (int64_t i = 0; i < n; i++)
    {
      std::string c = blockContent(i);
      memcpy(dataOf(b), c.data(), c.size());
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
    Buffer *b = testBuffer(kLifeBlock);
    for (int64_t i = 0; i < static_cast<int64_t>(addrs.size()); i++)
    {
      RepDiskAddr a;
      ASSERT_EQ(f->getBlockAddr(i, &a, LLOpenFile::gbaMayRead), E_OK) << i;
      ASSERT_TRUE(a == addrs[static_cast<size_t>(i)]) << i;
      ASSERT_EQ(f->readBlock(i, b, 0, nullptr, nullptr), E_OK) << i;
      ASSERT_EQ(std::string(dataOf(b), kLifeBlock), blockContent(i)) << i;
    }
    delete b;
  }

  std::string sectors(int disk, int64_t sector, int n) { return d.readSectors(disk, sector, n); }
};

// An inode file of 16 blocks of 8 valid inodes, opened with inode-sized
// records.
class LLFileRecordTest : public LLFileTest
{
 protected:
  LLOpenFile *ino = nullptr;
  std::vector<RepDiskAddr> addrs;

  static std::string inodeImage(int n)
  {
    std::string s(kLifeInode, '\0');
    StoreBe32(&s[12], NoChecksumWord);
    StoreBe64(&s[16], static_cast<uint64_t>(n) * 7);
    return s;
  }

  void SetUp() override
  {
    LLFileTest::SetUp();
    LLOpenFile *f = newFile();
    ASSERT_EQ(f->create(0, 0, map, kLifeBlock / 512, 2, 2, 1, -1), E_OK);
    Buffer *b = testBuffer(kLifeBlock);
    for (int blk = 0; blk < 16; blk++)
    {
      for (int i = 0; i < 8; i++)
        memcpy(dataOf(b) + i * kLifeInode, inodeImage(blk * 8 + i).data(), kLifeInode);
      RepDiskAddr a;
      ASSERT_EQ(f->append(b, &a), E_OK);
      addrs.push_back(a);
    }
    delete b;
    ASSERT_EQ(f->sync(), E_OK);
    ASSERT_EQ(f->open(0, 0, kLifeInode, nullptr), E_OK);
    ASSERT_EQ(f->useAllocator(map), E_OK);
    ino = f;
  }

  std::string onDisk(int replica, int record)
  {
    const RepDiskAddr &a = addrs[static_cast<size_t>(record / 8)];
    return sectors(a.da[replica].getDiskNum() - 1, static_cast<int64_t>(a.da[replica].getSector()) + record % 8, 1);
  }
};

// ---- The inode of an open file, read and written on its metanode
// through the inode file above, with the recovery log open.

// A user file's inode: level 1, 4 KiB blocks, 5000 bytes (blocks 0 and
// 1), one of two replicas of data and metadata, generation 0x00010005,
// its two blocks on disks 1 and 2, every other slot null; checksummed.
struct InodeShape
{
  int status = INODE_USERFILE;
  int curMeta = 1, maxMeta = 2, curData = 1, maxData = 2;
  int64_t size = 5000, nFull = 2;
  int lastSubblocks = 2;
  int nlink = 1;
  bool sanHyper = false;
  uint32_t slot1Disk = 2;
};

inline std::string inodeOf(const InodeShape &k)
{
  std::string s(kLifeInode, '\0');
  auto *t = reinterpret_cast<Inode *>(&s[0]);
  t->statusLevel = 0;
  IB_status.set(t->statusLevel, static_cast<unsigned>(k.status));
  IB_indirectionLevel.set(t->statusLevel, 1);
  IB_fblockSize.set(t->flagBits, 3);
  t->lastBlockSubblocks = static_cast<uint8_t>(k.lastSubblocks);
  t->fileSize.set(static_cast<uint64_t>(k.size));
  t->nFullBlocks.set(static_cast<uint64_t>(k.nFull));
  t->currentMetadataReplicas = static_cast<uint8_t>(k.curMeta);
  t->maxMetadataReplicas = static_cast<uint8_t>(k.maxMeta);
  t->currentDataReplicas = static_cast<uint8_t>(k.curData);
  t->maxDataReplicas = static_cast<uint8_t>(k.maxData);
  IB_sanHyperAllocated.set(t->summaryBits, k.sanHyper ? 1 : 0);
  t->generation.set(0x00010005u);
  t->mode.set(0100644);
  t->nlink.set(static_cast<uint16_t>(k.nlink));
  t->mtimeSecs.set(1000);
  DiskAddrContainer dac;
  dac.init(&s[Inode::headerLen48], 6, (kLifeInode - Inode::headerLen48) / 6);
  for (int i = 0; i < (kLifeInode - Inode::headerLen48) / 6; i++)
    dac.setDA(i, *DiskAddr96::invalidDiskAddrP);
  dac.setDA(0, DiskAddr96(1, 5000));
  dac.setDA(2, DiskAddr96(k.slot1Disk, 6000));
  t->checksum.set(CalcChecksum(s.data(), kLifeInode, Inode::checksumOffset));
  return s;
}

inline int errorLines(int code)
{
  std::string want = "Invalid disk data structure.  Error code " + std::to_string(code) + ".";
  int n = 0;
  for (const std::string &l : errLogLines)
    n += l.find(want) != std::string::npos ? 1 : 0;
  return n;
}

class InodeLife : public LLFileRecordTest
{
 protected:
  FileSystem *fs = nullptr;
  LogFile *lf = nullptr;
  static inline uint32_t nextKey = 0x5000;

  void SetUp() override
  {
    LLFileRecordTest::SetUp();
    mnodeClientAnswers = {};
    resetMnodeAnswers();
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FileSystem), mdPermanent, muGeneral, nullptr, "test fs");
    ASSERT_NE(p, nullptr);
    fs = new (p) FileSystem();
    fs->inodeFileP = ino;
    d.formatLog(4, {1, 2});
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
  }

  void TearDown() override
  {
    // What the release of an open file will do: its record address and
    // pseudo-indirect block leave with it.
    for (OpenFile *fP : opened)
    {
      FileMetadata &m = fP->metadata;
      m.inodeDAm.setToNULL();
      if (m.pseudoIbdP.get() != nullptr)
      {
        indBlockDesc *ibdP = nullptr;
        EXPECT_EQ(m.getIndirectDescriptor(m.getIndirectionLevel(), 0, 0, &ibdP, nullptr), E_OK);
        m.pseudoIbdP = nullptr;
        __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
        if (ibdP != nullptr)
        {
          ibdP->cleanIndBlockDesc(0);
          ibdP->unlockInd();
        }
      }
    }
    closeLog(d.sg, lf);
    LLFileRecordTest::TearDown();
  }

  std::vector<OpenFile *> opened;

  // A fresh open file of inode n (its metadata never seen before).  Open
  // files are not released here (that is the open-file cache's); each
  // gets keys of its own.
  OpenFile *openFile(uint32_t n)
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdPermanent, muGeneral, nullptr, "test file");
    auto *fP = new (p) OpenFile(47);  // "InodeCacheObj"
    fP->key = ObjKey{{++nextKey, 0x22222222u, n, 0}};
    fP->sgP = d.sg;
    fP->fsP = fs;
    fP->holdCount = 1;
    fP->metadata.init(false, static_cast<uint16_t>(nextKey));
    opened.push_back(fP);
    return fP;
  }

  void putRecord(int n, const std::string &img)
  {
    Buffer *b = testBuffer(kLifeInode);
    memcpy(dataOf(b), img.data(), kLifeInode);
    ASSERT_EQ(ino->writeRecord(n, b, kLifeInode, nullptr, nullptr, UnknownBlock, 0), E_OK);
    delete b;
  }

  std::string marshalled(FileMetadata &m)
  {
    std::string s(kLifeInode, '\0');
    EXPECT_EQ(m.marshallInode(&s[0], kLifeInode), E_OK);
    return s;
  }
};

}  // namespace inodelifetest

#endif
