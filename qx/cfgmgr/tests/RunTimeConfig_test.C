// The run-time configuration's follow-ups, the control command's quorum
// state and the dump command's argument matching, in the daemon's own
// handlers with their output captured from the thread's dump file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/ControlCmd.h"
#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/RunTimeConfig.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "tests/support/Eventually.h"

namespace {

class RunTimeTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    resetConfigSettings();
    memset(segMemory, 0, sizeof segMemory);
    seg().dmapiEnable = 1;
    seg().acceptingNewSessions = 1;
    ASSERT_GE(kxOpenKova(), 0);
    fakeTransport.calls.clear();
    out = tmpfile();
    saved = dprintfSetDumpFile(out);
  }
  void TearDown() override
  {
    dprintfSetDumpFile(saved);
    fclose(out);
    resetConfigSettings();
  }
  // What the handlers printed since the last call.
  std::string printed()
  {
    fflush(out);
    std::string s;
    rewind(out);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0)
      s.append(buf, n);
    rewind(out);
    if (ftruncate(fileno(out), 0) != 0)
      ADD_FAILURE();
    return s;
  }
  // The handlers see the root record's words; the configuration's records
  // come from the private heap (no segment while a test makes them).
  static SharedSeg &seg() { return *reinterpret_cast<SharedSeg *>(segMemory); }
  template <class F>
  static auto withSegment(F f)
  {
    SharedSegmentBase = reinterpret_cast<char *>(segMemory);
    auto r = f();
    SharedSegmentBase = nullptr;
    return r;
  }
  Errno set(std::vector<std::string> words)
  {
    std::vector<char *> argv = {const_cast<char *>("qxctl"), const_cast<char *>("setcfgvalue")};
    for (std::string &w : words)
      argv.push_back(w.data());
    return withSegment([&] { return setConfig(static_cast<int>(argv.size()), argv.data()); });
  }
  Errno control(int argc, char **argv)
  {
    return withSegment([&] { return runQXControl(-1, argc, argv); });
  }
  int dump(const char *arg)
  {
    return withSegment([&] { return DoDumpCommand(arg, nullptr, 0, 1); });
  }

  alignas(SharedSeg) static inline unsigned char segMemory[sizeof(SharedSeg)];
  FILE *out = nullptr;
  FILE *saved = nullptr;
};

TEST_F(RunTimeTest, ChangesRunTheirFollowUps)
{
  EXPECT_EQ(set({"maxmbps", "500", "prefetchtimeout", "99"}), E_OK);
  EXPECT_EQ(maxMBpS, 500);
  EXPECT_EQ(PrefetchTimeout, 30);

  EXPECT_EQ(set({"mmapkprocs", "1"}), E_OK);
  EXPECT_EQ(mmapKprocs, 2);
  ASSERT_FALSE(fakeTransport.calls.empty());
  EXPECT_EQ(fakeTransport.calls.back().cmd, 62u);
  EXPECT_EQ(fakeTransport.calls.back().w[0], 3u);
  EXPECT_EQ(fakeTransport.calls.back().w[1], 2u);

  maxInodeDeallocHistory = 20;
  EXPECT_EQ(set({"maxinodedeallocprefetch", "40"}), E_OK);
  EXPECT_EQ(maxInodeDeallocPrefetch, 16);

  // A value that does not parse is refused with the reader's message and
  // changes nothing, booleans included (the file would store 0 for them).
  autoSgLoadBalance = 1;
  wait4RWexd = 1;
  syncWatchdogInterval = 45;
  MasterPriority = 40;
  struct Bad
  {
    const char *key;
    const char *value;
    const char *message;
  } bad[] = {
    {"nsdbufspace", "x", "Bad config file entry in "},
    {"autosgloadbalance", "maybe", "Bad config file entry in "},
    {"autosgloadbalance", "", "Bad config file entry in "},
    {"wait4rwexd", "maybe", "Bad config file entry in "},
    {"usedisklease", "bogus", "Bad config file entry in "},
    {"syncinterval", "x", "Bad config file entry in "},
    {"priority", "high", "Bad config file entry in "},
    {"maxtokenservers", "x", "Bad config file entry in "},
    {"maxfeaturelevelallowed", "x", "Bad config file entry in "},
    {"dmapieventtimeout", "x", "Bad config file entry in "},
    {"datastructuredump", "", "Bad config file entry in "},
    {"takeovertimeout", "5000000000", "Value '5000000000' for 'takeovertimeout' is out of range in "},
    {"maxinodedeallocprefetch", "x", "Bad config file entry in "},
    {"mmapkprocs", "x", "Bad config file entry in "},
  };
  int nsdBefore = nsdBufSpace;
  int takeoverBefore = takeoverTimeout;
  int tokenServersBefore = maxTokenServers;
  int eventTimeoutBefore = MaxDmEventTimeout;
  for (const Bad &b : bad)
  {
    SCOPED_TRACE(std::string(b.key) + " " + b.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set({b.key, b.value}), E_INVAL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(b.message), std::string::npos) << err;
  }
  EXPECT_EQ(nsdBufSpace, nsdBefore);
  EXPECT_EQ(autoSgLoadBalance, 1);
  EXPECT_EQ(wait4RWexd, 1);
  EXPECT_EQ(cfgUseDiskLease, 1);
  EXPECT_EQ(syncWatchdogInterval, 45);
  EXPECT_EQ(MasterPriority, 40);
  EXPECT_EQ(takeoverTimeout, takeoverBefore);
  EXPECT_EQ(maxTokenServers, tokenServersBefore);
  EXPECT_EQ(MaxDmEventTimeout, eventTimeoutBefore);

  // The sync watchdog starts when the interval leaves 0, and only then.
  syncWatchdogInterval = 0;
  static int syncWatchdogStarts;
  syncWatchdogMainP = [](void *) { __atomic_add_fetch(&syncWatchdogStarts, 1, __ATOMIC_SEQ_CST); };
  int starts = syncWatchdogStarts;
  EXPECT_EQ(set({"syncinterval", "60"}), E_OK);
  EXPECT_EQ(set({"syncinterval", "90"}), E_OK);
  EXPECT_TRUE(eventually([&] { return __atomic_load_n(&syncWatchdogStarts, __ATOMIC_SEQ_CST) != starts; }));
  EXPECT_EQ(syncWatchdogStarts, starts + 1);
  EXPECT_EQ(syncWatchdogInterval, 90);
  syncWatchdogMainP = nullptr;

  // The lease setting is sent on (here to no node), not stored.
  TestCluster t;
  EXPECT_EQ(set({"usedisklease", "no"}), E_OK);
  EXPECT_EQ(cfgUseDiskLease, 1);

  // Every pair is tried; the last failure is the result.
  EXPECT_EQ(set({"hotlistpct", "20", "maxmbps", "700", "pagepool", "128M"}), E_INVAL);
  EXPECT_EQ(maxMBpS, 700);
  EXPECT_EQ(printed().find("hotlistpct cannot be set dynamically.\n") != std::string::npos, true);
}

