// The file system manager's state of one file system: construction,
// clean-up when the role is over, the manager mutex, the log-assignment
// flag, the registrations of administration runs and of the file system
// check, and the dump.
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/stripe/SGMgrRequests.h"

#include <new>
#include <string.h>

#include "qx/cfgmgr/ControlCmd.h"
#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/SGMgrDataCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/sgMgrDescHook.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tm/tmStripeGroupSeam.h"

namespace {

const MutexName MgrMutexName = 6;         // "SG management mgr data"
const MutexName ClientMutexName = 7;      // "SG management client data"
const MutexName AclMutexName = 85;        // "ACL garbage collection"
const MutexName MountListMutexName = 86;  // "Mount list mutex"
const MutexName DispMutexName = 116;      // "SGMGR Disp mutex"
const MutexName FsckMutexName = 148;      // "Fsck Class Pointer Mutex"
const MutexName FiduMutexName = 175;      // "fidu Class Mutex"
const CondvarName MgrCondName = 5;        // "SG management mgr data"
const CondvarName ClientCondName = 6;     // "SG management client data"
const CondvarName FsckCondName = 96;      // "Fsck class pointer"
const CondvarName FiduCondName = 123;     // "fidu condvar"

const int WaitLogAssign = 1 * 1024 + 42;  // "waiting for log assignment in progress"
const int WaitZeroFsck = 1 * 1024 + 52;   // "Waiting for zero fsck use count"

// The second line of "Log recovery failed.": the step that met the error,
// so that a replay that went well is not taken for the failure.
const char *recoveryStepText(RecoveryStep step)
{
  switch (step)
  {
    case recoveryStepTokens:
      return "creating the token domains, before the log replay";
    case recoveryStepReplay:
      return "replaying the recovery logs";
    case recoveryStepJoin:
      return "adding the manager to the mount list, after the log replay";
    case recoveryStepLogGroup:
      return "assigning the manager its log group, after the log replay";
    case recoveryStepOpen:
      return "opening the file system for recovery, after the log replay";
    case recoveryStepFinish:
      return "completing the recovery, after the log replay";
    case recoveryStepNone:
      break;
  }
  return nullptr;
}

// What the layers below read and set of the manager data.  The manager,
// the multiple-token-server and the restricted-mount marks are read and
// set without the manager mutex: the stripe group table asks under its own mutex, which
// the manager mutex precedes.
const SGMgrDataCalls mgrDataCalls = {
    [](const SGMgrData *mgrP) { return mgrP->mgrAddr; },
    [](const SGMgrData *mgrP, const char **stepTextP) {
      const Errno err = __atomic_load_n(&mgrP->recoveryErr, __ATOMIC_RELAXED);
      *stepTextP = recoveryStepText(__atomic_load_n(&mgrP->recoveryErrStep, __ATOMIC_RELAXED));
      return err;
    },
    [](const SGMgrData *mgrP) { return __atomic_load_n(&mgrP->multiTMWanted, __ATOMIC_RELAXED) != 0; },
    [](SGMgrData *mgrP) { __atomic_store_n(&mgrP->multiTMCfgChange, 1, __ATOMIC_RELAXED); },
    [](const SGMgrData *mgrP) {
      // The join installs this node's mount flags before the stripe group
      // is opened, so the descriptor's quorum read already sees them.
      return (__atomic_load_n(&mgrP->mountFlags, __ATOMIC_RELAXED) & SgMountRestricted) != 0 ||
             (mgrP->isSGMgr() && __atomic_load_n(&mgrP->mgrRestricted, __ATOMIC_RELAXED) != 0);
    },
};

// Every stripe group of a program with this library carries manager data.
struct MgrDataHooks
{
  MgrDataHooks()
  {
    StripeGroup::mgrDataCreateP = [](StripeGroup *sgP) -> SGMgrData * {
      void *p = sgSharedAlloc(sizeof(SGMgrData));
      return p == nullptr ? nullptr : new (p) SGMgrData(sgP);
    };
    StripeGroup::mgrDataDestroyP = [](SGMgrData *mgrP) {
      mgrP->~SGMgrData();
      sgSharedFree(mgrP);
    };
    StripeGroup::mgrDataDumpP = [](SGMgrData *mgrP) { mgrP->dump(); };
    StripeGroup::mgrDataCleanupP = [](SGMgrData *mgrP) { mgrP->cleanup(); };
    StripeGroup::mgrMountDestsP = [](SGMgrData *mgrP, NodeAddr *destsP, int room, int *countP, bool includeSelf) {
      return mgrP->getMountDests(destsP, room, countP, includeSelf);
    };
    setSGMgrDataCalls(&mgrDataCalls);
    StripeGroup::addInodesP = [](StripeGroup *sgP, long long nInodes) { return checkAndAddInodes(sgP, nInodes); };
    // The stripe group's descriptor writes go through the manager.
    sgMgrWriteSGDescAndBcastP = [](StripeGroup *sgP, int flags) { return writeSGDescAndBcast(sgP, flags); };
    // The log's and the disks' requests go to the manager.
    installSGMgrRequests(sgMgrClientRequests());
    // The control command's option reset asks the manager.
    resetEFOptionsP = invalidateEFOptions;
    // A rebuilt allocation map is rebuilt on every mounting node.
    sgServices.reinitAllocMaps = [](StripeGroup *sgP, int flag, const SGPoolIdList *pools) {
      return reinitAllocMaps(sgP, flag, pools);
    };
    // This node's unmount goes to its manager.
    sgServices.SGUmount = [](StripeGroup *sgP, int giveUpLog) { return sgP->SGUmount(giveUpLog); };
    sgServices.sgResignMgr = [](StripeGroup *sgP, int reason) {
      SGMgrData::of(sgP)->sg_resign_mgr(reason);
      return E_OK;
    };
    // A node without quorum knows no manager elsewhere: its panic report
    // and its other requests stop waiting for one.
    sgServices.mgrHandleQuorumLoss = [](StripeGroup *sgP) { SGMgrData::of(sgP)->handleQuorumLoss(); };
    // The token server's view of its file systems.
    tmUseStripeGroupP = [](const DiskUID &uid) -> Errno {
      StripeGroup *sgP = nullptr;
      Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
      if (err != E_OK)
        return err;
      if (sgP->isPanicked())
        err = E_PANIC;
      sgP->EndUse();
      return err;
    };
    tmMountDestsP = [](const DiskUID &uid, NodeAddr *mgrP, NodeAddr *dests, int max, int *countP) -> Errno {
      *countP = 0;
      StripeGroup *sgP = nullptr;
      Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
      if (err != E_OK)
        return err;
      *mgrP = sgServices.getMgrAddr(sgP);
      if (*mgrP == sgP->myAddr)
        err = SGMgrData::of(sgP)->getMountDests(dests, max, countP, true);
      sgP->EndUse();
      return err;
    };
    tmStoppedServingP = [](const DiskUID &uid) {
      StripeGroup *sgP = nullptr;
      if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) != E_OK)
        return;
      SGMgrData::of(sgP)->stoppedTmServing();
      sgP->EndUse();
    };
    tmManagerAddrP = [](const DiskUID &uid, NodeAddr *mgrP) -> Errno {
      StripeGroup *sgP = nullptr;
      Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
      if (err != E_OK)
        return err;
      *mgrP = sgServices.getMgrAddr(sgP);
      sgP->EndUse();
      return E_OK;
    };
  }
} mgrDataHooks;

