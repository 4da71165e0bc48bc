// Buffer descriptors, their table and the file-system layer's start-up
// sizing.
#include <atomic>

#include "qx/fs/tests/bufTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "tests/support/Eventually.h"

namespace {

const ThreadName BufferTestThreadName = 113;  // "Test thread"

// A pool large enough that the budget never scales the limits down.
const FSPoolFacts bigPool{int64_t(1) << 34, 16, 32, 0};

struct SizingCase
{
  const char *what;
  FSCacheConfig cfg;
  FSPoolFacts pool;
  int descs, stat, daddr, flushed, indBlocks, history, prefetch, dirty, buckets;
};

FSCacheConfig cfgWith(void (*f)(FSCacheConfig &))
{
  FSCacheConfig c;
  f(c);
  return c;
}

}  // namespace

TEST(FSStartupSizing, LimitsFromTheConfiguration)
{
  const SizingCase cases[] = {
    {"defaults", FSCacheConfig(), bigPool, 4096, 4000, 800, 32, 1000, 50, 8, 32, 4096},
    {"maxBufferDescs 100000", cfgWith([](FSCacheConfig &c) { c.maxBufferDescs = 100000; }), bigPool, 16384,
     4000, 800, 32, 1000, 50, 8, 32, 4096},
    {"maxBufferDescs 100", cfgWith([](FSCacheConfig &c) { c.maxBufferDescs = 100; }), bigPool, 512, 4000, 800,
     32, 1000, 50, 8, 32, 4096},
    {"1 MB page pool", cfgWith([](FSCacheConfig &c) { c.pagePoolBytes = 1 << 20; }), bigPool, 512, 4000, 800,
     32, 1000, 50, 8, 10, 64},
    {"16 MB blocks", cfgWith([](FSCacheConfig &c) { c.maxBlockSize = 16 << 20; }), bigPool, 4096, 4000, 800,
     32, 1000, 50, 8, 10, 4096},
    {"prefetch above the history", cfgWith([](FSCacheConfig &c) {
       c.maxFilesToCache = 100;
       c.maxInodeDeallocPrefetch = 16;
     }),
     bigPool, 4096, 400, 80, 6, 512, 5, 5, 32, 4096},
  };
  for (const SizingCase &c : cases)
  {
    SCOPED_TRACE(c.what);
    FSCacheLimits l = computeCacheLimits(c.cfg, c.pool, fsObjectSizes());
    EXPECT_FALSE(l.memShort);
    EXPECT_EQ(l.bufferDescLimit, c.descs);
    EXPECT_EQ(l.statCacheLimit, c.stat);
    EXPECT_EQ(l.diskAddrBuffLimit, c.daddr);
    EXPECT_EQ(l.flushedDataTarget, c.flushed);
    EXPECT_EQ(l.indBlockLimit, c.indBlocks);
    EXPECT_EQ(l.maxInodeDeallocHistory, c.history);
    EXPECT_EQ(l.maxInodeDeallocPrefetch, c.prefetch);
    EXPECT_EQ(l.maxDirtyBuffers, c.dirty);
    EXPECT_EQ(l.hashBuckets, c.buckets);
  }
}

TEST(FSStartupSizing, ABudgetOverflowScalesAllFourLimitsByOneFactor)
{
  FSObjectSizes sz = fsObjectSizes();
  FSCacheConfig cfg;
  cfg.maxFilesToCache = 20000;
  FSCacheLimits wide = computeCacheLimits(cfg, bigPool, sz);
  int64_t D = std::max<int64_t>(32, 16 + sz.bufferDesc) + std::max<int64_t>(32, 16 + sz.bufferHeader);
  int64_t others = int64_t(wide.diskAddrBuffLimit) * sz.diskAddrBuff +
                   int64_t(wide.fileCacheLimit) * wide.openFileMemSize + wide.statCacheMem;
  ASSERT_GT(others, int64_t(10) << 20);
  // Room for the descriptors and half of the other caches: more than the
  // 4 MB the descriptors must leave, less than all four ask.
  int64_t avail = wide.buffDescMem + others / 2;
  FSPoolFacts pool{0, 16, 32, 0};
  pool.poolBytes = (avail + wide.allocSegmentMem) * 10 / 9 + 10;
  FSCacheLimits l = computeCacheLimits(cfg, pool, sz);
  ASSERT_FALSE(l.memShort);
  double f = double(l.fileCacheLimit) / wide.fileCacheLimit;
  EXPECT_GT(f, 0.3);
  EXPECT_LT(f, 0.8);
  EXPECT_NEAR(double(l.bufferDescLimit) / wide.bufferDescLimit, f, 0.01);
  EXPECT_NEAR(double(l.statCacheLimit) / wide.statCacheLimit, f, 0.01);
  EXPECT_NEAR(double(l.diskAddrBuffLimit) / wide.diskAddrBuffLimit, f, 0.01);
  EXPECT_EQ(l.buffDescMem, D * l.bufferDescLimit);
  // The desired limits stay what was asked.
  EXPECT_EQ(l.desiredBufferDescLimit, 4096);
  EXPECT_EQ(l.desiredStatCacheLimit, 80000);
}

