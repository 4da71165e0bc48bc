// A mount through FUSE end to end with the real daemon: one node with two
// file disks, brixd, a file system made by qxcrfs, the mount helper
// mount.brix, and the system's own stat, stat -f, df and umount on the
// mount point.  The root's attributes come from the module's getattr on
// the daemon's cached root directory, the statfs from the module's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

namespace {

const long long kDiskBytes = 128LL << 20;

bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

class FuseMountTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    dir = "/tmp/kova-fusemount-" + std::to_string(getpid());
    runCommand("rm -rf " + dir + " && mkdir -p " + dir);
    for (const char *d : {"d1", "d2"})
    {
      std::string path = dir + "/" + d;
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, kDiskBytes), 0);
      close(fd);
    }
    node = std::make_unique<TestNode>("fusemount");
    ASSERT_TRUE(node->start("--disk " + dir + "/d1 --disk " + dir + "/d2"));
    ASSERT_TRUE(node->startHost());
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp /brix/fs1");
    // What the administration side keeps of fs1: its options and mount
    // point, and its device.
    node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                                   "printf 'rw,disks=d1:file;d2:file\\n/brix/fs1\\n' && exit 0\nexit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
    node->exec("mknod /dev/fs1 c 239 1");
    node->writeVar("etc/brix.cfg", "clustertype single\npagepool 64M\n");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    daemon = atoi(r.out.c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] { return has(console(), "brixd ready") || kill(daemon, 0) != 0; }));
    ASSERT_TRUE(has(console(), "brixd ready")) << console();
    r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\"");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  void TearDown() override
  {
    node->exec("umount -l /brix/fs1");
    if (daemon > 0)
      kill(daemon, SIGKILL);
    node.reset();
    runCommand("rm -rf " + dir);
  }

  RunResult run(const std::string &line) { return node->exec("sh -c '" + line + "' 2>&1"); }
  RunResult mount(const std::string &dev)
  {
    return run("timeout 120 " + TestNode::bin("mount.brix") + " " + dev + " /brix/fs1");
  }
  std::string console() { return node->readVar("brixd.out"); }
  bool fuseMounted() { return node->exec("grep -c \" /brix/fs1 .* fuse.brix \" /proc/self/mountinfo").out != "0\n"; }
  // The module's inode fetches and lookups sent to the daemon so far.
  std::string requestCounts()
  {
    std::string s = node->hook("lk stats");
    return "fetch " + field(s, "fetch") + " lookup " + field(s, "lookup");
  }

  std::string dir;
  std::unique_ptr<TestNode> node;
  int daemon = -1;
};

