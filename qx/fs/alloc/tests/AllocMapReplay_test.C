// Replay of the allocation segments' log records on a stripe group of two
// file-backed disks: a segment block one version behind takes the logged
// change, a block at or past the record's version or already written
// after it does not, and a record or block that does not fit ends the
// replay with 214.  The node "crashes" by closing its log without writing
// the segment (one test ends a child process for real); the replay reads
// the log and the block back from the disks.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/log/UpdateLogger.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/TriggerPoint.h"
#include "tests/support/Eventually.h"

namespace {

const int64_t kSegSector = 600;  // the segment block, on both disks
const int kRegion = 3;
const Errno E_STALE_VERSION = 225;

SuballocData *areaOf(const char *h)
{
  return reinterpret_cast<SuballocData *>(const_cast<char *>(h));
}

class AllocMapSetReplay : public ::testing::Test
{
 public:
  LogTestDisks d;
  SGAllocMap map;
  TestRegion region;
  AllocSegment *seg = nullptr;
  LogFile *lf = nullptr;
  RepDiskAddr segAddr;  // both replicas
  std::vector<int> logDisks;
  bool up = false;

  // Region 3 of 10; disk 0 has 5 blocks of 32 subblocks, disk 1 has 7,
  // both in segment 0, whose fresh image is in memory; a fresh log on
  // the given disks.
  void start(int daSize, std::vector<int> onDisks = {1, 2})
  {
    openPool(daSize, nullptr);
    ASSERT_FALSE(HasFatalFailure());
    logDisks = onDisks;
    d.formatLog(8, logDisks);
    lf = openAppend(d.sg, d.logAddr(logDisks), 7);
    ASSERT_NE(lf, nullptr);
    map.lfP = lf;
  }
  // The same on the disk files given (new ones when null), with no log
  // opened.
  void openPool(int daSize, const std::string *existing)
  {
    d.setUp(512, 4096, daSize, existing);
    up = true;
    // The descriptor counts no failure groups: its disks are in none.
    for (int i = 0; i < d.sg->sgDesc.nDiskDataItems; i++)
      d.sg->sgDesc.diskDataPP[i]->fgIndex = -1;
    logDisks = {1, 2};
    SGAllocSet::registerLogRecords();
    static bool once = false;
    if (!once)
    {
      once = true;
      AllocSegmentClassInit();
    }
    AssertOnStructureError = 0;
    d.sg->myIpAddr = IpAddr(0x0A00000Bu);
    layoutTestPool(d.sg, 10, 0, {5, 7}, {0, 0});
    ASSERT_EQ(map.initGeometry(d.sg, 0), E_OK);
    region.pin();
    ASSERT_EQ(region.init(&map, kRegion), E_OK);
    seg = region.seg(0);
    ASSERT_NE(seg, nullptr);
    ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
    ASSERT_EQ(seg->markAllFree(), E_OK);
    seg->release();
    segAddr = RepDiskAddr();
    segAddr.append(DiskAddr96(1, kSegSector));
    segAddr.append(DiskAddr96(2, kSegSector));
    seg->recDA.recDA = segAddr;
    seg->recDA.nSectors = 1;
  }
  void TearDown() override
  {
    if (!up)
      return;
    region.retire();
    if (lf != nullptr)
      closeLog(d.sg, lf);
    d.sg->allocSetP = nullptr;
    d.tearDown();
  }

  char *img() { return seg->dataP->hdrP(); }
  BaseSuballocator &sub(int disk) { return d.sg->sgDesc.diskDataPP[disk]->suballoc; }
  void use(int disk, int first, int n) { ASSERT_EQ(sub(disk).markInUse(first, n, areaOf(img())), E_OK); }

