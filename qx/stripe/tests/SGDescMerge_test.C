// Merging a newer descriptor into a stripe group on file-backed disks:
// each newer descriptor is the stripe group's own, encoded, decoded and
// changed by hand; the merge must leave the two equal, with the Disk
// objects, snapshot files and counters in line, or refuse and keep the
// old configVersion.
#include <functional>

#include "qx/disk/Disk.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/stripe/LLFileCalls.h"
#include "qx/stripe/tests/sgDescDiskFixture.h"
#include "qx/stripe/SGFilesetCalls.h"
#include "qx/tm/TokenClass.h"

namespace {

StripeGroup *mergeSG = nullptr;
int deletedFiles = 0;
std::vector<int> cacheDrops;
std::vector<int> invalidations;

class SGDescMergeTest : public SGDescDiskTest
{
 protected:
  void SetUp() override
  {
    SGDescDiskTest::SetUp();
    deletedFiles = 0;
    cacheDrops.clear();
    invalidations.clear();
    savedKernelCalls = StripeGroup::kernelCalls;
    StripeGroup::kernelCalls.invalidateVolatileOSNodes = [](StripeGroup *, int mask) {
      invalidations.push_back(mask);
      return 0;
    };
    build({{1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}});
    mergeSG = sg;
    sgServices.getStripeGroup = [](const DiskUID &) { return mergeSG; };
    llFileCalls.deleteLLFile = [](LLOpenFile *f) {
      deletedFiles++;
      deleteRecordedLLFile(f);
    };
    sgFilesetCalls.cacheCleanup = [](StripeGroup *, int snapId) { cacheDrops.push_back(snapId); };
  }
  void TearDown() override
  {
    newer.recycle();
    if (sg != nullptr)
      for (int i = 0; i < sg->sgDesc.maxSGSnapItems && sg->sgDesc.snapDataP != nullptr; i++)
      {
        SGSnapData &s = sg->sgDesc.snapDataP[i];
        for (SXPtr<LLOpenFile> *f : {&s.snapInode0FileP, &s.filesetFileP})
          if (f->get() != nullptr)
          {
            deleteRecordedLLFile(f->get());
            *f = nullptr;
          }
      }
    StripeGroup::kernelCalls = savedKernelCalls;
    mergeSG = nullptr;
    SGDescDiskTest::TearDown();
  }

  // The stripe group's descriptor as another node would receive it.
  void copyCurrent()
  {
    newer.recycle();
    int size = sg->sgDesc.calcSize(0);
    std::vector<char> img(static_cast<size_t>(size));
    ASSERT_EQ(sg->sgDesc.writeToBuf(img.data(), size, size, 0), E_OK);
    ASSERT_EQ(newer.readFromBuf(img.data(), size, nullptr, -1, nullptr), E_OK);
  }
  Errno merge()
  {
    sg->descMutex.acquire();
    Errno err = sg->sgDesc.update(newer);
    sg->descMutex.release();
    return err;
  }
  // A snapshot record of the stripe group's table with an open inode file.
  void putSnapshot(int slot, int id)
  {
    SGSnapData &s = sg->sgDesc.snapDataP[slot];
    memset(static_cast<void *>(&s), 0, sizeof s);
    s.snapId = id;
    s.snapMountId = id;
    s.snapStatus = SnapValid;
    s.snapInodeDA.append(DiskAddr96(1, 1000 + id));
    std::string name = "snap" + std::to_string(id);
    s.snapDirNameP = StripeGroupDesc::allocSharedName(name.c_str(), 0);
    LLOpenFile *f = nullptr;
    ASSERT_EQ(openRecordedLLFile(sg, nullptr, 0, id, 512, &s.snapInodeDA, &f), E_OK);
    s.snapInode0FileP = f;
    s.snapInode0FileOpen = id;
  }

