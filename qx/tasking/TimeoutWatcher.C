#include "qx/tasking/TimeoutWatcher.h"

#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"

namespace {

// One timed wait: 28 bytes of daemon heap; the links are daemon addresses.
struct WaitTimeoutRecord
{
  uint32_t condP;
  HiResTime deadline;
  int32_t fired;
  int32_t refCount;  // 1 while the watcher broadcasts for it, 2 when the waiter waits for that
  uint32_t next;
  uint32_t prev;
};
static_assert(sizeof(WaitTimeoutRecord) == 28);

StaticThMutex TimeoutWatcherMutex;
StaticThCond TimeoutWatcherCond;
WaitTimeoutRecord *WaitTimeoutList = nullptr;
int TimeoutWatcherStarted = 0;
int TimeoutWatcherLeave = 0;
// While the watcher sleeps until a pending deadline: the end of that sleep
// (under TimeoutWatcherMutex) and the descriptor a waiter
// with an earlier deadline wakes it through.  A short wait registered
// while a long one is pending would otherwise fire only at the long
// one's deadline: a hand-over that waits 10 milliseconds, or a send
// time-out of 3 seconds, would take up to 5 seconds.
bool WatcherSleeping = false;
HiResTime WatcherSleepEnd;
int WatcherWakeFd = -1;

WaitTimeoutRecord *recordAt(uint32_t a)
{
  return reinterpret_cast<WaitTimeoutRecord *>(synchPtr(a));
}

// Under TimeoutWatcherMutex.
void insertRecord(WaitTimeoutRecord *r)
{
  r->prev = 0;
  r->next = WaitTimeoutList != nullptr ? synchForm(WaitTimeoutList) : 0;
  if (WaitTimeoutList != nullptr)
    WaitTimeoutList->prev = synchForm(r);
  WaitTimeoutList = r;
}

void unlinkRecord(WaitTimeoutRecord *r)
{
  if (r->prev != 0)
    recordAt(r->prev)->next = r->next;
  else
    WaitTimeoutList = r->next != 0 ? recordAt(r->next) : nullptr;
  if (r->next != 0)
    recordAt(r->next)->prev = r->prev;
  r->next = r->prev = 0;
}

// Broadcasts E_TIMEDOUT for a due record; called and returns with
// TimeoutWatcherMutex held, which is released meanwhile so that the
// watcher never holds it while it takes a condition variable's mutex.
void fire(WaitTimeoutRecord *r)
{
  r->refCount++;
  r->fired = 1;
  TimeoutWatcherMutex.release();
  auto *c = static_cast<ThCond *>(synchPtr(r->condP));
  auto *m = static_cast<NotGlobalMutexClass *>(c->boundMutex());
  m->acquire();
  c->broadcast(E_TIMEDOUT);
  m->release();
  TimeoutWatcherMutex.acquire();
  int before = r->refCount--;
  if (before == 2)
    TimeoutWatcherCond.signal();
  else
    LOGASSERT_RC(before == 1, before, 0);
}

// The watcher's sleep until `end`, or until a waiter with an earlier
// deadline wakes it; called and returns with TimeoutWatcherMutex held,
// which is released meanwhile.  Shown in dumps as the delay it stands
// for.
void sleepUntil(Thread *me, HiResTime end)
{
  WatcherSleeping = true;
  WatcherSleepEnd = end;
  TimeoutWatcherMutex.release();
  HiResTime now = HiResTime::now();
  if (now < end && WatcherWakeFd < 0)
    Thread::delayFor(end - now, WaitConditionWaiterTimeout, "Waiting for condition waiter timeout");
  else if (now < end)
  {
    me->waitStart = now;
    me->delayEnd = end;
    me->reason = "Waiting for condition waiter timeout";
    ThreadStats::count(TS_DELAYS);
    HiResTime left = end - now;
    int64_t ms = int64_t(left.tv_sec) * 1000 + (left.tv_nsec + 999999) / 1000000;
    struct pollfd p = {WatcherWakeFd, POLLIN, 0};
    if (::poll(&p, 1, ms > 60000 ? 60000 : int(ms)) > 0)
    {
      uint64_t count;
      ssize_t got = read(WatcherWakeFd, &count, sizeof count);
      (void)got;  // emptied: the walk finds what the waiter registered
    }
    me->reason = "";
    me->delayEnd = *HiResTime::neverP;
  }
  TimeoutWatcherMutex.acquire();
  WatcherSleeping = false;
}

void TimeoutWatcherThreadBody(void *)
{
  Thread *me = Thread::currentThP();
  TimeoutWatcherMutex.acquire();
  for (;;)
  {
    HiResTime shortest(5, 0);
    bool pending = false;
    WaitTimeoutRecord *r = WaitTimeoutList;
    while (r != nullptr)
    {
      if (TimeoutWatcherLeave)
      {
        TimeoutWatcherMutex.release();
        return;
      }
      HiResTime now = HiResTime::now();
      if (!r->fired && r->deadline <= now)
      {
        fire(r);
        // The list may have changed meanwhile: walk again.
        shortest = HiResTime(5, 0);
        pending = false;
        r = WaitTimeoutList;
        continue;
      }
      if (!r->fired)
      {
        pending = true;
        HiResTime left = r->deadline - now;
        if (left < shortest)
          shortest = left;
      }
      r = r->next != 0 ? recordAt(r->next) : nullptr;
    }
    if (TimeoutWatcherLeave)
    {
      TimeoutWatcherMutex.release();
      return;
    }
    // Idle while it sleeps, so that dumps and long-waiter reports pass it.
    me->status = Thread::statIdle;
    if (pending)
      sleepUntil(me, HiResTime::now() + shortest);
    else
      TimeoutWatcherCond.wait(WaitTimeoutWaiterSignal, "Waiting for timeout waiter signal");
    me->status = Thread::statRunning;
  }
}

}  // namespace

