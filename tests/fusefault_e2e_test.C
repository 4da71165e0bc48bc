// Faults a user met on a file system mounted through FUSE, end to end
// with the real daemon, module and tools on /brix/fs1 of one node.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qx/disk/diskdescr.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/format/IndirectBlock.h"

#include "tests/support/DiskImage.h"
#include "tests/support/FuseFsTest.h"

namespace {

class FuseFaultTest : public FuseFsTest
{
 protected:
  explicit FuseFaultTest(long long diskBytesArg = kDiskBytes) : FuseFsTest("fusefault", diskBytesArg) {}

  // Runs a loop of the shell over names f1 .. fN in DIR; the names whose
  // command failed, with the first error text.
  std::string forEachName(const std::string &dir, int n, const std::string &cmd)
  {
    return run("cd " + dir + " && i=1; bad=0; while [ $i -le " + std::to_string(n) + " ]; do { " + cmd +
               " f$i; } 2>/var/brix/tmp/e || { bad=$((bad+1)); [ $bad -eq 1 ] && echo \"first f$i: $(cat /var/brix/tmp/e)\"; }; "
               "i=$((i+1)); done; echo failed $bad")
        .out;
  }

  // Where and how a daemon is stopped inside an inode allocation: the
  // trigger point, the pass it goes off on, the shells making and
  // removing files at the same time, and another point with its count
  // armed as well (or null).
  struct InodeAllocStop
  {
    const char *point;
    int count;
    int shells;
    const char *alsoArmed;
  };

  // The daemon stopped at the trigger point in the middle of creates and
  // removes, then a new daemon's replay: no inode that a surviving name
  // holds is free in the map, so none of the new files made afterwards
  // gets one of their numbers, and no surviving file holds another's data
  // (what was never synced may be empty).  Each call works in a directory
  // of its own.
  void stopAnInodeAllocationAndReplay(const InodeAllocStop &stop)
  {
    SCOPED_TRACE(stop.point);
    const std::string d = "/brix/fs1/d" + std::to_string(++stopRound);
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
    ASSERT_EQ(run("mkdir " + d + " && sync " + d + " && echo ok").out, "ok\n");
    auto arm = [&](const std::string &pointAndCount) {
      RunResult a = node->armTrigger(pointAndCount);
      EXPECT_EQ(a.rc, 0) << pointAndCount << ": " << a.out;
      return a.rc == 0;
    };
    ASSERT_TRUE(arm(std::string(stop.point) + " " + std::to_string(stop.count)));
    if (stop.alsoArmed != nullptr)
    {
      ASSERT_TRUE(arm(stop.alsoArmed));
    }
    // Shell k makes k/f1, k/f2, ... each holding its own path, and every
    // third create removes the name before it: freed inodes come back to
    // the allocation while others are taken.  Every tenth file is synced,
    // so that the names made before it survive the stop (nothing else
    // need force the log meanwhile).
    std::string shells;
    for (int k = 1; k <= stop.shells; k++)
      shells += " " + std::to_string(k);
    run("cd " + d + " && for k in" + shells + "; do mkdir $k && { cd $k; i=1; while [ $i -le 2000 ]; do "
        "echo $k/f$i > f$i || break; [ $((i % 3)) -eq 0 ] && rm f$((i-1)); [ $((i % 10)) -eq 0 ] && sync f$i; "
        "i=$((i+1)); done; } & done; wait");
    ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog() << node->hook("daemon");
    EXPECT_TRUE(has(node->readVar("brixd.err"), stop.point)) << node->readVar("brixd.err");
    run("umount -l /brix/fs1");
    ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;

    ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err") << node->hostLog();
    r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
    // What survived: each name with its inode number, and every file
    // holding its own path.
    const std::string checkEach = "cd " + d + " && for f in */f*; do [ -e $f ] || continue; c=$(cat $f); "
                                  "[ -z \"$c\" ] || [ \"$c\" = \"$f\" ] || echo bad $f $c; ";
    const std::string kept = run(checkEach + "stat -c %i $f; done").out;
    EXPECT_FALSE(has(kept, "bad")) << kept;
    std::set<std::string> used;
    std::istringstream in(kept);
    for (std::string ino; in >> ino;)
      used.insert(ino);
    EXPECT_GT(used.size(), 10u) << kept;
    const std::string made = run("mkdir " + d + "/new && cd " + d + "/new && i=1; while [ $i -le 300 ]; do "
                                 "echo n$i > g$i || echo failed $i; stat -c %i g$i; i=$((i+1)); done")
                                 .out;
    std::istringstream in2(made);
    int fresh = 0;
    for (std::string ino; in2 >> ino; fresh++)
      EXPECT_EQ(used.count(ino), 0u) << "inode " << ino << " given again while a surviving name holds it\n" << made;
    EXPECT_EQ(fresh, 300) << made;
    EXPECT_EQ(run(checkEach + "done; echo checked").out, "checked\n");
    EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
    ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  }
  int stopRound = 0;

  // The body of the tests of first blocks never written (below).
  void firstBlocksNeverWrittenComeBack()
  {
#ifndef KOVA_TEST_HOOKS
    GTEST_SKIP() << "needs the test hooks";
#endif
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
    ASSERT_EQ(run("mkdir /brix/fs1/q /brix/fs1/q/w && cd /brix/fs1/q/w && for i in 1 2 3 4 5; do echo w$i > f$i; done; "
                  "sync . f1 f2 f3 f4 f5 && for i in 1 2 3 4 5; do echo g$i > g$i; done; sync g1 g2 g3 g4 g5 && "
                  "cd /brix/fs1/q && i=1; while [ $i -le 40 ]; do mkdir n$i && echo $i > n$i/e1 && echo $i > n$i/e2 "
                  "|| exit 1; i=$((i+1)); done; sync /brix/fs1/q/n40/e2 && echo ok")
                  .out,
              "ok\n")
        << console();
    RunResult t = node->armTrigger("PVXMkdirForceAndKill 0");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(t.rc, 0) << t.out;
    run("mkdir /brix/fs1/q/k");
    ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog() << node->hook("daemon");
    EXPECT_TRUE(has(node->readVar("brixd.err"), "PVXMkdirForceAndKill")) << node->readVar("brixd.err");
    run("umount -l /brix/fs1");
    ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
    ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
    r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");

    EXPECT_EQ(run("echo $(ls -a /brix/fs1/q/k) $(stat -c %h /brix/fs1/q/k)").out, ". .. 2\n");
    EXPECT_EQ(run("stat -c %i /brix/fs1/q/k/..").out, run("stat -c %i /brix/fs1/q").out);
    EXPECT_EQ(run("cd /brix/fs1/q/w && echo $(cat f1 f2 f3 f4 f5 g1 g2 g3 g4 g5) $(ls | wc -l)").out,
              "w1 w2 w3 w4 w5 g1 g2 g3 g4 g5 10\n");
    EXPECT_EQ(run("cd /brix/fs1/q && i=1; while [ $i -le 40 ]; do [ \"$(echo $(ls -a n$i))\" = \". .. e1 e2\" ] "
                  "&& [ \"$(stat -c %h n$i)\" = 2 ] || echo \"n$i: $(echo $(ls -a n$i 2>&1))\"; i=$((i+1)); done")
                  .out,
              "");
    EXPECT_EQ(run("echo x > /brix/fs1/q/k/f && cat /brix/fs1/q/k/f && sync && ls /brix/fs1/q/k").out, "x\nf\n");
    ASSERT_EQ(unmount(), "");
    expectCheckClean();
  }

