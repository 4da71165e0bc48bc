// File data through a FUSE mount end to end with the real daemon: opens,
// closes, reads and writes of the system's own programs on /brix/fs1 of
// one node, and the module's entries called as the layer calls them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseOpenTest : public FuseFsTest
{
 protected:
  FuseOpenTest() : FuseFsTest("fuseopen") {}

  // The module's open and close counts and the flags of its last
  // requests 1 and 2.
  struct OpenStats
  {
    long kopen = -1, dopen = -1, kclose = -1, dclose = -1, oflags = -1, cflags = -1, creates = -1;
  };
  OpenStats openStats()
  {
    std::string s = node->hook("open stats");
    auto num = [&](const std::string &label) { return strtol(field(s, label).c_str(), nullptr, 0); };
    OpenStats st;
    st.kopen = num("kopen");
    st.dopen = num("dopen");
    st.kclose = num("kclose");
    st.dclose = num("dclose");
    st.oflags = num("oflags");
    st.cflags = num("cflags");
    st.creates = num("creates");
    return st;
  }
  // The counts once the closes up to `closes` (kernel and daemon ones
  // together) have come in: a process's close does not wait for FUSE's
  // release, which reaches the module after it.
  OpenStats openStatsAfterCloses(long closes)
  {
    OpenStats st;
    eventually([&] {
      st = openStats();
      return st.kclose + st.dclose >= closes;
    });
    return st;
  }
  long inodeOf(const std::string &name)
  {
    return atol(run("stat -c %i /brix/fs1/" + name).out.c_str());
  }
};

// The module's open (slot 11) and close (slot 22) through the system's
// programs and as the layer calls them.  `: > f` of a new f is one create
// request that makes and opens it (no message 1); the file is empty.
// Once the file is cached, read-only opens attach a free instance in the
// kernel and their closes detach it: no message 1 and no message 2.
// `: > f` of the existing f opens it for writing with O_TRUNC, which
// reaches the module's open and goes to the daemon (message 1 with
// 0x200).  An instance that has
// written is closed through the daemon (message 2 with bit 0x2).  A
// directory opened for writing is EISDIR, in the kernel's checks and in
// the module's; the reserved iflags bit is refused with EINVAL.
TEST_F(FuseOpenTest, OpensAndClosesOfCachedFilesNeedNoDaemonUnlessTheyTruncateOrWrote)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  OpenStats s0 = openStats();
  ASSERT_GE(s0.dopen, 0) << node->hook("open stats");

  r = run(": > /brix/fs1/f && echo ok");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog() << console();
  OpenStats s1 = openStatsAfterCloses(s0.kclose + s0.dclose + 1);
  EXPECT_EQ(s1.creates, s0.creates + 1);
  EXPECT_EQ(s1.dopen, s0.dopen);
  EXPECT_EQ(s1.kclose + s1.dclose, s0.kclose + s0.dclose + 1);
  EXPECT_EQ(run("stat -c %s /brix/fs1/f").out, "0\n");

  // Read-only opens of the cached file: the kernel's own, each attaching
  // the free instance that the close before it left.
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_EQ(run(": < /brix/fs1/f && echo ok").out, "ok\n") << node->hostLog();
    openStatsAfterCloses(s1.kclose + s1.dclose + i);
  }
  OpenStats s2 = openStats();
  EXPECT_EQ(s2.dopen, s1.dopen);
  EXPECT_EQ(s2.dclose, s1.dclose);
  EXPECT_EQ(s2.kopen, s1.kopen + 2);
  EXPECT_EQ(s2.kclose, s1.kclose + 2);
  // O_TRUNC always goes to the daemon, cached or not.
  EXPECT_EQ(run(": > /brix/fs1/f && echo ok").out, "ok\n");
  OpenStats s3 = openStats();
  EXPECT_EQ(s3.dopen, s2.dopen + 1);
  EXPECT_EQ(s3.oflags & 0x203, 0x202) << std::hex << s3.oflags;
  EXPECT_EQ(s3.creates, s2.creates);
  // Its close is in before the module's entries are counted one by one.
  const OpenStats s4 = openStatsAfterCloses(s2.kclose + s2.dclose + 1);
  EXPECT_EQ(s4.kclose + s4.dclose, s2.kclose + s2.dclose + 1);

  // The module's entries on f and on the root (inode 3), as the layer
  // calls them: flags, iflags, whether the instance is marked written.
  const std::string f = std::to_string(inodeOf("f"));
  struct Case
  {
    std::string args, want;
    int dopen, dclose;  // messages 1 and 2 sent
  } cases[] = {
    {f + " 0x1 0 0", "open 0 paired 1 close 0", 0, 0},
    {f + " 0x3 0 1", "open 0 paired 1 close 0", 0, 1},
    {f + " 0x1 0x2 0", "open 22", 0, 0},
    {f + " 0 0 0", "open 22", 0, 0},
    {"3 0x2 0 0", "open 21", 0, 0},
    {"3 0x201 0 0", "open 21", 0, 0},
    {"3 0x1 0x2 0", "open 22", 0, 0},
  };
  for (const Case &c : cases)
  {
    OpenStats before = openStats();
    std::string got = node->hook("open ino " + c.args);
    EXPECT_TRUE(has(got, c.want)) << c.args << ": " << got << node->hostLog();
    OpenStats after = openStats();
    EXPECT_EQ(after.dopen - before.dopen, c.dopen) << c.args;
    EXPECT_EQ(after.dclose - before.dclose, c.dclose) << c.args;
    if (c.dclose > 0)
    {
      EXPECT_EQ(after.cflags & 0x2, 0x2) << c.args;
    }
  }
  EXPECT_TRUE(has(run(": > /brix/fs1").out, "Is a directory"));
  EXPECT_EQ(run("stat -c %s /brix/fs1/f").out, "0\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A file in a data-shipping run (its mode set through the module's test
// hook; the run's end, whose reads are not shipped) opens to be read
// only: a write open is refused with 26 (ETXTBSY) by the module itself
// for a cached file, a truncating open by the daemon; its bytes stay.
// Out of the run it is written as before.
TEST_F(FuseOpenTest, AFileInADataShippingRunOpensOnlyToBeRead)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("echo abc > /brix/fs1/f && cat /brix/fs1/f").out, "abc\n") << node->hostLog();
  const std::string f = std::to_string(inodeOf("f"));
  ASSERT_TRUE(has(node->hook("open ds " + f + " 4"), "rc 0 was 0")) << node->hostLog();

  EXPECT_EQ(run("cat /brix/fs1/f").out, "abc\n");
  OpenStats before = openStats();
  EXPECT_TRUE(has(node->hook("open ino " + f + " 0x3 0 0"), "open 26"));
  EXPECT_EQ(openStats().dopen, before.dopen) << "the module refused it";
  EXPECT_TRUE(has(run("echo x >> /brix/fs1/f").out, "Text file busy"));
  before = openStats();
  EXPECT_TRUE(has(run(": > /brix/fs1/f").out, "Text file busy"));
  EXPECT_EQ(openStats().dopen, before.dopen + 1) << "a truncating open asks the daemon";
  EXPECT_EQ(run("cat /brix/fs1/f").out, "abc\n");

  ASSERT_TRUE(has(node->hook("open ds " + f + " 0"), "rc 0 was 4"));
  EXPECT_EQ(run("echo x >> /brix/fs1/f && cat /brix/fs1/f").out, "abc\nx\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// An open or a truncate by name is checked by the kernel from the
// attributes it keeps and by the module, which the layer asks first (the
// module's open checks none).  As uid 1000, a file of root's that
// others may not read is not read, one they may not write is neither
// appended to, emptied nor truncated, a program they may not execute
// does not run while an execute-only one does, and the owner's own
// read-only file is not written; root does all of it.  With the kernel's
// protected hard links, a file the caller neither owns nor may read and
// write is not linked (both the kernel and the module refuse it).  A
// create that finds the name made is refused as the open would be.
TEST_F(FuseOpenTest, OpensTruncatesAndLinksNeedTheCallersPermission)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("printf secret > /brix/fs1/s && chmod 600 /brix/fs1/s && printf kept > /brix/fs1/k && "
                "printf mine > /brix/fs1/o && chown 1000 /brix/fs1/o && chmod 400 /brix/fs1/o && "
                "cp /bin/true /brix/fs1/t744 && chmod 744 /brix/fs1/t744 && "
                "cp /bin/true /brix/fs1/t711 && chmod 711 /brix/fs1/t711 && echo ok")
                .out,
            "ok\n")
    << node->hostLog();
  const std::string user = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
  struct Case
  {
    std::string line, want;
  } cases[] = {
      {"cat /brix/fs1/s", "Permission denied"},
      {"sh -c \"printf x >> /brix/fs1/k\"", "Permission denied"},
      {"sh -c \": > /brix/fs1/k\"", "Permission denied"},
      {"truncate -s 1 /brix/fs1/k", "Permission denied"},
      {"sh -c \"printf x >> /brix/fs1/o\"", "Permission denied"},
      {"/brix/fs1/t744", "Permission denied"},
      {"/brix/fs1/t711 && echo ran", "ran"},
      {"cat /brix/fs1/k /brix/fs1/o", "keptmine"},
  };
  for (const Case &c : cases)
  {
    r = run(user + c.line);
    EXPECT_TRUE(has(r.out, c.want)) << c.line << ": " << r.out;
  }
  EXPECT_EQ(run("cat /brix/fs1/s /brix/fs1/k /brix/fs1/o").out, "secretkeptmine");
  EXPECT_EQ(run("truncate -s 2 /brix/fs1/k && printf x >> /brix/fs1/o && cat /brix/fs1/k /brix/fs1/o && "
                "/brix/fs1/t744 && echo ran")
                .out,
            "keminexran\n");

  if (run("cat /proc/sys/fs/protected_hardlinks").out == "1\n")
  {
    ASSERT_EQ(run("mkdir -m 1777 /brix/fs1/pub && printf s > /brix/fs1/pub/s && chmod 600 /brix/fs1/pub/s && "
                  "printf w > /brix/fs1/pub/w && chmod 666 /brix/fs1/pub/w && echo ok")
                  .out,
              "ok\n");
    EXPECT_TRUE(has(run(user + "ln /brix/fs1/pub/s /brix/fs1/pub/ls").out, "Operation not permitted"));
    EXPECT_EQ(run(user + "ln /brix/fs1/pub/w /brix/fs1/pub/lw && " + user + "ln /brix/fs1/o /brix/fs1/pub/lo && " +
                  "stat -c %h /brix/fs1/pub/s /brix/fs1/pub/w /brix/fs1/o")
                  .out,
              "1\n2\n2\n");
  }

  // A create that finds its name made behind the kernel's back (another
  // node's, as the module's link makes it here: the kernel still keeps
  // the name missing and sends a create, not an open) opens that file
  // only as its mode lets the caller; a refused one leaves it whole.  The
  // directory lets the caller make names, or the kernel's own check
  // would refuse the create before it is sent.  An exclusive create looks
  // the name up again first and is refused by the kernel itself.
  ASSERT_EQ(run("chmod 777 /brix/fs1 && printf secret > /brix/fs1/cs && chmod 600 /brix/fs1/cs && "
                "printf kept > /brix/fs1/cw && chmod 666 /brix/fs1/cw && echo ok")
                .out,
            "ok\n");
  struct MadeCase
  {
    std::string name, of, flags, want;
    long creates;  // sent by the kernel
  } made[] = {
      {"cr1", "cs", "os.O_RDONLY | os.O_CREAT", "Permission denied", 1},
      {"cr2", "cs", "os.O_WRONLY | os.O_CREAT | os.O_TRUNC", "Permission denied", 1},
      {"cw1", "cw", "os.O_WRONLY | os.O_CREAT | os.O_TRUNC", "1\n", 1},
      {"cx1", "cs", "os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_TRUNC", "File exists", 0},
  };
  for (const MadeCase &c : made)
  {
    EXPECT_TRUE(has(run(user + "stat /brix/fs1/" + c.name).out, "No such file")) << c.name;
    const std::string got = node->hook("ns link " + c.name + " " + std::to_string(inodeOf(c.of)) + " 0");
    ASSERT_TRUE(has(got, " rc 0 ")) << got;
    const long before = openStats().creates;
    const std::string out = run(user + "/usr/bin/python3 -c \"import os\ntry:\n  fd = os.open(\\\"/brix/fs1/" + c.name +
                                "\\\", " + c.flags + ", 0o644)\n  print(os.write(fd, b\\\"u\\\") if (" + c.flags +
                                ") & 3 else 0)\n  os.close(fd)\nexcept OSError as e:\n  print(e.strerror)\"")
                              .out;
    EXPECT_TRUE(has(out, c.want)) << c.name << ": " << out;
    EXPECT_EQ(openStats().creates, before + c.creates) << c.name;
  }
  EXPECT_EQ(run("cat /brix/fs1/cs /brix/fs1/cw").out, "secretu");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// Opens with O_CREAT through the mount and the module's create (slot 34)
