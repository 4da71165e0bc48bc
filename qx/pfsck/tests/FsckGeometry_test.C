// The check's layout figures over descriptors and inode images built here.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/fs/format/Inode.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/stripe/StripeGroup.h"

namespace {

class FsckGeometryTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    StripeGroupDesc &d = sg->sgDesc;
    d.diskAddrSize = 12;
    d.inodeSize = 512;          // (512 - 128) / 12 = 32 slots
    d.indirectBlockSize = 4096; // (4096 - 44) / 12 = 337 slots
    d.xAttrFileInode = 5;
    d.sumFileInode = d.policyInode = -1;
    d.userQFInode = 6;
    d.groupQFInode = 7;
    d.filesetQFInode = -1;
    d.addReservedInodeNum = 40;
    d.nAddReservedInodes = 3;
    memset(inodeBytes, 0, sizeof(inodeBytes));
  }
  void TearDown() override
  {
    sg->sgDesc.snapDataP = nullptr;
    sg->sgDesc.nSGSnapItems = 0;
    sg->sgDesc.poolDataP = nullptr;
    sg->sgDesc.maxSGPoolItems = 0;
    delete sg;
  }
  Inode *inode(int level, int dataReps, int metaReps, uint32_t mode = 0100644, int status = INODE_USERFILE)
  {
    auto *ip = reinterpret_cast<Inode *>(inodeBytes);
    IB_indirectionLevel.set(ip->statusLevel, static_cast<unsigned>(level));
    IB_status.set(ip->statusLevel, static_cast<unsigned>(status));
    ip->maxDataReplicas = static_cast<uint8_t>(dataReps);
    ip->maxMetadataReplicas = static_cast<uint8_t>(metaReps);
    ip->mode.set(mode);
    return ip;
  }

  StripeGroup *sg = nullptr;
  alignas(8) char inodeBytes[512];
};

TEST_F(FsckGeometryTest, InodesPerSegment)
{
  struct Case
  {
    int active, nInodes, regions, which, want;
  } cases[] = {
    {0, 1000, 3, 2, 334},   // taken up
    {0, 999, 3, 2, 333},
    {500, 1000, 3, 2, 500}, // the file system's own figure
    {500, 1000, 3, 1, 334}, // only for the inode allocation map
    {0, 1000, 0, 2, 0},     // no regions: no division
    {0, 1000, -2, 2, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.active << " " << c.nInodes << " " << c.regions << " " << c.which);
    sg->sgDesc.activeInodesPerISegment = c.active;
    sg->sgDesc.nInodes = c.nInodes;
    sg->sgDesc.imapLayout.nRegions = c.regions;
    EXPECT_EQ(getMaxInodesPerSegment(sg, c.which), c.want);
  }
}

TEST_F(FsckGeometryTest, FanoutOfEachLevel)
{
  struct Case
  {
    int top, dataReps, metaReps, level, want;
  } cases[] = {
    {1, 2, 3, 1, 16},   // the inode's slots address data
    {2, 2, 3, 2, 10},   // top: the inode's slots, metadata replicas
    {2, 2, 3, 1, 168},  // level 1: an indirect block's slots, data replicas
    {3, 1, 2, 2, 168},  // between: an indirect block's, metadata replicas
    {3, 1, 2, 1, 337},
    {3, 1, 2, 3, 16},
    {2, 2, 3, 3, 0},    // above the top
    {2, 2, 3, 0, 0},
    {2, 0, 3, 1, 0},    // no replicas from disk: no division
    {2, 2, 0, 2, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.top << " " << c.level);
    EXPECT_EQ(getIndFanout(c.level, sg, inode(c.top, c.dataReps, c.metaReps)), c.want);
  }
}

TEST_F(FsckGeometryTest, MetadataFiles)
{
  SGPoolData pools[2] = {};
  pools[0].poolStatus = 1;
  pools[0].allocSumInode = 20;
  pools[1].poolStatus = PoolNotInUse;
  pools[1].allocSumInode = 21;
  sg->sgDesc.poolDataP = pools;
  sg->sgDesc.maxSGPoolItems = 2;
  SGSnapData snaps[1] = {};
  snaps[0].snapId = 4;
  snaps[0].snapXAttrFileInode = 30;
  snaps[0].snapUserQFInode = 31;
  snaps[0].snapGroupQFInode = 32;
  snaps[0].snapFilesetQFInode = 33;
  sg->sgDesc.snapDataP = snaps;
  sg->sgDesc.nSGSnapItems = 1;

  struct Case
  {
    int iNum, snapId;
    bool want;
  } cases[] = {
    {4, 0, true},   {5, 0, true},   {6, 0, true},   {7, 0, true},  {20, 0, true},
    {21, 0, false},  // a pool not in use
    {39, 0, false}, {40, 0, true},  {42, 0, true},  {43, 0, false},
    {100, 0, false}, {-1, 0, false},  // -1 names none of the descriptor's files
    {30, 4, true},  {33, 4, true},  {5, 4, false},  {30, 0, false}, {30, 9, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.iNum << " snapshot " << c.snapId);
    EXPECT_EQ(isMetadataFile(sg, c.iNum, c.snapId, inode(1, 1, 1)), c.want);
  }
  // Whatever its number: directories, links, reserved and log files.
  EXPECT_TRUE(isMetadataFile(sg, 100, 0, inode(1, 1, 1, 040755)));
  EXPECT_TRUE(isMetadataFile(sg, 100, 4, inode(1, 1, 1, 0120777)));
  EXPECT_TRUE(isMetadataFile(sg, 100, 0, inode(1, 1, 1, 0100644, INODE_RESERVED)));
  EXPECT_TRUE(isMetadataFile(sg, 100, 0, inode(1, 1, 1, 0100644, INODE_LOGFILE)));
  EXPECT_FALSE(isMetadataFile(sg, 100, 0, inode(1, 1, 1, 060644)));
}

}  // namespace