  // After a replay: the directories DIR/d1 .. dK whose mkdirs the log
  // kept, each with its file f (holding its number, or empty when its
  // data was not synced): no name beyond the first missing directory,
  // every one readable as a directory of two links.  K, or -1.
  long keptDirectoriesWithTheirFiles(const std::string &dir)
  {
    std::istringstream found(run("cd " + dir + " && i=1; while [ -d d$i ]; do i=$((i+1)); done; "
                                 "echo $((i-1)) $(ls | wc -l)").out);
    long prefix = -1, names = -1;
    if (!(found >> prefix >> names))
      return -1;
    EXPECT_EQ(names, prefix) << "names beyond the first missing directory";
    EXPECT_EQ(run("find " + dir + " -mindepth 1 -maxdepth 1 -type d -links 2 | wc -l").out,
              std::to_string(prefix) + "\n");
    // The last directory's file may be the create the log did not keep.
    const std::string bad =
        run("cd " + dir + " && i=1; while [ $i -le " + std::to_string(prefix) + " ]; do "
            "n=$(echo $(ls -a d$i 2>&1)); c=$(cat d$i/f 2>/dev/null); "
            "if [ \"$n\" != \". .. f\" ] && { [ $i -lt " + std::to_string(prefix) + " ] || [ \"$n\" != \". ..\" ]; }; "
            "then echo \"d$i: $n\"; elif [ -n \"$c\" ] && [ \"$c\" != $i ]; then echo \"d$i/f: $c\"; fi; "
            "i=$((i+1)); done")
            .out;
    EXPECT_EQ(bad, "") << "directories that did not come back whole";
    return prefix;
  }

  // The offline check of fs1, unmounted: clean.
  void expectCheckClean(const char *options = "")
  {
    RunResult fsck;
    (void)eventually([&] {
      fsck = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n" + options + " 2>&1");
      return !has(fsck.out, "is mounted on 0 node(s) and in use on");
    }, std::chrono::milliseconds(180000));
    EXPECT_EQ(fsck.rc, 0) << fsck.out << console();
    EXPECT_TRUE(has(fsck.out, "File system is clean.\n")) << fsck.out;
  }
};

// Two 64 MiB disks for one node: the layout makes an inode file of 3,072
// inodes, all below the first user inode (4,007).  The maximum counts the
// reserved inodes on top of the layout's, and the first create that finds
// no free inode has the manager grow the inode file.
class FuseSmallFaultTest : public FuseFaultTest
{
 protected:
  FuseSmallFaultTest() : FuseFaultTest(64LL << 20) { createOptions = " -n 1"; }
};

TEST_F(FuseSmallFaultTest, ASmallFileSystemHasInodesForUserFiles)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  EXPECT_EQ(forEachName("/brix/fs1", 50, "cat /dev/null >"), "failed 0\n") << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("ls /brix/fs1 | wc -l").out, "50\n");
  // Every one of them lies in the grown part of the inode file, which the
  // descriptor on disk now covers: a new daemon, the old one killed right
  // after the directory's fsync, reads them all back by their numbers
  // (the fsync of a directory used to be taken as done without reaching
  // the daemon, and every name went with the daemon).
  const std::string numbers = run("sync /brix/fs1 && cd /brix/fs1 && stat -c \"%n %i\" f* | sort").out;
  std::istringstream first(numbers);
  std::string name;
  long long ino = 0;
  while (first >> name >> ino)
    EXPECT_GE(ino, 3072) << name;
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  EXPECT_EQ(run("cd /brix/fs1 && stat -c \"%n %i\" f* | sort").out, numbers) << console();
  EXPECT_EQ(run("printf x > /brix/fs1/after && cat /brix/fs1/after").out, "x");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// Subblocks of 1 KiB: a directory block holds four of them, and a
// directory's first block grows within it a subblock at a time.
class FuseSmallSubblockTest : public FuseFaultTest
{
 protected:
  FuseSmallSubblockTest() : FuseFaultTest(64LL << 20) { createOptions = " -f 1024"; }
};

