// What becomes of a file operation's DMAPI event that its session does
// not answer: fs1 made with DMAPI and mounted on three nodes, `dmtest
// serve` on node 2 holding the data-event dispositions, the file
// operations on node 1.  When node 2's daemon is killed the waiting read
// fails at once with the default session-failure time-out; with one of
// 30 s it waits, and a takeover of the session on node 3 posts it there,
// whose answer lets the read finish, while an event nobody takes over
// fails once the countdown has run out.  An NFS server's read, write or
// truncate (the module's NFS-thread hook) waits only as long as the NFS
// event time-out: its box lives on as an orphan, a repeat before the
// answer times out at once, a repeat after it takes the orphan's answer
// without asking again, and an orphan nobody repeats is freed later.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class DmEventRecoveryTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmrecovery-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "dmr";
    pagePool = "64M";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 3, std::string("dmapiEnable\n") + kFastLeases + extraConfig));
    for (int i = 1; i <= 3; i++)
      listFs1(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" -z yes 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
    r = run(2, "mkfifo /var/brix/tmp/serve.in && setsid " + TestNode::bin("dmtest") +
                   " serve hsm-b continue <> /var/brix/tmp/serve.in > /var/brix/tmp/serve.log 2>&1 & echo $!");
    server = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] {
      std::smatch m;
      const std::string log = served();
      if (!std::regex_search(log, m, std::regex("serve: session (0x[0-9a-f]+)\n")))
        return false;
      serveSid = m[1].str();
      return true;
    })) << served() << err(2);
    for (int i = 1; i <= 3; i++)
    {
      r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
      ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    }
    const RunResult s = dmtest(1, "session create hsm-a");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s.out, m, std::regex("dm_create_session: (0x[0-9a-f]+)\n"))) << s.out << err(1);
    sid1 = m[1].str();
    const std::string d = dump(1);
    ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d;
    fsId = m[1].str();
    const RunResult set = dmtest(2, "disp set " + serveSid + " " + fsId + " READ,WRITE,TRUNCATE");
    ASSERT_TRUE(set.contains("dm_set_disp fs: 0\n")) << set.out << err(2);
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(eventually([&] { return dump(i).find("TRUNCATE event: sessid") != std::string::npos; }))
          << i << "\n" << dump(i);
  }
  void TearDown() override
  {
    if (server > 0)
      nodes[1]->signalProcess(server, SIGKILL);
    for (auto &[node, pid] : started)
      nodes[node - 1]->signalProcess(pid, SIGKILL);
    for (size_t i = 0; i < nodes.size(); i++)
      nodes[i]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    (void)system(("rm -rf " + dir).c_str());
  }
  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  RunResult dmtest(int i, const std::string &args)
  {
    return nodes[i - 1]->exec("timeout 120 " + TestNode::bin("dmtest") + " " + args);
  }
  std::string dump(int i)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  }
  std::string served() { return nodes[1]->readVar("tmp/serve.log"); }
  void answer(const std::string &token, const std::string &how)
  {
    ASSERT_EQ(run(2, "echo 'answer " + token + " " + how + "' > /var/brix/tmp/serve.in").rc, 0);
    ASSERT_TRUE(eventually([&] { return served().find("serve: answer " + token + ": 0\n") != std::string::npos; }))
        << served();
  }
  // The tokens of the events of `type` the server printed, in order.
  std::vector<std::string> tokens(const std::string &type)
  {
    std::vector<std::string> out;
    const std::string log = served();
    const std::regex re("serve: " + type + " token (0x[0-9a-f:]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str());
    return out;
  }
  // A new file of node 1 with `regions` (OFF:LEN:FLAGS): its inode number.
  std::string makeFile(const std::string &name, const std::string &regions)
  {
    EXPECT_EQ(run(1, "echo hello > /brix/fs1/" + name + " && cat /brix/fs1/" + name).out, "hello\n");
    std::string ino = run(1, "stat -c %i /brix/fs1/" + name).out;
    if (!ino.empty())
      ino.pop_back();
    std::smatch m;
    const std::string d = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
    EXPECT_TRUE(std::regex_search(d, m, std::regex("inode " + ino + " snap 0 nlink 1 genNum (0x[0-9A-F]+) "))) << d;
    const RunResult r =
        dmtest(1, "file " + sid1 + " " + fsId + " " + ino + " " + m[1].str() + " region set " + regions);
    EXPECT_TRUE(r.contains("dm_set_region : 0")) << r.out << err(1);
    return ino;
  }
  // A command on node 1 in the background: its output and exit code into
  // tmp/TAG.out, "rc=N" last.
  void background(const std::string &tag, const std::string &command)
  {
    const std::string part = "/var/brix/tmp/" + tag + ".part";
    run(1, "rm -f /var/brix/tmp/" + tag + ".out; setsid sh -c '{ " + command + "; } > " + part +
               " 2>&1; echo rc=$? >> " + part + "; mv " + part + " /var/brix/tmp/" + tag +
               ".out' < /dev/null > /dev/null 2>&1 &");
  }
  bool backgroundDone(const std::string &tag) { return run(1, "test -e /var/brix/tmp/" + tag + ".out").rc == 0; }
  std::string backgroundOut(const std::string &tag) { return nodes[0]->readVar("tmp/" + tag + ".out"); }
  // `dmtest ARGS` on node i in the background, its lines in tmp/FILE.
  void dmtestBackground(int i, const std::string &args, const std::string &file)
  {
    RunResult r = run(i, "setsid " + TestNode::bin("dmtest") + " " + args + " > /var/brix/tmp/" + file +
                             " 2>&1 < /dev/null & echo $!");
    const int pid = atoi(r.out.c_str());
    if (pid > 0)
      started.emplace_back(i, pid);
  }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  void expectDaemonsRun(std::initializer_list<int> which)
  {
    for (int i : which)
    {
      EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
      EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
    }
  }

  std::string extraConfig;
  std::string dir;
  pid_t server = 0;
  std::vector<std::pair<int, int>> started;
  std::string serveSid, sid1, fsId;
};

