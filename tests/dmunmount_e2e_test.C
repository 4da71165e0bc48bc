// The DMAPI events around an unmount: fs1 made with DMAPI and mounted on
// three nodes, `dmtest serve` on node 2 holding the file system's
// PREUNMOUNT and UNMOUNT dispositions and printing each event with its
// mode and return code, the file system's event list naming both.  The
// host's unmount request (`cxiadm unmount DIR [force]`) waits for
// PREUNMOUNT's answer, which may refuse an unforced unmount with the
// application's code, and for UNMOUNT's, which carries the unmount's
// result; an unmount from outside counts as forced.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class DmUnmountTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmunmount-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "dmu";
    pagePool = "64M";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 3, std::string("dmapiEnable\n") + kFastLeases));
    for (int i = 1; i <= 3; i++)
      listFs1(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" -z yes 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
    ASSERT_NO_FATAL_FAILURE(serve());
    for (int i = 1; i <= 3; i++)
    {
      r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
      ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    }
    std::smatch m;
    const std::string d = dump(1);
    ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d;
    fsId = m[1].str();
    const RunResult set = dmtest(2, "disp set " + serveSid + " " + fsId + " PREUNMOUNT,UNMOUNT");
    ASSERT_TRUE(set.contains("dm_set_disp fs: 0\n")) << set.out << err(2);
    ASSERT_NO_FATAL_FAILURE(setEventList("PREUNMOUNT,UNMOUNT", "0x0000000C"));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(eventually([&] { return dump(i).find(" UNMOUNT event: sessid") != std::string::npos; }))
          << i << "\n" << dump(i);
  }
  void TearDown() override
  {
    // An unmount asks the session no more: the nodes' ends do not wait
    // for a server that is gone.
    if (server > 0 && !fsId.empty())
      (void)dmtest(2, "fseventlist " + serveSid + " " + fsId + " 0");
    if (server > 0)
      nodes[1]->signalProcess(server, SIGKILL);
    if (server3 > 0)
      nodes[2]->signalProcess(server3, SIGKILL);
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
  // The file system's event list set to `events`; every node's
  // descriptor shows it as `shown`.
  void setEventList(const std::string &events, const std::string &shown)
  {
    const RunResult r = dmtest(2, "fseventlist " + serveSid + " " + fsId + " " + events);
    ASSERT_TRUE(r.contains("dm_set_eventlist fs: 0\n")) << r.out << err(2);
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(eventually([&] { return dump(i).find("dmSGEventList: " + shown + "\n") != std::string::npos; }))
          << i << "\n" << dump(i);
  }
  std::string served(int i = 2) { return nodes[i - 1]->readVar("tmp/serve.log"); }
  // `dmtest serve` on node i, its answers coming through a pipe that it
  // holds open itself: its session id.
  std::string serveOn(int i, pid_t *pidP)
  {
    RunResult r = run(i, "mkfifo /var/brix/tmp/serve.in && setsid " + TestNode::bin("dmtest") + " serve hsm-" +
                             std::to_string(i) +
                             " continue <> /var/brix/tmp/serve.in > /var/brix/tmp/serve.log 2>&1 & echo $!");
    *pidP = atoi(r.out.c_str());
    std::string sid;
    EXPECT_TRUE(eventually([&] {
      const std::string log = served(i);
      std::smatch m;
      if (!std::regex_search(log, m, std::regex("serve: session (0x[0-9a-f]+)\n")))
        return false;
      sid = m[1].str();
      return true;
    })) << served(i) << err(i);
    return sid;
  }
  void serve() { serveSid = serveOn(2, &server); }
  void answer(const std::string &token, const std::string &how, int i = 2)
  {
    ASSERT_EQ(run(i, "echo 'answer " + token + " " + how + "' > /var/brix/tmp/serve.in").rc, 0);
    ASSERT_TRUE(eventually([&] { return served(i).find("serve: answer " + token + ": 0\n") != std::string::npos; }))
        << served(i);
  }
  // The events of `type` the server on node i printed: token, then the
  // rest of the line.
  std::vector<std::pair<std::string, std::string>> events(const std::string &type, int i = 2)
  {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string log = served(i);
    const std::regex re("serve: " + type + " token (0x[0-9a-f:]+)([^\n]*)\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
      out.emplace_back((*it)[1].str(), (*it)[2].str());
    return out;
  }
  // Waits for event number n (from 1) of `type`: its token, its line's
  // rest in *restP.
  std::string awaitEvent(const std::string &type, size_t n, std::string *restP, int i = 2)
  {
    std::string token;
    EXPECT_TRUE(eventually([&] {
      const auto got = events(type, i);
      if (got.size() < n)
        return false;
      token = got[n - 1].first;
      *restP = got[n - 1].second;
      return true;
    })) << served(i);
    return token;
  }
  // A command on node i in the background: its output and exit code into
  // tmp/bg.out, "rc=N" last.
  void background(int i, const std::string &command)
  {
    run(i, "rm -f /var/brix/tmp/bg.out");
    run(i, "setsid sh -c '{ " + command + "; } > /var/brix/tmp/bg.part 2>&1; echo rc=$? >> /var/brix/tmp/bg.part; "
           "mv /var/brix/tmp/bg.part /var/brix/tmp/bg.out' < /dev/null > /dev/null 2>&1 &");
  }
  bool backgroundDone(int i) { return run(i, "test -e /var/brix/tmp/bg.out").rc == 0; }
  std::string backgroundOut(int i) { return nodes[i - 1]->readVar("tmp/bg.out"); }
  std::string unmountRequest(const std::string &how)
  {
    return "timeout 300 " + TestNode::bin("cxiadm") + " unmount /brix/fs1" + (how.empty() ? "" : " " + how);
  }
  bool mounted(int i) { return run(i, "grep -q ' /brix/fs1 ' /proc/self/mounts").rc == 0; }

  std::string dir;
  pid_t server = 0, server3 = 0;
  std::string serveSid, fsId;
};

// An unforced unmount whose PREUNMOUNT the application refuses fails with
// the application's code, the file system stays mounted and UNMOUNT still
// tells of the failed unmount; once PREUNMOUNT is accepted the unmount
// goes through and UNMOUNT carries 0.
TEST_F(DmUnmountTest, AnUnforcedUnmountRefusedByTheApplicationFailsWithItsCode)
{
  ASSERT_EQ(run(1, "echo kept > /brix/fs1/f").rc, 0);
  background(1, unmountRequest(""));
  std::string rest;
  std::string token = awaitEvent("PREUNMOUNT", 1, &rest);
  // The session lives on another node; the unmount is not forced.
  EXPECT_EQ(rest, " mode 0x0 retcode 0");
  EXPECT_FALSE(backgroundDone(1));
  ASSERT_NO_FATAL_FAILURE(answer(token, "abort 13"));
  token = awaitEvent("UNMOUNT", 1, &rest);
  EXPECT_EQ(rest, " mode 0x0 retcode 13");
  // The request waits for UNMOUNT's answer too.
  EXPECT_FALSE(backgroundDone(1));
  ASSERT_NO_FATAL_FAILURE(answer(token, "continue"));
  ASSERT_TRUE(eventually([&] { return backgroundDone(1); })) << served() << err(1);
  const std::string refused = backgroundOut(1);
  EXPECT_EQ(refused.rfind("error 13 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("rc=1\n"), std::string::npos) << refused;
  EXPECT_TRUE(mounted(1));
  EXPECT_EQ(run(1, "cat /brix/fs1/f").out, "kept\n");

  // The mount point with a trailing slash names the same mount.
  background(1, unmountRequest("").replace(unmountRequest("").find("/brix/fs1"), 9, "/brix/fs1/"));
  token = awaitEvent("PREUNMOUNT", 2, &rest);
  ASSERT_NO_FATAL_FAILURE(answer(token, "continue"));
  token = awaitEvent("UNMOUNT", 2, &rest);
  EXPECT_EQ(rest, " mode 0x0 retcode 0");
  ASSERT_NO_FATAL_FAILURE(answer(token, "continue"));
  ASSERT_TRUE(eventually([&] { return backgroundDone(1); })) << served() << err(1);
  EXPECT_EQ(backgroundOut(1), "ok unmounted /brix/fs1\nrc=0\n");
  EXPECT_FALSE(mounted(1));
  // The other nodes keep it, with the file whole.
  EXPECT_EQ(run(3, "cat /brix/fs1/f").out, "kept\n");
  // An unmount of what is not mounted asks nobody.
  const RunResult again = run(1, unmountRequest(""));
  EXPECT_EQ(again.out, "error 22 /brix/fs1 is not mounted\n");
  EXPECT_EQ(events("PREUNMOUNT").size(), 2u) << served();
  RunResult r = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << err(1);
  EXPECT_EQ(run(1, "cat /brix/fs1/f").out, "kept\n");
}

// A forced unmount goes on though PREUNMOUNT is refused, and an unmount
// from outside the host counts as forced: both events carry the forced
// bit, and the session's own node adds its bit.
TEST_F(DmUnmountTest, ForcedUnmountsGoOnWhateverTheApplicationAnswers)
{
  const struct
  {
    int node;
    const char *how;  // the request's word, or "outside"
    const char *preAnswer;
    const char *mode;
  } cases[] = {
      {1, "force", "abort 13", "0x2"},
      {3, "outside", "abort 1", "0x2"},
      {2, "force", "continue", "0x6"},
  };
  size_t n = 0;
  for (const auto &c : cases)
  {
    n++;
    const std::string how = c.how;
    ASSERT_TRUE(mounted(c.node)) << c.node;
    background(c.node, how == "outside" ? "umount -l /brix/fs1" : unmountRequest(how));
    std::string rest;
    std::string token = awaitEvent("PREUNMOUNT", n, &rest);
    EXPECT_EQ(rest, std::string(" mode ") + c.mode + " retcode 0") << c.node;
    ASSERT_NO_FATAL_FAILURE(answer(token, c.preAnswer));
    token = awaitEvent("UNMOUNT", n, &rest);
    EXPECT_EQ(rest, std::string(" mode ") + c.mode + " retcode 0") << c.node;
    ASSERT_NO_FATAL_FAILURE(answer(token, "continue"));
    ASSERT_TRUE(eventually([&] { return backgroundDone(c.node); })) << served() << err(c.node);
    if (how != "outside")
    {
      EXPECT_EQ(backgroundOut(c.node), "ok unmounted /brix/fs1\nrc=0\n") << c.node;
    }
    EXPECT_FALSE(mounted(c.node)) << c.node;
    // The host's end of the mount follows: no mount of it is left.
    EXPECT_TRUE(eventually([&] {
      return nodes[c.node - 1]->admin("mounts").out.find(" dir /brix/fs1 ") == std::string::npos;
    })) << nodes[c.node - 1]->admin("mounts").out;
  }
}

// UNMOUNT goes to the session that holds its disposition, not to the one
// that took PREUNMOUNT; a refused unmount tells it there too.
TEST_F(DmUnmountTest, UnmountGoesToTheSessionHoldingItsOwnDisposition)
{
  const std::string sid3 = serveOn(3, &server3);
  ASSERT_NE(sid3, "");
  RunResult r = dmtest(2, "disp set " + serveSid + " " + fsId + " PREUNMOUNT");
  ASSERT_TRUE(r.contains("dm_set_disp fs: 0\n")) << r.out;
  r = dmtest(3, "disp set " + sid3 + " " + fsId + " UNMOUNT");
  ASSERT_TRUE(r.contains("dm_set_disp fs: 0\n")) << r.out;
  const std::string sid3Hex = sid3.substr(2);
  ASSERT_TRUE(eventually([&] {
    const std::string d = dump(1);
    std::string upper = sid3Hex;
    for (char &c : upper)
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return d.find(" UNMOUNT event: sessid " + upper + " ") != std::string::npos;
  })) << dump(1);
  for (const char *how : {"abort 13", "continue"})
  {
    const size_t n = std::string(how) == "continue" ? 2 : 1;
    background(1, unmountRequest(""));
    std::string rest;
    std::string token = awaitEvent("PREUNMOUNT", n, &rest);
    ASSERT_NO_FATAL_FAILURE(answer(token, how));
    token = awaitEvent("UNMOUNT", n, &rest, 3);
    EXPECT_EQ(rest, std::string(" mode 0x0 retcode ") + (n == 1 ? "13" : "0"));
    ASSERT_NO_FATAL_FAILURE(answer(token, "continue", 3));
    ASSERT_TRUE(eventually([&] { return backgroundDone(1); })) << served() << served(3) << err(1);
    EXPECT_EQ(backgroundOut(1).rfind(n == 1 ? "error 13 " : "ok unmounted", 0), 0u) << backgroundOut(1);
  }
  EXPECT_TRUE(events("UNMOUNT").empty()) << served();
  EXPECT_TRUE(events("PREUNMOUNT", 3).empty()) << served(3);
  EXPECT_FALSE(mounted(1));
}

// An unforced unmount of a mount in use is refused by the kernel after
// PREUNMOUNT was accepted: UNMOUNT tells of EBUSY and the mount stays;
// forced, it goes.
TEST_F(DmUnmountTest, AnUnmountOfAMountInUseIsRefusedUnlessForced)
{
  ASSERT_EQ(run(1, "echo held > /brix/fs1/h").rc, 0);
  ASSERT_EQ(run(1, "cd /brix/fs1 && setsid sleep 600 < /brix/fs1/h > /dev/null 2>&1 & echo $! > /var/brix/tmp/holder")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return run(1, "ls -l /proc/$(cat /var/brix/tmp/holder)/fd/0").contains("/h"); }));
  const struct
  {
    const char *how;
    const char *retcode;
    const char *result;
  } cases[] = {
      {"", "16", "error 16 "},
      {"force", "0", "ok unmounted /brix/fs1\n"},
  };
  size_t n = 0;
  for (const auto &c : cases)
  {
    n++;
    background(1, unmountRequest(c.how));
    std::string rest;
    std::string token = awaitEvent("PREUNMOUNT", n, &rest);
    ASSERT_NO_FATAL_FAILURE(answer(token, "continue"));
    token = awaitEvent("UNMOUNT", n, &rest);
    EXPECT_EQ(rest, std::string(" mode ") + (n == 1 ? "0x0" : "0x2") + " retcode " + c.retcode);
    ASSERT_NO_FATAL_FAILURE(answer(token, "continue"));
    ASSERT_TRUE(eventually([&] { return backgroundDone(1); })) << served() << err(1);
    EXPECT_EQ(backgroundOut(1).rfind(c.result, 0), 0u) << backgroundOut(1);
    EXPECT_EQ(mounted(1), n == 1);
  }
  run(1, "kill $(cat /var/brix/tmp/holder)");
}

// Bad states of an unmount: with UNMOUNT in the list but no session
// holding it an unforced unmount is refused (EIO) and asks nobody; an
// unmount whose phase-1 state cannot be allocated is refused with ENOMEM
// unforced and goes on without events forced.
TEST_F(DmUnmountTest, AnUnmountThatCannotTellItsEventsIsRefusedUnlessForced)
{
  // The disposition of UNMOUNT given up, the list keeps it.
  RunResult r = dmtest(2, "disp set " + serveSid + " " + fsId + " PREUNMOUNT");
  ASSERT_TRUE(r.contains("dm_set_disp fs: 0\n")) << r.out;
  ASSERT_TRUE(eventually([&] { return dump(1).find(" UNMOUNT event: sessid") == std::string::npos; })) << dump(1);
  background(1, unmountRequest(""));
  std::string rest;
  const std::string token = awaitEvent("PREUNMOUNT", 1, &rest);
  ASSERT_NO_FATAL_FAILURE(answer(token, "continue"));
  ASSERT_TRUE(eventually([&] { return backgroundDone(1); })) << served() << err(1);
  EXPECT_EQ(backgroundOut(1).rfind("error 5 ", 0), 0u) << backgroundOut(1);
  EXPECT_TRUE(mounted(1));
  EXPECT_TRUE(events("UNMOUNT").empty()) << served();
#ifdef KOVA_TEST_HOOKS
  ASSERT_TRUE(dmtest(2, "disp set " + serveSid + " " + fsId + " PREUNMOUNT,UNMOUNT").contains("dm_set_disp fs: 0\n"));
  ASSERT_TRUE(eventually([&] { return dump(1).find(" UNMOUNT event: sessid") != std::string::npos; })) << dump(1);
  EXPECT_EQ(nodes[0]->hook("dmunmount nomem 1"), "ok nomem 1\n");
  r = run(1, unmountRequest(""));
  EXPECT_EQ(r.out.rfind("error 12 ", 0), 0u) << r.out;
  EXPECT_TRUE(mounted(1));
  EXPECT_EQ(nodes[0]->hook("dmunmount nomem 1"), "ok nomem 1\n");
  r = run(1, unmountRequest("force"));
  EXPECT_EQ(r.out, "ok unmounted /brix/fs1\n");
  EXPECT_FALSE(mounted(1));
  // Neither asked the session.
  EXPECT_EQ(events("PREUNMOUNT").size(), 1u) << served();
  EXPECT_TRUE(events("UNMOUNT").empty()) << served();
#endif
}

}  // namespace
