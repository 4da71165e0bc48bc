// Giving buffers back, over a segment in plain memory (FakeSegment.h): the
// descriptors only describe offsets and the headers come from the
// segment's "Buffer" subpool.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <vector>

#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/PoolMapping.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/linux/kxWindow.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/fakeTransport.h"

namespace {

const int releaseMB = 1 << 20;
alignas(8) char releaseAllocatorSpace[sizeof(PageAllocator)];
alignas(8) char releaseHistorySpace[sizeof(KeyHistory)];  // below 4 GB

class ReleaseTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fs.create();
    // The host's pins of kernel I/O buffers: a description per pin.
    pa = pooledAllocator(fs, fakePins, releaseAllocatorSpace, sizeof(releaseAllocatorSpace), releaseHistorySpace, 16,
                         3, 1);
  }
  void TearDown() override
  {
    dropAllocator(pa);
    fs.destroy();
  }

  MemorySubpool &descs() { return fs.seg()->subpools[spMemoryDesc]; }
  MemorySubpool &bufs() { return fs.seg()->subpools[spBuffer]; }

  // A held buffer of `type` over a 16 KB piece of pool memory, on `queue`,
  // with one hold; counted as newBuffer counts it.
  Buffer *held(uint32_t type, int stealIdx, Buffer::BufferQueue_t queue, unsigned set = 0)
  {
    pa->mutex.acquire();
    cxiMemoryDesc_t *d = pa->getInactiveDesc(2, set);
    auto *b = static_cast<Buffer *>(bufs().spAlloc());
    b->flags = 0;
    b->init(1);
    b->iob.memoryDescP = d;
    b->iob.dataAddr = 0x44000000u + d->offset;
    b->iob.dataLen = 10000;
    b->iob.pinCount = 1;
    b->iob.kernelIOBufferDescP = b->iob.dataAddr;
    d->bufP = b;
    b->setAllocIndex(2);
    b->setMemState(Buffer::memPinned);
    b->setBufferType(type);
    b->setStealFuncIndex(stealIdx);
    b->ownerP.setStored(0x5000);
    b->inUse = 1;
    if (type == btData || type == btMetadata)
      pa->numDataBuffers++;
    if (stealIdx < FIRST_STEALABLE_FUNCTION)
      pa->nBytesNonStealable += b->getMemoryLen();
    pa->enqueueMostRecent(b, queue);
    pa->mutex.release();
    return b;
  }

  FakeSegment fs;
  PageAllocator *pa = nullptr;
  FakePins fakePins;
  int &pins = fakePins.held;
};

