// Set-id bits, attribute changes that fail, times and symbolic links
// through a FUSE mount end to end with the real daemon, as root and as
// uid 65534, by the system's own programs on /brix/fs1 of one node.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
// Root without CAP_FSETID (the capability its programs get no more).
const std::string kRootWithoutFsetid = "setpriv --bounding-set=-fsetid ";

class FuseSetIdTest : public FuseMountedTest
{
 protected:
  FuseSetIdTest() : FuseMountedTest("fusesetid") {}
  std::string stat(const std::string &format, const std::string &name)
  {
    return run("stat -c \"" + format + "\" /brix/fs1/" + name).out;
  }
  // A fresh file `name` of the owner and mode given: "" or what failed.
  std::string make(const std::string &name, const std::string &owner, const std::string &mode)
  {
    const std::string f = "/brix/fs1/" + name;
    RunResult r = run("rm -f " + f + " && : > " + f + " && chown " + owner + " " + f + " && chmod " + mode + " " + f +
                      " && echo ok");
    return r.out == "ok\n" ? "" : r.out;
  }
};

// A write, a truncate or a change of the blocks by a caller without
// CAP_FSETID takes set-user-id, and set-group-id when the group may
// execute; root's keep them.  The write goes as the kernel sends it
// (direct I/O), the truncates by name (truncate(2)), through an open
// (ftruncate) and by an open that truncates; the owner's own write loses
// them too, and so does root's write without the capability (its
// truncating open only where the kernel tells the mount of it).
TEST_F(FuseSetIdTest, WritesAndTruncatesWithoutTheRightTakeSetIdBits)
{
  const std::string write = "sh -c \"echo x >> /brix/fs1/f\"";
  const std::string byName = "/usr/bin/python3 -c \"import os; os.truncate(\\\"/brix/fs1/f\\\", 10)\"";
  const std::string byOpen = "truncate -s 10 /brix/fs1/f";
  const std::string byOpenTrunc = "sh -c \": > /brix/fs1/f\"";
  struct Case
  {
    std::string who, owner, mode, action, want;
  } cases[] = {
      {kNobody, "0:0", "4777", write, "777"},
      {kNobody, "0:0", "2777", write, "777"},
      {kNobody, "0:0", "6777", write, "777"},
      {kNobody, "0:0", "2767", write, "2767"},  // set-group-id without group execute marks locking
      {kNobody, "65534:65534", "4755", write, "755"},
      {"", "0:0", "6777", write, "6777"},
      {kRootWithoutFsetid, "0:0", "6777", write, "777"},
      {kNobody, "0:0", "4777", byName, "777"},
      {kNobody, "0:0", "6777", byName, "777"},
      {kNobody, "0:0", "2767", byName, "2767"},
      {"", "0:0", "6777", byName, "6777"},
      {kRootWithoutFsetid, "0:0", "6777", byName, "777"},
      {kNobody, "0:0", "6777", byOpen, "777"},
      {kNobody, "65534:65534", "6755", byOpen, "755"},
      {"", "0:0", "6777", byOpen, "6777"},
      {kNobody, "0:0", "6777", byOpenTrunc, "777"},
      {"", "0:0", "6777", byOpenTrunc, "6777"},
      {kNobody, "0:0", "6777", "fallocate -l 8192 /brix/fs1/f", "777"},
      {kNobody, "0:0", "4777", "fallocate -p -o 0 -l 4096 /brix/fs1/f", "777"},
      {"", "0:0", "6777", "fallocate -l 8192 /brix/fs1/f", "6777"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.who + ": " + c.owner + " " + c.mode + " " + c.action);
    ASSERT_EQ(make("f", c.owner, c.mode), "");
    RunResult r = run(c.who + c.action + " && echo ok");
    EXPECT_EQ(r.out, "ok\n") << node->hostLog();
    EXPECT_EQ(stat("%a", "f"), c.want + "\n");
  }
  if (!has(node->admin("mounts").out, " killpriv 1 "))
    GTEST_SKIP() << "the kernel keeps the set-id drops itself: " << node->admin("mounts").out;
  ASSERT_EQ(make("f", "0:0", "6777"), "");
  EXPECT_EQ(run(kRootWithoutFsetid + byOpenTrunc + " && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%a", "f"), "777\n");
}

