// Attribute changes through a FUSE mount end to end with the real daemon:
// chmod, chown, touch, truncate and hole punching by the system's own
// programs on /brix/fs1 of one node, as root and as uid 1000.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

class FuseAttrTest : public FuseMountedTest
{
 protected:
  FuseAttrTest() : FuseMountedTest("fuseattr") {}
  std::string stat(const std::string &format, const std::string &name)
  {
    return run("stat -c \"" + format + "\" /brix/fs1/" + name).out;
  }
  RunResult asUser(const std::string &line) { return run(kUser + line); }
  RunResult python(const std::string &name, const std::string &program)
  {
    node->writeVar(name, program);
    return node->exec("/usr/bin/python3 /var/brix/" + name + " 2>&1");
  }
  long openStat(const std::string &label)
  {
    return strtol(field(node->hook("open stats"), label).c_str(), nullptr, 0);
  }
  // The id of fs1 as the daemon's stripe group dump shows it ("uid
  // XXXXXXXX:XXXXXXXX", its eight bytes in memory order); "" when absent.
  std::string fsIdWords()
  {
    const std::string dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
    const size_t at = dump.find("State of StripeGroup \"fs1\"");
    const size_t uid = at == std::string::npos ? at : dump.find(", uid ", at);
    return uid == std::string::npos ? "" : dump.substr(uid + 6, 17);
  }
};

