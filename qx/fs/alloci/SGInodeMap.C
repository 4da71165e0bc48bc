// Where an inode number lies in the inode allocation map.
#include "qx/fs/alloci/SGInodeMap.h"

#include "qx/stripe/StripeGroupDesc.h"

Errno SGInodeMap::inode2IAllocSeg(int32_t inodeNum, const SGInodeMapLayout &layout, int32_t *regionP,
                                  int32_t *segmentP, int32_t *bitP)
{
  const int64_t R = layout.nRegions;
  const int64_t B = layout.nBitsPerSegment;
  const int64_t S = layout.nBitsPerSubsegment;
  if (inodeNum < 0 || R <= 0 || B <= 0)
    return E_INVAL;
  const int64_t W = R * B;  // the numbers one segment row covers
  const int64_t i = inodeNum;
  const int64_t q = i % W;
  int64_t r = 0;
  int64_t e = 0;
  if (layout.imType == 0)
  {
    r = q % R;
    e = q / R;
  }
  else if (layout.imType == 1)
  {
    if (S <= 0)
      return E_INVAL;
    const int64_t V = R * S;
    r = (q % V) / S;
    e = (q / V) * S + (q % V) % S;
  }
  else
    return E_INVAL;
  // Subsegments that do not divide a segment leave numbers of the last
  // row without a bit.
  if (r >= R || e >= B)
    return E_INVAL;
  *regionP = static_cast<int32_t>(r);
  *segmentP = static_cast<int32_t>(i / W);
  *bitP = static_cast<int32_t>(e);
  return E_OK;
}
