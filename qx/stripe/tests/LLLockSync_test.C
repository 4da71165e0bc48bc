// The arbitration between node recovery and record-range locks on a file
// system manager: its transitions, who waits for whom (observed asleep on
// the object's condition with the wait's text, not guessed from a pause),
// the release of recovery waiters by a panic, and the dump.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "qx/stripe/LLLockSync.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

std::string dumped(const LLLockSync &s)
{
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  FILE *old = dprintfSetDumpFile(f);
  s.dump();
  dprintfSetDumpFile(old);
  fclose(f);
  std::string out(text, len);
  free(text);
  return out;
}

// The job's thread sleeps on a condition in a wait named `text`.
bool asleepWith(const Job &j, const char *text)
{
  return j.thP != nullptr && j.thP->waitCond != nullptr && j.thP->reason != nullptr &&
         strcmp(j.thP->reason, text) == 0;
}

class LLLockSyncTest : public ::testing::Test
{
 protected:
  LLLockSync s;
  NodeAddr dests[4];
  int n = -1, count = -1;
};

TEST_F(LLLockSyncTest, ARecoveryWaitsForAHeldRangeLockToBeReleased)
{
  EXPECT_EQ(dumped(s), "  llLockSync: recovery none, ll lock none, recovery count 0\n");
  s.llRepairPrepare(nullptr, dests, 4, &n, &count);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(s.lockStatus(), LLLockSync::llPrepairing);
  // Being prepared does not hold a recovery up, and shows as "???".
  EXPECT_EQ(dumped(s), "  llLockSync: recovery none, ll lock ???, recovery count 0\n");
  s.llRepairLockSet();
  EXPECT_EQ(s.lockStatus(), LLLockSync::llLocked);

  Job recovery([&] { s.nodeRecoveryBegin(); });
  ASSERT_NE(recovery.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return asleepWith(recovery, "Log recovery waiting for ll range lock release"); }));
  EXPECT_EQ(s.recoveryStatus(), LLLockSync::lrWaiting);
  EXPECT_EQ(dumped(s), "  llLockSync: recovery waiting, ll lock locked, recovery count 0\n");
  s.llRepairLockUnset();
  recovery.done.wait();
  EXPECT_EQ(s.recoveryStatus(), LLLockSync::lrRunning);
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(dumped(s), "  llLockSync: recovery running, ll lock none, recovery count 1\n");
  s.nodeRecoveryEnd();
  EXPECT_EQ(s.recoveryStatus(), LLLockSync::lrNone);
}

TEST_F(LLLockSyncTest, WhileARecoveryRunsNoRangeLockIsPreparedOrSet)
{
  s.nodeRecoveryBegin();
  std::atomic<int> got{-1};
  Job prepare([&] {
    int c = -1, k = -1;
    NodeAddr d[1];
    s.llRepairPrepare(nullptr, d, 1, &k, &c);
    got = c;
  });
  Job dests2([&] {
    int c = -1, k = -1;
    NodeAddr d[1];
    s.getMountDests(nullptr, d, 1, &k, &c);
  });
  ASSERT_NE(prepare.start(), nullptr);
  ASSERT_NE(dests2.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return asleepWith(prepare, "LLLockSync waiting for pending recovery to complete"); }));
  ASSERT_TRUE(eventually([&] { return asleepWith(dests2, "LLLockSync waiting for pending recovery to complete"); }));
  EXPECT_EQ(s.lockStatus(), LLLockSync::llNone);
  s.nodeRecoveryEnd();
  prepare.done.wait();
  dests2.done.wait();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(s.lockStatus(), LLLockSync::llPrepairing);

  // Prepared, then a recovery begins: the lock is not set until it ends.
  s.nodeRecoveryBegin();
  Job set([&] { s.llRepairLockSet(); });
  ASSERT_NE(set.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return asleepWith(set, "ll range lock waiting for pending recovery to complete"); }));
  s.nodeRecoveryEnd();
  set.done.wait();
  EXPECT_EQ(s.lockStatus(), LLLockSync::llLocked);
  s.llRepairLockUnset();
}

// A range lock that failed on a node waits for that node's recovery to
// begin, not to end; the next preparation then waits for the end.
TEST_F(LLLockSyncTest, AFailedAttemptWaitsForTheRecoveryToBegin)
{
  s.llRepairPrepare(nullptr, dests, 4, &n, &count);
  s.llRepairLockUnset();
  Job wait([&] { s.llRepairWaitForRecovery(count); });
  ASSERT_NE(wait.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return asleepWith(wait, "ll range lock waiting for node recovery to run"); }));
  EXPECT_EQ(s.lockStatus(), LLLockSync::llRecovWait);
  EXPECT_EQ(dumped(s), "  llLockSync: recovery none, ll lock recovWait, recovery count 0\n");
  s.nodeRecoveryBegin();
  wait.done.wait();
  EXPECT_EQ(s.lockStatus(), LLLockSync::llNone);
  EXPECT_EQ(s.recoveryStatus(), LLLockSync::lrRunning);
  Job again([&] { s.llRepairPrepare(nullptr, dests, 4, &n, &count); });
  ASSERT_NE(again.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return asleepWith(again, "LLLockSync waiting for pending recovery to complete"); }));
  s.nodeRecoveryEnd();
  again.done.wait();
  EXPECT_EQ(count, 1);
  s.llRepairLockUnset();
}

TEST_F(LLLockSyncTest, APanicReleasesTheWaitersForARecovery)
{
  s.getMountDests(nullptr, dests, 4, &n, &count);
  Job wait([&] { s.waitForRecovery(count); });
  ASSERT_NE(wait.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return asleepWith(wait, "ll range lock waiting for node recovery to run"); }));
  s.wakeupWaitersOnPanic();
  wait.done.wait();
  EXPECT_EQ(s.recoveryStatus(), LLLockSync::lrNone);
  EXPECT_EQ(s.lockStatus(), LLLockSync::llNone);
  EXPECT_EQ(s.count(), 1);
}

}  // namespace
