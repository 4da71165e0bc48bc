// The module's daemon-facing control commands end to end: registration,
// the build stamp, trace levels, statistics, local stripe-group ids, sizes,
// the mount catalog without mounts, quiesce, the ready question, and what
// the host does when the registered daemon dies or leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <string>

#include "tests/support/MbDaemonTest.h"
#include "qx/kernext/kxStructSizes.h"
#include "qx/tasking/SharedSeg.h"
#include "tests/support/TestNode.h"

namespace {

struct ModuleCase
{
  const char *args;
  const char *expect;
};

class KxModuleTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    own = std::make_unique<TestNode>("kxm");
    node = own.get();
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
  }
  void TearDown() override { own.reset(); }

  std::string kx(const std::string &args) { return node->kxclient(args).out; }
  std::string hook(const std::string &args) { return node->admin("hook " + args).out; }
  std::string daemon(const std::string &key) { return field(hook("daemon"), key); }
  // Writes a 32-bit word of the segment's root record.
  void pokeSeg(size_t offset, long value)
  {
    unsigned long base = strtoul(field(hook("seg"), "base").c_str(), nullptr, 0);
    ASSERT_NE(base, 0ul);
    char a[64];
    snprintf(a, sizeof a, "poke 0x%lx %ld", base + offset, value);
    ASSERT_EQ(hook(a).rfind("ok", 0), 0u);
  }
  // Starts a client that registers itself as the daemon and stays; its pid.
  int startRegistered(const std::string &out)
  {
    RunResult r = node->exec("sh -c '" + TestNode::bin("kxclient") + " register-and-wait >" + out +
                             " 2>&1 & echo $!'");
    int pid = atoi(r.out.c_str());
    std::string rel = out.substr(std::string("/var/brix/").size());
    EXPECT_TRUE(node->varShows(rel, "result="));
    EXPECT_TRUE(node->readVar(rel).find("result=0 errno=0") != std::string::npos) << node->readVar(rel);
    return pid;
  }
  // The host's count of clean-ups run for ended daemons, once it reads `n`
  // (or the limit has passed).
  std::string waitCleanups(const std::string &n)
  {
    eventually([&] { return node->status("cleanups") == n; });
    return node->status("cleanups");
  }
  static bool gone(int pid)
  {
    return eventually([&] { return kill(pid, 0) != 0; });
  }
  void runCases(const ModuleCase *cases, size_t n)
  {
    for (size_t k = 0; k < n; k++)
    {
      std::string out = kx(cases[k].args);
      EXPECT_NE(out.find(cases[k].expect), std::string::npos) << cases[k].args << ": " << out;
    }
  }

  std::unique_ptr<TestNode> own;
  TestNode *node = nullptr;
};

// Tests whose calls change nothing share one node.
class KxModuleReadTest : public KxModuleTest
{
 protected:
  void SetUp() override
  {
    node = TestNode::shared("kxmread");
    ASSERT_NE(node, nullptr);
  }
};

TEST_F(KxModuleTest, OneDaemonAtATimeAndOnlyRootRegisters)
{
  EXPECT_EQ(kx("seq '1 100' '1 100' '1 -2' '1 200' '1 -2'"),
            "result=0 errno=0\nresult=16 errno=0\nresult=0 errno=0\nresult=0 errno=0\n"
            "result=0 errno=0\n");
  EXPECT_EQ(kx("--as-nobody call 1 100"), "result=1 errno=0\n");
  EXPECT_EQ(kx("--as-nobody call 1 -2"), "result=1 errno=0\n");
  EXPECT_EQ(daemon("pid"), "-2");
}

// The no-op command reads the counts of the calls that reached the module;
// only root resets them.
TEST_F(KxModuleTest, CallCountersCountWhatReachesTheModuleAndOnlyRootResetsThem)
{
  EXPECT_EQ(kx("block 91 1 0"), "result=0 errno=0\n");
  EXPECT_EQ(kx("block 91 0 34"), "result=0 errno=0\n");
  EXPECT_EQ(kx("seq '34 0' '34 1'"), "result=" + std::to_string(kxStructSizes[0]) + " errno=0\nresult=" +
                                         std::to_string(kxStructSizes[1]) + " errno=0\n");
  EXPECT_EQ(kx("block 91 0 34"), "result=2 errno=0\n");
  EXPECT_EQ(kx("--as-nobody block 91 1 0"), "result=1 errno=0\n");
  EXPECT_EQ(kx("block 91 0 34"), "result=2 errno=0\n");
  // Beyond the last call there is no count: the module's own answer.
  EXPECT_EQ(kx("block 91 0 123"), "result=0 errno=0\n");
}

