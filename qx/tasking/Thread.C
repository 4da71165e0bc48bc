// Daemon threads: descriptors, pools, the job loop, waits and delays, the
// stack registry and the thread dumps.
#include "qx/tasking/Thread.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/MajorMinor.h"
#include "qx/classes/basic/Suballocator.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/idToString.h"
#include "qx/classes/basic/idToStringTables.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/pipeOpen.h"
#include "qx/tasking/Traceback.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/linux/lowMemory.h"

namespace {

// The suballocator lets the file system check's command thread free what
// is already free (qx/classes/basic/Suballocator.h).
const bool suballocCheckThreadInstalled = [] {
  BaseSuballocator::onCheckThreadP = [] { return Thread::currentIs(QxfsckCommandThread); };
  return true;
}();

// The name table, built from the enumeration's data table: the thread name
// table's text and the default pool of every name.
constexpr ThreadDataTable makeThreadDataTable()
{
  ThreadDataTable t{};
#define KOVA_THREAD_ENTRY(number, pool, text) t.entry[number] = ThreadDataEntry{text, pool};
#define KOVA_RENAMED_THREAD_ENTRY(number, pool, tableText, ownText) \
  t.entry[number] = ThreadDataEntry{tableText, pool};
  KOVA_NAMES_StdThread(KOVA_THREAD_ENTRY, KOVA_RENAMED_THREAD_ENTRY)
#undef KOVA_THREAD_ENTRY
#undef KOVA_RENAMED_THREAD_ENTRY
  return t;
}
constexpr ThreadDataTable threadDataTable = makeThreadDataTable();

constexpr int namesInPool(ThreadPoolName pool)
{
  int n = 0;
  for (const ThreadDataEntry &e : threadDataTable.entry)
    n += e.pool == pool;
  return n;
}

constexpr bool tableComplete()
{
  for (const ThreadDataEntry &e : threadDataTable.entry)
    if (e.name == nullptr || e.pool < ThPoolNone || e.pool >= NumThreadPools)
      return false;
  return true;
}
static_assert(tableComplete(), "every thread name has a text and a pool");
static_assert(namesInPool(ThPoolNone) == 168 && namesInPool(ThPoolNonCritical) == 55 &&
              namesInPool(ThPoolDaemonStartup) == 23);

// Trace hooks of threads (area 0x804).
const unsigned kHookPoolFull = 0x30804001;
const unsigned kHookRename = 0x30804002;
const unsigned kHookNewThread = 0x30804003;

const char *const poolDumpNames[NumThreadPools] = {
  nullptr, "ThPoolNonCritical", "ThPoolDaemonStartup", "ThPoolMBHandler", "ThPoolRcvWorkers",
  "ThPoolRevokeWorkers", "ThPoolRangeRevokeWorkers", "ThPoolRecLockRevokeWorkers",
  "ThPoolPrefetchWorkers", "ThPoolSGException", nullptr, nullptr, "ThPoolReceivers",
};

pthread_attr_t ThreadAttributes;
int (*initialThreadFn)(int, char **) = nullptr;

unsigned platformSleep(unsigned seconds)
{
  return sleep(seconds);
}

int platformUsleep(uint64_t usec)
{
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(usec / 1000000);
  ts.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
  return nanosleep(&ts, nullptr);
}

int platformPoll(int fd, short events, short *reventsP, int timeoutMs)
{
  struct pollfd p = {fd, events, 0};
  int n = ::poll(&p, 1, timeoutMs);
  *reventsP = p.revents;
  return n;
}

int32_t drawSequence()
{
  int32_t seq = __atomic_load_n(&TH.sequenceNum, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&TH.sequenceNum, &seq, seq + 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED))
    ;
  return seq + 1;
}

uint32_t makeHandle(int32_t seq, uint32_t slot)
{
  return (static_cast<uint32_t>(seq) << 9) | (slot & (MAX_KOVA_THREADS - 1));
}

void *startRoutine(void *p)
{
  Thread::callBodyWrapper(static_cast<Thread *>(p));
  return nullptr;
}

char *timeText(char *buf, int len, HiResTime t)
{
  return t.asString(buf, len);
}

bool isNever(const HiResTime &t)
{
  return t == *HiResTime::neverP;
}

}  // namespace

bool threadKeysCreated = false;
// The calling thread's descriptor as last stored under thP_key: asked for
// by every lock assertion, so read from here rather than from the key.
thread_local constinit Thread *currentThMirror = nullptr;

