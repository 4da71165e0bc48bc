// One running file system check on one node.  The command's node builds it
// with the tool's connection; a worker node of a parallel check builds its
// own for each start message, without one.  The object gathers what the
// checkers stand on (geometry, inode files, caches, problem list, observed
// maps, statistics, the parallel state and the checker threads' cache
// sets), decides how much of the page pool the check may use and from that
// how many allocation regions one pass over the inodes covers, and serves
// the checkers' questions and output to the tool.
#ifndef QX_PFSCK_FSCK_H
#define QX_PFSCK_FSCK_H

#include <stdarg.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/FileUID.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/pfsck/FsckError.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/FsckInodeFiles.h"
#include "qx/pfsck/FsckStats.h"
#include "qx/tasking/synch.h"

class BlockCompare;
class Buffer;
class LLOpenFile;
class BlockSegmentCache;
class DupFragList;
class FsckCache;
class IndirectBlock;
class Inode;
struct InodeProblem;
class FsckDiskInfo;
class FsckInodeMap;
class FsckSubblockMap;
class FsckThreadInfo;
class InodeProblemList;
class InodeSegmentCache;
struct PointerTally;
class ParallelFsck;
class StripeGroup;
class StripeGroupDesc;
class Thread;
struct DirInfo;
struct DirCheckEntry;
struct FsckFileset;
struct SGLogData;
class FSOperation;

// Option bits of the check command.
const unsigned FsckNoChanges = 0x1;         // -n
const unsigned FsckYesToAll = 0x2;          // -y
const unsigned FsckVeryVerbose = 0x4;       // -V
const unsigned FsckVerbose = 0x8;           // -v (and -V)
const unsigned FsckOnline = 0x10;           // -o
const unsigned FsckCompareReplicas = 0x20;  // -c
const unsigned FsckFirstRefScan = 0x40;     // -xl
const unsigned FsckNodeList = 0x80;         // -N
const unsigned FsckSingleInode = 0x100;     // -xi
const unsigned FsckManagerNoSteps = 0x200;  // -xx
const unsigned FsckAllowLostBlocks = 0x400; // -xa

// Where a remote output record goes at the tool.
enum RemoteOut
{
  RemoteStdout = 0,
  RemoteStderr = 1
};

// The catalogue set of the check's messages.
const int FsckMsgSet = 38;

// A broadcast of the online check that a node that is up did not take.
const Errno E_ALLOC_BCAST_FAILED = 79;

// The pass of the check a unit of work belongs to.
enum CheckPhase : int32_t
{
  PhaseNone = 0,        // a re-check in the prompting pass: nothing counted
  PhaseReserved = 1,    // the reserved files, before anything reads them
  PhaseAllocScan = 2,   // every inode, filling the observed maps
  PhaseFirstRef = 4,    // first references of multiply referenced runs
  PhaseDirectory = 5,   // start phase only: straight to the directory part
  PhaseDirScan1 = 6,
  PhaseDirScan2 = 7
};

// What a checker does with a problem it finds.
enum CheckFixAction
{
  Check = 0,   // record it, change nothing
  Prompt = 1,  // report it, ask, repair on yes
  Fix = 2      // repair without asking
};

// The questions of the allocation map check, each asked once per check.
enum FsckQueryType
{
  QueryLostBlocks = 0,
  QueryBlockMap = 1,
  QueryInodeMap = 2
};

// The block a pointer's replicas hold, for the replica comparison (-c):
// the thread's comparer, the block's level (0 a data block) and number.
struct ReplicaCompare
{
  BlockCompare *comparerP;
  int level;
  int64_t blockNo;
};

// What the walk of one inode's block tree found (zeroed by the caller).
struct CheckInodeStatus
{
  int32_t illReplicated;
  int32_t exposed;
  int32_t expLastBlockSubblocks;
  int64_t expFullBlocks;
  int64_t expFileSize;
  int64_t dataAddrs;
  int64_t goodDataAddrs;
  int64_t suspendedAddrs;
  int64_t indAddrs;
  int64_t goodIndAddrs;
  int64_t deletedAddrs;
  int64_t repairedAddrs;
  int64_t lastDataBlock;
  uint32_t lastDataBlockCopies;
  int64_t hyperAllocated;
};

