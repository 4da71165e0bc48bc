// The token server through its message handlers: tell requests of other
// nodes arrive over the network double (FakeLink) and the answers go back
// through node messaging; the domain and server choice as pure logic.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/LoadFigures.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/ServerSideRevoke.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmStripeGroupSeam.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/ClientRecordCount.h"
#include "qx/tm/token/HolderBitmap.h"
#include "qx/tm/token/PointerArrayAllocator.h"
#include "tests/support/Eventually.h"

namespace {

// ---- the server over the network double

const uint32_t NO_NODE = 0xFFFFFFFFu;

struct Answer
{
  int rc = -99;
  int mode = -1;
  int kind = -1;
  uint32_t node = 0;
  int len = 0;
  std::string raw;
};

class TokenServerTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    // The cluster's records come from the segment's pools once it exists.
    fs.create();
    QxcTest::SetUp();
    tmTablesInit(fs.seg(), &fs.tm(), &fs.tm());
    clientRecordCountsReset();  // the records of earlier tests' segments
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(tmIpcInit(), E_OK);
      registered = true;
    }
    ASSERT_EQ(tcTableInit(), E_OK);
    uid.word[0] = 0x0100007F;
    uid.word[1] = 0x5F000000u + static_cast<uint32_t>(++uidSeq);
    NodeAddr servers[1] = {self};
    tc = AddNewDomainUid(nullptr, uid, cc, 1, servers);
    ASSERT_NE(tc, nullptr);
  }
  void TearDown() override
  {
    EXPECT_TRUE(GlobalWaitQueue.isEmpty());
    QxcTest::TearDown();
    fs.destroy();
  }

  Request req(int tokType, uint32_t ino, int mode, NodeAddr from, uint32_t flags, int64_t seq)
  {
    Request r{};
    memcpy(r.domain, uid.word, 8);
    r.id.key = ObjKey{{uid.word[0], uid.word[1], ino, 0}};
    tokenFamily(tokType, &r.id.majType, &r.id.minType);
    r.id.tokType = static_cast<uint8_t>(tokType);
    r.mode = static_cast<int16_t>(mode);
    r.node = static_cast<int16_t>(from.value() & 0xFFFF);
    r.flags = flags;
    r.seqNum = seq;
    return r;
  }
  static std::string wire(const Request &r)
  {
    char buf[sizeof(Request)];
    int n = requestEncode(r, buf);
    return std::string(buf, static_cast<size_t>(n));
  }
  // The revoke results a requester sends after revoking: one holder now
  // in `mode`, with its sequence number for the slot.
  static std::string results(const std::vector<CopysetRevokeEntry> &entries)
  {
    auto csr = std::make_unique<CopysetRevoke>();
    csr->head = ReturnableObject{0, 0, RO_KIND_COPYSET_REVOKE, NO_NODE, 0};
    csr->csCount = static_cast<int32_t>(entries.size());
    csr->csFlag = 0;
    for (size_t i = 0; i < entries.size(); i++)
      csr->csrEntries[i] = entries[i];
    std::string out(static_cast<size_t>(CS_WIRE_HEAD + CSR_ENTRY_WIRE * entries.size()), '\0');
    csr->csrExport(out.data());
    return out;
  }
  static CopysetRevokeEntry revoked(NodeAddr n, int mode, int slot, int64_t seq)
  {
    CopysetRevokeEntry e{};
    e.node = static_cast<int16_t>(n.value());
    e.mode = static_cast<uint8_t>(mode);
    e.seqNums[slot] = seq;
    return e;
  }

  std::string rwire(int tokType, uint32_t ino, int mode, NodeAddr from, uint32_t flags, int64_t seq, ByteRange r,
                    ByteRange d)
  {
    RangeRequest rr{};
    rr.request = req(tokType, ino, mode, from, flags, seq);
    rr.range = r;
    rr.desRange = d;
    char buf[sizeof(RangeRequest)];
    int n = rangeRequestEncode(rr, buf);
    return std::string(buf, static_cast<size_t>(n));
  }
  // The answer to a range request: code, mode and granted range.
  struct RangeAnswer
  {
    int rc = -99;
    int mode = -1;
    ByteRange range = {0, 0};
    std::string raw;
  };
  RangeAnswer askRange(NodeAddr from, const std::string &data, int type = tmMsgBRTellAcquire1)
  {
    size_t before = answered(from);
    tell(from, data, type);
    RangeAnswer a;
    if (answered(from) == before)
      return a;
    Answer o = lastAnswer(from);
    a.rc = o.rc;
    a.mode = o.mode;
    a.raw = o.raw;
    if (o.kind == RO_KIND_RANGE)
    {
      ReturnableRange rr{};
      int used = 0;
      EXPECT_EQ(rr.rrImport(o.raw.data(), o.len, &myNodeChar, &used), E_OK);
      a.range = rr.range;
    }
    return a;
  }

  // Sends a tell from `from` and returns the answers that node got since.
  size_t answered(NodeAddr from) { return link.sentTo(from).size(); }
  void tell(NodeAddr from, const std::string &data, int type = tmMsgTellAcquire1)
  {
    link.request(from, TM_SERVICE, TM_VERSION, type, data, ++msgId);
  }
  Answer lastAnswer(NodeAddr to)
  {
    std::vector<SentMsg> v = link.sentTo(to);
    Answer a;
    if (v.empty())
      return a;
    const SentMsg &m = v.back();
    a.raw = m.data;
    a.len = static_cast<int>(m.data.size());
    if (m.hdr.msg_type == MSGT_HANDLER_ERROR || m.hdr.msg_type == MSGT_INTERNAL_ERROR)
    {
      memcpy(&a.rc, m.data.data(), 4);
      a.kind = -2;
      return a;
    }
    ReturnableObject ro{};
    int used = 0;
    if (ro.roImport(m.data.data(), a.len, &myNodeChar, &used) == E_OK)
    {
      a.rc = ro.roRC;
      a.mode = ro.mode;
      a.kind = ro.kind;
      a.node = ro.node;
    }
    return a;
  }
  Answer ask(NodeAddr from, const Request &r, const std::string &extra = "", int type = tmMsgTellAcquire1)
  {
    size_t before = answered(from);
    tell(from, wire(r) + extra, type);
    if (answered(from) == before)
      return Answer{};  // parked: no answer yet
    return lastAnswer(from);
  }

  // A direct call as the server node's own requester sees it.
  int direct(const Request &r, char **replyPP, int retry = 0)
  {
    QxcMsgHeader h{};
    h.magic = QXCOMM_MAGIC;
    h.sender = NodeAddr();
    h.msg_len = sizeof(Request);
    RpcContext c{&h, NodeIncarnation(), &myNodeChar, cc, 0};
    Request copy = r;
    return HandleTellRequestInterface(&c, reinterpret_cast<char *>(&copy), sizeof copy, replyPP, retry);
  }

  Token *find(uint32_t ino, int tokType)
  {
    Request r = req(tokType, ino, lm_nl, self, 0, 0);
    tc->tcLock();
    Token *tP = tc->tcHashTableP->thtLocate(r.id);
    tc->tcUnlock();
    return tP;
  }

  FakeSegment fs;
  DiskUID uid = {};
  TokenClass *tc = nullptr;
  uint32_t msgId = 100;
  static int uidSeq;
};
int TokenServerTest::uidSeq = 0;

TEST_F(TokenServerTest, CopysetParkedRequestAndSecondTell)
{
  const int ino = 77;
  const int slot = 0;  // Inode
  // B holds the inode in xw.
  Answer a = ask(B, req(objTypeInode, ino, lm_xw, B, 0, 5));
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.mode, lm_xw);

  // A asks ro: a copyset naming B with its mode and sequence number.
  a = ask(A, req(objTypeInode, ino, lm_ro, A, 0, 1));
  ASSERT_EQ(a.rc, ST_COPYSET);
  auto cs = std::make_unique<Copyset>();
  int used = 0;
  ASSERT_EQ(cs->csImport(a.raw.data(), a.len, &myNodeChar, &used), E_OK);
  ASSERT_EQ(cs->csCount, 1);
  EXPECT_EQ(cs->csEntries[0].node, 2);
  EXPECT_EQ(cs->csEntries[0].mode, lm_xw);
  EXPECT_EQ(cs->csEntries[0].seqNum, 5);
  Token *tP = find(ino, objTypeInode);
  ASSERT_NE(tP, nullptr);
  EXPECT_EQ(tP->subToken.stState(), COPYSET);
  EXPECT_EQ(tP->subToken.stTransNode, 1);

  // C's request meets the transition: parked, no answer.
  size_t cBefore = answered(C);
  tell(C, wire(req(objTypeInode, ino, lm_ro, C, 0, 1)));
  EXPECT_EQ(answered(C), cBefore);
  EXPECT_EQ(tc->tcTransitionQueues[(ino ^ 0) & 63].count(), 1);

  // A's second tell carries B's revoke to nl: granted ro; C's request then
  // runs from the global wait queue and is answered (B gave up xw).
  a = ask(A, req(objTypeInode, ino, lm_ro, A, CTM_A_SECOND_TELL_REQUEST, 2),
          results({revoked(B, lm_nl, slot, 5)}), tmMsgTellAcquire2);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.mode, lm_ro);
  ASSERT_EQ(answered(C), cBefore + 1);
  Answer c = lastAnswer(C);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.mode, lm_ro);
  EXPECT_EQ(tc->tcStats.copysets, 1u);
  EXPECT_EQ(tc->tcStats.secondTells, 1u);
  EXPECT_EQ(tP->subToken.stState(), STABLE);
  EXPECT_EQ(tP->clLocate(2), nullptr);  // B's record went with its last mode
}

TEST_F(TokenServerTest, SequenceNumbersRecoveryAndRouting)
{
  EXPECT_EQ(ask(A, req(objTypeInode, 5, lm_ro, A, 0, 3)).rc, 0);
  EXPECT_EQ(ask(A, req(objTypeInode, 5, lm_ww, A, 0, 3)).rc, 242);  // equal: stale
  Answer a = ask(A, req(objTypeInode, 5, lm_ww, A, 0, 4));
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.mode, lm_ww);  // ro | ww

  tc->tcRecoveryState = DOMAIN_RECOVERING;
  EXPECT_EQ(ask(A, req(objTypeInode, 5, lm_ww, A, 0, 9)).rc, 82);
  EXPECT_EQ(ask(A, req(objTypeInode, 5, lm_ww, A, CTM_A_RECOVERY_REQ, 4)).rc, 0);  // equal accepted
  tc->tcRecoveryState = DOMAIN_NORMAL;
  EXPECT_EQ(ask(A, req(objTypeInode, 5, lm_ww, A, CTM_A_RECOVERY_REQ, 10)).rc, 82);

  // A release of an object without a server token answers 0, makes none.
  EXPECT_EQ(ask(B, req(objTypeInode, 6, lm_nl, B, CTM_A_RELEASE, 1), "", tmMsgTellRelease).rc, 0);
  EXPECT_EQ(find(6, objTypeInode), nullptr);

  // A domain whose only server is another node: 301.
  DiskUID other = uid;
  other.word[1] ^= 0x00FF0000u;
  NodeAddr servers[1] = {B};
  ASSERT_NE(AddNewDomainUid(nullptr, other, cc, 1, servers), nullptr);
  Request r = req(objTypeInode, 5, lm_ro, A, 0, 1);
  memcpy(r.domain, other.word, 8);
  r.id.key.w[0] = other.word[0];
  r.id.key.w[1] = other.word[1];
  EXPECT_EQ(ask(A, r).rc, 301);
  // An unknown domain: 2; a disabled one: 82.
  memset(r.domain, 0x5A, 8);
  EXPECT_EQ(ask(A, r).rc, 2);
  tc->tcRecoveryState = DOMAIN_DISABLED;
  EXPECT_EQ(ask(A, req(objTypeInode, 5, lm_ro, A, 0, 20)).rc, 82);
  tc->tcRecoveryState = DOMAIN_NORMAL;
}

TEST_F(TokenServerTest, ReplyBufferGrowsPast31Holders)
{
  for (int holders : {31, 32})
  {
    uint32_t ino = 1000 + static_cast<uint32_t>(holders);
    for (int n = 1; n <= holders; n++)
    {
      char buf[TM_REPLY_BUF];
      char *replyP = buf;
      Request r = req(objTypeInode, ino, lm_ro, NodeAddr(n), 0, 1);
      ASSERT_EQ(direct(r, &replyP), RO_WIRE);
    }
    char buf[TM_REPLY_BUF];
    char *replyP = buf;
    int len = direct(req(objTypeInode, ino, lm_xw, NodeAddr(100), 0, 1), &replyP);
    EXPECT_EQ(len, CS_WIRE_HEAD + CS_ENTRY_WIRE * holders);
    EXPECT_EQ(replyP == buf, holders == 31);
    if (replyP != buf)
      free(replyP);
    EXPECT_EQ(len, holders == 31 ? 1009 : 1041);
  }
}

