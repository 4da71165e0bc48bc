// The stripe group table: lookups and creation, removal, snapshots of the
// table, the node-failure and quorum-loss handling of a cluster's stripe
// groups, the remount pass after a daemon restart and the table's dump.
#include "qx/stripe/StripeGroupCfg.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/cfgmgr/StripeGroupTableCalls.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/kernext/records/catalogRecords.h"
#include "qx/stripe/FileCacheShare.h"
#include "qx/stripe/SGHooks.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"

namespace {

// Whether this node manages the stripe group.  A stripe group without a
// cluster has no address of its own ("none"), which must not match a
// manager that is not known either.
bool managedHere(StripeGroup *sgP)
{
  NodeAddr mgr = sgServices.getMgrAddr(sgP);
  return !mgr.isReserved() && mgr == sgP->myAddr;
}

const Errno E_2BIG = 7;
const Errno E_NODEV = 19;

bool sameUid(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

int cleanupVinfoDefault(StripeGroup *sgP, int snapId, int filesetId)
{
  return kxCleanupVinfo(toKernelForm(sgP), snapId, filesetId);
}

// The wait of a lookup for a clean-up or a panic to end.
const int WaitSGCleanupReason = 28 * 1024 + 4;

bool clusterUsable(ClusterConfiguration *ccP)
{
  if (ccP == nullptr)
    return false;
  return ccP->clusterIdx != 0 || ccP->gpdStatus != gpdNoQuorum;
}

const char *clusterNameOf(ClusterConfiguration *ccP)
{
  return ccP != nullptr && ccP->clusterName.get() != nullptr ? ccP->clusterName.get() : "";
}

// The name the kernel's mount information gives a mount: the "dev" option
// when there is one, else the device name.
void mountDevName(const MountInfoRecord &rec, char *buf, size_t len)
{
  const char *opts = rec.options;
  const char *p = opts;
  buf[0] = '\0';
  while (p != nullptr && *p != '\0')
  {
    if (strncmp(p, "dev=", 4) == 0)
    {
      const char *v = p + 4;
      size_t n = strcspn(v, ",");
      if (n < len)
      {
        memcpy(buf, v, n);
        buf[n] = '\0';
        return;
      }
      break;
    }
    p = strchr(p, ',');
    if (p != nullptr)
      p++;
  }
  snprintf(buf, len, "%s", rec.mountPoint);
}

bool optionValue(const char *opts, const char *key, char *buf, size_t len)
{
  size_t klen = strlen(key);
  const char *p = opts;
  while (p != nullptr && *p != '\0')
  {
    if (strncmp(p, key, klen) == 0 && p[klen] == '=')
    {
      const char *v = p + klen + 1;
      size_t n = strcspn(v, ",");
      if (n >= len)
        return false;
      memcpy(buf, v, n);
      buf[n] = '\0';
      return true;
    }
    p = strchr(p, ',');
    if (p != nullptr)
      p++;
  }
  return false;
}

// Ends a use taken by a snapshot of the table: the last one on an
// exception thread, so that the (possibly long) clean-up runs there.
void endSnapshotUseM(StripeGroup *sgP)
{
  if (sgP->useCount <= 1)
    sgP->raiseException(sgExceptionEndUse);
  else
    sgP->decrUseCount();
}

}  // namespace

StripeGroup *StripeGroupCfg::stripeGroupP[maxStripeGroups] = {};

void forEachOpenFileSystem(const std::function<void(StripeGroup *)> &fn)
{
  SGTableMutex().acquire();
  for (StripeGroup *sgP : StripeGroupCfg::stripeGroupP)
    if (sgP != nullptr && sgP->fsP.get() != nullptr)
      fn(sgP);
  SGTableMutex().release();
}
int StripeGroupCfg::nStripeGroups = 0;

namespace {
FileSystem *mountedFS(const DiskUID &uid)
{
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) != E_OK || sgP == nullptr)
    return nullptr;
  FileSystem *fsP = sgP->mountedHere ? sgP->fsP.get() : nullptr;
  sgP->EndUse();
  return fsP;
}

