// Daemon threads and thread pools.
//
// Every thread but the initial one is started by newThread from a fixed
// table of thread names, each with a default pool; all pools together hold
// at most 512 threads.  Threads never end: when a body returns the thread
// goes idle and waits for newThread to hand it the next job.  Each thread
// runs on a 256 KB stack of the daemon's stack area, so an address in a
// stack names its thread (the lock words of mutexes rely on that).
//
// A descriptor records what its thread is waiting for, so that dumps and
// the long-waiter report can say what every thread is doing.  The wait
// fields are written only by the thread itself and read without locks.
#ifndef QX_TASKING_THREAD_H
#define QX_TASKING_THREAD_H

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <ucontext.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/synch.h"

typedef int32_t ThreadName;
typedef int32_t ThreadPoolName;

// Thread names 0..277 index the name table; from 288 up a name stands for
// the handler of a node message: 288 + (message type << 8 | service).
const ThreadName FirstMsgHandlerThread = 288;
// "qxfsck command": the file system check, which may meet damaged
// structures on purpose.
const ThreadName QxfsckCommandThread = 75;
const int NumThreadNames = 278;

enum : ThreadPoolName
{
  ThPoolNone = 0,
  ThPoolNonCritical = 1,
  ThPoolDaemonStartup = 2,
  ThPoolMBHandler = 3,
  ThPoolRcvWorkers = 4,
  ThPoolRevokeWorkers = 5,
  ThPoolRangeRevokeWorkers = 6,
  ThPoolRecLockRevokeWorkers = 7,
  ThPoolPrefetchWorkers = 8,
  ThPoolSGException = 9,
  ThPoolNsdWorkers = 10,
  ThPoolRepositoryWorkers = 11,
  ThPoolReceivers = 12,
  NumThreadPools = 13,
};

const int MAX_KOVA_THREADS = 512;
const uint32_t ThreadMagic = 0x84FA4CD3;
const int ThreadGbls = 9;
const int ThreadBufLen = 1024;
// Room for ThreadName2String's "Msg handler " texts.
const int ThreadNameBufLen = 80;

// Wait reasons of threads and locks: component 18 (code 18432 + index).
enum : int
{
  WaitSXShared = 18433,
  WaitSXWeakExcl = 18434,
  WaitSXExcl = 18435,
  WaitKernelMbufs = 18436,
  WaitTimeoutWaiterSignal = 18437,
  WaitConditionWaiterTimeout = 18438,
  WaitIdleThread = 18445,
};

// One entry of the thread name table: the text and the default pool.
struct ThreadDataEntry
{
  const char *name;
  ThreadPoolName pool;
};
struct ThreadDataTable
{
  ThreadDataEntry entry[NumThreadNames];
  constexpr const ThreadDataEntry &operator[](int i) const { return entry[i]; }
};
extern const ThreadDataTable ThreadDataTablePP;

typedef void (*ThreadBody)(void *parm);

class Thread;
struct HungThreadInfo;
// Whether the thread keys exist yet, and the calling thread's descriptor
// as last registered (Thread.C): what Thread::currentThP answers.
extern bool threadKeysCreated;
extern thread_local constinit Thread *currentThMirror;

class Thread
{
 public:
  enum Status : int32_t
  {
    statCreating = 0,
    statRunning = 1,
    statIdle = 2,
    statDestroying = 3,
  };
  enum WaitKind : int32_t
  {
    waitKindNone = 0,
    waitKindDiskName = 1,
    waitKindDiskIds = 2,
    waitKindNode = 3,
  };

