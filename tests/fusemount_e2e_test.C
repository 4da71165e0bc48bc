// A mount through FUSE end to end with the real daemon: one node with two
// file disks, brixd, a file system made by qxcrfs, the mount helper
// mount.brix, and the system's own stat, stat -f, df and umount on the
// mount point.  The root's attributes come from the module's getattr on
// the daemon's cached root directory, the statfs from the module's.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cxi/FuseWorkers.h"
#include "tests/support/FuseFsTest.h"
#include "tests/support/ThreadState.h"

namespace {

class FuseMountTest : public FuseFsTest
{
 protected:
  FuseMountTest() : FuseFsTest("fusemount") {}

  static constexpr int kStatLoops = 4;
  // Every caller parked at the gate holds a FUSE worker, and one more must
  // be reading for the kernel's interrupts: the stat loops, the two probes
  // and the layer's periodic sync all fit.
  static_assert(kStatLoops + 2 + 1 < cxi::FuseWorkerCount::kMax);

  // fs1 mounted with files f0 to fN, kStatLoops processes looping on the
  // stat of one each until /var/brix/tmp/stop exists (loop i counts its
  // stats in tmp/nI, failures go to tmp/errs, each says done in tmp/ended
  // at its end), and every loop has done one; sg: the kernel form of fs1's
  // stripe group.  Every caller must be able to reach the gate: the kernel
  // sends one lookup at a time in a directory (this mount takes no parallel
  // lookups), and a caller behind one parked there waits in the kernel.  So
  // each loop opens its file once and stats the open file, through
  // /proc/self/fd (no lookup on the mount), asking for attributes from the
  // file system every time (not the kernel's cached ones): a getattr, which
  // waits for no other caller.
  void startStatLoops()
  {
    ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
    for (int i = 0; i < kStatLoops; i++)
      ASSERT_EQ(run("printf abc > /brix/fs1/f" + std::to_string(i) + " && echo ok").out, "ok\n");
    sg = field(node->hook("mnt show 100"), "sg");
    ASSERT_FALSE(sg.empty()) << node->hook("mnt show 100");
    for (int i = 0; i < kStatLoops; i++)
      run("setsid sh -c \"exec 3< /brix/fs1/f" + std::to_string(i) +
          "; n=0; while [ ! -e /var/brix/tmp/stop ]; do stat -L --cached=never -c %s /proc/self/fd/3 > /dev/null "
          "|| echo err >> /var/brix/tmp/errs; n=\\$((n+1)); echo \\$n > /var/brix/tmp/t" + std::to_string(i) +
          " && mv /var/brix/tmp/t" + std::to_string(i) + " /var/brix/tmp/n" + std::to_string(i) +
          "; done; echo done >> /var/brix/tmp/ended\" > /dev/null 2>&1 < /dev/null &");
    ASSERT_TRUE(eventually([&] { return allAbove(std::vector<long>(kStatLoops, 0)); }));
  }
  // The stats each loop has done.
  std::vector<long> statCounts()
  {
    std::vector<long> c;
    for (int i = 0; i < kStatLoops; i++)
      c.push_back(atol(node->readVar("tmp/n" + std::to_string(i)).c_str()));
    return c;
  }
  bool allAbove(const std::vector<long> &floor)
  {
    std::vector<long> now = statCounts();
    for (int i = 0; i < kStatLoops; i++)
      if (now[i] <= floor[i])
        return false;
    return true;
  }
  // Stops the loops; true once all have ended.
  bool stopStatLoops()
  {
    run("touch /var/brix/tmp/stop");
    return eventually([&] { return countOf(node->readVar("tmp/ended"), "done\n") == kStatLoops; });
  }
  // The daemon's own quiesce or resume of fs1 (kernel call 110 or 111 on
  // a daemon thread, which passes the gate): true once the daemon's output
  // shows the call returned 0.
  bool daemonCall(const std::string &what)
  {
    const std::string said = what + " fs1 returns 0";
    const size_t before = countOf(console(), said);
    RunResult r = run("timeout 120 " + TestNode::bin("msgtool") + " debug test " + what + " fs1");
    return r.rc == 0 && eventually([&] { return countOf(console(), said) > before; });
  }
  // The layer's periodic sync may park beside the stats.
  bool parkedAtLeast(long n)
  {
    return eventually([&] { return atol(field(node->hook("sg show " + sg), "parked").c_str()) >= n; });
  }