TEST_F(TokenServerTest, MetanodeAndOplockSecondRequests)
{
  struct Case
  {
    const char *what;
    int tokType;
    uint32_t flags;
    int asked;
    int holderAfter;  // B's mode after the revoke the requester reports
    int rc;
    int granted;
    bool holderAddress;
  };
  const Case cases[] = {
    {"metanode meets ww", objTypeMnode, CTM_A_METANODE_ACQUIRE, lm_ww, lm_ww, 0, lm_ro, true},
    {"metanode meets xw", objTypeMnode, CTM_A_METANODE_ACQUIRE, lm_ww, lm_xw, E_BUSY, 0, false},
    {"oplock reader meets ro", objTypeSMBOpLk, CTM_A_OPLOCK_READER, lm_xw, lm_ro, 0, lm_rf, false},
    {"oplock writer meets rf", objTypeSMBOpLk, CTM_A_OPLOCK_WRITER, lm_wa, lm_rf, E_BUSY, 0, false},
  };
  uint32_t ino = 300;
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.what);
    ino++;
    int slot = ClientNode::slotOf(k.tokType);
    ASSERT_EQ(ask(B, req(k.tokType, ino, lm_xw, B, 0, 7)).rc, 0);
    ASSERT_EQ(ask(A, req(k.tokType, ino, k.asked, A, k.flags, 1)).rc, ST_COPYSET);
    Answer a = ask(A, req(k.tokType, ino, k.asked, A, k.flags | CTM_A_SECOND_TELL_REQUEST, 2),
                   results({revoked(B, k.holderAfter, slot, 7)}), tmMsgTellAcquire2);
    EXPECT_EQ(a.rc, k.rc);
    if (k.rc == 0)
    {
      EXPECT_EQ(a.mode, k.granted);
    }
    if (k.holderAddress)
      EXPECT_EQ(a.node, B.value());
    else
      EXPECT_EQ(a.node, NO_NODE);
    // The transition stays with A after a busy answer: A resets it.
    if (k.rc != 0)
    {
      EXPECT_EQ(ask(A, req(k.tokType, ino, lm_nl, A, CTM_A_RESET_STATE, 3), "", tmMsgTellReset).rc, 0);
    }
    Token *tP = find(ino, k.tokType);
    ASSERT_NE(tP, nullptr);
    EXPECT_EQ(tP->getSubTokenOfType(k.tokType)->stState(), STABLE);
  }
}

TEST_F(TokenServerTest, EarlyGrantAndServerOwnHolder)
{
  // ro while another node holds ww: granted at once.
  ASSERT_EQ(ask(B, req(objTypeInode, 40, lm_ww, B, 0, 1)).rc, 0);
  Answer a = ask(A, req(objTypeInode, 40, lm_ro, A, 0, 1));
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.mode, lm_ro);

  // The only conflicting holder is the server's own node: the request is
  // parked for the server's revoke thread, not answered; at the eleventh
  // retry the server answers 82.
  char buf[TM_REPLY_BUF];
  char *replyP = buf;
  ASSERT_EQ(direct(req(objTypeInode, 41, lm_xw, self, 0, 1), &replyP), RO_WIRE);
  size_t before = answered(A);
  tell(A, wire(req(objTypeInode, 41, lm_ro, A, 0, 1)));
  EXPECT_EQ(answered(A), before);
  EXPECT_EQ(GlobalRevokeQueue1.count(), 1);
  EXPECT_EQ(tc->tcStats.serverSideRevokes, 1u);
  tmMsgQElement_t *eP = GlobalRevokeQueue1.tmDequeue();
  ASSERT_NE(eP, nullptr);
  EXPECT_EQ(eP->retry, 0);
  EXPECT_GT(eP->dataLen, CS_WIRE_HEAD);
  RpcContext c = eP->context();
  Request again;
  memcpy(&again, eP->request, sizeof again);
  // A's transition is in place: it runs again as the revoke thread would.
  EXPECT_EQ(queuedTellServer(&c, eP->request, static_cast<int>(eP->header.msg_len), 11), E_OK);
  EXPECT_EQ(lastAnswer(A).rc, 82);
  delete eP;
  EXPECT_TRUE(GlobalRevokeQueue1.isEmpty());
  EXPECT_EQ(ask(A, req(objTypeInode, 41, lm_nl, A, CTM_A_RESET_STATE, 2), "", tmMsgTellReset).rc, 0);
}

TEST_F(TokenServerTest, ByteRangeGrantsCopysetsAndTheFastPath)
{
  const ByteRange all = {0, BR_INF};
  const ByteRange first = {0, 4095};
  // An empty tree grants the whole desired range.
  RangeAnswer r = askRange(A, rwire(objTypeBR, 500, br_xw, A, 0, 1, first, all));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.mode, br_xw);
  EXPECT_EQ(r.range.start, 0u);
  EXPECT_EQ(r.range.end, BR_INF);
  // The only holder releases the whole file: the tree empties.
  r = askRange(A, rwire(objTypeBR, 500, br_nl, A, CTM_A_RELEASE, 2, all, all), tmMsgBRTellRelease);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.mode, br_nl);
  EXPECT_EQ(r.range.end, BR_INF);
  // The tree's hold and the client record's went: the token is gone.
  EXPECT_EQ(find(500, objTypeBR), nullptr);
  SuperToken *sP = nullptr;

  // B holds ro [8192, 12287]: A's xw is narrowed to [0, 8191].
  ASSERT_EQ(askRange(B, rwire(objTypeBR, 501, br_ro, B, 0, 3, {8192, 12287}, {8192, 12287})).rc, 0);
  r = askRange(A, rwire(objTypeBR, 501, br_xw, A, 0, 1, first, all));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.range.start, 0u);
  EXPECT_EQ(r.range.end, 8191u);

  // B holds ro [1000, 2000]: a copyset, and a fast-track record over A's
  // required range with B as holder.
  ASSERT_EQ(askRange(B, rwire(objTypeBR, 502, br_ro, B, 0, 4, {1000, 2000}, {1000, 2000})).rc, 0);
  r = askRange(A, rwire(objTypeBR, 502, br_xw, A, 0, 1, first, all));
  ASSERT_EQ(r.rc, ST_COPYSET);
  auto cs = std::make_unique<Copyset>();
  int used = 0;
  ASSERT_EQ(cs->csImport(r.raw.data(), static_cast<int>(r.raw.size()), &myNodeChar, &used), E_OK);
  ASSERT_EQ(cs->csCount, 1);
  EXPECT_EQ(cs->csEntries[0].node, 2);
  EXPECT_EQ(cs->csEntries[0].seqNum, 4);
  sP = static_cast<SuperToken *>(find(502, objTypeBR));
  ASSERT_NE(sP, nullptr);
  EXPECT_EQ(sP->brSubToken.stState(), COPYSET);
  BRTreeNode *ftP = sP->brSubToken.treeP->btFastTrackP.get();
  ASSERT_NE(ftP, nullptr);
  uint64_t ftStart = ftP->btnStart, ftEnd = ftP->btnEnd;  // packed: copied out
  EXPECT_EQ(ftStart, 0u);
  EXPECT_EQ(ftEnd, 4095u);
  EXPECT_EQ(ftP->btnGetMode(2), br_ro);

  // C off the range in transition goes through; C on it waits.
  r = askRange(C, rwire(objTypeBR, 502, br_ro, C, 0, 1, {100000, 200000}, {100000, 200000}));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(sP->brSubToken.stState(), COPYSET);
  EXPECT_EQ(tc->tcStats.fastTrackGot, 1u);
  size_t cBefore = answered(C);
  tell(C, rwire(objTypeBR, 502, br_xw, C, 0, 2, {2000, 3000}, {2000, 3000}), tmMsgBRTellAcquire1);
  EXPECT_EQ(answered(C), cBefore);

  // A's second request carries B's downgrade to nl on [1000, 2000]: A is
  // granted, the record is freed, and C's waiting request then runs (and
  // meets A's range).
  Copyset down;
  down.csCount = 1;
  down.head.kind = RO_KIND_BR_COPYSET;
  down.csEntries[0] = CopysetEntry{};
  down.csEntries[0].node = 2;
  down.csEntries[0].mode = br_nl;
  down.csEntries[0].seqNum = 4;
  down.csEntries[0].range = {1000, 2000};
  std::string dw(static_cast<size_t>(CS_WIRE_HEAD + CS_ENTRY_WIRE), '\0');
  down.csExport(dw.data());
  r = askRange(A, rwire(objTypeBR, 502, br_xw, A, CTM_A_SECOND_TELL_REQUEST, 2, first, all) + dw,
               tmMsgBRTellAcquire2);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.mode, br_xw);
  EXPECT_EQ(r.range.end, 99999u);  // short of C's range
  ASSERT_EQ(answered(C), cBefore + 1);
  EXPECT_EQ(lastAnswer(C).rc, ST_COPYSET);  // A's range now conflicts
  // A's record went with its grant; the one now is C's, with A in it.
  ftP = sP->brSubToken.treeP->btFastTrackP.get();
  ASSERT_NE(ftP, nullptr);
  ftStart = ftP->btnStart;
  EXPECT_EQ(ftStart, 2000u);
  EXPECT_EQ(ftP->btnGetMode(1), br_ro);
  EXPECT_EQ(ftP->btnGetMode(2), 0);
  EXPECT_EQ(ask(C, req(objTypeBR, 502, br_nl, C, CTM_A_RESET_STATE, 3), std::string(64, '\0'),
                tmMsgBRTellReset).rc, 0);
}

