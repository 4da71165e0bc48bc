// The records of the quota files, byte for byte.  A file system with
// quotas keeps one file per enabled quota type; each holds 128-byte
// records, one per user, group or fileset id with limits, usage or
// outstanding share, and record 0, the type's root record, which carries
// the type's defaults.  All integers are big-endian, a 64-bit field as one
// 8-byte unit:
//
//    0 u32 quotaId          8 s64 blockHardLimit   16 s64 blockSoftLimit
//    4 u32 checksum        24 s64 blockUsage       32 s64 blockInDoubt
//   40 s64 inodeHardLimit  48 s64 inodeSoftLimit   56 s64 inodeUsage
//   64 s64 inodeInDoubt    (the inode fields hold a 32-bit value, sign
//                          extended; only the low 32 bits are read)
//   72 u32 blockGraceTime  76 u32 inodeGraceTime   (root record: the
//                          type's grace periods in seconds; others: when
//                          the running grace period ends, 0 none)
//   80 u32 flags           84 u32 entryType        88 40 bytes zero
//
// Block amounts are subblocks of the file system.  The checksum is the sum
// modulo 2^32 of the seed and the other 31 words.  The current form takes
// each word as the big-endian value it holds and is written on format
// versions above 902; the old form takes each word's bytes in reverse
// order and is written on 902 and below.  A reader accepts either form on
// any version, and a record of all zeros.
#ifndef QX_FS_QUOTA_QUOTARECORD_H
#define QX_FS_QUOTA_QUOTARECORD_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// The quota types: the index of every quota table, message and file.
enum QuotaType : int
{
  USRQUOTA = 0,
  GRPQUOTA = 1,
  FILESETQUOTA = 2,
};
const int MAXQUOTAS = 3;
// Fileset quotas exist from this format version on.
const int FilesetQuotaFormatVersion = 902;

// "user.quota", "group.quota", "fileset.quota"; null for another type.
const char *quotaFileName(int type);
// "USRQUOTA", "GRPQUOTA", "FILESETQUOTA"; "INVALID" for another type.
const char *quotaTypeLabel(int type);

const size_t QuotaRecordSize = 128;
const uint32_t QuotaChecksumSeed = 0x5C2BE72D;
// The last format version whose records are written with the old form.
const int QuotaOldChecksumVersion = 902;

// Record flags (16 bits in memory, zero-extended on disk).
const uint32_t QUOTA_FLAG_OFF = 0x1;         // root: enforcement of the type is off
const uint32_t QUOTA_FLAG_MODIFIED = 0x4;    // changed since last written
const uint32_t QUOTA_FLAG_RESERVED = 0x8;    // never set
const uint32_t QUOTA_FLAG_DEFAULT_ON = 0x10; // root: default quotas on

// How the limits of a record came about.
enum QuotaEntryType : uint32_t
{
  RESERVED_ENTRY = 0,
  ROOT_ENTRY_DEFAULT_ON = 1,
  ROOT_ENTRY_DEFAULT_OFF = 2,
  DEFAULT_ENTRY = 4,
  EXPLICIT_ENTRY = 8,
};
// "i", "default on", "default off", "d", "e", "N/A" (16), else "?".
const char *quotaEntryTypeText(uint32_t entryType);

// A record in host order.
struct DiskQuotaInfo
{
  uint32_t quotaId;
  uint32_t checksum;
  int64_t blockHardLimit;
  int64_t blockSoftLimit;
  int64_t blockUsage;
  int64_t blockInDoubt;
  int64_t inodeHardLimit;
  int64_t inodeSoftLimit;
  int64_t inodeUsage;
  int64_t inodeInDoubt;
  uint32_t blockGraceTime;
  uint32_t inodeGraceTime;
  uint32_t flags;
  uint32_t entryType;
  uint32_t reserved[10];
};
static_assert(sizeof(DiskQuotaInfo) == QuotaRecordSize);
static_assert(offsetof(DiskQuotaInfo, checksum) == 4 && offsetof(DiskQuotaInfo, blockHardLimit) == 8);
static_assert(offsetof(DiskQuotaInfo, blockInDoubt) == 32 && offsetof(DiskQuotaInfo, inodeHardLimit) == 40);
static_assert(offsetof(DiskQuotaInfo, inodeInDoubt) == 64 && offsetof(DiskQuotaInfo, blockGraceTime) == 72);
static_assert(offsetof(DiskQuotaInfo, inodeGraceTime) == 76 && offsetof(DiskQuotaInfo, flags) == 80);
static_assert(offsetof(DiskQuotaInfo, entryType) == 84 && offsetof(DiskQuotaInfo, reserved) == 88);

// The 128 bytes of `rec` (its checksum word and reserved words ignored) as
// a file system of `formatVersion` writes them, with the checksum of the
// version's form.
void encodeQuotaRecord(const DiskQuotaInfo &rec, int formatVersion, char *out);

// The check of a record read from a quota file, before anything of it is
// used: 0 when either checksum form matches or all bytes are zero, else
// E_VALIDATE (214) with the record traced.
[[nodiscard]] Errno checkQuotaRecord(const char *disk);
// checkQuotaRecord as the read check of the quota record type (the
// argument unused), and its registration with the block checks.  A quota
// file's blocks are read without a check: each record is checked as it is
// taken from them, so that one damaged record leaves the others readable.
[[nodiscard]] Errno quotaRecordReadCheck(const char *disk, void *argP);
void quotaRecordClassInit();

// The record's fields in host order (no check: see checkQuotaRecord).
DiskQuotaInfo decodeQuotaRecord(const char *disk);

// The checksum of the on-disk bytes in the current or the old form.
uint32_t quotaRecordChecksum(const char *disk, bool currentForm);

// Traces a record at the quota class's lowest level: its id, checksum and
// verdict ("Valid", "Magic" when the word still holds the seed, "Invalid")
// with both sums, its values and flags; with `full` the reserved words.
void traceQuotaRecord(const char *disk, bool full);

#endif
