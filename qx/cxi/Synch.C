// Blocking mutexes, wait events, sleeps and kernel processes of the layer:
// futex-based, used by host threads that run module code.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "qx/cxi/Context.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/CtlServer.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/cxi.h"
#include "qx/cxi/waitWords.h"

static_assert(sizeof(cxiBlockingMutex_t) == 44);
static_assert(sizeof(cxiWaitEvent_t) == 16);
static_assert(sizeof(BlockingMutexStatsTable) == 384);

cxiBlockingMutexStats_t BlockingMutexStatsTable[CXI_BLOCKING_MUTEX_IDS];

namespace {

constexpr uint32_t kMutexMagic = 0x4B4D5458;  // set while initialised

void countStat(int id, bool conflict)
{
  if (id < 0 || id >= CXI_BLOCKING_MUTEX_IDS)
    return;
  __atomic_add_fetch(&BlockingMutexStatsTable[id].acquires, 1, __ATOMIC_RELAXED);
  if (conflict)
    __atomic_add_fetch(&BlockingMutexStatsTable[id].conflicts, 1, __ATOMIC_RELAXED);
}

// Words in the wait area are shared with the daemon: shared futexes.
int futexFlags(const void *p)
{
  return waitwords::inArea(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), 4) ? 0 : FUTEX_PRIVATE_FLAG;
}

// Wake-ups made while the thread holds blocking mutexes of the wait area
// (the kernel's sleep state, never held across a return to the caller) go
// out when it gives up the last of them: the woken thread, which takes the
// same mutex next, then does not find it still held.  The event has
// already moved on, so a sleeper that has not gone to sleep yet does not.
struct PendingWakes
{
  int held = 0;       // wait-area blocking mutexes the thread holds
  bool kept = false;  // the module keeps them until it gives up a mutex
  int n = 0;
  cxiWaitEvent_t *ev[8];
  bool all[8];
};
thread_local PendingWakes pending;

void wakeOrDefer(cxiWaitEvent_t *ev, bool all)
{
  if ((pending.held > 0 || pending.kept) && pending.n < 8)
  {
    pending.ev[pending.n] = ev;
    pending.all[pending.n++] = all;
    return;
  }
  waitwords::eventWake(ev, all, 0);
}

void wakePending()
{
  pending.kept = false;
  for (int i = 0; i < pending.n; i++)
    waitwords::eventWake(pending.ev[i], pending.all[i], 0);
  pending.n = 0;
}

// The blocking mutexes in the wait area, which daemon threads take too.
std::mutex areaLocksLock;
std::set<cxiBlockingMutex_t *> areaLocks;

}  // namespace

namespace cxi {

int breakWaitLocksOf(pid_t pid)
{
  std::lock_guard<std::mutex> g(areaLocksLock);
  int n = 0;
  for (cxiBlockingMutex_t *mp : areaLocks)
    if (waitwords::breakLock(&mp->lockWord, static_cast<uint32_t>(pid)))
      n++;
  return n;
}

}  // namespace cxi

extern "C" void cxiBlockingMutexInit(cxiBlockingMutex_t *mp, int lockId)
{
  mp->lockWord = 0;
  mp->lockId = lockId;
  mp->ownerTid = 0;
  mp->magic = kMutexMagic;
  for (auto &b : mp->reserved)
    b = 0;
  if (futexFlags(mp) == 0)
  {
    std::lock_guard<std::mutex> g(areaLocksLock);
    areaLocks.insert(mp);
  }
}

extern "C" void cxiBlockingMutexTerm(cxiBlockingMutex_t *mp)
{
  if (mp->lockWord != 0)
    cxi::hostLog("blocking mutex %p (id %d) destroyed while held", static_cast<void *>(mp), mp->lockId);
  mp->magic = 0;
  if (futexFlags(mp) == 0)
  {
    std::lock_guard<std::mutex> g(areaLocksLock);
    areaLocks.erase(mp);
  }
}

