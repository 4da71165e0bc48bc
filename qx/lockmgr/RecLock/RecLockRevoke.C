// Revokes of the fcntl token at this node: each becomes a request queued
// in arrival order and carried out by a "fcntl revoke worker" (at most
// 10).  The worker takes the module's revoke lock, so that no local record
// lock changes meanwhile, asks the file's lock list about the revoked
// range in the requester's terms, and answers:
// - a set that must not wait: no conflict, the range goes back; else the
//   revoke is refused (16) and the requester's request fails with the
//   lock's error;
// - a set that may wait: no conflict, the range goes back; a conflict
//   keeps the range and queues a copy of the requester's request behind
//   the conflicting lock, whose release sends the requester a retry;
// - a test: the range stays, and the requester gets the lock found (or an
//   unlock record).
// A set that succeeded left a probe lock of the daemon, removed once the
// range went back; a failed removal panics the file system here.
#include <string.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/BR/RevokeWorkQueue.h"
#include "qx/lockmgr/RecLock/RecLock.h"
#include "qx/lockmgr/RecLock/RecLockHooks.h"
#include "qx/lockmgr/RecLock/RecLockInternal.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"

namespace {

const ThreadName RecLockRevokeWorkerName = 94;  // "fcntl revoke worker"
const int MAX_RECLOCK_REVOKE_WORKERS = 10;
const int WR_RECLOCK_REVOKE_WORKER = 4113;  // "RecLockRevokeWorker waiting for revoke"

const int lrrReady = revokeWorkReady;
const int lrrDone = revokeWorkDone;

struct RecLockRevokeRequest
{
  TokenClass *tcP;
  RevokeReq *revokeReqP;
  ObjKey key;
  int mode;
  ByteRange required;
  int64_t tmSeq;
  uint32_t flags;
  uint64_t uword;
  NodeAddr node;
  uint32_t rlseq;
  int state;
  RecLockRevokeRequest *next;
  HiResTime arrival;

  [[nodiscard]] Errno handle();
  void run() { (void)handle(); }
  void dump(const HiResTime &now) const;
};

RevokeWorkQueue<RecLockRevokeRequest> revokes = {"qx/lockmgr/RecLock", RecLockRevokeWorkerName,
                                                  ThPoolRecLockRevokeWorkers, MAX_RECLOCK_REVOKE_WORKERS,
                                                  WR_RECLOCK_REVOKE_WORKER, "RecLockRevokeWorker waiting for revoke"};

const char *modeName(int m)
{
  return m == br_ro ? "ro" : m == br_xw ? "xw" : "nl";
}

void RecLockRevokeWorker(void *)
{
  RecLockState &st = recLockState();
  revokes.work(st.mutex, st.cond);
}

void processRecLockRevokeRequest(RecLockRevokeRequest *r)
{
  RecLockState &st = recLockState();
  revokes.add(r, st.mutex, st.cond, RecLockRevokeWorker);
}

// One revoke's work on its file (held, mutex not held).
struct RevokeWork
{
  RecLockRevokeRequest &r;
  OpenFile *ofP;
  unsigned long lockObj;
  bool revokeHeld = false;
  bool probe = false;
  bool answered = false;

