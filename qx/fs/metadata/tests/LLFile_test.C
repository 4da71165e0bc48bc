// Reserved metadata files on two file-backed disks of 64 MiB: growth of
// the indirect-block tree past levels 1, 2 and 3 with 6-byte addresses,
// 512-byte inodes and indirect blocks, reopening from disk after the
// in-memory state is dropped, the on-disk indirect block, record I/O and
// cached record addresses, the salvage of a bad inode from the other
// replica, truncation and destruction, and the creation of a log file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/metadata/tests/inodeLifeTest.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/log/LogFile.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

using namespace inodelifetest;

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
  Buffer *b = testBuffer(kLifeBlock);
  ASSERT_EQ(f->append(b, nullptr), E_OK);
  delete b;
  crashAndReopen();
  LLOpenFile *g = newFile();
  ASSERT_EQ(g->open(0, 0, kLifeInode, nullptr), E_OK);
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

TEST_F(LLFileRecordTest, RecordsLieAtTheirSectorAndWriteWholeSectors)
{
  Buffer *b = testBuffer(kLifeInode, 0x5A);
  struct
  {
    int record;
    int len;
  } cases[] = {{0, kLifeInode}, {7, 100}, {8, 1}, {127, 300}};
  for (auto &c : cases)
  {
    memset(dataOf(b), 0x5A, kLifeInode);
    ASSERT_EQ(ino->writeRecord(c.record, b, c.len, nullptr, nullptr, UnknownBlock, 0), E_OK) << c.record;
    std::string want(kLifeInode, '\0');
    memset(&want[0], 0x5A, static_cast<size_t>(c.len));
    for (int r = 0; r < 2; r++)
      EXPECT_EQ(onDisk(r, c.record), want) << c.record << " replica " << r;
    memset(dataOf(b), 0, kLifeInode);
    ASSERT_EQ(ino->readRecord(c.record, b, 0, c.len, nullptr, nullptr, nullptr), E_OK);
    EXPECT_EQ(std::string(dataOf(b), static_cast<size_t>(c.len)), want.substr(0, static_cast<size_t>(c.len)));
  }
  // Beyond the file: a hole.
  EXPECT_EQ(ino->readRecord(16 * 8, b, 0, kLifeInode, nullptr, nullptr, nullptr), E_HOLE);
  delete b;
}

TEST_F(LLFileRecordTest, CachedRecordAddressSkipsTheLookupAndRefusesAStaleWrite)
{
  Buffer *b = testBuffer(kLifeInode);
  LLCachedRecAddr rec;
  ASSERT_EQ(ino->readRecord(42, b, 0, kLifeInode, Inode::validateInode,
                            reinterpret_cast<void *>(static_cast<intptr_t>(kLifeInode)), &rec), E_OK);
  EXPECT_EQ(std::string(dataOf(b), kLifeInode), inodeImage(42));
  RepDiskAddr want = addrs[5];
  want.incSectorAddress(2);
  EXPECT_TRUE(rec.recDA == want);
  uint32_t lookups = ino->nLookups;
  ASSERT_EQ(ino->readRecord(42, b, 0, kLifeInode, nullptr, nullptr, &rec), E_OK);
  EXPECT_EQ(ino->nLookups, lookups);

  // The cookie: the file's tick, one below the out-of-band tick once the
  // address is flagged; 0 for an address attached nowhere.
  EXPECT_EQ(rec.getOutOfBandUpdateCookie(), 1u);
  ino->lastOutOfBandUpdateTick = 5;
  rec.outOfBandUpdate = 1;
  EXPECT_EQ(rec.getOutOfBandUpdateCookie(), 4u);
  LLCachedRecAddr loose;
  EXPECT_EQ(loose.getOutOfBandUpdateCookie(), 0u);
  memset(dataOf(b), 0x77, kLifeInode);
  EXPECT_EQ(ino->writeRecord(42, b, kLifeInode, &rec, nullptr, UnknownBlock, 0), E_STALE);
  EXPECT_EQ(onDisk(0, 42), inodeImage(42));
  rec.setToNULL();
  delete b;
}

// The file's list of cached addresses from its head, with every back link
// checked; stops at 16 entries (a loop).
std::vector<LLCachedRecAddr *> cachedList(LLOpenFile *f)
{
  std::vector<LLCachedRecAddr *> v;
  LLCachedRecAddr *prev = nullptr;
  for (LLCachedRecAddr *p = f->cachedRecAddrListP; p != nullptr && v.size() < 16; p = p->nextP.get())
  {
    EXPECT_EQ(p->prevP.get(), prev);
    EXPECT_EQ(p->llfP.get(), f);
    v.push_back(p);
    prev = p;
  }
  return v;
}

#ifdef KOVA_TEST_HOOKS
// What another reader of the same address does between an attach's or a
// detach's first look at it and its taking the file's mutex: run once.
std::function<void()> otherUserMeanwhile;
void runOtherUserOnce(LLCachedRecAddr *)
{
  LLCachedRecAddr::beforeFileMutexHook = nullptr;
  otherUserMeanwhile();
}
#endif

