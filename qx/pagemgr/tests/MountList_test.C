// The mount list (copy-on-write towards running assignments) and the
// division of the prefetch budget.
#include <gtest/gtest.h>

#include <vector>

#include "qx/pagemgr/MountList.h"

namespace {

FileSystem *fs(uintptr_t n)
{
  return reinterpret_cast<FileSystem *>(n * 0x100);
}

DiskUID uid(uint32_t n)
{
  DiskUID u{};
  u.word[0] = n;
  return u;
}

std::vector<int> shares(MountList *ml)
{
  std::vector<int> r;
  for (int i = 0; i < ml->arrayInUse; i++)
    r.push_back(ml->elementsP[i].prefetchBufs);
  return r;
}

TEST(PrefetchShare, ScalesDownAndHandsOutTheRestInListOrder)
{
  MountList ml(nullptr);
  ASSERT_EQ(ml.add(fs(1), uid(1), 6, 10), &ml);  // 256 KB blocks: 64 pages
  ASSERT_EQ(ml.add(fs(2), uid(2), 6, 30), &ml);
  // 2,560 pages asked for a budget of 1,000: 3 and 11 (896 pages), then one
  // more for the first; 40 pages stay unassigned.
  EXPECT_EQ(dividePrefetchShares(&ml, 1000), 960);
  EXPECT_EQ(shares(&ml), (std::vector<int>{4, 11}));
}

TEST(PrefetchShare, WhatFitsIsGivenInFull)
{
  MountList ml(nullptr);
  ml.add(fs(1), uid(1), 0, 7);
  ml.add(fs(2), uid(2), 2, 5);
  ml.add(fs(3), uid(3), 4, 0);
  EXPECT_EQ(dividePrefetchShares(&ml, 1000), 7 + 5 * 4);
  EXPECT_EQ(shares(&ml), (std::vector<int>{7, 5, 0}));
}

TEST(MountList, ARunningAssignmentGetsACopyAndFullListsGrow)
{
  auto *ml = new MountList(nullptr);
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(ml->add(fs(i + 1), uid(i), 0, 1), ml);
  // Full: the eleventh goes into a copy with room for 20.
  MountList *grown = ml->add(fs(11), uid(11), 0, 1);
  ASSERT_NE(grown, ml);
  EXPECT_EQ(ml->replaced, 1);
  EXPECT_EQ(grown->arraySize, 20);
  EXPECT_EQ(grown->arrayInUse, 11);
  delete ml;

  // Removing a file system that is not there changes nothing.
  EXPECT_EQ(grown->remove(fs(99)), grown);
  EXPECT_EQ(grown->arrayInUse, 11);

  grown->useCount = 1;
  MountList *copy = grown->remove(fs(3));
  ASSERT_NE(copy, grown);
  EXPECT_EQ(grown->replaced, 1);
  EXPECT_EQ(grown->arrayInUse, 11);  // the running assignment's view stays
  EXPECT_EQ(copy->arrayInUse, 10);
  EXPECT_EQ(copy->find(fs(3)), nullptr);
  EXPECT_EQ(copy->elementsP[2].fsP, 0x400u);  // order kept
  EXPECT_EQ(copy->arraySize, 20);
  delete grown;
  delete copy;
}

}  // namespace
