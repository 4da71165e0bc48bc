// The buffer descriptor: one cached block of a file (data, directory,
// symbolic link, ACL or extended-attribute block) in the shared segment,
// where the module finds it in the buffer hash table without asking the
// daemon.  It names the block, holds its disk addresses and its page-pool
// buffer, and carries the state flags, the I/O state and the links of the
// global dirty, done and write-behind lists (GlobalFS).
//
// The state is the flags, not one variable: free (no file, block -1),
// bound (key and file set), address valid, reading, valid, data dirty,
// address dirty, synched stale, writing, prefetched or written behind.
// The destructor checks that a descriptor leaves in the free state.
//
// Key: word 0 = (low 16 bits of the file's key word 3) << 16 | the stripe
// group's local id; word 1 = the inode number; words 2 and 3 = the high and
// low halves of the block number.  The module computes the same key.
//
// Locks: the object mutex ("BufDescCacheObj") guards the hold count and
// bufLk; prefetchListMutex the done and write-behind links, whichBufList,
// ownerInstP, prefetched and writebehind; dirtyListMutex the dirty links,
// isOnDirtyList and syncNum; the file's mutex the file links.  dataDirty
// changes only by compare-and-swap, here and in the module.
#ifndef QX_FS_BUFFERDESC_H
#define QX_FS_BUFFERDESC_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/BlockCheck.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/log/UpdateLogger.h"
#include "qx/tasking/SXPtr.h"

class Buffer;
class OpenFile;
class OpenInstance;
class DSPrefetchBufState;
class GlobalFS;
class StripeGroup;
struct FileUID;
class FSOperation;
class SGPoolIdList;
class FreeWithChange;
struct defragData;
struct DefragTargets;
class BufferDesc;
struct BlockCheckCall;
struct BlockPlace;
struct RepairPlan;

// A place in a file: the byte offset, the data block holding it and the
// offset within that block.
struct FilePosition
{
  int64_t offset;
  int64_t dataBlockNum;
  int32_t dataBlockOffset;

#ifndef KOVA_KERNEL
  // The place of byte newPos (not negative) in a file whose block size is
  // known (qx/fs/OpenInstance.C).
  void setPosition(int64_t newPos, const OpenFile *ofP);
#endif
  void setPosition(int64_t newPos, int64_t block, int32_t inBlock)
  {
    offset = newPos;
    dataBlockNum = block;
    dataBlockOffset = inBlock;
  }
};

// Daemon-wide count of small stagings of buffers (reads and changes of a
// few sectors); each buffer keeps the value of its last sizing in
// smallBufferUse.  It only steers the small-buffer choice, so it is read
// and advanced relaxed, without a lock.
extern uint64_t BuffAccessCount;

// Null, or called before every disk read (isWrite 0) and write (1) of a
// buffer's data, with the address (advanced to the first sector), the
// sector count and the position in the data buffer: a watcher of the
// cache's disk I/O, which tests install.
extern void (*bufferDiskIOWatchP)(BufferDesc *bdP, int isWrite, const RepDiskAddr &target, int nSectors,
                                  int bufOffset);

enum whichBufListEnum : int32_t
{
  noBufList = 0,
  doneList = 1,
  wbList = 2,
};
// Names: whichBufListEnumToString (idToString.h).

enum BufferIOState : int32_t
{
  BufferNoIO = 0,
  BufferReading = 1,
  BufferWriting = 2,
};

// The page-pool buffer types a descriptor's data buffer may have.
enum : uint32_t
{
  PBT_METADATA = 2,
  PBT_DATA = 6,
};

// The steal routines of the page pool that data and metadata buffers of
// descriptors use.
const int DATA_BUFFER_STEAL_FUNCTION = 3;
const int METADATA_BUFFER_STEAL_FUNCTION = 4;

