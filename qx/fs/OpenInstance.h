// Open instances in the shared segment: one open of an open file
// (OpenFile.h) by a process through the module, an NFS open, or an open
// the daemon makes for its own work.  Each is paired for life with one
// kernel record (`BRIXVInfo`): a detached instance goes to the global free
// list with its record and is reused by the next attach of any file; only
// an instance whose record the module released is freed.  The daemon and
// the module read the record through this one definition; its pointers
// are 4-byte segment words.
//
// The hold word: bits 0-29 count the holds (an attached instance nobody
// uses holds 1, the open itself), bit 30 hides the instance from new
// holds while its close waits for the holds to go.  It changes only by
// compare-and-swap on the whole word, from daemon and module threads.
#ifndef QX_FS_OPENINSTANCE_H
#define QX_FS_OPENINSTANCE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/fetch-vfs/PrefetchSpec.h"
#include "qx/fs/fetch-vfs/PrefetchState.h"
#include "qx/tm/Conflict.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

class BRL;
class BRLock;
class BufferDesc;
class FileSystem;
class FSOperation;
class KernelOperation;

// Bits of the hold word.
const uint32_t OI_HIDDEN = 0x40000000u;
const uint32_t OI_HOLD_MASK = 0x3FFFFFFFu;

// The file system's instance list an instance is on (prefetching).
enum WhichInstListEnum : int32_t
{
  noInstList = 0,
  ineligibleInstList = 1,
  aboveTargetInstList = 2,
  belowTargetInstList = 3,
  gblPrefetchInstList = 4,
};
const char *WhichInstListName(int32_t v);

// Why an active instance may not prefetch now.
enum IneligibilityReason : int32_t
{
  inelNone = 0,
  inelLogicalEOF = 1,
  inelFileEOF = 2,
  inelLargeWrite = 3,
  inelHole = 4,
  inelNoPrefetchSpecs = 5,
  inelPredictedShortSeq = 6,
};
// "none", "logicalEOF", "fileEOF", "largeWrite", "hole", "noPreSpecs",
// "predictShortSeq"; "?" else.
const char *IneligibilityReasonName(int32_t v);

// Why an operation creates an open instance; it selects what the inode
// read accepts (inodeReadFlagsFor).
enum OpenInstancePurpose : int32_t
{
  oiOpenFile = 0,      // an open; destroying some metadata files
  oiCreateFile = 1,    // a create, of a file or a metadata file
  oiAffectedFile = 2,  // remove, rmdir, rename, deletions, repair, defragmentation
  oiDeleteById = 3,    // deleting a file by its id
  oiPurpose4 = 4,
};
// 0x02 accepts link count 0, 0x04 a free inode, 0x20 the reader's
// additional step.
int inodeReadFlagsFor(int32_t purpose);

// Bits of the flag byte; bits 6 and 7 survive reuse.
const uint8_t OI_HAS_WRITTEN = 0x01;
const uint8_t OI_IS_NFS = 0x02;
const uint8_t OI_NO_FAST_RDWR = 0x08;
const uint8_t OI_IS_MMAP = 0x10;
const uint8_t OI_OPEND_DIRECT = 0x20;
// Bit 2 of the flag byte: the close keeps the last block as it is.
const uint8_t OI_KEEP_LAST_BLOCK = 0x04;
const uint8_t OI_REUSE_CLEARED = 0x3F;

// What made an instance (its `kind`), which the file system's close tells
// apart: 0, an open (the module's or the daemon's own), or the open the
// metanode keeps while SAN clients hold the file (FluxarMNodeState.h),
// which the close ends by clearing the file's SAN state.
const uint32_t OI_KIND_OPEN = 0;
const uint32_t OI_KIND_SAN_CLIENT = 4;

// Close flags: the instance modified the file; opened for appending.
const int CLOSE_MODIFIED = 0x2;
const int CLOSE_APPEND = 0x400;

