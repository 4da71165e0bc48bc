// The subblocks that each disk's own sectors take, marked in the observed
// map of a pass over a file system that the create command made on two
// file disks: sectors 0 and 1, those below the descriptor area, the area,
// the election sectors beside an area of the standard length only, and
// the disk's copy of the inode file's inode; nothing else of the disk.
#include <gtest/gtest.h>

#include <memory>

#include "qx/disk/Disk.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/tests/checkFsFixture.h"
#include "qx/stripe/StripeGroup.h"

namespace {

class LowSectorTest : public CheckFsTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(CheckFsTest::SetUp());
    Errno err = -1;
    info = std::make_unique<FsckDiskInfo>(sg, &err);
    ASSERT_EQ(err, E_OK);
    const StripeGroupDesc &d = sg->sgDesc;
    regions = d.curFmtVersion > 900 && d.poolDataP != nullptr ? d.poolDataP[0].nAllocRegions : d.nAllocRegions;
    ASSERT_GT(regions, 0);
    // Room for every region of pool 0 in one pass.
    map = std::make_unique<FsckSubblockMap>(sg, info.get(), 8, &err);
    ASSERT_EQ(err, E_OK);
    const int64_t bytes = map->getStride() * regions / 8 + 8;
    map = std::make_unique<FsckSubblockMap>(sg, info.get(), bytes, &err);
    ASSERT_EQ(err, E_OK);
  }
  // The map's bit for the subblock of a sector of a disk.
  int marked(int disk, int64_t sector) const
  {
    int region = 0, sub = 0;
    EXPECT_EQ(info->sector2Subblock(sector, disk, &region, &sub, 0), E_OK) << disk << ":" << sector;
    return static_cast<int>(map->getMapWord(disk, region, sub & ~31) >> (31 - sub % 32) & 1);
  }
  Errno pass() { return map->init(0, 0, regions - 1, 1); }

  std::unique_ptr<FsckDiskInfo> info;
  std::unique_ptr<FsckSubblockMap> map;
  int regions = 0;
};

TEST_F(LowSectorTest, EachDisksOwnSectorsAndNothingElse)
{
  ASSERT_EQ(pass(), E_OK);
  const int sectorSize = sg->sgDesc.sectorSize > 0 ? sg->sgDesc.sectorSize : 512;
  for (int d = 1; d <= info->getNDisks(); d++)
  {
    const Disk *diskP = sg->getDisk(d - 1);
    ASSERT_NE(diskP, nullptr);
    const SGDiskData *ddP = sg->sgDesc.getDiskData(d);
    ASSERT_NE(ddP, nullptr);
    ASSERT_GT(diskP->descAreaSectors, 0);
    ASSERT_GT(diskP->nPaxosSectors, 0);
    ASSERT_NE(ddP->inode0Sector, 0u);
    std::vector<int64_t> own = {0, 1, diskP->descAreaStart, diskP->descAreaStart + diskP->descAreaSectors - 1,
                                diskP->firstPaxosSector, diskP->firstPaxosSector + diskP->nPaxosSectors - 1,
                                static_cast<int64_t>(ddP->inode0Sector),
                                ddP->inode0Sector + sg->sgDesc.inodeSize / sectorSize - 1};
    for (int64_t s = 2; s < std::min<int64_t>(8, diskP->descAreaStart); s++)
      own.push_back(s);
    for (int64_t s : own)
      EXPECT_EQ(marked(d, s), 1) << "disk " << d << " sector " << s;
    // The middle of the disk is no disk's own.
    EXPECT_EQ(marked(d, ddP->nSectors / 2), 0) << "disk " << d;
  }
}

// The election sectors and the inode copy share subblocks with the area
// and each other on these disks, so for this test the disk's records name
// them in the middle of the disk, apart: each is marked where it is, and
// an area of another length has no election sectors beside it.
TEST_F(LowSectorTest, ElectionSectorsBesideTheStandardAreaOnlyAndTheInodeCopy)
{
  Disk *diskP = sg->getDisk(0);
  ASSERT_NE(diskP, nullptr);
  SGDiskData *ddP = sg->sgDesc.diskDataPP[0];
  const int64_t mid = ddP->nSectors / 2;
  const int64_t savedFirst = diskP->firstPaxosSector;
  const int32_t savedArea = diskP->descAreaSectors;
  const uint32_t savedInode0 = ddP->inode0Sector;
  diskP->firstPaxosSector = mid;
  ddP->inode0Sector = static_cast<uint32_t>(mid + 1024);
  Errno standard = pass();
  const int withStandard = marked(1, mid);
  const int inodeCopy = marked(1, mid + 1024);
  const int between = marked(1, mid + 512);
  diskP->descAreaSectors = savedArea - 1;
  Errno other = pass();
  const int withOther = marked(1, mid);
  diskP->descAreaSectors = savedArea;
  diskP->firstPaxosSector = savedFirst;
  ddP->inode0Sector = savedInode0;
  ASSERT_EQ(standard, E_OK);
  ASSERT_EQ(other, E_OK);
  EXPECT_EQ(withStandard, 1);
  EXPECT_EQ(inodeCopy, 1);
  EXPECT_EQ(between, 0);
  EXPECT_EQ(withOther, 0);
  EXPECT_EQ(marked(1, 0), 1);
}

}  // namespace