// The layers under the stripe group look a stripe group of the table up
// (qx/stripe/SGHooks.h) and have a file system's share of the file cache
// changed (qx/tm/TokenServer.h) through hooks, set before main in every
// program that has the table.
struct LowerLayerHooks
{
  LowerLayerHooks()
  {
    sgLookupByUidHookP = [](const DiskUID &uid) { return StripeGroupCfg::getStripeGroup(uid); };
    sgMountedFSHookP = mountedFS;
    changeMaxFilesToCacheHookP = changeMaxFilesToCache;
  }
} lowerLayerHooks;

const StripeGroupTableCalls clusterCalls = {
  StripeGroupCfg::HandleNodeFailurePhase1, StripeGroupCfg::HandleNodeFailurePhase2,
  StripeGroupCfg::HandleNodeFailurePhase3, StripeGroupCfg::isSGExceptionPending,
  StripeGroupCfg::HandleQuorumLoss,        StripeGroupCfg::hasFSMounted,
  StripeGroupCfg::HandleMultiTMChange,     StripeGroupCfg::dump,
  StripeGroupCfg::dumpSGMgr,               sanDumpAllFluxar,
};
}  // namespace

void StripeGroupCfg::registerClusterCalls()
{
  setStripeGroupTableCalls(&clusterCalls);
}
int StripeGroupCfg::nFailuresPending = 0;
SGLeaveMsg *StripeGroupCfg::SGLeaveMsgP = nullptr;
int StripeGroupCfg::InitialRemountFSComplete = 0;
SGTableKernelCalls StripeGroupCfg::kernel = {kxGetLocalSGIdCounter, kxCatalogGetMounts, kxGetMountInfoByID,
                                             kxRetryRecover, cleanupVinfoDefault};
void (*StripeGroupCfg::delayP)(HiResTime duration, int reason, const char *text) = Thread::delayFor;

// ---- Lookups

Errno StripeGroupCfg::splitDeviceName(const char *name, char *clusterBuf, size_t clusterLen, const char **fsNamePP)
{
  clusterBuf[0] = '\0';
  const char *colon = strchr(name, ':');
  const char *slash = strchr(name, '/');
  const char *fsName = name;
  if (colon != nullptr && (slash == nullptr || slash > colon))
  {
    size_t n = static_cast<size_t>(colon - name);
    if (n >= clusterLen)
      return E_INVAL;
    memcpy(clusterBuf, name, n);
    clusterBuf[n] = '\0';
    fsName = colon + 1;
  }
  else if (strncmp(name, "//", 2) == 0)
  {
    const char *start = name + 2;
    const char *end = strchr(start, '/');
    if (end == nullptr || end == start || end[1] == '\0')
      return E_INVAL;
    size_t n = static_cast<size_t>(end - start);
    if (n >= clusterLen)
      return E_INVAL;
    memcpy(clusterBuf, start, n);
    clusterBuf[n] = '\0';
    fsName = end + 1;
  }
  *fsNamePP = bypassDevPrefix(fsName);
  return E_OK;
}

