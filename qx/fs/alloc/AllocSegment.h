// One allocation segment: the share of one region of a pool's allocation
// map that one record of the allocation-map file holds.
//
// On disk (big-endian), a 48-byte header:
//    0 magic 0x04535474   4 format 1   8 dataLen (header included, >= 48)
//   12 checksum (CalcChecksum over dataLen bytes without this word; 0x42:
//      not checksummed)   16 objectVersion (64)   24 totalSpace
//   28 totalUnfragSpace   32 writer's IPv4 address   36 write time
//   40, 44 reserved (0)
// then one section per disk whose allocation information lives in this
// segment, at the disk's allocSegOffset, bytesPerAllocRegion long: the tag
// 0x27000018 | (diskIndex << 8) and the disk's suballocator area.
//
// Only the first activeBytes bytes of a record are read and written: the
// sections of the pool's disks in this segment that are not NotInUse,
// ReferencesBeingRemoved or BeingFormatted (disks being deleted still
// count).  A fresh or rewritten segment's dataLen leaves out the disks
// being deleted.
#ifndef QX_FS_ALLOC_ALLOCSEGMENT_H
#define QX_FS_ALLOC_ALLOCSEGMENT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/log/LogFile.h"
#include "qx/log/UpdateLogger.h"
#include "qx/tasking/synch.h"

struct defragAllocResults;
class LLAllocMap;

class AllocRegion;
class AllocRegionFreeSpace;
class AllocSegment;
class Buffer;
class SGAllocMap;
class StripeGroup;
class StripeGroupDesc;
struct SGDiskData;
struct SuballocData;

const uint32_t AllocSegMagic = 0x04535474;
const uint32_t AllocSegFormat = 1;
const int AllocSegHeaderLen = 48;
const uint32_t AllocSegNoChecksum = 0x42;
const uint32_t AllocSegTagBase = 0x27000018;

// The header of a segment as it lies on disk (layout above).
struct AllocSegHeader
{
  Be32 magic;
  Be32 format;
  Be32 dataLen;
  Be32 checksum;
  Be64U objectVersion;
  Be32 totalSpace;
  Be32 totalUnfragSpace;
  uint8_t writerIp[4];  // network order, as it lies in memory
  Be32 writeTime;
  Be32 reserved[2];

  static AllocSegHeader *of(char *imageP) { return reinterpret_cast<AllocSegHeader *>(imageP); }
  static const AllocSegHeader *of(const char *imageP) { return reinterpret_cast<const AllocSegHeader *>(imageP); }
  // A fresh header: magic, format, dataLen, not checksummed, the rest 0.
  void init(uint32_t len);
  // The writer's address and the time of this write.
  void stampWriter(uint32_t ipNetworkOrder);
  // The one place that computes a segment's checksum: over dataLen bytes
  // without the checksum word.  `checksumOK` takes 0x42 as unchecked and
  // needs a dataLen within the image, which the caller checked.
  void seal();
  bool checksumOK() const;
  // Whether the header is one a write refreshes and seals: the segment's
  // magic and format, and a dataLen within activeBytes.
  bool sealable(int32_t activeBytes) const;
};
static_assert(sizeof(AllocSegHeader) == 48);
static_assert(offsetof(AllocSegHeader, format) == 4);
static_assert(offsetof(AllocSegHeader, dataLen) == 8);
static_assert(offsetof(AllocSegHeader, checksum) == 12);
static_assert(offsetof(AllocSegHeader, objectVersion) == 16);
static_assert(offsetof(AllocSegHeader, totalSpace) == 24);
static_assert(offsetof(AllocSegHeader, totalUnfragSpace) == 28);
static_assert(offsetof(AllocSegHeader, writerIp) == 32);
static_assert(offsetof(AllocSegHeader, writeTime) == 36);
static_assert(offsetof(AllocSegHeader, reserved) == 40);
// Buffer type and steal routine of segment buffers in the page pool.
const uint32_t btAllocSegment = 12;
const int AllocSegStealFunction = 5;
// The log position that asks for an allocation without a log record.
const int64_t AllocUnloggedLsn = static_cast<int64_t>(0x8FFFFFFFFFFFFFFFull);

// A run of a segment taken in memory and not yet logged.
struct UncommittedRun
{
  int32_t disk;
  int32_t first;
  int32_t count;
};

