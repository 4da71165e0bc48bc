// The traversal object's life and set-up (PitManager.h).
#include "qx/fs/pit/PitManager.h"

#include <new>

#include "qx/fs/FileIdSearch.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const MutexName InodeScanStatName = 2;    // "Inode scan stat"
const CondvarName InodeScanStatCond = 2;  // "Inode scan stat"

const int MaxThreadsPerNode = 16;

// The inodes an inode file holds now, in whole blocks.
int64_t inodesOfFile(const LLOpenFile *fileP, int inodesPerBlock)
{
  const int64_t n = fileP->nBlocks() * inodesPerBlock;
  return n < INT32_MAX ? n : INT32_MAX - INT32_MAX % inodesPerBlock;
}

}  // namespace

PitManager::PitManager(StripeGroup *sgP)
    : sgP(sgP), mutex(InodeScanStatName), cond(&mutex, InodeScanStatCond)
{
}

PitManager::~PitManager()
{
  workList.freeAll();
  assignedList.freeAll();
  completedList.freeAll();
  returnList.freeAll();
  delete[] nodesCompleteP;
  nodesCompleteP = nullptr;
  delete[] startedNodesP;
  startedNodesP = nullptr;
  delete workerPacketP;
  workerPacketP = nullptr;
}

bool PitManager::isMaster() const
{
  return sgP != nullptr && master == sgP->myAddr;
}

void PitManager::setGeometry(int perBlock, int perIndBlock)
{
  inodesPerBlock = perBlock;
  addrsPerIndBlock = perIndBlock;
}

int PitManager::computeMaxWorkThreads(int prio, int nDisks, int maxNodes, int flags)
{
  if (prio <= 0 || (flags & PitFileIdRun) != 0)
    return 1;
  const int n = 4 * nDisks / (maxNodes > 0 ? maxNodes : 1) + 1;
  if (n <= 1)
    return 2;
  return n > MaxThreadsPerNode ? MaxThreadsPerNode : n;
}

Errno PitManager::pitReset(bool mutexHeld, int prio, int maxNodes)
{
  if (!mutexHeld)
    mutex.acquire();
  const Errno err = error;
  if (err == E_OK)
  {
    priority = prio;
    maxNodesWorking = maxNodes;
    const int nDisks = sgP != nullptr ? sgP->getNUndeletedDisks() : 0;
    maxWorkThreads = computeMaxWorkThreads(prio, nDisks, maxNodes, userWhat);
    workComp = 0;
  }
  if (!mutexHeld)
    mutex.release();
  return err;
}

void PitManager::initialize(int sock, NodeAddr masterNode, HiResTime startTime, const SGPoolIdList &repair,
                            const SGPoolIdList &del, int what, int flags, int prio, int maxNodes,
                            ErrorDetails *totalsP, uint32_t fsetId)
{
  mutex.acquire();
  holdCount = 1;
  master = masterNode;
  time = startTime;
  pitWhat = what;
  userWhat = flags;
  filesetId = fsetId;
  cmdSock = sock;
  totErrorsP = totalsP;
  Errno err = E_OK;
  const SGPoolIdList *from[2] = {&repair, &del};
  SGPoolIdList *to[2] = {&repairPools, &deletePools};
  for (int k = 0; k < 2 && err == E_OK; k++)
    for (int i = 0; i < from[k]->nPools && from[k]->poolIdsP != nullptr && err == E_OK; i++)
      err = to[k]->addToList(from[k]->poolIdsP[i]);
  (void)pitReset(true, prio, maxNodes);
  if (sgP != nullptr)
  {
    const StripeGroupDesc &d = sgP->sgDesc;
    setGeometry(d.inodesPerBlock, d.diskAddrSize > 0 ? d.getDiskAddrsPerIndBlock() : 0);
  }
  LOGASSERT_TEXT(workList.isEmpty() && assignedList.isEmpty() && completedList.isEmpty() && returnList.isEmpty(),
                 "new traversal lists are empty");
  if (err == E_OK && isMaster())
    err = buildWorkList();
  if (err != E_OK)
    error = err;
  mutex.release();
}

Errno PitManager::addInodeFileItem(PitWorkItem *rootP, int32_t snapId, int64_t nInodes)
{
  if (nInodes <= 0)
    return E_OK;
  auto *itemP = new (std::nothrow) PitWorkItem();
  if (itemP == nullptr)
    return E_NOMEM;
  itemP->startInode = 0;
  itemP->endInode = static_cast<int32_t>(nInodes);
  itemP->snapId = snapId;
  itemP->parentP = rootP;
  rootP->childCount++;
  workList.enqueueTail(itemP);
  if (nInodes > inodeLimit)
    inodeLimit = nInodes;
  const int64_t total = static_cast<int64_t>(nInodesTotal) + nInodes;
  nInodesTotal = total < INT32_MAX ? static_cast<int32_t>(total) : INT32_MAX;
  return E_OK;
}

// The master's list: one item for the active file system's inode file
// and, unless the traversal deletes a fileset, one per snapshot's in the
// order of the snapshot table.  A snapshot without an inode file to open
// is passed over.
Errno PitManager::buildWorkList()
{
  nodesCompleteP = new (std::nothrow) NodeAddr[maxNodesWorking];
  if (nodesCompleteP == nullptr)
    return E_NOMEM;
  nNodesComplete = 0;
  inodeLimit = 0;
  auto *rootP = new (std::nothrow) PitWorkItem();
  if (rootP == nullptr)
    return E_NOMEM;
  assignedList.enqueue(rootP);
  if (inodesPerBlock <= 0)
    return E_OK;
  const int nSlots = pitWhat == PitForDelFileset ? 0 : (sgP->sgDesc.nSGSnapItems > 0 ? sgP->sgDesc.nSGSnapItems : 0);
  Errno err = E_OK;
  for (int slot = 0; slot <= nSlots && err == E_OK; slot++)
  {
    int32_t snapId = 0;
    LLOpenFile *fileP = nullptr;
    if (!RepairInodeFileOfSlot(sgP, slot, &snapId, &fileP))
      continue;
    // Without the active file system's inode file there is nothing to
    // walk; a snapshot's that cannot be opened is passed over.
    if (fileP == nullptr && slot == 0)
      err = E_VITAL_LOST;
    if (fileP == nullptr)
      continue;
    if (slot > 0 && snapId <= 0)
      continue;
    err = addInodeFileItem(rootP, slot == 0 ? 0 : snapId, inodesOfFile(fileP, inodesPerBlock));
  }
  TRACE_X(TRACE_fs, 2, 0x50495401, "PitManager::buildWorkList: %d items, %d inodes, err %d\n", rootP->childCount,
          nInodesTotal, err);
  return err;
}
