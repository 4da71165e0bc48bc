// Several token servers for one file system.  Nodes 1 and 3 are manager
// nodes; with fs1 mounted on all three (more than the threshold of two),
// the manager (node 1) asks node 3 to serve too, and every node's token
// domain names both.  The debug command tmmigrate moves token service
// to the nodes it names, or to the manager's own choice, where node 3,
// which no longer serves, leaves an empty slot; a node short of memory
// for the transfer makes the move fall back to moving every token and
// shedding the caches, also on a node caching files of another metanode.  A token server that is not the manager killed
// while node 2 writes: its keys move to the manager, node 2's writes go
// on, and what it fsynced reads back.  With three manager nodes and one
// of them down, the list keeps an empty slot for it until it mounts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/MultiMountTest.h"

namespace {

class TokenServers : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    moreManagerNodes = {3};
    namePrefix = "tokensrv";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  std::string dump(int i, const std::string &what)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump " + what + " 2>&1").out;
  }
  // The server list of fs1's token domain on node i, its count and the
  // node ids in slot order (-1 an empty slot), e.g. "2 [0 2]".
  std::string servers(int i)
  {
    const std::string d = dump(i, "tokenmgr");
    static const std::regex line("Domain ([^ ]+) id[^\n]*\n[^\n]*\n    Servers: ([0-9]+) \\[([^\\]]*)\\]");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), line);
         it != std::sregex_iterator(); ++it)
    {
      if ((*it)[1].str() != "fs1")
        continue;
      std::string ids = std::regex_replace((*it)[3].str(), std::regex(":[0-9]+"), "");
      ids = std::regex_replace(ids, std::regex("^ +| +$"), "");
      return (*it)[2].str() + " [" + ids + "]";
    }
    return "no fs1 domain:\n" + d;
  }
  // Every node's list is `want`.
  bool allServe(const std::string &want)
  {
    for (int i = 1; i <= kNodes; i++)
      if (servers(i) != want)
        return false;
    return true;
  }
  std::string allServers()
  {
    std::string o;
    for (int i = 1; i <= kNodes; i++)
      o += "node " + std::to_string(i) + ": " + servers(i) + "\n";
    return o;
  }
  // The token requests node i served as a server.
  long served(int i)
  {
    const std::string d = dump(i, "tokenmgr");
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("Domain fs1 [^\n]*\n(?:[^\n]*\n)*?    Server stats: requests ([0-9]+)")))
      return -1;
    return std::stol(m[1].str());
  }
  RunResult tmmigrate(const std::string &args)
  {
    return run(1, "timeout 120 " + TestNode::bin("msgtool") + " debug test tmmigrate fs1" + args + " 2>&1");
  }
  // Node ids as the token dump shows them: the manager's and node 3's.
  std::string id1, id3;
  void learnIds()
  {
    // With node 3 serving, the sorted manager nodes are 1 and 3.
    const std::string s = servers(1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, std::regex("2 \\[([0-9]+) ([0-9]+)\\]"))) << s;
    id1 = m[1].str();
    id3 = m[2].str();
  }
};

