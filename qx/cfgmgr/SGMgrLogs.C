// The manager's log list: built from the descriptor at manager start,
// searched by group and item, dumped, and asked whether every log is in
// use; the assignment of log groups to nodes, the dissolve of groups that
// are no longer fit and their release at unmount.
#include "qx/cfgmgr/SGLogList.h"

#include <stdlib.h>

#include <new>

#include "qx/cfgmgr/SGMgr.h"
#include "qx/cfgmgr/sgMgrStandIn.h"
#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/daemonGlobals.h"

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
  Errno createErr = sgMgrStandIns.createLogFile(sgP, diskIndex, d.logFileSize, &made);
  Errno err = acquireMgrMutex();
  sgP->descMutex.acquire();
  if (err == E_OK)
    err = createErr;
  if (err != E_OK)
  {
    free(itemsP);
    delete recP;
    return err;
  }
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
  return writeSGDescAndBcastLogdata(sgP);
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
  // 4
  int nDisks = d.nDiskDataItems < MAX_DISKS_PER_SG ? d.nDiskDataItems : MAX_DISKS_PER_SG;
  *fgMapPP = reuseBitmap(*fgMapPP, bitmapSize(d.nFailureGroups), ZeroBit);
  *candPP = reuseBitmap(*candPP, bitmapSize(nDisks), ZeroBit);
  if (*fgMapPP == nullptr || (*fgMapPP)->bitsP == nullptr || *candPP == nullptr || (*candPP)->bitsP == nullptr)
    return E_NOMEM;
  const int desired = desiredNLogReplicas(&d);
  // 5: an available healthy group is given out; one that is not is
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
  // 6
  Errno err = addLogInit(sgP, 0, candPP);
  if (err != E_OK)
    return err;
  const int target = d.defaultMetadataReplicas;
  // 7: members from the free files, new files only for other nodes and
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
    if (chosen == 0 || chosen < d.nMetadataFailureGroups)
      return err;
    break;
  }
  if (chosen == 0)
    return E_NO_LOG;
  // 8: the group is formed; group numbers are never given out twice.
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
  // 1: the manager's own group comes from existing free files, so it is
  // assigned before any other node's.
  if (!forSelf && logGroupNum == -1)
  {
    NodeIncarnation self;
    self.init(sgP->homeClusterP.get(), sgP->myAddr);
    Errno err = getLogGroup(self, &logGroupNum, &logGroupDA);
    if (err != E_OK)
      return err;
  }
  // 2: a repeated request of one incarnation gets the same group.
  if (requester.addr != NodeAddr())
    for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
      if (p->logGroupNum >= 0 && p->logUser == requester)
      {
        if (groupNumOutP == nullptr)
          return E_OK;
        *groupNumOutP = p->logGroupNum;
        return constructLogGroupDA(&sgP->sgDesc, p->logGroupNum, daP);
      }
  // 3
  acquireLogAssignFlag();
  sgP->descMutex.acquire();
  bool dirty = false;
  Bitmap *fgMapP = nullptr, *candP = nullptr;
  Errno err;
  do
    err = assignLogGroupOnce(requester, forSelf, groupNumOutP, daP, &fgMapP, &candP, &dirty);
  while (err == E_CONFIGCHANGE);
  // 9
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
