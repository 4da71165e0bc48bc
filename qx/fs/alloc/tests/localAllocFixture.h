// A pool map of 11 regions on a stripe group of two file-backed disks
// (four blocks of 32 subblocks per disk and region, disk i in failure
// group i) with a recovery log, its regions formatted free and owned by
// nobody, and a scripted manager that hands them out in turn until
// grantLimit went out (the local allocation tests and benchmark).
#ifndef QX_FS_ALLOC_TESTS_LOCALALLOCFIXTURE_H
#define QX_FS_ALLOC_TESTS_LOCALALLOCFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

const int NRegions = 11;
const int BlocksPerDisk = 4;  // per region, 32 subblocks each
const int Block = 32;

class LocalAllocTest;
LocalAllocTest *current = nullptr;

class LocalAllocTest : public ::testing::Test
{
 public:
  LogTestDisks d;
  LogFile *lf = nullptr;
  SGAllocMap map;
  std::unique_ptr<TestRegion> regions[NRegions];
  int granted = 0;        // regions the scripted manager handed out
  int managerCalls = 0;
  int grantLimit = NRegions;
  RegionRequestSender savedHook = nullptr;
  // The log's geometry: a log file addresses every block from its inode,
  // so the inode size bounds its length (32 blocks with 512-byte inodes,
  // 160 with 2048-byte ones).
  int inodeSize = 512;
  int logBlocks = 32;
  int logBuffers = 2;
  // The two disks' files when they are made elsewhere (null: the disk
  // tests' own temporary files); removed at the end either way.
  const std::string *diskPaths = nullptr;

