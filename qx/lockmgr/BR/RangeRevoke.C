// Range revokes at this node: each byte-range revoke another node sends
// becomes a RangeRevokeRequest queued in arrival order and carried out by
// a "Range revoke worker" (at most 20): it takes a byte-range lock in the
// revoke's mode, so that no local user holds the bytes, and gives the
// token back over the required range, or over a wider range when that can
// be locked without waiting, down to ro when the requester wants ro and
// entirely when it wants xw.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/BR/RevokeWorkQueue.h"
#include "qx/lockmgr/RecLock/RecLockHooks.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"

namespace {

const MutexName BRLRevokeMutexName = 43;  // "BRL revoke"
const CondvarName BRLRevokeCondName = 22;  // "BRL revoke"
const ThreadName RangeRevokeWorkerName = 52;  // "Range revoke worker"
const int MAX_RANGE_REVOKE_WORKERS = 20;

const int rrrReady = revokeWorkReady;
const int rrrProcessing = revokeWorkProcessing;
const int rrrDone = revokeWorkDone;

const char *rrrStateName(int s)
{
  return revokeWorkStateName(s);
}

struct RangeRevokeRequest
{
  TokenClass *tcP;
  RevokeReq *revokeReqP;
  TokenID_t rRevId;
  ObjKey key;
  uint16_t tokType;
  int mode;
  ByteRange required;
  ByteRange desired;
  int64_t seqNo;
  uint32_t flags;
  HiResTime arrival;
  RangeRevokeRequest *next;
  int state;

