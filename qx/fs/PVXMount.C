// The kernel's mount and unmount of a file system on this node (see the
// header).
#include "qx/fs/PVXMount.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/textParse.h"
#include "qx/disk/Disk.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/ModuleGate.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SyncFS.h"
#include "qx/lockmgr/RecLock/RecLockHooks.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGLostDisks.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/dmapiTicks.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/Conflict.h"

namespace {

const unsigned HOOK_MOUNT = 0x32210301;
const unsigned HOOK_UNMOUNT = 0x32210302;
const int MountMsgSet = 8;
const Errno E_RESTORE_PENDING = 312;
const Errno E_READ_ONLY_FS = 30;
const Errno E_PANICKED = 666;
const Errno E_SAN_STATE_EXISTS = 56;
const int PageBytes = 4096;
// Kernel mount flags: a normal mount; a restricted one has none.
const uint32_t KernelMountNormal = 2;
// The "useNSDserver" value is taken up to this many characters.
const size_t NsdValueLen = 1024;

TriggerPoint holdMountBeforeModule("holdMountBeforeModule",
                                   "Hold a mount counted as here before the module knows it until disarmed");

// The root directory locked and read through an operation of its own.
struct RootHold
{
  FSOperation op;
};

Errno lockRootDirReal(StripeGroup *sgP, int mode, void **holdP)
{
  *holdP = nullptr;
  auto *h = new (std::nothrow) RootHold;
  if (h == nullptr)
    return E_NOMEM;
  Errno err = h->op.CheckSGUse(sgP);
  FileUID uid;
  uid.inodeNum = RootDirInode;
  uid.gen.set(RootDirGen);
  OpenFile *ofP = nullptr;
  if (err == E_OK)
    err = h->op.createLockedFile(sgP, uid, 0, mode, &ofP, nullptr, 0);
  if (err == E_OK)
  {
    err = ofP->metadata.getInode(GenNum(RootDirGen), 0, nullptr);
    if (err == E_OK && h->op.lockmode != mode)
    {
      uint32_t dropped = 0;
      err = h->op.changeFileLock(mode, &dropped, 0);
    }
    if (err != E_OK)
      h->op.relAllLocks();
  }
  if (err != E_OK)
  {
    delete h;
    return err;
  }
  *holdP = h;
  return E_OK;
}

void releaseRootDirReal(void *hold)
{
  auto *h = static_cast<RootHold *>(hold);
  if (h == nullptr)
    return;
  h->op.relAllLocks();
  delete h;
}

void exportEvent(const char *fmt, StripeGroup *sgP)
{
  if (!sgMgrLayerCalls.eventsExporterActive())
    return;
  char text[1100];
  (void)snprintf(text, sizeof text, fmt, sgP->getFullName());
  sgMgrLayerCalls.exportEvent(text);
}

uint32_t pages(int32_t bytes)
{
  return bytes <= 0 ? 0 : static_cast<uint32_t>((bytes + PageBytes - 1) / PageBytes);
}

// The mount information the module keeps of a mounted file system.
int setMountInfo(StripeGroup *sgP, unsigned mountId, uint32_t kernelFlags)
{
  uint32_t dev[2] = {sgP->devId[0], sgP->devId[1]};
  uint32_t info[4] = {static_cast<uint32_t>(sgP->localSGId), kernelFlags,
                      static_cast<uint32_t>(sgP->sgDesc.dataBytesPerFullBlock), sgKernelForm(sgP)};
  uint32_t sizes[2] = {pages(sgP->sgDesc.fullBlockSize), pages(sgP->sgDesc.indirectBlockSize)};
  return kxSetMountInfoByID(static_cast<int>(mountId), dev, &sgP->sgUid, info, sizes);
}

// A failure after the kernel's mount information was asked for, or after
// the root directory was locked: the file system is not mounted here.
void notMountedHere(StripeGroup *sgP)
{
  sgP->mountedHere = 0;
  sgP->mountId = 0;
  InodePrefetchInstance::StopAllPrefetchesForSG(sgP);
}

// The name of the snapshot being restored, or "Snapshot Id %d".
// "PVXMountFS: waiting for DMAPI mount disposition".
const int WaitDmMountDisp = 8 * 1024 + 51;

// A DMAPI-enabled mount of this cluster's file system waits, within the
// mount time-out, until some data management session has registered for
// the mount event; once one wait ended (or a session registered) no later
// mount waits.  The wait never fails the mount.
void waitForMountDisposition(StripeGroup *sgP, int msgDest)
{
  SharedSeg *segP = shSeg();
  GlobalFS *gP = gblFS();
  if (segP == nullptr || gP == nullptr || segP->dmapiEnable == 0 || !sgP->dmapiIsEnabled() ||
      sgP->homeClusterP.get() != myClusterCfg())
    return;
  int32_t flag = __atomic_load_n(&segP->dmWaitFlag, __ATOMIC_ACQUIRE);
  if (flag != 1)
    return;
  int32_t ticks = segP->dmapiWaitTicks[DmMountTimer][0];
  const int32_t period = segP->dmapiWaitTicks[DmMountTimer][1];
  bool counted = false;
  while (__atomic_load_n(&gP->dmNumSessRegForMount, __ATOMIC_ACQUIRE) == 0 && ticks != 0 && flag == 1)
  {
    if (!counted)
    {
      __atomic_add_fetch(&segP->dmMountTimeoutOpCount, 1, __ATOMIC_ACQ_REL);
      counted = true;
      (void)cprintf(msgDest, MountMsgSet, 180,
                    "Mount of %s is waiting for the mount disposition to be set by some data management "
                    "application.\n",
                    sgP->getFullName());
    }
    Thread::delayFor(HiResTime(static_cast<uint32_t>(period > 0 ? period : 1), 0), WaitDmMountDisp,
                     "PVXMountFS: waiting for DMAPI mount disposition");
    if (ticks > 0)
      ticks--;
    flag = __atomic_load_n(&segP->dmWaitFlag, __ATOMIC_ACQUIRE);
  }
  (void)__atomic_compare_exchange_n(&segP->dmWaitFlag, &flag, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  if (counted)
    __atomic_sub_fetch(&segP->dmMountTimeoutOpCount, 1, __ATOMIC_ACQ_REL);
}

void restoringName(StripeGroup *sgP, SGSnapId id, char *buf, size_t size)
{
  buf[0] = '\0';
  sgP->descMutex.acquire();
  SGSnapData *s = sgP->getSnapItemById(id);
  if (s != nullptr && s->snapDirNameP != nullptr && s->snapDirNameP[0] != '\0')
    (void)snprintf(buf, size, "%s", s->snapDirNameP);
  sgP->descMutex.release();
  if (buf[0] == '\0')
    (void)snprintf(buf, size, "Snapshot Id %d", static_cast<int>(id));
}

}  // namespace

MountRootCalls mountRootCalls = {lockRootDirReal, releaseRootDirReal};

Errno (*unmountSyncP)(StripeGroup *sgP) = [](StripeGroup *sgP) {
  return sgP->fsP.get() != nullptr ? syncFS(sgP, 1, nullptr, nullptr) : E_OK;
};

void resetMountRootCalls()
{
  mountRootCalls = {lockRootDirReal, releaseRootDirReal};
}

Errno PVXMountFS(StripeGroup *sgP, unsigned mountId, unsigned readOnly, int traceArg, const char *optionsP,
                 int helperPid, int msgDest)
{
  const char *opts = optionsP != nullptr ? optionsP : "";
  TRACE_X(TRACE_fs, 1, HOOK_MOUNT, "PVXMountFS %s id %u ro %u arg %d pid %d options \"%s\"\n", sgP->getName(),
          mountId, readOnly, traceArg, helperPid, opts);
  // The options this mount itself gives.
  char value[NsdValueLen + 1];
  const bool restricted = parseOptions(opts, "rs", value, sizeof value) != nullptr;
  if (parseOptions(opts, "useNSDserver", value, sizeof value) != nullptr && value[0] != '\0')
    sgP->useNsdServer = Disk::dskAccessType2val(value);
  const bool ro = readOnly != 0 || restricted;

  // One mount or unmount of the file system at a time.
  sgP->mountMutex.acquire();
  sgP->mountInProgress = 1;
  Errno err = E_OK;
  void *rootHold = nullptr;
  bool rootLocked = false;
  if (sgP->mountedHere)
    err = E_BUSY;
  // The open joins the file system through its manager.
  if (err == E_OK)
  {
    OpenFSForWhat what = restricted ? OpenForRestrictedMount : readOnly ? OpenForROMount : OpenForRWMount;
    err = PVXOpenFS(sgP, what, restricted ? 1 : 0, msgDest);
    if (err == E_READ_ONLY_FS && !ro)
      (void)eprintf(msgDest, MountMsgSet, 118, "Mount of %s failed: cannot mount restorable file system read/write.\n",
                    sgP->getFullName());
  }
  // The configured options, then this mount's over them.
  if (err == E_OK)
  {
    // The configured options are loaded with the stripe group; a group
    // without them cannot be mounted.
    if (sgP->mountOptionsP.get() == nullptr)
      err = E_INVAL;
    else
    {
      sgP->scanMountOptions(sgP->mountOptionsP.get(), 1);
      sgP->scanMountOptions(opts, 0);
      if (restricted)
        sgP->noAtime = 1;
      sgP->mountedRO = ro ? 1 : 0;
    }
  }
  // A snapshot restore left unfinished allows a restricted mount only.
  SGSnapId restoring = -1;
  if (err == E_OK && sgP->isBeingRestored(&restoring))
  {
    char name[256];
    restoringName(sgP, restoring, name, sizeof name);
    if (restricted)
      (void)cprintf(msgDest, MountMsgSet, 219, "Attention: Snapshot %s was being restored to %s.\n", name,
                    sgP->getFullName());
    else
    {
      (void)eprintf(msgDest, MountMsgSet, 220,
                    "Mount of %s failed: snapshot %s must be restored before it can be mounted.\n",
                    sgP->getFullName(), name);
      err = E_RESTORE_PENDING;
    }
  }
  // The root directory stays locked until the kernel knows the mount.
  if (err == E_OK)
  {
    err = mountRootCalls.lock(sgP, sgP->approxMtime ? lm_rf : lm_rs, &rootHold);
    rootLocked = err == E_OK;
  }
  // A mount whose helper was killed meanwhile goes no further.
  if (err == E_OK && helperPid != -1 && PendingVfsMount::killed(sgP, helperPid))
    err = E_CHILD;
  uint32_t kernelFlags = 0;
  if (err == E_OK)
  {
    sgP->mountId = static_cast<int32_t>(mountId);
    sgP->mountedHere = 1;
    kernelFlags = restricted ? 0 : KernelMountNormal;
    if (kernelFlags == KernelMountNormal)
      waitForMountDisposition(sgP, msgDest);
    // Its share of the page pool's prefetch pages, now that the file
    // system counts as mounted here, rather than at the next rebalance.
    if (PagePoolP != nullptr)
      PagePoolP->assignPrefetchPerMount(0);
    // Its disks bound the buffer cleaners from now on, not only from the
    // next sync cycle: until that cycle no cleaner would run, the pool
    // would fill with dirty buffers and every new block would wait for
    // another file's dirty buffer to be written.  The next cycle stores
    // the count of every mount again.
    if (kernelFlags == KernelMountNormal)
      __atomic_add_fetch(&gblFS()->nAvailableDisksInUse, sgP->numOfAvailableDisksInUse(), __ATOMIC_SEQ_CST);
  }
  // An exported file system serves its metadata clients.
  if (err == E_OK && sgP->FluxarExport)
  {
    err = sgP->startFluxarMdc();
    if (err == E_SAN_STATE_EXISTS)
      err = E_OK;
    if (err != E_OK)
      notMountedHere(sgP);
  }
  // The kernel learns the mount; the helper's death still undoes it.
  if (err == E_OK)
  {
    // The module's command answers its own code (a refused mount event's
    // among them), not a host errno.
    if (holdMountBeforeModule.goesOffStanding())
      while (holdMountBeforeModule.isEnabled())
        Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdMountBeforeModule trigger");
    int rc = enterModule(sgP, setMountInfo, mountId, kernelFlags);
    mountRootCalls.release(rootHold);
    rootLocked = false;
    err = static_cast<Errno>(rc);
    if (err == E_OK && helperPid != -1 && PendingVfsMount::killed(sgP, helperPid))
      err = E_CHILD;
    if (err != E_OK)
      notMountedHere(sgP);
  }
  if (rootLocked)
    mountRootCalls.release(rootHold);
  if (err == E_OK)
  {
    exportEvent("_event_ local_mount _sg_ %s\n", sgP);
    sgP->BeginUse();
  }
  // Waiters for the mount's end wake, whatever the outcome.
  sgP->mountInProgress = 0;
  sgP->quotaClientInitCond.broadcast(E_OK);
  if (err != E_OK && !sgP->mountedHere)
    sgP->mountId = 0;
  sgP->mountMutex.release();
  TRACE_X(TRACE_fs, 1, HOOK_MOUNT, "PVXMountFS %s: %d\n", sgP->getName(), err);
  return err;
}

Errno PVXUnmountFS(StripeGroup *sgP, unsigned forced)
{
  const bool mounted = sgP->mountedHere != 0;
  consprintf(stdout, "Command: unmount %s%s%s\n", sgP->getFullName(), forced ? " forced" : "",
             mounted ? "" : "internal");
  Errno err = E_OK;
  // A mounted file system is synced first; a forced unmount goes on after a failed sync.
  if (mounted)
  {
    err = unmountSyncP(sgP);
    sayChangesLostWithDisks(sgP, err, forced != 0);
    if (err != E_OK && err != E_PANICKED && !forced)
      goto out;
    err = E_OK;
    // A forced unmount gives up the data-management access rights held
    // here on the file system (the module refuses any other unmount while
    // some are held), so that their locks and opens go with the mount.
    if (forced && dmUnmountCleanupHookP != nullptr)
    {
      const Errno dmErr = dmUnmountCleanupHookP(sgP);
      if (dmErr != E_OK)
        logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, dmErr, 0, 0);
    }
    // A forced unmount removes the record locks still held here while the
    // module knows the mount, so that requests of other nodes queued
    // behind them are told, and hands the module's waiting recoveries
    // back.
    if (forced && recLockResetFileSystemP != nullptr)
      recLockResetFileSystemP(sgP);
    else if (forced)
      (void)StripeGroupCfg::kernel.retryRecover(1);
  }
  // The kernel forgets the mount; the file system leaves its manager.
  sgP->mountMutex.acquire();
  {
    int rc = kxClearMountInfo(&sgP->sgUid, 1);
    TRACE_X(TRACE_fs, 1, HOOK_UNMOUNT, "PVXUnmountFS %s: clear mount info %d\n", sgP->getName(), rc);
  }
  sgP->mountId = 0;
  if (sgP->mountedHere)
  {
    sgP->mountedHere = 0;
    // The prefetches hold uses of the file system: they go first.
    InodePrefetchInstance::StopAllPrefetchesForSG(sgP);
    sgP->EndUse();
    (void)sgServices.SGUmount(sgP, 0);
  }
  exportEvent("_event_ local_unmount _sg_ %s\n", sgP);
  sgP->mountMutex.release();
out:
  consprintf(stdout, "Command: err %d: unmount %s\n", err, sgP->getFullName());
  if (err != E_OK)
    (void)printErrnoMsg(1, err, sgP);
  return err;
}

namespace {
// The hooks of the layers below, set where every program with this file
// has them.
struct MountHooks
{
  MountHooks()
  {
    unmountFSHookP = PVXUnmountFS;
    sgMountFSHookP = [](StripeGroup *sgP, int mountId, int readOnly, int localId, const char *options, int helperPid,
                        int msgDest) {
      return PVXMountFS(sgP, static_cast<unsigned>(mountId), static_cast<unsigned>(readOnly), localId, options,
                        helperPid, msgDest);
    };
  }
} mountHooks;
}  // namespace