const ThreadDataTable ThreadDataTablePP = threadDataTable;
ThreadGlobalState TH;
int ThreadsInitialized = 0;
pthread_key_t thP_key;
pthread_key_t pid_key;
Thread::Platform Thread::platform = {platformSleep, platformUsleep, platformPoll};

// ---- Descriptors

void *Thread::operator new(size_t size) noexcept
{
  auto *thP = static_cast<Thread *>(malloc(size));
  if (thP == nullptr)
    return nullptr;
  thP->magic = ThreadMagic;
  thP->status = statCreating;
  return thP;
}

void Thread::operator delete(void *p)
{
  auto *thP = static_cast<Thread *>(p);
  LOGASSERT_TEXT(thP->status == statDestroying, "thP->status == statDestroying");
  thP->magic = 0xFFFFFFFFu;
  free(p);
}

Thread::~Thread()
{
  free(buf1P);
  free(buf2P);
  buf1P = buf2P = nullptr;
}

Thread::Thread(ThreadName nameArg, ThreadPoolName poolArg, ThreadBody bodyArg, void *parmArg, bool start,
               Errno *errP)
  : suspendCond(&TH.suspendMutex, 1)
{
  LOGASSERT_RC(magic == ThreadMagic, magic, 0);
  LOGASSERT_RC(status == statCreating, status, 0);
  next = prev = nextIdle = nullptr;
  name = nameArg;
  pool = poolArg;
  handle = 0;
  parm = parmArg;
  body = bodyArg;
  status = statRunning;
  reason = "Initial reason";
  suspendCount = 0;
  selectFd = -1;
  atexitRoutine = nullptr;
  atexitArg = nullptr;
  waitMutex = nullptr;
  waitCond = nullptr;
  waitStart = HiResTime();
  delayEnd = *HiResTime::neverP;
  waitingFor = nullptr;
  waitDiskName = nullptr;
  waitDiskIds[0] = waitDiskIds[1] = 0;
  waitNode = NodeAddr();
  waitKind = prevWaitKind = waitKindNone;
  waitMark = 1;
  pthread = 0;
  kThread = -1;
  highStackP = nullptr;
  sigContextP = nullptr;
  for (uintptr_t &g : gbls)
    g = 0;
  waitText[0] = '\0';
  buf1P = static_cast<char *>(malloc(ThreadBufLen));
  buf2P = static_cast<char *>(malloc(ThreadBufLen));
  if (buf1P == nullptr || buf2P == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }

  Errno err = E_OK;
  TH.stateMutex.acquire();
  LOGASSERT_RC(TH.nThreads < MAX_KOVA_THREADS, TH.nThreads, 0);
  int slot = -1;
  for (int i = TH.nextSlot; i < MAX_KOVA_THREADS && slot < 0; i++)
    if (TH.slots[i] == nullptr)
      slot = i;
  for (int i = 0; i < TH.nextSlot && slot < 0; i++)
    if (TH.slots[i] == nullptr)
      slot = i;
  if (slot < 0)
  {
    TH.stateMutex.release();
    *errP = E_NOMEM;
    return;
  }
  TH.slots[slot] = this;
  TH.nextSlot = slot + 1 < MAX_KOVA_THREADS ? slot + 1 : 0;
  handle = makeHandle(drawSequence(), slot);
  next = TH.allThreads;
  if (next != nullptr)
    next->prev = this;
  TH.allThreads = this;
  TH.nThreads++;

  if (start)
  {
    // Still under the state mutex: the new thread's job loop waits for it.
    char *top = get_next_stack_frame();
    LOGASSERT_TEXT(top != nullptr, "stack_addr != NULL");
    int rc = pthread_attr_setstack(&ThreadAttributes, top - DaemonStackSize, DaemonStackSize);
    LOGASSERT_RC(rc == 0, rc, 0);
    protectStackGuard(top);
    rc = pthread_create(&pthread, &ThreadAttributes, startRoutine, this);
    if (rc != 0)
    {
      err = KovaErrno(rc);
      pthread = 0;
    }
  }
  TH.stateMutex.release();

  if (err != E_OK)
  {
    TH.stateMutex.acquire();
    TH.slots[slot] = nullptr;
    if (prev != nullptr)
      prev->next = next;
    else
      TH.allThreads = next;
    if (next != nullptr)
      next->prev = prev;
    TH.nThreads--;
    TH.stateMutex.release();
  }
  *errP = err;
}

void Thread::resetGbls()
{
  gbls[0] = 0;
  gbls[3] = 3;
  gbls[4] = static_cast<uintptr_t>(-1);
  for (int i = 5; i < ThreadGbls; i++)
    gbls[i] = 0;
}

