// The host, the module and the control device, end to end: a real cxihost
// in its own namespaces, real clients through the daemon's transport.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <chrono>

#include "tests/support/TestNode.h"

namespace {

class HostTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("host");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
  }
  void TearDown() override { node.reset(); }

  std::unique_ptr<TestNode> node;
};

// Tests that only read the host's state or make calls that change nothing
// share one node.
class HostReadTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = TestNode::shared("hostread");
    ASSERT_NE(node, nullptr);
  }

  TestNode *node = nullptr;
};

TEST_F(HostTest, ModuleLoadsConfiguresAndUnloadsInBothBuilds)
{
  for (const char *so : {"libbrix.so", "libbrix-noinline.so"})
  {
    SCOPED_TRACE(so);
    if (node->status("module") != "-")
    {
      ASSERT_EQ(node->admin("unload").rc, 0);
    }
    EXPECT_EQ(node->status("brixInitState"), "-1");
    EXPECT_EQ(node->status("kova_ops"), "0");
    EXPECT_EQ(node->status("ss_ioctl_op"), "0");

    RunResult r = node->admin(std::string("load ") + TestNode::lib(so));
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(node->status("brixInitState"), "3");
    EXPECT_EQ(node->status("kova_ops"), "63");
    EXPECT_EQ(node->status("ss_ioctl_op"), "31");
    EXPECT_EQ(node->status("ss_ioctl_slots"),
              "0 1 2 3 7 8 9 13 14 15 17 18 19 31 32 34 35 42 45 48 51 52 60 64 70 72 87 91 93 94 119");

    // Loading twice is refused; unloading and loading again works.
    EXPECT_NE(node->admin(std::string("load ") + TestNode::lib(so)).rc, 0);
    ASSERT_EQ(node->admin("unload").rc, 0);
    EXPECT_EQ(node->status("module"), "-");
    ASSERT_EQ(node->admin(std::string("load ") + TestNode::lib(so)).rc, 0);
    EXPECT_EQ(node->status("brixInitState"), "3");
  }
}

TEST_F(HostTest, ConfigureEntryStates)
{
  // An unknown configure command is refused and changes nothing.
  EXPECT_TRUE(node->admin("configure 3").contains("result 22, state 3"));
  // Terminate, terminate again at state 0, initialise again.
  EXPECT_TRUE(node->admin("configure 2").contains("result 0, state 0"));
  EXPECT_TRUE(node->admin("configure 2").contains("result 0, state 0"));
  EXPECT_TRUE(node->admin("configure 1").contains("result 0, state 3"));
}

TEST_F(HostTest, FailedInitialisationUndoesEverything)
{
  ASSERT_EQ(node->admin("unload").rc, 0);
  ASSERT_EQ(node->admin("fault cxiInitVFS 12").rc, 0);
  RunResult r = node->admin(std::string("load ") + TestNode::lib("libbrix.so"));
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.contains("error 12")) << r.out;
  EXPECT_EQ(node->status("module"), "-");
  EXPECT_EQ(node->status("brixInitState"), "-1");
  EXPECT_EQ(node->status("kova_ops"), "0");

  // A layer that is not ready: the load fails and both tables are empty.
  ASSERT_EQ(node->admin("fault cxiInitVFS 0").rc, 0);
  ASSERT_EQ(node->admin("fault kova_init 5").rc, 0);
  EXPECT_NE(node->admin(std::string("load ") + TestNode::lib("libbrix.so")).rc, 0);
  EXPECT_EQ(node->status("kova_ops"), "0");
  EXPECT_EQ(node->status("ss_ioctl_op"), "0");

  ASSERT_EQ(node->admin("fault kova_init 0").rc, 0);
  EXPECT_EQ(node->admin(std::string("load ") + TestNode::lib("libbrix.so")).rc, 0);
  EXPECT_EQ(node->status("brixInitState"), "3");
}

TEST_F(HostReadTest, SymbolTableOfConfigureStepOne)
{
  RunResult r = node->admin("symbols");
  ASSERT_EQ(r.rc, 0);
  const char *expected[] = {"TraceFlags", "DaemonPID", "SessionId", "myNodeAddr", "multiNode",
                            "CanMapShrSeg", "NeedToUnmap", "SegHoldCount", "mount_list",
                            "AddrSpace", "kxMapping", "kxMappingCou", "mounts_lock",
                            "SegmentLock", "nfs_lock", "ArchInfo", "AssertedTh", "mem_pool",
                            "buildDate", "buildTime"};
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // "ok symbols"
  for (int i = 0; i < 20; i++)
  {
    ASSERT_TRUE(std::getline(in, line)) << "entry " << i;
    std::istringstream l(line);
    int idx, terminated;
    std::string name;
    l >> idx >> name >> terminated;
    EXPECT_EQ(idx, i);
    EXPECT_EQ(name, expected[i]);
    // Names of 12 characters or more keep no terminator.
    EXPECT_EQ(terminated, name.size() < 12 ? 1 : 0) << name;
  }
}

