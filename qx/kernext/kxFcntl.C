// Record locks across nodes: the module's slots 38 and 39 (see kxFcntl.h).
//
// The revoke lock is held from the token test to the local lock call, so
// that the daemon's revoke of the fcntl token (which takes the same lock)
// never runs between them; it is given back before every wait.  Only one
// thread per file asks the daemon for the token; the others wait on the
// file's condition and test again.
#include "qx/kernext/kxFcntl.h"

#include <errno.h>

#include "qx/cfgmgr/NodeFailureCounts.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxRecLock.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int kCmdGet = 5;
const int kCmdSet = 6;
const int kCmdSetWait = 7;
const int16_t kUnlock = 2;
const uint8_t kNfsReclaimFlag = 0x40;

// The fcntl token mode a lock type needs: ro for a read lock, xw for a
// write lock, none for an unlock.
uint32_t neededMode(int16_t type)
{
  return type == 0 ? 1 : type == 1 ? 2 : 0;
}

bool tokensLocal(const OpenFile *ofP)
{
  if (multiNode == 0 || clusterType == 0)
    return true;
  const StripeGroup *sgP = ofP->sgP.get();
  return sgP == nullptr || sgP->tokenDomainP.isNull();
}

// One record-lock call in progress.
struct FcntlCall
{
  OpenFile *ofP = nullptr;
  void *objP = nullptr;
  RecLockSleeper *s = nullptr;
  cxiFlock_t lock = {};  // absolute: whence 0
  int cmd = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool revokeHeld = false;
  KernelOperation *kopP = nullptr;

  void takeRevoke()
  {
    if (!revokeHeld)
      RLlockRevoke(nullptr);
    revokeHeld = true;
  }
  void dropRevoke()
  {
    if (revokeHeld)
      RLunLockRevoke(nullptr);
    revokeHeld = false;
  }
  MBByteRange wireRange() const
  {
    return MBByteRange{static_cast<int64_t>(start), end == UINT64_MAX ? kRangeToEnd : static_cast<int64_t>(end)};
  }
};

// Outcomes of the token step beyond 0 (held) and errors.
const Errno kTryAgain = -1;
const Errno kAnswered = -2;  // a test another node answered in the sleeper

const int kWithdraw = 8;  // request 44: the holder forgets the request

// Waits on the acquires queue for the holder's answer, with neither the
// revoke lock nor the operation's page declaration.  A wait given up (a
// signal) withdraws the copy the holder queued behind its lock: that
// lock's release would let go a request nobody waits for.
Errno waitForHolder(FcntlCall &c, uint32_t mode, uint32_t retryId)
{
  c.dropRevoke();
  (void)c.kopP->resetPageUsage();
  Errno w = kRecLockOp(c.s, 0, 5);
  if (w == E_INTR)
  {
    uint32_t granted = 0;
    (void)kPVXAcquireFcntlBRT(c.ofP, mode, c.wireRange(), kAddr(c.s), retryId, kWithdraw, &granted);
  }
  // The dequeue makes the sleeper new again: what the answer wrote is read
  // first.
  const bool written = (c.s->state & RL_WRITTEN) != 0;
  Errno d = kRecLockOp(c.s, 0, 6);
  if (w == E_OK && d != E_OK)
    w = d;
  if (w != E_OK)
    return w;
  if (written && c.cmd == kCmdGet)
    return kAnswered;
  if (c.s->result != 0)
    return c.s->result;
  return kTryAgain;
}

// This thread asks the daemon for the token (it is the file's acquirer).
Errno askForToken(FcntlCall &c, uint32_t mode)
{
  uint32_t retryId = RecLockSleeperInit(c.s);
  c.s->state |= c.cmd == kCmdGet ? RL_GETLOCK : RL_SETLOCK;
  Errno err = kRecLockOp(c.s, 0, 4);
  if (err != E_OK)
    return err;
  c.dropRevoke();
  uint32_t granted = 0;
  Errno v = kPVXAcquireFcntlBRT(c.ofP, mode, c.wireRange(), kAddr(c.s), retryId, c.cmd, &granted);
  Errno merr = c.ofP->mutex.kAcquire();
  if (merr == E_OK)
  {
    c.ofP->fcntlAcquirer = 0;
    c.ofP->fcntlAcquireCond.broadcast(E_OK);
    c.ofP->mutex.release();
  }
  if (v == E_BUSY)
    return waitForHolder(c, mode, retryId);
  Errno d = kRecLockOp(c.s, 0, 6);
  if (v != E_OK)
    return v;
  if (d != E_OK)
    return d;
  // A test is granted without the token being kept: no other node has a
  // conflicting lock, and this node's own are tested next.  A set tests
  // the token again under the revoke lock.
  return c.cmd == kCmdGet ? E_OK : kTryAgain;
}