void assertMgrMutexHeld(const SGMgrData *mgrP)
{
  if (!daemonShuttingDown())
    LOGASSERT_TEXT(mgrP->mgrMutex.isLockedByCaller(), "mgrMutex.isLockedByCaller()");
}

}  // namespace

SGMgrData *SGMgrData::of(StripeGroup *sgP)
{
  LOGASSERT_TEXT(sgP->sgMgrDataP != nullptr, "sgP->sgMgrDataP != __null");
  return sgP->sgMgrDataP;
}

SGMgrData::SGMgrData(StripeGroup *sgPArg)
  : sgP(sgPArg),
    descP(&sgPArg->sgDesc),
    mgrMutex(MgrMutexName),
    mgrCond(&mgrMutex, MgrCondName),
    fsckMutex(FsckMutexName),
    fsckCond(&fsckMutex, FsckCondName),
    fiduMutex(FiduMutexName),
    fiduCond(&fiduMutex, FiduCondName),
    aclMutex(AclMutexName),
    mountListMutex(MountListMutexName),
    clientMutex(ClientMutexName),
    clientCond(&clientMutex, ClientCondName),
    dispMutex(DispMutexName)
{
  mgrAddr = NodeAddr(-1);
  mgrSeq = 0;
  status = sgStateUnknown;
  recoveryErr = E_OK;
  recoveryErrStep = recoveryStepNone;
  mgrTakeover = noTakeover;
  mgrRestricted = asyncRecoveryNeeded = asyncRecoveryInProgress = onetimeRecoveryDone = quotasStarted = 0;
  llMigrRangeToRecover = noLLMigrateRange();
  initialLogRecoveryCompleted = mgrOperationInProgress = logFileAssignmentInProgress = 0;
  nOpsPendingTotal = 0;
  memset(nOpsPending, 0, sizeof nOpsPending);
  nOpsBlockedTotal = 0;
  quiesceLevel = -1;
  fsckP = nullptr;
  fsckUseCount = 0;
  fsckState = 0;
  fsckRemoving = 0;
  offlineFsckActive = 0;
  logListP = nullptr;
  logListChangeCount = 0;
  allocMsgQueuesP = nullptr;
  allocMsgQueueUses = 0;
  allocMsgJoinReport = 0;
  allocMsgsNodeFailed = quotacheckRunning = quotacheckWhileMounted = 0;
  defragDataP = nullptr;
  defragRegistered = 0;
  sanRepairDataP = nullptr;
  sanRepairRegistered = 0;
  resetEFOptions = 1;
  fiduDiskAddrListP = nullptr;
  fiduDiskAddrCount = fiduRegistered = fiduAnyDisk = fiduRefUseCount = 0;
  unfenced = NodeArray();
  FenceDone = aclGarbageCollectInProgress = mgrRecoveryReported = 0;
  mounts = NodeArray();
  oldestDaemonVersion = SGMgrOldestDaemonVersion;
  panics = NodeArray();
  mountCount = multiTMWanted = multiTMCfgChange = 0;
  mgrChangeCount = querySGMgrInProgress = didSGMgrBeginUse = 0;
  mountFlags = 0;
  logGroupNum = -1;
  logGroupDA.setNULL();
  spareLogFileDA = *DiskAddr96::invalidDiskAddrP;
  tokenDomain = nullptr;
  allocMsgDestP = nullptr;
  allocMsgCheckNode = ~0u;
  allocMsgDestGen = 0;
  // The disposition table is DMAPI's; with DMAPI off there is none.
  dmDispP = nullptr;
  memset(dmAttrName, 0, sizeof dmAttrName);
  dmAttrEnabled = fluxarExportDone = tmServing = 0;
  dmDispChanges = dmAttrChanges = dmDispChangesAtJoin = dmAttrChangesAtJoin = 0;
  dmJoinInFlight = 0;
  dmJoinMgr = NodeAddr(-1);
  memset(dmEarlyDisp, 0, sizeof dmEarlyDisp);
  dmEarlyDispNext = 0;
  memset(lastExportedState, 0, sizeof lastExportedState);
}

