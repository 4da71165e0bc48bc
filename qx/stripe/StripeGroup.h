// StripeGroup: the daemon's object for one file system: its names and home
// cluster, its descriptor, the Disk objects of its disks, the objects that
// exist while it is open or mounted here, its use count, panic and
// exception state, mount options, I/O suspension and the rediscovery of
// local disk access.  It lives in the shared segment, where the module
// reads it too, so every pointer to a shared object is a 4-byte stored
// word (SXPtr) and the layout is the same in both builds; only the daemon
// builds the operations (StripeGroup.C, the replicated I/O in
// StripeGroupIO.C).
//
// Lock order: allocMgrMutex before descMutex, descMutex before a disk's
// scheduler mutex, never the reverse.  The use count and its per-thread tracking belong to the stripe
// group table's mutex.
#ifndef QX_STRIPE_STRIPEGROUP_H
#define QX_STRIPE_STRIPEGROUP_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/TickTime.h"
#include "qx/disk/DiskIOParms.h"
#include "qx/disk/NsdAccess.h"
#include "qx/pagemgr/PerfMonEntry.h"
#include "qx/stripe/BxpmonFSStats.h"
#include "qx/stripe/LLLockSync.h"
#include "qx/stripe/SGMgrRequests.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

#ifndef KOVA_KERNEL
#include "qx/stripe/SGServices.h"
#endif

class Buffer;
class ClusterConfiguration;
class KernelOperation;
struct FileUID;
class Disk;
class TokenClass;
class DirLayout;
class FileSystem;
class LogFile;
class AllocManager;
class SGAllocSet;
class PitManager;
class ErrorDetails;
class QuotaMgr;
// What a node failure tells the quota manager of a file system (the
// quota layer puts it in at daemon start; null: nothing).
extern void (*quotaNodeFailureHookP)(QuotaMgr *mgrP);
// The file system check's part in a node failure: the parallel check
// takes back a failed client's steps, a client whose manager failed gives
// up (set by the check's classInit).
extern void (*fsckNodeFailureHookP)(class StripeGroup *sgP);
class QuotaClient;
class PendingVfsMount;
class PolicyPelix;
class SGDescCache;
class SGPoolIdList;
class ParsedDiskDescEntryList;
class FileAllocator;
struct SGChfsChange;
struct allocStatCounters;
class OpenFile;
class fsDiskAddr;
class SGMgrData;
struct dmDisp;
struct sanMdcConfig;
struct cxiXmem_t;
struct KDioTransfer;

// Codes of the stripe group's I/O.
const Errno E_NOT_DONE = 209;        // a write request not performed yet
const Errno E_NO_REPLICA = 218;      // no usable replica (too many disks unavailable)
const Errno E_DATA_LOST = 226;       // no replica of the data is left
const Errno E_SG_MOUNT_LOST = 668;   // unmounted after loss of membership

// Caller flags of the replicated I/O.
enum : int
{
  RIO_ERROR_PATH = 0x01,   // never on replicated I/O
  RIO_REP_WRITE = 0x02,    // a write sent as message type 26
  RIO_BENCH = 0x04,        // benchmark I/O
  RIO_WRITE_BEHIND = 0x08, // a write made behind (qx/disk/DiskFlush.h): a file's inode record
  RIO_WRITE_FRESH = 0x80,  // a fresh write (qx/disk/DiskFlush.h): a directory's block at new space
  RIO_WRITE_OVERWRITE = 0x100,  // an overwrite (qx/disk/DiskFlush.h): file data rewritten in place
  RIO_WRITE_LOG_BEHIND = 0x200, // a log buffer made behind (qx/disk/DiskFlush.h)
};

// I/O kinds of the counting and of suspendIO / resumeIO.
enum : uint32_t
{
  SG_IO_LOG_TAIL = 0x08,   // suspendIO: advance the log tail first
  SG_IO_NORMAL = 0x10,
  SG_IO_BENCH = 0x20,
};

// Pending descriptor changes (descUpdateFlags).
const uint32_t SG_DESC_UPDATE_PENDING = 0x1;


// A routine that checks data just read: 0, or the error that refuses it.
typedef Errno (*SGCheckRoutine)(char *dataP, void *argP);

// The kernel module's side of the stripe group; tests replace it.
struct SGKernelCalls
{
  // `kxInvalidateVolatileOSNodes`: drops the module's cached nodes of the
  // stripe group selected by the mask bits.
  int (*invalidateVolatileOSNodes)(StripeGroup *sgP, int mask);
  // `kxInvalidateSnapshot`: drops the module's mount of a snapshot.
  int (*invalidateSnapshot)(StripeGroup *sgP, int mountId);
};

// Masks of the module's cached nodes of a stripe group.
enum : int
{
  SG_INVAL_SNAP_LATEST = 0x200000,    // the latest-snapshot directory
  SG_INVAL_SNAPLINK = 0x400000,       // the snapshot link directory
  SG_INVAL_SNAPLINK_NAME = 0x800000,  // its name
  SG_INVAL_SNAPLINK_LIST = 0x1000000, // the snapshots it lists
  SG_INVAL_SNAPLINK_ALL = 0x2000000,  // the link in every directory
};

// A copy of a snapshot record for callers (the name is the record's own).
struct SGSnapInfo
{
  int32_t snapStatus;
  int32_t snapId;
  RepDiskAddr snapInodeDA;
  int32_t snapMountId;
  uint8_t resIdSnapId[8];  // as stored
  DiskUID resIdStripeId;   // as stored
  const char *snapDirNameP;
  uint8_t snapTime[8];     // as stored
  int32_t snapXAttrFileInode;
  int32_t snapUserQFInode;
  int32_t snapGroupQFInode;
  int32_t snapFilesetQFInode;
  int32_t snapExec;
};

// Snapshot ids: the low 16 bits are the local id (1 to 65535).
typedef int32_t SGSnapId;
inline int snapLocalId(SGSnapId id)
{
  return id & 0xFFFF;
}

const int SG_MAX_NODES = 4096;
const int SG_N_EXCEPTIONS = 11;
const int SG_N_RUN_REQUESTERS = 29;
const int SG_N_FS_OP_COUNTERS = 24;

// The use count of a stripe group split by the thread that holds it: 288
// counters by thread name, then 20 services x 36 message types for message
// handlers.  Counters wrap on overflow.
class TrackSGUseCount
{
 public:
  static const int nThreadNames = 288;
  static const int nServices = 20;
  static const int nMsgTypes = 36;
  static const int nCounters = nThreadNames + nServices * nMsgTypes;
  int16_t counts[nCounters];

