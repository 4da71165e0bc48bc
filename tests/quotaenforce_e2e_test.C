// Quotas enforced through a FUSE mount of fs1 on one node with the real
// daemon: limits set with qxedquota and an editor script, a user over its
// hard block or inode limit refused with "Disk quota exceeded" while root
// goes on, the usage that the manager counts, soft limits and grace
// periods, the grace periods' text, bad edits, and limits that hold over
// an unmount and a kill -9 of the daemon.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/FuseFsTest.h"

namespace {

class QuotaEnforceTest : public FuseFsTest
{
 protected:
  // The daemon's periodic sync every second: the kernel passes no file
  // system sync to a FUSE mount.
  QuotaEnforceTest() : FuseFsTest("quotaenf") { moreConfig = "syncinterval 1\n"; }

  void SetUp() override
  {
    FuseFsTest::SetUp();
    if (HasFatalFailure())
      return;
    // The administration side: fs1 with user and group quotas, and the
    // only file system with quotas.
    node->writeVar("bxcommon.tmp",
                   "#!/bin/sh\n[ \"$1\" = getQuotaEnabledFS ] && echo fs1 && exit 0\n"
                   "[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                   "printf 'rw,quota=userquota;groupquota,disks=" + diskDescs + "\\n/brix/fs1\\n' && exit 0\nexit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(run("mkdir /brix/fs1/u && chown 1000:1000 /brix/fs1/u && echo ok").out, "ok\n");
  }

  // An editor script that runs `sedExpr` on the file it is given.
  void editor(const std::string &name, const std::string &sedExpr)
  {
    ASSERT_TRUE(node->writeVar(name, "#!/bin/sh\nsed -i '" + sedExpr + "' \"$1\"\n"));
    ASSERT_EQ(run("chmod +x /var/brix/" + name + " && echo ok").out, "ok\n");
  }
  // qxedquota with the editor given (a script of /var/brix, or a program).
  RunResult edquota(const std::string &editorPath, const std::string &args)
  {
    return run("EDITOR=" + editorPath + " timeout 120 " + TestNode::bin("qxedquota") + " " + args + " 2>&1");
  }
  // A line as uid 1000 and gid 1000, without other groups.
  RunResult asUser(const std::string &line, int uid = 1000)
  {
    const std::string id = std::to_string(uid);
    return run("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " + line + " 2>&1");
  }
  std::string dumpQuota() { return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump quota").out; }
  // The manager's block figure `field` ("HL", "U", "D", ...) of the user
  // id, or -1 when the dump has no such entry.
  long long mgrBlocks(unsigned id, const std::string &field)
  {
    const std::string d = dumpQuota();
    const size_t mgr = d.find("Dump Quota Manager for SG fs1");
    const size_t at = d.find(" id " + std::to_string(id) + ":", mgr);
    if (mgr == std::string::npos || at == std::string::npos)
      return -1;
    const size_t f = d.find(" " + field + " ", d.find("blocks", at));
    return f == std::string::npos ? -1 : atoll(d.c_str() + f + field.size() + 2);
  }
  std::string show(const std::string &args = "-u 1000") { return edquota("/bin/cat", args).out; }
};

TEST_F(QuotaEnforceTest, AHardBlockLimitRefusesTheUserAndRootGoesOn)
{
  // The user's directory is its usage so far, reported at a sync.
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "U") > 0; })) << dumpQuota();
  const long long dirUsage = mgrBlocks(1000, "U");
  RunResult first = edquota("/bin/cat", "-u 1000");
  EXPECT_TRUE(has(first.out, "fs1: blocks in use: 8K, limits (soft = 0K, hard = 0K)\n\tinodes in use: 1, limits"))
      << first.rc << first.out << console();
  editor("sethard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 1M)/");
  RunResult r = edquota("/var/brix/sethard", "-u 1000");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(show(), "fs1: blocks in use: 8K, limits (soft = 0K, hard = 1024K)\n")) << show();
  EXPECT_EQ(mgrBlocks(1000, "HL"), 128) << dumpQuota();

  r = asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=1M count=2 conv=fsync");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Disk quota exceeded")) << r.out;
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "D") == 0; })) << dumpQuota();
  EXPECT_LE(mgrBlocks(1000, "U"), 128) << dumpQuota();
  EXPECT_GT(mgrBlocks(1000, "U"), 0) << dumpQuota();

  // Root is never refused, also on the user's own file.
  r = run("dd if=/dev/zero of=/brix/fs1/u/f bs=1M count=2 oflag=append conv=notrunc,fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;

  // The removal gives the usage back.
  ASSERT_EQ(run("rm /brix/fs1/u/f && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return mgrBlocks(1000, "U") == dirUsage; })) << dumpQuota();
  r = asUser("dd if=/dev/zero of=/brix/fs1/u/g bs=256k count=2 conv=fsync");
  EXPECT_EQ(r.rc, 0) << r.out;
}

// The block is charged when the write takes it: the write itself fails,
// no fsync needed, and what was written below the limit stays.
TEST_F(QuotaEnforceTest, TheWriteOverTheLimitFailsItself)
{
  editor("sethard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 1M)/");
  ASSERT_EQ(edquota("/var/brix/sethard", "-u 1000").rc, 0);
  RunResult r = asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=256k count=8");
  EXPECT_TRUE(has(r.out, "dd: error writing '/brix/fs1/u/f': Disk quota exceeded\n")) << r.out;
  const long long size = atoll(run("stat -c %s /brix/fs1/u/f").out.c_str());
  EXPECT_GE(size, 3 * 262144) << r.out;
  EXPECT_LE(size, 4 * 262144) << r.out;
}

TEST_F(QuotaEnforceTest, AnInodeHardLimitRefusesTheFourthCreate)
{
  editor("setinodes", "/inodes in use/s/hard = [0-9]*)/hard = 3)/");
  RunResult r = edquota("/var/brix/setinodes", "-u 1000");
  ASSERT_EQ(r.rc, 0) << r.out;
  // The directory is one of the three.
  EXPECT_TRUE(has(show(), "\tinodes in use: 1, limits (soft = 0, hard = 3)\n")) << show();
  for (const char *f : {"a", "b"})
    EXPECT_EQ(asUser(std::string("touch /brix/fs1/u/") + f).rc, 0) << f;
  r = asUser("touch /brix/fs1/u/c");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(has(r.out, "Disk quota exceeded")) << r.out;
  EXPECT_EQ(run("touch /brix/fs1/u/byroot && echo ok").out, "ok\n") << "root is not refused";
  ASSERT_EQ(run("rm /brix/fs1/u/a /brix/fs1/u/byroot && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return asUser("touch /brix/fs1/u/c").rc == 0; }));
}

TEST_F(QuotaEnforceTest, GracePeriodsAreShownAndStoredInSeconds)
{
  RunResult r = edquota("/bin/cat", "-t -u");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "fs1: block grace period: 7days, file grace period: 7days\n")) << r.out;
  editor("tenhours", "/^fs1: block grace/s/block grace period: 7days/block grace period: 10 hours/");
  r = edquota("/var/brix/tenhours", "-t -u");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(show("-t -u"), "fs1: block grace period: 10hours, file grace period: 7days\n")) << show("-t -u");
  EXPECT_TRUE(has(dumpQuota(), "       blocks   HL 0; SL 0; U 0; NA 0; D 0; G 36000\n")) << dumpQuota();
  editor("weeks", "/^fs1: block grace/s/10hours/2 weeks/");
  r = edquota("/var/brix/weeks", "-t -u");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(has(r.out, "Edit quota:  Incorrect format!\n")) << r.out;
}

TEST_F(QuotaEnforceTest, ASoftLimitStartsTheGracePeriodAndItsEndRefuses)
{
  editor("setsoft", "/^fs1: blocks/s/soft = [0-9]*K, hard = [0-9]*K/soft = 512K, hard = 10M/");
  ASSERT_EQ(edquota("/var/brix/setsoft", "-u 1000").rc, 0);
  RunResult r = asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=256k count=3 conv=fsync");
  ASSERT_EQ(r.rc, 0) << r.out;
  // Once the usage is reported the grace period runs from then on, 7 days.
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "U") >= 96 && mgrBlocks(1000, "G") > 0; })) << dumpQuota();
  const long long first = mgrBlocks(1000, "G");
  EXPECT_GT(first, static_cast<long long>(time(nullptr)) + 604800 - 600);
  r = asUser("dd if=/dev/zero of=/brix/fs1/u/g bs=256k count=1 conv=fsync");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(eventually([&] { return mgrBlocks(1000, "U") >= 128; })) << dumpQuota();
  EXPECT_EQ(mgrBlocks(1000, "G"), first) << "set once";
