// Kernel record locks: the relay between kernel threads waiting for fcntl
// locks or fcntl tokens and the daemon that announces what they wait for,
// the queues of waiting requests, and the revoke lock that serialises the
// daemon's own record-lock calls with kernel threads.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxRecLock.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/kxSGHold.h"
#include "qx/kernext/brixnode.h"

namespace {

const char kRecLockSrc[] = "qx/kernext/kxRecLock";
const uint32_t kLocalNode = 0xFFFFFFFFu;

uint32_t kxRecLockAcquires = 0;
uint32_t kxRecLockSleepers = 0;
uint32_t kxRecLockRetries = 0;
uint32_t kxRecLockSequence = 1;

// The queues' lock; the thread holding it may take it again.
cxiBlockingMutex_t RecLockSleepLock;
int RecLockSleepCount = 0;

cxiBlockingMutex_t rlMutex;
int32_t rlLockHeld = 0;
int32_t rlHeldByDaemon = 0;
int32_t rlWaiters = 0;
cxiWaitEvent_t rlEventWord;
int32_t rlDaemonLocksDisabled = 1;
void *rlGnodeP = nullptr;
uint64_t rlOwner = 0;
int32_t rlDaemonPID = -1;

RecLockSleeper *S(uint32_t a)
{
  return kPtr<RecLockSleeper>(a);
}

uint32_t *queueHead(int32_t q)
{
  switch (q)
  {
    case RecLockAcquires: return &kxRecLockAcquires;
    case RecLockSleepers: return &kxRecLockSleepers;
    case RecLockRetries: return &kxRecLockRetries;
    default: return nullptr;
  }
}

void sleepLock()
{
  if (cxiBlockingMutexHeldByCaller(&RecLockSleepLock))
  {
    RecLockSleepCount++;
    return;
  }
  cxiBlockingMutexAcquire(&RecLockSleepLock);
}

void sleepUnlock()
{
  if (RecLockSleepCount > 0)
  {
    RecLockSleepCount--;
    return;
  }
  cxiBlockingMutexRelease(&RecLockSleepLock);
}

}  // namespace

uint32_t RecLockSleeperInit(RecLockSleeper *s)
{
  s->retryId = __atomic_fetch_add(&kxRecLockSequence, 1, __ATOMIC_SEQ_CST);
  cxiBlockingMutexInit(&s->mutex, kLockRecLockSleeper);
  s->retry_fcn = 0;
  s->state = RL_NEW;
  s->prev = s->next = 0;
  s->caller = 0;
  s->queue = RecLockNone;
  cxiWaitEventInit(&s->event);
  s->filockp = 0;
  s->toNode = kLocalNode;
  s->returnData[0] = s->returnData[1] = 0;
  s->result = 0;
  s->mount = 0;
  return s->retryId;
}

