// Services of the portability layer (cxihost) that the module `brix` calls,
// and the two entry tables the module fills at load.  Everything here has C
// linkage: the module is a shared object resolved against the host program.
#ifndef QX_CXI_CXI_H
#define QX_CXI_CXI_H

#include <stddef.h>
#include <stdint.h>

#define KOVA_OPS_COUNT 63
#define SS_IOCTL_SLOTS 124

#include "qx/cxi/cxiRecords.h"
#include "qx/cxi/ssBlock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*cxiFunc_t)(void);
typedef int (*ssIoctlEntry_t)(unsigned int cmd, unsigned long arg);
typedef int (*ssDirectEntry_t)(unsigned long arg);
typedef int (*kovaConfigEntry_t)(int cmd);
typedef int (*kovaCleanupEntry_t)(void);

// Tables owned by the layer, filled by the module.
extern cxiFunc_t kova_ops[KOVA_OPS_COUNT];
extern cxiFunc_t ss_ioctl_op[SS_IOCTL_SLOTS];

// The module object handed to cxiExportModuleStruct: what the layer may look
// at for status and crash analysis.
typedef struct cxiModule_t {
  const char *name;
  const volatile int32_t *initStateP;  // brixInitState
  const void *symbolTableP;            // Symbol_table (DbgSyms)
  const char *buildDate;
  const char *buildTime;
  // Test hooks of the module, run by the layer's admin socket on kernel
  // threads: writes its answer to out; 0 or a host errno.
  int (*testHookP)(int argc, const char *const *argv, char *out, int outLen);
} cxiModule_t;

// Module load protocol.
int kova_init(void);
void kova_clean(void);
void reset_kova_operations(void);
void cxiExportModuleStruct(void *modP);

// Kernel log and panic.
// Trace level per class, 54 signed bytes like the daemon's levels.
#define CXI_TRACE_CLASSES 54
extern signed char *TraceFlagsP;
// Kernel trace records go straight into the host's trace ring.
void cxiTraceRecord(const void *rec, unsigned len);
void trc_fsync(void);

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void cxiPanic(const char *msg) __attribute__((noreturn));

// The calling context (the process on whose behalf module code runs).
int cxiIsSuperUser(void);
int cxiGetPid(void);
int cxiGetThreadId(void);
int cxiIsKovaThread(void);
void cxiRegisterCleanup(void);
void cxiIncModuleCounter(int up);
void cxiSetErrno(int err);
int cxiGetErrno(void);

// The calling process's credential in the module's form (uid, gid, a
// 16-bit group count, 2 bytes of pad, the 32-bit groups) into the `bytes`
// at credP; *neededP gets its length.  0; E2BIG when it does not fit
// (nothing written); EIO when the caller's groups cannot be read; EINVAL
// for no buffer or fewer than 12 bytes.  The host's kernel threads are the
// superuser with no groups.
int cxiSetCred(void *credP, int bytes, int *neededP);

// A path of the calling process (resolved in its root and working
// directory) to the mount of this layer it lies in and the module's node
// of its file, held until cxiPathRel(*refPP): 0, ENOENT for an empty path,
// EINVAL for a file of no such mount, ESTALE when the node is gone, or the
// host's error of the lookup.
int cxiPathToVfsP(const char *pathP, void **vfsPP, void **nodePP, void **refPP);
void cxiPathRel(void *refP);
// A descriptor of the calling process: the mount of this layer its file
// lies in and the module's node, held until cxiReleaseFile(*fileP): 0,
// EBADF for a descriptor the caller does not have, EINVAL for a file of
// no such mount, ESTALE when the node is gone.
int cxiGetFileAndVp(int fd, void **fileP, void **vfsPP, void **nodePP);
void cxiReleaseFile(void *fileP);

// Copies between the caller's memory and module memory: 0 or a host errno.
int cxiCopyIn(const void *userSrc, void *kernDst, unsigned long len);
int cxiCopyOut(const void *kernSrc, void *userDst, unsigned long len);
int cxiCopyInstr(const void *userSrc, void *kernDst, unsigned long len,
                 unsigned long *lenCopiedP);
// The calling process's environment: its size in bytes (0 for kernel
// threads), and a copy into a buffer of that size (0 or a host errno).
int cxiGetUserEnvironmentSize(void);
int cxiGetUserEnvironment(void *buf, int size);

// Pinned kernel memory below 4 GB.
void *cxiMallocPinned(unsigned long len);
void cxiFreePinned(void *p);
// Large kernel allocations (tables sized by the daemon); null when memory
// is short.
void *cxiBigMalloc(unsigned long len);
void cxiBigFree(void *p);
// Pinned memory that the daemon maps too, at the same address: the wait
// words daemon threads and kernel threads sleep on together.  Its root
// record (64 bytes) is the user's; null when there is no such memory.
void *cxiMallocWaitWords(unsigned long len);
void cxiFreeWaitWords(void *p);
void *cxiWaitWordsRoot(void);

// Blocking mutexes (44 bytes) of kernel code, with per-lock-id statistics
// of acquisitions and conflicts.
#define CXI_BLOCKING_MUTEX_IDS 48

