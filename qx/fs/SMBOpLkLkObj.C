// SMB oplocks of an open file: the counts of its instances' accesses and
// oplocks, their changes, the breaks through the module, the token and
// its revoke (see SMBOpLkLkObj.h).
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

int32_t oplkMin(int32_t a, int32_t b)
{
  return a < b ? a : b;
}

const char *const breakCallText = "In function \"SMBOpLkLkObj::breakOplockM\", call to \"kxBreakOplockM\"";

}  // namespace

const char *AccessModeName(int32_t v)
{
  switch (v)
  {
    case opAccessNone:
      return "none";
    case opAccessRead:
      return "read";
    case opAccessWrite:
      return "write";
    default:
      return "?";
  }
}

int oplockTokenMode(int32_t level, int32_t access)
{
  if (level >= smbOplockExclusive)
    return lm_xw;
  if (level == smbOplockShared)
    return access == opAccessWrite ? lm_wa : lm_rf;
  return access == opAccessWrite ? lm_wf : lm_ro;
}

void SMBOpLkLkObj::countAccess(int32_t access, int delta)
{
  if (access == opAccessRead)
    nReaders += delta;
  else if (access == opAccessWrite)
    nWriters += delta;
}

void SMBOpLkLkObj::countOplock(int32_t oplock, int delta)
{
  if (oplock == smbOplockShared)
    nOplocksShared += delta;
  else if (oplock == smbOplockExclusive)
    nOplocksExclusive += delta;
}

void SMBOpLkLkObj::checkCounts() const
{
  LOGASSERT_TEXT(nReaders >= 0 && nWriters >= 0, "nReaders >= 0 && nWriters >= 0");
  LOGASSERT_TEXT(nOplocksShared >= 0 && nOplocksExclusive >= 0, "nOplocksShared >= 0 && nOplocksExclusive >= 0");
}

int32_t SMBOpLkLkObj::grantableLevel(int32_t accessWant, int32_t oplockWant, int32_t oplockHave) const
{
  if (oplockWant == -1)
    return oplockHave;
  if (nReaders + nWriters == 1)
    return smbOplockExclusive;
  if (nWriters == 0)
    return smbOplockShared;
  // A writer keeps its shared oplock while it is the only writer.
  if (accessWant == opAccessWrite && oplockWant == smbOplockShared && oplockHave == smbOplockShared &&
      nWriters == 1)
    return smbOplockShared;
  return smbOplockNone;
}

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
  return err;
}

Errno SMBOpLkLkObj::breakOthersM(OpenFile *ofP, OpenInstance *selfP, int32_t above, int32_t target,
                                 int32_t breakFlags, bool keepGoing, int *nerrP)
{
  // The list may change while the mutex is released for a break, so each
  // round starts from the head; the instances whose break failed or left
  // the oplock in place are passed over.
  int passOver = 0;
  for (;;)
  {
    OpenInstance *holderP = nullptr;
    int seen = 0;
    for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
      if (p != selfP && p->oplkMode > above && seen++ == passOver)
      {
        holderP = p;
        break;
      }
    if (holderP == nullptr)
      return E_OK;
    Errno err = breakOplockM(holderP, target, breakFlags);
    if (err == E_DAEMON_DEATH && !ofP->mutex.isLockedByCaller())
      return err;
    if (err == E_OK && holderP->ofP.get() == ofP && holderP->oplkMode > target)
      err = E_AGAIN;  // the module answered 0 but the oplock is still there
    if (err != E_OK)
    {
      (*nerrP)++;
      if (!keepGoing)
        return err;
      passOver++;
    }
  }
}

