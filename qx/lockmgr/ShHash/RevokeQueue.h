// The part of a revoke table and of its requests that the kernel module
// changes as well as the daemon: the table's queue of requests ready for
// a revoke worker, its counts and condition, and each request's state and
// link.  A request parked on a lock object (lock-wait) goes back to the
// ready queue when the last local holder in its way lets go, which may be
// a kernel operation: the module then queues it itself, under the revoke
// mutex, and wakes a worker.  Links are stored forms (segment addresses
// below 4 GB), which both sides read.
//
//   RevokeQueue:  +0 head  +4 tail  +8 pending  +12 ready  +16 processing
//                 +20 waiting  +24 handed back by the kernel  +28 type
//                 +32 cond (16)
//   RevokeRequestLink:  +0 state  +4 next
#ifndef QX_LOCKMGR_SHHASH_REVOKEQUEUE_H
#define QX_LOCKMGR_SHHASH_REVOKEQUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tasking/synch.h"

enum RevokeRequestState : int
{
  rrNew = 0,
  rrLockWait = 1,
  rrUnlocked = 2,
  rrProcessing = 3,
  rrDone = 4,
};

struct RevokeRequestLink
{
  int32_t state;
  uint32_t nextW;  // the next ready request, 0 for none
};
static_assert(sizeof(RevokeRequestLink) == 8);
static_assert(offsetof(RevokeRequestLink, nextW) == 4);

struct RevokeQueue
{
  uint32_t headW;  // the first ready request, 0 for none
  uint32_t tailW;
  int32_t nRevokePending;
  int32_t nRevokeReady;
  int32_t nRevokeProcessing;
  int32_t nRevokeWaiting;
  uint32_t nKernelHandBacks;  // lock-wait requests the module queued
  uint16_t otype;
  uint16_t rsvd30;
  ThCond cond;  // bound to the revoke mutex: a worker waits for work on it

#ifndef KOVA_KERNEL
  RevokeQueue(BaseMutexClass *mutexP, CondvarName name, int type)
    : headW(0), tailW(0), nRevokePending(0), nRevokeReady(0), nRevokeProcessing(0), nRevokeWaiting(0),
      nKernelHandBacks(0), otype(static_cast<uint16_t>(type)), rsvd30(0), cond(mutexP, name)
  {
  }
#endif
};
static_assert(offsetof(RevokeQueue, tailW) == 4);
static_assert(offsetof(RevokeQueue, nRevokePending) == 8);
static_assert(offsetof(RevokeQueue, nRevokeReady) == 12);
static_assert(offsetof(RevokeQueue, nRevokeProcessing) == 16);
static_assert(offsetof(RevokeQueue, nRevokeWaiting) == 20);
static_assert(offsetof(RevokeQueue, nKernelHandBacks) == 24);
static_assert(offsetof(RevokeQueue, otype) == 28);
static_assert(offsetof(RevokeQueue, cond) == 32);
static_assert(sizeof(RevokeQueue) == 48);

#endif
