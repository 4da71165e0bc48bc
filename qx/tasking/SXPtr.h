// SXPtr<T>: a pointer kept in a 4-byte word of a record that both the
// daemon and the kernel module read (heap pools, subpools, their blocks).
// The word holds the kernel form when the object lies in the shared
// segment and the plain address otherwise:
//
//   daemon   store: an address in the segment's window becomes its kernel
//                   address, any other (below 4 GB) stays as it is;
//            load:  a kernel address of the segment becomes its window
//                   address, any other word is taken as it stands
//   module   the word is the kernel address itself
//
// One word with no constructor, so records made of it keep their sizes and
// can be laid over segment memory.
#ifndef QX_TASKING_SXPTR_H
#define QX_TASKING_SXPTR_H

#include <stdint.h>

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kaddr.h"
#else
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/synch.h"
#endif

// The stored form of an address, and back.
inline uint32_t sxForm(const void *p)
{
#ifdef KOVA_KERNEL
  return kAddr(p);
#else
  return synchForm(p);
#endif
}

inline void *sxPtr(uint32_t w)
{
#ifdef KOVA_KERNEL
  return kPtr<void>(w);
#else
  return synchPtr(w);
#endif
}

template <class T>
class SXPtr
{
 public:
  SXPtr &operator=(T *q)
  {
    w = q == nullptr ? 0 : sxForm(q);
    return *this;
  }
  SXPtr &operator=(decltype(nullptr))
  {
    w = 0;
    return *this;
  }
  T *get() const { return w == 0 ? nullptr : static_cast<T *>(sxPtr(w)); }
  T *operator->() const
  {
#ifdef KOVA_KERNEL
    if (w == 0)
      kAssertFailed("qx/tasking/SXPtr", __LINE__, "p != 0");
#else
    LOGASSERT_TEXT(w != 0, "p != 0");
#endif
    return get();
  }
  bool isNull() const { return w == 0; }
  bool operator==(T *q) const { return get() == q; }

  // The word as stored.
  uint32_t stored() const { return w; }
  void setStored(uint32_t v) { w = v; }

 private:
  uint32_t w;
};

typedef SXPtr<void> voidSXPtr;

static_assert(sizeof(voidSXPtr) == 4);

#endif
