// Service 1 on the tests' cluster of five nodes (this node and A to D, the
// others played by the network double): ping, setting propagation, the
// distributed shell with fixture programs, received remote commands, and
// messages too short for their type.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/HungThreadReports.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"

namespace {


class CCServiceTest : public QxcTest
{
 protected:
  CmdToolPeer tool;
  void SetUp() override
  {
    QxcTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(registerClusterService(cc));
    inst.script("bxrts", "#!/bin/sh\nexec \"$@\"\n");
    bxrts = inst.dir + "/bin/bxrts";
  }
  void TearDown() override
  {
    QxcTest::TearDown();
  }
  Errno qxdsh(std::vector<std::string> args)
  {
    args.insert(args.begin(), "qxdsh");
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    return runQXRemote(tool.fd(), static_cast<int>(argv.size()), argv.data());
  }
  // A type-12 message of `from` with flags and text; the answer it got.
  SentMsg remoteCmd(NodeAddr from, uint32_t flags, const std::string &text)
  {
    std::string data(reinterpret_cast<const char *>(&flags), 4);
    data += text;
    data += '\0';
    link.request(from, 1, 1, 12, data);
    std::vector<SentMsg> v = link.sentTo(from);
    EXPECT_FALSE(v.empty());
    return v.empty() ? SentMsg{} : v.back();
  }
  static int32_t status(const SentMsg &m)
  {
    int32_t s = -99;
    if (m.data.size() >= 4)
      memcpy(&s, m.data.data(), 4);
    return s;
  }

  InstallDir inst;
  std::string bxrts;
};

TEST_F(CCServiceTest, PingToThisNodeAndTheOthers)
{
  QxcReply replies[2];
  NodeAddr dests[2] = {self, A};
  EXPECT_EQ(qxcSendVa(cc, QXC_SVC(1, 1), 0, 2, dests, replies, nullptr, QXC_PL_END), 0);
  EXPECT_EQ(replies[0].reply_len, 0);
  qxcFreeReplyData(2, replies);
  // A ping from a node is answered empty.
  link.request(B, 1, 1, 0, "");
  SentMsg m = link.sentTo(B).back();
  EXPECT_EQ(m.hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(m.hdr.msg_len, 0u);
}

// A node that replaces another manager tells every node with the takeover
// query; a node that receives the query takes its sender as the manager.
TEST_F(CCServiceTest, ATakeoverTellsEveryNodeTheNewManager)
{
  ASSERT_EQ(cc->changeMgr(A), E_OK);
  int before = cc->nTakeover;
  for (NodeAddr n : {A, B, C, D})
    EXPECT_TRUE(link.sentTo(n).empty()) << "no query while another node is manager";
  ASSERT_EQ(cc->changeMgr(cc->myAddr), E_OK);
  EXPECT_TRUE(cc->isCfgMgr());
  EXPECT_EQ(cc->nTakeover, before + 1);
  EXPECT_EQ(cc->takeoverPending, 0);
  for (NodeAddr n : {A, B, C, D})
  {
    std::vector<SentMsg> v = link.sentTo(n);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].hdr.msg_type, 3);
  }
  // Received: B is the manager now, and the answer lists no file systems
  // and no sessions.
  link.request(B, 1, 1, 3, "");
  EXPECT_EQ(cc->cfgMgrAddr, B);
  EXPECT_EQ(link.sentTo(B).back().data, std::string(12, '\0'));
}

