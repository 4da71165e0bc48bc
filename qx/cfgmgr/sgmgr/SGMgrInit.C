// The manager role's initialisation on this node: the descriptor read
// afresh, a format too new for this manager refused, the descriptor
// replicas repaired, the disks looked at to decide whether the file
// system can be managed, the log list built; on failure the file system
// is panicked and the role stays failed until it is cleaned up.  Also the
// notice that a file system has no manager, the reaction to a loss of
// quorum and the begin and end of a parallel check on the manager.
#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/SGOpen.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

const int MaxFailedDisks = 2048;
const int NewestManagedFormat = 903;
const int ReadMountFlag = 8;
const Errno E_NO_MGR_ERR = 212;
const Errno E_LOG_RECOVERY = 225;
const Errno E_FS_DELETED = 253;
const Errno E_FS_RENAMED = 725;
// Result flags of the descriptor read.
const int ReadRewrite = 0x1;
const int ReadRaiseOnce = 0x2;
const int ReadRaiseTwice = 0x4;

}  // namespace

Errno SGMgrData::mgrInitFailed(int cmdHandle, Errno err, bool readFailed)
{
  if (!readFailed)
    (void)printErrnoMsg(cmdHandle, err, sgP);
  consprintf(stdout, "File system manager takeover failed.\n");
  (void)printErrnoMsg(2, err, sgP);
  sgP->SGPanic(__FILE__, __LINE__, E_NO_MGR_ERR, err, 0);
  status = sgRecoveryFailed;
  mgrCond.broadcast(E_OK);
  return err;
}

Errno SGMgrData::mgrInitDesc(int cmdHandle, int requestFlags, int *resultP, bool *readFailedP)
{
  StripeGroupDesc &d = sgP->sgDesc;
  const int mountFlag = (requestFlags & ReadMountFlag) != 0 ? ReadMountFlag : 0;
  *resultP = 0;
  *readFailedP = false;
  if (d.curFmtVersion == 0)
  {
    Errno err = sgP->readDesc(1, mountFlag, resultP, cmdHandle);
    *readFailedP = err != E_OK;
    if (mgrRestricted)
      *resultP = 0;
    return err;
  }
  if (mgrRestricted)
    return E_OK;
  auto *copyP = new (std::nothrow) StripeGroupDesc();
  if (copyP == nullptr)
    return E_NOMEM;
  Errno err = copyP->rereadSGDesc(sgP, 1, mountFlag, resultP, cmdHandle);
  if (err != E_OK)
  {
    *readFailedP = true;
    copyP->recycle();
    delete copyP;
    return err;
  }
  // Below the fresh copy's versions either way, so the merge takes it.
  sgP->descMutex.acquire();
  d.configVersion = copyP->configVersion != 0 ? 0 : -1;
  d.logDataVersion = copyP->logDataVersion != 0 ? 0 : -1;
  err = d.update(*copyP);
  if (err == E_OK)
    d.configVersionOnDisk = copyP->configVersionOnDisk;
  sgP->descMutex.release();
  copyP->recycle();
  delete copyP;
  return err;
}

Errno SGMgrData::sg_mgr_init(int cmdHandle, int force, int requestFlags)
{
  if (!daemonShuttingDown())
    LOGASSERT_TEXT(mgrMutex.isLockedByCaller(), "mgrMutex.isLockedByCaller()");
  LOGASSERT_TEXT(mgrOperationInProgress, "mgrOperationInProgress");
  // Room to list the disks found failed and their errors.
  auto *failedP = static_cast<int *>(calloc(MaxFailedDisks, sizeof(int)));
  auto *errsP = static_cast<Errno *>(calloc(MaxFailedDisks, sizeof(Errno)));
  if (failedP == nullptr || errsP == nullptr)
  {
    free(failedP);
    free(errsP);
    return E_NOMEM;
  }
  Errno err = mgrInitSteps(cmdHandle, force, requestFlags, failedP, errsP);
  free(failedP);
  free(errsP);
  return err;
}

