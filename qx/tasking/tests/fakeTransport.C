#include "qx/tasking/tests/fakeTransport.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "qx/tasking/linux/kxTransport.h"

FakeTransport fakeTransport;

namespace {

int isOpen = 0;
int pendingFd = -1;
// The device takes calls from every thread at once; the recording, the
// handler's state and the reply descriptor are kept one call at a time.
// Recursive: a handler may itself make a kernel call.
std::recursive_mutex callMutex;

int answer(unsigned cmd, unsigned long arg, bool blockArg, bool priv)
{
  std::lock_guard<std::recursive_mutex> guard(callMutex);
  FakeCall c;
  c.cmd = cmd;
  c.arg = arg;
  c.block = blockArg;
  c.privateConn = priv;
  if (blockArg)
    memcpy(c.w, reinterpret_cast<const void *>(arg), sizeof(c.w));
  fakeTransport.calls.push_back(c);
  int rc = fakeTransport.result;
  if (fakeTransport.handler)
    rc = fakeTransport.handler(c);
  if (pendingFd >= 0)
    close(pendingFd);
  pendingFd = fakeTransport.replyFd;
  fakeTransport.replyFd = -1;
  if (fakeTransport.err != 0 && !fakeTransport.handler)
    errno = fakeTransport.err;
  return rc;
}

}  // namespace

std::vector<FakeCall> FakeTransport::takeCalls()
{
  std::lock_guard<std::recursive_mutex> guard(callMutex);
  std::vector<FakeCall> taken;
  taken.swap(calls);
  return taken;
}

std::function<int(const FakeCall &)> FakeTransport::setHandler(std::function<int(const FakeCall &)> h)
{
  std::lock_guard<std::recursive_mutex> guard(callMutex);
  handler.swap(h);
  return h;
}

int ctlOpen(const char *path)
{
  fakeTransport.lastPath = path;
  if (fakeTransport.openFails)
  {
    errno = ENOENT;
    return -1;
  }
  fakeTransport.opens++;
  isOpen = 1;
  return 7;
}

void ctlClose(int)
{
  fakeTransport.closes++;
  isOpen = 0;
}

bool ctlIsOpen()
{
  return isOpen != 0;
}

int timeOfDay(unsigned long arg)
{
  auto *t = reinterpret_cast<uint32_t *>(arg);
  if (fakeTransport.timeOfDay)
  {
    fakeTransport.timeOfDay(t);
    return 0;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  t[0] = static_cast<uint32_t>(ts.tv_sec);
  t[1] = static_cast<uint32_t>(ts.tv_nsec);
  return 0;
}

int ctlIoctl(int, unsigned int cmd, unsigned long arg, bool blockArg)
{
  if (cmd == CTL_CMD_TIME_OF_DAY)
    return timeOfDay(arg);
  return answer(cmd, arg, blockArg, false);
}

int ctlIoctlOwnBlock(int fd, unsigned int cmd, const void *blockP)
{
  return ctlIoctl(fd, cmd, reinterpret_cast<unsigned long>(blockP), true);
}

int ctlOpenPrivate(const char *path)
{
  fakeTransport.lastPath = path;
  if (fakeTransport.openFails)
  {
    errno = ENOENT;
    return -1;
  }
  fakeTransport.privateOpens++;
  return 8;
}

int ctlIoctlPrivate(int, unsigned int cmd, unsigned long arg, bool blockArg)
{
  if (cmd == CTL_CMD_TIME_OF_DAY)
    return timeOfDay(arg);
  return answer(cmd, arg, blockArg, true);
}

void ctlClosePrivate(int)
{
  fakeTransport.privateCloses++;
}

int ctlTakeReplyFd()
{
  std::lock_guard<std::recursive_mutex> guard(callMutex);
  int fd = pendingFd;
  pendingFd = -1;
  return fd;
}

void ctlSetLostHandler(void (*)(int)) {}