Errno StripeGroupCfg::useStripeGroup(StripeGroup **sgPP, const char *sgNameP, const DiskUID *sgIDP, int mountid,
                                     int flags, int localId)
{
  LOGASSERT_TEXT(sgNameP != nullptr || sgIDP != nullptr || mountid != 0,
                 "sgNameP != NULL || sgIDP != NULL || mountid != 0");
  char clusterName[maxComposedName];
  const char *fsName = nullptr;
  if (sgNameP != nullptr)
  {
    Errno err = splitDeviceName(sgNameP, clusterName, sizeof clusterName, &fsName);
    if (err != E_OK)
      return err;
  }

  SGTableMutex().acquire();
  Errno err = E_OK;
  StripeGroup *sgP = nullptr;
  HiResTime addrWait(60u, 0u);
  for (;;)
  {
    // The cluster the name belongs to.
    ClusterConfiguration *ccP = nullptr;
    bool filter = sgNameP != nullptr;
    if (filter && clusterName[0] != '\0')
    {
      // With creation allowed an unknown cluster is joined through its
      // contact nodes, the table mutex released meanwhile.
      err = ClusterConfiguration::findClusterByName(&ccP, clusterName, flags & SG_USE_CREATE);
      if (err != E_OK)
        break;
    }
    else if (filter)
      ccP = myClusterCfg();

    // The file system, looked for in the table in order.
    sgP = nullptr;
    for (int i = 0; i < nStripeGroups && sgP == nullptr; i++)
    {
      StripeGroup *p = stripeGroupP[i];
      if (filter && p->homeClusterP.get() != ccP)
        continue;
      bool match = fsName != nullptr ? strcmp(p->getName(), fsName) == 0
                   : sgIDP != nullptr ? sameUid(p->sgUid, *sgIDP)
                                      : p->mountId == mountid;
      if (match)
        sgP = p;
    }
    if (sgP != nullptr && !filter)
      ccP = sgP->homeClusterP.get();

    // A first use needs a usable cluster.
    if ((sgP == nullptr || sgP->useCount == 0) && !clusterUsable(ccP))
    {
      err = (flags & SG_USE_CREATE) ? 46 : E_NODEV;
      sgP = nullptr;
      break;
    }

    // One not in the table is created when the caller asks for that.
    if (sgP == nullptr)
    {
      if (!(flags & SG_USE_CREATE) || fsName == nullptr)
      {
        err = E_NODEV;
        break;
      }
      if (nStripeGroups >= maxStripeGroups)
      {
        err = E_2BIG;
        break;
      }
      Errno cerr = E_OK;
      sgP = new StripeGroup(fsName, ccP, &cerr);
      if (sgP == nullptr)
      {
        err = E_NOMEM;
        break;
      }
      if (cerr != E_OK)
      {
        delete sgP;
        sgP = nullptr;
        err = cerr;
        break;
      }
      stripeGroupP[nStripeGroups++] = sgP;
      if (localId == -1)
      {
        uint64_t cid = ccP->clusterId;
        sgP->localSGId = kernel.getLocalSGIdCounter(fsName, static_cast<uint32_t>(cid),
                                                    static_cast<uint32_t>(cid >> 32));
      }
    }

    // A local id the caller gives replaces the counted one.
    if (localId != -1)
      sgP->localSGId = localId;

    // Waits start the lookup over.
    if (((flags & SG_USE_WAIT_CLEANUP) && sgP->cleanupInProgress) || ((flags & SG_USE_WAIT_PANIC) && sgP->panicked) ||
        ((flags & SG_USE_WAIT_CLOSE) && sgP->closeIsRunning() && sgP->fsP.get() == nullptr) || sgP->finalCleanupInProgress)
    {
      sgP = nullptr;
      (void)SGTableCond().wait(WaitSGCleanupReason, "waiting for SG cleanup");
      continue;
    }

    // The use is counted; the first one ties the group to its cluster.
    if (sgP->useCount == 0)
    {
      ccP->incrCCUseCount();
      sgP->myAddr = ccP->myAddr;
    }
    else if (sgP->myAddr != ccP->myAddr)
    {
      // The node joined its cluster again under another address while a
      // use from before still ends (a panicked mount going away): the new
      // use waits for it, at most a minute, so that the group is tied to
      // the address the node has now.
      sgP = nullptr;
      if (addrWait == HiResTime(0u, 0u))
      {
        err = E_BUSY;
        break;
      }
      (void)SGTableCond().waitTimed(WaitSGCleanupReason, "waiting for SG cleanup", &addrWait);
      continue;
    }
    NodeInfo *nodeP = ccP->addr2NodeInfo(sgP->myAddr);
    sgP->myIpAddr = nodeP != nullptr ? nodeP->iaddr : IpAddr(-1);
    sgP->incrUseCount();
    break;
  }
  *sgPP = err == E_OK ? sgP : nullptr;
  SGTableMutex().release();
  return err;
}

