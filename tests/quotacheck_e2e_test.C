// The quota check of an unmounted fs1 on one node with the real daemon:
// usage skewed through quota control is recounted from the inodes and
// corrected, a second check finds nothing, and the listing after a new
// mount shows the counted usage; the command's option errors, and the
// form it refuses (the replacement of the quota files: 309 while
// mounted).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/QuotaFuseTest.h"

namespace {

class QuotaCheckTest : public QuotaFuseTest
{
 protected:
  QuotaCheckTest() : QuotaFuseTest("quotacheck") {}

  // kxclient's quota control on a file of the mount, as root.
  std::string ctl(int cmd, unsigned id, const std::string &rec)
  {
    return run(TestNode::bin("kxclient") + " quotactl /brix/fs1/u " + std::to_string(cmd) + " " + std::to_string(id) +
               " " + rec + " 2>&1")
        .out;
  }
  // A section of the daemon's dump.
  std::string debug(const std::string &what)
  {
    return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump " + what + " 2>&1").out;
  }
  // No use of fs1 and no close of it under way.
  bool idle()
  {
    const std::string d = debug("stripe");
    return has(d, "use count 0,") && !has(d, "leanup is in progress");
  }
  // The trigger point `name` set to `count` (-1 disarms it); the command's
  // exit code.
  int setTrigger(const std::string &name, const std::string &count)
  {
    return run("timeout 60 " + TestNode::bin("msgtool") + " debug test trigger " + name + " " + count).rc;
  }
  // fs1 idle, then the trigger armed once and the daemon saying so.
  void armWhenIdle(const std::string &name)
  {
    ASSERT_TRUE(eventually([&] { return idle(); })) << debug("stripe");
    ASSERT_EQ(setTrigger(name, "1"), 0) << console();
    ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point " + name); })) << console();
  }
  // The number after `key` in `s`, or -1.
  static long long numberAfter(const std::string &s, const std::string &key)
  {
    const size_t at = s.find(key);
    return at == std::string::npos ? -1 : atoll(s.c_str() + at + key.size());
  }
};

// Command words: the subcommand shifted by 8, the quota type (user 0) below.
const int GetUserQuota = 0x300 << 8, SetUserUse = 0x500 << 8;

TEST_F(QuotaCheckTest, AnOfflineCheckCorrectsSkewedUsageAndASecondFindsNothing)
{
  // A limit far above what is written gives the id its entry; then usage
  // 5000 KB and 70 inodes, neither of them true, and the files written on
  // top of that.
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
  // An id that owns nothing and has no limits, given usage: the check
  // takes its entry out of the file.
  const std::string other = ctl(SetUserUse, 1001, "64 0 0 3 0 0");
  ASSERT_TRUE(has(other, "result=0 errno=0")) << other;
  ASSERT_EQ(unmount(), "");

  RunResult r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: Start quota check\n  Phase 1\n  Phase 2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "fs1: quota check found the following differences:\n")) << r.out;
  // The directory u and its a, b, c and d belong to uid 1000.
  const size_t line = r.out.find("USR 1000: ");
  ASSERT_NE(line, std::string::npos) << r.out;
  const std::string mine = r.out.substr(line, r.out.find('\n', line) - line);
  EXPECT_TRUE(has(mine, ";  5 inodes counted (was ")) << mine;
  // The entry held the 70 set plus what the client reported after it
  // (a report already under way when the usage was set may come on top).
  EXPECT_GE(numberAfter(mine, "inodes counted (was "), 74) << mine;
  const long long counted = numberAfter(mine, "USR 1000: ");
  EXPECT_GT(counted, 0) << mine;
  EXPECT_LT(counted, numberAfter(mine, "counted (was ")) << mine;

  EXPECT_TRUE(has(r.out, "USR 1001: 0 subblocks counted (was 8);  0 inodes counted (was 3)\n")) << r.out;

  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "USR 1000")) << r.out;
  // -a checks the file systems with quotas (fs1, as the repository
  // answers).
  r = tool("qxcheckquota", "-v -a");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  // Without -v a check prints nothing.
  r = tool("qxcheckquota", "fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "");

  // The check's quota manager runs: its files are not replaced under it.
  r = tool("qxcheckquota", "-u u2.quota -g g2.quota fs1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "An error occurred while executing command for fs1:\n")) << r.out;
  EXPECT_FALSE(has(r.out, "File system is mounted")) << r.out;

  // Mounted again, the manager holds the counted figures.
  RunResult m = mount("fs1");
  ASSERT_EQ(m.rc, 0) << m.out << console();
  const std::string q = ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
  EXPECT_TRUE(has(q, " iu=5 ")) << q;
  EXPECT_GE(numberAfter(q, " bu=") * 1024, 120 * 1024) << "at least the 120K written: " << q;
  EXPECT_TRUE(has(show(), "inodes in use: 5,")) << show();
  const std::string report = tool("qxrepquota", "-u -n fs1").out;
  EXPECT_TRUE(has(report, "\n1000 ")) << report;
  EXPECT_FALSE(has(report, "\n1001 ")) << "the empty entry left the file: " << report;
}

TEST_F(QuotaCheckTest, AToolKilledInPhaseOneEndsTheCheckWithoutCorrectionsAndARerunMakesThem)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "100M"));
  const std::string set = ctl(SetUserUse, 1000, "5000 0 0 70 0 0");
  ASSERT_TRUE(has(set, "result=0 errno=0")) << set << console();
  RunResult w = asUser("dd if=/dev/zero of=/brix/fs1/u/a bs=1k count=100 status=none");
  ASSERT_EQ(w.rc, 0) << w.out;
  ASSERT_EQ(unmount(), "");

  // The check held at the start of phase 1, the tool killed there.
  const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger holdQuotacheckPhase1 ";
  ASSERT_EQ(run(trigger + "1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point holdQuotacheckPhase1"); })) << console();
  run("sh -c \"echo \\$\\$ > /var/brix/qc.pid; exec " + TestNode::bin("qxcheckquota") +
      " -v fs1\" < /dev/null > /var/brix/qc.out 2>&1 &");
  const bool held = eventually([&] {
    return has(node->readVar("qc.out"), "  Phase 1\n") &&
           has(run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump waiters").out,
               "holdQuotacheckPhase1 trigger");
  });
  const std::string pid = node->readVar("qc.pid");
  if (held && atoi(pid.c_str()) > 0)
    run("kill -9 " + std::to_string(atoi(pid.c_str())));
  EXPECT_EQ(run(trigger + "-1").rc, 0) << console();
  ASSERT_TRUE(held) << node->readVar("qc.out") << console();
  EXPECT_TRUE(eventually([&] { return has(console(), "Quota check for 'fs1' ended prematurely.\n"); })) << console();
  EXPECT_FALSE(has(node->readVar("qc.out"), "Phase 2")) << node->readVar("qc.out");

  // Nothing was corrected: the next check finds the skewed figures and
  // corrects them, and the one after it finds nothing.
  RunResult r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  const size_t line = r.out.find("USR 1000: ");
  ASSERT_NE(line, std::string::npos) << r.out;
  const std::string mine = r.out.substr(line, r.out.find('\n', line) - line);
  EXPECT_TRUE(has(mine, ";  2 inodes counted (was ")) << mine;
  EXPECT_GE(numberAfter(mine, "inodes counted (was "), 70) << mine;
  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check found no differences.\n")) << r.out;
  RunResult m = mount("fs1");
  ASSERT_EQ(m.rc, 0) << m.out << console();
  EXPECT_TRUE(has(ctl(GetUserQuota, 1000, "0 0 0 0 0 0"), " iu=2 ")) << ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
}

