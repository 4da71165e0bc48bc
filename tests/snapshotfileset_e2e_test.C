// Fileset commands with snapshots present, on one node with the real
// daemon: every fileset command works after a snapshot was taken, and the
// snapshot goes on reading its files inside the filesets as they were
// (its own copy of each fileset record taken before the record changed);
// deleting the snapshots gives every block back.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class SnapshotFilesetTest : public FuseMountedTest
{
 protected:
  SnapshotFilesetTest() : FuseMountedTest("snapfileset") {}

  RunResult tool(const std::string &line) { return run("timeout 300 " + TestNode::bin("") + line + " 2>&1"); }
  // The names, kinds, sizes and modes below root, and the files' sums.
  std::string state(const std::string &root)
  {
    return run("cd " + root + " && find . -path ./.snapshots -prune -o -printf \"%p %y %s %m\\n\" | sort && "
               "find . -path ./.snapshots -prune -o -type f -print0 | sort -z | xargs -0 sha256sum")
      .out;
  }
  // Fileset f1 linked at /brix/fs1/f1 with files of its own.
  void makeFilesetWithFiles()
  {
    RunResult r = tool("qxcrfileset fs1 f1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    r = tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(run("mkdir /brix/fs1/f1/d && dd if=/dev/urandom of=/brix/fs1/f1/a bs=64k count=3 2>/dev/null && "
                  "echo b > /brix/fs1/f1/d/b && echo top > /brix/fs1/top && sync && echo ok")
                .out,
              "ok\n");
  }
  // The command's status and text: 0 and what it prints on success.
  void expectTool(const std::string &line, const std::string &text)
  {
    RunResult r = tool(line);
    ASSERT_EQ(r.rc, 0) << line << "\n" << r.out << console() << node->readVar("brixd.err");
    EXPECT_TRUE(has(r.out, text)) << line << "\n" << r.out;
  }
  // After the last snapshot and every file are gone, the check finds no
  // block owned by no file.
  void expectCleanCheck()
  {
    ASSERT_EQ(unmount(), "") << console();
    RunResult r;
    // A check right after the unmount may still find its entry in the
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

// A snapshot, then every fileset command: each one succeeds, and after
// each the snapshot reads what it held, the files of f1 among them (its
// record in the snapshot still shows f1 in use, even once f1 was renamed,
// unlinked and deleted in the active file system).
TEST_F(SnapshotFilesetTest, EveryFilesetCommandWorksAndTheSnapshotReadsAsItWas)
{
  ASSERT_NO_FATAL_FAILURE(makeFilesetWithFiles());
  const std::string before = state("/brix/fs1");
  RunResult r = tool("qxcrsnapshot fs1 s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(state("/brix/fs1/.snapshots/s1"), before);
  struct Step
  {
    const char *line;
    const char *text;
  };
  const Step steps[] = {
    {"qxcrfileset fs1 f2", "Fileset 'f2' created."},
    {"qxlinkfileset fs1 f2 -J /brix/fs1/f2", "Fileset 'f2' linked at '/brix/fs1/f2'."},
    {"qxchfileset fs1 f1 -j g1", "Fileset 'f1' changed."},
    {"qxunlinkfileset fs1 g1", "Fileset 'g1' unlinked."},
    {"qxunlinkfileset fs1 f2", "Fileset 'f2' unlinked."},
    {"qxdelfileset fs1 f2", "Fileset 'f2' deleted."},
    {"qxdelfileset fs1 g1 -f", "Fileset 'g1' deleted."},
  };
  for (const Step &s : steps)
  {
    SCOPED_TRACE(s.line);
    ASSERT_NO_FATAL_FAILURE(expectTool(s.line, s.text));
    EXPECT_EQ(state("/brix/fs1/.snapshots/s1"), before) << console();
  }
  EXPECT_EQ(run("ls /brix/fs1").out, "top\n");
  // The snapshot holds the deleted fileset, under the name it had then.
  r = tool("qxlsfileset fs1 -L");
  const size_t at = r.out.find("\n(f1) ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
  EXPECT_TRUE(has(line, " latest: ") && has(line, " s1 ")) << r.out;
  // The short form: deleted, at the path it had in the snapshot.
  r = tool("qxlsfileset fs1");
  EXPECT_TRUE(has(r.out, "\n(f1)                     Deleted   /brix/fs1/.snapshots/s1/f1")) << r.out;
  r = tool("qxdelsnapshot fs1 s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Delete snapshot s1 complete, err = 0")) << r.out;
  // With the snapshot gone nothing holds the record: it is empty.
  for (const char *list : {"qxlsfileset fs1", "qxlsfileset fs1 -L"})
  {
    r = tool(list);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.out, "\nroot ")) << list << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "(f1)") || has(r.out, "(NULL)") || has(r.out, "Deleted")) << list << "\n" << r.out;
  }
  ASSERT_EQ(run("rm /brix/fs1/top && echo ok").out, "ok\n");
  expectCleanCheck();
}

