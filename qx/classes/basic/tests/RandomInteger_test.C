#include "qx/classes/basic/RandomInteger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "qx/tasking/Thread.h"

namespace {

TEST(RandomIntegerTest, BatchesRefillFromTheSharedGenerator)
{
  RandomInteger::classInit();
  srandom(42);
  std::vector<int> expected(3 * 1022);
  for (int &v : expected)
    v = static_cast<int>(random());
  srandom(42);
  RandomInteger::initBatch();
  auto *b = reinterpret_cast<RandomBatch *>(Thread::currentThP()->getThGbl(1));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->count, 1022);
  std::vector<int> got(3000);
  RandomInteger::allocBatch(3000, got.data());
  EXPECT_EQ(got, std::vector<int>(expected.begin(), expected.begin() + 3000));
  // Two refills after the first fill: 3000 - 2 * 1022 values taken.
  EXPECT_EQ(b->next, 956);
  RandomInteger::terminateBatch();
  EXPECT_EQ(Thread::currentThP()->getThGbl(1), 0u);

  // Without a batch the values come straight from the generator.
  srandom(7);
  int first = static_cast<int>(random());
  srandom(7);
  int v = 0;
  RandomInteger::allocBatch(1, &v);
  EXPECT_EQ(v, first);
}

TEST(RandomIntegerDeathTest, MisuseIsFatal)
{
  RandomInteger::classInit();
  EXPECT_DEATH(
    {
      RandomInteger::initBatch();
      RandomInteger::initBatch();
    },
    "thP->getThGbl\\(1\\) == __null");
  EXPECT_DEATH(
    {
      RandomInteger::initBatch();
      RandomInteger::allocBatch(0, nullptr);
    },
    "chunkSize > 0");
}

}  // namespace
