// The file system manager's state of one file system: its initial values
// and clean-up, the registrations of administration runs and of the file
// system check, the admission of manager operations with the quiesce, and
// the search for the manager, on a stripe group built in memory.
#include <errno.h>
#include <gtest/gtest.h>

#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

class ManagerSkeleton : public testing::Test
{
 protected:
  void SetUp() override
  {
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->myAddr = NodeAddr(1);
    sg->panicked = 0;
    mgr = sg->sgMgrDataP;
    ASSERT_NE(mgr, nullptr) << "every stripe group carries manager data";
  }
  void TearDown() override
  {
    resetSGMgrLayerCalls();
    resetSGServices();
    SGTableMutex().acquire();
    for (int &p : sg->needsExceptionProcessing)
      p = 0;
    SGTableMutex().release();
    sg->panicked = 0;
    delete sg;
  }
  void manageHere() { mgr->mgrAddr = sg->myAddr; }
  void lock() { mgr->mgrMutex.acquire(); }
  void unlock() { mgr->mgrMutex.release(); }
  int blocked()
  {
    lock();
    int n = mgr->nOpsBlockedTotal;
    unlock();
    return n;
  }
  bool raised(int exc)
  {
    SGTableMutex().acquire();
    bool r = sg->needsExceptionProcessing[exc] != 0;
    SGTableMutex().release();
    return r;
  }

  StripeGroup *sg = nullptr;
  SGMgrData *mgr = nullptr;
};

TEST_F(ManagerSkeleton, InitialValuesAndCleanupAfterResignation)
{
  EXPECT_EQ(mgr->sgP, sg);
  EXPECT_EQ(mgr->descP, &sg->sgDesc);
  EXPECT_EQ(mgr->mgrAddr, NodeAddr(-1));
  EXPECT_EQ(mgr->status, sgStateUnknown);
  EXPECT_EQ(mgr->mgrTakeover, noTakeover);
  EXPECT_EQ(mgr->quiesceLevel, -1);
  EXPECT_EQ(mgr->oldestDaemonVersion, 902);
  EXPECT_EQ(mgr->logGroupNum, -1);
  EXPECT_TRUE(mgr->logGroupDA.isNULL());
  EXPECT_EQ(mgr->spareLogFileDA, *DiskAddr96::invalidDiskAddrP);
  EXPECT_EQ(mgr->resetEFOptions, 1);
  EXPECT_EQ(mgr->llMigrRangeToRecover.inodeNum, ~0ull);
  EXPECT_EQ(mgr->llMigrRangeToRecover.snapId, -1);
  EXPECT_EQ(mgr->nOpsPendingTotal + mgr->nOpsBlockedTotal + mgr->mgrOperationInProgress, 0);
  EXPECT_EQ(mgr->dmDispP, nullptr) << "DMAPI is off";
  EXPECT_EQ(mgr->fsckP, nullptr);
  EXPECT_EQ(mgr->mounts.count, 0);

  // A manager's state after it served and resigned.
  mgr->mgrAddr = NodeAddr(-2);
  mgr->status = sgRecovered;
  mgr->quiesceLevel = 9;
  mgr->oldestDaemonVersion = 806;
  mgr->logGroupNum = 3;
  mgr->resetEFOptions = 0;
  mgr->mgrRestricted = 1;
  ASSERT_EQ(mgr->mounts.add(NodeAddr(2), 1, false, nullptr), E_OK);
  mgr->cleanup();
  EXPECT_EQ(mgr->mgrAddr, NodeAddr(-1));
  EXPECT_EQ(mgr->status, sgStateUnknown);
  EXPECT_EQ(mgr->oldestDaemonVersion, 902);
  EXPECT_EQ(mgr->logGroupNum, -1);
  EXPECT_EQ(mgr->quiesceLevel, -1);
  EXPECT_EQ(mgr->resetEFOptions, 1);
  EXPECT_EQ(mgr->mgrRestricted, 0);
  EXPECT_EQ(mgr->mounts.count, 0);

  // An operation still pending is a fault of the resignation.
  mgr->nOpsPendingTotal = 1;
  EXPECT_DEATH(mgr->cleanup(), "nOpsPendingTotal == 0");
  mgr->nOpsPendingTotal = 0;
}

