// Token recovery between daemons: three daemons started by the launcher
// share the test file system of their test-build commands; one of them is
// killed with SIGKILL while it holds tokens, and once the cluster has
// recovered the node, the test plays the file system manager: it runs
// each recovery phase on the first server, then on the other nodes.
// What the dead node held is purged at the servers, so that the lock
// another node waited for is granted, and what the survivors hold of
// the keys whose server changed is told again to the new server.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class TokenRecoveryE2ETest : public ClusterTest
{
 protected:
  void startThree(const std::string &servers)
  {
    makeNodes(3, 3, kFastLeases);
    for (int i = 1; i <= 3; i++)
      startDaemon(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    for (int i = 1; i <= 3; i++)
    {
      std::string o = debug(i, "test tmfiles " + servers, "tmfiles: ");
      ASSERT_NE(o.find("tmfiles: ready"), std::string::npos) << i << "\n" << o;
    }
  }
  // The line of a test command that starts with `tag`.
  std::string line(int i, const std::string &words, const std::string &tag)
  {
    std::string o = debug(i, words, tag);
    size_t at = o.find(tag);
    return at == std::string::npos ? o : o.substr(at, o.find('\n', at) - at);
  }
  std::string show(int i, unsigned ino)
  {
    return line(i, "test tmshow " + std::to_string(ino), "tmshow: ino " + std::to_string(ino));
  }
  bool shows(int i, unsigned ino, const std::string &what)
  {
    return eventually([&] { return show(i, ino).find(what) != std::string::npos; });
  }
  std::string brShow(int i, unsigned ino)
  {
    return line(i, "test tmbrshow " + std::to_string(ino), "tmbrshow: ino " + std::to_string(ino));
  }
  // The holders node i (a server) records of the test file's inode token.
  std::string holders(int i, unsigned ino)
  {
    return line(i, "test tmsrvshow " + std::to_string(ino), "tmsrvshow: ino " + std::to_string(ino));
  }
  // Runs one recovery phase on node i: its result code.
  int phase(int i, int p, const std::string &failed, const std::string &servers)
  {
    std::string l = line(i, "test tmphase " + std::to_string(p) + " " + failed + " " + servers,
                         "tmphase: phase " + std::to_string(p));
    std::smatch m;
    return std::regex_search(l, m, std::regex("rc (-?[0-9]+)")) ? std::stoi(m[1]) : -999;
  }
  // The phase on every living node, the first server first.
  void phaseEverywhere(int p, const std::string &failed, const std::string &servers, std::initializer_list<int> order)
  {
    for (int i : order)
      ASSERT_EQ(phase(i, p, failed, servers), 0) << "phase " << p << " node " << i << "\n" << out(i);
  }
  void waitRecovered(std::initializer_list<int> survivors)
  {
    for (int i : survivors)
      ASSERT_TRUE(eventually([&] { return out(i).find("Recovered 1 nodes.\n") != std::string::npos; }))
        << i << "\n" << out(i);
  }
  std::string stats(int i) { return debug(i, "test tmstats", "tmstats: end"); }
  // The dump command's output on node i.
  std::string dump(int i, const std::string &what)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump " + what).out;
  }
  static long count(const std::string &s, const std::string &name)
  {
    std::smatch m;
    return std::regex_search(s, m, std::regex(name + " ([0-9]+)")) ? std::stol(m[1]) : -1;
  }
  // The node number a holders line gives its only holder ("<N>:mode").
  static std::string onlyHolder(const std::string &l)
  {
    std::smatch m;
    return std::regex_search(l, m, std::regex(" (<[0-9]+>):")) ? m[1].str() : "?";
  }
};

