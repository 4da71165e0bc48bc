// The replica comparer over two disks that are regular files, read and
// written through the stripe group as the check does: which replica is the
// block's reference, what each kind of block must hold, how much of it is
// compared, and the repair write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/pfsck/BlockCompare.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int kSub = 4096;          // subblock bytes: 8 sectors
const int kBlock = 8 * kSub;    // full block: 32 KB, code 3
const int kBlockSectors = kBlock / 512;
const int kSegSize = 8192;      // allocation segment bytes: 4 per block
const int32_t kAllocMapIno = 1;
const uint32_t kGen = 0x00030007;

class BlockCompareTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    StripeGroupDesc &d = sg->sgDesc;
    d.longIOWarnLen = HiResTime();
    d.diskAddrSize = 12;
    d.sectorSize = 512;
    d.sectorsPerSubblock = kSub / 512;
    d.subblocksPerFullBlock = kBlock / kSub;
    d.fullBlockSize = kBlock;
    d.indirectBlockSize = 4096;
    d.inodeSize = 512;
    d.inodesPerBlock = kBlock / 512;
    d.curFmtVersion = 900;
    d.bytesPerAllocSegment = kSegSize;
    d.nAllocRegions = 5;
    d.nSegmentsPerRegion = 2;  // 10 segments: blocks of 4, 4 and 2
    pools[0].poolStatus = 1;
    pools[0].allocMapInode = kAllocMapIno;
    d.poolDataP = pools;
    d.maxSGPoolItems = 1;
    for (int i = 0; i < 2; i++)
    {
      paths[i] = makeTempDisk(1 << 21);
      disks[i] = addTestDiskToSG(sg, i, paths[i], &err);
      ASSERT_EQ(err, E_OK);
    }
    bc = new BlockCompare(sg, &err);
    ASSERT_EQ(err, E_OK);
  }
  void TearDown() override
  {
    delete bc;
    for (int i = 0; i < 2; i++)
    {
      dropTestDisk(disks[i]);
      unlink(paths[i].c_str());
    }
    sg->sgDesc.poolDataP = nullptr;
    sg->sgDesc.maxSGPoolItems = 0;
    delete sg;
  }

  // An inode image of a file of `size` bytes with full-size blocks.
  void setInode(uint32_t ino, int64_t size, uint32_t mode = 0100644, int code = 3)
  {
    memset(inodeBytes, 0, sizeof(inodeBytes));
    auto *ip = reinterpret_cast<Inode *>(inodeBytes);
    ip->fileSize.set(static_cast<uint64_t>(size));
    IB_fblockSize.set(ip->flagBits, static_cast<unsigned>(code));
    ip->mode.set(mode);
    ip->generation.set(kGen);
    bc->newInode(ino, 0, ip);
  }
  void put(int disk, int64_t sector, const std::vector<char> &bytes)
  {
    int fd = open(paths[disk - 1].c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), sector * 512), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  std::vector<char> get(int disk, int64_t sector, size_t n)
  {
    std::vector<char> v(n);
    int fd = open(paths[disk - 1].c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, v.data(), n, sector * 512), static_cast<ssize_t>(n));
    close(fd);
    return v;
  }
  static std::vector<char> block(char fill) { return std::vector<char>(kBlock, fill); }
  static std::vector<char> indirect(uint32_t ino, uint32_t gen, int64_t blockNum, int level, uint32_t cksum)
  {
    std::vector<char> v(kBlock, 0);
    StoreBe32(&v[0], IndBlockMagic);
    StoreBe32(&v[4], gen);
    StoreBe32(&v[8], static_cast<uint32_t>(static_cast<uint64_t>(blockNum) >> 32));
    StoreBe32(&v[12], static_cast<uint32_t>(blockNum));
    StoreBe32(&v[16], ino);
    StoreBe32(&v[20], cksum);
    v[27] = static_cast<char>(level - 1);
    return v;
  }
  // An allocation map block of `n` segments whose length words are `len`.
  static std::vector<char> segments(int n, uint32_t len, char fill)
  {
    std::vector<char> v(kBlock, fill);
    for (int s = 0; s < n; s++)
    {
      StoreBe32(&v[s * kSegSize], AllocSegMagic);
      StoreBe32(&v[s * kSegSize + 4], AllocSegFormat);
      StoreBe32(&v[s * kSegSize + 8], len);
    }
    return v;
  }
  // Both replicas of block blockNum at sector 64 of disks 1 and 2.
  int both(int level, int64_t blockNum, Errno *e1, Errno *e2)
  {
    bc->newBlock();
    int r1 = bc->compare(DiskAddr96(1, 64), kBlock / kSub, level, blockNum, 0, e1);
    int r2 = bc->compare(DiskAddr96(2, 64), kBlock / kSub, level, blockNum, 1, e2);
    return r1 * 2 + r2;
  }

  StripeGroup *sg = nullptr;
  SGPoolData pools[1] = {};
  std::string paths[2];
  Disk *disks[2] = {};
  BlockCompare *bc = nullptr;
  alignas(8) char inodeBytes[512];
};

