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
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/FsckInodeFiles.h"
#include "qx/pfsck/FsckStats.h"
#include "qx/tasking/synch.h"

class BlockSegmentCache;
class DupFragList;
class FsckDiskInfo;
class FsckInodeMap;
class FsckSubblockMap;
class FsckThreadInfo;
class InodeProblemList;
class InodeSegmentCache;
class ParallelFsck;
class StripeGroup;
class StripeGroupDesc;
class Thread;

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
  int lostFoundFileId[4] = {-1, -1, -1, -1};
  void **filesetArray[2] = {nullptr, nullptr};
  int filesetIndex = -1;
  int filesetCount = 0;
  int filesetFlag = 0;
  ThMutex filesetMutex{77};  // "FsckFilesetMutex"

 private:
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
  // Records of different threads reach the tool whole, one after another.
  ThMutex outputMutex{0};
};

#endif
