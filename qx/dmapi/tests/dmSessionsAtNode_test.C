// The session registry over a segment's unpinned pool: list order and
// links through removals, lookups by status, resuming a session, the
// clean-up countdown and its ticks, the node session list's order,
// takeover answers.
#include "qx/dmapi/dmSessionsAtNode.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const uint32_t kNodeA = 0x0ACA0701u, kNodeB = 0x0ACA0702u;
const int32_t kTicks = 25;             // the clean-up ticks
const int32_t kInactive = kTicks + 1;  // a countdown not running

class DmSessionsAtNodeTest : public ::testing::Test
{
 protected:
  void SetUp() override { fs.create(); }
  void TearDown() override
  {
    dmSessionsAtNode::destroy(regP);
    fs.destroy();
  }
  void make(std::initializer_list<uint64_t> sids, bool remote = true)
  {
    for (uint64_t sid : sids)
    {
      const std::string info = "info-" + std::to_string(sid);
      if (regP == nullptr)
      {
        Errno err = E_OK;
        regP = dmSessionsAtNode::create(sid, info.c_str(), 0, kNodeA, remote, kInactive, dmSessValid, &err);
        ASSERT_EQ(err, E_OK);
      }
      else
        ASSERT_EQ(regP->AddSessionToList(sid, info.c_str(), 0, kNodeA, remote, kInactive, dmSessValid), E_OK);
    }
  }
  // The ids from the front and, checking every link, from the back.
  std::vector<uint64_t> order() const
  {
    std::vector<uint64_t> fwd, back;
    for (dmSessInfo *p = regP->firstSession.get(); p != nullptr; p = p->next.get())
      fwd.push_back(p->sid.get());
    for (dmSessInfo *p = regP->lastSession.get(); p != nullptr; p = p->prev.get())
      back.insert(back.begin(), p->sid.get());
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(static_cast<size_t>(regP->dmNumSessions), fwd.size());
    return fwd;
  }
  dmSessInfo *rec(uint64_t sid) const
  {
    dmSessInfo *p = nullptr;
    (void)regP->GetSessInfoP(sid, &p, dmSessAnyStatus);
    return p;
  }

  FakeSegment fs;
  dmSessionsAtNode *regP = nullptr;
};