// Makes sure this node holds the fcntl token over the call's range for
// the lock it asks: 0 with the revoke lock held, kTryAgain, kAnswered, or
// an error.
Errno fcntlAcquire(FcntlCall &c)
{
  const uint32_t mode = neededMode(c.lock.l_type);
  c.takeRevoke();
  uint32_t granted = 0;
  Errno t = kPVXAcquireFcntlBRT(c.ofP, mode, c.wireRange(), 0, 0, 0, &granted);
  if (t != E_RANGE_NOT_CACHED)
    return t;
  Errno err = c.ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  const int32_t me = static_cast<int32_t>(cxiGetThreadId());
  if (c.ofP->fcntlAcquirer != 0 && c.ofP->fcntlAcquirer != me)
  {
    c.dropRevoke();
    err = c.ofP->fcntlAcquireCond.kWait(20485, "wait for fcntl acquire");
    c.ofP->mutex.release();
    return err == E_OK ? kTryAgain : err;
  }
  c.ofP->fcntlAcquirer = me;
  c.ofP->fcntlLk.seqNo++;
  c.ofP->mutex.release();
  return askForToken(c, mode);
}

// The local lock call under the revoke lock; a blocked set-and-wait waits
// here for the blocker to go.  0 when done, kTryAgain, or an error.
Errno lockLocally(FcntlCall &c)
{
  c.takeRevoke();
  const bool wait = c.cmd == kCmdSetWait && c.lock.l_type != kUnlock;
  if (wait)
  {
    (void)RecLockSleeperInit(c.s);
    Errno err = kRecLockOp(c.s, 0, 1);
    if (err != E_OK)
      return err;
  }
  (void)c.kopP->resetPageUsage();
  uint32_t blocker = 0;
  int rc = cxiFcntlLock(c.objP, c.cmd, &c.lock, wait ? PelixRetry : nullptr, &blocker);
  Errno err = rc == 0 ? E_OK : KovaErrno(rc);
  if (c.lock.l_type == kUnlock && err == E_AGAIN)
    kAssertFailed("qx/kernext/kxFcntl", __LINE__, "lckdat->l_type != 2 || rc != 11");
  if (!wait)
    return err;
  if (err != E_AGAIN)
  {
    Errno d = kRecLockOp(c.s, 0, 3);
    return err != E_OK ? err : d;
  }
  // Blocked by a lock of this node: wait for its retry.
  c.s->filockp = blocker;
  c.dropRevoke();
  Errno w = kRecLockOp(c.s, blocker, 2);
  if (w == E_INTR)
    kRecLockCancel(c.s, blocker);
  Errno d = kRecLockOp(c.s, 0, 3);
  if (w != E_OK)
    return w;
  if (d != E_OK)
    return d;
  return c.s->result == E_STALE ? E_STALE : kTryAgain;
}

// An NFS server's lock request (the layer marks one: 1 in the word at
// byte 12, without the reclaim bit of the flag byte) waits out the grace
// time after a node failure, in which the clients of the failed node's
// server take their locks back first.  An unlock never waits.
bool inNfsGrace(const cxiFlock_t &l)
{
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || segP->enableNFSCluster == 0 || l.l_type == kUnlock || l.l_word12 != 1 ||
      (l.l_flags & kNfsReclaimFlag) != 0 || segP->clusterCfg.isNull())
    return false;
  const HiResTime end = reinterpret_cast<const NodeFailureCounts *>(segP->clusterCfg.get())->graceEnd;
  if (end.tv_sec == 0 && end.tv_nsec == 0)
    return false;
  cxiTimeStruc_t t;
  cxiGetTOD(&t);
  return HiResTime(t.tv_sec, t.tv_nsec) < end;
}

Errno runCall(FcntlCall &c)
{
  const bool local = tokensLocal(c.ofP);
  for (;;)
  {
    if (inNfsGrace(c.lock))
      return E_INPROGRESS;
    if (c.lock.l_type != kUnlock && !local)
    {
      Errno err = fcntlAcquire(c);
      if (err == kTryAgain)
        continue;
      if (err == kAnswered)
      {
        // The holder's lock, or an unlock record: none of its locks
        // conflicts, and this node's own are tested below.
        cxiFlock_t got = c.s->flock;
        if (got.l_type != kUnlock)
        {
          c.lock = got;
          return E_OK;
        }
      }
      else if (err != E_OK)
        return err;
      // The token may have taken long: the grace time may have begun.
      if (inNfsGrace(c.lock))
        return E_INPROGRESS;
    }
    Errno err = lockLocally(c);
    if (err != kTryAgain)
      return err;
  }
}

}  // namespace

