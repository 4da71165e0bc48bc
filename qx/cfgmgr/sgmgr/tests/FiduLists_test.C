// The file-id search's lists in the manager data: the ranges of a disk,
// the check of a block of addresses and of one replica against them, one
// search at a time, and the destruction that waits for the walkers.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "qx/cfgmgr/sgmgr/FiduRanges.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

class FiduLists : public testing::Test
{
 protected:
  void SetUp() override
  {
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    mgr = sg->sgMgrDataP;
    ASSERT_NE(mgr, nullptr);
  }
  void TearDown() override
  {
    mgr->destroyFIDUDiskAddrList();
    delete sg;
  }
  // Four disk slots; disk 2 searched at [1000, 1999] and [5000, 5000].
  void fourSlotsDisk2()
  {
    ASSERT_EQ(mgr->createFIDUDiskAddrList(4), E_OK);
    FIDUDiskAddr *d2 = mgr->getFIDUReference(2);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->disk, 2);
    ASSERT_EQ(d2->rangeTree.addRange(1000, 1999), E_OK);
    ASSERT_EQ(d2->rangeTree.addRange(5000, 5000), E_OK);
    EXPECT_EQ(d2->rangeTree.count, 2);
  }
  // The check of a block of entries (12-byte addresses), 8 sectors each.
  Errno check(std::initializer_list<DiskAddr96> entries, fsDiskAddr *foundP, int64_t limitIndex = -1)
  {
    block.assign(entries.begin(), entries.end());
    diskAddr_par par;
    par.count = static_cast<int32_t>(block.size());
    par.sectorsPerAddr = 8;
    par.limited = limitIndex >= 0;
    par.limitIndex = limitIndex;
    par.addrs.init(block.data(), 12, par.count);
    return mgr->CheckDiskAddress(&par, foundP);
  }
  StripeGroup *sg = nullptr;
  SGMgrData *mgr = nullptr;
  std::vector<DiskAddr96> block;
};

TEST(FiduRangeTree, OverlapHasInclusiveSignedBounds)
{
  RangeTree t;
  EXPECT_EQ(t.findInRange(5), E_OK) << "an empty list holds nothing";
  ASSERT_EQ(t.addRange(100, 200), E_OK);
  ASSERT_EQ(t.addRange(-50, -10), E_OK);
  EXPECT_EQ(t.rangeSetP->start, -50) << "newest first";
  struct
  {
    int64_t a, b;
    Errno want;
  } cases[] = {
    {100, 100, 17}, {200, 200, 17}, {99, 99, 0}, {201, 201, 0}, {50, 99, 0}, {50, 100, 17},
    {200, 300, 17}, {201, 300, 0}, {0, INT64_MAX, 17}, {-10, -10, 17}, {-9, 99, 0}, {INT64_MIN, -50, 17},
  };
  for (const auto &c : cases)
    EXPECT_EQ(t.findInRange(c.a, c.b), c.want) << c.a << "-" << c.b;
  EXPECT_EQ(t.findInRange(150), 17);
}

