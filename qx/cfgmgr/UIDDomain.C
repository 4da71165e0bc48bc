// The daemon's side of the user-id remapping caches (UIDDomain.h): making
// and ending domains, writing, removing, cleaning and growing their
// tables, and their dump.  The lookups the module shares are
// IdCacheLookups.C's.
#include "qx/cfgmgr/UIDDomain.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/classes/basic/InodeTimeValue.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const Errno E_UR_NONE = 2;
const uint32_t INITIAL_BUCKETS = 32;
const uint32_t MAX_BUCKETS = 4096;

uint32_t nowSeconds()
{
  InodeTimeValue t;
  t.now();
  return t.seconds.get();
}

uint32_t maxAge()
{
  SharedSeg *segP = shSeg();
  return segP != nullptr && segP->uidExpiration > 0 ? static_cast<uint32_t>(segP->uidExpiration) : 0;
}

// What an entry's value holds, freed with it.
void freeValue(URCacheObj *p)
{
  if (p->kind == UR_remappedUid || p->kind == UR_remappedGid || p->value == 0)
    return;
  void *v = sxPtr(p->value);
  if (p->kind == UR_credOfUserName)
    cfgFree(static_cast<URName2Cred *>(v)->namesP.get());
  cfgFree(v);
  p->value = 0;
}

void freeEntry(URCacheObj *p)
{
  freeValue(p);
  cfgFree(p);
}

// A kind-4 value: the text and the numbers.
URName2Cred *newName2Cred(const char *names, uint32_t count, const uint32_t *ids, Errno *errP)
{
  auto *recP = static_cast<URName2Cred *>(cfgAlloc(sizeof(URName2Cred) + count * sizeof(uint32_t), "name2cred", errP));
  if (recP == nullptr)
    return nullptr;
  char *text = cfgStrdup(names);
  if (text == nullptr)
  {
    cfgFree(recP);
    *errP = E_NOMEM;
    return nullptr;
  }
  recP->namesP = text;
  recP->count = count;
  memcpy(recP->ids, ids, count * sizeof(uint32_t));
  return recP;
}

// The value of a new or refreshed entry, in the segment's form.
Errno makeValue(int kind, uint32_t newId, const ext_cred_t *credP, const char *text, uint32_t count,
                const uint32_t *ids, uint32_t *valueP)
{
  Errno err = E_OK;
  void *v = nullptr;
  switch (kind)
  {
    case UR_remappedUid:
    case UR_remappedGid:
      *valueP = newId;
      return E_OK;
    case UR_credOfUid:
      v = cfgAlloc(sizeof(ext_cred_t), "ext_cred_t", &err);
      if (v != nullptr)
        memcpy(v, credP, sizeof(ext_cred_t));
      break;
    case UR_credOfUserName:
      v = newName2Cred(text, count, ids, &err);
      break;
    default:
      v = cfgStrdup(text);
      if (v == nullptr)
        err = E_NOMEM;
      break;
  }
  if (v == nullptr)
    return err;
  *valueP = sxForm(v);
  return E_OK;
}

}  // namespace

// ---- URHashTab

Errno URHashTab::init(uint32_t buckets)
{
  Errno err = E_OK;
  auto *heads = static_cast<SXPtr<URCacheObj> *>(cfgAlloc(buckets * sizeof(SXPtr<URCacheObj>), "URHashBuckets", &err));
  if (heads == nullptr)
    return err;
  bucketsP = heads;
  nBuckets = buckets;
  nEntries = 0;
  return E_OK;
}

void URHashTab::destroy()
{
  SXPtr<URCacheObj> *heads = bucketsP.get();
  for (uint32_t b = 0; heads != nullptr && b < nBuckets; b++)
    for (URCacheObj *p = heads[b].get(); p != nullptr;)
    {
      URCacheObj *nextP = p->next.get();
      freeEntry(p);
      p = nextP;
    }
  cfgFree(heads);
  bucketsP = nullptr;
  nBuckets = 0;
  nEntries = 0;
}

void URHashTab::insert(URCacheObj *p)
{
  SXPtr<URCacheObj> &head = bucketsP.get()[hash_func(p->id, nBuckets, p->kind == UR_credOfUserName ? p->nameOf() : nullptr)];
  p->next = head.get();
  head = p;
  nEntries++;
}