TEST_F(ManagerSkeleton, ManagerMutexReportsPanicBeforeNotManager)
{
  EXPECT_EQ(mgr->acquireMgrMutex(), E_NOT_MANAGER);
  EXPECT_TRUE(mgr->mgrMutex.isLockedByCaller()) << "held whatever the result";
  mgr->releaseMgrMutex();
  sg->panicked = 1;
  EXPECT_EQ(mgr->acquireMgrMutex(), E_PANIC);
  mgr->releaseMgrMutex();
  manageHere();
  sg->panicked = 0;
  EXPECT_EQ(mgr->acquireMgrMutex(), E_OK);
  mgr->releaseMgrMutex();
  EXPECT_STREQ(SGStatusToString(sgRecovering2), "recovering_phase2");
  EXPECT_STREQ(SGStatusToString(7), "Unknown  SGStatus");
}

TEST_F(ManagerSkeleton, RunRegistrations)
{
  manageHere();
  unsigned anyMounts = 7;
  defragData first, second;
  // The role initialised, but its token domain cannot be made: the set-up
  // fails and the run stays unregistered, so that a retry is possible.
  mgr->status = sgNeedsRecovery;
  sgMgrLayerCalls.CreateTMDomain = [](StripeGroup *, int, const NodeAddr *, TokenClass **domainPP) {
    *domainPP = nullptr;
    return E_NOMEM;
  };
  EXPECT_NE(mgr->beginDefrag(&anyMounts, &first), E_OK);
  EXPECT_EQ(mgr->defragRegistered, 0);
  EXPECT_EQ(mgr->defragDataP, nullptr);
  EXPECT_EQ(mgr->nOpsPendingTotal, 0);
  EXPECT_EQ(mgr->mgrOperationInProgress, 0);

  // Initialised and recovered already.
  mgr->status = sgRecovered;
  EXPECT_EQ(mgr->beginDefrag(&anyMounts, &first), E_OK);
  EXPECT_EQ(anyMounts, 0u);
  EXPECT_EQ(mgr->beginDefrag(&anyMounts, &second), 56);
  EXPECT_EQ(mgr->defragRegistered, 1);
  EXPECT_EQ(mgr->defragDataP, &first) << "the first run's data are kept";
  EXPECT_EQ(mgr->nOpsPendingTotal, 0) << "the set-up ended its operation";
  EXPECT_EQ(mgr->mgrOperationInProgress, 0);
  mgr->endDefrag();
  EXPECT_EQ(mgr->defragRegistered, 0);
  EXPECT_EQ(mgr->defragDataP, nullptr);

  // A failed recovery is the set-up's result.
  mgr->status = sgNeedsRecovery;
  sgMgrLayerCalls.CreateTMDomain = [](StripeGroup *, int, const NodeAddr *, TokenClass **domainPP) {
    *domainPP = nullptr;
    return E_OK;
  };
  TriggerPoint::arm("RecoveryFailure", 1);
  sanRepairData san{-1};
  EXPECT_EQ(mgr->beginSanRepair(&anyMounts, &san), 225);
  EXPECT_EQ(mgr->sanRepairRegistered, 0);

  mgr->status = sgRecovered;
  EXPECT_EQ(mgr->beginFIDU(-1), E_OK);
  EXPECT_EQ(mgr->beginFIDU(-1), 56);
  mgr->endFIDU();
  EXPECT_EQ(mgr->fiduRegistered, 0);

  // On a node that is not the manager nothing registers.
  mgr->mgrAddr = NodeAddr(2);
  EXPECT_EQ(mgr->beginDefrag(&anyMounts, &first), E_NOT_MANAGER);
  EXPECT_EQ(mgr->defragDataP, nullptr);

  // File-id users without address lists.
  EXPECT_EQ(mgr->setFiduRefCount(), E_INVAL);
  mgr->resetFiduRefCount();
  EXPECT_EQ(mgr->fiduRefUseCount, 0);
}

