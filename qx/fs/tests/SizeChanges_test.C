// Truncating and clearing a file on two file-backed disks with the
// recovery log open: the file's blocks written and committed through its
// buffers, then the size changed by the daemon's own truncate and clear;
// the block map, the disks, the free space and the error log are read
// back.  A snapshot is made to exist by raising the file system's latest
// snapshot id, with the copy answered by a recording hook; the copy and
// the move of one block into a snapshot's copy of the file (an inode file
// of its own, every address ditto) are made for real.  Blocks are
// allocated ahead of the size for SAN clients.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/fs/tests/globalFSTestSetup.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

using namespace blockmaptest;

const int kSizeSubs = kBlock / 512;
const int kRW = 0x3;  // open flags: read and write

// Data buffers full of a pattern, so that bytes nobody zeroed show.
Buffer *sizeDirtyPoolBuffer(int bytes, uint32_t, int, CacheObj *)
{
  return testBuffer(bytes, 0xEE);
}
void sizeFreeTestBuffer(Buffer *b)
{
  delete b;
}

std::string sizePattern(int n, int seed)
{
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; i++)
    s[static_cast<size_t>(i)] = static_cast<char>('A' + (i * 7 + seed) % 26);
  return s;
}

// The snapshot copies the hook was asked for.
struct Copy
{
  int mode;
  int64_t start, end;
};
std::vector<Copy> copies;
Errno recordCopy(StripeGroup *, const FileUID &, int mode, int64_t start, int64_t end)
{
  copies.push_back({mode, start, end});
  return E_OK;
}

Errno mappedElsewhere(OpenFile *)
{
  return E_BUSY;
}
Errno mappedNowhere(OpenFile *)
{
  return E_OK;
}

class SizeChanges : public BlockMapRoad
{
 protected:
  OpenFile *fileP = nullptr;
  FSOperation op;

  void SetUp() override
  {
    BlockMapRoad::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeBufferTableForTests());
    gblFS()->bufferDescLimit = 1000;
    dataBufferSource.alloc = sizeDirtyPoolBuffer;
    dataBufferSource.free = sizeFreeTestBuffer;
    copies.clear();
    copyDataOnWriteAnswerP = recordCopy;
    fileMappedAnswerP = mappedNowhere;
    setThreadOpContext(1);
  }

  void TearDown() override
  {
    op.fsOfP = nullptr;
    copyDataOnWriteAnswerP = nullptr;
    fileMappedAnswerP = nullptr;
    setThreadOpContext(unknownOp);
    if (fileP != nullptr)
      detachAll();
    resetDataBufferSource();
    for (OpenFile *fP : opened)
      fP->metadata.clearFileAllocators();
    BlockMapRoad::TearDown();
  }

  // A file of `blocks` full blocks of sizePattern(b) on disk, committed, with
  // its buffers cached; the caller's xw file lock stood for by the
  // operation's file.
  FileMetadata &fileOf(int blocks, int64_t size = -1)
  {
    putInode(kFile, inodeImage(1, {}, 0));
    FileMetadata &m = reopen();
    fileP = opened.back();
    // The truncation takes the flush flag itself.
    fileP->inodeFlushHolder = 0;
    fileP->inodeLk.obj_status = LkObj::valid;
    for (int b = 0; b < blocks; b++)
      writeAt(b * int64_t{kBlock}, sizePattern(kBlock, b));
    EXPECT_EQ(m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
    if (size >= 0)
      setSizeAndLastBlock(m, size, size == 0 ? -1 : (size - 1) / kBlock);
    op.fsOfP = fileP;
    return m;
  }

  void writeAt(int64_t off, const std::string &bytes)
  {
    FSOperation w;
    const int64_t b = off / kBlock;
    ASSERT_EQ(w.acquireBuffer(b, lm_xw, fileP, fsoFetchBlock | LO_CREAT), E_OK);
    FilePosition pos{off, b, static_cast<int32_t>(off % kBlock)};
    ASSERT_EQ(w.bgP->modifyBuffer(&w, bytes.data(), static_cast<int32_t>(bytes.size()), &pos, 0), E_OK);
    w.releaseBuffer(0, lm_nl);
  }

  // Every cached buffer of the file off it, as the cache's cleaning does.
  void detachAll() { dropCachedBuffersForTests(fileP); }

  fsDiskAddr mapped(int64_t n)
  {
    fsDiskAddr a;
    a.setNULL();
    a.nSubblocks = 0;
    EXPECT_EQ(fileP->metadata.retrieveDataBlockDiskAddr(n, nullptr, &a, nullptr, 0), E_OK);
    return a;
  }

  // Block n's own entry in m's map, ditto left as it is.
  static fsDiskAddr unresolved(FileMetadata &m, int64_t n)
  {
    fsDiskAddr a;
    uint32_t resolve = 0;
    EXPECT_EQ(m.retrieveDataBlockDiskAddr(n, &resolve, &a, nullptr, 0), E_OK);
    return a;
  }

  // Snapshot 1's copy of the file: its old size, every address ditto.
  FileMetadata &snapshotCopy(int blocks)
  {
    return openSnapshotFile(1, 1, std::vector<int64_t>(static_cast<size_t>(blocks), kDittoSlot),
                            blocks * int64_t{kBlock}, 0);
  }

  std::string onDisk(const fsDiskAddr &a, int sectors = kSizeSubs)
  {
    return d.readSectors(a.da[0].getDiskNum() - 1, static_cast<int64_t>(a.da[0].getSector()), sectors);
  }

  int mappedBlocks(int upTo)
  {
    int n = 0;
    for (int b = 0; b < upTo; b++)
      n += mapped(b).isOK() ? 1 : 0;
    return n;
  }

  int errEntries(const char *code)
  {
    int n = 0;
    for (const std::string &l : errLogLines)
      n += l.find(code) != std::string::npos ? 1 : 0;
    return n;
  }

  Errno trunc(int64_t size, int flags = kRW, int checkSize = 0, int64_t expected = 0, int retried = 0)
  {
    return PVXTrunc(&op, nullptr, flags, size, checkSize, expected, retried);
  }
};

