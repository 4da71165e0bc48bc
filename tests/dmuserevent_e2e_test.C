// User events, the event boxes and the calls on tokens, across three
// nodes with DMAPI on, fs1 made with DMAPI on two shared file disks and
// mounted on node 1 (`dmtest serve` on node 3 answers its mount event).
// The sessions under test live on node 2: a user event made there is
// outstanding at once, found by its token, listed, moved to another
// session and answered; a message sent from another node waits for its
// answer when synchronous and is queued when not, several in one
// dm_get_events that takes them in batches; a synchronous message to a
// session of node 3 ends with an error once node 3's daemon is killed;
// the boxes of file operations' events, raised by a test hook, reach the
// session and its answers come back; a daemon killed and started again
// gets its sessions back; bad input is refused with errors and every
// daemon runs on.
#include <gtest/gtest.h>
#include <ctype.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class DmUserEventTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmuser-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "dmu";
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
    ASSERT_NE(background(3, "serve hsm-c continue", "serve.log", "serve: session 0x"), 0) << log(3, "serve.log");
    r = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1) << log(3, "serve.log");
  }
  void TearDown() override
  {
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
  // `dmtest ARGS` on node i in the background, its lines in `file` under
  // the node's /var/brix/tmp; its pid once the log holds `ready` (none
  // to wait for when empty), else 0.
  int background(int i, const std::string &args, const std::string &file, const std::string &readyText = "")
  {
    RunResult r = run(i, "setsid " + TestNode::bin("dmtest") + " " + args + " > /var/brix/tmp/" + file +
                             " 2>&1 < /dev/null & echo $!");
    const int pid = atoi(r.out.c_str());
    if (pid <= 0)
      return 0;
    started.emplace_back(i, pid);
    if (!readyText.empty() && !eventually([&] { return log(i, file).find(readyText) != std::string::npos; }))
      return 0;
    return pid;
  }
  std::string log(int i, const std::string &file) { return nodes[i - 1]->readVar("tmp/" + file); }
  bool running(int i, int pid) { return run(i, "kill -0 " + std::to_string(pid) + " && echo yes").out == "yes\n"; }
  std::string session(int i, const std::string &info)
  {
    RunResult r = dmtest(i, "session create " + info);
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("dm_create_session: (0x[0-9a-f]+)\n")) ? m[1].str() : "";
  }
  static std::string tokenOf(const std::string &text, const std::string &prefix)
  {
    std::smatch m;
    return std::regex_search(text, m, std::regex(prefix + "(0x[0-9a-f]{8}:[0-9a-f]{8}:[0-9a-f]{8}:[0-9a-f]{8})"))
             ? m[1].str()
             : "";
  }
  // The inactive events of session `sid` of node 2 as its dump counts
  // them; -1 when the dump does not list the session.
  int dmapiQueued(const std::string &sid)
  {
    std::string hex = sid.substr(2);
    hex.insert(0, 16 - hex.size(), '0');
    const std::string d = nodes[1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
    std::smatch m;
    if (!std::regex_search(d, m, std::regex(" " + hex + " [^\n]*\n     DMAPI event queue:\n       Number of events on "
                                            "queue \\(total/inactive/outstanding\\): [0-9]+/([0-9]+)/")))
      return -1;
    return atoi(m[1].str().c_str());
  }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  void expectDaemonsRun()
  {
    for (int i = 1; i <= 3; i++)
    {
      EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
      EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
    }
  }
  std::string dir;
  std::string extraConfig;
  std::vector<std::pair<int, int>> started;
};

TEST_F(DmUserEventTest, AUserEventIsOutstandingAtOnceAndEndsWithItsAnswer)
{
  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  RunResult made = dmtest(2, "userevent " + sid + " hello");
  const std::string token = tokenOf(made.out, "dm_create_userevent: ");
  ASSERT_NE(token, "") << made.out;
  // Word 2 even: the event waits for an answer.
  EXPECT_TRUE(made.contains(" even\n")) << made.out;

  // The message is a header of 56 bytes and the 5 message bytes; too
  // small a buffer learns that length.
  RunResult found = dmtest(2, "find " + sid + " " + token + " 4096");
  EXPECT_TRUE(found.contains("dm_find_eventmsg: 0 length 61\n  event 23 token " + token + " msg 5 \"hello\"\n"))
    << found.out;
  found = dmtest(2, "find " + sid + " " + token + " 60");
  EXPECT_TRUE(found.contains("dm_find_eventmsg: error 7 ") && found.contains(" length 61\n")) << found.out;
  // Only the session's own node knows it.
  EXPECT_TRUE(dmtest(3, "find " + sid + " " + token + " 4096").contains("dm_find_eventmsg: error 22 "));

  // Outstanding, never delivered.
  EXPECT_TRUE(dmtest(2, "get " + sid + " 4096").contains("dm_get_events: error 11 "));
  RunResult tokens = dmtest(2, "tokens " + sid + " 4");
  EXPECT_EQ(tokens.out, "dm_getall_tokens: 1\n  " + token + "\n");
  tokens = dmtest(2, "tokens " + sid + " 0");
  EXPECT_TRUE(tokens.contains("dm_getall_tokens: error 7 ") && tokens.contains(" count 1\n")) << tokens.out;

  // The session's queue in node 2's dump: the element, the event with
  // its message words, and the rights its token holds (none).
  std::string dumpToken = token;
  for (size_t i = 2; i < dumpToken.size(); i++)
    dumpToken[i] = dumpToken[i] == ':' ? '-' : static_cast<char>(toupper(static_cast<unsigned char>(dumpToken[i])));
  const std::string d = run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  EXPECT_TRUE(std::regex_search(d, std::regex("\n       Event Q element 1:\n          Status: EV_VALID \n"
                                              "          node [^\n]+\n"
                                              "          Event type: USER\n"
                                              "          Event token:    " + dumpToken + "\n"
                                              "          Event sequence: 0x[0-9A-F]{8}(-[0-9A-F]{8}){3}\n"
                                              "          Event node \\(SDR node_number\\): [0-9]+\n"
                                              "          msg length: 5 bytes\n"
                                              "          msg data \\(bytes 00-03\\) 6C6C6568\n"
                                              "                   \\(bytes 04-07\\) 0000006F\n"
                                              "          Access rights: 0, version 0, copies at 0 nodes\n"
                                              "            None.\n")))
    << d;

  EXPECT_TRUE(dmtest(2, "respond " + sid + " " + token).contains("dm_respond_event : 0\n"));
  EXPECT_TRUE(dmtest(2, "respond " + sid + " " + token).contains("dm_respond_event : error 22 "));
  EXPECT_EQ(dmtest(2, "tokens " + sid + " 4").out, "dm_getall_tokens: 0\n");
  EXPECT_TRUE(dmtest(2, "find " + sid + " " + token + " 4096").contains("dm_find_eventmsg: error 22 "));
  EXPECT_TRUE(dmtest(2, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
  expectDaemonsRun();
}

// Whether a file is open at a node (type 24), asked by a raw peer that
// speaks as node 2, all on one connection (a later one would stand in for
// node 2 again): node 1 answers 1 for a file a process there holds open,
// 0 for a file it has cached but closed and for the key of a snapshot's
// file.
TEST_F(DmUserEventTest, AnOpenFileCheckAnswersWhetherTheFileIsOpenThere)
{
  ASSERT_EQ(run(1, "echo data > /brix/fs1/held && echo x > /brix/fs1/other").rc, 0) << err(1);
  const uint32_t held = static_cast<uint32_t>(std::stoul(run(1, "stat -c %i /brix/fs1/held").out));
  const uint32_t other = static_cast<uint32_t>(std::stoul(run(1, "stat -c %i /brix/fs1/other").out));
  std::smatch m;
  const std::string d = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}):([0-9A-F]{8}) "))) << d;
  // The id's words go in the order the disk keeps them, most significant
  // byte first.
  const uint32_t id0 = __builtin_bswap32(static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16)));
  const uint32_t id1 = __builtin_bswap32(static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16)));
  RunResult holder = run(1, "setsid sh -c 'exec sleep 600 < /brix/fs1/held' > /dev/null 2>&1 & echo $!");
  const int holderPid = atoi(holder.out.c_str());
  ASSERT_GT(holderPid, 0) << holder.out;
  started.emplace_back(1, holderPid);
  ASSERT_TRUE(eventually([&] { return run(1, "ls -l /proc/" + std::to_string(holderPid) + "/fd/0").contains("held"); }));
  const struct
  {
    uint32_t inode, snap;
    const char *answer;
  } cases[] = {{held, 0, "255 1"}, {other, 0, "255 0"}, {held, 1, "255 0"}};
  std::vector<std::string> msgs;
  for (const auto &c : cases)
  {
    const std::string body = hexWordsLE({id0, id1, c.inode, 0, c.snap, 0});
    msgs.push_back(rawHeader(2, 14, 24, 401 + static_cast<uint32_t>(&c - cases), body.size() / 2) + body);
  }
  std::string raws;
  std::map<uint32_t, std::string> got;
  eventually([&] {
    got = rawCalls(2, 1, msgs, &raws);
    return !got[401].empty() && !got[402].empty() && !got[403].empty();
  });
  for (const auto &c : cases)
    EXPECT_EQ(got[401 + static_cast<uint32_t>(&c - cases)], c.answer) << c.inode << " " << c.snap << "\n" << raws;
  expectDaemonsRun();
}

