// The mounted file system through FUSE, end to end: a real cxihost in its
// own namespaces, the mount helper over the admin socket, a fake daemon
// mount helper program, and real stat, statfs and umount calls on the
// mount.  The module's own mount entries are not built yet: a mount
// through them fails and must leave nothing; a mount that succeeds is
// served by the layer's test entries (test builds only).
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

namespace {

bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

// The daemon's mount helper program as the host starts it: it keeps its
// arguments, and for the unknown device waits as a real helper waits for
// the daemon, until the host ends it.
const char kHelper[] =
    "#!/bin/sh\n"
    "[ \"$1\" = M:nosuchfs ] || exit 0\n"
    "trap 'echo ended >> /var/brix/helper.args; exit 1' TERM\n"
    "echo \"$# $1\" >> /var/brix/helper.args\n"
    // Read by the shell itself: a child it forks would see the mask the
    // shell holds while it forks, not the one it was started with.
    "while read -r k v; do case \"$k\" in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\" >> /var/brix/helper.args;; esac; done < /proc/$$/status\n"
    "touch /var/brix/helper.ready\n"
    "while :; do sleep 0.1; done\n";

class VfsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("vfs");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->writeVar("helper", kHelper, true));
    ASSERT_TRUE(node->startHost("--host-args '--mount-helper /var/brix/helper'"));
    ASSERT_EQ(node->exec("mkdir -p /var/brix/mnt").rc, 0);
  }
  void TearDown() override
  {
    // Whatever the test left mounted goes before the node stops.
    node->exec("umount -l /var/brix/mnt");
    node.reset();
  }

  RunResult mount(const std::string &dev, const std::string &opts = "")
  {
    return node->exec(TestNode::bin("mount.brix") + " " + dev + " /var/brix/mnt" +
                      (opts.empty() ? "" : " -o " + opts));
  }
  bool fuseMounted() { return node->exec("grep -c ' /var/brix/mnt .* fuse.brix ' /proc/self/mountinfo").out != "0\n"; }
  std::string mounts() { return node->admin("mounts").out; }
  std::string calls() { return node->admin("vfstest calls").out; }

  std::unique_ptr<TestNode> node;
};

TEST_F(VfsTest, AFailedMountLeavesNothingAndEndsTheHelper)
{
  // The module's mount entry answers "not supported".
  RunResult r = mount("fs1");
  EXPECT_EQ(r.rc, 32) << r.out;
  EXPECT_TRUE(r.contains("cannot mount fs1")) << r.out;
  EXPECT_FALSE(fuseMounted());
  EXPECT_FALSE(has(mounts(), "id ")) << mounts();
  EXPECT_TRUE(eventually([&] { return has(node->hostLog(), "mount helper"); }));

  // A helper still waiting for the daemon is ended when the mount fails
  // (the test entry fails once the helper is ready).
  ASSERT_EQ(node->admin("vfstest on").rc, 0);
  r = mount("nosuchfs");
  EXPECT_EQ(r.rc, 32) << r.out;
  EXPECT_TRUE(r.contains("No such device")) << r.out;
  EXPECT_TRUE(node->varShows("helper.args", "ended"));
  std::string args = node->readVar("helper.args");
  EXPECT_TRUE(has(args, "1 M:nosuchfs\n")) << args;
  // It starts with no standard signal blocked or ignored.
  for (const char *key : {"SigBlk:\t", "SigIgn:\t"})
  {
    size_t at = args.find(key);
    ASSERT_NE(at, std::string::npos) << args;
    EXPECT_EQ(strtoull(args.c_str() + at + strlen(key), nullptr, 16) & 0x7fffffffu, 0u) << key << args;
  }
  EXPECT_FALSE(fuseMounted());
  EXPECT_FALSE(has(mounts(), "id ")) << mounts();

  // Refused before anything starts: not a directory, blanks, no module.
  EXPECT_NE(node->exec(TestNode::bin("mount.brix") + " fs1 /var/brix/helper").rc, 0);
  EXPECT_TRUE(node->admin("mount fs1 relative -").contains("error 22"));
  EXPECT_TRUE(node->admin("mount fs,1 /var/brix/mnt -").contains("error 22"));
  ASSERT_EQ(node->admin("vfstest off").rc, 0);
  ASSERT_EQ(node->admin("unload").rc, 0);
  EXPECT_TRUE(node->admin("mount fs1 /var/brix/mnt -").contains("error 6 "));
  EXPECT_EQ(count(node->readVar("helper.args"), "M:"), 1);
}

