// The thread of the main-process queue.  A file of its own: its trigger
// point is declared only where the thread can run.
#include <signal.h>
#include <string.h>

#include "qx/tasking/Logger.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const unsigned HOOK_QUEUE_ENDS = 0x305C4003;

// "Msg queue worker".
const ThreadName kMsgQueueWorker = 5;

// What the queue thread's descriptor shows while it waits for a message.
const char *const kWaitText = "a message on the main queue";

// For the tests of the signal handling: when armed, the queue thread faults
// on the next message it takes.
TriggerPoint faultOnMessage("msgQueueWorkerFault",
                            "Make the message queue thread fault on the next message");
TriggerPoint faultNotUnwound("msgQueueWorkerFaultNoUnwind",
                             "Make the message queue thread fault on the next message in a frame that may not be unwound");

void raiseFault()
{
  (void)raise(SIGSEGV);
}
// Called through a pointer the compiler cannot see through, so that the
// frame below keeps its guard against an unwinding, as a destructor's
// frame does: an unwinding through it ends in std::terminate.
void (*volatile raiseFaultP)() = raiseFault;
void faultInFrameNotUnwound() noexcept
{
  raiseFaultP();
}

}  // namespace

void Thread::processMsgQBody(void *)
{
  alignas(MessageHeader) char buf[MSG_MAX_LEN];
  memset(buf, 0, sizeof buf);
  auto *msgP = reinterpret_cast<MessageHeader *>(buf);
  Thread *thP = currentThP();
  for (;;)
  {
    if (thP != nullptr)
    {
      thP->waitStart = HiResTime::now();
      thP->waitingFor = kWaitText;
    }
    int length = 0;
    Errno err = CallGetMessage(msgP, sizeof buf, 1, &length);
    if (thP != nullptr)
      thP->waitingFor = nullptr;
    if (err != E_OK || length == 0)
    {
      TRACE_S(TRACE_msg, 0, HOOK_QUEUE_ENDS, 2, 250, err, length);
      return;
    }
    ThreadStats::count(TS_MSGS_RECEIVED);
    if (faultOnMessage.goesOff())
      raise(SIGSEGV);
    if (faultNotUnwound.goesOff())
      faultInFrameNotUnwound();
    HandleMessage(msgP, length);
  }
}

void Mailbox::startMsgQueueThread()
{
  if (newThread(kMsgQueueWorker, Thread::processMsgQBody, nullptr) == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, kMsgQueueWorker, 0);
}

