#include "qx/cxi/MountHelper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "qx/cxi/Log.h"

extern char **environ;

namespace cxi {

namespace {

std::mutex pathLock;
std::string helperPath;

// How long the output of a helper that was ended may still take to close.
constexpr int kEndedHelperSeconds = 2;

std::string programPath()
{
  {
    std::lock_guard<std::mutex> g(pathLock);
    if (!helperPath.empty())
      return helperPath;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0)
    return "";
  self[n] = '\0';
  std::string path(self);
  return path.substr(0, path.rfind('/') + 1) + "brixmount";
}

// Appends what fd gives to `out` until its end (true) or until `seconds`
// have passed (false).
bool readUntilEnd(int fd, int seconds, std::string &out)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  for (;;)
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return false;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR)
      continue;
    if (rc <= 0)
      return rc == 0 ? false : true;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

void writeAll(int fd, const std::string &s)
{
  for (size_t at = 0; at < s.size();)
  {
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    at += static_cast<size_t>(n);
  }
}

void reap(pid_t pid)
{
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
  {
  }
  hostLog("mount helper %d ended with status %d", static_cast<int>(pid),
          WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

}  // namespace

void mountHelperSetPath(const std::string &path)
{
  std::lock_guard<std::mutex> g(pathLock);
  helperPath = path;
}

bool mountHelperStart(const std::string &dev, MountHelper &h, std::string &msg)
{
  h = MountHelper{};
  const std::string path = programPath();
  if (path.empty())
  {
    msg = "cannot find the mount helper beside the host";
    return false;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
  {
    msg = std::string("no pipe for the mount helper: ") + strerror(errno);
    return false;
  }
  std::string arg = "M:" + dev;
  char *argv[] = {const_cast<char *>("brixmount"), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  // The host's threads block its stopping signals and ignore some (its own
  // and those its starter ignored): the helper starts with none of that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigfillset(&dflt);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0)
  {
    close(out[0]);
    msg = "cannot start the mount helper " + path + ": " + strerror(rc);
    return false;
  }
  h.pid = pid;
  h.outFd = out[0];
  return true;
}

void mountHelperRelease(MountHelper &h)
{
  if (h.pid <= 0)
    return;
  const MountHelper run = h;
  h = MountHelper{};
  std::thread([run] {
    std::string text;
    while (!readUntilEnd(run.outFd, 3600, text))
    {
      writeAll(2, text);
      text.clear();
    }
    writeAll(2, text);
    close(run.outFd);
    reap(run.pid);
  }).detach();
}

std::string mountHelperFinish(MountHelper &h)
{
  if (h.pid <= 0)
    return "";
  const MountHelper run = h;
  h = MountHelper{};
  std::string text;
  if (!readUntilEnd(run.outFd, kMountHelperGraceSeconds, text))
  {
    kill(run.pid, SIGTERM);
    (void)readUntilEnd(run.outFd, kEndedHelperSeconds, text);
  }
  close(run.outFd);
  writeAll(2, text);
  std::thread([pid = run.pid] { reap(pid); }).detach();
  if (text.size() > kMountHelperTextMax)
  {
    text.resize(kMountHelperTextMax);
    text += "\n(the rest is in the host's log)\n";
  }
  return text;
}

}  // namespace cxi
