// The blocks of a file system's ACL data file and what reads and changes
// them in memory: the header of block 0, the records (an 8-byte head, the
// image as stored, zero padding to 16 bytes), the free runs, and the
// arithmetic of ACL indexes.  Nothing here locks or does I/O.
//
// Records tile each block's record area (block 0 from byte 32, the others
// from 0, up to U, the block's data bytes rounded down to 16).  A free run
// of L bytes is L/16 free records whose lengths count down from L to 16,
// so that taking a prefix of the run leaves a valid free record behind.
#ifndef QX_FS_ACL_ACLBLOCK_H
#define QX_FS_ACL_ACLBLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"

struct AclFileHeader
{
  Be32 magic;
  Be32 version;
  Be32 collectedUnits;  // 16-byte units in use at the last collection
  uint8_t zero[20];
};
static_assert(sizeof(AclFileHeader) == 32);
static_assert(offsetof(AclFileHeader, version) == 4 && offsetof(AclFileHeader, collectedUnits) == 8);
static_assert(offsetof(AclFileHeader, zero) == 12);

struct AclRecordHead
{
  Be16 flags;      // aclRecFree, aclRecUnref
  Be16 dataLen;    // the image's bytes; 0 in a free record
  Be32 hashOrLen;  // in use: hashAcl of the image; free: the record's length
};
static_assert(sizeof(AclRecordHead) == 8);
static_assert(offsetof(AclRecordHead, dataLen) == 2 && offsetof(AclRecordHead, hashOrLen) == 4);

const uint32_t aclFileMagic = 0x0AC1DAF1;
const uint32_t aclFileVersion = 1;
const Errno E_ACL_FILE_VERSION = 236;
const uint16_t aclRecFree = 0x8000;
const uint16_t aclRecUnref = 0x4000;
const uint32_t aclUnit = 16;
const uint32_t aclAlignMask = 15;
const uint32_t aclMaxDataLen = 15360;
const uint32_t aclMaxRecordLen = (aclMaxDataLen + 23) & ~aclAlignMask;
// The largest index position: 32-bit indexes of 16-byte units.
const uint64_t aclFileLimit = uint64_t(1) << 36;

// The length of a record in use for an image of dataLen bytes.
inline uint32_t aclRecordLengthFor(uint32_t dataLen)
{
  return (dataLen + 23) & ~aclAlignMask;
}
// The record at offset off of a block's data.
inline AclRecordHead *aclRecordAt(char *dataP, uint32_t off)
{
  return reinterpret_cast<AclRecordHead *>(dataP + off);
}
inline const AclRecordHead *aclRecordAt(const char *dataP, uint32_t off)
{
  return reinterpret_cast<const AclRecordHead *>(dataP + off);
}
// The length of the record at the head: its own length when free.
uint32_t aclRecordLength(const AclRecordHead *headP);

// Where the record area of a block starts and ends (U).
inline uint32_t aclAreaStart(int64_t block)
{
  return block == 0 ? static_cast<uint32_t>(sizeof(AclFileHeader)) : 0;
}
inline uint32_t aclUsableBytes(uint32_t blockBytes)
{
  return blockBytes & ~aclAlignMask;
}

// The index of offset off of block; the block and offset of an index.
// 22 for a position not on a 16-byte boundary, on index 0, or beyond a
// file of 2^36 bytes.
[[nodiscard]] Errno aclIndexOf(int64_t block, uint32_t off, uint32_t blockBytes, uint32_t *indexP);
void aclIndexToBlock(uint32_t index, uint32_t blockBytes, int64_t *blockP, uint32_t *offP);

// Block 0 of a new file: the header and one formatted free run over the
// record area (blockBytes more than the header).
void aclFormatBlock0(char *dataP, uint32_t blockBytes);
// The header of block 0 read at mount: 214 a wrong magic, 236 a wrong
// version; the collected count.
[[nodiscard]] Errno aclCheckHeader(const char *dataP, uint32_t blockBytes, uint32_t *collectedP);

// The check of one block of the file, read or about to be written: every
// record lies inside the record area, is a positive multiple of 16 long,
// an image no longer than 15360 bytes, a free record with no image; and
// block 0 has its header.  0 or 214.
[[nodiscard]] Errno aclCheckBlock(const char *dataP, int64_t block, uint32_t blockBytes);

// The record of an index: in use, its image within the record area and
// its hash right.  The image and its length; 214 for anything else.
[[nodiscard]] Errno aclCheckRecord(const char *dataP, int64_t block, uint32_t off, uint32_t blockBytes,
                                   const char **imageP, uint32_t *lenP, bool *unrefP);

// Formats the free space of a block (checked).  Fresh: one run over the
// whole record area.  Otherwise adjacent free records are merged into
// runs and every unit of each run restated.  The largest run in
// *largestP (0 when none); 214 for a block whose records do not tile.
[[nodiscard]] Errno aclInitFreeSpace(char *dataP, int64_t block, uint32_t blockBytes, bool fresh,
                                     uint32_t *largestP);

// What a walk of a block finds for a store of an image: the smallest free
// record of at least need bytes (the first of equals; -1 when none), the
// largest free record, and a record in use holding the same image (-1
// when none).
struct AclBlockScan
{
  int64_t candidate = -1;
  uint32_t candidateLen = 0;
  uint32_t largestFree = 0;
  int64_t existing = -1;
};
[[nodiscard]] Errno aclScanBlock(const char *dataP, int64_t block, uint32_t blockBytes, const char *imageP,
                                 uint32_t len, uint32_t hash, AclBlockScan *scanP);

// Writes the record of the image (hash of its stored form) at the free
// record at off of length freeLen >= the record's length; the rest of the
// run stays a valid free record.  *reformattedP when the block's free
// runs had to be restated first (a run freed only at its head).
[[nodiscard]] Errno aclPlaceRecord(char *dataP, int64_t block, uint32_t blockBytes, uint32_t off, uint32_t freeLen,
                                   const char *imageP, uint32_t len, uint32_t hash, bool *reformattedP);

// Turns the record in use at off (checked block) into a free record of
// its own length: a head only, until aclInitFreeSpace restates the run.
void aclFreeRecord(char *dataP, uint32_t off);
// Sets the unreferenced mark of every record in use of a
// checked block; the number of records changed.
uint32_t aclMarkAllUnref(char *dataP, int64_t block, uint32_t blockBytes);

#endif