TEST_F(ReleaseTest, OnlyTheLastHoldGivesAStealableBufferBackToTheFreeQueue)
{
  Buffer *b = held(btData, 3, Buffer::onColdQueue);
  b->reaccessKey = 0x1234;
  pa->history()->record(0x1234, 7);
  b->inUse = 2;
  EXPECT_EQ(pa->release(b, 0), 1);
  EXPECT_EQ(b->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(pa->numDataBuffers, 1);

  cxiMemoryDesc_t *d = b->getMemoryDesc();
  EXPECT_EQ(pa->release(b, 0), 0);
  // Keeps its memory and pinning; forgets its owner and contents.
  EXPECT_EQ(b->getOnQueue(), Buffer::onFreeQueue);
  EXPECT_EQ(b->getBufferType(), static_cast<uint32_t>(btFree));
  EXPECT_EQ(b->getMemoryDesc(), d);
  EXPECT_EQ(b->getMemState(), Buffer::memPinned);
  EXPECT_EQ(b->getAllocIndex(), 2);
  EXPECT_EQ(b->getDataLen(), 0);
  EXPECT_TRUE(b->ownerP.isNull());
  EXPECT_EQ(b->reaccessKey, 0u);
  EXPECT_EQ(b->getStealFuncIndex(), 0);
  EXPECT_EQ(pa->numDataBuffers, 0);
  EXPECT_EQ(pa->nBytesNonStealable, 0);
  uint16_t seq;
  EXPECT_EQ(pa->history()->find(0x1234, 0, &seq), 0) << "the key left the history";
  pa->mutex.acquire();
  EXPECT_EQ(pa->dequeueLeastRecent(2, Buffer::onFreeQueue), b);
  pa->mutex.release();
}

TEST_F(ReleaseTest, ANonStealableBufferGivesItsMemoryToTheReserveAndWholeBlocksBack)
{
  // Both 16 KB pieces come from one 1 MB block; the rest of it stays on
  // the general lists.
  Buffer *a = held(btMetadata, 0, Buffer::onNoStealQueue);
  Buffer *b = held(btMetadata, 1, Buffer::onNoStealQueue);
  EXPECT_EQ(pa->nBytesNonStealable, 32768);
  EXPECT_EQ(pa->release(a, 0), 0);
  EXPECT_EQ(pins, 0) << "the host keeps no pins";
  EXPECT_EQ(pa->nBytesNonStealable, 16384);
  EXPECT_EQ(pa->numDataBuffers, 1);
  EXPECT_FALSE(pa->descList(1, 2)->isEmpty()) << "16 KB in the no-steal reserve";
  EXPECT_TRUE(pa->noStealQueue.getNext() != &pa->noStealQueue);

  // Taking the general pieces back and then the last buffer: the reserve
  // holds a whole block again, which moves to the general lists.
  pa->mutex.acquire();
  std::vector<cxiMemoryDesc_t *> rest;
  for (int i = 2; i < 8; i++)
    if (cxiMemoryDesc_t *d = pa->getInactiveDesc(i, 0))
    {
      // Only pieces of the first block go to the reserve.
      if (d->offset < static_cast<uint32_t>(releaseMB))
        pa->putInactiveDesc(d, 1);
      else
        rest.push_back(d);
    }
  for (cxiMemoryDesc_t *d : rest)
    pa->putInactiveDesc(d, 0);
  pa->mutex.release();

  EXPECT_EQ(pa->release(b, 0), 0);
  EXPECT_EQ(pa->nBytesNonStealable, 0);
  EXPECT_EQ(pa->numDataBuffers, 0);
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
    EXPECT_TRUE(pa->descList(1, i)->isEmpty()) << "reserve size " << i;
  EXPECT_EQ(pa->noStealQueue.getNext(), &pa->noStealQueue);
  pa->mutex.acquire();
  cxiMemoryDesc_t *b0 = pa->getInactiveDesc(8, 0);
  cxiMemoryDesc_t *b1 = pa->getInactiveDesc(8, 0);
  pa->mutex.release();
  ASSERT_NE(b0, nullptr);
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b0->offset + b1->offset, static_cast<uint32_t>(releaseMB)) << "both blocks whole";
}

TEST_F(ReleaseTest, ABufferBeingStolenIsLeftToTheThief)
{
  Buffer *b = held(btData, 3, Buffer::onColdQueue);
  b->setBeingStolen(true);
  EXPECT_EQ(pa->release(b, 0), 0);
  EXPECT_EQ(b->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(b->getBufferType(), static_cast<uint32_t>(btData));
  EXPECT_EQ(pa->numDataBuffers, 1);
}

TEST_F(ReleaseTest, AHeaderWithoutPoolMemoryIsFreed)
{
  auto *b = static_cast<Buffer *>(bufs().spAlloc());
  b->flags = 0;
  b->init(1);
  b->setBufferType(btData);
  b->setMemArea(Buffer::areaUnpinnedHeap);
  b->inUse = 1;
  pa->numDataBuffers = 1;
  pa->mutex.acquire();
  EXPECT_EQ(pa->release(b, 1), 0);
  pa->mutex.release();
  EXPECT_EQ(pa->numDataBuffers, 0);
  // The subpool hands the same header out again.
  EXPECT_EQ(bufs().spAlloc(), static_cast<void *>(b));
}

}  // namespace