TEST(FSStartupSizing, APoolTooSmallForAnyDescriptorIsMemoryShort)
{
  FSCacheLimits l = computeCacheLimits(FSCacheConfig(), FSPoolFacts{2 << 20, 16, 32, 0}, fsObjectSizes());
  EXPECT_TRUE(l.memShort);
  EXPECT_LT(l.bufferDescLimit, 0);
  // Only just enough: 4 MB beyond the fixed shares leaves the descriptors
  // a share of their own.
  FSCacheLimits ok = computeCacheLimits(FSCacheConfig(), FSPoolFacts{64 << 20, 16, 32, 0}, fsObjectSizes());
  EXPECT_FALSE(ok.memShort);
  EXPECT_GT(ok.bufferDescLimit, 0);
}

TEST(FSStartupSizingDeath, MemoryShortEndsTheDaemonWithMessage124)
{
  EXPECT_DEATH(memShortFail(), "Insufficient system memory to run Kova daemon");
}

TEST_F(BufferCacheTest, StartUpBuildsTheTablesAndSizesTheModulesNodeTable)
{
  EXPECT_EQ(table()->nbuckets, 4096);
  EXPECT_EQ(table()->obj_class, objClassData);
  EXPECT_EQ(table()->maxRegularFree, 32);
  EXPECT_EQ(table()->maxCompact, 0);
  EXPECT_EQ(g()->bufferDescLimit > 0, true);
  EXPECT_EQ(g()->dirtyBufPctLimit, 70);
  EXPECT_EQ(g()->maxDirtyBuffers, 32);
  EXPECT_EQ(g()->stolenFlushVersion, 1);
  EXPECT_EQ(g()->dirtyListMutex.mutexMagic, MUTEX_MAGIC);
  for (SharedHashTab *t : {g()->AllocRegionHTP.get(), g()->InodeAllocHTP.get(), g()->OpenFileHTP.get(),
                           g()->IndBlockHTP.get(), g()->FilesetHTP.get()})
    EXPECT_NE(t, nullptr);
  // The module's node table: one entry per cached and stat-cached file.
  bool sized = false;
  for (const FakeCall &c : fakeTransport.calls)
    if (c.cmd == 87)
    {
      EXPECT_FALSE(sized);
      sized = true;
      EXPECT_EQ(c.arg, unsigned(g()->fileCacheLimit + g()->statCacheLimit));
    }
  EXPECT_TRUE(sized);
}

TEST(GlobalFSDeadMutex, TheDirtyListMutexIsDeadUntilTheDescriptorsClassInit)
{
  FakeSegment fs;
  bufTestSegmentUp(fs);
  GlobalFS *gP = new GlobalFS();
  EXPECT_EQ(gP->dirtyListMutex.mutexMagic, MUTEX_MAGIC_DEAD);
  gblFSP = gP;
  BufferDesc::classInit();
  EXPECT_EQ(gP->dirtyListMutex.mutexMagic, MUTEX_MAGIC);
  gblFSP = nullptr;
  delete gP;
  fs.destroy();
}

