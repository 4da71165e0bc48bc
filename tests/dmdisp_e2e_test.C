// File system dispositions across three nodes, DMAPI on at each, fs1 on
// two shared file disks and mounted everywhere: dm_set_disp on fs1's
// handle goes from node 2 through the session manager (node 1) to fs1's
// manager, which answers that fs1 has DMAPI disabled (1); unmounted
// everywhere the answer is 9.  dm_getall_disp answers 40 bytes per file
// system the session manager knows.  Tables and mount checks come only
// from the node whose role it is to send them: others get 22 and every
// daemon runs on.
#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class DmDispTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmdisp-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "dmd";
    pagePool = "64M";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 3, std::string("dmapiEnable\n") + kFastLeases));
    for (int i = 1; i <= 3; i++)
    {
      listFs1(i);
      if (!nodeCfg[i].empty())
        nodes[i - 1]->writeVar("etc/brix.cfg", nodes[i - 1]->readVar("etc/brix.cfg") + nodeCfg[i]);
    }
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" " + crfsArgs + " 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
  }
  void TearDown() override
  {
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
  std::string dmapiDump(int i)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  }
  void mountAll()
  {
    for (int i = 1; i <= 3; i++)
    {
      RunResult r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
      ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    }
  }
  // fs1's id as the dmapi dump of node i prints it.
  std::string fsIdAt(int i)
  {
    std::smatch m;
    const std::string d = dmapiDump(i);
    return std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) ")) ? m[1].str() : "";
  }
  static std::string sidOf(const RunResult &r)
  {
    const size_t at = r.out.find("dm_create_session: 0x");
    return at == std::string::npos ? "" : r.out.substr(at + 19, r.out.find('\n', at) - at - 19);
  }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  std::string dir;
  std::string crfsArgs;
  // Configuration lines of node i, added before its daemon starts.
  std::map<int, std::string> nodeCfg;
};