// The nodes a sync request goes to: none on a single node; otherwise the
// holders the server names, this node among them only when asked for.
TEST_F(TokenServerTest, TokenDestsAreTheHoldersWithoutThisNode)
{
  ASSERT_EQ(ask(A, req(objTypeInode, 610, lm_ro, A, 0, 1)).rc, 0);
  char buf[TM_REPLY_BUF];
  char *replyP = buf;
  ASSERT_EQ(direct(req(objTypeInode, 610, lm_ro, self, 0, 1), &replyP), RO_WIRE);
  ObjKey key = req(objTypeInode, 610, 0, self, 0, 0).id.key;
  NodeAddr dests[8];
  int n = -1;
  const int32_t saved = multiNode;
  multiNode = 0;
  EXPECT_EQ(GetTokenDests(tc, key, objTypeInode, dests, 8, &n, 0), E_OK);
  EXPECT_EQ(n, 0);
  multiNode = 1;
  EXPECT_EQ(GetTokenDests(tc, key, objTypeInode, dests, 8, &n, 0), E_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(dests[0], A);
  EXPECT_EQ(GetTokenDests(tc, key, objTypeInode, dests, 8, &n, 1), E_OK);
  EXPECT_EQ(n, 2);
  multiNode = saved;
}

TEST_F(TokenServerTest, HolderQueries)
{
  auto hs = std::make_unique<HolderSet>();
  // Byte-range tokens are not asked about: 22, nothing sent.
  size_t sent = link.count();
  TokenID_t id = req(objTypeBR, 600, 0, self, 0, 0).id;
  EXPECT_EQ(tc->QueryHolders(&id, hs.get()), E_INVAL);
  EXPECT_EQ(link.count(), sent);
  // An object without a server token: no holders.
  id = req(objTypeInode, 600, 0, self, 0, 0).id;
  EXPECT_EQ(tc->QueryHolders(&id, hs.get()), E_OK);
  EXPECT_EQ(hs->count, 0);
  // Two holders with their modes.
  ASSERT_EQ(ask(A, req(objTypeInode, 600, lm_ro, A, 0, 1)).rc, 0);
  ASSERT_EQ(ask(B, req(objTypeInode, 600, lm_ro, B, 0, 1)).rc, 0);
  EXPECT_EQ(tc->QueryHolders(&id, hs.get()), E_OK);
  ASSERT_EQ(hs->count, 2);
  EXPECT_EQ(hs->entries[0].mode, lm_ro);
  EXPECT_EQ(hs->entries[0].holder.value() + hs->entries[1].holder.value(), A.value() + B.value());

  // Another node's query of a byte range: the conflicting holders.
  ASSERT_EQ(askRange(B, rwire(objTypeBR, 601, br_xw, B, 0, 1, {0, 99}, {0, 99})).rc, 0);
  tell(A, rwire(objTypeBR, 601, br_ro, A, 0, 0, {50, 60}, {50, 60}), tmMsgQueryServer);
  Answer a = lastAnswer(A);
  ASSERT_EQ(a.rc, ST_COPYSET);
  auto cs = std::make_unique<Copyset>();
  int used = 0;
  ASSERT_EQ(cs->csImport(a.raw.data(), a.len, &myNodeChar, &used), E_OK);
  ASSERT_EQ(cs->csCount, 1);
  EXPECT_EQ(cs->csEntries[0].node, 2);
  tell(A, rwire(objTypeBR, 601, br_ro, A, 0, 0, {100, 160}, {100, 160}), tmMsgQueryServer);
  EXPECT_EQ(lastAnswer(A).rc, 0);
  tell(A, wire(req(objTypeBR, 601, br_ro, A, 0, 0)), tmMsgQueryServer);  // no ranges
  EXPECT_EQ(lastAnswer(A).rc, E_INVAL);
}

TEST_F(TokenServerTest, DontMulticastRevokesByteRangeHoldersOneAtATime)
{
  // A of remote cluster X against B, C and D of remote cluster Y.
  NodeInfo *aP = cc->findNodeInfo(A);
  aP->local = false;
  aP->hclusterID = 0x1111;
  for (NodeAddr h : {B, C, D})
  {
    NodeInfo *p = cc->findNodeInfo(h);
    p->local = false;
    p->hclusterID = 0x2222;
  }
  const uint32_t ino = 700;
  uint64_t at = 0;
  for (NodeAddr h : {B, C, D})
  {
    ASSERT_EQ(askRange(h, rwire(objTypeBR, ino, br_ro, h, 0, 5, {at, at + 9}, {at, at + 9})).rc, 0);
    at += 20;
    link.peer(h).answer = [](const SentMsg &m, int *type, std::string *data) {
      EXPECT_EQ(m.hdr.msg_type, tmMsgBRRevoke);
      ReturnableObject ro{0, 0, RO_KIND_OBJECT, NO_NODE, 0};
      data->assign(RO_WIRE, '\0');
      ro.roExport(data->data());
      *type = MSGT_REPLY;
    };
  }
  size_t before = answered(A);
  tell(A, rwire(objTypeBR, ino, br_xw, A, CTM_A_DONT_MULTICAST, 1, {0, 99}, {0, 99}), tmMsgBRTellAcquire1);
  EXPECT_EQ(answered(A), before);
  ASSERT_EQ(GlobalRevokeQueue1.count(), 1);
  doServerSideBRRevoke1(GlobalRevokeQueue1.tmDequeue());
  at = 0;
  int step = 0;
  for (NodeAddr h : {B, C, D})
  {
    SCOPED_TRACE(step);
    // Only this holder has been sent its revoke so far.
    EXPECT_EQ(link.sentTo(h).size(), 2u);  // its grant's answer, then the revoke
    if (h != D)
    {
      NodeAddr nextH = h == B ? C : D;
      EXPECT_EQ(link.sentTo(nextH).size(), 1u);
    }
    // The holder gives its range up, as its revoke worker would.
    ASSERT_EQ(askRange(h, rwire(objTypeBR, ino, br_nl, h, CTM_A_RELEASE, 6, {at, at + 9}, {at, at + 9}),
                       tmMsgBRTellRelease)
                .rc,
              0);
    at += 20;
    ASSERT_EQ(GlobalRevokeQueue2.count(), 1);
    doServerSideBRRevoke2(GlobalRevokeQueue2.tmDequeue());
    step++;
  }
  // After the third revoke: one final tell of A's request, granted.
  ASSERT_EQ(answered(A), before + 1);
  Answer o = lastAnswer(A);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.mode, br_xw);
  EXPECT_TRUE(GlobalRevokeQueue1.isEmpty());
  EXPECT_TRUE(GlobalRevokeQueue2.isEmpty());
  EXPECT_EQ(tc->tcStats.serverSideRevokes, 1u);
}

TEST_F(TokenServerTest, PrefetchAndFamilyReleaseOfASuperToken)
{
  const uint32_t ino = 800;
  const uint32_t READ = 1u << 24;
  auto seqs = [](std::initializer_list<int64_t> v) {
    std::string out;
    for (int64_t x : v)
      out.append(reinterpret_cast<const char *>(&x), 8);
    return out;
  };
  auto entries = [](const Answer &a) {
    ReturnableMultiAcquire rma{};
    int used = 0;
    EXPECT_EQ(rma.rmaImport(a.raw.data(), a.len, &myNodeChar, &used), E_OK);
    return rma;
  };
  // A reads: the main grant, then the READ row (Inode rf, Mnode ww, DMAPI
  // rf, no SMBOpen, SMBOpLk ro, BR ro over the whole file); the DMAPI
  // column's number is 0 and gets nothing.
  Answer a = ask(A, req(objTypeInode, ino, lm_ro, A, CTM_A_MULTIACQUIRE | READ, 5), seqs({5, 5, 0, 5, 5, 5}));
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.kind, RO_KIND_MULTI_ACQUIRE);
  EXPECT_EQ(a.len, RMA_WIRE);
  ReturnableMultiAcquire rma = entries(a);
  EXPECT_EQ(rma.entries[0].mode, lm_rf);
  EXPECT_EQ(rma.entries[1].mode, lm_ww);
  EXPECT_EQ(rma.entries[2].mode, 0);
  EXPECT_EQ(rma.entries[3].mode, 0);
  EXPECT_EQ(rma.entries[4].mode, lm_ro);
  EXPECT_EQ(rma.entries[5].mode, br_ro);
  EXPECT_EQ(rma.entries[1].seqNum, 0);  // the slot's number before the grant
  SuperToken *sP = static_cast<SuperToken *>(find(ino, objTypeInode));
  ASSERT_NE(sP, nullptr);
  ClientNode *cA = sP->clLocate(1);
  ASSERT_NE(cA, nullptr);
  EXPECT_EQ(cA->getClMode(objTypeMnode), lm_ww);
  EXPECT_EQ(cA->getClSeqNum(objTypeMnode), 5);
  EXPECT_EQ(sP->brSubToken.stFlags & ST_BR_HOLDS_REF, ST_BR_HOLDS_REF);

  // B reads too: the metanode stays with A, B gets Mnode ro and A's
  // address.
  a = ask(B, req(objTypeInode, ino, lm_ro, B, CTM_A_MULTIACQUIRE | READ, 5), seqs({5, 5, 5, 5, 5, 5}));
  ASSERT_EQ(a.rc, 0);
  rma = entries(a);
  EXPECT_EQ(rma.entries[1].mode, lm_ro);
  EXPECT_EQ(rma.head.node, A.value());

  // A gives the family back with release row 1: every slot to nl, its
  // ranges too; B's record stays.
  a = ask(A, req(objTypeInode, ino, lm_nl, A, CTM_A_MULTIRELEASE | (1u << 24), 6), "", tmMsgTellRelease);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(sP->clLocate(1), nullptr);
  ClientNode *cB = sP->clLocate(2);
  ASSERT_NE(cB, nullptr);
  EXPECT_EQ(cB->getClMode(objTypeMnode), lm_ro);

  // A release row or prefetch row beyond the tables is refused.
  EXPECT_EQ(ask(B, req(objTypeInode, ino, lm_nl, B, CTM_A_MULTIRELEASE | (9u << 24), 7), "", tmMsgTellRelease).rc,
            E_INVAL);
  EXPECT_EQ(ask(B, req(objTypeInode, ino, lm_ro, B, CTM_A_MULTIACQUIRE | (64u << 24), 7), seqs({1, 1, 1, 1, 1, 1})).rc,
            E_INVAL);
  // A prefetch request without its sequence numbers, likewise.
  EXPECT_EQ(ask(B, req(objTypeInode, ino, lm_ro, B, CTM_A_MULTIACQUIRE | READ, 7)).rc, E_INVAL);
}

TEST_F(TokenServerTest, HolderStateTransfers)
{
  auto rec = [&](uint32_t ino, int mode, NodeAddr from, int64_t seq) {
    MultiRequest m{};
    m.node = static_cast<int16_t>(from.value());
    m.mode = static_cast<uint8_t>(mode);
    m.marker = MULTI_REQUEST_MARKER;
    m.seqNum = seq;
    m.id = req(objTypeInode, ino, mode, from, 0, 0).id;
    char buf[sizeof(MultiRequest)];
    int n = multiRequestEncode(m, buf);
    return std::string(buf, static_cast<size_t>(n));
  };
  auto code = [&](NodeAddr from) {
    std::vector<SentMsg> v = link.sentTo(from);
    int32_t c = -99;
    if (!v.empty() && v.back().data.size() >= 4)
      memcpy(&c, v.back().data.data(), 4);
    return c;
  };
  // C is in transition on inode 901 (B holds it in xw).
  ASSERT_EQ(ask(B, req(objTypeInode, 901, lm_xw, B, 0, 1)).rc, 0);
  ASSERT_EQ(ask(C, req(objTypeInode, 901, lm_ro, C, 0, 1)).rc, ST_COPYSET);

  // Without a usable file system: 666.
  tc->tcRecoveryState = DOMAIN_RECOVERING;
  tell(A, rec(900, lm_ro, A, 3), tmMsgMultiTellServer);
  EXPECT_EQ(code(A), 666);

  // Three records: the first is applied, the second would wait for C's
  // transition and is answered 82, the third is not reached.
  tmUseStripeGroupP = [](const DiskUID &) { return E_OK; };
  tell(A, rec(900, lm_ro, A, 3) + rec(901, lm_ro, A, 3) + rec(902, lm_ro, A, 3), tmMsgMultiTellServer);
  EXPECT_EQ(code(A), 82);
  EXPECT_NE(find(900, objTypeInode), nullptr);
  EXPECT_EQ(find(902, objTypeInode), nullptr);
  EXPECT_EQ(tc->tcTransitionQueues[901 & 63].count(), 0);  // nothing parked
  // A record without its marker: 22.
  std::string bad = rec(903, lm_ro, A, 3);
  bad[3] = 0;
  tell(A, bad, tmMsgMultiTellServer);
  EXPECT_EQ(code(A), E_INVAL);
  tmUseStripeGroupP = nullptr;
  tc->tcRecoveryState = DOMAIN_NORMAL;
  EXPECT_EQ(ask(C, req(objTypeInode, 901, lm_nl, C, CTM_A_RESET_STATE, 2), "", tmMsgTellReset).rc, 0);
}

TEST_F(TokenServerTest, DesignatedMetanodeForInodeHoldersOfTwoRemoteClusters)
{
  NodeInfo *aP = cc->findNodeInfo(A);
  NodeInfo *bP = cc->findNodeInfo(B);
  aP->local = false;
  aP->hclusterID = 0x1111;
  bP->local = false;
  bP->hclusterID = 0x2222;
  const uint32_t ino = 950;
  // With no designation in force the query answers no.
  char buf[TM_REPLY_BUF];
  char *replyP = buf;
  ReturnableObject ro{};
  int used = 0;
  ASSERT_EQ(direct(req(objTypeMnode, ino, lm_ww, self, CTM_A_DESIGNATED_MNODE_CHECK, 1), &replyP), RO_WIRE);
  ASSERT_EQ(ro.roImport(buf, RO_WIRE, &myNodeChar, &used), E_OK);
  EXPECT_EQ(ro.roRC, 235);

  ASSERT_EQ(ask(B, req(objTypeInode, ino, lm_ro, B, 0, 1)).rc, 0);
  Answer a = ask(A, req(objTypeInode, ino, lm_ro, A, 0, 1));
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.mode, lm_ro);
  SuperToken *sP = static_cast<SuperToken *>(find(ino, objTypeInode));
  ASSERT_NE(sP, nullptr);
  EXPECT_EQ(sP->subToken.stFlags & ST_DESIG_MNODE, ST_DESIG_MNODE);
  EXPECT_EQ(tc->tcStats.dmAppointed, 1u);
  // The designated metanode is the server node: Mnode ww, Inode ro.
  ClientNode *dP = sP->clLocate(0);
  ASSERT_NE(dP, nullptr);
  EXPECT_EQ(dP->getClMode(objTypeMnode), lm_ww);
  EXPECT_EQ(dP->getClMode(objTypeInode), lm_ro);

  // The designated node's query is granted; another node's is not.
  replyP = buf;
  ASSERT_EQ(direct(req(objTypeMnode, ino, lm_ww, self, CTM_A_DESIGNATED_MNODE_CHECK, 2), &replyP), RO_WIRE);
  ASSERT_EQ(ro.roImport(buf, RO_WIRE, &myNodeChar, &used), E_OK);
  EXPECT_EQ(ro.roRC, 0);
  EXPECT_EQ(ask(A, req(objTypeMnode, ino, lm_ww, A, CTM_A_DESIGNATED_MNODE_CHECK, 3)).rc, 235);
  EXPECT_EQ(tc->tcStats.dmQueryYes, 1u);
  EXPECT_EQ(tc->tcStats.dmQueryNo, 2u);
}

