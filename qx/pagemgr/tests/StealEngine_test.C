// The search for memory when the pool is full: buffers taken from owners
// (test doubles that register steal routines as the owning subsystems
// will), neighbouring pieces joined into larger ones, the no-steal reserve
// refilled a primary block at a time, re-accessed blocks kept on pass 0.
// The pool's memory is only described (mapping 1 at an address nothing
// touches); the headers come from the fake segment's "Buffer" subpool.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <new>
#include <set>
#include <vector>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/PoolMapping.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "qx/tasking/tests/lowStack.h"
#include "tests/support/Eventually.h"

namespace {

const int KB = 1024;
const int MB = 1 << 20;
const int OWNER_FUNC = 7;
alignas(8) char allocatorSpace[sizeof(PageAllocator)];
alignas(8) char historySpace[sizeof(KeyHistory)];  // below 4 GB

// An owner of many buffers.  Its steal routine lets a buffer go (dropping
// its hold through release, as an owner does) unless the test says it
// keeps it; on pass 0 it keeps a block found in the re-access history.
struct Owner
{
  std::set<Buffer *> kept;
  std::vector<uint32_t> givenOffsets;  // memory of the buffers let go
  int calls = 0;
  int heldWhileAsked = 0;  // calls made with the thief's hold on the owner
  int routinesUnderLock = 0;
};
Owner *theOwner = nullptr;
// The owner's cached object (below 4 GB), with the cache's own hold.
alignas(CacheObj) char ownerObjSpace[sizeof(CacheObj)];
CacheObj *const OWNER_OBJ = reinterpret_cast<CacheObj *>(ownerObjSpace);

int ownerRoutine(Buffer *bufP, CacheObj *ownerP, int, int pass, unsigned short *seqOut)
{
  Owner &o = *theOwner;
  o.calls++;
  EXPECT_EQ(ownerP, OWNER_OBJ);
  EXPECT_TRUE(bufP->getBeingStolen());
  if (ownerP->getHoldCount() == 2)
    o.heldWhileAsked++;
  EXPECT_FALSE(ownerP->mutex.isLockedByCaller());
  if (PagePoolP->mutex.isLockedByCaller())
    o.routinesUnderLock++;
  if (pass == 0 && bufP->reaccessKey != 0 &&
      PagePoolP->history()->find(bufP->reaccessKey, 0, seqOut))
    return 16;
  if (o.kept.count(bufP))
    return 54;
  o.givenOffsets.push_back(bufP->getMemoryDesc()->offset);
  // The last hold of a buffer being stolen leaves it to the thief.
  EXPECT_EQ(PagePoolP->release(bufP, 0), 0);
  EXPECT_EQ(bufP->getOnQueue() != Buffer::onNoQueue, true);
  return 0;
}


class StealEngineTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fs.create();
    pa = bareAllocator(fs, allocatorSpace, sizeof(allocatorSpace));
    pa->maxHotListPages = 1000;
    pa->maxPrefetchPages = 1000;
    Errno err;
    pa->setHistory(new (historySpace) KeyHistory(64, 15, &err));
    PagePoolP = pa;
    fakePins.install();
    ASSERT_EQ(AllocSharedMemoryStruct(&mapping), E_OK);
    ASSERT_EQ(mapping->vindex, 1);
    mapping->vaddr = 0x44000000u;
    mapping->kBytes = 2048;
    int64_t b = 2 * MB;
    ASSERT_EQ(pa->assignDescMemory(MB, 8, 1, 0, &b), E_OK);
    theOwner = &owner;
    BufferStealingFunctionsArray[OWNER_FUNC] = ownerRoutine;
    new (ownerObjSpace) CacheObj(MutexName(55));
    OWNER_OBJ->holdCount = 1;
  }
  void TearDown() override
  {
    EXPECT_EQ(OWNER_OBJ->getHoldCount(), 1) << "a hold of the thief was left behind";
    OWNER_OBJ->mutex.~ThMutex();
    BufferStealingFunctionsArray[OWNER_FUNC] = nullptr;
    theOwner = nullptr;
    PagePoolP = nullptr;
    setMemoryMappingFree(mapping);
    pa->history()->~KeyHistory();
    pa->mutex.~ThMutex();
    fs.destroy();
  }

  MemorySubpool &descs() { return fs.seg()->subpools[spMemoryDesc]; }
  MemorySubpool &bufs() { return fs.seg()->subpools[spBuffer]; }

  // Fills the whole pool with the owner's data buffers of `bytes`.
  std::vector<Buffer *> fill(int bytes)
  {
    std::vector<Buffer *> v;
    for (int i = 0; i < 2 * MB / bytes; i++)
    {
      Buffer *b = pa->newBuffer(bytes, btData, OWNER_FUNC, OWNER_OBJ, 0, 1);
      EXPECT_NE(b, nullptr) << i;
      if (b == nullptr)
        break;
      v.push_back(b);
    }
    EXPECT_EQ(owner.calls, 0) << "free memory serves before any owner is asked";
    return v;
  }
  int freeBytes(unsigned set)
  {
    int n = 0;
    for (int i = 0; i < NUM_ALLOC_SIZES; i++)
      for (DLink_t *l = pa->descList(set, i)->getNext(); l != pa->descList(set, i); l = l->getNext())
        n += cxiMemoryDesc_t::fromInactive(l)->klength * KB;
    return n;
  }
  // Every 16 KB buffer still held, by the offset of its memory (a header
  // let go may serve the new buffer).
  std::map<uint32_t, Buffer *> heldBuffers(const std::vector<Buffer *> &v)
  {
    std::map<uint32_t, Buffer *> m;
    for (Buffer *b : v)
      if (b->getInUse() > 0 && !b->ownerP.isNull() && b->getMemoryLen() == 16 * KB)
        m[b->getMemoryDesc()->offset] = b;
    return m;
  }

  FakeSegment fs;
  PageAllocator *pa = nullptr;
  cxiMemoryMapping_t *mapping = nullptr;
  Owner owner;
  FakePins fakePins;
  int &pins = fakePins.held;
};

