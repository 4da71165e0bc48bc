// The admission of administration programs on a stripe group built in
// memory: the conflict table's answers (run, wait, refuse) with the
// messages a tool sees, the restricted-mount and suspended refusals, and
// waiters that re-scan the table when a program ends.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

class RunPermission : public testing::Test
{
 protected:
  void SetUp() override
  {
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
  }
  void TearDown() override { delete sg; }
  int count(int kind)
  {
    sg->cmdConflictMutex.acquire();
    int n = updateExecutingProgramCount(sg, kind, 0);
    sg->cmdConflictMutex.release();
    return n;
  }
  // A program of the kind counted as running, whatever the table says of
  // the others (they may have started on another path).
  void running(int kind)
  {
    sg->cmdConflictMutex.acquire();
    (void)updateExecutingProgramCount(sg, kind, 1);
    sg->cmdConflictMutex.release();
  }
  int waiters() { return sleepersOn(&sg->cmdConflictCond.condvarEventWordP); }

  StripeGroup *sg = nullptr;
};

TEST_F(RunPermission, TheTableAnswersWithTheLowestConflictingKind)
{
  const std::string refused = "Terminating because conflicting program ";
  struct Case
  {
    const char *what;
    std::vector<int> running;
    int asking;
    Errno err;
    std::string text;  // what the tool prints; empty: nothing
  } cases[] = {
    {"a second mount", {RunReqMount}, RunReqMount, E_BUSY, refused + "mount is running.\n"},
    {"two free-space reports", {RunReqQxdf}, RunReqQxdf, E_OK, ""},
    {"restore beside any other program", {RunReqQxdf}, RunReqQxrestorefs, E_BUSY, refused + "qxdf is running.\n"},
    {"change disk beside add disk", {RunReqQxadddisk}, RunReqQxchdisk, E_BUSY, refused + "qxadddisk is running.\n"},
    {"the lowest refusing kind is named", {RunReqQxrpldisk, RunReqQxadddisk}, RunReqQxchdisk, E_BUSY,
     refused + "qxadddisk is running.\n"},
    {"a refusal wins over a wait", {RunReqUnmount, RunReqQxadddisk}, RunReqQxchdisk, E_BUSY,
     refused + "qxadddisk is running.\n"},
    {"nothing running", {}, RunReqQxcrfs, E_OK, ""},
    {"quota on beside change disk", {RunReqQxchdisk}, RunReqQxquotaon, E_OK, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    for (int kind : c.running)
      running(kind);
    CmdToolPeer tool;
    EXPECT_EQ(getPermissionToRun(sg, tool.fd(), c.asking), c.err);
    EXPECT_EQ(tool.text(), c.text);
    if (c.err == E_OK)
      relPermissionToRun(sg, tool.fd(), c.asking);
    for (int kind : c.running)
      relPermissionToRun(sg, -1, kind);
    for (int kind = 0; kind < RRMax; kind++)
      ASSERT_EQ(count(kind), 0) << kind;
  }
}

TEST_F(RunPermission, RestrictedAndSuspendedRefuseBeforeTheTable)
{
  SGMgrData *mgr = SGMgrData::of(sg);
  ASSERT_NE(mgr, nullptr);
  mgr->mgrRestricted = 1;
  sg->quiesceExternal = 1;
  struct Case
  {
    int asking;
    Errno err;
    std::string text;
  } cases[] = {
    // Restricted comes first, so the control command is refused too.
    {RunReqQxfsctl, E_BUSY, "Unable to run qxfsctl while the file system is mounted in restricted mode.\n"},
    {RunReqQxchfs, E_BUSY, "Unable to run qxchfs while the file system is mounted in restricted mode.\n"},
    // A free-space report passes on to the suspended check.
    {RunReqQxdf, E_BUSY, "Unable to run qxdf while the file system is suspended.\n"},
  };
  for (const Case &c : cases)
  {
    CmdToolPeer tool;
    EXPECT_EQ(getPermissionToRun(sg, tool.fd(), c.asking), c.err) << c.asking;
    EXPECT_EQ(tool.text(), c.text);
  }
  mgr->mgrRestricted = 0;
  EXPECT_EQ(getPermissionToRun(sg, -1, RunReqQxfsctl), E_OK) << "only the control command runs while suspended";
  EXPECT_EQ(getPermissionToRun(sg, -1, RunReqMount), E_BUSY);
  relPermissionToRun(sg, -1, RunReqQxfsctl);
  sg->quiesceExternal = 0;
  for (int kind = 0; kind < RRMax; kind++)
    EXPECT_EQ(count(kind), 0) << kind;
}

// Change file system facing restripe and delete: the wait is announced
// once, naming the lower kind, and lasts until both have ended; then the
// start is announced.
TEST_F(RunPermission, AWaiterRescansAndStartsWhenAllItWaitsForHaveEnded)
{
  running(RunReqQxrestripefs);
  running(RunReqQxdelfs);
  CmdToolPeer tool;
  std::atomic<int> result{-1};
  Job asker([&] { result = getPermissionToRun(sg, tool.fd(), RunReqQxchfs); });
  ASSERT_NE(asker.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  relPermissionToRun(sg, -1, RunReqQxrestripefs);
  // Woken, it finds the delete still running and sleeps again.
  ASSERT_TRUE(eventually([&] { return waiters() == 1 && count(RunReqQxrestripefs) == 0; }));
  EXPECT_EQ(result, -1);
  relPermissionToRun(sg, -1, RunReqQxdelfs);
  asker.done.wait();
  EXPECT_EQ(result, E_OK);
  EXPECT_EQ(count(RunReqQxchfs), 1);
  EXPECT_EQ(tool.text(), "Unable to start because conflicting program qxrestripefs is running.  Waiting until it "
                         "completes.\nqxchfs is finished waiting.  Starting execution now.\n");
  relPermissionToRun(sg, -1, RunReqQxchfs);
}

// A waiter that finds a refusing kind once its wait ends gives up without
// the start message.
TEST_F(RunPermission, AWaiterThatMeetsARefusingKindGivesUp)
{
  // Change disk waits for unmount and is refused by add disk.
  ASSERT_EQ(getPermissionToRun(sg, -1, RunReqUnmount), E_OK);
  CmdToolPeer tool;
  std::atomic<int> result{-1};
  Job asker([&] { result = getPermissionToRun(sg, tool.fd(), RunReqQxchdisk); });
  ASSERT_NE(asker.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  // An add disk counted meanwhile (admitted here, it would have waited
  // for the unmount too).
  running(RunReqQxadddisk);
  relPermissionToRun(sg, -1, RunReqUnmount);
  asker.done.wait();
  EXPECT_EQ(result, E_BUSY);
  EXPECT_EQ(count(RunReqQxchdisk), 0);
  EXPECT_EQ(tool.text(), "Unable to start because conflicting program unmount is running.  Waiting until it "
                         "completes.\nTerminating because conflicting program qxadddisk is running.\n");
  relPermissionToRun(sg, -1, RunReqQxadddisk);
}

TEST_F(RunPermission, NamesOfTheKinds)
{
  EXPECT_STREQ(RunRequesterName(RunReqMount), "mount");
  EXPECT_STREQ(RunRequesterName(RunReqQxfsckOnline), "qxfsck -o");
  EXPECT_STREQ(RunRequesterName(RunReqFileset), "qxls/cr/del/link/unlink/chfileset");
  EXPECT_STREQ(RunRequesterName(RunReqQxperf), "qxperf");
  EXPECT_STREQ(RunRequesterName(RRMax), "?");
  // The diagonal as the table has it.
  EXPECT_EQ(actionsMatrix[RunReqMount][RunReqMount], 2);
  EXPECT_EQ(actionsMatrix[RunReqQxchfs][RunReqQxchfs], 1);
  EXPECT_EQ(actionsMatrix[RunReqQxchdisk][RunReqQxchdisk], 2);
  EXPECT_EQ(actionsMatrix[RunReqQxdf][RunReqQxdf], 0);
}

TEST_F(RunPermission, ReleasingMoreThanGrantedStopsTheDaemon)
{
  EXPECT_DEATH(relPermissionToRun(sg, -1, RunReqQxdf), "executingPgmsCounts");
}

}  // namespace