TEST_F(KxModuleReadTest, BuildStampMustMatchToTheLastCharacter)
{
  EXPECT_EQ(kx("buildtime same"), "result=0 errno=0\n");
  EXPECT_EQ(kx("buildtime time"), "result=22 errno=0\n");
  EXPECT_EQ(kx("buildtime date"), "result=22 errno=0\n");
}

TEST_F(KxModuleTest, TraceLevelsAreClampedAndAllOffFlushes)
{
  auto flushes = [&] { return atoi(node->status("traceFlushes").c_str()); };
  ASSERT_EQ(node->status("traceLevels"), "");
  int before = flushes();
  // A class beyond the 54 changes nothing.
  EXPECT_EQ(kx("block 21 60 5"), "result=0 errno=0\n");
  EXPECT_EQ(node->status("traceLevels"), "");
  EXPECT_EQ(kx("block 21 3 300"), "result=0 errno=0\n");
  EXPECT_EQ(node->status("traceLevels"), "3=127");
  EXPECT_EQ(kx("block 21 53 1"), "result=0 errno=0\n");
  EXPECT_EQ(node->status("traceLevels"), "3=127 53=1");
  int whileOn = flushes();
  // While one class stays on, nothing is flushed.
  EXPECT_EQ(kx("block 21 3 -4"), "result=0 errno=0\n");
  EXPECT_EQ(node->status("traceLevels"), "53=1");
  EXPECT_EQ(flushes(), whileOn);
  EXPECT_EQ(kx("block 21 53 0"), "result=0 errno=0\n");
  EXPECT_EQ(node->status("traceLevels"), "");
  EXPECT_EQ(flushes(), whileOn + 1);
  EXPECT_GE(whileOn, before + 1);  // (60, 5) left every level at 0
  EXPECT_EQ(kx("--as-nobody block 21 3 5"), "result=-1 errno=1\n");
  EXPECT_EQ(node->status("traceLevels"), "");
}

TEST_F(KxModuleTest, StatisticsControlCopiesTheWholeRecord)
{
  const ModuleCase cases[] = {
    {"vfsstats 3 788", "result=22 written=0 "},
    {"vfsstats 8 787", "result=7 written=0 "},
    {"vfsstats 0 0", "result=0 written=0 "},
    {"vfsstats 16 0", "result=0 written=0 "},  // the debug hook
    {"vfsstats 8 788", "result=0 written=788 enabled=0 start=0 stop=0"},
    {"vfsstats 1 0", "result=0 written=0 "},
    {"vfsstats 8 2000", "result=0 written=788 enabled=1 "},
  };
  runCases(cases, sizeof cases / sizeof cases[0]);
  std::string on = kx("vfsstats 8 788");
  EXPECT_NE(field(on, "start"), "0") << on;
  EXPECT_EQ(field(on, "stop"), "0") << on;
  // Disabling stamps the stop time; enabling again starts afresh.
  std::string off = kx("vfsstats 10 788");
  EXPECT_EQ(field(off, "enabled"), "0") << off;
  EXPECT_NE(field(off, "stop"), "0") << off;
  std::string again = kx("vfsstats 9 788");
  EXPECT_EQ(field(again, "enabled"), "1") << again;
  EXPECT_EQ(field(again, "stop"), "0") << again;
}

TEST_F(KxModuleTest, LocalStripeGroupIdsCountOnWithoutMounts)
{
  EXPECT_EQ(kx("sgid fs1 0 0 3"), "result=1 errno=0\nresult=2 errno=0\nresult=3 errno=0\n");
  EXPECT_EQ(kx("sgid /dev/fs1 7 9 1"), "result=4 errno=0\n");
  // 266 characters fit the path with "/dev/" in front; 267 do not.
  EXPECT_EQ(kx("sgid " + std::string(266, 'n') + " 0 0 1"), "result=5 errno=0\n");
  EXPECT_EQ(kx("sgid " + std::string(267, 'n') + " 0 0 1"), "result=-1 errno=36\n");
  EXPECT_EQ(kx("--as-nobody sgid fs1 0 0 1"), "result=-1 errno=1\n");
  // No name to copy.
  EXPECT_EQ(kx("block 24 0 0"), "result=14 errno=0\n");
  EXPECT_EQ(kx("sgid fs2 0 0 1"), "result=6 errno=0\n");
}