TEST_F(QuotaCheckTest, ARecountThatCrossesTheSoftLimitEndsARunningGracePeriod)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  // A soft limit of 512K (64 subblocks) passed by 600K: the grace period
  // runs, and is then put in the past, where nothing but the check ends
  // it.
  editor("setsoft", "/^fs1: blocks/s/soft = [0-9]*K, hard = [0-9]*K)/soft = 512K, hard = 100M)/");
  RunResult e = edquota("/var/brix/setsoft", "-u 1000");
  ASSERT_EQ(e.rc, 0) << e.out << console();
  RunResult w = asUser("dd if=/dev/zero of=/brix/fs1/u/a bs=1k count=600 conv=fsync status=none");
  ASSERT_EQ(w.rc, 0) << w.out;
  std::string q;
  ASSERT_TRUE(eventually([&] {
    q = ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
    return numberAfter(q, " bg=") > 0;
  })) << q;
  const std::string msgtool = "timeout 60 " + TestNode::bin("msgtool") + " debug test ";
  ASSERT_EQ(debugTest("quotagrace fs1 0 1000 1000", "quota test grace: err ").rc, 0) << console();
  const long long past = numberAfter(ctl(GetUserQuota, 1000, "0 0 0 0 0 0"), " bg=");
  ASSERT_LT(past, atoll(run("date +%s").out.c_str())) << ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
  ASSERT_EQ(unmount(), "");

  // The check held at the start of phase 1 while the manager's entry is
  // made to hold less than the soft limit, its grace time unchanged, as
  // an entry whose usage went wrong would.
  const std::string trigger = msgtool + "trigger holdQuotacheckPhase1 ";
  ASSERT_EQ(run(trigger + "1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point holdQuotacheckPhase1"); })) << console();
  run(TestNode::bin("qxcheckquota") + " -v fs1 < /dev/null > /var/brix/qc.out 2>&1 &");
  const bool held = eventually([&] {
    return has(run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump waiters").out,
               "holdQuotacheckPhase1 trigger");
  });
  RunResult h;
  if (held)
    h = debugTest("quota fs1 0 1000 8 1 64", "quota test entry: err ");
  EXPECT_EQ(run(trigger + "-1").rc, 0) << console();
  ASSERT_TRUE(held) << node->readVar("qc.out") << console();
  ASSERT_EQ(h.rc, 0) << h.out << console();
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = node->readVar("qc.out");
    return has(out, "fs1: quota check found ");
  })) << out << console();
  // Counted above the soft limit from at or below it: the grace period
  // ends (a new one may begin once the file system is used again, never
  // the old one in the past).
  EXPECT_TRUE(has(out, "USR 1000: ")) << out;
  EXPECT_TRUE(has(out, " subblocks counted (was 8);  2 inodes counted (was 1)\n")) << out;
  RunResult m = mount("fs1");
  ASSERT_EQ(m.rc, 0) << m.out << console();
  q = ctl(GetUserQuota, 1000, "0 0 0 0 0 0");
  const long long grace = numberAfter(q, " bg=");
  EXPECT_TRUE(grace == 0 || grace > past + 1000) << q;
}

