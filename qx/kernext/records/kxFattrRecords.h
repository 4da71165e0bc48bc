// The records that the file-control commands (control commands 53 and 54)
// exchange with user programs: the user library fills and reads them, so
// their layouts are part of the interface.  They are in the host byte
// order except the snapshot identity, whose fields are big-endian and are
// read and written only through encodeFsSnapId and decodeFsSnapId.
// Pointer fields are 32-bit user addresses.  No field is trusted: the
// commands check every number before they use it.
#ifndef QX_KERNEXT_RECORDS_KXFATTRRECORDS_H
#define QX_KERNEXT_RECORDS_KXFATTRRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/kernext/records/SnapDeltaRecord.h"

// Command numbers of the file-control entry (`qxfattrcmd`).
enum : int
{
  SET_BUFFERING = 10,
  GET_BUFFERING = 11,
  XATTR_LIST = 12,
  XATTR_GET = 13,
  XATTR_SET = 14,
  KOVA_STATFSPOOL = 15,
  KOVA_GETPOOLNAME = 16,
  REMOTE_STAT = 22,
  IO_HINTS = 24,
  PREALLOCATE_FILE = 25,
  GET_ALL_ATTRS = 27,
  PUT_ALL_ATTRS = 28,
  GET_INODE_BLOCK = 32,
  GET_DIR_BLOCK = 33,
  SET_DIR_ENTRY = 34,
  KOVA_IOPEN = 35,
  KOVA_ICLOSE = 36,
  KOVA_IREAD = 37,
  KOVA_IWRITE = 38,
  KOVA_IREAD_SYMLINK = 39,
  KOVA_IGET_ATTRS = 40,
  KOVA_IPUT_ATTRS = 41,
  KOVA_SYNC_FS = 43,
  KOVA_START_RESTORE = 44,
  KOVA_END_RESTORE = 45,
  KOVA_FS_RESTORABLE = 46,
  KOVA_IGET_FILESET = 47,
  KOVA_IGET_STORAGEPOOL = 48,
  KOVA_IREADX = 49,
  KOVA_IWRITEX = 50,
  KOVA_OPEN_FSSNAPHANDLE = 51,
  KERNEL_LOGGENERIC = 97,
  TEST_LOCK_PERF = 99,
};

// Command numbers of the file-system attribute entry (`qxfsattrcmd`).
enum : int
{
  HANDLE_VIA_NAME = 30,
  HANDLE_VIA_ID = 31,
  PATH_VIA_HANDLE = 32,
  FSNAME_VIA_HANDLE = 33,
  SNAPNAME_VIA_HANDLE = 34,
  RESTORE_VIA_HANDLE = 35,
  SNAPDIR_VIA_HANDLE = 36,
};

// KOVA_STATFSPOOL (15) and KOVA_GETPOOLNAME (16).
struct cxiStatFsPoolArgs_t
{
  int32_t poolId;   // in: first pool (15), the pool named (16); out (15): the next
  uint32_t reserved;
  int32_t count;    // in (15): records wanted, <= 0 the number of pools; out: how many
  uint32_t bufLen;  // bytes at bufP
  uint32_t bufP;    // user address of the result buffer
};
static_assert(sizeof(cxiStatFsPoolArgs_t) == 20);
static_assert(offsetof(cxiStatFsPoolArgs_t, count) == 8);
static_assert(offsetof(cxiStatFsPoolArgs_t, bufP) == 16);

// One pool's figures (15), written one after the other into the buffer.
struct kova_statfspool_rec
{
  uint64_t totalDataBlocks;
  uint64_t freeDataBlocks;
  uint64_t availDataBlocks;  // the same as free
  uint64_t totalMetaBlocks;
  uint64_t freeMetaBlocks;
  uint32_t blockSize;
  int32_t minusOne;
  int32_t poolId;
  uint32_t subblockSize;
  uint32_t flags;  // kPoolHoldsData, kPoolHoldsMetadata
  uint8_t zero[28];
};
static_assert(sizeof(kova_statfspool_rec) == 88);
static_assert(offsetof(kova_statfspool_rec, blockSize) == 40);
static_assert(offsetof(kova_statfspool_rec, poolId) == 48);
static_assert(offsetof(kova_statfspool_rec, flags) == 56);
const uint32_t kPoolHoldsData = 0x1;
const uint32_t kPoolHoldsMetadata = 0x2;