TEST_F(TokenServers, TheManagerAsksAnotherManagerNodeToServeAndTheCommandMovesService)
{
  // Node 3 agreed: every node's domain names both, node 3 holds flag 8.
  EXPECT_TRUE(eventually([&] {
    const std::string s = servers(1);
    return s.rfind("2 [", 0) == 0 && s.find("-1") == std::string::npos && allServe(s);
  })) << allServers() << logs(1) << logs(3);
  ASSERT_NO_FATAL_FAILURE(learnIds());
  EXPECT_NE(dump(1, "fsmgr").find("10.202.7.3(0x9)"), std::string::npos) << dump(1, "fsmgr");
  EXPECT_NE(dump(1, "fsmgr").find("multiTMWanted 1"), std::string::npos) << dump(1, "fsmgr");

  // Node 3 short of memory for the transfer, before any node has files
  // cached: the migration falls back to moving every token and shedding
  // the caches, and completes (a failed migration would panic the file
  // system).  Then back to both.
  ASSERT_NO_FATAL_FAILURE(trigger(3, "TMMinTransfer 1"));
  ASSERT_TRUE(eventually([&] { return out(3).find("Enabling trigger point TMMinTransfer") != std::string::npos; }))
      << out(3);
  const size_t at = out(1).size();
  (void)tmmigrate(" m1");
  EXPECT_TRUE(eventually([&] { return out(1).find("migrateTM returned\n", at) != std::string::npos; })) << out(1);
  EXPECT_EQ(out(1).find("tmmigrate fs1: err", at), std::string::npos) << out(1).substr(at);
  EXPECT_TRUE(eventually([&] { return allServe("1 [" + id1 + "]"); })) << allServers();
  (void)tmmigrate(" m1 m3");
  EXPECT_TRUE(eventually([&] { return allServe("2 [" + id1 + " " + id3 + "]"); })) << allServers();

  // Node 2's files are served by both.
  for (int f = 0; f < 8; f++)
  {
    const RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/f" + std::to_string(f) +
                                   " bs=64k count=4 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  }
  EXPECT_GT(served(3), 0) << dump(3, "tokenmgr");

  // Moved to the manager alone, then back to the manager's own choice:
  // node 3 serves no more, so its slot stays empty.
  RunResult r = tmmigrate(" m1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(eventually([&] { return out(1).find("calling migrateTM for \"fs1\"\nmigrateTM returned\n") != std::string::npos; }))
      << out(1);
  EXPECT_TRUE(eventually([&] { return allServe("1 [" + id1 + "]"); })) << allServers();
  EXPECT_NE(dump(1, "fsmgr").find("10.202.7.3(0x1)"), std::string::npos) << dump(1, "fsmgr");
  r = tmmigrate("");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(eventually([&] { return allServe("2 [" + id1 + " -1]"); })) << allServers();
  // The files written before read the same on every node.
  for (int f = 0; f < 8; f++)
    EXPECT_EQ(sha(1, "/brix/fs1/f" + std::to_string(f)), sha(2, "/brix/fs1/f" + std::to_string(f))) << f;

  // A list that names a node twice, or a node that does not mount, is
  // refused and moves nothing.
  ASSERT_EQ(run(3, "umount /brix/fs1").rc, 0) << logs(3);
  for (const char *bad : {" m1 m1", " m3", " m1 m3"})
  {
    const size_t before = out(1).size();
    r = tmmigrate(bad);
    EXPECT_TRUE(eventually([&] { return out(1).find("tmmigrate fs1: err 22\n", before) != std::string::npos; }))
        << bad << "\n" << out(1).substr(before);
    for (int i : {1, 2})
      EXPECT_EQ(servers(i), "2 [" + id1 + " -1]") << bad << " " << i;
  }
  EXPECT_TRUE(alive(1) && alive(2) && alive(3));
}

// The debug command's traversal on a node that caches a file: the file's
// inode token is among the objects it lists, and the file reads the same
// after.
TEST_F(TokenServers, TheDebugCommandTraversesTheTokensANodeHolds)
{
  ASSERT_EQ(run(2, "echo t > /brix/fs1/tokens && cat /brix/fs1/tokens").out, "t\n");
  const RunResult r = run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " test traverse fs1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.rfind("SharedHashTabTraversal begin ...\n", 0), 0u) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  CacheObj 0x[0-9A-F]+ tokenP 0x[0-9A-F]+ type Inode\n"))) << r.out;
  const std::string end = "SharedHashTabTraversal end ...\n";
  EXPECT_TRUE(r.out.size() >= end.size() && r.out.compare(r.out.size() - end.size(), end.size(), end) == 0) << r.out;
  EXPECT_EQ(run(1, "cat /brix/fs1/tokens").out, "t\n");
  EXPECT_EQ(run(2, "cat /brix/fs1/tokens").out, "t\n");
}

