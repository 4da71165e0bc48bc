// The client's waits while a mount opens an NSD whose servers are not up:
// no wait when configured so, waits in steps of the check interval up to
// the mount's budget after a fresh group formation, and one more try
// without waiting after an old failure of every server.  The sleep and the
// clock are the test's.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/nsd.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

std::vector<int> sleeps;
HiResTime fakeNow(100000u, 0u);

class NsdWaitTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    InstallDir::interfaces({"127.0.0.1", "10.0.0.1"});
    t = std::make_unique<TestCluster>();
    t->addSelf("10.0.0.1");
    server = t->add({1, "10.0.0.2", "nodeb", 2, NodeInfo::nodeDown});
    inst.script("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] && echo nsd1:0A0B0C0D11223344:generic::10.0.0.2\n"
                            "exit 0\n");
    NsdDiskConfig::classInit();
    int serves = 0;
    ASSERT_EQ(NsdDiskConfig::readConfig(&serves), E_OK);
    sleeps.clear();
    savedSleep = nsdSleepP;
    nsdSleepP = [](int s) { sleeps.push_back(s); };
    savedClock = HiResTime::clockP;
    HiResTime::clockP = [](HiResTime *p) { *p = fakeNow; };
    savedWaitConfig = nsdServerWaitConfig;
    nsdServerWaitConfig = 2;
    client.configP = NsdDiskConfig::lookupAndHold(t->cc, "nsd1");
    ASSERT_NE(client.configP, nullptr);
  }
  void TearDown() override
  {
    client.configP->clientRelease();
    nsdSleepP = savedSleep;
    HiResTime::clockP = savedClock;
    nsdServerWaitConfig = savedWaitConfig;
    NsdDiskConfig::classTerm();
    t.reset();
  }
  Errno open(NsdServerWaitNugget *n)
  {
    int64_t total = 0, start = 0;
    int ss = 0;
    return getNsdInfo(&client, &total, &start, &ss, 1, n);
  }

  InstallDir inst;
  std::unique_ptr<TestCluster> t;
  NodeInfo *server = nullptr;
  NsdClientDisk client;
  void (*savedSleep)(int) = nullptr;
  void (*savedClock)(HiResTime *) = nullptr;
  int savedWaitConfig = 2;
};

TEST_F(NsdWaitTest, NoWaitingWhenConfiguredOff)
{
  nsdServerWaitConfig = 0;
  t->cc->groupFormationTime = fakeNow;
  NsdServerWaitNugget n(static_cast<StripeGroup *>(nullptr));
  EXPECT_EQ(open(&n), 19);
  EXPECT_TRUE(sleeps.empty());
  // Without the wait flag either.
  nsdServerWaitConfig = 2;
  int64_t total = 0, start = 0;
  int ss = 0;
  EXPECT_EQ(getNsdInfo(&client, &total, &start, &ss, 0, &n), 19);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(NsdWaitTest, FreshGroupWaitsInStepsUpToTheBudget)
{
  t->cc->groupFormationTime = HiResTime(fakeNow.tv_sec - 5, 0u);
  NsdServerWaitNugget n(static_cast<StripeGroup *>(nullptr));
  EXPECT_EQ(n.checkInterval, 10);
  EXPECT_EQ(n.waitTimeForMount, 300);
  EXPECT_EQ(open(&n), 19);
  EXPECT_EQ(sleeps, std::vector<int>(30, 10));
  EXPECT_EQ(n.waitTimeForMount, 0);
  // A copy of a spent nugget waits no more.
  sleeps.clear();
  NsdServerWaitNugget copy(&n);
  EXPECT_EQ(open(&copy), 19);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(NsdWaitTest, OldFailureOfEveryServerGivesNoWait)
{
  // The group formed long ago; the only server failed 700 s ago.
  t->cc->groupFormationTime = HiResTime(fakeNow.tv_sec - 5000, 0u);
  server->lastFailure = HiResTime(fakeNow.tv_sec - 700, 0u);
  NsdServerWaitNugget n(static_cast<StripeGroup *>(nullptr));
  EXPECT_EQ(open(&n), 19);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(n.waitTimeForMount, 300);
  // A failure 100 s ago is waited for, in steps, until the budget is gone.
  server->lastFailure = HiResTime(fakeNow.tv_sec - 100, 0u);
  EXPECT_EQ(open(&n), 19);
  EXPECT_EQ(sleeps.size(), 30u);
}

}  // namespace
