// Requests of other nodes: dispatch, the reply contract, error replies,
// incarnations, getData, and the buffers of received messages.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"

namespace {

using R = QxcReply;

class QxcRecvTest : public QxcTest
{
 protected:
  // The one message this test's handlers sent back to `node`.
  SentMsg answerTo(NodeAddr node)
  {
    std::vector<SentMsg> v = link.sentTo(node);
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? SentMsg{} : v.back();
  }
  static Errno code(const SentMsg &m)
  {
    int32_t c = -1;
    EXPECT_EQ(m.data.size(), 4u);
    memcpy(&c, m.data.data(), std::min<size_t>(4, m.data.size()));
    return c;
  }
};

TEST_F(QxcRecvTest, FailuresBecomeErrorReplies)
{
  struct Case
  {
    int service, version, type;
    Errno code;
  } cases[] = {
    {TSVC, 1, T_FAIL, 5},               // the handler's own code
    {TSVC, 2, T_ECHO, E_BAD_SERVICE},   // version not registered
    {12, 1, 0, E_BAD_SERVICE},          // service not registered
    {300, 1, 0, E_BAD_SERVICE},         // no such service number
    {TSVC, 1, T_NTYPES, E_BAD_MSG_TYPE},
    {TSVC, 1, 250, E_BAD_MSG_TYPE},
  };
  NodeAddr from = A;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.code);
    size_t before = link.sentTo(from).size();
    link.request(from, c.service, c.version, c.type, "data", 41);
    std::vector<SentMsg> v = link.sentTo(from);
    ASSERT_EQ(v.size(), before + 1);
    const SentMsg &m = v.back();
    EXPECT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(m.hdr.msg_id, 41u);
    EXPECT_EQ(m.hdr.service, c.service);
    EXPECT_EQ(m.hdr.version, c.version);
    EXPECT_EQ(m.hdr.sender, self);
    EXPECT_EQ(m.hdr.replyBufFlag, 0);
    EXPECT_EQ(m.hdr.msg_len, 4u);
    EXPECT_EQ(code(m), c.code);
  }
}

// Reply-type messages nobody waits for, some of a service number beyond the
// registry: they are replies whatever the service (so the receive pool
// applies them on the receiver thread), and on either entry they are
// dropped and counted, never answered, never an assertion.
TEST_F(QxcRecvTest, StrayRepliesAreDroppedAndCounted)
{
  uint32_t unwaited = qxcRepliesUnwaited, badService = qxcRepliesBadService;
  struct Case
  {
    int service, type;
  } cases[] = {
    {20, MSGT_REPLY}, {65535, MSGT_HANDLER_ERROR}, {300, MSGT_INTERNAL_ERROR}, {TSVC, MSGT_REPLY},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.service);
    QxcMsgHeader h = {};
    h.service = static_cast<uint16_t>(c.service);
    h.msg_type = static_cast<uint8_t>(c.type);
    EXPECT_EQ(qxcReceivedFlags(&h), QXC_HANDLE_DIRECTLY | QXC_NEVER_HOLD);
    EXPECT_EQ(link.requestDirectly(A, c.service, 1, c.type, "code", 12345), E_OK);
    link.request(A, c.service, 1, c.type, "code", 12346);
  }
  EXPECT_TRUE(link.sentTo(A).empty());
  EXPECT_EQ(qxcRepliesBadService - badService, 6u);
  EXPECT_EQ(qxcRepliesUnwaited - unwaited, 2u);
  // A request of such a service is answered with its error.
  link.request(A, 20, 1, 0, "x", 12347);
  ASSERT_EQ(link.sentTo(A).size(), 1u);
  EXPECT_EQ(code(link.sentTo(A).back()), E_BAD_SERVICE);
}

