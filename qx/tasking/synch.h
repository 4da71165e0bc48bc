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
#ifndef QX_TASKING_SYNCH_H
#define QX_TASKING_SYNCH_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

const uint32_t MUTEX_MAGIC = 0x59C042B8;
const uint32_t MUTEX_MAGIC_DEAD = 0x59C0DEAD;
const uint32_t CONDVAR_MAGIC = 0x77D242B8;
const uint32_t CONDVAR_MAGIC_DEAD = 0x77D2DEAD;
const uint32_t LOCK_WAITERS = 0x00000001;
const uint32_t LOCK_KERNEL_OWNER = 0x00000002;
const uint32_t LOCK_OWNER_MASK = 0xFFFFFFFC;

typedef int32_t MutexName;
typedef int16_t CondvarName;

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
  Errno kAcquire();
  void release();
  bool tryAcquire();
  // The slow paths and the commands of the daemon.
  Errno kAcquireSlow();
  void releaseSlow();
  Errno internalAcquire(uint32_t newOwner);
  static void disableMutexWaits();
#endif
};
static_assert(sizeof(BaseMutexClass) == 24);
static_assert(offsetof(BaseMutexClass, mutexEventWordP) == 12);

class NotGlobalMutexClass : public BaseMutexClass
{
};

class ThMutex : public NotGlobalMutexClass
{
#ifdef KOVA_KERNEL
 public:
  // Construction in place by the kernel: linked into the global list.
  void construct(MutexName name);
  void destruct();
#endif
};
static_assert(sizeof(ThMutex) == 24);

class StaticThMutex : public ThMutex
{
};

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
  Errno kWait(int waitReason, const char *reasonText);
  Errno kInterruptibleWait(int waitReason, const char *reasonText);
  void signal();
  void broadcast(Errno err);
  Errno internalWait(int interruptible);
  void internalSignal(int broadcast, Errno err);

 private:
  Errno wait(int interruptible);
#endif
};
static_assert(sizeof(ThCond) == 16);

class StaticThCond : public ThCond
{
};

class ThSXLock
{
 public:
  uint32_t next;
  uint32_t prev;
  int32_t nShared;
  uint32_t weakExclusiveHolderP;
  uint32_t exclusiveHolderP;
  BaseMutexClass mutex;
  ThCond condition;

#ifdef KOVA_KERNEL
  Errno acquireShared();
  bool tryExclusive();
  void releaseShared();
  void releaseExclusive();
#endif
};
static_assert(sizeof(ThSXLock) == 60);
static_assert(offsetof(ThSXLock, mutex) == 20);
static_assert(offsetof(ThSXLock, condition) == 44);

// Byte offsets of the counters in the thread statistics record (6,624
// bytes of 64-bit counters at byte 480 of the shared segment).
enum ThreadStatsOffset
{
  TS_MUTEX_CREATED_KERNEL = 80,
  TS_MUTEX_DESTROYED_KERNEL = 88,
  TS_ACQ_KERNEL_FAST_WAITERS = 120,
  TS_ACQ_KERNEL_FAST = 128,
  TS_ACQ_KERNEL_GENERAL = 136,
  TS_TRY_KERNEL_OK = 160,
  TS_TRY_KERNEL_FAILED = 168,
  TS_REL_KERNEL_FAST = 192,
  TS_REL_KERNEL_GENERAL = 200,
  TS_COND_CREATED_KERNEL = 224,
  TS_COND_DESTROYED_KERNEL = 232,
  TS_WAITS_KERNEL = 248,
  TS_SIGNALS_KERNEL = 264,
  TS_BROADCASTS_KERNEL = 280,
  TS_EVENTS_ALLOCATED = 288,
  TS_EVENTS_FREED = 296,
  TS_SX_SHARED_KERNEL = 328,
  TS_SX_TRYEXCL_KERNEL = 360,
  TS_MUTEX_BY_NAME = 376,    // + 24 x name: acquires, misses, sleeps
  TS_COND_BY_NAME = 5080,    // + 8 x name: sleeps
  TS_SIZE = 6624,
};

const int SEG_THREAD_STATS_OFFSET = 480;
const int SEG_KERNEL_MUTEX_LIST_OFFSET = 7128;

#endif
