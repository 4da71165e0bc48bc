// STAND-INS until open files exist (see openFileBRTStandIn.h).
#include "qx/lockmgr/BR/openFileBRTStandIn.h"

#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

BRL *noBRL(CacheObj *)
{
  return nullptr;
}

LkObj *noMnodeLk(CacheObj *)
{
  return nullptr;
}

int64_t noBlockSize(CacheObj *)
{
  return -1;
}

}  // namespace

OpenFileBRTStandIn openFileBRTStandIn = {noBRL, noMnodeLk, noBlockSize};

void resetOpenFileBRTStandIn()
{
  openFileBRTStandIn = OpenFileBRTStandIn{noBRL, noMnodeLk, noBlockSize};
}

Errno acquireBRT(CacheObj *cP, ByteRange required, ByteRange desired, int mode)
{
  BRL *brlP = openFileBRTStandIn.brlOf(cP);
  if (brlP == nullptr)
    return 109;  // not supported: the file has no byte-range locks
  ByteRange granted = required;
  return brlP->AcquireBRToken(required, desired, &granted, mode, 0, nullptr);
}

Errno releaseBRT(CacheObj *cP, ByteRange range, int flag)
{
  BRL *brlP = openFileBRTStandIn.brlOf(cP);
  if (brlP == nullptr)
    return 109;  // not supported: the file has no byte-range locks
  BRLock *lockP = nullptr;
  Errno err = brlP->brLock(range, BRLock::xw, &lockP, BRF_RELEASE_LOCK, 0, nullptr);
  if (err != E_OK)
    return err;
  err = brlP->AcquireBRToken(range, range, nullptr, BRLock::nl, static_cast<int>(CTM_A_RELEASE) | flag, nullptr);
  brlP->brUnlock(range, BRLock::xw, lockP);
  return err;
}

Errno relinquishBRT(CacheObj *cP, ByteRange required, int mode, RevokeReq *revokeP, int flags,
                    const ByteRange *grantedP)
{
  BRL *brlP = openFileBRTStandIn.brlOf(cP);
  if (brlP == nullptr)
    return 109;  // not supported: the file has no byte-range locks
  ByteRange r = grantedP != nullptr ? *grantedP : required;
  int lm = mode == BRLock::ro ? BRLock::ro : BRLock::nl;
  if (!(flags & 0x1))
    flags |= static_cast<int>(CTM_A_RELINQUISH);
  if (lm == BRLock::nl)
    brlP->nXLocksOrRelinquishes++;
  return brlP->AcquireBRToken(r, r, nullptr, lm, flags, revokeP);
}
