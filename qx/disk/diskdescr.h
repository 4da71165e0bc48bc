// The two records near the start of every disk that identify it without
// the file system descriptor, and the daemon's routines that read and
// write them.  Sectors count in the disk's own sector size (512 bytes
// while it is not known).
//
//   sector 0   not used
//   sector 1   DiskDesc, 48 bytes, the rest of the sector zero
//   sector 2   nsd_disk_desc_t, 512 bytes (the disk preparation tool writes
//              it at byte 1024: the same place on 512-byte sectors)
//   sector 7   the preparation tool's volume marker (byte 3584)
//   descAreaSector, nDescAreaSectors sectors (sector 8 on): the disk's
//              replica of the file system descriptor
//   4090..4097 the disk-election sectors
//
// DiskDesc, big-endian:
//    0 u32 magic DiskDescMagic        4 u32 version 1
//    8 u32 descLength 48             12 u32 checksum of the whole sector
//                                            (NoChecksumWord: none)
//   16 DiskUID uid, as the Disk holds it
//   24 u32 writeTime, seconds        28 u32 descAreaSector (low 32 bits)
//   32 u32 nDescAreaSectors          36 12 bytes zero
// nsd_disk_desc_t, big-endian:
//    0 u32 magic NsdDescMagic         4 u32 version 1
//    8 u32 descLength 512            12 u32 checksum over the 512 bytes
//                                            (set by the tool, not checked)
//   16 8 bytes nsdId: host identity, then big-endian seconds
//   24 u32 firstPaxosSector (0 until assigned)
//   28 u32 nPaxosSectors             32 32 bytes zero
//   64 448 bytes text, NUL-terminated: "NSD descriptor for %s created by
//      Kova %s" (a cleared descriptor: bytes 0-63 zero, "... cleared by ...")
#ifndef QX_DISK_DISKDESCR_H
#define QX_DISK_DISKDESCR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"

class Buffer;
class Disk;

const uint32_t DiskDescMagic = 0x70CF9241;
const uint32_t DiskDescVersion = 1;
const int DiskDescSector = 1;
const uint32_t NsdDescMagic = 0xD2938578;
const uint32_t NsdDescVersion = 1;
const int NsdDescSector = 2;
// The error of a sector that holds no valid descriptor.
const Errno E_DESC_INVALID = 48;

struct DiskDesc
{
  Be32 magic;
  Be32 version;
  Be32 descLength;
  Be32 checksum;
  DiskUID uid;
  Be32 writeTime;
  Be32 descAreaSector;
  Be32 nDescAreaSectors;
  uint8_t reserved[12];

  static const int checksumOffset = 12;

  // The descriptor area's start as the Disk keeps it: the stored 32 bits
  // sign-extended.
  int64_t getDescAreaStart() const { return static_cast<int32_t>(descAreaSector.get()); }
};
static_assert(sizeof(DiskDesc) == 48);
static_assert(offsetof(DiskDesc, checksum) == DiskDesc::checksumOffset);
static_assert(offsetof(DiskDesc, uid) == 16);
static_assert(offsetof(DiskDesc, writeTime) == 24);
static_assert(offsetof(DiskDesc, descAreaSector) == 28);
static_assert(offsetof(DiskDesc, nDescAreaSectors) == 32);
static_assert(offsetof(DiskDesc, reserved) == 36);

// The one place that checks and computes a disk descriptor's checksum,
// which covers its whole sector: diskDescSectorChecksumOK of a sector read,
// sealDiskDescSector of a sector to write.
bool diskDescSectorChecksumOK(const char *sectorP, int sectorSize);
void sealDiskDescSector(char *sectorP, int sectorSize);

struct nsd_disk_desc_t
{
  Be32 magic;
  Be32 version;
  Be32 descLength;
  Be32 checksum;
  uint8_t nsdId[8];
  Be32 firstPaxosSector;
  Be32 nPaxosSectors;
  uint8_t reserved[32];
  char text[448];
};
static_assert(sizeof(nsd_disk_desc_t) == 512);
static_assert(offsetof(nsd_disk_desc_t, nsdId) == 16);
static_assert(offsetof(nsd_disk_desc_t, firstPaxosSector) == 24);
static_assert(offsetof(nsd_disk_desc_t, nPaxosSectors) == 28);
static_assert(offsetof(nsd_disk_desc_t, reserved) == 32);
static_assert(offsetof(nsd_disk_desc_t, text) == 64);

// Reads sector 1 and copies a valid disk descriptor, unchanged, to *descP:
// 0; 48 for a wrong magic, version or checksum; 12 without a buffer; the
// I/O error as it is.  bufP: a lent page-pool buffer of at least one
// sector (never freed here), or null for one of the routine's own.
[[nodiscard]] Errno ReadDiskDesc(Disk *diskP, DiskDesc *descP, Buffer *bufP);
// Writes *descP (every field filled by the caller) to sector 1 with the
// current writeTime and a checksum over the whole sector.
[[nodiscard]] Errno WriteDiskDesc(Disk *diskP, const DiskDesc *descP);
// Reads sector 2; with the NSD magic there, writes the sector back
// unchanged and copies it to *descP: 0; 48 for a wrong magic; the error
// of either I/O.
[[nodiscard]] Errno ReadNsdDesc(Disk *diskP, nsd_disk_desc_t *descP);

// Where the routines take their one-sector buffers (type "diskDesc"):
// null when there is none.  Tests replace it.
extern Buffer *(*DiskDescBufferP)(int sectorSize);

// Lets the disk open read the descriptors through these routines.
void DiskDescReadersInit();

#endif
