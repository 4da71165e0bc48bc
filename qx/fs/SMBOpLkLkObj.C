// The daemon's side of SMB oplocks and share modes: the break through the
// module, the oplock token, the revokes of types 5 and 6 and the dump (the
// rest is shared with the module, SMBOpLkLkObjShared.C).
#include "qx/fs/SMBOpLkLkObj.h"

#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/ClientToken.h"

namespace {

// The token's row of the prefetch table and the multi-acquire flag, as
// the acquisition asks for them.
const int oplkRowReader = 0x0d000000;
const int oplkRowWriter = 0x02000000;
const int oplkRowOther = 0x01000000;
const int oplkMultiAcquire = 0x8000;

bool oplkCovers(int held, int mode)
{
  return (mode & ~held & 0x3F) == 0;
}

const char *const breakCallText = "In function \"SMBOpLkLkObj::breakOplockM\", call to \"kxBreakOplockM\"";

}  // namespace

Errno SMBOpLkLkObj::breakOplockM(OpenInstance *holderP, int32_t target, int32_t breakFlags)
{
  OpenFile *ofP = holderP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr && this == &ofP->smbOpLkLk, "this == &ofP->smbOpLkLk");
  ofP->mutex.release();
  Thread *thP = Thread::currentThP();
  const char *before = nullptr;
  if (thP != nullptr)
  {
    before = thP->waitingFor;
    thP->waitingFor = breakCallText;
    thP->waitStart = HiResTime::now();
  }
  int rc = kxBreakOplockM(sxForm(this), sxForm(holderP), target, static_cast<unsigned long>(breakFlags));
  Errno err = rc == 0 ? E_OK : (rc > 0 ? Errno(rc) : KovaErrno(errno));
  if (thP != nullptr)
    thP->waitingFor = before;
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  if (err == E_DAEMON_DEATH)
    ofP->mutex.release();  // the callers end at once, the mutex not held
  return err;
}

void SMBOpLkLkObj::handleRevokeM(OpenFile *ofP, int wanted, int32_t accessOther)
{
  int nerr = 0;
  // The raised count keeps local requests from being granted what the
  // revoke takes away while the mutex is released for the breaks.
  if (accessOther == opAccessRead && nOplocksExclusive >= 1)
  {
    nReaders++;
    if (breakOthersM(ofP, nullptr, smbOplockShared, smbOplockShared, OPLOCK_BREAK_FOR_REVOKE, true, &nerr) ==
        E_DAEMON_DEATH)
      return;  // the daemon is going away
    nReaders--;
    LOGASSERT_TEXT(nOplocksExclusive == 0 || nerr > 0, "nOplocksExclusive == 0 || nerr > 0");
  }
  if (accessOther == opAccessWrite && nOplocksShared + nOplocksExclusive >= 1)
  {
    nWriters++;
    if (breakOthersM(ofP, nullptr, smbOplockNone, smbOplockNone, OPLOCK_BREAK_FOR_REVOKE, true, &nerr) ==
        E_DAEMON_DEATH)
      return;
    nWriters--;
    LOGASSERT_TEXT(nOplocksShared + nOplocksExclusive == 0 || nerr > 0,
                   "nOplocksShared + nOplocksExclusive == 0 || nerr > 0");
  }

  const int tm = eff_token_mode;
  int next = tm;
  const bool noOplocks = nOplocksShared + nOplocksExclusive == 0;
  if (wanted == lm_xw && nReaders + nWriters == 0)
  {
    LOGASSERT_TEXT(noOplocks, "nOplocksShared + nOplocksExclusive == 0");
    next = lm_nl;
  }
  else if ((wanted == lm_rf || wanted == lm_xw) && accessOther != opAccessWrite && nWriters == 0 &&
           nOplocksExclusive == 0)
  {
    if (tm == lm_wf)
      next = lm_ro;
    else if (tm == lm_wa || tm == lm_xw)
      next = lm_rf;
  }
  else if (wanted == lm_wa && noOplocks)
  {
    if (oplkCovers(tm, lm_wf))
      next = lm_wf;
    else if (tm == lm_rf)
      next = lm_ro;
    else
      LOGASSERT_TEXT(tm == lm_ro || tm == lm_nl,
                     "eff_token_mode == LkObj::rf || eff_token_mode == LkObj::ro || eff_token_mode == LkObj::nl");
  }
  else if (noOplocks)
  {
    if (tm == lm_rf)
      next = lm_ro;
    else if (tm == lm_wa || tm == lm_xw)
      next = lm_wf;
  }
  else if (nOplocksExclusive != 0)
    LOGASSERT_TEXT(nerr > 0, "nerr > 0");
  else
  {
    LOGASSERT_TEXT(oplkCovers(tm, lm_rf), "(((LkObj::rf) & ~(eff_token_mode) & 0x3F) == 0)");
    next = (nWriters != 0 && oplkCovers(tm, lm_wa)) ? lm_wa : lm_rf;
  }
  eff_token_mode = static_cast<uint8_t>(next);
  checkCounts();
}