// With the default session-failure time-out (0) a read waiting for the
// answer of a session whose node fails ends at once with EIO.
TEST_F(DmEventRecoveryTest, AReadWaitingForAFailedNodesSessionFailsAtOnce)
{
  makeFile("f", "0:0:read");
  background("cat", "cat /brix/fs1/f");
  ASSERT_TRUE(eventually([&] { return !tokens("READ").empty(); })) << served() << err(1);
  EXPECT_FALSE(backgroundDone("cat")) << backgroundOut("cat");
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  ASSERT_TRUE(eventually([&] { return backgroundDone("cat"); })) << dump(1);
  EXPECT_NE(backgroundOut("cat").find("Input/output error"), std::string::npos) << backgroundOut("cat");
  EXPECT_NE(backgroundOut("cat").find("rc=1\n"), std::string::npos) << backgroundOut("cat");
  const std::string d = dump(1);
  EXPECT_NE(d.find("    Total failed events (error returned to client):  1\n"), std::string::npos) << d;
  EXPECT_NE(d.find("    Pending events with activated timeout (response/recovery/orphan):  0/0/0\n"),
            std::string::npos)
      << d;
  expectDaemonsRun({1, 3});
}

// With a session-failure time-out of 30 s (3 ticks of 15 s) both events
// wait for their failed node's sessions: the read's session taken over on
// node 3 gets the read posted again there, and its answer lets the read
// finish; the truncate's session, which nobody takes over, fails its
// event with EIO once the countdown has run out.
class DmEventFailureTimeoutTest : public DmEventRecoveryTest
{
 protected:
  DmEventFailureTimeoutTest() { extraConfig = "dmapiSessionFailureTimeout 30\n"; }
};

