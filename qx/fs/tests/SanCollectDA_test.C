// The extents of a SAN client's locked map (FileMetadata::collectDA) over
// a file on two file-backed disks with its recovery log: both forms over
// allocated blocks name each block's first replica; a hole is kind 1 in
// the canonical form and ends the simple form with 238; with allocation
// every hole gets a full block and the size reaches its end; a partial
// last fragment covers only its subblocks.  Flags another node wrote to
// the inode on disk are taken in before a map or blocks ahead.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/SanMapInfo.h"
#include "qx/fs/tests/writeBackFixture.h"

namespace {

using namespace writebacktest;

class SanCollectDA : public WriteBack
{
 protected:
  int64_t sectorSize() const { return d.sg->sgDesc.sectorSize > 0 ? d.sg->sgDesc.sectorSize : 512; }
  Errno collect(FileMetadata &m, int64_t first, int64_t last, unsigned allocate, uint32_t form,
                std::vector<char> *extP, int64_t *bytesP)
  {
    extP->assign(static_cast<size_t>((last - first + 1) * sanExtentSize(form)), 0);
    return m.collectDA(&op, first, last, kBlock, sectorSize(), allocate, form, sanExtentSize(form), bytesP,
                       extP->data());
  }
  static FSEXTENT_CANONICAL canonical(const std::vector<char> &e, int i)
  {
    FSEXTENT_CANONICAL x;
    memcpy(&x, e.data() + i * sizeof x, sizeof x);
    return x;
  }
  static FSEXTENT_SIMPLE simple(const std::vector<char> &e, int i)
  {
    FSEXTENT_SIMPLE x;
    memcpy(&x, e.data() + i * sizeof x, sizeof x);
    return x;
  }
};

TEST_F(SanCollectDA, BothFormsNameEachBlocksFirstReplicaAndAHoleIsKindOneOr238)
{
  FileMetadata &m = openFile(1, {}, 3 * kBlock);
  const fsDiskAddr a0 = mapBlock(m, 0);
  const fsDiskAddr a2 = mapBlock(m, 2);
  std::vector<char> e;
  int64_t bytes = -1;
  ASSERT_EQ(collect(m, 0, 2, 0, FS_EXTENT_CANONICAL, &e, &bytes), E_OK);
  EXPECT_EQ(bytes, 3 * kBlock);
  const fsDiskAddr *addrs[] = {&a0, nullptr, &a2};
  for (int i = 0; i < 3; i++)
  {
    SCOPED_TRACE(i);
    const FSEXTENT_CANONICAL x = canonical(e, i);
    EXPECT_EQ(x.fileOffset, i * kBlock);
    EXPECT_EQ(x.length, kBlock);
    if (addrs[i] == nullptr)
    {
      EXPECT_EQ(x.kind, FS_EXTENT_HOLE);
      EXPECT_EQ(x.diskByte, 0);
      EXPECT_EQ(x.diskIndex, 0);
      continue;
    }
    EXPECT_EQ(x.kind, FS_EXTENT_ALLOCATED);
    EXPECT_EQ(x.diskIndex, addrs[i]->da[0].getDiskNum() - 1);
    EXPECT_EQ(x.diskByte, sectorSize() * static_cast<int64_t>(addrs[i]->da[0].getSector()));
  }
  // The simple form of the allocated block alone; the hole ends it.
  ASSERT_EQ(collect(m, 2, 2, 0, FS_EXTENT_SIMPLE, &e, &bytes), E_OK);
  const FSEXTENT_SIMPLE s = simple(e, 0);
  EXPECT_EQ(s.diskIndex, a2.da[0].getDiskNum() - 1);
  EXPECT_EQ(s.sector, a2.da[0].getSector());
  EXPECT_EQ(s.length512, kBlock / 512);
  bytes = -1;
  EXPECT_EQ(collect(m, 0, 2, 0, FS_EXTENT_SIMPLE, &e, &bytes), E_HOLE);
  EXPECT_EQ(bytes, -1) << "no byte count on a failure";
  EXPECT_TRUE(lookup(m, 1).isNULL()) << "nothing allocated without the flag";
}

TEST_F(SanCollectDA, AllocationGivesEveryHoleAFullBlockAndRaisesTheSize)
{
  FileMetadata &m = openFile(1, {}, kBlock);
  const fsDiskAddr a0 = mapBlock(m, 0);
  for (uint32_t form : {FS_EXTENT_SIMPLE, FS_EXTENT_CANONICAL})
  {
    SCOPED_TRACE(form);
    const int64_t last = form == FS_EXTENT_SIMPLE ? 2 : 4;
    std::vector<char> e;
    int64_t bytes = 0;
    ASSERT_EQ(collect(m, 0, last, 1, form, &e, &bytes), E_OK);
    EXPECT_EQ(bytes, (last + 1) * kBlock);
    EXPECT_EQ(m.getFileSize(), (last + 1) * kBlock);
    for (int64_t b = 0; b <= last; b++)
    {
      const fsDiskAddr a = lookup(m, b);
      ASSERT_TRUE(a.isOK()) << b;
      if (b == 0)
      {
        EXPECT_EQ(a.da[0].getSector(), a0.da[0].getSector()) << "an allocated block stays";
      }
      if (form == FS_EXTENT_CANONICAL)
      {
        const FSEXTENT_CANONICAL x = canonical(e, static_cast<int>(b));
        EXPECT_EQ(x.kind, FS_EXTENT_ALLOCATED) << b;
        EXPECT_EQ(x.diskByte, sectorSize() * static_cast<int64_t>(a.da[0].getSector())) << b;
      }
      else
      {
        EXPECT_EQ(simple(e, static_cast<int>(b)).sector, a.da[0].getSector()) << b;
      }
    }
  }
}

TEST_F(SanCollectDA, APartialLastFragmentCoversOnlyItsSubblocks)
{
  DiskAddr96 a, b;
  int64_t lsn = 0;
  ASSERT_EQ(fileMap->allocRestricted(nullptr, 0, 0, kSubs, 1, &a, &lsn), E_OK);
  ASSERT_EQ(fileMap->allocRestricted(nullptr, 0, 0, 2, 1, &b, &lsn), E_OK);
  FileMetadata &m =
      openFile(1, {static_cast<int64_t>(a.getSector()), static_cast<int64_t>(b.getSector())}, kBlock + 1000, 2);
  m.inode.nFullBlocks = 1;
  ASSERT_EQ(m.getLastDataBlock(), 1);
  ASSERT_EQ(m.getLastBlockSubblocks(), 2);
  std::vector<char> e;
  int64_t bytes = 0;
  ASSERT_EQ(collect(m, 0, 1, 0, FS_EXTENT_CANONICAL, &e, &bytes), E_OK);
  EXPECT_EQ(canonical(e, 0).length, kBlock);
  EXPECT_EQ(canonical(e, 1).length, 2 * 512);
  EXPECT_EQ(bytes, kBlock + 2 * 512);
}

// Flags another node wrote to the inode on disk (its record updated out
// of band) are taken into the cached inode before the map is made, and
// before blocks are allocated ahead of the size; without such an update
// the cached flags stand.
TEST_F(SanCollectDA, FlagsWrittenOnDiskBehindThisNodesBackAreTakenInFirst)
{
  for (bool ahead : {false, true})
    for (int outOfBand : {1, 0})
    {
      SCOPED_TRACE(std::string(ahead ? "blocks ahead" : "map") + (outOfBand ? ", out of band" : ", in band"));
      FileMetadata &m = openFile(1, {}, 3 * kBlock);
      std::string img = inodeImage(1, {}, 3 * kBlock);
      auto *t = reinterpret_cast<Inode *>(&img[0]);
      IB_illReplicated.set(t->flagBits, 1);
      t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
      putInode(kFile, img);
      m.inodeDAm.outOfBandUpdate = static_cast<int16_t>(outOfBand);
      if (ahead)
        ASSERT_EQ(m.sanHyperAlloc(&op, 3, 3), E_OK);
      else
      {
        std::vector<char> e;
        int64_t bytes = -1;
        ASSERT_EQ(collect(m, 0, 2, 0, FS_EXTENT_CANONICAL, &e, &bytes), E_OK);
      }
      EXPECT_EQ(IB_illReplicated.get(m.inode.flagBits), static_cast<uint32_t>(outOfBand));
      EXPECT_EQ(m.inodeDAm.outOfBandUpdate, 0);
    }
}

}  // namespace