// Directories that grow side by side, a name in each in turn, beside
// others made and removed: each growth of a directory's first block by a
// subblock moves it, and the space it gave up (or a removed directory's)
// goes to the next growth of another.  The log still holds the records
// that built the block where it lay before (its creation's format, its
// entries); the daemon is killed after the directories' fsyncs, and the
// replay must not format or fill the space another directory's block
// took since (a done record of the block, logged before its space could
// be taken, keeps them out): every directory comes back with its own
// names, and the offline check finds the file system clean.
TEST_F(FuseSmallSubblockTest, DirectoriesGrowingSideBySideKeepTheirNamesThroughTheReplay)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/m && cd /brix/fs1/m && for k in 1 2 3 4 5 6 7 8; do mkdir g$k d$k && "
                "echo $k > d$k/f && rm d$k/f && rmdir d$k || exit 1; done; i=1; while [ $i -le 40 ]; do "
                "for k in 1 2 3 4 5 6 7 8; do : > g$k/a-name-long-enough-to-grow-the-block-soon-$k-$i || exit 1; "
                "done; i=$((i+1)); done; sync g1 g2 g3 g4 g5 g6 g7 g8 && echo ok")
                .out,
            "ok\n")
      << console();
  const std::string each = "cd /brix/fs1/m && for k in 1 2 3 4 5 6 7 8; do echo g$k $(ls g$k | wc -l) "
                           "$(ls g$k | grep -vc -- -$k-); done";
  const std::string names = run(each).out;
  ASSERT_EQ(names, "g1 40 0\ng2 40 0\ng3 40 0\ng4 40 0\ng5 40 0\ng6 40 0\ng7 40 0\ng8 40 0\n");
  const std::string missing =
      "cd /brix/fs1/m && for k in 1 2 3 4 5 6 7 8; do i=1; while [ $i -le 40 ]; do "
      "[ -e g$k/a-name-long-enough-to-grow-the-block-soon-$k-$i ] || echo missing g$k $i; i=$((i+1)); done; done";
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  EXPECT_EQ(run(each + " 2>&1").out, names) << run(missing).out << console();
  ASSERT_EQ(unmount(), "");
  expectCheckClean();
}

// More files than the daemon's file cache keeps, made and removed in one
// directory: the cleaner steals files the module built, whose SMB open
// lock objects hold every share right locally (127), and retires them
// (the daemon died on it); the directory itself goes to the stat cache
// and comes back with its header kept but not its geometry, which is
// read again (every name of it gave EINVAL after about a thousand).
TEST_F(FuseFaultTest, ManyNamesMadeAndRemovedInOneDirectory)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo ok").out, "ok\n");
  EXPECT_EQ(forEachName("/brix/fs1/d", 1500, "cat /dev/null >"), "failed 0\n") << console();
  EXPECT_EQ(forEachName("/brix/fs1/d", 1500, "rm"), "failed 0\n") << console() << node->readVar("brixd.err");
  EXPECT_EQ(kill(daemon, 0), 0) << node->readVar("brixd.err");
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  EXPECT_EQ(run("ls -a /brix/fs1/d | wc -l").out, "2\n");
  // The directory's node outlived the cleaner's invalidations: a name made
  // there afterwards is listed.
  EXPECT_EQ(run("echo x > /brix/fs1/d/after && ls /brix/fs1/d").out, "after\n")
      << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// kill -9 of the daemon in the middle of a loop of creates: a new
// daemon's manager replays the log at the next mount.  What the log held
// comes back in its order: the files are exactly f1 .. fK for some K, and
// K covers every create before the directory's fsync (the creates after
// it may have been in the log's buffer only, which the death took).
TEST_F(FuseFaultTest, TheReplayAfterTheDaemonsDeathBringsBackThePrefixOfCreatesTheLogHeld)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo ok").out, "ok\n");
  // tmp/made holds the number of the last create that returned (true,
  // not ":": a failed redirection of a special built-in ends the shell);
  // it is renamed into place, so a read never sees it empty mid-write.
  run("setsid sh -c \"i=0; while [ \\$i -lt 10000 ]; do i=\\$((i+1)); true > /brix/fs1/d/f\\$i || break; "
      "echo \\$i > /var/brix/tmp/made.t && mv /var/brix/tmp/made.t /var/brix/tmp/made; done; "
      "echo end > /var/brix/tmp/ended\" > /dev/null 2>&1 < /dev/null &");
  auto made = [&] { return atol(node->readVar("tmp/made").c_str()); };
  ASSERT_TRUE(eventually([&] { return made() >= 1000; })) << made() << console();
  const long synced = made();
  ASSERT_EQ(run("sync /brix/fs1/d && echo ok").out, "ok\n");
  ASSERT_TRUE(eventually([&] { return made() >= synced + 1000; })) << made() << console();
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  // The loop's next create fails once the daemon has gone.
  ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/ended"), "end"); })) << made();
  const long last = made();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;

  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  std::istringstream found(run("cd /brix/fs1/d && i=1; while [ -e f$i ]; do i=$((i+1)); done; "
                               "echo $((i-1)) $(ls | wc -l)").out);
  long prefix = -1, names = -1;
  ASSERT_TRUE(found >> prefix >> names);
  EXPECT_EQ(names, prefix) << "names beyond the first missing one";
  EXPECT_GE(prefix, synced) << "a create the fsync covered is missing (last returned " << last << ")";
  EXPECT_LE(prefix, last + 1);
  // The manager's recovery ran to its end without an error.
  std::string mgr;
  EXPECT_TRUE(eventually([&] {
    mgr = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump fsmgr").out;
    return has(mgr, "status recovered (recovered)");
  })) << mgr;
  EXPECT_TRUE(has(mgr, "recoveryErr 0 ")) << mgr;
  EXPECT_EQ(run("printf x > /brix/fs1/d/after && cat /brix/fs1/d/after").out, "x");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// kill -9 of the daemon in the middle of a loop of mkdirs, each new
