#include "qx/pagemgr/tests/FakeSegment.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/tests/fakeTransport.h"

std::vector<StartedThread> startedThreads;
namespace {
alignas(Thread) char fakeThreadSpace[sizeof(Thread)];  // below 4 GB: a non-PIE image
}  // namespace
Thread *fakeThreadP = reinterpret_cast<Thread *>(fakeThreadSpace);

namespace {

Thread *recordThread(ThreadName name, ThreadBody body, void *parm, ThreadPoolName)
{
  startedThreads.push_back({name, body, parm});
  return fakeThreadP;
}

constexpr size_t kAreaLen = FakeSegment::kToken + FakeSegment::kTokenArea - FakeSegment::kBase;

// Every test after create() works inside the fixed window, so a window
// that could not be mapped must end the test here, saying what was in the
// way, rather than let it run on into memory it does not own.
[[noreturn]] void refuseToGoOn(void *got)
{
  int err = errno;
  fprintf(stderr, "FakeSegment: the window at %#lx (%zu bytes) could not be mapped: got %p, errno %d\n",
          static_cast<unsigned long>(FakeSegment::kBase), kAreaLen, got, err);
  if (FILE *maps = fopen("/proc/self/maps", "r")) {
    char line[512];
    while (fgets(line, sizeof line, maps)) {
      unsigned long lo = 0, hi = 0;
      if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo < FakeSegment::kBase + kAreaLen && hi > FakeSegment::kBase)
        fprintf(stderr, "FakeSegment: in the way: %s", line);
    }
    fclose(maps);
  }
  abort();
}

}  // namespace

void FakeSegment::create(int discontigBudget, int tokenSize)
{
  void *p = mmap(reinterpret_cast<void *>(kBase), kAreaLen, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != reinterpret_cast<void *>(kBase))
    refuseToGoOn(p);
  mapped = true;
  chunkKB.clear();
  refuseChunks = false;
  nextK = kChunksK;

  // The module's chunks appear at kernel addresses that map onto the chunk
  // area; with no window size the daemon keeps plain addresses.
  SharedSegmentKernelBase = 0xC0000000u;
  SharedSegmentKernelMax = 0xC0000000u + static_cast<uint32_t>(kToken - kBase) - 1;
  SharedSegmentOffset = static_cast<uint32_t>(kBase) - 0xC0000000u;
  SharedSegmentSwizzledSize = 0;

  startedThreads.clear();
  fakeThreadP = reinterpret_cast<Thread *>(fakeThreadSpace);
  PoolThreadStarter = recordThread;
  fakeTransport.reset();
  fakeTransport.handler = [this](const FakeCall &c) -> int {
    if (c.cmd != 83)
      return 0;
    auto *m = reinterpret_cast<cxiMemoryMapping_t *>(static_cast<uintptr_t>(c.w[0]));
    EXPECT_EQ(c.w[1], 1u);  // daemon-addressed piece of the segment
    EXPECT_EQ(c.w[2], 0u);  // recorded in the segment, not the kernel
    EXPECT_EQ(m->vaddr, 0u);
    EXPECT_EQ(m->kvaddr, 0u);
    EXPECT_EQ(m->vindex, -1);
    chunkKB.push_back(m->kBytes);
    if (refuseChunks || nextK + m->kBytes * 1024 > kChunksK + kChunkArea)
      return 12;
    m->kvaddr = nextK;
    nextK += m->kBytes * 1024;
    SharedSeg *s = seg();
    m->vindex = static_cast<int16_t>(s->segMemMapCnt);
    m->vaddr = m->kvaddr + SharedSegmentOffset;
    s->segMemMapping[s->segMemMapCnt++] = *m;
    return 0;
  };
  if (int rc = kxOpenKova(); rc < 0) {
    fprintf(stderr, "FakeSegment: the stand-in device did not open: %d\n", rc);
    abort();
  }

  SharedSeg *s = seg();
  for (cxiMemoryMapping_t &m : s->memMapping)
    setMemoryMappingFree(&m);
  for (cxiMemoryMapping_t &m : s->segMemMapping)
    setMemoryMappingFree(&m);
  s->memMapping[0] = {static_cast<uint32_t>(kBase), 0xC0000000u, 42, 0, 0};
  s->segMemMapCnt = 0;
  SharedSegmentBase = reinterpret_cast<char *>(kBase);
  SharedSegmentValid = 1;
  initSegmentPools(s, discontigBudget, reinterpret_cast<char *>(kToken), tokenSize);
}

