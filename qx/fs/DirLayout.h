// The directory block layout of a file system: the sizes and shifts that
// every reader of a directory block computes with.  Derived from the file
// system descriptor and a number of subblocks per directory block; lives
// in the shared segment.  Fields in this order, all 32-bit signed.
#ifndef QX_FS_DIRLAYOUT_H
#define QX_FS_DIRLAYOUT_H

#include <stdint.h>

class StripeGroupDesc;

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

  // From the descriptor's geometry for blocks of `subblocks` subblocks.
  void init(const StripeGroupDesc *descP, int subblocks);
  // One line through dprintf (daemon only).
  void dump(const char *prefix) const;

  // The header rounded to whole units: 32 bytes for both alignments.
  int hdrSize() const { return (alignment + 31) & alignMask; }
  int refToOffset(int ref) const { return ref << alignShift; }
  int offsetToRef(int offset) const { return offset >> alignShift; }
  bool isAligned(int v) const { return (v & (alignment - 1)) == 0; }
  // The readdir position of `slot` in block blockNum (level, maximum
  // level of the directory): hash-tree blocks own nested halves of the
  // offset space, overflow blocks follow above them.
  uint64_t readdirOffset(uint64_t blockNum, int level, int maxLevel, int slot) const;
  // The inverse for a directory of maximum level maxLevel: the level
  // (maxLevel + 1 for an overflow block), the block and the slot of an
  // offset.  Offsets 0 and 1 are block 0 at level 0 with slots -2 and -1,
  // the start of the directory.
  int doff2hlev(uint64_t offset, int maxLevel) const;
  uint64_t doff2block(uint64_t offset, int maxLevel) const;
  int doff2slot(uint64_t offset, int maxLevel) const;
};
static_assert(sizeof(DirLayout) == 40);

#endif
