// The online check of fs1 mounted on two of three nodes that share its
// disks: `qxfsck fs1 -o -n` on node 1, fs1's manager, while writers on
// both nodes go on writing, finds the file system clean and the writers'
// data is intact; blocks leaked while fs1 was unmounted are reported by
// `-o -n` and reclaimed by `-o -y` through the allocator, without an
// unmount, `df` back to its figure before the damage; a planted fault
// the scan cannot follow is reported and makes a repairing check free
// nothing; the scanned window's inodes wait for its rendezvous and no
// longer, others not at all; a node that mounts while a pass runs
// reports what it allocates in the pass's regions; a start one node
// refused is undone on the nodes that took it, an end one node refused
// is followed by the terminate everywhere; an offline check whose use
// meets the last unmount's close ends.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/FsDamage.h"
#include "tests/support/MultiMountTest.h"

namespace {

class OnlineCheckTest : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "pfsckon";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  RunResult check(const std::string &options)
  {
    return run(1, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 " + options + " 2>&1");
  }
  // The offline check after the unmounts: a node's daemon logs its
  // unmount before the manager has recorded the close, so a refusal that
  // names no mounting node (it ran nothing) is asked again.
  RunResult offlineCheck(const std::string &options)
  {
    RunResult r;
    (void)eventually([&] {
      r = check(options);
      return !has(r.out, "is mounted on 0 node(s) and in use on");
    });
    return r;
  }
  // The allocation manager's view and each mounting node's, for a
  // writer's failure.
  std::string allocDumps()
  {
    const std::string dump = "timeout 60 " + TestNode::bin("debugcmdtool") + " dump ";
    return run(1, "df -k /brix/fs1; " + dump + "allocmgr all 2>&1; " + dump + "alloc all 2>&1").out +
           run(2, dump + "alloc all 2>&1").out;
  }
  std::string waiters(int i)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  }
  // The used 1K blocks of fs1 as df on node 1 gives them.
  long long used()
  {
    return atoll(run(1, "df -k /brix/fs1 | awk 'NR == 2 { print $3 }'").out.c_str());
  }
  // Each node's unmount is waited for in its daemon's own log, counted,
  // since a test may mount and unmount more than once: the offline check
  // that follows refuses a file system still in use on a node.
  void unmountAll(int n)
  {
    const std::string done = "Command: err 0: unmount fs1";
    for (int i = 1; i <= n; i++)
    {
      const int before = count(out(i), done);
      ASSERT_EQ(run(i, "umount /brix/fs1; echo $?").out, "0\n") << logs(i);
      ASSERT_TRUE(eventually([&] { return !fuseMounted(i); })) << logs(i);
      ASSERT_TRUE(eventually([&] { return count(out(i), done) > before; })) << logs(i);
    }
  }
};

// Files made on both nodes, then the check of the mounted fs1: nothing is
// lost or wrong, and the report is the online one; named other nodes
// scan nothing of it.
TEST_F(OnlineCheckTest, AMountedFileSystemInUseIsClean)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  for (int i = 1; i <= 2; i++)
    ASSERT_EQ(run(i, "mkdir -p /brix/fs1/n" + std::to_string(i) + " && cd /brix/fs1/n" + std::to_string(i) +
                         " && k=0; while [ $k -lt 40 ]; do head -c $((k * 3000 + 1)) /dev/urandom > f$k; "
                         "k=$((k+1)); done; echo ok")
                  .out,
              "ok\n");
  RunResult r = check("-o -n");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Exit status 0:10:0.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Checking inode map file")) << "the online check ends with its passes: " << r.out;
  // fs1 stays mounted and in use on both nodes.
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(fuseMounted(i)) << i;
    EXPECT_EQ(run(i, "echo more > /brix/fs1/n" + std::to_string(i) + "/after && cat /brix/fs1/n" +
                         std::to_string(i) + "/after").out,
              "more\n");
  }
  // A second check finds it as clean.
  r = check("-o -n");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  // Other nodes named for an online check take no part: every step of
  // its scans is this node's own.
  r = check("-o -n -v -N 10.202.7.2,10.202.7.3");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  EXPECT_TRUE(has(r.out, "Exit status 0:10:0.\n")) << r.out;
  const std::regex scanLine("Node (\\S+) starting inode scan ");
  int ownSteps = 0, otherSteps = 0;
  for (std::sregex_iterator i(r.out.begin(), r.out.end(), scanLine), end; i != end; ++i)
    ((*i)[1] == "m1" ? ownSteps : otherSteps)++;
  EXPECT_GT(ownSteps, 0) << r.out;
  EXPECT_EQ(otherSteps, 0) << r.out;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
}