class BufferDesc : public CacheObj
{
 public:
  uint32_t smallBufferUse;
  LkObj bufLk;
  uint8_t addrValid;
  uint8_t dataValid;
  uint8_t addrDirty;
  uint8_t synchedStale;
  uint8_t mapped;
  uint8_t mmapNeedFlush;
  // The part of the block changed since its last write, in DirtyUnit
  // bytes from the block's start: [dirtyFrom, dirtyTo), dirtyTo 0 for the
  // whole block.  Changed with dataDirty by the buffer's exclusive holder.
  uint16_t dirtyFrom;
  uint32_t dataDirty;  // compare-and-swap only
  uint8_t prefetched;
  uint8_t writebehind;
  uint16_t dirtyTo;
  SXPtr<OpenInstance> ownerInstP;
  int32_t ioState;  // BufferIOState
  SXPtr<DSPrefetchBufState> dspbsP;
  HiResTime accessTime;
  int64_t bufferdataBlockNum;
  int32_t blockOffset;
  int32_t bufferOffset;
  int32_t validBufferLength;
  int32_t initializedDataLength;
  fsDiskAddr synched;
  fsDiskAddr assigned;
  UpdateLogger dataUpdate;
  SXPtr<Buffer> dataBufP;
  SXPtr<OpenFile> ofP;
  SXPtr<BufferDesc> nextBgOnOpenFileP;
  SXPtr<BufferDesc> prevBgOnOpenFileP;
  SXPtr<BufferDesc> nextBdOnDirtyP;
  SXPtr<BufferDesc> prevBdOnDirtyP;
  int32_t syncNum;
  int32_t isOnDirtyList;
  SXPtr<BufferDesc> nextBdOnListP;
  SXPtr<BufferDesc> prevBdOnListP;
  int32_t whichBufList;  // whichBufListEnum
  int32_t dataCopiedSnapId;
  // A new directory's first block, committed and dirty, not yet written:
  // the log's record of the directory's creation builds it again at a
  // replay until a flush point moves the log's tail past that record, so
  // its first write may be fresh (qx/disk/DiskFlush.h).  Cleared once the
  // block is clean.
  uint8_t freshUntilWritten;

  bool isPrefetch() const { return prefetched != 0; }
  bool isWritebehind() const { return writebehind != 0; }
  bool isCached() const { return cached != 0; }

  static const int32_t DirtyUnit = 512;