Errno SGMgrData::mgrInitSteps(int cmdHandle, int force, int requestFlags, int *failedP, Errno *errsP)
{
  // A manager already set up only repeats a failed recovery's error.
  if (status != sgStateUnknown)
    return status == sgRecoveryFailed ? mgrInitFailed(cmdHandle, E_LOG_RECOVERY, false) : E_OK;
  // No node is known to mount or to have write access yet.
  unfenced.clear();
  mountListMutex.acquire();
  mounts.clear();
  oldestDaemonVersion = SGMgrOldestDaemonVersion;
  mountListMutex.release();
  llMigrRangeToRecover = noLLMigrateRange();
  // The descriptor, read from the disks.
  int result = 0;
  bool readFailed = false;
  Errno err = mgrInitDesc(cmdHandle, requestFlags, &result, &readFailed);
  if (err != E_OK)
    return mgrInitFailed(cmdHandle, err, readFailed);
  StripeGroupDesc &d = sgP->sgDesc;
  // A format newer than this manager knows is not managed.
  if (d.curSGMgrVersion > NewestManagedFormat)
    return mgrInitFailed(cmdHandle, E_SGDESC_VERSION, false);
  if ((err = sgP->openSG(cmdHandle, OpenSGNoFailReport)) != E_OK)
    return mgrInitFailed(cmdHandle, err, false);
  // The replicas the read found short or different are written again.
  if ((result & ReadRewrite) != 0 && (err = d.writeSGDesc(sgP, SGDescKeepBothSets)) != E_OK)
    return mgrInitFailed(cmdHandle, err, false);
  for (int pass = 0; pass < 2; pass++)
  {
    if (!(pass == 0 ? (result & (ReadRaiseOnce | ReadRaiseTwice)) != 0 : (result & ReadRaiseTwice) != 0))
      continue;
    d.configVersion++;
    if ((err = d.writeSGDesc(sgP, SGDescKeepBothSets)) != E_OK)
      return mgrInitFailed(cmdHandle, err, false);
  }
  // The disks in use that are expected up but did not open.
  int nFailed = 0, nUnavailable = 0;
  const int nDisks = d.nDiskDataItems < MAX_DISKS_PER_SG ? d.nDiskDataItems : MAX_DISKS_PER_SG;
  for (int i = 0; i < nDisks && nFailed < MaxFailedDisks; i++)
  {
    const SGDiskData *dP = d.diskDataPP[i];
    if (dP == nullptr || dP->status == NotInUse)
      continue;
    if (dP->availability == DiskUnavailable)
    {
      nUnavailable++;
      continue;
    }
    Disk *diskP = sgP->getDisk(i);
    Errno e = E_OK;
    if (diskP == nullptr)
      e = E_DISK_NOT_OPEN;
    else if (!diskP->isOnline())
      e = diskP->devOpenErr != E_OK ? diskP->devOpenErr : E_DISK_NOT_OPEN;
    if (e != E_OK)
    {
      failedP[nFailed] = i;
      errsP[nFailed++] = e;
    }
  }
  // Failed disks are reported; too many failure groups hit panics it.
  if (!mgrRestricted && (nFailed > 0 || nUnavailable > 0))
  {
    for (int k = 0; k < nFailed; k++)
    {
      const SGDiskData *dP = d.diskDataPP[failedP[k]];
      consprintf(stdout, "Disk failure.  Volume %s. rc = %d. Physical volume %s.\n", sgP->getFullName(), errsP[k],
                 dP->devNameHintP != nullptr ? dP->devNameHintP : "");
    }
    sgP->descMutex.acquire();
    const int nMarked = failureGroupsHit(d, failedP, nFailed, panicOnDiskFail);
    sgP->descMutex.release();
    if (nMarked < 0)
      return mgrInitFailed(cmdHandle, E_NOMEM, false);
    int limit = metadataReplicationOf(d);
    bool manageable = panicOnDiskFail != PanicOnAnyDisk && nMarked < limit;
    if (!manageable && !force)
    {
      sgP->SGPanic(__FILE__, __LINE__, nFailed > 0 ? errsP[0] : E_DISK_UNAVAIL, 0, 0);
      return mgrInitFailed(cmdHandle, E_PANIC, false);
    }
  }
  // The manager's node has write access.
  if ((err = unfenced.add(sgP->myAddr, 0, false, nullptr)) != E_OK)
    return mgrInitFailed(cmdHandle, err, false);
  // A descriptor migration left half done is carried to every disk.
  if (d.descMigratePending && !mgrRestricted)
  {
    sgP->descMutex.acquire();
    err = d.propagateSGDesc(sgP);
    sgP->descMutex.release();
    if (err != E_OK)
      return mgrInitFailed(cmdHandle, err, false);
  }
  if ((err = init_log_list()) != E_OK)
    return mgrInitFailed(cmdHandle, err, false);
  // A takeover asks the nodes what they held under the old manager.
  if (mgrTakeover != noTakeover)
  {
    mgrMutex.release();
    Errno qerr = bcast_takeover_query();
    mgrMutex.acquire();
    if (qerr != E_OK)
      return mgrInitFailed(cmdHandle, qerr, false);
  }
  // The nodes learn the descriptor.
  if ((err = bcast_desc_update(sgP, -1)) != E_OK)
    return mgrInitFailed(cmdHandle, err, false);
  // Ready for recovery; the failed disks are marked unavailable.
  status = sgNeedsRecovery;
  if (nFailed > 0 && !mgrRestricted)
    err = sgServices.changeDiskStates(sgP, nFailed, failedP, DiskStatusUnchanged, DiskUnavailable, 2);
  if (err != E_OK)
    return mgrInitFailed(cmdHandle, err, false);
  mgrCond.broadcast(E_OK);
  return E_OK;
}

