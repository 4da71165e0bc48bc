// The allocation manager of a file system: runs on the file system manager
// node, with one record per storage pool, and hands regions out, takes
// them back and keeps free space per region and disk.  Every piece of its
// state is guarded by the stripe group's "Alloc Manager Mutex" and every
// wait is on "Alloc Manager Cond"; nothing here takes a lock of its own.
//
// A pool keeps one record per region in an array indexed by region
// number, each threaded on exactly one of the pool's 22 region lists; the
// lists link by 32-bit region numbers, not pointers, so they need no
// memory and a record is found directly by its number.  The manager keeps
// one record per client node in a table indexed by node number.
#ifndef QX_FS_ALLOC_ALLOCMANAGER_H
#define QX_FS_ALLOC_ALLOCMANAGER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/fs/alloc/AllocMgrCursors.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/tasking/synch.h"

class StripeGroup;
class AllocManager;
class AllocSummaryFile;
class TriggerPoint;
struct AllocSumFileRecord;

const CondvarName AllocSumAccessCondName = 143;  // "AllocSummaryAccessCondVar"
// The stripe group's "Alloc Manager Mutex".
BaseMutexClass *allocMgrMutexOf(StripeGroup *sgP);

// ---- Region records and lists

// The manager's record of one region.
struct AllocManagerRegion
{
  int64_t freeData = 0;  // free data subblocks last recorded
  int64_t freeMeta = 0;  // free metadata subblocks
  NodeAddr owner;        // -1: unowned
  AllocFlags status;
  AllocMask dataFGAvail;   // failure groups with free data space
  AllocMask metaFGAvail;   // failure groups with free metadata space
  AllocMask cursorAccess;  // manager cursors given the region or that found it unsuitable ("ca")
  int32_t act = 0;         // sync period of the region's last change
  RegionId nextId = NoRegion;
  RegionId prevId = NoRegion;
};
static_assert(sizeof(AllocManagerRegion) == 48 && offsetof(AllocManagerRegion, owner) == 16 &&
              offsetof(AllocManagerRegion, act) == 36 && offsetof(AllocManagerRegion, nextId) == 40);

// A list of region records of one pool's array.  Every operation takes the
// array's base; a record's index is its distance from it.  The list adds
// its length into one of the pool's counters.
class AllocManagerList
{
 public:
  RegionId firstItem = NoRegion;
  RegionId lastItem = NoRegion;
  int32_t *countP = nullptr;

  bool isEmpty() const { return firstItem == NoRegion; }
  void enqueueTail(AllocManagerRegion *baseP, AllocManagerRegion *itemP);
  // The first record, taken off; null when the list is empty.
  AllocManagerRegion *dequeueHead(AllocManagerRegion *baseP);
  // itemP must be on this list.
  void dequeueItem(AllocManagerRegion *baseP, AllocManagerRegion *itemP);
  // The earliest record whose wanted-kind groups cover every group of
  // wantFG; failing that the one covering most of them, ties to more free
  // space of the kind (isData: data, else metadata), then list order.
  // Records whose status shares no bit with wantStatus or no group with
  // wantFG are unsuitable.  With a cursor bit (1 to 31; 0 none), records
  // marked for the cursor are skipped, and the unsuitable ones and the
  // one returned get marked.  The result is taken off the list; null when
  // nothing qualifies.
  AllocManagerRegion *findBestItem(AllocManagerRegion *baseP, unsigned cursorBit, unsigned isData,
                                   AllocMask wantFG, AllocFlags wantStatus);
  // The length; a link at or beyond maxItems or more records than
  // maxItems (a list that loops) ends the daemon.
  int countItems(const AllocManagerRegion *baseP, int maxItems) const;

 private:
  bool isOnList(const AllocManagerRegion *baseP, RegionId index) const;
};

// ---- Node records and the node table

enum NodeStatus : int32_t
{
  NodeNoChange = 0,  // as an argument only: keep the status
  NodeUnavailable = 1,
  NodeRecovering = 2,
  NodeRecoveryComplete = 3,
  NodeAllocatable = 4,
  NodeAllocShipping = 5,
};
// "-NoChange-", "Unavailable", ... ; "??" for other values.
const char *NodeStatusName(int status);

// The manager's record of one client node; its cursor masks and working
// mark (AllocMgrNodeCursorState) belong to the manager's cursor table.
struct AllocManagerNode : AllocMgrNodeCursorState
{
  NodeAddr addr;                    // -1 until inserted
  int32_t status = NodeUnavailable;
  int32_t nReg = 0;                 // regions the node owns
  int32_t free = 0;                 // free regions the node reported; > 0 makes it a ship target
  int32_t act = 0;                  // sync period in which the node was last counted active
  AllocMask dataFGs;
  AllocMask metaFGs;
  int32_t active = 0;
  int32_t ship = 0;                 // node index of its last ship target
  AMTime time = 0;                  // latest manager time of a status change
};

