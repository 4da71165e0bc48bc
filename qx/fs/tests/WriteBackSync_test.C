// The file system sync: the smoothed interval between requests and what a
// cycle leaves for the cleaner's pacing, where the log tail goes, the
// order of syncs of one file system, a panic during the data pass, which
// files the two file passes write, and the stop of syncs at shut-down.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SyncFS.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/SyncCalls.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/fs/tests/bufTestSupport.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "tests/support/Eventually.h"

namespace {

HiResTime syncTestNow(100000, 0);
void syncTestClock(HiResTime *p)
{
  *p = syncTestNow;
}

// What the per-file flush was asked, by whom, in order; a gate can hold
// the first flush of a sync until the test opens it.
struct FlushLog
{
  struct Call
  {
    int tag;
    uint32_t inode;
    int options;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Call> calls;
  bool gateClosed = false;
  bool waiting = false;
  bool panicOnFirst = false;
  std::function<void()> onFirst;  // run at the first flush, unlocked
  StripeGroup *sgP = nullptr;
};
FlushLog *logP = nullptr;
thread_local int syncTag = 0;

const ThreadName SyncTestThread = 113;  // "Test thread"

// One syncFS of the test's stripe group on a daemon thread of its own.
struct SyncRun
{
  StripeGroup *sgP;
  int tag;
  Errno result = -1;
  std::atomic<bool> done{false};
};
bool startSync(SyncRun *runP)
{
  return newThread(SyncTestThread, [](void *p) {
           auto *r = static_cast<SyncRun *>(p);
           syncTag = r->tag;
           r->result = syncFS(r->sgP, 0, nullptr, nullptr);
           r->done = true;
         }, runP) != nullptr;
}

Errno recordFlush(OpenFile *ofP, int options, int *writtenP, int *)
{
  std::unique_lock<std::mutex> lk(logP->m);
  logP->calls.push_back({syncTag, ofP->getInodeNum(), options});
  if (writtenP != nullptr)
    (*writtenP)++;
  if (logP->panicOnFirst && logP->calls.size() == 1)
    logP->sgP->panicked = 1;
  if (logP->onFirst && logP->calls.size() == 1)
  {
    std::function<void()> f = logP->onFirst;
    lk.unlock();
    f();
    lk.lock();
  }
  if (logP->gateClosed)
  {
    logP->waiting = true;
    logP->cv.notify_all();
    logP->cv.wait(lk, [] { return !logP->gateClosed; });
    logP->waiting = false;
  }
  return E_OK;
}

class WriteBackSync : public BufferCacheTest
{
 public:
  void SetUp() override
  {
    BufferCacheTest::SetUp();
    savedClock = HiResTime::clockP;
    HiResTime::clockP = syncTestClock;
    logP = &log;
    log.sgP = &sg;
    syncFileFlushP = recordFlush;
    sg.fsP = &fileSystem;
    fileSystem.sgP = &sg;
    sg.formatted = 1;
    sg.sgOpen = 1;
  }
  void TearDown() override
  {
    resetSyncCalls();
    mnodeClientAnswers = {};
    resetMnodeAnswers();
    sg.homeClusterP = nullptr;
    sg.quClientP = nullptr;
    syncFileFlushP = nullptr;
    syncIdleRevokeP = nullptr;
    logP = nullptr;
    HiResTime::clockP = savedClock;
    sg.fsP = nullptr;
    fileSystem.sgP = nullptr;
    fileSystem.fsMutex.acquire();
    while (!fileSystem.openFileHeadP.isNull())
      fileSystem.unlinkOpenFile(fileSystem.openFileHeadP.get());
    fileSystem.fsMutex.release();
    for (OpenFile *ofP : files)
    {
      ofP->holdCount = 0;
      ofP->~OpenFile();
      shSeg()->unpinnedMallocPool.shFree(ofP, muGeneral);
    }
    BufferCacheTest::TearDown();
  }

