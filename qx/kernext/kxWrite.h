// The module's write path: the write entry (slot 29) with its fast path in
// the cached buffers, the full block-by-block path that may wait for
// tokens and have the daemon allocate, the buffer lock of a write, and
// the group commit of synchronous writers; and the flush entries fsync
// (slot 7) and fsync of a range (slot 21).
#ifndef QX_KERNEXT_KXWRITE_H
#define QX_KERNEXT_KXWRITE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/tasking/MBXVFSParms.h"

class BufferDesc;
class KernelOperation;
class OpenFile;
class OpenInstance;
class kovaNode_t;
struct BRIXVInfo;
struct BufferReq;
struct FileUID;
struct WhatLocked;
struct ext_cred_t;
struct kovaVfsData_t;

// Open flags of the module's file operations (the access mode replaced by
// 0x1 read and 0x2 write).
enum : int
{
  KOVA_FREAD = 0x1,
  KOVA_FWRITE = 0x2,
  KOVA_FAPPEND = 0x400,
  KOVA_FSYNC = 0x1000,
  KOVA_FDIRECT = 0x4000,
};

// The fast path could not finish: the full path must move the data.
const Errno E_USE_FULL_PATH = 201;
// A copy into the newest snapshot is due before the blocks change.
const Errno E_SNAP_COPY_DUE = 310;

// Sync flags of a commit: a writer that was not O_SYNC (a direct write
// that fell back to the cache) only asks for its data.
const int32_t kSyncFlagsDataOnly = 512;

// Statistics items of the write path in vfsStats.
enum VfsWriteStat : int
{
  VFS_STAT_FAST_WRITE = 51,
  VFS_STAT_SYNC_WRITES = 53,
  VFS_STAT_AVOIDED_FSYNCS = 54,
  VFS_STAT_YIELD_SYNC_WRITERS = 55,
  VFS_STAT_COALESCE_FIRST = 56,  // 56 + min(waiters, 7): flushes by writers covered
};

// What the write entries did (statistics; tests read them).
struct KWriteStats
{
  uint32_t wc;             // write calls
  uint32_t fastWrites;     // calls the fast path completed
  uint32_t fullWrites;     // calls that took the full path
  uint32_t commitFlushes;  // flushes of the group commit
  uint32_t fsyncCalls;     // fsync and fsync-of-a-range calls
  uint32_t writebehind;    // buffers a write was done with, put on the write-behind list
};
extern KWriteStats kWriteStats;

#ifdef KOVA_TEST_HOOKS
// Test hook: the next `armed` commits of a synchronous writer hold, with
// the record lock, before they decide, until a second synchronous writer
// of the open is active (at once when it already is; or kSyncPairWaitMs
// passed); `met` and `missed` count how the holds ended.  Without it two writers
// overlap only when one arrives while the other has not yet decided.
struct KSyncPairHold
{
  int32_t armed;
  uint32_t met;
  uint32_t missed;
};
extern KSyncPairHold kSyncPairHold;
const int kSyncPairWaitMs = 20000;
#endif

// Slot 29.  Writes the request's bytes at its offset (at the file size
// with O_APPEND); the request is advanced by what was written.  A write
// at or beyond the largest file size signals the thread (SIGXFSZ) and
// fails with EFBIG; one that crosses it stops there.  A host errno.
int kovaWrite(kovaVfsData_t *vfsP, KernelOperation *kopP, kovaNode_t *nodeP, int openFlags, cxiUio_t *uioP,
              BRIXVInfo *vinfoP, cxiVattr_t *preVaP, cxiVattr_t *postVaP, const ext_cred_t *credP,
              int internalCall, int remapCheck);

// A page-out of a mapping written as a write through the node's open
// record (the write takes the range's write token as any write does);
// direct: its bytes go to the disks without the cache, as a direct open's
// would, and what the disks do not take directly (holes, blocks the
// daemon finds cached) through it; *directP false after such a fall-back.
// A host errno; the request shows what was written.
int kovaPageOutWrite(kovaVfsData_t *vfsP, kovaNode_t *nodeP, cxiUio_t *uioP, BRIXVInfo *vinfoP,
                     const ext_cred_t *credP, bool *directP);

// The fast path: at most two cached blocks, the inode mode held without a
// token request.  201 or 310: the full path must be used.
[[nodiscard]] Errno kPVXWriteFast(KernelOperation *kopP, kovaVfsData_t *vfsP, BRIXVInfo *vinfoP, cxiUio_t *uioP,
                                  int openFlags, kovaNode_t *nodeP, OpenFile *ofP, const ext_cred_t *credP);

// The full path of one write, after the entry locked the file (wlP holds
// at least wo).  *syncNeededP: a direct write fell back to the cache and
// must be flushed; *writtenP the bytes written ({INT64_MAX, 0} none).
[[nodiscard]] Errno kPVXWrite(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP,
                              int rdwrOptions, cxiUio_t *uioP, int openFlags, const FileUID &fileId, OpenFile *ofP,
                              const ext_cred_t *credP, WhatLocked *wlP, int checkFileSize, int64_t dmFileSize,
                              int *syncNeededP, MBByteRange *writtenP, int *recLockedP);

// The buffer of block `block` for a write of `length` bytes at offInBlock,
// in mode xw with enough space assigned: from the cache when it holds the
// bytes, else fetched for write from the daemon (which allocates).  On 0
// *bdPP is held and locked; give it back with releaseBufferForWrite.  For
// the fast path (fastPath) 310 when a snapshot copy is due, and the
// instance is sent to the full path from now on when the fetch leaves it
// committed data or passes the write-behind threshold.
[[nodiscard]] Errno lockBufferForWrite(KernelOperation *kopP, OpenFile *ofP, BRIXVInfo *vinfoP, int64_t block,
                                       int openFlags, int offInBlock, int length, int subblocksNeeded,
                                       const ext_cred_t *credP, bool fastPath, BufferDesc **bdPP);
// The same for a write that a data-shipping agent instance of this node
// does for a client of its run: the block is fetched for agentP, whose
// buffers hold the blocks of the partitions it serves (never the fast
// path's checks).
[[nodiscard]] Errno lockBufferForAgentWrite(KernelOperation *kopP, OpenFile *ofP, const OpenInstance *agentP,
                                            int64_t block, int openFlags, int offInBlock, int length,
                                            int subblocksNeeded, const ext_cred_t *credP, BufferDesc **bdPP);
void releaseBufferForWrite(BufferDesc *bdP);

// Slots 7 and 21: the file's data and inode flushed by the daemon (all of
// it, or [offset, offset + length - 1], length 0 to the end).
int kovaFsync(kovaVfsData_t *vfsP, BRIXVInfo *vinfoP, kovaNode_t *nodeP, int flags, const ext_cred_t *credP);
int kovaFsyncRange(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int64_t offset, int64_t length,
                   const ext_cred_t *credP);
// The NFS server's commit of a file (slot 8): flushed only on a file
// system mounted with nfssync, else nothing; a host errno.
int kovaSyncNFS(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, const ext_cred_t *credP);

// The byte range an fsync of [offset, offset + length) flushes; length 0
// or a range past the largest offset runs to the end.  22 for a negative
// offset or length.
[[nodiscard]] Errno fsyncRangeOf(int64_t offset, int64_t length, MBByteRange *rP);

// The group commit's merge: the pending range widened over the written
// one (unsigned bounds); a flags candidate of 0 makes the commit a full
// one.
void mergeSyncRange(BRIXVInfo *vinfoP, const MBByteRange &written, int32_t flagsCandidate);

#endif
