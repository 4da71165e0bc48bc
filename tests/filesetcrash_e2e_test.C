// A daemon killed in the middle of a fileset create or link: the recovery
// log replays the compound records whole or not at all, and the manager's
// takeover settles the record left half done: a created one kept when its
// root directory exists, a linked one from the root's "..": linked when
// ".." names the junction's directory, unlinked when it names the root
// itself.  And the steps that fail on purpose: a root directory that
// cannot be made, a fileset linked inside one being deleted that cannot
// be unlinked.  The kill and failure points are armed through the
// daemon's test commands (test trees only).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FilesetCrashTest : public FuseMountedTest
{
 protected:
  FilesetCrashTest() : FuseMountedTest("filesetcrash") {}

  RunResult tool(const std::string &line) { return run("timeout 120 " + TestNode::bin("") + line + " 2>&1"); }
};

TEST_F(FilesetCrashTest, AKillDuringALinkLeavesTheJunctionWholeOrAbsent)
{
  struct Case
  {
    int pass;             // the stopLinkFileset check that stops the daemon
    bool linked;          // what the restarted file system shows
  } cases[] = {{1, false}, {3, true}};
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.pass);
    const std::string name = "k" + std::to_string(++n);
    ASSERT_EQ(tool("qxcrfileset fs1 " + name).rc, 0);
    const std::string before = run("stat -c %h /brix/fs1").out;
    RunResult arm = node->armTrigger("stopLinkFileset " + std::to_string(c.pass));
    if (has(arm.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(arm.rc, 0) << arm.out;
    (void)tool("qxlinkfileset fs1 " + name + " -J /brix/fs1/" + name);
    ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
    EXPECT_TRUE(has(node->readVar("brixd.err"), "Trigger point stopLinkFileset reached"))
        << node->readVar("brixd.err");
    ASSERT_NO_FATAL_FAILURE(killAndRemount());
    RunResult ls = tool("qxlsfileset fs1 " + name);
    ASSERT_EQ(ls.rc, 0) << ls.out << console();
    const std::string entry = run("ls /brix/fs1").out;
    if (c.linked)
    {
      EXPECT_TRUE(ls.contains("Linked    /brix/fs1/" + name)) << ls.out;
      EXPECT_TRUE(has(entry, name + "\n")) << entry;
      EXPECT_EQ(std::stoi(run("stat -c %h /brix/fs1").out), std::stoi(before) + 1);
      EXPECT_EQ(run("stat -c %i /brix/fs1/" + name + "/..").out, run("stat -c %i /brix/fs1").out);
    }
    else
    {
      EXPECT_TRUE(ls.contains("Unlinked  --")) << ls.out;
      EXPECT_FALSE(has(entry, name + "\n")) << entry;
      EXPECT_EQ(run("stat -c %h /brix/fs1").out, before);
      // The fileset links as if nothing had happened.
      RunResult ln = tool("qxlinkfileset fs1 " + name + " -J /brix/fs1/" + name);
      EXPECT_EQ(ln.rc, 0) << ln.out << console();
    }
  }
}

// The same for an unlink: stopped before its compound record is whole,
// the fileset is linked as before; stopped after the force, it is
// unlinked.
TEST_F(FilesetCrashTest, AKillDuringAnUnlinkLeavesTheJunctionWholeOrAbsent)
{
  struct Case
  {
    int pass;     // the stopUnlinkFileset check that stops the daemon
    bool linked;  // what the restarted file system shows
  } cases[] = {{1, true}, {3, false}};
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.pass);
    const std::string name = "u" + std::to_string(++n);
    ASSERT_EQ(tool("qxcrfileset fs1 " + name).rc, 0);
    ASSERT_EQ(tool("qxlinkfileset fs1 " + name + " -J /brix/fs1/" + name).rc, 0);
    ASSERT_EQ(run("echo x > /brix/fs1/" + name + "/a && echo ok").out, "ok\n");
    const std::string before = run("stat -c %h /brix/fs1").out;
    RunResult arm = node->armTrigger("stopUnlinkFileset " + std::to_string(c.pass));
    if (has(arm.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(arm.rc, 0) << arm.out;
    (void)tool("qxunlinkfileset fs1 " + name);
    ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
    ASSERT_NO_FATAL_FAILURE(killAndRemount());
    RunResult ls = tool("qxlsfileset fs1 " + name);
    ASSERT_EQ(ls.rc, 0) << ls.out << console();
    const std::string entry = run("ls /brix/fs1").out;
    if (c.linked)
    {
      EXPECT_TRUE(ls.contains("Linked    /brix/fs1/" + name)) << ls.out;
      EXPECT_EQ(run("cat /brix/fs1/" + name + "/a").out, "x\n");
      EXPECT_EQ(run("stat -c %h /brix/fs1").out, before);
    }
    else
    {
      EXPECT_TRUE(ls.contains("Unlinked  --")) << ls.out;
      EXPECT_FALSE(has(entry, name + "\n")) << entry;
      EXPECT_EQ(std::stoi(run("stat -c %h /brix/fs1").out), std::stoi(before) - 1);
      RunResult ln = tool("qxlinkfileset fs1 " + name + " -J /brix/fs1/" + name);
      EXPECT_EQ(ln.rc, 0) << ln.out << console();
      EXPECT_EQ(run("cat /brix/fs1/" + name + "/a").out, "x\n");
    }
  }
}