// as the layer calls it.  A new name is one create request that makes and
// opens the file (no mknod, no message 1), whose data then reads back.
// O_EXCL of a name that exists is EEXIST with nothing sent or opened;
// without O_EXCL the existing file is opened, and O_TRUNC empties it.  A
// user without write permission on the directory gets EACCES and no
// file.  Shells' `>` and cp make many files that list and read back.
TEST_F(FuseOpenTest, CreatesMakeAndOpenAFileInOneRequest)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  auto py = [&](const std::string &flags) {
    return run("python3 -c \"import os\ntry:\n  fd = os.open(\\\"/brix/fs1/n\\\", " + flags +
               ", 0o644)\n  print(os.write(fd, b\\\"abc\\\"))\n  os.close(fd)\nexcept OSError as e:\n  "
               "print(e.strerror)\"")
        .out;
  };
  OpenStats s0 = openStats();
  ASSERT_GE(s0.creates, 0) << node->hook("open stats");
  EXPECT_EQ(py("os.O_WRONLY | os.O_CREAT | os.O_EXCL"), "3\n") << node->hostLog() << console();
  OpenStats s1 = openStats();
  EXPECT_EQ(s1.creates, s0.creates + 1);
  EXPECT_EQ(s1.dopen + s1.kopen, s0.dopen + s0.kopen);
  EXPECT_EQ(run("cat /brix/fs1/n").out, "abc");

  OpenStats s2 = openStats();
  EXPECT_EQ(py("os.O_WRONLY | os.O_CREAT | os.O_EXCL"), "File exists\n");
  OpenStats s3 = openStats();
  EXPECT_EQ(s3.creates, s2.creates);
  EXPECT_EQ(s3.dopen + s3.kopen, s2.dopen + s2.kopen);
  EXPECT_EQ(run("cat /brix/fs1/n").out, "abc");
  // Without O_EXCL: the file itself, its bytes overwritten in place; with
  // O_TRUNC emptied first.
  EXPECT_EQ(py("os.O_RDWR | os.O_CREAT"), "3\n");
  EXPECT_EQ(run("stat -c %s /brix/fs1/n").out, "3\n");
  EXPECT_EQ(run("printf x >> /brix/fs1/n && python3 -c \"import os; fd = os.open(\\\"/brix/fs1/n\\\", "
                "os.O_WRONLY | os.O_CREAT | os.O_TRUNC); os.close(fd)\" && stat -c %s /brix/fs1/n")
                .out,
            "0\n");
  EXPECT_EQ(openStats().creates, s3.creates);

  // The module's create of names that exist and do not, as the layer
  // calls it: exclusive (0xC2) of an existing name is 17 with no record;
  // otherwise the file is opened by the create's one request (no message
  // 1) when the caller may open it so (13 with nothing emptied when uid
  // 1000 asks to write root's 0644 file), 0x200 empties it.  A directory's name is 21 however it is opened,
  // and the directory stays whole; an open with neither access bit 22.
  ASSERT_EQ(run("printf hello > /brix/fs1/e && mkdir /brix/fs1/dir && echo ok").out, "ok\n");
  const std::string e = std::to_string(inodeOf("e"));
  struct Case
  {
    std::string args, want;
  } cases[] = {
      {"e 0x81a4 0xc2 0", "sent 1 rc 17 ino -1 opens 0 inuse -1"},
      {"e 0x81a4 0x42 0", "sent 1 rc 0 ino " + e + " opens 0 inuse 1 size 5 close 0"},
      {"e 0x81a4 0x42 1000", "sent 1 rc 13 ino -1 opens 0 inuse -1"},
      {"e 0x81a4 0x241 1000", "sent 1 rc 13 ino -1 opens 0 inuse -1"},
      {"e 0x81a4 0x41 1000", "sent 1 rc 0 ino " + e + " opens 0 inuse 1 size 5 close 0"},
      {"e 0x81a4 0x243 0", "sent 1 rc 0 ino " + e + " opens 0 inuse 1 size 0 close 0"},
      {"m 0x1a4 0x42 0", "sent 1 rc 0 ino "},
      {"u 0x81a4 0x42 1000", "sent 1 rc 13 ino -1 opens 0 inuse -1"},
      {". 0x81a4 0x42 0", "sent 0 rc 17 ino -1 opens 0 inuse -1"},
      {"x 0x81a4 0x40 0", "sent 0 rc 22 ino -1 opens 0 inuse -1"},
      {"dir 0x81a4 0x42 0", "sent 1 rc 21 ino -1 opens 0 inuse -1"},
      {"dir 0x81a4 0x243 0", "sent 1 rc 21 ino -1 opens 0 inuse -1"},
      {"dir 0x81a4 0x41 0", "sent 1 rc 21 ino -1 opens 0 inuse -1"},
  };
  for (const Case &c : cases)
  {
    std::string got = node->hook("ns create " + c.args);
    EXPECT_TRUE(has(got, c.want)) << c.args << ": " << got << node->hostLog();
  }
  EXPECT_TRUE(has(node->hook("ns create m 0x1a4 0x42 0"), " opens 0 inuse 1 size 0 close 0"));
  EXPECT_EQ(run("stat -c %a:%F /brix/fs1/m").out, "644:regular empty file\n");
  // Nothing is left open once the shells' releases are in.
  EXPECT_TRUE(eventually([&] { return !has(node->hook("vinfo list"), ":1:"); })) << node->hook("vinfo list");
  EXPECT_EQ(run(": > /brix/fs1/dir/in && ls /brix/fs1/dir").out, "in\n");

  // User 1000 may search the root (755, root's) but not add to it.
  EXPECT_TRUE(has(run("setpriv --reuid=1000 --regid=1000 --clear-groups sh -c \": > /brix/fs1/u\" 2>&1").out,
                  "Permission denied"));
  EXPECT_EQ(run("test -e /brix/fs1/u || echo none").out, "none\n");

  OpenStats s4 = openStats();
  r = run("for i in $(seq 1 40); do echo $i > /brix/fs1/s$i || exit 1; done && "
          "head -c 300000 /dev/urandom > /var/brix/tmp/src && cp /var/brix/tmp/src /brix/fs1/c && echo made");
  EXPECT_EQ(r.out, "made\n") << node->hostLog() << console();
  // The readers find the files closed, and open them in the kernel.
  openStatsAfterCloses(s4.kclose + s4.dclose + 41);
  r = run("cmp /var/brix/tmp/src /brix/fs1/c && cat /brix/fs1/s7 /brix/fs1/s40 && ls /brix/fs1 | grep -c \"^s\"");
  EXPECT_EQ(r.out, "7\n40\n40\n") << node->hostLog() << console();
  OpenStats s5 = openStats();
  EXPECT_EQ(s5.creates, s4.creates + 41);
  EXPECT_EQ(s5.dopen, s4.dopen);
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// An unpacking program's work on each new file: create, write, owner,
// mode and times, close (`tar x` as root does exactly that).  The owner,
// mode and time changes each open the file for the call: a file the
// open-file cache holds is opened in the kernel for them (no message 1),
// and a new file's first block finds its buffer descriptor on the free
// list the daemon keeps filled (no lookup message 20 per file).  What tar
// gave the files is what they have.
TEST_F(FuseOpenTest, AnUnpackedFilesOwnerModeAndTimesNeedNoDaemonOpen)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run("mkdir -p /var/brix/tmp/src/t && cd /var/brix/tmp/src/t && for i in $(seq 1 60); do "
                "head -c $((i * 97)) /dev/urandom > f$i; done && chown 1000:1000 f7 && chmod 0640 f7 && "
                "touch -d @1000000000 f9 && cd .. && tar cf ../t.tar t && mkdir /brix/fs1/x && echo ok")
                .out,
            "ok\n");
  auto lookups = [&] {
    std::istringstream mb(run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump mb").out);
    long n = 0;
    for (std::string line; std::getline(mb, line);)
    {
      unsigned count = 0;
      int type = 0;
      if (sscanf(line.c_str(), " %u type %d", &count, &type) == 2 && type == 20)
        n = count;
    }
    return n;
  };
  const long l0 = lookups();
  OpenStats s0 = openStats();
  ASSERT_GE(s0.dopen, 0) << node->hook("open stats");
  r = run("cd /brix/fs1/x && tar xf /var/brix/tmp/t.tar && echo ok");
  ASSERT_EQ(r.out, "ok\n") << node->hostLog() << console();
  OpenStats s1 = openStats();
  // (An open file without a free instance for the kernel opens through
  // the daemon; without the kernel's opens there would be 180.)
  EXPECT_LE(s1.dopen - s0.dopen, 2) << "daemon opens for 60 files";
  EXPECT_EQ(s1.creates, s0.creates + 60);
  EXPECT_LT(lookups() - l0, 20) << "lookups through the daemon for 60 new files";
  EXPECT_EQ(run("cd /var/brix/tmp/src && diff -r t /brix/fs1/x/t && echo same").out, "same\n");
  EXPECT_EQ(run("cd /var/brix/tmp/src/t && stat -c \"%n %u:%g %a %Y %s\" f7 f9 f60").out,
            run("cd /brix/fs1/x/t && stat -c \"%n %u:%g %a %Y %s\" f7 f9 f60").out);
  EXPECT_EQ(run("stat -c \"%u:%g %a %Y\" /brix/fs1/x/t/f7 /brix/fs1/x/t/f9").out.substr(0, 14), "1000:1000 640 ");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A file held open while the daemon is killed: the host cleans up after
// the daemon, and the close that follows (the holder's end) ends the
// per-open record without the daemon, its node counted down, and the
// module goes on answering.
TEST_F(FuseOpenTest, AnOpenOutlivingTheDaemonClosesWithoutIt)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  const OpenStats made = openStats();
  ASSERT_EQ(run(": > /brix/fs1/f && echo ok").out, "ok\n");
  OpenStats s0 = openStatsAfterCloses(made.kclose + made.dclose + 1);
  r = run("setsid sleep 600 < /brix/fs1/f > /dev/null 2>&1 & echo $!");
  const int holder = atoi(r.out.c_str());
  ASSERT_GT(holder, 0) << r.out;
  ASSERT_TRUE(eventually([&] { return openStats().kopen + openStats().dopen > s0.kopen + s0.dopen; }));
  ASSERT_TRUE(has(node->hook("vinfo list"), ":1:0")) << node->hook("vinfo list");
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  daemon = -1;
  run("kill -9 " + std::to_string(holder));
  EXPECT_TRUE(eventually([&] { return !has(node->hook("vinfo list"), ":1:"); })) << node->hook("vinfo list");
  EXPECT_FALSE(has(node->hostLog(), "close of node")) << node->hostLog();
  EXPECT_EQ(openStats().dclose, s0.dclose);
}