#ifdef KOVA_TEST_HOOKS
  // The grace period over: the next write far below the hard limit is
  // refused, without waiting for the period.
  r = run("timeout 60 " + TestNode::bin("msgtool") + " debug test quotagrace fs1 0 1000 10");
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "G") < static_cast<long long>(time(nullptr)); })) << dumpQuota();
  r = asUser("dd if=/dev/zero of=/brix/fs1/u/h bs=256k count=1 conv=fsync");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Disk quota exceeded")) << r.out;
#endif
}

TEST_F(QuotaEnforceTest, BadEditsChangeNothing)
{
  editor("hardbelow", "/^fs1: blocks/s/soft = 0K, hard = 0K/soft = 2M, hard = 1M/");
  RunResult r = edquota("/var/brix/hardbelow", "-u 1000");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Hard quota limit must not be less than soft limit.\n")) << r.out;
  // A hard limit of 0 is none: a soft limit alone is taken.
  editor("softonly", "/^fs1: blocks/s/soft = 0K, hard = 0K/soft = 2M, hard = 0K/");
  r = edquota("/var/brix/softonly", "-u 1003");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(show("-u 1003"), "limits (soft = 2048K, hard = 0K)\n")) << show("-u 1003");
  editor("neginodes", "/inodes in use/s/hard = 0)/hard = -4)/");
  r = edquota("/var/brix/neginodes", "-u 1000");
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "Negative quota limits are not allowed.\n")) << r.out;
  editor("garble", "/^fs1: blocks/s/blocks in use/blocks used/");
  r = edquota("/var/brix/garble", "-u 1000");
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "Edit quota:  Incorrect format!\n")) << r.out;
  // The file system's two lines deleted: its limits stay.
  editor("drop", "/^fs1: blocks/,+1d");
  EXPECT_EQ(edquota("/var/brix/drop", "-u 1000").rc, 0);
  EXPECT_TRUE(has(show(), "limits (soft = 0K, hard = 0K)\n")) << show();
  r = edquota("/bin/cat", "-u root");
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "Editing quota limits for this user or group not permitted\n")) << r.out;
  r = edquota("/bin/cat", "-u -g 1000");
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "Usage: qxedquota {-u [-p ProtoUser] User... |\n")) << r.out;
  r = edquota("/bin/cat", "-u nosuchuser4711");
  EXPECT_TRUE(has(r.out, "nosuchuser4711: no such user\n")) << r.out;
  r = edquota("/bin/cat", "-j root");
  EXPECT_TRUE(has(r.out, "fs1: no FILESET quota management enabled\n")) << r.out;
  EXPECT_EQ(mgrBlocks(1000, "HL"), 0) << "nothing was sent: " << dumpQuota();

  // Default limits need default quotas on, which they are not.
  r = run("EDITOR=/bin/cat timeout 120 " + TestNode::bin("qxdefedquota") + " -u fs1 2>&1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "fs1        USR         default quota is off\n")) << r.out;
  r = run("EDITOR=/bin/cat timeout 120 " + TestNode::bin("qxdefedquota") + " -x fs1 2>&1");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Usage: qxdefedquota {-u | -g | -j} Device\n")) << r.out;
}

