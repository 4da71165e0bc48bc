// File system manager appointment on the tests' cluster of five nodes
// (this node, the cluster manager, and A to D played by the network
// double): the manager messages' views with a sender of the other byte
// order and their minimum lengths, the candidate order, the query and its
// appointment, the resignation, the names reply, the takeover rebuild and
// short messages from the wire.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"

namespace {

const NodeChar otherOrder = {902, 32, 1, 1, 0};
const NodeChar otherCluster = {902, 32, 0, 1, 5};

std::string words(std::initializer_list<uint32_t> ws)
{
  std::string s;
  for (uint32_t w : ws)
    s.append(reinterpret_cast<const char *>(&w), 4);
  return s;
}
std::string swapped(std::initializer_list<uint32_t> ws)
{
  std::string s;
  for (uint32_t w : ws)
  {
    uint32_t v = ByteSwap32(w);
    s.append(reinterpret_cast<const char *>(&v), 4);
  }
  return s;
}
uint32_t wordAt(const std::string &s, size_t at)
{
  uint32_t w = 0;
  memcpy(&w, s.data() + at, 4);
  return w;
}

// ---- Views

TEST(MgrMsgViews, MinimumLengthsAndTexts)
{
  struct Case
  {
    const char *what;
    int type;
    std::string data;
    Errno want;
  } cases[] = {
      {"query: no name", 1, words({1}), E_BADMSG},
      {"query: no NUL", 1, words({1}) + "f", E_BADMSG},
      {"query", 1, words({1}) + std::string("f\0", 2), E_OK},
      {"resign: no name", 2, words({1, 0}), E_BADMSG},
      {"resign", 2, words({1, 0}) + std::string("f\0", 2), E_OK},
      {"no manager: no name", 4, words({0, 1, 212}), E_BADMSG},
      {"no manager", 4, words({0, 1, 212}) + std::string("f\0", 2), E_OK},
      {"recovered: empty", 6, "", E_BADMSG},
      {"recovered", 6, std::string("f\0", 2), E_OK},
      {"id: no name", 7, std::string(8, 'i'), E_BADMSG},
      {"id", 7, std::string(8, 'i') + std::string("f\0", 2), E_OK},
      {"new home: 39 bytes", 8, std::string(39, '\0'), E_BADMSG},
      {"new home", 8, std::string(40, '\0'), E_OK},
      {"locate: 3 bytes", 9, std::string(3, '\0'), E_BADMSG},
      {"stats: 75 bytes", 11, std::string(75, '\0'), E_BADMSG},
      {"stats", 11, std::string(76, '\0'), E_OK},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string d = c.data;
    char *p = d.empty() ? nullptr : d.data();
    Errno got = -1;
    switch (c.type)
    {
      case 1: got = rpc_ccMsgQuerySGMgr(p, d.size()).cnvmsg(&otherOrder); break;
      case 2: got = rpc_ccMsgResignSGMgr(p, d.size()).cnvmsg(&otherOrder); break;
      case 4: got = rpc_ccMsgNoMgr(p, d.size()).cnvmsg(&otherOrder); break;
      case 6: got = rpc_ccMsgSGMgrRecovered(p, d.size()).cnvmsg(&otherOrder); break;
      case 7: got = rpc_ccMsgUpdateSgId(p, d.size()).cnvmsg(&otherOrder); break;
      case 8: got = rpc_ccMsgNewHomeForSg(p, d.size()).cnvmsg(&otherOrder); break;
      case 9: got = rpc_ccMsgNewHomeLocate(p, d.size()).cnvmsg(&otherOrder); break;
      case 11: got = rpc_ccMsgUpdateSgStats(p, d.size()).cnvmsg(&otherOrder); break;
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(rpc_ccReplyQuerySGMgr(nullptr, 8).cnvmsg(&otherOrder), E_BADMSG);
  EXPECT_EQ(rpc_ccReplySGMgrRecovered(std::string(383, '\0').data(), 383).cnvmsg(&otherOrder), E_BADMSG);
}

TEST(MgrMsgViews, TheOtherByteOrderIsConverted)
{
  // A Boolean of the other order is made 1, not swapped.
  std::string q = words({0x01000000}) + std::string("fs1\0", 4);
  rpc_ccMsgQuerySGMgr query(q.data(), q.size());
  ASSERT_EQ(query.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(query.flag(), 1u);
  EXPECT_STREQ(query.name(), "fs1");
  std::string r = swapped({2, 77});
  rpc_ccReplyQuerySGMgr reply(r.data(), r.size());
  ASSERT_EQ(reply.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(reply.mgr(), NodeAddr(2));
  EXPECT_EQ(reply.seq(), 77);
  std::string g = swapped({5, 253}) + std::string("fs1\0", 4);
  rpc_ccMsgResignSGMgr resign(g.data(), g.size());
  ASSERT_EQ(resign.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(resign.flag(), 1u);
  EXPECT_EQ(resign.reason(), 253);
  std::string n = swapped({0, 3, 212}) + std::string("fs1\0", 4);
  rpc_ccMsgNoMgr noMgr(n.data(), n.size());
  ASSERT_EQ(noMgr.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(noMgr.flag(), 0u);
  EXPECT_EQ(noMgr.lastMgr(), NodeAddr(3));
  EXPECT_EQ(noMgr.error(), 212);
  EXPECT_EQ(noMgr.lastMgrP(), n.data() + 4);
  // Statistics: the 64-bit fields swapped whole, the id left alone.
  SgNewHomeStats s = {};
  s.id.word[0] = 0x11223344;
  s.tmSpace = ByteSwap64(0x0102030405060708ull);
  s.cpuUsage = ByteSwap32(40);
  newHomeStats ns = {};
  ns.pctFreeSpace = ByteSwap32(100);
  ns.totalTmSpace = ByteSwap64(9);
  std::string st = swapped({3}) + std::string(reinterpret_cast<char *>(&s), sizeof s) +
                   std::string(reinterpret_cast<char *>(&ns), sizeof ns);
  rpc_ccMsgUpdateSgStats stats(st.data(), st.size());
  ASSERT_EQ(stats.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(stats.flags(), 3u);
  EXPECT_EQ(stats.sgStats().id.word[0], 0x11223344u);
  EXPECT_EQ(stats.sgStats().tmSpace, 0x0102030405060708ull);
  EXPECT_EQ(stats.sgStats().cpuUsage, 40u);
  EXPECT_EQ(stats.nodeStats().pctFreeSpace, 100u);
  EXPECT_EQ(stats.nodeStats().totalTmSpace, 9u);
  // A disposition table: session ids and owners swapped, owners renumbered.
  dmDisp t = {};
  t.entry[3].sessionId = ByteSwap64(5);
  t.entry[3].owner = NodeAddr(static_cast<int32_t>(ByteSwap32(2)));
  rpc_ccReplySGMgrRecovered rec(reinterpret_cast<char *>(&t), sizeof t);
  ASSERT_EQ(rec.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(t.entry[3].sessionId, 5u);
  EXPECT_EQ(t.entry[3].owner, NodeAddr(2));
}

TEST(MgrMsgViews, TakeoverEntries)
{
  // A three-character name with a table takes 408 bytes, without 24.
  std::string e = std::string("fs1\0", 4) + std::string(8, 'i') + words({2, 9, 1}) + std::string(384, '\0');
  ASSERT_EQ(e.size(), 408u);
  rpc_ccReplyTakeoverSgEntry entry(e.data(), e.size());
  ASSERT_EQ(entry.cnvmsg(&otherCluster), E_OK);
  EXPECT_EQ(entry.length(), 20u);
  rpc_ccReplyTakeoverDmDisp disp(e.data() + entry.length(), e.size() - entry.length());
  ASSERT_EQ(disp.cnvmsg(&otherCluster), E_OK);
  EXPECT_EQ(entry.length() + disp.length(), 408u);
  std::string plain = std::string("fs1\0", 4) + std::string(8, 'i') + words({2, 9, 0});
  EXPECT_EQ(plain.size(), 24u);
  rpc_ccReplyTakeoverDmDisp none(plain.data() + 20, 4);
  ASSERT_EQ(none.cnvmsg(&otherCluster), E_OK);
  EXPECT_EQ(none.length(), 4u);
  // A table announced but missing; an entry cut before its words.
  rpc_ccReplyTakeoverDmDisp cut(e.data() + 20, 100);
  EXPECT_EQ(cut.cnvmsg(&otherCluster), E_BADMSG);
  rpc_ccReplyTakeoverSgEntry shortEntry(e.data(), 19);
  EXPECT_EQ(shortEntry.cnvmsg(&otherCluster), E_BADMSG);
  // From another cluster: a node address renumbered, a reserved one kept.
  EXPECT_EQ(setciNodeAddr(NodeAddr(2), &otherCluster), NodeAddr(0x05000002));
  EXPECT_EQ(setciNodeAddr(NodeAddr(static_cast<int32_t>(0xFFFFFFFE)), &otherCluster),
            NodeAddr(static_cast<int32_t>(0xFFFFFFFE)));
  // Sessions: the count must fit the piece.
  std::string sess = words({1}) + std::string(100, '\0');
  EXPECT_EQ(rpc_ccReplyTakeoverDmSessions(sess.data(), sess.size()).cnvmsg(&otherCluster), E_BADMSG);
  std::string noSess = words({0, 0});
  EXPECT_EQ(rpc_ccReplyTakeoverDmSessions(noSess.data(), noSess.size()).cnvmsg(&otherCluster), E_OK);
}

// ---- The candidate order

struct Cand
{
  const char *name;
  int mark;
  bool quorum;
  bool manager;
  int managed;
  uint32_t grade;
  int index;
};

std::string order(std::vector<Cand> cands, int (*cmp)(const void *, const void *))
{
  std::vector<NodeInfo> infos(cands.size());
  std::vector<NodeInfo *> ptrs;
  for (size_t i = 0; i < cands.size(); i++)
  {
    NodeInfo &n = infos[i];
    n.candidateMark = cands[i].mark;
    n.quorumNode = cands[i].quorum;
    n.manager = cands[i].manager;
    n.sgsManaged = cands[i].managed;
    memset(n.loadStats, 0, sizeof n.loadStats);
    n.loadStats[offsetof(newHomeStats, grade) / 4] = static_cast<int32_t>(cands[i].grade);
    n.naddr = NodeAddr(cands[i].index);
    ptrs.push_back(&n);
  }
  qsort(ptrs.data(), ptrs.size(), sizeof(NodeInfo *), cmp);
  std::string s;
  for (NodeInfo *p : ptrs)
    s += cands[static_cast<size_t>(p - infos.data())].name;
  return s;
}

TEST(MgrCandidates, OrderOfTheEdgeCases)
{
  struct Case
  {
    const char *what;
    std::vector<Cand> cands;
    const char *want;
    const char *wantStat;
  } cases[] = {
      {"a quorum node beats one that manages fewer",
       {{"a", 0, false, true, 0, 0, 1}, {"b", 0, true, true, 5, 0, 2}}, "ba", "ba"},
      {"a manager node beats one that is not", {{"a", 0, true, false, 0, 0, 1}, {"b", 0, true, true, 3, 0, 2}},
       "ba", "ba"},
      {"fewer managed, then the grade", {{"a", 0, true, true, 2, 0, 1}, {"b", 0, true, true, 1, 2, 2}}, "ba", "ab"},
      {"equal: the lower grade", {{"a", 0, true, true, 1, 2, 1}, {"b", 0, true, true, 1, 1, 2}}, "ba", "ba"},
      {"equal: the lower node number", {{"a", 0, true, true, 1, 1, 3}, {"b", 0, true, true, 1, 1, 2}}, "ba", "ba"},
      {"the move's target first, the previous manager last",
       {{"p", 1, true, true, 0, 0, 1}, {"o", 0, true, true, 9, 2, 2}, {"t", -1, false, false, 9, 2, 3}}, "top",
       "top"},
      {"a provisional address numbers -1",
       {{"a", 0, true, true, 1, 1, 1}, {"b", 0, true, true, 1, 1, static_cast<int>(NODEADDR_PROVISIONAL | 5)}},
       "ba", "ba"},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(order(c.cands, choose_new_mgr_cmp), c.want);
    EXPECT_EQ(order(c.cands, choose_new_mgr_cmp_stat), c.wantStat);
  }
}

// ---- The cluster manager

class MgrAppointTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(registerClusterService(cc));
    cc->cfgMgrAddr = self;
    // B is the only quorum and manager node.
    NodeInfo *b = cc->findNodeInfo(B);
    b->quorumNode = b->manager = 1;
    for (NodeAddr n : {A, B, C, D})
      link.peer(n).answer = [this](const SentMsg &m, int *type, std::string *data) { answer(m, type, data); };
  }
  void TearDown() override
  {
    cc->cfgMutex.acquire();
    cc->dropAllSGInfo_m();
    cc->cfgMutex.release();
    cc->cfgMgrAddr = NodeAddr(-1);
    QxcTest::TearDown();
  }
  // The other nodes: an appointment (service 2, type 26) is taken unless
  // the node refuses; a statistics query answers nothing in use.
  void answer(const SentMsg &m, int *type, std::string *data)
  {
    *type = MSGT_REPLY;
    data->clear();
    if (m.hdr.msg_type == 26)
    {
      appointed.push_back(m.dest);
      if (std::find(refusing.begin(), refusing.end(), m.dest) != refusing.end())
      {
        *type = MSGT_HANDLER_ERROR;
        *data = words({17});
      }
    }
    else if (m.hdr.msg_type == 9)
    {
      newHomeStats s = {};
      s.pctFreeSpace = 100;
      data->assign(reinterpret_cast<char *>(&s), sizeof s);
    }
  }
  // A request of `from` of `type`; the reply's type and data.
  SentMsg ask(NodeAddr from, int type, const std::string &data)
  {
    link.request(from, 1, 1, type, data);
    std::vector<SentMsg> v = link.sentTo(from);
    EXPECT_FALSE(v.empty());
    return v.empty() ? SentMsg{} : v.back();
  }
  static std::string query(const char *name) { return words({0}) + name + std::string(1, '\0'); }
  SGInfo *record(const char *name)
  {
    cc->cfgMutex.acquire();
    SGInfo *p = cc->findSGInfo(name, nullptr, false);
    cc->cfgMutex.release();
    return p;
  }

  std::vector<NodeAddr> appointed;
  std::vector<NodeAddr> refusing;
  CmdToolPeer tool;
};

TEST_F(MgrAppointTest, AQueryAppointsTheBestNodeOnce)
{
  testing::internal::CaptureStdout();
  SentMsg r = ask(A, 1, query("fs1"));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.hdr.msg_type, MSGT_REPLY);
  ASSERT_EQ(r.data.size(), 8u);
  EXPECT_EQ(NodeAddr(static_cast<int32_t>(wordAt(r.data, 0))), B);
  EXPECT_EQ(appointed, std::vector<NodeAddr>{B});
  EXPECT_NE(out.find("Node 10.0.0.3 (nodeB) appointed as manager for fs1.\n"), std::string::npos) << out;
  SGInfo *p = record("fs1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->mgrSeq, wordAt(r.data, 4));
  EXPECT_EQ(cc->findNodeInfo(B)->sgsManaged, 1);
  EXPECT_EQ(cc->chooseNewInProgress, 0);
  EXPECT_EQ(cc->pendingOps, 0);
  // Asked again: the same answer, no second appointment.
  r = ask(C, 1, query("fs1"));
  EXPECT_EQ(NodeAddr(static_cast<int32_t>(wordAt(r.data, 0))), B);
  EXPECT_EQ(appointed.size(), 1u);
}

TEST_F(MgrAppointTest, ARefusingOrDownCandidateIsSkipped)
{
  refusing = {B};
  cc->findNodeInfo(A)->status = NodeInfo::nodeDown;
  testing::internal::CaptureStdout();
  SentMsg r = ask(C, 1, query("fs1"));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.hdr.msg_type, MSGT_REPLY);
  // B refused; then the lowest node number of the rest that is up.
  ASSERT_EQ(appointed.size(), 2u);
  EXPECT_EQ(appointed[0], B);
  EXPECT_NE(appointed[1], A);
  EXPECT_EQ(cc->findNodeInfo(B)->sgsManaged, 0);
  // No candidate accepts: 212, and the choice is over.
  cc->cfgMutex.acquire();
  cc->dropAllSGInfo_m();
  cc->cfgMutex.release();
  refusing = {self, B, C, D};
  cc->findNodeInfo(self)->status = NodeInfo::nodeDown;
  appointed.clear();
  testing::internal::CaptureStdout();
  r = ask(C, 1, query("fs1"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.hdr.msg_type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(wordAt(r.data, 0), 212u);
  EXPECT_EQ(cc->chooseNewInProgress, 0);
}

TEST_F(MgrAppointTest, TheResignationOfTheRecordedManagerOnly)
{
  testing::internal::CaptureStdout();
  ask(A, 1, query("fs1"));
  testing::internal::GetCapturedStdout();
  // A node that is not the manager: 22, nothing changes.
  std::string resign = words({0, 0}) + std::string("fs1\0", 4);
  SentMsg r = ask(C, 2, resign);
  EXPECT_EQ(r.hdr.msg_type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(wordAt(r.data, 0), 22u);
  EXPECT_EQ(record("fs1")->sgMgr, B);
  // The manager: the line, the notice to every node, no manager.
  size_t sentBefore = link.sentTo(D).size();
  testing::internal::CaptureStderr();
  r = ask(B, 2, resign);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(NodeAddr(static_cast<int32_t>(wordAt(r.data, 0))), NodeAddr(-1));
  EXPECT_NE(err.find("Node 10.0.0.3 (nodeB) resigned as manager for fs1.\n"), std::string::npos) << err;
  std::vector<SentMsg> toD = link.sentTo(D);
  ASSERT_GT(toD.size(), sentBefore);
  EXPECT_EQ(toD.back().hdr.msg_type, 4);
  EXPECT_EQ(toD.back().data, words({0, B.value(), 0}) + std::string("fs1\0", 4));
  EXPECT_EQ(record("fs1")->sgMgr, NodeAddr(-1));
  EXPECT_EQ(cc->findNodeInfo(B)->sgsManaged, 0);
  // A second resignation finds the count at 0 and leaves it there.
  r = ask(B, 2, resign);
  EXPECT_EQ(wordAt(r.data, 0), 22u);
  EXPECT_EQ(cc->findNodeInfo(B)->sgsManaged, 0);
  // A deleted file system's record goes out of sight.
  testing::internal::CaptureStdout();
  ask(A, 1, query("fs1"));
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStderr();
  ask(B, 2, words({0, 253}) + std::string("fs1\0", 4));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(record("fs1"), nullptr);
}

// A successor is wanted: the previous manager, which resigned with an
// error, is never chosen; one that never completed its recovery, long
// after the file system lost its working manager, gets none (212).
TEST_F(MgrAppointTest, TheSuccessorOfAManager)
{
  testing::internal::CaptureStdout();
  ask(A, 1, query("fs1"));
  ASSERT_EQ(record("fs1")->sgMgr, B);
  record("fs1")->doneRecovery = 1;
  appointed.clear();
  SentMsg r = ask(B, 2, words({1, 233}) + std::string("fs1\0", 4));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.hdr.msg_type, MSGT_REPLY);
  NodeAddr next = NodeAddr(static_cast<int32_t>(wordAt(r.data, 0)));
  EXPECT_NE(next, B);
  EXPECT_EQ(std::count(appointed.begin(), appointed.end(), B), 0);
  EXPECT_EQ(record("fs1")->sgMgr, next);
  // The new manager never reports its recovery; 700 seconds pass.
  SGInfo *p = record("fs1");
  EXPECT_EQ(p->doneRecovery, 0);
  p->failedAt = HiResTime::now() - HiResTime(700u, 0u);
  appointed.clear();
  testing::internal::CaptureStderr();
  r = ask(next, 2, words({1, 0}) + std::string("fs1\0", 4));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.hdr.msg_type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(wordAt(r.data, 0), 212u);
  EXPECT_TRUE(appointed.empty());
  EXPECT_EQ(record("fs1")->sgMgr, NodeAddr(-1));
}

TEST_F(MgrAppointTest, ReportsFromOthersThanTheManagerChangeNothing)
{
  testing::internal::CaptureStdout();
  ask(A, 1, query("fs1"));
  SentMsg r = ask(C, 6, std::string("fs1\0", 4));
  EXPECT_EQ(wordAt(r.data, 0), 22u);
  r = ask(B, 6, std::string("fs1\0", 4));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.hdr.msg_type, MSGT_REPLY);
  ASSERT_EQ(r.data.size(), sizeof(dmDisp));
  EXPECT_EQ(wordAt(r.data, 8), 0xFFFFFFFFu) << "no session owns any event";
  EXPECT_EQ(record("fs1")->doneRecovery, 1);
  EXPECT_NE(out.find("Node 10.0.0.3 (nodeB) completed take over for fs1.\n"), std::string::npos) << out;
  std::string id = std::string("\1\2\3\4\5\6\7\10", 8) + std::string("fs1\0", 4);
  r = ask(C, 7, id);
  EXPECT_EQ(wordAt(r.data, 0), 22u);
  EXPECT_EQ(record("fs1")->id.word[0], 0u);
  r = ask(B, 7, id);
  EXPECT_EQ(r.hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(record("fs1")->id.word[0], 0x04030201u);
}

TEST_F(MgrAppointTest, TheNamesReply)
{
  EXPECT_EQ(ask(A, 5, "").data, std::string(1, '\0'));
  testing::internal::CaptureStdout();
  ask(A, 1, query("a"));
  ask(A, 1, query("b"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ask(A, 5, "").data, std::string("a,b,\0", 5));
  int n = 0;
  char **names = nullptr;
  cc->getAllSGNames(&n, &names);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(names[1], "b");
  for (int i = 0; i < n; i++)
    free(names[i]);
  free(names);
}

// The records of every file system the administration program lists:
// lines of "/dev/NAME" only, a line too long for a name skipped whole.
TEST_F(MgrAppointTest, RecordsOfTheListedFileSystems)
{
  InstallDir inst;
  inst.script("bxcommon", "#!/bin/sh\n[ \"$1\" = getFSNames ] || exit 3\necho /dev/fs1\necho fs9\necho /dev/\n"
                          "printf '/dev/%0300d\\n' 0\necho /dev/fs2\necho /dev/fs1\n");
  cc->cfgMutex.acquire();
  cc->fillSGInfo();
  cc->cfgMutex.release();
  int n = 0;
  char *names = cc->sgNamesReply(&n);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names, "fs1,fs2,");
  free(names);
  EXPECT_EQ(cc->sgiCount, 2);
}

// The resource monitor's statistics: sent to the cluster manager with
// their flags; stored there by part (a file system part only when it has
// token memory; flag 2 alone stores the node part alone).
TEST_F(MgrAppointTest, StatisticsReachTheClusterManager)
{
  SgNewHomeStats s = {};
  s.tmSpace = 172;
  newHomeStats n = {};
  n.cpuUsage = 60;
  cc->cfgMgrAddr = A;
  cc->setSgStats(s, n);
  std::vector<SentMsg> toA = link.sentTo(A);
  ASSERT_FALSE(toA.empty());
  EXPECT_EQ(toA.back().hdr.msg_type, 11);
  ASSERT_EQ(toA.back().data.size(), 76u);
  EXPECT_EQ(wordAt(toA.back().data, 0), 3u);
  EXPECT_EQ(wordAt(toA.back().data, 4 + 40 + 12), 60u);
  cc->findNewHomeForSG(s);
  EXPECT_EQ(link.sentTo(A).back().hdr.msg_type, 8);
  EXPECT_EQ(link.sentTo(A).back().data.size(), 40u);
  cc->cfgMgrAddr = self;
  testing::internal::CaptureStdout();
  ask(A, 1, query("fs1"));
  testing::internal::GetCapturedStdout();
  std::string sp(reinterpret_cast<char *>(&s), sizeof s), np(reinterpret_cast<char *>(&n), sizeof n);
  SentMsg r = ask(C, 11, words({2}) + sp + np);
  EXPECT_EQ(r.hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(cc->findNodeInfo(C)->loadStats[3], 60);
  EXPECT_EQ(record("fs1")->sgStats.tmSpace, 0u);
  ask(C, 11, words({1}) + sp + std::string(32, '\0'));
  EXPECT_EQ(record("fs1")->sgStats.tmSpace, 172u);
}

TEST_F(MgrAppointTest, ShortManagerMessagesGetErrorReplies)
{
  const struct
  {
    int type;
    std::string data;
  } cases[] = {
      {1, words({1})}, {2, words({1, 0})}, {6, ""}, {7, std::string(8, 'i')}, {11, std::string(75, '\0')},
      {4, words({0, 1, 212})}, {8, std::string(39, '\0')}, {9, "ab"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.type);
    SentMsg r = ask(A, c.type, c.data);
    EXPECT_EQ(r.hdr.msg_type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(wordAt(r.data, 0), static_cast<uint32_t>(E_BADMSG));
  }
  EXPECT_EQ(cc->sgiListP, nullptr);
}

TEST_F(MgrAppointTest, ANewClusterManagerRebuildsTheRecords)
{
  ASSERT_EQ(cc->changeMgr(A), E_OK);
  // B manages fs1 and says so; C mounts fs1 and fs2 and names B and A.
  auto entry = [](const char *name, NodeAddr mgr, uint32_t seq) {
    return std::string(name) + std::string(1, '\0') + std::string(8, '\0') + words({mgr.value(), seq, 0});
  };
  const std::string noSessions = words({0, 0});
  link.peer(B).answer = [&](const SentMsg &m, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = m.hdr.msg_type == 3 ? words({1}) + entry("fs1", B, 9) + noSessions : "";
  };
  link.peer(C).answer = [&](const SentMsg &m, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = m.hdr.msg_type == 3 ? words({2}) + entry("fs1", B, 9) + entry("fs2", A, 4) + noSessions : "";
  };
  link.peer(D).answer = [&](const SentMsg &m, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = m.hdr.msg_type == 3 ? words({5}) + "junk" : "";  // a malformed answer is skipped
  };
  ASSERT_EQ(cc->changeMgr(cc->myAddr), E_OK);
  EXPECT_EQ(cc->takeoverPending, 0);
  SGInfo *fs1 = record("fs1"), *fs2 = record("fs2");
  ASSERT_NE(fs1, nullptr);
  ASSERT_NE(fs2, nullptr);
  EXPECT_EQ(fs1->sgMgr, B);
  EXPECT_EQ(fs1->mgrSeq, 9u);
  EXPECT_EQ(cc->findNodeInfo(B)->sgsManaged, 1);
  // fs2's manager did not answer for it: unknown, its time without a
  // manager starts.
  EXPECT_EQ(fs2->sgMgr, NodeAddr(-2));
  EXPECT_NE(fs2->failedAt, *HiResTime::neverP);
  // The list shows both.
  cc->cfgMgrAddr = self;
  char cmd[] = "qxlsmgr";
  EXPECT_EQ(cc->listMgrCmd(tool.fd(), cmd, 0, nullptr), E_OK);
  std::vector<std::string> lines = tool.lines();
  std::string all;
  for (const std::string &l : lines)
    all += l;
  EXPECT_NE(all.find("fs2              (none available)\n"), std::string::npos) << all;
  EXPECT_NE(all.find("fs1              10.0.0.3 (nodeB)"), std::string::npos) << all;
  EXPECT_LT(all.find("fs2 "), all.find("fs1 ")) << "those without a manager first";
}

}  // namespace
