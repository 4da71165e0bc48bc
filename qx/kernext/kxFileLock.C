// The file locks of kernel operations (see kxFileLock.h).
#include "qx/kernext/kxFileLock.h"

#include "qx/fs/OpenFile.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxLockGetattr.h"
#include "qx/kernext/kxLockInode.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

FileLockStats fileLockStats;

namespace {

const char kFileLockSrc[] = "qx/kernext/kxFileLock";
const int kInv = -1;

// The DMAPI mode by caller context (rows 0..8) and operation kind.
const int reqDmLockTable[9][3] = {
  {kInv, kInv, kInv},     // 0
  {lm_nl, lm_ro, lm_rf},  // 1 an ordinary file call
  {lm_nl, lm_nl, lm_nl},  // 2
  {lm_nl, lm_ro, lm_rf},  // 3
  {lm_nl, lm_nl, lm_nl},  // 4
  {lm_nl, lm_nl, lm_nl},  // 5
  {lm_nl, lm_ro, lm_rf},  // 6
  {kInv, kInv, kInv},     // 7
  {lm_nl, lm_wf, lm_xw},  // 8 the DMAPI right calls
};

Be32 storedInodeGen(const OpenFile *ofP)
{
  return ofP->metadata.inode.generation.gen;
}

// The mutex taken again after a daemon request; 307 when it cannot be.
Errno retakeMutex(OpenFile *ofP)
{
  return ofP->mutex.kAcquire() == E_OK ? E_OK : E_DAEMON_DEATH;
}

// The DMAPI lock in dm, the daemon asked for the token unless flag 0x4
// forbids it (file mutex held; held again unless 307).
Errno takeDmLockM(KernelOperation *opP, OpenFile *ofP, int dm, int lockFlags)
{
  Errno err = ofP->dmLk.lock_vfs_m(ofP, dm, lockFlags & LF_NOWAIT);
  if (err != E_TOKEN_NEEDED || (lockFlags & LF_NO_DAEMON))
    return err;
  ofP->mutex.release();
  fileLockStats.dmFetches++;
  err = kShHashFetch(opP, ofP, objTypeDMAPI, static_cast<int16_t>(dm), 0, nullptr, 0, 0);
  Errno merr = retakeMutex(ofP);
  return merr != E_OK ? merr : err;
}

// Whether the held inode may be used: valid in the kernel and in use.
Errno checkInodeInUse(const OpenFile *ofP)
{
  if (ofP->inodeLk.get_obj_status() != LkObj::valid)
    return E_VALIDATE;
  return ofP->metadata.inode.getStatus() == INODE_DELETED ? E_NOENT : E_OK;
}

// The open file of fileId with the lookup's hold and its mutex.  The file
// system's own files are never a user's (attrReader: the module's reader
// of the attribute file, which names that file only): the daemon keeps
// some of them cached with valid locks, which a lookup here would find
// without asking the daemon, whose fetch refuses them.
Errno lookupFile(KernelOperation *opP, const FileUID &fileId, int lockFlags, bool attrReader, OpenFile **ofPP)
{
  StripeGroup *sgP = opP->getSGP();
  SharedHashTab *htP = kSharedHashTable(objClassFile);
  if (sgP == nullptr || htP == nullptr)
    return E_INVAL;
  if (!attrReader && sgP->isMetadataFileNumber(static_cast<uint32_t>(fileId.inodeNum), fileId.snapId))
    return E_VALIDATE;
  ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(fileId.inodeNum),
               static_cast<uint32_t>(fileId.snapId)}};
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, key, sgP, lockFlags & LO_NO_DAEMON);
  if (err != E_OK)
    return err;
  if (cP->isCompact() || cP->getObjClass() != objClassFile)
  {
    cP->cacheObjReleM();
    return E_INVAL;
  }
  *ofPP = static_cast<OpenFile *>(cP);
  return E_OK;
}

