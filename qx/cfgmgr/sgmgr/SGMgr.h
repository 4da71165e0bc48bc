// The file system manager's state of one file system (`SGMgrData`), held
// by its stripe group on every node: on the manager node the manager's
// bookkeeping (recovery status, admitted operations, registered
// administration runs, the nodes that mount the file system), on every
// node its view of the manager.  The admission of manager operations and
// the search for the manager live in SGMgrOps.C.
#ifndef QX_CFGMGR_SGMGR_SGMGR_H
#define QX_CFGMGR_SGMGR_SGMGR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/NodeArray.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/classes/basic/idToString.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/synch.h"

class FIDUDiskAddr;
class SGPoolIdList;
class StripeGroup;
class StripeGroupDesc;
class TokenClass;
struct allocStatCounters;
struct diskAddr_par;
struct QxcReply;
struct RpcContext;
struct SGMountFsPart;
struct NodeChar;

// Recovery status of a file system on its manager.
enum SGStatus : int32_t
{
  sgStateUnknown = 0,
  sgNeedsRecovery = 1,
  sgRecovering1 = 2,
  sgRecovering2 = 3,
  sgRecovering3 = 4,
  sgRecoveryFailed = 5,
  sgRecovered = 6,
};

// The step of a recovery that met recoveryErr, named after "Log recovery
// failed." so that a replay that went well is not taken for the failure.
enum RecoveryStep : int32_t
{
  recoveryStepNone = 0,  // not known, or no step (the check of the state)
  recoveryStepTokens = 1,
  recoveryStepReplay = 2,
  recoveryStepJoin = 3,
  recoveryStepLogGroup = 4,
  recoveryStepOpen = 5,
  recoveryStepFinish = 6,
};

// mgrTakeover
const int32_t noTakeover = 0;
const int32_t takeoverNeeded = 1;
const int32_t takeoverInProgress = 2;

// Priority levels of manager operations: 0 to 8; only 0 to sgmOpPriBase
// may be exclusive.  sgmOpPriMax as quiesceLevel: every level drained.
const int sgmOpPriBase = 2;
const int sgmOpPriMax = 9;
const int SGMgrOldestDaemonVersion = 902;
// Room of every list of destination nodes.
const int MaxNodesPerStripeGroup = 4096;

// Flag bits of sgm_rpc_start.
const int SgmRpcEvenIfPanicked = 0x1;
const int SgmRpcQueryFlag = 0x8;
const int SgmRpcWaitLogRecovery = 0x20;

// Errors of the manager.
const Errno E_ALREADY_REGISTERED = 56;
const Errno E_PANIC_NO_CLEANUP = 667;
// An offline check holds the manager.
const Errno E_OFFLINE_CHECK = 46;
// The manager's recovery failed (its state is sgRecoveryFailed).
const Errno E_RECOVERY_FAILED = 225;
// The wait of a quota operation ended with the quota manager not started.
const Errno E_QUOTA_MGR_NOT_READY = 679;
// The requesting node failed, or the manager counts it as not mounting.
const Errno E_REQUESTER_FAILED = 248;

// Operation levels of the quota manager's operations (sgm_op_start).
const int QuotaOpAdmin = 1;
const int QuotaOpClient = 4;
const int QuotaOpUsage = 5;

// A low-level file's data migration in progress (32 bytes on the wire).
struct LLMigrateRange
{
  uint64_t inodeNum;
  int32_t snapId;
  int32_t unused;
  int64_t fromBlock;
  int64_t toBlock;
};
static_assert(sizeof(LLMigrateRange) == 32);
// The inode number of a range that records no migration.
const uint64_t NoMigrationInode = ~0ull;
inline LLMigrateRange noLLMigrateRange()
{
  return LLMigrateRange{NoMigrationInode, -1, 0, 0, 0};
}
inline bool migrationRecorded(const LLMigrateRange &r)
{
  return r.inodeNum != NoMigrationInode;
}

// The fragment flags of an inode a defragmentation run treats.
enum : int
{
  NO_FRAGM = 0,
  FRAGM_LAST_BLOCK = 1,  // the last data block is a fragment
  FRAGM_DIR_BLOCKS = 2,  // directory blocks smaller than a full block
  FRAGM_IN_FULL_BLK = 4,  // indirect blocks only: the data blocks are not examined
};
class DefragAnalysis;
class FsckDiskInfo;
class InodeCache;
class LLOpenFile;
class StripeGroup;
struct freeInfoPerDisk;
struct defragDataPerDisk;
// The state of one defragmentation run, registered with the manager data
// while it lasts.  The administration command fills and owns it; the file
// layer reads the current pass from it while it moves one file's blocks:
// the inode, its fragment flags, which disks (by index) the pass treats,
// and the per-disk analysis that decides where a replica goes.
struct defragData
{
  int sock = -1;  // the command's terminal channel
  StripeGroup *sgP = nullptr;
  int nInode = 0;
  int nDisk = 0;  // disk slots of the descriptor
  int nSubblkBlk = 0;
  int nSecSubblk = 0;
  int nByteSubblk = 0;
  int nInodesPerInodeBlock = 0;
  int inodeSize = 0;
  int nSecIndBlk = 0;
  int nSubblkIndBlk = 0;
  LLOpenFile *inodeFileP = nullptr;
  int ownsInodeFile = 0;
  FsckDiskInfo *diskInfoP = nullptr;
  InodeCache *inodeCacheP = nullptr;
  int nInodeScanned = 0;
  int nInodeInUse = 0;
  freeInfoPerDisk *freeInfoBefore = nullptr;  // nDisk records
  freeInfoPerDisk *freeInfoNow = nullptr;     // nDisk records
  defragDataPerDisk **dPerDiskPP = nullptr;   // ndiskPerPassAllocated slots
  int ndiskPerPassAllocated = 0;
  int dirBlkSubblk = 0;
  int fullBlkBytes = 0;
  int dirBlkBytes = 0;
  int indBlkBytes = 0;
  int nDiskAddrsInode = 0;
  int nDiskAddrsIndBlk = 0;
  int lastPass = -1;
  int curPass = 0;
  int *passOfDisk = nullptr;  // nDisk entries: the pass of each disk, -1 for none
  int32_t curInode = -1;
  int curFragmFlags = NO_FRAGM;
  double minUtilAfter = 100.0;
  DefragAnalysis *analysisP = nullptr;

  // Whether disk index i lies in the current pass.
  bool diskInPass(int i) const
  {
    return passOfDisk != nullptr && i >= 0 && i < nDisk && passOfDisk[i] == curPass;
  }
  // The replicas of a that lie on disks of the current pass; disk numbers
  // outside 1 to nDisk are not counted.
  int hasDiskBeingDefraged(const fsDiskAddr &a) const
  {
    int n = 0;
    for (int r = 0; a.isOK() && r < a.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
      n += !a.da[r].isMarker() && diskInPass(a.da[r].getDiskNum() - 1) ? 1 : 0;
    return n;
  }
};
struct sanRepairData
{
  int cmdHandle;
};
class Fsck;

class SGMgrData
{
 public:
  explicit SGMgrData(StripeGroup *sgP);
  ~SGMgrData();
  SGMgrData(const SGMgrData &) = delete;
  SGMgrData &operator=(const SGMgrData &) = delete;

  // The manager data of a stripe group (built with it in every program
  // that links this library).
  static SGMgrData *of(StripeGroup *sgP);

  void cleanup();

  // The manager mutex is held on return whatever the result: 666 when the
  // file system panicked here, else 231 when this node is not its manager.
  [[nodiscard]] Errno acquireMgrMutex();
  void releaseMgrMutex();
  void acquireLogAssignFlag();
  void releaseLogAssignFlag();

