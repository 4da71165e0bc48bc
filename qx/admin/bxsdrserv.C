// bxsdrserv: the configuration repository's stand-alone server, for nodes
// where the daemon does not serve it.  The launching process ends once the
// server listens (status 128) or has failed (its error status); the server
// runs on as a daemon in a session of its own, with its log file as its
// output, until SIGTERM.
//
//   bxsdrserv <serverPort> <connTimeout> <maxThreads> <logFile>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "qx/admin/SdrServPool.h"
#include "qx/admin/sdrProto.h"
#include "qx/admin/sdrServ.h"

namespace {

const char *const kProg = "bxsdrserv";
const char *const kPidFile = "/var/brix/gen/bxsdrservPid";
const char *const kWorkDir = "/var/brix/gen";
const int kStarted = 128;
const int kNoReport = 147;
const int kPollFailure = 144;

struct Settings
{
  int port = 0;
  int timeoutMs = 0;
  int maxThreads = 0;
  const char *logFile = nullptr;
};

int startPipe[2] = {-1, -1};
bool isServer = false;
bool reportPending = false;  // the server has not written its status yet
volatile sig_atomic_t pidFileCreated = 0;
int wakeFds[2] = {-1, -1};
SdrServPool pool;

// One log line: the local time in brackets, the text and a newline, in
// one write (workers log too).
int logLine(const char *format, ...)
{
  char when[64] = "";
  time_t now = time(nullptr);
  ctime_r(&now, when);
  when[strcspn(when, "\n")] = '\0';
  char line[1200];
  int n = snprintf(line, sizeof line, "[%s] ", when);
  va_list ap;
  va_start(ap, format);
  vsnprintf(line + n, sizeof line - n - 1, format, ap);
  va_end(ap);
  size_t len = strlen(line);
  line[len++] = '\n';
  ssize_t w = write(STDERR_FILENO, line, len);
  (void)w;
  return 0;
}

void closeStartPipe()
{
  for (int &fd : startPipe)
    if (fd >= 0)
    {
      close(fd);
      fd = -1;
    }
  reportPending = false;
}

[[noreturn]] void fatal(const char *what, int status)
{
  logLine("%s: Fatal error: %s", kProg, what);
  if (pidFileCreated)
    unlink(kPidFile);
  if (isServer && reportPending && startPipe[1] >= 0)
  {
    ssize_t w = write(startPipe[1], &status, sizeof status);
    (void)w;
  }
  closeStartPipe();
  exit(status);
}

[[noreturn]] void fatalErrno(const char *what)
{
  fatal(what, convertErrno(errno));
}

[[noreturn]] void usageExit(const char *complaint, const char *arg)
{
  if (complaint != nullptr)
    fprintf(stderr, "%s: %s: %s\n", kProg, complaint, arg);
  fprintf(stderr, "Usage: %s <serverPort> <connTimeout> <maxThreads> <logFile>\n", kProg);
  exit(EINVAL);
}

// A decimal number with nothing after it, in [lo, hi].
bool number(const char *text, long lo, long hi, long *vP)
{
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
    return false;
  *vP = v;
  return true;
}

Settings parseArgs(int argc, char **argv)
{
  if (argc != 5)
    usageExit(nullptr, nullptr);
  Settings s;
  long v = 0;
  // A port is 16 bits: a larger number is refused, not cut to its low bits.
  if (!number(argv[1], 1, 65535, &v))
    usageExit("Invalid port number", argv[1]);
  s.port = static_cast<int>(v);
  if (!number(argv[2], 1, 3600, &v))
    usageExit("Invalid timeout", argv[2]);
  s.timeoutMs = static_cast<int>(v * 1000);
  if (!number(argv[3], 1, 4096, &v))
    usageExit("Invalid worker thread limit", argv[3]);
  s.maxThreads = static_cast<int>(v);
  s.logFile = argv[4];
  return s;
}

// The launching process: the server's status from the start pipe.
[[noreturn]] void launcherWait()
{
  close(startPipe[1]);
  struct pollfd p = {startPipe[0], POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, -1)) < 0 && errno == EINTR)
    ;
  int status = 0;
  if (rc != 1 || read(startPipe[0], &status, sizeof status) != static_cast<ssize_t>(sizeof status))
    exit(kNoReport);
  exit(status);
}

void daemonize()
{
  if (pipe(startPipe) != 0)
    fatalErrno("pipe() failed");
  pid_t pid = fork();
  if (pid < 0)
    fatalErrno("fork() failed");
  if (pid > 0)
    launcherWait();
  pid = fork();
  if (pid < 0)
    fatalErrno("fork() failed");
  if (pid > 0)
  {
    closeStartPipe();
    exit(0);
  }
  isServer = true;
  reportPending = true;
  close(startPipe[0]);
  startPipe[0] = -1;
  if (setsid() < 0)
    logLine("%s: setsid() failed, errno %d", kProg, errno);
}