TEST_F(DmDispTest, TheSessionManagerAsksTheFileSystemsManagerBeforeChangingItsTable)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const std::string sid = sidOf(dmtest(2, "session create hsm-b"));
  ASSERT_NE(sid, "") << err(2);
  const std::string fsId = fsIdAt(2);
  ASSERT_NE(fsId, "") << dmapiDump(2);
  // Every mounting node's dump names fs1 open with DMAPI off, and the
  // session manager holds its record with an empty table.
  for (int i = 1; i <= 3; i++)
  {
    const std::string d = dmapiDump(i);
    EXPECT_NE(d.find("    Stripe group is mounted at this node\n"), std::string::npos) << i << "\n" << d;
    EXPECT_NE(d.find("    DMAPI is disabled for the stripe group\n"), std::string::npos) << i << "\n" << d;
  }
  std::string mgr = dmapiDump(1);
  EXPECT_NE(mgr.find("  Event dispositions known at session manager (this node):\n   \"fs1\"  id " + fsId),
            std::string::npos)
    << mgr;
  EXPECT_NE(mgr.find("    DMAPI disposition is not set for any event.\n"), std::string::npos) << mgr;

  // fs1 is mounted, but without DMAPI: 1, and nothing changes.
  RunResult r = dmtest(2, "disp set " + sid + " " + fsId + " READ,CLOSE");
  EXPECT_TRUE(r.contains("dm_set_disp fs: error 1 ")) << r.out << err(2);
  EXPECT_EQ(dmapiDump(1).find("READ event"), std::string::npos);
  // An unknown session is refused before any file system is asked.
  r = dmtest(2, "disp set 0x77700000001 " + fsId + " READ");
  EXPECT_TRUE(r.contains("dm_set_disp fs: error 22 ")) << r.out;
  // A file system the session manager does not know: 9.
  r = dmtest(2, "disp set " + sid + " 0x5A5A5A5A5A5A5A5A READ");
  EXPECT_TRUE(r.contains("dm_set_disp fs: error 9 ")) << r.out;

  // 40 bytes a file system: too small a buffer gets the length only.
  r = dmtest(3, "disp all " + sid + " 0");
  EXPECT_TRUE(r.contains("dm_getall_disp: error 7 ") && r.contains(" length 40\n")) << r.out;
  r = dmtest(3, "disp all " + sid + " 4096");
  EXPECT_TRUE(r.contains("dm_getall_disp: 0 length 40\n  events 0x0 next 0\n")) << r.out;

  // Unmounted everywhere: no node mounts fs1, 9.
  for (int i = 1; i <= 3; i++)
    run(i, "umount /brix/fs1");
  EXPECT_TRUE(eventually([&] {
    return dmtest(2, "disp set " + sid + " " + fsId + " READ").contains("dm_set_disp fs: error 9 ");
  }));
  EXPECT_TRUE(dmtest(2, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
}

// Tables and mount checks sent by a node whose role it is not: node 3 (not
// the cluster manager, not fs1's manager) to node 1 (both) and node 2 (a
// mounting node).
TEST_F(DmDispTest, TablesFromANodeWithoutTheRoleAreRefused)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  std::string fsId = fsIdAt(1);
  ASSERT_NE(fsId, "") << dmapiDump(1);
  fsId.erase(8, 1);
  const std::string fsName = "667331" "00";  // "fs1" and its NUL
  const std::string table(768, '0');
  const std::string noFs = hexWordsLE({0x5A5A5A5Au, 0x5A5A5A5Au});
  const struct
  {
    const char *what;
    int to;
    uint32_t type;
    std::string body;
  } cases[] = {
      {"a manager's table from a node that is not the cluster manager", 1, 4, table + fsName},
      {"a table whose name does not end in the record", 1, 4, table + "6673"},
      {"a mount check from a node that is not the cluster manager", 1, 20, noFs + hexWordsLE({0, 0})},
      {"a mounting node's table from a node that is not the manager", 2, 5, table + fsId},
  };
  for (int to : {1, 2})
  {
    std::vector<std::string> msgs;
    std::vector<uint32_t> ids;
    for (const auto &c : cases)
      if (c.to == to)
      {
        ids.push_back(601 + static_cast<uint32_t>(&c - cases));
        msgs.push_back(rawHeader(3, 14, c.type, ids.back(), c.body.size() / 2) + c.body);
      }
    std::string raws;
    std::map<uint32_t, std::string> got;
    eventually([&] {
      got = rawCalls(3, to, msgs, &raws);
      for (uint32_t id : ids)
        if (got[id].empty())
          return false;
      return true;
    });
    for (const auto &c : cases)
      if (c.to == to)
      {
        EXPECT_EQ(got[601 + static_cast<uint32_t>(&c - cases)], "253 22") << c.what << "\n" << raws;
      }
  }
  EXPECT_EQ(dmapiDump(1).find("DMAPI Disposition is set"), std::string::npos);
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << err(i);
  }
}

