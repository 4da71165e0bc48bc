#include "qx/tasking/linux/kxTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/cxi/ctlFrame.h"

namespace {

constexpr unsigned int kCmdNoOp = 91;

// How long a connection may take to be accepted, and the opening of the
// device to be answered: a host that does not serve the device fails the
// caller instead of holding it for good.
constexpr int kOpenTimeoutMs = 15000;

std::mutex openLock;
std::string devPath;
std::atomic<uint64_t> openGen{0};  // 0: the device is not open
uint64_t genCounter = 0;
void (*lostHandler)(int) = nullptr;

struct ThreadConn
{
  int fd = -1;
  uint64_t gen = 0;
  uint32_t seq = 0;
  int replyFd = -1;
  int32_t tid = 0;  // the thread's id, asked once per connection

  void reset()
  {
    if (fd >= 0)
      close(fd);
    fd = -1;
    gen = 0;
  }
  ~ThreadConn()
  {
    reset();
    if (replyFd >= 0)
      close(replyFd);
  }
};

thread_local ThreadConn conn;

long long nowMs() { return monotonicNs() / 1000000; }

int failWith(int fd, int err)
{
  close(fd);
  errno = err;
  return -1;
}

int connectDevice(const std::string &path)
{
  // Connected without blocking: a host whose queue of waiting clients is
  // full is tried again until the time is up.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path))
    return failWith(fd, ENAMETOOLONG);
  memcpy(sa.sun_path, path.c_str(), path.size());
  long long deadline = nowMs() + kOpenTimeoutMs;
  while (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN || nowMs() >= deadline)
      return failWith(fd, errno == EAGAIN ? ETIMEDOUT : errno);
    struct timespec pauseTs = {0, 10 * 1000000L};
    nanosleep(&pauseTs, nullptr);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return failWith(fd, errno);
  // Tell the host which stack this connection's thread runs on.
  pthread_attr_t attr;
  void *stack = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0)
  {
    pthread_attr_getstack(&attr, &stack, &size);
    pthread_attr_destroy(&attr);
  }
  CtlRequest info = {};
  info.kind = CTL_THREADINFO;
  info.tid = static_cast<int32_t>(syscall(SYS_gettid));
  info.block[0] = reinterpret_cast<uint64_t>(stack);
  info.block[1] = reinterpret_cast<uint64_t>(stack) + size;
  send(fd, &info, sizeof(info), MSG_NOSIGNAL);
  return fd;
}

// This thread's connection for the current opening of the device.
int threadConnection()
{
  uint64_t gen = openGen.load();
  if (gen == 0)
  {
    errno = EBADF;
    return -1;
  }
  if (conn.fd >= 0 && conn.gen == gen)
    return conn.fd;
  conn.reset();
  std::string path;
  {
    std::lock_guard<std::mutex> g(openLock);
    path = devPath;
  }
  int fd = connectDevice(path);
  if (fd < 0)
    return -1;
  conn.fd = fd;
  conn.gen = gen;
  conn.tid = static_cast<int32_t>(syscall(SYS_gettid));
  return fd;
}

int lost(int err)
{
  conn.reset();
  if (lostHandler != nullptr)
    lostHandler(err);
  errno = EIO;
  return -1;
}

