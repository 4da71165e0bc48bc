// The daemon brixd end to end: each test runs real daemons inside a node of
// its own, against a real host with the module, and checks what the
// start-up prints, the exit codes of its failures, the ready script and
// what the shared segment says once the daemon is ready.
#include <ctype.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

const char kSingleConfig[] = "clustertype single\npagepool 16M\n";

// A console line: the local time in ctime form, ": ", the text.
const char kTimePrefix[] = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: ";

class BrixdTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("brixd");
    ASSERT_TRUE(node->start());
    if (withHost())
    {
      ASSERT_TRUE(node->startHost());
    }
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
    // A cluster node reads its node list through bxcommon: this node alone,
    // by its loopback address.
    installProgram("bxcommon",
                   "#!/bin/sh\n[ \"$1\" = getNodeList ] && echo 1 127.0.0.1 n1.t.example quorum,manager\nexit 0\n");
  }
  // A node list of two quorum nodes, the other one never running: this
  // node alone has no quorum and waits to join.
  void installTwoQuorumNodes()
  {
    installProgram("bxcommon", "#!/bin/sh\n[ \"$1\" = getNodeList ] && printf '1 127.0.0.1 n1.t.example quorum,manager\\n"
                               "2 10.254.7.2 n2.t.example quorum\\n'\nexit 0\n");
  }
  // A program of the node's installation directory /opt/brix/bin.
  void installProgram(const std::string &name, const std::string &text)
  {
    writeFile("program.tmp", text, true);
    node->exec("mv /var/brix/program.tmp /opt/brix/bin/" + name);
  }
  void TearDown() override
  {
    for (int pid : daemons)
      if (node)
        node->signalProcess(pid, SIGKILL);
    node.reset();
  }
  virtual bool withHost() { return true; }

  // A file of the node's /var/brix (`rel` below it), written from outside.
  void writeFile(const std::string &rel, const std::string &text, bool executable = false)
  {
    node->writeVar(rel, text, executable);
  }
  void writeConfig(const std::string &text) { writeFile("etc/brix.cfg", text); }
  // Another program holds the daemons' port 1191 in the node.
  bool takePort()
  {
    node->exec("sh -c 'setsid " + TestNode::bin("rawpeer") + " listen 1191 >/var/brix/port.out 2>&1 &'");
    return eventually([&] { return node->exec("cat /var/brix/port.out").contains("listening"); });
  }

  // The daemon in the foreground: its exit code and all it printed.
  RunResult runDaemon(const std::string &args = "", const std::string &env = "")
  {
    // A daemon stuck in its shut-down ignores the SIGTERM: the KILL ten
    // seconds later ends the run, and the test shows what it printed.
    return node->exec("env " + env + " timeout -k 10 60 " + TestNode::bin("brixd") + " " + args);
  }

  // The daemon in the background, in a session of its own (the ready
  // work renices its process group), standard output and error in
  // /var/brix/brixd.out and brixd.err.  Waits until it is ready or gone
  // unless told not to.
  int startDaemon(const std::string &args = "", const std::string &env = "", bool waitReady = true)
  {
    // An earlier daemon's output must not pass for this one's: the shell
    // truncates the files only once the new daemon's process runs.
    node->writeVar("brixd.out", "");
    node->writeVar("brixd.err", "");
    RunResult r = node->exec("sh -c 'env " + env + " setsid " + TestNode::bin("brixd") + " " + args +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    int pid = atoi(r.out.c_str());
    if (pid > 0)
      daemons.push_back(pid);
    if (waitReady && pid > 0)
      eventually([&] { return out().contains("brixd ready") || kill(pid, 0) != 0; });
    return pid;
  }
  // Kills a daemon, unless it has ended already, and waits until it is
  // gone.
  void killAndWait(int pid)
  {
    node->signalProcess(pid, SIGKILL);
    eventually([&] { return kill(pid, 0) != 0; });
  }
  RunResult out() { return {0, node->readVar("brixd.out")}; }
  RunResult err() { return {0, node->readVar("brixd.err")}; }
  RunResult attach() { return node->exec("timeout 60 " + TestNode::bin("segtool") + " open attach"); }
  // The segment a tool attaches to is the daemon `pid`'s, and it is ready;
  // otherwise what the tool saw.
  ::testing::AssertionResult segmentServedBy(const std::string &pid)
  {
    RunResult a = attach();
    if (field(a.out, "pid") == pid && field(a.out, "ready") == "1")
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a.out;
  }

  // A daemon that outlives the wait fails the test here, with where its
  // threads are, rather than meeting the next start as an old server.
  static void waitGone(int pid)
  {
    if (eventually([&] { return kill(pid, 0) != 0; }))
      return;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    ADD_FAILURE() << "daemon " << pid << " still runs:\n"
                  << runCommand("for t in " + tasks + "*; do echo $(cat $t/comm) $(cat $t/wchan)"
                                " $(cut -d' ' -f3 $t/stat); done | sort | uniq -c")
                         .out;
  }
  int hostPid()
  {
    std::ifstream f(TestNode::runDir() + "/" + node->name() + "/host.pid");
    int pid = -1;
    f >> pid;
    return pid;
  }
  // The daemon the module has registered, "" for none.
  std::string registeredPid() { return field(node->admin("hook daemon").out, "pid"); }

  // The "calling ..." and "ServerReady called" texts of the records in the
  // host's trace ring, oldest first.
  std::vector<std::string> startupTraces() { return node->traceTexts({"calling ", "ServerReady called"}); }

  static bool matches(const std::string &text, const std::string &re)
  {
    return std::regex_search(text, std::regex(re));
  }

  std::unique_ptr<TestNode> node;
  std::vector<int> daemons;
};

