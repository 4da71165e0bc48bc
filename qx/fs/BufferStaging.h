// What reading and changing a block share when they stage only part of it
// in a small buffer: the limits and the rounding to sectors and subblocks.
#ifndef QX_FS_BUFFERSTAGING_H
#define QX_FS_BUFFERSTAGING_H

#include <stdint.h>

#include "qx/fs/BufferDesc.h"

namespace bufstaging {

// A directory block is never larger than this.
const int MaxDirBlockSize = 32768;
// A small staging holds at most this many subblocks.
const int SmallSubblocks = 17;
// A buffer staged small is staged small again only when at least this many
// other accesses happened since.
const int64_t SmallGap = 32;

inline int32_t roundDown(int32_t v, int32_t unit)
{
  return v / unit * unit;
}

inline int32_t roundUp(int32_t v, int32_t unit)
{
  return (v + unit - 1) / unit * unit;
}

inline uint64_t accessCount()
{
  return __atomic_load_n(&BuffAccessCount, __ATOMIC_RELAXED);
}

}  // namespace bufstaging

#endif
