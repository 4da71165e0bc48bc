// The directory block layout of a file system: the sizes and shifts that
// every reader of a directory block computes with.  Derived from the file
// system descriptor and a number of subblocks per directory block; lives
// in the shared segment.  Fields in this order, all 32-bit signed.
#ifndef QX_FS_DIRLAYOUT_H
#define QX_FS_DIRLAYOUT_H

#include <stdint.h>

// Directory entry forms (deType).
const int32_t DirEntryInodeNum32 = 1;
const int32_t DirEntryInodeNum64 = 2;

struct DirLayout
{
  int32_t sectorSize;    // the disks' atomic write size
  int32_t dirBlockSize;  // bytes, at most 32768
  int32_t nPages;        // 4096-byte pages of a block
  int32_t alignment;     // bytes of an alignment unit: 16 or 32
  int32_t alignMask;     // -alignment
  int32_t alignShift;    // log2(alignment)
  int32_t hashTabType;   // 1: 2-byte hash slots (more than 256 units), 0: 1-byte
  int32_t slotShift;
  int32_t maxOv;         // bound on overflow block numbers
  int32_t deType;        // DirEntryInodeNum32 or DirEntryInodeNum64
};
static_assert(sizeof(DirLayout) == 40);

#endif
