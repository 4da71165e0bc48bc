// The operation's one open file: finding, creating and locking it, changing
// and giving back its file lock (FSOperation.h).
#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/TokenClass.h"

#include "qx/tasking/TriggerPoint.h"

Errno (*createLockedFileInitHookP)(OpenFile *ofP) = nullptr;

namespace {

// Once armed, the daemon's binding of a new file fails with an I/O error
// once, on the armed pass, as a failed inode read would.
TriggerPoint createLockedFileInitFails("createLockedFileInitFails",
                                       "Fail the binding of a new file in createLockedFile with an I/O error");

}  // namespace

namespace {

bool isWriteMode(int mode)
{
  return mode == lm_wo || mode == lm_ww || mode == lm_wf || mode == lm_wa || mode == lm_xw || mode == lm_lx;
}

}  // namespace

Errno FSOperation::createLockedFile(StripeGroup *sgArgP, const FileUID &fileId, int opLockMode, int mode,
                                    OpenFile **ofPP, uint32_t *isNewP, int flags)
{
  if (isNewP != nullptr)
    *isNewP = 0;
  Errno err = LockFile(&fsOfP, sgArgP, fileId, opLockMode, mode, &lockmode, &dmLockMode, flags | LO_CREAT);
  if (err != E_OK)
    return err;
  bool bound = false;
  if (fsOfP->isNotCached())
  {
    if (createLockedFileInitHookP != nullptr)
      err = createLockedFileInitHookP(fsOfP);
    if (err == E_OK && createLockedFileInitFails.goesOff())
      err = E_IO;
    if (err == E_OK)
      err = fsOfP->InitOpenFile(fileId, sgArgP);
    if (err != E_OK)
    {
      LOGASSERT_TEXT(fsOfP->isNotCached(), "fsOfP->isNotCached()");
      // The locks LockFile granted go back before the file is forgotten:
      // nobody else would ever release them.
      relFileLock();
      fsOfP = nullptr;
      return err;
    }
    bound = true;
  }
  LOGASSERT_TEXT(fsOfP->getInodeNum() == static_cast<uint32_t>(fileId.inodeNum),
                 "fsOfP->getInodeNum() == fileId.inodeNum");
  *ofPP = fsOfP;
  if (isNewP != nullptr)
    *isNewP = bound ? 1 : 0;
  return E_OK;
}

Errno FSOperation::getFileLock(OpenFile *ofP, int mode, int opLockMode, int flags)
{
  if (fsOfP == nullptr)
    fsOfP = ofP;
  LOGASSERT_TEXT(fsOfP == ofP, "fsOfP == ofP");
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  bool mutexHeld = true;
  StripeGroup *sgOfP = ofP->sgP.get();

  int tokOpts = 0;
  if (flags & 0xFF000000)
  {
    tokOpts = (flags & 0xFF000000) | 0x8000;
    if (ofP->brLk.crtGetTreeState() == 3)
      tokOpts |= 0x10000000;
  }
  int dmGot = lm_nl;
  if (sgOfP != nullptr && sgOfP->dmapiIsEnabled() && opLockMode != 0)
  {
    int dm = reqDmLockMode(threadOpContext(), opLockMode);
    if (dm != lm_nl)
    {
      err = ofP->dmLk.lock_pelix_m(ofP, dm, &dmGot, flags | 0x10, tokOpts);
      if (err == 307)
        mutexHeld = false;
      if (err == E_OK)
      {
        if (TokenClass *tcP = sgOfP->tokenDomainP.get())
          ofP->dmLk.token.ctIncUseStats(tcP, dmGot);
      }
      else
        dmGot = lm_nl;
    }
  }

  if (err == E_OK && lockmode != mode)
  {
    int got = lm_nl;
    if (lockmode != lm_nl)
    {
      ofP->mutex.release();
      mutexHeld = false;
      LOGASSERT_TEXT(!(flags & LK_NOWAIT), "!(flags & LO_NONBLOCK)");
      ofP->inodeLk.downgrade_lock_pelix(ofP, lockmode, mode, &got);
      lockmode = got;
    }
    else
    {
      err = ofP->inodeLk.lock_pelix_m(ofP, mode, &got, flags, 0);
      if (err == 307)
        mutexHeld = false;
      if (err == E_OK)
        lockmode = got;
    }
    if (err == E_OK && (flags & fsoFetchBlock))
    {
      if (mutexHeld)
      {
        ofP->mutex.release();
        mutexHeld = false;
      }
      err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), isWriteMode(mode) ? 34 : 2, nullptr);
      if (err == E_OK && lockmode != mode)
      {
        ofP->inodeLk.downgrade_lock_pelix(ofP, lockmode, mode, &got);
        lockmode = got;
      }
    }
  }

  if (err == E_OK)
  {
    if (dmGot != lm_nl)
      dmLockMode = dmGot;
  }
  else
  {
    if (!mutexHeld)
    {
      if (ofP->mutex.kAcquire() != E_OK)
        return err;
      mutexHeld = true;
    }
    if (lockmode != lm_nl)
      ofP->inodeLk.unlock_pelix_m(ofP, lockmode);
    lockmode = lm_nl;
    if (dmGot != lm_nl)
      ofP->dmLk.unlock_pelix_m(ofP, dmGot);
  }
  if (mutexHeld)
    ofP->mutex.release();
  return err;
}

