// Uses of a stripe group and the clean-up after the last one, panics, the
// node-failure share of a stripe group, and its display for the dump
// command.
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskLock.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/TokenClass.h"

namespace {

const int WaitVfsUsersReason = 28 * 1024 + 9;   // "StripeGroup::EndUse waiting for vfsUsers"
const int WaitCacheObjReason = 28 * 1024 + 10;  // "StripeGroup::EndUse waiting for CacheObj holds"
const int DelayedReason = 0 * 1024 + 3;         // "delayed"
const int WaitUsesReason = 28 * 1024 + 4;       // "waiting for SG cleanup"

TriggerPoint useCountIsZero("useCountIsZero", "Assert when filesystem useCount is 0");
TriggerPoint delayFinalCleanup("delayFinalCleanup", "Delay final cleanup in StripeGroup::EndUse");
TriggerPoint delayCleanup("delayCleanup", "Delay cleanup in StripeGroup::EndUse");
// Once armed, the last use's close is held after its first half, until
// disarmed, so that a test can begin a use that meets it there.
TriggerPoint holdClosePrepared("holdClosePrepared", "Hold the close after its first half until disarmed");
// Once armed, the last use's close is held after the file system has gone
// and before the log does, until disarmed, so that a test can send this
// node what arrives in between.
TriggerPoint holdLogClose("holdLogClose", "Hold the close between the file system and its log until disarmed");

void holdBeforeLogClose(const StripeGroup *sgP)
{
  if (sgP->logFileP.get() == nullptr || !holdLogClose.goesOffStanding())
    return;
  while (holdLogClose.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdLogClose trigger");
}

// Whether the calling thread is a kernel mailbox worker serving a request.
bool onMailboxWorker()
{
  Thread *thP = Thread::currentThP();
  if (thP == nullptr)
    return false;
  auto cls = static_cast<int>(thP->getThGbl(MBW_WORKER_CLASS));
  return cls >= MBKernelWorker && cls <= MBKernelDmEventBox;
}

// The closer's sleep while kernel users remain (rounds of a pass) or the
// close stays busy (rounds of the whole clean-up): 0.1 second for the
// first five rounds, 1 second for the next five, then 5 seconds.
HiResTime vfsUserWait(int round)
{
  if (round < 5)
    return HiResTime(0u, 100000000u);
  if (round < 10)
    return HiResTime(1u, 0u);
  return HiResTime(5u, 0u);
}

}  // namespace

// ---- Uses

void StripeGroup::BeginUse()
{
  SGTableMutex().acquire();
  LOGASSERT_TEXT(useCount > 0 || keepObject, "useCount > 0 || keepObject");
  incrUseCount();
  SGTableMutex().release();
}

void StripeGroup::EndUse()
{
  SGTableMutex().acquire();
  endUseInternal();
  SGTableMutex().release();
}

void StripeGroup::endUseInternal()
{
  ThMutex &tm = SGTableMutex();
  LOGASSERT_TEXT(tm.isLockedByCaller(), "SGTableMutex.isLockedByCaller()");
  if (useCount == 1)
  {
    if (useCountIsZero.goesOff())
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "!\"Filesystem useCount is 0\"");
    if (onMailboxWorker() && nVfsUsers != 0)
    {
      raiseException(sgExceptionEndUse);
      return;
    }
  }
  LOGASSERT_TEXT(useCount > 0, "useCount > 0");
  decrUseCount();
  if (useCount > 0)
    return;

  cleanupInProgress = 1;
  closeRunning = 1;
  bool prepared = false;
  if (!runClosePasses(&prepared))
  {
    // The use held for the resumption ends like any other: the last one
    // (the interrupting use ended meanwhile) closes again.
    if (resumeInterruptedClose(prepared))
      endUseInternal();
    return;
  }

