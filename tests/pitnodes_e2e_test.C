// The parallel inode traversal over three nodes that mount fs1 on shared
// file disks (tests/support/MultiMountTest.h), end to end: `qxrestripefs
// fs1 -r -N all` works on every node, each inode once, and reports what a
// run on node 1 alone reports; a worker killed -9 mid-run costs nothing,
// the master killed -9 ends every worker's part with 233, Ctrl-C of the
// tool every node's with 50; a fileset deleted with -f loses every file
// of it on all nodes and no other.  The test point holdPitItem keeps
// every item of a node waiting while it is armed there, recordPitRanges
// has each node write the ranges it worked.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class PitNodes : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "pitnodes";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
    RunResult t = nodes[0]->armTrigger("recordPitRanges -1");
    if (t.contains("Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  std::string dumpPit(int i) { return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump pit 2>&1").out; }
  // n files of about 40 KiB written on node i under /brix/fs1/sub.
  void files(int i, const std::string &sub, int n)
  {
    RunResult r = run(i, "mkdir -p /brix/fs1/" + sub + " && cd /brix/fs1/" + sub + " && for k in $(seq 1 " +
                             std::to_string(n) + "); do head -c 40000 /dev/urandom > f$k; done && sync && echo ok");
    ASSERT_EQ(r.out, "ok\n") << logs(i);
  }
  std::string sums(int i) { return run(i, "cd /brix/fs1 && find . -type f | sort | xargs sha256sum").out; }
  // The restripe on node 1 in the background (output rs.out, status
  // rs.rc under /var/brix/tmp of node 1).
  void startRestripe(const std::string &args)
  {
    // With SIGINT as a terminal gives it: a background job of a shell
    // starts with it ignored.
    run(1, "mkdir -p /var/brix/tmp && rm -f /var/brix/tmp/rs.*; (env --default-signal=INT " +
               TestNode::bin("qxrestripefs") + " fs1 " + args +
               " > /var/brix/tmp/rs.out 2>&1 & echo $! > /var/brix/tmp/rs.pid; wait $!; echo $? > /var/brix/tmp/rs.rc) "
               ">/dev/null 2>&1 &");
  }
  bool restripeEnded() { return run(1, "test -s /var/brix/tmp/rs.rc && echo y").out == "y\n"; }
  std::string restripeOut() { return nodes[0]->readVar("tmp/rs.out"); }
  int restripeRc() { return atoi(nodes[0]->readVar("tmp/rs.rc").c_str()); }
  // The ranges every node recorded, as inode counts per (snapshot, inode),
  // and how many nodes worked any.
  std::map<std::pair<int, int>, int> workedInodes(int *nodesWorkingP)
  {
    std::map<std::pair<int, int>, int> count;
    *nodesWorkingP = 0;
    for (int i = 1; i <= kNodes; i++)
    {
      std::istringstream in(nodes[i - 1]->readVar("pitranges"));
      int snap = 0, start = 0, end = 0;
      bool any = false;
      while (in >> snap >> start >> end)
      {
        any = true;
        for (int k = start; k < end; k++)
          count[{snap, k}]++;
      }
      *nodesWorkingP += any ? 1 : 0;
    }
    return count;
  }
  void recordRanges(bool on)
  {
    for (int i = 1; i <= kNodes; i++)
    {
      if (on)
        run(i, "rm -f /var/brix/pitranges");
      if (alive(i))
        trigger(i, on ? "recordPitRanges 0" : "recordPitRanges -1");
    }
  }
  // The lines of a restripe's report from the scan of user files on.
  static std::string report(const std::string &out)
  {
    const size_t at = out.find("Scanning user file metadata ...");
    std::string rest = at == std::string::npos ? out : out.substr(at);
    std::string lines;
    std::istringstream in(rest);
    for (std::string l; std::getline(in, l);)
      if (l.find("complete on") == std::string::npos)
        lines += l + "\n";
    return lines;
  }
};

