// The allocation map set of a mounted file system: one map per storage
// pool (at most 8), who may use which map and how, and the address
// conversions between a disk's blocks and sectors and (region, block or
// subblock within the disk's share of the region) of its pool's map.
//
// For disk number d (index d - 1), spb subblocks per full block, sps
// sectors per subblock, n regions of the disk's pool, bpr = the disk's
// allocBitsPerRegion / spb:
//   scattered (blockMapType 0): disk block B = b * n + r
//   clustered (blockMapType 1): disk block B = r * bpr + b
// and subblock g = (sector + alignSectors) / sps.
#ifndef QX_FS_ALLOC_SGALLOCSET_H
#define QX_FS_ALLOC_SGALLOCSET_H

#include <stdint.h>

#include <functional>
#include <memory>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/metadata/FreesTail.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/synch.h"

struct defragAllocResults;
class Buffer;
class LLOpenFile;
class LogFile;
class StripeGroupDesc;
class SGPoolIdList;
class fsDiskAddr;
class SGAllocMap;
class ErrorDetails;
struct SGDiskData;
struct allocStatCounters;
struct SGPoolData;

// How a thread uses a pool's map.  An exclusive request waiting holds
// back new fShared uses; fSharedPriority waits only for an exclusive use
// that is active.
enum AccessMapMode : int32_t
{
  fShared = 0,
  fExclusive = 1,
  fSharedPriority = 2,
};

// Uses of a pool's map.  state: a PoolStatus value (PoolStatusName), -1
// while no map is open; NotInUse is never set.
struct PoolAccess
{
  int32_t sharedInUse = 0;
  int32_t sharedWait = 0;
  int32_t exclusiveInUse = 0;  // nested uses count up
  int32_t exclusiveWait = 0;
  int32_t state = -1;
  // The pool is no longer valid and its map, still in use, is destroyed
  // by the last use's release (SGAllocSet::reopenAllocMaps).
  bool closeAtRelease = false;
};

const int MaxAllocPools = 8;

class AllocRegion;
class AllocSegment;
class DeltaPerDisk;
class SGAllocSet;

// The free of a block's old space logged in the compound record of the
// change that releases it.  That change's record names only the new
// address: a free logged after it, in a record of its own, left the old
// space owned by no file when a force wrote the change and the daemon
// died before the free followed.  Inside the compound record the log
// replays both or neither, whatever force writes it when, and the
// segment hands no space out until the log is on disk past the free
// (AllocSegment::unforcedFreeLsn), so a new owner never writes over
// space the old address may still name.  One change may free several
// addresses (a destroyed file's blocks): one record per segment.
// A segment another thread has is waited for by the change's writer with
// its updates given up (waitForBusy), and the hold tried again: left to
// the deallocation queue, whose free follows the change only once the
// change is on disk, a death in between left the space owned by no file.
// Replicas this node cannot free so (a region owned elsewhere or not
// cached, another pool, a segment busy through every try, no log space
// or memory) are left to the deallocation queue as before.
class FreeWithChange final : public FreesTail
{
 public:
  FreeWithChange() = default;
  ~FreeWithChange() { finish(); }
  FreeWithChange(const FreeWithChange &) = delete;
  FreeWithChange &operator=(const FreeWithChange &) = delete;

  // With nothing of the file locked (it may wait): the replicas of a
  // whose regions this node owns, their segments made present and the
  // log space of their records reserved.
  void prepare(StripeGroup *sgP, const fsDiskAddr &a) { prepareFrees(sgP, &a, 1); }
  // The same for n addresses, the index of each its position in addrsP.
  void prepareFrees(StripeGroup *sgP, const fsDiskAddr *addrsP, int n) override;
  // With the changed block locked, right before the change's records:
  // holds the prepared segments without waiting (the others are left).
  // Whether any record is to follow the change.
  bool hold() override;
  // The held frees applied and their records appended as the rest of the
  // compound record, the last as its end at *lastLsnP.
  [[nodiscard]] Errno append(int64_t *lastLsnP) override;
  // Gives up the segments hold took (the block map's locks still held).
  void release() override;
  // Whether the last hold left a segment another thread had.
  bool missedBusy() const override;
  // Waits for those segments (nothing held).
  void waitForBusy() override;
  // After the change, nothing of the file's block map locked: gives up
  // everything still held or reserved.
  void finish() override;
  void renew() override;
  // The log forced past the frees appended (none: nothing to do), as a
  // settle of queued frees would have: the commit's change is on disk
  // when it returns.  The first error.
  [[nodiscard]] Errno forceLog();
  // The replicas of a (the index-th address prepared) freed here, and
  // those left for the queue; nValidDiskAddrs 0 when none.
  void split(const fsDiskAddr &a, fsDiskAddr *freedP, fsDiskAddr *leftP, int index) const override;
  // Whether replicas of a (the index-th address prepared), a real address,
  // were left for the queue.
  bool leftToQueue(const fsDiskAddr &a, int index) const;