  finalCleanupInProgress = 1;
  tm.release();
  cleanup();
  tm.acquire();
  if (ClusterConfiguration *ccP = homeClusterP.get())
    ccP->decrCCUseCount();
  finalCleanupInProgress = 0;
  cleanupInProgress = 0;
  closeRunning = 0;
  ClusterConfiguration *ccP = homeClusterP.get();
  if (!keepObject || ccP == nullptr || ccP->clusterIdx != 0)
    StripeGroupCfg::removeSG(this);
  SGTableCond().broadcast(E_OK);
}

// A new use interrupted the close.  The mark stays, so that lookups
// waiting for a clean-up wait for that use and the close after it; but
// nothing closes now.  What the first half gave up is taken up again
// while the close still counts as running (requests that need it are
// refused meanwhile and asked again); then whoever waits for this closer
// to step aside goes on.  Whether a use was counted for the resumption,
// which the caller ends.
bool StripeGroup::resumeInterruptedClose(bool prepared)
{
  ThMutex &tm = SGTableMutex();
  const bool resume = prepared && fsP.get() != nullptr && closeFSResumeP != nullptr;
  if (resume)
  {
    incrUseCount();
    tm.release();
    closeFSResumeP(this);
    tm.acquire();
  }
  closeRunning = 0;
  SGTableCond().broadcast(E_OK);
  return resume;
}

void StripeGroup::waitForRunningClose(HiResTime wait)
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  // Rounds, as a close that steps aside broadcasts but one that merely
  // goes on to its next step does not.
  const HiResTime deadline = HiResTime::now() + wait;
  while (closeIsRunning() && HiResTime::now() < deadline)
  {
    HiResTime round(0u, 100000000u);
    (void)SGTableCond().waitTimed(WaitUsesReason, "waiting for a running close to step aside", &round);
  }
  tm.release();
}

void StripeGroup::waitForCloseToStepAside()
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  while (closeIsRunning())
    (void)SGTableCond().wait(WaitUsesReason, "waiting for the close to step aside");
  tm.release();
}

bool StripeGroup::closeAsLastUse(HiResTime wait)
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  // The other uses are given `wait` to end: a close still running steps
  // aside for the caller's use at its next step, and the commands and
  // helpers before the caller end theirs (none of whose ends is the last
  // now).  Rounds, as an end that is not the last wakes nobody.  A close
  // the caller's use met after the file system had gone leaves its mark
  // too, and is finished likewise: lookups that wait for a clean-up (the
  // other nodes' mounts at this manager among them) would wait for the
  // caller's use otherwise.
  auto leftOpen = [this] { return fsP.get() != nullptr || cleanupInProgress != 0; };
  const HiResTime deadline = HiResTime::now() + wait;
  while ((closeIsRunning() || useCount > 1) && leftOpen() && mountedHere == 0 && HiResTime::now() < deadline)
  {
    HiResTime round(0u, 100000000u);
    (void)SGTableCond().waitTimed(WaitUsesReason, "waiting for other uses to end before a close", &round);
  }
  // Open for nothing but the caller's use: a close that stepped aside for
  // it left the file system so, and nothing else closes it while that use
  // lasts.
  if (useCount != 1 || closeIsRunning() || !leftOpen() || mountedHere != 0 || nVfsUsers != 0 || keepObject == 0)
  {
    tm.release();
    return false;
  }
  decrUseCount();
  cleanupInProgress = 1;
  closeRunning = 1;
  bool prepared = false;
  if (!runClosePasses(&prepared))
  {
    // Another use began meanwhile and keeps the file system open: the
    // caller's use is counted again before the resumption's ends, which
    // therefore never is the last.
    incrUseCount();
    if (resumeInterruptedClose(prepared))
      decrUseCount();
    tm.release();
    return false;
  }
  finalCleanupInProgress = 1;
  tm.release();
  cleanup();
  tm.acquire();
  finalCleanupInProgress = 0;
  cleanupInProgress = 0;
  closeRunning = 0;
  // The caller's use again, on the object as a lookup after a close finds
  // it.  The cluster's use, which the end of the last use gives back, was
  // kept for it; so is the object, which the end of that use removes if
  // it is no longer to be kept.
  incrUseCount();
  SGTableCond().broadcast(E_OK);
  tm.release();
  return true;
}