Errno StripeGroupCfg::useStripeGroupByName(StripeGroup **sgPP, const char *name, int flags,
                                           ClusterConfiguration *ccP, int localId)
{
  char composed[maxComposedName];
  int n = 0;
  if (ccP != nullptr && ccP->clusterIdx != 0)
    n = snprintf(composed, sizeof composed, "%s:%s", clusterNameOf(ccP), name);
  else
    n = snprintf(composed, sizeof composed, "%s", name);
  // A longer name is refused, never cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof composed)
  {
    *sgPP = nullptr;
    return E_INVAL;
  }
  return useStripeGroup(sgPP, composed, nullptr, 0, flags, localId);
}

StripeGroup *StripeGroupCfg::getStripeGroup(const DiskUID &uid)
{
  for (int i = 0; i < nStripeGroups; i++)
    if (stripeGroupP[i] != nullptr && sameUid(stripeGroupP[i]->sgUid, uid))
      return stripeGroupP[i];
  return nullptr;
}

StripeGroup *StripeGroupCfg::getStripeGroup(const char *name)
{
  const char *n = bypassDevPrefix(name);
  for (int i = 0; i < nStripeGroups; i++)
    if (stripeGroupP[i] != nullptr && strcmp(stripeGroupP[i]->getName(), n) == 0)
      return stripeGroupP[i];
  return nullptr;
}

void StripeGroupCfg::waitForUsesToEnd(const char *name, HiResTime timeout)
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  for (;;)
  {
    // The end of every last use's clean-up broadcasts; one that gave way
    // to a newer use runs again, to that end, when the newer use ends.
    const StripeGroup *sgP = getStripeGroup(name);
    if (sgP == nullptr || sgP->mountedHere ||
        (sgP->useCount == 0 && !sgP->cleanupInProgress && !sgP->finalCleanupInProgress))
      break;
    if (timeout == HiResTime(0u, 0u))
      break;
    (void)SGTableCond().waitTimed(WaitSGCleanupReason, "waiting for SG cleanup", &timeout);
  }
  tm.release();
}

void StripeGroupCfg::waitWhileLogOutlivesFS(const DiskUID &uid, HiResTime period)
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  for (;;)
  {
    // The close broadcasts once the log is gone; an open that builds the
    // file system again meanwhile is seen at the next check.
    const StripeGroup *sgP = getStripeGroup(uid);
    if (sgP == nullptr || sgP->logFileP.get() == nullptr || sgP->fsP.get() != nullptr)
      break;
    HiResTime timeout = period;
    (void)SGTableCond().waitTimed(WaitSGCleanupReason, "waiting for SG cleanup", &timeout);
  }
  tm.release();
}

void StripeGroupCfg::removeSG(StripeGroup *sgP)
{
  LOGASSERT_TEXT(sgP->useCount == 0, "sgP->useCount == 0");
  for (int i = 0; i < nStripeGroups; i++)
  {
    if (stripeGroupP[i] != sgP)
      continue;
    for (int j = i; j + 1 < nStripeGroups; j++)
      stripeGroupP[j] = stripeGroupP[j + 1];
    stripeGroupP[--nStripeGroups] = nullptr;
    delete sgP;
    return;
  }
  // Not in the table: such an object is never formatted.
  LOGASSERT_TEXT(!sgP->formatted, "!sgP->formatted");
}