// fs1 made with DMAPI and no data management application at first: a
// mount waits out its time-out (10 s in periods of 1 s) for a session to
// take the mount disposition, the message reaches the mount tool once,
// and the mount then fails, since no session answers its mount event,
// leaving fs1 unmounted.  Once `dmtest serve` holds the disposition on
// node 2, a mount neither waits nor fails: the application sees its mount
// event and answers it.
class DmMountWaitTest : public DmDispTest
{
 protected:
  DmMountWaitTest()
  {
    crfsArgs = "-z yes";
    nodeCfg[1] = "dmapiMountTimeout 10\n";
  }
  void TearDown() override
  {
    for (auto &[node, pid] : servers)
      nodes[node - 1]->signalProcess(pid, SIGKILL);
    DmDispTest::TearDown();
  }
  // `dmtest serve` on node i answering `answer`, its lines in `log`
  // under the node's /var/brix/tmp; its session id once it serves.
  std::string serve(int i, const std::string &info, const std::string &answer, const std::string &log)
  {
    RunResult r = run(i, "setsid " + TestNode::bin("dmtest") + " serve " + info + " " + answer +
                             " > /var/brix/tmp/" + log + " 2>&1 < /dev/null & echo $!");
    const int pid = atoi(r.out.c_str());
    if (pid > 0)
      servers.emplace_back(i, pid);
    std::smatch m;
    std::string text;
    const bool up = eventually([&] {
      text = nodes[i - 1]->readVar("tmp/" + log);
      return std::regex_search(text, m, std::regex("serve: session (0x[0-9a-f]+)\n"));
    });
    return up ? m[1].str() : "";
  }
  // The serve lines of its log.
  std::string served(int i, const std::string &log) { return nodes[i - 1]->readVar("tmp/" + log); }
  bool mounted(int i) { return run(i, "grep -c ' /brix/fs1 ' /proc/mounts").out != "0\n"; }
  RunResult mountFs1(int i) { return run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1"); }
  std::vector<std::pair<int, int>> servers;
};

const char kMountEventLine[] = "serve: MOUNT /brix/fs1 /dev/fs1\n";

TEST_F(DmMountWaitTest, AMountWaitsForTheMountDispositionOnceAndThenItsEventIsAnswered)
{
  const char waiting[] = "Mount of fs1 is waiting for the mount disposition to be set by some data management "
                         "application.\n";
  RunResult first = mountFs1(1);
  EXPECT_NE(first.rc, 0) << first.out;
  EXPECT_NE(first.out.find(waiting), std::string::npos) << first.out << out(1);
  EXPECT_EQ(first.out.find(waiting), first.out.rfind(waiting)) << "printed once: " << first.out;
  EXPECT_FALSE(mounted(1)) << "fs1 stays unmounted";

  const std::string sid = serve(2, "hsm-b", "continue", "serve.log");
  ASSERT_NE(sid, "") << served(2, "serve.log") << err(2);
  RunResult again = mountFs1(1);
  EXPECT_EQ(again.rc, 0) << again.out << err(1) << err(2);
  EXPECT_EQ(again.out.find(waiting), std::string::npos) << again.out;
  EXPECT_TRUE(mounted(1));
  EXPECT_NE(served(2, "serve.log").find(kMountEventLine), std::string::npos) << served(2, "serve.log");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
}

// fs1 made with DMAPI, no mount waits (a time-out of 0), and the mount
// event asked of the sessions that hold the mount disposition in the
// order they took it: without any the mount fails at once; one answering
// "don't care" leaves the answer to the next; an abort refuses the mount,
// and the sessions after it are not asked.
class DmMountEventTest : public DmMountWaitTest
{
 protected:
  DmMountEventTest() { nodeCfg[1] = "dmapiMountTimeout 0\n"; }
};

TEST_F(DmMountEventTest, EachHolderOfTheMountDispositionIsAskedUntilOneDecides)
{
  RunResult none = mountFs1(1);
  EXPECT_NE(none.rc, 0) << none.out;
  EXPECT_EQ(none.out.find("waiting for the mount disposition"), std::string::npos) << none.out;
  EXPECT_FALSE(mounted(1));

  const std::string sidB = serve(2, "hsm-b", "dontcare", "b.log");
  ASSERT_NE(sidB, "") << served(2, "b.log") << err(2);
  ASSERT_NE(serve(3, "hsm-c", "continue", "c.log"), "") << served(3, "c.log") << err(3);
  RunResult ok = mountFs1(1);
  EXPECT_EQ(ok.rc, 0) << ok.out << err(1);
  EXPECT_TRUE(mounted(1));
  EXPECT_NE(served(2, "b.log").find(kMountEventLine), std::string::npos) << served(2, "b.log");
  EXPECT_NE(served(3, "c.log").find(kMountEventLine), std::string::npos) << served(3, "c.log");
  // Every event answered: a call that does not wait finds none; the
  // session is served only on its own node.
  RunResult idle = dmtest(2, "events " + sidB);
  EXPECT_TRUE(idle.contains("dm_get_events: error 11 ")) << idle.out;
  EXPECT_TRUE(idle.contains("dm_get_events probe: error 11 ")) << idle.out;
  EXPECT_TRUE(dmtest(3, "events " + sidB).contains("dm_get_events: error 22 ")) << dmtest(3, "events " + sidB).out;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
}

TEST_F(DmMountEventTest, AnAbortRefusesTheMountAndTheNextHolderIsNotAsked)
{
  ASSERT_NE(serve(2, "hsm-b", "abort", "b.log"), "") << served(2, "b.log") << err(2);
  ASSERT_NE(serve(3, "hsm-c", "continue", "c.log"), "") << served(3, "c.log") << err(3);
  RunResult r = mountFs1(1);
  EXPECT_NE(r.rc, 0) << r.out;
  // The refusal reaches the tool as the host's I/O error.
  EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
  EXPECT_FALSE(mounted(1));
  EXPECT_EQ(nodes[0]->admin("mounts").out.find("/brix/fs1"), std::string::npos) << nodes[0]->admin("mounts").out;
  EXPECT_NE(served(2, "b.log").find(kMountEventLine), std::string::npos) << served(2, "b.log");
  EXPECT_EQ(served(3, "c.log").find("serve: MOUNT"), std::string::npos) << served(3, "c.log");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
}

// A mount event waiting at a session whose node fails (kill -9 of node
// 3's daemon; the session never reads its events): with the default
// session-failure time-out of 0 the event fails at once on the mounting
// node, and the mount goes on to the next holder of the mount disposition
// (a `dmtest serve` on node 2 that answers continue), or, with none,
// fails and leaves nothing mounted.  A later mount is served as usual.
class DmMountNodeFailureTest : public DmMountEventTest
{
 protected:
  // A session of node 3 that takes the mount disposition and reads
  // nothing.
  std::string silentHolder()
  {
    const std::string sid = sidOf(dmtest(3, "session create hsm-silent"));
    if (sid.empty() || !dmtest(3, "mountdisp " + sid + " 0x2").contains("dm_set_disp global: 0\n"))
      return "";
    return sid;
  }
  // mount.brix of fs1 on node 1 in the background; its output and exit
  // code go to /var/brix/tmp/mount.log.
  void mountInBackground()
  {
    run(1, "setsid sh -c 'timeout 120 " + TestNode::bin("mount.brix") +
             " fs1 /brix/fs1 > /var/brix/tmp/mount.log 2>&1; echo rc=$? >> /var/brix/tmp/mount.log' "
             "< /dev/null > /dev/null 2>&1 &");
  }
  // Node 3's daemon killed once the mount event waits in its session's
  // queue; then the mount's end.
  std::string killHolderAndWaitForMount()
  {
    EXPECT_TRUE(eventually([&] {
      return dmapiDump(3).find("(total/inactive/outstanding): 1/1/0") != std::string::npos;
    })) << dmapiDump(3) << served(1, "mount.log");
    kill(pids[2], SIGKILL);
    pids[2] = 0;
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = served(1, "mount.log");
      return text.find("rc=") != std::string::npos;
    })) << text;
    return text;
  }
};

