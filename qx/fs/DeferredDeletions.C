// The deferred-deletion scan and the log file check (DeferredDeletions.h).
#include "qx/fs/DeferredDeletions.h"

#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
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

// The file layer's access: the handle is the scan's open instance.
OpenFile *fileOf(void *handle)
{
  return static_cast<OpenInstance *>(handle)->ofP.get();
}

Errno openMarkedFile(FSOperation *opP, StripeGroup *sgP, int32_t inodeNum, void **handleP)
{
  *handleP = nullptr;
  // Whatever generation the inode has now: the map names only the number.
  const FileUID id = FileUID::anyGeneration(inodeNum);
  OpenInstance *oiP = nullptr;
  Errno err = opP->createOpenInstance(&oiP, sgP, id, 0, lm_xw, 0, oiAffectedFile, nullptr, 0, 0, 0);
  TRACE_X(TRACE_fs, 3, 0x32201082, "PVXDoDeferredDeletions: inode %d open rc %d", inodeNum, err);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(oiP != nullptr, "oiP != NULL");
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  LOGASSERT_TEXT(ofP->getInodeNum() == static_cast<uint32_t>(inodeNum), "fileId.inodeNum == ofP->getInodeNum()");
  *handleP = oiP;
  return E_OK;
}

Errno markedFileInode(void *handle, int *statusP, uint32_t *nlinkP)
{
  OpenFile *ofP = fileOf(handle);
  LOGASSERT_TEXT(ofP->metadata.isInodeValid(), "ofIsInodeValid()");
  *statusP = ofP->metadata.inode.getStatus();
  *nlinkP = ofP->metadata.getNlink();
  return E_OK;
}

void setMarkedFileNlink(void *handle, uint32_t nlink)
{
  OpenFile *ofP = fileOf(handle);
  LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
  // Only a log file's count of the items naming it (0 or 1) or a reserved
  // file's 0 are set here.
  ofP->metadata.setNlink(static_cast<uint16_t>(nlink));
}

void destroyMarkedFileOnLastClose(void *handle)
{
  OpenFile *ofP = fileOf(handle);
  ofP->mutex.acquire();
  ofP->destroyOnLastClose = 1;
  ofP->mutex.release();
}

void closeMarkedFile(FSOperation *opP, void *handle)
{
  opP->relFileLock();
  opP->fsOfP = nullptr;
  // The last use of a file marked for destruction destroys it and frees
  // its inode; a file someone else still has open goes with their close.
  (void)static_cast<OpenInstance *>(handle)->deleteOpenInstance();
}

Errno markedFileInTransit(StripeGroup *sgP, int32_t inodeNum)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->inodeMapP == nullptr)
    return E_STALE;
  return fsP->inodeMapP->CheckIntransitInode(inodeNum);
}

const DeferredFileAccess fileLayerAccess = {openMarkedFile,  markedFileInode, setMarkedFileNlink,
                                            destroyMarkedFileOnLastClose, closeMarkedFile, markedFileInTransit};

}  // namespace

DeferredFileAccess deferredFileAccess = fileLayerAccess;
void resetDeferredFileAccess() { deferredFileAccess = fileLayerAccess; }

namespace {

const DeferredFileAccess &fileAccess = deferredFileAccess;

// Finishes one marked file that is open: 0, or the error that ends the
// scan.
Errno finishDeletion(StripeGroup *sgP, SGInodeMap *mapP, int32_t inodeNum, void *handle)
{
  int status = 0;
  uint32_t nlink = 0;
  Errno err = fileAccess.getInode(handle, &status, &nlink);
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
    fileAccess.setNlink(handle, nlink);
  switch (outcome)
  {
    case DeferredConfirm:
      return mapP->finishAllocation(inodeNum, 0);
    case DeferredDestroy:
      fileAccess.setDestroyOnLastClose(handle);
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
  sgMgrFSCalls.deletionsLeft = PVXDeferredDeletionsLeft;
}

bool PVXDeferredDeletionsLeft(StripeGroup *sgP)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->inodeMapP == nullptr)
    return true;
  int32_t inodeNum = -1;
  FatBit state = InvalidFatBit;
  return fsP->inodeMapP->findNextToBeDeleted(&inodeNum, &state) != E_OK || inodeNum != -1;
}

void PVXDoDeferredDeletions(StripeGroup *sgP)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->inodeMapP == nullptr)
    return;
  SGInodeMap *mapP = fsP->inodeMapP;
  const StripeGroupDesc &d = sgP->sgDesc;
  // One operation serves the whole scan: each file is locked through it
  // and given back before the next.
  FSOperation op;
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
    // The policy file and the allocation summary files are confirmed
    // whatever their state, and are read through low-level opens of their
    // own that must not meet a cached file of the same inode: no open.
    if (inodeNum == d.policyInode || sgP->isAllocSumFile(inodeNum))
    {
      (void)mapP->finishAllocation(inodeNum, 0);
      continue;
    }
    void *handle = nullptr;
    if (fileAccess.open(&op, sgP, inodeNum, &handle) != E_OK)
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
        Errno t = fileAccess.checkIntransit(sgP, inodeNum);
        finish = t == E_OK;
        endScan = t != E_OK && t != E_BUSY;
      }
      else if (current != InodeUsedBit && current != InodeFreeBit)
        endScan = true;
    }
    if (finish && finishDeletion(sgP, mapP, inodeNum, handle) != E_OK)
      endScan = true;
    fileAccess.close(&op, handle);
    if (endScan)
      break;
  }
}
