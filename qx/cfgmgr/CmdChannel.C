#include "qx/cfgmgr/CmdChannel.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

enum : unsigned
{
  HOOK_CMD = 0x305C4101,
};

Errno writeAll(int fd, const void *p, int len)
{
  Errno err = E_OK;
  int n = Thread::write(fd, p, len, nullptr, nullptr, &err);
  if (n == len)
    return E_OK;
  return err != E_OK ? err : E_BADMSG;
}

bool readAll(int fd, void *p, int len)
{
  Errno err = E_OK;
  return Thread::read(fd, p, len, nullptr, &err) == len;
}

// Sends `n` words after the request's first word on the tool's reply queue,
// without waiting for room: a tool whose queue is full cannot hold a daemon
// thread.  The daemon's own queue is never a reply queue: the daemon would
// read the answer as one more request.
void answerQueue(int queueId, const MessageHeader &first, const int32_t *words, int n)
{
  if (queueId == shSeg()->msgQueueId)
  {
    TRACE_X(TRACE_cmd, 1, HOOK_CMD, "reply queue %d is the daemon's own: not answered", queueId);
    return;
  }
  MsgQueueRecord rec = {};
  rec.mtype = msgQueueType(first);
  memcpy(rec.mtext, words, n * sizeof(int32_t));
  int rc;
  do
    rc = msgQueuePlatform.msgsnd(queueId, &rec, n * sizeof(int32_t), IPC_NOWAIT);
  while (rc != 0 && errno == EINTR);
  if (rc != 0)
    TRACE_X(TRACE_cmd, 1, HOOK_CMD, "reply queue %d not answered: errno %d, reply dropped", queueId,
            errno);
}

// `len` bytes (checked by the caller) into a new buffer with a NUL after
// them.
Errno readNewBuffer(int fd, int32_t len, char **bufP)
{
  char *buf = static_cast<char *>(malloc(len + 1));
  if (buf == nullptr)
    return E_NOMEM;
  if (!readAll(fd, buf, len))
  {
    free(buf);
    return E_BADMSG;
  }
  buf[len] = '\0';
  *bufP = buf;
  return E_OK;
}

// The kind-8 and kind-12 exchange: the answer head and, when it names the
// tool, its bytes (at most `limit`) in a new NUL-terminated buffer.
Errno fetchFromTool(int fd, int toolPid, int kind, int limit, int *argcP, char **bufP, int *lenP)
{
  CmdControlRecord rec = cmdControlRecord(static_cast<uint8_t>(kind), 0, toolPid);
  if (writeAll(fd, &rec, sizeof rec) != E_OK)
    return E_BADMSG;
  CmdArgsHead head;
  if (!readAll(fd, &head, sizeof head))
    return E_BADMSG;
  if (static_cast<int32_t>(head.pid.get()) != toolPid)
    return E_CONNRESET;
  int32_t len = static_cast<int32_t>(head.length.get());
  if (len < 0 || len > limit)
    return E_BADMSG;
  Errno err = readNewBuffer(fd, len, bufP);
  if (err != E_OK)
    return err;
  *argcP = static_cast<int32_t>(head.argc.get());
  *lenP = len;
  return E_OK;
}

}  // namespace

Errno socketConnect(const struct sockaddr_in &addr, int toolPid, int *fdOut)
{
  *fdOut = -1;
  int fd = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return KovaErrno(errno);
  struct linger lg = {1, 0};
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
  {
    Errno err = KovaErrno(errno);
    close(fd);
    return err;
  }
  Errno err = Thread::connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr, 0,
                              nullptr);
  if (err == E_OK)
  {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr != 0)
      err = KovaErrno(soErr);
  }
  if (err != E_OK)
  {
    close(fd);
    return err;
  }
  CmdControlRecord hello = cmdControlRecord(CMD_HELLO, 0, toolPid);
  if (writeAll(fd, &hello, sizeof hello) != E_OK)
  {
    close(fd);
    return E_BADMSG;
  }
  *fdOut = fd;
  return E_OK;
}