void FakeSegment::destroy()
{
  if (!mapped)
    return;
  // Points made in the pools are on the process-wide list.
  for (MemoryPool *poolP : {&ephemeral(), &unpinned(), &tm()})
    if (TriggerPoint *t = poolP->errorInjectorP.get())
    {
      poolP->errorInjectorP = nullptr;
      delete t;
    }
  kxCloseKova();
  fakeTransport.reset();
  PoolThreadStarter = newThread;
  munmap(reinterpret_cast<void *>(kBase), kAreaLen);
  mapped = false;
  SharedSegmentBase = nullptr;
  SharedSegmentValid = 0;
  SharedSegmentKernelBase = SharedSegmentKernelMax = SharedSegmentOffset = 0;
}

std::vector<FreeRun> freeList(MemoryPool &pool)
{
  std::vector<FreeRun> v;
  for (FreeBlockHeader *p = pool.freeListHead.nextFreeP.get(); p != &pool.freeListHead;
       p = p->nextFreeP.get())
    v.push_back({reinterpret_cast<uintptr_t>(p), p->getLen()});
  return v;
}

FreeRun bigBlock(MemoryPool &pool)
{
  FreeBlockHeader *p = pool.bigFreeBlock();
  return p == nullptr ? FreeRun{0, 0} : FreeRun{reinterpret_cast<uintptr_t>(p), p->getLen()};
}

int blockLen(const void *p)
{
  return reinterpret_cast<const BlockDelimiter *>(static_cast<const char *>(p) - 28)->getLen();
}

uintptr_t blockStart(const void *p)
{
  return reinterpret_cast<uintptr_t>(p) - 28;
}

PageAllocator *bareAllocator(FakeSegment &fs, void *space, size_t size)
{
  SharedSeg *segP = fs.seg();
  MemorySubpool &descs = segP->subpools[spMemoryDesc];
  MemorySubpool &bufs = segP->subpools[spBuffer];
  descs.spInit(sizeof(cxiMemoryDesc_t), "cxiMemoryDesc_t", &fs.tm(), muMemoryDesc);
  bufs.spInit(sizeof(Buffer), "Buffer", &fs.tm(), muFsBuffer);
  PageAllocator::DescSubpoolP = &descs;
  PageAllocator::BufferSubpoolP = &bufs;
  PageAllocator::PrimaryDescAllocIndex = 8;
  PageAllocator::PrimaryDescAllocBytes = 1 << 20;
  memset(space, 0, size);
  PageAllocator *pa = reinterpret_cast<PageAllocator *>(space);
  new (&pa->mutex) ThMutex(MutexName(54));
  pa->initDescLists();
  pa->initQueues();
  pa->resetReaccessStats(1);
  return pa;
}

PageAllocator *pooledAllocator(FakeSegment &fs, FakePins &pins, void *space, size_t size,
                               void *historySpace, int histSize, int histBits, int vindex, int64_t poolBytes)
{
  PageAllocator *pa = bareAllocator(fs, space, size);
  Errno err;
  pa->setHistory(new (historySpace) KeyHistory(histSize, histBits, &err));
  pins.install();
  int64_t described = poolBytes;
  EXPECT_EQ(pa->assignDescMemory(1 << 20, 8, vindex, 0, &described), E_OK);
  EXPECT_EQ(described, poolBytes);
  return pa;
}

void dropAllocator(PageAllocator *pa)
{
  pa->history()->~KeyHistory();
  pa->mutex.~ThMutex();
}

void FakePins::install()
{
  // `earlier` is set before the new handler can be called; the handler
  // goes in under the device's lock, as threads may be calling already.
  earlier = fakeTransport.handler;
  fakeTransport.setHandler([this](const FakeCall &c) {
    if (c.cmd == 44)
    {
      *reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(c.w[2])) = ++next;
      held++;
      return 0;
    }
    if (c.cmd == 45)
    {
      held--;
      return 0;
    }
    return earlier ? earlier(c) : 0;
  });
}