// chmod is the module's mode change: the caller other than the superuser
// loses the sticky bit of a file and set-group-id outside the file's
// group, root keeps both; only the owner (or root) may change the mode.
TEST_F(FuseAttrTest, ChmodKeepsWhatTheCallerMaySet)
{
  ASSERT_EQ(run(": > /brix/fs1/f && chown 1000:1000 /brix/fs1/f && echo ok").out, "ok\n") << node->hostLog();
  struct Case
  {
    std::string who, mode, owner, want;
  } cases[] = {
      {kUser, "1755", "1000:1000", "755\n"},  // sticky dropped for the owner
      {"", "1755", "1000:1000", "1755\n"},    // root keeps it
      {kUser, "2755", "1000:0", "755\n"},     // owner outside group 0
      {kUser, "2750", "1000:1000", "2750\n"}, // owner in the group
      {"", "6711", "1000:0", "6711\n"},
  };
  for (const Case &c : cases)
  {
    ASSERT_EQ(run("chown " + c.owner + " /brix/fs1/f && echo ok").out, "ok\n");
    RunResult r = run(c.who + "chmod " + c.mode + " /brix/fs1/f && echo ok");
    EXPECT_EQ(r.out, "ok\n") << c.mode << node->hostLog();
    EXPECT_EQ(stat("%a", "f"), c.want) << c.who << c.mode;
  }
  ASSERT_EQ(run("chown 0:0 /brix/fs1/f && chmod 644 /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_TRUE(has(asUser("chmod 777 /brix/fs1/f").out, "Operation not permitted"));
  EXPECT_EQ(stat("%a %U", "f"), "644 root\n");
  // The change of a regular file opens it for the call (so that what
  // others hold of it is given up first), in the kernel as the file is
  // cached, and closes it again (in the kernel: the open wrote nothing).
  const long opens = openStat("dopen"), kopens = openStat("kopen");
  const long closes = openStat("kclose") + openStat("dclose");
  ASSERT_EQ(run("chmod 600 /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(openStat("dopen"), opens);
  EXPECT_EQ(openStat("kopen"), kopens + 1);
  EXPECT_EQ(openStat("kclose") + openStat("dclose"), closes + 1);
}

// chown: root gives a file away; the owner may not; another user may not
// change it at all; the owner's chown to the same owner and group clears
// set-user-id and set-group-id and moves the change time.
TEST_F(FuseAttrTest, ChownGoesOnlyWhereTheCallerMay)
{
  ASSERT_EQ(run(": > /brix/fs1/f && : > /brix/fs1/g && echo ok").out, "ok\n");
  EXPECT_EQ(run("chown 2000:3000 /brix/fs1/f && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%u %g", "f"), "2000 3000\n");
  // Not the owner.
  EXPECT_TRUE(has(asUser("chown 1000 /brix/fs1/g").out, "Operation not permitted"));
  EXPECT_TRUE(has(asUser("chown 0:0 /brix/fs1/g").out, "Operation not permitted"));
  // Not the owner, though the group is the caller's own.
  EXPECT_TRUE(has(asUser("chgrp 1000 /brix/fs1/g").out, "Operation not permitted"));
  EXPECT_EQ(stat("%u %g", "g"), "0 0\n");

  ASSERT_EQ(run("chown 1000:1000 /brix/fs1/g && chmod 6755 /brix/fs1/g && echo ok").out, "ok\n");
  // The owner may not give the file away.
  EXPECT_TRUE(has(asUser("chown 2000 /brix/fs1/g").out, "Operation not permitted"));
  const std::string ctime = stat("%z", "g");
  EXPECT_EQ(asUser("chown 1000:1000 /brix/fs1/g && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%a %u %g", "g"), "755 1000 1000\n");
  EXPECT_NE(stat("%z", "g"), ctime);
  // The change is the file's: it is kept across a remount.
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(stat("%a %u %g", "g"), "755 1000 1000\n");
  EXPECT_EQ(stat("%u %g", "f"), "2000 3000\n");
}

// touch: explicit times need the owner (or root); both times "now" need
// write access only; without write access even "now" is refused; one
// time "now" leaves the other alone.
TEST_F(FuseAttrTest, TimesNeedTheOwnerOrWriteAccess)
{
  ASSERT_EQ(run(": > /brix/fs1/w && chmod 666 /brix/fs1/w && : > /brix/fs1/r && chmod 644 /brix/fs1/r && "
                ": > /brix/fs1/o && chown 1000 /brix/fs1/o && echo ok")
                .out,
            "ok\n");
  EXPECT_EQ(asUser("env TZ=UTC touch -d 2001-01-01 /brix/fs1/o && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%X %Y", "o"), "978307200 978307200\n");
  EXPECT_EQ(run("TZ=UTC touch -m -d 2002-01-01 /brix/fs1/w && echo ok").out, "ok\n");
  EXPECT_EQ(stat("%Y", "w"), "1009843200\n");

  EXPECT_TRUE(has(asUser("env TZ=UTC touch -d 2001-01-01 /brix/fs1/w").out, "Operation not permitted"));
  EXPECT_EQ(stat("%Y", "w"), "1009843200\n");
  EXPECT_EQ(asUser("touch /brix/fs1/w && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_GT(atol(stat("%Y", "w").c_str()), 1009843200L);
  EXPECT_TRUE(has(asUser("touch /brix/fs1/r").out, "Permission denied"));
  // One time "now": the other is kept.
  EXPECT_EQ(run("TZ=UTC touch -m -d 2002-01-01 /brix/fs1/w && touch -a /brix/fs1/w && echo ok").out, "ok\n");
  EXPECT_EQ(stat("%Y", "w"), "1009843200\n");
  EXPECT_GT(atol(stat("%X", "w").c_str()), 1009843200L);
}

// The superuser's attribute changes go by its uid alone: they are made
// with the caller's groups not to be read (no group check can need them),
// while another caller's change, which a group may decide, is refused.
TEST_F(FuseAttrTest, TheSuperusersChangesNeedNoGroups)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the host's test faults";
#endif
  ASSERT_EQ(run(": > /brix/fs1/f && : > /brix/fs1/u && chown 1000:1000 /brix/fs1/u && stat /brix/fs1/f /brix/fs1/u "
                ">/dev/null && echo ok")
                .out,
            "ok\n");
  ASSERT_EQ(node->admin("fault callerGroups 5").rc, 0);
  // By name, so that no open (whose checks read the groups) comes first.
  RunResult root = python("changes.py", "import os\n"
                                        "os.chown('/brix/fs1/f', 2000, 3000)\n"
                                        "os.chmod('/brix/fs1/f', 0o2751)\n"
                                        "os.truncate('/brix/fs1/f', 7)\n"
                                        "os.utime('/brix/fs1/f', (1000000000, 1000000000))\n"
                                        "print('ok')\n");
  RunResult user = asUser("chmod 600 /brix/fs1/u 2>&1");
  ASSERT_EQ(node->admin("fault callerGroups 0").rc, 0);
  EXPECT_EQ(root.out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%u %g %a %Y %s", "f"), "2000 3000 2751 1000000000 7\n");
  EXPECT_TRUE(has(user.out, "Input/output error")) << user.out;
  EXPECT_EQ(stat("%a", "u"), "644\n");
}

// truncate by name (truncate(2): no open of the caller, so the module
// opens the file for the call and closes it again) and through an open
// (ftruncate): the size is set, growth is sparse, bytes past the new end
// are gone; beyond the largest file size the caller gets EFBIG and
// SIGXFSZ.
TEST_F(FuseAttrTest, TruncateSetsTheSizeAndRefusesTooLarge)
{
  const long made = openStat("kclose") + openStat("dclose");
  ASSERT_EQ(run("head -c 20000 /dev/zero | tr \"\\\\0\" x > /brix/fs1/f && echo ok").out, "ok\n");
  ASSERT_EQ(stat("%s", "f"), "20000\n");
  // The shell's close of f reaches the module after the shell ends (FUSE's
  // release does not hold up the close).
  ASSERT_TRUE(eventually([&] { return openStat("kclose") + openStat("dclose") == made + 1; }))
      << node->hook("open stats");
  const long opens = openStat("dopen"), closes = openStat("dclose");
  RunResult r = python("t.py",
                       "import os\n"
                       "os.truncate('/brix/fs1/f', 5000)\n"
                       "print(os.stat('/brix/fs1/f').st_size)\n");
  EXPECT_EQ(r.out, "5000\n") << node->hostLog() << console();
  EXPECT_EQ(openStat("dopen"), opens + 1);
  EXPECT_EQ(openStat("dclose"), closes + 1);

  EXPECT_EQ(run("truncate -s 0 /brix/fs1/f && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%s %b", "f"), "0 0\n");
  EXPECT_EQ(run("truncate -s 1G /brix/fs1/f && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%s", "f"), "1073741824\n");
  EXPECT_LT(atol(stat("%b", "f").c_str()), 64L);
  EXPECT_EQ(run("tail -c 4 /brix/fs1/f | od -An -tx1").out, " 00 00 00 00\n");
  // Shrunk through an open: the bytes past the end are gone, growing again
  // reads zeros there.
  ASSERT_EQ(run("printf abcdefgh > /brix/fs1/g && truncate -s 3 /brix/fs1/g && truncate -s 6 /brix/fs1/g && "
                "od -An -c /brix/fs1/g")
                .out,
            "   a   b   c  \\0  \\0  \\0\n");

  r = python("big.py",
             "import os, signal\n"
             "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGXFSZ])\n"
             "for how in ('name', 'open'):\n"
             "    try:\n"
             "        if how == 'name':\n"
             "            os.truncate('/brix/fs1/g', (1 << 62) + 1)\n"
             "        else:\n"
             "            os.ftruncate(os.open('/brix/fs1/g', os.O_WRONLY), (1 << 62) + 1)\n"
             "        print('set')\n"
             "    except OSError as e:\n"
             "        print(how, e.strerror, int(signal.SIGXFSZ in signal.sigpending()))\n"
             "        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
             "        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
             "print(os.stat('/brix/fs1/g').st_size)\n");
  EXPECT_EQ(r.out, "name File too large 1\nopen File too large 1\n6\n") << node->hostLog() << console();
  EXPECT_TRUE(has(run("truncate -s 4611686018427387905 /brix/fs1/g; kill -l $?").out, "XFSZ"));
}

// A punched hole reads back as zeros and keeps the size: within a block
// (the file system's blocks are 256 KiB) the bytes are zeroed; whole
// blocks are freed, so the block count drops.  A read-only descriptor may
// not punch.  What is not served yet (extended attributes, ACLs, quotas)
// answers "not supported" and the mount keeps working.
TEST_F(FuseAttrTest, PunchedHolesReadZerosAndFreeBlocks)
{
  ASSERT_EQ(run("head -c 1048576 /dev/zero | tr \"\\\\0\" y | dd of=/brix/fs1/f bs=64k conv=fsync 2>/dev/null && "
                "echo ok")
                .out,
            "ok\n");
  const long before = atol(stat("%b", "f").c_str());
  ASSERT_EQ(before, 2048L);
  EXPECT_EQ(run("fallocate -p -o 4096 -l 8192 /brix/fs1/f && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(run("head -c 4096 /brix/fs1/f | tr -d y | wc -c").out, "0\n");
  EXPECT_EQ(run("tail -c +4097 /brix/fs1/f | head -c 8192 | tr -d \"\\\\0\" | wc -c").out, "0\n");
  EXPECT_EQ(run("tail -c +12289 /brix/fs1/f | tr -d y | wc -c").out, "0\n");
  EXPECT_EQ(run("fallocate -p -o 262144 -l 524288 /brix/fs1/f && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%s", "f"), "1048576\n");
  EXPECT_EQ(atol(stat("%b", "f").c_str()), before - 1024) << stat("%b", "f");
  EXPECT_EQ(run("tail -c +262145 /brix/fs1/f | head -c 524288 | tr -d \"\\\\0\" | wc -c").out, "0\n");
  EXPECT_EQ(run("tail -c 262144 /brix/fs1/f | tr -d y | wc -c").out, "0\n");

  RunResult r = python("ro.py",
                       "import os\n"
                       "fd = os.open('/brix/fs1/f', os.O_RDONLY)\n"
                       "try:\n"
                       "    os.posix_fallocate(fd, 0, 4096)\n"
                       "except OSError as e:\n"
                       "    print(e.strerror)\n"
                       "try:\n"
                       "    os.setxattr('/brix/fs1/f', 'user.k', b'v')\n"
                       "except OSError as e:\n"
                       "    print(e.strerror)\n"
                       // An access ACL of user::rw- group::r-- other::r--, as setfacl sets it.
                       "acl = bytes.fromhex('02000000' '0100060000000000' '0400040000000000' '2000040000000000')\n"
                       "try:\n"
                       "    os.setxattr('/brix/fs1/f', 'system.posix_acl_access', acl)\n"
                       "except OSError as e:\n"
                       "    print(e.strerror)\n");
  // The user attribute is set (the open's mode does not matter), and so
  // is the ACL (of base entries only: the mode alone keeps it).
  EXPECT_EQ(r.out, "Bad file descriptor\n") << node->hostLog();
  EXPECT_EQ(stat("%A", "f"), "-rw-r--r--\n");
  // A quota query (control command 76) on a descriptor that is not of the
  // mount reaches nothing.
  EXPECT_TRUE(run(TestNode::bin("kxclient") + " block 76 0 0 0 0 </dev/null").contains("result=-1 errno=9"));
  EXPECT_EQ(run("head -c 3 /brix/fs1/f").out, "yyy");
}

// A process's open file and current directory show the attributes as
// they are now after changes through other paths: a preallocation
// through the control device, a mode change and a removal through another
// name, another process's truncate and write, the blocks a sync commits,
// a directory made inside the current one.  The kernel keeps no
// attributes of its own: each comes from the module's getattr lock.
TEST_F(FuseAttrTest, WhatAProcessKeepsShowsChangesMadeThroughOtherPaths)
{
  ASSERT_EQ(run("printf hello > /brix/fs1/f && ln /brix/fs1/f /brix/fs1/l && mkdir /brix/fs1/d && echo ok").out,
            "ok\n");
  ASSERT_TRUE(startKeeper("/brix/fs1/f", "/brix/fs1/d"));
  ASSERT_EQ(ask("fstat mode links dlinks"), "5,644,2,2");
  const struct
  {
    std::string change, ops, want;
  } cases[] = {
      {"cd /brix/fs1 && " + TestNode::bin("kxclient") + " fattr f rw 25 prealloc 0 524288", "fstat blocks",
       "524288,1024"},
      {"chmod 600 /brix/fs1/l", "mode", "600"},
      {"rm /brix/fs1/l", "links", "1"},
      {"truncate -s 1000 /brix/fs1/f", "fstat", "1000"},
      {"dd if=/dev/zero of=/brix/fs1/f bs=1M count=1 conv=notrunc status=none", "fstat", "1048576"},
      {"sync /brix/fs1/f", "fstat blocks", "1048576,2048"},
      {"mkdir /brix/fs1/d/e", "dlinks", "3"},
  };
  for (const auto &c : cases)
  {
    RunResult r = run(c.change + " && echo changed");
    ASSERT_TRUE(r.contains("changed")) << c.change << "\n" << r.out << node->hostLog();
    EXPECT_EQ(ask(c.ops), c.want) << c.change;
  }
  EXPECT_EQ(ask("end"), "");
}

// What FUSE never sends, through the module's hooks on a file of 1 MiB:
// unknown setattr kinds, access bits past the six the module knows,
// negative ranges, ranges past the largest file
// size and changes through a read-only open are refused; a preallocation
// through a writable open allocates the file's holes.
TEST_F(FuseAttrTest, BadSizeAndAttributeRequestsAreRefused)
{
  ASSERT_EQ(run("truncate -s 1M /brix/fs1/f && echo ok").out, "ok\n");
  const std::string ino = std::to_string(atol(stat("%i", "f").c_str()));
  struct Case
  {
    std::string hook, want;
  } cases[] = {
      {"type " + ino + " 3", "rc 22"},
      {"type " + ino + " 0", "rc 22"},
      {"type " + ino + " 64", "rc 22"},
      {"type " + ino + " 32", "rc 22"},  // no size given
      {"access " + ino + " 64", "rc 22"},
      {"access " + ino + " -1", "rc 22"},
      {"access " + ino + " 6", "rc 0"},
      {"clear " + ino + " 3 -1 10", "open 0 rc 22 close 0"},
      {"clear " + ino + " 3 10 -1", "open 0 rc 22 close 0"},
      {"clear " + ino + " 3 4611686018427387904 1", "open 0 rc 27 close 0"},
      {"clear " + ino + " 1 0 4096", "open 0 rc 9 close 0"},
      {"prealloc " + ino + " 3 -1 10", "open 0 rc 22 close 0"},
      {"prealloc " + ino + " 3 0 -5", "open 0 rc 22 close 0"},
      {"prealloc " + ino + " 1 0 4096", "open 0 rc 13 close 0"},
      {"trunc " + ino + " 3 -1", "open 0 rc 22 close 0"},
      {"trunc " + ino + " 1 10", "open 0 rc 9 close 0"},
      {"trunc " + ino + " 3 4611686018427387905", "open 0 rc 27 close 0"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(node->hook("sa " + c.hook), "ok " + c.want + "\n") << c.hook << node->hostLog();
  EXPECT_EQ(stat("%s %b", "f"), "1048576 0\n");
  EXPECT_EQ(node->hook("sa prealloc " + ino + " 3 0 1048576"), "ok open 0 rc 0 close 0\n") << node->hostLog();
  EXPECT_EQ(stat("%s %b", "f"), "1048576 2048\n");
  EXPECT_EQ(run("tr -d \"\\\\0\" < /brix/fs1/f | wc -c").out, "0\n");
}

// The file-attribute values (read in the kernel from the cached inode)
// and the replication change the daemon makes (17), which nothing in the
// module calls yet, through the module's hooks: a new file's factors and
// pool, a name that does not fit the buffer (its needed length comes
// back), the file's fileset's name as the module's fileset lookup finds
// it, an unknown kind; a change of the maximum data replicas is seen by
// the next read, a pool that does not exist is refused with its reason,
// and a name too long for the request is refused before it is sent.
TEST_F(FuseAttrTest, FileAttributeValuesAndReplicationChange)
{
  ASSERT_EQ(run(": > /brix/fs1/f && echo ok").out, "ok\n");
  const std::string ino = std::to_string(atol(stat("%i", "f").c_str()));
  const std::string longName(256, 'p');
  struct Case
  {
    std::string hook, want;
  } cases[] = {
      {"qxget " + ino + " 3001 0", "rc 0 v 1 2 1 2 flags 0x0"},
      {"qxget " + ino + " 3002 300", "rc 0 len 7 name system"},
      {"qxget " + ino + " 3002 7", "rc 0 len 7 name system"},
      {"qxget " + ino + " 3002 6", "rc 7 len 7"},  // no room for the NUL
      {"qxget " + ino + " 3004 300", "rc 0 len 1 name "},  // the active file system
      {"qxget " + ino + " 3004 0", "rc 7 len 1"},
      {"qxget " + ino + " 3003 300", "rc 0 len 5 name root"},
      {"qxget " + ino + " 3003 4", "rc 7 len 5"},
      // The fileset found above stays cached with its token: found again
      // without the daemon.  Ids that name no record and snapshots that do
      // not exist are refused before any request.
      {"fileset 0 0 1", "rc 0 fetches 0 made 0 name root"},
      {"fileset 1000 0 0", "rc 214 fetches 0 made 0"},
      {"fileset -1 0 0", "rc 214 fetches 0 made 0"},
      {"fileset 0 7 0", "rc 2 fetches 0 made 0"},
      {"fileset 5 0 0", "rc 2 fetches 1 made 1"},  // no such fileset: the daemon's answer
      {"qxget " + ino + " 3005 300", "rc 22 len 300"},
      {"qxget " + ino + " 3000 300", "rc 22 len 300"},
      {"qxset " + ino + " 1 0 1 0 0 -", "open 0 rc 0 reasons 0 0 0 close 0"},
      {"qxget " + ino + " 3001 0", "rc 0 v 1 1 1 2 flags 0x0"},
      {"qxset " + ino + " 1 2 0 0 0 -", "open 0 rc 22 reasons 3 1 1 close 0"},  // more replicas than the maximum
      {"qxset " + ino + " 2 0 0 0 0 nosuchpool", "open 0 rc 244 reasons 7 0 0 close 0"},
      {"qxset " + ino + " 2 0 0 0 0 system", "open 0 rc 0 reasons 0 0 0 close 0"},
      {"qxset " + ino + " 2 0 0 0 0 -", "open 0 rc 22 reasons 0 0 0 close 0"},  // a pool change names its pool
      {"qxset " + ino + " 2 0 0 0 0 " + longName, "open 0 rc 22 reasons 0 0 0 close 0"},
      {"qxget " + ino + " 3001 0", "rc 0 v 1 1 1 2 flags 0x0"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(node->hook("sa " + c.hook), "ok " + c.want + "\n") << c.hook << node->hostLog();
}

// fallocate(2) without a mode allocates the range and makes its end the
// size when it runs past the end; an allocation that would keep the size
// is not served.  The blocks read back as zeros and stay allocated across
// a mount; a negative range is refused and modes other than allocation
// and hole punching are not served.
TEST_F(FuseAttrTest, PreallocationGrowsTheBlocksAndTheSize)
{
  EXPECT_EQ(run("fallocate -l 1M /brix/fs1/g && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%s %b", "g"), "1048576 2048\n");
  // Blocks past the end cannot stay without a size that holds them.
  RunResult keep = run("fallocate -n -o 1M -l 512K /brix/fs1/g");
  EXPECT_TRUE(keep.contains("keep size mode is unsupported")) << keep.out;  // EOPNOTSUPP
  EXPECT_EQ(stat("%s %b", "g"), "1048576 2048\n");
  EXPECT_EQ(run("fallocate -o 1280K -l 1M /brix/fs1/g && echo ok").out, "ok\n") << node->hostLog();
  EXPECT_EQ(stat("%s %b", "g"), "2359296 4096\n");  // the block from 1M to 1280K stays a hole
  // A range within the size changes neither.
  EXPECT_EQ(run("fallocate -o 4096 -l 4096 /brix/fs1/g && echo ok").out, "ok\n");
  EXPECT_EQ(stat("%s %b", "g"), "2359296 4096\n");
  EXPECT_EQ(run("tr -d \"\\\\0\" < /brix/fs1/g | wc -c").out, "0\n");
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(stat("%s %b", "g"), "2359296 4096\n");
  EXPECT_EQ(run("tr -d \"\\\\0\" < /brix/fs1/g | wc -c").out, "0\n");

  RunResult r = python("modes.py",
                       "import os, ctypes\n"
                       "libc = ctypes.CDLL(None, use_errno=True)\n"
                       "fd = os.open('/brix/fs1/g', os.O_RDWR)\n"
                       "for mode, off, n in ((0, -1, 10), (0, 0, -10), (0x10, 0, 4096), (0x8, 0, 262144)):\n"
                       "    rc = libc.fallocate(fd, mode, ctypes.c_long(off), ctypes.c_long(n))\n"
                       "    print(mode, rc, os.strerror(ctypes.get_errno()) if rc else 'ok')\n");
  EXPECT_EQ(r.out,
            "0 -1 Invalid argument\n0 -1 Invalid argument\n16 -1 Operation not supported\n"
            "8 -1 Operation not supported\n")
      << node->hostLog();
  EXPECT_EQ(stat("%s %b", "g"), "2359296 4096\n");
}

// The file-control command (control command 53) of the control-device test
// client on a descriptor of a file of the mount, as root and as uid 1000:
// the storage-pool statistics and name, the buffering hint, preallocation,
// the numbers not served, the superuser's commands, restore control on a
// mount that is not read-only and the lock test.
TEST_F(FuseAttrTest, FileControlCommandsThroughTheControlDevice)
{
  ASSERT_EQ(run("fallocate -l 256K /brix/fs1/f && chown 1000:1000 /brix/fs1/f && chmod 644 /brix/fs1/f && echo ok")
                .out,
            "ok\n");
  const std::string kx = TestNode::bin("kxclient") + " fattr ";
  std::string ino = run("stat -c %i /brix/fs1/f").out;
  ino.pop_back();
  // The file system's id as its descriptor shows it, each word as the
  // record holds it.
  const std::string sgId = fsIdWords();
  ASSERT_FALSE(sgId.empty());
  struct Case
  {
    bool user;
    std::string args, want;
  } cases[] = {
      {false, "f rw 15 pool 0 0 0", "result=0 errno=0 word=0xAAAAAAAA pool=0 count=1 written=0"},
      {true, "f r 15 pool 5 -1 0", "result=0 errno=0 word=0xAAAAAAAA pool=0 count=1 written=0"},
      {false, "f rw 15 pool 0 1 87", "result=-1 errno=7 word=0xAAAAAAAA pool=0 count=1 written=0"},
      {false, "f rw 15 pool 0 4 88", "result=0 errno=0 word=0xAAAAAAAA pool=-1 count=1 written=88 [id=0 total="},
      {false, ". dir 15 pool 0 0 0", "result=0 errno=0 word=0xAAAAAAAA pool=0 count=1"},
      {true, "f r 16 pool 0 0 7", "result=0 errno=0 word=0xAAAAAAAA pool=0 count=0 written=7 name=system"},
      {true, "f r 16 pool 0 0 6", "result=-1 errno=7"},
      {true, "f r 16 pool 9 0 64", "result=-1 errno=22"},
      {true, "f r 10 int -2", "result=-1 errno=0"},
      {true, "f r 10 int -1", "result=0 errno=0"},
      {true, "f r 11 int 7", "result=0 errno=0 word=0xAAAAAAAA value=-1"},
      {false, ". dir 10 int 0", "result=-1 errno=22"},
      {true, "f rw 25 prealloc 0 524288", "result=0 errno=0"},
      {true, "f r 25 prealloc 0 4096", "result=-1 errno=13"},
      {true, "f rw 25 prealloc -1 10", "result=-1 errno=22"},
      {true, "f rw 25 prealloc 0 -10", "result=-1 errno=22"},
      {true, "f rw 25 prealloc 0 0", "result=0 errno=0"},
      {true, "f r 12 zeros 64", "result=-1 errno=22"},  // a list without its record
      // The remote stat of a file every caller may stat; a null record.
      {true, "f r 22 rstat", "result=0 errno=0 word=0xAAAAAAAA flags=0 sg=" + sgId + " ino=" + ino +
                                 " mode=100644 uid=1000 gid=1000 after=untouched"},
      {false, ". dir 22 rstat", "result=0 errno=0 word=0xAAAAAAAA flags=0 sg=" + sgId + " ino=3 mode=40755 uid=0"},
      {true, "f r 22 none", "result=-1 errno=22"},
      {true, "f r 24 none", "result=0 errno=0"},
      {false, "f r 27 int 1", "result=-1 errno=22"},  // the first word must be 0
      {true, "f r 20 none", "result=-1 errno=22 word=0x16"},
      {true, "f r 21 none", "result=-1 errno=22 word=0x16"},
      {true, "f r 30 none", "result=-1 errno=22 word=0x16"},
      {true, "f r 31 none", "result=-1 errno=22 word=0x16"},
      {false, "f r 42 none", "result=-1 errno=22 word=0x16"},
      {false, "f r 98 none", "result=-1 errno=22 word=0x16"},
      {true, "f r 42 none", "result=-1 errno=1"},
      {true, "f r 32 none", "result=-1 errno=1"},
      {true, "f r 43 none", "result=-1 errno=1"},
      {true, "f r 97 none", "result=-1 errno=1"},
      {true, "f r 99 zeros 24", "result=-1 errno=1"},
      {false, "f r 43 none", "result=0 errno=0"},
      {false, "f r 46 none", "result=-1 errno=197"},
      {false, "f r 44 zeros 104", "result=-1 errno=197"},
      {false, "f r 45 zeros 104", "result=-1 errno=197"},
      {false, "f r 44 none", "result=-1 errno=22"},
      {false, ". dir 97 none", "result=-1 errno=22"},  // regular files only
      // The lock test: every kind reports five operations per iteration,
      // an unknown kind runs none and reports 22 in the record.
      {false, "f r 99 lockperf 0 3", "result=0 errno=0 word=0xAAAAAAAA kind=0 iterations=3 rc=0 ops=5 time=sound"},
      {false, "f r 99 lockperf 1 3", "result=0 errno=0 word=0xAAAAAAAA kind=1 iterations=3 rc=0 ops=5 time=sound"},
      {false, "f r 99 lockperf 2 3", "result=0 errno=0 word=0xAAAAAAAA kind=2 iterations=3 rc=0 ops=5 time=sound"},
      {false, "f r 99 lockperf 3 3", "result=0 errno=0 word=0xAAAAAAAA kind=3 iterations=3 rc=0 ops=5 time=sound"},
      {false, "f r 99 lockperf 4 3", "result=0 errno=0 word=0xAAAAAAAA kind=4 iterations=3 rc=0 ops=5 time=sound"},
      {false, "f r 99 lockperf 5 3", "result=0 errno=0 word=0xAAAAAAAA kind=5 iterations=3 rc=0 ops=5 time=sound"},
      {false, "f r 99 lockperf 6 3", "result=0 errno=0 word=0xAAAAAAAA kind=6 iterations=3 rc=0 ops=5 time=sound"},
      {false, "f r 99 lockperf 6 0", "result=0 errno=0 word=0xAAAAAAAA kind=6 iterations=0 rc=0 ops=5 time=sound"},
      {false, "f r 99 lockperf 7 3", "result=0 errno=0 word=0xAAAAAAAA kind=7 iterations=3 rc=22 ops=5 time=sound"},
      {false, "f r 99 lockperf -1 3", "result=0 errno=0 word=0xAAAAAAAA kind=-1 iterations=3 rc=22 ops=5"},
      {false, ". dir 99 lockperf 0 1", "result=-1 errno=22"},
  };
  for (const Case &c : cases)
  {
    RunResult r = run("cd /brix/fs1 && " + (c.user ? kUser : std::string()) + kx + c.args);
    EXPECT_TRUE(r.contains(c.want)) << (c.user ? "uid 1000: " : "root: ") << c.args << "\n" << r.out
                                    << node->hostLog();
  }
  // The preallocation past the end made its end the size.
  EXPECT_EQ(stat("%s %b", "f"), "524288 1024\n");
  // The no-op kind is a request to the daemon each time: 40 iterations
  // take at least 200 records, 40 of the loop alone far fewer (what the
  // kernel's look-ups, opens and background releases ask).
  auto requestsOf = [&](const std::string &kind) {
    auto taken = [&] {
      const std::string all = field(node->hook("mb"), "taken");
      size_t at = 0;
      for (int c = 0; c < 4 && at != std::string::npos; c++)
        at = all.find(',', at + 1);
      return at == std::string::npos ? -1L : atol(all.c_str() + at + 1);
    };
    const long before = taken();
    RunResult r = run(kx + "/brix/fs1/f r 99 lockperf " + kind + " 40");
    EXPECT_TRUE(r.contains("rc=0 ops=5")) << r.out;
    return taken() - before;
  };
  const long loop = requestsOf("3"), noOps = requestsOf("6");
  EXPECT_GE(loop, 0L);
  EXPECT_LT(loop, 100L) << node->hook("mb");
  EXPECT_GE(noOps, 200L) << node->hook("mb");
  // The layer's own query of an open answers no one else.
  RunResult q = python("query.py",
                       "import fcntl, os\n"
                       "fd = os.open('/brix/fs1/f', os.O_RDONLY)\n"
                       "try:\n"
                       "    fcntl.ioctl(fd, 0x8010B535, bytes(16))\n"
                       "except OSError as e:\n"
                       "    print(e.strerror)\n");
  EXPECT_EQ(q.out, "Inappropriate ioctl for device\n");
  // A descriptor of a file of another file system is not this system's.
  EXPECT_TRUE(run("echo x > /var/brix/other && " + kx + "/var/brix/other r 15 pool 0 0 0").contains("errno=22"));
  // One generic error-log entry with return code 98 and reason 15, which
  // the daemon writes to the node's system log.
  node->writeVar("syslog.py", "import socket\n"
                              "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                              "s.bind('/dev/log')\n"
                              "f = open('/var/brix/syslog', 'ab', 0)\n"
                              "while True:\n"
                              "    f.write(s.recv(4096) + b'\\n')\n");
  const std::string listener =
      node->exec("sh -c 'setsid /usr/bin/python3 /var/brix/syslog.py >/dev/null 2>&1 & echo $!'").out;
  ASSERT_TRUE(eventually([&] { return node->exec("test -S /dev/log").rc == 0; }));
  ASSERT_TRUE(run(kx + "/brix/fs1/f r 97 none").contains("result=0 errno=0")) << node->hostLog();
  EXPECT_TRUE(eventually([&] { return has(node->readVar("syslog"), "retCode 98, reasonCode 15"); }))
      << node->readVar("syslog");
  EXPECT_EQ(countOf(node->readVar("syslog"), "retCode 98, reasonCode 15"), 1u);
  node->exec("kill " + listener);
}

// The hint and directive buffer of the file-control call (24) through the
// control-device test client: refusals by length, version and record, the
// error offset naming the failing record with the earlier records' results
// copied back, the attribute records (2005, 2006 and 2007 in a row are one
// request: its failure lands on the last of them), and the hints and
// data-shipping directives a node alone in its cluster refuses with 109
// (the host's ENOSYS, 38).
TEST_F(FuseAttrTest, DirectiveBuffersThroughTheControlDevice)
{
  ASSERT_EQ(run(": > /brix/fs1/f && chmod 666 /brix/fs1/f && echo ok").out, "ok\n");
  const std::string kx = TestNode::bin("kxclient") + " fattr f rw 24 fcntl ";
  struct Case
  {
    bool user;
    std::string records, want;
  } cases[] = {
      {false, "total=15", "result=-1 errno=22 word=0xAAAAAAAA eoff=0xAAAAAAAA"},
      {false, "total=65537 3001:32", "result=-1 errno=7 word=0xAAAAAAAA eoff=0xAAAAAAAA"},
      {false, "total=65536", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10"},  // no record where one starts
      {false, "version=2 3001:32", "result=-1 errno=38 word=0xAAAAAAAA eoff=0xAAAAAAAA"},
      {false, "", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA"},
      {false, "3001:32", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA [3001 1 2 1 2 0 0]"},
      {false, "3001:32 9999:8", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30 [3001 1 2 1 2 0 0] [9999]"},
      {false, "3001:24", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10"},
      {false, "3002:12", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10"},
      {false, "3002:16 3003:16 3004:16",
       "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA [3002 text=system] [3003 text=root] [3004 text=]"},
      {true, "3002:16", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA [3002 text=system]"},
      {false, "3004:16 3002:8", "result=-1 errno=7 word=0xAAAAAAAA eoff=0x20 [3004 text=] [3002 text=]"},
      // Hints and data-shipping directives need the cluster: refused by
      // the first record, also with others behind it.
      {false, "1001:32", "result=-1 errno=38 word=0xAAAAAAAA eoff=0x10"},
      {false, "1003:400:9 3001:32", "result=-1 errno=38 word=0xAAAAAAAA eoff=0x10"},
      {false, "2001:8", "result=-1 errno=38 word=0xAAAAAAAA eoff=0x10"},
      {false, "2002:16:2", "result=-1 errno=38 word=0xAAAAAAAA eoff=0x10"},
      // The directive rules, checked before anything is started.
      {false, "3001:32 2002:16:2 2004:8", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x40"},
      {false, "3001:32 2002:16:0", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30"},
      {false, "3001:32 2002:16:2049", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30"},
      {false, "3001:32 2004:8 2004:8", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x38"},
      {false, "3001:32 2003:24:1048576,3,1,2", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30"},
      {false, "3001:32 2003:24:0,1,1", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30"},
      {false, "3001:32 2003:16:4096,2147483647", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30"},
      // Attribute changes: the reason words are cleared first and a
      // failure's reason lands on the record that made the request.
      {true, "2006:32:7,7,7:@24=system", "result=-1 errno=1 word=0xAAAAAAAA eoff=0x10 [2006 13 0 0 0 1 ...]"},
      {false, "2005:40:0,0,3,0,7,7,7", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10 [2005 0 0 3 0 3 1 2 0]"},
      {false, "2005:40:0,0,3,0,7,7,7 2006:32:7,7,7:@24=system",
       "result=-1 errno=22 word=0xAAAAAAAA eoff=0x38 [2005 0 0 3 0 0 0 0 0] [2006 3 1 2 0"},
      {false, "2007:32:0", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10"},
      {false, "2006:40:@24=nosuchpool", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10 [2006 7 0 0 0"},
      {false, "2006:24", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10"},  // a pool change names its pool
      {false, "2005:40:0,0,3,0 2006:32:@24=system 2007:32:1",
       "result=-1 errno=22 word=0xAAAAAAAA eoff=0x58 [2005 0 0 3 0 0 0 0 0] [2006 0 0 0 0 1953724787 28005] "
       "[2007 1 3 1 2 0 0]"},
      {false, "2005:40:0,0,1,0 2006:32:@24=system 2007:32:1",
       "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA [2005 0 0 1 0 0 0 0 0] [2006 0 0 0 0 1953724787 28005] "
       "[2007 1 0"},
      {false, "2005:40:0,0,1,0,7,7,7 2006:32:7,7,7:@24=system 3001:32",
       "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA [2005 0 0 1 0 0 0 0 0] [2006 0 0 0 0"},
  };
  for (const Case &c : cases)
  {
    RunResult r = run("cd /brix/fs1 && " + (c.user ? kUser : std::string()) + kx + c.records);
    const std::string want = c.want.substr(0, c.want.find(" ..."));
    EXPECT_TRUE(r.contains(want)) << (c.user ? "uid 1000: " : "root: ") << c.records << "\n"
                                  << r.out << node->hostLog();
  }
}

// The file system's handle (control command 54): by its device name with
// or without "/dev/", its path, name and snapshot name, the handle of the
// file an open names (file-control command 51, not on a directory, which
// has no per-open record); a bad handle, a bad or
// newer identity and an unknown snapshot are refused, the superuser's
// commands too for uid 1000.
TEST_F(FuseAttrTest, FileSystemHandlesThroughTheControlDevice)
{
  const std::string kx = TestNode::bin("kxclient") + " fsattr ";
  RunResult plain = run(kx + "fs1 - 30 0");
  ASSERT_TRUE(plain.contains("get=0/0 result=0 errno=0 id=D00FF009")) << plain.out << node->hostLog();
  const std::string id = plain.out.substr(plain.out.find("id="), 3 + 96);
  EXPECT_TRUE(run(kx + "/dev/fs1 - 30 0").contains(id));
  ASSERT_EQ(run(": > /brix/fs1/f && echo ok").out, "ok\n");
  RunResult opened = run(TestNode::bin("kxclient") + " fattr /brix/fs1/f r 51 zeros 88");
  EXPECT_TRUE(opened.contains("result=0 errno=0")) << opened.out;
  EXPECT_TRUE(opened.contains(id)) << opened.out << "\n" << id;
  // The active file system has no snapshot record: the identity's restore
  // fields and time are zero, whatever the caller's handle held there.
  EXPECT_EQ(id.substr(3 + 32, 16), std::string(16, '0')) << id;
  EXPECT_EQ(id.substr(3 + 64, 32), std::string(32, '0')) << id;
  RunResult filled = run(TestNode::bin("kxclient") + " fattr /brix/fs1/f r 51 bytes 88 0xAA");
  EXPECT_TRUE(filled.contains("result=0 errno=0")) << filled.out;
  EXPECT_TRUE(filled.contains(id)) << filled.out << "\n" << id;
  // Through an open of a directory (the mount's root) as well: the call
  // gets a per-open record of its own.
  RunResult dir = run(TestNode::bin("kxclient") + " fattr /brix/fs1 dir 51 zeros 88");
  EXPECT_TRUE(dir.contains("result=0 errno=0")) << dir.out;
  EXPECT_TRUE(dir.contains(id)) << dir.out;
  struct Case
  {
    bool user;
    std::string args, want;
  } cases[] = {
      {false, "fs1 - 31 0", "result=0 errno=0 " + id},
      {true, "fs1 - 31 0", "result=0 errno=0 " + id},
      {false, "fs1 - 32 64", "path=/dev/fs1|"},
      {false, "fs1 - 32 9", "path=/dev/fs1|"},
      {false, "fs1 - 32 8", "pathLen=9 nameLen=8 snapLen=8 path= name= snap="},  // one byte short: the length
      {false, "fs1 - 33 4", "result=0 errno=0"},
      {false, "fs1 - 33 4", "name=fs1|"},
      {false, "fs1 - 33 3", "result=-1 errno=7"},
      {false, "fs1 - 33 3", "nameLen=4"},
      {false, "fs1 - 34 1", "snap=|"},
      {false, "fs1 - 35 64", "result=-1 errno=197"},  // not a read-only mount
      {true, "fs1 - 32 64", "result=-1 errno=1"},
      {true, "fs1 - 33 64", "result=-1 errno=1"},
      {false, "fs1 - 30 0 magic", "get=-1/195"},
      {false, "fs1 - 31 0 magic", "result=-1 errno=195"},
      {false, "fs1 - 31 0 idmagic", "result=-1 errno=190"},
      {false, "fs1 - 31 0 newer", "result=-1 errno=48"},  // 236, as the host knows it
      {false, "fs1 - 33 64 newer", "result=-1 errno=48"},
      {false, "fs1 nosnap 30 0", "get=-1/196"},
      {false, "fs9 - 30 0", "get=-1/2"},
      {false, "fs1 - 29 0", "result=-1 errno=22"},
  };
  for (const Case &c : cases)
  {
    RunResult r = run((c.user ? kUser : std::string()) + kx + c.args);
    EXPECT_TRUE(r.contains(c.want)) << (c.user ? "uid 1000: " : "root: ") << c.args << "\n" << r.out;
  }
}

}  // namespace