// Two snapshots with no fileset change between them, then the fileset
// deleted: only the newer one took a copy of the record.  Deleting the
// newer snapshot hands that copy down, so the older one still reads f1's
// files; deleting the older one then gives every block back.
TEST_F(SnapshotFilesetTest, DeletingTheNewerSnapshotHandsItsRecordsToTheOlder)
{
  ASSERT_NO_FATAL_FAILURE(makeFilesetWithFiles());
  const std::string before = state("/brix/fs1");
  for (const char *name : {"s1", "s2"})
  {
    RunResult r = tool(std::string("qxcrsnapshot fs1 ") + name);
    ASSERT_EQ(r.rc, 0) << r.out << console();
  }
  expectTool("qxunlinkfileset fs1 f1", "Fileset 'f1' unlinked.");
  expectTool("qxdelfileset fs1 f1 -f", "Fileset 'f1' deleted.");
  EXPECT_EQ(state("/brix/fs1/.snapshots/s1"), before) << console();
  EXPECT_EQ(state("/brix/fs1/.snapshots/s2"), before) << console();
  expectTool("qxdelsnapshot fs1 s2", "Delete snapshot s2 complete, err = 0");
  EXPECT_EQ(state("/brix/fs1/.snapshots/s1"), before) << console();
  // The older snapshot still needs the deleted fileset's record.
  const RunResult held = tool("qxlsfileset fs1 -L");
  EXPECT_TRUE(has(held.out, "\n(f1) ") && has(held.out, " latest:")) << held.out;
  // And the record the older one took stays when the newer one goes.
  RunResult r = tool("qxcrsnapshot fs1 s3");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  expectTool("qxcrfileset fs1 f3", "Fileset 'f3' created.");
  expectTool("qxdelsnapshot fs1 s3", "Delete snapshot s3 complete, err = 0");
  EXPECT_EQ(state("/brix/fs1/.snapshots/s1"), before) << console();
  expectTool("qxdelsnapshot fs1 s1", "Delete snapshot s1 complete, err = 0");
  r = tool("qxlsfileset fs1 -L");
  EXPECT_FALSE(has(r.out, "(f1)") || has(r.out, "(NULL)") || has(r.out, "latest:")) << r.out;
  expectTool("qxdelfileset fs1 f3", "Fileset 'f3' deleted.");
  ASSERT_EQ(run("rm /brix/fs1/top && echo ok").out, "ok\n");
  expectCleanCheck();
}

