// A disk of fs1 whose writes fail, on one node with three file disks in
// distinct failure groups: with two metadata replicas the failure is
// reported ("Disk failure.  Volume ...") and the write completes with the
// data whole, d2 is marked down and stays so across a restart of the
// daemon (and a sync whose flush of d2 fails reports it and takes d2
// down); with one the file system is unmounted by the system, a shell
// kept in it gets "Stale file handle" and the daemon goes on.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ProgressLines.h"
#include "tests/support/FuseFsTest.h"

namespace {

class DiskFailTest : public FuseFsTest
{
 protected:
  explicit DiskFailTest(const std::string &replicas) : FuseFsTest("diskfail")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1;d3:file::3:1:1";
    createOptions = " -m " + replicas + " -M 2 -r " + replicas + " -R 2";
  }
  // Every write to d2 fails from now on: its fault point carries the
  // disk's sequence number in the daemon, so each candidate is armed.  A
  // daemon without test commands (the optimised tree) skips the test.
  void failDiskD2()
  {
    run("for i in $(seq 1 40); do timeout 60 " + TestNode::bin("msgtool") +
        " debug test trigger diskError.d2.$i 0 >/dev/null 2>&1; done");
    ASSERT_TRUE(eventually([&] {
      return has(console(), "Enabling trigger point diskError.d2.") || has(console(), "Unrecognized command");
    })) << console();
    if (!has(console(), "Enabling trigger point diskError.d2."))
      GTEST_SKIP() << "the daemon has no test commands";
  }
  // fs1 mounted, then d2 failed under a write of the data, which
  // completes; the caller returns when this skipped or failed.
  void writeWithD2Failing()
  {
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    failDiskD2();
    if (IsSkipped())
      return;
    r = writeData();
    EXPECT_EQ(r.rc, 0) << r.out << console();
  }
  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  }
  // The disks of this node's log group, as the manager's data names the
  // group and the descriptor's log items place its files: "1 3" for a
  // group on d1 and d3.
  std::string ownLogDisks()
  {
    const std::string mgr = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump sgmgr").out;
    const size_t g = mgr.find("logGroup ");
    if (g == std::string::npos)
      return "no log group in: " + mgr;
    const int own = atoi(mgr.c_str() + g + 9);
    const std::string dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
    std::vector<int> disks;
    for (size_t at = dump.find("     group "); at != std::string::npos; at = dump.find("     group ", at + 1))
    {
      int group = -1, disk = -1;
      if (sscanf(dump.c_str() + at, " group %d, addr %d:", &group, &disk) == 2 && group == own)
        disks.push_back(disk);
    }
    std::sort(disks.begin(), disks.end());
    std::string out;
    for (int d : disks)
      out += (out.empty() ? "" : " ") + std::to_string(d);
    return out;
  }
  // The log files the descriptor records (its log data items).
  size_t logItems()
  {
    return countOf(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out, "     group ");
  }
  // d2's record in the descriptor as this node's daemon holds it.
  std::string d2Record()
  {
    const std::string dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
    const size_t at = dump.find(": d2: ");
    return at == std::string::npos ? "no record of d2" : dump.substr(at, dump.find('\n', at) - at);
  }
  // 1 MiB more written into a new directory and forced.
  void writeForcedAfter()
  {
    run("mkdir /brix/fs1/after && dd if=/var/brix/tmp/src of=/brix/fs1/after/g bs=1M count=1 conv=fsync 2>&1");
  }
  // What writeData and writeForcedAfter wrote reads back whole.
  void expectDataWhole()
  {
    EXPECT_EQ(run("cmp /var/brix/tmp/src /brix/fs1/f && echo same").out, "same\n") << console();
    EXPECT_EQ(run("cmp -n 1048576 /var/brix/tmp/src /brix/fs1/after/g && echo same").out, "same\n") << console();
  }
  // The commands that arm and disarm every fault point of d2's flushes
  // (their names carry d2's number in the daemon): false when the daemon
  // has no test commands.
  bool d2FlushFaults(std::string *armP, std::string *disarmP)
  {
    const std::string msgtool = "timeout 60 " + TestNode::bin("msgtool") + " debug test trigger ";
    run(msgtool + "'?' >/dev/null 2>&1");
    std::vector<std::string> names;
    EXPECT_TRUE(eventually([&] {
      const std::string c = console();
      names.clear();
      for (size_t at = c.find("diskFlushError.d2."); at != std::string::npos;
           at = c.find("diskFlushError.d2.", at + 1))
        names.push_back(c.substr(at, c.find(' ', at) - at));
      return !names.empty() || has(c, "Unrecognized command");
    })) << console();
    for (const std::string &n : names)
    {
      *armP += msgtool + n + " 0 >/dev/null 2>&1; ";
      *disarmP += msgtool + n + " -1 >/dev/null 2>&1; ";
    }
    return !names.empty();
  }
  // The periodic syncs of the daemon made to do nothing (or undone, with
  // on false): a test that arms a disk's flush faults for its own sync
  // keeps them from meeting the fault first (the disk then down already,
  // the test's sync would leave it out and succeed) and from making its
  // writes durable before the arming.
  void periodicSyncs(bool on)
  {
    const std::string msgtool = "timeout 60 " + TestNode::bin("msgtool") + " debug test trigger disableSync ";
    ASSERT_EQ(run(msgtool + (on ? "-1" : "0") + " 2>&1").rc, 0) << console();
    const char *said = on ? "Disabling trigger point disableSync" : "Enabling trigger point disableSync";
    ASSERT_TRUE(eventually([&] { return has(console(), said); })) << console();
  }
  // The fsync of fs1's f through an open made before the commands of arm
  // run (they arm d2's flush faults): "ok" or the errno, and a newline.
  // Whoever meets the failed flush first, this fsync or a write made
  // behind of earlier work, meets it after the open was made.  With
  // rewrite, the open first rewrites that many bytes of the file from its
  // start with /var/brix/tmp/src's (never closed before its fsync, so
  // nothing of its own is written behind), and another file's fsync then
  // forces the log before the arming: no log write of earlier work is
  // left to meet the failure first.
  std::string fsyncAroundArming(const std::string &arm, int rewrite = 0)
  {
    node->writeVar("tmp/arm.sh", arm + "\n");
    node->writeVar("tmp/fsync.py", "import os, subprocess, sys\n"
                                   "n = int(sys.argv[1])\n"
                                   "fd = os.open('/brix/fs1/f', os.O_WRONLY if n else os.O_RDONLY)\n"
                                   "data = open('/var/brix/tmp/src', 'rb').read(n)\n"
                                   "done = 0\n"
                                   "while done < len(data):\n"
                                   "    done += os.pwrite(fd, data[done:], done)\n"
                                   "if n:\n"
                                   "    g = os.open('/brix/fs1/settle', os.O_WRONLY | os.O_CREAT, 0o644)\n"
                                   "    os.write(g, b'x')\n"
                                   "    os.fsync(g)\n"
                                   "subprocess.run(['sh', '/var/brix/tmp/arm.sh'])\n"
                                   "try:\n"
                                   "    os.fsync(fd)\n"
                                   "    print('ok')\n"
                                   "except OSError as e:\n"
                                   "    print(e.errno)\n");
    return run("/usr/bin/python3 /var/brix/tmp/fsync.py " + std::to_string(rewrite) + " 2>&1").out;
  }
  // A file written through an open that stays open, then synced through
  // another open while d2's flushes fail (which takes d2 down): that
  // sync's result ("ok" or the errno, a line), then the first open's two
  // fsyncs (a line each) and a third open's sync after them.  The caller
  // returns when this skipped or failed.
  void syncsAfterAFailedFlush(std::string *otherP, std::string *heldP, RunResult *laterP)
  {
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    std::string arm, disarm;
    if (!d2FlushFaults(&arm, &disarm))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_NO_FATAL_FAILURE(periodicSyncs(false));
    run("dd if=/dev/urandom of=/var/brix/tmp/src bs=1M count=8 2>/dev/null; rm -f /var/brix/tmp/written "
        "/var/brix/tmp/go /var/brix/tmp/held.out");
    // Written, not synced, held open; its fsyncs once told to go.
    const std::string holder =
      "import os, time\n"
      "fd = os.open('/brix/fs1/f', os.O_WRONLY | os.O_CREAT, 0o644)\n"
      "data = open('/var/brix/tmp/src', 'rb').read()\n"
      "done = 0\n"
      "while done < len(data):\n"
      "    done += os.write(fd, data[done:])\n"
      "open('/var/brix/tmp/written', 'w').close()\n"
      "while not os.path.exists('/var/brix/tmp/go'):\n"
      "    time.sleep(0.05)\n"
      "out = []\n"
      "for i in range(2):\n"
      "    try:\n"
      "        os.fsync(fd)\n"
      "        out.append('ok')\n"
      "    except OSError as e:\n"
      "        out.append(str(e.errno))\n"
      "open('/var/brix/tmp/held.tmp', 'w').write('\\n'.join(out) + '\\n')\n"
      "os.rename('/var/brix/tmp/held.tmp', '/var/brix/tmp/held.out')\n";
    node->writeVar("tmp/holder.py", holder);
    run("cd / && setsid /usr/bin/python3 /var/brix/tmp/holder.py > /dev/null 2>&1 < /dev/null &");
    ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/written && echo yes").out == "yes\n"; }))
        << console();
    // The other open's sync writes the data out and meets the failed
    // flush, or a write made behind meets it first: d2 down.
    *otherP = fsyncAroundArming(arm);
    EXPECT_TRUE(eventually([&] { return has(d2Record(), "availability Unavailable"); })) << d2Record();
    run(disarm);
    run("touch /var/brix/tmp/go");
    ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/held.out && echo yes").out == "yes\n"; }))
        << console();
    *heldP = run("cat /var/brix/tmp/held.out").out;
    *laterP = run("sync /brix/fs1/f 2>&1");
    periodicSyncs(true);
  }
  // 8 MiB of random bytes kept in the node, and their copy into fs1.
  RunResult writeData()
  {
    run("dd if=/dev/urandom of=/var/brix/tmp/src bs=1M count=8 2>/dev/null");
    return run("dd if=/var/brix/tmp/src of=/brix/fs1/f bs=1M conv=fsync 2>&1");
  }
};

