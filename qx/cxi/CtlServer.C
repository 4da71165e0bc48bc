#include "qx/cxi/CtlServer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "qx/cxi/Context.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/ctlFrame.h"

namespace cxi {

namespace {

// Every connection holds a proxy thread on a low stack until it ends.
// Connections together leave kKernelStacks of the stacks to the host's
// kernel threads.  Unprivileged users together get at most
// kUnprivilegedConnections and each of them at most kUserConnections, so
// that no such user can take the device from the daemon and root.
constexpr int kKernelStacks = 64;
constexpr int kMaxConnections = static_cast<int>(kStackAreaSize / kStackSize) - kKernelStacks;
constexpr int kUserConnections = 64;
constexpr int kUnprivilegedConnections = 256;
static_assert(kUnprivilegedConnections < kMaxConnections / 2);

// Connections held: all, per user and by unprivileged users together.
std::mutex limitLock;
int connections = 0;
std::map<uid_t, int> userConnections;
int unprivilegedConnections = 0;
std::atomic<unsigned long> refusedCount{0};

// Takes a connection slot for `uid`; false when a limit is reached.
bool takeSlot(uid_t uid)
{
  std::lock_guard<std::mutex> g(limitLock);
  if (connections >= kMaxConnections)
    return false;
  if (uid != 0)
  {
    auto it = userConnections.find(uid);
    int mine = it == userConnections.end() ? 0 : it->second;
    if (mine >= kUserConnections || unprivilegedConnections >= kUnprivilegedConnections)
      return false;
    userConnections[uid] = mine + 1;
    unprivilegedConnections++;
  }
  connections++;
  return true;
}

void giveSlot(uid_t uid)
{
  std::lock_guard<std::mutex> g(limitLock);
  connections--;
  if (uid == 0)
    return;
  auto it = userConnections.find(uid);
  if (it != userConnections.end() && --it->second <= 0)
    userConnections.erase(it);
  unprivilegedConnections--;
}

// A connection's frames are read by its proxy thread while it has no call
// to run: the request goes from the client straight to the thread that
// runs it.  While a call sleeps, the reader thread watches the socket
// instead, for interrupt frames and for the client's end; at other times
// the reader sees only the end (the socket is in its wait set without
// events).
struct Connection
{
  int fd = -1;
  // Its key in the wait set and the table: never used again, unlike the
  // descriptor, so that an event taken from the wait set just before the
  // connection ended cannot be applied to the next one given that number.
  uint64_t id = 0;
  Context ctx;
  std::mutex lock;
  bool proxyReads = false;  // the proxy waits for the next frame itself
  bool havePending = false;
  CtlRequest pending = {};
  // An interrupt that came while the request still waited for the proxy:
  // its wait must end at once, as a signal pending at sleep time does.
  bool pendingInterrupted = false;
  bool busy = false;  // a request is being run
  uint32_t busySeq = 0;
  bool closed = false;
  uint64_t stackLow = 0;   // the caller thread's stack, from its info frame
  uint64_t stackHigh = 0;