  // Gives the range back down to ro (a read lock wanted) or nl, which
  // answers the revoke.
  void giveBack()
  {
    int got = br_nl;
    ofP->mutex.acquire();
    (void)tokenClient().rangeAcquire(&ofP->fcntlLk, ofP, r.mode == br_ro ? br_ro : br_nl, &got,
                                     static_cast<int>(CTM_A_DONT_MULTICAST | CTM_A_RELINQUISH), r.required,
                                     r.required, nullptr, nullptr, 0, r.revokeReqP);
    ofP->mutex.release();
    answered = true;
  }
  // Keeps the range: the revoke is answered 16.
  void keep()
  {
    tokenClient().replyRevoke(r.revokeReqP, E_BUSY);
    answered = true;
  }
  // Keeps the range with nothing to report: the revoke is answered 0.
  void keepAndPass()
  {
    tokenClient().replyRevoke(r.revokeReqP, E_OK);
    answered = true;
  }
  void dropRevoke()
  {
    if (revokeHeld)
      (void)kxRLunLockRevoke(0);
    revokeHeld = false;
  }
};

cxiFlock_t revokeLock(const RecLockRevokeRequest &r)
{
  cxiFlock_t l = {};
  l.l_type = static_cast<int16_t>(r.mode == br_ro ? 0 : 1);
  l.l_pid = static_cast<int32_t>(getpid());
  l.l_start = static_cast<int64_t>(r.required.start);
  l.l_len = r.required.end == BR_INF ? 0 : static_cast<int64_t>(r.required.end - r.required.start + 1);
  return l;
}

// The lock call's outcome turned into the revoke's answer and the
// requester's message.
Errno answerRevoke(RevokeWork &w, int cmd, int rc, uint32_t blocker, cxiFlock_t &l)
{
  RecLockRevokeRequest &r = w.r;
  StripeGroup *sgP = r.tcP->sgP.get();
  const Errno e = rc == 0 ? E_OK : KovaErrno(rc);
  if (cmd == ReclockCmdGet)
  {
    // No lock here is in the way: the revoke is answered 0 with the token
    // kept and nothing sent, so that the requester goes on to the other
    // holders of the range.  An unlock record answered 16 would end the
    // test at this node and miss another node's conflicting lock.
    if (e == E_OK && l.l_type == 2)
    {
      w.keepAndPass();
      w.dropRevoke();
      return E_OK;
    }
    w.keep();
    w.dropRevoke();
    l.l_word4 = static_cast<int32_t>(gethostid());
    return SendRemoteFlock(sgP, r.node, r.uword, r.rlseq, l, e, r.key);
  }
  if (e == E_OK)
  {
    w.probe = true;
    w.giveBack();
    return E_OK;
  }
  if (cmd == ReclockCmdSetWait && e == E_AGAIN)
  {
    // Queued behind this node's lock before the revoke is answered, so
    // that the lock's release always finds it.
    Errno q = queueRemoteSleeper(sgP, l, blocker, r.node, r.uword, r.rlseq);
    w.keep();
    return q;
  }
  w.keep();
  w.dropRevoke();
  return SendRemoteRetry(sgP, r.node, r.uword, r.rlseq, e, &r.key);
}

Errno RecLockRevokeRequest::handle()
{
  LOGASSERT_TEXT(state == revokeWorkProcessing, "state == lrrProcessing");
  StripeGroup *sg = tcP->sgP.get();
  SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
  CacheObj *cP = nullptr;
  Errno err = htP == nullptr || sg == nullptr ? E_NOENT : htP->lookupAndHold(&cP, key, sg, LO_CREAT | LO_FOR_REVOKE);
  if (err != E_OK)
  {
    tokenClient().replyRevoke(revokeReqP, err);
    state = lrrDone;
    return err;
  }
  auto *ofP = static_cast<OpenFile *>(cP);
  RevokeWork w{*this, ofP, static_cast<unsigned long>(ofP->recLockObj)};
  cP->mutex.release();
  const int cmd = (flags & CTM_A_RECLOCK_SETLK) ? ReclockCmdSet : (flags & CTM_A_RECLOCK_GETLK) ? ReclockCmdGet : ReclockCmdSetWait;
  cxiFlock_t l = revokeLock(*this);
  // Without record locks of this file here the range goes at once.
  if (w.lockObj == 0 || kxRLlockRevoke(0) != 0)
    w.giveBack();
  else
  {
    w.revokeHeld = true;
    // A revoke can overtake the grant it answers for: this node's own
    // acquire of the token, still on its way, is settled first, so that
    // the lock list is probed against what the token will be.
    ofP->mutex.acquire();
    ofP->fcntlLk.crtWaitSeqNo(tmSeq, required, mode);
    ofP->mutex.release();
    uint32_t blocker = 0;
    int rc = kxCommonReclock(ofP->getInodeNum(), w.lockObj, &l, cmd, reinterpret_cast<int *>(&blocker));
    err = answerRevoke(w, cmd, rc, blocker, l);
  }
  if (w.probe)
  {
    cxiFlock_t u = revokeLock(*this);
    u.l_type = 2;
    uint32_t blocker = 0;
    int rc = kxCommonReclock(ofP->getInodeNum(), w.lockObj, &u, ReclockCmdSet, reinterpret_cast<int *>(&blocker));
    if (rc != 0)
      sgPanicHookP(sg, "qx/lockmgr/RecLock", __LINE__, KovaErrno(rc), 0, 0);
  }
  w.dropRevoke();
  if (w.lockObj != 0 && ofP->fcntlLk.crtGetNRanges() > MaxFcntlRangesPerFile)
    RecLockReclaim(ofP, required, nullptr);
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
  // A request is done whatever its answer: the worker's check holds.
  state = lrrDone;
  return err;
}

void RecLockRevokeRequest::dump(const HiResTime &now) const
{
  const uint32_t n = node.value();
  dprintf("    key %08X:%08X:%08X:%08X, req %llX-%llX mode %s tmSeq %lld rlseq %d uword 0x%llX node %d.%d.%d.%d "
          "%7.2lf s state %s\n",
          __builtin_bswap32(key.w[0]), __builtin_bswap32(key.w[1]), key.w[2], key.w[3],
          static_cast<unsigned long long>(required.start), static_cast<unsigned long long>(required.end),
          modeName(mode), static_cast<long long>(tmSeq), static_cast<int>(rlseq),
          static_cast<unsigned long long>(uword), static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF),
          static_cast<int>((n >> 16) & 0xFF), static_cast<int>(n >> 24), static_cast<double>(now - arrival),
          revokeWorkStateName(state));
}

}  // namespace

