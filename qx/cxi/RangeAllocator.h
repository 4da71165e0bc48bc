// First-fit allocation of address ranges inside one fixed area, with
// coalescing on free.  Not thread-safe: callers hold their own lock.
#ifndef QX_CXI_RANGEALLOCATOR_H
#define QX_CXI_RANGEALLOCATOR_H

#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <map>

namespace cxi {

class RangeAllocator
{
 public:
  void init(uintptr_t base, size_t len, size_t align)
  {
    freeRanges.clear();
    used.clear();
    freeRanges[base] = len;
    alignment = align;
    inUse = 0;
  }

  // Start of a range of at least len bytes (rounded to the alignment), or 0.
  uintptr_t alloc(size_t len)
  {
    if (len == 0)
      len = 1;
    // Rounding up must not wrap a length larger than any range.
    if (len > SIZE_MAX - alignment)
      return 0;
    len = (len + alignment - 1) & ~(alignment - 1);
    for (auto it = freeRanges.begin(); it != freeRanges.end(); ++it)
    {
      if (it->second < len)
        continue;
      uintptr_t addr = it->first;
      size_t rest = it->second - len;
      freeRanges.erase(it);
      if (rest)
        freeRanges[addr + len] = rest;
      used[addr] = len;
      inUse += len;
      return addr;
    }
    return 0;
  }

  // Length of the allocated range at addr, or 0 when none starts there.
  size_t lengthAt(uintptr_t addr) const
  {
    auto it = used.find(addr);
    return it == used.end() ? 0 : it->second;
  }

  // Frees the range starting at addr; its length, or 0 when none starts there.
  size_t free(uintptr_t addr)
  {
    auto u = used.find(addr);
    if (u == used.end())
      return 0;
    size_t len = u->second, freed = len;
    used.erase(u);
    inUse -= len;
    auto next = freeRanges.lower_bound(addr);
    if (next != freeRanges.end() && next->first == addr + len)
    {
      len += next->second;
      next = freeRanges.erase(next);
    }
    if (next != freeRanges.begin())
    {
      auto prev = std::prev(next);
      if (prev->first + prev->second == addr)
      {
        prev->second += len;
        return freed;
      }
    }
    freeRanges[addr] = len;
    return freed;
  }

  size_t bytesInUse() const { return inUse; }

 private:
  std::map<uintptr_t, size_t> freeRanges;  // start -> length
  std::map<uintptr_t, size_t> used;
  size_t alignment = 16;
  size_t inUse = 0;
};

}  // namespace cxi

#endif