TEST_F(DmUserEventTest, AnOutstandingEventMovesToAnotherSessionWithItsToken)
{
  const std::string from = session(2, "hsm-from"), to = session(2, "hsm-to");
  ASSERT_NE(from, "") << err(2);
  ASSERT_NE(to, "") << err(2);
  const std::string token = tokenOf(dmtest(2, "userevent " + from + " @0").out, "dm_create_userevent: ");
  ASSERT_NE(token, "");

  EXPECT_EQ(dmtest(2, "move " + from + " " + token + " " + to).out, "dm_move_event: 0 " + token + "\n");
  EXPECT_EQ(dmtest(2, "tokens " + from + " 4").out, "dm_getall_tokens: 0\n");
  EXPECT_EQ(dmtest(2, "tokens " + to + " 4").out, "dm_getall_tokens: 1\n  " + token + "\n");
  // To its own session: nothing moves and the token is not written.
  EXPECT_EQ(dmtest(2, "move " + to + " " + token + " " + to).out, "dm_move_event: 0 untouched\n");
  // The source no longer holds it; a session of another node is not
  // this node's to move to.
  EXPECT_TRUE(dmtest(2, "move " + from + " " + token + " " + to).contains("dm_move_event: error 2 "));
  const std::string elsewhere = session(3, "hsm-c2");
  ASSERT_NE(elsewhere, "");
  EXPECT_TRUE(dmtest(2, "move " + to + " " + token + " " + elsewhere).contains("dm_move_event: error 22 "));

  // An empty message: 56 bytes.
  EXPECT_TRUE(dmtest(2, "find " + to + " " + token + " 56").contains("dm_find_eventmsg: 0 length 56\n"));
  EXPECT_TRUE(dmtest(2, "respond " + to + " " + token).contains("dm_respond_event : 0\n"));
  EXPECT_EQ(dmtest(2, "tokens " + to + " 4").out, "dm_getall_tokens: 0\n");
  expectDaemonsRun();
}

// A synchronous message from another node or the session's own blocks
// until the session answers: the answer's code is the sender's error.
TEST_F(DmUserEventTest, ASynchronousMessageWaitsForItsAnswer)
{
  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  const struct
  {
    int from;
    const char *answer;
    const char *code;
    const char *result;
  } cases[] = {
      {1, "continue", "0", "dm_send_msg sync : 0\n"},
      {1, "abort", "28", "dm_send_msg sync : error 28 "},
      {2, "dontcare", "0", "dm_send_msg sync : error 5 "},
      {2, "continue", "0", "dm_send_msg sync : 0\n"},
  };
  for (const auto &c : cases)
  {
    const std::string name = std::to_string(c.from) + "-" + c.answer;
    const std::string hold = "/var/brix/tmp/hold-" + name;
    const std::string answerLog = "answer-" + name + ".log";
    const std::string sendLog = "send-" + name + ".log";
    ASSERT_NE(background(2, "answer " + sid + " " + c.answer + " " + c.code + " " + hold + " 1", answerLog), 0);
    const int sender = background(c.from, "sendmsg " + sid + " sync ping-" + std::string(c.answer), sendLog);
    ASSERT_NE(sender, 0);
    // The session holds the event, delivered and waiting for its answer;
    // the sender waits with it.
    ASSERT_TRUE(eventually([&] {
      return log(2, answerLog).find("answer: sync 23 token ") != std::string::npos;
    })) << log(2, answerLog) << log(c.from, sendLog);
    const std::string msg = "ping-" + std::string(c.answer);
    EXPECT_NE(log(2, answerLog).find(" msg " + std::to_string(msg.size()) + " \"" + msg + "\"\n"), std::string::npos)
      << log(2, answerLog);
    EXPECT_TRUE(dmtest(2, "tokens " + sid + " 4").contains("dm_getall_tokens: 1\n"));
    EXPECT_TRUE(running(c.from, sender));
    EXPECT_EQ(log(c.from, sendLog), "");
    run(2, "touch " + hold);
    EXPECT_TRUE(eventually([&] { return log(c.from, sendLog).find(c.result) != std::string::npos; }))
      << name << "\n" << log(c.from, sendLog) << log(2, answerLog);
    EXPECT_TRUE(eventually([&] { return dmtest(2, "tokens " + sid + " 4").out == "dm_getall_tokens: 0\n"; }));
  }
  expectDaemonsRun();
}

// The daemon of the session's node killed while a synchronous message
// from another node waits for its answer: once the node's failure is
// known the sender ends with EINTR, every other daemon runs on, and a new
// session takes messages again.
TEST_F(DmUserEventTest, ASynchronousMessageEndsWhenTheSessionsNodeFails)
{
  const std::string sid = session(3, "hsm-c3");
  ASSERT_NE(sid, "") << err(3);
  ASSERT_NE(background(3, "answer " + sid + " continue 0 /var/brix/tmp/hold-never 1", "answer-fail.log"), 0);
  const int sender = background(2, "sendmsg " + sid + " sync ping-fail", "send-fail.log");
  ASSERT_NE(sender, 0);
  ASSERT_TRUE(eventually([&] { return log(3, "answer-fail.log").find("answer: sync 23 token ") != std::string::npos; }))
    << log(3, "answer-fail.log") << log(2, "send-fail.log");
  EXPECT_TRUE(running(2, sender));
  ASSERT_TRUE(nodes[2]->signalProcess(pids[2], SIGKILL));
  EXPECT_TRUE(eventually([&] { return log(2, "send-fail.log").find("dm_send_msg sync : error 4 ") != std::string::npos; }))
    << log(2, "send-fail.log") << err(2);
  EXPECT_TRUE(eventually([&] { return !running(2, sender); }));
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }

  // A session made afterwards answers a message from node 1.
  const std::string fresh = session(2, "hsm-b2");
  ASSERT_NE(fresh, "") << err(2);
  ASSERT_NE(background(2, "answer " + fresh + " continue 0 /var/brix/tmp/hold-fresh 1", "answer-fresh.log"), 0);
  ASSERT_NE(background(1, "sendmsg " + fresh + " sync ping-fresh", "send-fresh.log"), 0);
  ASSERT_TRUE(eventually([&] { return log(2, "answer-fresh.log").find("answer: sync 23 token ") != std::string::npos; }))
    << log(2, "answer-fresh.log") << log(1, "send-fresh.log");
  run(2, "touch /var/brix/tmp/hold-fresh");
  EXPECT_TRUE(eventually([&] { return log(1, "send-fresh.log").find("dm_send_msg sync : 0\n") != std::string::npos; }))
    << log(1, "send-fresh.log") << log(2, "answer-fresh.log");
}

// Node 2's daemon killed -9 and started again while its module keeps the
// node's sessions: they come back in status recover, in the node's own
// registry and in the session manager's, every node still lists them, and
// a resume on node 2 makes one valid again there and its events reach it.
// A recovering session taken over by node 1 instead is given up by node 2.
class DmSessionRecoveryTest : public DmUserEventTest
{
 protected:
  DmSessionRecoveryTest() { extraConfig = "dmapiSessionFailureTimeout 86400\n"; }
  std::string dump(int i) { return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out; }
  // Whether node i's dump lists `sid` in `status`, under the session
  // manager's heading (`atManager`) or the node's own.
  bool listed(int i, const std::string &sid, const std::string &status, bool atManager)
  {
    std::string hex = sid.substr(2);
    hex.insert(0, 16 - hex.size(), '0');
    const std::string d = dump(i);
    const std::string heading = atManager ? "Sessions known at session manager" : "Sessions created at this node";
    const size_t at = d.find(heading);
    if (at == std::string::npos)
      return false;
    const size_t end = d.find("\n\n\n", at);
    return std::regex_search(d.substr(at, end == std::string::npos ? std::string::npos : end - at),
                             std::regex(" " + hex + " +[ny]  " + status + " "));
  }
  int manager()
  {
    for (int i = 1; i <= 3; i++)
      if (alive(i) && std::regex_search(dump(i), std::regex("Session manager is [^\n]*\\(this node\\)")))
        return i;
    return 0;
  }
  // Node 2 restarted once the session manager counts `sid` as failed.
  void restartNode2(const std::string &sid)
  {
    ASSERT_NO_FATAL_FAILURE(killDaemon(2));
    int mgr = 0;
    ASSERT_TRUE(eventually([&] {
      mgr = manager();
      return mgr != 0 && (listed(mgr, sid, "down", true) || listed(mgr, sid, "failed", true));
    })) << dump(1) << dump(3);
    ASSERT_NO_FATAL_FAILURE(startDaemon(2));
    ASSERT_TRUE(ready(2)) << out(2) << err(2);
  }
};

