// Snapshots of a FUSE-mounted file system on one node with the real
// daemon: qxcrsnapshot syncs, quiesces, syncs, makes the snapshot's
// records and inode file and resumes; its refusals of bad input;
// qxlssnapshot shows the records; qxdelsnapshot gives the snapshot back.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseSnapshotTest : public FuseFsTest
{
 protected:
  FuseSnapshotTest() : FuseFsTest("fusesnap") {}

  RunResult crsnapshot(const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 " + args + " 2>&1");
  }
  RunResult lssnapshot(const std::string &args = "")
  {
    return run("timeout 120 " + TestNode::bin("qxlssnapshot") + " fs1" + args + " 2>&1");
  }
  RunResult delsnapshot(const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin("qxdelsnapshot") + " fs1 " + args + " 2>&1");
  }
  RunResult snapdircmd(const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin("qxsnapdircmd") + " fs1 " + args + " 2>&1");
  }
  std::string sha(const std::string &path) { return run("sha256sum < " + path).out; }
  // The listing with -d over changes after two snapshots, with R replicas
  // of data and metadata.
  void checkUse(long long R);
  void deleteStoppedAfterEmptying(long long *beforeP);
  void deleteStoppedIsFinishedByTheNextMount(const std::string &trigger);
  // Changes of the active files while s2, newer than s1, is held
  // BeingEmptied by its delete stopped at trigger.
  void changesWhileEmptied(const char *trigger);
  void twoSnapshotsOverManyFiles(std::string *v1P);
  // s2 BeingEmptied holding the inode block of f and g; change (a shell
  // command) pushes f's copy out while a reader of s1's f holds it.
  void readerBesidePushedChange(const std::string &change);

  static constexpr const char *kS1 = "/brix/fs1/.snapshots/s1";
  std::string writeRandom(const std::string &f, const std::string &how)
  {
    return run("dd if=/dev/urandom of=/brix/fs1/" + f + " " + how + " conv=notrunc 2>/dev/null && sync && echo ok").out;
  }
  // The listing and the sums of the files under dir.
  std::string treeState(const std::string &dir)
  {
    return run("cd " + dir +
               " && ls -R . && find . -path ./.snapshots -prune -o -type f -print0 | sort -z | xargs -0 sha256sum")
      .out;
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
};

TEST_F(FuseSnapshotTest, CreateQuiescesTheMountAndMakesAValidSnapshot)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=1M count=4 2>/dev/null && echo ok").out, "ok\n");
  const std::string before = sha("/brix/fs1/f");
  RunResult r = crsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  const char *lines[] = {"Writing dirty data to disk\n", "Quiescing all file system operations\n",
                         "Writing dirty data to disk again\n", "Creating snapshot.\n", "Resuming operations.\n"};
  size_t at = 0;
  for (const char *l : lines)
  {
    size_t next = r.out.find(l, at);
    EXPECT_NE(next, std::string::npos) << l << " in\n" << r.out;
    at = next == std::string::npos ? at : next;
  }
  // Operations go on after the resume.
  EXPECT_EQ(sha("/brix/fs1/f"), before);
  EXPECT_EQ(run("ls /brix/fs1").out, "f\n");
  r = lssnapshot();
  EXPECT_EQ(r.rc, 0) << r.out;
  const std::string created = run("date +%Y").out;
  EXPECT_TRUE(has(r.out, "Snapshots in file system fs1:\nDirectory                SnapId    Status          Created"))
    << r.out;
  EXPECT_TRUE(has(r.out, "\ns1                       1         Valid           ")) << r.out;
  EXPECT_TRUE(has(r.out, created.substr(0, 4) + " \n")) << r.out;
  r = lssnapshot(" -Q");
  EXPECT_TRUE(has(r.out, " Quotas") && has(r.out, " none")) << r.out;
  r = lssnapshot(" -x");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Usage: qxlssnapshot Device [-d][-Q]")) << r.out;
}

// A snapshot's own block (the first of its inode file) and the blocks
// copied into it go back with qxdelsnapshot; the record is gone and a new snapshot of the same name
// can be made.  Unknown names and surplus arguments are refused.
TEST_F(FuseSnapshotTest, DeleteGivesTheSnapshotsBlockBackAndRemovesItsRecord)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=1M count=2 2>/dev/null && sync && echo ok").out, "ok\n");
  const long long before = space("%f");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return space("%f") < before; })) << space("%f") << " " << before;
  // An overwrite after the snapshot copies the block into it first.
  const std::string old = sha("/brix/fs1/f");
  EXPECT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc 2>&1 && sync /brix/fs1/f").rc, 0);
  EXPECT_NE(sha("/brix/fs1/f"), old);
  RunResult r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Deleting snapshot files...\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Delete snapshot s1 complete, err = 0\n")) << r.out;
  EXPECT_TRUE(eventually([&] { return space("%f") == before; })) << space("%f") << " " << before;
  r = lssnapshot();
  EXPECT_FALSE(has(r.out, "s1 ")) << r.out;
  r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_TRUE(has(r.out, "File system fs1 does not contain snapshot s1, err = 2")) << r.out;
  r = delsnapshot("s1 extra");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Too many arguments")) << r.out;
  // The same name again, and the active file system writable once no
  // snapshot holds it.
  EXPECT_EQ(crsnapshot("s1").rc, 0);
  EXPECT_EQ(delsnapshot("s1").rc, 0);
  EXPECT_EQ(run("echo x > /brix/fs1/g && cat /brix/fs1/g").out, "x\n");
  EXPECT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc 2>/dev/null && sync /brix/fs1/f && "
                "rm /brix/fs1/f /brix/fs1/g 2>&1 && ls /brix/fs1 && echo ok").out,
            "ok\n");
}

// A snapshot outlives an unmount and a mount by the same daemon: the
// mount opens its inode file again, and the snapshot is still listed,
// written behind and deleted.
TEST_F(FuseSnapshotTest, ASnapshotIsOpenedAgainByTheNextMountOfTheSameDaemon)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=1M count=2 2>/dev/null && echo ok").out, "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  for (int round = 0; round < 2; round++)
  {
    SCOPED_TRACE("mount " + std::to_string(round + 2));
    ASSERT_EQ(unmount(), "") << console();
    ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
    RunResult r = lssnapshot();
    EXPECT_TRUE(has(r.out, "\ns1                       1         Valid           ")) << r.out;
    EXPECT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc 2>&1 && sync /brix/fs1/f").rc, 0)
      << console();
  }
  RunResult r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("rm /brix/fs1/f && ls /brix/fs1 && echo ok").out, "ok\n") << console();
}

// The snapshot commands need no mount on the node: with the file system
// unmounted a snapshot is made and deleted (the module has no mount of it
// to quiesce), the next mount sees the one made and reads its files, and
// the check finds the file system clean.
TEST_F(FuseSnapshotTest, SnapshotsAreMadeAndDeletedWithTheFileSystemUnmounted)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("echo one > /brix/fs1/f && sync && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "") << console();
  RunResult r = crsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  r = crsnapshot("s2");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  r = delsnapshot("s2");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Delete snapshot s2 complete, err = 0\n")) << r.out;
  r = lssnapshot();
  EXPECT_TRUE(has(r.out, "\ns1 ")) << r.out;
  EXPECT_FALSE(has(r.out, "\ns2 ")) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("echo two > /brix/fs1/f && cat /brix/fs1/f " + std::string(kS1) + "/f").out, "two\none\n");
  ASSERT_NO_FATAL_FAILURE(expectCleanCheck());
  EXPECT_EQ(delsnapshot("s1").rc, 0) << console();
}

// Writes after a snapshot copy the blocks they change into it first:
// whole-block and 4 KiB overwrites, appends and truncates of the active
// files go on and read back what was written; removing the files and
// deleting the snapshot gives the space back.
TEST_F(FuseSnapshotTest, ChangesAfterASnapshotAreMadeBehindIt)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_TRUE(summaryFileMade());
  const long long empty = space("%f");
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/a bs=64k count=1 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/b bs=4k count=5 2>/dev/null && sync && echo ok")
              .out,
            "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  const std::string steps[] = {
    "dd if=/dev/urandom of=/brix/fs1/a bs=4k count=1 seek=3 conv=notrunc",
    "dd if=/dev/urandom of=/brix/fs1/b bs=4k count=2 oflag=append conv=notrunc",
    "dd if=/dev/urandom of=/brix/fs1/a bs=64k count=1 conv=notrunc",
    "truncate -s 6000 /brix/fs1/b",
  };
  for (const std::string &step : steps)
  {
    RunResult r = run(step + " 2>&1 && sync && echo ok");
    EXPECT_TRUE(has(r.out, "ok\n")) << step << ": " << r.out << node->readVar("brixd.err");
  }
  EXPECT_EQ(run("stat -c %s /brix/fs1/a /brix/fs1/b").out, "65536\n6000\n");
  // Removed files hand their blocks to the snapshot; its deletion gives
  // back everything the snapshot came to own.
  EXPECT_EQ(run("rm /brix/fs1/a /brix/fs1/b && sync && echo ok").out, "ok\n");
  RunResult r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Delete snapshot s1 complete, err = 0\n")) << r.out;
  // A free of a block's last taken subblock may wait on its queue for the
  // maps' sync of once a minute; the unmount applies it.
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_TRUE(eventually([&] { return space("%f") == empty; })) << space("%f") << " " << empty;
}

// Changes of a file's inode alone (its mode, owner, times), which the
// module makes itself, on files untouched since the snapshot: each file's
// old inode goes into the snapshot first, so that the snapshot shows its
// old attributes once the new inode is on disk and nothing is cached.
TEST_F(FuseSnapshotTest, AModeOwnerOrTimesChangeLeavesTheSnapshotsAttributesAsTheyWere)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const std::vector<std::pair<std::string, std::string>> changes = {
    {"m", "chmod 0751 /brix/fs1/m"},
    {"o", "chown 1234:5678 /brix/fs1/o"},
    {"t", "touch -m -d 2001-02-03T04:05:06 /brix/fs1/t"},
  };
  const std::string attrs = "stat -c %n:%a:%u:%g:%Y";
  std::string names;
  for (const auto &[name, change] : changes)
    names += " " + name;
  ASSERT_EQ(run("cd /brix/fs1 && for f in" + names + "; do echo $f > $f; done && chmod 640" + names +
                " && sync && echo ok")
              .out,
            "ok\n");
  const std::string before = run("cd /brix/fs1 && " + attrs + names).out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  for (const auto &[name, change] : changes)
    ASSERT_EQ(run(change + " 2>&1 && sync && echo ok").out, "ok\n") << name;
  const std::string after = run("cd /brix/fs1 && " + attrs + names).out;
  EXPECT_NE(after, before);
  EXPECT_EQ(run("cd /brix/fs1/.snapshots/s1 && " + attrs + names).out, before) << console();
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("cd /brix/fs1/.snapshots/s1 && " + attrs + names).out, before) << console();
  EXPECT_EQ(run("cd /brix/fs1 && " + attrs + names).out, after) << console();
}