  // A cached file of the file system, held by the cache.
  OpenFile *addFile(uint32_t inode)
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdShort, muGeneral, nullptr, "test file");
    auto *ofP = new (p) OpenFile(47);
    ofP->key = ObjKey{{1, 2, inode, 0}};
    ofP->fsP = &fileSystem;
    ofP->mutex.acquire();
    ofP->cacheObjHoldM();
    ofP->mutex.release();
    files.push_back(ofP);
    fileSystem.fsMutex.acquire();
    fileSystem.appendOpenFile(ofP);
    fileSystem.fsMutex.release();
    return ofP;
  }
  std::vector<int> tags()
  {
    std::lock_guard<std::mutex> lk(log.m);
    std::vector<int> out;
    for (const FlushLog::Call &c : log.calls)
      out.push_back(c.tag);
    return out;
  }
  void openGate()
  {
    std::lock_guard<std::mutex> lk(log.m);
    log.gateClosed = false;
    log.cv.notify_all();
  }
  bool flushWaiting()
  {
    std::lock_guard<std::mutex> lk(log.m);
    return log.waiting;
  }
  int availTicket()
  {
    fileSystem.fsMutex.acquire();
    int t = fileSystem.syncAvailTicket;
    fileSystem.fsMutex.release();
    return t;
  }

  FlushLog log;
  std::vector<OpenFile *> files;
  void (*savedClock)(HiResTime *) = nullptr;
};

