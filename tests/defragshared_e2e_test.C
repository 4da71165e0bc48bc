// The defragmentation command on node 1 (fs1's manager) with fs1 mounted
// on nodes 1 and 2, which share its disks: both nodes wrote thinned-out
// small files, so the partly used blocks lie in regions of both nodes.
// A run while node 2 writes frees blocks and raises the utilisation, and
// every file reads the same on both nodes; node 2 killed -9 while a run
// is under way does not stop node 1's run, node 2 mounts again after its
// restart, and nothing is lost.  With a third manager node, node 1 killed
// right after reserving inside a region node 2 owned loses nothing once
// node 3 took over.  The check finds fs1 clean after each.  The per-disk
// table, the warning of the other nodes and the results table read line
// for line as the command prints them.
#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/support/DefragTables.h"
#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

using namespace defragTables;

class DefragSharedTest : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "defragsh";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  // n files of 1 to 3 subblocks in folder `sub`, written on node i,
  // every other one removed, the rest synced.
  void fragment(int i, const std::string &sub, int n = 600)
  {
    const std::string at = "/brix/fs1/" + sub, all = std::to_string(n);
    RunResult r = run(i, "mkdir -p " + at + " && cd " + at + " && for k in $(seq 1 " + all +
                             "); do head -c $(( (k % 3 + 1) * 8192 - 100 )) /dev/urandom > f$k; done && "
                             "for k in $(seq 2 2 " + all + "); do rm f$k; done && sync f* && echo ok");
    ASSERT_EQ(r.out, "ok\n") << logs(i);
  }
  // The sums of the thinned-out files, as node i reads them.
  std::string sums(int i) { return run(i, "cd /brix/fs1 && sha256sum a/f* b/f* | sort -k2").out; }
  // The results row of disk `name`: F before and after, blocks freed, G
  // before and after, utilisation before and after.
  struct Row
  {
    long long Fb = 0, Fa = 0, freed = 0, Gb = 0, Ga = 0;
    double pb = 0, pa = 0, ub = 0, ua = 0;
  };
  static bool resultsRow(const std::string &out, const std::string &name, Row *rP)
  {
    const size_t head = out.find("before    after freed");
    const size_t at = head == std::string::npos ? head : out.find("\n" + name + " ", head);
    return at != std::string::npos &&
           sscanf(out.c_str() + at + 1 + name.size(), "%lld %lld %lld %lld %lld %lf %lf %lf %lf", &rP->Fb, &rP->Fa,
                  &rP->freed, &rP->Gb, &rP->Ga, &rP->pb, &rP->pa, &rP->ub, &rP->ua) == 9;
  }
  // The disks' sizes from the per-disk table of `-i` on node 1, which
  // must read line for line as it is printed.
  std::map<std::string, long long> diskSizes()
  {
    std::map<std::string, long long> sizes;
    const std::string i = run(1, "timeout 120 " + TestNode::bin("qxdefragfs") + " fs1 -i 2>&1").out;
    EXPECT_TRUE(holdsLines(i, expectedFragmentationReport(i, "fs1", &sizes))) << i;
    EXPECT_EQ(sizes.size(), 2u) << i;
    return sizes;
  }
  // The warning of a run with fs1 mounted and in use on n nodes, a whole
  // line.
  static void expectMountedWarning(const std::string &out, int n)
  {
    const std::string w = printed("Warning: \"fs1\" is mounted  on %d node(s) and in use on %d node(s)\n", n, n);
    EXPECT_TRUE(holdsLines(out, w)) << w << out;
  }
  // The results table reads line for line as it is printed, its
  // percentages over the disks' sizes, and shows every disk more
  // utilised, fewer free subblocks in fragments and, when nothing else
  // allocated meanwhile, blocks freed (a writer's blocks come out of the
  // same figures).
  static void expectBetter(const std::string &out, const std::map<std::string, long long> &sizes, bool quiet)
  {
    const std::string results = expectedResults(out, sizes);
    EXPECT_TRUE(holdsLines(out, results)) << "want:\n" << results << "got:\n" << out;
    long long freed = 0, Gb = 0, Ga = 0;
    for (const std::string disk : {"d1", "d2"})
    {
      Row row;
      ASSERT_TRUE(resultsRow(out, disk, &row)) << out;
      EXPECT_GT(row.ua, row.ub) << disk << "\n" << out;
      EXPECT_EQ(row.freed, (row.Fa - row.Fb) / 32) << disk << "\n" << out;
      freed += row.freed, Gb += row.Gb, Ga += row.Ga;
    }
    EXPECT_LT(Ga, Gb) << out;
    if (quiet)
    {
      EXPECT_GT(freed, 0) << out;
    }
  }
  // The unmount of each of nodes 1 to n waited for in its daemon's log,
  // then the offline check, asked again while the last close is not yet
  // recorded.
  RunResult unmountAndCheck(int n = 2)
  {
    const std::string done = "Command: err 0: unmount fs1";
    for (int i = 1; i <= n; i++)
    {
      const int before = count(out(i), done);
      EXPECT_EQ(run(i, "umount /brix/fs1; echo $?").out, "0\n") << logs(i);
      EXPECT_TRUE(eventually([&] { return !fuseMounted(i); })) << logs(i);
      EXPECT_TRUE(eventually([&] { return count(out(i), done) > before; })) << logs(i);
    }
    RunResult c;
    (void)eventually([&] {
      c = run(1, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
      return !has(c.out, "is mounted on") && !has(c.out, "in use on");
    });
    return c;
  }
  // qxdefragfs fs1 on node 1 in the background, its output and then its
  // exit status ("rc=N") in /var/brix/defrag.out.
  void startDefrag()
  {
    ASSERT_EQ(run(1, "(timeout 300 " + TestNode::bin("qxdefragfs") +
                         " fs1 > /var/brix/defrag.out 2>&1; echo rc=$? >> /var/brix/defrag.out) "
                         "< /dev/null > /dev/null 2>&1 &")
                .rc,
              0);
  }
  std::string defragOut() { return nodes[0]->readVar("defrag.out"); }
};