class Fsck
{
 public:
  static const int ProblemCapacity = 5956;
  static const int FilesetTableLen = 1000;
  enum WatcherState
  {
    WATCHER_STOPPED = 0,
    WATCHER_RUNNING = 1,
    WATCHER_STOP_REQUESTED = 2
  };

  // The dump command's "fsck" section reaches the checks through here.
  static void classInit();

  // cmdSock: the tool's connection, -1 on worker nodes.  scratchDir: where
  // the directory check's array lives (command node of an offline check
  // only).  regionsPerPass: 0 as many as the memory holds; singleINum -1
  // none; windowBytes 0 the default window of the array.  A failure is
  // left in *errP; the caller then destroys the object.
  Fsck(int cmdSock, StripeGroup *sgP, int flags, const char *scratchDir, unsigned isWorker, unsigned needNewLogs,
       int nThreads, NodeAddr cmdNode, Errno *errP, int regionsPerPass, int singleINum, int windowBytes);
  ~Fsck();
  Fsck(const Fsck &) = delete;
  Fsck &operator=(const Fsck &) = delete;

  // A worker's object made ready for the next step of a parallel check.
  void reinit();

  void dump(int fd);
  void dumpall(int fd);
  void dumpDirCheckArray(int fd, int snapId);
  bool fluxarIsEnabled() const;

  // ---- Status, questions and output (any checker thread)
  // status 0, 0x02, 0x04, 0x08 or 0x10, ORed in.
  void setFsckStatus(int status);
  // status 0, 0x02, 0x04 or 0x08, cleared.
  void maskFsckStatus(int status);
  int getFsckStatus() const { return fsckStatus.get(); }
  // 1 yes, 0 no.  -y and -n answer without asking, printing the question
  // with the tool's word; "noall" answers no to this and every later one.
  int getAnswer(int catSet, int msgNo, const char *question, ...) __attribute__((format(printf, 4, 5)));
  // A record to the tool, whole even while other threads print: 0, the
  // formatting error, or 120 when the connection failed.
  [[nodiscard]] Errno rprintf(RemoteOut kind, int catSet, int msgNo, const char *format, ...)
      __attribute__((format(printf, 5, 6)));
  [[nodiscard]] Errno rprintf_v(RemoteOut kind, int catSet, int msgNo, const char *format, va_list ap)
      __attribute__((format(printf, 5, 0)));
  // 0, or the code that tells the check to stop (the tool went away, or a
  // worker was told); anything but 0 also sets status 0x02.
  [[nodiscard]] Errno checkTerminated();
  void waitForWatcher();
  // Body of the watcher thread of the command's connection.
  static void watchForSocketTerm(void *fsckP);

  // ---- The phase driver (FsckBegin.C): the whole check, its closing
  // report.  nodesP/nNodes: the other nodes the passes' scans are spread
  // over (none: this node alone).
  int begin(const char *fsName, const NodeAddr *nodesP, int nNodes, int startPhase);
  [[nodiscard]] Errno checkRegions(CheckPhase phase, int poolId, int lowRegion, int highRegion, int startInode,
                                   int endInode, NodeAddr owner);
  [[nodiscard]] Errno phaseZero();
  [[nodiscard]] Errno checkForRestore();
  void printStats();
  int printExit(Errno lastErr, int code);

  // ---- The inode checks (CheckInodes.C, CheckBlocks.C)
  [[nodiscard]] Errno checkInodeRange(int first, int last, CheckPhase phase);
  void checkOrFixInodeMeta(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase,
                           FsckCache *cacheP, InodeProblem *problemP);
  void markInodeFatal(InodeProblem *problemP, CheckFixAction action);
  void checkOrFixBlocks(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase,
                        FsckCache *cacheP, CheckInodeStatus *statusP, InodeProblem *problemP);
  [[nodiscard]] Errno checkOrFixIndirectHeader(int iNum, int snapId, Inode *inodeP, CheckFixAction action,
                                               int level, int64_t blockNo, IndirectBlock *blockP,
                                               InodeProblem *problemP);
  void checkOrFixSize(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                      CheckInodeStatus *statusP, InodeProblem *problemP);
  // The text naming an inode in messages ("%d", "%d in snapshot id %d").
  const char *inodeName(int which, int iNum, int snapId);

