// The planning of a defragmentation run's passes and its utilisation
// figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <vector>

#include "qx/defrag/DefragRun.h"

namespace {

std::vector<diskPassRec> group(int firstDisk, int n, double firstUtil, double step)
{
  std::vector<diskPassRec> g;
  for (int i = 0; i < n; i++)
    g.push_back(diskPassRec{firstDisk + i, 0, firstUtil + step * i});
  return g;
}

}  // namespace

// 41 disks of one failure group: a pass of 40 and one of 1, the most
// utilised disk alone in the second.
TEST(DefragPasses, FortyOneDisksOfOneGroupMakeTwoPasses)
{
  std::vector<std::vector<diskPassRec>> groups{group(0, 41, 10.0, 1.0)};
  std::vector<int> passOf(41, -1);
  EXPECT_EQ(dealDisksIntoPasses(&groups, passOf.data(), 41), 1);
  EXPECT_EQ(std::count(passOf.begin(), passOf.end(), 0), 40);
  EXPECT_EQ(std::count(passOf.begin(), passOf.end(), 1), 1);
  EXPECT_EQ(passOf[40], 1);
}

// Two groups of 30: passes of 40 and 20, each drawing alternately from
// both groups, the least utilised disks first.
TEST(DefragPasses, TwoGroupsAreDealtInTurnsLeastUtilisedFirst)
{
  std::vector<std::vector<diskPassRec>> groups{group(0, 30, 20.0, 1.0), group(30, 30, 50.0, 1.0)};
  std::vector<int> passOf(60, -1);
  EXPECT_EQ(dealDisksIntoPasses(&groups, passOf.data(), 60), 1);
  for (int i = 0; i < 30; i++)
  {
    const int want = i < 20 ? 0 : 1;
    EXPECT_EQ(passOf[i], want) << "disk " << i << " of group 0";
    EXPECT_EQ(passOf[30 + i], want) << "disk " << 30 + i << " of group 1";
  }
  EXPECT_EQ(std::count(passOf.begin(), passOf.end(), 0), 40);
}

// No eligible disk: no pass.
TEST(DefragPasses, NoDiskNoPass)
{
  std::vector<std::vector<diskPassRec>> groups(2);
  std::vector<int> passOf(3, -1);
  EXPECT_EQ(dealDisksIntoPasses(&groups, passOf.data(), 3), -1);
  EXPECT_EQ(passOf, std::vector<int>(3, -1));
}

// The order of records: ascending utilisation.
TEST(DefragPasses, RecordsSortLeastUtilisedFirst)
{
  std::vector<diskPassRec> g{{0, 0, 70.0}, {1, 0, 20.0}, {2, 0, 45.5}};
  std::stable_sort(g.begin(), g.end(), [](const diskPassRec &a, const diskPassRec &b) { return cmpFree(a, b) < 0; });
  EXPECT_EQ(g[0].diskIndex, 1);
  EXPECT_EQ(g[1].diskIndex, 2);
  EXPECT_EQ(g[2].diskIndex, 0);
}

// (1 - G / (S - F)) x 100; a disk with every block free has none (0/0).
TEST(DefragPasses, UtilisationFigures)
{
  struct Case
  {
    long double S, F, G, util, pctFree;
  } cases[] = {
    {3200, 0, 0, 100, 0},
    {3200, 1600, 400, 75, 50},
    {3200, 3200, 0, 0, 100},
    {0, 0, 0, 0, 0},
  };
  for (const Case &c : cases)
  {
    EXPECT_NEAR(static_cast<double>(blockUtilisation(c.S, c.F, c.G)), static_cast<double>(c.util), 1e-9)
      << c.S << " " << c.F << " " << c.G;
    EXPECT_NEAR(static_cast<double>(freeBlockPercentage(c.S, c.F)), static_cast<double>(c.pctFree), 1e-9);
  }
}

// The scan's progress lines: at least 3 whole seconds apart (counted from
// the scan's start for the first), the percentage truncated and strictly
// rising.
TEST(DefragPasses, ProgressLinesComeEveryThreeSecondsWithARisingPercentage)
{
  struct Case
  {
    long lastTime;
    int lastPct;
    long now;
    int ino, nInode;
    int want;
  } cases[] = {
    {100, -1, 102, 500, 1000, -1},    // under 3 s since the start
    {100, -1, 103, 0, 1000, 0},       // the first line may say 0 %
    {100, -1, 103, 999, 1000, 99},    // truncated, never 100 from the loop
    {100, 49, 110, 499, 1000, -1},    // the same percentage is not repeated
    {100, 49, 110, 500, 1000, 50},
    {100, 60, 110, 500, 1000, -1},    // nor a lower one
    {100, -1, 103, 2, 3, 66},
    {100, -1, 103, 5, 0, -1},         // no inodes: no percentage
    {100, -1, 103, 2000000000, 2100000000, 95},  // no overflow
  };
  for (const Case &c : cases)
    EXPECT_EQ(progressDue(c.lastTime, c.lastPct, c.now, c.ino, c.nInode), c.want)
      << c.lastTime << " " << c.lastPct << " " << c.now << " " << c.ino << "/" << c.nInode;
}

// The step's check of the file it opened against the scan's image: a
// full generation must match whole, one with an empty low half by its
// high half; an inode used again by another file is never taken for the
// one scanned.
TEST(DefragPasses, AFileOfAnotherGenerationThanTheScanReadIsNotTheOneScanned)
{
  struct Case
  {
    uint32_t opened, scanned;
    bool same;
  } cases[] = {
    {0x00020003, 0x00020003, true},
    {0x00030003, 0x00020003, false},  // the inode used again: high half
    {0x00020004, 0x00020003, false},  // or low half
    {0x00020000, 0x00020005, true},   // an empty low half: high halves
    {0x00020005, 0x00020000, true},
    {0x00030000, 0x00020005, false},
    {0x00030000, 0x00020000, false},
    {0x00000000, 0x00000007, true},
    {0xFFFFFFFF, 0xFFFF0001, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(defragSameGeneration(c.opened, c.scanned), c.same) << std::hex << c.opened << " " << c.scanned;
}