bool Thread::currentIs(ThreadName threadName)
{
  Thread *thP = currentThP();
  return thP != nullptr && thP->name == threadName;
}

// ---- Start-up of the thread machinery

void Thread::initThreadState()
{
  // Trace levels of the start: user classes quiet, every other class 9.
  for (int c = 0; c < TRACE_CLASS_COUNT; c++)
  {
    int level = (c == TRACE_user1 || c == TRACE_user2) ? 0 : 9;
    TraceFlagsP[c] = static_cast<signed char>(level);
    (void)kxSetTraceLevel(c, level);  // refused only to others than the daemon
  }
  int rc = pthread_key_create(&thP_key, nullptr);
  LOGASSERT_RC(rc == 0, rc, 0);
  rc = pthread_key_create(&pid_key, nullptr);
  LOGASSERT_RC(rc == 0, rc, 0);
  rc = pthread_setspecific(thP_key, THREAD_KEY_MARKER);
  LOGASSERT_RC(rc == 0, rc, 0);
  currentThMirror = nullptr;
  rc = pthread_setspecific(pid_key, THREAD_KEY_MARKER);
  LOGASSERT_RC(rc == 0, rc, 0);
  threadKeysCreated = true;

  TH.stateMutex.BaseMutexClass::init(103);
  TH.nThreads = 0;
  TH.sequenceNum = 1;
  for (int i = 0; i < NumThreadPools; i++)
    TH.maxPoolSizeP[i] = TH.highestPoolSize[i] = TH.currentPoolSizeP[i] = 0;
  rebalanceThreadPools();
  TH.mainP = TH.allThreads = TH.idleThreads = nullptr;
  TH.nextSlot = 0;
  for (Thread *&s : TH.slots)
    s = nullptr;
  TH.suspendMutex.init(1);

  Errno err = E_OK;
  TH.mainP = new Thread(2, ThPoolDaemonStartup, nullptr, nullptr, false, &err);
  LOGASSERT_TEXT(TH.mainP != nullptr, "mainP != NULL");
  LOGASSERT_RC(err == E_OK, err, 0);
  TH.mainP->pthread = pthread_self();
  TH.mainP->kThread = kxGetThreadID();
  TH.mainP->resetGbls();
}

int Thread::initialThreadMain(int argc, char **argv)
{
  initThreadState();
  char top;
  registerStack(&top, DaemonStackSize, TH.mainP);
  return initialThreadFn(argc, argv);
}

int Thread::runInitialThread(int (*fn)(int, char **), int argc, char **argv)
{
  initialThreadFn = fn;
  return runOnLowStack(initialThreadMain, argc, argv);
}

void Thread::classInit(void (*mainRoutine)(int), int arg)
{
  Errno err = kxThreadInitOrTerm(0);
  LOGASSERT_RC(err == E_OK, err, 0);
  char *root = ownSharedSegRoot();
  if (root != nullptr)
    ThreadStats::statsP = reinterpret_cast<uint64_t *>(reinterpret_cast<SharedSeg *>(root)->threadStats);
  int rc = pthread_attr_init(&ThreadAttributes);
  LOGASSERT_RC(rc == 0, rc, 0);
  rc = pthread_attr_setstacksize(&ThreadAttributes, DaemonStackSize);
  LOGASSERT_RC(rc == 0, rc, 0);
  changeThreadPoolSize(ThPoolDaemonStartup, namesInPool(ThPoolDaemonStartup));
  ThreadsInitialized = 1;
  mainRoutine(arg);
  LOGASSERT_TEXT(false, "\"main routine\" == \"returned\"");
  abort();
}

// ---- Jobs

