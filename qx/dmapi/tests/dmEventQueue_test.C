// A session's event queue: order, delivery lengths and fills, status
// changes and counters.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "qx/dmapi/dmEventQueue.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/shared/dmIdentifiers.h"
#include "qx/dmapi/tests/dmTestSupport.h"

namespace {

dmToken tokenNo(uint32_t n)
{
  return dmTokenOf(0x0A000001, ((uint64_t)0x6955B900 << 32) + 2 * n);  // even
}

// A namespace event with a 4-byte name (message of 96 + 16 + 4 bytes).
void addNamesp(dmEventQueue &q, uint32_t type, uint32_t n, bool repost = false,
               dmEventStatus status = EV_INACTIVE)
{
  dmNamespEventImage img{};
  img.base.type = type;
  img.base.token = tokenNo(n);
  img.handle1 = dmTestFileHandle(n);
  img.handle2 = dmInvalidFileHandle;
  img.name1Len = 4;
  dmEventElement ev;
  ASSERT_EQ(ev.importData(&img, sizeof(img), false), E_OK);
  ASSERT_EQ(q.AddElementToQ(ev, reinterpret_cast<const uint8_t *>("abc"), 4, 1, status, repost), E_OK);
}

void addMount(dmEventQueue &q, uint32_t n)
{
  dmMountEventImage img{};
  img.base.type = DM_EVENT_MOUNT;
  img.base.token = tokenNo(n);
  img.handle1 = img.handle2 = img.rootHandle = dmTestFileHandle(n);
  img.name1Len = 3;
  dmEventElement ev;
  ASSERT_EQ(ev.importData(&img, sizeof(img), false), E_OK);
  ASSERT_EQ(q.AddElementToQ(ev, reinterpret_cast<const uint8_t *>("/m"), 3, 1, EV_INACTIVE, false), E_OK);
}

std::vector<dmToken> order(const dmEventQueue &q)
{
  std::vector<dmToken> v;
  for (const dmEventQueueElement *elP = q.head(); elP != nullptr; elP = elP->next)
    v.push_back(elP->event.token());
  return v;
}

const uint32_t CREATE_MSG = 96 + 16 + 4;  // 116, then a gap of 4

TEST(DmEventQueue, MountEventsGoFirstNewestFirst)
{
  dmEventQueue q;
  addNamesp(q, DM_EVENT_CREATE, 1);
  addMount(q, 2);
  addMount(q, 3);
  std::vector<dmToken> want = {tokenNo(3), tokenNo(2), tokenNo(1)};
  EXPECT_EQ(order(q), want);
  EXPECT_EQ(q.numOnQueue(), 3);
  EXPECT_EQ(q.numInactive(), 3);
  EXPECT_EQ(q.numSync(), 3);
}

TEST(DmEventQueue, DeliveryLengths)
{
  dmEventQueue q;
  for (uint32_t n = 1; n <= 5; n++)
    addNamesp(q, DM_EVENT_CREATE, n);
  uint32_t len = 0;
  EXPECT_EQ(q.GetGetEventsLen(0, 10, &len), 1);  // the first counts even when it does not fit
  EXPECT_EQ(len, CREATE_MSG);
  EXPECT_EQ(q.GetGetEventsLen(0, 2 * CREATE_MSG + 4, &len), 2);
  EXPECT_EQ(len, 2 * CREATE_MSG + 4);
  EXPECT_EQ(q.GetGetEventsLen(0, 2 * CREATE_MSG + 3, &len), 1);
  EXPECT_EQ(q.GetGetEventsLen(3, 1, &len), 3);  // maxLen not consulted
  EXPECT_EQ(len, 3 * CREATE_MSG + 8);
  EXPECT_EQ(q.GetGetEventsLen(9, 1, &len), 5);
}

uint64_t linkOfThird(bool final)
{
  dmEventQueue q;
  for (uint32_t n = 1; n <= 5; n++)
    addNamesp(q, DM_EVENT_CREATE, n);
  uint32_t len = 0;
  int count = q.GetGetEventsLen(3, 0, &len);
  std::vector<uint8_t> buf(len);
  q.FillGetEventsBuf(count, buf.data(), final);
  EXPECT_EQ(q.numInactive(), 2);
  EXPECT_EQ(q.numOutstanding(), 3);
  EXPECT_EQ(q.numReceived(), 3);
  dmEventMsg third;
  memcpy(&third, buf.data() + 2 * (CREATE_MSG + 4), sizeof(third));
  EXPECT_EQ(third.type, (uint32_t)DM_EVENT_CREATE);
  return third.link;
}

TEST(DmEventQueue, OnlyAFinalFillEndsTheChain)
{
  EXPECT_EQ(linkOfThird(false), CREATE_MSG + 4);
  EXPECT_EQ(linkOfThird(true), 0u);
}

TEST(DmEventQueue, DeliveryKeepsOnlyEventsThatWaitForAnAnswer)
{
  dmEventQueue q;
  addNamesp(q, DM_EVENT_POSTCREATE, 1);
  addNamesp(q, DM_EVENT_CREATE, 2);
  uint32_t len = 0;
  int count = q.GetGetEventsLen(0, 4096, &len);
  ASSERT_EQ(count, 2);
  std::vector<uint8_t> buf(len);
  q.FillGetEventsBuf(count, buf.data(), true);
  ASSERT_EQ(q.numOnQueue(), 1);
  EXPECT_TRUE(q.head()->event.token() == tokenNo(2));
  EXPECT_EQ(q.head()->status, EV_VALID);
  EXPECT_EQ(q.numReceived(), 2);
  EXPECT_EQ(q.numSync(), 1);
  dmEventMsg first;
  memcpy(&first, buf.data(), sizeof(first));
  EXPECT_TRUE(first.token == dmInvalidToken);
}

TEST(DmEventQueue, UndoingADeliveryNeedsNoRightsHeld)
{
  dmEventQueue q;
  addNamesp(q, DM_EVENT_CREATE, 1, false, EV_VALID);
  addNamesp(q, DM_EVENT_CREATE, 2, false, EV_VALID);
  q.GetEventQueueElement(tokenNo(2), EV_VALID)->rights.numAR = 1;
  q.changeStatus(tokenNo(1));
  q.changeStatus(tokenNo(2));
  q.changeStatus(tokenNo(9));  // unknown: nothing
  EXPECT_EQ(q.GetEventQueueElement(tokenNo(1), EV_ANY)->status, EV_INACTIVE);
  EXPECT_EQ(q.GetEventQueueElement(tokenNo(2), EV_ANY)->status, EV_VALID);
  EXPECT_EQ(q.numInactive(), 1);
  EXPECT_EQ(q.numOutstanding(), 1);
  EXPECT_EQ(q.GetEventQueueElement(tokenNo(1), EV_VALID), nullptr);
}

TEST(DmEventQueue, AllTokensReportsMoreThanItStores)
{
  dmEventQueue q;
  for (uint32_t n = 1; n <= 3; n++)
    addNamesp(q, DM_EVENT_CREATE, n, false, EV_VALID);
  addNamesp(q, DM_EVENT_CREATE, 4);  // inactive: not outstanding
  dmToken tokens[3] = {};
  EXPECT_EQ(q.GetAllTokens(tokens, 2), 3u);
  EXPECT_TRUE(tokens[0] == tokenNo(1));
  EXPECT_TRUE(tokens[1] == tokenNo(2));
  EXPECT_TRUE(tokens[2] == dmNoToken);
}

TEST(DmEventQueue, AMoveKeepsTheRepostedCounts)
{
  dmEventQueue from, to;
  addNamesp(from, DM_EVENT_CREATE, 1, true, EV_VALID);
  addNamesp(to, DM_EVENT_CREATE, 2, true, EV_VALID);
  dmEventQueueElement *elP = from.GetEventQueueElement(tokenNo(1), EV_VALID);
  from.RemoveThisElementFromQ(elP);
  from.noteMovedOut();
  EXPECT_EQ(from.numReposted(), 0);
  to.MoveElementToQ(elP);
  EXPECT_EQ(to.numReposted(), 2);
  EXPECT_EQ(to.numMovedIn(), 1);
  EXPECT_EQ(to.numAdded(), 2);
  to.RemoveThisElementFromQ(elP);
  delete elP;
  EXPECT_EQ(to.numReposted(), 1);
  EXPECT_EQ(to.numOnQueue(), 1);
  EXPECT_EQ(to.numOutstanding(), 1);
}

TEST(DmEventQueue, RefusedEventsAreNotQueued)
{
  dmEventQueue q;
  dmNamespEventImage img{};
  img.base.type = DM_EVENT_CREATE;
  img.name1Len = 4;
  dmEventElement ev;
  ASSERT_EQ(ev.importData(&img, sizeof(img), false), E_OK);
  EXPECT_EQ(q.AddElementToQ(ev, nullptr, 4, 1, EV_INACTIVE, false), E_INVAL);
  EXPECT_EQ(q.numOnQueue(), 0);
  EXPECT_EQ(q.numAdded(), 0);
}

}  // namespace