Errno StripeGroupCfg::takeSGTableSnapshot(ClusterConfiguration *ccP, StripeGroup ***arrayPP, int *countP)
{
  SGTableMutex().acquire();
  auto *arr = new (std::nothrow) StripeGroup *[nStripeGroups > 0 ? nStripeGroups : 1];
  LOGASSERT_TEXT(arr != nullptr, "sgList != NULL");
  int n = 0;
  for (int i = 0; i < nStripeGroups; i++)
  {
    StripeGroup *p = stripeGroupP[i];
    if ((ccP == nullptr || p->homeClusterP.get() == ccP) && p->useCount > 0)
    {
      p->incrUseCount();
      arr[n++] = p;
    }
  }
  SGTableMutex().release();
  *arrayPP = arr;
  *countP = n;
  return E_OK;
}

Errno StripeGroupCfg::takeSGIDSnapshot(ClusterConfiguration *ccP, DiskUID **arrayPP, int *countP)
{
  SGTableMutex().acquire();
  auto *arr = new (std::nothrow) DiskUID[nStripeGroups > 0 ? nStripeGroups : 1];
  LOGASSERT_TEXT(arr != nullptr, "sgIDList != NULL");
  int n = 0;
  for (int i = 0; i < nStripeGroups; i++)
  {
    StripeGroup *p = stripeGroupP[i];
    if ((ccP == nullptr || p->homeClusterP.get() == ccP) && p->useCount > 0 && p->formatted && p->sgOpen &&
        !p->cleanupInProgress && !p->beingRenamed)
      arr[n++] = p->sgUid;
  }
  SGTableMutex().release();
  *arrayPP = arr;
  *countP = n;
  return E_OK;
}

// ---- Cluster events

void StripeGroupCfg::HandleNodeFailurePhase1(ClusterConfiguration *ccP, NodeAddr leader)
{
  StripeGroup **list = nullptr;
  int n = 0;
  (void)takeSGTableSnapshot(ccP, &list, &n);
  for (int i = 0; i < n; i++)
  {
    list[i]->handleNodeFailurePhase1();
    SGTableMutex().acquire();
    endSnapshotUseM(list[i]);
    SGTableMutex().release();
  }
  if (leader == ccP->myAddr && ccP->cfgMgrAddr != ccP->myAddr)
    (void)ccP->changeMgr(ccP->myAddr);
  delete[] list;
}

void StripeGroupCfg::HandleMultiTMChange(int reason)
{
  SGTableMutex().acquire();
  for (int i = 0; i < nStripeGroups; i++)
  {
    StripeGroup *p = stripeGroupP[i];
    if (p == nullptr || p->useCount <= 0 || !managedHere(p))
      continue;
    if (reason == MultiTMConfigChanged)
    {
      // Whether several servers are wanted is computed again by the
      // adjustment itself.
      sgServices.mgrSetMultiTMCfgChange(p);
      p->raiseException(sgExceptionAdjustServeTM);
    }
    else if (sgServices.mgrMultiTMWanted(p))
      p->raiseException(sgExceptionAdjustServeTM);
  }
  SGTableMutex().release();
}

void StripeGroupCfg::HandleNodeFailurePhase2(ClusterConfiguration *ccP)
{
  (void)ccP->DoNodeFailureRecovery();
}

int StripeGroupCfg::HandleNodeFailurePhase3(ClusterConfiguration *ccP, int n, RpcContext *rctxP)
{
  int took = 0;
  SGTableMutex().acquire();
  int nRecoveries = 0;
  for (int i = 0; i < nStripeGroups; i++)
  {
    StripeGroup *p = stripeGroupP[i];
    if (p->useCount <= 0 || p->homeClusterP.get() != ccP)
      continue;
    if (managedHere(p))
    {
      p->raiseException(sgExceptionPhase3Recovery);
      nRecoveries++;
    }
    p->raiseException(sgExceptionRemoteFailure);
  }
  if (nRecoveries > 0 || nFailuresPending > 0)
    nFailuresPending += n;
  bool pending = nFailuresPending > 0;
  if (rctxP != nullptr)
  {
    took = 1;
    if (pending)
    {
      auto *m = new (std::nothrow) SGLeaveMsg;
      LOGASSERT_TEXT(m != nullptr, "lmsgP != NULL");
      m->hdr = *rctxP->msgP;
      m->rctx = *rctxP;
      m->rctx.msgP = &m->hdr;
      m->rctx.replied = 0;
      m->ccP = ccP;
      m->nextP = SGLeaveMsgP;
      SGLeaveMsgP = m;
    }
  }
  SGTableMutex().release();
  if (rctxP != nullptr && !pending)
  {
    // Answered without the table's mutex, through a copy of the leave's
    // context, as a recovery that ends later answers: the handler then
    // sends nothing.
    RpcContext copy = *rctxP;
    copy.replied = 0;
    qxcSendReplyVa(&copy, nullptr, QXC_PL_END);
  }
  if (!pending)
    RecoveryDoneMsg(n, ClusterConfiguration::nClusters > 1 ? clusterNameOf(ccP) : nullptr);
  (void)kernel.retryRecover(1);
  return took;
}