TEST_F(BlockCompareTest, ReferenceAndPlainDifferences)
{
  EXPECT_EQ(BlockCompare::maxCacheSize(sg), kBlock);
  setInode(10, 2 * kBlock + 100);
  Errno e1 = -1, e2 = -1;

  put(1, 64, block('a'));
  put(2, 64, block('a'));
  EXPECT_EQ(both(0, 0, &e1, &e2), 3);
  EXPECT_EQ(bc->getRefReplica(), 0);

  // A difference inside the file: a plain mismatch, no error.
  std::vector<char> b = block('a');
  b[kBlock - 1] = 'b';
  put(2, 64, b);
  EXPECT_EQ(both(0, 0, &e1, &e2), 2);
  EXPECT_EQ(e2, E_OK);
  EXPECT_TRUE(bc->getMismatch());

  // The last block: only its first 100 bytes lie in the file.
  b = block('a');
  b[100] = 'b';
  put(2, 64, b);
  EXPECT_EQ(both(0, 2, &e1, &e2), 3);
  b[99] = 'b';
  put(2, 64, b);
  EXPECT_EQ(both(0, 2, &e1, &e2), 2);
  // A block wholly beyond the end compares nothing.
  EXPECT_EQ(both(0, 3, &e1, &e2), 3);
}

TEST_F(BlockCompareTest, UnreadableFirstReplicaLetsTheSecondBeTheReference)
{
  setInode(10, kBlock);
  put(2, 64, block('z'));
  Errno e1 = -1, e2 = -1;
  bc->newBlock();
  // Beyond disk 1's end: the read fails.
  EXPECT_EQ(bc->compare(DiskAddr96(1, 1 << 20), 8, 0, 0, 0, &e1), 0);
  EXPECT_NE(e1, E_OK);
  EXPECT_TRUE(bc->getMismatch());
  EXPECT_EQ(bc->compare(DiskAddr96(2, 64), 8, 0, 0, 1, &e2), 1);
  EXPECT_EQ(bc->getRefReplica(), 1);
  // Repairing a replica writes the reference over it.
  put(1, 64, block('a'));
  EXPECT_EQ(bc->setToReference(DiskAddr96(1, 64), 8, 0, 0, 0), E_OK);
  EXPECT_EQ(get(1, 64, kBlock), block('z'));
  // Once a mismatch is found with a reference, later replicas fail unread.
  put(1, 64, block('a'));
  EXPECT_EQ(both(0, 0, &e1, &e2), 2);
  int readsBefore = disks[0]->getSched()->nReadsDone;
  EXPECT_EQ(bc->compare(DiskAddr96(1, 64), 8, 0, 0, 2, &e1), 0);
  EXPECT_EQ(disks[0]->getSched()->nReadsDone, readsBefore);
}