TEST_F(TokenServerTest, ServerRevokesAcrossRemoteClusters)
{
  // A belongs to remote cluster X, B to remote cluster Y: the server
  // revokes B itself and answers A only after B's answer, through a second
  // tell of A's request.
  NodeInfo *aP = cc->findNodeInfo(A);
  NodeInfo *bP = cc->findNodeInfo(B);
  aP->local = false;
  aP->hclusterID = 0x1111;
  bP->local = false;
  bP->hclusterID = 0x2222;
  const uint32_t ino = 55;
  ASSERT_EQ(ask(B, req(objTypeInode, ino, lm_xw, B, 0, 6)).rc, 0);
  int revokes = 0;
  link.peer(B).answer = [&](const SentMsg &m, int *type, std::string *data) {
    EXPECT_EQ(m.hdr.msg_type, tmMsgRevoke);
    revokes++;
    // B keeps nothing of the inode: its remaining state.
    ReturnableSeq rs{};
    rs.head = ReturnableObject{RO_HOLDER_STATE, lm_nl, RO_KIND_SEQ, NO_NODE, 0};
    rs.seqNums[0] = 6;
    data->assign(RS_WIRE, '\0');
    rs.rsExport(data->data());
    *type = MSGT_REPLY;
  };
  size_t before = answered(A);
  tell(A, wire(req(objTypeInode, ino, lm_ro, A, 0, 1)));
  EXPECT_EQ(answered(A), before);
  ASSERT_EQ(GlobalRevokeQueue1.count(), 1);
  doServerSideRevoke1(GlobalRevokeQueue1.tmDequeue());
  EXPECT_EQ(revokes, 1);
  ASSERT_EQ(GlobalRevokeQueue2.count(), 1);  // the callback ran: all answers are in
  EXPECT_EQ(answered(A), before);
  doServerSideRevoke2(GlobalRevokeQueue2.tmDequeue());
  ASSERT_EQ(answered(A), before + 1);
  Answer a = lastAnswer(A);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.mode, lm_ro);
  EXPECT_EQ(tc->tcStats.serverSideRevokes, 1u);
  EXPECT_EQ(tc->tcStats.secondTells, 1u);
  Token *tP = find(ino, objTypeInode);
  ASSERT_NE(tP, nullptr);
  EXPECT_EQ(tP->clLocate(2), nullptr);
  EXPECT_EQ(tP->subToken.stState(), STABLE);

  // A holder that is busy: the requester gets 16 and its transition ends
  // with its reset.
  ASSERT_EQ(ask(B, req(objTypeInode, ino + 1, lm_xw, B, 0, 1)).rc, 0);
  link.peer(B).answer = [&](const SentMsg &, int *type, std::string *data) {
    ReturnableObject ro{E_BUSY, 0, RO_KIND_OBJECT, NO_NODE, 0};
    data->assign(RO_WIRE, '\0');
    ro.roExport(data->data());
    *type = MSGT_REPLY;
  };
  tell(A, wire(req(objTypeInode, ino + 1, lm_ro, A, 0, 1)));
  doServerSideRevoke1(GlobalRevokeQueue1.tmDequeue());
  doServerSideRevoke2(GlobalRevokeQueue2.tmDequeue());
  EXPECT_EQ(lastAnswer(A).rc, E_BUSY);
  EXPECT_EQ(ask(A, req(objTypeInode, ino + 1, lm_nl, A, CTM_A_RESET_STATE, 2), "", tmMsgTellReset).rc, 0);
}

TEST_F(TokenServerTest, BadInputIsRefusedAndCounted)
{
  uint64_t bad = tmBadRequests;
  // A release that names a mode, a give-up on the whole-object path,
  // type 0, a short tell and short multi-tells: 22, and the server goes on.
  EXPECT_EQ(ask(A, req(objTypeInode, 9, lm_ro, A, CTM_A_RELEASE, 1), "", tmMsgTellRelease).rc, E_INVAL);
  EXPECT_EQ(ask(A, req(objTypeInode, 9, lm_nl, A, CTM_A_GIVEUP, 1), "", tmMsgTellRelinquish).rc, E_INVAL);
  tell(A, wire(req(objTypeInode, 9, lm_ro, A, 0, 1)), tmMsgTellServer);
  EXPECT_EQ(lastAnswer(A).rc, E_INVAL);
  tell(A, wire(req(objTypeInode, 9, lm_ro, A, 0, 1)).substr(0, 40));
  EXPECT_EQ(lastAnswer(A).rc, E_INVAL);
  tell(A, std::string(40, '\0'), tmMsgMultiTellServer);
  EXPECT_EQ(lastAnswer(A).rc, E_INVAL);
  tell(A, "", tmMsgMultiTellServer);
  EXPECT_EQ(lastAnswer(A).rc, E_INVAL);
  // A request that claims to come from another node than its sender, a
  // type or mode out of range.
  EXPECT_EQ(ask(A, req(objTypeInode, 9, lm_ro, B, 0, 1)).rc, E_INVAL);
  Request r = req(objTypeInode, 9, lm_ro, A, 0, 1);
  r.id.tokType = 40;
  EXPECT_EQ(ask(A, r).rc, E_INVAL);
  r = req(objTypeInode, 9, 200, A, 0, 1);
  EXPECT_EQ(ask(A, r).rc, E_INVAL);
  // Revoke results whose count does not fit the bytes sent, or that make
  // a holder stronger: refused, nothing changed.
  ASSERT_EQ(ask(B, req(objTypeInode, 9, lm_xw, B, 0, 4)).rc, 0);
  ASSERT_EQ(ask(A, req(objTypeInode, 9, lm_ro, A, 0, 1)).rc, ST_COPYSET);
  std::string res = results({revoked(B, lm_nl, 0, 4)});
  EXPECT_EQ(ask(A, req(objTypeInode, 9, lm_ro, A, CTM_A_SECOND_TELL_REQUEST, 2), res.substr(0, res.size() - 1),
                tmMsgTellAcquire2)
              .rc,
            E_INVAL);
  EXPECT_EQ(ask(A, req(objTypeInode, 9, lm_ro, A, CTM_A_SECOND_TELL_REQUEST, 2),
                results({revoked(B, lm_ro, 0, 3)}), tmMsgTellAcquire2)
              .rc,
            E_INVAL);  // older than B's grant
  Token *tP = find(9, objTypeInode);
  ASSERT_NE(tP, nullptr);
  EXPECT_EQ(tP->clLocate(2)->clModes[0], lm_xw);
  EXPECT_EQ(tmBadRequests - bad, 11u);
  EXPECT_EQ(ask(A, req(objTypeInode, 9, lm_nl, A, CTM_A_RESET_STATE, 5), "", tmMsgTellReset).rc, 0);
}

// The cap of one node's records with pctTokenMgrStorageUse 1 (some
// hundreds with the test segment), for as long as it lives.
class SmallCap
{
 public:
  SmallCap() { TokenMgrStorageUse = 1; }
  ~SmallCap() { TokenMgrStorageUse = saved; }
  int32_t cap() const { return clientRecordCap(); }

 private:
  int saved = TokenMgrStorageUse;
};

// One node holds at most clientRecordCap() tokens of this server: past it
// its requests for new tokens are answered 12 and leave nothing behind,
// another node is granted as before, and a token given back makes room
// for one more.
TEST_F(TokenServerTest, ANodeHoldsAtMostTheCapOfTokens)
{
  SmallCap small;
  const int32_t cap = small.cap();
  ASSERT_GT(cap, 10);
  ASSERT_LT(cap, 50000);
  const uint32_t first = 100000;
  int granted = 0;
  while (granted < cap && ask(A, req(objTypeInode, first + granted, lm_ro, A, 0, 1)).rc == 0)
    granted++;
  EXPECT_EQ(granted, cap);
  EXPECT_EQ(ask(A, req(objTypeInode, first + cap, lm_ro, A, 0, 1)).rc, E_NOMEM);
  EXPECT_EQ(find(first + cap, objTypeInode), nullptr);
  // A token it holds already is still granted (no new record).
  EXPECT_EQ(ask(A, req(objTypeInode, first, lm_ww, A, 0, 2)).rc, 0);
  EXPECT_EQ(ask(B, req(objTypeInode, first + cap, lm_ro, B, 0, 1)).rc, 0);
  EXPECT_EQ(ask(A, req(objTypeInode, first, lm_nl, A, CTM_A_RELEASE, 3), "", tmMsgTellRelease).rc, 0);
  EXPECT_EQ(ask(A, req(objTypeInode, first + cap + 1, lm_ro, A, 0, 1)).rc, 0);
  EXPECT_EQ(clientRecordsOf(1), cap);  // A
}

// Byte ranges count against the same cap as tokens: ranges of one node
// apart from each other in a file that another node holds whole (each
// one cuts the other's range twice) are charged to the node that asks
// for them, not to the other holder.  Past the cap the request is
// answered 12 and the tree stays as it was; the other node is granted as
// before, and a release gives the charge back.
TEST_F(TokenServerTest, ByteRangesOfANodeCountAgainstTheCap)
{
  SmallCap small;
  const int32_t cap = small.cap();
  const ByteRange all = {0, BR_INF};
  ASSERT_EQ(askRange(B, rwire(objTypeBR, 600, br_ro, B, 0, 1, all, all)).rc, 0);
  auto *sP = static_cast<SuperToken *>(find(600, objTypeBR));
  ASSERT_NE(sP, nullptr);
  auto apart = [](int k) { return ByteRange{8192ull * k + 4096, 8192ull * k + 8191}; };
  int granted = 0, rc = 0;
  while (granted <= cap && (rc = askRange(A, rwire(objTypeBR, 600, br_ro, A, 0, granted + 1, apart(granted),
                                                   apart(granted)))
                                     .rc) == 0)
    granted++;
  EXPECT_EQ(rc, E_NOMEM);
  int32_t ranges = sP->brSubToken.treeP->btNRanges;
  EXPECT_EQ(ranges, 2 * granted + 1);
  // A: its record and the ranges it added, at the cap; B: its own.
  EXPECT_GE(clientRecordsOf(1) + clientRangesOf(1), cap);
  EXPECT_LE(clientRecordsOf(1) + clientRangesOf(1), cap + 1);
  EXPECT_EQ(clientRangesOf(1), 2 * granted);
  EXPECT_EQ(clientRangesOf(2), 1);
  EXPECT_EQ(askRange(A, rwire(objTypeBR, 600, br_ro, A, 0, granted + 2, apart(granted), apart(granted))).rc,
            E_NOMEM);
  EXPECT_EQ(sP->brSubToken.treeP->btNRanges, ranges);
  // Neither a new token of A.
  EXPECT_EQ(ask(A, req(objTypeInode, 601, lm_ro, A, 0, 1)).rc, E_NOMEM);
  EXPECT_EQ(askRange(B, rwire(objTypeBR, 602, br_ro, B, 0, 1, apart(0), apart(0))).rc, 0);
  // One range given back merges two of B's: room for one more.
  ASSERT_EQ(askRange(A, rwire(objTypeBR, 600, br_nl, A, CTM_A_RELEASE, granted + 3, apart(0), apart(0)),
                     tmMsgBRTellRelease)
                .rc,
            0);
  EXPECT_EQ(clientRangesOf(1), 2 * granted - 2);
  EXPECT_EQ(askRange(A, rwire(objTypeBR, 600, br_ro, A, 0, granted + 4, apart(0), apart(0))).rc, 0);
  // All given back: nothing charged, B's range whole again.
  ASSERT_EQ(askRange(A, rwire(objTypeBR, 600, br_nl, A, CTM_A_RELEASE, granted + 5, all, all), tmMsgBRTellRelease)
                .rc,
            0);
  EXPECT_EQ(clientRangesOf(1), 0);
  EXPECT_EQ(clientRecordsOf(1), 0);
  EXPECT_EQ(sP->brSubToken.treeP->btNRanges, 1);
}

// ---- the change of cache size