namespace {

void Enque(int32_t q, RecLockSleeper *s, uint32_t blocker)
{
  sleepLock();
  uint32_t *head = queueHead(q);
  s->filockp = blocker;
  s->prev = 0;
  s->queue = q;
  s->next = *head;
  if (*head != 0)
    S(*head)->prev = kAddr(s);
  *head = kAddr(s);
  if (q == RecLockSleepers)
    s->state |= RL_SLEEP;
  else if (q == RecLockAcquires)
    s->state |= RL_ACQUIRE;
  s->state |= s->caller == kAddr(s) ? RL_VNODEOP : RL_REVOKEOP;
  s->state |= RL_QUEUED;
  sleepUnlock();
}

void Deque(int32_t q, RecLockSleeper *s, bool lockHeld)
{
  if (!lockHeld)
    sleepLock();
  uint32_t *head = queueHead(q);
  if (s->prev != 0)
    S(s->prev)->next = s->next;
  else
  {
    if (q == RecLockSleepers && *head != kAddr(s))
      kAssertFailed(kRecLockSrc, __LINE__, "kxRecLockSleepers == it");
    if (*head == kAddr(s))
      *head = s->next;
  }
  if (s->next != 0)
    S(s->next)->prev = s->prev;
  s->prev = s->next = 0;
  s->queue = RecLockNone;
  s->state = RL_NEW;
  if (!lockHeld)
    sleepUnlock();
}

[[nodiscard]] Errno Wait(RecLockSleeper *s)
{
  Errno err = E_OK;
  cxiBlockingMutexAcquire(&s->mutex);
  s->state |= RL_WAITING;
  if (!(s->state & RL_POSTED))
  {
    int rc = cxiWaitEventWait(&s->event, &s->mutex, CXI_WAIT_INTERRUPTIBLE);
    if (rc == 4)
      err = E_INTR;
  }
  if ((s->state & RL_RECOVERING) && (s->state & RL_GETLOCK))
    err = E_INTR;
  s->retryId = 0;
  cxiWaitEventInit(&s->event);
  s->filockp = 0;
  cxiBlockingMutexRelease(&s->mutex);
  return err;
}

void Post(RecLockSleeper *s, uint32_t retryId)
{
  if (s->retryId != retryId)
    return;
  cxiBlockingMutexAcquire(&s->mutex);
  s->retryId = 0;
  s->state |= RL_POSTED;
  s->filockp = 0;
  if (s->state & RL_WAITING)
    cxiWaitEventBroadcast(&s->event);
  cxiBlockingMutexRelease(&s->mutex);
}

void SetFlock(RecLockSleeper *s, const cxiFlock_t *lockP)
{
  s->flock = *lockP;
  cxiBlockingMutexAcquire(&s->mutex);
  s->state |= RL_WRITTEN;
  cxiBlockingMutexRelease(&s->mutex);
}

bool isClientValid(RecLockSleeper *s)
{
  sleepLock();
  bool valid = s->queue == RecLockAcquires || s->queue == RecLockSleepers;
  sleepUnlock();
  return valid;
}

// Delivers an outcome to a waiting requester; stale deliveries do nothing.
void deliver(RecLockSleeper *s, uint32_t retryId, const cxiFlock_t *lockP, int32_t result)
{
  if (!isClientValid(s))
    return;
  if (s->retryId != retryId || !(s->state & (RL_SLEEP | RL_ACQUIRE)))
    return;
  if (lockP != nullptr)
    SetFlock(s, lockP);
  s->result = result;
  if (s->retry_fcn != 0)
    kAssertFailed(kRecLockSrc, __LINE__, "retry_fcn == 0");
  Post(s, retryId);
}

void freeSleeper(RecLockSleeper *s)
{
  s->retryId = 0;
  s->caller = 0;
  s->filockp = 0;
  cxiBlockingMutexTerm(&s->mutex);
  cxiFreePinned(s);
}

void sendRemoteRetry(RecLockSleeper *s)
{
  SegMapStatus status = SegNotMapped;
  int32_t saved = 0;
  StripeGroup *sgP = nullptr;
  uint32_t newUse = 0;
  auto *vfsP = s->mount != 0 ? kPtr<kovaVfsData_t>(s->mount) : nullptr;
  Errno err = vfsP != nullptr ? HoldDaemonSegAndSG(&status, &saved, vfsP, &sgP, &newUse, nullptr) : E_STALE;
  if (err == E_OK)
  {
    err = kPVXRemoteRetry(sgP, s->caller);
    ReleaseDaemonSegAndSG(status, saved, sgP, newUse, 0);
  }
  // A daemon that went, a file system gone or a copy the daemon no longer
  // knows: the request is dropped; its node learns of it through recovery.
  if (err != E_OK)
    printk("reclock: remote retry of %#x dropped: %d\n", s->caller, err);
}

void Retry(int32_t q, uint32_t blocker)
{
  sleepLock();
  uint32_t *head = queueHead(q);
  uint32_t a = *head;
  while (a != 0)
  {
    RecLockSleeper *s = S(a);
    a = s->next;
    if (blocker != 0 && s->filockp != 0 && s->filockp != blocker)
      continue;
    if (s->state & (RL_RETRYING | RL_RECOVERING))
      continue;
    cxiBlockingMutexAcquire(&s->mutex);
    s->state |= blocker != 0 ? RL_RETRYING : RL_RECOVERING;
    cxiBlockingMutexRelease(&s->mutex);
    if (s->toNode != kLocalNode)
    {
      if (s->caller == kAddr(s))
        kAssertFailed(kRecLockSrc, __LINE__, "caller != it");
      Deque(q, s, true);
      Enque(RecLockRetries, s, 0);
    }
    else if (blocker != 0 || q == RecLockAcquires)
      deliver(s, s->retryId, nullptr, 0);
  }
  // Remote requests go back to the daemon, which sends the retry to the
  // requesting node; a file system or daemon gone meanwhile drops them.
  while (kxRecLockRetries != 0)
  {
    RecLockSleeper *s = S(kxRecLockRetries);
    Deque(RecLockRetries, s, true);
    sleepUnlock();
    sendRemoteRetry(s);
    freeSleeper(s);
    sleepLock();
  }
  // The layer hands a blocker over with its retry: nobody else frees it.
  if (blocker != 0)
    cxiFreePinned(kPtr<void>(blocker));
  sleepUnlock();
}

void releaseRevokeLockWake()
{
  rlLockHeld = 0;
  if (rlWaiters)
  {
    cxiWaitEventBroadcast(&rlEventWord);
    rlWaiters = 0;
  }
}

}  // namespace

