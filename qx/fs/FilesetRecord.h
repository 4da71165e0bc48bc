// The records of the fileset metadata file, byte for byte.  All integers
// are big-endian.  The file is an array of 1 KB slots:
//
//   bytes 0-511      header: magic, version 1, recordLen (<= 12), nFilesets
//   bytes 512-1023   recovery list: magic, version 1, length 0, checksum,
//                    125 words of 0xFFFFFFFF (written once, never changed)
//   bytes 1024-5119  slots 1-4, zero
//   5120 + 1024*N    record N (slot N + 5): a fileset or a snapshot item
//
// A block of R slots: block 0 holds records 0 to R-6, block k >= 1 records
// R*k-5 to R*k+R-6.  Record numbers double as fileset ids and stay below
// 1000.
//
// Every record starts with the common header:
//    0 u32 magic 0xF11E5E75       6 u16 recordLen (1024; not checked)
//    4 u16 version 1              8 u32 checksum (or 0x42)
//   12 u8  flags: 0x08 in use, bits 0-2 type (0 fileset, 1 snapshot item)
// Fileset record:
//   16 id  20 rootInodeNum  27 status (high nibble; low nibble kept)
//   28 generation  32 ctime (sec, nsec)  40 mtime (sec, nsec)
//   48 32 snapshot slot ids (0 on disk: none, -1 in memory)
//  176 32 snapshot slot record numbers  304 nSnapItems  308 parentFilesetId
//  312 beforeSnapId  316 lastSnapId  512 name[256]  768 comment[256]
// Snapshot item record:
//   16 snapId  23 status (high nibble)  24 ctime  32 recNum (0: not recorded)
//   36 snapDirInum  40 generation  48 snapInodeDA (24 bytes as stored)
//  512 name[256]
// Everything else is zero.
#ifndef QX_FS_FILESETRECORD_H
#define QX_FS_FILESETRECORD_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"

class StripeGroup;

const uint32_t FILESET_HEADER_MAGIC = 0xF11E5E70;
const uint32_t FILESET_RECLIST_MAGIC = 0xF11E5E83;
const uint32_t FILESET_RECORD_MAGIC = 0xF11E5E75;
const int FILESET_FORMAT_VERSION = 1;
const int FILESET_HEADER_RECLEN = 12;
const int FILESET_RECORD_SIZE = 1024;
const int FILESET_HEADER_SIZE = 512;
const int FILESET_RECLIST_OFFSET = 512;
const int FILESET_RECLIST_ENTRIES = 125;
const int FILESET_FIRST_RECORD_SLOT = 5;
const int FILESET_MAX_RECORDS = 1000;
const int FILESET_SNAP_SLOTS = 32;
const int FILESET_NAME_SIZE = 256;
const int FILESET_SNAP_DA_SIZE = 24;

// The slots as they lie on disk (layout above).
struct FilesetTimeDisk
{
  Be32 sec;
  Be32 nsec;
};

struct FilesetRecordCommon
{
  Be32 magic;
  Be16 version;
  Be16 recordLen;
  Be32 checksum;
  uint8_t flags;  // 0x08 in use, bits 0-2 the type
  uint8_t reserved13[3];
};
static_assert(sizeof(FilesetRecordCommon) == 16);
static_assert(offsetof(FilesetRecordCommon, version) == 4 && offsetof(FilesetRecordCommon, recordLen) == 6);
static_assert(offsetof(FilesetRecordCommon, checksum) == 8 && offsetof(FilesetRecordCommon, flags) == 12);

struct FilesetDiskRecord
{
  FilesetRecordCommon common;
  Be32 filesetId;
  Be32 rootInodeNum;
  uint8_t reserved24[3];
  uint8_t status;  // high nibble; the low nibble is kept
  Be32 generation;
  FilesetTimeDisk ctime;
  FilesetTimeDisk mtime;
  Be32 snapIds[FILESET_SNAP_SLOTS];
  Be32 snapRecNums[FILESET_SNAP_SLOTS];
  Be32 nSnapItems;
  Be32 parentFilesetId;
  Be32 beforeSnapId;
  Be32 lastSnapId;
  uint8_t reserved320[192];
  char name[FILESET_NAME_SIZE];
  char comment[FILESET_NAME_SIZE];
};
static_assert(sizeof(FilesetDiskRecord) == 1024);
static_assert(offsetof(FilesetDiskRecord, filesetId) == 16 && offsetof(FilesetDiskRecord, rootInodeNum) == 20);
static_assert(offsetof(FilesetDiskRecord, status) == 27 && offsetof(FilesetDiskRecord, generation) == 28);
static_assert(offsetof(FilesetDiskRecord, ctime) == 32 && offsetof(FilesetDiskRecord, mtime) == 40);
static_assert(offsetof(FilesetDiskRecord, snapIds) == 48 && offsetof(FilesetDiskRecord, snapRecNums) == 176);
static_assert(offsetof(FilesetDiskRecord, nSnapItems) == 304 && offsetof(FilesetDiskRecord, parentFilesetId) == 308);
static_assert(offsetof(FilesetDiskRecord, beforeSnapId) == 312 && offsetof(FilesetDiskRecord, lastSnapId) == 316);
static_assert(offsetof(FilesetDiskRecord, name) == 512 && offsetof(FilesetDiskRecord, comment) == 768);