struct HostCase
{
  const char *args;
  const char *expect;
};

TEST_F(HostReadTest, DispatcherAnswers)
{
  const HostCase cases[] = {
    {"call 0", "result=-1 errno=0"},
    {"call 124", "result=-1 errno=0"},
    {"call 0xFFFF", "result=-1 errno=0"},
    {"block 22", "result=-1 errno=0"},
    {"call 37", "result=-1 errno=0"},
    {"call 43", "result=-1 errno=0"},
    {"call 67", "result=-1 errno=0"},
    {"call 99", "result=-1 errno=0"},
    {"call 91", "result=0 errno=0"},   // the direct slot
    {"block 91", "result=0 errno=0"},  // through the dispatcher
    {"call 85", "result=-1 errno=0"},
    {"badblock 91", "result=14 errno=0"},
    {"badblock 4", "result=14 errno=0"},
    {"call 29 0", "result=14 errno=0"},  // answered by the layer
  };
  for (const HostCase &c : cases)
  {
    RunResult r = node->kxclient(c.args);
    EXPECT_TRUE(r.contains(c.expect)) << c.args << ": " << r.out;
  }
}

// The host leads a session of its own: it is scheduled as itself, not in
// one group with the program that started the node (whose other work took
// half the processors from its FUSE workers on a busy machine), and its
// starter's signals to its own group do not reach it.
TEST_F(HostReadTest, TheHostLeadsASessionOfItsOwn)
{
  std::ifstream pidFile(TestNode::runDir() + "/" + node->name() + "/host.pid");
  int pid = 0;
  ASSERT_TRUE(pidFile >> pid);
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  ASSERT_TRUE(std::getline(statFile, stat));
  // After the name in parentheses: state, parent, group, session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  int parent = 0, group = 0, session = 0;
  ASSERT_TRUE(fields >> state >> parent >> group >> session) << stat;
  EXPECT_EQ(session, pid) << stat;
  EXPECT_EQ(group, pid) << stat;
}

TEST_F(HostReadTest, ThreadIdsAreSmallAndPerCaller)
{
  // Command 119 is the layer's own: each calling thread has an id in 1..32767.
  RunResult r = node->kxclient("call 119");
  int id = atoi(r.out.c_str() + r.out.find('=') + 1);
  EXPECT_GE(id, 1) << r.out;
  EXPECT_LE(id, 32767);
}