  void init();
  // For the calling thread's name.
  void add(int16_t amount);
  void add2th(int threadName, int16_t amount);
  int getThCount(int threadName) const;
  void dump() const;
  // The counter of a thread name; a handler name with a service or message
  // type outside the table is a fatal error.
  static int slotOf(int threadName);
};
static_assert(sizeof(TrackSGUseCount) == 2016);

class StripeGroup
{
 public:
  // ---- Names and identity
  SXPtr<char> nameP;
  SXPtr<char> localDevNameP;
  SXPtr<char> fullNameP;
  DiskUID sgUid;
  int32_t localSGId;
  uint32_t devId[2];  // low word, high word
  int32_t mountId;

  // ---- The descriptor
  ThMutex descMutex;
  ThCond descUpdateCond;
  StripeGroupDesc sgDesc;
  int32_t nDiskStatusChanges;
  int32_t nDiskSuspensions;
  uint32_t descUpdateFlags;
  ThMutex sgDescCacheMutex;
  SXPtr<SGDescCache> sgDescCacheListP;

  // ---- Cluster
  SXPtr<ClusterConfiguration> homeClusterP;
  NodeAddr myAddr;
  IpAddr myIpAddr;
  SXPtr<DirLayout> dirLayoutP;

  // ---- Mount
  SXPtr<char> mountOptionsP;
  SXPtr<char> mountPointP;
  SXPtr<PendingVfsMount> pendingVfsMountP;
  int32_t mountRpcPending;
  int32_t dmapiEnabled;
  int32_t fluxarEnabled;
  int32_t FluxarExport;
  int32_t nDmAccessRights;
  SXPtr<FileSystem> fsP;
  SXPtr<LogFile> logFileP;

  // ---- The file system manager's data of this file system, built and
  // freed with the object by the manager library when the program has one
  // (it sets the two calls before main); null otherwise.
  SGMgrData *sgMgrDataP;
  // This node's copy of the DMAPI disposition table of the file system
  // (in the segment, made on first need) and the mutex that guards it, so
  // that the module finds the session of an event it raises without
  // asking the daemon: both set and cleared by the manager data.
  SXPtr<dmDisp> dmDispTableP;
  SXPtr<ThMutex> dmDispMutexP;
  static SGMgrData *(*mgrDataCreateP)(StripeGroup *sgP);
  static void (*mgrDataDestroyP)(SGMgrData *mgrP);
  static void (*mgrDataDumpP)(SGMgrData *mgrP);
  // Releases the manager-role state when the object returns to its closed
  // state (SGMgrData::cleanup).
  static void (*mgrDataCleanupP)(SGMgrData *mgrP);
  // The manager data names this node as the file system's manager (false
  // without manager data).
  bool managedHere() const;
  // The manager data's list of the nodes that mount the file system, this
  // node left out unless includeSelf (SGMgrData::getMountDests); null in a
  // program without manager data.
  static Errno (*mgrMountDestsP)(SGMgrData *mgrP, NodeAddr *destsP, int room, int *countP, bool includeSelf);
  // This node joins the file system through its manager for an open of
  // purpose `what` (OpenFSForWhat), with a recovery log when wantsLog:
  // 0 when joined, 55 when another thread's join ran meanwhile (the open
  // decides again); *statsDeliveredP 1 when the manager sent free-space
  // figures into *statsP.  And this node leaves it, giving its recovery
  // log group up with giveUpLog: 0 also when the manager is gone or
  // changing.  Built by the manager library (SGMgrMount.C).
  [[nodiscard]] Errno SGMount(int what, int wantsLog, int *statsDeliveredP, allocStatCounters *statsP, int msgDest);
  [[nodiscard]] Errno SGUmount(int giveUpLog);
  // Asks the file system manager to grow the inode file to hold nInodes
  // (-1: by its own measure), checkAndAddInodes: 0 when it grew or may
  // have, else why not (1: it cannot grow); null in a program without the
  // manager library.
  static Errno (*addInodesP)(StripeGroup *sgP, long long nInodes);
  // The two halves of the file system's close that the last use runs
  // (`PVXCloseFSPrepare`, `PVXCloseFSFinish`), set before main by the file
  // system layer that builds `fsP`; unset, there is nothing to close.
  static Errno (*closeFSPrepareP)(StripeGroup *sgP);
  static Errno (*closeFSFinishP)(StripeGroup *sgP);
  // Run by a close that steps aside for a new use after its first half,
  // before it yields (holding a use, without the table's mutex): what that
  // half gave up and the still open file system needs is taken up again.
  static void (*closeFSResumeP)(StripeGroup *sgP);
  // The recovery log's release after them (`PVXCloseLog`), given the
  // first half's error; set with them.
  static Errno (*closeLogP)(StripeGroup *sgP, Errno closeErr);

  // ---- Allocation
  ThMutex allocMgrMutex;
  ThCond allocMgrCond;
  // The pools of idle file allocators (FileAllocPool.C), under
  // fileAllocPoolMutex; the lists are daemon heap objects the module never
  // follows.
  ThMutex fileAllocPoolMutex;
  FileAllocator *metaAllocFreeListP;
  int32_t metaAllocInUse, metaAllocMaxInUse, metaAllocFree, metaAllocMaxFree;
  int32_t metaAllocAcquired, metaAllocCreated, metaAllocDeleted, metaAllocReset;
  FileAllocator *dataAllocFreeListP;
  int32_t dataAllocInUse, dataAllocMaxInUse, dataAllocFree, dataAllocMaxFree;
  int32_t dataAllocAcquired, dataAllocCreated, dataAllocDeleted, dataAllocReset, dataAllocReused;
  int32_t restripeAllocCreates, restripeAllocResets, restripeAllocDeletes, restripeAllocNoDisk;
  SXPtr<AllocManager> allocManagerP;
  SXPtr<SGAllocSet> allocSetP;
  // The allocation set's free figures for statfs, which the module reads
  // here (the set itself is the daemon's): free data space in subblocks
  // and the free inodes the inode maps counted, as last summed; written
  // under the set's class mutex, read without it.
  int64_t statFreeDataSubblocks;
  int64_t statFreeInodes;
  // The net inodes this node's inode allocation freed (+1) and took (-1)
  // since the file system's inode allocation server was made, as the
  // server counts them; and 1 while the mounted file system has its inode
  // allocation map, without which statfs counts no free inodes.  Both
  // written by the daemon and read by the module atomically.
  int32_t statLocalInodeActivity;
  int32_t statInodeMgr;
  // Set to 1 by the module's statfs: the file system was asked for its
  // figures.
  int32_t statfsAsked;
  void statfsCalled(int32_t value) { __atomic_store_n(&statfsAsked, value, __ATOMIC_RELAXED); }
  // The same per pool slot, for the pool statistics of the file-control
  // command: the manager's free data subblocks, this node's change of
  // them since, the free metadata subblocks and their change.
  static const int kStatPools = 8;
  int64_t statPoolFree[kStatPools][4];
  // The parallel inode traversal running on this node (none: null), and
  // the mutex that guards the pointer and the object's holds.  Lock
  // order: pitMutex before the traversal's own mutex.  The calls are the
  // traversal's (qx/fs/pit/StripeGroupPit.C).
  SXPtr<PitManager> pitP;
  ThMutex pitMutex;
  // 0 with a new traversal object (one hold) in *pitPP, 16 when one
  // exists, 12 without memory.  An error of the object's set-up is its
  // recorded error, not this result.
  [[nodiscard]] Errno pitCreate(int cmdSock, NodeAddr master, HiResTime time, const SGPoolIdList &repairPools,
                                const SGPoolIdList &deletePools, int pitWhat, int userWhat, int priority,
                                int maxNodesWorking, ErrorDetails *totErrorsP, PitManager **pitPP,
                                uint32_t filesetId);
  // The current traversal with one more hold, or null.
  PitManager *pitAcquire();
  // Drops one hold; the last one takes the object out and destroys it.
  void pitRelease(PitManager *pitP);
  // Before each inode of a traversal's step: 666 once panicked here, 2
  // without a traversal, else its error (0: go on).
  [[nodiscard]] Errno pitContinue();
  SXPtr<QuotaMgr> quMgrP;
  SXPtr<QuotaClient> quClientP;
  // The user, group and fileset quota files of the active file system
  // once quotas are on; 0 (and -1, the descriptor's "none") names none.
  int32_t quotaInodeNums[3];
  bool isActiveQuotaFile(int32_t inodeNum) const
  {
    for (int32_t q : quotaInodeNums)
      if (q > 0 && q == inodeNum)
        return true;
    return false;
  }
  // File creations that had to steal another file's place in the
  // open-file cache since the token server last changed this node's share.
  int32_t nStealCreates = 0;