  // /proc/PID/FILE whole, "" when it cannot be read.
  static std::string readProcFile(int pid, const char *file)
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Whether process `pid` sleeps interruptibly in a stat: on this mount,
  // waiting for the layer's answer (a caller held in the kernel before its
  // request reaches the layer sleeps uninterruptibly).
  static bool waitsForAStat(int pid)
  {
    const KernelThreadState s = kernelProcessState(pid);
    return s.state == 'S' && (s.call == SYS_newfstatat || s.call == SYS_statx || s.call == SYS_stat ||
                              s.call == SYS_lstat);
  }
  // The device number the kernel gives the topmost mount at `point` in
  // `mountinfo`, as it names its FUSE connections: (major << 20) | minor,
  // read from the mount table as the host reads it.  stat's st_dev is the
  // C library's encoding instead, which differs from it once the minor is
  // past 255.  -1 when nothing is mounted there.
  static long kernelDevice(const std::string &mountinfo, const std::string &point)
  {
    long dev = -1;
    std::istringstream in(mountinfo);
    for (std::string line; std::getline(in, line);)
    {
      std::istringstream l(line);
      std::string id, parent, devno, root, at;
      unsigned long major = 0, minor = 0;
      char colon = 0;
      if (!(l >> id >> parent >> devno >> root >> at) || at != point)
        continue;
      std::istringstream d(devno);
      dev = -1;
      if (d >> major >> colon >> minor && colon == ':')
        dev = static_cast<long>(major << 20 | minor);
    }
    return dev;
  }

