// Handing out, completing and returning work (PitManager.h).
#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// A node whose status is not up gets no work: its items would wait for a
// node that is gone.
bool requesterIsUp(StripeGroup *sgP, NodeAddr node)
{
  if (node == sgP->myAddr)
    return true;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr || node.isReserved() || node.getClusterIdx() != ccP->clusterIdx)
    return false;
  return ccP->getNodeStatus(node) == NodeInfo::nodeUp;
}

// The chunk of a remote request scaled by what is left: a node that asks
// early takes more, so that the requests stay few.
int64_t scaledChunk(int64_t chunk, int64_t left, int maxNodesWorking)
{
  const int64_t d = left / (chunk * (maxNodesWorking > 0 ? maxNodesWorking : 1));
  if (d >= 17)
    return chunk * 16;
  if (d >= 5)
    return chunk * 4;
  return chunk;
}

}  // namespace

// The first unassigned item of workList for node, whole when it fits the
// chunk, else its first chunk cut off as a new item counted by the same
// parent; null when none is unassigned.  12 without memory.
PitWorkItem *PitManager::takeUnassigned(NodeAddr node, int units)
{
  PitWorkItem *p = workList.headP;
  while (p != nullptr && p->isAssigned())
    p = p->nextP;
  if (p == nullptr)
    return nullptr;
  const bool blocks = p->isBlockItem();
  const int64_t length = blocks ? p->blockCount() : p->inodeCount();
  int64_t chunk = static_cast<int64_t>(units) * (blocks ? addrsPerIndBlock : inodesPerBlock);
  if (!blocks && chunk > 0 && !(node == sgP->myAddr))
    chunk = scaledChunk(chunk, length, maxNodesWorking);
  if (chunk <= 0 || length <= chunk)
  {
    p->node = node;
    return p;
  }
  LOGASSERT_TEXT(p->parentP != nullptr, "a work item has a parent");
  auto *newP = new (std::nothrow) PitWorkItem();
  if (newP == nullptr)
  {
    abort(E_NOMEM);
    return nullptr;
  }
  newP->startInode = p->startInode;
  newP->endInode = p->endInode;
  newP->snapId = p->snapId;
  newP->node = node;
  newP->parentP = p->parentP;
  if (blocks)
  {
    newP->startBlock = p->startBlock;
    newP->endBlock = p->startBlock + chunk;
    p->startBlock = newP->endBlock;
  }
  else
  {
    newP->endInode = static_cast<int32_t>(p->startInode + chunk);
    p->startInode = newP->endInode;
  }
  p->parentP->childCount++;
  workList.enqueue(newP);
  return newP;
}

void PitManager::noteNodeComplete(NodeAddr node)
{
  if (nodesCompleteP == nullptr)
    return;
  for (int i = 0; i < nNodesComplete; i++)
    if (nodesCompleteP[i] == node)
      return;
  if (nNodesComplete < maxNodesWorking)
    nodesCompleteP[nNodesComplete++] = node;
}

Errno PitManager::getWorkLocked(NodeAddr node, int units, PitWorkItem *outP)
{
  Errno result = E_OK;
  PitWorkItem *chosenP = nullptr;
  for (;;)
  {
    if (sgP->isPanicked())
    {
      abort(E_PIT_PANIC);
      result = E_PIT_PANIC;
      break;
    }
    if (!requesterIsUp(sgP, node))
    {
      abort(E_PIT_NODE_DOWN);
      result = E_PIT_NODE_DOWN;
      break;
    }
    if (error != E_OK)
    {
      result = error;
      break;
    }
    if (workComp && completedList.isEmpty() && returnList.isEmpty())
    {
      result = E_PIT_NO_WORK;
      break;
    }
    chosenP = takeUnassigned(node, units);
    if (chosenP != nullptr)
      break;
    if (error != E_OK)
      continue;
    // Only one thread of a node asks the master; the others end.
    if (isMaster() || queryStart)
    {
      result = E_PIT_NO_WORK;
      break;
    }
    queryStart = 1;
    const Errno rerr = requestWork();
    queryStart = 0;
    if (rerr != E_OK)
    {
      result = rerr;
      break;
    }
  }
  // A worker's fatal error goes to the master with one more request.
  const Errno recorded = error;
  if (isFatalError(recorded) && !isMaster() && !queryStart && !fatalErrorReported)
  {
    queryStart = 1;
    (void)requestWork();
    queryStart = 0;
    if (result == E_OK || result == E_PIT_NO_WORK)
      result = recorded;
  }
  *outP = result == E_OK && chosenP != nullptr ? chosenP->copyOut() : PitWorkItem::empty();
  // More threads only while unassigned work is left for them: a thread
  // that finds none ends at once, and starting one for each that ended
  // would churn threads for as long as this one works its item.
  if (result == E_OK && node == sgP->myAddr)
    while (nWorkThreads < maxWorkThreads && !workList.isEmpty())
      if (newWorkerThread(true) != E_OK)
        break;
  if (result == E_PIT_NO_WORK && isMaster())
    noteNodeComplete(node);
  return result;
}