TEST_F(SizeChanges, TruncateRefusesWhatItMayNotChange)
{
  struct Case
  {
    const char *what;
    void (*prepare)(StripeGroup &, OpenFile &);
    int flags;
    int64_t size;
    int checkSize;
    int64_t expected;
    Errno want;
  } cases[] = {
    {"no write access", nullptr, 0x1, 100, 0, 0, E_BADF},
    {"a quota file", [](StripeGroup &g, OpenFile &) { g.quotaInodeNums[1] = kFile; }, kRW, 100, 0, 0, E_INVAL},
    {"a file of a snapshot", [](StripeGroup &, OpenFile &f) { f.key.w[3] = 2; }, kRW, 100, 0, 0,
     E_SNAPSHOT_FILE},
    {"a negative size", nullptr, kRW, -1, 0, 0, E_INVAL},
    {"the size check fails", nullptr, kRW, 100, 1, 3 * kBlock - 1, E_SIZE_CHANGED},
  };
  FileMetadata &m = fileOf(3);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    if (c.prepare != nullptr)
      c.prepare(*d.sg, *fileP);
    EXPECT_EQ(trunc(c.size, c.flags, c.checkSize, c.expected), c.want);
    d.sg->quotaInodeNums[1] = 0;
    fileP->key.w[3] = 0;
    EXPECT_EQ(m.getFileSize(), 3 * kBlock);
    EXPECT_EQ(mappedBlocks(3), 3);
  }
  // The size check that holds lets the truncation run.
  EXPECT_EQ(trunc(kBlock, kRW, 1, 3 * kBlock), E_OK);
  EXPECT_EQ(m.getFileSize(), kBlock);
}

