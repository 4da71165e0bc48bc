// The run-time configuration, the control command, the dump command and the
// page pool's dump and test commands end to end: a real daemon in a node,
// driven through the real tools (qxctl, and the administration tool's side
// of the debug command, debugcmdtool).
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

class RuntimeTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("rtcfg");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
  }
  void TearDown() override
  {
    if (node)
      node->signalProcess(daemon, SIGKILL);
    node.reset();
  }
  // The daemon with `config` as its configuration file, ready.
  void startDaemon(const std::string &config = "")
  {
    node->writeVar("etc/brix.cfg", "clustertype single\npagepool 16M\n" + config);
    node->writeVar("brixd.out", "");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    daemon = atoi(r.out.c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] {
      return node->readVar("brixd.out").find("brixd ready") != std::string::npos || kill(daemon, 0) != 0;
    }));
    ASSERT_NE(node->readVar("brixd.out").find("brixd ready"), std::string::npos)
      << node->readVar("brixd.out") << node->readVar("brixd.err");
  }
  RunResult qxctl(const std::string &args)
  {
    return node->exec("sh -c 'timeout 60 " + TestNode::bin("qxctl") + " " + args + " 2>&1'");
  }
  // The debug command: its sub-command word and the rest of the line.
  RunResult debug(const std::string &word, const std::string &rest = "")
  {
    std::string cmd = "timeout 60 " + TestNode::bin("debugcmdtool") + " " + word;
    if (!rest.empty())
      cmd += " \"" + rest + "\"";
    return node->exec("sh -c '" + cmd + " 2>&1'");
  }
  std::string show(const std::string &key) { return qxctl("showCfgValue " + key).out; }

  std::unique_ptr<TestNode> node;
  int daemon = -1;
};