  // The file system is managed by this node.
  bool isSGMgr() const;

  // ---- Registered administration runs
  [[nodiscard]] Errno beginDefrag(unsigned *anyMountsP, defragData *dataP);
  void endDefrag();
  [[nodiscard]] Errno setupForDefrag(int cmdHandle);
  [[nodiscard]] Errno beginSanRepair(unsigned *anyMountsP, sanRepairData *dataP);
  void endSanRepair();
  [[nodiscard]] Errno setupForSanRepair(int cmdHandle);

  // ---- The gate of the quota manager's operations (SGMgrQuota.C)
  // Waits until the quota manager started here or that can no longer
  // happen: 666 panicked, 231 not (or no longer) the manager, 225 the
  // recovery failed, 679 the manager's state went past recovery without
  // it; when it is ready, the result of sgm_op_start(level, 0), which the
  // caller ends with sgm_op_end(level, 0) under the manager mutex.
  [[nodiscard]] Errno quotaMgrOpStart(int level);
  // Makes this node the working, recovered manager for quota
  // administration: 46 while an offline check holds the manager, else the
  // errors of taking the role and of the recovery.
  [[nodiscard]] Errno setupForQuotaOnline(unsigned recoveryArg);
  [[nodiscard]] Errno beginFIDU(int cmdHandle);
  void endFIDU();
  [[nodiscard]] Errno setFiduRefCount();
  void resetFiduRefCount();

  // ---- The file-id search's lists of ranges (SGMgrFidu.C)
  // One empty slot per disk slot: 0, 56 while lists exist (another search
  // runs), 12 without memory.
  [[nodiscard]] Errno createFIDUDiskAddrList(int nSlots);
  // The ranges of disk (1-based), made empty when the slot is: null for a
  // disk outside the slots or without memory.  The lists must exist.
  FIDUDiskAddr *getFIDUReference(int disk);
  // Waits until no walker uses the lists, then frees them.
  void destroyFIDUDiskAddrList();
  // The first entry of the block in a searched range (or, while broken
  // addresses are asked for, the first broken one): 17 with it in *foundP,
  // else 0.  An entry naming a disk outside the slots is no match.
  [[nodiscard]] Errno CheckDiskAddress(const diskAddr_par *parP, fsDiskAddr *foundP);
  // 17 when [sector, sector + nSectors - 1] of disk lies in a searched
  // range, else 0.
  [[nodiscard]] Errno CheckDiskAddress(int32_t owner, int disk, int64_t sector, int64_t nSectors);

  // ---- The file system check registered with this manager
  Fsck *getFsckReference();
  void putFsckReference(Fsck *fsckP);
  [[nodiscard]] Errno setFsckCreated(Fsck *fsckP, int created);
  void setFsckReady(Fsck *fsckP, int ready);

  // ---- Admission and the search for the manager (SGMgrOps.C)
  // Client mutex held; may drop and retake it.
  [[nodiscard]] Errno sgm_rpc_start(NodeAddr *mgrP, int32_t *changeCountP, Errno prevErr, int flags);
  // Manager mutex held.
  [[nodiscard]] Errno sgm_op_start(int priorityLevel, int exclusive);
  void sgm_op_end(int priorityLevel, int exclusive);
  [[nodiscard]] Errno sgm_recovery_wait(SGStatus phase);
  // Waits, under the manager's mutex, until the manager's recovery of the
  // stripe group has passed its third phase: 231 on a node that is not
  // the manager, 46 without manager data.
  [[nodiscard]] static Errno waitRecovered(StripeGroup *sgP);
  // The manager-side check of a request's sender: 0, 231, 666 or 248.
  [[nodiscard]] Errno sgm_rpc_mh_check(NodeIncarnation sender, int spareLogRequest);

  // ---- Appointment (SGMgrAppoint.C): this node takes the manager role
  // the cluster manager `sender` gives it (flag 0x2: a manager existed
  // before, so a takeover is needed; 0x4: start it at once): 231 from
  // anyone but the local cluster's manager, 236 for a descriptor format
  // too new, 56 when this node is the manager already, 666 after a panic.
  [[nodiscard]] Errno sg_manage(NodeIncarnation sender, int flags, int32_t seq);

  // ---- Takeover from a manager that failed or moved (SGMgrTakeover.C)
  // On the new manager, manager mutex not held: every node of the home
  // cluster asked what it holds (message 25), each answer applied; 12,
  // 666 when panicked here, 22 for an answer that breaks the log list or
  // the migration range, or why a node that did not fail could not answer.
  [[nodiscard]] Errno bcast_takeover_query();
  // One node's answer: its log group and spare marked in use by it, its
  // mount entered, its panic and migration range noted; 22 for a log
  // group the list lacks or another node uses, a spare without a group or
  // in use, or a migration range that differs from one noted before.
  [[nodiscard]] Errno update_sgm_node_state(NodeAddr node, const struct NodeChar *ncP,
                                            const struct TakeoverQueryReply &r);
  // On every node: the new manager adopted and this node's holdings
  // answered (the answer of a node that knows nothing when the new
  // manager failed meanwhile).
  void takeover_query(NodeIncarnation newMgr, int32_t seq, struct TakeoverQueryReply *outP);
  // The thread "SG mgr takeover" started with a use of the stripe group
  // handed to it: 12 (the file system panicked) when it cannot be.
  [[nodiscard]] Errno startTakeoverThread();
  static void HandleTakeover(void *sgArgP);
  void handleSGTakeover();

  // ---- Mount and unmount on the manager (SGMgrMount.C)
  // Admits `requester` for a join with the request flags (SgMount*): the
  // role initialised and recovered on first use, the node's log group
  // assigned (flag 4) into *logGroupNumP and *logDAP, the node recorded in
  // `mounts`.  Only a local call (rctxP null) is served; a request from
  // another node answers "not supported".  22 for flags no purpose forms,
  // 46 (offline check or quota check), 207 (restricted mode), 247, 16
  // (suspended), 225 (recovery failed, or a check is required: 230
  // printed on cmdHandle), 248, 224, or the error of a step.
  [[nodiscard]] Errno sg_mount(int cmdHandle, NodeIncarnation requester, uint32_t flags, int *logGroupNumP,
                               RepDiskAddr *logDAP, struct RpcContext *rctxP);
  // `node` leaves: entirely (its entry removed, its log released) or
  // keeping the file system open for another purpose (its mount bits
  // cleared); panic: the node reported a panic.  0 for a node not in
  // `mounts`.
  [[nodiscard]] Errno sg_unmount(NodeIncarnation node, int entirely, int panic);

  // ---- A panic on another node (SGMgrPanic.C)
  // Node `node` reports that the file system panicked there (message 8):
  // the unmount printed, every other mounting node told (message 29), the
  // node unmounted as a panicked one (its log replayed, its tokens given
  // up).  248 from a node not in `mounts`, 22 from this node itself, 12,
  // 666 (panicked here) when the unmount failed.
  [[nodiscard]] Errno sg_panic_report(NodeIncarnation node, const struct SgmPanicRec &rec);
  // Message 29 to every mounting node but `panicked`, and this node's own
  // count when it mounts; a refusal is printed, not retried.
  void notifyPanic(NodeAddr panicked, uint32_t nTokens, const struct dmSidTokVer *tokensP);

  // ---- Resignation (SGMgrResign.C): the role ends here for `reason` (0
  // after a quiesce, the panic error, or 253, 725, 19 at the last use of
  // a stripe group not kept): the state back to unknown, the cluster
  // manager told; a failure to tell it other than 212 stops the daemon.
  void sg_resign_mgr(Errno reason);
  // The cluster manager `sender` moves the role away (message 27): the
  // quiesce begins, and the resignation follows once every operation
  // level has drained.  231 away from the manager, 666 panicked, 248 from
  // a node that is not the cluster manager or failed, 22 for a file
  // system of another cluster.
  [[nodiscard]] Errno sg_quiesce(NodeIncarnation sender);
  // This node serves no tokens for the file system any more: the use of
  // the stripe group its service held is given back.
  void stoppedTmServing();

