// The manager's recovery of a file system: the replay of the log groups
// that need it (each group's state in the log list while it is replayed
// and after), the synchronous steps up to the file system opened here for
// recovery, and the asynchronous stage that completes what mounts do not
// need to wait for.
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/OpenFSForWhat.h"
#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/log/LogKillPoint.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

const Errno E_LOG_RECOVERY_FAILED = 225;
const Errno E_QUOTA_START = 241;
// The first format with fileset operations to complete.
const int FilesetOpsFmtVersion = 901;
const ThreadName AsyncRecoveryThreadName = 38;  // "SG async recovery"
const unsigned HOOK_RECOVERY_START = 0x4B2C0030;
const unsigned HOOK_RECOVERY_END = 0x4B2C0031;
const unsigned HOOK_ASYNC_END = 0x4B2C0032;

// The request an asynchronous stage is started with; its thread frees it.
struct AsyncRecoveryRequest
{
  int cmdHandle;
  StripeGroup *sgP;
  int isRestoreFS;
};

Errno notSupported()
{
  return KovaErrno(ENOSYS);
}

Errno openFS(StripeGroup *sgP, int what, int msgDest, unsigned noLog = 0)
{
  if (sgMgrFSCalls.openFS == nullptr)
    return notSupported();
  return sgMgrFSCalls.openFS(sgP, what, noLog, msgDest);
}

// The open of the recovery before an offline check: the log only for the
// work it leaves.
Errno openForOfflineCheck(StripeGroup *sgP, int msgDest)
{
  if (sgMgrFSCalls.openLog == nullptr)
    return openFS(sgP, OpenForRecovery, msgDest);
  Errno err = openFS(sgP, OpenForRecovery, msgDest, 1);
  if (err != E_OK || !sgP->logFileP.isNull())
    return err;
  const SGMgrFSCalls &c = sgMgrFSCalls;
  const bool filesetOps = sgP->sgDesc.curFmtVersion > FilesetOpsFmtVersion;
  if (c.deletionsLeft == nullptr || c.deletionsLeft(sgP) ||
      (filesetOps && (c.filesetOpsLeft == nullptr || c.filesetOpsLeft(sgP))))
    err = c.openLog(sgP);
  return err;
}

Errno callFS(Errno (*fnP)(StripeGroup *), StripeGroup *sgP)
{
  return fnP != nullptr ? fnP(sgP) : notSupported();
}

Errno completeFilesetOps(int cmdHandle, StripeGroup *sgP)
{
  if (sgP->sgDesc.curFmtVersion <= FilesetOpsFmtVersion)
    return E_OK;
  if (sgMgrFSCalls.completeFilesetOps == nullptr)
    return notSupported();
  return sgMgrFSCalls.completeFilesetOps(cmdHandle, sgP);
}

Errno deferredDeletions(StripeGroup *sgP)
{
  if (sgMgrFSCalls.doDeferredDeletions == nullptr)
    return notSupported();
  sgMgrFSCalls.doDeferredDeletions(sgP);
  return E_OK;
}

// The first error of a sequence of steps is the one kept.
void keep(Errno *errP, Errno err)
{
  if (*errP == E_OK)
    *errP = err;
}

}  // namespace

SGMgrFSCalls sgMgrFSCalls = {};

const char *sgMgrFSCallMissing()
{
  const SGMgrFSCalls &c = sgMgrFSCalls;
  if (c.openFS == nullptr)
    return "openFS";
  if (c.completeFilesetOps == nullptr)
    return "completeFilesetOps";
  if (c.doDeferredDeletions == nullptr)
    return "doDeferredDeletions";
  if (c.flushIAlloc == nullptr)
    return "flushIAlloc";
  if (c.flushAllocSet == nullptr)
    return "flushAllocSet";
  if (c.initAllocServerData == nullptr)
    return "initAllocServerData";
  if (c.updateReservedFiles == nullptr)
    return "updateReservedFiles";
  return nullptr;
}
void sgMgrKillPoint(StripeGroup *sgP, TriggerPoint &tp, const char *file, int line)
{
  if (!tp.goesOff())
    return;
  if (sgMgrFSCalls.flushIAlloc != nullptr)
    (void)sgMgrFSCalls.flushIAlloc(sgP);
  if (sgMgrFSCalls.flushAllocSet != nullptr)
    (void)sgMgrFSCalls.flushAllocSet(sgP);
  logForceAndAbort(sgP, tp, file, line);
}

