// The log of a mount's latest drops: an answer made meanwhile is taken
// as raced only when one of its own nodes was dropped, when a drop may
// not be in the log yet, or when more drops came than the log holds.
#include <gtest/gtest.h>

#include "qx/cxi/FuseKeptNames.h"

#include <atomic>

namespace cxi {
namespace {

constexpr uint64_t kDroppedFile = 9, kDroppedDir = 7, kUnrelated = 12;

TEST(DropLog, OnlyADropOfTheAnswersOwnNodesCounts)
{
  DropLog log;
  std::atomic<uint64_t> drops{0};
  const uint64_t start = drops.load();
  // Nothing dropped: nothing raced.
  EXPECT_FALSE(log.touched(start, drops.load(), kDroppedFile, kDroppedDir));
  // Other nodes' drops leave the answer alone.
  log.note(drops, kUnrelated);
  log.note(drops, kUnrelated + 1);
  EXPECT_EQ(drops.load(), start + 2);
  EXPECT_FALSE(log.touched(start, drops.load(), kDroppedFile, kDroppedDir));
  // Either of its nodes' counts, the first or the second named.
  struct Case
  {
    uint64_t dropped;
    bool raced;
  } cases[] = {{kDroppedFile, true}, {kDroppedDir, true}, {kUnrelated, false}};
  for (const Case &c : cases)
  {
    const uint64_t from = drops.load();
    log.note(drops, c.dropped);
    EXPECT_EQ(log.touched(from, drops.load(), kDroppedFile, kDroppedDir), c.raced) << c.dropped;
    // Seen from before the other drops too, once one of its own came.
    EXPECT_TRUE(log.touched(start, drops.load(), kDroppedFile, kDroppedDir)) << c.dropped;
  }
  // A drop counted after the count was read is not looked at.
  const uint64_t now = drops.load();
  log.note(drops, kDroppedFile);
  EXPECT_FALSE(log.touched(now - 1, now, kDroppedFile, 0));
}

TEST(DropLog, MoreDropsThanTheLogHoldsCountAsRaced)
{
  DropLog log;
  std::atomic<uint64_t> drops{0};
  const uint64_t start = drops.load();
  for (int i = 0; i < 256; i++)
    log.note(drops, kUnrelated);
  EXPECT_FALSE(log.touched(start, drops.load(), kDroppedFile, 0));
  log.note(drops, kUnrelated);
  EXPECT_TRUE(log.touched(start, drops.load(), kDroppedFile, 0));
  // The latest drops, still held, are looked at one by one.
  EXPECT_FALSE(log.touched(drops.load() - 2, drops.load(), kDroppedFile, 0));
}

TEST(DropLog, ACountNotYetInTheLogCountsAsRaced)
{
  DropLog log;
  // The count went up without its node noted (as a reader may see it
  // between the two): raced.
  EXPECT_TRUE(log.touched(0, 1, kDroppedFile, kDroppedDir));
}

}  // namespace
}  // namespace cxi