  // The image as the segment's write leaves it, at version v, on both
  // replicas (replica 2 zeroed when asked).
  std::string putOnDisk(int64_t v, bool secondReplica = true)
  {
    StoreBe64(img() + 16, static_cast<uint64_t>(v));
    EXPECT_EQ(seg->prepareWrite(), E_OK);
    std::string block(img(), 512);
    d.writeSectors(0, kSegSector, block);
    d.writeSectors(1, kSegSector, secondReplica ? block : std::string(512, '\0'));
    return block;
  }
  std::string onDisk(int replica = 0) const { return d.readSectors(replica, kSegSector, 1); }
  // The block's two free-space words agree with its sections: all free
  // subblocks, and those in partly used chunks.
  void expectSums(const std::string &block)
  {
    int total = 0, frag = 0;
    for (int i = 0; i < 2; i++)
    {
      int u = 0, f = 0, maxRun = 0;
      sub(i).getTotalFreeSpace(areaOf(block.data()), &u, &f, &maxRun);
      total += u + f;
      frag += f;
    }
    EXPECT_EQ(LoadBe32(&block[24]), static_cast<uint32_t>(total));
    EXPECT_EQ(LoadBe32(&block[28]), static_cast<uint32_t>(frag));
  }
  bool inUse(const std::string &block, int disk, int s)
  {
    Bit f = static_cast<Bit>(1);
    EXPECT_EQ(sub(disk).testSubblock(s, areaOf(block.data()), &f), E_OK);
    return static_cast<int>(f) == 0;
  }
  // A pool on new disk files, left to child test `child` with variable
  // `envName` set to "PATH0 PATH1 ARGS", the child's exit status checked,
  // and the pool opened again on the same files: *beforeP the segment as
  // the child left it on disk (written once, at version 6).
  void runChildOnPool(int daSize, const char *envName, const std::string &args, const char *child, int exitCode,
                      std::string *beforeP)
  {
    openPool(daSize, nullptr);
    std::string paths[2] = {d.paths[0], d.paths[1]};
    region.retire();
    d.tearDown(false);
    std::string env = std::string(envName) + "=" + paths[0] + " " + paths[1] + " " + args;
    int status = runChildTest(env, child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), exitCode);
    openPool(daSize, paths);
    *beforeP = onDisk();
    ASSERT_EQ(LoadBe64(&(*beforeP)[16]), 6u) << "the segment was not written";
  }
  // After the replay of a child's change (4 subblocks taken at nFreed)
  // and the frees of subblocks 0 to nFreed-1: both in the segment, or
  // neither, at segment version `version`.
  void expectChangeAndFrees(const std::string &before, int nFreed, bool replayed, uint64_t version)
  {
    std::string after = onDisk();
    for (int s = 0; s <= nFreed + 4; s++)
      EXPECT_EQ(inUse(after, 0, s), replayed ? s >= nFreed && s < nFreed + 4 : s < nFreed) << s;
    EXPECT_EQ(LoadBe64(&after[16]), version);
    EXPECT_EQ(LoadBe32(&after[24]), LoadBe32(&before[24]) + (replayed ? nFreed - 4 : 0));
    expectSums(after);
    EXPECT_EQ(onDisk(1), after);
  }

  int64_t appendSeg(int type, int64_t v, int disk, int first, int n, const RepDiskAddr *aP = nullptr)
  {
    const RepDiskAddr &a = aP == nullptr ? segAddr : *aP;
    int64_t lsn = 0;
    long long lv = v;
    Errno err = E_INVAL;
    if (type == AllocSegAllocLogRec || type == AllocSegFreeLogRec)
      err = lf->append(type, SingleLogRec, LRF_NON_BLOCKING, 0, &lsn, "r28242", &a, 1, lv, disk, first, n);
    else if (type == AllocSegAllocCheckLogRec)
      err = lf->append(type, SingleLogRec, LRF_NON_BLOCKING, 0, &lsn, "r284424", &a, 1, lv, disk, first, n, kRegion);
    else
      err = lf->append(type, SingleLogRec, LRF_NON_BLOCKING, 0, &lsn, "r28442", &a, 1, lv, disk, first, n);
    EXPECT_EQ(err, E_OK);
    return lsn;
  }
  // A record 38 of `count` elements with these element bytes.
  void appendFrees(int64_t v, int count, const std::string &elems)
  {
    int len = static_cast<int>(elems.size());
    ASSERT_EQ(lf->reserve(AllocSegDeallocLogRec, len, 1), E_OK);
    int64_t lsn = 0;
    ASSERT_EQ(lf->append(AllocSegDeallocLogRec, SingleLogRec, 0, len, &lsn, "r2482v", &segAddr, 1, 0,
                         static_cast<long long>(v), count, len, elems.data()),
              E_OK);
  }
  // The node stops with its log forced and its segments unwritten.
  void crash() { stopWithLogForced(d.sg, map, seg, &lf); }
  Errno replay()
  {
    ReplayResult r = replayLog(d.sg, d.logAddr(logDisks), false);
    EXPECT_EQ(r.openErr, E_OK);
    return r.recoverErr;
  }
};

// Elements as the node that logged them lays them out in memory.
std::string elements(int daSize, std::vector<deallocFuncshipElement> es)
{
  std::string out;
  for (const deallocFuncshipElement &e : es)
  {
    char b[12];
    if (daSize == 6)
    {
      int16_t di = static_cast<int16_t>(e.diskIndex), ns = static_cast<int16_t>(e.nSubblocks);
      memcpy(b, &di, 2);
      memcpy(b + 2, &ns, 2);
      memcpy(b + 4, &e.allocSubblock, 4);
      out.append(b, 8);
    }
    else
    {
      memcpy(b, &e, 12);
      out.append(b, 12);
    }
  }
  return out;
}