TEST_F(WriteBackSync, SmoothedIntervalBetweenRequests)
{
  struct Case
  {
    const char *what;
    double after;  // seconds after the last request; negative: earlier
    double expected;
  } cases[] = {
    {"a request 10 s after the last", 10.0, 25.0},
    {"0.5 s counts as 1 s", 0.5, 22.75},
    {"1000 s counts as 600 s", 1000.0, 172.5},
    {"at the same time counts as 2 s", 0.0, 23.0},
    {"an earlier time counts as 2 s", -3.0, 23.0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    HiResTime last(50000, 0);
    g()->smoothedSyncInterval = 30.0;
    g()->lastSyncRequestTime = last;
    HiResTime now = c.after >= 0 ? last + HiResTime(c.after) : last - HiResTime(-c.after);
    UpdateSmoothedSyncInterval(now);
    EXPECT_DOUBLE_EQ(g()->smoothedSyncInterval, c.expected);
    EXPECT_EQ(g()->lastSyncRequestTime, now);
    EXPECT_EQ(g()->nextSyncTime, now + HiResTime(c.expected));
  }
}

TEST_F(WriteBackSync, ACycleLeavesThePacingNumbers)
{
  struct Case
  {
    const char *what;
    double nextAfter;  // nextSyncTime relative to the cycle's end
    int64_t expectedNs;
  } cases[] = {
    {"the next request expected 7.5 s after the end", 7.5, 7500000000ll},
    {"a next request already due: the smoothed interval", -1.0, 12000000000ll},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    g()->smoothedSyncInterval = 12.0;
    g()->nextSyncTime = c.nextAfter >= 0 ? syncTestNow + HiResTime(c.nextAfter) : syncTestNow - HiResTime(-c.nextAfter);
    g()->syncNum = 4;
    g()->numBufsOnDirtyList[0] = 70;  // became dirty at an even sync number
    g()->numBufsOnDirtyList[1] = 30;
    g()->nAvailableDisksInUse = 9;
    g()->globalMutex.acquire();
    EXPECT_EQ(SyncAllFileSystems(syncTestNow, 1), E_OK);
    // Entered and left with the mutex held.
    EXPECT_TRUE(g()->globalMutex.isLockedByCaller());
    g()->globalMutex.release();
    EXPECT_EQ(g()->syncNum, 5);
    // Entry (5 + 1) mod 2: the buffers already dirty when this cycle ended.
    EXPECT_EQ(g()->nBuffersToCleanBeforeNextSync, 70);
    EXPECT_EQ(g()->lastEndSyncTime, syncTestNow);
    EXPECT_EQ(g()->nsToNextSync, c.expectedNs);
    EXPECT_EQ(g()->syncInProgress, 0);
    // No file system is mounted: no disk bounds the cleaners.
    EXPECT_EQ(g()->nAvailableDisksInUse, 0);
  }
}

TEST_F(WriteBackSync, WhereTheLogTailGoes)
{
  const int64_t tail = 0x500000;
  const int64_t logSize = 0x4000000;
  HiResTime now(200000, 0);
  struct Case
  {
    const char *what;
    uint32_t secondsSinceUpdate;
    int64_t d;  // lastSyncLSN - tail
    int64_t logSize;
    SyncTailMove expected;
  } cases[] = {
    {"D = 0xFFFFF moves nothing", 10, 0xFFFFF, logSize, SyncTailStays},
    {"D = 0x100000 moves the tail to lastSyncLSN", 10, 0x100000, logSize, SyncTailToLastSync},
    {"half the log moves the tail", 10, 0x1000, 0x2000, SyncTailToLastSync},
    {"a sync before the tail moves nothing", 10, -0x200000, logSize, SyncTailStays},
    {"a descriptor 120 s old is not yet a timeout", 120, 0x100, logSize, SyncTailStays},
    {"a descriptor older than 120 s wraps without a target", 121, 0x100000, logSize, SyncTailTimeout},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(syncTailMove(HiResTime(now.tv_sec - c.secondsSinceUpdate, 0), now, static_cast<uint64_t>(tail + c.d), tail, c.logSize),
              c.expected);
  }
}

TEST_F(WriteBackSync, SyncsOfOneFileSystemRunInArrivalOrder)
{
  OpenFile *ofP = addFile(100);
  ofP->metadata.dirtyDataBufs = 1;
  log.gateClosed = true;
  SyncRun runs[3] = {{&sg, 1}, {&sg, 2}, {&sg, 3}};
  for (int i = 0; i < 3; i++)
  {
    ASSERT_TRUE(startSync(&runs[i]));
    // The first holds its first flush; each later one has taken its ticket
    // before the next starts.
    if (i == 0)
      ASSERT_TRUE(eventually([&] { return flushWaiting(); }));
    else
      ASSERT_TRUE(eventually([&] { return availTicket() == i + 1; }));
  }
  EXPECT_EQ(tags(), (std::vector<int>{1}));
  openGate();
  for (SyncRun &r : runs)
  {
    ASSERT_TRUE(eventually([&] { return r.done.load(); }));
    EXPECT_EQ(r.result, E_OK);
  }
  EXPECT_EQ(tags(), (std::vector<int>{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(fileSystem.syncNextTicket, 3);
  EXPECT_EQ(g()->syncPass, 0);
}

TEST_F(WriteBackSync, APanicInTheDataPassEndsWith666AndTheNextSyncRuns)
{
  OpenFile *ofP = addFile(100);
  addFile(101)->metadata.dirtyDataBufs = 1;
  ofP->metadata.dirtyDataBufs = 1;
  log.panicOnFirst = true;
  log.gateClosed = true;
  SyncRun first{&sg, 1}, second{&sg, 2};
  ASSERT_TRUE(startSync(&first));
  ASSERT_TRUE(eventually([&] { return flushWaiting(); }));
  ASSERT_TRUE(startSync(&second));
  ASSERT_TRUE(eventually([&] { return availTicket() == 2; }));
  openGate();
  ASSERT_TRUE(eventually([&] { return first.done && second.done; }));
  EXPECT_EQ(first.result, E_PANIC);
  EXPECT_EQ(second.result, E_PANIC);
  // Each ended right after the file at which it saw the panic: the second
  // file and the inode pass were never reached.
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].inode, 100u);
  EXPECT_EQ(log.calls[0].options, FLUSH_DATA_ONLY | FLUSH_NO_MNODE_SYNC | FLUSH_FREE_SURPLUS);
  EXPECT_EQ(log.calls[1].tag, 2);
  EXPECT_EQ(fileSystem.syncNextTicket, 2);
  sg.panicked = 0;
}

TEST_F(WriteBackSync, WhatTheTwoFilePassesWrite)
{
  const int dataOpts = FLUSH_DATA_ONLY | FLUSH_NO_MNODE_SYNC | FLUSH_FREE_SURPLUS;
  struct Case
  {
    const char *what;
    int flags;
    void (*prepare)(OpenFile *ofP, int iter);
    std::vector<int> expected;  // the options of the flushes, in order
  } cases[] = {
    {"a clean file is left alone", 0, [](OpenFile *, int) {}, {}},
    {"dirty data: data, then the inode", 0, [](OpenFile *ofP, int) { ofP->metadata.dirtyDataBufs = 2; },
     {dataOpts, 0}},
    {"stale data counts as dirty data", 0, [](OpenFile *ofP, int) { ofP->metadata.staleDataBufs = 1; },
     {dataOpts, 0}},
    {"the sync pass flag goes to both flushes", FLUSH_SYNC_PASS,
     [](OpenFile *ofP, int) { ofP->metadata.dirtyDataBufs = 1; }, {dataOpts | FLUSH_SYNC_PASS, FLUSH_SYNC_PASS}},
    {"a dirty inode alone: the inode pass only", 0,
     [](OpenFile *ofP, int) { ofP->metadata.inodeDirtyCount = 1; }, {0}},
    {"data already written at this iteration", 0,
     [](OpenFile *ofP, int iter) {
       ofP->metadata.dirtyDataBufs = 1;
       ofP->syncIterLastData = iter + 1;
     },
     {0}},
    {"a new version without the metanode-sync test", SYNC_LIGHT_FLAGS,
     [](OpenFile *ofP, int) { ofP->metadata.inodeUpdateVersion = 5; }, {}},
    {"a new version with it", 0, [](OpenFile *ofP, int) { ofP->metadata.inodeUpdateVersion = 5; }, {0}},
    {"a file that came after a light sync began", SYNC_LIGHT_FLAGS,
     [](OpenFile *ofP, int iter) {
       ofP->metadata.dirtyDataBufs = 1;
       ofP->syncIterInit = iter + 1;
     },
     {}},
    {"an old file in a light sync", SYNC_LIGHT_FLAGS,
     [](OpenFile *ofP, int iter) {
       ofP->metadata.dirtyDataBufs = 1;
       ofP->syncIterInit = iter;
     },
     {dataOpts | FLUSH_SYNC_PASS, SYNC_LIGHT_FLAGS}},
  };
  uint32_t inode = 200;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    log.calls.clear();
    OpenFile *ofP = addFile(inode++);
    c.prepare(ofP, g()->syncIteration);
    EXPECT_EQ(syncFS(&sg, c.flags, nullptr, nullptr), E_OK);
    std::vector<int> opts;
    for (const FlushLog::Call &call : log.calls)
      if (call.inode == ofP->getInodeNum())
        opts.push_back(call.options);
    EXPECT_EQ(opts, c.expected);
    // Every file is looked at by both passes; none is written twice later.
    fileSystem.fsMutex.acquire();
    fileSystem.unlinkOpenFile(ofP);
    fileSystem.fsMutex.release();
  }
}

TEST_F(WriteBackSync, AFileCachedDuringTheSyncIsLeftForTheNext)
{
  addFile(100)->metadata.dirtyDataBufs = 1;
  OpenFile *later = nullptr;
  log.onFirst = [&] {
    later = addFile(101);
    later->metadata.dirtyDataBufs = 1;
  };
  ASSERT_EQ(syncFS(&sg, 0, nullptr, nullptr), E_OK);
  ASSERT_NE(later, nullptr);
  for (const FlushLog::Call &c : log.calls)
    EXPECT_EQ(c.inode, 100u);
  log.onFirst = nullptr;
  log.calls.clear();
  ASSERT_EQ(syncFS(&sg, 0, nullptr, nullptr), E_OK);
  int laterFlushes = 0;
  for (const FlushLog::Call &c : log.calls)
    laterFlushes += c.inode == 101u;
  EXPECT_EQ(laterFlushes, 2);
}

TEST_F(WriteBackSync, AfterShutdownNoCycleRuns)
{
  EXPECT_EQ(PVXSyncFS(1), E_OK);
  EXPECT_EQ(g()->syncNum, 1);
  EXPECT_EQ(g()->syncRequested, 0);
  PVXShutdownFS();
  EXPECT_EQ(g()->syncInProgress, 1);
  EXPECT_EQ(PVXSyncFS(1), E_OK);
  EXPECT_EQ(PVXSyncFS(0), E_OK);
  EXPECT_EQ(g()->syncNum, 1);
  // The request is kept for a cycle that never comes.
  EXPECT_EQ(g()->syncRequested, 2);
  // The syncs of a close or unmount still run.
  addFile(100)->metadata.dirtyDataBufs = 1;
  EXPECT_EQ(syncFS(&sg, FLUSH_FREE_SURPLUS, nullptr, nullptr), E_OK);
  EXPECT_EQ(log.calls.size(), 2u);
}

TEST_F(WriteBackSync, TheWatchdogSyncsWhenNoCycleRanAndEndsAtIntervalZero)
{
  static std::atomic<bool> retried{false};
  retried = false;
  fakeTransport.handler = [](const FakeCall &c) {
    if (c.cmd == 47)  // kxRetryRecover
      retried = true;
    return 0;
  };
  // The watchdog's wait runs on the daemon's clock.
  HiResTime::clockP = savedClock;
  int savedInterval = syncWatchdogInterval;
  syncWatchdogInterval = 1;
  ASSERT_NE(newThread(SyncTestThread, PVXSyncWatchdogMain, nullptr), nullptr);
  // No cycle for a second: the watchdog runs one.
  ASSERT_TRUE(eventually([&] {
    g()->globalMutex.acquire();
    int n = g()->syncNum;
    g()->globalMutex.release();
    return n >= 1;
  }));
  EXPECT_EQ(SyncWatchdogStarted, 1);
  // A second watchdog ends at once.
  PVXSyncWatchdogMain(nullptr);

  // The module's wake for a grace period retries the record-lock
  // recoveries.
  g()->globalMutex.acquire();
  syncWatchdogInterval = 3600;
  g()->syncWatchdogCond.broadcast(82);
  g()->globalMutex.release();
  EXPECT_TRUE(eventually([] { return retried.load(); }));

  // With the interval at 0 the thread ends at its next wake-up.
  g()->globalMutex.acquire();
  syncWatchdogInterval = 0;
  g()->syncWatchdogCond.broadcast(E_OK);
  g()->globalMutex.release();
  EXPECT_TRUE(eventually([] {
    gblFS()->globalMutex.acquire();
    int started = SyncWatchdogStarted;
    gblFS()->globalMutex.release();
    return started == 0;
  }));
  fakeTransport.handler = nullptr;
  syncWatchdogInterval = savedInterval;
}

// What the sync's idle handling asked of the parts not built, in order.
struct IdleLog
{
  std::vector<uint32_t> revoked;   // inode numbers
  std::vector<uint32_t> removed;
  std::vector<int> reasons;
  int revokedMode = -1;
  int remapTrims = 0;
  int quotaSyncs = 0;
};
IdleLog *idleP = nullptr;

Errno failingRevoke(CacheObj *cP, LkObj *, RevokeParms *parmsP, int *, uint8_t *)
{
  idleP->revoked.push_back(static_cast<OpenFile *>(cP)->getInodeNum());
  idleP->revokedMode = parmsP->reqMode;
  return 109;
}
Errno recordRemoval(OpenFile *ofP, int reason)
{
  idleP->removed.push_back(ofP->getInodeNum());
  idleP->reasons.push_back(reason);
  return 109;
}

const ThreadName HolderThread = 113;  // "Test thread"

// Pass 2 walks every file it has not handled in this iteration, dirty or
// not: a clean file idle for more than 7200 s on its metanode gives up its
// token unless its lx lock is busy (the revoke failing here: its idle
// clock starts again); an idle clean file of another cluster's file
// system with no open instance leaves the cache after 14400 s.
TEST_F(WriteBackSync, IdleFilesGiveUpTheirTokenAndForeignOnesLeaveTheCache)
{
  IdleLog idle;
  idleP = &idle;
  syncIdleRevokeP = failingRevoke;
  syncCalls.removeOpenFile = recordRemoval;
  const uint32_t now = syncTestNow.tv_sec;
  struct Case
  {
    const char *what;
    bool foreign;
    uint32_t idleFor;
    bool dirty;
    bool busy;
    bool revoked;
    bool removed;
    bool inodeRead = false;
    bool mnodeValid = false;
  } cases[] = {
    {"idle 7201 s: the token revoke is tried", false, 7201, false, false, true, false},
    {"idle 7200 s: not yet", false, 7200, false, false, false, false},
    {"a dirty file is written, not released", false, 20000, true, false, false, false},
    {"a busy lx lock: left for a later sync", false, 7201, false, true, false, false},
    // Its metanode is another node.
    {"another cluster's file idle 14401 s leaves the cache", true, 14401, false, false, false, true},
    {"another cluster's file idle 14400 s stays", true, 14400, false, false, false, false},
    {"a read inode with its metanode token: the revoke is tried", false, 7201, false, false, true, false, true, true},
    // One node: the metanode of every file, with no metanode token taken
    // for a directory that was only looked up.
    {"a read inode without its metanode token keeps its token", false, 7201, false, false, false, false, true, false},
  };
  ClusterConfiguration foreignCC(1, 77);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    idle = IdleLog{};
    log.calls.clear();
    sg.homeClusterP = c.foreign ? &foreignCC : nullptr;
    mnodeStatusAnswerP = c.foreign ? [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; }
                                      : [](const OpenFile *, int mask) { return (mask & MN_ACTIVE) != 0; };
    OpenFile *ofP = addFile(300);
    ofP->setClassList(objClassFile, 0);
    ofP->inodeLk.setTokenModes(lm_xw);
    ofP->inodeLk.obj_status = c.inodeRead ? LkObj::valid : LkObj::invalid;
    ofP->mnodeLk.obj_status = c.mnodeValid ? LkObj::valid : LkObj::invalid;
    ofP->vfsAccess = now - c.idleFor;
    if (c.dirty)
      ofP->metadata.inodeDirtyCount = 1;
    int held = lm_nl;
    if (c.busy)
    {
      ofP->mutex.acquire();
      ASSERT_EQ(ofP->inodeLk.lock_pelix_m(ofP, lm_xw, &held, LK_NOWAIT, 0), E_OK);
      ofP->mutex.release();
    }
    SyncRun run{&sg, 1};
    ASSERT_TRUE(startSync(&run));
    ASSERT_TRUE(eventually([&] { return run.done.load(); }));
    EXPECT_EQ(run.result, E_OK);
    if (c.busy)
      ofP->inodeLk.unlock_pelix(ofP, held);
    EXPECT_EQ(idle.revoked.size(), c.revoked ? 1u : 0u);
    if (c.revoked)
    {
      EXPECT_EQ(idle.revokedMode, lm_ro) << "revoked as though this node asked for ro";
      EXPECT_EQ(ofP->vfsAccess, 0u) << "a failed revoke restarts the idle clock";
    }
    else
    {
      EXPECT_EQ(ofP->vfsAccess, now - c.idleFor);
    }
    EXPECT_EQ(idle.removed.size(), c.removed ? 1u : 0u);
    if (c.removed)
    {
      EXPECT_EQ(idle.reasons[0], 36);
    }
    EXPECT_EQ(log.calls.size(), c.dirty ? 1u : 0u);
    // The lock is free again.
    int got = lm_nl;
    ofP->mutex.acquire();
    EXPECT_EQ(ofP->inodeLk.lock_pelix_m(ofP, lm_xw, &got, LK_NOWAIT, 0), E_OK);
    ofP->mutex.release();
    ofP->inodeLk.unlock_pelix(ofP, got);
    fileSystem.fsMutex.acquire();
    fileSystem.unlinkOpenFile(ofP);
    fileSystem.fsMutex.release();
  }
  idleP = nullptr;
}

