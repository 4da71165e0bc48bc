// The header of an on-disk indirect block; the block's disk address
// entries follow it directly.  All integers big-endian.
//
//    0 u32 magic IndBlockMagic
//    4 u32 ibGeneration  the inode's generation, as the inode stores it
//    8 u64 ibBlockNum    index of the block within its level
//   16 u32 ibInodeNum    inode number of the file
//   20 u32 checksum word NoChecksumWord when written
//   24     3 bytes zero
//   27 u8  ibLevel       the block's level minus one (0: data pointers)
//   28     16 bytes zero
//   44     address entries (disk address size each), then zero padding
#ifndef QX_FS_FORMAT_INDIRECTBLOCK_H
#define QX_FS_FORMAT_INDIRECTBLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/GenNum.h"

const uint32_t IndBlockMagic = 0x112DF307;

class IndirectBlock
{
 public:
  Be32 magic;
  Be32 ibGeneration;
  Be64U ibBlockNum;
  Be32 ibInodeNum;
  Be32 checksum;
  uint8_t reserved1[3];
  uint8_t ibLevel;
  uint8_t reserved2[16];

  static const int headerLen = 44;

  // The first address entry.
  char *getVar() { return reinterpret_cast<char *>(this) + headerLen; }

  // The checksum word of a block about to be written: indirect blocks are
  // written without a checksum (NoChecksumWord); the read check
  // (ValidateIndirectBlock) takes a computed one as well.
  void seal();

  // Address entries of a block of blockSize bytes (zero padding after).
  static int entriesPerBlock(int blockSize, int daSize) { return (blockSize - headerLen) / daSize; }

  // Makes this blockSize-byte buffer an empty block that names itself:
  // the header (checksum word NoChecksumWord, level byte level - 1), every
  // entry the invalid marker, or the ditto marker when `ditto` is set (a
  // block of a snapshot file), zero padding to the end.  The callers'
  // sizes and levels (1..255, block number below 2^56) are asserted.
  void buildEmpty(int blockSize, int daSize, GenNum gen, uint32_t inodeNum, int64_t blockNum,
                  int level, bool ditto);
};
static_assert(sizeof(IndirectBlock) == IndirectBlock::headerLen);
static_assert(offsetof(IndirectBlock, ibGeneration) == 4);
static_assert(offsetof(IndirectBlock, ibBlockNum) == 8);
static_assert(offsetof(IndirectBlock, ibInodeNum) == 16);
static_assert(offsetof(IndirectBlock, checksum) == 20);
static_assert(offsetof(IndirectBlock, ibLevel) == 27);

#endif