// One record per node, by node number (the low 16 bits of an address of
// the manager's cluster); empty slots are null.
class AllocManagerNodeList
{
 public:
  int32_t count = 0;
  AllocManagerNode **perNodePP = nullptr;
  int32_t clusterIdx = 0;  // the cluster whose nodes the table holds

  AllocManagerNodeList() = default;
  ~AllocManagerNodeList();
  AllocManagerNodeList(const AllocManagerNodeList &) = delete;
  AllocManagerNodeList &operator=(const AllocManagerNodeList &) = delete;

  // Room for n records: 0, or 12 with the table unchanged.
  [[nodiscard]] Errno expand(int n);
  // The node's record; null for -1, a provisional address, an address of
  // no node of the cluster or a node without a record.
  AllocManagerNode *findNode(NodeAddr addr) const;
  // A new record for a node without one; null when memory runs out or the
  // address names no node of the cluster (-1 and provisional included).
  AllocManagerNode *insertNode(NodeAddr addr);
  // A node that fromNode's allocations can be shipped to: round-robin from
  // the one chosen last, the first other node that is Allocatable or
  // reported free regions (the last one is looked at last); -1 none.
  NodeAddr findShipTarget(NodeAddr fromNode);
  // A node that can serve a cursor's allocations: from fromNode's own
  // number on, the first other node that is not Unavailable, not tried
  // for the cursor and owns regions; -1 none.
  NodeAddr findCursorTarget(NodeAddr fromNode, unsigned cursorBit) const;
  // oneCursor: clear cursorBit (0 to 31) in every node's mask; otherwise
  // clear the masks.
  void resetCursorAccess(unsigned oneCursor, unsigned cursorBit);
  void resetCursorActive(unsigned oneCursor, unsigned cursorBit);

  bool isClusterNode(NodeAddr addr) const;
  static int nodeIndex(NodeAddr addr) { return static_cast<int>(addr.value() & 0xFFFF); }
};

// ---- Statistics ring

// Words of a ring entry: the period's start, client and region figures as
// the period ends, and event counters raised during it.  The manager's
// ring fills words 0-3 and 8; a pool's fills 0-7, 9, 10, 12 and 13.
enum : int
{
  HistTime = 0,
  HistClients = 1,
  HistActiveClients = 2,
  HistShipClients = 3,
  HistFreeRegs = 4,
  HistAvailRegs = 5,
  HistActiveRegs = 6,
  HistFullRegs = 7,
  HistRegionsGranted = 8,    // "req"
  HistRegionsReleased = 9,   // "rel"
  HistRevokes = 10,          // "rev"
  HistFailed = 11,           // "fail"
  HistQueryFree = 12,        // "qFre"
  HistQueryRemote = 13,      // "qRem"
  HistWords = 14,
  HistEntries = 64,
};

class AllocMgrHistRing
{
 public:
  int32_t index = 0;
  int32_t entries[HistEntries][HistWords] = {};

  void clear();
  int32_t *current() { return entries[index]; }
  // Moves to the next entry (after 63 comes 0), clears it and stamps it
  // with now.
  void advance(AMRealTime now);
};

// ---- Recovery state

enum RecoveryState : int32_t
{
  RecoveryRequired = 0,
  RecoveryPhaseOne = 1,
  RecoveryPhaseTwo = 2,
  RecoveryComplete = 3,
  RecoveryTerminated = 4,
};
// The names as printed; "RecoveryINVALID" for other values.
const char *RecoveryStateName(int state);
// Of the summary files' recovery: "Required", "Started", "Complete",
// "INVALID".
const char *AllocSumRecoveryStateName(int state);

// The manager's clock (seconds of the time of day), or allocMgrClockP's
// when it is set (the tests drive the clock through it).
AMRealTime allocMgrRealTime();
// A timer's line of the manager's dump: "  nFreeInfo WHAT COUNT total T
// avg A last L", T and A in seconds and nanoseconds (A 0 without a count),
// L from whole seconds.
void allocDumpTimed(const char *what, int32_t count, int64_t totalNs, int64_t lastSecs);
extern AMRealTime (*allocMgrClockP)();

// The stripe group's allocation-data version: its disk configuration's
// change counters summed, read under "Change SG desc".
int32_t allocDataVersion(StripeGroup *sgP);

// Read by the region request code: a remaining count, -1 when disabled.
extern TriggerPoint forceAllocShippingAtAllocManager;

// ---- A pool as the manager sees it

class AllocManagerPool
{
 public:
  static const int NDataLists = 7;
  static const int NMetaLists = 7;
  static const int NUnbalLists = 3;

  AllocManager *amP;
  StripeGroup *sgP;
  int32_t poolId;
  int32_t useCount = 0;
  int32_t beingDeleted = 0;
  int64_t freeData = 0;
  int64_t freeMeta = 0;

  // Counters ("total", "avail", "unavail", "assign", "full", "free",
  // "active", "prior").  The lists keep avail, unavail, assign and full;
  // nothing moves "free" from 0.
  int32_t nRegionsTotal = 0;
  int32_t nRegionsAvailable = 0;
  int32_t nRegionsUnavailable = 0;
  int32_t nRegionsAssigned = 0;
  int32_t nRegionsFull = 0;
  int32_t nRegionsFree = 0;
  int32_t nRegionsActive = 0;
  int32_t nRegionsPrior = 0;