TEST_F(TokenServers, AKilledServerThatIsNotTheManagerGivesItsKeysToTheManager)
{
  ASSERT_TRUE(eventually([&] {
    const std::string s = servers(1);
    return s.rfind("2 [", 0) == 0 && s.find("-1") == std::string::npos && allServe(s);
  })) << allServers() << logs(1) << logs(3);
  ASSERT_NO_FATAL_FAILURE(learnIds());
  // Node 2 writes several files, each with tokens of either server.
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w2", 48, 6));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 6; })) << logs(2);
  EXPECT_GT(served(3), 0) << dump(3, "tokenmgr");
  ASSERT_NO_FATAL_FAILURE(killNode(3));
  ASSERT_NO_FATAL_FAILURE(releaseWriter(2));
  ASSERT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
  // Nothing fences the file disks attached to every node: node 3's log is
  // replayed only after the safe delay.
  EXPECT_NE(out(1).find("Recovery: fs1, delay "), std::string::npos) << out(1);
  // Node 3's slot is empty on the survivors; the manager serves its keys.
  EXPECT_TRUE(eventually([&] { return servers(1) == "2 [" + id1 + " -1]" && servers(2) == servers(1); }))
      << allServers();
  EXPECT_TRUE(eventually([&] { return piecesDone(2) == 48; })) << piecesDone(2) << logs(2) << logs(1);
  for (int f = 0; f < 4; f++)
  {
    const RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/g" + std::to_string(f) +
                                   " bs=64k count=4 conv=fsync 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out << logs(2);
    EXPECT_EQ(sha(1, "/brix/fs1/g" + std::to_string(f)), sha(2, "/brix/fs1/g" + std::to_string(f))) << f;
  }
  EXPECT_EQ(badPieces(1, 2, "/brix/fs1/w2"), "") << logs(1);
  EXPECT_TRUE(alive(1) && alive(2)) << logs(1) << logs(2);

  // Node 3 comes back; its mount asks it to serve again.
  ASSERT_TRUE(nodes[2]->startHost());
  ASSERT_NO_FATAL_FAILURE(startDaemon(3));
  ASSERT_TRUE(ready(3)) << logs(3);
  (void)run(3, "umount -l /brix/fs1; true");
  const RunResult r = mount(3);
  ASSERT_EQ(r.rc, 0) << r.out << logs(3) << logs(1);
  EXPECT_TRUE(eventually([&] { return allServe("2 [" + id1 + " " + id3 + "]"); })) << allServers();
  EXPECT_EQ(badPieces(3, 2, "/brix/fs1/w2"), "") << logs(3);
}

