// The layer's file-size limit and the signal a write beyond it sends to
// the calling thread, and the processor yield of the module's waits.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qx/cxi/Context.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/cxi.h"

namespace {

// The largest file size the layer serves.  It lies below the host
// kernel's own limit for FUSE files, so that the module, not the host,
// refuses a write beyond it and signals the writer.
const int64_t kLayerMaxFileSize = int64_t{1} << 62;

// The thread group of a thread, from /proc; -1 when it cannot be read
// (the thread is gone).
pid_t threadGroupOf(pid_t tid)
{
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    return -1;
  buf[n] = '\0';
  const char *p = strstr(buf, "\nTgid:");
  if (p == nullptr)
    return -1;
  char *end = nullptr;
  long tgid = strtol(p + 6, &end, 10);
  return end == p + 6 || tgid <= 0 ? -1 : static_cast<pid_t>(tgid);
}

}  // namespace

extern "C" int64_t cxiGetMaxFileSize(void)
{
  return kLayerMaxFileSize;
}

// The caller of a file-system request is the thread FUSE names; the
// host's own threads are never signalled.
extern "C" int cxiSendSigThread(int sig)
{
  cxi::Context *c = cxi::current();
  if (c == nullptr || c->kernel || c->pid <= 0 || sig <= 0 || sig >= NSIG)
    return EINVAL;
  pid_t tgid = threadGroupOf(c->pid);
  int rc = tgid < 0 ? ESRCH : syscall(SYS_tgkill, tgid, c->pid, sig) != 0 ? errno : 0;
  if (rc != 0)
    cxi::hostLog("signal %d to thread %d not sent: %s", sig, static_cast<int>(c->pid), strerror(rc));
  return rc;
}

extern "C" void cxiYield(void)
{
  sched_yield();
}