  // ---- Disks, by index (the index of the disk's record in sgDesc)
  SXPtr<Disk> diskPP[MAX_DISKS_PER_SG];

  // ---- Use, clean-up, panic and exceptions
  int32_t useCount;
  int32_t nVfsUsers;
  // Set from the last use's end until the object is closed, also while a
  // new use has interrupted the close (lookups that wait for a clean-up
  // wait for the interrupting use and the close after it).
  int32_t cleanupInProgress;
  int32_t finalCleanupInProgress;
  // Set only while a closing thread works through the close: clear again
  // once a new use made it step aside.
  int32_t closeRunning;
  int32_t keepObject;
  int32_t panicked;
  int32_t panicReason;
  int32_t panicMsgPrinted;
  int32_t needsExceptionProcessing[SG_N_EXCEPTIONS];
  int32_t runningExceptionProcessing[SG_N_EXCEPTIONS];
  int32_t deallocErrors[3];
  int32_t panicCountByNode[SG_MAX_NODES];
  int32_t nFreeSpaceDiskChanges;

  // ---- State flags and mount options
  int32_t beingFormatted;
  int32_t formatted;
  int32_t beingRenamed;
  int32_t sgOpen;
  int32_t mountedHere;
  int32_t mountedRO;
  int32_t noAtime;
  int32_t treeQuotas;
  int32_t newVfsUserCount;
  ThMutex vfsUserMutex;
  ThCond vfsUserCond;
  int32_t vfsUserTransition;
  int32_t fsckRecoveryRunning;
  int32_t offlineFsckRunning;  // an offline file system check holds it
  ThCond openSnapFileCond;
  int32_t quiesceAllOps;
  int32_t nQuiesceUsers;
  int32_t quiesceExternal;
  // A quiesce that met this node's mount on its way into the module, which
  // the module did not know yet: the mount closes the module's gate as it
  // enters, unless a resume came first (both under kernelGateMutex).
  int32_t quiesceAtModuleEntry;

  // ---- Replicated I/O in progress and its suspension
  int32_t sgNormalIOCount;
  int32_t sgBenchmarkIOCount;
  uint32_t ioSuspendFlags;
  ThMutex ioSuspendMutex;
  ThCond ioSuspendCond;

  // ---- Snapshot directory
  uint32_t snapDirFileId[4];  // inode, generation, snapshot
  int32_t nextSnapMountId;
  int32_t snapDirLatestId;
  int32_t snapDirLatestMountId;
  int32_t nfsSync;
  int32_t aclEnabled;
  int32_t xattrEnabled;
  int32_t approxMtime;
  HiResTime createTime;

  // ---- Mount, open and command serialisation
  ThMutex mountMutex;
  ThCond quotaClientInitCond;
  int32_t mountInProgress;
  // Orders the module's quiesces and resumes against a mount's entry into
  // the module; held for no wait but the module's own.
  ThMutex kernelGateMutex;
  ThMutex openSGMutex;
  ThMutex llMetadataMutex;
  ThSXLock openCloseLock;
  ThMutex cmdConflictMutex;
  ThCond cmdConflictCond;
  int32_t executingPgmsCounts[SG_N_RUN_REQUESTERS];

  // ---- Time estimates and statistics
  double estMaxDiskThroughput;
  double estFullBlockReadTime;
  double estFullBlockWriteTime;
  // The five items of the performance table that the module advances in
  // place (null when the open could not get one); registered by openSG.
  SXPtr<MBPerfMonEntry> pmonBytesRead, pmonBytesWritten, pmonBytesCache;
  SXPtr<MBPerfMonEntry> pmonReads, pmonWrites;
  int32_t fsOpCounters[SG_N_FS_OP_COUNTERS];
  TrackSGUseCount useCountTrack;
  SXPtr<int32_t> fcvP;
  int32_t llLockMask;
  // The manager's arbitration between node recovery and range locks on
  // metadata files.
  LLLockSync llLockSync;
  int32_t nOpenFilesCreated;
  int32_t openFileCacheCharge;
  int32_t fenceIncomplete;
  SXPtr<char> exclBufP;
  SXPtr<char *> exclDisksPP;
  int32_t nExclDisks;
  int32_t useNsdServer;
  int32_t rootSquash;
  uint32_t rootSquashUid, rootSquashGid;
  int32_t policyFileVersion;
  SXPtr<PolicyPelix> policyP;
  // Frees the policy engine when the object returns to its closed state
  // or goes (set by the placement policy layer before main; null: none).
  static void (*policyDropP)(StripeGroup *sgP);
  // Forgets what the file layer noted of the group's unflushed writes
  // when the object goes (set by that layer at its first note).
  static void (*unflushedDropP)(const StripeGroup *sgP);
  SXPtr<sanMdcConfig> sanMdcConfigP;
  ThMutex sanSGDataMutex;

