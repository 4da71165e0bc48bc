// What the kernel says another thread of this process, or another process,
// is doing.  A test
// that needs a thread asleep in a given wait observes it there, instead of
// hoping that a pause was long enough for it to get there.
#ifndef TESTS_SUPPORT_THREADSTATE_H
#define TESTS_SUPPORT_THREADSTATE_H

#include <stdint.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>

// A thread's state letter (/proc/self/task/TID/stat) and, while it sleeps
// in a system call, that call and its first argument (.../syscall: the
// kernel reports them only for a thread that stayed asleep in the call
// while it looked, and "running" otherwise).
struct KernelThreadState
{
  char state = '?';   // 'R' running, 'S' asleep, 'D' asleep uninterruptibly, ...
  long call = -1;     // the system call it sleeps in, -1 for none
  uint64_t arg0 = 0;  // that call's first argument
};

// The state of thread `tid` of this process; state '?' when it is gone.
KernelThreadState kernelThreadState(pid_t tid);
// The same of the main thread of process `pid` (any process the caller may
// trace).
KernelThreadState kernelProcessState(pid_t pid);

// Whether thread `tid` sleeps in the kernel inside one of `calls`.
bool asleepIn(pid_t tid, std::initializer_list<long> calls);

// Whether thread `tid` sleeps in a futex wait on `word`: only a change of
// the word and a wake-up (or a signal) end that sleep.
bool asleepOnWord(pid_t tid, const void *word);

#endif