  AllocManagerRegion *regionsP = nullptr;

  AllocManagerList recoverList;
  AllocManagerList dataBlockList[NDataLists];
  AllocManagerList metaBlockList[NMetaLists];
  AllocManagerList unbalBlockList[NUnbalLists];
  AllocManagerList activeList;
  AllocManagerList fullList;
  AllocManagerList failedList;
  AllocManagerList brokenList;

  AllocSummaryFile *sumFileP = nullptr;
  int32_t sumWritePending = 0;
  int32_t configNumber;  // allocation-data version of the free-space figures
  AllocMgrHistRing hist;

  // Every region starts fenced on the failed list: nothing is handed out
  // before recovery has heard from the nodes.  *errP: 0, 12, or 22 when
  // the descriptor gives the pool no regions.
  AllocManagerPool(AllocManager *managerP, int32_t id, Errno *errP);
  ~AllocManagerPool();
  AllocManagerPool(const AllocManagerPool &) = delete;
  AllocManagerPool &operator=(const AllocManagerPool &) = delete;

  int poolIndex() const { return poolId & 0xFFFF; }
  AllocManagerRegion *region(RegionId r) { return &regionsP[r]; }
  RegionId regionIdOf(const AllocManagerRegion *regP) const { return static_cast<RegionId>(regP - regionsP); }

  // The list for a region of this status and owner: broken, failed,
  // owned, to recover, unbalanced, by data class, by metadata class, with
  // only small metadata fragments, full.
  AllocManagerList *determineList(AllocFlags status, NodeAddr owner);
  // 0 available, 1 assigned, 2 full, 3 unavailable, by the list's counter.
  int determineStatus(const AllocManagerList *listP) const;
  // Gives a region a new status and owner, its figures unchanged: off its
  // list, the owners' region counts moved, counted active in this period,
  // onto the list the new status selects.
  [[nodiscard]] Errno updateRegionStatus(AllocManagerRegion *regP, AllocFlags status, NodeAddr owner);
  // After a configuration change every region's figures must be
  // recovered: A set and B cleared, owners kept.
  void configChange();
  // The version moved from `from` to `to` by a change that leaves the
  // pool's figures as they were: they are taken as of `to`.
  void adoptVersion(int32_t from, int32_t to);
  void resetRegionCursorAccess(unsigned oneCursor, unsigned cursorBit);
  // Closes the current ring entry with the pool's figures and opens the
  // next.  Needs the manager mutex.
  void newHistPeriod();
  // "prior" takes "active", "active" starts at 0, and the ring moves on.
  void newStatPeriod();
  allocMStatus getAllocMStatus();
  AllocMask getMaxDataFGMask() const;
  AllocMask getMaxMetaFGMask() const;
  // type 1 data, 2 metadata, 4 only the given disk's group, other both.
  AllocMask getMaxFGMask(int type, int diskIndex) const;
  // The "----- Storage pool" dump: figures and every list; each region
  // too from level 1 on.
  void display(int level);
  const char *descriptorName() const;

  // ---- Region assignment, owner reports, fencing and revocation
  // (AllocMgrAssign.C, AllocMgrReports.C)

  // Pool figures: regions fenced, broken and status-only reports,
  // releases, revokes and reduce requests sent.
  int32_t nRegionsFenced = 0;
  int32_t nBrokenReports = 0;
  int32_t nStatusReports = 0;
  int32_t nReleases = 0;
  int32_t nRevokesSent = 0;
  int32_t nReduceSent = 0;