// -p copies a prototype's limits without an editor; -d reapplies the
// default limits, which are off.
TEST_F(QuotaEnforceTest, APrototypesLimitsAreCopied)
{
  editor("sethard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 1M)/; /inodes in use/s/hard = [0-9]*)/hard = 7)/");
  ASSERT_EQ(edquota("/var/brix/sethard", "-u 1000").rc, 0);
  RunResult r = edquota("/bin/false", "-u -p 1000 1001 1002");
  EXPECT_EQ(r.rc, 0) << r.out;
  for (const char *id : {"1001", "1002"})
    EXPECT_TRUE(has(show(std::string("-u ") + id), "limits (soft = 0K, hard = 1024K)\n\tinodes in use: 0, limits "
                                                   "(soft = 0, hard = 7)\n"))
        << id << ": " << show(std::string("-u ") + id);
  r = edquota("/bin/false", "-d -u 1001");
  EXPECT_TRUE(has(r.out, "fs1        USR         default quota is off\n")) << r.out;
  EXPECT_TRUE(has(show("-u 1001"), "hard = 1024K)")) << "left as it was: " << show("-u 1001");
}

TEST_F(QuotaEnforceTest, LimitsHoldOverAnUnmountAndAKill9)
{
  editor("sethard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 1M)/");
  ASSERT_EQ(edquota("/var/brix/sethard", "-u 1000").rc, 0);
  ASSERT_EQ(remount(), "") << console();
  EXPECT_TRUE(has(show(), "limits (soft = 0K, hard = 1024K)\n")) << show();
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_TRUE(has(show(), "limits (soft = 0K, hard = 1024K)\n")) << show();
  RunResult r = asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=1M count=2 conv=fsync");
  EXPECT_TRUE(has(r.out, "Disk quota exceeded")) << r.out;
}