class OpenInstance
{
 public:
  SXPtr<OpenFile> ofP;  // 0 while on the free list
  // The kernel's record of this instance (a kernel address outside the
  // segment, which the daemon only tests for 0).
  uint32_t vinfoP;
  // Buffers this instance owns while they are prefetched or written
  // behind (under the "Prefetch list" mutex).
  int16_t nPrefetchedBuffers;
  int16_t nWritebehindBuffers;
  // "OpenInstance": guards the waits on the hold word; idleCond ("OpenInstance
  // req seq") wakes the close waiting for a hidden instance to go idle.
  ThMutex mutex;
  ThCond idleCond;
  uint32_t holdCountWord;
  uint8_t active;
  uint8_t prefetchFlag;
  int16_t nWaitingFetchThreads;
  // "Fetch flow control", on the global state's "Prefetch list" mutex.
  ThCond fetchFlowCond;
  int16_t nBuffersAssignedToPrefetchThreads;
  int16_t nBuffersAssignedToFetchThreads;
  int16_t nBuffersClaimedByFetchThreads;
  int16_t targetMaxBuffers;
  int32_t targetMaxVersionNumber;
  SXPtr<OpenInstance> nextInstP;
  SXPtr<OpenInstance> prevInstP;
  int32_t whichInstList;
  int32_t ineligibilityReason;
  int64_t inelFileOffset;
  int64_t inelBlock;
  HiResTime lastAccessTime;
  int32_t userSetBuffering;
  uint8_t flags;
  uint8_t rsvdFlags[3];
  // 1 once an open or create request handed the instance out.
  uint32_t handedOut;
  // The next instance of the same file, or on the global free list.
  SXPtr<OpenInstance> nextoiP;
  // SMB access and oplock (or NFS delegation) held by this open, the
  // argument handed back when the oplock is broken, the share-mode counts
  // it holds on the file's SMB open lock.
  int32_t accMode;
  int32_t oplkMode;
  SXPtr<void> breakArgP;
  int32_t SMBreadCount;
  int32_t SMBwriteMCount;
  int32_t SMBwriteACount;
  int32_t SMBdenyRCount;
  int32_t SMBdenyWMCount;
  int32_t SMBdenyWACount;
  int32_t SMBdenyFlaggedCount;
  int32_t SMBlockHeld;
  // The NFS share-reservation state (VCM): flags, delegation cookie and
  // the modification time recorded with the reservation.
  uint32_t shareResFlags;
  uint32_t delegCookie;
  // The loss count (GlobalFS::writeLossEpoch) at this open's attach, or
  // of the last loss of its file it reported.
  uint32_t writeLossSeen;
  HiResTime mtime;
  // For an instance that is not NFS: the file's NFS instance whose VCM
  // state it shares.
  SXPtr<OpenInstance> vcm_oiP;
  uint32_t kind;  // OI_KIND_*, OI_KIND_OPEN again on reuse
  // The access history and prefetch decision, and the specs of hinted
  // prefetches not started yet and of those handed out and still tracked
  // (under the "Prefetch list" mutex).
  PrefetchState pre;
  PrefetchSpecList pendingPrefetchList;
  PrefetchSpecList pendingReleaseList;
  // The instance's part in a data-shipping run of its file (none: nonDS).
  DataShipOpenInstState dsOIState;
  uint32_t rsvdDS;

  // ---- Shared with the module (OpenInstanceShared.C)
  // A free instance (one paired with its kernel record) attached at the
  // head of ofP's list, its hold word 1; the file's first instance charges
  // it once to the global open-file counts.  The caller holds the file's
  // mutex.  *oiPP null when the free list has none (the global mutex's
  // error comes back).
  [[nodiscard]] static Errno attachFreeInstance(OpenFile *ofP, OpenInstance **oiPP);
  // Every per-open field as a fresh attach needs it, then linked at the
  // head of the file's list.
  void reinit();
  void linkToFile(OpenFile *ofArgP);
  // Off the file's list, uncharged, and onto the free list when it has a
  // kernel record; true when it has none and the caller must free it.
  // The caller holds the file's mutex.  Without the global mutex (the
  // daemon is going away) it stays counted and nothing is to be freed.
  bool unlinkFromFile(OpenFile *ofArgP);
  // The file's count of instances under the global mutex (held by the
  // caller); the first and the last charge and uncharge the file.
  static void chargeFirst(OpenFile *ofP);
  static void unchargeLast(OpenFile *ofP);
  // A hold of a thread using the instance without the file lock; 22 once
  // hidden.
  [[nodiscard]] Errno holdInst();
  // Gives a hold back; the one that leaves a hidden instance idle wakes
  // its close.  releaseInstM: the caller holds the instance mutex.
  void releaseInst();
  void releaseInstM();
  // Hides the instance from new holds and waits until only the open's own
  // hold is left.  The mutex's or the wait's error comes back at once.
  [[nodiscard]] Errno hideAndWaitUntilIdle();
  uint32_t holdWord() const { return __atomic_load_n(&holdCountWord, __ATOMIC_SEQ_CST); }

