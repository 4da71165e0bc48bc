// The monitor client's connection: connect with retries, the hello that
// may name another socket, sends that never raise a signal, and line reads
// byte by byte through a small buffer with bounded polls.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qx/cfgmgr/PmonClient.h"
#include "qx/classes/basic/ErrnoHost.h"

namespace {

const int kMaxConnectFailures = 5;
const char kHelloRequest[] = "bxpmon w\n";

// Message 257 for a line of the daemon that is not what it must be;
// `result`.
int unexpectedMessage(int result)
{
  pmonMsg(257, "Unexpected message from file system daemon.\n");
  return result;
}

void errorFrom(Errno err, const char *call)
{
  pmonMsg(117, "Error code %d from '%s'.\n", err, call);
}

int setupFailure(int fd, const char *call)
{
  Errno err = cxiErrno();
  pmonMsg(260, "Could not set up socket");
  fputc('\n', stderr);
  errorFrom(err, call);
  if (fd >= 0)
    close(fd);
  return PMON_CONNECTION;
}

}  // namespace

void PmonClient::closeSocket()
{
  if (fd >= 0)
    close(fd);
  fd = -1;
  cursor = fill = 0;
}

int PmonClient::connectSocket(const std::string &path)
{
  pmonTrace(*this, 0, "connectSocket: socket()\n");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0)
    return setupFailure(-1, "socket");
  pmonTrace(*this, 0, "connectSocket: fcntl\n");
  if (fcntl(s, F_SETFD, FD_CLOEXEC) != 0)
    return setupFailure(s, "socket");
  pmonTrace(*this, 0, "connectSocket: setsockopt 1\n");
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return setupFailure(s, "setsockopt");
  pmonTrace(*this, 0, "connectSocket: setsockopt 2\n");
  // Closing resets the connection rather than lingering.
  struct linger lg = {1, 0};
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    return setupFailure(s, "setsockopt");

  struct sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  Errno err = E_OK;
  if (path.size() >= sizeof sun.sun_path)
    err = KovaErrno(ENAMETOOLONG);
  else
  {
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    socklen_t len = socklen_t(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
    const Errno refused = KovaErrno(ECONNREFUSED);
    for (int failures = 0;;)
    {
      if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), len) == 0)
      {
        err = E_OK;
        break;
      }
      err = cxiErrno();
      failures++;
      pmonTrace(*this, 0, "connectSocket: connectCount %d\n", failures);
      // Two failures are always retried; later ones only while the
      // daemon is not (yet) listening.
      bool retry = failures < 3 || (failures < kMaxConnectFailures && (err == refused || err == E_CONNRESET));
      if (!retry)
        break;
      sleep(1);
    }
  }
  if (err != E_OK)
  {
    if (err == KovaErrno(ECONNREFUSED) || err == E_CONNRESET)
    {
      pmonMsg(396, "Could not establish connection to file system daemon.\n");
      if (debug > 0)
        errorFrom(err, "connect");
    }
    else
    {
      pmonMsg(262, "Could not connect to file system daemon");
      fputc('\n', stderr);
      errorFrom(err, "connect");
    }
    close(s);
    return PMON_CONNECTION;
  }
  int on = 1;
  if (ioctl(s, FIONBIO, &on) != 0)
    return setupFailure(s, "ioctl");
  fd = s;
  cursor = fill = 0;
  pmonTrace(*this, 0, "connectSocket: exit socket %d\n", s);
  return PMON_OK;
}

int PmonClient::sendRequest(const std::string &text)
{
  pmonTrace(*this, 6, "write command '%s'\n", text.c_str());
  ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  Errno err = n < 0 ? cxiErrno() : E_OK;
  pmonTrace(*this, 6, "write rc %d\n", int(n));
  if (n == ssize_t(text.size()))
    return PMON_OK;
  pmonMsg(256, "Lost connection to file system daemon.\n");
  if (debug > 0)
    errorFrom(err, "write");
  return PMON_CONNECTION;
}