// A restore sets the fileset records back with the files: after f1 was
// renamed, unlinked and deleted, f2 linked and f3 made, the restored file
// system lists the filesets as the snapshot did and reads their files as
// they were; the fileset commands work on the restored records.
TEST_F(SnapshotFilesetTest, ARestoreSetsTheFilesetRecordsBackToTheSnapshots)
{
  ASSERT_NO_FATAL_FAILURE(makeFilesetWithFiles());
  ASSERT_NO_FATAL_FAILURE(expectTool("qxcrfileset fs1 f2 -t second", "Fileset 'f2' created."));
  const std::string before = state("/brix/fs1");
  const std::string listed = tool("qxlsfileset fs1").out;
  ASSERT_TRUE(has(listed, "\nf2 ")) << listed;
  RunResult r = tool("qxcrsnapshot fs1 s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const char *changes[] = {
    "qxchfileset fs1 f1 -j g1", "qxunlinkfileset fs1 g1", "qxdelfileset fs1 g1 -f",
    "qxlinkfileset fs1 f2 -J /brix/fs1/f2", "qxcrfileset fs1 f3", "qxlinkfileset fs1 f3 -J /brix/fs1/f3",
  };
  for (const char *c : changes)
  {
    r = tool(c);
    ASSERT_EQ(r.rc, 0) << c << "\n" << r.out << console();
  }
  ASSERT_EQ(run("echo later > /brix/fs1/f3/later && echo in > /brix/fs1/f2/in && sync && echo ok").out, "ok\n");
  ASSERT_NE(tool("qxlsfileset fs1").out, listed);
  ASSERT_EQ(unmount(), "") << console();
  r = tool("qxressnapshot fs1 s1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
  EXPECT_EQ(state("/brix/fs1"), before) << console();
  EXPECT_EQ(tool("qxlsfileset fs1").out, listed) << console();
  r = tool("qxlsfileset fs1 f2 -L");
  EXPECT_TRUE(has(r.out, " second\n")) << r.out;
  // The restored records take the commands as any.
  ASSERT_NO_FATAL_FAILURE(expectTool("qxunlinkfileset fs1 f1", "Fileset 'f1' unlinked."));
  ASSERT_NO_FATAL_FAILURE(expectTool("qxlinkfileset fs1 f1 -J /brix/fs1/f1", "Fileset 'f1' linked at '/brix/fs1/f1'."));
  EXPECT_EQ(state("/brix/fs1"), before) << console();
  ASSERT_NO_FATAL_FAILURE(expectTool("qxcrfileset fs1 f3", "Fileset 'f3' created."));
}

// A fileset linked inside an unlinked one, deleted while a snapshot holds
// it: its path is the one it had in the snapshot, where the unlinked
// fileset's root has no junction and shows as its name in angle brackets
// below the snapshot's root.
TEST_F(SnapshotFilesetTest, ADeletedFilesetBelowAnUnlinkedOneShowsItsPathInTheSnapshot)
{
  ASSERT_NO_FATAL_FAILURE(makeFilesetWithFiles());
  ASSERT_NO_FATAL_FAILURE(expectTool("qxcrfileset fs1 f2", "Fileset 'f2' created."));
  ASSERT_NO_FATAL_FAILURE(expectTool("qxlinkfileset fs1 f2 -J /brix/fs1/f1/d/f2", "linked"));
  ASSERT_EQ(run("echo in > /brix/fs1/f1/d/f2/in && sync && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(expectTool("qxunlinkfileset fs1 f1", "Fileset 'f1' unlinked."));
  RunResult r = tool("qxlsfileset fs1 f2");
  EXPECT_TRUE(has(r.out, "f2                       Linked    <f1>/d/f2")) << r.out;
  r = tool("qxcrsnapshot fs1 s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_NO_FATAL_FAILURE(expectTool("qxlinkfileset fs1 f1 -J /brix/fs1/f1", "linked"));
  ASSERT_NO_FATAL_FAILURE(expectTool("qxunlinkfileset fs1 f2", "Fileset 'f2' unlinked."));
  ASSERT_NO_FATAL_FAILURE(expectTool("qxdelfileset fs1 f2 -f", "Fileset 'f2' deleted."));
  r = tool("qxlsfileset fs1");
  EXPECT_TRUE(has(r.out, "\n(f2)                     Deleted   /brix/fs1/.snapshots/s1/<f1>/d/f2")) << r.out;
  EXPECT_TRUE(has(r.out, "\nf1                       Linked    /brix/fs1/f1")) << r.out;
  ASSERT_NO_FATAL_FAILURE(expectTool("qxdelsnapshot fs1 s1", "Delete snapshot s1 complete, err = 0"));
  r = tool("qxlsfileset fs1 -L");
  EXPECT_FALSE(has(r.out, "(f2)") || has(r.out, "(NULL)") || has(r.out, "latest:")) << r.out;
}

// A snapshot deletion that stopped once the snapshot was being deleted is
// finished by the manager's recovery after the restart, and the fileset
// kept as deleted for that snapshot alone goes with it.
TEST_F(SnapshotFilesetTest, ASnapshotDeletionFinishedByTheRecoveryEmptiesTheRecordItHeld)
{
  ASSERT_NO_FATAL_FAILURE(makeFilesetWithFiles());
  RunResult r = tool("qxcrsnapshot fs1 s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_NO_FATAL_FAILURE(expectTool("qxunlinkfileset fs1 f1", "Fileset 'f1' unlinked."));
  ASSERT_NO_FATAL_FAILURE(expectTool("qxdelfileset fs1 f1 -f", "Fileset 'f1' deleted."));
  r = tool("qxlsfileset fs1");
  ASSERT_TRUE(has(r.out, "\n(f1) ")) << r.out;
  r = node->armTrigger("stopAfterSnapshotBeingDeleted 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool("qxdelsnapshot fs1 s1");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_TRUE(eventually([&] { return !has(tool("qxlssnapshot fs1").out, "s1 "); })) << console();
  EXPECT_FALSE(has(console(), "Error deleting snapshot")) << console();
  EXPECT_TRUE(eventually([&] { return !has(tool("qxlsfileset fs1").out, "(f1)"); })) << tool("qxlsfileset fs1").out;
  r = tool("qxlsfileset fs1 -L");
  EXPECT_FALSE(has(r.out, "(NULL)") || has(r.out, "latest:")) << r.out;
  ASSERT_EQ(run("rm /brix/fs1/top && echo ok").out, "ok\n");
  expectCleanCheck();
}

}  // namespace