// fs1 mounted on all three nodes, node 3 refusing the check's start of
// its first pass (trigger "failAllocMsgStart"): the check stops before
// its scan with "Unable to broadcast allocation messages.", and node 2,
// which took the start, is told to drop it again: the next check, of
// other passes, begins them there (a table left behind would have node
// 2 refuse every other start with 16) and finds fs1 clean, and node 2
// writes on.
TEST_F(OnlineCheckTest, AStartOneNodeRefusedIsUndoneOnTheNodesThatTookIt)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(3));
  ASSERT_EQ(run(2, "head -c 300000 /dev/urandom > /brix/fs1/a && sync && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(trigger(3, "failAllocMsgStart 1"));
  // Passes of one region, so that the next check's first pass is
  // another table, which a node still holding this one would refuse.
  RunResult r = check("-o -n -xr 1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Unable to broadcast allocation messages.\n")) << r.out << logs(1) << logs(3);
  // The run stops there: the pass is not redone without the node.
  EXPECT_TRUE(has(r.out, "Exit status 79:3:2.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Regions 0 to 0 of total")) << r.out;
  EXPECT_FALSE(has(r.out, "Regions 1 to 1 of total")) << r.out;
  EXPECT_FALSE(has(r.out, "File system is clean.")) << r.out;

  ASSERT_EQ(run(2, "head -c 300000 /dev/urandom > /brix/fs1/b && sync && echo ok").out, "ok\n");
  const std::string sum = sha(2, "/brix/fs1/b");
  r = check("-o -n");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Exit status 0:10:0.\n")) << r.out;
  EXPECT_EQ(sha(1, "/brix/fs1/b"), sum);
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
}

// The same with node 3 refusing the end of the first pass (trigger
// "failAllocMsgEnd"): the check stops after that pass with the same
// message, and the terminate that follows has node 3 drop the pass's
// table too, so that the next check, whose first pass is another table,
// begins it there and finds fs1 clean.
TEST_F(OnlineCheckTest, AnEndOneNodeRefusedIsFollowedByTheTerminateEverywhere)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(3));
  ASSERT_EQ(run(2, "head -c 300000 /dev/urandom > /brix/fs1/a && sync && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(trigger(3, "failAllocMsgEnd 1"));
  RunResult r = check("-o -n -xr 1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Unable to broadcast allocation messages.\n")) << r.out << logs(1) << logs(3);
  EXPECT_TRUE(has(r.out, "Exit status 79:3:")) << r.out;
  EXPECT_TRUE(has(r.out, "Regions 0 to 0 of total")) << r.out;
  EXPECT_FALSE(has(r.out, "Regions 1 to 1 of total")) << r.out;
  EXPECT_FALSE(has(r.out, "File system is clean.")) << r.out;

  ASSERT_EQ(run(3, "head -c 300000 /dev/urandom > /brix/fs1/b && sync && echo ok").out, "ok\n");
  const std::string sum = sha(3, "/brix/fs1/b");
  r = check("-o -n");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1) << logs(3);
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Exit status 0:10:0.\n")) << r.out;
  EXPECT_EQ(sha(1, "/brix/fs1/b"), sum);
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
}