// This node's stripe group of a file system, in use, with its token
// domain: where a change of cache size records its percentage.
class LocalStripeGroup
{
 public:
  LocalStripeGroup(const char *name, const DiskUID &u, ClusterConfiguration *ccP, TokenClass *tcP)
  {
    Errno err = E_OK;
    sgP = new StripeGroup(name, ccP, &err);
    EXPECT_NE(sgP, nullptr);
    EXPECT_EQ(err, E_OK);
    if (sgP == nullptr)
      return;
    sgP->sgUid = u;
    sgP->tokenDomainP = tcP;
    sgP->myAddr = ccP->myAddr;
    sgP->useCount = 1;
    ccP->incrCCUseCount();
    SGTableMutex().acquire();
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = sgP;
    SGTableMutex().release();
  }
  ~LocalStripeGroup()
  {
    if (sgP == nullptr)
      return;
    SGTableMutex().acquire();
    EXPECT_EQ(sgP->useCount, 1);
    sgP->useCount = 0;
    sgP->homeClusterP->decrCCUseCount();
    sgP->tokenDomainP = nullptr;
    StripeGroupCfg::removeSG(sgP);
    SGTableMutex().release();
  }
  LocalStripeGroup(const LocalStripeGroup &) = delete;
  LocalStripeGroup &operator=(const LocalStripeGroup &) = delete;

  StripeGroup *sgP = nullptr;
};

// A change-cache-size message: the uid, a count (the entries' number
// unless given) and {node, percentage} entries.
const int64_t kEntryCount = INT64_MIN;
std::string cacheMsg(const DiskUID &u, const std::vector<std::pair<int, int>> &entries, int64_t count = kEntryCount)
{
  std::string s(12 + 4 * entries.size(), '\0');
  memcpy(&s[0], u.word, 8);
  int32_t n = static_cast<int32_t>(count == kEntryCount ? static_cast<int64_t>(entries.size()) : count);
  memcpy(&s[8], &n, 4);
  for (size_t i = 0; i < entries.size(); i++)
  {
    ChangeCacheReq e{static_cast<int16_t>(entries[i].first), static_cast<int16_t>(entries[i].second)};
    memcpy(&s[12 + 4 * i], &e, 4);
  }
  return s;
}

TEST_F(TokenServerTest, ChangeCacheSizeAtAMountingNode)
{
  // B sends this node (number 0) its new share; the answer is the node's
  // activity and its lowest percentage over its file systems.
  auto change = [&](const std::string &m, actEntry *aP) {
    tell(B, m, tmMsgChangeCacheSize);
    const SentMsg last = link.sentTo(B).back();
    if (last.hdr.msg_type == MSGT_HANDLER_ERROR || last.hdr.msg_type == MSGT_INTERNAL_ERROR)
    {
      int rc = -1;
      memcpy(&rc, last.data.data(), 4);
      return rc;
    }
    EXPECT_EQ(last.data.size(), sizeof(actEntry));
    memcpy(aP, last.data.data(), sizeof(actEntry));
    return 0;
  };
  actEntry a = {};
  // A file system this node does not know: the lookup's 19.
  EXPECT_EQ(change(cacheMsg(uid, {{0, 50}}), &a), 19);
  LocalStripeGroup fs1("fs1", uid, cc, tc);
  // The first entry naming this node counts, clamped to 10..100.
  EXPECT_EQ(change(cacheMsg(uid, {{3, 50}, {0, 5}, {0, 70}}), &a), 0);
  EXPECT_EQ(a.w[1], 0u);
  EXPECT_EQ(a.w[2], 10u);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 10);
  EXPECT_EQ(fs1.sgP->useCount, 1);
  EXPECT_EQ(change(cacheMsg(uid, {{0, 150}}), &a), 0);
  EXPECT_EQ(a.w[2], 100u);
  EXPECT_EQ(change(cacheMsg(uid, {{2, 10}, {0, 40}}), &a), 0);
  EXPECT_EQ(a.w[2], 40u);
  // A second file system at 60: the lowest stays the first one's 40.
  DiskUID uid2 = uid;
  uid2.word[1] ^= 0x00FF0000u;
  NodeAddr servers[1] = {self};
  TokenClass *tc2 = AddNewDomainUid(nullptr, uid2, cc, 1, servers);
  ASSERT_NE(tc2, nullptr);
  LocalStripeGroup fs2("fs2", uid2, cc, tc2);
  EXPECT_EQ(change(cacheMsg(uid2, {{0, 60}}), &a), 0);
  EXPECT_EQ(a.w[2], 40u);
  EXPECT_EQ(tc2->tcPctMaxFilesToCache, 60);

  // A file system without a token domain here: 2.
  DiskUID other = uid;
  other.word[0] ^= 1;
  LocalStripeGroup fs3("fs3", other, cc, nullptr);
  EXPECT_EQ(change(cacheMsg(other, {{0, 50}}), &a), E_NOENT);
  EXPECT_EQ(fs3.sgP->useCount, 1);
  // Bad input: no entry for this node, a count beyond the bytes sent, a
  // negative count, a message shorter than its head: 22 and counted, and
  // nothing changed.
  uint64_t bad = tmBadRequests;
  struct Case
  {
    const char *what;
    std::string msg;
  } cases[] = {
    {"no entry for this node", cacheMsg(uid, {{1, 20}, {3, 20}})},
    {"count beyond the data", cacheMsg(uid, {{0, 20}}, 2)},
    {"negative count", cacheMsg(uid, {{0, 20}}, -1)},
    {"shorter than the head", cacheMsg(uid, {}).substr(0, 11)},
    {"no data", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(change(c.msg, &a), E_INVAL);
  }
  EXPECT_EQ(tmBadRequests - bad, 5u);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 40);
}

// The file system manager and its mounting nodes, as the stand-in gives them.
NodeAddr mountMgr;
std::vector<NodeAddr> mountNodes;
Errno mountDests(const DiskUID &, NodeAddr *mgrP, NodeAddr *dests, int max, int *countP)
{
  *mgrP = mountMgr;
  *countP = 0;
  for (NodeAddr n : mountNodes)
    if (*countP < max)
      dests[(*countP)++] = n;
  return E_OK;
}

TEST_F(TokenServerTest, ChangeCacheSizeSpreadByActivity)
{
  // Nothing to ask without the file system's manager and mount list.
  EXPECT_EQ(sendChangeCacheSize(tc, -5), TM_NOT_SUPPORTED);
  tmMountDestsP = mountDests;
  mountMgr = self;
  mountNodes = {A, B, C};
  // Each node answers with its activity and its new percentage, clamped
  // as a node does; `got` holds what it was asked.
  std::map<uint32_t, uint32_t> activity;
  std::map<uint32_t, int> got;
  std::map<uint32_t, uint32_t> answerPct;  // set: answer this instead
  for (NodeAddr h : {A, B, C})
    link.peer(h).answer = [&, h](const SentMsg &m, int *type, std::string *data) {
      EXPECT_EQ(m.hdr.msg_type, tmMsgChangeCacheSize);
      int32_t n = 0;
      memcpy(&n, m.data.data() + 8, 4);
      EXPECT_EQ(m.data.size(), 12u + 4u * static_cast<size_t>(n));
      for (int i = 0; i < n; i++)
      {
        ChangeCacheReq e;
        memcpy(&e, m.data.data() + 12 + 4 * i, 4);
        if (static_cast<uint32_t>(e.node) == h.value())
          got[h.value()] = e.pct;
      }
      actEntry a = {};
      a.w[1] = activity[h.value()];
      a.w[2] = static_cast<uint32_t>(std::min(100, std::max(10, got[h.value()])));
      if (answerPct.count(h.value()) != 0)
        a.w[2] = answerPct[h.value()];
      data->assign(reinterpret_cast<const char *>(&a), sizeof a);
      *type = MSGT_REPLY;
    };
  auto asked = [&] { return std::vector<int>{got[1], got[2], got[3]}; };

  // Nobody reported activity yet: every node gives up 5.
  activity = {{1, 600}, {2, 300}, {3, 100}};
  EXPECT_EQ(sendChangeCacheSize(tc, -5), 0);
  EXPECT_EQ(asked(), (std::vector<int>{95, 95, 95}));
  EXPECT_EQ(tc->tcClientMaxFilesPct[2], 95);
  EXPECT_EQ(tc->tcClientActivity[2], 300u);
  // The domain's dump shows what each node answered.
  std::string out = capturedOutput([&] { tc->dump(); });
  EXPECT_NE(out.find("       Node 2 ReqCount      0 StealCount   300 cliMaxFilesToCache    95\n"), std::string::npos)
    << out;
  // Now weighted: A, with 60 % of the activity, keeps its share; the
  // others give up twice the step.
  EXPECT_EQ(sendChangeCacheSize(tc, -5), 0);
  EXPECT_EQ(asked(), (std::vector<int>{95, 85, 85}));
  // Growing: only A is below its share and gets twice the step (the node
  // clamps 105 to 100); the others keep what they have.
  EXPECT_EQ(sendChangeCacheSize(tc, 5), 0);
  EXPECT_EQ(asked(), (std::vector<int>{105, 85, 85}));
  EXPECT_EQ(tc->tcClientMaxFilesPct[1], 100);

  // A node answering a percentage no node keeps is not believed.
  uint64_t bad = tmBadRequests;
  answerPct[3] = 5000;
  EXPECT_EQ(sendChangeCacheSize(tc, -5), 0);
  EXPECT_EQ(tmBadRequests - bad, 1u);
  EXPECT_EQ(tc->tcClientMaxFilesPct[3], 85);
  answerPct.clear();

  // At the bounds nothing is sent and the domain's percentage is set.
  size_t sends = link.sentTo(A).size();
  for (int i : {1, 2, 3})
    tc->tcClientMaxFilesPct[i] = 10;
  tc->tcPctMaxFilesToCache = 50;
  EXPECT_EQ(sendChangeCacheSize(tc, -5), -1);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 10);
  for (int i : {1, 2, 3})
    tc->tcClientMaxFilesPct[i] = 100;
  EXPECT_EQ(sendChangeCacheSize(tc, 5), -1);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 100);
  EXPECT_EQ(link.sentTo(A).size(), sends);

  // This node among the mounting nodes is answered by its own handler;
  // idle next to A, it gives up twice the step.
  mountNodes = {self, A};
  LocalStripeGroup here("fs1", uid, cc, tc);
  EXPECT_EQ(sendChangeCacheSize(tc, -5), 0);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 90);
  EXPECT_EQ(tc->tcClientMaxFilesPct[0], 90);

  // A failed node counts 1 in the result.
  mountNodes = {A, B};
  link.peer(B).mode = FakeLink::FAIL;
  link.peer(B).failWith = 233;
  EXPECT_EQ(sendChangeCacheSize(tc, -5), QXC_FAILED_NODE);
  link.peer(B).mode = FakeLink::ANSWER;

  // Only the file system manager asks; nobody mounting: nothing sent.
  mountMgr = A;
  EXPECT_EQ(sendChangeCacheSize(tc, -5), E_NOT_MANAGER);
  mountMgr = self;
  mountNodes = {};
  EXPECT_EQ(sendChangeCacheSize(tc, -5), 0);
  tmMountDestsP = nullptr;
}

// ---- token recovery

// The first word of the last answer to `to` (a bare code or an object's).
int32_t firstWord(FakeLink &link, NodeAddr to)
{
  std::vector<SentMsg> v = link.sentTo(to);
  int32_t c = -99;
  if (!v.empty() && v.back().data.size() >= 4)
    memcpy(&c, v.back().data.data(), 4);
  return c;
}

