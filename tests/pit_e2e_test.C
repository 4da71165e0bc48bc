// The parallel inode traversal on one node, end to end: `qxrestripefs fs1
// -r` on fs1 with two snapshots walks the three inode files (the ranges
// each worked are recorded by a test point), prints its progress and
// ends 0; a second traversal meets 16; "failDoWork" fails the third item
// and the traversal; Ctrl-C of the tool ends the traversal with 50.  The
// test point holdPitItem keeps every item waiting while it is armed, so
// that a test sees the traversal running in `debugcmdtool dump pit`.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class PitTest : public FuseMountedTest
{
 protected:
  PitTest() : FuseMountedTest("pit") {}

  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 300 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  }
  std::string dumpPit() { return run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump pit 2>&1").out; }
  // A few files, then two snapshots, then more files.
  void filesAndSnapshots()
  {
    RunResult r = run("for k in 1 2 3 4 5; do head -c 70000 /dev/urandom > /brix/fs1/a$k; done && sync && echo ok");
    ASSERT_EQ(r.out, "ok\n");
    ASSERT_EQ(tool("qxcrsnapshot", "s1").rc, 0) << console();
    ASSERT_EQ(run("echo b > /brix/fs1/b && sync && echo ok").out, "ok\n");
    ASSERT_EQ(tool("qxcrsnapshot", "s2").rc, 0) << console();
  }
  // qxrestripefs fs1 -r started in the background, its output and exit
  // status in /var/brix/tmp/rs.out and rs.rc, its pid in rs.pid.
  void startRestripe(const std::string &args = "-r")
  {
    // With SIGINT as a terminal gives it: a background job of a shell
    // starts with it ignored.
    run("mkdir -p /var/brix/tmp && rm -f /var/brix/tmp/rs.*; (env --default-signal=INT " + TestNode::bin("qxrestripefs") +
        " fs1 " + args +
        " > /var/brix/tmp/rs.out 2>&1 & echo $! > /var/brix/tmp/rs.pid; wait $!; echo $? > /var/brix/tmp/rs.rc) "
        ">/dev/null 2>&1 &");
  }
  bool restripeEnded() { return run("test -s /var/brix/tmp/rs.rc && echo y").out == "y\n"; }
  std::string restripeOut() { return node->readVar("tmp/rs.out"); }
  int restripeRc() { return atoi(node->readVar("tmp/rs.rc").c_str()); }
  // The snapshot ids of the ranges recorded, whether any inode of any
  // inode file was worked twice, and whether an inode file has a gap
  // (its ranges do not cover 0 to the end of the last).
  std::set<int> recordedSnaps(bool *twiceP, bool *gapP)
  {
    std::set<int> snaps;
    std::set<std::pair<int, int>> seen;
    std::map<int, int> ends;
    *twiceP = false;
    *gapP = false;
    std::istringstream in(node->readVar("pitranges"));
    int snap = 0, start = 0, end = 0;
    while (in >> snap >> start >> end)
    {
      snaps.insert(snap);
      ends[snap] = std::max(ends[snap], end);
      for (int i = start; i < end; i++)
        if (!seen.insert({snap, i}).second)
          *twiceP = true;
    }
    for (const auto &[snap, end] : ends)
      for (int i = 0; i < end; i++)
        if (seen.count({snap, i}) == 0)
          *gapP = true;
    return snaps;
  }
};

