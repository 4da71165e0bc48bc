// Revoke tables, revoke requests and revoke workers (see RevokeTab.h).
#include "qx/lockmgr/ShHash/RevokeTab.h"

#include <new>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/TokenClass.h"

int highRevokeWorkers = 0;
int highRevokeWorkersTotal = 0;

ThMutex *RevokeTab::revokeMutexP = nullptr;
int32_t RevokeTab::nRevokeWorkersTotal = 0;

namespace {

const MutexName RevokeMutexName = 46;   // "Revoke Table"
const CondvarName RevokeCondName = 23;
const int WR_REVOKE_WORKER = 0x2102;
const int REVOKE_WORKER_POOL_THREADS = 34;

const ThreadName RevokeWorkerThreadNameTab[objTypeMax] = {
  0, 45, 46, 50, 162, 196, 197, 52, 94, 0, 48, 49, 0, 30,
};

const RevokeDowngradeChoices InodeRevokeChoices = {10, {lm_ro, lm_rf, lm_rs, lm_wo, lm_rf_wo, lm_ww, lm_wf, lm_wa,
                                                        lm_rs_wa, lm_xw}};
const RevokeDowngradeChoices MnodeRevokeChoices = {3, {lm_ro, lm_ww, lm_xw}};
const RevokeDowngradeChoices DmapiRevokeChoices = {5, {lm_ro, lm_rf, lm_wf, lm_wa, lm_xw}};
const RevokeDowngradeChoices OplockRevokeChoices = {5, {lm_ro, lm_rf, lm_wf, lm_wa, lm_xw}};
const RevokeDowngradeChoices AllocRevokeChoices = {2, {lm_ro, lm_xw}};
const RevokeDowngradeChoices FilesetRevokeChoices = {2, {lm_ro, lm_xw}};

uint64_t conflictMaskEntry(int m)
{
  switch (m)
  {
    case lm_nl: return 0x783FFFFF7FFFFFFFull;
    case lm_ro: return 0x780007FF7FFFFFFFull;
    case lm_rf: return 0x780007FF000FFFFFull;
    case lm_rs: return 0x780007FF000FFE00ull;
    case lm_wo: return 0x780000007FFFFFFFull;
    case lm_rf_wo: return 0x78000000000FFFFFull;
    case lm_rs_wo: return 0x78000000000FFE00ull;
    case lm_ww: return 0x700007FF000FFFFFull;
    case lm_rs_ww: return 0x700007FF000FFE00ull;
    case lm_wf: return 0x780000007FF001FFull;
    case lm_wa: return 0x60000000000001FFull;
    case lm_rs_wa: return 0x6000000000000000ull;
    default: return 0;
  }
}

struct ConflictMaskTable
{
  uint64_t v[64];
  ConflictMaskTable()
  {
    for (int m = 0; m < 64; m++)
      v[m] = conflictMaskEntry(m);
  }
};
const ConflictMaskTable conflictMasks;

RevokeRequest *requestAt(uint32_t stored)
{
  return static_cast<RevokeRequest *>(sxPtr(stored));
}

}  // namespace

const uint64_t *const RevokeConflictMaskP = conflictMasks.v;

const RevokeDowngradeChoices *const RevokeDowngradeTable[objTypeMax] = {
  nullptr, nullptr, &InodeRevokeChoices, &MnodeRevokeChoices, &DmapiRevokeChoices, nullptr,
  &OplockRevokeChoices, nullptr, nullptr, nullptr, &AllocRevokeChoices, &AllocRevokeChoices, nullptr,
  &FilesetRevokeChoices,
};

const char *revokeRequestStateName(int s)
{
  static const char *const names[5] = {"New", "LockWait", "Unlocked", "Processing", "Done"};
  return s >= 0 && s < 5 ? names[s] : "???";
}

int findRevokeChoice(const RevokeDowngradeChoices *choicesP, int held, int requested)
{
  for (int i = choicesP->count - 1; i >= 0; i--)
  {
    int m = choicesP->modes[i];
    if ((m & ~held & 0x3F) != 0)
      continue;
    if (((((m >> 3) & requested) | ((requested >> 3) & m)) & 7) == 0)
      return m;
  }
  return lm_nl;
}

// ---- tables

Errno RevokeTab::Initialize()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(StaticThMutex), mdPermanent, muGeneral, nullptr,
                                                "RevokeTab StaticThMutex");
  if (p == nullptr)
    return E_NOMEM;
  auto *mP = new (p) StaticThMutex();
  mP->init(RevokeMutexName);
  revokeMutexP = mP;
  kxInitializeRevokeTab(sxForm(mP));
  if (multiNode)
    Thread::changeThreadPoolSize(ThPoolRevokeWorkers, REVOKE_WORKER_POOL_THREADS);
  return E_OK;
}

