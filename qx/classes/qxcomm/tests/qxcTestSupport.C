#include "qx/classes/qxcomm/tests/qxcTestSupport.h"

#include <string.h>

#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"

TestSvcState tsvc;

namespace {

[[nodiscard]] Errno replyWithData(RpcContext *rctxP, char *dataP)
{
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(rctxP->msgP->msg_len), dataP, QXC_PL_END);
  return E_OK;
}

[[nodiscard]] Errno echo(RpcContext *rctxP, char *dataP)
{
  tsvc.calls++;
  return replyWithData(rctxP, dataP);
}

[[nodiscard]] Errno fail(RpcContext *, char *)
{
  tsvc.calls++;
  return tsvc.failCode;
}

[[nodiscard]] Errno direct(RpcContext *rctxP, char *dataP)
{
  tsvc.calls++;
  Thread *thP = Thread::currentThP();
  if (thP == nullptr || thP->name < FirstMsgHandlerThread)
  {
    // Not renamed: the receiver thread's own call.
    tsvc.directCalls++;
    if (tsvc.directResult != E_OK)
      return tsvc.directResult;
  }
  return replyWithData(rctxP, dataP);
}

[[nodiscard]] Errno noReply(RpcContext *, char *)
{
  tsvc.calls++;
  return E_NO_REPLY;
}

[[nodiscard]] Errno replyFail(RpcContext *rctxP, char *dataP)
{
  // The reply is sent before the handler fails: the handler's 5 wins.
  (void)replyWithData(rctxP, dataP);
  return 5;
}

[[nodiscard]] Errno big(RpcContext *rctxP, char *)
{
  tsvc.calls++;
  std::string data(static_cast<size_t>(tsvc.bigLen), 'x');
  qxcSendReplyVa(rctxP, nullptr, tsvc.bigLen, data.data(), QXC_PL_END);
  return E_OK;
}

[[nodiscard]] Errno name(RpcContext *rctxP, char *)
{
  tsvc.calls++;
  char buf[ThreadNameBufLen];
  Thread *thP = Thread::currentThP();
  const char *text = thP != nullptr ? ThreadName2String(thP->name, buf) : "";
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(strlen(text)) + 1, text, QXC_PL_END);
  return E_OK;
}

const QxcMsgDesc table[T_NTYPES] = {
  {echo, "T_ECHO", 0},
  {fail, "T_FAIL", 0},
  {direct, "T_DIRECT", QXC_HANDLE_DIRECTLY},
  {echo, "T_FAILED_OK", QXC_FROM_FAILED_NODE},
  {noReply, "T_NOREPLY", 0},
  {replyFail, "T_REPLY_FAIL", 0},
  {big, "T_BIG", 0},
  {name, "T_NAME", 0},
};

}  // namespace

void QxcTestNet::startNet()
{
  static bool started = false;
  if (!started)
  {
    ASSERT_EQ(qxcInitialize(), E_OK);
    ASSERT_EQ(qxcRegisterService(TSVC, 1, T_NTYPES, table), E_OK);
    // A node that becomes cluster manager runs the administration
    // program for the file system names.
    if (SCN.scnTableP == nullptr)
      SigChildNotify::classInit();
    started = true;
  }
  t = std::make_unique<TestCluster>();
  cc = t->cc;
  t->addSelf();
  t->add({1, "10.0.0.2", "nodeA", 2});
  t->add({2, "10.0.0.3", "nodeB", 3});
  t->add({3, "10.0.0.4", "nodeC", 4});
  t->add({4, "10.0.0.5", "nodeD", 5});
  myNodeAddr = self;
  tsvc.calls = 0;
  tsvc.directCalls = 0;
  tsvc.failCode = 5;
  tsvc.directResult = E_OK;
  tsvc.bigLen = 0;
  link.ccP = cc;
  link.install();
}

void QxcTestNet::stopNet()
{
  link.uninstall();
  // Nothing of this test may stay outstanding.
  std::string d = pendingDump();
  EXPECT_NE(d.find("  (none)\n"), std::string::npos) << d;
  t.reset();
}

std::string pendingDump()
{
  return capturedOutput([] { pending->dump(); });
}
