// The step table of a parallel scan and the arithmetic that cuts a scan
// into steps: the order steps are handed out in, a step given back by a
// failed node handed out before new ones, the panic error, the table's
// error, and a waiter released when the last step ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "qx/disk/tests/diskTestSupport.h"
#include "qx/pfsck/ParallelWork.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

const NodeAddr nodeA(0x01000001), nodeB(0x01000002), nodeC(0x01000003);

TEST(PfsckSteps, InodesAreCutIntoAboutOneStepANodeOfWholeInodeBlocks)
{
  struct Case
  {
    int64_t nInodes;
    int32_t perBlock, others;
    int64_t blocks, blocksPerStep, perStep, steps;
  };
  const Case cases[] = {
      {1000, 32, 2, 32, 11, 352, 3},
      {1000, 32, 0, 32, 32, 1024, 1},
      {1024, 32, 3, 32, 8, 256, 4},
      {33, 32, 5, 2, 1, 32, 2},
      {0, 32, 2, 0, 0, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.nInodes << " inodes, " << c.others << " other nodes");
    PfsckStepPlan p;
    ASSERT_EQ(pfsckPlanSteps(c.nInodes, c.perBlock, c.others, &p), E_OK);
    EXPECT_EQ(p.inodeBlocks, c.blocks);
    EXPECT_EQ(p.blocksPerStep, c.blocksPerStep);
    EXPECT_EQ(p.inodesPerStep, c.perStep);
    EXPECT_EQ(p.nSteps, c.steps);
  }
  PfsckStepPlan p;
  ASSERT_EQ(pfsckPlanSteps(1000, 32, 2, &p), E_OK);
  const int64_t want[][2] = {{0, 351}, {352, 703}, {704, 999}};
  for (int64_t k = 0; k < 3; k++)
  {
    int64_t first = 0, last = 0;
    ASSERT_TRUE(pfsckStepRange(p, 1000, k, &first, &last));
    EXPECT_EQ(first, want[k][0]);
    EXPECT_EQ(last, want[k][1]);
  }
  int64_t first = 0, last = 0;
  EXPECT_FALSE(pfsckStepRange(p, 1000, 3, &first, &last));
  EXPECT_FALSE(pfsckStepRange(p, 1000, -1, &first, &last));
  EXPECT_EQ(first, -1);
  EXPECT_EQ(pfsckPlanSteps(-1, 32, 2, &p), E_INVAL);
  EXPECT_EQ(pfsckPlanSteps(1000, 0, 2, &p), E_INVAL);
  EXPECT_EQ(pfsckPlanSteps(1000, 32, -1, &p), E_INVAL);
}

TEST(ParallelWork, StepsGoOutInOrderUntilNoneIsLeft)
{
  ParallelWork w;
  ASSERT_EQ(w.init(nullptr, 0, 3), E_OK);
  int step = 9;
  for (int want = 0; want < 3; want++)
  {
    ASSERT_EQ(w.getStep(nodeA, &step, 0), E_OK);
    EXPECT_EQ(step, want);
  }
  EXPECT_EQ(w.getStep(nodeA, &step, 0), 2);
  EXPECT_EQ(step, -1);
  EXPECT_EQ(w.getNWorkers(), 3);
  for (int s = 0; s < 3; s++)
    EXPECT_TRUE(w.endStep(nodeA, s, E_OK, 0));
  EXPECT_EQ(w.waitWorkers(), 0);
  EXPECT_EQ(w.getError(), E_OK);
  EXPECT_EQ(w.getNWorkers(), 0);
  // A step no node holds, or held by another node, ends nothing.
  EXPECT_FALSE(w.endStep(nodeA, 1, E_OK, 0));
  EXPECT_EQ(w.getNStepsCompleted(), 3);
  EXPECT_EQ(w.init(nullptr, -1, 3), E_INVAL);
  EXPECT_EQ(w.init(nullptr, 0, -1), E_INVAL);
}