void *SGMgrData::dispTableLocked()
{
  if (dmDispP != nullptr)
    return dmDispP;
  auto *tableP = static_cast<dmDisp *>(sgSharedAlloc(sizeof(dmDisp)));
  if (tableP == nullptr)
    return nullptr;
  for (dmDispEntry &e : tableP->entry)
    e = dmDispEntry{0, NodeAddr(-1), 0};
  dmDispP = tableP;
  // The module reads the table under the same mutex (the caller holds
  // it).
  sgP->dmDispMutexP = &dispMutex;
  sgP->dmDispTableP = tableP;
  return dmDispP;
}

SGMgrData::~SGMgrData()
{
  cleanup();
  // DMAPI's copy of the disposition table, made on first need; the module
  // stops finding it before it goes.
  dispMutex.acquire();
  sgP->dmDispTableP = nullptr;
  dispMutex.release();
  sgP->dmDispMutexP = nullptr;
  sgSharedFree(dmDispP);
  dmDispP = nullptr;
  unfenced.clear();
  mounts.clear();
  panics.clear();
}

void SGMgrData::cleanup()
{
  if (mgrAddr == NodeAddr(-2))
    mgrAddr = NodeAddr(-1);
  status = sgStateUnknown;
  recoveryErr = E_OK;
  recoveryErrStep = recoveryStepNone;
  LOGASSERT_TEXT(mgrTakeover == noTakeover || sgP->isPanicked(), "mgrTakeover == noTakeover || sgP->isPanicked()");
  mgrTakeover = noTakeover;
  mgrRestricted = asyncRecoveryNeeded = 0;
  LOGASSERT_TEXT(!asyncRecoveryInProgress, "!asyncRecoveryInProgress");
  onetimeRecoveryDone = initialLogRecoveryCompleted = quotasStarted = 0;
  LOGASSERT_TEXT(nOpsPendingTotal == 0, "nOpsPendingTotal == 0");
  LOGASSERT_TEXT(nOpsBlockedTotal == 0, "nOpsBlockedTotal == 0");
  quiesceLevel = -1;
  LOGASSERT_TEXT(!mgrOperationInProgress, "!mgrOperationInProgress");
  LOGASSERT_TEXT(!logFileAssignmentInProgress, "!logFileAssignmentInProgress");
  LOGASSERT_TEXT(fsckP == nullptr, "fsckP == __null");
  LOGASSERT_TEXT(fsckUseCount == 0, "fsckUseCount == 0");
  LOGASSERT_TEXT(fsckState == 0, "fsckState == 0");
  freeLogList();
  logListChangeCount = 0;
  // A table and queue an online check left (its end never came) go with
  // the file system's close.
  if (allocMsgsFreeP != nullptr)
    allocMsgsFreeP(this);
  allocMsgDestP = nullptr;
  allocMsgCheckNode = ~0u;
  allocMsgQueuesP = nullptr;
  allocMsgsNodeFailed = 0;
  allocMsgJoinReport = 0;
  LOGASSERT_TEXT(!quotacheckRunning, "!quotacheckRunning");
  unfenced.clear();
  FenceDone = 0;
  LOGASSERT_TEXT(!aclGarbageCollectInProgress, "!aclGarbageCollectInProgress");
  LOGASSERT_TEXT(!querySGMgrInProgress, "! querySGMgrInProgress");
  LOGASSERT_TEXT(!didSGMgrBeginUse, "! didSGMgrBeginUse");
  mounts.clear();
  oldestDaemonVersion = SGMgrOldestDaemonVersion;
  mountFlags = 0;
  logGroupNum = -1;
  logGroupDA.setNULL();
  spareLogFileDA = *DiskAddr96::invalidDiskAddrP;
  multiTMWanted = multiTMCfgChange = 0;
  if (tokenDomain != nullptr)
  {
    sgMgrLayerCalls.deleteTMDomain(this);
    tokenDomain = nullptr;
  }
  // The registered run's data are its command's, which frees them.
  defragDataP = nullptr;
  panics.clear();
  fluxarExportDone = tmServing = 0;
  resetEFOptions = 1;
  if (fiduDiskAddrListP != nullptr)
  {
    destroyFIDUDiskAddrList();
    fiduRefUseCount = 0;
  }
}