void printRemoteErr(StripeGroup *sgP, int cmdHandle, NodeAddr lastMgr, Errno err)
{
  if (cmdHandle < 0)
    cmdHandle = 2;
  if (sgP->mountedHere != 0)
    (void)cprintf(cmdHandle, 1, 210, "File system %s unmounted because it does not have a manager.\n",
                  sgP->getFullName());
  else
    (void)cprintf(cmdHandle, 1, 211, "Cannot mount file system %s because it does not have a manager.\n",
                  sgP->getFullName());
  char node[NODE_STRING_LEN] = "";
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  const char *text = ccP != nullptr ? ccP->getNodeString(lastMgr, node) : lastMgr.tostring(node);
  if (err == E_NO_MGR_ERR)
    (void)cprintf(cmdHandle, 1, 212, " The last file system manager was node %s. It has failed.\n", text);
  else
  {
    (void)cprintf(cmdHandle, 1, 213, " The last file system manager was node %s. It has failed with error:\n", text);
    (void)printErrnoMsg(cmdHandle, err, sgP);
  }
}

void SGMgrData::no_mgr(int unused, NodeAddr lastMgr, Errno err)
{
  (void)unused;
  const bool deletedHere = lastMgr == sgP->myAddr && (err == E_FS_DELETED || err == E_FS_RENAMED);
  if (sgP->useCount > 1)
  {
    if (!deletedHere)
    {
      if (!sgP->isPanicked())
        printRemoteErr(sgP, -1, lastMgr, err);
      sgP->SGPanic(__FILE__, __LINE__, E_NO_MGR_ERR, err, 0);
    }
  }
  else if (err == E_FS_DELETED || err == E_FS_RENAMED)
    sgP->keepObject = 0;
  clientMutex.acquire();
  mgrChangeCount++;
  mgrAddr = NodeAddr(-2);
  clientCond.broadcast(E_OK);
  clientMutex.release();
}

void SGMgrData::handleQuorumLoss()
{
  clientMutex.acquire();
  if (!isSGMgr())
  {
    mgrChangeCount++;
    mgrAddr = NodeAddr(-2);
    clientCond.broadcast(E_OK);
  }
  clientMutex.release();
}

Errno SGMgrData::pfsckBegin(int cmdHandle, int readOnly, int online, Errno *recoveryErrP)
{
  *recoveryErrP = E_OK;
  (void)acquireMgrMutex();
  Errno err = sgm_op_start(2, 1);
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  bool exclusive = true;
  if (mounts.count != 0 && !online)
    err = E_BUSY;
  if (err == E_OK)
  {
    if (!online)
      setOfflineFsckActive(true);
    err = sg_mgr_init(cmdHandle, 1, 0);
  }
  // The check locks the files it repairs and its helper nodes join it:
  // in a cluster that takes the file system's token servers, which the
  // last unmount took down (none but this node while nothing mounts).
  if (err == E_OK)
    err = createTokenDomains(0, nullptr);
  if (err == E_OK && !readOnly)
    err = sgP->checkDiskAvailability();
  // A read-only check examines the disks as they are: a replay, or only
  // the open of this node's log, would write them.
  const bool leaveLogs = readOnly && !online && status == sgNeedsRecovery;
  if (err == E_OK && status == sgNeedsRecovery && !leaveLogs)
  {
    (void)doRecovery(cmdHandle, online ? 0 : 1, 0);
    // An online check's recovery may finish beside it; one that failed
    // ends the check as an offline one's does, through the check's end,
    // which leaves the recovery to be run again by the next user.
    if (online ? status == sgRecoveryFailed : status != sgRecovered)
    {
      // The failed groups are left for the check to dissolve or remove.
      *recoveryErrP = E_LOG_RECOVERY;
      mgrOperationInProgress = 0;
      mgrCond.broadcast(E_OK);
      releaseMgrMutex();
      return E_OK;
    }
  }
  if (err == E_OK)
  {
    mgrOperationInProgress = 0;
    exclusive = false;
    mgrCond.broadcast(E_OK);
    if (!leaveLogs)
      err = sgm_recovery_wait(sgRecovering3);
  }
  if (err != E_OK)
  {
    setOfflineFsckActive(false);
    sgm_op_end(2, exclusive ? 1 : 0);
  }
  releaseMgrMutex();
  return err;
}

void SGMgrData::setOfflineFsckActive(bool on)
{
  offlineFsckActive = on ? 1 : 0;
  sgP->offlineFsckRunning = on ? 1 : 0;
}

void SGMgrData::pfsckEnd(int keepStatus)
{
  if (acquireMgrMutex() == E_OK && keepStatus == 0 && (status == sgRecoveryFailed || status == sgRecovered))
  {
    status = sgNeedsRecovery;
    mgrCond.broadcast(E_OK);
  }
  setOfflineFsckActive(false);
  sgm_op_end(2, 0);
  releaseMgrMutex();
  // The reporting the check began here and did not end: its table is
  // freed with the allocation set's watch and the queue.  Outside the
  // manager mutex, which comes after the client mutex.
  if (allocMsgsEndP != nullptr)
    allocMsgsEndP(sgP);
}
