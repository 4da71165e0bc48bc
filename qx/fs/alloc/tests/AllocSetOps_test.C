// The operations the allocation map set routes to its pools' maps: frees
// whose replicas lie in several pools, the sync period, the pools' sample
// rings, and the flush of deallocation queues on every mounting node with
// its message on the wire.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/OnlineFsckMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/fs/alloc/tests/mountDestsList.h"
#include "tests/support/Eventually.h"

namespace {

// Disk 1 in pool 0, disk 2 in pool 1, both pools with an open map.
class TwoPools
{
 public:
  SetFixture t{2, 1000};
  std::unique_ptr<SGAllocSet> set;

  TwoPools()
  {
    t.disks[1].storagePoolId = 1;
    set = std::make_unique<SGAllocSet>(t.sg.get());
    EXPECT_EQ(set->openAllocMap(0, nullptr), E_OK);
    EXPECT_EQ(set->openAllocMap(1, nullptr), E_OK);
  }
  SGAllocMap *map(int i) { return set->poolMapP[i]; }
};

fsDiskAddr address(std::vector<int> diskNums)
{
  fsDiskAddr a;
  a.nSubblocks = 1;
  for (int d : diskNums)
    a.da[a.nValidDiskAddrs++] = d < 0 ? *DiskAddr96::invalidDiskAddrP : DiskAddr96(static_cast<uint32_t>(d), 64);
  return a;
}

TEST(AllocSetOps, AFreeIsSplitByPoolAndEveryReplicaIsTried)
{
  // No region cache: a replica its map takes gives 2 (no region).
  struct
  {
    std::vector<int> disks;  // -1: a replica naming no disk, so no pool
    Errno result;
    int replicasPool0, replicasPool1;
  } cases[] = {
    {{1, 1}, E_NOENT, 2, 0},       // one pool: one use of its map
    {{2, 1}, E_NOENT, 1, 1},       // two pools: one replica each
    {{-1, 2}, E_NO_POOL_MAP, 0, 1},  // the first error, after trying both
    {{2, -1}, E_NOENT, 0, 1},
    {{}, E_OK, 0, 0},             // nothing valid: nothing to do
  };
  for (auto &c : cases)
  {
    TwoPools p;
    fsDiskAddr a = address(c.disks);
    EXPECT_EQ(p.set->dealloc(a, 0, 0), c.result) << c.disks.size();
    EXPECT_EQ(p.map(0)->deallocStats.addrs, c.replicasPool0);
    EXPECT_EQ(p.map(1)->deallocStats.addrs, c.replicasPool1);
    EXPECT_EQ(p.set->poolAccess[0].sharedInUse + p.set->poolAccess[1].sharedInUse, 0);
  }
}

TEST(AllocSetOps, ALocalFlushReachesTheListedPoolsThatHaveAMap)
{
  struct
  {
    std::vector<SGPoolId> pools;
    int flushes0, flushes1;
  } cases[] = {
    {{AllPoolsId}, 1, 1},
    {{0x10001}, 0, 1},
    {{5, 0}, 1, 0},  // pool 5 has no map: skipped
  };
  for (auto &c : cases)
  {
    TwoPools p;
    SGPoolIdList list;
    for (SGPoolId id : c.pools)
      ASSERT_EQ(list.addToList(id), E_OK);
    EXPECT_EQ(p.set->flushDeallocQueue(list, 18), E_OK);
    EXPECT_EQ(p.map(0)->deallocStats.all.calls, c.flushes0);
    EXPECT_EQ(p.map(1)->deallocStats.all.calls, c.flushes1);
    EXPECT_EQ(p.set->isClean(), 1);
  }
}

TEST(AllocSetOps, EveryOpenMapLogsToTheFileTheSetIsGiven)
{
  TwoPools p;
  LogFile *log = reinterpret_cast<LogFile *>(0x1000);
  p.set->setLogFile(log);
  EXPECT_EQ(p.map(0)->lfP, log);
  EXPECT_EQ(p.map(1)->lfP, log);
  LLOpenFile *file = reinterpret_cast<LLOpenFile *>(0x2000);
  p.map(1)->allocFileP = file;
  EXPECT_EQ(p.set->getLLFileP(0x10001), file);
  EXPECT_EQ(p.set->getLLFileP(0), nullptr);
  EXPECT_EQ(p.set->getLLFileP(0xFFFF), nullptr);
  p.map(1)->allocFileP = nullptr;
  p.set->setLogFile(nullptr);
}

struct CheckCall
{
  NodeAddr node;
  int diskNum;
  RegionId region;
  int subblock, n;
};
std::vector<CheckCall> checkCalls;

int recordCheck(NodeAddr node, StripeGroup *, int diskNum, RegionId regNo, int subblock, int n)
{
  checkCalls.push_back({node, diskNum, regNo, subblock, n});
  return 7;
}

TEST(AllocSetOps, TheOnlineCheckWatchesOnePoolAtATime)
{
  TwoPools p;
  SGAllocSet &set = *p.set;
  checkCalls.clear();
  EXPECT_EQ(set.callNotifyRtn(2, 64, 1), 0) << "no check active";
  ASSERT_EQ(set.allocMapCheckBegin(NodeAddr(4), 0x10001, 0, 7, recordCheck), E_OK);
  EXPECT_EQ(set.checkPoolId, 0x10001);
  EXPECT_EQ(set.allocMapCheckBegin(NodeAddr(4), 0, 0, 7, recordCheck), E_BUSY) << "one check at a time";
  EXPECT_EQ(set.checkPoolId, 0x10001);
  // The routine of the checked pool's map, for a disk of that pool.
  EXPECT_EQ(set.callCheckRtn(2, 3, 0x100000005LL, 4), 7);
  ASSERT_EQ(checkCalls.size(), 1u);
  EXPECT_EQ(checkCalls[0].node, NodeAddr(4));
  EXPECT_EQ(checkCalls[0].diskNum, 2);
  EXPECT_EQ(checkCalls[0].region, 3u);
  EXPECT_EQ(checkCalls[0].subblock, 5) << "the subblock as 32 bits";
  EXPECT_EQ(checkCalls[0].n, 4);
  EXPECT_EQ(set.callCheckRtn(1, 3, 5, 4), 0) << "pool 0's map has no check";
  EXPECT_EQ(set.callCheckRtn(9, 3, 5, 4), E_INVAL) << "no such disk";
  EXPECT_EQ(set.allocMapCheckEnd(), E_OK);
  EXPECT_EQ(set.checkPoolId, -1);
  EXPECT_EQ(p.map(1)->checkRtnP, nullptr);
  EXPECT_EQ(set.callCheckRtn(2, 3, 5, 4), 0);
  EXPECT_EQ(checkCalls.size(), 1u);
  // A pool without a map begins no check, and leaves none to end.
  EXPECT_NE(set.allocMapCheckBegin(NodeAddr(4), 5, 0, 7, recordCheck), E_OK);
  EXPECT_EQ(set.checkPoolId, -1);
  EXPECT_EQ(set.allocMapCheckBegin(NodeAddr(4), 0x10001, 0, 7, recordCheck), E_OK);
  EXPECT_EQ(set.allocMapCheckEnd(), E_OK);
}

// An address held in memory only is told to the check of its pool, one
// call per replica with the address's subblock count and the disk without
// its word's flag bits: a replica naming no disk, or one of a disk of
// another pool, is not.
TEST(AllocSetOps, AnInMemoryAddressIsToldToTheCheckOfItsPool)
{
  TwoPools p;
  SGAllocSet *const saved = p.t.sg->allocSetP.get();
  p.t.sg->allocSetP = p.set.get();
  checkCalls.clear();
  ASSERT_EQ(p.set->allocMapCheckBegin(NodeAddr(4), 0x10001, 0, 999, recordCheck), E_OK);
  fsDiskAddr a = address({2, -1});
  a.nSubblocks = 3;
  EXPECT_EQ(updateOnlineFsckMap(p.t.sg.get(), a), E_OK);
  ASSERT_EQ(checkCalls.size(), 1u);
  EXPECT_EQ(checkCalls[0].node, NodeAddr(4));
  EXPECT_EQ(checkCalls[0].diskNum, 2);
  EXPECT_EQ(checkCalls[0].n, 3);
  // Disk 1 is in pool 0: the same region number there is not checked.
  checkCalls.clear();
  fsDiskAddr other = address({1});
  EXPECT_EQ(updateOnlineFsckMap(p.t.sg.get(), other), E_OK);
  EXPECT_TRUE(checkCalls.empty());
  // Two replicas of the checked pool: two calls.
  fsDiskAddr both = address({2, 2});
  EXPECT_EQ(updateOnlineFsckMap(p.t.sg.get(), both), E_OK);
  EXPECT_EQ(checkCalls.size(), 2u);
  // The flag bits of a disk word name no other disk.
  checkCalls.clear();
  fsDiskAddr flagged = address({});
  flagged.da[flagged.nValidDiskAddrs++] = DiskAddr96(0x20000000u | 2u, 64);
  EXPECT_EQ(updateOnlineFsckMap(p.t.sg.get(), flagged), E_OK);
  ASSERT_EQ(checkCalls.size(), 1u);
  EXPECT_EQ(checkCalls[0].diskNum, 2);
  checkCalls.clear();
  fsDiskAddr lost = address({2});
  lost.broken = 1;
  EXPECT_EQ(updateOnlineFsckMap(p.t.sg.get(), lost), E_OK);
  EXPECT_TRUE(checkCalls.empty());
  EXPECT_EQ(p.set->allocMapCheckEnd(), E_OK);
  p.t.sg->allocSetP = saved;
}

int64_t fakeNow = 0;

TEST(AllocSetOps, APeriodicSyncReachesTheMapsOncePerPeriod)
{
  fakeNow = 1000;
  SGAllocSet::setSyncClock([] { return fakeNow; });
  TwoPools p;
  EXPECT_EQ(p.set->syncPeriodStart, 1000);
  const int Periodic = 4626, Closing = 530;  // with and without bit 0x1000
  struct
  {
    int64_t now;
    int options;
    bool reaches;
    int period;
  } steps[] = {
    {1059, Periodic, false, 0},
    {1060, Periodic, true, 1},
    {1119, Periodic, false, 1},
    {1119, Closing, true, 1},
    {1119, Closing, true, 1},
    {5000, Periodic, true, 2},  // one new period however long the gap
  };
  for (auto &s : steps)
  {
    fakeNow = s.now;
    int before[2] = {p.map(0)->histIndex, p.map(1)->histIndex};
    EXPECT_EQ(p.set->sync(s.options), E_OK);
    for (int i = 0; i < 2; i++)
      EXPECT_EQ(p.map(i)->histIndex, (before[i] + (s.reaches ? 1 : 0)) % SGAllocMap::HistEntries)
        << s.now << " " << s.options;
    EXPECT_EQ(p.set->syncPeriod, s.period) << s.now;
  }
  SGAllocSet::setSyncClock(nullptr);
}

// A period ended before its minute (a test's wait for the maps' sync)
// lets the next periodic sync reach the maps, once.
TEST(AllocSetOps, AnEndedPeriodLetsTheNextPeriodicSyncReachTheMaps)
{
  fakeNow = 1000;
  SGAllocSet::setSyncClock([] { return fakeNow; });
  TwoPools p;
  const int Periodic = 4626;
  struct
  {
    int64_t now;
    bool ended;
    bool reaches;
    int period;
  } steps[] = {
      {1010, false, false, 0},
      {1011, true, true, 1},
      {1012, false, false, 1},
      {1070, false, false, 1},  // the minute counts from the ended one's sync
      {1071, false, true, 2},
  };
  for (auto &s : steps)
  {
    fakeNow = s.now;
    if (s.ended)
      p.set->endSyncPeriod();
    const int before = p.map(0)->histIndex;
    EXPECT_EQ(p.set->sync(Periodic), E_OK);
    EXPECT_EQ(p.map(0)->histIndex, (before + (s.reaches ? 1 : 0)) % SGAllocMap::HistEntries) << s.now;
    EXPECT_EQ(p.set->syncPeriod, s.period) << s.now;
  }
  SGAllocSet::setSyncClock(nullptr);
}


TEST(AllocSetOps, TheHistogramPrintsOnlyStampedSamples)
{
  TwoPools p;
  SGAllocMap *m = p.map(1);
  // Opened: entry 0 filled without a stamp, entry 1 open.
  EXPECT_EQ(m->histIndex, 1);
  std::vector<std::string> lines = dumpLines([m] { m->displayHist(); });
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "\n");
  EXPECT_EQ(lines[1].rfind("Space allocation histogram for fs1 poolId 1 '", 0), 0u) << lines[1];
  m->hist[m->histIndex].counts[9] = 26;   // allocations via remote, shown in hex
  m->hist[m->histIndex].counts[19] = 3;   // queued frees
  ASSERT_EQ(m->sync(530), E_OK);
  lines = dumpLines([m] { m->displayHist(); });
  ASSERT_EQ(lines.size(), 13u) << "two stamped entries";
  // Newest first: the entry just opened, then the one the sync closed.
  char stamp[64];
  std::string head = std::string("  ") + printAMRealTime(m->hist[2].stamp, stamp, sizeof stamp) +
                     " nReg owned 0 w/free 0 active 0\n";
  EXPECT_EQ(lines[2], head);
  EXPECT_EQ(lines[10], "      nLocal via remote active 0 excl 0 alloc 1a deal 0\n");
  EXPECT_EQ(lines[11], "      nReqs 0 rel 0 rev 0 qFre 3 qRem 0\n");
  EXPECT_EQ(lines[12], "\n");
}

