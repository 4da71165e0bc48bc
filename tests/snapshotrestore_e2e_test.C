// qxressnapshot on one node with the real daemon: with fs1 unmounted the
// active file system becomes the snapshot's again (every file reads its
// old bytes, files made later are gone, the snapshot itself stays), a
// restore cut short by the daemon's death is finished by the command run
// again, and a mounted file system or bad words are refused.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class SnapshotRestoreTest : public FuseFsTest
{
 protected:
  SnapshotRestoreTest() : FuseFsTest("snaprestore") {}

  RunResult tool(const char *name, const std::string &args)
  {
    return run("timeout 300 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  }
  // The names, sizes, modes and link counts of the active files, and
  // their sums.
  std::string state(const std::string &root = "/brix/fs1")
  {
    return run("cd " + root + " && find . -path ./.snapshots -prune -o -printf '%p %y %s %m %n %l\\n' | sort && "
               "find . -path ./.snapshots -prune -o -type f -print0 | sort -z | xargs -0 sha256sum")
      .out;
  }
  // Files of every kind and size, a snapshot of them, then changes of
  // every kind behind it.  *beforeP: the state the snapshot holds.
  void snapshotThenChange(std::string *beforeP);
  // The daemon stopped at trigger, started again: fs1 stays unmountable
  // until the restore run again finishes.
  void restoreStoppedAt(const char *trigger);
};

void SnapshotRestoreTest::snapshotThenChange(std::string *beforeP)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const long long bs = space("%S");
  ASSERT_GT(bs, 4096);
  ASSERT_EQ(run("mkdir -p /brix/fs1/d/e && "
                "dd if=/dev/urandom of=/brix/fs1/big bs=1M count=3 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/d/small bs=4k count=5 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/d/e/frag bs=1000 count=7 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/sparse bs=4k count=1 seek=100 2>/dev/null && "
                "echo tiny > /brix/fs1/d/e/tiny && ln /brix/fs1/d/small /brix/fs1/d/e/hard && "
                "ln -s d/e/tiny /brix/fs1/link && chmod 640 /brix/fs1/d/small && "
                "dd if=/dev/urandom of=/brix/fs1/gone bs=64k count=3 2>/dev/null && sync && echo ok")
              .out,
            "ok\n");
  *beforeP = state();
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string changes =
    "dd if=/dev/urandom of=/brix/fs1/big bs=" + std::to_string(bs) + " count=1 seek=1 conv=notrunc 2>/dev/null && "
    "dd if=/dev/urandom of=/brix/fs1/big bs=4k count=1 seek=3 conv=notrunc 2>/dev/null && "
    "dd if=/dev/urandom of=/brix/fs1/d/e/frag bs=1000 count=3 oflag=append conv=notrunc 2>/dev/null && "
    "truncate -s 0 /brix/fs1/d/e/tiny && truncate -s 9000 /brix/fs1/d/small && rm /brix/fs1/gone && "
    "mv /brix/fs1/d/e /brix/fs1/moved && chmod 600 /brix/fs1/big && "
    "dd if=/dev/urandom of=/brix/fs1/sparse bs=4k count=2 seek=10 conv=notrunc 2>/dev/null && "
    "mkdir /brix/fs1/newdir && echo later > /brix/fs1/newdir/later && "
    "for i in $(seq 1 300); do echo $i > /brix/fs1/newdir/n$i; done && echo later > /brix/fs1/later && sync && echo ok";
  ASSERT_EQ(run(changes).out, "ok\n") << console();
  ASSERT_NE(state(), *beforeP);
}

// The restore: refused while mounted, then the active files are the
// snapshot's again after the mount, for good (a remount too), the
// snapshot still reads them, and the restored files go on taking
// snapshot copies as any file.
TEST_F(SnapshotRestoreTest, TheActiveFilesBecomeTheSnapshotsAndLaterFilesAreGone)
{
  std::string before;
  ASSERT_NO_FATAL_FAILURE(snapshotThenChange(&before));
  RunResult r = tool("qxressnapshot", "s1");
  EXPECT_EQ(r.rc, 16) << r.out;
  EXPECT_TRUE(has(r.out, "Cannot restore snapshot. \"fs1\" is mounted on 1 node(s) and in use on 1 node(s).\n"))
    << r.out;
  EXPECT_TRUE(has(r.out, "Restore snapshot s1 complete, err = 16\n")) << r.out;
  ASSERT_EQ(unmount(), "") << console();
  // 216, which the tool's exit status gives as 22.
  r = tool("qxressnapshot", "s1 -x");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Option '-x' is incorrect.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Usage: qxressnapshot Device Directory [-c]")) << r.out;
  r = tool("qxressnapshot", "s1 -c extra");
  EXPECT_EQ(r.rc, 22) << r.out;
  r = tool("qxressnapshot", "s2");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_TRUE(has(r.out, "File system fs1 does not contain snapshot s2, err = 2")) << r.out;
  r = tool("qxressnapshot", "s1");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Restoring snapshot files...\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Restore snapshot s1 complete, err = 0\n")) << r.out;
  for (int round = 0; round < 2; round++)
  {
    SCOPED_TRACE(round == 0 ? "after the restore" : "after a remount");
    if (round == 0)
      ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
    else
      ASSERT_EQ(remount(), "") << console();
    EXPECT_EQ(state(), before) << console();
    EXPECT_EQ(state("/brix/fs1/.snapshots/s1"), before) << console();
    EXPECT_TRUE(has(tool("qxlssnapshot", "").out, "\ns1                       1         Valid ")) << console();
  }
  // A restored file changes behind the snapshot as before.
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/big bs=4k count=1 conv=notrunc 2>/dev/null && "
                "echo x > /brix/fs1/d/small && rm /brix/fs1/d/e/frag && sync && echo ok")
              .out,
            "ok\n");
  EXPECT_EQ(state("/brix/fs1/.snapshots/s1"), before) << console();
  r = tool("qxdelsnapshot", "s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("rm -r /brix/fs1/big /brix/fs1/d /brix/fs1/link /brix/fs1/sparse /brix/fs1/gone && ls /brix/fs1 && echo ok").out,
            "ok\n");
}