// Log record types of allocation segments.  The frees of a single run
// (4, 45) have no writer left; logs of older nodes may still hold them.
enum : LogRecordType
{
  AllocSegAllocLogRec = 3,         // "r28242"
  AllocSegDeallocLogRec = 38,      // "r2482v"
  AllocSegFreeLogRec = 4,          // "r28242"
  AllocSegAlloc12LogRec = 44,      // "r28442"
  AllocSegFree12LogRec = 45,       // "r28442"
  AllocSegAllocCheckLogRec = 48,   // "r284424"
};

// Their names, layouts, registration flags and replay routines, in the
// order SGAllocSet::registerLogRecords registers them (AllocLogReplay.C).
struct AllocSegLogFormat
{
  LogRecordType type;
  const char *name;
  const char *layout;
  int flags;
  LogRecoverRtn routine;
};
extern const AllocSegLogFormat AllocSegLogFormats[6];

// The element bytes of one record 38 that replay takes: 257 elements of
// 12 bytes; 8-byte elements are widened to 12 in the same room.
const int AllocSegMaxFreeElemBytes = 3084;

// The fields of a record of types 3, 4, 44, 45 and 48 as the log holds
// them (region: type 48 only); 214 for another type.
struct AllocSegRecord
{
  RepDiskAddr addr;     // the segment block
  int16_t sectors = 0;  // its length
  int64_t version = 0;  // the segment's version after the change
  int32_t disk = 0;     // disk index
  int32_t first = 0;    // first subblock of the run in the disk's section
  int16_t count = 0;
  int32_t region = 0;
};
[[nodiscard]] Errno readAllocSegRecord(LogFile *lfP, LogRecordType type, int *eofP, AllocSegRecord *rP);

// Replay of the records: pass 1 checks the address and disk index, pass 2
// applies the change to a segment block exactly one version behind the
// record (a block at the record's version is only written again, a newer
// one left alone).  214 for a record or block that does not fit, 225 for
// a block more than one version behind.
Errno RecoverAllocSegment(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                          int pass, int *eofP);
Errno RecoverDeallocMultiple(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                             int pass, int *eofP);

inline uint32_t allocSegTag(int diskIndex)
{
  return AllocSegTagBase | (static_cast<uint32_t>(diskIndex) << 8);
}

// What validateAlloc checks a segment against (the stripe group's
// descriptor, the bytes read, the segment number and the pool); without it
// only the header is checked.
struct AllocSegValidateInfo
{
  const StripeGroupDesc *descP;
  int32_t activeBytes;
  int32_t segNo;
  int32_t poolId;
};

// The cached contents of a segment.
class AllocSegmentData
{
 public:
  SGAllocMap *amP;
  int32_t nDisks;    // the map's disk count when made
  Buffer *bufP;      // page-pool buffer; null when none could be had
  int32_t modified;  // differs from the disk

  // ENOMEM in *errP when no buffer can be had.
  AllocSegmentData(AllocSegment *segP, Errno *errP);
  ~AllocSegmentData();
  AllocSegmentData(const AllocSegmentData &) = delete;
  AllocSegmentData &operator=(const AllocSegmentData &) = delete;

  char *hdrP() const;
  // Gives the buffer up to the page pool's stealer.
  void detachBuffer() { bufP = nullptr; }
};

class AllocSegment
{
 public:
  SGAllocMap *amP = nullptr;
  RegionId regNo = static_cast<RegionId>(-1);
  int32_t segNo = -1;
  int32_t recordNo = 0;
  ThMutex mutex;  // "SGAllocMapSegmentMutex"
  int32_t dataValid = 0;
  int32_t activeBytes = 0;
  int32_t bufSize = 0;
  AllocSegmentData *dataP = nullptr;
  int32_t totalSpace = 0;   // kept when the data is released
  int32_t unfragSpace = 0;
  int32_t changeCount = 0;  // the stripe group's counter at the last read
  UpdateLogger logger;
  LLCachedRecAddr recDA;
  AllocRegion *regP = nullptr;

  AllocSegment();
  ~AllocSegment();
  AllocSegment(const AllocSegment &) = delete;
  AllocSegment &operator=(const AllocSegment &) = delete;

  // The record of segment segNo of region regNo.
  static int32_t recordNumber(RegionId regNo, int32_t segNo, int32_t nRegions)
  {
    return static_cast<int32_t>(regNo) + segNo * nRegions;
  }

  void init(SGAllocMap *mapP, AllocRegion *regionP, RegionId r, int32_t s);
  void recycle();

  void calcActiveSegmentLen();
  int32_t calcNewSegmentDataLen() const;
  bool hasAllocInfoForDisk(int diskIndex) const;

