// Extended attributes through a FUSE mount end to end with the real
// daemon: setfattr and getfattr (and the host's calls from python) on
// /brix/fs1 of one node, as root and as uid 1000, kept across a remount
// and a kill -9 of the daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kXattrUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

class FuseXattrTest : public FuseMountedTest
{
 protected:
  FuseXattrTest() : FuseMountedTest("fusexattr") {}
  RunResult python(const std::string &program)
  {
    node->writeVar("x.py", "import os, sys\n" + program);
    return node->exec("/usr/bin/python3 /var/brix/x.py 2>&1");
  }
  std::string dumpOf(const std::string &who, const std::string &path)
  {
    return run(who + "getfattr -d -m - --absolute-names " + path + " 2>&1").out;
  }
};

// Set, read, list and remove, on a file and a directory; the size probe
// of the host's calls answers the length, a short buffer ERANGE.
TEST_F(FuseXattrTest, SetReadListAndRemove)
{
  ASSERT_EQ(run(": > /brix/fs1/f && mkdir /brix/fs1/d && echo ok").out, "ok\n");
  for (const std::string path : {"/brix/fs1/f", "/brix/fs1/d"})
  {
    ASSERT_EQ(run("setfattr -n user.color -v blue " + path + " && setfattr -n user.size -v 42 " + path +
                  " && echo ok")
                  .out,
              "ok\n")
        << node->hostLog();
    EXPECT_EQ(dumpOf("", path), "# file: " + path + "\nuser.color=\"blue\"\nuser.size=\"42\"\n\n");
    // A longer and a shorter value replace the old one.
    ASSERT_EQ(run("setfattr -n user.color -v turquoise " + path + " && echo ok").out, "ok\n");
    EXPECT_EQ(run("getfattr --absolute-names --only-values -n user.color " + path).out, "turquoise");
    ASSERT_EQ(run("setfattr -n user.color -v red " + path + " && echo ok").out, "ok\n");
    EXPECT_EQ(run("getfattr --absolute-names --only-values -n user.color " + path).out, "red");
    ASSERT_EQ(run("setfattr -x user.color " + path + " && echo ok").out, "ok\n");
    EXPECT_TRUE(has(run("getfattr -n user.color " + path + " 2>&1").out, "No such attribute"));
    EXPECT_TRUE(has(run("setfattr -x user.color " + path + " 2>&1").out, "No such attribute"));
    EXPECT_EQ(dumpOf("", path), "# file: " + path + "\nuser.size=\"42\"\n\n");
  }
  // A value of no bytes is a value.
  ASSERT_EQ(run("setfattr -n user.empty /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_TRUE(has(dumpOf("", "/brix/fs1/f"), "\nuser.empty=\"\"\n")) << dumpOf("", "/brix/fs1/f");
  RunResult r = python("p = '/brix/fs1/f'\n"
                       "os.setxattr(p, 'user.big', b'x' * 1022)\n"
                       "print(len(os.getxattr(p, 'user.big')))\n"
                       "import ctypes\n"
                       "libc = ctypes.CDLL(None, use_errno=True)\n"
                       "print(libc.getxattr(p.encode(), b'user.big', None, 0))\n"
                       "buf = ctypes.create_string_buffer(10)\n"
                       "print(libc.getxattr(p.encode(), b'user.big', buf, 10), ctypes.get_errno())\n"
                       "n = libc.listxattr(p.encode(), None, 0)\n"
                       "print(n, libc.listxattr(p.encode(), buf, 3), ctypes.get_errno())\n"
                       "try:\n  os.setxattr(p, 'user.big', b'y', os.XATTR_CREATE)\n"
                       "except OSError as e: print(e.errno)\n"
                       "try:\n  os.setxattr(p, 'user.none', b'y', os.XATTR_REPLACE)\n"
                       "except OSError as e: print(e.errno)\n"
                       "os.setxattr(p, 'user.big', b'y', os.XATTR_REPLACE)\n"
                       "print(os.getxattr(p, 'user.big'))\n");
  // The list: "user.size", "user.empty", "user.big", each with its NUL.
  EXPECT_EQ(r.out, "1022\n1022\n-1 34\n30 -1 34\n17\n61\nb'y'\n")
      << node->hostLog();
}