// The space a restore leaves: after a change behind the snapshot, the
// restore, the snapshot's deletion and the removal of every file, the
// check finds no block owned by no file and the free space is what it
// was, whichever directory changed (the root's own inode and entries
// too).  A rebuilt root directory takes a new directory block and gives
// back the one before, each of which may be alone in its block or share
// it (the first shared one with the format's files), so one full block's
// worth may move between the free full blocks and the free fragments,
// either way, while their sum stays exact.  Each round
// starts from the empty file system the one before left, the first once
// the manager made the pool's summary file (a block it takes at its first
// sync period after the first mount, which a busy machine may delay past
// a settled reading).
TEST_F(SnapshotRestoreTest, ARestoreLeavesNoBlockOwnedByNoFile)
{
  struct Change
  {
    const char *what;
    const char *line;
  };
  const Change changes[] = {
    {"the root's mode", "chmod 700 /brix/fs1"},
    {"a file made in the root", "echo later > /brix/fs1/later"},
    {"a file removed from the root", "rm /brix/fs1/a"},
    {"a file made in a directory", "echo later > /brix/fs1/d/later"},
  };
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_TRUE(summaryFileMade()) << console();
  for (const Change &c : changes)
  {
    SCOPED_TRACE(c.what);
    Figures before;
    ASSERT_EQ(settle(&before), "") << console();
    ASSERT_EQ(run("mkdir /brix/fs1/d && echo a > /brix/fs1/a && "
                  "dd if=/dev/urandom of=/brix/fs1/d/f bs=64k count=2 2>/dev/null && sync && echo ok")
                .out,
              "ok\n");
    const std::string snap = state();
    RunResult r = tool("qxcrsnapshot", "s1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(run(std::string(c.line) + " && sync && echo ok").out, "ok\n") << console();
    ASSERT_EQ(unmount(), "") << console();
    r = tool("qxressnapshot", "s1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(state(), snap) << console();
    r = tool("qxdelsnapshot", "s1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(run("chmod 755 /brix/fs1 && rm -r /brix/fs1/a /brix/fs1/d && sync && echo ok").out, "ok\n")
      << console();
    // A remount applies the frees still queued.
    ASSERT_EQ(remount(), "") << console();
    Figures after;
    ASSERT_EQ(settle(&after), "") << console();
    EXPECT_EQ(after.fullKB + after.fragKB, before.fullKB + before.fragKB) << before.text() << "\n" << after.text();
    EXPECT_LE(llabs(before.statfsFree - after.statfsFree), 1) << before.text() << "\n" << after.text();
    ASSERT_EQ(unmount(), "") << console();
    // A check right after the unmount may still find its entry in the
    // mount list and refuse as in use: it is asked again then.
    (void)eventually([&] {
      r = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
      return !has(r.out, "in use on");
    });
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "           0   unreferenced\n")) << r.out;
    ASSERT_EQ(mount("fs1").rc, 0) << console();
  }
}

// The quota files go back with the files: a user's usage as the
// snapshot holds it, after it changed behind the snapshot, once fs1 was
// restored and mounted again.  The usage is set through the daemon's
// test command, as a client's report would change it.
TEST_F(SnapshotRestoreTest, TheQuotaFilesAreRestoredWithTheFiles)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the daemon's test commands";
#endif
  setRepositoryOptions(*node, "quota=userquota;groupquota;filesetquota,");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  auto setEntry = [&](const std::string &args) {
    return debugTest("quota fs1 0 " + args, "quota test entry: err ").out;
  };
  auto dumpQuota = [&] { return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump quota").out; };
  setEntry("500 1000 3 0");
  const std::string held = "       blocks   HL 0; SL 0; U 1000;";
  const std::string later = "       blocks   HL 0; SL 0; U 7000;";
  // On disk once a sync wrote it: the remount reads it back.
  ASSERT_EQ(remount(), "") << console();
  ASSERT_TRUE(has(dumpQuota(), held)) << dumpQuota();
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  setEntry("500 7000 4 0");
  ASSERT_EQ(remount(), "") << console();
  ASSERT_TRUE(has(dumpQuota(), later)) << dumpQuota();
  ASSERT_EQ(unmount(), "") << console();
  r = tool("qxressnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
  const std::string d = dumpQuota();
  EXPECT_TRUE(has(d, " id 500: ")) << d;
  EXPECT_TRUE(has(d, held)) << d;
  EXPECT_FALSE(has(d, later)) << d;
}

// The extended attributes come back with the files: after attributes are
// changed, removed and added behind the snapshot (also on a file whose
// data changed, and on files with no change at all), the restore leaves
// every file with the attributes it had when the snapshot was taken.
TEST_F(SnapshotRestoreTest, TheExtendedAttributesAreRestoredWithTheFiles)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo a > /brix/fs1/f && echo b > /brix/fs1/d/g && echo c > /brix/fs1/plain && "
                "echo e > /brix/fs1/kept && setfattr -n user.color -v blue /brix/fs1/f && "
                "setfattr -n user.size -v 42 /brix/fs1/f && setfattr -n user.deep -v yes /brix/fs1/d/g && "
                "setfattr -n user.dir -v 1 /brix/fs1/d && setfattr -n user.same -v s /brix/fs1/kept && echo ok")
              .out,
            "ok\n");
  auto attrs = [&](const std::string &root = "/brix/fs1") {
    return run("cd " + root + " && for f in f d d/g plain kept; do echo \"$f:\"; "
               "getfattr -d -m - $f 2>&1 | grep -v \"^# file: \"; done").out;
  };
  const std::string before = attrs();
  ASSERT_TRUE(has(before, "user.same=\"s\"")) << before;
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("setfattr -n user.color -v red /brix/fs1/f && setfattr -x user.size /brix/fs1/f && "
                "setfattr -n user.new -v 7 /brix/fs1/d/g && echo more >> /brix/fs1/d/g && "
                "setfattr -n user.late -v x /brix/fs1/plain && echo later > /brix/fs1/later && "
                "setfattr -n user.later -v 1 /brix/fs1/later && sync && echo ok")
              .out,
            "ok\n");
  ASSERT_NE(attrs(), before);
  ASSERT_EQ(unmount(), "") << console();
  r = tool("qxressnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
  EXPECT_EQ(attrs(), before) << console();
  EXPECT_EQ(attrs("/brix/fs1/.snapshots/s1"), before) << console();
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(attrs(), before) << console();
  EXPECT_TRUE(has(run("cat /brix/fs1/d/g").out, "b\n") && !has(run("cat /brix/fs1/d/g").out, "more"));
  EXPECT_FALSE(has(run("ls /brix/fs1").out, "later")) << console();
}

