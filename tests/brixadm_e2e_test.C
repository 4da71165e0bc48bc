// brixadm against the real daemon on one node with fs1 mounted: help and
// refusals for a user that is not the superuser, the segment's words, the
// relayed dump, the module's VFS statistics, dumpmem inside the mapped
// segment only, shutdown, and cleanup after the daemon was killed, after
// which a new daemon starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class BrixAdmTest : public FuseFsTest
{
 protected:
  BrixAdmTest() : FuseFsTest("brixadm") {}

  // brixadm with the words; standard error after standard output.
  RunResult adm(const std::string &words) { return run("timeout 120 " + TestNode::bin("brixadm") + " " + words + " 2>&1"); }
  // The same as user 65534, which is not the superuser.
  RunResult admAsUser(const std::string &words)
  {
    return run("timeout 120 setpriv --reuid=65534 --regid=65534 --clear-groups " + TestNode::bin("brixadm") + " " +
               words + " 2>&1");
  }
  // The daemon's process has ended (a zombie counts as ended).
  bool daemonGone()
  {
    const std::string pid = std::to_string(daemon);
    return run("s=$(ps -o stat= -p " + pid + "); [ -z \"$s\" ] || [ \"${s#Z}\" != \"$s\" ]").rc == 0;
  }
  // How many message queues the node has.
  int queues() { return atoi(run("ipcs -q | grep -c \"^0x\"").out.c_str()); }
};

TEST_F(BrixAdmTest, AUserGetsTheFirstHelpBlockAndNoRootCommand)
{
  RunResult r = admAsUser("help");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "dump what           Dump data structures and statistics")) << r.out;
  EXPECT_TRUE(has(r.out, "\nexit, quit -or- q   Terminate this program\n")) << r.out;
  EXPECT_FALSE(has(r.out, "trace class n")) << r.out;
  EXPECT_FALSE(has(r.out, "shutdown -or- sd")) << r.out;
  r = admAsUser("trace all 5");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Not authorized to do \"trace\".\n");
  EXPECT_EQ(admAsUser("cleanup").out, "Not authorized to do \"cleanup\".\n");
  r = adm("help");
  EXPECT_TRUE(has(r.out, "trace class n       Set level for given trace class to n")) << r.out;
  EXPECT_TRUE(has(r.out, "shutdown -or- sd    Shutdown the system\n")) << r.out;
}

TEST_F(BrixAdmTest, SegmentWordsRelayedCommandsAndModuleStatistics)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(adm("showCfgValue").out, "missing parameter \n");
  RunResult r = adm("showCfgValue maxblocksize");
  EXPECT_GT(atoi(r.out.c_str()), 0) << r.out;
  r = adm("showprocs");
  EXPECT_TRUE(has(r.out, "PID  Name              Pin  Stack(KB) Data(KB)\n")) << r.out;
  EXPECT_TRUE(has(r.out, std::to_string(daemon) + "  ")) << r.out;
  EXPECT_TRUE(has(r.out, "Kernel count of shared segment maps ")) << r.out;
  // Trace levels set by the tool are the daemon's.
  EXPECT_EQ(adm("trace fs 4").out, "");
  r = adm("showtrace");
  EXPECT_TRUE(has(r.out, "Current trace levels:\n")) << r.out;
  EXPECT_TRUE(has(r.out, "          fs :  4   (")) << r.out;
  r = adm("errlog query");
  EXPECT_TRUE(has(r.out, "******** Error logging information ********\n  Logging is ")) << r.out;
  EXPECT_EQ(adm("errlog sideways").out, "invalid errlog command argument 'sideways'\n");
  // Relayed: the daemon prints the dump through the tool.
  r = adm("dump all");
  EXPECT_EQ(r.rc, 0);
  EXPECT_GT(r.out.size(), 1000u) << r.out;
  r = adm("vfsstats enable show");
  EXPECT_TRUE(has(r.out, "vfs statistics currently enabled\n")) << r.out;
  EXPECT_TRUE(has(r.out, "started at: ")) << r.out;
  run("ls /brix/fs1 > /dev/null");
  r = adm("vfsstats all");
  EXPECT_TRUE(has(r.out, " name                    calls  time per call     total time\n")) << r.out;
  EXPECT_TRUE(has(r.out, " coalesce fsync >= 8 ")) << r.out;
  r = adm("vfsstats disable show");
  EXPECT_TRUE(has(r.out, "vfs statistics currently disabled\n")) << r.out;
  EXPECT_TRUE(has(adm("vfsstats sideways").out, "unknown keyword \"sideways\" for vfsstats command\n"));
  EXPECT_EQ(adm("debughook 0").out, "kxDebugHook(0) returns 0\n");
}

