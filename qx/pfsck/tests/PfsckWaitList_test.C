// The clients waiting to send their results: served newest first, a node
// that is sending or already waits refused, a full list refused rather
// than overrun, and failed nodes taken out.
#include <gtest/gtest.h>

#include "qx/pfsck/PfsckWaitList.h"

namespace {

const NodeAddr waiterA(0x01000001), waiterB(0x01000002), waiterC(0x01000003), noWaiter;

TEST(PfsckWaitList, TheNewestWaiterGoesFirst)
{
  Errno err = E_INVAL;
  PfsckWaitList w(&err);
  ASSERT_EQ(err, E_OK);
  // A ships; B and then C ask.
  ASSERT_EQ(w.queue(waiterB, waiterA), E_OK);
  ASSERT_EQ(w.queue(waiterC, waiterA), E_OK);
  EXPECT_EQ(w.queue(waiterA, waiterA), E_INVAL);
  EXPECT_EQ(w.queue(waiterB, noWaiter), E_INVAL);
  EXPECT_EQ(w.lastIndex(), 1);
  EXPECT_EQ(w.dequeue(noWaiter), waiterC);
  EXPECT_EQ(w.dequeue(noWaiter), waiterB);
  EXPECT_EQ(w.dequeue(noWaiter), noWaiter);
  // A named node comes out from the middle; the later ones move down.
  ASSERT_EQ(w.queue(waiterA, noWaiter), E_OK);
  ASSERT_EQ(w.queue(waiterB, noWaiter), E_OK);
  ASSERT_EQ(w.queue(waiterC, noWaiter), E_OK);
  EXPECT_EQ(w.dequeue(waiterB), waiterB);
  EXPECT_EQ(w.dequeue(waiterB), noWaiter);
  EXPECT_EQ(w.at(1), waiterC);
  EXPECT_EQ(w.lastIndex(), 1);
}

TEST(PfsckWaitList, AFullListRefusesAndFailedNodesGo)
{
  Errno err = E_INVAL;
  PfsckWaitList w(&err);
  ASSERT_EQ(err, E_OK);
  for (int i = 0; i < PfsckWaitList::MaxWaiters; i++)
    ASSERT_EQ(w.queue(NodeAddr(0x02000000 + i), noWaiter), E_OK) << i;
  EXPECT_EQ(w.queue(waiterA, noWaiter), E_NOMEM);
  EXPECT_EQ(w.lastIndex(), PfsckWaitList::MaxWaiters - 1);
  // Every node with an odd number is down; 0x02000004 goes by name.
  w.cleanFailed(NodeAddr(0x02000004), [](NodeAddr n) { return (n.value() & 1) == 0; });
  EXPECT_EQ(w.lastIndex(), PfsckWaitList::MaxWaiters / 2 - 2);
  EXPECT_EQ(w.at(0), NodeAddr(0x02000000));
  EXPECT_EQ(w.at(2), NodeAddr(0x02000006));
  EXPECT_EQ(w.dequeue(NodeAddr(0x02000003)), noWaiter);
}

}  // namespace
