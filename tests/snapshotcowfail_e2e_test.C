// Copies into a snapshot that fail, on one node with fs1 mounted through
// FUSE: a write whose blocks the snapshot shares must copy them first;
// when the copy finds no space the write fails with ENOSPC and changes
// nothing, the snapshot keeps its old bytes, and the same write goes
// through once space is free; a copy whose disk write fails is written
// to another block.  Nothing of a failed copy is left owned by no file
// (the offline check finds the file system clean).  A snapshot's inode
// record with no copy of its own, whose newer version says it changed
// after the snapshot (its copy missing), is refused with an error-log
// entry rather than taken for the snapshot's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

// qxcrfs's default geometry: blocks of 256 KiB.
const long long kBlockBytes = 256LL << 10;

class SnapshotCowFailTest : public FuseMountedTest
{
 protected:
  // Two 48 MiB disks: filled in seconds.
  SnapshotCowFailTest() : FuseMountedTest("snapcowfail", 48LL << 20) {}

  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  }
  std::string sha(const std::string &path) { return run("sha256sum < " + path + " 2>&1").out; }
  // dd of COUNT pieces of BS bytes of random data at piece SEEK of FILE,
  // fsync'd: its output (the error text of a failed write included).
  RunResult overwrite(const std::string &file, const std::string &bs, int seek, int count)
  {
    return run("dd if=/dev/urandom of=/brix/fs1/" + file + " bs=" + bs + " seek=" + std::to_string(seek) +
               " count=" + std::to_string(count) + " conv=notrunc,fsync 2>&1");
  }
  // Fills fs1 with the file "fill" until a write finds no space.
  void fill()
  {
    RunResult r = run("dd if=/dev/urandom of=/brix/fs1/fill bs=1M conv=fsync 2>&1");
    ASSERT_NE(r.rc, 0) << r.out;
    ASSERT_TRUE(r.contains("No space left on device")) << r.out << console();
  }
  // qxfsck -n finds the unmounted file system clean; mounted again after.
  void expectCleanCheck()
  {
    ASSERT_EQ(unmount(), "") << console();
    RunResult r;
    // Right after the unmount the check may still find its entry in the
    // mount list and refuse as in use: it is asked again then.
    (void)eventually([&] {
      r = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
      return !has(r.out, "in use on");
    });
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    ASSERT_EQ(mount("fs1").rc, 0) << console();
  }
  // The listing and the sums of the files under dir.
  std::string treeState(const std::string &dir)
  {
    return run("cd " + dir + " && ls -lR --time-style=+ . | grep -v '^total' && find . -type f -print0 | sort -z | "
               "xargs -0 sha256sum")
      .out;
  }
  bool daemonAlive() { return node->exec("kill -0 " + std::to_string(daemon)).rc == 0; }

  static constexpr const char *kS1 = "/brix/fs1/.snapshots/s1";
};