Thread *newThread(ThreadName name, ThreadBody body, void *parm, ThreadPoolName pool)
{
  TH.stateMutex.acquire();
  LOGASSERT_TEXT(name >= 0 && name < FirstMsgHandlerThread, "(int)name < FirstMsgHandlerThread");
  if (pool == ThPoolNone)
  {
    pool = name < NumThreadNames ? ThreadDataTablePP[name].pool : ThPoolNone;
    LOGASSERT_RC(pool != ThPoolNone, name, 0);
  }
  LOGASSERT_RC(pool > ThPoolNone && pool < NumThreadPools, pool, name);
  if (TH.currentPoolSizeP[pool] >= TH.maxPoolSizeP[pool])
  {
    TRACE_S(TRACE_thread, 1, kHookPoolFull, 4, 250, name, pool, TH.currentPoolSizeP[pool], TH.maxPoolSizeP[pool]);
    TH.stateMutex.release();
    return nullptr;
  }
  if (++TH.currentPoolSizeP[pool] > TH.highestPoolSize[pool])
    TH.highestPoolSize[pool] = TH.currentPoolSizeP[pool];

  Thread *thP = TH.idleThreads;
  if (thP != nullptr)
  {
    TH.idleThreads = thP->nextIdle;
    thP->nextIdle = nullptr;
    ThreadStats::count(TS_THREADS_REUSED);
    thP->body = body;
    thP->parm = parm;
    thP->pool = pool;
    thP->name = name;
    thP->handle = makeHandle(drawSequence(), thP->handle);
    TRACE_S(TRACE_thread, 3, kHookNewThread, 3, 250, thP->handle, name, 1);
    TH.stateMutex.release();
    Thread::resume(thP);
    return thP;
  }
  TH.stateMutex.release();

  Errno err = E_OK;
  thP = new Thread(name, pool, body, parm, true, &err);
  if (thP == nullptr || err != E_OK)
  {
    if (thP != nullptr)
    {
      thP->status = Thread::statDestroying;
      delete thP;
    }
    TH.stateMutex.acquire();
    TH.currentPoolSizeP[pool]--;
    TH.stateMutex.release();
    TRACE_S(TRACE_thread, 1, kHookNewThread, 3, 250, 0, name, err);
    return nullptr;
  }
  TRACE_S(TRACE_thread, 3, kHookNewThread, 3, 250, thP->handle, name, 0);
  return thP;
}

void Thread::callBodyWrapper(Thread *thP)
{
  if (daemonShuttingDown())
    return;
  char top;
  registerStack(&top, DaemonStackSize, thP);
  callBody(thP);
}

void Thread::callBody(Thread *thP)
{
  (void)kxSetPageoutThread();  // nothing on this platform
  TH.stateMutex.acquire();  // waits until the creator is done
  int id = kxGetThreadID();
  LOGASSERT_RC(id <= 32767, id, 0);
  thP->kThread = id;
  for (;;)
  {
    ThreadBody b = thP->body;
    void *p = thP->parm;
    TH.stateMutex.release();
    thP->resetGbls();
    b(p);

    changeThName(thP, 1);
    TH.stateMutex.acquire();
    TH.currentPoolSizeP[thP->pool]--;
    thP->nextIdle = TH.idleThreads;
    TH.idleThreads = thP;
    TH.stateMutex.release();
    if (thP->atexitRoutine != nullptr)
    {
      ThreadBody r = thP->atexitRoutine;
      thP->atexitRoutine = nullptr;
      r(thP->atexitArg);
    }
    thP->status = statIdle;
    suspend(WaitIdleThread, "Idle thread waiting for work");
    thP->status = statRunning;
    TH.stateMutex.acquire();
  }
}

void Thread::changeName(ThreadName newName)
{
  Thread *thP = currentThP();
  if (thP != nullptr)
    changeThName(thP, newName);
}

void Thread::changeThName(Thread *thP, ThreadName newName)
{
  uint32_t old = thP->handle;
  thP->name = newName;
  thP->handle = makeHandle(drawSequence(), old);
  TRACE_S(TRACE_thread, 3, kHookRename, 3, 250, old, thP->handle, newName);
  ThreadStats::count(TS_RENAMES);
}

void Thread::atexit(ThreadBody routine, void *arg)
{
  Thread *thP = currentThP();
  LOGASSERT_TEXT(thP != nullptr, "thP != NULL");
  thP->atexitRoutine = routine;
  thP->atexitArg = arg;
}

// ---- Waits that are not lock waits

void Thread::suspend(int reason, const char *text)
{
  ThreadStats::count(TS_SUSPENDS);
  Thread *thP = currentThP();
  LOGASSERT_TEXT(thP != nullptr, "thP != NULL");
  TH.suspendMutex.acquire();
  thP->suspendCount++;
  LOGASSERT_RC(thP->suspendCount <= 1, thP->suspendCount, reason);
  thP->reason = text;
  while (thP->suspendCount > 0)
    thP->suspendCond.wait(reason, text);
  thP->reason = "";
  TH.suspendMutex.release();
}

void Thread::resume(Thread *thP)
{
  ThreadStats::count(TS_RESUMES);
  TH.suspendMutex.acquire();
  thP->suspendCount--;
  LOGASSERT_RC(thP->suspendCount >= -1, thP->suspendCount, 0);
  if (thP->suspendCount == 0)
    thP->suspendCond.signal();
  TH.suspendMutex.release();
}

void Thread::cede(int, const char *)
{
  if (daemonShuttingDown())
    return;
  ThreadStats::count(TS_CEDES);
  // A yield: a zero-length sleep would wait out the timer slack (some
  // 50 microseconds) instead of letting a ready thread run.
  sched_yield();
}

