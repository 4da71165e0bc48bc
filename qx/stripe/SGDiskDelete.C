// Disk deletion in a stripe group: completing every removal of a disk that
// the descriptor shows as begun, and destroying the recovery logs that lie
// on departing disks.  A run may stop at any step (a fault point, a failing
// node); the next run starts from the statuses the descriptor holds and
// completes the rest.
#include <new>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/stripe/SGDiskDeleteCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/TriggerPoint.h"

SGDiskDeleteCalls sgDiskDeleteCalls = {};

namespace {

TriggerPoint completeDeleteDisksBeforeforce("completeDeleteDisksBeforeforce",
                                            "Kill daemon before force in completeDeleteDisks routine");
TriggerPoint completeDeleteDisksAfterforce("completeDeleteDisksAfterforce",
                                           "Kill daemon after force in completeDeleteDisks routine");
TriggerPoint compDelDisksAfterBeingDeleted(
  "compDelDisksAfterBeingDeleted",
  "Exit with error after changing disk state to BeingDeleted in completeDeleteDisks routine");
TriggerPoint compDelDisksStopAfterBeingDeleted(
  "compDelDisksStopAfterBeingDeleted", "Kill daemon after changing disk state to BeingDeleted in completeDeleteDisks routine");

bool logOnLeavingDisk(const StripeGroupDesc &d, const SGLogData &l)
{
  const SGDiskData *rec = d.getDiskData(l.da.getDiskNum());
  if (rec == nullptr)
    return false;
  return rec->status == NotInUse || rec->status == BeingDeleted || rec->status == BeingDeletedP;
}

// A call of the layers above: set before any file system opens read-write.
template <typename Call>
Call need(Call c, const char *what)
{
  LOGASSERT_TEXT(c != nullptr, what);
  return c;
}

}  // namespace

bool StripeGroup::isMountableRW() const
{
  return formatted && sgOpen && fsP.get() != nullptr && logFileP.get() != nullptr;
}

Errno StripeGroup::removeLogsFromDisks(int force)
{
  if (force && fsP.get() != nullptr)
  {
    if (completeDeleteDisksBeforeforce.goesOff())
      completeDeleteDisksBeforeforce.abort(__FILE__, __LINE__);
    Errno err = need(sgDiskDeleteCalls.forceLog, "forceLog set")(this);
    if (err != E_OK)
      return err;
    if (completeDeleteDisksAfterforce.goesOff())
      completeDeleteDisksAfterforce.abort(__FILE__, __LINE__);
  }

  descMutex.acquire();
  int n = 0;
  for (int i = 0; i < sgDesc.nLogDataItems; i++)
    if (logOnLeavingDisk(sgDesc, sgDesc.logDataP[i]))
      n++;
  SGLogData *copies = n > 0 ? new (std::nothrow) SGLogData[n] : nullptr;
  if (n > 0 && copies == nullptr)
  {
    descMutex.release();
    return E_NOMEM;
  }
  int k = 0;
  for (int i = 0; i < sgDesc.nLogDataItems && k < n; i++)
    if (logOnLeavingDisk(sgDesc, sgDesc.logDataP[i]))
      copies[k++] = sgDesc.logDataP[i];
  descMutex.release();

  Errno err = E_OK;
  for (int i = 0; i < k && err == E_OK; i++)
    err = need(sgDiskDeleteCalls.destroyLogFile, "destroyLogFile set")(this, copies[i].logInodeNum, copies[i].logGenNum);
  delete[] copies;
  if (err != E_OK)
    return err;
  return sgMgrRequests.removeLogs(this, logsOnDeletedDisks);
}

