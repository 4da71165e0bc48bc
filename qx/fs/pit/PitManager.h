// PitManager: one parallel inode traversal of a file system on this node.
//
// The node where the administration command runs is the master: it keeps
// the list of inode ranges still to do, hands ranges to the workers when
// they ask, takes back their completions and errors, and works the list
// with its own threads too.  Every other chosen node is a worker: started
// by a start message, it asks the master for a range, cuts it into pieces
// for its own threads, and reports the range complete in its next
// request.  One traversal runs per file system at a time; the master and
// its start time name it on every node.
//
// Lock order: the stripe group's pitMutex before the traversal's mutex.
// Every field is guarded by the traversal's mutex, except the words that
// threads read without it (error, watcher), which are atomic.  Network
// sends are made with the traversal mutex released; whoever sends checks
// the state again once it holds the mutex anew.
#ifndef QX_FS_PIT_PITMANAGER_H
#define QX_FS_PIT_PITMANAGER_H

#include <stdint.h>

#include <atomic>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/pit/PitWorkItem.h"
#include "qx/tasking/synch.h"

class Buffer;
class StripeGroup;
struct PitWorkerPacket;
struct RpcContext;

// The command-socket watcher's states.
enum PitWatcherState : int32_t
{
  PitWatcherStopped = 0,
  PitWatcherStarting = 1,
  PitWatcherRunning = 2,
  PitWatcherStopping = 3,
};

// No more work (an internal result of getWork; never leaves pitMaster).
const Errno E_PIT_NO_WORK = 2;
// A per-inode step handed back the rest of a large file.
const Errno E_PIT_RETURN = 11;
// The file system panicked on this node.
const Errno E_PIT_PANIC = 666;
// A request came from a node whose status is not up.
const Errno E_PIT_NODE_DOWN = 248;
// The master failed (the workers' abort).
const Errno E_PIT_MASTER_GONE = 233;
// The panic reason of abort(0).
const int PitAbortPanicReason = 22;

class PitManager
{
 public:
  explicit PitManager(StripeGroup *sgP);
  ~PitManager();
  PitManager(const PitManager &) = delete;
  PitManager &operator=(const PitManager &) = delete;

  // ---- Set-up (PitManager.C)
  // The object's state from the creator: one hold, the traversal's names
  // and settings, both pool lists, the thread limit; the master's work
  // list.  A failure to copy the lists or build the work list becomes the
  // traversal's error.  Takes the mutex.
  void initialize(int cmdSock, NodeAddr master, HiResTime time, const SGPoolIdList &repairPools,
                  const SGPoolIdList &deletePools, int pitWhat, int userWhat, int priority, int maxNodesWorking,
                  ErrorDetails *totErrorsP, uint32_t filesetId);
  // The thread limit again (a restart), unless an error is recorded: the
  // error.  mutexHeld: whether the caller holds the mutex.
  Errno pitReset(bool mutexHeld, int priority, int maxNodesWorking);
  // The thread limit: 1 for priority 0 or less and for a file-id search
  // run, else 4 * disks / maxNodesWorking + 1, at least 2, at most 16.
  static int computeMaxWorkThreads(int priority, int nDisks, int maxNodesWorking, int userWhat);
  // Inodes of one inode-file block and data addresses of one indirect
  // block (tests set them without a file system).
  void setGeometry(int inodesPerBlock, int addrsPerIndBlock);

  // ---- The master (PitMaster.C)
  // Runs the master's side until the work is done or the traversal
  // failed: 0 or the traversal's error.
  Errno pitMaster(const NodeAddr *nodes, int nNodes, const PitWorkerPacket *packetP);

  // ---- Work (PitWork.C); the mutex held by the caller unless said
  // 0 with a copy of an item for `node` (units: the requester's threads;
  // 1 for this node's), 2 when no more work, or the traversal's error;
  // the empty item but on success.  Takes the mutex.
  Errno getWork(NodeAddr node, int units, PitWorkItem *outP);
  // The member equal to the item done (err 0: freed and counted) or put
  // back for another try (err not 0).  Takes the mutex.
  void completedWork(const PitWorkItem &item, Errno err);
  // The rest of a large file handed back (the item's [startBlock,
  // endBlock) of inode startInode): 0, or 22 for an item without blocks
  // or that no member holds.  Takes the mutex.
  Errno returnWork(const PitWorkItem &item);

  // ---- Requests (PitRequest.C)
  // Worker: one request to the master with what is to report; mutex held,
  // released around the send.  0 or the failure (the traversal aborted).
  Errno requestWork();
  // Master: a worker's request served; *outP the item given or the empty
  // item.
  void handleWorkRequest(NodeAddr node, int units, const PitWorkItem &returned, const PitWorkItem &completed,
                         Errno requesterErr, const ErrorDetails &details, PitWorkItem *outP);

  // ---- Abort (PitAbort.C)
  // The first error wins (0: 666 and the file system panicked); a
  // non-fatal one becomes 5.  Mutex held.
  void abort(Errno err);
  void pitAbort(Errno err);
  // Every error but 0 and the repair results 218-222 and 226.
  static bool isFatalError(Errno err);

