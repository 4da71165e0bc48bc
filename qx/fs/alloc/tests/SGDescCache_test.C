// Read-only descriptor copies: what a copy holds of the descriptor, their
// sharing and lifetime on the stripe group's list, and a pool map's
// refresh of its copy when the set hands the map out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/tests/FailingHeap.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"

namespace {

SGDescCache *acquire(StripeGroup *sg)
{
  SGDescCache *c = nullptr;
  EXPECT_EQ(sg->acquireSGCopy(&c), E_OK);
  return c;
}

TEST(SGDescCache, CopiesAreSharedUntilTheDescriptorChangesAndLiveUntilTheirLastUser)
{
  SetFixture t(4, 1000);
  StripeGroup *sg = t.sg.get();
  SGDescCache *a = acquire(sg);
  SGDescCache *b = acquire(sg);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->useCount, 3) << "the list and two users";
  EXPECT_EQ(a->version, sg->getAllocDataVersion(0));
  EXPECT_EQ(t.nCopies(), 1);

  // A descriptor change: the next acquire builds a new copy; the old one
  // stays for its users.
  sg->nDiskStatusChanges++;
  SGDescCache *c = acquire(sg);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->useCount, 2);
  EXPECT_EQ(a->useCount, 2);
  EXPECT_EQ(t.nCopies(), 2);
  EXPECT_EQ(sg->sgDescCacheListP.get(), c);
  EXPECT_EQ(c->nextP, a);
  EXPECT_EQ(a->prevP, c);
  sg->releaseSGCopy(a);
  EXPECT_EQ(t.nCopies(), 2);
  sg->releaseSGCopy(b);
  EXPECT_EQ(t.nCopies(), 1) << "freed with its last user";
  EXPECT_EQ(c->nextP, nullptr);
  sg->releaseSGCopy(c);
}

TEST(SGDescCache, AMiddleCopyReleasedLastRelinksItsNeighbours)
{
  SetFixture t(4, 1000);
  StripeGroup *sg = t.sg.get();
  SGDescCache *oldest = acquire(sg);
  sg->nDiskSuspensions++;
  SGDescCache *middle = acquire(sg);
  sg->sgDesc.diskDataVersion++;
  SGDescCache *newest = acquire(sg);
  ASSERT_EQ(t.nCopies(), 3);
  sg->releaseSGCopy(middle);
  EXPECT_EQ(t.nCopies(), 2);
  EXPECT_EQ(sg->sgDescCacheListP.get(), newest) << "the head stays";
  EXPECT_EQ(newest->nextP, oldest);
  EXPECT_EQ(oldest->prevP, newest);
  sg->releaseSGCopy(oldest);
  EXPECT_EQ(newest->nextP, nullptr);
  EXPECT_DEATH(
    {
      newest->useCount = 0;
      sg->sgDescCacheMutex.acquire();
      sg->freeSGCopy(newest);
    },
    "useCount > 0");
  sg->releaseSGCopy(newest);
}