bool SGMgrData::isSGMgr() const
{
  return sgServices.getMgrAddr(sgP) == sgP->myAddr;
}

Errno SGMgrData::mgrStateErr() const
{
  if (sgP->isPanicked())
    return E_PANIC;
  if (!isSGMgr())
    return E_NOT_MANAGER;
  return E_OK;
}

Errno SGMgrData::acquireMgrMutex()
{
  mgrMutex.acquire();
  return mgrStateErr();
}

void SGMgrData::releaseMgrMutex()
{
  mgrMutex.release();
}

void SGMgrData::acquireLogAssignFlag()
{
  assertMgrMutexHeld(this);
  while (logFileAssignmentInProgress)
    (void)mgrCond.wait(WaitLogAssign, "waiting for log assignment in progress");
  logFileAssignmentInProgress = 1;
}

void SGMgrData::releaseLogAssignFlag()
{
  assertMgrMutexHeld(this);
  logFileAssignmentInProgress = 0;
  mgrCond.broadcast(E_OK);
}

// ---- Registered administration runs

Errno SGMgrData::setupForRun(int cmdHandle, bool refuseDuringCheck, int recoveryArg)
{
  assertMgrMutexHeld(this);
  Errno err = sgm_op_start(2, 1);
  if (err != E_OK)
    return err;
  err = refuseDuringCheck && offlineFsckActive ? E_OFFLINE_CHECK : sg_mgr_init(cmdHandle, 0, 0);
  if (err != E_OK)
  {
    sgm_op_end(2, 1);
    return err;
  }
  if (status == sgNeedsRecovery)
  {
    err = createTokenDomains(0, nullptr);
    if (err != E_OK)
    {
      sgm_op_end(2, 1);
      return err;
    }
    (void)doRecovery(cmdHandle, 0, recoveryArg);
  }
  mgrOperationInProgress = 0;
  mgrCond.broadcast(E_OK);
  err = sgm_recovery_wait(sgRecovering3);
  sgm_op_end(2, 0);
  return err;
}

