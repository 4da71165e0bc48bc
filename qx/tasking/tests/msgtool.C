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
//   msgtool tool CODE WORD [OPTS]  a tool's whole exchange: listens,
//                                  queues the request (reply queue -1)
//                                  and prints every record the daemon
//                                  sends ("hello HEX", "record kind=K a=A
//                                  b=B"), answering kind 8 with its own
//                                  argument vector, until the status or
//                                  the end ("closed").  OPTS: "queue" names
//                                  a reply queue and prints its
//                                  acknowledgement ("ack status=S") as
//                                  soon as a connection comes; "stale"
//                                  stamps another generation; "wrongpid"
//                                  answers kind 8 with another pid; "slow"
//                                  waits a second before reading each
//                                  record after the first; WORD "-" is
//                                  empty, "long" 228 characters
//   msgtool debug WORDS...         the debug command (code 14) with the
//                                  words as its text, no reply queue
//
// Prints "sent rc=N" after sending.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <string>

#include "qx/cfgmgr/CmdRecords.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "tests/support/Eventually.h"

namespace {

const int CMD_DEBUG_CODE = 14;

// Sends a command request naming `replyQ`: of this daemon's generation,
// or as a tool that attached to an earlier daemon would send it.
int sendCommand(int code, int replyQ, bool stale)
{
  InitMessage req = {};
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
  ssize_t n = -1;
  // Within the 60 seconds the tests give the tool.
  if (eventually([&] { return (n = msgrcv(replyQ, &answer, sizeof answer.mtext, 0, IPC_NOWAIT)) >= 12; },
                 std::chrono::seconds(50)))
  {
    int32_t w[4] = {};
    memcpy(w, answer.mtext, n < 16 ? n : 16);
    printf("reply kind=%ld status=%d pid=%d len=%zd\n", answer.mtype & 0xFF, w[1], w[2], n);
    msgctl(replyQ, IPC_RMID, nullptr);
    return 0;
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

bool hasOpt(int argc, char **argv, const char *opt)
{
  for (int i = 4; i < argc; i++)
    if (strcmp(argv[i], opt) == 0)
      return true;
  return false;
}

int tool(int code, const char *word, int argc, char **argv)
{
  bool withQueue = hasOpt(argc, argv, "queue"), stale = hasOpt(argc, argv, "stale");
  bool wrongPid = hasOpt(argc, argv, "wrongpid"), slow = hasOpt(argc, argv, "slow");
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  InitMessage req = {};
  req.toolAddr.sin_family = AF_INET;
  socklen_t alen = sizeof req.toolAddr;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&req.toolAddr), sizeof req.toolAddr) != 0 ||
      listen(l, 1) != 0 || getsockname(l, reinterpret_cast<sockaddr *>(&req.toolAddr), &alen) != 0)
  {
    perror("listen");
    return 1;
  }
  std::string routing = strcmp(word, "long") == 0 ? std::string(CMD_MAX_ROUTING, 'w')
                        : strcmp(word, "-") == 0  ? std::string()
                                                  : std::string(word);
  int replyQ = withQueue ? msgget(IPC_PRIVATE, IPC_CREAT | 0600) : -1;
  req.hdr.kind = MSG_KIND_COMMAND;
  req.hdr.code = static_cast<uint8_t>(code);
  req.replyQueue = replyQ;
  req.toolPid = getpid();
  memcpy(req.routing, routing.c_str(), routing.size() + 1);
  int length = static_cast<int>(routing.size()) + CMD_REQUEST_FIXED;
  int rc;
  if (!stale)
    rc = SendMessage(&req.hdr, length);
  else
  {
    req.hdr.senderPid = static_cast<uint16_t>(getpid());
    req.hdr.generation = shSeg()->daemonGeneration ^ 0x5A5A;
    MsgQueueRecord rec = {};
    rec.mtype = msgQueueType(req.hdr);
    memcpy(rec.mtext, reinterpret_cast<char *>(&req) + 4, length - 4);
    rc = msgsnd(shSeg()->msgQueueId, &rec, length - 4, 0) == 0 ? 0 : errno;
  }
  printf("sent rc=%d length=%d\n", rc, length);
  fflush(stdout);
  for (int connections = 0;; connections++)
  {
    struct pollfd p = {l, POLLIN, 0};
    if (poll(&p, 1, connections == 0 ? 60000 : 5000) != 1)
    {
      printf("no connection\n");
      break;
    }
    int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (replyQ >= 0)
    {
      MsgQueueRecord answer;
      ssize_t n = msgrcv(replyQ, &answer, sizeof answer.mtext, 0, IPC_NOWAIT);
      int32_t w[3] = {};
      if (n >= 12)
        memcpy(w, answer.mtext, 12);
      printf("ack len=%zd status=%d pid=%d\n", n, w[1], w[2]);
    }
    unsigned char hello[16];
    if (recv(c, hello, sizeof hello, MSG_WAITALL) != 16)
    {
      printf("no hello\n");
      close(c);
      break;
    }
    printf("hello ");
    for (unsigned char b : hello)
      printf("%02x", b);
    printf("\n");
    bool ended = false;
    for (;;)
    {
      if (slow)
        sleep(1);
      CmdControlRecord r;
      if (recv(c, &r, sizeof r, MSG_WAITALL) != static_cast<ssize_t>(sizeof r))
      {
        printf("closed\n");
        break;
      }
      printf("record kind=%d a=%d b=%d\n", r.kind, static_cast<int>(r.wordA.get()),
             static_cast<int>(r.wordB.get()));
      fflush(stdout);
      if (r.kind == CMD_GETPARAMS)
      {
        static const char args[] = "msgtool\0fs1";
        CmdArgsHead h;
        h.code.set(code);
        h.argc.set(2);
        h.length.set(sizeof args);
        h.pid.set(getpid() + (wrongPid ? 1 : 0));
        send(c, &h, sizeof h, MSG_NOSIGNAL);
        send(c, args, sizeof args, MSG_NOSIGNAL);
      }
      else if (r.kind == CMD_STATUS)
      {
        ended = true;
        break;
      }
      else if (r.kind == CMD_RECONNECT)
        break;
    }
    close(c);
    if (ended)
      break;
  }
  fflush(stdout);
  if (replyQ >= 0)
    msgctl(replyQ, IPC_RMID, nullptr);
  close(l);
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
  else if (strcmp(argv[1], "tool") == 0 && argc > 3)
    rc = tool(atoi(argv[2]), argv[3], argc, argv);
  else if (strcmp(argv[1], "debug") == 0)
  {
    InitMessage req = {};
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