// Stores into a shared mapping are taken by the page cache at once; their
// blocks are allocated when the kernel writes the pages back, as the
// opener's write (the kernel's write-back comes as the superuser's, whom
// no quota refuses).  What the write-back could not store over the limit
// is told, as "Disk quota exceeded", at the open's next sync (an msync
// or an fsync) and at its close, also when no sync came first and the
// close's own write-back met the limit.
TEST_F(QuotaEnforceTest, MappedStoresOverTheLimitFailAtTheSyncAndTheClose)
{
  editor("sethard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 1M)/");
  ASSERT_EQ(edquota("/var/brix/sethard", "-u 1000").rc, 0);
  // The mapping made through the C library: Python's own closes a copy of
  // the descriptor, whose close would be told first.
  node->writeVar("tmp/mapstore.py",
                 "import ctypes, os, sys\n"
                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                 "libc.mmap.restype = ctypes.c_void_p\n"
                 "libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,"
                 " ctypes.c_long]\n"
                 "libc.msync.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]\n"
                 "libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]\n"
                 "def attempt(what, fn):\n"
                 "  try:\n    fn()\n    print(what, 'ok')\n"
                 "  except OSError as e:\n    print(what, os.strerror(e.errno))\n"
                 "def msync():\n"
                 "  if libc.msync(p, n, 4) != 0:\n    raise OSError(ctypes.get_errno(), 'msync')\n"
                 "n = 4 << 20\n"
                 "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)\n"
                 "os.ftruncate(fd, n)\n"
                 "p = libc.mmap(None, n, 3, 1, fd, 0)\n"
                 "for at in range(0, n, 4096):\n  ctypes.memset(p + at, 1, 1)\n"
                 "if 'msync' in sys.argv[2]:\n  attempt('msync', msync)\n"
                 "libc.munmap(p, n)\n"
                 "if 'fsync' in sys.argv[2]:\n  attempt('fsync', lambda: os.fsync(fd))\n"
                 "attempt('close', lambda: os.close(fd))\n");
  const struct
  {
    const char *file, *steps, *out;
  } cases[] = {
    {"m", "msync,fsync", "msync Disk quota exceeded\nfsync ok\nclose Disk quota exceeded\n"},
    {"f", "fsync", "fsync Disk quota exceeded\nclose Disk quota exceeded\n"},
    {"c", "close", "close Disk quota exceeded\n"},
  };
  for (const auto &c : cases)
  {
    RunResult r = asUser(std::string("/usr/bin/python3 /var/brix/tmp/mapstore.py /brix/fs1/u/") + c.file + " " + c.steps);
    EXPECT_EQ(r.out, c.out) << c.steps << console();
  }
  ASSERT_TRUE(eventually([&] { return mgrBlocks(1000, "D") == 0; })) << dumpQuota();
  EXPECT_LE(mgrBlocks(1000, "U"), 128) << dumpQuota();
  // Root's stores are never refused.
  EXPECT_EQ(run("/usr/bin/python3 /var/brix/tmp/mapstore.py /brix/fs1/u/r msync,fsync").out,
            "msync ok\nfsync ok\nclose ok\n");
}