TEST_F(SizeChanges, TruncateFreesFromTheEndAndZeroesTheNewLastBlocksTail)
{
  struct Case
  {
    const char *what;
    int64_t newSize;
    int64_t last;
    int kept;  // blocks still mapped
  } cases[] = {
    {"the same size", 5 * kBlock, 4, 5},
    {"a block multiple", 2 * kBlock, 1, 2},
    {"into the middle of a block", 2 * kBlock + 5000, 2, 3},
    {"one byte", 1, 0, 1},
    {"zero", 0, -1, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FileMetadata &m = fileOf(5);
    std::vector<fsDiskAddr> before;
    for (int b = 0; b < 5; b++)
      before.push_back(mapped(b));
    const int64_t freeBefore = freeSubblocks();
    m.inode.mtimeSecs = 1;
    ASSERT_EQ(trunc(c.newSize), E_OK);
    EXPECT_EQ(m.getFileSize(), c.newSize);
    EXPECT_EQ(m.getLastDataBlock(), c.last);
    EXPECT_NE(m.inode.mtimeSecs, 1u) << "the modification time is set";
    EXPECT_EQ(mappedBlocks(5), c.kept);
    // Every freed block's space is back in the pool.
    EXPECT_EQ(freeSubblocks() - freeBefore, (5 - c.kept) * int64_t{kSizeSubs});
    for (int b = 0; b < c.kept; b++)
    {
      const int64_t inBlock = c.newSize - b * int64_t{kBlock};
      std::string want = sizePattern(kBlock, b);
      if (inBlock < kBlock)
        want = want.substr(0, static_cast<size_t>(inBlock)) + std::string(kBlock - inBlock, '\0');
      fsDiskAddr a = mapped(b);
      EXPECT_EQ(onDisk(a, a.nSubblocks).substr(0, want.size()).substr(0, static_cast<size_t>(a.nSubblocks) * 512),
                want.substr(0, static_cast<size_t>(a.nSubblocks) * 512))
        << "block " << b;
    }
    detachAll();
    fileP = nullptr;
  }
  EXPECT_EQ(errEntries("Error code 101."), 0);
}

TEST_F(SizeChanges, TheTailOfAPartlyTruncatedBlockIsZeroedUpToItsAssignedEnd)
{
  FileMetadata &m = fileOf(3);
  ASSERT_EQ(trunc(2 * kBlock + 5000), E_OK);
  FSOperation r;
  ASSERT_EQ(r.acquireBuffer(2, lm_ro, fileP, fsoFetchBlock), E_OK);
  fsDiskAddr a = mapped(2);
  ASSERT_TRUE(a.isOK());
  // The block on disk holds the kept bytes and zeroes to its end.
  std::string disk = onDisk(a, a.nSubblocks);
  EXPECT_EQ(disk.substr(0, 5000), sizePattern(kBlock, 2).substr(0, 5000));
  EXPECT_EQ(disk.substr(5000), std::string(disk.size() - 5000, '\0'));
  r.releaseBuffer(0, lm_nl);
  EXPECT_EQ(m.getFileSize(), 2 * kBlock + 5000);
}

TEST_F(SizeChanges, TrailingHolesAreSkippedAndGrowingLeavesAHole)
{
  // Blocks 0 and 1 written, the size says 6 blocks: 2 to 5 are holes.
  FileMetadata &m = fileOf(2, 6 * int64_t{kBlock});
  const int64_t freeBefore = freeSubblocks();
  ASSERT_EQ(trunc(kBlock + 100), E_OK);
  EXPECT_EQ(m.getFileSize(), kBlock + 100);
  EXPECT_EQ(m.getLastDataBlock(), 1);
  EXPECT_EQ(mappedBlocks(6), 2);
  EXPECT_EQ(freeSubblocks(), freeBefore);

  // Growing, also with the synchronous flag: a hole up to the new size.
  for (int flags : {kRW, kRW | OPEN_SYNC})
  {
    SCOPED_TRACE(flags);
    const int64_t size = m.getFileSize() + 3 * kBlock;
    ASSERT_EQ(trunc(size, flags), E_OK);
    EXPECT_EQ(m.getFileSize(), size);
    EXPECT_EQ(m.getLastDataBlock(), (size - 1) / kBlock);
    EXPECT_EQ(mappedBlocks(static_cast<int>(size / kBlock) + 1), 2);
    EXPECT_EQ(freeSubblocks(), freeBefore);
    // The synchronous form has the new size on disk when it returns.
    if (flags & OPEN_SYNC)
    {
      EXPECT_EQ(reopen().getFileSize(), size) << "the inode as the disk holds it";
    }
  }
}

TEST_F(SizeChanges, BlocksWrittenButNotYetOnDiskAreFreedToo)
{
  FileMetadata &m = fileOf(3);
  const int64_t freeBefore = freeSubblocks();
  // Blocks 3 and 4 written after the flush: their space is assigned but
  // not in the block map yet.
  writeAt(3 * int64_t{kBlock}, sizePattern(kBlock, 3));
  writeAt(4 * int64_t{kBlock}, sizePattern(kBlock, 4));
  ASSERT_EQ(m.getLastDataBlock(), 4);
  ASSERT_EQ(freeBefore - freeSubblocks(), 2 * kSizeSubs);
  ASSERT_EQ(trunc(kBlock), E_OK);
  EXPECT_EQ(m.getFileSize(), kBlock);
  EXPECT_EQ(mappedBlocks(5), 1);
  EXPECT_EQ(freeSubblocks() - freeBefore, 2 * int64_t{kSizeSubs}) << "both written and mapped blocks went back";
  EXPECT_EQ(m.dirtyDataBufs, 0);
}

TEST_F(SizeChanges, AFileTruncatedToZeroThatStillCountsBlocksIsRepaired)
{
  // The inode counts seven blocks that no slot holds.
  FileMetadata &m = fileOf(0, 3 * int64_t{kBlock});
  m.inode.nFullBlocks = 7;
  errLogLines.clear();
  ASSERT_EQ(trunc(0), E_OK);
  EXPECT_EQ(m.getFileSize(), 0);
  EXPECT_EQ(m.inode.nFullBlocks, 0);
  EXPECT_EQ(m.inode.lastBlockSubblocks, 0);
  EXPECT_EQ(errEntries("Error code 101."), 1);
  errLogLines.clear();
}

TEST_F(SizeChanges, DataTheLatestSnapshotLacksIsCopiedFirstAndTheRepeatTruncates)
{
  FileMetadata &m = fileOf(5);
  d.sg->sgDesc.maxSGSnapId = 3;
  ASSERT_EQ(trunc(2 * kBlock + 5000), E_SNAP_COPIED);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].mode, 0);  // the partial block copied
  EXPECT_EQ(copies[0].start, 2);  // block numbers, not bytes
  EXPECT_EQ(copies[0].end, 2);
  EXPECT_EQ(copies[1].mode, 1);  // the whole blocks moved
  EXPECT_EQ(copies[1].start, 3);
  EXPECT_EQ(copies[1].end, 4);
  // Every lock was given up and nothing changed.
  EXPECT_EQ(op.fsOfP, nullptr);
  EXPECT_EQ(op.nBuffs, 0);
  EXPECT_EQ(m.getFileSize(), 5 * kBlock);
  EXPECT_EQ(mappedBlocks(5), 5);

  // The caller locks the file again and repeats with retried.
  op.fsOfP = fileP;
  ASSERT_EQ(trunc(2 * kBlock + 5000, kRW, 0, 0, 1), E_OK);
  EXPECT_EQ(copies.size(), 2u);
  EXPECT_EQ(m.getFileSize(), 2 * kBlock + 5000);
  EXPECT_EQ(mappedBlocks(5), 3);

  // A block multiple has nothing to copy, only blocks to move.
  copies.clear();
  ASSERT_EQ(trunc(kBlock), E_SNAP_COPIED);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].mode, 1);
  EXPECT_EQ(copies[0].start, 1);
  EXPECT_EQ(copies[0].end, 2);
  d.sg->sgDesc.maxSGSnapId = 0;
}