// A change of a directory's mode counts it as changed after the snapshot
// before any of its entries went there: a remove in it and a write of
// its file, each after a mode change, leave the snapshot's directory and
// file as they were, before and after a remount.
TEST_F(FuseSnapshotTest, ChangesAfterAModeChangeLeaveTheSnapshotsDirectoryAndFile)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo f > /brix/fs1/d/f && echo g > /brix/fs1/d/g && sync && echo ok").out,
            "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(run("chmod 700 /brix/fs1/d && rm /brix/fs1/d/f && chmod 600 /brix/fs1/d/g && echo x > /brix/fs1/d/g && "
                "sync && echo ok")
              .out,
            "ok\n")
    << console();
  const std::string s1 = std::string("cd ") + kS1 + "/d && ls && cat g && stat -c %a . g";
  EXPECT_EQ(run(s1).out, "f\ng\ng\n755\n644\n") << console();
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(run(s1).out, "f\ng\ng\n755\n644\n") << console();
  EXPECT_EQ(run("cd /brix/fs1/d && ls && cat g").out, "g\nx\n");
  EXPECT_EQ(delsnapshot("s1").rc, 0) << console();
}

// The daemon killed after overwrites that copied blocks into the
// snapshot: remounted, the active files hold what was written, the
// snapshot is still listed and can be deleted.
TEST_F(FuseSnapshotTest, OverwritesBehindASnapshotSurviveTheDaemonsDeath)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/a bs=64k count=1 2>/dev/null && sync /brix/fs1/a && echo ok").out,
            "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/a bs=4k count=1 seek=2 conv=notrunc 2>/dev/null && "
                "sync /brix/fs1/a && echo ok")
              .out,
            "ok\n");
  const std::string now = sha("/brix/fs1/a");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_EQ(sha("/brix/fs1/a"), now);
  RunResult r = lssnapshot();
  EXPECT_TRUE(has(r.out, "\ns1 ")) << r.out;
  r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("dd if=/dev/urandom of=/brix/fs1/a bs=4k count=1 conv=notrunc 2>/dev/null && echo ok").out,
            "ok\n");
}

// Every file under a snapshot reads what it held when the snapshot was
// taken, whatever the active file system does to it afterwards: whole-
// block and 4 KiB overwrites, appends, truncates, removes and renames.
// The snapshot's listing stays the one taken before, its files are not
// taken for the active ones (their inode numbers differ) and nothing in
// it can be written.
TEST_F(FuseSnapshotTest, FilesUnderASnapshotReadTheirOldBytesAfterEveryChange)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir -p /brix/fs1/d/e && "
                "dd if=/dev/urandom of=/brix/fs1/big bs=1M count=3 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/d/small bs=4k count=5 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/d/e/frag bs=1000 count=7 2>/dev/null && "
                "echo tiny > /brix/fs1/d/e/tiny && ln /brix/fs1/d/small /brix/fs1/d/e/hard && "
                "dd if=/dev/urandom of=/brix/fs1/gone bs=64k count=3 2>/dev/null && sync && echo ok")
              .out,
            "ok\n");
  const std::string sums = "cd /brix/fs1 && find . -path ./.snapshots -prune -o -type f -print0 | sort -z | "
                           "xargs -0 sha256sum";
  const std::string before = run(sums).out;
  const std::string listing = run("cd /brix/fs1 && ls -R . | grep -v '^.snapshots$'").out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  const std::string snap = "/brix/fs1/.snapshots/s1";
  auto snapSums = [&] { return run("cd " + snap + " && find . -type f -print0 | sort -z | xargs -0 sha256sum").out; };
  EXPECT_EQ(snapSums(), before) << console() << node->readVar("brixd.err") << node->hostLog();
  EXPECT_EQ(run("cd " + snap + " && ls -R .").out, listing);
  const std::string steps[] = {
    "dd if=/dev/urandom of=/brix/fs1/big bs=1M count=1 seek=1 conv=notrunc",
    "dd if=/dev/urandom of=/brix/fs1/big bs=4k count=1 seek=3 conv=notrunc",
    "dd if=/dev/urandom of=/brix/fs1/d/small bs=4k count=1 seek=1 conv=notrunc",
    "dd if=/dev/urandom of=/brix/fs1/d/e/frag bs=1000 count=3 oflag=append conv=notrunc",
    "truncate -s 5000 /brix/fs1/big",
    "truncate -s 0 /brix/fs1/d/e/tiny",
    "rm /brix/fs1/gone",
    "mv /brix/fs1/d/e/frag /brix/fs1/moved && mv /brix/fs1/d /brix/fs1/d2",
    "dd if=/dev/urandom of=/brix/fs1/d2/small bs=64k count=2 conv=notrunc",
  };
  for (const std::string &step : steps)
  {
    SCOPED_TRACE(step);
    RunResult r = run(step + " 2>&1 && sync && echo ok");
    ASSERT_TRUE(has(r.out, "ok\n")) << r.out << node->readVar("brixd.err") << node->hostLog();
    EXPECT_EQ(snapSums(), before) << console();
    EXPECT_EQ(run("cd " + snap + " && ls -R .").out, listing);
  }
  // The same file in the snapshot and in the active file system are two
  // files to cp, tar and find: their inode numbers differ.
  EXPECT_NE(run("stat -c %i " + snap + "/d/small").out, run("stat -c %i /brix/fs1/d2/small").out);
  EXPECT_EQ(run("stat -c %i " + snap + "/d/small").out, run("stat -c %i " + snap + "/d/e/hard").out);
  EXPECT_EQ(run("cmp /brix/fs1/d2/small " + snap + "/d/small >/dev/null; echo $?").out, "1\n");
  // Nothing under the snapshot can be changed.
  const std::string writes[] = {
    "echo x > " + snap + "/d/small",
    "echo x > " + snap + "/new",
    "rm " + snap + "/big",
    "mkdir " + snap + "/d/n",
    "truncate -s 0 " + snap + "/big",
  };
  for (const std::string &w : writes)
    EXPECT_TRUE(has(run(w + " 2>&1").out, "Read-only file system")) << w;
  EXPECT_EQ(snapSums(), before);
}

// Blocks copied or moved into the snapshot before the daemon's death are
// the snapshot's after the replay: the snapshot still reads the old
// bytes, and removing the files and deleting the snapshot gives every
// block back.
TEST_F(FuseSnapshotTest, CopiesMadeBeforeTheDaemonsDeathGoBackWithTheSnapshot)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_TRUE(summaryFileMade());
  const long long empty = space("%f");
  const long long bs = space("%S");
  ASSERT_GT(bs, 4096);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/a bs=64k count=1 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/b bs=" + std::to_string(bs) + " count=4 2>/dev/null && sync && echo ok")
              .out,
            "ok\n");
  const std::string sums = "cd /brix/fs1/.snapshots/s1 && sha256sum a b";
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  const std::string old = run(sums).out;
  // A piece of a fragment and of a block are copied, a whole block moves.
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/a bs=4k count=1 seek=2 conv=notrunc 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/b bs=4k count=1 seek=1 conv=notrunc 2>/dev/null && "
                "dd if=/dev/urandom of=/brix/fs1/b bs=" + std::to_string(bs) + " count=1 seek=2 conv=notrunc "
                "2>/dev/null && echo ok")
              .out,
            "ok\n");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_EQ(run(sums).out, old) << console();
  EXPECT_EQ(run("rm /brix/fs1/a /brix/fs1/b && sync && echo ok").out, "ok\n");
  RunResult r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_TRUE(eventually([&] { return space("%f") == empty; })) << space("%f") << " " << empty;
}

// Lists a directory through getdents with a 4 KiB buffer: how often the
// snapshot link's name came, and the last name.
const char *const kList4k = R"PY(import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
names = []
while True:
    buf = ctypes.create_string_buffer(4096)
    n = libc.syscall(217, fd, buf, 4096)
    if n <= 0:
        break
    pos = 0
    while pos < n:
        reclen = struct.unpack_from("H", buf.raw, pos + 16)[0]
        names.append(buf.raw[pos + 19:pos + reclen].split(b"\0", 1)[0].decode())
        pos += reclen
print(names.count(".snapshots"), names[-1] if names else "none")
)PY";

// The active file system's root lists the snapshot link directory once,
// after its own entries, wherever the listing's calls end; no other
// directory and no snapshot's root lists it, and the link directory lists
// the snapshots.
TEST_F(FuseSnapshotTest, OnlyTheActiveRootListsTheSnapshotLinkAndOnlyOnce)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  // The link appears with the first snapshot.
  EXPECT_EQ(run("ls -a1f /brix/fs1").out, ".\n..\n");
  ASSERT_EQ(run("mkdir /brix/fs1/d && touch /brix/fs1/d/x && echo ok").out, "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  EXPECT_EQ(run("ls -a1f /brix/fs1").out, ".\n..\nd\n.snapshots\n");
  EXPECT_EQ(run("ls -a1 /brix/fs1/d").out, ".\n..\nx\n");
  EXPECT_EQ(run("ls -a1 /brix/fs1/.snapshots").out, ".\n..\ns1\n");
  EXPECT_EQ(run("ls -a1 /brix/fs1/.snapshots/s1").out, ".\n..\nd\n");
  EXPECT_EQ(run("ls -a1 /brix/fs1/.snapshots/s1/d").out, ".\n..\nx\n");
  // Names of one to eight characters take 32 bytes of a listing call's
  // reply, and the layer is asked for as much as getdents asks: with 4
  // KiB, 126 names besides "." and ".." fill a call and the link's entry
  // falls into the next one.  Every count up to past that lists the link
  // once, last (the counts between 4 and 118 are skipped for time).
  ASSERT_TRUE(node->writeVar("list4k.py", kList4k));
  RunResult r = run("cd /brix/fs1 && n=1; while [ $n -le 140 ]; do "
                    "if [ $n -le 4 ] || [ $n -ge 118 ]; then l=$(python3 /var/brix/list4k.py /brix/fs1); "
                    "[ \"$l\" = \"1 .snapshots\" ] || echo \"$n names: $l\"; fi; "
                    "touch $(printf f%07d $n); n=$((n+1)); done; echo done");
  EXPECT_EQ(r.out, "done\n") << console();
  EXPECT_EQ(run("ls -a1f /brix/fs1 | wc -l").out, "144\n");
  EXPECT_EQ(run("ls -a1 /brix/fs1/.snapshots/s1").out, ".\n..\nd\n");
}