  // Checks a segment image of `len` bytes (bytes beyond it are never
  // read); with a context also the sections of the disks that must have
  // one.  0 or 214.
  static Errno validateAlloc(const char *segP, int len, const AllocSegValidateInfo *infoP);
  // The same as the validation routine of the record reader: the context
  // (required) gives the bytes read.
  static Errno validateAllocRtn(const char *segP, void *infoP);
  // The segments' write check (the same context): the image sealed when
  // its header says how many bytes to seal, then held to validateAlloc.
  static Errno beforeWriteRtn(char *segP, void *infoP);
  AllocSegValidateInfo validateInfo() const;

  // The header refresh and check that come before every write: the
  // summary, writer and time, and the checksum when the header is sane;
  // then the image is validated.  A segment that fails is never written:
  // error 108 is logged, the file system is panicked and 214 returned.
  [[nodiscard]] Errno prepareWrite();

  // A fresh image in the cached buffer with every subblock free.
  [[nodiscard]] Errno markAllFree();
  // A new segment of a new file system: all free but the reserved areas
  // of its disks, written and its data released.  With a formatting
  // allocator, the blocks it handed out on each disk are in use too, all
  // but the free tails of its partly used blocks.
  [[nodiscard]] Errno format(const LLAllocMap *allocP = nullptr);
  // Brings the segment to the current layout after disks were added or
  // are being deleted: the sections of disks being added are laid out
  // afresh, dataLen is the new data length, the version rises by one.
  // An existing segment whose read fails gives the read's error, its data
  // released and nothing written.
  [[nodiscard]] Errno rewrite();

  // Makes the data present, taking the mutex unless the mode is lkNone.
  // 12 without a buffer; 252 when a read is needed and the allowance is
  // below 1.  The mutex stays held on success.
  [[nodiscard]] Errno access(int lockMode, int read, int needData, int *allowanceP);
  void release() { mutex.release(); }

  // Allocates n subblocks on disk diskIndex: the first through *subblockP
  // (-1 when none is free); the log position in and out through *lsnP
  // (AllocUnloggedLsn: without a log record).
  [[nodiscard]] Errno alloc(int diskIndex, int nSubblocks, int *subblockP, int64_t *lsnP, int *allowanceP);
  // Reserves n subblocks on disk d at `subblock` of the disk's section,
  // or at the first later place of the same block where n are free
  // (AllocFromHole.C).  With *lsnP AllocUncommittedLsn the run is taken
  // in memory only, as new space the commit of the block map's change
  // logs (a death before leaves nothing taken), and *lsnP becomes 0;
  // otherwise the allocation is logged at once.  0 with the results (3
  // at the place asked for, 1 later, *lsnP the record's position); 28
  // when the block has no such run (results 2 with the block's status);
  // 224 without a log; 22 for a disk, place or count the segment does not
  // hold; 666 when the record could not be appended (the file system is
  // panicked).
  [[nodiscard]] Errno allocFromHole(int d, int subblock, int n, int64_t *lsnP, defragAllocResults *rP);

  // ---- New space taken in memory only (AllocUncommittedLsn).  The runs
  // are set in the image, so nobody else is given them, but no record
  // explains them: every write of the segment leaves them out, and
  // whatever drops the data logs them first.  Guarded by the mutex and
  // changed only inside an update of the logger, which keeps them still
  // while a log wrap writes the segment.
  std::vector<UncommittedRun> uncommitted;
  // Logs the allocation of every uncommitted run that overlaps the n
  // subblocks from first on disk d (mutex held): the runs are owned from
  // the record on.  224 without a log; 666 when the file system panicked.
  // The last record's position through lastLsnP when given.
  [[nodiscard]] Errno commitNewSpace(int d, int first, int n, int64_t *lastLsnP = nullptr);
  // Logs every uncommitted run (mutex held), before the data is dropped.
  [[nodiscard]] Errno commitAllNewSpace();
  // Under holdForChangeFrees (AllocWithChange): whether the n subblocks
  // from first on disk d lie in exactly one uncommitted run, and the
  // allocation of that run appended as part compKind of the caller's
  // compound record (log space reserved by the caller), the run owned
  // from the record on, the record's type through *typeP.  The update is
  // ended by releaseNewSpaceHold.
  bool oneNewSpaceRun(int d, int first, int n) const;
  [[nodiscard]] Errno appendNewSpace(int d, int first, int n, int compKind, int64_t *lsnP, LogRecordType *typeP);
  // Ends the update with the record at lsn (0: none appended, the update
  // is cancelled) and gives the hold up.
  void releaseNewSpaceHold(int64_t lsn);
  // A free of space that lies wholly in one uncommitted run: given back in
  // memory with no record, the rest of the run kept (mutex taken here).
  // False, and nothing done, when the run overlaps no uncommitted space;
  // a run that lies partly in it has that part logged first and is left
  // to the logged free.
  [[nodiscard]] bool freeNewSpace(int d, int first, int n);
  bool overlapsNewSpace(int d, int first, int n) const;
  // Frees a batch of runs under one log record.  With nForcesP the log is
  // forced past that record before the mutex is given up (the force
  // counted there): the runs cannot be taken again until the record, and
  // every record before it, is on disk.
  [[nodiscard]] Errno deallocMultiple(deallocFuncshipElement *elems, int count, DeltaPerDisk *deltaP,
                                      int *nForcesP = nullptr);