  // ---- Rediscovery of local disk access
  TickTime lastLclAccessDiscovery;
  ThMutex discoveryMutex;
  int32_t rediscoveryRunning;
  int32_t rediscoveryForced;

  // ---- Read by subsystems that are not built yet: the token domain (null
  // while there is none) and a full block in sectors for the disks' time
  // estimates.
  SXPtr<TokenClass> tokenDomainP;
  int32_t fullBlockSectors;

#ifndef KOVA_KERNEL
  // Constructed in place; an allocation failure sets *errP to 12 and the
  // object stays consistent (null names): the caller destroys it.
  StripeGroup(const char *name, ClusterConfiguration *ccP, Errno *errP);
  ~StripeGroup();
  StripeGroup(const StripeGroup &) = delete;
  StripeGroup &operator=(const StripeGroup &) = delete;
  // Shared segment memory (null when there is none).
  static void *operator new(size_t n) noexcept;
  static void *operator new(size_t, void *where) noexcept { return where; }
  static void operator delete(void *p);

  // ---- Names
  const char *getName() const { return nameP.get() != nullptr ? nameP.get() : ""; }
  // For messages: the local device name when stored, else the full name
  // for a file system of a remote cluster, else the name.
  const char *getFullName() const;

  // ---- Storage pools, as the placement policy counts them
  int getNSGPoolItems() const { return sgDesc.getNSGPoolItems(); }

  // ---- Disks
  int getDiskIndex(const char *diskName) const;
  // Whether the mount options exclude the disk (a leading "/dev/" aside).
  bool isDiskExcluded(const char *diskName) const;
  // Makes sure the Disk object of descriptor slot diskIndex exists and,
  // unless the availability is Unavailable, is open: 0, or the error of a
  // new object (destroyed again); nothing is made while the stripe group
  // is not open.
  [[nodiscard]] Errno makeDisk(const char *devNameHint, const char *driverType, int sectorSize, int diskIndex,
                               int msgDest, int availability);
  // Adds the disks of a parsed list to the descriptor (free slots first)
  // and makes, opens, sizes and prepares their Disk objects in parallel.
  // *sectorSizeP: the sector size of the disks already known (negative:
  // none), set to the one chosen.  adding: the disks join an existing file
  // system (BeingFormatted) rather than a new one (InUse); checkNotInUse
  // refuses a disk that holds a valid disk descriptor.  Messages go to
  // msgDest.  Any failure leaves the descriptor's slots free again and no
  // Disk made.
  [[nodiscard]] Errno makeDisks(int msgDest, ParsedDiskDescEntryList *listP, int *sectorSizeP, int adding,
                                int checkNotInUse);
  [[nodiscard]] Errno setDiskName(int diskIndex, const char *diskName);
  Disk *getDisk(int diskIndex) const
  {
    return diskIndex >= 0 && diskIndex < MAX_DISKS_PER_SG ? diskPP[diskIndex].get() : nullptr;
  }
  // The disk's availability in the descriptor; OK without a record.
  int32_t getDiskAvailability(int diskIndex) const
  {
    const SGDiskData *d = sgDesc.getDiskData(diskIndex + 1);
    return d == nullptr ? DiskAvailable : d->availability;
  }
  // The replica of a two-replica address to read first.
  int getDiskIndexForRead(const RepDiskAddr &rda) const;
  // Bytes of a pseudo-indirect block: an indirect block's header and the
  // inode's address area, rounded up to a multiple of 4.
  int getPseudoIndirectBlockSize() const
  {
    return (sgDesc.diskAddrSize * sgDesc.getDiskAddrsPerInode() + 47) / 4 * 4;
  }

  // ---- Time estimates
  double getEstimatedMaxDiskThroughput();
  void updateFullBlockIOTimeEstimates(double *readSecP, double *writeSecP);

  // ---- Use counts; the caller holds the stripe group table's mutex
  void incrUseCount();
  void decrUseCount();
  void xferUseCountMutex(int threadName);
  void xferUseCount(int threadName);
  int getThUseCount(int threadName);

  // ---- Uses and the clean-up after the last one (SGUse.C).  BeginUse and
  // EndUse take the table's mutex; endUseInternal is called with it held
  // (and may release and retake it inside).  cleanup returns the object to
  // its closed state.
  void BeginUse();
  void EndUse();
  void endUseInternal();
  // The close and clean-up that the end of the last use runs, run by the
  // holder of one use, which keeps it: for a command that needs the file
  // system closed here and finds it open without a mount (a close that
  // met the use stepped aside, and no end of another use is the last
  // while the command's lasts).  The caller has set up nothing else on
  // the object yet (no manager operation, no permission to run; it caches
  // the options again).  The other uses are given `wait` to end.  True
  // once closed and cleaned up; false when other uses remain or begin
  // meanwhile (the close steps aside for them as for any), it is mounted
  // here, or it is not open.
  [[nodiscard]] bool closeAsLastUse(HiResTime wait);
  // Waits, at most `wait`, until no close runs here any more: one that
  // met the caller's use steps aside at its next step.
  void waitForRunningClose(HiResTime wait);
  // Whether `err` from manager `mgr` is this node refusing (231) while it
  // closes the file system: a close that the caller's own use interrupted
  // and that serves again once it has stepped aside.
  bool refusedByOwnClose(NodeAddr mgr, Errno err) const
  {
    return err == E_NOT_MANAGER && mgr == myAddr && (cleanupInProgress != 0 || finalCleanupInProgress != 0);
  }
  // Waits until no thread closes the file system here.  The caller holds
  // a use of it, so a close that runs steps aside at its next step (and
  // says so on the table's condition).
  void waitForCloseToStepAside();
  [[nodiscard]] bool runClosePasses(bool *preparedP);
  [[nodiscard]] bool resumeInterruptedClose(bool prepared);
  void cleanup();
  // Whether a thread is closing the file system on this node now (not
  // merely marked for it by a close that a new use interrupted).
  bool closeIsRunning() const { return closeRunning != 0 || finalCleanupInProgress != 0; }
  // `raiseException` with the table's mutex held; SGRaiseException takes it.
  void raiseException(int exc);
  // Stores the local device name (the "ldev" mount option) without a
  // leading "/dev/": 0 or 12.
  [[nodiscard]] Errno setLocalName(const char *name);

