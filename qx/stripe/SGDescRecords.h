// The records inside the variable part of the file system descriptor: one
// per disk, per recovery log, per snapshot and per storage-pool slot, with
// their on-disk codecs.  Every integer is big-endian on disk; fields kept
// "as stored" are copied byte for byte both ways and stay in disk order in
// memory.  A record string is a u16 length L (0 when absent) and L + 1
// bytes: the characters and a zero byte.
//
// Per-disk record (T = 26 + L1 + L2):
//    0 8  uid, as stored           8 u32 status        12 u32 availability
//   16 u32 failureConfigVersion   20 string devNameHint
//   23+L1 string driverType
//   T    u32 pSectorSize   T+4 i32 failureGroupId  T+8 u16 holdsData
//   T+10 u16 holdsMetadata T+12 u32 nSectors_low32 T+16 i16 quorumWeight[2]
//   T+20 u32 inode0Sector  T+24 allocBitsPerRegion T+28 allocSegOffset
//   T+32 allocSegNum       T+36 spare1   T+40 spare2   T+44 alignSectors
//   T+48 u32 nSectors_high32 (12-byte addresses only)
//   next u32 storagePoolId (version 901 on)
// Log record (A = disk address size): 0 u32 logGroupNum, 4 address,
//   4+A u32 logSpare, 8+A 4 logGenNum as stored, 12+A u32 logInodeNum,
//   16+A u32 nSectors.
// Snapshot record (R addresses of A bytes, S = 15 + R*A + L):
//    0 u32 snapStatus  4 u32 snapId  8 u32 snapMountId  12 R*A snapInodeDA
//   12+R*A string snapDirName   S 8 resIdSnapId, S+8 8 resIdStripeId,
//   S+16 8 snapTime (all as stored)   S+24 u32 snapXAttrFileInode
//   S+28 snapUserQFInode  S+32 snapGroupQFInode  S+36 snapFilesetQFInode
//   (version 903 on)
// Pool record: 0 u32 poolId, 4 string poolName, 7+L u32 nAllocRegions,
//   nSegmentsPerRegion, bytesPerAllocSegment, blockMapType, allocMapInode,
//   allocSumInode, poolStatus.
#ifndef QX_STRIPE_SGDESCRECORDS_H
#define QX_STRIPE_SGDESCRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/Suballocator.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/SXPtr.h"

class Bitmap;
class LLOpenFile;
class FileAllocator;

// The configuration status of a disk in its file system.
enum DiskConfigStatus : int32_t
{
  DiskStatusUnchanged = -1,
  NotInUse = 1,
  InUse = 2,
  Suspended = 3,
  BeingFormatted = 4,
  BeingAdded = 5,
  BeingEmptied = 6,
  BeingDeleted = 7,
  BeingDeletedP = 8,  // "BeingDeleted-p"
  ReferencesBeingRemoved = 9,
  BeingReplaced = 10,
  Replacement = 11,
};
const char *DiskConfigStatusName(int status);

// A disk's availability in its file system.
const int32_t DiskAvailable = 1;
const int32_t DiskUnavailable = 2;
const int32_t DiskRecovering = 3;
const char *DiskAvailabilityName(int availability);
// "dataAndMeta", "dataOnly", "metadataOnly" or "descOnly".
const char *DiskHoldsName(int holdsData, int holdsMetadata);

// A file system has at most this many disks.
const int MAX_DISKS_PER_SG = 2048;

// Errors of the record codecs: a field would run past the end of the
// buffer (E2BIG, given back unchanged by the descriptor codec).
const Errno E_SGDESC_SHORT = 7;