// A run on node 1 while node 2 writes: the blocks it moves lie in regions
// of both nodes; blocks are freed, every file reads the same on both
// nodes, the writer's pieces read what it wrote, and the check is clean.
TEST_F(DefragSharedTest, ARunWhileAnotherNodeWritesMovesItsRegionsToo)
{
  // Without the hold at the pass's start the run may end before the
  // writer goes on, or race it to the regions: not the case tested.
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_NO_FATAL_FAILURE(fragment(1, "a"));
  ASSERT_NO_FATAL_FAILURE(fragment(2, "b"));
  const std::string before = sums(1);
  ASSERT_EQ(sums(2), before);
  const auto sizes = diskSizes();
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w2", 40, 2));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 2; })) << logs(2);
  // Held at the pass's start until the writer is let go, so that the
  // writer surely writes while the pass runs.
  trigger(1, "defragPassHold 0");
  ASSERT_NO_FATAL_FAILURE(startDefrag());
  ASSERT_TRUE(eventually([&] { return has(defragOut(), "Processing Pass 1 of 1") || has(defragOut(), "rc="); }))
    << defragOut() << logs(1);
  ASSERT_NO_FATAL_FAILURE(releaseWriter(2));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 4; })) << logs(2);
  trigger(1, "defragPassHold -1");
  ASSERT_TRUE(eventually([&] { return has(defragOut(), "rc="); })) << defragOut() << logs(1);
  const std::string r = defragOut();
  EXPECT_TRUE(has(r, "rc=0\n")) << r << logs(1);
  expectMountedWarning(r, 2);
  ASSERT_NO_FATAL_FAILURE(expectBetter(r, sizes, false));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 40; })) << nodes[1]->readVar("writer.err") << logs(2);
  for (int i : {1, 2})
  {
    EXPECT_EQ(sums(i), before) << "node " << i;
    EXPECT_EQ(badPieces(i, 2, "/brix/fs1/w2"), "") << "node " << i;
  }
  RunResult c = unmountAndCheck();
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 800) << logs(1);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 800);
}