// directory's first block written without a flush of its own (the log's
// force flushes it before the records that name it): after the replay
// the directories are exactly d1 .. dK, K covers every mkdir before the
// parent's fsync, each is an empty directory of two links that takes a
// file, and the offline check finds the file system clean.
TEST_F(FuseFaultTest, TheReplayAfterTheDaemonsDeathBringsBackThePrefixOfMkdirsWhole)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/p && echo ok").out, "ok\n");
  run("setsid sh -c \"i=0; while [ \\$i -lt 20000 ]; do i=\\$((i+1)); mkdir /brix/fs1/p/d\\$i || break; "
      "echo \\$i > /var/brix/tmp/made.t && mv /var/brix/tmp/made.t /var/brix/tmp/made; done; "
      "echo end > /var/brix/tmp/ended\" > /dev/null 2>&1 < /dev/null &");
  auto made = [&] { return atol(node->readVar("tmp/made").c_str()); };
  ASSERT_TRUE(eventually([&] { return made() >= 100; })) << made() << console();
  const long synced = made();
  ASSERT_EQ(run("sync /brix/fs1/p && echo ok").out, "ok\n");
  ASSERT_TRUE(eventually([&] { return made() >= synced + 100; })) << made() << console();
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/ended"), "end"); })) << made();
  const long last = made();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;

  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  std::istringstream found(run("cd /brix/fs1/p && i=1; while [ -d d$i ]; do i=$((i+1)); done; "
                               "echo $((i-1)) $(ls | wc -l)").out);
  long prefix = -1, names = -1;
  ASSERT_TRUE(found >> prefix >> names);
  EXPECT_EQ(names, prefix) << "names beyond the first missing one";
  EXPECT_GE(prefix, synced) << "a mkdir the fsync covered is missing (last returned " << last << ")";
  EXPECT_LE(prefix, last + 1);
  // Every directory as a new one is: empty, of two links; the first, the
  // last the fsync covered and the last one found name the parent as
  // ".." and take a file.
  EXPECT_EQ(run("find /brix/fs1/p -mindepth 1 -maxdepth 1 -type d -links 2 | wc -l").out,
            std::to_string(prefix) + "\n");
  EXPECT_EQ(run("find /brix/fs1/p -mindepth 2 | wc -l").out, "0\n");
  const std::string parent = run("stat -c %i /brix/fs1/p").out;
  for (long i : {1L, synced, prefix})
  {
    const std::string di = "/brix/fs1/p/d" + std::to_string(i);
    EXPECT_EQ(run("stat -c %i " + di + "/..").out, parent) << di;
    EXPECT_EQ(run("echo x > " + di + "/f && cat " + di + "/f").out, "x\n") << di;
  }
  ASSERT_EQ(unmount(), "");
  RunResult fsck;
  (void)eventually([&] {
    fsck = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
    return !has(fsck.out, "is mounted on 0 node(s) and in use on");
  }, std::chrono::milliseconds(180000));
  EXPECT_EQ(fsck.rc, 0) << fsck.out << console();
  EXPECT_TRUE(has(fsck.out, "File system is clean.\n")) << fsck.out;
}

// A new directory's first block is left in the cache, bracketed with the
// records of its creation; the daemon is stopped at the point right
// after a mkdir's records, the log forced through them, so that its
// first block was never written.  Before it: directories that took
// files while their first blocks were never written (the log forced by
// a file's fsync), and one whose block was written by its fsync and that
// took more names after.  After the replay every directory is whole:
// the replay of a creation's record formats the first block whatever
// the disk holds, and the records after it follow in order.
TEST_F(FuseFaultTest, DirectoriesWhoseFirstBlocksWereNeverWrittenComeBackWholeWithTheirNames)
{
  firstBlocksNeverWrittenComeBack();
}

// The same with two copies of every metadata block: the first write of a
// first block left in the cache is one of a block its inode names, with
// the records of a replicated write around it.
class FuseReplicatedFaultTest : public FuseFaultTest
{
 protected:
  FuseReplicatedFaultTest() { createOptions = " -m 2 -M 2 -r 1 -R 2"; }
};

TEST_F(FuseReplicatedFaultTest, DirectoriesWhoseFirstBlocksWereNeverWrittenComeBackWholeWithTheirNames)
{
  firstBlocksNeverWrittenComeBack();
}

// kill -9 of the daemon under a stream of 1 MiB direct writes that grow
// a file, 4 MiB a piece with an fsync after each: the blocks of a write
// are in flight together, each committed once its data is on the disk
// and in file order, so after the new daemon's recovery every piece an
// fsync covered reads back whole, and the file holds no piece beyond the
// last one begun.
TEST_F(FuseFaultTest, ADaemonKilledUnderDirectWritesKeepsEveryPieceItsFsyncCovered)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  // tmp/pieces lists the pieces whose fsync returned.
  run("setsid sh -c \"k=0; while [ \\$k -lt 400 ]; do yes \\$k | head -c 4194304 | "
      "dd of=/brix/fs1/dw bs=1M seek=\\$((k*4)) oflag=direct conv=notrunc,fsync iflag=fullblock 2>/dev/null || break; "
      "echo \\$k >> /var/brix/tmp/pieces; k=\\$((k+1)); done; echo end > /var/brix/tmp/ended\" "
      "> /dev/null 2>&1 < /dev/null &");
  auto pieces = [&] { return countOf(node->readVar("tmp/pieces"), "\n"); };
  ASSERT_TRUE(eventually([&] { return pieces() >= 8; })) << pieces() << console();
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/ended"), "end"); })) << pieces();
  const int done = pieces();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;

  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  const std::string bad =
      run("for k in $(cat /var/brix/tmp/pieces); do a=$(dd if=/brix/fs1/dw bs=4M skip=$k count=1 2>/dev/null | "
          "sha256sum); b=$(yes $k | head -c 4194304 | sha256sum); [ \"$a\" = \"$b\" ] || echo -n \"$k \"; done")
          .out;
  EXPECT_EQ(bad, "") << "pieces an fsync covered that read back wrong";
  const long long size = atoll(run("stat -c %s /brix/fs1/dw").out.c_str());
  EXPECT_GE(size, (static_cast<long long>(done) * 4) << 20);
  EXPECT_LE(size, (static_cast<long long>(done) + 1) * 4 << 20);
  std::string mgr;
  EXPECT_TRUE(eventually([&] {
    mgr = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump fsmgr").out;
    return has(mgr, "status recovered (recovered)");
  })) << mgr;
  EXPECT_TRUE(has(mgr, "recoveryErr 0 ")) << mgr;
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// kill -9 of the daemon under a stream of 1 MiB direct rewrites of a
// file's allocated blocks, which the module moves to the disks itself,
// with an fsync after each: after the new daemon's recovery every piece an
// fsync covered reads back whole (the newest of its place), and every
// place no rewrite reached holds what was written first.  The piece in
// flight at the kill may read either way and is not looked at.
TEST_F(FuseFaultTest, ADaemonKilledUnderDirectRewritesKeepsEveryPieceItsFsyncCovered)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  const int kPlaces = 64;
  ASSERT_EQ(run("yes first | head -c " + std::to_string(kPlaces << 20) +
                " | dd of=/brix/fs1/rw bs=1M oflag=direct iflag=fullblock conv=fsync 2>/dev/null && echo ok")
                .out,
            "ok\n");
  auto moduleTransfers = [&] {
    const std::string d = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump disk").out;
    const std::string tag = "direct transfers made by the module: ";
    long long n = 0;
    for (size_t at = d.find(tag); at != std::string::npos; at = d.find(tag, at + 1))
      n += atoll(d.c_str() + at + tag.size());
    return n;
  };
  const long long movedBefore = moduleTransfers();
  // tmp/pieces lists the pieces whose fsync returned; piece k goes to
  // place k mod 64.
  run("setsid sh -c \"k=0; while [ \\$k -lt 4000 ]; do yes \\$k | head -c 1048576 | "
      "dd of=/brix/fs1/rw bs=1M seek=\\$((k%64)) oflag=direct conv=notrunc,fsync iflag=fullblock 2>/dev/null || "
      "break; echo \\$k >> /var/brix/tmp/pieces; k=\\$((k+1)); done; echo end > /var/brix/tmp/ended\" "
      "> /dev/null 2>&1 < /dev/null &");
  auto pieces = [&] { return countOf(node->readVar("tmp/pieces"), "\n"); };
  ASSERT_TRUE(eventually([&] { return pieces() >= 80; })) << pieces() << console();
  // The rewrites moved by the module, not by the daemon.
  EXPECT_GE(moduleTransfers() - movedBefore, 80);
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/ended"), "end"); })) << pieces();
  const int done = static_cast<int>(pieces());
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;

  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  // Each place's newest piece an fsync covered, or "first" for a place no
  // piece reached; the place of the piece in flight is left out.
  std::string bad;
  for (int place = 0; place < kPlaces; place++)
  {
    if (place == done % kPlaces)
      continue;
    int newest = -1;
    for (int k = place; k < done; k += kPlaces)
      newest = k;
    const std::string want = run("yes " + (newest < 0 ? std::string("first") : std::to_string(newest)) +
                                 " | head -c 1048576 | sha256sum").out;
    const std::string got =
        run("dd if=/brix/fs1/rw bs=1M skip=" + std::to_string(place) + " count=1 2>/dev/null | sha256sum").out;
    if (got != want)
      bad += std::to_string(place) + " ";
  }
  EXPECT_EQ(bad, "") << "places whose fsync-covered piece read back wrong (" << done << " pieces)";
  EXPECT_EQ(atoll(run("stat -c %s /brix/fs1/rw").out.c_str()), static_cast<long long>(kPlaces) << 20);
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// Stopped after the allocation's record went to the log, and before the
// segment was asked.
TEST_F(FuseFaultTest, AnInodeAllocationStoppedMidwayLeavesNoUsedInodeFree)
{
  for (const InodeAllocStop &stop : {InodeAllocStop{"InodeAllocAfterLogAlloc", 150, 1, nullptr},
                                     InodeAllocStop{"InodeAllocBeforeSegmentAlloc", 150, 1, nullptr}})
  {
    stopAnInodeAllocationAndReplay(stop);
    if (HasFatalFailure())
      return;
  }
}

