// The manager's log list: built from the descriptor at manager start,
// searched by group and item, dumped, and asked whether every log is in
// use; the assignment of log groups to nodes, the dissolve of groups that
// are no longer fit and their release at unmount; and what the nodes ask
// of it for their own logs (spare files, group changes and dissolves),
// the repair of unused groups, the removal of log files and the refill
// after a check.
#include "qx/cfgmgr/sgmgr/SGLogList.h"

#include <errno.h>
#include <stdlib.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/SGMgrRequests.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGDiskDeleteCalls.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"

TriggerPoint newLogFileBeforeRecord("NewLogFileBeforeRecord",
                                    "newLogFile: Kill daemon after creating a log file, before recording it");
TriggerPoint newLogFileBeforeFinish("NewLogFileBeforeFinish",
                                    "newLogFile: Kill daemon after recording a log file, before finishing its inode");

const char *SGLogStateText(int state)
{
  switch (state)
  {
    case logStateUnknown: return "state unknown";
    case logAvailable: return "available";
    case logRecovering: return "recovering";
    case logInUse: return "in use";
    case logRecoveryFailed: return "recovery failed";
    default: return "invalid";
  }
}

int desiredNLogReplicas(const StripeGroupDesc *descP)
{
  int n = descP->defaultMetadataReplicas;
  return n < descP->nMetadataFailureGroups ? n : descP->nMetadataFailureGroups;
}

Errno constructLogGroupDA(const StripeGroupDesc *descP, int groupNum, RepDiskAddr *daP)
{
  daP->setNULL();
  for (int i = 0; i < descP->nLogDataItems; i++)
  {
    const SGLogData &item = descP->logDataP[i];
    if (item.logGroupNum != groupNum)
      continue;
    if (daP->nValidDiskAddrs >= RepDiskAddr::MAX_REPLICAS)
      return E_INVAL;
    daP->append(item.da);
  }
  return daP->isOK() ? E_OK : E_INVAL;
}

SGLogInfo *SGMgrData::logList() const
{
  return static_cast<SGLogInfo *>(logListP);
}

SGLogInfo *SGMgrData::findLogInfo(int groupNum, int index, bool create)
{
  SGLogInfo **linkPP = reinterpret_cast<SGLogInfo **>(&logListP);
  for (; *linkPP != nullptr; linkPP = &(*linkPP)->next)
  {
    SGLogInfo *p = *linkPP;
    if (p->logGroupNum == groupNum && (groupNum != -1 || p->index == index))
      return p;
  }
  if (!create)
    return nullptr;
  auto *p = new (std::nothrow) SGLogInfo();
  if (p == nullptr)
    return nullptr;
  p->logGroupNum = groupNum;
  p->index = groupNum == -1 ? index : -1;
  *linkPP = p;
  logListChangeCount++;
  return p;
}

Errno SGMgrData::init_log_list()
{
  freeLogList();
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 0; i < d.nLogDataItems; i++)
  {
    SGLogInfo *p = findLogInfo(d.logDataP[i].logGroupNum, i, true);
    if (p == nullptr)
      return E_NOMEM;
    p->nReplicas++;
  }
  return E_OK;
}

void SGMgrData::freeLogList()
{
  SGLogInfo *p = logList();
  logListP = nullptr;
  while (p != nullptr)
  {
    SGLogInfo *nextP = p->next;
    delete p;
    p = nextP;
  }
  logListChangeCount++;
}

bool SGMgrData::allLogsInUse()
{
  if (status == sgStateUnknown)
    return false;
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
    if (p->logGroupNum >= 0 && p->status == logAvailable)
      return false;
  return true;
}

void SGMgrData::dumpLogList()
{
  SGLogInfo *p = logList();
  if (p == nullptr)
  {
    dprintf("     log status not known\n");
    return;
  }
  for (; p != nullptr; p = p->next)
  {
    char buf[64];
    const char *user = p->logUser.addr == NodeAddr() ? "(none)" : p->logUser.addr.tostring(buf);
    dprintf("   log group %d, status %s, index %d, replicas %d, user %s\n", p->logGroupNum,
            SGLogStateText(p->status), p->index, p->nReplicas, user);
  }
}

// ---- Assignment of log groups

