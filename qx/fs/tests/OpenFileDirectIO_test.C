// The daemon's direct transfers on two file-backed disks with two replicas
// of every data block and the recovery log open: whole-sector checks first,
// holes refused with nothing moved except a write of a whole hole block,
// which gets a block, both replicas written after the log's begin record,
// and the size raised only once the block is committed.
#include "qx/fs/tests/blockFetchFixture.h"

#include "qx/fs/DirectPassWork.h"

namespace {

class DirectIO : public ModuleFetch
{
 protected:
  // The file's direct transfer, as the flush flag's holder it is not.
  Errno dio(int32_t op, int64_t offset, std::string &buf, uint32_t *doneP)
  {
    const int32_t me = fileP->inodeFlushHolder;
    fileP->inodeFlushHolder = 0;
    fileP->inodeLk.obj_status = LkObj::valid;
    Errno err = fileP->doDirectio(op, offset, static_cast<uint32_t>(buf.size()), buf.data(), nullptr, doneP);
    fileP->inodeFlushHolder = me;
    return err;
  }
};

TEST_F(DirectIO, OnlyAWholeHoleBlockIsWrittenDirectlyAndItsSizeFollowsTheCommit)
{
  twoReplicaFile(0);
  struct Refused
  {
    const char *what;
    int32_t op;
    int64_t offset;
    size_t len;
    Errno want;
  } refused[] = {
    {"a length of 1000", 1, 0, 1000, E_INVAL},
    {"a read of a hole", 0, 0, kBlock, E_HOLE},
    {"half a block into a hole", 1, 0, kBlock / 2, E_HOLE},
    {"a block at an offset inside it", 1, kSub, kBlock, E_HOLE},
    {"an unknown operation", 3, 0, kBlock, E_INVAL},
  };
  for (const Refused &c : refused)
  {
    SCOPED_TRACE(c.what);
    std::string buf(c.len, 'x');
    uint32_t done = 77;
    ioEvents.clear();
    EXPECT_EQ(dio(c.op, c.offset, buf, &done), c.want);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(writes(), 0);
    EXPECT_TRUE(mapped(0).isNULL());
    EXPECT_EQ(fileP->metadata.getFileSize(), 0);
  }
  // A whole block: allocated, both replicas hold it, the size is its end.
  std::string data = pattern(kBlock, 3);
  uint32_t done = 0;
  ASSERT_EQ(dio(1, 0, data, &done), E_OK);
  EXPECT_EQ(done, static_cast<uint32_t>(kBlock));
  const fsDiskAddr a = mapped(0);
  ASSERT_EQ(a.nValidDiskAddrs, 2);
  EXPECT_EQ(onDisk(a, 0), data);
  EXPECT_EQ(onDisk(a, 1), data);
  EXPECT_EQ(fileP->metadata.getFileSize(), kBlock);
  EXPECT_EQ(fileP->dioFlushNeeded, 1);
  // The replicated write was logged before its replicas.
  const std::vector<int> types = replayWriteRecords();
  EXPECT_NE(std::find(types.begin(), types.end(), static_cast<int>(BeginRepDataWriteLogRec)), types.end());
}

TEST_F(DirectIO, AllocatedBlocksAreReadAndRewrittenInPlace)
{
  twoReplicaFile(0);
  std::string first = pattern(kBlock, 1);
  uint32_t done = 0;
  ASSERT_EQ(dio(1, 0, first, &done), E_OK);
  const fsDiskAddr a = mapped(0);
  // A rewrite of the second half moves only those sectors, in place.
  std::string half = pattern(kBlock / 2, 9);
  ASSERT_EQ(dio(1, kBlock / 2, half, &done), E_OK);
  EXPECT_EQ(done, static_cast<uint32_t>(kBlock / 2));
  EXPECT_TRUE(sameAddr(mapped(0), a));
  const std::string want = first.substr(0, kBlock / 2) + half;
  EXPECT_EQ(onDisk(a, 1), want);
  // A read of the block and the hole after it: the block, then 238 with
  // the block counted.
  std::string back(2 * kBlock, '\0');
  EXPECT_EQ(dio(0, 0, back, &done), E_HOLE);
  EXPECT_EQ(done, static_cast<uint32_t>(kBlock));
  EXPECT_EQ(back.substr(0, kBlock), want);
}

// One disk of a replicated block down: the rewrite goes to the other, the
// inode records the missed update, and the write succeeds.
TEST_F(DirectIO, AReplicaOnADiskThatIsDownIsRecordedAsMissed)
{
  FileMetadata &m = twoReplicaFile(0);
  std::string first = pattern(kBlock, 1);
  uint32_t done = 0;
  ASSERT_EQ(dio(1, 0, first, &done), E_OK);
  const fsDiskAddr a = mapped(0);
  ASSERT_EQ(a.nValidDiskAddrs, 2);
  SGDiskData *disk2 = d.sg->sgDesc.diskDataPP[a.da[1].getDiskNum() - 1];
  disk2->availability = DiskUnavailable;
  std::string second = pattern(kBlock, 2);
  EXPECT_EQ(dio(1, 0, second, &done), E_OK);
  disk2->availability = DiskAvailable;
  EXPECT_EQ(done, static_cast<uint32_t>(kBlock));
  EXPECT_NE(m.assignedInodeFlags & IF_dataUpdateMiss, 0u);
  EXPECT_EQ(onDisk(a, 0), second);
  EXPECT_EQ(onDisk(a, 1), first);
}

// A direct read of a replicated block: with the first replica's disk down
// the second serves it; with both down nothing is read and the answer is
// 218 (no replica), nothing counted as moved.
TEST_F(DirectIO, AReadIsServedByTheReplicaWhoseDiskIsUp)
{
  twoReplicaFile(0);
  std::string data = pattern(kBlock, 4);
  uint32_t done = 0;
  ASSERT_EQ(dio(1, 0, data, &done), E_OK);
  const fsDiskAddr a = mapped(0);
  ASSERT_EQ(a.nValidDiskAddrs, 2);
  SGDiskData *first = d.sg->sgDesc.diskDataPP[a.da[0].getDiskNum() - 1];
  SGDiskData *second = d.sg->sgDesc.diskDataPP[a.da[1].getDiskNum() - 1];
  first->availability = DiskUnavailable;
  std::string back(kBlock, '\0');
  EXPECT_EQ(dio(0, 0, back, &done), E_OK);
  EXPECT_EQ(done, static_cast<uint32_t>(kBlock));
  EXPECT_EQ(back, data);
  second->availability = DiskUnavailable;
  std::string none(kBlock, '\0');
  done = 77;
  EXPECT_EQ(dio(0, 0, none, &done), E_NO_REPLICA);
  EXPECT_EQ(done, 0u);
  first->availability = DiskAvailable;
  second->availability = DiskAvailable;
}

// Four disks, the log and the inode file on disks 3 and 4, so that both
// disks of a data block can go down while the log stays writable.
class DirectIOOnFourDisks : public DirectIO
{
 protected:
  void SetUp() override
  {
    nDisks = 4;
    metaDisks = {3, 4};
    DirectIO::SetUp();
  }
};

// A whole-block write into a hole whose disks both fail: the error, the
// block still a hole, its space given back, the size as it was.
TEST_F(DirectIOOnFourDisks, AFailedWriteIntoAHoleLeavesTheHole)
{
  twoReplicaFile(0);
  fileMap->onlyDisks = {1, 2};
  std::vector<SGDiskData *> down = {d.sg->sgDesc.diskDataPP[0], d.sg->sgDesc.diskDataPP[1]};
  for (SGDiskData *disk : down)
    disk->availability = DiskUnavailable;
  std::string data = pattern(kBlock, 5);
  uint32_t done = 77;
  EXPECT_EQ(dio(1, 0, data, &done), E_NO_REPLICA);
  for (SGDiskData *disk : down)
    disk->availability = DiskAvailable;
  fileMap->onlyDisks.clear();
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(mapped(0).isNULL());
  EXPECT_EQ(fileP->metadata.getFileSize(), 0);
  // The space comes back: the next whole-block write gets a block.
  EXPECT_EQ(dio(1, 0, data, &done), E_OK);
  EXPECT_FALSE(mapped(0).isNULL());
}

// The blocks of a pass that move in place are in flight together: the
// gate before each transfer holds the first block until a second one is
// in flight beside it (bounded, so that moving them one at a time fails
// instead of hanging).
std::atomic<int> blocksInGate{0};
std::atomic<int> mostBlocksInGate{0};
std::atomic<int> failingBlock{-1};
std::atomic<bool> waitsForCompany{false};
Errno waitForCompany(int index)
{
  const int now = ++blocksInGate;
  for (int seen = mostBlocksInGate.load(); now > seen && !mostBlocksInGate.compare_exchange_weak(seen, now);)
    ;
  for (int i = 0; i < 10000 && waitsForCompany.load() && mostBlocksInGate.load() < 2; i++)
    usleep(1000);
  --blocksInGate;
  return index == failingBlock.load() ? E_IO : E_OK;
}

class DirectPass : public DirectIO
{
 protected:
  void SetUp() override
  {
    DirectIO::SetUp();
    blocksInGate = 0;
    mostBlocksInGate = 0;
    failingBlock = -1;
    waitsForCompany = false;
  }
  void TearDown() override
  {
    DirectPassWork::blockGateP = nullptr;
    DirectIO::TearDown();
  }
  // Blocks 0 .. n-1 of a new file written one at a time, but the ones in
  // skip, each with pattern(kBlock, block + 1); what the file holds.
  std::string writeBlocks(int n, const std::vector<int> &skip = {})
  {
    twoReplicaFile(0);
    std::string all;
    for (int b = 0; b < n; b++)
    {
      std::string data = pattern(kBlock, b + 1);
      all += data;
      if (std::find(skip.begin(), skip.end(), b) != skip.end())
        continue;
      uint32_t done = 0;
      EXPECT_EQ(dio(1, int64_t{b} * kBlock, data, &done), E_OK);
    }
    return all;
  }
};

TEST_F(DirectPass, ItsBlocksAreInFlightTogetherAndReadBackAsWritten)
{
  const std::string want = writeBlocks(4);
  DirectPassWork::blockGateP = waitForCompany;
  waitsForCompany = true;
  std::string back(4 * kBlock, '\0');
  uint32_t done = 0;
  ASSERT_EQ(dio(0, 0, back, &done), E_OK);
  EXPECT_EQ(done, static_cast<uint32_t>(4 * kBlock));
  EXPECT_GE(mostBlocksInGate.load(), 2);
  EXPECT_TRUE(back == want);
  // A pass that starts and ends inside blocks: the sectors asked for.
  std::string part(2 * kBlock, '\0');
  ASSERT_EQ(dio(0, kBlock / 2, part, &done), E_OK);
  EXPECT_EQ(done, static_cast<uint32_t>(2 * kBlock));
  EXPECT_TRUE(part == want.substr(kBlock / 2, 2 * kBlock));
}

// What counts as moved is the run of blocks from the start that all
// succeeded: a failed block is the answer whatever the blocks after it
// did, and a hole after moved blocks is met once they are counted.
TEST_F(DirectPass, OnlyTheLeadingBlocksThatMovedAreCounted)
{
  const std::string want = writeBlocks(4, {2});
  struct Case
  {
    const char *what;
    int failing;
    int64_t offset;
    int blocks;
    Errno err;
    int moved;
  } cases[] = {
    {"the second block fails", 1, 0, 2, E_IO, 1},
    {"the first block fails", 0, 0, 2, E_IO, 0},
    {"a hole after two blocks", -1, 0, 4, E_HOLE, 2},
    {"a failure before the hole", 1, 0, 4, E_IO, 1},
    {"one block after the hole", -1, 3 * kBlock, 1, E_OK, 1},
  };
  DirectPassWork::blockGateP = waitForCompany;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    failingBlock = c.failing;
    std::string back(static_cast<size_t>(c.blocks) * kBlock, '\0');
    uint32_t done = 77;
    EXPECT_EQ(dio(0, c.offset, back, &done), c.err);
    EXPECT_EQ(done, static_cast<uint32_t>(c.moved * kBlock));
    EXPECT_TRUE(back.substr(0, done) == want.substr(static_cast<size_t>(c.offset), done));
  }
}

