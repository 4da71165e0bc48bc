// The calling context of module code running in the host: the process and
// thread on whose behalf it runs (a control-device client, or the host's own
// kernel threads), its copy services and its interruptible waits.
#ifndef QX_CXI_CONTEXT_H
#define QX_CXI_CONTEXT_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace cxi {

struct Context
{
  pid_t pid = 0;      // caller's process (the host's own for kernel threads)
  uid_t uid = 0;
  gid_t gid = 0;
  bool kernel = true;  // a host kernel thread: copies are plain memory copies
  // A process served through the file system: its identity is its own, its
  // arguments are in host memory (plain copies).
  bool hostMemory = false;
  int tid = 0;         // small thread id, 1..32767
  int err = 0;         // the layer's errno for this call
  int replyFd = -1;    // a descriptor to hand to the caller with the reply

  // The argument block the client sent along with its request.
  bool haveBlock = false;
  uint64_t blockAddr = 0;
  uint64_t block[5] = {};

  // Interruption: set by an interrupt frame (or a lost client).  The
  // interrupt also advances the context's own wake word, on which every
  // interruptible wait sleeps beside the word it waits for, so an interrupt
  // that comes after the flag was looked at still ends the sleep.
  std::atomic<bool> interrupted{false};
  std::atomic<uint32_t> wakeWord{0};

  // Who delivers the interruptions of a control-device caller: its
  // connection is watched for interrupt frames and for the caller's end
  // only while a call of it sleeps.  Called before the first interruptible
  // sleep of each call, before the flag is looked at; watchArg is its
  // argument, watching whether it was called in the current call.
  void (*watchInterrupts)(void *arg) = nullptr;
  void *watchArg = nullptr;
  bool watching = false;

  void interrupt();
};

Context *current();
void setCurrent(Context *ctx);

// A kernel context for a host thread (superuser, host memory).
class KernelContextScope
{
 public:
  KernelContextScope();
  ~KernelContextScope();

 private:
  Context ctx;
  Context *prev;
};

// Small thread ids, unique among live callers and kernel threads.
int allocThreadId();
void freeThreadId(int id);

// Sleeps while `word` holds `expected`, at most timeoutMs (-1: no limit).
// Returns 0 when woken or timed out, 4 when the wait was interruptible and
// the caller was interrupted.
int waitOnWord(std::atomic<uint32_t> &word, uint32_t expected, int timeoutMs,
               bool interruptible);
void wakeWord(std::atomic<uint32_t> &word, int count);

// Tests only: runs in an interruptible wait after the interruption was
// looked at and before the thread sleeps.
extern void (*beforeSleepHookP)(Context *c);

// Frees the blocking mutexes of the wait area that threads of `pid`, a
// process that is gone, still held; returns how many.
int breakWaitLocksOf(pid_t pid);

// Names of the running kernel processes.
std::string kprocNames();

}  // namespace cxi

#endif