TEST_F(HostTest, SmallControlCommands)
{
  const HostCase cases[] = {
    // Command 34's table is checked against the module's (KxModuleTest).
    {"call 34 22", "result=-1 errno=22"},
    {"block 61 3", "result=22 errno=0"},          // enable and disable together
    {"block 61 8 0 787", "result=7 errno=0"},     // statistics buffer too short
    {"block 61 5", "result=0 errno=0"},
    {"block 61 2", "result=0 errno=0"},
    {"block 61 32", "result=0 errno=0"},          // the debug hook
    {"block 95 0 2", "result=0 errno=0"},
    {"--as-nobody block 95 0 2", "result=-1 errno=1"},
    {"call 18 0", "result=-1 errno=14"},          // no node address to copy in
    {"--as-nobody call 18 0", "result=-1 errno=1"},
    {"block 28 5 0", "result=14 errno=0"},
    {"--as-nobody block 28 5 0", "result=1 errno=0"},
    {"call 60 0", "result=0 errno=0"},
    {"--as-nobody call 60 0", "result=1 errno=0"},
    {"call 15 1", "result=0 errno=0"},
    {"--as-nobody call 15 0", "result=-1 errno=1"},
    {"block 30 101 0 0 0", "result=22 errno=0"},  // no device id
    {"block 46 0 0", "result=22 errno=0"},
    {"call 64 0", "result=22 errno=0"},
    {"block 65 0 0", "result=22 errno=0"},
    {"block 65 101 0", "result=2 errno=0"},      // no such mount
    {"block 66 101 0 0", "result=2 errno=0"},
    {"block 92 0 0", "result=307 errno=0"},      // no segment to hold
    {"block 115", "result=0 errno=0"},
    {"block 116", "result=0 errno=0"},
    {"--as-nobody block 115", "result=1 errno=0"},
    // The pagers' control (62), settings (63 selector 1) and the flush of
    // mapped pages (68) are the daemon's or root's.
    {"block 62 3 1", "result=22 errno=0"},
    {"block 62 4 0", "result=22 errno=0"},
    {"--as-nobody block 62 0 0", "result=1 errno=0"},
    {"--as-nobody block 62 3 2", "result=1 errno=0"},
    {"--as-nobody block 63 1 0 0 0", "result=1 errno=0"},
    {"--as-nobody block 68 0", "result=1 errno=0"},
    // The pool's statistics: 164 bytes for anyone; a node's mappings only
    // for a node of the table.
    {"block 63 0 0 163 @0", "result=22 errno=0"},
    {"block 63 2 0 164 @0", "result=22 errno=0"},
    {"block 63 1 0 32 @0", "result=22 errno=0"},
    {"block 63 1 0x12345678 32 @0", "result=22 errno=0"},
    {"--as-nobody block 63 0 0 164 @0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0",
     "result=0 errno=0"},
    {"block 62 5 0", "result=22 errno=0"},
    {"block 62 6 0", "result=22 errno=0"},
    {"block 62 7 0", "result=0 errno=0"},
  };
  for (const HostCase &c : cases)
  {
    RunResult r = node->kxclient(c.args);
    EXPECT_TRUE(r.contains(c.expect)) << c.args << ": " << r.out;
  }
  // The statistics end with the queue's length and the pool's settings:
  // a base of 2 pagers, one more per 50 mapped files, the load looked at
  // every 200 requests against an average queue of 75.
  std::string zeros;
  for (int i = 0; i < 41; i++)
    zeros += i == 0 ? "0" : ",0";
  RunResult r = node->kxclient("blockout 63 0 0 164 @" + zeros);
  EXPECT_TRUE(r.contains("result=0 errno=0")) << r.out;
  EXPECT_TRUE(r.contains(",0,2,32,c8,4b\n")) << r.out;
}

TEST_F(HostTest, RecordLockCommandsWithoutMounts)
{
  const HostCase before[] = {
    {"call 14", "result=307 errno=0"},            // no segment to hold
    {"block 49 0", "result=307 errno=0"},         // daemon record locks disabled
    {"block 40 0 0 6 0", "result=14 errno=0"},    // no lock description
    {"block 41 3", "result=22 errno=0"},
    {"block 41 2", "result=0 errno=0"},
    {"block 47 2", "result=0 errno=0"},
    {"--as-nobody block 47 2", "result=1 errno=0"},
    {"--as-nobody block 38 0 0 0 0", "result=-1 errno=0"},
  };
  for (const HostCase &c : before)
    EXPECT_TRUE(node->kxclient(c.args).contains(c.expect)) << c.args;
  ASSERT_TRUE(node->kxclient("mkseg").contains("register=0"));
  // Enabled: the daemon takes and gives back the revoke lock.
  const HostCase after[] = {
    {"call 14", "result=0 errno=0"},
    {"call 15 1", "result=0 errno=0"},
    {"block 49 0", "result=0 errno=0"},
    {"block 50 0", "result=0 errno=0"},
    {"block 50 0", "result=22 errno=0"},          // not held
    {"block 49 0", "result=0 errno=0"},
    {"call 15 0", "result=0 errno=0"},            // disabling lets it go
    {"block 49 0", "result=307 errno=0"},
  };
  for (const HostCase &c : after)
    EXPECT_TRUE(node->kxclient(c.args).contains(c.expect)) << c.args;
}

TEST_F(HostTest, UnknownCommandsAreTraced)
{
  // Trace class 17 at level 300 is clamped to 127 and turns the point on.
  EXPECT_TRUE(node->kxclient("block 21 17 300").contains("result=0 errno=0"));
  EXPECT_TRUE(node->kxclient("call 124").contains("result=-1"));
  RunResult r = node->admin("trace");
  // Hook 0x30240001, one word, no string: the command number.
  EXPECT_TRUE(r.contains("0100243001fa00007c000000")) << r.out;
  EXPECT_TRUE(node->kxclient("--as-nobody block 21 17 3").contains("result=-1 errno=1"));
}

