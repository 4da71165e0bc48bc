#include "tests/support/ThreadState.h"

#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>

namespace {

// The first line of `dir`/`what`; false when it cannot be read.
bool readProcFile(const char *dir, const char *what, char *buf, size_t size)
{
  char path[96];
  snprintf(path, sizeof(path), "%s/%s", dir, what);
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return false;
  bool ok = fgets(buf, static_cast<int>(size), f) != nullptr;
  fclose(f);
  return ok;
}

// The state of the task whose files are in `dir` (/proc/self/task/TID or
// /proc/PID).
KernelThreadState taskState(const char *dir)
{
  KernelThreadState s;
  char line[512];
  // The state follows the command name, which is in parentheses and may
  // itself hold spaces and parentheses.
  if (!readProcFile(dir, "stat", line, sizeof(line)))
    return s;
  const char *close = strrchr(line, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0')
    return s;
  s.state = close[2];
  // "running", or "-1 SP PC" when blocked outside a call, or
  // "NR ARG0 ... SP PC" when asleep in call NR.
  long call;
  unsigned long long arg0;
  if (readProcFile(dir, "syscall", line, sizeof(line)) && sscanf(line, "%ld 0x%llx", &call, &arg0) == 2 &&
      call >= 0)
  {
    s.call = call;
    s.arg0 = arg0;
  }
  return s;
}

}  // namespace

KernelThreadState kernelThreadState(pid_t tid)
{
  char dir[64];
  snprintf(dir, sizeof(dir), "/proc/self/task/%d", static_cast<int>(tid));
  return taskState(dir);
}

KernelThreadState kernelProcessState(pid_t pid)
{
  char dir[64];
  snprintf(dir, sizeof(dir), "/proc/%d", static_cast<int>(pid));
  return taskState(dir);
}

bool asleepIn(pid_t tid, std::initializer_list<long> calls)
{
  KernelThreadState s = kernelThreadState(tid);
  for (long c : calls)
    if (s.call == c)
      return true;
  return false;
}

bool asleepOnWord(pid_t tid, const void *word)
{
  KernelThreadState s = kernelThreadState(tid);
  return s.call == SYS_futex && s.arg0 == reinterpret_cast<uintptr_t>(word);
}