TEST_F(RunTimeTest, DmapiTimeoutsRecomputeTheWaitTicks)
{
  struct Case
  {
    int enable;
    const char *key, *value;
    int which, ticks, length;
  } cases[] = {
    {1, "dmapieventtimeout", "1000", 0, 6, 200},
    {1, "dmapimounttimeout", "25", 2, 13, 2},
    {1, "dmapisessionfailuretimeout", "0", 1, 0, -1},
    {1, "dmapieventtimeout", "1", 0, 2, 1},
    {1, "dmapisessionfailuretimeout", "1000", 1, 18, 60},
    {0, "dmapieventtimeout", "1000", 0, -1, -1},
    {0, "dmapimounttimeout", "25", 2, -1, 5},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    seg().dmapiEnable = c.enable;
    EXPECT_EQ(set({c.key, c.value}), E_OK);
    EXPECT_EQ(seg().dmapiWaitTicks[c.which][0], c.ticks);
    EXPECT_EQ(seg().dmapiWaitTicks[c.which][1], c.length);
  }
}

TEST_F(RunTimeTest, DiskQuorumListChangesButNeverSwitches)
{
  TestCluster t;
  EXPECT_EQ(set({"tiebreakerdisks", "d1;d2"}), E_INVAL);
  EXPECT_EQ(minQuorumDisksP, nullptr);
  EXPECT_NE(printed().find("tiebreakerdisks: disk quorum cannot be switched on or off while the daemon runs\n"),
            std::string::npos)
    << printed();
  minQ = 1;
  EXPECT_EQ(set({"tiebreakerdisks", "No"}), E_INVAL);
  EXPECT_EQ(set({"diskquorum", "d3;d4"}), E_OK);
  EXPECT_STREQ(minQuorumDisksP, "d3;d4");
  EXPECT_FALSE(myClusterCfg()->groupLeader.quorumChangePending);
  EXPECT_EQ(withSegment([] { return showConfig("tiebreakerdisks"); }), E_OK);
  EXPECT_NE(printed().find("d3;d4\n"), std::string::npos);
}

TEST_F(RunTimeTest, QuorumStateCountsJoinedQuorumNodes)
{
  TestCluster t;
  t.addSelf();
  NodeInfo *q[5];
  for (uint32_t i = 1; i <= 5; i++)
  {
    std::string ip = "10.0.0." + std::to_string(10 + i);
    q[i - 1] = t.add({i, ip.c_str(), nullptr, static_cast<int>(i + 1), NodeInfo::nodeUp, true, false, true});
  }
  t.cc->quorumCount = 5;
  // Joined members count; one marked to leave does not.
  auto joined = [&](int n) {
    for (int i = 0; i < 5; i++)
    {
      q[i]->gpnStatus = i < n + 1 ? gpsJoined : gpsNone;
      q[i]->gpnTrans = i == n ? gptLeaveWait : 0;
    }
  };
  char *argv[] = {const_cast<char *>("qxctl"), const_cast<char *>("quorumState"), nullptr};
  joined(3);
  EXPECT_EQ(control(2, argv), E_OK);
  std::string line = printed();
  EXPECT_EQ(line.rfind("3:3:", 0), 0u) << line;
  EXPECT_NE(line.find(":Active\n"), std::string::npos) << line;
  joined(2);
  EXPECT_EQ(control(2, argv), E_QUORUM_NOT_REACHED);
  line = printed();
  EXPECT_EQ(line.rfind("3:2:", 0), 0u) << line;
  EXPECT_NE(line.find(":Initial\n"), std::string::npos) << line;
  // Reached, but the daemon does not take commands yet.
  joined(3);
  seg().acceptingNewSessions = 0;
  EXPECT_EQ(control(2, argv), E_AGAIN);
  char *none[] = {const_cast<char *>("qxctl"), nullptr};
  (void)printed();
  EXPECT_EQ(control(1, none), E_INVAL);
  EXPECT_EQ(printed(), "");
}