void StripeGroupCfg::phase3RecoveryDone(StripeGroup *sgP)
{
  SGTableMutex().acquire();
  int n = 0;
  SGLeaveMsg *listP = nullptr;
  if (nSGExceptionPendingM(sgExceptionPhase3Recovery, nullptr, nullptr) == 1 &&
      !sgP->needsExceptionProcessing[sgExceptionPhase3Recovery])
  {
    n = nFailuresPending;
    nFailuresPending = 0;
    listP = SGLeaveMsgP;
    SGLeaveMsgP = nullptr;
  }
  SGTableMutex().release();
  while (listP != nullptr)
  {
    SGLeaveMsg *m = listP;
    listP = m->nextP;
    qxcSendReplyVa(&m->rctx, nullptr, QXC_PL_END);
    delete m;
  }
  if (n != 0)
    RecoveryDoneMsg(n, ClusterConfiguration::nClusters > 1 ? clusterNameOf(sgP->homeClusterP.get()) : nullptr);
}

void StripeGroupCfg::HandleQuorumLoss(ClusterConfiguration *ccP)
{
  StripeGroup *list[maxStripeGroups];
  int n = 0;
  SGTableMutex().acquire();
  for (int i = 0; i < nStripeGroups; i++)
  {
    StripeGroup *p = stripeGroupP[i];
    if (p->homeClusterP.get() != ccP || p->finalCleanupInProgress)
      continue;
    if (p->useCount == 0)
      ccP->incrCCUseCount();
    if (!p->panicked)
    {
      p->panicked = 1;
      p->panicReason = E_SG_MOUNT_LOST;
      p->raiseException(sgExceptionLocalPanic);
      p->raiseException(sgExceptionForcedUnmount);
    }
    p->incrUseCount();
    list[n++] = p;
  }
  SGTableMutex().release();

  for (int i = 0; i < n; i++)
  {
    sgServices.mgrHandleQuorumLoss(list[i]);
    SGTableMutex().acquire();
    endSnapshotUseM(list[i]);
    SGTableMutex().release();
  }

  SGTableMutex().acquire();
  for (;;)
  {
    bool busy = false;
    for (int i = 0; i < nStripeGroups && !busy; i++)
    {
      StripeGroup *p = stripeGroupP[i];
      busy = p->homeClusterP.get() == ccP && (p->panicked || p->finalCleanupInProgress);
    }
    if (!busy)
      break;
    (void)SGTableCond().wait(WaitSGCleanupReason, "waiting for SG cleanup");
  }
  SGTableMutex().release();
}

int StripeGroupCfg::hasFSMounted(const char *clusterName)
{
  CatalogMounts mounts = {};
  if (kernel.catalogGetMounts(&mounts) != 0)
    return 0;
  size_t clen = strlen(clusterName);
  int count = 0;
  for (int i = 0; i < mounts.count && i < CATALOG_MAX_MOUNTS; i++)
  {
    auto *rec = new (std::nothrow) MountInfoRecord;
    if (rec == nullptr)
      break;
    if (kernel.getMountInfoByID(static_cast<int>(mounts.mountIds[i]), rec) == 0)
    {
      rec->mountPoint[sizeof rec->mountPoint - 1] = '\0';
      rec->options[sizeof rec->options - 1] = '\0';
      char name[1025];
      mountDevName(*rec, name, sizeof name);
      if (strncmp(name, clusterName, clen) == 0 && name[clen] == ':')
        count++;
    }
    delete rec;
  }
  return count;
}