class FuseReadTest : public FuseFsTest
{
 protected:
  FuseReadTest() : FuseFsTest("fuseread") {}

  long blockSize() { return static_cast<long>(space("%S")); }
  long inodeOf(const std::string &name) { return atol(run("stat -c %i /brix/fs1/" + name).out.c_str()); }
  // A file of size bytes from /dev/urandom copied onto fs1 as name, its
  // source kept in the node's /var/brix/tmp; "same" when cmp agrees.
  std::string copyRandom(const std::string &name, long size)
  {
    return run("head -c " + std::to_string(size) + " /dev/urandom > /var/brix/tmp/" + name + " && cp /var/brix/tmp/" +
               name + " /brix/fs1/" + name + " && cmp /var/brix/tmp/" + name + " /brix/fs1/" + name +
               " && echo same")
        .out;
  }
  // The FNV-1a hash of size bytes of the source at offset, as the read
  // hook prints it.
  std::string sourceHash(const std::string &name, long offset, long count)
  {
    return run("python3 -c \"import sys; d = open(\\\"/var/brix/tmp/" + name + "\\\", \\\"rb\\\").read()[" +
               std::to_string(offset) + ":" + std::to_string(offset + count) +
               "]\nh = 0xcbf29ce484222325\nfor b in d: h = ((h ^ b) * 0x100000001b3) % (1 << 64)\nprint(hex(h))\"")
        .out;
  }
};

