// The check's inode allocation segment cache over a file system that the
// create command made on two file disks, in this process: what a read
// gives, that a read-only cache leaves the disks as they were whatever it
// is told, and that a damaged header is written back rebuilt.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/pfsck/InodeSegmentCache.h"
#include "qx/pfsck/tests/checkFsFixture.h"

namespace {

using InodeSegmentCacheTest = CheckFsTest;

TEST_F(InodeSegmentCacheTest, ReadsAndValidatesSegments)
{
  Errno err = -1;
  InodeSegmentCache c(sg, inodeFileP, 0, 1, &err);
  ASSERT_EQ(err, E_OK);
  EXPECT_EQ(InodeSegmentCache::maxCacheSize(sg), sg->sgDesc.fullBlockSize);
  char *p = c.getSegment(0, &err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(LoadBe32(p), IAllocMagic);
  EXPECT_EQ(c.getBytesInMap(0), static_cast<int>(LoadBe32(p + 8)) - IAllocHeaderLen);
  EXPECT_GT(c.getMaxInodesPerSegment(), 0);
  // A number no segment has.
  EXPECT_EQ(c.getSegment(-1, &err), nullptr);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(c.getSegment(1 << 30, &err), nullptr);
  EXPECT_NE(err, E_OK);
}

TEST_F(InodeSegmentCacheTest, ReadOnlyNeverWrites)
{
  const std::string before0 = image(0), before1 = image(1);
  {
    Errno err = -1;
    InodeSegmentCache c(sg, inodeFileP, 0, 1, &err);
    ASSERT_EQ(err, E_OK);
    char *p = c.getSegment(0, &err);
    ASSERT_NE(p, nullptr);
    StoreBe32(p, 0);  // damaged in memory, and said to be changed
    c.markDirty();
    EXPECT_EQ(c.flushCache(), E_OK);
    EXPECT_NE(c.getSegment(1, &err), nullptr);  // a miss flushes first
  }
  EXPECT_TRUE(image(0) == before0);
  EXPECT_TRUE(image(1) == before1);
}

TEST_F(InodeSegmentCacheTest, AWrongMagicIsWrittenBackRebuilt)
{
  Errno err = -1;
  InodeSegmentCache c(sg, inodeFileP, 0, 0, &err);
  ASSERT_EQ(err, E_OK);
  char *p = c.getSegment(0, &err);
  ASSERT_NE(p, nullptr);
  std::vector<char> words(p + IAllocHeaderLen, p + IAllocHeaderLen + 64);
  StoreBe32(p, 0x12345678);
  StoreBe32(p + 8, 0xFFFFFFFF);
  EXPECT_EQ(c.getSegment(0, &err), p);
  EXPECT_EQ(err, E_VALIDATE);  // the data comes back with the error
  c.markDirty();
  EXPECT_EQ(c.flushCache(), E_OK);
  EXPECT_FALSE(c.isDirty());

  InodeSegmentCache again(sg, inodeFileP, 0, 1, &err);
  ASSERT_EQ(err, E_OK);
  char *q = again.getSegment(0, &err);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(LoadBe32(q), IAllocMagic);
  EXPECT_EQ(LoadBe32(q + 4), IAllocVersion2);
  EXPECT_EQ(static_cast<int>(LoadBe32(q + 8)), IAllocCalcBytesPerSegment(again.getMaxInodesPerSegment()));
  EXPECT_EQ(std::vector<char>(q + IAllocHeaderLen, q + IAllocHeaderLen + 64), words);
}

TEST_F(InodeSegmentCacheTest, AMissWritesTheChangedSegmentFirst)
{
  const std::string before = image(0) + image(1);
  Errno err = -1;
  InodeSegmentCache c(sg, inodeFileP, 0, 0, &err);
  ASSERT_EQ(err, E_OK);
  char *p = c.getSegment(0, &err);
  ASSERT_NE(p, nullptr);
  const uint32_t word = LoadBe32(p + IAllocHeaderLen);
  StoreBe32(p + IAllocHeaderLen, ~word);
  c.markDirty();
  ASSERT_NE(c.getSegment(1, &err), nullptr);
  EXPECT_FALSE(c.isDirty());
  EXPECT_FALSE(image(0) + image(1) == before);
  p = c.getSegment(0, &err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, E_OK);  // the checksum was recomputed
  EXPECT_EQ(LoadBe32(p + IAllocHeaderLen), ~word);
}

}  // namespace