// A quota client that counts nothing; the test says whether it is clean
// and counts its syncs, which fail with 28.
class IdleQuotaClient : public QuotaClient
{
 public:
  bool clean = false;
  int *syncsP = nullptr;
  Errno GetLocalQuota(uint32_t, int, int64_t, int32_t, int32_t, int32_t) override { return E_OK; }
  Errno FixLocalQuota(uint32_t, int, int64_t, int32_t, uint32_t) override { return E_OK; }
  Errno FreeLocalQuota(uint32_t, int, int64_t, int32_t, int32_t, int32_t) override { return E_OK; }
  void FixShadowTable(uint32_t, uint32_t, uint32_t, int64_t, int32_t, int32_t, int32_t, int32_t) override {}
  void FixShadowTableBlockCount(OpenFile *, int64_t) override {}
  bool isClean() const override { return clean; }
  Errno SyncQuotaClt() override
  {
    (*syncsP)++;
    return 28;
  }
};


// Pass 5 syncs a quota client that is not clean (its error is the
// sync's), pass 9 trims the user-id remapping cache at every sync, and
// with SYNC_FLUSH_MAPPED a file mapped for writing whose cached pages are
// to be dropped has its mapped pages written back before its data.
TEST_F(WriteBackSync, TheQuotaClientRemapCacheAndMappedPagesPasses)
{
  IdleLog idle;
  idleP = &idle;
  syncCalls.cleanAndRebalanceUidRemapCache = [] { idleP->remapTrims++; };

  EXPECT_EQ(syncFS(&sg, 0, nullptr, nullptr), E_OK);
  EXPECT_EQ(idle.quotaSyncs, 0) << "no quota client";
  EXPECT_EQ(idle.remapTrims, 1);
  IdleQuotaClient qc;
  qc.syncsP = &idle.quotaSyncs;
  sg.quClientP = &qc;
  EXPECT_EQ(syncFS(&sg, 0, nullptr, nullptr), 28);
  EXPECT_EQ(idle.quotaSyncs, 1);
  qc.clean = true;
  EXPECT_EQ(syncFS(&sg, 0, nullptr, nullptr), E_OK);
  EXPECT_EQ(idle.quotaSyncs, 1) << "a clean client is left alone";
  EXPECT_EQ(idle.remapTrims, 3);
  sg.quClientP = nullptr;

  OpenFile *ofP = addFile(400);
  ofP->metadata.dirtyDataBufs = 1;
  ofP->invalidateCachedPages = 1;
  EXPECT_EQ(syncFS(&sg, SYNC_FLUSH_MAPPED, nullptr, nullptr), E_OK);
  EXPECT_EQ(ofP->invalidateCachedPages, 1) << "only a file mapped for writing";
  ofP->mappedRW = 1;
  EXPECT_EQ(syncFS(&sg, 0, nullptr, nullptr), E_OK);
  EXPECT_EQ(ofP->invalidateCachedPages, 1) << "only with SYNC_FLUSH_MAPPED";
  EXPECT_EQ(syncFS(&sg, SYNC_FLUSH_MAPPED, nullptr, nullptr), E_OK);
  EXPECT_EQ(ofP->invalidateCachedPages, 0);
  ofP->mappedRW = 0;
  idleP = nullptr;
}

