// The directory check's per-inode entries: one 12-byte DirCheckEntry per
// inode number in a PageArray, held in host byte order.  Inodes with the
// same remainder modulo the number of inode regions R lie together: the
// entry of inode n is element ((n mod R) × nRows + n / R, 0).
#ifndef QX_PFSCK_DOTDOTARRAY_H
#define QX_PFSCK_DOTDOTARRAY_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/pagemgr/PageArray.h"

struct DirCheckEntry
{
  // A directory's parent (-1 unknown or cut off); for other inodes the low
  // half counts the references found (calcLinks), the high half holds the
  // link count read from the inode (links).  Checker threads change the
  // two halves by compare-and-swap of the whole word.
  uint32_t word0;
  // From the least significant bit: dir, inUse, onPath, visited,
  // dotdotOk/log, data, filesetRoot, then 16 bits of generation.
  uint32_t flags;
  int32_t filesetId;

  static const uint32_t Dir = 0x1;
  static const uint32_t InUse = 0x2;
  static const uint32_t OnPath = 0x4;
  static const uint32_t Visited = 0x8;
  static const uint32_t DotDotOk = 0x10;  // a directory's parent names it; for a file: a log file
  static const uint32_t Data = 0x20;
  static const uint32_t FilesetRoot = 0x40;
  static const int GenShift = 7;
  static const uint32_t GenRemoved = 0xFFFE;

  uint16_t calcLinks() const { return static_cast<uint16_t>(__atomic_load_n(&word0, __ATOMIC_RELAXED) & 0xFFFF); }
  uint16_t links() const { return static_cast<uint16_t>(__atomic_load_n(&word0, __ATOMIC_RELAXED) >> 16); }
  // One more reference found; false (nothing changed) at the 16-bit limit.
  bool addCalcLink()
  {
    uint32_t old = __atomic_load_n(&word0, __ATOMIC_RELAXED);
    do
    {
      if ((old & 0xFFFF) == 0xFFFF)
        return false;
    } while (!__atomic_compare_exchange_n(&word0, &old, old + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return true;
  }
  // One reference fewer; false (nothing changed) at 0.
  bool removeCalcLink()
  {
    uint32_t old = __atomic_load_n(&word0, __ATOMIC_RELAXED);
    do
    {
      if ((old & 0xFFFF) == 0)
        return false;
    } while (!__atomic_compare_exchange_n(&word0, &old, old - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return true;
  }
  void setLinks(uint16_t n)
  {
    uint32_t old = __atomic_load_n(&word0, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&word0, &old, (old & 0xFFFF) | (uint32_t{n} << 16), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
    {
    }
  }
  uint16_t gen() const { return static_cast<uint16_t>((flags >> GenShift) & 0xFFFF); }
};
static_assert(sizeof(DirCheckEntry) == 12);
static_assert(offsetof(DirCheckEntry, flags) == 4);
static_assert(offsetof(DirCheckEntry, filesetId) == 8);

class DotDotArray
{
 public:
  // Whole rows of rowLen entries for nElements inodes in a scratch file
  // in dir: 22 (size 0) when the dimensions do not hold, else what the
  // file's creation gives.  *bytesOutP (when given) the file's size.
  [[nodiscard]] Errno init(int rowLen, int64_t nElements, const char *dir, int64_t *bytesOutP, unsigned lockFlag,
                           int64_t windowSize);
  // The position of inode n's entry.
  int64_t positionOf(int64_t n) const;
  // Inode n's entry until putEntry; null when there is none to be had.
  DirCheckEntry *getEntry(int64_t n) { return static_cast<DirCheckEntry *>(pa.getIJthObject(positionOf(n), 0)); }
  void putEntry(int64_t n) { pa.putIJthObject(positionOf(n), 0); }

  PageArray pa;
};

#endif
