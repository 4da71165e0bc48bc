#include "qx/tasking/NewDebug.h"

#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/pagemgr/pools/BlockList.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

template <>
struct BlockLinks<HeapBlockHeader>
{
  static HeapBlockHeader *next(HeapBlockHeader *p) { return p->nextBlockP; }
  static HeapBlockHeader *prev(HeapBlockHeader *p) { return p->prevBlockP; }
  static unsigned long nextStored(HeapBlockHeader *p) { return reinterpret_cast<unsigned long>(p->nextBlockP); }
  static unsigned long prevStored(HeapBlockHeader *p) { return reinterpret_cast<unsigned long>(p->prevBlockP); }
  static void setNext(HeapBlockHeader *p, HeapBlockHeader *q) { p->nextBlockP = q; }
  static void setPrev(HeapBlockHeader *p, HeapBlockHeader *q) { p->prevBlockP = q; }
};

// Constant-initialised: allocations made before main find the lists ready.
NewDebugLists NewDebug = {
  {{&NewDebug.permHdr.hdr, &NewDebug.permHdr.hdr, 0, 0, MEM_BLOCK_HDR_MAGIC}, {MEM_BLOCK_TRAILER_MAGIC, 0}},
  {{&NewDebug.transHdr.hdr, &NewDebug.transHdr.hdr, 0, 0, MEM_BLOCK_HDR_MAGIC}, {MEM_BLOCK_TRAILER_MAGIC, 0}},
};
long CurrentMallocedBytes = 0;
long CurrentPayloadBytes = 0;

