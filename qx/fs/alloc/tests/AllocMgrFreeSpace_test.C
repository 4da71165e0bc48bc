// The allocation manager's free-space figures: totals that follow region
// figures and never go below 0, the records of the summary files, and the
// per-disk free-space information that scripted working nodes count.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/AllocMgrAssign.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/fs/alloc/tests/recoveryScript.h"

namespace {

// A working node's part of a collection: it takes every region the
// manager hands it for the pool and reports {10,1}, {20,2}, {30,3} on the
// three disks, a broken region for the numbers in `broken`, and -1
// subblocks on disk 1 for those in `negative`.
void countRegions(RecoveryFixture &f, const AllocRecoveryRequest &req, int n, const NodeAddr *destsP,
                  const std::set<RegionId> &broken, const std::set<RegionId> &negative = {})
{
  if (!req.working)
    return;
  f.lock();
  AllocManagerPool *p = f.am()->accessPoolById(req.poolId);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < n; i++)
  {
    AllocManagerRegion *r = nullptr;
    int first = 1;
    while (p->findRegionForFreeInfo(destsP[i], first, &r) == E_OK && r != nullptr)
    {
      first = 0;
      // Handing it out is the region request's part: back on its list.
      p->determineList(r->status, r->owner)->enqueueTail(p->regionsP, r);
      const RegionId id = p->regionIdOf(r);
      AllocFlags st;
      freeInfoPerDisk disks[3] = {{10, 1}, {20, 2}, {30, 3}};
      if (negative.count(id) != 0)
        disks[1].subblocks = -1;
      if (broken.count(id) != 0)
      {
        st.setBits(AllocFlags::Broken);
        p->updateFreeInfo(id, st, 0, 0, nullptr);
      }
      else
      {
        p->updateFreeInfo(id, st, 0, 3, disks);
      }
    }
    f.am()->removeWorkingNode(destsP[i]);
  }
  f.am()->releasePool(p);
  f.unlock();
}

struct FreeInfoAnswer
{
  Errno err = E_OK;
  AMRealTime doneTime = 0;
  int nDisks = 0;
  freeInfoPerDisk disks[8] = {};
  int32_t nBroken = 0;
  AMTime replyTime = 0;
};

FreeInfoAnswer requestFreeInfo(AllocManager *amP, int32_t poolId, int acceptCached)
{
  FreeInfoAnswer a;
  a.err = amP->requestFreeInfo(NodeAddr(3), 1, poolId, acceptCached, &a.doneTime, &a.nDisks, a.disks, 8, &a.nBroken,
                               &a.replyTime);
  return a;
}

}  // namespace

// A region's new figures move the pool's and the manager's totals by the
// difference; totals never fall below 0; a record of a missing pool or
// region changes nothing; the free-inode figure is taken once, not as 0.
TEST(AllocManagerFreeSpace, TotalsFollowTheRegionFigures)
{
  MgrFixture f;
  AllocManager *am = f.start();
  f.lock();
  AllocManagerPool *p0 = am->perPoolP[0];
  AllocManagerPool *p1 = am->perPoolP[1];
  AllocFlags st;
  struct
  {
    int32_t pool;
    RegionId reg;
    int64_t data, meta;
    int64_t wantPool0Data, wantPool0Meta, wantPool1Data, wantTotalData, wantTotalMeta;
  } cases[] = {
      {0, 2, 100, 50, 100, 50, 0, 100, 50},
      {1, 0, 30, 0, 100, 50, 30, 130, 50},
      {0, 2, 40, 10, 40, 10, 30, 70, 10},   // 60 off the pool and the manager
      {0, 10, 999, 999, 40, 10, 30, 70, 10},  // no region 10
      {5, 0, 999, 999, 40, 10, 30, 70, 10},   // no pool 5
      {2, 0, 999, 999, 40, 10, 30, 70, 10},   // pool 2 is not served
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "pool " << c.pool << " region " << c.reg << " data " << c.data);
    am->updateAllocSumRecord(c.pool, c.reg, st, c.data, c.meta);
    EXPECT_EQ(p0->freeData, c.wantPool0Data);
    EXPECT_EQ(p0->freeMeta, c.wantPool0Meta);
    EXPECT_EQ(p1->freeData, c.wantPool1Data);
    EXPECT_EQ(am->totalFreeData, c.wantTotalData);
    EXPECT_EQ(am->totalFreeMeta, c.wantTotalMeta);
  }
  EXPECT_EQ(p0->region(2)->freeData, 40);

  // Pool 1 has 30, the manager 70: 50 off clamps the pool only.
  am->updateTotalFreeSpace(p1, -50, -5);
  EXPECT_EQ(p1->freeData, 0);
  EXPECT_EQ(p1->freeMeta, 0);
  EXPECT_EQ(am->totalFreeData, 20);
  EXPECT_EQ(am->totalFreeMeta, 5);
  am->updateTotalFreeSpace(p0, -1000, -1000);
  EXPECT_EQ(am->totalFreeData, 0);
  EXPECT_EQ(p0->freeData, 0);

  am->updateInodeSumRecord(0);
  EXPECT_EQ(am->freeInodes, 0);
  am->updateInodeSumRecord(500);
  am->updateInodeSumRecord(700);
  EXPECT_EQ(am->freeInodes, 500);
  f.unlock();
}