  StripeGroupDesc newer;
  SGKernelCalls savedKernelCalls{};
};

TEST_F(SGDescMergeTest, OnlyTheVersionDiffers)
{
  copyCurrent();
  newer.configVersion += 1;
  int statusChanges = sg->nDiskStatusChanges;
  int freeChanges = sg->nFreeSpaceDiskChanges;
  EXPECT_EQ(merge(), E_OK);
  EXPECT_TRUE(sg->sgDesc == newer);
  EXPECT_EQ(sg->sgDesc.configVersion, newer.configVersion);
  EXPECT_EQ(sg->nDiskStatusChanges, statusChanges);
  EXPECT_EQ(sg->nFreeSpaceDiskChanges, freeChanges);
  EXPECT_TRUE(invalidations.empty());
  // Equal versions and equal contents: nothing to do.
  EXPECT_EQ(merge(), E_OK);
}

// Newer descriptors that are refused: the version stays, so the next one
// is merged from the start.
TEST_F(SGDescMergeTest, RefusedNewerDescriptors)
{
  struct Case
  {
    const char *what;
    std::function<void(StripeGroupDesc &)> change;
    Errno want;
    bool console;
  } cases[] = {
    {"format version 904", [](StripeGroupDesc &n) { n.curFmtVersion = 904; n.qxchfsVersion++; }, 236, true},
    {"format version 4", [](StripeGroupDesc &n) { n.curFmtVersion = 4; n.qxchfsVersion++; }, 236, true},
    {"pool table resized", [](StripeGroupDesc &n) { n.maxSGPoolItems = 4; n.diskDataVersion++; }, 236, false},
    {"fewer disk slots", [](StripeGroupDesc &n) { n.nDiskDataItems = 2; n.diskDataVersion++; }, E_INVAL, false},
    {"snapshots out of order",
     [](StripeGroupDesc &n) {
       n.snapDataP[1] = n.snapDataP[0];
       n.snapDataP[1].snapDirNameP = nullptr;
       n.nSGSnapItems = 2;
       n.snapDataVersion++;
     },
     E_INVAL, false},
    // What no section carries is never merged: a difference there is
    // damage, answered and not asserted.
    {"geometry differs", [](StripeGroupDesc &n) { n.sectorSize *= 2; }, E_VALIDATE, false},
    {"equal versions, other contents",
     [](StripeGroupDesc &n) {
       n.configVersion -= 1;
       n.sumFileInode = 7;
     },
     E_VALIDATE, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    copyCurrent();
    newer.configVersion += 1;
    c.change(newer);
    int version = sg->sgDesc.configVersion;
    int fmt = sg->sgDesc.curFmtVersion;
    int pools = sg->sgDesc.maxSGPoolItems;
    Errno err = E_OK;
    std::string out = captureDump([&] { err = merge(); });
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(sg->sgDesc.configVersion, version);
    EXPECT_EQ(sg->sgDesc.curFmtVersion, fmt);
    EXPECT_EQ(sg->sgDesc.maxSGPoolItems, pools);
    EXPECT_EQ(out.find("Incompatible file system descriptor version or not formatted.") != std::string::npos,
              c.console)
      << out;
  }
}

// Sections merged and their side effects.
TEST_F(SGDescMergeTest, MergedSections)
{
  struct Case
  {
    const char *what;
    std::function<void(StripeGroupDesc &)> change;
    std::function<void(const StripeGroupDesc &)> check;
  } cases[] = {
    {"format version 903 with general settings", [](StripeGroupDesc &n) { n.curFmtVersion = 903; n.qxchfsVersion++; n.stripeMethod = 3; },
     [](const StripeGroupDesc &d) { EXPECT_EQ(d.stripeMethod, 3); }},
    {"fileset metadata file inode 0 stored as -1",
     [](StripeGroupDesc &n) { n.filesetMetadataFileInode = 0; n.qxchfsVersion++; },
     [](const StripeGroupDesc &d) { EXPECT_EQ(d.filesetMetadataFileInode, -1); }},
    {"log table", [](StripeGroupDesc &n) { n.logDataP[0].nSectors = 4096; n.logDataVersion++; },
     [](const StripeGroupDesc &d) { EXPECT_EQ(d.logDataP[0].nSectors, 4096); }},
    {"restore id", [](StripeGroupDesc &n) { n.resIdFlags = 0x111; n.resIdTime[7] = 9; },
     [](const StripeGroupDesc &d) { EXPECT_EQ(d.resIdTime[7], 9); }},
    {"migration flag", [](StripeGroupDesc &n) { n.descMigratePending = 1; },
     [](const StripeGroupDesc &d) { EXPECT_EQ(d.descMigratePending, 1); }},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    copyCurrent();
    newer.configVersion += 1;
    c.change(newer);
    EXPECT_EQ(merge(), E_OK);
    EXPECT_TRUE(sg->sgDesc == newer);
    c.check(sg->sgDesc);
  }
}

// A newer descriptor's token prefetch level chooses the token class's
// prefetch and release tables; a level outside 1 to 4 keeps them, and a
// file system without a token class has none to choose.
TEST_F(SGDescMergeTest, ANewTokenPrefetchLevelChoosesTheTokenClassTables)
{
  // Only the two table pointers are read and written.
  alignas(TokenClass) static unsigned char store[sizeof(TokenClass)];
  memset(store, 0, sizeof store);
  auto *tcP = reinterpret_cast<TokenClass *>(store);
  tcP->tcPrefetchP = &multi_req_agr;
  const struct
  {
    int level;
    opt_list *prefetch;
    req_list *release;
  } cases[] = {{1, &multi_req_none, &multi_rel}, {4, &multi_req_agr, &multi_rel}, {7, &multi_req_agr, &multi_rel},
               {2, &multi_req, &multi_rel}, {0, &multi_req, &multi_rel}};
  sg->tokenDomainP = tcP;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.level);
    copyCurrent();
    newer.configVersion += 1;
    newer.qxchfsVersion++;
    newer.tokenPrefetchLevel = c.level;
    EXPECT_EQ(merge(), E_OK);
    EXPECT_EQ(sg->sgDesc.tokenPrefetchLevel, c.level);
    EXPECT_EQ(tcP->tcPrefetchP, c.prefetch);
    EXPECT_EQ(tcP->tcReleaseP, c.release);
  }
  sg->tokenDomainP = nullptr;
  copyCurrent();
  newer.configVersion += 1;
  newer.qxchfsVersion++;
  newer.tokenPrefetchLevel = 3;
  EXPECT_EQ(merge(), E_OK);
  EXPECT_EQ(sg->sgDesc.tokenPrefetchLevel, 3);
}