// The fallback on a node that wrote files whose metanode is another
// node: shedding the cache in the middle of the move would put their
// inodes to that metanode, whose handler waits for the very token
// recovery the shed is part of, so the phase would never end.  Such
// files are not clean enough to drop then: the move ends, every node
// serves from the new list, and the files read the same everywhere.
TEST_F(TokenServers, TheFallbackOnANodeWithFilesOfAnotherMetanodeEnds)
{
  ASSERT_TRUE(eventually([&] {
    const std::string s = servers(1);
    return s.rfind("2 [", 0) == 0 && s.find("-1") == std::string::npos && allServe(s);
  })) << allServers();
  ASSERT_NO_FATAL_FAILURE(learnIds());
  for (int f = 0; f < 4; f++)
  {
    const RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/f" + std::to_string(f) +
                                   " bs=64k count=4 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  }
  ASSERT_NO_FATAL_FAILURE(trigger(2, "TMMinTransfer 1"));
  ASSERT_TRUE(eventually([&] { return out(2).find("Enabling trigger point TMMinTransfer") != std::string::npos; }))
      << out(2);
  const size_t before = out(1).size();
  (void)tmmigrate(" m1");
  EXPECT_TRUE(eventually([&] { return out(1).find("migrateTM returned\n", before) != std::string::npos; }))
      << out(1).substr(before) << "\n" << dump(1, "waiters") << dump(2, "waiters");
  EXPECT_EQ(out(1).find("tmmigrate fs1: err", before), std::string::npos) << out(1).substr(before);
  EXPECT_TRUE(eventually([&] { return allServe("1 [" + id1 + "]"); })) << allServers();
  for (int f = 0; f < 4; f++)
  {
    const std::string file = "/brix/fs1/f" + std::to_string(f);
    const std::string want = sha(2, file);
    EXPECT_EQ(want.size(), 64u) << want << logs(2);
    EXPECT_EQ(sha(1, file), want) << f << logs(1);
    EXPECT_EQ(sha(3, file), want) << f << logs(3);
  }
  EXPECT_TRUE(alive(1) && alive(2) && alive(3));
}

// The fallback on the manager node while it holds files it wrote and
// never synced, itself their metanode: a small file (its last block a
// fragment) and a file of whole blocks.  The shed writes them back before
// it drops them, or, when a write-back fails (the commit of a block's new
// space short of memory), keeps them cached with their data; either way
// they read back whole on every node and after the writer mounts again.
TEST_F(TokenServers, TheFallbackShedsUnsyncedFilesOfItsOwnWithTheirData)
{
  ASSERT_TRUE(eventually([&] {
    const std::string s = servers(1);
    return s.rfind("2 [", 0) == 0 && s.find("-1") == std::string::npos && allServe(s);
  })) << allServers();
  ASSERT_NO_FATAL_FAILURE(learnIds());
  struct Round
  {
    const char *tag;
    const char *alsoArmed;  // or null
    const char *to;         // the servers the move names
    const char *serve;      // the list it leaves
  };
  const Round rounds[] = {{"shed", nullptr, " m1", "1"}, {"failed", "newAddrCommitNoMem 1", " m1 m3", "2"}};
  std::vector<std::pair<std::string, std::string>> files;  // name, sha256 of b
  for (const Round &round : rounds)
  {
    SCOPED_TRACE(round.tag);
    const std::string a = std::string("/brix/fs1/a-") + round.tag, b = std::string("/brix/fs1/b-") + round.tag;
    RunResult r = run(1, "echo hello > " + a + " && dd if=/dev/urandom of=" + b +
                             " bs=64k count=16 2>/dev/null && sha256sum < " + b);
    ASSERT_EQ(r.rc, 0) << r.out << logs(1);
    files.emplace_back(round.tag, r.out.substr(0, 64));
    std::string ino = run(1, "stat -c %i " + a).out;
    ino = ino.substr(0, ino.find('\n'));
    const size_t armed = out(1).size();
    ASSERT_NO_FATAL_FAILURE(trigger(1, "TMMinTransfer 1"));
    if (round.alsoArmed != nullptr)
    {
      ASSERT_NO_FATAL_FAILURE(trigger(1, round.alsoArmed));
    }
    ASSERT_TRUE(eventually([&] { return out(1).find("Enabling trigger point TMMinTransfer", armed) != std::string::npos; }))
        << out(1);
    const size_t before = out(1).size();
    (void)tmmigrate(round.to);
    EXPECT_TRUE(eventually([&] { return out(1).find("migrateTM returned\n", before) != std::string::npos; }))
        << out(1).substr(before) << "\n" << dump(1, "waiters");
    EXPECT_EQ(out(1).find("tmmigrate fs1: err", before), std::string::npos) << out(1).substr(before);
    EXPECT_TRUE(eventually([&] { return servers(1).rfind(std::string(round.serve) + " [", 0) == 0; }))
        << allServers();
    if (round.alsoArmed == nullptr)
    {
      // The small file left the cache with the shed.
      const std::string d = dump(1, "file " + ino);
      EXPECT_EQ(d.find("OpenFile:"), std::string::npos) << d;
    }
    if (round.alsoArmed != nullptr)
    {
      // The failure went off (the point disarmed itself).
      const size_t listed = out(1).size();
      ASSERT_NO_FATAL_FAILURE(trigger(1, "?"));
      const std::string point = std::string(round.alsoArmed).substr(0, std::string(round.alsoArmed).find(' '));
      EXPECT_TRUE(eventually([&] { return out(1).find("\n  " + point + " (", listed) != std::string::npos; }));
      const std::string list = out(1).substr(listed);
      const size_t at = list.find("\n  " + point + " (");
      EXPECT_NE(at, std::string::npos) << list;
      if (at != std::string::npos)
      {
        EXPECT_NE(list.substr(at, list.find('\n', at + 1) - at).find("): disabled"), std::string::npos) << list;
      }
    }
    for (int i = 1; i <= kNodes; i++)
    {
      EXPECT_EQ(run(i, "cat " + a).out, "hello\n") << i << logs(i);
      EXPECT_EQ(sha(i, b), files.back().second) << i << logs(i);
    }
  }
  ASSERT_EQ(run(1, "timeout 120 umount /brix/fs1").rc, 0) << logs(1);
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  for (const auto &[tag, bSha] : files)
  {
    EXPECT_EQ(run(1, "cat /brix/fs1/a-" + tag).out, "hello\n") << tag << logs(1);
    EXPECT_EQ(sha(1, "/brix/fs1/b-" + tag), bSha) << tag << logs(1);
  }
  EXPECT_TRUE(alive(1) && alive(2) && alive(3));
}

// Three designated manager nodes, node 2's daemon down before anyone
// mounts: with fs1 mounted on nodes 1 and 3 the manager asks nodes 2
// and 3 to serve; node 3 agrees (type 34 answered), node 2 cannot, so its
// slot in the sorted list stays empty (-1) and the other slots keep their
// places.  Started again and mounting, node 2 is asked again and fills it.
class TokenServersWithAHole : public TokenServers
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    moreManagerNodes = {2, 3};
    namePrefix = "tokenhand";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
  }
};