Errno PitManager::getWork(NodeAddr node, int units, PitWorkItem *outP)
{
  mutex.acquire();
  const Errno err = getWorkLocked(node, units, outP);
  mutex.release();
  return err;
}

void PitManager::completedWorkLocked(const PitWorkItem &item, Errno err)
{
  PitWorkItem *m = workList.headP;
  while (m != nullptr && !m->sameWork(item))
    m = m->nextP;
  if (m == nullptr)
    return;
  if (err != E_OK)
  {
    // Handed out again; whoever waits for work may take it.
    m->node = NodeAddr(-1);
    cond.broadcast(E_OK);
    return;
  }
  workList.dequeue(m);
  PitWorkItem *parentP = m->parentP;
  LOGASSERT_TEXT(parentP != nullptr && parentP->childCount > 0, "a completed item's parent counts it");
  if (--parentP->childCount == 0 && assignedList.contains(parentP))
  {
    assignedList.dequeue(parentP);
    completedList.enqueueTail(parentP);
  }
  if (!m->isBlockItem())
    inodesComp += m->inodeCount();
  delete m;
  if (isMaster() && !runFileId)
    printPercentage(false);
  if (workList.isEmpty())
    cond.broadcast(E_OK);
}

void PitManager::completedWork(const PitWorkItem &item, Errno err)
{
  mutex.acquire();
  completedWorkLocked(item, err);
  mutex.release();
}

// The member assigned to the item's node whose inode range holds the
// handed-back inode and the item's end.
static PitWorkItem *returnMember(PitWorkList &list, const PitWorkItem &item)
{
  for (PitWorkItem *m = list.headP; m != nullptr; m = m->nextP)
    if (m->node == item.node && !m->isBlockItem() && m->snapId == item.snapId && m->startInode <= item.startInode &&
        item.startInode < m->endInode && item.endInode <= m->endInode)
      return m;
  return nullptr;
}

Errno PitManager::returnWorkLocked(const PitWorkItem &item)
{
  // An item without blocks, or one no member holds, may come from a peer:
  // refused, nothing changed.
  if (item.startBlock < 0 || item.endBlock <= item.startBlock || item.startInode < 0 ||
      item.startInode == INT32_MAX)
    return E_INVAL;
  PitWorkItem *m = returnMember(workList, item);
  if (m == nullptr)
    return E_INVAL;
  const int32_t x = item.startInode;
  const bool toMaster = !isMaster() && item.blockCount() > static_cast<int64_t>(addrsPerIndBlock) * maxWorkThreads;
  auto *blockP = new (std::nothrow) PitWorkItem();
  if (blockP == nullptr)
  {
    abort(E_NOMEM);
    return E_NOMEM;
  }
  blockP->startInode = x;
  blockP->endInode = x + 1;
  blockP->startBlock = item.startBlock;
  blockP->endBlock = item.endBlock;
  blockP->snapId = item.snapId;
  m->startInode = x + 1;
  const bool inodesLeft = m->startInode < m->endInode;
  if (toMaster)
  {
    // The master moves its record of this node's range past x; the
    // parent's report must name the same range.
    blockP->node = sgP->myAddr;
    returnList.enqueueTail(blockP);
    PitWorkItem *parentP = m->parentP;
    if (parentP != nullptr && parentP->startInode <= x && x < parentP->endInode)
      parentP->startInode = x + 1;
    if (inodesLeft)
      m->node = NodeAddr(-1);
    else
    {
      PitWorkItem done = m->copyOut();
      completedWorkLocked(done, E_OK);
    }
  }
  else if (inodesLeft)
  {
    blockP->parentP = m->parentP;
    if (blockP->parentP != nullptr)
      blockP->parentP->childCount++;
    workList.enqueue(blockP);
  }
  else
  {
    // The member itself becomes the block item, in its place.
    delete blockP;
    m->startInode = x;
    m->endInode = x + 1;
    m->startBlock = item.startBlock;
    m->endBlock = item.endBlock;
    m->node = NodeAddr(-1);
  }
  cond.broadcast(E_OK);
  return E_OK;
}

Errno PitManager::returnWork(const PitWorkItem &item)
{
  mutex.acquire();
  const Errno err = returnWorkLocked(item);
  mutex.release();
  TRACE_X(TRACE_fs, 3, 0x50495402, "PitManager::returnWork: inode %d blocks %lld-%lld err %d\n", item.startInode,
          static_cast<long long>(item.startBlock), static_cast<long long>(item.endBlock), err);
  return err;
}
