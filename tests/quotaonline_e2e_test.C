// The quota check of a mounted fs1 on one node with the real daemon:
// usage skewed through quota control is recounted from the files while
// fs1 stays mounted and a second check finds nothing; a writer that
// creates, grows and removes files during the checks leaves usage the
// next check finds exact; a second check while one runs is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "tests/support/QuotaFuseTest.h"

namespace {

class QuotaOnlineTest : public QuotaFuseTest
{
 protected:
  QuotaOnlineTest() : QuotaFuseTest("quotaonline") {}

  // kxclient's quota control on a file of the mount, as root.
  std::string ctl(int cmd, unsigned id, const std::string &rec)
  {
    return run(TestNode::bin("kxclient") + " quotactl /brix/fs1/u " + std::to_string(cmd) + " " + std::to_string(id) +
               " " + rec + " 2>&1")
        .out;
  }
  static long long numberAfter(const std::string &s, const std::string &key)
  {
    const size_t at = s.find(key);
    return at == std::string::npos ? -1 : atoll(s.c_str() + at + key.size());
  }
  // `n` empty files of uid 1000 in /brix/fs1/u/many, so that a walk over
  // them takes a while.
  void manyFiles(int n)
  {
    ASSERT_TRUE(node->writeVar("many.sh", "mkdir -p /brix/fs1/u/many && cd /brix/fs1/u/many && i=0\n"
                                          "while [ $i -lt " + std::to_string(n) + " ]; do : > f$i; i=$((i+1)); done\n"
                                          "echo made\n"));
    RunResult r = asUser("sh /var/brix/many.sh");
    ASSERT_EQ(r.out, "made\n") << r.out << console();
  }
};

// Command words: the subcommand shifted by 8, the quota type (user 0) below.
const int GetUserQuota = 0x300 << 8, SetUserUse = 0x500 << 8, SyncQuotas = 0x600 << 8;

TEST_F(QuotaOnlineTest, AMountedCheckCorrectsSkewedUsageAndASecondFindsNothing)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "100M"));
  const std::string set = ctl(SetUserUse, 1000, "5000 0 0 70 0 0");
  ASSERT_TRUE(has(set, "result=0 errno=0")) << set << console();
  for (const char *line : {"dd if=/dev/zero of=/brix/fs1/u/a bs=1k count=100 status=none",
                           "dd if=/dev/zero of=/brix/fs1/u/b bs=1k count=20 status=none", "touch /brix/fs1/u/c",
                           "mkdir /brix/fs1/u/d"})
  {
    RunResult w = asUser(line);
    ASSERT_EQ(w.rc, 0) << line << ": " << w.out;
  }

  RunResult r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: Start quota check\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Phase 1")) << "the phases are the offline check's: " << r.out;
  EXPECT_TRUE(has(r.out, "fs1: quota check found the following differences:\n")) << r.out;
  const size_t line = r.out.find("USR 1000: ");
  ASSERT_NE(line, std::string::npos) << r.out;
  const std::string mine = r.out.substr(line, r.out.find('\n', line) - line);
  EXPECT_TRUE(has(mine, ";  5 inodes counted (was ")) << mine;
  EXPECT_GE(numberAfter(mine, "inodes counted (was "), 70) << mine;
  EXPECT_GT(numberAfter(mine, "USR 1000: "), 0) << mine;

  // The manager holds the counted figures at once, fs1 still mounted.
  std::string q = ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
  EXPECT_TRUE(has(q, " iu=5 ")) << q;
  EXPECT_GE(numberAfter(q, " bu="), 120) << "at least the 120K written: " << q;

  // What the client charges after the check adds to the recount.
  RunResult w = asUser("touch /brix/fs1/u/e");
  ASSERT_EQ(w.rc, 0) << w.out;
  ASSERT_TRUE(has(ctl(SyncQuotas, 0, "null"), "result=0 errno=0"));
  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  q = ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
  EXPECT_TRUE(has(q, " iu=6 ")) << q;
  // Without -v a check prints nothing.
  r = tool("qxcheckquota", "fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST_F(QuotaOnlineTest, AWriterDuringChecksLeavesUsageTheNextCheckFindsExact)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1G"));
  ASSERT_NO_FATAL_FAILURE(manyFiles(1500));
  // The writer makes, grows and removes files while checks walk the inode
  // map: most of its changes are to the first files, which a walk passes
  // early.
  ASSERT_TRUE(node->writeVar("writer.sh",
                             "cd /brix/fs1/u && i=0\nwhile [ $i -lt 3000 ] && [ ! -e /var/brix/checked ]; do\n"
                             "  : > n$i; dd if=/dev/zero of=n$i bs=8k count=$((i % 4 + 1)) status=none\n"
                             "  dd if=/dev/zero of=many/f$((i % 100)) bs=4k count=1 oflag=append conv=notrunc "
                             "status=none\n"
                             "  if [ $((i % 3)) -eq 0 ]; then rm -f n$((i / 2)) many/f$((i % 100 + 100)); fi\n"
                             "  if [ $i -eq 0 ]; then : > /var/brix/started; fi\n"
                             "  i=$((i+1))\ndone\n"));
  // Six checks while it writes (it has written once); then it stops.
  RunResult r = run("rm -f /var/brix/started /var/brix/checked; setpriv --reuid=1000 --regid=1000 --clear-groups "
                    "sh /var/brix/writer.sh & w=$!; until [ -e /var/brix/started ]; do kill -0 $w || break; done; "
                    "for k in 1 2 3 4 5 6; do timeout 120 " + TestNode::bin("qxcheckquota") +
                    " fs1 || echo check $k failed; done; : > /var/brix/checked; wait; echo done");
  // Every pending report in, the manager's figures are the files'.
  ASSERT_TRUE(has(ctl(SyncQuotas, 0, "null"), "result=0 errno=0"));
  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  const long long files = atoll(run("find /brix/fs1 -user 1000 | wc -l").out.c_str());
  const std::string q = ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
  EXPECT_EQ(numberAfter(q, " iu="), files) << q;
}

