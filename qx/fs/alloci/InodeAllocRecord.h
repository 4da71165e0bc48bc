// The record of one inode allocation segment in the inode allocation map
// file (inode 2) and the log records that change it.
//
// On disk, big-endian, a 40-byte header:
//    0 magic 0x3E587B34   4 version (1 or 2; formatting writes 2)
//    8 length: the valid bytes of the record (the map's bytesPerSegment)
//   12 checksum (CalcChecksum over `length` bytes without this word;
//      0x42: not checksummed)   16 objectVersion (64, one more for every
//      logged change)   24 16 bytes reserved (0)
// then the state words: a 2-bit state per element, element i in word
// i / 16 at bits 31 - 2(i mod 16) and 30 - 2(i mod 16), most significant
// first (a FatBitmap over the words).
//
// A version 1 record defines only the words of its first
// ceil(nInodes / nRegions) elements; the bytes after them are cleared when
// the record is read, so that those elements read as in use.
#ifndef QX_FS_ALLOCI_INODEALLOCRECORD_H
#define QX_FS_ALLOCI_INODEALLOCRECORD_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/FatBitmap.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/log/LogFile.h"

const uint32_t IAllocMagic = 0x3E587B34;
const uint32_t IAllocVersion1 = 1;
const uint32_t IAllocVersion2 = 2;
const uint32_t IAllocNoChecksum = 0x42;

struct IAllocRecordHeader
{
  Be32 magic;
  Be32 version;
  Be32 length;
  Be32 checksum;
  Be64 objectVersion;
  Be32 reserved[4];
};
static_assert(sizeof(IAllocRecordHeader) == 40);
static_assert(offsetof(IAllocRecordHeader, magic) == 0);
static_assert(offsetof(IAllocRecordHeader, version) == 4);
static_assert(offsetof(IAllocRecordHeader, length) == 8);
static_assert(offsetof(IAllocRecordHeader, checksum) == 12);
static_assert(offsetof(IAllocRecordHeader, objectVersion) == 16);
static_assert(offsetof(IAllocRecordHeader, reserved) == 24);
const int IAllocHeaderLen = static_cast<int>(sizeof(IAllocRecordHeader));
const int IAllocChecksumOffset = static_cast<int>(offsetof(IAllocRecordHeader, checksum));

// The state of an inode number in the map.
enum InodeAllocState : FatBit
{
  InodeUsedBit = 0,     // in use, or not yet an inode of the inode file
  ToBeDeletedBit = 1,   // unlinked, its deletion deferred
  BeingCreatedBit = 2,  // handed out, the allocation not finished
  InodeFreeBit = 3,     // free
};
// "InodeUsed", "ToBeDeleted", "BeingCreated", "InodeFree"; "?" otherwise.
const char *InodeAllocStateName(int state);

// The record length of a segment of n elements, and the elements a record
// of b bytes holds (0 when b is shorter than the header).
int IAllocCalcBytesPerSegment(int nElements);
int IAllocCalcInodesPerSegment(int bytes);

// What the validation of a record read into a buffer knows besides the
// bytes: how many of them there are.
struct IAllocValidateArg
{
  int bufLen;
};

// 0 or 214: the magic, the version (1 or 2), a length from the header to
// the bytes at hand (a longer one is refused without reading past them)
// and the checksum over `length` bytes.
[[nodiscard]] Errno IAllocValidateRecord(const char *dataP, int bufLen);

// The bytes a version 1 record defines for a file system of nInodes
// inodes over nRegions regions: 40 + 4 x ceil(2 x ceil(nInodes / nRegions)
// / 32).
int64_t IAllocVersion1DefinedBytes(int64_t nInodes, int64_t nRegions);

// A record just read: a version 1 record has the bytes it does not define
// (up to bytesPerSegment) cleared and, on a file system above format 6,
// becomes version 2.  Version 2 records are left alone.
void IAllocFixVersion1Record(char *dataP, int bytesPerSegment, int64_t nInodes, int64_t nRegions,
                             int curFmtVersion);

// A fresh version 2 record of bytesPerSegment bytes, not checksummed,
// objectVersion 0, in which exactly elements first to end - 1 of the
// first nElements are free and all others in use.
void IAllocFormatRecord(char *dataP, int bytesPerSegment, int nElements, int first, int end);

// Stores the checksum over the first len bytes at byte 12.
void IAllocStoreChecksum(char *dataP, int len);

// ---- Log records

enum : LogRecordType
{
  IAllocCreateOldLogRec = 6,   // "r284": written by older nodes only
  IAllocFreeLogRec = 7,        // "r284"
  IAllocToBeDeletedLogRec = 23,  // "r284"
  IAllocUsedLogRec = 28,       // "r284"
  IAllocCreateLogRec = 56,     // "r2844"
};

// The fields of a log record: the record's replicated address, its size
// in sectors, the objectVersion after the change, the element and (type
// 56 only) the record number.
struct IAllocLogRecord
{
  RepDiskAddr addr;
  int16_t sectors = 0;
  int64_t version = 0;
  int32_t element = 0;
  int32_t recordNo = -1;
};

// The layout of a type; null for a type that is not one of these.
const char *IAllocLogLayout(LogRecordType type);
// Reads the fields of the next record of that type; 214 for another type.
[[nodiscard]] Errno IAllocReadLogRecord(LogFile *lfP, LogRecordType type, int *eofP, IAllocLogRecord *rP);

// What a replayed record does to the state words of a record at objectVersion H.
enum IAllocReplayAction
{
  IAllocReplayNothing = 0,  // the record is newer than the log record
  IAllocReplayRewrite = 1,  // at the log record's version: only written again
  IAllocReplayApplied = 2,  // one behind: changed and brought to the version
};

// Applies a log record to a record image of blkLen bytes (the bytes the
// recovery read): 225 for a version gap, 214 for a record whose length does
// not fit the bytes, an element outside nElements or a type not listed, 16
// when the element's old value breaks the type's rule.  inReservedRange:
// the element's inode lies in the additional reserved range (type 56 then
// also takes an element in use).  On success the checksum is stored when
// the record was changed.
[[nodiscard]] Errno IAllocApplyLogRecord(char *blkP, int blkLen, int nElements, LogRecordType type,
                                         int64_t version, int32_t element, bool inReservedRange,
                                         IAllocReplayAction *actionP);

#endif