RevokeTab::RevokeTab(SharedHashTab *htArgP, int otypeArg)
  : q(revokeMutexP, RevokeCondName, otypeArg), htP(htArgP), nRevokeWorkers(0)
{
  LOGASSERT_TEXT(otypeArg > 0 && otypeArg < objTypeMax, "otype > 0 && otype < objTypeMax");
}

void *RevokeTab::create(int otype, SharedHashTab *htP)
{
  LOGASSERT_TEXT(revokeMutexP != nullptr, "revokeMutexP != NULL");
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(RevokeTab), mdPermanent, muGeneral, nullptr, "RevokeTab");
  if (p == nullptr)
    return nullptr;
  return new (p) RevokeTab(htP, otype);
}

void RevokeTab::destroy(void *rtP)
{
  auto *tP = static_cast<RevokeTab *>(rtP);
  tP->~RevokeTab();
  shSeg()->unpinnedMallocPool.shFree(rtP, muGeneral);
}

#define ASSERT_REVOKE_COUNTS()                                                                    \
  LOGASSERT_TEXT(q.nRevokePending == q.nRevokeReady + q.nRevokeProcessing + q.nRevokeWaiting,             \
                 "nRevokePending == nRevokeReady + nRevokeProcessing + nRevokeWaiting")

void RevokeTab::disposeRevokeRequest(void *rtP, uint32_t reqOffset, int newState)
{
  auto *tP = static_cast<RevokeTab *>(rtP);
  revokeMutexP->acquire();
  tP->disposeRevokeRequest(requestAt(reqOffset), newState);
  revokeMutexP->release();
}

void RevokeTab::disposeRevokeRequest(RevokeRequest *r, int newState)
{
  LOGASSERT_TEXT(revokeMutexP->isLockedByCaller(), "revokeMutex held");
  switch (newState)
  {
    case rrNew:
      LOGASSERT_TEXT(r->state == rrNew, "r->state == rrNew");
      q.nRevokePending++;
      q.nRevokeReady++;
      break;
    case rrLockWait:
      LOGASSERT_TEXT(r->state == rrProcessing, "r->state == rrProcessing");
      q.nRevokeProcessing--;
      q.nRevokeWaiting++;
      break;
    case rrUnlocked:
      LOGASSERT_TEXT(r->state == rrLockWait, "r->state == rrLockWait");
      q.nRevokeWaiting--;
      q.nRevokeReady++;
      break;
    default: LOGASSERT_TEXT(false, "!\"unexpected revoke request state\"");
  }
  ASSERT_REVOKE_COUNTS();
  r->state = newState;
  if (newState != rrLockWait)
  {
    r->nextW = 0;
    if (q.tailW == 0)
      q.headW = sxForm(r);
    else
      requestAt(q.tailW)->nextW = sxForm(r);
    q.tailW = sxForm(r);
  }
  q.cond.signal();
}

// ---- workers

void RevokeTab::startRevokeWorker()
{
  revokeMutexP->acquire();
  startRevokeWorkerMutexHeld();
  revokeMutexP->release();
}

void RevokeTab::startRevokeWorkerMutexHeld()
{
  LOGASSERT_TEXT(revokeMutexP->isLockedByCaller(), "revokeMutex held");
  while ((q.nRevokePending > 0 && nRevokeWorkers == 0) ||
         (q.nRevokeReady > 0 && q.nRevokeReady + q.nRevokeProcessing > nRevokeWorkers &&
          nRevokeWorkersTotal < MAX_REVOKE_WORKERS))
  {
    ThreadName name = RevokeWorkerThreadNameTab[q.otype];
    LOGASSERT_TEXT(name != 0, "RevokeWorkerThreadNameTab[otype] != 0");
    // Counted before the thread runs, so that it finds itself there.
    nRevokeWorkers++;
    nRevokeWorkersTotal++;
    if (newThread(name, RevokeWorkerThread, this) == nullptr)
    {
      nRevokeWorkers--;
      nRevokeWorkersTotal--;
      // Without any worker the table's requests would never be answered.
      if (nRevokeWorkers == 0)
        logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, q.otype, 0);
      // Otherwise the workers there are drain the queue.
      break;
    }
    if (nRevokeWorkers > highRevokeWorkers)
      highRevokeWorkers = nRevokeWorkers;
    if (nRevokeWorkersTotal > highRevokeWorkersTotal)
      highRevokeWorkersTotal = nRevokeWorkersTotal;
  }
}

