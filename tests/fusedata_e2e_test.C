// File data through a FUSE mount end to end with the real daemon: opens,
// closes, reads and writes of the system's own programs on /brix/fs1 of
// one node, and the module's entries called as the layer calls them.
#include <gtest/gtest.h>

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
    long kopen = -1, dopen = -1, kclose = -1, dclose = -1, oflags = -1, cflags = -1;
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
    return st;
  }
  long inodeOf(const std::string &name)
  {
    return atol(run("stat -c %i /brix/fs1/" + name).out.c_str());
  }
};

// The module's open (slot 11) and close (slot 22) through the system's
// programs and as the layer calls them.  `: > f` makes f (mknod) and opens
// it for writing with O_TRUNC, which reaches the module's open and goes to
// the daemon (message 1 with 0x200); the file is empty.  Once the file is
// cached, read-only opens attach a free instance in the kernel and their
// closes detach it: no message 1 and no message 2.  An instance that has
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
  OpenStats s1 = openStats();
  EXPECT_EQ(s1.dopen, s0.dopen + 1);
  EXPECT_EQ(s1.oflags & 0x203, 0x202) << std::hex << s1.oflags;
  EXPECT_EQ(s1.kclose + s1.dclose, s0.kclose + s0.dclose + 1);
  EXPECT_EQ(run("stat -c %s /brix/fs1/f").out, "0\n");

  // Read-only opens of the cached file: the kernel's own.
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(run(": < /brix/fs1/f && echo ok").out, "ok\n") << node->hostLog();
  OpenStats s2 = openStats();
  EXPECT_EQ(s2.dopen, s1.dopen);
  EXPECT_EQ(s2.dclose, s1.dclose);
  EXPECT_EQ(s2.kopen, s1.kopen + 2);
  EXPECT_EQ(s2.kclose, s1.kclose + 2);
  // O_TRUNC always goes to the daemon, cached or not.
  EXPECT_EQ(run(": > /brix/fs1/f && echo ok").out, "ok\n");
  OpenStats s3 = openStats();
  EXPECT_EQ(s3.dopen, s2.dopen + 1);
  EXPECT_EQ(s3.oflags & 0x200, 0x200);

  // The module's entries on f and on the root (inode 3), as the layer
  // calls them: flags, iflags, whether the instance is marked written.
  const std::string f = std::to_string(inodeOf("f"));
  struct Case
  {
    std::string args, want;
    int dopen, dclose;  // messages 1 and 2 sent
  } cases[] = {
    {f + " 0x1 0 0", "open 0 close 0", 0, 0},
    {f + " 0x3 0 1", "open 0 close 0", 0, 1},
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
      EXPECT_EQ(after.cflags & 0x2, 0x2) << c.args;
  }
  EXPECT_TRUE(has(run(": > /brix/fs1").out, "Is a directory"));
  EXPECT_EQ(run("stat -c %s /brix/fs1/f").out, "0\n");
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

}  // namespace