typedef struct cxiBlockingMutexStats_t
{
  uint32_t acquires;
  uint32_t conflicts;
} cxiBlockingMutexStats_t;
extern cxiBlockingMutexStats_t BlockingMutexStatsTable[CXI_BLOCKING_MUTEX_IDS];

void cxiBlockingMutexInit(cxiBlockingMutex_t *mp, int lockId);
void cxiBlockingMutexTerm(cxiBlockingMutex_t *mp);
void cxiBlockingMutexAcquire(cxiBlockingMutex_t *mp);
void cxiBlockingMutexRelease(cxiBlockingMutex_t *mp);
int cxiBlockingMutexHeldByCaller(const cxiBlockingMutex_t *mp);

// Wait events (16 bytes).  A wait releases the given blocking mutex while
// asleep and takes it again; it answers 1 after a wake-up, 4 when an
// interruptible wait was interrupted, or the code a broadcast passed.
#define CXI_WAIT_INTERRUPTIBLE 0x1

void cxiWaitEventInit(cxiWaitEvent_t *ev);
int cxiWaitEventWait(cxiWaitEvent_t *ev, cxiBlockingMutex_t *mp, int flags);
void cxiWaitEventSignal(cxiWaitEvent_t *ev);
void cxiWaitEventBroadcast(cxiWaitEvent_t *ev);
void cxiWaitEventBroadcastRC(cxiWaitEvent_t *ev, int rc);
int cxiWaitEventHasWaiters(cxiWaitEvent_t *ev);
// A caller that holds the mutex every woken thread takes next may keep the
// wake-ups of its signals and broadcasts from now on until it gives the
// mutex up (cxiWaitEventWakeKept) or sleeps, so that the woken threads do
// not find the mutex still held.  The events move on at once.
void cxiWaitEventKeepWakes(void);
void cxiWaitEventWakeKept(void);

// The size and alignment of the stacks of threads that run module code.
unsigned long cxiGetKernelStackSize(void);
// The small thread id of the daemon thread whose stack holds the address.
int cxiStackAddrToThreadId(unsigned long stackAddr, int *tidP);

// The time of day.
typedef struct cxiTimeStruc_t
{
  uint32_t tv_sec;
  uint32_t tv_nsec;
} cxiTimeStruc_t;
void cxiGetTOD(cxiTimeStruc_t *tP);

// The largest file size the layer serves; a signal to the thread on whose
// behalf the module runs (0 or a host errno); a yield of the processor.
int64_t cxiGetMaxFileSize(void);
int cxiSendSigThread(int sig);
void cxiYield(void);

// VFS call statistics (788 bytes): 64 items of count, seconds and
// nanoseconds; the enabled word; the start and stop times.
typedef struct VFSStatItem
{
  uint32_t count;
  uint32_t sec;
  uint32_t nsec;
} VFSStatItem;
typedef struct vfsStats_t
{
  VFSStatItem items[64];
  uint32_t enabled;
  cxiTimeStruc_t startTime;
  cxiTimeStruc_t stopTime;
} vfsStats_t;
extern vfsStats_t vfsStats;

// A record-lock call on a file's lock list (the layer's lock object of the
// file): cmd 5 tests (the conflicting lock, or l_type 2, comes back in
// *lockP), 6 sets or unlocks, 7 sets and may wait.  The range is absolute
// (l_whence 0, l_start >= 0, l_len >= 0; 0 reaches the end of the file).
// 7 that conflicts answers 11 with the handle of the waiting request in
// *blockerP: the layer calls retryP with it once the conflicting lock may
// have gone, and hands the handle (pinned memory) over with that call; 35
// when the wait would close a cycle.  0 or a host errno.
int cxiFcntlLock(void *fileP, int cmd, cxiFlock_t *lockP, int (*retryP)(void *blocker),
                 uint32_t *blockerP);
// Cancels the waiting request of a handle that 7 gave and frees the
// handle; nothing when its retry ran already.
int cxiFcntlUnblock(uint32_t blocker);
// Removes the record locks of every file of a file system, each file's
// through slot 39 with the daemon's process id.  The last slot's result.
int cxiFcntlReset(void *osFileSysP, int pid);
uint64_t cxiGetFcntlOwner(const cxiFlock_t *lockP);
// Slot 38: a record-lock call of the caller on the node's file.  lockObjP
// is the layer's lock object of the file, offset the caller's file offset
// (for l_whence 1), lockP the lock in the caller's terms (the answer of a
// test comes back in it), cmd 5, 6 or 7.  A host errno.
typedef int (*kovaFcntlEntry_t)(void *kopP, void *vfsP, void *vP, void *lockObjP, void *callerLockP,
                                void *nodeP, int64_t offset, cxiFlock_t *lockP, int cmd, void *retryFcn,
                                uint32_t *retryIdP, const void *credP);