TEST_F(CCServiceTest, SettingsReachEveryNodeAndThisOne)
{
  wait4RWexd = 0;
  EXPECT_EQ(Propagatewait4RWexd(true), 0);
  EXPECT_EQ(wait4RWexd, 1);
  for (NodeAddr n : {A, B, C, D})
  {
    std::vector<SentMsg> v = link.sentTo(n);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].hdr.msg_type, 17);
    EXPECT_EQ(v[0].data, std::string("\1\0\0\0", 4));
  }
  // A received Boolean is stored as 1 whatever nonzero word it is.
  wait4RWexd = 0;
  link.request(A, 1, 1, 17, std::string("\7\0\0\0", 4));
  EXPECT_EQ(wait4RWexd, 1);
  EXPECT_EQ(link.sentTo(A).back().data, std::string(4, '\0'));

  maxFeatureLevelAllowed = 0;
  EXPECT_EQ(PropagatemaxFeatureLevelAllowed(1203), E_OK);
  EXPECT_EQ(maxFeatureLevelAllowed, 1203);
  // A node that answers with an error fails the propagation (715); a node
  // that failed does not.
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_NODE_FAILED;
  EXPECT_EQ(PropagatemaxFeatureLevelAllowed(1204), E_OK);
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    *data = std::string("\5\0\0\0", 4);
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(PropagatemaxFeatureLevelAllowed(1205), 715);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error propagating maxFeatureLevelAllowed variable"),
            std::string::npos);

  // C failed, B answered with an error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(PropagateCCFluxarExport(cc, true), 0x10001);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in propagating ccFluxarExport variable rc 65537\n"),
            std::string::npos);
  EXPECT_EQ(cc->ccFluxarExport, 1);

  // Too short for its value: an error reply, nothing stored.
  link.request(A, 1, 1, 18, "ab");
  EXPECT_EQ(link.sentTo(A).back().hdr.msg_type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(maxFeatureLevelAllowed, 1205);
}

TEST_F(CCServiceTest, DistributedShellRunsAllowedProgramsOnly)
{
  EXPECT_EQ(qxdsh({"-w", "1", bxrts, "echo", "hi"}), E_OK);
  EXPECT_EQ(tool.text(), "self: hi\n");

  // Not an allowed program: status 1, no output.
  (void)tool.text();
  EXPECT_EQ(qxdsh({"-w", "1", "/bin/echo", "hi"}), E_INVAL);
  EXPECT_EQ(tool.text(), "self: rc 1\n");

  // A program word that is only the start of the allowed path, and shell
  // text that must not reach a shell.
  (void)tool.text();
  EXPECT_EQ(qxdsh({"-w", "1", bxrts + "x", "echo", "hi"}), E_INVAL);
  EXPECT_EQ(tool.text(), "self: rc 1\n");
  (void)tool.text();
  EXPECT_EQ(qxdsh({"-w", "1", bxrts, "echo", "a;", "touch", inst.dir + "/pwned"}), E_OK);
  EXPECT_EQ(tool.text(), "self: a; touch " + inst.dir + "/pwned\n");
  EXPECT_NE(access((inst.dir + "/pwned").c_str(), F_OK), 0);

  // A node named twice runs once; a failing program shows its status; a
  // node that cannot be reached shows 50.
  (void)tool.text();
  link.peer(A).mode = FakeLink::FAIL;
  link.peer(A).failWith = E_NODE_FAILED;
  inst.script("fail3", "#!/bin/sh\necho partial\nexit 3\n");
  EXPECT_EQ(qxdsh({"-w", "1,1,2", bxrts, inst.dir + "/bin/fail3"}), E_INVAL);
  EXPECT_EQ(tool.text(), "self: rc 3\nself: partial\nnodeA: rc 50\n");
}

// What the other nodes answer is their word, not this node's check: an
// asynchronous command whose node answers with a status other than 0, or
// with a reply too short for a status, is reported with it and fails the
// command; the asking daemon runs on.
TEST_F(CCServiceTest, DistributedShellReportsBadRepliesOfOtherNodes)
{
  auto answer = [](std::string data) {
    return [=](const SentMsg &, int *type, std::string *out) {
      *type = MSGT_REPLY;
      *out = data;
    };
  };
  link.peer(A).answer = answer(std::string("\5\0\0\0", 4));
  link.peer(B).answer = answer("ab");
  (void)tool.text();
  EXPECT_EQ(qxdsh({"-w", "2,3", "-A", bxrts, "true"}), E_INVAL);
  EXPECT_EQ(tool.text(), "nodeA: rc 5\nnodeB: rc 120\n");
  (void)tool.text();
  EXPECT_EQ(qxdsh({"-w", "3", bxrts, "true"}), E_INVAL);
  EXPECT_EQ(tool.text(), "nodeB: rc 120\n");
}

