// Mutexes, condition variables and shared-exclusive locks that daemon
// threads and kernel code share.  The layouts below are what both sides
// read and write in the shared segment; every pointer in them is a 4-byte
// kernel-form address.
//
//   BaseMutexClass (24)         ThCond (16)                 ThSXLock (60)
//   +0  lockWord                +0  condvarMagic            +0  next
//   +4  mutexMagic              +4  CondvarName (i16)       +4  prev
//   +8  MutexName               +6  waitCount (i16)         +8  nShared
//   +12 mutexEventWordP         +8  ctlMutexP               +12 weakExclusiveHolderP
//   +16 next                    +12 condvarEventWordP       +16 exclusiveHolderP
//   +20 prev                                                +20 mutex (24)
//                                                           +44 condition (16)
//
// Lock word: 0 free; otherwise an owner value (a stack address of the
// owning thread with the low two bits cleared; bit 1 set for kernel owners)
// with bit 0 as the waiters bit; 1 is free with waiters.
//
// The kernel's methods are under KOVA_KERNEL; the daemon's follow them.
// Daemon objects may also live in daemon memory; their pointers are then
// daemon addresses, which the 4 GB rule keeps below 4 GB.
#ifndef QX_TASKING_SYNCH_H
#define QX_TASKING_SYNCH_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#ifndef KOVA_KERNEL
#include "qx/tasking/linux/kxWindow.h"
#endif

#ifndef KOVA_KERNEL
struct HiResTime;
#endif

const uint32_t MUTEX_MAGIC = 0x59C042B8;
const uint32_t MUTEX_MAGIC_DEAD = 0x59C0DEAD;
const uint32_t CONDVAR_MAGIC = 0x77D242B8;
const uint32_t CONDVAR_MAGIC_DEAD = 0x77D2DEAD;
const uint32_t LOCK_WAITERS = 0x00000001;
const uint32_t LOCK_KERNEL_OWNER = 0x00000002;
const uint32_t LOCK_OWNER_MASK = 0xFFFFFFFC;

typedef int32_t MutexName;
typedef int16_t CondvarName;