// Slot 39: removes every record lock of the file but the daemon's.
typedef int (*kovaFcntlResetEntry_t)(void *lockObjP, int daemonPid);
// Disk I/O of the module's kernel transfers: nSectors of sectorSize bytes
// from `sector` of the block device `dev` into or out of the page-pool data
// (or a range the module pinned for a direct transfer) at dataAddr +
// bufOffset, synchronously; a completed write is on the device.  A `dev`
// with CXI_FILE_DISK_DEV set names a disk that is a regular file of the
// node's /dev by its inode number (the low bits).  0 or a negative host
// errno.
#define CXI_FILE_DISK_DEV (1ULL << 63)
int cxiKDoIO(uint32_t dataAddr, int isWrite, uint64_t dev, int64_t sector, int sectorSize,
             int nSectors, int bufOffset);
// One transfer of cxiKDoIOBatch: cxiKDoIO's arguments, and its result (0
// or a negative host errno) once the batch returns.
typedef struct
{
  uint32_t dataAddr;
  int32_t isWrite;
  uint64_t dev;
  int64_t sector;
  int32_t sectorSize;
  int32_t nSectors;
  int32_t bufOffset;
  int32_t result;
} cxiKIOReq_t;
// The most transfers of one batch.
#define CXI_KIO_BATCH_MAX 16
// Up to CXI_KIO_BATCH_MAX transfers as cxiKDoIO makes them, in flight
// together (a transfer on several disks, or several blocks of one, waits
// for the slowest rather than for their sum); each request's result is
// set.  0, or EINVAL for a count out of range (no result set).
int cxiKDoIOBatch(cxiKIOReq_t *reqs, int n);
// The geometry of block device (devLow, devHigh): 12 bytes, the size in
// bytes (low, high word) and the logical sector size.  0 or a host errno.
int GetDiskInfoX(uint32_t devLow, uint32_t devHigh, void *info12P);
// The trace switch of control command 11.
int cxiTrace(unsigned long arg);

// The SMB oplock break queue: 0 or a host errno.
int cxiInitBreakQ(void);
int cxiTermBreakQ(void);
int cxiSendBreakMsg(void *breakRecordP);
// Delivers an oplock break to the file server that registered
// `breakArgP` with the open, asking it down to `level`: 0 or a host
// errno.  No file server runs over this layer: ENOSYS, except in a test
// build, where the host records the break for the test (`cxiadm
// oplockbreaks`) as the server's having taken it.
int cxiBreakOplock(void *breakArgP, int level);
// The share-mode control of an open for a file server's share
// reservation (the module's kovaReserveShare): type 1 takes the share
// bits, 5 takes them and waits for the token, 2 gives them back, through
// the module's own control of the open's share modes (slot 49).  `datum`
// is the layer's datum of the open: its mount's private data here.  0 or
// a host errno.
int setSMBOpenLockControl(void *datum, void *vinfoP, int type, int shareBits);
// The oplock of an open for a file server's delegation (the module's
// kovaReserveDelegation): `level` 0 none, 1 shared, 2 exclusive for the
// delegation kind `kind` (0 none, 1 read, 2 write), through the module's
// oplock of the open (slot 51) with the kind as the open's access (kept
// for kind 0) and `breakArgP` as its break datum.  *grantedKindP is the
// kind granted, the oplock level granted (0 none).  The module's oplock
// request always waits for its token, so `wait` asks nothing more.  0 or
// a host errno.
int setSMBOplock(void *datum, void *vinfoP, int level, int kind, void *breakArgP, int *grantedKindP, int wait);
// Whether the calling thread is a thread of the host's NFSv4 server: no
// NFS server runs over this layer, so never, but for a test build's hook
// thread marked as one (cxiTestNFS4Thread).
int cxiIsNFS4Thread(void);
#ifdef KOVA_TEST_HOOKS
void cxiTestNFS4Thread(int on);
#endif

// The next completed asynchronous socket operation, -1 when none is left.
int socket_aio_dequeue(void);

// Sleeps for `ms` milliseconds; a kernel process being stopped wakes early.
void cxiSleep(int ms);

// Kernel processes: host threads that run module code as the kernel.
typedef struct cxiKProcData_t
{
  int32_t pid;                  // -2 while none runs, positive while it runs
  cxiBlockingMutex_t lock;
  cxiWaitEvent_t kprocEvent;    // work / pass-done event
  cxiWaitEvent_t startStopEvent;
  int32_t startWord;
  int32_t terminate;            // stop flag
  void (*fnP)(void *);
  void *fnArgP;
  const char *nameP;
  // The scheduling priority it runs at, on the daemon's scale (60 is the
  // host's normal one, each step one nice level); 0: the host's own.
  int32_t priority;
} cxiKProcData_t;