struct SnapItemDiskRecord
{
  FilesetRecordCommon common;
  Be32 snapId;
  uint8_t reserved20[3];
  uint8_t status;  // high nibble; the low nibble is kept
  FilesetTimeDisk ctime;
  Be32 recNum;
  Be32 snapDirInum;
  Be32 generation;
  uint8_t reserved44[4];
  uint8_t snapInodeDA[FILESET_SNAP_DA_SIZE];  // as stored
  uint8_t reserved72[440];
  char name[FILESET_NAME_SIZE];
  uint8_t reserved768[256];
};
static_assert(sizeof(SnapItemDiskRecord) == 1024);
static_assert(offsetof(SnapItemDiskRecord, snapId) == 16 && offsetof(SnapItemDiskRecord, status) == 23);
static_assert(offsetof(SnapItemDiskRecord, ctime) == 24 && offsetof(SnapItemDiskRecord, recNum) == 32);
static_assert(offsetof(SnapItemDiskRecord, snapDirInum) == 36 && offsetof(SnapItemDiskRecord, generation) == 40);
static_assert(offsetof(SnapItemDiskRecord, snapInodeDA) == 48 && offsetof(SnapItemDiskRecord, name) == 512);

struct FilesetFileHeaderDisk
{
  Be32 magic;
  Be16 version;
  Be16 recordLen;
  Be32 nFilesets;
  uint8_t reserved12[500];
};
static_assert(sizeof(FilesetFileHeaderDisk) == 512 && offsetof(FilesetFileHeaderDisk, nFilesets) == 8);

struct FilesetRecoveryListDisk
{
  Be32 magic;
  Be16 version;
  Be16 length;
  Be32 checksum;
  Be32 entries[FILESET_RECLIST_ENTRIES];
};
static_assert(sizeof(FilesetRecoveryListDisk) == 512 && offsetof(FilesetRecoveryListDisk, checksum) == 8);
static_assert(offsetof(FilesetRecoveryListDisk, entries) == 12);

// The byte of the status nibble in each kind of record.
const int FILESET_STATUS_BYTE = offsetof(FilesetDiskRecord, status);
const int SNAPITEM_STATUS_BYTE = offsetof(SnapItemDiskRecord, status);

// `FilesetMDObj::FilesetStatus_t`.
enum FilesetStatus : int
{
  fsStatusEmpty = 0,
  fsStatusBeingCreated = 1,
  fsStatusInUse = 2,
  fsStatusBeingDeleted = 3,
  fsStatusBeingLinked = 4,
  fsStatusBeingUnLinked = 5,
  fsStatusDeleted = 6,
  fsStatusUnlinked = 7,
  fsStatusBeingDeletedOne = 8,
  fsStatusBeingDeletedTwo = 9,
  fsStatusBeingRestored = 10,
  fsStatusInvalid = 11,
};
// "empty", "beingCreated", ...; "invalid" for 11 and above.
const char *filesetStatusToString(int status);
// The display text (catalogue set 8, numbers 88 to 98); "Invalid" for 11
// and above.
const char *filesetStatusToDisplayString(int status);

enum FilesetRecordType : int
{
  recTypeFileset = 0,
  recTypeSnapItem = 1,
};

// Slot of record N, and the record of a slot (negative for slots 0-4).
inline int filesetRecordSlot(int recNum)
{
  return recNum + FILESET_FIRST_RECORD_SLOT;
}
// The first record number of block k of a file with R slots a block.
inline int filesetFirstRecordOfBlock(int64_t k, int slotsPerBlock)
{
  return static_cast<int>(slotsPerBlock * k) - FILESET_FIRST_RECORD_SLOT;
}
inline bool filesetIdValid(int64_t id)
{
  return id >= 0 && id < FILESET_MAX_RECORDS;
}

// The record checksum: the sum of the big-endian words of the 1 KB
// record, the checksum word left out, plus 0x5C2BE72D.
uint32_t filesetRecordChecksum(const uint8_t *rec);
void filesetSetRecordChecksum(uint8_t *rec);

// Fields of the common header.
struct FilesetRecordHeader
{
  uint32_t magic;
  uint16_t version;
  uint16_t recordLen;
  uint32_t checksum;
  bool inUse;
  int type;
};
FilesetRecordHeader decodeFilesetRecordHeader(const uint8_t *rec);