// REMOTE_STAT (22): the file as the file system's own cluster knows it.
struct kova_remote_stat
{
  uint32_t flags;      // kRemoteStatOtherDomain
  uint32_t sgId[2];    // the file system's id, each word big-endian
  uint32_t inodeNum;   // this and the rest in host order
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
};
static_assert(sizeof(kova_remote_stat) == 28);
static_assert(offsetof(kova_remote_stat, sgId) == 4 && offsetof(kova_remote_stat, inodeNum) == 12);
static_assert(offsetof(kova_remote_stat, mode) == 16 && offsetof(kova_remote_stat, gid) == 24);
// The file system belongs to a cluster of another user-id domain and its
// user ids are remapped.
const uint32_t kRemoteStatOtherDomain = 0x1;

// PREALLOCATE_FILE (25).
struct kovaPreallocArgs
{
  int64_t start;
  int64_t length;
  uint32_t reserved;
} __attribute__((packed));
static_assert(sizeof(kovaPreallocArgs) == 20);
static_assert(offsetof(kovaPreallocArgs, length) == 8);

// XATTR_LIST (12), XATTR_GET (13) and XATTR_SET (14): the header names
// the attribute kind (its low byte), the count of records and where they
// are.  A list reads only the first record, into its value buffer: with
// kind 0 the names of every kind but the system kinds (1 and 2), with
// another kind only that kind's.  The system kinds are the superuser's.
struct qxxattrs
{
  uint32_t kind;
  int32_t count;
  uint32_t recsP;
};
static_assert(sizeof(qxxattrs) == 12);
static_assert(offsetof(qxxattrs, recsP) == 8);

// One attribute: name and value buffer.  valueLen: for a get the buffer's
// size in, the value's length out (-1 when absent); for a set the value's
// length, negative to remove it.
struct qxxattr
{
  uint32_t nameP;
  int32_t nameLen;
  uint32_t valueP;
  int32_t valueLen;
};
static_assert(sizeof(qxxattr) == 16);
static_assert(offsetof(qxxattr, valueLen) == 12);
// The kinds the mount keeps its host names in.
const int kXAttrSystemKind = 1;
const int kXAttrUserKind = 4;

// GET_ALL_ATTRS (27) and PUT_ALL_ATTRS (28).
struct xattrsparms
{
  uint32_t reserved;  // must be 0
  uint32_t bufP;
  uint32_t bufLen;    // 27 only
  uint32_t retLenP;   // 27 only: a word that receives the length returned
};
static_assert(sizeof(xattrsparms) == 16);

// TEST_LOCK_PERF (99): one timed run of a lock or request kind.
struct qxLockPerf
{
  int32_t kind;             // in: what one iteration does (LockPerfKind)
  int32_t iterations;       // in: how many; none below 1
  int32_t seconds;          // out: the run's elapsed time
  int32_t nanoseconds;
  int32_t result;           // out: the first failure, 0 when none
  int32_t opsPerIteration;  // out: the operations one iteration times
};
static_assert(sizeof(qxLockPerf) == 24);
static_assert(offsetof(qxLockPerf, seconds) == 8);
static_assert(offsetof(qxLockPerf, result) == 16);
static_assert(offsetof(qxLockPerf, opsPerIteration) == 20);

// The identity of one file system and snapshot (48 bytes, big-endian
// fields but the two uids), decoded.
const uint32_t kFsSnapIdMagic = 0xD00FF009u;
const size_t kFsSnapIdBytes = 48;
struct FsSnapId
{
  uint32_t magic;
  uint32_t formatVersion;
  uint64_t snapId;
  uint64_t resIdSnapId;
  uint8_t sgUid[8];
  uint8_t resIdStripeId[8];
  uint64_t snapTime;
};
void encodeFsSnapId(const FsSnapId &id, uint8_t *outP);
void decodeFsSnapId(const uint8_t *inP, FsSnapId *idP);

// KOVA_START_RESTORE (44) and KOVA_END_RESTORE (45).
struct kova_restore_ids
{
  uint8_t reserved[8];
  uint8_t idA[kFsSnapIdBytes];
  uint8_t idB[kFsSnapIdBytes];
};
static_assert(sizeof(kova_restore_ids) == 104);
static_assert(offsetof(kova_restore_ids, idB) == 56);

// A file system's and snapshot's handle (entry 54, and command 51).
const uint32_t kFsSnapHandleMagic = 0xD00FF013u;
struct kova_fssnap_handle
{
  uint32_t magic;
  uint32_t libReserved;  // the library's: never read or written here
  uint8_t id[kFsSnapIdBytes];
  uint32_t maxInodes;
  uint32_t blockSize;
  uint32_t pathLen;
  uint32_t pathP;
  uint32_t nameLen;
  uint32_t nameP;      // HANDLE_VIA_NAME: the device name
  uint32_t snapNameLen;
  uint32_t snapNameP;  // HANDLE_VIA_NAME: the snapshot name, or 0
};
static_assert(sizeof(kova_fssnap_handle) == 88);
static_assert(offsetof(kova_fssnap_handle, maxInodes) == 56);
static_assert(offsetof(kova_fssnap_handle, pathLen) == 64);
static_assert(offsetof(kova_fssnap_handle, snapNameP) == 84);

