// Kernel addresses in 4-byte fields: everything the module links through
// such a field lives below 4 GB (pinned memory, the segment).
#ifndef QX_KERNEXT_BASE_KADDR_H
#define QX_KERNEXT_BASE_KADDR_H

#include <stdint.h>

#include "qx/kernext/base/kLogger.h"

template <class T>
inline T *kPtr(uint32_t a)
{
  return reinterpret_cast<T *>(static_cast<uintptr_t>(a));
}

inline uint32_t kAddr(const void *p)
{
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a > 0xFFFFFFFFu)
    kAssertFailed("qx/kernext/base/kaddr", __LINE__, "kernel address below 4 GB");
  return static_cast<uint32_t>(a);
}

#endif