class DiskFailReplicatedTest : public DiskFailTest
{
 protected:
  DiskFailReplicatedTest() : DiskFailTest("2") {}
};

// Made for nine nodes: free log files on every disk, so a log has spares.
class DiskFailSparesTest : public DiskFailTest
{
 protected:
  DiskFailSparesTest() : DiskFailTest("2") { createOptions += " -n 9 -L 262144"; }
};

class DiskFailSingleTest : public DiskFailTest
{
 protected:
  DiskFailSingleTest() : DiskFailTest("1") {}
};

// One copy of the data, two of the metadata: d2 can go down under the
// file system, and the blocks of data it held go with it.
class DiskFailOneDataCopyTest : public DiskFailTest
{
 protected:
  DiskFailOneDataCopyTest() : DiskFailTest("2") { createOptions = " -m 2 -M 2 -r 1 -R 2"; }
};

// A file's blocks on d2, written and not yet durable when d2's flush
// failed under another open's sync and d2 went down: that sync fails, an
// open that held the file meanwhile hears of it at its next fsync (whose
// own flush leaves d2 out and would succeed), once; an open made after it
// does not.
TEST_F(DiskFailOneDataCopyTest, AnOpenHearsOfItsWritesAFailedFlushLostBeforeItsFsync)
{
  std::string other, held;
  RunResult later;
  syncsAfterAFailedFlush(&other, &held, &later);
  if (IsSkipped() || HasFatalFailure())
    return;
  EXPECT_EQ(other, std::to_string(EIO) + "\n") << console();
  EXPECT_EQ(held, std::to_string(EIO) + "\nok\n") << console();
  EXPECT_EQ(later.rc, 0) << later.out << console();
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
}

