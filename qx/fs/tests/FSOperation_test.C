// An operation's context: the stripe group it uses, the blocks it holds in
// its six slots and what it gives back; the thread's operation context.
#include <errno.h>
#include <gtest/gtest.h>

#include <thread>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/tests/bufTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

class OperationTest : public BufferCacheTest
{
 public:
  void SetUp() override
  {
    BufferCacheTest::SetUp();
    sg.formatted = 1;
    sg.sgOpen = 1;
    sg.fsP = &fileSystem;
    sg.localSGId = 1;
    // A stripe group in use keeps its home cluster in use.
    ccP = new ClusterConfiguration(0, 100);
    ccP->ccUseCount = 1;
    sg.homeClusterP = ccP;
  }
  void TearDown() override
  {
    sg.homeClusterP = nullptr;
    BufferCacheTest::TearDown();
    delete ccP;
  }
  ClusterConfiguration *ccP = nullptr;
};

// The operations a kernel request runs see the context of the kernel call
// that sent it, which the mailbox worker keeps in its thread word: what
// they send on to a metanode carries it, and a data-management call's
// clear is a punch.
TEST(OperationContext, AKernelRequestsOperationsSeeItsCallersContext)
{
  Thread *thP = Thread::currentThP();
  ASSERT_NE(thP, nullptr);
  const uintptr_t saved = thP->getThGbl(MBW_CALLER_CONTEXT);
  thP->setThGbl(MBW_CALLER_CONTEXT, 5);
  EXPECT_EQ(threadOpContext(), 5);
  // A job's start resets the word to -1: no caller.
  thP->setThGbl(MBW_CALLER_CONTEXT, static_cast<uintptr_t>(-1));
  EXPECT_EQ(threadOpContext(), unknownOp);
  setThreadOpContext(2);
  EXPECT_EQ(thP->getThGbl(MBW_CALLER_CONTEXT), 2u);
  // A thread without a descriptor keeps one of its own.
  std::thread other([] {
    EXPECT_EQ(threadOpContext(), unknownOp);
    setThreadOpContext(3);
    EXPECT_EQ(threadOpContext(), 3);
  });
  other.join();
  EXPECT_EQ(threadOpContext(), 2);
  thP->setThGbl(MBW_CALLER_CONTEXT, saved);
}

TEST_F(OperationTest, StripeGroupUseIsRefusedUnlessMountedAndSound)
{
  struct Case
  {
    const char *what;
    void (*spoil)(StripeGroup &);
    Errno want;
  };
  const Case cases[] = {
    {"unformatted", [](StripeGroup &s) { s.formatted = 0; }, E_STALE},
    {"closed", [](StripeGroup &s) { s.sgOpen = 0; }, E_STALE},
    {"not mounted", [](StripeGroup &s) { s.fsP = nullptr; }, E_STALE},
    {"panicked", [](StripeGroup &s) { s.panicked = 1; }, E_PANIC},
  };
  {
    FSOperation op;
    EXPECT_EQ(op.CheckSGUse(nullptr), E_STALE);
  }
  for (const Case &c : cases)
  {
    sg.formatted = 1;
    sg.sgOpen = 1;
    sg.fsP = &fileSystem;
    sg.panicked = 0;
    c.spoil(sg);
    FSOperation op;
    EXPECT_EQ(op.CheckSGUse(&sg), c.want) << c.what;
    EXPECT_EQ(op.sgP, nullptr) << c.what;
    EXPECT_EQ(sg.useCount, 1) << c.what;
  }
  sg.formatted = 1;
  sg.sgOpen = 1;
  sg.fsP = &fileSystem;
  sg.panicked = 0;
  {
    FSOperation op;
    EXPECT_EQ(op.CheckSGUse(&sg), E_OK);
    EXPECT_EQ(sg.useCount, 2);
  }
  // The operation's end ends its use.
  EXPECT_EQ(sg.useCount, 1);
}

