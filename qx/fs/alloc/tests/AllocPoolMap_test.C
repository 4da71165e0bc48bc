// A pool map built from a descriptor: its layout, the checks of its two
// allocation entry points, its cursors and its queue of deferred frees.
// Shipping is answered by the script of scriptedShipping.h; the map
// belongs to no allocation set, so the manager is never reached (46).
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/scriptedShipping.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "tests/support/Eventually.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

const ThreadName TestThreadName = 113;  // "Test thread"

struct DiskSpec
{
  int status;
  int pool;
  int data, meta;
  int fg;
  int seg;  // -1: no share
};

// A stripe group of the given disks (512-byte sectors, 1 sector per
// subblock, disk i has 1000 * (i + 1) sectors) and a map of one pool.
class PoolMap
{
 public:
  std::unique_ptr<StripeGroup> sg;
  std::vector<SGDiskData> disks;
  SGPoolData pools[8] = {};
  SGAllocMap map;

  PoolMap(const std::vector<DiskSpec> &specs, int fmtVersion = 900, int nSegsPerRegion = 2)
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    EXPECT_EQ(err, E_OK);
    sg->panicked = 0;
    sg->myAddr = Me;
    StripeGroupDesc &d = sg->sgDesc;
    d.curFmtVersion = fmtVersion;
    d.nAllocRegions = 4;
    d.nSegmentsPerRegion = nSegsPerRegion;
    d.bytesPerAllocSegment = 4096;
    d.blockMapType = 0;
    d.subblocksPerFullBlock = 32;
    d.sectorsPerSubblock = 1;
    for (int p = 0; p < 8; p++)
    {
      pools[p] = SGPoolData{};
      pools[p].poolId = p < 2 ? p : -1;
      pools[p].nAllocRegions = 4;
      pools[p].nSegmentsPerRegion = nSegsPerRegion;
      pools[p].bytesPerAllocSegment = 4096;
      pools[p].allocMapInode = p == 0 ? 1 : 40 + p;
      pools[p].poolStatus = 1;
    }
    d.poolDataP = pools;
    d.maxSGPoolItems = 8;
    disks.resize(specs.size());
    for (size_t i = 0; i < specs.size(); i++)
    {
      SGDiskData &dd = disks[i];
      dd = SGDiskData{};
      dd.status = specs[i].status;
      dd.storagePoolId = specs[i].pool;
      dd.holdsData = static_cast<int16_t>(specs[i].data);
      dd.holdsMetadata = static_cast<int16_t>(specs[i].meta);
      dd.fgIndex = specs[i].fg;
      dd.allocSegNum = static_cast<uint32_t>(specs[i].seg);
      dd.allocRegionLen = specs[i].seg >= 0 ? 100 : 0;
      dd.nSectors = 1000 * static_cast<int64_t>(i + 1);
      d.diskDataPP[i] = &dd;
    }
    d.nDiskDataItems = static_cast<int>(specs.size());
    resetScriptedShipping();
  }
  ~PoolMap()
  {
    StripeGroupDesc &d = sg->sgDesc;
    for (int i = 0; i < d.nDiskDataItems; i++)
      d.diskDataPP[i] = nullptr;
    d.nDiskDataItems = 0;
    d.poolDataP = nullptr;
    d.maxSGPoolItems = 0;
  }
  Errno open(int pool = 0) { return map.openMap(sg.get(), pool, nullptr); }
};

// Pool 0: two data disks in two groups, a suspended data disk, a
// metadata-only disk and one that holds neither.
const std::vector<DiskSpec> FiveDisks = {
  {InUse, 0, 1, 0, 0, 0}, {InUse, 0, 1, 0, 1, 0}, {Suspended, 0, 1, 0, 0, 1},
  {InUse, 0, 0, 1, 0, 1}, {InUse, 0, 0, 0, 1, 1},
};

fsDiskAddr replicasOn(std::initializer_list<int> diskNums)
{
  fsDiskAddr a;
  for (int n : diskNums)
    a.append(DiskAddr96(static_cast<uint32_t>(n), 64));
  a.nSubblocks = 1;
  return a;
}

// ---- Construction

TEST(AllocPoolMapTest, AllocationMapFileInodeByVersionAndPool)
{
  PoolMap t({{InUse, 0, 1, 1, 0, 0}}, 1000);
  StripeGroupDesc &d = t.sg->sgDesc;
  struct
  {
    int version, pool, ino;
  } cases[] = {{900, 0, 1}, {1000, 0, 1}, {1000, 1, 41}};
  for (auto &c : cases)
  {
    d.curFmtVersion = c.version;
    EXPECT_EQ(SGAllocMap::allocMapFileInode(d, c.pool), c.ino) << c.version << " pool " << c.pool;
  }
  d.curFmtVersion = 900;
  EXPECT_DEATH(SGAllocMap::allocMapFileInode(d, 1), "ino != \\(\\(InodeNumber\\)-1\\)");
}

TEST(AllocPoolMapTest, DiskSubblocksCountOnlyDisksWithAShareInThePool)
{
  PoolMap t({{InUse, 0, 1, 1, 0, 0},
             {InUse, 0, 1, 1, 0, -1},
             {InUse, 1, 1, 1, 0, 0},
             {NotInUse, 0, 1, 1, 0, 0},
             {ReferencesBeingRemoved, 0, 1, 1, 0, 0},
             {BeingFormatted, 0, 1, 1, 0, 0},
             {BeingDeleted, 0, 1, 1, 0, 0}},
            1000);
  ASSERT_EQ(t.open(), E_OK);
  const int64_t want[] = {1000, 0, 0, 0, 0, 0, 7000};
  ASSERT_EQ(t.map.nDiskSubblocks, 7);
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(t.map.diskSubblocks[i], want[i]) << "disk " << i;
  EXPECT_EQ(t.map.nRegions, 4);
}

TEST(AllocPoolMapTest, DiskBeingAddedCountsInSegmentsOnlyAfterReinitialisation)
{
  PoolMap t({{InUse, 0, 1, 1, 0, 0}, {BeingAdded, 0, 1, 1, 1, 1}});
  ASSERT_EQ(t.open(), E_OK);
  EXPECT_EQ(t.map.nSegments, 1);
  ASSERT_EQ(t.map.init(0), E_OK);
  EXPECT_EQ(t.map.nSegments, 2);
}

// ---- Entry points