TEST_F(KxModuleReadTest, StructureSizesAsTheModuleWasBuilt)
{
  for (int i = 0; i < KX_STRUCT_SIZES; i++)
    EXPECT_EQ(kx("call 34 " + std::to_string(i)), "result=" + std::to_string(kxStructSizes[i]) + " errno=0\n")
      << "index " << i;
  EXPECT_EQ(kx("call 34 22"), "result=-1 errno=22\n");
  EXPECT_EQ(kx("call 34 -1"), "result=-1 errno=22\n");
}

TEST_F(KxModuleTest, EmptyCatalog)
{
  const ModuleCase cases[] = {
    {"mounts", "result=0 count=0 written=132\n"},
    {"block 65 0 0", "result=22 errno=0"},
    {"block 65 100 0", "result=2 errno=0"},
    {"block 46 0 0", "result=22 errno=0"},
    {"block 66 100 0 0", "result=2 errno=0"},
    {"block 92 0 0", "result=307 errno=0"},  // no segment to hold
    {"--as-nobody mounts", "result=1 count=-1431655766 written=0\n"},
    {"--as-nobody block 46 0 0", "result=1 errno=0"},
    {"--as-nobody block 66 100 0 0", "result=1 errno=0"},
  };
  runCases(cases, sizeof cases / sizeof cases[0]);
  ASSERT_TRUE(kx("mkseg").find("register=0") != std::string::npos);
  const ModuleCase withSegment[] = {
    {"block 92 0 0", "result=22 errno=0"},          // no stripe group
    {"block 92 0x90001000 32", "result=22 errno=0"},  // no such slot
    {"block 92 0x90001000 0", "result=2 errno=0"},  // no mount of that stripe group
    {"--as-nobody block 92 0x90001000 0", "result=1 errno=0"},
  };
  runCases(withSegment, sizeof withSegment / sizeof withSegment[0]);
  EXPECT_EQ(daemon("holds"), "0");
}

TEST_F(KxModuleReadTest, RecordLockCommandsRefuseOthers)
{
  const ModuleCase cases[] = {
    {"--as-nobody call 14", "result=1 errno=0"},
    {"--as-nobody block 49 0", "result=1 errno=0"},
    {"--as-nobody block 50 0", "result=1 errno=0"},
    {"--as-nobody call 15 1", "result=-1 errno=1"},
  };
  runCases(cases, sizeof cases / sizeof cases[0]);
}

// The daemon's requests on kernel nodes and the NFS open cache check their
// callers and copy their arguments in themselves (the work behind them:
// kxdaemoncmds_e2e_test).  A flush of mapped pages (68) checks its request
// before it looks for the file system, which is not mounted.
TEST_F(KxModuleTest, KernelNodeAndNFSCommandsRefuseOthers)
{
  const ModuleCase cases[] = {
    {"--as-nobody block 69 0 0 0", "result=1 errno=0"},
    {"--as-nobody block 75 0 0", "result=-1 errno=0"},  // no errno for this one
    {"--as-nobody call 93", "result=1 errno=0"},
    {"--as-nobody block 100 0 0", "result=1 errno=0"},
    {"block 69 0 0 0", "result=14 errno=0"},  // no file id to copy
    {"block 69 0 0x10 0", "result=14 errno=0"},
    {"block 75 0 0", "result=307 errno=0"},  // no daemon segment to read the file from
    {"block 100 0 0", "result=22 errno=0"},   // no reason given
    {"--as-nobody block 68 0", "result=1 errno=0"},
    {"block 68 0", "result=14 errno=0"},
    {"block 68 @17,34,5,1,0,0,0,0,0,4095,0,0", "result=2 errno=0"},  // no such file system
    {"block 68 @17,34,5,1,0,0,0,0,0,4095,0,4", "result=2 errno=0"},   // option 4: not without a page-in
    {"block 68 @17,34,5,1,0,0,0,0,0,4095,0,5", "result=22 errno=0"},  // no such option
    {"block 68 @17,34,5,1,0,0,0,4096,0,4095,0,0", "result=22 errno=0"},  // last below first
    {"block 68 @17,34,5,1,0,0,0,0,1,4095,0,0", "result=22 errno=0"},
  };
  runCases(cases, sizeof cases / sizeof cases[0]);

  // The services no command reaches, on a kernel thread: no mount 100 to
  // wait for; no socket operation completes in this layer; the time of day
  // as an on-disk value (big-endian seconds, then nanoseconds).
  EXPECT_EQ(hook("vfsuse 100"), "ok rc 2\n");
  EXPECT_EQ(hook("sockdeque 5"), "ok taken 0 first -1 second 0x5a5a5a5a\n");
  EXPECT_EQ(hook("sockdeque 0"), "ok taken 0 first 1515870810 second 0x5a5a5a5a\n");
  // Arguments that no entry of the name takes, or a name the table does
  // not have: 22 and the usage.
  EXPECT_EQ(hook("sockdeque"), "error 22 usage: sockdeque COUNT\n");
  EXPECT_EQ(hook("elog bogus"), "error 22 usage: elog gen FILE LINE RC REASON TAG DATA EXPR [COUNT]; "
                                "elog spec ID FORMAT ARG...; elog tag\n");
  EXPECT_EQ(hook("nosuchhook").rfind("error 22 usage: gate N open|close; pud PAGES MS|gN; ", 0), 0u);
  std::istringstream in(hook("inodetime").substr(3));
  unsigned long b[8];
  for (unsigned long &v : b)
    in >> v;
  unsigned long secs = b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
  unsigned long nsecs = b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7];
  EXPECT_LE(static_cast<long>(secs) - static_cast<long>(time(nullptr)), 1);
  EXPECT_GE(static_cast<long>(secs) - static_cast<long>(time(nullptr)), -60);
  EXPECT_LT(nsecs, 1000000000ul);
}

