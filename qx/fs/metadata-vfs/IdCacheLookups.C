// Reading the user-id remapping caches (qx/cfgmgr/UIDDomain.h).  Built into
// the module as well: no C library beyond the string functions.
#include <string.h>

#include "qx/cfgmgr/UIDDomain.h"
#include "qx/classes/basic/InodeTimeValue.h"
#include "qx/fs/metadata-vfs/vfsAssert.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/SharedSeg.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kSegmentWindow.h"
#else
#include "qx/tasking/SharedSegment.h"
#endif

namespace {

const Errno E_UR_NONE = 2;
const MutexName UIDDomainMutexName = 110;     // "UID Domain Mutex"
const CondvarName UIDDomainCondName = 134;    // "UID Domain Condvar"

uint32_t nowSeconds()
{
  InodeTimeValue t;
  t.now();
  return t.seconds.get();
}

uint32_t expirationSeconds()
{
#ifdef KOVA_KERNEL
  SharedSeg *segP = kSharedSeg();
#else
  SharedSeg *segP = shSeg();
#endif
  return segP != nullptr && segP->uidExpiration > 0 ? static_cast<uint32_t>(segP->uidExpiration) : 0;
}

// The entry of a kind that is fresh enough, under the domain's lock: 0, 2
// none, 52 stale.
Errno freshEntry(const URHashTab &tab, uint32_t id, int kind, const URCacheObj **pP)
{
  const URCacheObj *p = tab.find(id, kind, nullptr);
  if (p == nullptr)
    return E_UR_NONE;
  if (p->isStale(expirationSeconds()))
    return E_UR_STALE;
  *pP = p;
  return E_OK;
}

}  // namespace

bool URCacheObj::isStale(uint32_t maxAge) const
{
  uint32_t now = nowSeconds();
  return maxAge < now && timeStamp < now - maxAge;
}

const char *URCacheObj::nameOf() const
{
  if (kind == UR_credOfUserName)
  {
    // A record whose first word is the name.
    const auto *recP = static_cast<const SXPtr<char> *>(sxPtr(value));
    return recP != nullptr && value != 0 ? recP->get() : nullptr;
  }
  if (kind == UR_nameOfUid || kind == UR_nameOfGid)
    return value != 0 ? static_cast<const char *>(sxPtr(value)) : nullptr;
  return nullptr;
}

bool URCacheObj::match(uint32_t matchId, int matchKind, const char *name) const
{
  if (kind != matchKind)
    return false;
  if (matchKind != UR_credOfUserName)
    return id == matchId;
  const char *mine = nameOf();
  return name != nullptr && mine != nullptr && strcmp(mine, name) == 0;
}

uint32_t URHashTab::hash_func(uint32_t id, uint32_t nBuckets, const char *name)
{
  if (nBuckets == 0)
    return 0;
  uint32_t sum = 0;
  if (name != nullptr)
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++)
      sum += *p;
  else
    sum = (id & 0xFF) + ((id >> 8) & 0xFF) + ((id >> 16) & 0xFF) + (id >> 24);
  return sum % nBuckets;
}

URCacheObj *URHashTab::find(uint32_t id, int kind, const char *name) const
{
  SXPtr<URCacheObj> *heads = bucketsP.get();
  if (nBuckets == 0 || heads == nullptr)
    return nullptr;
  for (URCacheObj *p = heads[hash_func(id, nBuckets, name)].get(); p != nullptr; p = p->next.get())
    if (p->match(id, kind, name))
      return p;
  return nullptr;
}

#ifndef KOVA_KERNEL
UIDDomain::UIDDomain() : lock(UIDDomainMutexName, UIDDomainCondName), credTab{0, {}, 0}, idTab{0, {}, 0} {}
#endif

Errno UIDDomain::findCachedCred(uint32_t id, void **credPP)
{
  Errno err = lock.acquireShared();
  if (err != E_OK)
    return err;
  const URCacheObj *p = nullptr;
  err = freshEntry(credTab, id, UR_credOfUid, &p);
  if (err == E_OK)
    *credPP = p->value != 0 ? sxPtr(p->value) : nullptr;
  lock.releaseShared();
  return err;
}

Errno UIDDomain::copyCachedCred(uint32_t id, ext_cred_t *outP)
{
  Errno err = lock.acquireShared();
  if (err != E_OK)
    return err;
  const URCacheObj *p = nullptr;
  err = freshEntry(credTab, id, UR_credOfUid, &p);
  if (err == E_OK && p->value == 0)
    err = E_UR_NONE;
  if (err == E_OK)
    memcpy(outP, sxPtr(p->value), sizeof *outP);
  lock.releaseShared();
  return err;
}

Errno UIDDomain::findCachedID(uint32_t id, uint32_t *newIdP, const char **namePP, int kind)
{
  if (kind == UR_remappedUid || kind == UR_remappedGid)
    VFS_ASSERT(newIdP != nullptr && namePP == nullptr, "(newid != __null) && (namePP == __null)");
  else
    VFS_ASSERT(newIdP == nullptr && namePP != nullptr, "(newid == __null) && (namePP != __null)");
  Errno err = lock.acquireShared();
  if (err != E_OK)
    return err;
  const URCacheObj *p = nullptr;
  err = freshEntry(idTab, id, kind, &p);
  if (err == E_OK && newIdP != nullptr)
    *newIdP = p->value;
  else if (err == E_OK)
    *namePP = p->nameOf();
  lock.releaseShared();
  return err;
}
