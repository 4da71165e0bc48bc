// The daemon's share-mode change of a file's SMB open lock: the share bits
// asked for an open (or for no open: a remove or rename) are granted when
// they fit beside what the file's opens hold, after the node's SMB open
// token was raised to cover them.  Other nodes' share modes meet them
// through that token: a conflicting holder's revoke answers 13 or 708
// (SMBOpLkLkObj.C), which ends the change here.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tm/ClientToken.h"

namespace {

const Errno E_OBJ_INVALID = 205;
const int smbFlagFailInvalid = 0x800;

bool smbTokenCovers(int held, int mode)
{
  return (mode & ~held & 0x3F) == 0;
}

}  // namespace

Errno LkObjSMB::SMBchange_token(CacheObj *cP, LkObj *loP, int tm, int Tflags)
{
  LOGASSERT(multiNode != 0);
  LOGASSERT_TEXT(cP->get_stcP() != nullptr, "cP->get_stcP() != NULL");
  LOGASSERT_TEXT((loP->lock_state & lsAcqPend) != 0, "lock_state & lsAcqPend");
  if (tm == lm_nl)
    Tflags |= TM_RELEASE;
  // Share bits are not nested as lock modes are: the mode asked for keeps
  // every bit the node holds, so that a second open's bits do not take
  // the first one's out of the token.
  else
    tm = (tm | loP->eff_token_mode) & (0x3F | lm_smb);
  int gotMode = lm_nl;
  Errno err = tokenClient().acquire(&loP->token, cP, tm, &gotMode, Tflags, nullptr);
  if (err == E_OK)
    loP->setTokenModes(gotMode);
  return err;
}

Errno LkObjSMB::SMBmodify_lock_pelix(CacheObj *cP, int lm_have, int lm_add, int flags, OpenInstance *oiP)
{
  if ((flags & smbFlagFailInvalid) != 0 && obj_status != valid)
    return E_OBJ_INVALID;
  LOGASSERT_RC(lm_have == lm_nl, lm_have, lm_add);
  auto *ofP = static_cast<OpenFile *>(cP);
  Errno err = shareCheckM(ofP, oiP, lm_add);
  if (err != E_OK)
    return err;
  LockStateAcquire(lm_add);
  if (oiP != nullptr)
    smbCountInstance(oiP, lm_add, 1);
  ThreadStats::count(TS_LKOBJ_BY_TYPE + 24 * objTypeSMBOpen);
  return E_OK;
}

Errno LkObjSMB::SMBchange_lock_pelix_m(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int Tflags,
                                       OpenInstance *oiP, unsigned tokenOnly)
{
  ASSERT_OBJ_MUTEX_HELD(cP);
  LOGASSERT_TEXT(cP->lkObjP(objTypeSMBOpen) == this, "this == &ofP->smbOpenLk");
  bool acquiring = false;
  Errno err = E_OK;
  for (;;)
  {
    if (!smbTokenCovers(eff_token_mode, lm_want))
    {
      while ((lock_state & lsAcqPend) != 0 || (lock_flags & lfRevokeProcessing) != 0)
        cond.wait(0x1006, "change_lock_pelix waiting to set acquirePending flag");
      if (!smbTokenCovers(eff_token_mode, lm_want))
      {
        lock_state |= lsAcqPend;
        acquiring = true;
        err = SMBchange_token(cP, this, lm_want, Tflags);
        if (err != E_OK)
          break;
        obj_status = valid;
      }
    }
    if (tokenOnly != 0)
    {
      // The module takes the share mode itself once the token covers it.
      err = E_AGAIN;
      break;
    }
    err = SMBmodify_lock_pelix(cP, lm_have, lm_want, 0, oiP);
    if (err != E_OK || smbTokenCovers(eff_token_mode, lm_want))
      break;
    if (acquiring)
    {
      LOGASSERT_TEXT((Tflags & TM_METANODE_ACQUIRE) != 0, "Tflags & METANODE_ACQUIRE");
      break;
    }
    // The token was lowered while the mutex was free for an NFS close:
    // the bits just granted go back and the token is asked again.
    LockStateRelease(lm_want);
    if (oiP != nullptr)
      smbCountInstance(oiP, lm_want, -1);
  }
  if (acquiring && err != E_DAEMON_DEATH)
    endTokenChange();
  const bool ok = err == E_OK || (tokenOnly != 0 && err == E_AGAIN);
  if (!ok)
    LOGASSERT_RC(lm_want != lm_nl, lm_want, err);
  if (lmOut != nullptr)
    *lmOut = err == E_OK ? lm_want : lm_have;
  return err;
}

Errno LkObjSMB::SMBchange_lock_pelix(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int Tflags,
                                     OpenInstance *oiP)
{
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  err = SMBchange_lock_pelix_m(cP, lm_have, lm_want, lmOut, Tflags, oiP, 0);
  if (err != E_DAEMON_DEATH)
    cP->mutex.release();
  return err;
}

void LkObjSMB::SMBunlock_pelix(CacheObj *cP, int lm)
{
  if (cP->mutex.kAcquire() != E_OK)
    return;
  LockStateRelease(lm);
  cP->mutex.release();
}
