// The disks of fs1 change while several nodes mount it.  A restripe that
// moves data off a suspended disk has every other mounting node move its
// recovery log too: a node caught closing its mount, its file system gone
// and its log not yet, leaves the log to the close and answers once the
// close is past it (the close held there by a trigger point of test
// builds).  The block allocation maps rebuilt from their files, as a disk
// deletion leaves them, are rebuilt on every mounting node.  A node killed
// while the blocks move under a range lock holds neither the move nor
// the other nodes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/ProgressLines.h"
#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountDisks : public MultiMountTest
{
 protected:
  RunResult tool(int i, const std::string &line) { return run(i, "timeout 120 " + TestNode::bin(line) + " 2>&1"); }
  std::string threads(int i) { return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump threads").out; }
  // LINE run on node i apart from the test, its output and exit code left
  // in /var/brix/tmp/NAME.out and NAME.rc.
  void startApart(int i, const std::string &name, const std::string &line)
  {
    const std::string at = "/var/brix/tmp/" + name;
    nodes[i - 1]->writeVar("tmp/" + name + ".sh", line + " > " + at + ".out 2>&1\necho $? > " + at + ".rc\n");
    run(i, "setsid sh /var/brix/tmp/" + name + ".sh < /dev/null > /dev/null 2>&1 &");
  }
  std::string rcOf(int i, const std::string &name) { return nodes[i - 1]->readVar("tmp/" + name + ".rc"); }
  std::string outOf(int i, const std::string &name) { return nodes[i - 1]->readVar("tmp/" + name + ".out"); }
};

TEST_F(MultiMountDisks, ALogMigrationWaitsForACloseThatIsBetweenTheFileSystemAndItsLog)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the close is held by a test-build trigger point";
#endif
  for (int i : {1, 2})
  {
    RunResult r = mount(i);
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i);
  }
  RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/f bs=1M count=4 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  const std::string before = sha(2, "/brix/fs1/f");
  r = tool(1, "qxchdisk fs1 suspend -d nsd2");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);

  // Node 2's unmount held after its file system closed, its log still open.
  ASSERT_NO_FATAL_FAILURE(trigger(2, "holdLogClose 1"));
  startApart(2, "umount", "timeout 300 umount /brix/fs1");
  const bool held = eventually([&] { return threads(2).find("holdLogClose trigger") != std::string::npos; });
  // The restripe asks node 2 to move its log meanwhile: the request waits
  // there for the close.
  if (held)
    startApart(1, "restripe", "timeout 300 " + TestNode::bin("qxrestripefs") + " fs1 -m");
  std::string seen;
  const bool waited =
      held && eventually([&] { return (seen = threads(2)).find("waiting for SG cleanup") != std::string::npos; });
  // Nothing was moved under the close: the restripe still waits for node 2.
  const std::string rcWhileHeld = rcOf(1, "restripe");
  // Let the close go on whatever was seen.
  ASSERT_NO_FATAL_FAILURE(trigger(2, "holdLogClose -1"));
  ASSERT_TRUE(held) << threads(2) << logs(2);
  EXPECT_TRUE(waited) << seen << outOf(1, "restripe") << logs(2);
  EXPECT_EQ(rcWhileHeld, "") << outOf(1, "restripe");

  ASSERT_TRUE(eventually([&] { return !rcOf(1, "restripe").empty(); })) << threads(2) << logs(2) << logs(1);
  EXPECT_EQ(rcOf(1, "restripe"), "0\n") << outOf(1, "restripe") << logs(1);
  EXPECT_EQ(outOf(1, "restripe").find("Error migrating log."), std::string::npos) << outOf(1, "restripe");
  ASSERT_TRUE(eventually([&] { return !rcOf(2, "umount").empty(); })) << logs(2);
  EXPECT_EQ(rcOf(2, "umount"), "0\n") << outOf(2, "umount");
  EXPECT_TRUE(eventually([&] { return !fuseMounted(2); }));

  // Node 2 mounts again, with a log, and reads what it wrote.
  r = mount(2);
  ASSERT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  EXPECT_EQ(sha(2, "/brix/fs1/f"), before) << logs(2);
  EXPECT_EQ(sha(1, "/brix/fs1/f"), before) << logs(1);
  r = run(2, "timeout -k 5 120 dd if=/dev/zero of=/brix/fs1/g bs=1M count=1 conv=fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_EQ(out(2).find("unmounted by the system"), std::string::npos) << logs(2);
}

