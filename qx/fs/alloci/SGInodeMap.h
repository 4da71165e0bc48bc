// The inode allocation map of a file system: a 2-bit state for every inode
// number, kept in inode allocation segments that are cached lockable
// objects under their own tokens.  Its segments, tokens and log records
// come with the inode allocation map; the block allocation maps and the
// quota-charged entry points name it only through this class.
#ifndef QX_FS_ALLOCI_SGINODEMAP_H
#define QX_FS_ALLOCI_SGINODEMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;
struct SGInodeMapLayout;

class SGInodeMap
{
 public:
  StripeGroup *sgP = nullptr;

  // The region, segment and bit of an inode number in a map of this
  // layout (scattered: consecutive numbers go to the regions in turn;
  // clustered: each region takes runs of nBitsPerSubsegment numbers).  The
  // segment is not bounded here: callers compare it with the map's segment
  // count.  22 for a negative number or a layout that cannot place it (no
  // regions or bits, no subsegment of a clustered map, a number that falls
  // past the last bit of a segment, an unknown type): the layout comes
  // from disk.
  [[nodiscard]] static Errno inode2IAllocSeg(int32_t inodeNum, const SGInodeMapLayout &layout, int32_t *regionP,
                                             int32_t *segmentP, int32_t *bitP);

  // Marks the inode free in its segment.  acceptFree: an inode that is
  // already free is no error; *wasFreeP tells it.  22 when its segment lies
  // beyond the map.
  [[nodiscard]] Errno deallocInode(int32_t inodeNum, int acceptFree, int *wasFreeP);
};

#endif