TEST_F(VfsTest, AMountIsServedOnlyAfterTheModuleMountedItAndEndsAtUmount)
{
  ASSERT_EQ(node->admin("vfstest on").rc, 0);
  RunResult r = mount("fs1", "rw,noatime");
  ASSERT_EQ(r.rc, 0) << r.out << node->hostLog();
  EXPECT_TRUE(fuseMounted());
  std::string c = calls();
  // The options reach the module unparsed, with the device as their "dev"
  // item (a daemon started after a death remounts by it); the FUSE mount
  // came after the module's mount returned; the layer keeps the root's
  // reference.
  EXPECT_TRUE(has(c, "mount fs1 /var/brix/mnt [rw,noatime,dev=fs1] helper yes id -1 ro 0 served 0;")) << c;
  EXPECT_TRUE(has(c, "setmountinfo 0 drop 0;")) << c;

  // The root is node 1, shown with its own inode number.
  r = node->exec("stat -c '%i %F %a %h' /var/brix/mnt");
  EXPECT_EQ(r.out, "3 directory 755 2\n") << r.out;
  EXPECT_TRUE(has(calls(), "getattr root uid 0;"));
  r = node->exec("stat -f -c '%S %b %f %a %c %d %l' /var/brix/mnt");
  // Free blocks are never more than the total.
  EXPECT_EQ(r.out, "262144 1000 1000 1000 5000 4000 255\n") << r.out;
  // Another user's call comes with its own identity (asked of the layer
  // even though the kernel keeps the root's attributes).
  r = node->exec("setpriv --reuid 1000 --regid 1000 --clear-groups stat --cached=never -c %i /var/brix/mnt");
  EXPECT_EQ(r.out, "3\n") << r.out;
  EXPECT_TRUE(has(calls(), "getattr root uid 1;"));
  // A name in the root: its own node id and attributes.  Each lookup gives
  // a reference on the node; the table keeps one.  The kernel keeps a name
  // found in the root, which every caller may search: a second name of
  // the file (a link) is looked up while it holds the node.
  calls();
  for (const char *name : {"a", "a2", "a"})
  {
    r = node->exec(std::string("stat -c '%i %F %a' /var/brix/mnt/") + name);
    EXPECT_EQ(r.out, "20 regular empty file 644\n") << name << r.out;
  }
  r = node->exec("stat /var/brix/mnt/b");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.contains("No such file")) << r.out;
  c = calls();
  EXPECT_GE(count(c, "lookup a;"), 1) << c;
  EXPECT_EQ(count(c, "lookup a2;"), 1) << c;
  EXPECT_TRUE(has(c, "rele file, refs left 1;")) << c;
  EXPECT_FALSE(has(c, "refs left 0")) << c;
  // A listing goes to the module, which does not know the layer's own
  // mount: an error, never an empty directory.
  r = node->exec("ls /var/brix/mnt");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.contains("Stale file handle")) << r.out;

  // A second mount on the same directory is refused.
  r = mount("fs2");
  EXPECT_EQ(r.rc, 32);
  EXPECT_TRUE(r.contains("busy")) << r.out;
  // While mounted, the module stays loaded.
  EXPECT_NE(node->admin("unload").rc, 0);

  // The periodic sync calls the module's sync as the flush thread.
  ASSERT_EQ(node->admin("vfstest sync").rc, 0);
  EXPECT_TRUE(has(calls(), "syncfs kupdate 1;"));
  // Invalidations go out from the notifier thread.
  ASSERT_EQ(node->admin("vfstest inval 1 3").rc, 0);
  EXPECT_TRUE(eventually([&] { return has(mounts(), "queued 1 sent 1 failed 0"); })) << mounts();

  ASSERT_EQ(node->exec("umount /var/brix/mnt").rc, 0);
  EXPECT_TRUE(eventually([&] { return !has(mounts(), "id "); })) << mounts();
  EXPECT_FALSE(fuseMounted());
  // Unmount, then the root's release, then the end of the mount record.
  // The kernel's forgets or the end of the mount give back every node.
  c = calls();
  EXPECT_TRUE(has(c, "rele file, refs left 0;")) << c;
  EXPECT_TRUE(has(c, "rele root;finish;\n") || has(c, "rele root;rele file, refs left 0;finish;\n")) << c;
  EXPECT_LT(c.find("unmount force 0;"), c.find("rele root;")) << c;
  EXPECT_EQ(count(c, "unmount"), 1) << c;
  // The same directory mounts again; options that name the device keep
  // their own dev item.
  calls();
  ASSERT_EQ(mount("fs1", "dev=other:fs1").rc, 0);
  c = calls();
  EXPECT_TRUE(has(c, "mount fs1 /var/brix/mnt [dev=other:fs1] helper")) << c;
  EXPECT_EQ(node->exec("stat -c %i /var/brix/mnt").out, "3\n");
}