TEST_F(KxModuleTest, QuiesceWithoutMounts)
{
  const ModuleCase noSegment[] = {
    {"--as-nobody block 110 0x90001000", "result=1 errno=0"},
    {"--as-nobody block 111 0x90001000", "result=1 errno=0"},
    {"block 110 0x90001000", "result=307 errno=0"},
    {"block 111 0x90001000", "result=307 errno=0"},
  };
  runCases(noSegment, sizeof noSegment / sizeof noSegment[0]);
  ASSERT_TRUE(kx("mkseg").find("register=0") != std::string::npos);
  // No stripe group exists without a mount: nothing to quiesce or resume.
  const ModuleCase withSegment[] = {
    {"block 110 0x90001000", "result=22 errno=0"},
    {"block 111 0x90001000", "result=22 errno=0"},
    {"block 110 0", "result=22 errno=0"},
    {"--as-nobody block 110 0x90001000", "result=1 errno=0"},
    // Clean-up of the quiesce state with nothing parked.
    {"call 15 0", "result=0 errno=0"},
  };
  runCases(withSegment, sizeof withSegment / sizeof withSegment[0]);
  EXPECT_EQ(daemon("holds"), "0");
}

TEST_F(KxModuleTest, IOSwitchIsRootOnly)
{
  EXPECT_EQ(daemon("io"), "0");
  EXPECT_EQ(kx("call 8 1"), "result=0 errno=0\n");
  EXPECT_EQ(daemon("io"), "1");
  EXPECT_EQ(kx("--as-nobody call 8 0"), "result=1 errno=0\n");
  EXPECT_EQ(daemon("io"), "1");
  EXPECT_EQ(kx("call 8 0"), "result=0 errno=0\n");
  EXPECT_EQ(daemon("io"), "0");
}

TEST_F(KxModuleTest, ReadyOnlyWhileTheRegisteredSegmentSaysSo)
{
  EXPECT_EQ(daemon("ready"), "1");
  ASSERT_TRUE(kx("mkseg").find("register=0") != std::string::npos);
  pokeSeg(offsetof(SharedSeg, ready), 1);
  // No daemon registered: not ready, whatever the segment says.
  EXPECT_EQ(daemon("ready"), "1");
  int pid = startRegistered("/var/brix/reg.out");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(daemon("ready"), "0");
  EXPECT_EQ(daemon("remap"), "0");
  pokeSeg(offsetof(SharedSeg, enableUIDremap), 1);
  EXPECT_EQ(daemon("remap"), "1");
  pokeSeg(offsetof(SharedSeg, ready), 0);
  EXPECT_EQ(daemon("ready"), "1");
  pokeSeg(offsetof(SharedSeg, ready), 1);
  EXPECT_EQ(daemon("ready"), "0");
  // The daemon takes its segment back: no longer ready, whatever the word.
  EXPECT_EQ(kx("call 32 0"), "result=0 errno=0\n");
  EXPECT_EQ(daemon("ready"), "1");
  kill(pid, SIGKILL);
}

