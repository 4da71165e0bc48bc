// The check's geometry snapshot over fixture descriptors: slice offsets and
// region widths, the segment order, the feasibility tests, the sector
// conversion and the refusal of disk numbers that name nothing.
#include <gtest/gtest.h>

#include <string>

#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/stripe/StripeGroup.h"

namespace {

struct DiskInfoFixture
{
  Errno err = -1;
  FsckDiskInfo info;
  explicit DiskInfoFixture(SetFixture &t) : info(t.sg.get(), &err) {}
};

TEST(FsckDiskInfo, DeletedDiskTakesAnOffsetButNoWidth)
{
  SetFixture t(3);
  for (auto &d : t.disks)
    d.allocBitsPerRegion = 1024;
  t.disks[1].status = BeingDeleted;
  DiskInfoFixture i(t);
  ASSERT_EQ(i.err, E_OK);
  EXPECT_EQ(i.info.getBitmapOff(1), 0u);
  EXPECT_EQ(i.info.getBitmapOff(2), 1024u);
  EXPECT_EQ(i.info.getBitmapOff(3), 1024u);
  EXPECT_EQ(i.info.getPoolRegionWidth(0), 2048);
  EXPECT_EQ(i.info.getTotalSubblocks(), 2 * (1 << 20));
  int disk = -1, off = -1;
  i.info.subblock2Disknum(0, 1500, &disk, &off);
  EXPECT_EQ(disk, 3);
  EXPECT_EQ(off, 476);
  // Past the pool's width, and below 0: no disk.
  i.info.subblock2Disknum(0, 2048, &disk, &off);
  EXPECT_EQ(disk, 0);
  i.info.subblock2Disknum(0, -1, &disk, &off);
  EXPECT_EQ(disk, 0);
}

TEST(FsckDiskInfo, SortsByPoolThenSegmentStably)
{
  SetFixture t(4, 1000);
  int pools[] = {1, 0, 0, 0};
  uint32_t segs[] = {5, 7, 3, 7};
  for (int i = 0; i < 4; i++)
  {
    t.disks[i].storagePoolId = pools[i];
    t.disks[i].allocSegNum = segs[i];
  }
  DiskInfoFixture i(t);
  ASSERT_EQ(i.err, E_OK);
  ASSERT_TRUE(i.info.hasSortTable());
  int want[] = {3, 2, 4, 1};  // disks 2 and 4 tie and keep their order
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(i.info.getSegmentSortedDiskNum(k), want[k]) << k;
}

// A bit of the pool-1 map names a pool-1 disk, never the pool-0 disk whose
// slice has the same offsets.
TEST(FsckDiskInfo, SliceSearchStaysInItsPool)
{
  SetFixture t(2, 1000);
  t.disks[1].storagePoolId = 1;
  DiskInfoFixture i(t);
  ASSERT_EQ(i.err, E_OK);
  EXPECT_EQ(i.info.getBitmapOff(2), 0u);
  int disk = -1, off = -1;
  i.info.subblock2Disknum(1, 10, &disk, &off);
  EXPECT_EQ(disk, 2);
  EXPECT_EQ(off, 10);
  i.info.subblock2Disknum(0, 10, &disk, &off);
  EXPECT_EQ(disk, 1);
  for (int pool : {2, 8, -1, 0x10000 | 9})
  {
    i.info.subblock2Disknum(pool, 10, &disk, &off);
    EXPECT_EQ(disk, 0) << pool;
  }
}

TEST(FsckDiskInfo, PoolsOfOldFormatsAndOfNoPool)
{
  {
    SetFixture t(2, 900);
    t.disks[1].storagePoolId = 1;  // ignored before pools existed
    DiskInfoFixture i(t);
    EXPECT_EQ(i.info.getDiskPoolId(2), 0);
    EXPECT_EQ(i.info.getBitmapOff(2), 4096u);
    EXPECT_EQ(i.info.getPoolRegionWidth(0), 8192);
    // 8 regions of 4096 subblocks cover less than the disk.
    EXPECT_EQ(i.info.getUnavailSubblocks(1), 8 * 4096 - (1 << 20));
  }
  {
    SetFixture t(2, 1000);
    t.disks[0].storagePoolId = -1;
    t.disks[1].nSectors = 1000;
    DiskInfoFixture i(t);
    EXPECT_EQ(i.info.getUnavailSubblocks(1), 1 << 20);
    EXPECT_EQ(i.info.getBitmapOff(1), 0u);
    EXPECT_EQ(i.info.getBitmapOff(2), 0u);
    EXPECT_EQ(i.info.getPoolRegionWidth(0), 4096);
    EXPECT_EQ(i.info.getUnavailSubblocks(2), 8 * 4096 - 1000);
  }
}

TEST(FsckDiskInfo, FragmentFeasibility)
{
  SetFixture t(1);
  DiskInfoFixture i(t);
  struct
  {
    int start, n, want;
  } cases[] = {{30, 2, 1}, {30, 3, 0}, {64, 32, 1}, {0, 32, 1}, {0, 33, 0}, {-1, 1, 0}, {0, -1, 0},
               {31, 0x7FFFFFFF, 0}};
  for (auto &c : cases)
    EXPECT_EQ(i.info.isFragmentFeasible(c.start, c.n), c.want) << c.start << "+" << c.n;
}

TEST(FsckDiskInfo, AddressFeasibility)
{
  SetFixture t(2);
  t.sg->sgDesc.sectorsPerSubblock = 8;
  t.disks[0].alignSectors = 3;
  t.disks[0].nSectors = 800;  // 100 subblocks
  t.disks[1].nSectors = 0;
  DiskInfoFixture i(t);
  const int64_t limit = 8 * 100 - 3;
  struct
  {
    int disk;
    int64_t sector;
    int want;
  } cases[] = {
    {1, 0, 0},           {1, -5, 0},        {1, 5, 1},      {1, limit - 8, 1}, {1, limit, 0},
    {1, limit + 8, 0},   {1, 6, 0},         {0, 5, 0},      {3, 5, 0},         {-1, 5, 0},
    {2, 8, 0},           {1, INT64_MAX, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(i.info.isDiskAddrFeasible(c.disk, c.sector), c.want) << c.disk << ":" << c.sector;
  for (int d : {0, 3, -7})
  {
    EXPECT_EQ(i.info.isDiskAvailable(d), 0);
    EXPECT_EQ(i.info.isDiskDeleted(d), 0);
    EXPECT_EQ(i.info.isDiskSuspended(d), 0);
  }
}

TEST(FsckDiskInfo, StatusPredicates)
{
  struct
  {
    int32_t status, availability;
    int available, deleted, suspended;
  } cases[] = {
    {InUse, DiskAvailable, 1, 0, 0},          {Suspended, DiskRecovering, 1, 0, 1},
    {NotInUse, DiskUnavailable, 0, 1, 0},     {BeingFormatted, 99, 1, 1, 0},
    {BeingAdded, DiskAvailable, 1, 1, 0},     {BeingEmptied, DiskAvailable, 1, 0, 0},
    {BeingDeleted, DiskAvailable, 1, 1, 0},   {BeingDeletedP, DiskAvailable, 1, 1, 0},
    {ReferencesBeingRemoved, 1, 1, 1, 0},     {BeingReplaced, DiskAvailable, 1, 0, 0},
    {Replacement, DiskAvailable, 1, 0, 0},    {77, DiskUnavailable, 0, 0, 0},
  };
  for (auto &c : cases)
  {
    SetFixture t(1);
    t.disks[0].status = c.status;
    t.disks[0].availability = c.availability;
    DiskInfoFixture i(t);
    EXPECT_EQ(i.info.isDiskAvailable(1), c.available) << c.status;
    EXPECT_EQ(i.info.isDiskDeleted(1), c.deleted) << c.status;
    EXPECT_EQ(i.info.isDiskSuspended(1), c.suspended) << c.status;
  }
}

TEST(FsckDiskInfo, SectorConversionRoundTrips)
{
  for (int type : {0, 1})
  {
    SetFixture t(1);
    t.sg->sgDesc.blockMapType = type;
    t.sg->sgDesc.sectorsPerSubblock = 8;
    t.disks[0].alignSectors = 3;
    DiskInfoFixture i(t);
    for (int64_t sub : {1, 31, 32, 33, 4095, 4096, 40000})
    {
      int64_t sector = sub * 8 - 3;
      int r = -1, s = -1;
      ASSERT_EQ(i.info.sector2Subblock(sector, 1, &r, &s, 1), E_OK) << type << " " << sub;
      EXPECT_EQ(SGAllocSet::allocSubblk2DiskSector(r, s, 1, t.sg.get()), sector);
      // Off the grid: refused with verify, the containing subblock without.
      int r2 = -1, s2 = -1;
      EXPECT_EQ(i.info.sector2Subblock(sector + 1, 1, &r2, &s2, 1), E_INVAL);
      ASSERT_EQ(i.info.sector2Subblock(sector + 1, 1, &r2, &s2, 0), E_OK);
      EXPECT_EQ(r2, r);
      EXPECT_EQ(s2, s);
    }
    int r = 0, s = 0;
    EXPECT_EQ(i.info.sector2Subblock(0, 1, &r, &s, 1), E_INVAL);
    EXPECT_EQ(i.info.sector2Subblock(-8, 1, &r, &s, 0), E_INVAL);
    EXPECT_EQ(i.info.sector2Subblock(5, 2, &r, &s, 0), E_INVAL);
    EXPECT_EQ(i.info.sector2Subblock(5, 0, &r, &s, 0), E_INVAL);
  }
}

TEST(FsckDiskInfo, DumpNamesEveryDisk)
{
  SetFixture t(2);
  t.disks[1].status = Suspended;
  DiskInfoFixture i(t);
  std::string all;
  for (auto &l : dumpLines([&] { i.info.dump(0); }))
    all += l;
  EXPECT_NE(all.find("  Disk Info for nDisks 2\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    max subblocks...........8192\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  Disk 2\n    Status..................Suspended\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    fsck bitmap offset......4096\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    sort order..............2\n"), std::string::npos) << all;
}

}  // namespace