  // ---- Records of a record-oriented file (OpenFileRecords.C), each
  // through an operation of its own registered with the file system (52
  // or 666 when it cannot be used).  22 for a file without record access,
  // a length of 0 or larger than a record, a negative record number.
  // len bytes of record recordNum into dstP: 27 when the record ends past
  // the file's end; validateP (may be null) is given the bytes read and a
  // 0, and its error comes back with a trace.
  [[nodiscard]] Errno readRecord(int64_t recordNum, int32_t len, char *dstP, Errno (*validateP)(const char *, int));
  // len bytes from srcP into record recordNum, in the cache (FlushRecord
  // or the file's flush writes it); the record's block must exist (22
  // past the last block: AppendBlockOfRecords first).
  [[nodiscard]] Errno writeRecord(int64_t recordNum, int32_t len, const char *srcP);
  // When record recordNum lies in the block after the file's last one,
  // that block appended holding the whole block of blockLen bytes at
  // blockP (the file's data bytes per block, else 22); nothing for a
  // record inside the file; 22 for one further out.  The inode is dirty:
  // the caller flushes the file.
  [[nodiscard]] Errno AppendBlockOfRecords(int64_t recordNum, const char *blockP, int32_t blockLen);
  // The record's block written when it is cached and dirty.
  [[nodiscard]] Errno FlushRecord(int64_t recordNum);

 private:
  [[nodiscard]] bool dropHold();

 public:
#ifndef KOVA_KERNEL
  OpenInstance();
  ~OpenInstance();
  OpenInstance(const OpenInstance &) = delete;
  OpenInstance &operator=(const OpenInstance &) = delete;
  // In the segment's heap pool; null when it has no room.
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);

  // A free or new instance attached at the head of ofP's list, its hold
  // word 1; the file's first instance charges it once to the global
  // open-file counts.  The caller holds the file's mutex.  The global
  // mutex's error, 12 without memory, or the module's error for the
  // kernel record leave every count as it was.
  [[nodiscard]] static Errno attachInstance(OpenFile *ofP, OpenInstance **oiPP);
  // Off the file's list and onto the free list (freed when the module
  // released its record); the file's last instance takes its charge
  // back.  The caller holds the file's mutex.
  void detachInstance(OpenFile *ofP);
  // The close of the instance before its deletion: it is hidden and
  // waited for until nobody uses it; a writer's close (the instance wrote,
  // or closeFlags has CLOSE_MODIFIED) gives back the blocks allocated
  // beyond the end of the file and the file's allocators when it was the
  // file's last writer; a reader's close records a pending access time.
  // quick: only hidden, for an instance nobody else holds.  The first
  // error of a lock or a snapshot copy comes back after the rest was done.
  [[nodiscard]] Errno closeInst(int closeFlags, uint32_t quick);
  // The close's end of the instance: detached, and the file's last
  // reference released when it was the last instance (the release's
  // result comes back; callers may ignore it).
  Errno deleteOpenInstance();


  // The consistency of the VCM pairing: the file's first NFS instance is
  // the one this instance shares; no instance shares an NFS instance's.
  void assertVCM();
  void assertVCMObjects();