namespace {

TEST_F(ReleaseTest, MappingRecordsRunOutAtEightAndAreReused)
{
  // Record 0 is the segment's own.
  std::vector<cxiMemoryMapping_t *> got;
  for (int i = 1; i < 8; i++)
  {
    cxiMemoryMapping_t *m = nullptr;
    ASSERT_EQ(AllocSharedMemoryStruct(&m), E_OK);
    EXPECT_EQ(m->vindex, i);
    EXPECT_EQ(m, &fs.seg()->memMapping[i]);
    m->kBytes = 1024;  // in use
    got.push_back(m);
  }
  cxiMemoryMapping_t *m = nullptr;
  EXPECT_EQ(AllocSharedMemoryStruct(&m), E_NOSPC);
  EXPECT_EQ(m, nullptr);

  EXPECT_EQ(FreeSharedMemoryStruct(got[2]), E_OK);
  EXPECT_EQ(got[2]->vindex, -1);
  ASSERT_EQ(AllocSharedMemoryStruct(&m), E_OK);
  EXPECT_EQ(m, got[2]);
  EXPECT_EQ(m->vindex, 3);
  for (cxiMemoryMapping_t *r : got)
    setMemoryMappingFree(r);
}

TEST_F(ReleaseTest, AHeaderOverPoolMemoryPointsAtItsMappingAndGivesTheDescriptorBack)
{
  cxiMemoryMapping_t *m = nullptr;
  ASSERT_EQ(AllocSharedMemoryStruct(&m), E_OK);
  ASSERT_EQ(m->vindex, 1);  // the mapping the fixture's descriptors name
  m->vaddr = 0x44000000u;
  m->kBytes = 2048;

  pa->mutex.acquire();
  pa->getInactiveDesc(2, 0);  // a 16 KB piece at 0 stays taken
  cxiMemoryDesc_t *d = pa->getInactiveDesc(2, 0);
  ASSERT_EQ(d->offset, 16384u);
  Buffer *b = pa->newBufferHeader(5000, 2, Buffer::memPinned, Buffer::areaPagePool, d);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getDataAddr(), 0x44004000u);
  EXPECT_EQ(b->getMemoryDesc(), d);
  EXPECT_EQ(d->bufP.get(), static_cast<void *>(b));
  EXPECT_EQ(b->getDataLen(), 5000);
  EXPECT_EQ(b->getMemoryLen(), 16384);
  EXPECT_EQ(b->getAllocIndex(), 2);
  EXPECT_EQ(b->getMemState(), Buffer::memPinned);
  EXPECT_EQ(b->iob.pinCount, 1u);
  // Its descriptor is its address, the host asked nothing: a round trip
  // for every header made or undone otherwise.
  EXPECT_EQ(b->iob.kernelIOBufferDescP, 0x44004000u);
  EXPECT_EQ(pins, 0);
  EXPECT_EQ(fakePins.next, 0u);
  EXPECT_EQ(b->getInUse(), 0);
  EXPECT_EQ(b->getOnQueue(), Buffer::onNoQueue);

  EXPECT_EQ(pa->unassignBufferHeader(b), d);
  EXPECT_EQ(d->bufP.get(), nullptr);
  EXPECT_EQ(pins, 0);
  EXPECT_EQ(b->iob.kernelIOBufferDescP, 0u);
  pa->mutex.release();
  setMemoryMappingFree(m);
}

}  // namespace

namespace {

// Pool memory over memory files the stand-in host hands for command 29,
// mapped above the fake segment's areas.
class PoolMemoryTest : public ReleaseTest
{
 protected:
  static constexpr uint32_t kLow = 0x6D100000u;

  void SetUp() override
  {
    ReleaseTest::SetUp();
    pa->initDescLists();
    saved = fakeTransport.handler;
    fakeTransport.handler = [this](const FakeCall &c) {
      if (c.cmd != 29)
        return saved ? saved(c) : 0;
      maps.push_back({static_cast<uint32_t>(c.w[0]), static_cast<uint32_t>(c.w[1])});
      int fd = memfd_create("pagepool", 0);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(c.w[1])) != 0)
        return -1;
      fakeTransport.replyFd = fd;
      return 0;
    };
  }
  void TearDown() override
  {
    fakeTransport.handler = saved;
    for (auto &m : maps)
      munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(m.first)), m.second);
    for (int i = 1; i < 8; i++)
      setMemoryMappingFree(&fs.seg()->memMapping[i]);
    ReleaseTest::TearDown();
  }

  std::function<int(const FakeCall &)> saved;
  std::vector<std::pair<uint32_t, uint32_t>> maps;
};