TriggerPoint recoveryFailureTrigger("RecoveryFailure", "Recovery fails");

Errno SGMgrData::recoverLog(LogRecoveryWork *workP, SGLogInfo *liP)
{
  mgrMutex.acquire();
  liP->status = logRecovering;
  const int groupNum = liP->logGroupNum;
  mgrMutex.release();
  RepDiskAddr addr;
  Errno err = constructLogGroupDA(&sgP->sgDesc, groupNum, &addr);
  if (err == E_OK)
    err = replayOneLog(workP, groupNum, addr);
  mgrMutex.acquire();
  if (err == E_OK)
  {
    liP->status = logAvailable;
    liP->logUser = NodeIncarnation();
    logListChangeCount++;
    mgrMutex.release();
    return E_OK;
  }
  // The first error of a recovery is the one reported.
  noteRecoveryErr(err, recoveryStepReplay);
  if (!workP->panicOnFailure)
  {
    liP->status = logRecoveryFailed;
    logListChangeCount++;
    mgrMutex.release();
    workP->runMutex.acquire();
    workP->failed = true;
    workP->failErr = err;
    workP->runMutex.release();
    return E_OK;
  }
  liP->status = logStateUnknown;
  logListChangeCount++;
  mgrMutex.release();
  sgP->SGPanic(__FILE__, __LINE__, err, E_LOG_RECOVERY_FAILED, 0);
  return E_PANIC;
}

Errno SGMgrData::replayUnknownLogs(int isOfflineFsck, bool *failedP, Errno *failErrP)
{
  int n = 0;
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
  {
    if (p->status != logStateUnknown)
      continue;
    if (p->logGroupNum == -1)
    {
      // A free file has nothing to replay.
      p->status = logAvailable;
      p->logUser = NodeIncarnation();
      logListChangeCount++;
    }
    else
      n++;
  }
  if (n == 0)
    return E_OK;
  auto **groupsP = new (std::nothrow) SGLogInfo *[n];
  if (groupsP == nullptr)
    return E_NOMEM;
  int i = 0;
  for (SGLogInfo *p = logList(); p != nullptr && i < n; p = p->next)
    if (p->status == logStateUnknown && p->logGroupNum >= 0)
      groupsP[i++] = p;
  // A node with the file system mounted keeps some room for its users.
  const int maxRunning = sgP->fsP.isNull() ? 2 : 1;
  Errno err;
  {
    LogRecoveryWork work(this, groupsP, i, isOfflineFsck == 0, maxRunning);
    work.init(0, i, 0);
    releaseMgrMutex();
    // No block of a metadata file moves under a range lock while the
    // logs are replayed: the replay waits for a held one to be released.
    // The recovery after a node failure holds that bracket already, for
    // its token phases too (both run inside the exclusive manager
    // operation, so no other bracket can be open).
    const bool ownBracket = sgP->llLockSync.recoveryStatus() == LLLockSync::lrNone;
    if (ownBracket)
      sgP->llLockSync.nodeRecoveryBegin();
    err = work.doit(LogRecoveryThreads, LogOpenWorkerThread);
    if (ownBracket)
      sgP->llLockSync.nodeRecoveryEnd();
    Errno merr = acquireMgrMutex();
    keep(&err, merr);
    *failedP = work.failed;
    *failErrP = work.failErr;
  }
  delete[] groupsP;
  return err;
}