#endif

  // The prefetch budget (with the "Prefetch list" mutex held): the
  // instance lists, its buffer target, usage and limit, and its
  // re-evaluation once its usage dropped.
  void enqueueInstM(FileSystem *fsP, int32_t list);
  int32_t unlinkInstM();
  static OpenInstance *dequeueInstM(FileSystem *fsP, int32_t list);
  int16_t getTargetMaxBuffersM(FileSystem *fsP);
  int getCurrentBufferUsage() const;
  bool enoughBuffersForAnotherPrefetchM(FileSystem *fsP);
  void rescheduleM();
  // A fetching thread's buffer: it waits while the instance's own
  // write-behind buffers fill its budget, then takes a buffer assigned to
  // fetch threads or one more of the file system's.
  void fetchFlowControlM();
  // The module's read or write fetch of block `block` through the
  // instance, under the "Prefetch list" mutex, which it always releases: a
  // claimed buffer, the requeue of an instance that stopped at the old end
  // of the file, then fetchOrPrefetchM.  On success *bdPP holds the block
  // locked in mode for the caller.
  [[nodiscard]] Errno fetchBufferM(int64_t block, int mode, int64_t fileOffset, int32_t nBytes, bool isRead,
                                   FSOperation *opP, BufferDesc **bdPP);
  // The core of fetches and prefetches, under the "Prefetch list" mutex,
  // which it always releases and never holds across a lock, the flush
  // flag or I/O.  A fetch (haveLock: the caller holds the file's lock; a
  // claimed buffer; prefetchVersion -1): a read makes [blockOffset,
  // + nBytes) of the block valid, a write prepares that range for the
  // module's copy (new space allocated, the bytes it leaves read; mode xw
  // or lx).  A prefetch (mode nl, a buffer assigned to prefetch threads,
  // planned under accVersion prefetchVersion) takes the file's lock and
  // the byte range itself and reads the block ahead unless it went stale,
  // fell behind the reader, lies past the end of the file or in a hole
  // (the last two make the instance ineligible).  The claimed or assigned
  // buffer becomes the instance's own when it is active and is given back
  // otherwise, on every path.  22 for a range outside the block, a read
  // past the file's last block, a write past a last block that is a
  // fragment, or a write in another mode.
  [[nodiscard]] Errno fetchOrPrefetchM(int64_t fileOffset, int64_t block, int32_t blockOffset, int32_t nBytes,
                                       int32_t prefetchVersion, int mode, bool isRead, bool haveLock,
                                       FSOperation *opP, BufferDesc **bdPP);
  // The application's buffer target (-1: the shared division); 22 below
  // -1.  Takes the "Prefetch list" mutex.
  [[nodiscard]] Errno changeBuffering(int32_t n);
  // Activation and the buffers the instance owns (with the "Prefetch
  // list" mutex held).  lastBlock: the block holding the file's last
  // byte.
  void changeActiveM(HiResTime accessTime, bool largeWrite, int64_t lastBlock);
  void deactivateM();
  void claimBufferM(BufferDesc *bdP);
  void doneWithBufferM(BufferDesc *bdP, int64_t fileSize, bool wake);
  void doneWithCleanBufferM(BufferDesc *bdP, bool toDone);
  // Gives up every buffer the instance owns; with moveOn they go on to the
  // write-behind or the done list as the file's size allows.  The error of
  // locking the file, giving up nothing.
  [[nodiscard]] Errno releaseOwnedBuffersM(bool moveOn);

  // ---- Data-shipping prefetch (with the "Prefetch list" mutex held;
  // DSPrefetchSpecs.C, DSPrefetchAgent.C)
  // A requesting instance: its strategy (blockUp, blockDown, exact) turned
  // into pending specs of whole blocks, the two lists together at most
  // min(nBuffersCouldUse, 8), none past lastBlock.
  void queueDSPrefetchesM(int64_t lastBlock);
  // Every spec of block b off both lists and freed.
  void dequeueDSPrefetchesM(int64_t b);
  // Every spec of block b or of one the access has gone past (below b, or
  // above it for a backward strategy) off both lists and freed.
  void dequeueDSPrefetchesThroughM(int64_t b);
  // Every spec of both lists freed.
  void clearDSPrefetchesM();
  // The agent instance (the module's pieces of this node's own
  // partitions keep its window as the daemon's agent does): block b of its own partitions queued to its
  // prefetch workers unless it is in its window already or the budget is
  // short.  Nothing for an instance that is not this node's agent of b.
  // true when a spec was queued.  A retirement may have given the mutex
  // up for good (the daemon going away): callers test that they hold it.
  bool doLocalDSPrefetchM(int64_t b);
  // The agent's window of prefetched and shipped blocks told about block
  // b: a tracked block refreshed (and, unless probe, marked used); an
  // untracked one (unless probe) added as used after old blocks were
  // retired.  *foundP whether b was tracked; 12 without a spec, or the
  // error of a retirement.
  [[nodiscard]] Errno dsBufCacheUpdateM(int64_t b, bool probe, bool *foundP);
  // A spec leaving the agent's window (off its list): the buffer of its
  // block, when cached, given up as a reader done with it; the prefetch spec freed.
  // The mutex is given up around the buffer's look-up and hold; its error
  // when it cannot be taken again (the prefetch spec then stays).
  [[nodiscard]] Errno dsRetirePrefetchSpecM(PrefetchSpec *specP);
