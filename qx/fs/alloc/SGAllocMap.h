// The block allocation map of one storage pool: its geometry (nRegions
// regions of nSegments segments; segment s of region r is record
// r + s * nRegions of the pool's allocation-map file), its recovery log,
// its region lists and its counters.  The allocation entry points, the
// region cache and the cursors fill this class in as they are built.
#ifndef QX_FS_ALLOC_SGALLOCMAP_H
#define QX_FS_ALLOC_SGALLOCMAP_H

#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/DeallocQueue.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/synch.h"

struct QxcReply;
struct defragAllocResults;
class AllocSegment;
class BaseAllocMap;
class AllocSegmentData;
struct AllocUpdateMsg;
class DiskAddr96;
class fsDiskAddr;
class LLAllocMap;
class LLOpenFile;
class LogFile;
class SGDescCache;
class SharedHashTab;
class StripeGroupDesc;
struct SGDiskData;

// Answers of the allocation code: no room where an allocation looked
// (the caller looks elsewhere or asks further), and no allocation map
// for the storage pool asked for.
inline constexpr Errno E_TOO_HARD = 252;
inline constexpr Errno E_NO_POOL_MAP = 244;

// The online check of the allocation map on this pool refuses an
// allocation by returning non-zero (node, stripe group, disk number,
// region, first subblock, count).
typedef int (*AllocCheckRtn)(NodeAddr checkNode, StripeGroup *sgP, int diskNum, RegionId regNo, int subblock,
                             int nSubblocks);

class SGAllocMap
{
 public:
  // No segment is read or written while either is held.
  ThMutex allocMutex;    // "SGAllocMap alloc": the lists but the deallocation list
  ThMutex deallocMutex;  // "SGAllocMap deallocMutex": the deallocation list
  ThCond regionWait;     // bound to allocMutex: a region's pins dropped
  // Threads in AllocRegion::waitForInUse (atomic): an unpin with none
  // waiting wakes nobody and leaves the alloc mutex alone.
  int32_t inUseWaiters = 0;
  StripeGroup *sgP = nullptr;
  int32_t poolId = 0;          // index in the low 16 bits
  int32_t nRegions = 0;
  int32_t nSegments = 0;       // segments per region
  int32_t blockMapType = 0;    // 0 scattered, 1 clustered
  int32_t sectorsPerSubblock = 0;
  int32_t bytesPerAllocSegment = 0;
  int32_t validSegments = 0;   // segments per region that exist on disk
  LogFile *lfP = nullptr;      // null: no recovery log (allocation refused)
  // Runs of this pool's segments taken in memory only (AllocSegment::
  // uncommitted): while 0, frees and commits look no further.
  int32_t newSpaceRuns = 0;
  int32_t allocMapInode = -1;  // the pool's allocation-map file
  LLOpenFile *allocFileP = nullptr;  // that file, open; null: no segment I/O
  bool ownsAllocFile = false;        // opened by openMapFile: closed with the map

  // Disk sizes in subblocks as the map keeps them, by disk index.
  int32_t nDiskSubblocks = 0;
  int64_t *diskSubblocks = nullptr;

  // An online check of the map: it covers checkLowRegNo to checkHighRegNo.
  AllocCheckRtn checkRtnP = nullptr;
  RegionId checkLowRegNo = 0;
  RegionId checkHighRegNo = 0;
  NodeAddr checkNode;

  // Segment I/O counters.
  int64_t nSegReads = 0;
  int64_t nSegWrites = 0;
  int64_t nSegIOErrors = 0;

  // This node's address in the stripe group: the owner of its regions.
  NodeAddr myAddr;

  // The stripe group panicked: waits give up and work stops (false for a
  // map not yet bound to a group).
  bool sgPanicked() const { return sgP != nullptr && sgP->isPanicked(); }
  // The list code that needs the alloc mutex asserts the caller holds it.
  void assertAllocHeld() const
  {
    LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  }
  // ---- The read-only descriptor copy the map works from (SGDescCache.C):
  // null until the first access of the map through its set.  Replaced
  // under the alloc mutex; currentDataVersion reads it without.
  SGDescCache *sgCacheP = nullptr;
  // The allocation-data version of sgCacheP, kept here so that a reader
  // without the alloc mutex never touches a copy being given back.
  int32_t sgCacheVersion = 0;
  // Takes a copy of the current allocation-data version when the held one
  // is missing or older (alloc mutex held): 0, or the acquire's error with
  // the old copy kept.  A replaced copy makes the map's derived data stale.
  [[nodiscard]] Errno refreshSGCache();
  // The descriptor changed: the refresh under the alloc mutex (neither
  // mutex held).
  [[nodiscard]] Errno resetConfig();
  // Gives the copy back (the map is being destroyed).
  void releaseSGCache();

  // ---- The periodic sync and the ring of per-period samples
  // (PoolMapSync.C).  An entry stamped 0 was never filled.
  struct HistEntry
  {
    AMRealTime stamp;
    // Regions owned, owned with free space, active; local active, alloc,
    // dealloc, extern; local via remote active, exclusive, alloc,
    // dealloc; remote, active, valid, invalid, failed; requests,
    // relinquished, revoked, queued frees, queued remote frees.
    int32_t counts[21];
  };
  static const int HistEntries = 64;
  HistEntry hist[HistEntries] = {};
  int32_t histIndex = 0;  // the current entry
  int32_t regionsActive = 0;  // regions used in the current period
  // Closes the current sample, flushes the deallocation queue with the
  // flags, revalidates the owned list and reports the changed list to the
  // manager (an empty report too with SyncSendIfEmpty); the periodic sync
  // (ReduceBySync) also trims the per-disk delta cache and the owned and
  // remote lists.  The maximum of the alloc list goes back to 4 and the
  // cursors forget their ship nodes.  The first error of the flushes and
  // the revalidation.  Neither mutex held.
  static const int SyncSendIfEmpty = 0x200;
  [[nodiscard]] Errno sync(int flags);
  // With the alloc mutex held: takes the pool's local free-space changes
  // that nothing carries (uncarriedData, uncarriedMeta) out of the set's
  // figures.
  void dropUnreportedStatChanges();
  // Clears the ring, fills entry 0 from the lists and opens entry 1 now
  // (alloc mutex held).
  void resetHist();
  void closeHistEntry();
  // The samples stamped, newest first, on the dump output.
  void displayHist() const;

