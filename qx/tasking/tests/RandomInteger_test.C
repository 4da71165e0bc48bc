#include "qx/tasking/RandomInteger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <vector>

#include "qx/classes/basic/RandomDraw.h"
#include "qx/tasking/Thread.h"

namespace {

// Properties of a run of values: all in the generator's range, spread
// over it (3000 values in 8 equal parts, 375 expected in each), and no
// value twice.  The generator is seeded, so that a run is the same every
// time: a check that fails, fails always.
void expectRandomLooking(const std::vector<int> &v)
{
  int parts[8] = {};
  for (int x : v)
  {
    ASSERT_GE(x, 0);
    ASSERT_LE(x, RAND_MAX);
    parts[static_cast<unsigned>(x) >> 28]++;
  }
  for (int p = 0; p < 8; p++)
    EXPECT_GE(parts[p], static_cast<int>(v.size()) / 8 * 2 / 3) << "part " << p;
  std::set<int> distinct(v.begin(), v.end());
  EXPECT_EQ(distinct.size(), v.size());
}

TEST(RandomIntegerTest, BatchesRefillFromTheSharedGenerator)
{
  RandomInteger::classInit();
  srandom(42);
  RandomInteger::initBatch();
  auto *b = reinterpret_cast<RandomBatch *>(Thread::currentThP()->getThGbl(1));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->count, 1022);
  // Across two refills: a refill that handed out a batch again, or values
  // it never filled, shows as repeats or gaps.
  std::vector<int> got(3000);
  RandomInteger::allocBatch(3000, got.data());
  expectRandomLooking(got);
  // Two refills after the first fill: 3000 - 2 * 1022 values taken.
  EXPECT_EQ(b->next, 956);
  // Values taken in small pieces continue the run.
  std::vector<int> more(500);
  for (int i = 0; i < 500; i += 5)
    RandomInteger::allocBatch(5, more.data() + i);
  EXPECT_EQ(b->next, 1456 - 1022);
  more.insert(more.end(), got.begin(), got.begin() + 2500);
  expectRandomLooking(more);
  RandomInteger::terminateBatch();
  EXPECT_EQ(Thread::currentThP()->getThGbl(1), 0u);

  // The batches draw on the shared generator: its seed decides them.
  srandom(42);
  RandomInteger::initBatch();
  std::vector<int> again(3000);
  RandomInteger::allocBatch(3000, again.data());
  RandomInteger::terminateBatch();
  EXPECT_EQ(again, got);
  srandom(43);
  RandomInteger::initBatch();
  RandomInteger::allocBatch(3000, again.data());
  RandomInteger::terminateBatch();
  EXPECT_NE(again, got);
}

TEST(RandomIntegerTest, WithoutABatchValuesComeOneByOne)
{
  RandomInteger::classInit();
  srandom(42);
  std::vector<int> got(3000);
  for (int &v : got)
    RandomInteger::allocBatch(1, &v);
  expectRandomLooking(got);
  // From the shared generator too.
  srandom(42);
  std::vector<int> again(3000);
  RandomInteger::allocBatch(3000, again.data());
  EXPECT_EQ(again, got);
}

// Once the class is initialised, every layer's draws are its own: single
// values straight from the shared generator, batches from the calling
// thread's batch.
TEST(RandomIntegerTest, EveryLayersDrawsComeThroughTheClassOnceInitialised)
{
  RandomInteger::classInit();
  EXPECT_EQ(randomDrawP, &RandomInteger::draw);
  EXPECT_EQ(randomBatchP, &RandomInteger::allocBatch);
  srandom(42);
  std::vector<int> want(4);
  for (int &v : want)
    v = static_cast<int>(random());
  srandom(42);
  std::vector<int> got(4);
  for (int &v : got)
    v = randomDraw();
  EXPECT_EQ(got, want);

  RandomInteger::initBatch();
  auto *b = reinterpret_cast<RandomBatch *>(Thread::currentThP()->getThGbl(1));
  ASSERT_NE(b, nullptr);
  int three[3];
  randomBatch(3, three);
  EXPECT_EQ(b->next, 3);
  EXPECT_EQ(three[0], b->values[0]);
  EXPECT_EQ(three[2], b->values[2]);
  // A single draw leaves the batch alone.
  (void)randomDraw();
  EXPECT_EQ(b->next, 3);
  RandomInteger::terminateBatch();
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