TEST_F(PoolMemoryTest, MapsLocksAndDescribesUpToTheUpperBoundary)
{
  // Room for 5 MB and 8 KB: the tail is mapped and locked, not described.
  pa->lowerMapBoundary = pa->currentMapBoundary = kLow;
  pa->upperMapBoundary = kLow + 5 * releaseMB + 8192;
  pa->nBytesPinned = 0;
  pa->mutex.acquire();
  EXPECT_EQ(pa->allocatePoolMemory(8 * 1024, releaseMB, 8), 5 * 1024);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0], std::make_pair(kLow, static_cast<uint32_t>(5 * releaseMB + 8192)));
  EXPECT_EQ(pa->currentMapBoundary, pa->upperMapBoundary);
  EXPECT_EQ(pa->nBytesPinned, 5 * releaseMB + 8192);
  const cxiMemoryMapping_t &m = fs.seg()->memMapping[1];
  EXPECT_EQ(m.vaddr, kLow);
  EXPECT_EQ(m.kBytes, 5u * 1024 + 8);

  // Five whole blocks in mapping 1; a buffer's address is in the mapping
  // and its memory is the host's memory file.
  int blocks = 0;
  while (cxiMemoryDesc_t *d = pa->getInactiveDesc(8, 0))
  {
    EXPECT_EQ(d->vindex, 1);
    char *p = cxiMapMemoryDesc(d);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), kLow + d->offset);
    p[0] = 'k';
    blocks++;
  }
  EXPECT_EQ(blocks, 5);
  pa->mutex.release();
}

TEST_F(PoolMemoryTest, WithoutAFreeMappingRecordNothingIsMapped)
{
  for (int i = 1; i < 8; i++)
  {
    cxiMemoryMapping_t *m = nullptr;
    ASSERT_EQ(AllocSharedMemoryStruct(&m), E_OK);
    m->kBytes = 4;
  }
  pa->lowerMapBoundary = pa->currentMapBoundary = kLow;
  pa->upperMapBoundary = kLow + 4 * releaseMB;
  pa->mutex.acquire();
  EXPECT_EQ(pa->allocatePoolMemory(4 * 1024, releaseMB, 8), 0);
  pa->mutex.release();
  EXPECT_TRUE(maps.empty());
  EXPECT_EQ(pa->currentMapBoundary, kLow);
}

}  // namespace

namespace {

alignas(8) char poolSpace[sizeof(PageAllocator)];

// Construction over the fake segment: the host's answers to commands 29
// (memory files) and 42 (pages available) by the stand-in.
class ConstructTest : public PoolMemoryTest
{
 protected:
  // The segment's subpools serve the module too and check that their
  // objects lie in the shared window: let the fake segment's area count.
  void SetUp() override
  {
    PoolMemoryTest::SetUp();
    // The pool locks its memory: without the right to lock 17 MB the tests
    // cannot run here.
    size_t len = 17u << 20;
    void *probe = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool canLock = probe != MAP_FAILED && mlock(probe, len) == 0;
    if (probe != MAP_FAILED)
      munmap(probe, len);
    if (!canLock)
      GTEST_SKIP() << "cannot lock 17 MB of memory";
    SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
    SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
    SharedSegmentSwizzledSize = static_cast<uint32_t>(FakeSegment::kToken - FakeSegment::kBase);
  }
  void TearDown() override
  {
    SharedSegmentSwizzledSize = 0;
    SharedSegmentSwizzledBase = SharedSegmentSwizzledMax = 0;
    PoolMemoryTest::TearDown();
  }
  PageAllocator *construct(int poolKB)
  {
    fs.seg()->maxblocksize = releaseMB;
    fakeTransport.calls.clear();
    auto *p = new (poolSpace) PageAllocator(reinterpret_cast<char *>(kLow + 100),
                                            reinterpret_cast<char *>(kLow + 32 * releaseMB + 100),
                                            poolKB, 20, 10, 4096);
    return p;
  }
  int pagesTold()
  {
    for (const FakeCall &c : fakeTransport.calls)
      if (c.cmd == 42)
        return static_cast<int>(c.arg);
    return -1;
  }
};

TEST_F(ConstructTest, ASixteenMegabytePoolHasFourThousandPagesAndTellsTheHostHalf)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the mount list and history words hold daemon heap addresses below 4 GB";
#endif
  PageAllocator *p = construct(16 * 1024);
  EXPECT_EQ(PageAllocator::PrimaryDescAllocIndex, 8);
  EXPECT_EQ(PageAllocator::PrimaryDescAllocBytes, releaseMB);
  EXPECT_EQ(p->lowerMapBoundary, kLow + 4096);
  EXPECT_EQ(p->upperMapBoundary, kLow + 32 * releaseMB);
  EXPECT_EQ(p->currentMapBoundary, kLow + 4096 + 16 * releaseMB);
  EXPECT_EQ(p->totalPages, 4096);
  EXPECT_EQ(p->minPages, 1024);
  EXPECT_EQ(p->maxPrefetchPages, 819);
  EXPECT_EQ(p->maxHotListPages, 409);
  EXPECT_EQ(p->nBytesPinned, 16 * releaseMB);
  EXPECT_EQ(pagesTold(), 2048);
  EXPECT_NE(p->history(), nullptr);
  EXPECT_NE(p->mountList(), nullptr);
  EXPECT_EQ(PageAllocator::BufferSubpoolP, &fs.seg()->subpools[spBuffer]);
  EXPECT_EQ(PageAllocator::BufferSubpoolP->spGetObjSize(), 56);
  p->mutex.acquire();
  int blocks = 0;
  while (p->getInactiveDesc(8, 0) != nullptr)
    blocks++;
  p->mutex.release();
  EXPECT_EQ(blocks, 16);
}

