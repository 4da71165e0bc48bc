// The module's read of a file: the entry of slot 28, its fast path from
// the node's buffer cache without any daemon request, the buffer access of
// that path, and the full path that may fetch blocks through the daemon.
#ifndef QX_KERNEXT_KXREAD_H
#define QX_KERNEXT_KXREAD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/linux/cxiUXfer.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

class BufferDesc;
class KernelOperation;
class OpenFile;
class OpenInstance;
class StripeGroup;
struct BRIXVInfo;
struct BufferReq;
struct WhatLocked;
struct ext_cred_t;
struct kovaVfsData_t;

// Options of the full read and write path (`rdwrOptions`).
enum : int
{
  RDWR_READ = 0x01,          // the operation is a read
  RDWR_NOT_PAST_EOF = 0x02,  // an offset at or beyond the file size gives 139
  RDWR_EXCLUSIVE = 0x04,     // read under xw buffer and byte-range modes
  RDWR_MMAP_PAGE = 0x08,     // memory-mapped page I/O
  RDWR_ZERO = 0x10,          // write zeros instead of the caller's data
  RDWR_NO_HISTORY = 0x20,    // do not record the access for prefetching
  RDWR_PAGE_OUT = 0x40,      // the kernel's write-back of mapped pages
  RDWR_PAGE_IN = 0x80,       // a read that fills the kernel's pages of a mapping
};

// Flags of lockBufferForRead.
enum : int
{
  LBR_NO_FETCH = 0x4,  // never ask the daemon: 201 when the block is not cached
};

// An offset at or beyond the end of the file under RDWR_NOT_PAST_EOF.
const Errno E_PAST_EOF = 139;
// A special caller (context above 3) reached a non-regular or metadata file.
const Errno E_SPECIAL_CALLER = 9;

// Read statistics of the node (the monitor's "_rdc_", "_r_", "_br_", "_c_"
// and "_bc_"), and how the reads were served.
struct KReadStats
{
  uint64_t rdc;        // read calls
  uint64_t r;          // block reads that needed the daemon
  uint64_t br;         // their bytes
  uint64_t c;          // block reads served from the cache
  uint64_t bc;         // their bytes
  uint64_t fastReads;  // calls completed by the fast path
  uint64_t fullReads;  // calls that took the full path
};
extern KReadStats kReadStats;

#ifdef KOVA_TEST_HOOKS
// Test hook: the next kCopyFaults copies between a buffer and the caller
// of a read or a write fail as a copy to or from a bad address does (14),
// once the path holds its locks.  kxTakeCopyFault uses one up.
extern int32_t kCopyFaults;
bool kxTakeCopyFault();
#endif

// Slot 28.  With a null operation the read begins and ends its own.  The
// internal-call flag (callers inside the module) suppresses the
// statistics.  Host error number; the request shows what was read.
int kovaRead(kovaVfsData_t *vfsP, KernelOperation *kopP, kovaNode_t *nodeP, int openFlags, cxiUio_t *uioP,
             BRIXVInfo *vinfoP, cxiVattr_t *preAttrP, cxiVattr_t *postAttrP, const ext_cred_t *credP,
             int internalCall, int remapCheck);

// The fast path; the caller holds the record lock, the inode lock mode
// and the DMAPI mode, not the file's mutex.  201: the full path must be
// used.
[[nodiscard]] Errno kPVXReadFast(KernelOperation *kopP, kovaVfsData_t *vfsP, BRIXVInfo *vinfoP, cxiUio_t *uioP,
                                 int openFlags, kovaNode_t *nodeP, OpenFile *ofP);

// Block `key` in mode ro with its data buffer attached, for the access of
// reqP (offset offInBlock in the block).  Flag LBR_NO_FETCH: 201 when the
// block is not valid in the cache.  The caller detaches and releases the
// mode (releaseReadBuffer).  *hitP says whether the cache served it.
[[nodiscard]] Errno lockBufferForRead(KernelOperation *kopP, OpenFile *ofP, const ObjKey &key, int flags,
                                      BufferReq *reqP, int32_t offInBlock, BufferDesc **bdPP,
                                      cxiIOBufferAttachment_t *attP, bool *hitP);
// Detaches the buffer and releases its ro mode.
void releaseReadBuffer(BufferDesc *bdP, cxiIOBufferAttachment_t *attP);
// lockBufferForRead for the full path: a fetch keeps the request's kind
// (a random read names the open file), and nothing is counted.
[[nodiscard]] Errno lockBufferForFullRead(KernelOperation *kopP, OpenFile *ofP, const ObjKey &key, int flags,
                                          BufferReq *reqP, int32_t offInBlock, BufferDesc **bdPP,
                                          cxiIOBufferAttachment_t *attP, bool *hitP);
// A read request of message 18 for len bytes at offset (in block `block`).
void fillReadRequest(BufferReq *reqP, uint32_t kind, uint32_t oiK, uint32_t ofK, int64_t block, int64_t offset,
                     int32_t len);
// Copies n bytes of the block from offset offInBlock to the caller.
[[nodiscard]] Errno copyBlockToCaller(const BufferDesc *bdP, const cxiIOBufferAttachment_t &att, int32_t offInBlock,
                                      int32_t n, cxiUio_t *uioP);
// Counts a block read in kReadStats: from the cache or through the daemon.
void noteBlockRead(StripeGroup *sgP, bool hit, int32_t len);
// A read's access time, set in the cached inode when the instance updates
// access times; the caller holds the inode lock (214 when it is not
// valid).  The layer keeps no attributes of its own (FUSE asks the module
// on every getattr), so no OS node is refreshed.
[[nodiscard]] Errno setReadAccessTime(const OpenInstance *oiP, OpenFile *ofP, const cxiTimeStruc_t &now);

// The full path of a read: block by block through the buffer cache,
// fetching through the daemon.  The file is locked (at least ro in
// byte 2 of *wlP, handed back there), the record lock is held and
// *recordLockedP is 1; it is cleared when the record lock is released
// here.  *holeReadP: a block without a valid disk address was read.
[[nodiscard]] Errno kPVXRead(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP,
                             int rdwrOptions, cxiUio_t *uioP, int openFlags, const FileUID &fileId, OpenFile *ofP,
                             const ext_cred_t *credP, WhatLocked *wlP, int *holeReadP, int keepRecordLock,
                             int *recordLockedP);

// A file of the file system's own (metadata) that special callers may not
// read or write: the inode file, the reserved inodes, the quota, attribute,
// summary, policy and fileset metadata files.
bool isFileSysMetadataFile(const StripeGroup *sgP, const OpenFile *ofP);
// Special callers (context above 3) read and write regular user files
// only: 9 for any other file.
[[nodiscard]] Errno checkSpecialCaller(KernelOperation *kopP, const StripeGroup *sgP, const OpenFile *ofP);

#endif