 private:
  // One segment's record: its runs are runsP[first .. first+count-1].
  struct Part
  {
    AllocRegion *regP = nullptr;
    AllocSegment *segP = nullptr;
    int first = 0;
    int count = 0;
    int varLen = 0;  // log space still reserved
    int64_t lsn = 0;
    bool held = false;
    bool appended = false;
    bool busy = false;  // the last hold found the segment taken
    AllocFreedRuns freed;
    AllocMask groups;  // the replicas' failure groups
    // The free space the runs gave back, told to regP alone.
    DeltaPerDisk *deltaP = nullptr;
  };
  // Whose replica a run is.
  struct Owner
  {
    int addr = -1;
    int replica = -1;
    int part = -1;
  };
  // A segment's runs in one record (a replayed record holds at most 257).
  static const int MaxPartRuns = 256;
  static const int MaxParts = 16;
  // Tries of a busy segment in hold.
  static const int HoldRounds = 64;
  static const int InlineRuns = 2;
  // prepareFrees: room for the runs and the map's log (false: nothing
  // goes with the change), each address in turn, then the segments and
  // log space of the parts.
  bool begin(StripeGroup *sgP, int nAddrs);
  void add(const fsDiskAddr &a);
  void addReplica(const fsDiskAddr &a, int i);
  void ready();
  SGAllocSet *setP = nullptr;
  SGAllocMap *mapP = nullptr;
  int mapPool = -1;  // the pool id of mapP
  LogFile *lfP = nullptr;
  int64_t appendedLsn = 0;  // the last record appended
  Part parts[MaxParts];
  int nParts = 0;
  int nAdded = 0;  // addresses added
  int holds = 0;   // tries of hold since prepared
  // The runs and their owners, grouped by part once ready.
  deallocFuncshipElement inlineRuns[InlineRuns] = {};
  Owner inlineOwners[InlineRuns];
  std::unique_ptr<deallocFuncshipElement[]> heapRuns;
  std::unique_ptr<Owner[]> heapOwners;
  deallocFuncshipElement *runsP = inlineRuns;
  Owner *ownersP = inlineOwners;
  int runCap = InlineRuns;
  int nRuns = 0;
};

class SGAllocSet : public BaseAllocMap
{
 public:
  StripeGroup *sgP;
  // The stripe group panicked: recovery waits give up (false without a group).
  bool sgPanicked() const { return sgP != nullptr && sgP->isPanicked(); }
  ThMutex setMutex{193};              // "SGAllocSetMutex": everything below
  ThCond setCond{&setMutex, 144};     // "SGAllocSetCondVar": a use ended, a map closed
  ThMutex statsMutex{194};            // "SGAllocSetStatsMutex"
  PoolAccess poolAccess[MaxAllocPools];
  SGAllocMap *poolMapP[MaxAllocPools] = {};
  int32_t maxPoolIndex = 0;  // highest index whose map was ever opened
  int32_t poolVersion = 0;   // diskDataVersion the open maps were reconciled for
  bool reconcileAgain = false;  // a map closed at its release: look at the pools again
  int32_t checkPoolId = -1;

  // Runs of new space taken in memory only, in every pool: while 0 a
  // commit of an address looks no further.
  int32_t newSpaceRuns = 0;

  // No map is open yet: openAllocMap opens them.
  explicit SGAllocSet(StripeGroup *sg);
  // Before an address is stored into a file's block map, wherever the
  // change is logged: the allocation of every replica of a that lies in
  // new space taken in memory only is logged here, ahead of the change's
  // own records, so a replay that has the change has the allocation too
  // (with force the log is forced past it).  The first error (then the
  // address must not be stored).
  [[nodiscard]] Errno commitNewSpace(const fsDiskAddr &a, bool force) override;
  // Whether a replica of a still lies in space taken in memory only: the
  // check after every logged change of a block map.
  bool namesNewSpace(const fsDiskAddr &a) override;
  bool holdsNewSpace() const override { return __atomic_load_n(&newSpaceRuns, __ATOMIC_SEQ_CST) != 0; }
  // Every map's use must have ended.
  ~SGAllocSet() override;
  SGAllocSet(const SGAllocSet &) = delete;
  SGAllocSet &operator=(const SGAllocSet &) = delete;