// With two copies of the data the blocks d2 held are durable on the
// others: nothing was lost, and no open hears of a loss.  (The other
// open's sync fails when it meets the failed flush itself, and succeeds
// when a write made behind met it first: either is right.)
TEST_F(DiskFailReplicatedTest, AnOpenWhoseWritesAreDurableElsewhereHearsOfNoLoss)
{
  std::string other, held;
  RunResult later;
  syncsAfterAFailedFlush(&other, &held, &later);
  if (IsSkipped() || HasFatalFailure())
    return;
  EXPECT_EQ(held, "ok\nok\n") << console();
  EXPECT_EQ(later.rc, 0) << later.out << console();
  EXPECT_EQ(run("cmp /var/brix/tmp/src /brix/fs1/f && echo same").out, "same\n") << console();
}

TEST_F(DiskFailReplicatedTest, AFailedDiskIsReportedAndTheWriteCompletes)
{
  captureSyslog();
  writeWithD2Failing();
  if (IsSkipped() || HasFatalFailure())
    return;
  EXPECT_TRUE(eventually([&] { return has(console(), "Disk failure.  Volume "); })) << console();
  EXPECT_TRUE(has(console(), "Physical volume d2")) << console();
  EXPECT_TRUE(eventually([&] { return has(node->readVar("syslog.txt"), "0x9C6C05FA"); }))
      << node->readVar("syslog.txt");
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_EQ(run("cmp /var/brix/tmp/src /brix/fs1/f && echo same").out, "same\n") << console();
  EXPECT_TRUE(eventually([&] { return has(d2Record(), "availability Unavailable"); })) << d2Record();

  // The daemon killed with d2 down: the next one mounts fs1 with d2 still
  // down and the data whole.
  killAndRemount();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(run("cmp /var/brix/tmp/src /brix/fs1/f && echo same").out, "same\n") << console();
  EXPECT_TRUE(has(d2Record(), "availability Unavailable")) << d2Record();
}