void Thread::delayUntil(HiResTime end, int, const char *text, const HiResTime *nowP)
{
  Thread *thP = currentThP();
  HiResTime now = nowP != nullptr ? *nowP : HiResTime::now();
  if (thP != nullptr)
  {
    thP->delayEnd = end;
    thP->waitStart = now;
    thP->reason = text;
  }
  ThreadStats::count(TS_DELAYS);
  const HiResTime slice(2000, 0);
  while (now < end)
  {
    HiResTime left = end - now;
    if (left > slice)
      platform.sleepSec(slice.tv_sec);
    else
      platform.sleepUsec(uint64_t(left.tv_sec) * 1000000 + left.tv_nsec / 1000);
    now = HiResTime::now();
  }
  if (thP != nullptr)
  {
    thP->reason = "";
    thP->delayEnd = *HiResTime::neverP;
  }
}

void Thread::delayFor(HiResTime duration, int reason, const char *text)
{
  HiResTime now = HiResTime::now();
  delayUntil(now + duration, reason, text, &now);
}

namespace {

// The wait of select and poll: Errno 78 at the deadline, 233 for error
// events, 9 for a bad descriptor; other failures are returned.
[[nodiscard]] Errno pollLoop(int fd, short events, HiResTime *timeoutP)
{
  bool hasDeadline = timeoutP != nullptr && !isNever(*timeoutP);
  HiResTime deadline;
  if (hasDeadline)
    deadline = HiResTime::now() + *timeoutP;
  for (;;)
  {
    int ms = -1;
    if (hasDeadline)
    {
      HiResTime now = HiResTime::now();
      if (now >= deadline)
        return E_TIMEDOUT;
      HiResTime left = deadline - now;
      ms = left.tv_sec > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : static_cast<int>(left.tv_sec) * 1000;
    }
    short revents = 0;
    int n = Thread::platform.pollFd(fd, events, &revents, ms);
    if (n == 0 && hasDeadline)
      return E_TIMEDOUT;
    if (n > 0)
      return (revents & (POLLERR | POLLHUP | POLLNVAL)) ? 233 : E_OK;
    if (n < 0)
    {
      Errno err = KovaErrno(errno);
      if (err == E_INTR)
        continue;
      return err;
    }
  }
}

}  // namespace

Errno Thread::select(int fd, int kind, HiResTime *timeoutP)
{
  LOGASSERT_TEXT(fd >= 0 && fd < 30000, "fd >= 0 && fd < 30000");
  short events = 0;
  switch (kind)
  {
    case 1:
      events = POLLIN;
      break;
    case 2:
      events = POLLOUT;
      break;
    case 3:
      events = POLLPRI;
      break;
    default:
      LOGASSERT_RC(false, kind, fd);
  }
  Thread *thP = currentThP();
  if (thP != nullptr)
    thP->selectFd = fd;
  ThreadStats::count(TS_SELECTS);
  Errno err = pollLoop(fd, events, timeoutP);
  LOGASSERT_RC(err == E_OK || err == E_TIMEDOUT || err == 233 || err == E_BADF, err, fd);
  if (thP != nullptr)
    thP->selectFd = -1;
  return err;
}

Errno Thread::poll(int fd, int events, HiResTime *timeoutP)
{
  LOGASSERT_TEXT(fd >= 0 && fd < 30000, "fd >= 0 && fd < 30000");
  LOGASSERT_RC(events == POLLIN || events == POLLOUT, events, fd);
  Thread *thP = currentThP();
  if (thP != nullptr)
  {
    snprintf(thP->waitText, sizeof(thP->waitText), "poll on fd %d", fd);
    thP->waitStart = HiResTime::now();
    thP->waitingFor = thP->waitText;
  }
  ThreadStats::count(TS_SELECTS);
  Errno err = pollLoop(fd, static_cast<short>(events), timeoutP);
  if (thP != nullptr)
  {
    thP->waitingFor = nullptr;
    thP->prevWaitKind = thP->waitKind;
    thP->waitKind = waitKindNone;
  }
  return err;
}

Errno Thread::wakeup()
{
  int rc = pthread_kill(pthread, SIGUSR1);
  return rc == 0 ? E_OK : KovaErrno(rc);
}

// ---- Pools

void Thread::changeThreadPoolSize(ThreadPoolName pool, int limit)
{
  LOGASSERT_RC(pool >= ThPoolNone && pool < NumThreadPools, pool, limit);
  TH.stateMutex.acquire();
  TH.maxPoolSizeP[pool] = limit;
  rebalanceThreadPools();
  TH.stateMutex.release();
}

