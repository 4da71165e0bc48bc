#include "qx/cxi/Context.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/cxi/cxi.h"
#include "qx/cxi/ProcWatch.h"

namespace cxi {

namespace {

thread_local Context *currentCtx = nullptr;

std::mutex tidLock;
std::vector<bool> tidUsed(32768, false);
int tidNext = 1;

long futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *ts)
{
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, ts, nullptr, 0);
}

// Whether the host sleeps on two words at once; cleared the first time it
// says it cannot.
std::atomic<bool> haveWaitv{true};

// Sleeps while `word` holds `expected` and the context's wake word holds
// `wakeSeen`, until the absolute monotonic `deadline` (null: no limit).
// Hosts without the two-word wait sleep in short slices instead, so that
// an interrupt is seen within one of them.
void sleepOnWordOrWake(std::atomic<uint32_t> &word, uint32_t expected, std::atomic<uint32_t> &wake,
                       uint32_t wakeSeen, const struct timespec *deadline)
{
  if (haveWaitv.load(std::memory_order_relaxed))
  {
    struct futex_waitv w[2] = {};
    w[0].val = expected;
    w[0].uaddr = reinterpret_cast<uintptr_t>(&word);
    w[0].flags = FUTEX_32;  // the word may be shared with the daemon
    w[1].val = wakeSeen;
    w[1].uaddr = reinterpret_cast<uintptr_t>(&wake);
    w[1].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
    long rc = syscall(SYS_futex_waitv, w, 2, 0, deadline, CLOCK_MONOTONIC);
    if (rc >= 0 || errno != ENOSYS)
      return;
    haveWaitv.store(false, std::memory_order_relaxed);
  }
  const long kSliceNs = 20 * 1000000L;
  struct timespec rel = {0, kSliceNs};
  if (deadline != nullptr)
  {
    const struct timespec now = monotonicNow();
    long ns = (deadline->tv_sec - now.tv_sec) * 1000000000L + (deadline->tv_nsec - now.tv_nsec);
    if (ns <= 0)
      return;
    if (ns < kSliceNs)
      rel.tv_nsec = ns;
  }
  if (wake.load() == wakeSeen)
    futex(&word, FUTEX_WAIT, expected, &rel);
}

// A caller's range [addr, addr + len) that runs past the top of the
// address space: no copy may touch it.  Lengths are compared, never sums,
// so that no check itself wraps.
bool wraps(uint64_t addr, unsigned long len)
{
  return len > UINT64_MAX - addr;
}

// The prefetched block serves copies that fall wholly inside it.
bool inBlock(const Context *c, uint64_t addr, unsigned long len)
{
  return c->haveBlock && addr >= c->blockAddr && len <= sizeof(c->block) &&
         addr - c->blockAddr <= sizeof(c->block) - len;
}

int remoteCopy(pid_t pid, void *local, uint64_t remote, unsigned long len, bool write)
{
  while (len > 0)
  {
    struct iovec l = {local, len};
    struct iovec r = {reinterpret_cast<void *>(remote), len};
    ssize_t n = write ? process_vm_writev(pid, &l, 1, &r, 1, 0)
                      : process_vm_readv(pid, &l, 1, &r, 1, 0);
    if (n <= 0)
      return EFAULT;
    local = static_cast<char *>(local) + n;
    remote += n;
    len -= n;
  }
  return 0;
}

}  // namespace

void (*beforeSleepHookP)(Context *c) = nullptr;