// A pool's map and summary files named or taken out while the pool is
// being added or deleted come with no new diskDataVersion: they are taken
// (the other nodes refused such a descriptor as damaged and panicked).
// Any other pool change without one is still refused.
TEST_F(SGDescMergeTest, APoolBeingAddedOrDeletedTakesItsFilesWithoutANewDiskVersion)
{
  ASSERT_NE(sg->sgDesc.poolDataP, nullptr);
  ASSERT_GT(sg->sgDesc.maxSGPoolItems, 1);
  // The pool's disk (a pool without one reads as being deleted).
  sg->sgDesc.diskDataPP[4]->storagePoolId = 1;
  struct Case
  {
    const char *what;
    int32_t status;
    int32_t mapBefore, mapAfter, sumAfter;
    Errno want;
  } cases[] = {
      {"being added names its map", PoolBeingAdded, -1, 8, -1, E_OK},
      {"being added names its summary", PoolBeingAdded, 8, 8, 9, E_OK},
      {"being deleted drops its map", PoolBeingDeleted, 8, -1, -1, E_OK},
      {"valid changes its map", PoolValid, 8, 10, -1, E_VALIDATE},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    SGPoolData &p = sg->sgDesc.poolDataP[1];
    p.poolId = 1;
    if (p.poolNameP == nullptr)
      p.poolNameP = StripeGroupDesc::allocSharedName("p1", 0);
    p.poolStatus = c.status;
    p.allocMapInode = c.mapBefore;
    p.allocSumInode = -1;
    copyCurrent();
    newer.configVersion += 1;
    newer.poolDataP[1].allocMapInode = c.mapAfter;
    newer.poolDataP[1].allocSumInode = c.sumAfter;
    const int32_t disks = sg->sgDesc.diskDataVersion;
    EXPECT_EQ(merge(), c.want);
    EXPECT_EQ(sg->sgDesc.diskDataVersion, disks);
    EXPECT_EQ(sg->sgDesc.poolDataP[1].allocMapInode, c.want == E_OK ? c.mapAfter : c.mapBefore);
    if (c.want == E_OK)
    {
      EXPECT_TRUE(sg->sgDesc == newer);
    }
  }
}

