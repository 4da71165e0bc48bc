// Tokens between daemons: three daemons started by the launcher share the
// test file system of their test-build commands, whose token server is
// node 3.  A lock on node 2 that conflicts with node 1's lock makes node 2
// revoke node 1's token; node 1's revoke worker waits for its local lock
// and gives the token up once the lock is gone.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class TokenClientE2ETest : public ClusterTest
{
 protected:
  void startThree()
  {
    makeNodes(3, 3);
    for (int i = 1; i <= 3; i++)
      startDaemon(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    for (int i = 1; i <= 3; i++)
    {
      std::string o = debug(i, "test tmfiles " + addr(3), "tmfiles: ");
      ASSERT_NE(o.find("tmfiles: ready"), std::string::npos) << i << "\n" << o;
    }
  }
  // The state line of "test tmshow".
  std::string show(int i, unsigned ino)
  {
    std::string o = debug(i, "test tmshow " + std::to_string(ino), "tmshow: ino " + std::to_string(ino));
    size_t at = o.find("tmshow: ino ");
    return at == std::string::npos ? o : o.substr(at, o.find('\n', at) - at);
  }
  bool shows(int i, unsigned ino, const std::string &what)
  {
    return eventually([&] { return show(i, ino).find(what) != std::string::npos; });
  }
  // The byte-range line of "test tmbrshow": the ranges held and the locks.
  std::string brShow(int i, unsigned ino)
  {
    std::string o = debug(i, "test tmbrshow " + std::to_string(ino), "tmbrshow: ino " + std::to_string(ino));
    size_t at = o.find("tmbrshow: ino ");
    return at == std::string::npos ? o : o.substr(at, o.find('\n', at) - at);
  }
  bool brShows(int i, unsigned ino, const std::string &what)
  {
    return eventually([&] { return brShow(i, ino).find(what) != std::string::npos; });
  }
  // The state of the test file's metanode token on node i: "status ...
  // token ... addr ... revokeNext ... fromReply ..." and its dump line.
  std::string mnode(int i, unsigned ino, const std::string &cmd = "tmmnshow")
  {
    std::string words = cmd == "tmmnshow" ? cmd + " " + std::to_string(ino) : cmd;
    std::string tag = (cmd == "tmmnshow" ? std::string("tmmnshow") : std::string("tmmnode")) + ": ino " +
                      std::to_string(ino);
    std::string o = debug(i, "test " + words, tag + " dump");
    size_t at = o.find(tag + " rc ");
    size_t end = o.find('\n', o.find(tag + " dump"));
    return at == std::string::npos || end == std::string::npos ? o : o.substr(at, end - at);
  }
  std::string tryMnode(int i, unsigned ino) { return mnode(i, ino, "tmmnode " + std::to_string(ino) + " ww 0"); }
  // The token server's counters of the test file system on node i.
  std::string serverStats(int i)
  {
    std::string o = debug(i, "test tmstats", "tmstats: end");
    size_t at = o.find("Server stats:");
    return at == std::string::npos ? o : o.substr(at, o.find("per-client", at) - at);
  }
  // The token client's counters of the test file system on node i.
  std::string clientStats(int i)
  {
    std::string o = debug(i, "test tmstats", "tmstats: end");
    size_t at = o.find("Client stats:");
    return at == std::string::npos ? o : o.substr(at, o.find('\n', at) - at);
  }
  // A count of those lines ("requests", "tells", ...), or -1.
  static long count(const std::string &stats, const std::string &name)
  {
    std::smatch m;
    return std::regex_search(stats, m, std::regex(" " + name + " ([0-9]+)")) ? std::stol(m[1]) : -1;
  }
};

TEST_F(TokenClientE2ETest, AConflictingLockRevokesTheOtherNodesTokenOnceItsLockIsGone)
{
  startThree();
  debug(1, "test tmlock 7 xw", "tmlock: ino 7");
  ASSERT_TRUE(shows(1, 7, "token xw eff xw")) << show(1, 7) << "\n" << out(1);
  ASSERT_TRUE(shows(1, 7, "locks xw:locked")) << show(1, 7);
  // Node 2 wants ro: node 1's revoke waits for its xw lock.
  debug(2, "test tmlock 7 ro", "tmlock: ino 7");
  ASSERT_TRUE(shows(1, 7, "revoke waiting")) << show(1, 7) << "\n" << out(1);
  EXPECT_NE(show(2, 7).find("locks ro:waiting"), std::string::npos) << show(2, 7);
  EXPECT_NE(show(1, 7).find("token xw"), std::string::npos) << show(1, 7);
  // The server's own node asks ro too: the server parks its request behind
  // node 2's revoke round.
  debug(3, "test tmlock 7 ro", "tmlock: ino 7");
  ASSERT_TRUE(eventually([&] { return serverStats(3).find("requests 3 ") != std::string::npos; }))
    << serverStats(3);
  EXPECT_NE(show(3, 7).find("token nl eff nl vfs nl state 1 revoke none locks ro:waiting"), std::string::npos)
    << show(3, 7);
  // The lock goes: node 1 gives the token up, node 2 is granted on its
  // second request, and the parked request then runs.
  debug(1, "test tmunlock 7", "tmunlock: ino 7");
  ASSERT_TRUE(shows(2, 7, "token ro eff ro")) << show(2, 7) << "\n" << out(2);
  ASSERT_TRUE(shows(2, 7, "locks ro:locked")) << show(2, 7);
  ASSERT_TRUE(shows(3, 7, "token ro eff ro")) << show(3, 7) << "\n" << out(3);
  ASSERT_TRUE(shows(3, 7, "locks ro:locked")) << show(3, 7);
  ASSERT_TRUE(shows(1, 7, "token nl eff nl")) << show(1, 7);
  EXPECT_NE(show(1, 7).find("revoke none"), std::string::npos) << show(1, 7);
  // Node 2 asked twice, node 3's parked request was never sent again.
  // Node 1 asked once, for xw, when its revoke found the lock's holder
  // gone and gave the token up entirely; when the holder still held the
  // file, the revoke kept ro and the last hold's release gave that back,
  // a request more.  The server counts exactly what the nodes sent.
  std::string c1 = clientStats(1), c2 = clientStats(2), c3 = clientStats(3);
  EXPECT_NE(c2.find("tells 2 revokes 0 retries 1 "), std::string::npos) << c2;
  EXPECT_NE(c3.find("tells 1 revokes 0 retries 0 "), std::string::npos) << c3;
  const long tells1 = count(c1, "tells");
  EXPECT_TRUE(tells1 == 1 || tells1 == 2) << c1;
  EXPECT_EQ(count(c1, "revokes"), 1) << c1;
  std::string st;
  EXPECT_TRUE(eventually([&] {
    st = serverStats(3);
    return count(st, "requests") == tells1 + 3;
  })) << st << "\n" << c1;
  EXPECT_NE(st.find("copysets 1 second tells 1 bad requests 0"), std::string::npos) << st;
  // Readers on both nodes share the token: node 1's ro lock costs node 2
  // nothing.
  debug(1, "test tmlock 7 ro", "tmlock: ino 7");
  ASSERT_TRUE(shows(1, 7, "token ro eff ro")) << show(1, 7);
  ASSERT_TRUE(shows(1, 7, "locks ro:locked")) << show(1, 7);
  EXPECT_NE(show(2, 7).find("token ro eff ro"), std::string::npos) << show(2, 7);
  EXPECT_NE(show(2, 7).find("locks ro:locked"), std::string::npos) << show(2, 7);
}

// Byte ranges of one file: node 1 reads and is given the whole file; node
// 2's write of two blocks takes just those blocks from node 1, whose own
// lock elsewhere stays; a write over node 1's locked bytes waits until
// that lock goes.  Node 1's revokes run in its range revoke workers.
TEST_F(TokenClientE2ETest, AConflictingByteRangeNarrowsTheHoldersRange)
{
  startThree();
  debug(1, "test tmbrlock 21 ro 100 200", "tmbrlock: ino 21");
  ASSERT_TRUE(brShows(1, 21, "locks ro:100-200:locked")) << brShow(1, 21) << "\n" << out(1);
  EXPECT_NE(brShow(1, 21).find("ranges 0-inf:ro locks"), std::string::npos) << brShow(1, 21);
  debug(2, "test tmbrlock 21 xw 8192 12287", "tmbrlock: ino 21");
  ASSERT_TRUE(brShows(2, 21, "locks xw:8192-12287:locked")) << brShow(2, 21) << "\n" << out(2) << out(1);
  EXPECT_NE(brShow(2, 21).find("ranges 8192-12287:xw locks"), std::string::npos) << brShow(2, 21);
  EXPECT_NE(brShow(1, 21).find("ranges 0-8191:ro 12288-inf:ro locks ro:100-200:locked"), std::string::npos)
    << brShow(1, 21);
  // Over node 1's locked bytes: the revoke waits for node 1's lock.
  debug(2, "test tmbrlock 21 xw 0 4095", "tmbrlock: ino 21");
  ASSERT_TRUE(brShows(2, 21, "xw:0-4095:waiting")) << brShow(2, 21);
  EXPECT_NE(brShow(1, 21).find("ranges 0-8191:ro"), std::string::npos) << brShow(1, 21);
  debug(1, "test tmbrunlock 21", "tmbrunlock: ino 21");
  ASSERT_TRUE(brShows(2, 21, "xw:0-4095:locked")) << brShow(2, 21) << "\n" << out(2);
  EXPECT_NE(brShow(2, 21).find("ranges 0-4095:xw 8192-12287:xw locks"), std::string::npos) << brShow(2, 21);
  // Node 1's last hold of the file went with its lock: what it still held
  // went back to the server.
  EXPECT_TRUE(brShows(1, 21, "ranges none locks none")) << brShow(1, 21);
  // The revokes went through node 1's range revoke workers.
  std::string d = nodes[0]->exec("sh -c 'timeout 60 " + TestNode::bin("debugcmdtool") + " dump brt 2>&1'").out;
  EXPECT_NE(d.find("Pending revoke requests:\n  (none)\n"), std::string::npos) << d;
  EXPECT_NE(d.find("revoke workers: 1 (highest 1, max 20)\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\nByte range lock statistics:\n"), std::string::npos) << d;
  EXPECT_NE(d.find("  ro locks: 1\n"), std::string::npos) << d;
}

// Byte ranges at the server, between three nodes, the server's own (node
// 3) among them; node 1 asks xw on [0, 4095] and would take the whole
// file.
TEST_F(TokenClientE2ETest, TheServerGrantsByteRangesAroundHoldersAndLetsOthersPastARevokeRound)
{
  startThree();
  // An empty tree grants the whole file; another node's ro range narrows
  // the grant without a revoke.
  debug(1, "test tmbracq 31 xw 0 4095 0 inf", "tmbracq: ino 31");
  ASSERT_TRUE(brShows(1, 31, "token xw:0-4095:granted:0-inf")) << brShow(1, 31) << "\n" << out(1);
  debug(2, "test tmbracq 32 ro 8192 12287 8192 12287", "tmbracq: ino 32");
  ASSERT_TRUE(brShows(2, 32, "token ro:8192-12287:granted:8192-12287")) << brShow(2, 32) << "\n" << out(2);
  debug(1, "test tmbracq 32 xw 0 4095 0 inf", "tmbracq: ino 32");
  ASSERT_TRUE(brShows(1, 32, "token xw:0-4095:granted:0-8191")) << brShow(1, 32) << "\n" << out(1);
  EXPECT_NE(brShow(2, 32).find("ranges 8192-12287:ro locks"), std::string::npos) << brShow(2, 32);
  EXPECT_NE(serverStats(3).find("copysets 0 second tells 0"), std::string::npos) << serverStats(3);
  // Node 2 holds and locks ro [1000, 2000]: node 1's request gets a
  // copyset, and node 2's revoke waits for its lock.
  debug(2, "test tmbracq 33 ro 1000 2000 1000 2000", "tmbracq: ino 33");
  ASSERT_TRUE(brShows(2, 33, "token ro:1000-2000:granted:1000-2000")) << brShow(2, 33) << "\n" << out(2);
  debug(2, "test tmbrlock 33 ro 1000 2000", "tmbrlock: ino 33");
  ASSERT_TRUE(brShows(2, 33, "ro:1000-2000:locked")) << brShow(2, 33);
  debug(1, "test tmbracq 33 xw 0 4095 0 inf", "tmbracq: ino 33");
  ASSERT_TRUE(eventually([&] { return serverStats(3).find("copysets 1 ") != std::string::npos; }))
    << serverStats(3) << out(1);
  EXPECT_NE(brShow(1, 33).find("token xw:0-4095:waiting"), std::string::npos) << brShow(1, 33);
  // While that round runs, node 3 is let past it away from the range in
  // transition, and waits over it.
  debug(3, "test tmbracq 33 ro 100000 200000 100000 200000", "tmbracq: ino 33");
  ASSERT_TRUE(brShows(3, 33, "token ro:100000-200000:granted:100000-200000")) << brShow(3, 33) << "\n" << out(3);
  debug(3, "test tmbracq 33 ro 2000 3000 2000 3000", "tmbracq: ino 33");
  ASSERT_TRUE(eventually([&] { return serverStats(3).find("requests 7 ") != std::string::npos; }))
    << serverStats(3);
  EXPECT_NE(serverStats(3).find("FastTrack try 1 got 1"), std::string::npos) << serverStats(3);
  EXPECT_NE(brShow(3, 33).find("token ro:2000-3000:waiting"), std::string::npos) << brShow(3, 33);
  EXPECT_NE(brShow(1, 33).find("token xw:0-4095:waiting"), std::string::npos) << brShow(1, 33);
  // Node 2's lock goes: its range goes back with node 1's second request,
  // which is granted up to node 3's range; node 3's parked request then
  // revokes what it needs of node 1's grant.
  debug(2, "test tmbrunlock 33", "tmbrunlock: ino 33");
  ASSERT_TRUE(brShows(1, 33, "token xw:0-4095:granted:0-99999")) << brShow(1, 33) << "\n" << out(1);
  ASSERT_TRUE(brShows(3, 33, "token ro:2000-3000:granted:")) << brShow(3, 33) << "\n" << out(3);
  EXPECT_TRUE(brShows(2, 33, "ranges none locks none")) << brShow(2, 33);
  std::string st = serverStats(3);
  EXPECT_NE(st.find("copysets 2 second tells 2 bad requests 0"), std::string::npos) << st;
}

// The metanode of a file is whoever the token server grants its metanode
// token in ww: node 2 asks first and takes the role over; node 1 is
// granted only ro, learns node 2 from the server's holders, and its next
// attempt has the server revoke node 2, which keeps the role, and name it
// in the reply.  Once node 2 fails, node 1 trusts the address no longer.
TEST_F(TokenClientE2ETest, TheFirstToAskIsTheMetanodeAndTheOtherIsToldWhoItIs)
{
  startThree();
  const unsigned ino = 41;
  std::string a = tryMnode(2, ino);
  EXPECT_NE(a.find("rc 0 status ACTIVE_MN token ww addr 10.202.7.2 revokeNext 0"), std::string::npos) << a << out(2);
  EXPECT_NE(a.find("  metanode 10.202.7.2 (this node) takeovers 1 surrenders 0 fail+panic count -1"),
            std::string::npos) << a;

  std::string b = tryMnode(1, ino);
  EXPECT_NE(b.find("rc 0 status NOT_MN token ro addr 10.202.7.2 revokeNext 1 fromReply 0"), std::string::npos)
    << b << out(1);
  EXPECT_NE(b.find("  metanode 10.202.7.2 (other node) takeovers 0 surrenders 0 fail+panic count 0"),
            std::string::npos) << b;
  EXPECT_NE(serverStats(3).find("copysets 0 second tells 0 bad requests 0"), std::string::npos) << serverStats(3);

  // Asking again, node 1 has the holder revoked; node 2 keeps the role
  // and the reply names it.
  b = tryMnode(1, ino);
  EXPECT_NE(b.find("rc 0 status NOT_MN token ro addr 10.202.7.2 revokeNext 1 fromReply 1"), std::string::npos)
    << b << out(1) << out(2);
  std::string st = serverStats(3);
  EXPECT_NE(st.find("copysets 1 second tells 1 bad requests 0"), std::string::npos) << st;
  a = mnode(2, ino);
  EXPECT_NE(a.find("status ACTIVE_MN token ww addr 10.202.7.2"), std::string::npos) << a;
  EXPECT_NE(a.find("takeovers 1 surrenders 0"), std::string::npos) << a;

  // Node 2 fails: its failure count moves, and node 1's recorded address
  // is no longer trusted, with no message about the file.
  killDaemon(2);
  EXPECT_TRUE(eventually([&] { return mnode(1, ino).find("addr unknown") != std::string::npos; })) << mnode(1, ino);
  b = mnode(1, ino);
  EXPECT_NE(b.find("status NOT_MN token ro addr unknown"), std::string::npos) << b;
  EXPECT_NE(b.find("  metanode 10.202.7.2 (other node) takeovers 0 surrenders 0 fail+panic count 0"),
            std::string::npos) << b;
}

TEST_F(TokenClientE2ETest, TokensKeptByAnotherNodeAreRevokedOneAfterTheOther)
{
  startThree();
  std::string h = debug(1, "test tmhold 100 20", "tmhold: ");
  ASSERT_NE(h.find("tmhold: 20 of 20 held"), std::string::npos) << h << out(1);
  ASSERT_TRUE(shows(1, 105, "token ro eff ro")) << show(1, 105);
  std::string o = debug(2, "test tmrevperf 100 20", "tmrevperf");
  EXPECT_NE(o.find("tmrevperf: 20 conflicting acquires in "), std::string::npos) << o << out(2) << err(2);
  // Node 1 kept its holds but no longer the tokens.
  EXPECT_NE(show(1, 105).find("token nl eff nl"), std::string::npos) << show(1, 105);
}

}  // namespace