using StealEngineDeathTest = StealEngineTest;

// The buffer's owner word holds 4 bytes: an owner that does not fit is a
// failed check, never a truncated address.
TEST_F(StealEngineDeathTest, AnOwnerAbove4GBIsRefused)
{
  auto *far = reinterpret_cast<CacheObj *>(uintptr_t(1) << 36);
  EXPECT_DEATH(pa->newBuffer(16 * KB, btData, OWNER_FUNC, far, 0, 1), "below 4 GB");
}

TEST_F(StealEngineTest, ALargerRequestFreesAndJoinsNeighbouringBuffersOfOneBlock)
{
  std::vector<Buffer *> small = fill(16 * KB);
  ASSERT_EQ(small.size(), 128u);
  EXPECT_EQ(freeBytes(0), 0);
  // The first helper start came with the first buffer, and only then.
  ASSERT_EQ(startedThreads.size(), 1u);
  EXPECT_EQ(startedThreads[0].name, 90);
  EXPECT_EQ(pa->helperThreadP.get(), fakeThreadP);

  Buffer *big = pa->newBuffer(64 * KB, btData, OWNER_FUNC, OWNER_OBJ, 0, 1);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->getMemoryLen(), 64 * KB);
  EXPECT_EQ(big->getDataLen(), 64 * KB);
  EXPECT_EQ(big->getOnQueue(), Buffer::onColdQueue);
  uint32_t at = big->getMemoryDesc()->offset;
  EXPECT_EQ(at % (64 * KB), 0u);

  // Exactly the four buffers over that memory were taken, each through its
  // owner, and nothing else was lost or left over.
  ASSERT_EQ(owner.givenOffsets.size(), 4u);
  for (uint32_t off : owner.givenOffsets)
  {
    EXPECT_GE(off, at);
    EXPECT_LT(off, at + 64 * KB);
  }
  EXPECT_EQ(pa->nStolen[OWNER_FUNC], 4);
  EXPECT_EQ(heldBuffers(small).size(), 124u);
  EXPECT_EQ(freeBytes(0), 0);
  EXPECT_EQ(pa->numDataBuffers, 125);
  EXPECT_EQ(pins, 0) << "headers over pool memory ask the host nothing";
  EXPECT_EQ(static_cast<int>(bufs().inUse), 125);

  // The owner was held across each call and let go after it; the routine
  // ran without the pool's mutex and without the owner's.
  EXPECT_EQ(OWNER_OBJ->getHoldCount(), 1);
  EXPECT_EQ(owner.heldWhileAsked, owner.calls);
  EXPECT_EQ(owner.routinesUnderLock, 0);
  EXPECT_EQ(startedThreads.size(), 1u);
}