int StripeGroupCfg::hasFSMountedInDaemon(const char *clusterName)
{
  SGTableMutex().acquire();
  int count = 0;
  for (int i = 0; i < nStripeGroups; i++)
  {
    StripeGroup *p = stripeGroupP[i];
    if (p->homeClusterP.get() != nullptr && strcmp(clusterNameOf(p->homeClusterP.get()), clusterName) == 0 &&
        p->mountedHere)
      count++;
  }
  SGTableMutex().release();
  return count;
}

int StripeGroupCfg::nSGExceptionPendingM(int exception, ClusterConfiguration *ccP, StripeGroup *sgP)
{
  LOGASSERT_TEXT(exception >= 0 && exception < sgExceptionMax, "exception < sgExceptionMax");
  int count = 0;
  for (int i = 0; i < nStripeGroups; i++)
  {
    StripeGroup *p = stripeGroupP[i];
    if ((sgP != nullptr && p != sgP) || (ccP != nullptr && p->homeClusterP.get() != ccP))
      continue;
    if (p->needsExceptionProcessing[exception] || p->runningExceptionProcessing[exception])
      count++;
  }
  return count;
}

bool StripeGroupCfg::isSGExceptionPending(int exception, ClusterConfiguration *ccP, StripeGroup *sgP)
{
  SGTableMutex().acquire();
  int n = nSGExceptionPendingM(exception, ccP, sgP);
  SGTableMutex().release();
  return n > 0;
}

// ---- Remount after a restart

namespace {

// The use of a file system that the kernel still has mounted.  A daemon
// just started remounts while its probe may still be forming the group:
// the first use of a file system waits for that (46 while the cluster has
// no quorum), for a minute at most.
Errno useRemounted(StripeGroup **sgPP, const char *name, int localId)
{
  const int flags = SG_USE_CREATE | SG_USE_WAIT_CLEANUP | SG_USE_WAIT_PANIC;
  Errno err = StripeGroupCfg::useStripeGroupByName(sgPP, name, flags, nullptr, localId);
  for (int i = 0; err == E_NOTREADY && i < 600; i++)
  {
    Thread::delayFor(HiResTime(0, 100000000), 0, "waiting for the group before a remount");
    err = StripeGroupCfg::useStripeGroupByName(sgPP, name, flags, nullptr, localId);
  }
  return err;
}

}  // namespace