// A delete stopped after its record became beingDeleted is finished by
// running the command again.
TEST_F(FilesetCrashTest, AnInterruptedDeleteIsFinishedByTheNextOne)
{
  ASSERT_EQ(tool("qxcrfileset fs1 d").rc, 0);
  ASSERT_EQ(tool("qxlinkfileset fs1 d -J /brix/fs1/d").rc, 0);
  ASSERT_EQ(run("echo x > /brix/fs1/d/a && echo ok").out, "ok\n");
  ASSERT_EQ(tool("qxunlinkfileset fs1 d").rc, 0);
  RunResult arm = node->armTrigger("afterDeleteFileset 2");
  if (has(arm.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(arm.rc, 0) << arm.out;
  RunResult first = tool("qxdelfileset fs1 d -f");
  EXPECT_EQ(first.rc, EIO) << first.out;
  RunResult ls = tool("qxlsfileset fs1 d");
  EXPECT_TRUE(ls.contains("d                        Deleting")) << ls.out;
  RunResult again = tool("qxdelfileset fs1 d -f");
  EXPECT_EQ(again.rc, 0) << again.out << console();
  EXPECT_TRUE(again.contains("Fileset 'd' deleted.")) << again.out;
  EXPECT_FALSE(tool("qxlsfileset fs1").contains("\nd ")) << console();
}

// Killed before the root directory is logged, the fileset is gone after
// the restart; killed once it is, the takeover finishes the record: the
// fileset is there, unlinked, and links as any other.  The check finds
// nothing left over either way.
TEST_F(FilesetCrashTest, AKillDuringACreateLeavesTheFilesetWholeOrAbsent)
{
  struct Case
  {
    int pass;     // the stopCreateFileset check that stops the daemon
    bool made;    // what the restarted file system shows
  } cases[] = {{1, false}, {2, true}, {4, true}};
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.pass);
    const std::string name = "c" + std::to_string(++n);
    RunResult arm = node->armTrigger("stopCreateFileset " + std::to_string(c.pass));
    if (has(arm.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(arm.rc, 0) << arm.out;
    (void)tool("qxcrfileset fs1 " + name);
    ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
    EXPECT_TRUE(has(node->readVar("brixd.err"), "Trigger point stopCreateFileset reached"))
        << node->readVar("brixd.err");
    ASSERT_NO_FATAL_FAILURE(killAndRemount());
    RunResult ls = tool("qxlsfileset fs1");
    ASSERT_EQ(ls.rc, 0) << ls.out << console();
    EXPECT_EQ(ls.contains("\n" + name + " "), c.made) << ls.out;
    if (!c.made)
      continue;
    EXPECT_TRUE(ls.contains(name + std::string(24 - name.size(), ' ') + " Unlinked  --")) << ls.out;
    RunResult ln = tool("qxlinkfileset fs1 " + name + " -J /brix/fs1/" + name);
    ASSERT_EQ(ln.rc, 0) << ln.out << console();
    EXPECT_EQ(run("ls -a /brix/fs1/" + name + " && stat -c %a:%h /brix/fs1/" + name).out, ".\n..\n700:2\n");
  }
  ASSERT_EQ(unmount(), "") << console();
  RunResult check = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(check.rc, 0) << check.out;
  EXPECT_TRUE(check.contains("File system is clean.")) << check.out;
}

// A root directory that fails at its logging step leaves no fileset and
// no inode taken; the same name is created at once afterwards.
TEST_F(FilesetCrashTest, AFailedRootDirectoryLeavesNoFilesetAndNoInode)
{
  const std::string freeBefore = run("stat -f -c %d /brix/fs1").out;
  RunResult arm = node->armTrigger("afterCreateFileset 1");
  if (has(arm.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(arm.rc, 0) << arm.out;
  RunResult cr = tool("qxcrfileset fs1 f1");
  EXPECT_EQ(cr.rc, EIO) << cr.out << console();
  EXPECT_FALSE(cr.contains("created")) << cr.out;
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_FALSE(ls.contains("\nf1 ")) << ls.out;
  EXPECT_EQ(run("stat -f -c %d /brix/fs1").out, freeBefore);
  RunResult again = tool("qxcrfileset fs1 f1");
  ASSERT_EQ(again.rc, 0) << again.out << console();
  ASSERT_EQ(tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1").rc, 0);
  EXPECT_EQ(run("ls -a /brix/fs1/f1").out, ".\n..\n");
  ASSERT_EQ(unmount(), "") << console();
  RunResult check = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(check.rc, 0) << check.out;
}

// A fileset linked inside the one deleted that cannot be unlinked (its
// unlink fails at its logging step) is named, and the delete refuses as
// busy with nothing changed: both filesets keep their files, and the
// delete given again unlinks the inner one and finishes.
TEST_F(FilesetCrashTest, AnInnerFilesetThatCannotBeUnlinkedHoldsOffTheDelete)
{
  ASSERT_EQ(tool("qxcrfileset fs1 f1").rc, 0);
  ASSERT_EQ(tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1").rc, 0);
  ASSERT_EQ(tool("qxcrfileset fs1 inner").rc, 0);
  ASSERT_EQ(tool("qxlinkfileset fs1 inner -J /brix/fs1/f1/in").rc, 0);
  ASSERT_EQ(run("echo outer > /brix/fs1/f1/a && echo deep > /brix/fs1/f1/in/x && echo ok").out, "ok\n");
  ASSERT_EQ(tool("qxunlinkfileset fs1 f1").rc, 0);
  RunResult arm = node->armTrigger("afterUnlinkFileset 1");
  if (has(arm.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(arm.rc, 0) << arm.out;
  RunResult del = tool("qxdelfileset fs1 f1 -f");
  EXPECT_EQ(del.rc, EBUSY) << del.out << console();
  EXPECT_TRUE(del.contains("Failed to unlink fileset 'inner' from 'f1'.")) << del.out;
  EXPECT_TRUE(del.contains("Fileset 'f1' cannot be deleted while other filesets are linked to it.")) << del.out;
  EXPECT_FALSE(del.contains("Deleting user files")) << del.out;
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f1                       Unlinked  --")) << ls.out;
  EXPECT_TRUE(ls.contains("inner                    Linked ")) << ls.out;
  ASSERT_EQ(tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1").rc, 0);
  EXPECT_EQ(run("cat /brix/fs1/f1/a /brix/fs1/f1/in/x").out, "outer\ndeep\n");
  ASSERT_EQ(tool("qxunlinkfileset fs1 f1").rc, 0);
  RunResult again = tool("qxdelfileset fs1 f1 -f");
  ASSERT_EQ(again.rc, 0) << again.out << console();
  EXPECT_TRUE(again.contains("Fileset 'inner' unlinked from 'f1'.")) << again.out;
  EXPECT_TRUE(again.contains("Fileset 'f1' deleted.")) << again.out;
  ASSERT_EQ(tool("qxlinkfileset fs1 inner -J /brix/fs1/in").rc, 0);
  EXPECT_EQ(run("cat /brix/fs1/in/x").out, "deep\n");
}

// A file of the fileset that cannot be destroyed keeps the record: the
// delete fails naming it, the other files go, and the command given again
// finishes; no inode is left over and the check finds nothing.
TEST_F(FilesetCrashTest, AFileThatCannotBeDestroyedKeepsTheFilesetBeingDeleted)
{
  const std::string freeBefore = run("stat -f -c %d /brix/fs1").out;
  ASSERT_EQ(tool("qxcrfileset fs1 d").rc, 0);
  ASSERT_EQ(tool("qxlinkfileset fs1 d -J /brix/fs1/d").rc, 0);
  ASSERT_EQ(run("echo x > /brix/fs1/d/a && echo y > /brix/fs1/d/b && mkdir /brix/fs1/d/c && echo ok").out, "ok\n");
  ASSERT_EQ(tool("qxunlinkfileset fs1 d").rc, 0);
  RunResult arm = node->armTrigger("filesetDeleteFileFails 1");
  if (has(arm.out, "Unrecognized command") || has(arm.out, "not found"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(arm.rc, 0) << arm.out;
  RunResult first = tool("qxdelfileset fs1 d -f");
  EXPECT_EQ(first.rc, EIO) << first.out << console();
  EXPECT_TRUE(first.contains("1 files of fileset 'd' could not be deleted.")) << first.out;
  EXPECT_FALSE(first.contains("Fileset 'd' deleted.")) << first.out;
  RunResult ls = tool("qxlsfileset fs1 d");
  EXPECT_TRUE(ls.contains("d                        Deleting")) << ls.out;
  // The root and the one file left hold their inodes; the others are free.
  const long long freeInodes = atoll(freeBefore.c_str());
  EXPECT_TRUE(eventually([&] { return atoll(run("stat -f -c %d /brix/fs1").out.c_str()) == freeInodes - 2; }))
      << run("stat -f -c %d /brix/fs1").out << " free, before " << freeBefore;
  RunResult again = tool("qxdelfileset fs1 d -f");
  EXPECT_EQ(again.rc, 0) << again.out << console();
  EXPECT_TRUE(again.contains("Fileset 'd' deleted.")) << again.out;
  EXPECT_FALSE(tool("qxlsfileset fs1").contains("\nd ")) << console();
  EXPECT_TRUE(eventually([&] { return run("stat -f -c %d /brix/fs1").out == freeBefore; }))
      << run("stat -f -c %d /brix/fs1").out << " free, before " << freeBefore;
  ASSERT_EQ(unmount(), "") << console();
  RunResult check = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(check.rc, 0) << check.out;
}

}  // namespace