  void SetUp() override
  {
    d.setUp(inodeSize, 4096, 12, diskPaths);
    static bool registered = false;
    if (!registered)
    {
      registered = true;
      SGAllocSet::registerLogRecords();
      AllocSegmentClassInit();
    }
    layoutTestPool(d.sg, NRegions, 0, {BlocksPerDisk, BlocksPerDisk}, {0, 1});
    for (int i = 0; i < 2; i++)
      disk(i)->fgIndex = i;
    d.sg->sgDesc.nFailureGroups = 2;
    d.formatLog(logBlocks, {1, 2});
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7, logBuffers);
    ASSERT_NE(lf, nullptr);
    d.sg->myAddr = Me;
    ASSERT_EQ(map.openMap(d.sg, 0, lf), E_OK);
    map.maxOwnedRegions = 1000;
    for (int r = 0; r < NRegions; r++)
    {
      regions[r].reset(new TestRegion);
      TestRegion &reg = *regions[r];
      reg.pin();
      ASSERT_EQ(reg.init(&map, static_cast<RegionId>(r)), E_OK);
      for (int s = 0; s < 2; s++)
      {
        AllocSegment *segP = reg.seg(s);
        ASSERT_NE(segP, nullptr);
        ASSERT_NO_FATAL_FAILURE(freeSegment(segP, r, s));
      }
      reg.unpin();
    }
    current = this;
    savedHook = regionRequestSenderP;
    regionRequestSenderP = grantNext;
  }
  // Segment s of region r all free, its record at a sector of its own on
  // disk 1.
  static void freeSegment(AllocSegment *segP, int r, int s)
  {
    ASSERT_EQ(segP->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
    ASSERT_EQ(segP->markAllFree(), E_OK);
    segP->release();
    segP->recDA.recDA.setNULL();
    segP->recDA.recDA.append(DiskAddr96(1, static_cast<uint64_t>(1800 + 8 * (2 * r + s))));
    segP->recDA.nSectors = 0;
  }
  void TearDown() override
  {
    regionRequestSenderP = savedHook;
    current = nullptr;
    if (d.sg == nullptr)
      return;
    map.allocMutex.acquire();
    while (map.nRegionsForAlloc > 0)
    {
      AllocRegion *r = map.allocRegions[0];
      r->pin();
      map.allocMutex.release();
      r->lock(0);
      map.allocMutex.acquire();
      r->unpin(1);
      map.removeRegionFromAllocList(r, 0);
      r->unlock();
    }
    for (auto &r : regions)
      if (r != nullptr)
      {
        map.removeRegionFromOwnedList(r.get());
        map.removeRegionFromChangedList(r.get());
      }
    map.allocMutex.release();
    if (lf != nullptr)
    {
      EXPECT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    }
    for (auto &r : regions)
      if (r != nullptr)
      {
        for (int s = 0; s < r->segList.count; s++)
          if (AllocSegment *segP = r->segList.at(s))
            segP->logger.cleanup(1);
        r->retire();
        r.reset();
      }
    if (lf != nullptr)
    {
      map.lfP = nullptr;
      closeLog(d.sg, lf);
    }
    // A descriptor copy (taken by the benchmark) and the list's own
    // reference on it go before the stripe group does.
    map.releaseSGCache();
    if (SGDescCache *headP = d.sg->sgDescCacheListP.get(); headP != nullptr && headP->useCount == 1)
      d.sg->releaseSGCopy(headP);
    d.tearDown();
  }

  SGDiskData *disk(int i) { return d.sg->sgDesc.diskDataPP[i]; }

  // The scripted manager: the next region of the pool, owned here from now
  // on, handed back locked; no space once grantLimit regions went out.
  static bool grantNext(SGAllocMap *, NodeAddr, int32_t, int, int, int *nGrantedP, NodeAddr *shipToP,
                        AllocRegion **regPP, Errno *errP)
  {
    LocalAllocTest *t = current;
    t->managerCalls++;
    *nGrantedP = 0;
    *shipToP = NodeAddr();
    *regPP = nullptr;
    if (t->granted >= t->grantLimit)
    {
      *errP = E_NOSPC;
      return true;
    }
    AllocRegion *regP = t->own(t->granted++);
    regP->pin();
    regP->lock(0);
    regP->unpin();
    *nGrantedP = 1;
    *regPP = regP;
    *errP = E_OK;
    return true;
  }
  // Region r owned here (stale summary, on the free list).
  AllocRegion *own(int r)
  {
    AllocRegion *regP = regions[r].get();
    regP->owner = Me;
    map.addRegionToOwnedList(regP, 0);
    return regP;
  }
  // Region r owned and put on the alloc list.
  void onList(int r)
  {
    AllocRegion *regP = own(r);
    regP->pin();
    regP->lock(0);
    map.allocMutex.acquire();
    regP->unpin(1);
    EXPECT_EQ(map.addRegionToAllocList(regP, 0), E_OK);
    map.allocMutex.release();
    regP->unlock();
  }
  Errno local(int diskIndex, int nSub, DiskAddr96 *daP)
  {
    int64_t lsn = 0;
    map.allocMutex.acquire();
    Errno err = map.allocLocal(SGAllocMap::AccessLocalAlloc, diskIndex, nSub, 1, daP, &lsn);
    map.allocMutex.release();
    return err;
  }
  // The region and region subblock of an address.
  RegionId regionOf(const DiskAddr96 &da, int *subP = nullptr)
  {
    int pool = 0, sub = 0;
    RegionId r = NoRegion;
    EXPECT_EQ(SGAllocSet::diskSector2AllocSubblk(static_cast<int64_t>(da.getSector()), da.getDiskNum(), d.sg, &pool,
                                                 &r, &sub),
              E_OK);
    if (subP != nullptr)
      *subP = sub;
    return r;
  }
  // Frees a block allocated here.
  void free(const DiskAddr96 &da)
  {
    int sub = 0;
    RegionId r = regionOf(da, &sub);
    ASSERT_LT(r, static_cast<RegionId>(NRegions));
    TestRegion &reg = *regions[r];
    deallocFuncshipElement e{da.getDiskNum() - 1, Block, static_cast<uint32_t>(sub)};
    reg.pin();
    reg.lock(0);
    EXPECT_EQ(reg.dealloc(1, &e), E_OK);
    reg.unlock();
    reg.unpin();
  }
  // Full blocks through the replica entry point until it answers
  // otherwise: the addresses, and that answer in *lastP.
  std::vector<DiskAddr96> fill(Errno *lastP)
  {
    std::vector<DiskAddr96> got;
    for (int i = 0; i < 10 * NRegions * 2 * BlocksPerDisk; i++)
    {
      DiskAddr96 da;
      int64_t lsn = 0;
      Errno err = map.allocReplica(map.currentDataVersion(), fsDiskAddr(), -1, Block, 1, &da, &lsn);
      if (err != E_OK)
      {
        *lastP = err;
        return got;
      }
      got.push_back(da);
    }
    *lastP = E_OK;
    return got;
  }
};

}  // namespace

#endif