TEST_F(CCServiceTest, DistributedShellArguments)
{
  EXPECT_EQ(qxdsh({}), E_INVAL);
  EXPECT_EQ(qxdsh({"-w", "1"}), E_INVAL);
  EXPECT_EQ(qxdsh({"-A"}), E_INVAL);
  EXPECT_EQ(qxdsh({"-C", "."}), E_INVAL);
  EXPECT_EQ(qxdsh({"-w", "1", std::string(600, 'x')}), 7);
  (void)tool.text();
  EXPECT_NE(qxdsh({"-w", "77", bxrts, "true"}), E_OK);
  EXPECT_EQ(tool.text(), "Node name or number '77' is not valid.\n");

  // Without a node list: this cluster's own up nodes, this one included.
  link.peer(A).mode = link.peer(B).mode = link.peer(C).mode = link.peer(D).mode = FakeLink::FAIL;
  for (NodeAddr n : {A, B, C, D})
    link.peer(n).failWith = E_NODE_FAILED;
  (void)tool.text();
  EXPECT_EQ(qxdsh({bxrts, "echo", "x"}), E_OK);
  std::string out = tool.text();
  EXPECT_NE(out.find("self: x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("nodeD: rc 50\n"), std::string::npos) << out;
  EXPECT_EQ(link.sentTo(D).back().hdr.msg_type, 12);
}

TEST_F(CCServiceTest, ReceivedRemoteCommands)
{
  // A node of this cluster may run bxremote; one that is not in the list
  // as local may run only bxrts.
  inst.script("bxremote", "#!/bin/sh\necho remote \"$@\"\n");
  std::string bxremote = inst.dir + "/bin/bxremote";
  SentMsg m = remoteCmd(A, 0, bxremote + " go");
  EXPECT_EQ(status(m), 0);
  EXPECT_EQ(std::string(m.data.data() + 4), "remote go\n");
  cc->addr2NodeInfo(A)->local = 0;
  m = remoteCmd(A, 0, bxremote + " go");
  EXPECT_EQ(status(m), 1);
  EXPECT_EQ(m.data.size(), 5u);
  m = remoteCmd(A, 0, bxrts + " echo ok");
  EXPECT_EQ(status(m), 0);
  cc->addr2NodeInfo(A)->local = 1;

  // Long output: the first 511 characters and the NUL.
  inst.script("big", "#!/bin/sh\nyes x | head -c 2000\n");
  m = remoteCmd(B, 0, bxrts + " " + inst.dir + "/bin/big");
  EXPECT_EQ(m.data.size(), 4u + 512u);
  EXPECT_EQ(m.data.back(), '\0');

  // Asynchronous: answered 0 at once; the program runs with at most eight
  // arguments, the last keeping the rest.
  inst.script("argsof", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > " + inst.dir + "/async.out\n");
  m = remoteCmd(B, 1, bxrts + " " + inst.dir + "/bin/argsof 1 2 3 4 5 6 7 8 9");
  EXPECT_EQ(status(m), 0);
  EXPECT_EQ(m.data.size(), 4u);
  std::string out;
  ASSERT_TRUE(eventually([&] {
    FILE *f = fopen((inst.dir + "/async.out").c_str(), "r");
    if (f == nullptr)
      return false;
    char buf[256];
    out.clear();
    while (fgets(buf, sizeof buf, f) != nullptr)
      out += buf;
    fclose(f);
    return out.find("[7 8 9]") != std::string::npos;
  }));
  // bxrts got the program and eight arguments; the program the other seven.
  EXPECT_EQ(out, "[1]\n[2]\n[3]\n[4]\n[5]\n[6]\n[7 8 9]\n");
}

TEST_F(CCServiceTest, ShortAndUnbuiltMessagesAreRefused)
{
  struct Case
  {
    int type;
    std::string data;
  } cases[] = {
    {12, "ab"},                          // no flags and command
    {12, std::string("\0\0\0\0abc", 7)},  // no NUL
    {10, "short"},                       // less than a command message
    {19, std::string(16, '\0')},         // no file name and text
    {19, std::string(16, '\0') + "file"},
    {27, "x"},                           // node changes: no count
    {21, "x"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.type);
    link.request(A, 1, 1, c.type, c.data);
    EXPECT_EQ(link.sentTo(A).back().hdr.msg_type, MSGT_HANDLER_ERROR);
  }
  // A user-id remapping request without a user-id domain: 231.
  link.request(A, 1, 1, 28, "abcd");
  SentMsg m = link.sentTo(A).back();
  EXPECT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
  int32_t code;
  memcpy(&code, m.data.data(), 4);
  EXPECT_EQ(code, 231);

  // A command relay (a request of the command kind) is answered empty and
  // reaches the dispatcher.
  int before = relayedCommands;
  std::string request(36, '\0');
  request[0] = MSG_KIND_COMMAND;
  link.request(A, 1, 1, 10, request);
  EXPECT_EQ(link.sentTo(A).back().hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(relayedCommands, before + 1);
}

// The expel notice of this node's group leader is printed and not
// answered; one from another node, or while this node is in no group, is
// ignored without the line.
TEST_F(CCServiceTest, ExpelNoticeIsPrintedOnlyFromTheGroupLeader)
{
  uint32_t expeller = 1;  // A
  std::string notice(reinterpret_cast<const char *>(&expeller), 4);
  struct Case
  {
    bool joined;
    NodeAddr leader, from;
    bool printed;
  } cases[] = {
      {true, B, B, true},
      {true, B, C, false},
      {true, self, A, false},
      {false, B, B, false},
  };
  for (const Case &c : cases)
  {
    cc->gpdMutex.acquire();
    cc->IHaveJoined = c.joined;
    cc->gpdLeader = c.leader;
    cc->gpdMutex.release();
    size_t before = link.sentTo(c.from).size();
    testing::internal::CaptureStdout();
    link.request(c.from, 1, 1, 30, notice);
    std::string out = testing::internal::GetCapturedStdout();
    std::string line = "This node will be expelled from cluster  due to expel msg from 10.0.0.2 (nodeA)\n";
    EXPECT_EQ(out.find(line) != std::string::npos, c.printed) << c.from.value() << ": " << out;
    EXPECT_EQ(out.find("will be expelled") != std::string::npos, c.printed) << out;
    EXPECT_EQ(link.sentTo(c.from).size(), before);
  }
}

// A remote assertion is refused with 1 and named on the console, with
// the report when a joined member sent it: a peer's word never stops this
// daemon.
TEST_F(CCServiceTest, RemoteAssertionsAreRefused)
{
  int32_t words[4] = {0, 3, 4, 1234};
  std::string data(reinterpret_cast<const char *>(words), 16);
  data += std::string("remote/file.C") + '\0' + "x == y" + '\0';
  const std::string notMember = "not a joined member of this node's group";
  struct Case
  {
    bool joined;
    GpnStatus status;
    std::string why;
  } cases[] = {{false, gpsJoined, notMember},
               {true, gpsNone, notMember},
               {true, gpsJoining, notMember},
               {true, gpsJoined, "\"x == y\" (line 1234 of remote/file.C) is reported, not obeyed\n"}};
  for (const Case &c : cases)
  {
    cc->IHaveJoined = c.joined;
    cc->addr2NodeInfo(A)->gpnStatus = c.status;
    testing::internal::CaptureStderr();
    link.request(A, 1, 1, 19, data);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Remote assertion from 10.0.0.2 (nodeA) refused: " + c.why), std::string::npos) << err;
    SentMsg last = link.sentTo(A).back();
    EXPECT_EQ(last.hdr.msg_type, MSGT_HANDLER_ERROR);
    int32_t code = 0;
    memcpy(&code, last.data.data(), 4);
    EXPECT_EQ(code, 1);
  }
}

}  // namespace

namespace {

// With the obsolete qxcprimary set, a node whose manager is another node
// waits until the manager answers a ping; a manager already heard of
// needs none.
TEST_F(CCServiceTest, ManagerOfAnotherNodeIsPingedUntilItAnswers)
{
  IpAddr saved = qxcPrimary;
  qxcPrimary = IpAddr(inet_addr("10.0.0.2"));
  EXPECT_EQ(cc->changeMgr(A), E_OK);
  EXPECT_TRUE(link.sentTo(A).empty());  // up: no ping
  cc->addr2NodeInfo(B)->status = NodeInfo::nodeUnknown;
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    data->clear();
  };
  EXPECT_EQ(cc->changeMgr(B), E_OK);
  ASSERT_EQ(link.sentTo(B).size(), 1u);
  EXPECT_EQ(link.sentTo(B)[0].hdr.msg_type, 0);
  EXPECT_EQ(cc->cfgMgrAddr, B);
  EXPECT_EQ(cc->nTakeover, 1);
  qxcPrimary = saved;
}

}  // namespace

namespace {

// A join's phase 1 went to a node by its provisional address, and the
// node's final address was committed before its reply came: the reply
// arrives from the final address and still completes the destination.
TEST_F(CCServiceTest, AReplyFromTheFinalAddressMatchesTheProvisionalDestination)
{
  // Service 1, type 25: a join phase 1.
  NodeAddr prov = naddr(0x00010005), final = naddr(5);
  NodeInfo *p = t->add({prov.value(), "10.0.0.6", "nodeE", 6});
  link.peer(prov).mode = FakeLink::SILENT;
  QxcReply r = {};
  int rc = -1;
  GroupChange gc = {};
  int32_t grant = 0;
  Job j([&] {
    rc = qxcSendVa(cc, QXC_SVC(1, 1), 25, 1, &prov, &r, nullptr,
                   static_cast<int>(sizeof gc), &gc, 4, &grant, QXC_PL_END);
  });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return !link.sentTo(prov).empty(); }));
  p->pendingAddr = final;
  cc->commitAddrs();
  SentMsg m = link.sentTo(prov).back();
  m.dest = final;
  EXPECT_EQ(link.reply(m, MSGT_REPLY, ""), E_OK);
  j.done.wait();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r.status, QxcReply::success);
  qxcFreeReplyData(1, &r);
}

}  // namespace