Errno URHashTab::remove(uint32_t id, int kind, const char *name)
{
  SXPtr<URCacheObj> *heads = bucketsP.get();
  if (heads == nullptr || nBuckets == 0)
    return E_UR_NONE;
  for (SXPtr<URCacheObj> *linkP = &heads[hash_func(id, nBuckets, name)]; !linkP->isNull(); linkP = &linkP->get()->next)
  {
    URCacheObj *p = linkP->get();
    if (!p->match(id, kind, name))
      continue;
    *linkP = p->next.get();
    nEntries--;
    freeEntry(p);
    return E_OK;
  }
  return E_UR_NONE;
}

void URHashTab::cleanCache(uint32_t age)
{
  SXPtr<URCacheObj> *heads = bucketsP.get();
  for (uint32_t b = 0; heads != nullptr && b < nBuckets; b++)
    for (SXPtr<URCacheObj> *linkP = &heads[b]; !linkP->isNull();)
    {
      URCacheObj *p = linkP->get();
      if (!p->isStale(age))
      {
        linkP = &p->next;
        continue;
      }
      *linkP = p->next.get();
      nEntries--;
      freeEntry(p);
    }
}

Errno URHashTab::rebalance()
{
  if (nBuckets == 0 || nEntries <= 2 * nBuckets || nBuckets >= MAX_BUCKETS)
    return E_OK;
  Errno err = E_OK;
  const uint32_t newCount = 2 * nBuckets;
  auto *heads = static_cast<SXPtr<URCacheObj> *>(cfgAlloc(newCount * sizeof(SXPtr<URCacheObj>), "URHashBuckets", &err));
  if (heads == nullptr)
    return err;
  SXPtr<URCacheObj> *old = bucketsP.get();
  for (uint32_t b = 0; b < nBuckets; b++)
    heads[b] = old[b].get();
  // Every entry whose bucket differs under the new count moves to the
  // head of its new bucket.
  uint32_t found = 0;
  for (uint32_t b = 0; b < nBuckets; b++)
    for (SXPtr<URCacheObj> *linkP = &heads[b]; !linkP->isNull();)
    {
      URCacheObj *p = linkP->get();
      found++;
      uint32_t to = hash_func(p->id, newCount, p->kind == UR_credOfUserName ? p->nameOf() : nullptr);
      if (to == b)
      {
        linkP = &p->next;
        continue;
      }
      *linkP = p->next.get();
      p->next = heads[to].get();
      heads[to] = p;
    }
  LOGASSERT_TEXT(found == nEntries, "found == nEntries");
  bucketsP = heads;
  nBuckets = newCount;
  cfgFree(old);
  return E_OK;
}

void URHashTab::dump(const char *what, int level) const
{
  dprintf("  %s 0x%lX nEntries %u nbuckets %u buckets 0x%lX\n", what, reinterpret_cast<unsigned long>(this), nEntries,
          nBuckets, reinterpret_cast<unsigned long>(bucketsP.get()));
  SXPtr<URCacheObj> *heads = bucketsP.get();
  if (level <= 0 || heads == nullptr)
    return;
  static const char *const forms[] = {"?", "c", "u", "g", "N", "U", "G"};
  const uint32_t age = maxAge();
  for (uint32_t b = 0; b < nBuckets; b++)
  {
    if (heads[b].isNull())
      continue;
    dprintf("   [%4u]: ", b);
    for (const URCacheObj *p = heads[b].get(); p != nullptr; p = p->next.get())
    {
      uint32_t key = p->id;
      std::string shown;
      if (p->kind == UR_credOfUid && p->value != 0)
        key = static_cast<const ext_cred_t *>(sxPtr(p->value))->uid;
      else if (p->kind == UR_credOfUserName && p->value != 0)
      {
        const auto *recP = static_cast<const URName2Cred *>(sxPtr(p->value));
        key = recP->count > 0 ? recP->ids[0] : 0;
      }
      else if ((p->kind == UR_nameOfUid || p->kind == UR_nameOfGid) && p->nameOf() != nullptr)
        shown = std::string("\"") + p->nameOf() + "\"";
      dprintf("%u:%s%s%s", key, shown.c_str(), p->kind <= UR_nameOfGid ? forms[p->kind] : "?", p->isStale(age) ? "S" : "");
      if (level > 1)
        dprintf("@%u", p->timeStamp);
      dprintf(" ");
    }
    dprintf("\n");
  }
}

// ---- UIDDomain