// The block allocation maps of every pool built again from their files
// while three nodes mount fs1, as a disk deletion has the manager do: each
// node rebuilds its own copy on the manager's word and goes on allocating
// and freeing through it, and nothing written before or after is lost.
TEST_F(MultiMountDisks, EveryNodeRebuildsItsBlockMapsAndGoesOnWritingAndFreeing)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the rebuild is started by a test-build command";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  std::string before[kNodes + 1];
  for (int i = 1; i <= kNodes; i++)
  {
    const std::string f = "/brix/fs1/before" + std::to_string(i);
    RunResult r = run(i, "timeout -k 5 120 dd if=/dev/urandom of=" + f + " bs=1M count=8 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i);
    before[i] = sha(i, f);
  }
  RunResult r = run(1, "timeout 120 " + TestNode::bin("msgtool") + " debug test reinitmaps fs1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(eventually([&] { return out(1).find("reinitmaps fs1: err 0") != std::string::npos; })) << out(1);
  for (int i = 1; i <= kNodes; i++)
  {
    const std::string n = std::to_string(i);
    // Blocks taken and given back through the rebuilt maps.
    r = run(i, "timeout -k 5 120 sh -c 'dd if=/dev/urandom of=/brix/fs1/after" + n +
                   " bs=1M count=8 conv=fsync && dd if=/dev/zero of=/brix/fs1/gone" + n +
                   " bs=1M count=8 conv=fsync && rm /brix/fs1/gone" + n + "' 2>&1");
    EXPECT_EQ(r.rc, 0) << i << ": " << r.out << logs(i);
  }
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(out(i).find("unmounted by the system"), std::string::npos) << logs(i);
    const std::string after = sha(i, "/brix/fs1/after" + std::to_string(i));
    for (int j = 1; j <= kNodes; j++)
    {
      EXPECT_EQ(sha(j, "/brix/fs1/before" + std::to_string(i)), before[i]) << "node " << j << " reads before" << i;
      EXPECT_EQ(sha(j, "/brix/fs1/after" + std::to_string(i)), after) << "node " << j << " reads after" << i;
    }
    r = run(i, "timeout 120 " + TestNode::bin("qxdf") + " fs1 2>&1");
    EXPECT_EQ(r.rc, 0) << i << ": " << r.out << logs(i);
  }
}