TEST(SGDescCache, ACopyHoldsEachPoolsDisksAndFailureGroups)
{
  struct Disk
  {
    int pool, status, fg, data, meta;
  };
  struct Case
  {
    const char *what;
    int fmtVersion;
    std::vector<Disk> disks;
    int nFailureGroups;
    int maxPools;
    // Pool 0's counts and masks, and each disk's pool-local position.
    int nFGIndexes, nDataDisks, nMetaDisks;
    uint32_t dataMask, metaMask;
    std::vector<int> poolFGIndex;
  } cases[] = {
    {"groups numbered per pool by first appearance",
     1000,
     {{0, InUse, 5, 1, 1}, {1, InUse, 2, 1, 1}, {0, InUse, 2, 1, 0}, {0, InUse, 5, 0, 1}},
     6, 8, 2, 2, 2, 0x3, 0x1, {0, 0, 1, 0}},
    {"a suspended disk is numbered but adds no bit and no count",
     1000,
     {{0, InUse, 0, 1, 1}, {0, Suspended, 1, 1, 1}, {0, BeingEmptied, 2, 1, 1}},
     3, 8, 3, 1, 1, 0x1, 0x1, {0, 1, 2}},
    {"a disk without a group keeps -1 and still counts",
     1000,
     {{0, InUse, -1, 1, 1}, {0, Replacement, 0, 1, 0}},
     1, 8, 1, 2, 1, 0x1, 0x0, {-1, 0}},
    {"an old format has only the system pool",
     900,
     {{3, InUse, 0, 1, 1}, {1, InUse, 1, 1, 1}},
     2, 1, 2, 2, 2, 0x3, 0x3, {0, 1}},
  };
  for (const Case &c : cases)
  {
    int n = static_cast<int>(c.disks.size());
    SetFixture t(n, c.fmtVersion);
    for (int i = 0; i < n; i++)
    {
      SGDiskData &dd = t.disks[static_cast<size_t>(i)];
      dd.storagePoolId = c.disks[static_cast<size_t>(i)].pool;
      dd.status = c.disks[static_cast<size_t>(i)].status;
      dd.fgIndex = c.disks[static_cast<size_t>(i)].fg;
      dd.holdsData = static_cast<int16_t>(c.disks[static_cast<size_t>(i)].data);
      dd.holdsMetadata = static_cast<int16_t>(c.disks[static_cast<size_t>(i)].meta);
    }
    StripeGroupDesc &d = t.sg->sgDesc;
    d.nFailureGroups = c.nFailureGroups;
    t.pools[0].nDataFGs = 7;
    t.pools[0].nMetadataFGs = 6;
    d.nDataFailureGroups = 3;
    d.nMetadataFailureGroups = 4;
    t.setPoolBitmaps();
    if (c.fmtVersion <= 900)
    {
      d.dataDisksBitmapP = t.bitmap();
      d.metadataDisksBitmapP = t.bitmap();
      for (int i = 0; i < n; i++)
        SetFixture::setBit(d.dataDisksBitmapP, i);
    }
    SGDescCache *cp = acquire(t.sg.get());
    ASSERT_NE(cp, nullptr) << c.what;
    EXPECT_EQ(cp->maxPools, c.maxPools) << c.what;
    EXPECT_EQ(cp->nDisks, n) << c.what;
    EXPECT_EQ(cp->nFGIndexes[0], c.nFGIndexes) << c.what;
    EXPECT_EQ(cp->nDataDisks[0], c.nDataDisks) << c.what;
    EXPECT_EQ(cp->nMetaDisks[0], c.nMetaDisks) << c.what;
    EXPECT_EQ(cp->dataFGMask[0].mask, c.dataMask) << c.what;
    EXPECT_EQ(cp->metaFGMask[0].mask, c.metaMask) << c.what;
    for (int i = 0; i < n; i++)
    {
      EXPECT_EQ(cp->poolFGIndex[i], c.poolFGIndex[static_cast<size_t>(i)]) << c.what << " disk " << i;
      EXPECT_EQ(cp->getFailureGroupIndex(i), c.disks[static_cast<size_t>(i)].fg) << c.what;
    }
    if (c.fmtVersion <= 900)
    {
      // The file system's own bitmaps and group counts.
      EXPECT_EQ(cp->dataDisks[0]->numberOfOnes, n);
      EXPECT_EQ(cp->metaDisks[0]->numberOfOnes, 0);
      EXPECT_EQ(cp->allocDisks[0]->numberOfOnes, n);
      EXPECT_EQ(cp->nDataFGs[0], 3);
      EXPECT_EQ(cp->nMetaFGs[0], 4);
      EXPECT_EQ(cp->dataDisks[1], nullptr);
    }
    else
    {
      EXPECT_EQ(cp->nDataFGs[0], 7);
      EXPECT_EQ(cp->nMetaFGs[0], 6);
    }
    // Slots without a valid pool have nothing.
    for (int s = 2; s < 8; s++)
    {
      EXPECT_EQ(cp->dataDisks[s], nullptr);
      EXPECT_EQ(cp->nDataDisks[s] + cp->nFGIndexes[s] + cp->nDataFGs[s], 0);
      EXPECT_EQ(cp->dataFGMask[s].mask | cp->metaFGMask[s].mask, 0u);
    }
    t.sg->releaseSGCopy(cp);
  }
}

TEST(SGDescCache, APoolOfMoreThan32GroupsFoldsOntoTheMask)
{
  SetFixture t(34, 1000);
  // Pool 1's entry is not in use: the slot stays empty.
  t.pools[1].poolStatus = PoolNotInUse;
  SGDescCache *cp = acquire(t.sg.get());
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->nFGIndexes[0], 34);
  EXPECT_EQ(cp->poolFGIndex[33], 33);
  EXPECT_EQ(AllocMask::getFGIndex(cp, 0, 32), 0);
  EXPECT_EQ(AllocMask::getFGIndex(cp, 0, 33), 1);
  EXPECT_EQ(cp->dataFGMask[0].mask, 0xFFFFFFFFu);
  EXPECT_EQ(cp->nDataDisks[0], 34);
  EXPECT_EQ(cp->dataDisks[1], nullptr);
  // The live status decides availability, not the copy.
  t.disks[33].status = Suspended;
  EXPECT_EQ(AllocMask::getFGIndex(cp, 0, 33), -1);
  t.sg->releaseSGCopy(cp);
}