// With the snapshot link in every directory, a directory's link lists
// only the snapshots from which on it exists: one made after a snapshot
// does not list that snapshot, whose copy of the parent has no such name.
TEST_F(FuseSnapshotTest, ADirectorysSnapshotLinkListsTheSnapshotsThatHoldIt)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/old && echo ok").out, "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/new && echo ok").out, "ok\n");
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/newest /brix/fs1/old/sub && echo ok").out, "ok\n");
  RunResult r = snapdircmd("");
  EXPECT_EQ(r.out, "Snapshot directory for \"fs1\" is \".snapshots\" (root directory only)\n") << r.out;
  r = snapdircmd("-r -a");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Usage: qxsnapdircmd Device [-q]")) << r.out;
  r = snapdircmd("-a");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(snapdircmd("-q").out, "Snapshot directory for \"fs1\" is \".snapshots\" (all directories)\n");
  struct Case
  {
    std::string dir, listed;
  } cases[] = {
    {"", "s1\ns2\n"},
    {"/old", "s1\ns2\n"},
    {"/new", "s2\n"},
    {"/newest", ""},
    {"/old/sub", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run("ls /brix/fs1" + c.dir + "/.snapshots").out, c.listed) << c.dir << console();
  EXPECT_EQ(run("ls -a /brix/fs1/new/.snapshots/s2").out, ".\n..\n");
  EXPECT_EQ(run("ls /brix/fs1/old/.snapshots/s1 && echo ok").out, "ok\n");
}

// A snapshot without a copy of its own of a file reads the next newer
// snapshot's copy: files and directories unchanged between s1 and s2 and
// changed after s2 (and those that share their inode block) read the
// same through both.
TEST_F(FuseSnapshotTest, AnOlderSnapshotReadsTheNewerSnapshotsCopy)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/d /brix/fs1/e && echo x > /brix/fs1/f && echo same > /brix/fs1/g && echo ok").out,
            "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/d/sub && echo y >> /brix/fs1/f && echo ok").out, "ok\n");
  for (const char *s : {"s1", "s2"})
  {
    const std::string snap = std::string("/brix/fs1/.snapshots/") + s;
    EXPECT_EQ(run("ls -a " + snap + "/d " + snap + "/e 2>&1").out, snap + "/d:\n.\n..\n\n" + snap + "/e:\n.\n..\n")
      << s << console();
    EXPECT_EQ(run("cat " + snap + "/f " + snap + "/g 2>&1").out, "x\nsame\n") << s;
  }
  EXPECT_EQ(run("cat /brix/fs1/f && ls /brix/fs1/d").out, "x\ny\nsub\n");
}

// Files and directories made after a snapshot (new inode numbers, and
// one a removed file gave back) are absent from it: its listing and
// contents stay those taken before, the snapshot link of a directory made
// after it does not list it, and no record of it is taken for damage
// (error-log entry 116).  The same holds for a second snapshot and the
// files made after that.
TEST_F(FuseSnapshotTest, FilesMadeAfterASnapshotAreAbsentFromIt)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo a > /brix/fs1/a && echo b > /brix/fs1/d/b && "
                "dd if=/dev/urandom of=/brix/fs1/gone bs=4k count=3 2>/dev/null && mkdir /brix/fs1/pre && i=0; "
                "while [ $i -lt 1000 ]; do touch /brix/fs1/pre/p$i; i=$((i+1)); done && sync && echo ok")
              .out,
            "ok\n");
  const std::string sums = " && find . -path ./.snapshots -prune -o -type f -print0 | sort -z | xargs -0 sha256sum";
  const std::string listing = run("cd /brix/fs1 && ls -R . | grep -v '^.snapshots$'").out;
  const std::string before = run("cd /brix/fs1" + sums).out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(snapdircmd("-a").rc, 0) << console();
  // The files before the snapshot filled inode blocks beyond the one the
  // root's inode is in: new files take free inodes of blocks nothing else
  // changes.
  const std::string make = "rm /brix/fs1/gone && i=0; "
                           "while [ $i -lt 600 ]; do echo $i > /brix/fs1/n$i && echo $i > /brix/fs1/d/m$i && "
                           "i=$((i+1)); done && ln -s a /brix/fs1/link && mkdir /brix/fs1/d/nd2 /brix/fs1/nd "
                           "/brix/fs1/nd/sub && sync && echo ok";
  ASSERT_EQ(run(make).out, "ok\n") << console() << node->readVar("brixd.err");
  const std::string s1 = "/brix/fs1/.snapshots/s1";
  auto check = [&](const std::string &snap, const std::string &list, const std::string &sum) {
    EXPECT_EQ(run("cd " + snap + " && ls -R .").out, list) << snap;
    EXPECT_EQ(run("cd " + snap + sums).out, sum) << snap << console();
    for (const char *f : {"/n0", "/n599", "/nd", "/link", "/d/m7", "/d/nd2"})
      EXPECT_TRUE(has(run("stat " + snap + f + " 2>&1").out, "No such file or directory")) << snap << f;
  };
  check(s1, listing, before);
  // A directory's snapshot link reads its inode in each snapshot by
  // number.  The last directories made take free inodes of a block the
  // snapshot's inode file has and no change copied: the snapshot must read
  // the free record copied at their creation, not theirs (214).
  struct Case
  {
    std::string dir, listed;
  } cases[] = {{"/d", "s1\n"}, {"/nd", ""}, {"/nd/sub", ""}, {"/d/nd2", ""}};
  for (const Case &c : cases)
  {
    RunResult r = run("ls /brix/fs1" + c.dir + "/.snapshots 2>&1");
    EXPECT_EQ(r.rc, 0) << c.dir << ": " << r.out << console();
    EXPECT_EQ(r.out, c.listed) << c.dir;
  }
  // A second snapshot holds what the first does not; files made after it
  // are in neither.
  const std::string listing2 = run("cd /brix/fs1 && ls -R . | grep -v '^.snapshots$'").out;
  const std::string before2 = run("cd /brix/fs1" + sums).out;
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(run("rm /brix/fs1/n3 && i=0; while [ $i -lt 40 ]; do echo $i > /brix/fs1/nd/x$i && i=$((i+1)); done "
                "&& sync && echo ok")
              .out,
            "ok\n");
  EXPECT_EQ(run("cd /brix/fs1/.snapshots/s2 && ls -R .").out, listing2);
  EXPECT_EQ(run("cd /brix/fs1/.snapshots/s2" + sums).out, before2);
  check(s1, listing, before);
  EXPECT_EQ(run("ls /brix/fs1/nd/.snapshots").out, "s2\n") << console();
  const std::string log = node->readVar("syslog.txt");
  EXPECT_FALSE(has(log, "Error code 116.")) << log;
}

// Two snapshots s1 < s2 of a file changed before and after each: every
// version reads as it was, a file never changed reads through both, and
// deleting the older snapshot leaves the newer one whole.
TEST_F(FuseSnapshotTest, EachOfTwoSnapshotsReadsItsOwnVersion)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const std::string bs = std::to_string(space("%S"));
  auto write = [&](const std::string &how) {
    return run("dd if=/dev/urandom of=/brix/fs1/f " + how + " conv=notrunc 2>/dev/null && sync && echo ok").out;
  };
  ASSERT_EQ(write("bs=" + bs + " count=3"), "ok\n");
  ASSERT_EQ(run("echo same > /brix/fs1/g && echo ok").out, "ok\n");
  const std::string v1 = sha("/brix/fs1/f"), g = sha("/brix/fs1/g");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(write("bs=4k count=1 seek=1"), "ok\n");
  ASSERT_EQ(write("bs=" + bs + " count=1 seek=2"), "ok\n");
  const std::string v2 = sha("/brix/fs1/f");
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(write("bs=4k count=1 seek=3"), "ok\n");
  ASSERT_EQ(write("bs=" + bs + " count=1"), "ok\n");
  const std::string v3 = sha("/brix/fs1/f");
  EXPECT_NE(v1, v2);
  EXPECT_NE(v2, v3);
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), v1) << console();
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s2/f"), v2);
  EXPECT_EQ(sha("/brix/fs1/f"), v3);
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/g"), g);
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s2/g"), g);
  EXPECT_EQ(run("ls /brix/fs1/.snapshots").out, "s1\ns2\n");
  RunResult r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s2/f"), v2) << console();
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s2/g"), g);
  EXPECT_EQ(sha("/brix/fs1/f"), v3);
}

// Three snapshots with changes between: deleting the middle one hands the
// oldest what it read through it (inode records and the blocks copied or
// moved into the deleted one), so the oldest and the newest read their
// own versions, before and after a remount; once every file and snapshot
// is gone, every block is free again.
TEST_F(FuseSnapshotTest, DeletingAMiddleSnapshotLeavesTheOlderOneWhole)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_TRUE(summaryFileMade());
  const long long empty = space("%f");
  const std::string bs = std::to_string(space("%S"));
  auto write = [&](const std::string &f, const std::string &how) {
    return run("dd if=/dev/urandom of=/brix/fs1/" + f + " " + how + " conv=notrunc 2>/dev/null && sync && echo ok").out;
  };
  ASSERT_EQ(write("f", "bs=" + bs + " count=3"), "ok\n");
  ASSERT_EQ(write("g", "bs=" + bs + " count=2"), "ok\n");
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo h > /brix/fs1/d/h && echo same > /brix/fs1/same && echo ok").out, "ok\n");
  const std::string sums = " && find . -path ./.snapshots -prune -o -type f -print0 | sort -z | xargs -0 sha256sum";
  auto state = [&](const std::string &dir) {
    return run("cd " + dir + " && ls -R ." + sums).out;
  };
  const std::string v1 = state("/brix/fs1");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  // Between s1 and s2: f's block 1 moves into s1, a piece of block 2 is
  // copied there; g, d/h and same are left alone (s1 reads them through
  // s2 later).
  ASSERT_EQ(write("f", "bs=" + bs + " count=1 seek=1"), "ok\n");
  ASSERT_EQ(write("f", "bs=4k count=1 seek=" + std::to_string(2 * space("%S") / 4096 + 1)), "ok\n");
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  // Between s2 and s3: every file changes or goes, new ones are made.
  ASSERT_EQ(write("f", "bs=" + bs + " count=1"), "ok\n");
  ASSERT_EQ(write("f", "bs=4k count=1 seek=" + std::to_string(2 * space("%S") / 4096 + 2)), "ok\n");
  ASSERT_EQ(write("g", "bs=4k count=1 seek=1"), "ok\n");
  ASSERT_EQ(write("g", "bs=" + bs + " count=1 seek=1"), "ok\n");
  ASSERT_EQ(run("rm /brix/fs1/d/h && echo new > /brix/fs1/d/new && truncate -s 2 /brix/fs1/same && echo ok").out,
            "ok\n");
  ASSERT_EQ(crsnapshot("s3").rc, 0) << console();
  ASSERT_EQ(write("g", "bs=" + bs + " count=2"), "ok\n");
  ASSERT_EQ(write("f", "bs=" + bs + " count=1 seek=2"), "ok\n");
  const std::string s1 = "/brix/fs1/.snapshots/s1";
  EXPECT_EQ(state(s1), v1) << console();
  const std::string s3 = state("/brix/fs1/.snapshots/s3"), active = state("/brix/fs1");
  RunResult r = delsnapshot("s2");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Delete snapshot s2 complete, err = 0\n")) << r.out;
  EXPECT_EQ(run("ls /brix/fs1/.snapshots").out, "s1\ns3\n");
  for (int round = 0; round < 2; round++)
  {
    SCOPED_TRACE(round == 0 ? "after the delete" : "after a remount");
    EXPECT_EQ(state(s1), v1) << console();
    EXPECT_EQ(state("/brix/fs1/.snapshots/s3"), s3);
    EXPECT_EQ(state("/brix/fs1"), active);
    ASSERT_EQ(unmount(), "") << console();
    ASSERT_EQ(mount("fs1").rc, 0) << console();
  }
  // Changes after the delete still reach the snapshots that need them.
  ASSERT_EQ(write("g", "bs=4k count=1"), "ok\n");
  EXPECT_EQ(state(s1), v1);
  EXPECT_EQ(run("rm -r /brix/fs1/f /brix/fs1/g /brix/fs1/d /brix/fs1/same && sync && echo ok").out, "ok\n");
  for (const char *s : {"s1", "s3"})
  {
    r = delsnapshot(s);
    EXPECT_EQ(r.rc, 0) << s << ": " << r.out << console();
  }
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_TRUE(eventually([&] { return space("%f") == empty; })) << space("%f") << " " << empty;
}