Errno FSOperation::changeFileLock(int mode, uint32_t *droppedP, int flags)
{
  *droppedP = 0;
  LOGASSERT_TEXT(fsOfP != nullptr, "fsOfP != __null");
  if (lockmode == mode)
    return E_OK;
  LOGASSERT_TEXT(lockmode != lm_nl, "lockmode != LkObj::nl");
  int got = lm_nl;
  Errno err = fsOfP->inodeLk.change_lock_pelix(fsOfP, lockmode, mode, &got, flags | LK_NOWAIT, 0);
  if (err == E_WOULDBLOCK)
  {
    fsOfP->inodeLk.unlock_pelix(fsOfP, lockmode);
    lockmode = lm_nl;
    *droppedP = 1;
    err = fsOfP->mutex.kAcquire();
    if (err != E_OK)
      return err;
    err = fsOfP->inodeLk.lock_pelix_m(fsOfP, mode, &got, flags, 0);
    if (err != 307)
      fsOfP->mutex.release();
  }
  if (err != E_OK)
    return err;
  lockmode = got;
  if (got != mode)
  {
    fsOfP->inodeLk.downgrade_lock_pelix(fsOfP, got, mode, &got);
    lockmode = got;
  }
  return E_OK;
}

void FSOperation::relFileLock()
{
  if (fsOfP == nullptr)
  {
    LOGASSERT_TEXT(lockmode == lm_nl, "lockmode == LkObj::nl");
    LOGASSERT_TEXT(dmLockMode == lm_nl, "dmLockMode == LkObj::nl");
    return;
  }
  if (fsOfP->mutex.kAcquire() != E_OK)
    return;
  // The hold keeps the file while its last lock goes.
  fsOfP->cacheObjHoldM();
  if (lockmode != lm_nl)
    fsOfP->inodeLk.unlock_pelix_m(fsOfP, lockmode);
  lockmode = lm_nl;
  if (dmLockMode != lm_nl)
    fsOfP->dmLk.unlock_pelix_m(fsOfP, dmLockMode);
  dmLockMode = lm_nl;
  fsOfP->cacheObjReleM();
}

OpenFile *FSOperation::detachLockedFile()
{
  if (fsOfP == nullptr)
    return nullptr;
  OpenFile *ofP = fsOfP;
  lockmode = lm_nl;
  relFileLock();
  fsOfP = nullptr;
  return ofP;
}

void FSOperation::relAllLocks()
{
  relAllBuffers(0);
  relFileLock();
  fsOfP = nullptr;
}