  // ---- The prompting pass and deletion (PromptInodes.C)
  [[nodiscard]] Errno promptInodeProblems(CheckPhase phase, unsigned fatalOnly, unsigned reservedOnly);
  void fixFatalInodes();
  [[nodiscard]] Errno deallocInode(FsckCache *cacheP, int iNum, int snapId, unsigned noScan);
  [[nodiscard]] Errno checkAndFixSGRepFlags();
  [[nodiscard]] Errno fixSGRepFlags();

  // ---- The ACL file made again in place of a fatally damaged one
  // (RecreateAclFile.C): 0 or the error, which has set status 0x08.
  int recreateAclFile();
  [[nodiscard]] Errno clearAclReferences(FsckCache *cacheP);
  // oldImageP: the old file's inode image, null when it could not be read.
  [[nodiscard]] Errno replaceAclFile(LLOpenFile *fileP, Buffer *bufP, FsckCache *cacheP, char *oldImageP);

  // ---- The allocation maps (CheckMap.C)
  int checkDup(int iNum, int snapId, CheckPhase phase, int disk, int region, int subblock, int nSubblocks);
  [[nodiscard]] Errno checkAndFixInodeMap();
  [[nodiscard]] Errno checkAndFixBlockMap(int poolId);
  int queryMapUpdate(FsckQueryType type);
  [[nodiscard]] Errno deallocFrags(int disk, int region, int subblock, int nSubblocks, unsigned noFlush);
  // The online check frees the differing subblocks of one block word of
  // the map through the allocator: each run of one bits of pattern (the
  // most significant bit is subblock `subblock` of the region's part of
  // the disk), in order; the first error.
  [[nodiscard]] Errno onlineDealloc(uint32_t pattern, int region, int disk, int subblock, unsigned noFlush);

  // The online check's allocation reports of one pass (FsckAllocBcast.C):
  // begun here and on every other node that mounts the file system before
  // the pass's scan, ended (or terminated) after its map compare.  12
  // without memory, 79 when a node that is up did not take the message
  // (one that is down is none of the check's concern), or the error of
  // beginning here.
  [[nodiscard]] Errno bcastAllocCheckBegin(int poolId, int lowRegion, int highRegion);
  [[nodiscard]] Errno bcastAllocCheckEnd();
  [[nodiscard]] Errno bcastAllocCheckTerminate(uint32_t reason);
  // A reported allocation marked in the pass's map: whether any of its
  // subblocks was marked already.
  int onlineAlloc(int disk, int region, int subblock, int nSubblocks);