TEST_F(QuotaCheckTest, NamedFilesReplaceTheQuotaFilesOfAnUnmountedFileSystem)
{
  ASSERT_NO_FATAL_FAILURE(setHardBlocks("1000", "1M"));
  ASSERT_TRUE(has(show(), "hard = 1024K")) << show();
  // An empty record is a valid root record; ten bytes hold no record.
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/u2.quota bs=4k count=1 status=none && printf 0123456789 > "
                "/brix/fs1/short.quota && mkdir /brix/fs1/dir.quota && echo ok")
                .out,
            "ok\n");
  RunResult r = tool("qxcheckquota", "-u u2.quota fs1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "File system is mounted")) << r.out;
  ASSERT_EQ(unmount(), "");

  // Each refusal says why on the console and leaves the files as they
  // were: mounted again, the limit is there.
  struct Refused
  {
    const char *args;
    const char *error;
  } refused[] = {
      {"-u none.quota fs1", "Command: err 2: qxcheckquota -u none.quota fs1"},
      {"-u u/../u2.quota fs1", "Command: err 2: qxcheckquota -u u/../u2.quota fs1"},
      {"-u short.quota fs1", "Command: err 22: qxcheckquota -u short.quota fs1"},
      {"-u dir.quota fs1", "Command: err 22: qxcheckquota -u dir.quota fs1"},
  };
  for (const Refused &c : refused)
  {
    r = tool("qxcheckquota", c.args);
    EXPECT_NE(r.rc, 0) << c.args << ": " << r.out;
    EXPECT_TRUE(has(r.out, "An error occurred while executing command for fs1:\n")) << c.args << ": " << r.out;
    EXPECT_TRUE(eventually([&] { return has(console(), c.error); })) << c.args << ": " << console();
    RunResult m = mount("fs1");
    ASSERT_EQ(m.rc, 0) << c.args << ": " << m.out << console();
    EXPECT_TRUE(has(show(), "hard = 1024K")) << show();
    ASSERT_EQ(unmount(), "");
  }
  EXPECT_EQ(countOf(console(), "File supplied to the command does not exist in the root directory.\n"), 2u)
      << console();
  EXPECT_EQ(countOf(console(), "The supplied file does not contain quota information.\n"), 2u) << console();
  // A type that is not enabled is passed over; the user file is taken.
  r = tool("qxcheckquota", "-j u2.quota -u u2.quota fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(console(), "(user, group, or fileset) which is not enabled.")) << console();

  // Mounted again, the user quotas are the new file's: no limit of 1000.
  RunResult m = mount("fs1");
  ASSERT_EQ(m.rc, 0) << m.out << console();
  EXPECT_FALSE(has(show(), "hard = 1024K")) << show();
  EXPECT_TRUE(has(show(), "hard = 0K")) << show();
  // The file became the file system's own.
  EXPECT_NE(run("rm /brix/fs1/u2.quota 2>&1").rc, 0);
}

TEST_F(QuotaCheckTest, OptionErrorsGiveTheUsageAnd22AndAMountedReplacementIsRefused)
{
  const std::string usage = "Usage: qxcheckquota [-v] {Device[ Device...] | -a}\n            or\n"
                            "       qxcheckquota {[-u UserQuotaFilename] | [-g GroupQuotaFilename] | "
                            "[-j FilesetQuotaFilename]} Device\n";
  struct Case
  {
    const char *args;
    bool tooFew;
  } cases[] = {
      {"", true},       {"-", false},        {"-h", false},          {"--", false},
      {"-v", false},    {"-v - fs1", false}, {"-u u2.quota", false}, {"-u u2.quota -g", false},
      {"-u a -", false}, {"-u a fs1 fs2", false},
  };
  for (const Case &c : cases)
  {
    RunResult r = tool("qxcheckquota", c.args);
    EXPECT_EQ(r.rc, 22) << "'" << c.args << "': " << r.out;
    EXPECT_TRUE(has(r.out, usage)) << "'" << c.args << "': " << r.out;
    EXPECT_EQ(has(r.out, "Too few arguments specified."), c.tooFew) << "'" << c.args << "': " << r.out;
  }
  // The replacement form on a mounted file system.
  RunResult r = tool("qxcheckquota", "-u u2.quota fs1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "An error occurred while executing command for fs1:\nFile system is mounted\n")) << r.out;
  // An unknown file system.
  r = tool("qxcheckquota", "-v nofs");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_FALSE(has(r.out, "Phase 1")) << r.out;
}

TEST_F(QuotaCheckTest, AllTakesEveryQuotaFileSystemTheRepositoryNames)
{
  // The repository answers `names` for the file systems with quotas, and
  // the options of fs1 as before (none of any other name).
  auto repository = [&](const std::string &names) {
    ASSERT_TRUE(node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = getQuotaEnabledFS ] && { " + names +
                                                   " exit 0; }\n[ \"$1\" = getEFOptions ] || exit 0\n"
                                                   "[ \"$2\" = fs1 ] && printf 'rw,quota=" + types + ",disks=" +
                                                   diskDescs + "\\n/brix/fs1\\n' && exit 0\nexit 19\n"));
    ASSERT_EQ(run("mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon && echo ok").out,
              "ok\n");
  };
  ASSERT_NO_FATAL_FAILURE(repository(""));
  RunResult r = tool("qxcheckquota", "-v -a");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "No quota enabled file system found.\n")) << r.out;
  // More names than a table of 32 would hold: fs1, the 41st, is checked
  // too, and the result is fs1's.  The 40 names the repository has no
  // file system of are each looked up and refused once, each refusal
  // naming the file system and the node.
  ASSERT_NO_FATAL_FAILURE(repository("i=0; while [ $i -lt 40 ]; do echo nofs$i; i=$((i+1)); done; echo fs1;"));
  r = tool("qxcheckquota", "-v -a");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(countOf(r.out, "The previous error was detected on node "), 40u) << r.out;
  for (int i = 0; i < 40; i++)
  {
    const std::string named = "An error occurred while executing command for nofs" + std::to_string(i) + ":\n";
    EXPECT_EQ(countOf(r.out, named), 1u) << named << r.out;
  }
  EXPECT_EQ(countOf(r.out, "No such device\n"), 40u) << r.out;
  EXPECT_TRUE(has(r.out, "fs1: quota check found ")) << r.out;
  // A command about fs1 alone says nothing of the other names listed.
  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "fs1: quota check found ")) << r.out;
  EXPECT_FALSE(has(r.out, "nofs")) << r.out;
  EXPECT_FALSE(has(r.out, "The previous error")) << r.out;
  // The other quota commands name such a file system the same way.
  for (const char *command : {"qxlsquota", "qxrepquota", "qxquotaon"})
  {
    r = tool(command, "nofs3");
    EXPECT_NE(r.rc, 0) << command << ": " << r.out;
    EXPECT_TRUE(has(r.out, "An error occurred while executing command for nofs3:\nNo such device\n"))
        << command << ": " << r.out;
    EXPECT_EQ(countOf(r.out, "The previous error was detected on node "), 1u) << command << ": " << r.out;
  }
}

