// Stealing and recycling buffer descriptors and their data buffers.
#include <utility>
#include <vector>

#include "qx/fs/tests/bufTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"

namespace {

// The steal loop's clock: time moves only by the sleeps, which are
// recorded; a test may act at a given sleep.
struct FakeClock
{
  double t = 1000.0;
  std::vector<std::pair<int, int>> sleeps;  // milliseconds, wait reason
  std::function<void(int n)> atSleep;
};
FakeClock *clockP = nullptr;

class BufferSteal : public BufferCacheTest
{
 public:
  void SetUp() override
  {
    BufferCacheTest::SetUp();
    clockP = &clock;
    stealClock.now = [] { return clockP->t; };
    stealClock.sleep = [](int ms, int reason, const char *) {
      clockP->t += ms / 1000.0;
      clockP->sleeps.emplace_back(ms, reason);
      if (clockP->atSleep)
        clockP->atSleep(int(clockP->sleeps.size()));
    };
  }
  void TearDown() override
  {
    resetStealClock();
    clockP = nullptr;
    BufferCacheTest::TearDown();
  }
  // n descriptors bound and let go by the caller (each keeps the hold of
  // its cached state).
  std::vector<BufferDesc *> boundLetGo(int n)
  {
    std::vector<BufferDesc *> v;
    for (int i = 0; i < n; i++)
    {
      BufferDesc *bdP = bound(1000 + i);
      release(bdP);
      v.push_back(bdP);
    }
    return v;
  }
  void toDone(BufferDesc *bdP)
  {
    g()->prefetchListMutex.acquire();
    bdP->moveToDoneM();
    g()->prefetchListMutex.release();
  }

  FakeClock clock;
};

// Recycling as its callers do it: with a hold of their own.
void recycle(BufferDesc *bdP, int level)
{
  bdP->mutex.acquire();
  bdP->cacheObjHoldM();
  bdP->mutex.release();
  bdP->recycleBufferDesc(level);
  bdP->mutex.acquire();
  bdP->cacheObjReleM();
}

// A page-pool buffer header for the descriptors to own, outside any pool
// (no data memory of its own, so its destructor has nothing to give back).
Buffer fakeBuffer(int len)
{
  Buffer b;
  memset(static_cast<void *>(&b), 0, sizeof b);
  b.iob.dataLen = len;
  return b;
}

void setFakeBuffer(Buffer *b, int len)
{
  memset(static_cast<void *>(b), 0, sizeof *b);
  b->iob.dataLen = len;
}

}  // namespace

TEST_F(BufferSteal, OneStealCleansTheUnownedCleanHeadOfTheDoneList)
{
  g()->bufferDescLimit = 512;
  std::vector<BufferDesc *> v = boundLetGo(513);
  toDone(v[7]);
  toDone(v[8]);
  EXPECT_EQ(StealBufferDesc(), E_OK);
  EXPECT_EQ(g()->nCachedBufferDescs, 512);
  // Exactly the head went; the next one waits on the done list.
  EXPECT_EQ(g()->doneListHeadP.get(), v[8]);
  EXPECT_TRUE(v[8]->isCached());
  EXPECT_TRUE(clock.sleeps.empty());
  int cachedLeft = 0;
  for (BufferDesc *bdP : v)
    if (bdP != v[7] && bdP->isCached())
      cachedLeft++;
  EXPECT_EQ(cachedLeft, 512);
}

// From level 4 on the file is locked and written, which commits the
// addresses (tests/fuseprograms_e2e_test.C TarOfMoreSmallFiles...: this
// skeleton file has no lock objects).
TEST_F(BufferSteal, UncommittedAddressesAreSkippedThenLeftUpToLevel3)
{
  BufferDesc *bdP = boundLetGo(1)[0];
  bdP->addrValid = 1;
  bdP->addrDirty = 1;
  for (int level = 0; level <= 3; level++)
  {
    SCOPED_TRACE(level);
    recycle(bdP, level);
    EXPECT_TRUE(bdP->isCached());
  }
  bdP->addrDirty = 0;
  recycle(bdP, 0);
  EXPECT_EQ(g()->nCachedBufferDescs, 0);
}