  // ---- ACL garbage collection (AclGC.C): starts the collector thread
  // unless one runs; 2 without an ACL data file open here.
  [[nodiscard]] Errno garbageCollectAcl();
  // ---- Restore control (SGMgrRestore.C): the request's change of the
  // restore state, the descriptor written and sent when it is made: 197
  // for a file system that is not clean, 198 restore not enabled, 199 a
  // disable while started, 56 a request the state does not allow, 22 no
  // request bit.
  [[nodiscard]] Errno start_end_restore(const struct kova_rcontrol *rcP);
  // ---- The move of a log file out of an inode (message 14), run by the
  // file layer through moveMetaInodeP inside a level-2 operation: 2 when
  // no log file has the inode; "not supported" in a program without the
  // file layer.
  [[nodiscard]] Errno move_meta_inode(int32_t oldIno, int status);
  static Errno (*moveMetaInodeP)(StripeGroup *sgP, int32_t oldIno, int status);
  // The allocation manager's free-space figures for a joining node; set
  // by the daemon (none: the answer carries zero figures).
  static Errno (*allocStatsP)(StripeGroup *sgP, struct allocStatCounters *countersP);
  // The online check's routing table for a join, set by the daemon's
  // allocation-message service (none: no table is ever installed).
  // Parts: the installed table's parts copied into partsP (at most room,
  // 22 for more), their count in *nP (0 without a table); mountListMutex
  // held, under which the table changes with allocMsgDestGen.  Join: the
  // table of a join's answer installed on the joining node (one whose
  // parts name another checking node than mgr, or more than the node can
  // watch, 22), the one installed before replaced and the reporting
  // begun from it where the file system is open; clientMutex held.
  static Errno (*allocMsgDestPartsP)(StripeGroup *sgP, SGMountFsPart *partsP, uint32_t room, uint32_t *nP);
  static Errno (*allocMsgDestJoinP)(StripeGroup *sgP, NodeAddr mgr, uint32_t n, const SGMountFsPart *partsP);
  // Set by the library that makes the online check's table and queue
  // (none: nothing ever installs them).  End: the reporting of the stripe
  // group ended on this node (its open lock and clientMutex taken, so
  // neither held).  Free: the table and the queue freed, with nothing
  // left to watch them (the manager data's cleanup).
  static void (*allocMsgsEndP)(StripeGroup *sgP);
  static void (*allocMsgsFreeP)(SGMgrData *mgrP);
  static void aclGarbageCollectorThread(void *sgArgP);
  void endAclGarbageCollection();

  // ---- The log list (SGMgrLogs.C); manager mutex held.  Built from the
  // descriptor's log data, every record in state unknown: 0 or 12.
  [[nodiscard]] Errno init_log_list();
  // The record of a group (groupNum >= 0) or of the free file at a
  // descriptor item (groupNum -1); with create a missing one is appended
  // (null when it cannot be allocated).
  struct SGLogInfo *findLogInfo(int groupNum, int index, bool create);
  struct SGLogInfo *logList() const;
  void freeLogList();
  // False while the status is unknown or any group is available.
  bool allLogsInUse();
  // Each record on the dump output.
  void dumpLogList();
  // A log group for requester (NodeIncarnation() for none: one more
  // group made available for later, groupNumOutP null): the group it
  // already uses, else an available healthy group, else one formed of
  // free log files in distinct failure groups; the manager's own group is
  // assigned first, and new files are made only for other nodes.  0, 224
  // when none can be had, 12, or the descriptor write's error.
  [[nodiscard]] Errno getLogGroup(NodeIncarnation requester, int *groupNumOutP, RepDiskAddr *daP);
  // At unmount: the groups and files requester uses become available
  // (clean, or a single file) or wait for replay; true when one waits.
  bool releaseLog(NodeIncarnation requester, bool clean);
  // After a failed mount: the group given to requester is available again.
  void releaseLog(int groupNum, NodeIncarnation requester);
  // Every file of a group becomes a free available file (the caller
  // writes the descriptor).
  void dissolveLogGroup(struct SGLogInfo *groupP);
  // The group has a reachable replica and its replicas lie in distinct
  // failure groups (or in all of them); both maps are filled.
  bool logGroupIsOk(int groupNum, class Bitmap *fgMapP, class Bitmap *diskMapP);

  // ---- Log maintenance on request (SGMgrLogs.C); each takes the manager
  // mutex itself (remove_logs only descMutex) and runs as a manager
  // operation.  A spare log file for requester's group (SpareMayCreate,
  // SpareMayBeUnavailable) in place of oldDA (invalid: one to add): the
  // one it holds already, else a free one, else (SpareMayCreate) a new
  // one; 224 when there is none, 223 when oldDA left the group, 248 from
  // a node that failed or does not mount the file system.
  [[nodiscard]] Errno get_spare_log_file(NodeIncarnation requester, int groupNum, int flags, DiskAddr96 oldDA,
                                         DiskAddr96 *newDAP);
  // The spare requester holds becomes available again.
  void release_spare(NodeIncarnation requester, DiskAddr96 da);
  // One replica of requester's group added (oldDA invalid), replaced or
  // removed (newDA invalid): 0 also when already done, 22 for a group or
  // files that are not requester's.
  [[nodiscard]] Errno change_log_group(NodeIncarnation requester, int groupNum, DiskAddr96 oldDA, DiskAddr96 newDA);
  // The group dissolved into free files (isRecovery: every group whose
  // replay failed): 22 for a group requester neither uses nor recovers.
  [[nodiscard]] Errno dissolve_log_group(NodeIncarnation requester, int groupNum, int isRecovery);
  // The replicas of the available groups on recovering disks brought up
  // to date, as an exclusive level-2 operation.
  [[nodiscard]] Errno repair_unused_logs();
  // The items of logsOnDeletedDisks or logsFailedRecovery dropped from
  // the descriptor and the list (22 for another kind).
  [[nodiscard]] Errno remove_logs(int badLogType);
  // After a check made new logs: every item available, the manager's own
  // group assigned.
  [[nodiscard]] Errno redoLogList();
  // The record of the free log file whose inode is at da, or null.
  struct SGLogInfo *findLogInfoByInodeDA(DiskAddr96 da);

  // ---- Test operation and mount options (SGMgrClient.C)
  // A manager operation of priority level pri (0 to 8; exclusive below 3)
  // held for delay seconds.
  [[nodiscard]] Errno sg_test_op(int testId, int pri, int delay);
  // The next mount served reloads the mount options.
  Errno sg_resetEFOptions();

  // ---- Initialisation (SGMgrInit.C); manager mutex held inside an
  // exclusive manager operation.  The role from sgStateUnknown to
  // sgNeedsRecovery: descriptor read afresh (236 for a format needing a
  // newer manager), replicas repaired, disks looked at (666 when too many
  // failure groups are hit and not force), log list built.  0 at once when
  // already initialised; a failure panics the file system, leaves
  // sgRecoveryFailed, and later calls answer 225.
  [[nodiscard]] Errno sg_mgr_init(int cmdHandle, int force, int requestFlags);
  // The cluster manager appoints no manager: the users of the file system
  // here are told and it is panicked (not for its own deletion or rename);
  // the manager becomes -2.
  void no_mgr(int unused, NodeAddr lastMgr, Errno err);
  // This node lost its quorum: a manager elsewhere becomes -2.
  void handleQuorumLoss();
  // A parallel check on the manager: an exclusive operation of level 2,
  // the role initialised with force and recovered; 16 for an offline
  // check while nodes mount.  The operation stays counted until pfsckEnd.
  // *recoveryErrP 225 (the result 0) when an offline check's replay left
  // groups failed, or an online check's recovery failed.
  // A read-only offline check (readOnly) skips the disk availability
  // test and writes nothing: logs that need recovery are left as they
  // are, and the check sees the disks as they stand.
  [[nodiscard]] Errno pfsckBegin(int cmdHandle, int readOnly, int online, Errno *recoveryErrP);
  void pfsckEnd(int keepStatus);
  // An offline check holds the file system (or no longer does): the
  // manager refuses mounts meanwhile, and the stripe group's offline-check
  // flag tells the layers below that structure errors are the check's to
  // report and repair.
  void setOfflineFsckActive(bool on);