void RevokeTab::RevokeWorkerThread(void *rtP)
{
  static_cast<RevokeTab *>(rtP)->RevokeWorker();
}

void RevokeTab::RevokeWorker()
{
  revokeMutexP->acquire();
  while (q.nRevokePending > 0 && (nRevokeWorkers <= 1 || q.nRevokeReady + q.nRevokeProcessing >= nRevokeWorkers))
  {
    while (q.headW == 0)
      (void)q.cond.wait(WR_REVOKE_WORKER, "RevokeWorkerThread waiting for revoke or unlock");
    LOGASSERT_TEXT(q.nRevokeReady > 0, "nRevokeReady > 0");
    RevokeRequest *r = requestAt(q.headW);
    q.headW = r->nextW;
    if (q.headW == 0)
      q.tailW = 0;
    r->nextW = 0;
    LOGASSERT_TEXT(r->state == rrNew || r->state == rrUnlocked, "r->state == rrNew || r->state == rrUnlocked");
    r->state = rrProcessing;
    q.nRevokeReady--;
    q.nRevokeProcessing++;
    ASSERT_REVOKE_COUNTS();
    startRevokeWorkerMutexHeld();
    revokeMutexP->release();

    if (r->handle(this) == 1)
    {
      LOGASSERT_TEXT(r->state == rrDone, "r->state == rrDone");
      CacheObj *cP = r->cP;
      if (cP->mutex.kAcquire() == E_OK)
        cP->cacheObjReleM();
      r->~RevokeRequest();
      shSeg()->unpinnedMallocPool.shFree(r, muGeneral);
      revokeMutexP->acquire();
      q.nRevokePending--;
      q.nRevokeProcessing--;
      LOGASSERT_TEXT(q.nRevokeProcessing >= 0, "nRevokeProcessing >= 0");
      LOGASSERT_TEXT(q.nRevokePending >= 0, "nRevokePending >= 0");
      ASSERT_REVOKE_COUNTS();
    }
    else
      revokeMutexP->acquire();
  }
  // Leaving: the counts drop while the revoke mutex is still held, so a
  // starter never counts a worker that is gone.
  nRevokeWorkers--;
  nRevokeWorkersTotal--;
  LOGASSERT_TEXT(nRevokeWorkers >= 0 && nRevokeWorkersTotal >= 0,
                 "rtP->nRevokeWorkers >= 0 && nRevokeWorkersTotal >= 0");
  revokeMutexP->release();
}

// ---- one request