// Fills the caller's HiResTime (seconds, nanoseconds).  The caller is this
// process and the argument its own object: it is stored there directly.
// Every wait of a daemon thread reads the clock, and a copy through the
// kernel would add two system calls to each (the clock itself is read
// without one).  A null address fails as a copy to it would.
int timeOfDay(unsigned long arg)
{
  if (arg == 0)
  {
    errno = EFAULT;
    return -1;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint32_t t[2] = {static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
  memcpy(reinterpret_cast<void *>(arg), t, sizeof(t));
  return 0;
}

// The host answers a no-op on a new connection within the time limit:
// the connection got a proxy.  A refused connection is closed by the host
// (ECONNREFUSED); no answer in time gives ETIMEDOUT.
int probe(int fd, uint32_t &seq)
{
  CtlRequest req = {};
  req.kind = CTL_REQUEST;
  req.seq = ++seq;
  req.cmd = kCmdNoOp;
  req.tid = static_cast<int32_t>(syscall(SYS_gettid));
  if (send(fd, &req, sizeof(req), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(req)))
    return errno == EPIPE || errno == ECONNRESET ? ECONNREFUSED : errno;
  long long deadline = nowMs() + kOpenTimeoutMs;
  for (;;)
  {
    long long left = deadline - nowMs();
    if (left <= 0)
      return ETIMEDOUT;
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      continue;
    CtlReply rep;
    ssize_t got = recv(fd, &rep, sizeof(rep), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (got <= 0)
      return ECONNREFUSED;
    if (got == static_cast<ssize_t>(sizeof(rep)) && rep.kind == CTL_REPLY && rep.seq == req.seq)
      return 0;
  }
}

}  // namespace

int ctlOpen(const char *path)
{
  int fd = connectDevice(path);
  if (fd < 0)
    return -1;
  uint32_t seq = 0;
  int err = probe(fd, seq);
  if (err != 0)
    return failWith(fd, err);
  std::lock_guard<std::mutex> g(openLock);
  devPath = path;
  openGen.store(++genCounter);
  conn.reset();
  conn.fd = fd;
  conn.gen = openGen.load();
  conn.seq = seq;
  conn.tid = static_cast<int32_t>(syscall(SYS_gettid));
  return fd;
}

void ctlClose(int)
{
  std::lock_guard<std::mutex> g(openLock);
  openGen.store(0);
  conn.reset();
}

bool ctlIsOpen()
{
  return openGen.load() != 0;
}

void ctlSetLostHandler(void (*fn)(int))
{
  lostHandler = fn;
}

int ctlTakeReplyFd()
{
  int fd = conn.replyFd;
  conn.replyFd = -1;
  return fd;
}

namespace {

// Sends one request on `fd` and waits for its reply.  `shared`: the
// thread's connection of the process's opening, whose loss is reported to
// the lost handler.
int exchange(int fd, uint32_t &seq, unsigned int cmd, unsigned long arg, bool blockArg,
             bool shared, const void *ownBlockP = nullptr)
{
  auto fail = [&](int err) {
    if (shared)
      return lost(err);
    errno = EIO;
    return -1;
  };
  CtlRequest req = {};
  req.kind = CTL_REQUEST;
  req.seq = ++seq;
  req.cmd = cmd;
  req.arg = arg;
  req.tid = shared && conn.tid != 0 ? conn.tid : static_cast<int32_t>(syscall(SYS_gettid));
  if (ownBlockP != nullptr)
  {
    req.flags |= CTL_REQ_BLOCK_FORM | CTL_REQ_BLOCK_PREFETCHED;
    memcpy(req.block, ownBlockP, sizeof(req.block));
  }
  else if (blockArg)
  {
    req.flags |= CTL_REQ_BLOCK_FORM;
    // Read the block through the kernel so that a bad address is reported
    // by the host as a failed copy instead of faulting here.
    struct iovec l = {req.block, sizeof(req.block)};
    struct iovec r = {reinterpret_cast<void *>(arg), sizeof(req.block)};
    if (process_vm_readv(getpid(), &l, 1, &r, 1, 0) == static_cast<ssize_t>(sizeof(req.block)))
      req.flags |= CTL_REQ_BLOCK_PREFETCHED;
    errno = 0;
  }
  while (send(fd, &req, sizeof(req), MSG_NOSIGNAL) < 0)
  {
    if (errno != EINTR)
      return fail(errno);
  }

  for (;;)
  {
    CtlReply rep;
    char cbuf[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {&rep, sizeof(rep)};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof(cbuf);
    ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
    {
      errno = 0;
      CtlRequest intr = {};
      intr.kind = CTL_INTERRUPT;
      intr.seq = req.seq;
      send(fd, &intr, sizeof(intr), MSG_NOSIGNAL);
      continue;
    }
    if (n <= 0)
      return fail(n == 0 ? ECONNRESET : errno);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      {
        if (conn.replyFd >= 0)
          close(conn.replyFd);
        memcpy(&conn.replyFd, CMSG_DATA(c), sizeof(int));
      }
    if (n != static_cast<ssize_t>(sizeof(rep)) || rep.kind != CTL_REPLY || rep.seq != req.seq)
      continue;  // not the answer to this request
    if (rep.err != 0)
      errno = rep.err;
    return static_cast<int>(rep.result);
  }
}

}  // namespace

int ctlIoctl(int, unsigned int cmd, unsigned long arg, bool blockArg)
{
  if (cmd == CTL_CMD_TIME_OF_DAY)
    return timeOfDay(arg);
  int fd = threadConnection();
  if (fd < 0)
    return errno == EBADF ? -1 : lost(errno);  // open, but the host takes no connection
  return exchange(fd, conn.seq, cmd, arg, blockArg, true);
}

int ctlIoctlOwnBlock(int, unsigned int cmd, const void *blockP)
{
  int fd = threadConnection();
  if (fd < 0)
    return errno == EBADF ? -1 : lost(errno);
  return exchange(fd, conn.seq, cmd, reinterpret_cast<unsigned long>(blockP), true, true, blockP);
}

int ctlOpenPrivate(const char *path)
{
  return connectDevice(path);
}

int ctlIoctlPrivate(int fd, unsigned int cmd, unsigned long arg, bool blockArg)
{
  if (cmd == CTL_CMD_TIME_OF_DAY)
    return timeOfDay(arg);
  // A private connection carries one call at a time.
  uint32_t seq = 0;
  return exchange(fd, seq, cmd, arg, blockArg, false);
}

void ctlClosePrivate(int fd)
{
  if (fd >= 0)
    close(fd);
}