// Inode segment reports reach the file system's table of free inodes: not
// before the file system has an inode map, a negative count refused, a
// record outside the table left out.
TEST(AllocManagerFreeSpace, InodeSegmentReportsReachTheFreeInodeTable)
{
  MgrFixture f;
  AllocManager *am = f.start();
  InodeSegmentInfo reports[3] = {{0, 0, 10, HiResTime::now()}, {1, 1, 7, HiResTime::now()}, {9, 0, 50, {}}};
  AMTime reply = 0;
  EXPECT_EQ(am->updateISegment(NodeAddr(3), 5, 2, reports, &reply), E_NOTREADY);

  FileSystem fs;
  SGInodeMap map;
  Errno err = E_INVAL;
  AllocMgrServer server(f.sg.get(), &err);
  ASSERT_EQ(err, E_OK);
  // The manager's table: 2 segments of 2 regions, 3 inodes free in each.
  ISegCount table[4] = {{3, {}}, {3, {}}, {3, {}}, {3, {}}};
  server.sisiP = table;
  server.nRows = server.nCols = 2;
  server.total_free_inodes = 12;
  map.serverP = &server;
  fs.inodeMapP = &map;
  f.sg->fsP = &fs;
  EXPECT_EQ(am->updateISegment(NodeAddr(3), 5, -1, reports, &reply), E_INVAL);
  EXPECT_EQ(am->updateISegment(NodeAddr(3), 5, 3, reports, &reply), E_OK);
  EXPECT_EQ(reply, 5);
  EXPECT_EQ(server.total_free_inodes, 12 + 7 + 4);
  EXPECT_EQ(table[0].freeInodes, 10);
  EXPECT_EQ(table[3].freeInodes, 7);
  server.sisiP = nullptr;
  map.serverP = nullptr;
  f.sg->fsP = nullptr;
}