// f's four blocks are shared with s1 when fs1 fills up.  A 4 KiB write
// into f needs a new block for s1's copy and fails with ENOSPC, as do a
// truncate within a block and a write over three blocks when only one block is free (the first block's
// copy made, the second's failed), and the same write again at once; f
// and s1's f keep the old bytes.  Once space is free the write goes
// through, s1 still reads the old bytes, also after a remount, and the
// offline check finds no block owned by no file.
TEST_F(SnapshotCowFailTest, ACopyThatFindsNoSpaceFailsTheWriteAndChangesNothing)
{
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=256k count=4 conv=fsync 2>/dev/null && echo ok").out, "ok\n");
  const std::string old = sha("/brix/fs1/f");
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // A block of a file s1 does not hold, to free later.
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/one bs=256k count=1 conv=fsync 2>/dev/null && echo ok").out,
            "ok\n");
  fill();
  if (HasFatalFailure())
    return;

  // A 4 KiB write, and a truncate within block 1 (which would copy it and
  // hand blocks 2 and 3 over).
  for (const char *change : {"dd if=/dev/urandom of=/brix/fs1/f bs=4k seek=64 count=1 conv=notrunc,fsync",
                             "truncate -s 300k /brix/fs1/f"})
  {
    r = run(std::string(change) + " 2>&1");
    EXPECT_NE(r.rc, 0) << change << ": " << r.out;
    EXPECT_TRUE(r.contains("No space left on device")) << change << ": " << r.out << console();
    EXPECT_EQ(sha("/brix/fs1/f"), old) << change;
    EXPECT_EQ(sha(std::string(kS1) + "/f"), old) << change;
  }

  // One block free: the copy of block 0 finds it, that of block 1 none.
  ASSERT_EQ(run("rm /brix/fs1/one && sync && echo ok").out, "ok\n");
  ASSERT_TRUE(eventually([&] { return space("%f") * space("%S") >= kBlockBytes; })) << space("%f");
  for (int i = 0; i < 2; i++)
  {
    r = overwrite("f", "768k", 0, 1);
    EXPECT_NE(r.rc, 0) << i << ": " << r.out;
    EXPECT_TRUE(r.contains("No space left on device")) << i << ": " << r.out << console() << node->readVar("brixd.err");
    ASSERT_TRUE(daemonAlive()) << console() << node->readVar("brixd.err");
    EXPECT_EQ(sha("/brix/fs1/f"), old) << i;
    EXPECT_EQ(sha(std::string(kS1) + "/f"), old) << i;
  }

  ASSERT_EQ(run("rm /brix/fs1/fill && sync && echo ok").out, "ok\n");
  // The fill's blocks come back through the deallocation queue.
  ASSERT_TRUE(eventually([&] { return space("%f") * space("%S") >= 16 * kBlockBytes; })) << space("%f");
  r = overwrite("f", "768k", 0, 1);
  EXPECT_EQ(r.rc, 0) << r.out << console();
  ASSERT_TRUE(daemonAlive()) << console() << node->readVar("brixd.err");
  const std::string now = sha("/brix/fs1/f");
  EXPECT_NE(now, old);
  EXPECT_EQ(sha(std::string(kS1) + "/f"), old);
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(sha("/brix/fs1/f"), now);
  EXPECT_EQ(sha(std::string(kS1) + "/f"), old);
  expectCleanCheck();
}

// Changes of names and attributes in a full fs1 whose files and
// directories s1 shares: each either goes through or fails with ENOSPC
// (a directory block or an inode block s1 needs a copy of finds no
// space), and after each s1 lists and reads as before.  Once space is
// free, each goes through; s1 is still as it was, also after a remount,
// and the offline check finds the file system clean.
TEST_F(SnapshotCowFailTest, NameAndAttributeChangesInAFullFileSystemLeaveTheSnapshotWhole)
{
  ASSERT_EQ(run("mkdir /brix/fs1/d && dd if=/dev/urandom of=/brix/fs1/d/g bs=64k count=1 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/d/h bs=300k count=1 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/f bs=256k count=2 2>/dev/null && sync && echo ok")
              .out,
            "ok\n");
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string before = treeState(kS1);
  ASSERT_TRUE(has(before, "./d/h\n")) << before;
  fill();
  if (HasFatalFailure())
    return;
  const std::vector<std::string> changes = {
    "rm /brix/fs1/d/g",          "mkdir /brix/fs1/d/e",           "mv /brix/fs1/d/h /brix/fs1/d/h2",
    "touch /brix/fs1/d/new",     "chmod 600 /brix/fs1/f",         "ln -s f /brix/fs1/d/link",
    "truncate -s 0 /brix/fs1/f", "rm -r /brix/fs1/d"};
  std::vector<bool> failed;
  for (const std::string &c : changes)
  {
    r = run(c + " 2>&1");
    failed.push_back(r.rc != 0);
    EXPECT_TRUE(r.rc == 0 || r.contains("No space left on device")) << c << ": " << r.out;
    ASSERT_TRUE(daemonAlive()) << c << console() << node->readVar("brixd.err");
    EXPECT_EQ(treeState(kS1), before) << c;
  }
  ASSERT_EQ(run("rm /brix/fs1/fill && sync && echo ok").out, "ok\n");
  ASSERT_TRUE(eventually([&] { return space("%f") * space("%S") >= 16 * kBlockBytes; })) << space("%f");
  // What failed goes through now (the removal of d last, with what the
  // others left in it).
  for (size_t i = 0; i < changes.size(); i++)
    if (failed[i] && i + 1 < changes.size())
    {
      r = run(changes[i] + " 2>&1");
      EXPECT_EQ(r.rc, 0) << changes[i] << ": " << r.out;
    }
  r = run("rm -rf /brix/fs1/d 2>&1 && ls /brix/fs1");
  EXPECT_EQ(r.out, "f\n");
  EXPECT_EQ(treeState(kS1), before);
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(treeState(kS1), before);
  expectCleanCheck();
}

