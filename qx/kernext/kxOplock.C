// The module's side of what SMB oplocks ask beyond the shared logic
// (qx/fs/SMBOpLkLkObjShared.C): the break of a holder's oplock, through
// the file server that holds it, the oplock token, which the module has
// the daemon raise (request 21), and the close of an idle NFS open in the
// way of a share mode; control command 33, by which the daemon has a
// holder here broken for another node.  The break and the
// token are called with the open file's mutex held and release it around
// the call; E_DAEMON_DEATH leaves it not held.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxSmb.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/nfs.h"

namespace {

// The holder keeps more than the breaker may have.
const Errno E_OPLOCK_KEPT = 528;
const int breakWaitPollMs = 50;

// A delegation's recall through its file server; a write delegation
// recalled by a thread of the NFSv4 server itself answers 11, so that the
// server tries again rather than wait for itself.
Errno breakDelegation(void *breakArgP, int32_t held)
{
  // The server is told to give its delegation up altogether.
  const int rc = cxiBreakOplock(breakArgP, smbOplockNone);
  if (rc != 0)
    return KovaErrno(rc);
  return held == smbOplockExclusive && cxiIsNFS4Thread() != 0 ? E_AGAIN : E_OK;
}

// The break delivered to the holder's file server; an exclusive holder or
// a delegation is waited for until its oplock falls (at most waitSecs):
// 13 when it did not.  A shared oplock is not waited for.
Errno breakSMBOplock(int32_t held, int32_t wanted, void *breakArgP, const SMBOpLkLkObj *oP, uint32_t cookie,
                     int waitSecs)
{
  if (breakArgP != nullptr)
  {
    const Errno err = cookie != 0 ? breakDelegation(breakArgP, held) : KovaErrno(cxiBreakOplock(breakArgP, wanted));
    if (err != E_OK)
      return err;
  }
  if (held != smbOplockExclusive && cookie == 0)
    return E_OK;
  for (int waited = 0; waited < waitSecs * 1000; waited += breakWaitPollMs)
  {
    if (SMBGetOplockState(oP) < held)
      return E_OK;
    cxiSleep(breakWaitPollMs);
  }
  return SMBGetOplockState(oP) >= held ? E_SHARE_DENIED : E_OK;
}

}  // namespace

Errno SMBOpLkLkObj::breakOplockM(OpenInstance *holderP, int32_t target, int32_t breakFlags)
{
  OpenFile *ofP = holderP->ofP.get();
  const int32_t held = holderP->oplkMode;
  // A delegation and an exclusive holder are waited for.
  const uint32_t cookie = holderP->delegCookie;
  const bool mustWait = held == smbOplockExclusive || cookie != 0;
  const int waitSecs = (breakFlags & 0x2) != 0 ? 1 : (breakFlags & 0x1) != 0 ? 3 : 30;
  if (mustWait)
    ofP->nBreaksInProgress++;
  void *breakArgP = holderP->breakArgP.get();
  ofP->mutex.release();
  Errno err = breakSMBOplock(held, target, breakArgP, this, cookie, waitSecs);
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  holderP->delegCookie = 0;
  if (mustWait)
    ofP->nBreaksInProgress--;
  // A shared holder's server is not waited for: its level goes now.
  if (err == E_OK && held == smbOplockShared && holderP->oplkMode > smbOplockNone)
  {
    int32_t granted = smbOplockNone;
    err = updateOplockM(holderP, -1, smbOplockNone, nullptr, &granted, 0);
    if (err == E_DAEMON_DEATH)
      return err;
  }
  if (err == E_OK && target < holderP->oplkMode)
    err = E_OPLOCK_KEPT;
  return err;
}

Errno SMBOpLkLkObj::acquireOplockTokenM(OpenFile *ofP, int tmWant, int Tflags, unsigned isAsync)
{
  if (tmWant != lm_ro && tmWant != lm_rf && tmWant != lm_wf && tmWant != lm_wa && tmWant != lm_xw)
    return E_INVAL;
  ofP->mutex.release();
  Errno err = kShHashAcquireToken(ofP, objTypeSMBOpLk, static_cast<int16_t>(tmWant), Tflags, isAsync);
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  if (err == E_DAEMON_DEATH)
    ofP->mutex.release();
  return err;
}

void LkObjSMB::closeNFSOpen(uint32_t oiW)
{
  kxFindCloseNFS1(oiW);
}

int kxBreakOplockM(kxWord oplockW, kxWord holderW, kxWord levelW, kxWord flagsW)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  // The daemon's words name an instance of a file whose oplock object is
  // the one named; anything else is refused.
  const uint32_t oiK = static_cast<uint32_t>(holderW);
  if (holderW > 0xFFFFFFFFul || (oiK & 3) != 0 || !kInSegment(oiK, sizeof(OpenInstance)))
    return E_INVAL;
  OpenInstance *holderP = kPtr<OpenInstance>(oiK);
  const uint32_t ofK = holderP->ofP.stored();
  if (ofK == 0 || !kInSegment(ofK, sizeof(OpenFile)))
    return E_INVAL;
  OpenFile *ofP = kPtr<OpenFile>(ofK);
  if (oplockW != kAddr(&ofP->smbOpLkLk) || levelW > static_cast<kxWord>(smbOplockExclusive))
    return E_INVAL;
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  Errno err = ofP->smbOpLkLk.breakOplockM(holderP, static_cast<int32_t>(levelW), static_cast<int32_t>(flagsW));
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  return err;
}