TEST_F(StealEngineTest, ANonStealableRequestFillsTheReserveFromOnePrimaryBlock)
{
  // With free memory: one whole block goes to the reserve, 8 KB of it out.
  Buffer *a = pa->newBuffer(8 * KB, btMetadata, 0, nullptr, 0, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getOnQueue(), Buffer::onNoStealQueue);
  EXPECT_EQ(a->getMemoryLen(), 8 * KB);
  EXPECT_EQ(freeBytes(1), MB - 8 * KB);
  EXPECT_EQ(freeBytes(0), MB);
  EXPECT_EQ(pa->nBytesNonStealable, 8 * KB);
  // The next one is carved from the reserve.
  Buffer *b = pa->newBuffer(8 * KB, btMetadata, 1, nullptr, 0, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(freeBytes(1), MB - 16 * KB);
  EXPECT_EQ(freeBytes(0), MB);
  EXPECT_EQ(b->getMemoryDesc()->offset / MB, a->getMemoryDesc()->offset / MB);
  EXPECT_EQ(pa->nBytesNonStealable, 16 * KB);
  // Both back: the block is whole again and leaves the reserve.
  EXPECT_EQ(pa->release(a, 0), 0);
  EXPECT_EQ(pa->release(b, 0), 0);
  EXPECT_EQ(freeBytes(1), 0);
  EXPECT_EQ(freeBytes(0), 2 * MB);
  EXPECT_EQ(pa->nBytesNonStealable, 0);
  EXPECT_EQ(owner.calls, 0);
}

TEST_F(StealEngineTest, ANonStealableRequestOnAFullPoolAssemblesAWholeBlockFromOwners)
{
  std::vector<Buffer *> small = fill(16 * KB);
  ASSERT_EQ(small.size(), 128u);
  Buffer *n = pa->newBuffer(8 * KB, btMetadata, 0, nullptr, 0, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->getOnQueue(), Buffer::onNoStealQueue);
  EXPECT_EQ(n->getMemoryLen(), 8 * KB);
  // A whole primary block was emptied into the reserve; any other buffer
  // taken on the way has its memory back on the general lists.
  EXPECT_EQ(freeBytes(1), MB - 8 * KB);
  std::map<uint32_t, Buffer *> held = heldBuffers(small);
  EXPECT_EQ(static_cast<int>(held.size()) * 16 * KB + freeBytes(0) + MB, 2 * MB);
  EXPECT_EQ(static_cast<int>(owner.givenOffsets.size()), 128 - static_cast<int>(held.size()));
  uint32_t block = n->getMemoryDesc()->offset / MB;
  for (auto &e : held)
    EXPECT_NE(e.first / MB, block) << "a buffer left in the reserve's block";
  EXPECT_EQ(pa->nBytesNonStealable, 8 * KB);
  EXPECT_EQ(OWNER_OBJ->getHoldCount(), 1);
}

TEST_F(StealEngineTest, AReaccessedBlockIsKeptOnPassZeroAndTakenOnPassOne)
{
  std::vector<Buffer *> small = fill(16 * KB);
  // The least recent buffer's block was stolen before and read again.
  Buffer *x = small[0];
  x->reaccessKey = 0xBEEF;
  pa->reaccessSeq[2] = 40;
  pa->history()->record(0xBEEF, 37);

  pa->mutex.acquire();
  Buffer *got = pa->stealEngine(0, 16 * KB, 0, 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->getMemoryLen(), 16 * KB);
  EXPECT_NE(got, x) << "the next buffer is taken instead";
  EXPECT_EQ(got->getInUse(), 0);
  EXPECT_EQ(got->getOnQueue(), Buffer::onNoQueue);
  EXPECT_EQ(x->getOnQueue(), Buffer::onHotQueue);
  EXPECT_EQ(pa->curHotListPages, 4);
  EXPECT_EQ(pa->nStealRefused[OWNER_FUNC], 1);
  EXPECT_EQ(pa->reaccessStats[0].nReaccesses[2], 1);
  EXPECT_EQ(pa->reaccessStats[0].totalDiff[2], 3);
  EXPECT_EQ(pa->reaccessStats[0].stealOrder[0], 2);
  // The buffer found goes back to the free queue for the next search.
  pa->enqueueMostRecent(got, Buffer::onFreeQueue);
  EXPECT_EQ(pa->dequeueLeastRecent(2, Buffer::onFreeQueue), got);

  // Pass 1 looks at the hot queue, and the owner lets the block go now.
  Buffer *again = pa->stealEngine(0, 16 * KB, 0, 1);
  EXPECT_EQ(again, x);
  EXPECT_EQ(x->getOnQueue(), Buffer::onNoQueue);
  EXPECT_EQ(pa->curHotListPages, 0);
  EXPECT_EQ(pa->nStolen[OWNER_FUNC], 2);
  pa->mutex.release();
}

TEST_F(StealEngineTest, AJoinStopsAtABufferItCannotHave)
{
  std::vector<Buffer *> small = fill(16 * KB);
  std::map<uint32_t, Buffer *> held = heldBuffers(small);
  // Pieces 0 and 1 are buddies; 2 and 3 the other half.  The owner keeps
  // piece 1: a join from piece 0 frees only piece 0.
  owner.kept.insert(held[16 * KB]);
  pa->mutex.acquire();
  cxiMemoryDesc_t *d = pa->stealAndJoin(held[0]->getMemoryDesc(), 0, 64 * KB, 1, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->offset, 0u);
  EXPECT_EQ(d->klength, 16);
  EXPECT_EQ(d->bufP.get(), nullptr);
  EXPECT_TRUE(d->inactive.isEmpty());
  EXPECT_EQ(held[16 * KB]->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(held[16 * KB]->getInUse(), 1);
  EXPECT_EQ(pa->nStealRefused[OWNER_FUNC], 1);

  // From piece 2, without the recursion: 2 and 3 join into 32 KB, whose
  // buddy (0 and 1) is not whole, so the join ends there.
  cxiMemoryDesc_t *e = pa->stealAndJoin(held[32 * KB]->getMemoryDesc(), 0, 64 * KB, 1, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset, 32u * KB);
  EXPECT_EQ(e->klength, 32);
  pa->putInactiveDesc(d, 0);
  pa->putInactiveDesc(e, 0);
  pa->mutex.release();
  EXPECT_EQ(freeBytes(0), 48 * KB);
  EXPECT_EQ(owner.givenOffsets, (std::vector<uint32_t>{0, 32 * KB, 48 * KB}));
}

// A caller that gives no owner cannot be asked for its buffer back: while
// it holds the buffer (and a transfer may be running into it) the buffer
// is never taken, whatever the request; the owner's buffers still serve.
TEST_F(StealEngineTest, AHeldBufferWithoutOwnerIsNeverTakenFromItsHolder)
{
  std::vector<Buffer *> ownerless;
  for (int i = 0; i < 2 * MB / (16 * KB); i++)
  {
    Buffer *b = pa->newBuffer(16 * KB, btData, OWNER_FUNC, i % 2 == 0 ? nullptr : OWNER_OBJ, 0, 1);
    ASSERT_NE(b, nullptr) << i;
    if (i % 2 == 0)
      ownerless.push_back(b);
  }
  ASSERT_EQ(freeBytes(0), 0);
  pa->startIO(ownerless[0]);
  std::set<uint32_t> theirs;
  for (Buffer *b : ownerless)
    theirs.insert(b->getMemoryDesc()->offset);

  struct Case
  {
    const char *what;
    int bytes;
    uint32_t type;
    int stealIdx;
    CacheObj *ownerP;
    int maxPasses;
    bool served;  // from the owner's buffers
  } cases[] = {
      // A whole primary block for the reserve: every block has buffers
      // without owner in it.
      {"a non-stealable sector", 512, btDiskDesc, 0, nullptr, 3, false},
      {"a sector that may fall back", 512, btDiskDesc, 1, nullptr, 6, true},
      {"an owner's block", 16 * KB, btData, OWNER_FUNC, OWNER_OBJ, 1, true},
      {"a block without owner", 16 * KB, btData, OWNER_FUNC, nullptr, 1, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Buffer *got = pa->newBuffer(c.bytes, c.type, c.stealIdx, c.ownerP, 0, c.maxPasses);
    EXPECT_EQ(got != nullptr, c.served);
    if (got != nullptr)
    {
      EXPECT_EQ(std::count(ownerless.begin(), ownerless.end(), got), 0);
      EXPECT_EQ(theirs.count(got->getMemoryDesc()->offset & ~uint32_t(16 * KB - 1)), 0u);
    }
    for (Buffer *b : ownerless)
    {
      EXPECT_EQ(b->getInUse(), 1);
      EXPECT_EQ(b->getBufferType(), uint32_t(btData));
      EXPECT_EQ(b->getOnQueue(), Buffer::onColdQueue);
      EXPECT_EQ(b->getDataLen(), 16 * KB);
    }
    EXPECT_EQ(ownerless[0]->getIOUseCount(), 1u);
  }
  EXPECT_EQ(pa->nStolen[OWNER_FUNC], 3);
  pa->endIO(ownerless[0]);
}

TEST_F(StealEngineTest, WithoutAHeaderTheMemoryGoesBackAndTheCallerWaits)
{
  // Every header the subpool may give is taken.
  void *only = bufs().spAlloc();
  ASSERT_NE(only, nullptr);
  bufs().spSetLimit(1);
  pa->mutex.acquire();
  Buffer *none = pa->stealEngine(0, 64 * KB, 0, 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(freeBytes(0), 2 * MB);
  pa->mutex.release();

  pa->nWaitsAllQueuesExamined = 0;
  EXPECT_EQ(pa->newBuffer(64 * KB, btData, OWNER_FUNC, OWNER_OBJ, 0, 1), nullptr);
  EXPECT_EQ(pa->nWaitsAllQueuesExamined, 1);
  EXPECT_EQ(freeBytes(0), 2 * MB);
  EXPECT_EQ(freeBytes(1), 0);
  EXPECT_EQ(pa->newBuffer(8 * KB, btMetadata, 0, nullptr, 0, 1), nullptr);
  EXPECT_EQ(freeBytes(0) + freeBytes(1), 2 * MB);

  bufs().spFree(only);
  Buffer *b = pa->newBuffer(64 * KB, btData, OWNER_FUNC, OWNER_OBJ, 0, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(freeBytes(0) + freeBytes(1), 2 * MB - 64 * KB);
}

TEST_F(StealEngineTest, ASplitWaitsForADescriptorWithTheMutexDown)
{
  // Two blocks, two descriptors: a split needs a third.
  descs().spSetLimit(static_cast<int>(descs().inUse));
  int failsBefore = descs().nFailLimit;
  cxiMemoryDesc_t *got = nullptr;
  pthread_t th = startOnTestStack([this, &got] {
    pa->mutex.acquire();
    got = pa->getInactiveDesc(2, 0);
    EXPECT_TRUE(pa->mutex.isLockedByCaller());
    pa->mutex.release();
  });
  ASSERT_TRUE(eventually([&] { return descs().nFailLimit > failsBefore; }));
  // The waiter does not hold the mutex while it waits.
  pa->mutex.acquire();
  EXPECT_EQ(got, nullptr);
  descs().spSetLimit(0);
  pa->mutex.release();
  pthread_join(th, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->klength, 16);
  EXPECT_EQ(freeBytes(0), 2 * MB - 16 * KB);
}

TEST_F(StealEngineTest, TheHelperStartsWithTheFirstRequestEvenWhenNothingIsSearched)
{
  EXPECT_EQ(pa->newBuffer(4 * KB, btData, OWNER_FUNC, OWNER_OBJ, 0, -1), nullptr);
  ASSERT_EQ(startedThreads.size(), 1u);
  EXPECT_EQ(startedThreads[0].name, 90);
  EXPECT_EQ(startedThreads[0].body, BufMgrThreadBody);
  EXPECT_NE(startedThreads[0].parm, nullptr);
  EXPECT_NE(pa->helperThreadP.get(), nullptr);
  EXPECT_EQ(pa->newBuffer(4 * KB, btData, OWNER_FUNC, OWNER_OBJ, 0, -1), nullptr);
  EXPECT_EQ(startedThreads.size(), 1u);

  // A one-round adjustment thread is not kept; the helper must start.
  EXPECT_EQ(newHelperThread(0), fakeThreadP);
  EXPECT_EQ(startedThreads.back().name, 236);
  EXPECT_EQ(startedThreads.back().parm, nullptr);
  fakeThreadP = nullptr;
  EXPECT_EQ(newHelperThread(0), nullptr);
  EXPECT_DEATH(newHelperThread(1), "threadP != NULL");
}

// Owners on several threads: each keeps a few buffers, uses one at a time
// and lets the others be taken; the pool is far too small for all they ask.
struct SharedOwners
{
  std::mutex m;
  struct Use
  {
    int thread;
    bool busy;  // in use by its thread now
  };
  // A header taken from one thread may come back to another.
  std::map<Buffer *, Use> owned;
  int given = 0;
};
SharedOwners *shared = nullptr;
const int SHARED_FUNC = 5;

int sharedRoutine(Buffer *bufP, CacheObj *, int, int, unsigned short *)
{
  {
    std::lock_guard<std::mutex> g(shared->m);
    auto it = shared->owned.find(bufP);
    if (it == shared->owned.end() || it->second.busy)
      return 54;
    shared->owned.erase(it);
    shared->given++;
  }
  PagePoolP->release(bufP, 0);
  return 0;
}

// Whether thread t still owned bufP; it no longer does.
bool giveUp(SharedOwners &owners, Buffer *bufP, int t)
{
  std::lock_guard<std::mutex> g(owners.m);
  auto it = owners.owned.find(bufP);
  if (it == owners.owned.end() || it->second.thread != t)
    return false;
  owners.owned.erase(it);
  return true;
}

TEST_F(StealEngineTest, OwnersOnManyThreadsLoseNothing)
{
  SharedOwners owners;
  shared = &owners;
  BufferStealingFunctionsArray[SHARED_FUNC] = sharedRoutine;
  const int sizes[] = {4 * KB, 8 * KB, 16 * KB, 64 * KB, 256 * KB};
  std::vector<pthread_t> threads;
  for (int t = 0; t < 4; t++)
    threads.push_back(startOnTestStack([t, &owners, &sizes] {
      std::mt19937 rng(t + 1);
      std::vector<Buffer *> mine;
      for (int i = 0; i < 300; i++)
      {
        Buffer *b;
        if (rng() % 8 == 0)
          b = newBuffer(8 * KB, btMetadata, 0, nullptr, 0, 0);
        else
          b = newBuffer(sizes[rng() % 5], btData, SHARED_FUNC, OWNER_OBJ, 0, 0);
        EXPECT_NE(b, nullptr);
        if (b == nullptr)
          return;
        if (b->getStealFuncIndex() == 0)
        {
          delete b;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(owners.m);
          owners.owned[b] = {t, false};
        }
        mine.push_back(b);
        // Use one of the buffers still ours; give back the oldest ones.
        Buffer *use = mine[rng() % mine.size()];
        bool ours = false;
        {
          std::lock_guard<std::mutex> g(owners.m);
          auto it = owners.owned.find(use);
          if (it != owners.owned.end() && it->second.thread == t)
          {
            it->second.busy = true;
            ours = true;
          }
        }
        if (ours)
        {
          EXPECT_GT(use->getInUse(), 0);
          EXPECT_NE(use->getMemoryDesc(), nullptr);
          std::lock_guard<std::mutex> g(owners.m);
          owners.owned[use].busy = false;
        }
        while (mine.size() > 6)
        {
          Buffer *old = mine.front();
          mine.erase(mine.begin());
          if (giveUp(owners, old, t))
            delete old;
        }
      }
      for (Buffer *b : mine)
      {
        if (giveUp(owners, b, t))
          delete b;
      }
    }));
  for (pthread_t th : threads)
    pthread_join(th, nullptr);
  BufferStealingFunctionsArray[SHARED_FUNC] = nullptr;
  shared = nullptr;

  EXPECT_GT(owners.given, 0);
  EXPECT_TRUE(owners.owned.empty());
  // Every byte is free again, as free memory or free buffers, and every
  // header left is a free buffer's.
  pa->mutex.acquire();
  int freeBufBytes = 0, freeBufs = 0;
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
  {
    for (DLink_t *l = pa->freeSizeQueue[i].getNext(); l != &pa->freeSizeQueue[i]; l = l->getNext())
    {
      freeBufBytes += 4096 << i;
      freeBufs++;
    }
    EXPECT_TRUE(pa->coldSizeQueue[i].isEmpty()) << i;
    EXPECT_TRUE(pa->hotSizeQueue[i].isEmpty()) << i;
  }
  EXPECT_TRUE(pa->noStealQueue.isEmpty());
  pa->mutex.release();
  EXPECT_EQ(freeBytes(0) + freeBytes(1) + freeBufBytes, 2 * MB);
  EXPECT_EQ(static_cast<int>(bufs().inUse), freeBufs);
  EXPECT_EQ(pins, 0);
  EXPECT_EQ(pa->numDataBuffers, 0);
  EXPECT_EQ(pa->nBytesNonStealable, 0);
}

}  // namespace