// fs1 on the two shared file disks in two failure groups, two replicas
// of everything.
class MultiMountRestripe : public MultiMountDisks
{
 protected:
  MultiMountRestripe()
  {
    sharedFileDisks = true;
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
  // qxdf's free KB of a disk, in full blocks and in fragments together:
  // the repair's threads place the fragments of small files in whichever
  // partly used block each finds, so the split may differ between disks
  // that hold the same data.
  static std::string freeOf(const std::string &df, const std::string &disk)
  {
    std::smatch m;
    if (!std::regex_search(df, m, std::regex("\\n" + disk + " +\\d+ +\\d+ \\w+ +\\w+ +(\\d+) \\([^)]*\\) +(\\d+) ")))
      return "no line for " + disk + " in:\n" + df;
    return std::to_string(std::stoll(m[1].str()) + std::stoll(m[2].str()));
  }
};

// Files written on every node while d2 is suspended hold one replica
// each; once d2 is back, node 1 restripes while node 2 goes on writing
// (the files other nodes are metanode of are repaired there), and every
// node reads every file the same afterwards, both disks holding all of it.
TEST_F(MultiMountRestripe, ARestripeWhileAnotherNodeWritesLeavesEveryNodeReadingTheSame)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult r = tool(1, "qxchdisk fs1 suspend -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  std::string sums[kNodes + 1];
  for (int i = 1; i <= kNodes; i++)
  {
    const std::string f = "/brix/fs1/f" + std::to_string(i);
    r = run(i, "timeout -k 5 120 dd if=/dev/urandom of=" + f + " bs=1M count=6 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i);
    sums[i] = sha(i, f);
  }
  r = tool(1, "qxchdisk fs1 resume -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  const int pieces = 24;
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w", pieces, 4));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 4; })) << logs(2);
  startApart(1, "restripe", "timeout 300 " + TestNode::bin("qxrestripefs") + " fs1 -r");
  ASSERT_NO_FATAL_FAILURE(releaseWriter(2));
  ASSERT_TRUE(eventually([&] { return !rcOf(1, "restripe").empty(); })) << logs(1) << logs(2);
  EXPECT_EQ(rcOf(1, "restripe"), "0\n") << outOf(1, "restripe") << logs(1);
  EXPECT_NE(withoutProgressLines(outOf(1, "restripe")).find("Scanning user file metadata ...\nScan completed successfully.\n"), std::string::npos)
    << outOf(1, "restripe");
  ASSERT_TRUE(eventually([&] { return piecesDone(2) == pieces; })) << logs(2);
  for (int j = 1; j <= kNodes; j++)
  {
    for (int i = 1; i <= kNodes; i++)
      EXPECT_EQ(sha(j, "/brix/fs1/f" + std::to_string(i)), sums[i]) << "node " << j << " reads f" << i;
    EXPECT_EQ(badPieces(j, 2, "/brix/fs1/w"), "") << "node " << j;
    EXPECT_EQ(out(j).find("unmounted by the system"), std::string::npos) << logs(j);
  }
  // Every block of every file has its replica on d2 again.
  const std::string df = tool(1, "qxdf fs1").out;
  EXPECT_EQ(freeOf(df, "d1"), freeOf(df, "d2")) << df;
}

// A restripe moves the reserved files' blocks off a suspended disk under
// range locks that every mounting node takes.  Node 3 is killed while the
// manager holds one such lock, before it went to the others: the lock
// is given up everywhere (seen held before it is taken again), the
// manager waits for node 3's recovery and takes it again without node 3, and the restripe completes with every
// byte in place.  Node 3, started again, mounts and reads the same.
TEST_F(MultiMountDisks, ANodeKilledWhileBlocksMoveUnderARangeLockHoldsNeitherTheMoveNorTheOthers)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the range lock is held by a test-build trigger point";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/f bs=1M count=8 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  for (int k = 0; k < 200; k++)
    ASSERT_EQ(run(2, "echo " + std::to_string(k) + " > /brix/fs1/s" + std::to_string(k)).rc, 0);
  ASSERT_EQ(run(2, "sync").rc, 0);
  const std::string before = sha(2, "/brix/fs1/f");
  r = tool(1, "qxchdisk fs1 suspend -d nsd2");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);

  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdLockSetMigrate 1"));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdLockSetRelock 1"));
  startApart(1, "restripe", "timeout 300 " + TestNode::bin("qxrestripefs") + " fs1 -m");
  const bool held = eventually([&] { return threads(1).find("holdLockSetMigrate trigger") != std::string::npos; });
  if (held)
  {
    ASSERT_NO_FATAL_FAILURE(killNode(3));
  }
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdLockSetMigrate -1"));
  // The lock's message met node 3's failure: the manager gave the lock up
  // everywhere and holds before it takes it again.
  const bool relocking = eventually([&] { return threads(1).find("holdLockSetRelock trigger") != std::string::npos; });
  const std::string given =
      relocking ? run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out : threads(1);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdLockSetRelock -1"));
  ASSERT_TRUE(held) << threads(1) << outOf(1, "restripe") << logs(1);
  EXPECT_TRUE(relocking) << given << logs(1);
  EXPECT_NE(given.find(", ll lock none, "), std::string::npos) << given;

  EXPECT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
  ASSERT_TRUE(eventually([&] { return !rcOf(1, "restripe").empty(); }, std::chrono::seconds(240)))
      << threads(1) << logs(1);
  EXPECT_EQ(rcOf(1, "restripe"), "0\n") << outOf(1, "restripe") << logs(1);
  const std::string stripe = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
  EXPECT_NE(stripe.find("llLockSync: recovery none, ll lock none"), std::string::npos) << stripe;
  for (int i : {1, 2})
  {
    EXPECT_EQ(sha(i, "/brix/fs1/f"), before) << i << logs(i);
    EXPECT_EQ(run(i, "cat /brix/fs1/s7 /brix/fs1/s199").out, "7\n199\n") << i;
  }
  r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/g bs=1M count=2 conv=fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_TRUE(alive(1) && alive(2)) << logs(1) << logs(2);

  ASSERT_TRUE(nodes[2]->startHost());
  ASSERT_NO_FATAL_FAILURE(startDaemon(3));
  ASSERT_TRUE(ready(3)) << logs(3);
  (void)run(3, "umount -l /brix/fs1; true");
  EXPECT_TRUE(eventually([&] { return (r = mount(3)).rc == 0; })) << r.out << logs(3) << logs(1);
  EXPECT_EQ(sha(3, "/brix/fs1/f"), before) << logs(3);
  EXPECT_EQ(sha(3, "/brix/fs1/g"), sha(2, "/brix/fs1/g")) << logs(3);
}

}  // namespace
