// The test service, driven as the debug command "test svc" drives it: the
// self call goes through the daemon's own handlers by local delivery.
#include "qx/classes/qxcomm/testsvc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/classes/qxcomm/tests/qxcTestSupport.h"

namespace {

bool has(const std::string &out, const std::string &s)
{
  return out.find(s) != std::string::npos;
}

class TestSvcTest : public QxcTest
{
};

TEST_F(TestSvcTest, RegisteredAsServiceZero)
{
  EXPECT_STREQ(qxcMsgName(0, 1), "TESTSVC_TOUPPER");
  EXPECT_STREQ(qxcMsgName(0, 6), "TESTSVC_SYNCH");
  EXPECT_STREQ(qxcMsgName(0, 7), "unknown message");
  EXPECT_STREQ(qxcMsgName(0, 250), "unknown message");
  EXPECT_STREQ(qxcMsgName(20, 0), "unknown service");
  EXPECT_EQ(qxcGetMsgHandlerFlags(0, 253), 5u);
  EXPECT_EQ(qxcGetMsgHandlerFlags(0, 252), 0u);
  EXPECT_EQ(qxcGetMsgHandlerFlags(0, 4), 0u);
}

TEST_F(TestSvcTest, SelfCallUpperCase)
{
  int rc = -1;
  std::string out = capturedOutput([&] { rc = testsvc_send(TESTSVC_TOUPPER, "abc", self); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(has(out, "testsvc_send: msg_type 1, text \"abc\"\n")) << out;
  EXPECT_TRUE(has(out, "testsvc mgs_handler: received msg:\n")) << out;
  EXPECT_TRUE(has(out, "  hdr: sno 0, vers 1, from 10.0.0.1, id ")) << out;
  EXPECT_TRUE(has(out, ", len 38\n")) << out;
  EXPECT_TRUE(has(out, "  text: \"<Begin of Message>abc<End of Message>\"\n")) << out;
  EXPECT_TRUE(has(out, "  reply: \"<BEGIN OF MESSAGE>ABC<END OF MESSAGE>\"\n")) << out;
  EXPECT_TRUE(has(out, "testsvc_send: qxcSend returns 0\n")) << out;
  EXPECT_TRUE(has(out, "  reply: status success, errno 0, len 38\n")) << out;
  EXPECT_TRUE(has(out, "  text: \"<BEGIN OF MESSAGE>ABC<END OF MESSAGE>\"\n")) << out;
  EXPECT_EQ(link.count(), 0u);  // no network traffic
}

TEST_F(TestSvcTest, SelfCallsOfEveryTextType)
{
  struct Case
  {
    int type;
    std::string text;
    std::string returns;
    std::string reply;
  } cases[] = {
    {TESTSVC_ECHO, "MiXed", "0", "  reply: status success, errno 0, len 40\n"},
    {TESTSVC_TOLOWER, "MiXed", "0", "  text: \"<begin of message>mixed<end of message>\"\n"},
    {TESTSVC_BAD, "abc", "65536", "  reply: status handler_error, errno 666, len 0\n"},
    {TESTSVC_DATA, "abc", "0", "  reply: status success, errno 0, len 4\n  text: \"abc\"\n"},
    {TESTSVC_ECHO, std::string(300, 'e'), "0", "  reply: status success, errno 0, len 335\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.type);
    std::string out = capturedOutput([&] { testsvc_send(c.type, c.text.c_str(), self); });
    EXPECT_TRUE(has(out, "testsvc_send: qxcSend returns " + c.returns + "\n")) << out;
    EXPECT_TRUE(has(out, c.reply)) << out;
    if (c.type == TESTSVC_DATA)
    {
      // The handler fetched the text from the sender's buffer.
      EXPECT_TRUE(has(out, "  data len 4X\n")) << out;
      EXPECT_TRUE(has(out, "  data: \"abc\"\n")) << out;
    }
  }
}

TEST_F(TestSvcTest, DataFromAnotherNodeAndItsLimit)
{
  // B's handler asks this node for the text; the double plays B.
  link.peer(B).answer = [this](const SentMsg &m, int *type, std::string *data) {
    uint32_t words[4] = {m.hdr.msg_id, 6, 0, 0};
    size_t before = link.sentTo(B).size();
    link.request(B, 0, 0, MSGT_GETDATA, std::string(reinterpret_cast<const char *>(words), 16), 900);
    std::vector<SentMsg> v = link.sentTo(B);
    ASSERT_EQ(v.size(), before + 1);
    *type = MSGT_REPLY;
    *data = v.back().data;  // what getData returned
  };
  std::string out = capturedOutput([&] { testsvc_send(TESTSVC_DATA, "hello", B); });
  EXPECT_TRUE(has(out, "  reply: status success, errno 0, len 6\n  text: \"hello\"\n")) << out;

  // A sender announcing more than the handler's buffer holds is refused.
  int32_t len = TESTSVC_DATA_MAX + 1;
  capturedOutput([&] { link.request(C, 0, 1, TESTSVC_DATA, std::string(reinterpret_cast<char *>(&len), 4)); });
  std::vector<SentMsg> v = link.sentTo(C);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].hdr.msg_type, MSGT_HANDLER_ERROR);
}

TEST_F(TestSvcTest, CallbackSendPrintsLater)
{
  link.peer(B).mode = FakeLink::SILENT;
  std::string out = capturedOutput([&] { EXPECT_EQ(testsvc_send_cb(TESTSVC_TOUPPER, "cb", B), 0); });
  EXPECT_TRUE(has(out, "testsvc_send_cb: msg_type 1, text \"cb\"\ntestsvc_send: qxcSend returns\n")) << out;
  EXPECT_FALSE(has(out, "testsvc_cb")) << out;
  std::string later = capturedOutput([&] { EXPECT_EQ(link.reply(link.sentTo(B)[0], MSGT_REPLY, std::string("CB", 3)), E_OK); });
  EXPECT_TRUE(has(later, "testsvc_cb: cbArg 17\n  reply: status success, errno 0, len 3\n  text: \"CB\"\n"))
    << later;

  // To this node it is all done by the time the call returns.
  out = capturedOutput([&] { testsvc_send_cb(TESTSVC_ECHO, "x", self); });
  EXPECT_TRUE(has(out, "testsvc_cb: cbArg 17\n  reply: status success, errno 0, len 36\n")) << out;
}

TEST_F(TestSvcTest, Throughput)
{
  std::string out = capturedOutput([&] { MeasureQXCPerf(2, 10, 16000001, cc, self, 0); });
  EXPECT_EQ(out, "Invalid data length 16000001. Max length 16000000\n");

  out = capturedOutput([&] { MeasureQXCPerf(3, 60, 100, cc, self, 0); });
  EXPECT_TRUE(has(out, "Sent 60 messages of 100 bytes using 3 threads in ")) << out;
  EXPECT_EQ(link.count(), 0u);

  // To every other node: four destinations answer, counted in the rate.
  out = capturedOutput([&] { MeasureQXCPerf(2, 10, 64, cc, NODE_NONE, 9); });
  EXPECT_TRUE(has(out, "Sent 10 messages of 64 bytes to 4 dests using 2 threads in ")) << out;
  EXPECT_EQ(link.count(), 40u);
  EXPECT_EQ(link.sentTo(B)[0].data.size(), 72u);

  // A failing destination stops its worker; the measuring thread reports
  // the failure and prints no rate.
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_NODE_FAILED;
  int rc = 0;
  out = capturedOutput([&] { rc = MeasureQXCPerf(2, 5, 8, cc, C, 0); });
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(has(out, "  reply: rc 1, status node_failed, errno 233, len 0\n"
                       "qxcperf failed: 0 of 5 messages delivered\n")) << out;
  EXPECT_FALSE(has(out, "Sent ")) << out;
}

TEST_F(TestSvcTest, TraceSynchronisationVisitsEveryOtherNode)
{
  SynchronizeTraces();
  EXPECT_EQ(link.count(), 4u);
  for (const SentMsg &m : link.sentTo())
  {
    EXPECT_EQ(m.hdr.msg_type, TESTSVC_SYNCH);
    EXPECT_EQ(m.data.size(), 8u);
  }
  // Its handler here answers without data; a short record is refused.
  link.request(B, 0, 1, TESTSVC_SYNCH, std::string(8, '\1'));
  link.request(C, 0, 1, TESTSVC_SYNCH, std::string(4, '\1'));
  EXPECT_EQ(link.sentTo(B).back().hdr.msg_type, MSGT_REPLY);
  EXPECT_EQ(link.sentTo(B).back().data, "");
  EXPECT_EQ(link.sentTo(C).back().hdr.msg_type, MSGT_HANDLER_ERROR);
}

}  // namespace