// What a caller may do: the table of names, callers and files.
TEST_F(FuseXattrTest, NamesAndCallers)
{
  ASSERT_EQ(run(": > /brix/fs1/f && chmod 644 /brix/fs1/f && : > /brix/fs1/mine && chown 1000 /brix/fs1/mine && "
                "echo ok")
                .out,
            "ok\n");
  struct Case
  {
    std::string who, command, want;
  } cases[] = {
      {"", "setfattr -n trusted.t -v 1 /brix/fs1/f", ""},
      {"", "setfattr -n security.s -v 2 /brix/fs1/f", ""},
      {"", "setfattr -n system.other -v 1 /brix/fs1/f", "Operation not supported"},
      {"", "setfattr -n other.name -v 1 /brix/fs1/f", "Operation not supported"},
      {"", "setfattr -n user.v -v " + std::string(1023, 'v') + " /brix/fs1/f", "Argument list too long"},
      // The host's longest name; a system name is kept whole, and with its
      // NUL in 254 bytes.
      {"", "setfattr -n user." + std::string(250, 'n') + " -v 1 /brix/fs1/f", ""},
      {"", "setfattr -n trusted." + std::string(246, 'n') + " -v 1 /brix/fs1/f", "Numerical result out of range"},
      {"", "setfattr -n trusted." + std::string(245, 'n') + " -v 1 /brix/fs1/f", ""},
      {kXattrUser, "setfattr -n trusted.u -v 1 /brix/fs1/mine", "Operation not permitted"},
      {kXattrUser, "setfattr -n user.u -v 1 /brix/fs1/f", "Permission denied"},
      {kXattrUser, "setfattr -n user.u -v 1 /brix/fs1/mine", ""},
      {kXattrUser, "getfattr --only-values -n user.u /brix/fs1/mine", "1"},
  };
  for (const Case &c : cases)
  {
    RunResult r = run(c.who + c.command + " 2>&1 && echo ok");
    if (c.want.empty())
      EXPECT_EQ(r.out, "ok\n") << c.who << c.command << node->hostLog();
    else
      EXPECT_TRUE(has(r.out, c.want)) << c.who << c.command << ": " << r.out;
  }
  // The superuser sees the system names, another caller only the user's.
  const std::string rootView = dumpOf("", "/brix/fs1/f");
  EXPECT_TRUE(has(rootView, "security.s=\"2\"\n")) << rootView;
  EXPECT_TRUE(has(rootView, "trusted.t=\"1\"\n")) << rootView;
  EXPECT_TRUE(has(rootView, "user." + std::string(250, 'n') + "=\"1\"\n")) << rootView;
  EXPECT_TRUE(has(rootView, "trusted." + std::string(245, 'n') + "=\"1\"\n")) << rootView;
  const std::string userView = dumpOf(kXattrUser, "/brix/fs1/f");
  EXPECT_FALSE(has(userView, "trusted.")) << userView;
  EXPECT_FALSE(has(userView, "security.")) << userView;
  ASSERT_EQ(run("setfattr -x user." + std::string(250, 'n') + " /brix/fs1/f && echo ok").out, "ok\n");
  // Only system names: nothing at all to another caller.
  EXPECT_EQ(run(kXattrUser + "getfattr -d -m - /brix/fs1/f 2>&1").out, "");
}

// A read or a list of attributes is decided by the caller's uid alone
// (`ls -l` reads one attribute of every file): with the caller's
// supplementary groups not to be read, they still answer, for root and
// for another caller, while a change, whose access the groups decide,
// fails.
TEST_F(FuseXattrTest, ReadsAndListsNeedNoGroups)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the host's test faults";
#endif
  ASSERT_EQ(run(": > /brix/fs1/g && chmod 666 /brix/fs1/g && setfattr -n user.k -v 7 /brix/fs1/g && echo ok").out,
            "ok\n");
  ASSERT_EQ(node->admin("fault callerGroups 5").rc, 0);
  struct Case
  {
    std::string who, command, want;
  } cases[] = {
      {"", "getfattr --absolute-names --only-values -n user.k /brix/fs1/g", "7"},
      {"", "getfattr -n security.selinux /brix/fs1/g", "No such attribute"},
      {"", "getfattr -d /brix/fs1/g", "user.k=\"7\""},
      {kXattrUser, "getfattr --absolute-names --only-values -n user.k /brix/fs1/g", "7"},
      {kXattrUser, "getfattr -d /brix/fs1/g", "user.k=\"7\""},
      {"", "setfattr -n user.k -v 8 /brix/fs1/g", "Input/output error"},
      {kXattrUser, "setfattr -x user.k /brix/fs1/g", "Input/output error"},
  };
  for (const Case &c : cases)
  {
    RunResult r = run(c.who + c.command + " 2>&1");
    EXPECT_TRUE(has(r.out, c.want)) << c.who << c.command << ": " << r.out << node->hostLog();
  }
  ASSERT_EQ(node->admin("fault callerGroups 0").rc, 0);
  EXPECT_EQ(run("setfattr -n user.k -v 8 /brix/fs1/g && getfattr --absolute-names --only-values -n user.k "
                "/brix/fs1/g")
                .out,
            "8");
}