// Small-file writers on nodes 2 and 3 while node 1's run goes on, both
// started before the pass and stopped only after the run ended: every
// thinned-out file reads the same on every node, every file a writer
// wrote reads on every node what it wrote, and the check is clean.
TEST_F(DefragSharedTest, WritersOnTwoOtherNodesDuringARunKeepEveryFile)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_NO_FATAL_FAILURE(fragment(2, "a"));
  ASSERT_NO_FATAL_FAILURE(fragment(3, "b"));
  const std::string before = sums(1);
  const auto sizes = diskSizes();
  // Each writer notes a file's name and sum before the file is in place,
  // writes until told to stop (at most 1500 files), then syncs its files.
  const auto written = [&](int i) { return count(nodes[i - 1]->readVar("w.sums"), "\n"); };
  for (int i : {2, 3})
  {
    const std::string w = "/brix/fs1/w" + std::to_string(i);
    RunResult r = run(i, "mkdir -p " + w + " && (cd " + w + " && k=0; while [ $k -lt 1500 ] && "
                         "[ ! -e /var/brix/w.stop ]; do k=$((k+1)); head -c $(( (k % 5 + 1) * 3000 )) /dev/urandom "
                         "> t && sha256sum t | sed \"s/ t$/ f$k/\" >> /var/brix/w.sums && mv t f$k; done; "
                         "sync f*; echo done > /var/brix/w.done) < /dev/null > /var/brix/w.err 2>&1 &");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  for (int i : {2, 3})
    ASSERT_TRUE(eventually([&] { return written(i) >= 5; })) << i << logs(i);
  RunResult t = nodes[0]->armTrigger("defragPassHold 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  ASSERT_NO_FATAL_FAILURE(startDefrag());
  ASSERT_TRUE(eventually([&] { return has(defragOut(), "Processing Pass 1 of 1") || has(defragOut(), "rc="); }))
    << defragOut() << logs(1);
  // Both writers go on while the pass is held at its start.
  for (int i : {2, 3})
  {
    const int seen = written(i);
    ASSERT_TRUE(eventually([&] { return written(i) >= seen + 5; })) << i << logs(i);
  }
  trigger(1, "defragPassHold -1");
  ASSERT_TRUE(eventually([&] { return has(defragOut(), "rc="); }, std::chrono::milliseconds(240000)))
    << defragOut() << logs(1);
  for (int i : {2, 3})
  {
    ASSERT_EQ(run(i, "touch /var/brix/w.stop").rc, 0);
    ASSERT_TRUE(eventually([&] { return has(nodes[i - 1]->readVar("w.done"), "done"); }))
      << i << nodes[i - 1]->readVar("w.err") << logs(i);
  }
  const std::string r = defragOut();
  EXPECT_TRUE(has(r, "rc=0\n")) << r << logs(1);
  expectMountedWarning(r, 3);
  const std::string results = expectedResults(r, sizes);
  EXPECT_TRUE(holdsLines(r, results)) << "want:\n" << results << "got:\n" << r;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(sums(i), before) << "node " << i;
  for (int w : {2, 3})
  {
    const std::string want = run(w, "sort -k2 /var/brix/w.sums").out;
    EXPECT_FALSE(want.empty());
    for (int at = 1; at <= kNodes; at++)
      EXPECT_EQ(run(at, "cd /brix/fs1/w" + std::to_string(w) + " && sha256sum f* | sort -k2").out, want)
        << "writer " << w << " read on node " << at;
  }
  RunResult c = unmountAndCheck(kNodes);
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 800) << logs(1);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 800);
}