TEST_F(QxcRecvTest, RepliesCarryTheRequestsIdentity)
{
  link.request(B, TSVC, 1, T_ECHO, "hello", 99, QXC_REPLY_BUF_FLAG);
  SentMsg m = answerTo(B);
  EXPECT_EQ(m.hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(m.hdr.msg_id, 99u);
  EXPECT_EQ(m.hdr.replyBufFlag, QXC_REPLY_BUF_FLAG);
  EXPECT_EQ(m.hdr.groupSeq, 0u);
  EXPECT_EQ(m.data, "hello");

  // No reply at all for E_NO_REPLY.
  link.request(C, TSVC, 1, T_NOREPLY, "x");
  EXPECT_TRUE(link.sentTo(C).empty());
  EXPECT_EQ(tsvc.calls, 2);
}

TEST_F(QxcRecvTest, ReplyingAndFailingBreaksTheContract)
{
  EXPECT_DEATH(link.request(B, TSVC, 1, T_REPLY_FAIL, "x"), "\\(e == E_OK && err == E_OK\\) == rctx.replied");
}

TEST_F(QxcRecvTest, DirectHandlingDeclinesToAWorker)
{
  // On the receiver thread the handler fails with 11: nothing is answered
  // there; the worker runs it again and its answer goes out.
  tsvc.directResult = E_AGAIN;
  EXPECT_EQ(link.requestDirectly(B, TSVC, 1, T_DIRECT, "d"), E_AGAIN);
  EXPECT_TRUE(link.sentTo(B).empty());
  Job j([&] { link.request(B, TSVC, 1, T_DIRECT, "d"); });
  ASSERT_NE(j.start(), nullptr);
  j.done.wait();
  EXPECT_EQ(tsvc.calls, 2);
  EXPECT_EQ(tsvc.directCalls, 1);
  EXPECT_EQ(answerTo(B).data, "d");

  // Handled there: the reply goes out at once.
  tsvc.directResult = E_OK;
  EXPECT_EQ(link.requestDirectly(C, TSVC, 1, T_DIRECT, "e"), E_OK);
  EXPECT_EQ(answerTo(C).data, "e");
  // Only flagged types may run there.
  EXPECT_DEATH((void)link.requestDirectly(C, TSVC, 1, T_ECHO, "e"), "handlerFlags & 0x01");
}

TEST_F(QxcRecvTest, SenderFailedSinceTheMessageCame)
{
  NodeIncarnation then;
  then.init(cc, A);
  cc->failureCounts[A.getNodePart()]++;
  link.request(A, TSVC, 1, T_ECHO, "x", 7, 0, &then);
  SentMsg m = answerTo(A);
  EXPECT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(code(m), E_STALE_INCARNATION);
  EXPECT_EQ(tsvc.calls, 0);
  // Flag 0x2 handles it anyway.
  link.request(B, TSVC, 1, T_FAILED_OK, "y", 7, 0, &then);
  EXPECT_EQ(answerTo(B).hdr.msg_type, MSGT_REPLY);
}

TEST_F(QxcRecvTest, WorkersRunUnderTheMessagesName)
{
  std::string during;
  ThreadName before = -1, after = -1;
  Job j([&] {
    before = Thread::currentThP()->name;
    link.request(B, TSVC, 1, T_NAME, "");
    after = Thread::currentThP()->name;
  });
  ASSERT_NE(j.start(), nullptr);
  j.done.wait();
  SentMsg m = answerTo(B);
  EXPECT_STREQ(m.data.c_str(), "Msg handler T_NAME");
  EXPECT_EQ(before, after);
  char buf[ThreadNameBufLen];
  EXPECT_STREQ(ThreadName2String(FirstMsgHandlerThread + qxcMsgCode(TSVC, T_NAME), buf), "Msg handler T_NAME");
  EXPECT_STREQ(ThreadName2String(FirstMsgHandlerThread + qxcMsgCode(0, 1), buf), "Msg handler TESTSVC_TOUPPER");
}

// getData requests from B for a message this node sent B with its data
// kept here.
TEST_F(QxcRecvTest, GetDataServesOnlyWhatTheSenderKept)
{
  link.peer(B).mode = FakeLink::SILENT;
  const char kept[] = "0123456789";
  QxcReply r;
  Job j([&] {
    EXPECT_EQ(qxcSendWithSrcAddr(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &B, &r, kept, 10, 4, "data", QXC_PL_END), 0);
  });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return !link.sentTo(B).empty(); }));
  SentMsg sent = link.sentTo(B)[0];

  auto ask = [&](uint32_t msgId, int len, const std::string &extra = std::string(8, '\0')) {
    size_t before = link.sentTo(B).size();
    uint32_t words[2] = {msgId, static_cast<uint32_t>(len)};
    std::string data(reinterpret_cast<const char *>(words), sizeof words);
    link.request(B, 0, 0, MSGT_GETDATA, data + extra, 500 + static_cast<uint32_t>(before));
    std::vector<SentMsg> v = link.sentTo(B);
    EXPECT_EQ(v.size(), before + 1);
    return v.back();
  };
  SentMsg m = ask(sent.hdr.msg_id, 4);
  EXPECT_EQ(m.hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(m.data, "0123");  // always from the start
  EXPECT_EQ(ask(sent.hdr.msg_id, 10).data, kept);
  struct Case
  {
    uint32_t msgId;
    int len;
    std::string extra;
    Errno code;
  } refused[] = {
    {sent.hdr.msg_id, 11, std::string(8, '\0'), E_INVAL},  // beyond what was kept
    {sent.hdr.msg_id, -1, std::string(8, '\0'), E_INVAL},
    {sent.hdr.msg_id + 1000, 4, std::string(8, '\0'), E_NOENT},  // no such message
    {sent.hdr.msg_id, 4, "", E_BADMSG},  // a request shorter than its record
  };
  for (const Case &c : refused)
  {
    SCOPED_TRACE(c.code);
    SentMsg e = ask(c.msgId, c.len, c.extra);
    EXPECT_EQ(e.hdr.msg_type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(code(e), c.code);
  }
  EXPECT_EQ(link.reply(sent, MSGT_REPLY, "done"), E_OK);
  j.done.wait();
  qxcFreeReplyData(1, &r);
  // The call is finished: asking again finds nothing.
  EXPECT_EQ(code(ask(sent.hdr.msg_id, 4)), E_NOENT);

  // A message sent without kept data is refused too.
  QxcReply r2;
  Job j2([&] { qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &B, &r2, nullptr, 4, "data", QXC_PL_END); });
  size_t n = link.sentTo(B).size();
  ASSERT_NE(j2.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return link.sentTo(B).size() > n; }));
  SentMsg plain = link.sentTo(B).back();
  EXPECT_EQ(code(ask(plain.hdr.msg_id, 1)), E_INVAL);
  EXPECT_EQ(link.reply(plain, MSGT_REPLY, ""), E_OK);
  j2.done.wait();
  EXPECT_EQ(r2.status, R::success);
  EXPECT_EQ(r2.reply_data, nullptr);  // an empty reply has no data
}