void RecLocModuleInit()
{
  cxiBlockingMutexInit(&rlMutex, kLockRecLock);
  cxiBlockingMutexInit(&RecLockSleepLock, kLockRecLockSleep);
  RecLockSleepCount = 0;
  cxiWaitEventInit(&rlEventWord);
  rlLockHeld = rlHeldByDaemon = rlWaiters = 0;
  rlDaemonLocksDisabled = 1;
  rlGnodeP = nullptr;
  rlOwner = 0;
  rlDaemonPID = -1;
  kxRecLockAcquires = kxRecLockSleepers = kxRecLockRetries = 0;
}

void RecLocModuleTerm()
{
  cxiBlockingMutexTerm(&rlMutex);
  cxiBlockingMutexTerm(&RecLockSleepLock);
}

void RecLocModuleReset(int state)
{
  cxiBlockingMutexAcquire(&rlMutex);
  if (state != 0)
    rlDaemonLocksDisabled = 0;
  else
  {
    rlDaemonLocksDisabled = 1;
    int32_t nfsCluster = kSharedSeg() != nullptr ? kSharedSeg()->enableNFSCluster : 0;
    if (rlGnodeP != nullptr && nfsCluster == 0)
    {
      cxiFlock_t unlock = {};
      unlock.l_type = 2;
      unlock.l_pid = rlDaemonPID;
      unlock.l_owner = rlOwner;
      uint32_t blocker = 0;
      cxiFcntlLock(rlGnodeP, 6, &unlock, nullptr, &blocker);
      rlGnodeP = nullptr;
      rlDaemonPID = -1;
      rlOwner = 0;
    }
    if (rlHeldByDaemon)
    {
      if (!rlLockHeld)
        kAssertFailed(kRecLockSrc, __LINE__, "rlLockHeld");
      rlHeldByDaemon = 0;
      releaseRevokeLockWake();
    }
  }
  cxiBlockingMutexRelease(&rlMutex);
}

void RLlockRevoke(void *)
{
  cxiBlockingMutexAcquire(&rlMutex);
  while (rlLockHeld)
  {
    rlWaiters = 1;
    int rc = cxiWaitEventWait(&rlEventWord, &rlMutex, 0);
    if (rc != 1)
      kAssertFailed(kRecLockSrc, __LINE__, "rc == 1");
  }
  rlLockHeld = 1;
  cxiBlockingMutexRelease(&rlMutex);
}

void RLunLockRevoke(void *)
{
  cxiBlockingMutexAcquire(&rlMutex);
  if (!rlLockHeld || rlHeldByDaemon)
    kAssertFailed(kRecLockSrc, __LINE__, "rlLockHeld && ! rlHeldByDaemon");
  releaseRevokeLockWake();
  cxiBlockingMutexRelease(&rlMutex);
}

