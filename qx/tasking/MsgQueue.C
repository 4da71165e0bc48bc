// The main-process message queue: creation, sending, receiving, the queue
// thread and the dispatch of its messages.
#include "qx/tasking/daemonExitCodes.h"
#include "qx/tasking/MsgQueue.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

enum : unsigned
{
  HOOK_QUEUE_CREATED = 0x305C4001,
  HOOK_RECEIVED = 0x305C4002,
  HOOK_IGNORED = 0x305C4004,
  HOOK_DROPPED = 0x305C4005,
  HOOK_FOREIGN_QUEUE = 0x305C4006,
};

// Thread names: "Daemon shutdown", "Command msg handler".
const ThreadName kDaemonShutdown = 56;
const ThreadName kCommandMsgHandler = 57;

// A queue left under the key is opened again only when an earlier daemon
// left it: made and owned by this user, writable by the owner alone.
bool queueIsOurs(int id)
{
  struct msqid_ds ds = {};
  if (msgQueuePlatform.msgctl(id, IPC_STAT, &ds) != 0)
    return false;
  uid_t me = geteuid();
  return ds.msg_perm.uid == me && ds.msg_perm.cuid == me && (ds.msg_perm.mode & 0777) == 0200;
}

std::atomic<bool> commandsHeld{false};

// How often a command request taken during start-up looks whether it may
// run.
const HiResTime kHeldCommandCheck(0u, 50000000u);

void handleCmdMsgOnceLetGo(void *copyP)
{
  while (commandsHeld.load(std::memory_order_acquire))
    Thread::delayFor(kHeldCommandCheck, 0, "command waiting for the end of start-up");
  handleCmdMsgHookP(copyP);
}

}  // namespace

void (*handleCmdMsgHookP)(void *copyP) = nullptr;
void (*cmdNoCortnHookP)(InitMessage *msgP) = nullptr;

void holdCommands()
{
  commandsHeld.store(true, std::memory_order_release);
}

void letCommandsGo()
{
  commandsHeld.store(false, std::memory_order_release);
}

int CreateMsgQueue()
{
  SharedSeg *segP = shSeg();
  segP->msgQueueKey = static_cast<int32_t>(MSG_QUEUE_KEY);
  int id = msgQueuePlatform.msgget(static_cast<key_t>(MSG_QUEUE_KEY), IPC_CREAT | 0200);
  if (id >= 0 && !queueIsOurs(id))
  {
    // Whoever made it could send the daemon requests: remove it and make
    // the daemon's own.
    TRACE_S(TRACE_tasking, 0, HOOK_FOREIGN_QUEUE, 1, 250, id);
    msgQueuePlatform.msgctl(id, IPC_RMID, nullptr);
    id = msgQueuePlatform.msgget(static_cast<key_t>(MSG_QUEUE_KEY), IPC_CREAT | IPC_EXCL | 0200);
  }
  segP->msgQueueId = id;
  if (id < 0)
  {
    perror(CatGets(18, 16, "Could not create message queue for main process"));
    segP->msgQueueId = -1;
    DaemonShuttingDown = 1;
    exit(EXIT_MSG_QUEUE);
  }
  TRACE_S(TRACE_tasking, 1, HOOK_QUEUE_CREATED, 1, 250, id);
  return kxSetCommState(1);
}

[[nodiscard]] Errno GetMessage(MessageHeader *bufP, int bufferLength, unsigned wait, int *lengthP)
{
  SharedSeg *segP = shSeg();
  LOGASSERT_TEXT(getpgrp() == segP->daemonPgid,
                 "getpgrp() == (*(SharedSeg*)(UIntPtr(SharedSegmentBase))).processP.pgid");
  LOGASSERT_RC(bufferLength >= MSG_MIN_LEN && bufferLength <= MSG_MAX_LEN, bufferLength, 0);
  size_t room = static_cast<size_t>(bufferLength - 4);
  MsgQueueRecord rec;
  for (;;)
  {
    // One byte more than the buffer holds: a message that fills it shows
    // that it did not fit, and is dropped whole instead of cut.
    ssize_t n = msgQueuePlatform.msgrcv(segP->msgQueueId, &rec, room + 1, 0,
                                        (wait ? 0 : IPC_NOWAIT) | MSG_NOERROR);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      Errno err = KovaErrno(errno);
      *lengthP = 0;
      return err;
    }
    TRACE_S(TRACE_msg, 2, HOOK_RECEIVED, 3, 250, static_cast<int>(n), static_cast<int>(rec.mtype),
            segP->msgQueueId);
    if (static_cast<size_t>(n) > room)
    {
      TRACE_S(TRACE_msg, 1, HOOK_DROPPED, 2, 250, static_cast<int>(n), bufferLength);
      continue;
    }
    uint32_t word = static_cast<uint32_t>(rec.mtype);
    memcpy(bufP, &word, sizeof word);
    memcpy(reinterpret_cast<char *>(bufP) + 4, rec.mtext, n);
    *lengthP = static_cast<int>(n) + 4;
    return E_OK;
  }
}

[[nodiscard]] Errno CallGetMessage(MessageHeader *bufP, int bufferLength, unsigned wait, int *lengthP)
{
  return GetMessage(bufP, bufferLength, wait, lengthP);
}

void HandleMessage(MessageHeader *msgP, int length)
{
  if (length < MSG_MIN_LEN || length > MSG_MAX_LEN)
  {
    TRACE_S(TRACE_msg, 1, HOOK_DROPPED, 2, 250, length, msgP->kind);
    return;
  }
  uint32_t generation = shSeg()->daemonGeneration;
  switch (msgP->kind)
  {
    case MSG_KIND_SHUTDOWN:
      if (msgP->generation != generation)
        return;
      if (newThread(kDaemonShutdown, CloseFS, nullptr) == nullptr)
      {
        Thread::changeName(kDaemonShutdown);
        CloseFS(nullptr);
      }
      return;

    case MSG_KIND_COMMAND:
    {
      // The command thread reads the request as text up to its end: the
      // copy is zero after the message, so a routing word always ends.  The
      // request's record (InitMessage) is the command layer's; here it is
      // the queue's largest message.
      alignas(8) unsigned char padded[MSG_MAX_LEN] = {};
      memcpy(padded, msgP, length);
      InitMessage *paddedP = reinterpret_cast<InitMessage *>(padded);
      if (msgP->generation != generation)
      {
        cmdNoCortnHookP(paddedP);
        return;
      }
      char *copyP = new (std::nothrow) char[sizeof padded];
      if (copyP != nullptr)
      {
        memcpy(copyP, padded, sizeof padded);
        ThreadBody body = commandsHeld.load(std::memory_order_acquire) ? handleCmdMsgOnceLetGo : handleCmdMsgHookP;
        if (newThread(kCommandMsgHandler, body, copyP) != nullptr)
          return;
        delete[] copyP;
      }
      cmdNoCortnHookP(paddedP);
      return;
    }

    default:
    {
      // Words 2 to 6, as far as the message goes.
      uint32_t w[5] = {};
      memcpy(w, reinterpret_cast<const char *>(msgP) + 8, std::min<size_t>(sizeof w, length - 8));
      TRACE_S(TRACE_msg, 1, HOOK_IGNORED, 5, 250, w[0], w[1], w[2], w[3], w[4]);
      return;
    }
  }
}