Errno SMBOpLkLkObj::updateOplockM(OpenInstance *oiP, int32_t accessWant, int32_t oplockWant, void *breakArg,
                                  int32_t *grantedP, uint32_t isAsync)
{
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr && this == &ofP->smbOpLkLk, "this == &ofP->smbOpLkLk");
  ASSERT_OBJ_MUTEX_HELD(ofP);
  const int32_t accessHave = oiP->accMode;
  int32_t oplockHave = oiP->oplkMode;
  *grantedP = oplockHave;
  // What the module or an SMB server asks is checked before anything
  // changes.
  if (accessWant < -1 || accessWant > opAccessWrite || oplockWant < -1 || oplockWant > smbOplockExclusive)
    return E_INVAL;
  if (accessWant == -1)
    accessWant = accessHave;
  if (!(accessWant != opAccessNone || oplockWant == smbOplockNone ||
        (oplockWant == -1 && oplockHave == smbOplockNone)))
    return E_INVAL;
  if (oplockWant > smbOplockNone && breakArg == nullptr && oiP->breakArgP.isNull())
    return E_INVAL;
  if (isAsync != 0 && !oiP->isNFS())
    return E_INVAL;

  oiP->accMode = accessWant;
  countAccess(accessHave, -1);
  countAccess(accessWant, 1);

  Errno err = E_OK;
  int32_t newOplock = oplockWant == -1 ? oplockHave : oplockWant;
  const bool increase = accessWant > accessHave || (oplockWant != -1 && oplockWant > oplockHave);
  if (increase)
  {
    int nerr = 0;
    const int32_t flags = oiP->isNFS() ? 1 : 0;
    if (accessWant == opAccessRead)
    {
      if (nOplocksExclusive > 0 && oplockHave != smbOplockExclusive)
      {
        err = breakOthersM(ofP, oiP, smbOplockShared, smbOplockShared, flags, false, &nerr);
        oplockHave = oiP->oplkMode;
        if (err == E_OK)
          LOGASSERT_TEXT(nOplocksExclusive == 0, "nOplocksExclusive == 0");
      }
    }
    else if (nOplocksShared + nOplocksExclusive > (oplockHave != smbOplockNone ? 1 : 0))
    {
      err = breakOthersM(ofP, oiP, smbOplockNone, smbOplockNone, flags, false, &nerr);
      oplockHave = oiP->oplkMode;
      if (err == E_OK)
        LOGASSERT_TEXT(nOplocksShared + nOplocksExclusive == (oplockHave != smbOplockNone ? 1 : 0),
                       "nOplocksShared + nOplocksExclusive == (oplockHave != smbOplockNone)");
    }
    if (err == E_DAEMON_DEATH && !ofP->mutex.isLockedByCaller())
      return err;

    int32_t grantable = grantableLevel(accessWant, oplockWant, oplockHave);
    if (err == E_OK)
    {
      const int32_t askLevel = oplockWant == -1 ? oplockHave : oplkMin(oplockWant, grantable);
      const int tm = oplockTokenMode(askLevel, accessWant);
      if (!oplkCovers(eff_token_mode, tm) || (lock_state & lsAcqPend) != 0)
      {
        err = acquireOplockTokenM(ofP, tm, accessWant == opAccessWrite ? TM_OPLOCK_WRITER : TM_OPLOCK_READER,
                                  isAsync);
        if (err == E_OK)
        {
          oplockHave = oiP->oplkMode;
          if (oplockWant != -1)
            grantable = grantableLevel(accessWant, oplockWant, oplockHave);
        }
      }
    }
    if (err == E_OK)
    {
      // The token held caps the level.
      if (eff_token_mode == lm_rf || eff_token_mode == lm_wa)
        grantable = oplkMin(grantable, smbOplockShared);
      else if (eff_token_mode != lm_xw)
        grantable = smbOplockNone;
      newOplock = oplockWant == -1 ? oplockHave : oplkMin(oplockWant, grantable);
    }
  }

  if (err == E_OK)
  {
    if (newOplock != oplockHave)
    {
      oiP->oplkMode = newOplock;
      countOplock(oplockHave, -1);
      countOplock(newOplock, 1);
    }
    if (oplockWant == smbOplockNone)
      oiP->breakArgP = nullptr;
    else if (breakArg != nullptr)
      oiP->breakArgP = breakArg;
    else if (newOplock != smbOplockNone)
      LOGASSERT_TEXT(!oiP->breakArgP.isNull(), "oiP->breakArgP != __null");
    // A holder lowering its oplock while breaks wait lets the module send
    // its break message.
    if (accessWant <= accessHave && (oplockWant == -1 || oplockWant < oplockHave) && ofP->nBreaksInProgress != 0)
      (void)kxOplockNotify(reinterpret_cast<uintptr_t>(ofP));
  }
  else
  {
    countAccess(accessWant, -1);
    countAccess(accessHave, 1);
    oiP->accMode = accessHave;
  }
  *grantedP = oiP->oplkMode;
  checkCounts();
  return err;
}

Errno SMBOpLkLkObj::oplockOpenM(OpenInstance *oiP, int32_t accessWant)
{
  int32_t granted = smbOplockNone;
  Errno err = updateOplockM(oiP, accessWant, smbOplockNone, nullptr, &granted, 0);
  if (err == E_OK)
    LOGASSERT_TEXT(granted == smbOplockNone, "oplockGranted == smbOplockNone");
  return err;
}

Errno SMBOpLkLkObj::oplockReadWrite(OpenInstance *oiP, int32_t accessWant)
{
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr && this == &ofP->smbOpLkLk, "this == &ofP->smbOpLkLk");
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  int32_t granted = smbOplockNone;
  err = updateOplockM(oiP, accessWant, -1, nullptr, &granted, 0);
  if (err != E_DAEMON_DEATH || ofP->mutex.isLockedByCaller())
    ofP->mutex.release();
  return err;
}

