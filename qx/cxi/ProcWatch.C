#include "qx/cxi/ProcWatch.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "qx/cxi/Log.h"
#include "qx/cxi/ModuleManager.h"

namespace cxi {

namespace {

std::mutex watchLock;
std::map<pid_t, int> watched;  // pid -> pidfd
int epfd = -1;
std::atomic<int> cleanups{0};

void *watcher(void *)
{
  for (;;)
  {
    struct epoll_event ev[16];
    int n = epoll_wait(epfd, ev, 16, -1);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      hostLog("process watch: epoll_wait: %s", strerror(errno));
      return nullptr;
    }
    for (int i = 0; i < n; i++)
    {
      pid_t pid = static_cast<pid_t>(ev[i].data.u32);
      // The clean-up ends the watch itself, in step with registrations: a
      // process whose watch ended meanwhile (it unregistered in order, or
      // another daemon registered) is left alone.
      if (moduleManager().processCleanup(pid))
        cleanups++;
    }
  }
}

}  // namespace

int openProcessFd(pid_t pid)
{
  return pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
}

bool processFdEnded(int fd)
{
  struct pollfd p = {fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  return n != 0;
}

bool procWatchStart()
{
  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0)
    return false;
  pthread_t t;
  if (pthread_create(&t, nullptr, watcher, nullptr) != 0)
    return false;
  pthread_detach(t);
  return true;
}

void watchProcess(pid_t pid)
{
  std::lock_guard<std::mutex> g(watchLock);
  if (watched.count(pid))
    return;
  // The module registers a clean-up only while no daemon is registered, so
  // a process watched before this one is no longer the daemon: its end
  // must not run the clean-up over the daemon that registers now.
  for (auto &[old, oldFd] : watched)
  {
    epoll_ctl(epfd, EPOLL_CTL_DEL, oldFd, nullptr);
    close(oldFd);
    hostLog("process %d is no longer watched", old);
  }
  watched.clear();
  int fd = openProcessFd(pid);
  if (fd < 0)
  {
    hostLog("cannot watch process %d: %s", pid, strerror(errno));
    return;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u32 = static_cast<uint32_t>(pid);
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0)
  {
    close(fd);
    return;
  }
  watched[pid] = fd;
}

bool endWatch(pid_t pid)
{
  std::lock_guard<std::mutex> g(watchLock);
  auto it = watched.find(pid);
  if (it == watched.end())
    return false;
  epoll_ctl(epfd, EPOLL_CTL_DEL, it->second, nullptr);
  close(it->second);
  watched.erase(it);
  return true;
}

bool isWatchedProcess(pid_t pid)
{
  std::lock_guard<std::mutex> g(watchLock);
  return watched.count(pid) != 0;
}

int cleanupsRun()
{
  return cleanups.load();
}

}  // namespace cxi

namespace cxi {

void killWatchedProcesses()
{
  std::lock_guard<std::mutex> g(watchLock);
  // A process's group goes with it only when the process leads it (a
  // daemon started in a session of its own): a group it merely belongs to
  // may be its starter's, or the host's own.
  pid_t self = getpgid(0);
  for (auto &[pid, fd] : watched)
  {
    pid_t pg = getpgid(pid);
    if (pg == pid && pg != self)
      kill(-pg, SIGKILL);
    else
      kill(pid, SIGKILL);
  }
}

}  // namespace cxi
