// The online check's allocation messages: golden bytes of the records as
// senders of both byte orders lay them out, the routing table's serialized
// form, malformed messages refused with 22, and the report queue's sends
// (the 200th report, a second destination, a flush for a node it is not
// bound to, answers that drop reports and failures that panic).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/tests/otherOrder.h"
#include "qx/fs/alloc/AllocMsgQueue.h"
#include "qx/fs/alloc/OnlineAllocMsgs.h"

namespace {

const char *kUid = "0A0B0C0D01020304";
// Regions 2 to 9 of pool 0x10000 checked by node 0x00000105.
const char *kPart = "02000000 09000000 05010000 00000100";
const std::vector<int> kPartW = {4, 4, 4, 4};
// Sector 0x0000000100000200 of disk 3, 4 subblocks, padding kept.
const char *kReport = "0002000001000000 03000000 04 AABBCC";
const std::vector<int> kReportW = {8, 4, -1, -3};

TEST(OnlineAllocMsgs, StartAndReportMessagesComeBackFromTheOtherOrder)
{
  const std::string start = bytes(kUid) + bytes("02000000") + bytes(kPart) + bytes(kPart);
  std::string other = bytes(kUid) + otherOrder(bytes("02000000"), {4}) + otherOrder(bytes(kPart), kPartW) +
                      otherOrder(bytes(kPart), kPartW);
  rpc_FSCKMsgStartMsg s(other.data(), other.size());
  NodeChar swapped = peer(1);
  ASSERT_EQ(s.cnvmsg(&swapped), E_OK);
  EXPECT_EQ(other, start);
  EXPECT_EQ(s.nParts(), 2);
  EXPECT_EQ(s.part(1).highRegion, 9);
  EXPECT_EQ(s.part(1).poolId, 0x10000);

  // A sender of another cluster: its index in the checking node's top byte.
  std::string same = start;
  rpc_FSCKMsgStartMsg s2(same.data(), same.size());
  NodeChar remote = peer(0, 4);
  ASSERT_EQ(s2.cnvmsg(&remote), E_OK);
  EXPECT_EQ(static_cast<uint32_t>(s2.part(0).node), 0x04000105u);

  const std::string reports = bytes(kUid) + bytes("02000000 EEEEEEEE") + bytes(kReport) + bytes(kReport);
  std::string otherR = bytes(kUid) + otherOrder(bytes("02000000"), {4}) + bytes("EEEEEEEE") +
                       otherOrder(bytes(kReport), kReportW) + otherOrder(bytes(kReport), kReportW);
  rpc_FSCKMsgAllocMsgs a(otherR.data(), otherR.size());
  ASSERT_EQ(a.cnvmsg(&swapped), E_OK);
  EXPECT_EQ(otherR, reports);
  ASSERT_EQ(a.nMsgs(), 2u);
  const allocMsg m = a.msg(1);
  EXPECT_EQ(m.sector, 0x100000200LL);
  EXPECT_EQ(m.diskIndex, 3);
  EXPECT_EQ(m.nSubblocks, 4);

  std::string term = bytes(kUid) + bytes("01000000");
  rpc_FSCKMsgTerminate t(term.data(), term.size());
  ASSERT_EQ(t.cnvmsg(&swapped), E_OK);
  EXPECT_EQ(term, bytes(kUid) + bytes("00000001"));
  EXPECT_EQ(t.uid().word[0], 0x0D0C0B0Au);
}

TEST(OnlineAllocMsgs, TheRoutingTableTravelsAsACountAndItsParts)
{
  const fspart parts[2] = {{2, 9, 0x105, 0x10000}, {0, 1, 0x106, 0}};
  Errno err = E_INVAL;
  AllocMsgDest d(2, parts, &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(d.calcSize(), 36u);
  std::string buf(d.calcSize(), '\0');
  d.copy(buf.data());
  EXPECT_EQ(buf.substr(0, 20), bytes("02000000") + bytes(kPart));
  const std::string other =
      otherOrder(buf.substr(0, 4), {4}) + otherOrder(buf.substr(4, 16), kPartW) + otherOrder(buf.substr(20), kPartW);
  AllocMsgDest *backP = nullptr;
  NodeChar swapped = peer(1);
  ASSERT_EQ(AllocMsgDest::fromSerialized(other.data(), other.size(), &swapped, &backP), E_OK);
  ASSERT_NE(backP, nullptr);
  ASSERT_EQ(backP->nParts(), 2u);
  EXPECT_EQ(backP->part(1).node, 0x106);
  delete backP;
  // No table: a count of 0, and nothing built.
  const std::string none = bytes("00000000");
  ASSERT_EQ(AllocMsgDest::fromSerialized(none.data(), none.size(), nullptr, &backP), E_OK);
  EXPECT_EQ(backP, nullptr);
  EXPECT_EQ(AllocMsgDest::fromSerialized(buf.data(), buf.size() - 1, nullptr, &backP), E_INVAL);
  EXPECT_EQ(AllocMsgDest::fromSerialized(buf.data(), 3, nullptr, &backP), E_INVAL);
  const std::string huge = bytes("FFFFFF7F") + bytes(kPart);
  EXPECT_EQ(AllocMsgDest::fromSerialized(huge.data(), huge.size(), nullptr, &backP), E_INVAL);
}

template <class View>
Errno take(std::string msg)
{
  View v(msg.data(), msg.size());
  NodeChar nc = peer(0);
  return v.cnvmsg(&nc);
}

TEST(OnlineAllocMsgs, MalformedMessagesAreRefusedWith22)
{
  const std::string uid = bytes(kUid);
  struct Case
  {
    const char *name;
    Errno got;
  };
  DiskUID u;
  const Case cases[] = {
      {"start: short", take<rpc_FSCKMsgStartMsg>(uid + bytes("0000"))},
      {"start: a part missing", take<rpc_FSCKMsgStartMsg>(uid + bytes("02000000") + bytes(kPart))},
      {"start: a byte beyond", take<rpc_FSCKMsgStartMsg>(uid + bytes("01000000") + bytes(kPart) + "x")},
      {"start: negative count", take<rpc_FSCKMsgStartMsg>(uid + bytes("FFFFFFFF"))},
      {"start: count that wraps", take<rpc_FSCKMsgStartMsg>(uid + bytes("00000010") + bytes(kPart))},
      {"terminate: short", take<rpc_FSCKMsgTerminate>(uid + bytes("00"))},
      {"reports: short", take<rpc_FSCKMsgAllocMsgs>(uid + bytes("01000000"))},
      {"reports: one missing", take<rpc_FSCKMsgAllocMsgs>(uid + bytes("02000000 00000000") + bytes(kReport))},
      {"reports: count that wraps",
       take<rpc_FSCKMsgAllocMsgs>(uid + bytes("00000010 00000000") + bytes(kReport))},
      {"end: short", takeFSCKUidMsg(uid.data(), 7, &u)},
      {"fake sync: none", takeFSCKUidMsg(nullptr, 8, &u)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, E_INVAL) << c.name;
  EXPECT_EQ(take<rpc_FSCKMsgStartMsg>(uid + bytes("00000000")), E_OK);
  EXPECT_EQ(take<rpc_FSCKMsgAllocMsgs>(uid + bytes("00000000 00000000")), E_OK);
  EXPECT_EQ(takeFSCKUidMsg(uid.data(), 8, &u), E_OK);
}

// A file system's side of the queue: the messages sent, the answer each
// gets, the panics.
struct Sent
{
  NodeAddr dest;
  uint32_t nMsgs;
  std::vector<allocMsg> reports;
};
struct FakeFs
{
  std::vector<Sent> sent;
  QxcReply answer{};
  std::vector<Errno> panics;

  FakeFs() { answer.status = QxcReply::success; }
  AllocMsgQueue::Calls calls() { return {send, panic, this}; }
  static void send(void *ctxP, NodeAddr dest, const char *dataP, size_t len, QxcReply *replyP)
  {
    auto *f = static_cast<FakeFs *>(ctxP);
    std::string copy(dataP, len);
    rpc_FSCKMsgAllocMsgs v(copy.data(), copy.size());
    EXPECT_EQ(v.cnvmsg(nullptr), E_OK);
    Sent s{dest, v.nMsgs(), {}};
    for (uint32_t i = 0; i < v.nMsgs(); i++)
      s.reports.push_back(v.msg(i));
    f->sent.push_back(s);
    *replyP = f->answer;
  }
  static void panic(void *ctxP, Errno err) { static_cast<FakeFs *>(ctxP)->panics.push_back(err); }
};

const NodeAddr self(0x01000001), checkerA(0x01000002), checkerB(0x01000003);

DiskUID fsUid()
{
  DiskUID u;
  memcpy(&u, bytes(kUid).data(), sizeof u);
  return u;
}

TEST(AllocMsgQueue, TheTwoHundredthReportSendsAllInOneMessage)
{
  FakeFs fs;
  AllocMsgQueue q(fsUid(), self, fs.calls());
  for (int i = 0; i < MAX_MSG_QUEUE - 1; i++)
    ASSERT_EQ(q.put(checkerA, 1, 1000 + i, 2), E_OK);
  EXPECT_TRUE(fs.sent.empty());
  ASSERT_EQ(q.put(checkerA, 1, 5000, 2), E_OK);
  ASSERT_EQ(fs.sent.size(), 1u);
  EXPECT_EQ(fs.sent[0].dest, checkerA);
  ASSERT_EQ(fs.sent[0].nMsgs, 200u);
  EXPECT_EQ(fs.sent[0].reports[0].sector, 1000);
  EXPECT_EQ(fs.sent[0].reports[199].sector, 5000);
  EXPECT_EQ(q.queued(), 0);
  // Nothing queued: a flush sends nothing.
  ASSERT_EQ(q.flushAll(), E_OK);
  EXPECT_EQ(fs.sent.size(), 1u);
  EXPECT_EQ(q.put(self, 1, 1, 1), E_INVAL);
}

TEST(AllocMsgQueue, AReportForASecondDestinationFirstSendsTheQueueToTheFirst)
{
  FakeFs fs;
  AllocMsgQueue q(fsUid(), self, fs.calls());
  ASSERT_EQ(q.put(checkerA, 0, 10, 1), E_OK);
  ASSERT_EQ(q.put(checkerA, 0, 11, 1), E_OK);
  // Bound to A: a flush for B sends nothing.
  ASSERT_EQ(q.flush(checkerB), E_OK);
  EXPECT_TRUE(fs.sent.empty());
  ASSERT_EQ(q.put(checkerB, 2, 20, 3), E_OK);
  ASSERT_EQ(fs.sent.size(), 1u);
  EXPECT_EQ(fs.sent[0].dest, checkerA);
  EXPECT_EQ(fs.sent[0].nMsgs, 2u);
  EXPECT_EQ(q.boundTo(), checkerB);
  ASSERT_EQ(q.flush(checkerB), E_OK);
  ASSERT_EQ(fs.sent.size(), 2u);
  EXPECT_EQ(fs.sent[1].dest, checkerB);
  ASSERT_EQ(fs.sent[1].nMsgs, 1u);
  EXPECT_EQ(fs.sent[1].reports[0].diskIndex, 2);
  EXPECT_EQ(fs.sent[1].reports[0].nSubblocks, 3);
}

TEST(AllocMsgQueue, AnswersThatEndTheCheckDropTheReportsAndOtherFailuresPanic)
{
  struct Case
  {
    int status;
    Errno err;
    Errno want;
    bool panics;
  };
  const Case cases[] = {
      {QxcReply::handler_error, 19, E_OK, false},  {QxcReply::handler_error, 231, E_OK, false},
      {QxcReply::node_failed, 233, E_OK, false},   {QxcReply::handler_error, 5, 666, true},
      {QxcReply::send_failed, 78, 666, true},      {QxcReply::recv_failed, 27, 666, true},
      {QxcReply::internal_error, 254, 666, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " error " << c.err);
    FakeFs fs;
    fs.answer.status = c.status;
    fs.answer.err = c.err;
    AllocMsgQueue q(fsUid(), self, fs.calls());
    ASSERT_EQ(q.put(checkerA, 0, 10, 1), E_OK);
    EXPECT_EQ(q.flushAll(), c.want);
    EXPECT_EQ(q.queued(), 0);
    EXPECT_EQ(fs.panics.size(), c.panics ? 1u : 0u);
    if (c.panics)
    {
      EXPECT_EQ(fs.panics[0], c.err);
    }
  }
}

}  // namespace
