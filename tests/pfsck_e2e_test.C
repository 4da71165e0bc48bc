// The file system check spread over three nodes that share fs1's disks:
// fs1 unmounted everywhere and damaged on the disk files (a block shared
// by two files whose inodes lie in different steps, and blocks no file
// owns); `qxfsck fs1 -N <node2>,<node3> -n` on node 1, fs1's manager,
// prints the same problems, statistics and status as the check on node 1
// alone, and with -v each node's scan lines.  A killed tool, or the
// manager's node killed, stops the clients; a client killed mid-check,
// or stopped mid-way through shipping its results, or unable to report a
// finished step, or reporting one of another scan, has its step redone;
// a member outside the check's nodes is refused and changes nothing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/FsDamage.h"
#include "tests/support/MultiMountTest.h"

namespace {

class ParallelCheckTest : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "pfsck";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  RunResult check(const std::string &options)
  {
    return run(1, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 " + options + " 2>&1");
  }
  // The check's report without the scan lines of -v, which name the node
  // that scanned each step, and the option bits of its dump, its paragraphs and the lines of the problem
  // tables sorted: the checker threads of one node already find the
  // problems of a scan in any order.
  static std::string report(const std::string &out)
  {
    std::istringstream in(out);
    std::vector<std::vector<std::string>> paragraphs(1);
    for (std::string l; std::getline(in, l);)
    {
      if (std::regex_search(l, std::regex("^Node .* (starting|ending) inode scan ")) ||
          l.rfind("  fsckFlags ", 0) == 0)
        continue;
      if (l.empty())
        paragraphs.emplace_back();
      else
        paragraphs.back().push_back(l);
    }
    std::vector<std::string> texts;
    for (std::vector<std::string> &p : paragraphs)
    {
      if (!p.empty() && p[0].rfind("InodeProblemList:", 0) == 0)
        std::sort(p.begin(), p.end());
      std::string t;
      for (const std::string &l : p)
        t += l + "\n";
      texts.push_back(t);
    }
    std::sort(texts.begin(), texts.end());
    std::string kept;
    for (const std::string &t : texts)
      kept += t + "\n";
    return kept;
  }
  // The nodes named in the scan lines of -v, with the line's kind.
  static std::set<std::string> scanLines(const std::string &out, const char *kind)
  {
    std::set<std::string> nodesSeen;
    const std::regex line(std::string("Node (\\S+) ") + kind + " inode scan ([0-9]+) to ([0-9]+)");
    for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i)
      nodesSeen.insert((*i)[1]);
    return nodesSeen;
  }
  // The inodes of each step of a scan over three nodes, from the
  // geometry a clean check prints with -v.
  uint32_t inodesPerStep(const std::string &verbose)
  {
    std::smatch m;
    if (!std::regex_search(verbose, m, std::regex("\n  Inodes +([0-9]+)\n")))
      return 0;
    const uint32_t inodes = std::stoul(m[1]);
    if (!std::regex_search(verbose, m, std::regex("\n  Inodes per inode block +([0-9]+)\n")))
      return 0;
    const uint32_t perBlock = std::stoul(m[1]);
    const uint32_t blocks = (inodes + perBlock - 1) / perBlock;
    return perBlock * ((blocks + 2) / 3);
  }
  // fs1 with many small files, then unmounted everywhere and damaged
  // across a step boundary: file b's fragment is made to lie in the block
  // of one that is scanned in another step (another small file, or the
  // root directory in step 0), and three blocks are marked in use that no
  // file owns.
  void makeDamagedFs()
  {
    ASSERT_NO_FATAL_FAILURE(mountFirst(1));
    ASSERT_EQ(run(1, "mkdir /brix/fs1/many && cd /brix/fs1/many && "
                     "i=0; while [ $i -lt 700 ]; do echo $i > f$i; i=$((i+1)); done && echo ok")
                  .out,
              "ok\n");
    const std::string listing = run(1, "ls -i /brix/fs1/many").out;
    ASSERT_EQ(run(1, "umount /brix/fs1; echo $?").out, "0\n");
    ASSERT_TRUE(eventually([&] { return !fuseMounted(1) && has(out(1), "Command: err 0: unmount fs1"); })) << logs(1);
    RunResult clean = check("-N mount -n -v");
    ASSERT_EQ(clean.rc, 0) << clean.out << logs(1);
    const uint32_t step = inodesPerStep(clean.out);
    ASSERT_GT(step, 0u) << clean.out;
    std::istringstream in(listing);
    std::vector<uint32_t> files;
    for (uint32_t ino; in >> ino;)
    {
      std::string name;
      in >> name;
      files.push_back(ino);
    }
    ASSERT_FALSE(files.empty()) << listing;
    a = rootDir;
    b = files[0];
    for (uint32_t f : files)
      if (f / step != files[0] / step)
        a = f;
    ASSERT_NE(a / step, b / step) << "step " << step << "\n" << listing;
    FsDamage dmg({dir + "/d1", dir + "/d2"});
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    uint32_t disk = 0;
    uint64_t sector = 0;
    ASSERT_TRUE(dmg.inodeAddress(a, 0, &disk, &sector, &why)) << why;
    ASSERT_TRUE(dmg.setInodeAddress(b, 0, disk, sector, &why)) << why;
    std::vector<uint64_t> sectors;
    ASSERT_TRUE(dmg.leakBlocks(1, 3, &sectors, &why)) << why;
  }
  std::string others() { return "10.202.7.2,10.202.7.3"; }
  std::string waiters(int i)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  }
  // The check run with each node of `held` stopped in its first step
  // until all of them are, so that every one of them surely scans a step
  // however the machine schedules them; without the daemons' test
  // commands, as it comes.
  RunResult checkHoldingEach(const std::string &options, const std::vector<int> &held)
  {
    for (int i : held)
    {
      RunResult t = nodes[i - 1]->armTrigger("holdFsckInodeScan 1");
      if (has(t.out, "Unrecognized command"))
        return check(options);
    }
    RunResult r;
    if (run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") + " fs1 " + options +
                   " > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
            .rc != 0)
      return r;
    for (int i : held)
      if (!eventually([&] { return has(waiters(i), "holdFsckInodeScan trigger"); }))
        ADD_FAILURE() << "node " << i << " holds no step\n" << waiters(i);
    for (int i : held)
      trigger(i, "holdFsckInodeScan -1");
    if (!eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      return r;
    r.rc = atoi(nodes[0]->readVar("check.rc").c_str());
    r.out = nodes[0]->readVar("check.out");
    return r;
  }
  static constexpr uint32_t rootDir = 3;
  uint32_t a = 0, b = 0;
};

