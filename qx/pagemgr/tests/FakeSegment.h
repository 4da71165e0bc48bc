// A segment's root record with its heap pools, laid out in plain memory
// below 4 GB at fixed addresses (which AddressSanitizer leaves to the
// program), with the kernel calls answered by a stand-in for the module:
//
//   0x68000000  the root record (SharedSeg)
//   0x68100000  64 MB: the chunks the "module" hands the discontiguous
//               source, at kernel addresses from 0xC0100000
//   0x6C100000  16 MB: the token memory of the contiguous source
//
// No window is set up, so the pools store plain addresses and their mutexes
// are served in the process; the stored kernel form is checked by the
// tests of the real window (SharedSegment_test).
#ifndef QX_PAGEMGR_TESTS_FAKESEGMENT_H
#define QX_PAGEMGR_TESTS_FAKESEGMENT_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/fakeTransport.h"

struct FreeRun
{
  uintptr_t addr;
  int len;
  bool operator==(const FreeRun &o) const { return addr == o.addr && len == o.len; }
};

class FakeSegment
{
 public:
  static constexpr uintptr_t kBase = 0x68000000u;
  static constexpr uintptr_t kChunks = 0x68100000u;
  static constexpr uint32_t kChunksK = 0xC0100000u;
  static constexpr size_t kChunkArea = 64u << 20;
  static constexpr uintptr_t kToken = 0x6C100000u;
  static constexpr size_t kTokenArea = 16u << 20;

  // Maps the memory, opens the stand-in device and lays the pools out as
  // start-up does.
  void create(int discontigBudget = 16 << 20, int tokenSize = 16 << 20);
  // Deletes the pools' trigger points, unmaps everything and forgets the
  // segment.
  void destroy();

  SharedSeg *seg() const { return reinterpret_cast<SharedSeg *>(kBase); }
  MemoryPool &ephemeral() const { return seg()->ephemeralMallocPool; }
  MemoryPool &unpinned() const { return seg()->unpinnedMallocPool; }
  MemoryPool &tm() const { return seg()->tmMallocPool; }

  // Chunk requests the module saw (KB), and whether it refuses them.
  std::vector<uint32_t> chunkKB;
  bool refuseChunks = false;

 private:
  uint32_t nextK = kChunksK;
  bool mapped = false;
};

// Threads the pool started while a fake segment was up (none run: the
// starter only records them and hands out a stand-in descriptor).
struct StartedThread
{
  ThreadName name;
  ThreadBody body;
  void *parm;
};
extern std::vector<StartedThread> startedThreads;
// What the starter returns; null makes it fail.
extern Thread *fakeThreadP;

// A pool's free list from its head, and its big free block (0, 0 when none).
std::vector<FreeRun> freeList(MemoryPool &pool);
FreeRun bigBlock(MemoryPool &pool);
// The length of the block whose payload is p, and its start.
int blockLen(const void *p);
uintptr_t blockStart(const void *p);

class PageAllocator;
// A page allocator laid over `space` (zeroed first), as far as the buffer
// tests need it: the descriptor and buffer subpools in the token pool,
// 1 MB primary blocks, its mutex, descriptor lists, queues and re-access
// statistics.  No history and no pool memory yet.
PageAllocator *bareAllocator(FakeSegment &fs, void *space, size_t size);

struct FakePins;
// bareAllocator with what the buffer tests add to it: a re-access history
// of histSize entries (histBits of hash) built in historySpace (below
// 4 GB), the host's pins installed, and poolBytes (2 MB) of pool memory
// described in 1 MB blocks of mapping `vindex`.  dropAllocator undoes what
// the two built.
PageAllocator *pooledAllocator(FakeSegment &fs, FakePins &pins, void *space, size_t size,
                               void *historySpace, int histSize, int histBits, int vindex,
                               int64_t poolBytes = 2 << 20);
void dropAllocator(PageAllocator *pa);

// The host's pins of kernel I/O buffers: 44 hands out a number, 45 lets
// one go, and `held` counts them; other calls go to the handler that was
// in place when install() ran.
struct FakePins
{
  uint32_t next = 0;
  int held = 0;
  std::function<int(const FakeCall &)> earlier;
  void install();
};

#endif