void Context::interrupt()
{
  interrupted.store(true);
  wakeWord.fetch_add(1);
  futex(&wakeWord, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

Context *current()
{
  return currentCtx;
}

void setCurrent(Context *ctx)
{
  currentCtx = ctx;
}

KernelContextScope::KernelContextScope() : prev(currentCtx)
{
  ctx.pid = getpid();
  ctx.kernel = true;
  ctx.tid = allocThreadId();
  currentCtx = &ctx;
}

KernelContextScope::~KernelContextScope()
{
  freeThreadId(ctx.tid);
  currentCtx = prev;
}

int allocThreadId()
{
  std::lock_guard<std::mutex> g(tidLock);
  for (int n = 0; n < 32767; n++)
  {
    int id = tidNext;
    tidNext = tidNext >= 32767 ? 1 : tidNext + 1;
    if (!tidUsed[id])
    {
      tidUsed[id] = true;
      return id;
    }
  }
  return 0;
}

void freeThreadId(int id)
{
  if (id <= 0 || id > 32767)
    return;
  std::lock_guard<std::mutex> g(tidLock);
  tidUsed[id] = false;
}

int waitOnWord(std::atomic<uint32_t> &word, uint32_t expected, int timeoutMs, bool interruptible)
{
  Context *c = currentCtx;
  struct timespec deadline = monotonicNow();
  if (timeoutMs >= 0)
  {
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += (timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  bool watchInterrupts = interruptible && c != nullptr;
  int rc = 0;
  while (word.load() == expected)
  {
    const struct timespec now = monotonicNow();
    if (timeoutMs >= 0 && (now.tv_sec > deadline.tv_sec ||
                           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)))
      break;
    const struct timespec *limitP = timeoutMs >= 0 ? &deadline : nullptr;
    if (!watchInterrupts)
    {
      struct timespec rel, *relP = nullptr;
      if (limitP != nullptr)
      {
        long ns = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
        rel.tv_sec = ns / 1000000000L;
        rel.tv_nsec = ns % 1000000000L;
        relP = &rel;
      }
      futex(&word, FUTEX_WAIT, expected, relP);
      continue;
    }
    if (!c->watching && c->watchInterrupts != nullptr)
    {
      c->watching = true;
      c->watchInterrupts(c->watchArg);
    }
    // The wake word is read before the flag: an interrupt after this
    // point has advanced it, and the sleep below does not begin.
    uint32_t wakeSeen = c->wakeWord.load();
    if (c->interrupted.load())
      break;
    if (beforeSleepHookP != nullptr)
      beforeSleepHookP(c);
    sleepOnWordOrWake(word, expected, c->wakeWord, wakeSeen, limitP);
  }
  if (watchInterrupts && c->interrupted.load())
    rc = 4;
  return rc;
}

void wakeWord(std::atomic<uint32_t> &word, int count)
{
  futex(&word, FUTEX_WAKE, count, nullptr);
}

}  // namespace cxi

using cxi::Context;

extern "C" int cxiIsSuperUser(void)
{
  Context *c = cxi::current();
  return c == nullptr || c->kernel || c->uid == 0;
}

extern "C" int cxiGetPid(void)
{
  Context *c = cxi::current();
  return c ? c->pid : getpid();
}

extern "C" int cxiGetThreadId(void)
{
  Context *c = cxi::current();
  return c ? c->tid : 0;
}

extern "C" int kxGetThreadID(unsigned long)
{
  return cxiGetThreadId();
}

extern "C" int cxiIsKovaThread(void)
{
  Context *c = cxi::current();
  return c != nullptr && !c->kernel && cxi::isWatchedProcess(c->pid);
}

extern "C" void cxiRegisterCleanup(void)
{
  Context *c = cxi::current();
  if (c != nullptr && !c->kernel)
    cxi::watchProcess(c->pid);
}

extern "C" void cxiSetErrno(int err)
{
  Context *c = cxi::current();
  if (c)
    c->err = err;
}

extern "C" int cxiGetErrno(void)
{
  Context *c = cxi::current();
  return c ? c->err : 0;
}

extern "C" int cxiCopyIn(const void *userSrc, void *kernDst, unsigned long len)
{
  Context *c = cxi::current();
  uint64_t addr = reinterpret_cast<uint64_t>(userSrc);
  if (len == 0)
    return 0;
  if (c == nullptr || c->kernel || c->hostMemory)
  {
    memcpy(kernDst, userSrc, len);
    return 0;
  }
  if (cxi::wraps(addr, len))
    return EFAULT;
  if (cxi::inBlock(c, addr, len))
  {
    memcpy(kernDst, reinterpret_cast<const char *>(c->block) + (addr - c->blockAddr), len);
    return 0;
  }
  return cxi::remoteCopy(c->pid, kernDst, addr, len, false);
}

extern "C" int cxiCopyOut(const void *kernSrc, void *userDst, unsigned long len)
{
  Context *c = cxi::current();
  uint64_t addr = reinterpret_cast<uint64_t>(userDst);
  if (len == 0)
    return 0;
  if (c == nullptr || c->kernel || c->hostMemory)
  {
    memcpy(userDst, kernSrc, len);
    return 0;
  }
  if (cxi::wraps(addr, len))
    return EFAULT;
  int rc = cxi::remoteCopy(c->pid, const_cast<void *>(kernSrc), addr, len, true);
  // Keep the prefetched block in step with what the caller now holds.  The
  // caller's block address is its own word: its end may wrap too.
  if (rc == 0 && c->haveBlock && !cxi::wraps(c->blockAddr, sizeof(c->block)))
  {
    uint64_t blockEnd = c->blockAddr + sizeof(c->block), end = addr + len;
    uint64_t lo = addr > c->blockAddr ? addr : c->blockAddr;
    uint64_t hi = end < blockEnd ? end : blockEnd;
    if (lo < hi)
      memcpy(reinterpret_cast<char *>(c->block) + (lo - c->blockAddr),
             static_cast<const char *>(kernSrc) + (lo - addr), hi - lo);
  }
  return rc;
}

extern "C" int cxiCopyInstr(const void *userSrc, void *kernDst, unsigned long len,
                            unsigned long *lenCopiedP)
{
  // Copy a page at a time so that a string ending just before unmapped
  // memory is still read.
  char *dst = static_cast<char *>(kernDst);
  uint64_t addr = reinterpret_cast<uint64_t>(userSrc);
  unsigned long done = 0;
  if (lenCopiedP)
    *lenCopiedP = 0;
  while (done < len)
  {
    // A string may not run on past the top of the address space.
    if (done > UINT64_MAX - addr)
      return EFAULT;
    unsigned long chunk = 4096 - ((addr + done) & 4095);
    if (chunk > len - done)
      chunk = len - done;
    int rc = cxiCopyIn(reinterpret_cast<const void *>(addr + done), dst + done, chunk);
    if (rc != 0)
      return rc;
    void *nul = memchr(dst + done, '\0', chunk);
    if (nul != nullptr)
    {
      done = static_cast<char *>(nul) - dst + 1;
      if (lenCopiedP)
        *lenCopiedP = done;
      return 0;
    }
    done += chunk;
  }
  if (lenCopiedP)
    *lenCopiedP = done;
  return ENAMETOOLONG;
}

namespace {

// The calling process's environment as /proc shows it (NUL-separated
// "NAME=value" strings); false for kernel threads or when it cannot be read.
bool readEnvironment(std::vector<char> &env)
{
  Context *c = cxi::current();
  if (c == nullptr || c->kernel)
    return false;
  std::string path = "/proc/" + std::to_string(c->pid) + "/environ";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    env.insert(env.end(), buf, buf + n);
  close(fd);
  return n == 0;
}

}  // namespace

extern "C" int cxiGetUserEnvironmentSize(void)
{
  std::vector<char> env;
  return readEnvironment(env) ? static_cast<int>(env.size()) : 0;
}

extern "C" int cxiGetUserEnvironment(void *buf, int size)
{
  std::vector<char> env;
  if (!readEnvironment(env))
    return ESRCH;
  // The environment may have changed since its size was asked for: never
  // more than the buffer, and a shorter one is padded with NULs.
  size_t n = env.size() < static_cast<size_t>(size) ? env.size() : static_cast<size_t>(size);
  memcpy(buf, env.data(), n);
  memset(static_cast<char *>(buf) + n, 0, static_cast<size_t>(size) - n);
  return 0;
}