namespace {

// The descriptor disk that holds an item's file, or null when the item
// names none (the items come from disk).
const SGDiskData *itemDisk(const StripeGroupDesc &d, const SGLogData &item)
{
  return d.getDiskData(static_cast<int>(item.da.getDiskNum()));
}

bool statusTakesLogs(const SGDiskData *dP)
{
  return dP != nullptr && (dP->status == InUse || dP->status == Replacement) && dP->holdsMetadata != 0;
}

// Removes every disk of failure group fg from map (nothing for no group).
void removeFailureGroup(const StripeGroupDesc &d, int fg, Bitmap *mapP)
{
  if (fg < 0)
    return;
  for (int i = 0; i < d.nDiskDataItems && i < mapP->size; i++)
    if (d.diskDataPP[i] != nullptr && d.diskDataPP[i]->fgIndex == fg)
      (void)mapP->setToZero(i, nullptr);
}

int bitmapSize(int n)
{
  return n > 0 ? n : 1;
}

}  // namespace

Errno addLogInit(StripeGroup *sgP, int allowUnavailable, Bitmap **mapPP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  int n = d.nDiskDataItems < MAX_DISKS_PER_SG ? d.nDiskDataItems : MAX_DISKS_PER_SG;
  *mapPP = reuseBitmap(*mapPP, bitmapSize(n), ZeroBit);
  if (*mapPP == nullptr || (*mapPP)->bitsP == nullptr)
    return E_NOMEM;
  for (int i = 0; i < n; i++)
  {
    const SGDiskData *dP = d.diskDataPP[i];
    if (statusTakesLogs(dP) && (allowUnavailable || dP->availability != DiskUnavailable))
      (void)(*mapPP)->setToOne(i, nullptr);
  }
  return E_OK;
}

bool SGMgrData::logGroupIsOk(int groupNum, Bitmap *fgMapP, Bitmap *diskMapP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  fgMapP->setAllToZero();
  diskMapP->setAllToZero();
  int nReplicas = 0, nReachable = 0, nGroups = 0;
  for (int i = 0; i < d.nLogDataItems; i++)
  {
    const SGLogData &item = d.logDataP[i];
    if (item.logGroupNum != groupNum)
      continue;
    const SGDiskData *dP = itemDisk(d, item);
    if (!statusTakesLogs(dP))
      return false;
    // A failure group index outside the descriptor's is damaged data:
    // the group is not used rather than trusted.
    if (dP->fgIndex < 0 || dP->fgIndex >= d.nFailureGroups || dP->fgIndex >= fgMapP->size)
      return false;
    (void)diskMapP->setToOne(static_cast<int>(item.da.getDiskNum()) - 1, nullptr);
    if (!fgMapP->testBit(dP->fgIndex))
    {
      (void)fgMapP->setToOne(dP->fgIndex, nullptr);
      nGroups++;
    }
    nReplicas++;
    if (dP->availability != DiskUnavailable)
      nReachable++;
  }
  return nReachable > 0 && (nGroups == nReplicas || nGroups >= d.nMetadataFailureGroups);
}

void SGMgrData::dissolveLogGroup(SGLogInfo *groupP)
{
  StripeGroupDesc &d = sgP->sgDesc;
  const int groupNum = groupP->logGroupNum;
  SGLogInfo *lastP = nullptr;
  for (int i = 0; i < d.nLogDataItems; i++)
  {
    SGLogData &item = d.logDataP[i];
    if (item.logGroupNum != groupNum)
      continue;
    item.logGroupNum = -1;
    SGLogInfo *p = groupP;
    if (lastP != nullptr)
    {
      p = new (std::nothrow) SGLogInfo();
      if (p == nullptr)
      {
        // The item is free in the descriptor; the next build of the list
        // finds it again.
        continue;
      }
      p->next = lastP->next;
      lastP->next = p;
    }
    p->logGroupNum = -1;
    p->index = i;
    p->nReplicas = 1;
    p->status = logAvailable;
    p->logUser = NodeIncarnation();
    lastP = p;
  }
  logListChangeCount++;
}

