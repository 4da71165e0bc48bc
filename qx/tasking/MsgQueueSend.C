// Sending on the main-process queue: a file of its own, because the
// command tools build it in without the daemon's side of the queue.
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/SharedSegment.h"

namespace {

int platformMsgget(key_t key, int flags)
{
  return msgget(key, flags);
}
int platformMsgsnd(int id, const void *recP, size_t textLen, int flags)
{
  return msgsnd(id, recP, textLen, flags);
}
ssize_t platformMsgrcv(int id, void *recP, size_t textLen, long type, int flags)
{
  return msgrcv(id, recP, textLen, type, flags);
}
int platformMsgctl(int id, int cmd, void *bufP)
{
  return msgctl(id, cmd, static_cast<struct msqid_ds *>(bufP));
}

}  // namespace

MsgQueuePlatform msgQueuePlatform = {platformMsgget, platformMsgsnd, platformMsgrcv, platformMsgctl};

int SendMessage(MessageHeader *msgP, int length)
{
  LOGASSERT_TEXT(static_cast<size_t>(length) - sizeof(MessageHeader) <= MSG_MAX_BODY,
                 "msgLen-sizeof(MessageHeader) <= 256");
  SharedSeg *segP = shSeg();
  int id = segP->msgQueueId;
  if (id == -1)
    return 2;
  msgP->senderPid = static_cast<uint16_t>(getpid());
  msgP->generation = segP->daemonGeneration;

  MsgQueueRecord rec;
  rec.mtype = msgQueueType(*msgP);
  memcpy(rec.mtext, reinterpret_cast<const char *>(msgP) + 4, length - 4);
  while (msgQueuePlatform.msgsnd(id, &rec, length - 4, 0) != 0)
    if (errno != EINTR)
      return errno;
  sleep(0);
  return 0;
}