TEST_F(ParallelCheckTest, ThreeNodesReportWhatOneNodeReports)
{
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  // One node alone: no node mounts fs1, so "mount" names no other node.
  RunResult one = check("-N mount -n -v");
  ASSERT_EQ(one.rc, 8) << one.out << logs(1);
  EXPECT_TRUE(has(one.out, " has one or more multiply referenced disk addresses.\n")) << one.out;
  EXPECT_TRUE(has(one.out, "Checking for the first reference to a duplicate fragment.\n")) << one.out;
  EXPECT_TRUE(has(one.out, "Lost blocks were found.\n")) << one.out;
  EXPECT_EQ(scanLines(one.out, "starting").size(), 1u) << one.out;

  RunResult three = checkHoldingEach("-N " + others() + " -n -v", {1, 2, 3});
  ASSERT_EQ(three.rc, 8) << three.out << logs(1) << logs(2) << logs(3);
  EXPECT_EQ(report(three.out), report(one.out)) << three.out << logs(1) << logs(2) << logs(3);
  // Every node scanned a step, and a and b lay in different ones.
  EXPECT_EQ(scanLines(three.out, "starting").size(), 3u) << three.out;
  EXPECT_EQ(scanLines(three.out, "ending").size(), 3u) << three.out;
  std::set<std::pair<uint32_t, uint32_t>> steps;
  const std::regex range("starting inode scan ([0-9]+) to ([0-9]+)");
  for (std::sregex_iterator i(three.out.begin(), three.out.end(), range), end; i != end; ++i)
    steps.insert({std::stoul((*i)[1]), std::stoul((*i)[2])});
  int stepsOverAB = 0;
  for (const auto &[lo, hi] : steps)
    stepsOverAB += (a >= lo && a <= hi) != (b >= lo && b <= hi) ? 1 : 0;
  EXPECT_EQ(steps.size(), 3u) << three.out;
  EXPECT_EQ(stepsOverAB, 2) << "a " << a << " b " << b << "\n" << three.out;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
  // With -xx the manager leaves every step to the others.
  RunResult others2 = check("-N " + others() + " -n -v -xx");
  EXPECT_EQ(others2.rc, 8) << others2.out;
  EXPECT_EQ(report(others2.out), report(one.out));
  EXPECT_EQ(scanLines(others2.out, "starting").count("m1"), 0u) << others2.out;
  EXPECT_EQ(scanLines(others2.out, "starting").size(), 2u) << others2.out;

  // Repaired over three nodes; what is left is what one node finds.  (A
  // root directory sharing its block is the directory check's case, not
  // this one's: its repair is left out.)
  if (a == rootDir)
    return;
  RunResult fix = check("-N " + others() + " -y");
  EXPECT_EQ(fix.rc, 4) << fix.out << logs(1);
  EXPECT_TRUE(has(fix.out, "File system has been repaired.\n")) << fix.out;
  one = check("-N mount -n");
  three = check("-N " + others() + " -n");
  EXPECT_EQ(three.rc, one.rc) << three.out << one.out;
  EXPECT_EQ(report(three.out), report(one.out));
}