TEST_F(LLFileRecordTest, AddressTakenByAnotherUserMeanwhileIsLinkedOnceOrNotAtAll)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#else
  LLCachedRecAddr other, rec;
  other.recordNum = 7;
  rec.recordNum = 42;
  struct
  {
    const char *name;
    bool attachedBefore;
    bool outerAttaches;
    bool innerAttaches;
    bool attachedAfter;
  } cases[] = {
    {"detach while another detaches", true, false, false, false},
    {"attach while another attaches", false, true, true, true},
    {"detach while another attaches again", true, false, true, false},
    {"attach while another detaches", true, true, false, true},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    other.attach(ino);
    if (c.attachedBefore)
      rec.attach(ino);
    otherUserMeanwhile = [&] {
      if (c.innerAttaches)
        rec.attach(ino);
      else
        rec.detach();
    };
    LLCachedRecAddr::beforeFileMutexHook = runOtherUserOnce;
    if (c.outerAttaches)
      rec.attach(ino);
    else
      rec.detach();
    LLCachedRecAddr::beforeFileMutexHook = nullptr;
    std::vector<LLCachedRecAddr *> list = cachedList(ino);
    EXPECT_EQ(std::count(list.begin(), list.end(), &rec), c.attachedAfter ? 1 : 0);
    EXPECT_EQ(std::count(list.begin(), list.end(), &other), 1);
    EXPECT_EQ(rec.llfP.get(), c.attachedAfter ? ino : nullptr);
    rec.detach();
    other.detach();
    list = cachedList(ino);
    EXPECT_EQ(std::count(list.begin(), list.end(), &rec) + std::count(list.begin(), list.end(), &other), 0);
  }
#endif
}

TEST_F(LLFileRecordTest, AttachedAddressWithoutOneTakesTheRecordsAddressInPlace)
{
  // A snapshot's inode read through a newer version: attached, no address.
  LLCachedRecAddr other, rec;
  other.recordNum = 7;
  other.attach(ino);
  rec.recordNum = 42;
  rec.attach(ino);
  ASSERT_EQ(ino->setCachedRecAddr(42, kLifeInode, 0, &rec), E_OK);
  RepDiskAddr want = addrs[5];
  want.incSectorAddress(2);
  EXPECT_TRUE(rec.recDA == want);
  EXPECT_EQ(rec.nSectors, 1);
  // Filled in again by another reader: the same address, still linked once.
  ASSERT_EQ(ino->setCachedRecAddr(42, kLifeInode, 0, &rec), E_OK);
  EXPECT_TRUE(rec.recDA == want);
  std::vector<LLCachedRecAddr *> list = cachedList(ino);
  EXPECT_EQ(std::count(list.begin(), list.end(), &rec), 1);
  EXPECT_EQ(list.front(), &rec);
  rec.setToNULL();
  other.setToNULL();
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
  Buffer *b = testBuffer(kLifeBlock);
  for (auto &c : cases)
  {
    errLogLines.clear();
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
      EXPECT_EQ(std::string(dataOf(b) + i * kLifeInode, kLifeInode), inodeImage(i)) << i;
    EXPECT_EQ(errors108(), c.entries) << c.badOn1;
  }
  delete b;
}

TEST_F(LLFileRecordTest, ReadsBeyondTheEndAreHolesWithoutALookup)
{
  Buffer *b = testBuffer(kLifeBlock);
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
  EXPECT_EQ(std::string(area, static_cast<size_t>(kLifeInode - hdr - (kLifeInode - hdr) % 6)),
            std::string(static_cast<size_t>(kLifeInode - hdr - (kLifeInode - hdr) % 6), '\xEE'));
  std::string got(kLifeInode, '\0');
  ino->getInode(reinterpret_cast<Inode *>(&got[0]));
  // The same image as on disk.
  EXPECT_EQ(got.substr(0, 40), sectors(0, kLifeInode0Sector, 1).substr(0, 40));
  EXPECT_EQ(got.substr(64), sectors(0, kLifeInode0Sector, 1).substr(64));
  DiskAddrContainer dac;
  dac.init(&got[hdr], 6, (kLifeInode - hdr) / 6);
  RepDiskAddr first;
  first.getFromArray(&dac, 0, 2);
  EXPECT_TRUE(first == addrs[0]);
}