TEST_F(BlockCompareTest, IndirectBlocksMustNameThisBlock)
{
  setInode(10, 100LL * kBlock);
  struct Case
  {
    const char *what;
    uint32_t ino, gen;
    int64_t blockNum;
    int level;
    int want;
    Errno wantErr;
  } cases[] = {
    {"the same block, checksum words differ", 10, kGen, 5, 1, 3, E_OK},
    {"another inode", 11, kGen, 5, 1, 2, E_VALIDATE},
    {"another block number", 10, kGen, 6, 1, 2, E_VALIDATE},
    {"another level", 10, kGen, 5, 2, 2, E_VALIDATE},
    {"another generation", 10, 0x00040007, 5, 1, 2, E_VALIDATE},
    {"a partial generation of the same file: checked, then differs", 10, 0x0007, 5, 1, 2, E_OK},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    put(1, 64, indirect(10, kGen, 5, 1, 0x42));
    put(2, 64, indirect(c.ino, c.gen, c.blockNum, c.level, 0x12345678));
    Errno e1 = -1, e2 = -1;
    EXPECT_EQ(both(1, 5, &e1, &e2), c.want);
    EXPECT_EQ(e1, E_OK);
    EXPECT_EQ(e2, c.wantErr);
  }
  // The reserved files pass a generation mismatch.
  setInode(3, 100LL * kBlock, 040755);
  put(1, 64, indirect(3, 0x00090000, 5, 1, 0x42));
  put(2, 64, indirect(3, 0x00090000, 5, 1, 0x42));
  Errno e1 = -1, e2 = -1;
  EXPECT_EQ(both(1, 5, &e1, &e2), 3);
  // A repaired indirect block carries the not-checksummed word.
  put(1, 64, indirect(10, kGen, 5, 1, 0x99999999));
  setInode(10, 100LL * kBlock);
  bc->newBlock();
  EXPECT_EQ(bc->compare(DiskAddr96(1, 64), 8, 1, 5, 0, &e1), 1);
  EXPECT_EQ(bc->setToReference(DiskAddr96(2, 64), 8, 1, 5, 1), E_OK);
  EXPECT_EQ(LoadBe32(get(2, 64, 24).data() + 20), 0x42u);
}

TEST_F(BlockCompareTest, AllocationMapSegments)
{
  setInode(kAllocMapIno, 3LL * kBlock);
  EXPECT_EQ(bc->getSegmentsPerBlock(), 4);
  Errno e1 = -1, e2 = -1;
  // Only each segment's length counts: bytes after it may differ.
  put(1, 64, segments(4, 100, 'a'));
  put(2, 64, segments(4, 100, 'b'));
  EXPECT_EQ(both(0, 1, &e1, &e2), 2);  // 'a' vs 'b' inside the 100 bytes
  EXPECT_EQ(e2, E_OK);
  std::vector<char> a = segments(4, 100, 0), b = segments(4, 100, 0);
  b[3 * kSegSize + 100] = 'x';
  put(1, 64, a);
  put(2, 64, b);
  EXPECT_EQ(both(0, 1, &e1, &e2), 3);
  b[3 * kSegSize + 99] = 'x';
  put(2, 64, b);
  EXPECT_EQ(both(0, 1, &e1, &e2), 2);
  // Block 2 holds 2 segments: what follows them is neither checked nor
  // compared.
  a = segments(2, 100, 0);
  b = segments(2, 100, 0);
  b[2 * kSegSize] = 'x';
  put(1, 64, a);
  put(2, 64, b);
  EXPECT_EQ(both(0, 2, &e1, &e2), 3);
  b[kSegSize + 5] = 'x';
  put(2, 64, b);
  EXPECT_EQ(both(0, 2, &e1, &e2), 2);
  // A block past the pool's segments is damage.
  EXPECT_EQ(both(0, 3, &e1, &e2), 0);
  EXPECT_EQ(e1, E_VALIDATE);
  // A length word above the segment size, a wrong magic.
  b = segments(4, kSegSize + 1, 0);
  put(2, 64, b);
  put(1, 64, segments(4, 100, 0));
  EXPECT_EQ(both(0, 0, &e1, &e2), 2);
  EXPECT_EQ(e2, E_VALIDATE);
  b = segments(4, 100, 0);
  StoreBe32(&b[kSegSize], 0x04535475);
  put(2, 64, b);
  EXPECT_EQ(both(0, 0, &e1, &e2), 2);
  EXPECT_EQ(e2, E_VALIDATE);
}