// The inode file's growth thread ends the use of the stripe group it was
// handed, with or without an inode map to grow.
TEST_F(WriteBackSync, TheExpandThreadEndsTheUseItWasGiven)
{
  ClusterConfiguration cc(0, 1);
  cc.ccUseCount = 1;
  sg.homeClusterP = &cc;
  const int before = sg.useCount;
  sg.BeginUse();
  ASSERT_EQ(sg.useCount, before + 1);
  ExpandInodeFilesThread(&sg);
  EXPECT_EQ(sg.useCount, before);
}

// The online check's fake sync returns only once no flush of a cached
// file is in progress.
TEST_F(WriteBackSync, TheFakeSyncWaitsOutAFlushInProgress)
{
  addFile(500);
  OpenFile *busyP = addFile(501);
  ASSERT_EQ(busyP->AcquireFlushFlag(0, 0), E_OK);
  struct Run
  {
    FileSystem *fsP;
    std::atomic<bool> done{false};
  } run{&fileSystem};
  ASSERT_NE(newThread(SyncTestThread, [](void *p) {
              auto *r = static_cast<Run *>(p);
              EXPECT_EQ(r->fsP->FakeSync(), E_OK);
              r->done = true;
            }, &run),
            nullptr);
  // It waits for the flag.
  ASSERT_TRUE(eventually([&] {
    busyP->mutex.acquire();
    int waiting = busyP->inodeFlushCond.waitCount;
    busyP->mutex.release();
    return waiting > 0;
  }));
  EXPECT_FALSE(run.done.load());
  busyP->ReleaseFlushFlag(0);
  EXPECT_TRUE(eventually([&] { return run.done.load(); }));
  EXPECT_EQ(busyP->inodeFlushFlag, 0);
}

