// PerfMonEntry: one named performance value of the tables in the shared
// segment (PerfMonTable.h), and the updates its holders make in place.  The
// module builds this too: nothing here may need the C library.
//
//    0 value (8): a 64-bit integer, a 32-bit integer in bytes 0-3, or a double
//    8 name: the stored form of the name's copy in the segment; in a free
//      entry the stored form of the block's next free entry (0 for none)
//   12 type and change counter: bits 31-30 the type, bits 29-0 a counter
//      that is odd exactly while the entry is in use
#ifndef QX_PAGEMGR_PERFMONENTRY_H
#define QX_PAGEMGR_PERFMONENTRY_H

#include <stddef.h>
#include <stdint.h>

enum PerfMonType : uint32_t
{
  perfMonInt64 = 0,
  perfMonInt32 = 1,
  perfMonDouble = 2,
};

constexpr uint32_t PerfMonTypeShift = 30;
constexpr uint32_t PerfMonCounterMask = (1u << PerfMonTypeShift) - 1;

struct PerfMonEntry
{
  union
  {
    int64_t i64;
    int32_t i32;
    double dbl;
    uint8_t bytes[8];
  } value;
  uint32_t link;
  uint32_t typeAndCounter;

  uint32_t type() const { return __atomic_load_n(&typeAndCounter, __ATOMIC_ACQUIRE) >> PerfMonTypeShift; }
  uint32_t counter() const { return __atomic_load_n(&typeAndCounter, __ATOMIC_ACQUIRE) & PerfMonCounterMask; }
  bool inUse() const { return (counter() & 1) != 0; }
};
static_assert(sizeof(PerfMonEntry) == 16);
static_assert(offsetof(PerfMonEntry, value) == 0);
static_assert(offsetof(PerfMonEntry, link) == 8);
static_assert(offsetof(PerfMonEntry, typeAndCounter) == 12);

// The entries of the second table are the same record.
typedef PerfMonEntry MBPerfMonEntry;

// The holders' updates: the module's read and write paths and the daemon
// add to an entry they were handed, without the table's mutex.  Both sides
// add atomically, so neither loses the other's counts; the 64-bit sums need
// no ordering.
inline void perfMonAdd32(PerfMonEntry *e, int32_t n)
{
  if (e != nullptr)
    __atomic_add_fetch(&e->value.i32, n, __ATOMIC_SEQ_CST);
}

inline void perfMonAdd64(PerfMonEntry *e, int64_t n)
{
  if (e != nullptr)
    __atomic_add_fetch(&e->value.i64, n, __ATOMIC_RELAXED);
}

// The value as a 64-bit or 32-bit count (0 for no entry), and its reset.
inline int64_t perfMonGet64(const PerfMonEntry *e)
{
  return e != nullptr ? __atomic_load_n(&e->value.i64, __ATOMIC_RELAXED) : 0;
}

inline int32_t perfMonGet32(const PerfMonEntry *e)
{
  return e != nullptr ? __atomic_load_n(&e->value.i32, __ATOMIC_RELAXED) : 0;
}

inline void perfMonZero(PerfMonEntry *e)
{
  if (e != nullptr)
    __atomic_store_n(&e->value.i64, 0, __ATOMIC_RELAXED);
}

#endif