  // ---- Log replay (SGMgrRecovery.C), manager mutex not held: one group
  // of a replay.  0 with the group available (replayed or clean); a
  // failure marks it failed (0) or, with the work's panicOnFailure, back
  // to unknown with the file system panicked (666).
  [[nodiscard]] Errno recoverLog(class LogRecoveryWork *workP, struct SGLogInfo *liP);
  // The recovery of the file system from sgNeedsRecovery, manager mutex
  // held inside an exclusive manager operation: the groups whose state is
  // unknown replayed, this node on the mount list with its own log group,
  // the file system opened here for recovery; then, for an offline check,
  // its fileset and deletion steps to sgRecovered, else the asynchronous
  // stage started (sgRecovering2 until it ends).  An error leaves
  // sgRecoveryFailed with the first error in recoveryErr; an offline
  // check's error after this node joined the mount list is answered 0.
  [[nodiscard]] Errno doRecovery(int cmdHandle, int isOfflineFsck, int isRestoreFS);
  // recoveryErr and recoveryErrStep set unless an earlier error is kept
  // (manager mutex held).
  void noteRecoveryErr(Errno err, RecoveryStep step);
  // The asynchronous stage's thread ("SG async recovery"): its request
  // freed, the stage run, its manager operation ended and its use of the
  // stripe group given back.
  static void AsyncRecoveryThread(void *reqArgP);
  // Passes of the stage, manager mutex held on entry and released on
  // return: another pass for each request made while one ran.
  void doAsyncRecovery(int cmdHandle, int isRestoreFS);

  // ---- Token servers (SGMgrTM.C)
  // The token server list the manager wants: the manager alone unless
  // several servers are wanted, else the designated manager nodes in
  // ascending node number (at most maxTokenServers), each kept in its slot
  // when it is this node or serves tokens (mount flag 8), -1 otherwise;
  // the manager alone when none is kept.  listP has room for 256.  The
  // number of entries.
  int makeTMServerList(NodeAddr *listP);
  // The file system's token domain over the n servers of listP (n 0: the
  // manager's own list, on the manager while at most one node mounts or
  // a takeover runs): 0 at once when a usable domain exists, 666 when
  // panicked here, 231 without a list away from the manager.
  [[nodiscard]] Errno createTokenDomains(int n, const NodeAddr *listP);

  // ---- Several token servers (SGMgrTMServe.C)
  // Token service moved to the n servers of listP (-1 slots kept): the
  // nodes left out lose mount flag 8, then phases 0, 4 (6 with force), 2
  // (7 with force; after a 12 of some node, 6 and 5) and 1 here and on
  // every mounting node.  Manager mutex held inside an exclusive
  // operation; the first failing phase ends it, nothing unblocked.
  [[nodiscard]] Errno sg_migrate_tm(int n, const NodeAddr *listP, bool force);
  // The debug command's move of token service to listP (n below 1: the
  // manager's own list) as an exclusive level-2 operation; a list that
  // names a node twice or a node that does not mount the file system is
  // refused (22), 231 away from the manager, 666 panicked.  A migration
  // that fails panics the file system.
  [[nodiscard]] Errno migrateTM(int n, const NodeAddr *listP);
  // The token-server adjustment exception: whether several servers are
  // wanted worked out again when the configuration changed, the
  // designated manager nodes not yet serving asked (message 34, without
  // the manager mutex), then token service moved to the manager's list
  // (or to the manager alone when one server is wanted).  A failed
  // migration panics the file system.
  void adjustServeTM();
  // On a node asked to serve by manager `mgr` (message 34): the file
  // system opened for management, and while this node serves one use of
  // it held.  231 when `mgr` is not the manager this node knows, or the
  // open's error.
  [[nodiscard]] Errno sg_serve_tm(NodeIncarnation mgr);

  // ---- Recovery after node failures (SGMgrNodeFailure.C)
  // The phase-3 step of a node failure on the manager: a takeover still
  // due finished, then the fence, the token phases and the replay of the
  // failed nodes' logs.  0 away from the manager; a failure panics the
  // file system.
  [[nodiscard]] Errno sg_node_failure_recovery();
  // Manager mutex held inside an exclusive manager operation: the failed
  // nodes dropped from the mount lists, the token traffic blocked and the
  // failed servers' tokens moved, the failed nodes fenced (or the safe
  // delay waited), their logs replayed, then the tokens unblocked.  A
  // failure leaves sgRecoveryFailed and panics the file system.
  [[nodiscard]] Errno doLogAndTMRecovery();

  // ---- Token phases of a recovery (SGMgrTMRecovery.C), manager mutex held
  // Phase 0 with the failed nodes (the cluster's and those that panicked,
  // into failedP, room for 4096) and, when servers went, the new server
  // list (a takeover: the manager's own list; else the servers left, or
  // the manager alone), then the migrate and transfer phases (forced with
  // force).  The first failing phase's error; nothing unblocked then.
  [[nodiscard]] Errno BlockAndXferTM(NodeAddr *failedP, int *countP, bool force);
  // Phases 6 and 5: the transfer that needs the least memory.
  [[nodiscard]] Errno MinTransferTM();
  // Phase 1 with the failed nodes: their tokens purged, traffic resumed.
  [[nodiscard]] Errno UnBlockTM(const NodeAddr *failedP, int n);
  // One phase here, then on every other mounting node (phase 4: only the
  // nodes of the cluster's own list).  A refusal from a node that did not
  // fail panics the file system (666), except 12 in phase 2.
  [[nodiscard]] Errno bcastExeTMPhase(int phase, int n, const NodeAddr *failedP, int m, const NodeAddr *listP);

  // The SAN export switched on at every mounting node but this one and
  // the requester, then here (onOff 0: nothing, never switched off
  // here); a live node's refusal panics the file system, 666.
  [[nodiscard]] Errno bcastFluxarExport(int onOff, NodeAddr requester);
  // The number of mounting nodes, this one included, where the SAN
  // service is active for the file system; 79 when the query failed other
  // than by failed nodes.
  [[nodiscard]] Errno bcastQueryFluxarActive(int *countP);

  // The nodes that mount the file system (this one only with
  // includeSelf): 231 unless this node is the manager or the file system
  // panicked here, 12 when they do not fit.
  [[nodiscard]] Errno getMountDests(NodeAddr *destsP, int room, int *countP, bool includeSelf);
  // Those of them that the cluster configuration does not know as nodes
  // of this cluster.
  [[nodiscard]] Errno getRemoteMountDests(NodeAddr *destsP, int room, int *countP);

  // The manager state on the debug output.
  void dump();