// statfs of a mounted file system: free blocks and inodes from the
// allocation summaries, below the totals (they read 0 before).  The free
// blocks reach more than a quarter of the file system's 1,024 blocks as
// the manager sums its regions; a file of 256 blocks then brings them
// below that.
TEST_F(FuseFaultTest, StatfsCountsFreeBlocksAndInodes)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  const long long blocks = space("%b"), files = space("%c");
  ASSERT_EQ(blocks, 1024);
  const long long quarter = blocks / 4;
  EXPECT_TRUE(eventually([&] { return space("%f") > blocks - quarter; })) << space("%f");
  EXPECT_LT(space("%f"), blocks);
  // Both from one statfs: the free count may still change between two as
  // the manager sums its regions.
  struct statvfs both = {};
  ASSERT_TRUE(node->statfsIn("/brix/fs1", &both));
  EXPECT_EQ(both.f_bavail, both.f_bfree);
  const long long ffree = space("%d");
  EXPECT_GT(ffree, 0) << files;
  EXPECT_LE(ffree, files);
  // A directory and 100 files take their inodes out of the free figure
  // (it stayed at the inodes the inode file had not grown to, whatever the
  // map held, before the file system had its inode allocation server).
  ASSERT_EQ(run("mkdir /brix/fs1/n && cd /brix/fs1/n && for i in $(seq 100); do : > f$i; done && echo ok").out, "ok\n");
  long long ffreeAfter = -1;
  EXPECT_TRUE(eventually([&] { return (ffreeAfter = space("%d")) <= ffree - 101; })) << ffree << " " << ffreeAfter;
  EXPECT_GE(ffreeAfter, ffree - 110) << ffree;
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/big bs=1M count=64 status=none && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return space("%f") < blocks - quarter; })) << space("%f");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A daemon killed under a mounted file system: the mount stays in the
// name space and is stale, also in a process's current directory; a new
// daemon remounts it from the kernel's catalog (the device is the "dev"
// item of the options the layer gave), so new opens, stats and listings
// work without an OS unmount, also in that current directory, and what
// was synced before the death reads back; descriptors opened before stay
// stale.
TEST_F(FuseFaultTest, TheMountWorksAgainOnceANewDaemonRemountsIt)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && printf hello > /brix/fs1/d/f && sync /brix/fs1/d/f && echo ok").out, "ok\n");
  std::string dirIno = run("stat -c %i /brix/fs1/d").out;
  ASSERT_FALSE(dirIno.empty());
  dirIno.pop_back();
  ASSERT_TRUE(startKeeper("/brix/fs1/d/f", "/brix/fs1/d"));
  EXPECT_EQ(ask("read stat list"), "hello," + dirIno + ",f");
  // The kernel holds the root, d and f.
  const std::string before = node->admin("mounts").out;
  ASSERT_TRUE(has(before, " nodes 3\n")) << before;
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  // A request that reaches the layer (the kernel may still answer a stat
  // from the attributes it was given in the last seconds: the root's
  // came with the permission checks of the changes above).
  EXPECT_EQ(run("ls /brix/fs1 2>&1").out, "ls: cannot open directory \x27/brix/fs1\x27: Stale file handle\n");
  EXPECT_EQ(ask("stat list read"), "Stale file handle,Stale file handle,Stale file handle");
  ASSERT_TRUE(startDaemon()) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Remount"); }));
  EXPECT_TRUE(has(console(), "Remounted /brix/fs1")) << console();
  // The new mount information invalidated the nodes the kernel kept,
  // through the notifier.
  EXPECT_GE(notified(node->admin("mounts").out) - notified(before), 3) << before << node->admin("mounts").out;
  EXPECT_TRUE(fuseMounted());
  EXPECT_EQ(run("cat /brix/fs1/d/f").out, "hello") << node->hostLog() << console();
  EXPECT_EQ(run("ls /brix/fs1 && stat -c %s /brix/fs1/d/f").out, "d\n5\n");
  EXPECT_EQ(run("printf new > /brix/fs1/d/g && cat /brix/fs1/d/g && ls /brix/fs1/d").out, "newf\ng\n");
  EXPECT_EQ(ask("read stat list"), "Stale file handle," + dirIno + ",f g");
  EXPECT_EQ(ask("end"), "");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0) << node->hostLog() << console() << node->readVar("brixd.err");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  EXPECT_EQ(run("cat /brix/fs1/d/g").out, "new");
}

