// The check's indirect-block cache over a file system that the create
// command made on two file disks, in this process, with one more file of
// three levels holding one block (placed at the disks' ends, where the
// new file system keeps nothing): the walk down its tree, the block
// reached when a path crosses a hole, changed blocks written back (the
// top into the inode), a block whose header names another file refused,
// and that a read-only cache leaves the disks as they were.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/format/Inode.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/pfsck/IndirectCache.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/pfsck/tests/checkFsFixture.h"

namespace {

const int FileInode = 40;
const int Levels = 3;

class IndirectCacheTest : public CheckFsTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(CheckFsTest::SetUp());
    Errno err = E_OK;
    LLOpenFile *f = LLOpenFile::New(sg, &err);
    ASSERT_NE(f, nullptr);
    f->inode0FileP = inodeFileP;
    // The last 4 MiB of the 64 MiB disks.
    alloc = std::make_unique<BitmapBlockAllocator>(sg, 60 * 2048, 8192, sg->sgDesc.sectorsPerSubblock);
    ASSERT_EQ(f->create(FileInode, 0, alloc.get(), 1, 1, 1, Levels, -1), E_OK);
    ASSERT_EQ(f->append(nullptr, nullptr), E_OK);
    ASSERT_EQ(f->flushIndirects(), E_OK);
    ASSERT_EQ(f->writeInode(0), E_OK);
    delete f;
  }
  // The file's inode as a fresh read-only cache reads it.
  Inode *readInode(InodeCache *cP)
  {
    Errno err = -1;
    Inode *p = cP->getInode(FileInode, 0, 0, &err);
    EXPECT_EQ(err, E_OK);
    return p;
  }
  void TearDown() override
  {
    CheckFsTest::TearDown();
    alloc.reset();
  }
  std::string entry(const IndirectBlock *ib, int i) const
  {
    const int w = sg->sgDesc.diskAddrSize;
    return std::string(reinterpret_cast<const char *>(ib) + IndirectBlock::headerLen + i * w,
                       static_cast<size_t>(w));
  }
  void setEntry(IndirectBlock *ib, int i, const std::string &bytes) const
  {
    memcpy(reinterpret_cast<char *>(ib) + IndirectBlock::headerLen + i * sg->sgDesc.diskAddrSize, bytes.data(),
           bytes.size());
  }

  // Level-1 block 0 of the file through the caches, its level and index
  // left in lvl and idx.
  IndirectBlock *firstLeaf(IndirectCache *cP, Inode *ip)
  {
    Errno err = -1;
    IndirectBlock *ib = cP->getIndirect(FileInode, 0, ip, 1, 0, &lvl, &idx, &err);
    EXPECT_EQ(err, E_OK);
    return ib;
  }

  std::unique_ptr<BitmapBlockAllocator> alloc;
  int lvl = 0;
  int64_t idx = -1;
};

TEST_F(IndirectCacheTest, WalksDownTheTreeAndStopsAtAHole)
{
  Errno err = -1;
  InodeCache ic(nullptr, sg, inodeFileP, 1, &err);
  Inode *ip = readInode(&ic);
  ASSERT_NE(ip, nullptr);
  ASSERT_EQ(IB_indirectionLevel.get(ip->statusLevel), Levels);
  IndirectCache c(sg, &ic, 1, &err);
  ASSERT_EQ(err, E_OK);
  EXPECT_EQ(IndirectCache::maxCacheSize(sg), sg->sgDesc.indirectBlockSize);
  IndirectBlock *ib = c.getIndirect(FileInode, 0, ip, 1, 0, &lvl, &idx, &err);
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(lvl, 1);
  EXPECT_EQ(idx, 0);
  EXPECT_FALSE(c.isPseudo());
  EXPECT_EQ(ib->magic.get(), IndBlockMagic);
  EXPECT_EQ(ib->ibInodeNum.get(), static_cast<uint32_t>(FileInode));
  EXPECT_EQ(ib->ibLevel, 0);

  // The top: the inode's own slots under a built header.
  ib = c.getIndirect(FileInode, 0, ip, Levels, 0, &lvl, &idx, &err);
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_TRUE(c.isPseudo());
  EXPECT_EQ(ib->ibLevel, Levels - 1);
  EXPECT_EQ(ib->checksum.get(), 0x42u);
  EXPECT_EQ(memcmp(ib->getVar(), ip->getVar(sg), static_cast<size_t>(sg->sgDesc.diskAddrSize)), 0);

  // Block 1 of level 1 hangs from slot 1 of level-2 block 0, level-1
  // block fan(2) from level-2 block 1, which hangs from slot 1 of the top:
  // both are holes, and the walk gives the last block it reached.
  const int fan2 = getIndFanout(2, sg, ip);
  ASSERT_GT(fan2, 1);
  const struct
  {
    int64_t index;
    int reachedLevel;
  } holes[] = {{1, 2}, {fan2, Levels}};
  for (const auto &h : holes)
  {
    ib = c.getIndirect(FileInode, 0, ip, 1, h.index, &lvl, &idx, &err);
    ASSERT_NE(ib, nullptr) << h.index;
    EXPECT_EQ(err, E_HOLE) << h.index;
    EXPECT_EQ(lvl, h.reachedLevel) << h.index;
    EXPECT_EQ(idx, 0) << h.index;
    EXPECT_EQ(ib->ibLevel, h.reachedLevel - 1) << h.index;
  }

  // Outside the tree.
  EXPECT_EQ(c.getIndirect(FileInode, 0, ip, Levels + 1, 0, &lvl, &idx, &err), nullptr);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(c.getIndirect(FileInode, 0, ip, Levels, 1, &lvl, &idx, &err), nullptr);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(c.getIndirect(FileInode, 0, ip, 0, 0, &lvl, &idx, &err), nullptr);
  EXPECT_EQ(err, E_INVAL);
}