// What the system's programs write reads back: "hello" with size 5; a
// file of several blocks and an odd tail compared with its source by cmp
// and by reads through fresh opens at the offsets that matter: one byte,
// across a block boundary, the last bytes and beyond, at and past the
// size (no bytes), a count of 0, and the whole file with a count past its
// size.  Reads of a cached file through a fresh open are served by the
// fast path.
TEST_F(FuseReadTest, ReadsReturnTheFilesBytesAndNothingBeyondItsSize)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  EXPECT_EQ(run("printf hello > /brix/fs1/f && cat /brix/fs1/f").out, "hello");
  EXPECT_EQ(run("stat -c %s /brix/fs1/f").out, "5\n");

  const long bs = blockSize();
  ASSERT_GE(bs, 4096);
  const long size = 3 * bs + 1234;
  ASSERT_EQ(copyRandom("r", size), "same\n") << node->hostLog() << console();
  EXPECT_EQ(run("stat -c %s /brix/fs1/r").out, std::to_string(size) + "\n");

  const std::string before = node->hook("rd stats");
  struct Case
  {
    long offset, count;
  } cases[] = {
      {0, 1},         {0, 0},           {bs - 3, 6},          {bs, bs},      {size - 10, 100},
      {size, 10},     {size + 100, 10}, {0, size + 5},        {7, 4096},     {2 * bs - 1, 2},
  };
  std::string script = "import os\nsrc = open(\"/var/brix/tmp/r\", \"rb\").read()\nbad = []\n";
  for (const Case &c : cases)
    script += "fd = os.open(\"/brix/fs1/r\", os.O_RDONLY)\ngot = os.pread(fd, " + std::to_string(c.count) + ", " +
              std::to_string(c.offset) + ")\nos.close(fd)\nif got != src[" + std::to_string(c.offset) + ":" +
              std::to_string(c.offset + c.count) + "]: bad.append((" + std::to_string(c.offset) + ", " +
              std::to_string(c.count) + ", len(got)))\n";
  script += "print(\"ok\" if not bad else bad)\n";
  node->writeVar("tmp/reads.py", script);
  EXPECT_EQ(run("python3 /var/brix/tmp/reads.py").out, "ok\n") << node->hostLog();
  const std::string after = node->hook("rd stats");
  EXPECT_GT(atol(field(after, "fast").c_str()), atol(field(before, "fast").c_str())) << before << "\n" << after;
  EXPECT_GT(atol(field(after, "c").c_str()), atol(field(before, "c").c_str())) << after;
}

// One call of the read entry through a fresh open: a read of up to two
// blocks of a cached file is the fast path's, one byte more the full
// path's, and both return the source's bytes; reads over many blocks and
// from the middle of a block agree with the source too.  The full path,
// once taken, stays the open's path.  The VFS statistics count every
// fast-path read.
TEST_F(FuseReadTest, TheFastPathTakesAtMostTwoBlocksAndBothPathsReturnTheSource)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_GE(bs, 4096);
  const long size = 6 * bs + 77;
  ASSERT_EQ(copyRandom("t", size), "same\n") << node->hostLog() << console();
  const long ino = inodeOf("t");
  // The VFS statistics count the fast path's reads while they are on.
  ASSERT_TRUE(has(node->kxclient("vfsstats 1 0").out, "result=0")) << node->kxclient("vfsstats 1 0").out;
  const long fastItem0 = atol(field(node->hook("rd stats"), "vfs50").c_str());
  struct Case
  {
    long offset, count;
    const char *path;  // "fast" or "full"
  } cases[] = {
      {0, 2 * bs, "fast"},
      {0, 2 * bs + 1, "full"},
      {bs / 2, 2 * bs, "fast"},
      {bs / 2, 5 * bs, "full"},
      {size - 3 * bs, 4 * bs, "full"},
      {size - 50, 50, "fast"},
  };
  for (const Case &c : cases)
  {
    std::string got = node->hook("rd data " + std::to_string(ino) + " " + std::to_string(c.offset) + " " +
                                 std::to_string(c.count));
    const long want = std::min(c.count, size - c.offset);
    EXPECT_TRUE(has(got, "open 0 read 0 resid " + std::to_string(c.count - want) + " ")) << got;
    EXPECT_EQ(field(got, "fnv") + "\n", sourceHash("t", c.offset, want)) << c.offset << " " << c.count;
    EXPECT_EQ(field(got, c.path), "1") << c.offset << " " << c.count << ": " << got;
    EXPECT_TRUE(has(got, " close 0")) << got;
  }

  // Once an open's read took the full path, every later read of that open
  // does, even one the fast path would serve; reads that all hit stay fast.
  struct Then
  {
    long count;
    const char *first, *then;
  } thens[] = {
      {2 * bs + 1, "fast 0 full 1", "fast 0 full 1"},
      {10, "fast 1 full 0", "fast 1 full 0"},
  };
  for (const Then &t : thens)
  {
    std::string got =
        node->hook("rd data " + std::to_string(ino) + " 0 " + std::to_string(t.count) + " 0 10");
    const size_t at = got.find(" then ");
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_TRUE(has(got.substr(0, at), t.first)) << got;
    EXPECT_TRUE(has(got.substr(at), t.then)) << got;
    EXPECT_EQ(field(got.substr(at), "fnv") + "\n", sourceHash("t", 0, 10)) << got;
  }
  // Three fast cases above, and the two reads of the open that stayed fast.
  EXPECT_EQ(atol(field(node->hook("rd stats"), "vfs50").c_str()) - fastItem0, 5) << node->hook("rd stats");
}

// Requests over a block boundary lock their byte range, so a read never
// sees part of one write and part of another: two processes write their
// own byte over the same 8 KiB around the first block boundary while a
// third reads it, each request one call of the module over two blocks;
// every read is all one byte.  The module's locks are counted (the
// daemon takes none of these) and none is left held on the file.
TEST_F(FuseReadTest, ReadersNeverSeePartOfAWriteThatSpansTwoBlocks)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_GE(bs, 16384);
  ASSERT_EQ(copyRandom("w", 3 * bs), "same\n") << node->hostLog() << console();
  const std::string ino = std::to_string(inodeOf("w"));
  const std::string before = node->hook("rd brl " + ino);
  const long n = 1500;
  node->writeVar("tmp/span.py",
                 "import os\nL = 8192\noff = " + std::to_string(bs) + " - L // 2\nn = " + std::to_string(n) +
                     "\nfd = os.open(\"/brix/fs1/w\", os.O_RDWR)\nos.pwrite(fd, b\"A\" * L, off)\npids = []\n"
                     "for v in (b\"A\", b\"B\"):\n  pid = os.fork()\n  if pid == 0:\n"
                     "    wfd = os.open(\"/brix/fs1/w\", os.O_RDWR)\n"
                     "    ok = all(os.pwrite(wfd, v * L, off) == L for i in range(n))\n    os._exit(0 if ok else 3)\n"
                     "  pids.append(pid)\nmixed = 0\nfor i in range(n):\n  d = os.pread(fd, L, off)\n"
                     "  if len(d) != L or len(set(d)) != 1: mixed += 1\n"
                     "codes = [os.waitpid(p, 0)[1] for p in pids]\nprint(\"mixed\", mixed, \"writers\", codes)\n");
  EXPECT_EQ(run("python3 /var/brix/tmp/span.py").out, "mixed 0 writers [0, 0]\n") << node->hostLog();
  const std::string after = node->hook("rd brl " + ino);
  EXPECT_GE(atol(field(after, "ro").c_str()) - atol(field(before, "ro").c_str()), n) << before << "\n" << after;
  EXPECT_GE(atol(field(after, "xw").c_str()) - atol(field(before, "xw").c_str()), 2 * n) << before << "\n" << after;
  EXPECT_EQ(field(after, "held"), "0") << after;
  EXPECT_EQ(field(after, "free"), "4") << after;
  EXPECT_EQ(field(after, "fetch"), "0") << after;
}

