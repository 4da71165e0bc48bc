// The layout of a record-oriented file: records per block, the on-disk
// record size, the place of a record in its block, the count of the
// records a file holds, and the parameters refused.
#include <gtest/gtest.h>

#include <vector>

#include "qx/fs/OpenFile.h"
#include "qx/fs/tests/openFileBindFixture.h"

namespace {

class RecordFile : public OpenFileBind
{
 protected:
  void SetUp() override
  {
    OpenFileBind::SetUp();
    saved = sg.sgDesc;
  }
  void TearDown() override
  {
    for (OpenFile *f : bound)
      unbind(f, false);
    sg.sgDesc.sectorSize = saved.sectorSize;
    sg.sgDesc.subblockSize = saved.subblockSize;
    sg.sgDesc.dataBytesPerFullBlock = saved.dataBytesPerFullBlock;
    OpenFileBind::TearDown();
  }
  // A bound file of the geometry, its inode valid with the size.
  OpenFile *fileOf(int ino, int32_t sector, int32_t subblock, int32_t subsPerBlock, int32_t fullBlock, int64_t size)
  {
    sg.sgDesc.sectorSize = sector;
    sg.sgDesc.subblockSize = subblock;
    sg.sgDesc.dataBytesPerFullBlock = fullBlock;
    OpenFile *f = bind(ino);
    f->metadata.subblocksPerFileBlock = subsPerBlock;
    f->metadata.dataBytesPerFileBlock = subsPerBlock * subblock;
    f->metadata.inode.fileSize = static_cast<uint64_t>(size);
    f->metadata.inode.hdrComplete = civHeader;
    bound.push_back(f);
    return f;
  }
  struct SavedGeometry
  {
    int32_t sectorSize, subblockSize, dataBytesPerFullBlock;
    SavedGeometry &operator=(const StripeGroupDesc &d)
    {
      sectorSize = d.sectorSize;
      subblockSize = d.subblockSize;
      dataBytesPerFullBlock = d.dataBytesPerFullBlock;
      return *this;
    }
  } saved{};
  std::vector<OpenFile *> bound;
};

TEST_F(RecordFile, recordsArePlacedByTheirBlockAndCountedFromTheSize)
{
  struct Case
  {
    const char *what;
    int32_t sector, subblock, subsPerBlock, fullBlock, recSize;
    uint32_t aligned;
    int64_t size;
    int32_t perBlock, onDisk;
    uint64_t records;
    int64_t rec, block;
    int32_t offset;
  } cases[] = {
    // 128-byte records one sector each: record 21 is the sixth of block 1.
    {"sector-aligned", 512, 1024, 8, 8192, 128, 1, 3 * 8192, 16, 512, 48, 21, 1, 2560},
    {"an empty file holds none", 512, 1024, 8, 8192, 128, 1, 0, 16, 512, 0, 0, 0, 0},
    {"a partial block counts its whole records", 512, 1024, 8, 8192, 128, 1, 8192 + 1100, 16, 512, 18, 17, 1, 512},
    // Unaligned records of 128 bytes in 4096-byte blocks, 2.5 blocks.
    {"unaligned", 512, 128, 32, 4096, 128, 0, 10240, 32, 128, 80, 33, 1, 128},
    // A record the size of the block: one per block, at offset 0.
    {"one per block", 512, 1024, 8, 8192, -1, 1, 2 * 8192, 1, 8192, 2, 3, 3, 0},
  };
  int ino = 20;
  for (const Case &c : cases)
  {
    OpenFile *f = fileOf(ino++, c.sector, c.subblock, c.subsPerBlock, c.fullBlock, c.size);
    ASSERT_EQ(f->initForRecOriented(c.recSize, c.aligned), E_OK) << c.what;
    EXPECT_EQ(f->recordsPerBlock, c.perBlock) << c.what;
    EXPECT_EQ(f->OnDiskRecSize(), c.onDisk) << c.what;
    EXPECT_EQ(f->GetNumRecords(), c.records) << c.what;
    ByteRange r{};
    int64_t block = -1;
    int32_t off = -1;
    ASSERT_EQ(f->PrepAccessRecord(c.rec, f->recordSize, &r, &block, &off), E_OK) << c.what;
    EXPECT_EQ(block, c.block) << c.what;
    EXPECT_EQ(off, c.offset) << c.what;
    EXPECT_EQ(r.start, static_cast<uint64_t>(c.block * f->metadata.getDataBytesPerFileBlock() + c.offset)) << c.what;
    EXPECT_EQ(r.end, r.start + static_cast<uint64_t>(f->recordSize) - 1) << c.what;
  }
}

TEST_F(RecordFile, parametersThatDoNotFitTheBlockAreRefused)
{
  OpenFile *f = fileOf(40, 512, 1024, 8, 8192, 8192);
  EXPECT_EQ(f->initForRecOriented(0, 1), E_INVAL);
  EXPECT_EQ(f->initForRecOriented(-2, 1), E_INVAL);
  EXPECT_EQ(f->initForRecOriented(8193, 1), E_INVAL);
  ASSERT_EQ(f->initForRecOriented(128, 1), E_OK);
  ByteRange r{};
  int64_t block = 0;
  int32_t off = 0;
  EXPECT_EQ(f->PrepAccessRecord(-1, 128, &r, &block, &off), E_INVAL);
  EXPECT_EQ(f->PrepAccessRecord(0, 0, &r, &block, &off), E_INVAL);
  EXPECT_EQ(f->PrepAccessRecord(0, 129, &r, &block, &off), E_INVAL);
  // A file without its block geometry has no records.
  OpenFile *g = fileOf(41, 512, 1024, 8, 8192, 8192);
  g->metadata.subblocksPerFileBlock = -1;
  EXPECT_EQ(g->initForRecOriented(128, 1), E_INVAL);
}

}  // namespace