int RevokeRequest::handle(RevokeTab *rtP)
{
  LOGASSERT_TEXT(state == rrProcessing, "state == rrProcessing");
  CacheObj *C = cP;
  (void)C->mutex.kAcquire();
  LkObj *L = C->lkObjP(objType);
  Errno err = E_OK;
  bool didRelinquish = false;
  bool modesSet = false;
  bool waited = false;
  int N = lm_nl;
  if ((L->lock_state & lsAcqPend) && sequence_number == L->token.seqNo)
  {
    // The grant this revoke takes back is still being acquired.
    err = E_WOULDBLOCK;
    waited = true;
  }
  else if (C->get_stcP() != tcP)
  {
    // The file system closed here after the revoke was queued: its domain
    // is gone, and with it what this node held of the object.
    L->setTokenModes(lm_nl);
    L->token.mode = lm_nl;
    err = 2;
  }
  else
  {
    bool smb = parms.reqMode >= 64;
    if (C->holdCount == 1 && !(C->cacheObjFlags & CO_COMPACT_ON_RELEASE))
      N = lm_nl;
    else if (!smb)
    {
      LOGASSERT_TEXT(parms.reqMode != lm_nl && parms.reqMode <= 0x3F, "reqMode != LkObj::nl && reqMode <= 0x3F");
      LOGASSERT_TEXT(RevokeDowngradeTable[objType] != nullptr, "RevokeDowngradeTable[obj_type] != __null");
      N = findRevokeChoice(RevokeDowngradeTable[objType], L->eff_token_mode, parms.reqMode);
    }
    else
    {
      int R = parms.reqMode;
      if (R & 0x18)
        R |= 0x18;
      if (R & 0x03)
        R |= 0x03;
      parms.reqMode = R;
      int E = L->eff_token_mode;
      N = (((E >> 3) & 7 & ~(R & 7)) << 3) | (E & 7 & ~((R >> 3) & 7));
      if (N != 0)
        N |= lm_smb;
    }
    LOGASSERT_RC(!IsConflict(N, parms.reqMode) && (N & ~L->eff_token_mode & 0x3F) == 0, N, L->eff_token_mode);
    uint8_t flagByte = 0;
    RevokeCallback cb = ObjTypeCallbackTab[objType].revoke;
    // Local holders that the lowered token would not cover are waited
    // for, whatever kind of mode is asked: a callback that ran beside
    // them would take away what they still rely on.
    if (L->lock_state & RevokeConflictMaskP[N & 0x3F])
    {
      err = E_WOULDBLOCK;
      waited = true;
      nLockWaits++;
      if (!smb && nLockWaits >= REVOKE_CAP_WAITS && L->vfs_token_mode == L->eff_token_mode)
      {
        L->vfs_token_mode = static_cast<uint8_t>(N);
        capLowered = 1;
      }
    }
    else if (!smb)
    {
      L->new_token_mode = static_cast<uint8_t>(N);
      L->vfs_token_mode = static_cast<uint8_t>(N);
      L->lock_state |= lsRevoking;
      modesSet = true;
      LOGASSERT_TEXT((L->lock_flags & (lfRevokePending | lfRevokeProcessing)) == lfRevokePending,
                     "(loP->lock_flags & (lfRevokePending | lfRevokeProcessing)) == lfRevokePending");
      L->lock_flags |= lfRevokeProcessing;
      if ((C->cached || (C->cacheObjFlags & CO_COMPACT_ON_RELEASE) || (parms.reqFlags & 0x00400000u)) &&
          cb != nullptr)
      {
        rtP->startRevokeWorker();
        err = cb(C, L, &parms, &N, &flagByte);
      }
    }
    else if (cb != nullptr)
      err = cb(C, L, &parms, &N, &flagByte);
    if (err == E_OK)
    {
      L->setTokenModes(N);
      L->lock_state &= ~lsRevoking;
      capLowered = 0;
      modesSet = false;
      int gotMode = lm_nl;
      err = tokenClient().acquire(&L->token, C, N, &gotMode, TM_RELINQUISH | (flagByte << 24), revokeReqP);
      didRelinquish = true;
      LOGASSERT_RC(gotMode == N || err != E_OK, gotMode, N);
    }
  }
  int ret = 1;
  switch (err)
  {
    case E_WOULDBLOCK:
      LOGASSERT_TEXT(!didRelinquish, "didRelinquish == false");
      LOGASSERT_TEXT(L->revokeReq == 0, "loP->revokeP == NULL");
      L->revokeReq = sxForm(this);
      RevokeTab::revokeMutexP->acquire();
      rtP->disposeRevokeRequest(this, rrLockWait);
      RevokeTab::revokeMutexP->release();
      ret = 0;
      break;
    case E_OK: LOGASSERT_TEXT(didRelinquish, "didRelinquish"); break;
    case 2:
    case 13:
    case E_BUSY:
    case 254:
    case 317:
    case 318:
    case 708:
      LOGASSERT_TEXT(!didRelinquish, "didRelinquish == false");
      C->mutex.release();
      tokenClient().replyRevoke(revokeReqP, err);
      (void)C->mutex.kAcquire();
      break;
    default:
      if (C->sgP.get() != nullptr)
        sgPanicHookP(C->sgP.get(), __FILE__, __LINE__, err, 0, 0);
      if (!didRelinquish)
      {
        C->mutex.release();
        tokenClient().replyRevoke(revokeReqP, E_PANIC);
        (void)C->mutex.kAcquire();
      }
      break;
  }
  if (ret == 1)
  {
    L->lock_flags &= ~lfRevokePending;
    state = rrDone;
  }
  L->lock_flags &= ~lfRevokeProcessing;
  if (modesSet || (capLowered && !waited))
  {
    L->new_token_mode = L->eff_token_mode;
    L->vfs_token_mode = L->eff_token_mode;
    L->lock_state &= ~lsRevoking;
    capLowered = 0;
  }
  L->cond.broadcast(E_OK);
  C->mutex.release();
  return ret;
}

// ---- the entry from the token client