TEST_F(BrixdTest, SingleNodeReachesReady)
{
  writeConfig(kSingleConfig);
  // The ready script records its arguments and the mode the daemon set.
  writeFile("etc/kovaready", "#!/bin/sh\necho \"$0 $1 $2 $BXMODE\" > /var/brix/ready.args\n",
            true);
  writeFile("gen/runbrix.respawnlog", "earlier restarts\n");

  int pid = startDaemon();
  ASSERT_GT(pid, 0);
  RunResult o = out();
  ASSERT_TRUE(o.contains("brixd ready")) << o.out << err().out;
  // Banner, then the ready line, both on standard output (beside the
  // line of the node's join of its own group, its first leader action,
  // which may come before the ready line or after it).
  std::string lines = std::regex_replace(o.out, std::regex(std::string(kTimePrefix) +
                                                           "Leader action, ballot <[0-9]+:[0-9]+>, at [0-9.]+: runs a join\n"),
                                         "");
  EXPECT_TRUE(matches(lines, std::string("^") + kTimePrefix +
                               "brixd initializing\\. \\{Version: kova 1\\.0  Built: [A-Z][a-z]{2} "
                               "[ 0-9][0-9] [0-9]{4} [0-9:]{8}\\} \\.\\.\\.\n" +
                               kTimePrefix + "brixd ready\n"))
    << o.out;
  EXPECT_FALSE(err().contains("brixd ready"));

  EXPECT_EQ(node->exec("cat /var/brix/ready.args").out, "/var/brix/etc/kovaready 0 SINGLE single\n");
  EXPECT_NE(node->exec("ls /var/brix/gen/runbrix.respawnlog").rc, 0);
  // The process group runs at MasterPriority - 60 (40 by default).
  EXPECT_EQ(runCommand("ps -o ni= -p " + std::to_string(pid)).out, "-20\n");
  EXPECT_EQ(runCommand("ps -o comm= -p " + std::to_string(pid)).out, "brixd\n");

  // The segment: this daemon's, ready and accepting commands.
  RunResult a = attach();
  EXPECT_TRUE(a.contains("attach result=0")) << a.out;
  EXPECT_EQ(field(a.out, "pid"), std::to_string(pid));
  EXPECT_EQ(field(a.out, "ready"), "1");
  EXPECT_EQ(field(a.out, "accepting"), "1");
  // The main-process message queue under its key.
  EXPECT_TRUE(node->exec("ipcs -q").contains("0x9283a0d2")) << node->exec("ipcs -q").out;

  // The module's view: this daemon registered with a session, ready, I/O
  // enabled, its segment registered, its mailboxes active.
  RunResult d = node->admin("hook daemon");
  EXPECT_EQ(field(d.out, "pid"), std::to_string(pid)) << d.out;
  EXPECT_NE(field(d.out, "session"), "-1") << d.out;
  EXPECT_EQ(field(d.out, "ready"), "0") << d.out;
  EXPECT_EQ(field(d.out, "io"), "1") << d.out;
  EXPECT_EQ(field(d.out, "segpid"), std::to_string(pid)) << d.out;
  RunResult sg = node->admin("hook seg");
  EXPECT_TRUE(sg.contains("magic 0x62f30b4c")) << sg.out;
  EXPECT_EQ(field(sg.out, "canmap"), "1") << sg.out;
  RunResult mb = node->admin("hook mb");
  EXPECT_NE(field(mb.out, "active"), "0") << mb.out;
  EXPECT_NE(field(mb.out, "active"), "") << mb.out;
}

// The start-up thread traces every step before it runs it (class tasking,
// level 1), in the binding order; a single node completes no link layer.
TEST_F(BrixdTest, StartupStepsAreTracedInTheirOrder)
{
  writeConfig(std::string(kSingleConfig) + "trace tasking 1\n");
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;

  // The last step is traced after the ready line.
  std::vector<std::string> steps;
  EXPECT_TRUE(eventually([&] {
    steps = startupTraces();
    return !steps.empty() && steps.back() == "calling StripeGroupCfg::RemountFS";
  }));
  const std::vector<std::string> expected = {
    "calling Mailbox::startMsgQueueThread", "calling TickTime::classInit", "calling Mailbox::startThreads",
    "calling kxMmapControl",
    "calling qxcInitialize", "calling PaxosDiskFile::pxFileInit", "calling new SecurityImp",
    "calling StartTimeoutWatcherThread", "calling StripeGroupCfg::init",
    "calling ClusterConfiguration::init", "calling BRL::Initialize",
    "calling RecLockInitialize", "calling SharedHashTab::Initialize", "calling new Pinger",
    "calling DataShipBuffer::classInit", "calling new PerfMonTable", "calling LogConfig::classInit",
    "calling PVXInit", "calling StripeGroupDesc::init", "calling dmInitDmapi",
    "calling BRLock::brClassInit", "calling VGActivation init", "calling diskLeaseInit",
    "calling nsdInit", "calling sanInitFluxar", "calling JoinCluster()",
    "calling AllocMsgQueues::init", "calling EventsExporterAnchor::init", "calling bxpmmon_RPC_Init",
    "calling EEWatchDog::classInit",
    "calling letCommandsGo", "calling TryServerReady", "ServerReady called",
    "calling StripeGroupCfg::RemountFS"};
  EXPECT_EQ(steps, expected);

  // Without memory-map pagers that step is left out.
  killAndWait(daemons.back());
  node->admin("trace clear");
  writeConfig(std::string(kSingleConfig) + "trace tasking 1\nmmapkprocs 0\n");
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  std::vector<std::string> withoutPagers = expected;
  withoutPagers.erase(withoutPagers.begin() + 3);
  // The clean-up of the killed daemon's segment traces its own steps first.
  EXPECT_TRUE(eventually([&] {
    steps = startupTraces();
    return !steps.empty() && steps.back() == "calling StripeGroupCfg::RemountFS";
  }));
  auto first = std::find(steps.begin(), steps.end(), expected.front());
  EXPECT_EQ(std::vector<std::string>(first, steps.end()), withoutPagers);
}

// The module cannot add regions to the shared pools: a kernel allocation
// longer than the pool's big block asks the daemon (message 108), whose
// own pool grows for it.  What the daemon's budget cannot give ends in
// ENOMEM after one request.
TEST_F(BrixdTest, TheDaemonGrowsAPoolForTheModule)
{
  writeConfig(kSingleConfig);
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  // A module that waited on a daemon for ever must not hang the test.
  auto hook = [this](const std::string &args) {
    return node->exec("timeout 60 " + TestNode::bin("cxiadm") + " hook " + args).out;
  };
  struct
  {
    std::string pool, shalloc, rc;
  } cases[] = {
    {"2", "2 2000000 2", "0"},      // unpinned, long-lived
    {"1", "1 1200000 0", "0"},      // ephemeral, mdTemp
    {"2", "2 300000000 3", "12"},   // beyond the budget
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.shalloc);
    std::string before = hook("pool " + c.pool);
    std::string r = hook("shalloc " + c.shalloc);
    EXPECT_EQ(field(r, "rc"), c.rc) << r;
    std::string after = hook("pool " + c.pool);
    EXPECT_EQ(std::stol(field(after, "requests")), std::stol(field(before, "requests")) + 1) << after;
    long grown = std::stol(field(after, "committed")) - std::stol(field(before, "committed"));
    if (c.rc == "0")
    {
      EXPECT_GT(grown, std::stol(c.shalloc.substr(2, c.shalloc.rfind(' ') - 2))) << after;
    }
    else
    {
      EXPECT_EQ(grown, 0) << after;
    }
  }
  EXPECT_EQ(kill(daemons.back(), 0), 0);
}

TEST_F(BrixdTest, ReadyScriptMissingOrNotExecutableIsSkipped)
{
  writeConfig(kSingleConfig);
  writeFile("etc/kovaready", "#!/bin/sh\ntouch /var/brix/ran\n", false);
  ASSERT_GT(startDaemon(), 0);
  EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  EXPECT_NE(node->exec("ls /var/brix/ran").rc, 0);
}

