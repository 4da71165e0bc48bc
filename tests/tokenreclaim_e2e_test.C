// The reclaim of token storage between two daemons started by the
// launcher, sharing the test file system of their test-build commands:
// node 1 serves every key, both nodes cache many byte ranges of a file.
// The server's reclaim revokes the ranges from their holders so that the
// file's tree collapses to one range; what a node holds with a lock stays
// known to the server, and every node goes on acquiring.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/ClusterTest.h"
#include "tests/support/MonClient.h"

namespace {

class TokenReclaimE2ETest : public ClusterTest
{
 protected:
  void startTwo()
  {
    makeNodes(2, 1, kFastLeases);
    for (int i = 1; i <= 2; i++)
      startDaemon(i);
    for (int i = 1; i <= 2; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    for (int i = 1; i <= 2; i++)
    {
      std::string o = debug(i, "test tmfiles " + addr(1), "tmfiles: ");
      ASSERT_NE(o.find("tmfiles: ready"), std::string::npos) << i << "\n" << o;
    }
  }
  std::string line(int i, const std::string &words, const std::string &tag)
  {
    std::string o = debug(i, words, tag);
    size_t at = o.find(tag);
    return at == std::string::npos ? o : o.substr(at, o.find('\n', at) - at);
  }
  std::string stats(int i) { return debug(i, "test tmstats", "tmstats: end"); }
  std::string brShow(int i, unsigned ino)
  {
    return line(i, "test tmbrshow " + std::to_string(ino), "tmbrshow: ino " + std::to_string(ino));
  }
  // A figure of the "Reclaim:" line of node i's domain counters: the
  // server's reclaims, the client's, the server's ranges, the client's.
  enum Figure
  {
    kServerReclaims = 1,
    kClientReclaims,
    kServerRanges,
    kClientRanges
  };
  long reclaimFigure(int i, Figure f)
  {
    std::smatch m;
    std::string s = stats(i);
    return std::regex_search(s, m, std::regex("Reclaim: server ([0-9]+) client ([0-9]+) ranges ([0-9]+) client "
                                              "ranges ([0-9]+)"))
             ? std::stol(m[f])
             : -1;
  }
  void holdRanges(int i, unsigned ino, unsigned n)
  {
    std::string l = line(i, "test tmbrhold " + std::to_string(ino) + " " + std::to_string(n), "tmbrhold: ino");
    ASSERT_NE(l.find(std::to_string(n) + " of " + std::to_string(n) + " ranges rc 0"), std::string::npos) << l;
  }
  // The passes node i's storage monitor finished.
  long monitorPasses(int i)
  {
    std::smatch m;
    std::string l = line(i, "test tmstorage", "tmstorage: ");
    return std::regex_search(l, m, std::regex(" reclaims ([0-9]+)")) ? std::stol(m[1]) : -1;
  }
  std::string dumpOf(int i, const std::string &what)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump " + what).out;
  }
  RunResult tokenmgr(int i, const std::string &words)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " tokenmgr " + words);
  }
  // After the reclaim: a byte-range lock of node 2 holds off node 1's
  // conflicting lock until it is let go, so the server still knows what
  // node 2 holds.
  void locksStillConflict(unsigned ino)
  {
    debug(2, "test tmbrlock " + std::to_string(ino) + " ro 0 4095", "tmbrlock: ino");
    ASSERT_TRUE(eventually([&] { return brShow(2, ino).find("ro:0-4095:locked") != std::string::npos; }))
      << brShow(2, ino) << "\n" << brShow(1, ino) << "\n" << dumpOf(1, "tokens");
    debug(1, "test tmbrlock " + std::to_string(ino) + " xw 0 4095", "tmbrlock: ino");
    EXPECT_NE(brShow(1, ino).find("xw:0-4095:waiting"), std::string::npos) << brShow(1, ino);
    debug(2, "test tmbrunlock " + std::to_string(ino), "tmbrunlock: ino");
    EXPECT_TRUE(eventually([&] { return brShow(1, ino).find("xw:0-4095:locked") != std::string::npos; }))
      << brShow(1, ino) << "\n" << out(1);
    debug(1, "test tmbrunlock " + std::to_string(ino), "tmbrunlock: ino");
    EXPECT_TRUE(eventually([&] { return brShow(1, ino).find("locks none") != std::string::npos; })) << brShow(1, ino);
  }
};

