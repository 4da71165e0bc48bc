#include "qx/kernext/kxRemap.h"

#include "qx/cfgmgr/NodeFailureCounts.h"
#include "qx/cfgmgr/UIDDomain.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSeg.h"

namespace {

const char kRemapSrc[] = "qx/kernext/kxRemap";

// An unwritten reply must never read as success.
const Errno kReplyPreset = E_IO;
const Errno kPanicked = 666;

// The UID domain of a cluster configuration in the segment, from its
// stored word; null for none or a word outside the segment.
UIDDomain *domainOf(uint32_t ccWord)
{
  if (ccWord == 0 || (ccWord & 7) != 0 || !kInSegment(ccWord, sizeof(NodeFailureCounts)))
    return nullptr;
  const uint32_t d = kPtr<const NodeFailureCounts>(ccWord)->uidDomain.stored();
  if (d == 0 || (d & 3) != 0 || !kInSegment(d, sizeof(UIDDomain)))
    return nullptr;
  return kPtr<UIDDomain>(d);
}

bool sameName(const UIDDomain *a, const UIDDomain *b)
{
  const char *x = a->domainName.get(), *y = b->domainName.get();
  if (x == nullptr || y == nullptr)
    return x == y;
  return __builtin_strcmp(x, y) == 0;
}

// The domain of the file system's owning cluster when its name differs
// from this cluster's, else null.  The local cluster without a domain
// remaps nothing.
UIDDomain *remappingDomain(const StripeGroup *sgP)
{
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || sgP == nullptr)
    return nullptr;
  UIDDomain *homeP = domainOf(sgP->homeClusterP.stored());
  UIDDomain *localP = domainOf(static_cast<uint32_t>(segP->clusterCfg.kernelForm()));
  if (homeP == nullptr || localP == nullptr || homeP == localP || homeP->domainName.isNull() || sameName(homeP, localP))
    return nullptr;
  return homeP;
}

// Squashing applies to a file system of another cluster only: the daemon
// takes the squash ids only from such a file system's configured options.
bool rootSquashApplies(const StripeGroup *sgP)
{
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || sgP == nullptr || sgP->rootSquash == 0)
    return false;
  const uint32_t home = sgP->homeClusterP.stored();
  return home != 0 && home != static_cast<uint32_t>(segP->clusterCfg.kernelForm());
}

// The superuser squashed into *bufP: true when it was.
bool checkRootSquash(const StripeGroup *sgP, const ext_cred_t *credP, ext_cred_t *bufP)
{
  if (credP->uid != 0 || !rootSquashApplies(sgP))
    return false;
  __builtin_memset(bufP, 0, sizeof *bufP);
  bufP->uid = sgP->rootSquashUid;
  bufP->gid = sgP->rootSquashGid;
  bufP->ngroups = 0;
  return true;
}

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

Errno kCheckCredRemap(KernelOperation *kopP, const ext_cred_t *credP, ext_cred_t *bufP, const ext_cred_t **usePP)
{
  *usePP = credP;
  StripeGroup *sgP = kopP != nullptr ? kopP->getSGP() : nullptr;
  if (credP == nullptr)
    return E_OK;
  if (sgP != nullptr && checkRootSquash(sgP, credP, bufP))
  {
    *usePP = bufP;
    return E_OK;
  }
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || segP->enableUIDremap == 0)
    return E_OK;
  UIDDomain *domP = remappingDomain(sgP);
  if (domP == nullptr)
    return E_OK;
  if (sgP->panicked != 0)
    return kPanicked;
  // Copied under the domain's lock: the daemon may replace the entry.
  if (domP->copyCachedCred(credP->uid, bufP) == E_OK && bufP->ngroups <= EXT_CRED_MAX_GROUPS)
  {
    *usePP = bufP;
    return E_OK;
  }
  if (credP->ngroups > EXT_CRED_MAX_GROUPS)
    return E_INVAL;
  __builtin_memset(bufP, 0, sizeof *bufP);
  __builtin_memcpy(bufP, credP, extCredBytes(credP));
  Errno err = kPVXRemapCredentials(kopP, sgP, bufP);
  if (err == E_OK)
    *usePP = bufP;
  return err;
}

Errno kRemapAttrIDs(KernelOperation *kopP, uint32_t *uidP, uint32_t *gidP)
{
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || segP->enableStatUIDremap == 0)
    return E_OK;
  StripeGroup *sgP = kopP != nullptr ? kopP->getSGP() : nullptr;
  UIDDomain *domP = remappingDomain(sgP);
  if (domP == nullptr)
    return E_OK;
  if (sgP->panicked != 0)
    return kPanicked;
  uint32_t uid = *uidP, gid = *gidP;
  const bool haveUid = domP->findCachedID(*uidP, &uid, nullptr, UR_remappedUid) == E_OK;
  const bool haveGid = domP->findCachedID(*gidP, &gid, nullptr, UR_remappedGid) == E_OK;
  if (!haveUid || !haveGid)
  {
    Errno err = kPVXRemapStatIDs(kopP, sgP, haveUid ? 0 : 1, &uid, haveGid ? 0 : 1, &gid);
    if (err != E_OK)
      return err;
  }
  *uidP = uid;
  *gidP = gid;
  return E_OK;
}

bool kAclIdsRemapped(KernelOperation *kopP, bool forGet)
{
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || (forGet ? segP->enableStatUIDremap : segP->enableUIDremap) == 0)
    return false;
  return remappingDomain(kopP != nullptr ? kopP->getSGP() : nullptr) != nullptr;
}

namespace {

struct StatIdCtx
{
  KernelOperation *kopP;
  StripeGroup *sgP;
  UIDDomain *domP;
};

// One named id of an ACL read, as the owner or group of a file would be.
Errno statId(void *ctxP, bool group, uint32_t *idP)
{
  auto *c = static_cast<StatIdCtx *>(ctxP);
  uint32_t id = *idP;
  if (c->domP->findCachedID(*idP, &id, nullptr, group ? UR_remappedGid : UR_remappedUid) != E_OK)
  {
    uint32_t other = 0;
    Errno err = group ? kPVXRemapStatIDs(c->kopP, c->sgP, 0, &other, 1, &id)
                      : kPVXRemapStatIDs(c->kopP, c->sgP, 1, &id, 0, &other);
    if (err != E_OK)
      return err;
  }
  *idP = id;
  return E_OK;
}

}  // namespace

Errno kRemapAclIdsOut(KernelOperation *kopP, char *aclP, uint32_t len, bool xfer)
{
  if (!kAclIdsRemapped(kopP, true))
    return E_OK;
  StripeGroup *sgP = kopP->getSGP();
  if (sgP->panicked != 0)
    return kPanicked;
  StatIdCtx c = {kopP, sgP, remappingDomain(sgP)};
  return kForEachAclId(aclP, len, xfer, statId, &c);
}

bool kIsUidRemapNeeded(const StripeGroup *sgP)
{
  if (rootSquashApplies(sgP))
    return true;
  const SharedSeg *segP = kSharedSeg();
  return segP != nullptr && segP->enableUIDremap != 0 && remappingDomain(sgP) != nullptr;
}