// GET_INODE_BLOCK (32) and the scan's look-ups (47, 48): one scan of a
// file system or snapshot (160 bytes, packed: the 64-bit scan id lies on
// a 4-byte boundary).  The scan reads the identities, scanId, endInode,
// bufLen and bufP, and reads and writes nextInode and bytesReturned.
const uint32_t kIscanMagic = 0xD00FF005u;
struct __attribute__((packed, aligned(4))) kova_iscan
{
  uint32_t magic;
  uint32_t reserved0;
  uint64_t scanId;         // names the daemon's reader of this scan
  uint32_t nextInode;      // in/out: the first inode still wanted
  uint32_t endInode;       // none at or above it; 0: no end
  uint32_t bufLen;
  uint32_t bufP;           // the user buffer of the records
  uint32_t bytesReturned;  // out
  uint32_t reserved1;
  uint8_t sinceId[kFsSnapIdBytes];    // an incremental scan's base snapshot
  uint8_t scannedId[kFsSnapIdBytes];  // the file system or snapshot scanned
  uint32_t filesetId;
  uint32_t filesetNameLen;
  uint32_t filesetNameP;
  uint32_t poolId;
  uint32_t poolNameLen;
  uint32_t poolNameP;
};
static_assert(sizeof(kova_iscan) == 160);
static_assert(offsetof(kova_iscan, nextInode) == 16 && offsetof(kova_iscan, bytesReturned) == 32);
static_assert(offsetof(kova_iscan, sinceId) == 40 && offsetof(kova_iscan, scannedId) == 88);
static_assert(offsetof(kova_iscan, filesetId) == 136 && offsetof(kova_iscan, poolNameP) == 156);

// One inode's attributes as a scan returns them (104 bytes, packed: the
// 64-bit fields lie on 4-byte boundaries); its checksum covers the record
// with the checksum word left out.
const uint32_t kIattrVersion = 1;
struct __attribute__((packed, aligned(4))) kova_iattr
{
  uint32_t ia_version;
  uint32_t ia_reclen;
  uint32_t ia_checksum;
  uint32_t ia_mode;  // 0 for an inode not in use
  uint32_t ia_uid;
  uint32_t ia_gid;
  uint32_t ia_inode;
  uint32_t ia_gen;
  uint16_t ia_nlink;
  uint16_t ia_flags;
  uint32_t ia_blocksize;
  uint32_t reserved0;
  uint64_t ia_size;
  uint64_t ia_blocks;  // 512-byte units
  uint32_t ia_atime[2];
  uint32_t ia_mtime[2];
  uint32_t ia_ctime[2];
  uint32_t ia_rdev;
  uint32_t ia_hasacl;
  uint32_t ia_modsnapid;
  uint32_t ia_filesetid;
  int32_t ia_datapoolid;
};
static_assert(sizeof(kova_iattr) == 104);
static_assert(offsetof(kova_iattr, ia_checksum) == 8 && offsetof(kova_iattr, ia_nlink) == 32);
static_assert(offsetof(kova_iattr, ia_size) == 44 && offsetof(kova_iattr, ia_atime) == 60);
static_assert(offsetof(kova_iattr, ia_rdev) == 84 && offsetof(kova_iattr, ia_datapoolid) == 100);
// The one place that computes a record's checksum: sealIattr before the
// record goes to the caller, iattrChecksumOK of a record the caller gave.
void sealIattr(kova_iattr *iaP);
bool iattrChecksumOK(const kova_iattr &ia);
// ia_flags bits.
enum : uint16_t
{
  IA_USRQUOTA = 0x0002,
  IA_GRPQUOTA = 0x0004,
  IA_INVALID = 0x0008,  // the inode failed validation
  IA_FILESETQUOTA = 0x0040,
};

