// A daemon killed in the middle of a fileset link: the recovery log
// replays the link's compound record whole or not at all, and the
// manager's takeover settles the record left beingLinked from the root's
// "..": linked when ".." names the junction's directory, unlinked when it
// names the root itself.  The kill points are armed through the daemon's
// test commands (test trees only).
#include <gtest/gtest.h>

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

}  // namespace