// Writers on both nodes (dd of 1 MiB pieces, each fsynced, and cp of a
// file) while checks run: every check finds the file system clean (no
// block the writers allocate meanwhile looks lost), and the writers'
// files read back whole.  (Their files have indirect blocks, which the
// nodes' syncs otherwise leave to the log: the check would find them
// unwritten on disk.)
TEST_F(OnlineCheckTest, WritersOnBothNodesGoOnAndNoBlockLooksLost)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_EQ(run(2, "head -c 3000000 /dev/urandom > /brix/fs1/src && echo ok").out, "ok\n");
  const std::string srcSum = sha(2, "/brix/fs1/src");
  const int pieces = 24;
  ASSERT_NO_FATAL_FAILURE(startWriter(1, "/brix/fs1/w1", pieces));
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w2", pieces));
  ASSERT_EQ(run(2, "(k=0; while [ $k -lt 30 ]; do cp /brix/fs1/src /brix/fs1/c$((k % 5)) 2>>/var/brix/cp.err || "
                   "{ echo copy $k failed >>/var/brix/cp.err; exit 1; }; k=$((k+1)); "
                   "done; echo done > /var/brix/cp.done) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return piecesDone(1) >= 1 && piecesDone(2) >= 1; })) << logs(1) << logs(2);
  // Checks one after the other while the writers write; at least one.
  int checks = 0;
  do
  {
    RunResult r = check("-o -n");
    checks++;
    EXPECT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Exit status 0:10:0.\n")) << r.out;
    if (HasFailure())
      break;
  } while (checks < 5 && (piecesDone(1) < pieces || piecesDone(2) < pieces));
  ASSERT_TRUE(eventually([&] { return piecesDone(1) == pieces && piecesDone(2) == pieces; },
                         std::chrono::milliseconds(240000)))
      << piecesDone(1) << " " << piecesDone(2) << "\n"
      << nodes[0]->readVar("writer.err") << nodes[1]->readVar("writer.err") << logs(1) << logs(2) << waiters(1)
      << waiters(2) << allocDumps();
  ASSERT_TRUE(eventually([&] { return nodes[1]->readVar("cp.done") == "done\n"; }, std::chrono::milliseconds(240000)))
      << nodes[1]->readVar("cp.err") << logs(2) << allocDumps();
  EXPECT_EQ(badPieces(1, 1, "/brix/fs1/w1"), "");
  EXPECT_EQ(badPieces(1, 2, "/brix/fs1/w2"), "");
  EXPECT_EQ(badPieces(2, 1, "/brix/fs1/w1"), "");
  for (int k = 0; k < 5; k++)
    EXPECT_EQ(sha(1, "/brix/fs1/c" + std::to_string(k)), srcSum) << k;
  // Once they are done the check is as clean.
  RunResult r = check("-o -n");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
}

// A planted fault: the indirect block address of a big file made, while
// fs1 was unmounted, to name a small file's data block.  The read-only
// online check reports the file and the blocks below its real indirect
// block as lost; the repairing one stops before the map compare (code
// 5) and frees nothing, so that the file's blocks are not given away on
// the strength of a scan that could not follow it.
TEST_F(OnlineCheckTest, AnInodeTheScanCannotFollowIsReportedAndNothingIsFreed)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_EQ(run(1, "head -c 25000000 /dev/urandom > /brix/fs1/big && echo small > /brix/fs1/small && echo ok").out,
            "ok\n");
  const uint32_t big = atoi(run(1, "stat -c %i /brix/fs1/big").out.c_str());
  const uint32_t small = atoi(run(1, "stat -c %i /brix/fs1/small").out.c_str());
  ASSERT_GT(big, 0u);
  ASSERT_NO_FATAL_FAILURE(unmountAll(2));
  {
    FsDamage dmg({dir + "/d1", dir + "/d2"});
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    uint32_t disk = 0;
    uint64_t sector = 0;
    ASSERT_TRUE(dmg.inodeAddress(small, 0, &disk, &sector, &why)) << why;
    ASSERT_TRUE(dmg.setInodeAddress(big, 0, disk, sector, &why)) << why;
  }
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  const long long before = used();
  RunResult r = check("-o -n");
  EXPECT_EQ(r.rc, 24) << r.out << logs(1);
  EXPECT_TRUE(has(r.out, "Error in inode " + std::to_string(big) + ":  IndblockBad\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Restart file system check in full offline mode.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Exit status 0:10:24.\n")) << r.out;

  r = check("-o -y");
  EXPECT_TRUE(has(r.out, "Exit status 0:5:")) << r.out;
  EXPECT_FALSE(has(r.out, "Correct the allocation map?")) << r.out;
  EXPECT_FALSE(has(r.out, "reclaimed")) << r.out;
  EXPECT_EQ(used(), before);
  EXPECT_EQ(run(2, "cat /brix/fs1/small").out, "small\n");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
}