Errno SMBOpLkLkObj::acquireOplockTokenM(OpenFile *ofP, int tmWant, int Tflags, unsigned isAsync)
{
  (void)isAsync;  // only traced
  ASSERT_OBJ_MUTEX_HELD(ofP);
  LOGASSERT_TEXT(this == &ofP->smbOpLkLk, "this == &ofP->smbOpLkLk");
  if (tmWant != lm_ro && tmWant != lm_rf && tmWant != lm_wf && tmWant != lm_wa && tmWant != lm_xw)
    return E_INVAL;
  while ((lock_state & lsAcqPend) != 0 || (lock_flags & lfRevokeProcessing) != 0)
    cond.wait(0x1007, "acquireOplockTokenM waiting to set acquirePending flag");
  if (oplkCovers(new_token_mode, tmWant))
    return E_OK;

  // What the held token and the oplocks allow; a request from the module
  // that breaks these rules is refused before anything changes.
  const int tm = eff_token_mode;
  // From wf, wa is an upgrade of the token held; rf and xw are asked
  // for from ro.
  if (tm == lm_wf && tmWant != lm_rf && tmWant != lm_xw && tmWant != lm_wa)
    return E_INVAL;
  if (tm == lm_rf)
  {
    if (nOplocksExclusive != 0 || tmWant == lm_rf)
      return E_INVAL;
    if (Tflags == TM_OPLOCK_READER ? tmWant != lm_xw
                                   : (nOplocksShared != 0 && tmWant != lm_wa && tmWant != lm_wf))
      return E_INVAL;
  }
  if (nOplocksShared != 0 && !oplkCovers(tm, lm_rf))
    return E_INVAL;

  lock_state |= lsAcqPend;
  if ((tm == lm_wf && tmWant != lm_wa) || (tm == lm_rf && Tflags != TM_OPLOCK_READER && nOplocksShared == 0))
    setTokenModes(lm_ro);
  if (tmWant == lm_rf)
    Tflags |= oplkRowReader | oplkMultiAcquire;
  else if ((Tflags & TM_OPLOCK_WRITER) != 0)
    Tflags |= oplkRowWriter | oplkMultiAcquire;
  else
    Tflags |= oplkRowOther | oplkMultiAcquire;
  if (nOplocksShared != 0)
  {
    // Shared oplocks here must survive the change.
    if (!oplkCovers(tmWant, lm_rf))
      tmWant = lm_xw;
    Tflags &= ~oplkMultiAcquire;
  }
  ChangeTokenCallback cb = ObjTypeCallbackTab[objTypeSMBOpLk].changeToken;
  LOGASSERT_RC(cb != nullptr, objTypeSMBOpLk, tmWant);
  Errno rc = cb(ofP, this, tmWant, Tflags, nullptr);
  if (nOplocksShared != 0)
    LOGASSERT_TEXT(oplkCovers(eff_token_mode, lm_rf), "(((LkObj::rf) & ~(eff_token_mode) & 0x3F) == 0)");
  endTokenChange();
  if (rc == E_DAEMON_DEATH)
    ofP->mutex.release();  // the callers end at once, the mutex not held
  return rc == E_BUSY ? E_OPLOCK_TOKEN_BUSY : rc;
}

Errno SMBOpLkLkObj::token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *flagP)
{
  (void)flagP;
  (void)loP;
  LOGASSERT_TEXT(cP != nullptr && parmsP != nullptr && newModeP != nullptr, "ofP != NULL");
  if (__atomic_load_n(&DaemonShuttingDown, __ATOMIC_RELAXED) == 0)
    LOGASSERT_TEXT(cP->mutex.isLockedByCaller(), "ofP->mutex.isLockedByCaller()");
  auto *ofP = static_cast<OpenFile *>(cP);
  SMBOpLkLkObj *oP = &ofP->smbOpLkLk;
  oP->handleRevokeM(ofP, parmsP->reqMode,
                    (parmsP->reqFlags & TM_OPLOCK_WRITER) != 0 ? opAccessWrite : opAccessRead);
  *newModeP = oP->eff_token_mode;
  return E_OK;
}

void SMBOpLkLkObj::dumpCounts() const
{
  dprintf("  SMB oplock state: nReaders %d nWriters %d nOplocksShared %d nOplocksExclusive %d\n", nReaders, nWriters,
          nOplocksShared, nOplocksExclusive);
}

// ---- The SMB open lock

void LkObjSMB::closeNFSOpen(uint32_t oiW)
{
  // Nothing to do when the module has no such open any more.
  (void)kxFindCloseNFS(oiW);
}

Errno LkObjSMB::token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *flagP)
{
  (void)flagP;
  (void)loP;
  (void)parmsP;
  LOGASSERT_TEXT(cP != nullptr && newModeP != nullptr, "ofP != NULL");
  if (__atomic_load_n(&DaemonShuttingDown, __ATOMIC_RELAXED) == 0)
    LOGASSERT_TEXT(cP->mutex.isLockedByCaller(), "ofP->mutex.isLockedByCaller()");
  auto *ofP = static_cast<OpenFile *>(cP);
  LkObjSMB *oP = &ofP->smbOpenLk;
  const uint32_t keep = static_cast<uint32_t>(*newModeP) & 0x3F;
  auto fits = [oP, keep] { return (oP->SMBlockmode & 0x3F & ~keep) == 0; };
  if (fits())
    return E_OK;
  // At most one idle NFS open in the way is closed per revoke.
  bool closed = false;
  Errno err = oP->closeOneNFSOpenM(ofP, 0x38 & ~keep, &closed);
  if (err != E_OK)
    return err;
  if (closed && fits())
    return E_OK;
  return oP->refusalM(ofP);
}