TEST(AllocMapSetLogRecords, SixRecordTypesInOrderWithTheirLayouts)
{
  LogTestDisks d;
  d.setUp();
  // Node messaging is not started here: the records are registered, the
  // allocation service is refused and that result returned.
  EXPECT_EQ(SGAllocSet::classInit(), E_NOTREADY);
  struct
  {
    LogRecordType type;
    const char *layout;
    bool nonBlocking;
    LogRecoverRtn routine;
  } want[] = {
    {3, "r28242", true, RecoverAllocSegment},   {4, "r28242", true, RecoverAllocSegment},
    {44, "r28442", true, RecoverAllocSegment},  {45, "r28442", true, RecoverAllocSegment},
    {48, "r284424", true, RecoverAllocSegment}, {38, "r2482v", false, RecoverDeallocMultiple},
  };
  for (size_t i = 0; i < 6; i++)
  {
    EXPECT_EQ(AllocSegLogFormats[i].type, want[i].type) << i;
    const LogConfig::TypeDesc &t = LogConfig::typeDesc[want[i].type];
    ASSERT_NE(t.fmtP, nullptr) << want[i].type;
    EXPECT_STREQ(t.fmtP, want[i].layout);
    EXPECT_EQ(t.recoverRtnP, want[i].routine);
    EXPECT_EQ(t.nonBlocking, want[i].nonBlocking);
    EXPECT_EQ(t.resRequired, !want[i].nonBlocking);
  }
  d.tearDown();
}

// A child process logs an allocation of 4 subblocks (the first 10 in
// use, so the run starts at 10), forces its log and ends without writing
// the segment or closing the log; this process replays what it left on
// the disks, twice.
const char *kChildEnv = "KOVA_ALLOC_REPLAY_CHILD";

TEST_F(AllocMapSetReplay, CrashAfterAForcedAllocationChild)
{
  const char *spec = getenv(kChildEnv);
  if (spec == nullptr)
    GTEST_SKIP() << "run by AnAllocationSurvivesTheCrashOfItsNode";
  std::string paths[2];
  int daSize = 0;
  std::istringstream(spec) >> paths[0] >> paths[1] >> daSize;
  openPool(daSize, paths);
  logDisks = {1, 2};
  d.formatLog(8, logDisks);
  lf = openAppend(d.sg, d.logAddr(logDisks), 7);
  ASSERT_NE(lf, nullptr);
  map.lfP = lf;
  use(0, 0, 10);
  putOnDisk(6);
  int first = -1, allowance = 1;
  int64_t lsn = 0;
  ASSERT_EQ(seg->alloc(0, 4, &first, &lsn, &allowance), E_OK);
  ASSERT_EQ(first, 10);
  ASSERT_EQ(forceTo(lf, lsn), E_OK);
  _exit(3);
}

TEST_F(AllocMapSetReplay, AnAllocationSurvivesTheCrashOfItsNode)
{
  if (getenv(kChildEnv) != nullptr)
    GTEST_SKIP();
  for (int daSize : {12, 6})
  {
    SCOPED_TRACE(daSize);
    std::string before;
    ASSERT_NO_FATAL_FAILURE(runChildOnPool(daSize, kChildEnv, std::to_string(daSize),
                                           "AllocMapSetReplay.CrashAfterAForcedAllocationChild", 3, &before));
    d.sg->myIpAddr = IpAddr(0x0A00000Cu);
    ASSERT_FALSE(inUse(before, 0, 10));

    ASSERT_EQ(replay(), E_OK);
    std::string after = onDisk();
    for (int s = 9; s <= 14; s++)
      EXPECT_EQ(inUse(after, 0, s), s <= 13) << s;
    EXPECT_EQ(LoadBe64(&after[16]), 7u);
    EXPECT_EQ(LoadBe32(&after[24]), LoadBe32(&before[24]) - 4);
    expectSums(after);
    EXPECT_EQ(LoadBe32(&after[12]), CalcChecksum(after.data(), static_cast<int>(LoadBe32(&after[8])), 12));
    uint32_t writer = d.sg->myIpAddr.value();
    EXPECT_EQ(after.substr(32, 4), std::string(reinterpret_cast<const char *>(&writer), 4)) << "the replaying node";
    EXPECT_EQ(onDisk(1), after);
    ASSERT_EQ(replay(), E_OK);
    EXPECT_EQ(onDisk(), after) << "a second replay changes nothing";
    TearDown();
    up = false;
  }
}