// A page I/O buffer of a mapped file (`_cxibuf_t`), handed to the module
// in chains through kova_ops slot 4 (kovaQueueBufs): a page-in reads the
// file into the data, a page-out writes the data to the file.  The layer
// owns the buffer; the module completes it with IoDone, once.
typedef struct _cxibuf_t
{
  struct _cxibuf_t *av_forw;  // the chain, or the pagers' queue
  struct _cxibuf_t *av_back;
  void *b_pageP;              // the page, for the layer
  void *b_vp;                 // the file's node (kovaNode_t)
  void *b_vinfoP;             // the open that mapped the page, or null
  void *b_vfsP;               // the module's record of the node's mount
  const void *b_credP;        // the credentials of the page's user
  char *b_baddr;              // the data
  long b_flags;               // CXIBUF_*
  int64_t b_filePos;          // the page's file offset (getFilePos)
  int32_t b_bcount;           // bytes
  int32_t b_error;            // host errno, with CXIBUF_ERROR
  // The layer's completion of the buffer (called by IoDone), and its own.
  void (*b_iodone)(struct _cxibuf_t *bufP);
  void *b_layerP;
} cxibuf_t;
#define CXIBUF_READ 0x1         // a page-in; otherwise a page-out
#define CXIBUF_ERROR 0x4        // b_error holds the error
#define CXIBUF_ASYNC 0x100      // queue for the pagers
#define CXIBUF_STORE 0x2000     // a store
#define CXIBUF_PROTFAULT 0x4000 // a write to a page mapped read-only
#define CXIBUF_NOFILL 0x10000   // a page-in that must not fill a hole
#define CXIBUF_DMREAD 0x20000   // a page-in that raises the data-management read event
// The buffer's I/O is done: the layer's completion runs.
void IoDone(struct _cxibuf_t *bufP);
// The 64-bit file offset of the buffer's page.
int64_t getFilePos(const struct _cxibuf_t *bufP);

// Starts the process; its pid, or a negative host errno.
int cxiStartKProc(cxiKProcData_t *kp);
// Sets the stop flag, wakes the process and waits until it ended.
void cxiStopKProc(cxiKProcData_t *kp);

// Shared memory: 0 or a host errno.  Allocating or attaching hands the
// segment's descriptor to the calling process with the reply.
int cxiCalcMaxSharedSegment(uint32_t limit, uint32_t *maxP);
int cxiInitPtrSwizzling(uint32_t *startP, uint32_t *endP);
int cxiAllocSharedMemory(cxiMemoryMapping_t *mapP, int isSharedSegment);
int cxiFreeSharedMemory(cxiMemoryMapping_t *mapP, int isSharedSegment);
int cxiRecordSharedMemory(cxiMemoryMapping_t *mapP);
int cxiAttachSharedMemory(cxiMemoryMapping_t *mapP, int isSharedSegment);
int cxiDetachSharedMemory(cxiMemoryMapping_t *mapP, int isSharedSegment);
// Processes other than the caller that attached the segment's first piece
// and have neither detached it nor ended.
int cxiSegmentUsers(void);
int cxiXmemXfer(unsigned long w0, unsigned long w1, unsigned long w2, uint32_t *valueP,
                unsigned long w4);
int cxiKibdPin(unsigned long addr, unsigned long len, uint32_t *handleP);
int cxiKibdUnpin(uint32_t handle);
void cxiKibdUnpinAll(void);
uint32_t cxiGetKernelBoundary(void);
int cxiSetPageoutThread(void);
int cxiClearPageoutThread(void);
int cxiHasMountHelper(void);

// Mount services and the dead-man timers.
int cxiInitVFS(int how);
// Dead-man timers of the disk leases: when a started timer runs out, the
// layer calls the hook with the slot; I/O still in progress then means this
// node may no longer write to the shared disks, and the host panics.
#define CXI_DMS_SLOTS 32
void cxiInitDMS(void);
void cxiShutdownDMS(void);
void cxiStartDMS(int slot, int delaySeconds, int (*hookP)(int slot));
void cxiStopDMS(int slot);

// The module's file-system entries as the layer calls them through
// `kova_ops`.  Records exchanged with them:
// Statfs record of slot 2 (116 bytes).
typedef struct cxiStatfs_t
{
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint32_t f_bsize;
  uint32_t f_files;
  uint32_t f_ffree;
  uint32_t f_fsid[2];
  uint32_t f_frsize;
  char f_mntonname[32];
  char f_fname[32];
  uint32_t f_namelen;
} cxiStatfs_t;
// Attribute record of the module's nodes (104 bytes).
typedef struct cxiVattr_t
{
  int32_t va_type;
  uint32_t va_mode;
  uint32_t va_uid;
  uint32_t va_gid;
  uint32_t va_fsid[2];
  uint32_t va_serialno;  // external inode number
  uint16_t va_nlink;
  uint16_t va_pad30;
  uint32_t va_word32;
  uint32_t va_size[2];   // low, high
  uint32_t va_blocksize;
  uint32_t va_blocks;    // 512-byte units
  cxiTimeStruc_t va_atime;
  cxiTimeStruc_t va_mtime;
  cxiTimeStruc_t va_ctime;
  uint32_t va_rdev[2];
  uint32_t va_word84;
  uint32_t va_word88;
  uint32_t va_word92;
  uint32_t va_xflags;    // 1 access not by mode bits alone, 2 volatile
  uint32_t va_gen;
} cxiVattr_t;

