// The order in which the directory inode prefetch reads a directory's
// blocks (see InodePrefetch.h).
#include "qx/classes/basic/BitOps.h"
#include "qx/fs/InodePrefetch.h"

int ipsMissingBlockLevel(int64_t b)
{
  // A missing bucket's names are served by the block it would have been
  // split from: the level of its highest set bit.
  const uint32_t w = static_cast<uint32_t>(b);
  return w == 0 ? 0 : 31 - CNTLZ32(w);
}

int64_t ipsNextDirBlock(int64_t b, int level, int64_t buckets)
{
  if (b >= buckets || b < 0)
    return b + 1;
  // A level beyond the directory's (a damaged header) would send the
  // walk backwards: it counts as the directory's own.
  while (level > 0 && (int64_t{1} << level) > buckets)
    level--;
  if (level <= 0)
    return buckets;
  // The next bucket in hash order: the low `level` bits reversed, counted
  // up by one and reversed back; wrapping round to 0 ends the buckets.
  const uint32_t mask = level >= 32 ? 0xFFFFFFFFu : (1u << level) - 1;
  const uint32_t r = (reverseBits(static_cast<uint32_t>(b), level) + 1) & mask;
  const int64_t next = r == 0 ? 0 : reverseBits(r, level);
  return next == 0 ? buckets : next;
}