// A file a SAN client holds (the trigger stands for the client) is counted
// through an open that shares it, and the check says that it may be
// incomplete; what it counted is right.
TEST_F(QuotaOnlineTest, AFileHeldByASanClientIsCountedAndTheCheckSaysSo)
{
  for (const char *line : {"dd if=/dev/zero of=/brix/fs1/u/a bs=1k count=100 status=none", "touch /brix/fs1/u/c"})
  {
    RunResult w = asUser(line);
    ASSERT_EQ(w.rc, 0) << line << ": " << w.out;
  }
  ASSERT_TRUE(has(ctl(SyncQuotas, 0, "null"), "result=0 errno=0"));
  RunResult r = tool("qxcheckquota", "-v fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_FALSE(has(r.out, "Fluxar activity")) << r.out;
  const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger quotacheckFluxarHeld ";
  ASSERT_EQ(run(trigger + "1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point quotacheckFluxarHeld"); })) << console();
  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check may be incomplete because of Fluxar activity on 1 files.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(has(r.out, "Fluxar activity")) << "the trigger went off once: " << r.out;
}

TEST_F(QuotaOnlineTest, ASecondCheckWhileOneRunsIsRefusedAsInProgress)
{
  ASSERT_NO_FATAL_FAILURE(manyFiles(2000));
  // The first check's start line says it runs; the second then finds it
  // running unless the first has already ended (tried again then).
  bool refused = false;
  for (int attempt = 0; attempt < 5 && !refused; attempt++)
  {
    ASSERT_TRUE(node->writeVar("two.sh", "rm -f /var/brix/first.out\n" + TestNode::bin("qxcheckquota") +
                                             " -v fs1 > /var/brix/first.out 2>&1 &\n"
                                             "until grep -q \"Start quota check\" /var/brix/first.out 2>/dev/null; do "
                                             "kill -0 $! 2>/dev/null || break; done\n" +
                                             TestNode::bin("qxcheckquota") + " fs1 2>&1\necho rc=$?\nwait\n"));
    RunResult r = run("timeout 240 sh /var/brix/two.sh");
    // 56 is the host's EALREADY as the tool's status.
    if (has(r.out, "An error occurred while executing command for fs1:\nOperation already in progress\n"))
      refused = !has(r.out, "rc=0\n");
    else
      EXPECT_TRUE(has(r.out, "rc=0\n")) << r.out;
  }
  EXPECT_TRUE(refused) << console();
  // Both done, a check runs again.
  RunResult r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

// fs1 made with DMAPI, its mount event answered by `dmtest serve`: the
// check's walk opens every file as a background job of the daemon, which
// takes the DMAPI lock of an ordinary file call; the daemon runs on and
// the usage is recounted.
class QuotaOnlineDmapiTest : public QuotaOnlineTest
{
 protected:
  QuotaOnlineDmapiTest()
  {
    moreConfig += "dmapiEnable\ndmapiMountTimeout 0\n";
    createOptions += " -z yes";
  }
  void beforeMount() override
  {
    RunResult r = run("setsid " + TestNode::bin("dmtest") +
                      " serve hsm > /var/brix/tmp/serve.log 2>&1 < /dev/null & echo $!");
    serverPid = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/serve.log"), "serve: session "); }))
        << node->readVar("tmp/serve.log") << console();
  }
  void TearDown() override
  {
    run("umount -l /brix/fs1");
    if (serverPid > 0)
      node->signalProcess(serverPid, SIGKILL);
    QuotaOnlineTest::TearDown();
  }
  int serverPid = 0;
};

TEST_F(QuotaOnlineDmapiTest, AMountedCheckOfADmapiFileSystemRecountsAndTheDaemonRunsOn)
{
  ASSERT_TRUE(has(node->readVar("tmp/serve.log"), "serve: MOUNT /brix/fs1 ")) << node->readVar("tmp/serve.log");
  const std::string set = ctl(SetUserUse, 1000, "5000 0 0 70 0 0");
  ASSERT_TRUE(has(set, "result=0 errno=0")) << set << console();
  RunResult w = asUser("dd if=/dev/zero of=/brix/fs1/u/a bs=1k count=100 status=none");
  ASSERT_EQ(w.rc, 0) << w.out;

  RunResult r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check found the following differences:\n")) << r.out << console();
  std::string q = ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
  EXPECT_TRUE(has(q, " iu=2 ")) << "the directory and the file: " << q << console();
  EXPECT_EQ(run("echo x > /brix/fs1/u/after && echo ok").out, "ok\n") << console();
}

}  // namespace
