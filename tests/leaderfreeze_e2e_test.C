// A group leader frozen across the time the members take to find it dead:
// five quorum daemons; a member is expelled and let back in, the leader is
// stopped (SIGSTOP) for about the detection time, continued, and another
// member is cut off its network.  Whoever leads meanwhile, no two nodes may
// act as leader of the group at the same time: every leader action leaves
// a console line with the leader's ballot and the time, and the spans of
// the ballots' actions must not overlap.  KOVA_FREEZE_ROUNDS sets the
// number of rounds (make leader-freeze-stress runs 50).  Beside it, the
// leader's link flapping: no member that cut nothing is expelled.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

const int kNodes = 5;

class LeaderFreezeTest : public ClusterTest
{
 protected:
  void SetUp() override { namePrefix = "freeze"; }
  // The node that node i names as group leader; 0 when none.
  int leaderOf(const std::string &dump)
  {
    std::smatch m;
    return std::regex_search(dump, m, std::regex("Groupleader 10\\.202\\.7\\.(\\d+) ")) ? atoi(m[1].str().c_str())
                                                                                          : 0;
  }
  // Every node of `members` is joined and idle under one leader, who
  // counts them all as joined: that leader, else 0.
  int settled(const std::vector<int> &members)
  {
    int leader = 0;
    for (int i : members)
    {
      std::string d = dumpNow(i);
      int l = leaderOf(d);
      if (l == 0 || (leader != 0 && l != leader) || d.find(", gpdIdle phase 0, joined") == std::string::npos)
        return 0;
      leader = l;
    }
    if (std::find(members.begin(), members.end(), leader) == members.end())
      return 0;
    return count(dumpNow(leader), " J     up ") == static_cast<int>(members.size()) ? leader : 0;
  }
  int waitSettled(const std::vector<int> &members)
  {
    int leader = 0;
    eventually([&] { return (leader = settled(members)) != 0; }, std::chrono::seconds(120));
    return leader;
  }
  // How long the members take to find a silent leader gone: a member
  // whose lease is more than two lease durations old looks for the
  // leader, and the receive threads look at the leases every 5 seconds.
  double detectionSeconds() { return 2.0 * leaseSeconds() + 5.0; }
  // The lease duration of the nodes' configuration.
  int leaseSeconds()
  {
    std::smatch m;
    std::string cfg = nodes[0]->readVar("etc/brix.cfg");
    EXPECT_TRUE(std::regex_search(cfg, m, std::regex("(^|\\n)leaseduration (\\d+)\\n"))) << cfg;
    return m.empty() ? 0 : atoi(m[2].str().c_str());
  }
  struct Action
  {
    int node;
    std::string ballot;
    double at;
    std::string line;
  };
  std::vector<Action> leaderActions()
  {
    std::vector<Action> all;
    std::regex line("Leader action, ballot (\\S+), at ([0-9]+\\.[0-9]+): [^\\n]*");
    for (int i = 1; i <= kNodes; i++)
    {
      std::string o = out(i);
      for (std::sregex_iterator m(o.begin(), o.end(), line), end; m != end; ++m)
        all.push_back({i, (*m)[1].str(), atof((*m)[2].str().c_str()), (*m)[0].str()});
    }
    return all;
  }
  // "" when the spans of every ballot's actions are apart, else the two
  // ballots that overlap and their spans.
  std::string overlaps()
  {
    struct Span
    {
      int node;
      double first, last;
    };
    std::map<std::string, Span> spans;
    for (const Action &a : leaderActions())
    {
      auto [it, fresh] = spans.try_emplace(a.ballot, Span{a.node, a.at, a.at});
      if (!fresh)
      {
        it->second.first = std::min(it->second.first, a.at);
        it->second.last = std::max(it->second.last, a.at);
      }
    }
    std::string s;
    for (auto x = spans.begin(); x != spans.end(); ++x)
      for (auto y = std::next(x); y != spans.end(); ++y)
        if (x->second.first <= y->second.last && y->second.first <= x->second.last)
          s += "ballot " + x->first + " (node " + std::to_string(x->second.node) + ", " +
               std::to_string(x->second.first) + " to " + std::to_string(x->second.last) + ") and ballot " +
               y->first + " (node " + std::to_string(y->second.node) + ", " + std::to_string(y->second.first) +
               " to " + std::to_string(y->second.last) + ")\n";
    return s;
  }
  // Every ballot's actions: how many, on which node, from when to when.
  std::string actionsByBallot()
  {
    std::map<std::string, std::vector<Action>> by;
    for (const Action &a : leaderActions())
      by[a.ballot].push_back(a);
    std::string s;
    for (const auto &[ballot, list] : by)
    {
      auto [lo, hi] = std::minmax_element(list.begin(), list.end(),
                                          [](const Action &x, const Action &y) { return x.at < y.at; });
      char line[160];
      snprintf(line, sizeof line, "ballot %s: node %d, %zu actions from %.3f to %.3f\n", ballot.c_str(),
               list.front().node, list.size(), lo->at, hi->at);
      s += line;
    }
    return s;
  }
  std::string all()
  {
    std::string s;
    for (int i = 1; i <= kNodes; i++)
      s += "---- node " + std::to_string(i) + "\n" + out(i) + err(i);
    return s;
  }
  // Five quorum nodes with the fast lease settings, all joined: the
  // leader, or 0.
  int startCluster()
  {
    makeNodes(kNodes, kNodes, kFastLeases);
    for (int i = 1; i <= kNodes; i++)
      startDaemon(i);
    return waitSettled(allBut(0));
  }
  std::vector<int> allBut(int k)
  {
    std::vector<int> v;
    for (int i = 1; i <= kNodes; i++)
      if (i != k)
        v.push_back(i);
    return v;
  }
};

