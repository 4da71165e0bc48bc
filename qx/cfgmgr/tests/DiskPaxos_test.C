// Disk Paxos in one process: every node's quorum disks are views of
// Paxos areas in memory (MemPaxosDisk.h), which a test can take away from
// one node (a partition) or change under it.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qx/cfgmgr/DiskPaxos.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/cfgmgr/tests/MemPaxosDisk.h"

namespace {

// Quorum nodes 1 and 2 (the voters, each with its ballot file) and
// `nTb` tiebreaker disks, their areas prepared with the voters in slots 0
// and 1.
class DiskPaxosTest : public ::testing::Test
{
 protected:
  void build(int nTb, int nodes = 2)
  {
    nMemPaxosAreas = nodes + nTb;
    for (int a = 0; a < nMemPaxosAreas; a++)
    {
      areas.push_back(std::make_unique<MemPaxosArea>());
      memset(areas[a]->data, 0, PAXOS_DATA_SIZE);
      for (int s = 0; s < PAXOS_VOTERS; s++)
        encodePaxosSector(PaxosSector::fresh(s < nodes ? s + 1 : -1), areas[a]->data + s * PAXOS_SECTOR_SIZE);
    }
    for (int n = 1; n <= nodes; n++)
    {
      auto px = std::make_unique<DiskPaxos>(n);
      std::vector<PaxosDisk *> voters, tbs;
      for (int a = 0; a < nMemPaxosAreas; a++)
      {
        bool file = a < nodes;
        auto *d = new MemPaxosDisk(areas[a].get(), n, file ? PaxosDisk::kindFile : PaxosDisk::kindTiebreaker,
                              file ? "Node" + std::to_string(a + 1) : "tb" + std::to_string(a - nodes + 1));
        (file ? voters : tbs).push_back(d);
      }
      ASSERT_EQ(px->setDisks(voters.data(), static_cast<int>(voters.size()), tbs.data(),
                             static_cast<int>(tbs.size()), 1),
                E_OK);
      nodesPx.push_back(std::move(px));
    }
  }
  DiskPaxos &node(int n) { return *nodesPx[n - 1]; }
  MemPaxosDisk &disk(int n, int a) { return *static_cast<MemPaxosDisk *>(node(n).disks[a]); }
  // The committed votes of `instance` on every area, by voter.
  std::vector<int32_t> committedVotes(int32_t instance)
  {
    std::vector<int32_t> out;
    for (auto &a : areas)
      for (int s = 0; s < PAXOS_VOTERS; s++)
      {
        PaxosSector sec = a->sector(s);
        if (sec.nn != -1 && sec.committed.seq == instance)
          out.push_back(sec.committed.vote);
      }
    return out;
  }