  // Puts a region that is off its lists back with a new status and owner:
  // with figuresP, its free figures, failure-group masks and cursorAccess
  // are replaced (a change of the figures marks it D and the summary for
  // writing); the owners' counts follow; onto the list the status selects.
  [[nodiscard]] Errno updateAndEnqueueRegion(AllocManagerRegion *regP, AllocFlags status, NodeAddr owner,
                                             const AllocRegionInfo *figuresP, AllocMask cursorAccess);
  // Status, owner, figures and masks from infoP, with cursorAccess.
  [[nodiscard]] Errno updateRegionStatusViaInfo(AllocManagerRegion *regP, const AllocRegionInfo *infoP,
                                                AllocMask cursorAccess);
  // The reply entry describing a region.
  AllocRegionInfo describeRegion(AllocManagerRegion *regP);
  // Hands up to max regions (1 to 128) to node; *countP entries filled.
  [[nodiscard]] Errno requestRegion(NodeAddr node, AMCursorId cursorId, int type, int size, AllocMask fgAvail,
                                    int disk, int max, int *countP, AllocRegionInfo *entriesP);
  // Gives node the region regNo, revoking it from its owner when needed
  // (force: also while a revoke is pending, waiting for a failed owner's
  // recovery).  *grantedP tells whether node got it.
  [[nodiscard]] Errno requestOwnership(NodeAddr node, RegionId regNo, int force, AllocRegionInfo *entryP,
                                       int *grantedP);
  // One entry per region number; unowned regions go to node (*givenP
  // counts them).
  [[nodiscard]] Errno queryRegions(NodeAddr node, int count, const RegionId *regNosP, AllocRegionInfo *entriesP,
                                   int *givenP);
  // One entry of an owner's report, already in this node's byte order;
  // the groups of regions node keeps are added to the masks.
  [[nodiscard]] Errno updateRegion(NodeAddr node, AllocRegionInfo *entryP, int nDisks, const freeInfoPerDisk *disksP,
                                   AllocMask *dataFGsP, AllocMask *metaFGsP);
  // Fences the region when its owner is down (ownerDown, or not up in the
  // cluster configuration); while it stays fenced: E_AGAIN without wait,
  // else waits for the owner's recovery (E_PANIC, 231 end the wait).
  [[nodiscard]] Errno checkForFailedNode(AllocManagerRegion *regP, int ownerDown, int wait);
  // Takes the region from its owner; the mutex is released for the
  // exchange.  233 when the owner could not be reached.
  [[nodiscard]] Errno sendRevokeOwnership(RegionId regNo);
  // Waits while a revoke of the region is in flight (stopping early when
  // the manager terminates or the file system is panicked), then marks
  // it pending when asked and no revoke is in flight.
  void waitForPendingRevoke(AllocManagerRegion *regP, int mark);
  void completePendingRevoke(AllocManagerRegion *regP);
  // With nAlloc nodes allocating and maxActive the bound on those active:
  // too many regions assigned and too few available asks every node to
  // give regions back.
  void doRegionControl(int nAlloc, int maxActive);
  // Sends the pool's status to every mounting node (mutex released) and
  // records each answer in its node's record; 218 when none answered.
  [[nodiscard]] Errno sendReduceRegions();
  // ---- end of region assignment

  // Every list, in one order (for checks and dumps): the recovery list,
  // seven data, seven metadata and three unbalanced lists, then the
  // active, full, failed and broken lists.
  static const int NLists = 22;
  AllocManagerList *listAt(int i);
  static const char *listName(int i);

  // ---- Free-space collection and recovery of this pool's regions
  // (AllocMgrFreeSpace.C, AllocMgrRecovery.C)
  int32_t freeInfoRunning = 0;
  uint32_t *freeInfoUnassignedP = nullptr;  // one bit per region: not yet handed to a working node
  uint32_t *freeInfoMissingP = nullptr;     // one bit per region: figures not yet reported
  int32_t nFreeInfoUnassigned = 0;
  int32_t nFreeInfoMissing = 0;
  int32_t freeInfoScan = 0;                 // next region looked at in freeInfoUnassignedP
  int32_t freeInfoNDisks = 0;               // disks the accumulators cover
  freeInfoPerDisk *freeInfoAccP = nullptr;  // the running collection
  int32_t freeInfoRevokeNeeded = 0;
  int32_t freeInfoBroken = 0;
  AMRealTime freeInfoStart = 0;
  int32_t freeInfoRunConfig = 0;
  int32_t freeInfoWaiting = 0;
  AMRealTime freeInfoWaitStart = 0;
  int64_t freeInfoWaitTotal = 0;
  freeInfoPerDisk *freeInfoDoneP = nullptr;  // the last completed collection
  AMRealTime freeInfoDoneStart = 0;
  AMRealTime freeInfoDoneTime = 0;
  int32_t freeInfoDonePeriod = 0;
  int32_t freeInfoDoneConfig = 0;
  int32_t freeInfoDoneBroken = 0;
  int32_t nFreeInfoEAgain = 0, nFreeInfoErrors = 0;
  int32_t nReleasedUnfenced = 0;  // regions of recovered nodes that were not fenced

  // Adds this pool's per-disk figures into arrayP (nDisks records, the
  // file system's disk count) and its broken regions into *nBrokenP: from
  // the last collection when it is recent enough, else from a new one that
  // asks every mounting node to report the pool's regions.  Needs the
  // manager mutex, which it releases while it waits.
  [[nodiscard]] Errno requestFreeInfo(int acceptCached, freeInfoPerDisk *arrayP, int *nDisksP, int32_t *nBrokenP);
  // A region for a working node of the running collection, taken off its
  // list (null when none): E_AGAIN when only owned regions of other nodes
  // remain to be revoked first.
  [[nodiscard]] Errno findRegionForFreeInfo(NodeAddr node, int firstRegion, AllocManagerRegion **regPP);
  // A region's figures reported during a collection; a report without
  // disk records that gives the region up makes it unassigned again.
  void updateFreeInfo(RegionId regNo, AllocFlags reportStatus, int givesUp, int nDisks,
                      const freeInfoPerDisk *perDiskP);
  // Drops the accumulators and bitmaps (not while a collection runs).
  void deleteFreeInfoData();
  // While the collection runs: takes back each region handed out whose
  // figures are still missing and whose owner does not count for the
  // collection (the mutex is released for each revoke).  The first error.
  [[nodiscard]] Errno findRegionToRevoke();
  int32_t nFreeInfoRevokes = 0;
  // With no node working for the collection and regions still missing:
  // waits a little for a change, and once no region came in for a while
  // counts those missing as broken (the collection then ends).
  // *missingP and *sinceP hold the count and time of the last progress.
  void awaitUnansweredRegions(int32_t *missingP, AMRealTime *sinceP);
  void waitForFreeInfo(HiResTime *timeoutP);
  int32_t nFreeInfoUnanswered = 0;  // regions counted broken since no node answered
  // Regions owned by one of the nodes, or fenced and unowned for -1,
  // become unowned and go for recovery: the number released.
  int doRecoveredNodes(int n, const NodeAddr *nodesP);
};