  void rrrHandle();
  void run() { rrrHandle(); }
  void dump(const HiResTime &now) const;
};

// The class state; daemon only.
struct RevokeClass
{
  StaticThMutex mutex;
  ThCond cond;
  RevokeClass() : cond((mutex.init(BRLRevokeMutexName), &mutex), BRLRevokeCondName) {}
};
RevokeClass *rcP = nullptr;
RevokeWorkQueue<RangeRevokeRequest> revokes = {__FILE__, RangeRevokeWorkerName, ThPoolRangeRevokeWorkers,
                                                MAX_RANGE_REVOKE_WORKERS, WR_BR_REVOKE_WORKER,
                                                "RangeRevokeWorker waiting for revoke"};

uint32_t swap32(uint32_t v)
{
  return __builtin_bswap32(v);
}

bool aligned(const ByteRange &r, uint64_t g)
{
  return r.start % g == 0 && (r.end == BR_INF || (r.end + 1) % g == 0);
}

void RangeRevokeWorker(void *)
{
  revokes.work(rcP->mutex, rcP->cond);
}

// Queues the request and makes sure a worker runs it.
void processRangeRevokeRequest(RangeRevokeRequest *r)
{
  revokes.add(r, rcP->mutex, rcP->cond, RangeRevokeWorker);
}

void RangeRevokeRequest::rrrHandle()
{
  LOGASSERT_TEXT(state == rrrProcessing, "state == rrrProcessing");
  StripeGroup *sg = tcP->sgP.get();
  Errno err = E_OK;
  bool relinquished = false;
  CacheObj *cP = nullptr;
  BRL *brlP = nullptr;
  LkObj *mnodeP = nullptr;
  int mnodeMode = lm_nl;
  BRLock *lockP = nullptr;
  ByteRange R = required, D = desired, G = required;
  SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
  // The file, created when this node no longer caches it.
  err = htP == nullptr ? E_NOENT : htP->lookupAndHold(&cP, key, sg, LO_CREAT | LO_FOR_REVOKE);
  if (err == E_OK)
  {
    brlP = openFileBRT.brlOf(cP);
    if (brlP == nullptr)
    {
      cP->cacheObjReleM();
      cP = nullptr;
      err = E_NOENT;
    }
  }
  if (err == E_OK)
  {
    // A revoke for the other family takes the whole file back.
    BrObj *tokP = cP->brObjP(objTypeBR);
    bool reqShareExcl = (flags & CTM_A_BR_SHARE_EXCL) != 0;
    bool heldShareExcl = (tokP->flags & ClientToken::CTF_SHARE_EXCL) != 0;
    if (reqShareExcl != heldShareExcl)
      R = D = ByteRange{0, BR_INF};
    // The metanode lock keeps the file's metadata still meanwhile.  The
    // lookup's hold is kept until the end, so that the file stays cached
    // while its token is given back.
    mnodeP = openFileBRT.mnodeLkOf(cP);
    if (mnodeP != nullptr)
    {
      err = mnodeP->lock_pelix_m(cP, lm_ro, &mnodeMode, 0x18, 0);
      if (err != E_OK)
        mnodeP = nullptr;
    }
  }
  if (err != E_OK && cP != nullptr)
    cP->mutex.release();
  if (err == E_OK)
  {
    // The ranges, by the file's granularity.
    int64_t gs = brlP->getGranul();
    if (gs == -1)
    {
      R = D = G = ByteRange{0, BR_INF};
      if (!cP->cached)
        brlP->InitBRL(cP, tcP);
    }
    if (seqNo == 0)
      seqNo = -1;
    // No open instances are known before open files exist, so the
    // desired range stays as the requester gave it.
    if (R.start == D.start && R.end == D.end)
      G = R;
    else
    {
      uint64_t g = static_cast<uint64_t>(gs);
      LOGASSERT_TEXT(D.start <= R.start, "desired.start <= required.start");
      LOGASSERT_TEXT(D.end >= R.end, "desired.end >= required.end");
      LOGASSERT_TEXT(aligned(R, g), "required.isAligned(granul)");
      LOGASSERT_TEXT(aligned(D, g), "desired.isAligned(granul)");
      G = D;
    }
    cP->mutex.release();
    int lm = mode == br_ro ? br_ro : br_xw;
    // The wider range, when it can be had without waiting.
    Errno lockErr = E_WOULDBLOCK;
    if (G.start != R.start || G.end != R.end)
    {
      lockErr = brlP->brLock(R, lm, &lockP, 0xF01, seqNo, &G);
      LOGASSERT_RC(lockErr == E_OK || lockErr == E_WOULDBLOCK, lockErr, 0);
      if (lockErr == E_OK)
      {
        ByteRange gc = G;
        err = relinquishBRT(cP, R, mode, revokeReqP, 0, &gc);
        relinquished = true;
      }
    }
    // The required range, waiting as needed.
    if (lockErr == E_WOULDBLOCK)
    {
      G = R;
      lockP = nullptr;
      err = brlP->brLock(R, lm, &lockP, BRF_REVOKE, seqNo, nullptr);
      if (err == E_OK)
      {
        err = relinquishBRT(cP, R, mode, revokeReqP, 0, nullptr);
        relinquished = true;
      }
      else
        lockP = nullptr;
    }
    // A revoke that gave ranges back is counted.
    if (relinquished)
    {
      if (cP->mutex.kAcquire() == E_OK)
      {
        brlP->nRevokes++;
        cP->mutex.release();
      }
    }
  }
  // Anything but a file this node does not have panics the file system.
  if (err != E_OK && err != E_NOENT)
  {
    if (sg != nullptr)
      sgPanicHookP(sg, __FILE__, __LINE__, err, 0, 0);
    err = E_PANIC;
  }
  // Done; a revoke that gave nothing back is answered here.
  state = rrrDone;
  if (!relinquished)
  {
    LOGASSERT_TEXT(err != E_OK, "err != E_OK");
    tokenClient().replyRevoke(revokeReqP, err);
  }
  if (lockP != nullptr)
    brlP->brUnlock(G, mode == br_ro ? br_ro : br_xw, lockP);
  if (mnodeP != nullptr)
    mnodeP->unlock_pelix(cP, mnodeMode);
  if (cP != nullptr && cP->mutex.kAcquire() == E_OK)
    cP->cacheObjReleM();
}

void RangeRevokeRequest::dump(const HiResTime &now) const
{
  dprintf("    key %08X:%08X:%08X:%08X, req 0x%llX-0x%llX des 0x%llX-0x%llX tm %s seq %lld flags 0x%X %7.2lf s state %s\n",
          swap32(key.w[0]), swap32(key.w[1]), key.w[2], key.w[3], static_cast<unsigned long long>(required.start),
          static_cast<unsigned long long>(required.end), static_cast<unsigned long long>(desired.start),
          static_cast<unsigned long long>(desired.end), BRLock::lockModeToString(mode), static_cast<long long>(seqNo),
          flags, static_cast<double>(now - arrival), rrrStateName(state));
}

}  // namespace