  // ---- Statistics (AllocStats.C).  The counters of the statistics
  // display that no other group of the map keeps; the operations that
  // count them add to them as they are built.  Plain integers, read by the
  // display without a lock.
  struct StripeStats
  {
    int32_t calls;
    int64_t regs, regsPossible, fgs, fgsPossible, disks, disksPossible;
  };
  struct ReduceStats
  {
    int32_t calls, running, max, count;  // count: regions disowned or discarded
  };
  struct SearchStats
  {
    int32_t calls, success, regs, regsSub, failure, failRegs, failRegsSub;
  };
  struct ClientStats
  {
    int32_t segInvalids;
    StripeStats dataStripe, metaStripe;
    int32_t freeSpaceInval;
    int32_t shipSent, shipSubblocks, shipReplica, shipReqs, shipTooHard, shipNotAlloc, shipNodeFailed, shipErrors;
    int32_t deallocNotSent;
    int32_t freeInfo, freeInfoRetries, freeInfoReqs, freeInfoWaits, freeInfoEAgain, freeInfoErrors;
    int32_t localAllocThds, maxLocalAllocThds, remoteAllocThds, maxRemoteAllocThds, recvAllocThds, maxRecvAllocThds;
    int32_t mgrSent, mgrNotMgr, mgrErrors, mgrUpdateFailed;
    int32_t reqRegionData, reqRegionMeta, reqRegionDisk, reqRegionRec, reqRegionFreeSpace;
    int32_t replyAssigned, replyShip, replyTooHard, replyNoSpace, replyErrors;
    int32_t replyQueryOwn, replyNotOwn, replyQueryErrors, replyEAgain;
    int32_t queryRegion, queryRequests, queryLocal, queryRemote, queryRetries, queryFail, queryErrors;
    int32_t updateRegion, updateRequests, updateFreeSpace, updateEAcc, updateErrors;
    int32_t declareRegion, declareRequests, declareErrors;
    int32_t relinquishRegion, relinquishRequests, relinquishFreeSpace, relinquishEAcc, relinquishErrors;
    int32_t freeSpaceReqs, freeSpaceErrors, freeSpaceEAgain, ownershipReqs, ownershipErrors;
    int32_t updateISegRequests, updateISegSegments;
    int32_t openCursorRequests, openCursorErrors, closeCursorRequests, closeCursorErrors;
    int32_t recvTotal, recvNotReady, recvZombie, recvPanic, recvErrors;
    int32_t beginRecover, beginRecoverErrors;
    int32_t recoverRegion, recoverFreeSpace, recoverErrors;
    int32_t reduceRegions, reduceErrors, revokeRegions, revokeErrors;
    int32_t allocReqs, allocReqSubblocks, allocReqReplica, allocReqTooHard, allocReqErrors;
    int32_t deallocReqs, deallocReqBlocks, deallocReqSubblocks, deallocReqNotOwner, deallocReqErrors;
    // The helpers' calls and running counts are reduceOwnedStarts and
    // ownedRegionHelpersRunning (and the remote ones); only their maxima
    // and regions are kept here.
    ReduceStats reduceOwned, reduceOwnedHelper, reduceOwnedSync, reduceRemote, reduceRemoteHelper, reduceRemoteSync;
    SearchStats search, desperateSearch;
    int32_t searchImmed, searchShort, despRegsFound;
  } clientStats = {};
  // Clears every counter of the display, keeping the counts of threads
  // inside an operation now, and starts the block at the time of day.
  void resetStats();
  // The 54 lines of the statistics display on the dump output.
  void displayStats() const;

  DeallocRegionList deallocList;

  // Owned list: regions this node owns, newest at the head.
  AllocRegionList ownedRegions;
  int32_t maxOwnedRegions = 0;  // the manager's limit
  int32_t ownedRegionHelpersRunning = 0;
  int32_t reduceOwnedStarts = 0;  // reduction helpers asked for

  // Free list: owned regions off the alloc list with free space or a stale
  // summary, with per-failure-group counts (index: mask position) kept
  // while freeListVersion is current.  freeRegionFGFirstP[i] is only where
  // a search for group i may start: no region before it counts in group i.
  FreeRegionList freeRegions;
  int32_t maxFreeRegions = 0;
  int32_t freeRegionInvalidCount = 0;
  AllocRegion *freeRegionInvalidFirstP = nullptr;
  int32_t freeRegionFGCount[32] = {};
  AllocRegion *freeRegionFGFirstP[32] = {};
  AllocMask freeRegionFGMask;
  AllocMask freeRegionDataFGMask;
  AllocMask freeRegionMetaFGMask;
  int32_t freeRegionDataCount[32] = {};
  int32_t freeRegionMetaCount[32] = {};
  int32_t freeListVersion = -1;
  int64_t freeListRebuilds = 0;  // "rebuilds"

  // Remote list: regions other nodes own that this node caches.
  AllocRegionList remoteRegions;
  int32_t maxRemoteRegions = 0;
  int32_t remoteRegionHelpersRunning = 0;
  int32_t reduceRemoteStarts = 0;

  ChangedRegionList changedRegions;
  ChangedRegionList deletedRegions;

  SGAllocMap();
  ~SGAllocMap();
  SGAllocMap(const SGAllocMap &) = delete;
  SGAllocMap &operator=(const SGAllocMap &) = delete;

  // Takes the pool's geometry from the stripe group's descriptor: 22 when
  // the pool has no valid entry or its geometry is out of range.
  [[nodiscard]] Errno initGeometry(StripeGroup *sg, int32_t pool);

  int poolIndex() const { return poolId & 0xFFFF; }
  int nDisks() const;
  SGDiskData *diskData(int diskIndex) const;
  bool checkCovers(RegionId r) const
  {
    return checkRtnP != nullptr && checkLowRegNo <= r && r <= checkHighRegNo;
  }

  // A data object with its page-pool buffer for a segment; null when none
  // can be had.
  AllocSegmentData *provideRegionData(AllocSegment *segP);

  // ---- Region lists.  Every operation needs the alloc mutex (the adds
  // with allocMutexHeld 0 take it and need neither mutex held).  Adding a
  // region already on a list and removing one that is not change nothing.
  // The allocation-data version region summaries, the free list's
  // bookkeeping and callers' descriptor copies are judged against: that of
  // the map's descriptor copy, else the stripe group's (0 for a map of no
  // stripe group).  Any change of the stripe group's configuration
  // counters thus makes all of them stale at once.
  int currentDataVersion() const;
  bool isFreeListValid() const { return freeListVersion == currentDataVersion(); }

  void addRegionToOwnedList(AllocRegion *regP, unsigned allocMutexHeld);
  void removeRegionFromOwnedList(AllocRegion *regP);
  void addRegionToRemoteList(AllocRegion *regP, unsigned allocMutexHeld);
  void removeRegionFromRemoteList(AllocRegion *regP);
  // Inserts regP (owned, on the owned list) if it has free space or a
  // stale summary and is not on or joining the alloc list nor being
  // deleted.
  void addRegionToFreeList(AllocRegion *regP, unsigned atHead);
  void removeRegionFromFreeList(AllocRegion *regP);
  // regP, on the free list with a valid summary, newly has space in mask
  // position fgIndex (ignored when negative).
  void updateRegionOnFreeList(AllocRegion *regP, int fgIndex, unsigned setFG, unsigned setData, unsigned setMeta);
  // Recomputes the free list from the owned list: reverse owned order.
  void rebuildFreeList();
  // Checks every free-list invariant; a violation is an assertion.
  int validateFreeListX() const;

  // The changed list: regions whose free space or status the manager
  // must still hear of (not one being deleted: its deletion reports it).
  // The deleted list: regions being deleted, never on the changed list.
  // Neither takes the dealloc mutex's holder.
  void addRegionToChangedList(AllocRegion *regP);
  void removeRegionFromChangedList(AllocRegion *regP);
  void addRegionToDeletedList(AllocRegion *regP);
  void removeRegionFromDeletedList(AllocRegion *regP);

  // Start one "Alloc Reduce Helper Thread" for the owned or the remote
  // list (RegionUpkeep.C; alloc mutex held).  Counted in reduce*Starts; a
  // thread starts only for a caller holding a use of the map in its set.
  void startReduceOwnedHelperThread();
  void startReduceRemoteHelperThread();

  // ==== The pool map's layout, entry points, cursors and deallocation
  // (PoolAllocMap.C, AllocCursor.C, SGAllocMapDealloc.C).