// ---- The manager

class AllocManager final : private AllocMgrCursorHost
{
 public:
  static const int MaxPools = 8;
  static const int SyncPeriodSeconds = 60;

  StripeGroup *sgP;
  int32_t useCount = 0;
  AMTime startMsg = 0;       // logical time of creation
  AMRealTime startTime = 0;  // time of day of creation
  NodeAddr forceAllocShipNode;

  RecoveryState recoveryState = RecoveryRequired;
  AMRealTime stateTime = 0;
  int32_t statePeriod = 0;
  int32_t configNumber = 0;  // allocation-data version of the last recovery
  AMRealTime recoveryStarted = 0;
  AMRealTime recoveryEnded = 0;
  int32_t allocSumRecoveryState = 0;
  AMRealTime allocSumRecoveryTime = 0;
  // The per-disk free-space collection over all pools belongs here with
  // its state and cached records; it comes with the free-space requests.
  int32_t freeInfoConfigNumber = 0;
  int32_t regionControlRunning = 0;
  int32_t regionControlPeriod = 0;

  AMTime amTime = 0;  // the manager's logical time
  int64_t totalFreeData = 0;
  int64_t totalFreeMeta = 0;
  int64_t freeInodes = 0;

  int32_t nPools = 0;  // one more than the highest slot ever filled
  AllocManagerPool *perPoolP[MaxPools] = {};

  // Node counts: known, "alloc" (Allocatable or RecoveryComplete),
  // "ship", "unava", "recov", "act" this period and the period before.
  int32_t nNodes = 0;
  int32_t nNodesAlloc = 0;
  int32_t nNodesShip = 0;
  int32_t nNodesUnava = 0;
  int32_t nNodesRecov = 0;
  int32_t nNodesAct = 0;
  int32_t nNodesActPrior = 0;
  AllocManagerNodeList nodeList;

  // The cursor table and the working nodes of a free-space collection
  // (its host calls are in AllocMgrService.C).
  AllocMgrCursors cursors{this};
  // Whether the id names the current use of a slot (never 0 or
  // 0xFFFFFFFF); the id of a slot's current use, 0 for a slot never used.
  bool isLiveCursor(AMCursorId cursorId) const;
  AMCursorId cursorIdOfSlot(int slot) const;

  int32_t syncPeriod = 0;
  AMRealTime periodStart = 0;

  // Request counters.
  int32_t nRegionReqs = 0, nRegionInval = 0, nRegionEAgain = 0, nRegionAllocShip = 0, nRegionNoSpace = 0;
  int32_t nRecoveriesCompleted = 0;
  int32_t nConfigChanges = 0;

  AllocMgrHistRing hist;

  // Creation as the stripe group's manager: *errP 0, 231 when this node is
  // not the file system manager, 12, or the error of a pool.  The caller
  // holds the manager mutex and destroys the object on an error.
  AllocManager(StripeGroup *sgP, Errno *errP);
  ~AllocManager();
  AllocManager(const AllocManager &) = delete;
  AllocManager &operator=(const AllocManager &) = delete;

  bool isInUse() const { return useCount > 0; }
  void setRecoveryState(RecoveryState newState);
  AMTime nextTime() { return ++amTime; }

  // Pools, under the manager mutex.  Access: the pool, its use count up,
  // or null for a pool missing, of another id or being deleted.
  AllocManagerPool *accessPoolById(int32_t poolId);
  AllocManagerPool *accessPoolByIndex(int index);
  void releasePool(AllocManagerPool *poolP);
  // Follows the descriptor's pool table for slots 1 to 7: pools gone or
  // not valid are marked being deleted, new valid pools get an object and
  // the manager needs recovery again.  0 or the error of a new pool.
  [[nodiscard]] Errno reopenPools();
  // The descriptor's disks or pools changed: follow the pool table and,
  // when the manager has recovered for another configuration, mark every
  // region for recovery, forget the cursors' marks and require recovery.
  // A pool table that cannot be followed panics the file system.
  void configChange();
  // This manager moved the allocation-data version from `from` to `to`
  // by recording a pool's summary-file inode: no disk or pool changed, so
  // what was set up for `from` holds for `to` and no recovery follows.
  // Needs the manager mutex (and the descriptor mutex, taken after it).
  void adoptOwnDescChange(int32_t from, int32_t to);

