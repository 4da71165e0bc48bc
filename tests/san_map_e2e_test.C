// A SAN client's locked block maps, sizes and holds (santest) on three
// nodes that share fs1's disk files: the map of a file on one node, read
// from the disks as the mount reads it; a buffer too small for the whole
// map, a range beyond the allocated size; blocks allocated ahead of the
// size and given back when the only hold ends; and the holds of two
// controller nodes at the file's metanode (node 2), which keeps the file
// while a lease runs: a remove on another node is refused until it ran
// out.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class SanMaps : public MultiMountTest
{
 protected:
  SanMaps()
  {
    sharedFileDisks = true;
    sharedDisks = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1;d2:file::2;d3:file::2";
    createOptions = " -r 1 -R 2";
    // Short leases: a hold that is not renewed runs out in 5 seconds.
    extraCfg = "fluxarlease 2\nfluxarleaselong 5\n";
  }
  RunResult san(int i, const std::string &args)
  {
    return run(i, "timeout 120 " + TestNode::bin("santest") + " " + args + " disks=" + disks() + " 2>&1");
  }
  std::string disks() { return dir + "/d1," + dir + "/d2," + dir + "/d3"; }
  std::string ino(int i, const std::string &path)
  {
    std::string s = run(i, "stat -c %i " + path).out;
    if (!s.empty())
      s.pop_back();
    return s;
  }
  std::string fileDump(int i, const std::string &path)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino(i, path) + "\"").out;
  }
  std::string sha(int i, const std::string &path) { return run(i, "sha256sum < " + path + " | cut -c1-64").out; }
  // The file system's block size, from a file of one full block.
  int64_t blockSize()
  {
    std::smatch m;
    const std::string d = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
    if (std::regex_search(d, m, std::regex("blockSize ([0-9]+)")))
      return std::stoll(m[1].str());
    return 262144;
  }
  void noAsserts()
  {
    for (int i = 1; i <= kNodes; i++)
      EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
};