TEST_F(TokenServerTest, RecoveryPhasesRefuseWhatNoManagerSends)
{
  NodeAddr one[1] = {A};
  NodeAddr list[TM_MAX_PHASE_SERVERS + 1];
  for (NodeAddr &a : list)
    a = self;
  static NodeAddr failedMany[TM_MAX_PHASE_FAILED + 1];
  for (NodeAddr &a : failedMany)
    a = B;
  struct Case
  {
    const char *what;
    int phase;
    int nFailed;
    const NodeAddr *failed;
    int nServers;
  } cases[] = {
    {"phase below 0", -1, 0, nullptr, 0},
    {"phase past 7", 8, 0, nullptr, 0},
    {"256 servers", TM_PHASE_BLOCK, 0, nullptr, TM_MAX_PHASE_SERVERS + 1},
    {"negative server count", TM_PHASE_BLOCK, 0, nullptr, -1},
    {"4096 failed nodes", TM_PHASE_BLOCK, TM_MAX_PHASE_FAILED + 1, failedMany, 0},
    {"failed nodes without a list", TM_PHASE_BLOCK, 1, nullptr, 0},
    {"a reserved failed address", TM_PHASE_BLOCK, 1, list + 0, 0},
    {"migrate without a block", TM_PHASE_MIGRATE, 0, nullptr, 0},
    {"transfer without a block", TM_PHASE_TRANSFER, 0, nullptr, 0},
    {"transfer all without a block", TM_PHASE_TRANSFER_ALL, 0, nullptr, 0},
  };
  NodeAddr reserved[1] = {NodeAddr()};
  for (const Case &c : cases)
  {
    const NodeAddr *failed = c.failed == list ? reserved : c.failed;
    EXPECT_EQ(tc->FailureCleanup(nullptr, c.phase, c.nFailed, failed, c.nServers, list), E_INVAL) << c.what;
    EXPECT_EQ(tc->tcRecoveryState, DOMAIN_NORMAL) << c.what;
    EXPECT_EQ(tc->tcRecoveringNodes.count, 0) << c.what;
    EXPECT_EQ(tc->tcFlags, 0u) << c.what;
  }
  // A list in which no entry is a node of the cluster: 22, nothing kept.
  NodeAddr unknown[1] = {NodeAddr(77)};
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 0, nullptr, 1, unknown), E_INVAL);
  EXPECT_EQ(tc->tcNServersOld, -1);

  // From a message: only the file system's manager is obeyed.
  QxcMsgHeader h{};
  RpcContext ctx{&h, NodeIncarnation(), &myNodeChar, cc, 0};
  ctx.sender.addr = B;
  EXPECT_EQ(tc->FailureCleanup(&ctx, TM_PHASE_BLOCK, 0, nullptr, 1, one), E_NOT_MANAGER);  // no manager known
  static NodeAddr manager;
  manager = A;
  tmManagerAddrP = [](const DiskUID &, NodeAddr *mgrP) {
    *mgrP = manager;
    return E_OK;
  };
  EXPECT_EQ(tc->FailureCleanup(&ctx, TM_PHASE_BLOCK, 0, nullptr, 1, one), E_NOT_MANAGER);
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_NORMAL);
  ctx.sender.addr = A;
  EXPECT_EQ(tc->FailureCleanup(&ctx, TM_PHASE_BLOCK, 0, nullptr, 1, one), E_OK);
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_RECOVERING);
  EXPECT_EQ(tc->FailureCleanup(&ctx, TM_PHASE_FINISH, 0, nullptr, 0, nullptr), E_OK);
  tmManagerAddrP = nullptr;

  // A disabled domain does nothing and answers 0.
  tc->tcRecoveryState = DOMAIN_DISABLED;
  for (int p = 0; p < TM_NPHASES; p++)
    EXPECT_EQ(tc->FailureCleanup(nullptr, p, 1, failedMany, 1, one), E_OK) << p;
  EXPECT_EQ(tc->tcRecoveringNodes.count, 0);
  tc->tcRecoveryState = DOMAIN_NORMAL;
}

TEST_F(TokenServerTest, RecoveryPhasesKeepTheFirstPreviousListAndUnchangedEntries)
{
  NodeAddr failed[1] = {C};
  // Phase 0 without servers: the failed node is recorded, the state and
  // the list stay.
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, failed, 0, nullptr), E_OK);
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_NORMAL);
  EXPECT_GE(tc->tcRecoveringNodes.find(C), 0);
  EXPECT_EQ(tc->changeCount, 0);
  EXPECT_EQ(tc->tcNServersOld, -1);

  // {self} becomes {self, A}: the first entry keeps its change number.
  NodeAddr two[2] = {self, A};
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, failed, 2, two), E_OK);
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_RECOVERING);
  EXPECT_EQ(tc->tcNServersOld, 1);
  EXPECT_EQ(tc->tcServersOld[0].tcServerNodeId, 0);
  EXPECT_EQ(tc->changeCount, 1);
  EXPECT_EQ(tc->tcNServers, 2);
  EXPECT_EQ(tc->tcServers[0].tcServerChange, 0);
  EXPECT_EQ(tc->tcServers[1].tcServerNodeId, 1);
  EXPECT_EQ(tc->tcServers[1].tcServerChange, 1);
  // A second phase 0 ({B, A}) keeps the first previous list.
  NodeAddr again[2] = {B, A};
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, failed, 2, again), E_OK);
  EXPECT_EQ(tc->changeCount, 2);
  EXPECT_EQ(tc->tcNServersOld, 1);
  EXPECT_EQ(tc->tcServers[0].tcServerNodeId, 2);
  EXPECT_EQ(tc->tcServers[0].tcServerChange, 2);
  EXPECT_EQ(tc->tcServers[1].tcServerChange, 1);

  // Phase 1: back to normal, the old list gone, cache shares reset.
  tc->tcPctMaxFilesToCache = 60;
  tc->tcClientMaxFilesPct[3] = 70;
  tc->tcClientActivity[3] = 9;
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_FINISH, 1, failed, 0, nullptr), E_OK);
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_NORMAL);
  EXPECT_EQ(tc->tcNServersOld, -1);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 100);
  EXPECT_EQ(tc->tcClientMaxFilesPct[3], 100);
  EXPECT_EQ(tc->tcClientActivity[3], 0u);
  EXPECT_EQ(tc->tcRecoveringNodes.count, 0);
  EXPECT_EQ(tc->tcFlags, 0u);
}

// The end of a recovery that leaves this node out of the server list
// tells the manager data that the node serves no tokens any more; one
// that keeps it in does not.
int stoppedServing = 0;

TEST_F(TokenServerTest, RecoveryThatDropsThisServerEndsItsTokenService)
{
  stoppedServing = 0;
  tmStoppedServingP = [](const DiskUID &) { stoppedServing++; };
  NodeAddr failed[1] = {C};
  NodeAddr kept[2] = {self, A};
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, failed, 2, kept), E_OK);
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_FINISH, 1, failed, 0, nullptr), E_OK);
  EXPECT_EQ(stoppedServing, 0);
  NodeAddr others[1] = {A};
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, failed, 1, others), E_OK);
  // Purge is no end of recovery.
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_PURGE, 1, failed, 0, nullptr), E_OK);
  EXPECT_EQ(stoppedServing, 0);
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_FINISH, 1, failed, 0, nullptr), E_OK);
  EXPECT_EQ(stoppedServing, 1);
  tmStoppedServingP = nullptr;
}

TEST_F(TokenServerTest, RecoveryTransferShortOfMemoryIsCompletedByMigrateAllAndTransferAll)
{
  NodeAddr two[2] = {self, A};
  NodeAddr failed[1] = {C};
  ASSERT_EQ(ask(B, req(objTypeInode, 1100, lm_ro, B, 0, 1)).rc, 0);
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, failed, 2, two), E_OK);
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_MIGRATE, 0, nullptr, 0, nullptr), E_OK);
  TriggerPoint::arm("TMMinTransfer", 1);
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_TRANSFER, 0, nullptr, 0, nullptr), E_NOMEM);
  EXPECT_EQ(tc->tcFlags, 0u);
  int32_t change = tc->changeCount;
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_MIGRATE_ALL, 0, nullptr, 0, nullptr), E_OK);
  EXPECT_EQ(tc->tcTokenCount, 0);
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_TRANSFER_SHED, 0, nullptr, 0, nullptr), E_OK);
  // Everything counts as moved.
  EXPECT_EQ(tc->changeCount, change + 1);
  EXPECT_EQ(tc->tcServers[0].tcServerChange, change + 1);
  EXPECT_EQ(tc->tcFlags, 0u);
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_FINISH, 1, failed, 0, nullptr), E_OK);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 100);
  EXPECT_EQ(tc->tcNServersOld, -1);
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_NORMAL);
}

TEST_F(TokenServerTest, RecoveryTransferBatchesShareSixtyFourKiB)
{
  const int cases[][2] = {{1, 1170}, {2, 585}, {3, 438}, {16, 73}, {255, 73}};
  for (const auto &c : cases)
    EXPECT_EQ(tmTransferBatchRecords(c[0]), c[1]) << c[0];
}

TEST_F(TokenServerTest, RecoveryPurgesAFailedHolderAndAnswersItsParkedRequestsAtThePurge)
{
  NodeAddr failed[1] = {B};
  // B holds inode 920 in xw and ranges of 921.
  ASSERT_EQ(ask(B, req(objTypeInode, 920, lm_xw, B, 0, 5)).rc, 0);
  ASSERT_EQ(askRange(B, rwire(objTypeBR, 921, br_xw, B, 0, 3, {0, 8191}, {0, 8191})).rc, 0);
  // A holds 922 in xw; C's request makes it a copyset round, behind which
  // B's request is parked.
  ASSERT_EQ(ask(A, req(objTypeInode, 922, lm_xw, A, 0, 1)).rc, 0);
  ASSERT_EQ(ask(C, req(objTypeInode, 922, lm_xw, C, 0, 1)).rc, ST_COPYSET);
  size_t bBefore = answered(B);
  tell(B, wire(req(objTypeInode, 922, lm_ro, B, 0, 6)));
  EXPECT_EQ(answered(B), bBefore);
  EXPECT_GT(tc->tcNRanges, 0);

  // Blocked: a request meeting B's xw waits on the recovery queue.
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, failed, 0, nullptr), E_OK);
  size_t cBefore = answered(C);
  tell(C, wire(req(objTypeInode, 920, lm_ro, C, 0, 2)));
  EXPECT_EQ(answered(C), cBefore);
  EXPECT_EQ(tc->tcRecoveryQueue.count(), 1);
  // B's own requests get 5, its parked one not before the purge.
  EXPECT_EQ(ask(B, req(objTypeInode, 923, lm_ro, B, 0, 7)).rc, 5);
  bBefore = answered(B);

  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_PURGE, 1, failed, 0, nullptr), E_OK);
  ASSERT_EQ(answered(B), bBefore + 1);
  EXPECT_EQ(firstWord(link, B), 5);
  EXPECT_EQ(tc->tcTransitionQueues[922 & 63].count(), 0);
  // C's request ran again: granted, B's record and ranges are gone.
  ASSERT_EQ(answered(C), cBefore + 1);
  EXPECT_EQ(lastAnswer(C).rc, 0);
  EXPECT_EQ(tc->tcRecoveryQueue.count(), 0);
  Token *tP = find(920, objTypeInode);
  ASSERT_NE(tP, nullptr);
  EXPECT_EQ(tP->clLocate(2), nullptr);
  EXPECT_NE(tP->clLocate(3), nullptr);
  EXPECT_EQ(tc->tcNRanges, 0);
  EXPECT_EQ(tc->tcRecoveringNodes.find(B), -1);
  EXPECT_EQ(clientRecordsOf(2), 0);
  // C goes on with 922 where A still holds xw.
  EXPECT_EQ(ask(C, req(objTypeInode, 922, lm_nl, C, CTM_A_RESET_STATE, 2), "", tmMsgTellReset).rc, 0);
}

TEST_F(TokenServerTest, RecoveryMovesTheDesignatedMetanodeOfAFailedNodeToTheServer)
{
  NodeAddr failed[1] = {B};
  // B is the file's designated metanode (it holds the metanode token in
  // ww, without the inode token: the designation stays needed when it
  // goes), C reads the file.
  ASSERT_EQ(ask(B, req(objTypeMnode, 930, lm_ww, B, 0, 4)).rc, 0);
  ASSERT_EQ(ask(C, req(objTypeInode, 930, lm_ro, C, 0, 1)).rc, 0);
  Token *tP = find(930, objTypeInode);
  ASSERT_NE(tP, nullptr);
  ASSERT_TRUE(tP->isSuperToken());
  tP->subToken.stFlags |= ST_DESIG_MNODE;
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, failed, 0, nullptr), E_OK);
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_PURGE, 1, failed, 0, nullptr), E_OK);
  EXPECT_EQ(tP->clLocate(2), nullptr);
  EXPECT_EQ(tP->subToken.stFlags & (ST_DESIG_MNODE | ST_DESIG_PENDING), ST_DESIG_MNODE);
  ClientNode *meP = tP->clLocate(0);
  ASSERT_NE(meP, nullptr);
  EXPECT_EQ(meP->getClMode(objTypeMnode), lm_ww);
  EXPECT_EQ(meP->getClMode(objTypeInode), lm_ro);
  EXPECT_NE(tP->clLocate(3), nullptr);
}