  // ---- Map access (SGAllocSetAccess.C).  setMutex is never held across
  // a map operation.
  // Waits for and begins a use of the map of a pool index: the map with
  // *errP 0, or null with 244 (index not below 8, no map open, or a
  // state that does not admit the mode).
  SGAllocMap *accessAllocMapByIndex(int poolIndex, AccessMapMode mode, Errno *errP);
  // Ends one use: the shared one if any is counted, else the exclusive.
  void releaseAllocMap(SGAllocMap *mapP);
  // One more use of the kind held, for a helper continuing its starter's.
  void beginUseOfMap(SGAllocMap *mapP);
  // The count of the kind of use held of mapP, which must be the map of
  // its slot with exactly one kind counted (setMutex held).
  int32_t &heldUseCount(SGAllocMap *mapP);
  // Opens the map of a pool id (0 and nothing opened when the pool has no
  // map file; 12 without memory; the map's own error).  With the file
  // system's inode file the map opens its allocation-map file over it,
  // which then takes its blocks from this set.  setMutex not held.
  [[nodiscard]] Errno openAllocMap(int poolId, LogFile *log, LLOpenFile *inodeFileP = nullptr);
  // Waits until every use of the index ended and destroys its map.
  // setMutex held; given up during the wait.
  void closeAllocMap(int poolIndex);
  // The descriptor's disks or pools changed: away from the manager node,
  // opens the maps of pools that became valid (log: the stripe group's
  // when null) and closes those of pools that are no longer; a map in use
  // is admitted to nobody more and closed by its last release.  The first
  // error of an open.  setMutex held; given up around each open and close.
  [[nodiscard]] Errno reopenAllocMaps(LogFile *log);
  // Whether reopenAllocMaps has work (setMutex held).
  bool mapsToReconcile() const { return reconcileAgain || sgP->sgDesc.diskDataVersion != poolVersion; }

  // ---- The file system's block allocator (SGAllocSetBlocks.C): each call
  // runs with one use of the map of its pool (the low 16 bits of poolId),
  // shared, and answers with the map's result, or the access error (244)
  // when the pool has no usable map.  cacheP null: judged against the
  // map's own descriptor version.  getDiskFreeSpace takes a disk index and
  // gives the free full blocks its pool's map knows of, 0 when none.
  [[nodiscard]] Errno allocReplica(SGDescCache *cacheP, int32_t poolId, const fsDiskAddr &fsDA, int diskIndex,
                                   int nSubblocks, unsigned isData, DiskAddr96 *daP, int64_t *lsnP) override;
  [[nodiscard]] Errno allocRestricted(SGDescCache *cacheP, int32_t poolId, int diskIndex, int nSubblocks,
                                      unsigned isData, DiskAddr96 *daP, int64_t *lsnP) override;
  int64_t getDiskFreeSpace(int diskIndex) override;
  // The disk's free space as its pool's map last had it from the manager
  // (SGAllocMap::getFreeInfoForOneDisk): the record cleared, then filled;
  // 244 when the disk's pool has no usable map.
  [[nodiscard]] Errno getFreeInfoForOneDisk(int diskIndex, freeInfoPerDisk *recP);
  // A defragmentation run's reservation of the n subblocks at *destP
  // through the map of the disk's pool (SGAllocMap::allocFromHole); 244
  // when the pool has no usable map.
  [[nodiscard]] Errno allocFromHole(int diskIndex, int n, DiskAddr96 *destP, int64_t *lsnP, defragAllocResults *rP);
  [[nodiscard]] Errno getBlockStatus(int diskIndex, int64_t sector, uint32_t *statusP);
  // An allocation another node shipped here (the alloc-block message):
  // served by the map of the named disk's pool (poolId's when -1) with a
  // priority-shared use, from a fresh descriptor copy, again while the
  // descriptor changed under it (223 with an unchanged one is the
  // answer).  The access error (244) when the pool has no usable map.
  [[nodiscard]] Errno allocRemote(int32_t poolId, const AMTime &msgTime, AMCursorId cursorId, int cursorDisk,
                                  AllocMask fgMask, int diskNum, int nSub, unsigned isData, unsigned isReplica,
                                  const fsDiskAddr &replicas, DiskAddr96 *daP);