TEST_F(IndirectCacheTest, ChangedBlocksAreWrittenBack)
{
  Errno err = -1;
  std::string slot0;
  {
    InodeCache ic(nullptr, sg, inodeFileP, 0, &err);
    Inode *ip = readInode(&ic);
    ASSERT_NE(ip, nullptr);
    IndirectCache c(sg, &ic, 0, &err);
    IndirectBlock *ib = firstLeaf(&c, ip);
    ASSERT_NE(ib, nullptr);
    slot0 = entry(ib, 0);
    setEntry(ib, 1, slot0);
    c.markDirty();
    // The top is read after the changed block is written.
    ib = c.getIndirect(FileInode, 0, ip, Levels, 0, &lvl, &idx, &err);
    ASSERT_NE(ib, nullptr);
    EXPECT_FALSE(c.isDirty());
    setEntry(ib, 1, entry(ib, 0));
    c.markDirty();
    EXPECT_EQ(c.flushCache(ip), E_OK);
    EXPECT_FALSE(ic.isDirty());
  }
  InodeCache ic(nullptr, sg, inodeFileP, 1, &err);
  Inode *ip = readInode(&ic);
  ASSERT_NE(ip, nullptr);
  const int w = sg->sgDesc.diskAddrSize;
  EXPECT_EQ(memcmp(ip->getVar(sg), ip->getVar(sg) + w, static_cast<size_t>(w)), 0);
  IndirectCache c(sg, &ic, 1, &err);
  IndirectBlock *ib = firstLeaf(&c, ip);
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(entry(ib, 1), slot0);
}

TEST_F(IndirectCacheTest, ReadOnlyNeverWrites)
{
  const std::string before = images();
  {
    Errno err = -1;
    InodeCache ic(nullptr, sg, inodeFileP, 1, &err);
    Inode *ip = readInode(&ic);
    ASSERT_NE(ip, nullptr);
    IndirectCache c(sg, &ic, 1, &err);
    IndirectBlock *ib = firstLeaf(&c, ip);
    ASSERT_NE(ib, nullptr);
    setEntry(ib, 1, entry(ib, 0));
    c.markDirty();
    ASSERT_NE(c.getIndirect(FileInode, 0, ip, Levels, 0, &lvl, &idx, &err), nullptr);
    setEntry(ib, 1, entry(ib, 0));
    c.markDirty();
    EXPECT_EQ(c.flushCache(ip), E_OK);
  }
  EXPECT_TRUE(images() == before);
}

TEST_F(IndirectCacheTest, ABlockNamingAnotherFileIsRefused)
{
  Errno err = -1;
  InodeCache ic(nullptr, sg, inodeFileP, 1, &err);
  Inode *ip = readInode(&ic);
  ASSERT_NE(ip, nullptr);
  IndirectCache c(sg, &ic, 1, &err);
  ASSERT_NE(c.getIndirect(FileInode, 0, ip, 2, 0, &lvl, &idx, &err), nullptr);
  const RepDiskAddr at = c.getBlockAddr();
  ASSERT_TRUE(at.isOK());
  Buffer *bufP = newBuffer(sg->sgDesc.indirectBlockSize, btData, 0, nullptr, 0, 0);
  ASSERT_NE(bufP, nullptr);
  const int n = sg->sgDesc.getSectorsPerIndBlock();
  ASSERT_EQ(sg->readDA(at.extract(0), n, bufP, 0), E_OK);
  reinterpret_cast<IndirectBlock *>(dataOf(bufP))->ibInodeNum.set(FileInode + 1);
  ASSERT_EQ(sg->writeDA(at.extract(0), n, bufP, 0), E_OK);
  delete bufP;

  IndirectCache fresh(sg, &ic, 1, &err);
  EXPECT_EQ(fresh.getIndirect(FileInode, 0, ip, 1, 0, &lvl, &idx, &err), nullptr);
  EXPECT_EQ(err, E_VALIDATE);
}

}  // namespace