// A child process owns the region and takes 4 subblocks (the first 10 in
// use); a block's commit that may not wait, as a stolen buffer's, queues
// the frees of those 10 behind that change's record, queue only, and the
// log reaches the disk past the change (another thread's force).  The
// commit asks for the frees to be settled without waiting, and the child
// ends as soon as that request is served: nothing else applies the queue
// or forces the log, as in a daemon killed before the maps' sync.
// Replayed here, the segment has the frees as well as the allocation.
#ifdef KOVA_TEST_HOOKS
const char *kSettleChildEnv = "KOVA_ALLOC_SETTLE_CHILD";
SGAllocMap *settleChildMapP = nullptr;

// The child's node: it owns the region, takes 4 subblocks (the first
// `used` in use) and queues the frees of those behind that record, queue
// only; the set's flushes go to the fixture's map of the pool.
void queueFreesBehindAnAllocation(AllocMapSetReplay &t, int used, const std::vector<deallocFuncshipElement> &frees,
                                  int64_t *lsnP)
{
  const char *spec = getenv(kSettleChildEnv);
  std::string paths[2];
  std::istringstream(spec) >> paths[0] >> paths[1];
  t.openPool(12, paths);
  t.d.formatLog(8, t.logDisks);
  t.lf = openAppend(t.d.sg, t.d.logAddr(t.logDisks), 7);
  ASSERT_NE(t.lf, nullptr);
  t.map.lfP = t.lf;
  t.d.sg->logFileP = t.lf;
  const NodeAddr me(3);
  t.map.myAddr = me;
  t.map.deallocList.setLocalNode(me);
  t.region.owner = me;
  t.use(0, 0, used);
  t.putOnDisk(6);
  int first = -1, allowance = 1;
  ASSERT_EQ(t.seg->alloc(0, 4, &first, lsnP, &allowance), E_OK);
  ASSERT_EQ(first, used);
  t.region.lock(0);
  for (const deallocFuncshipElement &e : frees)
    ASSERT_EQ(t.map.queueDealloc(&t.region, e, *lsnP), E_OK);
  t.region.unlock();
  settleChildMapP = &t.map;
  poolQueueFlusherP = [](SGAllocSet *, const SGPoolIdList &, int options, Errno *errP) {
    *errP = settleChildMapP->flushDeallocQueue(options);
    return true;
  };
}

TEST_F(AllocMapSetReplay, CrashAfterAStolenCommitAskedForItsFreesChild)
{
  const char *spec = getenv(kSettleChildEnv);
  if (spec == nullptr || strstr(spec, "stolen") == nullptr)
    GTEST_SKIP() << "run by TheFreesOfAStolenCommitSurviveTheCrashOfTheirNode";
  int64_t lsn = 0;
  ASSERT_NO_FATAL_FAILURE(queueFreesBehindAnAllocation(*this, 10, {{0, 4, 0}, {0, 6, 4}}, &lsn));
  SGAllocSet set(d.sg);
  d.sg->allocSetP = &set;
  ASSERT_EQ(forceTo(lf, lsn), E_OK);
  // Mounted: the stripe group in use keeps its home cluster in use.
  auto *cluster = new ClusterConfiguration(0, 100);
  cluster->ccUseCount = 1;
  d.sg->homeClusterP = cluster;
  d.sg->useCount++;
  set.settleQueuedFreesLater();
  set.settleQueuedFreesLater();  // rides on the first
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&set.settleRequests, __ATOMIC_SEQ_CST) == 0; }));
  _exit(3);
}

TEST_F(AllocMapSetReplay, TheFreesOfAStolenCommitSurviveTheCrashOfTheirNode)
{
  if (getenv(kSettleChildEnv) != nullptr)
    GTEST_SKIP();
  std::string before;
  ASSERT_NO_FATAL_FAILURE(runChildOnPool(12, kSettleChildEnv, "stolen",
                                         "AllocMapSetReplay.CrashAfterAStolenCommitAskedForItsFreesChild", 3, &before));

  ASSERT_EQ(replay(), E_OK);
  // Version 8: the allocation and the batch of frees.
  expectChangeAndFrees(before, 10, true, 8);
}

// A commit that may wait settles the frees queued behind its change (the
// allocation stands for it here, its record not yet on disk): 70 runs,
// more than one queue entry holds.  The child dies once the frees are
// applied and their record appended, before anything of the settle
// forced the log, or after the settle.  The replay has the change and
// the frees, or neither; never the change alone, which left subblocks 0
// to 69 owned by nothing.  The frees go out in one record, under one
// force.
const int kSettledRuns = 70;