// A recovery whose replay had nothing to do but whose log group cannot be
// assigned (the descriptor has no log files) keeps the step with its
// error, so that its report does not blame the replay.
TEST_F(ManagerSkeleton, AFailedRecoveryKeepsTheStepThatFailed)
{
  manageHere();
  unsigned anyMounts = 7;
  sgMgrLayerCalls.CreateTMDomain = [](StripeGroup *, int, const NodeAddr *, TokenClass **domainPP) {
    *domainPP = nullptr;
    return E_OK;
  };
  const struct
  {
    const char *name;
    bool trigger;
    Errno want;
    RecoveryStep step;
  } cases[] = {
    {"no log group to assign", false, 224, recoveryStepLogGroup},
    {"the recovery's trigger point", true, 225, recoveryStepNone},
  };
  for (const auto &c : cases)
  {
    mgr->status = sgNeedsRecovery;
    mgr->recoveryErr = E_OK;
    mgr->recoveryErrStep = recoveryStepNone;
    if (c.trigger)
      TriggerPoint::arm("RecoveryFailure", 1);
    sanRepairData san{-1};
    EXPECT_NE(mgr->beginSanRepair(&anyMounts, &san), E_OK) << c.name;
    EXPECT_EQ(mgr->status, sgRecoveryFailed) << c.name;
    EXPECT_EQ(mgr->recoveryErr, c.want) << c.name;
    EXPECT_EQ(mgr->recoveryErrStep, c.step) << c.name;
  }
}

TEST_F(ManagerSkeleton, FsckRegistrationAndReferences)
{
  Fsck *check = reinterpret_cast<Fsck *>(0x1000);
  Fsck *other = reinterpret_cast<Fsck *>(0x2000);
  EXPECT_EQ(mgr->getFsckReference(), nullptr);
  ASSERT_EQ(mgr->setFsckCreated(check, 1), E_OK);
  EXPECT_EQ(mgr->getFsckReference(), nullptr) << "not handed out before it is ready";
  mgr->setFsckReady(check, 1);
  EXPECT_EQ(mgr->setFsckCreated(other, 1), 56);
  EXPECT_EQ(mgr->fsckP, check);
  mgr->putFsckReference(nullptr);

  ASSERT_EQ(mgr->getFsckReference(), check);
  ASSERT_EQ(mgr->getFsckReference(), check);
  EXPECT_EQ(mgr->fsckUseCount, 2);
  std::atomic<bool> ended{false};
  Job end([&] {
    mgr->setFsckReady(check, 0);
    ended = true;
  });
  ASSERT_NE(end.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->fsckCond.condvarEventWordP) == 1; }));
  // Being removed, the check is handed out no more: a new use would keep
  // the removal waiting.
  Fsck *late = mgr->getFsckReference();
  EXPECT_EQ(late, nullptr) << "a check whose removal waits is still handed out";
  mgr->putFsckReference(late);
  mgr->putFsckReference(check);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->fsckCond.condvarEventWordP) == 1; }));
  EXPECT_FALSE(ended) << "the end waits for the second reference";
  mgr->putFsckReference(check);
  end.done.wait();
  EXPECT_TRUE(ended);
  EXPECT_EQ(mgr->fsckState, 0u);
  EXPECT_EQ(mgr->fsckP, nullptr);

  // A check that fails before it is ready unregisters.
  ASSERT_EQ(mgr->setFsckCreated(other, 1), E_OK);
  EXPECT_EQ(mgr->setFsckCreated(other, 0), E_OK);
  EXPECT_EQ(mgr->fsckState, 0u);
}

TEST_F(ManagerSkeleton, AdmissionRefusals)
{
  lock();
  EXPECT_EQ(mgr->sgm_op_start(6, 0), E_NOT_MANAGER);
  manageHere();
  sg->panicked = 1;
  EXPECT_EQ(mgr->sgm_op_start(6, 0), E_PANIC);
  sg->panicked = 0;
  // A takeover that has not begun recovery admits exclusive operations
  // only.
  mgr->mgrTakeover = takeoverNeeded;
  EXPECT_EQ(mgr->sgm_op_start(6, 0), E_NOT_MANAGER);
  EXPECT_EQ(mgr->sgm_op_start(0, 1), E_OK);
  mgr->sgm_op_end(0, 1);
  mgr->mgrTakeover = noTakeover;
  mgr->quiesceLevel = 9;
  EXPECT_EQ(mgr->sgm_op_start(8, 0), E_NOT_MANAGER) << "the manager is resigning";
  mgr->quiesceLevel = -1;
  EXPECT_EQ(mgr->nOpsPendingTotal, 0);
  EXPECT_DEATH((void)mgr->sgm_op_start(3, 1), "priorityLevel <= sgmOpPriBase");
  unlock();
  EXPECT_DEATH((void)mgr->sgm_op_start(6, 0), "mgrMutex.isLockedByCaller");
}