// Nodes 1 and 2 serve the keys and survive; node 3 holds an inode token
// in xw and a byte range, node 2 waits for both.  Once node 3 is purged,
// both are granted to node 2, and neither server records anything of
// node 3.
TEST_F(TokenRecoveryE2ETest, ALockTheKilledNodeHeldIsGrantedOnceThePhasesHaveRun)
{
  startThree(addr(1) + "," + addr(2));
  debug(3, "test tmlock 5 xw", "tmlock: ino 5");
  ASSERT_TRUE(shows(3, 5, "locks xw:locked")) << show(3, 5) << "\n" << out(3);
  debug(3, "test tmbrlock 6 xw 0 8191", "tmbrlock: ino 6");
  ASSERT_TRUE(eventually([&] { return brShow(3, 6).find("xw:0-8191:locked") != std::string::npos; })) << brShow(3, 6);
  // The server of inode 5's token: the one that records node 3's xw.
  const int srv = holders(1, 5).find(":xw") != std::string::npos ? 1 : 2;
  const std::string dead = onlyHolder(holders(srv, 5));
  ASSERT_NE(dead, "?") << holders(1, 5) << "\n" << holders(2, 5);

  EXPECT_NE(dump(srv, "tokens").find(" node " + dead + "\n"), std::string::npos) << dump(srv, "tokens");
  debug(2, "test tmlock 5 xw", "tmlock: ino 5");
  debug(2, "test tmbrlock 6 xw 0 4095", "tmbrlock: ino 6");
  ASSERT_TRUE(shows(2, 5, "locks xw:waiting")) << show(2, 5);
  killDaemon(3);
  ASSERT_NO_FATAL_FAILURE(waitRecovered({1, 2}));
  // Nothing is granted while node 3's records stand.
  EXPECT_NE(show(2, 5).find("locks xw:waiting"), std::string::npos) << show(2, 5);
  EXPECT_NE(holders(srv, 5).find(dead + ":xw"), std::string::npos) << holders(srv, 5);

  // The server list stays {1, 2}: block, migrate and transfer move
  // nothing.
  const std::string failed = addr(3), servers = addr(1) + "," + addr(2);
  ASSERT_NO_FATAL_FAILURE(phaseEverywhere(0, failed, servers, {1, 2}));
  ASSERT_NO_FATAL_FAILURE(phaseEverywhere(4, failed, servers, {1, 2}));
  ASSERT_NO_FATAL_FAILURE(phaseEverywhere(2, failed, servers, {1, 2}));
  ASSERT_NO_FATAL_FAILURE(phaseEverywhere(1, failed, servers, {1, 2}));

  ASSERT_TRUE(shows(2, 5, "locks xw:locked")) << show(2, 5) << "\n" << out(2) << out(1);
  EXPECT_TRUE(shows(2, 5, "token xw eff xw")) << show(2, 5);
  ASSERT_TRUE(eventually([&] { return brShow(2, 6).find("xw:0-4095:locked") != std::string::npos; }))
    << brShow(2, 6) << "\n" << out(2);
  std::string h = holders(srv, 5);
  EXPECT_EQ(h.find(dead + ":"), std::string::npos) << h;
  EXPECT_NE(h.find(":xw"), std::string::npos) << h;
  // Back to normal: the domain left recovery and forgot the old list.
  EXPECT_NE(stats(1).find("Recovery: state 1 servers 2 previous -1"), std::string::npos) << stats(1);
  // Neither server's dump of its tokens names node 3.
  for (int i : {1, 2})
  {
    std::string tokens = dump(i, "tokens");
    EXPECT_NE(tokens.find("Tokens: without locks\n"), std::string::npos) << i << "\n" << tokens;
    EXPECT_EQ(tokens.find(" node " + dead + "\n"), std::string::npos) << i << "\n" << tokens;
  }
  EXPECT_NE(dump(srv, "tokens").find("ClientNode"), std::string::npos) << dump(srv, "tokens");
  std::string mgr = dump(1, "tokenmgr");
  EXPECT_EQ(mgr.find("Token Manager: without locks\n"), mgr.find("Token Manager")) << mgr;
  EXPECT_NE(mgr.find("Domain tmtest id 7F000001:46494C45 tcRecoveryState 1"), std::string::npos) << mgr;
  EXPECT_NE(mgr.find("    Servers: 2 [ "), std::string::npos) << mgr;
  EXPECT_EQ(mgr.find("        old:"), std::string::npos) << mgr;
  EXPECT_NE(mgr.find("    Server stats: requests "), std::string::npos) << mgr;
  // The load sampler: the first sample's rate is 0.
  std::string st = dump(1, "tmstats header");
  EXPECT_NE(st.find("     time   nTokens   nRanges nRequests    req/sec\n"), std::string::npos) << st;
  EXPECT_NE(st.find("     0.0000\n"), std::string::npos) << st;
}

