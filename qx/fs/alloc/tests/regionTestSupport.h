// A pool map with test regions for the region-list and region tests:
// regions owned by this node, bound to the map, in no list, with a valid
// summary and no free space.
#ifndef QX_FS_ALLOC_TESTS_REGIONTESTSUPPORT_H
#define QX_FS_ALLOC_TESTS_REGIONTESTSUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

// A map with n regions owned by this node, in no list, with a valid
// summary and no free space.
class Regions
{
 public:
  // The stripe group gives the map its allocation-data version (10) and
  // a current format.
  std::unique_ptr<StripeGroup> sg;
  SGAllocMap map;
  std::vector<AllocRegion> regs;

  explicit Regions(int n) : regs(static_cast<size_t>(n))
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    EXPECT_EQ(err, E_OK);
    sg->nDiskStatusChanges = 10 - sg->getAllocDataVersion(0);
    sg->sgDesc.curFmtVersion = 903;
    map.sgP = sg.get();
    map.myAddr = Me;
    map.freeListVersion = 10;
    map.maxOwnedRegions = 1000;
    map.maxRemoteRegions = 1000;
    for (int i = 0; i < n; i++)
    {
      regs[i].regNo = static_cast<RegionId>(i);
      regs[i].owner = Me;
      regs[i].amP = &map;
      regs[i].dataVersion = 10;
    }
  }
  ~Regions()
  {
    map.allocMutex.acquire();
    for (AllocRegion &r : regs)
    {
      map.removeRegionFromOwnedList(&r);
      map.removeRegionFromRemoteList(&r);
      map.removeRegionFromChangedList(&r);
      if (r.isOnDeletedList())
        map.removeRegionFromDeletedList(&r);
      r.amP = nullptr;
    }
    map.allocMutex.release();
    map.sgP = nullptr;
  }
  // A descriptor change: every summary and the free list's bookkeeping
  // go stale.
  void configurationChange() { ::configurationChange(sg.get()); }
  AllocRegion *r(int i) { return &regs[static_cast<size_t>(i)]; }
  // Sets a region's summary; the region must be off the free list.
  void summary(int i, int64_t data, int64_t meta, uint32_t dMask, uint32_t mMask, bool valid = true)
  {
    AllocRegion *p = r(i);
    p->freeDataSubblocks = data;
    p->freeMetaSubblocks = meta;
    p->dataMask.mask = dMask;
    p->metaMask.mask = mMask;
    if (valid)
      p->markDataValid(map.currentDataVersion());
    else
      p->markDataInvalid();
  }
  std::vector<int> freeOrder() const
  {
    std::vector<int> v;
    for (AllocRegion *p = map.freeRegions.headP; p != nullptr; p = p->nextFreeP.get())
      v.push_back(static_cast<int>(p->regNo));
    return v;
  }
};

class Locked
{
 public:
  explicit Locked(SGAllocMap &m) : m(m) { m.allocMutex.acquire(); }
  ~Locked() { m.allocMutex.release(); }

 private:
  SGAllocMap &m;
};

}  // namespace

#endif