// ---- Statistics

TEST(AllocSetStats, ReportedFiguresReplaceAPoolsShareAndLocalChangesAdd)
{
  TwoPools p;
  SGAllocSet &set = *p.set;
  struct
  {
    int pool;
    int64_t data, meta, inodes;
    int32_t dataChange, metaChange;
    Errno result;
  } steps[] = {
    {0, 100, 10, 5, 0, 0, E_OK},
    {1, 50, 7, 6, 0, 0, E_OK},
    {0, 30, 1, 4, 0, 0, E_OK},      // pool 0 again: its share replaced
    {0x10001, 0, 0, 0, -3, 2, E_OK},  // local changes of pool 1
    {8, 999, 999, 999, 9, 9, E_INVAL},  // a slot beyond the table
  };
  SGAllocSet::classMutex().acquire();
  for (auto &s : steps)
  {
    if (s.dataChange == 0 && s.metaChange == 0)
      EXPECT_EQ(set.setStatCounters(s.pool, s.data, s.meta, s.inodes), s.result);
    else
      EXPECT_EQ(set.updateLocalStatCounters(s.pool, s.dataChange, s.metaChange), s.result);
  }
  SGAllocSet::classMutex().release();
  std::vector<std::string> lines = dumpLines([&set] { set.displayFreeSpace(); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  total free data 80+-3 meta 8+2 inodes 4\n");
  EXPECT_EQ(lines[1], "    pool[0]: free data 30+0 meta 1+0\n");
  EXPECT_EQ(lines[2], "    pool[1]: free data 50+-3 meta 7+2\n");
  EXPECT_DEATH((void)set.setStatCounters(0, 1, 1, 1), "classMutex.isLockedByCaller");
}

// The figures a join delivers from the manager's node set each listed
// pool's share and the free inodes; a record that counts more pools than
// it holds or names a slot beyond the table changes nothing.
TEST(AllocSetStats, TheJoinsFiguresSetEachListedPool)
{
  TwoPools p;
  SGAllocSet &set = *p.set;
  allocStatCounters c = {};
  c.freeInodes = 12;
  c.nPools = 2;
  c.pools[0] = {0, 0, 100, 10};
  c.pools[1] = {0x10001, 0, 50, 7};
  ASSERT_EQ(set.setAllocStatCounters(&c), E_OK);
  allocStatCounters bad = c;
  bad.freeInodes = 99;
  bad.pools[0].freeDataSpace = 999;
  for (int i : {0, 1})
  {
    bad.nPools = i == 0 ? 9 : 2;
    bad.pools[1].poolId = i == 0 ? 1 : 8;
    EXPECT_EQ(set.setAllocStatCounters(&bad), E_INVAL) << i;
  }
  std::vector<std::string> lines = dumpLines([&set] { set.displayFreeSpace(); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  total free data 150+0 meta 17+0 inodes 12\n");
  EXPECT_EQ(lines[1], "    pool[0]: free data 100+0 meta 10+0\n");
  EXPECT_EQ(lines[2], "    pool[1]: free data 50+0 meta 7+0\n");
}

// What statfs reads: the stripe group's words follow every change, and a
// pool's new figures from the manager replace its old ones while the
// changes made here that no report has carried yet still count.
TEST(AllocSetStats, TheStripeGroupWordsFollowAndNewFiguresKeepTheUnreportedChanges)
{
  TwoPools p;
  SGAllocSet &set = *p.set;
  StripeGroup *sgP = p.t.sg.get();
  struct
  {
    int pool;
    int64_t data;      // reported, or -1 for a local change
    int32_t change;    // of pool's data and metadata space
    int64_t freeData;  // the stripe group's word after the step
    int64_t freeInodes;
  } steps[] = {
    {0, 100, 0, 100, 5},
    {1, 50, 0, 150, 5},
    {1, -1, -30, 120, 5},   // 30 subblocks taken in pool 1
    {0, -1, 4, 124, 5},     // 4 freed in pool 0
    {1, 20, 0, 94, 5},      // pool 1's new figure; its 30 still count
    {0, 90, 0, 84, 5},      // pool 0's; its 4 still count
    {1, -1, -200, 0, 5},    // never below 0
  };
  SGAllocSet::classMutex().acquire();
  for (auto &s : steps)
  {
    if (s.data >= 0)
      EXPECT_EQ(set.setStatCounters(s.pool, s.data, s.data, s.freeInodes), E_OK);
    else
      EXPECT_EQ(set.updateLocalStatCounters(s.pool, s.change, s.change), E_OK);
    EXPECT_EQ(sgP->statFreeDataSubblocks, s.freeData) << s.pool << " " << s.data << " " << s.change;
    EXPECT_EQ(sgP->statFreeInodes, s.freeInodes);
  }
  SGAllocSet::classMutex().release();
}

// A region's change of free subblocks on a disk counts as free data space
// only in wholly free blocks of a disk that holds data, as the regions' own
// figures, which the manager sums again at a mount, count it; as free
// metadata space in both kinds of block of a disk that holds metadata;
// not at all on a disk not in use.  The stripe group's word for statfs
// follows, and the region keeps the changes it has not yet reported.
TEST(AllocSetStats, ASharedBlocksFreeSubblocksAreNoFreeDataSpace)
{
  TwoPools p;
  SGAllocMap *m = p.map(0);
  StripeGroup *sgP = p.t.sg.get();
  SGDiskData &disk = p.t.disks[0];
  struct
  {
    const char *what;
    bool data, meta;
    DiskConfigStatus status;
    int64_t unfrag, frag;  // the segment's change of wholly free and of partly used blocks' subblocks
    int64_t data0, meta0;  // counted as free data and metadata space
  } cases[] = {
      {"a fragment cut from a free block", true, true, InUse, -32, 29, -32, -3},
      {"a fragment freed in a shared block", true, true, InUse, 0, 3, 0, 3},
      {"a fragment taken in a shared block", true, true, InUse, 0, -5, 0, -5},
      {"the last fragment of a block freed", true, true, InUse, 32, -29, 32, 3},
      {"a disk of data only", true, false, InUse, -32, 29, -32, 0},
      {"a disk of metadata only", false, true, InUse, -32, 29, 0, -3},
      {"a disk not in use", true, true, NotInUse, -32, 29, 0, 0},
  };
  AllocRegion reg;
  sgP->allocSetP = p.set.get();
  SGAllocSet::classMutex().acquire();
  EXPECT_EQ(p.set->setStatCounters(0, 1000, 1000, 0), E_OK);
  SGAllocSet::classMutex().release();
  int64_t freeData = 1000, regData = 0, regMeta = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    disk.holdsData = c.data ? 1 : 0;
    disk.holdsMetadata = c.meta ? 1 : 0;
    disk.status = c.status;
    int64_t data = 99, meta = 99;
    m->statChanges(0, c.unfrag, c.frag, &data, &meta);
    EXPECT_EQ(data, c.data0);
    EXPECT_EQ(meta, c.meta0);
    m->updateStatCounters(&reg, data, meta);
    freeData += c.data0;
    regData += c.data0;
    regMeta += c.meta0;
    EXPECT_EQ(sgP->statFreeDataSubblocks, freeData);
    EXPECT_EQ(reg.freeDataDelta, regData);
    EXPECT_EQ(reg.freeMetaDelta, regMeta);
  }
  // A disk index outside the pool counts nothing.
  int64_t data = 99, meta = 99;
  m->statChanges(5, -32, 0, &data, &meta);
  EXPECT_EQ(data + meta, 0);
  sgP->allocSetP = nullptr;
}

TEST(AllocSetStats, TheDisplayRightAfterAResetIsAllZeros)
{
  fakeNow = 1700000000;
  SGAllocSet::setSyncClock([] { return fakeNow; });
  TwoPools p;
  SGAllocMap *m = p.map(1);
  // Counts from before the reset.
  m->replicaStats.calls = 5;
  m->deallocStats.addrs = 2;
  m->clientStats.dataStripe = {3, 9, 12, 3, 6, 3, 6};
  m->clientStats.reduceOwned.count = 4;
  m->cursorStats.opens = 1;
  m->nSegReads = 8;
  m->reduceOwnedStarts = 2;
  p.set->resetStats();
  SGAllocSet::setSyncClock(nullptr);
  EXPECT_EQ(m->statsStartTime, 1700000000);

  char node[64], since[64];
  std::string first = std::string("Stats for AllocClient for fs1 poolId 1 at ") + m->myAddr.tostring(node) +
                      " since " + printAMRealTime(1700000000, since, sizeof since) + "\n";
  const char *golden[] = {
    "  userReq allocReplica 0 (0) tooHard 0 noSpace 0 errors 0\n",
    "          allocRestricted 0 (0) tooHard 0 noSpace 0 errors 0\n",
    "          dealloc 0 (0) immed 0 (0) queued 0 (0) errors 0\n",
    "  local blocks allocated 0 (0) tooHard 0 errors 0\n",
    "               deallocated 0 (0) errors 0 lost 0 (0)\n",
    "        segment reads 0 writes 0 invalids 0 errors 0\n",
    "        data stripe calls 0 regs 0/0 avg 0.000000 (0%)\n",
    "        data stripe fgs 0/0 avg 0.000000 (0%) disks 0/0 avg 0.000000 (0%)\n",
    "        meta stripe calls 0 regs 0/0 avg 0.000000 (0%)\n",
    "        meta stripe fgs 0/0 avg 0.000000 (0%) disks 0/0 avg 0.000000 (0%)\n",
    "        regions recovered 0 (thds 0 max 0) failed 0\n",
    "        regions freeSpaceInval 0 perDiskRec 0 eperm 0 errors 0\n",
    "  alloc requests sent 0 (0 replica 0) reqs 0\n",
    "    reply tooHard 0 notAlloc 0 nodeFailed 0 errors 0\n",
    "  dealloc requests sent 0 (0) reqs 0\n",
    "    reply notOwner 0 notSent 0 notReady 0 nodeFailed 0 (lost 0 blk 0 sub) errors 0\n",
    "  userReq freeInfo 0 retries 0 reqs 0 waits 0 eAgain 0 errors 0\n",
    "  user allocReplica thds 0 max 0 Restricted 0 max 0\n",
    "       local thds 0 max 0 remote 0 max 0 recv 0 max 0\n",
    "  user dealloc thds 0 max 0\n",
    "       local thds 0 max 0 remote 0 max 0 recv 0 max 0\n",
    "  allocMgr requests sent 0 notMgr 0 errors 0 updateFailed 0\n",
    "    requestRegion data 0 meta 0 disk 0 rec 0 freeSpace 0\n",
    "      reply region assigned 0 ship 0 tooHard 0 noSpace 0 errors 0\n",
    "      reply region queryOwn 0 notOwn 0 errors 0 eAgain 0\n",
    "    queryRegion 0 requests 0 reply local 0 remote 0 retries 0 fail 0 errors 0\n",
    "    updateRegion 0 requests 0 freeSpace 0 eAcc 0 errors 0\n",
    "    declareRegion 0 requests 0 errors 0\n",
    "    relinquishRegion 0 requests 0 freeSpace 0 eAcc 0 errors 0\n",
    "    freeSpaceReqs 0 errors 0 eAgain 0 ownershipReqs 0 errors 0\n",
    "    updateISegment requests 0 segments 0\n",
    "    openCursor requests 0 errors 0 close 0 errors 0\n",
    "  totalRequests received 0 reply notReady 0 zombie 0 panic 0 errors 0\n",
    "    beginRecover 0 errors 0\n",
    "    recoverRegion 0 freeSpace 0 errors 0\n",
    "    reduceRegions 0 errors 0\n",
    "    revokeRegions 0 errors 0\n",
    "    allocReqs 0 (0 replica 0) tooHard 0 errors 0\n",
    "    deallocReqs 0 blks 0 (0) reply notOwner 0 errors 0\n",
    "  reduceOwned calls 0 running 0 max 0 disowned 0\n",
    "  reduceOwned helper 0 running 0 max 0 disowned 0\n",
    "  reduceOwned sync calls 0 running 0 max 0 disowned 0\n",
    "  reduceRemote calls 0 running 0 max 0 discarded 0\n",
    "  reduceRemote helper 0 running 0 max 0 discarded 0\n",
    "  reduceRemote sync calls 0 running 0 max 0 discarded 0\n",
    "  cursorOpenReqs 0 disk 0 wait 0 pend 0 reset 0 close 0\n",
    "  cursorOpens 0 reOpens 0 nAct 0 nAcc 0 max 0/8 maxInUse 0\n",
    "  cursorCloseReqs 0 use 0 reset 0 resetActive 0\n",
    "  cursorSearch 0 success 0 regs 0 (0) failure 0 regs 0 (0)\n",
    "  cursorDesperateSearch 0 success 0 regs 0 (0) failure 0 regs 0 (0)\n",
    "  cursorSearch immed 0 short 0 rebuilds 0 despRegsFound 0\n",
    "    start 0 (thds 0 max 0) limit 0 (0 max 0) wait 0 (0 max 0) eAgain 0\n",
    "------------\n",
  };
  std::vector<std::string> lines = dumpLines([m] { m->displayStats(); });
  ASSERT_EQ(lines.size(), 54u);
  EXPECT_EQ(lines[0], first);
  for (size_t i = 1; i < lines.size(); i++)
    EXPECT_EQ(lines[i], golden[i - 1]) << "line " << i + 1;

  // Figures computed from the counts; a thread inside an entry point is
  // still counted after a reset.
  m->clientStats.dataStripe = {3, 9, 12, 3, 6, 3, 0};
  m->replicaStats.inProgress = 1;
  m->resetStats();
  EXPECT_EQ(m->replicaStats.maxInProgress, 1);
  m->clientStats.dataStripe = {3, 9, 12, 3, 6, 3, 0};
  lines = dumpLines([m] { m->displayStats(); });
  EXPECT_EQ(lines[7], "        data stripe calls 3 regs 9/12 avg 3.000000 (75%)\n");
  EXPECT_EQ(lines[8], "        data stripe fgs 3/6 avg 1.000000 (50%) disks 3/0 avg 1.000000 (0%)\n");
  EXPECT_EQ(lines[18], "  user allocReplica thds 1 max 1 Restricted 0 max 0\n");
}

// The set's dump: the manager as known here, the clocks, each open map's
// uses in its slot, the free space, then each map's own dump.
TEST(AllocSetStats, TheSetsDumpShowsTheManagerTheClocksAndEachMapsUses)
{
  TwoPools p;
  SGAllocSet &s = *p.set;
  s.allocMgr = NodeAddr(3);
  s.change = 2;
  s.startMsg = 5;
  s.takeoverStartMsg = 7;
  s.msgTime = 9;
  s.syncPeriod = 4;
  s.syncPeriodStart = 0;
  s.poolVersion = 6;
  s.poolAccess[1].sharedInUse = 2;
  s.poolAccess[1].exclusiveWait = 1;
  std::vector<std::string> lines = dumpLines([&s] { s.dump(0); });
  s.poolAccess[1] = s.poolAccess[0];
  char map0[32], map1[32];
  snprintf(map0, sizeof map0, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.map(0))));
  snprintf(map1, sizeof map1, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.map(1))));
  char epochBuf[64];
  const std::string epoch = printAMRealTime(0, epochBuf, sizeof epochBuf);
  const std::vector<std::string> golden = {
      "\n",
      "Block allocation for stripe group fs1:\n",
      "  allocMgr <0:3> change 2 startMsg 5 startTime " + epoch + "\n",
      "  allocClient ipAddr 255.255.255.255 takeover startMsg 7 startTime " + epoch + "\n",
      "  msgTime: 9   SyncPeriod 4 started at " + epoch + "\n",
      "  poolVersion 6 sgVersion 0\n",
      std::string("  pool[0]: Valid sharedInUse 0 wait 0 excInUse 0 wait 0 mapP ") + map0 + "\n",
      std::string("  pool[1]: Valid sharedInUse 2 wait 0 excInUse 0 wait 1 mapP ") + map1 + "\n",
      "  total free data 0+0 meta 0+0 inodes 0\n",
      "    pool[0]: free data 0+0 meta 0+0\n",
      "    pool[1]: free data 0+0 meta 0+0\n",
  };
  ASSERT_GE(lines.size(), golden.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + golden.size()), golden);
  // Then each map's own dump, in slot order.
  std::vector<std::string> headers;
  for (size_t i = golden.size(); i < lines.size(); i++)
    if (lines[i].rfind("Space allocation dump for stripe group", 0) == 0)
      headers.push_back(lines[i].substr(0, lines[i].find(" '")));
  EXPECT_EQ(headers, (std::vector<std::string>{"Space allocation dump for stripe group fs1 poolId " +
                                                   std::to_string(p.map(0)->poolId),
                                               "Space allocation dump for stripe group fs1 poolId " +
                                                   std::to_string(p.map(1)->poolId)}));

  // A mounted file system's inode allocation server follows, its list
  // (which moves when it grows under the manager mutex) only with that
  // mutex to be had.
  FileSystem fs;
  SGInodeMap imap;
  Errno err = E_INVAL;
  AllocMgrServer server(s.sgP, &err);
  ASSERT_EQ(err, E_OK);
  server.total_free_inodes = 12;
  server.local_inode_activity = -2;
  server.add_to_interesting_list(3, 1, 0);
  imap.serverP = &server;
  fs.inodeMapP = &imap;
  s.sgP->fsP = &fs;
  lines = dumpLines([&s] { s.dump(0); });
  s.sgP->allocMgrMutex.acquire();
  std::vector<std::string> busy = dumpLines([&s] { s.dump(0); });
  s.sgP->allocMgrMutex.release();
  s.sgP->fsP = nullptr;
  imap.serverP = nullptr;
  const std::vector<std::string> tail = {"\n", "total_free_inodes: 12 local_inode_activity: -2\n",
                                         "List of modified ialloc segments:\n", "  seg(3,1)\n"};
  ASSERT_GE(lines.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), tail);
  ASSERT_GE(busy.size(), 2u);
  EXPECT_EQ(busy.back(), "inode allocation server: allocMgrMutex busy\n");
}