TEST_F(RuntimeTest, SettingsAreShownAndChangedAtRunTime)
{
  // Two flags on, so that a bad word turning them off would show.
  startDaemon("autosgloadbalance yes\nwait4rwexd yes\n");
  RunResult set = qxctl("setCfgValue maxmbps 500 prefetchtimeout 99");
  EXPECT_EQ(set.rc, 0) << set.out;
  EXPECT_EQ(show("maxmbps"), "500\n");
  EXPECT_EQ(show("PREFETCHTIMEOUT"), "30\n");
  struct Case
  {
    std::string args;
    int rc;
    std::string text;
  } cases[] = {
    {"setCfgValue pagepool 128M", 22, "pagepool must be set using qxchpool command.\n"},
    {"setCfgValue hotlistpct 20", 22, "hotlistpct cannot be set dynamically.\n"},
    {"setCfgValue hotlist 20", 22, "Unknown config name: hotlist\n"},
    {"setCfgValue maxmbps", 22, "maxmbps must have a value.\n"},
    {"setCfgValue " + std::string(64, 'k') + " 1", 22, "Unknown config name: " + std::string(64, 'k')},
    {"setCfgValue panicondiskfail META readreplicapolicy local", 0, ""},
    {"setCfgValue readreplicapolicy fastest", 22, "Unknown config name: readreplicapolicy\n"},
    {"setCfgValue tiebreakerdisks d1", 22,
     "tiebreakerdisks: disk quorum cannot be switched on or off while the daemon runs\n"},
    {"setCfgValue tiebreakerdisks No", 0, ""},
    // A value clamped to its bound is applied, and the tool is told.
    {"setCfgValue mmapkprocs 1", 0,
     "Value '1' for 'mmapKprocs' is out of range in /var/brix/etc/brix.cfg.\n"
     "  Valid values are 2 through 10000. 2 used.\n"},
    // Words that do not parse are refused with the reader's messages and
    // change nothing (the checks after the table).
    {"setCfgValue usedisklease bogus", 22, "Bad config file entry in /var/brix/etc/brix.cfg, line "},
    {"setCfgValue autosgloadbalance maybe", 22, "Bad config file entry in /var/brix/etc/brix.cfg"},
    {"setCfgValue wait4rwexd maybe", 22, "Bad config file entry in /var/brix/etc/brix.cfg"},
    {"setCfgValue maxmbps x", 22, "Bad config file entry in /var/brix/etc/brix.cfg"},
    {"setCfgValue syncinterval x", 22, "Bad config file entry in /var/brix/etc/brix.cfg"},
    {"setCfgValue takeovertimeout 5000000000", 22,
     "Value '5000000000' for 'takeovertimeout' is out of range in /var/brix/etc/brix.cfg.\n"
     "  Valid values are -2147483648 through 2147483647. "},
    {"showCfgValue cipherlist", 22, ""},
    {"showCfgValue " + std::string(64, 'm'), 22, ""},
    {"bogus", 22, "Usage: qxctl {showCfgValue var | setCfgValue var val [var val ...] | quorumState [-q]}"},
    {"", 22, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.args);
    RunResult r = qxctl(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    if (c.text.empty())
      EXPECT_EQ(r.out, "");
    else
      EXPECT_TRUE(r.contains(c.text)) << r.out;
  }
  EXPECT_EQ(show("maxmbps"), "500\n");  // the refused pairs changed nothing
  EXPECT_EQ(show("pagepool"), "16777216\n");
  EXPECT_EQ(show("panicondiskfail"), "meta\n");
  EXPECT_EQ(show("readreplicapolicy"), "local\n");
  EXPECT_EQ(show("mmapkprocs"), "2\n");
  EXPECT_EQ(show("usedisklease"), "1\n");
  EXPECT_EQ(show("autosgloadbalance"), "1\n");
  EXPECT_EQ(show("wait4rwexd"), "1\n");
  EXPECT_EQ(show("syncinterval"), "30\n");
  EXPECT_EQ(show("clustertype"), "SINGLE\n");
  EXPECT_EQ(show("comm_protocol"), "TCP\n");
  // The dump of every setting, through the dump command.
  RunResult dump = debug("dump", "config");
  EXPECT_EQ(dump.rc, 0) << dump.out;
  for (const char *line : {"  pagepool 16777216\n", "  maxMBpS 500\n", "  unmountOnDiskFail meta\n",
                           "  nsdBufSpace(% of PagePool)  30\n", "  comm_protocol TCP\n",
                           "  readReplicaPolicy local\n", "  trace levels: (tracing is on)\n"})
    EXPECT_TRUE(dump.contains(line)) << line << " in\n" << dump.out;
  EXPECT_FALSE(dump.contains("=====")) << dump.out;
}

TEST_F(RuntimeTest, ControlCommandReportsTheQuorumState)
{
  startDaemon();
  RunResult q = qxctl("quorumState");
  EXPECT_EQ(q.rc, 0) << q.out;
  EXPECT_EQ(q.out, "1:1:1:Active\n");
  RunResult quiet = qxctl("QUORUMSTATE -q");
  EXPECT_EQ(quiet.rc, 0) << quiet.out;
  EXPECT_EQ(quiet.out, "");
  RunResult contacts = qxctl("rereadContactNodes");
  EXPECT_EQ(contacts.rc, 22);
  EXPECT_TRUE(contacts.contains("Usage: qxctl")) << contacts.out;
  // A single node has no node list: nothing to read, and the daemon stays.
  EXPECT_EQ(qxctl("rereadnodelist").rc, 0);
  EXPECT_EQ(qxctl("quorumState").out, "1:1:1:Active\n");
}

// The kernel call counters count the calls that reached the module since
// they were last reset: the daemon's start makes some calls exactly once.
// The user-id remapping caches' control word names a file system this
// node does not have rather than succeeding.  A cluster this node does
// not use has no contact list to read again.
TEST_F(RuntimeTest, ControlWordsOfRemoteClustersAnswer)
{
  startDaemon();
  RunResult r = qxctl("uidinvalidate fs1 -c 1000");
  EXPECT_EQ(r.rc, ENODEV) << r.out;
  EXPECT_TRUE(r.contains("fs1: No such device")) << r.out;
  RunResult contacts = qxctl("rereadcontactnodes A");
  EXPECT_EQ(contacts.rc, 0) << contacts.out;
  EXPECT_EQ(debug("dump", "cfgmgr").out.find("\"A\""), std::string::npos);
}

TEST_F(RuntimeTest, KernelCallCountersShowTheStartsCalls)
{
  startDaemon();
  RunResult r = debug("dump", "iocounters");
  EXPECT_EQ(r.rc, 0) << r.out;
  // One registration per lock-object type of the file-system layer's
  // tables.
  for (const char *line : {"   60        1 AtomvarInit\n", "   87        1 InitializeNodeHashTab\n",
                           "   20       12 RegisterObjType\n", "  122        1 CheckBuildTime\n"})
    EXPECT_TRUE(r.contains(line)) << line << r.out;
}

TEST_F(RuntimeTest, DumpCommandRunsItsSections)
{
  startDaemon();
  RunResult all = debug("dump");
  EXPECT_EQ(all.rc, 0) << all.out;
  for (const char *text :
       {"\n===== dump version =====\n", "Current daemon version 902, minimum compatible version 901\n",
        "Highest supported disk format version 903\n", "\n===== dump waiters =====\n",
        "\n===== dump mutex =====\n", "\n===== dump config =====\n", "\n===== dump fsmgr =====\n",
        "\n===== dump pgalloc =====\n", "Page Allocator Information:", "[statistics never reset]\n",
        "\n===== dump events exporter =====\n", "\n===== dump complete =====\n"})
    EXPECT_TRUE(all.contains(text)) << text;
  EXPECT_FALSE(all.contains("===== dump <<< sizes >>>")) << "sizes is not part of all";
  RunResult allWord = debug("dump", "all");
  EXPECT_TRUE(allWord.contains("\n===== dump complete =====\n"));

  struct Case
  {
    std::string rest;
    int rc;
    std::vector<std::string> has, hasNot;
  } cases[] = {
    {"version", 0, {"Current daemon version 902", "Running"}, {"=====", "CFlags:  \n"}},
    {"sgmgr", 0, {"\nStripe groups managed by this node:\n  (none)\n"}, {"Pending exception messages"}},
    {"mutexes", 22, {"Unrecognized command: dump mutexes\n"}, {}},
    {"vnodes", 0, {"Level 3 VNODE trace is required.\n"}, {}},
    {"reclockSleepers", 0, {"Level 2 VNODE trace is required.\n"}, {"Level 3"}},
    {"waiters 2.5", 0, {}, {"Unrecognized"}},
    {"iocounters", 0, {"[statistics never reset]\n", "\n  kx call counters:\n  -----------------\n"}, {}},
    {"vfsstats", 0, {"vfs statistics currently disabled\n"}, {}},
    {"fs", 0, {"\nInodeScanInstance dump\n", "config: maxPrefetchDepth 8 maxPrefetchThreads 16 maxThinkTime 0.010\n",
               "state: isiListP 0x0 nPrefetchThreads 0\n"}, {}},
    {"sizes", 0, {"===== dump <<< sizes >>> ====="}, {}},
    {"res", 0, {"not compiled with TRACK_RESOURCE_USAGE\n"}, {}},
    {"fluxar", 0, {"Fluxar lease 60, long lease 3600, cleanup cycle 60\n"}, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.rest);
    RunResult r = debug("dump", c.rest);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    for (const std::string &t : c.has)
      EXPECT_TRUE(r.contains(t)) << t << " in\n" << r.out;
    for (const std::string &t : c.hasNot)
      EXPECT_FALSE(r.contains(t)) << t << " in\n" << r.out;
  }
  // The safer form yields between sections; the same output.
  RunResult safer = debug("saferdump", "fluxar");
  EXPECT_EQ(safer.rc, 0);
  EXPECT_EQ(safer.out, "Fluxar lease 60, long lease 3600, cleanup cycle 60\n");
  RunResult cfg = debug("showCfgValue", "maxmbps");
  EXPECT_EQ(cfg.out, "150\n");
}

TEST_F(RuntimeTest, PagePoolDumpAndTestCommand)
{
  startDaemon();
  // Buffer allocations since the start, from the dump: the daemon's own
  // start-up takes some (the descriptor's I/O buffers).
  auto allocs = [&] {
    std::string out = debug("dump", "pgalloc").out;
    size_t p = out.find("    buffer allocs ");
    return p == std::string::npos ? -1L : strtol(out.c_str() + p + strlen("    buffer allocs "), nullptr, 10);
  };
  long before = allocs();
  ASSERT_GE(before, 0);
  RunResult io = debug("test", "bufmgr testio 10 2 8192 0");
  EXPECT_EQ(io.rc, 0) << io.out;
  EXPECT_EQ(io.out, "testio: nSimulatedIOs 10 nBuffers 2 bufSize 8192 IOdelayMS 0\n");
  RunResult d = debug("dump", "pgalloc");
  EXPECT_EQ(d.rc, 0) << d.out;
  for (const char *text : {"[statistics never reset]\n", "Page Allocator Information:\n\n",
                           "  PagePoolP 0x", ", PAGE_SIZE 4096, totalPages 4096,",
                           "  ALLOC_SIZE_LOW 4K, ALLOC_SIZE_HIGH 16384K",
                           "  Allocation stats since last sync\n", "    buffer allocs ",
                           "  mapping      vaddr     KB vindex\n", "  Total: compUsed "})
    EXPECT_TRUE(d.contains(text)) << text << " in\n" << d.out;
  // The two 8 KB buffers were allocated and their memory went back.
  EXPECT_TRUE(d.contains("    buffer allocs " + std::to_string(before + 2) + "\n")) << d.out;
  EXPECT_TRUE(d.contains("\nsibling\n")) << d.out;
  RunResult check = debug("test", "bufmgr check");
  EXPECT_EQ(check.out, "check:\n");
  RunResult usage = debug("test", "bufmgr ?");
  EXPECT_TRUE(usage.contains("test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>\n"))
    << usage.out;
  EXPECT_EQ(debug("test", "bufmgr historyReset").rc, 0);
  EXPECT_TRUE(debug("dump", "pgalloc").contains("  Total: compUsed 0 hashUsed 0 "));
}

TEST_F(RuntimeTest, TheBufferStealTestAnswersAndTheDaemonStays)
{
  startDaemon();
  // No file system is known: the lookup fails and says so.
  RunResult steal = debug("test", "stealbuf fs1 100 1");
  EXPECT_EQ(steal.rc, 22) << steal.out;
  EXPECT_EQ(steal.out, "stripe group \"fs1\" not found.\nUnrecognized command: test stealbuf fs1 100 1\n");
  // A malformed request is not run.
  RunResult bad = debug("test", "stealbuf fs1");
  EXPECT_EQ(bad.rc, 22);
  EXPECT_EQ(bad.out, "missing stripe group name, inode number, or aggLevel\nUnrecognized command: test stealbuf fs1\n");
  EXPECT_EQ(kill(daemon, 0), 0);
}

TEST_F(RuntimeTest, LogSelfTestAnswersMalformedCommandsWithItsUsage)
{
  startDaemon();
  RunResult unknown = debug("test", "log helpx");
  EXPECT_EQ(unknown.out, "Unknown test log command\n");
  RunResult help = debug("test", "log help");
  EXPECT_EQ(help.out.rfind("test log cmd args, where cmd and args can be:\n", 0), 0u) << help.out;
  // A count of 0 for the loop and missing words: the usage, never a division.
  for (const char *bad : {"log loop fs 1 64 2 64 0", "log write fs 1 64", "log recover"})
  {
    RunResult r = debug("test", bad);
    EXPECT_EQ(r.out, help.out) << bad;
  }
  // No file system is known to the daemon yet.
  EXPECT_EQ(debug("test", "log write fs 1 64 2 64 200").out, "Unknown stripe group fs\n");
  EXPECT_EQ(kill(daemon, 0), 0);
  EXPECT_EQ(debug("test", "bufmgr check").out, "check:\n");
}

// A fatal signal writes the complete dump, with the signal context's
// sections, into a file named after the node before the daemon ends.
TEST_F(RuntimeTest, AFatalSignalWritesTheInternalDump)
{
  startDaemon("datastructuredump /var/brix/tmp\n");
  ASSERT_TRUE(node->signalProcess(daemon, SIGSEGV)) << node->readVar("brixd.err");
  ASSERT_TRUE(eventually([&] { return kill(daemon, 0) != 0; }));
  RunResult ls = node->exec("sh -c 'ls /var/brix/tmp | grep ^internaldump.'");
  ASSERT_EQ(ls.rc, 0) << ls.out << node->readVar("brixd.err");
  std::string name = ls.out.substr(0, ls.out.find('\n'));
  EXPECT_NE(name.find(".signal." + std::to_string(daemon) + "."), std::string::npos) << name;
  std::string text = node->readVar("tmp/" + name);
  EXPECT_EQ(text.rfind("Data structure dump ", 0), 0u) << text.substr(0, 300);
  for (const char *t : {"\n===== dump version =====\n", "Signal 11 at location 0x",
                        "\n===== dump kthread =====\n",
                        "Error dumping kernel threads, rc ", "/opt/brix/bin/bxdumpkthreads\n",
                        "\n===== dump complete =====\n"})
    EXPECT_NE(text.find(t), std::string::npos) << t;
}

}  // namespace