// Access control lists come back with the files: a list changed or
// removed behind the snapshot (its old entry then unused by any active
// file) reads as it was, through the snapshot and after the restore.
TEST_F(SnapshotRestoreTest, TheAccessControlListsAreRestoredWithTheFiles)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo a > /brix/fs1/f && echo b > /brix/fs1/g && "
                "setfacl -m u:1234:rw,g:4321:r /brix/fs1/f && setfacl -m u:777:r /brix/fs1/g && "
                "setfacl -d -m u:555:rwx /brix/fs1/d && echo ok")
              .out,
            "ok\n");
  auto acls = [&](const std::string &root = "/brix/fs1") {
    return run("cd " + root + " && getfacl -p f g d 2>&1").out;
  };
  const std::string before = acls();
  ASSERT_TRUE(has(before, "user:1234:rw-")) << before;
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("setfacl -b /brix/fs1/f && setfacl -m u:888:rwx /brix/fs1/g && setfacl -k /brix/fs1/d && "
                "sync && echo ok")
              .out,
            "ok\n");
  ASSERT_NE(acls(), before);
  EXPECT_EQ(acls("/brix/fs1/.snapshots/s1"), before) << console();
  ASSERT_EQ(unmount(), "") << console();
  r = tool("qxressnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
  EXPECT_EQ(acls(), before) << console();
  EXPECT_EQ(acls("/brix/fs1/.snapshots/s1"), before) << console();
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(acls(), before) << console();
}

