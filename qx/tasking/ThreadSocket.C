// Socket I/O of daemon threads with time-outs (see ThreadSocket.h).
//
// Lives in the run-time library, beside the trigger points it uses;
// the rest of Thread is in the tasking library.
#include "qx/tasking/ThreadSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Thread.h"

int32_t maxSockWriteRetries = 10000;
HiResTime sockWriteRetryDelay(0, 500000);

TriggerPoint resetOnSocketWrite("resetOnSocketWrite", "Simulate ECONNRESET error on socket write");

namespace {

ssize_t hostSend(int fd, const void *buf, size_t len, int flags)
{
  return ::send(fd, buf, len, flags);
}

ssize_t hostSendmsg(int fd, const struct msghdr *msgP, int flags)
{
  return ::sendmsg(fd, msgP, flags);
}

ssize_t hostRecv(int fd, void *buf, size_t len, int flags)
{
  return ::recv(fd, buf, len, flags);
}

int hostConnect(int fd, const struct sockaddr *addrP, socklen_t len)
{
  return ::connect(fd, addrP, len);
}

// A broken connection is reported as an error; the signal the host would
// also raise is suppressed.
const int SendFlags = MSG_NOSIGNAL;

bool hasTimeout(const HiResTime *timeoutP)
{
  return timeoutP != nullptr && *timeoutP != *HiResTime::neverP;
}

// A send that went through, as the reset trigger point sees it: when the
// point goes off the data is gone but the send counts as having sent
// nothing.
ssize_t afterSend(ssize_t n)
{
  return resetOnSocketWrite.goesOff() ? 0 : n;
}

// What a failed send of Thread::write or Thread::writev does next: E_OK to
// send again, or the Errno that ends the operation.  A poll that ends a
// send with a time-out gives its own result; write reports it as 78.
// `sinceProgressP` counts the pauses since the last send that made
// progress; `retriesP` (when given) every pause.
[[nodiscard]] Errno afterFailedSend(int sock, Errno err, int *sinceProgressP, int *retriesP, HiResTime *timeoutP)
{
  if (err == E_INTR)
    return E_OK;
  if (err == E_AGAIN || err == E_WOULDBLOCK)
  {
    // Without a time-out a poll failure is left to the next send, which
    // reports the connection's own error.
    Errno pollErr = Thread::poll(sock, POLLOUT, timeoutP);
    return hasTimeout(timeoutP) ? pollErr : E_OK;
  }
  if (err == E_NOMEM || err == E_NOBUFS)
  {
    if (*sinceProgressP >= maxSockWriteRetries)
      return err;
    Thread::delayFor(sockWriteRetryDelay, WaitKernelMbufs, "waiting for kernel mbufs");
    (*sinceProgressP)++;
    if (retriesP != nullptr)
      (*retriesP)++;
    return E_OK;
  }
  return err;
}

// The peer's IPv4 address for the connect messages.
IpAddr peerAddr(const struct sockaddr *addrP, int addrLen)
{
  if (addrP == nullptr || addrLen < static_cast<int>(sizeof(sockaddr_in)) ||
      addrP->sa_family != AF_INET)
    return IpAddr();
  return IpAddr(reinterpret_cast<const sockaddr_in *>(addrP)->sin_addr.s_addr);
}

// Prints a failed connect: an Errno is the system's own number, so it is
// turned into the host's before the host's error text is looked up.
void printConnectFailure(int set, int num, const char *defaultText, const struct sockaddr *addrP,
                         int addrLen, Errno err)
{
  char ipBuf[IPADDR_STRLEN];
  char textBuf[128];
  const char *text = strerror_r(KovaToSystemErrno(err), textBuf, sizeof(textBuf));
  consprintf(stderr, CatGets(set, num, defaultText), IpAddr::tostring(peerAddr(addrP, addrLen), ipBuf),
             text);
}

}  // namespace

ThreadSocketPlatform threadSocketPlatform = {hostSend, hostSendmsg, hostRecv, hostConnect};