TEST_F(HostReadTest, TimeOfDayIsAnsweredByTheTransport)
{
  // A bad address fails as a copy would; the host never sees the command.
  EXPECT_TRUE(node->kxclient("call 120 0").contains("result=-1 errno=14"));
}

TEST_F(HostTest, UnprivilegedCallers)
{
  const HostCase cases[] = {
    {"--as-nobody block 38 1 2 3 4", "result=-1 errno=0"},
    {"--as-nobody call 1 5", "result=1 errno=0"},
    {"--as-nobody call 13 5", "result=-1 errno=1"},
    {"--as-nobody call 91", "result=0 errno=0"},
  };
  for (const HostCase &c : cases)
  {
    RunResult r = node->kxclient(c.args);
    EXPECT_TRUE(r.contains(c.expect)) << c.args << ": " << r.out;
  }
  // Root registers as the daemon; a second registration is refused while
  // the first is there (one connection, one process).
  RunResult r = node->kxclient("seq '1 100' '1 200' '1 0' '1 200' '1 -2'");
  EXPECT_EQ(r.out, "result=0 errno=0\nresult=16 errno=0\nresult=0 errno=0\n"
                   "result=0 errno=0\nresult=0 errno=0\n");
}

TEST_F(HostTest, RegisteredSessionBlocksUnload)
{
  EXPECT_TRUE(node->kxclient("call 13 5").contains("result=0 errno=0"));
  EXPECT_EQ(node->status("useCount"), "1");
  RunResult r = node->admin("unload");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.contains("error 16")) << r.out;
  EXPECT_EQ(node->status("brixInitState"), "3");
  // The configure entry's own terminate is never reached while in use.
  EXPECT_TRUE(node->admin("configure 2").contains("error 16"));
  EXPECT_TRUE(node->kxclient("call 13 -1").contains("result=0 errno=0"));
  EXPECT_EQ(node->status("useCount"), "0");
  EXPECT_EQ(node->admin("unload").rc, 0);
}

TEST_F(HostTest, InterruptedWaitReturnsFour)
{
  ASSERT_EQ(node->admin("testslot 121 sleep").rc, 0);
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = node->kxclient("interrupt 121 0 200");
  EXPECT_TRUE(r.contains("result=4")) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // Without a signal the same wait ends normally.
  EXPECT_TRUE(node->kxclient("call 121 100").contains("result=0 errno=0"));
  // An interrupt right behind its request, before any proxy runs the
  // request, still ends the minute-long wait: a signal that came first is
  // not lost.  Little-endian frames: kind 1, seq 7, command 121, no flags,
  // argument 60000 ms, then zeros; kind 2 for seq 7.
  std::string request = "01000000" "07000000" "79000000" "00000000" "60ea000000000000" + std::string(96, '0');
  for (int round = 0; round < 5; round++)
  {
    RunResult raced = node->kxclient("raw " + request + " 0200000007000000");
    EXPECT_TRUE(raced.contains("kind=3 result=4 errno=0")) << raced.out;
  }
}

TEST_F(HostTest, DeadDaemonIsCleanedUpOnce)
{
  ASSERT_EQ(node->status("cleanups"), "0");
  // Start a registered client in the background, then kill it hard.
  RunResult r = node->exec("sh -c '" + TestNode::bin("kxclient") +
                           " register-and-wait >/var/brix/reg.out 2>&1 & echo $!'");
  int pid = atoi(r.out.c_str());
  ASSERT_GT(pid, 0);
  // Registered once the client has its answer.
  ASSERT_TRUE(node->varShows("reg.out", "result="));
  ASSERT_TRUE(node->readVar("reg.out").find("result=0") != std::string::npos) << node->readVar("reg.out");
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return node->status("cleanups") == "1"; })) << node->status("cleanups");
  EXPECT_TRUE(eventually([&] { return node->status("clients") == "0"; }));
  // The one death was cleaned up once.
  EXPECT_EQ(node->status("cleanups"), "1");
  std::string died = "process " + std::to_string(pid) + " died";
  EXPECT_EQ(node->hostLog().find(died), node->hostLog().rfind(died));
  // The daemon slot is free again and the host still serves.
  EXPECT_TRUE(node->kxclient("seq '1 300' '1 -2'").contains("result=0 errno=0\nresult=0"));
}