UIDDomain *UIDDomain::create(const char *name, bool credentials, bool stat, Errno *errP)
{
  void *mem = cfgAlloc(sizeof(UIDDomain), "UIDDomain", errP);
  if (mem == nullptr)
    return nullptr;
  auto *domP = new (mem) UIDDomain();
  Errno err = E_OK;
  if (name != nullptr && name[0] != '\0')
  {
    domP->domainName = cfgStrdup(name);
    if (domP->domainName.isNull())
      err = E_NOMEM;
  }
  if (err == E_OK && credentials)
    err = domP->credTab.init(INITIAL_BUCKETS);
  if (err == E_OK && stat)
    err = domP->idTab.init(INITIAL_BUCKETS);
  if (err != E_OK)
  {
    domP->~UIDDomain();
    cfgFree(domP);
    *errP = err;
    return nullptr;
  }
  return domP;
}

UIDDomain::~UIDDomain()
{
  LOGASSERT_TEXT(holdCount <= 1, "holdCount == 0");
  credTab.destroy();
  idTab.destroy();
  cfgFree(domainName.get());
  domainName = nullptr;
}

void UIDDomain::incUseCount()
{
  __atomic_add_fetch(&holdCount, 1, __ATOMIC_SEQ_CST);
}

void UIDDomain::EndUse(UIDDomain *domP)
{
  if (domP == nullptr)
    return;
  int32_t before = __atomic_fetch_sub(&domP->holdCount, 1, __ATOMIC_SEQ_CST);
  LOGASSERT_TEXT(before > 0, "holdCount > 0");
  if (before != 1)
    return;
  domP->~UIDDomain();
  cfgFree(domP);
}

Errno UIDDomain::cacheCred(uint32_t uid, const ext_cred_t *credP, const char *namesP, uint32_t count,
                           const uint32_t *ids)
{
  const int kind = namesP != nullptr ? UR_credOfUserName : UR_credOfUid;
  if (kind == UR_credOfUid && credP == nullptr)
    return E_INVAL;
  lock.acquireExclusive();
  Errno err = E_UR_NONE;
  if (credTab.nBuckets != 0)
  {
    uint32_t value = 0;
    err = makeValue(kind, 0, credP, namesP, count, ids, &value);
    if (err == E_OK)
    {
      URCacheObj *p = credTab.find(uid, kind, namesP);
      if (p == nullptr)
      {
        p = static_cast<URCacheObj *>(cfgAlloc(sizeof(URCacheObj), "URCacheObj", &err));
        if (p != nullptr)
        {
          p->id = kind == UR_credOfUid ? uid : 0;
          p->kind = static_cast<uint8_t>(kind);
          p->value = value;
          p->timeStamp = nowSeconds();
          credTab.insert(p);
        }
        else
        {
          URCacheObj tmp = {};
          tmp.kind = static_cast<uint8_t>(kind);
          tmp.value = value;
          freeValue(&tmp);
        }
      }
      else
      {
        freeValue(p);
        p->value = value;
        p->timeStamp = nowSeconds();
      }
    }
  }
  lock.releaseExclusive();
  return err;
}

Errno UIDDomain::cacheIDMapping(uint32_t id, uint32_t newId, const char *name, int kind)
{
  if (kind < UR_remappedUid || kind == UR_credOfUserName || kind > UR_nameOfGid)
    return E_INVAL;
  if ((kind == UR_nameOfUid || kind == UR_nameOfGid) && name == nullptr)
    return E_INVAL;
  lock.acquireExclusive();
  Errno err = E_UR_NONE;
  if (idTab.nBuckets != 0)
  {
    uint32_t value = 0;
    err = makeValue(kind, newId, nullptr, name, 0, nullptr, &value);
    URCacheObj *p = err == E_OK ? idTab.find(id, kind, nullptr) : nullptr;
    if (err == E_OK && p != nullptr)
    {
      freeValue(p);
      p->value = value;
      p->timeStamp = nowSeconds();
    }
    else if (err == E_OK)
    {
      p = static_cast<URCacheObj *>(cfgAlloc(sizeof(URCacheObj), "URCacheObj", &err));
      URCacheObj tmp = {};
      URCacheObj *into = p != nullptr ? p : &tmp;
      into->id = id;
      into->kind = static_cast<uint8_t>(kind);
      into->value = value;
      into->timeStamp = nowSeconds();
      if (p != nullptr)
        idTab.insert(p);
      else
        freeValue(&tmp);
    }
  }
  lock.releaseExclusive();
  return err;
}