  // Records a node's status change (status 0 keeps it), creating its
  // record as Unavailable when new; active counts it in this period;
  // absolute sets the region count to nRegions, else adds it.  0 or 12.
  [[nodiscard]] Errno updateNode(NodeAddr addr, int status, int active, int absolute, int nRegions,
                                 const allocCStatus *csP, AMTime time);
  AllocManagerNode *findOrCreateNode(NodeAddr addr, Errno *errP);

  // The periodic work, under the manager mutex: at most one new sync
  // period per 60 seconds.
  void sync();
  // The current sync period ends now, however young: the next sync
  // starts a new one (a test's wait for the work of the next period).
  void endSyncPeriod();
  void shutdown();

  allocMStatus getAllocMStatus();
  void getAllocMStatusForPool(int32_t poolId, allocMStatus *statusP);
  void getAllocStatCounters(allocStatCounters *countersP);
  int64_t getTotalFreeInodes() const;
  // The manager and its pools on the dump output: level 0 the pools'
  // figures and list heads, 1 also every region record.
  void display(int level);
  // The statistics ring on the dump output, newest period first.
  void displayHist() const;

  // ---- Region assignment, owner reports, fencing and revocation
  // (AllocMgrAssign.C, AllocMgrReports.C).  Each takes the manager mutex
  // itself and replies the logical time after adding one to it.

  int32_t nNodeFailures = 0;

  // Regions for node: *replyCursorP the cursor the reply names, *shipNodeP
  // the node to ship to with E_ALLOC_SHIPPING, *nRegionsP entries filled
  // (entriesP holds 128).
  [[nodiscard]] Errno requestRegion(NodeAddr node, AMTime reqTime, AMCursorId cursorId, NodeAddr shipNode, int type,
                                    int size, AllocMask fgAvail, int disk, int32_t poolId, int max,
                                    AMTime *replyTimeP, AMCursorId *replyCursorP, NodeAddr *shipNodeP,
                                    int *nRegionsP, AllocRegionInfo *entriesP);
  [[nodiscard]] Errno requestOwnership(NodeAddr node, AMTime reqTime, int32_t poolId, RegionId regionId, int force,
                                       AMTime *replyTimeP, AllocRegionInfo *entryP);
  // count 0 to 128 region numbers, one entry each.
  [[nodiscard]] Errno queryRegions(NodeAddr node, AMTime reqTime, int32_t poolId, int count,
                                   const RegionId *regNosP, AMTime *replyTimeP, AllocRegionInfo *entriesP);
  // A node to ship node's allocations to (mutex held): E_NOSPC and -1
  // when none.
  [[nodiscard]] Errno getAllocShipTarget(NodeAddr node, AMCursorId cursorId, NodeAddr shipNode,
                                         NodeAddr *targetP);
  // Whether a report is a declaration of regions of a pool the descriptor
  // holds as being added, being deleted or gone: taken as done, with
  // nothing changed, when no pool of the id is served.
  bool declaresAPoolGoingOrComing(int msgType, int32_t poolId) const;
  // An owner's report of nEntries regions (update, declare or relinquish
  // by msgType): entriesP holds totalLen bytes of entries (48 bytes and
  // 16 per disk record each, 8-byte aligned), converted in place when
  // peerSwapped says the sender's byte order differs.  One Errno per
  // entry (entryErrsP holds nEntries), the pool's status for the reply.
  [[nodiscard]] Errno updateRegion(NodeAddr node, AMTime reqTime, int msgType, int32_t poolId,
                                   const allocCStatus *csP, int nEntries, int peerSwapped, char *entriesP,
                                   int totalLen, Errno *entryErrsP, allocMStatus *statusP, AMTime *replyTimeP);
  // The node is down: Unavailable, no longer working, its cursors closed.
  void markNodeFailed(NodeAddr addr);
  // Recovery must have finished for the current configuration before
  // regions move; 0 or the recovery's error.
  [[nodiscard]] Errno ensureRecovered(NodeAddr node);
  template <typename Op>
  [[nodiscard]] Errno servePool(NodeAddr node, int32_t poolId, Errno missing, AMTime *replyTimeP, Op op);
  bool isTerminating() const { return recoveryState == RecoveryTerminated; }
  // Once per sync period, when recovered for the current configuration:
  // each pool asks for regions back when it must.
  void doRegionControl();
  // ---- end of region assignment
  // ---- Free-space figures, summary records, the free-space collection
  // and recovery (AllocMgrFreeSpace.C, AllocMgrRecovery.C)
  ThCond allocSumAccessCond{allocMgrMutexOf(sgP), AllocSumAccessCondName};
  int32_t freeInfoRunning = 0;
  AMRealTime freeInfoStart = 0;
  int32_t freeInfoRunConfig = 0;
  int32_t freeInfoNDisks = 0;               // disks both arrays cover
  freeInfoPerDisk *freeInfoCollectP = nullptr;
  freeInfoPerDisk *freeInfoDoneP = nullptr;  // the last completed collection
  AMRealTime freeInfoDoneStart = 0;
  AMRealTime freeInfoDoneTime = 0;
  int32_t freeInfoDonePeriod = 0;
  int32_t freeInfoDoneBroken = 0;           // its version: freeInfoConfigNumber
  struct
  {
    int32_t reqs, concurrent, maxConcurrent, waited, waiters, maxWaiters, cachedByPeriod, cachedByTime;
    int32_t collections, eAgain, errors;
    int64_t waitTime, runTime;  // nanoseconds
  } freeInfoStats = {};
  int32_t nFullRecoveries = 0, nPoolRecoveries = 0, nPoolRecoveriesWorking = 0;
  int32_t nNodesRecovered = 0, nNodesFailed = 0;