TEST_F(DmMountNodeFailureTest, TheEventGoesToTheNextHolderOnceTheFirstOnesNodeFails)
{
  ASSERT_NE(silentHolder(), "") << err(3);
  const std::string sidB = serve(2, "hsm-b", "continue", "b.log");
  ASSERT_NE(sidB, "") << served(2, "b.log") << err(2);
  mountInBackground();
  const std::string text = killHolderAndWaitForMount();
  EXPECT_NE(text.find("rc=0\n"), std::string::npos) << text << err(1);
  EXPECT_TRUE(mounted(1));
  EXPECT_NE(served(2, "b.log").find(kMountEventLine), std::string::npos) << served(2, "b.log");
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

TEST_F(DmMountNodeFailureTest, WithNoOtherHolderTheMountFailsAndALaterOneIsServed)
{
  ASSERT_NE(silentHolder(), "") << err(3);
  mountInBackground();
  const std::string text = killHolderAndWaitForMount();
  EXPECT_EQ(text.find("rc=0\n"), std::string::npos) << text;
  EXPECT_FALSE(mounted(1));
  EXPECT_EQ(nodes[0]->admin("mounts").out.find("/brix/fs1"), std::string::npos) << nodes[0]->admin("mounts").out;
  // The failed node's session no longer holds the disposition for a mount.
  ASSERT_NE(serve(2, "hsm-b", "continue", "b.log"), "") << served(2, "b.log") << err(2);
  RunResult again = mountFs1(1);
  EXPECT_EQ(again.rc, 0) << again.out << err(1);
  EXPECT_TRUE(mounted(1));
  EXPECT_NE(served(2, "b.log").find(kMountEventLine), std::string::npos) << served(2, "b.log");
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// fs1 made with DMAPI and `dmtest serve` on node 3 holding the mount
// disposition, so that no mount waits: node 1 mounts first and manages
// fs1, then node 2 joins through it, and node 1 creates node 2's recovery
// log in a message worker, which serves no kernel call.  A log is a
// reserved file no data management application sees: its creation takes
// no DMAPI lock, and the manager runs on.  Each mount's event reaches the
// application, which lets it go on: what one node writes the other reads.
class DmSecondMountTest : public DmMountWaitTest
{
 protected:
  DmSecondMountTest() { nodeCfg.clear(); }
};

TEST_F(DmSecondMountTest, ASecondNodesMountLeavesItsManagerRunning)
{
  const std::string sid = serve(3, "hsm-c", "continue", "serve.log");
  ASSERT_NE(sid, "") << served(3, "serve.log") << err(3);
  for (int i : {1, 2})
  {
    RunResult r = mountFs1(i);
    EXPECT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    EXPECT_EQ(r.out.find("waiting for the mount disposition"), std::string::npos) << i << "\n" << r.out;
  }
  EXPECT_TRUE(eventually([&] {
    const std::string log = served(3, "serve.log");
    return log.find(kMountEventLine) != log.rfind(kMountEventLine);
  })) << "one mount event per mount:\n" << served(3, "serve.log");
  ASSERT_EQ(run(1, "echo from-one > /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(run(2, "cat /brix/fs1/f").out, "from-one\n");
  // Node 1 managed fs1 throughout, so node 2's log was made there.
  RunResult mgr = run(3, "timeout 60 " + TestNode::bin("qxlsmgr") + " fs1 2>&1");
  EXPECT_TRUE(std::regex_search(mgr.out, std::regex("\nfs1 +[0-9.]+ \\(m1\\)"))) << mgr.out;
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// fs1 made with DMAPI, mounted on nodes 2 and 3 and moved to node 2's
// management, with a READ and CLOSE disposition set through the session
// manager on node 1, the cluster manager.  Node 1's daemon killed: the
// next cluster manager rebuilds fs1's table from the takeover answer of
// fs1's manager and answers dm_getall_disp with it.
TEST_F(DmSecondMountTest, ANewClusterManagerTakesTheTableFromTheFileSystemsManager)
{
  const std::string sid = serve(3, "hsm-c", "continue", "serve.log");
  ASSERT_NE(sid, "") << served(3, "serve.log") << err(3);
  for (int i : {2, 3})
  {
    RunResult r = mountFs1(i);
    ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
  }
  RunResult moved = run(3, "timeout -k 5 200 " + TestNode::bin("qxchmgr") + " fs1 m2 2>&1");
  ASSERT_EQ(moved.rc, 0) << moved.out << err(1) << err(2);
  RunResult mgr;
  ASSERT_TRUE(eventually([&] {
    mgr = run(3, "timeout 60 " + TestNode::bin("qxlsmgr") + " fs1 2>&1");
    return std::regex_search(mgr.out, std::regex("\nfs1 +[0-9.]+ \\(m2\\)"));
  })) << mgr.out;
  const std::string fsId = fsIdAt(3);
  ASSERT_NE(fsId, "") << dmapiDump(3);
  ASSERT_TRUE(dmtest(3, "disp set " + sid + " " + fsId + " READ,CLOSE").contains("dm_set_disp fs: 0\n")) << err(3);
  RunResult before = dmtest(3, "disp all " + sid + " 4096");
  ASSERT_TRUE(before.contains("dm_getall_disp: 0 length 40\n")) << before.out;
  ASSERT_FALSE(before.contains("events 0x0 ")) << before.out;
  ASSERT_TRUE(eventually([&] { return dmapiDump(2).find("READ event") != std::string::npos; })) << dmapiDump(2);

  ASSERT_TRUE(nodes[0]->signalProcess(pids[0], SIGKILL));
  pids[0] = 0;
  int cm = 0;
  std::string d;
  EXPECT_TRUE(eventually([&] {
    for (int i : {2, 3})
      if ((d = dmapiDump(i)).find("Session manager is 10.202.7." + std::to_string(i) + " (this node)") !=
          std::string::npos)
      {
        cm = i;
        return true;
      }
    return false;
  })) << d;
  ASSERT_NE(cm, 0);
  RunResult after;
  EXPECT_TRUE(eventually([&] {
    after = dmtest(cm == 2 ? 3 : 2, "disp all " + sid + " 4096");
    return after.out == before.out;
  })) << "before:\n" << before.out << "after:\n" << after.out << dmapiDump(cm);
  d = dmapiDump(cm);
  EXPECT_NE(d.find("READ event"), std::string::npos) << d;
  EXPECT_NE(d.find("CLOSE event"), std::string::npos) << d;
  for (int i : {2, 3})
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// fs1 made with DMAPI and mounted by node 2 only, a READ and CLOSE
// disposition set: nodes 1 and 3 mount afterwards and learn the table
// from their join answers.
TEST_F(DmSecondMountTest, ANodeMountingAfterADispositionTakesItFromItsJoinAnswer)
{
  const std::string sid = serve(3, "hsm-c", "continue", "serve.log");
  ASSERT_NE(sid, "") << served(3, "serve.log") << err(3);
  RunResult r = mountFs1(2);
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  const std::string fsId = fsIdAt(2);
  ASSERT_NE(fsId, "") << dmapiDump(2);
  ASSERT_TRUE(dmtest(3, "disp set " + sid + " " + fsId + " READ,CLOSE").contains("dm_set_disp fs: 0\n")) << err(3);
  std::string hex = sid.substr(2);
  for (char &c : hex)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string readLine = "      READ event: sessid " + hex + " (node 10.202.7.3).\n";
  const std::string closeLine = "      CLOSE event: sessid " + hex + " (node 10.202.7.3).\n";
  ASSERT_TRUE(eventually([&] { return dmapiDump(2).find(readLine) != std::string::npos; })) << dmapiDump(2);
  for (int i : {1, 3})
  {
    r = mountFs1(i);
    ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    const std::string d = dmapiDump(i);
    EXPECT_NE(d.find(readLine), std::string::npos) << i << "\n" << readLine << d;
    EXPECT_NE(d.find(closeLine), std::string::npos) << i << "\n" << d;
  }
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// The line of event `ev` held by session `sid` of node 3 in a table dump.
std::string dispLine(const std::string &ev, const std::string &sid)
{
  std::string hex = sid.substr(2);
  for (char &c : hex)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return "      " + ev + " event: sessid " + hex + " (node 10.202.7.3).\n";
}

// fs1 made with DMAPI, mounted on nodes 2 and 3 and managed by node 2, READ
// and CLOSE set; node 3 misses the push of the next change (READ alone)
// and keeps CLOSE.  Node 1's daemon, the cluster manager, killed: the next
// one sends fs1's manager the table it rebuilt, and the manager's push
// brings node 3 in step.
TEST_F(DmSecondMountTest, ANewClusterManagerSendsTheManagerItsTableAndEveryMountingNodeFollows)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the daemon's test switches";
#endif
  const std::string sid = serve(3, "hsm-c", "continue", "serve.log");
  ASSERT_NE(sid, "") << served(3, "serve.log") << err(3);
  for (int i : {2, 3})
  {
    RunResult r = mountFs1(i);
    ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
  }
  RunResult moved = run(3, "timeout -k 5 200 " + TestNode::bin("qxchmgr") + " fs1 m2 2>&1");
  ASSERT_EQ(moved.rc, 0) << moved.out << err(1) << err(2);
  RunResult mgr;
  ASSERT_TRUE(eventually([&] {
    mgr = run(3, "timeout 60 " + TestNode::bin("qxlsmgr") + " fs1 2>&1");
    return std::regex_search(mgr.out, std::regex("\nfs1 +[0-9.]+ \\(m2\\)"));
  })) << mgr.out;
  const std::string fsId = fsIdAt(3);
  ASSERT_NE(fsId, "") << dmapiDump(3);
  const std::string readLine = dispLine("READ", sid), closeLine = dispLine("CLOSE", sid);
  ASSERT_TRUE(dmtest(3, "disp set " + sid + " " + fsId + " READ,CLOSE").contains("dm_set_disp fs: 0\n")) << err(3);
  ASSERT_TRUE(eventually([&] { return dmapiDump(3).find(closeLine) != std::string::npos; })) << dmapiDump(3);

  RunResult armed = nodes[2]->armTrigger("dmDispPushLost 0");
  ASSERT_EQ(armed.rc, 0) << armed.out;
  ASSERT_TRUE(dmtest(3, "disp set " + sid + " " + fsId + " READ").contains("dm_set_disp fs: 0\n")) << err(3);
  std::string d = dmapiDump(2);
  ASSERT_NE(d.find(readLine), std::string::npos) << d;
  ASSERT_EQ(d.find(closeLine), std::string::npos) << d;
  d = dmapiDump(3);
  ASSERT_NE(d.find(closeLine), std::string::npos) << "node 3 kept the old table:\n" << d;

  ASSERT_TRUE(nodes[0]->signalProcess(pids[0], SIGKILL));
  pids[0] = 0;
  EXPECT_TRUE(eventually([&] {
    d = dmapiDump(3);
    return d.find(closeLine) == std::string::npos && d.find(readLine) != std::string::npos;
  })) << d;
  for (int i : {2, 3})
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// fs1 managed by node 1 and mounted by node 2; node 3 mounts, and while
// its join answer (READ and CLOSE) waits to be installed the table changes
// to READ alone: the push node 3 took stays, the older answer does not
// undo it.  On a first mount the push comes before node 3 knows fs1's id;
// on a mount after an unmount node 3 knows it.
TEST_F(DmSecondMountTest, APushTakenWhileJoiningIsNotUndoneByTheOlderAnswer)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the daemon's test switches";
#endif
  const std::string sid = serve(3, "hsm-c", "continue", "serve.log");
  ASSERT_NE(sid, "") << served(3, "serve.log") << err(3);
  RunResult r = mountFs1(2);
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  const std::string fsId = fsIdAt(2);
  ASSERT_NE(fsId, "") << dmapiDump(2);
  const std::string readLine = dispLine("READ", sid), closeLine = dispLine("CLOSE", sid);
  const char waits[] = "Join answer of fs1 waits for a disposition push.\n";
  for (const char *round : {"first mount", "mount after an unmount"})
  {
    ASSERT_TRUE(dmtest(3, "disp set " + sid + " " + fsId + " READ,CLOSE").contains("dm_set_disp fs: 0\n")) << err(3);
    ASSERT_TRUE(eventually([&] { return dmapiDump(2).find(closeLine) != std::string::npos; })) << dmapiDump(2);
    const size_t before = out(3).size();
    RunResult armed = nodes[2]->armTrigger("joinAnswerAwaitsDispPush 0");
    ASSERT_EQ(armed.rc, 0) << armed.out;
    run(3, "setsid sh -c '" + TestNode::bin("mount.brix") +
             " fs1 /brix/fs1 > /var/brix/tmp/mount3.log 2>&1' < /dev/null > /dev/null 2>&1 &");
    ASSERT_TRUE(eventually([&] { return out(3).find(waits, before) != std::string::npos; }))
      << round << "\n" << nodes[2]->readVar("tmp/mount3.log") << out(3);
    ASSERT_TRUE(dmtest(3, "disp set " + sid + " " + fsId + " READ").contains("dm_set_disp fs: 0\n")) << err(3);
    ASSERT_TRUE(eventually([&] { return mounted(3); })) << round << "\n" << nodes[2]->readVar("tmp/mount3.log");
    const std::string d = dmapiDump(3);
    EXPECT_NE(d.find(readLine), std::string::npos) << round << "\n" << d;
    EXPECT_EQ(d.find(closeLine), std::string::npos) << round << ": the answer's older table came back:\n" << d;
    RunResult off = run(3, "umount /brix/fs1 2>&1");
    ASSERT_EQ(off.rc, 0) << off.out;
    ASSERT_TRUE(eventually([&] { return !mounted(3); }));
  }
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

}  // namespace