// One piece of a request's memory.
typedef struct cxiIovec_t
{
  void *iov_base;
  unsigned long iov_len;
} cxiIovec_t;
// A read or write request: the caller's pieces of memory, where in the
// file it goes and what is left of it.  The copy services advance the
// pieces, the offset and the residual count as they move bytes.  The
// high byte of the flag word, when not 0, is the operation context of an
// invisible read or write; the low byte belongs to the layer.
typedef struct cxiUio_t
{
  cxiIovec_t *uio_iov;
  int32_t uio_iovcnt;
  int32_t uio_resid;
  int64_t uio_offset;
  uint16_t uio_flags;
  uint16_t uio_pad[3];
} cxiUio_t;
// Flags of the layer's byte of uio_flags.  CXI_UIO_MAPPED_WRITABLE: a read
// that fills pages of a mapping the caller may store into; it is read
// under the range's write token, so that the kernel's write-back of the
// stored pages is written before that token leaves the node.
#define CXI_UIO_MAPPED_WRITABLE 0x01
// CXI_UIO_PAGE_IN: a read that fills pages of a mapping, which the kernel
// holds locked until it is answered (with or without the flag above).
#define CXI_UIO_PAGE_IN 0x02
// Slot 28: reads the request's bytes of an open file (vinfoP: the open's
// record); the request shows what was moved.
typedef int (*kovaReadEntry_t)(void *vfsP, void *kopP, void *nodeP, int openFlags, cxiUio_t *uioP, void *vinfoP,
                               cxiVattr_t *preAttrP, cxiVattr_t *postAttrP, const void *credP, int internalCall,
                               int remapCheck);

typedef int (*kovaMountEntry_t)(void *osFileSysP, int pageSize, const char *devNameP,
                                const char *mountPointP, const char *optionsP, void **vfsPP,
                                void **rootNodePP, int *rootInoP, void *shareVfsP,
                                int mountHelperPid, int mountId, int readOnly, int lastFlag);
typedef int (*kovaStatfsEntry_t)(void *vfsP, cxiStatfs_t *sfP);
typedef int (*kovaSyncfsEntry_t)(void *vfsP);
typedef int (*kovaGetattrEntry_t)(void *vfsP, void *nodeP, cxiVattr_t *attrP, int flags);
typedef int (*kovaGetSnapIdPairEntry_t)(void *nodeP, int32_t *snapIdP, int32_t *parentSnapIdP);
// Lookup of a name in a directory: the result's OS node and node with one
// reference, its external inode number, and two values of the lookup.
typedef int (*kovaLookupEntry_t)(void *vfsP, void *dirOSNodeP, void *dirNodeP, void *nameCtxP,
                                 const char *nameP, cxiVattr_t *attrP, void *credP,
                                 void **osNodePP, void **nodePP, int *inoP, uint32_t *value1P,
                                 uint32_t *value2P);
// May the caller (credP: uid, gid, a 16-bit group count, 2 bytes of pad,
// then the groups, 12 + 4 x count bytes) access the node as the bits
// (read 4, write 2, execute 1) ask; who is 0.
typedef int (*kovaAccessEntry_t)(void *vfsP, void *nodeP, int amode, int who, const void *credP);
// Reads (43) or sets (44) the node's ACL through the request buffer
// bufP: its whole length, at byte 6 the request type, then the ACL (a
// `kova_acl` when flags has 0x20); 28 on a get too small for the answer,
// the buffer's first word then the length needed.
typedef int (*kovaGetAclEntry_t)(void *vfsP, void *nodeP, int flags, void *bufP, const void *credP);
// Slot 62: quota control on the mount (command word, id, the caller's
// 64-byte record or null, credentials).
typedef int (*kovaQuotactlEntry_t)(void *vfsP, int cmd, int id, void *recP, const void *credP);
typedef int (*kovaPutAclEntry_t)(void *vfsP, void *nodeP, int flags, void *bufP, const void *credP);
typedef int (*kovaReleEntry_t)(void *vfsP, void *nodeP, void *osNodeP, void *contextP);
// The layer lets go of the node of a file whose link count it last saw at
// 0 (slot 13): the node's reference goes and the daemon drops the
// kernel's hold on the file, which destroys it once nothing else has it
// open.  flags: CXI_INODE_DELETE_NO_WAIT tells the daemon without waiting
// for its answer (a caller the daemon may be waiting on).  credP as for
// the access entry.
#define CXI_INODE_DELETE_NO_WAIT 0x1
typedef int (*kovaInodeDeleteEntry_t)(void *vfsP, void *nodeP, int flags, const void *credP);
// The arguments of an OS inode's creation: what the module passes the
// layer when it makes an OS inode, and what the layer hands the module's
// inode read and find actor back (the file's external inode number, its
// inode number, snapshot and fileset ids, the attributes already loaded
// or none, and the read's mark that it filled the node).
typedef struct kovaNodeCreateArgs
{
  uint32_t extInodeNum;
  uint32_t inodeNum;
  int32_t snapId;
  int32_t filesetId;
  void *vattrP;
  int32_t readDone;
} kovaNodeCreateArgs;
// The layer makes an OS inode for a file it knows by number only (a file
// handle's file that no lookup brought here): the module reads the file
// and hands back its OS node and node with one reference.  argsP: the
// snapshot and fileset ids with the number (null: the active file system,
// any fileset); no attributes.  ESTALE for a file with no links left, a
// host error number.
typedef int (*kovaInodeReadEntry_t)(void *vfsP, void **osNodePP, void **nodePP, uint32_t inodeNum, void *argsP);
// Makes a directory: its OS node and node with one reference and its
// external inode number.  credP: the caller's credential, an ext_cred_t
// with all its groups (more than its own area holds when there are more).
typedef int (*kovaMkdirEntry_t)(void *vfsP, void *dirNodeP, void *nameCtxP, const char *nameP, int mode, int umask,
                                const void *credP, void **osNodePP, void **nodePP, int *inoP);