void Thread::rebalanceThreadPools()
{
  LOGASSERT_TEXT(TH.maxPoolSizeP[ThPoolNone] == 0, "TH.maxPoolSizeP[ThPoolNone] == 0");
  int others = 0;
  for (int i = 0; i < NumThreadPools; i++)
  {
    if (i == ThPoolNonCritical)
      continue;
    LOGASSERT_TEXT(TH.currentPoolSizeP[i] <= TH.maxPoolSizeP[i], "TH.currentPoolSizeP[i] <= TH.maxPoolSizeP[i]");
    others += TH.maxPoolSizeP[i];
  }
  TH.maxPoolSizeP[ThPoolNonCritical] = MAX_KOVA_THREADS - others;
  LOGASSERT_TEXT(TH.currentPoolSizeP[ThPoolNonCritical] <= TH.maxPoolSizeP[ThPoolNonCritical],
                 "TH.currentPoolSizeP[ThPoolNonCritical] <= TH.maxPoolSizeP[ThPoolNonCritical]");
}

// ---- Stack registry

void Thread::registerStack(char *highStackPArg, int, Thread *thP)
{
  thP->highStackP = highStackPArg;
  pthread_setspecific(thP_key, thP);
  currentThMirror = thP;
  pthread_setspecific(pid_key, reinterpret_cast<void *>(static_cast<intptr_t>(kxGetThreadID())));
}

void Thread::unregisterStack(void *, int, Thread *)
{
}

Thread *Thread::stack2ThP(char *addr, int *distanceP)
{
  Thread *best = nullptr;
  for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
    if (t->highStackP > addr && (best == nullptr || t->highStackP < best->highStackP))
      best = t;
  if (distanceP != nullptr)
    *distanceP = best != nullptr ? static_cast<int>(best->highStackP - addr) : INT_MAX;
  return best;
}

Thread *Thread::ptr2ThP(char *addr)
{
  Thread *best = nullptr;
  for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
    if (t->highStackP != nullptr && t->highStackP < addr && (best == nullptr || t->highStackP > best->highStackP))
      best = t;
  return best;
}

Thread *Thread::tid2ThP(int kThreadArg)
{
  for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
    if (t->kThread == kThreadArg)
      return t;
  return nullptr;
}

// ---- Names

const char *(*threadMsgNameP)(int service, int type) = nullptr;

const char *ThreadName2String(ThreadName name, char *buf)
{
  if (name < FirstMsgHandlerThread)
    return name >= 0 && name < NumThreadNames ? ThreadDataTablePP[name].name : "Unknown";
  int d = name - FirstMsgHandlerThread;
  // (type << 8) | service
  const char *msgName = threadMsgNameP != nullptr ? threadMsgNameP(d & 0xFF, d >> 8) : "unknown service";
  if (buf == nullptr)
    return msgName;
  snprintf(buf, ThreadNameBufLen, "Msg handler %s", msgName);
  return buf;
}

void cnvThreadName(ThreadName *nameP)
{
  *nameP = static_cast<ThreadName>(__builtin_bswap32(static_cast<uint32_t>(*nameP)));
}

void cnvThreadHandle(int *handleP)
{
  *handleP = static_cast<int>(__builtin_bswap32(static_cast<uint32_t>(*handleP)));
}

// ---- Dumps and reports

void Thread::printWaitTarget() const
{
  char buf[64];
  switch (waitKind)
  {
    case waitKindDiskName:
      dprintf(" on disk %s", waitDiskName != nullptr ? waitDiskName : "");
      break;
    case waitKindDiskIds:
      for (uint64_t dev : waitDiskIds)
        if (dev != 0 && MajorMinor::toName(buf, sizeof(buf), dev) == E_OK)
          dprintf(" on disk %s", buf);
      break;
    case waitKindNode:
      dprintf(" on node %s", waitNode.tostring(buf));
      break;
    default:
      break;
  }
}

