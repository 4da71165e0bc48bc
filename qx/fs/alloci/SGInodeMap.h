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
class StripeGroupDesc;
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
  // Marks an inode that is to be freed once its file is gone.
  [[nodiscard]] Errno markToBeDeleted(int32_t inodeNum);

  // ---- The layout of a new inode map (AllocMapLayout.C).
  // Bytes of a segment of n inodes (2 bits each), and the inodes a
  // segment of the given bytes holds.
  static int64_t calcBytesPerSegment(int64_t n) { return 40 + 4 * ((n + 15) / 16); }
  static int64_t calcInodesPerSegment(int64_t bytes) { return 16 * ((bytes - 40) / 4); }
  // How many inodes a new file system starts with and how the inode map
  // is cut into regions and segments (written into descP); the inode-file
  // blocks to create in *nInodeBlocksP.  totalBytes: all disks' bytes;
  // maxInodes 0 or less: none asked for; an avgFileSize below 0 stands for
  // 1 MiB.  22, with nothing written, for an average file size of 0
  // without a maximum, no metadata disk, an unknown type or a geometry that
  // divides by zero.
  [[nodiscard]] static Errno layoutIAllocMap(int nNodes, int nDisks, int metaDisks, int64_t totalBytes,
                                             int32_t avgFileSize, int32_t maxInodes, int spfb, int subblockSize,
                                             int inodeSize, int imType, StripeGroupDesc *descP,
                                             int32_t *nInodeBlocksP);
};

#endif