// The tool killed while the clients hold their scan (the trigger point
// "holdFsckInodeScan" armed on nodes 2 and 3): the manager tells them to
// stop, each one's check ends and its worker goes, and the manager's
// check ends too.
TEST_F(ParallelCheckTest, KillingTheToolStopsTheClients)
{
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  for (int i = 2; i <= 3; i++)
  {
    RunResult t = nodes[i - 1]->armTrigger("holdFsckInodeScan 1");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
  }
  // -xx: the manager takes no step, so each client surely holds one
  // however the machine schedules them.
  const std::string pid =
      run(1, TestNode::bin("qxfsck") + " fs1 -N " + others() + " -n -xx > /var/brix/check.out 2>&1 & echo $!").out;
  ASSERT_FALSE(pid.empty());
  auto waiting = [&](int i) {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  };
  for (int i = 2; i <= 3; i++)
    ASSERT_TRUE(eventually([&] { return has(waiting(i), "holdFsckInodeScan trigger"); })) << i << waiting(i);
  ASSERT_EQ(run(1, "kill -9 " + pid).rc, 0);
  for (int i = 2; i <= 3; i++)
  {
    std::string w;
    EXPECT_TRUE(eventually([&] {
      w = waiting(i);
      return !has(w, "holdFsckInodeScan") && !has(w, "qxfsck command");
    }, std::chrono::milliseconds(120000))) << i << "\n" << w << logs(i);
  }
  EXPECT_TRUE(eventually([&] { return std::regex_search(out(1), std::regex("Command: err [0-9]+: qxfsck fs1 -N")); },
                         std::chrono::milliseconds(120000)))
      << logs(1);
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
}

