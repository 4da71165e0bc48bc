// The lock manager's way to the open file (see OpenFileBRT.h).
#include "qx/lockmgr/BR/OpenFileBRT.h"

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

bool noMappedPages(CacheObj *)
{
  return false;
}

Errno noPagesToFlush(CacheObj *, ByteRange, bool)
{
  return E_OK;
}

const OpenFileBRTCalls noOpenFileBRT = {noBRL,           noMnodeLk,          noBlockSize,   plainAcquireBRT,
                                        plainReleaseBRT, plainRelinquishBRT, noMappedPages, noPagesToFlush};

}  // namespace

OpenFileBRTCalls openFileBRT = noOpenFileBRT;

void resetOpenFileBRT()
{
  openFileBRT = noOpenFileBRT;
}

Errno acquireBRT(CacheObj *cP, ByteRange required, ByteRange desired, int mode)
{
  return openFileBRT.acquireBRT(cP, required, desired, mode);
}

Errno releaseBRT(CacheObj *cP, ByteRange range, int flag)
{
  return openFileBRT.releaseBRT(cP, range, flag);
}

Errno relinquishBRT(CacheObj *cP, ByteRange required, int mode, RevokeReq *revokeP, int flags,
                    const ByteRange *grantedP)
{
  return openFileBRT.relinquishBRT(cP, required, mode, revokeP, flags, grantedP);
}

Errno plainAcquireBRT(CacheObj *cP, ByteRange required, ByteRange desired, int mode)
{
  BRL *brlP = openFileBRT.brlOf(cP);
  if (brlP == nullptr)
    return 109;  // not supported: the object has no byte-range locks
  ByteRange granted = required;
  return brlP->AcquireBRToken(required, desired, &granted, mode, 0, nullptr);
}

Errno plainReleaseBRT(CacheObj *cP, ByteRange range, int flag)
{
  BRL *brlP = openFileBRT.brlOf(cP);
  if (brlP == nullptr)
    return 109;
  BRLock *lockP = nullptr;
  Errno err = brlP->brLock(range, BRLock::xw, &lockP, BRF_RELEASE_LOCK | flag, 0, nullptr);
  if (err != E_OK)
    return err;
  err = brlP->AcquireBRToken(range, range, nullptr, BRLock::nl, static_cast<int>(CTM_A_RELEASE), nullptr);
  brlP->brUnlock(range, BRLock::xw, lockP);
  return err;
}

Errno plainRelinquishBRT(CacheObj *cP, ByteRange required, int mode, RevokeReq *revokeP, int flags,
                         const ByteRange *grantedP)
{
  BRL *brlP = openFileBRT.brlOf(cP);
  if (brlP == nullptr)
    return 109;
  ByteRange r = grantedP != nullptr ? *grantedP : required;
  int lm = mode == BRLock::ro ? BRLock::ro : BRLock::nl;
  if (!(flags & static_cast<int>(CTM_A_RELEASE)))
    flags |= static_cast<int>(CTM_A_RELINQUISH);
  if (lm == BRLock::nl)
    brlP->nXLocksOrRelinquishes++;
  return brlP->AcquireBRToken(r, r, nullptr, lm, flags, revokeP);
}