Errno SGMgrData::newLogFile(int diskIndex)
{
  LOGASSERT_TEXT(logFileAssignmentInProgress, "logFileAssignmentInProgress");
  StripeGroupDesc &d = sgP->sgDesc;
  auto *itemsP = static_cast<SGLogData *>(calloc(static_cast<size_t>(d.nLogDataItems) + 1, sizeof(SGLogData)));
  auto *recP = new (std::nothrow) SGLogInfo();
  if (itemsP == nullptr || recP == nullptr)
  {
    free(itemsP);
    delete recP;
    return E_NOMEM;
  }
  SGLogData made = SGLogData();
  sgP->descMutex.release();
  mgrMutex.release();
  Errno createErr = sgMgrFSCalls.createLogFile != nullptr
                        ? sgMgrFSCalls.createLogFile(sgP, diskIndex, d.logFileSize, &made)
                        : KovaErrno(ENOSYS);
  Errno err = acquireMgrMutex();
  sgP->descMutex.acquire();
  if (err == E_OK)
    err = createErr;
  if (err != E_OK)
  {
    free(itemsP);
    delete recP;
    if (createErr == E_OK)
    {
      // Made but not recorded: it goes again, outside both mutexes.
      sgP->descMutex.release();
      mgrMutex.release();
      if (sgDiskDeleteCalls.destroyLogFile != nullptr)
        (void)sgDiskDeleteCalls.destroyLogFile(sgP, made.logInodeNum, made.logGenNum);
      (void)acquireMgrMutex();
      sgP->descMutex.acquire();
    }
    return err;
  }
  sgMgrKillPoint(sgP, newLogFileBeforeRecord, "qx/cfgmgr/SGMgrLogs", __LINE__);
  for (int i = 0; i < d.nLogDataItems; i++)
    itemsP[i] = d.logDataP[i];
  free(d.logDataP);
  made.logGroupNum = -1;
  itemsP[d.nLogDataItems] = made;
  d.logDataP = itemsP;
  recP->logGroupNum = -1;
  recP->index = d.nLogDataItems;
  recP->nReplicas = 1;
  recP->status = logAvailable;
  d.nLogDataItems++;
  d.logDataVersion++;
  SGLogInfo **linkPP = reinterpret_cast<SGLogInfo **>(&logListP);
  while (*linkPP != nullptr)
    linkPP = &(*linkPP)->next;
  *linkPP = recP;
  logListChangeCount++;
  LOGASSERT_TEXT(!sgP->fsP.isNull(), "sgP->fsP != NULL");
  Errno writeErr = writeSGDescAndBcastLogdata(sgP);
  sgMgrKillPoint(sgP, newLogFileBeforeFinish, "qx/cfgmgr/SGMgrLogs", __LINE__);
  // The inode stays "being created" until the descriptor names the file:
  // a daemon killed before this leaves it to the next recovery's deferred
  // deletion, which keeps a recorded log file and removes any other.
  sgP->descMutex.release();
  mgrMutex.release();
  if (sgMgrFSCalls.finishLogAllocation != nullptr)
    (void)sgMgrFSCalls.finishLogAllocation(sgP, made.logInodeNum);
  err = acquireMgrMutex();
  sgP->descMutex.acquire();
  return err != E_OK ? err : writeErr;
}

Errno SGMgrData::addLogFile(bool allowNew, Bitmap *candP, SGLogInfo **outPP, bool *descDirtyP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
  {
    if (p->logGroupNum != -1 || p->status != logAvailable || p->index < 0 || p->index >= d.nLogDataItems)
      continue;
    const SGLogData &item = d.logDataP[p->index];
    int disk = static_cast<int>(item.da.getDiskNum()) - 1;
    if (disk < 0 || disk >= candP->size || !candP->testBit(disk))
      continue;
    const SGDiskData *dP = itemDisk(d, item);
    removeFailureGroup(d, dP != nullptr ? dP->fgIndex : -1, candP);
    *outPP = p;
    return E_OK;
  }
  if (!allowNew)
    return E_NO_LOG;
  for (;;)
  {
    int disk = candP->findRandomOneBit();
    if (disk < 0)
      return E_NO_LOG;
    if (*descDirtyP)
    {
      sgP->sgDesc.logDataVersion++;
      Errno err = writeSGDescAndBcastLogdata(sgP);
      if (err != E_OK)
        return err;
      *descDirtyP = false;
    }
    int32_t listCount = logListChangeCount, diskCount = d.diskDataVersion;
    Errno err = newLogFile(disk);
    if (err == E_OK)
      *descDirtyP = true;
    if (listCount != logListChangeCount || diskCount != d.diskDataVersion)
      return E_CONFIGCHANGE;
    if (err != E_OK)
    {
      (void)candP->setToZero(disk, nullptr);
      continue;
    }
    // Not reached with the list unchanged: a new file is appended to it.
    return E_CONFIGCHANGE;
  }
}

void SGMgrData::revertForming()
{
  bool any = false;
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
    if (p->logGroupNum == -2)
    {
      p->logGroupNum = -1;
      any = true;
    }
  if (any)
    logListChangeCount++;
}