// A process of this test that lives, until it goes out of scope, under the
// number of an ended process, as the machine soon gives that number to
// another process: the next number is set through ns_last_pid, tried
// again when another process took it first.  Without the right, none.
class NumberTaker
{
 public:
  explicit NumberTaker(int pid)
  {
    for (int attempt = 0; attempt < 100 && child != pid; attempt++)
    {
      end();
      FILE *f = fopen("/proc/sys/kernel/ns_last_pid", "w");
      if (f == nullptr)
        return;
      bool set = fprintf(f, "%d", pid - 1) > 0;
      if (fclose(f) != 0 || !set)
        return;
      child = fork();
      if (child == 0)
        for (;;)
          pause();
    }
    if (child != pid)
      end();
  }
  ~NumberTaker() { end(); }
  bool taken() const { return child > 0; }

 private:
  void end()
  {
    if (child > 0)
    {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    child = -1;
  }
  int child = -1;
};

// A daemon killed at any moment of its start-up, also before it registered
// as the daemon while requests on the stale mount keep arriving: the next
// daemon becomes ready and remounts fs1.  One killed while it cleaned up
// the segment an earlier killed daemon left had attached that segment; the
// next daemon waited for ever for that user once another process had its
// process number.
TEST_F(FuseFaultTest, ADaemonKilledDuringItsStartUpStopsNoNextOne)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && printf hello > /brix/fs1/d/f && sync /brix/fs1/d/f && echo ok").out, "ok\n");
  // Requests on the mount from here on, whatever state it is in, until
  // /var/brix/tmp/stop exists (also when the test fails early).
  RunResult load = node->exec("sh -c '(exec 3>>/brix/fs1/d/log; while [ ! -e /var/brix/tmp/stop ]; do echo x >&3; "
                              "sync /brix/fs1/d/log; stat /brix/fs1/d/f; ls /brix/fs1/d; cat /brix/fs1/d/f; "
                              "mkdir /brix/fs1/d/t; mv /brix/fs1/d/t /brix/fs1/d/u; rmdir /brix/fs1/d/u; done) "
                              ">/dev/null 2>&1 & echo $!'");
  const int loadPid = atoi(load.out.c_str());
  ASSERT_GT(loadPid, 0);
  struct LoadStop
  {
    TestNode &n;
    ~LoadStop() { n.writeVar("tmp/stop", ""); }
  } loadStop{*node};
  const std::string config = "clustertype single\npagepool 64M\n";
  // Where each daemon is killed: a trigger point that holds it at a step
  // (none: it runs on) and what its console or error output shows there.
  const struct
  {
    const char *trigger;
    const char *file;
    const char *shows;
    bool numberTaken;  // another process gets its number once it ended
  } cases[] = {
    // In its clean-up of the segment the killed daemon before it left.
    {"", "brixd.err", "Cleaning up the shared segment of the previous daemon", true},
    // The first steps have a trigger point of their own.
    {"EarlyStartupHold 1", "brixd.out", "EarlyStartupHold trigger at: segment registered", false},
    {"EarlyStartupHold 2", "brixd.out", "EarlyStartupHold trigger at: page pool made", false},
    {"EarlyStartupHold 3", "brixd.out", "EarlyStartupHold trigger at: registered", false},
    {"StartupHold 2", "brixd.out", "StartupHold trigger at: calling TickTime::classInit", false},
    {"StartupHold 26", "brixd.out", "StartupHold trigger at: calling JoinCluster()", false},
  };
  // Killed and gone; its clean-up, if any, is the host's and the next
  // daemon's business.
  auto killDaemon = [&] {
    kill(daemon, SIGKILL);
    return eventually([&] { return kill(daemon, 0) != 0; });
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.shows);
    ASSERT_TRUE(killDaemon());
    ASSERT_TRUE(node->writeVar("etc/brix.cfg", config + (*c.trigger ? std::string("trigger ") + c.trigger + "\n" : "")));
    const size_t shownBefore = countOf(node->readVar(c.file), c.shows);
    RunResult started = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                                   " >>/var/brix/brixd.out 2>>/var/brix/brixd.err & echo $!'");
    daemon = atoi(started.out.c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] { return countOf(node->readVar(c.file), c.shows) > shownBefore || kill(daemon, 0) != 0; }))
      << console() << node->readVar("brixd.err");
    ASSERT_GT(countOf(node->readVar(c.file), c.shows), shownBefore) << console() << node->readVar("brixd.err");
    ASSERT_TRUE(killDaemon());
    std::optional<NumberTaker> taker;
    if (c.numberTaken)
    {
      taker.emplace(daemon);
      if (!taker->taken())
        fprintf(stderr, "note: process number %d could not be taken\n", daemon);
    }
    ASSERT_TRUE(node->writeVar("etc/brix.cfg", config));
    const size_t remountsBefore = countOf(console(), "Remounted /brix/fs1");
    ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err") << node->hostLog();
    ASSERT_TRUE(eventually([&] { return countOf(console(), "Remounted /brix/fs1") > remountsBefore; }))
      << console() << node->readVar("brixd.err");
    EXPECT_TRUE(eventually([&] { return run("cat /brix/fs1/d/f").out == "hello"; })) << console();
  }
  ASSERT_TRUE(node->writeVar("tmp/stop", ""));
  // A request of the load that never came back: where each of the node's
  // processes waits, and what the host and the daemon said.
  ASSERT_TRUE(eventually([&] { return kill(loadPid, 0) != 0; }))
    << run("ps -eo pid,ppid,stat,wchan:32,args; for p in $(ps -eo pid=,stat= | awk '$2 ~ /D/ {print $1}'); do "
           "echo \"== $p\"; cat /proc/$p/stack; done 2>&1").out
    << node->admin("mounts").out << node->hostLog() << console();
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0) << node->hostLog() << console();
}

