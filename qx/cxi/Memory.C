#include "qx/cxi/Memory.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/RangeAllocator.h"
#include "qx/cxi/cxi.h"
#include "qx/cxi/waitWords.h"

namespace cxi {

namespace {

std::mutex memLock;
RangeAllocator pinned;
RangeAllocator waitArea;
int waitFd = -1;
static_assert(kPinnedBase + kPinnedSize == waitwords::kAreaBase);
static_assert(waitwords::kAreaBase + waitwords::kAreaSize <= kStackBase);
constexpr size_t kStackSlots = kStackAreaSize / kStackSize;
std::vector<bool> stackUsed(kStackSlots, false);
bool ready = false;

bool mapFixed(uintptr_t addr, size_t len, int prot)
{
  void *p = mmap(reinterpret_cast<void *>(addr), len, prot,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) != addr)
  {
    fprintf(stderr, "cxihost: cannot map %#lx..%#lx: %s\n", static_cast<unsigned long>(addr),
            static_cast<unsigned long>(addr + len - 1), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool memoryInit()
{
  std::lock_guard<std::mutex> g(memLock);
  if (ready)
    return true;
  if (!mapFixed(kPinnedBase, kPinnedSize, PROT_READ | PROT_WRITE) ||
      !mapFixed(kStackBase, kStackAreaSize, PROT_NONE))
    return false;
  // The arena holds the buffers the disks' direct transfers and the FUSE
  // replies move: in huge pages a 1 MiB transfer is a few segments for the
  // device and a few pages to pin, not 256 of each.  A host without them
  // keeps small pages.
  (void)madvise(reinterpret_cast<void *>(kPinnedBase), kPinnedSize, MADV_HUGEPAGE);
  pinned.init(kPinnedBase, kPinnedSize, 16);
  // The wait area: shared memory only this host and the processes it hands
  // the descriptor to can map.
  waitFd = memfd_create("kova-waitwords", MFD_CLOEXEC);
  if (waitFd < 0 || ftruncate(waitFd, waitwords::kAreaSize) != 0)
  {
    fprintf(stderr, "cxihost: cannot create the wait area: %s\n", strerror(errno));
    return false;
  }
  void *w = mmap(reinterpret_cast<void *>(waitwords::kAreaBase), waitwords::kAreaSize, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED_NOREPLACE, waitFd, 0);
  if (w == MAP_FAILED || reinterpret_cast<uintptr_t>(w) != waitwords::kAreaBase)
  {
    fprintf(stderr, "cxihost: cannot map the wait area: %s\n", strerror(errno));
    return false;
  }
  waitArea.init(waitwords::kAreaBase + waitwords::kAreaRootSize,
                waitwords::kAreaSize - waitwords::kAreaRootSize, 16);
  ready = true;
  return true;
}

void *pinnedAlloc(size_t len)
{
  std::lock_guard<std::mutex> g(memLock);
  return reinterpret_cast<void *>(pinned.alloc(len));
}

void pinnedFree(void *p)
{
  if (p == nullptr)
    return;
  std::lock_guard<std::mutex> g(memLock);
  if (pinned.free(reinterpret_cast<uintptr_t>(p)) == 0)
    fprintf(stderr, "cxihost: free of unknown pinned block %p\n", p);
}

void *waitAreaAlloc(size_t len)
{
  std::lock_guard<std::mutex> g(memLock);
  return reinterpret_cast<void *>(waitArea.alloc(len));
}

void waitAreaFree(void *p)
{
  if (p == nullptr)
    return;
  std::lock_guard<std::mutex> g(memLock);
  if (waitArea.free(reinterpret_cast<uintptr_t>(p)) == 0)
    fprintf(stderr, "cxihost: free of unknown wait area block %p\n", p);
}

int waitAreaFd()
{
  return waitFd;
}

size_t pinnedBytesInUse()
{
  std::lock_guard<std::mutex> g(memLock);
  return pinned.bytesInUse();
}

void *stackAlloc()
{
  std::lock_guard<std::mutex> g(memLock);
  for (size_t i = 0; i < kStackSlots; i++)
  {
    if (stackUsed[i])
      continue;
    uintptr_t base = kStackBase + i * kStackSize;
    // The lowest page stays inaccessible as a guard.
    if (mprotect(reinterpret_cast<void *>(base + 4096), kStackSize - 4096,
                 PROT_READ | PROT_WRITE) != 0)
      return nullptr;
    stackUsed[i] = true;
    return reinterpret_cast<void *>(base);
  }
  return nullptr;
}

void stackFree(void *base)
{
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  if (b < kStackBase || b >= kStackBase + kStackAreaSize)
    return;
  std::lock_guard<std::mutex> g(memLock);
  size_t i = (b - kStackBase) / kStackSize;
  madvise(reinterpret_cast<void *>(b + 4096), kStackSize - 4096, MADV_DONTNEED);
  mprotect(reinterpret_cast<void *>(b + 4096), kStackSize - 4096, PROT_NONE);
  stackUsed[i] = false;
}

namespace {

struct LowStart
{
  void *(*fn)(void *);
  void *arg;
  void *stack;
};

// A thread's stack must not be released while the thread still runs on it:
// finished low threads are joined by one reaper, which then frees the stack.
std::mutex reapLock;
std::condition_variable reapCond;
std::deque<std::pair<pthread_t, void *>> finished;
bool reaperStarted = false;

void *reaper(void *)
{
  for (;;)
  {
    std::unique_lock<std::mutex> g(reapLock);
    reapCond.wait(g, [] { return !finished.empty(); });
    auto [t, stack] = finished.front();
    finished.pop_front();
    g.unlock();
    pthread_join(t, nullptr);
    stackFree(stack);
  }
  return nullptr;
}

void *lowTrampoline(void *p)
{
  LowStart s = *static_cast<LowStart *>(p);
  delete static_cast<LowStart *>(p);
  s.fn(s.arg);
  std::lock_guard<std::mutex> g(reapLock);
  finished.emplace_back(pthread_self(), s.stack);
  reapCond.notify_one();
  return nullptr;
}

}  // namespace

bool startLowThread(void *(*fn)(void *), void *arg)
{
  {
    std::lock_guard<std::mutex> g(reapLock);
    if (!reaperStarted)
    {
      pthread_t r;
      if (pthread_create(&r, nullptr, reaper, nullptr) != 0)
        return false;
      pthread_detach(r);
      reaperStarted = true;
    }
  }
  void *stack = stackAlloc();
  if (stack == nullptr)
    return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char *>(stack) + 4096, kStackSize - 4096);
  auto *start = new LowStart{fn, arg, stack};
  pthread_t t;
  int rc = pthread_create(&t, &attr, lowTrampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0)
  {
    delete start;
    stackFree(stack);
    return false;
  }
  return true;
}

}  // namespace cxi

extern "C" void *cxiMallocPinned(unsigned long len)
{
  return cxi::pinnedAlloc(len);
}

extern "C" void cxiFreePinned(void *p)
{
  cxi::pinnedFree(p);
}

extern "C" void *cxiBigMalloc(unsigned long len)
{
  // A test build can hold large allocations to a size ("fault
  // bigMallocKB N"); each refusal is logged so that a test sees the sizes
  // asked for.
  int limitKB = cxi::testFault("bigMallocKB");
  if (limitKB > 0 && len > static_cast<unsigned long>(limitKB) * 1024)
  {
    cxi::hostLog("cxiBigMalloc: %lu bytes refused (limit %d KB)", len, limitKB);
    return nullptr;
  }
  return cxi::pinnedAlloc(len);
}

extern "C" void cxiBigFree(void *p)
{
  cxi::pinnedFree(p);
}

extern "C" void *cxiMallocWaitWords(unsigned long len)
{
  return cxi::waitAreaAlloc(len);
}

extern "C" void cxiFreeWaitWords(void *p)
{
  cxi::waitAreaFree(p);
}

extern "C" void *cxiWaitWordsRoot(void)
{
  return cxi::waitAreaFd() >= 0 ? reinterpret_cast<void *>(waitwords::kAreaBase) : nullptr;
}