TEST_F(QuotaCheckTest, ANameTheRepositoryKnowsNothingOfIsNamedByEveryCommand)
{
  // The repository answers 19 with no text for any name but fs1: its
  // output cannot say which name failed, so the lookup does, once, after
  // the line naming the node.
  const struct
  {
    const char *tool;
    const char *args;
  } commands[] = {
      {"qxlsfs", "nofs"},        {"qxlsdisk", "nofs"},      {"qxdf", "nofs"},
      {"qxlssnapshot", "nofs"},  {"qxlsfileset", "nofs"},   {"qxchfs", "nofs -Q yes"},
      {"qxfsck", "nofs -n"},     {"qxlsquota", "-u 1000 nofs"}, {"qxrepquota", "nofs"},
      {"qxcheckquota", "nofs"},
  };
  for (const auto &c : commands)
  {
    RunResult r = tool(c.tool, c.args);
    EXPECT_NE(r.rc, 0) << c.tool << ": " << r.out;
    EXPECT_EQ(countOf(r.out, "An error occurred while executing command for nofs:\nNo such device\n"), 1u)
        << c.tool << ": " << r.out;
    EXPECT_EQ(countOf(r.out, "The previous error was detected on node "), 1u) << c.tool << ": " << r.out;
  }
  // A first word that is an option is no file system's name: the command
  // itself answers it with its usage, and no lookup names it.
  for (const char *command : {"qxlsfs", "qxlsdisk", "qxdf", "qxlssnapshot", "qxdelfs", "qxcrfs"})
  {
    RunResult r = tool(command, "-x fs1");
    EXPECT_NE(r.rc, 0) << command << ": " << r.out;
    EXPECT_TRUE(has(r.out, std::string("Usage: ") + command + " Device")) << command << ": " << r.out;
    EXPECT_FALSE(has(r.out, "An error occurred")) << command << ": " << r.out;
    EXPECT_FALSE(has(r.out, "The previous error")) << command << ": " << r.out;
  }
  // fs1 itself is still served.
  RunResult r = tool("qxlsfs", "fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(has(r.out, "An error occurred")) << r.out;
}

// A check that begins while the previous command's close of the file
// system still runs here: this node, the manager, refuses the request
// (231) while the close runs, and the check waits for the close to step
// aside for its use, then goes on and answers as any other.
TEST_F(QuotaCheckTest, ACheckMeetingThePreviousCommandsCloseWaitsForItAndRuns)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(unmount(), "");
  // A report's end closes the file system, held after its first half.
  ASSERT_NO_FATAL_FAILURE(armWhenIdle("holdClosePrepared"));
  RunResult r = tool("qxlsfs", "fs1 -Q");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  const bool held = eventually([&] { return has(debug("waiters"), "holdClosePrepared trigger"); });
  if (held)
    run("sh -c \"" + TestNode::bin("qxcheckquota") +
        " -v fs1 > /var/brix/qc.out 2>&1; echo \\$? > /var/brix/qc.rc\" < /dev/null > /dev/null 2>&1 &");
  // The check, refused, waits for the close to step aside (after the
  // command's own bounded waits for a running close).
  const bool waiting =
      held && eventually([&] { return has(debug("waiters"), "waiting for the close to step aside"); },
                         std::chrono::milliseconds(180000));
  EXPECT_EQ(setTrigger("holdClosePrepared", "-1"), 0) << console();
  ASSERT_TRUE(held) << debug("waiters") << console();
  EXPECT_TRUE(waiting) << debug("waiters") << node->readVar("qc.out");
  ASSERT_TRUE(eventually([&] { return !node->readVar("qc.rc").empty(); }, std::chrono::milliseconds(180000)))
      << debug("waiters");
  EXPECT_EQ(node->readVar("qc.rc"), "0\n") << node->readVar("qc.out") << console();
  EXPECT_TRUE(has(node->readVar("qc.out"), "fs1: quota check found ")) << node->readVar("qc.out");
}

