// The inode map layout of the imap patch forms (DbImapLayout.h).
#include "qx/debug/DbImapLayout.h"

#include <stdint.h>

#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroupDesc.h"

bool newInodeMapLayout(StripeGroupDesc &d, int type)
{
  const int64_t N = d.nInodes;
  const int64_t R = d.imapLayout.nRegions;
  const int64_t S = d.nSegmentsPerIRegion;
  const int64_t bits = SGInodeMap::calcInodesPerSegment(static_cast<int64_t>(d.subblockSize) *
                                                        d.subblocksPerIAllocMapBlock);
  const int64_t perBlock = d.inodeSize > 0 ? static_cast<int64_t>(d.subblockSize) * d.subblocksPerFullBlock /
                                                 d.inodeSize
                                           : 0;
  if (R <= 0 || S <= 0 || bits <= 0 || perBlock <= 0 || perBlock > bits)
    return false;
  int64_t seg = bits;
  int64_t sub = 0;
  if (type == 1)
  {
    int64_t c = (N + R / 2) / R;
    c = c > 31 ? (c < bits ? c : bits) : 32;
    if (c > perBlock)
    {
      c = ((perBlock / 2 + c) / perBlock) * perBlock;
      if (c > bits)
        c -= perBlock;
    }
    else
    {
      // The direction is chosen once: upwards c reaches perBlock at the
      // latest, downwards 1, both divisors, so the walk ends.
      const int64_t step = c <= 128 ? 1 : -1;
      while (c > 1 && c < perBlock && perBlock % c != 0)
        c += step;
      if (c < 32)
        c = 32;
    }
    if (c <= 0 || c > bits)
      return false;
    sub = c;
    seg = (bits / c) * c;
    const int64_t needed = (N + R * S - 1) / (R * S);
    if (needed > bits)
      return false;
    if (seg < needed)
    {
      int64_t c2;
      if (S <= 1)
      {
        c2 = ((needed + perBlock - 1) / perBlock) * perBlock;
        if (c2 > bits)
          c2 = needed;
      }
      else
      {
        c2 = (bits / perBlock) * perBlock;
        if (c2 < needed)
          c2 = bits;
      }
      if (c2 <= 0)
        return false;
      sub = c2;
      seg = (bits / c2) * c2;
      if (seg < needed)
        return false;
    }
  }
  int64_t capacity = seg * R * S;
  if (capacity > 2147483647)
    capacity = 2147483647;
  if (capacity - N < 0 || seg > bits || sub > bits)
    return false;
  d.imapLayout.imType = type;
  d.imapLayout.nBitsPerSegment = static_cast<int32_t>(seg);
  d.imapLayout.nBitsPerSubsegment = static_cast<int32_t>(sub);
  d.imapLayout.nBitsInAllSegments = static_cast<int32_t>(seg * R);
  d.imapLayout.nSubsegBitsPerRow = static_cast<int32_t>(sub * R);
  d.surplusInodes = static_cast<int32_t>(capacity - N);
  d.calcActiveInodesPerISegment();
  return true;
}