TEST_F(ConstructTest, FewerThanAThousandAndTwentyFourPagesIsRefused)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the mount list's word holds a daemon heap address below 4 GB";
#endif
  EXPECT_DEATH(construct(4 * 1024 - 4), quoted("totalPages >= minPages"));
}

}  // namespace

namespace {

TEST_F(ConstructTest, NewBufferRoundsUpAndAnExhaustedPoolWaitsPerRound)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the mount list and history words hold daemon heap addresses below 4 GB";
#endif
  PageAllocator *p = construct(16 * 1024);
  PagePoolP = p;
  // The owner keeps every buffer it is asked for.
  BufferStealingFunctionsArray[3] = [](Buffer *, CacheObj *, int, int, unsigned short *) { return 54; };
  // The owner's cached object (below 4 GB), with the cache's own hold:
  // each refusal is asked under a hold of the thief.
  alignas(CacheObj) static char ownerSpace[sizeof(CacheObj)];
  auto *owner = new (ownerSpace) CacheObj(MutexName(55));
  owner->holdCount = 1;
  Buffer *b = p->newBuffer(5000, btData, 3, owner, 0, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getMemoryLen(), 8192);
  EXPECT_EQ(b->getDataLen(), 5000);
  EXPECT_EQ(b->getInUse(), 1);
  EXPECT_EQ(b->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(b->getMemState(), Buffer::memPinned);
  EXPECT_EQ(b->ownerP.get(), owner);
  EXPECT_EQ(p->numDataBuffers, 1);
  EXPECT_GE(b->getDataAddr(), p->lowerMapBoundary);
  EXPECT_LT(b->getDataAddr(), p->currentMapBoundary);
  memset(static_cast<void *>(dataOf(b)), 0x5A, 8192);

  // A non-stealable buffer: on the no-steal queue and counted.
  Buffer *n = p->newBuffer(4096, btMetadata, 0, nullptr, 0, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->getOnQueue(), Buffer::onNoStealQueue);
  EXPECT_EQ(p->nBytesNonStealable, 4096);

  // Take everything else in whole blocks; with -1 passes the search is not
  // even tried and nothing waits.
  int blocks = 0;
  while (p->newBuffer(releaseMB, btData, 3, owner, 0, -1) != nullptr)
    blocks++;
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(p->nWaitsAllQueuesExamined, 0);
  p->nWaitsAllQueuesExamined = 0;
  // One pass: no memory, one round of waiting, null.
  std::vector<Buffer *> big;
  for (int i = 0; i < 14; i++)
  {
    Buffer *x = p->newBuffer(releaseMB, btData, 3, owner, 0, 1);
    ASSERT_NE(x, nullptr) << i;
    big.push_back(x);
  }
  EXPECT_EQ(p->nWaitsAllQueuesExamined, 0);
  EXPECT_EQ(p->newBuffer(releaseMB, btData, 3, owner, 0, 1), nullptr);
  EXPECT_EQ(p->nWaitsAllQueuesExamined, 1);

  // Released buffers serve again from the free queue.
  EXPECT_EQ(p->release(big[0], 0), 0);
  Buffer *again = p->newBuffer(releaseMB - 1, btData, 3, owner, 0, 1);
  EXPECT_EQ(again, big[0]);
  EXPECT_EQ(again->getDataLen(), releaseMB - 1);
  EXPECT_EQ(owner->getHoldCount(), 1) << "a hold of the thief was left behind";
  owner->mutex.~ThMutex();
  BufferStealingFunctionsArray[3] = nullptr;
  PagePoolP = nullptr;
}

}  // namespace

