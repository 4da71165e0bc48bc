// Replicas given back to the files of a file system on one node: fs1 with
// data and metadata on two failure groups (d1, d2) and a descriptor-only
// disk in a third (d3, so that one of the others down leaves a quorum of
// descriptors); files written, d2 stopped while more are written and
// overwritten, d2 started again, a restripe, then d1 stopped: every file
// reads back from d2's replicas alone.
#include <gtest/gtest.h>

#include <ctype.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ProgressLines.h"
#include "tests/support/FuseFsTest.h"

namespace {

// The file system's block in KB (qxcrfs's default).
const long long kBlockKB = 256;

class ReplicaRepairTest : public FuseMountedTest
{
 protected:
  ReplicaRepairTest() : FuseMountedTest("replicas")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1;d3:file::3:0:0";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 300 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  }
  // Writes name with count blocks of 64 KiB of random bytes (count 0: an
  // empty file) through the mount and keeps its sha256.
  void write(const std::string &name, int count)
  {
    const std::string f = "/brix/fs1/" + name;
    RunResult r = run("dd if=/dev/urandom of=" + f + " bs=64k count=" + std::to_string(count) +
                      " conv=fsync status=none 2>&1 && sha256sum < " + f);
    ASSERT_EQ(r.rc, 0) << name << ": " << r.out;
    sums[name] = r.out;
  }
  // The files whose sha256 is not what was written, with what was read;
  // with a snapshot's sums, those of the files under its directory too.
  std::string wrongSums()
  {
    std::string wrong = wrongSumsUnder("/brix/fs1/", sums);
    for (const auto &[snap, snapSums] : snapshots)
      wrong += wrongSumsUnder("/brix/fs1/.snapshots/" + snap + "/", snapSums);
    return wrong;
  }
  std::string wrongSumsUnder(const std::string &dir, const std::map<std::string, std::string> &expected)
  {
    std::string wrong;
    for (const auto &[name, sum] : expected)
    {
      RunResult r = run("sha256sum < " + dir + name + " 2>&1");
      if (r.out != sum)
        wrong += dir + name + ": " + r.out;
    }
    return wrong;
  }
  // Overwrites count blocks of 64 KiB at block start of name in place
  // (the rest of the file kept) and keeps its new sha256.
  void overwrite(const std::string &name, int start, int count)
  {
    const std::string f = "/brix/fs1/" + name;
    RunResult r = run("dd if=/dev/urandom of=" + f + " bs=64k seek=" + std::to_string(start) + " count=" +
                      std::to_string(count) + " conv=notrunc,fsync status=none 2>&1 && sha256sum < " + f);
    ASSERT_EQ(r.rc, 0) << name << ": " << r.out;
    sums[name] = r.out;
  }
  // The descriptor's state of the user files' replication, as the dump
  // of the stripe group prints it.
  std::string dumpLine(const std::string &field)
  {
    RunResult dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe");
    std::smatch m;
    if (!std::regex_search(dump.out, m, std::regex(field + ": (\\w+)")))
      return "no " + field + " in:\n" + dump.out;
    return m[1].str();
  }
  // qxdf's free KB of a disk, in full blocks and in fragments.
  std::string freeOf(const std::string &df, const std::string &disk)
  {
    std::smatch m;
    if (!std::regex_search(df, m, std::regex("\\n" + disk + " +\\d+ +\\d+ \\w+ +\\w+ +(\\d+) \\([^)]*\\) +(\\d+) ")))
      return "no line for " + disk + " in:\n" + df;
    return m[1].str() + "/" + m[2].str();
  }
  // qxdf's free KB of a disk in full blocks; -1 without its line.
  long long fullFreeOf(const std::string &df, const std::string &disk)
  {
    const std::string both = freeOf(df, disk);
    if (both.empty() || !isdigit(static_cast<unsigned char>(both[0])))
      return -1;
    return std::stoll(both.substr(0, both.find('/')));
  }
  // qxdf's free KB of a disk, full blocks and fragments together.
  std::string freeTotalOf(const std::string &df, const std::string &disk)
  {
    const std::string both = freeOf(df, disk);
    const size_t slash = both.find('/');
    if (slash == std::string::npos || both.find_first_not_of("0123456789/") != std::string::npos)
      return both;
    return std::to_string(std::stoll(both.substr(0, slash)) + std::stoll(both.substr(slash + 1)));
  }
  // Files written, d2 stopped while more are written and overwritten, d2
  // started again (its missed updates repaired) and shown up.
  void writeWithD2Stopped()
  {
    ASSERT_EQ(run("mkdir -p /brix/fs1/dir/sub").rc, 0);
    const std::vector<std::pair<std::string, int>> first = {
      {"empty", 0}, {"small", 1}, {"dir/mid", 16}, {"dir/sub/big", 64}, {"dir/sub/over", 8}};
    for (const auto &[name, count] : first)
      write(name, count);
    if (HasFatalFailure())
      return;
    RunResult r = tool("qxchdisk", "stop -d d2");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    // Written and overwritten while d2 is down: one replica each.
    write("late", 20);
    write("dir/sub/over", 12);
    write("small", 3);
    if (HasFatalFailure())
      return;
    EXPECT_EQ(wrongSums(), "") << console();
    r = tool("qxchdisk", "start -d d2");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    RunResult ls = tool("qxlsdisk", "");
    EXPECT_TRUE(std::regex_search(ls.out, std::regex("\\nd2 [^\\n]* up"))) << ls.out;
    EXPECT_EQ(wrongSums(), "") << console();
  }
  // The same, then the daemon killed with nothing flushed since the
  // start's repair, restarted, and fs1 mounted again.
  void writeWithD2StoppedThenKill()
  {
    writeWithD2Stopped();
    if (HasFatalFailure())
      return;
    killAndRemount();
  }
  // How d2's free space after the restripe compares with d1's.
  enum class Places
  {
    same,          // the same split into full blocks and fragments
    withinABlock,  // the same total; the split differs by a block at most
    anywhere,      // the same total
  };
  // The restripe that gives every file its replicas back, then d1 stopped
  // and every file read from d2's replicas alone, nothing of it cached.
  // Blocks that had one replica get their second wherever d2 has room.
  // Each disk places a fragment by its own state of free space: one may
  // start a fresh block on one disk where the other's goes into a block
  // of fragments, as the order of the allocations falls (seen either way
  // round); the free totals stay equal.
  void restripeAndReadFromD2(Places places = Places::same)
  {
    RunResult r = tool("qxrestripefs", "-r");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
    EXPECT_TRUE(has(r.out, "Scanning file system metadata, phase 1 ... \n")) << r.out;
    EXPECT_TRUE(has(withoutProgressLines(r.out), "Scanning user file metadata ...\nScan completed successfully.\n")) << r.out;
    // A complete pass leaves only the files whose own flags say so.
    EXPECT_EQ(dumpLine("improper replication of user files"), "some") << r.out;
    // Both failure groups hold a replica of everything.
    const std::string df = tool("qxdf", "").out;
    if (places == Places::same)
      EXPECT_EQ(freeOf(df, "d1"), freeOf(df, "d2")) << df;
    else
      EXPECT_EQ(freeTotalOf(df, "d1"), freeTotalOf(df, "d2")) << df;
    if (places == Places::withinABlock)
    {
      EXPECT_LE(llabs(fullFreeOf(df, "d1") - fullFreeOf(df, "d2")), kBlockKB) << df;
    }
    r = tool("qxchdisk", "stop -d d1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(remount(), "") << console();
    EXPECT_EQ(wrongSums(), "") << console();
  }
  // The daemon stopped inside a restripe's first batch (see the tests
  // below), fs1 first mounted again when cold so that nothing is cached.
  void stopInsideABatch(bool cold)
  {
    RunResult r = tool("qxchdisk", "suspend -d d2");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    // One replica each: several blocks for the restripe to place together.
    write("big", 96);
    write("small", 1);
    if (HasFatalFailure())
      return;
    r = tool("qxchdisk", "resume -d d2");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    if (cold)
    {
      ASSERT_EQ(remount(), "") << console();
    }
    const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger repairBatchKill ";
    ASSERT_EQ(run(trigger + "1").rc, 0) << console();
    ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point repairBatchKill"); })) << console();
    run("(timeout 300 " + TestNode::bin("qxrestripefs") + " fs1 -r > /var/brix/tmp/first 2>&1 &)");
    ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
    EXPECT_TRUE(has(console() + node->readVar("brixd.err"), "repairBatchKill")) << console();
    run("umount -l /brix/fs1");
    ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
    ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
    r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
    EXPECT_EQ(wrongSums(), "") << console();
    ASSERT_EQ(unmount(), "") << console();
    r = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n -xa 2>&1");
    EXPECT_FALSE(has(r.out, "Corrections are needed in the block allocation map")) << r.out;
    // The batch's allocations were on disk when the daemon stopped.
    EXPECT_TRUE(has(r.out, "Lost blocks were found.\n")) << r.out;
    EXPECT_EQ(r.rc, 0) << r.out;
    r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    r = tool("qxrestripefs", "-r");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    EXPECT_TRUE(has(r.out, "Scan completed successfully.\n")) << r.out;
    r = tool("qxchdisk", "stop -d d1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(remount(), "") << console();
    EXPECT_EQ(wrongSums(), "") << console();
  }
  std::map<std::string, std::string> sums;
  // Per snapshot, the sums of the files when it was taken.
  std::map<std::string, std::map<std::string, std::string>> snapshots;

};

TEST_F(ReplicaRepairTest, AStoppedDiskGetsItsReplicasBackAndHoldsEveryFileAlone)
{
  writeWithD2Stopped();
  if (HasFatalFailure())
    return;
  restripeAndReadFromD2();
}

// A snapshot taken, every file and directory changed once while d2 is up
// (so that s1 holds its own inode of each), then d2 stopped while whole
// blocks are overwritten (moved into s1) and pieces of blocks (copied
// into s1 with one replica), a file removed and one added.  The start
// repairs the snapshot's inode file along with the active one, the
// restripe gives the snapshot's files their replicas back, and with d1
// stopped every file, active or in the snapshot, reads from d2.
TEST_F(ReplicaRepairTest, AStartAndARestripeRepairASnapshotsFilesToo)
{
  ASSERT_EQ(run("mkdir -p /brix/fs1/dir").rc, 0);
  const std::vector<std::pair<std::string, int>> first = {
    {"small", 2}, {"dir/mid", 16}, {"dir/big", 64}, {"dir/part", 24}, {"gone", 4}};
  for (const auto &[name, count] : first)
    write(name, count);
  if (HasFatalFailure())
    return;
  RunResult r = run("timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  snapshots["s1"] = sums;
  for (const auto &[name, count] : first)
    overwrite(name, 0, 1);
  write("new0", 1);
  write("dir/new1", 1);
  if (HasFatalFailure())
    return;
  r = tool("qxchdisk", "stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  write("dir/big", 70);
  overwrite("small", 1, 1);
  overwrite("dir/part", 3, 5);
  overwrite("dir/mid", 15, 1);
  write("late", 20);
  if (HasFatalFailure())
    return;
  ASSERT_EQ(run("rm /brix/fs1/gone").rc, 0);
  sums.erase("gone");
  EXPECT_EQ(wrongSums(), "") << console();
  r = tool("qxchdisk", "start -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  RunResult ls = tool("qxlsdisk", "");
  EXPECT_TRUE(std::regex_search(ls.out, std::regex("\\nd2 [^\\n]* up"))) << ls.out;
  EXPECT_EQ(wrongSums(), "") << console();
  // The pieces of blocks copied into s1 with one replica are fragments.
  restripeAndReadFromD2(Places::withinABlock);
}

// A snapshot taken while nothing has changed since, so that its inode file
// has no block of its own; then d2 stopped and every file changed for the
// first time: each inode goes into s1 while d2 is down (the snapshot's
// inode-file blocks and its own inode written to d1 alone).  The start and
// the restripe give the snapshot's inode file its replicas back, and with
// d1 stopped every file of s1 reads its own old bytes from d2.
TEST_F(ReplicaRepairTest, ASnapshotsInodesFirstCopiedWhileADiskIsDownGetTheirReplicasBack)
{
  ASSERT_EQ(run("mkdir -p /brix/fs1/dir").rc, 0);
  const std::vector<std::pair<std::string, int>> first = {{"small", 2}, {"dir/mid", 16}, {"dir/part", 24}};
  for (const auto &[name, count] : first)
    write(name, count);
  if (HasFatalFailure())
    return;
  RunResult r = run("timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  snapshots["s1"] = sums;
  r = tool("qxchdisk", "stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  overwrite("small", 1, 1);
  overwrite("dir/mid", 0, 1);
  overwrite("dir/part", 3, 5);
  write("late", 4);
  if (HasFatalFailure())
    return;
  EXPECT_EQ(wrongSums(), "") << console();
  r = tool("qxchdisk", "start -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_EQ(wrongSums(), "") << console();
  restripeAndReadFromD2(Places::anywhere);
}

// A restripe run while d2 is down completes and lowers the replication
// states; a file's mode changed behind s1 after it puts the inode's old
// version into s1's inode file while d2 is still down.  Once d2 is back,
// a restripe and d1 stopped, s1 still shows the old mode and bytes.
TEST_F(ReplicaRepairTest, AnInodeCopiedIntoASnapshotAfterARestripeWithADiskDownKeepsItsOldMode)
{
  write("small", 2);
  write("other", 1);
  if (HasFatalFailure())
    return;
  ASSERT_EQ(run("chmod 0640 /brix/fs1/small").rc, 0);
  RunResult r = run("timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  snapshots["s1"] = sums;
  r = tool("qxchdisk", "stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = tool("qxrestripefs", "-r");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  ASSERT_EQ(run("chmod 0755 /brix/fs1/small").rc, 0);
  const std::string mode = "stat -c %a /brix/fs1/.snapshots/s1/small 2>&1";
  EXPECT_EQ(run(mode).out, "640\n") << console();
  r = tool("qxchdisk", "start -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  restripeAndReadFromD2(Places::anywhere);
  EXPECT_EQ(run(mode).out, "640\n") << console();
  EXPECT_EQ(run("stat -c %a /brix/fs1/small 2>&1").out, "755\n") << console();
}

// A restripe run while d2 (a whole failure group) is down, after files
// were written and thousands created (the inode file grown while d2 was
// down): it completes, and what it could not give a second replica is
// still repaired once d2 is started again, so that with d1 stopped every
// file, and every inode of the grown inode file, reads from d2.
TEST_F(ReplicaRepairTest, ARestripeWithAFailureGroupDownLeavesItsWorkForTheNextOne)
{
  write("small", 2);
  if (HasFatalFailure())
    return;
  RunResult r = tool("qxchdisk", "stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  write("late", 8);
  overwrite("small", 1, 1);
  ASSERT_EQ(run("mkdir -p /brix/fs1/many && for i in $(seq 1 3000); do echo $i > /brix/fs1/many/f$i; done").rc, 0);
  if (HasFatalFailure())
    return;
  // Nothing can take a second replica now: the ones the run places on d2
  // are missed updates for d2's start, not errors.
  r = tool("qxrestripefs", "-r");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(withoutProgressLines(r.out), "Scanning user file metadata ...\nScan completed successfully.\n")) << r.out;
  EXPECT_EQ(wrongSums(), "") << console();
  r = tool("qxchdisk", "start -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  restripeAndReadFromD2(Places::anywhere);
  for (int i = 1; i <= 3000; i += 97)
    EXPECT_EQ(run("cat /brix/fs1/many/f" + std::to_string(i) + " 2>&1").out, std::to_string(i) + "\n");
}

// d2 suspended: a restripe moves every replica off it, and with no other
// failure group left it drops them, reports the files it could not give
// two replicas in the report's words and fails; once d2 is resumed a
// restripe gives them back, and with d1 stopped every file reads from d2.
TEST_F(ReplicaRepairTest, ARestripeWithTheOnlyOtherGroupSuspendedReportsWhatItCouldNotReplicate)
{
  write("small", 2);
  write("big", 16);
  if (HasFatalFailure())
    return;
  RunResult r = tool("qxchdisk", "suspend -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = tool("qxrestripefs", "-r");
  // The command's result is the repair's, 219, which the tool exits with
  // as its host number.
  EXPECT_EQ(r.rc, 28) << r.out;
  std::smatch m;
  const std::string said = withoutProgressLines(r.out);
  ASSERT_TRUE(std::regex_search(said, m,
                                std::regex("Scanning user file metadata \\.\\.\\.\\n"
                                           "Scan failed on (\\d+) out of (\\d+) user or system files:\\n"
                                           "The desired replication factor exceeds the number of available "
                                           "failure groups\\.\\n$")))
    << r.out;
  // The two files written and the root directory at least.
  EXPECT_GE(std::stoi(m[1].str()), 3) << r.out;
  EXPECT_LT(std::stoi(m[1].str()), std::stoi(m[2].str())) << r.out;
  EXPECT_EQ(wrongSums(), "") << console();
  r = tool("qxchdisk", "resume -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  restripeAndReadFromD2(Places::anywhere);
}

// The daemon killed once d2 is up again (the start's repair complete and
// nothing flushed since) and the restarted daemon replaying its log: every
// file reads back, through either replica of its inode.
TEST_F(ReplicaRepairTest, TheRepairOfAStartOutlivesAKilledDaemon)
{
  writeWithD2StoppedThenKill();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(wrongSums(), "") << console();
  restripeAndReadFromD2();
}

// Blocks not in the cache are copied disk to disk, the write of one
// beside the read of the next: files written with d2 suspended (one
// replica each, as a suspended disk gets no new blocks), fs1 mounted
// again so that nothing of them is cached but the one block read back,
// which is copied from memory between two copied from disk; a file with a
// hole between its blocks.  After the restripe every block has its
// replica on d2, and every file reads back from d2 alone.
TEST_F(ReplicaRepairTest, BlocksNotCachedAreCopiedDiskToDiskAndReadBackFromTheOtherDisk)
{
  RunResult r = tool("qxchdisk", "suspend -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  write("cold", 4 * 40);
  write("sparse", 4 * 3);
  overwrite("sparse", 4 * 9, 4 * 3);
  if (HasFatalFailure())
    return;
  r = tool("qxchdisk", "resume -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(remount(), "") << console();
  r = run("dd if=/brix/fs1/cold of=/dev/null bs=256k skip=17 count=1 status=none 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  restripeAndReadFromD2(Places::withinABlock);
}

// A start of a disk while fs1 is mounted nowhere: the missed updates of
// the files written while d2 was down are repaired (the command's run
// opens fs1 itself), d2 shows up, and every file reads back from d2 alone.
TEST_F(ReplicaRepairTest, AStartWhileTheFileSystemIsMountedNowhereRepairsTheMissedUpdates)
{
  write("small", 4);
  write("over", 8);
  RunResult r = tool("qxchdisk", "stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  write("late", 20);
  overwrite("over", 2, 3);
  if (HasFatalFailure())
    return;
  ASSERT_EQ(unmount(), "") << console();
  // Bounded: the run waited without end for a recovery nobody started.
  r = run("timeout 120 " + TestNode::bin("qxchdisk") + " fs1 start -d d2 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  RunResult ls = tool("qxlsdisk", "");
  EXPECT_TRUE(std::regex_search(ls.out, std::regex("\\nd2 [^\\n]* up"))) << ls.out;
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = tool("qxchdisk", "stop -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(wrongSums(), "") << console();
}

// The daemon killed while the restripe runs: after the restart's replay
// every file reads back, and the restripe run again completes.
TEST_F(ReplicaRepairTest, ARestripeKilledRunsAgainAfterTheRestart)
{
  writeWithD2Stopped();
  if (HasFatalFailure())
    return;
  run("(timeout 300 " + TestNode::bin("qxrestripefs") + " fs1 -r > /var/brix/tmp/first 2>&1 &)");
  ASSERT_TRUE(eventually([&] { return has(console(), "Command: qxrestripefs fs1 -r"); })) << console();
  killAndRemount();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(wrongSums(), "") << console();
  restripeAndReadFromD2();
}

// The daemon stopped inside a restripe's batch of blocks, with the log
// holding every allocation of the batch and only its first block
// committed: after the restart's replay every file reads back, no block
// is both free and named by a file (the batch's other new replicas are at
// worst lost blocks), and the restripe run again completes.
TEST_F(ReplicaRepairTest, ARestripeStoppedInsideABatchLeavesNoBlockBothFreeAndInUse)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the daemon is stopped by a test-build trigger point";
#endif
  stopInsideABatch(false);
}

// The same with nothing cached: the batch's second block had its new
// replica written from the first one's read-ahead, not yet committed.
TEST_F(ReplicaRepairTest, ARestripeStoppedInsideABatchOfBlocksNotCachedLeavesNoBlockBothFreeAndInUse)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the daemon is stopped by a test-build trigger point";
#endif
  stopInsideABatch(true);
}

// The inodes written while d2 was down are whole on d2 once the start's
// repair has ended, with no flush after it: the daemon killed, restarted,
// and every file read from d2 alone.
TEST_F(ReplicaRepairTest, AStartLeavesEveryInodeWrittenMeanwhileOnTheStartedDisk)
{
  writeWithD2StoppedThenKill();
  if (HasFatalFailure())
    return;
  RunResult r = tool("qxchdisk", "stop -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(wrongSums(), "") << console();
}

// The reserved files' blocks written while d2 was down, then written out
// (so that no later flush rewrites them to both disks), are whole on d2
// once the start has ended: with d1 stopped, the offline check finds the
// inode and block allocation maps as the files use them, and every file
// reads from d2 alone.
TEST_F(ReplicaRepairTest, AStartRewritesTheReservedFilesBlocksWrittenWhileItsDiskWasDown)
{
  write("small", 1);
  if (HasFatalFailure())
    return;
  RunResult r = tool("qxchdisk", "stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("mkdir -p /brix/fs1/many && for i in $(seq 1 3000); do echo $i > /brix/fs1/many/f$i; done").rc, 0);
  ASSERT_EQ(remount(), "") << console();
  r = tool("qxchdisk", "start -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  r = tool("qxchdisk", "stop -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(unmount(), "") << console();
  r = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n -xa 2>&1");
  EXPECT_FALSE(has(r.out, "Corrections are needed in the inode allocation map")) << r.out;
  EXPECT_FALSE(has(r.out, "Corrections are needed in the block allocation map")) << r.out;
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(wrongSums(), "") << console();
  EXPECT_EQ(run("for i in $(seq 1 3000); do [ \"$(cat /brix/fs1/many/f$i 2>&1)\" = $i ] || echo f$i; done").out, "");
}

// Two restripes at once: the second is refused by the first's permission
// to run (the first held by a test-build trigger point once it passed the
// one-run gate), and the first, let go, completes.  The gate itself, which
// only callers without that permission reach, is RepairGate_test's.
TEST_F(ReplicaRepairTest, ASecondRestripeIsRefusedWhileTheFirstRuns)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the first run is held by a test-build trigger point";
#endif
  write("small", 1);
  if (HasFatalFailure())
    return;
  const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger holdRepairFS ";
  ASSERT_EQ(run(trigger + "1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point holdRepairFS"); })) << console();
  node->writeVar("tmp/first.sh", "timeout 300 " + TestNode::bin("qxrestripefs") +
                                   " fs1 -r > /var/brix/tmp/first.out 2>&1\necho $? > /var/brix/tmp/first.rc\n");
  run("setsid sh /var/brix/tmp/first.sh < /dev/null > /dev/null 2>&1 &");
  const std::string dump = "timeout 60 " + TestNode::bin("debugcmdtool") + " dump threads";
  const bool held = eventually([&] { return has(run(dump).out, "holdRepairFS trigger"); });
  RunResult second = held ? tool("qxrestripefs", "-r") : RunResult{};
  // Let the first go on whatever was seen.
  EXPECT_EQ(run(trigger + "-1").rc, 0) << console();
  ASSERT_TRUE(held) << console();
  EXPECT_EQ(second.rc, 16) << second.out;
  EXPECT_EQ(second.out, "Terminating because conflicting program qxrestripefs is running.\n");
  EXPECT_TRUE(eventually([&] { return !node->readVar("tmp/first.rc").empty(); })) << console();
  EXPECT_EQ(node->readVar("tmp/first.rc"), "0\n") << node->readVar("tmp/first.out");
  EXPECT_TRUE(has(node->readVar("tmp/first.out"), "Scan completed successfully.\n")) << node->readVar("tmp/first.out");
}

// A rebalance of a balanced file system, in the tool's exact words: each
// metadata phase with its verdict (the system pool's map announced by
// none), the user files (whose exposed state, never lowered below
// "some", keeps their scan), and the report.
TEST_F(ReplicaRepairTest, ARebalanceOfABalancedFileSystemPrintsEachPhaseAndTheReport)
{
  write("small", 2);
  if (HasFatalFailure())
    return;
  RunResult r = tool("qxrestripefs", "-b");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(withoutProgressLines(r.out), "Scanning file system metadata, phase 1 ... \n"
                   "Scan completed successfully.\n"
                   "Scanning file system metadata, phase 2 ... \n"
                   "Scan completed successfully.\n"
                   "Scanning file system metadata, phase 3 ... \n"
                   "Scan completed successfully.\n"
                   "Scanning file system metadata, phase 4 ... \n"
                   "Scan completed successfully.\n"
                   "Scanning user file metadata ...\n"
                   "Scan completed successfully.\n");
  EXPECT_EQ(dumpLine("exposed user files"), "some");
  EXPECT_EQ(wrongSums(), "") << console();
}

// The repair's own steps by the format version and the flags, set for the
// repair by test-build commands where no command asks for them: the pool
// line above format 900, the fileset phase above 901, and with no flag
// for user files (0x4 alone) the report right after the metadata phases.
TEST_F(ReplicaRepairTest, TheRepairsStepsFollowTheFormatVersionAndTheFlags)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the repair's flags and format version are set by test-build commands";
#endif
  write("small", 2);
  if (HasFatalFailure())
    return;
  auto setOverride = [&](const std::string &what, int value) {
    return debugTest(what + " " + std::to_string(value), what + ": " + std::to_string(value) + "\n");
  };
  const std::string done = "Scan completed successfully.\n";
  auto phase = [&](int n) { return "Scanning file system metadata, phase " + std::to_string(n) + " ... \n" + done; };
  const std::string pool = "Scanning system storage pool\n";
  const std::string users = "Scanning user file metadata ...\n" + done;
  const struct
  {
    int format;
    int flags;
    const char *args;
    std::string out;
  } cases[] = {
    {900, -1, "-r -P system", phase(1) + phase(2) + phase(3) + users},
    {901, -1, "-r -P system", pool + phase(1) + phase(2) + phase(3) + users},
    {902, -1, "-r -P system", pool + phase(1) + phase(2) + phase(3) + phase(4) + users},
    {-1, 0x4, "-r", phase(1) + phase(2) + phase(3) + phase(4) + done},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.flags));
    ASSERT_EQ(setOverride("repairfsformat", c.format).rc, 0) << console();
    ASSERT_EQ(setOverride("repairfsflags", c.flags).rc, 0) << console();
    RunResult r = tool("qxrestripefs", c.args);
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_EQ(withoutProgressLines(r.out), c.out);
  }
  ASSERT_EQ(setOverride("repairfsformat", -1).rc, 0) << console();
  ASSERT_EQ(setOverride("repairfsflags", -1).rc, 0) << console();
  EXPECT_EQ(wrongSums(), "") << console();
}

// The restripe's exit code is the host number of the repair's result:
// each result the report ranks, made the repair's answer by a test-build
// command.
TEST_F(ReplicaRepairTest, TheRestripeExitsWithTheRepairsResult)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the repair's answer is set by a test-build command";
#endif
  auto answer = [&](int n) {
    return debugTest("repairfs " + std::to_string(n), "repairfs: answer " + std::to_string(n) + "\n");
  };
  const struct
  {
    int result;
    int exitCode;
  } cases[] = {{219, 28}, {220, 28}, {221, 28}, {222, 5}, {226, 5}, {218, 5}, {0, 0}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.result);
    ASSERT_EQ(answer(c.result).rc, 0) << console();
    RunResult r = tool("qxrestripefs", "-r");
    EXPECT_EQ(r.rc, c.exitCode) << r.out;
  }
  EXPECT_EQ(answer(-1).rc, 0) << console();
}

// fs1 with a data pool of two disks beside the system pool: a restripe
// of the data pool alone scans no metadata, only user files.
class ReplicaRepairPoolTest : public FuseMountedTest
{
 protected:
  ReplicaRepairPoolTest() : FuseMountedTest("pools")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:0:1:data;d3:file::3:0:1:data";
  }
  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 300 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  }
};

TEST_F(ReplicaRepairPoolTest, ARestripeOfADataPoolScansOnlyItsUserFiles)
{
  RunResult r = run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=4 conv=fsync status=none 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  // A suspension and resumption leave every file a candidate.
  for (const char *change : {"suspend -d d3", "resume -d d3"})
  {
    r = tool("qxchdisk", change);
    ASSERT_EQ(r.rc, 0) << change << ": " << r.out << console();
  }
  r = tool("qxrestripefs", "-r -P data");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(withoutProgressLines(r.out),
            "Scanning data storage pool\nScanning user file metadata ...\nScan completed successfully.\n")
    << console();
  // Every pool: the metadata phases first, and no pool line.
  r = tool("qxrestripefs", "-r");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out.rfind("Scanning file system metadata, phase 1 ... \n", 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "Scanning file system metadata, phase 4 ... \n")) << r.out;
  EXPECT_TRUE(has(withoutProgressLines(r.out), "Scanning user file metadata ...\nScan completed successfully.\n")) << r.out;
}

}  // namespace