Errno SGMgrData::refreshAfterOpen()
{
  Errno err = E_OK;
  if (mgrTakeover != noTakeover)
  {
    // The previous manager may have changed the reserved files.
    err = sgMgrFSCalls.updateReservedFiles != nullptr ? sgMgrFSCalls.updateReservedFiles(sgP, llMigrRangeToRecover)
                                                      : notSupported();
    llMigrRangeToRecover = noLLMigrateRange();
  }
  else
    LOGASSERT_TEXT(!migrationRecorded(llMigrRangeToRecover),
                   "llMigrRangeToRecover.inodeNum == INVALID_INODE_NUMBER");
  if (err == E_OK && sgMgrFSCalls.aclFileOpen != nullptr && sgMgrFSCalls.aclFileOpen(sgP))
    err = sgMgrFSCalls.updateOrInvalidateAclData(sgP, mgrTakeover != noTakeover ? 1 : 0);
  return err;
}

Errno SGMgrData::recoverForOfflineCheck(int cmdHandle)
{
  sgP->fsckRecoveryRunning = 1;
  Errno err = completeFilesetOps(cmdHandle, sgP);
  status = sgRecovering3;
  mgrCond.broadcast(E_OK);
  releaseMgrMutex();
  if (err == E_OK)
    err = deferredDeletions(sgP);
  if (err == E_OK)
    err = callFS(sgMgrFSCalls.flushIAlloc, sgP);
  Errno merr = acquireMgrMutex();
  keep(&err, merr);
  sgP->fsckRecoveryRunning = 0;
  if (err == E_OK)
  {
    status = sgRecovered;
    mgrCond.broadcast(E_OK);
  }
  return err;
}

Errno SGMgrData::startAsyncRecovery(int cmdHandle, int isRestoreFS)
{
  asyncRecoveryNeeded = 1;
  // A running stage makes another pass.
  if (asyncRecoveryInProgress)
    return E_OK;
  Errno err = sgm_op_start(0, 0);
  if (err != E_OK)
    return err;
  auto *reqP = new (std::nothrow) AsyncRecoveryRequest{cmdHandle, sgP, isRestoreFS};
  sgP->BeginUse();
  if (reqP == nullptr || newThread(AsyncRecoveryThreadName, AsyncRecoveryThread, reqP) == nullptr)
  {
    delete reqP;
    sgm_op_end(0, 0);
    sgP->EndUse();
    sgP->SGPanic(__FILE__, __LINE__, E_NOMEM, 0, 0);
    return E_NOMEM;
  }
  // The thread ends this use.
  sgP->xferUseCount(AsyncRecoveryThreadName);
  asyncRecoveryInProgress = 1;
  SGMountRPCWakeWaiters();
  return E_OK;
}

void SGMgrData::noteRecoveryErr(Errno err, RecoveryStep step)
{
  if (recoveryErr != E_OK)
    return;
  recoveryErr = err;
  recoveryErrStep = step;
}