namespace {

TEST_F(ConstructTest, ThePoolShrinksInWholeBlocksAndGrowsBackFromTheParkedOnesFirst)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the mount list and history words hold daemon heap addresses below 4 GB";
#endif
  PageAllocator *p = construct(16 * 1024);
  int kb = 4 * 1024 - 4;  // below 1024 pages
  EXPECT_EQ(p->changePoolSize(&kb), 215);
  EXPECT_EQ(p->totalPages, 4096);

  // 13.5 MB asked: whole blocks only, so 14 MB remain.
  kb = 13 * 1024 + 512;
  fakeTransport.calls.clear();
  ASSERT_EQ(p->changePoolSize(&kb), E_OK);
  EXPECT_EQ(kb, 14 * 1024);
  EXPECT_EQ(p->totalPages, 3584);
  EXPECT_EQ(p->maxPrefetchPages, 716);
  EXPECT_EQ(p->nBytesPinned, 14 * releaseMB);
  EXPECT_EQ(pagesTold(), 1792);
  int madvised = 0;
  for (const FakeCall &c : fakeTransport.calls)
    madvised += c.cmd == 74;
  EXPECT_EQ(madvised, 2);

  // Which blocks were parked, oldest first.
  std::vector<uint32_t> parked;
  for (DLink_t *l = p->unusableList.getPrev(); l != &p->unusableList; l = l->getPrev())
    parked.push_back(cxiMemoryDesc_t::fromInactive(l)->offset);
  ASSERT_EQ(parked.size(), 2u);

  // Growing by one block takes the longest-parked one and maps nothing.
  size_t mapsBefore = maps.size();
  kb = 15 * 1024;
  ASSERT_EQ(p->changePoolSize(&kb), E_OK);
  EXPECT_EQ(kb, 15 * 1024);
  EXPECT_EQ(p->totalPages, 3840);
  EXPECT_EQ(maps.size(), mapsBefore);
  ASSERT_FALSE(p->unusableList.isEmpty());
  EXPECT_EQ(cxiMemoryDesc_t::fromInactive(p->unusableList.getNext())->offset, parked[1]);

  // Beyond the parked block new memory is mapped.
  kb = 17 * 1024;
  ASSERT_EQ(p->changePoolSize(&kb), E_OK);
  EXPECT_EQ(kb, 17 * 1024);
  EXPECT_TRUE(p->unusableList.isEmpty());
  EXPECT_EQ(maps.size(), mapsBefore + 1);
  EXPECT_EQ(p->nBytesPinned, 17 * releaseMB);
}

}  // namespace

namespace {

TEST_F(ConstructTest, TheFirstIOOfAnUnlockedBufferLocksItAgain)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the mount list and history words hold daemon heap addresses below 4 GB";
#endif
  PageAllocator *p = construct(16 * 1024);
  Buffer *b = p->newBuffer(64 * 1024, btData, 3, nullptr, 0, 0);
  ASSERT_NE(b, nullptr);
  p->mutex.acquire();
  p->unpinBuffer(b, 0);
  EXPECT_EQ(b->getMemState(), Buffer::memAssigned);
  EXPECT_EQ(p->nBytesPinned, 16 * releaseMB - 64 * 1024);
  p->unpinBuffer(b, 0);  // nothing to do
  EXPECT_EQ(p->nBytesPinned, 16 * releaseMB - 64 * 1024);
  p->mutex.release();