// The per-disk record in memory (shared segment).
struct SGDiskData
{
  DiskUID uid;                 // as stored
  int32_t status;
  int32_t availability;
  int32_t failureConfigVersion;
  char *devNameHintP;          // private heap; null when absent
  char *driverTypeP;
  int32_t pSectorSize;
  int32_t failureGroupId;
  int16_t holdsData;
  int16_t holdsMetadata;
  uint32_t nSectors_low32;
  int16_t quorumWeight[2];
  uint32_t inode0Sector;
  uint32_t allocBitsPerRegion;
  uint32_t allocSegOffset;
  uint32_t allocSegNum;
  uint32_t spare1;
  uint32_t spare2;
  uint32_t alignSectors;
  uint32_t nSectors_high32;
  int32_t storagePoolId;
  int32_t fgIndex;
  int32_t isFenced;
  int32_t deleteDiskMark;      // in memory only: the delete-disk command handles this disk itself
  int32_t reserved;
  int64_t nSectors;
  int32_t allocRegionLen;
  BaseSuballocator suballoc;
};

// One recovery log's record in memory (private heap array).
struct SGLogData
{
  int32_t logGroupNum;
  DiskAddr96 da;
  uint32_t logSpare;
  uint8_t logGenNum[4];  // as stored
  int32_t logInodeNum;
  int32_t nSectors;
};

// Snapshot status values.
enum SnapStatus : int32_t
{
  SnapInvalid = -1,
  SnapNotInUse = 0,
  SnapBeingAdded = 1,
  SnapValid = 2,
  SnapBeingEmptied = 3,
  SnapBeingDeleted = 4,
  SnapRestoring = 5,
};
const char *SnapStatusName(int status);

// One snapshot's record in memory (shared-segment array).
struct SGSnapData
{
  int32_t snapStatus;
  int32_t snapId;
  RepDiskAddr snapInodeDA;
  int32_t snapMountId;
  uint8_t resIdSnapId[8];  // as stored
  DiskUID resIdStripeId;   // as stored
  char *snapDirNameP;      // shared segment
  uint8_t snapTime[8];     // as stored
  int32_t snapXAttrFileInode;
  int32_t snapUserQFInode;
  int32_t snapGroupQFInode;
  int32_t snapFilesetQFInode;
  // Run time only, never encoded (zero in a decoded record).
  SXPtr<LLOpenFile> snapInode0FileP;  // the snapshot's open inode file
  int32_t snapInode0FileOpen;         // an open under way (1), or the inode file destroyed (SnapFileDestroyed)
  int32_t snapInode0FileReopen;       // that open must be discarded and repeated
  int32_t snapExec;                   // set by the snapshot commands
  SXPtr<LLOpenFile> filesetFileP;     // the open fileset metadata file
};

// snapInode0FileOpen of a record whose inode file was destroyed and whose
// removal is under way: the file is never opened again, since a second
// object of the same file beside the one being destroyed would share its
// cached indirect blocks.
const int32_t SnapFileDestroyed = 2;

// Storage pool status values.
enum PoolStatus : int32_t
{
  PoolInvalid = -1,
  PoolNotInUse = 0,
  PoolBeingAdded = 1,
  PoolValid = 2,
  PoolBeingDeleted = 3,
};
const char *PoolStatusName(int status);

// One storage-pool slot in memory (shared-segment array).
struct SGPoolData
{
  int32_t poolId;          // -1 free; slot index | generation << 16
  char *poolNameP;         // shared segment
  int32_t nAllocRegions;
  int32_t nSegmentsPerRegion;
  int32_t bytesPerAllocSegment;
  int32_t blockMapType;
  int32_t allocMapInode;
  int32_t allocSumInode;
  int32_t subblocksPerAllocMapBlock;
  int32_t poolStatus;
  int32_t nDisks;
  int32_t nInUse;
  int32_t nDataDisks;
  int32_t nMetadataDisks;
  int32_t nDataFGs;
  int32_t nMetadataFGs;
  Bitmap *dataDisksBitmapP;
  Bitmap *metadataDisksBitmapP;
  int64_t nFullBlocks;
  int64_t nMFullBlocks;
  // Run time only: this daemon's idle file allocators of the pool, data
  // and metadata (under the stripe group's descMutex; never encoded).
  FileAllocator *freeDataAllocP;
  FileAllocator *freeMetaAllocP;
};