// The DMAPI step of lockFile and lockFile2 (file mutex held): the mode the
// operation needs, when it needs one and none is held yet.
Errno dmStep(KernelOperation *opP, OpenFile *ofP, int opLockMode, WhatLocked *wlP, int lockFlags)
{
  int dm = dmOpLockMode(opP, opLockMode);
  if (dm == kInv)
    return E_INVAL;
  if (dm == lm_nl || wlP->dmLockMode != lm_nl)
    return E_OK;
  Errno err = takeDmLockM(opP, ofP, dm, lockFlags);
  if (err == E_OK)
    wlP->dmLockMode = static_cast<uint8_t>(dm);
  return err;
}

// The end of lockFile and lockFile2: the mutex given up (unless 307) and,
// on failure, everything taken given back.
Errno finishLock(OpenFile *ofP, WhatLocked *wlP, Errno err)
{
  if (err == E_DAEMON_DEATH)
  {
    // Nothing is ours to release any more: the daemon's end drops it.
    wlP->reset();
    return err;
  }
  ofP->mutex.release();
  if (err != E_OK)
  {
    unlockFile(ofP, *wlP);
    wlP->reset();
  }
  return err;
}

}  // namespace

const char *OperationLockModeName(int m)
{
  switch (m)
  {
    case opLockInternal:
      return "internal";
    case opLockRead:
      return "read";
    case opLockWrite:
      return "write";
    default:
      return "?";
  }
}

int dmOpLockMode(KernelOperation *opP, int opLockMode)
{
  StripeGroup *sgP = opP->getSGP();
  if (sgP == nullptr || !sgP->dmapiIsEnabled())
    return lm_nl;
  int ctx = opP->getOpContext();
  if (ctx < 0 || ctx > 8 || opLockMode < 0 || opLockMode > 2)
    return kInv;
  return reqDmLockTable[ctx][opLockMode];
}

bool inodeNeedsSnapCopy(const OpenFile *ofP, StripeGroup *sgP)
{
  if (ofP->getSnapId() != 0 || sgP == nullptr)
    return false;
  const int32_t latest = sgP->getMaxSnapId();
  const FileMetadata &md = ofP->metadata;
  return latest > 0 && (md.inodeCopiedSnapIdValid == 0 || static_cast<int32_t>(md.inodeCopiedSnapId) < latest);
}

namespace {

Errno lockFileHeldDetailsM(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, int lm, int lockFlags,
                           const LookupDetails &details)
{
  Errno err = ofP->inodeLk.lock_vfs_m(ofP, lm, lockFlags & LF_NOWAIT);
  if (err == E_OK)
  {
    if (ofP->inodeLk.get_obj_status() != LkObj::valid)
      err = E_VALIDATE;
    else if (!genMatches(fileId.gen.get(), storedInodeGen(ofP).get()))
      err = E_NOENT;
    else if (lmIsWriteType(lm) && ofP->getSnapId() != 0)
      err = E_SNAP_WRITE;
    if (err != E_OK)
    {
      unlockFileHeld(ofP, lm);
      return err;
    }
    if (lmIsWriteType(lm) && inodeNeedsSnapCopy(ofP, opP->getSGP()))
    {
      // The daemon copies the inode before it grants the mode.
      unlockFileHeld(ofP, lm);
      err = E_TOKEN_NEEDED;
    }
    else
      fileLockStats.inodeLockRequests++;
  }
  if (err == E_TOKEN_NEEDED)
  {
    if (lockFlags & LF_NO_DAEMON)
      return err;
    fileLockStats.inodeLockRequests++;
    fileLockStats.inodeFetches++;
    err = fetchInodeLockM(opP, ofP, lm, lockFlags, fileId, details);
    if (err != E_OK)
      return err;
    if (ofP->inodeLk.get_obj_status() != LkObj::valid)
    {
      // The daemon handed the lock over on a file it did not make valid.
      unlockFileHeld(ofP, lm);
      return E_VALIDATE;
    }
  }
  if (err != E_OK)
    return err;
  err = checkInodeInUse(ofP);
  if (err != E_OK)
    unlockFileHeld(ofP, lm);
  return err;
}

}  // namespace

