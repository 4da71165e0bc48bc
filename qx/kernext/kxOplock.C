// The module's side of what SMB oplocks ask beyond the shared logic
// (qx/fs/SMBOpLkLkObjShared.C): the break of a holder's oplock and the
// oplock token, which the module has the daemon raise (request 21).  Both
// are called with the open file's mutex held and release it around the
// call; E_DAEMON_DEATH leaves it not held.
#include <errno.h>

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/kernext/kaddr.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxShHash.h"

Errno SMBOpLkLkObj::breakOplockM(OpenInstance *holderP, int32_t target, int32_t breakFlags)
{
  OpenFile *ofP = holderP->ofP.get();
  ofP->mutex.release();
  // No SMB server breaks through this module yet: the break answers "not
  // supported" and the holder keeps its oplock.
  int rc = kxBreakOplockM(kAddr(this), kAddr(holderP), static_cast<kxWord>(target), static_cast<kxWord>(breakFlags));
  Errno err = rc == 0 ? E_OK : (rc > 0 ? Errno(rc) : KovaErrno(ENOSYS));
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  if (err == E_DAEMON_DEATH)
    ofP->mutex.release();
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