// Makes a new file (never an existing one) of the mode's type with the
// device number's high and low words; *inoP the new inode number.
typedef int (*kovaMknodEntry_t)(void *vfsP, void *dirNodeP, int *inoP, void *nameCtxP, const char *nameP, int mode,
                                int umask, uint32_t devHigh, uint32_t devLow, const void *credP, void **osNodePP,
                                void **nodePP);
// Creates the file nameP (or, without O_EXCL in the module's open flags,
// finds the file of that name) and, with vinfoPP, opens it in the same
// request: *vinfoPP its per-open record, as kovaOpenEntry_t's.  *inoP in:
// a proposed inode number (-1 none) and gen its generation; out: the
// file's.
typedef int (*kovaCreateEntry_t)(void *vfsP, void *dirNodeP, int *inoP, uint32_t gen, int openFlags, void *nameCtxP,
                                 const char *nameP, int mode, int umask, const void *credP, void **osNodePP,
                                 void **nodePP, void **vinfoPP);
// Adds the name nameP in dirNodeP for the file nodeP.
typedef int (*kovaLinkEntry_t)(void *vfsP, void *nodeP, void *dirNodeP, void *nameCtxP, const char *nameP,
                               const void *credP);
// Renames srcNameP of srcDirP (the file srcNodeP) to tgtNameP of tgtDirP,
// replacing tgtNodeP (null: none).
typedef int (*kovaRenameEntry_t)(void *vfsP, void *srcNodeP, void *srcDirP, const char *srcNameP, void *tgtNodeP,
                                 void *tgtDirP, const char *tgtNameP, const void *credP);
// Removes the name nameP of the file nodeP from dirNodeP.
typedef int (*kovaRemoveEntry_t)(void *vfsP, void *nodeP, void *dirNodeP, const char *nameP, const void *credP);
// Removes the empty directory dirNodeP, the entry nameP of parentNodeP.
typedef int (*kovaRmdirEntry_t)(void *vfsP, void *dirNodeP, void *parentNodeP, const char *nameP, const void *credP);
// Makes the symbolic link nameP to targetP.
typedef int (*kovaSymlinkEntry_t)(void *vfsP, void *dirNodeP, void *nameCtxP, const char *nameP, const char *targetP,
                                  const void *credP, void **osNodePP, void **nodePP, int *inoP);
// Writes the request's bytes to the node through the per-open record
// (openFlags: the open's flags, the access mode as 0x1 read, 0x2 write);
// the request is advanced by what was written.
typedef int (*kovaWriteEntry_t)(void *vfsP, void *kopP, void *nodeP, int openFlags, cxiUio_t *uioP, void *vinfoP,
                                cxiVattr_t *preAttrP, cxiVattr_t *postAttrP, const void *credP, int internalCall,
                                int remapCheck);
// Changes one attribute of the node: type 1 the mode (v1), 2 the owner
// (v1 flags: 0x4 keep the owner, 0x20 keep the group; v2 uid, v3 gid), 4
// the access and modification times (v1, v2 point to cxiTimeStruc_t, null
// kept), 16 all times to now, 32 the size (v1 points to it).
typedef int (*kovaSetattrEntry_t)(void *vfsP, void *nodeP, int type, long v1, long v2, long v3, const void *credP);
// Sets the size of the open file (openFlags as for a write).
typedef int (*kovaFtruncEntry_t)(void *vfsP, void *nodeP, int openFlags, int64_t newSize, void *vinfoP,
                                 const void *credP, unsigned dmEvents);
// Frees the blocks of [offset, offset + length) of the open file; the
// bytes read back as zeros and the size stays.
typedef int (*kovaFclearEntry_t)(void *vfsP, void *nodeP, int openFlags, int64_t offset, int64_t length,
                                 void *vinfoP, const void *credP);
// Runs file-control command cmd on the open file with its record.
typedef int (*kovaFattrEntry_t)(void *vfsP, void *nodeP, void *vinfoP, int openFlags, int cmd, void *dataP,
                                int *resultP, const void *credP);
