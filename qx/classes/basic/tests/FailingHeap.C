// The test programs' replaced heap (FailingHeap.h).
#include "qx/classes/basic/tests/FailingHeap.h"

#include <stdlib.h>

#include <new>

namespace {

thread_local int failAfter = -1;

void *plainAlloc(size_t n)
{
  void *p = malloc(n == 0 ? 1 : n);
  if (p == nullptr)
    abort();
  return p;
}

void *mayFail(size_t n) noexcept
{
  if (failAfter == 0)
    return nullptr;
  if (failAfter > 0)
    failAfter--;
  return malloc(n == 0 ? 1 : n);
}

}  // namespace

void failHeapAfter(int n)
{
  failAfter = n;
}

void *operator new(size_t n)
{
  return plainAlloc(n);
}

void *operator new[](size_t n)
{
  return plainAlloc(n);
}

void *operator new(size_t n, const std::nothrow_t &) noexcept
{
  return mayFail(n);
}

void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
  return mayFail(n);
}

void operator delete(void *p) noexcept
{
  free(p);
}

void operator delete[](void *p) noexcept
{
  free(p);
}

void operator delete(void *p, size_t) noexcept
{
  free(p);
}

void operator delete[](void *p, size_t) noexcept
{
  free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
  free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
  free(p);
}
