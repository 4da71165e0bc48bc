// Pointers kept in shared records.  Records that the daemon shares with
// the module and the tools hold their pointers in 4-byte words:
//
//   KPtr<T>  an object in the shared segment, in kernel form: 0, or the
//            object's kernel address (0xC0000000 and above).  The daemon
//            converts by the fixed offset of the window on every store and
//            every load, with the range checks below; in the module the
//            kernel address is the pointer itself.
//   DPtr<T>  a plain daemon address.  Everything whose address goes into
//            such a word lives below 4 GB (the daemon's address map), which
//            debug builds check at every store.
//
// Both are one 4-byte word with no constructor, so a record made of them
// keeps the size its format gives and can be laid over segment memory.
// Built into the module as well: nothing here may need the C library.
#ifndef QX_TASKING_KPTR_H
#define QX_TASKING_KPTR_H

#include <stdint.h>

#include <type_traits>

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kaddr.h"
#else
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/linux/kxWindow.h"
#endif

// The lowest kernel address: every kernel-form value is 0 or at least this.
constexpr uint32_t KERNEL_BASE_ADDR = 0xC0000000u;

#ifdef KOVA_KERNEL
typedef uint32_t kxKernAddr_t;
#define KPTR_CHECK(expr, text)                    \
  do                                             \
  {                                              \
    if (!(expr))                                 \
      kAssertFailed("qx/tasking/KPtr", __LINE__, text); \
  } while (0)
#else
#define KPTR_CHECK(expr, text) LOGASSERT_TEXT(expr, text)
#endif

// An address for a 4-byte field.  Debug builds of the daemon and every
// build of the module check the 4 GB rule.
inline uint32_t addr32(const void *q)
{
#ifdef KOVA_KERNEL
  return kAddr(q);
#else
  uintptr_t a = reinterpret_cast<uintptr_t>(q);
#ifndef NDEBUG
  LOGASSERT_TEXT(a <= 0xFFFFFFFFu, "(UIntPtr)(q) <= 0xFFFFFFFF");
#endif
  return static_cast<uint32_t>(a);
#endif
}

// The low word of an address, for words that only show an address (trace
// records, a caller's address in an error-log request): never converted
// back into a pointer, so nothing is checked.
inline uint32_t addrLowWord(const void *q)
{
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(q));
}

inline void checkKernelForm(kxKernAddr_t p)
{
  KPTR_CHECK(p >= KERNEL_BASE_ADDR || p == 0, "(p >= (void *)0xC0000000) || (p == 0)");
}

// Pointer -> stored form.  Null stays 0; in the daemon anything else must
// lie in the window.
inline kxKernAddr_t toKernelForm(const void *q)
{
#ifdef KOVA_KERNEL
  kxKernAddr_t p = kAddr(q);
#else
  uintptr_t a = reinterpret_cast<uintptr_t>(q);
  LOGASSERT_TEXT(a == 0 || (a >= SharedSegmentSwizzledBase && a <= SharedSegmentSwizzledMax),
                 "(q == 0) || (((char *)(q) >= SharedSegmentSwizzledBase) && "
                 "((char *)(q) <= SharedSegmentSwizzledMax))");
  kxKernAddr_t p = a == 0 ? 0 : addr32(q) - SharedSegmentOffset;
#endif
  checkKernelForm(p);
  return p;
}

// Stored form -> pointer.  0 stays null.
inline void *fromKernelForm(kxKernAddr_t p)
{
  checkKernelForm(p);
  if (p == 0)
    return nullptr;
#ifdef KOVA_KERNEL
  return kPtr<void>(p);
#else
  return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(p + SharedSegmentOffset)));
#endif
}

template <class T>
class KPtr
{
 public:
  KPtr &operator=(T *q)
  {
    p = toKernelForm(q);
    return *this;
  }
  KPtr &operator=(decltype(nullptr))
  {
    p = 0;
    return *this;
  }

  T *get() const { return static_cast<T *>(fromKernelForm(p)); }
  T *operator->() const
  {
    KPTR_CHECK(p != 0, "p != 0");
    return get();
  }
  std::add_lvalue_reference_t<T> operator*() const { return *operator->(); }

  bool isNull() const { return p == 0; }
  // The word as the module sees it, for kernel calls.
  kxKernAddr_t kernelForm() const { return p; }
  void setKernelForm(kxKernAddr_t v)
  {
    checkKernelForm(v);
    p = v;
  }

  bool operator==(const KPtr &) const = default;

 private:
  kxKernAddr_t p;
};

template <class T>
class DPtr
{
 public:
  DPtr &operator=(T *q)
  {
    a = addr32(q);
    return *this;
  }
  T *get() const { return reinterpret_cast<T *>(static_cast<uintptr_t>(a)); }
  uint32_t addr() const { return a; }

  bool operator==(const DPtr &) const = default;

 private:
  uint32_t a;
};

static_assert(sizeof(KPtr<int>) == 4 && sizeof(DPtr<int>) == 4);
static_assert(std::is_trivial_v<KPtr<int>> && std::is_standard_layout_v<KPtr<int>>);
static_assert(std::is_trivial_v<DPtr<int>> && std::is_standard_layout_v<DPtr<int>>);

#endif