  // ---- Operations routed to the maps (SGAllocSetOps.C).  Over several
  // pools (every index up to maxPoolIndex, or the listed ones) a pool
  // without a usable map is skipped.
  int32_t syncPeriod = 0;         // sync periods begun
  int64_t syncPeriodStart = 0;    // seconds; the set's construction at first
  // Frees the replicas of an address (none valid: 0): with one use of the
  // pool's map when all lie in one pool, else each replica in its own
  // pool's map, all attempted, the first error returned.  options bit 2
  // takes the maps in fSharedPriority.
  [[nodiscard]] Errno dealloc(const fsDiskAddr &addr, int64_t lsn, int options) override;
  // Syncs every map, stopping at the first error.  With bit 0x1000 (the
  // periodic sync) only when a new 60-second period began.
  [[nodiscard]] Errno sync(int options);
  // The current sync period ends now, however young: the next periodic
  // sync syncs the maps (a test's wait for the work of the next period).
  void endSyncPeriod();
  // Repairs the map file of every pool that has a map, each result
  // counted in *detailsP under the map's inode; a fatal one is reported
  // on cmdFd and ends the walk.  The result of the last pool visited.
  [[nodiscard]] Errno repairFiles(int whatToFix, unsigned *allFixedP, unsigned *metadataLostP, ErrorDetails *detailsP,
                                  int cmdFd);
  // The file-id search's walk of every pool's map file: each block of
  // addresses goes to matchP with ctxP (the search's check of its ranges,
  // which reports a match itself), counted and reported as repairFiles
  // does.  The two indicators are not used.
  [[nodiscard]] Errno traverseIndBlocks(int opt, unsigned *allFixedP, unsigned *metadataLostP, ErrorDetails *detailsP,
                                        int cmdFd, LLOpenFile::AddrMatchFn matchP, void *ctxP);
  // Runs op on the map of every pool that has one (announced on cmdFd for
  // pools other than 0 when asked), counting each result under the map's
  // inode; a fatal one is reported on cmdFd and ends the walk.  The
  // result of the last pool visited.
  template <class Op>
  Errno forEachMapFile(int opt, AccessMapMode mode, bool announce, ErrorDetails *detailsP, int cmdFd, Op op);
  // 1 when every map is clean.
  int isClean();
  // Flushes the listed pools' deallocation queues here, first error.
  [[nodiscard]] Errno flushDeallocQueue(const SGPoolIdList &pools, int options);
  bool isDeallocHelperRunning();
  // The frees a block's commit queued behind the record of its new
  // address: until they are applied and their own records forced, a
  // daemon's death leaves the old space taken by no file, for that record
  // names only the new address.  settleQueuedFrees applies every pool's
  // queued frees: one whose change is not on disk yet is applied and its
  // record forced, the change's with it, while its segment keeps the
  // space from being taken again; the others after a force past their
  // change, and the log forced past their records at the end.  A commit
  // that may not wait (a stolen buffer's: its thread may hold a region or
  // the buffer pool that such a flush waits for) asks for it with
  // settleQueuedFreesLater instead, which returns at once: a "Dealloc
  // helper" settles for it, and requests made while one runs are served
  // by its next pass.
  [[nodiscard]] Errno settleQueuedFrees();
  void settleQueuedFreesLater();
  int32_t settleRequests = 0;  // asked for and not yet served (atomic)
  // Every open map logs to log from now on (the maps reconciled first).
  void setLogFile(LogFile *log);
  // The allocation-map file of the pool's map, or null.
  LLOpenFile *getLLFileP(int poolId);
  // The online check of one pool's map; only one at a time (16 while one
  // runs).
  [[nodiscard]] Errno allocMapCheckBegin(NodeAddr checker, int poolId, RegionId firstRegion, RegionId lastRegion,
                                         AllocCheckRtn rtn);
  [[nodiscard]] Errno allocMapCheckEnd();
  int callNotifyRtn(int diskNum, int64_t sector, int nSubblocks);
  // A copy of segment segNo of region regNo of the pool's live map (the
  // region taken into this node's ownership, the segment written first
  // when it was changed): 22 when bufMax cannot hold it, the error of the
  // pool's map when it cannot be had.
  [[nodiscard]] Errno getAllocSegmentData(int poolId, RegionId regNo, SegmentId segNo, char *bufP, int bufMax);
  // The pool id of a disk number (-1: no such disk).
  static int diskPoolId(StripeGroup *sgP, int diskNum);
  // Runs op on the map of each pool of the list (null: all), stopping at
  // the first error when asked; the first error.
  [[nodiscard]] Errno forEachPool(const SGPoolIdList *listP, AccessMapMode mode, bool stopAtFirst,
                                  const std::function<Errno(SGAllocMap *)> &op);
  int lastPoolIndex();
  // The time of day in seconds, or the sync clock's when one is set.
  static int64_t secondsNow();
  // Seconds for the sync period instead of the time of day (null: back;
  // the tests drive the period through it).
  static void setSyncClock(int64_t (*clockP)());

