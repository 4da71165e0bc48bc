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

}  // namespace

namespace {

Errno hostAttach()
{
  if (attached)
    return E_OK;
  // Without a reader a write-only open of the FIFO would block.
  if (traceFd < 0)
    traceFd = open("/dev/trace0", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (kxOpenKova() < 0)
    return E_NOENT;
  if (cxiMapShSeg() != 0)
  {
    kxCloseKova();
    return E_NOENT;
  }
  // The segment of a daemon that was killed stays until the next daemon
  // cleans it up; its queue is read by nobody, so the daemon counts as
  // gone as soon as its process is.
  int watch = watchSegmentDaemon();
  if (watch < 0)
  {
    cxiUnmapShSeg();
    kxCloseKova();
    return E_NOENT;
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

int watchSegmentDaemon()
{
  int pid = shSeg()->daemonPid;
  if (pid <= 0)
    return -1;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0)
    return -1;
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

void connectToDaemon()
{
  Errno err = attachDaemon();
  if (err == E_OK)
    return;
  fprintf(stderr, CatGets(1, 258, "Failed to connect to file system daemon: %s\n"),
          strerror(KovaToSystemErrno(err)));
  exit(50);
}