  // ---- Opening on this node (SGOpen.C).  openSG: 0 at once when open;
  // flags OpenSGReadDesc, OpenSGNoFailReport, OpenSGListUnavailable
  // (SGOpen.h).
  [[nodiscard]] Errno openSG(int msgDest, int flags);
  // Creates and opens, at most eight at a time, the Disk objects of the
  // disks in use that have none; *nFailedP: the opens that failed.  0, 12
  // or 666.
  [[nodiscard]] Errno openSGDisks(int *nFailedP, int msgDest);
  static void DoDiskInit(void *arg);
  // Reports every disk in use whose device is not open: 0, 12 or 666.
  [[nodiscard]] Errno markOfflineDisksUnavailable();
  // The five performance items of an opened file system, and their
  // release at its clean-up (only those it got).
  void addPerfMonItems();
  void deletePerfMonItems();
  void zeroPerfMonItems();
  [[nodiscard]] Errno cacheMountOptions(int msgDest, int skipMountPointCheck, int reload);
  [[nodiscard]] Errno setMountPoint(const char *path);
  // Applies a comma-separated option list to the mount flags (atime,
  // mtime, nfssync, acl, xattr; with allowRootSquash, for the configured
  // options of a file system of a remote cluster, "rootSquash=uid:gid").
  // Items that do not appear leave their flags alone.
  void scanMountOptions(const char *optionsP, unsigned allowRootSquash);
  // "uid:gid" (decimal; the low 32 bits kept): squashing enabled with
  // those ids.  A value without ':' or with a half that is not a number
  // leaves root squashing as it was and is logged.
  void parseRootSquashOptions(char *valueP);
  // The pending mount's dump line in display(); set by the file layer.
  static void (*pendingMountDumpP)(const PendingVfsMount *pmP);
  // Rereads the excluded-disk file (a missing file: no exclusions).
  [[nodiscard]] Errno cacheExclDiskList(int msgDest);
  void dropExclDiskList();
  // The quorum read seeded with the "disks=" disks of the mount options.
  [[nodiscard]] Errno readDesc(int readOption, int openFlags, int *resultP, int msgDest);

  // ---- Disk deletion and node failure (SGUse.C)
  // A node failed: a running quota check of the quota manager here
  // counts it (through quotaNodeFailureHookP), and a running file system
  // check (fsckNodeFailureHookP).
  void handleNodeFailurePhase1();
  // Formatted, open, mounted and with this node's recovery log.
  bool isMountableRW() const;
  // (SGDiskDelete.C) Destroys the recovery logs on disks leaving the file
  // system (force: this node's log is forced first).
  [[nodiscard]] Errno removeLogsFromDisks(int force);
  // Completes every disk removal the descriptor shows as begun; 0 and
  // nothing done unless mountable read/write here.
  [[nodiscard]] Errno completeDeleteDisks(int force);
  int getNUndeletedDisks() const;
  // Disks in use and available, counted under descMutex (the sync's
  // bound on the buffer cleaners).
  int numOfAvailableDisksInUse();
  // 217 when a disk of the file system (not one being removed) is
  // unavailable, else 0; under descMutex.
  [[nodiscard]] Errno checkDiskAvailability();
  // The whole state on the debug output (the dump command).
  void display() const;

  // ---- Quota-charged allocation (qx/fs/alloc/AllocQuota.C) and the pools
  // of file allocators (qx/fs/alloc/FileAllocPool.C).  Without a quota
  // client no quota call is made.  Lock order: fileAllocPoolMutex, then
  // descMutex (which guards the storage pools' lists).
  // Charges one inode to its owner's user, group and fileset: 0 (also when
  // the inode does not count), the quota error with nothing charged, 22
  // with nothing charged when the inode lies beyond the inode map.
  [[nodiscard]] Errno allocInodeQuota(int32_t inodeNum, int32_t snapId, uint32_t uid, uint32_t gid,
                                      uint32_t filesetId);
  // Frees the inode in the file system's inode map and returns its quota.
  // flags 4: an inode already free is accepted (0, nothing returned);
  // flags 8: keep the quota.
  [[nodiscard]] Errno deallocInode(int32_t inodeNum, int32_t snapId, int flags, FileSystem *fsP, uint32_t uid,
                                   uint32_t gid, uint32_t filesetId);
  // A block of nSubblocks for the open file through its allocator, charged
  // to the owner (not for a log file or a reserved file).
  [[nodiscard]] Errno allocBlock(OpenFile *ofP, FileAllocator *allocP, int strict, fsDiskAddr *daP, int nSubblocks,
                                 bool inMemory = false);
  // The allocation of new space taken in memory only logged before da is
  // stored into a block map (BaseAllocMap::commitNewSpace); the check of
  // the test builds that none of da is left so.
  [[nodiscard]] Errno commitNewSpace(const fsDiskAddr &da, bool force);
  bool holdsNewSpace();
  bool namesNewSpace(const fsDiskAddr &da);
  // Gives a block back to the allocation map and, unless flags bit 0 or a
  // reserved file, its quota.
  [[nodiscard]] Errno deallocBlock(const fsDiskAddr &da, OpenFile *ofP, int64_t lsn, int flags);
  // The quota part of deallocBlock alone, for space the map freed already.
  [[nodiscard]] Errno releaseBlockQuota(const fsDiskAddr &da, OpenFile *ofP, int flags);
  // An allocator of the pool and kind (isData: data, else metadata), from
  // the pools or new: null with *errP 28 for a pool that is not valid here.
  FileAllocator *getFileAllocator(int32_t poolId, int isData, int keepState, Errno *errP);
  void freeFileAllocator(FileAllocator *allocP);
  // A metadata allocator restricted to one disk; never pooled.
  FileAllocator *getRestrictedAllocator(int diskIndex, Errno *errP);
  // Deletes every idle allocator (no allocator may be in use).
  void freeFileAllocPools();
  void dumpFreeFileAllocators();
  // The allocator when it was not placed on its storage pool's list, else
  // null.
  FileAllocator *putFreeAllocatorToPool(FileAllocator *allocP);
  FileAllocator *getFreeAllocatorFromPool(int poolSlot, int isData);
  FileAllocator *getFreeAllocatorFromAnyPool(int firstSlot, int isData);
  FileAllocator *getFreeAllocatorListP(int poolSlot, int isData);
  // Whether the inode is an allocation summary file, and of which pool
  // (-1: none).
  bool isAllocSumFile(int32_t inodeNum) const;
  int32_t whichAllocSumFile(int32_t inodeNum) const;

