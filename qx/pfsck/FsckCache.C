// A checker thread's set of caches (FsckCache.h).
#include "qx/pfsck/FsckCache.h"

#include "qx/stripe/StripeGroup.h"

int64_t FsckCache::maxCacheSize(const StripeGroup *sgP)
{
  return 2 * IndirectCache::maxCacheSize(sgP) + BlockCompare::maxCacheSize(sgP) + InodeCache::maxCacheSize(sgP);
}

FsckCache::FsckCache(const FsckInodeFiles *filesP, StripeGroup *sgP, unsigned readOnly, unsigned compare,
                     Errno *errP)
{
  Errno err = E_OK;
  inodeCacheP = std::make_unique<InodeCache>(filesP, sgP, nullptr, readOnly, &err);
  for (int i = 0; i < 2 && err == E_OK; i++)
    indCacheP[i] = std::make_unique<IndirectCache>(sgP, inodeCacheP.get(), readOnly, &err);
  if (err == E_OK && compare != 0)
    comparerP = std::make_unique<BlockCompare>(sgP, &err);
  *errP = err;
}

void FsckCache::reinit()
{
  if (inodeCacheP != nullptr)
    inodeCacheP->reinit();
  for (auto &c : indCacheP)
    if (c != nullptr)
      c->reinit();
}