  int nMemPaxosAreas = 0;
  std::vector<std::unique_ptr<MemPaxosArea>> areas;
  std::vector<std::unique_ptr<DiskPaxos>> nodesPx;
};

// Node 2 runs a whole decision between two of node 1's write passes:
// after its first pending write (phase 1), its second (phase 2) and its
// commit.  Both end with one decision; a vote node 1 had accepted before
// node 2 came is the one decided.
TEST_F(DiskPaxosTest, TwoCandidatesAtOnceConvergeOnOneDecision)
{
  struct Case
  {
    int after;
    int32_t winner;
  } cases[] = {{1, 2}, {2, 1}, {3, 1}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE("node 2 after write pass " + std::to_string(c.after));
    areas.clear();
    nodesPx.clear();
    build(1);
    int32_t w2 = -5, r2 = -5, i2 = -5;
    Errno e2 = E_OK;
    MemPaxosDisk &last = disk(1, nMemPaxosAreas - 1);
    last.afterWrite = [&](int writes) {
      if (writes == c.after)
        e2 = node(2).diskPaxos(-1, 2, &w2, &r2, &i2);
    };
    int32_t w1 = -5, r1 = -5, i1 = -5;
    ASSERT_EQ(node(1).diskPaxos(-1, 1, &w1, &r1, &i1), E_OK);
    ASSERT_EQ(e2, E_OK);
    EXPECT_EQ(w1, c.winner);
    EXPECT_EQ(w2, c.winner);
    EXPECT_EQ(i1, 0);
    EXPECT_EQ(i2, 0);
    for (int32_t v : committedVotes(0))
      EXPECT_EQ(v, c.winner);
    // Asked again, both see the decision at once.
    int writes = last.writes;
    ASSERT_EQ(node(1).diskPaxos(-1, 1, &w1, &r1, &i1), E_OK);
    EXPECT_EQ(w1, c.winner);
    EXPECT_EQ(last.writes, writes);
  }
}

// Node 1 accepted a vote for node 2 in phase 2 and went away before it
// committed: asked again, it proposes that vote, not itself.
TEST_F(DiskPaxosTest, APendingVoteIsProposedAgain)
{
  build(1);
  for (auto &a : areas)
  {
    PaxosSector s = a->sector(0);
    s.pending = DBlock{2, 0, PaxosBallot{1, 0}, PaxosBallot{1, 0}};
    encodePaxosSector(s, a->data);
  }
  int32_t w = -5, r = -5, i = -5;
  ASSERT_EQ(node(1).diskPaxos(-1, 1, &w, &r, &i), E_OK);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(i, 0);
  // Its new ballot is above the one it used before.
  PaxosSector mine = areas[2]->sector(0);
  EXPECT_EQ(mine.pending.mbal, (PaxosBallot{1, 1}));
  EXPECT_EQ(mine.committed.vote, 2);
}

TEST_F(DiskPaxosTest, AQuorumNeedsTheTiebreakerMajorityWhenTheVotersSplit)
{
  struct Case
  {
    int voters, tbs, cfgMin;
    uint32_t mask;
    bool quorum;
  } cases[] = {
    // Two quorum nodes and one tiebreaker: a node with the tiebreaker.
    {2, 1, 1, 0b101, true},
    {2, 1, 1, 0b110, true},
    {2, 1, 1, 0b001, false},
    {2, 1, 1, 0b100, false},
    {2, 1, 1, 0b011, true},
    // Four and one: two halves, only the one with the tiebreaker.
    {4, 1, 1, 0b10011, true},
    {4, 1, 1, 0b01100, false},
    {4, 1, 1, 0b00111, false},
    {4, 1, 1, 0b11111, true},
    // Four and three, at least two voters: a tiebreaker majority.
    {4, 3, 2, 0b0110011, true},
    {4, 3, 2, 0b1001100, false},
    {4, 3, 2, 0b0000111, true},
    {4, 3, 2, 0b1110001, false},
    // The configured minimum above a majority of the voters is lowered.
    {2, 1, 5, 0b011, true},
    {2, 1, 5, 0b101, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.voters) + "+" + std::to_string(c.tbs) + " min " + std::to_string(c.cfgMin) +
                 " mask " + std::to_string(c.mask));
    DiskPaxos px(1);
    std::vector<PaxosDisk *> v, t;
    MemPaxosArea area;
    for (int i = 0; i < c.voters; i++)
      v.push_back(new MemPaxosDisk(&area, 1, PaxosDisk::kindFile, "f"));
    for (int i = 0; i < c.tbs; i++)
      t.push_back(new MemPaxosDisk(&area, 1, PaxosDisk::kindTiebreaker, "t"));
    ASSERT_EQ(px.setDisks(v.data(), c.voters, t.data(), c.tbs, c.cfgMin), E_OK);
    EXPECT_EQ(px.isQuorum(c.mask), c.quorum);
  }
  // More than 8 voters or 11 disks are refused, nothing taken.
  DiskPaxos px(1);
  PaxosDisk *none[12] = {};
  EXPECT_EQ(px.setDisks(none, 9, none, 0, 1), E_INVAL);
  EXPECT_EQ(px.setDisks(none, 8, none, 4, 1), E_INVAL);
  EXPECT_EQ(px.nQuorumDisks, -1);
}

// Cut apart, both nodes still reach the tiebreaker: one decision per
// instance all the same; without it the other node has no quorum.
TEST_F(DiskPaxosTest, SplitHalvesDecideOneLeaderThroughTheTiebreaker)
{
  build(1);
  disk(1, 1).down = true;  // node 1 cannot reach node 2's file
  disk(2, 0).down = true;
  int32_t w = -5, r = -5, i = -5;
  ASSERT_EQ(node(1).diskPaxos(-1, 1, &w, &r, &i), E_OK);
  EXPECT_EQ(w, 1);
  ASSERT_EQ(node(2).diskPaxos(-1, 2, &w, &r, &i), E_OK);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(i, 0);
  disk(2, 2).down = true;
  EXPECT_EQ(node(2).diskPaxos(1, 2, &w, &r, &i), E_QUORUM_LOST);
}

// A leader that steps down decides the next instance with no leader.  That
// decision holds like any other: another voter deciding the same instance
// finds it, and only the instance after it can name a new leader.
TEST_F(DiskPaxosTest, SteppingDownCommitsNoLeaderForTheNextInstance)
{
  build(1);
  int32_t w = -5, r = -5, i = -5;
  ASSERT_EQ(node(1).diskPaxos(-1, 1, &w, &r, &i), E_OK);
  ASSERT_EQ(node(1).diskPaxos(i + 1, -1, &w, &r, &i), E_OK);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(areas[2]->sector(0).committed.vote, -1);
  EXPECT_EQ(areas[2]->sector(0).committed.seq, 1);
  ASSERT_EQ(node(2).diskPaxos(1, 2, &w, &r, &i), E_OK);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(node(2).diskPaxos(1, 2, &w, &r, &i), E_STALE);
  ASSERT_EQ(node(2).diskPaxos(2, 2, &w, &r, &i), E_OK);
  EXPECT_EQ(w, 2);
  for (int32_t v : committedVotes(1))
    EXPECT_EQ(v, -1);
}