  // ---- Layout from the descriptor.
  int32_t subblocksPerFullBlock = 0;
  int32_t nDisksMap = 0;  // disk entries of the descriptor (all pools)
  int32_t nData = 0;      // the pool's data disks open for allocation
  int32_t nMeta = 0;      // and its metadata disks
  allocMStatus amStatus = {};
  int32_t isMapBeingDestroyed = 0;
  // The allocation-map file's inode of a pool: 1 for pool 0, else the
  // pool record's; a pool without one is an assertion.
  static int32_t allocMapFileInode(const StripeGroupDesc &desc, int32_t pool);
  // Whether a disk belongs to this pool (every disk is in pool 0 of an
  // old-format descriptor).
  bool diskInPool(const SGDiskData *dP) const;
  // The failure groups holding disks of the pool that take allocations of
  // the kind (data: holdsData, else holdsMetadata).
  AllocMask getMaxFGMaskInPool(unsigned int isData) const;
  // The pool's disks of a kind that take allocations, and their groups.
  void countPoolDisks(unsigned int isData, int *nDisksP, int *nFGsP) const;
  // Builds the map of a pool: its cursors, the allocation-map file's
  // inode, the geometry, then init(1).  12 when a cursor cannot be had,
  // 22 when the pool's geometry names nothing.
  [[nodiscard]] Errno openMap(StripeGroup *sg, int32_t pool, LogFile *log);
  // Opens the allocation-map file over the file system's inode file
  // (under the stripe group's "LowLevelMetadata mutex") and keeps it
  // until the map goes: 12 without memory, else the open's error.
  [[nodiscard]] Errno openMapFile(LLOpenFile *inodeFileP);
  // Repairs the replicas of the map file (every segment record checked
  // as it is copied); whatToFix and the two cells pass through to the
  // metadata file's repair.  228 without an open map file.
  [[nodiscard]] Errno repairFile(int whatToFix, unsigned *allFixedP, unsigned *metadataLostP, int cmdFd);
  // Re-reads the disks' shares: diskSubblocks, nSegments and the pool's
  // disk counts.  first: at construction, when a disk still being added
  // does not count in nSegments.  12 when the table cannot be had.
  [[nodiscard]] Errno init(unsigned first);
  // 1 when nothing of the map waits to be written (the deallocation list
  // is empty and no listed region is dirty), else 0.
  int isClean();

  // ---- The online check of the map: it watches the regions low to high
  // (unsigned) through rtn.  callNotifyRtn tells the routine, outside the
  // alloc mutex, of a block on disk index d whose allocation changed; the
  // routine's answer, 0 when none is called.
  void allocMapCheckBegin(NodeAddr node, RegionId low, RegionId high, AllocCheckRtn rtn);
  void allocMapCheckEnd();
  int callNotifyRtn(int diskIndex, int64_t sector, int n);

  // ---- The two allocation entry points.  cacheVersion is the
  // descriptor version the caller's copy was made from.  A disk index
  // that names no disk of the table (below -1 for a replica, below 0 for a
  // restricted allocation) is refused with 22.
  [[nodiscard]] Errno allocReplica(int32_t cacheVersion, const fsDiskAddr &fsDA, int diskIndex, int nSubblocks,
                                   unsigned isData, DiskAddr96 *daP, int64_t *lsnP);
  [[nodiscard]] Errno allocRestricted(int32_t cacheVersion, int diskIndex, int nSubblocks, unsigned type,
                                      DiskAddr96 *daP, int64_t *lsnP);
  // ---- Local allocation and the region search of the cursors
  // (LocalAlloc.C, RegionSearch.C).  Access kinds: this node's own
  // allocation, or one served for another node; only the former waits for
  // other searchers and asks the manager for regions.
  enum : unsigned
  {
    AccessLocalAlloc = 1,
    AccessRemoteAlloc = 4,
  };
  // One replica on any disk whose failure group no replica of fsDA uses
  // (a BeingReplaced disk's group excepted), trying diskIndex (-1: none)
  // first; or nSubblocks on one disk.  They take and give up the alloc
  // mutex.  *cursorPP: the caller's cursor or null in, the cursor used out
  // (the caller closes it).  0; 11; 28; 223 with a stale copy or a disk
  // no longer taking allocations; 252; 320 (ship through the cursor's
  // node); 666; or the error of a region or of the list.
  [[nodiscard]] Errno allocLocalReplica(int32_t cacheVersion, unsigned accessKind, int32_t pool,
                                        const fsDiskAddr &fsDA, int diskIndex, int nSubblocks, unsigned isData,
                                        DiskAddr96 *daP, int64_t *lsnP, AllocCursor **cursorPP);
  [[nodiscard]] Errno allocLocalRestricted(int32_t cacheVersion, unsigned accessKind, int diskIndex, int nSubblocks,
                                           unsigned isData, DiskAddr96 *daP, int64_t *lsnP, AllocCursor **cursorPP);
  // nSub subblocks on the disk from the alloc list (alloc mutex held, and
  // again on return): at most three passes over an unchanged list, the
  // first avoiding regions in use, the second regions locked.  252 when
  // the list has no room there.
  [[nodiscard]] Errno allocLocal(unsigned accessKind, int diskIndex, int nSub, unsigned isData, DiskAddr96 *addrP,
                                 int64_t *lsnP);
  // One listed region tried (alloc mutex held, given up meanwhile).
  [[nodiscard]] Errno allocAttempt(AllocRegion *regP, unsigned accessKind, int diskIndex, int nSub,
                                   DiskAddr96 *addrP, int64_t *lsnP);
  void setAccessTime(AllocRegion *regP, unsigned accessKind);
  // A region found or granted for the cursor (locked) validated and put on
  // the list, or released unstamped when the list changed since count0;
  // the cursor's search ends.  0, or the error of validation or of the
  // list (the search then still started).
  [[nodiscard]] Errno takeCursorRegion(AllocCursor *cursorP, AllocRegion *regP, int32_t count0,
                                       bool *searchStartedP);
  // Disks the replica placement has not drawn since the last refill.
  std::unique_ptr<Bitmap> dataReplicaDisksP, metaReplicaDisksP;
  [[nodiscard]] Errno refillReplicaDisks(unsigned isData);
  bool replicaConflicts(const fsDiskAddr &fsDA, int diskIndex) const;
  // A record's free subblocks on a disk: whole blocks only on a data disk.
  int64_t freeOnDisk(const AllocRegionFreeSpace &rec, int diskIndex) const;
  // The list's pooled figures rebuilt from the slots' records when stale
  // (alloc mutex held).  0, 666, or the error of the sum.
  [[nodiscard]] Errno makeAllocDataValid();
  // A region's free space on a disk changed (alloc mutex held): its slot
  // record and the list's sum follow; an owned region off the list that
  // gained space goes stale so that the searches see it again.
  void updateAllocFreeSpace(AllocRegion *regP, int diskIndex, int unfragDelta, int fragDelta);
  // A region with more than nSub free on the cursor's disk (252: none).
  [[nodiscard]] Errno findRegionForRestricted(AllocCursor *cursorP, int nSub, AllocRegion **regPP);
  // A region for the cursor among the owned ones, queued frees applied
  // when they may help; 0 without a region when none.
  [[nodiscard]] Errno findRegionForCursor(AllocCursor *cursorP, AllocRegion **regPP);
  // One walk of the free list (sweepOwned: owned regions with space put
  // on it first).
  [[nodiscard]] Errno findLocalRegionForCursor(AllocCursor *cursorP, AllocRegion **regPP, unsigned int sweepOwned);
  // One region request to the manager for the cursor; wait 0: do not wait
  // for another thread's request of the cursor, and take no-space or
  // shipping as 11.  A region exactly with 0, locked.
  [[nodiscard]] Errno requestRegionForCursor(AllocCursor *cursorP, unsigned int wait, NodeAddr shipHint,
                                             AllocRegion **regPP);

