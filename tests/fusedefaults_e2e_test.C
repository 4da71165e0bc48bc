// What a new user meets first on a file system made with qxcrfs's
// defaults and mounted through FUSE: the limit on the number of files and
// its change with qxchfs -F, as df -i shows them; a mount right after an
// unmount.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseDefaultsTest : public FuseMountedTest
{
 protected:
  FuseDefaultsTest() : FuseMountedTest("fusedefaults") {}

  // Makes empty files DIR/fFIRST .. up to DIR/fLAST - 1 in one shell of
  // the node, until the first that fails: the number of files DIR holds
  // then.
  long made(const std::string &dir, long first, long last)
  {
    run("cd " + dir + " && i=" + std::to_string(first) + " && while [ $i -lt " + std::to_string(last) +
        " ] && (true > f$i) 2>/dev/null; do i=$((i+1)); done");
    return atol(run("ls " + dir + " | wc -l").out.c_str());
  }
  RunResult qxchfs(const std::string &args)
  {
    return run("timeout 60 " + TestNode::bin("qxchfs") + " fs1 " + args + " 2>&1");
  }
};

// The defaults give a small file system some ten thousand files, as its
// estimated average file size of 1 MiB asks; the create past them fails
// with "no space" and the console says why.  qxchfs -F raises the limit
// (rounded down to whole inode blocks) while mounted, df -i shows it at
// once, and the files past the old limit are made; a limit below the
// inodes the file system has is refused with the range it may take.
TEST_F(FuseDefaultsTest, TheInodeLimitIsReachedAndQxchfsRaisesIt)
{
  const long limit = space("%c");
  const long freeBefore = space("%d");
  ASSERT_GT(limit, 0);
  ASSERT_GT(freeBefore, 1000);
  ASSERT_LT(freeBefore, 20000) << "the defaults changed: the test fills the file system to its limit";
  ASSERT_EQ(run("mkdir /brix/fs1/d").rc, 0);
  const long first = made("/brix/fs1/d", 0, freeBefore + 100);
  // The directory took one inode.
  EXPECT_EQ(first, freeBefore - 1) << console();
  EXPECT_EQ(space("%d"), 0);
  EXPECT_TRUE(run("touch /brix/fs1/d/more 2>&1").contains("No space left on device"));
  EXPECT_TRUE(has(console(), "File system fs1 has no free inode: all " + std::to_string(limit) +
                                 " inodes, its maximum number, are in use (qxchfs -F raises the maximum).\n"))
      << console();

  RunResult low = qxchfs("-F 1000");
  EXPECT_EQ(low.rc, ERANGE) << low.out;
  EXPECT_TRUE(low.contains("Value '1000' for option '-F' is out of range.  Valid values are ")) << low.out;
  RunResult other = qxchfs("-m 3");
  EXPECT_EQ(other.rc, ERANGE) << other.out;
  EXPECT_TRUE(other.contains("Value '3' for option '-m' is out of range.  Valid values are 1 through 2.")) << other.out;
  EXPECT_EQ(space("%c"), limit);

  // 512-byte inodes, 512 to a block: 30,000 becomes 29,696.
  const long raised = 29696;
  RunResult up = qxchfs("-F 30000");
  ASSERT_EQ(up.rc, 0) << up.out << console();
  EXPECT_EQ(space("%c"), raised);
  EXPECT_TRUE(run("timeout 60 " + TestNode::bin("qxlsfs") + " fs1 -F").contains(" -F  29696 "));
  // Every inode of the old limit is in use.
  const long inUse = limit;
  EXPECT_EQ(space("%d"), raised - inUse);
  const long second = made("/brix/fs1/d", first, first + 5000) - first;
  EXPECT_EQ(second, 5000) << console();
  EXPECT_EQ(space("%d"), raised - inUse - 5000);
  // The limit holds across a mount again.
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(space("%c"), raised);
  EXPECT_EQ(run("ls /brix/fs1/d | wc -l").out, std::to_string(first + second) + "\n");
}

// An unmount returns once the kernel has let the mount go; the end of the
// mount behind it (the module's unmount, the daemon's) follows at once,
// and a mount that comes meanwhile waits for it: umount and mount.brix
// one right after the other, in one shell, work every time, and each
// mount serves what the one before it wrote.
TEST_F(FuseDefaultsTest, AMountRightAfterAnUnmountWorks)
{
  const std::string mountBrix = "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1";
  RunResult r = run("for i in $(seq 20); do umount /brix/fs1 || echo umount $i failed; " + mountBrix +
                    " || echo mount $i failed; echo $i > /brix/fs1/f$i || echo write $i failed; done 2>&1");
  EXPECT_EQ(r.out, "") << console() << node->hostLog();
  EXPECT_EQ(run("cat /brix/fs1/f1 /brix/fs1/f20").out, "1\n20\n");
}

}  // namespace
