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
  // The lock goes: node 1 gives the token up, node 2 is granted.
  debug(1, "test tmunlock 7", "tmunlock: ino 7");
  ASSERT_TRUE(shows(2, 7, "token ro eff ro")) << show(2, 7) << "\n" << out(2);
  ASSERT_TRUE(shows(2, 7, "locks ro:locked")) << show(2, 7);
  ASSERT_TRUE(shows(1, 7, "token nl eff nl")) << show(1, 7);
  EXPECT_NE(show(1, 7).find("revoke none"), std::string::npos) << show(1, 7);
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
