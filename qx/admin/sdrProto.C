// The configuration repository protocol (see sdrProto.h).
#include "qx/admin/sdrProto.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int sdrIoTimeoutMs = 60000;

namespace {

const char *const ownTexts[] = {
  "Ok",
  "Connection rejected by the server",
  "Invalid attachment length",
  "Unknown request type",
  "Node is not a server",
  "Node is not a primary server",
  "Node is not a secondary server",
  "Secondary server could not be reached",
  "Hostname resolution failure",
  "Error reading brixNodeData from disk",
  "Error reading bxsdrfs from disk",
  "Error writing bxsdrfs to disk",
  "Format of the bxsdrfs file is invalid",
  "Format of the Kova Object is invalid",
  "Out of memory",
  "Unable to connect to the server",
  "Connection shut down",
  "Port already in use",
  "Internal server error",
  "Daemon crashed or was killed with a signal",
  "Daemon disabled by request or inconsistency",
};

// Moves bytes in one direction until all are moved.
template <class Op>
int transfer(int sock, size_t len, int direction, Op op)
{
  size_t done = 0;
  while (done < len)
  {
    if (waitFD(sock, direction, sdrIoTimeoutMs) != 0)
    {
      if (errno == SDR_CONNECT_FAILED)
        errno = ETIMEDOUT;
      return -1;
    }
    ssize_t n = op(done, len - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n == 0)
    {
      errno = SDR_CONN_SHUTDOWN;
      return -1;
    }
    else if (errno != EAGAIN && errno != EINTR)
      return -1;
  }
  return 0;
}

}  // namespace

void buildHandshake(unsigned char out[SDR_HANDSHAKE_SIZE])
{
  // Neither address is known to a client: both words stay zero.
  SdrHandshakeMsg m = {};
  m.msg.magic.set(CONN_MAGIC);
  m.msg.version.set(QXC_DAEMON_VERSION);
  m.msg.lowVersion.set(COMPATIBLE_DAEMON_VERSION_NO);
  m.msg.firstAttachSize.set(sizeof(ConnKindAttach));
  m.kind.head.type.set(ConnAttachConnKind);
  m.kind.kind.set(CONN_KIND_REPOSITORY);
  memcpy(out, &m, sizeof m);
}

int waitFD(int fd, int direction, int timeoutMs)
{
  struct pollfd p = {fd, static_cast<short>(direction == 1 ? POLLIN : POLLOUT), 0};
  for (;;)
  {
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0)
    {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (rc == 0)
    {
      if (timeoutMs == -1)
        continue;
      errno = SDR_CONNECT_FAILED;
      return -1;
    }
    if ((p.revents & p.events) != 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0)
      return 0;
    errno = SDR_CONN_SHUTDOWN;
    return -1;
  }
}

int fullSend(int sock, const void *buf, size_t len)
{
  const char *p = static_cast<const char *>(buf);
  return transfer(sock, len, 2, [&](size_t off, size_t n) { return send(sock, p + off, n, MSG_NOSIGNAL); });
}

int fullRecv(int sock, void *buf, size_t len)
{
  char *p = static_cast<char *>(buf);
  return transfer(sock, len, 1, [&](size_t off, size_t n) { return recv(sock, p + off, n, 0); });
}

int sendRpcHdr(int sock, const rpchdr *hdrP)
{
  RpcHdrWire w = {};
  w.len.set(hdrP->len);
  w.type.set(hdrP->type);
  return fullSend(sock, &w, sizeof w);
}

int recvRpcHdr(int sock, rpchdr *hdrP)
{
  RpcHdrWire w;
  if (fullRecv(sock, &w, sizeof w) != 0)
    return -1;
  hdrP->len = w.len.get();
  hdrP->type = w.type.get();
  hdrP->spare = 0;
  return 0;
}

int sendErrReply(int sock, int code)
{
  rpchdr h = {4, SDR_REPLY_ERROR, 0};
  unsigned char word[4];
  StoreBe32(word, static_cast<uint32_t>(convertErrno(code)));
  if (sendRpcHdr(sock, &h) != 0)
    return -1;
  return fullSend(sock, word, sizeof word);
}