  // ---- Messages (PitService.C); mutex held, released around the send
  Errno sendStartMsg(const NodeAddr *nodes, int count);
  Errno sendStopMsg(const NodeAddr *nodes, int count);

  // ---- Worker threads (PitWorker.C)
  // 0 with a thread started, 12 when none could be, 666 once panicked.
  Errno newWorkerThread(bool mutexHeld);
  void signalNewWorkerHasStarted();
  // Master, mutex held: until no worker thread of this node runs.
  void awaitWorkers();
  // One worker thread's loop: 0 when no work was left, else its error.
  Errno pitWorker();
  // One item's per-inode step: 0, 11 (a large file handed back) or an
  // error.
  Errno doWork(Buffer *bufP, PitWorkItem *itemP, ErrorDetails *detailsP);

  // ---- Failures, the watcher, reports, progress, dump (33.102 pieces)
  Errno startWatcher();
  // Mutex held; released while it waits.
  void stopWatcher();
  void handleNodeFailurePhase3();
  // A report's inode records printed (mutex taken): 0, or 22 for records
  // that do not fit the data (what came before them is printed).
  [[nodiscard]] Errno handleIOErrors(RpcContext *rctxP, char *dataP, int len, int nInodes);
  void printPercentage(bool final);
  void display();

  // ---- State
  StripeGroup *sgP;
  SGPoolIdList repairPools;
  SGPoolIdList deletePools;
  uint32_t filesetId = 0xFFFFFFFFu;
  ThMutex mutex;
  ThCond cond;
  int32_t inodesPerBlock = 0;
  int32_t addrsPerIndBlock = 0;
  int cmdSock = -1;
  // Taken and dropped under the stripe group's pitMutex, except that a
  // holder may add one for a thread it starts (the count is above zero).
  std::atomic<int32_t> holdCount{0};
  int32_t starting = 0;
  int32_t startedNewThread = 0;
  NodeAddr master;
  HiResTime time;
  int32_t pitWhat = PitForDebug;
  int32_t userWhat = 0;
  int32_t priority = 0;
  int32_t maxWorkThreads = 0;
  int32_t nWorkThreads = 0;
  int32_t workComp = 0;
  int32_t queryStart = 0;
  int32_t fatalErrorReported = 0;
  // Master: the stop went to the started nodes (once a traversal).
  int32_t stopSent = 0;
  std::atomic<int32_t> watcher{PitWatcherStopped};
  int32_t maxNodesWorking = 1;
  int32_t nNodesWorking = 0;
  NodeAddr *nodesCompleteP = nullptr;  // maxNodesWorking entries, -1 free
  int32_t nNodesComplete = 0;
  // The master's own copies of the caller's node array and worker
  // packet: handlers and failures may use them after the caller is gone.
  NodeAddr *startedNodesP = nullptr;
  int32_t nStartedNodes = 0;
  PitWorkList workList;
  PitWorkList assignedList;
  PitWorkList completedList;
  PitWorkList returnList;
  ErrorDetails *totErrorsP = nullptr;
  ErrorDetails nodeErrors;
  std::atomic<Errno> error{E_OK};
  int32_t inodesComp = 0;
  int32_t nInodesTotal = 0;
  int32_t pct = 0;
  int32_t dec = 0;
  HiResTime lastPrintTime;
  int32_t runFileId = 0;
  PitWorkerPacket *workerPacketP = nullptr;
  // On a worker of a file-id search run: whether the start built the
  // per-disk address lists (freed with the object).
  int32_t fiduListsMade = 0;
  // The end of the highest inode range of the master's list: what a
  // worker's item may name (workers: the largest inode number).
  int64_t inodeLimit = INT32_MAX;

  bool isMaster() const;

 private:
  Errno buildWorkList();
  Errno addInodeFileItem(PitWorkItem *rootP, int32_t snapId, int64_t nInodes);
  Errno getWorkLocked(NodeAddr node, int units, PitWorkItem *outP);
  PitWorkItem *takeUnassigned(NodeAddr node, int units);
  void noteNodeComplete(NodeAddr node);
  void completedWorkLocked(const PitWorkItem &item, Errno err);
  Errno returnWorkLocked(const PitWorkItem &item);
};

// The fileset id of a traversal for another purpose than a deletion.
const uint32_t PitNoFileset = 0xFFFFFFFFu;

// The traversal of every inode of the file system: this node is the
// master; nodes (never this one) work too.  The user flags get 0x4000.
// 0, 16 when a traversal runs, or the traversal's error.
[[nodiscard]] Errno ParallelInodeTraverse(StripeGroup *sgP, const SGPoolIdList &repairPools,
                                          const SGPoolIdList &deletePools, int pitWhat, int userWhat,
                                          const NodeAddr *nodes, int nNodes, int priority,
                                          ErrorDetails *totErrorsP, int cmdSock, const PitWorkerPacket *packetP,
                                          uint32_t filesetId);

#endif
