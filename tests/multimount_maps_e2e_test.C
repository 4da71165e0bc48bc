// The allocation maps while three nodes mount fs1: when creations on the
// other nodes run the inode file out of free inodes, the manager grows it
// (and the inode allocation map file with it) and every node rebuilds its
// copy of the inode map from those files.  Each node must read them
// through the file's new inode, not the one it cached before the growth,
// and go on creating files afterwards.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountMaps : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    // Room for the inode file to grow well past its first size.
    createOptions = " -N 60000";
    MultiMountTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  // The inode map as node i holds it: "total inodes N nRegions R
  // nSegmentsPerIRegion S", from its dump.
  std::string inodeMap(int i)
  {
    const std::string dump = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump ialloc 2>&1").out;
    const size_t at = dump.find("total inodes ");
    return at == std::string::npos ? "no map in: " + dump : dump.substr(at, dump.find('\n', at) - at);
  }
  long totalInodes(int i) { return atol(inodeMap(i).c_str() + 13); }
  // n empty files d/<prefix>1 .. d/<prefix>n made on node i; "ok" when all
  // were made.
  std::string create(int i, const std::string &d, const std::string &prefix, int n)
  {
    return run(i, "timeout -k 5 240 sh -c 'mkdir -p " + d + " && cd " + d + " && for k in $(seq " +
                      std::to_string(n) + "); do : > " + prefix + "$k || exit 1; done && echo ok' 2>&1")
        .out;
  }
  long count(int i, const std::string &d)
  {
    return atol(run(i, "timeout -k 5 120 ls " + d + " 2>&1 | wc -l").out.c_str());
  }
};

TEST_F(MultiMountMaps, TheInodeFileGrowsWhileOtherNodesCreateAndEveryNodeGoesOn)
{
  const long before = totalInodes(1);
  ASSERT_GT(before, 0) << inodeMap(1) << logs(1);
  for (int i = 2; i <= kNodes; i++)
    ASSERT_EQ(totalInodes(i), before) << i << " " << inodeMap(i);
  // Nodes 2 and 3 take inodes in rounds until the manager has grown the
  // inode file (sixteen rounds would take four times the inodes it had,
  // far past the free quarter that starts a growth).
  const int perRound = static_cast<int>(before / 8 + 1);
  int rounds = 0;
  for (; rounds < 16 && totalInodes(1) == before; rounds++)
    for (int i : {2, 3})
      ASSERT_EQ(create(i, "/brix/fs1/n" + std::to_string(i), "r" + std::to_string(rounds) + "f", perRound), "ok\n")
          << i << " round " << rounds << logs(i) << logs(1);
  ASSERT_GT(totalInodes(1), before) << inodeMap(1) << logs(1);
  // Every node rebuilt its map from the grown files: the same size and
  // segments as the manager's.
  std::string grown;
  for (int i = 2; i <= kNodes; i++)
    EXPECT_TRUE(eventually([&] { return inodeMap(i) == (grown = inodeMap(1)); }))
        << i << ": " << inodeMap(i) << "\n" << grown << logs(i);
  // Creations go on everywhere, also into the inodes the growth added.
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(create(i, "/brix/fs1/after" + std::to_string(i), "f", perRound), "ok\n")
        << i << ": " << inodeMap(i) << ", the manager's " << grown << "\n" << logs(i) << logs(1);
  const long made = static_cast<long>(rounds) * perRound;
  for (int i = 1; i <= kNodes; i++)
  {
    for (int c : {2, 3})
      EXPECT_EQ(count(i, "/brix/fs1/n" + std::to_string(c)), made) << "node " << i << " lists n" << c;
    for (int c = 1; c <= kNodes; c++)
      EXPECT_EQ(count(i, "/brix/fs1/after" + std::to_string(c)), perRound) << "node " << i << " lists after" << c;
    RunResult df = run(i, "timeout 120 " + TestNode::bin("qxdf") + " fs1 2>&1");
    EXPECT_EQ(df.rc, 0) << i << ": " << df.out;
    EXPECT_NE(df.out.find("Inode Information"), std::string::npos) << i << ": " << df.out;
  }
}

}  // namespace