TEST(AllocPoolMapTest, EntryPointChecks)
{
  PoolMap t(FiveDisks);
  ASSERT_EQ(t.open(), E_OK);
  // The local path finds no region and asks a manager the map has none of.
  const Errno NoManager = E_NOTREADY;
  const int V = t.map.currentDataVersion();
  struct Case
  {
    const char *what;
    bool restricted;
    int version;
    std::initializer_list<int> replicas;  // disk numbers
    int disk;
    unsigned kind;
    Errno want;
    int localCalls;      // cursors the local path opened
    unsigned localKind;  // the kind of a replica's cursor (2: not looked at)
  } cases[] = {
    {"replicas on both data groups", false, V, {1, 2}, -1, 1, E_NOSPC, 0, 2},
    {"the same with a stale copy", false, V - 1, {1, 2}, -1, 1, E_CONFIGCHANGE, 0, 2},
    {"a replica on a suspended disk does not count", false, V, {1, 3}, -1, 1, NoManager, 1, 1},
    {"a replica naming no disk does not count", false, V, {1, 99}, -1, 1, NoManager, 1, 1},
    {"suspended preferred disk", false, V, {}, 2, 1, E_CONFIGCHANGE, 0, 2},
    {"one metadata disk, one metadata replica", false, V, {4}, -1, 0, E_NOSPC, 0, 2},
    {"a metadata replica", false, V, {}, -1, 0, NoManager, 1, 0},
    {"restricted on a metadata-only disk", true, V, {}, 3, 1, NoManager, 1, 2},
    {"restricted on a data disk", true, V, {}, 0, 0, NoManager, 1, 2},
    {"restricted on a disk holding neither", true, V, {}, 4, 1, E_CONFIGCHANGE, 0, 2},
    {"restricted on a suspended disk", true, V, {}, 2, 1, E_CONFIGCHANGE, 0, 2},
    {"restricted with a stale copy", true, V + 1, {}, 0, 1, E_CONFIGCHANGE, 0, 2},
  };
  for (const Case &c : cases)
  {
    DiskAddr96 da(7, 7);
    int64_t lsn = 0;
    int opens = t.map.cursorStats.openReqs;
    Errno err = c.restricted ? t.map.allocRestricted(c.version, c.disk, 4, c.kind, &da, &lsn)
                             : t.map.allocReplica(c.version, replicasOn(c.replicas), c.disk, 4, c.kind, &da, &lsn);
    EXPECT_EQ(err, c.want) << c.what;
    EXPECT_EQ(t.map.cursorStats.openReqs - opens, c.localCalls) << c.what;
    if (c.localCalls > 0)
    {
      // The cursor used last: bound to the restricted disk, or of the
      // replica's kind.
      const AllocCursor *last = nullptr;
      for (const auto &cp : t.map.allocCursors)
        if (last == nullptr || cp->activeTime > last->activeTime)
          last = cp.get();
      EXPECT_EQ(last->disk, c.restricted ? c.disk : -1) << c.what;
      if (c.localKind != 2)
      {
        EXPECT_EQ(last->isData, c.localKind) << c.what;
      }
      EXPECT_EQ(last->inUseCount, 0) << c.what << ": the entry point closes its cursor";
    }
    if (c.restricted || c.localCalls > 0)
    {
      EXPECT_TRUE(da == *DiskAddr96::invalidDiskAddrP) << c.what;
    }
  }
  DiskAddr96 da;
  int64_t lsn;
  // A disk index outside the table may come from an address read from
  // disk: refused with 22, nothing placed.
  EXPECT_EQ(t.map.allocRestricted(V, 5, 1, 1, &da, &lsn), E_INVAL);
  EXPECT_TRUE(da == *DiskAddr96::invalidDiskAddrP);
  EXPECT_EQ(t.map.allocReplica(V, replicasOn({}), 5, 1, 1, &da, &lsn), E_INVAL);
  EXPECT_TRUE(da == *DiskAddr96::invalidDiskAddrP);
  EXPECT_EQ(t.map.replicaStats.noSpace, 2);
  EXPECT_EQ(t.map.replicaStats.inProgress, 0);
  EXPECT_EQ(t.map.restrictedStats.calls, 6);
  EXPECT_EQ(t.map.restrictedStats.inProgress, 0);
  EXPECT_EQ(t.map.nCursorsActive, 0);
}