// An owner change takes set-user-id (root's too) and set-group-id with
// group execute from a file; a directory keeps both, where set-group-id
// only hands new entries the directory's group.
TEST_F(FuseSetIdTest, OwnerChangesTakeSetIdBitsOfFilesNotDirectories)
{
  const std::string member = "setpriv --reuid=65534 --regid=65534 --groups=100 ";
  struct Case
  {
    std::string who, type, mode, change, want;
  } cases[] = {
      {"", "file", "6755", "chown 1:1", "755 1 1"},
      {"", "file", "2745", "chown 1:1", "2745 1 1"},
      {member, "file", "2775", "chgrp 100", "775 65534 100"},
      {member, "dir", "2775", "chgrp 100", "2775 65534 100"},
      {member, "dir", "6775", "chgrp 100", "6775 65534 100"},
      {"", "dir", "6775", "chown 1:1", "6775 1 1"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.type + " " + c.mode + " " + c.change);
    const std::string made = c.type == "dir" ? "mkdir /brix/fs1/o" : ": > /brix/fs1/o";
    ASSERT_EQ(run("rm -rf /brix/fs1/o && " + made + " && chown 65534:65534 /brix/fs1/o && chmod " + c.mode +
                  " /brix/fs1/o && echo ok")
                  .out,
              "ok\n");
    EXPECT_EQ(run(c.who + c.change + " /brix/fs1/o && echo ok").out, "ok\n") << node->hostLog();
    EXPECT_EQ(stat("%a %u %g", "o"), c.want + "\n");
  }
}

// The file's capability attribute goes with a write, a truncate, a
// change of the blocks and an owner change, whoever makes them (root too, as Linux takes it), though
// the caller may not read it; an attribute of another name stays.  The
// kernel, which leaves these drops to the mount where it can, asks for
// the attribute once, not before every write.
TEST_F(FuseSetIdTest, WritesTruncatesAndOwnerChangesTakeTheFileCapability)
{
  const std::string c = "/brix/fs1/c";
  const std::string byName = "/usr/bin/python3 -c \"import os; os.truncate(\\\"" + c + "\\\", 3)\"";
  struct Case
  {
    std::string who, owner, action;
  } cases[] = {
      {kNobody, "0:0", "sh -c \"echo x >> " + c + "\""},
      {"", "0:0", "sh -c \"echo x >> " + c + "\""},
      {kNobody, "0:0", "sh -c \": > " + c + "\""},
      {"", "0:0", "truncate -s 5 " + c},
      {kNobody, "0:0", byName},
      {"", "0:0", byName},
      {kNobody, "0:0", "fallocate -l 8192 " + c},
      {"", "0:0", "chown 1:1 " + c},
      {kNobody, "65534:65534", "chgrp 65534 " + c},
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.who + ": " + k.owner + " " + k.action);
    ASSERT_EQ(make("c", k.owner, "0666"), "");
    ASSERT_EQ(run("setcap cap_net_raw+ep " + c + " && setfattr -n security.keep -v 1 " + c + " && getcap " + c).out,
              c + " cap_net_raw=ep\n")
        << node->hostLog();
    EXPECT_EQ(run(k.who + k.action + " && echo ok").out, "ok\n") << node->hostLog();
    EXPECT_EQ(run("getcap " + c + "; getfattr --absolute-names --only-values -n security.keep " + c).out, "1");
  }
  // A write without it changes nothing else; a file with one kept.
  ASSERT_EQ(make("c", "0:0", "4777"), "");
  ASSERT_EQ(run("setfattr -n user.a -v b " + c + " && echo ok").out, "ok\n");
  EXPECT_EQ(run(kNobody + "sh -c \"echo x >> " + c + "\" && getfattr --absolute-names --only-values -n user.a " + c).out, "b");
  EXPECT_EQ(stat("%a", "c"), "777\n");

  if (!has(node->admin("mounts").out, " killpriv 1 "))
    GTEST_SKIP() << "the kernel keeps the set-id drops itself: " << node->admin("mounts").out;
  ASSERT_TRUE(has(node->kxclient("vfsstats 5 0").out, "result=0"));
  const auto asks = [&] {
    RunResult r = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump vfsstats");
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
    {
      std::istringstream l(line);
      std::string name;
      long calls = 0;
      if (l >> name >> calls && name == "getxattr")
        return calls;
    }
    return 0L;
  };
  const long before = asks();
  ASSERT_TRUE(node->writeVar("writes.py", "import os\nfd = os.open('" + c + "', os.O_WRONLY)\n"
                                          "for i in range(200):\n  os.pwrite(fd, b'w' * 4096, i * 4096)\n"
                                          "print('ok')\n"));
  EXPECT_EQ(run("/usr/bin/python3 /var/brix/writes.py").out, "ok\n");
  EXPECT_LE(asks() - before, 2) << node->admin("mounts").out;
}