// What was set is kept by the disk: across a remount and a kill -9 of the
// daemon and its restart.
TEST_F(FuseXattrTest, KeptAcrossRemountAndDaemonKill)
{
  ASSERT_EQ(run(": > /brix/fs1/f && setfattr -n user.color -v blue /brix/fs1/f && "
                "setfattr -n trusted.t -v x /brix/fs1/f && echo ok")
                .out,
            "ok\n");
  const std::string want = "# file: /brix/fs1/f\ntrusted.t=\"x\"\nuser.color=\"blue\"\n\n";
  EXPECT_EQ(dumpOf("", "/brix/fs1/f"), want);
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(dumpOf("", "/brix/fs1/f"), want);
  ASSERT_EQ(run("setfattr -n user.late -v 1 /brix/fs1/f && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  EXPECT_EQ(dumpOf("", "/brix/fs1/f"), "# file: /brix/fs1/f\ntrusted.t=\"x\"\nuser.color=\"blue\"\nuser.late=\"1\"\n\n");
}

// The reads and lists of attributes are counted in the VFS call
// statistics, as the lookups are: a long listing reads two attributes of
// every entry, and the dump tells what they cost.
TEST_F(FuseXattrTest, ReadsAndListsAreCountedInTheVfsStatistics)
{
  ASSERT_EQ(run(": > /brix/fs1/f && setfattr -n user.color -v blue /brix/fs1/f && echo ok").out, "ok\n");
  ASSERT_TRUE(has(node->kxclient("vfsstats 5 0").out, "result=0"));
  const long gets = vfsCalls("getxattr"), lists = vfsCalls("listxattr");
  ASSERT_GE(gets, 0);
  ASSERT_GE(lists, 0);
  RunResult r = python("p = '/brix/fs1/f'\n"
                       "for i in range(3): os.getxattr(p, 'user.color')\n"
                       "for i in range(2): os.listxattr(p)\n"
                       "print('ok')\n");
  ASSERT_EQ(r.out, "ok\n");
  EXPECT_GE(vfsCalls("getxattr"), gets + 3);
  EXPECT_GE(vfsCalls("listxattr"), lists + 2);
}

// A removed file takes its attributes with it: the files made after it,
// some on the inode numbers the removed ones had, start with none, and
// an attribute set on one of them is the only one it lists.
TEST_F(FuseXattrTest, ARemovedFilesAttributesDoNotReachTheNextFileOfItsInode)
{
  // The inode numbers of the files in the root.
  auto inodes = [&] {
    std::set<long> out;
    std::istringstream in(run("ls -i /brix/fs1").out);
    long ino = 0;
    std::string name;
    while (in >> ino >> name)
      out.insert(ino);
    return out;
  };
  ASSERT_EQ(run("for i in $(seq 1 20); do : > /brix/fs1/old$i && setfattr -n user.old -v $i /brix/fs1/old$i && "
                "setfattr -n trusted.old -v $i /brix/fs1/old$i || exit 1; done; echo ok")
                .out,
            "ok\n");
  const std::set<long> oldInodes = inodes();
  ASSERT_EQ(oldInodes.size(), 20u);
  ASSERT_EQ(run("rm /brix/fs1/old* && echo ok").out, "ok\n");
  // The removed inodes come free once their destruction has run.
  int reused = 0;
  ASSERT_TRUE(eventually([&] {
    (void)run("rm -f /brix/fs1/new*; for i in $(seq 1 20); do : > /brix/fs1/new$i; done");
    reused = 0;
    for (long ino : inodes())
      reused += oldInodes.count(ino) != 0 ? 1 : 0;
    return reused > 0;
  }));
  const std::string dump = "getfattr -d -m - --absolute-names -R /brix/fs1 2>&1";
  EXPECT_EQ(run(dump).out, "") << reused << " inodes reused";
  ASSERT_EQ(run("for f in /brix/fs1/new*; do setfattr -n user.new -v 1 $f || exit 1; done; echo ok").out, "ok\n");
  const std::string after = run(dump).out;
  EXPECT_EQ(countOf(after, "\nuser.new=\"1\"\n"), 20u) << after;
  EXPECT_FALSE(has(after, "old")) << after;
}

}  // namespace