TEST_F(DmSessionsAtNodeTest, RemovalsAtEitherEndAndInTheMiddleKeepTheLinks)
{
  make({1, 2, 3, 4, 5});
  EXPECT_EQ(order(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  uint32_t reg = 9;
  EXPECT_EQ(regP->RemoveSessionFromList(1, kNodeA, &reg), E_OK);
  EXPECT_EQ(reg, 0u);
  EXPECT_EQ(regP->RemoveSessionFromList(3, kNodeA, nullptr), E_OK);
  EXPECT_EQ(regP->RemoveSessionFromList(5, kNodeA, nullptr), E_OK);
  EXPECT_EQ(order(), (std::vector<uint64_t>{2, 4}));
  // Another owner's or an unknown id: nothing removed.
  EXPECT_EQ(regP->RemoveSessionFromList(2, kNodeB, nullptr), E_INVAL);
  EXPECT_EQ(regP->RemoveSessionFromList(7, kNodeA, nullptr), E_INVAL);
  EXPECT_EQ(regP->RemoveSessionFromList(2, kNodeA, nullptr), E_OK);
  EXPECT_EQ(regP->RemoveSessionFromList(4, kNodeA, nullptr), E_OK);
  EXPECT_EQ(order(), std::vector<uint64_t>{});
  EXPECT_EQ(regP->firstSession.get(), nullptr);
  EXPECT_EQ(regP->lastSession.get(), nullptr);
  ASSERT_EQ(regP->AddSessionToList(8, "again", 0, kNodeA, true, kInactive, dmSessValid), E_OK);
  EXPECT_EQ(order(), std::vector<uint64_t>{8});
}

TEST_F(DmSessionsAtNodeTest, RecordsAreLocalOrPlainAndLookupsGoByStatus)
{
  make({1}, false);
  make({2}, true);
  EXPECT_EQ(rec(1)->isLocal, 1u);
  EXPECT_NE(dmSessionsAtNode::localOf(rec(1)), nullptr);
  EXPECT_EQ(rec(2)->isLocal, 0u);
  EXPECT_EQ(dmSessionsAtNode::localOf(rec(2)), nullptr);
  rec(1)->status = dmSessDeleted;
  dmSessInfo *p = nullptr;
  EXPECT_EQ(regP->GetSessInfoP(1, &p, dmSessValid), E_INVAL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(regP->GetSessInfoP(1, &p, dmSessAnyStatus), E_OK);
  EXPECT_EQ(p, rec(1));
  uint32_t node = 0;
  EXPECT_EQ(regP->GetNodeAddr(1, &node), E_INVAL);
  EXPECT_EQ(regP->GetNodeAddr(2, &node), E_OK);
  EXPECT_EQ(node, kNodeA);
  // A string past the field is cut with its NUL.
  const std::string longInfo(300, 'x');
  ASSERT_EQ(regP->AddSessionToList(3, longInfo.c_str(), 0, kNodeA, true, kInactive, dmSessValid), E_OK);
  EXPECT_EQ(strlen(rec(3)->sessInfo), static_cast<size_t>(DM_SESSION_INFO_FIELD - 1));
}

TEST_F(DmSessionsAtNodeTest, ResumingTakesFailedSessionsAndRefusesAnotherOwnersValidOne)
{
  make({1, 2, 3});
  struct Out
  {
    uint32_t reg = 7, wasRecovering = 7, oldNode = 7, changed = 0;
  };
  char info[DM_SESSION_INFO_FIELD];

  // Valid and owned by another node: 22, nothing changes.
  Out o;
  strcpy(info, "new");
  EXPECT_EQ(regP->ResumeSession(1, kNodeB, info, 0, &o.reg, &o.wasRecovering, &o.oldNode, &o.changed, kTicks),
            E_INVAL);
  EXPECT_EQ(rec(1)->node, kNodeA);
  EXPECT_STREQ(rec(1)->sessInfo, "info-1");
  EXPECT_EQ(o.changed, 0u);

  // Failed, kept information: the stored string comes back, the owner moves.
  regP->updateSessionState(kNodeA, dmSessFailed, kTicks);
  EXPECT_EQ(rec(2)->cleanupTicks, kTicks);  // the countdown started
  rec(2)->regformount = 1;
  o = Out();
  strcpy(info, "other");
  EXPECT_EQ(regP->ResumeSession(2, kNodeB, info, 1, &o.reg, &o.wasRecovering, &o.oldNode, &o.changed, kTicks),
            E_OK);
  EXPECT_STREQ(info, "info-2");
  EXPECT_EQ(o.reg, 1u);
  EXPECT_EQ(o.oldNode, kNodeA);
  EXPECT_EQ(o.wasRecovering, 0u);
  EXPECT_EQ(o.changed, 1u);
  EXPECT_EQ(rec(2)->status, dmSessValid);
  EXPECT_EQ(rec(2)->node, kNodeB);
  EXPECT_EQ(rec(2)->cleanupTicks, kInactive);

  // Recover, a new string: stored, a change, and it was recovering.
  rec(3)->status = dmSessRecover;
  o = Out();
  strcpy(info, "fresh");
  EXPECT_EQ(regP->ResumeSession(3, kNodeB, info, 0, &o.reg, &o.wasRecovering, &o.oldNode, &o.changed, kTicks),
            E_OK);
  EXPECT_STREQ(rec(3)->sessInfo, "fresh");
  EXPECT_EQ(o.wasRecovering, 1u);
  EXPECT_EQ(o.changed, 1u);

  // Valid and owned by the caller: re-registered, no change.
  o = Out();
  strcpy(info, "fresh");
  EXPECT_EQ(regP->ResumeSession(3, kNodeB, info, 0, &o.reg, &o.wasRecovering, &o.oldNode, &o.changed, kTicks),
            E_OK);
  EXPECT_EQ(o.changed, 0u);
  EXPECT_EQ(o.oldNode, kNodeB);
  // Unknown: 22.
  EXPECT_EQ(regP->ResumeSession(9, kNodeB, info, 0, &o.reg, &o.wasRecovering, &o.oldNode, &o.changed, kTicks),
            E_INVAL);
}

TEST_F(DmSessionsAtNodeTest, ACountdownThatRunsIsNotRestarted)
{
  make({1});
  regP->updateSessionState(kNodeA, dmSessDown, kTicks);
  EXPECT_EQ(rec(1)->cleanupTicks, kTicks);
  rec(1)->cleanupTicks = 4;  // counting down
  regP->updateSessionState(kNodeA, dmSessFailed, kTicks);
  EXPECT_EQ(rec(1)->cleanupTicks, 4);
  EXPECT_EQ(rec(1)->status, dmSessFailed);
  regP->updateSessionState(kNodeB, dmSessDown, kTicks);  // not its owner
  EXPECT_EQ(rec(1)->status, dmSessFailed);
}

// The session manager's tick: only running countdowns go down, and a
// session leaves on the tick its count falls below 1, whichever place it
// has in the list; the last one leaving empties the registry.
TEST_F(DmSessionsAtNodeTest, TheManagersTickExpiresOnlySessionsWhoseCountRunsOut)
{
  make({1, 2, 3, 4});
  rec(1)->cleanupTicks = 1;
  rec(2)->cleanupTicks = 2;
  rec(3)->node = kNodeB;
  rec(3)->cleanupTicks = 1;
  dmSessionLocatorAndInfo expired[4] = {};
  int32_t n = -1;
  regP->handleSessionMgrCleanupTimeoutTick(kInactive, expired, &n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(expired[0].sid.get(), 1u);
  EXPECT_EQ(expired[0].node, kNodeA);
  EXPECT_EQ(std::string(expired[0].info, 6), "info-1");
  EXPECT_EQ(expired[1].sid.get(), 3u);
  EXPECT_EQ(expired[1].node, kNodeB);
  EXPECT_EQ(order(), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(rec(2)->cleanupTicks, 1);
  EXPECT_EQ(rec(4)->cleanupTicks, kInactive);

  regP->handleSessionMgrCleanupTimeoutTick(kInactive, expired, &n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(expired[0].sid.get(), 2u);
  EXPECT_EQ(order(), (std::vector<uint64_t>{4}));
  // A live session never counts.
  for (int i = 0; i < 3 * kTicks; i++)
  {
    regP->handleSessionMgrCleanupTimeoutTick(kInactive, expired, &n);
    EXPECT_EQ(n, 0);
  }
  EXPECT_EQ(rec(4)->cleanupTicks, kInactive);
}

// A node's own tick counts down and reports each change, but removes
// nothing, even past 0: only the session manager gives a session up.
TEST_F(DmSessionsAtNodeTest, ANodesTickCountsDownAndRemovesNothing)
{
  make({1, 2, 3}, false);
  rec(1)->cleanupTicks = 1;
  rec(1)->status = dmSessRecover;
  rec(3)->cleanupTicks = kTicks;
  dmRecoverySessInfo changed[3] = {};
  int32_t n = -1;
  regP->handleSessionNodeCleanupTimeoutTick(kInactive, changed, &n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(changed[0].sid.get(), 1u);
  EXPECT_EQ(changed[0].cleanupTicks, 0);
  EXPECT_EQ(changed[0].state, dmSessRecover);
  EXPECT_EQ(changed[1].sid.get(), 3u);
  EXPECT_EQ(changed[1].cleanupTicks, kTicks - 1);
  regP->handleSessionNodeCleanupTimeoutTick(kInactive, changed, &n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(rec(1)->cleanupTicks, -1);
  EXPECT_EQ(rec(2)->cleanupTicks, kInactive);
  EXPECT_EQ(order(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(DmSessionsAtNodeTest, TheNodeSessionListPutsRegisteredSessionsFirst)
{
  make({1, 2, 3});
  ASSERT_EQ(regP->SetMountDisp(2, 1, kNodeA, nullptr), E_OK);
  EXPECT_EQ(regP->SetMountDisp(2, 1, kNodeB, nullptr), E_INVAL);
  dmSessionLocatorAndInfo e[3];
  memset(e, 0xEE, sizeof e);
  int32_t total = 3, numReg = -1;
  regP->GetAllSessRegAndNotRegForMount(&total, &numReg, e);
  EXPECT_EQ(numReg, 1);
  EXPECT_EQ(e[0].sid.get(), 2u);
  EXPECT_EQ(e[1].sid.get(), 3u);
  EXPECT_EQ(e[2].sid.get(), 1u);
  EXPECT_EQ(std::string(e[0].info, 8), std::string("info-2\0\0", 8));
  EXPECT_EQ(e[0].infoEnd[0], 0);
  EXPECT_EQ(e[0].cleanupTicks, kInactive);

  dmSessionLocator loc[3];
  int32_t n = -1;
  regP->GetAllSessRegForMount(&n, loc);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(loc[0].sid.get(), 2u);
  EXPECT_EQ(loc[0].node, kNodeA);

  uint64_t sids[3];
  uint32_t count = 2;
  EXPECT_EQ(regP->GetAllSid(sids, &count), E_INVAL);  // room for two of three
  count = 3;
  EXPECT_EQ(regP->GetAllSid(sids, &count), E_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(sids[2], 3u);
}

TEST_F(DmSessionsAtNodeTest, FailedSessionsGoToRecoveryAndTakeoverListsTheLiveOnes)
{
  make({1, 2, 3});
  rec(2)->node = kNodeB;
  regP->updateSessionState(kNodeA, dmSessDown, kTicks);
  dmRecoverySessInfo r[3];
  int32_t n = -1;
  regP->GetAllFailedSessForNode(&n, r, kNodeA);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(r[0].sid.get(), 1u);
  EXPECT_EQ(r[1].sid.get(), 3u);
  EXPECT_EQ(r[0].state, dmSessRecover);
  EXPECT_STREQ(r[1].info, "info-3");
  EXPECT_EQ(rec(1)->status, dmSessRecover);
  // A second ask finds none: they are recovering already.
  regP->GetAllFailedSessForNode(&n, r, kNodeA);
  EXPECT_EQ(n, 0);

  rec(3)->status = dmSessDeleted;
  regP->dmTakeoverQuery(r, &n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(r[0].sid.get(), 1u);
  EXPECT_EQ(r[0].state, dmSessRecover);
  EXPECT_EQ(r[1].sid.get(), 2u);
  EXPECT_EQ(r[1].state, dmSessValid);
}

}  // namespace