  ~Connection()
  {
    if (fd >= 0)
      close(fd);
    freeThreadId(ctx.tid);
    giveSlot(ctx.uid);
  }
};

int listenFd = -1;
int epfd = -1;
// A descriptor kept in reserve: when the host has none left, it is given up
// for a moment to take a waiting client off the queue and close it, so the
// client is answered and the listening socket does not stay readable.
int spareFd = -1;
// Set while the listening socket is out of the wait set because not even
// that worked; it goes back in after a pause, at acceptResume.
bool acceptPaused = false;
std::chrono::steady_clock::time_point acceptResume;
constexpr std::chrono::milliseconds kAcceptPause{100};
std::mutex connLock;
std::map<uint64_t, std::shared_ptr<Connection>> conns;  // id -> connection
uint64_t lastConnectionId = 0;                           // the listening socket's key is 0
std::atomic<int> clientCount{0};

void dropConnection(Connection &c);

void sendReply(Connection &c, uint32_t seq, int64_t result, int err, int fd = -1)
{
  CtlReply r = {CTL_REPLY, seq, result, err, fd >= 0 ? CTL_REPLY_FD : 0u};
  struct iovec iov = {&r, sizeof(r)};
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  char cbuf[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0)
  {
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof(cbuf);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  }
  // SEQPACKET sends are atomic; a dead peer just fails, and so does a
  // client that lets its answers pile up: nobody waits for it.
  sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether the reader watches a connection's socket for frames.  The end
// of the client is reported either way.
void watchSocket(const Connection &c, bool on)
{
  struct epoll_event ev = {};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP) : 0u;
  ev.data.u64 = c.id;
  epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
}

// A call of the connection is about to sleep: from now on its interrupt
// frames must be read while it sleeps.
void watchWhileSleeping(void *arg)
{
  watchSocket(*static_cast<Connection *>(arg), true);
}

// Takes one frame of `n` bytes (more than a frame: too long), by the
// reader or the proxy; the connection's lock held.
void takeFrame(Connection &c, const char *buf, ssize_t n)
{
  uint32_t kind = 0, seq = 0;
  if (n >= 8)
  {
    memcpy(&kind, buf, 4);
    memcpy(&seq, buf + 4, 4);
  }
  if (kind == CTL_THREADINFO && n == static_cast<ssize_t>(sizeof(CtlRequest)))
  {
    CtlRequest info;
    memcpy(&info, buf, sizeof(info));
    c.stackLow = info.block[0];
    c.stackHigh = info.block[1];
    return;
  }
  if (kind == CTL_INTERRUPT && n >= 8)
  {
    if (c.busy && c.busySeq == seq)
      c.ctx.interrupt();
    else if (c.havePending && c.pending.seq == seq)
      c.pendingInterrupted = true;
    return;
  }
  if (kind != CTL_REQUEST || n != static_cast<ssize_t>(sizeof(CtlRequest)))
  {
    sendReply(c, seq, -1, EINVAL);
    return;
  }
  if (c.busy || c.havePending)
  {
    // One call at a time per connection.
    sendReply(c, seq, -1, EBUSY);
    return;
  }
  memcpy(&c.pending, buf, sizeof(CtlRequest));
  c.havePending = true;
  c.pendingInterrupted = false;
}

// The proxy waits for the connection's next frame and takes it; false when
// the client is gone.  The socket blocks (everything else on it is sent
// or read with MSG_DONTWAIT): one system call per frame.
bool proxyRead(Connection &c)
{
  // One byte more than the largest frame, so that an over-long frame is
  // seen as such (MSG_TRUNC gives its real length).
  char buf[sizeof(CtlRequest) + 1];
  for (;;)
  {
    ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_TRUNC);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    std::lock_guard<std::mutex> g(c.lock);
    takeFrame(c, buf, n);
    return true;
  }
}

void runRequest(Connection &c, const CtlRequest &req)
{
  Context &ctx = c.ctx;
  ctx.watchInterrupts = watchWhileSleeping;
  ctx.watchArg = &c;
  ctx.watching = false;
  ctx.err = 0;
  ctx.replyFd = -1;
  ctx.haveBlock = (req.flags & CTL_REQ_BLOCK_PREFETCHED) != 0;
  ctx.blockAddr = req.arg;
  memcpy(ctx.block, req.block, sizeof(ctx.block));
  setCurrent(&ctx);
  int64_t result = -1;
  if (!moduleManager().ioctl(req.cmd, req.arg, (req.flags & CTL_REQ_BLOCK_FORM) != 0, result))
  {
    // No module behind the device.
    result = -1;
    ctx.err = ENODEV;
  }
  setCurrent(nullptr);
  if (ctx.watching)
    watchSocket(c, false);
  {
    // Idle again before the reply goes out: the caller may send its next
    // request the moment it has the answer.
    std::lock_guard<std::mutex> g(c.lock);
    c.busy = false;
  }
  sendReply(c, req.seq, result, ctx.err, ctx.replyFd);
}

void *proxyMain(void *p)
{
  std::shared_ptr<Connection> c(*static_cast<std::shared_ptr<Connection> *>(p));
  delete static_cast<std::shared_ptr<Connection> *>(p);
  for (;;)
  {
    CtlRequest req;
    {
      std::unique_lock<std::mutex> g(c->lock);
      if (!c->havePending && !c->closed)
      {
        // Nothing to run: the next frame is read here.  A frame the
        // reader took meanwhile is pending by now.
        c->proxyReads = true;
        g.unlock();
        bool alive = proxyRead(*c);
        g.lock();
        c->proxyReads = false;
        if (!alive)
        {
          g.unlock();
          dropConnection(*c);
          break;
        }
        continue;
      }
      if (!c->havePending)
        break;
      req = c->pending;
      c->havePending = false;
      c->busy = true;
      c->busySeq = req.seq;
      c->ctx.interrupted.store(c->pendingInterrupted);
      c->pendingInterrupted = false;
    }
    runRequest(*c, req);
  }
  clientCount--;
  return nullptr;
}

// The caller holds a reference to `c`: its descriptor is still open.
void dropConnection(Connection &c)
{
  {
    std::lock_guard<std::mutex> g(connLock);
    if (conns.erase(c.id) == 0)
      return;
  }
  epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
  std::lock_guard<std::mutex> g(c.lock);
  c.closed = true;
  // A client gone in the middle of a call must not leave it sleeping.
  if (c.busy)
    c.ctx.interrupt();
}

// A client that gets no proxy is closed at once: it sees the end of the
// connection instead of waiting for answers that never come.
void refuse(int fd, pid_t pid, uid_t uid, const char *why)
{
  close(fd);
  unsigned long n = ++refusedCount;
  // The first refusal of a flood and then every thousandth.
  if (n == 1 || n % 1000 == 0)
    hostLog("control device: refused client %d (uid %d): %s (%lu refused)", static_cast<int>(pid),
            static_cast<int>(uid), why, n);
}

void pauseAccepting(bool pause)
{
  struct epoll_event ev = {};
  ev.events = pause ? 0u : static_cast<uint32_t>(EPOLLIN);
  ev.data.u64 = 0;  // the listening socket
  epoll_ctl(epfd, EPOLL_CTL_MOD, listenFd, &ev);
  acceptPaused = pause;
  acceptResume = std::chrono::steady_clock::now() + kAcceptPause;
}

// How long the reader may wait for events: for good, or until accepting
// resumes.
int readerTimeoutMs()
{
  if (!acceptPaused)
    return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(acceptResume -
                                                                    std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
}

// The host is out of descriptors (or memory for one): close the oldest
// waiting client through the spare descriptor, or stop watching the
// listening socket for a moment when even that fails.
void acceptWithoutDescriptors()
{
  if (spareFd >= 0)
  {
    close(spareFd);
    spareFd = -1;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    bool noneWaiting = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (fd >= 0)
      refuse(fd, 0, 0, "the host has no descriptors left");
    spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if ((fd >= 0 || noneWaiting) && spareFd >= 0)
      return;
  }
  pauseAccepting(true);
}

void acceptOne()
{
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0)
  {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      acceptWithoutDescriptors();
    return;
  }
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
  {
    close(fd);
    return;
  }
  if (!takeSlot(cred.uid))
  {
    refuse(fd, cred.pid, cred.uid, "connection limit reached");
    return;
  }
  // From here the connection owns the descriptor, the thread id and the
  // slot, and gives them back when it ends.
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  c->ctx.pid = cred.pid;
  c->ctx.uid = cred.uid;
  c->ctx.gid = cred.gid;
  c->ctx.kernel = false;
  c->ctx.tid = allocThreadId();
  {
    std::lock_guard<std::mutex> g(connLock);
    c->id = ++lastConnectionId;
    conns[c->id] = c;
  }
  // The proxy reads the frames and sees the client's end; the reader
  // watches the socket only while a call sleeps (a wait-set entry without
  // events reports nothing).  In the wait set before the proxy starts,
  // which may ask the reader to watch the socket at once.
  struct epoll_event ev = {};
  ev.events = 0;
  ev.data.u64 = c->id;
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  clientCount++;
  auto *arg = new std::shared_ptr<Connection>(c);
  if (!startLowThread(proxyMain, arg))
  {
    delete arg;
    clientCount--;
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    {
      std::lock_guard<std::mutex> g(connLock);
      conns.erase(c->id);
    }
    c->fd = -1;
    c.reset();
    refuse(fd, cred.pid, cred.uid, "no stack for a proxy");
    return;
  }
}

// Reads every frame that is waiting on one connection.
void readFrames(uint64_t id, uint32_t events)
{
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> g(connLock);
    auto it = conns.find(id);
    if (it == conns.end())
      return;
    c = it->second;
  }
  int fd = c->fd;
  for (;;)
  {
    // Read under the lock: a proxy that waits for frames itself gets them
    // all, and a frame taken here is pending before the proxy looks.
    std::unique_lock<std::mutex> g(c->lock);
    if (c->proxyReads)
      break;
    char buf[sizeof(CtlRequest) + 1];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    if (n <= 0)
    {
      g.unlock();
      dropConnection(*c);
      return;
    }
    takeFrame(*c, buf, n);
  }
  if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))
    dropConnection(*c);
}

