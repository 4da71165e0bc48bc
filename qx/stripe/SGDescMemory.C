// The descriptor's memory: its records and names in the shared segment,
// and the descriptor I/O buffers made once at daemon start.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/unpinnedAlloc.h"

StaticThMutex StripeGroupDesc::DescIoMutex;
Buffer *StripeGroupDesc::DescIoBufferP = nullptr;
StaticThMutex StripeGroupDesc::errIoMutex;
Buffer *StripeGroupDesc::errIoBufferP = nullptr;

namespace {
// Names of the two mutexes.
const int DescIoMutexName = 105;  // "SG Descriptor I/O mutex"
const int ErrIoMutexName = 177;   // "EioErr Disk Desc I/O mutex"
const int ErrIoBufferBytes = 4096;
// Never stolen; one round of the pool's search, then the start fails
// rather than waiting for memory that may never come.
const int NotStealable = 0;
const int OneRound = 1;
}  // namespace

Errno StripeGroupDesc::init()
{
  DescIoMutex.init(DescIoMutexName);
  errIoMutex.init(ErrIoMutexName);
  if (PagePoolP == nullptr)
    return E_NOMEM;
  DescIoBufferP = PagePoolP->newBuffer(maxSGDescIOBufSize, btSgDesc, NotStealable, nullptr, 0, OneRound);
  if (DescIoBufferP == nullptr)
    return E_NOMEM;
  errIoBufferP = PagePoolP->newBuffer(ErrIoBufferBytes, btDiskDesc, NotStealable, nullptr, 0, OneRound);
  if (errIoBufferP == nullptr)
    return E_NOMEM;
  return E_OK;
}

void *sgSharedAlloc(size_t len)
{
  if (len > static_cast<size_t>(INT_MAX))
    return nullptr;
  return unpinnedAlloc(len, "SGDesc");
}

void sgSharedFree(void *p)
{
  unpinnedFree(p);
}

namespace {

// The descriptor's names and snapshot tables live as long as the
// descriptor refers to them: long-lived blocks of the unpinned pool (the C
// heap while no segment is mapped).
void *sharedBlock(size_t len, const char *label)
{
  if (len == 0 || len > static_cast<size_t>(INT_MAX))
    return nullptr;
  if (SharedSeg *segP = shSeg())
    return segP->unpinnedMallocPool.shAlloc(static_cast<int>(len), mdLong, muGeneral, nullptr, label);
  return malloc(len);
}

void freeSharedBlock(void *p)
{
  if (p == nullptr)
    return;
  if (SharedSeg *segP = shSeg())
    segP->unpinnedMallocPool.shFree(p, muGeneral);
  else
    free(p);
}

}  // namespace

char *StripeGroupDesc::allocSharedName(const char *s, int len)
{
  if (s != nullptr)
  {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(sharedBlock(n, "SGData Name"));
    if (p != nullptr)
      memcpy(p, s, n);
    return p;
  }
  if (len <= 0)
    return nullptr;
  return static_cast<char *>(sharedBlock(static_cast<size_t>(len), "SGData Name"));
}

void StripeGroupDesc::freeSharedName(char *p)
{
  freeSharedBlock(p);
}

SGSnapData *StripeGroupDesc::allocSnapData(int n)
{
  if (n <= 0 || n > MaxSGSnapItems)
    return nullptr;
  return static_cast<SGSnapData *>(sharedBlock(static_cast<size_t>(n) * sizeof(SGSnapData), "SGSnapData array"));
}

void StripeGroupDesc::freeSnapData(SGSnapData *p)
{
  freeSharedBlock(p);
}