Errno SGMgrData::assignLogGroupOnce(const NodeIncarnation &requester, bool forSelf, int *groupNumOutP,
                                    RepDiskAddr *daP, Bitmap **fgMapPP, Bitmap **candPP, bool *dirtyP)
{
  StripeGroupDesc &d = sgP->sgDesc;
  // Room to mark failure groups and candidate disks.
  int nDisks = d.nDiskDataItems < MAX_DISKS_PER_SG ? d.nDiskDataItems : MAX_DISKS_PER_SG;
  *fgMapPP = reuseBitmap(*fgMapPP, bitmapSize(d.nFailureGroups), ZeroBit);
  *candPP = reuseBitmap(*candPP, bitmapSize(nDisks), ZeroBit);
  if (*fgMapPP == nullptr || (*fgMapPP)->bitsP == nullptr || *candPP == nullptr || (*candPP)->bitsP == nullptr)
    return E_NOMEM;
  const int desired = desiredNLogReplicas(&d);
  // An available healthy group is given out; one that is not is
  // dissolved into free files that the forming below may reuse.
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
  {
    if (p->logGroupNum < 0 || p->status != logAvailable)
      continue;
    if (p->nReplicas >= desired && logGroupIsOk(p->logGroupNum, *fgMapPP, *candPP))
    {
      if (groupNumOutP == nullptr)
        return E_OK;
      p->status = logInUse;
      p->logUser = requester;
      logListChangeCount++;
      *groupNumOutP = p->logGroupNum;
      return constructLogGroupDA(&d, p->logGroupNum, daP);
    }
    dissolveLogGroup(p);
    *dirtyP = true;
  }
  // Candidates for the first member: available disks that take logs.
  Errno err = addLogInit(sgP, 0, candPP);
  if (err != E_OK)
    return err;
  const int target = d.defaultMetadataReplicas;
  // Members from the free files, new files only for other nodes and
  // only once the free ones are exhausted.
  int chosen = 0;
  bool allowNew = false;
  while (chosen < target)
  {
    SGLogInfo *recP = nullptr;
    err = addLogFile(allowNew, *candPP, &recP, dirtyP);
    if (err == E_OK)
    {
      LOGASSERT_TEXT(recP->logGroupNum == -1, "liP->logGroupNum == -1");
      recP->logGroupNum = -2;
      logListChangeCount++;
      if (++chosen == 1)
      {
        if ((err = addLogInit(sgP, 1, candPP)) != E_OK)
          return err;
        const SGDiskData *dP = itemDisk(d, d.logDataP[recP->index]);
        removeFailureGroup(d, dP != nullptr ? dP->fgIndex : -1, *candPP);
      }
      continue;
    }
    if (err == E_CONFIGCHANGE)
    {
      revertForming();
      logListChangeCount++;
      return E_CONFIGCHANGE;
    }
    if (!forSelf && !allowNew)
    {
      allowNew = true;
      continue;
    }
    // Files run short on the other failure groups: a group with fewer
    // replicas than wanted still logs, and refusing it would leave the
    // file system unmountable (a manager may not make new files, so
    // after a disk's suspension its own group can only be formed again
    // from what is left).  The loss is reported below.
    if (chosen == 0 || (err != E_NO_LOG && chosen < d.nMetadataFailureGroups))
      return err;
    break;
  }
  if (chosen == 0)
    return E_NO_LOG;
  // The group is formed; group numbers are never given out twice.
  if (d.maxLogGroupNum < 0 || d.maxLogGroupNum == INT32_MAX)
    return E_VALIDATE;
  const int groupNum = ++d.maxLogGroupNum;
  *dirtyP = true;
  SGLogInfo *firstP = nullptr;
  for (SGLogInfo **linkPP = reinterpret_cast<SGLogInfo **>(&logListP); *linkPP != nullptr;)
  {
    SGLogInfo *p = *linkPP;
    if (p->logGroupNum != -2)
    {
      linkPP = &p->next;
      continue;
    }
    d.logDataP[p->index].logGroupNum = groupNum;
    if (firstP == nullptr)
    {
      firstP = p;
      p->logGroupNum = groupNum;
      p->index = -1;
      p->nReplicas = 1;
      p->status = groupNumOutP != nullptr ? logInUse : logAvailable;
      p->logUser = groupNumOutP != nullptr ? requester : NodeIncarnation();
      linkPP = &p->next;
      continue;
    }
    firstP->nReplicas++;
    *linkPP = p->next;
    delete p;
  }
  logListChangeCount++;
  if (chosen < desired)
    consprintf(stdout, "The recovery log of %s has %d of %d replicas: no log file is free on another failure group.\n",
               sgP->getFullName(), chosen, desired);
  if (groupNumOutP == nullptr)
    return E_OK;
  *groupNumOutP = groupNum;
  return constructLogGroupDA(&d, groupNum, daP);
}