TEST(AllocPoolMapTest, OnlineCheckIsToldOfBlocksInItsRegions)
{
  PoolMap t(FiveDisks);
  ASSERT_EQ(t.open(), E_OK);
  static std::vector<int> calls;  // node is Other, disk, region, subblock, n
  calls.clear();
  AllocCheckRtn rtn = [](NodeAddr node, StripeGroup *, int disk, RegionId r, int sub, int n) {
    calls = {node == Other ? 1 : 0, disk, static_cast<int>(r), sub, n};
    return 77;
  };
  EXPECT_EQ(t.map.callNotifyRtn(1, 64, 5), 0) << "no check running";
  t.map.allocMapCheckBegin(Other, 1, 2, rtn);
  // 4 regions, 32 subblocks a block: sector 643 is in region 0, 66 in 2.
  EXPECT_EQ(t.map.callNotifyRtn(1, 643, 5), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(t.map.callNotifyRtn(1, 66, 5), 77);
  // The routine gets the disk number (index 1 is disk 2), as from an
  // allocation or a log replay.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2, 2, 5}));
  EXPECT_EQ(t.map.callNotifyRtn(40, 66, 5), 0) << "no such disk";
  t.map.allocMapCheckEnd();
  calls.clear();
  EXPECT_EQ(t.map.callNotifyRtn(1, 66, 5), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(t.map.checkLowRegNo, NoRegion);
}

#ifdef KOVA_TEST_HOOKS
// The manager answers every region request: ship to Other.
int shipAnswers = 0;
bool answerShipToOther(SGAllocMap *, NodeAddr, int32_t, int, int, int *nGrantedP, NodeAddr *shipToP,
                       AllocRegion **regPP, Errno *errP)
{
  shipAnswers++;
  *nGrantedP = 0;
  *regPP = nullptr;
  *shipToP = Other;
  *errP = E_ALLOC_SHIPPING;
  return true;
}

// An allocation the manager sends elsewhere is shipped, and shipping that
// answers E_AGAIN starts the allocation over, without limit; the cursor
// remembers the ship node, so the manager is asked once.
TEST(AllocPoolMapTest, ShippedAllocationsRetryOnAgain)
{
  PoolMap t(FiveDisks);
  ASSERT_EQ(t.open(), E_OK);
  const int V = t.map.currentDataVersion();
  DiskAddr96 da;
  int64_t lsn = 0;
  RegionRequestSender saved = regionRequestSenderP;
  regionRequestSenderP = answerShipToOther;
  for (int restricted = 0; restricted <= 1; restricted++)
  {
    resetScriptedShipping();
    scriptedShippingRecord.shipAgain = 40;
    shipAnswers = 0;
    int before = t.map.entryAttempts;
    Errno err = restricted ? t.map.allocRestricted(V, 0, 1, 1, &da, &lsn)
                           : t.map.allocReplica(V, replicasOn({}), -1, 1, 1, &da, &lsn);
    EXPECT_EQ(err, KovaErrno(ENOSYS));
    EXPECT_EQ(scriptedShippingRecord.shipCalls, 41);
    EXPECT_EQ(shipAnswers, 1);
    EXPECT_EQ(t.map.entryAttempts - before, 41);
  }
  regionRequestSenderP = saved;
  EXPECT_EQ(t.map.replicaStats.errors, 1);
  EXPECT_EQ(t.map.restrictedStats.errors, 1);
}
#endif

// The trigger point counts calls of either entry point down to 0; from
// the call that reaches 0 on, an E_NOSPC result stops the daemon.
TEST(AllocPoolMapTest, StopIfAllocENOSPC)
{
  PoolMap t(FiveDisks);
  ASSERT_EQ(t.open(), E_OK);
  const int V = t.map.currentDataVersion();
  DiskAddr96 da;
  int64_t lsn = 0;
  auto noSpace = [&] { return t.map.allocReplica(V, replicasOn({1, 2}), -1, 1, 1, &da, &lsn); };
  auto stale = [&] { return t.map.allocRestricted(V, 4, 1, 1, &da, &lsn); };

  TriggerPoint::arm("StopIfAllocENOSPC", -1);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(noSpace(), E_NOSPC) << "disabled";
  TriggerPoint::arm("StopIfAllocENOSPC", 2);
  EXPECT_EQ(noSpace(), E_NOSPC) << "count 2 -> 1";
  EXPECT_DEATH(noSpace(), "err != E_NOSPC");
  TriggerPoint::arm("StopIfAllocENOSPC", 2);
  EXPECT_EQ(stale(), E_CONFIGCHANGE);
  EXPECT_EQ(stale(), E_CONFIGCHANGE) << "reaches 0 without E_NOSPC";
  EXPECT_DEATH(noSpace(), "err != E_NOSPC");
  TriggerPoint::arm("StopIfAllocENOSPC", -1);
  EXPECT_EQ(noSpace(), E_NOSPC);
}

// ---- Cursors

class AllocPoolMapCursors : public ::testing::Test
{
 public:
  PoolMap t{FiveDisks};
  void SetUp() override { ASSERT_EQ(t.open(), E_OK); }
  AllocCursor *open(int disk, int nSub, unsigned isData, AMCursorId id = 0)
  {
    AllocCursor *c = nullptr;
    t.map.allocMutex.acquire();
    Errno err = t.map.openCursor(id, disk, nSub, isData, AllocMask{0xFFFFFFFF}, &c);
    t.map.allocMutex.release();
    EXPECT_EQ(err, E_OK);
    return c;
  }
  void release(AllocCursor *c) { t.map.closeCursor(c, 1, 0, 0); }
};

AllocPoolMapCursors *cursorT = nullptr;

TEST_F(AllocPoolMapCursors, ACursorServesRequestsOfAtLeastItsSize)
{
  AllocCursor *c4 = open(-1, 4, 1);
  EXPECT_EQ(c4->cId, 0);
  EXPECT_EQ(c4->fgMask.mask, 0x3u) << "the pool's data groups";
  release(c4);
  EXPECT_EQ(open(-1, 8, 1), c4);
  release(c4);
  EXPECT_EQ(t.map.cursorStats.reOpens, 1);

  AllocCursor *c8 = open(-1, 8, 0);
  EXPECT_NE(c8, c4);
  AllocCursor *c4m = open(-1, 4, 0);
  EXPECT_NE(c4m, c8) << "a cursor for 8 does not serve 4";
  AllocCursor *cd = open(3, 1, 1);
  EXPECT_EQ(cd->isData, 1u);
  EXPECT_EQ(cd->fgMask.mask, 0x1u) << "the disk's own group";
  AllocCursor *cs = open(2, 1, 1);
  EXPECT_EQ(cs->fgMask.mask, 0x3u) << "a suspended disk: every data group of the pool";
  release(cs);
  release(c8);
  release(c4m);
  release(cd);
  EXPECT_EQ(t.map.nCursorsActive, 0);
}

TEST_F(AllocPoolMapCursors, DumpAndStatisticsLines)
{
  AllocCursor *c = open(1, 4, 1, 0x50002);
  std::vector<std::string> lines = dumpLines([&] {
    t.map.displayCursors();
    t.map.displayCursorStats();
  });
  ASSERT_EQ(lines.size(), 1u + 3 * 8 + 7);
  EXPECT_EQ(lines[0], "  allocCursors: nActive 1 nAccessed 0 max 8\n");
  EXPECT_EQ(lines[1].rfind("  cId 0 stamp 1 inUse 1 create ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "      disk 1 data nSub 4 FGs 0x00000002 AM cursorId 0x50002 amAcc 0 amPend 0 amClose 0\n");
  EXPECT_EQ(lines[3].rfind("      allocShip node ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find(" period 0 search 0 wait 0 dataVersion 0\n"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[25], "  cursorOpenReqs 1 disk 1 wait 0 pend 0 reset 0 close 0\n");
  EXPECT_EQ(lines[26], "  cursorOpens 1 reOpens 0 nAct 1 nAcc 0 max 1/8 maxInUse 1\n");
  EXPECT_EQ(lines[27], "  cursorCloseReqs 0 use 0 reset 0 resetActive 0\n");
  EXPECT_EQ(lines[28], "  cursorSearch 0 success 0 regs 0 (0) failure 0 regs 0 (0)\n");
  EXPECT_EQ(lines[30], "  cursorSearch immed 0 short 0 rebuilds 0 despRegsFound 0\n");
  EXPECT_EQ(lines[31], "    start 0 (thds 0 max 0) limit 0 (0 max 0) wait 0 (0 max 0) eAgain 0\n");
  release(c);
}

TEST_F(AllocPoolMapCursors, StampsChangeWithTheDescriptorAndSkipZero)
{
  AllocCursor *c = open(-1, 1, 1);
  uint32_t s = c->stamp;
  EXPECT_NE(s, 0u);
  release(c);
  EXPECT_EQ(open(-1, 1, 1)->stamp, s) << "same descriptor";
  release(c);
  configurationChange(t.sg.get());
  EXPECT_EQ(open(-1, 1, 1)->stamp, s + 1);
  release(c);
  c->stamp = 0xFFFFFFFF;
  c->changeStamp();
  EXPECT_EQ(c->stamp, 1u);
}

TEST_F(AllocPoolMapCursors, BusyCursorsMakeOpenWaitAndTheOldestIdleIsReused)
{
  AllocCursor *cs[8];
  for (int i = 0; i < 8; i++)
    cs[i] = open(-1, 8 - i, 1);  // eight needs no cursor of another serves
  EXPECT_EQ(t.map.nCursorsActive, 8);
  AllocCursor *c = nullptr;
  t.sg->panicked = 1;
  t.map.allocMutex.acquire();
  EXPECT_EQ(t.map.openCursor(0, -1, 1, 0, AllocMask{0xFFFFFFFF}, &c), E_PANIC) << "no wait when panicked";
  t.map.allocMutex.release();
  EXPECT_EQ(c, nullptr);
  t.sg->panicked = 0;

  cursorT = this;
  static std::atomic<AllocCursor *> got{nullptr};
  got = nullptr;
  ASSERT_NE(newThread(TestThreadName, [](void *) { got = cursorT->open(-1, 1, 0); }, nullptr), nullptr);
  ASSERT_TRUE(eventually([this] {
    t.map.allocMutex.acquire();
    int w = t.map.cursorStats.openWait;
    t.map.allocMutex.release();
    return w >= 1;
  }));
  EXPECT_EQ(got.load(), nullptr);
  release(cs[5]);
  ASSERT_TRUE(eventually([] { return got.load() != nullptr; }));
  EXPECT_EQ(got.load(), cs[5]);
  EXPECT_EQ(got.load()->isData, 0u);
  release(got.load());

  // Idle from the oldest: 5, 2, 6.
  release(cs[2]);
  release(cs[6]);
  // An idle cursor still holding a manager cursor is closed there first.
  t.map.allocMutex.acquire();
  cs[5]->setAmAccess(1, &t.map.nCursorsAccessed);
  cs[5]->amCursorId = 0x10005;
  t.map.allocMutex.release();
  AllocCursor *n = open(-1, 1, 0, 0);  // the metadata need is still served by cs[5]
  EXPECT_EQ(n, cs[5]);
  release(n);
  AllocCursor *m = open(3, 4, 0);
  EXPECT_EQ(m, cs[2]) << "the oldest idle one";
  EXPECT_EQ(t.map.mgrReqStats.closeCalls, 0);
  AllocCursor *k = open(3, 3, 0);
  EXPECT_EQ(k, cs[6]);
  AllocCursor *l = open(3, 2, 0);
  EXPECT_EQ(l, cs[5]) << "closed at the manager, then reused";
  EXPECT_EQ(t.map.mgrReqStats.closeCalls, 1);
  EXPECT_EQ(t.map.mgrReqStats.lastClosedCursor, 0x10005u);
  EXPECT_EQ(t.map.mgrReqStats.lastCloseKeepAccess, 0u);
  EXPECT_EQ(t.map.nCursorsAccessed, 0);
  for (AllocCursor *c : {m, k, l, cs[0], cs[1], cs[3], cs[4], cs[7]})
    release(c);

  // A close outstanding at the manager holds opens off, until a panic.
  AllocCursor *p = open(-1, 1, 1);
  release(p);
  t.map.allocMutex.acquire();
  p->amPending = 1;
  t.sg->panicked = 1;
  EXPECT_EQ(t.map.openCursor(0, -1, 1, 1, AllocMask{0xFFFFFFFF}, &c), E_PANIC);
  t.map.closeCursor(p, 1, 1, 1);  // ends at once, changing nothing
  EXPECT_EQ(p->inUseCount, 0);
  p->amPending = 0;
  t.sg->panicked = 0;
  t.map.allocMutex.release();
  cursorT = nullptr;
}

TEST_F(AllocPoolMapCursors, TheLastSearcherGoesOnAndTheOthersSearchAgain)
{
  AllocCursor *c = open(-1, 1, 1);
  SGAllocMap &m = t.map;
  m.allocMutex.acquire();
  ASSERT_EQ(m.startCursorSearch(c), E_OK);
  EXPECT_EQ(m.waitForCursorSearch(c), E_OK) << "a lone searcher";
  m.endCursorSearch(c);
  m.allocMutex.release();

  static std::atomic<int> result{-1};
  for (int panic = 0; panic <= 1; panic++)
  {
    result = -1;
    cursorT = this;
    static AllocCursor *cur;
    cur = c;
    m.allocMutex.acquire();
    ASSERT_EQ(m.startCursorSearch(c), E_OK);
    m.allocMutex.release();
    ASSERT_NE(newThread(TestThreadName, [](void *) {
                SGAllocMap &mm = cursorT->t.map;
                mm.allocMutex.acquire();
                EXPECT_EQ(mm.startCursorSearch(cur), E_OK);
                Errno e = mm.waitForCursorSearch(cur);
                mm.endCursorSearch(cur);
                mm.allocMutex.release();
                result = e;
              }, nullptr),
              nullptr);
    ASSERT_TRUE(eventually([&] {
      m.allocMutex.acquire();
      int w = c->searchWaitCount;
      m.allocMutex.release();
      return w == 1;
    }));
    m.allocMutex.acquire();
    if (panic)
    {
      // A newcomer while a searcher waits is held off, and a panic ends
      // every wait.
      t.sg->panicked = 1;
      EXPECT_EQ(m.startCursorSearch(c), E_PANIC);
      c->searchCond.broadcast(E_OK);
    }
    else
      m.endCursorSearch(c);
    m.allocMutex.release();
    ASSERT_TRUE(eventually([] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), panic ? E_PANIC : E_AGAIN);
    if (panic)
    {
      m.allocMutex.acquire();
      m.endCursorSearch(c);
      m.allocMutex.release();
      t.sg->panicked = 0;
    }
  }
  EXPECT_EQ(c->searchCount, 0);
  release(c);
  cursorT = nullptr;
}

TEST_F(AllocPoolMapCursors, ManagerAccessIsClosedWhenTheLastUserGoesAndWhenSpaceIsFreed)
{
  AllocCursor *c = open(-1, 1, 1);
  AllocCursor *other = open(-1, 1, 0);
  SGAllocMap &m = t.map;
  m.allocMutex.acquire();
  // The manager answered no space: it keeps a cursor for this need.
  c->amCursorId = 0x20003;
  c->amCloseRequired = 1;
  c->setAmAccess(1, &m.nCursorsAccessed);
  c->setAmAccess(1, &m.nCursorsAccessed);
  other->amCursorId = 0x30004;
  other->setAmAccess(1, &m.nCursorsAccessed);
  EXPECT_EQ(m.nCursorsAccessed, 2);
  m.allocMutex.release();

  release(c);
  EXPECT_EQ(m.mgrReqStats.closeCalls, 1);
  EXPECT_EQ(m.mgrReqStats.lastCloseKeepAccess, 1u);
  EXPECT_EQ(c->amCursorId, 0x20003u) << "kept";
  EXPECT_EQ(c->amAccess, 1u);

  m.allocMutex.acquire();
  m.checkCursorAccess(AllocMask{0x4});  // no group of the cursor
  EXPECT_EQ(m.mgrReqStats.closeCalls, 1);
  m.checkCursorAccess(AllocMask{0x2});
  m.allocMutex.release();
  EXPECT_EQ(m.mgrReqStats.closeCalls, 2);
  EXPECT_EQ(m.mgrReqStats.lastClosedCursor, 0x20003u);
  EXPECT_EQ(m.mgrReqStats.lastCloseKeepAccess, 0u);
  EXPECT_EQ(c->amCursorId, 0u);
  EXPECT_EQ(c->amAccess, 0u);
  EXPECT_EQ(other->amAccess, 1u) << "none of its groups gained space";

  m.allocMutex.acquire();
  other->setAmAccess(1, &m.nCursorsAccessed);
  m.resetCursorsAmInfo();
  EXPECT_EQ(m.nCursorsAccessed, 0);
  EXPECT_EQ(other->amCursorId, 0u);
  m.allocMutex.release();
  EXPECT_EQ(m.mgrReqStats.closeCalls, 2) << "the old manager's cursors are gone";
  m.allocMutex.acquire();
  EXPECT_DEATH(m.resetCursorAccess(8, 0), "cId < 8");
  m.allocMutex.release();
  release(other);
}

// ---- Deallocation

class AllocPoolMapDealloc : public ::testing::Test
{
 protected:
  PoolMap t{FiveDisks};
  std::vector<TestRegion> regs{4};
  void SetUp() override
  {
    ASSERT_EQ(t.open(), E_OK);
    t.map.myAddr = Me;
    t.map.deallocList.setLocalNode(Me);
    for (size_t i = 0; i < regs.size(); i++)
    {
      ASSERT_EQ(regs[i].init(&t.map, static_cast<RegionId>(i)), E_OK);
      regs[i].owner = Me;
    }
  }
  void TearDown() override
  {
    t.map.deallocMutex.acquire();
    for (TestRegion &r : regs)
    {
      if (r.isOnDeallocList())
      {
        t.map.deallocList.dequeue(&r);
        r.state &= ~AllocRegion::StOnDeallocList;
      }
      r.deallocQueue.clear();
      r.retire();
    }
    t.map.deallocMutex.release();
  }
  // Nothing queued, as in a new map.
  void reset()
  {
    TearDown();
    t.map.deallocHighSeqNum = t.map.deallocFlushedSeqNum = 1;
    t.map.deallocQueueSubblocks = 0;
    for (size_t i = 0; i < regs.size(); i++)
    {
      TestRegion &r = regs[i];
      EXPECT_EQ(r.init(&t.map, static_cast<RegionId>(i)), E_OK);
      r.owner = Me;
      r.deallocFlushedSeq = 0;
    }
  }
  // Runs a flush and tells which region it worked on: the one relayed to
  // its owner, else an owned one whose queue it drained (without a log the
  // segments refuse the frees, 224, so they are lost); -1 none.
  int flushedBy(const std::function<Errno()> &flush, Errno *errP)
  {
    int32_t before[4];
    for (size_t i = 0; i < regs.size(); i++)
      before[i] = regs[i].deallocQueue.totSubblocksQueued;
    resetScriptedShipping();
    *errP = flush();
    if (scriptedShippingRecord.relayCalls > 0)
      return static_cast<int>(scriptedShippingRecord.relayRegion);
    for (size_t i = 0; i < regs.size(); i++)
      if (regs[i].deallocQueue.totSubblocksQueued != before[i])
        return static_cast<int>(i);
    return -1;
  }
  Errno queue(int r, int nSub, int disk = 0, int64_t lsn = 0)
  {
    AllocRegion *p = &regs[static_cast<size_t>(r)];
    p->pin();
    p->lock(0);
    Errno err = t.map.queueDealloc(p, deallocFuncshipElement{disk, nSub, 0}, lsn);
    p->unlock();
    p->unpin();
    return err;
  }
};

TEST_F(AllocPoolMapDealloc, SequenceNumbersCountSubblocks)
{
  ASSERT_EQ(queue(0, 5), E_OK);
  ASSERT_EQ(queue(0, 3), E_OK);
  ASSERT_EQ(queue(1, 2), E_OK);
  const DeallocQueue &q = regs[0].deallocQueue;
  ASSERT_NE(q.queueHeadP, nullptr);
  EXPECT_EQ(q.queueHeadP, q.queueTailP);
  EXPECT_EQ(q.queueHeadP->seqNum, 2);
  EXPECT_EQ(q.queueHeadP->count, 2);
  EXPECT_EQ(q.totSubblocksQueued, 8);
  EXPECT_EQ(regs[0].deallocFlushedSeq, 1);
  EXPECT_EQ(regs[1].deallocQueue.queueHeadP->seqNum, 10) << "after 5 and 3 from 1";
  EXPECT_EQ(regs[1].deallocFlushedSeq, 9);
  EXPECT_EQ(t.map.deallocHighSeqNum, 11);
  EXPECT_EQ(t.map.deallocQueueSubblocks, 10);
  EXPECT_EQ(t.map.deallocFlushedSeqNum, 1);
  EXPECT_EQ(t.map.getDeallocQueueRegions(), 2);
  EXPECT_EQ(t.map.isClean(), 0) << "frees are queued";

  EXPECT_EQ(queue(2, 0), E_INVAL);
  EXPECT_EQ(queue(2, -4), E_INVAL);
  EXPECT_EQ(t.map.deallocHighSeqNum, 11);
}

TEST_F(AllocPoolMapDealloc, EntriesHoldSixtyFourElements)
{
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(queue(0, 1, 0, 100 + i), E_OK);
  ASSERT_EQ(queue(0, 2, 0, 50), E_OK);
  const DeallocQueue &q = regs[0].deallocQueue;
  ASSERT_NE(q.queueHeadP, q.queueTailP);
  EXPECT_EQ(q.queueHeadP->count, 64);
  EXPECT_EQ(q.queueHeadP->maxLsn, 163);
  EXPECT_EQ(q.queueTailP->seqNum, 66);
  EXPECT_EQ(q.queueTailP->count, 1);
  EXPECT_EQ(q.getFlushLsn(65), 163);
  EXPECT_EQ(q.getFlushLsn(1), 0);
  EXPECT_EQ(q.flushedSeqNum(), 1);
}

TEST_F(AllocPoolMapDealloc, FlushedSequenceIsTheMinimumOverTheList)
{
  ASSERT_EQ(queue(0, 6), E_OK);  // flushed 1
  ASSERT_EQ(queue(1, 4), E_OK);  // flushed 7
  t.map.deallocMutex.acquire();
  regs[0].deallocFlushedSeq = 9;  // as if its first entry had gone
  EXPECT_EQ(t.map.computeDeallocFlushedSeqNum(), 7) << "the slower region is not at the head";
  regs[0].deallocFlushedSeq = 1;
  t.map.deallocMutex.release();
}

TEST_F(AllocPoolMapDealloc, FlushTargets)
{
  struct
  {
    int opt;
    int64_t flushed, high, want;
  } cases[] = {
    {0x11, 10, 15, 12},       {0x10, 10, 15, 15},        {0x1, 10, 15, INT64_MAX},
    {0x2121, 10, 15, INT64_MAX}, {0x10111, 10, 15, 12},  {0x20112, 1, 9, 9},
  };
  for (auto &c : cases)
  {
    t.map.deallocFlushedSeqNum = c.flushed;
    t.map.deallocHighSeqNum = c.high;
    EXPECT_EQ(t.map.deallocFlushTarget(c.opt), c.want) << std::hex << c.opt;
  }
  t.map.deallocFlushedSeqNum = t.map.deallocHighSeqNum = 1;
}

TEST_F(AllocPoolMapDealloc, HelperRule)
{
  struct
  {
    int H, F, R, L, U, S;
    bool want;
  } cases[] = {
    {0, 0, 0, 1, 1, 10, true},     // an unknown owner wants a helper
    {1, 1, 0, 1, 1, 10, false},    // one is running for it
    {0, 0, 4, 0, 0, 4096, true},   // many remote regions
    {2, 2, 4, 0, 0, 4096, false},  // H < R / 2 no more
    {0, 0, 1, 0, 0, 4096, false},  // R / 2 truncates to 0
    {0, 0, 0, 8, 0, 8192, true},   // none running
    {2, 2, 0, 8, 0, 8192, false},  // H < L / 4 no more
    {1, 1, 0, 8, 0, 8192, true},
    {0, 1, 0, 1, 0, 9000, false},  // no more flushers than regions
    {16, 0, 40, 40, 1, 20000, false},
  };
  DeallocRegionList &l = t.map.deallocList;
  for (auto &c : cases)
  {
    t.map.deallocHelpersRunning = c.H;
    t.map.deallocFlushesRunning = c.F;
    l.nRemoteRegions = c.R;
    l.nUnknownRegions = c.U;
    l.nRegions = c.R + c.L + c.U;
    t.map.deallocQueueSubblocks = c.S;
    EXPECT_EQ(t.map.deallocHelperWanted(), c.want) << c.H << " " << c.F << " " << c.R << " " << c.L << " " << c.U
                                                   << " " << c.S;
  }
  l.nRemoteRegions = l.nUnknownRegions = l.nRegions = 0;
  t.map.deallocHelpersRunning = t.map.deallocFlushesRunning = t.map.deallocQueueSubblocks = 0;
}

// Which region a flush takes first (the region flush itself is the
// stand-in, which answers "not supported" and ends the call).
TEST_F(AllocPoolMapDealloc, RegionChoiceOfFlushes)
{
  struct Case
  {
    const char *what;
    int opt;
    std::vector<std::pair<int, NodeAddr>> queued;  // region, owner, in queueing order
    int each;                                      // subblocks per region
    int want;                                      // region flushed, -1 none
  } cases[] = {
    {"helper, 10,000 queued: owned regions too", 0x2121, {{0, Me}, {1, Other}}, 5000, 0},
    {"helper, 3,000 queued: remote regions only", 0x2121, {{0, Me}, {1, Other}}, 1500, 1},
    {"helper, 3,000 queued, only owned: nothing", 0x2121, {{0, Me}}, 3000, -1},
    {"conscript: owned first", 0x10111, {{1, Other}, {0, Me}}, 100, 0},
    {"conscript: then any", 0x10111, {{1, Other}}, 100, 1},
    {"sync takes the head", 0x1212, {{1, Other}, {0, Me}}, 100, 1},
  };
  for (const Case &c : cases)
  {
    reset();
    for (auto &q : c.queued)
    {
      regs[static_cast<size_t>(q.first)].owner = q.second;
      ASSERT_EQ(queue(q.first, c.each), E_OK);
    }
    if (c.opt & 0x2000)
      t.map.deallocHelpersRunning = t.map.deallocFlushesRunning = 1;
    Errno err = E_OK;
    EXPECT_EQ(flushedBy([&] { return t.map.flushDeallocQueue(c.opt); }, &err), c.want) << c.what;
    // An owned region's frees meet segments without a log (224); a remote
    // owner does not take them and the owner query finds no manager (the
    // map is in no set).
    EXPECT_EQ(err, c.want < 0 ? E_OK : c.want == 0 ? 224 : E_NOTREADY) << c.what;
    EXPECT_EQ(t.map.deallocHelpersRunning, 0) << c.what;
    EXPECT_EQ(t.map.deallocFlushesRunning, 0) << c.what;
    // Drained when owned: the map's flushed number moves past it when it
    // was queued first.
    int64_t flushed = c.want == 0 && c.queued[0].first == 0 ? 1 + c.each : 1;
    EXPECT_EQ(t.map.deallocFlushedSeqNum, flushed) << c.what;
    for (AllocRegion &r : regs)
      EXPECT_FALSE(r.isBeingFlushed()) << c.what;
  }
  TearDown();
}

// A sync flush and a helper never wait for regions other flushers hold;
// a bounded flush with nothing left to do returns at once.
TEST_F(AllocPoolMapDealloc, SyncAndHelperFlushesNeverWait)
{
  ASSERT_EQ(queue(0, 10), E_OK);
  regs[0].state |= AllocRegion::StBeingFlushed;
  EXPECT_EQ(t.map.flushDeallocQueue(0x1212), E_OK);
  t.map.deallocHelpersRunning = t.map.deallocFlushesRunning = 1;
  EXPECT_EQ(t.map.flushDeallocQueue(0x2121), E_OK);
  regs[0].state &= ~AllocRegion::StBeingFlushed;
  EXPECT_EQ(regs[0].deallocQueue.totSubblocksQueued, 10);
  EXPECT_EQ(t.map.deallocStats.waitCalls, 0);
  EXPECT_EQ(t.map.deallocStats.sync.calls, 1);
  EXPECT_EQ(t.map.deallocStats.helper.calls, 1);
}

// A flush without a bound (its target the largest number) ends once
// nothing is queued, whatever its other options: it never waits for a
// flush that cannot come. (A flush still waiting after the check is let go
// by a panic.)
TEST_F(AllocPoolMapDealloc, AnUnboundedFlushEndsWhenNothingIsQueued)
{
  static SGAllocMap *mapP;
  static std::atomic<int> result;
  mapP = &t.map;
  for (int opt : {0, 0x2, 0x1, 0x100, 0x10000, 0x20000, 0x10 /* bounded, for comparison */})
  {
    SCOPED_TRACE(opt);
    static std::atomic<int> option;
    option = opt;
    result = -1;
    const int waitsBefore = t.map.deallocStats.waitCalls;
    ASSERT_NE(newThread(TestThreadName, [](void *) { result = mapP->flushDeallocQueue(option); }, nullptr),
              nullptr);
    const bool ended = eventually([] { return result.load() != -1; });
    EXPECT_TRUE(ended) << "the flush waits";
    if (!ended)
    {
      t.map.deallocMutex.acquire();
      t.sg->panicked = 1;
      t.map.deallocCond.broadcast(E_OK);
      t.map.deallocMutex.release();
      ASSERT_TRUE(eventually([] { return result.load() != -1; }));
      t.sg->panicked = 0;
      continue;
    }
    EXPECT_EQ(result.load(), E_OK);
    EXPECT_EQ(t.map.deallocStats.waitCalls, waitsBefore);
    EXPECT_EQ(t.map.deallocFlushesRunning, 0);
  }
}

TEST(AllocPoolMapTest, FreedReplicasBecomeElementsOfTheirRegion)
{
  PoolMap t({{InUse, 0, 1, 1, 5, 0},
             {NotInUse, 0, 1, 1, 0, 0},
             {BeingFormatted, 0, 1, 1, 0, 0},
             {BeingAdded, 0, 1, 1, 0, 0},
             {BeingDeleted, 0, 1, 1, 0, 0},
             {BeingDeletedP, 0, 1, 1, 0, 0},
             {ReferencesBeingRemoved, 0, 1, 1, 0, 0}});
  ASSERT_EQ(t.open(), E_OK);
  // A segment of the test's own, for the error log's switch.
  alignas(SharedSeg) static unsigned char segMem[sizeof(SharedSeg)];
  memset(segMem, 0, sizeof segMem);
  ASSERT_EQ(SharedSegmentBase, nullptr);
  SharedSegmentBase = reinterpret_cast<char *>(segMem);
  SharedSegmentValid = 1;
  shSeg()->errLogEnabled = 1;
  syslogWriteP = captureErrLogLine;
  AssertOnStructureError = 0;
  struct
  {
    uint32_t diskNum;
    uint64_t sector;
    Errno want;
    int logged;  // entries of code 109
  } cases[] = {
    {1, 643, E_OK, 0},  // block 20 of 4 regions: region 0, subblock 5 * 32 + 3
    {0, 64, E_INVAL, 0},
    {8, 64, E_INVAL, 0},
    {0xFFFFFFFF, 64, E_INVAL, 0},
    {2, 64, E_NOENT, 1},
    {3, 64, E_NOENT, 1},
    {4, 64, E_NOENT, 1},
    {5, 64, E_NOENT, 0},
    {6, 64, E_NOENT, 0},
    {7, 64, E_NOENT, 0},
  };
  for (auto &c : cases)
  {
    errLogLines.clear();
    fsDiskAddr a = replicasOn({});
    a.append(DiskAddr96(c.diskNum, c.sector));
    a.nSubblocks = 3;
    deallocFuncshipElement e = {-1, -1, 0};
    RegionId r = NoRegion;
    AllocMask freed;
    EXPECT_EQ(t.map.deallocReplicaElement(a, 0, &e, &r, &freed), c.want) << c.diskNum;
    int n109 = 0;
    for (const std::string &l : errLogLines)
      n109 += l.find("Error code 109.") != std::string::npos ? 1 : 0;
    EXPECT_EQ(n109, c.logged) << c.diskNum;
    if (c.want == E_OK)
    {
      EXPECT_EQ(e.diskIndex, 0);
      EXPECT_EQ(e.nSubblocks, 3);
      EXPECT_EQ(e.allocSubblock, 163u);
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(freed.mask, 1u << 5);
    }
  }
  syslogWriteP = nullptr;
  SharedSegmentValid = 0;
  SharedSegmentBase = nullptr;
}

// Queued frees help a cursor when they lie on its disk or groups, or in
// an owned region it has not yet examined.
TEST_F(AllocPoolMapDealloc, QueuedFreesThatMayHelpACursorAreFlushed)
{
  AllocCursor *c = nullptr;
  SGAllocMap &m = t.map;
  m.allocMutex.acquire();
  ASSERT_EQ(m.openCursor(0, 1, 1, 1, AllocMask{0xFFFFFFFF}, &c), E_OK);  // disk 1, group 1
  m.allocMutex.release();
  regs[1].owner = Other;
  ASSERT_EQ(queue(1, 2, 0), E_OK);  // disk 0: group 0
  struct
  {
    const char *what;
    int disk;        // of a second free in region 1, -1 none
    bool owned;      // a free in owned region 0 too
    bool stamped;    // region 0 already examined for the cursor
    bool flushed;
  } cases[] = {
    {"a remote free on another group", -1, false, false, false},
    {"a remote free on the cursor's disk", 1, false, false, true},
    {"an owned region not yet examined", -1, true, false, true},
    {"an owned region already examined", -1, true, true, false},
  };
  for (auto &k : cases)
  {
    if (k.disk >= 0)
    {
      ASSERT_EQ(queue(1, 1, k.disk), E_OK);
    }
    if (k.owned)
    {
      ASSERT_EQ(queue(0, 1, 0), E_OK);
    }
    regs[0].cursorStamps[c->cId] = k.stamped ? c->stamp : 0;
    Errno err = E_OK;
    int r = flushedBy(
      [&] {
        m.allocMutex.acquire();
        Errno e = m.checkDeallocQueueForCursor(c);
        m.allocMutex.release();
        return e;
      },
      &err);
    EXPECT_EQ(r, k.flushed ? 1 : -1) << k.what << ": the remote region heads the list";
    EXPECT_EQ(err, k.flushed ? E_NOTREADY : E_OK) << k.what;
    reset();
    regs[1].owner = Other;
    ASSERT_EQ(queue(1, 2, 0), E_OK);
  }
  regs[0].cursorStamps[c->cId] = 0;
  m.closeCursor(c, 1, 0, 0);
}

// A direct flush of one region (before it is acquired or deleted) skips
// a region with nothing queued up to the number; a panic stops flushing.
TEST_F(AllocPoolMapDealloc, DirectRegionFlushAndPanic)
{
  ASSERT_EQ(queue(0, 4), E_OK);  // sequence 2, region flushed 1
  AllocRegion *r0 = &regs[0], *r1 = &regs[1];
  struct
  {
    AllocRegion *r;
    int64_t seq;
    bool flushed;
  } cases[] = {{r1, INT64_MAX, false}, {r0, 1, false}, {r0, INT64_MAX, true}};
  for (auto &c : cases)
  {
    Errno err = E_OK;
    int r = flushedBy(
      [&] {
        c.r->pin();
        c.r->lock(0);
        t.map.deallocMutex.acquire();
        Errno e = t.map.flushDeallocRegion(0x8002, c.r, c.seq);
        t.map.deallocMutex.release();
        c.r->unlock();
        c.r->unpin();
        return e;
      },
      &err);
    EXPECT_EQ(r, c.flushed ? 0 : -1) << c.seq;
    EXPECT_EQ(err, c.flushed ? 224 : E_OK);
    EXPECT_FALSE(c.r->isBeingFlushed());
  }
  EXPECT_EQ(t.map.deallocStats.deleteReg.calls, 3);
  EXPECT_EQ(t.map.deallocStats.deleteReg.running, 0);
  EXPECT_EQ(t.map.deallocStats.deleteReg.reg, 1);

  ASSERT_EQ(queue(0, 4), E_OK);
  t.sg->panicked = 1;
  Errno err = E_OK;
  EXPECT_EQ(flushedBy([&] { return t.map.flushDeallocQueue(0x112); }, &err), -1);
  EXPECT_EQ(err, E_PANIC);
  EXPECT_EQ(t.map.deallocQueueSubblocks, 4) << "the frees stay queued";
  t.sg->panicked = 0;
}

// statfs counts a queued free of a whole block on a data disk as free
// from its queueing on, and stops counting it once it leaves the queue
// (here lost: without a log the segments refuse it), so that an applied
// free counts once; a fragment, or a block on a disk without data, only
// counts once applied.
TEST_F(AllocPoolMapDealloc, QueuedWholeDataBlocksCountFreeUntilTheyLeaveTheQueue)
{
  SGAllocSet set(t.sg.get());
  t.sg->allocSetP = &set;
  struct
  {
    int region, nSub, disk;
    int64_t counted;
  } cases[] = {{0, 32, 0, 32}, {0, 4, 1, 32}, {1, 32, 3, 32}, {1, 32, 1, 64}, {2, 32, 4, 64}};
  for (const auto &c : cases)
  {
    ASSERT_EQ(queue(c.region, c.nSub, c.disk), E_OK);
    EXPECT_EQ(t.sg->statFreeDataSubblocks, c.counted) << c.region << " " << c.nSub << " " << c.disk;
  }
  Errno err = E_OK;
  AllocRegion *r0 = &regs[0];
  r0->pin();
  r0->lock(0);
  t.map.deallocMutex.acquire();
  err = t.map.flushDeallocRegion(0x8002, r0, INT64_MAX);
  t.map.deallocMutex.release();
  r0->unlock();
  r0->unpin();
  EXPECT_EQ(err, 224);
  EXPECT_EQ(t.sg->statFreeDataSubblocks, 32) << "region 1's block is still queued";
  // The queues go before the set.
  reset();
  EXPECT_EQ(t.sg->statFreeDataSubblocks, 0);
  EXPECT_EQ(set.queuedDataSubblocks, 0);
  t.sg->allocSetP = nullptr;
}

// A long queue makes a sync flush start a "Dealloc helper", which holds a
// use of the stripe group until it has flushed.
TEST_F(AllocPoolMapDealloc, SyncFlushStartsAHelper)
{
  std::unique_ptr<ClusterConfiguration> cc(new ClusterConfiguration(0, 100));
  cc->ccUseCount = 1;
  StripeGroup &sg = *t.sg;
  sg.homeClusterP = cc.get();
  sg.useCount = 1;
  regs[1].owner = Other;
  ASSERT_EQ(queue(0, 5000), E_OK);
  ASSERT_EQ(queue(1, 5000), E_OK);
  EXPECT_EQ(t.map.flushDeallocQueue(0x1212), 224) << "the owned region at the head, without a log";
  // The helper counts as running from its start and as a call once it
  // runs: started, running or done, the sum is 1 or, while it runs, 2.
  t.map.deallocMutex.acquire();
  EXPECT_GE(t.map.deallocStats.helper.calls + t.map.deallocHelpersRunning, 1) << "no helper started";
  t.map.deallocMutex.release();
  ASSERT_TRUE(eventually([&] {
    t.map.deallocMutex.acquire();
    bool done = t.map.deallocStats.helper.calls == 1 && t.map.deallocHelpersRunning == 0 &&
                t.map.deallocFlushesRunning == 0;
    t.map.deallocMutex.release();
    return done;
  }));
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&sg.useCount, __ATOMIC_SEQ_CST) == 1; }));
  sg.useCount = 0;
  sg.homeClusterP = nullptr;
}

// A region owned elsewhere ships its frees to the owner: taken, they
// leave the queue; not taken, they go back in their order and the owner is
// forgotten (the owner query then finds no manager: the map is in no
// set); with the owner taken to have failed they are dropped and counted
// as lost; not sent for want of memory here, they go back and the owner
// stands.
TEST_F(AllocPoolMapDealloc, RelayOfQueuedFreesToTheOwner)
{
  struct
  {
    Errno answer;
    Errno want;
    int left;  // subblocks still queued
    int lost;
  } cases[] = {{0, E_OK, 0, 0}, {1, E_NOTREADY, 70, 0}, {5, E_OK, 0, 66}, {E_NOMEM, E_NOMEM, 70, 0}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.answer);
    reset();
    AllocRegion &r = regs[1];
    r.owner = Other;
    r.prevOwner = NodeAddr();
    for (int i = 0; i < 65; i++)
      ASSERT_EQ(queue(1, 1), E_OK);
    ASSERT_EQ(queue(1, 5), E_OK);  // a second entry
    DeallocQueueEntry *first = r.deallocQueue.queueHeadP, *second = r.deallocQueue.queueTailP;
    ASSERT_NE(first, second);
    resetScriptedShipping();
    scriptedShippingRecord.relayAnswer = c.answer;
    t.map.deallocStats.lostElems = 0;
    const int queriesBefore = t.map.mgrReqStats.queryCalls;
    r.pin();
    r.lock(0);
    int nFlushed = -1, nRelays = -1, nQueries = -1, nForces = -1;
    EXPECT_EQ(r.flushDealloc(2, &nFlushed, &nRelays, &nQueries, &nForces), c.want);
    r.unlock();
    r.unpin();
    EXPECT_EQ(scriptedShippingRecord.relayCalls, 1);
    EXPECT_EQ(scriptedShippingRecord.relayOwner, Other);
    EXPECT_EQ(scriptedShippingRecord.relaySubblocks, 70) << "both entries are on disk already";
    EXPECT_EQ(nRelays, 1);
    EXPECT_EQ(nFlushed, 70 - c.left);
    EXPECT_EQ(r.deallocQueue.totSubblocksQueued, c.left);
    EXPECT_EQ(t.map.deallocStats.lostElems, c.lost);
    if (c.left > 0)
    {
      EXPECT_EQ(r.deallocQueue.queueHeadP, first);
      EXPECT_EQ(r.deallocQueue.queueTailP, second);
    }
    const bool ownerStands = c.answer == 0 || c.answer == E_NOMEM;
    EXPECT_EQ(r.owner, ownerStands ? Other : NodeAddr());
    EXPECT_EQ(r.prevOwner, ownerStands ? NodeAddr() : Other);
    EXPECT_EQ(t.map.mgrReqStats.queryCalls - queriesBefore, c.answer == 1 ? 1 : 0) << "the owner is asked again";
    EXPECT_EQ(t.map.deallocList.nRemoteRegions + t.map.deallocList.nUnknownRegions, 1);
    // What the map counts after its own region flush.
    r.pin();
    r.lock(0);
    t.map.deallocMutex.acquire();
    t.map.deallocQueueSubblocks -= nFlushed;
    r.deallocFlushedSeq = r.deallocQueue.flushedSeqNum();
    if (r.isDeallocQueueEmpty())
      t.map.removeRegionFromDeallocList(&r);
    t.map.deallocMutex.release();
    r.unlock();
    r.unpin();
  }
  resetScriptedShipping();
}

TEST_F(AllocPoolMapDealloc, QueueDumpLines)
{
  regs[1].owner = Other;
  ASSERT_EQ(queue(1, 4), E_OK);
  ASSERT_EQ(queue(0, 3), E_OK);
  std::vector<std::string> lines = dumpLines([&] { t.map.dumpDealloc(1, 0); });
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Dealloc queue for stripe group fs1 poolId 0 'NULL':\n");
  EXPECT_EQ(lines[2], "  dealloc queue highSeq 8 flush 1 qSub 7 qReg 2 qRem 1 qUnk 0\n");
  EXPECT_EQ(lines[3], "  deallocList: nRegions 2 nRemote 1 nUnknown 0 changeCount 2\n");

  // While another thread holds the queue's mutex the dump reads the
  // figures only: the lists it would walk change under that mutex.
  Latch held, release;
  Job holder([&] {
    t.map.deallocMutex.acquire();
    held.open();
    release.wait();
    t.map.deallocMutex.release();
  });
  ASSERT_NE(holder.start(), nullptr);
  held.wait();
  lines = dumpLines([&] { t.map.dumpDealloc(2, 0); });
  release.open();
  holder.done.wait();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "  dealloc queue highSeq 8 flush 1 qSub 7 qReg 2 qRem 1 qUnk 0\n");
  EXPECT_EQ(lines[3], "  deallocMutex busy: lists not shown\n");
}