// A node's host log goes on from its earlier hosts: a host started again
// after a kill -9 serves its control device and admin socket once the
// launcher returns, not only some time after (an earlier host's ready line
// is not this one's).
TEST_F(HostTest, AHostStartedAgainAfterAKillServesOnceTheLauncherReturns)
{
  for (int round = 0; round < 3; round++)
  {
    int host = 0;
    std::ifstream(TestNode::runDir() + "/" + node->name() + "/host.pid") >> host;
    ASSERT_GT(host, 0) << round;
    ASSERT_TRUE(node->signalProcess(host, SIGKILL)) << round;
    ASSERT_TRUE(eventually([&] { return kill(host, 0) != 0; })) << round;
    ASSERT_TRUE(node->startHost()) << round;
    EXPECT_TRUE(node->hostAnswers()) << round << ": " << node->hostLog();
    EXPECT_TRUE(node->kxclient("call 91").contains("result=0")) << round << ": " << node->hostLog();
  }
}

TEST_F(HostReadTest, MalformedFramesAreAnsweredWithAnError)
{
  const char *frames[] = {
    "01000000",  // short
    "09000000010000005b000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000",  // unknown kind, full length
    "0100000001000000",  // shorter than a request
  };
  for (const char *f : frames)
  {
    RunResult r = node->kxclient(std::string("raw ") + f);
    EXPECT_TRUE(r.contains("kind=3 result=-1 errno=22")) << f << ": " << r.out;
  }
  std::string longFrame(2 * 200, 'a');
  longFrame.replace(0, 8, "01000000");
  EXPECT_TRUE(node->kxclient("raw " + longFrame).contains("errno=22"));
  EXPECT_EQ(node->admin("status").rc, 0);
  EXPECT_TRUE(node->kxclient("call 91").contains("result=0"));
}

TEST_F(HostReadTest, AdminSocketIsForRootOnly)
{
  RunResult r = node->exec("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                           TestNode::bin("cxiadm") + " status");
  EXPECT_NE(r.rc, 0);
}

TEST(Launcher, NodesAreIsolatedAndJoinedByASwitch)
{
  TestNode a("lna"), b("lnb");
  ASSERT_TRUE(a.start("--net sw" + std::to_string(getpid()) + " --addr 10.201.7.1/24"));
  ASSERT_TRUE(b.start("--net sw" + std::to_string(getpid()) + " --addr 10.201.7.2/24"));
  EXPECT_EQ(a.exec("hostname").out, a.name() + "\n");
  EXPECT_EQ(a.exec("sh -c 'echo x > /var/brix/marker'").rc, 0);
  EXPECT_NE(b.exec("test -e /var/brix/marker").rc, 0);
  EXPECT_EQ(a.exec("ping -c 1 -W 2 10.201.7.2").rc, 0) << a.exec("ip addr").out;
  // Each node has its own /dev with the trace FIFO.
  EXPECT_EQ(a.exec("test -p /dev/trace0").rc, 0);
  // And its own host id, over the machine's /etc, whose files it still sees.
  std::string idA = a.exec("hostid").out, idB = b.exec("hostid").out;
  EXPECT_NE(idA, idB);
  EXPECT_NE(idA, runCommand("hostid").out);
  EXPECT_EQ(a.exec("stat -c %s /etc/hostid").out, "4\n");
  EXPECT_EQ(a.exec("cat /etc/passwd").out, runCommand("cat /etc/passwd").out);
  ASSERT_TRUE(a.startHost());
  EXPECT_EQ(a.exec("test -S /dev/ss0").rc, 0);
  EXPECT_NE(b.exec("test -S /dev/ss0").rc, 0);
}

// A process that stands for a test process: the owner of a node.
pid_t startOwner()
{
  pid_t pid = -1;
  const char *argv[] = {"sleep", "600", nullptr};
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
    return -1;
  return pid;
}

bool listed(const std::string &name)
{
  std::string out = runCommand(TestNode::launcher() + " list").out;
  return ("\n" + out).find("\n" + name + "\n") != std::string::npos;
}

TEST(Launcher, ANodeEndsWithItsOwnerHoweverTheOwnerEnds)
{
  pid_t owner = startOwner();
  ASSERT_GT(owner, 0);
  std::string name = "lnowner-" + std::to_string(getpid());
  ASSERT_EQ(runCommand(TestNode::launcher() + " start " + name + " --owner " + std::to_string(owner)).rc, 0);
  RunResult h = runCommand(TestNode::launcher() + " host " + name);
  ASSERT_EQ(h.rc, 0) << h.out;
  int holder = atoi(runCommand(TestNode::launcher() + " pid " + name).out.c_str());
  ASSERT_GT(holder, 0);
  std::ifstream hostPid(TestNode::runDir() + "/" + name + "/host.pid");
  int host = -1;
  hostPid >> host;
  ASSERT_GT(host, 0);
  EXPECT_TRUE(listed(name));

  // As a time-out ends a test: killed, then reaped by its parent.
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !listed(name); }));
  EXPECT_TRUE(eventually([&] { return kill(holder, 0) != 0 && kill(host, 0) != 0; }));
  runCommand(TestNode::launcher() + " stop " + name);
}