int performHandshakeClient(int sock)
{
  unsigned char msg[SDR_HANDSHAKE_SIZE];
  buildHandshake(msg);
  if (fullSend(sock, msg, sizeof msg) != 0)
    return errno;
  ConnReply reply;
  if (fullRecv(sock, &reply, sizeof reply) != 0)
    return errno;
  if (reply.magic.get() != CONN_MAGIC)
    return SDR_CONNECT_FAILED;
  uint32_t next = reply.firstAttachSize.get();
  while (next != 0)
  {
    if (next > SDR_MAX_ATTACH)
      return SDR_BAD_ATTACH_LEN;
    if (next < 8)
      return SDR_BAD_ATTACH_LEN;
    char *attach = static_cast<char *>(malloc(next));
    if (attach == nullptr)
      return SDR_NOMEM;
    if (fullRecv(sock, attach, next) != 0)
    {
      int e = errno;
      free(attach);
      return e;
    }
    next = LoadBe32(attach + offsetof(ConnAttachHead, nextSize));
    free(attach);
  }
  if (reply.answer.get() != ConnReply::Accepted)
    return SDR_CONN_REJECTED;
  return 0;
}

int connectServer(int sock, const char *host, int port, int timeoutMs)
{
  int err = 0;
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr)
    err = SDR_RESOLVE_FAILED;
  if (err == 0)
  {
    struct sockaddr_in sin;
    memcpy(&sin, res->ai_addr, sizeof sin);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0)
    {
      if (errno != EINPROGRESS)
        err = 111;
      else if (waitFD(sock, 2, timeoutMs) != 0)
        err = SDR_CONNECT_FAILED;
      else if (connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 && errno != EISCONN)
        err = 111;
    }
  }
  if (res != nullptr)
    freeaddrinfo(res);
  if (err == 0)
  {
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    err = performHandshakeClient(sock);
  }
  if (err != 0)
  {
    shutdown(sock, SHUT_RDWR);
    close(sock);
    errno = err;
    return -1;
  }
  return 0;
}

int sendRpc(int sock, uint16_t type, const void *data, uint32_t len, uint16_t *replyTypeP, char **replyDataP,
            uint32_t *replyLenP)
{
  *replyDataP = nullptr;
  *replyLenP = 0;
  rpchdr h = {len, type, 0};
  if (sendRpcHdr(sock, &h) != 0 || (len != 0 && fullSend(sock, data, len) != 0))
    return errno;
  rpchdr r;
  if (recvRpcHdr(sock, &r) != 0)
    return errno;
  char *reply = nullptr;
  if (r.len != 0)
  {
    if (r.len > SDR_MAX_ATTACH * 16u || (reply = static_cast<char *>(malloc(r.len))) == nullptr)
      return SDR_NOMEM;
    if (fullRecv(sock, reply, r.len) != 0)
    {
      int e = errno;
      free(reply);
      return e;
    }
  }
  *replyTypeP = r.type;
  *replyDataP = reply;
  *replyLenP = r.len;
  return 0;
}

int getGennumFromObj(const char *obj, int *genP)
{
  const char *p = strchr(obj, ':');
  if (p == nullptr)
    return SDR_OBJ_FORMAT;
  p++;
  const char *end = p;
  long v = 0;
  while (*end >= '0' && *end <= '9')
  {
    v = v * 10 + (*end - '0');
    if (v > 0x7FFFFFFF)
      return SDR_OBJ_FORMAT;
    end++;
  }
  if (end == p || (*end != ':' && *end != '\0'))
    return SDR_OBJ_FORMAT;
  *genP = static_cast<int>(v);
  return 0;
}

int convertErrno(int code)
{
  switch (code)
  {
    case ENOMEM: return SDR_NOMEM;
    case EADDRINUSE: return SDR_PORT_IN_USE;
    case ECONNRESET: return SDR_CONN_SHUTDOWN;
    case ECONNREFUSED: return SDR_CONNECT_FAILED;
    default: return code;
  }
}

int errcodeToString(int code, char *buf, size_t size)
{
  if (code < 0 || code > SDR_DISABLED)
    return EINVAL;
  char hostText[256];
  const char *text;
  if (code >= SDR_OK)
    text = ownTexts[code - SDR_OK];
  else
    text = strerror_r(code, hostText, sizeof hostText);
  if (strlen(text) + 1 > size)
    return ERANGE;
  strcpy(buf, text);
  return 0;
}