TEST_F(KxModuleTest, NormalUnregistrationLetsTheModuleGo)
{
  ASSERT_TRUE(kx("mkseg").find("register=0") != std::string::npos);
  EXPECT_EQ(kx("call 13 5"), "result=0 errno=0\n");
  EXPECT_EQ(node->status("useCount"), "1");
  EXPECT_EQ(field(hook("hold 0"), "hold"), "0");
  EXPECT_NE(node->admin("unload").rc, 0);
  // The daemon's way out: registration, session and segment given back.
  EXPECT_EQ(kx("seq '1 100' '1 -2' '13 -1' '32 0'"),
            "result=0 errno=0\nresult=0 errno=0\nresult=0 errno=0\nresult=0 errno=0\n");
  std::string d = hook("daemon");
  EXPECT_EQ(field(d, "pid"), "-2") << d;
  EXPECT_EQ(field(d, "session"), "-1") << d;
  EXPECT_EQ(field(d, "holds"), "0") << d;
  EXPECT_EQ(field(hook("seg"), "canmap"), "0");
  EXPECT_EQ(field(hook("hold 0"), "hold"), "307");
  EXPECT_EQ(node->status("useCount"), "0");
  RunResult r = node->admin("unload");
  EXPECT_EQ(r.rc, 0) << r.out;
}

TEST_F(KxModuleTest, OnlyTheRegisteredDaemonsEndRunsTheCleanUp)
{
  int first = startRegistered("/var/brix/first.out");
  ASSERT_GT(first, 0);
  // Root takes the registration away; another process registers.
  EXPECT_EQ(kx("call 1 -2"), "result=0 errno=0\n");
  int second = startRegistered("/var/brix/second.out");
  ASSERT_GT(second, 0);
  EXPECT_EQ(daemon("pid"), std::to_string(second));
  // The first one's end leaves the new daemon registered.
  ASSERT_TRUE(node->signalProcess(first, SIGKILL));
  ASSERT_TRUE(gone(first));
  EXPECT_EQ(daemon("pid"), std::to_string(second));
  ASSERT_EQ(kill(second, SIGKILL), 0);
  EXPECT_EQ(waitCleanups("1"), "1");
  EXPECT_EQ(daemon("pid"), "-2");
  // The host watched the first one's end before the second's: had it run
  // a clean-up for it, that would show by now.
  EXPECT_EQ(node->hostLog().find("process " + std::to_string(first) + " died"), std::string::npos);
  EXPECT_EQ(node->status("cleanups"), "1");
}

TEST_F(KxModuleTest, TheSessionHoldsOneUseThatTheDaemonsDeathGivesBack)
{
  EXPECT_EQ(kx("seq '13 5' '13 6'"), "result=0 errno=0\nresult=0 errno=0\n");
  EXPECT_EQ(node->status("useCount"), "1");
  // Without a session, -1 gives nothing back.
  EXPECT_EQ(kx("seq '13 -1' '13 -1'"), "result=0 errno=0\nresult=0 errno=0\n");
  EXPECT_EQ(node->status("useCount"), "0");

  EXPECT_EQ(kx("call 13 7"), "result=0 errno=0\n");
  int pid = startRegistered("/var/brix/reg.out");
  ASSERT_GT(pid, 0);
  EXPECT_NE(node->admin("unload").rc, 0);
  // The daemon dies without ending its session: the host ends it.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(waitCleanups("1"), "1");
  EXPECT_EQ(daemon("session"), "-1");
  EXPECT_EQ(node->status("useCount"), "0");
  RunResult u = node->admin("unload");
  EXPECT_EQ(u.rc, 0) << u.out;
}

// The test daemon mbtestd: real start-up up to its mailboxes, registered
// with the module; its remapping handlers add fixed offsets.
class KxDaemonTest : public MbDaemonTest
{
 protected:
  KxDaemonTest() : MbDaemonTest("kxd", false) {}
};