// A file system with the smallest log (256 KiB): a few hundred creates
// and removes fill it past three quarters, and the wraps that free it,
// the background one and the syncs', hand work to the wrap helpers (the
// daemon died on the first, whose helpers were never started) and wait
// for the update loggers, whose conditions lie in the segment bound to the
// loggers' class mutex in daemon memory (the wait came back at once with
// the mutex still held, and the daemon died on taking it again).
class FuseSmallLogTest : public FuseFaultTest
{
 protected:
  FuseSmallLogTest() { createOptions = " -L 262144"; }
};

TEST_F(FuseSmallLogTest, WrapsOfAFullLogKeepTheDaemonAndTheNames)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo ok").out, "ok\n");
  EXPECT_EQ(forEachName("/brix/fs1/d", 600, "cat /dev/null >"), "failed 0\n") << console();
  EXPECT_EQ(run("sync && echo ok").out, "ok\n");
  EXPECT_EQ(forEachName("/brix/fs1/d", 400, "rm"), "failed 0\n") << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("sync && echo ok").out, "ok\n");
  EXPECT_EQ(kill(daemon, 0), 0) << node->readVar("brixd.err");
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  EXPECT_EQ(run("ls /brix/fs1/d | wc -l").out, "200\n");
  // The kernel's session ends holding nodes it never forgets, and a file
  // removed while its node was held may still wait for its destruction:
  // the daemon's unmount ends all the same, and the names are there after.
  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("ls /brix/fs1/d | wc -l").out, "200\n");
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// kill -9 of the daemon in a loop of mkdirs, each followed by a file in
// the new directory, on the smallest log, which wraps every few hundred
// of them: a wrap moves the log's tail only past creations whose first
// blocks were written (a first block left in the cache holds the tail at
// its creation's record), so after the replay the directories are d1 ..
// dK, each with its file, none of them unreadable, and the offline check
// finds the file system clean.
TEST_F(FuseSmallLogTest, MkdirsThroughWrapsOfTheLogComeBackWholeAfterTheDaemonsDeath)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/p && echo ok").out, "ok\n");
  run("setsid sh -c \"cd /brix/fs1/p; i=0; while [ \\$i -lt 20000 ]; do i=\\$((i+1)); mkdir d\\$i && "
      "echo \\$i > d\\$i/f || break; echo \\$i > /var/brix/tmp/made.t && mv /var/brix/tmp/made.t /var/brix/tmp/made; "
      "done; echo end > /var/brix/tmp/ended\" > /dev/null 2>&1 < /dev/null &");
  auto made = [&] { return atol(node->readVar("tmp/made").c_str()); };
  ASSERT_TRUE(eventually([&] { return made() >= 300; })) << made() << console();
  const long synced = made();
  ASSERT_EQ(run("sync /brix/fs1/p && echo ok").out, "ok\n");
  ASSERT_TRUE(eventually([&] { return made() >= synced + 900; })) << made() << console();
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/ended"), "end"); })) << made();
  const long last = made();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  const long prefix = keptDirectoriesWithTheirFiles("/brix/fs1/p");
  EXPECT_GE(prefix, synced) << "a mkdir the fsync covered is missing (last returned " << last << ")";
  EXPECT_LE(prefix, last + 1);
  ASSERT_EQ(unmount(), "");
  expectCheckClean();
}

// The smallest log, filled up by shells creating and removing in
// directories of their own: without the early wrap at three quarters
// (which otherwise keeps ahead of them), the log runs full, and while one
// create's append wraps it, another's inode allocation finds no room for
// its record and is answered "would wrap" (it does not wait with the
// segment held); the daemon is stopped there.
TEST_F(FuseSmallLogTest, AnInodeAllocationStoppedAtAFullLogLeavesNoUsedInodeFree)
{
  stopAnInodeAllocationAndReplay({"InodeAllocAfterLogWouldWrap", 1, 4, "skipEarlyLogWrap 1"});
}

using FuseDamagedDiskTest = FuseFaultTest;