// The debug command's dispatcher and the sub-commands that need no file
// system, each through the tool: what it prints and the status it ends
// with (22 with the unrecognized-command line for what it does not take).
TEST_F(RuntimeTest, TheDebugCommandAnswersItsWordsAndRefusesTheRest)
{
  startDaemon();
  struct Case
  {
    const char *word;
    const char *rest;
    int rc;
    const char *out;  // exactly
  } cases[] = {
      {"frobnicate", "x", 22, "Unrecognized command: frobnicate x\n"},
      {"Dump", "files", 22, "Unrecognized command: Dump files\n"},
      {"tokenmgr", "", 0, "A tokenmgr option is required\n"},
      {"tokenmgr", "frob", 0, "Unknown tokenmgr option frob\n"},
      {"tokenmgr", "migrate", 0, "brixadm tokenmgr migrate not implemented.\n"},
      {"tokenmgr", "reclaim 9", 0, ""},
      {"resumethread", "", 22, "Unrecognized command: resumethread \n"},
      {"resumethread", "1234", 0, "0x1234 is not the address of a thread; nothing resumed\n"},
      {"signalcond", "zz", 22, "Unrecognized command: signalcond zz\n"},
      {"signalcond", "90000000", 0,
       "0x90000000 is not the address of a condition variable in the shared segment; nothing signalled\n"},
      {"signalcond", "1", 0, "0x1 is not the address of a condition variable in the shared segment; nothing signalled\n"},
      {"test", "trigger noSuchPoint 3", 0, "No trigger point named 'noSuchPoint' was found\n"},
      {"test", "gprof on", 0, ""},
      {"test", "gprof maybe", 22, "Syntax: test gprof (on|off)\nUnrecognized command: test gprof maybe\n"},
      {"test", "hack", 0, "Usage: test hack n\n"},
      {"test", "hack 5", 0, ""},
      {"test", "retryLclAccessInterval 30", 22, "Unrecognized command: test retryLclAccessInterval 30\n"},
      {"test", "startdms 32 5", 0, ""},
      {"test", "dotdotarray", 0, "Usage: test dotdotarray nInodes\n"},
      {"test", "hungThread", 0, "Usage: test hungThread (condVar|mutex)\n"},
      {"test", "hungThread mutex", 0, "'hungThread mutex' not yet supported\n"},
      {"test", "delayFor", 0, "Usage: test delayFor seconds\n"},
      {"test", "delayFor 0", 0, ""},
      {"test", "loop 0", 0, ""},
      {"test", "loop", 22, "Unrecognized command: test loop\n"},
      {"test", "kxnoop", 22, "Unrecognized command: test kxnoop\n"},
      {"test", "recurse", 0, "missing or invalid parameter\n"},
      {"test", "recurse 100000", 0, "recurse: levels must be 1 to 64\n"},
      {"test", "mmap kprocfactor", 0, ""},
      {"test", "mmap frob 3", 22, "Unrecognized command: test mmap frob 3\n"},
      {"test", "lease frob", 22, "Unrecognized command: test lease frob\n"},
      {"test", "lease expire 7", 22, "cluster index 7 is invalid\n"},
      {"test", "svc 10.0.0.1 5", 22, "Unrecognized command: test svc 10.0.0.1 5\n"},
      {"test", "pinger noSuchNode", 22, "unknown node\nUnrecognized command: test pinger noSuchNode\n"},
      {"test", "nodefail", 22, "invalid node name/ipaddr \"\".\nUnrecognized command: test nodefail\n"},
      {"test", "noderecover noSuchNode", 22,
       "invalid node name/ipaddr \"noSuchNode\".\nUnrecognized command: test noderecover noSuchNode\n"},
      {"test", "tmmigrate nofs", 0, "sgNameP \"nofs\"\nstripe group \"nofs\" not found.\n"},
      {"test", "diskrelacc", 0, "Usage: test diskrelacc sgname diskname value\n"},
      {"test", "diskrelacc nofs d1 3", 0, "filesystem \"nofs\" not found.\n"},
      {"test", "fluxarActive", 0, "missing or invalid stripe group name.\n"},
      {"test", "errlog frob", 22, "Unrecognized command: test errlog frob\n"},
      {"test", "errlog generic", 0, ""},
      {"test", "malloc 2 64", 0,
       "missing or invalid parameters. 2 parameters out of 3\nSyntax:\nbrixadm test malloc nBlocks blockSize segment\n"
       "Where:\nnBlocks   - number of blocks to allocate\nblockSize - size of each block'\n"
       "segment   - segment number: 3 shared segment,\n                            4 token manager segment\n"
       "                            2 daemon segment\n"},
      {"test", "malloc 0 64 3", 0, "bad parameters. 0 64 3\n"},
      {"test", "malloc 2 64 5", 0, "bad parameters. 2 64 5\n"},
      {"test", "malloc 2 64 3", 0, ""},
      {"test", "malloc 1 4096 2", 0, ""},
      {"test", "vcm register", 0, "vcm_peerRegister: rc 0.\n"},
      {"test", "vcm revoke -f -n /a/b", 0, "vcm_peerRevoke: rc 0 file /a/b rights 0x333 flags 0x3 rele 0.\n"},
      {"test", "vcm revoke f1", 0, "vcm_peerRevoke: rc 0 file f1 rights 0x333 flags 0x0 rele 0.\n"},
      {"test", "vcm rele -a f1", 0, "rele: rc 0.\n"},
      {"test", "vcm rele f1", 0, "returnObjHandle: rc 0.\n"},
      {"test", "vcm obtain -n -d w -s dr f1", 0,
       "getOpRights rights completed: rc 0 file f1 rights 0x210 flags 0x1 rele 0.\n"},
      {"test", "vcm return -s rw f1", 0, "returnOpRights rights completed: rc 0 file f1 rights 0x3 flags 0x0 rele 0.\n"},
      {"test", "vcm obtain -d x f1", 22, "Unrecognized command: test vcm obtain -d x f1\n"},
      {"test", "vcm create -s dw d1", 0, "createObject rights completed: rc 0 directory d1 rights 0x20.\n"},
      {"test", "vcm open f1", 22, "Unrecognized command: test vcm open f1\n"},
      {"test", "vcm open -w f1", 0, "openObject: rc 0.\n"},
      {"test", "vcm test 7 f1", 0, "Test 7: rc 0 file f1\n"},
      {"test", "vcm trace -a f1", 0, "trace: rc 0.\n"},
      {"test", "panic nofs", 22, "stripe group \"nofs\" not found.\nUnrecognized command: test panic nofs\n"},
      {"test", "panic nofs x", 22,
       "wrong arg \"x\", must be integer error number.\nUnrecognized command: test panic nofs x\n"},
      {"test", "movemetainode nofs", 22,
       "missing stripe group name and/or inode number\nUnrecognized command: test movemetainode nofs\n"},
      {"test", "movemetainode nofs 5", 22,
       "stripe group \"nofs\" not found.\nUnrecognized command: test movemetainode nofs 5\n"},
      {"test", "kxivo nofs", 22,
       "missing stripe group name and/or inode number\n  Usage: test kxivo sgname [snapid:]inodenum\n"},
      {"test", "kxivo nofs 2:5", 22, "stripe group \"nofs\" not found.\n"},
      {"test", "stealbuf fs1 9", 22,
       "missing stripe group name, inode number, or aggLevel\nUnrecognized command: test stealbuf fs1 9\n"},
  };
  for (const Case &c : cases)
  {
    RunResult r = debug(c.word, c.rest);
    EXPECT_EQ(r.rc, c.rc) << c.word << " " << c.rest << "\n" << r.out;
    EXPECT_EQ(r.out, c.out) << c.word << " " << c.rest;
  }
  // The DMS timers' bound goes to the daemon's standard error.
  EXPECT_TRUE(eventually([&] { return node->readVar("brixd.err").find("dms index must be 0 ... 31\n") != std::string::npos; }))
      << node->readVar("brixd.err");

  // Nested levels each print their line; one level calls no other.
  RunResult one = debug("test", "recurse 1");
  EXPECT_EQ(one.rc, 0);
  EXPECT_EQ(one.out.find("Thread "), 0u) << one.out;
  EXPECT_NE(one.out.find("Level 1: used "), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("calling level"), std::string::npos) << one.out;
  RunResult three = debug("test", "recurse 3");
  for (const char *line : {"calling level 2\n", "calling level 3\n", "Level 3: used ", "Returned to level 1\n",
                           "Recursion test complete\n"})
    EXPECT_NE(three.out.find(line), std::string::npos) << line << " in\n" << three.out;
  RunResult noop = debug("test", "kxnoop 10");
  EXPECT_EQ(noop.rc, 0);
  EXPECT_EQ(noop.out.rfind("call kxNoOp 10 times.\nTime to make 10 kxNoOp calls is ", 0), 0u) << noop.out;
  RunResult dotdot = debug("test", "dotdotarray 100");
  EXPECT_EQ(dotdot.out.rfind("pageable array of size 100 mapped at 0x", 0), 0u) << dotdot.out;
  RunResult points = debug("test", "trigger ?");
  EXPECT_EQ(points.rc, 0);
  EXPECT_EQ(points.out.rfind("Trigger points:\n", 0), 0u) << points.out;
  EXPECT_EQ(kill(daemon, 0), 0) << node->readVar("brixd.err");
}

