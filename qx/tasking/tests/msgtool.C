// msgtool: a command tool's side of the daemon's main-process queue inside
// a node, for the whole-system tests.  It attaches to the daemon's segment
// to learn the queue and the daemon generation, as the tools do.
//
//   msgtool command CODE [stale]   a command request (kind 3) naming a
//                                  reply queue of its own, stamped with
//                                  the daemon's generation, or with another
//                                  one ("stale"); prints the daemon's
//                                  answer "reply status=N pid=P" or, after
//                                  10 seconds, "no reply"
//   msgtool command CODE stale own  the stale request naming the daemon's
//                                  own queue as its reply queue; waits for
//                                  no reply
//   msgtool full N                 N command requests of the daemon's
//                                  generation naming one reply queue that
//                                  is full; the queue stays behind full
//   msgtool kind KIND              an 8-byte message of that kind
//   msgtool debug WORDS...         the debug command (code 14) with the
//                                  words as its text, no reply queue
//
// Prints "sent rc=N" after sending.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int CMD_DEBUG_CODE = 14;

// The request after the header: reply queue, socket address, pid, routing.
struct CommandRequest
{
  MessageHeader hdr;
  int32_t replyQueue;
  uint8_t sockAddr[16];
  int32_t toolPid;
  char routing[MSG_MAX_LEN - 32];
};
static_assert(sizeof(CommandRequest) == MSG_MAX_LEN);

// Sends a command request naming `replyQ`: of this daemon's generation,
// or as a tool that attached to an earlier daemon would send it.
int sendCommand(int code, int replyQ, bool stale)
{
  CommandRequest req = {};
  req.hdr.kind = MSG_KIND_COMMAND;
  req.hdr.code = static_cast<uint8_t>(code);
  req.replyQueue = replyQ;
  req.toolPid = getpid();
  strcpy(req.routing, "fs1");
  if (!stale)
    return SendMessage(&req.hdr, 36);
  req.hdr.senderPid = static_cast<uint16_t>(getpid());
  req.hdr.generation = shSeg()->daemonGeneration ^ 0x5A5A;
  MsgQueueRecord rec = {};
  rec.mtype = msgQueueType(req.hdr);
  memcpy(rec.mtext, reinterpret_cast<char *>(&req) + 4, 36 - 4);
  return msgsnd(shSeg()->msgQueueId, &rec, 36 - 4, 0) == 0 ? 0 : errno;
}

int command(int code, bool stale, bool own)
{
  if (own)
  {
    printf("sent rc=%d\n", sendCommand(code, shSeg()->msgQueueId, stale));
    return 0;
  }
  int replyQ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (replyQ < 0)
  {
    perror("msgget");
    return 1;
  }
  int rc = sendCommand(code, replyQ, stale);
  printf("sent rc=%d\n", rc);
  fflush(stdout);
  MsgQueueRecord answer;
  for (int i = 0; i < 100; i++)
  {
    ssize_t n = msgrcv(replyQ, &answer, sizeof answer.mtext, 0, IPC_NOWAIT);
    if (n >= 12)
    {
      int32_t w[4] = {};
      memcpy(w, answer.mtext, n < 16 ? n : 16);
      printf("reply kind=%ld status=%d pid=%d len=%zd\n", answer.mtype & 0xFF, w[1], w[2], n);
      msgctl(replyQ, IPC_RMID, nullptr);
      return 0;
    }
    usleep(100000);
  }
  printf("no reply\n");
  msgctl(replyQ, IPC_RMID, nullptr);
  return 0;
}

// A reply queue with room for one 16-byte message, which it holds.
int fullQueue()
{
  int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  struct msqid_ds ds = {};
  if (q < 0 || msgctl(q, IPC_STAT, &ds) != 0)
    return -1;
  ds.msg_qbytes = 16;
  MsgQueueRecord filler = {};
  filler.mtype = 1;
  if (msgctl(q, IPC_SET, &ds) != 0 || msgsnd(q, &filler, 16, IPC_NOWAIT) != 0)
    return -1;
  return q;
}

int full(int count)
{
  int q = fullQueue();
  if (q < 0)
  {
    perror("full reply queue");
    return 1;
  }
  int sent = 0;
  for (int i = 0; i < count; i++)
    sent += sendCommand(5, q, false) == 0;
  printf("sent=%d queue=%d\n", sent, q);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 3)
    return 2;
  if (kxOpenKova() < 0 || cxiMapShSeg() != 0)
  {
    printf("attach failed\n");
    return 1;
  }
  int rc = 2;
  if (strcmp(argv[1], "command") == 0)
    rc = command(atoi(argv[2]), argc > 3 && strcmp(argv[3], "stale") == 0,
                 argc > 4 && strcmp(argv[4], "own") == 0);
  else if (strcmp(argv[1], "full") == 0)
    rc = full(atoi(argv[2]));
  else if (strcmp(argv[1], "debug") == 0)
  {
    CommandRequest req = {};
    req.hdr.kind = MSG_KIND_COMMAND;
    req.hdr.code = CMD_DEBUG_CODE;
    req.replyQueue = -1;
    req.toolPid = getpid();
    size_t len = 0;
    for (int i = 2; i < argc; i++)
      len += size_t(snprintf(req.routing + len, sizeof req.routing - len, "%s%s", i > 2 ? " " : "", argv[i]));
    if (len >= sizeof req.routing)
    {
      printf("too long\n");
      rc = 1;
    }
    else
    {
      printf("sent rc=%d\n", SendMessage(&req.hdr, int(32 + len + 1)));
      rc = 0;
    }
  }
  else if (strcmp(argv[1], "kind") == 0)
  {
    MessageHeader m = {};
    m.kind = static_cast<uint8_t>(atoi(argv[2]));
    printf("sent rc=%d\n", SendMessage(&m, sizeof m));
    rc = 0;
  }
  cxiUnmapShSeg();
  return rc;
}
