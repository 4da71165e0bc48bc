// The module's SAN requests (kxSanRequests.h).
#include "qx/kernext/kxSanRequests.h"

#include "qx/kernext/kxRequests.h"

Errno kPVXSanGetCookies(KernelOperation *opP, const DiskUID &fsId, uint32_t *cookieP, const sanFileHandle &fh)
{
  KernelRequest req(opP, MB_SAN_GETCOOKIES);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanGetCookiesParm>();
  p->fsId = fsId;
  p->fileHandle = fh;
  p->volCookie = 0;
  err = req.sendWithReply(p->result);
  *cookieP = p->volCookie;
  return err;
}

Errno kPVXSanGetLockedMap(KernelOperation *opP, const sanSGHandle &sgh, const sanFileHandle &fh,
                          const ext_cred_t *credP, int64_t offset, int64_t length, uint32_t flags, int32_t bufLen,
                          void *bufP, int32_t *neededP)
{
  KernelRequest req(opP, MB_SAN_GETLOCKEDMAP);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanGetLockedMapParm>();
  err = req.attachCred(p->credArea, p->credP, credP);
  if (err != E_OK)
    return err;
  p->sgHandle = sgh;
  p->fileHandle = fh;
  p->offset.set(offset);
  p->length.set(length);
  p->flags = flags;
  p->bufLen = bufLen;
  KPtr<char> b;
  b = static_cast<char *>(bufP);
  p->bufP = b.kernelForm();
  p->neededLen = 0;
  err = req.sendWithReply(p->result);
  *neededP = p->neededLen;
  return err;
}

Errno kPVXSanGetMaxLeases(KernelOperation *opP, int32_t *firstP, int32_t *secondP)
{
  KernelRequest req(opP, MB_SAN_GETMAXLEASES);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanGetMaxLeasesParm>();
  p->lease1 = 0;
  p->lease2 = 0;
  err = req.sendWithReply(p->result);
  if (err == E_OK)
  {
    *firstP = p->lease1;
    *secondP = p->lease2;
  }
  return err;
}

Errno kPVXSanGetVersion(KernelOperation *opP, int32_t *versionP)
{
  KernelRequest req(opP, MB_SAN_GETVERSION);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanGetVersionParm>();
  p->version = -1;
  err = req.sendWithReply(p->result);
  if (err == E_OK)
    *versionP = p->version;
  return err;
}

Errno kPVXSanGetVolByCookie(KernelOperation *opP, const sanSGHandle &sgh, int32_t bufLen, void *bufP,
                            int32_t *neededP)
{
  KernelRequest req(opP, MB_SAN_GETVOLBYCOOKIE);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanGetVolByCookieParm>();
  p->fsId = sgh.fsId;
  p->volCookie = sgh.volCookie;
  p->sgHandle = sgh;
  p->bufLen = bufLen;
  KPtr<char> b;
  b = static_cast<char *>(bufP);
  p->bufP = b.kernelForm();
  p->neededLen = 0;
  err = req.sendWithReply(p->result);
  *neededP = p->neededLen;
  return err;
}

Errno kPVXSanGetVolCookie(KernelOperation *opP, const DiskUID &fsId, uint32_t *cookieP)
{
  KernelRequest req(opP, MB_SAN_GETVOLCOOKIE);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanGetVolCookieParm>();
  p->fsId = fsId;
  p->volCookie = 0;
  err = req.sendWithReply(p->result);
  if (err == E_OK)
    *cookieP = p->volCookie;
  return err;
}

Errno kPVXSanInit(KernelOperation *opP, int32_t *stateP)
{
  KernelRequest req(opP, MB_SAN_INIT);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanInitParm>();
  p->state = 0;
  err = req.sendWithReply(p->result);
  if (err == E_OK)
    *stateP = p->state;
  return err;
}

Errno kPVXSanSetFileSizes(KernelOperation *opP, const sanSGHandle &sgh, const sanFileHandle &fh,
                          const ext_cred_t *credP, uint32_t flags, const int64_t sizes[3])
{
  KernelRequest req(opP, MB_SAN_SETFILESIZES);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanSetFileSizesParm>();
  err = req.attachCred(p->credArea, p->credP, credP);
  if (err != E_OK)
    return err;
  p->sgHandle = sgh;
  p->fileHandle = fh;
  p->flags = flags;
  for (int i = 0; i < 3; i++)
    p->size[i].set(sizes[i]);
  return req.sendWithReply(p->result);
}

Errno kPVXSanUnlockMap(KernelOperation *opP, const sanSGHandle &sgh, const sanFileHandle &fh,
                       const ext_cred_t *credP)
{
  KernelRequest req(opP, MB_SAN_UNLOCKMAP);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBSanUnlockMapParm>();
  err = req.attachCred(p->credArea, p->credP, credP);
  if (err != E_OK)
    return err;
  p->sgHandle = sgh;
  p->fileHandle = fh;
  return req.sendWithReply(p->result);
}