TEST_F(BlockCompareTest, InodeAllocationMapComparesOverTheLongerLength)
{
  setInode(2, kBlock);
  std::vector<char> a(kBlock, 0), b(kBlock, 0);
  StoreBe32(&a[8], 200);
  StoreBe32(&b[8], 300);
  Errno e1 = -1, e2 = -1;
  // The length words themselves differ, so both are compared over 300.
  put(1, 64, a);
  put(2, 64, b);
  EXPECT_EQ(both(0, 0, &e1, &e2), 2);
  StoreBe32(&b[8], 200);
  b[250] = 'x';
  put(2, 64, b);
  EXPECT_EQ(both(0, 0, &e1, &e2), 3);  // beyond both lengths
  StoreBe32(&a[8], 300);
  b[8] = a[8], b[9] = a[9], b[10] = a[10], b[11] = a[11];
  put(1, 64, a);
  put(2, 64, b);
  EXPECT_EQ(both(0, 0, &e1, &e2), 2);  // inside the longer one
  // A length word beyond the block read is damage, not a read past it.
  StoreBe32(&b[8], kBlock + 1);
  put(2, 64, b);
  EXPECT_EQ(both(0, 0, &e1, &e2), 2);
  EXPECT_EQ(e2, E_VALIDATE);
}

TEST_F(BlockCompareTest, DamagedSizesAreRefused)
{
  Errno e = -1;
  // A block size code naming a block larger than the file system's.
  setInode(10, kBlock, 0100644, 4);
  bc->newBlock();
  EXPECT_EQ(bc->compare(DiskAddr96(1, 64), 8, 0, 0, 0, &e), 0);
  EXPECT_EQ(e, E_VALIDATE);
  // More subblocks than a block holds, or none.
  setInode(10, kBlock);
  EXPECT_EQ(bc->compare(DiskAddr96(1, 64), 9, 0, 0, 0, &e), 0);
  EXPECT_EQ(e, E_INVAL);
  bc->newBlock();
  EXPECT_EQ(bc->compare(DiskAddr96(1, 64), 0, 0, 0, 0, &e), 0);
  EXPECT_EQ(e, E_INVAL);
  // A directory block is checked with the layout the descriptor gives,
  // also while the file system is not open (no layout of its own): a
  // block that is none fails as damage, never as a missing layout, which
  // would make every directory's replicas "invalid".
  sg->dirLayoutP = nullptr;
  setInode(20, kBlock, 040755);
  put(1, 64, block(0));
  bc->newBlock();
  EXPECT_EQ(bc->compare(DiskAddr96(1, 64), 8, 0, 0, 0, &e), 0);
  EXPECT_EQ(e, E_VALIDATE);
}

TEST_F(BlockCompareTest, InodeFileBlocksCheckEveryInodeRead)
{
  // 64 inodes of 512 bytes, none checksummed.
  std::vector<char> b(kBlock, 0);
  for (int i = 0; i < kBlock / 512; i++)
    StoreBe32(&b[i * 512 + Inode::checksumOffset], NoChecksumWord);
  setInode(0, 10LL * kBlock);
  put(1, 64, b);
  put(2, 64, b);
  Errno e1 = -1, e2 = -1;
  EXPECT_EQ(both(0, 1, &e1, &e2), 3);
  // A bad checksum in the last inode of the second replica.
  StoreBe32(&b[63 * 512 + Inode::checksumOffset], 0x12345678);
  put(2, 64, b);
  EXPECT_EQ(both(0, 1, &e1, &e2), 2);
  EXPECT_EQ(e2, E_VALIDATE);
  // A read of half the block checks only the inodes it holds.
  bc->newBlock();
  EXPECT_EQ(bc->compare(DiskAddr96(2, 64), 4, 0, 1, 0, &e2), 1);
  EXPECT_EQ(e2, E_OK);
}

}  // namespace
