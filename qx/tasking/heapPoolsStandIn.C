// STAND-IN until the shared heap pools exist (see heapPoolsStandIn.h).
#include "qx/tasking/heapPoolsStandIn.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

// Each block starts with this header; a freed block goes on a list of
// blocks of its length, from which a request of that length is served.
struct BlockHead
{
  uint32_t len;  // the payload's length
  uint32_t inSegment;
  BlockHead *nextFree;
};
static_assert(sizeof(BlockHead) == 16);

const uint32_t kPieceBytes = 256 * 1024;
const int kFreeLists = 64;

pthread_mutex_t standInMutex = PTHREAD_MUTEX_INITIALIZER;
char *pieceNext = nullptr;
char *pieceEnd = nullptr;
struct
{
  uint32_t len;
  BlockHead *head;
} freeLists[kFreeLists];
int failAfter = -1;

MemoryPoolStandIn ephemeralPool, unpinnedPool;

// A piece of the segment's window of at least `bytes`.
char *newPiece(uint32_t bytes)
{
  cxiMemoryMapping_t m = {0, 0, (bytes + 1023) / 1024, -1, 0};
  if (kxAllocSharedMemory(&m, 1, 0) != 0 || m.vaddr == 0)
    return nullptr;
  return reinterpret_cast<char *>(static_cast<uintptr_t>(m.vaddr));
}

BlockHead *takeFree(uint32_t len)
{
  for (auto &l : freeLists)
    if (l.len == len && l.head != nullptr)
    {
      BlockHead *b = l.head;
      l.head = b->nextFree;
      return b;
    }
  return nullptr;
}

void putFree(BlockHead *b)
{
  for (auto &l : freeLists)
    if (l.len == b->len || l.len == 0)
    {
      l.len = b->len;
      b->nextFree = l.head;
      l.head = b;
      return;
    }
  // More lengths than lists: the block stays with the segment for good.
}

BlockHead *segmentBlock(uint32_t len)
{
  BlockHead *b = takeFree(len);
  if (b != nullptr)
    return b;
  uint32_t need = sizeof(BlockHead) + len;
  if (pieceNext == nullptr || static_cast<uint32_t>(pieceEnd - pieceNext) < need)
  {
    uint32_t bytes = need > kPieceBytes ? need : kPieceBytes;
    char *p = newPiece(bytes);
    if (p == nullptr)
      return nullptr;
    pieceNext = p;
    pieceEnd = p + (bytes + 1023) / 1024 * 1024;
  }
  b = reinterpret_cast<BlockHead *>(pieceNext);
  pieceNext += need;
  b->len = len;
  b->inSegment = 1;
  return b;
}

}  // namespace

void *MemoryPoolStandIn::shAlloc(int minBytes, MallocDuration, MallocUse, Errno *errP, const char *)
{
  if (minBytes < 0)
    minBytes = 0;
  uint32_t len = (static_cast<uint32_t>(minBytes) + 15) & ~15u;
  pthread_mutex_lock(&standInMutex);
  BlockHead *b = nullptr;
  if (failAfter != 0)
  {
    if (failAfter > 0)
      failAfter--;
    if (SharedSegmentValid)
      b = segmentBlock(len);
    else if ((b = static_cast<BlockHead *>(aligned_alloc(16, sizeof(BlockHead) + len))) != nullptr)
    {
      b->len = len;
      b->inSegment = 0;
    }
  }
  pthread_mutex_unlock(&standInMutex);
  if (b == nullptr)
  {
    if (errP != nullptr)
      *errP = E_NOMEM;
    return nullptr;
  }
  b->nextFree = nullptr;
  memset(b + 1, 0, len);
  if (errP != nullptr)
    *errP = E_OK;
  return b + 1;
}

void MemoryPoolStandIn::shFree(void *p, MallocUse)
{
  if (p == nullptr)
    return;
  BlockHead *b = static_cast<BlockHead *>(p) - 1;
  if (!b->inSegment)
  {
    free(b);
    return;
  }
  pthread_mutex_lock(&standInMutex);
  putFree(b);
  pthread_mutex_unlock(&standInMutex);
}

MemoryPoolStandIn *ephemeralMallocPoolStandIn()
{
  return &ephemeralPool;
}

MemoryPoolStandIn *unpinnedMallocPoolStandIn()
{
  return &unpinnedPool;
}

void heapPoolsStandInFailAfter(int n)
{
  pthread_mutex_lock(&standInMutex);
  failAfter = n;
  pthread_mutex_unlock(&standInMutex);
}
