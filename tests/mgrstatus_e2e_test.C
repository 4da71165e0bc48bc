// The status, remote unmount and page pool commands on one node with the
// real daemon: the manager and the mounting nodes shown, the bad input of
// each command refused with 22, a remote unmount of this node leaving its
// mount stale.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class MgrStatusTest : public FuseFsTest
{
 protected:
  MgrStatusTest() : FuseFsTest("mgrstatus") {}
  RunResult tool(const std::string &line) { return run("timeout 120 " + TestNode::bin(line) + " 2>&1"); }
};

const char *const kHeader = "File system fs1 is managed by node 127.0.0.1 and mounted on:\n";
const std::string kNodeLine = "\n  127.0.0.1       localhost ";

// The status of fs1 from its manager and through the cluster manager:
// the manager, this node's mount, the options and the disks; "-1" only
// says that the daemon runs.
TEST_F(MgrStatusTest, TheStatusShowsTheManagerAndTheMounts)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  for (const char *line : {"qxstatus fs1", "qxstatus"})
  {
    RunResult r = tool(line);
    EXPECT_EQ(r.rc, 0) << line << ": " << r.out;
    EXPECT_TRUE(r.contains(std::string("The file system daemon is running.\n\n") + kHeader + kNodeLine.substr(1)))
        << line << ": " << r.out;
    EXPECT_TRUE(r.contains("    Mount Options: rw,disks=d1:file;d2:file\n")) << line << ": " << r.out;
    EXPECT_TRUE(r.contains("    d1           ready         up           \n")) << line << ": " << r.out;
  }
  RunResult r = tool("qxstatus -1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "The file system daemon is running.\n");
}

// Bad input of the three commands: 22 with its message, nothing done.
TEST_F(MgrStatusTest, BadInputIsRefused)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  struct Case
  {
    const char *line;
    int rc;
    const char *text;
  };
  const Case cases[] = {
    {"qxunmount fs1 -n", 22, "argc = 3"},
    {"qxunmount fs1 -n a b", 22, "argc = 5"},
    {"qxunmount fs1 -x a", 22, "argc = 4"},
    {"qxchpool", 22, "Too few arguments specified.\nUsage: qxchpool [-s new_pagepool] [-h[elp]]\n"},
    {"qxchpool -s 4194303", 22, "Value '4194303' for option '-s' is out of range."},
    {"qxchpool -s 4M -s 4M", 22, "Usage: qxchpool"},
    {"qxchpool -s", 22, "Usage: qxchpool"},
    {"qxchpool -q", 22, "Option '-q' is incorrect.\nUsage: qxchpool"},
    {"qxchpool -h", 22, "Usage: qxchpool [-s new_pagepool] [-h[elp]]\n"},
    {"qxchpool -s 64M", 0, "Pool size changed to 65536K = 64.00M\n"},
  };
  for (const Case &c : cases)
  {
    RunResult r = tool(c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << ": " << r.out;
    EXPECT_TRUE(r.contains(c.text)) << c.line << ": " << r.out;
  }
  // Still mounted, still listed.
  EXPECT_TRUE(tool("qxstatus fs1").contains(kNodeLine)) << console();
}

// A remote unmount naming this node: its mount goes stale and the status
// lists no mount (2); a name that does not resolve is passed over.  The
// file system mounts again afterwards.
TEST_F(MgrStatusTest, ARemoteUnmountLeavesTheMountStale)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  RunResult r = tool("qxunmount fs1 -n nosuchnode,127.0.0.1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  r = run("ls /brix/fs1 2>&1");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.contains("Stale file handle")) << r.out;
  r = tool("qxstatus fs1");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_TRUE(r.contains(kHeader)) << r.out;
  EXPECT_FALSE(r.contains(kNodeLine)) << r.out;
  EXPECT_EQ(run("umount /brix/fs1 && echo ok").out, "ok\n");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_TRUE(tool("qxstatus fs1").contains(kNodeLine));
}

}  // namespace