// The scan held in its first window (the trigger point
// "holdFsckInodeScan" armed on node 1): a write of an inode of that
// window on node 2 (the root directory's, by an fsync of it after a
// mkdir) waits for the window to move on; once the scan goes on, the
// write ends and the check finds the file system clean.
TEST_F(OnlineCheckTest, AWriteOfAnInodeInTheScannedWindowWaitsForTheRendezvous)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") +
                       " fs1 -o -n > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return has(waiters(1), "holdFsckInodeScan trigger"); })) << waiters(1);
  ASSERT_EQ(run(2, "rm -f /var/brix/w.done; (mkdir /brix/fs1/d && python3 -c 'import os; "
                   "fd = os.open(\"/brix/fs1\", os.O_RDONLY); os.fsync(fd)' && echo done > /var/brix/w.done) "
                   "> /dev/null 2>&1 &")
                .rc,
            0);
  std::string w;
  EXPECT_TRUE(eventually([&] { return has(w = waiters(2), "write waiting for lock release"); })) << w;
  EXPECT_EQ(nodes[1]->readVar("w.done"), "") << "the write went through the locked window";
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan -1"));
  EXPECT_TRUE(eventually([&] { return nodes[1]->readVar("w.done") == "done\n"; })) << waiters(2) << logs(2);
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << logs(1);
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "0\n") << nodes[0]->readVar("check.out");
  EXPECT_TRUE(has(nodes[0]->readVar("check.out"), "File system is clean.\n")) << nodes[0]->readVar("check.out");
}

// The window is locked only until the next rendezvous: the scan on one
// thread (-xt 1, so that each window is one block of inodes) held in a
// later window (the trigger point "holdFsckInodeScan" armed to go off at
// the first inode the scan polls past the first block), a write of the
// root directory's inode, of the first block, on node 2 goes through.
TEST_F(OnlineCheckTest, AWriteOfAnInodeOfAWindowPassedGoesThroughWhileTheScanIsHeldLater)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  const RunResult geometry = offlineCheck("-n -v");
  ASSERT_EQ(geometry.rc, 0) << geometry.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geometry.out, m, std::regex("\n  Inodes +([0-9]+)\n"))) << geometry.out;
  const long inodes = std::stol(m[1]);
  ASSERT_TRUE(std::regex_search(geometry.out, m, std::regex("\n  Inodes per inode block +([0-9]+)\n")))
      << geometry.out;
  const long perBlock = std::stol(m[1]);
  // The scan looks at its hold every 50 inodes, from inode 0 on.
  const long pollsPerHold = 50;
  const long heldAt = (perBlock + pollsPerHold - 1) / pollsPerHold * pollsPerHold;
  ASSERT_GT(perBlock, 3) << "the root directory's inode lies in the first block";
  ASSERT_LT(heldAt, inodes) << "the scan has no second block to hold in";
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan " + std::to_string(heldAt / pollsPerHold + 1)));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") +
                       " fs1 -o -n -xt 1 > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return has(waiters(1), "holdFsckInodeScan trigger"); })) << waiters(1);
  ASSERT_EQ(run(2, "rm -f /var/brix/w.done; (mkdir /brix/fs1/d && python3 -c 'import os; "
                   "fd = os.open(\"/brix/fs1\", os.O_RDONLY); os.fsync(fd)' && echo done > /var/brix/w.done) "
                   "> /dev/null 2>&1 &")
                .rc,
            0);
  const bool through = eventually([&] { return nodes[1]->readVar("w.done") == "done\n"; });
  const std::string w = waiters(2);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan -1"));
  EXPECT_TRUE(through) << "the write waited for a window passed\n" << w;
  EXPECT_TRUE(eventually([&] { return nodes[1]->readVar("w.done") == "done\n"; })) << waiters(2) << logs(2);
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << logs(1);
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "0\n") << nodes[0]->readVar("check.out");
  EXPECT_TRUE(has(nodes[0]->readVar("check.out"), "File system is clean.\n")) << nodes[0]->readVar("check.out");
}