// Only the byte: the loop does the rest.  A full pair already holds one.
void onTerm(int)
{
  int saved = errno;
  char b = 1;
  if (send(wakeFds[0], &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1 && errno != EAGAIN)
  {
    int e = errno;
    if (pidFileCreated && unlink(kPidFile) != 0)
    {
      static const char msg[] = "bxsdrserv: Fatal error: unable to delete the PID file\n";
      ssize_t w = write(STDERR_FILENO, msg, sizeof msg - 1);
      (void)w;
    }
    _exit(e);
  }
  errno = saved;
}

void setUpProcess(const Settings &s)
{
  int rc = pool.init(s.maxThreads, logLine);
  if (rc != 0)
    fatal("pthread initialization", convertErrno(rc));
  struct sigaction ign = {}, term = {};
  ign.sa_handler = SIG_IGN;
  term.sa_handler = onTerm;
  sigemptyset(&term.sa_mask);
  if (sigaction(SIGPIPE, &ign, nullptr) != 0 || sigaction(SIGTERM, &term, nullptr) != 0)
    fatalErrno("sigaction() failed");
  sdrIoTimeoutMs = s.timeoutMs;
  rc = initSdrServ(SdrServPool::lockState, SdrServPool::unlockState, printf, s.port, s.timeoutMs);
  if (rc != 0)
    fatal("initialization failed", rc);
  if (chdir(kWorkDir) != 0)
    logLine("%s: chdir %s failed, errno %d", kProg, kWorkDir, errno);
  close(STDIN_FILENO);
  int fd = open(s.logFile, O_CREAT | O_APPEND | O_WRONLY | O_SYNC, 0640);
  if (fd < 0)
    fatalErrno("open(bxsdrservLog, O_CREAT | O_APPEND | O_WRONLY | O_SYNC) failed");
  fflush(stdout);
  if (dup2(fd, STDOUT_FILENO) < 0)
    fatalErrno("dup2(fd, 1) failed");
  if (dup2(fd, STDERR_FILENO) < 0)
    fatalErrno("dup2(fd, 2) failed");
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

int listenOn(int port)
{
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0)
    fatalErrno("socket creation failed");
  int on = 1;
  if (setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    fatalErrno("setsockopt SO_REUSEADDR failed");
  struct linger lg = {1, 0};
  if (setsockopt(ls, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    fatalErrno("setsockopt SO_LINGER failed");
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(ls, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0)
    fatalErrno("socket bind failed");
  if (listen(ls, 128) != 0)
    fatalErrno("socket listen failed");
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeFds) != 0)
    fatalErrno("socket creation failed");
  return ls;
}

void writePidFile()
{
  int fd = open(kPidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    fatalErrno("unable to open the pid file");
  pidFileCreated = 1;
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  bool ok = write(fd, text, n) == n;
  int e = errno;
  if (close(fd) != 0 || !ok)
  {
    errno = ok ? errno : e;
    fatalErrno("unable to write the pid file");
  }
}

void reportStarted()
{
  int status = kStarted;
  if (write(startPipe[1], &status, sizeof status) != static_cast<ssize_t>(sizeof status))
    fatalErrno("pipe write() failed");
  closeStartPipe();
}

// Until SIGTERM: connections to the workers.
void serverLoop(int ls)
{
  for (;;)
  {
    struct pollfd p[2] = {{wakeFds[1], POLLIN, 0}, {ls, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0 && errno == EINTR)
      break;
    if (rc < 0)
      fatalErrno("socket poll() failed");
    if (((p[0].revents | p[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) != 0)
      fatal("socket poll() failed", kPollFailure);
    if ((p[0].revents & POLLIN) != 0)
      break;
    if ((p[1].revents & POLLIN) == 0)
      continue;
    int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0)
    {
      int e = errno;
      logLine("%s: socket accept() failed; errno %d", kProg, e);
      // Out of descriptors or memory, the listener stays readable: a pause
      // keeps the loop from filling the log.
      if (e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS)
      {
        struct pollfd w = {wakeFds[1], POLLIN, 0};
        (void)poll(&w, 1, 100);
      }
      continue;
    }
    if (pool.queue(s) != 0)
      close(s);
  }
  close(ls);
}

}  // namespace

int main(int argc, char **argv)
{
  Settings s = parseArgs(argc, argv);
  daemonize();
  setUpProcess(s);
  int ls = listenOn(s.port);
  writePidFile();
  reportStarted();
  serverLoop(ls);
  if (pidFileCreated && unlink(kPidFile) != 0)
    fatalErrno("unable to delete the PID file");
  return 0;
}