  // Free data and metadata of the pool and of the manager move by the
  // changes; a figure that would fall below 0 stays at 0.
  void updateTotalFreeSpace(AllocManagerPool *poolP, int64_t dataChange, int64_t metaChange);
  // Per-disk free space of one pool (poolId, format 901 on) or all (-2):
  // *doneTimeP is when the figures were complete.  perDiskP holds maxDisks
  // records; the manager's time advances into *replyTimeP.
  [[nodiscard]] Errno requestFreeInfo(NodeAddr node, AMTime requestTime, int32_t poolId, int acceptCached,
                                      AMRealTime *doneTimeP, int *nDisksP, freeInfoPerDisk *perDiskP,
                                      int maxDisks, int32_t *nBrokenP, AMTime *replyTimeP);
  // Inode segment reports into the file system manager's table of free
  // inodes (records outside it are left out); 46 while the file system has
  // no inode allocation map, 22 for a negative count.
  [[nodiscard]] Errno updateISegment(NodeAddr node, AMTime requestTime, int n, const InodeSegmentInfo *infoP,
                                     AMTime *replyTimeP);
  // Summary records read at recovery.
  void updateInodeSumRecord(int64_t freeInodeCount);
  void updateAllocSumRecord(int32_t poolId, RegionId regNo, AllocFlags status, int64_t freeDataCount,
                            int64_t freeMetaCount);
  // Up to count records of a pool's regions from firstRegion on, for its
  // summary file: D cleared (counted in *nDirtyP), negative figures as 0.
  [[nodiscard]] Errno getAllocSumRecords(int32_t poolId, RegionId firstRegion, int count, AllocSumFileRecord *recsP,
                                         int *nRecordsP, int64_t *totalDataP, int64_t *totalMetaP, int32_t *nDirtyP,
                                         int *anyDirtyP);
  // One wait for another thread's use of a summary file to end (the caller
  // looks again); E_PANIC or 231 instead of waiting.
  [[nodiscard]] Errno waitAllocSumAccess(int32_t poolId);
  void signalAllocSumAccess(int32_t poolId);
  [[nodiscard]] Errno destroyAllocSumFile(int32_t poolId);
  // Drops the free-space collection data of the manager and every pool
  // (not while a collection runs).
  void deleteFreeInfoData();
  // Nodes counting regions for a free-space collection.
  void addWorkingNode(NodeAddr node);
  void removeWorkingNode(NodeAddr node);
  bool isNodeWorking(NodeAddr node) const;
  void clearWorkingNodes();
  // The collection's state, figures and counters, and recovery counters.
  void displayFreeInfo();

  // Recovery, all but recover and recoveredNodes with the manager mutex
  // held.  recover: until the manager has recovered for the current
  // configuration (panics the file system on a failure).
  [[nodiscard]] Errno recover();
  // One step towards a recovered manager for a request of node; waits
  // while another thread recovers (the caller looks again).
  [[nodiscard]] Errno startRecovery(NodeAddr node);
  // startRecovery until the state is RecoveryPhaseTwo or RecoveryComplete
  // for the current configuration.
  [[nodiscard]] Errno recoverForRequest(NodeAddr node);
  // Reads the pools' summary files, once per manager.
  [[nodiscard]] Errno recoverAllocSumFile();
  // Asks node (-1: every mounting node) to report its regions of poolId
  // (-2: all pools); a full recovery when the state is RecoveryRequired.
  [[nodiscard]] Errno recoverRegions(NodeAddr node, int32_t poolId, int working);
  [[nodiscard]] Errno recoveredNodes(int n, const NodeAddr *nodesP);
  Errno doRecoveredNodes(int n, const NodeAddr *nodesP);
  int nodeStatus(NodeAddr node) const;

 private:
  void closeStatPeriod();
  void countNodeStatus(int status, int delta);

  // What the cursor table asks of the manager.
  AllocMgrNodeCursorState *cursorNode(NodeAddr node, bool create, Errno *errP) override;
  void forEachCursorNode(AllocMgrNodeVisitor &v) override;
  int cursorNodeCount() override;
  void forEachCursorRegion(int32_t poolId, AllocMgrRegionVisitor &v) override;
  void cursorShippingEnds(NodeAddr node) override;
  bool cursorFsPanicked() override;
  bool cursorManagerTerminated() override;
  bool cursorFreeInfoRunning() override;
  AMRealTime cursorNow() override;
  AMTime cursorTick() override;
  void cursorLock() override;
  void cursorUnlock() override;
  bool cursorLockHeld() override;
  void cursorWait(const char *why) override;
  void cursorWakeAll() override;
};

