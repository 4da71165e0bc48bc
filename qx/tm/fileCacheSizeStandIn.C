// STAND-IN (see fileCacheSizeStandIn.h).
#include "qx/tm/fileCacheSizeStandIn.h"

#include <mutex>

#include "qx/tm/TokenClass.h"

namespace {

struct CacheShare
{
  bool used;
  DiskUID uid;
  int32_t pct;
  uint32_t activity;
};

std::mutex shareMutex;
CacheShare shares[TC_TABLE_SLOTS];

bool sameUid(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

bool hasDomain(const DiskUID &uid)
{
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return false;
  tcReleaseSlot(tcP);
  return true;
}

}  // namespace

Errno GlobalFS::changeMaxFilesToCache(int pct, const DiskUID &uid, actEntry *aP)
{
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return E_NOENT;
  tcReleaseSlot(tcP);
  if (pct < 10)
    pct = 10;
  if (pct > 100)
    pct = 100;
  std::lock_guard<std::mutex> g(shareMutex);
  CacheShare *sP = nullptr;
  for (CacheShare &s : shares)
  {
    if (s.used && !hasDomain(s.uid))
      s.used = false;  // that file system is gone from this node
    if (s.used && sameUid(s.uid, uid))
      sP = &s;
  }
  for (int i = 0; sP == nullptr && i < TC_TABLE_SLOTS; i++)
    if (!shares[i].used)
    {
      sP = &shares[i];
      *sP = CacheShare{true, uid, 100, 0};
    }
  if (sP == nullptr)
    return E_NOMEM;
  sP->pct = pct;
  int lowest = 100;
  for (const CacheShare &s : shares)
    if (s.used && s.pct < lowest)
      lowest = s.pct;
  aP->w[0] = 0;
  aP->w[1] = sP->activity;
  aP->w[2] = static_cast<uint32_t>(lowest);
  sP->activity = 0;
  return E_OK;
}

int GlobalFS::maxFilesToCachePct(const DiskUID &uid)
{
  std::lock_guard<std::mutex> g(shareMutex);
  for (const CacheShare &s : shares)
    if (s.used && sameUid(s.uid, uid))
      return s.pct;
  return 100;
}