// A handler on this node fetching from another node's kept data.
TEST_F(QxcRecvTest, GetDataFetchesIntoTheCallersBuffer)
{
  link.peer(C).answer = [](const SentMsg &m, int *type, std::string *data) {
    ASSERT_EQ(m.hdr.msg_type, MSGT_GETDATA);
    ASSERT_EQ(m.data.size(), 16u);
    uint32_t words[4];
    memcpy(words, m.data.data(), 16);
    EXPECT_EQ(words[0], 3u);  // the message it asks about
    EXPECT_EQ(words[2], 0u);
    *type = MSGT_REPLY;
    data->assign("fetched!", words[1]);
  };
  QxcMsgHeader h = {};
  h.sender = C;
  h.msg_id = 3;
  char buf[16] = {};
  EXPECT_EQ(qxcGetData(cc, &h, 7, buf), E_OK);
  EXPECT_STREQ(buf, "fetched");
  EXPECT_EQ(link.sentTo(C)[0].hdr.service, 0);
  EXPECT_EQ(link.sentTo(C)[0].hdr.version, 0);
  EXPECT_EQ(qxcGetData(cc, &h, 0, buf), E_OK);
  EXPECT_EQ(link.sentTo(C).size(), 1u);  // nothing to fetch: nothing sent
  EXPECT_EQ(qxcGetData(cc, &h, -2, buf), E_INVAL);
}

TEST_F(QxcRecvTest, TextHandlersBoundTextsByTheMessageLength)
{
  // "abcdef" without a NUL, of which the message holds 3 bytes.
  QxcMsgHeader h = {};
  h.magic = QXCOMM_MAGIC;
  h.sender = B;
  h.msg_id = 5;
  h.version = 1;
  h.msg_type = 1;  // TESTSVC_TOUPPER
  h.msg_len = 3;
  char *data = static_cast<char *>(malloc(3));
  memcpy(data, "abc", 3);
  MsgDataBuf buf;
  buf.dataP = data;
  buf.toBeFreed = 1;
  NodeIncarnation inc;
  inc.init(cc, B);
  std::string out = capturedOutput([&] { qxcHandleMsg(cc, &h, &buf, inc, &remoteNodeChar); });
  EXPECT_NE(out.find("  text: \"abc\"\n"), std::string::npos) << out;
  SentMsg m = answerTo(B);
  EXPECT_EQ(m.data, std::string("ABC", 4));

  // More than 1023 characters: the first 1023 come back.
  std::string longText(1500, 'q');
  capturedOutput([&] { link.request(C, 0, 1, 0, longText); });
  EXPECT_EQ(answerTo(C).data, std::string(1023, 'q') + '\0');

  // A data message shorter than its record is refused, not read past.
  link.request(D, 0, 1, 4, "ab");
  EXPECT_EQ(code(answerTo(D)), E_BADMSG);
}

TEST(MsgDataBufTest, OwnedBorrowedAndGrown)
{
  MsgDataBuf b;
  QxcMsgHeader h = {};
  EXPECT_EQ(b.allocBuf(&h), E_OK);  // no data, no buffer
  EXPECT_EQ(b.dataP, nullptr);
  h.msg_len = MAX_MSG_LEN + 1;
  EXPECT_EQ(b.allocBuf(&h), E_MSGSIZE);
  EXPECT_EQ(b.dataP, nullptr);
  h.msg_len = 4;
  EXPECT_EQ(b.allocBuf(&h), E_OK);
  EXPECT_EQ(b.toBeFreed, 1);
  memcpy(b.dataP, "abcd", 4);
  EXPECT_EQ(b.reallocBuf(4, 2), E_OK);
  EXPECT_EQ(std::string(b.dataP, 2), "ab");
  EXPECT_EQ(b.reallocBuf(2, 0x1000001), E_MSGSIZE);
  EXPECT_EQ(b.reallocBuf(2, 64), E_OK);
  EXPECT_EQ(std::string(b.dataP, 2), "ab");
  EXPECT_DEATH((void)b.allocBuf(&h), "dataP == __null");
  EXPECT_DEATH(b.setdataP(nullptr), "dataP == __null");

  char mine[8];
  MsgDataBuf borrowed;
  borrowed.setdataP(mine);
  EXPECT_EQ(borrowed.toBeFreed, 0);  // not released with the object
  MsgDataBuf empty;
  EXPECT_DEATH((void)empty.reallocBuf(0, 4), "dataP != __null");
}

}  // namespace
