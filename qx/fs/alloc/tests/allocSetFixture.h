// The stripe group of the allocation map set's tests (SetFixture): its
// descriptor lives in the fixture, and the descriptor copies still on its
// list when it goes must be only the list's own.
#ifndef QX_FS_ALLOC_TESTS_ALLOCSETFIXTURE_H
#define QX_FS_ALLOC_TESTS_ALLOCSETFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qx/classes/basic/Bitmap.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/fs/alloc/tests/dumpLines.h"

// A stripe group with pool table slots 0 and 1 valid (they count above
// format 900) and nDisks disks, each in pool 0, InUse, holding data and
// metadata, with a share in segment 0 of each region, disk d in failure
// group d; 32 subblocks per block.
class SetFixture
{
 public:
  std::unique_ptr<StripeGroup> sg;
  std::vector<SGDiskData> disks;
  SGPoolData pools[8] = {};
  std::vector<Bitmap *> owned;

  explicit SetFixture(int nDisks = 2, int fmtVersion = 900)
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    EXPECT_EQ(err, E_OK);
    StripeGroupDesc &d = sg->sgDesc;
    d.curFmtVersion = fmtVersion;
    sg->panicked = 0;
    sg->myAddr = NodeAddr(3);
    d.nAllocRegions = 8;
    d.blockMapType = 0;
    d.nSegmentsPerRegion = 1;
    d.bytesPerAllocSegment = 4096;
    d.subblocksPerFullBlock = 32;
    d.sectorsPerSubblock = 1;
    for (int p = 0; p < 8; p++)
    {
      pools[p].poolId = p < 2 ? p : -1;
      pools[p].nAllocRegions = 8;
      pools[p].nSegmentsPerRegion = 1;
      pools[p].bytesPerAllocSegment = 4096;
      pools[p].allocMapInode = p == 0 ? 1 : 40 + p;
      pools[p].poolStatus = p < 2 ? PoolValid : PoolNotInUse;
    }
    d.poolDataP = pools;
    d.maxSGPoolItems = 8;
    disks.resize(static_cast<size_t>(nDisks));
    for (int i = 0; i < nDisks; i++)
    {
      SGDiskData &dd = disks[static_cast<size_t>(i)];
      dd.status = InUse;
      dd.holdsData = 1;
      dd.holdsMetadata = 1;
      dd.allocSegNum = 0;
      dd.allocRegionLen = 100;
      dd.allocBitsPerRegion = 4096;
      dd.nSectors = 1 << 20;
      dd.fgIndex = i;
      d.diskDataPP[i] = &dd;
    }
    d.nDiskDataItems = nDisks;
    d.nFailureGroups = nDisks;
    setPoolBitmaps();
  }
  // The pools' data and metadata bitmaps from the disks as they are now.
  void setPoolBitmaps()
  {
    StripeGroupDesc &d = sg->sgDesc;
    for (int p = 0; p < 2; p++)
    {
      pools[p].dataDisksBitmapP = bitmap();
      pools[p].metadataDisksBitmapP = bitmap();
      for (int i = 0; i < d.nDiskDataItems; i++)
        if (disks[static_cast<size_t>(i)].storagePoolId == p)
        {
          setBit(pools[p].dataDisksBitmapP, i);
          setBit(pools[p].metadataDisksBitmapP, i);
        }
    }
  }
  Bitmap *bitmap()
  {
    Bitmap *b = newBitmap(sg->sgDesc.nDiskDataItems, ZeroBit);
    owned.push_back(b);
    return b;
  }
  static void setBit(Bitmap *b, int i)
  {
    Bit old;
    EXPECT_EQ(b->setToOne(i, &old), E_OK);
  }
  // Copies on the stripe group's list.
  int nCopies() const
  {
    int n = 0;
    for (SGDescCache *c = sg->sgDescCacheListP.get(); c != nullptr; c = c->nextP)
      n++;
    return n;
  }
  ~SetFixture()
  {
    // The list's own reference on the newest copy.
    if (SGDescCache *headP = sg->sgDescCacheListP.get(); headP != nullptr && headP->useCount == 1)
      sg->releaseSGCopy(headP);
    EXPECT_EQ(nCopies(), 0) << "a copy outlived its users";
    StripeGroupDesc &d = sg->sgDesc;
    for (int i = 0; i < d.nDiskDataItems; i++)
      d.diskDataPP[i] = nullptr;
    d.nDiskDataItems = 0;
    d.poolDataP = nullptr;
    d.maxSGPoolItems = 0;
    d.nFailureGroups = 0;
    d.dataDisksBitmapP = d.metadataDisksBitmapP = nullptr;
    for (Bitmap *b : owned)
      delete b;
  }
};

#endif