// A file cut to nothing and written again with the next generation's
// byte, over and over, while three readers read it at random places:
// every read is of one generation, never older than one the reader saw
// before, or nothing at all; the cut and the writes never mix with a read.
TEST_F(FuseReadTest, ReadersOfAFileCutAndWrittenAgainNeverSeeStaleBytes)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_GE(bs, 16384);
  ASSERT_EQ(run("printf '\\001' > /brix/fs1/g && echo made").out, "made\n");
  node->writeVar("tmp/cut.py",
                 "import os, random\nbs = " + std::to_string(bs) +
                     "\nL = 8192\nfd = os.open(\"/brix/fs1/g\", os.O_RDWR)\npids = []\n"
                     "for seed in range(3):\n  pid = os.fork()\n  if pid == 0:\n    r = random.Random(seed)\n"
                     "    rfd = os.open(\"/brix/fs1/g\", os.O_RDONLY)\n    last = 0\n    bad = 0\n"
                     "    while True:\n      d = os.pread(rfd, L, r.randrange(0, 2 * bs - L))\n"
                     "      if d == b\"\\377\" * len(d) and d: break\n"
                     "      if d:\n        if len(set(d)) != 1 or d[0] < last: bad += 1\n        last = max(last, d[0])\n"
                     "    os._exit(1 if bad else 0)\n  pids.append(pid)\n"
                     "for g in range(2, 200):\n  os.ftruncate(fd, 0)\n"
                     "  for off in range(0, 2 * bs, 65536): os.pwrite(fd, bytes([g]) * 65536, off)\n"
                     "os.ftruncate(fd, 0)\nos.pwrite(fd, b\"\\377\" * (2 * bs), 0)\n"
                     "print(\"readers\", [os.waitpid(p, 0)[1] for p in pids])\n");
  EXPECT_EQ(run("timeout 600 python3 /var/brix/tmp/cut.py").out, "readers [0, 0, 0]\n") << node->hostLog();
}

// A path that fails while it holds its byte range lets go of it: a copy
// to or from the caller made to fail in the fast and the full path of a
// read and of a write leaves the file with no lock held and its four
// slots free, and nothing written; a read of a symbolic link and the
// search of its directory take their ranges and give them back too (a
// search of the root first: a range left held there would hold up every
// file made in it).
TEST_F(FuseReadTest, EveryPathLetsGoOfItsByteRangeAlsoWhenItFails)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  EXPECT_NE(run("stat /brix/fs1/no-such-name-0").rc, 0);
  const std::string root = node->hook("rd brl " + std::to_string(atol(run("stat -c %i /brix/fs1").out.c_str())));
  ASSERT_EQ(field(root, "held"), "0") << root;
  const long bs = blockSize();
  ASSERT_GE(bs, 4096);
  ASSERT_EQ(copyRandom("e", 3 * bs), "same\n") << node->hostLog() << console();
  const std::string ino = std::to_string(inodeOf("e"));
  struct Case
  {
    const char *entry;  // "rd" or "wr"
    long offset, count;
    const char *path;  // "fast" or "full"
  } cases[] = {
      {"rd", bs - 100, 200, "fast"},
      {"rd", 0, 3 * bs, "full"},
      {"wr", bs - 100, 200, "fast"},
      {"wr", 0, 3 * bs, "full"},
  };
  for (const Case &c : cases)
  {
    const std::string what = std::string(c.entry) + " " + std::to_string(c.offset) + " " + std::to_string(c.count);
    ASSERT_TRUE(has(node->hook("rd copyfault 1"), "copyfault armed 1")) << what;
    const std::string got = node->hook(std::string(c.entry) + " data " + ino + " " + std::to_string(c.offset) + " " +
                                       std::to_string(c.count));
    node->hook("rd copyfault 0");
    EXPECT_TRUE(has(got, "open 0 ")) << what << ": " << got;
    EXPECT_NE(field(got, c.entry[0] == 'r' ? "read" : "write"), "0") << what << ": " << got;
    EXPECT_EQ(field(got, c.path), "1") << what << ": " << got;
    // A lock left behind would hold up every later writer of the range.
    const std::string brl = node->hook("rd brl " + ino);
    ASSERT_EQ(field(brl, "held"), "0") << what << ": " << brl;
    ASSERT_EQ(field(brl, "free"), "4") << what << ": " << brl;
  }
  const std::string all = node->hook("rd data " + ino + " 0 " + std::to_string(3 * bs));
  EXPECT_TRUE(has(all, " read 0 ")) << all;
  EXPECT_EQ(field(all, "fnv") + "\n", sourceHash("e", 0, 3 * bs)) << all;

  ASSERT_EQ(run("mkdir /brix/fs1/d && ln -s /some/target/of/a/link /brix/fs1/d/l && echo made").out, "made\n");
  const std::string dir = std::to_string(inodeOf("d"));
  const long ro0 = atol(field(node->hook("rd brl " + dir), "ro").c_str());
  EXPECT_EQ(run("readlink /brix/fs1/d/l && readlink /brix/fs1/d/l").out,
            "/some/target/of/a/link\n/some/target/of/a/link\n");
  EXPECT_NE(run("stat /brix/fs1/d/no-such-name-1 /brix/fs1/d/no-such-name-2").rc, 0);
  for (const std::string &f : {dir, std::to_string(atol(run("stat -c %i /brix/fs1/d/l").out.c_str()))})
  {
    const std::string brl = node->hook("rd brl " + f);
    EXPECT_EQ(field(brl, "held"), "0") << f << ": " << brl;
    EXPECT_EQ(field(brl, "free"), "4") << f << ": " << brl;
  }
  EXPECT_GE(atol(field(node->hook("rd brl " + dir), "ro").c_str()) - ro0, 4) << node->hook("rd brl " + dir);
}

// The module's token fetch (request 38) as the daemon reads it: whole
// blocks required within the desired range are granted (on one node at
// once), a desired range that does not hold the required one, ranges
// not in whole blocks and modes outside ro to sx are refused (22).
TEST_F(FuseReadTest, TheModulesTokenFetchReachesTheDaemonAsItAsks)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_GE(bs, 4096);
  ASSERT_EQ(copyRandom("t", 2 * bs), "same\n") << node->hostLog() << console();
  const std::string ino = std::to_string(inodeOf("t"));
  struct Case
  {
    long rs, re, ds, de, mode;
    const char *result;
  } cases[] = {
      {bs, 2 * bs - 1, 0, -1, 1, "0"},  {0, bs - 1, 0, 2 * bs - 1, 2, "0"}, {0, -1, 0, -1, 3, "0"},
      {0, -1, bs, 2 * bs - 1, 1, "22"}, {bs + 1, 2 * bs - 1, 0, -1, 1, "22"}, {0, bs - 1, 0, -1, 4, "22"},
  };
  for (const Case &c : cases)
  {
    const std::string args = std::to_string(c.rs) + " " + std::to_string(c.re) + " " + std::to_string(c.ds) + " " +
                             std::to_string(c.de) + " " + std::to_string(c.mode);
    const std::string got = node->hook("rd acquirebrt " + ino + " " + args);
    EXPECT_EQ(field(got, "acquire"), c.result) << args << ": " << got;
  }
}

// Readers at once of a file not cached: four threads of one process
// reading random ranges through one descriptor and two processes reading
// the whole file, each through its own, all read the source's bytes.
TEST_F(FuseReadTest, ConcurrentReadersReadTheSource)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(copyRandom("c", 4 * 1024 * 1024 + 321), "same\n") << node->hostLog() << console();
  // From the disks: the cached blocks went with the mount.
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  node->writeVar("tmp/threads.py",
                 "import os, random, threading\nsrc = open(\"/var/brix/tmp/c\", \"rb\").read()\n"
                 "fd = os.open(\"/brix/fs1/c\", os.O_RDONLY)\nbad = []\n"
                 "def reader(seed):\n  r = random.Random(seed)\n  for i in range(200):\n"
                 "    off = r.randrange(len(src)); n = r.randrange(1, 600000)\n"
                 "    if os.pread(fd, n, off) != src[off:off + n]: bad.append((off, n))\n"
                 "ts = [threading.Thread(target=reader, args=(s,)) for s in range(4)]\n"
                 "[t.start() for t in ts]\n[t.join() for t in ts]\nprint(\"ok\" if not bad else bad[:5])\n");
  const long fetched0 = atol(field(node->hook("rd stats"), "r").c_str());
  RunResult r = run("(cmp /var/brix/tmp/c /brix/fs1/c && echo same1) & (cmp /var/brix/tmp/c /brix/fs1/c && echo same2) & "
                    "python3 /var/brix/tmp/threads.py; wait");
  EXPECT_TRUE(has(r.out, "ok\n")) << r.out << node->hostLog() << console();
  EXPECT_TRUE(has(r.out, "same1\n") && has(r.out, "same2\n")) << r.out;
  EXPECT_GT(atol(field(node->hook("rd stats"), "r").c_str()), fetched0) << node->hook("rd stats");
}

