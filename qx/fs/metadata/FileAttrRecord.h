// The file attribute record: the fixed 104-byte summary of an inode that
// the snapshot-restore path hands to inode re-creation and that the
// kernel module and the tools read.  Host byte order, no padding:
//
//    0 ia_recversion (1)   4 ia_reclength (104)   8 ia_resv1
//   12 ia_mode  16 ia_uid  20 ia_gid  24 ia_inode  28 ia_generation
//   32 ia_nlink (u16)  34 ia_flags (u16)  36 ia_resv2[6]
//   60 ia_atime  68 ia_mtime  76 ia_ctime (u32 seconds, u32 nanoseconds)
//   84 ia_devnum  88 ia_hasacl  92 ia_lastmodsnap  96 ia_fileset
//  100 ia_pool (i32)
//
// The record crosses to other programs as bytes: encodeIattr writes it,
// decodeIattr checks it before anything uses a field of it.
#ifndef QX_FS_METADATA_FILEATTRRECORD_H
#define QX_FS_METADATA_FILEATTRRECORD_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct kova_iattr_time
{
  uint32_t tv_sec;
  uint32_t tv_nsec;  // below 10^9
};

struct kova_iattr
{
  uint32_t ia_recversion;
  uint32_t ia_reclength;
  uint32_t ia_resv1;
  uint32_t ia_mode;
  uint32_t ia_uid;
  uint32_t ia_gid;
  uint32_t ia_inode;
  uint32_t ia_generation;  // host order
  uint16_t ia_nlink;
  uint16_t ia_flags;  // IA_*
  uint32_t ia_resv2[6];
  kova_iattr_time ia_atime;
  kova_iattr_time ia_mtime;
  kova_iattr_time ia_ctime;
  uint32_t ia_devnum;  // major * 256 + (minor & 0xFF) of a device, else 0
  uint32_t ia_hasacl;
  uint32_t ia_lastmodsnap;
  uint32_t ia_fileset;
  int32_t ia_pool;  // the data pool's id, -1 for none
};
typedef kova_iattr kova_iattr_t;

static_assert(offsetof(kova_iattr_t, ia_reclength) == 4);
static_assert(offsetof(kova_iattr_t, ia_mode) == 12);
static_assert(offsetof(kova_iattr_t, ia_uid) == 16);
static_assert(offsetof(kova_iattr_t, ia_gid) == 20);
static_assert(offsetof(kova_iattr_t, ia_inode) == 24);
static_assert(offsetof(kova_iattr_t, ia_generation) == 28);
static_assert(offsetof(kova_iattr_t, ia_nlink) == 32);
static_assert(offsetof(kova_iattr_t, ia_flags) == 34);
static_assert(offsetof(kova_iattr_t, ia_resv2) == 36);
static_assert(offsetof(kova_iattr_t, ia_atime) == 60);
static_assert(offsetof(kova_iattr_t, ia_mtime) == 68);
static_assert(offsetof(kova_iattr_t, ia_ctime) == 76);
static_assert(offsetof(kova_iattr_t, ia_devnum) == 84);
static_assert(offsetof(kova_iattr_t, ia_hasacl) == 88);
static_assert(offsetof(kova_iattr_t, ia_lastmodsnap) == 92);
static_assert(offsetof(kova_iattr_t, ia_fileset) == 96);
static_assert(offsetof(kova_iattr_t, ia_pool) == 100);
static_assert(sizeof(kova_iattr_t) == 104);

// Re-creating an inode reads the file's size from the 8 bytes at 44, in
// the first reserved words (host order).
const size_t IATTR_SIZE_OFFSET = offsetof(kova_iattr_t, ia_resv2) + 2 * sizeof(uint32_t);
static_assert(IATTR_SIZE_OFFSET == 44);
int64_t iattrFileSize(const kova_iattr &r);

const uint32_t IATTR_RECVERSION = 1;
const int IATTR_RECLEN = 104;

// ia_flags.
enum : uint16_t
{
  IA_userQuotaFile = 0x0002,
  IA_groupQuotaFile = 0x0004,
  IA_filesetRoot = 0x0010,
  IA_noSnapRestore = 0x0020,
  IA_filesetQuotaFile = 0x0040,
  IA_illPlaced = 0x0100,
  IA_metaReplicated = 0x0200,
  IA_dataReplicated = 0x0400,
  IA_exposed = 0x0800,
  IA_illReplicated = 0x1000,
  IA_unbalanced = 0x2000,
  IA_dataUpdateMiss = 0x4000,
  IA_metaUpdateMiss = 0x8000,
};
const uint16_t IA_allFlags = 0xFF76;

// The record as its 104 bytes; E_INVAL when len is below that.
[[nodiscard]] Errno encodeIattr(const kova_iattr &r, char *bufP, int len);
// The record from bytes another program wrote: E_INVAL for a buffer
// shorter than the record, another version or length, a nanosecond count
// of a second or more, or a flag bit no writer sets; *rP untouched then.
[[nodiscard]] Errno decodeIattr(const char *bufP, int len, kova_iattr *rP);

// Bytes of file block blockNum before the end of a file of fileSize bytes
// whose last block is lastBlock (-1 when empty), with blocks of
// blockBytes: all of them before the last block, the rest in it, none
// after it.  useAllocSize 1: the end is allocSize instead (not below the
// file size).
int eofOffsetOf(int64_t fileSize, int64_t lastBlock, int blockBytes, int64_t blockNum, int64_t allocSize,
                unsigned useAllocSize);

#endif