// d2's flushes fail from the sync of a file whose rewritten data is not
// yet durable: the sync reports the error (never a success, though the
// file's inode, written on the way, took d2 down and went on), d2 is
// marked down as when a write of it fails, the file system stays mounted
// and the file reads back whole from the other copies.
TEST_F(DiskFailReplicatedTest, ASyncWhoseFlushFailsReportsItAndTakesTheDiskDown)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = writeData();
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // 2 MiB rewritten, every point of d2's flushes armed, and the fsync:
  // nothing else makes a flush point meanwhile (no periodic sync, no
  // close), so the fsync is what meets the failure.
  std::string arm, disarm;
  if (!d2FlushFaults(&arm, &disarm))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_NO_FATAL_FAILURE(periodicSyncs(false));
  EXPECT_EQ(fsyncAroundArming(arm, 2 << 20), std::to_string(EIO) + "\n") << console();
  EXPECT_TRUE(eventually([&] { return has(d2Record(), "availability Unavailable"); })) << d2Record();
  EXPECT_TRUE(has(console(), "Disk d2: flush of its writes to the device failed")) << console();
  run(disarm);
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_EQ(run("cmp /var/brix/tmp/src /brix/fs1/f && echo same").out, "same\n") << console();
  // Down, d2 is left out: the next sync succeeds.
  r = run("dd if=/var/brix/tmp/src of=/brix/fs1/f bs=1M count=1 conv=notrunc,fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

// The log keeps its replica on a disk that is only down, for when it
// comes back; once the disk is suspended the repair of a restripe moves
// that replica to a log file made for it on d1 or d3 (every file the
// format made is in a group, none is free for a spare), so the log keeps
// its two replicas on healthy disks, and the daemon killed afterwards
// replays the log from where it now lies.
TEST_F(DiskFailSparesTest, TheLogLeavesASuspendedFailedDisk)
{
  writeWithD2Failing();
  if (IsSkipped() || HasFatalFailure())
    return;
  const std::string before = ownLogDisks();
  const size_t itemsBefore = logItems();
  ASSERT_TRUE(has(" " + before + " ", " 2 ")) << "the log has a replica on d2: " << before;
  ASSERT_TRUE(eventually([&] { return has(d2Record(), "availability Unavailable"); })) << d2Record();
  EXPECT_EQ(ownLogDisks(), before) << "a disk that is only down keeps its log replica";

  RunResult r = tool("qxchdisk", "suspend -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // The repair moves the log and every metadata and data replica off d2.
  r = tool("qxrestripefs", "-m");
  EXPECT_FALSE(has(r.out, "Error migrating log.")) << r.out << console();
  EXPECT_TRUE(has(withoutProgressLines(r.out), "Scanning user file metadata ...\nScan completed successfully.\n")) << r.out << console();
  EXPECT_EQ(r.rc, 0) << r.out;
  const std::string after = ownLogDisks();
  EXPECT_EQ(after, "1 3") << console();
  EXPECT_EQ(logItems(), itemsBefore + 1) << "one log file made for the spare";

  // Written after the move and forced, then the daemon killed: the
  // restarted one replays the log and mounts with d2 still down.
  writeForcedAfter();
  killAndRemount();
  if (HasFatalFailure())
    return;
  expectDataWhole();
  EXPECT_TRUE(has(d2Record(), "availability Unavailable")) << d2Record();
  EXPECT_EQ(ownLogDisks(), "1 3") << "the same whole group again" << console();
  EXPECT_FALSE(has(console(), "The recovery log of fs1 has")) << console();
}

// The default format makes two log files, one group on d1 and d2, and no
// free file for a spare.  Once d2 is suspended (failed first or not) a
// restripe moves its log replica to a file made for it on d3; without the
// restripe a killed daemon leaves the group to replay: the next daemon
// replays it and mounts fs1, its log kept on d1 alone (the manager makes
// no log file for itself) and the lost replica reported.
struct SuspendedLogCase
{
  const char *name;
  bool failFirst;
  bool migrate;
};

void PrintTo(const SuspendedLogCase &c, std::ostream *os)
{
  *os << c.name;
}

class DiskFailSuspendedLogTest : public DiskFailTest, public ::testing::WithParamInterface<SuspendedLogCase>
{
 protected:
  DiskFailSuspendedLogTest() : DiskFailTest("2") {}
};

TEST_P(DiskFailSuspendedLogTest, TheLogIsReplayedAndFs1Mounts)
{
  const SuspendedLogCase &c = GetParam();
  if (c.failFirst)
    writeWithD2Failing();
  else
  {
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    r = writeData();
    EXPECT_EQ(r.rc, 0) << r.out << console();
  }
  if (IsSkipped() || HasFatalFailure())
    return;
  ASSERT_EQ(ownLogDisks(), "1 2");
  RunResult r = tool("qxchdisk", "suspend -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string logDisks = c.migrate ? "1 3" : "1";
  if (c.migrate)
  {
    (void)tool("qxrestripefs", "-m");
    EXPECT_EQ(ownLogDisks(), logDisks) << console();
  }
  writeForcedAfter();

  killAndRemount();
  if (HasFatalFailure())
    return;
  expectDataWhole();
  EXPECT_EQ(ownLogDisks(), logDisks) << console();
  EXPECT_EQ(has(console(), "The recovery log of fs1 has 1 of 2 replicas"), !c.migrate) << console();
  // Written and forced under the new log, then killed again: the log on
  // d1 alone replays as well.
  r = run("dd if=/var/brix/tmp/src of=/brix/fs1/after/h bs=1M count=2 conv=fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  killAndRemount();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(run("cmp -n 2097152 /var/brix/tmp/src /brix/fs1/after/h && echo same").out, "same\n") << console();
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskFailSuspendedLogTest,
                         ::testing::Values(SuspendedLogCase{"Suspended", false, false},
                                           SuspendedLogCase{"SuspendedAndMigrated", false, true},
                                           SuspendedLogCase{"FailedAndSuspended", true, false},
                                           SuspendedLogCase{"FailedSuspendedAndMigrated", true, true}),
                         [](const ::testing::TestParamInfo<SuspendedLogCase> &i) { return std::string(i.param.name); });

TEST_F(DiskFailSingleTest, AFailureBeyondTheReplicationUnmountsTheFileSystem)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // A shell kept in the file system.
  node->writeVar("keep.sh", "cd /brix/fs1 || exit 1\nwhile :; do sleep 1; done\n");
  const std::string pid = run("setsid sh /var/brix/keep.sh >/dev/null 2>&1 & echo $!").out;
  ASSERT_GT(atoi(pid.c_str()), 0) << pid;
  failDiskD2();
  if (IsSkipped())
  {
    node->exec("kill -9 " + std::to_string(atoi(pid.c_str())));
    return;
  }
  (void)writeData();
  EXPECT_TRUE(eventually([&] { return has(console(), "File System fs1 unmounted by the system with return code"); }))
      << console();
  EXPECT_TRUE(eventually([&] {
    return has(run("ls /proc/" + std::to_string(atoi(pid.c_str())) + "/cwd/ 2>&1").out, "Stale file handle");
  })) << run("ls /proc/" + std::to_string(atoi(pid.c_str())) + "/cwd/ 2>&1").out;
  EXPECT_EQ(kill(daemon, 0), 0) << "brixd keeps running\n" << console();
  EXPECT_TRUE(has(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out, "fs1"));
  node->exec("kill -9 " + std::to_string(atoi(pid.c_str())));
}

}  // namespace

// The daemon killed at each step of making a log file for a spare (d2
// suspended under the default format's group on d1 and d2, then a
// restripe): until the descriptor records the file, the next daemon's
// recovery removes it, so fs1 mounts with every inode and block free
// again that was free before; once recorded, the file stays and the log
// group takes it.
struct CreateKillCase
{
  const char *point;
  bool recorded;
};

void PrintTo(const CreateKillCase &c, std::ostream *os)
{
  *os << c.point;
}

class DiskFailLogCreateKillTest : public DiskFailTest, public ::testing::WithParamInterface<CreateKillCase>
{
 protected:
  DiskFailLogCreateKillTest() : DiskFailTest("2") {}
};

TEST_P(DiskFailLogCreateKillTest, NothingLeaksAndFs1Mounts)
{
  const CreateKillCase &c = GetParam();
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = writeData();
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = tool("qxchdisk", "suspend -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // The allocation summary file, made a minute after the first mount,
  // would take blocks between the figures on a slow machine: the cases
  // that compare them exactly start once it is there.
  if (!c.recorded) {
    ASSERT_TRUE(summaryFileMade()) << console();
  }
  Figures before;
  ASSERT_EQ(settle(&before), "");
  const long long inodesBefore = freeInodes();
  const size_t itemsBefore = logItems();
  r = node->armTrigger(std::string(c.point) + " 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool("qxrestripefs", "-m");
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  // Nothing else makes a metadata file meanwhile.
  const std::string err = node->readVar("brixd.err");
  ASSERT_TRUE(has(err, "Trigger point " + std::string(c.point) + " reached")) << err;

  killAndRemount();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(run("cmp /var/brix/tmp/src /brix/fs1/f && echo same").out, "same\n") << console();
  Figures after;
  ASSERT_EQ(settle(&after), "");
  if (c.recorded)
  {
    EXPECT_EQ(logItems(), itemsBefore + 1);
    EXPECT_EQ(ownLogDisks(), "1 3") << console();
    EXPECT_EQ(freeInodes(), inodesBefore - 1);
    EXPECT_LT(after.fullKB, before.fullKB) << before.text() << "\n" << after.text();
  }
  else
  {
    EXPECT_EQ(logItems(), itemsBefore);
    EXPECT_EQ(ownLogDisks(), "1") << console();
    EXPECT_EQ(freeInodes(), inodesBefore);
    EXPECT_TRUE(after.sameBlocks(before)) << "before " << before.text() << "\nafter  " << after.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, DiskFailLogCreateKillTest,
                         ::testing::Values(CreateKillCase{"PVXCreateMetaFileAfterAlloc", false},
                                           CreateKillCase{"PVXCreateMetaFileAfterForce", false},
                                           CreateKillCase{"PVXCreateMetaFileAfterInodeWr", false},
                                           CreateKillCase{"LogFileCreateAfterFill", false},
                                           CreateKillCase{"LogFileCreateAfterHeader", false},
                                           CreateKillCase{"NewLogFileBeforeRecord", false},
                                           CreateKillCase{"NewLogFileBeforeFinish", true}),
                         [](const ::testing::TestParamInfo<CreateKillCase> &i) { return std::string(i.param.point); });