// The first look of a slow acquire, by kernel and daemon threads alike:
// holders keep the shared mutexes for a few hundred instructions, so the
// taker looks again for a short while before it sleeps.  0: still held;
// 1: taken; 2: taken with the sleepers' bit standing.
inline int synchTakeSoon(uint32_t *lockWord, uint32_t owner)
{
  const int kSpins = 200;
  for (int i = 0; i <= kSpins; i++)
  {
    if (i > 0)
      __builtin_ia32_pause();
    uint32_t w = __atomic_load_n(lockWord, __ATOMIC_RELAXED);
    if ((w & ~LOCK_WAITERS) != 0)
      continue;
    if (__atomic_compare_exchange_n(lockWord, &w, owner | w, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return w == 0 ? 1 : 2;
  }
  return 0;
}

#ifndef KOVA_KERNEL
// Wake-ups of condition variable sleepers that the signalling thread, which
// holds the bound mutex, makes once it gives up a mutex or sleeps: the
// woken thread then does not find the mutex still held (kxPrivateSynch).
// Signals and broadcasts made while synchDeferWakes is set leave theirs
// to these.
extern thread_local bool synchDeferWakes;
extern thread_local int synchPendingWakes;
void synchWakePending();
#endif

class BaseMutexClass
{
 public:
  uint32_t lockWord;
  uint32_t mutexMagic;
  MutexName mutexName;
  uint32_t mutexEventWordP;
  uint32_t next;
  uint32_t prev;

#ifdef KOVA_KERNEL
  void init(MutexName name);
  [[nodiscard]] Errno kAcquire();
  void release();
  bool tryAcquire();
  // Whether the calling kernel thread holds the mutex (code shared with
  // the daemon tests a mutex that a failed re-take may have left free).
  bool isLockedByCaller() const;
  // The slow paths and the commands of the daemon.
  [[nodiscard]] Errno kAcquireSlow();
  void releaseSlow();
  [[nodiscard]] Errno internalAcquire(uint32_t newOwner);
  static void disableMutexWaits();
#else
  // A mutex that belongs to no list (the thread state mutex, the list
  // heads): nothing is counted.
  void init(MutexName name);

  // Uncontended: one compare-and-swap; otherwise the slow path.  Then the
  // wake-ups the holder's signals and broadcasts left to make.  A mutex
  // that is free or held by another thread takes the slow path too, whose
  // holder check stops the caller: the swap alone would free another
  // thread's mutex under it.
  void release()
  {
    uint32_t w = __atomic_load_n(&lockWord, __ATOMIC_RELAXED);
    uint32_t expected = w & ~LOCK_WAITERS;
    if (!ownerIsCaller(w) || !__atomic_compare_exchange_n(&lockWord, &expected, 0, false,
                                                           __ATOMIC_RELEASE, __ATOMIC_RELAXED))
      releaseSlow();
    if (synchPendingWakes != 0)
      synchWakePending();
  }
  void releaseSlow();
  // Never sleeps: false when held by someone else or while shutting down.
  bool tryAcquire();
  // The holder test: whether the calling daemon thread holds the mutex.
  // The owner word is an address on the holder's stack; any address in
  // the same stack region is the same thread.  Inline: the lock objects'
  // holder assertions run it on every lock and unlock.
  static constexpr uint32_t kOwnerStackMask = 256 * 1024 - 1;
  bool isLockedByCaller() const { return ownerIsCaller(__atomic_load_n(&lockWord, __ATOMIC_ACQUIRE)); }
  // Whether the lock word w names the calling daemon thread as holder.
  static bool ownerIsCaller(uint32_t w)
  {
    char local;
    uintptr_t me = reinterpret_cast<uintptr_t>(&local);
    return (w & LOCK_KERNEL_OWNER) == 0 &&
           (uintptr_t(w) | kOwnerStackMask) == ((me & LOCK_OWNER_MASK) | kOwnerStackMask);
  }

  // Parks the calling thread for good; err must be 307 or 4.
  [[noreturn]] static void waitForShutdown(const void *objP, Errno err);

  static void initMutexLists();
  static void dumpState(int level);
  void dump(int level) const;
  static void dumpLockStat();
  static void resetLockStat();

 protected:
  // Construction and destruction of a listed mutex.
  void construct(MutexName name);
  void destruct();
#endif
};
static_assert(sizeof(BaseMutexClass) == 24);
static_assert(offsetof(BaseMutexClass, lockWord) == 0);
static_assert(offsetof(BaseMutexClass, mutexMagic) == 4);
static_assert(offsetof(BaseMutexClass, mutexName) == 8);
static_assert(offsetof(BaseMutexClass, mutexEventWordP) == 12);
static_assert(offsetof(BaseMutexClass, next) == 16);
static_assert(offsetof(BaseMutexClass, prev) == 20);

#ifndef KOVA_KERNEL
// The form pointers take in these objects and in slow-path commands: the
// kernel-address form for an object in the shared segment's window, the
// daemon address otherwise (asserted below 4 GB).
// An address at or above 4 GB: the assertion's end of synchForm.
uint32_t synchFormHigh(const void *objP);
// Inline, as synchPtr: every SXPtr store and load in the daemon's hot
// paths comes through here.
inline uint32_t synchForm(const void *objP)
{
  uintptr_t a = reinterpret_cast<uintptr_t>(objP);
  if (SharedSegmentSwizzledSize != 0 && a >= kxWindowBase && a < kxWindowBase + uintptr_t(SharedSegmentSwizzledSize))
    return static_cast<uint32_t>(a) - SharedSegmentOffset;
  if (a > 0xFFFFFFFFu)
    return synchFormHigh(objP);
  return static_cast<uint32_t>(a);
}
inline void *synchPtr(uint32_t w)
{
  if (SharedSegmentKernelBase != 0 && w >= SharedSegmentKernelBase && w <= SharedSegmentKernelMax)
    return reinterpret_cast<void *>(static_cast<uintptr_t>(w + SharedSegmentOffset));
  return reinterpret_cast<void *>(static_cast<uintptr_t>(w));
}

// The root record of the shared segment whose mutex lists and thread
// statistics this process keeps: the valid segment of which it is the
// daemon, or null (no segment yet, or a tool that only attached the
// daemon's: its own mutexes stay out of the daemon's lists).
char *ownSharedSegRoot();

// The kernel calls of the slow paths; tests replace them.
struct SynchKernelCalls
{
  int (*acquireMutex)(uint32_t mutexA, unsigned long owner);  // 16
  int (*releaseMutex)(uint32_t mutexA);                        // 17
  int (*waitCondvar)(uint32_t condA);                          // 2
  int (*signalCondvar)(uint32_t condA, int all, Errno err);    // 4
};
extern SynchKernelCalls synchKernelCalls;

// The owner value of the calling daemon thread: an address on its stack,
// low two bits clear; 0 when the stack lies above 4 GB (never a valid
// owner, so the slow path sees it).
inline uint32_t daemonLockOwner()
{
  char local;
  uintptr_t a = reinterpret_cast<uintptr_t>(&local);
  return a <= 0xFFFFFFFFu ? static_cast<uint32_t>(a) & LOCK_OWNER_MASK : 0u;
}
#endif

#ifndef KOVA_KERNEL
// The daemon's shut-down flag (daemonGlobals.h).
extern int DaemonShuttingDown;
#endif

class NotGlobalMutexClass : public BaseMutexClass
{
#ifndef KOVA_KERNEL
 public:
  // Returns holding the mutex, or at once without it while the daemon
  // shuts down.
  void acquire()
  {
    uint32_t owner = daemonLockOwner();
    uint32_t expected = 0;
    if (owner == 0 || !__atomic_compare_exchange_n(&lockWord, &expected, owner, false,
                                                   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      acquireSlow();
  }
  // The same for code shared with the kernel: E_DAEMON_DEATH when it
  // returned without the mutex.  Inline: every unlock of a lock object
  // comes through here.
  [[nodiscard]] Errno kAcquire()
  {
    acquire();
    if (__atomic_load_n(&DaemonShuttingDown, __ATOMIC_RELAXED) != 0 && !isLockedByCaller())
      return E_DAEMON_DEATH;
    return E_OK;
  }
  void acquireSlow();
#endif
};

class ThMutex : public NotGlobalMutexClass
{
#ifdef KOVA_KERNEL
 public:
  // Construction in place by the kernel: linked into the global list.
  void construct(MutexName name);
  void destruct();
#else
 public:
  explicit ThMutex(MutexName name) { construct(name); }
  ~ThMutex() { destruct(); }
  ThMutex(const ThMutex &) = delete;
  ThMutex &operator=(const ThMutex &) = delete;

  // The list head a mutex at this address belongs to: the one for daemon
  // memory or the one for the segment.
  static ThMutex *getListMutex(const void *mutexP);

 protected:
  // For static storage: marked destroyed until init.
  constexpr ThMutex() : NotGlobalMutexClass()
  {
    lockWord = 0;
    mutexMagic = MUTEX_MAGIC_DEAD;
    mutexName = 0;
    mutexEventWordP = 0;
    next = prev = 0;
  }
#endif
};
static_assert(sizeof(ThMutex) == 24);

class StaticThMutex : public ThMutex
{
#ifndef KOVA_KERNEL
 public:
  constexpr StaticThMutex() = default;
  void init(MutexName name) { construct(name); }
#endif
};
static_assert(sizeof(StaticThMutex) == 24);

class ThCond
{
 public:
  uint32_t condvarMagic;
  CondvarName condvarName;
  int16_t waitCount;
  uint32_t ctlMutexP;
  uint32_t condvarEventWordP;

#ifdef KOVA_KERNEL
  void construct(BaseMutexClass *mutexP, CondvarName name);
  void destruct();
  [[nodiscard]] Errno kWait(int waitReason, const char *reasonText);
  [[nodiscard]] Errno kInterruptibleWait(int waitReason, const char *reasonText);
  // Gives the bound mutex, which the caller holds, up, broadcasts wakeP
  // (when not null; bound to the same mutex) and sleeps until *flagP reads
  // 0 (E_OK) or a broadcast passes a code other than 0 (that code).  It
  // returns without the mutex: the waker's hand-off ends with one wake-up
  // and no mutex to take back.  Whoever clears the flag does so under the
  // mutex and before it broadcasts, and gives the mutex up only after the
  // broadcast.  waitCount then changes under the sleep state's lock, not
  // the mutex: only for a condition variable whose waiters all wait so.
  [[nodiscard]] Errno kWaitUntilClear(const int32_t *flagP, ThCond *wakeP, int waitReason,
                                      const char *reasonText);
  void signal();
  void broadcast(Errno err);
  [[nodiscard]] Errno internalWait(int interruptible);
  void internalSignal(int broadcast, Errno err);

 private:
  [[nodiscard]] Errno wait(int interruptible);
#else
 public:
  ThCond(BaseMutexClass *mutexP, CondvarName name) { init(mutexP, name); }
  ~ThCond();
  ThCond(const ThCond &) = delete;
  ThCond &operator=(const ThCond &) = delete;

  // The caller holds the bound mutex and holds it again on return: 0 after
  // a signal (or a spurious wake-up), the broadcaster's Errno, or
  // E_TIMEDOUT when a timed wait on this condition variable expired.  A
  // caller that waits in a loop until its own condition holds may leave
  // the result unread: it decides by that condition alone.
  Errno wait(int reason, const char *text);
  Errno kWait(int reason, const char *text) { return wait(reason, text); }
  // A null or never timeout waits without limit; the time left is stored
  // back (0 when the deadline passed).
  [[nodiscard]] Errno waitTimed(int reason, const char *text, HiResTime *timeoutP);
  void signal();
  void broadcast(Errno err);
  BaseMutexClass *boundMutex() const;

  static void dumpState();

 protected:
  // For static storage: valid magic, no mutex until init.
  constexpr ThCond()
  {
    condvarMagic = CONDVAR_MAGIC;
    condvarName = 0;
    waitCount = 0;
    ctlMutexP = 0;
    condvarEventWordP = 0;
  }
  void init(BaseMutexClass *mutexP, CondvarName name);
  void checkWaitable(const char *what) const;
#endif
};
static_assert(sizeof(ThCond) == 16);
static_assert(offsetof(ThCond, condvarMagic) == 0);
static_assert(offsetof(ThCond, condvarName) == 4);
static_assert(offsetof(ThCond, waitCount) == 6);
static_assert(offsetof(ThCond, ctlMutexP) == 8);
static_assert(offsetof(ThCond, condvarEventWordP) == 12);

class StaticThCond : public ThCond
{
#ifndef KOVA_KERNEL
 public:
  constexpr StaticThCond() = default;
  void init(BaseMutexClass *mutexP, CondvarName name) { ThCond::init(mutexP, name); }
#endif
};
static_assert(sizeof(StaticThCond) == 16);

class ThSXLock
{
 public:
  uint32_t next;
  uint32_t prev;
  int32_t nShared;
  uint32_t weakExclusiveHolderP;
  uint32_t exclusiveHolderP;
  ThMutex mutex;
  ThCond condition;

#ifdef KOVA_KERNEL
  [[nodiscard]] Errno acquireShared();
  bool tryExclusive();
  void releaseShared();
  void releaseExclusive();
#else
  ThSXLock(MutexName mutexName, CondvarName condName);
  ~ThSXLock();
  ThSXLock(const ThSXLock &) = delete;
  ThSXLock &operator=(const ThSXLock &) = delete;

  // 0: the daemon's shared hold never fails.
  Errno acquireShared();
  // The shared hold when no exclusive holder has the lock; false without
  // waiting otherwise.
  bool tryShared();
  void releaseShared();
  void acquireWeakExcl();
  void releaseWeakExcl();
  void acquireExclusive();
  bool tryExclusive();
  void releaseExclusive();
  // From a shared hold to the weak-exclusive hold.
  void upgradeToWeakExcl();

  static void dumpState();
  // All locks of the daemon, newest first; guarded by the thread state
  // mutex.
  static ThSXLock *listHeadP;
#endif
};
static_assert(sizeof(ThSXLock) == 60);
static_assert(offsetof(ThSXLock, nShared) == 8);
static_assert(offsetof(ThSXLock, weakExclusiveHolderP) == 12);
static_assert(offsetof(ThSXLock, exclusiveHolderP) == 16);
static_assert(offsetof(ThSXLock, mutex) == 20);
static_assert(offsetof(ThSXLock, condition) == 44);

// Byte offsets of the counters in the thread statistics record (6,624
// bytes of 64-bit counters at byte 480 of the shared segment).
enum ThreadStatsOffset
{
  TS_CEDES = 0,
  TS_SUSPENDS = 8,
  TS_RESUMES = 16,
  TS_DELAYS = 24,
  TS_SELECTS = 32,
  TS_MSGS_RECEIVED = 40,
  TS_RENAMES = 48,
  TS_THREADS_REUSED = 56,
  TS_MUTEX_CREATED_DAEMON = 64,
  TS_MUTEX_DESTROYED_DAEMON = 72,
  TS_MUTEX_CREATED_KERNEL = 80,
  TS_MUTEX_DESTROYED_KERNEL = 88,
  TS_ACQ_DAEMON_FAST_WAITERS = 96,
  TS_ACQ_DAEMON_FAST = 104,
  TS_ACQ_DAEMON_GENERAL = 112,
  TS_ACQ_KERNEL_FAST_WAITERS = 120,
  TS_ACQ_KERNEL_FAST = 128,
  TS_ACQ_KERNEL_GENERAL = 136,
  TS_TRY_DAEMON_OK = 144,
  TS_TRY_DAEMON_FAILED = 152,
  TS_TRY_KERNEL_OK = 160,
  TS_TRY_KERNEL_FAILED = 168,
  TS_REL_DAEMON_FAST = 176,
  TS_REL_DAEMON_GENERAL = 184,
  TS_REL_KERNEL_FAST = 192,
  TS_REL_KERNEL_GENERAL = 200,
  TS_COND_CREATED_DAEMON = 208,
  TS_COND_DESTROYED_DAEMON = 216,
  TS_COND_CREATED_KERNEL = 224,
  TS_COND_DESTROYED_KERNEL = 232,
  TS_WAITS_DAEMON = 240,
  TS_WAITS_KERNEL = 248,
  TS_SIGNALS_DAEMON = 256,
  TS_SIGNALS_KERNEL = 264,
  TS_BROADCASTS_DAEMON = 272,
  TS_BROADCASTS_KERNEL = 280,
  TS_EVENTS_ALLOCATED = 288,
  TS_EVENTS_FREED = 296,
  TS_SX_CREATED = 304,
  TS_SX_DESTROYED = 312,
  TS_SX_SHARED_DAEMON = 320,
  TS_SX_SHARED_KERNEL = 328,
  TS_SX_WEAKEXCL = 336,
  TS_SX_EXCL = 344,
  TS_SX_TRYEXCL_DAEMON = 352,
  TS_SX_TRYEXCL_KERNEL = 360,
  TS_SX_UPGRADES = 368,
  TS_MUTEX_BY_NAME = 376,    // + 24 x name: acquires, misses, sleeps
  TS_COND_BY_NAME = 5080,    // + 8 x name: sleeps
  TS_LKOBJ_BY_TYPE = 6240,   // + 24 x object type 0..13: acquires, misses, sleeps
  TS_SIZE = 6624,
};


// Names with counters of their own: mutexes 0..195, condition variables
// 0..144.
const int TS_MUTEX_NAMES = 196;
const int TS_COND_NAMES = 145;
static_assert(TS_MUTEX_BY_NAME + 24 * TS_MUTEX_NAMES == TS_COND_BY_NAME);
static_assert(TS_COND_BY_NAME + 8 * TS_COND_NAMES <= TS_LKOBJ_BY_TYPE);
static_assert(TS_LKOBJ_BY_TYPE + 24 * 14 <= TS_SIZE);

#endif
