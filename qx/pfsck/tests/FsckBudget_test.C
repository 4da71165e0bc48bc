// The check's memory budget: half of the free page pool, the fixed caches
// first, the rest for one pass's block allocation map.
#include <gtest/gtest.h>

#include "qx/pfsck/FsckBudget.h"

namespace {

const int64_t MB = 1 << 20;

TEST(FsckBudget, MinimumNeedAgainstHalfTheFreePool)
{
  struct Case
  {
    int64_t freeBytes, fixed, minExtra;
    Errno want;
    int64_t available, perPass;
  } cases[] = {
    {200'000'000, 60'000'000, 1'000'000, E_OK, 100'000'000, 40'000'000},
    {199, 0, 0, E_OK, 50, 50},  // divided by 100 first, then halved
    {122'000'000, 60'000'000, 1'000'000, E_OK, 61'000'000, 1'000'000},  // exactly the minimum
    {122'000'000 - 200, 60'000'000, 1'000'000, E_NOMEM, 61'000'000 - 100, 0},
    {-5, 0, 0, E_OK, 0, 0},
    {1'000'000, -1, 0, E_NOMEM, 500'000, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.freeBytes);
    FsckBudget b(c.freeBytes, c.fixed, c.minExtra, 0);
    EXPECT_EQ(b.checkMinimum(), c.want);
    EXPECT_EQ(b.getAvailable(), c.available);
    EXPECT_EQ(b.getMinimumNeed(), c.fixed + c.minExtra);
    EXPECT_EQ(b.getMemoryPerPass(), c.perPass);
  }
}

TEST(FsckBudget, RegionsPerPassOfEachPool)
{
  // 100 MB available, 36 MB fixed: 64 MB per pass.
  struct Case
  {
    int asked, nRegions;
    int64_t bytesPerRegion;
    Errno want;
    int regions;
    bool multiPass;
  } cases[] = {
    {0, 32, MB, E_OK, 32, false},           // the whole pool in one pass
    {0, 64, MB, E_OK, 64, false},           // just fits
    {0, 65, MB, E_OK, 64, true},            // one region short: more passes
    {0, 1000, 3 * MB, E_OK, 21, true},
    {0, 4, 65 * MB, E_NOMEM, 0, false},     // not one region fits
    {8, 32, MB, E_OK, 8, false},            // asked: never a question
    {8, 5, MB, E_OK, 5, false},             // at most the pool's regions
    {0, 0, MB, E_INVAL, 0, false},          // descriptor figures not positive
    {0, 8, 0, E_INVAL, 0, false},
    {0, -3, MB, E_INVAL, 0, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.asked << " " << c.nRegions << " " << c.bytesPerRegion);
    FsckBudget b(200 * MB, 36 * MB, MB, c.asked);
    ASSERT_EQ(b.checkMinimum(), E_OK);
    int regions = -1;
    bool multi = true;
    EXPECT_EQ(b.passRegions(c.nRegions, c.bytesPerRegion, &regions, &multi), c.want);
    EXPECT_EQ(regions, c.regions);
    EXPECT_EQ(multi, c.multiPass);
    EXPECT_EQ(b.getMaxBlockMapNeed(), c.regions * c.bytesPerRegion);
  }
}

TEST(FsckBudget, LargestPoolAndAskedCount)
{
  FsckBudget b(200 * MB, 36 * MB, MB, 0);
  ASSERT_EQ(b.checkMinimum(), E_OK);
  int r = 0;
  bool multi = false;
  ASSERT_EQ(b.passRegions(10, 2 * MB, &r, &multi), E_OK);
  ASSERT_EQ(b.passRegions(4, MB, &r, &multi), E_OK);
  EXPECT_EQ(b.getMaxBlockMapNeed(), 20 * MB);
  EXPECT_EQ(b.neededBytes(), 56 * MB);
  EXPECT_EQ(b.checkAskedRegions(), E_OK);  // nothing asked

  // Asked for 40 regions of 2 MB: 80 MB does not fit the 64 left.
  FsckBudget asked(200 * MB, 36 * MB, MB, 40);
  ASSERT_EQ(asked.checkMinimum(), E_OK);
  ASSERT_EQ(asked.passRegions(100, 2 * MB, &r, &multi), E_OK);
  EXPECT_EQ(r, 40);
  EXPECT_EQ(asked.checkAskedRegions(), E_NOMEM);
  EXPECT_EQ(asked.neededBytes(), 116 * MB);
  FsckBudget fits(200 * MB, 36 * MB, MB, 32);
  ASSERT_EQ(fits.checkMinimum(), E_OK);
  ASSERT_EQ(fits.passRegions(100, 2 * MB, &r, &multi), E_OK);
  EXPECT_EQ(fits.checkAskedRegions(), E_OK);
}

TEST(FsckBudget, MessageFiguresInMiB)
{
  FsckBudget b(201 * MB + 10, 36 * MB + 1, 0, 0);
  ASSERT_EQ(b.checkMinimum(), E_OK);
  // 36 MB + 1 + 10 regions of 1 MB: 47 MB taken up.
  EXPECT_EQ(b.onePassNeedMB(10, MB), 47);
  EXPECT_EQ(b.onePassNeedMB(10, MB - 1), 46);
  // 100.5 MB available: the remainder dropped.
  EXPECT_EQ(b.availableMB(), 100);
}

}  // namespace