extern "C" void cxiBlockingMutexAcquire(cxiBlockingMutex_t *mp)
{
  int flags = futexFlags(mp);
  bool conflict = waitwords::lock(&mp->lockWord, 0, flags);
  if (flags == 0)
    pending.held++;
  mp->ownerTid = cxiGetThreadId();
  countStat(mp->lockId, conflict);
}

extern "C" void cxiBlockingMutexRelease(cxiBlockingMutex_t *mp)
{
  mp->ownerTid = 0;
  int flags = futexFlags(mp);
  waitwords::unlock(&mp->lockWord, flags);
  if (flags == 0 && --pending.held <= 0)
  {
    pending.held = 0;
    if (!pending.kept)
      wakePending();
  }
}

extern "C" int cxiBlockingMutexHeldByCaller(const cxiBlockingMutex_t *mp)
{
  return mp->lockWord != 0 && mp->ownerTid == cxiGetThreadId();
}

extern "C" void cxiWaitEventInit(cxiWaitEvent_t *ev)
{
  waitwords::eventInit(ev);
}

extern "C" int cxiWaitEventWait(cxiWaitEvent_t *ev, cxiBlockingMutex_t *mp, int flags)
{
  uint32_t seen = waitwords::eventBegin(ev);
  cxiBlockingMutexRelease(mp);
  // Never asleep with wake-ups still to make.
  wakePending();
  auto &seq = reinterpret_cast<std::atomic<uint32_t> &>(ev->seq);
  int rc = cxi::waitOnWord(seq, seen, -1, (flags & CXI_WAIT_INTERRUPTIBLE) != 0);
  cxiBlockingMutexAcquire(mp);
  return waitwords::eventEnd(ev, seen, rc == 4);
}

// Event words may be slept on by daemon threads: shared futexes always.
extern "C" void cxiWaitEventSignal(cxiWaitEvent_t *ev)
{
  waitwords::eventPost(ev, 0);
  wakeOrDefer(ev, false);
}

extern "C" void cxiWaitEventBroadcast(cxiWaitEvent_t *ev)
{
  waitwords::eventPost(ev, 0);
  wakeOrDefer(ev, true);
}

extern "C" void cxiWaitEventBroadcastRC(cxiWaitEvent_t *ev, int rc)
{
  waitwords::eventPost(ev, rc);
  wakeOrDefer(ev, true);
}

extern "C" int cxiWaitEventHasWaiters(cxiWaitEvent_t *ev)
{
  return waitwords::eventHasWaiters(ev);
}

extern "C" void cxiWaitEventKeepWakes(void)
{
  pending.kept = true;
}

extern "C" void cxiWaitEventWakeKept(void)
{
  if (!pending.kept)
    return;
  // Under a lock of the sleep state they go out with its release.
  pending.kept = false;
  if (pending.held == 0)
    wakePending();
}

extern "C" unsigned long cxiGetKernelStackSize(void)
{
  return cxi::kStackSize;
}

extern "C" int cxiStackAddrToThreadId(unsigned long stackAddr, int *tidP)
{
  cxi::Context *c = cxi::current();
  return cxi::ctlStackAddrToThreadId(c ? c->pid : getpid(), stackAddr, tidP);
}

static_assert(sizeof(vfsStats_t) == 788);
vfsStats_t vfsStats;

extern "C" void cxiGetTOD(cxiTimeStruc_t *tP)
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tP->tv_sec = static_cast<uint32_t>(ts.tv_sec);
  tP->tv_nsec = static_cast<uint32_t>(ts.tv_nsec);
}

// Oplock breaks reach the daemon once SMB support exists; until then the
// queue is there and takes nothing.
extern "C" int cxiInitBreakQ(void)
{
  return 0;
}

extern "C" int cxiTermBreakQ(void)
{
  return 0;
}

extern "C" int cxiSendBreakMsg(void *)
{
  return ENOSYS;
}

extern "C" int cxiBreakOplock(void *breakArgP, int level)
{
  if (cxi::recordOplockBreak(breakArgP, level))
    return 0;
  return ENOSYS;
}

// The layer runs no asynchronous socket I/O: nothing ever completes.
extern "C" int socket_aio_dequeue(void)
{
  return -1;
}