TEST_F(BrixdTest, LiveOldDaemonEndsTheStartWith101)
{
  writeConfig(kSingleConfig);
  int first = startDaemon();
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;

  RunResult r = runDaemon();
  EXPECT_EQ(r.rc, 101) << r.out;
  EXPECT_TRUE(r.contains("Old server with pid " + std::to_string(first) + " still running.")) << r.out;
  EXPECT_FALSE(r.contains("initializing")) << r.out;
  // The running daemon keeps its segment.
  EXPECT_TRUE(segmentServedBy(std::to_string(first)));
}

// A daemon that is still going away when the next one starts (its last
// threads hold the node's daemon lock a moment after its host cleaned up
// after it) does not end that start: here a process that holds the lock
// lets it go a moment after the new daemon's process appeared, when that
// one has asked for the lock already.
TEST_F(BrixdTest, ADaemonStartedAsTheOldOneIsGoingAwayGoesOn)
{
  writeConfig(kSingleConfig);
  node->writeVar("holdlock.py", "import fcntl, glob, os, time\n"
                                "f = open('/var/brix/brixd.lock', 'a')\n"
                                "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                "open('/var/brix/held', 'w').close()\n"
                                "def daemon():\n"
                                "    for c in glob.glob('/proc/[0-9]*/comm'):\n"
                                "        try:\n"
                                "            if open(c).read().strip() == 'brixd':\n"
                                "                return True\n"
                                "        except OSError:\n"
                                "            pass\n"
                                "    return False\n"
                                "while not daemon():\n"
                                "    time.sleep(0.01)\n"
                                "time.sleep(0.3)\n");
  node->exec("sh -c 'setsid python3 /var/brix/holdlock.py </dev/null >/dev/null 2>&1 &'");
  ASSERT_TRUE(eventually([&] { return node->exec("test -e /var/brix/held && echo yes").contains("yes"); }));
  int pid = startDaemon();
  ASSERT_GT(pid, 0) << out().out << err().out;
  EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  EXPECT_FALSE(err().contains("still running")) << err().out;
}

// Of two daemons started at the same moment exactly one goes on; the other
// ends with 101 before it touches anything of the first's.
TEST_F(BrixdTest, OfTwoDaemonsStartedAtOnceOneGoesOnAndTheOtherExits101)
{
  writeConfig(kSingleConfig);
  std::string both;
  for (const char *d : {"a", "b"})
    both += std::string("(setsid -w ") + TestNode::bin("brixd") + " >/var/brix/" + d +
            ".out 2>&1; echo $? >/var/brix/" + d + ".rc) </dev/null >/dev/null 2>&1 & ";
  auto said = [&](const std::string &d) { return node->readVar(d + ".out"); };
  auto rc = [&](const std::string &d) { return node->readVar(d + ".rc"); };
  for (int round = 0; round < 10; round++)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    node->exec("rm -f /var/brix/a.out /var/brix/a.rc /var/brix/b.out /var/brix/b.rc");
    node->exec("sh -c '" + both + "'");
    auto ready = [&](const char *d) { return said(d).find("brixd ready") != std::string::npos; };
    auto decided = [&] { return (ready("a") && !rc("b").empty()) || (ready("b") && !rc("a").empty()); };
    ASSERT_TRUE(eventually(decided))
      << said("a") << said("b");
    std::string winner = ready("a") ? "a" : "b", loser = ready("a") ? "b" : "a";
    std::string pid = registeredPid();
    ASSERT_NE(pid, "");
    daemons.push_back(atoi(pid.c_str()));
    EXPECT_EQ(rc(loser), "101\n");
    EXPECT_NE(said(loser).find("Old server with pid " + pid + " still running."), std::string::npos)
      << said(loser);
    EXPECT_EQ(said(loser).find("initializing"), std::string::npos) << said(loser);
    // The one that went on keeps its segment and is ready.
    EXPECT_TRUE(segmentServedBy(pid));

    kill(atoi(pid.c_str()), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !rc(winner).empty(); }));
    EXPECT_EQ(rc(winner), "0\n");
  }
}

// An orderly shut-down ends the daemon's session: the host has nothing to
// clean up after it.  A killed daemon is cleaned up once.
TEST_F(BrixdTest, OnlyADaemonThatDiesIsCleanedUpByTheHost)
{
  writeConfig(kSingleConfig);
  for (int cycle = 0; cycle < 3; cycle++)
  {
    int pid = startDaemon();
    ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
    kill(pid, SIGTERM);
    waitGone(pid);
    EXPECT_TRUE(err().contains("Reason for shutdown: Normal shutdown")) << err().out;
  }
  EXPECT_EQ(node->status("cleanups"), "0");
  killAndWait(startDaemon());
  EXPECT_TRUE(eventually([&] { return node->status("cleanups") == "1"; })) << node->status("cleanups");
}

// The orderly shut-down detaches every per-open record, and the module
// answers it with 0.
TEST_F(BrixdTest, ShutDownDetachesThePerOpenRecords)
{
  writeConfig(std::string(kSingleConfig) + "trace cleanup 2\n");
  int pid = startDaemon();
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  kill(pid, SIGTERM);
  waitGone(pid);
  EXPECT_EQ(node->traceTexts({"CleanupState: calling kxCleanupVinfo"}).size(), 1u);
  std::string failed;
  for (const std::string &t : node->traceTexts({"CleanupState: "}))
    if (t.find(" answered ") != std::string::npos)
      failed += t + "\n";
  EXPECT_EQ(failed.find("kxCleanupVinfo"), std::string::npos) << failed;
}

// The open-file table is sized at start-up from the file and stat cache
// settings: twice their sum in buckets, the stat cache limit with a tenth
// for directories.
TEST_F(BrixdTest, TheOpenFileTableIsSizedFromTheCacheSettings)
{
  writeConfig(std::string(kSingleConfig) + "trace fs 1\nmaxFilesToCache 1000\nmaxStatCache 4000\n");
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  std::vector<std::string> sizes = node->traceTexts({"FileHashTab: "});
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], "FileHashTab: 10000 buckets, statCacheLimit 4000 (400 for directories), maxFileCleaners 8, "
                      "flushedDataTarget 32, flushedInodeTarget 32");
}