  // ---- Fields (guards: mgr = mgrMutex, client = clientMutex)
  StripeGroup *sgP;
  StripeGroupDesc *descP;
  NodeAddr mgrAddr;  // client
  int32_t mgrSeq;    // client
  ThMutex mgrMutex;
  ThCond mgrCond;
  SGStatus status;
  Errno recoveryErr;
  RecoveryStep recoveryErrStep;  // where recoveryErr was met
  int32_t mgrTakeover;
  int32_t mgrRestricted;
  int32_t asyncRecoveryNeeded;
  int32_t asyncRecoveryInProgress;
  int32_t onetimeRecoveryDone;
  int32_t quotasStarted;
  LLMigrateRange llMigrRangeToRecover;
  int32_t initialLogRecoveryCompleted;
  int32_t mgrOperationInProgress;
  int32_t logFileAssignmentInProgress;
  int32_t nOpsPendingTotal;
  int32_t nOpsPending[9];
  int32_t nOpsBlockedTotal;
  int32_t quiesceLevel;
  Fsck *fsckP;
  ThMutex fsckMutex;
  ThCond fsckCond;
  int32_t fsckUseCount;
  uint32_t fsckState;
  // A ready check whose removal waits for its uses to come back: no new
  // use is handed out meanwhile, or a stream of them could keep the
  // removal waiting.
  int32_t fsckRemoving;
  int32_t offlineFsckActive;
  void *logListP;
  int32_t logListChangeCount;
  void *allocMsgQueuesP;
  // Reports and flushes using the queue now: its tear-down clears the
  // pointer and waits for them before it frees the queue.
  int32_t allocMsgQueueUses;
  int32_t allocMsgsNodeFailed;
  // The report of what this node's cached files hold in memory, due
  // after a join installed a new routing table on a node that may have
  // missed the check's start (AllocMsgQueues::reportAfterJoin): 0 none,
  // 1 due, 2 being made.  Atomic: it is taken and made outside the
  // client mutex, as the report asks the manager.
  int32_t allocMsgJoinReport;
  int32_t quotacheckRunning;
  int32_t quotacheckWhileMounted;
  defragData *defragDataP;
  int32_t defragRegistered;
  sanRepairData *sanRepairDataP;
  int32_t sanRepairRegistered;
  int32_t resetEFOptions;
  FIDUDiskAddr **fiduDiskAddrListP;
  int32_t fiduDiskAddrCount;
  int32_t fiduRegistered;
  int32_t fiduAnyDisk;
  ThMutex fiduMutex;
  ThCond fiduCond;
  int32_t fiduRefUseCount;
  NodeArray unfenced;
  int32_t FenceDone;
  int32_t aclGarbageCollectInProgress;
  ThMutex aclMutex;
  int32_t mgrRecoveryReported;
  NodeArray mounts;
  int32_t oldestDaemonVersion;
  ThMutex mountListMutex;
  NodeArray panics;
  int32_t mountCount;
  int32_t multiTMWanted;
  int32_t multiTMCfgChange;
  ThMutex clientMutex;
  ThCond clientCond;
  int32_t mgrChangeCount;
  int32_t querySGMgrInProgress;
  int32_t didSGMgrBeginUse;
  uint32_t mountFlags;
  int32_t logGroupNum;
  RepDiskAddr logGroupDA;
  DiskAddr96 spareLogFileDA;
  TokenClass *tokenDomain;
  void *allocMsgDestP;
  // The node the installed table names as the checking node (its
  // NodeAddr value; all ones without a table), read without a lock by
  // the node-failure handling, which may not take the open lock.
  uint32_t allocMsgCheckNode;
  // Raised, under mountListMutex, with every change of allocMsgDestP: a
  // join answer built with an older table is built again before its node
  // is recorded, so that a node that mounts while an online check starts
  // or ends a pass either is told by the check's broadcast or has the
  // table in its answer.
  uint32_t allocMsgDestGen;
  void *dmDispP;
  ThMutex dispMutex;
  // DMAPI's copy of the disposition table (a dmDisp), made with every
  // entry empty on first need; nullptr when there is no memory for it.
  // The caller holds dispMutex.
  void *dispTableLocked();
  char dmAttrName[8];
  int32_t dmAttrEnabled;
  // Raised under dispMutex with every change of this node's copy of the
  // table (dmDispChanges) and of the return-on-destroy setting
  // (dmAttrChanges); what they were when this node last asked to join is
  // kept beside them.  A join answer is built before the manager records
  // the node, so a push that arrives before the answer is installed is
  // newer than the answer's copy, which then does not replace it.
  uint32_t dmDispChanges;
  uint32_t dmAttrChanges;
  uint32_t dmDispChangesAtJoin;
  uint32_t dmAttrChangesAtJoin;
  // A join under way to manager dmJoinMgr (under dispMutex, from the
  // request until the file system's id is known here).  A push names the
  // file system by its id, which a first mount learns only from the
  // answer's descriptor: a push that comes before then is held here, one
  // per id (first mounts of other file systems of the same manager may be
  // under way too), and the one of this file system's id replaces the
  // answer's older table once the id is known.
  struct DmEarlyDisp
  {
    DiskUID id;
    int32_t held;
    char table[384];  // a dmDisp
  };
  static const int DmEarlyDispSlots = 4;
  int32_t dmJoinInFlight;
  NodeAddr dmJoinMgr;
  DmEarlyDisp dmEarlyDisp[DmEarlyDispSlots];
  uint32_t dmEarlyDispNext;  // the slot taken next when all are held
  // Holds a push of file system `id`'s table (dispMutex held).
  void holdEarlyDisp(const DiskUID &id, const void *tableP);
  bool holdsEarlyDisp() const;
  // With the join's outcome (the id known when `joined`): a held push of
  // this file system's table becomes this node's copy; nothing is held
  // after.
  void endJoinDisp(bool joined);
  int32_t fluxarExportDone;
  int32_t tmServing;
  // The descriptor's six state fields as last exported as an event.
  int32_t lastExportedState[6];