TEST_F(ManagerSkeleton, ExclusiveWaiterCountsAndRetestsAfterWake)
{
  manageHere();
  lock();
  ASSERT_EQ(mgr->sgm_op_start(2, 1), E_OK);
  EXPECT_EQ(mgr->sgm_op_start(6, 0), E_OK) << "an ordinary operation does not wait for it";
  mgr->sgm_op_end(6, 0);
  unlock();

  Errno got = -1;
  Job second([&] {
    lock();
    got = mgr->sgm_op_start(1, 1);
    unlock();
  });
  ASSERT_NE(second.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return blocked() == 1; })) << "a waiter is counted";
  // The file system panics while it waits: the waiter fails.
  lock();
  sg->panicked = 1;
  mgr->mgrCond.broadcast(E_OK);
  unlock();
  second.done.wait();
  EXPECT_EQ(got, E_PANIC);
  EXPECT_EQ(blocked(), 0);
  sg->panicked = 0;
  lock();
  EXPECT_EQ(mgr->mgrOperationInProgress, 1) << "the first exclusive operation still holds it";
  mgr->sgm_op_end(2, 1);
  EXPECT_EQ(mgr->mgrOperationInProgress, 0);
  unlock();
}

TEST_F(ManagerSkeleton, QuiesceHoldsLowLevelsAndLevelZeroResets)
{
  manageHere();
  lock();
  mgr->quiesceLevel = 3;
  EXPECT_EQ(mgr->sgm_op_start(5, 0), E_OK) << "a level above the quiesce is admitted";
  unlock();
  Errno got = -1;
  Job low([&] {
    lock();
    got = mgr->sgm_op_start(3, 0);
    if (got == E_OK)
      mgr->sgm_op_end(3, 0);
    unlock();
  });
  ASSERT_NE(low.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return blocked() == 1; }));
  lock();
  ASSERT_EQ(mgr->sgm_op_start(0, 0), E_OK);
  EXPECT_EQ(mgr->quiesceLevel, 0) << "a level-0 operation resets the quiesce";
  unlock();
  low.done.wait();
  EXPECT_EQ(got, E_OK) << "the level-3 waiter goes on";
  lock();
  mgr->sgm_op_end(0, 0);
  // Level 0 drained: the quiesce stops at level 5, which still has one.
  EXPECT_EQ(mgr->quiesceLevel, 5);
  mgr->sgm_op_end(5, 0);
  EXPECT_EQ(mgr->quiesceLevel, 9);
  unlock();
  EXPECT_TRUE(raised(sgExceptionQuiesceResign));
}

TEST_F(ManagerSkeleton, QuiesceWithNothingPendingResignsAtOnce)
{
  manageHere();
  lock();
  ASSERT_EQ(mgr->sgm_op_start(0, 1), E_OK);
  mgr->quiesceLevel = 0;
  mgr->sgm_op_end(0, 1);
  EXPECT_EQ(mgr->quiesceLevel, 9);
  EXPECT_EQ(mgr->nOpsPendingTotal, 0);
  unlock();
  EXPECT_TRUE(raised(sgExceptionQuiesceResign));
  EXPECT_FALSE(raised(sgExceptionQuiesceMakelog));
}

TEST_F(ManagerSkeleton, QuiesceStopsForSpareLogsWhenAllLogsAreInUse)
{
  manageHere();
  lock();
  // The one log group is in use.
  SGStatus savedStatus = mgr->status;
  mgr->status = sgRecovered;
  SGLogInfo *group = mgr->findLogInfo(1, -1, true);
  ASSERT_NE(group, nullptr);
  group->status = logInUse;
  ASSERT_EQ(mgr->sgm_op_start(0, 1), E_OK);
  mgr->quiesceLevel = 0;
  mgr->sgm_op_end(0, 1);
  EXPECT_EQ(mgr->quiesceLevel, 2);
  EXPECT_EQ(mgr->nOpsPending[2], 1) << "one pseudo-operation";
  EXPECT_EQ(mgr->nOpsPendingTotal, 1);
  unlock();
  EXPECT_TRUE(raised(sgExceptionQuiesceMakelog));
  EXPECT_FALSE(raised(sgExceptionQuiesceResign)) << "the resignation waits for the spare logs";
  // The spare logs made, the handler ends the pseudo-operation.
  lock();
  group->status = logAvailable;
  mgr->sgm_op_end(2, 0);
  EXPECT_EQ(mgr->quiesceLevel, 9);
  mgr->freeLogList();
  mgr->status = savedStatus;
  unlock();
  EXPECT_TRUE(raised(sgExceptionQuiesceResign));
}

