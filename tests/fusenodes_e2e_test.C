// The kernel's nodes of a file system mounted through FUSE, end to end
// with the real daemon, module and tools on /brix/fs1 of one node: a
// removed file goes when the kernel lets its node go, and an unmount the
// daemon starts lets go of the nodes the kernel holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

// qxcrfs's subblocks per 256 KiB block.
const long long kSubblocksPerBlock = 32;

class FuseNodesTest : public FuseFsTest
{
 protected:
  FuseNodesTest() : FuseFsTest("fusenodes") {}

  // The free blocks once they are settled: the allocation manager has
  // made the pool's summary file (which takes a block of its own a minute
  // after the first mount) and summed its regions after its recovery
  // (more than three quarters of the 1,024 blocks are free on a new file
  // system), statfs shows the manager's totals with no change of this
  // node left to report, and two readings running agree.  A baseline taken earlier would end one block
  // above what the file system has free later without any file of the
  // test holding it, and one that reads low would hide a leak.
  long long settledFreeBlocks()
  {
    EXPECT_TRUE(summaryFileMade()) << allocDumps();
    long long f = 0, last = -1, manager = -1;
    EXPECT_TRUE(eventually(
        [&] {
          last = f;
          f = space("%f");
          const std::string d = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump allocmgr").out;
          const size_t at = d.find("  totals data ");
          manager = at == std::string::npos ? -1 : atoll(d.c_str() + at + 14) / kSubblocksPerBlock;
          if (f > 768 && f == last && f == manager)
            return true;
          // This node's changes reach the manager at its maps' sync.
          (void)node->endAllocPeriod(false);
          return false;
        },
        std::chrono::milliseconds(kEventuallyLimit.count() + 120000)))
        << f << " after " << last << ", the manager's " << manager << "\n"
        << allocDumps();
    return f;
  }
  // What the daemon and qxdf show of the space: the manager's totals,
  // this node's changes not yet reported, the deallocation queues and the
  // disks' free full blocks and fragments, which tell a free still queued
  // from space taken for good.
  std::string allocDumps()
  {
    const std::string tool = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump ";
    return run(tool + "allocmgr").out + run(tool + "alloc").out + run(tool + "dealloc").out +
           run("timeout 60 " + TestNode::bin("qxdf") + " fs1").out;
  }
  std::string mounts() { return node->admin("mounts").out; }
  // Waits until `freed` holds, which frees queued until the allocation
  // maps' sync of once a minute may make true: a test build's daemon runs
  // that sync when asked (TestNode::endAllocPeriod), after each check
  // that fails.
  bool freedByMapsSync(const std::function<bool()> &freed)
  {
    return eventually(
        [&] {
          if (freed())
            return true;
          (void)node->endAllocPeriod(false);
          return false;
        },
        std::chrono::milliseconds(150000));
  }
  // Starts a shell in DIR that holds FILE open for writing and removes
  // it, then sleeps; its pid once the file is gone, or -1.
  pid_t holdRemovedFile(const std::string &dir, const std::string &file)
  {
    RunResult r = run("cd " + dir + " && { sh -c \"exec 3>" + file + "; rm " + file +
                      "; echo gone > /var/brix/tmp/held; exec sleep 600\" >/dev/null 2>&1 & echo $!; }");
    pid_t pid = atoi(r.out.c_str());
    if (pid <= 0 || !eventually([&] { return has(node->readVar("tmp/held"), "gone"); }))
      return -1;
    return pid;
  }
};