  // An allocation the manager sends to another node (the cursor's ship
  // node; neither map mutex held): the send's answer, or E_AGAIN once the
  // manager grants the cursor a region after the node failed, had no room
  // or ships further (the caller allocates here again).
  [[nodiscard]] Errno allocShip(AllocCursor *cursorP, int32_t pool, int diskIndex, int nSubblocks, unsigned isData,
                                DiskAddr96 *daP, unsigned replica, const fsDiskAddr *fsDAP);
  // The alloc-block message to the node that serves the cursor (relayed
  // through this cluster when the node is in another); 0 with *daP
  // filled, or the node's answer: 233 when it failed or was not ready, 22
  // when its reply or the address it gave is not one this request can
  // take (AllocShipSend.C).
  [[nodiscard]] Errno sendAllocRequest(NodeAddr target, AMCursorId cursorId, int cursorDisk, AllocMask fgMask,
                                       int32_t pool, int diskIndex, int nSubblocks, unsigned flags, DiskAddr96 *daP,
                                       unsigned replica, const fsDiskAddr *fsDAP);
  // Whether another node's allocation can be used: a sector of a disk of
  // the file system with no flags, on the disk asked for (restricted) or
  // on none of the block's other replicas (replica); 22 otherwise.
  [[nodiscard]] Errno checkShippedAddr(const DiskAddr96 &da, int diskIndex, unsigned replica,
                                       const fsDiskAddr *fsDAP) const;
  // An allocation another node shipped here, served from this node's
  // regions only (the manager is never asked): cursorId names the
  // requester's manager cursor (0: none); isReplica picks a replica away
  // from the groups of others, else nSub on diskIndex.  The reply leaves
  // only once the allocation is in the log.  Every number comes from the
  // message: a disk, a cursor disk, a subblock count or a replica the
  // pool's table cannot hold is refused with 22.  No space here is 252,
  // so that the requester asks its manager again.
  [[nodiscard]] Errno allocRemote(const SGDescCache *cacheP, const AMTime &t, AMCursorId cursorId, int cursorDisk,
                                  AllocMask fgMask, int diskIndex, int nSub, unsigned isData, unsigned isReplica,
                                  const fsDiskAddr &others, DiskAddr96 *daP);
  struct EntryStats
  {
    int32_t calls = 0, subblocks = 0, tooHard = 0, noSpace = 0, errors = 0, inProgress = 0, maxInProgress = 0;
  };
  // remoteStats: the allocations served for other nodes (their no-space
  // answers counted as tooHard).
  EntryStats replicaStats, restrictedStats, remoteStats;
  int32_t shipsInProgress = 0, maxShipsInProgress = 0;
  int32_t entryAttempts = 0;  // attempts of both entry points (retries included)

  // ---- Cursors (all under the alloc mutex).
  ThCond cursorCond{&allocMutex, 133};  // "SGAllocMapCursorCondVar"
  std::unique_ptr<AllocCursor> allocCursors[AllocCursorIds];
  int32_t nCursorsActive = 0;
  int32_t nCursorsAccessed = 0;
  // The allocation set's logical time and sync period, which the
  // cursors' times and periods are taken from (the period copied from the
  // set at each of the map's syncs).
  AMTime amLogicalTime = 0;
  int32_t syncPeriod = 0;
  struct CursorStats
  {
    int32_t openReqs = 0, openDisk = 0, openWait = 0, pendWait = 0, stampReset = 0, lruClose = 0;
    int32_t opens = 0, reOpens = 0, maxActive = 0, maxInUse = 0;
    int32_t closeReqs = 0, closeUse = 0, accessReset = 0, accessResetNoClose = 0;
    int32_t searchStarts = 0, searchers = 0, maxSearchers = 0, startWaits = 0, startWaiters = 0, maxStartWaiters = 0;
    int32_t searchWaits = 0, searchWaiters = 0, maxSearchWaiters = 0, eAgain = 0;
  } cursorStats;
  AMTime nextLogicalTime() { return ++amLogicalTime; }
  // Creates the eight cursors: 12 when one cannot be had.
  [[nodiscard]] Errno createCursors();
  AllocMask generateCursorFGMask(int diskIndex, unsigned int isData, AllocMask wanted) const;
  // One wait (alloc mutex held) for a cursor's pending manager request:
  // 666 when the file system is panicked, else 0 after the wake-up.
  [[nodiscard]] Errno waitForPendingCursor();
  [[nodiscard]] Errno openCursor(AMCursorId amCursorId, int diskIndex, int nSub, unsigned int isData,
                                 AllocMask wanted, AllocCursor **cursorPP);
  void closeCursor(AllocCursor *cursorP, unsigned int release, unsigned int closeAccess, unsigned int mutexHeld);
  [[nodiscard]] Errno startCursorSearch(AllocCursor *cursorP);
  void endCursorSearch(AllocCursor *cursorP);
  [[nodiscard]] Errno waitForCursorSearch(AllocCursor *cursorP);
  void checkCursorAccess(AllocMask freedGroups);
  void resetCursorAccess(int cId, unsigned int closeActive);
  void resetCursorsAmInfo();
  // The cursors for the map's dump, and their statistics for the
  // allocation client's display.
  void displayCursors() const;
  void displayCursorStats() const;
  // Tells the manager to close its cursor (keepAccess 1: this node keeps
  // its access and only stops using it).  Neither map mutex held.
  Errno sendCloseCursor(AMCursorId amCursorId, unsigned keepAccess);

  // ---- Deallocation (the group of the dealloc mutex).
  ThCond deallocCond{&deallocMutex, 89};  // "Dealloc queue condvar"
  int64_t deallocHighSeqNum = 1;
  int64_t deallocFlushedSeqNum = 1;
  int32_t deallocQueueSubblocks = 0;
  int32_t deallocHelpersRunning = 0;
  int32_t deallocFlushesRunning = 0;
  DeltaPerDiskList deltaList;
  AMRealTime statsStartTime = 0;
  // One kind of flush: calls, running, maximum, flushed subblocks, and the
  // regions flushed, remote requests, owner queries, log forces.
  struct FlushKindStats
  {
    int32_t calls = 0, running = 0, max = 0;
    int64_t flushed = 0;
    int32_t reg = 0, rem = 0, qry = 0, log = 0;
    int64_t lastSeq = 0;
  };
  struct DeallocStats
  {
    int32_t addrs = 0, addrSubblocks = 0, immediate = 0, immediateSubblocks = 0, queued = 0, queuedSubblocks = 0;
    int32_t errors = 0, lost = 0, lostSubblocks = 0, userThreads = 0, maxUserThreads = 0;
    int32_t remReqs = 0, remElems = 0, remSubblocks = 0, remNotOwner = 0, remErrors = 0, remServing = 0,
            maxRemServing = 0;
    FlushKindStats all, helper, sync, conscript, alloc, deleteReg;
    int32_t waitCalls = 0, waitCons = 0, waitAlloc = 0, waitThreads = 0, maxWaitThreads = 0;
    int64_t lastWaitSeq = 0;
    int32_t deleteRegWaits = 0;
    int32_t sentReqs = 0, sentElems = 0, sentSubblocks = 0, sentNotOwner = 0, sentNotReady = 0, sentNodeFailed = 0,
            lostElems = 0, lostElemSubblocks = 0, sentErrors = 0;
  } deallocStats;

