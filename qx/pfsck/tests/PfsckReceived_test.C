// What of a step's results the manager has received: items merged once,
// map parts that must continue the received range exactly, parts of a
// redone step that lie within it ignored, and parts that leave a gap,
// overlap its end or change the pool refused with 22.
#include <gtest/gtest.h>
#include <stdint.h>

#include "qx/pfsck/ParallelFsck.h"

namespace {

TEST(PfsckReceived, AnItemIsMergedOnceWhateverTheRepeats)
{
  pfsckWorkInfoReceived r;
  EXPECT_TRUE(r.takeItem(pfsckWorkInfoReceived::StatsRcvd));
  EXPECT_FALSE(r.takeItem(pfsckWorkInfoReceived::StatsRcvd));
  EXPECT_TRUE(r.takeItem(pfsckWorkInfoReceived::DupFragsRcvd));
  EXPECT_EQ(r.flags, pfsckWorkInfoReceived::StatsRcvd | pfsckWorkInfoReceived::DupFragsRcvd);
}

TEST(PfsckReceived, MapPartsContinueTheReceivedRangeExactly)
{
  struct Part
  {
    int64_t first, last;
    Errno want;
    bool merged;
    int32_t start, end;  // the received range afterwards
  };
  const Part parts[] = {
      {100, 199, E_OK, true, 100, 199},   // the first part
      {200, 299, E_OK, true, 100, 299},   // continues it
      {100, 150, E_OK, false, 100, 299},  // a redone step's: within, ignored
      {250, 299, E_OK, false, 100, 299},
      {301, 400, E_INVAL, false, 100, 299},  // a gap
      {250, 350, E_INVAL, false, 100, 299},  // begins inside, ends beyond
      {50, 99, E_INVAL, false, 100, 299},    // before the range
      {300, 299, E_INVAL, false, 100, 299},  // no range
      {300, int64_t{1} << 33, E_INVAL, false, 100, 299},
      {300, 300, E_OK, true, 100, 300},
  };
  pfsckWorkInfoReceived r;
  for (const Part &p : parts)
  {
    SCOPED_TRACE(testing::Message() << p.first << " to " << p.last);
    bool merged = !p.merged;
    EXPECT_EQ(r.takeInodeMapPart(p.first, p.last, &merged), p.want);
    EXPECT_EQ(merged, p.merged);
    EXPECT_EQ(r.startInode, p.start);
    EXPECT_EQ(r.endInode, p.end);
    EXPECT_NE(r.flags & pfsckWorkInfoReceived::InodeMapRcvd, 0);
  }
  EXPECT_EQ(r.flags & pfsckWorkInfoReceived::SubblockMapRcvd, 0);
}

TEST(PfsckReceived, SubblockMapPartsKeepToThePoolReceived)
{
  pfsckWorkInfoReceived r;
  bool merged = false;
  ASSERT_EQ(r.takeSubblockMapPart(0x10000, 0, 3, &merged), E_OK);
  EXPECT_TRUE(merged);
  EXPECT_EQ(r.poolId, 0x10000);
  EXPECT_EQ(r.takeSubblockMapPart(0, 4, 5, &merged), E_INVAL);
  EXPECT_FALSE(merged);
  ASSERT_EQ(r.takeSubblockMapPart(0x10000, 4, 5, &merged), E_OK);
  EXPECT_TRUE(merged);
  ASSERT_EQ(r.takeSubblockMapPart(0x10000, 1, 2, &merged), E_OK);
  EXPECT_FALSE(merged);
  EXPECT_EQ(r.startRegion, 0);
  EXPECT_EQ(r.endRegion, 5);
  EXPECT_EQ(r.takeSubblockMapPart(0x10000, -1, 2, &merged), E_INVAL);
}

// A client's memory for a pass must hold every region of the pass.
TEST(PfsckClientMemory, ThePassRegionsMustFit)
{
  struct Case
  {
    int64_t mem, segBytes, segs;
    int32_t low, high;
    Errno want;
  };
  const Case cases[] = {
      {4096 * 8 * 10, 4096, 8, 0, 9, E_OK},           // exactly ten regions
      {4096 * 8 * 10 - 1, 4096, 8, 0, 9, E_NOMEM},    // one byte short
      {4096 * 8 * 10, 4096, 8, 5, 14, E_OK},
      {4096 * 8 * 10, 4096, 8, 5, 15, E_NOMEM},
      {0, 4096, 8, 3, 3, E_NOMEM},
      {1 << 30, 4096, 0, 0, 1, E_INVAL},              // a pool of no segments
      {1 << 30, 0, 8, 0, 1, E_INVAL},
      {1 << 30, 4096, 8, 2, 1, E_INVAL},              // no region range
      {INT64_MAX, INT64_MAX / 2, 4, 0, 0, E_INVAL},   // sizes that overflow
  };
  for (const Case &c : cases)
    EXPECT_EQ(ParallelFsck::clientRegionsFit(c.mem, c.segBytes, c.segs, c.low, c.high), c.want)
        << c.mem << " " << c.low << "-" << c.high;
}

}  // namespace