extern "C" int cxiTrace(unsigned long)
{
  return 0;
}

extern "C" void cxiSleep(int ms)
{
  // Interruptible by the stop of a kernel process (its context is
  // interrupted), never by anything else.
  std::atomic<uint32_t> word{0};
  cxi::Context *c = cxi::current();
  bool kproc = c != nullptr && c->kernel;
  cxi::waitOnWord(word, 0, ms < 0 ? 0 : ms, kproc);
}

// Kernel processes.
namespace {

std::mutex kprocLock;
// Started -> its context (null until the thread has set it up): a process
// is listed from its start on, so whoever asks right after the start sees it.
std::map<cxiKProcData_t *, cxi::Context *> kprocs;

// The thread's nice level from its priority: a failure (a namespace that
// may not raise it) leaves the host's and is logged.
void setKProcPriority(const cxiKProcData_t *kp)
{
  if (kp->priority <= 0)
    return;
  int nice = kp->priority - 60;
  nice = nice < -20 ? -20 : nice > 19 ? 19 : nice;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) != 0)
    cxi::hostLog("kernel process %s: nice %d not set (errno %d)", kp->nameP != nullptr ? kp->nameP : "?", nice,
                 errno);
}

void *kprocMain(void *p)
{
  auto *kp = static_cast<cxiKProcData_t *>(p);
  cxi::Context ctx;
  ctx.pid = getpid();
  ctx.kernel = true;
  ctx.tid = kp->pid;
  cxi::setCurrent(&ctx);
  if (kp->nameP != nullptr)
  {
    char name[16] = {};
    strncpy(name, kp->nameP, sizeof(name) - 1);
    pthread_setname_np(pthread_self(), name);
  }
  setKProcPriority(kp);
  {
    std::lock_guard<std::mutex> g(kprocLock);
    kprocs[kp] = &ctx;
  }
  kp->fnP(kp->fnArgP);
  {
    std::lock_guard<std::mutex> g(kprocLock);
    kprocs.erase(kp);
  }
  cxi::setCurrent(nullptr);
  cxi::freeThreadId(ctx.tid);
  return nullptr;
}

}  // namespace

extern "C" int cxiStartKProc(cxiKProcData_t *kp)
{
  int id = cxi::allocThreadId();
  if (id <= 0)
    return -EAGAIN;
  kp->pid = id;
  {
    std::lock_guard<std::mutex> g(kprocLock);
    kprocs[kp] = nullptr;
  }
  if (!cxi::startLowThread(kprocMain, kp))
  {
    {
      std::lock_guard<std::mutex> g(kprocLock);
      kprocs.erase(kp);
    }
    kp->pid = -2;
    cxi::freeThreadId(id);
    return -EAGAIN;
  }
  return id;
}

extern "C" void cxiStopKProc(cxiKProcData_t *kp)
{
  cxiBlockingMutexAcquire(&kp->lock);
  kp->terminate = 1;
  cxiWaitEventSignal(&kp->kprocEvent);
  {
    std::lock_guard<std::mutex> g(kprocLock);
    auto it = kprocs.find(kp);
    if (it != kprocs.end() && it->second != nullptr)
      it->second->interrupt();
  }
  // The process sets its pid to -2 and signals the stop event as it ends.
  while (kp->pid > 0)
    cxiWaitEventWait(&kp->startStopEvent, &kp->lock, 0);
  cxiBlockingMutexRelease(&kp->lock);
  // Wait until the thread has left the module's code.
  for (;;)
  {
    {
      std::lock_guard<std::mutex> g(kprocLock);
      if (kprocs.find(kp) == kprocs.end())
        break;
    }
    usleep(1000);
  }
}

namespace cxi {

std::string kprocNames()
{
  std::lock_guard<std::mutex> g(kprocLock);
  std::string names;
  for (auto &[kp, ctx] : kprocs)
    names += (names.empty() ? "" : " ") + std::string(kp->nameP ? kp->nameP : "?");
  return names;
}

}  // namespace cxi