TEST_F(BufferSteal, OwnedOrBusyBuffersAreLeftAlone)
{
  std::vector<BufferDesc *> v = boundLetGo(2);
  v[0]->prefetched = 1;
  recycle(v[0], 9);
  EXPECT_TRUE(v[0]->isCached());
  v[0]->prefetched = 0;
  // Another user holds the buffer lock: nothing waits for it.
  v[1]->mutex.acquire();
  int got = lm_nl;
  ASSERT_EQ(v[1]->bufLk.lock_pelix_m(v[1], lm_ro, &got, 0, 0), E_OK);
  v[1]->mutex.release();
  recycle(v[1], 0);
  EXPECT_TRUE(v[1]->isCached());
  v[1]->bufLk.unlock_pelix(v[1], lm_ro);
  recycle(v[1], 0);
  EXPECT_FALSE(v[1]->isCached());
  recycle(v[0], 0);
  EXPECT_EQ(g()->nCachedBufferDescs, 0);
}

TEST_F(BufferSteal, AnEmptyTableGivesNoMemoryAfterTheSixthTraversal)
{
  g()->bufferDescLimit = 512;
  g()->nCachedBufferDescs = 600;  // counted, but no descriptor to steal
  EXPECT_EQ(StealBufferDesc(), E_NOMEM);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], std::make_pair(50, 8205));
  g()->nCachedBufferDescs = 0;
}

TEST_F(BufferSteal, TheLoopRunsFiveTraversalsThenSleepsShortThenLong)
{
  g()->bufferDescLimit = 512;
  std::vector<BufferDesc *> v = boundLetGo(513);
  for (BufferDesc *bdP : v)
    bdP->prefetched = 1;
  // At the 97th sleep one buffer becomes free to recycle.
  clock.atSleep = [&v](int n) {
    if (n == 97)
      v[300]->prefetched = 0;
  };
  EXPECT_EQ(StealBufferDesc(), E_OK);
  ASSERT_EQ(clock.sleeps.size(), 97u);
  for (int i = 0; i < 95; i++)
    EXPECT_EQ(clock.sleeps[i], std::make_pair(50, 8205)) << i;
  EXPECT_EQ(clock.sleeps[95], std::make_pair(1000, 8206));
  EXPECT_EQ(clock.sleeps[96], std::make_pair(1000, 8206));
  EXPECT_FALSE(v[300]->isCached());
  for (BufferDesc *bdP : v)
    bdP->prefetched = 0;
}

TEST_F(BufferSteal, SearchingForMoreThanTwentyTwoMinutesEndsTheDaemon)
{
  g()->bufferDescLimit = 512;
  std::vector<BufferDesc *> v = boundLetGo(513);
  for (BufferDesc *bdP : v)
    bdP->prefetched = 1;
  EXPECT_DEATH((void)StealBufferDesc(), "More than 22 minutes searching for a buffer to steal");
  for (BufferDesc *bdP : v)
    bdP->prefetched = 0;
}