namespace {

const unsigned HOOK_NEW = 0x305C3302;
const unsigned HOOK_DELETE = 0x305C3303;
const unsigned HOOK_TRACE_MEMORY = 0x305C3304;
const int kOverhead = static_cast<int>(sizeof(HeapBlockHeader) + sizeof(MemBlockTrailer));
const int kMaxRequest = 0x7FFFFFFF - 64;

// A plain mutex rather than a daemon mutex: it works before the thread
// machinery exists and on threads without a descriptor, and taking it
// never allocates.  Recursive: the report of a damaged list allocates
// while the list is held.
pthread_mutex_t NewDeleteMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The thread that is listing the transient blocks (its kernel thread id),
// or 0; its deletions of listed blocks wait in deferredP until the list
// is done.
int showthread = 0;
HeapBlockHeader *deferredP = nullptr;

bool isShowThread()
{
  int t = __atomic_load_n(&showthread, __ATOMIC_ACQUIRE);
  return t != 0 && t == static_cast<int>(gettid());
}

// Forking while another thread holds the mutex would leave the child's
// heap locked for good.
__attribute__((constructor)) void forkSafety()
{
  pthread_atfork(acquireNewDeleteMutex, releaseNewDeleteMutex, [] {
    pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    NewDeleteMutex = fresh;
  });
}

void unlink(HeapBlockHeader *h)
{
  h->prevBlockP->nextBlockP = h->nextBlockP;
  h->nextBlockP->prevBlockP = h->prevBlockP;
}

void release(HeapBlockHeader *h)
{
  int size = h->size;
  int heapSize = blockRound8(size) + kOverhead;
  __atomic_sub_fetch(&CurrentPayloadBytes, size, __ATOMIC_RELAXED);
  __atomic_sub_fetch(&CurrentMallocedBytes, heapSize, __ATOMIC_RELAXED);
  memset(h, 0xDD, static_cast<size_t>(heapSize));
  free(h);
}

void *newBlock(size_t n)
{
  if (n > static_cast<size_t>(kMaxRequest))
    error("cannot satisfy %lu byte allocation request", n);
  int size = static_cast<int>(n);
  int heapSize = blockRound8(size) + kOverhead;
  auto *h = static_cast<HeapBlockHeader *>(malloc(static_cast<size_t>(heapSize)));
  if (h == nullptr)
    error("cannot satisfy %lu byte allocation request", n);
  h->size = size;
  h->magic = MEM_BLOCK_HDR_MAGIC;
  h->unused = 0;
  memset(h->payload(), 0xBB, n);
  MemBlockTrailer *t = blockTrailer(h);
  t->magic = MEM_BLOCK_TRAILER_MAGIC;
  t->size = size;
  if (isShowThread())
    h->nextBlockP = h->prevBlockP = h;
  else
  {
    acquireNewDeleteMutex();
    HeapBlockHeader *headP = &NewDebug.transHdr.hdr;
    h->nextBlockP = headP->nextBlockP;
    h->prevBlockP = headP;
    headP->nextBlockP->prevBlockP = h;
    headP->nextBlockP = h;
    releaseNewDeleteMutex();
  }
  __atomic_add_fetch(&CurrentPayloadBytes, size, __ATOMIC_RELAXED);
  __atomic_add_fetch(&CurrentMallocedBytes, heapSize, __ATOMIC_RELAXED);
  TRACE_X(TRACE_malloc, 2, HOOK_NEW, "new: %d bytes at 0x%lX", size, reinterpret_cast<unsigned long>(h->payload()));
  return h->payload();
}

void deleteBlock(void *p)
{
  TRACE_X(TRACE_malloc, 2, HOOK_DELETE, "delete: 0x%lX", reinterpret_cast<unsigned long>(p));
  if (p == nullptr)
    return;
  HeapBlockHeader *h = reinterpret_cast<HeapBlockHeader *>(p) - 1;
  if (h->magic != MEM_BLOCK_HDR_MAGIC)
  {
    TraceMemory("block header", h, -32, 88);
    error("attempt to delete an object at 0x%lX whose header has been corrupted", reinterpret_cast<unsigned long>(p));
  }
  MemBlockTrailer *t = blockTrailer(h);
  if (t->magic != MEM_BLOCK_TRAILER_MAGIC)
  {
    TraceMemory("block header", h, -32, 88);
    TraceMemory("block trailer", t, -32, 72);
    error("attempt to delete an object at 0x%lX whose trailer has been corrupted", reinterpret_cast<unsigned long>(p));
  }
  if (isShowThread())
  {
    // The lister holds the mutex; a block on the list leaves it only when
    // the listing is done.
    if (h->nextBlockP != h)
    {
      h->unused = reinterpret_cast<uint64_t>(deferredP);
      deferredP = h;
      return;
    }
  }
  else
  {
    acquireNewDeleteMutex();
    unlink(h);
    releaseNewDeleteMutex();
  }
  release(h);
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
void *operator new(size_t n)
{
  return newBlock(n);
}

void *operator new[](size_t n)
{
  return newBlock(n);
}

void *operator new(size_t n, const std::nothrow_t &) noexcept
{
  return newBlock(n);
}

void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
  return newBlock(n);
}

void operator delete(void *p) noexcept
{
  deleteBlock(p);
}

void operator delete[](void *p) noexcept
{
  deleteBlock(p);
}

void operator delete(void *p, size_t) noexcept
{
  deleteBlock(p);
}

void operator delete[](void *p, size_t) noexcept
{
  deleteBlock(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
  deleteBlock(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
  deleteBlock(p);
}
#endif

void acquireNewDeleteMutex()
{
  pthread_mutex_lock(&NewDeleteMutex);
}

void releaseNewDeleteMutex()
{
  pthread_mutex_unlock(&NewDeleteMutex);
}

void error(const char *format, unsigned long value)
{
  fprintf(stderr, "\nNEW_DELETE_DEBUG: ");
  fprintf(stderr, format, value);
  fprintf(stderr, "\n");
  fflush(stderr);
  LOGASSERT_TEXT(false, "!\"NEW_DELETE_DEBUG\"");
  abort();
}

void TraceMemory(const char *label, const void *p, long offset, int len)
{
  const unsigned char *start = static_cast<const unsigned char *>(p) + offset;
  for (int done = 0; done < len; done += 16)
  {
    const unsigned char *b = start + done;
    unsigned w[4];
    memcpy(w, b, sizeof w);
    char c[16];
    for (int i = 0; i < 16; i++)
      c[i] = isprint(b[i]) ? static_cast<char>(b[i]) : '.';
    TRACE_X(TRACE_malloc, 1, HOOK_TRACE_MEMORY,
            "%s at 0x%lX: %08X %08X %08X %08X :%c%c%c%c %c%c%c%c %c%c%c%c %c%c%c%c:\n", label,
            reinterpret_cast<unsigned long>(b), w[0], w[1], w[2], w[3], c[0], c[1], c[2], c[3], c[4],
            c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
  }
}

void MarkBlocksPermanent()
{
  acquireNewDeleteMutex();
  blockListMarkPermanent(&NewDebug.permHdr.hdr, &NewDebug.transHdr.hdr);
  releaseNewDeleteMutex();
}

void ShowUndeletedBlocks()
{
  dprintf("\nTransient blocks allocated by new and not yet deleted:\n");
  acquireNewDeleteMutex();
  __atomic_store_n(&showthread, static_cast<int>(gettid()), __ATOMIC_RELEASE);
  HeapBlockHeader *headP = &NewDebug.transHdr.hdr;
  for (HeapBlockHeader *h = headP->nextBlockP; h != headP; h = h->nextBlockP)
    dprintf(" %5d bytes at 0x%08lX\n", h->size, reinterpret_cast<unsigned long>(h->payload()));
  __atomic_store_n(&showthread, 0, __ATOMIC_RELEASE);
  while (deferredP != nullptr)
  {
    HeapBlockHeader *h = deferredP;
    deferredP = reinterpret_cast<HeapBlockHeader *>(h->unused);
    unlink(h);
    release(h);
  }
  releaseNewDeleteMutex();
}

void ValidateAllocatedList(HeapBlockHeader *headP, int *nBlocksP, int *nBytesP)
{
  acquireNewDeleteMutex();
  blockListValidate(headP, nBlocksP, nBytesP, 152, 136,
                    "Block 0x%lX has bad prev address 0x%lX (0x%lX) prev 0x%lX\n");
  releaseNewDeleteMutex();
}

int classifyStringAddr(unsigned long addr)
{
  extern const char __executable_start[];
  extern const char etext[];
  // The image's read-only data follows its text.
  unsigned long ro = reinterpret_cast<unsigned long>(etext);
  if (addr >= reinterpret_cast<unsigned long>(__executable_start) && addr < ro + 16777216UL)
    return 1;
  if (addr >= 0xC0000000UL && addr <= 0xFFFFFFFFUL)
    return -1;
  return 0;
}

void TestNewDebug(const char *args)
{
  while (isspace(static_cast<unsigned char>(*args)))
    args++;
  bool validate = strcmp(args, "validate") == 0, quiet = strcmp(args, "quiet") == 0;
  MemoryPool *pools[3] = {};
  const char *names[4] = {"malloc", "mdTemp EMALLOC", "long-duration UMALLOC", "TM MALLOC"};
  if (SharedSegmentValid && SharedSegmentBase != nullptr)
  {
    pools[0] = &shSeg()->ephemeralMallocPool;
    pools[1] = &shSeg()->unpinnedMallocPool;
    pools[2] = &shSeg()->tmMallocPool;
  }
  if (validate || quiet)
  {
    for (int i = 0; i < 4; i++)
    {
      if (i > 0 && pools[i - 1] == nullptr)
        continue;
      int permBlocks, permBytes, transBlocks, transBytes;
      if (i == 0)
      {
        ValidateAllocatedList(&NewDebug.permHdr.hdr, &permBlocks, &permBytes);
        ValidateAllocatedList(&NewDebug.transHdr.hdr, &transBlocks, &transBytes);
      }
      else
      {
        pools[i - 1]->ValidateAllocatedList(0, &permBlocks, &permBytes);
        pools[i - 1]->ValidateAllocatedList(1, &transBlocks, &transBytes);
      }
      if (validate)
      {
        dprintf("No new/delete errors found in %s\n", names[i]);
        dprintf("Total %d bytes in %d permanent blocks\n", permBytes, permBlocks);
        dprintf("Total %d bytes in %d transient blocks\n", transBytes, transBlocks);
      }
    }
  }
  else if (strcmp(args, "setperm") == 0)
  {
    MarkBlocksPermanent();
    for (MemoryPool *p : pools)
      if (p != nullptr)
        p->MarkBlocksPermanent();
  }
  else if (strcmp(args, "showtrans") == 0)
  {
    ShowUndeletedBlocks();
    for (MemoryPool *p : pools)
      if (p != nullptr)
        p->ShowUndeletedBlocks();
  }
  else
    dprintf("Syntax: test newdebug cmd, where cmd can be:\n  ?           Print this text\n"
            "  validate    Check all NEW storage for overwrites\n"
            "  setperm     Mark all current allocations as permanent\n"
            "  showtrans   Display all active non-permanent allocated objects\n");
}
