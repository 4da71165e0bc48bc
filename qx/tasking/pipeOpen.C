#include "qx/tasking/pipeOpen.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/ErrnoHost.h"
#include "qx/tasking/SigActionSerialize.h"

const char *pipeShellPath = "/bin/ksh";

namespace {

int plainFork(const char *)
{
  return ::fork();
}

void plainReap(int childPid)
{
  int status;
  pipeWaitChild(childPid, &status);
}

const PipeForker plainForker = {plainFork, plainReap};

}  // namespace

bool pipeChildStdio(int inFd, int outFd)
{
  // Both are lifted above the standard descriptors first, so that moving
  // one cannot overwrite the other; the lifted copies close at exec.
  if (inFd >= 0 && (inFd = fcntl(inFd, F_DUPFD_CLOEXEC, 3)) < 0)
    return false;
  if (outFd >= 0 && (outFd = fcntl(outFd, F_DUPFD_CLOEXEC, 3)) < 0)
    return false;
  if (inFd >= 0 && dup2(inFd, 0) < 0)
    return false;
  if (outFd >= 0 && dup2(outFd, 1) < 0)
    return false;
  return true;
}

void pipeRunShell(const char *command, char *const *envP)
{
  // Only async-signal-safe calls: the daemon that forked has other threads.
  if (access(pipeShellPath, F_OK) != 0)
    _exit(127);
  const char *argv[] = {"ksh", "-c", command, nullptr};
  if (envP != nullptr)
    execve(pipeShellPath, const_cast<char *const *>(argv), envP);
  else
    execv(pipeShellPath, const_cast<char *const *>(argv));
  _exit(1);
}

int pipeWaitChild(int childPid, int *statusP)
{
  int rc;
  do
    rc = ::waitpid(childPid, statusP, 0);
  while (rc < 0 && errno == EINTR);
  return rc;
}

FILE *pipeOpenWith(const PipeForker &forker, const char *command, const char *mode,
                   int *childPid)
{
  // Both ends close at exec, so that a child another thread starts at the
  // same time does not hold this pipe open (the command would never see
  // its end of input).
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return nullptr;
  bool reading = mode[0] == 'r';
  int ownFd = reading ? fds[0] : fds[1];
  int childFd = reading ? fds[1] : fds[0];

  int pid = forker.fork(command);
  if (pid == 0)
  {
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    close(ownFd);
    if (!(reading ? pipeChildStdio(-1, childFd) : pipeChildStdio(childFd, -1)))
      _exit(1);
    pipeRunShell(command, nullptr);
  }
  if (pid < 0)
  {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    errno = err;
    return nullptr;
  }
  *childPid = pid;
  close(childFd);
  FILE *streamP = fdopen(ownFd, mode);
  if (streamP == nullptr)
  {
    // The caller gets no stream to close: end the child's pipe and reap it
    // here rather than leave it behind.
    int err = errno;
    close(ownFd);
    forker.reap(pid);
    errno = err;
  }
  return streamP;
}

FILE *pipeOpen(const char *command, const char *mode, int *childPid)
{
  return pipeOpenWith(plainForker, command, mode, childPid);
}

namespace {

// Closes the stream and waits for the child with the terminal signals
// ignored: through the serialisation, or directly.
int closeAndWait(FILE *stream, int childPid, bool serialized)
{
  if (stream != nullptr)
    fclose(stream);
  if (childPid == 0)
    return -1;
  struct sigaction saved[3];
  if (serialized)
    SigActionSerialize_Save();
  else
    ignoreTerminalSignals(saved);
  int status = -1;
  int rc = pipeWaitChild(childPid, &status);
  if (serialized)
    SigActionSerialize_Restore();
  else
    restoreTerminalSignals(saved);
  return rc < 0 ? -1 : status;
}

}  // namespace

int pipeClose(FILE *stream, int childPid)
{
  return closeAndWait(stream, childPid, true);
}

int pipeClose_Async(FILE *stream, int childPid)
{
  return closeAndWait(stream, childPid, false);
}

[[nodiscard]] Errno pipeShowErrors(char *path)
{
  FILE *fileP = fopen(path, "r");
  if (fileP == nullptr)
    return cxiErrno();
  char line[1024];
  while (fgets(line, sizeof(line), fileP) != nullptr)
    consprintf(stderr, "%s", line);
  fclose(fileP);
  return E_OK;
}