  p->startIO(b);
  EXPECT_EQ(b->getMemState(), Buffer::memPinned);
  EXPECT_EQ(b->getIOUseCount(), 1u);
  EXPECT_EQ(p->nBytesPinned, 16 * releaseMB);
  p->startIO(b);
  EXPECT_EQ(b->getIOUseCount(), 2u);
  p->endIO(b);
  p->endIO(b);
  EXPECT_EQ(b->getIOUseCount(), 0u);
  EXPECT_EQ(p->release(b, 0), 0);
}

}  // namespace

namespace {

TEST_F(ReleaseTest, ReleasingPoolMemoryFreesTheBlocksAndClearsTheirMapping)
{
  cxiMemoryMapping_t *m = nullptr;
  ASSERT_EQ(AllocSharedMemoryStruct(&m), E_OK);
  ASSERT_EQ(m->vindex, 1);
  m->vaddr = 0x44000000u;
  m->kBytes = 2048;
  pa->mutex.acquire();
  pa->releasePoolMemory(pa->headDescP.get());
  EXPECT_EQ(pa->headDescP.get(), nullptr);
  EXPECT_TRUE(pa->descList(0, 8)->isEmpty());
  pa->mutex.release();
  EXPECT_EQ(m->vindex, -1);
  EXPECT_TRUE(IsMemoryMappingFree(m));
}

TEST_F(ReleaseTest, ReleasingPoolMemoryWantsWholeFreeBlocks)
{
  pa->mutex.acquire();
  pa->getInactiveDesc(2, 0);  // splits the first block
  EXPECT_DEATH(pa->releasePoolMemory(pa->headDescP.get()),
               quoted("(descP->klength * 1024) == PrimaryDescAllocBytes"));
  pa->mutex.release();
}

}  // namespace

namespace {

// Buffers whose data lies outside the pool, and giving buffers back with
// delete.
class OutsideBufferTest : public ReleaseTest
{
 protected:
  void SetUp() override
  {
    ReleaseTest::SetUp();
    dataSubpool().spInit(428, "Pseudo indirect blocks", &fs.unpinned(), muFsBuffer);
    PagePoolP = pa;
    // The data subpool serves the module too and checks that its objects
    // lie in the shared window: let the fake segment's area count.
    SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
    SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
    SharedSegmentSwizzledSize = static_cast<uint32_t>(FakeSegment::kToken - FakeSegment::kBase);
  }
  void TearDown() override
  {
    SharedSegmentSwizzledSize = 0;
    SharedSegmentSwizzledBase = SharedSegmentSwizzledMax = 0;
    PagePoolP = nullptr;
    ReleaseTest::TearDown();
  }
  MemorySubpool &dataSubpool() { return fs.seg()->subpools[spPseudoIndBlock]; }
  int heapInUse() { return fs.unpinned().bytesInUseByUse[muFsBuffer]; }
};

TEST_F(OutsideBufferTest, HeapDataIsTheBuffersUntilDeleteGivesItAllBack)
{
  int heapBefore = heapInUse();
  int headersBefore = bufs().inUse;
  Buffer *b = newUMALLOCBuffer(1000, btData);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getMemArea(), Buffer::areaUnpinnedHeap);
  EXPECT_EQ(b->getMemState(), Buffer::memAssigned);
  EXPECT_EQ(b->getInUse(), 1);
  EXPECT_EQ(b->getDataLen(), 1000);
  EXPECT_EQ(b->getOnQueue(), Buffer::onNoQueue);
  EXPECT_EQ(b->getMemoryDesc(), nullptr);
  EXPECT_EQ(b->getStealFuncIndex(), 0);
  EXPECT_TRUE(b->ownerP.isNull());
  EXPECT_EQ(b->getBufferType(), static_cast<uint32_t>(btData));
  EXPECT_EQ(pa->numDataBuffers, 1);
  EXPECT_GE(heapInUse(), heapBefore + 1000);
  EXPECT_EQ(static_cast<int>(bufs().inUse), headersBefore + 1);
  auto *data = dataOf(b);
  memset(data, 0xEE, 1000);

  delete b;
  EXPECT_EQ(heapInUse(), heapBefore);
  EXPECT_EQ(static_cast<int>(bufs().inUse), headersBefore);
  EXPECT_EQ(pa->numDataBuffers, 0);

