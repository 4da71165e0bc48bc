// The ring of recently freed or pre-read inodes (InodeDeallocRing.h).
#include "qx/fs/alloci/InodeDeallocRing.h"

#include <new>

#include "qx/tasking/DebugOutput.h"

InodeDeallocRing::~InodeDeallocRing()
{
  delete[] slotsP;
}

Errno InodeDeallocRing::init(int n)
{
  delete[] slotsP;
  slotsP = nullptr;
  capacity = size = oldestIndex = nextIndex = 0;
  if (n <= 0)
    return E_OK;
  slotsP = new (std::nothrow) int32_t[n];
  if (slotsP == nullptr)
    return E_NOMEM;
  for (int i = 0; i < n; i++)
    slotsP[i] = -1;
  capacity = n;
  return E_OK;
}

void InodeDeallocRing::enqueue(int32_t inodeNum)
{
  if (slotsP == nullptr)
    return;
  if (size == 0)
    oldestIndex = nextIndex;
  slotsP[nextIndex] = inodeNum;
  nextIndex = (nextIndex + 1) % capacity;
  if (size < capacity)
    size++;
  else
    oldestIndex = nextIndex;
}

int32_t InodeDeallocRing::dequeue()
{
  if (slotsP == nullptr || size == 0)
    return -1;
  int32_t v = slotsP[oldestIndex];
  slotsP[oldestIndex] = -1;
  oldestIndex = (oldestIndex + 1) % capacity;
  size--;
  return v;
}

void InodeDeallocRing::display(int prefetchThreads) const
{
  dprintf("    size %d oldestIndex %d nextIndex %d prefetchThreads %d\n", size, oldestIndex, nextIndex,
          prefetchThreads);
  for (int i = 0; i < capacity; i++)
    dprintf("%s%d%s", i % 10 == 0 ? "    " : " ", slotsP[i], (i % 10 == 9 || i == capacity - 1) ? "\n" : "");
}