// A daemon started while the host still cleans up after a killed one
// waits for that clean-up, which then leaves the new registration alone.
// The host holds the clean-up until the new daemon's registration waits
// for it.
TEST_F(BrixdTest, ADaemonStartedDuringASlowCleanupKeepsItsRegistration)
{
  writeConfig(kSingleConfig);
  ASSERT_EQ(node->admin("fault cleanupHold 1").rc, 0);
  int first = startDaemon();
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  kill(first, SIGKILL);
  std::string dying = "process " + std::to_string(first) + " died; running its clean-up";
  ASSERT_TRUE(eventually([&] { return node->hostLog().find(dying) != std::string::npos; }));

  int second = startDaemon("", "", false);
  ASSERT_GT(second, 0);
  std::string waiting = "registration of process " + std::to_string(second) + " waits for the clean-up";
  bool waited = eventually([&] { return node->hostLog().find(waiting) != std::string::npos; });
  ASSERT_EQ(node->admin("fault cleanupHold 0").rc, 0);
  ASSERT_TRUE(waited) << node->hostLog();
  EXPECT_TRUE(eventually([&] { return out().contains("brixd ready") || kill(second, 0) != 0; }));
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  EXPECT_TRUE(eventually([&] { return node->status("cleanups") != "0"; }));
  EXPECT_EQ(registeredPid(), std::to_string(second));
  EXPECT_TRUE(segmentServedBy(std::to_string(second)));
}

// A host that takes the connection but never answers fails the start-up
// after a bounded wait, with the reason, instead of holding it for good.
TEST_F(BrixdTest, AHostThatDoesNotAnswerFailsTheStartWithAClearError)
{
  writeConfig(kSingleConfig);
  int host = hostPid();
  ASSERT_GT(host, 0);
  kill(host, SIGSTOP);
  RunResult r = runDaemon();
  kill(host, SIGCONT);
  EXPECT_EQ(r.rc, ETIMEDOUT) << r.out;
  EXPECT_TRUE(r.contains("Cannot open the control device /dev/ss0: Connection timed out")) << r.out;
  EXPECT_TRUE(r.contains("Error initializing daemon: performing shutdown")) << r.out;
  ASSERT_GT(startDaemon(), 0);
  EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
}

// A tool's request that names the daemon's own queue for the answer gets
// none: the daemon would read its answer as another request.
TEST_F(BrixdTest, ARequestNamingTheDaemonsOwnQueueIsNotAnswered)
{
  writeConfig(std::string(kSingleConfig) + "trace cmd 1\n");
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  EXPECT_TRUE(node->exec(TestNode::bin("msgtool") + " command 5 stale own").contains("sent rc=0"));
  // Answered by the queue thread, which then takes the next request: one
  // of this generation, with an answer.
  RunResult next = node->exec("timeout 60 " + TestNode::bin("msgtool") + " command 5");
  EXPECT_TRUE(next.contains("reply kind=3 status=0")) << next.out;
  std::vector<std::string> refused = node->traceTexts({"no command thread"});
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_EQ(node->traceTexts({"is the daemon's own: not answered"}).size(), 1u);
}

// The command channel against the daemon: the request draws one
// connection with the hello, the daemon asks for the arguments and ends
// with the final status (code 0 has no handler: 22, answered on this node
// whatever the routing word).
TEST_F(BrixdTest, ACommandRequestIsAnsweredOverTheCallBackConnection)
{
  writeConfig(kSingleConfig);
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  auto tool = [&](const std::string &args) {
    return node->exec("timeout 60 " + TestNode::bin("msgtool") + " tool " + args);
  };
  // The tool's pid in the hello, big-endian after 3 and eleven zeros.
  auto hello = [](const RunResult &r) {
    int pid = atoi(field(r.out, "pid").c_str());
    char want[64];
    snprintf(want, sizeof want, "hello 030000000000000000000000%08x", pid);
    return std::string(want);
  };
  struct Case
  {
    const char *args;
    std::vector<std::string> lines;  // in this order
  } cases[] = {
    {"0 fs1", {"sent rc=0 length=39", "hello ", "record kind=8 a=0 b=", "record kind=11 a=22 b="}},
    {"0 fs1 wrongpid", {"hello ", "record kind=8", "record kind=11 a=73 "}},
    {"0 fs1 stale", {"hello ", "record kind=11 a=12 "}},
    {"0 fs1 queue", {"ack len=12 status=0 pid=", "hello ", "record kind=11 a=22"}},
    {"0 long", {"sent rc=0 length=264", "hello ", "record kind=11 a=22"}},
    {"0 - slow", {"sent rc=0 length=36", "hello ", "record kind=8", "record kind=11 a=22"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.args);
    RunResult r = tool(c.args);
    size_t at = 0;
    for (const std::string &line : c.lines)
    {
      size_t found = r.out.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " in\n" << r.out;
      at = found + line.size();
    }
    EXPECT_FALSE(r.contains("no connection")) << r.out;
    EXPECT_EQ(r.out.find("hello "), r.out.rfind("hello ")) << r.out;
  }
  // The hello names the tool.
  RunResult r = node->exec("sh -c 'echo pid=$$; exec " + TestNode::bin("msgtool") + " tool 0 fs1'");
  EXPECT_TRUE(r.contains(hello(r))) << r.out;
}

// Codes without a handler end with 22 on this node; those logged (0, 2,
// 12, 60 and above) show the command line and the error line on the
// console, code 25 (refused from other clusters only) shows neither.
TEST_F(BrixdTest, CodesWithoutAHandlerAnswer22AndAreLoggedByTheirFlags)
{
  writeConfig(kSingleConfig);
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  struct Case
  {
    int code;
    bool logged;
  } cases[] = {{0, true}, {2, true}, {12, true}, {25, false}, {60, true}, {200, true}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.code);
    size_t before = out().out.size();
    RunResult r = node->exec("timeout 60 " + TestNode::bin("msgtool") + " tool " + std::to_string(c.code) + " fs1");
    EXPECT_TRUE(r.contains("record kind=11 a=22 ")) << r.out;
    std::string console = out().out.substr(before);
    EXPECT_EQ(console.find("Command: msgtool fs1 \n") != std::string::npos, c.logged) << console;
    EXPECT_EQ(console.find("Command: err 22: msgtool fs1 \n") != std::string::npos, c.logged) << console;
  }
}