  // ---- Statistics (AllocStats.C).  The free space the manager last
  // reported per pool and the changes made here since, guarded by
  // classMutex().
  struct PoolFreeSpace
  {
    int64_t freeData = 0, dataDelta = 0, freeMeta = 0, metaDelta = 0;
    // When the manager made freeData and freeMeta (a pool's only).
    AllocFiguresTime made;
  };
  PoolFreeSpace totalFree;
  PoolFreeSpace poolFree[MaxAllocPools];
  int64_t freeInodes = 0;
  // Whole data blocks on this node's deallocation queues: free once the
  // queues are applied, and free for statfs already.
  int64_t queuedDataSubblocks = 0;
  // "SGAllocMap class mutex": the free-space figures of every set.
  static ThMutex &classMutex();
  // A pool's reported figures replace its share of the totals; the free
  // inodes are the last value given.  Figures made before those the pool
  // holds are not taken: answers come back in any order, and one made
  // before a report that was answered first would take the report's
  // changes out of statfs, which the local changes no longer hold, until
  // the pool's next figures (0 all the same).  classMutex held; 22 for a
  // pool slot not below 8.
  [[nodiscard]] Errno setStatCounters(int poolId, int64_t freeData, int64_t freeMeta, int64_t freeInodes,
                                      const AllocFiguresTime &made = AllocFiguresTime());
  // The manager's figures of every listed pool and the free inodes, as
  // setStatCounters takes them (setMutex, then classMutex): delivered at
  // a mount from another node, or the manager's own after its recovery.
  // 22, nothing changed, when the record counts more pools than it holds
  // or lists a pool no slot takes.
  [[nodiscard]] Errno setAllocStatCounters(const allocStatCounters *countersP,
                                           const AllocFiguresTime &made = AllocFiguresTime());
  // Adds local changes (subblocks freed minus allocated).  classMutex held.
  [[nodiscard]] Errno updateLocalStatCounters(int poolId, int32_t dataChange, int32_t metaChange);
  // Subblocks of whole data blocks queued for freeing (+) or gone from
  // the queues (-); takes classMutex.
  void queuedDataFree(int64_t change);
  // The free figures into the stripe group's words for the module's
  // statfs.  classMutex held.
  void publishStatCounters();
  // The figures on the dump output.
  void displayFreeSpace();
  // The per-disk free space of the pools of the list, by disk slot, as
  // the allocation manager counted it: through the map of the single
  // listed pool, else pool 0's for every pool.  *nDisksP slots asked for,
  // lowered to those the figures hold; okToSendMessage asks the manager
  // for new figures when the held ones do not serve, okToUseCached lets
  // older figures serve.  11 when none are held and none may be asked
  // for; the map's access error (244) or the request's error.
  [[nodiscard]] Errno getFreeInfoForAllDisks(const SGPoolIdList &pools, int *nDisksP, freeInfoPerDisk *recsP,
                                             AMRealTime *timeP, int32_t *brokenP, unsigned okToSendMessage,
                                             unsigned okToUseCached);
  // The disk report of the free-space command on the command connection
  // fd: poolId a pool id or -2 for every pool, the two show flags, quick
  // for the figures held without asking the manager.  Errors are printed
  // there (built with the command, qx/fs/FreeSpaceCmd.C).
  void displayFree(int fd, int poolId, unsigned showData, unsigned showMetadata, unsigned quick);
  // The set on the dump output: the manager as known here, the message
  // clock and sync period, each pool's map uses, then the free space.
  void dump(int level);
  // The walks over the maps for the dump command; they take setMutex
  // only when it is free and go on without it otherwise.
  void forEachMapForDump(const std::function<void(SGAllocMap *)> &fn);
  void resetStats();
  void displayStats();
  void dumpHist();
  void dumpDealloc(int level, int statsFlag);
  void displayDeallocStats();