// Summary records: the first write reports the changed regions and clears
// their D, the second reports none; a negative figure is written as 0 and
// adds nothing; records stop at the pool's last region.
TEST(AllocManagerFreeSpace, SummaryRecordsReportChangedRegionsOnce)
{
  MgrFixture f;
  AllocManager *am = f.start();
  f.lock();
  AllocManagerPool *p = am->perPoolP[0];
  const int64_t data[3] = {100, -5, 7};
  for (int i = 0; i < 3; i++)
  {
    AllocManagerRegion *r = p->region(static_cast<RegionId>(i + 1));
    r->freeData = data[i];
    r->freeMeta = 2 * data[i];
    r->status.setBits(AllocFlags::SummaryDirty);
  }
  AllocSumFileRecord recs[12];
  memset(static_cast<void *>(recs), 0xAB, sizeof recs);
  int n = 0, any = 0;
  int64_t td = 0, tm = 0;
  int32_t dirty = 0;
  ASSERT_EQ(am->getAllocSumRecords(0, 0, 12, recs, &n, &td, &tm, &dirty, &any), E_OK);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(dirty, 3);
  EXPECT_EQ(any, 1);
  EXPECT_EQ(td, 107);
  EXPECT_EQ(tm, 214);
  const uint8_t want1[8] = {0, 0, 0, 0, 0, 0, 0, 100};
  EXPECT_EQ(memcmp(&recs[1].freeDataBe, want1, 8), 0) << "big-endian";
  EXPECT_EQ(LoadBe64(&recs[2].freeDataBe), 0u) << "negative written as 0";
  EXPECT_EQ(LoadBe64(&recs[2].freeMetaBe), 0u);
  EXPECT_EQ(recs[1].pad, static_cast<Pad32>(0xABABABAB)) << "left untouched";
  EXPECT_FALSE(recs[1].status.test(AllocFlags::SummaryDirty));
  EXPECT_TRUE(recs[1].status.test(AllocFlags::Failed)) << "the status word as stored";
  EXPECT_EQ(p->region(2)->freeData, -5) << "the region keeps its figure";

  ASSERT_EQ(am->getAllocSumRecords(0, 0, 12, recs, &n, &td, &tm, &dirty, &any), E_OK);
  EXPECT_EQ(dirty, 0);
  EXPECT_EQ(any, 0);
  EXPECT_EQ(td, 107);

  ASSERT_EQ(am->getAllocSumRecords(0, 8, 5, recs, &n, &td, &tm, &dirty, &any), E_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(am->getAllocSumRecords(4, 0, 5, recs, &n, &td, &tm, &dirty, &any), E_INVAL);
  f.unlock();
}

// A request for a pool id above 7, a pool without an object or a pool
// being deleted is refused with 22 after recovery.
TEST(AllocManagerFreeSpace, RequestForAnUnservedPoolIsRefused)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  f.lock();
  am->perPoolP[1]->beingDeleted = 1;
  am->perPoolP[1]->useCount++;
  f.unlock();
  for (int32_t pool : {8, 0x10000, 3, 2, 1, -1})
  {
    SCOPED_TRACE(pool);
    FreeInfoAnswer a = requestFreeInfo(am, pool, 0);
    EXPECT_EQ(a.err, E_INVAL);
    EXPECT_EQ(a.nDisks, 0);
  }
  EXPECT_EQ(f.script.count(allocMsgTypeBeginPoolRecovery, 1), 0) << "no collection asked the nodes";
  f.lock();
  am->releasePool(am->perPoolP[1]);
  f.unlock();
}

// A collection hands every region of the pool to the working node and adds
// up what it reports per disk; a broken region, or one reported with a
// negative figure, adds no figures but is counted broken.  In the same period a request that accepts cached figures is
// answered from them; one that does not starts a new collection when the
// figures are older than the request.
TEST(AllocManagerFreeSpace, CollectionAddsUpEveryRegion)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  f.script.onSend = [&](const AllocRecoveryRequest &req, int n, const NodeAddr *d, AllocRecoveryAnswer *) {
    countRegions(f, req, n, d, {4}, {7});
  };
  FreeInfoAnswer a = requestFreeInfo(am, 0, 0);
  ASSERT_EQ(a.err, E_OK);
  EXPECT_EQ(a.nDisks, 3);
  EXPECT_EQ(a.nBroken, 2);
  EXPECT_EQ(a.disks[0].fullblocks, 80);
  EXPECT_EQ(a.disks[0].subblocks, 8);
  EXPECT_EQ(a.disks[2].fullblocks, 240);
  EXPECT_EQ(a.doneTime, testNow);
  EXPECT_GT(a.replyTime, 0);
  EXPECT_EQ(f.script.count(allocMsgTypeBeginPoolRecovery, 1), 1);
  f.lock();
  EXPECT_EQ(am->perPoolP[0]->nFreeInfoMissing, 0);
  EXPECT_EQ(am->cursors.freeInfoWorkingNodes, 0);
  f.unlock();

  testNow += 5;
  a = requestFreeInfo(am, 0, 1);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(a.disks[1].fullblocks, 160);
  EXPECT_EQ(f.script.count(allocMsgTypeBeginPoolRecovery, 1), 1) << "cached";

  a = requestFreeInfo(am, 0, 0);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(a.doneTime, testNow);
  EXPECT_EQ(f.script.count(allocMsgTypeBeginPoolRecovery, 1), 2) << "collected again";

  std::vector<std::string> lines = dumpLines([&] { am->display(1); });
  bool found = false;
  for (auto &l : lines)
    found = found || l == "    disk 1 fullblocks 160 subblocks 16\n";
  EXPECT_TRUE(found) << "the dump shows the completed figures";
}