TEST_F(AllocMapSetReplay, CrashWhileSettlingFreesChild)
{
  const char *spec = getenv(kSettleChildEnv);
  if (spec == nullptr || strstr(spec, "settle") == nullptr)
    GTEST_SKIP() << "run by AChangeAndTheFreesItsSettleAppliedAreReplayedTogether";
  std::vector<deallocFuncshipElement> frees;
  for (int s = 0; s < kSettledRuns; s++)
    frees.push_back({0, 1, static_cast<uint32_t>(s)});
  int64_t lsn = 0;
  ASSERT_NO_FATAL_FAILURE(queueFreesBehindAnAllocation(*this, kSettledRuns, frees, &lsn));
  SGAllocSet set(d.sg);
  d.sg->allocSetP = &set;
  if (strstr(spec, "killed") != nullptr)
    TriggerPoint::arm("deallocRecordLogged", 1);
  ASSERT_EQ(set.settleQueuedFrees(), E_OK);
  _exit(3);
}

TEST_F(AllocMapSetReplay, AChangeAndTheFreesItsSettleAppliedAreReplayedTogether)
{
  if (getenv(kSettleChildEnv) != nullptr)
    GTEST_SKIP();
  struct
  {
    const char *how;
    int exitCode;
    uint64_t version;
    bool replayed;
  } cases[] = {
    {"killed", EXIT_TRIGGER, 6, false},
    {"done", 3, 8, true},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.how);
    std::string before;
    ASSERT_NO_FATAL_FAILURE(runChildOnPool(12, kSettleChildEnv, std::string("settle ") + c.how,
                                           "AllocMapSetReplay.CrashWhileSettlingFreesChild", c.exitCode, &before));

    // A log with nothing on disk past its start has nothing to recover.
    ReplayResult r = replayLog(d.sg, d.logAddr(logDisks), false);
    ASSERT_EQ(r.openErr, E_OK);
    ASSERT_TRUE(r.needs == 0 || r.recoverErr == E_OK) << r.needs << " " << r.recoverErr;
    expectChangeAndFrees(before, kSettledRuns, c.replayed, c.version);
    TearDown();
    up = false;
  }
}
#endif

// A metanode's commit of a block's move frees the old space in the
// change's own compound record.  In the child the change is an allocation
// of 4 subblocks at 10 (its record begins the compound), another thread's
// force writes it to disk at once, and the frees of the old space,
// subblocks 0 to 9, end the compound.  The child dies with the frees
// appended and not forced ("killed"), after taking freed space again
// ("reused": the allocation forces the frees first), or after the
// commit's force ("done").  The replay has the change and the frees or
// neither, never the change alone, which left 0 to 9 owned by nothing;
// and never neither once freed space went out again.
const char *kWithChangeChildEnv = "KOVA_ALLOC_WITH_CHANGE_CHILD";

TEST_F(AllocMapSetReplay, CrashWhileFreeingWithAChangeChild)
{
  const char *spec = getenv(kWithChangeChildEnv);
  if (spec == nullptr)
    GTEST_SKIP() << "run by AChangeAndTheFreesInItsRecordAreReplayedTogether";
  std::string paths[2], how;
  std::istringstream(spec) >> paths[0] >> paths[1] >> how;
  openPool(12, paths);
  d.formatLog(8, logDisks);
  lf = openAppend(d.sg, d.logAddr(logDisks), 7);
  ASSERT_NE(lf, nullptr);
  map.lfP = lf;
  use(0, 0, 10);
  putOnDisk(6);
  deallocFuncshipElement frees[2] = {{0, 4, 0}, {0, 6, 4}};
  ASSERT_EQ(lf->reserve(AllocSegDeallocLogRec, 2 * 12, 1), E_OK);
  DeltaPerDisk *deltaP = map.deltaList.getDeltaPerDisk(map.nDisks());
  ASSERT_NE(deltaP, nullptr);

  ASSERT_TRUE(seg->holdForChangeFrees());
  use(0, 10, 4);
  StoreBe64(img() + 16, 7);
  int64_t changeLsn = 0;
  ASSERT_EQ(lf->append(AllocSegAlloc12LogRec, BeginCompoundRec, LRF_NON_BLOCKING, 0, &changeLsn, "r28442", &segAddr,
                       1, 7LL, 0, 10, 4),
            E_OK);
  ASSERT_EQ(forceTo(lf, changeLsn), E_OK);
  AllocFreedRuns freed;
  int64_t lsn = 0;
  ASSERT_EQ(seg->appendChangeFrees(frees, 2, deltaP, EndCompoundRec, &freed, &lsn), E_OK);
  if (how == "killed")
    _exit(4);
  seg->releaseChangeFrees(lsn, freed, deltaP);
  if (how == "reused")
  {
    int first = -1, allowance = 1;
    int64_t allocLsn = 0;
    ASSERT_EQ(seg->alloc(0, 2, &first, &allocLsn, &allowance), E_OK);
    ASSERT_EQ(first, 0);
  }
  else
    ASSERT_EQ(forceTo(lf, lsn), E_OK);
  _exit(3);
}