  // ---- Address conversions (SGAllocSet.C).
  // The disk block of block b of region r on disk number d.
  static int64_t allocBlk2DiskBlk(RegionId r, int b, int diskNum, StripeGroup *sgP);
  // The first sector of subblock s of region r on disk number d.
  static int64_t allocSubblk2DiskSector(RegionId r, int s, int diskNum, StripeGroup *sgP);
  // The pool, region and block of a disk block: 22 for a disk number or
  // geometry that names nothing (a scattered pool without regions
  // included) and for a block outside the map's range.
  [[nodiscard]] static Errno diskBlk2AllocBlk(int64_t diskBlk, int diskNum, StripeGroup *sgP, int *poolIdP,
                                              RegionId *regionP, int *blockP);
  // The same for a sector, giving the subblock within the region.
  [[nodiscard]] static Errno diskSector2AllocSubblk(int64_t sector, int diskNum, StripeGroup *sgP, int *poolIdP,
                                                    RegionId *regionP, int *subblockP);
  // The region count of the disk's pool (0 when the pool has no entry).
  static int32_t poolRegions(StripeGroup *sgP, int diskNum);

  // ---- The allocation manager as this node knows it, and the client's
  // recovery after it changes (AllocMgrChange.C).  setMutex guards these
  // fields; msgTime is under statsMutex.
  NodeAddr allocMgr;                   // -1 until first needed
  int32_t change = 0;                  // manager changes seen
  int32_t allocMgrRecoveryRunning = 0; // 1 while a phase-1 recovery runs
  int32_t phase2Running = 0;           // phase-2 helper threads not ended yet
  // "SGAllocMap client condvar": the manager changed, a recovery ended or
  // the file system panicked.
  ThCond allocMgrCond{&setMutex, 126};
  AMTime startMsg = 0;                 // the current manager's start stamps
  AMRealTime startTime = 0;
  AMTime takeoverStartMsg = 0;         // msgTime and time of day of the last change
  AMRealTime takeoverStartTime = 0;
  AMTime msgTime = 0;                  // logical clock of this node's allocation messages