// Files past the first inode-file block (which holds the metadata files)
// and two snapshots with nothing changed between them, so that s1 reads
// every inode-file block through s2 once s2 has it; then, after s2: a piece of f (its inode changes, one block copied
// into s2), g's first block overwritten whole (moved into s2), a file
// removed and one appended to, `same` left alone.  *v1P: the listing and
// sums of s1's files, read (and cached) before and after the changes.
void FuseSnapshotTest::twoSnapshotsOverManyFiles(std::string *v1P)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const std::string bs = std::to_string(space("%S"));
  ASSERT_EQ(run("mkdir /brix/fs1/m && cd /brix/fs1/m && for i in $(seq 1 1100); do echo $i > $i; done && echo ok").out,
            "ok\n");
  ASSERT_EQ(writeRandom("f", "bs=" + bs + " count=3"), "ok\n");
  ASSERT_EQ(writeRandom("g", "bs=" + bs + " count=2"), "ok\n");
  ASSERT_EQ(run("echo same > /brix/fs1/same && echo ok").out, "ok\n");
  *v1P = treeState("/brix/fs1");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  EXPECT_EQ(treeState(kS1), *v1P) << console();
  ASSERT_EQ(writeRandom("f", "bs=4k count=1 seek=" + std::to_string(space("%S") / 4096 + 1)), "ok\n");
  ASSERT_EQ(writeRandom("g", "bs=" + bs + " count=1"), "ok\n");
  ASSERT_EQ(run("rm /brix/fs1/m/1099 && echo more >> /brix/fs1/m/1100 && sync && echo ok").out, "ok\n");
  EXPECT_EQ(treeState(kS1), *v1P) << console();
  EXPECT_EQ(treeState("/brix/fs1/.snapshots/s2"), *v1P) << console();
}

// Deleting s2 hands s1 what it read through s2 of files in many
// inode-file blocks: s1's files read their old bytes after the delete and
// a remount, changes after it copy into s1 itself, and once s1 goes too
// the check finds every block accounted for.
TEST_F(FuseSnapshotTest, DeletingASnapshotHandsTheOlderOneWhatItReadOfManyFiles)
{
  std::string v1;
  ASSERT_NO_FATAL_FAILURE(twoSnapshotsOverManyFiles(&v1));
  const std::string active = treeState("/brix/fs1");
  RunResult r = delsnapshot("s2");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Delete snapshot s2 complete, err = 0\n")) << r.out;
  EXPECT_EQ(treeState(kS1), v1) << console();
  EXPECT_EQ(treeState("/brix/fs1"), active);
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(treeState(kS1), v1) << console();
  ASSERT_EQ(writeRandom("f", "bs=4k count=1 seek=" + std::to_string(2 * space("%S") / 4096 + 1)), "ok\n");
  ASSERT_EQ(run("echo changed > /brix/fs1/same && rm /brix/fs1/m/1098 && sync && echo ok").out, "ok\n");
  EXPECT_EQ(treeState(kS1), v1) << console();
  r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  expectCleanCheck();
}

// The same delete stopped once s2 is emptied (BeingEmptied): after a
// remount s1's files, read afresh, read their old bytes through what s2
// handed over and on to the changed active files; a change then copies
// into s1, and the delete run again finishes.
TEST_F(FuseSnapshotTest, FilesReadPastASnapshotBeingEmptiedOfManyFiles)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  std::string v1;
  ASSERT_NO_FATAL_FAILURE(twoSnapshotsOverManyFiles(&v1));
  RunResult r = node->armTrigger("afterDeleteSnapshotStarted 0");
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)delsnapshot("s2");
  ASSERT_TRUE(has(lssnapshot().out, "\ns2                       2         DeleteRequired  ")) << lssnapshot().out;
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(treeState(kS1), v1) << console();
  ASSERT_EQ(writeRandom("g", "bs=4k count=1 seek=" + std::to_string(space("%S") / 4096 + 1)), "ok\n");
  ASSERT_EQ(run("echo changed > /brix/fs1/same && sync && echo ok").out, "ok\n");
  EXPECT_EQ(treeState(kS1), v1) << console();
  r = delsnapshot("s2");
  EXPECT_TRUE(has(r.out, "Delete snapshot s2 complete, err = 0")) << r.out << console();
  EXPECT_EQ(treeState(kS1), v1) << console();
  r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  expectCleanCheck();
}

// A file cache far smaller than the files of one inode-file block.
class FuseSnapshotSmallCacheTest : public FuseSnapshotTest
{
 protected:
  FuseSnapshotSmallCacheTest() { moreConfig = "maxFilesToCache 100\ntrace fs 1\n"; }
};

// s2 takes every inode-file block of the files (a mode change and an
// append in each after it) while s1 reads them through s2, and no file is
// read before s2 is deleted but the active ones right before: the blocks
// past the first go to s1 whole, their files refreshed one at a time,
// and s1 then reads its old modes, bytes and names, also after a
// remount.  (Locking every file of a block at once made the files it
// bound steal active ones, whose access times to write pushed their
// copies out of the very block.)
TEST_F(FuseSnapshotSmallCacheTest, DeletingASnapshotHandsWholeBlocksToAnOlderOneThatNeverReadThem)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/m && cd /brix/fs1/m && for i in $(seq 1 1100); do echo $i > $i; done && echo ok").out,
            "ok\n");
  // Names and modes: a snapshot's files count no blocks of the newer
  // version they read through.
  auto listing = [&](const std::string &dir) {
    return run("cd " + dir + "/m && ls -ln | tail -n +2 | sha256sum").out;
  };
  const std::string oldBytes = "for i in $(seq 1 1100); do [ \"$(cat $i)\" = $i ] || echo $i; done; echo end";
  const std::string v1 = listing("/brix/fs1");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(run("cd /brix/fs1/m && for i in $(seq 1 50 1100); do chmod 600 $i && echo x >> $i; done && rm 7 && "
                "sync && echo ok")
              .out,
            "ok\n");
  const std::string active = treeState("/brix/fs1");
  ASSERT_EQ(node->admin("trace clear").rc, 0);
  RunResult r = delsnapshot("s2");
  EXPECT_TRUE(has(r.out, "Delete snapshot s2 complete, err = 0\n")) << r.out << console();
  int whole = 0;
  std::string moves;
  for (const std::string &t : node->traceTexts({"PVXDeleteSnapshotBlock: block "}))
  {
    whole += has(t, " of snap 2 into snap 1, ") && !has(t, " 0 files") && has(t, " err 0") ? 1 : 0;
    moves += t + "\n";
  }
  EXPECT_GE(whole, 1) << moves;
  // No copy was read through a block it had lost, to a newer inode.
  std::string refused;
  for (const std::string &t : node->traceTexts({"readInodeRecord: "}))
    refused += has(t, " modified in snap ") ? t + "\n" : "";
  EXPECT_EQ(refused, "");
  EXPECT_EQ(listing(kS1), v1) << console();
  EXPECT_EQ(run(std::string("cd ") + kS1 + "/m && " + oldBytes).out, "end\n") << console();
  EXPECT_EQ(treeState("/brix/fs1"), active);
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(listing(kS1), v1) << console();
  EXPECT_EQ(run(std::string("cd ") + kS1 + "/m && " + oldBytes).out, "end\n") << console();
  r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  expectCleanCheck();
}

// A create stopped after its inode file is recorded leaves the record
// BeingAdded: the listing says it must be deleted, no other snapshot can
// be made until it is, and qxdelsnapshot removes it.
TEST_F(FuseSnapshotTest, AHalfMadeSnapshotBlocksTheNextUntilItIsDeleted)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  RunResult r = node->armTrigger("afterCreateSnapshotStarted 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  r = crsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_FALSE(has(r.out, "Creating snapshot.")) << r.out;
  EXPECT_TRUE(has(lssnapshot().out, "\ns1                       1         DeleteRequired  ")) << lssnapshot().out;
  r = crsnapshot("s2");
  EXPECT_NE(r.rc, 0) << r.out;  // 313, which the tool shows as 1
  EXPECT_TRUE(has(r.out, "Previous snapshot s1 is not valid and must be deleted before a new snapshot may be created."))
    << r.out;
  EXPECT_FALSE(has(r.out, "Quiescing")) << r.out;
  r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Delete snapshot s1 complete, err = 0")) << r.out;
  r = crsnapshot("s2");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(lssnapshot().out, "\ns2                       ")) << lssnapshot().out;
  EXPECT_TRUE(has(lssnapshot().out, " Valid ")) << lssnapshot().out;
}

// Names over 255 characters or with a '/' are refused before the count of
// arguments is looked at; a surplus argument after a good name is refused
// with the command-line message; a second snapshot of a name is refused;
// a full table is refused with no node touched.  None leaves a record.
// (The tool shows the too-few-arguments code 216 as 22.)
TEST_F(FuseSnapshotTest, BadNamesExtraArgumentsDuplicatesAndAFullTableAreRefused)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const std::string n255(255, 'a'), n256(256, 'b');
  struct Case
  {
    std::string args;
    int rc;
    std::string text;
  } cases[] = {
    {n256, 22, "Invalid argument"},
    {"a/b", 22, "Invalid argument"},
    {"/x extra", 22, "Invalid argument"},
    {"s1 extra", 22, "Too many arguments"},
    {"", 22, "Too few arguments"},
  };
  for (const Case &c : cases)
  {
    RunResult r = crsnapshot(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << ": " << r.out;
    EXPECT_TRUE(has(r.out, c.text)) << c.args << ": " << r.out;
    EXPECT_FALSE(has(r.out, "Quiescing")) << c.args << ": " << r.out;
  }
  RunResult r = crsnapshot(n255);
  EXPECT_EQ(r.rc, 0) << r.out << console();
  r = crsnapshot(n255);
  EXPECT_EQ(r.rc, 17) << r.out;
  EXPECT_TRUE(has(r.out, "Snapshot directory " + n255 + " already exists.")) << r.out;
  EXPECT_FALSE(has(r.out, "Quiescing")) << r.out;
  // 31 in all fill the table.
  r = run("i=2; while [ $i -le 31 ]; do " + TestNode::bin("qxcrsnapshot") +
          " fs1 s$i > /dev/null 2>&1 || { echo s$i fails; exit 1; }; i=$((i+1)); done; echo ok");
  ASSERT_EQ(r.out, "ok\n") << console();
  r = crsnapshot("s32");
  EXPECT_EQ(r.rc, 34) << r.out;
  EXPECT_TRUE(has(r.out, "File system \"fs1\" has a limit of 31 online snapshots.")) << r.out;
  EXPECT_FALSE(has(r.out, "Quiescing")) << r.out;
  // The refusals left nothing: 31 valid rows below the two header lines.
  r = lssnapshot();
  EXPECT_EQ(countOf(r.out, "\n"), 33u) << r.out;
  EXPECT_EQ(countOf(r.out, " Valid "), 31u) << r.out;
}