// A file removed while open, written on and closed, and one removed while
// a reader holds it: its bytes stay readable, and the blocks and inodes
// come back once the kernel lets their nodes go, before any unmount
// (they stayed in use until the close of the file system), and the
// unmount afterwards is clean.
TEST_F(FuseNodesTest, ARemovedFileGoesWhenTheKernelLetsItsNodeGo)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo ok").out, "ok\n");
  const long long blocks = settledFreeBlocks(), inodes = space("%d");
  // 64 MiB are 256 of the file system's 256 KiB blocks.
  ASSERT_EQ(run("cd /brix/fs1/d && exec 3>f && rm f && dd if=/dev/zero bs=1M count=64 status=none >&3 && "
                "ls -A && echo written")
                .out,
            "written\n");
  // The shell closed the file on its exit.
  EXPECT_TRUE(eventually([&] { return space("%f") >= blocks && space("%d") >= inodes; }))
      << "free blocks " << space("%f") << " of " << blocks << ", inodes " << space("%d") << " of " << inodes << "\n"
      << allocDumps() << node->hostLog() << node->readVar("brixd.err");
  // A file removed while a reader holds it open reads back whole through
  // that descriptor, and goes with the reader's close (counted below).
  ASSERT_EQ(run("head -c 4194304 /dev/urandom > /var/brix/tmp/r && cp /var/brix/tmp/r /brix/fs1/d/r && echo ok").out,
            "ok\n");
  EXPECT_EQ(run("cd /brix/fs1/d && exec 3<r && rm r && ls -A && cmp - /var/brix/tmp/r <&3 && echo same").out,
            "same\n")
      << node->hostLog();
  // A file removed while the kernel held its node only through a lookup
  // (no open) goes the same way.
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/d/g bs=1M count=16 status=none && stat -c %h /brix/fs1/d/g").out,
            "1\n");
  ASSERT_EQ(run("rm /brix/fs1/d/g && echo ok").out, "ok\n");
  // Its blocks count as free once their frees are applied: blocks its
  // block map already named wait on the deallocation queue, and 2,048
  // subblocks are far below the queue lengths that start a helper or
  // press the remover into flushing, so they go with the allocation maps'
  // sync of once a minute (which a test build's daemon runs when asked).
  EXPECT_TRUE(freedByMapsSync([&] { return space("%f") >= blocks && space("%d") >= inodes; }))
      << space("%f") << " of " << blocks << ", inodes " << space("%d") << " of " << inodes << "\n"
      << allocDumps() << node->readVar("brixd.err") << node->hostLog();
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
  EXPECT_TRUE(eventually([&] { return !has(mounts(), "id "); })) << mounts();
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0);
  EXPECT_EQ(run("ls -A /brix/fs1/d | wc -l").out, "0\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// An unmount the daemon starts (by force) while the kernel holds nodes:
// a shell's directory and a file it holds open after removing it.  The
// layer lets go of the nodes before the module's unmount, which ends
// instead of waiting on the removed file for ever; the mount ends with
// its last user, and the next mount finds the names kept and the removed
// file's blocks free.
TEST_F(FuseNodesTest, AnUnmountTheDaemonStartsLetsGoOfTheNodesTheKernelHolds)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo kept > /brix/fs1/d/k && sync && echo ok").out, "ok\n");
  const long long blocks = settledFreeBlocks();
  pid_t user = holdRemovedFile("/brix/fs1/d", "f");
  ASSERT_GT(user, 0) << node->hostLog();
  // The held file takes 64 of the 256 KiB blocks.
  ASSERT_EQ(run("dd if=/dev/zero of=/proc/" + std::to_string(user) + "/fd/3 bs=1M count=16 status=none && echo ok").out,
            "ok\n");
  EXPECT_TRUE(eventually([&] { return space("%f") <= blocks - 64; })) << space("%f") << " of " << blocks;
  RunResult u = node->admin("vfstest unmount 1 1");
  EXPECT_TRUE(u.contains("cxiUnmount 0")) << u.out << node->hostLog() << node->readVar("brixd.err");
  EXPECT_FALSE(fuseMounted());
  EXPECT_TRUE(has(mounts(), "state detached")) << mounts();
  node->signalProcess(user, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !has(mounts(), "id "); })) << mounts() << node->hostLog();
  EXPECT_EQ(kill(daemon, 0), 0) << node->readVar("brixd.err");
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  EXPECT_EQ(run("cat /brix/fs1/d/k && ls /brix/fs1/d").out, "kept\nk\n");
  // The removed file's blocks count as free once the allocation maps'
  // sync of once a minute applies their queued frees (a test build's
  // daemon runs it when asked); qxdf's own count tells late frees from
  // lost space.  The unmount's and the new mount's own metadata writes
  // take a few subblocks, each of which may split one of the full blocks
  // that statfs counts: two of those stay taken.
  const long long kRemountMetadataBlocks = 2;
  EXPECT_TRUE(freedByMapsSync([&] { return space("%f") >= blocks - kRemountMetadataBlocks; }))
      << space("%f") << " of " << blocks << "\n"
      << allocDumps();
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// The daemon's forced unmount through the control device (command 66)
// while a process keeps a descriptor and its current directory on the
// mount: the kernel is told to drop what it caches of every node, the
// mount leaves the name space, and what the process kept answers ESTALE.
// The old session is served until its last release, and the file system
// mounts again on the same directory meanwhile.
TEST_F(FuseNodesTest, AForcedUnmountLeavesKeptDescriptorsStaleAndTheFileSystemMountsAgain)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir /brix/fs1/d && printf hello > /brix/fs1/d/f && sync && echo ok").out, "ok\n");
  ASSERT_TRUE(startKeeper("/brix/fs1/d/f", "/brix/fs1/d"));
  ASSERT_EQ(ask("read fstat list"), "hello,5,f");
  ASSERT_EQ(node->kxclient("mounts").out, "result=0 count=1 written=132 ids=100\n");
  const std::string before = mounts();
  ASSERT_TRUE(has(before, " nodes 3\n")) << before;
  auto cutLoose = [&] { return strtol(field(node->hook("open stats"), "cutloose").c_str(), nullptr, 0); };
  const long cutBefore = cutLoose();
  EXPECT_TRUE(node->kxclient("block 66 100 0 1").contains("result=0 ")) << node->hostLog();
  // The file system's clean-up (request 73) cut the kept file's record
  // loose from its instance while it was still open.
  EXPECT_TRUE(eventually([&] { return cutLoose() > cutBefore; })) << node->hook("open stats");
  // Every node the kernel held was invalidated through the notifier.
  EXPECT_TRUE(eventually([&] { return notified(mounts()) - notified(before) >= 3; })) << before << mounts();
  EXPECT_FALSE(fuseMounted());
  EXPECT_TRUE(has(mounts(), "state detached")) << mounts();
  EXPECT_EQ(node->kxclient("mounts").out, "result=0 count=0 written=132\n");
  EXPECT_EQ(ask("read fstat stat list"), "Stale file handle,Stale file handle,Stale file handle,Stale file handle");
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  EXPECT_EQ(run("cat /brix/fs1/d/f && ls /brix/fs1/d").out, "hellof\n");
  EXPECT_EQ(ask("read list"), "Stale file handle,Stale file handle");
  // The old session ends with its last release.
  EXPECT_EQ(ask("end"), "");
  EXPECT_TRUE(eventually([&] { return !has(mounts(), "state detached"); })) << mounts() << node->hostLog();
  EXPECT_TRUE(has(mounts(), "state serving")) << mounts();
  EXPECT_EQ(run("cat /brix/fs1/d/f").out, "hello");
  EXPECT_EQ(kill(daemon, 0), 0) << node->readVar("brixd.err");
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
  EXPECT_TRUE(eventually([&] { return !has(mounts(), "id "); })) << mounts();
}