TEST_F(DmSessionRecoveryTest, ARestartedDaemonGetsItsSessionsBackAndAResumeTakesEvents)
{
  const std::string sid = session(2, "hsm-b2");
  ASSERT_NE(sid, "") << err(2);
  ASSERT_NO_FATAL_FAILURE(restartNode2(sid));
  EXPECT_TRUE(eventually([&] { return listed(2, sid, "recover", false); })) << dump(2) << err(2);
  const int mgr = manager();
  ASSERT_NE(mgr, 0);
  EXPECT_TRUE(listed(mgr, sid, "recover", true)) << dump(mgr);
  for (int i = 1; i <= 3; i++)
  {
    RunResult all = dmtest(i, "session list 8");
    EXPECT_TRUE(all.contains(sid)) << i << "\n" << all.out;
  }
  RunResult resumed = dmtest(2, "session assume " + sid + " hsm-b2");
  ASSERT_TRUE(resumed.contains("dm_create_session: " + sid + "\n")) << resumed.out << err(2);
  EXPECT_TRUE(listed(2, sid, "valid", false)) << dump(2);
  ASSERT_NE(background(2, "answer " + sid + " continue 0 /var/brix/tmp/hold-back 1", "answer-back.log"), 0);
  ASSERT_NE(background(1, "sendmsg " + sid + " sync ping-back", "send-back.log"), 0);
  ASSERT_TRUE(eventually([&] { return log(2, "answer-back.log").find("answer: sync 23 token ") != std::string::npos; }))
    << log(2, "answer-back.log") << log(1, "send-back.log");
  EXPECT_NE(log(2, "answer-back.log").find(" msg 9 \"ping-back\"\n"), std::string::npos) << log(2, "answer-back.log");
  run(2, "touch /var/brix/tmp/hold-back");
  EXPECT_TRUE(eventually([&] { return log(1, "send-back.log").find("dm_send_msg sync : 0\n") != std::string::npos; }))
    << log(1, "send-back.log") << log(2, "answer-back.log");
  expectDaemonsRun();
}