// A snapshot deleted between the two descriptors has its open files
// closed and its cached filesets dropped; the others keep their files, and
// one whose inode file moved has its open file pointed at the new place.
TEST_F(SGDescMergeTest, SnapshotsKeepOrLoseTheirOpenFiles)
{
  for (int i = 0; i < sg->sgDesc.nSGSnapItems; i++)
    StripeGroupDesc::freeSharedName(sg->sgDesc.snapDataP[i].snapDirNameP);
  putSnapshot(0, 1);
  putSnapshot(1, 2);
  putSnapshot(2, 3);
  sg->sgDesc.nSGSnapItems = 3;
  sg->sgDesc.maxSGSnapId = 3;
  LLOpenFile *file1 = sg->sgDesc.snapDataP[0].snapInode0FileP.get();
  LLOpenFile *file3 = sg->sgDesc.snapDataP[2].snapInode0FileP.get();
  copyCurrent();
  // Snapshot 2 is gone; snapshot 3's inode file moved.
  StripeGroupDesc::freeSharedName(newer.snapDataP[1].snapDirNameP);
  newer.snapDataP[1] = newer.snapDataP[2];
  memset(static_cast<void *>(&newer.snapDataP[2]), 0, sizeof(SGSnapData));
  newer.nSGSnapItems = 2;
  newer.snapDataP[1].snapInodeDA = RepDiskAddr();
  newer.snapDataP[1].snapInodeDA.append(DiskAddr96(2, 5000));
  newer.snapDataP[1].snapExec = 7;
  newer.snapDataVersion++;
  newer.snaplinkAllDirs = !newer.snaplinkAllDirs;
  newer.configVersion++;

  EXPECT_EQ(merge(), E_OK);
  EXPECT_TRUE(sg->sgDesc == newer);
  ASSERT_EQ(sg->sgDesc.nSGSnapItems, 2);
  EXPECT_EQ(deletedFiles, 1);
  EXPECT_EQ(cacheDrops, std::vector<int>{2});
  EXPECT_EQ(sg->sgDesc.snapDataP[0].snapInode0FileP.get(), file1);
  EXPECT_EQ(sg->sgDesc.snapDataP[0].snapInode0FileOpen, 1);
  EXPECT_EQ(sg->sgDesc.snapDataP[1].snapInode0FileP.get(), file3);
  EXPECT_EQ(sg->sgDesc.snapDataP[1].snapInode0FileOpen, 3);
  EXPECT_EQ(sg->sgDesc.snapDataP[1].snapExec, 7);  // taken with the newer record
  EXPECT_TRUE(file3->llInode0DA == newer.snapDataP[1].snapInodeDA);
  EXPECT_STREQ(sg->sgDesc.snapDataP[1].snapDirNameP, "snap3");
  EXPECT_NE(sg->sgDesc.snapDataP[1].snapDirNameP, newer.snapDataP[1].snapDirNameP);  // a copy of its own
  EXPECT_EQ(invalidations.size(), 1u);  // the link directories, all-directories setting changed
}

