// A region's pins: an in-use wait lasts until the last unpin wakes it, or
// the file system is panicked; an unpin with no waiter takes no mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "qx/fs/alloc/tests/regionTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

Regions *waitT = nullptr;
std::atomic<int> passed{0};

int waiters()
{
  waitT->map.allocMutex.acquire();
  int w = waitT->map.regionWait.waitCount;
  waitT->map.allocMutex.release();
  return w;
}

TEST(AllocRegionCacheTest, PinsHoldOffInUseWaitsUntilTheUnpin)
{
  Regions t(1);
  waitT = &t;
  passed = 0;
  Errno err = E_OK;
  std::unique_ptr<StripeGroup> sgP(new StripeGroup("fs1", nullptr, &err));
  ASSERT_EQ(err, E_OK);
  StripeGroup &sg = *sgP;
  sg.panicked = 0;
  t.map.sgP = &sg;
  AllocRegion *r = t.r(0);
  r->cached = 1;
  t.map.allocMutex.acquire();
  r->waitForInUse();  // no pin: at once
  // With nobody waiting an unpin leaves the alloc mutex alone (here held
  // by this very thread, which taking it again would assert).
  r->pin();
  r->unpin(0);
  t.map.allocMutex.release();

  r->pin();
  r->pin();
  ASSERT_NE(newThread(TestThreadName, [](void *) {
              waitT->map.allocMutex.acquire();
              waitT->r(0)->waitForInUse();
              waitT->map.allocMutex.release();
              passed++;
            }, nullptr),
            nullptr);
  ASSERT_TRUE(eventually([] { return waiters() == 1; }));
  r->unpin();
  EXPECT_EQ(passed, 0) << "one pin is left";
  t.map.allocMutex.acquire();
  r->unpin(1);
  t.map.allocMutex.release();
  ASSERT_TRUE(eventually([] { return passed == 1; }));

  r->pin();
  sg.panicked = 1;
  t.map.allocMutex.acquire();
  r->waitForInUse();  // pinned, but the file system is panicked
  t.map.allocMutex.release();
  r->unpin();
  EXPECT_DEATH(r->unpin(), "inUseCount > 0");
  r->cached = 0;
  t.map.sgP = nullptr;
  waitT = nullptr;
}

}  // namespace