// The relay tools: without a daemon they end with 50 (the mount helper
// with its own message); with one they run their exchange, and the
// daemon's dispatcher answers them.
TEST_F(BrixdTest, RelayToolsReachTheDaemonOrSayTheyCannot)
{
  for (const char *t : {"qxlsfs fs1", "qxstatus", "qxcrfs fs1 -F /dev/null"})
  {
    RunResult r = node->exec("timeout 60 " + TestNode::bin(t));
    EXPECT_EQ(r.rc, 50) << t << ": " << r.out;
    EXPECT_TRUE(r.contains("Failed to connect to file system daemon: ")) << t << ": " << r.out;
    EXPECT_TRUE(r.contains("The file system daemon cannot be reached: ")) << t << ": " << r.out;
  }
  // A junction path is not resolved while no file system can be mounted:
  // the host's inode number of /tmp is not a junction's, and nothing is
  // relayed.
  RunResult ls = node->exec("timeout 60 " + TestNode::bin("qxlsfileset") + " fs1 /tmp");
  EXPECT_NE(ls.rc, 0) << ls.out;
  EXPECT_NE(ls.rc, 50) << ls.out;
  EXPECT_TRUE(ls.contains("Incorrect path to fileset junction '/tmp'.")) << ls.out;
  EXPECT_FALSE(ls.contains("Failed to connect")) << ls.out;
  RunResult m = node->exec("timeout 60 " + TestNode::bin("brixmount") + " 'M fs1'");
  EXPECT_EQ(m.rc, ENOENT) << m.out;
  EXPECT_TRUE(m.contains("Cannot mount fs1: " + std::string(strerror(ENOENT)))) << m.out;

  writeConfig(kSingleConfig);
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  RunResult r = node->exec("timeout 60 " + TestNode::bin("qxlsfs") + " fs1");
  // The file system does not exist: the configuration program answers
  // with no options, and the listing ends with no such device before any
  // node is made its manager.
  EXPECT_EQ(r.rc, ENODEV) << r.out << out().out;
  EXPECT_TRUE(r.contains("bxcommon getEFOptions fs1 failed. Return code 0.")) << r.out;
  EXPECT_FALSE(out().contains("appointed as manager")) << out().out;
  RunResult u = node->exec("timeout 60 " + TestNode::bin("qxunmount") + " a b");
  EXPECT_EQ(u.rc, EINVAL) << u.out;
  EXPECT_TRUE(u.contains("argc = 3")) << u.out;
}

// The real tools against the daemon, whose stand-in handler plays the
// command's terminal I/O: printing with typed arguments, a question, a
// prompt, the tool's input, a status, and a tool that goes away.
TEST_F(BrixdTest, TheToolsTerminalIOReachesTheDaemon)
{
  writeConfig(kSingleConfig);
  ASSERT_GT(startDaemon("", "KOVA_CMD_TEST_HOOK=1"), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  auto tool = [&](const std::string &line) {
    return node->exec("sh -c '" + line + "' 2>&1");
  };
  const std::string bin = TestNode::bin("");
  struct Case
  {
    std::string line;
    int rc;
    std::vector<std::string> texts;
  } cases[] = {
    {bin + "qxlsfs print fs1", 0, {"fs1 has 3 disks\n", "-1|1099511627776|2.5|ff%\n"}},
    {"echo yes | " + bin + "qxdelfs ask", 0, {"Go on? answer 1\n"}},
    {"printf \"maybe\\nnoall\\n\" | " + bin + "qxdelfs ask", 0,
     {"Go on? Incorrect response.  Valid responses are \"no\", \"yes\", or \"noall\"\nGo on? answer 2\n"}},
    {"echo hello | " + bin + "qxlsfs gets", 0, {"Name: line hello\n"}},
    {"echo RULE > /var/brix/p.pol; " + bin + "qxchpolicy read /var/brix/p.pol -t 7", 0, {"read /* Poli\n"}},
    {bin + "qxlsfs status 2", 2, {}},
    {bin + "qxlsfs status 218", 5, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.line);
    RunResult r = tool("timeout 60 " + c.line);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    for (const std::string &t : c.texts)
      EXPECT_TRUE(r.contains(t)) << t << " in\n" << r.out;
  }
  // A tool that goes away: the daemon notices and takes the next command.
  RunResult gone = tool("timeout -s KILL 2 " + bin + "qxlsfs wait");
  EXPECT_EQ(gone.rc, 137) << gone.out;
  RunResult next = tool("timeout 60 " + bin + "qxlsfs print fs2");
  EXPECT_TRUE(next.contains("fs2 has 3 disks")) << next.out;
}

// Answers that a full reply queue cannot take are dropped and counted; no
// daemon thread waits for room.
TEST_F(BrixdTest, AnswersToAFullReplyQueueAreDroppedAndCounted)
{
  writeConfig(std::string(kSingleConfig) + "trace cmd 1\n");
  int pid = startDaemon();
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  EXPECT_TRUE(node->exec(TestNode::bin("msgtool") + " full 100").contains("sent=100"));
  // One trace record per dropped answer.
  EXPECT_TRUE(eventually([&] { return node->traceTexts({"reply dropped"}).size() == 100; }))
    << node->traceTexts({"reply dropped"}).size();
  // A thread that waited for room would sit in msgsnd for good.  The
  // number of threads says nothing here: a command's thread stays as an
  // idle thread of its pool, and a busy machine runs many commands at once.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  auto sending = [&] {
    return atoi(runCommand("cat " + tasks + "*/syscall 2>/dev/null | grep -c '^" + std::to_string(SYS_msgsnd) + " '")
                  .out.c_str());
  };
  bool none = eventually([&] { return sending() == 0; });
  // When one does, the message says where the daemon's threads are: a
  // count per name, wait channel, system call and state.
  std::string where;
  if (!none)
    where = runCommand("for t in " + tasks + "*; do echo $(cat $t/comm) $(cat $t/wchan) $(cut -d' ' -f1 $t/syscall)"
                       " $(cut -d' ' -f3 $t/stat); done | sort | uniq -c")
              .out;
  EXPECT_TRUE(none) << sending() << " threads in msgsnd:\n" << where;
  RunResult next = node->exec("timeout 60 " + TestNode::bin("msgtool") + " command 5");
  EXPECT_TRUE(next.contains("reply kind=3 status=0")) << next.out;
  kill(pid, SIGTERM);
  waitGone(pid);
  EXPECT_TRUE(err().contains("Reason for shutdown: Normal shutdown")) << err().out;
}

// Another process registered with the module as its daemon, without a
// segment for the clean-up to find: the registration of this one is
// refused, and it ends as it does beside a live old daemon.
TEST_F(BrixdTest, RefusedRegistrationEndsTheStartWith101)
{
  writeConfig(kSingleConfig);
  RunResult reg = node->exec("sh -c '" + TestNode::bin("kxclient") +
                             " register-and-wait >/var/brix/reg.out 2>&1 & echo $!'");
  int other = atoi(reg.out.c_str());
  ASSERT_GT(other, 0);
  daemons.push_back(other);
  ASSERT_TRUE(eventually([&] { return node->exec("cat /var/brix/reg.out").contains("result="); }));
  ASSERT_TRUE(node->exec("cat /var/brix/reg.out").contains("result=0 errno=0"));

  RunResult r = runDaemon();
  EXPECT_EQ(r.rc, 101) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: Could not register with the kernel extension\n")) << r.out;
  EXPECT_FALSE(r.contains("brixd ready")) << r.out;
}

