// The descriptor's memory: its records and names in the shared segment,
// and the descriptor I/O buffers made once at daemon start.
#include <limits.h>
#include <stdlib.h>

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