// "vcm" with a word it does not know prints its usage.
TEST_F(RuntimeTest, TheDebugCommandsCacheManagerUsage)
{
  startDaemon();
  RunResult usage = debug("test", "vcm frob");
  EXPECT_EQ(usage.rc, 0);
  EXPECT_EQ(usage.out.rfind("  Usage: vcm register\n         vcm unregister\n", 0), 0u) << usage.out;
  EXPECT_NE(usage.out.find("         vcm test <number> <filename>\n"), std::string::npos) << usage.out;
  EXPECT_EQ(kill(daemon, 0), 0);
}

// A node name for "assert" that names no node is refused and the daemon
// stays; "assert" alone ends it with the test's assertion.
TEST_F(RuntimeTest, TheDebugAssertEndsTheDaemon)
{
  startDaemon();
  RunResult bad = debug("test", "assert noSuchNode");
  EXPECT_EQ(bad.out, "invalid node name/ipaddr \"noSuchNode\".\n");
  EXPECT_EQ(kill(daemon, 0), 0);
  (void)debug("test", "assert");
  ASSERT_TRUE(eventually([&] { return kill(daemon, 0) != 0; })) << node->readVar("brixd.out");
  const std::string said = node->readVar("brixd.out") + node->readVar("brixd.err");
  EXPECT_NE(said.find("test assert"), std::string::npos) << said;
}

