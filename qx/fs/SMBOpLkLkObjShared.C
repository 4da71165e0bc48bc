// What of SMB oplocks and share modes the daemon and the module share
// (built into both): the counts of a file's accesses and oplocks, the
// update of an instance's access and oplock with the breaks in its way,
// the non-blocking open check, and the close of an instance's SMB state.
// The break, the token acquisition, the revokes and the close of an NFS
// open differ by side (SMBOpLkLkObj.C for the daemon,
// qx/kernext/kxOplock.C for the module).
//
// Everything ending in M runs with the open file's mutex held.  A break or
// a token acquisition that answers E_DAEMON_DEATH has left the mutex not
// held; the callers then end at once with that answer.
#include "qx/fs/SMBOpLkLkObj.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/tm/ClientToken.h"

#ifdef KOVA_KERNEL
#include "qx/cxi/cxi.h"
// Module threads are not the owners the daemon's holder test knows.
#define SMB_ASSERT_HELD(ofP) ((void)(ofP))
#else
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/linux/kxcalls.h"
#define SMB_ASSERT_HELD(ofP) ASSERT_OBJ_MUTEX_HELD(ofP)
#endif

namespace {

bool smbCovers(int held, int mode)
{
  return (mode & ~held & 0x3F) == 0;
}

int32_t smbMin(int32_t a, int32_t b)
{
  return a < b ? a : b;
}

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
      return "???";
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
    if (err == E_DAEMON_DEATH)
      return err;  // the mutex is no longer held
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
  SMB_ASSERT_HELD(ofP);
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
    if (err == E_DAEMON_DEATH)
      return err;

