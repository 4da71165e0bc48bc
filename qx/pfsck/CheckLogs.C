// The check of the file system descriptor's list of recovery logs
// (Fsck.h): new logs in place of those whose recovery failed, every listed
// log against what the inode scan saw (allocated, same generation, named
// once), entries removed on consent, and the list topped up again with
// logs in distinct failure groups.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOpen.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The list's target length: twice the metadata failure groups when the
// replicas fill them all, else one more than the replicas.
int logTarget(int replicas, int groups)
{
  return replicas == groups ? 2 * groups : replicas + 1;
}

// The failure groups holding metadata disks of the system pool (slot 0
// holding pool 0 in use), 0 when there is no such pool.
int systemPoolMetadataGroups(const StripeGroupDesc *descP)
{
  if (descP->poolDataP == nullptr || descP->maxSGPoolItems < 1 || descP->poolDataP[0].poolId != 0 ||
      descP->poolDataP[0].poolStatus == PoolNotInUse)
    return 0;
  std::vector<bool> seen(static_cast<size_t>(descP->nFailureGroups > 0 ? descP->nFailureGroups : 0), false);
  int n = 0;
  for (int d = 1; d <= descP->nDiskDataItems; d++)
  {
    const SGDiskData *dP = descP->getDiskData(d);
    if (dP == nullptr || descP->diskPoolId(dP) != 0 || dP->holdsMetadata == 0 || dP->fgIndex < 0 ||
        dP->fgIndex >= static_cast<int>(seen.size()) || seen[static_cast<size_t>(dP->fgIndex)])
      continue;
    seen[static_cast<size_t>(dP->fgIndex)] = true;
    n++;
  }
  return n;
}

uint32_t logGeneration(const SGLogData &item)
{
  return LoadBe32(item.logGenNum);
}

}  // namespace

Errno Fsck::makeMoreLogs(int n, int cur)
{
  StripeGroupDesc &d = sgP->sgDesc;
  if (cur < 0)
    cur = d.nLogDataItems;
  if (cur >= n)
    return E_OK;
  if (d.nLogDataItems < n)
  {
    auto *itemsP = static_cast<SGLogData *>(calloc(static_cast<size_t>(n), sizeof(SGLogData)));
    if (itemsP == nullptr)
      return E_NOMEM;
    for (int i = 0; i < d.nLogDataItems; i++)
      itemsP[i] = d.logDataP[i];
    free(d.logDataP);
    d.logDataP = itemsP;
  }
  Bitmap *candP = nullptr;
  Errno result = addLogInit(sgP, 0, &candP);
  Errno lastTry = E_OK;
  std::vector<int> made;
  while (result == E_OK && cur < n)
  {
    sgP->descMutex.release();
    const int disk = candP->findRandomOneBit();
    if (disk < 0)
    {
      sgP->descMutex.acquire();
      break;
    }
    SGLogData item = SGLogData();
    Errno err = sgMgrFSCalls.createLogFile != nullptr ? sgMgrFSCalls.createLogFile(sgP, disk, d.logFileSize, &item)
                                                      : KovaErrno(ENOSYS);
    sgP->descMutex.acquire();
    if (err != E_OK)
    {
      // That disk takes none; the others are tried.
      (void)candP->setToZero(disk, nullptr);
      lastTry = err;
      continue;
    }
    lastTry = E_OK;
    const SGDiskData *dP = d.getDiskData(disk + 1);
    const int fgi = dP != nullptr ? dP->fgIndex : -1;
    (void)candP->setToZero(disk, nullptr);
    if (fgi >= 0 && fgi < d.nFailureGroups && fgi < MAX_DISKS_PER_SG && d.failureGroupBitmapP[fgi] != nullptr)
      for (int i = 0; i < candP->size && i < d.failureGroupBitmapP[fgi]->size; i++)
        if (d.failureGroupBitmapP[fgi]->testBit(i))
          (void)candP->setToZero(i, nullptr);
    item.logGroupNum = -1;
    item.logSpare = 0;
    d.logDataP[d.nLogDataItems] = item;
    d.nLogDataItems++;
    d.logDataVersion++;
    cur++;
    made.push_back(item.logInodeNum);
  }
  delete candP;
  if (result == E_OK)
    result = lastTry;
  if (result == E_OK && !made.empty())
    result = writeSGDescAndBcastLogdata(sgP);
  // The inodes stay "being created" until the descriptor names them.
  if (!made.empty())
  {
    sgP->descMutex.release();
    if (result == E_OK && sgMgrFSCalls.finishLogAllocation != nullptr)
      for (int ino : made)
        (void)sgMgrFSCalls.finishLogAllocation(sgP, ino);
    flushMapsOfFileSystem();
    sgP->descMutex.acquire();
  }
  return result;
}

Errno Fsck::createNewLogs()
{
  if (needNewLogs == 0)
    return E_OK;
  Errno err = PVXOpenFS(sgP, OpenNoLogForOffLineFSCK, fsckFlags & FsckNoChanges, sock);
  if (err == E_OK)
  {
    SGMgrData *mgrP = sgP->sgMgrDataP;
    err = mgrP != nullptr ? mgrP->remove_logs(1) : E_INVAL;
    const Errno closeErr = PVXCloseFSForFsck(sgP);
    if (err == E_OK)
      err = closeErr;
  }
  if (err == E_OK)
  {
    // The new logs come once the check has opened the file system for its
    // repairs: a file system opened without logs allocates nothing.
    newLogsPending = 1;
    noteRepair();
    return E_OK;
  }
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  (void)rprintf(RemoteStderr, FsckMsgSet, 93, "Unable to create new logs.\n");
  return err;
}