namespace {

std::string le32(uint32_t w)
{
  return std::string(reinterpret_cast<const char *>(&w), 4);
}

// What a message of services 1 and 18 could store or change here.
struct CfgState
{
  int wait4, fluxar, featureLevel, relayed;
  bool useDiskLease, iHaveJoined, iAmLeader, glJoined;
  BallotNum maxGid, gid;
  int winningNum;
  NodeAddr cfgMgr, gpdLeader;
  int gpn[5];
  uint64_t lease[5][4];
  int renewals;
  bool ballotFile;

  bool operator==(const CfgState &) const = default;
};

CfgState cfgState(ClusterConfiguration *cc, const std::string &ballotPath)
{
  CfgState s = {};
  s.wait4 = wait4RWexd;
  s.fluxar = cc->ccFluxarExport;
  s.featureLevel = maxFeatureLevelAllowed;
  s.relayed = relayedCommands;
  cc->gpdMutex.acquire();
  s.useDiskLease = cc->leaseState.useDiskLease;
  s.iHaveJoined = cc->IHaveJoined;
  s.iAmLeader = cc->IamGroupLeader;
  s.gpdLeader = cc->gpdLeader;
  s.renewals = cc->leaseState.renewalListCount;
  cc->gpdMutex.release();
  GroupLeader &gl = cc->groupLeader;
  gl.mutex.acquire();
  s.glJoined = gl.joined;
  s.maxGid = gl.maxGid;
  s.gid = gl.gid;
  s.winningNum = gl.winningNum;
  gl.mutex.release();
  cc->nodeTableMutex.acquire();
  s.cfgMgr = cc->cfgMgrAddr;
  for (int i = 0; i < 5; i++)
  {
    NodeInfo *p = cc->addr2NodeInfo(NodeAddr(i));
    s.gpn[i] = p->gpnStatus;
    const NodeLeaseState &l = p->lease;
    uint64_t v[4] = {tickCount(l.heartbeatReceived), tickCount(l.renewalSent), tickCount(l.renewalProcessed),
                     tickCount(l.lastLeaseGranted)};
    memcpy(s.lease[i], v, sizeof v);
  }
  cc->nodeTableMutex.release();
  s.ballotFile = access(ballotPath.c_str(), F_OK) == 0;
  return s;
}

class PeerMessageTest : public CCServiceTest
{
 protected:
  void SetUp() override
  {
    CCServiceTest::SetUp();
    ASSERT_NE(mkdtemp(dir), nullptr);
    ballotPath = std::string(dir) + "/BallotNum";
    savedBallotPath = ballotFilePath;
    ballotFilePath = ballotPath.c_str();
  }
  void TearDown() override
  {
    ballotFilePath = savedBallotPath;
    unlink(ballotPath.c_str());
    rmdir(dir);
    CCServiceTest::TearDown();
  }
  char dir[32] = "/tmp/kovapeermsgXXXXXX";
  std::string ballotPath;
  const char *savedBallotPath = nullptr;
};

// Every type of services 1 and 18, with every payload shorter than the
// type's fixed part and with payloads of the right length whose values no
// node sends, from a member (A, this node's group leader) and from a node
// that has not joined (B): each is answered with a reply or a handler
// error (a hung-thread report, which has no answer, is dropped), nothing
// here is stored or changed, and this process runs on.
TEST_F(PeerMessageTest, ShortAndOutOfRangeMessagesChangeNothing)
{
  cc->gpdMutex.acquire();
  cc->IHaveJoined = true;
  cc->gpdLeader = A;
  cc->gpdMutex.release();
  cc->addr2NodeInfo(self)->gpnStatus = gpsJoined;
  cc->addr2NodeInfo(A)->gpnStatus = gpsJoined;
  cc->addr2NodeInfo(B)->gpnStatus = gpsNone;

  // The fixed part of each type (service 1 types 0 to 31, then service
  // 18 types 0 to 4): the shortest message its record allows.  Types
  // without a handler here yet have the length their record will have.
  const size_t GC = sizeof(GroupChange);
  const size_t fixed1[32] = {0, 5, 9, 0, 13, 0, 1, 1, 40, 4, 36, 76, 5, 168, 4, 4,
                             4, 4, 4, 18, 21, 16, 4 + GC, GC, GC + 12, GC + 4, 4 + GC, 4, 13, 13, 4, 1};
  const size_t fixed18[5] = {12, 20, 8, 0, 516};

  struct Case
  {
    int service, type;
    std::string data;
  };
  std::vector<Case> cases;
  for (int type = 0; type < 32; type++)
    for (size_t len = 0; len < fixed1[type]; len++)
      cases.push_back({1, type, std::string(len, '\x01')});
  for (int type = 0; type < 5; type++)
    for (size_t len = 0; len < fixed18[type]; len++)
      cases.push_back({GL_SERVICE, type, std::string(len, '\x01')});

  auto ballot = [](int32_t node, uint32_t seq) { return le32(static_cast<uint32_t>(node)) + le32(seq); };
  std::string command(36, '\0');
  command[0] = MSG_KIND_COMMAND;
  std::string noRouting = command;
  memcpy(noRouting.data() + 32, "abcd", 4);
  std::string gc(GC, '\0');
  std::string negativeSame = gc, manyChanges = gc;
  memcpy(negativeSame.data() + 28, "\xFF\xFF\xFF\xFF", 4);
  memcpy(manyChanges.data() + 32, "\xE8\x03\0\0", 4);
  std::string badBallot = gc;
  memcpy(badBallot.data() + 8, ballot(1, UINT32_MAX).data(), 8);
  std::string badSection = gc + le32(0xFFFFFFFFu) + le32(0) + le32(0);
  std::string probe(21, '\0');
  probe[12] = 9;  // more extra addresses than a node has
  const std::vector<Case> outOfRange = {
      {1, 10, std::string(36, '\0')},           // not a command request
      {1, 10, noRouting},                       // routing word without its end
      {1, 12, le32(2) + "x" + '\0'},            // a flag no node sends
      {1, 14, le32(0xFFFFFFFFu)},               // a lease request sent before the last reply
      {1, 18, le32(0xFFFFFFFFu)},               // feature levels outside 0 to 100000
      {1, 18, le32(100001)},
      {1, 18, le32(0x80000000u)},
      {1, 19, std::string(16, '\0') + "ab"},    // no file name and text
      {1, 20, probe},
      {1, 21, std::string(12, '\0') + le32(1000)},  // more nodes than the message holds
      {1, 22, le32(0) + negativeSame},
      {1, 22, le32(0) + manyChanges},
      {1, 23, badBallot},                       // a ballot no election can go past
      {1, 24, badSection},
      {1, 25, badBallot + le32(1)},
      {1, 26, le32(0) + negativeSame},
      {1, 26, le32(0) + manyChanges},
      {1, 27, le32(1000)},
      {GL_SERVICE, 0, ballot(3, UINT32_MAX) + le32(3)},
      {GL_SERVICE, 0, ballot(-5, 7) + le32(static_cast<uint32_t>(-5))},
      {GL_SERVICE, 0, ballot(3, 7) + le32(static_cast<uint32_t>(-1))},
      {GL_SERVICE, 1, le32(0) + ballot(3, 7) + ballot(-1, 0)},  // flag 0
      {GL_SERVICE, 1, le32(1) + ballot(3, UINT32_MAX) + ballot(-1, 0)},
      {GL_SERVICE, 1, le32(1) + ballot(3, 7) + ballot(2, UINT32_MAX)},
      {GL_SERVICE, 2, ballot(3, UINT32_MAX)},
      {GL_SERVICE, 2, ballot(-2, 5)},
  };
  cases.insert(cases.end(), outOfRange.begin(), outOfRange.end());

  CfgState before = cfgState(cc, ballotPath);
  for (NodeAddr from : {A, B})
    for (const Case &c : cases)
    {
      SCOPED_TRACE(testing::Message() << "from " << from.value() << " service " << c.service << " type " << c.type
                                      << " length " << c.data.size());
      size_t sent = link.sentTo(from).size();
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      link.request(from, c.service, 1, c.type, c.data);
      std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
      std::vector<SentMsg> v = link.sentTo(from);
      if (c.service == 1 && c.type == ccMsgUpdateHTInfo)
      {
        // A hung-thread report is never answered; a short one is dropped.
        EXPECT_EQ(v.size(), sent) << "answered";
        EXPECT_EQ(HungThreadReports::first(), nullptr);
      }
      else
      {
        EXPECT_GT(v.size(), sent) << "not answered";
        int answer = v.size() > sent ? v.back().hdr.msg_type : -1;
        EXPECT_TRUE(answer == MSGT_REPLY || answer == MSGT_HANDLER_ERROR) << answer;
      }
      EXPECT_EQ(out.find("expelled"), std::string::npos) << out;
      // Each change is reported once, then taken as the new start.
      CfgState now = cfgState(cc, ballotPath);
      EXPECT_TRUE(now == before) << "changed";
      before = now;
    }
}

// Hung-thread reports (type 13): kept one entry a member, always as the
// sender's whatever node they name, removed by a report of none; short
// ones and those of nodes that have not joined are dropped.  None is
// answered.
TEST_F(PeerMessageTest, HungThreadReportsAreKeptForMembersOnly)
{
  cc->gpdMutex.acquire();
  cc->IHaveJoined = true;
  cc->gpdMutex.release();
  cc->addr2NodeInfo(A)->gpnStatus = gpsJoined;
  cc->addr2NodeInfo(B)->gpnStatus = gpsNone;
  auto report = [](NodeAddr node, int count) {
    HungThreadInfo h = HungThreadInfo::empty(node);
    h.hungCount = count;
    h.hangType = waitCond;
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
  };
  auto kept = [] {
    std::vector<uint32_t> v;
    HungThreadReports::classMutex().acquire();
    for (const HungThreadEntry *p = HungThreadReports::first(); p != nullptr; p = p->nextP)
      v.push_back(p->hti.node.value() * 10 + static_cast<uint32_t>(p->hti.hungCount));
    HungThreadReports::classMutex().release();
    return v;
  };
  struct Step
  {
    NodeAddr from;
    std::string data;
    std::vector<uint32_t> after;
  };
  const Step steps[] = {
    {A, report(B, 2), {A.value() * 10 + 2}},  // A's, though it names B
    {A, report(A, 3).substr(0, 100), {A.value() * 10 + 2}},
    {B, report(B, 1), {A.value() * 10 + 2}},  // B has not joined
    {A, report(A, 0), {}},
  };
  for (const Step &st : steps)
  {
    size_t sent = link.sentTo(st.from).size();
    link.request(st.from, 1, 1, ccMsgUpdateHTInfo, st.data);
    EXPECT_EQ(link.sentTo(st.from).size(), sent);
    EXPECT_EQ(kept(), st.after) << st.data.size();
  }
}

// Node attribute changes (type 27) count only from the group leader: each
// listed node that has a record here takes its quorum designation from
// bit 4 of its attributes (an address without a record, or reserved, is
// passed over); from any other node nothing changes.  Both are answered
// empty.
TEST_F(CCServiceTest, NodeChangesCountOnlyFromTheGroupLeader)
{
  std::string change = le32(4) + le32(C.value()) + le32(NCI_QUORUM) + le32(D.value()) + le32(0) +
                       le32(40) + le32(NCI_QUORUM) + le32(0xFFFFFF00u) + le32(NCI_QUORUM);
  struct Case
  {
    NodeAddr from;
    bool cQuorum, dQuorum;
  } cases[] = {
      {B, true, false},  // the leader
      {A, false, true},  // another member
      {C, false, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.from.value());
    cc->gpdMutex.acquire();
    cc->gpdLeader = B;
    cc->gpdMutex.release();
    cc->addr2NodeInfo(C)->quorumNode = 0;
    cc->addr2NodeInfo(D)->quorumNode = 1;
    link.request(c.from, 1, 1, 27, change);
    SentMsg m = link.sentTo(c.from).back();
    EXPECT_EQ(m.hdr.msg_type, MSGT_REPLY);
    EXPECT_TRUE(m.data.empty());
    EXPECT_EQ(cc->addr2NodeInfo(C)->quorumNode != 0, c.cQuorum);
    EXPECT_EQ(cc->addr2NodeInfo(D)->quorumNode != 0, c.dQuorum);
  }
}

// The leader tells the nodes of other clusters joined here (C, up; D is
// down) which of this cluster's nodes changed their quorum designation:
// one record per marked node, its mark cleared; this cluster's own nodes
// hear nothing.  Nothing marked sends nothing.
TEST_F(CCServiceTest, NodeChangesGoToTheUpNodesOfOtherClustersOnly)
{
  for (NodeAddr n : {C, D})
    cc->addr2NodeInfo(n)->local = 0;
  cc->addr2NodeInfo(C)->status = NodeInfo::nodeUp;
  cc->addr2NodeInfo(D)->status = NodeInfo::nodeDown;
  cc->addr2NodeInfo(A)->status = NodeInfo::nodeUp;
  cc->addr2NodeInfo(A)->quorumNode = 1;
  cc->addr2NodeInfo(A)->attrChanged = 1;
  cc->addr2NodeInfo(B)->quorumNode = 0;
  cc->addr2NodeInfo(B)->attrChanged = 1;
  EXPECT_EQ(cc->sendNodeChangeMsg(), E_OK);
  std::vector<std::string> got = link.dataSentTo(C, 1, 27);
  ASSERT_EQ(got.size(), 1u);
  std::string records = got[0].substr(4);
  uint32_t count = 0;
  memcpy(&count, got[0].data(), 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(records.size(), 16u);
  std::vector<std::pair<int32_t, uint32_t>> seen;
  for (size_t at = 0; at + 8 <= records.size(); at += 8)
  {
    NodeChangeInfo r;
    memcpy(&r, records.data() + at, 8);
    seen.emplace_back(r.nodeAddr, r.attrs);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, uint32_t>>{{static_cast<int32_t>(A.value()), NCI_QUORUM},
                                                           {static_cast<int32_t>(B.value()), 0u}}));
  for (NodeAddr n : {A, B, D})
    EXPECT_TRUE(link.dataSentTo(n, 1, 27).empty()) << n.value();
  EXPECT_EQ(cc->addr2NodeInfo(A)->attrChanged, 0);
  EXPECT_EQ(cc->addr2NodeInfo(B)->attrChanged, 0);
  EXPECT_FALSE(cc->nodeAttrsChanged_m());
  EXPECT_EQ(cc->sendNodeChangeMsg(), E_OK);
  EXPECT_EQ(link.dataSentTo(C, 1, 27).size(), 1u);
}

}  // namespace
