// The dead-man timers: one timer thread serves 32 slots.  A slot that runs
// out calls the module's hook; a positive answer (I/O still in progress
// after the disk lease ran out) panics the host, which ends the node's I/O.
#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <mutex>

#include "qx/cxi/Dms.h"

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/cxi/Context.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/cxi.h"

namespace {

struct DmsSlot
{
  bool armed = false;
  struct timespec deadline = {};
  int (*hookP)(int) = nullptr;
};

std::mutex dmsLock;
std::condition_variable_any dmsCond;
DmsSlot slots[CXI_DMS_SLOTS];
bool running = false;
bool stopping = false;
pthread_t dmsThread;
#ifdef KOVA_TEST_HOOKS
// The test clock: seconds added to the monotonic clock, and the count of
// the timer thread's passes that found nothing (more) to fire.
long clockOffset = 0;
unsigned long quietPasses = 0;
std::condition_variable_any quietCond;
#endif

void timerNow(struct timespec *now)
{
  *now = monotonicNow();
#ifdef KOVA_TEST_HOOKS
  now->tv_sec += clockOffset;
#endif
}

bool before(const struct timespec &a, const struct timespec &b)
{
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void *dmsMain(void *)
{
  std::unique_lock<std::mutex> g(dmsLock);
  while (!stopping)
  {
    struct timespec now;
    timerNow(&now);
    int fired = -1;
    const struct timespec *next = nullptr;
    for (int i = 0; i < CXI_DMS_SLOTS; i++)
    {
      if (!slots[i].armed)
        continue;
      if (!before(now, slots[i].deadline))
      {
        fired = i;
        break;
      }
      if (next == nullptr || before(slots[i].deadline, *next))
        next = &slots[i].deadline;
    }
    if (fired >= 0)
    {
      slots[fired].armed = false;
      int (*hook)(int) = slots[fired].hookP;
      g.unlock();
      int inProgress = 0;
      {
        cxi::KernelContextScope kctx;
        inProgress = hook != nullptr ? hook(fired) : 0;
      }
      if (inProgress > 0)
      {
        cxi::hostLog("disk lease timer %d ran out with %d I/O(s) in progress", fired, inProgress);
        cxiPanic("dead-man timer expired with I/O in progress");
      }
      g.lock();
      continue;
    }
#ifdef KOVA_TEST_HOOKS
    quietPasses++;
    quietCond.notify_all();
#endif
    if (next == nullptr)
      dmsCond.wait(g);
    else
    {
      long ms = (next->tv_sec - now.tv_sec) * 1000 + (next->tv_nsec - now.tv_nsec) / 1000000 + 1;
      dmsCond.wait_for(g, std::chrono::milliseconds(ms));
    }
  }
  return nullptr;
}

}  // namespace

extern "C" void cxiInitDMS(void)
{
  std::lock_guard<std::mutex> g(dmsLock);
  if (running)
    return;
  for (auto &s : slots)
    s = DmsSlot();
  stopping = false;
  if (pthread_create(&dmsThread, nullptr, dmsMain, nullptr) == 0)
    running = true;
}

extern "C" void cxiShutdownDMS(void)
{
  {
    std::lock_guard<std::mutex> g(dmsLock);
    if (!running)
      return;
    stopping = true;
    dmsCond.notify_all();
  }
  pthread_join(dmsThread, nullptr);
  std::lock_guard<std::mutex> g(dmsLock);
  running = false;
}

extern "C" void cxiStartDMS(int slot, int delaySeconds, int (*hookP)(int))
{
  if (slot < 0 || slot >= CXI_DMS_SLOTS)
    return;
  std::lock_guard<std::mutex> g(dmsLock);
  timerNow(&slots[slot].deadline);
  slots[slot].deadline.tv_sec += delaySeconds;
  slots[slot].hookP = hookP;
  slots[slot].armed = true;
  dmsCond.notify_all();
}

extern "C" void cxiStopDMS(int slot)
{
  if (slot < 0 || slot >= CXI_DMS_SLOTS)
    return;
  std::lock_guard<std::mutex> g(dmsLock);
  slots[slot].armed = false;
  dmsCond.notify_all();
}

std::string cxi::dmsStatus()
{
  std::lock_guard<std::mutex> g(dmsLock);
  struct timespec now;
  timerNow(&now);
  std::string s;
  for (int i = 0; i < CXI_DMS_SLOTS; i++)
    if (slots[i].armed)
      s += (s.empty() ? "" : " ") + std::to_string(i) + ":" + std::to_string(slots[i].deadline.tv_sec - now.tv_sec);
  return s.empty() ? "none" : s;
}

#ifdef KOVA_TEST_HOOKS
bool cxi::dmsAdvance(int seconds)
{
  std::unique_lock<std::mutex> g(dmsLock);
  if (!running || stopping)
    return false;
  clockOffset += seconds;
  unsigned long want = quietPasses + 1;
  dmsCond.notify_all();
  quietCond.wait(g, [&] { return quietPasses >= want || stopping; });
  return !stopping;
}
#endif