Errno SGMgrData::getLogGroup(NodeIncarnation requester, int *groupNumOutP, RepDiskAddr *daP)
{
  if (!daemonShuttingDown())
    LOGASSERT_TEXT(mgrMutex.isLockedByCaller(), "mgrMutex.isLockedByCaller()");
  if (status == sgStateUnknown)
    return E_NOT_MANAGER;
  const bool forSelf = requester.addr == sgP->myAddr;
  // The manager's own group comes from existing free files, so it is
  // assigned before any other node's.
  if (!forSelf && logGroupNum == -1)
  {
    NodeIncarnation self;
    self.init(sgP->homeClusterP.get(), sgP->myAddr);
    Errno err = getLogGroup(self, &logGroupNum, &logGroupDA);
    if (err != E_OK)
      return err;
  }
  // A repeated request of one incarnation gets the same group.
  if (requester.addr != NodeAddr())
    for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
      if (p->logGroupNum >= 0 && p->logUser == requester)
      {
        if (groupNumOutP == nullptr)
          return E_OK;
        *groupNumOutP = p->logGroupNum;
        return constructLogGroupDA(&sgP->sgDesc, p->logGroupNum, daP);
      }
  // One assignment at a time; a change of the list meanwhile starts it over.
  acquireLogAssignFlag();
  sgP->descMutex.acquire();
  bool dirty = false;
  Bitmap *fgMapP = nullptr, *candP = nullptr;
  Errno err;
  do
    err = assignLogGroupOnce(requester, forSelf, groupNumOutP, daP, &fgMapP, &candP, &dirty);
  while (err == E_CONFIGCHANGE);
  // Files chosen for a group not formed go back; a changed list is written.
  revertForming();
  if (dirty)
  {
    sgP->sgDesc.logDataVersion++;
    Errno werr = writeSGDescAndBcastLogdata(sgP);
    if (err == E_OK)
      err = werr;
  }
  sgP->descMutex.release();
  releaseLogAssignFlag();
  delete fgMapP;
  delete candP;
  return err;
}

bool SGMgrData::releaseLog(NodeIncarnation requester, bool clean)
{
  bool needsReplay = false;
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
  {
    if (p->status != logInUse || p->logUser != requester)
      continue;
    if (clean || p->logGroupNum == -1)
    {
      p->status = logAvailable;
      p->logUser = NodeIncarnation();
    }
    else
    {
      p->status = logStateUnknown;
      needsReplay = true;
    }
    logListChangeCount++;
  }
  return needsReplay;
}

void SGMgrData::releaseLog(int groupNum, NodeIncarnation requester)
{
  SGLogInfo *p = groupNum >= 0 ? findLogInfo(groupNum, -1, false) : nullptr;
  if (p == nullptr || p->logUser != requester)
    return;
  // A record no longer in use has been taken over by the recovery of its
  // failed user; it is left to it.
  if (p->status != logInUse && !requester.hasFailed(sgP->homeClusterP.get()))
    return;
  p->status = logAvailable;
  p->logUser = NodeIncarnation();
  logListChangeCount++;
}

// ---- Spare log files, group changes and removals on request

SGLogInfo *SGMgrData::findLogInfoByInodeDA(DiskAddr96 da)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
  {
    if (p->logGroupNum != -1)
      continue;
    LOGASSERT_TEXT(p->index >= 0 && p->index < d.nLogDataItems, "liP->index < nLogDataItems");
    if (d.logDataP[p->index].da == da)
      return p;
  }
  return nullptr;
}

namespace {

bool isRealLogAddr(const DiskAddr96 &a)
{
  return !a.isMarker() && a != *DiskAddr96::invalidDiskAddrP;
}

// The descriptor item of the log file whose inode is at da (-1: none).
int itemOf(const StripeGroupDesc &d, const DiskAddr96 &da)
{
  if (!isRealLogAddr(da))
    return -1;
  for (int i = 0; i < d.nLogDataItems; i++)
    if (d.logDataP[i].da == da)
      return i;
  return -1;
}

}  // namespace

Errno SGMgrData::spareCandidates(int groupNum, int flags, DiskAddr96 oldDA, Bitmap **candPP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Errno err = addLogInit(sgP, (flags & SpareMayBeUnavailable) ? 1 : 0, candPP);
  if (err != E_OK)
    return err;
  bool oldFound = false;
  for (int i = 0; i < d.nLogDataItems && groupNum >= 0; i++)
  {
    const SGLogData &item = d.logDataP[i];
    if (item.logGroupNum != groupNum)
      continue;
    if (item.da == oldDA)
    {
      oldFound = true;
      continue;
    }
    const SGDiskData *dP = itemDisk(d, item);
    removeFailureGroup(d, dP != nullptr ? dP->fgIndex : -1, *candPP);
  }
  return isRealLogAddr(oldDA) && !oldFound ? E_CONFIGCHANGE : E_OK;
}