    int32_t grantable = grantableLevel(accessWant, oplockWant, oplockHave);
    if (err == E_OK)
    {
      const int32_t askLevel = oplockWant == -1 ? oplockHave : smbMin(oplockWant, grantable);
      const int tm = oplockTokenMode(askLevel, accessWant);
      if (!smbCovers(eff_token_mode, tm) || (lock_state & lsAcqPend) != 0)
      {
        err = acquireOplockTokenM(ofP, tm, accessWant == opAccessWrite ? TM_OPLOCK_WRITER : TM_OPLOCK_READER,
                                  isAsync);
        if (err == E_DAEMON_DEATH)
          return err;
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
        grantable = smbMin(grantable, smbOplockShared);
      else if (eff_token_mode != lm_xw)
        grantable = smbOplockNone;
      newOplock = oplockWant == -1 ? oplockHave : smbMin(oplockWant, grantable);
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
#ifdef KOVA_KERNEL
      (void)cxiSendBreakMsg(ofP);
#else
      (void)kxOplockNotify(reinterpret_cast<uintptr_t>(ofP));
#endif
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
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  return err;
}

Errno SMBOpLkLkObj::oplockOpenNonBlockingM(OpenInstance *oiP, int32_t accessWant)
{
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr && this == &ofP->smbOpLkLk, "this == &ofP->smbOpLkLk");
  SMB_ASSERT_HELD(ofP);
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
  if (!smbCovers(eff_token_mode, accessWant == opAccessWrite ? lm_wf : lm_ro))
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
#ifndef KOVA_KERNEL
  if (oiP->isNFS())
    oiP->assertVCMObjects();
  if (!oiP->vcm_oiP.isNull())
    oiP->assertVCM();
#endif
  oiP->vcm_oiP = nullptr;
}


// ---- Share modes (the SMB open lock)

namespace {

const uint32_t smbShareBits = 0x3F;

bool smbShareConflict(uint32_t a, uint32_t b)
{
  return ((((a >> 3) & b) | ((b >> 3) & a)) & 7) != 0;
}

}  // namespace

void smbCountInstance(OpenInstance *oiP, int lm, int delta)
{
  int32_t *counts[6] = {&oiP->SMBreadCount,  &oiP->SMBwriteMCount, &oiP->SMBwriteACount,
                        &oiP->SMBdenyRCount, &oiP->SMBdenyWMCount, &oiP->SMBdenyWACount};
  for (int i = 0; i < 6; i++)
    if ((lm & (0x20 >> i)) != 0 && *counts[i] + delta >= 0)
      *counts[i] += delta;
}

int32_t *LkObjSMB::countOf(uint32_t bit)
{
  return const_cast<int32_t *>(static_cast<const LkObjSMB *>(this)->countOf(bit));
}

const int32_t *LkObjSMB::countOf(uint32_t bit) const
{
  switch (bit)
  {
    case 0x20: return &readCount;
    case 0x10: return &writeMCount;
    case 0x08: return &writeACount;
    case 0x04: return &denyRCount;
    case 0x02: return &denyWMCount;
    default: return &denyWACount;
  }
}

void LkObjSMB::LockStateAcquire(int lm)
{
  for (uint32_t bit = 0x20; bit != 0; bit >>= 1)
    if ((static_cast<uint32_t>(lm) & bit) != 0)
      (*countOf(bit))++;
  SMBlockmode |= static_cast<uint32_t>(lm) & (smbShareBits | lm_smb);
}

void LkObjSMB::LockStateRelease(int lm)
{
  for (uint32_t bit = 0x20; bit != 0; bit >>= 1)
  {
    if ((static_cast<uint32_t>(lm) & bit) == 0)
      continue;
    int32_t *countP = countOf(bit);
    if (*countP >= 1)
      (*countP)--;
    if (*countP == 0)
      SMBlockmode &= ~bit;
  }
  if ((SMBlockmode & ~static_cast<uint32_t>(lm_smb)) == 0)
    SMBlockmode = 0;
}

bool LkObjSMB::shareFitsM(int lm, const OpenInstance *oiP) const
{
  const uint32_t want = static_cast<uint32_t>(lm) & smbShareBits;
  if (!smbShareConflict(SMBlockmode, want))
    return true;
  if (oiP == nullptr)
    return false;
  // The bits this instance alone holds do not conflict with itself.
  uint32_t real = SMBlockmode;
  for (uint32_t bit = 0x20; bit != 0; bit >>= 1)
    if ((oiP->shareResFlags & bit) != 0 && *countOf(bit) == 1)
      real &= ~bit;
  return !smbShareConflict(real, want);
}

Errno LkObjSMB::refusalM(const OpenFile *ofP) const
{
  for (const OpenInstance *p = ofP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
    if (p->SMBdenyRCount + p->SMBdenyWMCount + p->SMBdenyWACount != p->SMBdenyFlaggedCount)
      return E_SHARE_DENIED;
  return E_SHARE_CONFLICT;
}

Errno LkObjSMB::closeOneNFSOpenM(OpenFile *ofP, uint32_t blockedAccess, bool *closedP)
{
  *closedP = false;
  for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
  {
    if (!p->isNFS())
      continue;
    const bool readsInWay = p->SMBreadCount >= 1 && (blockedAccess & 0x20) != 0;
    const bool writesInWay = p->SMBwriteMCount + p->SMBwriteACount >= 1 && (blockedAccess & 0x18) != 0;
    if (!readsInWay && !writesInWay)
      continue;
    const uint32_t oiW = sxForm(p);
    ofP->mutex.release();
    closeNFSOpen(oiW);
    if (ofP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
    *closedP = true;
    return E_OK;
  }
  return E_OK;
}

Errno LkObjSMB::shareCheckM(OpenFile *ofP, OpenInstance *oiP, int lm)
{
  if (shareFitsM(lm, oiP))
    return E_OK;
  // Idle NFS opens that the deny bits meet: at most one is closed per
  // call, since a share mode never waits for other openers.
  bool closed = false;
  Errno err = closeOneNFSOpenM(ofP, (static_cast<uint32_t>(lm) & 7) << 3, &closed);
  if (err != E_OK)
    return err;
  if (closed && shareFitsM(lm, oiP))
    return E_OK;
  return refusalM(ofP);
}

char *LkObjSMB::SMBlockStateToString(char *buf, int len) const
{
  if (len <= 0)
    return buf;
  int at = 0;
  auto put = [&](const char *t) {
    while (*t != '\0' && at < len - 1)
      buf[at++] = *t++;
  };
  auto putCount = [&](int32_t v) {
    char digits[16];
    int n = 0;
    uint32_t u = v < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
    do
      digits[n++] = static_cast<char>('0' + u % 10);
    while ((u /= 10) != 0 && n < 15);
    put("(");
    if (v < 0)
      put("-");
    while (n > 0 && at < len - 1)
      buf[at++] = digits[--n];
    put(")");
  };
  static const char *const letter[3] = {" R", " M", " A"};
  put("[");
  if (SMBlockmode == 0)
    put(" (no locks)");
  if ((lock_state & lsAcqPend) != 0)
    put(" acq");
  for (int i = 0; i < 3; i++)
    if ((SMBlockmode & (0x20u >> i)) != 0)
    {
      put(letter[i]);
      putCount(*countOf(0x20u >> i));
    }
  put(" D:");
  for (int i = 0; i < 3; i++)
    if ((SMBlockmode & (0x04u >> i)) != 0)
    {
      put(letter[i]);
      putCount(*countOf(0x04u >> i));
    }
  put(" ]");
  buf[at] = '\0';
  return buf;
}