  // ---- Frees logged in the compound record of the change that released
  // the space (FreeWithChange, PoolMapDealloc.C): the change and the free
  // are replayed together or not at all, whatever force writes the log.
  // Takes the mutex without waiting and begins the segment's update:
  // false, and nothing held, when the mutex is busy, the data is not in
  // memory or the record is being moved.  *busyP (when given): whether
  // the miss is one that waitUntilFree ends (the mutex busy, the data
  // given back to the page pool), so that the hold is worth trying again.
  // The caller's own hold is joined (the new space and the old space of
  // one change in one segment): the update ends, and the mutex goes, with
  // the last release.
  [[nodiscard]] bool holdForChangeFrees(bool *busyP = nullptr);
  // With nothing of the caller's change begun: returns once the mutex a
  // hold found busy has been free for a moment, with the data present
  // again (the page pool may have taken it back since the change was
  // prepared); false when the data cannot be made present.
  bool waitUntilFree();
  // Whether a change's first hold is to find its segments busy (the
  // trigger point changeSegmentsBusyOnce armed).
  static bool showBusyOnce();
  // Gives the data's buffer back as the page pool does when it steals it,
  // if the trigger point changeSegmentsGivenBackOnce is armed.
  void giveBackWhenTriggered();
  // Under that hold: frees the runs in memory and appends their record as
  // part compKind of the caller's compound record (log space reserved by
  // the caller).  Nothing else is locked: the caller holds the log's
  // append right until the compound ends.
  [[nodiscard]] Errno appendChangeFrees(deallocFuncshipElement *elems, int count, DeltaPerDisk *deltaP,
                                        int compKind, AllocFreedRuns *fP, int64_t *lsnP);
  // After the compound: ends the update with the record at lsn (0: none
  // was appended, the update is cancelled), publishes the freed runs and
  // gives the hold up.
  void releaseChangeFrees(int64_t lsn, const AllocFreedRuns &f, DeltaPerDisk *deltaP);
  // The log position of the last free appended with a change, 0 once the
  // log is known to be on disk past it: no allocation hands out space
  // before (alloc forces it first).  Mutex held.
  int64_t unforcedFreeLsn = 0;
  [[nodiscard]] Errno forceChangeFrees();
  // Holds joined by holdForChangeFrees, and the first and last record
  // appended under them (mutex held).
  int changeHolds = 0;
  int64_t changeHoldFirstLsn = 0;
  int64_t changeHoldLastLsn = 0;
  // Gives up one hold, whose record (if any) is at lsn: the last ends
  // the update with every record the holds appended, or cancels it.
  void endChangeHold(int64_t lsn);

  // Frees the runs in the image (mutex held, update begun); a run that
  // cannot be freed is reported and its disk index set to -1.
  void applyFreeRuns(deallocFuncshipElement *elems, int count, DeltaPerDisk *deltaP, AllocFreedRuns *fP);
  // Appends the record of those runs and raises the image's version; 666
  // (the file system panicked) is the only failure.  The update is the
  // caller's to end.
  [[nodiscard]] Errno appendFreeRecord(const deallocFuncshipElement *elems, int count, int compKind, int64_t *lsnP);
  // The freed runs into the region's summary and cursor stamps.
  void publishFreeRuns(const AllocFreedRuns &f, DeltaPerDisk *deltaP);

  [[nodiscard]] Errno markSectorRange(int diskIndex, int64_t sector, int64_t nSectors, int markFree);
  [[nodiscard]] Errno markReserved(int diskIndex);