TEST_F(BrixAdmTest, DumpMemReadsTheMappedSegmentOnly)
{
  // The segment's first piece starts with its magic word.
  RunResult r = adm("dumpmem 90000000 16 4");
  EXPECT_TRUE(has(r.out, "62f30b4c") || has(r.out, "62F30B4C")) << r.out;
  r = adm("dumpmem 1000 16");
  EXPECT_TRUE(has(r.out, "not in the mapped shared segment")) << r.out;
  r = adm("dumpmem 8fffffff 16");
  EXPECT_TRUE(has(r.out, "not in the mapped shared segment")) << r.out;
  EXPECT_EQ(adm("dumpmem zz").out, "missing or invalid address/length arguments\n");
}

TEST_F(BrixAdmTest, InteractiveLoopAndInputTooLongForTheTool)
{
  RunResult r = run("printf \"showCfgValue\\nnosuch\\n\" | timeout 60 " + TestNode::bin("brixadm") + " 2>&1");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(has(r.out, "\nEnter commands (type \"help\" or \"?\" for help):\nbrixadm> missing parameter \n")) << r.out;
  EXPECT_TRUE(has(r.out, "Invalid command \"nosuch\".\n")) << r.out;
  // "-debug" among the arguments: the loop, and the joined text not run.
  r = run("timeout 60 " + TestNode::bin("brixadm") + " dump -debug < /dev/null 2>&1");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "\nEnter commands (type \"help\" or \"?\" for help):\nbrixadm> ");
  const std::string longLine(1100, 'x');
  r = run("printf \"%s\\nshowCfgValue\\n\" " + longLine + " | timeout 60 " + TestNode::bin("brixadm") + " 2>&1");
  EXPECT_TRUE(has(r.out, "a command line may have 1023 characters at most; nothing was run.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "missing parameter \n")) << r.out;
  r = adm("showCfgValue " + std::string(1020, 'y'));
  EXPECT_EQ(r.rc, 22);
  EXPECT_TRUE(has(r.out, "a command line may have 1023 characters at most")) << r.out;
}

TEST_F(BrixAdmTest, ShutdownEndsTheDaemonAndItStartsAgain)
{
  RunResult r = adm("shutdown");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Shutting down!\n'shutdown' command about to kill process " + std::to_string(daemon) + "\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "Master did not clean up")) << r.out;
  EXPECT_TRUE(eventually([&] { return daemonGone(); }));
  EXPECT_TRUE(has(adm("showCfgValue").out, "brixadm: brix daemon not running\n"));
  ASSERT_TRUE(startDaemon()) << console();
  EXPECT_EQ(adm("showCfgValue").out, "missing parameter \n");
}

TEST_F(BrixAdmTest, CleanupAfterAKilledDaemonLetsANewOneStart)
{
  // Not while the daemon runs.
  RunResult r = adm("cleanup");
  EXPECT_TRUE(has(r.out, "is running; cleanup is only for a daemon that has ended")) << r.out;
  EXPECT_FALSE(daemonGone());
  ASSERT_GT(queues(), 0) << "the daemon has no message queue";
  ASSERT_TRUE(node->signalProcess(daemon, SIGKILL));
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
  r = adm("cleanup");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Cleaning up!\n")) << r.out;
  EXPECT_EQ(queues(), 0) << r.out;
  ASSERT_TRUE(startDaemon()) << console();
  // Nothing was left for the new daemon to reset.
  EXPECT_FALSE(has(node->readVar("brixd.err") + console(), "Reset old shared segment")) << console();
  EXPECT_EQ(adm("showCfgValue").out, "missing parameter \n");
}

}  // namespace