  int32_t getDeallocQueueRegions() const { return deallocList.nRegions; }
  // Queues one element of a locked region with the next sequence numbers
  // (lsn: the log position the free waits for).  Takes the dealloc
  // mutex; neither may be held.  12 when it cannot be queued.
  [[nodiscard]] Errno queueDealloc(AllocRegion *regP, const deallocFuncshipElement &e, int64_t lsn);
  // Replica i of a freed address as an element of its region: E_OK with
  // the element, the region and the replica's failure group added to
  // *freedP; 22 when the replica names no disk of the table, or a sector
  // outside the pool's map; E_NOENT when it is to be ignored (a disk not
  // in use, being formatted or being added is reported as structure
  // error 109; one being deleted or whose references are being removed
  // is not).
  [[nodiscard]] Errno deallocReplicaElement(const fsDiskAddr &a, int i, deallocFuncshipElement *eP, RegionId *regNoP,
                                            AllocMask *freedP);
  // A free of run e of the locked region regP, this node its owner: true
  // when the run was new space taken in memory only, given back with no
  // record (the region locked again on return).
  [[nodiscard]] bool freeNewSpace(AllocRegion *regP, const deallocFuncshipElement &e);
  // The segment in memory that holds run e of region regP (locked) in
  // *segPP, null when none here can hold it uncommitted (the region owned
  // elsewhere, the segment not in memory); E_INVAL when e names no disk
  // or segment of the map.
  [[nodiscard]] Errno newSpaceSegment(AllocRegion *regP, const deallocFuncshipElement &e, AllocSegment **segPP);
  // Whether queued frees may give space to the cursor: 0 when none can,
  // 11 after flushing them (search again), or the flush's error.  Called
  // and returns with the alloc mutex held, which it gives up in between.
  [[nodiscard]] Errno checkDeallocQueueForCursor(AllocCursor *aCursorP);
  void addRegionToDeallocList(AllocRegion *regP);
  void removeRegionFromDeallocList(AllocRegion *regP);
  void checkDeallocInvariants() const;
  // The smallest flushed sequence number over the deallocation list, or
  // the high one when the list is empty.
  int64_t computeDeallocFlushedSeqNum() const;
  // The sequence number a flush with these options aims at.
  int64_t deallocFlushTarget(int fdOpt) const;
  // Whether another "Dealloc helper" should start (dealloc mutex held).
  bool deallocHelperWanted() const;
  [[nodiscard]] Errno flushDeallocQueue(int fdOpt);
  // The option bits a flush that another node asks for may carry: half
  // (0x1), force the log (0x2), bounded (0x10), and 0x20, 0x100 and 0x200,
  // which callers pass and which change nothing.  The others name a local
  // caller: a "Dealloc helper" thread (its end lowers the helper count), a
  // sync, a direct flush of one region, a conscript, a cursor, frees
  // applied together.
  static constexpr int FdPeerOptions = 0x1 | 0x2 | 0x10 | 0x20 | 0x100 | 0x200;
  [[nodiscard]] Errno flushDeallocRegion(int fdOpt, AllocRegion *regP, int64_t seq);
  void startDeallocHelperThread();
  // Asks the manager for the owners of the listed unknown-owner regions,
  // adding the queries sent to *nQueriesP (dealloc mutex held).
  [[nodiscard]] Errno sendQueryRequest(int *nQueriesP);
  // Asks the manager for the owner of regP (locked on entry, unlocked on
  // return): the manager gives a region no node owns to this node and
  // names the owner of any other, which the cache then records.
  [[nodiscard]] Errno queryOwnerOf(AllocRegion *regP);
  // The query itself, for n regions pinned and marked being queried
  // (dealloc mutex held, given up meanwhile): one pin and the mark go.
  [[nodiscard]] Errno queryOwners(AllocRegion *const *regs, int n, int *nQueriesP);
  void displayDeallocStats() const;
  // The queue's figures, the statistics (statsFlag above 0), the delta
  // cache (level above 1) and the listed regions (level above 0).  Prints
  // even when the dealloc mutex is busy.
  void dumpDealloc(int level, int statsFlag);
  // The pool's name for the dumps: "NULL" when it has none.
  const char *poolName() const;

  // ==== Allocating and freeing inside regions (RegionAlloc.C).
  // Counted with atomic adds: the region operations hold no map mutex.
  struct RegionOpStats
  {
    int32_t allocs = 0, allocSubblocks = 0, tooHard = 0, allocErrors = 0;
    int32_t freed = 0, freedSubblocks = 0, deallocErrors = 0, lost = 0, lostSubblocks = 0;
    int32_t localFlushes = 0, maxLocalFlushes = 0, remoteFlushes = 0, maxRemoteFlushes = 0;
  } regionStats;
  // Relays a batch of frees to the owner of region regNo (through this
  // cluster when the owner is in another): 0 taken, 1 not taken (not the
  // owner, not ready, or not sent because the owner is not up), 12 when
  // memory ran short here (nothing sent: the frees stay queued and the
  // owner stands), else 233: the owner is taken to have failed.  Each
  // outcome is counted.  Neither map mutex held (AllocShipSend.C).
  [[nodiscard]] Errno sendDeallocRequest(RegionId regNo, NodeAddr owner, DeallocQueue *batchP);
  // The send itself: 0 or the owner's answer; *notSentP set when nothing
  // left this node (11 the owner is not up, 12 memory ran short).
  [[nodiscard]] Errno deliverDealloc(RegionId regNo, NodeAddr owner, DeallocQueue *batchP, bool *notSentP);
  // Forgets a failed node as owner of the pool's other remote regions
  // (both map mutexes held).
  void deallocNodeFailure(NodeAddr failed);