Errno SGMgrData::get_spare_log_file(NodeIncarnation requester, int groupNum, int flags, DiskAddr96 oldDA,
                                    DiskAddr96 *newDAP)
{
  const int pri = (flags & SpareMayCreate) ? 2 : 8;
  Errno err = acquireMgrMutex();
  if (err == E_OK)
    err = sgm_op_start(pri, 0);
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  StripeGroupDesc &d = sgP->sgDesc;
  // A repeated request gets the spare it holds.
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
    if (p->logGroupNum == -1 && p->status == logInUse && p->logUser == requester && p->index >= 0 &&
        p->index < d.nLogDataItems)
    {
      *newDAP = d.logDataP[p->index].da;
      sgm_op_end(pri, 0);
      releaseMgrMutex();
      return E_OK;
    }
  // Only a request that may create files holds off other assignments.
  if (flags & SpareMayCreate)
    acquireLogAssignFlag();
  sgP->descMutex.acquire();
  bool dirty = false;
  Bitmap *candP = nullptr;
  SGLogInfo *chosenP = nullptr;
  // A change of the list or the disks while a new file was made starts
  // the choice again; an old file that left the group ends it.
  for (;;)
  {
    err = spareCandidates(groupNum, flags, oldDA, &candP);
    if (err != E_OK)
      break;
    err = addLogFile((flags & SpareMayCreate) != 0, candP, &chosenP, &dirty);
    if (err != E_CONFIGCHANGE)
      break;
  }
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (err == E_OK && ((ccP != nullptr && requester.hasFailed(ccP)) || mounts.find(requester.addr) < 0))
    err = 248;
  if (err == E_OK)
  {
    chosenP->status = logInUse;
    chosenP->logUser = requester;
    logListChangeCount++;
    *newDAP = d.logDataP[chosenP->index].da;
  }
  // A list that gained a file is written and sent to the nodes.
  if (dirty)
  {
    d.logDataVersion++;
    Errno werr = writeSGDescAndBcastLogdata(sgP);
    if (err == E_OK)
      err = werr;
  }
  sgP->descMutex.release();
  if (flags & SpareMayCreate)
    releaseLogAssignFlag();
  delete candP;
  sgm_op_end(pri, 0);
  releaseMgrMutex();
  return err;
}

void SGMgrData::release_spare(NodeIncarnation requester, DiskAddr96 da)
{
  if (acquireMgrMutex() == E_OK && sgm_op_start(8, 0) == E_OK)
  {
    SGLogInfo *p = findLogInfoByInodeDA(da);
    if (p != nullptr && p->logUser == requester)
    {
      LOGASSERT_TEXT(p->status == logInUse, "liP->status == logInUse");
      p->status = logAvailable;
      p->logUser = NodeIncarnation();
      logListChangeCount++;
    }
    sgm_op_end(8, 0);
  }
  releaseMgrMutex();
}