// A file's indirect block on a file disk whose header dd made name another
// inode: a write that needs the block fails, the read that brought it in
// refused it with an error-log entry and 214, the damaged block is never
// written back, and the daemon and the file system go on serving.
TEST_F(FuseDamagedDiskTest, AnIndirectBlockNamingAnotherInodeIsRefusedAndNeverWrittenBack)
{
  ASSERT_NO_FATAL_FAILURE(captureSyslog());
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=1M count=32 conv=fsync status=none && echo ok").out, "ok\n");
  const uint32_t ino = static_cast<uint32_t>(atol(run("stat -c %i /brix/fs1/f").out.c_str()));
  ASSERT_EQ(run("timeout 60 umount /brix/fs1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  std::string disk;
  long long at = -1;
  for (const std::string &d : diskFiles)
    if (at < 0 && (at = indirectBlockOnDisk(dir + "/" + d, ino)) >= 0)
      disk = dir + "/" + d;
  ASSERT_GE(at, 0) << "no indirect block of inode " << ino;
  const uint32_t other = ino + 1;
  char bytes[64];
  snprintf(bytes, sizeof bytes, "\\%03o\\%03o\\%03o\\%03o", other >> 24, (other >> 16) & 0xFF,
           (other >> 8) & 0xFF, other & 0xFF);
  const std::string field = std::to_string(at + static_cast<long long>(offsetof(IndirectBlock, ibInodeNum)));
  ASSERT_EQ(runCommand(std::string("printf '") + bytes + "' | dd of=" + disk + " bs=1 seek=" + field +
                       " conv=notrunc status=none && echo ok")
                .out,
            "ok\n");
  ASSERT_EQ(indirectBlockOnDisk(disk, other), at);

  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  r = run("dd if=/dev/zero of=/brix/fs1/f bs=1M count=1 seek=32 conv=notrunc,fsync status=none");
  EXPECT_NE(r.rc, 0) << "a write over a damaged block map reported success";
  EXPECT_TRUE(has(r.out, "Input/output error")) << r.out;
  EXPECT_TRUE(eventually([&] { return node->varShows("syslog.txt", "Invalid disk data structure"); }))
      << node->readVar("syslog.txt");
  // The file system stays mounted and serves the other files.
  EXPECT_EQ(run("printf new > /brix/fs1/g && sync /brix/fs1/g && cat /brix/fs1/g").out, "new");
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  ASSERT_EQ(run("timeout 60 umount /brix/fs1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  EXPECT_EQ(indirectBlockOnDisk(disk, other), at) << "the damaged block was written back";
}

// A disk whose descriptors cannot be read refuses the mount, and the
// mount helper's output names the disk and what is wrong with it: cut to
// nothing, its disk descriptor zeroed, or its file system descriptor
// damaged (a byte in its middle changed).  Each case starts from the
// disks as they were and leaves them so.
TEST_F(FuseFaultTest, ADiskWhoseDescriptorCannotBeReadIsNamedWithWhatIsWrong)
{
  const std::string d2 = dir + "/d2";
  ASSERT_EQ(runCommand("cp --sparse=always " + d2 + " " + d2 + ".kept && echo ok").out, "ok\n");
  DiskDesc desc;
  {
    FILE *f = fopen(d2.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 512, SEEK_SET), 0);
    ASSERT_EQ(fread(&desc, sizeof desc, 1, f), 1u);
    fclose(f);
  }
  ASSERT_EQ(desc.magic.get(), DiskDescMagic);
  const long long descByte = desc.getDescAreaStart() * 512 + 700;
  const struct
  {
    const char *what;
    std::string damage;
    const char *said;
  } cases[] = {
    {"cut", "truncate -s 0 " + d2, "Disk d2 could not be read: it ends before its descriptors, or its device failed.\n"},
    {"zeroed", "dd if=/dev/zero of=" + d2 + " bs=512 seek=1 count=1 conv=notrunc status=none",
     "Disk d2 has no valid disk descriptor: it is empty, cut short, damaged or not formatted.\n"},
    {"descriptor", "printf '\\377' | dd of=" + d2 + " bs=1 seek=" + std::to_string(descByte) + " conv=notrunc status=none",
     "The file system descriptor on disk d2 is damaged.\n"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(runCommand(c.damage + " && echo ok").out, "ok\n");
    RunResult r = mount("fs1");
    EXPECT_EQ(r.rc, 32) << r.out;
    EXPECT_TRUE(has(r.out, c.said)) << r.out << console();
    EXPECT_TRUE(has(r.out, "Failed to open fs1.\n")) << r.out;
    EXPECT_FALSE(fuseMounted());
    ASSERT_EQ(runCommand("cp --sparse=always " + d2 + ".kept " + d2 + " && echo ok").out, "ok\n");
  }
  RunResult r = mount("fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0) << console();
}

// The offset in the disk file at PATH of the directory block that holds
// the entry NAME (a sector beginning with the block magic, the name within
// the block's size), -1 when none.
long long dirBlockOnDisk(const std::string &path, const std::string &name)
{
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return -1;
  std::vector<unsigned char> disk;
  std::vector<unsigned char> buf(1 << 20);
  for (size_t got; (got = fread(buf.data(), 1, buf.size(), f)) > 0;)
    disk.insert(disk.end(), buf.begin(), buf.begin() + static_cast<long>(got));
  fclose(f);
  Be32 magic;
  magic.set(DirBlockMagic);
  for (size_t at = 0; at + sizeof(DirBlockHeader) <= disk.size(); at += 512)
  {
    if (memcmp(&disk[at], &magic, sizeof magic) != 0)
      continue;
    DirBlockHeader h;
    memcpy(&h, &disk[at], sizeof h);
    const size_t len = std::min(disk.size() - at, static_cast<size_t>(h.size.get()) << h.blockAlignShift);
    if (std::search(disk.begin() + static_cast<long>(at), disk.begin() + static_cast<long>(at + len), name.begin(),
                    name.end()) != disk.begin() + static_cast<long>(at + len))
      return static_cast<long long>(at);
  }
  return -1;
}

// A directory block whose header claims more than a directory block
// (a size the read's check lets pass, counted in bytes): listing the
// directory fails with EIO, and the error log's entry names fs1.
TEST_F(FuseDamagedDiskTest, ADamagedDirectoryBlockHeaderIsLoggedWithTheFileSystemsName)
{
  ASSERT_NO_FATAL_FAILURE(captureSyslog());
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string name = "entry-of-the-damaged-directory";
  ASSERT_EQ(run("mkdir /brix/fs1/d && touch /brix/fs1/d/" + name + " && sync && echo ok").out, "ok\n");
  ASSERT_EQ(run("timeout 60 umount /brix/fs1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  std::string disk;
  long long at = -1;
  for (const std::string &d : diskFiles)
    if (at < 0 && (at = dirBlockOnDisk(dir + "/" + d, name)) >= 0)
      disk = dir + "/" + d;
  ASSERT_GE(at, 0) << "no directory block holds " << name;
  // The block's size in bytes where alignment units belong.
  FILE *f = fopen(disk.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  DirBlockHeader h;
  ASSERT_EQ(fseek(f, at, SEEK_SET), 0);
  ASSERT_EQ(fread(&h, sizeof h, 1, f), 1u);
  ASSERT_GT(h.blockAlignShift, 0);
  h.size.set(static_cast<uint16_t>(h.size.get() << h.blockAlignShift));
  ASSERT_EQ(fseek(f, at, SEEK_SET), 0);
  ASSERT_EQ(fwrite(&h, sizeof h, 1, f), 1u);
  ASSERT_EQ(fclose(f), 0);

  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  RunResult r = run("ls /brix/fs1/d");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Input/output error")) << r.out;
  EXPECT_TRUE(eventually([&] { return node->varShows("syslog.txt", "Invalid disk data structure"); }))
      << node->readVar("syslog.txt");
  const std::string log = node->readVar("syslog.txt");
  EXPECT_TRUE(has(log, "Volume fs1")) << log;
  EXPECT_FALSE(has(log, "NULL_sgNameP")) << log;
  ASSERT_EQ(run("timeout 60 umount /brix/fs1").rc, 0) << console();
}

}  // namespace