std::atomic<int> holderState{0};  // 1 holds the set's mutex, 2 told to let go, 3 done

TEST(AllocSetStats, ADumpPrintsWhileAnotherThreadHoldsTheSetMutex)
{
  TwoPools p;
  static SGAllocSet *setP;
  setP = p.set.get();
  holderState = 0;
  ASSERT_NE(newThread(113, [](void *) {
              setP->setMutex.acquire();
              holderState = 1;
              while (holderState != 2)
                (void)eventually([] { return holderState == 2; });
              setP->setMutex.release();
              holderState = 3;
            }, nullptr),
            nullptr);
  ASSERT_TRUE(eventually([] { return holderState == 1; }));
  std::vector<std::string> lines = dumpLines([&p] {
    p.set->dumpHist();
    p.set->displayStats();
  });
  holderState = 2;
  ASSERT_TRUE(eventually([] { return holderState == 3; })) << "the holder let go of its own mutex";
  int hist = 0, stats = 0;
  for (const std::string &l : lines)
  {
    hist += l.rfind("Space allocation histogram for fs1 poolId ", 0) == 0;
    stats += l.rfind("Stats for AllocClient for fs1 poolId ", 0) == 0;
  }
  EXPECT_EQ(hist, 2);
  EXPECT_EQ(stats, 2);
}