  // Types other than data and metadata are not counted.
  Buffer *t = newUMALLOCBuffer(64, 7);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pa->numDataBuffers, 0);
  delete t;
  EXPECT_EQ(pa->numDataBuffers, 0);
  EXPECT_EQ(heapInUse(), heapBefore);
}

TEST_F(OutsideBufferTest, TheDataSubpoolsSizeComesFromTheDataSubpool)
{
  Buffer *b = newUMALLOCBuffer(428, 7);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getMemArea(), Buffer::areaDataSubpool);
  EXPECT_EQ(static_cast<int>(dataSubpool().inUse), 1);
  void *data = static_cast<void *>(dataOf(b));
  delete b;
  EXPECT_EQ(static_cast<int>(dataSubpool().inUse), 0);
  EXPECT_EQ(dataSubpool().spAlloc(), data);
}

TEST_F(OutsideBufferTest, WithoutHeaderOrDataThereIsNoBuffer)
{
  int headersBefore = bufs().inUse;
  // More than the heap can ever have: the header goes back.
  EXPECT_EQ(newUMALLOCBuffer(48 << 20, btData), nullptr);
  EXPECT_EQ(static_cast<int>(bufs().inUse), headersBefore);
  EXPECT_EQ(pa->numDataBuffers, 0);

  void *only = bufs().spAlloc();
  bufs().spSetLimit(static_cast<int>(bufs().inUse));
  EXPECT_EQ(newUMALLOCBuffer(100, btData), nullptr);
  bufs().spSetLimit(0);
  bufs().spFree(only);
  EXPECT_DEATH(newUMALLOCBuffer(0, btData), quoted("dataBytes > 0"));
}

// The kB of this process's memory locked now, from its status.
long lockedKB()
{
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr)
    return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmLck: %ld kB", &kb) == 1)
      break;
  fclose(f);
  return kb;
}

TEST_F(OutsideBufferTest, DataOutsideThePoolIsMarkedForItsIOButNeverLocked)
{
  // Each of the many short-lived inode buffers would otherwise lock and
  // unlock its pages around every transfer.
  const long lockedBefore = lockedKB();
  ASSERT_GE(lockedBefore, 0);
  for (int bytes : {3000, 428, 64 * 1024})
  {
    SCOPED_TRACE(bytes);
    Buffer *b = newUMALLOCBuffer(bytes, btMetadata);
    ASSERT_NE(b, nullptr);
    pa->nBytesPinned = 0;
    pa->startIO(b);
    EXPECT_EQ(b->getMemState(), Buffer::memPinned);
    EXPECT_EQ(b->getIOUseCount(), 1u);
    EXPECT_EQ(lockedKB(), lockedBefore);
    EXPECT_EQ(pa->nBytesPinned, 0);
    pa->endIO(b);
    // A second I/O finds it marked.
    pa->startIO(b);
    pa->endIO(b);
    EXPECT_EQ(lockedKB(), lockedBefore);
    delete b;
    EXPECT_EQ(pa->nBytesPinned, 0);
    EXPECT_EQ(pa->numDataBuffers, 0);
  }
}

TEST_F(OutsideBufferTest, DeleteWantsTheLastHoldAndReservedBuffersDoNotExist)
{
  // A pool buffer given back with delete keeps its memory on the free queue.
  // Reading the descriptor after delete is the point: the pool owns its memory.
  Buffer *p = held(btData, 3, Buffer::onColdQueue);
  cxiMemoryDesc_t *d = p->getMemoryDesc();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
  delete p;
  EXPECT_EQ(p->getOnQueue(), Buffer::onFreeQueue);
  EXPECT_EQ(p->getMemoryDesc(), d);
#pragma GCC diagnostic pop

  Buffer *b = newUMALLOCBuffer(100, btData);
  ASSERT_NE(b, nullptr);
  b->inUse = 2;
  EXPECT_DEATH(delete b, quoted("count == 0"));
  b->inUse = 1;
  b->setStealFuncIndex(2);
  EXPECT_DEATH(delete b, quoted("0"));
  EXPECT_DEATH(pa->putReservedBuffer(b), quoted("0"));
  b->setStealFuncIndex(0);
  pa->setupReservedBuffers();
  delete b;
}

}  // namespace