int Thread::socket(int family, int type, int protocol)
{
  int fd = ::socket(family, type, protocol);
  if (fd < 0)
    return fd;
  int on = 1;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0 || ioctl(fd, FIONBIO, &on) < 0)
  {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int Thread::read(int sock, void *bufP, int len, HiResTime *timeoutP, Errno *errP)
{
  char *p = static_cast<char *>(bufP);
  int got = 0;
  Errno err = E_OK;
  while (got < len)
  {
    err = select(sock, 1, timeoutP);
    if (err != E_OK)
    {
      got = -1;
      break;
    }
    ssize_t n = threadSocketPlatform.recv(sock, p + got, size_t(len - got), 0);
    if (n > 0)
    {
      got += static_cast<int>(n);
      continue;
    }
    if (n == 0)
      break;  // the peer closed: what arrived so far
    Errno e = KovaErrno(errno);
    if (e == E_INTR || e == E_AGAIN || e == E_WOULDBLOCK)
      continue;
    err = e;
    got = -1;
    break;
  }
  if (errP != nullptr)
    *errP = err;
  return got;
}

int Thread::write(int sock, const void *dataP, int len, int *retriesP, HiResTime *timeoutP,
                  Errno *errP)
{
  const char *p = static_cast<const char *>(dataP);
  int sent = 0;
  int sinceProgress = 0;
  Errno err = E_OK;
  while (sent < len)
  {
    ssize_t n = afterSend(threadSocketPlatform.send(sock, p + sent, size_t(len - sent), SendFlags));
    if (n > 0)
    {
      sent += static_cast<int>(n);
      sinceProgress = 0;
      continue;
    }
    if (n == 0)
    {
      err = E_CONNRESET;
      break;
    }
    Errno sendErr = KovaErrno(errno);
    err = afterFailedSend(sock, sendErr, &sinceProgress, retriesP, timeoutP);
    if (err != E_OK)
    {
      if (sendErr == E_AGAIN || sendErr == E_WOULDBLOCK)
        err = E_TIMEDOUT;
      break;
    }
  }
  if (errP != nullptr)
    *errP = err;
  return err == E_OK ? len : -1;
}

Errno Thread::writev(int sock, const struct iovec *iovP, int iovCount, int *retriesP,
                     HiResTime *timeoutP)
{
  LOGASSERT_RC(iovCount >= 0, iovCount, sock);
  struct iovec ownIov[MAX_QXC_IOVCOUNT];
  struct msghdr msg = {};
  msg.msg_iov = const_cast<struct iovec *>(iovP);
  msg.msg_iovlen = size_t(iovCount);
  bool ownCopy = false;
  int sinceProgress = 0;
  for (;;)
  {
    // Empty leading pieces are nothing to send; a message of nothing but
    // empty pieces is sent at once, not reported as a reset.
    while (msg.msg_iovlen > 0 && msg.msg_iov[0].iov_len == 0)
    {
      msg.msg_iov++;
      msg.msg_iovlen--;
    }
    if (msg.msg_iovlen == 0)
      return E_OK;

    ssize_t n = afterSend(threadSocketPlatform.sendmsg(sock, &msg, SendFlags));
    if (n == 0)
      return E_CONNRESET;
    if (n < 0)
    {
      Errno err = afterFailedSend(sock, KovaErrno(errno), &sinceProgress, retriesP, timeoutP);
      if (err != E_OK)
        return err;
      continue;
    }

    sinceProgress = 0;
    size_t left = size_t(n);
    while (msg.msg_iovlen > 0 && msg.msg_iov[0].iov_len <= left)
    {
      left -= msg.msg_iov[0].iov_len;
      msg.msg_iov++;
      msg.msg_iovlen--;
    }
    if (left > 0)
    {
      // The caller's array stays as it was: the pieces still to send are
      // copied once and the copy is advanced.
      if (!ownCopy)
      {
        LOGASSERT_TEXT(msg.msg_iovlen <= size_t(MAX_QXC_IOVCOUNT), "msg.msg_iovlen <= MAX_QXC_IOVCOUNT");
        memcpy(ownIov, msg.msg_iov, msg.msg_iovlen * sizeof(struct iovec));
        msg.msg_iov = ownIov;
        ownCopy = true;
      }
      LOGASSERT_TEXT(msg.msg_iovlen > 0, "msg.msg_iovlen > 0");
      msg.msg_iov[0].iov_base = static_cast<char *>(msg.msg_iov[0].iov_base) + left;
      msg.msg_iov[0].iov_len -= left;
    }
  }
}

Errno Thread::connect(int sock, const struct sockaddr *addrP, int addrLen, unsigned print,
                      HiResTime *timeoutP)
{
  Errno err;
  for (;;)
  {
    if (threadSocketPlatform.connect(sock, addrP, socklen_t(addrLen)) == 0)
      return E_OK;
    err = KovaErrno(errno);
    if (err != E_INTR)
      break;
  }
  if (err == E_ISCONN)
    return E_OK;
  if (err == E_INPROGRESS)
  {
    Errno pollErr = poll(sock, POLLOUT, timeoutP);
    if (pollErr != E_OK && pollErr != E_POLL_ERROR && print != 0)
      printConnectFailure(18, 34, "Connect progress select failed to %s: %s\n", addrP, addrLen,
                          pollErr);
    return pollErr;
  }
  if (print != 0)
    printConnectFailure(18, 32, "Connect failed to %s: %s\n", addrP, addrLen, err);
  return err;
}

int Thread::coAccept(int sock, struct sockaddr *addrP, socklen_t *addrLenP)
{
  (void)select(sock, 1, nullptr);
  // Non-blocking like every daemon socket: this host's accept does not
  // pass the listening socket's mode on.
  return accept4(sock, addrP, addrLenP, SOCK_CLOEXEC | SOCK_NONBLOCK);
}
