#include "qx/classes/basic/RandomDraw.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

namespace {

// In a program that never initialises the daemon's random class, the
// draws are the C library generator's own values, single or in a batch.
TEST(RandomDrawTest, WithoutTheDaemonsClassTheDrawsAreTheGenerators)
{
  srandom(7);
  std::vector<int> want(6);
  for (int &v : want)
    v = static_cast<int>(random());
  srandom(7);
  std::vector<int> got(6);
  got[0] = randomDraw();
  got[1] = randomDraw();
  randomBatch(4, got.data() + 2);
  EXPECT_EQ(got, want);
}

}  // namespace