// GET_DIR_BLOCK (33) and the other by-inode commands: one file named by
// inode number (148 bytes, packed: the 64-bit fields lie on 4-byte
// boundaries).  GET_DIR_BLOCK reads ino, gen and snapId, and reads and
// writes the listing's fields: count, outBufP, outBufLen, bytesUsed and
// dirPos.
const uint32_t kIfileMagic = 0xD00FF011u;
struct __attribute__((packed, aligned(4))) kova_ifile
{
  uint32_t magic;
  uint32_t reserved0;
  uint32_t ino;
  uint32_t gen;          // the host byte order; inode 3 always has 1
  uint64_t snapId;       // the low 32 bits are the file's snapshot word
  uint32_t openFlags;
  uint32_t mode;
  uint32_t targetP;
  uint32_t bufP;
  uint32_t attrBufLen;
  uint64_t offset;
  uint64_t length;
  uint32_t count;        // out: entries placed
  uint32_t outBufP;      // the user buffer of the entries
  uint32_t outBufLen;
  uint64_t bytesUsed;    // in/out: bytes of the buffer filled
  uint64_t dirPos;       // in/out: where the listing goes on
  uint32_t attrP;
  uint32_t nodeHandle;   // set by the kernel; the caller's value is ignored
  uint32_t retLenP;
  uint64_t prevSnapId;
  uint8_t sgUid[8];
  uint32_t clear;
  int32_t blockHint;
  uint64_t fileSize;
  uint8_t reserved1[8];
  uint64_t nextOffset;
};
static_assert(sizeof(kova_ifile) == 148);
static_assert(offsetof(kova_ifile, snapId) == 16);
static_assert(offsetof(kova_ifile, offset) == 44);
static_assert(offsetof(kova_ifile, count) == 60);
static_assert(offsetof(kova_ifile, bytesUsed) == 72);
static_assert(offsetof(kova_ifile, dirPos) == 80);
static_assert(offsetof(kova_ifile, nodeHandle) == 92);
static_assert(offsetof(kova_ifile, prevSnapId) == 100);
static_assert(offsetof(kova_ifile, clear) == 116);
static_assert(offsetof(kova_ifile, fileSize) == 124);
static_assert(offsetof(kova_ifile, nextOffset) == 140);

// One entry record of the module's own listing: version 1, the record's
// length, the file type (mode >> 12), the inode number, the generation
// the entry keeps, then the name (at most 255 bytes) and its NUL, padded
// to 4 bytes.  In the host byte order.
struct kova_idirent
{
  uint32_t d_version;
  uint16_t d_reclen;
  uint16_t d_file_type;
  uint32_t d_ino;
  uint32_t d_gen;
  char d_name[256];
};
static_assert(sizeof(kova_idirent) == 272);
static_assert(offsetof(kova_idirent, d_name) == 16);
const uint32_t kIdirentVersion = 1;
// The bytes of a record with a name of nameLen bytes (at most 255).
inline int idirentLength(int nameLen)
{
  return (nameLen + 20) & ~3;
}

// The sync and restore control words the kernel sends with the daemon's
// sync of one file system (`kova_rcontrol`).
enum : uint32_t
{
  RCONTROL_SYNC_ONLY = 0,
  RCONTROL_START_RESTORE = 0x1,
  RCONTROL_END_RESTORE = 0x2,
  RCONTROL_ENABLE_RESTORE = 0x10,
  RCONTROL_DISABLE_RESTORE = 0x10000000,
};
const int kRControlWords = 8;
// Fills the eight words: flags, version, resIdSnapId (2 words),
// resIdStripeId (2), snapTime (2), in the host byte order; without an
// identity all but the flags are 0.
void fillRControl(uint32_t *wordsP, uint32_t flags, const FsSnapId *idP);

// What the entry knows of each command number: whether it is one of the
// numbers the entry serves, whether a node other than a regular file may
// take it, and whether it needs the per-open record.  Numbers above 31
// need the superuser.
struct FattrCommandInfo
{
  bool known;
  bool nonRegularOk;
  bool needsVinfo;
};
FattrCommandInfo fattrCommandInfo(int cmd);
// The entry's refusals before anything is locked, in their order: 22 for
// a command the node's type does not take, 1 for the snapshot link
// directory or a command above 31 from a caller other than the superuser.
int fattrEntryRefusal(int cmd, bool regularFile, bool snapLinkDir, bool superUser);
// A preallocation range: 22 for a negative start or length or one that
// runs past the largest offset.
int checkPreallocArgs(const kovaPreallocArgs &a);
// The start-restore checks of identities A and B against the file
// system's format version, restore stripe id and restore snapshot id: 236
// for a version newer than allowed, 190 a bad magic, 33 another stripe
// id, 34 a newer snapshot; A with magic 0 is not checked.
int checkStartRestore(const FsSnapId &a, const FsSnapId &b, uint32_t fsVersion, const uint8_t *fsResStripeId,
                      uint64_t fsResSnapId);
// A pool's free blocks from its two free counters (subblocks): their sum
// in blocks, the first alone when the sum is more than the total, never
// more than the total nor less than 0.
uint64_t poolFreeBlocks(int64_t counterA, int64_t counterB, uint64_t totalBlocks, int32_t subblocksPerBlock);

#endif