// Two requests at once: the second waits for the first's collection and
// answers from it, since it completed after the second began.
TEST(AllocManagerFreeSpace, ConcurrentRequestAnswersFromTheFirst)
{
  static RecoveryFixture *fP;
  static FreeInfoAnswer answers[2];
  static std::atomic<int> done;
  RecoveryFixture f;
  fP = &f;
  done = 0;
  f.start();
  f.script.onSend = [&](const AllocRecoveryRequest &req, int n, const NodeAddr *d, AllocRecoveryAnswer *) {
    countRegions(f, req, n, d, {});
  };
  f.closeGate(allocMsgTypeBeginPoolRecovery, 1);
  ThreadBody body = [](void *parm) {
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(parm));
    answers[i] = requestFreeInfo(fP->am(), 0, 0);
    done++;
  };
  ASSERT_NE(newThread(TestThreadName, body, reinterpret_cast<void *>(0)), nullptr);
  ASSERT_TRUE(eventually([&] { return f.script.atGate.load() == 1; }));
  ASSERT_NE(newThread(TestThreadName, body, reinterpret_cast<void *>(1)), nullptr);
  ASSERT_TRUE(eventually([&] { return f.condWaiters() == 1; })) << "the second waits";
  f.script.gateOpen = 1;
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  for (auto &a : answers)
  {
    EXPECT_EQ(a.err, E_OK);
    EXPECT_EQ(a.disks[0].fullblocks, 100);
  }
  EXPECT_EQ(f.script.count(allocMsgTypeBeginPoolRecovery, 1), 1) << "one collection";
  f.lock();
  EXPECT_EQ(f.am()->freeInfoStats.waited, 1);
  EXPECT_EQ(f.am()->freeInfoStats.collections, 1);
  EXPECT_EQ(f.am()->freeInfoStats.concurrent, 0);
  // The collection and the wait, short as they were, are timed.
  EXPECT_GT(f.am()->freeInfoStats.runTime, 0);
  EXPECT_GT(f.am()->freeInfoStats.waitTime, 0);
  f.unlock();
}

// A timer's dump line: the average of its events to the nanosecond.
TEST(AllocManagerFreeSpace, ATimersLineAveragesItsEvents)
{
  const struct
  {
    int32_t count;
    int64_t totalNs;
    const char *line;
  } cases[] = {
      {3, 3500000000, "  nFreeInfo comp 3 total 3.500000000 avg 1.166666666 last 7.000000000\n"},
      {0, 0, "  nFreeInfo comp 0 total 0.000000000 avg 0.000000000 last 7.000000000\n"},
      {4, 2000, "  nFreeInfo comp 4 total 0.000002000 avg 0.000000500 last 7.000000000\n"},
  };
  for (const auto &c : cases)
  {
    const std::vector<std::string> lines = dumpLines([&] { allocDumpTimed("comp", c.count, c.totalNs, 7); });
    ASSERT_EQ(lines.size(), 1u) << c.count;
    EXPECT_EQ(lines[0], c.line);
  }
}

// A request that accepts cached figures two periods old, while a collection
// runs that started 10 s ago after one that took 300 s, answers at once
// from the old figures.
TEST(AllocManagerFreeSpace, OldFiguresBeatALongWait)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  f.script.onSend = [&](const AllocRecoveryRequest &req, int n, const NodeAddr *d, AllocRecoveryAnswer *) {
    countRegions(f, req, n, d, {});
  };
  FreeInfoAnswer a = requestFreeInfo(am, 0, 0);
  ASSERT_EQ(a.err, E_OK);
  f.lock();
  am->freeInfoDoneStart = am->freeInfoDoneTime - 300;
  am->syncPeriod += 2;
  am->freeInfoRunning = 1;
  am->freeInfoStart = testNow + 100;
  f.unlock();
  testNow += 110;
  a = requestFreeInfo(am, 0, 1);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(a.disks[0].fullblocks, 100);
  EXPECT_EQ(a.doneTime, testNow - 110);
  f.lock();
  EXPECT_EQ(am->freeInfoStats.cachedByTime, 1);
  am->freeInfoRunning = 0;
  f.unlock();
}