// A file cache of 100 files without a stat cache, mounted: a process that
// looks at more files than that turns the cache over, and the module
// drops what it knows of files and directories the kernel still holds
// (a stat cache would keep it with the files' tokens).
class FuseSmallCacheTest : public FuseMountedTest
{
 protected:
  FuseSmallCacheTest() : FuseMountedTest("fusecwd") { moreConfig = "maxFilesToCache 100\nmaxStatCache 0\n"; }
  // 1,000 files in D/top/sub, and from D/top an lstat of each followed by
  // getcwd: how many getcwd calls did not answer the directory, and the
  // first three of them.
  std::string cwdWhileTheCacheTurnsOver()
  {
    if (run("mkdir -p /brix/fs1/D/top/sub && cd /brix/fs1/D/top/sub && seq -f f%g 0 999 | xargs touch && echo ok")
          .out != "ok\n")
      return "no files";
    node->writeVar("tmp/cwd.py",
                   "import os\n"
                   "os.chdir('/brix/fs1/D/top')\n"
                   "bad = []\n"
                   "for i in range(1000):\n"
                   "    os.lstat('sub/f%d' % i)\n"
                   "    try:\n"
                   "        if os.getcwd() != '/brix/fs1/D/top':\n"
                   "            bad.append('%d: %s' % (i, os.getcwd()))\n"
                   "    except OSError as e:\n"
                   "        bad.append('%d: %s' % (i, e.strerror))\n"
                   "print(len(bad), bad[:3])\n");
    return run("/usr/bin/python3 /var/brix/tmp/cwd.py").out;
  }
  // The notifications sent while 1,000 empty files are made in /brix/fs1/
  // DIR and written back; -1 when that fails.
  long notifiedForAThousandFiles(const std::string &dir)
  {
    const std::string d = "/brix/fs1/" + dir;
    if (run("mkdir -p " + d + " && echo ok").out != "ok\n" || !eventually([&] { return notifierIdle(); }))
      return -1;
    const long before = notified(node->admin("mounts").out);
    if (run("cd " + d + " && seq -f f%g 0 999 | xargs touch && sync && echo ok").out != "ok\n" ||
        !eventually([&] { return notifierIdle(); }))
      return -1;
    return notified(node->admin("mounts").out) - before;
  }
};