// A call naming a recovering session takes it over again: a query, even
// one whose buffer is a byte short and that learns the length it needs.
TEST_F(DmSessionRecoveryTest, AQueryOfARecoveringSessionResumesIt)
{
  const std::string sid = session(2, "hsm-b2");
  ASSERT_NE(sid, "") << err(2);
  ASSERT_NO_FATAL_FAILURE(restartNode2(sid));
  ASSERT_TRUE(eventually([&] { return listed(2, sid, "recover", false); })) << dump(2) << err(2);
  RunResult q = dmtest(2, "session query " + sid + " 6");
  EXPECT_TRUE(q.contains("dm_query_session: error 7 Argument list too long length 7\n")) << q.out << err(2);
  EXPECT_TRUE(eventually([&] { return listed(2, sid, "valid", false); })) << dump(2);
  EXPECT_TRUE(dmtest(2, "session query " + sid + " 7").contains("dm_query_session: hsm-b2\n"));
  EXPECT_TRUE(dmtest(2, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
  expectDaemonsRun();
}

// A data event of node 1 waits for node 2's session through the death and
// restart of node 2's daemon (no session-failure time-out); once the
// session is resumed, every node's waiting events of it are told to post
// again (mode 5), node 1's among them.
TEST_F(DmSessionRecoveryTest, AnEventWaitingAcrossTheRestartIsPostedAgainOnceTheSessionResumes)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  const std::string sid = session(2, "hsm-b2");
  ASSERT_NE(sid, "") << err(2);
  const std::string id = nodes[0]->hookBg("dm box 67 17 " + sid);
  ASSERT_NE(id, "");
  ASSERT_TRUE(eventually([&] { return dump(1).find("status: awaitingReply") != std::string::npos; })) << dump(1);
  ASSERT_NO_FATAL_FAILURE(restartNode2(sid));
  ASSERT_TRUE(eventually([&] { return listed(2, sid, "recover", false); })) << dump(2) << err(2);
  // Still waiting: nothing ended it while the session's node was away.
  EXPECT_NE(dump(1).find("status: awaitingReply"), std::string::npos) << dump(1);
  RunResult resumed = dmtest(2, "session assume " + sid + " hsm-b2");
  ASSERT_TRUE(resumed.contains("dm_create_session: " + sid + "\n")) << resumed.out << err(2);
  const std::string result = nodes[0]->waitHook(id);
  EXPECT_NE(result.find("status 7 response 0"), std::string::npos) << result;
  expectDaemonsRun();
#endif
}

TEST_F(DmSessionRecoveryTest, ARecoveringSessionTakenOverElsewhereIsGivenUp)
{
  const std::string sid = session(2, "hsm-b2");
  ASSERT_NE(sid, "") << err(2);
  ASSERT_NO_FATAL_FAILURE(restartNode2(sid));
  ASSERT_TRUE(eventually([&] { return listed(2, sid, "recover", false); })) << dump(2) << err(2);
  RunResult assumed = dmtest(1, "session assume " + sid + " hsm-a");
  ASSERT_TRUE(assumed.contains("dm_create_session: " + sid + "\n")) << assumed.out << err(1);
  EXPECT_TRUE(eventually([&] { return !listed(2, sid, "[a-z]+", false); })) << dump(2);
  EXPECT_TRUE(listed(1, sid, "valid", false)) << dump(1);
  // Node 2 no longer holds it: a resume there is refused.
  EXPECT_FALSE(dmtest(2, "session assume " + sid + " hsm-b2").contains("dm_create_session: " + sid + "\n"));
  expectDaemonsRun();
}

// Sessions of a failed node are kept for the clean-up time-out (30 s here,
// a test switch of the daemon, instead of a day: 6 ticks of 6 s) and then
// end everywhere: two sessions of node 2, one holding fs1's READ and
// CLOSE, the other registered for the mount event, stay recovering on the
// restarted node 2 and are never resumed; once their time runs out they
// are gone from the session manager, from fs1's table, from every node's
// session list, and node 2 gives up both (one abort message each).  The
// live session of node 3 never counts down.
class DmSessionCleanupTest : public DmSessionRecoveryTest
{
 protected:
  DmSessionCleanupTest() { setenv("KOVA_DM_CLEANUP_SECS", "30", 1); }
  ~DmSessionCleanupTest() override { unsetenv("KOVA_DM_CLEANUP_SECS"); }
  void SetUp() override
  {
#ifndef KOVA_TEST_HOOKS
    GTEST_SKIP() << "needs the daemon's test switches";
#endif
    DmSessionRecoveryTest::SetUp();
  }
  static std::string upperHex(const std::string &sid)
  {
    std::string hex = sid.substr(2);
    for (char &c : hex)
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
  }
  // Whether node i's list of the cluster's sessions holds `sid`.
  bool inNodeList(int i, const std::string &sid)
  {
    return std::regex_search(dump(i), std::regex("      sessid: ?" + upperHex(sid) + ":?\n"));
  }
  // The clean-up count the session manager's registry shows for `sid`.
  std::string managerTicks(int mgr, const std::string &sid)
  {
    std::string hex = sid.substr(2);
    hex.insert(0, 16 - hex.size(), '0');
    std::smatch m;
    const std::string d = dump(mgr);
    const size_t at = d.find("Sessions known at session manager");
    if (at == std::string::npos)
      return "";
    const std::string part = d.substr(at);
    return std::regex_search(part, m, std::regex(" " + hex + " +[ny]  [a-z]+ +([-0-9a-z]+) ")) ? m[1].str() : "";
  }
};

TEST_F(DmSessionCleanupTest, ASessionLeftRecoveringExpiresEverywhere)
{
  const std::string held = session(2, "hsm-b2"), registered = session(2, "hsm-b3");
  ASSERT_NE(held, "") << err(2);
  ASSERT_NE(registered, "") << err(2);
  std::smatch m;
  const std::string d1 = dump(1);
  ASSERT_TRUE(std::regex_search(d1, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d1;
  const std::string fsId = m[1].str();
  ASSERT_TRUE(dmtest(2, "disp set " + held + " " + fsId + " READ,CLOSE").contains("dm_set_disp fs: 0\n")) << err(2);
  ASSERT_TRUE(dmtest(2, "mountdisp " + registered + " 0x2").contains("dm_set_disp global: 0\n")) << err(2);
  ASSERT_TRUE(eventually([&] { return dump(1).find("READ event") != std::string::npos; })) << dump(1);
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(eventually([&] { return inNodeList(i, held) && inNodeList(i, registered); })) << i << "\n" << dump(i);
  const std::string serveLog = log(3, "serve.log");
  ASSERT_TRUE(std::regex_search(serveLog, m, std::regex("serve: session (0x[0-9a-f]+)\n"))) << serveLog;
  const std::string serveSid = m[1].str();
  int mgr = manager();
  ASSERT_NE(mgr, 0);
  ASSERT_NE(mgr, 2) << "the test kills node 2's daemon";

  ASSERT_NO_FATAL_FAILURE(restartNode2(held));
  ASSERT_TRUE(eventually([&] { return listed(2, held, "recover", false) && listed(2, registered, "recover", false); }))
    << dump(2) << err(2);
  // The manager's count runs while the sessions wait for a taker.
  const std::string ticks = managerTicks(mgr, held);
  EXPECT_TRUE(!ticks.empty() && isdigit(static_cast<unsigned char>(ticks[0]))) << ticks << "\n" << dump(mgr);

  auto goneEverywhere = [&] {
    for (int i = 1; i <= 3; i++)
      for (const std::string &sid : {held, registered})
        if (inNodeList(i, sid) || dmtest(i, "session list 8").contains(sid))
          return false;
    return !listed(mgr, held, "[a-z]+", true) && !listed(mgr, registered, "[a-z]+", true);
  };
  ASSERT_TRUE(eventually(goneEverywhere, std::chrono::milliseconds(180000))) << dump(mgr) << dump(2);
  // Node 2 gave both up: its registry and its module's list are empty.
  EXPECT_TRUE(eventually([&] { return !listed(2, held, "[a-z]+", false) && !listed(2, registered, "[a-z]+", false); }))
    << dump(2);
  EXPECT_FALSE(dmtest(2, "session assume " + held + " hsm-b2").contains("dm_create_session: " + held + "\n"));
  EXPECT_EQ(dump(1).find("READ event"), std::string::npos) << dump(1);
  // The live session is untouched, its count never started.
  EXPECT_EQ(managerTicks(mgr, serveSid), "inactive") << serveSid << "\n" << dump(mgr);
  expectDaemonsRun();
}

// A node that stays down: its session expires from the session manager
// and from the lists of the nodes that run on; the abort message to the
// dead node holds nothing up, and the session manager serves on.
TEST_F(DmSessionCleanupTest, TheSessionOfANodeThatStaysDownExpiresFromTheOthers)
{
  const std::string sid = session(2, "hsm-b2");
  ASSERT_NE(sid, "") << err(2);
  const int mgr = manager();
  ASSERT_NE(mgr, 0);
  ASSERT_NE(mgr, 2) << "the test kills node 2's daemon";
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  ASSERT_TRUE(eventually([&] { return listed(mgr, sid, "down", true) || listed(mgr, sid, "failed", true); }))
    << dump(mgr);
  ASSERT_TRUE(eventually(
    [&] {
      for (int i : {1, 3})
        if (inNodeList(i, sid) || dmtest(i, "session list 8").contains(sid))
          return false;
      return !listed(mgr, sid, "[a-z]+", true);
    },
    std::chrono::milliseconds(180000)))
    << dump(mgr);
  const std::string later = session(3, "hsm-c3");
  ASSERT_NE(later, "") << err(3);
  EXPECT_TRUE(dmtest(1, "session list 8").contains(later));
  for (int i : {1, 3})
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// A node down through the whole clean-up time: its module still lists
// its sessions when its daemon starts again, but the session manager
// remembers that they ended and does not take them back; the node's
// module list loses them and its console says why.
TEST_F(DmSessionCleanupTest, ANodeDownThroughTheCleanupTimeDoesNotBringItsSessionsBack)
{
  const std::string first = session(2, "hsm-b2"), second = session(2, "hsm-b4");
  ASSERT_NE(first, "") << err(2);
  ASSERT_NE(second, "") << err(2);
  std::smatch m;
  const std::string serveLog = log(3, "serve.log");
  ASSERT_TRUE(std::regex_search(serveLog, m, std::regex("serve: session (0x[0-9a-f]+)\n"))) << serveLog;
  const std::string serveSid = m[1].str();
  const int mgr = manager();
  ASSERT_NE(mgr, 0);
  ASSERT_NE(mgr, 2) << "the test kills node 2's daemon";
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  ASSERT_TRUE(eventually(
    [&] {
      for (const std::string &sid : {first, second})
        if (inNodeList(1, sid) || inNodeList(3, sid) || listed(mgr, sid, "[a-z]+", true))
          return false;
      return true;
    },
    std::chrono::milliseconds(180000)))
    << dump(mgr);
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  // Node 2's recovery is over once it holds the cluster's session list.
  ASSERT_TRUE(eventually([&] { return inNodeList(2, serveSid); })) << dump(2) << err(2);
  for (const std::string &sid : {first, second})
  {
    EXPECT_FALSE(listed(mgr, sid, "[a-z]+", true)) << sid << "\n" << dump(mgr);
    EXPECT_FALSE(listed(2, sid, "[a-z]+", false)) << sid << "\n" << dump(2);
    for (int i = 1; i <= 3; i++)
    {
      EXPECT_FALSE(inNodeList(i, sid)) << i << " " << sid << "\n" << dump(i);
      EXPECT_FALSE(dmtest(i, "session list 8").contains(sid)) << i << " " << sid;
    }
    EXPECT_TRUE(outShows(2, "DMAPI session " + upperHex(sid) + " of this node is no longer known")) << out(2);
    EXPECT_FALSE(dmtest(2, "session assume " + sid + " hsm-b2").contains("dm_create_session: " + sid + "\n"));
  }
  // The session manager and node 2 serve on: a new session there is seen
  // everywhere.
  const std::string later = session(2, "hsm-b5");
  ASSERT_NE(later, "") << err(2);
  EXPECT_TRUE(dmtest(1, "session list 8").contains(later));
  expectDaemonsRun();
}

// The built-in clean-up time of a day (25 ticks of an hour, no key): the
// session manager's ticks, called through the debug command's test word,
// count a dead node's session down from 25; the 25th removes it from the
// registry, from fs1's table and from every node's list, and the node,
// once back, gives up the session its module still lists.
class DmSessionCleanupClockTest : public DmSessionCleanupTest
{
 protected:
  DmSessionCleanupClockTest() { unsetenv("KOVA_DM_CLEANUP_SECS"); }
  void ticks(int mgr, int n)
  {
    const RunResult r = run(mgr, "timeout 120 " + TestNode::bin("debugcmdtool") + " test dmcleanupticks " +
                                   std::to_string(n) + " 2>&1");
    ASSERT_EQ(r.out, "dmcleanupticks " + std::to_string(n) + "\n") << err(mgr);
  }
};

TEST_F(DmSessionCleanupClockTest, TheTwentyFifthTickOfTheSessionManagerEndsADeadNodesSession)
{
  const std::string sid = session(2, "hsm-b2");
  ASSERT_NE(sid, "") << err(2);
  std::smatch m;
  const std::string d1 = dump(1);
  ASSERT_TRUE(std::regex_search(d1, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d1;
  ASSERT_TRUE(dmtest(2, "disp set " + sid + " " + m[1].str() + " READ").contains("dm_set_disp fs: 0\n")) << err(2);
  ASSERT_TRUE(eventually([&] { return dump(1).find("READ event") != std::string::npos; })) << dump(1);
  const int mgr = manager();
  ASSERT_NE(mgr, 0);
  ASSERT_NE(mgr, 2) << "the test kills node 2's daemon";
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  ASSERT_TRUE(eventually([&] { return managerTicks(mgr, sid) == "25"; })) << dump(mgr);
  ASSERT_NO_FATAL_FAILURE(ticks(mgr, 24));
  EXPECT_EQ(managerTicks(mgr, sid), "1") << dump(mgr);
  for (int i : {1, 3})
    EXPECT_TRUE(inNodeList(i, sid)) << i << "\n" << dump(i);
  ASSERT_NO_FATAL_FAILURE(ticks(mgr, 1));
  EXPECT_FALSE(listed(mgr, sid, "[a-z]+", true)) << dump(mgr);
  for (int i : {1, 3})
  {
    EXPECT_TRUE(eventually([&] { return !inNodeList(i, sid); })) << i << "\n" << dump(i);
    EXPECT_FALSE(dmtest(i, "session list 8").contains(sid)) << i;
  }
  EXPECT_TRUE(eventually([&] { return dump(1).find("READ event") == std::string::npos; })) << dump(1);
  // Back, node 2 gives up what its module still lists.
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  EXPECT_TRUE(eventually([&] { return outShows(2, "DMAPI session " + upperHex(sid) + " of this node is no longer known"); }))
    << out(2);
  EXPECT_FALSE(listed(2, sid, "[a-z]+", false)) << dump(2);
  expectDaemonsRun();
}

// With no session-failure time-out a message waits for its session
// while the session's node is down; another node that takes the session
// over receives it, and its answer ends the sender's wait.
class DmUserEventNoFailureTimeoutTest : public DmUserEventTest
{
 protected:
  DmUserEventNoFailureTimeoutTest() { extraConfig = "dmapiSessionFailureTimeout 86400\n"; }
};

TEST_F(DmUserEventNoFailureTimeoutTest, AWaitingMessageGoesToTheNodeThatTakesTheSessionOver)
{
  const std::string sid = session(3, "hsm-c3");
  ASSERT_NE(sid, "") << err(3);
  ASSERT_NE(background(3, "answer " + sid + " continue 0 /var/brix/tmp/hold-never 1", "answer-old.log"), 0);
  const int sender = background(2, "sendmsg " + sid + " sync ping-moved", "send-moved.log");
  ASSERT_NE(sender, 0);
  ASSERT_TRUE(eventually([&] { return log(3, "answer-old.log").find("answer: sync 23 token ") != std::string::npos; }))
    << log(3, "answer-old.log") << log(2, "send-moved.log");
  ASSERT_TRUE(nodes[2]->signalProcess(pids[2], SIGKILL));
  // Node 1 can assume the session once the session manager knows its
  // node failed; the message still waits.
  RunResult assumed;
  ASSERT_TRUE(eventually([&] {
    assumed = dmtest(1, "session assume " + sid + " hsm-a");
    return assumed.contains("dm_create_session: " + sid + "\n");
  })) << assumed.out << err(1);
  EXPECT_TRUE(running(2, sender)) << log(2, "send-moved.log");
  ASSERT_NE(background(1, "answer " + sid + " continue 0 /var/brix/tmp/hold-moved 1", "answer-new.log"), 0);
  ASSERT_TRUE(eventually([&] { return log(1, "answer-new.log").find("answer: sync 23 token ") != std::string::npos; }))
    << log(1, "answer-new.log") << log(2, "send-moved.log") << err(2);
  EXPECT_NE(log(1, "answer-new.log").find(" msg 10 \"ping-moved\"\n"), std::string::npos) << log(1, "answer-new.log");
  run(1, "touch /var/brix/tmp/hold-moved");
  EXPECT_TRUE(eventually([&] { return log(2, "send-moved.log").find("dm_send_msg sync : 0\n") != std::string::npos; }))
    << log(2, "send-moved.log") << log(1, "answer-new.log");
  // The one posting again is counted where the message was raised, and
  // the new session node's queue took it as a repost.
  const std::string senderDump = run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  EXPECT_NE(senderDump.find("\n    Total event retries:  1\n    Maximum retries per event:  2\n"), std::string::npos)
    << senderDump;
  const std::string newDump = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  EXPECT_NE(newDump.find("\n                                reposted: 1\n"), std::string::npos) << newDump;
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// With a session-failure time-out of 20 s a message to a failed node's
// session waits out its countdown: one whose session another node takes
// over in time reaches it there and gets its answer, one whose session
// nobody takes over ends with EINTR once the time has run out.
class DmUserEventFailureTimeoutTest : public DmUserEventTest
{
 protected:
  DmUserEventFailureTimeoutTest() { extraConfig = "dmapiSessionFailureTimeout 20\n"; }
};

TEST_F(DmUserEventFailureTimeoutTest, AWaitingMessageWaitsOutTheSessionFailureTimeout)
{
  // The session manager's node sends the message left waiting: it knows
  // of the failure no later than the takeover is allowed.
  int mgr = 0;
  for (int i : {1, 2})
    if (nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi")
          .contains("Session manager is 10.202.7." + std::to_string(i) + " (this node)"))
      mgr = i;
  ASSERT_NE(mgr, 0);
  const int other = 3 - mgr;
  const std::string moved = session(3, "hsm-m3"), left = session(3, "hsm-l3");
  ASSERT_NE(moved, "") << err(3);
  ASSERT_NE(left, "") << err(3);
  ASSERT_NE(background(3, "answer " + moved + " continue 0 /var/brix/tmp/hold-never 1", "answer-m.log"), 0);
  ASSERT_NE(background(3, "answer " + left + " continue 0 /var/brix/tmp/hold-never 1", "answer-l.log"), 0);
  const int movedSender = background(other, "sendmsg " + moved + " sync ping-m", "send-m.log");
  const int leftSender = background(mgr, "sendmsg " + left + " sync ping-l", "send-l.log");
  ASSERT_NE(movedSender, 0);
  ASSERT_NE(leftSender, 0);
  for (const char *f : {"answer-m.log", "answer-l.log"})
    ASSERT_TRUE(eventually([&] { return log(3, f).find("answer: sync 23 token ") != std::string::npos; }))
      << f << log(3, f);
  ASSERT_TRUE(nodes[2]->signalProcess(pids[2], SIGKILL));

  RunResult assumed;
  ASSERT_TRUE(eventually([&] {
    assumed = dmtest(mgr, "session assume " + moved + " hsm-m");
    return assumed.contains("dm_create_session: " + moved + "\n");
  })) << assumed.out << err(mgr);
  ASSERT_NE(background(mgr, "answer " + moved + " continue 0 /var/brix/tmp/hold-m 1", "answer-m2.log"), 0);
  ASSERT_TRUE(eventually([&] { return log(mgr, "answer-m2.log").find(" msg 6 \"ping-m\"\n") != std::string::npos; }))
    << log(mgr, "answer-m2.log") << log(other, "send-m.log");
  run(mgr, "touch /var/brix/tmp/hold-m");
  EXPECT_TRUE(eventually([&] { return log(other, "send-m.log").find("dm_send_msg sync : 0\n") != std::string::npos; }))
    << log(other, "send-m.log");
  // The other's countdown still runs, then ends its wait.
  EXPECT_TRUE(running(mgr, leftSender)) << log(mgr, "send-l.log");
  EXPECT_TRUE(eventually([&] { return log(mgr, "send-l.log").find("dm_send_msg sync : error 4 ") != std::string::npos; },
                         std::chrono::milliseconds(120000)))
    << log(mgr, "send-l.log");
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
}

// A data event waiting for a session whose node fails: the countdown of
// the session-failure time-out (20 s: 3 ticks of 10 s) starts, the dump
// counts it among the boxes with an activated time-out, and when it runs
// out the event fails and the count is back at 0.
TEST_F(DmUserEventFailureTimeoutTest, ADataEventWaitsOutTheCountdownOfItsSessionsFailedNode)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  auto dump1 = [&] { return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out; };
  const std::string sidC = session(3, "hsm-c3");
  ASSERT_NE(sidC, "") << err(3);
  const std::string id = nodes[0]->hookBg("dm box 67 17 " + sidC);
  ASSERT_NE(id, "");
  ASSERT_TRUE(eventually([&] { return dump1().find("status: awaitingReply") != std::string::npos; })) << dump1();
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  ASSERT_TRUE(eventually([&] { return dump1().find("doRecovery:      yes  recoveryCount:") != std::string::npos; }))
    << dump1();
  EXPECT_NE(dump1().find("    Pending events with activated timeout (response/recovery/orphan):  0/1/0\n"),
            std::string::npos)
    << dump1();
  const std::string result = nodes[0]->waitHook(id);
  EXPECT_NE(result.find("status 8 response 0"), std::string::npos) << result;
  EXPECT_NE(dump1().find("    Pending events with activated timeout (response/recovery/orphan):  0/0/0\n"),
            std::string::npos)
    << dump1();
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
#endif
}

// With a response time-out of 1000 ms (6 ticks of 200 ms) a data event
// raised with it (a test hook, as an NFS request's event would be) that
// its session does not answer in time ends its thread's wait with 678,
// and its box lives on as an orphan: a late answer is taken, and 3 orphan
// ticks later (5 s each) the box is free again.  An orphan whose session's
// node fails is failed by the recovery and freed the same way.
class DmEventTimeoutTest : public DmUserEventTest
{
 protected:
  DmEventTimeoutTest() { extraConfig = "dmapiEventTimeout 1000\n"; }
  // Node 1's orphan counters, "orphans N ever N counting N databoxes N".
  std::string orphans()
  {
    std::string r = nodes[0]->hook("dm orphans");
    if (r.rfind("ok ", 0) == 0)
      r.erase(0, 3);
    while (!r.empty() && r.back() == '\n')
      r.pop_back();
    return r;
  }
};

TEST_F(DmEventTimeoutTest, AnEventAnsweredTooLateIsAnOrphanUntilItsAnswerAndTheOrphanTimeout)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  const std::string id = nodes[0]->hookBg("dm box 67 17 " + sid + " timed");
  ASSERT_NE(id, "");
  const std::string result = nodes[0]->waitHook(id);
  EXPECT_NE(result.find("timeout 678"), std::string::npos) << result;
  EXPECT_EQ(orphans(), "orphans 1 ever 1 counting 0 databoxes 1");
  // The event is still the session's: its late answer reaches the orphan.
  RunResult got = dmtest(2, "get " + sid + " 4096");
  ASSERT_TRUE(got.contains("dm_get_events: 0 length 80 msgs 1\n  event 17 token ")) << got.out;
  const std::string token = tokenOf(got.out, "token ");
  EXPECT_TRUE(dmtest(2, "respond " + sid + " " + token + " continue 0").contains("dm_respond_event : 0\n"));
  EXPECT_TRUE(eventually([&] { return orphans() == "orphans 1 ever 1 counting 1 databoxes 1"; })) << orphans();
  EXPECT_TRUE(eventually([&] { return orphans() == "orphans 0 ever 1 counting 0 databoxes 0"; })) << orphans();

  // A second orphan, its session on node 3, whose daemon is killed.
  const std::string sidC = session(3, "hsm-c2");
  ASSERT_NE(sidC, "") << err(3);
  const std::string id2 = nodes[0]->hookBg("dm box 67 17 " + sidC + " timed");
  ASSERT_NE(id2, "");
  EXPECT_NE(nodes[0]->waitHook(id2).find("timeout 678"), std::string::npos);
  EXPECT_EQ(orphans(), "orphans 1 ever 2 counting 0 databoxes 1");
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  EXPECT_TRUE(eventually([&] { return orphans() == "orphans 0 ever 2 counting 0 databoxes 0"; })) << orphans();
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
#endif
}

// The module's NFS-thread hook: a read and a write of a file made as an
// NFS server makes them, through the file's NFS record and the layer's
// NFS open (the data path then gives its events the NFS event time-out).
// A file without a managed region raises no event: no box, no orphan.
TEST_F(DmEventTimeoutTest, AnNfsServersReadAndWriteRunThroughTheModule)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  ASSERT_EQ(run(1, "echo hello > /brix/fs1/nfsf").rc, 0) << err(1);
  std::string ino = run(1, "stat -c %i /brix/fs1/nfsf").out;
  ino = ino.substr(0, ino.find('\n'));
  EXPECT_EQ(nodes[0]->hook("nfs readino " + ino + " 0 6"), "ok rc 0 resid 0 data hello\n\n");
  EXPECT_EQ(nodes[0]->hook("nfs readino " + ino + " 2 64"), "ok rc 0 resid 60 data llo\n\n");
  EXPECT_EQ(nodes[0]->hook("nfs writeino " + ino + " 6 3"), "ok rc 0 resid 0\n");
  EXPECT_EQ(run(1, "cat /brix/fs1/nfsf").out, "hello\nnnn");
  EXPECT_EQ(orphans(), "orphans 0 ever 0 counting 0 databoxes 0");
  expectDaemonsRun();
#endif
}

// An NFS server turns a client's file handle into a node whether or not
// its kernel holds one: a file made on node 2, which node 1's kernel
// never looked up, is read, written and truncated through node 1's NFS
// entries all the same, and node 2 sees what they did.
TEST_F(DmEventTimeoutTest, AnNfsServerReachesAFileItsKernelNeverLookedUp)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  RunResult r = run(2, "mkdir -p /brix/fs1 && timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  ASSERT_EQ(run(2, "echo other > /brix/fs1/elsewhere").rc, 0) << err(2);
  std::string ino = run(2, "stat -c %i /brix/fs1/elsewhere").out;
  ino = ino.substr(0, ino.find('\n'));
  ASSERT_FALSE(ino.empty());
  EXPECT_EQ(nodes[0]->hook("nodeflags " + ino + " 0"), "ok rc 2\n") << "node 1's kernel holds the file";
  EXPECT_EQ(nodes[0]->hook("nfs readino " + ino + " 0 6"), "ok rc 0 resid 0 data other\n\n");
  EXPECT_EQ(nodes[0]->hook("nfs writeino " + ino + " 6 3"), "ok rc 0 resid 0\n");
  EXPECT_EQ(nodes[0]->hook("nfs truncino " + ino + " 8"), "ok rc 0\n");
  EXPECT_EQ(run(2, "cat /brix/fs1/elsewhere").out, "other\nnn");
  EXPECT_EQ(nodes[0]->hook("nodeflags " + ino + " 0"), "ok rc 2\n") << "the server's node kept";
  // The handle of a file removed since names nothing.
  ASSERT_EQ(run(2, "rm /brix/fs1/elsewhere").rc, 0);
  EXPECT_EQ(nodes[0]->hook("nfs readino " + ino + " 0 6"), "ok rc 2 resid 0\n");
  expectDaemonsRun();
#endif
}

// The dump's summary with the default time-outs: no NFS event time-out,
// the session failure at once, a day's clean-up; and a waiting box whose
// names hold "%" shows them as they are.
TEST_F(DmUserEventTest, TheDumpShowsTheDefaultTimeoutsAndNamesAsTheyAre)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  auto dump1 = [&] { return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out; };
  std::string d = dump1();
  EXPECT_NE(d.find("    Maximum retries per event:  2\n"
                   "    Timeout for NFS events:    Wait time: -1 milliseconds  (no timeout)\n"
                   "                                   Tick period:  -1 millisecondss  (disabled)\n"
                   "                                   Number of ticks:  -1  (disabled)\n"
                   "    Timeout after session failure: Wait time: 0 seconds  (immediate timeout)\n"
                   "                                   Tick period:  -1 seconds  (disabled)\n"
                   "                                   Number of ticks:  0  \n"
                   "    Timeout for mount disposition: Wait time: 60 seconds  \n"
                   "                                   Tick period:  6 seconds  \n"
                   "                                   Number of ticks:  10  \n"
                   "    Timeout for orphan eventboxes: Wait time: 10 seconds  \n"
                   "                                   Tick period:  5 seconds  \n"
                   "                                   Number of ticks:  3  \n"
                   "    Timeout for sesssion cleanup:  Wait time: 86400 seconds  \n"
                   "                                   Tick period:  3600 seconds  \n"
                   "                                   Number of ticks:  25  \n"
                   "    Pending mount operations waiting for mount event disposition: 0\n"),
            std::string::npos)
    << d;
  const std::string sid = session(2, "hsm-pct");
  ASSERT_NE(sid, "") << err(2);
  const std::string id = nodes[0]->hookBg("dm box 69 7 " + sid + " names 100%s %n%x%");
  ASSERT_NE(id, "");
  ASSERT_TRUE(eventually([&] { return (d = dump1()).find("status: awaitingReply") != std::string::npos; })) << d;
  EXPECT_NE(d.find("      name1: \"100%s\"\n      name2: \"%n%x%\"\n"), std::string::npos) << d;
  dmtest(2, "get " + sid + " 4096");
  dmtest(2, "respondall " + sid + " continue");
  EXPECT_NE(nodes[0]->waitHook(id).find("status 3 response 1"), std::string::npos);
  expectDaemonsRun();
#endif
}

// A retried data event (an NFS client repeating its request) looks for
// the orphan its first try left: while the session has not answered it
// learns that one waits; once the outcome is in (an answer, or a failure
// when the session's node fails) it takes the box at once, before the
// orphan time-out, and the box is free again.  Another range or type
// finds nothing.
TEST_F(DmEventTimeoutTest, ARetriedDataEventTakesTheOutcomeOfItsOrphan)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  auto search = [&](const std::string &args) {
    std::string r = nodes[0]->hook("dm orphansearch " + args);
    while (!r.empty() && r.back() == '\n')
      r.pop_back();
    return r;
  };
  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  const std::string id = nodes[0]->hookBg("dm box 67 17 " + sid + " timed");
  ASSERT_NE(id, "");
  ASSERT_NE(nodes[0]->waitHook(id).find("timeout 678"), std::string::npos);
  const std::pair<std::string, std::string> cases[] = {
    {"17 0 4096", "ok search 1"},    {"17 4096 4096", "ok search 0"}, {"17 0 100", "ok search 0"},
    {"18 0 4096", "ok search 0"},    {"19 0 4096", "ok search 0"},    {"18 0 4096 append", "ok search 0"},
  };
  for (const auto &[args, want] : cases)
    EXPECT_EQ(search(args), want) << args;
  EXPECT_EQ(search("16 0 4096").find("search"), std::string::npos);
  EXPECT_EQ(orphans(), "orphans 1 ever 1 counting 0 databoxes 1");

  RunResult got = dmtest(2, "get " + sid + " 4096");
  const std::string token = tokenOf(got.out, "token ");
  ASSERT_NE(token, "") << got.out;
  EXPECT_TRUE(dmtest(2, "respond " + sid + " " + token + " continue 7").contains("dm_respond_event : 0\n"));
  ASSERT_TRUE(eventually([&] { return orphans() == "orphans 1 ever 1 counting 1 databoxes 1"; })) << orphans();
  EXPECT_EQ(search("17 0 4096"), "ok search 2 status 3 response 1 dmrc 7");
  EXPECT_EQ(orphans(), "orphans 0 ever 1 counting 0 databoxes 0");
  EXPECT_EQ(search("17 0 4096"), "ok search 0");

  // An orphan whose session's node fails: its failure is the outcome.
  const std::string sidC = session(3, "hsm-c2");
  ASSERT_NE(sidC, "") << err(3);
  const std::string id2 = nodes[0]->hookBg("dm box 67 17 " + sidC + " timed");
  ASSERT_NE(id2, "");
  ASSERT_NE(nodes[0]->waitHook(id2).find("timeout 678"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  ASSERT_TRUE(eventually([&] { return orphans() == "orphans 1 ever 2 counting 1 databoxes 1"; })) << orphans();
  EXPECT_EQ(search("17 0 4096"), "ok search 2 status 8 response 0 dmrc 0");
  EXPECT_EQ(orphans(), "orphans 0 ever 2 counting 0 databoxes 0");
  for (int i = 1; i <= 2; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
  }
#endif
}

// The dump's event-box section: the summary with the time-outs and their
// ticks, then a block for each box whose thread waits for its answer and
// for each orphan, each list under its heading only while it has boxes.
TEST_F(DmEventTimeoutTest, TheDumpShowsEachWaitingBoxAndEachOrphan)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  const std::string waitHead = "\n    List of pending sync and async events (client thread waiting):\n";
  const std::string orphanHead = "\n    List of pending orphan events (no client thread):\n";
  std::string d;
  auto dump = [&] { return d = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out; };
  auto has = [&](const std::string &text) { return d.find(text) != std::string::npos; };
  dump();
  EXPECT_TRUE(has("\n  Eventbox system:\n    Eventboxes available (total/free):  ")) << d;
  EXPECT_TRUE(has("    Timeout for NFS events:    Wait time: 1000 milliseconds  \n"
                  "                                   Tick period:  200 millisecondss  \n"
                  "                                   Number of ticks:  6  \n"))
    << d;
  EXPECT_TRUE(has("    Timeout after session failure: Wait time: 0 seconds  (immediate timeout)\n")) << d;
  EXPECT_TRUE(has("    Timeout for orphan eventboxes: Wait time: 10 seconds  \n"
                  "                                   Tick period:  5 seconds  \n"
                  "                                   Number of ticks:  3  \n"))
    << d;
  // The mount of node 1 asked the serving session once.
  EXPECT_TRUE(has("    Total events generated by this node (sync/async):  1/0\n"
                  "    Total orphan events:  0\n    Total failed events (error returned to client):  0\n"))
    << d;
  EXPECT_FALSE(has(waitHead) || has(orphanHead)) << d;

  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  // An asynchronous message, to a session of its own.
  const std::string sidMsg = session(3, "hsm-m");
  ASSERT_NE(sidMsg, "") << err(3);
  EXPECT_EQ(dmtest(1, "sendmsg " + sidMsg + " async ping").out.find("error"), std::string::npos);
  dump();
  EXPECT_TRUE(has("    Total events generated by this node (sync/async):  1/1\n")) << d;
  std::string hex = sid.substr(2);
  hex.insert(0, 16 - hex.size(), '0');
  for (char &c : hex)
    c = static_cast<char>(toupper(c));
  const std::regex sessLine("      Session id: " + hex.substr(8) + hex.substr(0, 8) +
                            "   Session node \\(index\\): [0-9]+      StripeGroup id: [0-9A-F]{8}:[0-9A-F]{8}\n");
  // A namespace event whose thread waits for the answer.
  const std::string id = nodes[0]->hookBg("dm box 69 7 " + sid);
  ASSERT_NE(id, "");
  ASSERT_TRUE(eventually([&] { return dump().find("status: awaitingReply") != std::string::npos; })) << d;
  EXPECT_TRUE(has(waitHead + "\n    CREATE event\n      status: awaitingReply   msgType: MBdmNamespEventSync\n"
                             "      doTimeout:       no   timeoutCount:       -1\n"
                             "      doRecovery:      no   recoveryCount:      -1\n"
                             "      doOrphanTimeout: no   OrphanTimeoutCount: -1\n      Token: 0x"))
    << d;
  EXPECT_TRUE(std::regex_search(d, sessLine)) << d;
  EXPECT_TRUE(has("      response: DM_RESP_INVALID   dmrc: 0\n"
                  "      ne_handle1: sgId 00000000:00000000 inode -1 gen 0xFFFFFFFF DM_INVALID_FILEHANDLE\n"
                  "      ne_handle2: sgId 00000000:00000000 inode -1 gen 0xFFFFFFFF DM_INVALID_FILEHANDLE\n"
                  "      ne_mode: 0x00000000   ne_retcode: 0\n      name1: \"name1\"\n      name2: \"name2\"\n"))
    << d;
  EXPECT_TRUE(has("    Pending events (sync/async/orphan):  1/0/0\n")) << d;
  RunResult got = dmtest(2, "get " + sid + " 4096");
  std::string token = tokenOf(got.out, "token ");
  ASSERT_NE(token, "") << got.out;
  EXPECT_TRUE(dmtest(2, "respond " + sid + " " + token + " continue 0").contains("dm_respond_event : 0\n"));
  EXPECT_NE(nodes[0]->waitHook(id).find("status 3 response 1"), std::string::npos);
  dump();
  EXPECT_FALSE(has(waitHead) || has(orphanHead)) << d;

  // A data event answered too late: an orphan with its token.
  const std::string id2 = nodes[0]->hookBg("dm box 67 17 " + sid + " timed");
  ASSERT_NE(id2, "");
  EXPECT_NE(nodes[0]->waitHook(id2).find("timeout 678"), std::string::npos);
  got = dmtest(2, "get " + sid + " 4096");
  token = tokenOf(got.out, "token ");
  ASSERT_NE(token, "") << got.out;
  std::string dumpToken = token;
  std::replace(dumpToken.begin(), dumpToken.end(), ':', '-');
  for (size_t i = 2; i < dumpToken.size(); i++)
    dumpToken[i] = static_cast<char>(toupper(dumpToken[i]));
  dump();
  EXPECT_TRUE(has(orphanHead + "\n    READ event\n      status: timeoutExpired   msgType: MBdmDataEventSync\n"
                               "      doTimeout:       no   timeoutCount:       0\n"))
    << d;
  EXPECT_TRUE(has("      doOrphanTimeout: no   OrphanTimeoutCount: -1\n      Token: " + dumpToken + "\n")) << d;
  EXPECT_TRUE(std::regex_search(d, sessLine)) << d;
  EXPECT_TRUE(has("      de_handle: sgId 00000000:00000000 inode -1 gen 0xFFFFFFFF DM_INVALID_FILEHANDLE\n"
                  "      de_offset: 0   de_length: 4096\n"))
    << d;
  EXPECT_FALSE(has(waitHead)) << d;
  EXPECT_TRUE(has("    Pending events (sync/async/orphan):  0/0/1\n")) << d;
  EXPECT_TRUE(dmtest(2, "respond " + sid + " " + token + " abort 5").contains("dm_respond_event : 0\n"));
  // Its answer is in and its countdown runs (3 ticks of 5 s), then it is gone.
  EXPECT_TRUE(eventually([&] {
    return dump().find("      status: replyReceived   msgType: MBdmDataEventSync\n") != std::string::npos;
  })) << d;
  EXPECT_TRUE(has("      doOrphanTimeout: yes  OrphanTimeoutCount: ")) << d;
  EXPECT_TRUE(has("      response: DM_RESP_ABORT   dmrc: 5\n")) << d;
  EXPECT_TRUE(eventually([&] { return dump().find(orphanHead) == std::string::npos; })) << d;
  EXPECT_TRUE(has("    Pending events (sync/async/orphan):  0/0/0\n")) << d;
  EXPECT_TRUE(has("    Total orphan events:  1\n    Total failed events (error returned to client):  0\n")) << d;
  expectDaemonsRun();
#endif
}

// Asynchronous messages are queued at the session and handed out once:
// too small a buffer learns the first one's length, a large one takes
// them all in one call (more than one batch holds), a limit of messages
// is kept.
TEST_F(DmUserEventTest, AsynchronousMessagesAreTakenInBatches)
{
  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  // Ten of 4096 bytes from node 3, then two of the session's own node.
  RunResult sent = dmtest(3, "sendmsg " + sid + " async @4096 10");
  EXPECT_EQ(sent.out.find("error"), std::string::npos) << sent.out;
  sent = dmtest(2, "sendmsg " + sid + " async mine 2");
  EXPECT_EQ(sent.out.find("error"), std::string::npos) << sent.out;
  // Events wait on its queue: the session stays.
  RunResult busy = dmtest(2, "session destroy " + sid);
  EXPECT_TRUE(busy.contains("dm_destroy_session: error 16 ")) << busy.out;

  RunResult got = dmtest(2, "get " + sid + " 100");
  EXPECT_TRUE(got.contains("dm_get_events: error 7 ") && got.contains(" length 4152\n")) << got.out;
  got = dmtest(2, "get " + sid + " 65536 3");
  EXPECT_TRUE(got.contains("dm_get_events: 0 length 12456 msgs 3\n")) << got.out;
  // 4152 bytes each (a multiple of 8), then the two short ones of 60
  // with the gap of 4 between them.
  got = dmtest(2, "get " + sid + " 65536");
  EXPECT_TRUE(got.contains("dm_get_events: 0 length 29188 msgs 9\n")) << got.out;
  EXPECT_NE(got.out.find("  event 23 token 0x00000000:00000000:00000001:00000000 msg 4 \"mine\"\n"), std::string::npos)
    << got.out;
  EXPECT_TRUE(dmtest(2, "get " + sid + " 65536").contains("dm_get_events: error 11 "));

  // More than one batch: twelve more, 49888 bytes, in one call.
  EXPECT_EQ(dmtest(3, "sendmsg " + sid + " async @4096 12").out.find("error"), std::string::npos);
  got = dmtest(2, "get " + sid + " 65536");
  EXPECT_TRUE(got.contains("dm_get_events: 0 length 49824 msgs 12\n")) << got.out;
  // A buffer of 40,000 bytes: a first batch of 32,768 bytes (seven
  // messages), a second of what room is left (two more); the other three
  // stay queued for the next call.
  EXPECT_EQ(dmtest(3, "sendmsg " + sid + " async @4096 12").out.find("error"), std::string::npos);
  got = dmtest(2, "get " + sid + " 40000");
  EXPECT_TRUE(got.contains("dm_get_events: 0 length 37368 msgs 9\n")) << got.out;
  got = dmtest(2, "get " + sid + " 65536");
  EXPECT_TRUE(got.contains("dm_get_events: 0 length 12456 msgs 3\n")) << got.out;
  EXPECT_EQ(dmtest(2, "tokens " + sid + " 4").out, "dm_getall_tokens: 0\n");
  EXPECT_TRUE(dmtest(2, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
  expectDaemonsRun();
}

// Synchronous messages fetched in two batches that cannot be handed to
// the caller go back to the session's queue, every one of them, and are
// delivered whole to the next call; their senders wait throughout.
TEST_F(DmUserEventTest, EventsTheCallerCannotReceiveGoBackToTheQueue)
{
  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  std::vector<int> senders;
  for (int k = 0; k < 10; k++)
  {
    senders.push_back(background(k % 2 == 0 ? 1 : 3, "sendmsg " + sid + " sync @4096", "s" + std::to_string(k) + ".log"));
    ASSERT_NE(senders.back(), 0);
  }
  // All ten queued: a probe of nine messages' room asks for more.
  ASSERT_TRUE(eventually([&] {
    return dmtest(2, "get " + sid + " 0").contains("dm_get_events: error 7 Argument list too long length 4152\n") &&
           dmapiQueued(sid) == 10;
  })) << dmtest(2, "get " + sid + " 0").out;
  EXPECT_EQ(dmtest(2, "getbadlen " + sid + " 65536").out, "dm_get_events bad length address: -14 Bad address\n");
  EXPECT_EQ(dmtest(2, "tokens " + sid + " 0").out.find("dm_getall_tokens: error"), std::string::npos)
    << "nothing stays outstanding";
  RunResult got = dmtest(2, "get " + sid + " 65536");
  EXPECT_TRUE(got.contains("dm_get_events: 0 length 41520 msgs 10\n")) << got.out;
  for (size_t k = 0; k < senders.size(); k++)
    EXPECT_TRUE(running(k % 2 == 0 ? 1 : 3, senders[k])) << k;
  EXPECT_EQ(dmtest(2, "respondall " + sid + " continue").out, "dm_respond_event: 10 of 10\n");
  for (int k = 0; k < 10; k++)
  {
    const int node = k % 2 == 0 ? 1 : 3;
    EXPECT_TRUE(eventually([&] { return log(node, "s" + std::to_string(k) + ".log") == "dm_send_msg sync : 0\n"; }))
      << k << ": " << log(node, "s" + std::to_string(k) + ".log");
  }
  expectDaemonsRun();
}

// The boxes a file operation fills, raised on node 1 by a test hook: a
// synchronous one waits for the session's answer, which it gets as the
// application gave it; an asynchronous one ends once posted; a box whose
// element disagrees with it fails for good and posts nothing.
TEST_F(DmUserEventTest, TheBoxesOfFileOperationsEventsReachTheSession)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the module's test hooks";
#else
  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  const struct
  {
    int code;
    int type;
    const char *answer;  // null: nothing waits for one
    const char *message;  // the message dm_get_events gives
    const char *outcome;
  } cases[] = {
      {67, 17, "continue 0", "dm_get_events: 0 length 80 msgs 1\n  event 17 token ", "status 3 response 1 dmrc 0"},
      {69, 7, "abort 5", "dm_get_events: 0 length 108 msgs 1\n  event 7 token ", "status 3 response 2 dmrc 5"},
      {68, 18, "continue 0", "dm_get_events: 0 length 80 msgs 1\n  event 18 token ", "status 1 "},
      {70, 8, nullptr, "dm_get_events: 0 length 108 msgs 1\n  event 8 token 0x00000000:00000000:00000001:00000000\n",
       "status 1 "},
      {71, 21, nullptr, "dm_get_events: 0 length 88 msgs 1\n  event 21 token 0x00000000:00000000:00000001:00000000\n",
       "status 1 "},
      {67, 7, nullptr, nullptr, "status 5 "},
  };
  for (const auto &c : cases)
  {
    const std::string what = std::to_string(c.code) + " " + std::to_string(c.type);
    const std::string id = nodes[0]->hookBg("dm box " + what + " " + sid);
    ASSERT_NE(id, "") << what;
    RunResult got;
    if (c.message != nullptr)
    {
      EXPECT_TRUE(eventually([&] {
        got = dmtest(2, "get " + sid + " 4096");
        return !got.contains("error 11 ");
      })) << what;
      EXPECT_TRUE(got.contains(c.message)) << what << "\n" << got.out;
    }
    if (c.answer != nullptr)
    {
      const std::string token = tokenOf(got.out, "token ");
      EXPECT_TRUE(dmtest(2, "respond " + sid + " " + token + " " + c.answer).contains("dm_respond_event : 0\n"))
        << what;
    }
    const std::string result = nodes[0]->waitHook(id);
    EXPECT_NE(result.find(c.outcome), std::string::npos) << what << "\n" << result;
  }
  EXPECT_TRUE(dmtest(2, "get " + sid + " 4096").contains("dm_get_events: error 11 "));
  EXPECT_EQ(dmtest(2, "tokens " + sid + " 4").out, "dm_getall_tokens: 0\n");
  expectDaemonsRun();
#endif
}

TEST_F(DmUserEventTest, BadInputIsRefusedWithErrorsAndNothingStaysOutstanding)
{
  const std::string sid = session(2, "hsm-b");
  ASSERT_NE(sid, "") << err(2);
  RunResult r = dmtest(2, "bad " + sid);
  const std::vector<std::string> expected = {
      "dm_create_userevent unknown session: error 22 ",
      "dm_create_userevent 4097 bytes: error 7 ",
      "dm_create_userevent 4096 bytes: 0\n",
      "dm_create_userevent no buffer: error 14 ",
      "dm_create_userevent no token address: error 14 ",
      "dm_find_eventmsg no token: error 22 ",
      "dm_find_eventmsg invalid token: error 22 ",
      "dm_find_eventmsg unknown token: error 22 ",
      "dm_find_eventmsg negative length: error 22 ",
      "dm_find_eventmsg unknown session: error 22 ",
      "dm_respond_event no token: error 22 ",
      "dm_respond_event unknown token: error 22 ",
      "dm_respond_event bad response: error 22 ",
      "dm_getall_tokens negative count: error 22 ",
      "dm_getall_tokens 2^27 count: error 22 ",
      "dm_getall_tokens unknown session: error 22 ",
      "dm_move_event no token: error 22 ",
      "dm_move_event unknown target: error 22 ",
      "dm_move_event unknown source: error 22 ",
      "dm_send_msg type 0: error 22 ",
      "dm_send_msg type 3: error 22 ",
      "dm_send_msg 4097 bytes: error 7 ",
      "dm_send_msg no buffer: error 22 ",
      "dm_send_msg unknown session: error 22 ",
      "dm_respond_event the 4096-byte event: 0\n",
  };
  for (const std::string &line : expected)
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // The event whose token could not be handed out was answered at once.
  EXPECT_EQ(dmtest(2, "tokens " + sid + " 4").out, "dm_getall_tokens: 0\n");
  // A session of another node is not this node's to make events at.
  EXPECT_TRUE(dmtest(3, "userevent " + sid + " x").contains("dm_create_userevent: error 22 "));
  expectDaemonsRun();
}

}  // namespace
