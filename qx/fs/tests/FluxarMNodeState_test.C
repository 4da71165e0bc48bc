// The metanode's SAN state of a file over a segment in plain memory: the
// command protocol of the metanode's handlers (the state made when the
// file has none, pinned, the command marked; 1 while a conflicting command
// waits, the command left free; the clean-up always unpins and ends the
// command, and clears a state a failed request made), the pins that keep
// a state from being cleared, and what the revoke reads of the lease.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/tests/indBlockTestSupport.h"
#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

class FluxarMNodeStateTest : public LockMgrTest
{
 protected:
  void SetUp() override
  {
    LockMgrTest::SetUp();
    freshIndBlockTable();
    ofP = newTestOpenFile(&sg, 4712, 0);
  }
  void TearDown() override
  {
    if (ofP->lockSanMNodeState() == E_OK)
    {
      ofP->sanMNOFStateP.get()->sanMNStatePin = 0;
      ofP->doSanClearMNState();
    }
    ofP->unlockSanMNodeState();
    LockMgrTest::TearDown();
  }
  FluxarMNodeState *state()
  {
    ofP->mutex.acquire();
    FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
    ofP->mutex.release();
    return sP;
  }
  OpenFile *ofP = nullptr;
};

TEST_F(FluxarMNodeStateTest, ACommandMakesTheStateAndItsCleanUpAlwaysEndsIt)
{
  FluxarMNodeState *sP = nullptr;
  bool created = false;
  ASSERT_EQ(sanMNBeginCommand(ofP, SAN_FS_GETLOCKEDMAP, &sP, &created), E_OK);
  ASSERT_NE(sP, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(sP->sanMNState, sanEnteringActiveMap);
  EXPECT_EQ(sP->sanMNStatePin, 1);
  EXPECT_EQ(sP->sanMNCmdInProgress, 1);
  EXPECT_EQ(sP->sanMNCall, SAN_FS_GETLOCKEDMAP);
  EXPECT_EQ(ofP->sanOFState.sanState, enteringFluxarActiveMap);
  // Pinned: a clear leaves it.
  ASSERT_EQ(ofP->lockSanMNodeState(), E_OK);
  ofP->doSanClearMNState();
  EXPECT_EQ(ofP->sanMNOFStateP.get(), sP);
  ofP->unlockSanMNodeState();
  // The request failed: its clean-up clears the state it made.
  sanMNEndCommand(ofP, sP, true);
  EXPECT_EQ(state(), nullptr);
}

TEST_F(FluxarMNodeStateTest, AConflictingCommandWaitingRefusesWith1AndLeavesTheCommandFree)
{
  ASSERT_EQ(sanSetupMnodeState(ofP), E_OK);
  FluxarMNodeState *sP = state();
  ASSERT_NE(sP, nullptr);
  sanUnpinMnodeState(ofP, false);
  EXPECT_EQ(sP->sanMNStatePin, 0);
  sP->sanMNState = sanInActiveMap;
  sP->sanMNConflictCmdWaiting = 1;
  FluxarMNodeState *gotP = nullptr;
  bool created = true;
  EXPECT_EQ(sanMNBeginCommand(ofP, SAN_FS_UNLOCKMAP, &gotP, &created), E_SAN_CMD_CONFLICT);
  EXPECT_EQ(gotP, sP);
  EXPECT_FALSE(created);
  sanMNEndCommand(ofP, gotP, false);
  EXPECT_EQ(state(), sP) << "an existing state stays";
  EXPECT_EQ(sP->sanMNStatePin, 0);
  EXPECT_EQ(sP->sanMNCmdInProgress, 0);
  EXPECT_EQ(sP->sanMNCall, SAN_FS_NONE);
  // The next command runs once the conflict is gone.
  sP->sanMNConflictCmdWaiting = 0;
  ASSERT_EQ(sanMNBeginCommand(ofP, SAN_FS_SETFILESIZES, &gotP, &created), E_OK);
  EXPECT_EQ(sP->sanMNCall, SAN_FS_SETFILESIZES);
  sanMNEndCommand(ofP, gotP, true);
  EXPECT_EQ(state(), sP) << "a state in the active map is not cleared";
}

TEST_F(FluxarMNodeStateTest, TwoPinsAreUndoneOneByOneAndTheLeaseIsWhatTheRevokeReads)
{
  ASSERT_EQ(sanSetupMnodeState(ofP), E_OK);
  FluxarMNodeState *sP = state();
  FluxarMNodeState *gotP = nullptr;
  bool created = true;
  ASSERT_EQ(sanMNBeginCommand(ofP, SAN_FS_GETLOCKEDMAP, &gotP, &created), E_OK);
  EXPECT_FALSE(created);
  EXPECT_EQ(sP->sanMNStatePin, 2);
  sanMNEndCommand(ofP, gotP, true);
  EXPECT_EQ(sP->sanMNStatePin, 1);
  EXPECT_EQ(state(), sP) << "the set-up's pin still keeps it";
  HiResTime lease;
  ofP->mutex.acquire();
  EXPECT_TRUE(sanMNStateLease(ofP, &lease));
  ofP->mutex.release();
  EXPECT_TRUE(lease == *HiResTime::neverP);
  EXPECT_TRUE(sP->expired(HiResTime::now()));
  sP->latestExpirationTime = HiResTime::now() + HiResTime(60, 0);
  EXPECT_FALSE(sP->expired(HiResTime::now()));
  sanUnpinMnodeState(ofP, true);
  EXPECT_EQ(state(), nullptr) << "unpinned and still entering: cleared";
  ofP->mutex.acquire();
  EXPECT_FALSE(sanMNStateLease(ofP, &lease));
  ofP->mutex.release();
}

// A second command on the file waits with "waiting for conflicting
// fluxar command to finish" until the first has cleaned up.
TEST_F(FluxarMNodeStateTest, ASecondCommandWaitsForTheFirstsCleanUp)
{
  FluxarMNodeState *sP = nullptr;
  bool created = false;
  ASSERT_EQ(sanMNBeginCommand(ofP, SAN_FS_GETLOCKEDMAP, &sP, &created), E_OK);
  struct Second
  {
    OpenFile *ofP;
    std::atomic<int> began{0};
    int call = -1;
  } second{ofP};
  Thread *thP = newThread(
      TestThreadName,
      [](void *p) {
        auto *s = static_cast<Second *>(p);
        FluxarMNodeState *gotP = nullptr;
        bool made = true;
        EXPECT_EQ(sanMNBeginCommand(s->ofP, SAN_FS_GETLOCKEDMAP, &gotP, &made), E_OK);
        EXPECT_FALSE(made);
        s->call = gotP->sanMNCall;
        s->began = 1;
        sanMNEndCommand(s->ofP, gotP, false);
        s->began = 2;
      },
      &second);
  ASSERT_NE(thP, nullptr);
  ASSERT_TRUE(eventually([&] {
    return thP->reason != nullptr && strcmp(thP->reason, "waiting for conflicting fluxar command to finish") == 0;
  }));
  EXPECT_EQ(second.began, 0);
  EXPECT_EQ(sP->sanMNStatePin, 2) << "both commands pin the state";
  sP->sanMNState = sanInActiveMap;
  sanMNEndCommand(ofP, sP, true);
  ASSERT_TRUE(eventually([&] { return second.began == 2; }));
  EXPECT_EQ(second.call, SAN_FS_GETLOCKEDMAP);
  EXPECT_EQ(state(), sP);
  EXPECT_EQ(sP->sanMNStatePin, 0);
  EXPECT_EQ(sP->sanMNCmdInProgress, 0);
}

}  // namespace