int PelixRetry(void *blocker)
{
  if (blocker != nullptr)
  {
    KernelOperation kop;
    Retry(RecLockSleepers, kAddr(blocker));
  }
  return 0;
}

int kxTrace(kxWord arg)
{
  return KovaErrno(cxiTrace(arg));
}

int kxRecLockReset(kxWord)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  KernelOperation kop;
  Errno err = kop.holdDaemonSeg(nullptr, 1);
  if (err != E_OK)
    return err;
  sleepLock();
  for (uint32_t a = kxRecLockAcquires; a != 0;)
  {
    RecLockSleeper *s = S(a);
    a = s->next;
    if (s->state & RL_RECOVERING)
      continue;
    s->state |= RL_RECOVERING;
    deliver(s, s->retryId, nullptr, E_STALE);
  }
  for (uint32_t a = kxRecLockSleepers; a != 0;)
  {
    RecLockSleeper *s = S(a);
    a = s->next;
    if (s->state & RL_RECOVERING)
      continue;
    s->state |= RL_RECOVERING;
    if (s->toNode == kLocalNode)
      deliver(s, s->retryId, nullptr, E_STALE);
    else
    {
      Deque(RecLockSleepers, s, true);
      freeSleeper(s);
    }
  }
  sleepUnlock();

  // Remove the daemon's record locks of every mounted file system.
  uint32_t ids[64];
  int n = 0;
  brix_mounts_lock();
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr && n < 64; v = v->next)
    ids[n++] = v->mountId;
  brix_mounts_unlock();
  int32_t daemonPid = kSharedSeg() != nullptr ? kSharedSeg()->daemonPid : 0;
  int rc = 0;
  for (int i = 0; i < n; i++)
  {
    brix_mounts_lock();
    void *osFs = nullptr;
    for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
      if (v->mountId == ids[i])
        osFs = v->osFileSysP;
    brix_mounts_unlock();
    if (osFs != nullptr)
      rc = cxiFcntlReset(osFs, daemonPid);
  }
  return KovaErrno(rc);
}

int kxSendFlock(kxWord sleeperA, kxWord retryIdP, kxWord lockP, kxWord resultP)
{
  uint32_t retryId;
  int32_t result;
  cxiFlock_t lock;
  if (cxiCopyIn(reinterpret_cast<const void *>(retryIdP), &retryId, sizeof(retryId)) != 0 ||
      cxiCopyIn(reinterpret_cast<const void *>(resultP), &result, sizeof(result)) != 0)
    return 0;
  if (lockP != 0 && cxiCopyIn(reinterpret_cast<const void *>(lockP), &lock, sizeof(lock)) != 0)
    return 0;
  // Only sleepers still on a queue are touched: a stale address finds none.
  sleepLock();
  bool found = false;
  uint32_t *queues[] = {&kxRecLockAcquires, &kxRecLockSleepers};
  for (uint32_t *q : queues)
    for (uint32_t a = *q; a != 0 && !found; a = S(a)->next)
      found = a == sleeperA;
  sleepUnlock();
  if (found)
    deliver(S(static_cast<uint32_t>(sleeperA)), retryId, lockP != 0 ? &lock : nullptr, result);
  return 0;
}

uint32_t kxRecoverRetries = 0;

int kxRetryRecover(kxWord queue)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  __atomic_add_fetch(&kxRecoverRetries, 1, __ATOMIC_RELAXED);
  Retry(queue == RecLockSleepers ? RecLockSleepers : RecLockAcquires, 0);
  return 0;
}

int kxRLlockRevoke(kxWord)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  cxiBlockingMutexAcquire(&rlMutex);
  Errno err = E_OK;
  while (err == E_OK && !rlDaemonLocksDisabled && rlLockHeld)
  {
    rlWaiters = 1;
    if (cxiWaitEventWait(&rlEventWord, &rlMutex, CXI_WAIT_INTERRUPTIBLE) == 4)
      err = E_DAEMON_DEATH;
  }
  if (rlDaemonLocksDisabled)
    err = E_DAEMON_DEATH;
  if (err == E_OK)
  {
    rlLockHeld = 1;
    rlHeldByDaemon = 1;
  }
  cxiBlockingMutexRelease(&rlMutex);
  return err;
}

