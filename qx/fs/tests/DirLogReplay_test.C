// Directory and file-inode records written through the recovery log on
// disks that are regular files, the node stopped before it wrote the
// blocks, and the log replayed through LogRecovery with the routines
// InitDir registers: the directory block on disk then holds what the live
// block held, and a second replay changes no byte.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/Direct.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/tests/dirFileOnDisk.h"
#include "qx/log/UpdateLogger.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int kDirInode = 77;
const int kNewDirInode = 78;
const int64_t kBlockSector = 512;    // the directory block, on both disks
const int64_t kDirInodeSector = 600; // its inode, on both disks
const int64_t kNewBlockSector = 700; // a new directory's first block, disk 1
const int64_t kNewInodeSector = 610;
const int64_t kFileInodeSector = 800;  // a created file's inode, disk 1

RepDiskAddr addrOn(std::vector<int> disks, int64_t sector)
{
  RepDiskAddr r;
  for (int dn : disks)
    r.append(DiskAddr96(static_cast<uint32_t>(dn), static_cast<uint64_t>(sector)));
  return r;
}

uint32_t rawWord(const void *p)
{
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// An inode as the disk holds it: a version, a user file, its checksum.
std::string inodeImage(uint64_t version, int nlink)
{
  std::string ino(512, '\0');
  StoreBe64(&ino[0], version);
  ino[8] = 1 | (1 << 3);
  StoreBe16(&ino[84], static_cast<uint16_t>(nlink));
  StoreBe32(&ino[12], CalcChecksum(ino.data(), 512, 12));
  return ino;
}

class DirLogReplayTest : public ::testing::Test
{
 protected:
  void setUp(int daSize)
  {
    d.tearDown();
    d.setUp(512, 4096, daSize);
    StripeGroupDesc &s = d.sg->sgDesc;
    s.subblockSize = 512;
    s.metadataAtomicSectorSize = 512;
    s.dirAlignmentShift = 4;
    s.subblocksPerDirBlock = 8;
    s.curFmtVersion = DirFmtTypeCodes;
    ASSERT_EQ(InitDir(), E_OK);
    dl.init(&s, 8);
    wide = daSize == 12;
    d.formatLog(4, {1, 2});
    blk = addrOn({1, 2}, kBlockSector);
    ino = addrOn({1, 2}, kDirInodeSector);
    // The block as the disks hold it: a directory with ".." only.
    live.assign(4096, '\0');
    ASSERT_EQ(view.dinitContig(&dl, nullptr, FileUID(), 0, &live[0], 4096, 0, 0), E_OK);
    FileUID parent;
    parent.inodeNum = 3;
    view.dmkdir(4096, parent);
    for (int disk = 0; disk < 2; disk++)
      d.writeSectors(disk, kBlockSector, live);
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
  }
  void TearDown() override
  {
    if (lf != nullptr)
      closeLog(d.sg, lf);
    d.tearDown();
  }

  // Inserts into the live block and logs the insert as the writer does:
  // the name padded with its NUL to an even length.
  int64_t insert(const std::string &name, uint32_t inodeNum, const RepDiskAddr &at)
  {
    DirEntryRef ref;
    int elen, rest;
    int64_t ov;
    EXPECT_EQ(view.dreserve(name.c_str(), foldName(name.c_str()), &ref, &elen, &rest, &ov), E_OK) << name;
    FileUID u;
    u.inodeNum = static_cast<int32_t>(inodeNum);
    u.gen = Be32(0x00120034 + inodeNum);
    EXPECT_EQ(view.dinsert(name.c_str(), foldName(name.c_str()), u, 0x8000, 0, ref, rest), E_OK) << name;
    const char *e = view.dataP + dl.refToOffset(ref);
    return logInsert(at, ref, rest, e, rawWord(&u.gen), name.c_str(), static_cast<int>(name.size()));
  }
  int64_t logInsert(const RepDiskAddr &at, int ref, int rest, const char *entryP, uint32_t gen, const char *nameP,
                    int nameLen)
  {
    int vlen = (nameLen + 1) & ~1;
    int type = wide ? DirEntryInsertLogRecInum64 : DirEntryInsertLogRecInum32;
    int level = view.dhP->hashTreeLevel & 0x1F;
    int64_t lsn = 0;
    EXPECT_EQ(lf->reserve(type, vlen, 1), E_OK);
    if (wide)
      EXPECT_EQ(lf->append(type, SingleLogRec, 0, vlen, &lsn, "r28r222gggv", &at, 8, 0LL + kDirInode, &ino, ref, rest,
                           level, rawWord(entryP), rawWord(entryP + 4), gen, vlen, nameP),
                E_OK);
    else
      EXPECT_EQ(lf->append(type, SingleLogRec, 0, vlen, &lsn, "r24r222ggv", &at, 8, kDirInode, &ino, ref, rest,
                           level, rawWord(entryP), gen, vlen, nameP),
                E_OK);
    return lsn;
  }
  int64_t remove(const std::string &name)
  {
    DirEntryRef start;
    int elen, merged;
    EXPECT_EQ(view.dquery(name.c_str(), foldName(name.c_str()), nullptr, &start, &elen, &merged, nullptr), E_OK);
    EXPECT_EQ(view.ddelete(name.c_str(), foldName(name.c_str()), start, merged), E_OK);
    int64_t lsn = 0;
    EXPECT_EQ(lf->reserve(DirEntryDeleteLogRec, 0, 1), E_OK);
    EXPECT_EQ(lf->append(DirEntryDeleteLogRec, SingleLogRec, 0, 0, &lsn, "r24r22", &blk, 8, kDirInode, &ino,
                         static_cast<int>(start), merged),
              E_OK);
    return lsn;
  }
  // The node stops after the log is forced to lsn: no block was written.
  void crash(int64_t lsn)
  {
    ASSERT_EQ(forceTo(lf, lsn), E_OK);
    closeLog(d.sg, lf);
    lf = nullptr;
  }
  // Replays without marking the log available, so it can be replayed again.
  Errno replay(InodeRecoveryList *listP)
  {
    ReplayResult r = replayLog(d.sg, logAt, false, 7, listP);
    if (r.openErr != E_OK)
      return r.openErr;
    EXPECT_EQ(r.needs, 1u);
    return r.recoverErr;
  }
  std::string block(int disk) { return d.readSectors(disk, kBlockSector, 8); }
  std::string liveRebuilt()
  {
    std::string copy = live;
    Direct v;
    EXPECT_EQ(v.dinitContig(&dl, nullptr, FileUID(), 0, &copy[0], 4096, 0, 0), E_OK);
    EXPECT_EQ(v.drebuild(), E_OK);
    return copy;
  }

  LogTestDisks d;
  DirLayout dl;
  bool wide = false;
  RepDiskAddr blk, ino;
  RepDiskAddr logAt = addrOn({1, 2}, kLogStart);
  std::string live;
  Direct view;
  LogFile *lf = nullptr;
};

TEST_F(DirLogReplayTest, InitDirRegistersTheRecordTypesWithTheLog)
{
  setUp(6);
  for (const DirLogFormat &f : DirLogFormats)
  {
    const LogConfig::TypeDesc &t = LogConfig::typeDesc[f.type];
    ASSERT_NE(t.fmtP, nullptr) << f.name;
    EXPECT_STREQ(t.fmtP, f.layout);
    LogRecoverRtn want = f.routine == DirRoutineEntry       ? RecoverDirEntry
                         : f.routine == DirRoutineFileInode ? RecoverFileInode
                                                            : RecoverDirInit;
    EXPECT_EQ(t.recoverRtnP, want) << f.name;
    EXPECT_TRUE(t.resRequired) << f.name;
    EXPECT_EQ(t.compound, f.type != FileDestroyLogRec) << f.name;
  }
  // Registered again at the next start of the layer: nothing changes.
  EXPECT_EQ(InitDir(), E_OK);
}

// Inserts and a delete in a replicated block, a new directory's first
// block and a created file's inode, all through the log; both address
// widths (32-bit and 64-bit entries).
TEST_F(DirLogReplayTest, ReplayWritesTheBlockTheLiveNodeHeld)
{
  for (int daSize : {6, 12})
  {
    setUp(daSize);
    std::string stale = live;
    std::vector<std::string> names = {"a", "odd", "even", std::string(255, 'L'), "x-1", "x-22", "x-333"};
    for (int i = 0; i < 40; i++)
      names.push_back("file-" + std::to_string(i * 7919));
    uint32_t inum = 100;
    for (const std::string &n : names)
      insert(n, inum++, blk);
    remove("x-22");
    remove("file-7919");

    // The first block of a new directory, on one disk.
    d.writeSectors(0, kNewBlockSector, std::string(512, 'Z'));
    RepDiskAddr newBlk = addrOn({1}, kNewBlockSector), newIno = addrOn({1}, kNewInodeSector);
    int64_t lsn = 0;
    ASSERT_EQ(lf->reserve(DirInitLogRec, 0, 1), E_OK);
    ASSERT_EQ(lf->append(DirInitLogRec, SingleLogRec, 0, 0, &lsn, "r24g4r", &newBlk, 1, kDirInode,
                         HostToBe32(0x00010005), kNewDirInode, &newIno),
              E_OK);

    // A file created (one step above the inode on disk), then linked once
    // more, as one compound record.
    d.writeSectors(0, kFileInodeSector, inodeImage(4, 0));
    RepDiskAddr fileIno = addrOn({1}, kFileInodeSector);
    int hdrLen = Inode::getHeaderLen(d.sg);
    std::string header(static_cast<size_t>(hdrLen), '\0');
    StoreBe64(&header[0], 5);
    header[8] = 1;  // a user file without address slots
    StoreBe16(&header[84], 1);
    ASSERT_EQ(lf->reserve(FileCreateLogRec, 0, 2), E_OK);
    ASSERT_EQ(lf->append(FileCreateLogRec, BeginCompoundRec, 0, 0, &lsn, "r2iv", &fileIno, 1, header.data(), 0,
                         ""),
              E_OK);
    ASSERT_EQ(lf->append(FileNlinkLogRec, EndCompoundRec, 0, 0, &lsn, "r282", &fileIno, 1, 6LL, 2), E_OK);
    crash(lsn);

    InodeRecoveryList list;
    ASSERT_EQ(replay(&list), E_OK) << daSize;
    std::string want = liveRebuilt();
    for (int disk = 0; disk < 2; disk++)
      EXPECT_TRUE(block(disk) == want) << daSize << " replica " << disk;
    EXPECT_NE(stale, want);
    std::string onDisk = block(0);
    Direct r;
    ASSERT_EQ(r.dinitContig(&dl, nullptr, FileUID(), 0, &onDisk[0], 4096, 0, 0), E_OK);
    EXPECT_EQ(r.check(), 0);
    EXPECT_EQ(r.dhP->nEntries.get(), names.size() + 1 - 2);
    int stop;
    EXPECT_GE(r.search(names[3].c_str(), r.hashInternal(foldName(names[3].c_str())), &stop, nullptr), 0);
    EXPECT_LT(r.search("x-22", r.hashInternal(foldName("x-22")), &stop, nullptr), 0);
    // Both the block and its directory's inode have two replicas.
    const InodeRecoveryList::Entry *e = list.find(kDirInode, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->addr.compAddr(ino));
    EXPECT_EQ(list.find(kNewDirInode, 0), nullptr);  // single replicas

    std::string first = d.readSectors(0, kNewBlockSector, 1);
    Direct nd;
    ASSERT_EQ(nd.dinitContig(&dl, nullptr, FileUID(), 0, &first[0], 512, 1, 0), E_OK);
    EXPECT_EQ(nd.blockBytes(), 512);
    EXPECT_EQ(nd.check(), 0);
    FileUID u;
    uint32_t mode;
    int64_t ov;
    ASSERT_EQ(nd.dsearch("..", foldName(".."), &u, &mode, &ov, nullptr, 0), E_OK);
    EXPECT_EQ(u.inodeNum, kDirInode);
    EXPECT_EQ(u.gen.get(), 0x0005u);  // the entry keeps the low 16 bits

    std::string fileInode = d.readSectors(0, kFileInodeSector, 1);
    EXPECT_EQ(LoadBe64(fileInode.data()), 6u);
    EXPECT_EQ(LoadBe16(fileInode.data() + 84), 2u);
    EXPECT_EQ(LoadBe32(fileInode.data() + 12), CalcChecksum(fileInode.data(), 512, 12));

    // The log still needs replay: a second one writes the same bytes.
    std::string before[2] = {block(0), block(1)};
    std::string firstBefore = d.readSectors(0, kNewBlockSector, 1);
    InodeRecoveryList again;
    ASSERT_EQ(replay(&again), E_OK);
    EXPECT_TRUE(block(0) == before[0]);
    EXPECT_TRUE(block(1) == before[1]);
    EXPECT_TRUE(d.readSectors(0, kNewBlockSector, 1) == firstBefore);
    EXPECT_TRUE(d.readSectors(0, kFileInodeSector, 1) == fileInode);
  }
}

// A record that cannot be applied stops the replay (a broken address
// already in the first pass), and the good insert before it is not
// written either.
TEST_F(DirLogReplayTest, BadRecordsStopTheReplay)
{
  struct Case
  {
    const char *what;
    Errno want;
  } cases[] = {
      {"name over 255 bytes", E_INVAL},
      {"broken block address", E_VALIDATE},
      {"rest below 8 bytes", E_INVAL},
  };
  for (const Case &c : cases)
  {
    setUp(6);
    std::string stale = live;
    int64_t lsn = insert("good", 100, blk);
    std::string w0 = std::string("\x20\x00\x00\x65", 4);
    if (strcmp(c.what, "name over 255 bytes") == 0)
    {
      std::string longName(300, 'n');
      lsn = logInsert(blk, 64, 0, w0.data(), 0, longName.c_str(), 300);
    }
    else if (strcmp(c.what, "broken block address") == 0)
    {
      RepDiskAddr broken;
      broken.setBroken();
      lsn = logInsert(broken, 64, 0, w0.data(), 0, "bad", 3);
    }
    else
      lsn = logInsert(blk, 64, 4, w0.data(), 0, "bad", 3);
    crash(lsn);
    InodeRecoveryList list;
    EXPECT_EQ(replay(&list), c.want) << c.what;
    // A stopped replay writes nothing of what it applied in memory.
    EXPECT_TRUE(block(0) == stale) << c.what;
  }
}

// A directory block damaged on both copies after its insert was logged:
// the replay refuses it as a directory block (not as "other") and stops.
TEST_F(DirLogReplayTest, ADamagedBlockIsRefusedAsADirectoryBlock)
{
  setUp(6);
  const int64_t lsn = insert("good", 100, blk);
  std::string damaged = live;
  damaged[0] = static_cast<char>(~damaged[0]);
  for (int disk = 0; disk < 2; disk++)
    d.writeSectors(disk, kBlockSector, damaged);
  crash(lsn);
  const uint64_t refused = blockChecksRefused(bcDirBlock), others = blockChecksRefused(bcOther);
  InodeRecoveryList list;
  testing::internal::CaptureStderr();
  EXPECT_EQ(replay(&list), E_VALIDATE);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(blockChecksRefused(bcDirBlock), refused + 2);
  EXPECT_EQ(blockChecksRefused(bcOther), others);
  EXPECT_TRUE(block(0) == damaged) << "nothing written over it";
}

// Inserts and deletes made through the directory update protocol on a
// directory of disk 1, their records appended to the log as the protocol
// writes them: after a crash the replay reads each record's fields in
// their order and writes blocks that hold what the live blocks held.
TEST_F(DirLogReplayTest, UpdateProtocolRecordsReplayToTheLiveBlocks)
{
  for (int daSize : {6, 12})
  {
    setUp(daSize);
    DirFileOnDisk dir(d.paths[0], daSize == 12, 2, 1024);
    dir.lfP = lf;
    FileUID parent;
    parent.inodeNum = 3;
    dir.mkdir(1, parent);
    auto insert = [&](const std::string &name, uint32_t inum) {
      DirOp op(&dir);
      DirUpdateDesc dud;
      uint32_t fold = foldName(name.c_str());
      int needed = dir.lock;
      int64_t b, lsn = 0;
      EXPECT_EQ(op.accessHashBucket(fold, &b, &needed), E_OK);
      EXPECT_EQ(op.prepInsertDir(name.c_str(), fold, b, &dud, &needed, false), E_OK) << name;
      EXPECT_EQ(op.logInsertDir(&dud, inum, 0x8000, GenNum(0x00040000 + inum), SingleLogRec, &lsn, nullptr), E_OK);
      EXPECT_EQ(op.applyInsertDir(&dud), E_OK);
      op.releaseAll();
      return lsn;
    };
    int64_t lsn = 0;
    for (int i = 0; i < 90; i++)
      lsn = insert(std::string(36, 'n') + std::to_string(i * 37), 200 + static_cast<uint32_t>(i));
    for (int i = 0; i < 90; i += 9)
    {
      DirOp op(&dir);
      DirUpdateDesc dud;
      std::string name = std::string(36, 'n') + std::to_string(i * 37);
      uint32_t fold = foldName(name.c_str());
      int needed = dir.lock;
      int64_t b;
      FileUID u;
      ASSERT_EQ(op.accessHashBucket(fold, &b, &needed), E_OK);
      ASSERT_EQ(op.prepDeleteDir(name.c_str(), fold, b, &dud, &u, &needed, true), E_OK);
      ASSERT_EQ(op.lockBufDesc(&dud), E_OK);
      ASSERT_EQ(op.logDeleteDir(&dud, SingleLogRec, &lsn), E_OK);
      int emptied;
      ASSERT_EQ(op.applyDeleteDir(&dud, &emptied), E_OK);
      op.releaseAll();
    }
    ASSERT_GT(dir.lastDataBlock(), 0);
    ASSERT_FALSE(dir.panicked);
    crash(lsn);

    InodeRecoveryList list;
    ASSERT_EQ(replay(&list), E_OK) << daSize;
    int replayed = 0;
    for (int64_t b = 0; b <= dir.lastDataBlock(); b++)
    {
      if (!dir.mapped(b))
        continue;
      bool named = false;
      for (const DirFileOnDisk::Logged &l : dir.logged)
        named = named || l.rec.addr.compAddr(dir.addrOf(b));
      std::string live = dir.live(b);
      std::string onDisk = dir.onDisk(b);
      if (named)
        EXPECT_TRUE(sameDirBlock(&dir.dl, onDisk, rebuiltDirBlock(&dir.dl, live))) << daSize << " block " << b;
      else
        EXPECT_TRUE(onDisk == live) << daSize << " block " << b;
      replayed += named ? 1 : 0;
    }
    EXPECT_GT(replayed, 0);
  }
}

}  // namespace
