// The records of the hint and directive buffer: the refusals by length
// and type, the room a data-shipping map needs (without overflow), how
// many ranges a multiple-range hint may queue and which entries fit their
// block, the restripe word and which attribute records join one change.
#include <gtest/gtest.h>
#include <stdint.h>

#include "qx/kernext/kxDirectiveRecords.h"

namespace {

TEST(DirectiveRecords, RecordsAreRefusedByLengthAndType)
{
  struct Case
  {
    uint32_t length, type, offset, total;
    int32_t unit, agents;
    int want;
  } cases[] = {
      {32, FCNTL_ACCESS_RANGE, 16, 48, 0, 0, 0},
      {40, FCNTL_ACCESS_RANGE, 16, 56, 0, 0, 22},     // exactly 32
      {24, FCNTL_FREE_RANGE, 16, 40, 0, 0, 0},
      {400, FCNTL_MULTIPLE_ACCESS_RANGE, 16, 416, 0, 0, 0},
      {392, FCNTL_MULTIPLE_ACCESS_RANGE, 16, 416, 0, 0, 22},
      {8, FCNTL_CLEAR_FILE_CACHE, 16, 24, 0, 0, 0},
      {8, FCNTL_CANCEL_HINTS, 16, 24, 0, 0, 0},
      {16, FCNTL_DATA_SHIP_START, 16, 32, 0, 0, 0},
      {8, FCNTL_DATA_SHIP_STOP, 16, 24, 0, 0, 0},
      {16, FCNTL_DATA_SHIP_STOP, 16, 32, 0, 0, 22},
      {40, FCNTL_SET_REPLICATION, 16, 56, 0, 0, 0},
      {48, FCNTL_SET_REPLICATION, 16, 64, 0, 0, 0},   // at least 40
      {32, FCNTL_SET_REPLICATION, 16, 48, 0, 0, 22},
      {16, FCNTL_SET_STORAGE_POOL, 16, 32, 0, 0, 0},
      {24, FCNTL_RESTRIPE, 16, 40, 0, 0, 22},
      {32, FCNTL_GET_REPLICATION, 16, 48, 0, 0, 0},
      {8, FCNTL_GET_SNAPSHOT_NAME, 16, 24, 0, 0, 0},
      {8, 1005, 16, 24, 0, 0, 22},                     // unknown type
      {8, 0, 16, 24, 0, 0, 22},
      {0, FCNTL_CANCEL_HINTS, 16, 24, 0, 0, 22},       // below 8
      {12, FCNTL_GET_STORAGE_POOL, 16, 28, 0, 0, 22},  // not a multiple of 8
      {16, FCNTL_GET_STORAGE_POOL, 16, 24, 0, 0, 22},  // past the buffer
      {0xFFFFFFF8u, FCNTL_GET_STORAGE_POOL, 16, 65536, 0, 0, 22},
      // A map: a positive unit and agent count and room for every agent.
      {16, FCNTL_DATA_SHIP_MAP, 16, 32, 1 << 20, 0, 22},
      {24, FCNTL_DATA_SHIP_MAP, 16, 40, 1 << 20, 1, 0},
      {24, FCNTL_DATA_SHIP_MAP, 16, 40, 1 << 20, 2, 0},
      {24, FCNTL_DATA_SHIP_MAP, 16, 40, 1 << 20, 3, 22},
      {32, FCNTL_DATA_SHIP_MAP, 16, 48, 1 << 20, 3, 0},
      {24, FCNTL_DATA_SHIP_MAP, 16, 40, 0, 1, 22},
      {24, FCNTL_DATA_SHIP_MAP, 16, 40, -1, 1, 22},
      {24, FCNTL_DATA_SHIP_MAP, 16, 40, 4096, -1, 22},
      {24, FCNTL_DATA_SHIP_MAP, 16, 40, 4096, INT32_MAX, 22},
  };
  for (const Case &c : cases)
  {
    const kovaFcntlRecordHead head = {c.length, c.type};
    EXPECT_EQ(checkDirectiveRecord(head, c.offset, c.total, c.unit, c.agents), c.want)
        << c.type << " length " << c.length << " agents " << c.agents;
  }
  for (int32_t n : {0, 1, 8})
    EXPECT_EQ(checkMultipleRangeCounts(n, 8 - n), 0) << n;
  for (int32_t n : {-1, 9, INT32_MIN, INT32_MAX})
  {
    EXPECT_EQ(checkMultipleRangeCounts(n, 0), 22) << n;
    EXPECT_EQ(checkMultipleRangeCounts(0, n), 22) << n;
  }
  EXPECT_EQ(dataShipMapBytes(INT32_MAX), 16ull + 8ull * 1073741824ull);
  EXPECT_EQ(dataShipMapBytes(-5), 16u);
}

TEST(DirectiveRecords, AMultipleRangeHintQueuesWhatItsLimitsLeave)
{
  struct Case
  {
    int32_t requested, target, inUse, pending, inFlight, want;
  } cases[] = {
      {5, 20, 0, 6, 0, 2},    // 8 pending at most
      {5, 20, 0, 0, 0, 5},
      {8, 4, 1, 0, 0, 3},     // the buffer target less what is in use
      {8, 40, 0, 2, 28, 2},   // 32 pending and in flight
      {3, 2, 5, 0, 0, 0},     // over the target: none, never below 0
      {0, 20, 0, 0, 0, 0},
      {8, INT32_MAX, INT32_MIN, 0, 0, 8},  // no overflow
  };
  for (const Case &c : cases)
    EXPECT_EQ(multipleRangesAccepted(c.requested, c.target, c.inUse, c.pending, c.inFlight), c.want)
        << c.requested << " asked, target " << c.target << ", " << c.pending << " pending";
  const int32_t bs = 262144;
  struct Entry
  {
    int64_t block;
    int32_t start, length;
    bool fits;
  } entries[] = {
      {0, 0, bs, true},       {7, bs - 1, 1, true},  {3, 0, 0, true},       {-1, 0, 10, false},
      {1, -1, 10, false},     {1, 0, -1, false},     {1, bs, 1, false},     {1, 1, bs, false},
      {1, INT32_MAX, INT32_MAX, false},
  };
  for (const Entry &e : entries)
  {
    kovaRangeEntry_t r{};
    r.blockNumber = e.block;
    r.start = e.start;
    r.length = e.length;
    EXPECT_EQ(rangeEntryFits(r, bs), e.fits) << e.block << " " << e.start << "+" << e.length;
  }
}

TEST(DirectiveRecords, RestripeFlagsGiveTheDaemonsWord)
{
  struct Case
  {
    uint32_t flags;
    int32_t want;
  } cases[] = {
      {0, 0}, {0x10, 0}, {0x1, 0xC}, {0x2, 0x10}, {0x8, 0x30}, {0xA, 0x30}, {0x4, 0x8000}, {0xF, 0x803C},
  };
  for (const Case &c : cases)
    EXPECT_EQ(restripeWord(c.flags), c.want) << c.flags;
}

TEST(DirectiveRecords, AttributeRecordsJoinOnlyTheirPartners)
{
  EXPECT_TRUE(joinsAttrChange(FCNTL_SET_REPLICATION, FCNTL_SET_STORAGE_POOL));
  EXPECT_TRUE(joinsAttrChange(FCNTL_SET_REPLICATION, FCNTL_RESTRIPE));
  EXPECT_FALSE(joinsAttrChange(FCNTL_SET_REPLICATION, FCNTL_SET_REPLICATION));
  EXPECT_TRUE(joinsAttrChange(FCNTL_SET_STORAGE_POOL, FCNTL_SET_REPLICATION));
  EXPECT_TRUE(joinsAttrChange(FCNTL_SET_STORAGE_POOL, FCNTL_RESTRIPE));
  EXPECT_FALSE(joinsAttrChange(FCNTL_RESTRIPE, FCNTL_SET_REPLICATION));
  EXPECT_FALSE(joinsAttrChange(FCNTL_SET_REPLICATION, 0));
  for (uint32_t t : {1001u, 1004u, 2001u, 2004u})
    EXPECT_TRUE(clusterOnlyRecord(t)) << t;
  for (uint32_t t : {1005u, 2000u, 2005u, 3001u})
    EXPECT_FALSE(clusterOnlyRecord(t)) << t;
}

}  // namespace
