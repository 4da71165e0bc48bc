// The share mode of a remove or rename (NamespaceShareLock.h).
#include "qx/fs/NamespaceShareLock.h"

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"

Errno NsShareLock::take(OpenFile *ofP, int mode, OpenInstance *oiP)
{
  if (mode == 0 || ofP_ != nullptr)
    return E_OK;
  if (ofP == nullptr)
    return E_INVAL;
  int got = lm_nl;
  Errno err = ofP->smbOpenLk.SMBchange_lock_pelix(ofP, lm_nl, mode, &got, 0, oiP);
  if (err != E_OK)
    return err;
  ofP_ = ofP;
  oiP_ = oiP;
  mode_ = mode;
  return E_OK;
}

void NsShareLock::release()
{
  if (ofP_ == nullptr)
    return;
  OpenFile *ofP = ofP_;
  ofP_ = nullptr;
  // The file's counts and the instance's go back together, as they were
  // taken: the instance's would otherwise outlive the file's.
  if (ofP->mutex.kAcquire() != E_OK)
    return;
  ofP->smbOpenLk.LockStateRelease(mode_);
  if (oiP_ != nullptr)
    smbCountInstance(oiP_, mode_, -1);
  ofP->mutex.release();
}