TEST_F(BufferSteal, DataBufferStealAnswers)
{
  static Buffer mine = fakeBuffer(4096);
  static Buffer other = fakeBuffer(4096);
  struct Case
  {
    const char *what;
    int stealOptions;
    bool dirty, mapped, busy, otherBuffer, noFile;
    Errno result;
    bool staysBound;
  };
  const Case cases[] = {
    {"the descriptor has another data buffer", 0, false, false, false, true, false, 2, true},
    {"the descriptor has no file", 0, false, false, false, false, true, 2, true},
    {"dirty and writing forbidden", 1, true, false, false, false, false, 16, true},
    {"mapped and writing forbidden", 1, false, true, false, false, false, 16, true},
    {"the buffer lock is busy", 0, false, false, true, false, false, E_WOULDBLOCK, true},
    {"clean, kept bound", 2, false, false, false, false, false, E_OK, true},
    {"clean, unbound", 0, false, false, false, false, false, E_OK, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    BufferDesc *bdP = boundLetGo(1)[0];
    bdP->dataBufP = c.otherBuffer ? &other : &mine;
    bdP->dataValid = 1;
    if (c.dirty)
      bdP->dataDirty = 1;
    bdP->mapped = c.mapped;
    OpenFile *savedFile = bdP->ofP.get();
    if (c.noFile)
      bdP->ofP = nullptr;
    if (c.busy)
    {
      bdP->mutex.acquire();
      int got = lm_nl;
      ASSERT_EQ(bdP->bufLk.lock_pelix_m(bdP, lm_xw, &got, 0, 0), E_OK);
      bdP->mutex.release();
    }
    uint16_t tag = 0;
    // The page pool holds the owner while it asks.
    bdP->mutex.acquire();
    bdP->cacheObjHoldM();
    bdP->mutex.release();
    EXPECT_EQ(StealDataBufferCallback(&mine, bdP, c.stealOptions, 1, &tag), c.result);
    if (c.busy)
      bdP->bufLk.unlock_pelix(bdP, lm_xw);
    EXPECT_EQ(bdP->isCached(), c.staysBound);
    bdP->mutex.acquire();
    bdP->cacheObjReleM();
    if (c.staysBound)
    {
      if (c.result == E_OK)
      {
        EXPECT_TRUE(bdP->dataBufP.isNull());
        EXPECT_FALSE(bdP->dataValid);
        EXPECT_EQ(bdP->bufferdataBlockNum, 1000);
      }
      bdP->ofP = savedFile;
      bdP->dataBufP = nullptr;
      bdP->dataDirty = 0;
      bdP->mapped = 0;
      recycle(bdP, 0);
    }
    EXPECT_EQ(g()->nCachedBufferDescs, 0);
  }
}

TEST_F(BufferSteal, ADirtyDataBufferOfAPanickedFileSystemIsGivenUpUnwritten)
{
  static Buffer mine = fakeBuffer(4096);
  BufferDesc *bdP = boundLetGo(1)[0];
  bdP->dataBufP = &mine;
  bdP->dataDirty = 1;
  uint16_t tag = 0;
  // The write is asked for; in a panicked file system it cannot be made,
  // and the dirty data goes with the buffer.
  sg.panicked = 1;
  Errno err = StealDataBufferCallback(&mine, bdP, 0, 1, &tag);
  sg.panicked = 0;
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(bdP->dataBufP.get(), nullptr);
  EXPECT_EQ(bdP->dataDirty, 0u);
  recycle(bdP, 0);
}

TEST_F(BufferSteal, TheStealRoutinesAreRegisteredForDataAndMetadata)
{
  EXPECT_NE(BufferStealingFunctionsArray[DATA_BUFFER_STEAL_FUNCTION], nullptr);
  EXPECT_EQ(BufferStealingFunctionsArray[DATA_BUFFER_STEAL_FUNCTION],
            BufferStealingFunctionsArray[METADATA_BUFFER_STEAL_FUNCTION]);
}

namespace {

// Data buffers from the segment's heap, headers from a small array.
struct FakeSource
{
  // Raw storage: a header never runs its destructor here.
  alignas(Buffer) char headerSpace[8][sizeof(Buffer)];
  int used = 0;
  int lastStealIdx = -1;
  int freed = 0;
};
FakeSource *sourceP = nullptr;

Buffer *fakeAlloc(int bytes, uint32_t type, int stealIdx, CacheObj *)
{
  Buffer *b = reinterpret_cast<Buffer *>(sourceP->headerSpace[sourceP->used++]);
  setFakeBuffer(b, bytes);
  b->setBufferType(type);
  void *p = shSeg()->unpinnedMallocPool.shAlloc(bytes, mdShort, muGeneral, nullptr, "test data");
  memset(p, 0, bytes);
  b->iob.dataAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  sourceP->lastStealIdx = stealIdx;
  return b;
}

void fakeFree(Buffer *b)
{
  shSeg()->unpinnedMallocPool.shFree(reinterpret_cast<void *>(uintptr_t(b->iob.dataAddr)), muGeneral);
  sourceP->freed++;
}

char *dataOf(BufferDesc *bdP)
{
  return ::dataOf(bdP->dataBufP.get());
}

}  // namespace

TEST_F(BufferSteal, ResizingKeepsTheValidBytesAtTheirPlaceInTheBlock)
{
  FakeSource src;
  sourceP = &src;
  dataBufferSource = DataBufferSource{fakeAlloc, fakeFree};
  struct Case
  {
    const char *what;
    int oldLen;
  };
  for (Case c : {Case{"from a 2048-byte buffer", 2048}, Case{"inside an 8192-byte buffer", 8192}})
  {
    SCOPED_TRACE(c.what);
    BufferDesc *bdP = boundLetGo(1)[0];
    bdP->dataBufP = fakeAlloc(c.oldLen, PBT_DATA, 3, bdP);
    for (int i = 0; i < 1024; i++)
      dataOf(bdP)[i] = static_cast<char>(i * 7 + 1);
    bdP->dataValid = 1;
    bdP->blockOffset = 4096;
    bdP->bufferOffset = 0;
    bdP->validBufferLength = 1024;
    ASSERT_EQ(bdP->getDatabuf(8192, PBT_DATA), E_OK);
    EXPECT_EQ(bdP->dataBufP->getDataLen(), 8192);
    EXPECT_EQ(bdP->blockOffset, 0);
    EXPECT_EQ(bdP->bufferOffset, 4096);
    EXPECT_EQ(bdP->validBufferLength, 1024);
    EXPECT_TRUE(bdP->dataValid);
    for (int i = 0; i < 1024; i++)
      ASSERT_EQ(dataOf(bdP)[4096 + i], static_cast<char>(i * 7 + 1)) << i;
    int freedBefore = src.freed;
    recycle(bdP, 0);
    EXPECT_EQ(src.freed, freedBefore + 1);
  }
  EXPECT_EQ(src.freed, 3);  // the 2048-byte buffer, then both 8192-byte ones
  resetDataBufferSource();
  sourceP = nullptr;
}

TEST_F(BufferSteal, DataAndMetadataBuffersUseTheirStealRoutines)
{
  FakeSource src;
  sourceP = &src;
  dataBufferSource = DataBufferSource{fakeAlloc, fakeFree};
  BufferDesc *bdP = boundLetGo(1)[0];
  ASSERT_EQ(bdP->getDatabuf(4096, PBT_DATA), E_OK);
  EXPECT_EQ(src.lastStealIdx, 3);
  EXPECT_FALSE(bdP->dataValid);
  // A larger block: the old buffer held nothing valid and simply goes.
  ASSERT_EQ(bdP->getDatabuf(8192, PBT_METADATA), E_OK);
  EXPECT_EQ(src.lastStealIdx, 4);
  EXPECT_EQ(src.freed, 1);
  recycle(bdP, 0);
  // No buffer to be had and nothing to fall back on.
  dataBufferSource.alloc = [](int, uint32_t, int, CacheObj *) -> Buffer * { return nullptr; };
  BufferDesc *b2 = boundLetGo(1)[0];
  EXPECT_EQ(b2->getDatabuf(4096, PBT_DATA), E_NOMEM);
  recycle(b2, 0);
  resetDataBufferSource();
  sourceP = nullptr;
}
