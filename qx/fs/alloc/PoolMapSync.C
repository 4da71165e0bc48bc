// A pool map's periodic sync and its ring of per-period samples
// (SGAllocMap.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

enum HistCount
{
  hOwned,
  hOwnedFree,
  hActive,
  hLocalActive,
  hLocalAlloc,
  hLocalDealloc,
  hLocalExtern,
  hViaActive,
  hViaExcl,
  hViaAlloc,
  hViaDealloc,
  hRemote,
  hRemoteActive,
  hRemoteValid,
  hRemoteInvalid,
  hRemoteFailed,
  hReqs,
  hRel,
  hRev,
  hQFree,
  hQRemote,
};

AMRealTime timeOfDay()
{
  HiResTime now;
  return kxGetTimeOfDay(&now) == 0 ? static_cast<AMRealTime>(now.tv_sec) : 0;
}

}  // namespace

// Records the lists in the current entry and opens the next one now.
void SGAllocMap::closeHistEntry()
{
  HistEntry &cur = hist[histIndex];
  cur.counts[hOwned] = ownedRegions.nRegions;
  cur.counts[hOwnedFree] = freeRegions.nRegions;
  cur.counts[hActive] = regionsActive;
  cur.counts[hRemote] = remoteRegions.nRegions;
  regionsActive = 0;
  histIndex = (histIndex + 1) % HistEntries;
  hist[histIndex] = HistEntry();
  hist[histIndex].stamp = timeOfDay();
}

void SGAllocMap::resetHist()
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "allocMutex.isLockedByCaller()");
  for (HistEntry &e : hist)
    e = HistEntry();
  histIndex = 0;
  closeHistEntry();
}

Errno SGAllocMap::sync(int flags)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  allocMutex.acquire();
  closeHistEntry();
  allocMutex.release();

  Errno err = flushDeallocQueue(flags);

  allocMutex.acquire();
  if (maxRegionsForAlloc < MaxAllocRegions)
    maxRegionsForAlloc = MaxAllocRegions;
  for (auto &c : allocCursors)
    if (c != nullptr)
      c->allocShipNode = NodeAddr();
  allocMutex.release();
  return err;
}

void SGAllocMap::displayHist() const
{
  const char *poolNm = poolName();
  dprintf("\nSpace allocation histogram for %s poolId %d '%s':\n", sgP != nullptr ? sgP->getName() : "", poolId,
          poolNm);
  for (int k = 0; k < HistEntries; k++)
  {
    const HistEntry &e = hist[(histIndex - k + HistEntries) % HistEntries];
    if (e.stamp == 0)
      continue;
    const int32_t *c = e.counts;
    char t[64];
    dprintf("  %s nReg owned %d w/free %d active %d\n", printAMRealTime(e.stamp, t, sizeof t), c[hOwned],
            c[hOwnedFree], c[hActive]);
    dprintf("      nRemote %d active %d valid %d invalid %d failed %d\n", c[hRemote], c[hRemoteActive],
            c[hRemoteValid], c[hRemoteInvalid], c[hRemoteFailed]);
    dprintf("      nLocal active %d alloc %d dealloc %d extern %d\n", c[hLocalActive], c[hLocalAlloc],
            c[hLocalDealloc], c[hLocalExtern]);
    dprintf("      nLocal via remote active %d excl %d alloc %x deal %d\n", c[hViaActive], c[hViaExcl],
            static_cast<unsigned>(c[hViaAlloc]), c[hViaDealloc]);
    dprintf("      nReqs %d rel %d rev %d qFre %d qRem %d\n", c[hReqs], c[hRel], c[hRev], c[hQFree], c[hQRemote]);
  }
  dprintf("\n");
}