// The daemon mounts fs1 for the layer: the module makes the root's node
// from the cached root directory, so stat shows inode 3, a directory with
// the mode the format gave it, and a second stat needs no daemon request;
// statfs and df show the file system's geometry; umount ends the mount in
// the daemon and leaves no FUSE mount, and fs1 mounts again.  An unknown
// file system leaves no mount either.
TEST_F(FuseMountTest, TheDaemonsMountServesTheRootAndStatfsAndTheUnmountLeavesNothing)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  EXPECT_TRUE(fuseMounted());
  EXPECT_TRUE(has(node->admin("mounts").out, "dev fs1 dir /brix/fs1 state serving")) << node->admin("mounts").out;

  r = run("stat -c \"%i %F %a\" /brix/fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "3 directory 755\n");
  std::string before = requestCounts();
  r = run("stat -c \"%i %F\" /brix/fs1");
  EXPECT_EQ(r.out, "3 directory\n");
  EXPECT_EQ(requestCounts(), before);

  r = run("stat -f -c \"%S %b %f %a %l\" /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream in(r.out);
  long long bsize = 0, blocks = 0, bfree = -1, bavail = -1, namelen = 0;
  ASSERT_TRUE(in >> bsize >> blocks >> bfree >> bavail >> namelen) << r.out;
  EXPECT_GE(bsize, 16384) << r.out;
  // Two 128 MB disks.
  EXPECT_GT(blocks, 0) << r.out;
  EXPECT_LE(blocks * bsize, 2 * kDiskBytes) << r.out;
  EXPECT_LE(bfree, blocks);
  EXPECT_EQ(bavail, bfree);
  EXPECT_EQ(namelen, 255);
  r = run("df -k /brix/fs1 | tail -1");
  std::istringstream dfLine(r.out);
  std::string dev;
  long long kblocks = 0;
  EXPECT_TRUE(dfLine >> dev >> kblocks) << r.out;
  EXPECT_EQ(dev, "fs1");
  EXPECT_EQ(kblocks, blocks * bsize / 1024) << r.out;

  // New attributes of the root reach the kernel as an invalidation of the
  // node, sent by the notifier.
  r = node->admin("vfstest update 1 1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(eventually([&] { return has(node->admin("mounts").out, "queued 1 sent 1 failed 0"); }))
    << node->admin("mounts").out;
  EXPECT_NE(node->admin("vfstest update 1 99").rc, 0);

  // A second mount on the same point is refused and changes nothing.
  EXPECT_NE(mount("fs1").rc, 0);
  EXPECT_EQ(run("stat -c %i /brix/fs1").out, "3\n");

  r = run("timeout 60 umount /brix/fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(eventually([&] { return has(console(), "Command: err 0: unmount fs1"); })) << console();
  EXPECT_FALSE(fuseMounted());
  // The layer ends the mount once the kernel's session has gone.
  EXPECT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;

  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("stat -c \"%i %F\" /brix/fs1").out, "3 directory\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
  EXPECT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;

  r = mount("nosuchfs");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_FALSE(fuseMounted());
  EXPECT_FALSE(has(node->admin("mounts").out, "id ")) << node->admin("mounts").out;
}

// Every access question comes to the module, which answers from the
// root's mode 755: as uid 1000 with no groups the root may be read and
// searched, not written; root may write it.
TEST_F(FuseMountTest, AccessFollowsTheRootsMode)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  // F_OK, R_OK, W_OK, X_OK, R_OK|X_OK, W_OK|X_OK.
  const std::string probe =
    "/usr/bin/python3 -c \"import os, sys; print(*(int(os.access(sys.argv[1], m)) for m in (0, 4, 2, 1, 5, 3)))\" /brix/fs1";
  r = run("setpriv --reuid=1000 --regid=1000 --clear-groups " + probe);
  EXPECT_EQ(r.out, "1 1 0 1 1 0\n");
  r = run(probe);
  EXPECT_EQ(r.out, "1 1 1 1 1 1\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A name longer than 255 bytes is refused by the layer before the module
// or the daemon hears of it.
TEST_F(FuseMountTest, ATooLongNameIsRefusedBeforeAnyRequest)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  std::string before = requestCounts();
  for (size_t len : {256, 1000})
  {
    r = run("stat /brix/fs1/" + std::string(len, 'a'));
    EXPECT_NE(r.rc, 0);
    EXPECT_TRUE(has(r.out, "File name too long")) << len << ": " << r.out;
  }
  EXPECT_EQ(requestCounts(), before);
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A lookup searches the directory's blocks, fetched through the daemon:
// a name the fresh root does not hold is not there, for root and for
// uid 1000, which may search the 755 root.
TEST_F(FuseMountTest, LookupOfAMissingNameIsNoSuchFile)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  for (const std::string as : {std::string(), std::string("setpriv --reuid=1000 --regid=1000 --clear-groups ")})
    for (const std::string &name : {std::string("nosuch"), std::string("a"), std::string(255, 'b')})
    {
      r = run(as + "stat /brix/fs1/" + name);
      EXPECT_NE(r.rc, 0) << name;
      EXPECT_TRUE(has(r.out, "No such file or directory")) << as << name << ": " << r.out << node->hostLog();
    }
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

}  // namespace