TEST_F(BrixdTest, KilledOldDaemonIsCleanedUpAndTheNextBecomesReady)
{
  writeConfig(kSingleConfig);
  int first = startDaemon();
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  killAndWait(first);

  int second = startDaemon();
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  // The clean-up of the killed daemon's segment says what it is, not that
  // a daemon shuts down.
  EXPECT_TRUE(err().contains("Cleaning up the shared segment of the previous daemon")) << err().out;
  EXPECT_TRUE(err().contains("which ended without cleaning it up.\n")) << err().out;
  EXPECT_FALSE(err().contains("is shutting down")) << err().out;
  EXPECT_FALSE(err().contains("Reason for shutdown")) << err().out;
  EXPECT_TRUE(segmentServedBy(std::to_string(second)));
}

// A daemon after one with another page pool size: the host's memory of
// the earlier pool is not in the way.
TEST_F(BrixdTest, RestartWithAnotherPagePoolSizeBecomesReady)
{
  writeConfig(kSingleConfig);
  int first = startDaemon();
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  killAndWait(first);

  writeConfig("clustertype single\npagepool 40M\n");
  int second = startDaemon();
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  EXPECT_EQ(field(attach().out, "pid"), std::to_string(second));
}

TEST_F(BrixdTest, NotRootExits100AndDoesNothingElse)
{
  writeConfig(kSingleConfig);
  RunResult r = node->exec("timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups " +
                           TestNode::bin("brixd"));
  EXPECT_EQ(r.rc, 100) << r.out;
  EXPECT_TRUE(matches(r.out, std::string("^") + kTimePrefix + "brixd must run as root\\.\n$")) << r.out;
}

// A daemon of another build than the module's stops before it touches
// anything, with the module's answer as its exit code.
TEST_F(BrixdTest, DaemonOfAnotherBuildIsRefused)
{
  writeConfig(kSingleConfig);
  RunResult r = node->exec("timeout 60 " + TestNode::bin("brixd-otherbuild"));
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(matches(r.out, std::string("^") + kTimePrefix +
                               "Error: daemon and kernel extension do not match\\.\n$"))
    << r.out;
  // Nothing was left behind: the right daemon starts.
  ASSERT_GT(startDaemon(), 0);
  EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
}

TEST_F(BrixdTest, UnreadableConfigurationExits102)
{
  // No file at all: pass 1 fails before the segment exists, no clean-up.
  RunResult r = runDaemon();
  EXPECT_EQ(r.rc, 102) << r.out;
  EXPECT_TRUE(r.contains("Cannot open configuration file")) << r.out;
  EXPECT_FALSE(r.contains("Reason for shutdown")) << r.out;

  // A directory in its place cannot be read either; a FIFO that nobody
  // writes is refused at once, as missing, instead of holding the start.
  for (const char *make : {"mkdir", "mkfifo"})
  {
    node->exec(std::string(make) + " /var/brix/etc/brix.cfg");
    r = runDaemon();
    EXPECT_EQ(r.rc, 102) << make << ": " << r.out;
    EXPECT_TRUE(r.contains("Cannot open configuration file /var/brix/etc/brix.cfg.")) << r.out;
    node->exec("rm -rf /var/brix/etc/brix.cfg");
  }

  // The next start with a readable file is not hindered.
  writeConfig(kSingleConfig);
  ASSERT_GT(startDaemon(), 0);
  EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
}

// Tiebreaker disks under either key, or "No" (no disks): the daemon
// starts; the disks come into use with the first election.
TEST_F(BrixdTest, TiebreakerDisksStartTheDaemon)
{
  for (const char *setting : {"tiebreakerdisks tb1", "diskquorum tb1;tb2", "tiebreakerdisks No"})
  {
    SCOPED_TRACE(setting);
    writeConfig(std::string(kSingleConfig) + setting + "\n");
    int pid = startDaemon();
    ASSERT_GT(pid, 0) << out().out << err().out;
    EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
    killAndWait(pid);
  }
}

// Messages about the file quote a value as written, on its own side of
// the range, and name the line an editor shows, also after a NUL.
TEST_F(BrixdTest, ConfigurationMessagesQuoteTheValueAndLineAsWritten)
{
  writeConfig(std::string("clustertype single\npagepool 16M\0maxmbps x\nleaseduration -2147483649\n"
                          "maxfilestocache 4294967297\n", 95));
  int pid = startDaemon();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  RunResult e = err();
  EXPECT_TRUE(e.contains("Bad config file entry in /var/brix/etc/brix.cfg, line 2.")) << e.out;
  const std::string in = " is out of range in /var/brix/etc/brix.cfg.\n  Valid values are ";
  EXPECT_TRUE(e.contains("Value '-2147483649' for 'leaseDuration'" + in + "5 through 1800. 5 used."))
    << e.out;
  EXPECT_TRUE(e.contains("Value '4294967297' for 'maxFilesToCache'" + in + "1 through 100000. 100000 used."))
    << e.out;
}

// A port beyond 32 bits is refused with the range message, not cut to its
// low bits (5000000000 would listen on 61952); one within 32 bits but
// beyond 16 is refused when the link layer would listen on it.
TEST_F(BrixdTest, PortsBeyondTheirRangeAreRefused)
{
  writeConfig("clustertype lc\npagepool 16M\nqxctcpport 5000000000\nqxctcpport 70000\n");
  RunResult r = runDaemon();
  EXPECT_TRUE(r.contains("Value '5000000000' for 'qxctcpport' is out of range in /var/brix/etc/brix.cfg.\n"
                         "  Valid values are -2147483648 through 2147483647. 1191 used.\n"))
    << r.out;
  EXPECT_EQ(r.rc, 118) << r.out;
  EXPECT_TRUE(r.contains("qxcTcpPort 70000 is not a TCP port (1 through 65535)\n")) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: Could not complete llcomm initialization\n")) << r.out;
  EXPECT_FALSE(r.contains("brixd ready")) << r.out;
}

// A cipher list the TLS library cannot use would fail every handshake:
// the start stops with the setting named.  EMPTY in any case is no
// request.
TEST_F(BrixdTest, ACipherListTheLibraryCannotUseIsRefusedAtStart)
{
  writeConfig(std::string(kSingleConfig) + "cipherlist NO-SUCH-CIPHER\n");
  RunResult r = runDaemon();
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(r.contains("cipherlist NO-SUCH-CIPHER names no cipher the TLS library supports.\n")) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: Could not initialize cluster config")) << r.out;
  EXPECT_FALSE(r.contains("brixd ready")) << r.out;
  writeConfig(std::string(kSingleConfig) + "cipherlist Empty\n");
  ASSERT_GT(startDaemon(), 0);
  EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
}

// Authentication or encryption with a library list that opens nothing:
// the start stops and says why.
TEST_F(BrixdTest, AuthenticationWithoutTheLibraryRefusesTheStart)
{
  for (const char *list : {"AUTHONLY", "AES128-SHA"})
  {
    SCOPED_TRACE(list);
    writeConfig(std::string("clustertype lc\npagepool 16M\ncipherlist ") + list +
                "\nopenssllibname libkova-no-such-ssl.so\n");
    RunResult r = runDaemon();
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_TRUE(r.contains("Failed to open OpenSSL library: (dlerror) libkova-no-such-ssl.so")) << r.out;
    EXPECT_TRUE(r.contains("Reason for shutdown: Could not initialize cluster config")) << r.out;
    EXPECT_FALSE(r.contains("brixd ready")) << r.out;
  }
}

