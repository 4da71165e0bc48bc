// Holder bitmaps, holder lists and the holder kinds of a tree node.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "qx/tasking/KPtr.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tm/tests/tmTestSupport.h"

namespace {

class HolderTest : public TmSegmentTest
{
 protected:
  HolderBitmap *newBitmap()
  {
    HolderBitmap *bP = new HolderBitmap;
    bP->hbInit(0, 0);
    return bP;
  }
  static std::vector<int> members(const HolderBitmap *bP)
  {
    std::vector<int> v;
    for (int n = bP->hbGetNextOneBit(0); n != -1; n = bP->hbGetNextOneBit(n + 1))
      v.push_back(n);
    return v;
  }
  static std::vector<int> roHolders(const BRTreeNode &n)
  {
    std::vector<int> v;
    int cursor = 0;
    int16_t id;
    for (n.btnNextROHolder(&cursor, &id); id != -1; n.btnNextROHolder(&cursor, &id))
      v.push_back(id);
    return v;
  }
};

TEST_F(HolderTest, LevelsFollowTheSpreadOfTheIds)
{
  HolderBitmap *bP = newBitmap();
  bP->hbAdd(300);  // an empty block only rebases
  EXPECT_EQ(bP->hbLevel, 0u);
  EXPECT_EQ(bP->hbOrigin, 256);
  EXPECT_EQ(bP->hbData[(300 >> 5) & 7], 0x80000000u >> (300 & 31));  // most significant bit first
  bP->hbRemove(300);

  bP->hbAdd(5);
  bP->hbAdd(300);
  EXPECT_EQ(bP->hbLevel, 1u);
  EXPECT_EQ(bP->hbOrigin, 0);
  EXPECT_EQ(bP->hbNHolders, 2);
  ASSERT_NE(bP->hbChild(0), nullptr);
  ASSERT_NE(bP->hbChild(1), nullptr);
  EXPECT_EQ(bP->hbChild(1)->hbOrigin, 256);
  EXPECT_EQ(bP->hbGetNextOneBit(6), 300);
  EXPECT_EQ(bP->hbGetNextOneBit(16384), -1);
  bP->hbAdd(300);  // again: nothing changes
  EXPECT_EQ(bP->hbNHolders, 2);
  EXPECT_EQ(inUse(spServerHolderBitmap), 3);

  bP->hbRemove(300);  // collapses to level 0
  EXPECT_EQ(bP->hbLevel, 0u);
  EXPECT_EQ(bP->hbOrigin, 0);
  EXPECT_EQ(members(bP), std::vector<int>{5});
  EXPECT_EQ(inUse(spServerHolderBitmap), 1);

  bP->hbAdd(3000);
  EXPECT_EQ(bP->hbLevel, 2u);
  ASSERT_NE(bP->hbChild(0), nullptr);
  HolderBitmap *c1P = bP->hbChild(1);
  ASSERT_NE(c1P, nullptr);
  EXPECT_EQ(c1P->hbLevel, 1u);
  EXPECT_EQ(c1P->hbOrigin, 2048);
  ASSERT_NE(c1P->hbChild(3), nullptr);
  EXPECT_EQ(c1P->hbChild(3)->hbLevel, 0u);
  EXPECT_EQ(c1P->hbChild(3)->hbOrigin, 2816);
  EXPECT_EQ(members(bP), (std::vector<int>{5, 3000}));

  bP->hbRemove(5);  // the level-1 child with one child: the root becomes that block
  EXPECT_EQ(bP->hbLevel, 0u);
  EXPECT_EQ(bP->hbOrigin, 2816);
  EXPECT_EQ(inUse(spServerHolderBitmap), 1);
  delete bP;
  EXPECT_EQ(inUse(spServerHolderBitmap), 0);

  HolderBitmap *eP = newBitmap();
  EXPECT_EQ(eP->hbGetNextOneBit(0), -1);
  delete eP;
}

TEST_F(HolderTest, RandomSetsKeepTheirShapeCopiesAndComparisons)
{
  std::mt19937 rng(7);
  HolderBitmap *bP = newBitmap();
  std::set<int> ref;
  for (int step = 0; step < 4000; step++)
  {
    int id = rng() % 3 == 0 ? static_cast<int>(rng() % 16384) : static_cast<int>(rng() % 600);
    if (ref.count(id) != 0 && rng() % 2 == 0)
    {
      bP->hbRemove(id);
      ref.erase(id);
    }
    else
    {
      bP->hbAdd(id);
      ref.insert(id);
    }
    ASSERT_EQ(bP->hbNHolders, ref.size());
    if (step % 97 != 0)
      continue;
    ASSERT_EQ(members(bP), std::vector<int>(ref.begin(), ref.end()));
    // The shape depends only on the set.
    int expectLevel = 0;
    if (!ref.empty() && (*ref.begin() & ~2047) != (*ref.rbegin() & ~2047))
      expectLevel = 2;
    else if (!ref.empty() && (*ref.begin() & ~255) != (*ref.rbegin() & ~255))
      expectLevel = 1;
    ASSERT_EQ(bP->hbLevel, static_cast<uint32_t>(expectLevel));
    HolderBitmap *cP = newBitmap();
    cP->hbCopyFrom(bP);
    ASSERT_TRUE(cP->hbCompareBitmap(bP));
    if (!ref.empty())
    {
      cP->hbRemove(*ref.begin());
      ASSERT_FALSE(cP->hbCompareBitmap(bP));
    }
    delete cP;
  }
  delete bP;
  EXPECT_EQ(inUse(spServerHolderBitmap), 0);
}

TEST_F(HolderTest, LevelZeroBlocksOfOtherOriginsDiffer)
{
  HolderBitmap *aP = newBitmap();
  HolderBitmap *bP = newBitmap();
  aP->hbAdd(5);
  bP->hbAdd(261);
  EXPECT_FALSE(aP->hbCompareBitmap(bP));
  delete aP;
  delete bP;
}

TEST_F(HolderTest, NodeHoldersMoveBetweenKinds)
{
  BRTreeNode n(0, 99, br_nl, -1, 0);
  EXPECT_EQ(n.btnHolderType, HOLDER_NONE);
  for (int id : {70, 10, 60, 20, 50, 30, 40})
    n.btnAddHolder(br_ro, id);
  EXPECT_EQ(n.btnHolderType, HOLDER_RO_LIST);
  EXPECT_EQ(n.btnList()->hlNHolders, 7);
  n.btnAddHolder(br_ro, 40);  // a full list becomes a bitmap even for a listed id
  EXPECT_EQ(n.btnHolderType, HOLDER_RO_BITMAP);
  EXPECT_EQ(inUse(spServerHolderList), 0);
  n.btnAddHolder(br_ro, 5);
  EXPECT_EQ(n.btnBitmap()->hbNHolders, 8);
  EXPECT_EQ(n.btnGetMode(5), br_ro);
  EXPECT_EQ(n.btnGetMode(6), br_nl);

  for (int id : {70, 5, 30, 50})
    n.btnRemoveHolder(br_ro, id);
  ASSERT_EQ(n.btnHolderType, HOLDER_RO_LIST);
  EXPECT_EQ(roHolders(n), (std::vector<int>{10, 20, 40, 60}));  // ascending
  EXPECT_EQ(inUse(spServerHolderBitmap), 0);

  for (int id : {10, 60, 40})
    n.btnRemoveHolder(br_ro, id);
  EXPECT_EQ(n.btnHolderType, HOLDER_RO);
  EXPECT_EQ(n.btnHolders, 20u);
  n.btnRemoveHolder(br_ro, 20);
  EXPECT_EQ(n.btnHolderType, HOLDER_NONE);
  EXPECT_EQ(inUse(spServerHolderList), 0);

  n.btnAddHolder(br_xw, 3);
  EXPECT_EQ(n.btnGetMode(3), br_xw);
  EXPECT_DEATH(n.btnAddHolder(br_ro, 4), quoted("mode == BRLock::xw && node == btnHolders"));
  EXPECT_DEATH(n.btnAddHolder(br_xw, 4), quoted("mode == BRLock::xw && node == btnHolders"));
}

TEST_F(HolderTest, ListsAndBitmapsOfTheSameIdsCompareEqual)
{
  BRTreeNode a(0, 9, br_ro, 1, 0);
  BRTreeNode b(0, 9, br_ro, 1, 0);
  for (int id = 2; id <= 9; id++)
    b.btnAddHolder(br_ro, id);  // a bitmap of 1..9
  for (int id : {9, 8, 7, 6, 5})
    b.btnRemoveHolder(br_ro, id);  // back to a list of 1..4
  for (int id : {4, 3, 2})
    a.btnAddHolder(br_ro, id);
  EXPECT_TRUE(a.btnIsSameModeAndHolders(&b));
  BRTreeNode c(0, 9, br_ro, 1, 0);
  c.btnAddHolder(br_ro, 2);
  c.btnAddHolder(br_ro, 3);
  c.btnAddHolder(br_ro, 4);
  HolderBitmap *bP = newBitmap();
  for (int id : {1, 2, 3, 4})
    bP->hbAdd(id);
  BRTreeNode d(0, 9, br_nl, -1, 0);
  d.btnHolderType = HOLDER_RO_BITMAP;  // a bitmap of four, as a merge can leave
  d.btnHolders = addr32(bP);
  EXPECT_TRUE(c.btnIsSameModeAndHolders(&d));
  EXPECT_TRUE(d.btnIsSameModeAndHolders(&c));
  d.btnRemoveHolder(br_ro, 4);
  EXPECT_FALSE(c.btnIsSameModeAndHolders(&d));
}

TEST_F(HolderTest, ListRemovalMovesTheLastIdAndBadIdsAreAssertions)
{
  HolderList *lP = new HolderList;
  lP->hlNHolders = 0;
  for (int id : {11, 22, 33})
    lP->hlAddUnique(id);
  lP->hlRemove(11);
  ASSERT_EQ(lP->hlNHolders, 2);
  EXPECT_EQ(lP->hlNodes[0], 33);
  EXPECT_EQ(lP->hlNodes[1], 22);
  EXPECT_DEATH(lP->hlRemove(44), quoted("hlRemove: cannot find node"));
  EXPECT_DEATH(lP->hlAddUnique(22), quoted("hlNodes[i] != node"));
  delete lP;

  HolderBitmap *bP = newBitmap();
  EXPECT_DEATH(bP->hbAdd(16384), quoted("node < HB_MAX_NODES"));
  EXPECT_DEATH(bP->hbRemove(7), quoted("(mask & word) != 0"));
  delete bP;
}

}  // namespace
