// Quotas switched on and off through a FUSE mount of fs1 on one node with
// the real daemon: qxquotaoff lets a user write past its hard limit while
// its usage is still counted, qxquotaon enforces the limit again, the
// state holds over a remount; default quotas on and off with qxdefquotaon
// and qxdefquotaoff, and the option errors of the four tools.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/QuotaFuseTest.h"

namespace {

class QuotaSwitchTest : public QuotaFuseTest
{
 protected:
  QuotaSwitchTest() : QuotaFuseTest("quotasw") {}
};

TEST_F(QuotaSwitchTest, QuotaOffLetsTheUserPastItsLimitAndQuotaOnEnforcesItAgain)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));
  RunResult r = tool("qxquotaoff", "-u fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 0;")) << mgrDump();
  EXPECT_TRUE(has(mgrDump(), "quota type 1: enabled 1; on 1;")) << "only the user type: " << mgrDump();
  // This node's quota client, told of the switch, answers the listing.
  r = tool("qxlsfs", "fs1 -Q");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "\n -Q  group          Quotas enforced\n     none           Default quotas enabled\n"))
      << r.out;
  r = asUser("dd if=/dev/zero of=/brix/fs1/u/f bs=1M count=2 conv=fsync");
  EXPECT_EQ(r.rc, 0) << r.out;
  // The usage is still counted while the limit is not enforced.
  EXPECT_TRUE(eventually([&] { return mgrBlocks(1000, "U") > 128 && mgrBlocks(1000, "D") == 0; })) << mgrDump();

  // The state is the root record's: it holds over a remount.
  ASSERT_EQ(remount(), "") << console();
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 0;")) << mgrDump();

  r = tool("qxquotaon", "-v -u fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out, "qxquotaon on fs1\n");
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 1;")) << mgrDump();
  r = asUser("dd if=/dev/zero of=/brix/fs1/u/g bs=256k count=1 conv=fsync");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Disk quota exceeded")) << r.out;
  // Root is not refused, and a second qxquotaon changes nothing.
  EXPECT_EQ(run("dd if=/dev/zero of=/brix/fs1/u/h bs=256k count=1 conv=fsync 2>&1").rc, 0);
  r = tool("qxquotaon", "-u /dev/fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(run("rm /brix/fs1/u/f && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] { return asUser("dd if=/dev/zero of=/brix/fs1/u/g bs=256k count=1 conv=fsync").rc == 0; }));
}

// A type without its quota file is reported by name, the others switched.
TEST_F(QuotaSwitchTest, ATypeWithoutQuotasIsReportedAndTheOthersSwitched)
{
  RunResult r = tool("qxquotaoff", "fs1");
  EXPECT_EQ(r.rc, 237) << r.out;
  EXPECT_EQ(r.out, "fs1: no FILESET quota management enabled\n");
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 0;")) << mgrDump();
  EXPECT_TRUE(has(mgrDump(), "quota type 1: enabled 1; on 0;")) << mgrDump();
  r = tool("qxquotaon", "-a");
  EXPECT_EQ(r.rc, 237) << r.out;
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 1;")) << mgrDump();
  EXPECT_TRUE(has(mgrDump(), "quota type 1: enabled 1; on 1;")) << mgrDump();
  r = tool("qxquotaon", "-u -g nosuchfs");
  EXPECT_EQ(r.rc, 19) << r.out;
}

TEST_F(QuotaSwitchTest, OptionErrorsGiveTheUsage)
{
  const std::string onOff = " [-u] [-g] [-j] [-v] {Device[ Device...] | -a}\n";
  struct Case
  {
    const char *prog;
    const char *args;
    const char *first;  // the line before the usage, or ""
    std::string usage;
  } cases[] = {
      {"qxquotaon", "", "Too few arguments specified.\n", "Usage: qxquotaon" + onOff},
      {"qxquotaoff", "-u -v", "Too few arguments specified.\n", "Usage: qxquotaoff" + onOff},
      {"qxquotaon", "-u - fs1", "", "Usage: qxquotaon" + onOff},
      {"qxquotaon", "-h", "", "Usage: qxquotaon" + onOff},
      {"qxdefquotaon", "", "Too few arguments specified.\n",
       "Usage: qxdefquotaon [-u] [-g] [-j] [-v] [-d] {Device[ Device...] | -a}\n"},
      {"qxdefquotaoff", "-d fs1", "Too many arguments specified.\n", "Usage: qxdefquotaoff" + onOff},
  };
  for (const Case &c : cases)
  {
    RunResult r = tool(c.prog, c.args);
    EXPECT_EQ(r.rc, 22) << c.prog << " " << c.args << ": " << r.out;
    EXPECT_EQ(r.out, std::string(c.first) + c.usage) << c.prog << " " << c.args;
  }
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 1; default quotas 0")) << "nothing sent: " << mgrDump();
}

// Default quotas: with -d the root's limits go to every id that never had
// limits of its own; ids with explicit limits keep theirs.
TEST_F(QuotaSwitchTest, DefaultQuotasOnGiveTheRootsLimitsToIdsWithoutTheirOwn)
{
  RunResult r = defedquota("/bin/cat", "-u fs1");
  EXPECT_EQ(r.rc, 237) << r.out;
  EXPECT_TRUE(has(r.out, "fs1        USR         default quota is off\n")) << r.out;
  // Uid 1001 gets an entry of its own (type "i") by its usage.
  ASSERT_EQ(asUser("touch /brix/fs1/v/f1001", 1001).rc, 0);
  ASSERT_TRUE(eventually([&] { return mgrEntryType(1001) == "i"; })) << mgrDump();
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));

  r = tool("qxdefquotaon", "-u -v fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out, "qxdefquotaon on fs1\n");
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 1; default quotas 1")) << mgrDump();
  EXPECT_EQ(mgrEntryType(0), "default on") << mgrDump();
  editor("defhard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = 3M)/");
  r = defedquota("/var/brix/defhard", "-u fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(mgrEntryType(1001), "i") << "without -d nothing changes: " << mgrDump();

  ASSERT_EQ(tool("qxdefquotaoff", "-u fs1").rc, 0);
  EXPECT_EQ(mgrEntryType(0), "default off") << mgrDump();
  r = tool("qxdefquotaon", "-d -u fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(mgrEntryType(1001), "d") << mgrDump();
  // Subblocks of 8K (qxedquota's /bin/cat edit would make them explicit).
  EXPECT_EQ(mgrBlocks(1001, "HL"), 384) << mgrDump();
  EXPECT_EQ(mgrBlocks(1000, "HL"), 128) << mgrDump();
  EXPECT_EQ(mgrEntryType(1000), "e") << mgrDump();
  // The new limits hold over a remount.
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(mgrEntryType(1001), "d") << mgrDump();
  EXPECT_EQ(mgrBlocks(1001, "HL"), 384) << mgrDump();
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 1; default quotas 1")) << mgrDump();

  ASSERT_EQ(tool("qxdefquotaoff", "-u fs1").rc, 0);
  r = defedquota("/bin/cat", "-u fs1");
  EXPECT_EQ(r.rc, 237) << r.out;
}

}  // namespace