Errno BRL::Initialize()
{
  if (rcP == nullptr)
  {
    rcP = new (std::nothrow) RevokeClass();
    if (rcP == nullptr)
      return E_NOMEM;
  }
  if (multiNode)
    Thread::changeThreadPoolSize(ThPoolRangeRevokeWorkers, MAX_RANGE_REVOKE_WORKERS);
  return E_OK;
}

void BRL::DumpRevokes()
{
  dprintf("Pending revoke requests:\n");
  if (rcP == nullptr)
  {
    dprintf("  (none)\n");
    return;
  }
  rcP->mutex.acquire();
  HiResTime now = HiResTime::now();
  if (revokes.listP == nullptr)
    dprintf("  (none)\n");
  for (const RangeRevokeRequest *r = revokes.listP; r != nullptr; r = r->next)
    r->dump(now);
  revokes.dumpCounts();
  rcP->mutex.release();
}

void RangeRevokeHandler(RangeRevokeMsg *msgP)
{
  RevokeMsg &m = msgP->m;
  StripeGroup *sg = m.tcP->sgP.get();
  if (sg == nullptr || rcP == nullptr)
  {
    // No file system behind the domain, or no range revokes on this node:
    // nothing of it is held here.
    tokenClient().replyRevoke(m.revokeReqP, E_NOENT);
    return;
  }
  if (sgIsPanickedHookP(sg))
  {
    tokenClient().replyRevoke(m.revokeReqP, E_PANIC);
    return;
  }
  if (m.id.tokType == objTypeFcntl)
  {
    if (recLockRevokeHandlerP != nullptr)
    {
      recLockRevokeHandlerP(msgP);
      return;
    }
    // No record locks on this node: none can need the range.
    SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
    CacheObj *cP = nullptr;
    if (htP == nullptr || htP->lookupAndHold(&cP, m.id.key, sg, LO_FOR_REVOKE) != E_OK)
    {
      tokenClient().replyRevoke(m.revokeReqP, E_NOENT);
      return;
    }
    int got = br_nl;
    (void)tokenClient().rangeAcquire(cP->brObjP(objTypeFcntl), cP, br_nl, &got, static_cast<int>(CTM_A_RELINQUISH),
                                     msgP->required, msgP->required, nullptr, nullptr, 0, m.revokeReqP);
    cP->cacheObjReleM();
    return;
  }
  LOGASSERT_TEXT(m.id.tokType == objTypeBR, "msgP->rRevId.tokType == objTypeBR");
  auto *r = new (std::nothrow) RangeRevokeRequest{};
  LOGASSERT_TEXT(r != nullptr, "r != NULL");
  r->state = rrrReady;
  r->tcP = m.tcP;
  r->revokeReqP = m.revokeReqP;
  r->rRevId = m.id;
  r->key = m.id.key;
  r->tokType = m.id.tokType;
  LOGASSERT_RC(m.mode >= br_nl && m.mode <= br_xw, m.mode, 0);
  r->mode = m.mode;
  r->required = msgP->required;
  r->desired = msgP->desired;
  r->seqNo = m.revSeqNum;
  r->flags = static_cast<uint32_t>(m.flags);
  r->arrival = HiResTime::now();
  processRangeRevokeRequest(r);
}