// Node 2, one of two servers, dies: node 1 takes every key, node 3 tells
// it in batches what it holds of node 2's keys, and a request node 1
// makes during the block waits for the unblock.
TEST_F(TokenRecoveryE2ETest, TheSurvivingServerLearnsWhatTheOthersHoldOfTheDeadServersKeys)
{
  startThree(addr(1) + "," + addr(2));
  const unsigned first = 1000, n = 3000;
  ASSERT_NE(line(3, "test tmhold " + std::to_string(first) + " " + std::to_string(n), "tmhold: ").find(
              "tmhold: " + std::to_string(n) + " of"),
            std::string::npos);
  // Inodes that node 2 serves: node 1 records nothing of them yet.
  std::vector<unsigned> moved;
  for (unsigned ino = first; ino < first + 40 && moved.size() < 3; ino++)
    if (holders(1, ino).find("holders none") != std::string::npos)
      moved.push_back(ino);
  ASSERT_EQ(moved.size(), 3u);
  killDaemon(2);
  ASSERT_NO_FATAL_FAILURE(waitRecovered({1, 3}));

  const std::string failed = addr(2), servers = addr(1);
  ASSERT_NO_FATAL_FAILURE(phaseEverywhere(0, failed, servers, {1, 3}));
  // Blocked: node 1's own request for one of node 2's keys waits.
  debug(1, "test tmlock " + std::to_string(moved[0]) + " xw", "tmlock: ino");
  ASSERT_NO_FATAL_FAILURE(phaseEverywhere(4, failed, servers, {1, 3}));
  ASSERT_NO_FATAL_FAILURE(phaseEverywhere(2, failed, servers, {1, 3}));
  EXPECT_NE(show(1, moved[0]).find("locks xw:waiting"), std::string::npos) << show(1, moved[0]);

  // Node 3 told node 1 of its holdings of node 2's keys, 1170 records a
  // batch at most.
  std::string s3 = stats(3), s1 = stats(1);
  long records = count(s3, "Recovery: state 2 servers 1 previous 2 change [0-9]+ transfers [0-9]+ records");
  long transfers = count(s3, "transfers");
  EXPECT_GT(records, 1000) << s3;
  EXPECT_LT(records, static_cast<long>(n)) << s3;
  EXPECT_EQ(transfers, (records + 1169) / 1170) << s3;
  EXPECT_EQ(count(s1, "recovery records"), records) << s1;
  for (unsigned ino : {moved[1], moved[2]})
    EXPECT_NE(holders(1, ino).find(":ro"), std::string::npos) << ino << " " << holders(1, ino);

  ASSERT_NO_FATAL_FAILURE(phaseEverywhere(1, failed, servers, {1, 3}));
  // Node 1's request goes on: it revokes node 3's ro, which the server
  // knows of now.
  EXPECT_TRUE(shows(1, moved[0], "locks xw:locked")) << show(1, moved[0]) << "\n" << out(1);
  EXPECT_TRUE(shows(3, moved[0], "token nl")) << show(3, moved[0]);
  // Node 3 serves nothing: no server statistics.
  EXPECT_EQ(dump(3, "tokenmgr").find("Server stats:"), std::string::npos) << dump(3, "tokenmgr");
}

}  // namespace