// A position in an encoding and its end: every field is checked against
// the end before it is read or written.
struct SGDescCursor
{
  char *p;
  char *end;

  bool fits(int64_t n) const { return n >= 0 && n <= end - p; }
  [[nodiscard]] Errno put32(uint32_t v);
  [[nodiscard]] Errno put16(uint16_t v);
  [[nodiscard]] Errno putBytes(const void *src, int n);
  [[nodiscard]] Errno putString(const char *s);
  [[nodiscard]] Errno get32(uint32_t *v);
  [[nodiscard]] Errno get16(uint16_t *v);
  [[nodiscard]] Errno getBytes(void *dst, int n);
  // A record string into a private-heap copy (null when its length is 0):
  // 7 when it runs past the end, 12 when it cannot be copied.
  [[nodiscard]] Errno getString(char **sP);
  // A record string into a shared-segment copy (through a private
  // temporary, as above).
  [[nodiscard]] Errno getSharedString(char **sP);
};

// Chains codec steps: returns the first error.
#define SGD_TRY(expr)  \
  do                   \
  {                    \
    Errno e_ = (expr); \
    if (e_ != E_OK)    \
      return e_;       \
  } while (0)

// The record codecs.  Encoding refreshes the disk's two size words.
[[nodiscard]] Errno encodeDiskData(SGDescCursor *c, SGDiskData *dP, int fmtVersion, int daSize);
// dP is zeroed; blockMapType selects the suballocator type (0: tree index).
[[nodiscard]] Errno decodeDiskData(SGDescCursor *c, SGDiskData *dP, int fmtVersion, int daSize,
                     int subblocksPerFullBlock, int blockMapType);
[[nodiscard]] Errno encodeLogData(SGDescCursor *c, const SGLogData *lP, int daSize);
[[nodiscard]] Errno decodeLogData(SGDescCursor *c, SGLogData *lP, int daSize);
[[nodiscard]] Errno encodeSnapData(SGDescCursor *c, const SGSnapData *sP, int fmtVersion, int daSize,
                     int nReplicas);
[[nodiscard]] Errno decodeSnapData(SGDescCursor *c, SGSnapData *sP, int fmtVersion, int daSize,
                     int nReplicas);
[[nodiscard]] Errno encodePoolData(SGDescCursor *c, const SGPoolData *pP);
// 22 when the stored poolId belongs to another slot than `slot`.
[[nodiscard]] Errno decodePoolData(SGDescCursor *c, SGPoolData *pP, int slot);

// On-disk sizes.
int diskDataSize(const SGDiskData *dP, int fmtVersion, int daSize);
inline int logDataSize(int daSize) { return 20 + daSize; }
int snapDataSize(const SGSnapData *sP, int fmtVersion, int daSize, int nReplicas);
int poolDataSize(const SGPoolData *pP);

// The largest allocation bits per region a disk record may claim (the
// suballocator serves at most 65535 chunks of 32).
const uint32_t MaxAllocBitsPerRegion = 65535u * 32u;

// Makes dst a copy of src (isFenced and the reserved words keep dst's
// values): 0, or 12 when a name cannot be copied.
[[nodiscard]] Errno copyDiskData(SGDiskData *dst, const SGDiskData *src);
// Replaces the owned private-heap string in *slot by a copy of s (null
// frees it): 0, or 12 with *slot unchanged.
[[nodiscard]] Errno replaceString(char **slot, const char *s);
// strcmp with a null pointer counting as the empty string.
int strcmpn(const char *a, const char *b);
// Frees a disk record's strings and suballocator state; the record itself
// is the caller's.
void destroyDiskData(SGDiskData *dP);

// Shared-segment memory of the descriptor's records and names (from the
// segment's long-lived pool; from the private heap only while no segment
// is mapped, as in the format's unit tests).
void *sgSharedAlloc(size_t len);
void sgSharedFree(void *p);
// A shared-memory copy of s, null when there is no memory.
char *sgSharedCopy(const char *s);

#endif