void *readerMain(void *)
{
  for (;;)
  {
    struct epoll_event ev[64];
    int n = epoll_wait(epfd, ev, 64, readerTimeoutMs());
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      hostLog("control device: epoll_wait: %s", strerror(errno));
      return nullptr;
    }
    if (acceptPaused && std::chrono::steady_clock::now() >= acceptResume)
    {
      // Descriptors may be free again: try the waiting clients anew.
      if (spareFd < 0)
        spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      pauseAccepting(false);
    }
    for (int i = 0; i < n; i++)
    {
      if (ev[i].data.u64 == 0)
        acceptOne();
      else
        readFrames(ev[i].data.u64, ev[i].events);
    }
  }
}

}  // namespace

bool ctlServerStart(const std::string &path)
{
  listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0)
    return false;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path))
    return false;
  strcpy(sa.sun_path, path.c_str());
  unlink(path.c_str());
  if (bind(listenFd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    hostLog("cannot bind %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  // Any user may open the device; each command checks its caller.
  chmod(path.c_str(), 0666);
  if (listen(listenFd, 128) != 0)
    return false;
  epfd = epoll_create1(EPOLL_CLOEXEC);
  spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the listening socket
  epoll_ctl(epfd, EPOLL_CTL_ADD, listenFd, &ev);
  pthread_t t;
  if (pthread_create(&t, nullptr, readerMain, nullptr) != 0)
    return false;
  pthread_detach(t);
  return true;
}

int ctlClients()
{
  return clientCount.load();
}

unsigned long ctlRefused()
{
  return refusedCount.load();
}

int ctlStackAddrToThreadId(pid_t pid, uint64_t addr, int *tidP)
{
  std::lock_guard<std::mutex> g(connLock);
  for (auto &[fd, c] : conns)
  {
    std::lock_guard<std::mutex> cg(c->lock);
    if (c->ctx.pid == pid && addr >= c->stackLow && addr < c->stackHigh)
    {
      *tidP = c->ctx.tid;
      return 0;
    }
  }
  return ENOENT;
}

}  // namespace cxi