TEST_F(AllocMapSetReplay, AChangeAndTheFreesInItsRecordAreReplayedTogether)
{
  if (getenv(kWithChangeChildEnv) != nullptr)
    GTEST_SKIP();
  struct
  {
    const char *how;
    int exitCode;
    uint64_t version;
    bool replayed;
  } cases[] = {
    {"killed", 4, 6, false},
    {"reused", 3, 8, true},
    {"done", 3, 8, true},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.how);
    std::string before;
    ASSERT_NO_FATAL_FAILURE(runChildOnPool(12, kWithChangeChildEnv, c.how,
                                           "AllocMapSetReplay.CrashWhileFreeingWithAChangeChild", c.exitCode, &before));

    ReplayResult r = replayLog(d.sg, d.logAddr(logDisks), false);
    ASSERT_EQ(r.openErr, E_OK);
    ASSERT_TRUE(r.needs == 0 || r.recoverErr == E_OK) << r.needs << " " << r.recoverErr;
    expectChangeAndFrees(before, 10, c.replayed, c.version);
    TearDown();
    up = false;
  }
}


TEST_F(AllocMapSetReplay, EachRecordTypeChangesItsDisksSection)
{
  struct
  {
    int daSize;
    int type;
    bool alloc;
  } cases[] = {
    {6, AllocSegAllocLogRec, true},       {6, AllocSegFreeLogRec, false},
    {12, AllocSegAlloc12LogRec, true},    {12, AllocSegFree12LogRec, false},
    {12, AllocSegAllocCheckLogRec, true},  // no check is active
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.type);
    start(c.daSize);
    if (!c.alloc)
      use(1, 40, 4);
    std::string before = putOnDisk(2);
    appendSeg(c.type, 3, 1, 40, 4);
    crash();
    ASSERT_EQ(replay(), E_OK);
    std::string after = onDisk();
    for (int s = 39; s <= 44; s++)
      EXPECT_EQ(inUse(after, 1, s), c.alloc && s >= 40 && s <= 43) << s;
    const SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
    EXPECT_EQ(after.substr(d0->allocSegOffset, static_cast<size_t>(d0->allocRegionLen)),
              before.substr(d0->allocSegOffset, static_cast<size_t>(d0->allocRegionLen)))
      << "disk 0's section is left alone";
    EXPECT_EQ(LoadBe32(&after[24]), LoadBe32(&before[24]) + (c.alloc ? -4u : 4u));
    expectSums(after);
    EXPECT_EQ(LoadBe64(&after[16]), 3u);
    EXPECT_EQ(AllocSegment::validateAlloc(after.data(), 512, nullptr), E_OK);
    TearDown();
    up = false;
  }
}

// Replica 2 starts zeroed: a block that replay writes gets both replicas
// again, a block left alone keeps it zeroed.
TEST_F(AllocMapSetReplay, OnlyABlockOneVersionBehindTakesTheChange)
{
  struct
  {
    int64_t onDisk;
    bool done;  // the segment was written after the record, and logged so
    Errno result;
    bool changed;
    bool written;
  } cases[] = {
    {4, false, E_OK, true, true},
    {5, false, E_OK, false, true},  // at the record's version: written as it is
    {6, false, E_OK, false, false},
    {3, false, E_STALE_VERSION, false, false},
    {4, true, E_OK, false, false},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.onDisk << " " << c.done);
    start(12);
    std::string before = putOnDisk(c.onDisk, false);
    appendSeg(AllocSegAlloc12LogRec, 5, 0, 64, 2);
    if (c.done)
    {
      int64_t lsn = 0;
      ASSERT_EQ(lf->append(AllocSegDoneLogRec, SingleLogRec, 0, 0, &lsn, "r", &segAddr), E_OK);
    }
    crash();
    EXPECT_EQ(replay(), c.result);
    std::string after = onDisk();
    EXPECT_EQ(after != before, c.changed);
    EXPECT_EQ(inUse(after, 0, 64), c.changed);
    EXPECT_EQ(onDisk(1) == after, c.written);
    TearDown();
    up = false;
  }
}

TEST_F(AllocMapSetReplay, ABlockTooFarBehindStopsTheDaemonWhenAsked)
{
  start(12);
  putOnDisk(1);
  appendSeg(AllocSegAlloc12LogRec, 5, 0, 64, 2);
  crash();
  AssertOnStructureError = 1;
  EXPECT_DEATH((void)replay(), "RecoverAllocSegment bad objectVersion");
  // Not while an offline check runs: it reports.
  d.sg->offlineFsckRunning = 1;
  EXPECT_EQ(replay(), E_STALE_VERSION);
  d.sg->offlineFsckRunning = 0;
  AssertOnStructureError = 0;
}

