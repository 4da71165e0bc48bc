// The check object's memory budget (Fsck.h): half of the free page pool,
// the fixed caches first, the rest for one pass's block allocation map,
// which decides how many regions of each storage pool a pass covers.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/BlockSegmentCache.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckBitmap.h"
#include "qx/pfsck/FsckBudget.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/InodeSegmentCache.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// What the page pool has free: what no holder keeps from being stolen.
int64_t freePagePoolBytes()
{
  if (PagePoolP == nullptr)
    return 0;
  return static_cast<int64_t>(PagePoolP->totalPages) * 4096 - PagePoolP->nBytesNonStealable;
}

struct PoolGeometry
{
  const char *name;
  int nRegions;
  int64_t bytesPerRegion;
};

// The storage pools a pass runs over: one pool 0 of the descriptor's own
// region figures before pools existed, else every pool in use.
int poolGeometries(StripeGroup *sgP, PoolGeometry *outP, int room)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.curFmtVersion < 901)
  {
    outP[0] = {"system", d.nAllocRegions, static_cast<int64_t>(d.nSegmentsPerRegion) * d.bytesPerAllocSegment};
    return 1;
  }
  int n = 0;
  for (int i = 0; d.poolDataP != nullptr && i < d.maxSGPoolItems && n < room; i++)
  {
    const SGPoolData &p = d.poolDataP[i];
    if (p.poolStatus == PoolNotInUse)
      continue;
    outP[n++] = {p.poolNameP != nullptr ? p.poolNameP : "", p.nAllocRegions,
                 static_cast<int64_t>(p.nSegmentsPerRegion) * p.bytesPerAllocSegment};
  }
  return n;
}

}  // namespace

Errno Fsck::memoryBudget(int regionsAsked, unsigned worker, int64_t *maxBlockMapNeedP)
{
  const bool tell = !worker && sock > 0;
  const int64_t fixedNeed = FsckCache::maxCacheSize(sgP) * nThreads + InodeSegmentCache::maxCacheSize(sgP) +
                            descP->fullBlockSize + FsckBitmap::maxCacheSize(nInodes, descP->fullBlockSize);
  FsckBudget budget(freePagePoolBytes(), fixedNeed, BlockSegmentCache::minCacheSize(sgP), regionsAsked);
  const auto tooLittle = [&](int64_t needed) {
    if (tell)
      (void)rprintf(RemoteStderr, FsckMsgSet, 214,
                    "Insufficient free pagepool memory available for use by bxfsck.\nFile system check would need "
                    "a minimum available\npagepool memory of %lld bytes.  The currently available\nmemory for use "
                    "by bxfsck is %lld bytes.\n",
                    static_cast<long long>(needed), static_cast<long long>(budget.getAvailable()));
    return E_NOMEM;
  };
  if (nThreads <= 0)
    return E_INVAL;
  if (budget.checkMinimum() != E_OK)
    return tooLittle(budget.getMinimumNeed());
  memAvailPerPass = budget.getMemoryPerPass();

  PoolGeometry pools[64];
  const int nPools = poolGeometries(sgP, pools, 64);
  for (int i = 0; i < nPools; i++)
  {
    const PoolGeometry &p = pools[i];
    bool multiPass = false;
    Errno err = budget.passRegions(p.nRegions, p.bytesPerRegion, &regionsPerPass, &multiPass);
    if (err == E_INVAL)
      return err;
    // Not even one region of the pool fits a pass.
    if (err != E_OK)
      return tooLittle(fixedNeed + p.bytesPerRegion);
    if (!multiPass || multiPassAsked)
      continue;
    multiPassAsked = true;
    if (tell)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 226,
                    "Multiple passes over all inodes will be performed due to a\nshortage of available memory.  "
                    "File system check would need\na minimum available pagepool memory of %lldM bytes to perform\n"
                    "only one pass over storage pool \"%s\".\nThe currently available memory for use by bxfsck is "
                    "%lldM bytes.\n",
                    static_cast<long long>(budget.onePassNeedMB(p.nRegions, p.bytesPerRegion)), p.name,
                    static_cast<long long>(budget.availableMB()));
      if ((fsckFlags & (FsckNoChanges | FsckYesToAll)) == 0 &&
          getAnswer(FsckMsgSet, 215, "Continue with multiple passes? ") == 0)
        return E_NOMEM;
    }
  }
  if (budget.checkAskedRegions() != E_OK)
  {
    if (tell)
      (void)rprintf(RemoteStderr, FsckMsgSet, 227,
                    "Insufficient free pagepool memory available for use by bxfsck\nto process %d regions per pass. "
                    "File system check would need\na minimum available pagepool memory of %lld bytes. The memory\n"
                    "currently available for use by bxfsck is %lld bytes.\n",
                    regionsAsked, static_cast<long long>(budget.neededBytes()),
                    static_cast<long long>(budget.getAvailable()));
    return E_NOMEM;
  }
  *maxBlockMapNeedP = budget.getMaxBlockMapNeed();
  return E_OK;
}