// The administration command asks for a reclaim of the file with the
// most ranges: node 2's ranges of it are revoked, node 1's tree of it
// keeps one range, and nothing conflicting is granted afterwards.
TEST_F(TokenReclaimE2ETest, TheCommandReclaimsTheRangesOfTheFileWithTheMost)
{
  ASSERT_NO_FATAL_FAILURE(startTwo());
  ASSERT_NO_FATAL_FAILURE(holdRanges(2, 6, 300));
  ASSERT_NO_FATAL_FAILURE(holdRanges(1, 6, 20));
  ASSERT_NO_FATAL_FAILURE(holdRanges(2, 7, 10));
  ASSERT_GE(reclaimFigure(1, kServerRanges), 300) << stats(1);
  EXPECT_EQ(reclaimFigure(1, kServerReclaims), 0) << stats(1);

  // A request that comes while another reclaim is in progress is dropped:
  // the command is given again, once the monitor finished a pass, until
  // one reclaimed.
  ASSERT_TRUE(eventually([&] {
    long passes = monitorPasses(1);
    EXPECT_EQ(tokenmgr(1, "reclaim 1").rc, 0);
    EXPECT_TRUE(eventually([&] { return monitorPasses(1) > passes; }));
    return reclaimFigure(1, kServerReclaims) == 1;
  }))
    << stats(1) << "\n" << line(1, "test tmstorage", "tmstorage: ") << "\n" << err(1);
  // File 6 keeps no range, file 7 its ten.
  EXPECT_EQ(reclaimFigure(1, kServerRanges), 10) << stats(1);
  EXPECT_NE(brShow(1, 6).find("ranges none"), std::string::npos) << brShow(1, 6);
  EXPECT_NE(brShow(2, 6).find("ranges none"), std::string::npos) << brShow(2, 6);
  EXPECT_EQ(brShow(2, 7).find("ranges none"), std::string::npos) << brShow(2, 7);
  ASSERT_NO_FATAL_FAILURE(locksStillConflict(6));
  // Node 2 acquires ranges of the file again.
  ASSERT_NO_FATAL_FAILURE(holdRanges(2, 6, 50));
}

// A client asked to reclaim gives back the ranges of every cached file
// (level 3), and the server forgets them.
TEST_F(TokenReclaimE2ETest, AClientGivesBackTheRangesOfItsCachedFiles)
{
  ASSERT_NO_FATAL_FAILURE(startTwo());
  ASSERT_NO_FATAL_FAILURE(holdRanges(2, 6, 40));
  ASSERT_NO_FATAL_FAILURE(holdRanges(2, 7, 40));
  ASSERT_NO_FATAL_FAILURE(holdRanges(1, 7, 10));
  ASSERT_EQ(reclaimFigure(2, kClientRanges), 80) << stats(2);
  ASSERT_TRUE(eventually([&] {
    long passes = monitorPasses(2);
    EXPECT_EQ(tokenmgr(2, "client 3").rc, 0);
    EXPECT_TRUE(eventually([&] { return monitorPasses(2) > passes; }));
    return reclaimFigure(2, kClientReclaims) == 2;
  })) << stats(2) << "\n" << out(2);
  EXPECT_EQ(reclaimFigure(2, kClientRanges), 0) << stats(2);
  EXPECT_NE(brShow(2, 6).find("ranges none"), std::string::npos) << brShow(2, 6);
  EXPECT_NE(brShow(2, 7).find("ranges none"), std::string::npos) << brShow(2, 7);
  // Node 1's own ranges stay, and the server keeps only them.
  EXPECT_EQ(reclaimFigure(1, kServerRanges), 10) << stats(1);
  ASSERT_NO_FATAL_FAILURE(locksStillConflict(6));
}

// A level outside 0 to 5 is a normal check, and an unknown option is
// named.
TEST_F(TokenReclaimE2ETest, TheCommandsLevelsAndOptions)
{
  ASSERT_NO_FATAL_FAILURE(startTwo());
  ASSERT_NO_FATAL_FAILURE(holdRanges(2, 6, 100));
  RunResult r = tokenmgr(1, "reclaim 6");
  EXPECT_EQ(r.rc, 0) << r.out;
  r = tokenmgr(1, "bogus");
  EXPECT_NE((r.out).find("Unknown tokenmgr option bogus"), std::string::npos) << r.out;
  r = tokenmgr(1, "migrate");
  EXPECT_NE((r.out).find("brixadm tokenmgr migrate not implemented."), std::string::npos) << r.out;
  // Level 6 as level 0: storage use is low, nothing is reclaimed.
  EXPECT_EQ(reclaimFigure(1, kServerReclaims), 0) << stats(1);
  EXPECT_NE(brShow(2, 6).find("0-4095:ro"), std::string::npos) << brShow(2, 6);
}

