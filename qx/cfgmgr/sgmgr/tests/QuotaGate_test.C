// The gate of the quota manager's operations on the manager node: what it
// answers in each state of the node and of the recovery, that a ready
// gate starts an operation of the caller's level, and the refusal of
// quota administration while an offline check holds the manager.
#include <gtest/gtest.h>

#include <memory>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/cfgmgr/tests/ownManagedSG.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

namespace {

class QuotaGate : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    t = std::make_unique<TestCluster>();
    t->add({12, "10.0.0.12", "self", 12, NodeInfo::nodeUp, true, true});
    t->cc->myAddr = naddr(12);
    t->add({5, "10.0.0.5", "n5", 5, NodeInfo::nodeUp, true, true});
    sg = ownManagedSG(*t, 12, &mgr);
    ASSERT_NE(sg, nullptr);
    ASSERT_NE(mgr, nullptr);
  }
  void TearDown() override
  {
    sg->homeClusterP = nullptr;
    sg.reset();
    resetSGMgrLayerCalls();
    resetSGServices();
    t.reset();
  }

  std::unique_ptr<TestCluster> t;
  std::unique_ptr<StripeGroup> sg;
  SGMgrData *mgr = nullptr;
};

TEST_F(QuotaGate, answersWithoutWaitingWhenTheQuotaManagerCannotStartHere)
{
  struct Case
  {
    const char *what;
    int manager;
    int panicked;
    SGStatus status;
    Errno want;
  } cases[] = {
      {"another node manages", 5, 0, sgRecovering1, E_NOT_MANAGER},
      {"panicked", 12, 1, sgRecovering1, E_PANIC},
      {"panicked away from the manager", 5, 1, sgRecovering1, E_PANIC},
      {"recovery failed", 12, 0, sgRecoveryFailed, E_RECOVERY_FAILED},
      {"recovered without a quota manager", 12, 0, sgRecovered, E_QUOTA_MGR_NOT_READY},
  };
  for (const Case &c : cases)
  {
    mgr->mgrAddr = naddr(c.manager);
    sg->panicked = c.panicked;
    mgr->status = c.status;
    mgr->quotasStarted = 0;
    EXPECT_EQ(mgr->quotaMgrOpStart(QuotaOpClient), c.want) << c.what;
    EXPECT_EQ(mgr->nOpsPendingTotal, 0) << c.what;
  }
  sg->panicked = 0;
}

TEST_F(QuotaGate, aReadyGateStartsAnOperationAtTheCallersLevel)
{
  mgr->status = sgRecovered;
  mgr->quotasStarted = 1;
  for (int level : {QuotaOpAdmin, QuotaOpClient, QuotaOpUsage})
  {
    ASSERT_EQ(mgr->quotaMgrOpStart(level), E_OK) << level;
    EXPECT_EQ(mgr->nOpsPending[level], 1) << level;
    mgr->mgrMutex.acquire();
    mgr->sgm_op_end(level, 0);
    mgr->mgrMutex.release();
    EXPECT_EQ(mgr->nOpsPending[level], 0) << level;
  }
  // A quota manager that started wins over a failed state word.
  mgr->status = sgRecoveryFailed;
  ASSERT_EQ(mgr->quotaMgrOpStart(QuotaOpClient), E_OK);
  mgr->mgrMutex.acquire();
  mgr->sgm_op_end(QuotaOpClient, 0);
  mgr->mgrMutex.release();
}

TEST_F(QuotaGate, quotaAdministrationIsRefusedDuringAnOfflineCheck)
{
  mgr->status = sgRecovered;
  mgr->offlineFsckActive = 1;
  EXPECT_EQ(mgr->setupForQuotaOnline(0), E_OFFLINE_CHECK);
  EXPECT_EQ(mgr->mgrOperationInProgress, 0) << "the exclusive operation ended";
  EXPECT_EQ(mgr->nOpsPendingTotal, 0);
  mgr->offlineFsckActive = 0;
}

}  // namespace
