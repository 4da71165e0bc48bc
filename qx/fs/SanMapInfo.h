// The locked block map a SAN client gets of a file (`_FSMAPINFO`): a
// 64-byte header, then one extent per file block of the range in the
// simple (24 bytes) or the canonical (32 bytes) form.  The map never
// leaves the node: its integers are in the node's byte order.  The caller
// zeroes the buffer first, so every byte not written reads 0.
#ifndef QX_FS_SANMAPINFO_H
#define QX_FS_SANMAPINFO_H

#include <stddef.h>
#include <stdint.h>

// The extent forms.
enum : uint32_t
{
  FS_EXTENT_SIMPLE = 2,
  FS_EXTENT_CANONICAL = 3,
};
// The kinds of a canonical extent.
enum : uint32_t
{
  FS_EXTENT_ALLOCATED = 0,
  FS_EXTENT_HOLE = 1,
  FS_EXTENT_LOOKUP_FAILED = 4,
};
// The map call's flags: allocate the holes of the range; the canonical
// form.  Other bits are ignored.
const uint32_t SAN_MAP_ALLOCATE = 0x4;
const uint32_t SAN_MAP_CANONICAL = 0x10;

struct FSMAPINFO_HEADER
{
  int64_t fileSize;
  int64_t allocSize;
  uint32_t mapLen;  // 64 + count * extent size
  int32_t result;   // the call's final result
  uint32_t extentCount;
  uint32_t extentForm;
  int64_t firstOffset;  // first block * block size
  int64_t bytes;        // the sum of the extents' lengths
  uint8_t zero[16];
};
static_assert(sizeof(FSMAPINFO_HEADER) == 64);
static_assert(offsetof(FSMAPINFO_HEADER, allocSize) == 8 && offsetof(FSMAPINFO_HEADER, mapLen) == 16 &&
              offsetof(FSMAPINFO_HEADER, result) == 20 && offsetof(FSMAPINFO_HEADER, extentCount) == 24 &&
              offsetof(FSMAPINFO_HEADER, extentForm) == 28 && offsetof(FSMAPINFO_HEADER, firstOffset) == 32 &&
              offsetof(FSMAPINFO_HEADER, bytes) == 40 && offsetof(FSMAPINFO_HEADER, zero) == 48);

struct FSEXTENT_SIMPLE
{
  int64_t diskIndex;  // the first replica's disk number - 1
  uint64_t sector;    // of the first replica on that disk
  int64_t length512;  // in 512-byte units
};
static_assert(sizeof(FSEXTENT_SIMPLE) == 24);
static_assert(offsetof(FSEXTENT_SIMPLE, sector) == 8 && offsetof(FSEXTENT_SIMPLE, length512) == 16);

struct FSEXTENT_CANONICAL
{
  int64_t fileOffset;
  int64_t diskByte;  // sector size * sector of the first replica
  int64_t length;    // in bytes
  int32_t diskIndex;
  uint32_t kind;
};
static_assert(sizeof(FSEXTENT_CANONICAL) == 32);
static_assert(offsetof(FSEXTENT_CANONICAL, diskByte) == 8 && offsetof(FSEXTENT_CANONICAL, length) == 16 &&
              offsetof(FSEXTENT_CANONICAL, diskIndex) == 24 && offsetof(FSEXTENT_CANONICAL, kind) == 28);

// The extent size of a form, 0 for none.
constexpr uint32_t sanExtentSize(uint32_t form)
{
  return form == FS_EXTENT_SIMPLE      ? sizeof(FSEXTENT_SIMPLE)
         : form == FS_EXTENT_CANONICAL ? sizeof(FSEXTENT_CANONICAL)
                                       : 0;
}

// The buffer's room past the header that a map may not use (the request
// keeps 96 bytes: the header and one simple extent's worth).
const uint32_t SAN_MAP_RESERVED_BYTES = 96;

#endif