  // ==== Region lookup and install (RegionInstall.C), and the frees of
  // block addresses (PoolMapDealloc.C).
  // Lookup purposes, recorded in a region's accessTypes.
  enum : unsigned
  {
    PurposeLocalAlloc = 0x1,
    PurposeLocalDealloc = 0x2,
    PurposeRemoteAlloc = 0x4,
    PurposeRemoteDealloc = 0x8,
    PurposeMgmt = 0x10,
    PurposeRecovery = 0x20,
    PurposeExternal = 0x40,
    PurposeDeletion = 0x80,
  };
  static const char *purposeName(unsigned purpose);
  // The region cache the map keeps its regions in; null: none (nothing is
  // cached, every lookup finds nothing).
  SharedHashTab *regionCacheP = nullptr;
  // The allocation-manager count ownership reports are checked against.
  int32_t allocMgrCount = 0;
  // The region locked (xw) for purpose: 2 when it is not cached and
  // lookupFlags lack 1 (create), 666 when it is being given back or
  // deleted and the file system panicked; otherwise waits for such a
  // deletion to end.  A created object comes back not valid, still held
  // by the lookup (only initRegion creates).  Neither map mutex held.
  [[nodiscard]] Errno lockRegion(RegionId regNo, int lookupFlags, unsigned purpose, AllocRegion **regPP);
  // The region locked and valid, created when needed; infoP (when given)
  // installs the owner, free space and status the manager reported, unless
  // the owner is unchanged.  231, and no region, when infoP makes this
  // node the owner and mgrCount is not the current manager count, or when
  // it names another owner for a region this node owns (such a region
  // leaves only by deletion); 22 when infoP names another region.
  [[nodiscard]] Errno initRegion(RegionId regNo, int mgrCount, unsigned purpose, const AMTime *amTimeP,
                                 const AllocRegionInfo *infoP, AllocRegion **regPP);
  // Frees the replicas of a block address: each is freed at once when
  // nothing must be forced first (lsn 0), this node owns its region and
  // opts lacks 2 (queue only), else queued with lsn (-1: the log's end).
  // 22 when a replica names no disk of the pool (the others are still
  // freed); an error of a region ends the walk.  Neither map mutex held.
  [[nodiscard]] Errno dealloc(const fsDiskAddr &a, int64_t lsn, int opts);
  // Frees n runs another node relayed for region regNo: 1 when the region
  // is not cached, not owned here or being deleted.
  [[nodiscard]] Errno deallocRemote(const AMTime &amTime, RegionId regNo, int n, deallocFuncshipElement *elems);
  // ---- Deleting regions (RegionDelete.C).
  // Region requests started and completed (tickets), and the deletions
  // that waited for them.
  int64_t acquireRegionsStarted = 0;
  int64_t acquireRegionsCompleted = 0;
  int32_t delWait = 0;
  ThCond acqPendingCond{&allocMutex, 127};  // "SGAllocMap acq pending condvar"
  int32_t ownedRegionsDeleted = 0;          // in the current period
  // Ends a use of a locked region: kept on the changed list (a local
  // allocation or free used it, it is pinned, on the alloc list or being
  // deleted, and err is 0), else deleted.  The alloc mutex is held on
  // return when allocMutexHeld says the caller held it.
  [[nodiscard]] Errno unlockAndDeleteRegion(AllocRegion *regP, Errno err, unsigned allocMutexHeld);
  // Deletes a locked region from the cache (alloc mutex held, and held
  // again on return; the region is gone or unlocked).  11 when another
  // thread deletes it and waitIfBeingDeleted is 0; a write-back error with
  // dirty data undoes the deletion.
  [[nodiscard]] Errno prepareToDeleteRegion(AllocRegion *regP, Errno err, unsigned waitIfBeingDeleted);
  void finishDeleteRegion(AllocRegion *regP);
  // The region's last report to the manager when this node gives it back
  // (the allocation client).
  Errno sendUpdateForDelete(AllocRegion *regP, NodeAddr mgrAddr, int32_t mgrCount);
  // ---- Free-space rebuilds of regions (RegionFreeSpace.C), under the
  // alloc mutex.  Waiters for a rebuild wait on regionWait, whose every
  // broadcast they re-check.
  int32_t nRegionsRecovering = 0;
  struct RecoveryStats
  {
    int64_t recovered = 0, failed = 0;
    int32_t thds = 0, max = 0;
    int64_t perDiskRec = 0, eperm = 0, errors = 0;  // per-disk table rebuilds
  } recoveryStats;
  // The failure-group indexes of the pool's disks: one more than the
  // largest (0 when no disk of the pool has one).
  int poolFGIndexCount() const;

  // ---- The alloc list (AllocList.C): the at most four owned regions the
  // cursors allocate from, packed in slots 0 .. nRegionsForAlloc - 1, each
  // with its detailed free-space record, and their sum.  All under the
  // alloc mutex; changes are one at a time (allocListChanging) because
  // they give the mutex up to lock regions and read segments.
  static const int MaxAllocRegions = 4;
  int32_t nRegionsForAlloc = 0;
  int32_t allocListFullCount = 0;
  int32_t maxRegionsForAlloc = MaxAllocRegions;
  AllocRegion *allocRegions[MaxAllocRegions] = {};
  AllocRegionFreeSpace allocFreeSpaceRecs[MaxAllocRegions];
  // The slots' records; they move with their regions when the list packs.
  AllocRegionFreeSpace *allocFreeSpaceP[MaxAllocRegions] = {&allocFreeSpaceRecs[0], &allocFreeSpaceRecs[1],
                                                            &allocFreeSpaceRecs[2], &allocFreeSpaceRecs[3]};
  int32_t allocListChanging = 0;
  int32_t allocListChangeCount = 0;  // every completed insertion or removal
  AllocRegionFreeSpace allocFreeSpace;
  int32_t allocDataVersion = -1;  // allocFreeSpace is valid while current
  ThCond allocListCond{&allocMutex, 121};
  bool isAllocDataValid() const { return allocDataVersion == currentDataVersion(); }
  void invalidateAllocData() { allocDataVersion = currentDataVersion() - 1; }
  // Makes the caller the one thread changing the list: 0 at once, 11
  // after waiting (with regP, if given, unlocked meanwhile and locked
  // again: what the caller saw may have changed), 666 when the file
  // system panicked meanwhile.
  [[nodiscard]] Errno serializeAllocListChanges(AllocRegion *regP);
  void serializeAllocListChangesComplete();
  // Puts addRegP (locked, in no slot) on the list for the cursor, first
  // dropping useless regions and, when the list is full, evicting the one
  // whose loss costs the cursor least.  addRegP is unlocked on return.
  // 0; 11 when it was not added (search again); 666; or the error of
  // adding it.
  [[nodiscard]] Errno updateAllocList(AllocCursor *cursorP, AllocRegion *addRegP);
  // regP locked; the caller holds allocListChanging when
  // callerSerialized.  0, 11 when it did not join, or the error of
  // rebuilding its record or of adding it to the sum.
  [[nodiscard]] Errno addRegionToAllocList(AllocRegion *regP, unsigned callerSerialized);
  void removeRegionFromAllocList(AllocRegion *regP, unsigned callerSerialized);
  // The slot record of a region on the list; null when it is on none.
  AllocRegionFreeSpace *allocListRecord(const AllocRegion *regP) const;
  // ==== Region ownership with the allocation manager, the recovery after a
  // manager change, and the upkeep of the owned, remote and changed lists
  // (AllocClientRecovery.C, RegionUpkeep.C; the update reports in
  // AllocUpdateRequests.C).
  int32_t regionsToRelinquish = 0;       // regions with space the manager wants back
  int32_t freeSpaceRecoveryRunning = 0;  // a free-space recovery of the pool runs
  int32_t flushHelpersRunning = 0;       // owned-list flushes running (callers and workers)
  int32_t maxFlushHelpers = 8;
  int32_t flushWorkersStarted = 0;
  int32_t activeLastPeriod = 0;          // regions used in the last completed sync period
  Errno phase2Outcome = 0;               // how the last phase 2 of a recovery ended
  static const int ReduceByThread = 0x2000;
  static const int ReduceBySync = 0x1000;