Errno lockFileHeldM(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, int lm, int lockFlags)
{
  return lockFileHeldDetailsM(opP, ofP, fileId, lm, lockFlags, kInitialLookupDetails);
}

Errno lockFileHeld(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, int lm, int lockFlags)
{
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return E_DAEMON_DEATH;
  err = lockFileHeldM(opP, ofP, fileId, lm, lockFlags);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  return err;
}

Errno lockFileHeldNoFetch(KernelOperation *opP, OpenFile *ofP, int lm)
{
  int got = lm_nl;
  Errno err = ofP->inodeLk.lock_vfs_v(ofP, lm, LF_NO_DAEMON, &got);
  if (err != E_OK)
    return err;
  if (got == lm_lx)
  {
    // The file is not valid in the kernel: only the daemon can read its
    // inode.
    unlockFileHeld(ofP, lm_lx);
    return E_TOKEN_NEEDED;
  }
  if (lmIsWriteType(lm))
  {
    if (ofP->getSnapId() != 0)
      err = E_READ_ONLY_FS;
    else if (inodeNeedsSnapCopy(ofP, opP->getSGP()))
      err = E_TOKEN_NEEDED;
    if (err != E_OK)
    {
      unlockFileHeld(ofP, lm);
      return err;
    }
  }
  return E_OK;
}

void unlockFileHeld(OpenFile *ofP, int lm)
{
  if (lm != lm_nl)
    ofP->inodeLk.unlock_vfs_m(ofP, lm);
}

Errno dmLockFileHeld(KernelOperation *opP, OpenFile *ofP, int opLockMode, int *dmModeP)
{
  *dmModeP = lm_nl;
  int dm = dmOpLockMode(opP, opLockMode);
  if (dm == kInv)
    return E_INVAL;
  if (dm == lm_nl)
    return E_OK;
  Errno err = takeDmLockM(opP, ofP, dm, 0);
  if (err == E_OK)
    *dmModeP = dm;
  return err;
}

void dmUnlockFileHeld(OpenFile *ofP, int dmMode)
{
  if (dmMode != lm_nl)
    ofP->dmLk.unlock_vfs_m(ofP, dmMode);
}

Errno lockFile(KernelOperation *opP, int opLockMode, const FileUID &fileId, int lm, OpenFile **ofPP,
               WhatLocked *wlP, int lockFlags)
{
  if (!wlP->isClean())
    kAssertFailed(kFileLockSrc, __LINE__, "whatLockedP->isClean()");
  *ofPP = nullptr;
  Errno err = lookupFile(opP, fileId, lockFlags, false, ofPP);
  if (err != E_OK)
    return err;
  OpenFile *ofP = *ofPP;
  wlP->fileHeld = 1;
  err = dmStep(opP, ofP, opLockMode, wlP, lockFlags);
  if (err == E_OK && lm != lm_nl)
  {
    err = lockFileHeldM(opP, ofP, fileId, lm, lockFlags);
    if (err == E_OK)
      wlP->inodeLockMode = static_cast<uint8_t>(lm);
  }
  return finishLock(ofP, wlP, err);
}

Errno lockAttrFile(KernelOperation *opP, const FileUID &fileId, int lm, OpenFile **ofPP, WhatLocked *wlP)
{
  if (!wlP->isClean())
    kAssertFailed(kFileLockSrc, __LINE__, "whatLockedP->isClean()");
  *ofPP = nullptr;
  Errno err = lookupFile(opP, fileId, 0, true, ofPP);
  if (err != E_OK)
    return err;
  wlP->fileHeld = 1;
  LookupDetails details = kInitialLookupDetails;
  details.purpose = kFetchForAttrReader;
  err = lockFileHeldDetailsM(opP, *ofPP, fileId, lm, 0, details);
  if (err == E_OK)
    wlP->inodeLockMode = static_cast<uint8_t>(lm);
  return finishLock(*ofPP, wlP, err);
}