// With the token pool counted as little more than it holds, the ranges
// two nodes ask for carry the server past its thresholds: the grants
// themselves hand a reclaim to the monitor thread, which takes the ranges
// back while both nodes go on acquiring.
TEST_F(TokenReclaimE2ETest, RangesPastTheLimitAreReclaimedWhileNodesAcquire)
{
  ASSERT_NO_FATAL_FAILURE(startTwo());
  std::string l = line(1, "test tmstorage limit +100000", "tmstorage: ");
  ASSERT_NE(l.find("limit "), std::string::npos) << l;
  for (unsigned ino = 10; ino < 14; ino++)
  {
    ASSERT_NO_FATAL_FAILURE(holdRanges(2, ino, 800));
    ASSERT_NO_FATAL_FAILURE(holdRanges(1, ino, 100));
  }
  ASSERT_TRUE(eventually([&] { return reclaimFigure(1, kServerReclaims) >= 1; }))
    << stats(1) << "\n" << line(1, "test tmstorage", "tmstorage: ") << "\n" << out(1);
  ASSERT_NO_FATAL_FAILURE(locksStillConflict(10));
  (void)line(1, "test tmstorage limit 0", "tmstorage: ");
}

// The resource monitor's figures follow the load: node 2 asks node 1, the
// server, for thousands of tokens after one of node 1's monitor passes,
// and the next pass finds the tokens' space and a request rate, in the
// node's figures and in the domain's dump.
TEST_F(TokenReclaimE2ETest, TheResourceMonitorsFiguresFollowTheLoad)
{
  ASSERT_NO_FATAL_FAILURE(startTwo());
  auto figure = [](const std::string &l, const std::string &name) {
    std::smatch m;
    return std::regex_search(l, m, std::regex(" " + name + " ([0-9]+)")) ? std::stol(m[1]) : -1;
  };
  std::string before = line(1, "test tmmonitor", "tmmonitor: ");
  ASSERT_NE(before.find("tmmonitor: passes "), std::string::npos) << before;
  const long space0 = figure(before, "space");
  std::string l = line(2, "test tmhold 1000 3000", "tmhold: ");
  ASSERT_NE(l.find("tmhold: 3000 of"), std::string::npos) << l;
  std::string after = line(1, "test tmmonitor", "tmmonitor: ");
  // The thread's own passes, every 30 seconds, may come between.
  EXPECT_GE(figure(after, "passes"), figure(before, "passes") + 1) << before << "\n" << after;
  EXPECT_GT(figure(after, "space"), space0) << before << "\n" << after;
  EXPECT_GT(figure(after, "requests"), 0) << after;
  // The domain's own figures: its rate and the space of 3000 tokens.
  std::string mgr = dumpOf(1, "tokenmgr");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mgr, m, std::regex("request rate ([0-9]+)/sec token space ([0-9]+)"))) << mgr;
  EXPECT_GT(std::stol(m[1]), 0) << mgr;
  EXPECT_GE(std::stol(m[2]), 3000L * 172) << mgr;
  EXPECT_NE(mgr.find("  Resources: passes "), std::string::npos) << mgr;
  // Node 2 serves nothing: its domain has no server figures.
  EXPECT_EQ(dumpOf(2, "tokenmgr").find("request rate"), std::string::npos) << dumpOf(2, "tokenmgr");

  // A monitor client that asks for the token manager's events hears of
  // the next pass: the served domain's figures and the node's.
  MonClient c(nodes[0]->varPath("bxpmon/bxpmonSocket"));
  ASSERT_TRUE(c.ok());
  c.waitFor("_event_ newconnection");
  c.send("tmmonitor on\n");
  ASSERT_EQ(c.ask("test 1 1"), std::vector<std::string>{"x"});
  c.got.clear();
  (void)line(1, "test tmmonitor", "tmmonitor: ");
  std::string got = c.waitFor("_event_ nodeStats ");
  EXPECT_TRUE(std::regex_search(got, std::regex("_event_ sgStats _node_ [^\n]+ _fs_ tmtest _tmSpace_ [0-9]+ "
                                                "_tmRequest_ [0-9]+\n")))
    << got;
  EXPECT_TRUE(std::regex_search(got, std::regex("_event_ nodeStats _node_ [^\n]+ _freeSpace_ [0-9]+ _tmSpace_ [0-9]+ "
                                                "_tmRequest_ [0-9]+ _daemonTime_ [0-9]+\n")))
    << got;
}

}  // namespace