// "-ns", "-d" and "-f": which file is read shows in the cluster type.  A
// single node never completes the link layer; any other type does, and
// with the daemons' port taken that fails with 118.  One test per command line, so that they
// run side by side.
struct CommandLineCase
{
  std::string args;
  bool singleRead;
};

void PrintTo(const CommandLineCase &c, std::ostream *os)
{
  *os << "'" << c.args << "'";
}

class BrixdCommandLineTest : public BrixdTest, public ::testing::WithParamInterface<CommandLineCase>
{
};

TEST_P(BrixdCommandLineTest, ChoosesTheConfigurationFile)
{
  const CommandLineCase &c = GetParam();
  writeConfig(kSingleConfig);
  node->exec("mkdir -p /var/brix/alt");
  writeFile("alt/other.cfg", "clustertype lc\npagepool 16M\n");
  ASSERT_TRUE(takePort());
  if (c.singleRead)
  {
    ASSERT_GT(startDaemon(c.args), 0);
    EXPECT_TRUE(out().contains("brixd ready")) << out().out << err().out;
    return;
  }
  RunResult r = runDaemon(c.args);
  EXPECT_EQ(r.rc, 118) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: Could not complete llcomm initialization")) << r.out;
  EXPECT_FALSE(r.contains("Cannot open configuration file")) << r.out;
}

// A test name made of a case's text.
std::string caseName(const std::string &text)
{
  std::string n;
  for (char ch : text)
    n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n.empty() ? "none" : n;
}

INSTANTIATE_TEST_SUITE_P(Args, BrixdCommandLineTest,
  ::testing::Values(
    CommandLineCase{"-ns", false},                           // nothing read: the default type (LC)
    CommandLineCase{"-d /var/brix/alt -f other.cfg", false}, // LC from the other file
    CommandLineCase{"-f other.cfg -d /var/brix/alt -ns", false},
    CommandLineCase{"-ns -f brix.cfg", true},                // later options win
    CommandLineCase{"-d /var/brix/alt -f other.cfg -d /var/brix/etc -f brix.cfg -d", true},
    CommandLineCase{"-d /var/brix/alt -f other.cfg -d", false},  // a last "-d" changes nothing
    CommandLineCase{"-f brix.cfg -d", true}),                // the default directory stays
  [](const ::testing::TestParamInfo<CommandLineCase> &i) {
    return std::to_string(i.index) + "_" + caseName(i.param.args);
  });