// ---- Flushing the deallocation queues of every mounting node

// The mount list the flush reads, through the list's test hook.
void setMounted(std::initializer_list<NodeAddr> nodes)
{
  mountDestsTestList.count = 0;
  for (NodeAddr n : nodes)
    mountDestsTestList.dests[mountDestsTestList.count++] = n;
}

class FlushDeallocQueues : public QxcTest
{
 protected:
  SetFixture f{2, 1000};
  StripeGroup *sg = nullptr;
  SGPoolIdList pools;

  void SetUp() override
  {
    QxcTest::SetUp();
    sg = f.sg.get();
    sg->homeClusterP = cc;
    memset(&sg->sgUid, 0x5A, sizeof sg->sgUid);
    setMounted({});
    ASSERT_EQ(pools.addToList(0), E_OK);
    ASSERT_EQ(pools.addToList(0x10001), E_OK);
  }
  void TearDown() override
  {
    mountDestsTestList.count = -1;
    sg->homeClusterP = nullptr;
    QxcTest::TearDown();
  }
  void answerError(NodeAddr n, Errno e)
  {
    link.peer(n).answer = [e](const SentMsg &, int *type, std::string *data) {
      *type = MSGT_HANDLER_ERROR;
      *data = std::string(reinterpret_cast<const char *>(&e), sizeof e);
    };
  }
};

