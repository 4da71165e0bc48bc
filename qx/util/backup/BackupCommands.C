// The outside programs of a backup run (BackupCommands.h).
#include "qx/util/backup/BackupCommands.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace backup {

namespace {

std::vector<char *> argvOf(const std::vector<std::string> &argv)
{
  std::vector<char *> v;
  for (const std::string &a : argv)
    v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// In the child: the signal mask and dispositions as a new program
// expects them, then the program; never returns.
[[noreturn]] void execChild(const std::vector<char *> &argv)
{
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGINT, SIG_DFL);
  struct stat st;
  if (stat(argv[0], &st) != 0)
    _exit(127);
  execv(argv[0], argv.data());
  _exit(1);
}

int statusOf(int ws)
{
  if (WIFEXITED(ws))
    return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws))
    return 128 + WTERMSIG(ws);
  return -1;
}

int waitFor(pid_t pid)
{
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR)
      return -1;
  return ws;
}

}  // namespace

std::string commandText(const std::vector<std::string> &argv)
{
  std::string t;
  for (const std::string &a : argv)
    t += (t.empty() ? "" : " ") + a;
  return t;
}

int runProgram(const std::vector<std::string> &argv, bool byteLocale)
{
  std::vector<char *> args = argvOf(argv);
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0)
  {
    const int nul = open("/dev/null", O_WRONLY);
    if (nul >= 0)
      dup2(nul, 1);
    if (byteLocale)
      setenv("LC_ALL", "C", 1);
    execChild(args);
  }
  const int ws = waitFor(pid);
  return ws < 0 ? -1 : statusOf(ws);
}

FILE *pipeOpen(const BackupRun &run, const std::vector<std::string> &argv, pid_t *pidP)
{
  BACKUP_ENTER(run);
  std::vector<char *> args = argvOf(argv);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return nullptr;
  const pid_t pid = fork();
  if (pid < 0)
  {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0)
  {
    dup2(fds[1], 1);
    execChild(args);
  }
  close(fds[1]);
  FILE *f = fdopen(fds[0], "r");
  if (f == nullptr)
  {
    close(fds[0]);
    kill(pid, SIGKILL);
    waitFor(pid);
    return nullptr;
  }
  *pidP = pid;
  BACKUP_EXIT(run);
  return f;
}

int pipeClose(const BackupRun &run, FILE *f, pid_t pid)
{
  BACKUP_ENTER(run);
  fclose(f);
  if (pid <= 0)
    return -1;
  struct sigaction ign = {}, oldHup, oldInt, oldQuit;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &oldHup);
  sigaction(SIGINT, &ign, &oldInt);
  sigaction(SIGQUIT, &ign, &oldQuit);
  const int ws = waitFor(pid);
  sigaction(SIGHUP, &oldHup, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  BACKUP_EXIT(run);
  return ws;
}

void forkMsgChild(BackupRun &run)
{
  BACKUP_ENTER(run);
  std::vector<std::string> argv = {run.bin("bxexecstorvanecmd"), "givestatus", "150"};
  std::vector<char *> args = argvOf(argv);
  const pid_t pid = fork();
  if (pid == 0)
  {
    setpgid(0, 0);
    const int nul = open("/dev/null", O_WRONLY);
    if (nul >= 0)
    {
      dup2(nul, 1);
      dup2(nul, 2);
    }
    execChild(args);
  }
  if (pid < 0)
  {
    say("forkMsgChild(): forkit() returned pid = %d\n", static_cast<int>(pid));
    return;
  }
  // Set here too, so that the group exists before the parent may stop it.
  setpgid(pid, pid);
  run.statusPid = pid;
  BACKUP_EXIT(run);
}

void stopStatusProcess(BackupRun &run)
{
  if (run.statusPid <= 0)
    return;
  kill(-run.statusPid, SIGTERM);
  int ws = 0;
  waitpid(-1, &ws, WNOHANG);
  run.statusPid = -1;
}

}  // namespace backup