  // ---- SAN export and panics
  [[nodiscard]] Errno setFluxarExport(int on);
  // The file system's SAN metadata controller (sanMdcConfig.h) made when
  // it has none: 0, 56 when it has one (callers take that as success), 12
  // without memory.
  [[nodiscard]] Errno startFluxarMdc();
  // The export switched on here and, through the manager, at every node
  // that mounts the file system: 48 for a format version too old for it.
  [[nodiscard]] Errno requestFluxarExport();
  // The manager's count of mounting nodes where the SAN service is active
  // for the file system (0 for a format version too old for it).
  [[nodiscard]] Errno queryFluxarActive(int *countP);
  // 1 while the file system's SAN controller holds a use of it: SAN
  // clients hold maps of its files through this node.
  int isFluxarActive();
  int getNodeFailurePlusSGPanicCount(NodeAddr addr);
  bool isPanicked() const { return panicked != 0; }
  // Structure errors are reported rather than asserted while it runs.
  bool isOfflineFsckRunning() const { return offlineFsckRunning != 0; }

  // ---- Reports to the file system manager and panics
  // A nonzero answer means the file system cannot go on: the caller
  // panics it with that error.
  [[nodiscard]] Errno SGDiskFailed(int count, const int *diskIndices, const Errno *errs)
  {
    return sgMgrRequests.diskFailed(this, count, diskIndices, errs);
  }
  // This node's recovery log and the manager (SGMgrRequests.h).
  [[nodiscard]] Errno SGGetSpareLogFile(int flags, DiskAddr96 oldAddr, DiskAddr96 *outP)
  {
    return sgMgrRequests.getSpareLogFile(this, flags, oldAddr, outP);
  }
  [[nodiscard]] Errno SGReleaseSpareLogFile(DiskAddr96 spare) { return sgMgrRequests.releaseSpareLogFile(this, spare); }
  [[nodiscard]] Errno SGChangeLogGroup(DiskAddr96 oldAddr, DiskAddr96 newAddr)
  {
    return sgMgrRequests.changeLogGroup(this, oldAddr, newAddr);
  }
  [[nodiscard]] Errno SGDissolveLogGroup(int logGroupNum, int isRecovery)
  {
    return sgMgrRequests.dissolveLogGroup(this, logGroupNum, isRecovery);
  }
  RepDiskAddr assignedLogGroupAddr() { return sgMgrRequests.logGroupAddr(this); }
  // Ends the file system's life on this node after an error it cannot
  // recover from; any thread but one holding the table's mutex may call it.
  void SGPanic(const char *file, int line, Errno err, int reason, int msg);

  // ---- Replicated I/O (StripeGroupIO.C)
  // Reads name the routine that verifies what a replica gave; only a read
  // into a data buffer ("data") may pass none: metadata is never taken
  // from a replica unchecked.
  [[nodiscard]] Errno readRepDA(const RepDiskAddr &rda, int nSectors, Buffer *bufP, int ioFlags,
                                SGCheckRoutine checkP, void *checkArgP);
  [[nodiscard]] Errno readRepDAExt(const RepDiskAddr &rda, int nSectors, Buffer *bufP, int ioFlags,
                                   int ioBufOffset, int tag32, int64_t tag64,
                                   SGCheckRoutine checkP, void *checkArgP);
  [[nodiscard]] Errno writeRepDA(const RepDiskAddr &rda, int nSectors, Buffer *bufP, int ioFlags);
  [[nodiscard]] Errno writeRepDAExt(const RepDiskAddr &rda, int nSectors, Buffer *bufP, int ioFlags,
                                    int ioBufOffset, int tag32, int64_t tag64);
  [[nodiscard]] Errno directioFSDA(const RepDiskAddr &rda, int nSectors, int isRead, int ioFlags,
                                   char *dataP, cxiXmem_t *xmemP, int tag32, int64_t tag64);
  [[nodiscard]] Errno doReplicatedRead(MBIOParms *ioP, int ioFlags, SGCheckRoutine checkP, void *checkArgP,
                                       int ioBufOffset);
  [[nodiscard]] Errno doReplicatedWrite(MBIOParms *ioP, int ioFlags, int ioBufOffset);
  [[nodiscard]] Errno readDA(DiskAddr96 da, int nSectors, Buffer *bufP, int ioFlags);
  [[nodiscard]] Errno writeDA(DiskAddr96 da, int nSectors, Buffer *bufP, int ioFlags);
  uint32_t getLatestFailureConfigVersion(const RepDiskAddr &rda);
  uint32_t getLatestFailureConfigVersionM(const RepDiskAddr &rda) const;
  void waitPendingSGDescChange(uint32_t mask);
  [[nodiscard]] Errno suspendIO(uint32_t flags);
  void resumeIO(uint32_t flags);
  void sgIOBegin(uint32_t ioType);
  void sgIOEnd(uint32_t ioType);
  void reDiscoverLocalAccessThread(unsigned force);
  static void reDiscoverLocalAccess(StripeGroup *sgP);
  // Whether the last pass lies more than retryLclAccessInterval seconds
  // back (or none ran); the disk scheduler asks before it starts a pass.
  bool lclAccessRetryDue();

  // The object's state, its use counts by thread and its descriptor on the
  // debug output.
  void dump();

  // ---- Exceptions (SGException.C): work a thread must do for the stripe
  // group outside the thread that found it, each kind on its own thread.
  // Raising marks the kind pending and starts its thread unless one runs;
  // the thread runs the kind's handler until it is no longer pending.  The
  // subsystem that owns a kind registers its handler and thread name at
  // start; a kind with no handler stays pending.
  typedef void (*ExceptionHandler)(StripeGroup *sgP);
  static void registerExceptionHandler(int exc, int threadName, ExceptionHandler handlerP);
  void SGRaiseException(int exc);
  // Waits until no exception thread of this stripe group runs.
  void waitExceptionsIdle();
  // `LogFile::advanceLogTail` of the stripe group's log, installed by the
  // log at start (suspendIO moves the tail first).
  static Errno (*logTailAdvancerP)(LogFile *lfP, int64_t lsn);
  // Handlers of the log's exceptions (qx/log).
  void handleLogAlmostFull();
  void handleLogBufferFull();
  // LogFile::migrate of this node's log when it writes one here, else 0;
  // the caller's use of the stripe group keeps the log open meanwhile.
  [[nodiscard]] Errno migrateLog();

  // ---- Allocation (qx/fs/alloc).  The allocation-data version: the sum
  // of the counters of disk and pool changes (diskDataVersion), disk status
  // changes and suspensions; read under descMutex unless descMutexHeld (the
  // caller holds it, or compares without it and repeats under it).
  int32_t getAllocDataVersion(int descMutexHeld);
  // A reference to the read-only descriptor copy of the current version
  // (SGDescCache.C): 0 with *copyPP set, or 12 (or the build's error) with
  // it null.  Takes descMutex, then sgDescCacheMutex.
  [[nodiscard]] Errno acquireSGCopy(SGDescCache **copyPP);
  // Drops one reference; the last frees the copy.
  void releaseSGCopy(SGDescCache *copyP);
  // The body of releaseSGCopy; sgDescCacheMutex held.
  void freeSGCopy(SGDescCache *copyP);
  // Every copy on the dump output.
  void displaySGCopies();
  // Makes every node that mounts the file system flush its deallocation
  // queues of the listed pools (SGAllocSetOps.C): 0, or 666 after
  // panicking the file system when memory runs out or a node answers
  // with anything but success, node failure or "not mounted" (46).
  [[nodiscard]] Errno flushDeallocQueues(const SGPoolIdList &pools);
  [[nodiscard]] Errno flushDeallocQueues(const SGPoolIdList &pools, NodeAddr *dests, int nDests,
                                         struct QxcReply *replies);