TEST_F(FlushDeallocQueues, EveryMountingNodeGetsTheRequestAndMayHaveUnmountedOrFailed)
{
  setMounted({A, B, C});
  answerError(B, 46);
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_CONNRESET;
  EXPECT_EQ(sg->flushDeallocQueues(pools), E_OK);
  EXPECT_EQ(sg->panicked, 0);

  std::vector<SentMsg> sent = link.sentTo(A);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].hdr.msg_type, allocMsgTypeFlushDealloc);
  // The file system's id, the header (type, length, time 0) and the body
  // (option 18, 0, the pool count, the ids).
  std::string want(sizeof(DiskUID), '\x5A');
  int32_t words[] = {18, 36, 0, 0, 18, 0, 2, 0, 0x10001};
  want.append(reinterpret_cast<const char *>(words), sizeof words);
  EXPECT_EQ(sent[0].data, want);
  EXPECT_EQ(link.sentTo(B).size(), 1u);
  EXPECT_FALSE(sent[0].timed);
}

TEST_F(FlushDeallocQueues, AnyOtherRefusalPanicsTheFileSystem)
{
  setMounted({A, B});
  answerError(B, E_INVAL);
  EXPECT_EQ(sg->flushDeallocQueues(pools), E_PANIC);
  EXPECT_EQ(sg->panicked, 1);
  EXPECT_EQ(sg->panicReason, 0x10000) << "the send's result";
}

TEST_F(FlushDeallocQueues, NoMountingNodeSendsNothing)
{
  EXPECT_EQ(sg->flushDeallocQueues(pools), E_OK);
  EXPECT_EQ(link.count(), 0u);
}

}  // namespace