  void getDataFreeSpace(int32_t *totalP, int32_t *fragP);
  [[nodiscard]] Errno getFreeSpace(AllocRegionFreeSpace *fsP);
  [[nodiscard]] Errno collectPerdiskStats(freeInfoPerDisk *statsP, int maxIndex);

  // The page pool's steal routine for a segment's buffer: 0 when the
  // buffer was given up; 54 when busy or I/O is not allowed; 16 when the
  // record was re-read recently.
  [[nodiscard]] Errno recycleDataBuffer(Buffer *bufP, int stealFlags, int skipHistory, unsigned short *tagP);

  // Reads and validates the record into the cached buffer (mutex held).
  [[nodiscard]] Errno read();
  // Refreshes the header, validates and writes the record (mutex held, or
  // the update logger's serialisation of log-wrap writes).
  [[nodiscard]] Errno write();
  // The dump of the segment (detail level 0 or more) on the debug output,
  // and the metadata debugger's form of it for a command client.
  void dump(int level);
  void dbfs_dump(int client, int level);

  // The update logger's write routine: write on the segment.
  static Errno write(void *segP, Buffer *bufP);
  // Writes modified valid data through the update logger; the logger's
  // done position through doneLsnP when given.
  [[nodiscard]] Errno flush(int64_t *doneLsnP);
  // Flushes, forces the log that far and drops the data.
  [[nodiscard]] Errno flushAndDiscardData();
  bool isClean(int64_t lsn) const;

  // Asked before each log append of an allocation (null: nobody; the tests
  // fail an append through it): a nonzero answer fails the append with it.
  static Errno (*appendGateP)();

 private:
  // Header words of the cached image.
  char *image() const;
  bool diskCountsForFreeSpace(int diskIndex) const;
  // The record I/O of the allocation-map file.
  [[nodiscard]] Errno readRecordIO();
  [[nodiscard]] Errno writeRecordIO();
  void countIOError();
  void assertNoMapMutex() const;
  // With assertOnStructureError set, a cached image that fails validation
  // stops the daemon.
  void assertImageValid() const;
  // The allocation's record, on its own (may answer E_WOULDWRAP) or as
  // part compKind of the caller's compound on the log space the caller
  // reserved for it; its type through *typeP when it was appended.
  [[nodiscard]] Errno appendAllocRecord(int diskIndex, int subblock, int nSubblocks, int64_t newVersion,
                                        int64_t *lsnP, int compKind = SingleLogRec, LogRecordType *typeP = nullptr);
  // Logs the run of n subblocks at *firstP just taken on disk d within the
  // update `logger` began, with the image's next version (*newVersionP):
  // E_OK with the record's LSN through *lsnP; on E_WOULDWRAP the run is
  // given back, the update cancelled and the log wrapped, and the caller
  // begins again unless the wrap failed (its error is answered instead);
  // on any other error the run is given back, the update cancelled and the
  // file system panicked (E_PANIC).  *firstP is -1 whenever the run went
  // back.
  [[nodiscard]] Errno logTakenRun(SGDiskData *ddP, int d, int *firstP, int n, SuballocData *areaP,
                                  int64_t *newVersionP, int64_t *lsnP, bool *retryP);
  // The in-memory taking of n subblocks on disk d: the first through
  // *firstP, -1 when none is free.
  [[nodiscard]] Errno takeNewSpace(SGDiskData *ddP, int d, int n, int *firstP, int *unfragP, int *fragP);
  // The same at `subblock` or the first later place of its block (a
  // defragmentation run's destination).
  [[nodiscard]] Errno takeNewSpaceHere(SGDiskData *ddP, int d, int subblock, int n, defragAllocResults *rP,
                                       int *firstP, int *unfragP, int *fragP);
  // Logs the allocation of one uncommitted run, the k-th (mutex held).
  [[nodiscard]] Errno logNewSpace(size_t k, int64_t *lsnP);
  // Clears (clear) or sets again the uncommitted runs in the image around
  // a write, so the disk never holds a bit no record explains.
  void maskNewSpace(bool clear);
  // Forgets the uncommitted runs with the image (recycle).
  void dropNewSpace();
};

// Registers the segments' steal routine with the page pool and their
// read and write checks with the block checks.
void AllocSegmentClassInit();

Errno StealAllocSegmentBufferCallback(Buffer *bufP, void *regionP, int stealFlags, int skipHistory,
                                      unsigned short *tagP);

#endif