Errno SGMgrData::doRecovery(int cmdHandle, int isOfflineFsck, int isRestoreFS)
{
  if (!daemonShuttingDown())
    LOGASSERT_TEXT(mgrMutex.isLockedByCaller(), "mgrMutex.isLockedByCaller()");
  LOGASSERT_TEXT(isSGMgr() || sgP->isPanicked(), "isSGMgr() || sgP->isPanicked()");
  LOGASSERT_TEXT(mgrOperationInProgress, "mgrOperationInProgress");
  LOGASSERT_TEXT(status == sgNeedsRecovery, "status == sgNeedsRecovery");
  TRACE_X(TRACE_fs, 1, HOOK_RECOVERY_START, "SGMgrData::doRecovery: recovering stripe group %s %s%s\n",
          sgP->getFullName(), isOfflineFsck ? "isOfflineFsck " : "", isRestoreFS ? "isRestoreFS" : "");
  bool joined = false;
  bool replayFailed = false;
  Errno failErr = E_OK;
  // The step an error ends the recovery in.
  RecoveryStep step = recoveryStepTokens;
  // Recovery starts with the token domains.
  status = sgRecovering1;
  mgrCond.broadcast(E_OK);
  Errno err = createTokenDomains(0, nullptr);
  // The logs of nodes that left without a clean unmount are replayed.
  if (err == E_OK && !mgrRestricted)
  {
    step = recoveryStepReplay;
    err = replayUnknownLogs(isOfflineFsck, &replayFailed, &failErr);
  }
  // The manager's node joins the mount list.
  if (err == E_OK)
  {
    step = recoveryStepJoin;
    mountListMutex.acquire();
    err = mounts.add(sgP->myAddr, 0, false, nullptr);
    mountListMutex.release();
    if (err == E_ALREADY_REGISTERED)
      err = E_OK;
    joined = err == E_OK;
  }
  // A takeover's waiters learn that the logs are recovered.
  if (err == E_OK && mgrTakeover != noTakeover)
  {
    LOGASSERT_TEXT(!initialLogRecoveryCompleted, "!initialLogRecoveryCompleted");
    initialLogRecoveryCompleted = 1;
    mgrCond.broadcast(E_OK);
  }
  // A failed replay ends here; else the manager's own log and the open.
  if (err == E_OK && !mgrRestricted)
  {
    step = recoveryStepReplay;
    if (replayFailed)
      err = failErr;
    if (err == E_OK)
    {
      step = recoveryStepLogGroup;
      NodeIncarnation self;
      self.init(sgP->homeClusterP.get(), sgP->myAddr);
      err = getLogGroup(self, &logGroupNum, &logGroupDA);
    }
    if (err == E_OK)
    {
      // The descriptor is read, the log assigned and the token domain
      // made: the open does not join, which would wait for this very
      // mount to finish.
      step = recoveryStepOpen;
      releaseMgrMutex();
      if (isOfflineFsck && !isRestoreFS)
        err = openForOfflineCheck(sgP, cmdHandle);
      else
        err = openFS(sgP, isRestoreFS ? OpenForRestoreFS : OpenForRecovery, cmdHandle);
      Errno merr = acquireMgrMutex();
      if (err == E_OK)
        err = refreshAfterOpen();
      keep(&err, merr);
    }
  }
  // Mounts may go on now, beside the rest of the recovery.
  if (err == E_OK)
  {
    LOGASSERT_TEXT(status == sgRecovering1, "status == sgRecovering1");
    status = sgRecovering2;
    mgrCond.broadcast(E_OK);
  }
  // The rest of the recovery, in the background for a normal manager.
  if (err == E_OK)
  {
    step = recoveryStepFinish;
    if (isOfflineFsck)
      err = recoverForOfflineCheck(cmdHandle);
    else if (mgrRestricted)
    {
      status = sgRecovered;
      mgrCond.broadcast(E_OK);
    }
    else
      err = startAsyncRecovery(cmdHandle, isRestoreFS);
  }
  if (recoveryFailureTrigger.goesOff())
  {
    err = E_LOG_RECOVERY_FAILED;
    step = recoveryStepNone;
  }
  if (err != E_OK)
  {
    status = sgRecoveryFailed;
    noteRecoveryErr(err, step);
    mgrCond.broadcast(E_OK);
    // The check deals with what failed once the manager has joined.
    if (isOfflineFsck && joined)
      err = E_OK;
  }
  TRACE_X(TRACE_fs, 1, HOOK_RECOVERY_END, "SGMgrData::doRecovery: %s err %d status %d\n", sgP->getFullName(), err,
          static_cast<int>(status));
  return err;
}

void SGMgrData::AsyncRecoveryThread(void *reqArgP)
{
  auto *reqP = static_cast<AsyncRecoveryRequest *>(reqArgP);
  const AsyncRecoveryRequest req = *reqP;
  delete reqP;
  SGMgrData *mgrP = of(req.sgP);
  mgrP->mgrMutex.acquire();
  mgrP->doAsyncRecovery(req.cmdHandle, req.isRestoreFS);
  mgrP->mgrMutex.acquire();
  mgrP->sgm_op_end(0, 0);
  mgrP->mgrMutex.release();
  req.sgP->EndUse();
}