Errno SMBOpLkLkObj::oplockOpenNonBlockingM(OpenInstance *oiP, int32_t accessWant)
{
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr && this == &ofP->smbOpLkLk, "this == &ofP->smbOpLkLk");
  ASSERT_OBJ_MUTEX_HELD(ofP);
  if (accessWant != opAccessRead && accessWant != opAccessWrite)
    return E_INVAL;
  const int32_t own = oiP->oplkMode;
  if (accessWant == opAccessRead)
  {
    if (nOplocksExclusive > 0 && own != smbOplockExclusive)
      return E_WOULDBLOCK;
  }
  else if (nOplocksShared + nOplocksExclusive > (own != smbOplockNone ? 1 : 0))
    return E_WOULDBLOCK;
  if (!oplkCovers(eff_token_mode, accessWant == opAccessWrite ? lm_wf : lm_ro))
    return E_WOULDBLOCK;
  countAccess(oiP->accMode, -1);
  countAccess(accessWant, 1);
  oiP->accMode = accessWant;
  checkCounts();
  return E_OK;
}

void SMBOpLkLkObj::oplockCloseM(OpenInstance *oiP)
{
  countAccess(oiP->accMode, -1);
  countOplock(oiP->oplkMode, -1);
  oiP->accMode = opAccessNone;
  oiP->oplkMode = smbOplockNone;
  oiP->breakArgP = nullptr;
  checkCounts();
}

void SMBOpLkLkObj::handleRevokeM(OpenFile *ofP, int wanted, int32_t accessOther)
{
  int nerr = 0;
  // The raised count keeps local requests from being granted what the
  // revoke takes away while the mutex is released for the breaks.
  if (accessOther == opAccessRead && nOplocksExclusive >= 1)
  {
    nReaders++;
    (void)breakOthersM(ofP, nullptr, smbOplockShared, smbOplockShared, OPLOCK_BREAK_FOR_REVOKE, true, &nerr);
    if (!ofP->mutex.isLockedByCaller())
      return;  // the daemon is going away
    nReaders--;
    LOGASSERT_TEXT(nOplocksExclusive == 0 || nerr > 0, "nOplocksExclusive == 0 || nerr > 0");
  }
  if (accessOther == opAccessWrite && nOplocksShared + nOplocksExclusive >= 1)
  {
    nWriters++;
    (void)breakOthersM(ofP, nullptr, smbOplockNone, smbOplockNone, OPLOCK_BREAK_FOR_REVOKE, true, &nerr);
    if (!ofP->mutex.isLockedByCaller())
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
  if (tm == lm_wf && tmWant != lm_rf && tmWant != lm_xw)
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
  if (tm == lm_wf || (tm == lm_rf && Tflags != TM_OPLOCK_READER && nOplocksShared == 0))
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

void LkObjSMB::SMBCloseM(OpenInstance *oiP)
{
  struct Kind
  {
    int32_t *fileCount;
    int32_t *instCount;
    uint32_t bit;
    const char *text;
  } kinds[] = {
    {&readCount, &oiP->SMBreadCount, 0x20, "oiP->SMBreadCount <= readCount"},
    {&writeMCount, &oiP->SMBwriteMCount, 0x10, "oiP->SMBwriteMCount <= writeMCount"},
    {&writeACount, &oiP->SMBwriteACount, 0x08, "oiP->SMBwriteACount <= writeACount"},
    {&denyRCount, &oiP->SMBdenyRCount, 0x04, "oiP->SMBdenyRCount <= denyRCount"},
    {&denyWMCount, &oiP->SMBdenyWMCount, 0x02, "oiP->SMBdenyWMCount <= denyWMCount"},
    {&denyWACount, &oiP->SMBdenyWACount, 0x01, "oiP->SMBdenyWACount <= denyWACount"},
  };
  for (Kind &k : kinds)
  {
    LOGASSERT_TEXT(*k.instCount <= *k.fileCount, k.text);
    *k.fileCount -= *k.instCount;
    if (*k.fileCount == 0)
      SMBlockmode &= ~k.bit;
    *k.instCount = 0;
  }
  if ((SMBlockmode & ~static_cast<uint32_t>(lm_smb)) == 0)
    SMBlockmode = 0;
  oiP->SMBdenyFlaggedCount = 0;
  oiP->SMBlockHeld = 0;
  oiP->shareResFlags = 0;
  oiP->delegCookie = 0;
  oiP->mtime = HiResTime{};
  if (oiP->isNFS())
    oiP->assertVCMObjects();
  if (!oiP->vcm_oiP.isNull())
  {
    oiP->assertVCM();
    oiP->vcm_oiP = nullptr;
  }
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
  for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
  {
    if (!p->isNFS())
      continue;
    const bool readsInWay = p->SMBreadCount >= 1 && (keep & 0x20) == 0;
    const bool writesInWay = p->SMBwriteMCount + p->SMBwriteACount >= 1 && (keep & 0x18) == 0;
    if (!readsInWay && !writesInWay)
      continue;
    ofP->mutex.release();
    (void)kxFindCloseNFS(sxForm(p));
    if (ofP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
    break;
  }
  if (fits())
    return E_OK;
  for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
    if (p->SMBdenyRCount + p->SMBdenyWMCount + p->SMBdenyWACount != p->SMBdenyFlaggedCount)
      return E_SHARE_DENIED;
  return E_SHARE_CONFLICT;
}