 private:
  [[nodiscard]] Errno applyTakeoverReplies(const NodeAddr *destsP, const QxcReply *repliesP, int n);
  // The recovered manager told to the cluster manager once (manager mutex
  // held, released around the report).
  void reportRecovered();
  [[nodiscard]] Errno fenceFailedNodes();
  void safeRecoveryDelay();
  bool markFailedLogs(bool *fenceP);
  void dropFailedMounts();
  [[nodiscard]] Errno replayAndUnblock(bool replay, const NodeAddr *failedP, int nFailed, int *reasonP);
  [[nodiscard]] Errno sendExeTMPhase(int phase, int n, const NodeAddr *failedP, int m, const NodeAddr *listP);
  int survivingServers(NodeAddr *listP);
  [[nodiscard]] Errno checkServerList(int n, const NodeAddr *listP);
  void askToServe(const NodeAddr *candP, int n);
  // After node's mount (manager mutex held): enough real mounts for
  // several servers, and none wanted yet or node a designated manager
  // node that does not serve: the adjustment is raised.
  void wantMoreTokenServers(NodeAddr node);
  bool adjustOnce(const NodeAddr *askedP, int nAsked, NodeAddr *candP, int *nCandP);
  // With `refuseDuringCheck`, 46 while an offline check holds the manager.
  [[nodiscard]] Errno setupForRun(int cmdHandle, bool refuseDuringCheck = false, int recoveryArg = 0);
  // Initialisation steps and its failure exit (SGMgrInit.C).
  [[nodiscard]] Errno mgrInitSteps(int cmdHandle, int force, int requestFlags, int *failedP, Errno *errsP);
  [[nodiscard]] Errno mgrInitDesc(int cmdHandle, int requestFlags, int *resultP, bool *readFailedP);
  Errno mgrInitFailed(int cmdHandle, Errno err, bool readFailed);
  [[nodiscard]] Errno replayOneLog(class LogRecoveryWork *workP, int groupNum, const RepDiskAddr &addr);
  // Steps of the recovery (SGMgrRecovery.C).
  [[nodiscard]] Errno replayUnknownLogs(int isOfflineFsck, bool *failedP, Errno *failErrP);
  [[nodiscard]] Errno refreshAfterOpen();
  [[nodiscard]] Errno recoverForOfflineCheck(int cmdHandle);
  [[nodiscard]] Errno startAsyncRecovery(int cmdHandle, int isRestoreFS);
  [[nodiscard]] Errno asyncRecoveryPass(int cmdHandle, int isRestoreFS, bool onetime, bool *quotaFailedP);
  // Log assignment steps (SGMgrLogs.C), manager mutex and descMutex held.
  [[nodiscard]] Errno newLogFile(int diskIndex);
  [[nodiscard]] Errno addLogFile(bool allowNew, class Bitmap *candP, struct SGLogInfo **outPP, bool *descDirtyP);
  void revertForming();
  [[nodiscard]] Errno assignLogGroupOnce(const NodeIncarnation &requester, bool forSelf, int *groupNumOutP,
                                         RepDiskAddr *daP, class Bitmap **fgMapPP, class Bitmap **candPP,
                                         bool *dirtyP);
  // Log maintenance steps (SGMgrLogs.C), manager mutex and descMutex
  // held: the disks a spare for groupNum may lie on (223 when oldDA is no
  // longer in the group); a group change applied and written; the items
  // of a remove_logs kind dropped and written.  Without the mutexes: one
  // replica of an unused group brought up to date.
  [[nodiscard]] Errno spareCandidates(int groupNum, int flags, DiskAddr96 oldDA, class Bitmap **candPP);
  [[nodiscard]] Errno applyLogGroupChange(NodeIncarnation requester, int groupNum, DiskAddr96 oldDA,
                                          DiskAddr96 newDA);
  [[nodiscard]] Errno dropLogItems(int badLogType);
  [[nodiscard]] Errno repairReplicaOfUnusedLog(int groupNum, DiskAddr96 replica);
  // The panicked / not-manager test of the admission: 666, 231 or 0.
  Errno mgrStateErr() const;
};

// A use of the file system of `uid`, waiting while this node's mount
// requests that started before are in flight.
[[nodiscard]] Errno SGMountRPCWait(StripeGroup **sgPP, const DiskUID &uid);
// Waits, on a node whose join of the stripe group is in flight, until
// the join has set up its token domain or the file system panicked.
void SGMountTokenWait(StripeGroup *sgP);
// Waits while this node's join of the stripe group is in flight (its
// answer, which replaces the online check's routing table, not yet
// installed), unless the file system panicked.
void SGMountJoinWait(StripeGroup *sgP);
// Wakes the threads waiting there (a recovery made progress).
void SGMountRPCWakeWaiters();
// The join bookkeeping of one stripe group: Begin is false, after waiting
// for it, when another join of it was in flight; else this join is marked
// in flight until End.  Init makes the mutex (the service's registration
// calls it; tests without the service call it themselves).
void SGMountRPCInit();
bool SGMountRPCBegin(SGMgrData *mgrP);
void SGMountRPCEnd(SGMgrData *mgrP);
// The threads waiting there, for a join or for the joins in flight.
int SGMountRPCWaiters();

// Request flags of a join.
const uint32_t SgMountReadOnly = 0x1;
const uint32_t SgMountRestricted = 0x2;
const uint32_t SgMountWantsLog = 0x4;
const uint32_t SgMountProper = 0x8;
const uint32_t SgMountRestore = 0x10;
const uint32_t SgMountNoMgrInit = 0x20;
// The flags of a join for an open of purpose `what` (OpenFSForWhat).
uint32_t sgMountRequestFlags(int what, int wantsLog);
// Whether node is among the n entries of arrayP.
int isNodeInArray(NodeAddr node, const NodeAddr *arrayP, int n);
class TokenClass;
struct RpcContext;
// One token phase on this node's domain of the file system (ctxP: the
// manager's message, null on the manager); phase 0 runs the recovery hook
// script first.  22 without a domain.
[[nodiscard]] Errno ExecuteTMRecPhase(RpcContext *ctxP, StripeGroup *sgP, TokenClass *tcP, int phase, int n,
                                      const NodeAddr *failedP, int m, const NodeAddr *listP);
// The recovery hook script (SGRecoveryHook.C) with the file system's
// name, the phase and the numbers of the nodes known to its cluster: 0
// also when there is none to run, 12, or why it could not be started.
[[nodiscard]] Errno CallSGRecoveryHookScript(StripeGroup *sgP, int phase, const NodeAddr *nodesP, int n);
// Room of a token server list.
const int MaxTokenServerList = 256;
// Mount flag word bits in `mounts`: a mount proper, read-only,
// restricted, and a node that serves tokens.
const int MountedProper = 0x1;
const int MountedReadOnly = 0x2;
const int MountedRestricted = 0x4;
const int MountedBits = MountedProper | MountedReadOnly | MountedRestricted;
const int MountServesTokens = 0x8;

// Whether this daemon runs the token manager: with other nodes
// (multiNode) in a cluster that is not a single node's (whose daemon
// starts none).
bool tokensInUse();
// The file system's token domain over the n servers of listP, into
// *domainPP: null and 0 while no tokens are in use, else the domain made
// or revived, or 12 when none could be.
[[nodiscard]] Errno CreateTMDomain(StripeGroup *sgP, int n, const NodeAddr *listP, TokenClass **domainPP);
// The manager's token domain taken down when it stops managing: its server
// tokens dropped and the servers told to purge this node's holdings.
void DeleteTMDomain(SGMgrData *mgrP);

// Merges a received descriptor image into the stripe group's descriptor
// (descMutex held): a newer configVersion is applied, an equal or older
// one ignored; a node without a descriptor takes it whole.
// ---- The join through a manager on another node (SGMgrJoin.C)
// A remote cluster's access line (bxcommon checkAuth) for a mount: 13
// unless read-only or the line begins with "rw"; the root squash text
// (",rootSquash=..." from the line's fourth character on, or "") into
// squashP.
[[nodiscard]] Errno sgAuthAccess(const char *line, bool readOnly, char *squashP, size_t room);
// The mount options sent to requester: the cached ones, a remote
// cluster's root squash text, ",mountPoint=" and the mount point.
[[nodiscard]] Errno sgMountOptionsFor(SGMgrData *mgrP, int cmdHandle, NodeAddr requester, uint32_t flags,
                                      char *outP, size_t room);
// The manager's answer to a join request into *bufPP (malloc, *sizeP
// bytes; the caller frees it), with the online check's routing table as
// it was at change count *destGenP.
[[nodiscard]] Errno sgMountReply(SGMgrData *mgrP, struct RpcContext *rctxP, uint32_t flags, int groupNum,
                                 const RepDiskAddr &da, const char *optionsP, char **bufPP, uint32_t *sizeP,
                                 uint32_t *destGenP);
// Message 1 on the manager.
[[nodiscard]] Errno handleSGMountMsg(struct RpcContext *rctxP, char *dataP);
// The join request to the manager on another node: 0 with the answer in
// *rP (the caller frees it), else the manager's error (233 when it failed).
[[nodiscard]] Errno sgMountAsk(StripeGroup *sgP, NodeAddr mgr, uint32_t flags, struct QxcReply *rP);
// Checks and installs the answer of manager mgr (clientMutex held): the
// online check's routing table, the log group, the lock mask, figures,
// options, descriptor; the token servers into serversP (room for 256).
[[nodiscard]] Errno sgMountInstall(StripeGroup *sgP, NodeAddr mgr, struct QxcReply &r, uint32_t flags, int what,
                                   int wantsLog,
                                   int msgDest, int *statsDeliveredP, struct allocStatCounters *statsP,
                                   int *groupNumP, RepDiskAddr *daP, int *nServersP, NodeAddr *serversP);

[[nodiscard]] Errno sgdesc_update(StripeGroup *sgP, char *bufP, int len, int *consumedP);

// Tells the cluster manager that this node gives up managing the file
// system (newMgrNeeded: a successor must be appointed): 0, or 212 without
// a cluster manager or when the file system is left without one.
[[nodiscard]] Errno resignSGMgr(StripeGroup *sgP, Errno reason, int newMgrNeeded);

// Learns the file system's manager from the cluster manager (which
// appoints one when there is none) into the manager data's mgrAddr and
// mgrSeq (`flag` set: the appointed node finds the stripe group by name);
// asks again when the cluster manager fails meanwhile.  212 without a
// cluster manager.
[[nodiscard]] Errno querySGMgr(StripeGroup *sgP, int flag);

// The manager tells the cluster manager that it completed its takeover of
// the file system (type 6), or the file system's new id (type 7): the
// cluster manager's answer; 46 while none is known, 22 from a node that
// is not the recorded manager.  (With DMAPI off the dispositions of the
// answer are empty.)
[[nodiscard]] Errno recoveredSgmgr(StripeGroup *sgP);
[[nodiscard]] Errno updateSgId(StripeGroup *sgP);

// The manager's descriptor: written with its configuration version raised
// (231 away from the manager; 666 after panicking on a write error), sent
// to the other mounting nodes with the update flags committed after, and
// both with the state change event.
[[nodiscard]] Errno writeStripeGroupDesc(StripeGroup *sgP);
[[nodiscard]] Errno bcast_desc_update(StripeGroup *sgP, int flags);
[[nodiscard]] Errno writeSGDescAndBcast(StripeGroup *sgP, int flags);
// After a change of the log assignment: the descriptor written and, when
// some mounting node is older than the descriptor's newer form, sent to
// the mounting nodes in the older one (666 after panicking when one of
// them refuses it).
[[nodiscard]] Errno writeSGDescAndBcastLogdata(StripeGroup *sgP);
// After disk changes: with flag 0x2 the logs no node uses are repaired
// first (their error returned), then every other mounting node moves its
// log off disks that may no longer hold it (message 24).  The error of
// the first node that failed to, else 0; a refusal panics nothing.
[[nodiscard]] Errno migrateLogs(StripeGroup *sgP, int flags);
// After a layout change, on the manager: this node's copy of an
// allocation map rebuilt (inode 1 the block maps of the pools, AllPoolsId
// for all; 2 the inode map), then every other mounting node told to do
// the same (message 17): 666 panicked before or after a failed
// broadcast, 231 away from the manager, 46 not mounted here.
[[nodiscard]] Errno reinitAllocMaps(StripeGroup *sgP, int64_t inodeNum, const SGPoolIdList *pools);
// After disks were added: the NSD definitions of the disks being added
// sent to the mounting nodes of other clusters (message 19).
[[nodiscard]] Errno bcastAddedNsdInfoToRemotes(StripeGroup *sgP);
// Every mounting node, this one last, waits for its replicated writes
// and flushes its new inodes by wrapping its log (message 20).
[[nodiscard]] Errno bcastWaitForReplicatedWritesAndFlushNewInodes(StripeGroup *sgP);
// One request of the manager's service (service 2) and how it is served.
struct SgmRequest
{
  // The service on the manager's node: the manager's own (2) unless a
  // layer sends its requests to the manager through this loop.
  int service = 2;
  int msgType = -1;
  // The record after the file system's uid (withUid), or the whole data.
  const void *recP = nullptr;
  int recLen = 0;
  bool withUid = true;
  // Flags of sgm_rpc_start.
  int rpcFlags = 0;
  // The manager on this node: called with this node's incarnation and
  // ctxP instead of a message (null: a message to this node as well).
  Errno (*localP)(SGMgrData *mgrP, NodeIncarnation self, void *ctxP) = nullptr;
  // Called before every pass with its number from 0 (null: nothing).
  void (*passP)(void *ctxP, int pass) = nullptr;
  void *ctxP = nullptr;
  // The reply's data: exactly replyLen bytes, copied to replyP.
  void *replyP = nullptr;
  int replyLen = 0;
};
// One send of req to the manager `mgr` on another node: 0, 233 when the
// node failed, 22 for a reply of another length (*answeredP set: the
// manager answered), else the error it answered.
[[nodiscard]] Errno sgmSendToMgr(StripeGroup *sgP, NodeAddr mgr, const SgmRequest &req, bool *answeredP);
// The common request loop: the manager found (sgm_rpc_start with the
// previous pass's error, which waits for a new manager after 215, 231,
// 233, 323 and 666 and ends the loop with any other), then called here
// or sent the request, until a pass succeeds.  *changeCountP (or null):
// the manager query count of the last pass.
[[nodiscard]] Errno sgmRequestLoop(StripeGroup *sgP, const SgmRequest &req, int32_t *changeCountP);
// Sends request `msgType` of the manager's service (the file system's uid,
// then `extraLen` bytes) to the manager, finding it again after it failed
// or moved, until it is answered: 0 on success, else the error that ended
// the search.  With `localP`, a manager on this node is called directly
// with the same bytes.
[[nodiscard]] Errno sgmRequestToMgr(StripeGroup *sgP, int msgType, const void *extraP, int extraLen,
                                    Errno (*localP)(SGMgrData *, const void *extraP));
// The records of a node's requests to its manager (after the file
// system's uid): the test operation (type 0), a spare log file (type 3),
// a change of the log group (type 5), the dissolution of the log group
// (type 6: the group's number alone) and a disk failure (type 7: the
// head, then that many disk indexes).  Words travel in the sender's byte
// order, disk addresses as they are.
struct SgmTestOpRecord
{
  int32_t testId;
  int32_t priority;
  int32_t delay;
};
static_assert(sizeof(SgmTestOpRecord) == 12);
static_assert(offsetof(SgmTestOpRecord, priority) == 4 && offsetof(SgmTestOpRecord, delay) == 8);

struct SgmSpareRecord
{
  int32_t logGroupNum;
  int32_t flags;
  DiskAddr96 oldDA;
};
static_assert(sizeof(SgmSpareRecord) == 20);
static_assert(offsetof(SgmSpareRecord, flags) == 4 && offsetof(SgmSpareRecord, oldDA) == 8);

struct SgmLogGroupChangeRecord
{
  int32_t logGroupNum;
  DiskAddr96 oldDA;
  DiskAddr96 newDA;
};
static_assert(sizeof(SgmLogGroupChangeRecord) == 28);
static_assert(offsetof(SgmLogGroupChangeRecord, oldDA) == 4 && offsetof(SgmLogGroupChangeRecord, newDA) == 16);

struct SgmDiskFailHead
{
  int32_t suspend;  // nonzero: the disks are suspended rather than down
  int32_t count;    // the disk indexes that follow, each an int32_t
};
static_assert(sizeof(SgmDiskFailHead) == 8);
static_assert(offsetof(SgmDiskFailHead, count) == 4);
// Requests of a node to its manager (SGMgrClient.C): the log requests and
// the disk failure report of SGMgrRequests.h, a test operation, and the
// reload of the mount options at the manager's next mount.
[[nodiscard]] Errno SGGetSpareLogFile(StripeGroup *sgP, int flags, DiskAddr96 addr, DiskAddr96 *outP);
[[nodiscard]] Errno SGReleaseSpareLogFile(StripeGroup *sgP, DiskAddr96 da);
[[nodiscard]] Errno SGChangeLogGroup(StripeGroup *sgP, DiskAddr96 oldDA, DiskAddr96 newDA);
[[nodiscard]] Errno SGDissolveLogGroup(StripeGroup *sgP, int lgn, int isRecovery);
[[nodiscard]] Errno SGDiskFailed(StripeGroup *sgP, int n, const int *indices, const Errno *rcs);
[[nodiscard]] Errno SGTestOp(StripeGroup *sgP, int pri, int delay);
[[nodiscard]] Errno SGResetEFOptions(StripeGroup *sgP);
// The daemon's side of the control command's "resetefoptions": argv[2]
// the device ("/dev/" left off), its stripe group made when absent; 19 for
// no name, a lookup's error printed to the command client.
[[nodiscard]] Errno invalidateEFOptions(int client, int argc, char **argv);
// The table of those requests that the stripe group's calls go through.
struct SGMgrRequestCalls sgMgrClientRequests();
// Disk failure policy ("panicondiskfail"): any failed disk panics the
// file system (1), or only metadata disks count (2).
const int PanicOnAnyDisk = 1;
const int PanicOnMetadataOnly = 2;
// The failure groups hit by the n listed disks and by the disks already
// unavailable (disks not in use aside; data-only disks not counted under
// PanicOnMetadataOnly); -1 without memory.
int failureGroupsHit(const StripeGroupDesc &d, const int *listP, int n, int panicSetting);
// The metadata replication that a failure must leave (the descriptor's
// allowed maximum, else the replicas of inode 0).
int metadataReplicationOf(const StripeGroupDesc &d);
// Asks the manager to grow the inode file to `nInodes`: 1 without asking
// when the file system is at its maximum or too old to grow.
[[nodiscard]] Errno checkAndAddInodes(StripeGroup *sgP, long long nInodes);
// Asks the manager to move the recovery log file at inodeNum to another
// inode (message 14; this node's own manager moves it itself): 2 when no
// log file is there.  The manager's answer, found again while it changes.
[[nodiscard]] Errno moveMetaInode(StripeGroup *sgP, int32_t inodeNum, int status);
// A restore program's request (message 15): 22 unless the flags hold only
// known request bits, at least one; a start opens the file system here
// for the restore first (its error ends the request).  The manager's
// answer, found again while it changes.
[[nodiscard]] Errno restoreFS(StripeGroup *sgP, const struct kova_rcontrol *rcP);
// Asks the manager to collect the ACL data file's unreferenced records.
[[nodiscard]] Errno SGGarbageCollectAcl(StripeGroup *sgP);
// This node acts as the manager: initialises the role once (225 when its
// recovery failed).
[[nodiscard]] Errno SGMgrInit(StripeGroup *sgP, int arg1, unsigned arg2);

// Why the file system has no manager, on the command's terminal (a
// negative handle: the console).
void printRemoteErr(StripeGroup *sgP, int cmdHandle, NodeAddr lastMgr, Errno err);

// The manager's stripe group exceptions (SGMgrExceptions.C), registered
// at daemon start: the forced unmount after a panic and the quiesce stops.
void SGMgrExceptionsInit();
// The local clean-up of a panic: the file system's disks closed, the
// allocation waiters woken, the manager role given up with the panic
// code; the NFS cluster's pre-unmount script (SGPanicExit) run first when
// enabled.
void handleLocalSGPanic(StripeGroup *sgP);
void SGPanicExit();
void handleForceUnmount(StripeGroup *sgP);
void handleQuiesceMakelog(StripeGroup *sgP);
void handleQuiesceQuota(StripeGroup *sgP);
void handleQuiesceResign(StripeGroup *sgP);
// The panic's propagation (SGMgrPanic.C).  A panicked node's report to
// its manager (message 8) with its data-management tokens: 0 once the
// manager has handled it, else why not (212, 248, 668 and the like).
[[nodiscard]] Errno SGPanicLocal(StripeGroup *sgP, int nTokens, const struct dmSidTokVer *tokensP);
// The last step of a local panic: the report sent, with the
// data-management tokens that lost rights, when a manager is known and the
// file system has an id; a refusal is printed.  Whether a manager took
// it.
bool reportLocalPanic(StripeGroup *sgP, uint32_t nTokens, const struct dmSidTokVer *tokensP);
// The receiver of message 29: this node's copies of the rights the node
// gave up dropped, the panic counted against the node, the remote-failure
// exception raised; 22 for a record that does not hold what it claims or
// names no node, 231 from a node other than the known manager, 12 without
// memory for the tokens.  Replies itself on success.
[[nodiscard]] Errno handlePanicNotify(struct RpcContext *rctxP, const char *dataP, uint32_t len);
// A panic of `node` counted here (a file whose metanode it was elects
// another) and sgExceptionRemoteFailure raised.
void notePanicOfNode(StripeGroup *sgP, NodeAddr node);
// The handler of sgExceptionRemoteFailure, after a node failed or
// panicked.
void handleNodeFailureOrPanic(StripeGroup *sgP);
// What the handler runs of the data-shipping runs of a file system
// mounted here (StripeGroup::dsNodeFailureOrPanic, installed by the
// file system layer; unset, nothing).
extern void (*dsNodeFailureOrPanicHookP)(StripeGroup *sgP);
// The parallel inode traversal of a file system, set by the file system
// layer: its share of a node failure (on every node that runs one: a
// failed worker's ranges handed out again, or, on a worker, the master's
// failure ending it), and the end of one on a panic here.  Unset, none
// runs.
extern void (*pitNodeFailureHookP)(StripeGroup *sgP);
extern void (*pitPanicHookP)(StripeGroup *sgP);
// Data management's share of a file system going from this node, set by
// the DMAPI layer: every access right this node's sessions hold on the
// file system given up and its waiting events failed.  At a forced
// unmount the nodes that keep copies of the rights are told at once; at a
// panic the tokens that lost rights and the nodes keeping copies are
// handed back for the report to the manager, which tells the others, and
// the nodes are told directly when no manager takes the report.  Both: 0,
// or 12 without memory, on which the caller stops the daemon (rights left
// held would keep the file system's locks for good).  Unset, nothing is
// held.
extern Errno (*dmUnmountCleanupHookP)(StripeGroup *sgP);
extern Errno (*dmPanicCleanupHookP)(StripeGroup *sgP, struct SgmPanicTokens *outP);
extern void (*dmPanicTellCopiesHookP)(StripeGroup *sgP, const struct SgmPanicTokens &t);
// Every node told of `panicked`'s panic drops its copies of the rights of
// the listed tokens of `panicked`'s sessions on the file system.
extern void (*dmPanicDropCopiesHookP)(NodeAddr panicked, const DiskUID &fsId, uint32_t nTokens,
                                      const struct dmSidTokVer *tokensP);
// The kernel's side; tests replace it.  `kxClearMountInfo` of the file
// system.
struct SGMgrKernelCalls
{
  int (*clearMountInfo)(StripeGroup *sgP);
};
extern SGMgrKernelCalls sgMgrKernel;

// A non-exclusive manager operation of a file system, the manager mutex
// taken and released around the admission and the end.
[[nodiscard]] Errno sgMgrOpStart(StripeGroup *sgP, int priorityLevel);
void sgMgrOpEnd(StripeGroup *sgP, int priorityLevel);

// Service 17 with its seven types, once (StripeGroupCfg::init).
void registerSanExportService();
// The handlers of service 17's types 0 to 2 (the lease query, unlock and
// flush between a file's metanode and the other holders of its token),
// which the file layer owns; a program without it answers "not
// supported".
void setSanHolderHandlers(QxcMsgHandler query, QxcMsgHandler unlock, QxcMsgHandler flush);
// What StripeGroup::isFluxarActive answers besides the SAN controller's
// use: 0, or 1 where a test sets it (qx/stripe/sanMdcConfig.h).
extern int fluxarActiveAnswer;

#endif