// A sequential reader after a fresh mount makes its instance active, so
// the daemon's workers read ahead: most blocks of a 64 MiB file are found
// in the cache, and the bytes are the source's.
TEST_F(FuseReadTest, SequentialReadersFindPrefetchedBlocks)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long size = 64L * 1024 * 1024;
  ASSERT_EQ(copyRandom("s", size), "same\n") << node->hostLog() << console();
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  const std::string before = node->hook("rd stats");
  EXPECT_EQ(run("cmp /var/brix/tmp/s /brix/fs1/s && echo same").out, "same\n") << node->hostLog() << console();
  const std::string after = node->hook("rd stats");
  const long hits = atol(field(after, "c").c_str()) - atol(field(before, "c").c_str());
  const long misses = atol(field(after, "r").c_str()) - atol(field(before, "r").c_str());
  EXPECT_GT(hits, 3 * misses) << before << "\n" << after;
}

// A sequential 64 MiB writer hands the buffers it is done with on to be
// written behind; the data reads back after a remount.
TEST_F(FuseReadTest, SequentialWritersBuffersAreWrittenBehind)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("head -c 67108864 /dev/urandom > /var/brix/tmp/w && echo ok").out, "ok\n");
  const long behind0 = atol(field(node->hook("wr stats"), "wb").c_str());
  ASSERT_EQ(run("dd if=/var/brix/tmp/w of=/brix/fs1/w bs=1M count=64 status=none && echo ok").out, "ok\n")
      << node->hostLog() << console();
  EXPECT_GT(atol(field(node->hook("wr stats"), "wb").c_str()), behind0 + 32) << node->hook("wr stats");
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  EXPECT_EQ(run("cmp /var/brix/tmp/w /brix/fs1/w && echo same").out, "same\n") << node->hostLog() << console();
}

// Which path the system's own readers take.  A reader's open of a file
// with no cached buffer (after a mount again) takes the full path from
// its first read on, also for the blocks the workers read ahead for it:
// the full path is what keeps them reading ahead.  The next open of the
// file, now cached, reads it in cat's pieces (at most two blocks) wholly
// by the fast path, with no request; pieces of more than two blocks take
// the full path from the cache.
TEST_F(FuseReadTest, ReadersOfAnUncachedFileTakeTheFullPathAndLaterOpensOfTheCachedFileTheFastPath)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_GE(bs, 4096);
  ASSERT_EQ(copyRandom("p", 40 * bs + 11), "same\n") << node->hostLog() << console();
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  auto stat = [&](const std::string &s, const char *label) { return atol(field(s, label).c_str()); };
  const std::string bigPieces = "dd status=none bs=" + std::to_string(4 * bs) + " if=";
  struct Case
  {
    const char *what;
    std::string reader;  // the command before the file's name
    bool fast;           // every call by the fast path, else every call by the full path
    bool noFetches;      // no block fetched through the daemon
  } cases[] = {
      {"uncached", "cat ", false, false},
      {"cached", "cat ", true, true},
      {"cached, four blocks a call", bigPieces, false, true},
  };
  for (const Case &c : cases)
  {
    const std::string before = node->hook("rd stats");
    EXPECT_EQ(run(c.reader + "/brix/fs1/p | cmp - /var/brix/tmp/p && echo same").out, "same\n") << c.what;
    const std::string after = node->hook("rd stats");
    const long calls = stat(after, "rdc") - stat(before, "rdc");
    EXPECT_GT(calls, 1) << c.what;
    EXPECT_EQ(stat(after, c.fast ? "fast" : "full") - stat(before, c.fast ? "fast" : "full"), calls)
        << c.what << "\n" << before << "\n" << after;
    if (c.noFetches)
    {
      EXPECT_EQ(stat(after, "r"), stat(before, "r")) << c.what << "\n" << before << "\n" << after;
    }
  }
}

// A read served from the cache marks the block's page-pool buffer most
// recently used, by either path, so that the pool steals the buffers
// nobody reads again first.  After a mount again, reads of a few bytes
// of single blocks through fresh opens (a random reader: the buffers stay
// on the cold queue): the block read last is the front of the queue, also
// when it came from the cache, and a full-path read of three blocks whose
// last one is cached leaves that one in front.
TEST_F(FuseReadTest, ReadsFromTheCacheMarkTheirBuffersRecentlyUsed)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_GE(bs, 4096);
  ASSERT_EQ(copyRandom("m", 8 * bs), "same\n") << node->hostLog() << console();
  const std::string ino = std::to_string(inodeOf("m"));
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  struct Case
  {
    long block, count;  // read count bytes from the block's start
    long of;            // the block whose buffer is looked at
    const char *path, *place;
  } cases[] = {
      {2, 10, 2, "fast 0 full 1", "queue 2 front 1"},
      {5, 10, 5, "fast 0 full 1", "queue 2 front 1"},
      {2, 10, 2, "fast 1 full 0", "queue 2 front 1"},
      {2, 10, 5, "fast 1 full 0", "queue 2 front 0"},
      {5, 10, 5, "fast 1 full 0", "queue 2 front 1"},
      {3, 2 * bs + 1, 5, "fast 0 full 1", "queue 2 front 1"},
  };
  for (const Case &c : cases)
  {
    const std::string got = node->hook("rd place " + ino + " " + std::to_string(c.block * bs) + " " +
                                       std::to_string(c.count) + " " + std::to_string(c.of));
    EXPECT_TRUE(has(got, " read 0 resid 0 ")) << got;
    EXPECT_TRUE(has(got, c.path)) << "block " << c.block << ": " << got;
    EXPECT_TRUE(has(got, c.place)) << "block " << c.block << ", buffer of " << c.of << ": " << got;
  }
}

// Which path a write takes, and what it records.  Up to two cached
// blocks inside the file, or extending it to below the write-behind
// threshold (512 KiB by default), go by the fast path; more than two
// blocks, or an extension that reaches the threshold, by the full path.
// A fast write records its access in the instance's history as the full
// path does (offset, the call's count, a write), so that a sequential
// writer's first full-path write follows on from its fast ones.  A write
// that finds its block cached marks the buffer most recently used, as a
// fetch for writing does: the block written last is the front of the
// cold queue.  The bytes land where they were written, and the size
// follows.
TEST_F(FuseReadTest, WritesTakeTheFastPathWhereItAppliesAndRecordTheirAccess)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  const long threshold = 512 * 1024;
  ASSERT_GE(bs, 4096);
  ASSERT_EQ(threshold % bs, 0);
  struct Case
  {
    const char *file;
    long size;  // of the file before the write
    long offset, count;
    const char *path;
    const char *place;  // of the last block's buffer, or null
  } cases[] = {
      {"w", 6 * bs, bs + 5, 10, "fast 1 full 0", nullptr},
      {"w", 6 * bs, 2 * bs - 7, 2 * bs, "fast 1 full 0", nullptr},
      {"w", 6 * bs, bs / 2, 2 * bs + 1, "fast 0 full 1", nullptr},
      {"b", threshold - bs, threshold - bs, 100, "fast 1 full 0", "queue 2 front 1"},
      {"t", threshold - bs, threshold - bs, bs, "fast 0 full 1", "queue 2 front 1"},
      {"u", threshold - bs, threshold - bs - 10, bs + 10, "fast 0 full 1", "queue 2 front 1"},
      {"b", threshold - bs, threshold - bs + 50, 20, "fast 1 full 0", "queue 2 front 1"},
  };
  std::string check = "import os\nbad = []\n";
  for (const Case &c : cases)
  {
    if (run("test -e /brix/fs1/" + std::string(c.file) + " && echo yes").out != "yes\n")
    {
      ASSERT_EQ(copyRandom(c.file, c.size), "same\n") << node->hostLog() << console();
    }
    const std::string got = node->hook("wr data " + std::to_string(inodeOf(c.file)) + " " + std::to_string(c.offset) +
                                       " " + std::to_string(c.count));
    EXPECT_TRUE(has(got, "open 0 write 0 resid 0 " + std::string(c.path) + " ")) << c.file << " " << c.offset << ": "
                                                                                 << got;
    EXPECT_TRUE(has(got, " pre " + std::to_string(c.offset) + " " + std::to_string(c.count) + " read 0 "))
        << c.file << " " << c.offset << " " << c.count << ": " << got;
    EXPECT_TRUE(has(got, " close 0")) << got;
    if (c.place != nullptr)
    {
      EXPECT_TRUE(has(got, c.place)) << c.file << " " << c.offset << ": " << got;
    }
    const std::string src = "/var/brix/tmp/" + std::string(c.file);
    check += "d = bytearray(open(\"" + src + "\", \"rb\").read())\nd[" + std::to_string(c.offset) + ":" +
             std::to_string(c.offset + c.count) + "] = b\"\\x77\" * " + std::to_string(c.count) + "\nopen(\"" +
             src + "\", \"wb\").write(d)\n";
  }
  check += "for f in (\"w\", \"b\", \"t\", \"u\"):\n  if open(\"/brix/fs1/\" + f, \"rb\").read() != "
           "open(\"/var/brix/tmp/\" + f, \"rb\").read(): bad.append(f)\nprint(bad)\n";
  node->writeVar("tmp/check.py", check);
  EXPECT_EQ(run("python3 /var/brix/tmp/check.py").out, "[]\n") << node->hostLog();
}