void Thread::dumpOne(HiResTime now) const
{
  char nameBuf[ThreadNameBufLen];
  char t1[32];
  dprintf("    %s: desc 0x%lX handle 0x%08X parm 0x%lX highStackP 0x%lX\n", ThreadName2String(name, nameBuf),
          reinterpret_cast<unsigned long>(this), handle, reinterpret_cast<unsigned long>(parm),
          reinterpret_cast<unsigned long>(highStackP));
  dprintf("      pthread 0x%X kernel thread id %d (slot %d) pool %d\n", static_cast<unsigned>(pthread), kThread,
          -1, pool);
  if (suspendCount > 0)
    dprintf("      suspended, reason '%s'\n", reason != nullptr ? reason : "");
  else if (suspendCount < 0)
    dprintf("      resumed but not yet suspended\n");
  if (selectFd != -1)
    dprintf("      waiting in select on fd %d\n", selectFd);
  dprintf("      per-thread gbls:\n");
  for (int i = 0; i < ThreadGbls; i++)
  {
    if (i == 0 || i == 8)
      dprintf("       ");
    dprintf(" %d:0x%lX", i, static_cast<unsigned long>(gbls[i]));
    if (i == 7)
      dprintf("\n");
  }
  dprintf("\n");
  ThCond *c = waitCond;
  BaseMutexClass *m = waitMutex;
  const char *w = waitingFor;
  if (c != nullptr)
    dprintf("      waiting on ThCond 0x%lX (0x%lX) (%s), reason '%s'\n", reinterpret_cast<unsigned long>(c),
            static_cast<unsigned long>(synchForm(c)), CondvarToString(c->condvarName),
            reason != nullptr ? reason : "");
  if (m != nullptr)
    dprintf("      waiting on ThMutex 0x%lX (0x%lX) (%s)\n", reinterpret_cast<unsigned long>(m),
            static_cast<unsigned long>(synchForm(m)), MutexToString(m->mutexName));
  if (w != nullptr)
  {
    dprintf("      waiting for %s", w);
    printWaitTarget();
    dprintf("\n");
  }
  if (c != nullptr || m != nullptr || w != nullptr)
    dprintf("      waiting for %s seconds\n", timeText(t1, sizeof(t1), now - waitStart));
  if (!isNever(delayEnd))
    dprintf("      delaying until %s, reason '%s'\n", timeText(t1, sizeof(t1), delayEnd),
            reason != nullptr ? reason : "");
}

void Thread::dumpState(int level, ucontext_t *ctx)
{
  Thread *me = currentThP();
  char nameBuf[ThreadNameBufLen];
  dprintf("Dump of thread system: TH at 0x%lX\n", reinterpret_cast<unsigned long>(&TH));
  dprintf("  Running thread 0x%lX (%s)\n", reinterpret_cast<unsigned long>(me),
          ThreadName2String(me != nullptr ? me->name : 0, nameBuf));
  dprintf("  nThreads %d sequenceNum %d\n", TH.nThreads, TH.sequenceNum);
  dprintf("  Thread pool utilization (current/highest/maximum):\n");
  for (int p = 0; p < NumThreadPools; p++)
    if (poolDumpNames[p] != nullptr)
      dprintf("    %s: %d/%d/%d\n", poolDumpNames[p], TH.currentPoolSizeP[p], TH.highestPoolSize[p],
              TH.maxPoolSizeP[p]);
  if (level < 0)
    return;
  HiResTime now = HiResTime::now();
  dprintf("  All non-idle threads:\n");
  for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
    if (t->status != statIdle)
    {
      t->dumpOne(now);
      cxiThreadTraceDump(t, t == me ? ctx : nullptr);
    }
  if (level >= 1)
  {
    dprintf("  All idle threads:\n");
    for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
      if (t->status == statIdle)
      {
        t->dumpOne(now);
        if (t == me && ctx != nullptr)
          cxiThreadTraceDump(t, ctx);
      }
  }
}

bool Thread::waitsLongerThan(HiResTime since) const
{
  return status != statIdle && (waitMutex != nullptr || waitCond != nullptr || waitingFor != nullptr) &&
         waitStart < since;
}

