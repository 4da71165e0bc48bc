#include "qx/kernext/kxRemap.h"

#include "qx/cxi/cxi.h"
#include "qx/kernext/kLogger.h"
#include "qx/kernext/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/pagemgr/MemoryPool.h"

namespace {

const char kRemapSrc[] = "qx/kernext/kxRemap";

// An unwritten reply must never read as success.
const Errno kReplyPreset = E_IO;

}  // namespace

[[nodiscard]] Errno kPVXRemapCredentials(KernelOperation *opP, void *sgP, ext_cred_t *credP)
{
  // The credential is the calling process's: more groups than the
  // mailbox record holds are refused before anything is taken, as the
  // daemon's answer is below.
  if (credP->ngroups > EXT_CRED_MAX_GROUPS)
    return E_INVAL;
  // The caller's environment goes along: the remapping may depend on it.
  void *envP = nullptr;
  int envSize = cxiGetUserEnvironmentSize();
  MemoryPool *poolP = kEphemeralPool();
  if (envSize > 0)
  {
    Errno err = E_NOMEM;
    if (poolP != nullptr)
      envP = poolP->shAlloc(envSize, mdTemp, muGeneral, &err, "environ buf");
    if (envP == nullptr)
      return E_NOMEM;
    int rc = cxiGetUserEnvironment(envP, envSize);
    if (rc != 0)
    {
      poolP->shFree(envP, muGeneral);
      return KovaErrno(rc);
    }
  }
  else
    envSize = 0;

  KernelMailbox *mbP;
  Errno err = KernelMailbox::getFree(opP, MBKernelWorker, true, &mbP, MB_REMAP_CREDENTIALS);
  if (err == E_OK)
  {
    auto *p = reinterpret_cast<MBRemapCredParms *>(mbP);
    p->sgP = sgP != nullptr ? kAddr(sgP) : 0;
    p->environP = envP != nullptr ? kAddr(envP) : 0;
    p->environSize = envSize;
    p->pid = cxiGetPid();
    __builtin_memcpy(&p->cred, credP, extCredBytes(credP));
    p->credP = kAddr(&p->cred);
    p->reply = kReplyPreset;
    err = mbP->sendToDaemonWithReply();
    if (err == E_OK)
      err = p->reply;
    if (err == E_OK)
    {
      // The daemon's answer is checked like the caller's record: at most
      // 32 groups fit it.
      if (p->cred.ngroups > EXT_CRED_MAX_GROUPS)
        err = E_INVAL;
      else
        __builtin_memcpy(credP, &p->cred, extCredBytes(&p->cred));
    }
    mbP->kFree();
  }
  if (envP != nullptr)
    poolP->shFree(envP, muGeneral);
  return err;
}

[[nodiscard]] Errno kPVXRemapStatIDs(KernelOperation *opP, void *sgP, int nUids, uint32_t *uidP, int nGids,
                       uint32_t *gidP)
{
  if (nUids + nGids <= 0)
    kAssertFailed(kRemapSrc, __LINE__, "(nUids + nGids) > 0");
  KernelMailbox *mbP;
  Errno err = KernelMailbox::getFree(opP, MBKernelWorker, true, &mbP, MB_REMAP_STAT_IDS);
  if (err != E_OK)
    return err;
  auto *p = reinterpret_cast<MBRemapStatIDsParms *>(mbP);
  p->sgP = sgP != nullptr ? kAddr(sgP) : 0;
  p->nUids = nUids;
  p->nGids = nGids;
  p->uid = nUids >= 1 ? *uidP : 0;
  p->gid = nGids >= 1 ? *gidP : 0;
  p->reply = kReplyPreset;
  err = mbP->sendToDaemonWithReply();
  if (err == E_OK)
    err = p->reply;
  if (err == E_OK)
  {
    if (nUids >= 1)
      *uidP = p->uid;
    if (nGids >= 1)
      *gidP = p->gid;
  }
  mbP->kFree();
  return err;
}