Errno fcntlRangeOf(const cxiFlock_t &l, int64_t offset, int64_t size, uint64_t *startP, uint64_t *endP)
{
  int64_t base;
  switch (l.l_whence)
  {
    case 0: base = 0; break;
    case 1: base = offset; break;
    case 2: base = size; break;
    default: return E_INVAL;
  }
  int64_t start;
  if (__builtin_add_overflow(base, l.l_start, &start) || start < 0)
    return E_INVAL;
  if (l.l_len == 0)
  {
    *startP = static_cast<uint64_t>(start);
    *endP = UINT64_MAX;
    return E_OK;
  }
  int64_t first, last;
  if (l.l_len < 0)
  {
    // The bytes before the start.
    if (__builtin_add_overflow(start, l.l_len, &first) || first < 0)
      return E_INVAL;
    last = start - 1;
  }
  else
  {
    first = start;
    if (__builtin_add_overflow(start, l.l_len - 1, &last))
      return E_INVAL;
  }
  if (last < first)
    return E_INVAL;
  *startP = static_cast<uint64_t>(first);
  *endP = static_cast<uint64_t>(last);
  return E_OK;
}

int kovaFcntl(void *, kovaVfsData_t *vfsP, void *vP, void *lockObjP, void *, kovaNode_t *nodeP, int64_t offset,
              cxiFlock_t *lockP, int cmd, void *retryFcn, uint32_t *retryIdP, const ext_cred_t *)
{
  if (vfsP == nullptr || nodeP == nullptr || lockObjP == nullptr || lockP == nullptr || vP != nullptr ||
      retryFcn != nullptr || (cmd != kCmdGet && cmd != kCmdSet && cmd != kCmdSetWait) || lockP->l_type < 0 ||
      lockP->l_type > 2 || lockP->l_whence < 0 || lockP->l_whence > 2)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclMount, 1);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  OpenFile *ofP = nullptr;
  WhatLocked wl;
  wl.reset();
  // The size is read only for a lock relative to the end.
  err = lockFile(&kop, opLockInternal, nodeP->fileId, lockP->l_whence == 2 ? lm_rf : lm_ro, &ofP, &wl, 0);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  FcntlCall c;
  c.kopP = &kop;
  c.ofP = ofP;
  c.objP = lockObjP;
  c.cmd = cmd;
  err = fcntlRangeOf(*lockP, offset, ofP->metadata.inode.fileSize, &c.start, &c.end);
  // The daemon names the file's lock object in its own lock calls.
  ofP->recLockObj = reinterpret_cast<uint64_t>(lockObjP);
  unlockFile(ofP, wl);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  c.lock = *lockP;
  c.lock.l_whence = 0;
  c.lock.l_start = static_cast<int64_t>(c.start);
  c.lock.l_len = c.end == UINT64_MAX ? 0 : static_cast<int64_t>(c.end - c.start + 1);
  c.lock.l_owner = cxiGetFcntlOwner(lockP);
  c.s = static_cast<RecLockSleeper *>(cxiMallocPinned(sizeof(RecLockSleeper)));
  if (c.s == nullptr)
    return PelixToVorixErrno(E_NOMEM);
  (void)RecLockSleeperInit(c.s);
  c.s->flock = c.lock;
  err = runCall(c);
  c.dropRevoke();
  c.s->retryId = 0;
  c.s->state = RL_NEW;
  cxiBlockingMutexTerm(&c.s->mutex);
  cxiFreePinned(c.s);
  if (retryIdP != nullptr)
    *retryIdP = 0;
  if (err == E_OK && cmd == kCmdGet)
  {
    lockP->l_type = c.lock.l_type;
    if (c.lock.l_type != kUnlock)
    {
      lockP->l_whence = 0;
      lockP->l_start = c.lock.l_start;
      lockP->l_len = c.lock.l_len;
      lockP->l_pid = c.lock.l_pid;
      lockP->l_owner = c.lock.l_owner;
    }
  }
  return PelixToVorixErrno(err);
}

int kovaFcntlReset(void *lockObjP, int daemonPid)
{
  if (lockObjP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  bool havePrev = false;
  cxiFlock_t prev = {};
  for (;;)
  {
    cxiFlock_t l = {};
    l.l_type = 1;
    l.l_pid = daemonPid;
    uint32_t blocker = 0;
    int rc = cxiFcntlLock(lockObjP, kCmdGet, &l, nullptr, &blocker);
    if (rc != 0)
      return rc;
    if (l.l_type == kUnlock)
      return 0;
    // The daemon's own lock never conflicts with its query, and a lock the
    // removal left in place would make this loop forever.
    if ((l.l_owner == 0 && l.l_pid == daemonPid) ||
        (havePrev && l.l_owner == prev.l_owner && l.l_pid == prev.l_pid))
      return EIO;
    prev = l;
    havePrev = true;
    cxiFlock_t u = {};
    u.l_type = kUnlock;
    u.l_pid = l.l_pid;
    u.l_owner = l.l_owner;
    rc = cxiFcntlLock(lockObjP, kCmdSet, &u, nullptr, &blocker);
    if (rc != 0)
      return rc;
  }
}