// Runs file-system attribute command cmd on the handle at handleP.
typedef int (*kovaFsAttrEntry_t)(int cmd, void *handleP);
// Flushes the node's data and inode.
typedef int (*kovaFsyncEntry_t)(void *vfsP, void *vinfoP, void *nodeP, int flags, const void *credP);
// Opens the file nodeP with the module's open flags (the host's, the
// access mode as bits 0x1 read and 0x2 write); *vinfoPP the per-open
// record the layer passes back on every call of the open, and to close.
typedef int (*kovaOpenEntry_t)(void *vfsP, void *nodeP, int flags, int iflags, int createMode, void **vinfoPP,
                               const void *credP);
// Ends the open of the record; dmEvents 0 suppresses the close's DMAPI
// events.
typedef int (*kovaCloseEntry_t)(void *vfsP, void *nodeP, int flags, void *vinfoP, unsigned dmEvents);
// Slot 4: a chain of page I/O buffers of one node and one direction
// (cxibuf_t); each is completed through IoDone.
typedef int (*kovaQueueBufsEntry_t)(struct _cxibuf_t *chainP);
// Takes one directory entry of a listing: its name (nameLen bytes), the
// offset at which the listing continues after it and its external inode
// number.  Negative when the entry does not fit: it is not taken and the
// listing stops.
typedef int (*cxiFillDir_t)(void *fillCtxP, const char *nameP, int nameLen, int64_t offset, uint32_t inodeNum);
// Lists the directory nodeP from *offsetP on through fillP until it is
// full or the directory ends; *offsetP is then where the next call goes
// on.  context: the caller (above 3 an NFS service request).
typedef int (*kovaReaddirEntry_t)(void *vfsP, void *nodeP, void *fillCtxP, cxiFillDir_t fillP, int64_t *offsetP,
                                  int context);
// Copies the symbolic link nodeP's target into the request's first vector.
typedef int (*kovaReadlinkEntry_t)(void *vfsP, void *nodeP, cxiUio_t *uioP);
typedef int (*kovaUncacheEntry_t)(void *vfsP);
typedef int (*kovaUnmountEntry_t)(void *vfsP, int force);
typedef void (*kovaFinishUnmountEntry_t)(void *vfsP);
// The DMAPI events around an unmount (slot 58), called twice.  Phase 1
// (preUnmount 1) before the module's unmount, with the mount and its root
// node (null: the module finds it): 0, or the host errno that refuses an
// unforced unmount; *doEventP says whether phase 2 is to follow, and the
// three pointers (null on entry) keep what it needs.  Phase 2
// (preUnmount 0) after the unmount, with vfsP and rootNodeP null, the same
// pointers and the unmount's host result: always 0, the state freed.
typedef int (*kovaDmUnmountEventEntry_t)(int preUnmount, int force, void *vfsP, void *rootNodeP, int *doEventP,
                                         void **sgUidPP, void **eventListPP, void **sessLocPP, int unmountRc);

// The mount's identity, told by the module once the daemon mounted it: the
// root's OS node and node.  0 or a host errno; *dropRootRefP says whether
// the module drops the root's extra reference (0: the layer keeps it for
// the mount's life).
int cxiSetMountInfo(void *osFileSysP, uint32_t devLow, uint32_t devHigh, int mountWord,
                    void *rootOSNodeP, void *rootNodeP, void *prevRootNodeP, int *dropRootRefP);
// The module's mount record of an OS file system (null while unknown).
void *cxiGetPrivVfsP(void *osFileSysP);
// Unmounts the OS file system (the daemon asked for it): the module's
// unmount, then the mount leaves the name space at once while open files
// keep it served until their last close.  0 or a host errno.
int cxiUnmount(void *osFileSysP, int word, int force);
// Nonzero on the layer's periodic sync thread.
int cxiIsKupdateThread(void);
// New attributes of an OS node (the fields the mask names).  FUSE takes
// none from the file system: the kernel is told, from the notifier
// thread, to drop what it cached of the node.  0, or ENOENT when no mount
// holds the node.
int cxiUpdateInode(void *osNodeP, const cxiVattr_t *vaP, uint32_t mask);
// The bit of the mask of cxiUpdateInode whose record's link count is valid.
#define CXI_UPDATE_NLINK 0x01
// The bit that says the change is one of a file named by a namespace
// request of this node being served (its answer makes the kernel drop the
// node's attributes): the caller does not wait until the kernel was told.
#define CXI_UPDATE_OF_REQUEST 0x100