// The passes of the close after the last use, with the table's mutex held
// (released and taken again inside): true once all of them are done,
// false when a new use began meanwhile and the close stepped aside.
bool StripeGroup::runClosePasses(bool *preparedP)
{
  ThMutex &tm = SGTableMutex();
  Errno closeErr = E_OK;
  int busyRound = 0;
  for (;;)
  {
    // Kernel users first.
    for (int round = 0; nVfsUsers != 0; round++)
    {
      incrUseCount();
      tm.release();
      StripeGroupCfg::delayP(vfsUserWait(round), WaitVfsUsersReason, "StripeGroup::EndUse waiting for vfsUsers");
      tm.acquire();
      decrUseCount();
      if (useCount > 0)
        return false;
    }
    (void)StripeGroupCfg::kernel.cleanupVinfo(this, -1, -1);

    if (fsP.get() != nullptr)
    {
      incrUseCount();
      tm.release();
      closeErr = closeFSPrepareP != nullptr ? closeFSPrepareP(this) : E_OK;
      *preparedP = true;
      if (delayCleanup.goesOff())
        StripeGroupCfg::delayP(HiResTime(1u, 0u), DelayedReason, "delayed");
      if (holdClosePrepared.goesOffStanding())
        while (holdClosePrepared.isEnabled())
          Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdClosePrepared trigger");
      tm.acquire();
      decrUseCount();
      if (useCount > 0)
        return false;
    }
    if (fsP.get() != nullptr)
    {
      if (closeFSFinishP != nullptr && closeFSFinishP(this) == E_BUSY)
      {
        // Something of the file system is still in use: give its holders
        // time before the next pass (never a spin), and yield to a new use.
        incrUseCount();
        tm.release();
        StripeGroupCfg::delayP(vfsUserWait(busyRound++), WaitCacheObjReason,
                               "StripeGroup::EndUse waiting for CacheObj holds");
        tm.acquire();
        decrUseCount();
        if (useCount > 0)
          return false;
        continue;
      }
      LOGASSERT_TEXT(fsP.get() == nullptr, "fsP == NULL");
    }

    incrUseCount();
    tm.release();
    holdBeforeLogClose(this);
    openCloseLock.acquireExclusive();
    bool retry = false;
    if (fsP.get() == nullptr)
    {
      if (logFileP.get() != nullptr)
      {
        // Marked available after a clean close, before the manager hears
        // of the unmount: it may give the log out again at once, to this
        // node's next open too.
        Errno logErr = closeLogP != nullptr ? closeLogP(this, closeErr) : E_OK;
        logFileP = nullptr;
        if (closeErr == E_OK)
          closeErr = logErr;
        // A log migration that found the log without its file system
        // waits for this (StripeGroupCfg::waitWhileLogOutlivesFS), before
        // the unmount below, which waits for the manager.
        tm.acquire();
        SGTableCond().broadcast(E_OK);
        tm.release();
      }
      if (closeErr != E_OK)
        SGPanic(__FILE__, __LINE__, closeErr, 0, 0);
      else if (sgDesc.curFmtVersion != 0)
        (void)sgServices.SGUmount(this, 1);
      if (delayFinalCleanup.goesOff())
        retry = true;
    }
    openCloseLock.releaseExclusive();
    if (retry)
      StripeGroupCfg::delayP(HiResTime(0u, 200000000u), WaitCacheObjReason,
                             "StripeGroup::EndUse waiting for CacheObj holds");
    tm.acquire();
    decrUseCount();
    if (useCount > 0)
      return false;
    if (fsP.get() != nullptr || retry)
      continue;

    TokenClass *tcP = tokenDomainP.get();
    tokenDomainP = nullptr;
    if (tcP != nullptr && sgServices.getMgrAddr(this) != myAddr && !tcP->tcIsServer(tcP->getnodeid()))
    {
      // The last unmount of a node that serves no tokens: the servers
      // drop what it held (the manager's domain goes when it resigns;
      // a server's stays for the nodes it serves).
      incrUseCount();
      tm.release();
      tcP->DeleteDomain();
      tm.acquire();
      decrUseCount();
      if (useCount > 0)
        return false;
      if (fsP.get() != nullptr)
        continue;
    }

    if (!keepObject && sgServices.getMgrAddr(this) == myAddr)
    {
      int reason = !formatted ? 253 : beingRenamed ? 725 : 19;
      incrUseCount();
      tm.release();
      (void)sgServices.sgResignMgr(this, reason);
      tm.acquire();
      decrUseCount();
      if (useCount > 0)
        return false;
      if (fsP.get() != nullptr)
        continue;
    }
    return true;
  }
}