Errno lockFile2(KernelOperation *opP, int opLockMode, const FileUID &fileId, int preferredLm, int requiredLm,
                OpenFile **ofPP, WhatLocked *wlP, int lockFlags)
{
  Errno err;
  OpenFile *ofP;
  if (wlP->fileHeld)
  {
    ofP = *ofPP;
    if (ofP == nullptr || ofP->getInodeNum() != static_cast<uint32_t>(fileId.inodeNum))
      kAssertFailed(kFileLockSrc, __LINE__, "ofP->get_key().w[2] == fileId.inodeNum");
    if (wlP->inodeLockMode != 0)
      kAssertFailed(kFileLockSrc, __LINE__, "whatLockedP->inodeLockMode == 0");
    if (ofP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
  }
  else
  {
    if (!wlP->isClean())
      kAssertFailed(kFileLockSrc, __LINE__, "whatLockedP->isClean()");
    *ofPP = nullptr;
    err = lookupFile(opP, fileId, lockFlags, false, ofPP);
    if (err != E_OK)
      return err;
    ofP = *ofPP;
    wlP->fileHeld = 1;
  }
  err = dmStep(opP, ofP, opLockMode, wlP, lockFlags);
  int got = requiredLm;
  // A file shipping its data is not locked beyond what is required.
  bool tryPreferred = preferredLm != requiredLm && (preferredLm & ~ofP->inodeLk.eff_token_mode & 0x3F) == 0 &&
                      ofP->dsOFState.dsMode != inDataShipping;
  if (err == E_OK && tryPreferred)
  {
    err = lockFileHeldM(opP, ofP, fileId, preferredLm, lockFlags | LF_NOWAIT);
    if (err == E_OK)
      got = preferredLm;
    else if (err == E_WOULDBLOCK)
      err = E_OK, tryPreferred = false;
  }
  else
    tryPreferred = false;
  if (err == E_OK && !tryPreferred)
    err = lockFileHeldM(opP, ofP, fileId, requiredLm, lockFlags);
  if (err == E_OK)
    wlP->inodeLockMode = static_cast<uint8_t>(got);
  return finishLock(ofP, wlP, err);
}

Errno upgradeFileLock(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, int *heldLmP, int wantLm,
                      int lockFlags)
{
  Errno err = ofP->inodeLk.change_lock_vfs(ofP, *heldLmP, wantLm, LKV_NOWAIT);
  if (err == E_OK)
  {
    *heldLmP = wantLm;
    return E_OK;
  }
  if (err != E_WOULDBLOCK)
    return err;
  // Never wait while holding the old mode: a holder of a conflicting mode
  // may be waiting for this thread.
  ofP->inodeLk.unlock_vfs(ofP, *heldLmP);
  *heldLmP = lm_nl;
  err = lockFileHeld(opP, ofP, fileId, wantLm, lockFlags);
  if (err != E_OK)
    return err;
  *heldLmP = wantLm;
  return E_LOCK_DROPPED;
}

void unlockFile(OpenFile *ofP, WhatLocked wl)
{
  if (ofP == nullptr)
    return;
  if (ofP->mutex.kAcquire() != E_OK)
    return;
  if (!wl.fileHeld)
  {
    if (wl.inodeLockMode != lm_nl)
      kAssertFailed(kFileLockSrc, __LINE__, "whatLocked.inodeLockMode == LkObj::nl");
    dmUnlockFileHeld(ofP, wl.dmLockMode);
    ofP->mutex.release();
    return;
  }
  unlockFileHeld(ofP, wl.inodeLockMode);
  dmUnlockFileHeld(ofP, wl.dmLockMode);
  ofP->cacheObjReleM();
}