TEST_F(TokenServersWithAHole, ADesignatedManagerNodeThatCannotServeLeavesAnEmptySlot)
{
  ASSERT_NE(out(1).find("Node 10.202.7.1 (m1) appointed as manager for fs1"), std::string::npos) << out(1);
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  for (int i : {1, 3})
  {
    RunResult r = mount(i);
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i) << logs(1);
  }
  static const std::regex holed("3 \\[([0-9]+) -1 ([0-9]+)\\]");
  std::string s;
  EXPECT_TRUE(eventually([&] {
    s = servers(1);
    return std::regex_match(s, holed) && servers(3) == s;
  })) << "node 1: " << s << "\nnode 3: " << servers(3) << logs(1) << logs(3);
  // Node 3 answered type 34: the manager marks it a server (flag 8).
  EXPECT_NE(dump(1, "fsmgr").find("10.202.7.3(0x9)"), std::string::npos) << dump(1, "fsmgr");
  // Node 3 serves tokens of node 1's files.
  for (int f = 0; f < 8; f++)
  {
    const RunResult r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/f" + std::to_string(f) +
                                   " bs=64k count=2 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  }
  EXPECT_GT(served(3), 0) << dump(3, "tokenmgr");

  // Node 2 back and mounting: asked again, it fills its slot.
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  ASSERT_TRUE(ready(2)) << logs(2);
  RunResult r;
  EXPECT_TRUE(eventually([&] { return (r = mount(2)).rc == 0; })) << r.out << logs(2) << logs(1);
  static const std::regex full("3 \\[([0-9]+) ([0-9]+) ([0-9]+)\\]");
  EXPECT_TRUE(eventually([&] {
    s = servers(1);
    return std::regex_match(s, full) && allServe(s);
  })) << allServers() << logs(1) << logs(2);
  for (int f = 0; f < 8; f++)
    EXPECT_EQ(sha(2, "/brix/fs1/f" + std::to_string(f)), sha(3, "/brix/fs1/f" + std::to_string(f))) << f;
  EXPECT_TRUE(alive(1) && alive(2) && alive(3));
}

}  // namespace