Errno ThCond::waitTimed(int reason, const char *text, HiResTime *timeoutP)
{
  if (timeoutP == nullptr || *timeoutP == *HiResTime::neverP)
    return wait(reason, text);
  HiResTime deadline = HiResTime::now() + *timeoutP;
  auto *r = static_cast<WaitTimeoutRecord *>(malloc(sizeof(WaitTimeoutRecord)));
  if (r == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  r->condP = synchForm(this);
  r->deadline = deadline;
  r->fired = 0;
  r->refCount = 0;
  TimeoutWatcherMutex.acquire();
  LOGASSERT_TEXT(TimeoutWatcherStarted == 1, "TimeoutWatcherStarted == 1");
  insertRecord(r);
  TimeoutWatcherCond.signal();
  const bool wake = WatcherSleeping && deadline < WatcherSleepEnd && WatcherWakeFd >= 0;
  TimeoutWatcherMutex.release();
  if (wake)
  {
    uint64_t one = 1;
    ssize_t put = write(WatcherWakeFd, &one, sizeof one);
    (void)put;  // a full counter has the watcher awake already
  }

  Errno err = wait(reason, text);

  HiResTime now = HiResTime::now();
  *timeoutP = now < deadline ? deadline - now : HiResTime();
  TimeoutWatcherMutex.acquire();
  if (++r->refCount > 1)
  {
    // The watcher is broadcasting for this record and needs our bound
    // mutex to do so: wait for it without holding that mutex, then take
    // the mutexes again in their usual order.
    auto *m = static_cast<NotGlobalMutexClass *>(boundMutex());
    TimeoutWatcherMutex.release();
    m->release();
    TimeoutWatcherMutex.acquire();
    while (r->refCount > 1)
      TimeoutWatcherCond.wait(WaitTimeoutWaiterSignal, "Waiting for timeout waiter signal");
    TimeoutWatcherMutex.release();
    m->acquire();
    TimeoutWatcherMutex.acquire();
  }
  unlinkRecord(r);
  TimeoutWatcherMutex.release();
  free(r);
  return err;
}

void StartTimeoutWatcherThread()
{
  LOGASSERT_TEXT(TimeoutWatcherStarted == 0, "TimeoutWatcherStarted == 0");
  TimeoutWatcherMutex.init(184);
  TimeoutWatcherCond.init(&TimeoutWatcherMutex, 132);
  // Without the descriptor the watcher sleeps its whole sleep.
  if (WatcherWakeFd < 0)
    WatcherWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  TimeoutWatcherMutex.acquire();
  WatcherSleeping = false;
  WaitTimeoutList = nullptr;
  TimeoutWatcherLeave = 0;
  TimeoutWatcherStarted = 1;
  Thread *thP = newThread(233, TimeoutWatcherThreadBody, nullptr);
  TimeoutWatcherMutex.release();
  if (thP == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 233, 0);
}

void StopTimeoutWatcherThread()
{
  TimeoutWatcherMutex.acquire();
  TimeoutWatcherStarted = 0;
  TimeoutWatcherLeave = 1;
  TimeoutWatcherCond.signal();
  TimeoutWatcherMutex.release();
}