TEST_F(AllocPoolMapDealloc, StatisticsLines)
{
  regs[1].owner = Other;
  ASSERT_EQ(queue(1, 4), E_OK);
  EXPECT_EQ(t.map.flushDeallocQueue(0x10111), E_NOTREADY);
  t.map.deallocStats.all.rem = 3;
  t.map.deallocStats.conscript.rem = 1;
  // The sender counts the refusal; the script answered in its place.
  EXPECT_EQ(t.map.deallocStats.sentNotOwner, 0);
  t.map.deallocStats.sentNotOwner = 1;
  std::vector<std::string> lines = dumpLines([&] { t.map.displayDeallocStats(); });
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0].rfind("DeallocStats for AllocClient for fs1 poolId 0 at ", 0), 0u) << lines[0];
  const char *want[] = {
    nullptr,
    "  dealloc flush calls 1 running 0 max 1 flushed 0\n",
    "  dealloc conscript calls 1 running 0 max 1 flushed 0 (0%) lastSeq 3\n",
    "  dealloc helper calls 0 running 0 max 0/16 flushed 0 (0%)\n",
    "  dealloc sync calls 0 running 0 max 0 flushed 0 (0%) lastSeq 0\n",
    "  dealloc alloc calls 0 running 0 max 0 flushed 0 (0%) lastSeq 0\n",
    "  dealloc other calls 0 running 0 max n/a flushed 0 (0%)\n",
    "  dealloc wait calls 0 cons 0 alloc 0 thds 0 max 0 lastSeqNum 0\n",
    "  dealloc deleteReg calls 0 waits 0 running 0 max 0 flushed 0 (0%)\n",
    "    rem 3 con 1-33% hpr 0-0% syn 0-0% al 0-0% del 0-0% oth 2-66%\n",
    "    qry 0 con 0-0% hpr 0-0% syn 0-0% al 0-0% del 0-0% oth 0-0%\n",
    "    log 0 con 0-0% hpr 0-0% syn 0-0% al 0-0% del 0-0% oth 0-0%\n",
    "    reg 1 con 1-100% hpr 0-0% syn 0-0% al 0-0% del 0-0% oth 0-0%\n",
    "  dealloc requests sent 0 blocks 0 subblocks 0\n",
    "    reply notOwner 1 notReady 0 nodeFailed 0 (lost 0 blk 0 sub) errors 0\n",
  };
  for (size_t i = 1; i < 15; i++)
    EXPECT_EQ(lines[i], want[i]);
}

}  // namespace