Errno SGMgrData::applyLogGroupChange(NodeIncarnation requester, int groupNum, DiskAddr96 oldDA, DiskAddr96 newDA)
{
  StripeGroupDesc &d = sgP->sgDesc;
  const int oldIndex = itemOf(d, oldDA), newIndex = itemOf(d, newDA);
  SGLogInfo *groupP = groupNum >= 0 ? findLogInfo(groupNum, -1, false) : nullptr;
  SGLogInfo *fileP = newIndex >= 0 ? findLogInfoByInodeDA(newDA) : nullptr;
  // Only the group's own user may change it.
  if (groupP == nullptr || groupP->status != logInUse || groupP->logUser != requester)
    return E_INVAL;
  // A repeated request finds the change made.
  const bool newDone = !isRealLogAddr(newDA) || (newIndex >= 0 && d.logDataP[newIndex].logGroupNum == groupNum);
  const bool oldDone = !isRealLogAddr(oldDA) || oldIndex < 0 || d.logDataP[oldIndex].logGroupNum != groupNum;
  if (newDone && oldDone)
    return E_OK;
  // The new file must be a spare the user holds, the old one a member.
  if (isRealLogAddr(newDA) && (fileP == nullptr || fileP->status != logInUse || fileP->logUser != requester))
    return E_INVAL;
  if (isRealLogAddr(oldDA) && (oldIndex < 0 || d.logDataP[oldIndex].logGroupNum != groupNum))
    return E_INVAL;
  // The swap is written first and undone when the write fails.
  if (oldIndex >= 0)
    d.logDataP[oldIndex].logGroupNum = -1;
  if (newIndex >= 0)
    d.logDataP[newIndex].logGroupNum = groupNum;
  d.logDataVersion++;
  Errno err = writeSGDescAndBcastLogdata(sgP);
  if (err != E_OK)
  {
    if (oldIndex >= 0)
      d.logDataP[oldIndex].logGroupNum = groupNum;
    if (newIndex >= 0)
      d.logDataP[newIndex].logGroupNum = -1;
    return err;
  }
  // The old file becomes a free file in the list; the new one joins the group.
  if (fileP != nullptr && oldIndex >= 0)
  {
    fileP->index = oldIndex;
    fileP->nReplicas = 1;
    fileP->status = logAvailable;
    fileP->logUser = NodeIncarnation();
  }
  else if (oldIndex >= 0)
  {
    SGLogInfo *p = findLogInfo(-1, oldIndex, true);
    if (p == nullptr)
    {
      sgP->SGPanic(__FILE__, __LINE__, E_NOMEM, 0, 0);
      return E_NOMEM;
    }
    p->nReplicas = 1;
    p->status = logAvailable;
  }
  else
  {
    SGLogInfo **linkPP = reinterpret_cast<SGLogInfo **>(&logListP);
    while (*linkPP != nullptr && *linkPP != fileP)
      linkPP = &(*linkPP)->next;
    LOGASSERT_TEXT(*linkPP == fileP, "*linkPP == liFileP");
    *linkPP = fileP->next;
    delete fileP;
  }
  logListChangeCount++;
  return E_OK;
}

Errno SGMgrData::change_log_group(NodeIncarnation requester, int groupNum, DiskAddr96 oldDA, DiskAddr96 newDA)
{
  Errno err = acquireMgrMutex();
  if (err == E_OK)
    err = sgm_op_start(8, 0);
  const bool started = err == E_OK;
  sgP->descMutex.acquire();
  if (started)
  {
    err = applyLogGroupChange(requester, groupNum, oldDA, newDA);
    sgm_op_end(8, 0);
  }
  sgP->descMutex.release();
  releaseMgrMutex();
  return err;
}

Errno SGMgrData::dissolve_log_group(NodeIncarnation requester, int groupNum, int isRecovery)
{
  Errno err = acquireMgrMutex();
  if (err == E_OK)
    err = sgm_op_start(8, 0);
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  sgP->descMutex.acquire();
  bool any = false;
  if (!isRecovery)
  {
    SGLogInfo *p = groupNum >= 0 ? findLogInfo(groupNum, -1, false) : nullptr;
    if (groupNum < 0)
      err = E_INVAL;
    else if (p != nullptr && p->status != logRecovering && !(p->status == logInUse && p->logUser == requester))
      err = E_INVAL;
    else if (p != nullptr)
    {
      dissolveLogGroup(p);
      any = true;
    }
  }
  else
    for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
      if (p->logGroupNum >= 0 && p->status == logRecoveryFailed)
      {
        dissolveLogGroup(p);
        any = true;
      }
  if (any)
  {
    sgP->sgDesc.logDataVersion++;
    err = writeSGDescAndBcastLogdata(sgP);
  }
  sgP->descMutex.release();
  sgm_op_end(8, 0);
  releaseMgrMutex();
  return err;
}

Errno SGMgrData::repair_unused_logs()
{
  Errno err = acquireMgrMutex();
  if (err == E_OK)
    err = sgm_op_start(2, 1);
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  sgP->descMutex.acquire();
  for (SGLogInfo *p = logList(); p != nullptr && err == E_OK; p = p->next)
  {
    if (p->logGroupNum < 0 || p->status != logAvailable)
      continue;
    RepDiskAddr group;
    if (constructLogGroupDA(&sgP->sgDesc, p->logGroupNum, &group) != E_OK)
      continue;
    for (int r = 0; r < group.nValidDiskAddrs && err == E_OK; r++)
    {
      const DiskAddr96 a = group.extract(r);
      if (sgP->getDiskAvailability(a.getDiskNum() - 1) != DiskRecovering)
        continue;
      sgP->descMutex.release();
      releaseMgrMutex();
      Errno rerr = repairReplicaOfUnusedLog(p->logGroupNum, a);
      (void)acquireMgrMutex();
      sgP->descMutex.acquire();
      // A replica whose disk went down meanwhile is left to a later repair.
      if (rerr != E_OK && sgP->getDiskAvailability(a.getDiskNum() - 1) != DiskUnavailable)
        err = rerr;
    }
  }
  sgP->descMutex.release();
  sgm_op_end(2, 1);
  releaseMgrMutex();
  return err;
}

