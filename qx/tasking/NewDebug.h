// The checking allocator of the daemon's own heap: every `new` and
// `delete` of the daemon goes through it.  Each block carries a header and
// a trailer with magic words and the size, fresh payload is filled with
// 0xBB and freed memory with 0xDD, and every live block is kept on a list
// of transient blocks (or, after "setperm", permanent ones), so that
// overruns, double deletes and leaks show.  Damage found ends the daemon.
//
// The global operators are defined in NewDebug.C, which only the daemon's
// programs link (CMake option KOVA_NEW_DEBUG); an AddressSanitizer build
// never replaces them.
//
// Heap block for n bytes (round8 rounds up to a multiple of 8):
//
//   +0   next block in the list     (8)
//   +8   previous block in the list (8)
//   +16  not set                    (8)
//   +24  size n                     (4)
//   +28  header magic 0xAA8BD961    (4)
//   +32  payload, round8(n); the first n bytes filled with 0xBB
//   +32+round8(n)  trailer magic 0xAB7C205F, size n
//
// The pools' blocks have the same fields with 4-byte links; on this
// processor the heap lies anywhere, the links are full pointers and the
// payload keeps the 16-byte alignment `new` must give.
#ifndef QX_TASKING_NEWDEBUG_H
#define QX_TASKING_NEWDEBUG_H

#include <stddef.h>
#include <stdint.h>

#include "qx/pagemgr/pools/MemoryPool.h"

struct HeapBlockHeader
{
  HeapBlockHeader *nextBlockP;
  HeapBlockHeader *prevBlockP;
  uint64_t unused;  // the lister's deferred deletions go through it
  int32_t size;
  uint32_t magic;

  char *payload() { return reinterpret_cast<char *>(this + 1); }
};
static_assert(sizeof(HeapBlockHeader) == 32);
static_assert(offsetof(HeapBlockHeader, size) == 24);
static_assert(offsetof(HeapBlockHeader, magic) == 28);

struct HeapBlockListHead
{
  HeapBlockHeader hdr;
  MemBlockTrailer trailer;
};

// The two lists: permanent blocks, then transient ones.
struct NewDebugLists
{
  HeapBlockListHead permHdr;
  HeapBlockListHead transHdr;
};
extern NewDebugLists NewDebug;

// Heap bytes held by live blocks (overhead included) and bytes requested.
extern long CurrentMallocedBytes;
extern long CurrentPayloadBytes;

void acquireNewDeleteMutex();
void releaseNewDeleteMutex();

// Moves every transient block to the front of the permanent list.
void MarkBlocksPermanent();
// Lists the transient blocks on the debug output.
void ShowUndeletedBlocks();
// Counts the blocks and payload bytes of a list; damage ends the daemon.
void ValidateAllocatedList(HeapBlockHeader *headP, int *nBlocksP, int *nBytesP);
// The debug command's "test newdebug" with its argument text.
void TestNewDebug(const char *args);

// Reports the message (one value) and ends the daemon.
[[noreturn]] void error(const char *format, unsigned long value);

// 1 for the daemon's own constant text, -1 for a kernel address, else 0.
int classifyStringAddr(unsigned long addr);

#endif