// qxlssnapshot -d: what each snapshot holds of its own, in KB.  Nothing
// right after the create; a block copied by a 4 KiB overwrite and blocks
// moved by whole-block overwrites count whole, the last block of a short
// file only with the subblocks it needs; a change after a second snapshot
// goes to that one only.  The metadata column counts the blocks of the
// snapshot's inode file.  Deleting both gives the space back.
void FuseSnapshotTest::checkUse(long long R)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const long long bs = space("%S");
  ASSERT_GT(bs, 0);
  const long long blockKB = bs / 1024, subKB = blockKB / 32;
  const long long fragKB = (5000 + subKB * 1024 - 1) / (subKB * 1024) * subKB;
  const std::string B = std::to_string(bs);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=" + B + " count=8 2>/dev/null && dd if=/dev/urandom "
                "of=/brix/fs1/g bs=1000 count=5 2>/dev/null && sync && echo ok").out,
            "ok\n");
  const long long before = space("%f");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  // The data and metadata of a snapshot's row.
  auto use = [&](const std::string &name) {
    RunResult r = lssnapshot(" -d");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    const size_t at = r.out.find("\n" + name + " ");
    if (at == std::string::npos)
      return std::make_pair(-1LL, -1LL);
    // The row's last two words.
    std::istringstream words(r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1));
    std::vector<long long> n;
    for (std::string w; words >> w;)
      n.push_back(atoll(w.c_str()));
    return n.size() < 2 ? std::make_pair(-2LL, -2LL) : std::make_pair(n[n.size() - 2], n.back());
  };
  RunResult r = lssnapshot(" -d");
  EXPECT_TRUE(has(r.out, "Snapshots in file system fs1: [data and metadata in KB]\n")) << r.out;
  EXPECT_TRUE(has(r.out, " Created                        Data  Metadata\n")) << r.out;
  const auto fresh = use("s1");
  EXPECT_EQ(fresh.first, 0);
  EXPECT_GT(fresh.second, 0);
  EXPECT_EQ(fresh.second % (R * blockKB), 0) << fresh.second;

  // One block copied by a 4 KiB write, two moved by whole-block writes.
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=4k count=1 conv=notrunc 2>/dev/null && dd if=/dev/zero "
                "of=/brix/fs1/f bs=" + B + " count=2 seek=4 conv=notrunc 2>/dev/null && sync && echo ok").out,
            "ok\n");
  // The first change of f also copied its inode's block, when that was
  // not the one the create copied.
  const auto changed = use("s1");
  EXPECT_EQ(changed.first, R * 3 * blockKB) << console();
  EXPECT_TRUE(changed.second == fresh.second || changed.second == fresh.second + R * blockKB) << changed.second;
  // g's only block is a fragment of 5000 bytes; its inode lies next to f's.
  ASSERT_EQ(run("printf x | dd of=/brix/fs1/g bs=1 seek=10 conv=notrunc 2>/dev/null && sync && echo ok").out, "ok\n");
  EXPECT_EQ(use("s1"), std::make_pair(R * (3 * blockKB + fragKB), changed.second));

  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=4k count=1 seek=" + std::to_string(bs / 4096 * 7) +
                " conv=notrunc 2>/dev/null && sync && echo ok").out,
            "ok\n");
  EXPECT_EQ(use("s2").first, R * blockKB) << console();
  EXPECT_EQ(use("s1").first, R * (3 * blockKB + fragKB));
  EXPECT_TRUE(has(lssnapshot(" -d -d").out, "Option '-d' specified more than once.")) << lssnapshot(" -d -d").out;

  ASSERT_EQ(delsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(delsnapshot("s1").rc, 0) << console();
  // Within a block of each replica while mounted (a freed fragment's
  // block counts free once the maps apply the free, which an unmount
  // does), and all of it after a mount again.
  EXPECT_TRUE(eventually([&] { return space("%f") >= before - R; })) << space("%f") << " " << before;
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(space("%f"), before);
}

TEST_F(FuseSnapshotTest, TheListWithUseShowsWhatEachSnapshotHoldsOfItsOwn)
{
  checkUse(1);
}

// Every replica counts, the last block's fragment too.
class FuseSnapshotReplicaTest : public FuseSnapshotTest
{
 protected:
  FuseSnapshotReplicaTest()
  {
    diskFiles = {"d1", "d2"};
    diskDescs = "d1:file::1;d2:file::2";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
};

TEST_F(FuseSnapshotReplicaTest, TheListWithUseCountsEveryReplica)
{
  checkUse(2);
}

// One copy of each block by default, up to two on two failure groups.
class FuseSnapshotOneCopyTest : public FuseSnapshotTest
{
 protected:
  FuseSnapshotOneCopyTest()
  {
    diskFiles = {"d1", "d2"};
    diskDescs = "d1:file::1;d2:file::2";
    createOptions = " -m 1 -M 2 -r 1 -R 2";
  }
};

// f's replication raised before s1 and left to a restripe; after s1 a
// reader keeps f open, its access time waiting in the cache, and the
// restripe gives f's blocks their second copies, which leaves f's inode
// and indirect block to write but changes nothing s1 reads.  The next
// sync (s2's) writes f's inode with the new access time: s1 shares that
// record, so it takes its own copy first and keeps the old time, and s2
// shows the new one.
TEST_F(FuseSnapshotOneCopyTest, TheSyncOfARestripedFileKeepsTheSnapshotsAccessTime)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=16 2>/dev/null && sync /brix/fs1/f && echo ok").out,
            "ok\n");
  const std::string sum = sha("/brix/fs1/f");
  RunResult r = run("timeout 120 " + TestNode::bin("qxchattr") + " -r 2 -I defer /brix/fs1/f 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  // The cached pages dropped: the reader's read reaches the daemon.
  const std::string old = "1000000000\n";
  ASSERT_EQ(run("touch -a -d @1000000000 /brix/fs1/f && dd if=/brix/fs1/f iflag=nocache count=0 status=none && "
                "echo ok")
              .out,
            "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  const std::string opened = "/var/brix/tmp/atime-opened", go = "/var/brix/tmp/atime-go",
                    out = "/var/brix/tmp/atime-out";
  run("mkdir -p /var/brix/tmp && rm -f " + opened + " " + go + " " + out);
  run("setsid sh -c \"exec 3< /brix/fs1/f && cat <&3 > /dev/null && touch " + opened + " && while [ ! -e " + go +
      " ]; do sleep 0.05; done; exec 3<&- && echo rc=0 > " + out + "\" < /dev/null > /dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return run("ls " + opened).rc == 0; })) << console();
  const std::string active = run("stat -c %X /brix/fs1/f").out;
  ASSERT_GT(atoll(active.c_str()), 1000000000LL);
  r = run("timeout 120 " + TestNode::bin("qxrestripefile") + " -r /brix/fs1/f 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  EXPECT_EQ(run("stat -c %X " + std::string(kS1) + "/f").out, old) << console();
  EXPECT_EQ(run("stat -c %X /brix/fs1/.snapshots/s2/f").out, active) << "the sync wrote the time";
  run("touch " + go);
  ASSERT_TRUE(eventually([&] { return run("cat " + out).out == "rc=0\n"; }));
  EXPECT_EQ(sha(std::string(kS1) + "/f"), sum);
  // What s1 keeps is on the disk, not only in the cache.
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %X " + std::string(kS1) + "/f").out, old) << console();
  EXPECT_EQ(run("stat -c %X /brix/fs1/f").out, active);
}

// The daemon killed with a snapshot half made: the next mount's manager
// recovery deletes the record and its inode file, says so on the console
// and gives every block back.
TEST_F(FuseSnapshotTest, AHalfMadeSnapshotIsDeletedByTheNextMountAfterTheDaemonsDeath)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=1M count=2 2>/dev/null && sync && echo ok").out, "ok\n");
  const long long before = space("%f");
  RunResult r = node->armTrigger("afterCreateSnapshotStarted 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_TRUE(has(lssnapshot().out, "\ns1                       1         DeleteRequired  ")) << lssnapshot().out;
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_TRUE(has(console(), "Snapshot s1 is being deleted before fs1 is mounted.\n")) << console();
  EXPECT_FALSE(has(lssnapshot().out, "s1 ")) << lssnapshot().out << console();
  EXPECT_TRUE(eventually([&] { return space("%f") == before; })) << space("%f") << " " << before;
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(space("%f"), before);
  r = crsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(lssnapshot().out, " Valid ")) << lssnapshot().out;
}

// The daemon stopped in a delete once the snapshot gave back its copies:
// the record waits, shown as DeleteRequired, for the delete command,
// which finishes it.  *beforeP: the free blocks before the snapshot.
void FuseSnapshotTest::deleteStoppedAfterEmptying(long long *beforeP)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=1M count=2 2>/dev/null && sync && echo ok").out, "ok\n");
  *beforeP = space("%f");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc 2>/dev/null && sync && echo ok").out, "ok\n");
  RunResult r = node->armTrigger("stopAfterDeleteSnapshotStarted 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)delsnapshot("s1");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_FALSE(has(console(), "Snapshot s1 is being deleted")) << console();
  EXPECT_TRUE(has(lssnapshot().out, "\ns1                       1         DeleteRequired  ")) << lssnapshot().out;
  r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Delete snapshot s1 complete, err = 0")) << r.out;
  EXPECT_FALSE(has(lssnapshot().out, "s1 ")) << lssnapshot().out;
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
}

// Every block comes back: the copies' blocks were freed in the records
// that destroyed them, which the replay after the daemon's death applies.
TEST_F(FuseSnapshotTest, ADeleteStoppedAfterEmptyingIsFinishedByTheCommand)
{
  long long before = -1;
  ASSERT_NO_FATAL_FAILURE(deleteStoppedAfterEmptying(&before));
  EXPECT_EQ(space("%f"), before);
}

// The daemon stopped in a delete at trigger, the record BeingDeleted
// (every node let go of the snapshot): the next mount's manager recovery,
// run before the mount reaches the module, says so on the console and
// finishes the delete; every block comes back once, and the check finds
// the file system clean.  Twice, the second over the blocks the first
// gave back.
void FuseSnapshotTest::deleteStoppedIsFinishedByTheNextMount(const std::string &trigger)
{
  // The console is the daemon's whole output, each start's after the last.
  const std::string says = "Snapshot s1 is being deleted before fs1 is mounted.\n";
  size_t said = 0;
  for (int round = 1; round <= 2; round++)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(mount("fs1").rc, 0);
    ASSERT_EQ(run("rm -f /brix/fs1/f && dd if=/dev/urandom of=/brix/fs1/f bs=1M count=2 2>/dev/null && "
                  "sync && echo ok").out,
              "ok\n");
    const std::string sum = sha("/brix/fs1/f");
    // The free space as a sum of full blocks and fragments: a free that
    // ends a block's last fragment moves a block between the two, which
    // statfs shows as one block more or less.
    Figures before;
    ASSERT_EQ(settle(&before), "") << console();
    ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
    // A copied block, so the snapshot holds data of its own.
    ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc 2>/dev/null && sync && echo ok").out,
              "ok\n");
    const std::string now = sha("/brix/fs1/f");
    RunResult r = node->armTrigger(trigger + " 0");
    if (has(r.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(r.rc, 0) << r.out;
    (void)delsnapshot("s1");
    ASSERT_NO_FATAL_FAILURE(killAndRemount());
    // The recovery may run beside the mount's answer.
    EXPECT_TRUE(eventually([&] { return countOf(console(), says) == said + 1; })) << console();
    said = countOf(console(), says);
    EXPECT_TRUE(eventually([&] { return !has(lssnapshot().out, "s1 "); })) << lssnapshot().out << console();
    EXPECT_FALSE(has(console(), "Error deleting snapshot")) << console();
    EXPECT_EQ(sha("/brix/fs1/f"), now);
    EXPECT_NE(now, sum);
    ASSERT_NO_FATAL_FAILURE(expectCleanCheck());
    ASSERT_EQ(unmount(), "") << console();
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    Figures after;
    ASSERT_EQ(settle(&after), "") << console();
    EXPECT_EQ(after.fullKB + after.fragKB, before.fullKB + before.fragKB) << before.text() << "\n" << after.text();
    EXPECT_LE(llabs(before.statfsFree - after.statfsFree), 1) << before.text() << "\n" << after.text();
    // A snapshot of the same name can be made again.
    r = crsnapshot("s1");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_TRUE(has(lssnapshot().out, " Valid ")) << lssnapshot().out;
    EXPECT_EQ(delsnapshot("s1").rc, 0) << console();
    ASSERT_EQ(unmount(), "") << console();
  }
}

TEST_F(FuseSnapshotTest, ADeleteStoppedOnceBeingDeletedIsFinishedByTheNextMount)
{
  deleteStoppedIsFinishedByTheNextMount("stopAfterSnapshotBeingDeleted");
}

// Stopped once the inode file is destroyed, before its record goes: the
// recovery removes the record without freeing the file's blocks again,
// and none is left owned by no file.
TEST_F(FuseSnapshotTest, ADeleteStoppedOnceItsInodeFileIsDestroyedIsFinishedByTheNextMount)
{
  deleteStoppedIsFinishedByTheNextMount("stopAfterSnapshotFileDestroyed");
}

// A directory of several directory blocks (each copied into the snapshot
// as the directory block it is, at most 32 KiB, before its first change):
// names removed and added over all of them leave the snapshot's listing
// and its files' contents as they were.
TEST_F(FuseSnapshotTest, ADirectoryOfManyBlocksKeepsEveryNameInTheSnapshot)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const std::string names = "$(seq -f /brix/fs1/d/name-%060g 1 1500)";
  ASSERT_EQ(run("mkdir /brix/fs1/d && for f in " + names + "; do echo $f > $f; done && sync && echo ok").out,
            "ok\n");
  const std::string listing = "cd /brix/fs1/d && ls -f | sort | sha256sum && cat $(ls | sort) | sha256sum";
  const std::string before = run(listing).out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  // Every tenth name goes, new ones come, and a file is rewritten.
  ASSERT_EQ(run("cd /brix/fs1/d && rm $(ls | awk \"NR % 10 == 1\") && for i in $(seq 1 300); do "
                "touch new-$i-$(printf %050d $i); done && echo changed > name-" +
                std::string(56, '0') + "1500 && sync && echo ok").out,
            "ok\n")
      << console();
  EXPECT_NE(run(listing).out, before);
  const std::string snap = "cd /brix/fs1/.snapshots/s1/d && ls -f | sort | sha256sum && cat $(ls | sort) | sha256sum";
  EXPECT_EQ(run(snap).out, before) << console();
  EXPECT_EQ(run("ls /brix/fs1/.snapshots/s1/d | wc -l").out, "1500\n");
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run(snap).out, before) << console();
}

