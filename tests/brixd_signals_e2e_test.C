// How the daemon ends, end to end: brixd runs in a node of its own against
// a real host; administrators' signals, faults, a tool still attached to
// the segment and command requests of an earlier daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/TestNode.h"

namespace {

const char kQueueKey[] = "0x9283a0d2";

// A node with a host and brixd, its output in /var/brix/d.out and d.err and
// its exit code in d.rc once it ended.  /opt/brix/bin/bxcommon is a script
// that appends its arguments to /var/brix/bxcommon.log.
class Daemon
{
 public:
  explicit Daemon(const std::string &tag) : node(std::make_unique<TestNode>(tag)) {}
  ~Daemon()
  {
    for (int pid : {pid, toolPid})
      if (pid > 0)
        node->signalProcess(pid, SIGKILL);
    node.reset();
  }

  // Starts the daemon with the configuration and `extra` lines; true once
  // it is ready.
  bool start(const std::string &extra = "")
  {
    if (!prepare(extra))
      return false;
    launch();
    return waitReady();
  }
  // The node, its host, the script and the configuration.
  bool prepare(const std::string &extra = "")
  {
    if (!node->start() || !node->startHost())
      return false;
    // The script, written here and copied into the node's own /opt.
    std::string script = "/tmp/kova-bxcommon-" + std::to_string(getpid());
    {
      std::ofstream f(script);
      f << "#!/bin/sh\n"
           "echo \"$*\" >> /var/brix/bxcommon.log\n"
           "# The orderly shut-down's preunmount waits while /var/brix/hold exists.\n"
           "if [ \"$1\" = preunmount ] && [ \"$3\" = \"Normal shutdown\" ]; then\n"
           "  while [ -e /var/brix/hold ]; do sleep 0.1; done\n"
           "fi\n";
    }
    node->exec("sh -c 'mount -t tmpfs kovaopt /opt && mkdir -p /opt/brix/bin /var/brix/etc && "
               "cp " + script + " /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
    unlink(script.c_str());
    configure(extra);
    return true;
  }
  // The configuration file with `extra` lines.
  void configure(const std::string &extra)
  {
    node->exec("sh -c 'printf \"clustertype single\\npagepool 16M\\n" + extra +
               "\" > /var/brix/etc/brix.cfg'");
  }
  // Starts brixd in the background (again, after an earlier one ended);
  // its process id once known.
  int launch()
  {
    node->exec("rm -f /var/brix/d.rc /var/brix/d.pid /var/brix/d.out /var/brix/d.err");
    node->exec("sh -c '(" + TestNode::bin("brixd") +
               " >/var/brix/d.out 2>/var/brix/d.err & echo $! >/var/brix/d.pid.new; "
               "mv /var/brix/d.pid.new /var/brix/d.pid; wait $!; "
               "echo $? >/var/brix/d.rc.new; mv /var/brix/d.rc.new /var/brix/d.rc) >/dev/null 2>&1 &'");
    eventually([&] { return atoi(node->readVar("d.pid").c_str()) > 0; });
    pid = atoi(node->readVar("d.pid").c_str());
    return pid;
  }
  // Ready, or ended without getting there.
  bool waitReady()
  {
    eventually([&] { return out().contains("brixd ready") || !running(); });
    return out().contains("brixd ready") && pid > 0;
  }

  RunResult out() { return {0, node->readVar("d.out")}; }
  std::string err() { return node->readVar("d.err"); }
  void signal(int sig) { node->signalProcess(pid, sig); }
  bool errShows(const std::string &text) { return node->varShows("d.err", text); }
  bool logShows(const std::string &text) { return node->varShows("bxcommon.log", text); }
  // The exit code once the daemon ended; -1 when it did not (within the
  // generous limit).
  int exitCode()
  {
    if (!eventually([&] { return !running(); }))
      return -1;
    pid = -1;
    return atoi(node->readVar("d.rc").c_str());
  }
  bool running() { return access(node->varPath("d.rc").c_str(), F_OK) != 0; }

  // segtool attached to the segment in the background until killed (with
  // "unmap": attached and detached again).
  bool attachTool(const std::string &ops = "open attach hold")
  {
    RunResult r = node->exec("sh -c '" + TestNode::bin("segtool") + " " + ops +
                             " >/var/brix/tool.out 2>&1 & echo $!'");
    toolPid = atoi(r.out.c_str());
    node->varShows("tool.out", "holding");
    return node->readVar("tool.out").find("attach result=0") != std::string::npos;
  }
  void detachTool()
  {
    node->signalProcess(toolPid, SIGKILL);
    toolPid = -1;
  }

  // A tool of the build run inside the node, its output and error together.
  RunResult tool(const std::string &cmdline)
  {
    return node->exec("sh -c 'timeout 60 " + TestNode::bin(cmdline) + " 2>&1'");
  }

  RunResult msgtool(const std::string &args)
  {
    return node->exec("timeout 60 " + TestNode::bin("msgtool") + " " + args);
  }
  // A word of the host's kernel memory at a symbol of the module.
  std::string symbolWord(const std::string &name)
  {
    std::string syms = node->admin("symbols").out;
    size_t p = syms.find(name);
    if (p == std::string::npos)
      return "";
    size_t a = syms.find("0x", p);
    size_t e = syms.find_first_of(" \n", a);
    std::string r = node->admin("hook peek " + syms.substr(a, e - a)).out;
    if (r.rfind("ok ", 0) != 0)
      return r;
    r = r.substr(3);
    return r.substr(0, r.find_last_not_of(" \n") + 1);
  }
  // Once the word reads `value` (the host clears the daemon's words when it
  // sees the daemon's process end).
  bool symbolShows(const std::string &name, const std::string &value)
  {
    return eventually([&] { return symbolWord(name) == value; });
  }

  std::unique_ptr<TestNode> node;
  int pid = -1;
  int toolPid = -1;
};

TEST(BrixdSignalsTest, SigtermShutsDownInOrderAndCleansEverythingUp)
{
  Daemon d("sigterm");
  const time_t before = time(nullptr);
  ASSERT_TRUE(d.start()) << d.out().out << d.err();
  const time_t after = time(nullptr);
  // The module was given the daemon's session word at start-up: the
  // process id above the low 16 bits of the second it was launched in.
  const std::string word = d.symbolWord("SessionId");
  const uint32_t session = static_cast<uint32_t>(strtoul(word.c_str(), nullptr, 16));
  EXPECT_EQ(session >> 16, static_cast<uint32_t>(d.pid) & 0xFFFFu) << word;
  bool launchSecond = false;
  for (time_t t = before; t <= after; t++)
    launchSecond = launchSecond || (session & 0xFFFFu) == (static_cast<uint32_t>(t) & 0xFFFFu);
  EXPECT_TRUE(launchSecond) << word << " launched between " << before << " and " << after;
  // The queue exists under its key while the daemon runs.
  EXPECT_TRUE(d.node->exec("ipcs -q").contains(kQueueKey)) << d.node->exec("ipcs -q").out;

  // A tool that attached and detached again is no user of the segment.
  ASSERT_TRUE(d.attachTool("open attach unmap hold"));

  d.signal(SIGTERM);
  EXPECT_EQ(d.exitCode(), 0) << d.err();
  std::string err = d.err();
  EXPECT_NE(err.find("brixd is shutting down."), std::string::npos) << err;
  EXPECT_NE(err.find("Reason for shutdown: Normal shutdown"), std::string::npos) << err;
  EXPECT_EQ(err.find("Waiting for"), std::string::npos) << err;

  // The queue is gone, the segment deleted and let go by the module (once
  // the host has seen the daemon's process end), the daemon unregistered;
  // the brixdown script ran.
  EXPECT_FALSE(d.node->exec("ipcs -q").contains(kQueueKey)) << d.node->exec("ipcs -q").out;
  std::string seg;
  EXPECT_TRUE(eventually([&] {
    seg = d.node->hook("seg");
    return field(seg, "canmap") == "0";
  })) << seg;
  EXPECT_EQ(field(seg, "magic"), "0xffffffff") << seg;
  EXPECT_TRUE(d.symbolShows("DaemonPID", "0xfffffffe")) << d.symbolWord("DaemonPID");
  EXPECT_TRUE(d.symbolShows("SessionId", "0xffffffff")) << d.symbolWord("SessionId");
  EXPECT_TRUE(d.logShows("brixdown"));
  RunResult log = d.node->exec("cat /var/brix/bxcommon.log");
  EXPECT_TRUE(log.contains("brixdown")) << log.out;
  EXPECT_FALSE(log.contains("preunmount")) << log.out;
  // A tool that attaches now finds no segment.
  EXPECT_TRUE(d.node->exec(TestNode::bin("segtool") + " open attach").contains("attach result=-1"));
  // Nothing holds the module any more: it may be unloaded.
  std::string daemon = d.node->admin("hook daemon").out;
  EXPECT_EQ(field(daemon, "holds"), "0") << daemon;
  EXPECT_EQ(field(daemon, "ready"), "1") << daemon;  // 1: not ready
  EXPECT_TRUE(eventually([&] { return d.node->status("useCount") == "0"; })) << d.node->status("useCount");
  RunResult u = d.node->admin("unload");
  EXPECT_EQ(u.rc, 0) << u.out;
}

TEST(BrixdSignalsTest, ShutdownWaitsForAnAttachedToolUntilItDetaches)
{
  Daemon d("toolwait");
  ASSERT_TRUE(d.start()) << d.out().out << d.err();
  ASSERT_TRUE(d.attachTool());
  d.signal(SIGTERM);
  ASSERT_TRUE(d.errShows("Waiting for 1 user(s) of shared segment to release it.")) << d.err();
  // It keeps waiting while the tool maps the segment.
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.node->admin("hook seg").out.find("magic 0xffffffff"), std::string::npos);
  d.detachTool();
  EXPECT_EQ(d.exitCode(), 0) << d.err();
  EXPECT_EQ(field(d.node->admin("hook seg").out, "magic"), "0xffffffff");
}

TEST(BrixdSignalsTest, ASecondSigtermDuringTheShutdownEndsWith108)
{
  Daemon d("sigterm2");
  // With the NFS cluster the clean-up first runs the preunmount script
  // and waits for it; the orderly shut-down's run is held there.
  ASSERT_TRUE(d.start("enablenfscluster yes\\n")) << d.out().out << d.err();
  d.node->exec("touch /var/brix/hold");
  d.signal(SIGTERM);
  ASSERT_TRUE(d.logShows("preunmount all Normal shutdown")) << d.node->readVar("bxcommon.log");
  d.signal(SIGTERM);
  EXPECT_EQ(d.exitCode(), 108) << d.err();
  d.node->exec("rm -f /var/brix/hold");
  std::string err = d.err();
  EXPECT_NE(err.find("Reason for shutdown: Shutdown signal handler entered again"), std::string::npos)
    << err;
  EXPECT_EQ(err.find("Reason for shutdown: Normal shutdown"), std::string::npos) << err;
  RunResult log = d.node->exec("cat /var/brix/bxcommon.log");
  EXPECT_TRUE(log.contains("preunmount all Shutdown signal handler entered again")) << log.out;
  EXPECT_TRUE(log.contains("brixdown")) << log.out;
  EXPECT_FALSE(d.node->exec("ipcs -q").contains(kQueueKey));
  EXPECT_EQ(field(d.node->admin("hook seg").out, "magic"), "0xffffffff");
}

TEST(BrixdSignalsTest, CleanupByAToolKillsTheDaemonAndDeletesItsSegment)
{
  Daemon d("toolclean");
  ASSERT_TRUE(d.start()) << d.out().out << d.err();
  // The tool runs in a process group of its own, not the daemon's: the
  // daemon is killed and marked dead (-3), the queue and the segment go.
  RunResult t = d.node->exec("setsid -w " + TestNode::bin("segtool") + " open attach cleanup tool-reason");
  EXPECT_EQ(t.rc, 0) << t.out;
  EXPECT_TRUE(t.contains("brixd is shutting down.")) << t.out;
  EXPECT_TRUE(t.contains("Reason for shutdown: tool-reason")) << t.out;
  EXPECT_TRUE(t.contains("cleanup done magic=0xffffffff pid=-3 queue=-1")) << t.out;
  EXPECT_EQ(d.exitCode(), 128 + SIGKILL) << d.err();
  EXPECT_FALSE(d.node->exec("ipcs -q").contains(kQueueKey));
  EXPECT_TRUE(d.symbolShows("DaemonPID", "0xfffffffe")) << d.symbolWord("DaemonPID");
}

TEST(BrixdSignalsTest, FatalSignalsEndWith109AndOneTraceback)
{
  const struct
  {
    const char *what;
    int sig;  // sent to the daemon; 0: a fault on the queue thread
    int tracebacks;
    const char *trigger;  // the queue thread's fault
  } cases[] = {
    {"SIGQUIT", SIGQUIT, 0, ""},
    {"SIGABRT from an administrator", SIGABRT, 1, ""},
    {"SIGSEGV on a worker thread", 0, 1, "msgQueueWorkerFault"},
    // The thread ends without an unwinding, which would end in
    // std::terminate and come back to the handler with SIGABRT.
    {"SIGSEGV in a worker's frame that may not be unwound", 0, 1, "msgQueueWorkerFaultNoUnwind"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    Daemon d(c.sig != 0 ? "fatal" + std::to_string(c.sig) : std::string("fatal") + c.trigger);
    ASSERT_TRUE(d.start(c.sig != 0 ? "" : std::string("trigger ") + c.trigger + " 1\\n"))
      << d.out().out << d.err();
    if (c.sig != 0)
      d.signal(c.sig);
    else
      EXPECT_TRUE(d.msgtool("kind 7").contains("sent rc=0"));
    EXPECT_EQ(d.exitCode(), 109) << d.err();
    std::string err = d.err();
    int sig = c.sig != 0 ? c.sig : SIGSEGV;
    EXPECT_NE(err.find("Signal " + std::to_string(sig) + " at location 0x"), std::string::npos) << err;
    // The fault once; on a worker, the main thread's SIGABRT after it.
    EXPECT_EQ(count(err, "Signal " + std::to_string(sig) + " at"), 1) << err;
    EXPECT_EQ(count(err, " at location 0x"), c.sig != 0 ? 1 : 2) << err;
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    EXPECT_EQ(count(err, "Traceback:"), c.tracebacks) << err;
    // The registers before the traceback, then the faulting thread's
    // frames, symbolised from the daemon's own program file.
    EXPECT_EQ(count(err, "REG_EIP:    "), c.tracebacks) << err;
    EXPECT_EQ(count(err, "trapno: 0x"), c.tracebacks) << err;
    if (c.sig == 0)
    {
      EXPECT_LT(err.find("REG_EIP:"), err.find("Traceback:")) << err;
      EXPECT_NE(err.find(": 0:", err.find("Traceback:")), std::string::npos) << err;
      EXPECT_NE(err.find(" Thread::callBody(Thread*) + "), std::string::npos) << err;
      EXPECT_NE(err.find("         arg: "), std::string::npos) << err;
      EXPECT_EQ(err.find(": 25:"), std::string::npos) << err;
    }
    EXPECT_NE(err.find("Reason for shutdown: Signal handler entered"), std::string::npos) << err;
    EXPECT_FALSE(d.node->exec("ipcs -q").contains(kQueueKey));
    EXPECT_EQ(field(d.node->admin("hook seg").out, "magic"), "0xffffffff");
  }
}

// The host gone, the daemon ends once, with a plain message and the code
// of a fatal shut-down, not through failed waits on every thread.
TEST(BrixdSignalsTest, ALostHostEndsTheDaemonOnce)
{
  Daemon d("hostloss");
  ASSERT_TRUE(d.start()) << d.out().out << d.err();
  std::ifstream f(TestNode::runDir() + "/" + d.node->name() + "/host.pid");
  int host = -1;
  f >> host;
  ASSERT_GT(host, 0);
  kill(host, SIGKILL);
  EXPECT_EQ(d.exitCode(), 116) << d.err();
  std::string err = d.err();
  EXPECT_EQ(count(err, "Lost the control device /dev/ss0"), 1) << err;
  EXPECT_EQ(count(err, "Traceback"), 0) << err;
  EXPECT_EQ(count(err, "Reason for shutdown"), 0) << err;
}

TEST(BrixdSignalsTest, CommandRequestsOfAnEarlierDaemonAreRefused)
{
  Daemon d("stalecmd");
  ASSERT_TRUE(d.start()) << d.out().out << d.err();
  // Stamped with another generation: the tool is told at once that no
  // command runs (12).
  RunResult stale = d.msgtool("command 5 stale");
  EXPECT_TRUE(stale.contains("sent rc=0")) << stale.out;
  EXPECT_TRUE(stale.contains("reply kind=3 status=12")) << stale.out;
  // This daemon's generation: the request is taken (0).
  RunResult current = d.msgtool("command 5");
  EXPECT_TRUE(current.contains("reply kind=3 status=0")) << current.out;
  // A message of an unknown kind changes nothing.
  EXPECT_TRUE(d.msgtool("kind 7").contains("sent rc=0"));
  EXPECT_TRUE(d.running());
  d.signal(SIGTERM);
  EXPECT_EQ(d.exitCode(), 0) << d.err();
}

// A killed daemon leaves its segment and its queue to the next daemon's
// clean-up; a tool sees at once that the segment's daemon has ended and
// ends with 50, and a tool started while the next daemon comes up reaches
// that daemon.
TEST(BrixdSignalsTest, ToolsSeeAKilledDaemonGoneAndReachTheNextOne)
{
  Daemon d("toolkill");
  ASSERT_TRUE(d.start()) << d.out().out << d.err();
  d.signal(SIGKILL);
  EXPECT_EQ(d.exitCode(), 128 + SIGKILL) << d.err();
  EXPECT_TRUE(d.node->exec("ipcs -q").contains(kQueueKey));
  for (const char *cmd : {"qxctl quorumState", "debugcmdtool dump"})
  {
    SCOPED_TRACE(cmd);
    RunResult r = d.tool(cmd);
    EXPECT_EQ(r.rc, 50) << r.out;
    EXPECT_TRUE(r.contains("Failed to connect to file system daemon: ")) << r.out;
    EXPECT_TRUE(r.contains("The file system daemon cannot be reached: the shared segment names no daemon.\n") ||
                r.contains("The file system daemon cannot be reached: the daemon of the shared segment has ended.\n"))
      << r.out;
  }

  // Once the next daemon's segment names it, before it is ready.
  int next = d.launch();
  ASSERT_GT(next, 0);
  ASSERT_TRUE(eventually([&] {
    return d.node->exec(TestNode::bin("segtool") + " open peek").contains("pid=" + std::to_string(next));
  }));
  // It answers (the join may still be under way: "Initial" and 116).
  RunResult q = d.tool("qxctl quorumState");
  EXPECT_TRUE((q.rc == 0 && q.contains(":Active")) || (q.rc == 116 && q.contains(":Initial"))) << q.out << d.err();
  EXPECT_TRUE(d.waitReady()) << d.err();
  EXPECT_TRUE(eventually([&] { return d.tool("qxctl quorumState").contains(":Active"); }));
  d.signal(SIGTERM);
  EXPECT_EQ(d.exitCode(), 0) << d.err();
}

// A SIGTERM while the start-up is held at one of its steps (however long
// that step would take) shuts the daemon down in order at once.
TEST(BrixdSignalsTest, SigtermDuringStartUpShutsDown)
{
  Daemon d("startterm");
  ASSERT_TRUE(d.prepare());
  // Steps by their pass: the first after the queue is served, the first
  // subsystem's, one in the middle and the join.
  const struct
  {
    int pass;
    const char *step;
  } cases[] = {
    {2, "calling TickTime::classInit"},
    {5, "calling qxcInitialize"},
    {14, "calling new Pinger"},
    {26, "calling JoinCluster()"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.step);
    d.configure("trigger StartupHold " + std::to_string(c.pass) + "\\n");
    ASSERT_GT(d.launch(), 0);
    ASSERT_TRUE(eventually([&] { return d.out().contains("StartupHold trigger at: ") || !d.running(); }))
      << d.out().out << d.err();
    EXPECT_TRUE(d.out().contains(std::string("StartupHold trigger at: ") + c.step)) << d.out().out;
    ASSERT_TRUE(d.running()) << d.out().out << d.err();
    d.signal(SIGTERM);
    ASSERT_EQ(d.exitCode(), 0) << d.out().out << d.err();
    EXPECT_FALSE(d.out().contains("brixd ready")) << d.out().out;
    std::string err = d.err();
    EXPECT_NE(err.find("Reason for shutdown: Normal shutdown"), std::string::npos) << err;
    EXPECT_FALSE(d.node->exec("ipcs -q").contains(kQueueKey));
  }
}

// The host's resident memory in KiB, from /proc; -1 when it cannot be read.
long hostRssKiB(Daemon &d)
{
  std::ifstream pidFile(TestNode::runDir() + "/" + d.node->name() + "/host.pid");
  int host = -1;
  pidFile >> host;
  std::ifstream status("/proc/" + std::to_string(host) + "/status");
  std::string line;
  while (host > 0 && std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return atol(line.c_str() + 6);
  return -1;
}

// Every daemon leaves the pieces of its segment (the header and the chunks
// its pools took) to the host; the next daemon's segment replaces them, and
// their pages go with them.  Started and stopped (SIGTERM and SIGKILL in
// turn) KOVA_RESTART_CYCLES times (16 by default; each leaked 70 to 100 KiB
// before), the host stays within 1 MB of where it was after the first
// daemon.
TEST(BrixdSignalsTest, DaemonRestartsLeaveTheHostsMemoryWhereItWas)
{
  const char *env = getenv("KOVA_RESTART_CYCLES");
  int cycles = env != nullptr ? atoi(env) : 16;
  Daemon d("restarts");
  ASSERT_TRUE(d.start()) << d.out().out << d.err();
  long before = hostRssKiB(d);
  ASSERT_GT(before, 0);
  for (int i = 0; i < cycles; i++)
  {
    SCOPED_TRACE("cycle " + std::to_string(i));
    bool term = i % 2 == 0;
    d.signal(term ? SIGTERM : SIGKILL);
    ASSERT_EQ(d.exitCode(), term ? 0 : 128 + SIGKILL) << d.err();
    ASSERT_GT(d.launch(), 0);
    ASSERT_TRUE(d.waitReady()) << d.out().out << d.err();
  }
  long after = hostRssKiB(d);
  RecordProperty("hostRssBeforeKiB", std::to_string(before));
  RecordProperty("hostRssAfterKiB", std::to_string(after));
  EXPECT_LT(after - before, 1024) << "host RSS " << before << " KiB before, " << after << " KiB after "
                                  << cycles << " restarts";
  d.signal(SIGTERM);
  EXPECT_EQ(d.exitCode(), 0) << d.err();
}

}  // namespace

