// STAND-IN until the command thread exists (see cmdMsgStandIn.h).
#include "qx/tasking/cmdMsgStandIn.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

int (*standInDebugCommand)(const char *words) = nullptr;
int standInCmdMsgsHandled = 0;
int standInCmdNoCortnCalls = 0;
int standInRepliesDropped = 0;
char standInLastRouting[MSG_CMD_COPY_LEN];

namespace {

const unsigned kHookCmdStandIn = 0x305C4101;

const int kReplyQueueOffset = 8;
const int kToolPidOffset = 28;
const int kRoutingOffset = 32;

int32_t word(const char *msgP, int offset)
{
  int32_t w;
  memcpy(&w, msgP + offset, sizeof w);
  return w;
}

// Sends `words` after the request's first word on the tool's reply queue,
// without waiting for room: a reply that does not fit at once is dropped
// and counted, so that no tool can hold daemon threads with a full queue.
// The daemon's own queue is never a reply queue: the daemon would read its
// answer as one more request.
void answer(int queueId, const MessageHeader *msgP, uint16_t pid16, const int32_t *words, int n)
{
  if (queueId == shSeg()->msgQueueId)
  {
    TRACE_X(TRACE_cmd, 1, kHookCmdStandIn, "reply queue %d is the daemon's own: not answered", queueId);
    return;
  }
  MsgQueueRecord rec = {};
  MessageHeader first = *msgP;
  first.senderPid = pid16;
  rec.mtype = msgQueueType(first);
  memcpy(rec.mtext, words, n * sizeof(int32_t));
  int rc;
  do
    rc = msgQueuePlatform.msgsnd(queueId, &rec, n * sizeof(int32_t), IPC_NOWAIT);
  while (rc != 0 && errno == EINTR);
  if (rc != 0)
  {
    int dropped = __atomic_add_fetch(&standInRepliesDropped, 1, __ATOMIC_SEQ_CST);
    TRACE_X(TRACE_cmd, 1, kHookCmdStandIn, "reply queue %d not answered: errno %d, %d replies dropped",
            queueId, errno, dropped);
    return;
  }
  TRACE_X(TRACE_cmd, 2, kHookCmdStandIn, "reply queue %d answered", queueId);
}

}  // namespace

void HandleCmdMsg(void *copyArg)
{
  char *copyP = static_cast<char *>(copyArg);
  auto *msgP = reinterpret_cast<MessageHeader *>(copyP);
  int32_t replyQueue = word(copyP, kReplyQueueOffset);
  int32_t toolPid = word(copyP, kToolPidOffset);
  copyP[MSG_CMD_COPY_LEN - 1] = '\0';
  snprintf(standInLastRouting, sizeof standInLastRouting, "%s", copyP + kRoutingOffset);
  TRACE_X(TRACE_cmd, 1, kHookCmdStandIn, "command %d from pid %d routing \"%s\": not run",
          msgP->code, toolPid, copyP + kRoutingOffset);
  if (msgP->code == CMD_DEBUG && standInDebugCommand != nullptr)
    (void)standInDebugCommand(copyP + kRoutingOffset);
  if (replyQueue != -1)
  {
    const int32_t ack[3] = {-1, 0, toolPid};
    answer(replyQueue, msgP, static_cast<uint16_t>(getpid()), ack, 3);
  }
  __atomic_add_fetch(&standInCmdMsgsHandled, 1, __ATOMIC_SEQ_CST);
  delete[] copyP;
}

void CmdNoCortn(MessageHeader *msgP)
{
  const char *p = reinterpret_cast<const char *>(msgP);
  int32_t replyQueue = word(p, kReplyQueueOffset);
  int32_t toolPid = word(p, kToolPidOffset);
  TRACE_X(TRACE_cmd, 1, kHookCmdStandIn, "command %d from pid %d: no command thread", msgP->code,
          toolPid);
  if (replyQueue != -1)
  {
    const int32_t notice[4] = {-1, 12, toolPid, 0};
    answer(replyQueue, msgP, msgP->senderPid, notice, 4);
  }
  __atomic_add_fetch(&standInCmdNoCortnCalls, 1, __ATOMIC_SEQ_CST);
}