  // msgTime advanced by one under statsMutex: the new value.
  AMTime nextMsgTime();
  // The manager's address and the change count; an unknown manager first
  // becomes the file system manager (when that one is known).  haveLock:
  // the caller holds setMutex.
  void getAllocMgrAddr(NodeAddr *addrP, int *changeP, unsigned haveLock);
  // A new manager: counts a change and wakes the waiters (setMutex held).
  void setAllocMgrAddr(NodeAddr addr, AMTime newStartMsg, AMRealTime newStartTime);
  // Returns once the change count differs from c or the file system is
  // panicked (setMutex not held).
  void waitForAllocMgrChange(int c);
  void signalAllocMgrChange(unsigned haveLock);
  // Bracket a recovery (and a region's deletion or initialisation): one
  // at a time, a panic ending the wait.
  void serializeAllocMgrRecovery(unsigned haveLock);
  void serializeAllocMgrRecoveryComplete(unsigned haveLock);
  // Phase 1 of the recovery after a manager change: adopts newMgr (248,
  // nothing changed, when it is neither the known manager nor the file
  // system manager) and runs each open map's phase 1; 231 from a map stops
  // the walk, any other error panics the file system and is returned.
  // Only the maps of pools the manager serves take part (servedByManager).
  [[nodiscard]] Errno phase1Recovery(NodeAddr newMgr, const AMTime &newStartMsg, const AMRealTime &newStartTime);
  // Whether the manager keeps records of the pool: only of one the
  // descriptor holds valid.  The map of a pool being added or deleted
  // lives here alone until the pool is enabled or its map destroyed; its
  // regions (those a failed addition's exit rewrote, say) are neither
  // declared nor recovered, which the manager would refuse with 22.
  bool servedByManager(int32_t poolId) const;
  // Starts phase 2 for one pool (-2: every pool served by the manager) on
  // an "Alloc Recovery Helper Thread": 0 once started, 244 for a pool index not below 8, 12
  // without memory, 10 when no thread could be started.
  [[nodiscard]] Errno startPhase2Recovery(NodeAddr newMgr, const AMTime &mgrMsg, int poolId,
                                          unsigned freeSpaceRecovery);
  // Waits until no phase-2 helper runs (their regions reported), the
  // file system panicked or *timeoutP passed: true in the first case.
  bool waitForPhase2(HiResTime *timeoutP);
  // ---- Class start, log records and the online check (AllocLogReplay.C).
  // Once at daemon start: the class mutex, the segments' log records, then
  // the allocation message service, whose result it returns.
  [[nodiscard]] static Errno classInit();
  // Registers the segments' log record types with their replay routines
  // (results of the registrations are not looked at).
  static void registerLogRecords();
  // Asks the routine of the online check of the disk's pool about a run
  // of n subblocks from subblock of region regNo on disk number diskNum:
  // its answer, 0 when the pool's map has no check, or the access error.
  [[nodiscard]] int callCheckRtn(int diskNum, RegionId regNo, int64_t subblock, int n);
  // ---- The layout of a pool's map and the creation of its file
  // (AllocMapLayout.C, AllocMapFormat.C).
  // Cuts the pool's map into a prime number of regions and places every
  // member disk's section (the pool record, or the descriptor's own
  // fields up to format 900, and the disk records).  *maxDiskBlocksP gets
  // the largest disk, in full blocks, the layout can hold.  A pool without
  // disks changes nothing; 22, with nothing changed, for a geometry or a
  // disk that cannot be laid out.  The caller owns the descriptor.
  [[nodiscard]] static Errno layoutAllocMap(StripeGroup *sgP, int32_t poolId, int64_t *maxDiskBlocksP);
  // How the regions are sized: `standard`, what every pool made here gets
  // (layoutAllocMap); `small` counts no extra disk for a pool of more than
  // 7 and holds disks only up to the largest present one, not twice its
  // size.  Either way the outcome is recorded in the pool's figures, which
  // is all a later reader goes by; only the layout's own tests ask for the
  // small one.
  enum class RegionSizing : uint8_t
  {
    standard,
    small
  };
  [[nodiscard]] static Errno layoutPool(StripeGroupDesc &desc, int32_t poolId, int64_t *maxDiskBlocksP,
                                        RegionSizing sizing);
  // A disk's fields for a section of b blocks per region at offset off of
  // segment segNum (its suballocator set up behind the section word).
  static void placeSection(const StripeGroupDesc &desc, SGDiskData *dP, uint64_t b, uint32_t off, uint32_t segNum);
  // The pool's map geometry as the descriptor gives it (regions, segments
  // per region, segment bytes): zeros for a pool without one.
  static void poolMapGeometry(const StripeGroupDesc &desc, int32_t poolId, int32_t *regionsP, int32_t *segsP,
                              int32_t *segBytesP);
  // Appends to the new, empty map file of the pool as many blocks as the
  // pool's records take: the first append's error, else 0.
  [[nodiscard]] static Errno allocFile(StripeGroup *sgP, int32_t poolId, LLOpenFile *fileP, Buffer *bufP);
  // A new file system's maps written afresh from the formatting allocator,
  // each open map in exclusive use in turn; every pool that has a record
  // becomes PoolValid (under descMutex).  The first error.
  [[nodiscard]] Errno format(LLAllocMap *allocP, int outFd);
  // Blocks of subblocksPerFileBlock subblocks that nRecords records of
  // recordBytes take (each record in whole sectors, none across blocks):
  // 22 when not one record fits a block.
  // ---- Deleting a pool's map (PoolMapDelete.C), on the file system
  // manager node.  Deletes the summary file and the map file of a pool
  // that is PoolBeingDeleted and makes it PoolNotInUse; 0 and nothing done
  // for any other pool or away from the allocation manager.  A step that
  // fails ends it with its error, leaving the pool for the next
  // completeDeletePools.
  [[nodiscard]] Errno destroyAllocMap(int32_t poolId);
  // destroyAllocMap for every pool being deleted: the first error.
  [[nodiscard]] Errno completeDeletePools();
  // A pool's status in the descriptor: PoolValid for pool 0 and
  // PoolNotInUse for any other up to format 900, PoolInvalid for a pool id
  // the table does not hold.
  static int32_t poolStatusOf(const StripeGroupDesc &desc, int32_t poolId);
  // The pool's entry in the table (format above 900), or null.
  static SGPoolData *poolEntry(StripeGroupDesc &desc, int32_t poolId);