void StripeGroup::cleanup()
{
  LOGASSERT_TEXT(useCount == 0, "useCount == 0");
  LOGASSERT_TEXT(fsP.get() == nullptr, "fsP == NULL");
  LOGASSERT_TEXT(logFileP.get() == nullptr, "logFileP == NULL");
  for (int i = 0; i < sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    if (Disk *d = diskPP[i].get())
    {
      diskPP[i] = nullptr;
      delete d;
    }
  // The hold of its disks against other clusters, kept since its first
  // descriptor read.
  DiskLock::releaseAll(this);
  if (sgMgrDataP != nullptr && mgrDataCleanupP != nullptr)
    mgrDataCleanupP(sgMgrDataP);
  // A file system opened again installs its policy afresh.
  if (!policyP.isNull() && policyDropP != nullptr)
    policyDropP(this);
  allocManagerP = nullptr;
  sgSharedFree(localDevNameP.get());
  localDevNameP = nullptr;
  LOGASSERT_TEXT(useCount == 0, "useCount == 0");

  pendingVfsMountP = nullptr;
  mountRpcPending = 0;
  devId[0] = 0xFFFFFFFFu;
  devId[1] = 0;
  sgSharedFree(mountOptionsP.get());
  mountOptionsP = nullptr;
  sgSharedFree(exclBufP.get());
  exclBufP = nullptr;
  sgSharedFree(exclDisksPP.get());
  exclDisksPP = nullptr;
  nExclDisks = 0;
  sgSharedFree(mountPointP.get());
  mountPointP = nullptr;

  panicMsgPrinted = dmapiEnabled = nDmAccessRights = panicked = panicReason = 0;
  memset(needsExceptionProcessing, 0, sizeof needsExceptionProcessing);
  memset(runningExceptionProcessing, 0, sizeof runningExceptionProcessing);
  memset(deallocErrors, 0, sizeof deallocErrors);
  memset(panicCountByNode, 0, sizeof panicCountByNode);

  nFreeSpaceDiskChanges = mountedHere = noAtime = treeQuotas = newVfsUserCount = vfsUserTransition = 0;
  sgOpen = formatted = beingFormatted = nfsSync = beingRenamed = 0;
  approxMtime = aclEnabled = xattrEnabled = 1;
  createTime = HiResTime::now();
  memset(executingPgmsCounts, 0, sizeof executingPgmsCounts);

  estFullBlockReadTime = estFullBlockWriteTime = 0.05;
  estMaxDiskThroughput = static_cast<double>(maxMBpS) * 1000 * 1000;
  useNsdServer = NsdAccessUnknown;

  sgDesc.recycle();

  rootSquash = 0;
  rootSquashUid = rootSquashGid = 0;
  policyFileVersion = 1;

  memset(fsOpCounters, 0, sizeof fsOpCounters);
  useCountTrack.init();
  deletePerfMonItems();

  destroyFluxarMdc(this);
  FluxarExport = 0;
  quiesceExternal = quiesceAtModuleEntry = 0;
  LOGASSERT_TEXT(fcvP.get() == nullptr, "fcvP == NULL");
}

Errno StripeGroup::setLocalName(const char *name)
{
  if (strncmp(name, "/dev/", 5) == 0)
    name += 5;
  if (localDevNameP.get() != nullptr && strcmp(localDevNameP.get(), name) == 0)
    return E_OK;
  char *copy = sgSharedCopy(name);
  if (copy == nullptr)
    return E_NOMEM;
  sgSharedFree(localDevNameP.get());
  localDevNameP = copy;
  return E_OK;
}

// ---- Panics

void StripeGroup::SGPanic(const char *file, int line, Errno err, int reason, int msg)
{
  int wasPanicked = panicked;
  int oldReason = panicReason;
  panicked = 1;
  if (panicReason == 0)
    panicReason = reason != 0 ? reason : err;
  // Whoever waits for a node recovery before trying again finds the
  // file system panicked instead.
  llLockSync.wakeupWaitersOnPanic();
  const char *name = getFullName();
  if (!wasPanicked && msg == 1)
  {
    consprintf(stdout, CatGets(28, 79, "Recovery Log I/O Failed, Unmounting file system %s\n"), name);
    (void)printErrnoMsg(2, err, this);
  }
  if (!wasPanicked && err != E_PANIC)
  {
    consprintf(stdout, CatGets(28, 78, "File System %s unmounted by the system with return code %d reason code %d\n"),
               name, err, reason);
    (void)printErrnoMsg(2, err, this);
    (void)LOGSPECIFIC(1, BRIX_SYSTEM_UNMOUNT, logGetTag(),
                      "Unrecoverable file system operation error.  Status code %d.  Volume %64s", err, name);
    if (DumpDataStructuresOnSGPanic)
    {
      bool filled = DumpBanner[0] == '\0';
      if (filled)
        snprintf(DumpBanner, 512, "\nSGPanic(devId %08lX, reason %d): rc %d, reason %d, at line %d in %s\n",
                 static_cast<unsigned long>(devId[0]), oldReason, err, reason, line, file);
      PrintInternalDataStructures(nullptr, name, DumpDataStructuresOnSGPanicDir, 0);
      if (filled)
        DumpBanner[0] = '\0';
    }
  }
  if (wasPanicked || err == 667)
    return;
  SGTableMutex().acquire();
  raiseException(sgExceptionLocalPanic);
  raiseException(sgExceptionForcedUnmount);
  SGTableMutex().release();
}

// ---- Node failure and disks

void (*quotaNodeFailureHookP)(QuotaMgr *mgrP) = nullptr;

void (*fsckNodeFailureHookP)(StripeGroup *sgP) = nullptr;

void StripeGroup::handleNodeFailurePhase1()
{
  QuotaMgr *mgrP = quMgrP.get();
  if (mgrP != nullptr && quotaNodeFailureHookP != nullptr)
    quotaNodeFailureHookP(mgrP);
  if (fsckNodeFailureHookP != nullptr)
    fsckNodeFailureHookP(this);
}

int StripeGroup::getNUndeletedDisks() const
{
  int n = 0;
  for (int i = 0; i < sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    if (sgDesc.diskDataPP[i] != nullptr && sgDesc.diskDataPP[i]->status != NotInUse)
      n++;
  return n;
}

void StripeGroup::display() const
{
  char uidBuf[64];
  char addrBuf[32];
  (void)sgUid.asString(uidBuf, sizeof uidBuf);
  dprintf("\nState of StripeGroup \"%s\"  @0x%08lX, uid %s, local id %d:\n", getName(),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), uidBuf, localSGId);
  ClusterConfiguration *ccP = homeClusterP.get();
  if (ccP != nullptr && ccP->clusterIdx != 0)
    dprintf("  Cluster \"%s\", local device name \"%s\"\n",
            ccP->clusterName.get() != nullptr ? ccP->clusterName.get() : "",
            localDevNameP.get() != nullptr ? localDevNameP.get() : "");
  uint32_t a = myAddr.value();
  int nodePart = a >= NODEADDR_RESERVED_MIN ? static_cast<int>(a) : static_cast<int>(a & NODEADDR_NODE_PART);
  char ipBuf[32];
  dprintf("  homeCluster myAddr %s <%d:%d> ipAddr %s\n", myAddr.tostring(addrBuf), static_cast<int>(a >> 24),
          nodePart, IpAddr::tostring(myIpAddr, ipBuf));
  dprintf("  Device id %08lX, mount id %d; use count %d, vfs users %d\n", static_cast<unsigned long>(devId[0]),
          mountId, useCount, nVfsUsers);
  if (useCount > 0)
    useCountTrack.dump();
  NodeAddr mgr = sgServices.getMgrAddr(const_cast<StripeGroup *>(this));
  char mgrBuf[32];
  dprintf("  Stripe group manager is %s%s, mgrChangeCount %d sgmgr seq %d\n",
          mgr == NodeAddr() ? "unknown or not yet assigned" : mgr.tostring(mgrBuf), mgr == myAddr ? " (this node)" : "",
          0, 0);
  llLockSync.dump();
  if (finalCleanupInProgress)
    dprintf("  Final cleanup is in progress.\n");
  else if (cleanupInProgress)
    dprintf("  Cleanup is in progress.\n");
  if (!sgOpen)
  {
    dprintf("  Stripe group is closed\n");
    if (panicked)
      dprintf("  State is panicked, reason %d\n", panicReason);
    return;
  }
  dprintf("  Stripe group is %s, %sformatted, and %smountable%s%s\n", "online",
          beingFormatted ? "being " : formatted ? "" : "not ", formatted && fsP.get() != nullptr ? "" : "not ",
          formatted && fsP.get() != nullptr && logFileP.get() != nullptr ? " read/write"
          : formatted && fsP.get() != nullptr                            ? " read-only"
                                                                         : "",
          beingRenamed ? " and being renamed" : "");
  dprintf("  File times: atime %s, mtime %s\n", noAtime ? "disabled" : "enabled", approxMtime ? "approximate" : "accurate");
  dprintf("  NFS mount options: %s\n", nfsSync ? "nfssync" : "nonfssync");
  dprintf("  Fluxar export %s\n", FluxarExport ? "on" : "off");
  if (pendingMountDumpP != nullptr)
  {
    ThMutex &tm = SGTableMutex();
    const bool held = tm.isLockedByCaller();
    if (!held)
      tm.acquire();
    if (const PendingVfsMount *pmP = pendingVfsMountP.get())
      pendingMountDumpP(pmP);
    if (!held)
      tm.release();
  }
  dprintf("  options from SDR or /etc/[filesystems/fstab]: \"%s\"\n",
          mountOptionsP.get() != nullptr ? mountOptionsP.get() : "(not yet read)");
  if (rootSquash)
    dprintf("  Root squashing enabled (uid %u, gid %u)\n", rootSquashUid, rootSquashGid);
  else
    dprintf("  Root squashing disabled\n");
  dprintf("  Policy file version number %d\n", policyFileVersion);
  dprintf("  Excluded disks: ");
  for (int i = 0; i < nExclDisks && exclDisksPP.get() != nullptr; i++)
    dprintf("%s;", exclDisksPP.get()[i]);
  dprintf("\n");
  dprintf("  Mount point from /etc/filesystems: \"%s\"\n",
          mountPointP.get() != nullptr ? mountPointP.get() : "(not yet read)");
  dprintf("  Dmapi is %s for the stripe group\n", dmapiEnabled ? "enabled" : "disabled");
  dprintf("  %s mounted at this node in %s mode\n", mountedHere ? "Is" : "Not",
          sgServices.isRestrictedMount(const_cast<StripeGroup *>(this)) ? "RS" : mountedRO ? "RO" : "RW");
  dprintf("  State is %spanicked, reason %d, msg printed %d,\n", panicked ? "" : "not ", panicReason, panicMsgPrinted);
  const int32_t *n = needsExceptionProcessing;
  const int32_t *r = runningExceptionProcessing;
  dprintf("  Exception processing needed/running:\n    LocalPanic %d/%d, ForcedUnmount %d/%d RemoteFailure %d/%d,\n"
          "    QuiesceResign %d/%d, QuiesceQuota %d/%d, EndUse %d/%d\n    LogAlmostFull %d/%d, LogBufferFull %d/%d\n"
          "    Phase2Recovery %d/%d, AdjustServeTM %d/%d\n",
          n[0], r[0], n[1], r[1], n[2], r[2], n[3], r[3], n[4], r[4], n[6], r[6], n[7], r[7], n[8], r[8], n[9], r[9],
          n[10], r[10]);
  dprintf("  Deallocate error counts: Errors %d, fullblocks %d subblocks %d\n", deallocErrors[0], deallocErrors[1],
          deallocErrors[2]);
  int nNodes = 0;
  for (int i = 0; i < SG_MAX_NODES; i++)
    if (panicCountByNode[i] > 0)
      nNodes++;
  if (nNodes == 0)
    dprintf("  Panic counts by node: (none)\n  ");
  else
  {
    dprintf("  Panic counts by node: %d nodes (nodeIndex:panicCount ...):\n  ", nNodes);
    for (int i = 0; i < SG_MAX_NODES; i++)
      if (panicCountByNode[i] > 0)
        dprintf(" %d:%d", i, panicCountByNode[i]);
    dprintf("\n");
  }
  dprintf("  Disk status change counts: %d total, %d suspensions\n", nDiskStatusChanges, nDiskSuspensions);
  dprintf("  Disk status changes that affect free space: %d\n", nFreeSpaceDiskChanges);
  static const char *const pgms[SG_N_RUN_REQUESTERS] = {
    "mount", "qxchfs", "qxchdisk", "qxadddisk", "qxdeldisk", "qxrpldisk", "qxrestripefs", "qxdelfs", "qxfsck",
    "qxcrfs", "unmount", "qxfsck -o", "qxdf", "qxcheckquota", "qxcheckquota online", "qxquotaon", "qxquotaoff",
    "qxdefragfs", "qxcrsnapshot/qxdelsnapshot", "qxrestorefs", "qxlssnapshot", "qxdefquotaon/off", "qxdefedquota",
    "qxsanrepairfs", "qxfileid", "qxfsctl", "qxchpolicy/qxlspolicy", "qxls/cr/del/link/unlink/chfileset", "qxperf"};
  dprintf("  Counts of sys mgmt pgms executing against the stripe group\n");
  for (int i = 0; i < SG_N_RUN_REQUESTERS; i++)
  {
    dprintf("    %s(%d)", pgms[i], executingPgmsCounts[i]);
    if (i % 5 == 4)
      dprintf("\n");
  }
  dprintf("\n");
  dprintf("  Fsck recovery %srunning\n", fsckRecoveryRunning ? "" : "not ");
  dprintf("  Quiesce all SG Ops: %s%s, users %d, normal/benchmark I/Os suspended %d/%d pending I/Os %d/%d\n",
          quiesceAllOps ? "true" : quiesceAtModuleEntry ? "at the mount's entry" : "false",
          quiesceExternal ? " (external)" : "", nQuiesceUsers,
          (ioSuspendFlags & SG_IO_NORMAL) ? 1 : 0, (ioSuspendFlags & SG_IO_BENCH) ? 1 : 0, sgNormalIOCount,
          sgBenchmarkIOCount);
  dprintf("  Tree based quotas %senabled\n", treeQuotas ? "" : "not ");
  dprintf("  DescUpdateFlags 0x%08X\n", descUpdateFlags);
  // The disks' states as the manager last changed them.
  dprintf("  Stripe group descriptor:\n");
  sgDesc.dump(-1);
  dprintf("  estFullBlockReadTime = %.3f ms estFullBlockWriteTime = %.3f ms\n", estFullBlockReadTime * 1000,
          estFullBlockWriteTime * 1000);
}
