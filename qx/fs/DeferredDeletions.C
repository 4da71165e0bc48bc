// The deferred-deletion scan and the log file check (DeferredDeletions.h).
#include "qx/fs/DeferredDeletions.h"

#include "qx/cfgmgr/SGMgrRecovery.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/Inode.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// The pool whose block allocation map is the inode, or -1.
int allocMapPool(const StripeGroupDesc &d, int32_t inodeNum)
{
  if (d.curFmtVersion <= 900 || d.poolDataP == nullptr)
    return inodeNum == 1 ? 0 : -1;
  for (int i = 0; i < d.maxSGPoolItems; i++)
    if (d.poolDataP[i].poolStatus != PoolNotInUse && d.poolDataP[i].allocMapInode == inodeNum)
      return i;
  return -1;
}

const char *poolStatusWord(int status)
{
  switch (status)
  {
    case PoolInvalid:
      return "Invalid";
    case PoolNotInUse:
      return "NotInUse";
    case PoolBeingAdded:
      return "BeingAdded";
    case PoolValid:
      return "Valid";
    case PoolBeingDeleted:
      return "BeingDeleted";
    default:
      return "???";
  }
}

// Finishes one marked file that is open: 0, or the error that ends the
// scan.
Errno finishDeletion(StripeGroup *sgP, SGInodeMap *mapP, int32_t inodeNum, void *handle)
{
  int status = 0;
  uint32_t nlink = 0;
  Errno err = deferredFileAccess.getInode(handle, &status, &nlink);
  if (err != E_OK)
    return err;
  int logItems = 0;
  if (status == INODE_LOGFILE)
    (void)CheckLogFile(sgP, inodeNum, &logItems);
  const uint32_t before = nlink;
  DeferredOutcome outcome = DeferredConfirm;
  err = decideDeferredDeletion(sgP->sgDesc, inodeNum, status, logItems, sgP->isAllocSumFile(inodeNum), &nlink,
                               &outcome);
  if (err != E_OK)
    return err;
  if (nlink != before)
    deferredFileAccess.setNlink(handle, nlink);
  switch (outcome)
  {
    case DeferredConfirm:
      return mapP->finishAllocation(inodeNum, 0);
    case DeferredDestroy:
      deferredFileAccess.setDestroyOnLastClose(handle);
      return E_OK;
    case DeferredFree:
    {
      int wasFree = 0;
      return mapP->deallocInode(inodeNum, 0, &wasFree);
    }
  }
  return E_OK;
}

}  // namespace

const char *DeferredOutcomeName(int outcome)
{
  switch (outcome)
  {
    case DeferredConfirm:
      return "confirmed";
    case DeferredDestroy:
      return "destroyed on close";
    case DeferredFree:
      return "freed in the map";
    default:
      return "?";
  }
}

Errno CheckLogFile(StripeGroup *sgP, int inodeNum, int *countP)
{
  *countP = 0;
  sgP->descMutex.acquire();
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 0; d.logDataP != nullptr && i < d.nLogDataItems; i++)
    if (d.logDataP[i].logInodeNum == inodeNum)
      (*countP)++;
  sgP->descMutex.release();
  return E_OK;
}

Errno decideDeferredDeletion(const StripeGroupDesc &d, int32_t inodeNum, int status, int logItems, bool allocSum,
                             uint32_t *nlinkP, DeferredOutcome *outcomeP)
{
  *outcomeP = DeferredConfirm;
  if (status == INODE_LOGFILE)
  {
    // Log data items name distinct logs: a second item naming the same
    // inode is a damaged descriptor, not a link count.
    if (logItems != 0 && logItems != 1)
      return E_INVAL;
    *nlinkP = static_cast<uint32_t>(logItems);
  }
  if (inodeNum == d.policyInode || allocSum)
    return E_OK;
  if (status == INODE_DELETED)
  {
    *outcomeP = DeferredFree;
    return E_OK;
  }
  if (status == INODE_RESERVED)
    *nlinkP = 0;
  if (*nlinkP == 0 && inodeNum != d.xAttrFileInode)
    *outcomeP = DeferredDestroy;
  return E_OK;
}

namespace {

// Every program that links this object has the scan registered.
struct RecoveryCalls
{
  RecoveryCalls() { registerDeferredDeletionCalls(); }
} recoveryCalls;

}  // namespace

void registerDeferredDeletionCalls()
{
  sgMgrFSCalls.doDeferredDeletions = PVXDoDeferredDeletions;
}

void PVXDoDeferredDeletions(StripeGroup *sgP)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->inodeMapP == nullptr)
    return;
  SGInodeMap *mapP = fsP->inodeMapP;
  const StripeGroupDesc &d = sgP->sgDesc;
  int32_t inodeNum = -1;
  for (;;)
  {
    FatBit state = InvalidFatBit;
    if (mapP->findNextToBeDeleted(&inodeNum, &state) != E_OK || inodeNum == -1)
      break;
    // The map reports only marked inodes; anything else is a damaged map
    // segment, and the scan stops with what is left still marked.
    if (state != ToBeDeletedBit && state != BeingCreatedBit)
      break;
    if (d.curFmtVersion >= 902 && inodeNum == d.filesetMetadataFileInode)
    {
      (void)mapP->finishAllocation(inodeNum, 0);
      continue;
    }
    int pool = allocMapPool(d, inodeNum);
    if (pool >= 0)
    {
      TRACE_X(TRACE_fs, 1, 0x32201081, "PVXDoDeferredDeletions: Inode %d marked %s is an alloc map for poolId %d %s\n",
              inodeNum, InodeAllocStateName(state), pool,
              poolStatusWord(d.poolDataP != nullptr ? d.poolDataP[pool].poolStatus : PoolValid));
      (void)mapP->finishAllocation(inodeNum, 0);
      continue;
    }
    void *handle = nullptr;
    if (deferredFileAccess.open(sgP, inodeNum, &handle) != E_OK)
      continue;
    FatBit current = InvalidFatBit;
    Errno err = mapP->queryInode(inodeNum, &current);
    bool endScan = err != E_OK;
    bool finish = false;
    if (!endScan)
    {
      if (current == ToBeDeletedBit)
        finish = true;
      else if (current == BeingCreatedBit)
      {
        Errno t = deferredFileAccess.checkIntransit(sgP, inodeNum);
        finish = t == E_OK;
        endScan = t != E_OK && t != E_BUSY;
      }
      else if (current != InodeUsedBit && current != InodeFreeBit)
        endScan = true;
    }
    if (finish && finishDeletion(sgP, mapP, inodeNum, handle) != E_OK)
      endScan = true;
    deferredFileAccess.close(handle);
    if (endScan)
      break;
  }
}