// The manager's node killed (kill -9 of node 1's daemon and host) while
// both clients hold a step (as above): each client's node-failure
// handling stops its part of the check, its step and its worker end, its
// daemon runs on, and fs1 mounts there afterwards.
TEST_F(ParallelCheckTest, KillingTheManagersNodeStopsTheClients)
{
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  for (int i = 2; i <= 3; i++)
  {
    RunResult t = nodes[i - 1]->armTrigger("holdFsckInodeScan 1");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
  }
  ASSERT_EQ(run(1, "(" + TestNode::bin("qxfsck") + " fs1 -N " + others() +
                       " -n -xx > /var/brix/check.out 2>&1 &) > /dev/null 2>&1").rc,
            0);
  for (int i = 2; i <= 3; i++)
    ASSERT_TRUE(eventually([&] { return has(waiters(i), "holdFsckInodeScan trigger"); })) << i << waiters(i);
  ASSERT_NO_FATAL_FAILURE(killNode(1));
  for (int i = 2; i <= 3; i++)
  {
    std::string w;
    EXPECT_TRUE(eventually([&] {
      w = waiters(i);
      return !has(w, "holdFsckInodeScan") && !has(w, "qxfsck command") && !has(w, "Parallel fsck");
    }, std::chrono::milliseconds(120000))) << i << "\n" << w << logs(i);
    EXPECT_TRUE(alive(i)) << logs(i);
  }
  RunResult m = mount(2);
  EXPECT_EQ(m.rc, 0) << m.out << logs(2) << logs(3);
}

// Node 2 killed (kill -9) while it holds a step of the scan (the trigger
// point "holdFsckInodeScan" armed on nodes 2 and 3; with -xx the manager
// takes no step, so that each of them surely gets one of the three): the
// manager takes the step back and hands it out again, node 3 does it once
// let go, and the report is the one node 1 gives alone.  The read-only
// check leaves fs1's logs unreplayed; the node's recovery leaves them so
// too, the manager's close at the end of the check finds nothing the
// recovery opened, and the next mount recovers them.
TEST_F(ParallelCheckTest, ANodeKilledMidCheckHasItsStepRedone)
{
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  RunResult one = check("-N mount -n");
  ASSERT_EQ(one.rc, 8) << one.out << logs(1);
  for (int i = 2; i <= 3; i++)
  {
    RunResult t = nodes[i - 1]->armTrigger("holdFsckInodeScan 1");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
  }
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") + " fs1 -N " +
                       others() + " -n -xx > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  auto waiting = [&](int i) {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  };
  for (int i = 2; i <= 3; i++)
    ASSERT_TRUE(eventually([&] { return has(waiting(i), "holdFsckInodeScan trigger"); })) << i << waiting(i);
  ASSERT_NO_FATAL_FAILURE(killNode(2));
  trigger(3, "holdFsckInodeScan -1");
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(1) << logs(3);
  const std::string three = nodes[0]->readVar("check.out");
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "8\n") << three << logs(1);
  EXPECT_EQ(report(three), report(one.out)) << logs(1);
  EXPECT_TRUE(alive(1) && alive(3)) << logs(1) << logs(3);
  RunResult m = mount(1);
  EXPECT_EQ(m.rc, 0) << m.out << logs(1);
}