// The configuration directory of "-d" is also where the ready script is
// looked for.
TEST_F(BrixdTest, ReadyScriptComesFromTheConfigurationDirectory)
{
  node->exec("mkdir -p /var/brix/alt");
  writeFile("alt/single.cfg", kSingleConfig);
  writeFile("alt/kovaready", "#!/bin/sh\necho alt > /var/brix/ready.args\n", true);
  writeFile("etc/kovaready", "#!/bin/sh\necho etc > /var/brix/ready.args\n", true);
  ASSERT_GT(startDaemon("-d /var/brix/alt -f single.cfg"), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  EXPECT_EQ(node->exec("cat /var/brix/ready.args").out, "alt\n");
}

// Every start-up step that can fail ends the daemon with its code and its
// reason, after clean-up.  The test switch KOVA_STARTUP_FAIL makes the
// step fail.  One test per step, so that they run side by side.
struct FailCase
{
  std::string knob;
  int code;
  std::string reason;
  std::string message;  // printed before the clean-up, or ""
  std::string config;
};

void PrintTo(const FailCase &c, std::ostream *os)
{
  *os << c.knob;
}

class BrixdFailingStepTest : public BrixdTest, public ::testing::WithParamInterface<FailCase>
{
};

TEST_P(BrixdFailingStepTest, EndsWithItsCodeAndReason)
{
  const FailCase &c = GetParam();
  writeConfig(c.config);
  RunResult r = runDaemon("", "KOVA_STARTUP_FAIL=" + c.knob);
  EXPECT_EQ(r.rc, c.code) << r.out;
  EXPECT_TRUE(r.contains("brixd initializing")) << r.out;
  EXPECT_TRUE(r.contains("brixd is shutting down.\n")) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: " + c.reason + "\n")) << r.out;
  EXPECT_FALSE(r.contains("brixd ready")) << r.out;
  if (!c.message.empty())
  {
    EXPECT_TRUE(r.contains(c.message)) << r.out;
  }
  // Clean-up left nothing that the next start has to reset.
  RunResult next = runDaemon("", "KOVA_STARTUP_FAIL=" + c.knob);
  EXPECT_EQ(next.rc, c.code) << next.out;
  EXPECT_FALSE(next.contains("Cleaning up the shared segment")) << next.out;
}

INSTANTIATE_TEST_SUITE_P(Steps, BrixdFailingStepTest,
  ::testing::Values(
    FailCase{"133", 133, "Could not initialize FLUXAR", "", kSingleConfig},
    FailCase{"136", 136, "Could not register BXPMON RPCs", "", kSingleConfig},
    FailCase{"136:bxpmmon_RPC_Init", 136, "Could not register BXPMON RPCs", "", kSingleConfig}),
  [](const ::testing::TestParamInfo<FailCase> &i) { return caseName(i.param.knob); });

// The NSD definitions cannot be read (the administration program fails):
// the start ends with 132, and the next start is not held up by it.
TEST_F(BrixdTest, FailingNsdDataEndsTheStartWith132)
{
  writeConfig(kSingleConfig);
  installProgram("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] && exit 5\nexit 0\n");
  for (int run = 0; run < 2; run++)
  {
    RunResult r = runDaemon();
    EXPECT_EQ(r.rc, 132) << r.out;
    EXPECT_TRUE(r.contains("Reason for shutdown: Could not initialize network shared disks\n")) << r.out;
    EXPECT_FALSE(r.contains("brixd ready")) << r.out;
    EXPECT_FALSE(r.contains("Cleaning up the shared segment")) << r.out;
  }
}

// The link layer cannot listen on its port: the start ends with 118.
TEST_F(BrixdTest, TakenPortEndsTheStartWith118)
{
  writeConfig("clustertype lc\npagepool 16M\n");
  ASSERT_TRUE(takePort());
  RunResult r = runDaemon();
  EXPECT_EQ(r.rc, 118) << r.out;
  EXPECT_TRUE(r.contains("Address already in use\n")) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: Could not complete llcomm initialization\n")) << r.out;
  EXPECT_FALSE(r.contains("brixd ready")) << r.out;
  RunResult next = runDaemon();
  EXPECT_EQ(next.rc, 118) << next.out;
  EXPECT_FALSE(next.contains("Cleaning up the shared segment")) << next.out;
}

// A page pool that cannot be pinned (no right to lock memory beyond a
// small limit) stops the daemon for good: the restart marker goes.
TEST_F(BrixdTest, UnpinnablePagePoolStopsWithoutRestart)
{
  writeConfig(kSingleConfig);
  writeFile("gen/rerunbrixFile", "");
  RunResult r = node->exec("sh -c 'ulimit -l 1024; exec setpriv --bounding-set=-ipc_lock timeout 60 " +
                           TestNode::bin("brixd") + "'");
  EXPECT_EQ(r.rc, 116) << r.out;
  EXPECT_TRUE(r.contains("Cannot pin a page pool of size 16777216 bytes.\n")) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: LOGSHUTDOWN called\n")) << r.out;
  EXPECT_NE(node->exec("ls /var/brix/gen/rerunbrixFile").rc, 0);
  EXPECT_FALSE(r.contains("brixd ready")) << r.out;
}

// A shared segment too small for any buffer descriptor beside the other
// caches: message 124, the error-log entry, and no restart.
TEST_F(BrixdTest, NoRoomForBufferDescriptorsStopsWithoutRestart)
{
  writeConfig("clustertype single\npagepool 16M\nsharedMemLimit 6291456\n");
  writeFile("gen/rerunbrixFile", "");
  RunResult r = runDaemon();
  EXPECT_EQ(r.rc, 116) << r.out;
  EXPECT_TRUE(r.contains("Insufficient system memory to run Kova daemon.\n")) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: LOGSHUTDOWN called\n")) << r.out;
  EXPECT_NE(node->exec("ls /var/brix/gen/rerunbrixFile").rc, 0);
  EXPECT_FALSE(r.contains("brixd ready")) << r.out;
}

// A configuration manager named by the obsolete qxcprimary that is not in
// the node list stops the start-up.
TEST_F(BrixdTest, UnknownConfigurationManagerExits122)
{
  writeConfig("clustertype lc\npagepool 16M\nqxcprimary 10.9.9.9\n");
  RunResult r = runDaemon();
  EXPECT_EQ(r.rc, 122) << r.out;
  EXPECT_TRUE(r.contains("Configuration manager node 10.9.9.9 not found in the node list\n")) << r.out;
  EXPECT_TRUE(r.contains("Reason for shutdown: Could not initialize config manager\n")) << r.out;
}

// In a cluster the manager is known at start only when qxcprimary names a
// node of the list (here this node, through its loopback address): then
// the node is ready at once, with the cluster type's name for the script.
TEST_F(BrixdTest, ClusterNodeIsReadyWhenTheManagerIsKnown)
{
  writeConfig("clustertype lc\npagepool 16M\nqxcprimary 127.0.0.1\n");
  writeFile("etc/kovaready", "#!/bin/sh\necho \"$1 $2 [$BXMODE]\" > /var/brix/ready.args\n", true);
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  EXPECT_EQ(node->exec("cat /var/brix/ready.args").out, "0 LC []\n");
  EXPECT_EQ(field(attach().out, "ready"), "1");
}

// Without a known manager the start-up thread ends without the ready work:
// the node waits to join its cluster, accepting commands meanwhile.
TEST_F(BrixdTest, ClusterNodeWithoutAKnownManagerWaitsToJoin)
{
  installTwoQuorumNodes();
  writeConfig("clustertype lc\npagepool 16M\ntrace tasking 1\n");
  int pid = startDaemon("", "", false);
  ASSERT_GT(pid, 0);
  // The start-up thread's last step is traced once it is reached.
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> steps = startupTraces();
    return !steps.empty() && steps.back() == "calling StripeGroupCfg::RemountFS";
  }));
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_FALSE(out().contains("brixd ready")) << out().out;
  RunResult a = attach();
  EXPECT_EQ(field(a.out, "ready"), "0") << a.out;
  EXPECT_EQ(field(a.out, "accepting"), "1") << a.out;
}

// "-ns" reads no file: the cluster type stays the default (LC), no manager
// is known and no ready line comes, yet SIGTERM ends the daemon in order.
TEST_F(BrixdTest, NoConfigurationFileWaitsToJoinAndStillEndsOnSigterm)
{
  installTwoQuorumNodes();
  // The daemon's exit code lands in /var/brix/brixd.rc.
  node->exec("sh -c '(" + TestNode::bin("brixd") +
             " -ns >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $! >/var/brix/brixd.pid; wait $!; "
             "echo rc=$? >/var/brix/brixd.rc) >/dev/null 2>&1 &'");
  ASSERT_TRUE(eventually([&] { return attach().contains("accepting=1"); })) << err().out;
  int pid = atoi(node->readVar("brixd.pid").c_str());
  ASSERT_GT(pid, 0);
  daemons.push_back(pid);
  kill(pid, SIGTERM);
  EXPECT_TRUE(node->varShows("brixd.rc", "rc="));
  EXPECT_EQ(node->readVar("brixd.rc"), "rc=0\n") << err().out;
  EXPECT_FALSE(out().contains("brixd ready")) << out().out;
  EXPECT_TRUE(err().contains("Reason for shutdown: Normal shutdown\n")) << err().out;
}

class BrixdNoHostTest : public BrixdTest
{
 protected:
  bool withHost() override { return false; }
};

// Without a host there is no control device: the daemon's error is the
// host's (no such file, 2).
TEST_F(BrixdNoHostTest, NoControlDeviceEndsWithTheHostError)
{
  writeConfig(kSingleConfig);
  RunResult r = runDaemon();
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_TRUE(matches(r.out, std::string("^") + kTimePrefix +
                               "Cannot open the control device /dev/ss0: No such file or directory\n" +
                               kTimePrefix + "Error initializing daemon: performing shutdown\n$"))
    << r.out;
}

// Every mailbox type the module may send reaches an operation in a
// running daemon, every layer started: none answers "not supported".
TEST_F(BrixdTest, EveryMailboxTypeIsServedOnceTheDaemonIsReady)
{
  writeConfig(kSingleConfig);
  ASSERT_GT(startDaemon(), 0);
  ASSERT_TRUE(out().contains("brixd ready")) << out().out << err().out;
  const std::string head = "mailbox types not served:";
  RunResult r = node->exec("timeout 60 " + TestNode::bin("msgtool") + " debug test mbunserved 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  // msgtool queues the command; a thread of the daemon answers later.
  ASSERT_TRUE(eventually([&] { return out().contains(head); })) << out().out;
  const std::string o = out().out;
  const size_t at = o.find(head);
  EXPECT_EQ(o.substr(at, o.find('\n', at) - at), head + ".");
}

}  // namespace