  // ---- The directory check (CheckDirScan.C, CheckDirBlock.C,
  // CheckDirEntries.C, RemoveDir.C).  Phase 6 records every inode's entry
  // and each directory's parent, phase 7 checks every directory's entries;
  // both only record, the prompting pass repeats them with Prompt.
  [[nodiscard]] Errno checkDirRange(int first, int last, int snapId, CheckPhase phase);
  void checkOrFixInodeDir(int iNum, int snapId, Inode *inodeP, unsigned dataAlloc, CheckFixAction action,
                          FsckCache *cacheP, InodeProblem *problemP);
  void checkOrFixDirEntries(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                            InodeProblem *problemP);
  // Opens the directory (once), then with b >= 0 holds block b checked:
  // 0, E_VALIDATE for a damaged block left so (or the directory removed),
  // or the error of the open or the read (after badDirectory).
  [[nodiscard]] Errno startDir(DirInfo *diP, int64_t b);
  [[nodiscard]] Errno badDirectory(DirInfo *diP, int64_t b, Errno e);
  // Block b's checks and its entries'; *linksP counts the subdirectories
  // whose ".." names the directory.
  [[nodiscard]] Errno fixDirBlock(DirInfo *diP, int64_t b, uint16_t *linksP);
  [[nodiscard]] Errno removeDir(DirInfo *diP, int64_t b);
  // The inode's link count written directly: 0 or the error (reported).
  [[nodiscard]] Errno fixLinkCount(FsckCache *cacheP, int iNum, int snapId, int count);
  // Before an active inode changes by what the active file system's
  // directories say: the newest snapshot that reads it from the active
  // inode file keeps a copy of its block (KeepSnapshotInode.C).
  [[nodiscard]] Errno keepSnapshotInode(int iNum, int snapId);
  // The same for an active file whose entries the check changes: the
  // newest snapshot keeps its own copy of the inode and of every block
  // it still reads from the active file, as a change made through the
  // file system gives it.  The caller holds no lock of the file.
  [[nodiscard]] Errno keepSnapshotFile(const FileUID &id);
  // The same for the fileset metadata file's block holding record
  // recordNum (1024-byte records; the header is record 0).
  [[nodiscard]] Errno keepSnapshotFilesetRecord(int64_t recordNum);
  // Every inode's references against its link count, once per check;
  // orphans attached to "lost+found".  0, the termination's code, or the
  // last error of a repair.
  [[nodiscard]] Errno checkAndFixLinkAndOrphans(int snapId);
  [[nodiscard]] Errno fixNotReferenced(FsckCache *cacheP, int n, int snapId);
  // The descriptor's references to the extended attribute, policy and
  // allocation summary files (CheckReservedFiles.C).
  [[nodiscard]] Errno checkAndFixXAttrPtr(int snapId);
  [[nodiscard]] Errno checkAndFixPolicyFilePtr(int snapId);
  [[nodiscard]] Errno checkAndFixSumFilePtr(int snapId);
  // A missing extended attribute file made again, the policy rules
  // validated (active file system only).
  [[nodiscard]] Errno checkAndFixXAttr();
  // The block allocation map files' references (countOnly: counted, not
  // reported); always 0.
  [[nodiscard]] Errno checkAndFixBlockMapPtr(unsigned countOnly);
  [[nodiscard]] Errno createXAttr();
  [[nodiscard]] Errno checkAndFixPolicyFile();
  [[nodiscard]] Errno deletePolicyFile();
  // ---- The list of recovery logs (CheckLogs.C).  makeMoreLogs: with the
  // descriptor mutex held (released around each creation); the list grown
  // to n entries (cur those counted, -1 all).
  [[nodiscard]] Errno createNewLogs();
  // The logs createNewLogs left to make, once the file system is open.
  [[nodiscard]] Errno makePendingLogs();
  int newLogsPending = 0;
  [[nodiscard]] Errno makeMoreLogs(int n, int cur);
  [[nodiscard]] Errno checkAndFixLogPtr();
  [[nodiscard]] Errno fixLogPtr(int inode);

  // ---- The fileset tables and their consistency (CheckFileset.C,
  // CheckFilesetReconcile.C); nothing below the fileset format.
  bool hasFilesets() const;
  [[nodiscard]] Errno initFilesetMetadata();
  void freeFilesetTables();
  // report: a failure is reported (236) and left for the reconciliation.
  [[nodiscard]] Errno readFilesetMetadata(unsigned report);
  bool isFilesetRootDir(int iNum, int filesetId) const;
  [[nodiscard]] Errno registerFileset(int iNum, const Inode *inodeP);
  [[nodiscard]] Errno writeFilesetMetadataRecord(FsckFileset *fP, unsigned notInUse);
  [[nodiscard]] Errno checkAndFixFilesetMetadataFileHeader(int nFound);
  // A fileset metadata file that could not be read (CheckFilesetFile.C):
  // opened again, or a new one made on consent (2 when declined).
  [[nodiscard]] Errno recreateFilesetMetadataFile();
  [[nodiscard]] Errno createFilesetMetadataFile();
  void dropFilesetRecords();
  // Inode iNum is gone since the scans: no later check counts it.
  void forgetInode(int iNum);
  [[nodiscard]] Errno changeInodeFilesetId(int iNum, int snapId, int filesetId, FsckCache *cacheP);
  [[nodiscard]] Errno setDirEntryJunctionBit(DirInfo *diP, const char *name, int junction);
  void checkOrFixFilesetRootBit(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                                InodeProblem *problemP);
  [[nodiscard]] Errno checkOrFixFilesetRootInodes();
  [[nodiscard]] Errno reconcileFilesetMetadata();
  void checkAndFixFilesets(int snapId);
  [[nodiscard]] Errno checkAndFixFilesetRoot(int id);
  void checkAndFixFilesetStatus(int id);
  [[nodiscard]] Errno unlinkUnreferencedFileset(int id);
  // Circles of parents found and, on consent, cut (CheckCycles.C).
  [[nodiscard]] Errno checkAndFixCycles(int snapId);
  [[nodiscard]] Errno fixCycle(FsckCache *cacheP, int m, int snapId);
  // The operation's file, if any, unlocked and out of the open-file cache.
  static void discardOpenFile(FSOperation *opP);

