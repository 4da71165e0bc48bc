#include "qx/pc/fc/fcBuffer.h"

#include <string.h>

fcBuffer::fcBuffer(int capacity, AllocFailMode mode)
  : dataP(nullptr), cap(0), borrowed(0), failMode(mode)
{
  if (capacity > 0)
    setCapacity(capacity, Discard);
}

fcBuffer::fcBuffer(void *mem, int size, AllocFailMode mode)
  : dataP(nullptr), cap(0), borrowed(0), failMode(mode)
{
  reset(mem, size);
}

fcBuffer::~fcBuffer()
{
  freeOwned();
}

void fcBuffer::freeOwned()
{
  if (!borrowed && cap > 0)
    fcFree(dataP);
}

void fcBuffer::setCapacity(int size, Disposition d)
{
  if (size < 0)
    size = 0;
  if (size == cap && !borrowed)
    return;
  char *mem = nullptr;
  if (size > 0) {
    mem = static_cast<char *>(fcAlloc("qx/pc/fc/fcbuffer", 138, (size_t)size, failMode));
    if (mem == nullptr) {
      if (d == Keep)
        return;
      size = 0;
    }
  }
  if (d == Keep && mem != nullptr && cap > 0)
    memcpy(mem, dataP, (size_t)(size < cap ? size : cap));
  freeOwned();
  dataP = mem;
  cap = size;
  borrowed = 0;
}

void fcBuffer::ensureCapacity(int size, Disposition d)
{
  if (cap < size)
    setCapacity(size, d);
}

void *fcBuffer::store(const void *src, int n)
{
  if (n <= 0)
    return dataP;
  ensureCapacity(n, Discard);
  if (cap < n)
    return nullptr;
  memmove(dataP, src, (size_t)n);
  return dataP;
}

void fcBuffer::reset()
{
  freeOwned();
  dataP = nullptr;
  cap = 0;
  borrowed = 0;
}

void fcBuffer::reset(void *mem, int size)
{
  reset();
  if (mem != nullptr && size > 0) {
    dataP = static_cast<char *>(mem);
    cap = size;
    borrowed = 1;
  }
}

void fcBuffer::replaceFrom(fcBuffer &other)
{
  if (&other == this)
    return;
  freeOwned();
  dataP = other.dataP;
  cap = other.cap;
  borrowed = other.borrowed;
  other.dataP = nullptr;
  other.cap = 0;
  other.borrowed = 0;
}