// The point triggerFSErrSnapInodeModified makes every record read
// through a newer version look changed after the snapshot: a stat of
// s1's f (s1 holds no record of its own for it, nor for its root) reads
// each again, asks the manager, which knows no copy, and is refused with
// EIO and error-log entry 116;
// the daemon goes on, and once the point is disarmed the stat reads the
// record as it was.
TEST_F(SnapshotCowFailTest, ASnapshotRecordWhoseNewerVersionChangedWithoutACopyIsRefused)
{
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=3 conv=fsync 2>/dev/null && echo ok").out, "ok\n");
  const std::string old = sha("/brix/fs1/f");
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_NO_FATAL_FAILURE(captureSyslog());
  // Nothing of s1 cached (a listing of s1 could make the kernel keep f's
  // attributes): the stat's lookups read s1's records.
  ASSERT_EQ(remount(), "") << console();
  const std::string point = "triggerFSErrSnapInodeModified";
  r = debugTest("trigger " + point + " 1", "Enabling trigger point " + point);
  if (has(console(), "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = run("stat -c %s " + std::string(kS1) + "/f 2>&1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(r.contains("Input/output error")) << r.out;
  EXPECT_TRUE(eventually([&] {
    const std::string log = node->readVar("syslog.txt");
    return has(log, "Invalid disk data structure.  Error code 116.") && has(log, "Volume fs1");
  })) << node->readVar("syslog.txt");
  ASSERT_TRUE(daemonAlive()) << console() << node->readVar("brixd.err");
  r = debugTest("trigger " + point + " -1", "Disabling trigger point " + point);
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("stat -c %s " + std::string(kS1) + "/f 2>&1").out, "196608\n");
  EXPECT_EQ(sha(std::string(kS1) + "/f"), old);
}

// s1's own record of f (a mode change after s1 gave it one, its data
// addresses ditto) and an active f whose generation no longer matches it
// (patched while unmounted): the newer version is another file, so a read
// of s1's f that resolves its block through it is refused with EIO and
// error-log entry 115, never given the other file's bytes; the daemon
// goes on, and s1's listing still shows f.
TEST_F(SnapshotCowFailTest, ASnapshotBlockWhoseNewerVersionIsAnotherFileIsRefused)
{
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=3 conv=fsync 2>/dev/null && echo ok").out, "ok\n");
  const std::string inode = run("stat -c %i /brix/fs1/f").out;
  ASSERT_FALSE(inode.empty());
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("chmod 600 /brix/fs1/f && sync && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "") << console();
  // Both halves of the generation change: the rule compares only the low
  // half of a partial one.
  const std::string line = "patch inode " + inode.substr(0, inode.size() - 1) + " gen +65537";
  r = tool("qxdbfs", line);
  ASSERT_EQ(r.rc, 0) << line << "\n" << r.out;
  ASSERT_TRUE(r.contains("Changing generation")) << r.out;
  ASSERT_NO_FATAL_FAILURE(captureSyslog());
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %s " + std::string(kS1) + "/f 2>&1").out, "196608\n");
  r = run("cat " + std::string(kS1) + "/f > /dev/null");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(r.contains("Input/output error")) << r.out;
  EXPECT_TRUE(eventually([&] {
    const std::string log = node->readVar("syslog.txt");
    return has(log, "Error code 115.") && has(log, "Volume fs1");
  })) << node->readVar("syslog.txt");
  ASSERT_TRUE(daemonAlive()) << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("ls " + std::string(kS1)).out, "f\n");
}

// Metadata on d1, data on d2 alone: a failed write of d2 is a failed
// write of a data block, and the disk stays up (it answers the check of
// its descriptor).
class SnapshotCowDiskFailTest : public SnapshotCowFailTest
{
 protected:
  SnapshotCowDiskFailTest() { diskDescs = "d1:file::1:1:0;d2:file::2:0:1"; }

  // The next transfer of d2 fails once: its fault point carries the disk's
  // sequence number in the daemon, so each candidate is armed.  A daemon
  // without test commands (the optimised tree) skips the test.
  void failD2Once()
  {
    const size_t before = countOf(console(), "Enabling trigger point diskSpecError.d2.");
    run("for i in $(seq 1 40); do timeout 60 " + TestNode::bin("msgtool") +
        " debug test trigger diskSpecError.d2.$i 1 >/dev/null 2>&1; done");
    ASSERT_TRUE(eventually([&] {
      return countOf(console(), "Enabling trigger point diskSpecError.d2.") > before ||
             has(console(), "Unrecognized command");
    })) << console();
    if (countOf(console(), "Enabling trigger point diskSpecError.d2.") == before)
      GTEST_SKIP() << "the daemon has no test commands";
  }
};

// s1 shares f's blocks; a write over three of them copies them into s1,
// and the first transfer of d2 after s1's f was read (so the copy's
// write: the copies read nothing, and f's own blocks are written after
// them) fails: the copy is written to another block and the write
// completes.  f reads its new bytes and s1's f its old ones, also after a
// remount, and the offline check finds no block owned by no file (the
// block whose write failed given back).
TEST_F(SnapshotCowDiskFailTest, ACopyWhoseDiskWriteFailsIsWrittenElsewhereAndTheWriteCompletes)
{
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=256k count=4 conv=fsync 2>/dev/null && echo ok").out, "ok\n");
  const std::string old = sha("/brix/fs1/f");
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(sha(std::string(kS1) + "/f"), old);
  ASSERT_EQ(run("sync && echo ok").out, "ok\n");
  failD2Once();
  if (IsSkipped() || HasFatalFailure())
    return;
  r = overwrite("f", "768k", 0, 1);
  EXPECT_EQ(r.rc, 0) << r.out << console();
  // The failure was met: the point is spent.
  const size_t listed = countOf(console(), "Trigger points:");
  run("timeout 60 " + TestNode::bin("msgtool") + " debug test trigger '?'");
  ASSERT_TRUE(eventually([&] { return countOf(console(), "Trigger points:") > listed; })) << console();
  const std::string list = console().substr(console().rfind("Trigger points:"));
  const size_t at = list.find("  diskSpecError.d2.");
  ASSERT_NE(at, std::string::npos) << list;
  EXPECT_TRUE(has(list.substr(at, list.find('\n', at) - at), "): disabled")) << list;
  ASSERT_TRUE(daemonAlive()) << console() << node->readVar("brixd.err");
  const std::string now = sha("/brix/fs1/f");
  EXPECT_NE(now, old);
  EXPECT_EQ(sha(std::string(kS1) + "/f"), old);
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(sha("/brix/fs1/f"), now);
  EXPECT_EQ(sha(std::string(kS1) + "/f"), old);
  expectCleanCheck();
}

}  // namespace