// A create without O_EXCL that finds its name made behind the kernel's
// back (as another node makes one: the kernel still keeps the name
// missing and sends a create, not an open) and empties the file with
// O_TRUNC takes what a truncating open takes: the capability, whoever
// opens, and the set-id bits of a caller without CAP_FSETID; attributes
// of other names stay.  A file the create makes keeps the set-id bits its
// mode asks for.
TEST_F(FuseSetIdTest, TruncatingCreatesOfFoundFilesTakeSetIdBitsAndCapability)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(run("chmod 1777 /brix/fs1 && echo ok").out, "ok\n");
  const std::string f = "/brix/fs1/f";
  const auto creates = [&] { return strtol(field(node->hook("open stats"), "creates").c_str(), nullptr, 0); };
  const auto create = [&](const std::string &who, const std::string &name, const std::string &mode) {
    return run(who + "/usr/bin/python3 -c \"import os\nfd = os.open(\\\"/brix/fs1/" + name +
               "\\\", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, " + mode + ")\nos.close(fd)\nprint(\\\"ok\\\")\" 2>&1")
        .out;
  };
  struct Case
  {
    std::string who, mode, want;
  } cases[] = {
      {kNobody, "6777", "777"},
      {kNobody, "4777", "777"},
      {kNobody, "2767", "2767"},  // set-group-id without group execute marks locking
      {"", "6777", "6777"},
      {kRootWithoutFsetid, "6777", "777"},
  };
  int n = 0;
  for (const Case &c : cases)
  {
    const std::string name = "n" + std::to_string(n++);
    SCOPED_TRACE(c.who + ": " + c.mode + " " + name);
    if (c.who == kRootWithoutFsetid && !has(node->admin("mounts").out, " killpriv 1 "))
      continue;  // the kernel tells no mount which root lacks the capability
    ASSERT_EQ(make("f", "0:0", c.mode), "");
    ASSERT_EQ(run("printf data > " + f + " && setcap cap_net_raw+ep " + f + " && setfattr -n security.keep -v 1 " + f +
                  " && setfattr -n user.a -v b " + f + " && getcap " + f)
                  .out,
              f + " cap_net_raw=ep\n")
        << node->hostLog();
    EXPECT_TRUE(has(run(c.who + "stat /brix/fs1/" + name + " 2>&1").out, "No such file"));
    const std::string got = node->hook("ns link " + name + " " + std::to_string(atol(run("stat -c %i " + f).out.c_str())) + " 0");
    ASSERT_TRUE(has(got, " rc 0 ")) << got;
    const long before = creates();
    EXPECT_EQ(create(c.who, name, "0o644"), "ok\n") << node->hostLog();
    EXPECT_EQ(creates(), before + 1);
    EXPECT_EQ(stat("%a %s", "f"), c.want + " 0\n");
    EXPECT_EQ(run("getcap " + f + "; getfattr --absolute-names --only-values -n security.keep " + f +
                  "; getfattr --absolute-names --only-values -n user.a " + f)
                  .out,
              "1b");
  }
  EXPECT_EQ(create(kNobody, "made", "0o4755"), "ok\n");
  EXPECT_EQ(stat("%a %u", "made"), "4755 65534\n");
}