TEST_F(DmEventFailureTimeoutTest, ATakenOverSessionGetsTheEventAgainAndAnotherOneFailsAfterTheCountdown)
{
  const std::string d0 = dump(1);
  EXPECT_NE(d0.find("    Timeout after session failure: Wait time: 30 seconds  \n"
                    "                                   Tick period:  15 seconds  \n"
                    "                                   Number of ticks:  3  \n"),
            std::string::npos)
      << d0;
  // The truncate's disposition goes to a second session of node 2.
  RunResult s = dmtest(2, "session create hsm-b2");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.out, m, std::regex("dm_create_session: (0x[0-9a-f]+)\n"))) << s.out;
  const std::string sid2 = m[1].str();
  ASSERT_TRUE(dmtest(2, "disp set " + sid2 + " " + fsId + " TRUNCATE").contains("dm_set_disp fs: 0\n"));
  ASSERT_TRUE(eventually([&] {
    const std::string d = dump(1);
    return d.find("TRUNCATE event: sessid") != std::string::npos && d.find(sid2.substr(2)) != std::string::npos;
  })) << dump(1);
  makeFile("r", "0:0:read");
  makeFile("t", "0:0:truncate");
  background("cat", "cat /brix/fs1/r");
  background("trunc", "truncate -s 2 /brix/fs1/t");
  ASSERT_TRUE(eventually([&] { return !tokens("READ").empty(); })) << served() << err(1);
  ASSERT_TRUE(eventually([&] {
    return dump(1).find("    Pending events (sync/async/orphan):  2/0/0\n") != std::string::npos;
  })) << dump(1);
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  ASSERT_TRUE(eventually([&] {
    return dump(1).find("    Pending events with activated timeout (response/recovery/orphan):  0/2/0\n") !=
           std::string::npos;
  })) << dump(1);
  EXPECT_FALSE(backgroundDone("cat")) << backgroundOut("cat");
  EXPECT_FALSE(backgroundDone("trunc")) << backgroundOut("trunc");

  // Node 3 takes the serving session over; the read is posted to it.
  RunResult assumed;
  ASSERT_TRUE(eventually([&] {
    assumed = dmtest(3, "session assume " + serveSid + " hsm-c");
    return assumed.contains("dm_create_session: " + serveSid + "\n");
  })) << assumed.out << err(3);
  // Each read of cat raises its own event: every one is answered.
  dmtestBackground(3, "answer " + serveSid + " continue 0 - 1000", "answer.log");
  ASSERT_TRUE(eventually([&] { return backgroundDone("cat"); }))
      << nodes[2]->readVar("tmp/answer.log") << dump(1) << dump(3);
  EXPECT_EQ(backgroundOut("cat"), "hello\nrc=0\n");
  // The read posted again is the same event: its token is the first one's.
  const std::string first = "answer: sync 17 token " + tokens("READ").front() + "\n";
  EXPECT_EQ(nodes[2]->readVar("tmp/answer.log").find(first), 0u)
      << nodes[2]->readVar("tmp/answer.log") << served();
  EXPECT_NE(dump(1).find("\n    Total event retries:  1\n"), std::string::npos) << dump(1);

  // The truncate's countdown runs out.
  ASSERT_TRUE(eventually([&] { return backgroundDone("trunc"); }, std::chrono::milliseconds(120000))) << dump(1);
  EXPECT_NE(backgroundOut("trunc").find("Input/output error"), std::string::npos) << backgroundOut("trunc");
  EXPECT_NE(dump(1).find("    Pending events with activated timeout (response/recovery/orphan):  0/0/0\n"),
            std::string::npos)
      << dump(1);
  EXPECT_EQ(run(1, "stat -c %s /brix/fs1/t").out, "6\n");
  expectDaemonsRun({1, 3});
}

// With no session-failure time-out (above 86399 s) a read waits for its
// session through the death of the session's daemon: once node 2's
// daemon is back and its application resumes the session, the read is
// posted again, and its answer lets the read finish.
class DmEventNoFailureTimeoutTest : public DmEventRecoveryTest
{
 protected:
  DmEventNoFailureTimeoutTest() { extraConfig = "dmapiSessionFailureTimeout 86400\n"; }
};

TEST_F(DmEventNoFailureTimeoutTest, AReadWaitsAcrossTheRestartOfItsSessionsDaemonAndEndsWithTheResume)
{
  makeFile("f", "0:0:read");
  background("cat", "cat /brix/fs1/f");
  ASSERT_TRUE(eventually([&] { return !tokens("READ").empty(); })) << served() << err(1);
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  nodes[1]->signalProcess(server, SIGKILL);
  server = 0;
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  EXPECT_FALSE(backgroundDone("cat")) << backgroundOut("cat");
  EXPECT_NE(dump(1).find("      status: awaitingReply   msgType: MBdmDataEventSync\n"), std::string::npos) << dump(1);
  RunResult resumed;
  ASSERT_TRUE(eventually([&] {
    resumed = dmtest(2, "session assume " + serveSid + " hsm-b");
    return resumed.contains("dm_create_session: " + serveSid + "\n");
  })) << resumed.out << err(2);
  dmtestBackground(2, "answer " + serveSid + " continue 0 - 1000", "answer.log");
  ASSERT_TRUE(eventually([&] { return backgroundDone("cat"); })) << nodes[1]->readVar("tmp/answer.log") << dump(1);
  EXPECT_EQ(backgroundOut("cat"), "hello\nrc=0\n");
  // The read posted again is the same event: its token is the first one's.
  const std::string first = "answer: sync 17 token " + tokens("READ").front() + "\n";
  EXPECT_EQ(nodes[1]->readVar("tmp/answer.log").find(first), 0u)
      << nodes[1]->readVar("tmp/answer.log") << served();
  EXPECT_NE(dump(1).find("\n    Total event retries:  1\n"), std::string::npos) << dump(1);
  expectDaemonsRun({1, 2, 3});
}