TEST_F(OperationTest, SlotsHoldSixBlocksAndReuseTheLowestFreedOne)
{
  BufferDesc *b[7];
  for (int i = 0; i < 7; i++)
    b[i] = bound(10 + i);
  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
    for (int i = 0; i < 6; i++)
      ASSERT_EQ(op.acquireBuffer(10 + i, lm_ro, fileP, 0), E_OK) << i;
    EXPECT_EQ(op.nBuffs, 6);
    EXPECT_EQ(op.activeBuff, 5);
    EXPECT_EQ(op.bgP, b[5]);
    EXPECT_EQ(op.bufLock, lm_ro);

    // A block the operation holds only becomes active again.
    ASSERT_EQ(op.acquireBuffer(12, lm_ro, fileP, 0), E_OK);
    EXPECT_EQ(op.nBuffs, 6);
    EXPECT_EQ(op.activeBuff, 2);

    // Releasing the active slot makes the lowest slot in use active.
    op.releaseBuffer(0, lm_nl);
    EXPECT_EQ(op.nBuffs, 5);
    EXPECT_EQ(op.activeBuff, 0);
    EXPECT_EQ(op.bgP, b[0]);
    // The freed slot is the one the next block takes.
    ASSERT_EQ(op.acquireBuffer(16, lm_ro, fileP, 0), E_OK);
    EXPECT_EQ(op.activeBuff, 2);
    EXPECT_EQ(op.fsBuffTab[2].dataBlockNum, 16);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)op.acquireBuffer(12, lm_ro, fileP, 0), "fsbP != __null");
    op.relAllBuffers(0);
    EXPECT_EQ(op.nBuffs, 0);
    EXPECT_EQ(op.activeBuff, -1);
    EXPECT_EQ(op.bgP, nullptr);
  }
  // Every block lock went with the operation: each block is free for xw.
  for (BufferDesc *d : b)
  {
    d->mutex.acquire();
    int got = lm_nl;
    EXPECT_EQ(d->bufLk.lock_pelix_m(d, lm_xw, &got, LK_NOWAIT, 0), E_OK);
    d->mutex.release();
    d->bufLk.unlock_pelix(d, lm_xw);
    release(d);
  }
}

TEST_F(OperationTest, AKeptModeHandsTheBlockOutAndAnUncachedOneIsRefused)
{
  BufferDesc *bdP = bound(3);
  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
    ASSERT_EQ(op.acquireBuffer(3, lm_xw, fileP, 0), E_OK);
    op.releaseBuffer(0, lm_ro);
    EXPECT_EQ(op.nBuffs, 0);
    EXPECT_EQ(op.bufLock, lm_nl);
    // The destructor finds nothing held although the block stays locked.
  }
  bdP->mutex.acquire();
  int got = lm_nl;
  EXPECT_EQ(bdP->bufLk.lock_pelix_m(bdP, lm_xw, &got, LK_NOWAIT, 0), E_WOULDBLOCK);
  bdP->mutex.release();
  bdP->bufLk.unlock_pelix(bdP, lm_ro);

  // A descriptor that is no longer cached: 2, the slot stays free, the
  // lock is given back.
  bdP->cached = 0;
  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
    EXPECT_EQ(op.acquireBuffer(3, lm_xw, fileP, 0), KovaErrno(ENOENT));
    EXPECT_EQ(op.nBuffs, 0);
    EXPECT_EQ(op.activeBuff, -1);
    EXPECT_EQ(op.fsBuffTab[0].dataBlockNum, -1);
  }
  bdP->cached = 1;
  bdP->mutex.acquire();
  EXPECT_EQ(bdP->bufLk.lock_pelix_m(bdP, lm_xw, &got, LK_NOWAIT, 0), E_OK);
  bdP->mutex.release();
  bdP->bufLk.unlock_pelix(bdP, lm_xw);
  release(bdP);
}

TEST_F(OperationTest, DestroyingAnOperationThatHoldsABlockStopsTheDaemon)
{
  BufferDesc *bdP = bound(4);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
    {
      FSOperation op;
      (void)op.CheckSGUse(&sg);
      (void)op.acquireBuffer(4, lm_ro, fileP, 0);
    },
    "bgP == __null");
  release(bdP);
}

// A block lock that answers that the daemon is going away (307) has given
// the descriptor's mutex up; when it cannot be had again (another thread
// holds it) the lookup's hold is left as it is, never dropped without the
// mutex. (In a child: the shut-down flag stays set.)
TEST_F(OperationTest, ABlockLockThatEndsWithTheDaemonLeavesTheDescriptorAlone)
{
  BufferDesc *bdP = bound(4);
  const int holds = bdP->getHoldCount();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      ObjTypeCallbackTab[objTypeData].changeToken = [](CacheObj *cP, LkObj *, int, int, int *) -> Errno {
        // The token fetch lost the mutex to a thread that keeps it.
        cP->mutex.release();
        cP->mutex.lockWord = 0x10;
        return E_DAEMON_DEATH;
      };
      bdP->bufLk.new_token_mode = lm_nl;
      fileP->sgP = &sg;
      DaemonShuttingDown = 1;
      BufferDesc *gotP = nullptr;
      int lm = lm_ro;
      const Errno err = fileP->acquireBuffer(4, &gotP, &lm, 0);
      _exit(err == E_DAEMON_DEATH && gotP == nullptr && lm == lm_nl && bdP->getHoldCount() == holds + 1 ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
  release(bdP);
}

}  // namespace
