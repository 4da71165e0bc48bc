// The module's requests that change a file's size, allocation, owner or
// replication: truncate (6), clear a byte range (4), preallocate (43),
// change the owner when the file system keeps quotas (45) and change the
// replication factors and storage pool (17).  Each follows the protocol of
// KernelRequest.  Beside them the values of the file-attribute command,
// read in the kernel from the cached inode.
#ifndef QX_KERNEXT_KXATTRREQUESTS_H
#define QX_KERNEXT_KXATTRREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
struct BRIXVInfo;
struct FileUID;
struct ext_cred_t;
struct qxfattrReasonCodeInfo;

// Message types of these requests.
const uint32_t MBFClear = 4;
const uint32_t MBFTrunc = 6;
const uint32_t MBSetQXfattr = 17;
const uint32_t MBPreAlloc = 43;
const uint32_t MBChown = 45;

// The signal a size beyond the largest file size sends the caller.
const int kSigFileSize = 25;
// Formats up to this version have no storage pools.
const int32_t kLastFormatWithoutPools = 900;

// Sets the size of the record's file to newSize (6).  checkSize 1: only
// when the size is still expectedSize (681 otherwise).  A file of a
// snapshot gives 1, a size above the largest file size 27 with signal 25
// to the calling thread, a negative size 22; none of them is sent.
[[nodiscard]] Errno kPVXFtrunc(KernelOperation *opP, const FileUID &fileId, BRIXVInfo *vinfoP, int openFlags,
                               int64_t newSize, const ext_cred_t *credP, uint32_t checkSize, int64_t expectedSize);

// Frees the blocks of [offset, offset + length) of the record's file, the
// size unchanged (4).  A range past the largest file size gives 27 with
// signal 25, a negative one 22; neither is sent.
[[nodiscard]] Errno kPVXClear(KernelOperation *opP, BRIXVInfo *vinfoP, int openFlags, int64_t offset,
                              int64_t length, const ext_cred_t *credP);

// Allocates blocks ahead of writing for the holes of [offset, offset +
// length) (43); a negative or overflowing range gives 22 unsent.
[[nodiscard]] Errno kPVXPreAlloc(KernelOperation *opP, BRIXVInfo *vinfoP, int openFlags, int64_t offset,
                                 int64_t length, const ext_cred_t *credP);

// The owner change of the open file by the daemon (45), which charges the
// quotas; flags 0x4 keep the owner, 0x20 keep the group.
[[nodiscard]] Errno kPVXChown(KernelOperation *opP, uint32_t genNum, OpenFile *ofP, int32_t flags, uint32_t uid,
                              uint32_t gid, const ext_cred_t *credP);

// The replication factors and the storage pool of the record's file
// (17): what says which of them change (and whether the file is
// restriped, with attrFlags), a factor 0 keeps the file's.  A pool-name
// length below 1 sends no name; a name that does not fit the record's
// 256-byte field with its NUL gives 22 unsent, as do a record without a
// live instance or a missing name.  rcP (may be null) is cleared first and
// gets the daemon's three reason codes after an error reply.
[[nodiscard]] Errno kPVXSetQXfattr(KernelOperation *opP, BRIXVInfo *vinfoP, int32_t what, int32_t attrFlags,
                                   int32_t dataReplicas, int32_t maxDataReplicas, int32_t metaReplicas,
                                   int32_t maxMetaReplicas, int32_t poolNameLen, const char *poolNameP,
                                   qxfattrReasonCodeInfo *rcP, const ext_cred_t *credP);

// Kinds of kPVXGetQXfattr.
enum : int
{
  QXFATTR_REPLICATION = 3001,   // the four replication factors and the flag word
  QXFATTR_POOL_NAME = 3002,     // the file's storage pool
  QXFATTR_FILESET_NAME = 3003,  // the file's fileset
  QXFATTR_SNAP_NAME = 3004,     // the file's snapshot ("" in the active file system)
};
// The bits of the flag word of kind 3001.
enum : int32_t
{
  QXFATTR_EXPOSED = 1 << 30,
  QXFATTR_ILL_REPLICATED = 1 << 29,
  QXFATTR_UNBALANCED = 1 << 28,
  QXFATTR_DATA_UPDATE_MISS = 1 << 27,
  QXFATTR_META_UPDATE_MISS = 1 << 26,
  QXFATTR_ILL_PLACED = 1 << 25,
};

// One value of the file-attribute command for the file fileId names, read
// under its ro lock from the cached inode and the file system's tables
// (no daemon request).  Kind 3001: values[] the data replicas, maximum
// data replicas, metadata replicas and maximum metadata replicas, *flagsP
// the flag word.  The name kinds: the name with its NUL copied into the
// kernel buffer bufP of *bufLenP bytes, *bufLenP set to the name's length
// with its NUL; 7 (nothing copied) when the buffer is shorter.  22 for
// another kind; a fileset name of a format that has filesets is not
// served yet ("not supported").
[[nodiscard]] Errno kPVXGetQXfattr(KernelOperation *opP, const FileUID &fileId, int kind, int32_t values[4],
                                   int32_t *flagsP, int32_t *bufLenP, char *bufP);

#endif