// Waiting for a summary file: refused on a panicked file system and by a
// terminating manager.
TEST(AllocManagerFreeSpace, SummaryAccessWaitIsRefused)
{
  MgrFixture f;
  AllocManager *am = f.start();
  Errno err;
  ASSERT_EQ(accessAllocManager(f.sg.get(), 0, &err), am) << "held across the shutdown";
  f.lock();
  f.sg->panicked = 1;
  EXPECT_EQ(am->waitAllocSumAccess(0), E_PANIC);
  f.sg->panicked = 0;
  am->shutdown();
  EXPECT_EQ(am->waitAllocSumAccess(0), E_NOT_MANAGER);
  f.unlock();
  EXPECT_EQ(destroyAllocSumFile(f.sg.get(), 0), E_NOT_MANAGER) << "no manager to reach";
  releaseAllocManager(f.sg.get(), 0);
}

// Collected figures go at the sync once they are more than four periods
// old, and at once after a configuration change; while a collection
// runs they stay.
TEST(AllocManagerFreeSpace, SyncDropsOldFigures)
{
  struct
  {
    const char *what;
    int periods;
    int changeConfig;
    int running;
    bool dropped;
  } cases[] = {
      {"four periods", 4, 0, 0, false},
      {"five periods", 5, 0, 0, true},
      {"configuration changed", 1, 1, 0, true},
      {"collection running", 5, 0, 1, false},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    RecoveryFixture f;
    AllocManager *am = f.start();
    f.script.onSend = [&](const AllocRecoveryRequest &req, int n, const NodeAddr *d, AllocRecoveryAnswer *) {
      countRegions(f, req, n, d, {});
    };
    ASSERT_EQ(requestFreeInfo(am, 0, 0).err, E_OK);
    f.lock();
    // Recovered for the configuration the figures belong to, and complete.
    am->setRecoveryState(RecoveryComplete);
    am->freeInfoRunning = c.running;
    if (c.changeConfig)
      am->freeInfoConfigNumber--;
    f.unlock();
    for (int i = 0; i < c.periods; i++)
    {
      testNow += 60;
      am->sync();
    }
    f.lock();
    EXPECT_EQ(am->freeInfoDoneP == nullptr, c.dropped);
    EXPECT_EQ(am->perPoolP[0]->freeInfoDoneP == nullptr, c.dropped);
    am->freeInfoRunning = 0;
    f.unlock();
  }
}