// The holes of a pass are written together too: each gets its block and
// its log record before the transfers, and the block map and the size
// follow in file order once the data is on both replicas.
TEST_F(DirectPass, ItsHoleBlocksAreWrittenTogetherAndCommittedInOrder)
{
  twoReplicaFile(0);
  std::string data;
  for (int b = 0; b < 4; b++)
    data += pattern(kBlock, b + 11);
  DirectPassWork::blockGateP = waitForCompany;
  waitsForCompany = true;
  uint32_t done = 0;
  ASSERT_EQ(dio(1, 0, data, &done), E_OK);
  EXPECT_EQ(done, static_cast<uint32_t>(4 * kBlock));
  EXPECT_GE(mostBlocksInGate.load(), 2);
  EXPECT_EQ(fileP->metadata.getFileSize(), 4 * kBlock);
  for (int b = 0; b < 4; b++)
  {
    SCOPED_TRACE(b);
    const fsDiskAddr a = mapped(b);
    ASSERT_EQ(a.nValidDiskAddrs, 2);
    EXPECT_TRUE(onDisk(a, 0) == data.substr(static_cast<size_t>(b) * kBlock, kBlock));
    EXPECT_TRUE(onDisk(a, 1) == data.substr(static_cast<size_t>(b) * kBlock, kBlock));
  }
  const std::vector<int> types = replayWriteRecords();
  EXPECT_GE(std::count(types.begin(), types.end(), static_cast<int>(BeginRepDataWriteLogRec)), 4);
}