// A restore whose inodes fail (a test trigger fails each it would
// change): without "-c" the first ends it, the record left Restoring; with
// "-c" every one is reported, through every block of the inode file, the
// restore ends (the record Valid) and its result is the error.  Run again
// with nothing failing, it restores everything.
TEST_F(SnapshotRestoreTest, WithContinueEveryFailingInodeIsReportedAndTheRestoreEnds)
{
  std::string before;
  ASSERT_NO_FATAL_FAILURE(snapshotThenChange(&before));
  // The files made after the snapshot, each of which the restore removes.
  const std::string later = run("stat -c %i /brix/fs1/later /brix/fs1/newdir /brix/fs1/newdir/n*").out;
  ASSERT_EQ(unmount(), "") << console();
  RunResult r = node->armTrigger("restoreInodeFails 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  r = tool("qxressnapshot", "s1");
  EXPECT_EQ(r.rc, EIO) << r.out;
  EXPECT_TRUE(has(r.out, "Restore snapshot s1 complete, err = 5\n")) << r.out;
  const size_t stopped = countOf(r.out, "Error restoring inode ");
  EXPECT_GE(stopped, 1u) << r.out;
  EXPECT_TRUE(has(tool("qxlssnapshot", "").out, "\ns1                       1         RestoreRequired ")) << console();

  r = tool("qxressnapshot", "s1 -c");
  EXPECT_EQ(r.rc, EIO) << r.out;
  EXPECT_TRUE(has(r.out, "Restore snapshot s1 complete, err = 5\n")) << r.out;
  size_t at = 0, n = 0;
  for (size_t end; (end = later.find('\n', at)) != std::string::npos; at = end + 1, n++)
    EXPECT_TRUE(has(r.out, "Error restoring inode " + later.substr(at, end - at) + ", err 5\n"))
      << later.substr(at, end - at);
  EXPECT_EQ(n, 302u) << later;
  EXPECT_GT(countOf(r.out, "Error restoring inode "), stopped) << r.out;
  EXPECT_TRUE(has(tool("qxlssnapshot", "").out, "\ns1                       1         Valid ")) << console();

  r = node->armTrigger("restoreInodeFails -1");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = tool("qxressnapshot", "s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
  EXPECT_EQ(state(), before) << console();
}

void SnapshotRestoreTest::restoreStoppedAt(const char *trigger)
{
  std::string before;
  ASSERT_NO_FATAL_FAILURE(snapshotThenChange(&before));
  ASSERT_EQ(unmount(), "") << console();
  RunResult r = node->armTrigger(std::string(trigger) + " 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool("qxressnapshot", "s1");
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
  r = tool("qxlssnapshot", "");
  EXPECT_TRUE(has(r.out, "\ns1                       1         RestoreRequired ")) << r.out << console();
  r = mount("fs1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "snapshot s1 must be restored before it can be mounted")) << r.out;
  r = tool("qxressnapshot", "s1");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Restore snapshot s1 complete, err = 0\n")) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
  EXPECT_EQ(state(), before) << console();
  EXPECT_EQ(state("/brix/fs1/.snapshots/s1"), before) << console();
  EXPECT_TRUE(has(tool("qxlssnapshot", "").out, "\ns1                       1         Valid ")) << console();
}

// The daemon's death after the restore's work, or once the descriptor
// took the snapshot's files: the record stays Restoring, fs1 cannot be
// mounted, and the command run again repeats the work and ends it.
TEST_F(SnapshotRestoreTest, ARestoreStoppedAfterItsWorkIsFinishedByTheCommand)
{
  restoreStoppedAt("stopAfterRestoreSnapshotStarted");
}

TEST_F(SnapshotRestoreTest, ARestoreStoppedBeforeItsEndIsFinishedByTheCommand)
{
  restoreStoppedAt("stopBeforeRestoreSnapshotEnded");
}

}  // namespace