// An attribute change that is refused changes nothing, whichever of its
// parts the caller may not make: a truncate of a file the caller may not
// write, an owner change to a group the owner is not in (which the kernel
// sends with the drop of set-group-id).  A truncate the caller may make
// goes with the drop of the set-id bits.
TEST_F(FuseSetIdTest, RefusedChangesChangeNothing)
{
  struct Case
  {
    std::string owner, mode, action, wantOut, want;
  } cases[] = {
      {"0:0", "4755", "truncate -s 10 /brix/fs1/f", "Permission denied", "4755 0 0"},
      {"0:0", "4755", "/usr/bin/python3 -c \"import os; os.truncate(\\\"/brix/fs1/f\\\", 10)\"", "Permission denied",
       "4755 0 0"},
      {"65534:65534", "2775", "chgrp 0 /brix/fs1/f", "Operation not permitted", "2775 0 65534"},
      {"0:0", "4777", "truncate -s 10 /brix/fs1/f && echo ok", "ok", "777 10 0"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.owner + " " + c.mode + " " + c.action);
    ASSERT_EQ(make("f", c.owner, c.mode), "");
    RunResult r = run(kNobody + c.action + " 2>&1");
    EXPECT_TRUE(has(r.out, c.wantOut)) << r.out << node->hostLog();
    EXPECT_EQ(stat("%a %s %g", "f"), c.want + "\n");
  }
}

// Times the inode cannot keep (unsigned 32-bit seconds) take the nearest
// it can, never a wrapped one; what is set is what a later stat and a
// fresh mount report.
TEST_F(FuseSetIdTest, TimesBeyondTheInodesRangeAreClamped)
{
  ASSERT_EQ(make("t", "65534:65534", "644"), "");
  struct Case
  {
    std::string who, when, want;
  } cases[] = {
      {"", "@2147483647", "2147483647"},
      {"", "@2147483648", "2147483648"},
      {"", "@4294967295", "4294967295"},
      {"", "@4294967296", "4294967295"},
      {"", "2200-01-01", "4294967295"},
      {"", "@-1", "0"},
      {"", "1969-07-20", "0"},
      {kNobody, "@4294967296", "4294967295"},
      {kNobody, "@-86400", "0"},
      {kNobody, "@3000000000", "3000000000"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.when);
    EXPECT_EQ(run(c.who + "env TZ=UTC touch -m -d " + c.when + " /brix/fs1/t && echo ok").out, "ok\n")
        << node->hostLog();
    EXPECT_EQ(stat("%Y", "t"), c.want + "\n");
  }
  ASSERT_EQ(run("env TZ=UTC touch -a -d 2200-01-01 /brix/fs1/t && touch -m -d @2147483648 /brix/fs1/t && echo ok").out,
            "ok\n");
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(stat("%X %Y", "t"), "4294967295 2147483648\n");
}

// A symbolic link holds any target a path can name (4,095 bytes), by root
// and by another user; a longer one is refused.
TEST_F(FuseSetIdTest, LongSymbolicLinkTargets)
{
  ASSERT_EQ(run("chmod 1777 /brix/fs1 && echo ok").out, "ok\n");
  const std::string program = "import os, sys\n"
                              "n = int(sys.argv[1]); p = '/brix/fs1/l%d' % n; t = ('a/' * n)[:n]\n"
                              "try:\n"
                              "  os.symlink(t, p)\n"
                              "except OSError as e:\n"
                              "  print(e.strerror); sys.exit(0)\n"
                              "print('same' if os.readlink(p) == t and os.lstat(p).st_size == n else 'differs')\n";
  node->writeVar("link.py", program);
  struct Case
  {
    std::string who, length, want;
  } cases[] = {
      {"", "1023", "same"},
      {"", "1024", "same"},
      {"", "4095", "same"},
      {kNobody, "4094", "same"},
      {"", "4096", "File name too long"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(run(c.who + "/usr/bin/python3 /var/brix/link.py " + c.length + " 2>&1").out, c.want + "\n")
        << node->hostLog();
  }
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(run("/usr/bin/python3 -c \"import os; print(len(os.readlink(\\\"/brix/fs1/l4095\\\")))\"").out, "4095\n");
}

}  // namespace