// Nor is a window the scan has not reached: the scan on one thread held
// in its first window (inode 0's block), a change of a file whose inode
// lies blocks further on, written by an fsync on node 2, goes through.
TEST_F(OnlineCheckTest, AWriteOfAnInodeAheadOfTheScannedWindowGoesThrough)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  const RunResult geometry = offlineCheck("-n -v");
  ASSERT_EQ(geometry.rc, 0) << geometry.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geometry.out, m, std::regex("\n  Inodes per inode block +([0-9]+)\n")))
      << geometry.out;
  const long perBlock = std::stol(m[1]);
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  // Files on node 2 until one has its inode past the first two blocks.
  const std::string found =
      run(2, "mkdir -p /brix/fs1/ahead && cd /brix/fs1/ahead && k=0; while [ $k -lt 200 ]; do echo $k > f$k; "
             "if [ $(stat -c %i f$k) -ge " + std::to_string(2 * perBlock) + " ]; then echo f$k; break; fi; "
             "k=$((k+1)); done; sync")
          .out;
  ASSERT_FALSE(found.empty()) << "no inode past the first two blocks";
  const std::string file = "/brix/fs1/ahead/" + found.substr(0, found.size() - 1);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (" + TestNode::bin("qxfsck") +
                       " fs1 -o -n -xt 1 > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return has(waiters(1), "holdFsckInodeScan trigger"); })) << waiters(1);
  ASSERT_EQ(run(2, "rm -f /var/brix/w.done; (chmod 600 " + file + " && python3 -c 'import os; "
                   "fd = os.open(\"" + file + "\", os.O_RDONLY); os.fsync(fd)' && echo done > /var/brix/w.done) "
                   "> /dev/null 2>&1 &")
                .rc,
            0);
  const bool through = eventually([&] { return nodes[1]->readVar("w.done") == "done\n"; });
  const std::string w = waiters(2);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckInodeScan -1"));
  EXPECT_TRUE(through) << "the write waited for a window not reached\n" << w;
  EXPECT_TRUE(eventually([&] { return nodes[1]->readVar("w.done") == "done\n"; })) << waiters(2) << logs(2);
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(240000)))
      << logs(1);
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "0\n") << nodes[0]->readVar("check.out");
  EXPECT_TRUE(has(nodes[0]->readVar("check.out"), "File system is clean.\n")) << nodes[0]->readVar("check.out");
}