  // ---- Snapshot records and files (SGSnapshots.C).  Methods marked "held"
  // expect the caller to hold descMutex; the others take it.  Changes of
  // the table are written and broadcast before descMutex is released.
  static SGKernelCalls kernelCalls;
  SGSnapData *getSnapItemById(SGSnapId id);  // held
  int getSnapStatus(SGSnapId id);
  // A new record BeingAdded, its execution mark set for the command
  // that makes it (which clears it when done).
  [[nodiscard]] Errno addSnapItem(const char *name, SGSnapId *idP);
  [[nodiscard]] Errno delSnapItem(SGSnapId id, int keepRecord);
  [[nodiscard]] Errno getSnapItemViaIndex(int index, SGSnapInfo *infoP);
  [[nodiscard]] Errno getSnapIdViaIndex(int index, SGSnapId *idP, RepDiskAddr *daP);
  [[nodiscard]] Errno getSnapItemViaId(SGSnapId id, SGSnapInfo *infoP);
  // status -1, a null address, a null name and valSnapId -1 change nothing.
  [[nodiscard]] Errno setSnapItem(SGSnapId id, int status, const RepDiskAddr &inodeDA, const char *name,
                                  SGSnapId valSnapId);
  bool isBeingRestored(SGSnapId *idP);
  // Held; may release and retake descMutex.  *snapPP is refreshed: null
  // when the record went away or after waiting for another opener (11).
  [[nodiscard]] Errno openSnapshotFile(SGSnapData **snapPP);
  // lostP not null: a snapshot whose inode file is lost (226) is left
  // closed and the walk goes on; *lostP counts them, *lostIdP is the first.
  [[nodiscard]] Errno openSnapshotFiles(int *lostP = nullptr, SGSnapId *lostIdP = nullptr);
  // The file system's last close: every snapshot's inode file and fileset
  // metadata file closed, so that the next mount opens them afresh rather
  // than finding the old objects' cached blocks.  Not held.
  void closeSnapshotFiles();
  LLOpenFile *getSnapshotFileP(SGSnapId id, int open, Errno *errP);
  // Held, as openSnapshotFile; mode 2 also opens it for a snapshot being
  // emptied.
  [[nodiscard]] Errno openFilesetFile(int mode, SGSnapData **snapPP);
  // With open set, exactly one of a file and an error is given.
  LLOpenFile *getFilesetFileP(SGSnapId id, int open, Errno *errP);
  [[nodiscard]] Errno purgeFilesetFile(SGSnapId id);
  // Moves the fileset file of a snapshot being emptied into the older
  // snapshot prevId (-1: none) and destroys it.
  [[nodiscard]] Errno destroyFilesetFile(SGSnapId id, SGSnapId prevId);
  [[nodiscard]] Errno deleteSnapshotFile(SGSnapId id);
  bool isSnapshotDeleting(SGSnapId id);
  SGSnapId getPrevSnapshotId(SGSnapId id, int *beingDeletedP);
  SGSnapId getNextSnapshotId(SGSnapId id, int *beingDeletedP);
  void setSnapExec(SGSnapId id, int value);
  int getSnapXAttrFileInode(SGSnapId id);
  void setSnapXAttrFileInode(int inode, SGSnapId id);
  [[nodiscard]] Errno setSnapDirLatestName(const char *name);
  void getSnapDirLatestName(char *buf, size_t bufLen);
  void invalidateSnapDirLatest();  // held
  // Asks the module to drop its mount of the snapshot (none: nothing).
  void invalidateSnapMount(SGSnapId id);
  [[nodiscard]] Errno setSnaplinkName(const char *name, int allDirs);
  void invalidateSnaplinkDir(int flags);  // held
  void dumpSnapshotFiles(int withFiles);
  // Held: resizes the snapshot table to n records, keeping the records in
  // use with their names and node-local state, and raises snapDataVersion.
  // 0 (also when n is the current size, changing nothing), 23 when n is
  // below the number of snapshots, 12 without memory; nothing changes on an
  // error.
  [[nodiscard]] Errno setMaxSnapItems(int n);
  // The values of a qxchfs stored together, written and sent to the
  // mounting nodes under descMutex (SGChfsDesc.C): 0, or the error of the
  // snapshot or pool tables (nothing written) or of the write.
  [[nodiscard]] Errno qxchfsChangeAndBcastSGDesc(const SGChfsChange &c);
  void storeChfsValues(const SGChfsChange &c);

  // The number an error entry carries for a read's check routine and its
  // argument: that of the block type they check for (BlockCheck.h), 0
  // for any other.
  static int checkKind(SGCheckRoutine checkP, const void *checkArgP);

 private:
  [[nodiscard]] Errno bufferedRepIO(DiskOperation op, const RepDiskAddr &rda, int nSectors, Buffer *bufP,
                                    int ioFlags, int ioBufOffset, int tag32, int64_t tag64, SGCheckRoutine checkP,
                                    void *checkArgP);
  [[nodiscard]] Errno singleCopyIO(DiskOperation op, DiskAddr96 da, int nSectors, Buffer *bufP, int ioFlags);
  [[nodiscard]] Errno openRecordFile(SGSnapData **snapPP, int filesetMode);

 public:
#else
  // One transfer of the module's direct I/O at a replicated address
  // (qx/kernext/kDoDirectio.C), made ready in *tP for the layer's disk I/O:
  // nSectors between the caller's pinned buffer at dataAddr (inside the
  // pin xmemP names) and one replica on a disk this node reaches itself,
  // counted in flight on that disk.  696 for what only the daemon can do
  // (a write of two replicas, a disk reached through a server or not
  // available).
  [[nodiscard]] Errno kDirectioFSDA(const RepDiskAddr &rda, int nSectors, int isRead, uint32_t dataAddr,
                                    cxiXmem_t *xmemP, KDioTransfer *tP);
#endif