  // Sets bit 0 of dataDirty; true when this call made it non-zero (the
  // caller then counts the file's dirty buffer and calls becomesDirty).
  // The whole block counts as changed.
  bool markDataDirty()
  {
    const bool first = setDataDirtyBit();
    dirtyTo = 0;
    return first;
  }
  // The same for a change of the block's bytes [from, to) only (a change
  // of several ranges between two writes counts from the first to the
  // last).  Writers that record their ranges let an in-place write carry
  // only the changed sectors.
  bool markDataDirtyRange(int32_t from, int32_t to)
  {
    const bool first = setDataDirtyBit();
    const int32_t lo = from / DirtyUnit;
    const int32_t hi = to / DirtyUnit + (to % DirtyUnit != 0 ? 1 : 0);
    if (from < 0 || to <= from || hi > 0xFFFF)
      dirtyTo = 0;
    else if (first)
    {
      dirtyFrom = static_cast<uint16_t>(lo);
      dirtyTo = static_cast<uint16_t>(hi);
    }
    else if (dirtyTo != 0)
    {
      if (lo < dirtyFrom)
        dirtyFrom = static_cast<uint16_t>(lo);
      if (hi > dirtyTo)
        dirtyTo = static_cast<uint16_t>(hi);
    }
    return first;
  }
  // The changed bytes of a dirty block as recorded: false when the whole
  // block counts.
  bool changedRange(int32_t *fromP, int32_t *toP) const
  {
    if (dirtyTo == 0 || dirtyTo <= dirtyFrom)
      return false;
    *fromP = int32_t{dirtyFrom} * DirtyUnit;
    *toP = int32_t{dirtyTo} * DirtyUnit;
    return true;
  }
  // Bit 0 of dataDirty set; true when it was 0 before.
  bool setDataDirtyBit()
  {
    uint32_t old = __atomic_load_n(&dataDirty, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&dataDirty, &old, old | 1u, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
    {
    }
    return old == 0;
  }
  // dataDirty replaced by 0; the value it had.
  uint32_t takeDataDirty() { return __atomic_exchange_n(&dataDirty, 0u, __ATOMIC_SEQ_CST); }

  // The dirty list (also built into the module): append at the tail with
  // the current sync number; remove if on it.  Only the mutex acquire can
  // fail (the module's), with the list unchanged.
  [[nodiscard]] Errno becomesDirty();
  [[nodiscard]] Errno becomesClean();

  void setPrefetched(int v);
  void setWritebehind(int v);
  // The data buffer's page-pool queue: done (1) or prefetch (0), on or off.
  void setPageQueue(unsigned done, unsigned on);
  // The done and write-behind lists; the caller holds prefetchListMutex.
  void moveToDoneM();
  void moveToWritebehindM(unsigned wake);
  void removeFromDoneOrWritebehindM();
  void breakInstanceOwnershipM(unsigned reschedule);

  // The data-shipping prefetch record (with the "Prefetch list" mutex
  // held): true when block b was asked for along with this buffer already,
  // else it is recorded (nothing when the heap has no room) and false.
  bool lookupAndAddDSBlockM(int64_t b);
  // The record freed (none is fine).
  void deleteAllDSBlocksM();
#ifndef KOVA_KERNEL
  BufferDesc();
  ~BufferDesc();
  BufferDesc(const BufferDesc &) = delete;
  BufferDesc &operator=(const BufferDesc &) = delete;

  // Class mutex and reservation condition, and the GlobalFS dirty-list
  // mutex.  Once, after GlobalFS exists.
  static void classInit();
  static StaticThMutex classMutex;       // "BufferDesc class mutex"
  static ThCond *descRsvCondP;           // "wait for buffer desc reservation"
  static int32_t nDescRsvCur;

  // Waits until n more descriptors fit under the reservation cap.
  static void GetDescriptorReservation(int n);
  static void ReleaseDescriptorReservation(int n);

  // The first disk address of a descriptor that has none.
  const fsDiskAddr &setAddr(const fsDiskAddr &da);

  // The descriptor's stripe group has panicked.
  bool isSGPanicked() const;


  // Stealing and recycling.
  void recycleBufferDesc(int aggLevel);
  void cleanBuffer(unsigned discard);
  [[nodiscard]] Errno recycleDataBuffer(Buffer *bufP, int stealOptions, int historyFlag, uint16_t *tagP);
  [[nodiscard]] Errno getDatabuf(int blockSize, uint32_t bufType);

  // The block's write for a log wrap (the data-update logger's flush
  // routine) and the write of the buffer.
  [[nodiscard]] static Errno writeForLogWrap(void *argP, Buffer *bufP);
  [[nodiscard]] Errno flushBuffer(int flags);
  // Write-behind of buffers held in write mode.  canJoinWriteRun: a whole
  // dirty block of new space whose write may go out inside a larger
  // transfer.  writeRuns: the given buffers, each of which the caller found
  // able to join a run while it held the buffer, those that lie side by
  // side on each of their disks in one transfer per disk (at most 1 MiB),
  // the rest one at a time, with writtenP called for each run once its
  // buffers are written (null: none); writeRun: one such run, each buffer
  // written on its own when the run's transfer fails.  stageP: a buffer of
  // newRunStage's the runs are staged in, kept by the caller from one job
  // to the next (null: each run takes one from the heap and gives it back).
  bool canJoinWriteRun() const;
  static void writeRuns(BufferDesc *const *bufsP, int n,
                        void (*writtenP)(BufferDesc *const *runP, int len, void *argP) = nullptr,
                        void *argP = nullptr, Buffer *stageP = nullptr);
  static void writeRun(BufferDesc *const *runP, int n, Buffer *stageP = nullptr);
  // A staging buffer that holds the longest run, or null without memory;
  // given back with delete.
  static Buffer *newRunStage();
  // Runs written and the blocks they carried, for tests and statistics.
  static uint64_t nRunWrites;
  static uint64_t nRunBlocks;

  // ---- Reading (BufferRead.C).  The byte range [startOffset, +bytesReq)
  // of the block (bytesReq <= 0: all of the block that exists) made valid
  // in the data buffer: read from the current address, zero where nothing
  // is stored; 5 for a broken address without I/O.  Flags: 0x01 no small
  // read (unless 0x10), 0x01/0x02/0x04 a non-small read fills a whole-block
  // buffer from the requested sector on, 0x20 a directory block.
  [[nodiscard]] Errno makeBufferValid(FSOperation *opP, int32_t startOffset, int32_t bytesReq, int flags);
  // readLen bytes of the block at readOffset into the data buffer at
  // bufOffset, in whole sectors; 0 and 0: all that is stored.
  [[nodiscard]] Errno readBuffer(FSOperation *opP, int32_t readOffset, int32_t readLen, int32_t bufOffset);
  // The logically zero bytes between initializedDataLength and what a
  // write of nSubblocks will cover are zeroed.
  void prepareToWriteBuffer(int nSubblocks);
  // len bytes (zeroes for a null source) into the valid range at the
  // position, which advances.
  void copyToBuffer(FilePosition *posP, const char *srcP, int32_t len);
  // Bytes of this block before end of file (0 to the block size).
  int32_t calcEOFOffset() const;

  // ---- Checking the block (BufferCheck.C).  The type of the block as
  // its file says (bcOther: none), with the argument of its checks (for
  // a type checked by its place in the file, *placeP, the bytes the
  // buffer holds).
  BlockCheckType blockCheckType(void **argPP, BlockPlace *placeP) const;
  // The check routine of a fill of the data buffer of readBytes from block
  // offset readOffset (its argument in *callP, which may point to
  // *placeP); null for a data buffer.
  BlockCheckRoutine fillCheck(int32_t readOffset, int32_t readBytes, BlockCheckCall *callP, BlockPlace *placeP) const;
  // The type's write check of the contents about to go to target from
  // block offset blockOff: 0, or E_VALIDATE (reported) and nothing may be
  // written.
  [[nodiscard]] Errno checkBeforeWrite(int32_t blockOff, const RepDiskAddr &target);

  // ---- Changing the block (BufferModify.C): sourceLen bytes (zeroes for
  // a null source) at the position, which advances; flags 1 isFetch
  // (prepare only), 2 full-block data buffer, 4 keep a dirty buffer whole,
  // 0x10 no modification time, 0x20 directory block.
  [[nodiscard]] Errno modifyBuffer(FSOperation *opP, const char *srcP, int32_t sourceLen, FilePosition *posP,
                                   int flags);

  // ---- Disk space of the block (BufferDiskSpace.C).  synched is what the
  // block map names, assigned where the next write goes; new space is
  // written before it is committed, and nothing is replaced or freed while
  // a logged update of the block is pending.
  [[nodiscard]] Errno getNewDataBlock(int nSubblocks);
  [[nodiscard]] Errno reallocAssigned(int need, int quotaExempt);
  [[nodiscard]] Errno shrinkToFit();
  // flags 8: do not wait (308 instead of reading an indirect block or
  // changing quota accounting).
  [[nodiscard]] Errno commitAssigned(int flags);
  void deallocSurplus();
  // For a block being dropped: new space that no record names yet
  // (nothing written there, no logged update begun, its allocation still
  // in memory only) given back without a record, so that no allocation
  // and address change are logged for the destroy to undo.  False, and
  // nothing done, for space written to, committed or named by an update.
  bool giveBackUnwrittenSpace();
  [[nodiscard]] Errno deallocDataBlock();

  // ---- Repair (BufferRepair.C): the block, which the operation holds in
  // ww with the file's flush flag, placed for the repair flags in the
  // pools listed, its data copied to its new replicas, the block map
  // changed and the replicas dropped freed.  stripeHint: blocks left in
  // the run; *scratchPP a full-block buffer made on first use, the
  // caller's to free; *brokenDAP the old address of a block given up
  // (null otherwise); allocSize only for a preallocated file.
  [[nodiscard]] Errno repairBuffer(FSOperation *opP, const SGPoolIdList &pools, int repairFlags, int stripeHint,
                                   Buffer **scratchPP, fsDiskAddr *brokenDAP, int64_t allocSize);
  // The same in two steps, so that several blocks share one log force:
  // repairPlace takes the decision (the block held as for repairBuffer);
  // once the log is forced past planP->lsn, repairCarryOut copies, commits
  // and frees, the block held again and repairStillPlanned true.  A fatal
  // result of repairPlace leaves nothing allocated in the plan.
  [[nodiscard]] Errno repairPlace(const SGPoolIdList &pools, int repairFlags, int stripeHint, RepairPlan *planP,
                                  int64_t allocSize);
  bool repairStillPlanned(const RepairPlan &plan) const;
  [[nodiscard]] Errno repairCarryOut(RepairPlan *planP, int repairFlags, Buffer **scratchPP, fsDiskAddr *brokenDAP);
  // Whether carrying the plan out is only the copy of the block from its
  // old replicas to copyDA, disk to disk (the buffer clean and not holding
  // the whole block): such a copy may be made ahead, the block held
  // meanwhile, and handed to repairCarryOutCopied with its two results
  // (readErr the read's error, copyErr the copy's result).
  bool repairCopiesOnDisk(const RepairPlan &plan) const;
  [[nodiscard]] Errno repairCarryOutCopied(RepairPlan *planP, int repairFlags, Errno readErr, Errno copyErr,
                                           fsDiskAddr *brokenDAP);
  [[nodiscard]] Errno repairCommit(RepairPlan *planP, Errno copyErr, bool givenUp, fsDiskAddr *brokenDAP);
  bool repairSourceInMemory(const fsDiskAddr &newDA) const;
  [[nodiscard]] Errno repairKeepCachedOfLostDisk(int repairFlags);
  [[nodiscard]] Errno repairCopyOutcome(const fsDiskAddr &old, const fsDiskAddr &newDA, const fsDiskAddr &copyDA,
                                        Errno readErr, Errno copyErr, int repairFlags, bool *givenUpP);
  [[nodiscard]] Errno repairCopy(const fsDiskAddr &old, const fsDiskAddr &newDA, const fsDiskAddr &copyDA,
                                 Buffer **scratchPP, int repairFlags, bool *givenUpP);
  [[nodiscard]] Errno repairWriteFromMemory(const fsDiskAddr &old, const fsDiskAddr &target,
                                            const fsDiskAddr &newDA);

  // ---- Defragmentation (BufferDefrag.C): the block, which the operation
  // holds in ww with the file's flush flag, moved where the run's pass
  // places it: the destinations reserved, the data written there (a
  // dirty buffer to every new replica, a clean one to the destinations
  // only), the block map changed under the log, the old replicas freed.
  // A reservation not committed is given back.  *scratchPP a full-block
  // buffer made on first use, the caller's to free; allocSize only for a
  // preallocated file.  0 (also for a block left in place), the move's
  // error, or 666 when the run must stop.
  [[nodiscard]] Errno defragBuffer(FSOperation *opP, Buffer **scratchPP, defragData *ddP, int64_t allocSize);
  [[nodiscard]] Errno defragWrite(const fsDiskAddr &source, const DefragTargets &t, Buffer **scratchPP);
  // After a move from uncommitted new space: the committed address the
  // change replaced freed (with the change where its record took it).
  void freeReplacedSynched(const FreeWithChange &withChange);

  // ---- Writing (BufferWrite.C): one write of every replica of assigned
  // between the update logger's begin and end; the in-place write of a log
  // wrap; dropping the contents.  WriteFresh: the block is a directory's
  // (a new directory's first one, or one its growth moved), at new space
  // nothing on disk names yet but the directory's block map: its write is
  // fresh (qx/disk/DiskFlush.h), durable at the next flush point; at an
  // address already committed the flag changes nothing.
  static const int WriteFresh = 16;
  [[nodiscard]] Errno writeBuffer(int flags);
  [[nodiscard]] Errno writeForLogWrap();
  void discardBuffer();
  // After a write that reached no replica: whether the flush holder may
  // move the whole buffered block to new space.  A block with logged
  // changes pending moves only when every replica of its address lies on
  // a disk deleted as lost; those changes can then never be applied
  // there, so they are marked done and this buffer, which holds them,
  // becomes the block.
  [[nodiscard]] bool movableAfterNoReplica();

  // A logged update of the block is not yet on disk.
  bool updatePending() const
  {
    return static_cast<int64_t>(dataUpdate.lastUpdateLsn) > static_cast<int64_t>(dataUpdate.doneLsn);
  }
  // The address the block's current data is read from.
  const fsDiskAddr &readAddr() const { return synchedStale ? assigned : synched; }
  int sectorSize() const;
  int subblockSize() const;
  int fileBlockSize() const;
  char *bufAddr() const;
  void setSynchedStale();
  void clearSynchedStale();
  void adoptCommittedAddr(const fsDiskAddr &da);
  void becameDirty();
  // The same for a change of the bytes [from, to) of the block only.
  void becameDirtyOver(int32_t from, int32_t to);
  void becameClean();

  void dump(const char *prefix) const;
  // The descriptor for the dump command's "buffers" (FileDump.C).
  void xcdb() const;

  // Bytes of this block before the end of the file (useAllocSize 1: of
  // allocSize, which must not be below the file size).
  int calcEOFOffset(int64_t allocSize, uint32_t useAllocSize);
#endif
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(BufferDesc, smallBufferUse) == 68);
static_assert(offsetof(BufferDesc, bufLk) == 72);
static_assert(offsetof(BufferDesc, addrValid) == 152);
static_assert(offsetof(BufferDesc, mmapNeedFlush) == 157);
static_assert(offsetof(BufferDesc, dirtyFrom) == 158);
static_assert(offsetof(BufferDesc, dirtyTo) == 166);
static_assert(offsetof(BufferDesc, dataDirty) == 160);
static_assert(offsetof(BufferDesc, prefetched) == 164);
static_assert(offsetof(BufferDesc, writebehind) == 165);
static_assert(offsetof(BufferDesc, ownerInstP) == 168);
static_assert(offsetof(BufferDesc, ioState) == 172);
static_assert(offsetof(BufferDesc, dspbsP) == 176);
static_assert(offsetof(BufferDesc, accessTime) == 180);
static_assert(offsetof(BufferDesc, bufferdataBlockNum) == 192);
static_assert(offsetof(BufferDesc, blockOffset) == 200);
static_assert(offsetof(BufferDesc, initializedDataLength) == 212);
static_assert(offsetof(BufferDesc, synched) == 216);
static_assert(offsetof(BufferDesc, assigned) == 248);
static_assert(offsetof(BufferDesc, dataUpdate) == 280);
static_assert(offsetof(BufferDesc, dataBufP) == 380);
static_assert(offsetof(BufferDesc, ofP) == 384);
static_assert(offsetof(BufferDesc, nextBgOnOpenFileP) == 388);
static_assert(offsetof(BufferDesc, nextBdOnDirtyP) == 396);
static_assert(offsetof(BufferDesc, syncNum) == 404);
static_assert(offsetof(BufferDesc, isOnDirtyList) == 408);
static_assert(offsetof(BufferDesc, nextBdOnListP) == 412);
static_assert(offsetof(BufferDesc, whichBufList) == 420);
static_assert(offsetof(BufferDesc, dataCopiedSnapId) == 424);
static_assert(offsetof(BufferDesc, freshUntilWritten) == 428);
static_assert(sizeof(BufferDesc) == 432);
#pragma GCC diagnostic pop

// The key of block blockNum of a file with key fileKey in the stripe group
// with local id sgLocalId (the module finds a file's blocks by it too).
inline ObjKey bufferDescKey(const ObjKey &fileKey, uint16_t sgLocalId, int64_t blockNum)
{
  ObjKey k;
  k.w[0] = ((fileKey.w[3] & 0xFFFFu) << 16) | sgLocalId;
  k.w[1] = fileKey.w[2];
  k.w[2] = static_cast<uint32_t>(static_cast<uint64_t>(blockNum) >> 32);
  k.w[3] = static_cast<uint32_t>(static_cast<uint64_t>(blockNum));
  return k;
}

#ifndef KOVA_KERNEL

// The table of buffer descriptors (object class 3).
class BufferHashTab : public SharedHashTab
{
 public:
  // Buckets: page-pool bytes >> 14; 32 free descriptors kept; no compact
  // form.
  explicit BufferHashTab(int64_t pagePoolBytes);

  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int word) override;
  CacheObj *new_entry() override;
  void delete_entry(CacheObj *cP) override;

  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);
};