TEST_F(PitNodes, ARestripeOverEveryNodeWorksEachInodeOnceAndReportsAsOneNodeAlone)
{
  ASSERT_NO_FATAL_FAILURE(files(2, "a", 300));
  ASSERT_NO_FATAL_FAILURE(files(3, "b", 300));
  RunResult alone = run(1, "timeout 600 " + TestNode::bin("qxrestripefs") + " fs1 -r 2>&1");
  ASSERT_EQ(alone.rc, 0) << alone.out << logs(1);
  recordRanges(true);
  // Held on every node until node 1 shows the traversal working on all.
  for (int i = 1; i <= kNodes; i++)
    trigger(i, "holdPitItem 0");
  startRestripe("-r -N all");
  std::string d;
  ASSERT_TRUE(eventually([&] { return has(d = dumpPit(1), "nodes 3 "); })) << d << restripeOut() << logs(1);
  EXPECT_TRUE(has(d, "PIT master ")) << d;
  EXPECT_TRUE(has(d, "pitWhat PitForRestripe (0x1) userWhat 0x")) << d;
  const size_t uw = d.find("userWhat 0x");
  ASSERT_NE(uw, std::string::npos);
  EXPECT_NE(strtoul(d.c_str() + uw + 9, nullptr, 16) & 0x4000, 0ul) << d;
  for (int i = 2; i <= kNodes; i++)
    EXPECT_TRUE(eventually([&] { return has(dumpPit(i), "PIT master "); })) << i << dumpPit(i) << logs(i);
  // Every node runs its limit of threads, 4 x 2 disks / 3 nodes + 1, each
  // holding an item.
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(eventually([&] { return has(d = dumpPit(i), " threads 3 max 3 "); })) << i << d;
  for (int i = 1; i <= kNodes; i++)
    trigger(i, "holdPitItem -1");
  ASSERT_TRUE(eventually([&] { return restripeEnded(); }, std::chrono::milliseconds(300000))) << restripeOut();
  EXPECT_EQ(restripeRc(), 0) << restripeOut() << logs(1);
  recordRanges(false);
  int working = 0;
  const auto worked = workedInodes(&working);
  EXPECT_EQ(working, 3);
  int twice = 0;
  for (const auto &[key, n] : worked)
    twice += n > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0);
  EXPECT_FALSE(worked.empty());
  EXPECT_EQ(report(restripeOut()), report(alone.out)) << restripeOut() << alone.out;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_FALSE(has(dumpPit(i), "PIT master")) << i << dumpPit(i);
}

TEST_F(PitNodes, AWorkerKilledMidRunLeavesItsRangesToTheOthers)
{
  ASSERT_NO_FATAL_FAILURE(files(2, "a", 200));
  const std::string before = sums(1);
  trigger(3, "holdPitItem 0");
  startRestripe("-r -N all");
  // Node 3 holds an item of its own: the master has it assigned there.
  ASSERT_TRUE(eventually([&] { return has(dumpPit(3), "PIT master "); })) << dumpPit(3) << restripeOut();
  ASSERT_NO_FATAL_FAILURE(killNode(3));
  ASSERT_TRUE(eventually([&] { return restripeEnded(); }, std::chrono::milliseconds(300000)))
    << restripeOut() << logs(1);
  EXPECT_EQ(restripeRc(), 0) << restripeOut() << logs(1);
  EXPECT_EQ(sums(1), before);
  EXPECT_EQ(sums(2), before);
  EXPECT_FALSE(has(dumpPit(1), "PIT master")) << dumpPit(1);
}