// "sigsegv" takes the fatal-signal path: the daemon ends.
TEST_F(RuntimeTest, TheDebugSigsegvEndsTheDaemon)
{
  startDaemon();
  (void)debug("test", "sigsegv");
  ASSERT_TRUE(eventually([&] { return kill(daemon, 0) != 0; })) << node->readVar("brixd.out");
}

// "errlog shutdown" ends the daemon through its orderly shut-down.
TEST_F(RuntimeTest, TheErrlogShutdownEndsTheDaemon)
{
  startDaemon();
  (void)debug("test", "errlog shutdown");
  ASSERT_TRUE(eventually([&] { return kill(daemon, 0) != 0; })) << node->readVar("brixd.out");
  const std::string said = node->readVar("brixd.out") + node->readVar("brixd.err");
  EXPECT_NE(said.find("brixd is shutting down.\n"), std::string::npos) << said;
  EXPECT_NE(said.find("Reason for shutdown: LOGSHUTDOWN called"), std::string::npos) << said;
}

// "test" alone: the complaint, the help and the unrecognized line; with a
// question mark only the help; the help's own "competingLeaders" is no
// command.
TEST_F(RuntimeTest, TheDebugCommandsTestHelp)
{
  startDaemon();
  RunResult help = debug("test", "?");
  EXPECT_EQ(help.rc, 0);
  ASSERT_EQ(help.out.rfind("test commands:\n  test errlog (generic|specific|pair|shutdown|traceback)\n", 0), 0u)
      << help.out;
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 56) << help.out;
  const std::string end = "  test fileset sgName command [filesetId] [snapId]\n  test sgcmd sgName command\n";
  EXPECT_EQ(help.out.substr(help.out.size() - end.size()), end);
  RunResult bare = debug("test");
  EXPECT_EQ(bare.rc, 22);
  EXPECT_EQ(bare.out, "invalid test command.\n" + help.out + "Unrecognized command: test \n");
  RunResult leaders = debug("test", "competingLeaders");
  EXPECT_EQ(leaders.out, "invalid test command.\n" + help.out + "Unrecognized command: test competingLeaders\n");
}

