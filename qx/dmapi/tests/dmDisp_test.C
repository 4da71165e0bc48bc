// A file system's disposition table: a set bit gives the type to the
// session, a clear one takes it back only from that session; removal and a
// change of owner report whether anything changed; copies leave entry 0.
#include "qx/dmapi/dmDisp.h"

#include <gtest/gtest.h>
#include <string.h>

#include "qx/dmapi/shared/dmRecords.h"

namespace {

const uint64_t A = 0x1111000000000001ull;
const uint64_t B = 0x2222000000000001ull;
const NodeAddr NodeB = NodeAddr(1);
const NodeAddr NodeC = NodeAddr(2);
const uint32_t Close = 1u << (DM_EVENT_CLOSE - 1);
const uint32_t Mount = 1u << (DM_EVENT_MOUNT - 1);
const uint32_t Read = 1u << (DM_EVENT_READ - 1);
const uint32_t Write = 1u << (DM_EVENT_WRITE - 1);

TEST(DmDisp, SettingTakingOverAndResettingTypes)
{
  dmDisp t;
  memset(static_cast<void *>(&t), 0xAB, sizeof t);
  dmDispInit(&t);
  for (const dmDispEntry &e : t.entry)
  {
    EXPECT_EQ(e.sessionId, 0u);
    EXPECT_EQ(e.owner, NodeAddr(-1));
    EXPECT_EQ(e.unused, 0u) << "the unused bytes are zero";
  }
  struct Step
  {
    const char *what;
    uint64_t sid;
    NodeAddr node;
    uint32_t events;
    uint32_t wantA, wantB;
  } steps[] = {
      {"A takes CLOSE and READ", A, NodeB, Close | Read, Close | Read, 0},
      {"B takes READ and WRITE: A keeps CLOSE", B, NodeC, Read | Write, Close, Read | Write},
      {"bits past the last event change nothing", A, NodeB, Close | 0xFF800000u, Close, Read | Write},
      {"MOUNT on a file system fills its entry", A, NodeB, Close | Mount, Close | Mount, Read | Write},
      {"an empty set takes A's types, not B's", A, NodeB, 0, 0, Read | Write},
  };
  for (const Step &s : steps)
  {
    dmDispUpdate(&t, s.sid, s.node, s.events);
    EXPECT_EQ(dmDispEventsOf(&t, A), s.wantA) << s.what;
    EXPECT_EQ(dmDispEventsOf(&t, B), s.wantB) << s.what;
  }
  EXPECT_EQ(t.entry[DM_EVENT_READ].owner, NodeC);
  EXPECT_EQ(t.entry[DM_EVENT_CLOSE].owner, NodeAddr(-1)) << "an emptied entry names no node";
  EXPECT_EQ(t.entry[0].sessionId, 0u) << "type 0 is never used";
}

TEST(DmDisp, RemovalAndANewOwnerSayWhetherTheyChangedAnything)
{
  dmDisp t;
  dmDispInit(&t);
  dmDispUpdate(&t, A, NodeB, Close | Read);
  dmDispUpdate(&t, B, NodeB, Write);
  EXPECT_TRUE(dmDispChangeNode(&t, A, NodeC));
  EXPECT_FALSE(dmDispChangeNode(&t, A, NodeC)) << "already there";
  EXPECT_EQ(t.entry[DM_EVENT_CLOSE].owner, NodeC);
  EXPECT_EQ(t.entry[DM_EVENT_WRITE].owner, NodeB) << "another session stays";
  EXPECT_TRUE(dmDispRemoveSession(&t, A));
  EXPECT_FALSE(dmDispRemoveSession(&t, A));
  EXPECT_EQ(dmDispEventsOf(&t, A), 0u);
  EXPECT_EQ(dmDispEventsOf(&t, B), Write);

  dmDisp copy;
  dmDispInit(&copy);
  t.entry[0].sessionId = 77;
  dmDispCopy(&copy, &t);
  EXPECT_EQ(copy.entry[0].sessionId, 0u) << "entry 0 is not copied";
  EXPECT_EQ(copy.entry[DM_EVENT_WRITE].sessionId, B);
  EXPECT_EQ(copy.entry[DM_EVENT_WRITE].owner, NodeB);
  EXPECT_STREQ(dmEventName(DM_EVENT_READ), "READ");
  EXPECT_STREQ(dmEventName(24), "INVALID");
}

}  // namespace