// A clear copies the blocks it touches, named by block number, up to the
// file's last byte.
TEST_F(SizeChanges, ClearCopiesTheBlocksOfTheRangeFirst)
{
  FileMetadata &m = fileOf(4);
  d.sg->sgDesc.maxSGSnapId = 3;
  m.inode.dataCopiedSnapId = 0;
  (void)PVXClear(&op, nullptr, kRW, kBlock + 100, 9 * kBlock, 0);
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies[0].mode, 0);
  EXPECT_EQ(copies[0].start, 1);
  EXPECT_EQ(copies[0].end, 3);
  d.sg->sgDesc.maxSGSnapId = 0;
}

// The snapshot's copy of a block gets space of its own holding the old
// bytes; its map says ditto until the flush commits the copy, and a later
// write of the live file leaves the copy alone.
TEST_F(SizeChanges, ABlockCopiedIntoTheSnapshotKeepsItsOldBytes)
{
  FileMetadata &live = fileOf(3);
  const fsDiskAddr old0 = mapped(0);
  FileMetadata &snap = snapshotCopy(3);
  ASSERT_EQ(snap.copyDataToSnapshot(fileP, 0, old0), E_OK);
  EXPECT_TRUE(unresolved(snap, 0).isDITTO());
  ASSERT_EQ(snap.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  const fsDiskAddr copy0 = unresolved(snap, 0);
  ASSERT_TRUE(copy0.isOK() && !copy0.isDITTO());
  EXPECT_NE(static_cast<const RepDiskAddr &>(copy0), static_cast<const RepDiskAddr &>(old0));
  EXPECT_EQ(copy0.nSubblocks, kSizeSubs);
  EXPECT_EQ(onDisk(copy0), sizePattern(kBlock, 0));
  EXPECT_TRUE(unresolved(snap, 1).isDITTO());
  EXPECT_EQ(mapped(0), old0);

  writeAt(0, std::string(static_cast<size_t>(kBlock), 'z'));
  ASSERT_EQ(live.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  EXPECT_EQ(onDisk(mapped(0)), std::string(static_cast<size_t>(kBlock), 'z'));
  EXPECT_EQ(onDisk(unresolved(snap, 0)), sizePattern(kBlock, 0));
}

// A block the live file rewrites whole is handed over: the snapshot's
// entry takes the old address and the live file's becomes a hole, in one
// logged double update.
TEST_F(SizeChanges, ABlockMovedIntoTheSnapshotLeavesAHoleBehind)
{
  (void)fileOf(3);
  const fsDiskAddr old1 = mapped(1);
  FileMetadata &snap = snapshotCopy(3);
  int64_t lsn = 0;
  ASSERT_EQ(snap.moveDataToSnapshot(fileP, 1, old1, &lsn), E_OK);
  EXPECT_GT(lsn, 0);
  EXPECT_TRUE(mapped(1).isNULL());
  EXPECT_EQ(unresolved(snap, 1), old1);
  EXPECT_EQ(onDisk(unresolved(snap, 1)), sizePattern(kBlock, 1));
  EXPECT_TRUE(unresolved(snap, 0).isDITTO());
  EXPECT_TRUE(unresolved(snap, 2).isDITTO());
  EXPECT_EQ(mappedBlocks(3), 2);
}

TEST_F(SizeChanges, ClearFreesWholeBlocksAndZeroesPartialOnes)
{
  struct Case
  {
    const char *what;
    int64_t start, len;
    std::vector<int> freed;
    int64_t size;  // after
    int zeroedBlock;
    int zeroFrom, zeroTo;
    int64_t sizeBefore = -1;  // -1: the four whole blocks
  } cases[] = {
    {"whole blocks", kBlock, 2 * kBlock, {1, 2}, 4 * kBlock, -1, 0, 0},
    {"part of a block", kBlock + 100, 1000, {}, 4 * kBlock, 1, 100, 1100},
    {"from a block's start past the end of file", 3 * kBlock, 5 * kBlock, {3}, 8 * kBlock, -1, 0, 0},
    {"part of a block from its start to the end of file", 3 * kBlock, 5000, {3}, 3 * kBlock + 5000, -1, 0, 0,
     3 * kBlock + 5000},
    {"wholly beyond the end of file", 10 * kBlock, 100, {}, 10 * kBlock + 100, -1, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FileMetadata &m = fileOf(4, c.sizeBefore);
    m.inode.mtimeSecs = 1;
    ASSERT_EQ(PVXClear(&op, nullptr, kRW, c.start, c.len, 0), E_OK);
    EXPECT_EQ(m.getFileSize(), c.size);
    EXPECT_NE(m.inode.mtimeSecs, 1u);
    for (int b = 0; b < 4; b++)
    {
      bool isFreed = false;
      for (int f : c.freed)
        isFreed = isFreed || f == b;
      EXPECT_EQ(mapped(b).isOK(), !isFreed) << "block " << b;
    }
    if (c.zeroedBlock >= 0)
    {
      ASSERT_EQ(m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
      std::string want = sizePattern(kBlock, c.zeroedBlock);
      want.replace(static_cast<size_t>(c.zeroFrom), static_cast<size_t>(c.zeroTo - c.zeroFrom),
                   std::string(static_cast<size_t>(c.zeroTo - c.zeroFrom), '\0'));
      EXPECT_EQ(onDisk(mapped(c.zeroedBlock)), want);
    }
    detachAll();
    fileP = nullptr;
  }
}

TEST_F(SizeChanges, ADataManagementPunchLeavesTheTimesAndRefusesWhatItMayNotTouch)
{
  FileMetadata &m = fileOf(4);
  setThreadOpContext(4);
  // The question whether another node maps the file is asked under the
  // inode lock the request's caller holds.
  LkObj &inodeLk = op.fsOfP->inodeLk;
  const uint64_t held = inodeLk.lock_state;
  inodeLk.lock_state = held + lsIncrement(lm_ro);
  m.inode.mtimeSecs = 1;
  // At or beyond the end of file: nothing at all.
  EXPECT_EQ(PVXClear(&op, nullptr, kRW, 4 * kBlock, 0, 0), E_OK);
  EXPECT_EQ(mappedBlocks(4), 4);
  // Length 0 clears to the end of file, the times untouched.
  EXPECT_EQ(PVXClear(&op, nullptr, kRW, 2 * kBlock, 0, 0), E_OK);
  EXPECT_EQ(mappedBlocks(4), 2);
  EXPECT_EQ(m.getFileSize(), 4 * kBlock);
  EXPECT_EQ(m.inode.mtimeSecs, 1u);

  struct Case
  {
    const char *what;
    void (*prepare)(StripeGroup &);
    Errno (*mapped)(OpenFile *);
    Errno want;
  } cases[] = {
    {"a reserved file", [](StripeGroup &g) { g.sgDesc.policyInode = kFile; }, mappedNowhere, E_BADF},
    {"a quota file", [](StripeGroup &g) { g.quotaInodeNums[2] = kFile; }, mappedNowhere, E_BADF},
    {"mapped on another node", nullptr, mappedElsewhere, E_BUSY},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const int32_t policy = d.sg->sgDesc.policyInode;
    if (c.prepare != nullptr)
      c.prepare(*d.sg);
    fileMappedAnswerP = c.mapped;
    EXPECT_EQ(PVXClear(&op, nullptr, kRW, 0, kBlock, 0), c.want);
    EXPECT_EQ(mappedBlocks(4), 2);
    d.sg->sgDesc.policyInode = policy;
    d.sg->quotaInodeNums[2] = 0;
  }
  fileMappedAnswerP = mappedNowhere;
  inodeLk.lock_state = held;
  setThreadOpContext(1);
  // Without write access, or with a negative start: refused.
  EXPECT_EQ(PVXClear(&op, nullptr, 0x1, 0, kBlock, 0), E_BADF);
  EXPECT_EQ(PVXClear(&op, nullptr, kRW, -1, kBlock, 0), E_INVAL);
}

TEST_F(SizeChanges, ClearingAHoleChangesOnlyTheTimes)
{
  FileMetadata &m = fileOf(1, 4 * int64_t{kBlock});
  const int64_t freeBefore = freeSubblocks();
  m.inode.mtimeSecs = 1;
  ASSERT_EQ(PVXClear(&op, nullptr, kRW, 2 * kBlock, kBlock, 0), E_OK);
  EXPECT_NE(m.inode.mtimeSecs, 1u);
  EXPECT_EQ(m.getFileSize(), 4 * kBlock);
  EXPECT_EQ(mappedBlocks(4), 1);
  EXPECT_EQ(freeSubblocks(), freeBefore);
}

}  // namespace

namespace {

class SizeChangesLastBlock : public SizeChanges
{
 protected:
  OpenInstance *oiP = nullptr;
  ClusterConfiguration *ccP = nullptr;

  void SetUp() override
  {
    SizeChanges::SetUp();
    d.sg->formatted = 1;
    d.sg->sgOpen = 1;
    d.sg->fsP = fs;
    d.sg->useCount++;
    // A stripe group in use keeps its home cluster in use.
    ccP = new ClusterConfiguration(0, 100);
    ccP->ccUseCount = 1;
    d.sg->homeClusterP = ccP;
  }
  void TearDown() override
  {
    if (oiP != nullptr)
    {
      oiP->ofP = nullptr;
      delete oiP;
    }
    d.sg->fsP = nullptr;
    d.sg->useCount--;
    d.sg->homeClusterP = nullptr;
    SizeChanges::TearDown();
    delete ccP;
  }

  // A file of `bytes` bytes of sizePattern(0) whose last block is cut to the
  // subblocks it needs, on disk; an instance of it opened for writing.
  FileMetadata &fragmentFile(int64_t bytes, int replicas = 1)
  {
    std::string img = inodeImage(1, {}, 0);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    t->currentDataReplicas = static_cast<uint8_t>(replicas);
    t->maxDataReplicas = static_cast<uint8_t>(replicas);
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    putInode(kFile, img);
    FileMetadata &m = reopen();
    fileP = opened.back();
    fileP->inodeFlushHolder = 0;
    fileP->inodeLk.obj_status = LkObj::valid;
    // A table without tokens: every lock mode is covered.
    fileP->inodeLk.setTokenModes(lm_xw);
    for (int64_t off = 0; off < bytes; off += kBlock)
      writeAt(off, sizePattern(static_cast<int>(std::min<int64_t>(kBlock, bytes - off)), static_cast<int>(off / kBlock)));
    {
      // The last block cut to the subblocks its bytes need, as a close
      // does.
      FSOperation cut;
      EXPECT_EQ(fileP->AcquireFlushFlag(0, 0), E_OK);
      EXPECT_EQ(fileP->shrinkLastBuffer(&cut), E_OK);
      if (cut.bgP != nullptr)
        cut.releaseBuffer(0, lm_nl);
      fileP->ReleaseFlushFlag(0);
    }
    EXPECT_EQ(m.flushFile(FLUSH_FREE_SURPLUS, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
    oiP = new OpenInstance();
    EXPECT_NE(oiP, nullptr);
    oiP->ofP = fileP;
    op.fsOfP = fileP;
    return m;
  }
};

TEST_F(SizeChangesLastBlock, AFragmentBecomesAFullBlockCommittedAtOnceOnlyForPreallocation)
{
  FileMetadata &m = fragmentFile(5000);
  ASSERT_EQ(mapped(0).nSubblocks, 10) << "the set-up leaves a fragment";
  // Another block than the last: refused.
  EXPECT_EQ(PVXExpandLastBlock(oiP, 1), E_INVAL);
  EXPECT_EQ(mapped(0).nSubblocks, 10);

  // On the metanode: the new full block waits for the inode's next write.
  ASSERT_EQ(PVXExpandLastBlock(oiP, 0), E_OK);
  EXPECT_EQ(m.getFileSize(), 5000);
  EXPECT_EQ(mapped(0).nSubblocks, 10);
  EXPECT_NE(m.fragmentChanged, 0u);
  {
    FSOperation r;
    ASSERT_EQ(r.acquireBuffer(0, lm_ro, fileP, fsoFetchBlock), E_OK);
    EXPECT_EQ(r.bgP->assigned.nSubblocks, kSizeSubs);
    EXPECT_EQ(r.bgP->initializedDataLength, 5000);
    r.releaseBuffer(0, lm_nl);
  }
  ASSERT_EQ(m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  EXPECT_EQ(mapped(0).nSubblocks, kSizeSubs);
  EXPECT_EQ(onDisk(mapped(0)).substr(0, 5000), sizePattern(5000, 0));
  // A full last block is left alone.
  EXPECT_EQ(PVXExpandLastBlock(oiP, 0), E_OK);
}

TEST_F(SizeChangesLastBlock, ThePreallocationVariantCommitsBeforeItReturns)
{
  FileMetadata &m = fragmentFile(kBlock + 3000);
  ASSERT_EQ(mapped(1).nSubblocks, 6);
  ASSERT_EQ(op.expandLastBlock(fileP, 1, 1), E_OK);
  EXPECT_EQ(mapped(1).nSubblocks, kSizeSubs);
  EXPECT_EQ(m.getFileSize(), kBlock + 3000);
  EXPECT_EQ(onDisk(mapped(1)).substr(0, 3000), sizePattern(3000, 1));
}

TEST_F(SizeChangesLastBlock, AnEmptyFileHasNothingToExpand)
{
  fragmentFile(0);
  EXPECT_EQ(PVXExpandLastBlock(oiP, 0), E_OK);
  EXPECT_EQ(PVXExpandLastBlock(oiP, 5), E_OK);
}

TEST_F(SizeChangesLastBlock, PreallocationGivesEveryHoleAPhantomBlockOnEveryReplica)
{
  // Block 0 written, block 1 a fragment, blocks 2 to 6 to come.
  FileMetadata &m = fragmentFile(kBlock + 5000, 2);
  ASSERT_EQ(mapped(1).nSubblocks, 10);
  const fsDiskAddr written = mapped(0);
  const int64_t freeBefore = freeSubblocks();
  ASSERT_EQ(PVXPreAlloc(oiP, kRW, 0, 6 * kBlock + 100), E_OK);
  EXPECT_EQ(m.getFileSize(), 6 * kBlock + 100);
  EXPECT_TRUE(mapped(0) == written) << "a block with an address stays";
  // The fragment was expanded first and is no phantom.
  EXPECT_EQ(mapped(1).nSubblocks, kSizeSubs);
  EXPECT_EQ(mapped(1).da[0].getFlags() & DA_FLAG_PREALLOC, 0u);
  // Read back from the disk: a new file object reads the inode again.
  FileMetadata &again = reopen();
  for (int b = 2; b <= 6; b++)
  {
    SCOPED_TRACE(b);
    fsDiskAddr a;
    a.setNULL();
    ASSERT_EQ(again.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0), E_OK);
    ASSERT_EQ(a.nValidDiskAddrs, 2);
    EXPECT_EQ(a.nSubblocks, kSizeSubs);
    for (int r = 0; r < 2; r++)
      EXPECT_EQ(a.da[r].getFlags() & DA_FLAG_PREALLOC, DA_FLAG_PREALLOC) << "replica " << r;
  }
  EXPECT_EQ(again.getFileSize(), 6 * kBlock + 100);
  // Blocks 2 to 6 of two replicas each, and block 1 grown by 22
  // subblocks on both.
  EXPECT_EQ(freeBefore - freeSubblocks(), (5 * kSizeSubs + (kSizeSubs - 10)) * 2);
}

TEST_F(SizeChangesLastBlock, PreallocationRefusals)
{
  fragmentFile(100);
  d.sg->sgDesc.curFmtVersion = 6;
  EXPECT_EQ(PVXPreAlloc(oiP, kRW, 0, kBlock), 109);
  d.sg->sgDesc.curFmtVersion = 1000;
  EXPECT_EQ(PVXPreAlloc(oiP, 0x1, 0, kBlock), 13);
  EXPECT_EQ(PVXPreAlloc(oiP, kRW, -1, kBlock), E_INVAL);
  EXPECT_EQ(PVXPreAlloc(oiP, kRW, 0, -1), E_INVAL);
  EXPECT_EQ(PVXPreAlloc(oiP, kRW, INT64_MAX - 10, 100), E_INVAL);
  EXPECT_EQ(fileP->metadata.getFileSize(), 100);
}

// Blocks allocated ahead of the size for SAN clients fill the holes of the
// range only, each address flagged, the inode marked at the first; the
// flush that frees surplus blocks keeps them, and the allocated size
// covers them.
TEST_F(SizeChangesLastBlock, SanClientsBlocksAheadOfTheSizeFillOnlyTheHoles)
{
  FileMetadata &m = fragmentFile(2 * kBlock);
  const fsDiskAddr b1 = mapped(1);
  const int64_t freeBefore = freeSubblocks();
  setQuotaFlags(3);
  // Blocks that have addresses already: nothing is done.
  ASSERT_EQ(m.sanHyperAlloc(&op, 0, 1), E_OK);
  EXPECT_EQ(freeSubblocks(), freeBefore);
  EXPECT_EQ(IB_sanHyperAllocated.get(m.inode.summaryBits), 0u);
  EXPECT_EQ(m.sanRetrieveAllocSize(&op), 2 * kBlock);
  ASSERT_EQ(m.sanHyperAlloc(&op, 3, 4), E_OK);
  EXPECT_NE(IB_sanHyperAllocated.get(m.inode.summaryBits), 0u);
  const fsDiskAddr b3 = mapped(3);
  ASSERT_EQ(m.sanHyperAlloc(&op, 1, 5), E_OK);
  EXPECT_EQ(currentQuotaFlags(), 3u) << "the caller's exemption is put back";
  setQuotaFlags(0);
  EXPECT_TRUE(mapped(1) == b1);
  EXPECT_TRUE(mapped(3) == b3);
  EXPECT_EQ(m.getFileSize(), 2 * kBlock);
  EXPECT_EQ(freeBefore - freeSubblocks(), 4 * kSizeSubs);
  for (int b = 2; b <= 5; b++)
  {
    SCOPED_TRACE(b);
    const fsDiskAddr a = mapped(b);
    ASSERT_TRUE(a.isOK());
    EXPECT_EQ(a.nSubblocks, kSizeSubs);
    EXPECT_EQ(a.da[0].getFlags(), DA_FLAG_SAN);
  }
  EXPECT_EQ(m.sanRetrieveAllocSize(&op), 6 * kBlock);
  EXPECT_EQ(fileP->inodeFlushFlag, 0);
  // Written out with the surplus freed, and read back.
  ASSERT_EQ(m.flushFile(FLUSH_FREE_SURPLUS, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  FileMetadata &again = reopen();
  EXPECT_NE(IB_sanHyperAllocated.get(again.inode.summaryBits), 0u);
  EXPECT_EQ(again.getFileSize(), 2 * kBlock);
  FSOperation op2;
  EXPECT_EQ(again.sanRetrieveAllocSize(&op2), 6 * kBlock);
}

TEST_F(SizeChangesLastBlock, APhantomBlockEndsTheBlocksAheadWith711)
{
  FileMetadata &m = fragmentFile(kBlock);
  ASSERT_EQ(PVXPreAlloc(oiP, kRW, 2 * kBlock, kBlock), E_OK);
  ASSERT_EQ(mapped(2).da[0].getFlags(), DA_FLAG_PREALLOC);
  EXPECT_EQ(m.sanHyperAlloc(&op, 1, 4), 711);
  // The block before it stays allocated and flagged; those after it are
  // not reached.
  EXPECT_EQ(mapped(1).da[0].getFlags(), DA_FLAG_SAN);
  EXPECT_TRUE(mapped(3).isNULL());
  EXPECT_EQ(fileP->inodeFlushFlag, 0);
  EXPECT_EQ(m.sanHyperAlloc(&op, -1, 2), E_INVAL);
  EXPECT_EQ(m.sanHyperAlloc(&op, 3, 2), E_INVAL);
  EXPECT_TRUE(mapped(3).isNULL());
}

// Size changes of a file SAN clients may hold: the blocks between the two
// sizes flagged or unflagged on every replica, or freed when no client
// holds the map.
class SanSizeChanges : public SizeChangesLastBlock
{
 protected:
  // The blocks of [from, to) carrying the beyond-size flag on every replica.
  int flaggedBlocks(int from, int to)
  {
    int n = 0;
    for (int b = from; b < to; b++)
    {
      const fsDiskAddr a = mapped(b);
      bool all = a.isOK();
      for (int i = 0; i < a.nValidDiskAddrs; i++)
        all = all && (a.da[i].getFlags() & DA_FLAG_SAN) != 0;
      n += all ? 1 : 0;
    }
    return n;
  }
  bool hyper(FileMetadata &m) { return IB_sanHyperAllocated.get(m.inode.summaryBits) != 0; }
};

TEST_F(SanSizeChanges, AShrinkUnderAHoldFlagsTheBlocksBeyondAndAGrowthUnflagsThem)
{
  FileMetadata &m = fragmentFile(5 * kBlock, 2);
  const int64_t freeBefore = freeSubblocks();
  m.inode.mtimeSecs = 1;
  ASSERT_EQ(op.sanTruncFile(fileP, kRW, 2 * kBlock, 5 * kBlock, 0), E_OK);
  EXPECT_NE(m.inode.mtimeSecs, 1u);
  // The size stays for the truncation that follows; the blocks stay too.
  EXPECT_EQ(m.getFileSize(), 5 * kBlock);
  EXPECT_EQ(flaggedBlocks(0, 2), 0);
  EXPECT_EQ(flaggedBlocks(2, 5), 3);
  EXPECT_TRUE(hyper(m));
  EXPECT_EQ(freeSubblocks(), freeBefore);
  ASSERT_EQ(op.truncFile(fileP, kRW, 2 * kBlock, 0, 1, 1), E_OK);
  EXPECT_EQ(m.getFileSize(), 2 * kBlock);
  EXPECT_EQ(mappedBlocks(5), 5);
  // A growth within the allocated size takes the flag off the blocks it
  // brings inside and raises the size.
  ASSERT_EQ(op.sanTruncFile(fileP, kRW, 4 * kBlock, 5 * kBlock, 0), E_OK);
  EXPECT_EQ(m.getFileSize(), 4 * kBlock);
  EXPECT_EQ(flaggedBlocks(2, 4), 0);
  EXPECT_EQ(flaggedBlocks(4, 5), 1);
  EXPECT_EQ(freeSubblocks(), freeBefore);
  // No client left: the blocks beyond the size go.
  ASSERT_EQ(op.sanTruncFile(fileP, kRW, 4 * kBlock, 5 * kBlock, 1), E_OK);
  EXPECT_FALSE(mapped(4).isOK());
  EXPECT_EQ(mappedBlocks(4), 4);
  // Both replicas' space.
  EXPECT_EQ(freeSubblocks() - freeBefore, 2 * int64_t{kSizeSubs});
}

TEST_F(SanSizeChanges, WithoutAHoldTheBlocksToTheAllocatedSizeAreFreed)
{
  FileMetadata &m = fragmentFile(2 * kBlock);
  setQuotaFlags(3);
  ASSERT_EQ(m.sanHyperAlloc(&op, 2, 4), E_OK);
  setQuotaFlags(0);
  ASSERT_TRUE(hyper(m));
  const int64_t alloc = m.sanRetrieveAllocSize(&op);
  ASSERT_EQ(alloc, 5 * kBlock);
  const int64_t freeBefore = freeSubblocks();
  // The same size with the clear-beyond flag frees the blocks ahead.
  ASSERT_EQ(op.sanTruncFile(fileP, kRW, 2 * kBlock, alloc, 1), E_OK);
  EXPECT_EQ(mappedBlocks(5), 2);
  EXPECT_EQ(freeSubblocks() - freeBefore, 3 * int64_t{kSizeSubs});
  ASSERT_EQ(op.truncFile(fileP, kRW, 2 * kBlock, 0, 1, 0), E_OK);
  EXPECT_EQ(m.getFileSize(), 2 * kBlock);
  // The same size without it only sets the times.
  m.inode.mtimeSecs = 1;
  ASSERT_EQ(op.sanTruncFile(fileP, kRW, 2 * kBlock, 2 * kBlock, 0), E_OK);
  EXPECT_NE(m.inode.mtimeSecs, 1u);
  EXPECT_EQ(mappedBlocks(2), 2);
}

TEST_F(SanSizeChanges, ATruncationOfAHyperAllocatedFileFreesWhatLiesBeyondAndClearsTheFlag)
{
  FileMetadata &m = fragmentFile(2 * kBlock);
  setQuotaFlags(3);
  ASSERT_EQ(m.sanHyperAlloc(&op, 2, 4), E_OK);
  setQuotaFlags(0);
  const int64_t freeBefore = freeSubblocks();
  ASSERT_EQ(trunc(kBlock), E_OK);
  EXPECT_EQ(m.getFileSize(), kBlock);
  EXPECT_EQ(mappedBlocks(5), 1);
  EXPECT_EQ(freeSubblocks() - freeBefore, 4 * int64_t{kSizeSubs});
  EXPECT_FALSE(hyper(m));
}

TEST_F(SanSizeChanges, RefusalsAndATargetAboveTheAllocatedSizeIsCapped)
{
  FileMetadata &m = fragmentFile(3 * kBlock);
  EXPECT_EQ(op.sanTruncFile(fileP, 0x1, kBlock, 3 * kBlock, 0), E_BADF);
  EXPECT_EQ(op.sanTruncFile(fileP, kRW, -1, 3 * kBlock, 0), E_INVAL);
  EXPECT_EQ(flaggedBlocks(0, 3), 0);
  // A caller's target past the allocated size (a size past the blocks,
  // shrunk to one still past them) keeps every block and the size.
  setSizeAndLastBlock(m, 8 * int64_t{kBlock}, 7);
  EXPECT_EQ(op.sanTruncFile(fileP, kRW, 7 * kBlock, 3 * kBlock, 0), E_OK);
  EXPECT_EQ(flaggedBlocks(0, 3), 0);
  EXPECT_EQ(m.getFileSize(), 8 * kBlock);
  EXPECT_EQ(mappedBlocks(3), 3);
}

}  // namespace
