// Changing the size and the block map of an open file on its metanode:
// truncation (Truncate.C), clearing a byte range (ClearFile.C) and the
// helpers both use.  The size and the last data block of a file are
// changed together under the atomic-variable mutex, so that the daemon and
// the module always read the two as one.
#ifndef QX_FS_SIZECHANGE_H
#define QX_FS_SIZECHANGE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tm/Conflict.h"

class BRL;
class BRLock;
class FileMetadata;
class OpenFile;
class FSOperation;
class OpenInstance;
class ThMutex;

// The snapshot copy was made and every lock given up: the caller locks
// the file again and repeats the call with its retried flag set.
const Errno E_SNAP_COPIED = 310;
// The file belongs to a snapshot, which is never changed.
const Errno E_SNAPSHOT_FILE = 314;
// The size check of a truncation found another size.
const Errno E_SIZE_CHANGED = 681;

// The synchronous-write open flag that size changes test (the others are
// the kernel open flags of MBXVFSParms.h).
const int OPEN_SYNC = 0x1000;

// The atomic-variable mutex the daemon's start-up makes (null before).
extern ThMutex *atomicVarMutexP;
// fileSize and lastDataBlock set as one, under the atomic-variable mutex.
void setSizeAndLastBlock(FileMetadata &m, int64_t size, int64_t lastBlock);

// A size change's byte-range lock in xw, given back at the latest when
// the object goes.
struct SizeChangeRange
{
  BRL *brlP = nullptr;
  ByteRange range{0, 0};
  BRLock *handle = nullptr;

  SizeChangeRange() = default;
  SizeChangeRange(const SizeChangeRange &) = delete;
  SizeChangeRange &operator=(const SizeChangeRange &) = delete;
  ~SizeChangeRange() { unlock(); }
  // Bytes first to last (end inclusive); 22 for a negative or empty range.
  [[nodiscard]] Errno lock(OpenFile *ofP, int64_t first, uint64_t last);
  void unlock();
};

// Asks the module to refresh its copy of the file's inode (what: the
// kinds of change, 0x08 size, 0x20 times).
void refreshKernelInode(OpenFile *ofP, int what);

// The size raised to offset (the last block the one holding its last
// byte); a fragment last block passed over is marked to become a full
// block.
void growFileTo(FileMetadata &m, int64_t offset);

// The truncation of an open file that opP holds locked in xw, on the
// file's metanode.  oiP: the caller's instance (null for a request of
// another node).  flags: the caller's open flags; checkSize: truncate only
// when the size is expectedSize.  9 without write access, 22 for a quota
// file or a negative size, 314 for a file of a snapshot, 681 when the
// check fails, 310 after the snapshot copy (the caller relocks and calls
// again with retried 1).
[[nodiscard]] Errno PVXTrunc(FSOperation *opP, OpenInstance *oiP, int flags, int64_t newSize, int checkSize,
                             int64_t expectedSize, int retried);

// The clear of [start, start + len) of the file opP holds locked in xw,
// on its metanode.  A caller context above 3 (a data-management
// application) punches a hole: length 0 to the end of file, the times
// left alone.  9 without write access (and for a data-management punch of
// a file other than a user file, or of a reserved file), 22 for a file
// other than a user file or a negative range, 314 for a file of a
// snapshot, 16 for a data-management punch of a file mapped on another
// node, 310 after the snapshot copy.
[[nodiscard]] Errno PVXClear(FSOperation *opP, OpenInstance *oiP, int flags, int64_t start, int64_t len,
                             int retried);

// The last block of the instance's file, blockToExpand, made a full
// block (request 41): 22 for another block, 52 or 666 for a file system
// not in use.
[[nodiscard]] Errno PVXExpandLastBlock(OpenInstance *oiP, int64_t blockToExpand);

// Blocks allocated ahead of writing for the holes of [start, start + len)
// of the instance's file, read as zeroes until written (request 43): 109
// on a file system whose format has no phantom blocks, 13 without write
// access, 22 for a negative or overflowing range.
[[nodiscard]] Errno PVXPreAlloc(OpenInstance *oiP, int flags, int64_t start, int64_t len);

#endif