TEST_F(BufferCacheTest, ANewDescriptorIsFreeAndIsDestroyedCleanly)
{
  CacheObj *cP = table()->new_entry();
  ASSERT_NE(cP, nullptr);
  BufferDesc *bdP = static_cast<BufferDesc *>(cP);
  EXPECT_EQ(bdP->bufferdataBlockNum, -1);
  EXPECT_FALSE(bdP->addrValid || bdP->dataValid || bdP->addrDirty || bdP->synchedStale || bdP->mapped ||
               bdP->mmapNeedFlush || bdP->prefetched || bdP->writebehind);
  EXPECT_EQ(bdP->dataDirty, 0u);
  EXPECT_TRUE(bdP->synched.isNULL());
  EXPECT_TRUE(bdP->assigned.isNULL());
  EXPECT_TRUE(bdP->dataBufP.isNull());
  EXPECT_EQ(bdP->ioState, BufferNoIO);
  EXPECT_EQ(bdP->whichBufList, noBufList);
  EXPECT_EQ(bdP->bufLk.get_obj_type(), objTypeData);
  EXPECT_EQ(bdP->getObjList(), LRU_NONE);
  table()->delete_entry(bdP);
}

TEST_F(BufferCacheTest, TheFirstAddressIsSetOnceEvenOnValidData)
{
  BufferDesc *bdP = static_cast<BufferDesc *>(table()->new_entry());
  fsDiskAddr da;
  da.append(DiskAddr96());
  da.nSubblocks = 4;
  bdP->dataValid = 1;
  const fsDiskAddr &a = bdP->setAddr(da);
  EXPECT_EQ(&a, &bdP->assigned);
  EXPECT_TRUE(bdP->addrValid);
  EXPECT_EQ(bdP->synched, da);
  EXPECT_EQ(bdP->assigned.nSubblocks, 4);
  EXPECT_DEATH(bdP->setAddr(da), "!addrValid && !addrDirty && !synchedStale");
  bdP->dataValid = 0;
  table()->delete_entry(bdP);
}

TEST_F(BufferCacheTest, DestructorChecksAllowDirtyStateOnlyAfterAPanic)
{
  BufferDesc *bdP = static_cast<BufferDesc *>(table()->new_entry());
  bdP->sgP = &sg;
  bdP->dataDirty = 1;
  EXPECT_DEATH(table()->delete_entry(bdP), "isSGPanicked");
  sg.panicked = 1;
  bdP->prefetched = 1;
  table()->delete_entry(bdP);
  sg.panicked = 0;
}

namespace {
std::atomic<int> reservedBy{0};
}

TEST_F(BufferCacheTest, EightyFiveReservationsOfThreeFitAndTheNextWaitsForARelease)
{
  reservedBy = 0;
  for (int i = 0; i < 85; i++)
    ASSERT_NE(newThread(BufferTestThreadName, [](void *) {
                BufferDesc::GetDescriptorReservation(3);
                reservedBy++;
              }, nullptr),
              nullptr);
  ASSERT_TRUE(eventually([] { return reservedBy == 85; }));
  EXPECT_EQ(BufferDesc::nDescRsvCur, 255);
  ASSERT_NE(newThread(BufferTestThreadName, [](void *) {
              BufferDesc::GetDescriptorReservation(3);
              reservedBy++;
            }, nullptr),
            nullptr);
  // The 86th is asleep on the reservation condition.
  ASSERT_TRUE(eventually([] {
    BufferDesc::classMutex.acquire();
    int w = BufferDesc::descRsvCondP->waitCount;
    BufferDesc::classMutex.release();
    return w == 1;
  }));
  EXPECT_EQ(reservedBy, 85);
  BufferDesc::ReleaseDescriptorReservation(3);
  ASSERT_TRUE(eventually([] { return reservedBy == 86; }));
  EXPECT_EQ(BufferDesc::nDescRsvCur, 255);
  for (int i = 0; i < 85; i++)
    BufferDesc::ReleaseDescriptorReservation(3);
  EXPECT_EQ(BufferDesc::nDescRsvCur, 0);
}

TEST_F(BufferCacheTest, ReleasingMoreThanIsReservedEndsTheDaemon)
{
  BufferDesc::GetDescriptorReservation(2);
  EXPECT_DEATH(BufferDesc::ReleaseDescriptorReservation(3), "nDescRsvCur >= n");
  BufferDesc::ReleaseDescriptorReservation(2);
}

TEST_F(BufferCacheTest, TheKeyNamesFileStripeGroupAndBlock)
{
  ObjKey k = bufferDescKey(ObjKey{{1, 2, 100, 0x12345}}, 7, 0x0000000500000009ll);
  EXPECT_EQ(k.w[0], 0x23450007u);
  EXPECT_EQ(k.w[1], 100u);
  EXPECT_EQ(k.w[2], 5u);
  EXPECT_EQ(k.w[3], 9u);
}