TEST_F(LeaderFreezeTest, AResumedLeaderNeverActsBesideItsSuccessor)
{
  std::vector<int> everyone = allBut(0);
  int leader = startCluster();
  ASSERT_NE(leader, 0) << all();
  const char *env = getenv("KOVA_FREEZE_ROUNDS");
  int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 2;
  double detection = detectionSeconds();
  int replaced = 0;  // rounds that ended under another leader than the frozen one
  for (int round = 0; round < rounds; round++)
  {
    SCOPED_TRACE("round " + std::to_string(round + 1) + ", leader " + std::to_string(leader));
    // A member expelled for its lease and let back in.
    int expelled = leader % kNodes + 1;
    std::string line = "Node " + addr(expelled) + " (m" + std::to_string(expelled) +
                       ") is being expelled due to expired lease.\n";
    int before = count(err(leader), line);
    signalDaemon(expelled, SIGSTOP);
    ASSERT_TRUE(eventually([&] { return count(err(leader), line) > before; })) << all();
    signalDaemon(expelled, SIGCONT);
    // While it rejoins, the leader stops for the detection time, give or
    // take up to a second and a half from round to round: the members
    // elect a successor in some rounds and not in others.
    double freeze = detection - 1.5 + 0.5 * (round % 4);
    signalDaemon(leader, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(freeze));
    signalDaemon(leader, SIGCONT);
    // Then another member is cut off, in turn the lowest-numbered of
    // the others and the highest-numbered.  The members elect the
    // lowest-numbered they see when they find the leader gone: cut off, a
    // successor loses its group at once and the members elect again.  The
    // highest-numbered is never the successor, who goes on leading while
    // the old leader resumes, unless its group (three members, one of
    // them cut off) loses its quorum before the others join it.
    std::vector<int> others;
    for (int i : everyone)
      if (i != leader && i != expelled)
        others.push_back(i);
    int cut = round % 2 == 0 ? others.front() : others.back();
    linkDown(cut);
    ASSERT_NE(waitSettled(allBut(cut)), 0) << all();
    linkUp(cut);
    int frozen = leader;
    leader = waitSettled(everyone);
    ASSERT_NE(leader, 0) << all();
    replaced += leader != frozen;
    std::string o = overlaps();
    ASSERT_EQ(o, "") << all();
  }
  // Every round had leader actions to compare.
  EXPECT_GT(leaderActions().size(), static_cast<size_t>(rounds));
  std::cout << actionsByBallot() << "rounds that ended under another leader than the frozen one: " << replaced << " of "
            << rounds << "\n";
}

// The leader's link goes down, for half a lease to nearly a lease, and up
// again, a few times.  Meanwhile the leader hears no member; it holds that
// silence against nobody: no member is expelled for its lease.  (Members
// that find the leader gone may elect another; that is no expel for a
// lease either.)
TEST_F(LeaderFreezeTest, AFlappingLeaderLinkExpelsNoHealthyMember)
{
  std::vector<int> everyone = allBut(0);
  int leader = startCluster();
  ASSERT_NE(leader, 0) << all();
  double lease = leaseSeconds();
  for (int cycle = 0; cycle < 6; cycle++)
  {
    SCOPED_TRACE("cycle " + std::to_string(cycle + 1) + ", leader " + std::to_string(leader));
    linkDown(leader);
    std::this_thread::sleep_for(std::chrono::duration<double>(lease * (0.5 + 0.15 * (cycle % 3))));
    linkUp(leader);
    leader = waitSettled(everyone);
    ASSERT_NE(leader, 0) << all();
  }
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("due to expired lease"), std::string::npos) << all();
}

}  // namespace