TEST_F(LLFileRecordTest, DestroyFreesEveryBlockAndMarksTheInodeDeleted)
{
  int64_t before = map->freeSubblocks();
  LLOpenFile *f = newFile();
  f->inode0FileP = ino;
  ASSERT_EQ(f->create(5, 0, map, kLifeBlock / 512, 2, 2, 1, -1), E_OK);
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


TEST_F(InodeLife, WrittenInodeReadsBackEqualOnBothReplicas)
{
  putRecord(100, inodeOf(InodeShape()));
  FileMetadata &a = openFile(100)->metadata;
  FileMetadata::InodeStats before = FileMetadata::inodeStats;
  ASSERT_EQ(a.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  EXPECT_EQ(FileMetadata::inodeStats.reads, before.reads + 1);
  EXPECT_EQ(a.getLastDataBlock(), 1);
  EXPECT_EQ(a.getDataBytesPerFileBlock(), kLifeBlock);
  EXPECT_EQ(a.dataPtrsPerInode, 34);
  ASSERT_EQ(a.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  EXPECT_EQ(FileMetadata::inodeStats.hits, before.hits + 1);
  EXPECT_EQ(FileMetadata::inodeStats.reads, before.reads + 1);

  a.inode.mtimeSecs = 2000;
  a.inode.nlink = 3;
  a.setInodeDirty();
  int64_t lsnBefore = lf->afterLastRecLsn;
  ASSERT_EQ(a.writeInode(nullptr, 0), E_OK);
  EXPECT_EQ(FileMetadata::inodeStats.writes, before.writes + 1);
  EXPECT_EQ(a.inodeDirtyCount, 0u);
  EXPECT_GT(lf->afterLastRecLsn, lsnBefore);  // begin and done records
  EXPECT_EQ(a.loggedUpdatesPresent, 0);

  std::string r0 = onDisk(0, 100);
  EXPECT_EQ(r0, onDisk(1, 100));
  EXPECT_NE(LoadBe32(&r0[12]), NoChecksumWord);
  EXPECT_EQ(Inode::validateInode(r0.data(), reinterpret_cast<void *>(static_cast<intptr_t>(kLifeInode))), E_OK);
  EXPECT_EQ(LoadBe32(&r0[48]), 2000u);

  FileMetadata &b = openFile(100)->metadata;
  ASSERT_EQ(b.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  EXPECT_EQ(b.getNlink(), 3u);
  EXPECT_EQ(marshalled(b), marshalled(a));
  EXPECT_EQ(marshalled(b), r0);

  // An image the caller read is used instead of the record.
  std::string other = inodeOf(InodeShape{.nlink = 9});
  FileMetadata &c = openFile(100)->metadata;
  ASSERT_EQ(c.getInode(GenNum(0xFFFFFFFFu), 0, reinterpret_cast<const Inode *>(other.data())), E_OK);
  EXPECT_EQ(c.getNlink(), 9u);
}

TEST_F(InodeLife, HeaderKeptByTheStatCacheIsUsedWithoutARead)
{
  putRecord(105, inodeOf(InodeShape()));
  FileMetadata &a = openFile(105)->metadata;
  ASSERT_EQ(a.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  // The record is damaged now: only a read would see it.
  std::string bad = inodeOf(InodeShape());
  bad[33] = 0;
  StoreBe32(&bad[12], CalcChecksum(bad.data(), kLifeInode, Inode::checksumOffset));
  putRecord(105, bad);
  struct
  {
    const char *what;
    uint32_t disk;
    Errno want;
  } cases[] = {{"good inline address", 1, E_OK}, {"inline address naming disk 999", 999, E_VALIDATE}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    errLogLines.clear();
    FileMetadata &b = openFile(105)->metadata;
    b.inode = a.inode;
    // The inode file keeps 2 replicas: two file slots, then the record's
    // own address.
    b.inode.var.inlineAddrs[0] = DiskAddr96(c.disk, 7777);
    b.inode.var.inlineAddrs[1] = *DiskAddr96::invalidDiskAddrP;
    b.inode.var.inlineAddrs[2] = DiskAddr96(1, 1);
    b.inode.var.inlineAddrs[3] = DiskAddr96(2, 1);
    b.inode.hdrComplete = civComplete;
    FileMetadata::InodeStats before = FileMetadata::inodeStats;
    EXPECT_EQ(b.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), c.want);
    EXPECT_EQ(FileMetadata::inodeStats.civCompleteHits, before.civCompleteHits + 1);
    if (c.want == E_OK)
    {
      std::string img = marshalled(b);
      DiskAddrContainer dac;
      dac.init(&img[Inode::headerLen48], 6, 68);
      EXPECT_TRUE(dac[0] == DiskAddr96(1, 7777));
      for (int i = 1; i < 68; i++)
        EXPECT_TRUE(dac[i].isMarker() && dac[i].getSector() == 0xFFFFFFFFFFFFFFFFull) << i;
      continue;
    }
    EXPECT_EQ(errorLines(109), 1);
    // The next call reads the record (damaged: refused with code 104).
    EXPECT_EQ(b.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_VALIDATE);
    EXPECT_EQ(errorLines(104), 1);
  }
}

TEST_F(InodeLife, DamagedInodeIsRefusedWithOneEntryAndReadAgain)
{
  struct
  {
    const char *what;
    InodeShape shape;
    int code;  // the error-log code; 0: accepted
  } cases[] = {
    {"no current metadata replica", InodeShape{.curMeta = 0}, 104},
    {"current above max", InodeShape{.curData = 2, .maxData = 1}, 104},
    {"no data pointer per inode", InodeShape{.maxData = 100}, 105},
    {"empty file with full blocks", InodeShape{.size = 0, .nFull = 3, .lastSubblocks = 0}, 101},
    {"negative block count", InodeShape{.nFull = -4}, 101},
    {"hyper-allocated empty file", InodeShape{.size = 0, .nFull = 3, .lastSubblocks = 0, .sanHyper = true}, 0},
    {"slot naming disk 999", InodeShape{.slot1Disk = 999}, 109},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    errLogLines.clear();
    putRecord(101, inodeOf(c.shape));
    FileMetadata &m = openFile(101)->metadata;
    Errno err = m.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
    if (c.code == 0)
    {
      EXPECT_EQ(err, E_OK);
      EXPECT_TRUE(m.isInodeValid());
      continue;
    }
    EXPECT_EQ(err, E_VALIDATE);
    EXPECT_EQ(errorLines(c.code), 1);
    int entries = 0;
    for (const std::string &l : errLogLines)
      entries += l.find("Invalid disk data structure.") != std::string::npos ? 1 : 0;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(m.isInodeValid());
    // Still invalid: the next call reads the (now repaired) record.
    putRecord(101, inodeOf(InodeShape()));
    EXPECT_EQ(m.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
    EXPECT_TRUE(m.isInodeValid());
  }
}

TEST_F(InodeLife, ReplicaCountZeroedOnDiskIsRefused)
{
  // Byte 33 of inode 102 cleared on both replicas behind the file
  // system's back: the checksum no longer matches, so the record fails
  // the reader's check; with the checksum left out it fails the replica
  // check.
  putRecord(102, inodeOf(InodeShape()));
  for (bool checksummed : {true, false})
  {
    SCOPED_TRACE(checksummed);
    errLogLines.clear();
    const RepDiskAddr &a = addrs[102 / 8];
    for (int r = 0; r < 2; r++)
    {
      std::string img = inodeOf(InodeShape());
      img[33] = 0;
      if (!checksummed)
        StoreBe32(&img[12], NoChecksumWord);
      d.writeSectors(a.da[r].getDiskNum() - 1, static_cast<int64_t>(a.da[r].getSector()) + 102 % 8, img);
    }
    FileMetadata &m = openFile(102)->metadata;
    EXPECT_EQ(m.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_VALIDATE);
    EXPECT_EQ(errorLines(checksummed ? 108 : 104), checksummed ? 2 : 1);
    EXPECT_FALSE(m.isInodeValid());
  }
}

TEST_F(InodeLife, LinkStateAndGenerationChecks)
{
  struct
  {
    const char *what;
    InodeShape shape;
    uint32_t gen;
    int flags;
    Errno want;
  } cases[] = {
    {"any generation", InodeShape(), 0xFFFFFFFFu, 0, E_OK},
    {"same generation", InodeShape(), 0x00010005u, 0, E_OK},
    {"other high half", InodeShape(), 0x00020005u, 0, E_NOENT},
    {"other low half", InodeShape(), 0x00010006u, 0, E_NOENT},
    {"low half alone matches", InodeShape(), 0x00000005u, 0, E_OK},
    {"unlinked", InodeShape{.nlink = 0}, 0xFFFFFFFFu, 0, E_NOENT},
    {"unlinked accepted", InodeShape{.nlink = 0}, 0xFFFFFFFFu, 0x02, E_OK},
    {"deleted", InodeShape{.status = INODE_DELETED}, 0xFFFFFFFFu, 0, E_NOENT},
    {"deleted accepted", InodeShape{.status = INODE_DELETED}, 0x00070007u, 0x04, E_OK},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    putRecord(103, inodeOf(c.shape));
    FileMetadata &m = openFile(103)->metadata;
    EXPECT_EQ(m.getInode(GenNum(c.gen), c.flags, nullptr), c.want);
    // A refusal by these checks leaves the inode valid in memory.
    EXPECT_TRUE(m.isInodeValid());
    if (c.shape.status == INODE_DELETED)
    {
      EXPECT_EQ(m.getLastDataBlock(), -1);
    }
  }
}

TEST_F(InodeLife, FilesetRootAndAllocationStrictness)
{
  struct
  {
    int inodeNum;
    bool rootBit;
    int want;
  } roots[] = {{3, false, 1}, {106, true, 1}, {106, false, 0}};
  for (auto &c : roots)
  {
    std::string img = inodeOf(InodeShape());
    IB_filesetRoot.set(reinterpret_cast<Inode *>(&img[0])->hashBits, c.rootBit ? 1 : 0);
    StoreBe32(&img[12], CalcChecksum(img.data(), kLifeInode, Inode::checksumOffset));
    putRecord(c.inodeNum, img);
    FileMetadata &m = openFile(static_cast<uint32_t>(c.inodeNum))->metadata;
    ASSERT_EQ(m.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
    EXPECT_EQ(m.isFilesetRoot(), c.want) << c.inodeNum << " " << c.rootBit;
  }

  struct
  {
    uint32_t flags;
    int want;
  } strict[] = {{IF_unbalanced | IF_illReplicated, 0}, {IF_exposed, 0}, {IF_unbalanced | IF_illPlaced, 1},
                {IF_illPlaced, 2}, {0, 2}};
  FileMetadata &m = openFile(106)->metadata;
  for (auto &c : strict)
  {
    m.assignedInodeFlags = c.flags;
    EXPECT_EQ(m.strictAlloc(), c.want) << c.flags;
  }
}

TEST_F(InodeLife, WriterCases)
{
  putRecord(104, inodeOf(InodeShape()));

  // Panicked: nothing written.
  FileMetadata &m = openFile(104)->metadata;
  ASSERT_EQ(m.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  m.inode.mtimeSecs = 3000;
  m.setInodeDirty();
  std::string before = onDisk(0, 104);
  d.sg->panicked = 1;
  EXPECT_EQ(m.writeInode(nullptr, 0), E_PANIC);
  d.sg->panicked = 0;
  EXPECT_EQ(onDisk(0, 104), before);
  EXPECT_EQ(m.inodeDirtyCount, 1u);

#ifdef KOVA_TEST_HOOKS
  // Changes made while the write is in flight stay for the next write.
  FileMetadata::writeInodeHookP = [](FileMetadata *fmP) {
    fmP->setInodeDirty();
    fmP->setInodeDirty();
  };
  m.setInodeDirty();  // two counted at the start
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  FileMetadata::writeInodeHookP = nullptr;
  EXPECT_EQ(m.inodeDirtyCount, 2u);
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  EXPECT_EQ(m.inodeDirtyCount, 0u);
  m.setInodeDirty();
#endif

  // The log wrap's write-back: no records in the log, logged updates
  // noted.
  int64_t lsn = lf->afterLastRecLsn;
  EXPECT_EQ(FileMetadata::writeInodeForLogWrap(&m, nullptr), E_OK);
  EXPECT_EQ(lf->afterLastRecLsn, lsn);
  EXPECT_EQ(m.loggedUpdatesPresent, 1);
  EXPECT_EQ(LoadBe32(&onDisk(1, 104)[48]), 3000u);
  m.loggedUpdatesPresent = 0;

  // A record changed behind the writer's back (52): the flags another
  // node set there are taken into the cached inode and the write
  // repeated, so they survive it.
  {
    std::string img = onDisk(0, 104);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    IB_illPlaced.set(t->placeBits, 1);
    IB_unbalanced.set(t->flagBits, 1);
    t->checksum.set(CalcChecksum(img.data(), kLifeInode, Inode::checksumOffset));
    putRecord(104, img);
  }
  m.inodeDAm.outOfBandUpdate = 1;
  m.inode.mtimeSecs = 4000;
  m.setInodeDirty();
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  EXPECT_EQ(LoadBe32(&onDisk(0, 104)[48]), 4000u);
  EXPECT_EQ(FileMetadata::flagWord(static_cast<uint8_t>(onDisk(1, 104)[10]), static_cast<uint8_t>(onDisk(1, 104)[32])),
            IF_illPlaced | IF_unbalanced);
  EXPECT_EQ(m.assignedInodeFlags, IF_illPlaced | IF_unbalanced);

  // A dirty pseudo-indirect block is written with the inode and counted
  // clean.
  ASSERT_NE(m.pseudoIbdP.get(), nullptr);
  m.pseudoIbdP->indDirty = 1;
  m.dirtyIndBufs = 1;
  ASSERT_EQ(m.inodeDirtyCount, 0u);
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  EXPECT_EQ(m.pseudoIbdP->indDirty, 0u);
  EXPECT_EQ(m.dirtyIndBufs, 0);
  EXPECT_EQ(m.inodeDirtyCount, 0u);

  // A deleted inode: level 0, nothing of its size, every slot null.
  IB_status.set(m.inode.statusLevel, INODE_DELETED);
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  for (int r = 0; r < 2; r++)
  {
    std::string img = onDisk(r, 104);
    EXPECT_EQ(IB_status.get(static_cast<uint8_t>(img[8])), INODE_DELETED);
    EXPECT_EQ(IB_indirectionLevel.get(static_cast<uint8_t>(img[8])), 0);
    EXPECT_EQ(LoadBe64(&img[16]), 0u);
    EXPECT_EQ(LoadBe64(&img[24]), 0u);
    EXPECT_EQ(img[11], 0);
    EXPECT_EQ(img.substr(Inode::headerLen48, 68 * 6), std::string(68 * 6, '\xFF'));
    EXPECT_EQ(Inode::validateInode(img.data(), reinterpret_cast<void *>(static_cast<intptr_t>(kLifeInode))), E_OK);
  }
  // And it reads back as a deleted inode.
  FileMetadata &again = openFile(104)->metadata;
  EXPECT_EQ(again.getInode(GenNum(0xFFFFFFFFu), 0x04, nullptr), E_OK);
  EXPECT_EQ(again.getLastDataBlock(), -1);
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
  dac.init(f->indAnchor.nextIndBlockP.get() != nullptr ? dataOf(f->pseudoIbdP.get()->bufferP.get()) + 44 : nullptr,
           6, d.sg->sgDesc.getDiskAddrsPerInode());
  for (int i = 0; i < d.sg->sgDesc.getDiskAddrsPerInode(); i++)
    EXPECT_TRUE(dac[i] == *DiskAddr96::invalidDiskAddrP) << i;
}

// A block appended while the disk of one of its replicas is down keeps
// only the replica written: the other is given back and the file marked
// ill-replicated, so that nothing reads a replica that never got the
// bytes and a restripe gives the block its second replica.  With both
// disks down the append fails and takes no space.
TEST_F(LLFileTest, ABlockAppendedWithADiskDownKeepsOnlyTheReplicaWritten)
{
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(3, &addrs);
  ASSERT_EQ(IB_illReplicated.get(f->inodeP->flagBits), 0);
  SGDiskData *second = d.sg->sgDesc.diskDataPP[1];
  const int64_t before = map->freeSubblocks();
  second->availability = DiskUnavailable;
  Buffer *b = testBuffer(kLifeBlock);
  const std::string c = blockContent(3);
  memcpy(dataOf(b), c.data(), c.size());
  RepDiskAddr a;
  EXPECT_EQ(f->append(b, &a), E_OK);
  second->availability = DiskAvailable;
  ASSERT_EQ(a.nValidDiskAddrs, 1);
  EXPECT_EQ(a.da[0].getDiskNum(), 1u);
  EXPECT_EQ(before - map->freeSubblocks(), kLifeBlock / 512) << "one replica's space taken";
  EXPECT_EQ(IB_illReplicated.get(f->inodeP->flagBits), 1);
  EXPECT_EQ(static_cast<int64_t>(f->inodeP->nFullBlocks.get()), 3 * 2 + 1);
  addrs.push_back(a);
  expectBlocks(f, addrs);
  EXPECT_EQ(sectors(0, static_cast<int64_t>(a.da[0].getSector()), kLifeBlock / 512), c);

  const int64_t full = map->freeSubblocks();
  d.sg->sgDesc.diskDataPP[0]->availability = DiskUnavailable;
  second->availability = DiskUnavailable;
  EXPECT_NE(f->append(b, &a), E_OK);
  d.sg->sgDesc.diskDataPP[0]->availability = DiskAvailable;
  second->availability = DiskAvailable;
  EXPECT_EQ(map->freeSubblocks(), full);
  EXPECT_EQ(f->nBlocks(), 4);
  delete b;

  // Truncated, the block takes off the one replica it counted, and the
  // file emptied block by block ends with no block counted.
  ASSERT_EQ(f->trunc(), E_OK);
  EXPECT_EQ(static_cast<int64_t>(f->inodeP->nFullBlocks.get()), 3 * 2);
  EXPECT_EQ(map->freeSubblocks(), before);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(f->trunc(), E_OK) << i;
  EXPECT_EQ(f->inodeP->fileSize.get(), 0u);
  EXPECT_EQ(f->inodeP->nFullBlocks.get(), 0u);
}

// A block the allocator can give only one replica (the second disk takes
// nothing): with every metadata file a restripe candidate (state "all")
// the block is kept and the file marked ill-replicated, so that a restripe
// lowering the state after this file's scan still finds it; with no such
// state the growth is refused and nothing is taken.
TEST_F(LLFileTest, ABlockGivenFewerReplicasMarksTheFileIllReplicated)
{
  struct
  {
    int32_t state;
    Errno result;
    int replicas;
  } cases[] = {{2, E_OK, 1}, {0, E_FEWER_REPLICAS, 0}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.state);
    std::vector<RepDiskAddr> addrs;
    LLOpenFile *f = growInodeFile(3, &addrs);
    ASSERT_EQ(IB_illReplicated.get(f->inodeP->flagBits), 0);
    const int32_t saved = d.sg->sgDesc.metaFilesIllReplicated;
    d.sg->sgDesc.metaFilesIllReplicated = c.state;
    map->onlyDisks = {1};
    const int64_t before = map->freeSubblocks();
    Buffer *b = testBuffer(kLifeBlock);
    const std::string content = blockContent(3);
    memcpy(dataOf(b), content.data(), content.size());
    RepDiskAddr a;
    EXPECT_EQ(f->append(b, &a), c.result);
    map->onlyDisks.clear();
    d.sg->sgDesc.metaFilesIllReplicated = saved;
    EXPECT_EQ(c.result == E_OK ? a.nValidDiskAddrs : 0, c.replicas);
    EXPECT_EQ(before - map->freeSubblocks(), c.replicas * kLifeBlock / 512);
    EXPECT_EQ(IB_illReplicated.get(f->inodeP->flagBits), c.replicas > 0 ? 1 : 0);
    EXPECT_EQ(f->nBlocks(), 3 + c.replicas);
    delete b;
    crashAndReopen();
  }
}

// The same for the indirect block a growth past the inode's slots makes:
// the data blocks want one replica and get it, the new indirect block
// wants two and gets one, and that alone marks the file.
TEST_F(LLFileTest, AnIndirectBlockGivenFewerReplicasMarksTheFileIllReplicated)
{
  struct
  {
    int32_t state;
    Errno result;
    int flag;
  } cases[] = {{2, E_OK, 1}, {0, E_FEWER_REPLICAS, 0}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.state);
    std::vector<RepDiskAddr> addrs;
    LLOpenFile *f = growInodeFile(34, &addrs);
    ASSERT_EQ(IB_indirectionLevel.get(f->inodeP->statusLevel), 1);
    ASSERT_EQ(IB_illReplicated.get(f->inodeP->flagBits), 0);
    f->inodeP->currentDataReplicas = 1;
    const int32_t saved = d.sg->sgDesc.metaFilesIllReplicated;
    d.sg->sgDesc.metaFilesIllReplicated = c.state;
    map->onlyDisks = {1};
    Buffer *b = testBuffer(kLifeBlock);
    const std::string content = blockContent(34);
    memcpy(dataOf(b), content.data(), content.size());
    RepDiskAddr a;
    EXPECT_EQ(f->append(b, &a), c.result);
    map->onlyDisks.clear();
    d.sg->sgDesc.metaFilesIllReplicated = saved;
    if (c.result == E_OK)
    {
      EXPECT_EQ(a.nValidDiskAddrs, 1);
      EXPECT_EQ(IB_indirectionLevel.get(f->inodeP->statusLevel), 2);
    }
    EXPECT_EQ(IB_illReplicated.get(f->inodeP->flagBits), c.flag);
    delete b;
    crashAndReopen();
  }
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
  ASSERT_EQ(g->open(0, 0, kLifeInode, nullptr), E_OK);
  RepDiskAddr a;
  EXPECT_EQ(g->getBlockAddr(50, &a, LLOpenFile::gbaCachedOnly), E_WOULDBLOCK);
  indBlockDesc *ibdP = nullptr;
  EXPECT_EQ(g->getIndirectDescriptor(1, 1, 0, &ibdP, nullptr), E_NOENT);
  EXPECT_EQ(g->getBlockAddr(50, &a, LLOpenFile::gbaMayRead), E_OK);
  EXPECT_TRUE(a == addrs[50]);
  EXPECT_EQ(g->getBlockAddr(50, &a, LLOpenFile::gbaCachedOnly), E_OK);
}

// A record size that does not fit the block the inode on disk gives the
// file (a damaged inode or descriptor) is refused with one error-log
// entry, and the file opens with a size that fits.
TEST_F(LLFileTest, RecordLargerThanTheBlockIsRefused)
{
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(4, &addrs);
  ASSERT_EQ(f->sync(), E_OK);
  crashAndReopen();
  LLOpenFile *g = newFile();
  for (int recSize : {kLifeBlock + 1, 2 * kLifeBlock, 0})
  {
    SCOPED_TRACE(recSize);
    errLogLines.clear();
    EXPECT_EQ(g->open(0, 0, recSize, nullptr), E_VALIDATE);
    EXPECT_EQ(errorLines(101), 1);
  }
  ASSERT_EQ(g->open(0, 0, kLifeBlock, nullptr), E_OK);
  EXPECT_EQ(g->recordsPerBlock, 1);
  ASSERT_EQ(g->open(0, 0, kLifeInode, nullptr), E_OK);
  EXPECT_EQ(g->recordsPerBlock, kLifeBlock / kLifeInode);
}

TEST_F(LLFileTest, WalkStaysWithinTheDescriptorLimit)
{
  indBlockDesc::cacheLimit = 16;
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = newFile();
  ASSERT_EQ(f->create(0, 0, map, kLifeBlock / 512, 2, 2, 1, -1), E_OK);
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
  ASSERT_EQ(g->open(0, 0, kLifeInode, nullptr), E_OK);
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

TEST_F(LLFileRecordTest, CreateMakesTheStatusOfEachKindOfFile)
{
  struct
  {
    int inodeNum;
    int restricted;
    int fmt;
    int status;
    uint32_t mode;
    int nlink;
    int filesetRoot;
  } cases[] = {{3, -1, 1000, INODE_USERFILE, 0x41ED, 2, 1}, {3, -1, 901, INODE_USERFILE, 0x41ED, 2, 0},
               {7, -1, 1000, INODE_RESERVED, 0, 1, 0},      {8, 1, 1000, INODE_LOGFILE, 0, 1, 0}};
  for (auto &c : cases)
  {
    d.sg->sgDesc.curFmtVersion = c.fmt;
    LLOpenFile *f = newFile();
    f->inode0FileP = ino;
    ASSERT_EQ(f->create(c.inodeNum, 0, map, 8, 1, 1, 1, c.restricted), E_OK);
    EXPECT_EQ(IB_status.get(f->inodeP->statusLevel), c.status) << c.inodeNum;
    EXPECT_EQ(f->inodeP->mode.get(), c.mode);
    EXPECT_EQ(f->inodeP->nlink.get(), c.nlink);
    EXPECT_EQ(IB_filesetRoot.get(f->inodeP->hashBits), c.filesetRoot);
    EXPECT_EQ(f->metadataAllocP->getStripeMethod(), c.restricted == -1 ? StripeRoundRobin : StripeRestricted);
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

TEST_F(LLFileTest, TraverseOffersEveryBlockOfAddresses)
{
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(3, &addrs);
  struct Seen
  {
    DiskAddr96 wanted;
    int blocks = 0, hits = 0, inodeNum = -1, snapId = -1;
  } seen;
  seen.wanted = addrs[1].da[0];
  auto check = [](void *ctxP, int32_t inodeNum, int32_t snapId, int n, int, const char *p, int daSize) -> Errno {
    Seen &s = *static_cast<Seen *>(ctxP);
    DiskAddrContainer dac;
    dac.init(const_cast<char *>(p), daSize, n);
    s.blocks++;
    s.inodeNum = inodeNum;
    s.snapId = snapId;
    for (int i = 0; i < n; i++)
      s.hits += dac[i] == s.wanted;
    return E_OK;
  };
  EXPECT_EQ(f->traverseIndBlock(check, &seen), E_OK);
  EXPECT_GE(seen.blocks, 1);
  EXPECT_EQ(seen.hits, 1) << "the block address is offered once";
  EXPECT_EQ(seen.inodeNum, 0);
  EXPECT_EQ(seen.snapId, 0);
  // An error of the check ends the walk with it.
  auto fail = [](void *, int32_t, int32_t, int, int, const char *, int) -> Errno { return E_IO; };
  EXPECT_EQ(f->traverseIndBlock(fail, nullptr), E_IO);
}

TEST_F(LLFileRecordTest, LogFileCreatedAsTheLogTestsLayItOut)
{
  // The log's blocks from their own map on disk 1, where the log tests'
  // image lies.
  BitmapBlockAllocator logMap(d.sg, kLogStart, kLifeMapStart - kLogStart, 1);
  LLOpenFile *lf = newFile();
  lf->inode0FileP = ino;
  Buffer *b = testBuffer(kLifeBlock);
  int64_t bytes = 3 * kLifeBlock;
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
    char *descP = &image[static_cast<size_t>(kLifeInode + copy * 512)];
    memcpy(descP + 8, &created[static_cast<size_t>(kLifeInode + copy * 512 + 8)], 8);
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


TEST_F(LLFileTest, SnapshotInodeFileFreesItsOwnInodeBlockLast)
{
  int64_t before = map->freeSubblocks();
  LLOpenFile *f = newFile();
  ASSERT_EQ(f->create(0, 3, map, kLifeBlock / 512, 2, 2, 1, -1), E_OK);
  RepDiskAddr first;
  ASSERT_EQ(f->append(nullptr, &first), E_OK);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(f->append(nullptr, nullptr), E_OK);
  EXPECT_TRUE(f->llInode0DA == first);
  ASSERT_EQ(f->destroy(), E_OK);
  EXPECT_TRUE(map->isAllocated(first, kLifeBlock / 512));
  EXPECT_EQ(map->freeSubblocks(), before - kLifeBlock / 512 * 2);
  drop(f);
  EXPECT_EQ(map->freeSubblocks(), before);
}

TEST_F(LLFileTest, IndirectBlockOfAnotherGenerationIsReadFromTheOtherReplica)
{
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(100, &addrs);
  ASSERT_EQ(f->sync(), E_OK);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(f->accessIndirectBlock(50, 1, &ibdP, nullptr), E_OK);
  RepDiskAddr where = ibdP->assignedIndDA;
  ibdP->unlockInd();
  crashAndReopen();
  std::string ib = sectors(where.da[0].getDiskNum() - 1, static_cast<int64_t>(where.da[0].getSector()), 1);
  StoreBe32(&ib[4], 0x00070007);
  d.writeSectors(where.da[0].getDiskNum() - 1, static_cast<int64_t>(where.da[0].getSector()), ib);
  LLOpenFile *g = newFile();
  ASSERT_EQ(g->open(0, 0, kLifeInode, nullptr), E_OK);
  errLogLines.clear();
  RepDiskAddr a;
  ASSERT_EQ(g->getBlockAddr(50, &a, LLOpenFile::gbaMayRead), E_OK);
  EXPECT_TRUE(a == addrs[50]);
  EXPECT_EQ(errors108(), 1);
  // The page pool takes such blocks back through the metadata files'
  // steal routine.
  EXPECT_EQ(BufferStealingFunctionsArray[8], StealLLIndBlockBufferCallback);
}

// ---- A killed writer: the child grows the inode file to level 2 and
// syncs, then grows it past level 3 and syncs again, then appends without
// syncing and stops dead, or dies at an armed point of the second sync;
// the parent replays the log and reads back a file of one of the two
// synced sizes, whole.
const int64_t kFirstSync = 600;
const int64_t kSynced = 34 * 39 + 40;

TEST_F(LLFileTest, KilledWriterChild)
{
  const char *spec = getenv("KOVA_LLFILE_CHILD");
  if (spec == nullptr)
    GTEST_SKIP() << "run by LLFileGrowthAfterAKilledWriter";
  std::string p0, p1, trigger;
  int count = 0;
  std::istringstream in(spec);
  in >> p0 >> p1 >> trigger >> count;
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  std::vector<RepDiskAddr> addrs;
  LLOpenFile *f = growInodeFile(kFirstSync, &addrs);
  ASSERT_EQ(f->sync(), E_OK);
  if (trigger != "-")
    TriggerPoint::arm(trigger.c_str(), count);
  Buffer *b = testBuffer(kLifeBlock);
  for (int64_t i = kFirstSync; i < kSynced; i++)
  {
    std::string c = blockContent(i);
    memcpy(dataOf(b), c.data(), c.size());
    ASSERT_EQ(f->append(b, nullptr), E_OK);
  }
  ASSERT_EQ(f->sync(), E_OK);
  memset(dataOf(b), 0x33, kLifeBlock);
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(f->append(b, nullptr), E_OK);
  _exit(3);
}

TEST_F(LLFileTest, LLFileGrowthAfterAKilledWriter)
{
  struct
  {
    const char *trigger;
    int count;
    int64_t blocks;  // 0: either synced size
  } plans[] = {{"-", 0, kSynced},
               {"syncBeforeforce", 1, kFirstSync},
               {"writeIndirectBeforeendUpdate", 3, 0},
               {"writeInodeAfterendUpdate", 1, kSynced}};
  for (auto &p : plans)
  {
    SCOPED_TRACE(p.trigger);
    if (d.sg == nullptr)
    {
      for (auto &path : paths)
      {
        unlink(path.c_str());
        path = makeTempDisk(kLifeDiskBytes);
      }
      openDisks();
    }
    d.formatLog(4, {1, 2});
    closeAll();
    d.tearDown(false);
    std::string env = "KOVA_LLFILE_CHILD=" + paths[0] + " " + paths[1] + " " + p.trigger + " " +
                      std::to_string(p.count);
    int status = runChildTest(env, "LLFileTest.KilledWriterChild");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), strcmp(p.trigger, "-") == 0 ? 3 : EXIT_TRIGGER);
    openDisks();
    ReplayResult res = replayLog(d.sg, d.logAddr({1, 2}), true, 7, nullptr);
    EXPECT_EQ(res.openErr, E_OK);
    EXPECT_EQ(res.recoverErr, E_OK);
    LLOpenFile *g = newFile();
    ASSERT_EQ(g->open(0, 0, kLifeInode, nullptr), E_OK);
    int64_t n = g->nBlocks();
    if (p.blocks != 0)
      EXPECT_EQ(n, p.blocks);
    else
      EXPECT_TRUE(n == kFirstSync || n == kSynced) << n;
    EXPECT_EQ(IB_indirectionLevel.get(g->inodeP->statusLevel), n == kSynced ? 3 : 2);
    Buffer *b = testBuffer(kLifeBlock);
    for (int64_t i = 0; i < n; i++)
    {
      ASSERT_EQ(g->readBlock(i, b, 0, nullptr, nullptr), E_OK) << i;
      ASSERT_EQ(std::string(dataOf(b), kLifeBlock), blockContent(i)) << i;
    }
    delete b;
    closeAll();
    d.tearDown(true);
  }
}

}  // namespace