TEST_F(SanMaps, AMapOnOneNodeReadsWhatTheMountReadsAndShowsItsLimits)
{
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  const int64_t B = 262144;
  ASSERT_EQ(run(1, "head -c " + std::to_string(3 * B) + " /dev/urandom > /brix/fs1/f3").rc, 0);
  const std::string bs = std::to_string(B);
  // The canonical form in a buffer of the header and three extents.
  RunResult m = san(1, "map /brix/fs1/f3 flags=0x10 buf=" + std::to_string(96 + 3 * 32));
  EXPECT_EQ(m.rc, 0) << m.out << logs(1);
  EXPECT_NE(m.out.find("map size " + std::to_string(3 * B) + " alloc " + std::to_string(3 * B) +
                       " len 160 result 0 count 3 form 3 offset 0 bytes " + std::to_string(3 * B) + "\n"),
            std::string::npos)
      << m.out;
  for (int k = 0; k < 3; k++)
    EXPECT_TRUE(std::regex_search(m.out, std::regex("extent " + std::to_string(k * B) + " addr [0-9]+ len " + bs +
                                                    " disk [0-9]+ kind 0\n")))
        << k << "\n" << m.out;
  // The bytes at those addresses are the file's.
  RunResult r = san(1, "read /brix/fs1/f3 /var/brix/tmp/f3.san");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(sha(1, "/var/brix/tmp/f3.san"), sha(1, "/brix/fs1/f3"));
  // A buffer of one extent: 713 (SAN 1) with that extent; the client goes
  // on from the next block.
  m = san(1, "map /brix/fs1/f3 flags=0x10 buf=128 once");
  EXPECT_NE(m.out.find(" len 96 result 713 count 1 form 3 offset 0 bytes " + bs + "\n"), std::string::npos) << m.out;
  m = san(1, "map /brix/fs1/f3 flags=0x10 buf=128");
  EXPECT_NE(m.out.find("SAN error 1: continue at " + bs + "\n"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("count 1 form 3 offset " + std::to_string(2 * B) + " "), std::string::npos) << m.out;
  // An offset beyond the allocated size: 34 (SAN 9).
  m = san(1, "map /brix/fs1/f3 off=" + std::to_string(3 * B + 1));
  EXPECT_EQ(m.out, "SAN error 9\n");
  // Offset at the allocated size: an empty map, result 0.
  m = san(1, "map /brix/fs1/f3 off=" + std::to_string(3 * B));
  EXPECT_NE(m.out.find("result 0 count 0 "), std::string::npos) << m.out;
  // The file's metanode state is gone with the unlock of its only hold.
  EXPECT_NE(fileDump(1, "/brix/fs1/f3").find("  Fluxar metanode info: none\n"), std::string::npos)
      << fileDump(1, "/brix/fs1/f3");
  EXPECT_TRUE(alive(1)) << logs(1);
  noAsserts();
}

// Blocks allocated ahead of the size for a client (SETFILESIZES with an
// allocation size): the file is flagged hyper-allocated and its map shows
// them; the unlock of the only hold gives them back and clears the flag.
TEST_F(SanMaps, BlocksAllocatedAheadGoBackWhenTheOnlyHoldEnds)
{
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  const int64_t B = 262144;
  ASSERT_EQ(run(1, "head -c " + std::to_string(2 * B) + " /dev/urandom > /brix/fs1/h").rc, 0);
  const std::string before = sha(1, "/brix/fs1/h");
  RunResult h = san(1, "hold /brix/fs1/h 0 keep");
  ASSERT_EQ(h.out, "held\n") << logs(1);
  RunResult z = san(1, "sizes /brix/fs1/h -1 " + std::to_string(6 * B) + " -1");
  EXPECT_EQ(z.out, "") << z.out << logs(1);
  std::string d = fileDump(1, "/brix/fs1/h");
  EXPECT_NE(d.find("  Fluxar hyper allocated: 1\n"), std::string::npos) << d;
  RunResult m = san(1, "map /brix/fs1/h keep");
  EXPECT_NE(m.out.find("map size " + std::to_string(2 * B) + " alloc " + std::to_string(6 * B) + " "),
            std::string::npos)
      << m.out;
  EXPECT_EQ(run(1, "stat -c %s /brix/fs1/h").out, std::to_string(2 * B) + "\n") << "the size stays";
  // The only holder gives the map back: the blocks beyond the size go.
  EXPECT_EQ(san(1, "unlock /brix/fs1/h").out, "");
  d = fileDump(1, "/brix/fs1/h");
  EXPECT_NE(d.find("  Fluxar hyper allocated: 0\n"), std::string::npos) << d;
  m = san(1, "map /brix/fs1/h");
  EXPECT_NE(m.out.find("map size " + std::to_string(2 * B) + " alloc " + std::to_string(2 * B) + " "),
            std::string::npos)
      << m.out;
  EXPECT_EQ(sha(1, "/brix/fs1/h"), before);
  EXPECT_TRUE(alive(1)) << logs(1);
  noAsserts();
}

// Two controller nodes hold a file whose metanode is node 2 (node 2 itself
// and node 1): the metanode counts both; one unlock leaves the other's
// hold while the lease runs, and an unlock of a node without a map drops
// no holder; after the lease an unlock ends the hold whatever is counted.
// While a lease runs, node 3's remove of the file is refused (the
// metanode keeps its inode token: 318) and the file stays; once it ran
// out the remove goes through.
TEST_F(SanMaps, TheMetanodeCountsControllersAndKeepsTheFileWhileALeaseRuns)
{
  mountAll();
  const int64_t B = 262144;
  ASSERT_EQ(run(2, "head -c " + std::to_string(3 * B) + " /dev/urandom > /brix/fs1/h").rc, 0) << logs(2);
  // Node 2, the metanode, holds the map first: its lease keeps it the
  // metanode when node 1 maps the file.
  ASSERT_EQ(san(2, "hold /brix/fs1/h 0 keep").out, "held\n") << logs(2);
  ASSERT_EQ(san(1, "hold /brix/fs1/h 0 keep").out, "held\n") << logs(1) << logs(2);
  std::string d = fileDump(2, "/brix/fs1/h");
  EXPECT_NE(d.find("sanMNState 'inFluxarActiveMapState', nMDC 2, sanMNCall none"), std::string::npos) << d;
  EXPECT_EQ(san(2, "unlock /brix/fs1/h").out, "");
  d = fileDump(2, "/brix/fs1/h");
  EXPECT_NE(d.find("sanMNState 'inFluxarActiveMapState', nMDC 1, "), std::string::npos) << d;
  // An unlock of a node that holds no map (node 3) drops no holder.
  EXPECT_EQ(san(3, "unlock /brix/fs1/h").out, "");
  d = fileDump(2, "/brix/fs1/h");
  EXPECT_NE(d.find("sanMNState 'inFluxarActiveMapState', nMDC 1, "), std::string::npos) << d;
  // Node 3's remove while node 1's lease runs: the file stays.
  RunResult rm = run(3, "rm /brix/fs1/h 2>&1");
  EXPECT_NE(rm.rc, 0) << rm.out;
  EXPECT_EQ(run(1, "stat -c %s /brix/fs1/h").out, std::to_string(3 * B) + "\n");
  d = fileDump(2, "/brix/fs1/h");
  EXPECT_NE(d.find("'inFluxarActiveMapState', nMDC 1, "), std::string::npos) << "the metanode state stays\n" << d;
  // The lease runs out (5 seconds): an unlock of a node without a map
  // (node 2 gave its own back) ends the hold although node 1 is still
  // counted.
  ASSERT_TRUE(eventually([&] { return fileDump(2, "/brix/fs1/h").find("expire in -") != std::string::npos; }))
      << fileDump(2, "/brix/fs1/h");
  EXPECT_EQ(san(2, "unlock /brix/fs1/h").out, "");
  d = fileDump(2, "/brix/fs1/h");
  EXPECT_TRUE(d.find("sanMNState 'noFluxarMDC', nMDC 0, ") != std::string::npos ||
              d.find("  Fluxar metanode info: none\n") != std::string::npos)
      << d;
  EXPECT_TRUE(eventually([&] { return run(3, "rm /brix/fs1/h 2>&1").rc == 0; })) << logs(2) << logs(3);
  EXPECT_NE(run(1, "stat /brix/fs1/h 2>&1").rc, 0);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
  noAsserts();
}

// The client's node is the file's metanode (its map took the file
// exclusively): a remove from another node reaches the metanode, which
// refuses it while the lease runs and removes the file once it ran out.
TEST_F(SanMaps, TheMetanodeRefusesARemoveWhileItsOwnClientsLeaseRuns)
{
  mountAll();
  ASSERT_EQ(run(1, "head -c 1048576 /dev/urandom > /brix/fs1/own").rc, 0);
  ASSERT_EQ(san(1, "hold /brix/fs1/own 0 keep").out, "held\n") << logs(1);
  RunResult rm = run(3, "rm /brix/fs1/own 2>&1");
  EXPECT_NE(rm.rc, 0) << rm.out;
  EXPECT_EQ(run(3, "stat -c %s /brix/fs1/own").out, "1048576\n");
  EXPECT_EQ(run(1, "stat -c %s /brix/fs1/own").out, "1048576\n");
  EXPECT_TRUE(eventually([&] { return run(3, "rm /brix/fs1/own 2>&1").rc == 0; })) << logs(1) << logs(3);
  EXPECT_NE(run(1, "stat /brix/fs1/own 2>&1").rc, 0);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
  noAsserts();
}

}  // namespace