  uint32_t magic;
  Thread *next;
  Thread *prev;
  Thread *nextIdle;
  ThreadName name;
  ThreadPoolName pool;
  uint32_t handle;  // sequence * 512 + slot
  void *parm;
  ThreadBody body;
  int32_t status;
  const char *reason;
  ThCond suspendCond;
  int32_t suspendCount;  // 1 suspended, -1 resumed before it suspended
  int32_t selectFd;
  ThreadBody atexitRoutine;
  void *atexitArg;
  BaseMutexClass *waitMutex;
  ThCond *waitCond;
  HiResTime waitStart;
  HiResTime delayEnd;
  const char *waitingFor;
  const char *waitDiskName;
  uint64_t waitDiskIds[2];
  NodeAddr waitNode;
  int32_t waitKind;
  int32_t prevWaitKind;
  // 1: a normal wait; 2: one the thread expects to last (a scan for hung
  // threads passes over it).
  int32_t waitMark;
  pthread_t pthread;
  int32_t kThread;
  char *highStackP;
  void *sigContextP;
  uintptr_t gbls[ThreadGbls];
  char *buf1P;
  char *buf2P;
  char waitText[32];  // what waitingFor points to while polling

  // The descriptor's memory comes from the daemon heap; only a descriptor
  // whose construction failed is ever released.
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p);
  ~Thread();

  // Builds a descriptor; with `start` a pthread runs the body.  *errP
  // reports failure (the caller then destroys the descriptor).
  Thread(ThreadName name, ThreadPoolName pool, ThreadBody body, void *parm, bool start, Errno *errP);
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;

  // The calling thread's descriptor, null for a thread without one.
  // Inline: every lock assertion asks.
  static Thread *currentThP() { return threadKeysCreated ? currentThMirror : nullptr; }
  // The calling thread carries `threadName` now; a thread without a
  // descriptor carries none.
  static bool currentIs(ThreadName threadName);

  // Never returns: sets up statistics, pthread attributes and the start-up
  // pool, then runs mainRoutine(arg) on the initial thread.
  [[noreturn]] static void classInit(void (*mainRoutine)(int), int arg);
#ifdef KOVA_KERNEL
  // The module's hooks at load and unload: the kernel synchronisation
  // state (kSynch.C).
  static void initModule();
  static void termModule();
#endif

  // Runs fn(argc, argv) as the initial thread: on its low stack, with the
  // thread state set up and the thread's stack registered.  The daemon's
  // main calls it before anything takes a lock.
  static int runInitialThread(int (*fn)(int, char **), int argc, char **argv);

  static void callBodyWrapper(Thread *thP);
  // Body of "Msg queue worker": takes the main-process queue's messages
  // one by one and hands each to HandleMessage (MsgQueue.h).
  static void processMsgQBody(void *arg);
  static void callBody(Thread *thP);

  static void changeName(ThreadName newName);
  static void changeThName(Thread *thP, ThreadName newName);
  static void atexit(ThreadBody routine, void *arg);

  static void cede(int reason, const char *text);
  static void suspend(int reason, const char *text);
  static void resume(Thread *thP);
  static void delayUntil(HiResTime end, int reason, const char *text, const HiResTime *nowP);
  static void delayFor(HiResTime duration, int reason, const char *text);
  [[nodiscard]] static Errno select(int fd, int kind, HiResTime *timeoutP);
  [[nodiscard]] static Errno poll(int fd, int events, HiResTime *timeoutP);
  [[nodiscard]] Errno wakeup();

  // Socket I/O with time-outs (ThreadSocket.C).  Every wait goes through
  // select or poll, so it shows in thread dumps and survives
  // interruptions; a time-out (null or never: no limit) applies to each
  // single wait, not to the whole operation.  Results are Errno values.
  static int socket(int family, int type, int protocol);
  static int read(int sock, void *bufP, int len, HiResTime *timeoutP, Errno *errP);
  static int write(int sock, const void *dataP, int len, int *retriesP, HiResTime *timeoutP,
                   Errno *errP);
  [[nodiscard]] static Errno writev(int sock, const struct iovec *iovP, int iovCount, int *retriesP,
                      HiResTime *timeoutP);
  [[nodiscard]] static Errno connect(int sock, const struct sockaddr *addrP, int addrLen, unsigned print,
                       HiResTime *timeoutP);
  static int coAccept(int sock, struct sockaddr *addrP, socklen_t *addrLenP);

  static void changeThreadPoolSize(ThreadPoolName pool, int limit);
  static void rebalanceThreadPools();

  static void dumpState(int level, ucontext_t *ctx);
  static void LongWaiters(HiResTime threshold, unsigned takeLock);
  // The hung-thread report of this node for `myNode`: the threads that
  // wait for a mutex, a condition variable, or a disk or node, since
  // longer than `cutoff`, their wait not marked expected; the longest
  // waiter's details.  The thread table is read under its mutex, the
  // names are made after it is released.
  static void lookForHungThreads(HiResTime cutoff, NodeAddr myNode, HungThreadInfo *reportP);
  // Runs the administrator's script "syncwait.scr" for the first thread
  // that waits longer than `threshold`.  E_OK when no thread does or the
  // script exits with 0; E_CHILD when it exits otherwise or is killed, or
  // the error of its start.
  [[nodiscard]] static Errno freezeIfLongWait(HiResTime threshold);
  static void dumpStackUsage();

  static void registerStack(char *highStackP, int size, Thread *thP);
  static void unregisterStack(void *highStackP, int size, Thread *thP);
  static Thread *stack2ThP(char *addr, int *distanceP);
  static Thread *ptr2ThP(char *addr);
  static Thread *tid2ThP(int kThread);

  uintptr_t getThGbl(int i) const { return gbls[i]; }
  void setThGbl(int i, uintptr_t v) { gbls[i] = v; }

  // What the sleeps and polls of this class call; tests replace them.
  struct Platform
  {
    unsigned (*sleepSec)(unsigned seconds);
    int (*sleepUsec)(uint64_t usec);
    int (*pollFd)(int fd, short events, short *reventsP, int timeoutMs);  // -1 and errno on failure
  };
  static Platform platform;

 private:
  void resetGbls();
  void dumpOne(HiResTime now) const;
  bool waitsLongerThan(HiResTime since) const;
  void printWaitTarget() const;
  static void initThreadState();
  static int initialThreadMain(int argc, char **argv);
};

