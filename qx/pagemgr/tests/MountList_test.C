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

// The list keeps file systems in 4-byte words: one that does not fit is a
// failed check, never a truncated address.
TEST(MountListDeathTest, AFileSystemAbove4GBIsRefused)
{
  MountList ml(nullptr);
  EXPECT_DEATH(ml.add(reinterpret_cast<FileSystem *>(uintptr_t(1) << 36), uid(1), 0, 1),
               "0xFFFFFFFF");
}

}  // namespace

#include <map>
#include <new>
#include <string.h>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGHooks.h"

namespace {

alignas(8) char mountSpace[sizeof(PageAllocator)];
std::map<uintptr_t, int> told;
PageAllocator *paP = nullptr;
bool mountDuringAssignment = false;

void fsInfo(FileSystem *fsP, DiskUID *uidP, int *blockSizeP)
{
  *uidP = uid(addr32(fsP));
  *blockSizeP = 256 * 1024;
}
FileSystem *mounted(const DiskUID &u)
{
  return u.word[0] == 0x900 ? nullptr : reinterpret_cast<FileSystem *>(uintptr_t(u.word[0]));
}
int desired(FileSystem *fsP)
{
  if (mountDuringAssignment)
  {
    mountDuringAssignment = false;
    paP->updateMountList(fs(3), 1, 0);  // works on a copy
  }
  return fsP == fs(1) ? 10 : 30;
}
void setBuffs(FileSystem *fsP, int n)
{
  told[reinterpret_cast<uintptr_t>(fsP)] = n;
}

TEST(PrefetchShare, MountsAreToldTheirSharesAndListsAreCopiedWhileInUse)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the mount list's word holds a daemon heap address below 4 GB";
#endif
  memset(mountSpace, 0, sizeof(mountSpace));
  auto *pa = paP = reinterpret_cast<PageAllocator *>(mountSpace);
  new (&pa->mutex) ThMutex(MutexName(54));
  pa->setMountList(new MountList(nullptr));
  pa->maxPrefetchPages = 1000;
  fsInfoHookP = fsInfo;
  sgMountedFSHookP = mounted;
  fsDesiredBuffersHookP = desired;
  fsSetBuffsForPrefetchHookP = setBuffs;
  told.clear();

  pa->updateMountList(fs(1), 1, 0);
  EXPECT_TRUE(told.empty());
  pa->updateMountList(fs(2), 1, 1);
  EXPECT_EQ(told, (std::map<uintptr_t, int>{{0x100, 4}, {0x200, 11}}));
  EXPECT_EQ(pa->mountCount[6], 2);

  // A mount during an assignment makes a new current list; the old one is
  // freed when the assignment ends.
  MountList *before = pa->mountList();
  mountDuringAssignment = true;
  told.clear();
  pa->assignPrefetchPerMount(0);
  EXPECT_NE(pa->mountList(), before);
  EXPECT_EQ(pa->mountList()->arrayInUse, 3);
  EXPECT_EQ(pa->mountList()->useCount, 0);
  EXPECT_EQ(pa->mountCount[6], 3);
  EXPECT_EQ(told.size(), 2u);  // the running assignment saw the old list

  // The helper's round divides again and starts a new interval.
  told.clear();
  EXPECT_EQ(pa->rebalance(0), 60.0);
  EXPECT_EQ(told.size(), 3u);
  EXPECT_EQ(pa->reaccessStats[0].interval, 1);

  // Going without reassigning; a file system not in the list changes nothing.
  pa->updateMountList(fs(2), 0, 0);
  pa->updateMountList(fs(7), 0, 0);
  EXPECT_EQ(pa->mountList()->arrayInUse, 2);
  EXPECT_EQ(pa->mountCount[6], 2);

  delete pa->mountList();
  pa->mountListP = nullptr;
  pa->mutex.~ThMutex();
  fsInfoHookP = nullptr;
  sgMountedFSHookP = nullptr;
  fsDesiredBuffersHookP = nullptr;
  fsSetBuffsForPrefetchHookP = nullptr;
}

}  // namespace