// A client that stops after shipping one part of its subblock map (the
// trigger stands for a crash mid-shipment): the manager keeps what
// arrived and redoes the step itself, with the received regions left out
// of its map and the received statistics and duplicate list not counted
// again, and the report is the undisturbed one.  Node 3 is held in its
// first step (and -xx keeps the manager from taking any) so that node 2
// surely takes one and stops in it; the manager, held in turn in the
// step it takes back, shows it redoes it; it is let go first, and node 3
// only once the redo ended and its exclusion and suppression are gone.
TEST_F(ParallelCheckTest, AClientStoppedMidShipmentHasItsStepRedone)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  RunResult one = check("-N mount -n -v");
  ASSERT_EQ(one.rc, 8) << one.out << logs(1);
  ASSERT_NO_FATAL_FAILURE(trigger(2, "FsckPartialSubblockExport 1"));
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdFsckInodeScan 1"));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") + " fs1 -N " +
                       others() + " -n -xx -v > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return !alive(2); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(2);
  // The trigger's stop, which ends the daemon with 114.
  EXPECT_TRUE(has(err(2), "Trigger point FsckPartialSubblockExport reached")) << logs(2);
  const bool redoing = eventually([&] { return has(waiters(1), "holdFsckInodeScan trigger"); },
                                  std::chrono::milliseconds(240000));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan -1"));
  // Node 3 still holds its step when the redo ends: the received regions
  // are no longer left out of the manager's map, so node 3's part, which
  // arrives afterwards, counts in full (as do its statistics and its
  // duplicates, which the report below compares).
  auto dumpFsck = [&] { return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump fsck 2>&1").out; };
  std::string d;
  const bool redone = eventually([&] {
    d = dumpFsck();
    // The redo ended once a step is done (the manager may go on to the
    // last step, which nothing of the failed client's covers).
    return std::regex_search(d, std::regex("\n    nStepsCompleted\\.+[12]\n")) &&
           has(d, "    exclude start region....-1\n") && has(d, "    exclude end region......-1\n");
  });
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdFsckInodeScan -1"));
  EXPECT_TRUE(redoing) << "the manager took no step back\n" << waiters(1) << nodes[0]->readVar("check.out");
  EXPECT_TRUE(redone) << "the redo left its exclusion behind\n" << d;
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(1) << logs(3);
  const std::string three = nodes[0]->readVar("check.out");
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "8\n") << three << logs(1);
  EXPECT_EQ(report(three), report(one.out)) << three << logs(1);
  EXPECT_EQ(scanLines(three, "starting").count("m1"), 1u) << three;
  EXPECT_TRUE(alive(1) && alive(3)) << logs(1) << logs(3);
  RunResult m = mount(1);
  EXPECT_EQ(m.rc, 0) << m.out << logs(1);
}

// A client that cannot tell the manager it finished a step (the test
// trigger "FsckGetStepSendFails" on node 2 makes its step request after
// the step fail as a send whose wait ran out) stops its daemon, so that
// the manager sees it fail and takes the step back: the step, whose
// results had all arrived, is redone by the manager and counts once.
// Node 3 holds its first step, and -xx keeps the manager from taking any
// until a node fails, so that node 2 surely scans one; node 3 is let go
// once the manager took the step back, so nobody else can.
TEST_F(ParallelCheckTest, AClientThatCannotReportAFinishedStepStopsAndTheStepIsRedone)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  RunResult one = check("-N mount -n -v");
  ASSERT_EQ(one.rc, 8) << one.out << logs(1);
  ASSERT_NO_FATAL_FAILURE(trigger(2, "FsckGetStepSendFails 1"));
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdFsckInodeScan 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") + " fs1 -N " +
                       others() + " -n -xx -v > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return !alive(2); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(2);
  EXPECT_TRUE(has(err(2), "The brix daemon is shutting down abnormally.")) << logs(2);
  const bool redoing = eventually([&] { return scanLines(nodes[0]->readVar("check.out"), "starting").count("m1") > 0; },
                                  std::chrono::milliseconds(240000));
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdFsckInodeScan -1"));
  EXPECT_TRUE(redoing) << "the manager took no step back\n" << nodes[0]->readVar("check.out") << logs(1);
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(1) << logs(3);
  const std::string three = nodes[0]->readVar("check.out");
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "8\n") << three << logs(1);
  EXPECT_EQ(report(three), report(one.out)) << three << logs(1);
  // Node 2 scanned a step whose end never reached the manager.
  EXPECT_EQ(scanLines(three, "starting").count("m2"), 1u) << three;
  EXPECT_EQ(scanLines(three, "ending").count("m2"), 0u) << three;
  EXPECT_TRUE(alive(1) && alive(3)) << logs(1) << logs(3);
  RunResult m = mount(1);
  EXPECT_EQ(m.rc, 0) << m.out << logs(1);
}