Errno SGMgrData::asyncRecoveryPass(int cmdHandle, int isRestoreFS, bool onetime, bool *quotaFailedP)
{
  Errno err = E_OK;
  // Quota files taken out of use go, and quotas start when mounted with them.
  if (!isRestoreFS)
  {
    err = sgMgrLayerCalls.removeDeinstalledQuotaFiles(sgP);
    const char *optsP = sgP->mountOptionsP.get();
    if (err == E_OK && optsP != nullptr && strstr(optsP, "quota=") != nullptr)
    {
      Errno qerr = sgMgrLayerCalls.processQuotas(sgP);
      if (qerr != E_OK && qerr != E_ALREADY_REGISTERED)
      {
        *quotaFailedP = true;
        return qerr;
      }
      mgrMutex.acquire();
      if (!quotasStarted)
      {
        quotasStarted = 1;
        mgrCond.broadcast(E_OK);
      }
      mgrMutex.release();
    }
  }
  if (err == E_OK)
    err = openFS(sgP, isRestoreFS ? OpenForRestoreFS : OpenForMgmnt, cmdHandle);
  if (err != E_OK)
    return err;
  // Once per manager: allocation data, descriptor, disk deletions, filesets.
  if (onetime)
  {
    err = callFS(sgMgrFSCalls.initAllocServerData, sgP);
    if (err == E_OK)
      err = sgP->sgDesc.migrate(sgP);
    if (err == E_OK)
      err = sgP->completeDeleteDisks(0);
    if (err == E_OK)
      err = completeFilesetOps(cmdHandle, sgP);
  }
  if (err != E_OK)
    return err;
  mgrMutex.acquire();
  if (status == sgRecovering2)
  {
    status = sgRecovering3;
    mgrCond.broadcast(E_OK);
  }
  mgrMutex.release();
  err = deferredDeletions(sgP);
  if (onetime)
  {
    if (err == E_OK && !isRestoreFS)
      err = sgMgrLayerCalls.completeDeleteSnapItems(cmdHandle, sgP);
    if (err == E_OK)
      err = callFS(sgMgrFSCalls.flushIAlloc, sgP);
    if (err == E_OK)
      err = callFS(sgMgrFSCalls.flushAllocSet, sgP);
  }
  return err;
}

void SGMgrData::doAsyncRecovery(int cmdHandle, int isRestoreFS)
{
  for (;;)
  {
    LOGASSERT_TEXT(asyncRecoveryNeeded, "asyncRecoveryNeeded");
    asyncRecoveryNeeded = 0;
    const bool onetime = !onetimeRecoveryDone;
    mgrMutex.release();
    bool quotaFailed = false;
    Errno err = asyncRecoveryPass(cmdHandle, isRestoreFS, onetime, &quotaFailed);
    // The outcome of the pass, or another pass when one was asked meanwhile.
    Errno merr = acquireMgrMutex();
    if (quotaFailed)
      noteRecoveryErr(E_QUOTA_START, recoveryStepFinish);
    if (merr != E_OK)
    {
      status = sgRecoveryFailed;
      noteRecoveryErr(err != E_OK ? err : merr, recoveryStepFinish);
      break;
    }
    if (err == E_OK)
      onetimeRecoveryDone = 1;
    if (status != sgRecovering2 && status != sgRecovering3)
      break;
    if (asyncRecoveryNeeded)
    {
      // Asked again meanwhile: one more pass.
      status = sgRecovering2;
      mgrCond.broadcast(E_OK);
      continue;
    }
    if (err != E_OK)
    {
      status = sgRecoveryFailed;
      noteRecoveryErr(err, recoveryStepFinish);
    }
    else
    {
      LOGASSERT_TEXT(status == sgRecovering3, "status == sgRecovering3");
      status = sgRecovered;
    }
    break;
  }
  asyncRecoveryInProgress = 0;
  TRACE_X(TRACE_fs, 1, HOOK_ASYNC_END, "SGMgrData::doAsyncRecovery: %s status %d recoveryErr %d\n",
          sgP->getFullName(), static_cast<int>(status), recoveryErr);
  mgrCond.broadcast(E_OK);
  mgrMutex.release();
}