TEST_F(TokenServerTest, RecoveryMigrateDropsTheTokensAnotherServerNowServes)
{
  // Twenty inodes held by A; then A joins the list, and the tokens it
  // serves now are dropped here (all of them with migrate all).
  for (uint32_t ino = 940; ino < 960; ino++)
    ASSERT_EQ(ask(A, req(objTypeInode, ino, lm_ro, A, 0, 1)).rc, 0);
  NodeAddr two[2] = {self, A};
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 0, nullptr, 2, two), E_OK);
  int stay = 0;
  for (uint32_t ino = 940; ino < 960; ino++)
  {
    Request r = req(objTypeInode, ino, lm_nl, A, 0, 0);
    if (tc->tcGetServer(&r.id) == 0)
      stay++;
  }
  ASSERT_GT(stay, 0);
  ASSERT_LT(stay, 20);
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_MIGRATE, 0, nullptr, 0, nullptr), E_OK);
  EXPECT_EQ(tc->tcTokenCount, stay);
  EXPECT_EQ(clientRecordsOf(1), stay);
  EXPECT_EQ(tc->tcFlags, 0u);
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_MIGRATE_ALL, 0, nullptr, 0, nullptr), E_OK);
  EXPECT_EQ(tc->tcTokenCount, 0);
  EXPECT_EQ(clientRecordsOf(1), 0);
  EXPECT_EQ(tc->tcFlags, 0u);
  EXPECT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_FINISH, 0, nullptr, 0, nullptr), E_OK);
}

TEST_F(TokenServerTest, CleanupRequestsPurgeTheSendersHoldings)
{
  ASSERT_EQ(ask(B, req(objTypeInode, 960, lm_xw, B, 0, 5)).rc, 0);
  ASSERT_EQ(ask(C, req(objTypeInode, 961, lm_ro, C, 0, 5)).rc, 0);
  // A cleanup naming another node than its sender, or none of the
  // cluster, purges nothing.
  tell(C, wire(req(objTypeInode, 0, lm_nl, B, 0, 0)), tmMsgCleanup);
  EXPECT_EQ(firstWord(link, C), 248);
  tell(C, wire(req(objTypeInode, 0, lm_nl, NodeAddr(77), 0, 0)), tmMsgCleanup);
  EXPECT_EQ(firstWord(link, C), 248);
  EXPECT_NE(find(960, objTypeInode)->clLocate(2), nullptr);
  // B's own: its records go, C's stay.
  tell(B, wire(req(objTypeInode, 0, lm_nl, B, 0, 0)), tmMsgCleanup);
  EXPECT_EQ(firstWord(link, B), 0);
  EXPECT_EQ(find(960, objTypeInode), nullptr);
  EXPECT_NE(find(961, objTypeInode), nullptr);
  EXPECT_EQ(tc->tcRecoveringNodes.count, 0);
  // An unknown domain: 2; a disabled one: 82.
  Request r = req(objTypeInode, 0, lm_nl, C, 0, 0);
  memset(r.domain, 0x5A, 8);
  tell(C, wire(r), tmMsgCleanup);
  EXPECT_EQ(firstWord(link, C), 2);
  tc->tcRecoveryState = DOMAIN_DISABLED;
  tell(C, wire(req(objTypeInode, 0, lm_nl, C, 0, 0)), tmMsgCleanup);
  EXPECT_EQ(firstWord(link, C), 82);
  tc->tcRecoveryState = DOMAIN_NORMAL;
  // Too short to be a request: refused.
  tell(C, std::string(10, '\0'), tmMsgCleanup);
  EXPECT_NE(firstWord(link, C), 0);
}

// What the "tokenmgr" dump section prints here.
std::string tokenMgrDump()
{
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (f == nullptr)
    return "";
  FILE *old = dprintfSetDumpFile(f);
  tmDumpP(0, nullptr);
  (void)dprintfSetDumpFile(old);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST_F(TokenServerTest, DeleteDomainDropsEveryTokenAndAsksEachOldServerToPurge)
{
  // The domain's servers: this node and A.
  NodeAddr two[2] = {self, A};
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_BLOCK, 0, nullptr, 2, two), E_OK);
  ASSERT_EQ(tc->FailureCleanup(nullptr, TM_PHASE_FINISH, 0, nullptr, 0, nullptr), E_OK);
  for (uint32_t ino = 970; ino < 990; ino++)
  {
    Request r = req(objTypeInode, ino, lm_ro, B, 0, 1);
    if (tc->tcGetServer(&r.id) == 0) {
      ASSERT_EQ(ask(B, r).rc, 0);
    }
  }
  for (uint32_t ino = 991; ino < 1011; ino++)
  {
    Request r = req(objTypeBR, ino, br_xw, B, 0, 3);
    if (tc->tcGetServer(&r.id) == 0) {
      ASSERT_EQ(askRange(B, rwire(objTypeBR, ino, br_xw, B, 0, 3, {0, 8191}, {0, 8191})).rc, 0);
    }
  }
  // Ranges that several nodes read at once: the nodes still hold them
  // when the domain goes (a node that unmounts after the manager does).
  int shared = 0;
  for (uint32_t ino = 1011; ino < 1031 && shared < 2; ino++)
  {
    Request r = req(objTypeBR, ino, br_ro, B, 0, 3);
    if (tc->tcGetServer(&r.id) != 0)
      continue;
    ASSERT_EQ(askRange(B, rwire(objTypeBR, ino, br_ro, B, 0, 3, {0, 8191}, {0, 8191})).rc, 0);
    ASSERT_EQ(askRange(C, rwire(objTypeBR, ino, br_ro, C, 0, 3, {4096, 8191}, {4096, 8191})).rc, 0);
    BRTree *treeP = static_cast<SuperToken *>(find(ino, objTypeBR))->brSubToken.treeP.get();
    ASSERT_NE(treeP, nullptr);
    BRTreeNode key(5000, 5000, br_nl, -1, 0);
    BRTreeNode *nP = nullptr;
    BRTreeNode *parentP = nullptr;
    ASSERT_TRUE(treeP->btLookup(&key, &nP, &parentP));
    EXPECT_EQ(nP->btnNROHolders(), 2);
    shared++;
  }
  ASSERT_EQ(shared, 2);
  EXPECT_GT(tc->tcTokenCount, 0);
  EXPECT_GT(tc->tcNRanges, 0);

  // While a request holds the domain's slot, the trash does not wait
  // for it: 11, nothing dropped.
  int tokens = tc->tcTokenCount;
  ASSERT_EQ(Domain2TClass(uid), tc);
  EXPECT_EQ(tc->Trash_Domain(TM_TRASH_TRASH), E_AGAIN);
  EXPECT_EQ(tc->tcTokenCount, tokens);
  tcReleaseSlot(tc);
  // Served here and in use: the dump shows the server's statistics.
  std::string d = tokenMgrDump();
  EXPECT_EQ(d.rfind("Token Manager: without locks\n", 0), 0u) << d;
  EXPECT_NE(d.find("    Server stats: requests "), std::string::npos) << d;

  // With enablenfscluster set, nothing happens.
  fs.seg()->enableNFSCluster = 1;
  tc->DeleteDomain();
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_NORMAL);
  EXPECT_EQ(tc->DisableDomain(), E_OK);
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_NORMAL);
  fs.seg()->enableNFSCluster = 0;

  tc->DeleteDomain();
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_DISABLED);
  EXPECT_EQ(tc->tcTokenCount, 0);
  EXPECT_EQ(tc->tcNRanges, 0);
  EXPECT_EQ(tc->tcNServers, 0);
  EXPECT_EQ(tc->changeCount, 0);
  EXPECT_EQ(tc->tcNServersOld, 2);
  EXPECT_EQ(tc->tcServersOld[1].tcServerNodeId, 1);
  EXPECT_EQ(clientRecordsOf(2), 0);
  // One cleanup request to the other old server (this node's own is
  // answered here).
  EXPECT_EQ(link.dataSentTo(A, TM_SERVICE, tmMsgCleanup).size(), 1u);
  EXPECT_EQ(link.dataSentTo(B, TM_SERVICE, tmMsgCleanup).size(), 0u);
  // Disabling again does nothing more.
  EXPECT_EQ(tc->DisableDomain(), E_OK);
  // The dump of a disabled domain: "not used", no server statistics.
  d = tokenMgrDump();
  EXPECT_NE(d.find("\n  Domain not used id "), std::string::npos) << d;
  EXPECT_EQ(d.find("Server stats:"), std::string::npos) << d;
}

// The client statistics name the prefetch rows that multi-acquires used,
// and only those.
TEST_F(TokenServerTest, TheDumpNamesThePrefetchRowsInUse)
{
  struct Case
  {
    int row;
    const char *name;
  } cases[] = {
    {0, "UNUSED0"},
    {1, "READ"},
    {12, "REPAIR"},
    {15, "UNUSED15"},
    {16, "UNUSED16"},
    {17, "READ NO_BR"},
    {28, "REPAIR NO_BR"},
    {29, "UNUSED29 NO_BR"},
    {31, "UNUSED31 NO_BR"},
    {32, "UNUSED0 NO_DM"},
    {43, "DIRUPDATE NO_DM"},
    {48, "UNUSED16 NO_DM"},
    {49, "READ NO_BR NO_DM"},
    {60, "REPAIR NO_BR NO_DM"},
    {61, "UNUSED29 NO_BR NO_DM"},
    {63, "UNUSED31 NO_BR NO_DM"},
    {64, "??"},
    {-1, "??"},
  };
  for (const Case &c : cases)
  {
    char buf[32];
    EXPECT_STREQ(tmOpRowName(c.row, buf, sizeof buf), c.name) << c.row;
  }
  EXPECT_EQ(tokenMgrDump().find("       entry "), std::string::npos);
  tc->tcClientStats.rowUsed[48] = 3;
  tc->tcClientStats.rowCached[48] = 7;
  tc->tcClientStats.rowCached[5] = 2;  // no use counted: not printed
  std::string d = tokenMgrDump();
  tc->tcClientStats.rowUsed[48] = tc->tcClientStats.rowCached[48] = tc->tcClientStats.rowCached[5] = 0;
  const std::string line = "\n       entry  48 UNUSED16 NO_DM               3 used       7 items cached\n";
  const size_t at = d.find(line);
  EXPECT_NE(at, std::string::npos) << d;
  EXPECT_EQ(d.find("       entry ", at + line.size()), std::string::npos) << d;
  EXPECT_EQ(d.find("       entry "), at + 1) << d;
}