// A resume that fails on the manager (the test point fails its own part
// once done) panics the file system there: the create says the nodes
// could not all be resumed and fails with 46; the next mount reads the
// files, and the snapshot, whose record was complete, reads as it was.
TEST_F(FuseSnapshotTest, AResumeThatFailsOnTheManagerPanicsTheFileSystem)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=4 2>/dev/null && sync && echo ok").out, "ok\n");
  const std::string sum = sha("/brix/fs1/f");
  RunResult r = node->armTrigger("failResumeHere 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  r = crsnapshot("s1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Resuming operations.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Unable to resume all nodes, rc=46\n")) << r.out;
  EXPECT_TRUE(eventually([&] { return has(console(), "File System fs1 unmounted by the system with return code 46"); }))
      << console();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(eventually([&] { return mount("fs1").rc == 0; })) << console();
  EXPECT_EQ(sha("/brix/fs1/f"), sum);
  EXPECT_TRUE(has(lssnapshot().out, "\ns1                       1         Valid  ")) << lssnapshot().out;
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), sum);
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc 2>/dev/null && sync && echo ok").out,
            "ok\n");
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), sum);
  EXPECT_EQ(delsnapshot("s1").rc, 0) << console();
}

// qxsnapdircmd -s: the snapshot link takes the name given, in every
// directory with -a; a name the root uses, '.', one with '/' or over 255
// characters is refused and leaves the name; -r keeps the name for the
// root alone, and -s with no name gives back the default.
TEST_F(FuseSnapshotTest, TheSnapshotLinkTakesTheNameGivenAndRefusesBadOnes)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo ok").out, "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  RunResult r = snapdircmd("-s .snaps -a");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string shown = "Snapshot directory for \"fs1\" is \".snaps\" ";
  EXPECT_EQ(snapdircmd("-q").out, shown + "(all directories)\n");
  EXPECT_EQ(run("ls /brix/fs1/.snaps 2>&1").out, "s1\n");
  EXPECT_EQ(run("ls /brix/fs1/d/.snaps 2>&1").out, "s1\n");
  EXPECT_EQ(run("ls -a1f /brix/fs1").out, ".\n..\nd\n.snaps\n");
  EXPECT_NE(run("ls /brix/fs1/.snapshots 2>&1").rc, 0);
  // (The tool shows 17 as EEXIST and 86 as ENAMETOOLONG.)
  const struct
  {
    std::string name;
    int rc;
  } refused[] = {{"d", EEXIST}, {".", EEXIST}, {"..", EEXIST}, {"a/b", EINVAL}, {std::string(256, 'n'), ENAMETOOLONG}};
  for (const auto &c : refused)
  {
    r = snapdircmd("-s " + c.name);
    EXPECT_EQ(r.rc, c.rc) << c.name << "\n" << r.out;
    EXPECT_EQ(snapdircmd("-q").out, shown + "(all directories)\n") << c.name;
  }
  r = snapdircmd("-r");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(snapdircmd("-q").out, shown + "(root directory only)\n");
  EXPECT_EQ(run("ls /brix/fs1/.snaps 2>&1").out, "s1\n");
  EXPECT_NE(run("ls /brix/fs1/d/.snaps 2>&1").rc, 0);
  r = snapdircmd("-s");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(snapdircmd("-q").out, "Snapshot directory for \"fs1\" is \".snapshots\" (root directory only)\n");
  EXPECT_EQ(run("ls /brix/fs1/.snapshots 2>&1").out, "s1\n");
  EXPECT_NE(run("ls /brix/fs1/.snaps 2>&1").rc, 0);
}

// qxsnaplatest: the name under which the link directory shows the newest
// snapshot, which follows each new snapshot; its refusals.
TEST_F(FuseSnapshotTest, TheLatestSnapshotEntryFollowsTheNewestSnapshot)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  auto latest = [&](const std::string &args) {
    return run("timeout 120 " + TestNode::bin("qxsnaplatest") + " fs1" + args + " 2>&1");
  };
  RunResult r = latest("");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "Latest snapshot directory entry in \"fs1\" is set to \"\"\n");
  ASSERT_EQ(run("echo one > /brix/fs1/f && sync && echo ok").out, "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  r = latest(" -s newest");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(latest(" -q").out, "Latest snapshot directory entry in \"fs1\" is set to \"newest\"\n");
  EXPECT_EQ(run("cat /brix/fs1/.snapshots/newest/f 2>&1").out, "one\n");
  ASSERT_EQ(run("echo two > /brix/fs1/f && sync && echo ok").out, "ok\n");
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  EXPECT_EQ(run("cat /brix/fs1/.snapshots/newest/f 2>&1").out, "two\n");
  EXPECT_EQ(run("cat /brix/fs1/.snapshots/s1/f 2>&1").out, "one\n");

  // (The tool shows 216 as 22, 17 as EEXIST and 86 as ENAMETOOLONG.)
  const std::string n256(256, 'n');
  struct
  {
    std::string args;
    int rc;
    std::string says;
  } cases[] = {
      {" -s .", EEXIST, "File exists"},
      {" -s ..", EEXIST, "File exists"},
      {" -s f", EEXIST, "File exists"},
      {" -s a/b", EINVAL, "Invalid argument"},
      {" -s " + n256, ENAMETOOLONG, ""},
      {" -q more", EINVAL, "Too many values specified for option '-q'."},
      {" -d more", EINVAL, "Too many values specified for option '-d'."},
      {" -s", EINVAL, "Required value for option '-s' is missing."},
      {" -x", EINVAL, "Usage: qxsnaplatest Device [-q | -d | -s snapLatestName ]"},
      {" -s a b c", EINVAL, "Too many arguments"},
  };
  for (const auto &c : cases)
  {
    r = latest(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.says)) << c.args << "\n" << r.out;
  }
  EXPECT_EQ(latest("").out, "Latest snapshot directory entry in \"fs1\" is set to \"newest\"\n");

  r = latest(" -d");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(latest("").out, "Latest snapshot directory entry in \"fs1\" is set to \"\"\n");
  EXPECT_TRUE(has(run("cat /brix/fs1/.snapshots/newest/f 2>&1").out, "No such file or directory"));
  EXPECT_EQ(run("cat /brix/fs1/.snapshots/s2/f 2>&1").out, "two\n");
}

