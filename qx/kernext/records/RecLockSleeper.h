// The sleeper of a record-lock request waiting in the module: kernel
// threads make theirs, and the daemon builds the same record for a request
// of another node that it queues behind a lock of this node (control
// command 39, operation 0), so the layout binds both.
#ifndef QX_KERNEXT_RECORDS_RECLOCKSLEEPER_H
#define QX_KERNEXT_RECORDS_RECLOCKSLEEPER_H

#include <stdint.h>

#include "qx/cxi/cxiRecords.h"

enum RecLockQueue : int32_t
{
  RecLockNone = 0,
  RecLockAcquires = 1,
  RecLockSleepers = 2,
  RecLockRetries = 3,
};

enum : uint32_t
{
  RL_NEW = 0x1,
  RL_READ = 0x2,
  RL_WRITTEN = 0x4,
  RL_VNODEOP = 0x8,
  RL_REVOKEOP = 0x10,
  RL_QUEUED = 0x20,
  RL_SLEEP = 0x40,
  RL_ACQUIRE = 0x80,
  RL_GETLOCK = 0x100,
  RL_SETLOCK = 0x200,
  RL_WAITING = 0x400,
  RL_POSTED = 0x800,
  RL_DEQUEUED = 0x1000,
  RL_RETRYING = 0x2000,
  RL_RECOVERING = 0x4000,
  RL_TRASH = 0x8000,
};


struct RecLockSleeper
{
  cxiFlock_t flock;           // 0
  uint32_t retry_fcn;         // 48
  uint8_t daemonData[72];     // 52
  int32_t queue;              // 124
  uint32_t state;             // 128
  uint32_t prev;              // 132
  uint32_t next;              // 136
  uint32_t caller;            // 140
  cxiWaitEvent_t event;       // 144
  uint32_t filockp;           // 160
  uint32_t toNode;            // 164
  uint32_t returnData[2];     // 168
  uint32_t retryId;           // 176
  int32_t result;             // 180
  cxiBlockingMutex_t mutex;   // 184
  uint32_t mount;             // 228
};
static_assert(sizeof(RecLockSleeper) == 232);
static_assert(__builtin_offsetof(RecLockSleeper, queue) == 124);
static_assert(__builtin_offsetof(RecLockSleeper, event) == 144);
static_assert(__builtin_offsetof(RecLockSleeper, retryId) == 176);
static_assert(__builtin_offsetof(RecLockSleeper, mutex) == 184);
static_assert(__builtin_offsetof(RecLockSleeper, mount) == 228);

#endif