TEST_F(ManagerSkeleton, RecoveryWait)
{
  lock();
  EXPECT_EQ(mgr->sgm_recovery_wait(sgRecovering2), E_NOTREADY);
  mgr->status = sgRecovered;
  EXPECT_EQ(mgr->sgm_recovery_wait(sgRecovering2), E_OK);
  mgr->status = sgRecoveryFailed;
  EXPECT_EQ(mgr->sgm_recovery_wait(sgRecovering2), 225);
  mgr->status = sgRecovering1;
  unlock();
  Errno got = -1;
  Job waiter([&] {
    lock();
    got = mgr->sgm_recovery_wait(sgRecovering2);
    unlock();
  });
  ASSERT_NE(waiter.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->mgrCond.condvarEventWordP) == 1; }));
  lock();
  mgr->status = sgRecovering3;
  mgr->mgrCond.broadcast(E_OK);
  unlock();
  waiter.done.wait();
  EXPECT_EQ(got, E_OK) << "past phase 2 once phase 3 is reached";
}

TEST_F(ManagerSkeleton, FindingTheManager)
{
  NodeAddr m;
  int32_t cc = 0;
  mgr->clientMutex.acquire();
  EXPECT_EQ(mgr->sgm_rpc_start(&m, &cc, 5, 0), 5) << "a final error comes back unchanged";
  sg->panicked = 1;
  EXPECT_EQ(mgr->sgm_rpc_start(&m, &cc, 0, 0), E_PANIC);
  sg->panicked = 0;
  // No cluster manager to ask.
  EXPECT_EQ(mgr->sgm_rpc_start(&m, &cc, 0, 0), E_NO_MGR);
  EXPECT_EQ(mgr->mgrChangeCount, 1) << "every query changes this node's view";
  EXPECT_EQ(mgr->querySGMgrInProgress, 0);
  // A manager this node learnt (the query to another node's cluster
  // manager is the cluster configuration's tests') is answered at once.
  mgr->mgrAddr = NodeAddr(2);
  mgr->mgrChangeCount++;
  EXPECT_EQ(mgr->sgm_rpc_start(&m, &cc, 0, 0), E_OK);
  EXPECT_EQ(m, NodeAddr(2));
  EXPECT_EQ(cc, 2);
  mgr->mgrAddr = NodeAddr(-2);
  EXPECT_EQ(mgr->sgm_rpc_start(&m, &cc, 0, 0), E_NO_MGR);
  mgr->mgrAddr = NodeAddr(2);
  mgr->clientMutex.release();

  // After 231 from the manager, wait until this node learns of another.
  Errno got = -1;
  NodeAddr gotMgr;
  int32_t gotCc = cc;
  Job retry([&] {
    mgr->clientMutex.acquire();
    got = mgr->sgm_rpc_start(&gotMgr, &gotCc, E_NOT_MANAGER, 0);
    mgr->clientMutex.release();
  });
  ASSERT_NE(retry.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->clientCond.condvarEventWordP) == 1; }));
  // A wake-up without a change leaves it waiting.
  mgr->clientMutex.acquire();
  mgr->clientCond.broadcast(E_OK);
  mgr->clientMutex.release();
  ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->clientCond.condvarEventWordP) == 1; }));
  EXPECT_EQ(got, -1);
  mgr->clientMutex.acquire();
  mgr->mgrAddr = NodeAddr(3);
  mgr->mgrChangeCount++;
  mgr->clientCond.broadcast(E_OK);
  mgr->clientMutex.release();
  retry.done.wait();
  EXPECT_EQ(got, E_OK);
  EXPECT_EQ(gotMgr, NodeAddr(3));
  EXPECT_EQ(gotCc, 3);
}

TEST_F(ManagerSkeleton, SenderCheck)
{
  NodeIncarnation sender;
  sender.addr = NodeAddr(2);
  EXPECT_EQ(mgr->sgm_rpc_mh_check(sender, 0), E_NOT_MANAGER);
  manageHere();
  sg->panicked = 1;
  EXPECT_EQ(mgr->sgm_rpc_mh_check(sender, 0), E_PANIC);
  sg->panicked = 0;
  EXPECT_EQ(mgr->sgm_rpc_mh_check(sender, 0), E_OK);
}