// A file whose block map lies below its inode, in indirect blocks: the
// snapshot's copy gets indirect blocks of its own, every other pointer
// ditto, as blocks are copied or moved into it.  Its old bytes stay
// through 4 KiB and whole-block overwrites, an append and a truncate;
// deleting the snapshot gives every block back.
TEST_F(FuseSnapshotTest, AFileWithIndirectBlocksKeepsItsOldBytes)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const long long bs = space("%S");
  ASSERT_GT(bs, 0);
  const std::string B = std::to_string(bs);
  const long long before = space("%f");
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=" + B + " count=128 2>/dev/null && sync && echo ok").out, "ok\n");
  const std::string old = sha("/brix/fs1/f");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  const char *changes[] = {
      "dd if=/dev/zero of=/brix/fs1/f bs=4k count=1 conv=notrunc status=none",
      "dd if=/dev/zero of=/brix/fs1/f bs=4k count=1 seek=25000 conv=notrunc status=none",
      "dd if=/dev/zero of=/brix/fs1/f bs=4k count=3 seek=7000 conv=notrunc status=none",
      "dd if=/dev/zero of=/brix/fs1/f bs=1M count=1 oflag=append conv=notrunc status=none",
      "truncate -s 20M /brix/fs1/f",
  };
  for (const char *c : changes)
  {
    ASSERT_EQ(run(std::string(c) + " 2>&1 && sync && echo ok").out, "ok\n") << c << console();
    EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), old) << c << console();
  }
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=" + B + " count=4 seek=50 conv=notrunc status=none 2>&1 && sync && "
                "echo ok").out,
            "ok\n");
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), old) << console();
  EXPECT_EQ(run("stat -c %s /brix/fs1/.snapshots/s1/f").out, std::to_string(128 * bs) + "\n");
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), old) << console();
  RunResult r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("rm /brix/fs1/f && sync && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(space("%f"), before);
}

// Deleting a middle snapshot hands the older one what it reads through
// it, for a file with indirect blocks too; the listing with -d counts the
// copies' indirect blocks as metadata.
TEST_F(FuseSnapshotTest, DeletingAMiddleSnapshotHandsOverAFileWithIndirectBlocks)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const long long bs = space("%S");
  ASSERT_GT(bs, 0);
  const std::string B = std::to_string(bs);
  const long long before = space("%f");
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=" + B + " count=96 2>/dev/null && sync && echo ok").out, "ok\n");
  const std::string v1 = sha("/brix/fs1/f");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=4k count=1 seek=20000 conv=notrunc status=none && sync && echo ok")
                .out,
            "ok\n");
  const std::string v2 = sha("/brix/fs1/f");
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=" + B + " count=8 seek=10 conv=notrunc status=none && sync && "
                "echo ok").out,
            "ok\n");
  const std::string v3 = sha("/brix/fs1/f");
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), v1);
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s2/f"), v2);
  // Each copy counts, its indirect block of its own as well.
  RunResult r = lssnapshot(" -d");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.find(" err "), std::string::npos) << r.out;
  RunResult d = delsnapshot("s2");
  EXPECT_EQ(d.rc, 0) << d.out << console();
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), v1) << console();
  EXPECT_EQ(sha("/brix/fs1/f"), v3);
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(sha("/brix/fs1/.snapshots/s1/f"), v1) << console();
  d = delsnapshot("s1");
  EXPECT_EQ(d.rc, 0) << d.out << console();
  ASSERT_EQ(run("rm /brix/fs1/f && sync && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(space("%f"), before);
}

}  // namespace

namespace {

// A delete stopped once the newest snapshot s2 gave back its copies
// leaves it BeingEmptied: changes of the active files then push what is
// left of their copies in s2 out into s1 and copy into s1, so writes,
// removes and new files go on working and s1 keeps reading what it held;
// the delete run again finishes s2.
TEST_F(FuseSnapshotTest, ChangesWhileTheNewestSnapshotIsBeingEmptiedGoToTheOlderOne)
{
  changesWhileEmptied("afterDeleteSnapshotStarted");
}

// The same with the delete stopped before s2's files were handed down:
// the changes push the copies s2 still holds into s1 themselves.
TEST_F(FuseSnapshotTest, ChangesPushTheCopiesOfASnapshotStoppedBeforeItsFilesWent)
{
  changesWhileEmptied("beforeSnapshotFilesDiscarded");
}

// s2, newer than s1, left BeingEmptied while it holds the inode block of
// a (a's mode changed after s2, so a has a copy in s2 alone).  A file n
// made then in the same block copies its free record into s1 past s2
// (the listing with -d read every snapshot's records of the block, so
// the free inode's record is the one s1 keeps): s1 takes s2's block
// first rather than the active one, so it shows a as it was and no n,
// before and after a remount and once s2 is gone.
TEST_F(FuseSnapshotTest, AChangePastASnapshotBeingEmptiedLeavesTheOlderOneItsOtherCopies)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const std::string attrs = " && ls && stat -c %n:%a:%s a";
  ASSERT_EQ(run("cd /brix/fs1 && echo a > a && chmod 640 a && sync && echo ok").out, "ok\n");
  const std::string before = run("cd /brix/fs1" + attrs).out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(run("chmod 600 /brix/fs1/a && sync && echo ok").out, "ok\n");
  ASSERT_EQ(lssnapshot(" -d").rc, 0) << console();
  RunResult r = node->armTrigger("beforeSnapshotFilesDiscarded 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)delsnapshot("s2");
  ASSERT_TRUE(has(lssnapshot().out, "\ns2                       2         DeleteRequired  ")) << lssnapshot().out;
  ASSERT_EQ(run("echo n > /brix/fs1/n && chmod 700 /brix/fs1/n 2>&1 && sync && echo ok").out, "ok\n") << console();
  const std::string s1 = "cd /brix/fs1/.snapshots/s1";
  EXPECT_EQ(run(s1 + attrs).out, before) << console();
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run(s1 + attrs).out, before) << console();
  r = delsnapshot("s2");
  EXPECT_TRUE(has(r.out, "Delete snapshot s2 complete, err = 0")) << r.out << console();
  EXPECT_EQ(run(s1 + attrs).out, before) << console();
  EXPECT_EQ(run("cd /brix/fs1 && stat -c %n:%a:%s a n").out, "a:600:2\nn:700:2\n");
  EXPECT_EQ(delsnapshot("s1").rc, 0) << console();
}

// s2, newer than s1, left BeingEmptied while it holds the inode block of
// f and g (g's mode changed after s2).  A remove of f pushes f's copy
// out of s2 and hands the block to s1, whose copies of the block's files
// it then locks; a reader of s1's f holds its copy and waits for the
// active f on its way through the ditto addresses.  The hand-over, held
// after the move, is made before the remove locks f: the reader ends
// while it is held, then the remove; s1 reads its old bytes, and the
// delete of s2 finishes.
TEST_F(FuseSnapshotTest, AReaderOfTheOlderSnapshotAndAPushedRemoveBothEnd)
{
  readerBesidePushedChange("rm /brix/fs1/f");
}

// The same with a mode change, which takes the file's lock outside the
// namespace operations: the module asks the daemon for the file's write
// mode, and the inode is copied as the mode is granted.  The push goes
// before the mode is taken.
TEST_F(FuseSnapshotTest, AReaderOfTheOlderSnapshotAndAModeChangeBothEnd)
{
  readerBesidePushedChange("chmod 600 /brix/fs1/f");
}

void FuseSnapshotTest::readerBesidePushedChange(const std::string &change)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=64 2>/dev/null && echo g > /brix/fs1/g && sync && "
                "echo ok")
              .out,
            "ok\n");
  const std::string sum = sha("/brix/fs1/f");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  ASSERT_EQ(run("chmod 600 /brix/fs1/g && sync && echo ok").out, "ok\n");
  const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger ";
  RunResult r = run(trigger + "beforeSnapshotFilesDiscarded 0 2>&1");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)delsnapshot("s2");
  ASSERT_TRUE(has(lssnapshot().out, "\ns2                       2         DeleteRequired  ")) << lssnapshot().out;
  auto waiters = [&] { return run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out; };
  // The root's copy goes out of s2 first: a remove's change of the root
  // then hands nothing over.
  ASSERT_EQ(run("chmod 755 /brix/fs1 && sync && echo ok").out, "ok\n") << console();
  ASSERT_EQ(run(trigger + "holdSnapBlockRefresh 0").rc, 0) << console();
  // Each command in the background, its output then its status in a file
  // of its own once it ended.
  const std::string changeOut = "/var/brix/tmp/push-change", sumOut = "/var/brix/tmp/push-sum";
  auto background = [&](const std::string &cmd, const std::string &out) {
    run("rm -f " + out + " " + out + ".part; setsid sh -c \"" + cmd + " > " + out + ".part 2>&1; echo rc=\\$? >> " +
        out + ".part; mv " + out + ".part " + out + "\" < /dev/null > /dev/null 2>&1 &");
  };
  // The reader has s1's f open before the change starts, and reads once
  // the hand-over is held.
  const std::string opened = "/var/brix/tmp/push-opened", go = "/var/brix/tmp/push-go";
  run("rm -f " + opened + " " + go);
  background("exec 3< " + std::string(kS1) + "/f && touch " + opened + " && while [ ! -e " + go +
               " ]; do sleep 0.05; done; sha256sum <&3",
             sumOut);
  ASSERT_TRUE(eventually([&] { return run("ls " + opened).rc == 0; })) << run("cat " + sumOut).out;
  background(change, changeOut);
  const bool held = eventually([&] { return has(waiters(), "holdSnapBlockRefresh trigger"); });
  if (held)
    run("touch " + go);
  std::string seen;
  const bool readDuringHold = held && eventually([&] { return run("cat " + sumOut).out == sum + "rc=0\n"; });
  if (!readDuringHold)
    seen = waiters();
  EXPECT_EQ(run(trigger + "holdSnapBlockRefresh -1").rc, 0) << console();
  ASSERT_TRUE(held) << waiters() << console();
  EXPECT_TRUE(readDuringHold) << seen;
  const std::string ended = "cat " + changeOut + " " + sumOut + " 2>&1";
  ASSERT_TRUE(eventually([&] { return run(ended).out == "rc=0\n" + sum + "rc=0\n"; }))
    << run(ended).out << waiters() << console();
  EXPECT_EQ(sha(std::string(kS1) + "/f"), sum) << console();
  r = delsnapshot("s2");
  EXPECT_TRUE(has(r.out, "Delete snapshot s2 complete, err = 0")) << r.out << console();
  EXPECT_EQ(sha(std::string(kS1) + "/f"), sum) << console();
  EXPECT_EQ(run("ls /brix/fs1/.snapshots/s1").out, "f\ng\n");
  expectCleanCheck();
  EXPECT_EQ(sha(std::string(kS1) + "/f"), sum) << console();
  EXPECT_EQ(delsnapshot("s1").rc, 0) << console();
}