// What a disk's availability and status change do to its Disk object.
TEST_F(SGDescMergeTest, DiskObjectsFollowTheirRecords)
{
  struct Case
  {
    const char *what;
    int slot;
    int oldAvail, newAvail;
    int oldStatus, newStatus;
    bool closeFirst;
    bool quiesceFirst;
    bool wantDisk, wantOnline, wantResumed;
  } cases[] = {
    {"Unavailable to Recovering, still online: I/O resumed", 1, DiskUnavailable, DiskRecovering, InUse, InUse,
     false, true, true, true, true},
    {"Unavailable to OK, closed: reopened", 1, DiskUnavailable, DiskAvailable, InUse, InUse, true, false, true,
     true, false},
    {"OK to Unavailable: closed", 2, DiskAvailable, DiskUnavailable, InUse, InUse, false, false, true, false,
     false},
    {"InUse to NotInUse: destroyed", 4, DiskAvailable, DiskAvailable, InUse, NotInUse, false, false, false, false,
     false},
    {"Suspended to InUse: kept", 3, DiskAvailable, DiskAvailable, Suspended, InUse, false, false, true, true,
     false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    if (sg == nullptr)
    {
      build({{1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}});
      mergeSG = sg;
    }
    rec(c.slot)->availability = c.oldAvail;
    rec(c.slot)->status = c.oldStatus;
    Disk *before = sg->getDisk(c.slot);
    if (c.closeFirst)
    {
      ASSERT_EQ(before->devClose(0, E_OK), E_OK);
    }
    if (c.quiesceFirst)
      before->getSched()->ioState = ioQuiescing;
    copyCurrent();
    newer.diskDataPP[c.slot]->availability = c.newAvail;
    newer.diskDataPP[c.slot]->status = c.newStatus;
    newer.diskDataVersion++;
    newer.configVersion++;
    int statusChanges = sg->nDiskStatusChanges;
    EXPECT_EQ(merge(), E_OK);
    EXPECT_TRUE(sg->sgDesc == newer);
    Disk *after = sg->getDisk(c.slot);
    EXPECT_EQ(after != nullptr, c.wantDisk);
    if (after != nullptr)
    {
      EXPECT_EQ(after, before);
      EXPECT_EQ(after->isOnline(), c.wantOnline);
      if (c.quiesceFirst)
      {
        EXPECT_EQ(after->getSched()->ioState == ioAll, c.wantResumed);
      }
    }
    EXPECT_EQ(sg->nDiskStatusChanges - statusChanges, c.oldStatus != c.newStatus ? 1 : 0);
    EXPECT_EQ(rec(c.slot)->status, c.newStatus);
    TearDown();
    SetUp();
  }
}

// A disk whose flush failed is left out of flushes while it is down; once
// the descriptor names it back in use (recovering and still open, or
// available and reopened) it is flushed anew, and no flush fails on it.
TEST_F(SGDescMergeTest, ADiskWhoseFlushFailedIsFlushedAnewOnceNamedBack)
{
  const struct
  {
    const char *what;
    int newAvail;
    bool closeFirst;
  } cases[] = {{"recovering, still open", DiskRecovering, false}, {"available, reopened", DiskAvailable, true}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    const int slot = 1;
    rec(slot)->availability = DiskUnavailable;
    Disk *d = sg->getDisk(slot);
    DiskSched *s = d->getSched();
    __atomic_store_n(&s->flushFailed, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK) << "a disk down is left out";
    if (c.closeFirst)
    {
      EXPECT_EQ(d->devClose(0, E_OK), E_IO) << "its flush at the close fails too";
    }
    copyCurrent();
    newer.diskDataPP[slot]->availability = c.newAvail;
    newer.diskDataVersion++;
    newer.configVersion++;
    EXPECT_EQ(merge(), E_OK);
    ASSERT_EQ(sg->getDisk(slot), d);
    EXPECT_TRUE(d->isOnline());
    EXPECT_EQ(__atomic_load_n(&s->flushFailed, __ATOMIC_SEQ_CST), 0);
    EXPECT_EQ(s->flushWrites(true), E_OK);
    EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    TearDown();
    SetUp();
  }
}

// Two disks added in one newer descriptor: their Disk objects are made and
// opened, and the free-space change counter rises once.
TEST_F(SGDescMergeTest, AddingTwoDisksCountsOneFreeSpaceChange)
{
  copyCurrent();  // five disks
  // This node still knows three of them.
  for (int i = 3; i < 5; i++)
  {
    dropTestDisk(sg->getDisk(i));
    sg->diskPP[i] = nullptr;
    destroyDiskData(rec(i));
    sgSharedFree(rec(i));
    sg->sgDesc.diskDataPP[i] = nullptr;
  }
  sg->sgDesc.nDiskDataItems = 3;
  ASSERT_EQ(sg->sgDesc.calcStripeGroupParms2(0), E_OK);
  newer.diskDataVersion++;
  newer.configVersion++;
  int freeChanges = sg->nFreeSpaceDiskChanges;
  EXPECT_EQ(merge(), E_OK);
  EXPECT_TRUE(sg->sgDesc == newer);
  EXPECT_EQ(sg->sgDesc.nDiskDataItems, 5);
  EXPECT_EQ(sg->nFreeSpaceDiskChanges, freeChanges + 1);
  for (int i = 3; i < 5; i++)
  {
    ASSERT_NE(sg->getDisk(i), nullptr) << i;
    EXPECT_TRUE(sg->getDisk(i)->isOnline()) << i;
  }
  EXPECT_EQ(sg->sgDesc.nDisksInUse, 5);
}

}  // namespace