  // ---- Snapshot and pool lookups (qx/fs/metadata-vfs/SnapLookups.C, built
  // into the module as well).  Each takes descMutex for its walk unless
  // marked "held"; when it cannot, an Errno result is the mutex's error and
  // the others answer not found.  Snapshot id 0 is the active file system,
  // -2 the snapshot link directory.
  SGSnapId getSnapIdViaName(const char *name);
  // The snapshot whose id modulo 65536 is localId; -1 none.
  SGSnapId getSnapIdFromLocalId(int localId);
  // 0 for the active file system, 32 for the link directory, else the
  // record's; -1 none.
  int32_t getMountSnapId(SGSnapId id);
  SGSnapId getSnapIdFromMountId(int32_t mountId);
  // The snapshot's base identity in host order; outputs untouched (and 0)
  // when there is no such snapshot.
  [[nodiscard]] Errno getSnapBaseId(SGSnapId id, uint64_t *baseIdP, DiskUID *stripeIdP, uint64_t *baseTimeP);
  // Valid or being restored (the active file system always).
  bool isSnapshotValid(SGSnapId id);
  // Held: the valid record of the highest position whose id is at least
  // minId, or null.
  SGSnapData *getLatestSnapItem(SGSnapId minId);
  // Held: the snapshot the latest link shows (cached until reset to -1),
  // -1 without a latest link; *mountIdP (when given) its mount id.
  SGSnapId getSnapDirLatestId(int32_t *mountIdP);
  // Whether inode is the snapshot's user (type 0), group (1) or fileset
  // (2) quota file, any of them, or its extended-attribute file; id not 0.
  bool isSnapQuotaFile(int inode, SGSnapId id, int type);
  bool isSnapQuotaFile(int inode, SGSnapId id);
  bool isSnapXAttrFile(int inode, SGSnapId id);
  // The number of snapshot id's extended-attribute file (the active one's
  // when the snapshot was taken), -1 when it has none or there is no such
  // snapshot; id not 0.  Also in the module (getSnapXAttrFileInode is the
  // daemon's).
  int32_t snapXAttrFileOf(SGSnapId id);
  // An entry of a snapshot directory under root: the valid snapshot of
  // that name, or the latest snapshot by the latest link's name (then
  // *volatileP 1: the link moves with the latest snapshot); root with the
  // snapshot's id, a directory.  2 when there is none.  Names compare
  // exactly.
  [[nodiscard]] Errno lookupSnapDirEntry(KernelOperation *kopP, const char *name, int foldCase, FileUID rootId,
                                         FileUID *fileIdP, int *fileTypeP, int *volatileP);
  // An entry of the snapshot link directory dirId (snapshot id -2): "."
  // and "..", else the snapshot directory's entry under parentId.
  [[nodiscard]] Errno lookupSnapLinkEntry(KernelOperation *kopP, const char *name, int foldCase, FileUID dirId,
                                          FileUID parentId, FileUID *fileIdP, int *fileTypeP, int *volatileP);
  static const int SnapDirEntryType = 0x4000;  // a directory
  // The snapshot names the snapshot link directory lists, from snapshot
  // record `index` on, each handed to fill with the offset after it and
  // the inode number of the snapshot's copy of directory inodeNum (its
  // own number for a snapshot's root); *offsetP advances by one for
  // every record, listed or not.  Snapshots older than minId (which no
  // longer hold the directory) are not listed.  Stops where fill refuses
  // an entry (answers below 0).  E_OK, or the descriptor mutex's error.
  using SnapDirFill = int (*)(void *ctxP, const char *nameP, int nameLen, int64_t offset, uint32_t inodeNum);
  [[nodiscard]] Errno readSnapDirEntries(int index, uint32_t inodeNum, SGSnapId minId, SnapDirFill fill, void *ctxP,
                                         int64_t *offsetP);
  // The name of the pool of a pool index (its low 16 bits name the slot),
  // null for none; "system" before pools existed.
  const char *getStoragePoolName(int poolIndex);
  // The disks of a pool: in formats without pools every slot in use, else
  // the disk count of the pool's record when it holds that id and is in
  // use (0 otherwise).  A pool index beyond the table is a caller's fault.
  int getNDisksInStoragePool(int32_t poolId) const;
  // The same copied with its terminator: 22 no name, 7 a buffer too short.
  [[nodiscard]] Errno copyStoragePoolName(int poolIndex, int bufLen, char *bufP);
  // The directory name of snapshot id copied with its terminator: 2 no
  // such snapshot (or no name), 7 a buffer too short.
  [[nodiscard]] Errno copySnapshotName(SGSnapId id, int bufLen, char *bufP);
  // Whether inode n of snapshot snapId is one of the file system's own
  // files, which the daemon keeps apart from user files (served as a user
  // file, one would clash with the daemon's own use of it): the inodes
  // below the root, the reserved range after it, those the descriptor
  // names, the pools' allocation map and summary files, and a snapshot's
  // attribute file.  The quota files are not among them: they are regular
  // files of the root directory, which the daemon opens as user files.  A
  // descriptor that cannot be read now names nothing safely: every number
  // but the root's is then refused.
  bool isMetadataFileNumber(uint32_t n, SGSnapId snapId);

 private:
  const SGSnapData *findSnapRecord(SGSnapId id) const;
  bool snapFileIs(int inode, SGSnapId id, int which);
  const char *poolNameHeld(int poolIndex) const;

 public:
  int getDiskAddrSize() const { return sgDesc.diskAddrSize; }
  // The id of the latest snapshot (0: none).
  int32_t getMaxSnapId() const { return sgDesc.maxSGSnapId; }
  bool dmapiIsEnabled() const { return dmapiEnabled != 0; }
  const StripeGroupDesc *getSGDescP() const { return &sgDesc; }
  uint64_t getDevId() const { return (static_cast<uint64_t>(devId[1]) << 32) | devId[0]; }

  // The monitor's file I/O counters of this file system (shared with the
  // module; BxpmonFSStats.h).
  Bxpmon_FS_Statistics bxpmonStats;
};
static_assert(offsetof(StripeGroup, bxpmonStats) % 8 == 0);

// The statfs words are read in place with atomic loads: each lies on its
// own width.
static_assert(offsetof(StripeGroup, statFreeDataSubblocks) % 8 == 0);
static_assert(offsetof(StripeGroup, statFreeInodes) == offsetof(StripeGroup, statFreeDataSubblocks) + 8);
static_assert(offsetof(StripeGroup, statLocalInodeActivity) == offsetof(StripeGroup, statFreeInodes) + 8);
static_assert(offsetof(StripeGroup, statInodeMgr) == offsetof(StripeGroup, statLocalInodeActivity) + 4);
static_assert(offsetof(StripeGroup, statfsAsked) == offsetof(StripeGroup, statInodeMgr) + 4);
static_assert(offsetof(StripeGroup, statPoolFree) % 8 == 0);


#endif
