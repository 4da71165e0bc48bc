// The cluster manager's list of hung-thread reports: one entry a node,
// replaced by its next report, gone with a report of none.
#include <gtest/gtest.h>

#include <vector>

#include "qx/cfgmgr/EEWatchDog.h"
#include "qx/cfgmgr/HungThreadReports.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

HungThreadInfo report(int node, int count)
{
  HungThreadInfo h = HungThreadInfo::empty(NodeAddr(node));
  h.hungCount = count;
  h.hangType = count > 0 ? waitCond : hangTypeUndefined;
  return h;
}

std::vector<int> listed()
{
  std::vector<int> v;
  HungThreadReports::classMutex().acquire();
  for (const HungThreadEntry *p = HungThreadReports::first(); p != nullptr; p = p->nextP)
    v.push_back(static_cast<int>(p->hti.node.value()) * 100 + p->hti.hungCount);
  HungThreadReports::classMutex().release();
  return v;
}

TEST(HungThreadReports, OneEntryPerNodeWithHungThreads)
{
  HungThreadReports::classInit();
  struct Step
  {
    int node, count;
    std::vector<int> after;  // node * 100 + count, newest first
  };
  const Step steps[] = {
    {1, 0, {}},             // none to keep
    {1, 2, {102}},
    {2, 1, {201, 102}},     // pushed at the head
    {1, 3, {201, 103}},     // replaced in place
    {1, 0, {201}},          // removed
    {3, 0, {201}},
    {2, 0, {}},
  };
  for (const Step &s : steps)
  {
    HungThreadReports::store(report(s.node, s.count));
    EXPECT_EQ(listed(), s.after) << s.node << " " << s.count;
  }
  HungThreadReports::store(report(4, 5));
  HungThreadInfo got;
  HungThreadReports::getHungThreadInfo(NodeAddr(4), &got);
  EXPECT_EQ(got.hungCount, 5);
  HungThreadReports::getHungThreadInfo(NodeAddr(5), &got);
  EXPECT_EQ(got.hungCount, 0);
  EXPECT_EQ(got.node, NodeAddr(5));
  EXPECT_EQ(got.hangType, hangTypeUndefined);
  HungThreadReports::store(report(4, 0));
  EXPECT_TRUE(listed().empty());
}

// The scanner's wait with its sleeps counted instead of slept: the scans
// come every interval rounded up to tens of seconds, and while the interval
// is 0 the steps go by uncounted until a setting starts the scans again.
struct StepClock
{
  int steps = 0;
  int zeroUntil = 0;  // steps after which the interval comes back
  int interval = 0;
};

void countStep(void *ctxP)
{
  StepClock *c = static_cast<StepClock *>(ctxP);
  c->steps++;
  eeWatchDogInterval = c->steps <= c->zeroUntil ? 0 : c->interval;
}

TEST(EEWatchDogWait, ScansComeEveryIntervalRoundedUpToTenSeconds)
{
  const int saved = eeWatchDogInterval;
  struct Case
  {
    int interval, zeroUntil;
    int slept, steps;
  };
  const Case cases[] = {
    {25, 0, 30, 3},  // 25 s: scans 30 s apart
    {10, 0, 10, 1},
    {1, 0, 10, 1},
    {90, 0, 90, 9},
    {91, 0, 100, 10},
    {25, 4, 30, 7},  // four steps at 0 count for nothing
  };
  for (const Case &k : cases)
  {
    StepClock c;
    c.interval = k.interval;
    c.zeroUntil = k.zeroUntil;
    EXPECT_EQ(EEWatchDog::waitForNextScan(countStep, &c), k.slept) << k.interval << " " << k.zeroUntil;
    EXPECT_EQ(c.steps, k.steps) << k.interval << " " << k.zeroUntil;
  }
  eeWatchDogInterval = saved;
}

}  // namespace