TEST(Launcher, ASweepStopsOnlyTheNodesOfEndedOwners)
{
  // One node whose owner has ended (its watcher is not there: the node
  // was started without one and given the ended owner afterwards), one
  // of a live owner (this test) and one without an owner.
  pid_t ended = startOwner();
  ASSERT_GT(ended, 0);
  std::ifstream stat("/proc/" + std::to_string(ended) + "/stat");
  std::string statLine;
  std::getline(stat, statLine);
  kill(ended, SIGKILL);
  waitpid(ended, nullptr, 0);
  std::istringstream fields(statLine.substr(statLine.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;)
    f.push_back(w);
  ASSERT_GT(f.size(), 19u);

  std::string left = "lnleft-" + std::to_string(getpid());
  std::string free = "lnfree-" + std::to_string(getpid());
  ASSERT_EQ(runCommand(TestNode::launcher() + " start " + left).rc, 0);
  ASSERT_EQ(runCommand(TestNode::launcher() + " start " + free).rc, 0);
  std::ofstream(TestNode::runDir() + "/" + left + "/owner") << ended << " " << f[19] << "\n";
  TestNode mine("lnmine");
  ASSERT_TRUE(mine.start());

  TestNode::sweep();
  EXPECT_FALSE(listed(left));
  EXPECT_TRUE(listed(free));
  EXPECT_TRUE(listed(mine.name()));
  runCommand(TestNode::launcher() + " stop " + left);
  runCommand(TestNode::launcher() + " stop " + free);
}

// Alive and not a zombie: what a stop must leave of a process.
bool running(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t end = line.rfind(") ");
  return end != std::string::npos && line[end + 2] != 'Z';
}

TEST(Launcher, AStopEndsEveryProcessOfTheNodeAndNoOther)
{
  TestNode node("lnstop");
  ASSERT_TRUE(node.start());
  // A process of the node in a session of its own, and one outside that
  // a stale host.pid names.
  RunResult r = node.exec("sh -c 'setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!'");
  const pid_t inside = atoi(r.out.c_str());
  ASSERT_GT(inside, 0) << r.out;
  pid_t outside = startOwner();
  ASSERT_GT(outside, 0);
  std::ofstream(TestNode::runDir() + "/" + node.name() + "/host.pid") << outside << "\n";
  ASSERT_TRUE(running(inside));

  node.stop();
  EXPECT_TRUE(eventually([&] { return !running(inside); }));
  EXPECT_TRUE(running(outside));
  kill(outside, SIGKILL);
  waitpid(outside, nullptr, 0);
  if (running(inside))
    kill(inside, SIGKILL);
}

// A program run in a node without a shell: its output and errors, its
// status, its working directory the node's root.
TEST(Launcher, ProgramsRunInANodeAsTheShellWouldRunThem)
{
  TestNode node("lnexec");
  ASSERT_TRUE(node.start());
  struct Case
  {
    std::vector<std::string> argv;
    int rc;
    std::string out;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n"},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
      {{"pwd"}, 0, "/\n"},
      {{"hostname"}, 0, node.name() + "\n"},
      {{"cat", "/var/brix/marker"}, 0, "in the node\n"},
  };
  ASSERT_TRUE(node.writeVar("marker", "in the node\n"));
  for (const Case &c : cases)
  {
    RunResult r = node.execArgv(c.argv);
    EXPECT_EQ(r.rc, c.rc) << c.argv.back() << ": " << r.out;
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
  // No such program: the status a shell gives.
  EXPECT_EQ(node.execArgv({"/nonexistent/program"}).rc, 127);
  // The same through exec, with and without a shell.
  EXPECT_EQ(node.exec("cat /var/brix/marker").out, "in the node\n");
  EXPECT_EQ(node.exec("cat /var/brix/marker | wc -l").out, "1\n");
}

}  // namespace