// Unbinds descriptors, oldest first, until the bound count is within the
// limit: 0, or E_NOMEM when nothing more can be freed.
[[nodiscard]] Errno StealBufferDesc();
// The page pool's steal routine for data and metadata buffers.
Errno StealDataBufferCallback(Buffer *bufP, CacheObj *ownerP, int stealOptions, int historyFlag,
                              uint16_t *tagP);

// The page pool's steal routines of data (3) and metadata (4) buffers.
void registerBufferStealRoutines();
// The checks of the block types the buffer cache holds (BufferCheck.C).
void registerBufferBlockChecks();

// Where descriptors take their data buffers and give them back: bytes of
// the type, with the steal routine index, owned by the descriptor (null
// when none can be had), and the release of the last hold (the page pool;
// tests replace both).
struct DataBufferSource
{
  Buffer *(*alloc)(int bytes, uint32_t type, int stealIdx, CacheObj *ownerP);
  void (*free)(Buffer *bufP);
};
extern DataBufferSource dataBufferSource;
void resetDataBufferSource();

// Recycles every buffer of one file at the level given ("test stealbuf").
[[nodiscard]] Errno StealBuffersForTest(StripeGroup *sgP, const FileUID &uid, int aggLevel);

// The sleep of the steal loop, and its clock; tests replace both.
struct StealClock
{
  // Seconds since some fixed point.
  double (*now)();
  void (*sleep)(int ms, int reason, const char *text);
};
extern StealClock stealClock;
void resetStealClock();

#endif

#endif