// The latest-snapshot entry's node is volatile (the name moves on to the
// next snapshot made, which invalidates it), as is the snapshot link
// directory's; a snapshot reached by its own name is not.  The module's
// nodes are read through its test hook, with a process in each directory
// so that the kernel keeps them.
TEST_F(FuseSnapshotTest, TheLatestSnapshotEntrysNodeIsVolatile)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  if (node->hook("nodeflags 3 0").rfind("ok ", 0) != 0)
    GTEST_SKIP() << "the module has no test hooks";
  ASSERT_EQ(run("echo one > /brix/fs1/f && sync && echo ok").out, "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  RunResult r = run("timeout 120 " + TestNode::bin("qxsnaplatest") + " fs1 -s newest 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string pids = "/var/brix/tmp/holders";
  ASSERT_EQ(run("rm -f " + pids + " && for d in s1 newest; do (cd /brix/fs1/.snapshots/$d && exec sleep 120) "
                ">/dev/null 2>&1 & echo $! >> " + pids + "; done && cat /brix/fs1/.snapshots/s1/f "
                "/brix/fs1/.snapshots/newest/f")
              .out,
            "one\none\n");
  EXPECT_EQ(node->hook("nodeflags 3 1"), "ok flags 0\n");
  EXPECT_EQ(node->hook("nodeflags 3 2"), "ok flags 2\n");
  EXPECT_EQ(node->hook("nodeflags 3 -2"), "ok flags 2\n");
  EXPECT_EQ(run("kill $(cat " + pids + ") && echo ok").out, "ok\n");
}

// The changed ranges of a file between two snapshots (KOVA_IREADX, played
// by the tests' control-device client): the blocks written in whole or in
// part between s1 and s2 are the ranges, an unchanged file has none, a
// file made after s1 is all data (or data and holes); a call names no
// more records than its buffer holds, 128 at most, and says where the
// next one starts.
TEST_F(FuseSnapshotTest, TheChangedRangesBetweenTwoSnapshotsAreTheBlocksWrittenBetweenThem)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  const long long bs = space("%S");
  const std::string B = std::to_string(bs);
  auto at = [&](long long blocks) { return std::to_string(blocks * bs); };
  const std::string dd = "dd if=/dev/urandom conv=notrunc status=none ";
  ASSERT_EQ(run("cd /brix/fs1 && " + dd + "of=f bs=" + B + " count=8 && " + dd + "of=u bs=" + B +
                " count=2 && " + dd + "of=grow bs=" + B + " count=2 && mkdir d && sync && echo ok")
              .out,
            "ok\n");
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(run("cd /brix/fs1 && " + dd + "of=f bs=" + B + " count=1 seek=2 && " + dd + "of=f bs=4k count=1 seek=" +
                std::to_string(5 * bs / 4096 + 1) + " && " + dd + "of=g bs=" + B + " count=2 && echo x >> g && " +
                "truncate -s " + at(4) + " h && " + dd + "of=h bs=4k count=1 seek=" + std::to_string(bs / 4096) +
                " && " + dd + "of=h bs=4k count=1 seek=" + std::to_string(3 * bs / 4096) + " && truncate -s " +
                at(260) + " many && for i in $(seq 1 2 259); do " + dd + "of=many bs=4k count=1 seek=$((i * " + B +
                " / 4096)) || exit 1; done && " + dd + "of=grow bs=" + B + " count=1 oflag=append && echo x >> grow && " +
                "sync && echo ok")
              .out,
            "ok\n");
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  auto ireadx = [&](const std::string &file, int prev, long long off, int outLen) {
    std::string ino = run("stat -c %i /brix/fs1/" + file).out;
    if (!ino.empty() && ino.back() == '\n')
      ino.pop_back();
    std::string o = run("timeout -k 5 60 " + TestNode::bin("kxclient") + " fattr /brix/fs1/" + file +
                        " r 49 ireadx " + ino + " 4294967295 2 " + std::to_string(prev) + " " + std::to_string(off) +
                        " " + std::to_string(outLen))
                      .out;
    // The result, the count, the next offset and the records.
    const size_t w = o.find(" word="), c = o.find(" count="), x = o.find(" written=");
    if (w == std::string::npos || c == std::string::npos || x == std::string::npos)
      return o;
    const size_t r = o.find(' ', x + 1);
    return o.substr(0, w) + o.substr(c, x - c) + (r == std::string::npos ? "\n" : o.substr(r));
  };
  const std::string ok = "result=0 errno=0 count=", end = " next=9223372036854775807";
  auto rec = [&](int hole, long long from, long long to) {
    return " [" + std::to_string(hole) + " " + std::to_string(from) + " " + std::to_string(to) + "]";
  };
  EXPECT_EQ(ireadx("f", 1, 0, 10000), ok + "2" + end + rec(0, 2 * bs, 3 * bs) + rec(0, 5 * bs, 6 * bs) + "\n")
    << console();
  EXPECT_EQ(ireadx("f", 1, 0, 20), ok + "1 next=" + at(5) + rec(0, 2 * bs, 3 * bs) + "\n");
  EXPECT_EQ(ireadx("f", 1, 5 * bs, 20), ok + "1" + end + rec(0, 5 * bs, 6 * bs) + "\n");
  EXPECT_EQ(ireadx("u", 1, 0, 10000), ok + "0" + end + "\n");
  // Past the older size only the newer version counts.
  EXPECT_EQ(ireadx("grow", 1, 0, 10000), ok + "1" + end + rec(0, 2 * bs, 3 * bs + 2) + "\n");
  // No older snapshot: all of f is data.
  EXPECT_EQ(ireadx("f", 0, 0, 10000), ok + "1" + end + rec(0, 0, 8 * bs) + "\n");
  EXPECT_EQ(ireadx("g", 1, 0, 10000), ok + "1" + end + rec(0, 0, 2 * bs + 2) + "\n");
  EXPECT_EQ(ireadx("h", 1, 0, 10000),
            ok + "4" + end + rec(1, 0, bs) + rec(0, bs, 2 * bs) + rec(1, 2 * bs, 3 * bs) + rec(0, 3 * bs, 4 * bs) + "\n");
  // 260 ranges, hole and data in turn: 128 a call.
  std::string first = ireadx("many", 1, 0, 10000);
  EXPECT_EQ(first.substr(0, first.find(" [")), ok + "128 next=" + at(128)) << first;
  EXPECT_NE(first.find(rec(1, 0, bs) + rec(0, bs, 2 * bs)), std::string::npos) << first;
  EXPECT_NE(first.find(rec(0, 127 * bs, 128 * bs) + "\n"), std::string::npos) << first;
  // A start inside a block, and a directory, are refused.
  EXPECT_EQ(ireadx("f", 1, 4096, 10000).substr(0, 21), "result=-1 errno=22 co");
  EXPECT_EQ(ireadx("d", 1, 0, 10000).substr(0, 21), "result=-1 errno=21 co");
}

void FuseSnapshotTest::changesWhileEmptied(const char *trigger)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=64k count=8 2>/dev/null && echo g > /brix/fs1/g && "
                "dd if=/dev/urandom of=/brix/fs1/h bs=64k count=2 2>/dev/null && sync && echo ok")
              .out,
            "ok\n");
  const std::string sums = run("cd /brix/fs1 && sha256sum f g h").out;
  ASSERT_EQ(crsnapshot("s1").rc, 0) << console();
  ASSERT_EQ(crsnapshot("s2").rc, 0) << console();
  // f's first block now lives in s2 alone; s1 reads it through s2.
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f bs=64k count=1 conv=notrunc 2>/dev/null && sync && echo ok").out,
            "ok\n");
  RunResult r = node->armTrigger(std::string(trigger) + " 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)delsnapshot("s2");
  ASSERT_TRUE(has(lssnapshot().out, "\ns2                       2         DeleteRequired  ")) << lssnapshot().out;
  const std::string changes =
    "dd if=/dev/zero of=/brix/fs1/f bs=64k count=2 seek=3 conv=notrunc 2>/dev/null && "
    "dd if=/dev/zero of=/brix/fs1/h bs=4k count=1 conv=notrunc 2>/dev/null && rm /brix/fs1/g && "
    "echo later > /brix/fs1/later && sync && echo ok";
  EXPECT_EQ(run(changes).out, "ok\n") << console();
  EXPECT_EQ(run("cd /brix/fs1/.snapshots/s1 && sha256sum f g h").out, sums) << console();
  r = delsnapshot("s2");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Delete snapshot s2 complete, err = 0")) << r.out;
  EXPECT_EQ(run("cd /brix/fs1/.snapshots/s1 && sha256sum f g h").out, sums) << console();
  EXPECT_EQ(run("ls /brix/fs1/.snapshots/s1").out, "f\ng\nh\n");
  r = delsnapshot("s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

// The extended attributes of a snapshot's files come from the snapshot's
// own copy of the attribute file: after the active files' attributes are
// changed, removed or added, and after a file without any gets some,
// each file under the snapshot reads and lists what it had when the
// snapshot was taken; none can be set there.
TEST_F(FuseSnapshotTest, ASnapshotsFilesKeepTheirExtendedAttributes)
{
  ASSERT_EQ(mount("fs1").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo a > /brix/fs1/f && echo b > /brix/fs1/d/g && echo c > /brix/fs1/plain && "
                "setfattr -n user.color -v blue /brix/fs1/f && setfattr -n user.size -v 42 /brix/fs1/f && "
                "setfattr -n user.deep -v yes /brix/fs1/d/g && setfattr -n user.dir -v 1 /brix/fs1/d && echo ok")
              .out,
            "ok\n");
  auto dump = [&](const std::string &path) {
    // Without the "# file:" line, which names the path.
    return run("getfattr -d -m - --absolute-names " + path + " 2>&1 | grep -v '^# file: '").out;
  };
  const std::vector<std::string> names = {"f", "d/g", "d", "plain"};
  std::vector<std::string> before;
  for (const std::string &n : names)
    before.push_back(dump("/brix/fs1/" + n));
  EXPECT_TRUE(has(before[0], "user.color=\"blue\"")) << before[0];
  RunResult r = crsnapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(dump("/brix/fs1/.snapshots/s1/" + names[i]), before[i]) << names[i] << console();
  ASSERT_EQ(run("setfattr -n user.color -v red /brix/fs1/f && setfattr -x user.size /brix/fs1/f && "
                "setfattr -n user.new -v 7 /brix/fs1/d/g && setfattr -n user.late -v x /brix/fs1/plain && echo ok")
              .out,
            "ok\n");
  EXPECT_TRUE(has(dump("/brix/fs1/f"), "user.color=\"red\"")) << dump("/brix/fs1/f");
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(dump("/brix/fs1/.snapshots/s1/" + names[i]), before[i]) << names[i] << console();
  EXPECT_EQ(run("getfattr --absolute-names --only-values -n user.color /brix/fs1/.snapshots/s1/f").out, "blue");
  EXPECT_TRUE(has(run("getfattr -n user.late /brix/fs1/.snapshots/s1/plain 2>&1").out, "No such attribute"));
  r = run("setfattr -n user.x -v 1 /brix/fs1/.snapshots/s1/f 2>&1");
  EXPECT_TRUE(has(r.out, "Read-only file system")) << r.out;
  // Read again by a new mount, nothing of them cached.
  ASSERT_EQ(unmount(), "") << console();
  ASSERT_EQ(mount("fs1").rc, 0);
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(dump("/brix/fs1/.snapshots/s1/" + names[i]), before[i]) << names[i] << console();
}

}  // namespace