int kxRLunLockRevoke(kxWord)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  cxiBlockingMutexAcquire(&rlMutex);
  if (!rlDaemonLocksDisabled)
  {
    if (!rlHeldByDaemon)
    {
      cxiBlockingMutexRelease(&rlMutex);
      return 22;
    }
    rlHeldByDaemon = 0;
    releaseRevokeLockWake();
  }
  else if (rlHeldByDaemon)
    kAssertFailed(kRecLockSrc, __LINE__, "!rlHeldByDaemon");
  cxiBlockingMutexRelease(&rlMutex);
  return 0;
}

// The words: the file's inode number (traced only), its lock object, the
// lock, the command and the blocker's location.
int kxCommonReclock(kxWord, kxWord fileP, kxWord lockP, kxWord cmd, kxWord blockerP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  cxiFlock_t lock;
  int rc = cxiCopyIn(reinterpret_cast<const void *>(lockP), &lock, sizeof(lock));
  if (rc != 0)
    return rc;
  if (lock.l_whence != 0)
    return 22;
  int c = static_cast<int>(cmd);
  if (c == 12)
    c = 5;
  else if (c == 13)
    c = 6;
  else if (c == 14)
    c = 7;
  uint32_t blocker = 0;
  cxiBlockingMutexAcquire(&rlMutex);
  if (rlDaemonLocksDisabled)
  {
    cxiBlockingMutexRelease(&rlMutex);
    return E_DAEMON_DEATH;
  }
  if (!rlHeldByDaemon)
  {
    // The daemon takes the revoke lock first; a caller that did not gets an
    // error instead of halting the node.
    cxiBlockingMutexRelease(&rlMutex);
    return 22;
  }
  // The call runs without rlMutex: it may run the retries of requests it
  // lets go, which take the queues' lock (never under rlMutex).  The
  // daemon holds the revoke lock throughout.
  cxiBlockingMutexRelease(&rlMutex);
  rc = cxiFcntlLock(reinterpret_cast<void *>(fileP), c, &lock, PelixRetry, &blocker);
  cxiBlockingMutexAcquire(&rlMutex);
  if (rc != 0 || c == 5 || lock.l_type == 2)
  {
    rlGnodeP = nullptr;
    rlDaemonPID = -1;
    rlOwner = 0;
  }
  else
  {
    // A probe lock the daemon did not remove before its next one.
    if (rlGnodeP != nullptr)
      kAssertFailed(kRecLockSrc, __LINE__, "rlGnodeP == NULL");
    rlOwner = cxiGetFcntlOwner(nullptr);
    rlGnodeP = reinterpret_cast<void *>(fileP);
    rlDaemonPID = lock.l_pid;
  }
  cxiBlockingMutexRelease(&rlMutex);
  int crc = cxiCopyOut(&lock, reinterpret_cast<void *>(lockP), sizeof(lock));
  if (crc == 0 && blockerP != 0)
    crc = cxiCopyOut(&blocker, reinterpret_cast<void *>(blockerP), sizeof(blocker));
  return crc != 0 ? crc : KovaErrno(rc);
}

int kxDoTraceDump(kxWord kind)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (kind == 1)
    return kovaNode_t::dumpCache();
  if (kind != 2)
    return 22;
  sleepLock();
  uint32_t *queues[] = {&kxRecLockSleepers, &kxRecLockAcquires};
  for (uint32_t *q : queues)
    for (uint32_t a = *q; a != 0; a = S(a)->next)
      printk("reclock sleeper %#x queue %d state %#x caller %#x filockp %#x retry %u\n", a,
             S(a)->queue, S(a)->state, S(a)->caller, S(a)->filockp, S(a)->retryId);
  sleepUnlock();
  return 0;
}

