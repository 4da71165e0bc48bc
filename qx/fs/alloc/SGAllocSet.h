// The allocation map set of a mounted file system: one map per storage
// pool (at most 8).  So far its address conversions between a disk's
// sectors and (region, subblock within the disk's share of the region) of
// its pool's map; the set itself, its log records' replay and its layout
// of new maps come with the map set.
//
// For disk number d (index d - 1), spb subblocks per full block, sps
// sectors per subblock, n regions of the disk's pool, bpr = the disk's
// allocBitsPerRegion / spb:
//   scattered (blockMapType 0): disk block B = b * n + r
//   clustered (blockMapType 1): disk block B = r * bpr + b
// and subblock g = (sector + alignSectors) / sps.
#ifndef QX_FS_ALLOC_SGALLOCSET_H
#define QX_FS_ALLOC_SGALLOCSET_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/alloc/allocM.h"

class StripeGroup;

class SGAllocSet
{
 public:
  // The first sector of subblock s of region r on disk number d.
  static int64_t allocSubblk2DiskSector(RegionId r, int s, int diskNum, StripeGroup *sgP);
  // The region and subblock of a sector of disk number d; 22 for a disk
  // number or geometry that names nothing.
  [[nodiscard]] static Errno diskSector2AllocSubblk(int64_t sector, int diskNum, StripeGroup *sgP, int *poolIdP,
                                                    RegionId *regionP, int *subblockP);
  // The region count of the disk's pool (0 when the pool has no entry).
  static int32_t poolRegions(StripeGroup *sgP, int diskNum);
};

#endif