void TokenRevokeHandler(RevokeMsg *msgP)
{
  TokenClass *tcP = msgP->tcP;
  StripeGroup *sg = tcP->sgP.get();
  LOGASSERT_TEXT(msgP->revSeqNum != 0, "msgP->revSeqNum != 0");
  int otype = msgP->id.tokType;
  Errno err = E_OK;
  CacheObj *cP = nullptr;
  RevokeTab *rtP = nullptr;
  // No file system behind the domain, or the file system closed here
  // since (its domain is no longer the stripe group's): nothing of it is
  // held here.
  if (sg == nullptr || sgTokenDomainHookP(sg) != tcP)
  {
    tokenClient().replyRevoke(msgP->revokeReqP, 2);
    return;
  }
  if (sgIsPanickedHookP(sg))
    err = E_PANIC;
  else
  {
    LOGASSERT_TEXT(static_cast<unsigned>(otype) < objTypeMax, "(unsigned)obj_type < 14");
    rtP = static_cast<RevokeTab *>(pendingRevokeTable(otype));
    if (rtP == nullptr)
    {
      // This node keeps no objects of the type, so it holds no such token.
      tokenClient().replyRevoke(msgP->revokeReqP, 2);
      return;
    }
    err = rtP->htP->lookupAndHold(&cP, msgP->id.key, sg, LO_CREAT | LO_FOR_REVOKE);
  }
  if (err == E_OK)
  {
    LkObj *L = cP->lkObjP(otype);
    if (L->lock_flags & lfRevokePending)
    {
      err = 302;
      cP->mutex.release();
    }
    else
    {
      LOGASSERT_TEXT((L->lock_flags & (lfRevokePending | lfRevokeProcessing)) == 0,
                     "(loP->lock_flags & (0x0002 | 0x0004)) == 0");
      L->lock_flags |= lfRevokePending;
      cP->mutex.release();
      void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(RevokeRequest), mdShort, muGeneral, nullptr,
                                                    "RevokeRequest");
      if (p == nullptr)
      {
        (void)cP->mutex.kAcquire();
        L->lock_flags &= ~lfRevokePending;
        cP->mutex.release();
        err = E_NOMEM;
      }
      else
      {
        auto *r = static_cast<RevokeRequest *>(memset(p, 0, sizeof(RevokeRequest)));
        r->state = rrNew;
        r->parms.fromAddr = msgP->fromAddr;
        r->parms.reqAddr = msgP->reqAddr;
        r->parms.reqMode = msgP->mode;
        r->parms.reqFlags = static_cast<uint32_t>(msgP->flags);
        r->tcP = tcP;
        r->revokeReqP = msgP->revokeReqP;
        r->id = msgP->id;
        r->key = msgP->id.key;
        r->objType = static_cast<uint16_t>(otype);
        r->cP = cP;
        r->sequence_number = msgP->revSeqNum;
        TRACE_X(TRACE_tm, 2, 0x37104001, "TokenRevokeHandler type %d mode %d seq %lld queued", otype, msgP->mode,
                static_cast<long long>(msgP->revSeqNum));
        RevokeTab::revokeMutexP->acquire();
        rtP->disposeRevokeRequest(r, rrNew);
        rtP->startRevokeWorkerMutexHeld();
        RevokeTab::revokeMutexP->release();
        return;
      }
    }
  }
  if (err != 302)
  {
    sgPanicHookP(sg, __FILE__, __LINE__, err, 0, 0);
    err = E_PANIC;
  }
  tokenClient().replyRevoke(msgP->revokeReqP, err);
  if (cP != nullptr && cP->mutex.kAcquire() == E_OK)
    cP->cacheObjReleM();
}

// ---- dumps

void RevokeTab::dump(void *rtP)
{
  static_cast<const RevokeTab *>(rtP)->dump();
}

void RevokeTab::dump() const
{
  dprintf("\n  Revoke table for object type %d '%s':\n", q.otype, ObjTypeNameTab[q.otype]);
  dprintf("    revoke requests: pending %d (ready %d, processing %d, waiting %d)\n", q.nRevokePending, q.nRevokeReady,
          q.nRevokeProcessing, q.nRevokeWaiting);
  dprintf("    revoke workers: %d of %d active (max %d)\n", nRevokeWorkers, nRevokeWorkersTotal, MAX_REVOKE_WORKERS);
  dprintf("    handed back by the kernel: %u\n", q.nKernelHandBacks);
  for (const RevokeRequest *r = requestAt(q.headW); r != nullptr; r = requestAt(r->nextW))
    r->dump("  ");
}

void RevokeTab::dumpRequest(const char *prefix, uint32_t reqOffset)
{
  requestAt(reqOffset)->dump(prefix);
}

void RevokeRequest::dump(const char *prefix) const
{
  char addrBuf[32];
  dprintf("%s    key %08X:%08X:%08X:%08X, state %s, reqMode %d\n", prefix, key.w[0], key.w[1], key.w[2], key.w[3],
          revokeRequestStateName(state), parms.reqMode);
  snprintf(addrBuf, sizeof addrBuf, "0x%08X", parms.reqAddr.value());
  dprintf("%s      reqFlags 0x%08X, sequence_number %d, reqAddr %s\n", prefix, parms.reqFlags,
          static_cast<int>(sequence_number), addrBuf);
}
