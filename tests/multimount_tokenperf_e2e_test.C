// The debug command's token timing word on a cluster of three nodes with
// fs1 mounted: one node alone acquires the tokens of its test objects
// from the token server; two nodes at once acquire the same objects'
// tokens, so that each revokes them from the other, and both finish.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class TokenPerf : public MultiMountTest
{
 protected:
  std::string tool() { return "timeout -k 5 300 " + TestNode::bin("debugcmdtool"); }
  // The revokes node i's token client sent, over its domains.
  long revokes(int i)
  {
    const std::string d = run(i, tool() + " dump tokenmgr").out;
    static const std::regex stats("Client stats: acquires [0-9]+ revokes ([0-9]+)");
    long sum = 0;
    for (std::sregex_iterator it(d.begin(), d.end(), stats), end; it != end; ++it)
      sum += std::stol((*it)[1]);
    return sum;
  }
};

// The one line of a run of n tokens on two threads.
std::regex timed(int n)
{
  return std::regex("^Time to acquire " + std::to_string(n) + " tokens using 2 threads is [0-9]+\\.[0-9]+\n$");
}
const std::regex kTimed = timed(40);

TEST_F(TokenPerf, OneNodeAcquiresInodeAndRangeTokensOfTheSameAndOfNewObjects)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  for (const char *args : {"2 fs1 40 i same", "2 fs1 40 i new", "2 fs1 40 b same", "2 fs1 40 b new",
                           "2 fs1 40 m same"})
  {
    RunResult r = run(2, tool() + " test tokenperf " + args);
    EXPECT_EQ(r.rc, 0) << args;
    EXPECT_TRUE(std::regex_match(r.out, kTimed)) << args << ": " << r.out << logs(2);
  }
  // Run again, the server still holds what the first runs were granted.
  RunResult r = run(2, tool() + " test tokenperf 2 fs1 40 i same");
  EXPECT_TRUE(std::regex_match(r.out, kTimed)) << r.out << logs(2);
  r = run(2, tool() + " test tokenperf 2 nosuchfs 40 i same");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "stripe group \"nosuchfs\" not found.\n");
  // Mounted again, the node starts over with the server's records of it
  // gone with its unmount.
  ASSERT_EQ(run(2, "umount /brix/fs1 2>&1").rc, 0) << logs(2);
  ASSERT_TRUE(eventually([&] { return !fuseMounted(2); }));
  r = mount(2);
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  for (const char *args : {"2 fs1 40 i same", "2 fs1 40 b new"})
  {
    r = run(2, tool() + " test tokenperf " + args);
    EXPECT_TRUE(std::regex_match(r.out, kTimed)) << args << ": " << r.out << logs(2);
  }
  // The node still works its files.
  EXPECT_EQ(run(2, "echo t > /brix/fs1/t2 && cat /brix/fs1/t2").out, "t\n");
  EXPECT_EQ(run(3, "cat /brix/fs1/t2").out, "t\n") << logs(3);
}

TEST_F(TokenPerf, TwoNodesAtOnceRevokeTheSameTokensFromEachOther)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  for (const char *type : {"i", "b"})
  {
    const long before = revokes(2) + revokes(3);
    const std::string args = std::string(" test tokenperf 2 fs1 200 ") + type + " same";
    nodes[2]->exec("rm -f /var/brix/tokenperf.out");
    nodes[2]->exec("sh -c '" + tool() + args + " > /var/brix/tokenperf.part 2>&1; "
                   "mv /var/brix/tokenperf.part /var/brix/tokenperf.out' >/dev/null 2>&1 &");
    RunResult r = run(2, tool() + args);
    EXPECT_TRUE(std::regex_match(r.out, timed(200))) << type << ": " << r.out << logs(2);
    ASSERT_TRUE(eventually([&] { return !nodes[2]->readVar("tokenperf.out").empty(); },
                           std::chrono::milliseconds(300000)))
      << logs(3);
    const std::string other = nodes[2]->readVar("tokenperf.out");
    EXPECT_TRUE(std::regex_match(other, timed(200))) << type << ": " << other << logs(3);
    EXPECT_GT(revokes(2) + revokes(3), before) << type;
  }
  // Files and their tokens still go between the nodes.
  EXPECT_EQ(run(3, "echo u > /brix/fs1/u3 && cat /brix/fs1/u3").out, "u\n");
  EXPECT_EQ(run(2, "cat /brix/fs1/u3").out, "u\n") << logs(2);
}

}  // namespace