Errno StripeGroupCfg::RemountFS(uint64_t clusterId)
{
  CatalogMounts mounts = {};
  int rc = kernel.catalogGetMounts(&mounts);
  if (rc != 0)
    return rc;
  ClusterConfiguration *localP = myClusterCfg();
  uint64_t localId = localP != nullptr ? localP->clusterId : 0;
  auto *rec = new (std::nothrow) MountInfoRecord;
  LOGASSERT_TEXT(rec != nullptr, "mountInfoP != NULL");
  for (int i = 0; i < mounts.count && i < CATALOG_MAX_MOUNTS; i++)
  {
    int mountId = static_cast<int>(mounts.mountIds[i]);
    memset(static_cast<void *>(rec), 0, sizeof *rec);
    Errno err = kernel.getMountInfoByID(mountId, rec);
    rec->mountPoint[sizeof rec->mountPoint - 1] = '\0';
    rec->options[sizeof rec->options - 1] = '\0';
    char devName[1025];
    devName[0] = '\0';
    if (err == E_OK)
    {
      uint64_t cid = (static_cast<uint64_t>(rec->clusterIdHigh) << 32) | rec->clusterIdLow;
      bool local = cid == localId;
      if ((clusterId == 0 && local) || (clusterId != 0 && cid != clusterId))
        continue;
      snprintf(devName, sizeof devName, "%s", rec->mountPoint);
      char name[1025];
      mountDevName(*rec, name, sizeof name);
      StripeGroup *sgP = nullptr;
      err = useRemounted(&sgP, name, rec->sgLocalId);
      if (err == E_OK)
      {
        char ldev[1025];
        if (optionValue(rec->options, "ldev", ldev, sizeof ldev))
          err = sgP->setLocalName(ldev);
        if (err == E_OK)
        {
          err = sgServices.PVXMountFS(sgP, mountId, rec->readOnly, rec->sgLocalId, rec->options, -1, 2);
          if (err == E_OK)
            consprintf(stdout, CatGets(28, 90, "Remounted %s\n"), devName);
        }
        sgP->EndUse();
      }
    }
    if (err == E_OK || err == E_BUSY || err == E_AGAIN)
      continue;
    if (devName[0] != '\0')
      consprintf(stdout, CatGets(28, 89, "Remount failed for device %s: %s\n"), devName, strerror(err));
    else
      consprintf(stdout, CatGets(28, 88, "Remount failed for mountid %d: %s\n"), mountId, strerror(err));
    unsigned tag = logGetTag();
    char reason[200];
    snprintf(reason, sizeof reason, CatGets(28, 91, "Remount failed for %s after daemon restart.\n"), devName);
    (void)LOGSPECIFIC(1, BRIX_HALDOR, tag, " Reason code %d Failure Reason %200s", err, reason);
    (void)LOGSPECIFIC(1, BRIX_HALDOR, tag, " Reason code %d Failure Reason %200s", err,
                      CatGets(28, 92, "Perform bxlsdisk for any disk failures and re-mount.\n"));
  }
  delete rec;
  if (clusterId == 0)
    InitialRemountFSComplete = 1;
  return E_OK;
}

// ---- Dumps

void StripeGroupCfg::dump()
{
  for (int i = 0; i < nStripeGroups; i++)
    if (stripeGroupP[i] != nullptr)
      stripeGroupP[i]->display();
}

int StripeGroupCfg::getLowestMaxFilesToCache()
{
  int lowest = 100;
  SGTableMutex().acquire();
  for (int i = 0; i < nStripeGroups; i++)
  {
    StripeGroup *p = stripeGroupP[i];
    TokenClass *tcP = p == nullptr ? nullptr : p->tokenDomainP.get();
    if (tcP != nullptr && tcP->tcPctMaxFilesToCache < lowest)
      lowest = tcP->tcPctMaxFilesToCache;
  }
  SGTableMutex().release();
  return lowest;
}

void StripeGroupCfg::dumpSGMgr()
{
  dprintf("\nStripe groups managed by this node:\n");
  bool any = false;
  for (int i = 0; i < nStripeGroups; i++)
    if (stripeGroupP[i] != nullptr && managedHere(stripeGroupP[i]))
    {
      any = true;
      StripeGroup *sgP = stripeGroupP[i];
      // A program without the manager library has no manager data to show.
      if (sgP->sgMgrDataP != nullptr && StripeGroup::mgrDataDumpP != nullptr)
        StripeGroup::mgrDataDumpP(sgP->sgMgrDataP);
      else
        dprintf("  \"%s\": manager data not supported\n", sgFullNameHookP(sgP));
    }
  if (!any)
    dprintf("  (none)\n");
  if (SGLeaveMsgP != nullptr)
  {
    dprintf("\nPending exception messages:\n");
    char buf[32];
    for (SGLeaveMsg *m = SGLeaveMsgP; m != nullptr; m = m->nextP)
      dprintf("    msg_type %d, from %s\n", m->hdr.msg_type, m->hdr.sender.tostring(buf));
  }
}