Errno UIDDomain::cacheIDMappings(int nUids, int nGids, const uint32_t *uids, const uint32_t *gids, const char *names)
{
  std::string text = names != nullptr ? names : "";
  std::string user, group;
  if (nUids > 0 && nGids > 0)
  {
    size_t nl = text.find('\n');
    if (nl == std::string::npos)
      return E_INVAL;
    user = text.substr(0, nl);
    group = text.substr(nl + 1);
  }
  else if (nUids > 0)
    user = text;
  else
    group = text;
  for (std::string *s : {&user, &group})
    if (!s->empty() && s->back() == '\n')
      s->pop_back();
  // Each number asked for has a name: an empty one is a line missing.
  if ((nUids > 0 && user.empty()) || (nGids > 0 && group.empty()))
    return E_INVAL;
  Errno err = E_OK;
  if (nUids > 0)
    err = cacheIDMapping(uids[0], 0, user.c_str(), UR_nameOfUid);
  if (err == E_OK && nGids > 0)
    err = cacheIDMapping(gids[0], 0, group.c_str(), UR_nameOfGid);
  return err;
}

Errno UIDDomain::findCachedName2cred(const char *names, uint32_t *countP, uint32_t *ids, uint32_t maxIds)
{
  Errno err = lock.acquireShared();
  if (err != E_OK)
    return err;
  const URCacheObj *p = credTab.find(0, UR_credOfUserName, names);
  if (p == nullptr || p->value == 0)
    err = E_UR_NONE;
  else if (p->isStale(maxAge()))
    err = E_UR_STALE;
  else
  {
    const auto *recP = static_cast<const URName2Cred *>(sxPtr(p->value));
    *countP = recP->count < maxIds ? recP->count : maxIds;
    memcpy(ids, recP->ids, *countP * sizeof(uint32_t));
  }
  lock.releaseShared();
  return err;
}

Errno UIDDomain::findCachedIDs(int nUids, int nGids, const uint32_t *uids, const uint32_t *gids, char *out,
                               size_t outLen)
{
  // The names copied under the lock: a writer may replace them.
  Errno err = lock.acquireShared();
  if (err != E_OK)
    return err;
  const uint32_t age = maxAge();
  std::string text;
  err = E_OK;
  for (int k = 0; k < 2 && err == E_OK; k++)
  {
    if ((k == 0 ? nUids : nGids) <= 0)
      continue;
    const URCacheObj *p = idTab.find(k == 0 ? uids[0] : gids[0], k == 0 ? UR_nameOfUid : UR_nameOfGid, nullptr);
    if (p == nullptr || p->isStale(age) || p->nameOf() == nullptr)
      err = E_UR_NONE;
    else
      text += std::string(p->nameOf()) + "\n";
  }
  lock.releaseShared();
  if (err != E_OK || text.size() + 1 > outLen)
    return E_UR_NONE;
  memcpy(out, text.c_str(), text.size() + 1);
  return E_OK;
}

Errno UIDDomain::invalidateCachedMapping(uint32_t id, int kind)
{
  lock.acquireExclusive();
  Errno err = kind == UR_credOfUid ? credTab.remove(id, kind, nullptr) : idTab.remove(id, kind, nullptr);
  lock.releaseExclusive();
  return err;
}

void UIDDomain::cleanCache()
{
  const uint32_t age = maxAge();
  lock.acquireExclusive();
  credTab.cleanCache(age);
  idTab.cleanCache(age);
  lock.releaseExclusive();
}

Errno UIDDomain::rebalance()
{
  lock.acquireExclusive();
  Errno err = credTab.rebalance();
  if (err == E_OK)
    err = idTab.rebalance();
  lock.releaseExclusive();
  return err;
}

void UIDDomain::dump(int level)
{
  dprintf("  Name \"%s\"\n", domainName.isNull() ? "(NULL)" : domainName.get());
  dprintf("  hold count %d CredCacheHT 0x%lX IDCacheHT 0x%lX\n", holdCount, reinterpret_cast<unsigned long>(&credTab),
          reinterpret_cast<unsigned long>(&idTab));
  if (lock.acquireShared() != E_OK)
    return;
  credTab.dump("CredCacheHT", level);
  idTab.dump("IDCacheHT", level);
  lock.releaseShared();
}