// The fake sync's flush of this node's queued frees, of every pool: its
// failure is the fake sync's answer, so that the check stops before its
// compare, which would take the frees still queued here for lost blocks
// and free them a second time.
TEST_F(WriteBackSync, TheFakeSyncAnswersTheFailureOfItsFlushOfQueuedFrees)
{
  auto *setP = new SGAllocSet(&sg);
  sg.allocSetP = setP;
  static Errno flushAnswer = E_OK;
  static std::vector<int> flushedPools;
  poolQueueFlusherP = [](SGAllocSet *, const SGPoolIdList &pools, int, Errno *errP) {
    flushedPools.push_back(pools.nPools == 1 ? pools.poolIdsP[0] : InvalidPoolId);
    *errP = flushAnswer;
    return true;
  };
  for (Errno answer : {E_OK, E_IO})
  {
    flushAnswer = answer;
    flushedPools.clear();
    EXPECT_EQ(fileSystem.FakeSync(), answer);
    EXPECT_EQ(flushedPools, std::vector<int>{AllPoolsId});
  }
  poolQueueFlusherP = nullptr;
  sg.allocSetP = nullptr;
  delete setP;
}

std::vector<uint32_t> *reportedP = nullptr;
Errno reportAnswer = E_OK;

// Every cached file whose inode lock can be had at once in xw, whose lock
// object is valid and whose inode is not deleted reports its in-memory
// allocations; the first error ends the walk.
TEST_F(WriteBackSync, TheIncoreAllocationWalkReportsEveryLiveLockableFile)
{
  std::vector<uint32_t> reported;
  reportedP = &reported;
  syncCalls.recordIncoreAllocations = [](OpenFile *ofP) -> Errno {
    reportedP->push_back(ofP->getInodeNum());
    return reportAnswer;
  };
  struct FileCase
  {
    uint32_t inode;
    bool lockValid;
    int status;
    bool busy;
  } fileCases[] = {
    {600, true, INODE_USERFILE, false},
    {601, false, INODE_USERFILE, false},  // lock object not valid: skipped
    {602, true, 0, false},                // deleted: skipped
    {603, true, INODE_USERFILE, true},    // its lock held: skipped
    {604, true, INODE_USERFILE, false},
  };
  std::vector<OpenFile *> ofs;
  for (const FileCase &f : fileCases)
  {
    OpenFile *ofP = addFile(f.inode);
    ofP->inodeLk.setTokenModes(lm_xw);
    ofP->inodeLk.obj_status = f.lockValid ? LkObj::valid : LkObj::invalid;
    ofP->metadata.inode.hdrComplete = civHeader;
    IB_status.set(ofP->metadata.inode.statusLevel, static_cast<unsigned>(f.status));
    ofs.push_back(ofP);
  }
  int held = lm_nl;
  ofs[3]->mutex.acquire();
  ASSERT_EQ(ofs[3]->inodeLk.lock_pelix_m(ofs[3], lm_ro, &held, LK_NOWAIT | LK_NO_TOKEN_CHANGE, 0), E_OK);
  ofs[3]->mutex.release();

  EXPECT_EQ(fileSystem.recordIncoreAllocations(), E_OK);
  EXPECT_EQ(reported, (std::vector<uint32_t>{600, 604}));

  reported.clear();
  reportAnswer = 28;
  EXPECT_EQ(fileSystem.recordIncoreAllocations(), 28);
  EXPECT_EQ(reported, (std::vector<uint32_t>{600})) << "the first error ends the walk";
  reportAnswer = E_OK;
  ofs[3]->inodeLk.unlock_pelix(ofs[3], held);
  // Every lock the walk took is given back.
  for (OpenFile *ofP : ofs)
  {
    int got = lm_nl;
    ofP->mutex.acquire();
    EXPECT_EQ(ofP->inodeLk.lock_pelix_m(ofP, lm_xw, &got, LK_NOWAIT | LK_NO_TOKEN_CHANGE, 0), E_OK);
    ofP->mutex.release();
    ofP->inodeLk.unlock_pelix(ofP, got);
  }
  reportedP = nullptr;
}

}  // namespace
