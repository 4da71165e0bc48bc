// The manager's replay of recovery logs: one unit of work per log group,
// the logs opened by every worker at once and replayed at most
// maxRunning at a time.
#ifndef QX_CFGMGR_SGMGR_SGMGRRECOVERY_H
#define QX_CFGMGR_SGMGR_SGMGRRECOVERY_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/synch.h"

class SGMgrData;
class StripeGroup;
class TriggerPoint;
struct SGLogInfo;

// Workers of a replay, the calling thread included, and their name.
const int LogRecoveryThreads = 8;
const ThreadName LogOpenWorkerThread = 247;  // "Log open worker"

class LogRecoveryWork : public MultiThreadWork
{
 public:
  // The n groups of groupsP, replayed at most maxRunning at once; with
  // panicOnFailure a failed replay panics the file system, else the group
  // is marked failed and the others go on.
  LogRecoveryWork(SGMgrData *mgrP, SGLogInfo **groupsP, int n, bool panicOnFailure, int maxRunning);

  SGMgrData *mgrP;
  SGLogInfo **groupsP;
  int nGroups;
  bool panicOnFailure;
  bool failed = false;
  Errno failErr = E_OK;
  int nRunning = 0;
  int maxRunning;
  // Guards nRunning.
  ThMutex runMutex;
  ThCond runCond;

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;
};

// What the recovery asks of the file system layers above the manager's
// library; each entry is set before main by the file that builds what it
// is about (FSOpen.C, DeferredDeletions.C).  A program without that layer
// leaves it null, and the recovery step that needs it answers "not
// supported".
struct SGMgrFSCalls
{
  // PVXOpenFS for a purpose (OpenFSForWhat), with a use held.
  Errno (*openFS)(StripeGroup *sgP, int what, unsigned noLog, int msgDest);
  // The recovery before an offline check opens the file system without
  // the recovery log and opens the log (PVXOpenLogForFsck) only when
  // inodes marked in the inode allocation map (deletionsLeft) or
  // half-done fileset operations (filesetOpsLeft) are left to settle (a
  // null one: assumed so): the check of a clean file system writes
  // nothing, not even the log's descriptor.  Without openLog the open
  // takes the log.
  Errno (*openLog)(StripeGroup *sgP);
  bool (*deletionsLeft)(StripeGroup *sgP);
  bool (*filesetOpsLeft)(StripeGroup *sgP);
  // PVXCompleteFilesetOps: settles fileset operations left half done.
  Errno (*completeFilesetOps)(int cmdHandle, StripeGroup *sgP);
  // PVXDoDeferredDeletions.
  void (*doDeferredDeletions)(StripeGroup *sgP);
  // Writes the inode allocation map's changes (SGInodeMap::flushIAlloc).
  Errno (*flushIAlloc)(StripeGroup *sgP);
  // Writes the allocation set (SGAllocSet::flush).
  Errno (*flushAllocSet)(StripeGroup *sgP);
  // The inode allocation server's figures built again
  // (AllocMgrServer::initServerDataStructures with the map's mutex).
  Errno (*initAllocServerData)(StripeGroup *sgP);
  // After a panic: the threads waiting for an allocation manager change
  // woken (SGAllocSet::signalAllocMgrChange; null without an allocation
  // layer, nothing to wake).
  void (*wakeAllocMgrWaiters)(StripeGroup *sgP);
  // After a panic: the file system's directory inode prefetches cancelled
  // (InodePrefetchInstance::StopAllPrefetchesForSG; null without the
  // file system layer, none run).
  void (*stopInodePrefetches)(StripeGroup *sgP);
  // After a panic: the record locks this node holds on the file system
  // removed, so that nodes waiting behind them go on (RecLockResetFileSystem;
  // null without record locks).
  void (*resetRecordLocks)(StripeGroup *sgP);
  // A new log file of logFileSize bytes on diskIndex for the log list
  // (LogFile::create): the item's da, logGenNum, logInodeNum and
  // nSectors; null without the file layer ("not supported").
  Errno (*createLogFile)(StripeGroup *sgP, int diskIndex, int logFileSize, struct SGLogData *itemP);
  // The new log file's inode allocation finished once the descriptor
  // records it (SGInodeMap::finishAllocation).
  Errno (*finishLogAllocation)(StripeGroup *sgP, int inodeNum);
  // After a takeover: the reserved files' cached metadata re-read on every
  // mounting node, with the range of an interrupted migration
  // (updateReservedFilesMetadata); null without the file layer ("not
  // supported").
  Errno (*updateReservedFiles)(StripeGroup *sgP, const struct LLMigrateRange &range);
  // The takeover query on a node that mounts the file system: the inode
  // files' cached indirect blocks dropped (before the answer) and their
  // set-locks cleared for the new manager (after it), and the migration
  // of a reserved file's blocks under way here (StripeGroup's
  // getLLMigrateRange).  Null without the file layer: nothing is cached,
  // locked or migrating.
  void (*takeoverInvalidate)(StripeGroup *sgP, const NodeIncarnation &newMgr);
  void (*takeoverClearSetLocks)(StripeGroup *sgP, const NodeIncarnation &newMgr);
  void (*getLLMigrateRange)(StripeGroup *sgP, struct LLMigrateRange *mrP);
  // The file system's ACL data file: whether it is open here; one
  // collection of its unreferenced records (AclDataFile::garbageCollector);
  // after node failures, every other mounting node's cached blocks and
  // tables of it dropped (AclDataFile::UpdateOrInvalidateAclData).  Null
  // without the file layer: no file is open.
  bool (*aclFileOpen)(StripeGroup *sgP);
  Errno (*aclGarbageCollector)(StripeGroup *sgP);
  Errno (*updateOrInvalidateAclData)(StripeGroup *sgP, int update);
  // After node failures: the allocation manager started when the file
  // system has none, and told which nodes failed (startAllocManager,
  // notifyAllocManager).  Null without the allocation layer: nothing to
  // start or tell.
  Errno (*startAllocManager)(StripeGroup *sgP);
  Errno (*notifyAllocManager)(StripeGroup *sgP, int n, const NodeAddr *nodesP);
  // The role leaving this node: the inode allocation server's tables
  // freed and the allocation manager stopped (deallocISSI,
  // stopAllocManager), so that the role coming back starts both anew.
  // Null without the allocation layer: nothing runs.
  void (*stopAllocManagers)(StripeGroup *sgP);
};
extern SGMgrFSCalls sgMgrFSCalls;
// A test kill point of a step that must survive the daemon's death: when
// tp goes off, the inode and block allocation maps are written as a sync
// would write them and the log is forced before the daemon stops, so
// that the next daemon finds everything done so far on disk.
void sgMgrKillPoint(StripeGroup *sgP, TriggerPoint &tp, const char *file, int line);
// The name of the first call of sgMgrFSCalls nothing registered, or null
// when all are: the daemon checks at start what its link left out.
const char *sgMgrFSCallMissing();

// The trigger point counted at the end of every recovery: when it goes off
// the recovery fails with 225.
extern class TriggerPoint recoveryFailureTrigger;

#endif