Errno SGMgrData::remove_logs(int badLogType)
{
  if (badLogType != logsOnDeletedDisks && badLogType != logsFailedRecovery)
    return E_INVAL;
  sgP->descMutex.acquire();
  Errno err = dropLogItems(badLogType);
  sgP->descMutex.release();
  return err;
}

Errno SGMgrData::dropLogItems(int badLogType)
{
  StripeGroupDesc &d = sgP->sgDesc;
  // The item's new position, -1 when it is dropped.
  auto *mapP = static_cast<int *>(calloc(static_cast<size_t>(d.nLogDataItems) + 1, sizeof(int)));
  if (mapP == nullptr)
    return E_NOMEM;
  // Which items go.
  int kept = 0;
  for (int i = 0; i < d.nLogDataItems; i++)
  {
    const SGLogData &item = d.logDataP[i];
    bool drop = false;
    if (badLogType == logsOnDeletedDisks)
    {
      const SGDiskData *dP = itemDisk(d, item);
      drop = dP != nullptr && (dP->status == NotInUse || dP->status == BeingDeleted || dP->status == BeingDeletedP);
      // Disk deletion marks the disk down before its logs go; a
      // descriptor that says otherwise is not acted on.
      if (drop && dP->availability != DiskUnavailable)
      {
        free(mapP);
        return E_INVAL;
      }
    }
    else if (item.logGroupNum >= 0)
    {
      SGLogInfo *p = findLogInfo(item.logGroupNum, -1, false);
      drop = p != nullptr && p->status == logRecoveryFailed;
    }
    mapP[i] = drop ? -1 : kept++;
  }
  // Nothing to drop; else groups whose recovery failed may be given out again.
  if (kept == d.nLogDataItems)
  {
    free(mapP);
    return E_OK;
  }
  if (badLogType == logsFailedRecovery)
    for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
      if (p->logGroupNum >= 0 && p->status == logRecoveryFailed)
        p->status = logAvailable;
  // The items kept, in their order.
  auto *itemsP = static_cast<SGLogData *>(calloc(static_cast<size_t>(kept) + 1, sizeof(SGLogData)));
  if (itemsP == nullptr)
  {
    free(mapP);
    return E_NOMEM;
  }
  for (int i = 0; i < d.nLogDataItems; i++)
    if (mapP[i] >= 0)
      itemsP[mapP[i]] = d.logDataP[i];
  // The list follows: free files move or go, groups recount their replicas.
  for (SGLogInfo **linkPP = reinterpret_cast<SGLogInfo **>(&logListP); *linkPP != nullptr;)
  {
    SGLogInfo *p = *linkPP;
    bool gone;
    if (p->logGroupNum == -1)
    {
      gone = p->index < 0 || p->index >= d.nLogDataItems || mapP[p->index] < 0;
      if (!gone)
        p->index = mapP[p->index];
    }
    else
    {
      p->nReplicas = 0;
      for (int k = 0; k < kept; k++)
        if (itemsP[k].logGroupNum == p->logGroupNum)
          p->nReplicas++;
      gone = p->nReplicas == 0;
    }
    if (gone)
    {
      *linkPP = p->next;
      delete p;
    }
    else
      linkPP = &p->next;
  }
  free(d.logDataP);
  d.logDataP = itemsP;
  d.nLogDataItems = kept;
  d.logDataVersion++;
  logListChangeCount++;
  free(mapP);
  return writeSGDescAndBcastLogdata(sgP);
}

Errno SGMgrData::redoLogList()
{
  Errno err = acquireMgrMutex();
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  status = sgRecovered;
  // The list is built afresh: the records left from before the check
  // would count their replicas twice.
  freeLogList();
  logGroupNum = -1;
  logGroupDA.setNULL();
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 0; i < d.nLogDataItems && err == E_OK; i++)
  {
    SGLogInfo *p = findLogInfo(d.logDataP[i].logGroupNum, i, true);
    if (p == nullptr)
      err = E_NOMEM;
    else
    {
      p->nReplicas++;
      p->status = logAvailable;
    }
  }
  if (err == E_OK)
  {
    NodeIncarnation self;
    self.init(sgP->homeClusterP.get(), sgP->myAddr);
    err = getLogGroup(self, &logGroupNum, &logGroupDA);
  }
  releaseMgrMutex();
  return err;
}
