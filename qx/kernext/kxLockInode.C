// The inode lock with its fallback to the daemon (see kxLockInode.h).
#include "qx/kernext/kxLockInode.h"

#include "qx/fs/OpenFile.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/ShHash/LkObj.h"

InodeLockStats inodeLockStats;

Errno lockInodeMG(KernelOperation *opP, OpenFile *ofP, int lm, int lockFlags, const FileUID &fileId,
                  const LookupDetails &details)
{
  LkObj *loP = kLkObjOf(ofP, objTypeInode);
  if (loP == nullptr)
    return E_INVAL;
  Errno err = loP->lock_vfs_m(ofP, lm, lockFlags);
  if (err == E_OK)
  {
    inodeLockStats.hits++;
    return E_OK;
  }
  if (err != E_TOKEN_NEEDED)
    return err;
  SharedSeg *segP = kSharedSeg();
  if (segP != nullptr && segP->daemonActive != 0)
    inodeLockStats.misses++;
  return fetchInodeLockM(opP, ofP, lm, lockFlags, fileId, details);
}

Errno fetchInodeLockM(KernelOperation *opP, OpenFile *ofP, int lm, int lockFlags, const FileUID &fileId,
                      const LookupDetails &details)
{
  // The token must come from the daemon, which also reads the inode.
  ofP->mutex.release();
  InodeFetchParms parms{fileId, details};
  Errno err = kShHashFetch(opP, ofP, objTypeInode, static_cast<int16_t>(lm), lockFlags, &parms, sizeof parms, 0);
  if (err == E_DAEMON_DEATH)
    return err;
  // Without the mutex the daemon is gone: nothing may be released.
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  return err;
}