// A tiebreaker whose sector is bad fails for the pass, as one that
// cannot be read: the other disks may still form a quorum.
TEST_F(DiskPaxosTest, ABadTiebreakerSectorFailsThatDiskOnly)
{
  build(1);
  areas[2]->data[5 * PAXOS_SECTOR_SIZE] = 0x55;  // a free slot's magic
  PaxosSector view[PAXOS_VOTERS];
  int me = -1;
  EXPECT_EQ(node(1).readPaxos(view, &me), E_OK);
  EXPECT_EQ(me, 0);
  disk(1, 1).down = true;
  EXPECT_EQ(node(1).readPaxos(view, &me), E_QUORUM_LOST);
}

}  // namespace

namespace {

// The challenge of a node that wants to take over from node 1: it writes
// the response it saw for node 1 and, later, finds it raised or not.
class ChallengeTest : public DiskPaxosTest
{
 protected:
  void SetUp() override
  {
    build(1);
    int32_t w = -5, r = -5, i = -5;
    ASSERT_EQ(node(1).diskPaxos(-1, 1, &w, &r, &i), E_OK);
    ASSERT_EQ(w, 1);
    seen = r;
  }
  // Node 2 challenges node 1.
  void challenge() { ASSERT_EQ(node(2).writeChallenge(ChallengeResponse{seen, 1, -1}), E_OK); }
  int32_t leaderResponse()
  {
    PaxosSector view[PAXOS_VOTERS];
    int me = -1;
    EXPECT_EQ(node(2).readPaxos(view, &me), E_OK);
    for (const PaxosSector &v : view)
      if (v.nn == 1)
        return v.hb.response;
    return -99;
  }
  Errno check(HiResTime start, bool *respondedP, int32_t instance = 0)
  {
    return node(1).checkAndRespondChallenge(start, bufs, true, instance, 35, respondedP);
  }

  int32_t seen = -5;
  uint8_t bufs[MAX_PAXOS_DISKS][PAXOS_DATA_SIZE];
};

TEST_F(ChallengeTest, ALivingLeaderRaisesItsResponseAboveTheChallenge)
{
  bool responded = true;
  // No challenge yet: nothing written.
  ASSERT_EQ(check(HiResTime::now(), &responded), E_OK);
  EXPECT_FALSE(responded);
  EXPECT_EQ(leaderResponse(), seen);

  challenge();
  ASSERT_EQ(check(HiResTime::now(), &responded), E_OK);
  EXPECT_TRUE(responded);
  EXPECT_EQ(leaderResponse(), seen + 1);
  for (auto &a : areas)
  {
    PaxosSector mine = a->sector(0);
    EXPECT_EQ(mine.hb.challengeNode, -1);
    EXPECT_EQ(mine.hb.response, seen + 1);
  }
  // Answered once: the old challenge is below the new response.
  ASSERT_EQ(check(HiResTime::now(), &responded), E_OK);
  EXPECT_FALSE(responded);
}

TEST_F(ChallengeTest, AnAnswerLaterThanTheLeaseIs692)
{
  challenge();
  bool responded = false;
  EXPECT_EQ(check(HiResTime::now() - HiResTime(36u, 0u), &responded), E_ANSWERED_LATE);
  EXPECT_TRUE(responded);
}

TEST_F(ChallengeTest, ALaterDecisionEndsTheLeadership)
{
  int32_t w = -5, r = -5, i = -5;
  ASSERT_EQ(node(2).diskPaxos(-1, 2, &w, &r, &i), E_OK);  // it learns instance 0
  ASSERT_EQ(node(2).diskPaxos(1, 2, &w, &r, &i), E_OK);
  bool responded = true;
  EXPECT_EQ(check(HiResTime::now(), &responded), E_STALE);
  EXPECT_FALSE(responded);
  EXPECT_EQ(check(HiResTime::now(), &responded, 1), E_OK);
}

TEST_F(ChallengeTest, WithoutADiskQuorumNothingIsAnswered)
{
  challenge();
  disk(1, 1).down = true;
  disk(1, 2).down = true;
  bool responded = true;
  EXPECT_EQ(check(HiResTime::now(), &responded), E_QUORUM_LOST);
  EXPECT_FALSE(responded);
  EXPECT_EQ(leaderResponse(), seen);
}

}  // namespace