// A process that keeps its working directory in the mount; its pid.
pid_t keepMountInUse(TestNode &node)
{
  node.writeVar("user.pid", "");
  if (node.exec("sh -c 'cd /var/brix/mnt && { sleep 600 >/dev/null 2>&1 & echo $! > /var/brix/user.pid; }'").rc != 0)
    return -1;
  pid_t user = 0;
  if (!eventually([&] { return (user = atoi(node.readVar("user.pid").c_str())) > 0; }))
    return -1;
  std::string cwd = "/proc/" + std::to_string(user) + "/cwd";
  bool in = eventually([&] {
    char buf[256] = {};
    return readlink(cwd.c_str(), buf, sizeof(buf) - 1) > 0 && has(buf, "mnt");
  });
  return in ? user : -1;
}

TEST_F(VfsTest, TheDaemonsUnmountDetachesAndTheNextMountIsNotTouched)
{
  ASSERT_EQ(node->admin("vfstest on").rc, 0);
  ASSERT_EQ(mount("fs1").rc, 0);
  // A shell keeps the mount in use while the daemon unmounts it by force
  // (its cd has the kernel fetch the root's attributes for its check).
  pid_t user = keepMountInUse(*node);
  ASSERT_GT(user, 0);
  calls();
  ASSERT_TRUE(node->admin("vfstest unmount 1 1").contains("cxiUnmount 0"));
  EXPECT_EQ(calls(), "ok unmount force 1;\n");
  EXPECT_FALSE(fuseMounted());
  EXPECT_TRUE(has(mounts(), "state detached")) << mounts();
  // A new mount on the same directory; the old session is still served.
  ASSERT_EQ(mount("fs1").rc, 0);
  EXPECT_TRUE(fuseMounted());
  // The last user of the detached mount goes: only the old mount ends.
  EXPECT_TRUE(node->signalProcess(user, SIGTERM));
  EXPECT_TRUE(eventually([&] { return count(mounts(), "id ") == 1; })) << mounts();
  EXPECT_TRUE(fuseMounted());
  EXPECT_EQ(node->exec("stat -c %i /var/brix/mnt").out, "3\n");
}

}  // namespace

namespace {

TEST_F(VfsTest, TheDaemonsUnmountLeavesAnotherFileSystemOnTheDirectoryAlone)
{
  ASSERT_EQ(node->admin("vfstest on").rc, 0);
  ASSERT_EQ(mount("fs1").rc, 0);
  pid_t user = keepMountInUse(*node);
  ASSERT_GT(user, 0);
  // The mount left the name space by a user's lazy umount and something
  // else was mounted there; the daemon's unmount must not take that away.
  ASSERT_EQ(node->exec("umount -l /var/brix/mnt").rc, 0);
  ASSERT_EQ(node->exec("mount -t tmpfs other /var/brix/mnt").rc, 0);
  ASSERT_TRUE(has(node->admin("vfstest unmount 1 1").out, "cxiUnmount 0"));
  EXPECT_EQ(node->exec("grep -c ' /var/brix/mnt .* tmpfs other ' /proc/self/mountinfo").out, "1\n");
  EXPECT_TRUE(node->signalProcess(user, SIGTERM));
  EXPECT_TRUE(eventually([&] { return !has(mounts(), "id "); })) << mounts();
  node->exec("umount /var/brix/mnt");
}

}  // namespace