// A read sets the file's access time, also one that finds nothing to
// read (an empty file, through the read entry), and the stat that follows
// shows it; the modification time stays.
TEST_F(FuseReadTest, ReadsSetTheAccessTime)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("printf hello > /brix/fs1/a && : > /brix/fs1/e && echo ok").out, "ok\n");
  const std::string times = "python3 -c \"import os; s = os.stat(\\\"/brix/fs1/NAME\\\"); "
                            "print(s.st_atime_ns, s.st_mtime_ns)\"";
  auto timesOf = [&](const std::string &name) {
    std::string cmd = times;
    cmd.replace(cmd.find("NAME"), 4, name);
    std::istringstream in(run(cmd).out);
    long long a = -1, m = -1;
    in >> a >> m;
    return std::make_pair(a, m);
  };
  auto a0 = timesOf("a");
  auto e0 = timesOf("e");
  ASSERT_GT(a0.first, 0);
  EXPECT_EQ(run("cat /brix/fs1/a").out, "hello");
  auto a1 = timesOf("a");
  EXPECT_GT(a1.first, a0.first);
  EXPECT_EQ(a1.second, a0.second);
  EXPECT_TRUE(has(node->hook("rd data " + std::to_string(inodeOf("e")) + " 0 10"), "open 0 read 0 resid 10 "));
  // The hook reads past the kernel, which keeps the attributes it had (a
  // read through it has it forget the access time): this stat asks.
  std::istringstream fresh(run("stat --cached=never -c \"%.9X %.9Y\" /brix/fs1/e | tr -d .").out);
  std::pair<long long, long long> e1(-1, -1);
  fresh >> e1.first >> e1.second;
  EXPECT_GT(e1.first, e0.first);
  EXPECT_EQ(e1.second, e0.second);
}

// A file written only past its first blocks reads as zeros up to the
// byte written, which ends it; the blocks never written have no disk
// address and are read as holes.
TEST_F(FuseReadTest, BlocksNeverWrittenReadAsZeros)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_GE(bs, 4096);
  const std::string at = std::to_string(3 * bs + 5);
  node->writeVar("tmp/hole.py", "import os\nfd = os.open(\"/brix/fs1/h\", os.O_RDWR | os.O_CREAT, 0o644)\n"
                                "os.pwrite(fd, b\"x\", " + at + ")\nos.close(fd)\n"
                                "d = open(\"/brix/fs1/h\", \"rb\").read()\n"
                                "print(len(d), d == bytes(" + at + ") + b\"x\")\n");
  EXPECT_EQ(run("python3 /var/brix/tmp/hole.py").out, std::to_string(3 * bs + 6) + " True\n") << node->hostLog();
}

// A read on a descriptor opened before the daemon was killed: once the
// host has cleaned up after the daemon, the read is ESTALE (the holder
// reads when the test opens its gate, a FIFO).
TEST_F(FuseReadTest, AReadAfterTheDaemonsDeathIsStale)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("printf hello > /brix/fs1/f && mkfifo /var/brix/tmp/go && echo ok").out, "ok\n");
  node->writeVar("tmp/hold.py", "import os\nfd = os.open(\"/brix/fs1/f\", os.O_RDONLY)\n"
                                "print(os.pread(fd, 5, 0).decode(), flush=True)\n"
                                "open(\"/var/brix/tmp/go\").read()\n"
                                "try:\n  os.pread(fd, 5, 0)\n  print(\"read\", flush=True)\n"
                                "except OSError as e:\n  print(e.errno, flush=True)\n");
  run("setsid python3 /var/brix/tmp/hold.py > /var/brix/tmp/out 2>&1 < /dev/null &");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/out"), "hello\n"); })) << node->readVar("tmp/out");
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  daemon = -1;
  run("echo go > /var/brix/tmp/go");
  EXPECT_TRUE(eventually([&] { return has(node->readVar("tmp/out"), "hello\n116\n"); })) << node->readVar("tmp/out");
}

// A file read as an NFS server reads it keeps its open in the module's
// open cache after the request.  An unmount closes the mount's cached
// opens: the same read after the file system is mounted again reads the
// file's bytes through an open of the new mount, where an open kept from
// the earlier mount (whose versions the new mount's repeat) answered EIO.
TEST_F(FuseReadTest, AnNfsReadAfterARemountReadsThroughAnOpenOfTheNewMount)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  // The watch process would close the idle open on its own.
  ASSERT_TRUE(has(node->hook("nfs pause 1"), "ok")) << node->hook("nfs pause 1");
  ASSERT_EQ(run("printf hello > /brix/fs1/f && echo ok").out, "ok\n");
  const std::string ino = std::to_string(inodeOf("f"));
  EXPECT_EQ(node->hook("nfs readino " + ino + " 0 5"), "ok rc 0 resid 0 data hello\n");
  EXPECT_TRUE(has(node->hook("nfscache"), "entries 1 listed 1")) << node->hook("nfscache");
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  EXPECT_TRUE(has(node->hook("nfscache"), "entries 0 listed 0")) << node->hook("nfscache");
  ASSERT_EQ(run("printf world > /brix/fs1/f && echo ok").out, "ok\n");
  ASSERT_EQ(std::to_string(inodeOf("f")), ino);
  EXPECT_EQ(node->hook("nfs readino " + ino + " 0 5"), "ok rc 0 resid 0 data world\n");
  EXPECT_EQ(node->hook("nfs readino " + ino + " 1 3"), "ok rc 0 resid 0 data orl\n");
  ASSERT_TRUE(has(node->hook("nfs pause 0"), "ok"));
  // The unmount goes as before with the file's open cached.
  EXPECT_EQ(unmount(), "") << console() << node->hostLog();
  EXPECT_TRUE(has(node->hook("nfscache"), "entries 0 listed 0")) << node->hook("nfscache");
#endif
}

// An NFS server thread still holds the file's cached open when the file
// system is unmounted: the open stays for it, and its release closes it
// instead of caching it, so that the next mount's read opens the file
// afresh and reads its bytes.
TEST_F(FuseReadTest, AnNfsOpenBorrowedAcrossAnUnmountClosesAtItsRelease)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_TRUE(has(node->hook("nfs pause 1"), "ok")) << node->hook("nfs pause 1");
  ASSERT_EQ(run("printf hello > /brix/fs1/f && echo ok").out, "ok\n");
  const std::string ino = std::to_string(inodeOf("f"));
  ASSERT_EQ(node->hook("nfs getino " + ino + " 1"), "ok rc 0\n");
  EXPECT_EQ(node->hook("nfs readino " + ino + " 0 5"), "ok rc 0 resid 0 data hello\n");
  ASSERT_EQ(remount(), "") << console() << node->hostLog();
  EXPECT_TRUE(has(node->hook("nfscache"), "entries 1 listed 1")) << node->hook("nfscache");
  ASSERT_EQ(run("printf world > /brix/fs1/f && echo ok").out, "ok\n");
  ASSERT_EQ(std::to_string(inodeOf("f")), ino);
  EXPECT_EQ(node->hook("nfs releaseino " + ino), "ok rc 0\n");
  EXPECT_TRUE(has(node->hook("nfscache"), "entries 0 listed 0")) << node->hook("nfscache");
  EXPECT_EQ(node->hook("nfs readino " + ino + " 0 5"), "ok rc 0 resid 0 data world\n");
  ASSERT_TRUE(has(node->hook("nfs pause 0"), "ok"));
  EXPECT_EQ(unmount(), "") << console() << node->hostLog();
  EXPECT_TRUE(has(node->hook("nfscache"), "entries 0 listed 0")) << node->hook("nfscache");
#endif
}

