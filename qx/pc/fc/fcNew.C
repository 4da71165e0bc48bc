#include "qx/pc/fc/fcNew.h"

#include <new>

void *operator new(size_t size, const char *, int, unsigned int)
{
  return ::operator new(size);
}

void *operator new[](size_t size, const char *, int, unsigned int)
{
  return ::operator new[](size);
}

void *operator new(size_t size, const char *, int, const quvRetZeroIndicator &, unsigned int)
{
  return ::operator new(size);
}

void *operator new[](size_t size, const char *, int, const quvRetZeroIndicator &, unsigned int)
{
  return ::operator new[](size);
}

void operator delete(void *p, const char *, int, unsigned int) noexcept
{
  ::operator delete(p);
}

void operator delete[](void *p, const char *, int, unsigned int) noexcept
{
  ::operator delete[](p);
}

void operator delete(void *p, const char *, int, const quvRetZeroIndicator &, unsigned int) noexcept
{
  ::operator delete(p);
}

void operator delete[](void *p, const char *, int, const quvRetZeroIndicator &,
                       unsigned int) noexcept
{
  ::operator delete[](p);
}