// Default limits are edited only with the permission to run such an
// edit: a suspended file system refuses it (16) and nothing is set; after
// the resume the same edit is taken.
TEST_F(QuotaEnforceTest, ADefaultLimitEditIsRefusedWhileTheFileSystemIsSuspended)
{
  const std::string defedquota = "timeout 120 " + TestNode::bin("qxdefedquota") + " -u fs1 2>&1";
  ASSERT_EQ(run("timeout 120 " + TestNode::bin("qxdefquotaon") + " -u fs1 2>&1").rc, 0);
  editor("defhard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 3M)/");
  RunResult r = run("timeout 120 " + TestNode::bin("qxfsctl") + " fs1 suspendandflush 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = run("EDITOR=/var/brix/defhard timeout 60 " + TestNode::bin("qxdefedquota") + " -u fs1 2>&1");
  RunResult resumed = run("timeout 120 " + TestNode::bin("qxfsctl") + " fs1 resume 2>&1");
  ASSERT_EQ(resumed.rc, 0) << resumed.out << console();
  EXPECT_EQ(r.rc, 16) << r.out << console();
  EXPECT_TRUE(has(run("EDITOR=/bin/cat " + defedquota).out, "limits (soft = 0K, hard = 0K)\n"))
      << run("EDITOR=/bin/cat " + defedquota).out;
  r = run("EDITOR=/var/brix/defhard " + defedquota);
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(run("EDITOR=/bin/cat " + defedquota).out, "limits (soft = 0K, hard = 3072K)\n"))
      << run("EDITOR=/bin/cat " + defedquota).out;
}

// More quota-enabled file systems than a command used to have room for:
// fs1, named last after 40 others, still has its limits edited and shown.
TEST_F(QuotaEnforceTest, AFileSystemNamedAfterFortyOthersIsEdited)
{
  std::string others;
  for (int i = 1; i <= 40; i++)
    others += "echo nofs" + std::to_string(i) + "; ";
  node->writeVar("bxcommon.tmp",
                 "#!/bin/sh\n[ \"$1\" = getQuotaEnabledFS ] && { " + others + "echo fs1; exit 0; }\n"
                 "[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                 "printf 'rw,quota=userquota;groupquota,disks=" + diskDescs + "\\n/brix/fs1\\n' && exit 0\nexit 19\n");
  ASSERT_EQ(run("mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon && echo ok").out,
            "ok\n");
  editor("sethard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 1M)/");
  RunResult r = edquota("/var/brix/sethard", "-u 1000");
  EXPECT_EQ(mgrBlocks(1000, "HL"), 128) << r.out << dumpQuota();
  EXPECT_TRUE(has(show(), "fs1: blocks in use: 8K, limits (soft = 0K, hard = 1024K)\n")) << show();
}

}  // namespace