// An NFS server's data operations, through the module's hook: with a
// response time-out of 1000 ms (6 ticks of 200 ms) an event that its
// session does not answer in time fails the operation with ETIMEDOUT and
// stays as an orphan; a repeat before the answer fails at once without a
// new event, a repeat after the answer takes it from the orphan.
class DmNfsEventTimeoutTest : public DmEventRecoveryTest
{
 protected:
  DmNfsEventTimeoutTest() { extraConfig = "dmapiEventTimeout 1000\n"; }
  std::string orphans()
  {
    std::string r = nodes[0]->hook("dm orphans");
    if (r.rfind("ok ", 0) == 0)
      r.erase(0, 3);
    while (!r.empty() && r.back() == '\n')
      r.pop_back();
    return r;
  }
  // The events node 1 raised, as its dump counts them.
  std::string generated()
  {
    std::smatch m;
    const std::string d = dump(1);
    return std::regex_search(d, m, std::regex("Total events generated by this node \\(sync/async\\):  ([0-9/]+)\n"))
               ? m[1].str()
               : "";
  }
};

TEST_F(DmNfsEventTimeoutTest, AnNfsOperationTimesOutAndItsRepeatTakesTheOrphansAnswer)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  const struct
  {
    const char *type, *regions, *op, *done;
  } cases[] = {
      {"READ", "0:0:read", "readino INO 0 6", "ok rc 0 resid 0 data hello\n\n"},
      {"WRITE", "0:0:write", "writeino INO 6 3", "ok rc 0 resid 0\n"},
      {"TRUNCATE", "0:0:truncate", "truncino INO 2", "ok rc 0\n"},
  };
  int n = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.type);
    std::string op = c.op;
    op.replace(op.find("INO"), 3, makeFile(std::string("n") + std::to_string(n), c.regions));
    const size_t before = tokens(c.type).size();
    EXPECT_EQ(nodes[0]->hook("nfs " + op).substr(0, 9), "ok rc 110") << served();
    ASSERT_EQ(tokens(c.type).size(), before + 1) << served();
    EXPECT_EQ(orphans(), "orphans 1 ever " + std::to_string(n + 1) + " counting 0 databoxes 1");
    const std::string raised = generated();
    // Before the answer: the same request times out at once, asking nothing.
    EXPECT_EQ(nodes[0]->hook("nfs " + op).substr(0, 9), "ok rc 110");
    EXPECT_EQ(generated(), raised);
    ASSERT_NO_FATAL_FAILURE(answer(tokens(c.type).back(), "continue"));
    const std::string counting = "orphans 1 ever " + std::to_string(n + 1) + " counting 1 databoxes 1";
    EXPECT_TRUE(eventually([&] { return orphans() == counting; })) << orphans();
    // After it: the repeat takes the answer and the box.
    EXPECT_EQ(nodes[0]->hook("nfs " + op), c.done);
    EXPECT_EQ(tokens(c.type).size(), before + 1) << served();
    EXPECT_EQ(orphans(), "orphans 0 ever " + std::to_string(n + 1) + " counting 0 databoxes 0");
    n++;
  }
  // n0's read region would ask for a plain read too.
  EXPECT_EQ(run(1, "cat /brix/fs1/n1; stat -c %s /brix/fs1/n2").out, "hello\nnnn2\n");

  // An orphan whose request nobody repeats is freed 3 orphan ticks after
  // its answer.
  const std::string op = "readino " + makeFile("late", "0:0:read") + " 0 6";
  EXPECT_EQ(nodes[0]->hook("nfs " + op).substr(0, 9), "ok rc 110");
  std::string d = dump(1);
  EXPECT_NE(d.find("\n    List of pending orphan events (no client thread):\n\n    READ event\n"
                   "      status: timeoutExpired   msgType: MBdmDataEventSync\n"),
            std::string::npos)
      << d;
  ASSERT_NO_FATAL_FAILURE(answer(tokens("READ").back(), "continue"));
  ASSERT_TRUE(eventually([&] { return (d = dump(1)).find("List of pending orphan events") == std::string::npos; }))
      << d;
  EXPECT_NE(d.find("    Pending events (sync/async/orphan):  0/0/0\n"), std::string::npos) << d;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(d, m, std::regex("Eventboxes available \\(total/free\\):  ([0-9]+)/([0-9]+)\n"))) << d;
  EXPECT_EQ(m[1].str(), m[2].str()) << d;
  EXPECT_EQ(orphans(), "orphans 0 ever 4 counting 0 databoxes 0");
  expectDaemonsRun({1, 2, 3});
#endif
}

}  // namespace
