// The check's inode cache over a file system that the create command made
// on two file disks, in this process: the inode file's own inode from its
// open state, the hit rules, a changed inode written back, a damaged
// image handed back with its error or passed over for another replica,
// and that a read-only cache leaves the disks as they were.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/format/Inode.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/FsckInodeFiles.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/pfsck/tests/checkFsFixture.h"

namespace {

const int RootDir = INODENUM_ROOT_DIR;

class InodeCacheTest : public CheckFsTest
{
 protected:
  std::vector<char> ownInode() const
  {
    std::vector<char> v(static_cast<size_t>(sg->sgDesc.inodeSize));
    inodeFileP->getInode(reinterpret_cast<Inode *>(v.data()));
    return v;
  }
  int inodeSize() const { return sg->sgDesc.inodeSize; }
};

TEST_F(InodeCacheTest, TheInodeFilesOwnInodeComesFromItsOpenState)
{
  Errno err = -1;
  InodeCache c(nullptr, sg, inodeFileP, 1, &err);
  ASSERT_EQ(err, E_OK);
  EXPECT_EQ(InodeCache::maxCacheSize(sg), sg->sgDesc.fullBlockSize);
  ASSERT_GT(inodeFileP->recordsPerBlock, 1);
  Inode *rootP = c.getInode(RootDir, 0, 0, &err);
  ASSERT_NE(rootP, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(rootP->mode.get() & 0xF000u, 0x4000u);
  // The block that holds inode 3 starts at inode 0: its record of the
  // inode file is not what the open state holds.
  memset(reinterpret_cast<char *>(rootP) - RootDir * inodeSize(), 0x5A, static_cast<size_t>(inodeSize()));
  Inode *zeroP = c.getInode(0, 0, 0, &err);
  ASSERT_NE(zeroP, nullptr);
  EXPECT_EQ(err, E_OK);
  const std::vector<char> own = ownInode();
  EXPECT_EQ(memcmp(zeroP, own.data(), own.size()), 0);
  // Held alone: inode 3 is read again.
  rootP = c.getInode(RootDir, 0, 0, &err);
  ASSERT_NE(rootP, nullptr);
  EXPECT_EQ(rootP->mode.get() & 0xF000u, 0x4000u);
}

TEST_F(InodeCacheTest, APlainRequestFromABlockReadThroughDittoIsAHole)
{
  Errno err = -1;
  InodeCache c(nullptr, sg, inodeFileP, 1, &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_NE(c.getInode(RootDir, 0, InodeCacheFollowDitto, &err), nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_NE(c.getInode(RootDir + 1, 0, 0, &err), nullptr);
  EXPECT_EQ(err, E_HOLE);
  // A plain block serves only plain requests: the ditto request reads.
  InodeCache d(nullptr, sg, inodeFileP, 1, &err);
  ASSERT_NE(d.getInode(RootDir, 0, 0, &err), nullptr);
  ASSERT_NE(d.getInode(RootDir, 0, InodeCacheFollowDitto, &err), nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_NE(d.getInode(RootDir, 0, 0, &err), nullptr);
  EXPECT_EQ(err, E_HOLE);
}

TEST_F(InodeCacheTest, SnapshotsAreLookedUpInTheChecksTable)
{
  Errno err = -1;
  InodeCache alone(nullptr, sg, inodeFileP, 1, &err);
  EXPECT_EQ(alone.getInode(RootDir, 5, 0, &err), nullptr);
  EXPECT_EQ(err, E_LLFILE_NOT_OPEN);

  FsckInodeFiles files;
  ASSERT_TRUE(files.add(0, inodeFileP, false));
  InodeCache c(&files, sg, nullptr, 1, &err);
  ASSERT_EQ(err, E_OK);
  EXPECT_EQ(c.getInode(RootDir, 5, 0, &err), nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(c.getSnapId(), -1);
  EXPECT_NE(c.getInode(RootDir, 0, 0, &err), nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(c.getSnapId(), 0);
  EXPECT_EQ(c.getInode(-1, 0, 0, &err), nullptr);
  EXPECT_EQ(err, E_INVAL);
}

TEST_F(InodeCacheTest, ReadOnlyNeverWrites)
{
  const std::string before = images();
  {
    Errno err = -1;
    InodeCache c(nullptr, sg, inodeFileP, 1, &err);
    Inode *p = c.getInode(RootDir, 0, 0, &err);
    ASSERT_NE(p, nullptr);
    p->nlink.set(9);
    c.markDirty();
    EXPECT_EQ(c.flushCache(), E_OK);
    p = c.getInode(0, 0, 0, &err);
    ASSERT_NE(p, nullptr);
    p->nlink.set(9);
    c.markDirty();
    EXPECT_NE(c.getInode(RootDir, 0, 0, &err), nullptr);  // a miss flushes first
  }
  EXPECT_TRUE(images() == before);
}

TEST_F(InodeCacheTest, AChangedInodeIsWrittenBackAndADamagedOneComesWithItsError)
{
  Errno err = -1;
  {
    InodeCache c(nullptr, sg, inodeFileP, 0, &err);
    Inode *p = c.getInode(RootDir, 0, 0, &err);
    ASSERT_NE(p, nullptr);
    p->nlink.set(7);
    p->seal(inodeSize());
    c.markDirty();
    // The next block is read after this one is written.
    ASSERT_NE(c.getInode(inodeFileP->recordsPerBlock, 0, 0, &err), nullptr);
    EXPECT_FALSE(c.isDirty());
  }
  InodeCache r(nullptr, sg, inodeFileP, 1, &err);
  Inode *p = r.getInode(RootDir, 0, 0, &err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(p->nlink.get(), 7);

  {
    InodeCache c(nullptr, sg, inodeFileP, 0, &err);
    Inode *q = c.getInode(RootDir, 0, 0, &err);
    ASSERT_NE(q, nullptr);
    q->nlink.set(8);  // the checksum left as it was
    c.markDirty();
    EXPECT_EQ(c.flushCache(), E_OK);
  }
  InodeCache again(nullptr, sg, inodeFileP, 1, &err);
  p = again.getInode(RootDir, 0, InodeCacheReportReread, &err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, E_VALIDATE);
  EXPECT_EQ(p->nlink.get(), 8);
}

TEST_F(InodeCacheTest, TheInodeFilesOwnInodeIsWrittenToItsAddress)
{
  Errno err = -1;
  {
    InodeCache c(nullptr, sg, inodeFileP, 0, &err);
    Inode *p = c.getInode(0, 0, 0, &err);
    ASSERT_NE(p, nullptr);
    p->atimeSecs.set(123456);
    c.markDirty();
    EXPECT_EQ(c.flushCache(), E_OK);
  }
  Buffer *bufP = newBuffer(sg->sgDesc.fullBlockSize, btData, 0, nullptr, 0, 0);
  ASSERT_NE(bufP, nullptr);
  const int ss = sg->sgDesc.sectorSize > 0 ? sg->sgDesc.sectorSize : 512;
  ASSERT_EQ(sg->readRepDA(inodeFileP->llInode0DA, (inodeSize() + ss - 1) / ss, bufP, 0, nullptr, nullptr), E_OK);
  const Inode *onDisk = reinterpret_cast<const Inode *>(dataOf(bufP));
  EXPECT_EQ(onDisk->atimeSecs.get(), 123456u);
  EXPECT_EQ(Inode::validateInode(dataOf(bufP), reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize()))), E_OK);
  delete bufP;
}

// With two metadata replicas a damaged replica of an inode is passed over.
class ReplicatedInodeCacheTest : public InodeCacheTest
{
 protected:
  std::vector<std::string> createOptions() const override { return {"-m", "2", "-M", "2"}; }
};

TEST_F(ReplicatedInodeCacheTest, ABadReplicaIsPassedOver)
{
  ASSERT_EQ(inodeFileP->maxMetadataReplicas, 2);
  RepDiskAddr da;
  ASSERT_EQ(inodeFileP->getBlockAddr(0, &da, LLOpenFile::gbaMayRead), E_OK);
  ASSERT_EQ(da.nValidDiskAddrs, 2);
  // One replica of inode 3 damaged on its disk.
  Buffer *bufP = newBuffer(sg->sgDesc.fullBlockSize, btData, 0, nullptr, 0, 0);
  ASSERT_NE(bufP, nullptr);
  const DiskAddr96 first = da.extract(sg->getDiskIndexForRead(da));
  const int nSectors = inodeFileP->sectorsPerFileBlock;
  ASSERT_EQ(sg->readDA(first, nSectors, bufP, 0), E_OK);
  char *rootP = dataOf(bufP) + RootDir * inodeSize();
  reinterpret_cast<Inode *>(rootP)->nlink.set(0x4444);
  reinterpret_cast<Inode *>(rootP)->checksum.set(1);
  ASSERT_EQ(sg->writeDA(first, nSectors, bufP, 0), E_OK);
  delete bufP;

  Errno err = -1;
  InodeCache c(nullptr, sg, inodeFileP, 1, &err);
  Inode *p = c.getInode(RootDir, 0, InodeCacheReportReread, &err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, E_BAD_REPLICA_SKIPPED);
  EXPECT_NE(p->nlink.get(), 0x4444);
  InodeCache quiet(nullptr, sg, inodeFileP, 1, &err);
  p = quiet.getInode(RootDir, 0, 0, &err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_NE(p->nlink.get(), 0x4444);
}

}  // namespace