// The status nibble of a record of either kind, and its change that keeps
// the low nibble.
int filesetRecordStatus(const uint8_t *rec);
void filesetSetRecordStatus(uint8_t *rec, int status);

struct FilesetTime
{
  int32_t sec = 0;
  int32_t nsec = 0;
};
// The time of day as the records keep it.
FilesetTime filesetTimeNow();

// A fileset record in memory.  Slot ids: -1 for none.
struct FilesetRec
{
  bool inUse = false;
  int32_t filesetId = 0;
  int32_t rootInodeNum = -1;
  int status = fsStatusEmpty;
  int lowNibble = 0;
  uint32_t generation = 0;
  FilesetTime ctime, mtime;
  int32_t snapIds[FILESET_SNAP_SLOTS];
  int32_t snapRecNums[FILESET_SNAP_SLOTS];
  int32_t nSnapItems = 0;
  int32_t parentFilesetId = -1;
  int32_t beforeSnapId = -1;
  int32_t lastSnapId = -1;
  char name[FILESET_NAME_SIZE] = {};
  char comment[FILESET_NAME_SIZE] = {};
  FilesetRec();
};

// A snapshot item record in memory.
struct SnapItemRec
{
  bool inUse = false;
  int32_t snapId = -1;
  int status = fsStatusEmpty;
  int lowNibble = 0;
  FilesetTime ctime;
  int32_t recNum = 0;
  int32_t snapDirInum = -1;
  uint32_t generation = 0;
  uint8_t snapInodeDA[FILESET_SNAP_DA_SIZE] = {};
  char name[FILESET_NAME_SIZE] = {};
};

// Encoders fill the whole 1 KB record (zeroed first, checksum last).
void encodeFilesetRecord(const FilesetRec &r, uint8_t *rec);
void encodeSnapItemRecord(const SnapItemRec &r, uint8_t *rec);
// Decoders of a record that passed validation; E_VALIDATE when the name or
// comment has no NUL within its 256 bytes or the record is of the other
// kind while in use.  Slot ids 0 come back as -1.
[[nodiscard]] Errno decodeFilesetRecord(const uint8_t *rec, FilesetRec *outP);
[[nodiscard]] Errno decodeSnapItemRecord(const uint8_t *rec, SnapItemRec *outP);

// `FilesetMetadataRecord::initRecord`: a fresh fileset record numbered
// recNum with the status, root inode, name (at most 254 characters kept)
// and comment (at most 255), times now.  In use exactly when the status is
// not empty.
void filesetInitRecord(uint8_t *rec, int recNum, int status, int rootInode, const char *name,
                       const char *comment);

// The header and the recovery list.
struct FilesetFileHeader
{
  uint32_t magic;
  uint16_t version;
  uint16_t recordLen;
  uint32_t nFilesets;
};
FilesetFileHeader decodeFilesetFileHeader(const uint8_t *hdr);
// `FilesetMetadata::formatFileHeader`: zeroes len bytes and writes a header
// with the count.
void filesetFormatFileHeader(uint8_t *buf, int len, uint32_t nFilesets);
// A fresh recovery list of 512 bytes.
void filesetFormatRecoveryList(uint8_t *buf);

// The validators, with the low-level file's callback shape.  The argument
// of the record validators is a FilesetValidateArg.
struct FilesetValidateArg
{
  StripeGroup *sgP;    // names the log entry; its offline check silences it
  int number;          // the slot (block validator) or record number
  int blockBytes;      // the block validator's block length
};
// `FilesetMetadata::validateHeader`: magic, version 1, recordLen <= 12.
[[nodiscard]] Errno filesetValidateHeader(const char *data, void *argP);
// `FilesetRecoveryList::validate`: magic, version 1, checksum or 0x42.
[[nodiscard]] Errno filesetValidateRecoveryList(const char *data, void *argP);
// `BaseFilesetMetadataRecord::validate`: magic, version 1, checksum or
// 0x42, in use only with type 0 or 1.  A failure writes an error log entry
// of code 117 (not while an offline check runs).
[[nodiscard]] Errno filesetValidateRecord(const char *data, void *argP);
// `FilesetMetadata::validateGeneric` of the slot argP->number.
[[nodiscard]] Errno filesetValidateGeneric(const char *data, void *argP);
// `ValidateFilesetMetadataBlock`: every slot of a block of
// argP->blockBytes with validateGeneric, the slot counted within the block.
[[nodiscard]] Errno filesetValidateBlock(const char *data, void *argP);
// The write check of the file's records (the argument the record's
// length), by what the record is: the header as filesetValidateHeader
// reads it; a fileset or snapshot record by its magic, version and the
// type of a record in use.  A record's checksum is its writer's seal
// (filesetSetRecordChecksum), left as the writer set it: the debugger's
// patch writes a wrong one on purpose.  0 or 214.
[[nodiscard]] Errno filesetRecordBeforeWrite(char *data, void *lenArg);

#endif