  // ---- Disks being added (AddedDiskLayout.C), on the file system
  // manager with the descriptor owned by the add-disk command.  Creates
  // the maps of pools being added (createAllocMap) and places every
  // BeingFormatted disk's section in its existing pool, in the first gap
  // of the pool's region space that holds it or in a new segment.  On
  // return *nPoolsP pools (at most MaxAllocPools) are listed in poolIds,
  // each with the segments per region it needs now in segsPerRegion.  12
  // with the message on cmdFd when a new disk is too large for its pool's
  // segments, checked for every disk before anything changes; 22 for a
  // disk that is not open or a pool the table does not hold, or more
  // intervals than the list keeps; 214 when the existing sections of a
  // pool overlap or lie outside its segments; createAllocMap's error.
  [[nodiscard]] Errno layoutAllocMapsForAddedDisks(int cmdFd, int *nPoolsP, int32_t *poolIds,
                                                   int32_t *segsPerRegion);
  // ---- The maps of pools whose disks change (PoolMapRewrite.C), on the
  // file system manager.  rewriteAllocMaps brings every segment of the
  // listed pools' maps (null: all) to the descriptor's layout, announcing
  // each pool on outFd (-1: none); reInitialize reads those maps again
  // here; flush writes every map's modified segments (each map tried);
  // addSegmentToAllocMapFile grows a pool's map file to newSegsPerRegion
  // segments per region (held exclusively).  The others hold each map
  // shared: the rewrite asks the manager for the regions, whose recovery
  // of a pool asks this node's map in turn.  The first error.
  [[nodiscard]] Errno rewriteAllocMaps(const SGPoolIdList *pools, int outFd);
  [[nodiscard]] Errno reInitialize(const SGPoolIdList *pools);
  [[nodiscard]] Errno flush();
  [[nodiscard]] Errno addSegmentToAllocMapFile(int32_t poolId, int32_t newSegsPerRegion);
  // ---- Creating a pool's map (PoolMapCreate.C), on the file system
  // manager.  Lays out, creates, formats and enables the map of a pool
  // that is PoolBeingAdded, which becomes PoolValid with diskDataVersion
  // raised; progress and the largest disk the map holds go to cmdFd.  22
  // for any other pool or a file system without an inode map or inode
  // file; 28 with no inode left; 4 at an armed interrupt point; 666 after
  // a descriptor write failed (the file system panicked).  After any
  // other error the map is closed, the file's blocks freed and its inode
  // given back.
  [[nodiscard]] Errno createAllocMap(int cmdFd, int32_t poolId);
  [[nodiscard]] static Errno mapFileBlocks(const StripeGroupDesc &desc, int subblocksPerFileBlock, int64_t nRecords,
                                           int32_t recordBytes, int64_t *blocksP);
};

// Whether n (odd, or at most 8) is prime, and the smallest prime >= n (2
// below 3).
bool oddIsPrime(int64_t n);
int64_t nextPrime(int64_t n);

// The used byte ranges [start, end) of a pool's region space (byte
// s * segment size + o is offset o of segment s), sorted by start; empty
// intervals mark segment ends.
struct AllocIntervalList
{
  static const int MaxIntervals = 2048;
  int64_t startOffset[MaxIntervals];
  int64_t endOffset[MaxIntervals];
  int32_t lastUsed = -1;
  // Marks [start, end), merging it with an interval it touches unless it
  // comes after all of them; 22 when the list is full.
  [[nodiscard]] Errno insertValues(int64_t start, int64_t end);
  void collapseValues(int i);
  // Whether [start, end) shares a byte with an interval of the list.
  bool overlaps(int64_t start, int64_t end) const;
  // The start of the first gap of at least len bytes between two
  // intervals, in offset order; -1 when there is none.
  int64_t findGap(int64_t len) const;
};

// What a pool's creation prints through the file system layer above this
// library, set by it before main (PVXFormat.C): the largest disk the new
// map holds, and the advice after its file could not be preallocated.
// Unset, nothing is printed.
extern void (*printMaxDiskSizeHookP)(int outFd, StripeGroup *sgP, int poolId, int64_t bytes);
extern void (*eprtAllocMapFailHookP)(int outFd, Errno err);

// What is told of the set's flushes of listed pools before the maps (null:
// nobody; the tests record them): true when it answered in place of the
// maps, its result in *errP.
using PoolQueueFlusher = bool (*)(SGAllocSet *setP, const SGPoolIdList &pools, int options, Errno *errP);
extern PoolQueueFlusher poolQueueFlusherP;

// The "alloc" and "dealloc" dumps over every file system mounted here
// with an allocation set, the stripe group table's mutex held for the
// walk.  PVXDumpAlloc: the set's dump at mapLevel - 1 when mapLevel is
// above 0, the statistics when stats is, the histograms when hist is.
// PVXDumpDealloc: each pool's queue (dumpDealloc).
void PVXDumpAlloc(int mapLevel, int stats, int hist);
void PVXDumpDealloc(int level, int stats);
// Hands these and the allocation managers' dump to the dump command.
void allocDumpClassInit();

#endif