TEST_F(PitTest, ARestripeWalksEveryInodeFileOnceAndPrintsItsProgress)
{
  ASSERT_NO_FATAL_FAILURE(filesAndSnapshots());
  run("rm -f /var/brix/pitranges");
  ASSERT_EQ(node->armTrigger("recordPitRanges 0").rc, 0);
  // Held until the traversal has run for more than the 3 s between
  // progress lines, so that the first completion prints one.
  ASSERT_EQ(node->armTrigger("holdPitItem 0").rc, 0);
  startRestripe();
  std::string d;
  ASSERT_TRUE(eventually([&] { return has(d = dumpPit(), "PIT master "); })) << d << restripeOut() << console();
  EXPECT_TRUE(has(d, "pitWhat PitForRestripe (0x1) userWhat 0x")) << d;
  EXPECT_TRUE(has(d, "nodes 1 ")) << d;
  EXPECT_TRUE(eventually([&] { return run("sleep 1; echo").rc == 0 && has(dumpPit(), "inodesComp 0 ") &&
                                      run("test $(( $(date +%s) - $(stat -c %Y /var/brix/tmp/rs.pid) )) -ge 4 && echo y")
                                          .out == "y\n"; }));
  ASSERT_EQ(node->armTrigger("holdPitItem -1").rc, 0);
  ASSERT_TRUE(eventually([&] { return restripeEnded(); })) << restripeOut();
  const std::string out = restripeOut();
  EXPECT_EQ(restripeRc(), 0) << out << console();
  // The first completion after 3 s prints its share; the closing line
  // brings it to 100.
  const size_t first = out.find(" %  complete on ");
  ASSERT_NE(first, std::string::npos) << out;
  int pct = -1;
  EXPECT_EQ(sscanf(out.c_str() + out.rfind('\n', first) + 1, " %d %%  complete on ", &pct), 1) << out;
  EXPECT_GE(pct, 1);
  EXPECT_TRUE(has(out, " 100 %  complete on ")) << out;
  ASSERT_EQ(node->armTrigger("recordPitRanges -1").rc, 0);
  bool twice = false, gap = false;
  const std::set<int> snaps = recordedSnaps(&twice, &gap);
  EXPECT_EQ(snaps.size(), 3u) << node->readVar("pitranges");
  EXPECT_TRUE(snaps.count(0)) << node->readVar("pitranges");
  EXPECT_FALSE(twice) << node->readVar("pitranges");
  EXPECT_FALSE(gap) << node->readVar("pitranges");
  EXPECT_FALSE(has(dumpPit(), "PIT master")) << dumpPit();
}

TEST_F(PitTest, ASecondTraversalWhileOneRunsGets16AndTheFirstGoesOn)
{
  ASSERT_EQ(node->armTrigger("holdPitItem 0").rc, 0);
  startRestripe();
  std::string d;
  ASSERT_TRUE(eventually([&] { return has(d = dumpPit(), "PIT master "); })) << d << restripeOut();
  RunResult r = debugTest("pittraverse fs1", "pittraverse fs1: err ");
  EXPECT_EQ(r.rc, 0) << console();
  EXPECT_TRUE(has(console(), "pittraverse fs1: err 16")) << console();
  ASSERT_EQ(node->armTrigger("holdPitItem -1").rc, 0);
  ASSERT_TRUE(eventually([&] { return restripeEnded(); })) << restripeOut();
  EXPECT_EQ(restripeRc(), 0) << restripeOut() << console();
}

TEST_F(PitTest, AnItemFailingWithFiveEndsTheTraversal)
{
  ASSERT_NO_FATAL_FAILURE(filesAndSnapshots());
  ASSERT_EQ(node->armTrigger("failDoWork 3").rc, 0);
  RunResult r = tool("qxrestripefs", "-r");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Error processing user file metadata.")) << r.out;
  ASSERT_EQ(node->armTrigger("failDoWork -1").rc, 0);
  EXPECT_FALSE(has(dumpPit(), "PIT master")) << dumpPit();
  // The next run goes through.
  r = tool("qxrestripefs", "-r");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

TEST_F(PitTest, CtrlCOfTheToolEndsTheTraversalWith50)
{
  ASSERT_EQ(node->armTrigger("holdPitItem 0").rc, 0);
  startRestripe();
  std::string d;
  ASSERT_TRUE(eventually([&] { return has(d = dumpPit(), "PIT master "); })) << d << restripeOut();
  run("kill -INT $(cat /var/brix/tmp/rs.pid)");
  ASSERT_TRUE(eventually([&] { return restripeEnded(); })) << restripeOut();
  // The held item still holds the traversal, which has ended with 50.
  EXPECT_TRUE(eventually([&] { return has(d = dumpPit(), " error 50\n"); })) << d;
  ASSERT_EQ(node->armTrigger("holdPitItem -1").rc, 0);
  EXPECT_TRUE(eventually([&] { return !has(d = dumpPit(), "PIT master"); })) << d;
  RunResult r = tool("qxrestripefs", "-r");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

}  // namespace