// Aligned O_DIRECT writes and reads of 4 KiB return the data written,
// through the buffer cache (direct I/O is not there: its transfers fall
// back), and an ordinary open reads the same bytes.
TEST_F(FuseReadTest, AlignedDirectReadsReturnWhatDirectWritesWrote)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  node->writeVar("tmp/direct.py",
                 "import mmap, os\nbuf = mmap.mmap(-1, 8192)\nbuf.write(os.urandom(8192))\n"
                 "fd = os.open(\"/brix/fs1/d\", os.O_RDWR | os.O_CREAT | os.O_DIRECT, 0o644)\n"
                 "w = [os.pwritev(fd, [memoryview(buf)[0:4096]], 0), os.pwritev(fd, [memoryview(buf)[4096:8192]], 4096)]\n"
                 "r = mmap.mmap(-1, 8192)\ngot = os.preadv(fd, [r], 0)\nos.close(fd)\n"
                 "fd = os.open(\"/brix/fs1/d\", os.O_RDONLY)\n"
                 "print(w, got, r[:] == buf[:], os.pread(fd, 8192, 0) == buf[:])\n");
  EXPECT_EQ(run("python3 /var/brix/tmp/direct.py").out, "[4096, 4096] 8192 True True\n") << node->hostLog();
}

// A sequential O_DIRECT reader of a file nothing of which is cached reads
// the file's bytes straight from the disks: after four reads of one block
// each, none of its blocks is in the cache (no read-ahead either).
TEST_F(FuseReadTest, ASequentialDirectReaderLeavesTheCacheAlone)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_GE(bs, 4096);
  ASSERT_EQ(copyRandom("seq", 16 * bs), "same\n") << node->hostLog() << console();
  ASSERT_EQ(remount(), "") << node->hostLog() << console();
  node->writeVar("tmp/direct.py", "import mmap, os\nbs = " + std::to_string(bs) +
                                      "\nbuf = mmap.mmap(-1, bs)\nsrc = open('/var/brix/tmp/seq', 'rb').read()\n"
                                      "fd = os.open('/brix/fs1/seq', os.O_RDONLY | os.O_DIRECT)\nok = True\n"
                                      "for b in range(4):\n"
                                      "    ok = ok and os.preadv(fd, [buf], b * bs) == bs and buf[:] == src[b * bs:(b + 1) * bs]\n"
                                      "os.close(fd)\nprint(ok)\n");
  ASSERT_EQ(run("python3 /var/brix/tmp/direct.py").out, "True\n") << node->hostLog();
  // The highest data block of the file with valid data among the cached
  // buffers.
  char key[16];
  snprintf(key, sizeof key, ":%08llX:", atoll(run("stat -c %i /brix/fs1/seq").out.c_str()));
  auto highestCached = [&] {
    const std::string d = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump buffers").out;
    long highest = -1;
    bool valid = false, mine = false;
    std::istringstream in(d);
    for (std::string line; std::getline(in, line);)
    {
      if (line.rfind("OpenFile: key ", 0) == 0)
        mine = line.find(key) != std::string::npos;
      if (line.find("addrValid ") != std::string::npos)
        valid = mine && line.find("dataValid 1") != std::string::npos;
      const size_t at = line.find(" data block ");
      if (valid && at != std::string::npos)
        highest = std::max(highest, atol(line.c_str() + at + 12));
    }
    return highest;
  };
  EXPECT_EQ(highestCached(), -1) << console();
}

// A private mapping of a file reads its pages through the read entry and
// equals the file; special callers (context above 3) may read regular
// files only: a directory is EBADF for them, a file is read.
TEST_F(FuseReadTest, PrivateMappingsReadTheFileAndSpecialCallersReadOnlyRegularFiles)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const long bs = blockSize();
  ASSERT_EQ(copyRandom("m", 2 * bs + 999), "same\n") << node->hostLog() << console();
  EXPECT_EQ(run("python3 -c \"import mmap; f = open(\\\"/brix/fs1/m\\\", \\\"rb\\\"); "
                "m = mmap.mmap(f.fileno(), 0, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ); "
                "print(m[:] == open(\\\"/var/brix/tmp/m\\\", \\\"rb\\\").read())\"")
                .out,
            "True\n")
      << node->hostLog();

  ASSERT_EQ(run("mkdir /brix/fs1/d && echo ok").out, "ok\n");
  struct Case
  {
    std::string name;
    int context;
    const char *want;
  } cases[] = {
      {"d", 4, "open 0 read 9 "},
      {"d", 8, "open 0 read 9 "},
      {"m", 4, "open 0 read 0 resid 0 "},
      {"m", 1, "open 0 read 0 resid 0 "},
  };
  for (const Case &c : cases)
  {
    std::string got = node->hook("rd ctx " + std::to_string(inodeOf(c.name)) + " " + std::to_string(c.context));
    EXPECT_TRUE(has(got, c.want)) << c.name << " " << c.context << ": " << got;
    EXPECT_TRUE(has(got, " close 0")) << got;
  }
}

// The file locks of operations on a cached file, through the module's
// lockFile and upgradeFileLock (test hook `flock`): a mode the token
// allows is taken without a request; a caller's full generation names the
// inode only when equal as a whole (a stale one that differs only in its
// low half, even a zero low half, is refused), a partial one (high half
// zero) by its low 16 bits; an upgrade that would wait gives the
// held mode up, waits for the other holder and answers 11 with the new
// mode held.
TEST_F(FuseOpenTest, FileLocksTakeCachedModesAndRetakeAnUpgradeThatWouldWait)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  ASSERT_EQ(run(": > /brix/fs1/f && echo ok").out, "ok\n");
  const std::string f = std::to_string(inodeOf("f"));
  std::string got = node->hook("flock lock " + f + " 4 -1 0 0");
  ASSERT_TRUE(has(got, "rc 0 held 1 mode 4 gen ")) << got;
  const unsigned long gen = strtoul(field(got, "gen").c_str(), nullptr, 16);
  std::string before = requestCounts();
  EXPECT_TRUE(has(node->hook("flock lock " + f + " 4 -1 0 0"), "rc 0 held 1 mode 4"));
  EXPECT_EQ(requestCounts(), before);

  const unsigned long high = gen & 0xFFFF0000ul, low = gen & 0xFFFFul;
  ASSERT_NE(high, 0ul) << "a new file's generation is a full one";
  struct Case
  {
    unsigned long callerGen;
    std::string want;
  } cases[] = {
    {gen, "rc 0 held 1 mode 4"},
    {high, low == 0 ? "rc 0 held 1 mode 4" : "rc 2 held 0 mode 0"},
    {high | ((low + 1) & 0xFFFFul), "rc 2 held 0 mode 0"},
    {((high + 0x10000ul) & 0xFFFF0000ul) | low, "rc 2 held 0 mode 0"},
    {low, "rc 0 held 1 mode 4"},
    {(low + 1) & 0xFFFFul, "rc 2 held 0 mode 0"},
  };
  for (const Case &c : cases)
  {
    got = node->hook("flock lock " + f + " 4 " + std::to_string(c.callerGen) + " 0 0");
    EXPECT_TRUE(has(got, c.want)) << std::hex << gen << " " << c.callerGen << ": " << got;
  }

  // Once the token allows xw: another operation holds ro until gate 3
  // opens, so xw cannot be had without waiting (54); the upgrade from ro
  // to xw gives ro up, waits, and then holds xw, answering 11.
  EXPECT_TRUE(has(node->hook("flock lock " + f + " 63 -1 0 0"), "rc 0 held 1 mode 63"));
  std::string holder = node->hookBg("flock lock " + f + " 4 -1 0 g3");
  ASSERT_FALSE(holder.empty());
  EXPECT_TRUE(eventually([&] { return has(node->hook("flock lock " + f + " 63 -1 2 0"), "rc 54 held 0 mode 0"); }));
  std::string upgrader = node->hookBg("flock upgrade " + f + " 4 63");
  ASSERT_FALSE(upgrader.empty());
  // The upgrade has given ro up and waits for the holder.
  EXPECT_TRUE(eventually([&] { return has(node->hook("flock waiters " + f), "rc 0 waiters 1"); }))
      << node->hook("flock waiters " + f) << node->hookResult(upgrader);
  node->hook("gate 3 open");
  EXPECT_TRUE(has(node->waitHook(holder), "rc 0 held 1 mode 4"));
  EXPECT_TRUE(has(node->waitHook(upgrader), "rc 0 upgrade 11 mode 63")) << node->hookResult(upgrader);
  // Without another holder the upgrade is immediate.
  EXPECT_TRUE(has(node->hook("flock upgrade " + f + " 4 63"), "rc 0 upgrade 0 mode 63"));
}

}  // namespace