Errno SGMgrData::setupForDefrag(int cmdHandle)
{
  return setupForRun(cmdHandle);
}

Errno SGMgrData::setupForSanRepair(int cmdHandle)
{
  return setupForRun(cmdHandle);
}

Errno SGMgrData::beginDefrag(unsigned *anyMountsP, defragData *dataP)
{
  Errno err = acquireMgrMutex();
  if (err != E_OK)
  {
    defragRegistered = 0;
    defragDataP = nullptr;
    releaseMgrMutex();
    return err;
  }
  if (defragRegistered)
  {
    releaseMgrMutex();
    return E_ALREADY_REGISTERED;
  }
  defragDataP = dataP;
  *anyMountsP = mounts.count > 0 ? 1 : 0;
  defragRegistered = 1;
  err = setupForDefrag(dataP != nullptr ? dataP->sock : -1);
  if (err != E_OK)
  {
    defragRegistered = 0;
    defragDataP = nullptr;
  }
  releaseMgrMutex();
  return err;
}

void SGMgrData::endDefrag()
{
  (void)acquireMgrMutex();
  defragRegistered = 0;
  defragDataP = nullptr;
  releaseMgrMutex();
}

Errno SGMgrData::beginSanRepair(unsigned *anyMountsP, sanRepairData *dataP)
{
  Errno err = acquireMgrMutex();
  if (err != E_OK)
  {
    sanRepairRegistered = 0;
    sanRepairDataP = nullptr;
    releaseMgrMutex();
    return err;
  }
  if (sanRepairRegistered)
  {
    releaseMgrMutex();
    return E_ALREADY_REGISTERED;
  }
  sanRepairDataP = dataP;
  *anyMountsP = mounts.count > 0 ? 1 : 0;
  sanRepairRegistered = 1;
  err = setupForSanRepair(dataP != nullptr ? dataP->cmdHandle : -1);
  if (err != E_OK)
  {
    sanRepairRegistered = 0;
    sanRepairDataP = nullptr;
  }
  releaseMgrMutex();
  return err;
}

void SGMgrData::endSanRepair()
{
  (void)acquireMgrMutex();
  sanRepairRegistered = 0;
  sanRepairDataP = nullptr;
  releaseMgrMutex();
}

Errno SGMgrData::beginFIDU(int cmdHandle)
{
  Errno err = acquireMgrMutex();
  if (err != E_OK)
  {
    fiduRegistered = 0;
    releaseMgrMutex();
    return err;
  }
  if (fiduRegistered)
  {
    releaseMgrMutex();
    return E_ALREADY_REGISTERED;
  }
  fiduRegistered = 1;
  fiduAnyDisk = 0;
  err = setupForRun(cmdHandle);
  if (err != E_OK)
    fiduRegistered = 0;
  releaseMgrMutex();
  return err;
}

void SGMgrData::endFIDU()
{
  (void)acquireMgrMutex();
  fiduRegistered = 0;
  fiduAnyDisk = 0;
  fiduMutex.acquire();
  fiduDiskAddrListP = nullptr;
  fiduMutex.release();
  releaseMgrMutex();
}

Errno SGMgrData::setFiduRefCount()
{
  fiduMutex.acquire();
  Errno err = E_INVAL;
  if (fiduDiskAddrListP != nullptr)
  {
    fiduRefUseCount++;
    err = E_OK;
  }
  fiduMutex.release();
  return err;
}

void SGMgrData::resetFiduRefCount()
{
  fiduMutex.acquire();
  if (fiduDiskAddrListP != nullptr)
  {
    fiduRefUseCount--;
    LOGASSERT_TEXT(fiduRefUseCount >= 0, "fiduRefUseCount >= 0");
  }
  if (fiduRefUseCount == 0)
    fiduCond.broadcast(E_OK);
  fiduMutex.release();
}

// ---- The file system check