Errno RecLockInitialize()
{
  (void)recLockState();
  recLockRevokeHandlerP = RecLockRevokeHandler;
  recLockInitP = RecLockInit;
  recLockDumpP = RecLockDumpRevokes;
  recLockResetFileSystemP = RecLockResetFileSystem;
  recLockLastCloseP = RecLockLastClose;
  crtRecLockReclaim = [](CacheObj *cP, ByteRange keep) { RecLockReclaim(static_cast<OpenFile *>(cP), keep, nullptr); };
  if (multiNode)
    Thread::changeThreadPoolSize(ThPoolRecLockRevokeWorkers, MAX_RECLOCK_REVOKE_WORKERS);
  return E_OK;
}

void RecLockRevokeHandler(RangeRevokeMsg *msgP)
{
  RevokeMsg &m = msgP->m;
  auto *r = new (std::nothrow) RecLockRevokeRequest{};
  if (r == nullptr || m.mode < br_nl || m.mode > br_xw)
  {
    delete r;
    tokenClient().replyRevoke(m.revokeReqP, r == nullptr ? E_NOMEM : E_INVAL);
    return;
  }
  r->state = lrrReady;
  r->tcP = m.tcP;
  r->revokeReqP = m.revokeReqP;
  r->key = m.id.key;
  r->mode = m.mode;
  r->required = msgP->required;
  r->tmSeq = m.revSeqNum;
  r->flags = static_cast<uint32_t>(m.flags);
  // The requester's sleeper, as its node put it in the acquire data.
  memcpy(&r->uword, msgP->data, sizeof r->uword);
  memcpy(&r->rlseq, msgP->data + sizeof r->uword, sizeof r->rlseq);
  r->node = m.reqAddr;
  r->arrival = HiResTime::now();
  processRecLockRevokeRequest(r);
}

void RecLockDumpRevokes()
{
  RecLockState &st = recLockState();
  dprintf("Pending revoke requests:\n");
  st.mutex.acquire();
  HiResTime now = HiResTime::now();
  if (revokes.listP == nullptr)
    dprintf("  (none)\n");
  for (const RecLockRevokeRequest *r = revokes.listP; r != nullptr; r = r->next)
    r->dump(now);
  revokes.dumpCounts();
  st.mutex.release();
  dumpRemoteSleepers();
}