// Starts body(parm) on an idle thread or a new one; pool 0 takes the
// name's default pool.  Null when the pool is at its limit or no thread
// can be created.
Thread *newThread(ThreadName name, ThreadBody body, void *parm, ThreadPoolName pool = ThPoolNone);

// The text of a thread name; from 288 up, the name of the message whose
// handler it is, "Msg handler " and that name when buf (ThreadNameBufLen
// bytes) is given.
const char *ThreadName2String(ThreadName name, char *buf);
// The name of message `type` of `service`, which ThreadName2String gives
// for message handlers: node messaging's, put in before main in every
// program with its register of services (ServiceRegister.C).  Unset, a
// handler's message is an "unknown service".
extern const char *(*threadMsgNameP)(int service, int type);
void cnvThreadName(ThreadName *nameP);
void cnvThreadHandle(int *handleP);

// Process-wide thread state.
class ThreadGlobalState
{
 public:
  StaticThMutex stateMutex;    // guards everything below but the suspend counts
  StaticThMutex suspendMutex;  // guards every suspendCount
  int32_t nThreads;
  int32_t sequenceNum;
  int32_t maxPoolSizeP[NumThreadPools];
  int32_t highestPoolSize[NumThreadPools];
  int32_t currentPoolSizeP[NumThreadPools];
  Thread *mainP;
  Thread *allThreads;
  Thread *idleThreads;
  int32_t nextSlot;
  Thread *slots[MAX_KOVA_THREADS];
};
extern ThreadGlobalState TH;

// Marks the calling thread's waits within its scope as expected to last:
// a thread that waits for work is idle, not hung.
class ExpectedWait
{
 public:
  ExpectedWait() : thP(Thread::currentThP())
  {
    if (thP != nullptr)
      thP->waitMark = 2;
  }
  ~ExpectedWait()
  {
    if (thP != nullptr)
      thP->waitMark = 1;
  }
  ExpectedWait(const ExpectedWait &) = delete;
  ExpectedWait &operator=(const ExpectedWait &) = delete;

 private:
  Thread *thP;
};
extern int ThreadsInitialized;
extern pthread_key_t thP_key;
extern pthread_key_t pid_key;

// The marker both keys hold for the initial thread before its descriptor
// is registered.
#define THREAD_KEY_MARKER (reinterpret_cast<void *>(2))

#endif