  // The file system's allocation and inode maps written after a repair
  // that allocated through them: the check frees blocks and inodes in the
  // map files directly later, which a copy the maps still held unwritten
  // would undo when the file system closes.
  void flushMapsOfFileSystem();

  // A repair was applied: the check status says so.
  void noteRepair() { setFsckStatus(0x04); }

  // ---- What the checkers use
  // Inode n's entry of the directory check's array, held until
  // putDirCheckEntry; null when there is none to be had: 22 for a number
  // outside the file system, 12 when the array's window could not be
  // moved, and either way the check has uncorrectable errors (0x10).
  DirCheckEntry *getDirCheckEntry(int64_t n, Errno *errP);
  void putDirCheckEntry(int64_t n);
  StripeGroup *sgP;
  StripeGroupDesc *descP;
  unsigned fsckFlags;
  int sock;
  int needNewLogs;
  int nThreads;
  int clientTerm = 0;
  int fsckReady = 0;
  int fsckCreated = 0;
  int nDisks = 0;
  int bytesPerSubblock = 0;
  int sectorsPerSubblock = 0;
  int sectorsPerIndBlock = 0;
  int subblocksPerBlock = 0;
  int subblocksPerIndBlock = 0;
  int nInodes = 0;
  int inodeSize = 0;
  int singleINum;
  int nInodeRegions = 0;
  int maxInodesPerSegment = 0;
  int segmentsPerIRegion = 0;
  int bytesPerISegment = 0;
  FsckInodeFiles inode0;
  FsckDiskInfo *diskInfoP = nullptr;
  FsckThreadInfo *threadInfoP = nullptr;
  BlockSegmentCache *blockSegCacheP = nullptr;
  InodeSegmentCache *inodeSegCacheP = nullptr;
  FsckInodeMap *inodeMapP = nullptr;
  int64_t memAvailPerPass = 0;
  int regionsPerPass = 0;
  int regionsAsked = 0;  // -xr, 0 none
  FsckSubblockMap *subblockMapP = nullptr;
  InodeProblemList *problemListP = nullptr;
  DupFragList *dupFragListP = nullptr;
  DotDotArray dotdotArray;
  int mapUpdateCounts[3] = {};
  // Answers of the allocation map check (lost blocks, block map, inode
  // map): 0 not asked, 1 no, 2 yes.
  int mapAnswers[3] = {};
  char nameBuf[2][64] = {};
  int pendingRepFlags[4] = {};
  RepStats repStats;
  FsckStats stats;
  FsckStatus fsckStatus;
  ParallelFsck *parallelP = nullptr;
  NodeAddr cmdNode;
  // The other nodes the passes' scans are spread over (begin's).
  const NodeAddr *otherNodesP = nullptr;
  int nOtherNodes = 0;
  // The "lost+found" of each fileset's root once found or made (slot 0:
  // the file system's root), and the fileset roots the first directory
  // pass found.
  FileUID lostFound[FilesetTableLen];
  int filesetRootInode[FilesetTableLen] = {};
  // The filesets the fileset metadata file records and those the
  // directory scan observed, by fileset id (FilesetTableLen slots each,
  // null below the fileset format); the highest recorded id, -1 none; the
  // records read; set when the file could not be read.
  FsckFileset **filesetArray = nullptr;
  FsckFileset **observedFilesets = nullptr;
  int maxFilesetId = -1;
  int filesetCount = 0;
  int createFilesetMetadata = 0;
  ThMutex filesetMutex{77};  // "FsckFilesetMutex"
  // While a snapshot's directories are checked (CheckSnapshotFilesets.C):
  // the active table, kept aside while the snapshot's own stands in its
  // place, and whether the snapshot's could be read (else no fileset
  // root flag of the snapshot is judged).
  FsckFileset **activeFilesets = nullptr;
  int activeMaxFilesetId = -1;
  int activeFilesetCount = 0;
  bool snapshotFilesetsRead = false;