TEST_F(PitNodes, CtrlCOfTheToolStopsTheTraversalOnEveryNode)
{
  ASSERT_NO_FATAL_FAILURE(files(2, "a", 100));
  for (int i = 1; i <= kNodes; i++)
    trigger(i, "holdPitItem 0");
  startRestripe("-r -N all");
  for (int i = 1; i <= kNodes; i++)
    ASSERT_TRUE(eventually([&] { return has(dumpPit(i), "PIT master "); })) << i << dumpPit(i) << restripeOut();
  run(1, "kill -INT $(cat /var/brix/tmp/rs.pid)");
  ASSERT_TRUE(eventually([&] { return restripeEnded(); })) << restripeOut();
  // The held items keep each node's part, ended with 50 everywhere: the
  // master told the workers to stop.
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(eventually([&] { return has(dumpPit(i), " error 50\n"); })) << i << dumpPit(i) << logs(i);
  for (int i = 1; i <= kNodes; i++)
    trigger(i, "holdPitItem -1");
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(eventually([&] { return !has(dumpPit(i), "PIT master"); })) << i << dumpPit(i);
}

class PitNodesTakeover : public PitNodes
{
 protected:
  void SetUp() override
  {
    moreManagerNodes = {2};
    PitNodes::SetUp();
  }
};

TEST_F(PitNodesTakeover, TheMasterKilledEndsEveryWorkersPartWith233)
{
  ASSERT_NO_FATAL_FAILURE(files(2, "a", 100));
  for (int i = 1; i <= kNodes; i++)
    trigger(i, "holdPitItem 0");
  startRestripe("-r -N all");
  for (int i = 2; i <= kNodes; i++)
    ASSERT_TRUE(eventually([&] { return has(dumpPit(i), "PIT master "); })) << i << dumpPit(i) << restripeOut();
  ASSERT_NO_FATAL_FAILURE(killNode(1));
  // Each worker's held item keeps its part alive: ended with 233.
  for (int i = 2; i <= kNodes; i++)
    EXPECT_TRUE(eventually([&] { return has(dumpPit(i), " error 233\n"); }, std::chrono::milliseconds(120000)))
      << i << dumpPit(i) << logs(i);
  for (int i = 2; i <= kNodes; i++)
    trigger(i, "holdPitItem -1");
  for (int i = 2; i <= kNodes; i++)
    EXPECT_TRUE(eventually([&] { return !has(dumpPit(i), "PIT master"); })) << i << dumpPit(i);
}

TEST_F(PitNodes, AFilesetDeletedOverEveryNodeLosesItsFilesAndNoOther)
{
  auto tool = [&](int i, const std::string &line) {
    return run(i, "timeout 300 " + TestNode::bin("") + line + " 2>&1");
  };
  ASSERT_EQ(tool(1, "qxcrfileset fs1 f1").rc, 0);
  ASSERT_EQ(tool(1, "qxlinkfileset fs1 f1 -J /brix/fs1/f1").rc, 0) << logs(1);
  ASSERT_NO_FATAL_FAILURE(files(2, "f1/x", 150));
  ASSERT_NO_FATAL_FAILURE(files(3, "f1/y", 150));
  ASSERT_NO_FATAL_FAILURE(files(2, "keep", 50));
  const std::string kept = run(1, "cd /brix/fs1/keep && sha256sum f* | sort").out;
  ASSERT_EQ(tool(1, "qxunlinkfileset fs1 f1 -f").rc, 0) << logs(1);
  recordRanges(true);
  RunResult del = tool(1, "qxdelfileset fs1 f1 -f");
  EXPECT_EQ(del.rc, 0) << del.out << logs(1);
  EXPECT_TRUE(has(del.out, "Fileset 'f1' deleted.")) << del.out;
  recordRanges(false);
  int working = 0;
  (void)workedInodes(&working);
  EXPECT_EQ(working, 3);
  RunResult ls = tool(1, "qxlsfileset fs1");
  EXPECT_FALSE(has(ls.out, "f1 ")) << ls.out;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "cd /brix/fs1/keep && sha256sum f* | sort").out, kept) << i;
  // The files went with their fileset: the inodes are free again.
  RunResult c = run(1, "timeout 60 " + TestNode::bin("qxdf") + " fs1 -F 2>&1");
  EXPECT_EQ(c.rc, 0) << c.out;
}

}  // namespace