  // The manager's logical time for a new message, and the manager with
  // its change count (from the allocation set, or the map's own when the
  // map has no set).
  AMTime takeMsgTime();
  void currentAllocMgr(NodeAddr *mgrP, int *changeP);
  // The client status the manager is told (alloc mutex held).
  void getAllocCStatus(allocCStatus *csP) const;
  // Takes over the manager's figures and derives the list limits and the
  // number of regions to give back; start: start reduction threads for
  // lists over their limits.  22, and nothing taken over, when a total is
  // negative (the figures come from another node).  made: when the
  // manager made the totals (SGAllocSet::setStatCounters).
  [[nodiscard]] Errno updateAllocMStatus(const allocMStatus &m, unsigned start,
                                         const AllocFiguresTime &made = AllocFiguresTime());
  // The manager's totals of the pool into the set's statistics.
  void setStatCounters(int64_t freeData, int64_t freeMeta, int64_t freeInodes,
                       const AllocFiguresTime &made = AllocFiguresTime());
  // A change of free subblocks on a disk of the pool (freed minus taken,
  // in wholly free blocks and in partly used ones) as the statistics
  // count it: free data space is that of wholly free blocks on a disk that
  // holds data (as a region's figures count it, so that statfs shows the
  // same before and after the manager sums the regions again); free
  // metadata space is both on a disk that holds metadata.  None on a disk
  // not in use.
  void statChanges(int diskIndex, int64_t unfragDelta, int64_t fragDelta, int64_t *dataP, int64_t *metaP) const;
  // Changes of free data and metadata space into the set's local
  // statistics and, with a region, into its unreported deltas.
  void updateStatCounters(AllocRegion *regP, int64_t dataChange, int64_t metaChange);
  // Moves the region's unreported deltas into *dataP and *metaP (added)
  // as its figures go into a report; once the report is sent the caller
  // takes the sums out of the statistics, which the manager's figures
  // then hold.
  void resetRegionStatCounters(AllocRegion *regP, int64_t *dataP, int64_t *metaP);
  // The local changes that neither a region nor a report carries (under
  // SGAllocSet::classMutex): those of a relinquish the manager did not
  // take and those of a region that left the cache unreported.  The map's
  // sync drops them, and only them, once no region is left to report.
  // Every other local change is on a region or in a report on its way,
  // whose answer settles it; dropped as well, it would leave the local
  // figures short by it once the report takes it out again.
  int64_t uncarriedData = 0, uncarriedMeta = 0;
  // Changes that nothing carries any more join the uncarried ones.
  void leaveUncarried(int64_t data, int64_t meta);
  // The manager's reduce request, its figures made at `made`: the new
  // limits, then the reductions.
  [[nodiscard]] Errno reduceRegions(const AllocFiguresTime &made, const allocMStatus &m, allocCStatus *csP);
  // Gives region regNo up at the manager's request (R set, deleted from
  // the cache); a failed deletion panics the file system (666).
  [[nodiscard]] Errno revokeOwnership(const AMTime &t, int mgrCount, RegionId regNo);
  // Makes this node the owner of regNo: the region locked on success.
  [[nodiscard]] Errno acquireRegionOwnership(RegionId regNo, AllocRegion **regPP);
  // Reserves the n subblocks at *destP on disk index diskIndex, in the
  // region taken through ownership (AllocSegment::allocFromHole); a place
  // later in the block is given back in *destP.  22 for an address of
  // another disk or pool; 224 without a log; the errors of ownership and
  // of the segment.
  [[nodiscard]] Errno allocFromHole(int diskIndex, int n, DiskAddr96 *destP, int64_t *lsnP, defragAllocResults *rP);
  // The status word of the block holding sector on disk index diskIndex
  // (bit 31 - k set when subblock k is free), read in the region taken
  // through ownership: what the map holds, ahead of the segment on disk.
  [[nodiscard]] Errno getBlockStatus(int diskIndex, int64_t sector, uint32_t *statusP);
  // Makes this node the owner of regNo when no other node owns it, so
  // that frees in it can go in the record of the change that releases
  // the space: the region locked on success, its data valid.  A region
  // of another node stays with it (E_AGAIN): its frees go to its owner.
  // Waits for the manager; never with anything of a file locked.  The
  // error when it cannot be had (being deleted or owned elsewhere:
  // E_AGAIN).
  [[nodiscard]] Errno ownRegionForFrees(RegionId regNo, AllocRegion **regPP);
  // Copies segment segNo of region regNo (written first when dirty) into
  // bufP; 22 when bufMax cannot hold its data.
  [[nodiscard]] Errno getAllocSegmentData(RegionId regNo, SegmentId segNo, char *bufP, int bufMax);
  // Declares every owned region to a new manager: 231 when the manager
  // changed meanwhile, 12 without memory, else a send's error.
  [[nodiscard]] Errno phase1Recovery(NodeAddr mgr, int mgrCount);
  // Recovers the regions the manager hands back (outcomes traced).
  void phase2Recovery(NodeAddr mgr, const AMTime &t, unsigned freeSpace);
  // Gives owned regions back (drops remote ones) until the lists are in
  // their limits (alloc mutex held, given up only to lock a region).
  void reduceOwnedList(int flags);
  void reduceRemoteList(int flags);
  // Rebuilds and reports every owned region's per-disk free space, on up
  // to maxFlushHelpers threads when startHelpers.  Neither mutex held.
  [[nodiscard]] Errno flushOwnedList(unsigned startHelpers, AMTime stamp);
  // The owned-list flush workers to start: this caller counted in running.
  static int flushWorkersWanted(int nOwned, int running, int maxHelpers);
  // After a change of the allocation-data version, rebuilds the summary
  // of every owned region that went stale and reports it (a region that
  // cannot be rebuilt leaves the cache); else does so for the owned
  // regions with changes not yet reported, which go on the changed list.
  // Neither mutex held; 0.
  int32_t ownedListVersion = -1;  // the version the owned list was last revalidated for
  [[nodiscard]] Errno revalidateOwnedList();
  // Whether the region holds changes of free space not yet reported.
  static bool hasUnreportedChanges(const AllocRegion *regP);
  // Reports the changed list in update messages: 0, or 12 without memory.
  [[nodiscard]] Errno flushChangedList(unsigned all, unsigned perDiskOnly, unsigned sendIfEmpty);
  // After an update message was answered (or failed): the pins the
  // changed-list flush holds on its regions are dropped.
  void finishUpdateRequest(unsigned regionsNotPinned, const AllocUpdateMsg &msg, const Errno *regionErrors);
  // After a report was answered (or failed), neither map mutex held: the
  // changes the records the manager took carry leave the local count, its
  // figures hold them now; those of a record it did not take go back to
  // their region, which goes on the changed list for a later report to
  // carry them.  A region gone meanwhile left with a last report, which
  // carried them.  The number of records given back.
  int settleCarriedChanges(const AllocUpdateMsg &msg);
  // An update, declare or relinquish report to the allocation manager (a
  // manager address of -1: the current one); finishUpdateRequest is
  // called in every case.  Sets which records the manager took: those of
  // a well-formed answer, under figures, with a result of 0; an answer
  // without figures (a manager yet to recover its regions, which takes
  // nothing, or one without the pool) takes none.
  [[nodiscard]] Errno sendUpdateRequest(int msgType, NodeAddr mgr, int *changeP, AllocUpdateMsg *msgP,
                                        int bufFreeLen, unsigned regionsNotPinned);

  // ==== Requests to the allocation manager (AllocClientRequests.C).  A
  // manager address of -1 means the one the allocation set knows (looked
  // up, waited for when it fails, and asked again); an explicit address
  // comes with its change count and is never waited for: 231 when it does
  // not answer as the manager.  No map mutex is held while a request is
  // out; an answer given under another change count is never applied.
  struct ManagerRequestStats
  {
    int32_t sent = 0, resends = 0;
    int32_t regionCalls = 0, regionFailures = 0, queryCalls = 0, queryFailures = 0;
    int32_t updateCalls = 0, updateFailures = 0, ownershipCalls = 0, ownershipFailures = 0;
    int32_t closeCalls = 0, closeFailures = 0;
    AMCursorId lastClosedCursor = 0;  // the last close asked for, and its keepAccess
    uint32_t lastCloseKeepAccess = 0;
    int32_t regionsQueried = 0, ownersHere = 0, ownersElsewhere = 0, ownerQueryFailures = 0;
    int32_t byType[6] = {};             // region requests of type 1, 2, 4, 8, 16, other
    int64_t regionsGranted = 0, recordsDropped = 0;
    int32_t ticketWaits = 0;  // under the alloc mutex
  } mgrReqStats;
  // One call of service 8 (msgType) carrying the file system id and the
  // two pieces (the second may be null and 0).  0 with the answer in
  // *replyP (the caller frees its data) and the answering manager's change
  // count in *mgrCountOutP; otherwise the reply data is already freed.
  [[nodiscard]] Errno sendAllocManagerRequest(int msgType, NodeAddr mgrAddr, int32_t mgrCount, const void *piece1P,
                                              int len1, const void *piece2P, int len2, QxcReply *replyP,
                                              int32_t *mgrCountOutP);
  // Asks for up to nWanted regions (cursor id 0: no cursor; disk -1: any;
  // shipNode -1: none).  Every call completes in the order the calls
  // started, failures included.  320 delivers the ship node; with regPP
  // the first granted region comes back locked.
  [[nodiscard]] Errno sendRequestRegion(NodeAddr mgrAddr, int32_t mgrCount, int nWanted, AMCursorId cursorId,
                                        int diskIndex, int type, int size, AllocMask fgMask, NodeAddr shipNode,
                                        int *nGrantedP, AMCursorId *cursorIdOutP, NodeAddr *shipNodeOutP,
                                        AllocRegion **regPP);
  // Installs granted records; a record that cannot be installed gets
  // region number -1.  Always 0.
  Errno replyRequestRegion(int type, int32_t mgrCount, unsigned keepInUse, AMTime amTime, int n,
                           AllocRegionInfo *recs);
  // Validates (or, type 16, recovers) granted regions other than the one
  // handed out and queues them for the manager's report.
  void finishRequestRegion(int type, int n, AllocRegionInfo *recs);
  Errno finishRequestRegionBody(RegionId regNo, int type);
  // One region's owner (the message step of AllocRegion::requestOwnership).
  [[nodiscard]] Errno sendOwnershipRequest(RegionId regNo, unsigned wait);