#ifdef KOVA_KERNEL
  // A reader's pending prefetches after a piece read here through this
  // node's agent (kxDataShipLocal.C), bdP the piece's buffer, locked: each
  // moves to the in-flight list; a block the buffer had not asked for
  // yet is queued to this node's agent when this node serves it, else the
  // daemon is asked to send the prefetch to its agent (46) and the rest
  // waits for a later piece.  Entered with the mutex held, always left
  // without it.
  void kProcessDSPrefetchesM(KernelOperation *kopP, BufferDesc *bdP);
#endif
#ifndef KOVA_KERNEL
  // The instance reset for a file entering data shipping: deactivated,
  // both lists emptied, the access history reset.  false (nothing
  // changed) while it owns buffers or fetch threads use it.
  bool initPrefetchForDataShippingM();
#endif

  bool isNFS() const { return (flags & OI_IS_NFS) != 0; }
#ifndef KOVA_KERNEL
  void dump() const;
  // The instance for the dump command's "instances" (FileDump.C).
  void xcdb() const;

 private:
  // The byte-range lock a writer's close holds on the last block.
  struct HeldRange
  {
    BRL *brlP = nullptr;
    BRLock *lockP = nullptr;
    ByteRange range = {0, 0};
  };
  // The writer close under the file lock (left held for the caller).
  [[nodiscard]] Errno writerClose(FSOperation *opP, int closeFlags);
  // The last block cut to a fragment when the file's size leaves room;
  // *retryP when the lock must be taken again in wa; the byte-range lock
  // on the block, when taken, in *heldP.  Damaged size or block values
  // give 214.
  [[nodiscard]] Errno shrinkLastBlock(FSOperation *opP, int closeFlags, int *lockModeP, bool *retryP,
                                      HeldRange *heldP);
#endif
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(OpenInstance, ofP) == 0);
static_assert(offsetof(OpenInstance, vinfoP) == 4);
static_assert(offsetof(OpenInstance, nPrefetchedBuffers) == 8);
static_assert(offsetof(OpenInstance, mutex) == 12);
static_assert(offsetof(OpenInstance, idleCond) == 36);
static_assert(offsetof(OpenInstance, holdCountWord) == 52);
static_assert(offsetof(OpenInstance, fetchFlowCond) == 60);
static_assert(offsetof(OpenInstance, targetMaxVersionNumber) == 84);
static_assert(offsetof(OpenInstance, inelFileOffset) == 104);
static_assert(offsetof(OpenInstance, lastAccessTime) == 120);
static_assert(offsetof(OpenInstance, flags) == 132);
static_assert(offsetof(OpenInstance, nextoiP) == 140);
static_assert(offsetof(OpenInstance, SMBreadCount) == 156);
static_assert(offsetof(OpenInstance, SMBlockHeld) == 184);
static_assert(offsetof(OpenInstance, mtime) == 200);
static_assert(offsetof(OpenInstance, vcm_oiP) == 208);
static_assert(offsetof(OpenInstance, pre) == 216);
static_assert(offsetof(OpenInstance, pendingReleaseList) == 364);
static_assert(offsetof(OpenInstance, dsOIState) == 376);
static_assert(sizeof(OpenInstance) == 408);
#pragma GCC diagnostic pop

#ifndef KOVA_KERNEL
// Attaches a new instance to ofP under the file's mutex and raises the
// file's lastAllocLsn to lsn (signed comparison).
[[nodiscard]] Errno NewOpenInstance(OpenInstance **oiPP, OpenFile *ofP, int64_t lsn);
#endif

#endif