// A node that mounts while a pass runs: the pass held after its scan and
// before its map compare (the trigger point "holdFsckMapCompare" armed
// on node 1), node 3 mounts and writes files, with indirect blocks, that
// no scan of the pass can see.  The answer to its join carries the
// pass's routing table, so node 3 reports what it allocates: the
// repairing check frees none of it, the files read back whole on every
// node, and an offline check after agrees.
TEST_F(OnlineCheckTest, ANodeThatMountsDuringAPassReportsWhatItAllocates)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_EQ(run(2, "head -c 500000 /dev/urandom > /brix/fs1/before && sync && echo ok").out, "ok\n");
  const std::string beforeSum = sha(2, "/brix/fs1/before");
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckMapCompare 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (timeout 600 " + TestNode::bin("qxfsck") +
                       " fs1 -o -y > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  const bool held = eventually([&] { return has(waiters(1), "holdFsckMapCompare trigger"); });
  if (!held)
  {
    ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckMapCompare -1"));
  }
  ASSERT_TRUE(held) << waiters(1) << nodes[0]->readVar("check.out");
  // The check's dump shows the pass's reporting on the checking node.
  const std::string dump = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump fsck 2>&1").out;
  EXPECT_TRUE(has(dump, "  AllocMsgDest 1 parts\n")) << dump;
  EXPECT_TRUE(has(dump, "    allocMsgQueuesP is NULL\n")) << dump;
  EXPECT_TRUE(has(dump, "    allocMsgStop is 0\n")) << dump;
  RunResult m = mount(3);
  ASSERT_EQ(m.rc, 0) << m.out << logs(3);
  ASSERT_EQ(run(3, "mkdir -p /brix/fs1/n3 && cd /brix/fs1/n3 && k=0; while [ $k -lt 12 ]; do "
                   "head -c $((k * 400000 + 1000)) /dev/urandom > f$k || exit 1; k=$((k+1)); done; sync; echo ok")
                .out,
            "ok\n");
  std::vector<std::string> sums;
  for (int k = 0; k < 12; k++)
    sums.push_back(sha(3, "/brix/fs1/n3/f" + std::to_string(k)));
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdFsckMapCompare -1"));
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(300000)))
      << waiters(1) << logs(1);
  const std::string out = nodes[0]->readVar("check.out");
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "0\n") << out << logs(1) << logs(3);
  EXPECT_TRUE(has(out, "File system is clean.\n")) << out;
  EXPECT_FALSE(has(out, "lost blocks")) << out;
  EXPECT_FALSE(has(out, "reclaimed")) << "blocks of node 3's files were freed: " << out;
  for (int k = 0; k < 12; k++)
    for (int i : {1, 3})
      EXPECT_EQ(sha(i, "/brix/fs1/n3/f" + std::to_string(k)), sums[k]) << "node " << i << " file " << k;
  EXPECT_EQ(sha(1, "/brix/fs1/before"), beforeSum);
  RunResult r = check("-o -n");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  ASSERT_NO_FATAL_FAILURE(unmountAll(3));
  r = offlineCheck("-n");
  if (r.rc == 124)
    ADD_FAILURE() << "the offline check did not end:\n" << waiters(1) << waiters(2) << waiters(3);
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
}