Errno Fsck::makePendingLogs()
{
  if (newLogsPending == 0)
    return E_OK;
  newLogsPending = 0;
  // Making a log file is a repair, made under the recovery log.
  if (openRepairLog() == 0)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 93, "Unable to create new logs.\n");
    return E_NOTREADY;
  }
  const int groups = descP->curFmtVersion <= 900 ? descP->nMetadataFailureGroups : systemPoolMetadataGroups(descP);
  sgP->descMutex.acquire();
  Errno err = makeMoreLogs(logTarget(descP->defaultMetadataReplicas, groups), -1);
  sgP->descMutex.release();
  if (err == E_OK && sgP->sgMgrDataP != nullptr)
    (void)sgP->sgMgrDataP->redoLogList();
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    (void)rprintf(RemoteStderr, FsckMsgSet, 93, "Unable to create new logs.\n");
  }
  return err;
}

Errno Fsck::fixLogPtr(int inode)
{
  LOGASSERT_TEXT(!sgP->fsP.isNull(), "sgP->fsP != NULL");
  StripeGroupDesc &d = sgP->sgDesc;
  sgP->descMutex.acquire();
  int at = -1;
  for (int i = 0; i < d.nLogDataItems && at < 0; i++)
    if (d.logDataP[i].logInodeNum == inode)
      at = i;
  LOGASSERT_RC(at >= 0, inode, d.nLogDataItems);
  for (int i = at; i + 1 < d.nLogDataItems; i++)
    d.logDataP[i] = d.logDataP[i + 1];
  d.logDataP[d.nLogDataItems - 1] = SGLogData();
  d.nLogDataItems--;
  d.logDataVersion++;
  Errno err = writeSGDescAndBcastLogdata(sgP);
  const int target = logTarget(d.defaultMetadataReplicas, d.nMetadataFailureGroups);
  if (err == E_OK && d.nLogDataItems < target)
    err = makeMoreLogs(target, d.nLogDataItems);
  sgP->descMutex.release();
  if (err != E_OK)
  {
    setFsckStatus(FsckDamageLeft);
    (void)rprintf(RemoteStderr, FsckMsgSet, 93, "Unable to create new logs.\n");
  }
  return err;
}

// One listed log against the scan: 0 when it passes, else the message
// number of its problem (113, 112 or 110).
int Fsck::judgeLogEntry(const SGLogData &item)
{
  const int ino = item.logInodeNum;
  Errno err = E_OK;
  DirCheckEntry *eP = ino >= 0 && ino < nInodes ? getDirCheckEntry(ino, &err) : nullptr;
  if (eP == nullptr || (eP->flags & DirCheckEntry::InUse) == 0)
  {
    if (eP != nullptr)
      putDirCheckEntry(ino);
    return 113;
  }
  if ((logGeneration(item) & 0xFFFF) != eP->gen())
  {
    putDirCheckEntry(ino);
    return 112;
  }
  (void)eP->addCalcLink();
  __atomic_or_fetch(&eP->flags, DirCheckEntry::DotDotOk, __ATOMIC_RELAXED);
  const int links = eP->calcLinks();
  putDirCheckEntry(ino);
  return links >= 2 ? 110 : 0;
}

Errno Fsck::checkAndFixLogPtr()
{
  // The entries as the pass began: each is visited once, in list order,
  // however removals and new logs change the list meanwhile.
  sgP->descMutex.acquire();
  std::vector<SGLogData> items;
  for (int i = 0; i < descP->nLogDataItems && descP->logDataP != nullptr; i++)
    items.push_back(descP->logDataP[i]);
  sgP->descMutex.release();
  Errno result = E_OK;
  for (const SGLogData &item : items)
  {
    const int problem = judgeLogEntry(item);
    if (problem == 0)
      continue;
    const char *name = inodeName(0, item.logInodeNum, 0);
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    if (problem == 113)
      (void)rprintf(RemoteStderr, FsckMsgSet, 113,
                    "Log inode %s is not allocated or has a fatal error, yet is referenced in the file system "
                    "descriptor.\n",
                    name);
    else if (problem == 112)
      (void)rprintf(RemoteStderr, FsckMsgSet, 112,
                    "Log inode %s has a generation number that does not match the file system descriptor entry.\n",
                    name);
    else
      (void)rprintf(RemoteStderr, FsckMsgSet, 110, "Log inode %s has more than one link.\n", name);
    if (getAnswer(FsckMsgSet, 114, "Delete log file entry? ") == 0)
    {
      setFsckStatus(FsckDamageLeft);
      continue;
    }
    Errno err = fixLogPtr(item.logInodeNum);
    if (err != E_OK)
      result = err;
    else
      noteRepair();
    if (problem == 110)
    {
      Errno e = E_OK;
      if (DirCheckEntry *eP = getDirCheckEntry(item.logInodeNum, &e))
      {
        (void)eP->removeCalcLink();
        putDirCheckEntry(item.logInodeNum);
      }
    }
  }
  return result;
}
