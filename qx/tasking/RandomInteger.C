#include "qx/tasking/RandomInteger.h"

#include <stdlib.h>

#include "qx/classes/basic/BasicTrace.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/RandomDraw.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Thread.h"

namespace {

const unsigned kHookBatch = 0x30700102;
const int kBatchValues = 1022;
const int kBatchSlot = 1;

StaticThMutex randMutex;

RandomBatch *batchOfCaller()
{
  Thread *thP = Thread::currentThP();
  return thP != nullptr ? reinterpret_cast<RandomBatch *>(thP->getThGbl(kBatchSlot)) : nullptr;
}

void refill(RandomBatch *b)
{
  randMutex.acquire();
  for (int &v : b->values)
    v = static_cast<int>(random());
  randMutex.release();
  b->next = 0;
}

}  // namespace

void RandomInteger::classInit()
{
  randMutex.init(31);
  HiResTime t = HiResTime::now();
  srandom(t.tv_sec ^ (t.tv_nsec >> 15));
  randomDrawP = draw;
  randomBatchP = allocBatch;
}

void RandomInteger::draw(int n, int *out)
{
  randMutex.acquire();
  for (int i = 0; i < n; i++)
    out[i] = static_cast<int>(random());
  randMutex.release();
}

void RandomInteger::initBatch()
{
  Thread *thP = Thread::currentThP();
  LOGASSERT_TEXT(thP != nullptr, "thP != NULL");
  LOGASSERT_TEXT(thP->getThGbl(kBatchSlot) == 0, "thP->getThGbl(1) == __null");
  auto *b = static_cast<RandomBatch *>(malloc(sizeof(RandomBatch)));
  if (b == nullptr)
    return;
  b->count = kBatchValues;
  refill(b);
  thP->setThGbl(kBatchSlot, reinterpret_cast<uintptr_t>(b));
  BASIC_TRACE_S(TRACE_basic, 2, kHookBatch, 2, 250, 1, thP->handle);
}

void RandomInteger::allocBatch(int n, int *out)
{
  RandomBatch *b = batchOfCaller();
  if (b == nullptr)
  {
    draw(n, out);
    return;
  }
  int done = 0;
  do
  {
    int left = b->count - b->next;
    int chunkSize = n - done < left ? n - done : left;
    LOGASSERT_RC(chunkSize > 0, chunkSize, n);
    for (int i = 0; i < chunkSize; i++)
      out[done + i] = b->values[b->next + i];
    b->next += chunkSize;
    done += chunkSize;
    if (b->next >= b->count)
      refill(b);
  } while (done < n);
}

void RandomInteger::terminateBatch()
{
  Thread *thP = Thread::currentThP();
  LOGASSERT_TEXT(thP != nullptr, "thP != NULL");
  free(reinterpret_cast<RandomBatch *>(thP->getThGbl(kBatchSlot)));
  thP->setThGbl(kBatchSlot, 0);
  BASIC_TRACE_S(TRACE_basic, 2, kHookBatch, 2, 250, 0, thP->handle);
}