TEST_F(AllocMapSetReplay, ABlockThatFailsValidationIsSkippedOnlyDuringAnOfflineCheck)
{
  start(12);
  std::string block = putOnDisk(4);
  block[0] = 0;
  d.writeSectors(0, kSegSector, block);
  d.writeSectors(1, kSegSector, block);
  appendSeg(AllocSegAlloc12LogRec, 5, 0, 64, 2);
  crash();
  // Refused on both copies, and counted as a segment, not as "other".
  const uint64_t segments = blockChecksRefused(bcAllocSegment), others = blockChecksRefused(bcOther);
  testing::internal::CaptureStderr();
  EXPECT_EQ(replay(), E_VALIDATE);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_GE(blockChecksRefused(bcAllocSegment), segments + 2);
  EXPECT_EQ(blockChecksRefused(bcOther), others);
  EXPECT_NE(console.find("allocation segment read at"), std::string::npos) << console;
  d.sg->offlineFsckRunning = 1;
  EXPECT_EQ(replay(), E_OK);
  d.sg->offlineFsckRunning = 0;
  EXPECT_EQ(onDisk(), block);
}

TEST_F(AllocMapSetReplay, RecordsThatDoNotFitEndTheReplayWith214)
{
  struct Case
  {
    const char *what;
    int daSize;
    std::function<void(AllocMapSetReplay *)> log;
  };
  RepDiskAddr none, broken;
  broken.setBroken();
  std::vector<Case> cases = {
    {"no replica", 12, [&](AllocMapSetReplay *t) { t->appendSeg(AllocSegAlloc12LogRec, 5, 0, 64, 2, &none); }},
    {"broken address", 12,
     [&](AllocMapSetReplay *t) {
       t->appendSeg(AllocSegAlloc12LogRec, 5, 0, 64, 2);
       t->appendSeg(AllocSegAlloc12LogRec, 6, 0, 70, 2, &broken);
     }},
    {"disk index 2 of 2", 12, [](AllocMapSetReplay *t) { t->appendSeg(AllocSegAlloc12LogRec, 5, 2, 64, 2); }},
    {"disk index -1", 6, [](AllocMapSetReplay *t) { t->appendSeg(AllocSegAllocLogRec, 5, -1, 64, 2); }},
    {"section with another disk's tag", 12,
     [](AllocMapSetReplay *t) {
       // A disk being deleted is not checked by validation; replay checks
       // the section it changes.
       t->d.sg->sgDesc.diskDataPP[1]->status = BeingDeleted;
       std::string b = t->onDisk();
       StoreBe32(&b[t->d.sg->sgDesc.diskDataPP[1]->allocSegOffset], allocSegTag(0));
       StoreBe32(&b[12], AllocSegNoChecksum);
       t->d.writeSectors(0, kSegSector, b);
       t->d.writeSectors(1, kSegSector, b);
       t->appendSeg(AllocSegAlloc12LogRec, 5, 1, 64, 2);
     }},
    {"element bytes for 2 of 3 elements", 12,
     [](AllocMapSetReplay *t) { t->appendFrees(5, 3, elements(12, {{0, 1, 0}, {1, 1, 0}})); }},
    {"12-byte elements where 8-byte ones belong", 6,
     [](AllocMapSetReplay *t) { t->appendFrees(5, 1, elements(12, {{0, 1, 0}})); }},
    {"element data over 3084 bytes", 12,
     [](AllocMapSetReplay *t) {
       std::vector<deallocFuncshipElement> es(258, deallocFuncshipElement{-1, 1, 0});
       t->appendFrees(5, 258, elements(12, es));
     }},
    {"8-byte elements that do not fit widened", 6,
     [](AllocMapSetReplay *t) {
       std::vector<deallocFuncshipElement> es(258, deallocFuncshipElement{-1, 1, 0});
       t->appendFrees(5, 258, elements(6, es));
     }},
    {"no element on a disk", 12,
     [](AllocMapSetReplay *t) { t->appendFrees(5, 2, elements(12, {{-1, 1, 0}, {7, 1, 0}})); }},
    {"a freed run on a disk out of range", 12,
     [](AllocMapSetReplay *t) { t->appendFrees(5, 2, elements(12, {{0, 1, 0}, {9, 1, 0}})); }},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    start(c.daSize);
    use(0, 0, 1);
    putOnDisk(4);
    c.log(this);
    std::string before = onDisk();
    crash();
    EXPECT_EQ(replay(), E_VALIDATE);
    EXPECT_EQ(onDisk(), before);
    TearDown();
    up = false;
  }
}

