// The module's share modes of an open (the file's SMB open lock): a mode
// the node's SMB open token covers is granted here when it fits beside
// what the file's opens hold; otherwise the daemon raises the token and
// grants it (request 18, object type 5), asking the other nodes' holders
// through the token's revoke.  A share mode never waits for another
// opener: a conflict is refused at once, 13 or 708.
#include "qx/cxi/cxi.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kxSmb.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxShHash.h"
#include "qx/lockmgr/ShHash/LkObj.h"

namespace {

const char kSmbShareSrc[] = "qx/kernext/kxSmbShare";
// Flags of a share mode beside its bits: the instance's word marked, a
// share reservation.
const int smbMarkFlag = 0x80;
const int smbReservationFlag = smbShareOfReservation;

// The record of a share-mode fetch: the instance and the asynchronous
// flag.
struct SmbFetchArgs
{
  uint32_t oiK;
  uint32_t isAsync;
};
static_assert(sizeof(SmbFetchArgs) == 8);

int denyBits(int lm)
{
  return ((lm >> 2) & 1) + ((lm >> 1) & 1) + (lm & 1);
}

void stamp(OpenInstance *oiP)
{
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  oiP->mtime.tv_sec = static_cast<uint32_t>(now.tv_sec);
  oiP->mtime.tv_nsec = static_cast<uint32_t>(now.tv_nsec);
}

}  // namespace

Errno LkObjSMB::SMBlock_vfs_m(OpenFile *ofP, OpenInstance *oiP, int lm)
{
  if (((lm & 0x3F) & ~vfs_token_mode) != 0)
    return E_TOKEN_NEEDED;
  if (oiP == nullptr)
    kAssertFailed(kSmbShareSrc, __LINE__, "coiP");
  Errno err = shareCheckM(ofP, oiP, lm);
  if (err != E_OK)
    return err;
  LockStateAcquire(lm);
  return E_OK;
}

Errno LkObjSMB::SMBlock_fetch_vfs_m(KernelOperation *opP, OpenFile *ofP, OpenInstance *oiP, int mode,
                                    unsigned isAsync)
{
  const int lm = mode & 0x7F;
  Errno err = SMBlock_vfs_m(ofP, oiP, lm);
  const bool local = err == E_OK;
  if (err == E_TOKEN_NEEDED)
  {
    // Only an NFS open may leave its share mode to the daemon without
    // waiting; anything else asking so is refused, not trusted.
    if (isAsync != 0 && !oiP->isNFS())
      return E_INVAL;
    ofP->mutex.release();
    SmbFetchArgs args = {kAddr(oiP), isAsync};
    err = kShHashFetch(opP, ofP, objTypeSMBOpen, static_cast<int16_t>(lm), 0, &args, sizeof args, isAsync);
    if (ofP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
    if (err == E_DAEMON_DEATH)
      ofP->mutex.release();
  }
  if (err != E_OK)
    return err;
  if (local)
    smbCountInstance(oiP, lm, 1);
  if ((mode & smbReservationFlag) != 0)
    oiP->SMBdenyFlaggedCount += denyBits(lm);
  oiP->SMBlockHeld = 1;
  oiP->shareResFlags |= static_cast<uint32_t>(lm | (mode & smbMarkFlag));
  stamp(oiP);
  obj_status = valid;
  return E_OK;
}

void LkObjSMB::SMBunlock_vfs_m(OpenFile *ofP, OpenInstance *oiP, int mode)
{
  (void)ofP;
  if (!oiP->vcm_oiP.isNull())
    kAssertFailed(kSmbShareSrc, __LINE__, "!oiP->vcm_oiP");
  const int lm = mode & 0xFF;
  LockStateRelease(lm);
  smbCountInstance(oiP, lm, -1);
  if ((mode & smbReservationFlag) != 0)
  {
    const int n = denyBits(lm);
    oiP->SMBdenyFlaggedCount = oiP->SMBdenyFlaggedCount > n ? oiP->SMBdenyFlaggedCount - n : 0;
  }
  if (SMBlockmode == 0)
    oiP->SMBlockHeld = 0;
  const uint32_t drop = static_cast<uint32_t>((mode & smbMarkFlag) != 0 ? (mode & 0x3F) : lm);
  oiP->shareResFlags &= ~drop;
  if (oiP->shareResFlags == 0xC0)
    oiP->shareResFlags = 0;
  stamp(oiP);
}