// The cache turns over ten times, and every getcwd answers the
// directory.  What the module drops makes the kernel look names up
// again, never forget the entries a working directory stands on.
TEST_F(FuseSmallCacheTest, WorkingDirectoriesKeepTheirPathsWhileTheFileCacheTurnsOver)
{
  const long forgotten = entriesForgotten();
  EXPECT_EQ(cwdWhileTheCacheTurnsOver(), "0 []\n") << node->admin("mounts").out;
  // The turnover reached the kernel, which keeps names found where it can
  // let them expire.
  if (has(node->admin("mounts").out, " expiry 1 "))
  {
    EXPECT_GT(entriesForgotten(), forgotten) << node->admin("mounts").out;
  }
}

// 1,000 mkdirs under a cache of 100 files: each new directory stays in
// the cache with its inode and first block to write, and the mkdir's
// handler writes cached files back after its answer (and makes room), so
// that the mkdirs that follow seldom steal a file, and a dirty one less
// often still.  Without that cleaning nearly every mkdir after the first
// hundred wrote a directory back in its own request.
TEST_F(FuseSmallCacheTest, MkdirsCleanTheCacheAfterTheirAnswers)
{
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool") + " dump fs";
  // The steals and the dirty ones, and the dirty files the cleaners moved.
  auto counts = [&](long *stealsP, long *dirtyP, long *cleanedP) {
    const std::string out = run(tool).out;
    const size_t s = out.find("stats: steals ");
    const size_t d = out.find("(clean ", s);
    const size_t c = out.find("dirty files moved to clean1 ");
    if (s == std::string::npos || d == std::string::npos || c == std::string::npos)
      return false;
    *stealsP = atol(out.c_str() + s + 14);
    *dirtyP = atol(out.c_str() + out.find("dirty ", d) + 6);
    *cleanedP = atol(out.c_str() + c + 28);
    return true;
  };
  ASSERT_EQ(run("mkdir -p /brix/fs1/M && echo ok").out, "ok\n");
  long steals0 = 0, dirty0 = 0, cleaned0 = 0;
  ASSERT_TRUE(counts(&steals0, &dirty0, &cleaned0)) << run(tool).out;
  node->writeVar("tmp/mkdirs.py", "import os\n"
                                  "for i in range(1000):\n"
                                  "    os.mkdir('/brix/fs1/M/d%d' % i)\n"
                                  "print('ok')\n");
  ASSERT_EQ(run("/usr/bin/python3 /var/brix/tmp/mkdirs.py").out, "ok\n");
  long steals = 0, dirty = 0, cleaned = 0;
  ASSERT_TRUE(counts(&steals, &dirty, &cleaned)) << run(tool).out;
  // The cleaners' own steals make room ahead of the new directories:
  // few mkdirs steal for themselves (without the cleaning some 900 did,
  // nearly all of a dirty file).
  EXPECT_GE(cleaned - cleaned0, 400) << run(tool).out;
  EXPECT_LT(steals - steals0, 450) << run(tool).out;
  EXPECT_LT(dirty - dirty0, 450) << run(tool).out;
  EXPECT_EQ(run("ls /brix/fs1/M | wc -l && find /brix/fs1/M -mindepth 1 -type d -links 2 | wc -l").out,
            "1000\n1000\n");
}