Fsck *SGMgrData::getFsckReference()
{
  if (__atomic_load_n(&fsckP, __ATOMIC_RELAXED) == nullptr)
    return nullptr;
  Fsck *p = nullptr;
  fsckMutex.acquire();
  if (fsckState == 2 && !fsckRemoving)
  {
    LOGASSERT_TEXT(fsckP != nullptr, "fsckP != __null");
    fsckUseCount++;
    p = fsckP;
  }
  fsckMutex.release();
  return p;
}

void SGMgrData::putFsckReference(Fsck *p)
{
  if (p == nullptr)
    return;
  fsckMutex.acquire();
  LOGASSERT_TEXT(fsckState == 2, "fsckState == 2");
  fsckUseCount--;
  LOGASSERT_TEXT(fsckUseCount >= 0, "fsckUseCount >= 0");
  if (fsckUseCount == 0)
    fsckCond.broadcast(E_OK);
  fsckMutex.release();
}

Errno SGMgrData::setFsckCreated(Fsck *p, int created)
{
  Errno err = E_OK;
  fsckMutex.acquire();
  if (created)
  {
    if (fsckP != nullptr)
      err = E_ALREADY_REGISTERED;
    else
    {
      LOGASSERT_TEXT(fsckState == 0, "fsckState == 0");
      __atomic_store_n(&fsckP, p, __ATOMIC_RELAXED);
      fsckState = 1;
    }
  }
  else
  {
    LOGASSERT_TEXT(fsckP == p && fsckState == 1, "fsckP == fsckArgP && fsckState == 1");
    __atomic_store_n(&fsckP, static_cast<Fsck *>(nullptr), __ATOMIC_RELAXED);
    fsckState = 0;
  }
  fsckMutex.release();
  return err;
}

void SGMgrData::setFsckReady(Fsck *p, int ready)
{
  fsckMutex.acquire();
  LOGASSERT_TEXT(fsckP == p, "fsckP == fsckArgP");
  if (ready)
  {
    LOGASSERT_TEXT(fsckState == 1 && fsckUseCount == 0, "fsckState == 1 && fsckUseCount == 0");
    fsckState = 2;
  }
  else
  {
    fsckRemoving = 1;
    while (fsckUseCount != 0)
      (void)fsckCond.wait(WaitZeroFsck, "Waiting for zero fsck use count");
    __atomic_store_n(&fsckP, static_cast<Fsck *>(nullptr), __ATOMIC_RELAXED);
    fsckState = 0;
    fsckRemoving = 0;
  }
  fsckMutex.release();
}

// ---- Dump

namespace {

const char *statusDumpWord(int status)
{
  static const char *const words[] = {"state unknown",      "needs recovery",  "recovering phase 1",
                                      "recovering phase 2", "recovering phase 3", "recovery failed",
                                      "recovered"};
  return status >= 0 && status <= sgRecovered ? words[status] : "??";
}

void dumpNodes(const char *title, const NodeArray &nodes)
{
  dprintf("    %s", title);
  char buf[64];
  for (int i = 0; i < nodes.count; i++)
    dprintf(" %s(0x%x)", nodes.entries.get()[i].addr.tostring(buf), static_cast<unsigned>(nodes.entries.get()[i].value));
  dprintf("\n");
}

}  // namespace

void SGMgrData::dump()
{
  char buf[64];
  dprintf("  \"%s\": sgmgr %s seq %d changeCount %d status %s (%s)\n", sgP->getFullName(), mgrAddr.tostring(buf),
          mgrSeq, mgrChangeCount, statusDumpWord(status), SGStatusToString(status));
  dprintf("    takeover %d restricted %d recoveryErr %d quiesceLevel %d exclusive %d blocked %d pending %d",
          mgrTakeover, mgrRestricted, recoveryErr, quiesceLevel, mgrOperationInProgress, nOpsBlockedTotal,
          nOpsPendingTotal);
  for (int i = 0; i < 9; i++)
    dprintf(" pri%d=%d", i, nOpsPending[i]);
  dprintf("\n    logGroup %d fsckState %u defrag %d sanRepair %d fidu %d aclGC %d oldestDaemonVersion %d"
          " fluxarExportDone %d\n    multiTMWanted %d tmServing %d\n",
          logGroupNum, fsckState, defragRegistered, sanRepairRegistered, fiduRegistered, aclGarbageCollectInProgress,
          oldestDaemonVersion, fluxarExportDone, multiTMWanted, tmServing);
  dumpLogList();
  dumpNodes("mounts:", mounts);
  dumpNodes("panics:", panics);
  dumpNodes("unfenced:", unfenced);
}