// The log as a node of the other byte order leaves it: the fixed fields
// of the record 38 holding elems, and the elements as that node had them
// in memory, turned around on disk, and both descriptor copies saying so.
void turnLogAround(LogTestDisks &d, const std::string &elems, int nElems, int daSize, int nReplicas)
{
  const int logSectors = 10 * 8;
  std::string log = d.readSectors(0, kLogStart, logSectors);
  size_t at = log.find(elems);
  ASSERT_NE(at, std::string::npos);
  auto swap = [&](size_t off, size_t width) {
    std::reverse(log.begin() + static_cast<long>(off), log.begin() + static_cast<long>(off + width));
  };
  // The big-endian header, the address (a count, then the entries),
  // sectors, segment, version, element count and byte count.
  const size_t addrLen = 2 + static_cast<size_t>(nReplicas * daSize);
  size_t r = at - (2 + addrLen + 2 + 4 + 8 + 2 + 2);
  ASSERT_EQ(LoadBe16(&log[r]), static_cast<uint16_t>(AllocSegDeallocLogRec));
  swap(r + 2, 2);
  r += 2 + addrLen;
  for (size_t w : {2, 4, 8, 2, 2})
  {
    swap(r, w);
    r += w;
  }
  const size_t elemLen = daSize == 6 ? 8 : 12;
  for (size_t e = 0; e < static_cast<size_t>(nElems); e++)
  {
    size_t base = at + e * elemLen;
    for (size_t w : daSize == 6 ? std::vector<size_t>{2, 2, 4} : std::vector<size_t>{4, 4, 4})
    {
      swap(base, w);
      base += w;
    }
  }
  for (int c = 1; c <= 2; c++)
  {
    char *descP = &log[static_cast<size_t>(c) * 512];
    StoreBe32(descP + 48, LoadBe32(descP + 48) & ~1u);
    StoreBe32(descP + 16, CalcChecksum(descP, 512, 16));
  }
  d.writeSectors(0, kLogStart, log);
}

// A batch frees its runs on both disks and skips the one marked -1, with
// the elements in either width and either byte order.
TEST_F(AllocMapSetReplay, BatchesOfFreesSkipDiskMinusOne)
{
  struct
  {
    int daSize;
    bool otherOrder;
  } cases[] = {{6, false}, {12, false}, {6, true}, {12, true}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.daSize << (c.otherOrder ? " other order" : ""));
    start(c.daSize, {1});
    use(0, 10, 4);
    use(1, 100, 3);
    std::string before = putOnDisk(8);
    std::string elems = elements(c.daSize, {{0, 4, 10}, {-1, 32, 0}, {1, 2, 101}});
    appendFrees(9, 3, elems);
    crash();
    if (c.otherOrder)
      turnLogAround(d, elems, 3, c.daSize, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(replay(), E_OK);
    std::string after = onDisk();
    for (int s = 10; s < 14; s++)
      EXPECT_FALSE(inUse(after, 0, s)) << s;
    EXPECT_TRUE(inUse(after, 1, 100));
    EXPECT_FALSE(inUse(after, 1, 101));
    EXPECT_FALSE(inUse(after, 1, 102));
    EXPECT_EQ(LoadBe32(&after[24]), LoadBe32(&before[24]) + 6);
    expectSums(after);
    EXPECT_EQ(LoadBe64(&after[16]), 9u);
    EXPECT_EQ(AllocSegment::validateAlloc(after.data(), 512, nullptr), E_OK);
    TearDown();
    up = false;
  }
}

// With an online check of the map active, the check is asked first; its
// refusal ends the replay before the block is touched.
TEST_F(AllocMapSetReplay, AnActiveOnlineCheckIsAskedAboutACheckedAllocation)
{
  static std::vector<std::vector<int>> asked;
  static int answer = 0;
  for (int a : {0, 5})
  {
    SCOPED_TRACE(a);
    start(12);
    auto *set = new SGAllocSet(d.sg);
    ASSERT_EQ(set->openAllocMap(0, nullptr), E_OK);
    set->poolMapP[0]->allocMapCheckBegin(NodeAddr(4), 0, 9,
                                         [](NodeAddr n, StripeGroup *, int disk, RegionId r, int s, int c) {
                                           asked.push_back({static_cast<int>(n.value()), disk, static_cast<int>(r), s, c});
                                           return answer;
                                         });
    set->checkPoolId = 0;
    d.sg->allocSetP = set;
    answer = a;
    asked.clear();
    std::string before = putOnDisk(4);
    appendSeg(AllocSegAllocCheckLogRec, 5, 1, 64, 2);
    crash();
    EXPECT_EQ(replay(), a);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::vector<int>{4, 2, kRegion, 64, 2}));
    EXPECT_EQ(onDisk() != before, a == 0);
    d.sg->allocSetP = nullptr;
    set->poolMapP[0]->allocMapCheckEnd();
    delete set;
    TearDown();
    up = false;
  }
}

}  // namespace