// A descriptor read damaged names more groups than it counts: no copy is
// made and nothing is left on the list.
TEST(SGDescCache, MoreGroupsThanTheDescriptorCountsAreRefused)
{
  SetFixture t(4, 1000);
  StripeGroup *sg = t.sg.get();
  sg->sgDesc.nFailureGroups = 2;
  SGDescCache *c = reinterpret_cast<SGDescCache *>(1);
  EXPECT_EQ(sg->acquireSGCopy(&c), E_INVAL);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(t.nCopies(), 0);
}

TEST(SGDescCache, NoMemoryLeavesTheListAndTheHeldCopyAlone)
{
  SetFixture t(4, 1000);
  StripeGroup *sg = t.sg.get();
  SGDescCache *a = acquire(sg);
  sg->nDiskStatusChanges++;
  failHeapAfter(0);
  SGDescCache *c = reinterpret_cast<SGDescCache *>(1);
  Errno err = sg->acquireSGCopy(&c);
  failHeapAfter(-1);
  EXPECT_EQ(err, E_NOMEM);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(t.nCopies(), 1);
  EXPECT_EQ(sg->sgDescCacheListP.get(), a);
  EXPECT_EQ(a->useCount, 2);
  sg->releaseSGCopy(a);
}


TEST(SGDescCache, TheDumpShowsEachCopy)
{
  SetFixture t(2, 1000);
  t.disks[1].storagePoolId = 1;
  t.setPoolBitmaps();
  StripeGroup *sg = t.sg.get();
  SGDescCache *a = acquire(sg);
  sg->nDiskStatusChanges++;
  std::vector<std::string> lines = dumpLines([sg] { sg->displaySGCopies(); });
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  Read-only copies of stripe group fs1:\n");
  char head[128];
  snprintf(head, sizeof head, "  sgCacheP 0x%lX valid 0 vers %d use 2 nDisks 2 maxPools 8 nFGs 2\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)), a->version);
  EXPECT_EQ(lines[1], head);
  EXPECT_EQ(lines[2], "    diskFGIndex[0] 0 1\n");
  EXPECT_EQ(lines[3], "    poolFGIndex[0] 0 0\n");
  std::string all;
  for (const std::string &l : lines)
    all += l;
  EXPECT_NE(all.find("    pool[0]: nDisks 1 1 nFGs 1 0 0 masks 0x00000001 0x00000001\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    pool[1]: nDisks 1 1 nFGs 1 0 0 masks 0x00000001 0x00000001\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    failGrp[1]: "), std::string::npos) << all;
  sg->releaseSGCopy(a);
}

// ---- The copy of a map handed out by its set

TEST(SGDescCache, AMapHandedOutAfterADescriptorChangeRefreshesItsCopyOnce)
{
  SetFixture t(4, 1000);
  StripeGroup *sg = t.sg.get();
  SGAllocSet set(sg);
  ASSERT_EQ(set.openAllocMap(0, nullptr), E_OK);
  Errno err = E_OK;
  SGAllocMap *m = set.accessAllocMapByIndex(0, fShared, &err);
  ASSERT_NE(m, nullptr);
  SGDescCache *first = m->sgCacheP;
  ASSERT_NE(first, nullptr);
  int32_t mapVersion = m->currentDataVersion();
  set.releaseAllocMap(m);

  sg->nDiskStatusChanges++;
  for (int k = 0; k < 2; k++)
  {
    m = set.accessAllocMapByIndex(0, fShared, &err);
    ASSERT_NE(m, nullptr);
    set.releaseAllocMap(m);
  }
  EXPECT_NE(m->sgCacheP, first);
  EXPECT_EQ(m->sgCacheP->version, sg->getAllocDataVersion(0));
  EXPECT_EQ(t.nCopies(), 1) << "the old copy went with its only user";
  EXPECT_EQ(m->currentDataVersion(), mapVersion + 1) << "the map's derived data turned stale once";

  // A refresh that fails hands out no map and keeps none in use.
  sg->nDiskStatusChanges++;
  failHeapAfter(0);
  m = set.accessAllocMapByIndex(0, fShared, &err);
  failHeapAfter(-1);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(err, E_NOMEM);
  EXPECT_EQ(set.poolAccess[0].sharedInUse, 0);
  m = set.accessAllocMapByIndex(0, fShared, &err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->sgCacheP->version, sg->getAllocDataVersion(0));
  set.releaseAllocMap(m);
}

}  // namespace