TEST_F(RunTimeTest, DumpArgumentsMatchByTheirBytes)
{
  TestCluster t;
  struct Case
  {
    const char *arg;
    int result;
    const char *has;     // "" for nothing in particular
    const char *hasNot;  // "" for nothing
  } cases[] = {
    {"mutexes", 0, "", ""},
    {"reclockSleepers", 1, "Level 2 VNODE trace is required.\n", ""},
    {"vnodes", 1, "Level 3 VNODE trace is required.\n", ""},
    {"filesets", 1, "", "====="},
    {"threadstacks", 1, "", ""},
    {"threadstack", 1, "", ""},
    {"quorumState", 1, "Initial\n", ""},
    {"lock", 1, "Token manager configuration:\n", ""},
    {"DACspy", 1, "not compiled with DACSPY\n", ""},
    {"dacspy", 0, "", ""},
    {"bxpmon", 1,
     "\n===== dump bxpmon =====\n\n  Events exporter initialization not yet complete.\n\n===== dump complete =====\n",
     ""},
  };
  TraceFlagsP[TRACE_vnode] = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(dump(c.arg), c.result);
    std::string s = printed();
    if (c.has[0] != '\0')
    {
      EXPECT_NE(s.find(c.has), std::string::npos) << s;
    }
    if (c.hasNot[0] != '\0')
    {
      EXPECT_EQ(s.find(c.hasNot), std::string::npos) << s;
    }
    if (c.result == 0)
    {
      EXPECT_EQ(s, "");
    }
  }
  // With the level, the module dumps its vnode trace.
  TraceFlagsP[TRACE_vnode] = 3;
  EXPECT_EQ(dump("vnodes"), 1);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(fakeTransport.calls.back().cmd, 41u);
  TraceFlagsP[TRACE_vnode] = 0;

  // "mutex all" is the long form alone, "mutex" the short one.
  EXPECT_EQ(dump("mutex all"), 1);
  std::string longForm = printed();
  EXPECT_EQ(dump("mutex"), 1);
  EXPECT_NE(printed(), longForm);

  EXPECT_EQ(nextArgsP(nullptr), nullptr);
  EXPECT_EQ(nextArgsP("lock"), nullptr);
  EXPECT_EQ(nextArgsP("lock  \t"), nullptr);
  EXPECT_STREQ(nextArgsP("lock \t inode 7"), "inode 7");
}

TEST_F(RunTimeTest, VfsStatisticsAndTheInternalDumpName)
{
  VfsStatRecord rec = {};
  rec.entries[15] = {4, 1, 500000000};  // read: 4 calls, 1.5 s
  rec.entries[63] = {1, 0, 1000};
  rec.enabled = 0;
  rec.startSec = 86400 * 365;
  rec.startNsec = 1500000;
  rec.endSec = rec.startSec + 2;
  rec.endNsec = 251500000;
  printVfsstats(rec, 0, 0);
  std::string s = printed();
  EXPECT_NE(s.find("vfs statistics currently disabled\n"), std::string::npos) << s;
  EXPECT_NE(s.find("started at: "), std::string::npos) << s;
  EXPECT_NE(s.find(".002 "), std::string::npos) << s;
  EXPECT_NE(s.find("  duration: 2.250 sec\n\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" name                    calls  time per call     total time\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" read                        4       0.375000       1.500000\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" coalesce fsync >= 8         1       0.000001       0.000001\n"), std::string::npos) << s;
  EXPECT_EQ(s.find(" write "), std::string::npos) << s;
  // Disabled and never ended: nothing after the start.
  rec.endSec = 0;
  printVfsstats(rec, 0, 0);
  EXPECT_EQ(printed().find("duration"), std::string::npos);

  struct tm t = {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 17;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 9;
  char path[256];
  internalDumpPath(path, "/tmp/brix", t, "signal", 42, nullptr);
  EXPECT_STREQ(path, "/tmp/brix/internaldump.2026.12.17.07.05.09.signal.42..localhost");
  internalDumpPath(path, "/tmp/brix", t, "fs1", 42, "n1");
  EXPECT_STREQ(path, "/tmp/brix/internaldump.2026.12.17.07.05.09.fs1.42.n1");
}

}  // namespace