void Thread::LongWaiters(HiResTime threshold, unsigned takeLock)
{
  if (takeLock)
    TH.stateMutex.acquire();
  HiResTime now = HiResTime::now();
  HiResTime since = now - threshold;
  char nameBuf[ThreadNameBufLen];
  char t1[32];
  for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
  {
    ThCond *c = t->waitCond;
    BaseMutexClass *m = t->waitMutex;
    const char *w = t->waitingFor;
    bool delaying = !isNever(t->delayEnd);
    if (t->status == statIdle || !(c != nullptr || m != nullptr || w != nullptr || delaying) ||
        !(t->waitStart < since))
      continue;
    dprintf("0x%lX waiting %s seconds, %s:", reinterpret_cast<unsigned long>(t),
            timeText(t1, sizeof(t1), now - t->waitStart), ThreadName2String(t->name, nameBuf));
    bool printed = false;
    const char *end = w != nullptr ? "" : "\n";
    if (c != nullptr)
    {
      dprintf(" on ThCond 0x%lX (0x%lX) (%s), reason '%s'%s", reinterpret_cast<unsigned long>(c),
              static_cast<unsigned long>(synchForm(c)), CondvarToString(c->condvarName),
              t->reason != nullptr ? t->reason : "", end);
      printed = true;
    }
    else if (m != nullptr)
    {
      dprintf(" on ThMutex 0x%lX (0x%lX) (%s)%s", reinterpret_cast<unsigned long>(m),
              static_cast<unsigned long>(synchForm(m)), MutexToString(m->mutexName), end);
      printed = true;
    }
    if (w != nullptr)
    {
      dprintf(" for %s", w);
      t->printWaitTarget();
      dprintf("\n");
    }
    else if (delaying)
      dprintf(" delaying for %s more seconds, reason: %s\n", timeText(t1, sizeof(t1), t->delayEnd - now),
              t->reason != nullptr ? t->reason : "");
    else if (!printed)
      dprintf("\n");
  }
  if (takeLock)
    TH.stateMutex.release();
}

Errno Thread::freezeIfLongWait(HiResTime threshold)
{
  TH.stateMutex.acquire();
  HiResTime since = HiResTime::now() - threshold;
  Thread *found = nullptr;
  for (Thread *t = TH.allThreads; t != nullptr && found == nullptr; t = t->next)
    if (t->waitsLongerThan(since))
      found = t;
  uint32_t handle = found != nullptr ? found->handle : 0;
  TH.stateMutex.release();
  if (found == nullptr)
    return E_OK;
  // The script directory is the one the segment's root record names; with
  // no segment or no directory there is no script to run (rather than one
  // at the root).
  const SharedSeg *segP = shSeg();
  const char *scriptDir = segP != nullptr ? segP->configDirP.get() : nullptr;
  if (scriptDir == nullptr)
  {
    consprintf(stderr, "syncwait.scr not run: the shared segment names no script directory\n");
    return E_NOENT;
  }
  char seconds[32];
  char cmd[1024];
  int len = snprintf(cmd, sizeof(cmd), "%s/syncwait.scr %s %08X", scriptDir,
                     timeText(seconds, sizeof(seconds), threshold), handle);
  if (len < 0 || len >= static_cast<int>(sizeof(cmd)))
  {
    consprintf(stderr, "syncwait.scr not run: the script directory's name is too long\n");
    return E_INVAL;
  }
  // Through the shell, as a child outside the registry whose input is an
  // empty pipe; its output goes where the daemon's does.
  int child = 0;
  FILE *inputP = pipeOpen(cmd, "w", &child);
  if (inputP == nullptr)
  {
    Errno err = errno != 0 ? KovaErrno(errno) : E_CHILD;
    consprintf(stderr, "%s could not be started: error %d\n", cmd, err);
    return err;
  }
  // The script is the administrator's: whatever it does, its failure is
  // reported to the caller, never taken for a fault of the daemon.
  int status = pipeClose(inputP, child);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return E_OK;
  if (status != -1 && WIFSIGNALED(status))
    consprintf(stderr, "%s was killed by signal %d\n", cmd, WTERMSIG(status));
  else if (status != -1 && WIFEXITED(status))
    consprintf(stderr, "%s exited with %d\n", cmd, WEXITSTATUS(status));
  else
    consprintf(stderr, "%s could not be waited for\n", cmd);
  return E_CHILD;
}

void Thread::dumpStackUsage()
{
  const int kPages = 63;
  dprintf("  Thread stack usage:\n");
  char nameBuf[ThreadNameBufLen];
  for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
  {
    if (t->highStackP == nullptr)
      continue;
    uintptr_t h = reinterpret_cast<uintptr_t>(t->highStackP);
    uintptr_t page = t == TH.mainP ? (h & ~uintptr_t(4095)) : (h & ~uintptr_t(DaemonStackSize - 1)) + 0x3F000;
    int left = kPages;
    while (left > 0)
    {
      const uint32_t *words = reinterpret_cast<const uint32_t *>(page);
      bool used = false;
      for (int i = 0; i < 1024 && !used; i++)
        used = words[i] != 0;
      if (!used)
        break;
      left--;
      page -= 4096;
    }
    dprintf("    thP 0x%lX: %s\n    nPagesLeftToScan %d highStackP 0x%lX stack usage %dK %s\n",
            reinterpret_cast<unsigned long>(t), ThreadName2String(t->name, nameBuf), left,
            static_cast<unsigned long>(h), 4 * (kPages - left), left == 0 ? "(LAST PAGE WAS USED)" : "");
  }
}