namespace {

// Operation 7: the daemon's copy named `handle` (a request of another
// node) no longer waits, because its requester went: it leaves the
// sleepers' queue and its blocked request leaves the file's lock list.
// 2 when no such copy waits (a retry took it over, or it never came).
int withdrawDaemonSleeper(uint32_t handle)
{
  if (handle == 0)
    return 22;
  sleepLock();
  RecLockSleeper *s = nullptr;
  for (uint32_t a = kxRecLockSleepers; a != 0 && s == nullptr; a = S(a)->next)
    if (S(a)->toNode != kLocalNode && S(a)->caller == handle && !(S(a)->state & (RL_RETRYING | RL_RECOVERING)))
      s = S(a);
  if (s != nullptr)
  {
    const uint32_t blocker = s->filockp;
    Deque(RecLockSleepers, s, true);
    // The blocker is freed with the request it stands for; a retry that
    // runs already took the request over and frees it itself.
    if (blocker != 0)
      (void)cxiFcntlUnblock(blocker);
    freeSleeper(s);
  }
  sleepUnlock();
  return s != nullptr ? 0 : 2;
}

}  // namespace

int kxWaitForFlock(kxWord sleeperA, kxWord blocker, kxWord op, kxWord retryIdP, kxWord mountId)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (op == 7)
    return retryIdP == 0 && blocker == 0 ? withdrawDaemonSleeper(static_cast<uint32_t>(sleeperA)) : 22;
  if (op == 0)
  {
    if (retryIdP != 0)
      return 22;
    auto *s = static_cast<RecLockSleeper *>(cxiMallocPinned(sizeof(RecLockSleeper)));
    if (s == nullptr)
    {
      cxiSetErrno(ENOMEM);
      return -1;
    }
    int rc = cxiCopyIn(reinterpret_cast<const void *>(sleeperA), s, sizeof(*s));
    kovaVfsData_t *v = nullptr;
    int reason = 0;
    if (rc == 0)
      rc = getVfsByMountid(static_cast<uint32_t>(mountId), &v, &reason);
    if (rc != 0)
    {
      cxiFreePinned(s);
      cxiSetErrno(rc);
      return -1;
    }
    cxiWaitEventInit(&s->event);
    // The daemon's copy lives in its own memory: the record names it by
    // the daemon's handle, which request 37 gives back.  A request for
    // this node cannot wait here as a remote one.
    if (s->caller == 0 || s->toNode == kLocalNode)
    {
      cxiFreePinned(s);
      cxiSetErrno(EINVAL);
      return -1;
    }
    cxiBlockingMutexInit(&s->mutex, kLockRecLockSleeper);
    s->mount = kAddr(v);
    Enque(RecLockSleepers, s, static_cast<uint32_t>(blocker));
    return 0;
  }
  // The other operations are kernel threads' own (their sleepers live in
  // kernel memory); the daemon has no sleeper of that kind to name.
  return 22;
}

void kRecLockCancel(RecLockSleeper *s, uint32_t blocker)
{
  // Under the queues' lock a retry cannot run between the test and the
  // cancel: once it posted the sleeper, the blocker is no longer ours.
  sleepLock();
  if (!(s->state & RL_POSTED) && blocker != 0)
    cxiFcntlUnblock(blocker);
  sleepUnlock();
}

// The kernel-thread half of the queue operations (operations 1 to 6), for
// the file operations' record locks.
[[nodiscard]] Errno kRecLockOp(RecLockSleeper *s, uint32_t blocker, int op)
{
  int32_t q = op >= 4 ? RecLockAcquires : RecLockSleepers;
  switch (op)
  {
    case 1:
    case 4:
      s->caller = kAddr(s);
      Enque(q, s, blocker);
      return E_OK;
    case 2:
    case 5:
    {
      if (op == 5 && (s->state & RL_TRASH))
      {
        Deque(q, s, false);
        s->caller = 0;
        return E_INTR;
      }
      Errno err = Wait(s);
      return err == 1 ? E_OK : err;
    }
    case 3:
    case 6:
    {
      bool trash = op == 6 && (s->state & RL_TRASH);
      Deque(q, s, false);
      s->caller = 0;
      return trash ? E_INTR : E_OK;
    }
    default:
      kAssertFailed(kRecLockSrc, __LINE__, "valid record-lock operation");
      return 22;
  }
}