// A command that arrives while the previous command's close runs here
// after it has taken the file system down (held before the log's close):
// the command waits for the close to end instead of meeting a manager
// that counts the file system as open, and the files it names are looked
// up in the file system its recovery opens again (the daemon once stopped
// there on an assertion).
TEST_F(QuotaCheckTest, ACommandMeetingAClosePastTheFileSystemsEndWaitsForIt)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(unmount(), "");
  ASSERT_NO_FATAL_FAILURE(armWhenIdle("holdLogClose"));
  // A report's end closes the file system, held after it has gone.
  RunResult r = tool("qxlsfs", "fs1 -Q");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  const bool held = eventually([&] { return has(debug("waiters"), "holdLogClose trigger"); });
  if (held)
    run("sh -c \"" + TestNode::bin("qxcheckquota") +
        " -u u2.quota -g g2.quota fs1 > /var/brix/qr.out 2>&1; echo \\$? > /var/brix/qr.rc\" < /dev/null > /dev/null 2>&1 &");
  const bool waiting = held && eventually([&] { return has(debug("waiters"), "waiting for SG cleanup"); });
  EXPECT_EQ(setTrigger("holdLogClose", "-1"), 0) << console();
  ASSERT_TRUE(held) << debug("waiters") << console();
  EXPECT_TRUE(waiting) << debug("waiters") << node->readVar("qr.out");
  ASSERT_TRUE(eventually([&] { return !node->readVar("qr.rc").empty(); }, std::chrono::milliseconds(180000)))
      << debug("waiters");
  // The replacement ran: its files do not exist.
  EXPECT_NE(node->readVar("qr.rc"), "0\n") << node->readVar("qr.out");
  EXPECT_TRUE(has(console(), "File supplied to the command does not exist in the root directory.")) << console();
  EXPECT_FALSE(has(node->readVar("qr.out"), "Lost connection")) << node->readVar("qr.out");
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  r = tool("qxcheckquota", "-v fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "fs1: quota check found ")) << r.out;
}