// A client out of step with the manager's scan (the trigger
// "FsckGetStepOtherScan" on node 2 has its request after a finished step
// name the other phase): the manager answers 22 and takes its steps back,
// counting nothing of that one, and redoes it; the report equals the one
// node 1 gives alone, and node 2's daemon runs on.  Node 3 holds its
// first step and -xx keeps the manager from taking any, as above.
TEST_F(ParallelCheckTest, AStepReportedForAnotherScanIsRefusedAndRedone)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  RunResult one = check("-N mount -n -v");
  ASSERT_EQ(one.rc, 8) << one.out << logs(1);
  ASSERT_NO_FATAL_FAILURE(trigger(2, "FsckGetStepOtherScan 1"));
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdFsckInodeScan 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") + " fs1 -N " +
                       others() + " -n -xx -v > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  const bool redoing = eventually([&] { return scanLines(nodes[0]->readVar("check.out"), "starting").count("m1") > 0; },
                                  std::chrono::milliseconds(240000));
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdFsckInodeScan -1"));
  EXPECT_TRUE(redoing) << "the manager took no step back\n" << nodes[0]->readVar("check.out") << logs(1);
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(1) << logs(2) << logs(3);
  const std::string three = nodes[0]->readVar("check.out");
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "8\n") << three << logs(1);
  EXPECT_EQ(report(three), report(one.out)) << three << logs(1);
  // In the first scan node 2 scanned a step the manager never counted as
  // ended; it takes part in the second.
  const std::string firstScan = three.substr(0, three.find("Checking for the first reference"));
  EXPECT_EQ(scanLines(firstScan, "starting").count("m2"), 1u) << three;
  EXPECT_EQ(scanLines(firstScan, "ending").count("m2"), 0u) << "a step of another scan was counted\n" << three;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
  // Node 2 takes part in the next check as any node.
  RunResult again = check("-N " + others() + " -n");
  EXPECT_EQ(again.rc, 8) << again.out << logs(2);
  EXPECT_EQ(report(again.out), report(check("-N mount -n").out));
}

// Node 3, a member the check's node list leaves out, sends the manager
// step requests (one claiming a finished step, one an error that would
// fail the scan) and work-info messages (an ask to send, a part, a leave
// to send) while node 2, the only client, holds its first step: each is
// answered with 22, and the check ends with the report node 1 gives
// alone, node 3 having scanned nothing.
TEST_F(ParallelCheckTest, AMemberOutsideTheChecksNodesIsRefusedAndChangesNothing)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  RunResult one = check("-N mount -n -v");
  ASSERT_EQ(one.rc, 8) << one.out << logs(1);
  ASSERT_NO_FATAL_FAILURE(trigger(2, "holdFsckInodeScan 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") +
                       " fs1 -N 10.202.7.2 -n -xx -v > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) "
                       "> /dev/null 2>&1 &")
                .rc,
            0);
  const bool held = eventually([&] { return has(waiters(2), "holdFsckInodeScan trigger"); });
  std::string d;
  const std::string uid = fs1Uid(1, &d);
  if (!held || uid.size() != 16)
  {
    ASSERT_NO_FATAL_FAILURE(trigger(2, "holdFsckInodeScan -1"));
  }
  ASSERT_TRUE(held) << waiters(2) << nodes[0]->readVar("check.out");
  ASSERT_EQ(uid.size(), 16u) << d;
  const uint32_t none = 0xFFFFFFFFu;
  // Step requests (phase 2, pool 0, regions 0 to 0): phase, error, pool,
  // regions, step, then the step's first and last inode.
  auto step = [&](uint32_t err, uint32_t stepNo) {
    return uid + hexWordsLE({2, err, 0, 0, 0, stepNo, none, none, none, none});
  };
  // Work information: its kind, phase 2, step 0, and no items.
  auto workInfo = [&](uint32_t kind) { return uid + hexWordsLE({kind, 2, 0}) + std::string(2 * 76, '0'); };
  const struct
  {
    const char *what;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"a request for a step", 1, step(0, none)},
      {"a finished step 0", 1, step(0, 0)},
      {"an error of its own", 1, step(5, none)},
      {"an ask to send", 2, workInfo(1)},
      {"a part of step 0", 2, workInfo(4)},
      {"a leave to send", 2, workInfo(2)},
  };
  std::vector<std::string> msgs;
  for (const auto &c : cases)
    msgs.push_back(rawHeader(3, 3, c.type, uint32_t(&c - cases) + 801, c.data.size() / 2) + c.data);
  std::string raws;
  std::map<uint32_t, std::string> got = rawCalls(3, 1, msgs, &raws);
  ASSERT_NO_FATAL_FAILURE(trigger(2, "holdFsckInodeScan -1"));
  for (const auto &c : cases)
    EXPECT_EQ(got[uint32_t(&c - cases) + 801], "253 22") << c.what << "\n" << raws;
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(1) << logs(2);
  const std::string two = nodes[0]->readVar("check.out");
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "8\n") << two << logs(1);
  EXPECT_EQ(report(two), report(one.out)) << two << logs(1);
  EXPECT_EQ(scanLines(two, "starting"), std::set<std::string>{"m2"}) << two;
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << logs(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
}

