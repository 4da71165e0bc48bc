// The report of in-memory allocations to an online check
// (OnlineFsckMap.h).
#include "qx/fs/alloc/OnlineFsckMap.h"

#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"

Errno updateOnlineFsckMap(StripeGroup *sgP, const fsDiskAddr &da)
{
  SGAllocSet *setP = sgP != nullptr ? sgP->allocSetP.get() : nullptr;
  if (setP == nullptr || da.isBroken())
    return E_OK;
  const int n = da.nValidDiskAddrs <= RepDiskAddr::MAX_REPLICAS ? da.nValidDiskAddrs : RepDiskAddr::MAX_REPLICAS;
  for (int i = 0; i < n; i++)
  {
    const uint32_t word = da.da[i].diskNum.get();
    const int disk = word == 0xFFFFFFFFu ? -1 : static_cast<int>(word & DA_DISK_MASK);
    (void)setP->callNotifyRtn(disk, static_cast<int64_t>(da.da[i].getSector()), da.nSubblocks);
  }
  return E_OK;
}