// A hole whose transfer fails ends the pass there: the blocks before it
// are the file's and count, the ones after it stay holes whatever their
// transfers did, the size ends at the last block counted, and the space
// given back serves the next write.
TEST_F(DirectPass, AFailedHoleLeavesItAndTheHolesAfterItAsTheyWere)
{
  twoReplicaFile(0);
  std::string data;
  for (int b = 0; b < 4; b++)
    data += pattern(kBlock, b + 21);
  DirectPassWork::blockGateP = waitForCompany;
  failingBlock = 1;
  uint32_t done = 77;
  EXPECT_EQ(dio(1, 0, data, &done), E_IO);
  EXPECT_EQ(done, static_cast<uint32_t>(kBlock));
  EXPECT_EQ(fileP->metadata.getFileSize(), kBlock);
  EXPECT_TRUE(onDisk(mapped(0), 0) == data.substr(0, kBlock));
  for (int b = 1; b < 4; b++)
    EXPECT_TRUE(mapped(b).isNULL()) << b;
  failingBlock = -1;
  ASSERT_EQ(dio(1, 0, data, &done), E_OK);
  EXPECT_EQ(done, static_cast<uint32_t>(4 * kBlock));
  EXPECT_EQ(fileP->metadata.getFileSize(), 4 * kBlock);
  for (int b = 0; b < 4; b++)
    EXPECT_TRUE(onDisk(mapped(b), 1) == data.substr(static_cast<size_t>(b) * kBlock, kBlock)) << b;
}

}  // namespace