std::atomic<int> clearCalls{0};
DiskUID clearedUid;

TEST_F(ManagerSkeleton, ForcedUnmountDetachesTheKernelMount)
{
  SGMgrExceptionsInit();
  sgMgrKernel.clearMountInfo = [](StripeGroup *p) {
    clearedUid = p->sgUid;
    clearCalls++;
    return 0;
  };
  sg->sgUid.word[0] = 0x0A000001;
  sg->sgUid.word[1] = 0x55;
  // The kernel mount's own use and the test's; the unmount's thread holds
  // one of its own while it runs, which needs the cluster's.
  ClusterConfiguration home(0, 100);
  home.ccUseCount = 1;
  sg->homeClusterP = &home;
  sg->useCount = 2;
  sg->mountedHere = 1;
  sg->SGRaiseException(sgExceptionForcedUnmount);
  ASSERT_TRUE(eventually([&] {
    SGTableMutex().acquire();
    bool done = sg->useCount == 1 && !sg->runningExceptionProcessing[sgExceptionForcedUnmount];
    SGTableMutex().release();
    return done;
  }));
  EXPECT_EQ(sg->mountedHere, 0);
  EXPECT_EQ(clearCalls, 1);
  EXPECT_EQ(clearedUid.word[1], 0x55u);
  // Not mounted in the kernel: nothing happens.
  sg->SGRaiseException(sgExceptionForcedUnmount);
  sg->waitExceptionsIdle();
  EXPECT_EQ(clearCalls, 1);
  SGTableMutex().acquire();
  sg->useCount = 0;
  SGTableMutex().release();
  sg->homeClusterP = nullptr;
}

TEST_F(ManagerSkeleton, PanicWithoutCleanupRaisesNothing)
{
  SGTableMutex().acquire();
  sg->useCount = 1;
  SGTableMutex().release();
  sg->SGPanic(__FILE__, __LINE__, E_PANIC_NO_CLEANUP, 0, 0);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_FALSE(raised(sgExceptionLocalPanic));
  EXPECT_FALSE(raised(sgExceptionForcedUnmount));
  SGTableMutex().acquire();
  sg->useCount = 0;
  SGTableMutex().release();
}

std::atomic<int> nsdLocks{0}, nsdUnlocks{0};

// A panic on the manager's node: its exception thread closes the disks
// under the NSD table's configuration lock, gives up the manager role
// (with the panic code) and the forced unmount detaches the kernel
// mount; a second panic raises nothing more.
TEST_F(ManagerSkeleton, LocalPanicGivesUpTheManagerRole)
{
  SGMgrExceptionsInit();
  sgMgrKernel.clearMountInfo = [](StripeGroup *) { return 0; };
  const NsdClientOps savedNsd = nsdClientOps;
  nsdClientOps.lockConfig = [] { nsdLocks++; };
  nsdClientOps.unlockConfig = [] { nsdUnlocks++; };
  manageHere();
  mgr->status = sgRecovered;
  // The panic's thread holds a use of its own, which needs the cluster's.
  ClusterConfiguration home(0, 100);
  home.ccUseCount = 1;
  sg->homeClusterP = &home;
  SGTableMutex().acquire();
  sg->useCount = 1;
  SGTableMutex().release();
  sg->SGPanic(__FILE__, __LINE__, 5, 0, 0);
  ASSERT_TRUE(eventually([&] {
    SGTableMutex().acquire();
    bool done = !sg->needsExceptionProcessing[sgExceptionLocalPanic] &&
                !sg->runningExceptionProcessing[sgExceptionLocalPanic];
    SGTableMutex().release();
    return done;
  }));
  sg->waitExceptionsIdle();
  nsdClientOps = savedNsd;
  EXPECT_EQ(nsdLocks, 1);
  EXPECT_EQ(nsdUnlocks, 1);
  EXPECT_FALSE(mgr->isSGMgr());
  EXPECT_EQ(mgr->status, sgStateUnknown);
  sg->SGPanic(__FILE__, __LINE__, 6, 0, 0);
  EXPECT_FALSE(raised(sgExceptionLocalPanic));
  EXPECT_FALSE(raised(sgExceptionForcedUnmount));
  SGTableMutex().acquire();
  EXPECT_EQ(sg->useCount, 1) << "the panic's own use ended with its thread";
  sg->useCount = 0;
  SGTableMutex().release();
  sg->homeClusterP = nullptr;
}

}  // namespace