TEST_F(FiduLists, ABlockOfAddressesMatchesOnOverlapWithItsOwnLength)
{
  fourSlotsDisk2();
  const uint32_t san = DA_FLAG_SAN;
  struct
  {
    uint32_t disk;
    uint64_t sector;
    Errno want;
    const char *why;
  } cases[] = {
    {2, 992, 0, "ends one sector before the range"},
    {2, 993, 17, "its last sector is the range's first"},
    {2, 1999, 17, "its first sector is the range's last"},
    {2, 2000, 0, "starts after the range"},
    {2, 4993, 17, "the second range, one sector of it"},
    {san | 2, 1000, 17, "flag bits are not part of the disk number"},
    {3, 1000, 0, "a disk without ranges"},
    {9, 1000, 0, "a disk beyond the slots"},
    {0, 1000, 0, "disk number 0"},
  };
  for (const auto &c : cases)
  {
    fsDiskAddr found;
    const DiskAddr96 e(c.disk, c.sector);
    EXPECT_EQ(check({e}, &found), c.want) << c.why;
    if (c.want == 17)
    {
      EXPECT_EQ(found.nValidDiskAddrs, 1) << c.why;
      EXPECT_TRUE(found.da[0] == e) << c.why;
      EXPECT_EQ(found.nSubblocks, 1) << c.why;
    }
  }
  // The one-replica form takes the replica's own length.
  EXPECT_EQ(mgr->CheckDiskAddress(7, 2, 990, 10), 0);
  EXPECT_EQ(mgr->CheckDiskAddress(7, 2, 990, 11), 17);
  EXPECT_EQ(mgr->CheckDiskAddress(7, 4, 1000, 1), 0);
  EXPECT_EQ(mgr->CheckDiskAddress(7, 5, 1000, 1), 0) << "beyond the slots";
  EXPECT_EQ(mgr->CheckDiskAddress(7, 2, INT64_MAX, INT64_MAX), 0) << "the end clipped, not wrapped";
}

TEST_F(FiduLists, MarkersAndTheLimitOfABlock)
{
  fourSlotsDisk2();
  const DiskAddr96 hit(2, 1500);
  fsDiskAddr found;
  // The first match of the block is the one returned.
  EXPECT_EQ(check({realInvDiskAddr96, realDittoDiskAddr96, DiskAddr96(2, 1800), hit}, &found), 17);
  EXPECT_EQ(found.da[0].getSector(), 1800u);
  // Broken addresses are skipped unless asked for.
  EXPECT_EQ(check({realBrknDiskAddr96}, &found), 0);
  mgr->fiduAnyDisk = 1;
  found.setNULL();
  EXPECT_EQ(check({realBrknDiskAddr96}, &found), 17);
  EXPECT_TRUE(found.isBroken());
  EXPECT_EQ(found.nSubblocks, 0);
  mgr->fiduAnyDisk = 0;
  // The walk of a file's last block stops before its fragment's entry.
  EXPECT_EQ(check({DiskAddr96(3, 1), hit}, &found, 1), 0);
  EXPECT_EQ(check({hit, DiskAddr96(3, 1)}, &found, 1), 17);
}

TEST_F(FiduLists, ASecondSearchIsRefusedAndLeavesTheFirstsLists)
{
  fourSlotsDisk2();
  EXPECT_EQ(mgr->createFIDUDiskAddrList(4), 56);
  EXPECT_EQ(mgr->CheckDiskAddress(1, 2, 1000, 1), 17) << "the first search's ranges are still there";
  EXPECT_EQ(mgr->getFIDUReference(0), nullptr);
  EXPECT_EQ(mgr->getFIDUReference(5), nullptr);
  EXPECT_EQ(mgr->createFIDUDiskAddrList(0), E_INVAL);
  mgr->destroyFIDUDiskAddrList();
  EXPECT_EQ(mgr->fiduDiskAddrListP, nullptr);
  EXPECT_EQ(mgr->setFiduRefCount(), E_INVAL) << "no lists, no walkers";
  EXPECT_EQ(mgr->createFIDUDiskAddrList(2), E_OK) << "the next search can start";
}

TEST_F(FiduLists, DestructionWaitsForTheWalkers)
{
  fourSlotsDisk2();
  ASSERT_EQ(mgr->setFiduRefCount(), E_OK);
  std::atomic<bool> done{false};
  Job destroyer([&] {
    mgr->destroyFIDUDiskAddrList();
    done = true;
  });
  ASSERT_NE(destroyer.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->fiduCond.condvarEventWordP) == 1; }));
  EXPECT_FALSE(done) << "the walker still counts";
  EXPECT_EQ(mgr->CheckDiskAddress(1, 2, 1000, 1), 17) << "the lists are whole meanwhile";
  mgr->resetFiduRefCount();
  destroyer.done.wait();
  EXPECT_TRUE(done);
  EXPECT_EQ(mgr->fiduDiskAddrListP, nullptr);
}

}  // namespace