// 1,000 empty files made under a cache of 100 files: the kernel is told
// about each file the cache lets go (its attributes and names), but the
// inode writes that come before give it no size and space to refresh (0
// from the create on), so no more.
TEST_F(FuseSmallCacheTest, EmptyFilesTheCacheLetsGoGiveTheKernelNoSizeToRefresh)
{
  ASSERT_EQ(run("mkdir -p /brix/fs1/E && echo ok").out, "ok\n");
  ASSERT_TRUE(eventually([&] { return notifierIdle(); })) << node->admin("mounts").out;
  const long before = notified(node->admin("mounts").out);
  ASSERT_EQ(run("cd /brix/fs1/E && seq -f f%g 0 999 | xargs touch && sync && echo ok").out, "ok\n");
  ASSERT_TRUE(eventually([&] { return notifierIdle(); })) << node->admin("mounts").out;
  const long sent = notified(node->admin("mounts").out) - before;
  // About 3.5 a file; 5.5 when each inode write also had the kernel
  // forget the file's attributes (twice: at once and queued).
  EXPECT_LT(sent, 4500) << node->admin("mounts").out;
  EXPECT_EQ(run("ls /brix/fs1/E | wc -l && stat -c %s /brix/fs1/E/f999").out, "1000\n0\n");
}

// The same with a stat cache of 100 files: the stat cache lets files and
// directories the kernel holds go, and a working directory keeps its path.
class FuseSmallStatCacheTest : public FuseSmallCacheTest
{
 protected:
  FuseSmallStatCacheTest() { moreConfig = "maxFilesToCache 100\nmaxStatCache 100\n"; }
};

TEST_F(FuseSmallStatCacheTest, WorkingDirectoriesKeepTheirPathsWhileTheStatCacheTurnsOver)
{
  EXPECT_EQ(cwdWhileTheCacheTurnsOver(), "0 []\n") << node->admin("mounts").out;
}

// A file cache of 100 files with room for 2,000 in the stat cache: the
// files the cache lets go stay there with their tokens, and the kernel
// keeps what it caches of them.
class FuseStatCacheTest : public FuseSmallCacheTest
{
 protected:
  FuseStatCacheTest() { moreConfig = "maxFilesToCache 100\nmaxStatCache 2000\n"; }
};

// 1,000 empty files made and written back: the cache turns over ten
// times, and the kernel is told of each file only what the touch changed
// (one notification a file; about 3.5 when each file let go had the
// kernel forget it).  A change through this node to files in the stat
// cache reaches the kernel all the same.
TEST_F(FuseStatCacheTest, FilesTheCacheLetsGoKeepWhatTheKernelCachesOfThem)
{
  const long sent = notifiedForAThousandFiles("S");
  ASSERT_GE(sent, 0) << node->admin("mounts").out;
  EXPECT_LT(sent, 1500) << node->admin("mounts").out;
  EXPECT_EQ(run("cd /brix/fs1/S && chmod 600 f0 && echo abc > f1 && stat -c %a.%s f0 f1 f2 && ls | wc -l").out,
            "600.0\n644.4\n644.0\n1000\n");
}

// Each file the cache lets go has the kernel forget its attributes and
// its permissions with one notification, and its node with another; the
// touch that made it adds one: about 2.8 notifications a file for 1,000
// files under a cache of 100 (3.7 with the permissions told apart).  The
// name the create left the kernel with is let expire too, one notice a
// file at most, counted apart.
TEST_F(FuseSmallCacheTest, AFileLetGoHasTheKernelForgetItsAttributesOnce)
{
  const long names = entriesForgotten();
  const long sent = notifiedForAThousandFiles("A");
  ASSERT_GE(sent, 0) << node->admin("mounts").out;
  const long namesTold = entriesForgotten() - names;
  EXPECT_LE(namesTold, 1000) << node->admin("mounts").out;
  EXPECT_LT(sent - namesTold, 3250) << node->admin("mounts").out;
}

// A process's directory moved by another process through this node keeps
// its path at the new name, also once the kernel has been told what the
// move made.
TEST_F(FuseSmallCacheTest, AWorkingDirectoryMovedHereHasItsNewPath)
{
  ASSERT_EQ(run("mkdir -p /brix/fs1/R/a && touch /brix/fs1/R/a/f && echo ok").out, "ok\n");
  ASSERT_TRUE(startKeeper("/brix/fs1/R/a/f", "/brix/fs1/R/a"));
  ASSERT_EQ(ask("cwd"), "/brix/fs1/R/a");
  ASSERT_EQ(run("mv /brix/fs1/R/a /brix/fs1/R/b && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return notifierIdle(); })) << node->admin("mounts").out;
  EXPECT_EQ(ask("cwd list"), "/brix/fs1/R/b,f");
  EXPECT_EQ(ask("end"), "");
}

}  // namespace
