// The observed subblock map: marking and clearing fragments inside the
// pass and pool only, the subblocks past a disk's end, export of whole
// regions, and the import of a peer's regions with its duplicate runs.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/FsckSubblockMap.h"

namespace {

// Two pool-0 disks and one pool-1 disk of 4096 subblocks per region, 8
// regions, 32 subblocks per block.
struct SubblockMapFixture
{
  SetFixture t{3, 1000};
  Errno err = -1;
  std::unique_ptr<FsckDiskInfo> info;
  std::unique_ptr<FsckSubblockMap> m;
  std::unique_ptr<DupFragList> dups;
  explicit SubblockMapFixture(int64_t disk1Sectors = 1 << 20)
  {
    t.sg->sgDesc.fullBlockSize = 16384;
    t.disks[0].nSectors = disk1Sectors;
    t.disks[2].storagePoolId = 1;
    info.reset(new FsckDiskInfo(t.sg.get(), &err));
    EXPECT_EQ(err, E_OK);
    m.reset(new FsckSubblockMap(t.sg.get(), info.get(), 8 * 8192 / 8, &err));
    EXPECT_EQ(err, E_OK);
    dups.reset(new DupFragList(t.sg.get(), &err));
    EXPECT_EQ(err, E_OK);
  }
};

TEST(FsckSubblockMap, MarkAndClearInsideThePassAndPool)
{
  SubblockMapFixture x;
  ASSERT_EQ(x.m->init(0, 2, 5, 0), E_OK);
  EXPECT_EQ(x.m->getStride(), 8192);
  struct
  {
    int disk, region, subblock, count, want;
  } marks[] = {
    {1, 2, 3, 3, 0},     {1, 2, 5, 2, 1},     // 5 again
    {2, 2, 3, 3, 0},                          // another disk's slice
    {2, 5, 64, 32, 0},   {2, 5, 64, 32, 1},   // whole block
    {1, 1, 0, 1, 0},     {1, 6, 0, 1, 0},     // outside the pass
    {3, 2, 0, 1, 0},                          // pool 1
    {1, 2, 4095, 2, 0},  {0, 2, 0, 1, 0},  {4, 2, 0, 1, 0},  {1, 2, -1, 1, 0},
  };
  for (auto &c : marks)
    EXPECT_EQ(x.m->markFrag(c.disk, c.region, c.subblock, c.count), c.want)
      << c.disk << ":" << c.region << ":" << c.subblock;
  EXPECT_EQ(x.m->getBitsSet(), 4 + 3 + 32);
  EXPECT_EQ(x.m->getMapWord(1, 2, 0), 0x1E000000u);
  EXPECT_EQ(x.m->clearFrag(1, 2, 3, 3), 0);
  EXPECT_EQ(x.m->clearFrag(1, 2, 3, 3), 1);
  EXPECT_EQ(x.m->clearFrag(2, 5, 64, 32), 1);
  EXPECT_EQ(x.m->clearFrag(3, 2, 0, 1), 1);
  x.m->excludeRegions(3, 3);
  EXPECT_EQ(x.m->markFrag(1, 3, 0, 1), 0);
  EXPECT_EQ(x.m->getMapWord(1, 3, 0), 0u);
}

// Sectors 0 and 1 of both pool-0 disks (no disk objects: nothing more of
// their own) and the 40 subblocks past disk 1's end.
TEST(FsckSubblockMap, ReservedAndUnavailableSubblocksAreMarked)
{
  SubblockMapFixture x(8 * 4096 - 40);
  ASSERT_EQ(x.m->init(0, 0, 7, 1), E_OK);
  EXPECT_EQ(x.m->getBitsSet(), 2 * 2 + 40);
  EXPECT_EQ(x.m->getMapWord(1, 0, 0), 0xC0000000u);
  EXPECT_EQ(x.m->getMapWord(2, 0, 0), 0xC0000000u);
  ASSERT_EQ(x.m->init(0, 0, 7, 0), E_OK);
  EXPECT_EQ(x.m->getBitsSet(), 0);
}

TEST(FsckSubblockMap, ExportAndImportWithDuplicates)
{
  SubblockMapFixture a, b;
  ASSERT_EQ(a.m->init(0, 2, 5, 0), E_OK);
  ASSERT_EQ(b.m->init(0, 2, 5, 0), E_OK);
  a.m->markFrag(1, 3, 0, 8);
  b.m->markFrag(1, 3, 3, 3);
  b.m->markFrag(2, 3, 100, 1);
  std::vector<char> buf(2 * 1024);
  int last = -1, len = -1;
  EXPECT_EQ(a.m->Export(0, 2, &last, 1023, &len, buf.data()), E_NOSPC);
  EXPECT_EQ(len, 1024);
  ASSERT_EQ(a.m->Export(0, 3, &last, static_cast<int>(buf.size()), &len, buf.data()), E_OK);
  EXPECT_EQ(last, 4);
  EXPECT_EQ(len, 2048);
  ASSERT_EQ(b.m->import(&myNodeChar, 0, 3, 4, len, buf.data(), b.dups.get()), E_OK);
  EXPECT_EQ(b.m->getBitsSet(), 9);
  ASSERT_EQ(b.dups->getUsed(), 1);
  const DupFrag &f = b.dups->entry(0);
  EXPECT_EQ(f.disk, 1);
  EXPECT_EQ(f.region, 3);
  EXPECT_EQ(f.subblock, 3);
  EXPECT_EQ(f.length, 3);
}

TEST(FsckSubblockMap, ImportRefusesMalformedPeerData)
{
  SubblockMapFixture x;
  ASSERT_EQ(x.m->init(0, 2, 5, 0), E_OK);
  std::vector<char> ones(5 * 1024, '\xFF');
  struct
  {
    const char *what;
    int pool, first, last, length;
  } cases[] = {
    {"another pool", 1, 2, 2, 1024},  {"before the pass", 0, 1, 2, 1024}, {"after the pass", 0, 5, 6, 1024},
    {"reversed", 0, 4, 3, 1024},      {"not whole words", 0, 2, 2, 1022}, {"past lastRegion", 0, 2, 2, 1028},
    {"negative", 0, 2, 2, -4},
  };
  for (auto &c : cases)
    EXPECT_EQ(x.m->import(&myNodeChar, c.pool, c.first, c.last, c.length, ones.data(), x.dups.get()), E_INVAL)
      << c.what;
  EXPECT_EQ(x.m->getBitsSet(), 0);
}

}  // namespace