// A client whose memory cannot hold the pass's regions (the trigger
// stands for it) says so in its first request: it gets no step, the
// others scan, and the check ends with the client's error.
TEST_F(ParallelCheckTest, AClientShortOfMemoryEndsTheCheckWithItsError)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  ASSERT_NO_FATAL_FAILURE(trigger(2, "FsckClientShortOfMemory 1"));
  // Node 3 held in its first step keeps the first scan open until the
  // manager has node 2's answer.
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdFsckInodeScan 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") + " fs1 -N " +
                       others() + " -n -xx -v > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return has(waiters(3), "holdFsckInodeScan trigger"); })) << waiters(3);
  auto dumpFsck = [&] { return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump fsck 2>&1").out; };
  ASSERT_TRUE(eventually([&] { return has(dumpFsck(), "    error..............12\n"); })) << dumpFsck();
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdFsckInodeScan -1"));
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(1);
  const std::string out = nodes[0]->readVar("check.out");
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "2\n") << out << logs(1) << logs(2);
  EXPECT_TRUE(has(out, "Unable to complete inode scan.")) << out;
  const std::set<std::string> scanned = scanLines(out, "starting");
  EXPECT_EQ(scanned.count("m2"), 0u) << out;
  EXPECT_EQ(scanned.count("m3"), 1u) << out;
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);
}

// A second check of fs1 asked on another node while one runs is refused
// by the permission to run, which comes before the check's own start
// (whose "already in progress" answer it therefore never meets), and
// changes nothing; the first check goes on to its end.  The first check
// scans on node 1 alone ("-N mount" with fs1 mounted nowhere): spread over
// the cluster, node 1 scans only a step no other node has taken yet, and
// nodes 2 and 3 may take every step first, so its held step never comes.
TEST_F(ParallelCheckTest, ASecondCheckFromAnotherNodeWhileOneRunsIsRefused)
{
  ASSERT_NO_FATAL_FAILURE(makeDamagedFs());
  RunResult t = nodes[0]->armTrigger("holdFsckInodeScan 1");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") +
                       " fs1 -N mount -n > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return has(waiters(1), "holdFsckInodeScan trigger"); }))
      << waiters(1) << nodes[0]->readVar("check.out");
  RunResult second = run(2, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan -1"));
  EXPECT_NE(second.rc, 0) << second.out;
  EXPECT_TRUE(has(second.out, "Terminating because conflicting program qxfsck is running.\n")) << second.out
                                                                                               << logs(1) << logs(2);
  EXPECT_FALSE(has(second.out, "Checking inodes")) << second.out;
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << nodes[0]->readVar("check.out") << logs(1);
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "8\n") << nodes[0]->readVar("check.out") << logs(1);
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);
}

}  // namespace