  // ==== Writing the whole map (AllocMapFormat.C).  Format and rewrite run
  // region by region on up to 8 threads ("Alloc map format worker",
  // "Alloc map rewrite worker"), the first failing region ending the hand-out.
  // Writes every region's segments afresh, all subblocks free but the
  // disks' reserved areas; the caller holds the map in exclusive use.  The
  // space a formatting allocator handed out is not marked yet: a non-null
  // allocator is refused (ENOSYS), nothing written.  outFd: progress (-1 none).
  [[nodiscard]] Errno format(LLAllocMap *allocP, int outFd);
  // Brings every segment to the current layout, owning each region in
  // turn; a region without a map record (E_NOENT) is no error.
  [[nodiscard]] Errno rewriteAllocMaps(int outFd);
  // Grows the map file to hold newSegsPerRegion segments per region: all
  // or nothing, unless giving an appended block back fails (that error).
  [[nodiscard]] Errno addSegmentToAllocMapFile(int32_t newSegsPerRegion);
  // ==== The map as a whole (PoolMapWalks.C, PoolMapDump.C).
  // After a descriptor change (the map held exclusively): every cached
  // region follows the new configuration, then the layout is read again
  // (init(0)).
  [[nodiscard]] Errno reInitialize();
  // Each walks the cached regions, locking each for management.  flush
  // writes their modified segments: the first error, every region tried.
  // recycleAllocSegments deletes them from the cache, errors ignored;
  // relinquishAll too, but a region that cannot go panics the file
  // system and ends the walk with 666.
  [[nodiscard]] Errno flush();
  void recycleAllocSegments();
  [[nodiscard]] Errno relinquishAll();
  // The allocation-map file takes its blocks from allocP: 22 when the map
  // has no file open.
  [[nodiscard]] Errno useAllocator(BaseAllocMap *allocP);
  // The whole map on the dump output (try-locks: prints even when busy).
  void dump(int level);
  // One segment read from the file without a region, or the error line.
  void dumpSegment(RegionId regNo, int32_t segNo, int level);
  // ==== The per-disk free space of the pool as the manager last counted
  // it (PoolDiskFreeInfo.C), and the request for it (AllocUpdateRequests.C).
  // The figures are handed out while they are fresh enough; one request
  // at a time is in flight.  All under the alloc mutex.
  struct FreeInfo
  {
    int32_t poolId = -1;  // -1 none, -2 figures over all pools
    int32_t nDisks = 0;
    std::unique_ptr<freeInfoPerDisk[]> perDiskP;
    AMRealTime time = 0;  // when the manager completed the figures
    int32_t per = 0;      // the set's sync period when they were stored
    int32_t err = 0;      // broken regions the manager met counting them
    int32_t vers = 0;     // the allocation-data version they were stored under
    int32_t isRequested = 0;
  } freeInfo;
  ThCond acqFreeInfoCond{&allocMutex, 128};  // "SGAllocMap acqFreeInfo condvar"
  // Forgets the figures (the map's init).  Alloc mutex held or the map
  // not yet shared.
  void resetFreeInfo();
  // Records lowDisk on of pool `pool` (-2: over all pools) into recsP:
  // *maxDisksP asks for that many and is lowered to those held.  The held
  // figures serve while they are of the current allocation-data version,
  // the pool's (or all pools'), not older than the call when
  // okToUseCached is 0, and of the current or previous sync period (any
  // period while a request is in flight, or for lowDisk above 0);
  // otherwise, with okToSendMessage, the manager is asked.  11 with the
  // records zeroed, time 0 and *brokenP the map's region count when no
  // figures serve; 666 when the file system panicked while another
  // thread's request was out; else the request's error.  Neither map
  // mutex held.
  [[nodiscard]] Errno getFreeInfoForSomeDisks(int32_t pool, int lowDisk, int *maxDisksP, freeInfoPerDisk *recsP,
                                              AMRealTime *timeP, int32_t *brokenP, unsigned okToSendMessage,
                                              unsigned okToUseCached);
  // One disk's figures of this pool (zeroed on failure).
  [[nodiscard]] Errno getFreeInfoForOneDisk(int diskIndex, freeInfoPerDisk *recP);
  // A disk's free full blocks; 0 when no figures are to be had.
  int64_t getDiskFreeSpace(int diskIndex);
  // Stores the manager's figures; when a new array cannot be had, the
  // previous figures stay.  Neither map mutex held.
  void setFreeInfoForAllDisks(int32_t pool, AMRealTime time, int n, const freeInfoPerDisk *recs, int32_t broken);
  // Asks the manager for every disk's figures of pool `pool` and stores
  // them: the reply's error, or the send's.  Neither map mutex held.
  [[nodiscard]] Errno sendFreeInfoRequest(int32_t pool, unsigned okToUseCached);
  // The figures on the dump output (alloc mutex held by the caller or not).
  void displayFreeInfo() const;
};

// What answers a pool map's region requests and its update reports in
// place of the manager (null: the manager, through node messaging; the
// tests of the maps answer through them): true when it answered, its
// result in *errP (an update sender finishes the report itself).
using RegionRequestSender = bool (*)(SGAllocMap *mapP, NodeAddr mgr, int32_t change, int nWanted, int type,
                                     int *nGrantedP, NodeAddr *shipToP, AllocRegion **regPP, Errno *errP);
extern RegionRequestSender regionRequestSenderP;
using UpdateReportSender = bool (*)(SGAllocMap *mapP, int msgType, NodeAddr mgr, int *changeP,
                                    AllocUpdateMsg *msgP, int bufFreeLen, unsigned regionsNotPinned, Errno *errP);
extern UpdateReportSender updateReportSenderP;
// And the two senders to other nodes, in place of those nodes (null:
// node messaging).
using ShipAllocSender = bool (*)(SGAllocMap *mapP, NodeAddr target, DiskAddr96 *daP, Errno *errP);
extern ShipAllocSender shipAllocSenderP;
using ShipDeallocSender = bool (*)(SGAllocMap *mapP, RegionId regNo, NodeAddr owner,
                                   const DeallocQueue *batchP, Errno *errP);
extern ShipDeallocSender shipDeallocSenderP;

#endif