// ---- Hooks of the stripe group's life cycle (the stripe group keeps the
// manager in allocManagerP)

// Creates the manager when there is none: 0, or the creation's error.
[[nodiscard]] Errno startAllocManager(StripeGroup *sgP);
// Shuts the manager down; it goes with its last use reference.
[[nodiscard]] Errno stopAllocManager(StripeGroup *sgP);
// Waits until a manager shut down went, so that a start that follows
// builds a new one (whose recovery runs anew) rather than finding it.
void waitForStoppedAllocManager(StripeGroup *sgP);
// The manager's periodic work; nothing without a manager.
[[nodiscard]] Errno syncAllocManager(StripeGroup *sgP);
// AllocManager::endSyncPeriod; false without a manager.
bool endAllocManagerPeriod(StripeGroup *sgP);
// The manager's figures; 224 zero bytes without a manager.
[[nodiscard]] Errno getAllocManagerStatCounters(StripeGroup *sgP, allocStatCounters *countersP);
// The regions of the pool that the allocation manager on this node holds
// as broken (their blocks of the map could not be read), and the pool's
// region count into *totalP; 0 without a manager here or such a pool.
int32_t AllocMgrBrokenRegions(StripeGroup *sgP, int32_t poolId, int32_t *totalP);
// The manager with a use reference, entering the file system manager's
// operation gate first when enterGate is set; null with *errP 231 when
// there is none or it terminates, or the gate's error.
AllocManager *accessAllocManager(StripeGroup *sgP, int enterGate, Errno *errP);
void releaseAllocManager(StripeGroup *sgP, int leaveGate);
// Asserts that the calling thread holds the stripe group's manager mutex.
void assertAllocManagerMutexHeld(StripeGroup *sgP);

// The "allocmgr" dump: every allocation manager of this node, of a file
// system mounted here or not.  level above 0: the manager's display at
// level - 1; stats above 0: the request statistics; hist above 0: the
// statistics ring.  Holds the stripe group table's mutex for the walk
// and a use reference of each manager while it prints.
void AllocMgrDump(int level, int stats, int hist);

// ---- Summary records, recovery messages and the recovery hooks
// (AllocMgrFreeSpace.C, AllocMgrRecovery.C)

// One region in a pool's allocation summary file, 24 bytes.
struct AllocSumFileRecord
{
  AllocFlags status;  // as stored: big-endian
  Pad32 pad;          // left as the file had it
  uint64_t freeDataBe;  // big-endian signed 64 bits, never negative
  uint64_t freeMetaBe;
};
static_assert(sizeof(AllocSumFileRecord) == 24 && offsetof(AllocSumFileRecord, freeDataBe) == 8);

// The begin-recovery message to the nodes, as values: type 11 (all pools)
// or 27 (one pool).
struct AllocRecoveryRequest
{
  int32_t msgType;
  int32_t full;     // the nodes run phase one first
  int32_t working;  // for a free-space collection
  AMRealTime startTime;
  int32_t poolId;
  AMTime amTime;
  allocMStatus mStatus;
};
// A node's answer: the messaging status (QxcReply), the reply's error and
// what the reply carried.
struct AllocRecoveryAnswer
{
  int32_t status;
  Errno err;
  int32_t hasData;
  allocCStatus cStatus;
  AMTime amTime;
};
// Sends the request to the n destinations at once and fills one answer
// each; called without the manager mutex.  The sender in use goes through
// node messaging (AllocMgrSend.C); tests may script it.
typedef void (*AllocRecoverySendFn)(StripeGroup *sgP, const AllocRecoveryRequest &req, int n, const NodeAddr *destsP,
                                    AllocRecoveryAnswer *answersP);
extern AllocRecoverySendFn allocRecoverySendP;

// Starts the manager's recovery on "Alloc Recovery Helper Thread" when it
// needs one (reading the summary files first when recoverSumFile is set):
// 0 also without a manager, 12 when the thread cannot start.
[[nodiscard]] Errno recoverAllocManager(StripeGroup *sgP, int recoverSumFile);
// Waits, up to limit, until the recovery of the manager on this node has
// asked every node and this node's own regions are reported (phase 2),
// so that the totals hold every region, then gives this node's set the
// manager's figures; true once done, false at the limit or a panic.
// Without a manager here only this node's phase 2 is waited for.
bool waitForAllocRecovery(StripeGroup *sgP, HiResTime limit);
// The nodes whose recovery finished; 0 without a manager.
[[nodiscard]] Errno notifyAllocManager(StripeGroup *sgP, int n, const NodeAddr *nodesP);
// Deletes a pool's summary file; 231 without a manager.
[[nodiscard]] Errno destroyAllocSumFile(StripeGroup *sgP, int32_t poolId);

#endif
