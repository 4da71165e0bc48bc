// The stale ranges of a mount's nodes: which write-backs meet one, and
// that each goes once its notice is done.
#include "qx/cxi/StaleRanges.h"

#include <gtest/gtest.h>

namespace {

using cxi::StaleRanges;

// A range of node 7's bytes 8192-12287, stale until item 5.
TEST(StaleRanges, AWriteBackMeetingTheRangeIsStaleUntilItsNoticeIsDone)
{
  StaleRanges s;
  s.add(7, 8192, 12287, 5, 3);
  const struct
  {
    const char *name;
    uint64_t node, off, len;
    bool stale;
  } cases[] = {
    {"the range's first page", 7, 8192, 4096, true},
    {"a page ending at its first byte", 7, 4097, 4096, true},
    {"a page ending just before it", 7, 4096, 4096, false},
    {"a page starting at its last byte", 7, 12287, 4096, true},
    {"a page starting just after it", 7, 12288, 4096, false},
    {"a write-back over it and more", 7, 0, 1 << 20, true},
    {"no bytes", 7, 8192, 0, false},
    {"another node's same bytes", 8, 8192, 4096, false},
    {"a length running past the largest offset", 7, 4096, UINT64_MAX, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(s.stale(c.node, c.off, c.len, 3), c.stale) << c.name;
  // Item 4 done: the notice (item 5) is not.
  EXPECT_TRUE(s.stale(7, 8192, 4096, 4));
  EXPECT_EQ(s.size(), 1u);
  // Once it is, the range goes, also for later callers that ask with an
  // older count.
  EXPECT_FALSE(s.stale(7, 8192, 4096, 5));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.stale(7, 8192, 4096, 3));
}

// A range whose notice is done already, or an empty one, is not kept;
// adding one lets those whose notice is done go.
TEST(StaleRanges, OnlyRangesStillAwaitingTheirNoticeAreKept)
{
  StaleRanges s;
  s.add(1, 0, 4095, 2, 2);
  s.add(1, 4096, 0, 9, 2);
  EXPECT_EQ(s.size(), 0u);
  s.add(1, 0, 4095, 3, 2);
  s.add(2, 0, UINT64_MAX, 6, 2);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.stale(2, UINT64_MAX - 10, 100, 2));
  s.add(3, 0, 4095, 8, 4);
  EXPECT_EQ(s.size(), 2u) << s.dump();
  EXPECT_FALSE(s.stale(1, 0, 4096, 4));
  EXPECT_TRUE(s.stale(3, 0, 1, 4));
}

}  // namespace
