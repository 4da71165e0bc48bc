// The helper service (XService.h).
#include "qx/util/migrate/XService.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"
#include "qx/util/migrate/PDRFileList.h"

namespace {

const char kClientHello[] = "qxmig-clnt:131\n";

void socketError(const char *step, const std::string &detail, int err)
{
  fprintf(stderr, migMsg(202, "Error on socket %1$s(%2$s): %3$s\n"), step, detail.c_str(), strerror(err));
}

std::string labelOf(const sockaddr_in &a)
{
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

void noDelay(int fd)
{
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits on cond for at most a tenth of a second, so that waiters notice
// an interrupt.
void waitBriefly(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += 100 * 1000 * 1000;
  if (until.tv_nsec >= 1000 * 1000 * 1000)
  {
    until.tv_sec++;
    until.tv_nsec -= 1000 * 1000 * 1000;
  }
  const int rc = pthread_cond_timedwait(cond, mutex, &until);
  if (rc != 0 && rc != ETIMEDOUT)
    fprintf(stderr, migMsg(180, "Error on pthread_cond_wait: %s\n"), strerror(rc));
}

struct Connection
{
  XService *service;
  int fd;
  sockaddr_in peer;
};

void *connectionThread(void *arg)
{
  std::unique_ptr<Connection> c(static_cast<Connection *>(arg));
  c->service->serve(c->fd, c->peer);
  return nullptr;
}

void *listenThread(void *arg)
{
  static_cast<XService *>(arg)->acceptLoop();
  return nullptr;
}

void *systemThread(void *arg)
{
  static_cast<XService *>(arg)->runStartCommand();
  return nullptr;
}

bool startDetached(void *(*routine)(void *), void *arg, int number)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int rc = createThreadBlocked(&t, &attr, routine, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fprintf(stderr, migMsg(173, "Error on pthread_create #%d: %s\n"), number, strerror(rc));
  return rc == 0;
}

}  // namespace

XService::~XService()
{
  // The threads use this object: the listening thread is woken and
  // joined, every connection is shut so that its serving thread ends.
  migLock(&mutex);
  closing = true;
  if (listenFd >= 0)
    (void)shutdown(listenFd, SHUT_RDWR);
  for (int fd : connections)
    (void)shutdown(fd, SHUT_RDWR);
  migUnlock(&mutex);
  if (listening)
    (void)pthread_join(listener, nullptr);
  migLock(&mutex);
  while (!connections.empty())
    waitBriefly(&cond, &mutex);
  migUnlock(&mutex);
  if (listenFd >= 0)
    close(listenFd);
}

int XService::allowNodes(const std::string &nodes)
{
  std::string name;
  for (size_t i = 0; i <= nodes.size(); i++)
  {
    const char c = i < nodes.size() ? nodes[i] : ',';
    if (c != ',' && c != ' ' && c != '\t')
    {
      name += c;
      continue;
    }
    if (name.empty())
      continue;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0)
    {
      fprintf(stderr, "qxmigrate: node %s: %s\n", name.c_str(), gai_strerror(rc));
      return ENOENT;
    }
    for (addrinfo *p = res; p != nullptr; p = p->ai_next)
      allowed.insert(reinterpret_cast<sockaddr_in *>(p->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    name.clear();
  }
  return 0;
}

int XService::startListening(uint16_t wanted)
{
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0)
  {
    const int err = errno;
    socketError("creation", "", err);
    return err;
  }
  const int one = 1;
  const linger lg = {1, 0};
  const char *step = nullptr;
  std::string detail;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(wanted);
  socklen_t len = sizeof a;
  if (setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    step = "setsockopt", detail = "SO_REUSEADDR";
  else if (setsockopt(listenFd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    step = "setsockopt", detail = "SO_LINGER";
  else if (bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    step = "bind";
  else if (getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    step = "getsockname";
  else if (listen(listenFd, 128) != 0)
    step = "listen";
  if (step != nullptr)
  {
    const int err = errno;
    socketError(step, detail, err);
    return err;
  }
  port = ntohs(a.sin_port);
  if (const int rc = createThreadBlocked(&listener, nullptr, listenThread, this); rc != 0)
  {
    fprintf(stderr, migMsg(173, "Error on pthread_create #%d: %s\n"), 0, strerror(rc));
    return rc;
  }
  listening = true;
  return 0;
}

void XService::acceptLoop()
{
  for (;;)
  {
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
    {
      const int err = errno;
      migLock(&mutex);
      const bool ending = closing;
      migUnlock(&mutex);
      if (ending)
        return;
      if (err == EINTR || err == ECONNABORTED)
        continue;
      socketError("accept", "", err);
      return;
    }
    // Refused before a byte is read: only the helpers' nodes are served.
    if (peer.sin_family != AF_INET || allowed.count(peer.sin_addr.s_addr) == 0)
    {
      if (migOptions().trace)
        fprintf(stderr, "Xserv: refused call from %s\n", labelOf(peer).c_str());
      close(fd);
      continue;
    }
    migLock(&mutex);
    const bool ending = closing;
    if (!ending)
      connections.insert(fd);
    migUnlock(&mutex);
    if (ending)
    {
      close(fd);
      return;
    }
    auto *c = new Connection{this, fd, peer};
    if (!startDetached(connectionThread, c, -fd))
    {
      forget(fd);
      delete c;
    }
  }
}

std::string XService::helperCommand(const std::string &dsh, const std::string &nodes, const std::string &cmd,
                                    const std::string &host) const
{
  const MigOptions &o = migOptions();
  char tail[96];
  snprintf(tail, sizeof tail, " -x %d -m %d -L %d -d 0%o", port, o.threads, o.verbosityLevel,
           static_cast<unsigned>(o.debugFlags));
  // The prefixes are shell text; the node list and a given host are one
  // word each.  Without -X the shell substitutes the master's host name.
  return dsh + " " + shellQuote(nodes.c_str()) + " " + cmd + " na -X " +
         (host == "`hostname`" ? host : shellQuote(host.c_str())) + tail;
}

void XService::startHelpers(const std::string &dsh, const std::string &nodes, const std::string &cmd,
                            const std::string &host)
{
  command = helperCommand(dsh, nodes, cmd, host);
  migLock(&mutex);
  const bool exhausted = ctx != nullptr && ctx->ended();
  if (!exhausted)
    active++;
  migUnlock(&mutex);
  if (!exhausted && !startDetached(systemThread, this, 0))
    leave();
}

void XService::runStartCommand()
{
  if (migOptions().trace)
    fprintf(stderr, "system_thread: %s\n", command.c_str());
  const int rc = system(command.c_str());
  if (rc != 0)
    fprintf(stderr, migMsg(187, "Error on system(%s): rc=%d\n"), command.c_str(), rc);
  leave();
}

void XService::leave()
{
  migLock(&mutex);
  if (--active == 0)
    pthread_cond_broadcast(&cond);
  migUnlock(&mutex);
}

void XService::attach(ExecutionContext *c)
{
  migLock(&mutex);
  ctx = c;
  pthread_cond_broadcast(&cond);
  migUnlock(&mutex);
}

void XService::detach()
{
  migLock(&mutex);
  ctx = nullptr;
  migUnlock(&mutex);
}

bool XService::waitUntilDrained()
{
  migLock(&mutex);
  // Once no start command and no serving thread is left, no helper will
  // take the rest of the list.
  while (!migInterrupted() && active > 0 && (ctx == nullptr || !ctx->ended()))
    waitBriefly(&cond, &mutex);
  while (!migInterrupted() && active > 0)
    waitBriefly(&cond, &mutex);
  const bool drained = ctx != nullptr && ctx->ended();
  migUnlock(&mutex);
  return drained;
}

int XService::waitForContext(ExecutionContext **ctxP)
{
  migLock(&mutex);
  // No records come when the run ends without an execution (-I test).
  while (ctx == nullptr && !migInterrupted() && !closing)
    waitBriefly(&cond, &mutex);
  *ctxP = ctx;
  migUnlock(&mutex);
  return *ctxP != nullptr ? 0 : EINTR;
}

namespace {

// What one connection's loop ended with.
struct ServeCounts
{
  unsigned served = 0;
  unsigned acked = 0;
};

// One outcome line: 0 taken, 71 for a line of no meaning.
int takeOutcome(const char *line, ServeCounts &n, ExecutionContext &ctx)
{
  if (strcmp(line, "A:\n") == 0)
    n.acked++;
  else if (strcmp(line, "E:\n") == 0)
  {
    n.acked++;
    ctx.countFailed();
  }
  else if (strcmp(line, "G:\n") != 0)
    return kMigBadRecord;
  // More outcomes than records sent would hide failures.
  return n.acked <= n.served ? 0 : kMigBadRecord;
}

}  // namespace

bool XService::greet(WorkFile &in, WorkFile &out, const std::string &label)
{
  char line[kXLineMax + 1];
  if (fgets(line, sizeof line, in.stream()) == nullptr)
  {
    if (migOptions().trace)
      fprintf(stderr, "Xserv: fgets() failed: %s\n", strerror(errno));
    return false;
  }
  if (strcmp(line, kClientHello) != 0)
  {
    fprintf(stderr, migMsg(204, "Error - command client has a wrong version: %s %s"), label.c_str(), line);
    return false;
  }
  if (fprintf(out.stream(), "qxmig-serv:%d:%x:%zu!%s\n", kXProtocolVersion, moveData ? 1u : 0u, root.size(),
              root.c_str()) < 0 ||
      fflush(out.stream()) != 0)
  {
    if (errno != EPIPE)
      socketError("fprintf+fflush", label, errno);
    return false;
  }
  return true;
}

int XService::serveRecords(int fd, WorkFile &in, PDRFileListWriter &out, const std::string &label,
                           ExecutionContext &c, unsigned &served, unsigned &acked, bool &registered)
{
  char line[kXLineMax + 1];
  ServeCounts n;
  int err = 0;
  for (bool ended = false; err == 0;)
  {
    if (fgets(line, sizeof line, in.stream()) == nullptr)
    {
      if (n.acked < n.served)
        socketError("fgets", label, errno != 0 ? errno : EPIPE);
      break;
    }
    if ((err = takeOutcome(line, n, c)) != 0)
    {
      fprintf(stderr, migMsg(205, "Error - unrecognized client response from %s: %s"), label.c_str(), line);
      break;
    }
    if (!registered)
    {
      migLock(&mutex);
      if (!c.ended())
      {
        active++;
        registered = true;
      }
      migUnlock(&mutex);
      if (!registered)
        break;
    }
    if (!ended)
    {
      PdrRecord r;
      const int rc = c.readNext(r);
      if (rc == kMigEndOfList || rc == EINTR)
      {
        ended = true;
        if (shutdown(fd, SHUT_WR) != 0)
        {
          socketError("shutdown", label, errno);
          break;
        }
      }
      else if (rc != 0)
        err = rc;
      else if (out.write(r) != 0)
        err = EPIPE;
      else
        n.served++;
    }
    if (ended && n.acked >= n.served)
      break;
  }
  served = n.served;
  acked = n.acked;
  return err;
}

void XService::serve(int fd, const sockaddr_in &peer)
{
  const std::string label = labelOf(peer);
  if (migOptions().trace)
    fprintf(stderr, "Xserv: call from %s\n", label.c_str());
  noDelay(fd);
  unsigned served = 0;
  unsigned acked = 0;
  bool registered = false;
  ExecutionContext *c = nullptr;
  {
    WorkFile in(fd, label.c_str(), "r", false);
    PDRFileListWriter out(fd, label.c_str(), '\n');
    if (in.isOpen() && out.isOpen() && greet(in, out, label) && waitForContext(&c) == 0)
      if (const int err = serveRecords(fd, in, out, label, *c, served, acked, registered); err != 0)
        fprintf(stderr, migMsg(191, "Error during policy execution (%d)\n"), err);
  }
  // Records sent to a helper that never answered them were not carried
  // out: they count as failed.
  if (c != nullptr && acked < served)
    c->countFailed(served - acked);
  if (migOptions().threadStats)
    fprintf(stderr, "Serving thread for client %s ending. Served:%u Acked:%u\n", label.c_str(), served, acked);
  if (registered)
    leave();
  forget(fd);
}

void XService::forget(int fd)
{
  migLock(&mutex);
  connections.erase(fd);
  close(fd);
  pthread_cond_broadcast(&cond);
  migUnlock(&mutex);
}

namespace {

// The helper's outcome lines, one whole line at a time from every thread.
class clientiRequestReport : public pdrRequestReport
{
 public:
  clientiRequestReport(FILE *out, const std::string &label) : out(out), label(label) {}
  int report(int outcome) override
  {
    migLock(&mutex);
    const char *line = outcome == 0 ? "G:\n" : outcome == -1 ? "E:\n" : "A:\n";
    errno = 0;
    int err = 0;
    if (fputs(line, out) < 0 || fflush(out) != 0)
      err = errno != 0 ? errno : EPIPE;
    migUnlock(&mutex);
    if (err != 0 && err != EPIPE)
      socketError("fputs+fflush", label, err);
    return err;
  }

 private:
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  FILE *out;
  std::string label;
};

int connectToMaster(int *fdP, const char *host, uint16_t port)
{
  *fdP = -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int err = getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr ? ENOENT : 0;
  if (err == 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0)
    err = errno;
  if (res != nullptr)
    freeaddrinfo(res);
  if (err != 0)
  {
    (void)shutdown(fd, SHUT_RDWR);
    close(fd);
    errno = err;
    return err;
  }
  *fdP = fd;
  return 0;
}

// The master's greeting: 0 with the root and flags, else 3111 (its
// fields), 3115 (the path), 3119 (the end of the line).
int readGreeting(FILE *in, std::string &root, unsigned &flags)
{
  char tag[16];
  int version = 0;
  int len = -1;
  if (fscanf(in, "%15[^:]:%d:%x:%d!", tag, &version, &flags, &len) < 4 || len < 0 ||
      static_cast<size_t>(len) > kMigPathMax)
    return 3111;
  root.resize(static_cast<size_t>(len));
  if (len > 0 && fread(root.data(), 1, root.size(), in) != root.size())
    return 3115;
  if (getc(in) != '\n')
    return 3119;
  return 0;
}

}  // namespace

int XService::runClient(const char *host, uint16_t port, bool execute)
{
  int fd = -1;
  const std::string label = std::string(host) + ":" + std::to_string(port);
  if (const int err = connectToMaster(&fd, host, port); err != 0)
  {
    socketError("connect", label, err);
    return err;
  }
  noDelay(fd);
  int rc = 0;
  {
    WorkFile out(fd, label.c_str(), "w", false);
    PDRFileListReader in(fd, label.c_str(), '\n');
    if (!out.isOpen() || !in.isOpen())
      rc = out.isOpen() ? in.errorCode() : out.errorCode();
    else
    {
      if (fputs(kClientHello, out.stream()) < 0 || fflush(out.stream()) != 0)
        socketError("fputs+fflush", label, errno);
      std::string root;
      unsigned flags = 0;
      if (const int g = readGreeting(in.stream(), root, flags); g != 0)
      {
        fprintf(stderr, migMsg(183, "Error parsing work file %s: code %d\n"), label.c_str(), g);
        rc = kMigBadRecord;
      }
      else
      {
        clientiRequestReport report(out.stream(), label);
        ExecutionContext ctx(in);
        pdrExecuteMulti group(migOptions().threads, root.c_str(), ctx, nullptr, (flags & 1) != 0, &report, execute);
        (void)runExecution(group);
      }
    }
  }
  close(fd);
  return rc;
}
