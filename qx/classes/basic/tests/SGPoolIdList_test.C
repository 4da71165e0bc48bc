#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/tests/FailingHeap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<SGPoolId> idsOf(const SGPoolIdList &l)
{
  return std::vector<SGPoolId>(l.poolIdsP, l.poolIdsP + l.nPools);
}

}

TEST(SGPoolIdList, MergingRules)
{
  struct Case { std::vector<SGPoolId> adds, want; };
  const Case cases[] = {
    {{3, 5, 3}, {3, 5}},
    {{3, -2}, {-2}},
    {{3, -2, 7}, {-2}},
    {{-2, -2}, {-2}},
    {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {{0, 1, 2, 3, 4, 5, 6, 7, 7, 0}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {{0, 1, 2, 3, 4, 5, 6, 7, -2}, {-2}},
    {{65536, -3}, {65536, -3}},
  };
  for (const Case &c : cases) {
    SGPoolIdList l;
    for (SGPoolId id : c.adds)
      ASSERT_EQ(l.addToList(id), 0) << id;
    EXPECT_EQ(idsOf(l), c.want);
  }
}

TEST(SGPoolIdList, ArrayOnFirstAddition)
{
  SGPoolIdList l;
  EXPECT_EQ(l.poolIdsP, nullptr);
  EXPECT_EQ(l.nPools, 0);
  failHeapAfter(0);
  EXPECT_EQ(l.addToList(4), 12);
  failHeapAfter(-1);
  EXPECT_EQ(l.poolIdsP, nullptr);
  EXPECT_EQ(l.nPools, 0);
  EXPECT_EQ(l.addToList(4), 0);
  EXPECT_NE(l.poolIdsP, nullptr);
  EXPECT_EQ(idsOf(l), std::vector<SGPoolId>{4});
}

TEST(SGPoolIdListDeathTest, Assertions)
{
  SGPoolIdList l;
  EXPECT_DEATH((void)l.addToList(-1), "poolId != \\(\\(SGPoolId\\) -1\\)");
  for (SGPoolId id = 10; id < 18; id++)
    ASSERT_EQ(l.addToList(id), 0);
  EXPECT_DEATH((void)l.addToList(18), "nPools <= 8");
  EXPECT_EQ(l.nPools, 8);
  l.nPools = 9;
  EXPECT_DEATH((void)l.addToList(3), "\\(nPools >= 0\\) && \\(nPools <= 8\\)");
  l.nPools = 8;
}

TEST(SGPoolIdList, TextForms)
{
  SGPoolIdList l;
  for (SGPoolId id : {0, 65537, 2})
    ASSERT_EQ(l.addToList(id), 0);
  struct
  {
    int len;
    const char *text;
  } cases[] = {
    {64, "poolIds[3]: SYSTEM 65537 2"},
    {31, "poolIds[3]: SYSTEM 65537 2"},
    {30, "poolIds[3]: SYSTEM 65537..."},  // " 2" would leave no room for "..."
    {27, "poolIds[3]: SYSTEM..."},
    {15, "poolIds[3]:..."},
    {14, "..."},
  };
  for (auto &c : cases)
  {
    char buf[64];
    memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(l.printValue(buf, c.len), c.text) << c.len;
    EXPECT_LT(static_cast<int>(strlen(buf)), c.len);
  }
  testing::internal::CaptureStdout();
  l.display();
  SGPoolIdList all;
  ASSERT_EQ(all.addToList(AllPoolsId), 0);
  all.display();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "nPools 3 poolIds: SYSTEM 65537 2\nnPools 1 poolIds: ALL\n");
}
