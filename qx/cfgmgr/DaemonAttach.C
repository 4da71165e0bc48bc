#include "qx/cfgmgr/DaemonAttach.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"

const char *toolProgramName = "";

namespace {

bool attached = false;
int traceFd = -1;
char failure[160] = "";

// watchSegmentDaemon, and on failure *whyP and *errP say why (err 0: the
// daemon is gone or was never named).
int watchDaemon(const char **whyP, int *errP)
{
  const char *why = nullptr;
  int err = 0;
  int fd = -1;
  const int pid = shSeg()->daemonPid;
  if (pid <= 0)
    why = "the shared segment names no daemon";
  else if ((fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) < 0)
  {
    err = errno == ESRCH ? 0 : errno;
    why = err == 0 ? "the daemon of the shared segment has ended" : "the daemon's process could not be watched";
  }
  else
  {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR)
      ;
    if (n != 0)
    {
      err = n < 0 ? errno : 0;
      why = n < 0 ? "the daemon's process could not be watched" : "the daemon of the shared segment has ended";
      close(fd);
      fd = -1;
    }
  }
  if (whyP != nullptr)
    *whyP = why;
  if (errP != nullptr)
    *errP = err;
  return fd;
}

Errno failedAt(const char *what, int err)
{
  if (err != 0)
    snprintf(failure, sizeof failure, "%s: %s", what, strerror(err));
  else
    snprintf(failure, sizeof failure, "%s", what);
  return E_NOENT;
}

}  // namespace

namespace {

Errno hostAttach()
{
  if (attached)
    return E_OK;
  // Without a reader a write-only open of the FIFO would block.
  if (traceFd < 0)
    traceFd = open("/dev/trace0", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  failure[0] = '\0';
  if (kxOpenKova() < 0)
    return failedAt("the control device could not be opened", errno);
  if (cxiMapShSeg() != 0)
  {
    kxCloseKova();
    return failedAt("the daemon's shared segment could not be mapped", 0);
  }
  // The segment of a daemon that was killed stays until the next daemon
  // cleans it up; its queue is read by nobody, so the daemon counts as
  // gone as soon as its process is.
  const char *why = nullptr;
  int err = 0;
  int watch = watchDaemon(&why, &err);
  if (watch < 0)
  {
    cxiUnmapShSeg();
    kxCloseKova();
    return failedAt(why, err);
  }
  close(watch);
  TraceFlagsP = shSeg()->traceLevels;
  attached = true;
  return E_OK;
}

void hostDetach()
{
  if (!attached)
    return;
  memcpy(PrivateTraceFlagsArray, shSeg()->traceLevels, sizeof PrivateTraceFlagsArray);
  TraceFlagsP = PrivateTraceFlagsArray;
  cxiUnmapShSeg();
  kxCloseKova();
  attached = false;
}

}  // namespace

DaemonAttachPlatform daemonAttachPlatform = {hostAttach, hostDetach};

Errno attachDaemon()
{
  return daemonAttachPlatform.attach();
}

void detachDaemon()
{
  daemonAttachPlatform.detach();
}

bool daemonAttached()
{
  return attached;
}

const char *attachFailure()
{
  return failure;
}

int watchSegmentDaemon()
{
  return watchDaemon(nullptr, nullptr);
}

void connectToDaemon()
{
  Errno err = attachDaemon();
  if (err == E_OK)
    return;
  fprintf(stderr, CatGets(1, 258, "Failed to connect to file system daemon: %s\n"),
          strerror(KovaToSystemErrno(err)));
  if (attachFailure()[0] != '\0')
    fprintf(stderr, "The file system daemon cannot be reached: %s.\n", attachFailure());
  exit(50);
}