Errno getParams(int fd, int toolPid, int *argcP, char **argBufP, int *argLenP)
{
  int argc = 0, len = 0;
  char *buf = nullptr;
  Errno err = fetchFromTool(fd, toolPid, CMD_GETPARAMS, CMD_MAX_ARGS_BYTES, &argc, &buf, &len);
  if (err != E_OK)
    return err;
  // The dispatcher builds argv from the buffer: it must hold the strings
  // the count promises.
  int strings = 0;
  for (int i = 0; i < len; i++)
    strings += buf[i] == '\0';
  if (argc < 1 || argc > strings)
  {
    free(buf);
    return E_BADMSG;
  }
  *argcP = argc;
  *argBufP = buf;
  *argLenP = len;
  return E_OK;
}

Errno getDiskDesc(int fd, int toolPid, char **textP)
{
  int unused = 0, len = 0;
  return fetchFromTool(fd, toolPid, CMD_GETFILE, CMD_MAX_FILE_BYTES, &unused, textP, &len);
}

Errno resetConnection(int fd, int toolPid, int kind, Errno err)
{
  CmdControlRecord rec = cmdControlRecord(static_cast<uint8_t>(kind), static_cast<uint32_t>(err), toolPid);
  bool written = writeAll(fd, &rec, sizeof rec) == E_OK;
  if (written)
  {
    // Returns once the tool answers or closes its end.
    char answer[sizeof rec];
    Errno readErr;
    (void)Thread::read(fd, answer, sizeof answer, nullptr, &readErr);
  }
  close(fd);
  return written ? E_OK : E_BADMSG;
}

Errno CmdCallback(int fd, int value)
{
  CmdControlRecord rec = cmdControlRecord(CMD_CALLBACK, static_cast<uint32_t>(value), 0);
  return writeAll(fd, &rec, sizeof rec) == E_OK ? E_OK : E_BADMSG;
}

Errno kovaCmdConnSendData(int fd, const char *data, int len)
{
  Be32 word(static_cast<uint32_t>(len));
  Errno err = writeAll(fd, &word, sizeof word);
  if (err == E_OK && len > 0)
    err = writeAll(fd, data, len);
  return err;
}

namespace {

// A data block's length word, checked against `limit`.
Errno readBlockLength(int fd, int limit, int32_t *lenP)
{
  Be32 word;
  if (!readAll(fd, &word, sizeof word))
    return E_BADMSG;
  *lenP = static_cast<int32_t>(word.get());
  return *lenP < 0 || *lenP > limit ? E_BADMSG : E_OK;
}

}  // namespace

Errno kovaCmdConnRecvData(int fd, char **dataP, int *lenP)
{
  int32_t len = 0;
  if (readBlockLength(fd, CMD_MAX_DATA_BLOCK, &len) != E_OK)
    return E_BADMSG;
  Errno err = readNewBuffer(fd, len, dataP);
  if (err == E_OK)
    *lenP = len;
  return err;
}

Errno kovaCmdConnRecvData(int fd, char *buf, int cap, int *lenP)
{
  int32_t len = 0;
  if (readBlockLength(fd, cap, &len) != E_OK)
    return E_BADMSG;
  if (len == 0)
    return E_NOENT;
  if (!readAll(fd, buf, len))
    return E_BADMSG;
  *lenP = len;
  return E_OK;
}

void registerCommandMsgHandlers()
{
  handleCmdMsgHookP = HandleCmdMsg;
  cmdNoCortnHookP = CmdNoCortn;
}

void CmdNoCortn(InitMessage *msgP)
{
  TRACE_X(TRACE_cmd, 1, HOOK_CMD, "command %d from pid %d: no command thread", msgP->hdr.code,
          msgP->toolPid);
  if (msgP->replyQueue != -1)
  {
    const int32_t notice[4] = {-1, E_NOMEM, msgP->toolPid, 0};
    answerQueue(msgP->replyQueue, msgP->hdr, notice, 4);
    return;
  }
  int fd = -1;
  if (socketConnect(msgP->toolAddr, msgP->toolPid, &fd) == E_OK)
    (void)resetConnection(fd, msgP->toolPid, CMD_STATUS, E_NOMEM);
}

void acknowledgeRequest(const InitMessage *msgP)
{
  if (msgP->replyQueue == -1)
    return;
  MessageHeader first = msgP->hdr;
  first.senderPid = static_cast<uint16_t>(getpid());
  const int32_t ack[3] = {-1, 0, msgP->toolPid};
  answerQueue(msgP->replyQueue, first, ack, 3);
}
