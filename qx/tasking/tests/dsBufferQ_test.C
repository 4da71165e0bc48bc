// The data-shipping buffer queue's rules, on a queue and waiter records in
// a segment laid out in plain memory (FakeSegment.h), with two requesters
// on threads: a request that finds a waiter queues behind it even when
// its bytes are free, bytes given back go to the head of the queue first,
// and a waiter whose request does not fit holds up every later one.
#include <gtest/gtest.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/dsBufferQ.h"
#include "tests/support/Eventually.h"

namespace {

class DSBufferQTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fs.create();
    // The records hold segment words.
    SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
    SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
    qP = static_cast<dsBufferQ *>(alloc(sizeof(dsBufferQ)));
    ASSERT_NE(qP, nullptr);
    // The bookkeeping only: this test serves the queue under its own mutex.
    memset(static_cast<void *>(qP), 0, sizeof *qP);
    qP->totalBytes = qP->availBytes = 1000;
  }
  void TearDown() override
  {
    for (void *p : blocks)
      fs.unpinned().shFree(p, muGeneral);
    SharedSegmentSwizzledBase = SharedSegmentSwizzledMax = 0;
    fs.destroy();
  }
  void *alloc(size_t n)
  {
    Errno err = E_OK;
    void *p = fs.unpinned().shAlloc(static_cast<int>(n), mdPermanent, muGeneral, &err, "dsBufferQ test");
    if (p != nullptr)
      blocks.push_back(p);
    return p;
  }
  // A requester of n bytes as the module's is: at once when it may, else
  // queued on its waiter record until granted.
  void request(int32_t n, queWaiter *wP)
  {
    std::unique_lock<std::mutex> hold(m);
    if (qP->takeAtOnceM(n))
      return;
    qP->enqueueM(wP, n);
    cv.wait(hold, [&] { return wP->granted == wP->requested; });
  }
  void giveBack(int32_t n)
  {
    std::lock_guard<std::mutex> hold(m);
    qP->giveBackM(n, [&](queWaiter *wP) { woken.push_back(wP); });
    cv.notify_all();
  }
  int32_t waiters()
  {
    std::lock_guard<std::mutex> hold(m);
    return qP->nWaiters;
  }

  FakeSegment fs;
  std::vector<void *> blocks;
  dsBufferQ *qP = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::vector<queWaiter *> woken;
};

TEST_F(DSBufferQTest, RequestsAreGrantedInArrivalOrderAndNeverOvertake)
{
  auto *aP = static_cast<queWaiter *>(alloc(sizeof(queWaiter)));
  auto *bP = static_cast<queWaiter *>(alloc(sizeof(queWaiter)));
  ASSERT_NE(aP, nullptr);
  ASSERT_NE(bP, nullptr);
  request(900, nullptr);
  EXPECT_EQ(qP->availBytes, 100);
  EXPECT_EQ(qP->nAtOnce, 1);
  std::thread a([&] { request(500, aP); });
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  // 50 bytes are free, but a waiter came first.
  std::thread b([&] { request(50, bP); });
  ASSERT_TRUE(eventually([&] { return waiters() == 2; }));
  // 400 free: the head's 500 does not fit, and the small one behind it
  // waits too.
  giveBack(300);
  EXPECT_EQ(waiters(), 2);
  EXPECT_TRUE(woken.empty());
  EXPECT_EQ(qP->availBytes, 400);
  giveBack(600);
  a.join();
  b.join();
  ASSERT_EQ(woken.size(), 2u);
  EXPECT_EQ(woken[0], aP);
  EXPECT_EQ(woken[1], bP);
  EXPECT_EQ(qP->availBytes, 450);
  EXPECT_EQ(qP->nWaiters, 0);
  EXPECT_EQ(qP->nWaited, 2);
  EXPECT_TRUE(qP->headP.isNull());
  EXPECT_TRUE(qP->tailP.isNull());
  // With nobody waiting, a request that fits is granted at once again.
  request(450, nullptr);
  EXPECT_EQ(qP->availBytes, 0);
  EXPECT_EQ(qP->nAtOnce, 2);
}

}  // namespace
