// The header of an on-disk directory block, 32 bytes, big-endian.  Sizes
// and references count alignment units of the file system's DirLayout.
//
//    0 u32 magic DirBlockMagic
//    4 u16 size             block length in alignment units
//    6 u8  blockAlignShift  the alignment shift the block was formatted with
//    7 u8  hashTreeLevel    low 5 bits
//    8 i32 overflowBlockNum next block of the overflow chain, -1 for none
//   12 u16 nEntries         entries in use
//   14 u16 nHashTabEntries  hash-table slots
//   16 u16 hashTabRef       reference of the hash table (end of the entries)
//   18 u16 freeListHead     reference of the first free area, 0 for none
//                           (DirDamagedMark: damaged, see below)
//   20     12 bytes zero
#ifndef QX_FS_DIRBLOCKHEADER_H
#define QX_FS_DIRBLOCKHEADER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"

const uint32_t DirBlockMagic = 0xD14287B3;

// The free-list head of a block that the log replay found damaged beyond
// what the log explains.  No reference reaches it (a block has at most
// 2048 units), so every check of the header refuses the block, on every
// read, until the file system check rebuilds it; everything else in the
// block stays as the replay left it, the entries included.
const uint16_t DirDamagedMark = 0xFFFF;

struct DirBlockHeader
{
  Be32 magic;
  Be16 size;
  uint8_t blockAlignShift;
  uint8_t hashTreeLevel;
  Be32 overflowBlockNum;
  Be16 nEntries;
  Be16 nHashTabEntries;
  Be16 hashTabRef;
  Be16 freeListHead;
  uint8_t reserved[12];
};
static_assert(sizeof(DirBlockHeader) == 32);
static_assert(offsetof(DirBlockHeader, size) == 4);
static_assert(offsetof(DirBlockHeader, overflowBlockNum) == 8);
static_assert(offsetof(DirBlockHeader, nEntries) == 12);
static_assert(offsetof(DirBlockHeader, nHashTabEntries) == 14);
static_assert(offsetof(DirBlockHeader, hashTabRef) == 16);
static_assert(offsetof(DirBlockHeader, freeListHead) == 18);

#endif