// The same meeting for the other commands that take fs1 by its name: each
// arrives while the previous command's close runs here after it has taken
// the file system down (held before the log's close), waits for that
// close to end, and then does its work in the file system its manager's
// recovery opens again: its answer is its own, and the daemon stays up.
TEST_F(QuotaCheckTest, OtherCommandsMeetingAClosePastTheFileSystemsEndWaitForIt)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  ASSERT_EQ(unmount(), "");
  struct Command
  {
    const char *tool;
    const char *args;
    const char *says;  // in its output when it did its work
    const char *rc;    // its exit code, as without the close
  };
  // The defragmentation needs fs1 mounted here: it refuses with EINVAL.
  const Command commands[] = {
      {"qxdefragfs", "fs1", "", "22\n"},       {"qxrestripefs", "fs1 -b", "", "0\n"},
      {"qxcrfileset", "fs1 fsx", "", "0\n"},    {"qxlsfileset", "fs1", "fsx", "0\n"},
      {"qxcrsnapshot", "fs1 snx", "", "0\n"},   {"qxlssnapshot", "fs1", "snx", "0\n"},
      {"qxdelsnapshot", "fs1 snx", "", "0\n"},  {"qxdelfileset", "fs1 fsx", "", "0\n"},
  };
  for (const Command &c : commands)
  {
    SCOPED_TRACE(c.tool);
    // Armed once more: the daemon says so once more.
    ASSERT_TRUE(eventually([&] { return idle(); })) << debug("stripe");
    const size_t armed = countOf(console(), "Enabling trigger point holdLogClose");
    ASSERT_EQ(setTrigger("holdLogClose", "1"), 0) << console();
    ASSERT_TRUE(eventually([&] { return countOf(console(), "Enabling trigger point holdLogClose") > armed; }))
        << console();
    RunResult r = tool("qxlsfs", "fs1 -Q");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    const bool held = eventually([&] { return has(debug("waiters"), "holdLogClose trigger"); });
    (void)node->writeVar("cm.rc", "");
    if (held)
      run("sh -c \"" + TestNode::bin(c.tool) + " " + c.args +
          " > /var/brix/cm.out 2>&1; echo \\$? > /var/brix/cm.rc\" < /dev/null > /dev/null 2>&1 &");
    const bool waiting = held && eventually([&] {
      return has(debug("waiters"), "waiting for SG cleanup") || !node->readVar("cm.rc").empty();
    });
    const bool waited = waiting && node->readVar("cm.rc").empty();
    EXPECT_EQ(setTrigger("holdLogClose", "-1"), 0) << console();
    ASSERT_TRUE(held) << debug("waiters") << console();
    ASSERT_TRUE(eventually([&] { return !node->readVar("cm.rc").empty(); }, std::chrono::milliseconds(180000)))
        << debug("waiters");
    const std::string out = node->readVar("cm.out");
    EXPECT_TRUE(waited) << out;
    EXPECT_EQ(node->readVar("cm.rc"), c.rc) << out << console();
    EXPECT_TRUE(has(out, c.says)) << out;
    EXPECT_FALSE(has(out, "Failed to open fs1")) << out;
    ASSERT_EQ(kill(daemon, 0), 0) << out << console();
    EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  }
}

}  // namespace