// References of the module on an OS node (under FUSE the OS node is the
// layer's entry of the node in its mount's table; the module's node
// stands for it).  cxiRefOSNode takes one on a node the kernel still
// holds and answers the node's references then (above 1), or 0 when the
// node is going (the kernel forgot it) or no mount holds it.
// cxiRefOsNode is the same for the node and its OS node with the count to
// take (only 1) and a no-wait flag: 1 when taken, 0 when not; the layer
// never makes the caller wait, so never -1 (busy).  cxiPutOSNode gives
// one back; the last use of a node the kernel forgot lets the node go
// from the calling thread, to the daemon without waiting.
int cxiRefOSNode(void *osNodeP);
int cxiRefOsNode(void *nodeP, void *osNodeP, int count, int noWait);
void cxiPutOSNode(void *osNodeP);
// What the kernel caches of an OS node dropped (the module's node
// invalidation).  Under FUSE the kernel keeps no permissions of its own
// (the module checks every access) but keeps attributes, and names found
// or missing in directories every caller may search, for a while: the
// permissions and attributes (cxiInvalidatePerm, cxiInvalidateAttr) are
// dropped before the call returns, with the names kept in a directory;
// the node's names (the directory-cache calls) and its pages through the
// notifier, which a caller outside a request waits for (another node's
// change may follow at once), unless a request being served may hold the
// notifier up in the kernel.  A name found is only let expire: the kernel keeps its entry,
// which a working directory, an open file or a path below may stand on,
// and looks the name up again at its next use; a destroyed node's names
// are dropped.  The kernel's node lives until its last forget: destroying
// it keeps the layer's entry.  The directory-cache calls answer 0 (no
// entry busy).  The kernel holds a lookup on nearly every node it met
// and gives it back only when it likes; busy would keep the daemon's mark
// of a kernel reference on every recent file, so none could be made
// compact again.  An entry let expire no longer answers for its name,
// whatever holds it, which is what busy guards.  The permissions are read from the attributes: dropping
// the attributes drops them too.
// The pages of a node's mappings over [first, last] (last ~0: to the
// end) written back (modes 0 and 1) or taken out of the mappings (2).
// FUSE offers no write-back without the drop: every mode drops the
// range's pages through the notifier, and the kernel writes the dirty
// ones back first (as writes of its page cache).  A caller outside a
// request waits as for a node's invalidation (cxiInvalidatePerm).  0, or
// ENOENT when no mount holds the node, EAGAIN when the notifier cannot
// run.  With CXI_MMAP_FLUSH_TOKEN_LEAVES in mode the range's token leaves
// the node once the call returns: when the kernel could not be told by
// then, its write-backs of the range until it is are refused (they hold
// bytes from before the token went), and the opens see the error.
#define CXI_MMAP_FLUSH_TOKEN_LEAVES 0x100
int cxiMmapFlush(void *osNodeP, uint64_t first, uint64_t last, int mode);
// 1 when a write-back of the node's pages over [first, last] holds bytes
// from before a revoke of their token that could not tell the kernel in
// time (see cxiMmapFlush): the page-out must not be written.  0 else.
int cxiPageOutStale(void *osNodeP, uint64_t first, uint64_t last);
// The page-in this thread serves meets a revoke's flush of its range
// (grantable: it may be read under the revoke's lock): 1 when it may (its
// pages dropped by the notice, or by a further round of it when it began
// after the notice did); 0 when it may not, and the notice's waiter no
// longer waits for it.
int cxiPageInUnderFlush(int grantable);
void cxiInvalidatePerm(void *osNodeP);
void cxiInvalidateAttr(void *osNodeP);
int cxiInvalidateDCacheEntry(void *osNodeP);
int cxiInvalidateNegDCacheEntry(void *osNodeP);
int cxiPruneDCacheEntry(void *osNodeP);
void cxiDestroyOSNode(void *osNodeP);

// An NFS file handle's file, as the layer asks the module for its OS node
// (kovaNFSIget): the inode number, snapshot and fileset ids from the
// handle; attrP, when not null, the caller's record that receives the
// file's attributes, and attrsValid 1 once it holds them.
typedef struct cxiIGetArg_t
{
  uint32_t word0;  // the layer's own
  uint32_t inodeNum;
  int32_t snapId;
  int32_t filesetId;
  cxiVattr_t *attrP;
  int32_t attrsValid;
  int32_t reserved;
} cxiIGetArg_t;

// The layer's NFS side of an OS node: the node's entry in the module's NFS
// open cache (set and cleared by the module under its NFS lock), the hold
// an entry keeps on the node (cxiOpenNFS) and its end (cxiCloseNFS: the
// open the record holds, when given, is closed through the module's close,
// then the hold goes; 0 or a host errno), and the node's mount (the
// module's kovaVfsData_t, null for a node no mount holds).
void *cxiGetNfsP(void *osNodeP);
void cxiSetNfsP(void *osNodeP, void *nfsP);
void cxiOpenNFS(void *osNodeP);
int cxiCloseNFS(void *osNodeP, void *vinfoP);
void *cxiGetPvP(void *osNodeP);

// Control commands answered by the layer's own handlers.
int kxPoll(unsigned long w0, unsigned long w1, unsigned long w2);
int qxfattr(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);
int qxfsattr(unsigned long w0, unsigned long w1);
int qxattr(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);
int kxGetACL(unsigned long w0, unsigned long w1, unsigned long w2);
int kxPutACL(unsigned long w0, unsigned long w1, unsigned long w2);
int qxfstat(unsigned long w0, unsigned long w1);
int qxstat(unsigned long w0, unsigned long w1);
int kxMadvise(unsigned long w0, unsigned long w1, unsigned long w2);
int kxQuotactl(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);
int kxGetShare(unsigned long w0, unsigned long w1, unsigned long w2);
int kxGetDelegation(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);
int kxGetThreadID(unsigned long arg);
int kxUMount(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);

#ifdef __cplusplus
}
#endif

#endif