  std::string sg;
};

// The daemon mounts fs1 for the layer: the module makes the root's node
// from the cached root directory, so stat shows inode 3, a directory with
// the mode the format gave it, and a second stat needs no daemon request;
// statfs and df show the file system's geometry; umount ends the mount in
// the daemon and leaves no FUSE mount, and fs1 mounts again.  An unknown
// file system leaves no mount either.
// A restricted mount ("-o rs") is read-only, and the stripe group's dump
// names its mode; the next ordinary mount is a read-write one again.
TEST_F(FuseMountTest, ARestrictedMountIsReadOnlyAndTheStripeGroupNamesItsMode)
{
  const std::string dump = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump stripe";
  RunResult r = run("timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 -o rs 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  std::string stripe = run(dump).out;
  EXPECT_TRUE(has(stripe, "  Is mounted at this node in RS mode\n")) << stripe;
  EXPECT_EQ(run("ls /brix/fs1 >/dev/null && echo ok").out, "ok\n");
  RunResult w = run("echo y > /brix/fs1/new 2>&1");
  EXPECT_NE(w.rc, 0) << w.out;
  EXPECT_TRUE(has(w.out, "Read-only file system")) << w.out;
  // The sync of a file system mounted in restricted mode has nothing to
  // write and succeeds.
  EXPECT_EQ(run("sync -f /brix/fs1 && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "");
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  stripe = run(dump).out;
  EXPECT_TRUE(has(stripe, "  Is mounted at this node in RW mode\n")) << stripe;
  EXPECT_EQ(run("echo y > /brix/fs1/new && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "");
}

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
  // The kernel's mount information names the home cluster: the daemon's
  // own (id 1 unless configured), low word first.
  r = node->kxclient("mountinfo 100");
  EXPECT_TRUE(has(r.out, "result=0 readonly=0 ") && has(r.out, " cluster=1:0 mountpoint=")) << r.out;
  // The kernel's FUSE connection of the mount, named by the kernel's own
  // device number (the connections' file system mounted in the node when
  // it is not).
  const std::string conns = "/sys/fs/fuse/connections";
  r = run("mountpoint -q " + conns + " || mount -t fusectl fusectl " + conns + "; cat /proc/self/mountinfo");
  ASSERT_EQ(r.rc, 0) << r.out;
  const long connNo = kernelDevice(r.out, "/brix/fs1");
  ASSERT_GE(connNo, 0) << r.out;
  const std::string conn = conns + "/" + std::to_string(connNo);
  EXPECT_EQ(run("test -d " + conn + " && echo yes").out, "yes\n") << conn << run("ls " + conns).out;

  // New attributes of the root reach the kernel as an invalidation of the
  // node: from outside a request one of its attributes at once, and one
  // sent by the notifier.
  r = node->admin("vfstest update 1 1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(eventually([&] { return has(node->admin("mounts").out, "queued 2 sent 2 failed 0"); }))
    << node->admin("mounts").out;
  EXPECT_NE(node->admin("vfstest update 1 99").rc, 0);

  // A second mount on the same point is refused and changes nothing.
  EXPECT_NE(mount("fs1").rc, 0);
  EXPECT_EQ(run("stat -c %i /brix/fs1").out, "3\n");
  // The daemon's mount helper run by hand: its mount command finds fs1
  // mounted, and the helper says so and ends with the system's EBUSY.
  r = run("timeout 60 " + TestNode::bin("brixmount") + " M:fs1");
  EXPECT_EQ(r.rc, EBUSY) << r.out << console();
  EXPECT_EQ(r.out, "Cannot mount fs1: Already mounted.\n");
  EXPECT_EQ(run("stat -c %i /brix/fs1").out, "3\n");

  r = run("timeout 60 umount /brix/fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(eventually([&] { return has(console(), "Command: err 0: unmount fs1"); })) << console();
  EXPECT_FALSE(fuseMounted());
  // The layer ends the mount once the kernel's session has gone.
  EXPECT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  EXPECT_TRUE(eventually([&] { return run("test -e " + conn + " || echo gone").out == "gone\n"; }))
      << run("ls " + conns).out;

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

// A mount that fails in the daemon says why where the user asked for it:
// the daemon's mount prints its reasons on the mount helper's terminal, and
// mount.brix shows them on its standard error before its own line.  Here
// the recovery of fs1 by a newly started daemon fails (a trigger point of
// the recovery).
TEST_F(FuseMountTest, AFailedRecoveryShowsTheDaemonsReasonsOnTheMountHelpersOutput)
{
  ASSERT_TRUE(node->signalProcess(daemon, SIGKILL));
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  node->writeVar("etc/brix.cfg", "clustertype single\npagepool 64M\ntrigger RecoveryFailure 1\n");
  ASSERT_TRUE(startDaemon()) << console();
  RunResult r = mount("fs1");
  EXPECT_EQ(r.rc, 32) << r.out;
  EXPECT_TRUE(has(r.out, "Failed to open fs1.\nLog recovery failed.\n")) << r.out << node->hostLog();
  EXPECT_TRUE(has(r.out, "mount.brix: cannot mount fs1 on /brix/fs1: Stale file handle")) << r.out;
  EXPECT_LT(r.out.find("Log recovery failed."), r.out.find("mount.brix: ")) << r.out;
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
  for (const std::string &as : {std::string(), std::string("setpriv --reuid=1000 --regid=1000 --clear-groups ")})
    for (const std::string &name : {std::string("nosuch"), std::string("a"), std::string(255, 'b')})
    {
      r = run(as + "stat /brix/fs1/" + name);
      EXPECT_NE(r.rc, 0) << name;
      EXPECT_TRUE(has(r.out, "No such file or directory")) << as << name << ": " << r.out << node->hostLog();
    }
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// Names the daemon made are found, each as its own node, and a name is
// searched for only by a caller who may search the directory: uid 1000
// finds nothing in a root-owned 0700 directory, not even whether a name
// is there.
TEST_F(FuseMountTest, LookupFindsMadeNamesForCallersWhoMaySearch)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_TRUE(has(node->hook("ns mkdir open 0x1ed 0"), "rc 0 ino "));
  ASSERT_TRUE(has(node->hook("ns mkdir shut 0x1c0 0"), "rc 0 ino "));
  ASSERT_EQ(run("mkdir /brix/fs1/open/in && echo ok").out, "ok\n");
  ASSERT_EQ(run("mkdir /brix/fs1/shut/in && echo ok").out, "ok\n");
  const std::string user = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
  struct Case
  {
    std::string as, path, want;
  } cases[] = {
    {"", "open", "directory 755 3"},
    {"", "shut", "directory 700 3"},
    {"", "shut/in", "directory 755 2"},
    {"", "shut/nosuch", "No such file or directory"},
    {user, "open/in", "directory 755 2"},
    {user, "open/nosuch", "No such file or directory"},
    {user, "shut", "directory 700 3"},
    {user, "shut/in", "Permission denied"},
    {user, "shut/nosuch", "Permission denied"},
  };
  for (const Case &c : cases)
  {
    r = run(c.as + "stat -c \"%F %a %h\" /brix/fs1/" + c.path);
    EXPECT_TRUE(has(r.out, c.want)) << c.as << c.path << ": " << r.out << node->hostLog() << console();
  }
  // Once the blocks and files are cached with their locks, a lookup asks
  // the daemon for nothing: no fetch, no object lookup.
  std::string before = requestCounts();
  EXPECT_EQ(run("stat -c %F /brix/fs1/open/in").out, "directory\n");
  EXPECT_EQ(requestCounts(), before);
  // Distinct files, distinct inode numbers; the same file, the same one.
  std::string a = run("stat -c %i /brix/fs1/open /brix/fs1/shut /brix/fs1/open").out;
  std::istringstream in(a);
  std::string i1, i2, i3;
  ASSERT_TRUE(in >> i1 >> i2 >> i3) << a;
  EXPECT_NE(i1, i2);
  EXPECT_EQ(i1, i3);
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// The module's name-space entries on the mounted fs1, called as the layer
// calls them, first mkdir (slot 9): each case's answer, the new
// directory's link count, mode and node, and the root's link count after
// it (a new directory adds one).
// A name the daemon already holds gives EEXIST; names of more than 255
// bytes, "." and ".." are refused before any request; a caller with 40
// groups carries them in a segment buffer.  When the kernel can look
// names up, the same through the system's mkdir, mknod, ln, rm, rmdir
// and mv.
TEST_F(FuseMountTest, NameSpaceEntriesChangeTheTreeAndRefuseBadNames)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  const std::string a255(255, 'a'), a256(256, 'a');
  struct Case
  {
    std::string args;
    std::string head, tail;  // around the new inode number
  };
  auto runCases = [&](const std::vector<Case> &cases) {
    for (const Case &c : cases)
    {
      std::string got = node->hook("ns " + c.args);
      EXPECT_TRUE(has(got, c.head) && has(got, c.tail)) << c.args.substr(0, 20) << ": " << got;
    }
  };
  runCases({
    {"mkdir d 0x1ed 0", "before 2 sent 1 rc 0 ino ", " nlink 2 mode 0x41ed same 1 parent 3"},
    {"mkdir d 0x1ed 0", "before 3 sent 1 rc 17 ino -1 parent 3", ""},
    {"mkdir " + a255 + " 0x1c0 0", "before 3 sent 1 rc 0 ino ", " nlink 2 mode 0x41c0 same 1 parent 4"},
    {"mkdir " + a256 + " 0x1c0 0", "before 4 sent 0 rc 36 ino -1 parent 4", ""},
    {"mkdir . 0x1ed 0", "before 4 sent 0 rc 17 ino -1 parent 4", ""},
    {"mkdir .. 0x1ed 0", "before 4 sent 0 rc 17 ino -1 parent 4", ""},
    {"mkdir g 0x1e8 40", "before 4 sent 1 rc 0 ino ", " nlink 2 mode 0x41e8 same 1 parent 5"},
  });

  // mknod (slot 35) makes new files only: a regular file without type
  // bits, a device's, and an existing name is EEXIST.  symlink (slot 20)
  // takes a target of 1,023 bytes and one of 4,095 (a segment buffer
  // with the name), not one of 4,096.  No directory adds a link to its
  // parent.
  runCases({
    {"mknod f 0x1a4 0", "before 5 sent 1 rc 0 ino ", " nlink 1 mode 0x81a4 same 1 parent 5"},
    {"mknod f 0x1a4 0", "before 5 sent 1 rc 17 ino -1 parent 5", ""},
    {"mknod d 0x1a4 0", "before 5 sent 1 rc 17 ino -1 parent 5", ""},
    {"mknod .. 0x1a4 0", "before 5 sent 0 rc 17 ino -1 parent 5", ""},
    {"mknod " + a256 + " 0x1a4 0", "before 5 sent 0 rc 36 ino -1 parent 5", ""},
    {"mknod p 0x11a4 0", "before 5 sent 1 rc 0 ino ", " nlink 1 mode 0x11a4 same 1 parent 5"},
    {"symlink s 5 0", "before 5 sent 1 rc 0 ino ", " nlink 1 mode 0xa1ff same 1 parent 5"},
    {"symlink " + std::string(255, 'b') + " 1023 40", "before 5 sent 1 rc 0 ino ", " nlink 1 mode 0xa1ff same 1 parent 5"},
    {"symlink t 4095 0", "before 5 sent 1 rc 0 ino ", " nlink 1 mode 0xa1ff same 1 parent 5"},
    {"symlink u 4096 0", "before 5 sent 0 rc 36 ino -1 parent 5", ""},
    {"symlink s 5 0", "before 5 sent 1 rc 17 ino -1 parent 5", ""},
  });

  // rmdir (slot 18), link (slot 10) and remove (slot 16) on the nodes
  // made above: the names' checks first, then the daemon's answer; a
  // removed directory takes its link from the parent, a second name adds
  // one to the file.
  auto inoOf = [](const std::string &got) {
    size_t at = got.find(" ino ");
    return at == std::string::npos ? -1L : atol(got.c_str() + at + 5);
  };
  const long dirIno = inoOf(node->hook("ns mkdir r 0x1ed 0"));
  const long fileIno = inoOf(node->hook("ns mknod rf 0x1a4 0"));
  ASSERT_GT(dirIno, 0);
  ASSERT_GT(fileIno, 0);
  const std::string rs = std::to_string(dirIno), fs = std::to_string(fileIno);
  runCases({
    {"rmdir . " + rs + " 0", "before 6 sent 0 rc 22 nlink 2 parent 6", ""},
    {"rmdir .. " + rs + " 0", "before 6 sent 0 rc 17 nlink 2 parent 6", ""},
    {"rmdir " + a256 + " " + rs + " 0", "before 6 sent 0 rc 36 nlink 2 parent 6", ""},
    {"rmdir r " + rs + " 40", "before 6 sent 1 rc 0 nlink ", " parent 5"},
    {"rmdir r " + rs + " 0", "before 5 sent 1 rc 2 nlink ", " parent 5"},
    {"link rg " + fs + " 40", "before 5 sent 1 rc 0 nlink 2 parent 5", ""},
    {"link rg " + fs + " 0", "before 5 sent 1 rc 17 nlink 2 parent 5", ""},
    {"link " + a256 + " " + fs + " 0", "before 5 sent 0 rc 36 nlink 2 parent 5", ""},
    {"remove " + a256 + " " + fs + " 0", "before 5 sent 0 rc 36 nlink 2 parent 5", ""},
    {"remove rf " + fs + " 40", "before 5 sent 1 rc 0 nlink 1 parent 5", ""},
    {"remove rf " + fs + " 0", "before 5 sent 1 rc 2 nlink 1 parent 5", ""},
    {"remove rg " + fs + " 0", "before 5 sent 1 rc 0 nlink ", " parent 5"},
  });
  EXPECT_TRUE(has(node->hook("ns mknod rf 0x1a4 0"), "rc 0 ino "));

  // rename (slot 17) to a new name: the old one is gone, the new one
  // removes the same file; "." and ".." in either name are 22 and long
  // names 36 before any request.  A rename onto another link of the same
  // file changes nothing and sends nothing: both names stay.
  const std::string as = std::to_string(inoOf(node->hook("ns mknod ra 0x1a4 0")));
  runCases({
    {"rename ./rb " + as + " 0", "sent 0 rc 22 ", ""},
    {"rename ra/.. " + as + " 0", "sent 0 rc 22 ", ""},
    {"rename ra/" + a256 + " " + as + " 0", "sent 0 rc 36 ", ""},
    {"rename ra/rb " + as + " 40", "sent 1 rc 0 nlink 1 ", ""},
    {"link rc " + as + " 0", "sent 1 rc 0 nlink 2 ", ""},
    {"renamesame rb/rc " + as + " 0", "sent 0 rc 0 nlink 2 ", ""},
    {"remove rc " + as + " 0", "sent 1 rc 0 nlink 1 ", ""},
    {"remove ra " + as + " 0", "sent 1 rc 2 ", ""},
    {"remove rb " + as + " 0", "sent 1 rc 0 ", ""},
  });

  // The system's mkdir needs the kernel's lookup of the new name first:
  // only once the module answers lookups.
  if (!has(run("stat /brix/fs1/nosuchname").out, "No such file"))
    return;
  EXPECT_EQ(run("mkdir /brix/fs1/e && echo ok").out, "ok\n");
  EXPECT_TRUE(has(run("mkdir /brix/fs1/e").out, "File exists"));
  EXPECT_TRUE(has(run("mkdir /brix/fs1/" + a256).out, "File name too long"));
  EXPECT_EQ(run("stat -c \"%F %h\" /brix/fs1/e").out, "directory 2\n");
  EXPECT_EQ(run("python3 -c \"import os, stat; os.mknod(\\\"/brix/fs1/n\\\", 0o644 | stat.S_IFREG)\" && echo ok").out,
            "ok\n");
  EXPECT_EQ(run("ln -s " + std::string(1023, 't') + " /brix/fs1/l && echo ok").out, "ok\n");
  EXPECT_TRUE(has(run("ln -s " + std::string(4096, 't') + " /brix/fs1/l2").out, "File name too long"));
  EXPECT_EQ(run("ln /brix/fs1/n /brix/fs1/n2 && stat -c %h /brix/fs1/n").out, "2\n");
  // A directory that is not empty stays (the daemon answers EEXIST).
  EXPECT_TRUE(has(run("mkdir /brix/fs1/e/in && rmdir /brix/fs1/e").out, "File exists"));
  EXPECT_EQ(run("rmdir /brix/fs1/e/in && stat -c %h /brix/fs1/e").out, "2\n");
  EXPECT_EQ(run("rm /brix/fs1/n2 && rmdir /brix/fs1/e && stat -c %h /brix/fs1/n").out, "1\n");
  EXPECT_EQ(run("mv /brix/fs1/n /brix/fs1/n3 && stat -c %h /brix/fs1/n3").out, "1\n");
  // RENAME_EXCHANGE (2) is not offered, nor RENAME_NOREPLACE (1) onto a
  // new name, and the file keeps its name.
  EXPECT_EQ(run("python3 -c \"import ctypes; l = ctypes.CDLL(None, use_errno=True); print(l.renameat2(-100, "
                "b\\\"/brix/fs1/n3\\\", -100, b\\\"/brix/fs1/l\\\", 2), ctypes.get_errno())\"")
              .out,
            "-1 22\n");
  EXPECT_EQ(run("python3 -c \"import ctypes; l = ctypes.CDLL(None, use_errno=True); print(l.renameat2(-100, "
                "b\\\"/brix/fs1/n3\\\", -100, b\\\"/brix/fs1/n4\\\", 1), ctypes.get_errno())\" && "
                "stat -c %h /brix/fs1/n3")
              .out,
            "-1 22\n1\n");
}

// The listing tool the tests below run inside the node: getdents with a
// small buffer while names come and go, and seeks on a directory.
const char *const kListTool = R"PY(import ctypes, os, stat, struct, sys

libc = ctypes.CDLL(None, use_errno=True)

def getdents(fd, size):
    buf = ctypes.create_string_buffer(size)
    n = libc.syscall(217, fd, buf, size)
    if n < 0:
        return None, ctypes.get_errno()
    out, pos, raw = [], 0, buf.raw
    while pos < n:
        ino, off, reclen, typ = struct.unpack_from("QqHB", raw, pos)
        out.append(raw[pos + 19:pos + reclen].split(b"\0", 1)[0].decode())
        pos += reclen
    return out, 0

def mk(path):
    os.mknod(path, 0o644 | stat.S_IFREG)

mode, d = sys.argv[1], sys.argv[2]
if mode == "make":
    for i in range(int(sys.argv[3])):
        mk("%s/name-%d" % (d, i))
    print("made")
elif mode == "slow":
    before = set(os.listdir(d))
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    seen, removed, calls, k = [], set(), 0, 0
    while True:
        ents, e = getdents(fd, 512)
        if ents is None:
            print("error", e)
            sys.exit(1)
        if not ents:
            break
        seen += ents
        calls += 1
        if sys.argv[3] == "add" and calls <= 30:
            for j in range(30):
                mk("%s/late-%d" % (d, k))
                k += 1
        elif calls == 2:
            for name in sorted(before)[::20]:
                try:
                    os.unlink("%s/%s" % (d, name))
                    removed.add(name)
                except OSError as x:
                    print("unlink", name, x.errno)
    dup = len(seen) - len(set(seen))
    missing = [n for n in before if n not in removed and n not in seen]
    print("calls>9 %s dup %d missing %d" % (calls > 9, dup, len(missing)))
elif mode == "seek":
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    first, e = getdents(fd, 4096)
    for off in sys.argv[3:]:
        os.lseek(fd, int(off, 0), 0)
        ents, e = getdents(fd, 4096)
        print(off, "errno %d" % e if ents is None else ("end" if not ents else ("same" if ents == first else ents[0])))
elif mode == "readlink":
    try:
        print(os.readlink(d))
    except OSError as x:
        print("errno", x.errno)
)PY";

// Listings through the module's readdir (slot 32): "." and "..", every
// name once over several calls and blocks, also while names are added
// (splits) or removed between the calls; a seek to 0 or 1 starts again,
// one to an offset no listing handed out is EINVAL; the read permission
// of opendir; readlink (slot 33) of a link and of a directory; find walks
// a tree.
TEST_F(FuseMountTest, DirectoriesListAndLinksReadThroughTheMount)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_TRUE(node->writeVar("list.py", kListTool));
  const std::string tool = "python3 /var/brix/list.py ";
  EXPECT_EQ(run("ls -a1 /brix/fs1").out, ".\n..\n");
  ASSERT_EQ(run("mkdir /brix/fs1/d && " + tool + "make /brix/fs1/d 3 && ls -a1 /brix/fs1/d").out,
            "made\n.\n..\nname-0\nname-1\nname-2\n");

  // 2,000 names need many directory blocks and several readdir calls.
  ASSERT_EQ(run("mkdir /brix/fs1/big && " + tool + "make /brix/fs1/big 2000").out, "made\n");
  EXPECT_EQ(run("ls -f /brix/fs1/big | wc -l").out, "2002\n");
  EXPECT_EQ(run("ls /brix/fs1/big | sort | uniq -d | wc -l").out, "0\n");
  EXPECT_EQ(run("ls /brix/fs1/big | grep -c ^name-").out, "2000\n");
  EXPECT_EQ(run(tool + "slow /brix/fs1/big add").out, "calls>9 True dup 0 missing 0\n");
  EXPECT_EQ(run(tool + "slow /brix/fs1/big rm").out, "calls>9 True dup 0 missing 0\n");
  EXPECT_EQ(run(tool + "seek /brix/fs1/d 0 1 2 300 0x7fffffff 0x10000000000").out,
            "0 same\n1 same\n2 errno 22\n300 errno 22\n0x7fffffff end\n0x10000000000 errno 22\n");

  // A 0700 directory of root's lists for root only.
  run("mkdir -m 700 /brix/fs1/p");
  EXPECT_TRUE(has(run("setpriv --reuid=1000 --regid=1000 --clear-groups ls /brix/fs1/p").out, "Permission denied"));
  EXPECT_EQ(run("ls -a /brix/fs1/p | wc -l").out, "2\n");
  EXPECT_EQ(run("setpriv --reuid=1000 --regid=1000 --clear-groups ls /brix/fs1/d").out, "name-0\nname-1\nname-2\n");

  const std::string t1023(1023, 't');
  EXPECT_EQ(run("ln -s some/target /brix/fs1/l && readlink /brix/fs1/l").out, "some/target\n");
  EXPECT_EQ(run("ln -s " + t1023 + " /brix/fs1/l2 && readlink /brix/fs1/l2").out, t1023 + "\n");
  EXPECT_EQ(run(tool + "readlink /brix/fs1/d").out, "errno 22\n");
  EXPECT_EQ(run("mkdir -p /brix/fs1/t/y && " + tool + "make /brix/fs1/t/y 2 && find /brix/fs1/t | sort").out,
            "made\n/brix/fs1/t\n/brix/fs1/t/y\n/brix/fs1/t/y/name-0\n/brix/fs1/t/y/name-1\n");
}

// The read entry on what the layer never passes: a read of 0 bytes is 0
// whatever its offset; a negative offset with a count or a negative count
// is EINVAL; a record cut loose from its instance or of an older mount is
// ESTALE, one with a mount index out of range EINVAL; no record at all is
// EINVAL.  Every refusal marks the caller's attributes not valid, nothing
// is moved, and none is counted as a read.
TEST_F(FuseMountTest, TheReadEntryRefusesWhatTheLayerNeverPasses)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string before = node->hook("rd stats");
  struct Case
  {
    const char *args, *want;
  } cases[] = {
      {"0 0 none", "ok rc 0 resid 0 attr 1"},
      {"-5 0 none", "ok rc 0 resid 0 attr 1"},
      {"-1 10 gone", "ok rc 22 resid 10 attr 1"},
      {"0 -1 gone", "ok rc 22 resid -1 attr 1"},
      {"0 10 none", "ok rc 22 resid 10 attr 1"},
      {"0 10 gone", "ok rc 116 resid 10 attr 1"},
      {"0 10 version", "ok rc 116 resid 10 attr 1"},
      {"0 10 index", "ok rc 22 resid 10 attr 1"},
  };
  for (const Case &c : cases)
  {
    std::string got = node->hook(std::string("rd args ") + c.args);
    EXPECT_EQ(got.substr(0, got.find('\n')), c.want) << c.args;
  }
  EXPECT_EQ(node->hook("rd stats"), before);
}

// Processes looping on stat while the daemon quiesces the file system
// (kernel call 110 on its stripe group): every loop's stat parks at the gate
// (the layer starts more FUSE workers while all are inside a request) and
// the quiesce returns.  A signal ends a parked stat: Ctrl-C gives EINTR to
// a caller that catches it, and a killed caller goes, while the others
// stay parked.  After the resume (111) every loop goes on and ends without
// an error.  An unmount while quiesced waits like any other caller and
// ends after the resume.
TEST_F(FuseMountTest, StatLoopsParkWhileQuiescedAndGoOnAfterTheResume)
{
  startStatLoops();
  if (HasFatalFailure())
    return;
  // Two more stats, by callers that take Ctrl-C and one that is killed:
  // the libc call itself, which no runtime restarts.  As the loops do (see
  // startStatLoops), each opens its own file first, and stats it once the
  // test writes to its pipe (tmp/NAME.go).
  ASSERT_EQ(run("printf abc > /brix/fs1/int && printf abc > /brix/fs1/kill && printf abc > /brix/fs1/last && "
                "mkfifo /var/brix/tmp/int.go /var/brix/tmp/kill.go && echo ok").out, "ok\n");
  node->writeVar("tmp/probe.py",
                 "import ctypes, os, signal, sys\n"
                 "signal.signal(signal.SIGINT, lambda *a: None)\n"
                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                 "fd = os.open('/brix/fs1/' + sys.argv[1], os.O_RDONLY)\n"
                 "open('/var/brix/tmp/' + sys.argv[1] + '.pid', 'w').write(str(os.getpid()))\n"
                 "if len(sys.argv) > 2:\n"
                 "    open('/var/brix/tmp/' + sys.argv[1] + '.go').read()\n"
                 "# statx(fd, \"\", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS)\n"
                 "rc = libc.statx(fd, b'', 0x1000 | 0x2000, 0x7ff, ctypes.create_string_buffer(512))\n"
                 "open('/var/brix/tmp/' + sys.argv[1], 'w').write('%d %d\\n' % (rc, ctypes.get_errno()))\n");
  auto probePid = [&](const std::string &name) {
    int pid = 0;
    EXPECT_TRUE(eventually([&] { return (pid = atoi(node->readVar("tmp/" + name + ".pid").c_str())) > 0; }));
    return pid;
  };
  auto gone = [&](int pid) {
    std::string st = node->exec("cat /proc/" + std::to_string(pid) + "/stat").out;
    size_t at = st.rfind(')');
    return st.empty() || (at != std::string::npos && st.compare(at, 3, ") Z") == 0);
  };
  for (const char *name : {"int", "kill"})
    run(std::string("setsid python3 /var/brix/tmp/probe.py ") + name + " wait > /dev/null 2>&1 < /dev/null &");
  const int intPid = probePid("int"), killPid = probePid("kill");
  ASSERT_GT(intPid, 0);
  ASSERT_GT(killPid, 0);

  EXPECT_TRUE(daemonCall("quiesce")) << console();
  ASSERT_TRUE(parkedAtLeast(kStatLoops)) << node->hook("sg show " + sg);
  EXPECT_EQ(field(node->hook("sg show " + sg), "quiesced"), "1");
  for (const char *name : {"int", "kill"})
    ASSERT_EQ(run(std::string("timeout 60 sh -c \"echo go > /var/brix/tmp/") + name + ".go\" && echo ok").out, "ok\n");
  // Each probe waits for its answer (the layer's periodic sync may be the
  // count's sixth): a Ctrl-C before its stat began would find no call to
  // end.
  for (int pid : {intPid, killPid})
    ASSERT_TRUE(eventually([&] { return waitsForAStat(pid); }))
      << kernelProcessState(pid).state << " in call " << kernelProcessState(pid).call << "\n"
      << readProcFile(pid, "stack");
  ASSERT_TRUE(parkedAtLeast(kStatLoops + 2)) << node->hook("sg show " + sg);
  EXPECT_EQ(node->readVar("tmp/int"), "");
  ASSERT_TRUE(node->signalProcess(intPid, SIGINT));
  EXPECT_TRUE(eventually([&] { return node->readVar("tmp/int") == "-1 4\n"; })) << node->readVar("tmp/int");
  ASSERT_TRUE(node->signalProcess(killPid, SIGKILL));
  EXPECT_TRUE(eventually([&] { return gone(killPid); }));
  EXPECT_EQ(field(node->hook("sg show " + sg), "quiesced"), "1");
  EXPECT_GE(atol(field(node->hook("sg show " + sg), "parked").c_str()), kStatLoops);

  const std::vector<long> parked = statCounts();
  EXPECT_TRUE(daemonCall("resume")) << console();
  EXPECT_TRUE(eventually([&] { return allAbove(parked); }));
  ASSERT_TRUE(stopStatLoops()) << node->readVar("tmp/ended");
  EXPECT_EQ(node->readVar("tmp/errs"), "");
  EXPECT_EQ(field(node->hook("sg show " + sg), "parked"), "0");

  // An unmount while quiesced, now by a superuser's tool, parks too
  // (umount looks at the mount point first) and ends once resumed.
  run("python3 /var/brix/tmp/probe.py last > /dev/null 2>&1");
  EXPECT_EQ(node->readVar("tmp/last"), "0 0\n");
  EXPECT_TRUE(has(node->kxclient("block 110 " + sg).out, "result=0 errno=0"));
  run("setsid sh -c \"timeout 120 umount /brix/fs1; echo \\$? > /var/brix/tmp/umount\" > /dev/null 2>&1 < /dev/null &");
  ASSERT_TRUE(parkedAtLeast(1)) << node->hook("sg show " + sg);
  EXPECT_EQ(node->readVar("tmp/umount"), "");
  EXPECT_TRUE(has(node->kxclient("block 111 " + sg).out, "result=0 errno=0"));
  EXPECT_TRUE(eventually([&] { return node->readVar("tmp/umount") == "0\n"; })) << node->readVar("tmp/umount");
  EXPECT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  EXPECT_TRUE(eventually([&] { return has(console(), "Command: err 0: unmount fs1"); })) << console();
}

// An unmount that asks nothing of the file system first (the system call
// itself, not the umount tool, which looks at the mount point) ends while
// the daemon has fs1 quiesced with nothing parked.  No quiesce is left
// behind: fs1 mounts again and serves a stat without a resume.
TEST_F(FuseMountTest, AnUnmountWhileQuiescedLeavesNoQuiesceBehind)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  sg = field(node->hook("mnt show 100"), "sg");
  ASSERT_FALSE(sg.empty()) << node->hook("mnt show 100");
  EXPECT_TRUE(daemonCall("quiesce")) << console();
  EXPECT_EQ(field(node->hook("sg show " + sg), "quiesced"), "1");
  node->writeVar("tmp/umount.py",
                 "import ctypes, sys\n"
                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                 "rc = libc.umount2(b'/brix/fs1', 0)\n"
                 "print(rc, ctypes.get_errno())\n");
  EXPECT_EQ(run("timeout 60 python3 /var/brix/tmp/umount.py").out, "0 0\n");
  EXPECT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  EXPECT_TRUE(eventually([&] { return has(console(), "Command: err 0: unmount fs1"); })) << console();

  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  EXPECT_EQ(run("timeout 30 stat -c %i /brix/fs1").out, "3\n") << node->hook("sg show " + sg);
  // The daemon keeps the stripe group across the unmount.
  EXPECT_EQ(field(node->hook("sg show " + sg), "quiesced"), "0");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// The daemon dies while stats are parked at the gate of a quiesced file
// system: its clean-up wakes them, and they end with an error instead of
// waiting for a resume that never comes.
TEST_F(FuseMountTest, ParkedStatsEndWhenTheDaemonDies)
{
  startStatLoops();
  if (HasFatalFailure())
    return;
  EXPECT_TRUE(daemonCall("quiesce")) << console();
  ASSERT_TRUE(parkedAtLeast(kStatLoops)) << node->hook("sg show " + sg);
  ASSERT_TRUE(node->signalProcess(daemon, SIGKILL));
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  EXPECT_TRUE(stopStatLoops()) << node->readVar("tmp/ended");
  EXPECT_NE(node->readVar("tmp/errs"), "");
}

}  // namespace
