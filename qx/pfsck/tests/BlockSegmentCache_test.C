// The check's block allocation map cache over a file system that the
// create command made on two file disks, in this process: a block of
// segments read once and each segment checked once, headers rebuilt from
// the disks' sections on flush (a wrong magic, or all of them when asked),
// and that a read-only cache, and an online one, leave the disks as they
// were.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/pfsck/BlockSegmentCache.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/tests/checkFsFixture.h"

namespace {

class BlockSegmentCacheTest : public CheckFsTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(CheckFsTest::SetUp());
    Errno err = -1;
    info = std::make_unique<FsckDiskInfo>(sg, &err);
    ASSERT_EQ(err, E_OK);
  }
  std::unique_ptr<FsckDiskInfo> info;
};

TEST_F(BlockSegmentCacheTest, ABlockIsReadOnceAndEachSegmentChecked)
{
  Errno err = -1;
  BlockSegmentCache c(sg, info.get(), inodeFileP, 0, 1, &err);
  ASSERT_EQ(err, E_OK);
  EXPECT_EQ(BlockSegmentCache::minCacheSize(sg), sg->sgDesc.fullBlockSize);
  char *p = c.getSegment(0, 0, &err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(LoadBe32(p), AllocSegMagic);
  ASSERT_GT(c.getSegmentsPerBlock(), 1);
  LLOpenFile *mapP = InodeToOpenFile(sg, INODENUM_BLOCKALLOC_FILE, 0, 0, &err);
  ASSERT_NE(mapP, nullptr);
  const uint32_t lookups = mapP->nLookups;
  char *q = c.getSegment(0, 1, &err);
  EXPECT_EQ(q, p + c.getSegmentBytes());
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(mapP->nLookups, lookups);  // not read again
  // A damaged segment in memory: checked once after the read, not again.
  StoreBe32(q, 0);
  EXPECT_EQ(c.getSegment(0, 1, &err), q);
  EXPECT_EQ(err, E_OK);

  EXPECT_EQ(c.getSegment(3, 0, &err), nullptr);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(c.getSegment(0, -1, &err), nullptr);
  EXPECT_EQ(err, E_INVAL);
}

TEST_F(BlockSegmentCacheTest, ReadOnlyNeverWrites)
{
  const std::string before = images();
  {
    Errno err = -1;
    BlockSegmentCache c(sg, info.get(), inodeFileP, 0, 1, &err);
    char *p = c.getSegment(0, 0, &err);
    ASSERT_NE(p, nullptr);
    StoreBe32(p, 0);
    p[LoadBe32(p + 8) - 1] ^= 0x5A;  // a section's last byte
    c.markDirty();
    c.setRebuild(true);
    EXPECT_EQ(c.flushCache(), E_OK);
    c.markDirty();
    EXPECT_NE(c.getSegment(0, c.getSegmentsPerBlock() - 1, &err), nullptr);
    EXPECT_EQ(c.flushCache(), E_OK);
  }
  EXPECT_TRUE(images() == before);
}

// The online check's cache holds a copy of the live map, which the file
// system changes meanwhile: it never writes the copy back, even once
// something changed it, and says so.
TEST_F(BlockSegmentCacheTest, AnOnlineCacheNeverWritesItsCopyOverTheLiveMap)
{
  const std::string before = images();
  {
    Errno err = -1;
    BlockSegmentCache c(sg, info.get(), inodeFileP, 1, 0, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(c.openStoragePool(0), E_OK);
    char *p = c.getSegment(0, 0, &err);
    ASSERT_NE(p, nullptr);
    p[LoadBe32(p + 8) - 1] ^= 0x5A;  // a section's last byte
    c.markDirty();
    c.setRebuild(true);
    EXPECT_EQ(c.flushCache(), E_INVAL);
  }
  EXPECT_TRUE(images() == before);
}

TEST_F(BlockSegmentCacheTest, HeadersAreRebuiltFromTheSections)
{
  struct Case
  {
    const char *what;
    uint32_t magic;
    bool rebuild;
    bool totalsRestored;
  } cases[] = {
    {"wrong magic", 0x12345678, false, true},
    {"rebuild asked", AllocSegMagic, true, true},
    {"neither", AllocSegMagic, false, false},
  };
  for (const Case &k : cases)
  {
    Errno err = -1;
    std::string original;
    {
      BlockSegmentCache c(sg, info.get(), inodeFileP, 0, 0, &err);
      char *p = c.getSegment(0, 0, &err);
      ASSERT_NE(p, nullptr) << k.what;
      ASSERT_EQ(err, E_OK) << k.what;
      original.assign(p, static_cast<size_t>(c.getSegmentBytes()));
      StoreBe32(p, k.magic);
      StoreBe32(p + 24, 7);  // the free-space sums damaged
      StoreBe32(p + 28, 3);
      c.setRebuild(k.rebuild);
      c.markDirty();
      EXPECT_EQ(c.flushCache(), E_OK) << k.what;
      EXPECT_FALSE(c.isDirty());
    }
    BlockSegmentCache r(sg, info.get(), inodeFileP, 0, 1, &err);
    char *q = r.getSegment(0, 0, &err);
    ASSERT_NE(q, nullptr) << k.what;
    EXPECT_EQ(err, E_OK) << k.what;  // the checksum was recomputed
    EXPECT_EQ(LoadBe32(q), AllocSegMagic) << k.what;
    EXPECT_EQ(LoadBe32(q + 8), LoadBe32(original.data() + 8)) << k.what;
    if (k.totalsRestored)
    {
      EXPECT_EQ(LoadBe32(q + 24), LoadBe32(original.data() + 24)) << k.what;
      EXPECT_EQ(LoadBe32(q + 28), LoadBe32(original.data() + 28)) << k.what;
    }
    else
      EXPECT_EQ(LoadBe32(q + 24), 7u) << k.what;
    const size_t n = LoadBe32(original.data() + 8);
    EXPECT_EQ(memcmp(q + AllocSegHeaderLen, original.data() + AllocSegHeaderLen, n - AllocSegHeaderLen), 0)
      << k.what;
    // Put back for the next case.
    BlockSegmentCache w(sg, info.get(), inodeFileP, 0, 0, &err);
    char *s = w.getSegment(0, 0, &err);
    ASSERT_NE(s, nullptr);
    memcpy(s, original.data(), original.size());
    w.markDirty();
    ASSERT_EQ(w.flushCache(), E_OK);
  }
}

}  // namespace