// Blocks marked in use that no file owns, made while fs1 was unmounted:
// the read-only online check reports them, the repairing one frees them
// through the allocator while fs1 stays mounted, and df shows the space
// back.
TEST_F(OnlineCheckTest, LeakedBlocksAreReportedAndReclaimedWithoutAnUnmount)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_EQ(run(1, "head -c 300000 /dev/urandom > /brix/fs1/a && sync && echo ok").out, "ok\n");
  const std::string aSum = sha(1, "/brix/fs1/a");
  const long long before = used();
  ASSERT_GT(before, 0);
  ASSERT_NO_FATAL_FAILURE(unmountAll(2));
  {
    FsDamage dmg({dir + "/d1", dir + "/d2"});
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    std::vector<uint64_t> sectors;
    ASSERT_TRUE(dmg.leakBlocks(1, 3, &sectors, &why)) << why;
  }
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  const long long damaged = used();
  EXPECT_GT(damaged, before) << "the leaked blocks count as used";

  RunResult r = check("-o -n");
  EXPECT_EQ(r.rc, 8) << r.out << logs(1);
  EXPECT_TRUE(has(r.out, "Lost blocks were found.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "File system contains lost blocks.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Exit status 0:10:8.\n")) << r.out;
  EXPECT_EQ(used(), damaged) << "a read-only check frees nothing";

  r = check("-o -y");
  EXPECT_EQ(r.rc, 4) << r.out << logs(1);
  EXPECT_TRUE(has(r.out, "File system lost blocks have been reclaimed.\n")) << r.out;
  EXPECT_TRUE(eventually([&] { return used() == before; })) << used() << " " << before;
  EXPECT_TRUE(fuseMounted(1) && fuseMounted(2));
  r = check("-o -n");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  // Nothing a file owns was freed: the offline check agrees, and the
  // file reads back as it was written.
  EXPECT_EQ(sha(2, "/brix/fs1/a"), aSum);
  ASSERT_NO_FATAL_FAILURE(unmountAll(2));
  r = offlineCheck("-n");
  if (r.rc == 124)
    ADD_FAILURE() << "the offline check did not end:\n"
                  << run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
}

// The last unmount's close on node 1, fs1's manager, held after the file
// system went and before its log does, and the offline check over every
// node started meanwhile: the check's use meets the close, whose mark
// would stay up for as long as the check lasts, and the other nodes'
// joins for the check would wait at the manager for it while the check
// waits for them.  The check finishes the close itself and ends clean.
TEST_F(OnlineCheckTest, AnOfflineCheckThatMeetsTheLastUnmountsCloseEnds)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  ASSERT_EQ(run(2, "head -c 300000 /dev/urandom > /brix/fs1/a && sync && echo ok").out, "ok\n");
  ASSERT_EQ(run(2, "umount /brix/fs1; echo $?").out, "0\n") << logs(2);
  ASSERT_TRUE(eventually([&] { return !fuseMounted(2); })) << logs(2);
  auto debug = [&](const char *what) {
    return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump " + what + " 2>&1").out;
  };
  auto uses = [&] {
    std::smatch m;
    const std::string s = debug("stripe");
    return std::regex_search(s, m, std::regex("use count ([0-9]+),")) ? atoi(m[1].str().c_str()) : -1;
  };
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdLogClose 1"));
  ASSERT_EQ(run(1, "rm -f /var/brix/umount.rc; (timeout 300 umount /brix/fs1 > /dev/null 2>&1; echo $? > "
                   "/var/brix/umount.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  const bool held = eventually([&] { return has(debug("threads"), "holdLogClose trigger"); });
  if (!held)
  {
    ASSERT_NO_FATAL_FAILURE(trigger(1, "holdLogClose -1"));
  }
  ASSERT_TRUE(held) << debug("threads") << logs(1);
  ASSERT_EQ(run(1, "rm -f /var/brix/check.out /var/brix/check.rc; (timeout 240 " + TestNode::bin("qxfsck") +
                       " fs1 -n > /var/brix/check.out 2>&1; echo $? > /var/brix/check.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  // The close's own use while it is held, and the check's.
  const bool met = eventually([&] { return uses() >= 2; });
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdLogClose -1"));
  ASSERT_TRUE(met) << debug("stripe") << debug("threads");
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("check.rc").empty(); }, std::chrono::milliseconds(300000)))
      << debug("waiters") << logs(1);
  const std::string out = nodes[0]->readVar("check.out");
  if (nodes[0]->readVar("check.rc") == "124\n")
    ADD_FAILURE() << "the offline check did not end:\n"
                  << debug("waiters") << run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters").out;
  EXPECT_EQ(nodes[0]->readVar("check.rc"), "0\n") << out << logs(1);
  EXPECT_TRUE(has(out, "File system is clean.\n")) << out;
  ASSERT_TRUE(eventually([&] { return !nodes[0]->readVar("umount.rc").empty(); })) << logs(1);
  EXPECT_EQ(nodes[0]->readVar("umount.rc"), "0\n");
  // Nothing is left marked: the file system mounts again and reads back.
  ASSERT_EQ(mount(1).rc, 0) << logs(1);
  EXPECT_EQ(run(1, "wc -c < /brix/fs1/a").out, "300000\n");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << logs(i);
}

}  // namespace