int PmonClient::findPortToUse()
{
  pmonTrace(*this, 3, "findPortToUse: enter\n");
  const size_t helloLen = sizeof kHelloRequest - 1;
  ssize_t n = send(fd, kHelloRequest, helloLen, MSG_NOSIGNAL);
  if (n != ssize_t(helloLen))
  {
    Errno err = n < 0 ? cxiErrno() : E_OK;
    pmonMsg(396, "Could not establish connection to file system daemon.\n");
    if (debug > 0)
      errorFrom(err, "write");
    return PMON_CONNECTION;
  }
  int rc = readLine(helloTimeoutMs, true);
  if (rc != PMON_OK)
    return rc;
  if (!lineIs("_response_ begin bxpmon w"))
    return unexpectedMessage(PMON_UNEXPECTED);
  if ((rc = readLine(recvTimeoutMs)) != PMON_OK)
    return rc;
  if (!lineStarts("_bxpmon::w_ "))
    return unexpectedMessage(PMON_NOT_HELLO);
  const char *ns = strstr(line, " _ns_ ");
  std::string named;
  if (ns != nullptr)
  {
    ns += strlen(" _ns_ ");
    named.assign(ns, strcspn(ns, " \t\n\r\f\v"));
  }
  if (named.empty())
    return unexpectedMessage(PMON_UNEXPECTED);
  if ((rc = readLine(recvTimeoutMs)) != PMON_OK)
    return rc;
  if (!lineIs("_response_ end"))
    return unexpectedMessage(PMON_UNEXPECTED);
  if (named == socketPath)
    return PMON_OK;
  pmonTrace(*this, 3, "port choice %s %s\n", socketPath.c_str(), named.c_str());
  closeSocket();
  return connectSocket(named);
}

int PmonClient::socketPollRead(int timeoutMs, unsigned char *byteP)
{
  if (cursor < fill)
  {
    pmonTrace(*this, 0, "socketPollRead: buffered cursor %d  quantity %d\n", cursor, fill);
    *byteP = static_cast<unsigned char>(recvBuf[cursor++]);
    return PMON_OK;
  }
  cursor = fill = 0;
  ssize_t n = recv(fd, recvBuf, sizeof recvBuf, MSG_DONTWAIT);
  Errno err = n < 0 ? cxiErrno() : E_OK;
  short revents = 0;
  if (n < 0 && (err == E_WOULDBLOCK || err == E_AGAIN))
  {
    struct pollfd p = {fd, POLLIN | POLLPRI, 0};
    int ready = poll(&p, 1, timeoutMs);
    revents = p.revents;
    if (ready == 1 && (revents & (POLLIN | POLLPRI)) != 0 && (revents & (POLLERR | POLLHUP | POLLNVAL)) == 0)
    {
      n = recv(fd, recvBuf, sizeof recvBuf, MSG_DONTWAIT);
      err = n < 0 ? cxiErrno() : E_OK;
    }
    else if (ready == 0)
      err = E_TIMEDOUT;
  }
  pmonTrace(*this, 0, "socketPollRead: amount %d  status %d  errno %d  revents 0x%08x  cursor %d  quantity %d\n",
            int(n), n > 0 ? 0 : -1, err, unsigned(revents), cursor, fill);
  if (n <= 0)
  {
    if (err == E_OK)
      err = E_CONNRESET;
    errno = KovaToSystemErrno(err);
    return PMON_CONNECTION;
  }
  fill = int(n);
  *byteP = static_cast<unsigned char>(recvBuf[cursor++]);
  return PMON_OK;
}

int PmonClient::readLine(int timeoutMs, bool helloFirst)
{
  for (;;)
  {
    lineLen = 0;
    line[0] = '\0';
    for (;;)
    {
      unsigned char b = 0;
      if (socketPollRead(timeoutMs, &b) != PMON_OK)
      {
        Errno err = cxiErrno();
        if (helloFirst)
          pmonMsg(396, "Could not establish connection to file system daemon.\n");
        else
          pmonMsg(256, "Lost connection to file system daemon.\n");
        if (debug > 0)
          errorFrom(err, "read");
        return PMON_CONNECTION;
      }
      if (b == '\n')
        break;
      if (lineLen >= PMON_MAX_LINE)
      {
        line[lineLen] = '\0';
        return unexpectedMessage(PMON_UNEXPECTED);
      }
      line[lineLen++] = char(b);
    }
    line[lineLen] = '\0';
    pmonTrace(*this, 2, "read line %s\n", line);
    if (lineStarts("_error_ ") || lineStarts("_event_ exception "))
      return pmonUnexpected(*this);
    if (!lineStarts("_event_ "))
      return PMON_OK;
  }
}

bool PmonClient::lineIs(const char *text) const
{
  return strcmp(line, text) == 0;
}

bool PmonClient::lineStarts(const char *prefix) const
{
  return strncmp(line, prefix, strlen(prefix)) == 0;
}