Errno StripeGroup::completeDeleteDisks(int force)
{
  if (!isMountableRW())
    return E_OK;
  int nItems = sgDesc.nDiskDataItems;
  int *toDelete = new (std::nothrow) int[nItems > 0 ? nItems : 1];
  int *newlyDeleted = new (std::nothrow) int[nItems > 0 ? nItems : 1];
  int *references = new (std::nothrow) int[nItems > 0 ? nItems : 1];
  SGPoolIdList pools;
  int nDelete = 0, nNew = 0, nRefs = 0, nEmptied = 0;
  Errno err = E_OK;
  bool descHeld = false;
  if (toDelete == nullptr || newlyDeleted == nullptr || references == nullptr)
  {
    err = E_NOMEM;
    goto done;
  }

  // The disks whose addition, deletion or emptying is unfinished.
  descMutex.acquire();
  descHeld = true;
  for (int i = 0; i < nItems && i < sgDesc.nDiskDataItems; i++)
  {
    SGDiskData *rec = sgDesc.diskDataPP[i];
    if (rec == nullptr || rec->deleteDiskMark)
      continue;
    bool listed = true;
    switch (rec->status)
    {
      case BeingFormatted:
      case BeingAdded:
        newlyDeleted[nNew++] = i;
        toDelete[nDelete++] = i;
        break;
      case BeingDeleted:
        toDelete[nDelete++] = i;
        break;
      case BeingDeletedP:
        references[nRefs++] = i;
        break;
      case BeingEmptied:
        rec->status = Suspended;
        nEmptied++;
        listed = false;
        break;
      default:
        listed = false;
        break;
    }
    if (listed)
    {
      err = pools.addToList(sgDesc.diskPoolId(rec));
      if (err != E_OK)
        goto done;
    }
  }
  descMutex.release();
  descHeld = false;
  if (nDelete == 0 && nNew == 0 && nRefs == 0 && nEmptied == 0)
    goto done;

  // Disks whose addition did not finish are marked for deletion first.
  if (nNew > 0 && (err = sgServices.changeDiskStates(this, nNew, newlyDeleted, BeingDeleted, DiskUnavailable, 1)) !=
                    E_OK)
    goto done;
  if (compDelDisksAfterBeingDeleted.goesOff())
  {
    err = E_INTR;
    goto done;
  }
  if (compDelDisksStopAfterBeingDeleted.goesOff())
    compDelDisksStopAfterBeingDeleted.abort(__FILE__, __LINE__);

  // The logs and allocation maps let go of the leaving disks.
  if (nDelete > 0 || nRefs > 0)
  {
    if ((err = removeLogsFromDisks(1)) != E_OK)
      goto done;
    if ((err = need(sgDiskDeleteCalls.rewriteAllocMaps, "rewriteAllocMaps set")(this, -1, &pools)) != E_OK)
      goto done;
    if ((err = sgServices.reinitAllocMaps(this, 1, &pools)) != E_OK)
      goto done;
  }
  // Deleted disks leave the file system, and pools left empty go.
  if (nDelete > 0)
  {
    if ((err = need(sgDiskDeleteCalls.flushDeallocQueues, "flushDeallocQueues set")(this, &pools)) != E_OK)
      goto done;
    if ((err = sgServices.changeDiskStates(this, nDelete, toDelete, NotInUse, DiskUnavailable, 0)) != E_OK)
      goto done;
    if (allocSetP.get() != nullptr && (err = need(sgDiskDeleteCalls.completeDeletePools, "completeDeletePools set")(this)) != E_OK)
      goto done;
  }
  // Disks whose references are being removed say so.
  if (nRefs > 0 && (err = sgServices.changeDiskStates(this, nRefs, references, ReferencesBeingRemoved, -1, 0)) != E_OK)
    goto done;
  // Emptied disks are suspended; the striping is worked out again.
  if (nEmptied > 0)
  {
    descMutex.acquire();
    descHeld = true;
    err = sgDesc.calcStripeGroupParms2(1);
    if (err != E_OK)
    {
      descMutex.release();
      descHeld = false;
      SGPanic(__FILE__, __LINE__, err, err, 0);
      goto done;
    }
    sgDesc.diskDataVersion++;
    // A failed send has panicked the stripe group inside the call.
    (void)sgServices.writeSGDescAndBcast(this, 0);
  }

done:
  if (descHeld)
    descMutex.release();
  if (allocSetP.get() != nullptr)
    (void)need(sgDiskDeleteCalls.completeDeletePools, "completeDeletePools set")(this);
  for (int j = 0; j < nDelete; j++)
  {
    int i = toDelete[j];
    const SGDiskData *rec = sgDesc.diskDataPP[i];
    if (rec != nullptr && rec->status == NotInUse)
      if (Disk *d = diskPP[i].get())
      {
        diskPP[i] = nullptr;
        delete d;
      }
  }
  delete[] toDelete;
  delete[] newlyDeleted;
  delete[] references;
  return err;
}