// What a working node is handed: its own region first (marked Q), a
// broken one (B cleared) and the unowned ones, never another owner's;
// once only regions of an owner that does not count are missing, the
// node's first ask is answered E_AGAIN and a revoke is due.
TEST(AllocManagerFreeSpace, WorkingNodeGetsOwnUnownedAndBrokenRegions)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  const NodeAddr me(3), other(4);
  f.lock();
  ASSERT_EQ(am->recoverForRequest(me), E_OK);
  AllocManagerPool *p = am->perPoolP[0];
  ASSERT_EQ(p->updateRegionStatus(p->region(0), AllocFlags(), me), E_OK);
  ASSERT_EQ(p->updateRegionStatus(p->region(1), AllocFlags(), other), E_OK);
  AllocFlags broken;
  broken.setBits(AllocFlags::Broken);
  ASSERT_EQ(p->updateRegionStatus(p->region(2), broken, NodeAddr()), E_OK);
  f.unlock();

  std::vector<RegionId> handed;
  std::vector<Errno> firstAsks;
  f.script.onSend = [&](const AllocRecoveryRequest &req, int, const NodeAddr *, AllocRecoveryAnswer *) {
    if (!req.working)
      return;
    f.lock();
    AllocManagerRegion *r = nullptr;
    int first = 1;
    Errno err;
    while ((err = p->findRegionForFreeInfo(me, first, &r)) == E_OK && r != nullptr)
    {
      first = 0;
      const RegionId id = p->regionIdOf(r);
      handed.push_back(id);
      if (id == 0)
      {
        EXPECT_TRUE(r->status.test(AllocFlags::AlreadyOwned));
      }
      if (id == 2)
      {
        EXPECT_FALSE(r->status.test(AllocFlags::Broken));
      }
      p->determineList(r->status, r->owner)->enqueueTail(p->regionsP, r);
      const freeInfoPerDisk disks[3] = {{1, 0}, {1, 0}, {1, 0}};
      p->updateFreeInfo(id, AllocFlags(), 0, 3, disks);
    }
    if (first)
      firstAsks.push_back(err);
    if (err == E_AGAIN)
    {
      EXPECT_EQ(p->freeInfoRevokeNeeded, 1);
      // The other owner reports its region, as a revoke would make it.
      const freeInfoPerDisk disks[3] = {{5, 0}, {5, 0}, {5, 0}};
      p->updateFreeInfo(1, AllocFlags(), 0, 3, disks);
    }
    am->removeWorkingNode(me);
    f.unlock();
  };
  FreeInfoAnswer a = requestFreeInfo(am, 0, 0);
  ASSERT_EQ(a.err, E_OK);
  EXPECT_EQ(handed, (std::vector<RegionId>{0, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(firstAsks, (std::vector<Errno>{E_AGAIN}));
  EXPECT_EQ(a.disks[0].fullblocks, 14) << "nine regions of 1 and the other owner's 5";
}

// A configuration change while the nodes count ends the collection with
// E_AGAIN and leaves the previous figures in place.
TEST(AllocManagerFreeSpace, ConfigurationChangeDuringACollection)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  bool change = false;
  f.script.onSend = [&](const AllocRecoveryRequest &req, int n, const NodeAddr *d, AllocRecoveryAnswer *) {
    countRegions(f, req, n, d, {});
    if (change && req.working)
      __atomic_add_fetch(&f.sg->nDiskStatusChanges, 1, __ATOMIC_SEQ_CST);
  };
  ASSERT_EQ(requestFreeInfo(am, 0, 0).err, E_OK);
  f.lock();
  const AMRealTime before = am->freeInfoDoneTime;
  f.unlock();
  testNow += 5;
  change = true;
  FreeInfoAnswer a = requestFreeInfo(am, 0, 0);
  EXPECT_EQ(a.err, E_AGAIN);
  EXPECT_EQ(a.nDisks, 0);
  f.lock();
  EXPECT_EQ(am->freeInfoDoneTime, before);
  ASSERT_NE(am->freeInfoDoneP, nullptr);
  EXPECT_EQ(am->freeInfoDoneP[0].fullblocks, 100);
  EXPECT_EQ(am->freeInfoStats.eAgain, 1);
  EXPECT_EQ(am->perPoolP[0]->nFreeInfoEAgain, 1);
  EXPECT_EQ(am->freeInfoRunning, 0);
  f.unlock();
}

// While a pool's figures are collected, the regions handed out whose
// figures are still missing are taken back from owners that do not count
// for the collection; a region of a working node, an unowned one, one not
// handed out yet, one already reported and one being revoked stay.  An
// owner that cannot be reached is fenced and the pass goes on.
TEST(AllocManagerFreeSpace, CollectionRevokesRegionsOfOwnersThatDoNotCount)
{
  struct Remote : AllocMgrRemote
  {
    std::vector<RegionId> revoked;
    bool isNodeUp(StripeGroup *, NodeAddr) override { return true; }
    Errno revokeOwnership(StripeGroup *, NodeAddr, RegionId r, int32_t, int, AMTime) override
    {
      revoked.push_back(r);
      return r == 6 ? E_POLL_ERROR : E_OK;
    }
  } remote;
  RecoveryFixture f;
  AllocManager *am = f.start();
  setAllocMgrRemote(&remote);
  const NodeAddr working(4), idle(5), gone(6);
  f.lock();
  ASSERT_EQ(am->recoverForRequest(NodeAddr(3)), E_OK);
  AllocManagerPool *p = am->perPoolP[0];
  Errno e = E_OK;
  for (NodeAddr n : {working, idle, gone})
    ASSERT_NE(am->findOrCreateNode(n, &e), nullptr);
  am->addWorkingNode(working);
  const NodeAddr owners[8] = {NodeAddr(), idle, working, idle, idle, idle, gone, idle};
  for (RegionId r = 1; r < 8; r++)
    ASSERT_EQ(p->updateRegionStatus(p->region(r), AllocFlags(), owners[r]), E_OK);
  p->region(5)->status.setBits(AllocFlags::RevokePending);

  // Every region missing but 4 (reported), all handed out but 3.
  const int words = (p->nRegionsTotal + 31) / 32;
  p->freeInfoMissingP = new uint32_t[words];
  p->freeInfoUnassignedP = new uint32_t[words];
  memset(p->freeInfoMissingP, 0xFF, sizeof(uint32_t) * static_cast<size_t>(words));
  memset(p->freeInfoUnassignedP, 0, sizeof(uint32_t) * static_cast<size_t>(words));
  p->freeInfoMissingP[0] &= ~(1u << 4);
  p->freeInfoUnassignedP[0] |= 1u << 3;
  p->freeInfoRunning = 1;
  EXPECT_EQ(p->findRegionToRevoke(), E_OK);
  p->freeInfoRunning = 0;
  EXPECT_EQ(remote.revoked, (std::vector<RegionId>{1, 6, 7}));
  EXPECT_EQ(p->nFreeInfoRevokes, 3);  // every revoke sent
  const NodeAddr after[8] = {NodeAddr(), NodeAddr(), working, idle, idle, idle, gone, NodeAddr()};
  for (RegionId r = 0; r < 8; r++)
    EXPECT_EQ(p->region(r)->owner, after[r]) << r;
  EXPECT_TRUE(p->region(6)->status.test(AllocFlags::Failed));
  p->region(5)->status.clearBits(AllocFlags::RevokePending);
  f.unlock();
  setAllocMgrRemote(nullptr);
}

// A region whose figures no node reports (handed out, then neither counted
// nor given up) leaves the collection with no working node while a region
// is missing.  The nodes are asked again at once while figures come in,
// else only after a wait, and once no region came in for half a minute the
// collection ends with the silent region counted broken; one that answers
// late is counted as usual.
TEST(AllocManagerFreeSpace, ARegionNobodyAnswersForEndsTheCollectionAsBroken)
{
  struct
  {
    const char *name;
    int answersOnPass;  // the silent region's figures come on this pass, 0 never
    int32_t broken;
    int64_t fullblocks;
  } cases[] = {
      {"never answered", 0, 1, 90},
      {"answered on the fourth pass", 4, 0, 100},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    RecoveryFixture f;
    AllocManager *am = f.start();
    const RegionId silent = 3;
    int passes = 0;
    f.script.onSend = [&](const AllocRecoveryRequest &req, int n, const NodeAddr *d, AllocRecoveryAnswer *) {
      if (!req.working)
        return;
      passes++;
      // Twenty seconds of manager time per pass.
      testNow += 20;
      f.lock();
      AllocManagerPool *p = am->accessPoolById(req.poolId);
      ASSERT_NE(p, nullptr);
      AllocManagerRegion *r = nullptr;
      int first = 1;
      while (p->findRegionForFreeInfo(d[0], first, &r) == E_OK && r != nullptr)
      {
        first = 0;
        p->determineList(r->status, r->owner)->enqueueTail(p->regionsP, r);
        const RegionId id = p->regionIdOf(r);
        if (id == silent && passes != c.answersOnPass)
          break;  // taken, then forgotten
        freeInfoPerDisk disks[3] = {{10, 1}, {20, 2}, {30, 3}};
        p->updateFreeInfo(id, AllocFlags(), 0, 3, disks);
      }
      for (int i = 0; i < n; i++)
        am->removeWorkingNode(d[i]);
      // Without the wait the collection would ask for ever: a change of
      // the configuration ends it.
      if (passes >= 40)
        __atomic_add_fetch(&f.sg->nDiskStatusChanges, 1, __ATOMIC_SEQ_CST);
      am->releasePool(p);
      f.unlock();
    };
    FreeInfoAnswer a = requestFreeInfo(am, 0, 0);
    EXPECT_EQ(a.err, E_OK);
    EXPECT_EQ(a.nBroken, c.broken);
    EXPECT_EQ(a.disks[0].fullblocks, c.fullblocks);
    EXPECT_EQ(passes, 4) << "two passes that brought figures, one that waited, the last";
    f.lock();
    EXPECT_EQ(am->perPoolP[0]->nFreeInfoMissing, 0);
    EXPECT_EQ(am->perPoolP[0]->nFreeInfoUnanswered, c.broken);
    f.unlock();
  }
}