TEST(ParallelWork, AStepGivenBackGoesOutBeforeNewOnesAndIsWaitedFor)
{
  ParallelWork w;
  ASSERT_EQ(w.init(nullptr, 10, 4), E_OK);
  int step = -1;
  ASSERT_EQ(w.getStep(nodeA, &step, 0), E_OK);
  ASSERT_EQ(w.getStep(nodeB, &step, 0), E_OK);
  EXPECT_EQ(step, 11);
  EXPECT_FALSE(w.endStep(nodeA, 11, E_OK, 0));
  w.handleNodeFailure(0, nodeB);
  EXPECT_EQ(w.getNWorkers(), 1);
  EXPECT_EQ(w.waitWorkers(), 1);
  ASSERT_EQ(w.getStep(nodeC, &step, 0), E_OK);
  EXPECT_EQ(step, 11);
  ASSERT_EQ(w.getStep(nodeC, &step, 0), E_OK);
  EXPECT_EQ(step, 12);

  // Every node that is not up gives its steps back at once.
  bool (*saved)(NodeAddr) = ParallelWork::nodeUpP;
  ParallelWork::nodeUpP = [](NodeAddr n) { return !(n == nodeC); };
  w.handleNodeFailure(0, NodeAddr());
  ParallelWork::nodeUpP = saved;
  EXPECT_EQ(w.getNWorkers(), 1);
  int got[2];
  ASSERT_EQ(w.getStep(nodeA, &got[0], 0), E_OK);
  ASSERT_EQ(w.getStep(nodeA, &got[1], 0), E_OK);
  EXPECT_EQ(std::min(got[0], got[1]), 11);
  EXPECT_EQ(std::max(got[0], got[1]), 12);
  ASSERT_EQ(w.getStep(nodeA, &step, 0), E_OK);
  EXPECT_EQ(step, 13);
  EXPECT_EQ(w.getStep(nodeA, &step, 0), 2);
}

TEST(ParallelWork, ThePanicErrorLeavesTheStepOpenAndTheLastErrorStays)
{
  ParallelWork w;
  ASSERT_EQ(w.init(nullptr, 0, 3), E_OK);
  int step = -1;
  ASSERT_EQ(w.getStep(nodeA, &step, 0), E_OK);
  EXPECT_TRUE(w.endStep(nodeA, 0, ParallelWork::PanicErr, 0));
  EXPECT_EQ(w.getNStepsCompleted(), 0);
  EXPECT_EQ(w.getError(), E_OK);
  ASSERT_EQ(w.getStep(nodeB, &step, 0), E_OK);
  EXPECT_EQ(step, 0);
  int s1 = -1, s2 = -1;
  ASSERT_EQ(w.getStep(nodeB, &s1, 0), E_OK);
  ASSERT_EQ(w.getStep(nodeB, &s2, 0), E_OK);
  EXPECT_TRUE(w.endStep(nodeB, 0, E_OK, 0));
  EXPECT_TRUE(w.endStep(nodeB, s1, E_IO, 0));
  EXPECT_TRUE(w.endStep(nodeB, s2, 7, 0));
  EXPECT_EQ(w.getError(), 7);
  EXPECT_EQ(w.waitWorkers(), 0);
}

TEST(ParallelWork, AWaiterGoesOnWhenTheLastStepEndsOrTheFileSystemIsPanicked)
{
  ParallelWork w;
  ASSERT_EQ(w.init(nullptr, 0, 2), E_OK);
  int a = -1, b = -1;
  ASSERT_EQ(w.getStep(nodeA, &a, 0), E_OK);
  ASSERT_EQ(w.getStep(nodeB, &b, 0), E_OK);
  std::atomic<int> answer{-1};
  Job waiter([&] { answer = w.waitWorkers(); });
  waiter.start();
  EXPECT_TRUE(w.endStep(nodeA, a, E_OK, 0));
  // One step is still out: the waiter cannot have gone on.
  EXPECT_EQ(answer.load(), -1);
  EXPECT_TRUE(w.endStep(nodeB, b, E_OK, 0));
  waiter.done.wait();
  EXPECT_EQ(answer.load(), 0);

  diskTestEnvironment();
  Errno err = E_OK;
  StripeGroup *sgP = new StripeGroup("fs1", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(w.init(sgP, 0, 3), E_OK);
  ASSERT_EQ(w.getStep(nodeA, &a, 0), E_OK);
  sgP->panicked = 1;
  EXPECT_EQ(w.waitWorkers(), 0);
  EXPECT_EQ(w.getError(), ParallelWork::PanicErr);
  EXPECT_EQ(w.getNStepsCompleted(), 3);
  sgP->panicked = 0;
}

}  // namespace
