// The check's memory budget (FsckBudget.h).
#include "qx/pfsck/FsckBudget.h"

#include <algorithm>

FsckBudget::FsckBudget(int64_t freePoolBytes, int64_t fixedNeed_, int64_t minExtra_, int regionsAsked_)
  : available(std::max<int64_t>(freePoolBytes, 0) / 100 * 50), fixedNeed(fixedNeed_), minExtra(minExtra_),
    regionsAsked(regionsAsked_)
{
}

Errno FsckBudget::checkMinimum()
{
  if (fixedNeed < 0 || minExtra < 0 || getMinimumNeed() > available)
    return E_NOMEM;
  memPerPass = available - fixedNeed;
  maxBlockMapNeed = 0;
  return E_OK;
}

Errno FsckBudget::passRegions(int nRegions, int64_t bytesPerRegion, int *regionsP, bool *multiPassP)
{
  *regionsP = 0;
  *multiPassP = false;
  if (nRegions <= 0 || bytesPerRegion <= 0)
    return E_INVAL;
  int regions;
  if (regionsAsked > 0)
    regions = std::min(regionsAsked, nRegions);
  else
  {
    regions = static_cast<int>(std::min<int64_t>(memPerPass / bytesPerRegion, nRegions));
    // A pass must cover at least one region, or the check would never end.
    if (regions == 0)
      return E_NOMEM;
    *multiPassP = regions < nRegions;
  }
  *regionsP = regions;
  maxBlockMapNeed = std::max(maxBlockMapNeed, regions * bytesPerRegion);
  return E_OK;
}

Errno FsckBudget::checkAskedRegions() const
{
  return regionsAsked > 0 && maxBlockMapNeed > memPerPass ? E_NOMEM : E_OK;
}

int64_t FsckBudget::onePassNeedMB(int nRegions, int64_t bytesPerRegion) const
{
  const int64_t bytes = fixedNeed + std::max(nRegions, 0) * std::max<int64_t>(bytesPerRegion, 0);
  return (bytes + (1 << 20) - 1) >> 20;
}
