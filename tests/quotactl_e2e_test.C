// Quota control through the control device (command 76) on a FUSE mount
// of fs1 on one node with the real daemon: a process reads its own quota,
// root sets limits and usage, switches and syncs, the module's and the
// daemon's refusals, and a descriptor of another file system.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/QuotaFuseTest.h"

namespace {

class QuotaCtlTest : public QuotaFuseTest
{
 protected:
  QuotaCtlTest() : QuotaFuseTest("quotactl") {}

  // kxclient's quota control on a file of the mount, as root or uid 1000.
  std::string ctl(int cmd, unsigned id, const std::string &rec = "0 0 0 0 0 0", bool user = false,
                  const std::string &file = "/brix/fs1/u")
  {
    const std::string line = TestNode::bin("kxclient") + " quotactl " + file + " " + std::to_string(cmd) + " " +
                             std::to_string(id) + " " + rec;
    return user ? asUser(line).out : run(line + " 2>&1").out;
  }
  static int cmdOf(int sub, int type) { return sub << 8 | type; }
};

const int GetQuota = 0x300, SetQuota = 0x400, SetUse = 0x500, Sync = 0x600, QuotaOn = 0x100, QuotaOff = 0x200;

TEST_F(QuotaCtlTest, AUserReadsItsOwnQuotaAndRootSetsLimitsThatReadBack)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));
  std::string r = ctl(cmdOf(GetQuota, 0), 1000, "0 0 0 0 0 0", true);
  EXPECT_EQ(r.find("result=0 errno=0 bu="), 0u) << r;
  EXPECT_TRUE(has(r, " bh=1024 bs=0 ")) << "KB, as qxlsquota prints: " << r;
  EXPECT_TRUE(has(r, " quoId=1000 type=8 ")) << r;
  EXPECT_TRUE(has(ctl(cmdOf(GetQuota, 1), 1000, "0 0 0 0 0 0", true), "result=0 errno=0")) << "its group";
  EXPECT_TRUE(has(ctl(cmdOf(GetQuota, 0), 1001, "0 0 0 0 0 0", true), "result=-1 errno=1 ")) << "another user";
  EXPECT_TRUE(has(ctl(cmdOf(SetQuota, 0), 1000, "0 4096 0 0 0 0", true), "result=-1 errno=1 ")) << "a user's set";

  // Root's set in KB reads back the same numbers, and the tools agree.
  r = ctl(cmdOf(SetQuota, 0), 1000, "0 2048 1024 0 10 5");
  EXPECT_EQ(r.find("result=0 errno=0"), 0u) << r << console();
  r = ctl(cmdOf(GetQuota, 0), 1000);
  EXPECT_TRUE(has(r, " bh=2048 bs=1024 ")) << r;
  EXPECT_TRUE(has(r, " ih=10 is=5 ")) << r;
  EXPECT_TRUE(has(show(), "limits (soft = 1024K, hard = 2048K)\n\tinodes in use: 1, limits (soft = 5, hard = 10)"))
      << show();
  // The usage set with Q_SETUSE reads back: usage is kept in subblocks of
  // 8K, not in the whole blocks of the limits.
  EXPECT_TRUE(has(ctl(cmdOf(SetUse, 0), 1000, "5000 0 0 7 0 0"), "result=0 errno=0"));
  r = ctl(cmdOf(GetQuota, 0), 1000);
  EXPECT_TRUE(has(r, " bu=5000 bh=2048 bs=1024 ")) << r;
  EXPECT_TRUE(has(r, " iu=7 ih=10 is=5 ")) << r;
  EXPECT_TRUE(has(ctl(cmdOf(Sync, 0), 0, "null"), "result=0 errno=0"));
}

TEST_F(QuotaCtlTest, BadRequestsAreRefusedWithTheirErrors)
{
  struct Case
  {
    int cmd;
    unsigned id;
    const char *rec;
    const char *want;
  } cases[] = {
      {cmdOf(3, 0), 1000, "0 0 0 0 0 0", "result=-1 errno=22 "},
      {cmdOf(GetQuota, 3), 1000, "0 0 0 0 0 0", "result=-1 errno=22 "},
      {cmdOf(GetQuota, 0), 1000, "null", "result=-1 errno=14 "},
      {cmdOf(SetQuota, 0), 1000, "0 0 100 0 0 0", "result=-1 errno=22 "},  // soft 100, hard 0
      {cmdOf(SetQuota, 0), 1000, "0 100 0 0 -1 0", "result=-1 errno=22 "},
      {cmdOf(SetQuota, 2), 1000, "0 100 0 0 0 0", "result=-1 errno=22 "},  // no fileset 1000
      {cmdOf(SetQuota, 2), 0, "0 100 0 0 0 0", "result=-1 errno=237 "},   // no fileset quotas here
  };
  for (const Case &c : cases)
    EXPECT_TRUE(has(ctl(c.cmd, c.id, c.rec), c.want)) << std::hex << c.cmd << ": " << ctl(c.cmd, c.id, c.rec);
  EXPECT_TRUE(has(show(), "limits (soft = 0K, hard = 0K)")) << "nothing was set: " << show();
  std::string r = ctl(cmdOf(GetQuota, 0), 0, "0 0 0 0 0 0", false, "/etc/hostname");
  EXPECT_TRUE(has(r, "result=-1 errno=9 ")) << r;
}

TEST_F(QuotaCtlTest, RootSwitchesEnforcementOffAndOn)
{
  EXPECT_TRUE(has(ctl(cmdOf(QuotaOff, 0), 0, "null"), "result=0 errno=0"));
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 0;")) << mgrDump();
  EXPECT_TRUE(has(ctl(cmdOf(QuotaOff, 0), 0, "null", true), "result=-1 errno=1 "));
  EXPECT_TRUE(has(ctl(cmdOf(QuotaOn, 0), 0, "null"), "result=0 errno=0"));
  EXPECT_TRUE(has(mgrDump(), "quota type 0: enabled 1; on 1;")) << mgrDump();
}

}  // namespace