TEST_F(TokenServerTest, StorageThresholdsWithInjectedFigures)
{
  static TmStorageUse figures;
  TmStorageUse (*measured)(bool) = tmStorageMeasureP;
  tmStorageMeasureP = [](bool) { return figures; };
  tmResetStorageWatermarks();
  ASSERT_EQ(TokenMgrStorageUse, 25);
  struct Case
  {
    int use, ranges, tokens;
    int server, client;  // the results of each side
  } cases[] = {
    {69, 10, 10, 0x10, 0},  // room: 10 tokens is below S / 2
    {69, 10, 13, 0, 0},     // 13 is not
    {85, 9, 15, 0x22, 0x02},
    {85, 8, 16, 0x20, 0},
    {95, 3, 0, 0x06, 0x06},
    {75, 20, 20, 0, 0},  // between 70 and 80: nothing to do, whatever the shares
    {75, 1, 1, 0, 0},
    {92, 30, 30, 0x66, 0x06},
  };
  for (const Case &c : cases)
  {
    figures = TmStorageUse{c.use, c.ranges, c.tokens};
    TokenClass *r = nullptr, *t = nullptr;
    EXPECT_EQ(CheckThresholds(&r, &t, TM_CHECK_SERVER | TM_CHECK_CHOOSE), c.server)
      << c.use << " " << c.ranges << " " << c.tokens;
    EXPECT_EQ(r, tc);
    EXPECT_EQ(t, tc);
    EXPECT_EQ(CheckThresholds(&r, &t, TM_CHECK_CLIENT | TM_CHECK_CHOOSE), c.client)
      << c.use << " " << c.ranges << " " << c.tokens;
  }
  // Without a live domain, the bits that need one go.
  tc->tcRecoveryState = DOMAIN_RECOVERING;
  figures = TmStorageUse{95, 20, 20};
  TokenClass *r = tc, *t = tc;
  EXPECT_EQ(CheckThresholds(&r, &t, TM_CHECK_SERVER | TM_CHECK_CHOOSE), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(t, nullptr);
  // Unasked, no domain is chosen and the bits stay.
  EXPECT_EQ(CheckThresholds(&r, &t, TM_CHECK_SERVER), 0x66);
  tc->tcRecoveryState = DOMAIN_NORMAL;
  // Watermark mode: a second check with the same figures after a range
  // reclaim was asked saw no progress; room for a domain that caches all
  // it may is at its bound.
  figures = TmStorageUse{85, 9, 15};
  EXPECT_EQ(CheckThresholds(&r, &t, TM_CHECK_SERVER | TM_CHECK_WATERMARK), 0x22);
  EXPECT_EQ(CheckThresholds(&r, &t, TM_CHECK_SERVER | TM_CHECK_WATERMARK), 0x2A);
  figures = TmStorageUse{50, 2, 2};
  EXPECT_EQ(CheckThresholds(&r, &t, TM_CHECK_SERVER | TM_CHECK_WATERMARK | TM_CHECK_ROOM), 0x90);
  tmResetStorageWatermarks();
  tmStorageMeasureP = measured;
  // The real measurement of this test's segment: a token pool with
  // little in use.
  EXPECT_EQ(CheckThresholds(&r, &t, TM_CHECK_SERVER) & ~TM_CHECK_BIT_ROOM, 0);
}

// The storage check of a thread that notices pressure hands a reclaim
// over, one at a time, and never waits for a class-table slot that is
// held exclusively: the allocation that asked may be the holder's own
// (a domain being revived allocates its hash table under it).
TEST_F(TokenServerTest, PressureHandsOneReclaimOverAndPassesBusySlots)
{
  static TmStorageUse figures;
  TmStorageUse (*measured)(bool) = tmStorageMeasureP;
  tmStorageMeasureP = [](bool) { return figures; };
  tmResetStorageWatermarks();
  ASSERT_EQ(tmReclaimState().inProgress, 0);
  figures = TmStorageUse{95, 20, 20};

  ASSERT_TRUE(tc->tcSlotP->lock.tryExclusive());
  tmReclaimIfNeeded(0, 0);
  tc->tcSlotP->lock.releaseExclusive();
  // The only domain was busy: nothing to reclaim in.
  EXPECT_EQ(tmReclaimState().inProgress, 0);

  tmResetStorageWatermarks();
  tmReclaimIfNeeded(0, 0);
  TmReclaimState st = tmReclaimState();
  EXPECT_EQ(st.inProgress, 1);
  EXPECT_EQ(st.aggLevel, 0);
  // Meanwhile every request is dropped.
  EXPECT_FALSE(ScheduleTheReclaim(nullptr, nullptr, 0, 3, 0));
  tmReclaimIfNeeded(2, 0);
  EXPECT_EQ(tmReclaimState().aggLevel, 2);
  // The monitor's work: the domain has no ranges to give back, and the
  // next reclaim may be handed over.
  DriveReclaimStorage();
  EXPECT_EQ(tmReclaimState().inProgress, 0);
  EXPECT_EQ(tmReclaimState().done, st.done + 1);
  EXPECT_EQ(tc->tcStats.reclaims, 0u);
  EXPECT_TRUE(ScheduleTheReclaim(nullptr, nullptr, 0, 4, 0));
  DriveReclaimStorage();
  EXPECT_EQ(tmReclaimState().inProgress, 0);

  tmResetStorageWatermarks();
  tmStorageMeasureP = measured;
}

TEST_F(TokenServerTest, ManagerPlacementFiguresComeFromTheTokenPool)
{
  LoadFigureCalls saved = loadFigureCalls;
  // Without the token manager: nothing in use, no file system known.
  newHomeStats n{};
  handleNewHomeQuery(&n);
  EXPECT_EQ(n.pctFreeSpace, 100u);
  SgNewHomeStats st{};
  EXPECT_EQ(setSGStats(&st, uid), 2);

  tmInstallLoadFigures();
  ASSERT_EQ(ask(A, req(objTypeInode, 1200, lm_ro, A, 0, 1)).rc, 0);
  ASSERT_EQ(askRange(A, rwire(objTypeBR, 1201, br_xw, A, 0, 3, {0, 8191}, {0, 8191})).rc, 0);
  handleNewHomeQuery(&n);
  EXPECT_EQ(n.pctFreeSpace, static_cast<uint32_t>(percentFreeSpace()));
  EXPECT_GT(n.freeSpace, 0u);
  EXPECT_EQ(n.totalTmSpace, 0u);
  ASSERT_EQ(setSGStats(&st, uid), E_OK);
  EXPECT_EQ(st.id.word[1], uid.word[1]);
  EXPECT_EQ(st.tmSpace, static_cast<uint64_t>(tc->tcTokenCount) * 172 + static_cast<uint64_t>(tc->tcNRanges) * 128);
  EXPECT_GT(st.tmSpace, 0u);
  DiskUID other = uid;
  other.word[0] ^= 0x10;
  EXPECT_EQ(setSGStats(&st, other), 2);
  // No manager data here: the request to make room changes nothing.
  handleNewHomeSpace();
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 100);
  loadFigureCalls = saved;
}

// The resource monitor's events: none until monitor clients turn the
// token manager's events on, then each pass writes a line for every
// domain served here and one for the node.
std::vector<std::string> monitorEvents;

TEST_F(TokenServerTest, TheResourceMonitorWritesItsEventsOnlyWhileAskedFor)
{
  void (*saved)(const char *) = tmExportEventP;
  tmExportEventP = [](const char *line) { monitorEvents.push_back(line); };
  monitorEvents.clear();
  ASSERT_EQ(ask(A, req(objTypeInode, 1210, lm_ro, A, 0, 1)).rc, 0);
  eeTokenMgrEventsFlag.store(0);
  tmMonitorResourcesPass();
  EXPECT_TRUE(monitorEvents.empty()) << monitorEvents[0];

  eeTokenMgrEventsFlag.store(1);
  tmMonitorResourcesPass();
  eeTokenMgrEventsFlag.store(0);
  tmExportEventP = saved;
  ASSERT_EQ(monitorEvents.size(), 2u);
  char uidText[32];
  ASSERT_EQ(uid.asString(uidText, sizeof uidText), 0);
  const std::string rate = " _tmRequest_ " + std::to_string(tc->tcRequestRate) + "\n";
  EXPECT_TRUE(std::regex_match(monitorEvents[0], std::regex("_event_ sgStats _node_ .+ _fs_ " + std::string(uidText) +
                                                            " _tmSpace_ [0-9]+" + rate)))
    << monitorEvents[0];
  const TmLoadFigures f = tmLoadFigures();
  EXPECT_TRUE(std::regex_match(
    monitorEvents[1], std::regex("_event_ nodeStats _node_ .+ _freeSpace_ " + std::to_string(f.pctFreeSpace) +
                                 " _tmSpace_ [0-9]+ _tmRequest_ " + std::to_string(f.totalTmRequests) +
                                 " _daemonTime_ " + std::to_string(f.totalTmTime) + "\n")))
    << monitorEvents[1];
}

TEST_F(TokenServerTest, DomainsAndClassTable)
{
  // A live domain is returned untouched; a disabled one is revived.
  NodeAddr other[2] = {A, B};
  EXPECT_EQ(AddNewDomainUid(nullptr, uid, cc, 2, other), tc);
  EXPECT_EQ(tc->tcNServers, 1);
  tc->tcRecoveryState = DOMAIN_DISABLED;
  EXPECT_EQ(AddNewDomainUid(nullptr, uid, cc, 2, other), tc);
  EXPECT_EQ(tc->tcNServers, 2);
  EXPECT_EQ(tc->tcRecoveryState, DOMAIN_NORMAL);
  // No convertible server: none.
  NodeAddr none[1] = {NodeAddr(77)};
  DiskUID u2 = uid;
  u2.word[0] ^= 1;
  EXPECT_EQ(AddNewDomainUid(nullptr, u2, cc, 1, none), nullptr);

  // The domain lock nests for its holder.
  tc->tcLock();
  tc->tcLock();
  EXPECT_EQ(tc->tcLockNest, 1);
  tc->tcUnlock();
  EXPECT_TRUE(tc->tcLockHeld());
  tc->tcUnlock();
  EXPECT_FALSE(tc->tcLockHeld());

  // 512 slots: the 513th domain is refused (the other slots are filled
  // with this domain, which no new file system's uid matches).
  for (int i = 0; i < TC_TABLE_SLOTS; i++)
    if (TokenClassTableP[i].tcP == nullptr)
      TokenClassTableP[i].tcP = tc;
  TokenClassSlotsUsed = TC_TABLE_SLOTS;
  NodeAddr s[1] = {self};
  DiskUID last = uid;
  last.word[0] = 0xB0000000u;
  EXPECT_EQ(AddNewDomainUid(nullptr, last, cc, 1, s), nullptr);
  EXPECT_EQ(TokenClassSlotsUsed, TC_TABLE_SLOTS);
}

// Two threads that create the domain of one file system at once, the
// second running while the first is between finding none and making one:
// both get the one domain that is registered.
struct CreationRace
{
  DiskUID uid;
  ClusterConfiguration *cc;
  NodeAddr server;
  TokenClass *second = nullptr;
  std::atomic<bool> done{false};
};
CreationRace *creationRace = nullptr;

TEST_F(TokenServerTest, TwoCreationsOfOneDomainGetTheSameOne)
{
  CreationRace race;
  race.uid = uid;
  race.uid.word[0] ^= 0x20;
  race.cc = cc;
  race.server = self;
  creationRace = &race;
  tcBeforeDomainCreationP = [] {
    tcBeforeDomainCreationP = nullptr;
    ASSERT_NE(newThread(
                113,  // "Test thread"
                [](void *) {
                  creationRace->second = AddNewDomainUid(nullptr, creationRace->uid, creationRace->cc, 1,
                                                         &creationRace->server);
                  creationRace->done = true;
                },
                nullptr),
              nullptr);
    ASSERT_TRUE(eventually([] { return creationRace->done.load(); }));
  };
  NodeAddr s[1] = {self};
  TokenClass *first = AddNewDomainUid(nullptr, race.uid, cc, 1, s);
  tcBeforeDomainCreationP = nullptr;
  ASSERT_TRUE(race.done.load());
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, race.second);
  int registered = 0;
  for (int i = 0; i < TokenClassSlotsUsed; i++)
    if (TokenClassTableP[i].tcP != nullptr && TokenClassTableP[i].tcP->uid.word[0] == race.uid.word[0] &&
        TokenClassTableP[i].tcP->uid.word[1] == race.uid.word[1])
      registered++;
  EXPECT_EQ(registered, 1);
  creationRace = nullptr;
}

// ---- the token manager's start-up

class TMInitTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    fs.create();
    QxcTest::SetUp();
  }
  void TearDown() override
  {
    QxcTest::TearDown();
    fs.destroy();
  }
  FakeSegment fs;
};

// The first thing TMInit should have set up and did not, or "".
std::string tmInitMissing()
{
  if (TMInitialized != 1)
    return "TMInitialized";
  struct
  {
    int index;
    const char *name;
  } pools[] = {{spClientBRTree, "Client BRTree"},     {spClientBRTreeNode, "Client BRTreeNode"},
               {spServerSuperToken, "SuperToken"},     {spServerBRTree, "Server BRTree"},
               {spServerBRTreeNode, "Server BRTreeNode"}, {spServerHolderBitmap, "HolderBitmap"},
               {spServerHolderList, "HolderList"},     {spServerClientObject, "ClientNode"}};
  for (const auto &p : pools)
  {
    const char *name = shSeg()->subpools[p.index].getName();
    if (name == nullptr || strcmp(name, p.name) != 0)
      return std::string("subpool ") + p.name;
  }
  if (TokenClassTableP == nullptr || TokenClassSlotsUsed != 0)
    return "class table";
  for (int i = 0; i < TC_TABLE_SLOTS; i++)
    if (TokenClassTableP[i].tcP != nullptr)
      return "free class slot " + std::to_string(i);
  if (!GlobalWaitQueue.isEmpty() || !GlobalRevokeQueue1.isEmpty() || !GlobalRevokeQueue2.isEmpty())
    return "empty queues";
  if (strcmp(qxcMsgName(13, 1), "unknown service") == 0)
    return "service 13";
  bool revoker = false;
  TH.stateMutex.acquire();
  for (Thread *thP = TH.allThreads; thP != nullptr; thP = thP->next)
    revoker = revoker || thP->name == 271;  // "tmServerSideRevokeThread"
  TH.stateMutex.release();
  return revoker ? "" : "revoke thread";
}

// TMInit runs in a child: it registers the token service and starts the
// revoke thread for the rest of its process.  It sets up every piece of
// the server once; a second call is a programming error.
TEST_F(TMInitTest, SetsUpTheServerOnce)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(TMInitialized, 0);
  EXPECT_DEATH(
      {
        Errno err = TMInit();
        std::string missing = err == E_OK ? tmInitMissing() : "TMInit result " + std::to_string(err);
        if (!missing.empty())
        {
          fprintf(stderr, "missing: %s\n", missing.c_str());
          _exit(1);
        }
        fprintf(stderr, "all set up\n");
        (void)TMInit();
      },
      "all set up.*" + quoted("TMInitialized == 0"));
}

}  // namespace