// After "resetstats" the dumps say when their statistics were reset.
TEST_F(RuntimeTest, ResetStatsMarksTheDumps)
{
  startDaemon();
  EXPECT_TRUE(debug("dump", "pgalloc").contains("[statistics never reset]\n"));
  RunResult reset = debug("resetstats");
  EXPECT_EQ(reset.rc, 0) << reset.out;
  EXPECT_EQ(reset.out, "");
  RunResult d = debug("dump", "pgalloc");
  EXPECT_TRUE(d.contains("[statistics last reset at ")) << d.out;
  EXPECT_EQ(kill(daemon, 0), 0);
}

// The test tools' form: the words in the request's routing text, run
// with no connection, printing into the daemon's own output.
TEST_F(RuntimeTest, TheDebugWordsOfARoutingTextRunOnTheDaemonsOutput)
{
  startDaemon();
  RunResult r = node->exec("sh -c 'timeout 60 " + TestNode::bin("msgtool") + " debug test trigger noSuchPoint 2'");
  EXPECT_TRUE(r.contains("sent rc=0")) << r.out;
  EXPECT_TRUE(eventually([&] {
    return node->readVar("brixd.out").find("No trigger point named 'noSuchPoint' was found\n") != std::string::npos;
  })) << node->readVar("brixd.out");
  r = node->exec("sh -c 'timeout 60 " + TestNode::bin("msgtool") + " debug frob nicate'");
  EXPECT_TRUE(eventually([&] {
    return node->readVar("brixd.out").find("Unrecognized command: frob nicate\n") != std::string::npos;
  })) << node->readVar("brixd.out");
  EXPECT_EQ(kill(daemon, 0), 0);
}