 private:
  [[nodiscard]] Errno bcastAllocCheckStop(int msgType, uint32_t reason);
  // Parts of begin: each gives 0 or the code the run stops with.
  int poolPasses(int poolId, const char *poolName, int total, int64_t bytesPerRegion, Errno *errP,
                 int *lastDupCountP);
  [[nodiscard]] Errno scanPass(CheckPhase phase, int poolId, int low, int high);
  int onlinePass(int poolId, int low, int high, Errno *errP);
  int onlineProblems();
  [[nodiscard]] Errno recheckOnlineProblems();
  int inodePart(Errno *errP, bool *openedP);
  int openAndPrompt(Errno *errP, bool *openedP);
  int directoryPart(Errno *errP);
  // The directory passes, circles and link counts over each snapshot,
  // reporting only.
  int snapshotDirectories(Errno *errP);
  int snapshotDirectoriesOf(int snapId, Errno *errP);
  [[nodiscard]] Errno clearDirCheckEntries();
  void countSnapshotReferences(int snapId);
  void countUnlinkedFilesetRoots();
  // The snapshot's fileset table in the place of the active one (an
  // error: its file could not be read, the active one kept), and the
  // active one back.
  [[nodiscard]] Errno useSnapshotFilesets(int snapId);
  [[nodiscard]] Errno readSnapshotFilesets(int snapId);
  void useActiveFilesets();
  [[nodiscard]] Errno dirPass(CheckPhase phase, int snapId);
  [[nodiscard]] Errno reopenMapCaches();
  void closeForCheck();
  // Checker helpers: the common pattern of a repairable problem (true
  // when the caller repairs), and the cached inode resealed and marked.
  bool problemFound(InodeProblem *pP, FsckErrorType t, CheckFixAction action, int msgNo, const char *format,
                    int qNo, const char *question, ...);
  void resealInode(Inode *inodeP, FsckCache *cacheP);
  void checkRepStatus(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                      const CheckInodeStatus &st, InodeProblem *pP);
  void checkOneInode(int i, int snapId, CheckPhase phase, FsckCache *cacheP);
  [[nodiscard]] Errno holdScanWhileArmed(CheckPhase phase);
  // The directory check's helpers.  dirRepair: the repair rule of a
  // directory's problem, true when the caller repairs (format: the
  // message when the directory's data is this snapshot's, null none;
  // snapFormat: the one when it is not; the same arguments for both).
  bool dirRepair(DirInfo *diP, FsckErrorType t, bool needData, int msgNo, const char *format, int snapMsgNo,
                 const char *snapFormat, int qNo, const char *question, ...);
  void initDirInfo(DirInfo *diP, int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                   InodeProblem *problemP);
  [[nodiscard]] Errno openDir(DirInfo *diP);
  [[nodiscard]] Errno fetchDirBlock(DirInfo *diP, int64_t b);
  void releaseDirBlock(DirInfo *diP);
  void markDirBlockChanged(DirInfo *diP);
  bool dirBlockEmptiable(DirInfo *diP, int64_t b);
  bool emptyDirBlock(DirInfo *diP, int64_t b, bool counted);
  bool repairDirBlock(DirInfo *diP, int64_t b);
  bool emptyRefusedDirBlock(DirInfo *diP, int64_t b);
  bool countPastDamagedBlock(DirInfo *diP, int64_t b, Errno r);
  bool checkDirHashLevel(DirInfo *diP, int64_t b, Errno *errP);
  [[nodiscard]] Errno checkDirEntry(DirInfo *diP, const FileUID &uid, const char *name, int junction,
                                    uint16_t *linksP);
  void checkBlockMapRef(int ino, const char *name, unsigned countOnly);
  void checkSubdirEntry(DirInfo *diP, DirCheckEntry *rP, const FileUID &uid, const char *name, int junction,
                        uint16_t *linksP);
  void checkJunction(DirInfo *diP, const char *name, bool root, int f, int junction);
  bool checkEntryFileset(DirInfo *diP, const DirCheckEntry &r, int e, const char *name, Errno *errP);
  const char *recordedFilesetName(int f) const;
  int judgeLogEntry(const SGLogData &item);
  void takeFilesetRecords(const uint8_t *blockP, int64_t b, int slotsPerBlock);
  bool checkRecordedRoot(FsckCache *cacheP, FsckFileset *fP, Errno *errP);
  bool reconcileFileset(int i, Errno *errP);
  void correctFilesetStatus(FsckFileset *fP, int status);
  void correctFilesetParent(FsckFileset *fP, int parent);
  [[nodiscard]] Errno updateRootDotDot(int root, int id);
  void entryNotAllocated(DirInfo *diP, const char *name);
  void deleteDirEntry(DirInfo *diP, const char *name);
  void checkDirInode(int i, int snapId, CheckPhase phase, FsckCache *cacheP);
  void dirInodeUnreadable(int i, int snapId, Errno err);
  void recordDirCheckEntry(int iNum, const Inode *inodeP, unsigned dataAlloc);
  int findParent(DirInfo *diP);
  void removeCorruptDir(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                        InodeProblem *problemP);
  void undoDirBlockCounts(DirInfo *diP);
  bool unlinkFromParent(int d, int p, int snapId, uint16_t *linksP);
  bool inReservedRange(int iNum) const;
  int addDescriptorReference(int ino);
  void dropDescriptorReference(int ino);
  [[nodiscard]] Errno changeDescriptor(int32_t *fieldP, int32_t value, int32_t *versionP);
  [[nodiscard]] Errno checkSumFileRef(int snapId, int32_t *fieldP, int32_t *versionP);
  bool readDirCheckEntry(int n, DirCheckEntry *outP);
  void changeDirCheckFlags(int n, uint32_t set, uint32_t clear);
  int cycleMemberToCut(int g);
  void walkForCycle(FsckCache *cacheP, int i, int snapId, Errno *resultP);
  // One reference more to file iNum (onlyUnnamed: only when no directory
  // names it).
  void countReference(int iNum, bool onlyUnnamed = false);
  void countDescriptorReferences();
  int orphanRootDir(int f) const;
  void findFilesetRoots();
  [[nodiscard]] Errno lostAndFound(int root, int f, FileUID *idP);
  const char *filesetName(int f);
  void dirNotReferenced(FsckCache *cacheP, int i, const DirCheckEntry &e, int snapId, Errno *resultP);
  void fileReferences(FsckCache *cacheP, int i, const DirCheckEntry &e, int snapId, Errno *resultP);
  void checkReplicaCounts(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                          InodeProblem *pP);
  void checkUnusedFields(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                         InodeProblem *pP);
  bool checkLevel(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP, InodeProblem *pP);
  void checksumBad(int iNum, int snapId, CheckFixAction action, InodeProblem *pP);
  // The block walk (CheckBlocks.C); wP is the walk's figures.
  bool checkOrFixAddr(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase,
                      DiskAddrContainer &block, int index, int nSubblocks, int level, int64_t blockNo,
                      const RepDiskAddr *parentP, unsigned isIndirect, CheckInodeStatus *stP, InodeProblem *pP,
                      const ReplicaCompare *cmpP = nullptr);
  // The good replicas of one pointer compared (-c), and on consent made
  // the reference's, or nulled when none reads well: true when the
  // pointer's addresses changed.
  bool compareReplicas(DiskAddrContainer &block, int index, int m, int nSubblocks, int level, int64_t blockNo,
                       const RepDiskAddr *parentP, unsigned isIndirect, CheckFixAction action,
                       const ReplicaCompare &cmp, CheckInodeStatus *stP, InodeProblem *pP, PointerTally *tP);
  // The comparison of this pointer's replicas, when -c asks for it.
  bool comparesReplicas(const ReplicaCompare *cmpP, int cur, CheckPhase phase, CheckFixAction action) const;
  void judgeReplica(int iNum, int snapId, CheckFixAction action, CheckPhase phase, const DiskAddr96 &da, int r,
                    int slot, int nSubblocks, int level, int64_t blockNo, const RepDiskAddr *parentP,
                    unsigned isIndirect, CheckInodeStatus *stP, InodeProblem *pP, PointerTally *tP);
  bool dropDuplicates(DiskAddrContainer &block, int index, int m, int nSubblocks, CheckFixAction action,
                      CheckInodeStatus *stP, InodeProblem *pP, const bool *dupP, int nGood);
  void addrRow(const RepDiskAddr *parentP, int level, int64_t blockNo, int slot, int msgNo, const char *word);
  void promptAddrProblems(int iNum, int snapId, InodeProblem *pP);
  bool walkFigures(const Inode *inodeP, int code, void *wP);
  void walkDataBlock(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase, FsckCache *cacheP,
                     CheckInodeStatus *stP, InodeProblem *pP, const void *wP, IndirectBlock *ibP, int64_t b);
  bool walkLevel(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase, FsckCache *cacheP,
                 CheckInodeStatus *stP, InodeProblem *pP, const void *wP, int v);
  void headerBad(int iNum, int snapId, CheckFixAction action, int level, int64_t blockNo, InodeProblem *pP);
  void indirectUnreadable(int iNum, int snapId, CheckFixAction action, const RepDiskAddr &da, Errno err,
                          InodeProblem *pP);
  // The maps (CheckMap.C) and deletion (PromptInodes.C).
  // What the map check of one pool gathers over its sections.
  struct PoolTally
  {
    int64_t freeOnDisk = 0, freeExp = 0;
    bool fixed = false;
    bool unscanned = false;  // read-only, with a disk of the pool unavailable
    bool told = false;       // the mismatch that may come from it reported
    int64_t lastOnlineSeg = -1;  // online: the live segment fetched last
  };
  [[nodiscard]] Errno deallocOnline(int disk, int region, int subblock, int nSubblocks, unsigned noFlush);
  [[nodiscard]] Errno checkSection(int poolId, int disk, int region, PoolTally *tP);
  bool poolHasUnavailableDisk(int poolId) const;
  int poolRegions(int poolId) const;
  [[nodiscard]] Errno checkInodeSegment(int k, bool *rewriteP);
  void reportProblem(const InodeProblem *pP);
  void writeDeletedImage(Inode *inodeP);
  [[nodiscard]] Errno freeInodeInMap(int iNum);
  [[nodiscard]] Errno setInodeMapState(int iNum, uint32_t state);
  [[nodiscard]] Errno construct(const char *scratchDir, unsigned isWorker, int windowBytes, int regionsAsked);
  [[nodiscard]] Errno openInodeFiles();
  [[nodiscard]] Errno memoryBudget(int regionsAsked, unsigned isWorker, int64_t *maxBlockMapNeedP);
  [[nodiscard]] Errno buildParts(int64_t maxBlockMapNeed);
  [[nodiscard]] Errno makeDirCheckArray(const char *scratchDir, int windowBytes);
  // Messages of construction: only with a connection of a command node.
  bool mayTell() const { return !isWorker && sock > 0; }

  unsigned isWorker = 0;
  bool multiPassAsked = false;
  int watcherState = WATCHER_STOPPED;
  Thread *watcherP = nullptr;
  // The watcher's sleep and its end: a stop wakes it at once, and the
  // check's end wakes as soon as it has stopped.
  ThMutex watcherMutex{0};
  ThCond watcherCond{&watcherMutex, 0};
  // Records of different threads reach the tool whole, one after another.
  ThMutex outputMutex{0};
  // The file system is open for repairs without its recovery log, which
  // the first yes opens (FsckOutput.C): a check that repairs nothing
  // writes nothing, not even the log's descriptor.
  bool repairLogPending = false;
  ThMutex repairLogMutex{0};
  // 1, or 0 when the log could not be opened: the check then goes on
  // without changes.
  int openRepairLog();
};

#endif