// Node 2 killed -9 (daemon and mount) while node 1's run is held at its
// pass's start, node 2 holding regions with partly used blocks and a
// file open for writing: the run goes on once node 2 is recovered and ends with blocks
// freed; node 2 restarts and mounts, every file reads the same on both
// nodes, the pieces node 2 had synced read what it wrote, and the check
// finds no damage.
TEST_F(DefragSharedTest, AnotherNodeKilledDuringARunLosesNothing)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_NO_FATAL_FAILURE(fragment(1, "a"));
  ASSERT_NO_FATAL_FAILURE(fragment(2, "b"));
  const std::string before = sums(1);
  const auto sizes = diskSizes();
  // A writer on node 2 holds its file open, stopped before its fourth
  // piece: nothing allocates during the run, so blocks freed show.
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w2", 40, 3));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 3; })) << logs(2);
  RunResult t = nodes[0]->armTrigger("defragPassHold 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  ASSERT_NO_FATAL_FAILURE(startDefrag());
  ASSERT_TRUE(eventually([&] { return has(defragOut(), "Processing Pass 1 of 1"); })) << defragOut() << logs(1);
  ASSERT_NO_FATAL_FAILURE(killNode(2));
  trigger(1, "defragPassHold -1");
  ASSERT_TRUE(eventually([&] { return has(defragOut(), "rc="); }, std::chrono::milliseconds(240000)))
    << defragOut() << logs(1);
  const std::string r = defragOut();
  EXPECT_TRUE(has(r, "rc=0\n")) << r << logs(1);
  expectMountedWarning(r, 2);
  ASSERT_NO_FATAL_FAILURE(expectBetter(r, sizes, true));
  ASSERT_TRUE(alive(1)) << logs(1);
  ASSERT_TRUE(nodes[1]->startHost());
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  ASSERT_TRUE(ready(2)) << logs(2);
  run(2, "umount -l /brix/fs1; true");
  RunResult m = mount(2);
  ASSERT_EQ(m.rc, 0) << m.out << logs(2) << logs(1);
  for (int i : {1, 2})
  {
    EXPECT_EQ(sums(i), before) << "node " << i;
    EXPECT_EQ(badPieces(i, 2, "/brix/fs1/w2"), "") << "node " << i;
  }
  RunResult c = unmountAndCheck();
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 1500) << logs(1);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 800);
}

// The same nodes and a third manager node: a run while only node 2 wrote
// thinned-out files, so every hole lies in a region node 2 owns and the
// run on node 1 (fs1's manager) reserves only inside regions it is
// handed from node 2.  Node 1's daemon is killed right after its first
// reservation, the log forced first; node 3 takes over fs1 and replays
// node 1's log, node 1 starts again and mounts, every file reads the same
// on every node, and the check finds neither space both free and in use
// nor space taken by no file.
class DefragSharedTakeover : public DefragSharedTest
{
 protected:
  void SetUp() override
  {
    moreManagerNodes = {3};
    ASSERT_NO_FATAL_FAILURE(DefragSharedTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  std::string sumsOfA(int i) { return run(i, "cd /brix/fs1 && sha256sum a/f* | sort -k2").out; }
};

TEST_F(DefragSharedTakeover, AKillWhileReservingInAnotherNodesRegionLosesNothing)
{
  ASSERT_NO_FATAL_FAILURE(fragment(2, "a", 1200));
  const std::string before = sumsOfA(2);
  ASSERT_EQ(sumsOfA(1), before);
  RunResult t = nodes[0]->armTrigger("DiskAddrChangeForceAndKill 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  RunResult r = run(1, "timeout 300 " + TestNode::bin("qxdefragfs") + " fs1 2>&1");
  EXPECT_NE(r.rc, 0) << r.out;
  ASSERT_TRUE(eventually([&] { return !alive(1); })) << r.out << logs(1);
  ASSERT_NO_FATAL_FAILURE(killNode(1));
  ASSERT_TRUE(eventually([&] {
    return has(out(2) + out(3), "Node 10.202.7.3 (m3) completed take over for fs1.");
  })) << logs(3) << logs(2);
  ASSERT_TRUE(nodes[0]->startHost());
  ASSERT_NO_FATAL_FAILURE(startDaemon(1));
  ASSERT_TRUE(ready(1)) << logs(1);
  run(1, "umount -l /brix/fs1; true");
  RunResult m = mount(1);
  ASSERT_EQ(m.rc, 0) << m.out << logs(1) << logs(3);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(sumsOfA(i), before) << "node " << i;
  RunResult c = unmountAndCheck(kNodes);
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 1500) << logs(3);
  EXPECT_TRUE(has(c.out, "File system is clean.\n")) << c.out.substr(0, 800);
}

}  // namespace