TEST_F(KxDaemonTest, RemappingGoesThroughTheDaemon)
{
  startMbTestd();
  const struct
  {
    const char *args, *expect;
  } cases[] = {
    // Only the ids asked for come back, although the reply carries both.
    {"remapids 1 5 0 7", "ok rc 0 uid 1005 gid 7\n"},
    {"remapids 0 5 1 7", "ok rc 0 uid 5 gid 2007\n"},
    {"remapids 1 5 1 7", "ok rc 0 uid 1005 gid 2007\n"},
    // The record comes back with the daemon's group count.
    {"remapcred 10 20 0", "ok rc 0 uid 1010 gid 2020 ngroups 1 first 4242 last 4242\n"},
    {"remapcred 10 20 3", "ok rc 0 uid 1010 gid 2020 ngroups 4 first 101 last 4242\n"},
    // 32 groups: all 140 bytes travel both ways.
    {"remapcred 10 20 32", "ok rc 0 uid 1010 gid 2020 ngroups 32 first 101 last 132\n"},
    // A process claiming more groups than the record holds is refused,
    // its credential untouched, and the module goes on.
    {"remapcred 10 20 33", "ok rc 22 uid 10 gid 20 ngroups 33 first 100 last 131\n"},
    {"remapcred 10 20 65535", "ok rc 22 uid 10 gid 20 ngroups 65535 first 100 last 131\n"},
    {"remapcred 10 20 1", "ok rc 0 uid 1010 gid 2020 ngroups 2 first 101 last 4242\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hook(c.args), c.expect) << c.args;
  std::string mb = hook("mb");
  EXPECT_EQ(field(mb, "free"), "512,1024,8,8,48,1,3,12") << mb;
  // Without the daemon nothing changes.
  stopMbTestd();
  EXPECT_EQ(hook("remapids 1 5 1 7"), "ok rc 307 uid 5 gid 7\n");
  EXPECT_EQ(hook("remapcred 10 20 3"), "ok rc 307 uid 10 gid 20 ngroups 3 first 100 last 102\n");
}

// The daemon brixd itself, as a single node.
class KxBrixdTest : public KxModuleTest
{
 protected:
  void TearDown() override
  {
    if (node != nullptr)
      node->signalProcess(brixdPid, SIGKILL);
    KxModuleTest::TearDown();
  }
  // Starts brixd in a session of its own; returns once it is ready.
  void startBrixd()
  {
    node->exec("mkdir -p /var/brix/etc /var/brix/gen");
    node->writeVar("etc/brix.cfg", "clustertype single\npagepool 16M\n");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    brixdPid = atoi(r.out.c_str());
    ASSERT_GT(brixdPid, 0);
    eventually([&] { return brixdOut().contains("brixd ready") || kill(brixdPid, 0) != 0; });
    ASSERT_TRUE(brixdOut().contains("brixd ready")) << brixdOut().out << node->readVar("brixd.err");
  }
  RunResult brixdOut() { return {0, node->readVar("brixd.out")}; }

  int brixdPid = -1;
};

TEST_F(KxBrixdTest, KilledDaemonIsCleanedUpOnceAndTheModuleGoesBackToNoDaemon)
{
  EXPECT_EQ(daemon("ready"), "1");
  startBrixd();
  std::string d = hook("daemon");
  EXPECT_EQ(field(d, "pid"), std::to_string(brixdPid)) << d;
  EXPECT_EQ(field(d, "segpid"), std::to_string(brixdPid)) << d;
  EXPECT_EQ(field(d, "ready"), "0") << d;
  EXPECT_EQ(field(d, "io"), "1") << d;
  EXPECT_EQ(node->status("useCount"), "1");
  ASSERT_EQ(node->status("cleanups"), "0");

  // The daemon stops answering; a kernel thread logs an error (message 10)
  // and waits for the reply.
  ASSERT_EQ(kill(brixdPid, SIGSTOP), 0);
  std::string id = node->hookBg("elog gen qx/kernext/death.C 1 0 0 0 - -");
  ASSERT_NE(id, "");
  EXPECT_NE(node->hookResult(id).find("running"), std::string::npos);

  ASSERT_EQ(kill(brixdPid, SIGKILL), 0);
  brixdPid = -1;
  EXPECT_EQ(waitCleanups("1"), "1");
  std::string res = node->waitHook(id);
  EXPECT_NE(res.find("rc 307"), std::string::npos) << res;
  d = hook("daemon");
  EXPECT_EQ(field(d, "pid"), "-2") << d;
  EXPECT_EQ(field(d, "segpid"), "-3") << d;
  EXPECT_EQ(field(d, "session"), "-1") << d;
  // Its ready word is still set, but a dead daemon is not ready.
  EXPECT_EQ(field(d, "ready"), "1") << d;
  EXPECT_EQ(node->status("cleanups"), "1");
  EXPECT_EQ(node->status("useCount"), "0");
  EXPECT_NE(hook("mbsend 1 5").find("rc 307"), std::string::npos);
}

}  // namespace
