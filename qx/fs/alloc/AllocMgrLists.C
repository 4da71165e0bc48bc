// The allocation manager's region lists, its node table and the small pool
// and manager operations that work on them.  All of it runs under the
// stripe group's "Alloc Manager Mutex"; broken list invariants end the
// daemon.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const char *const NodeStatusNames[] = {"-NoChange-", "Unavailable", "Recovering", "RecoveryComplete",
                                       "Allocatable", "AllocShipping"};

int popCount(uint32_t m)
{
  return __builtin_popcount(m);
}

void resetMask(AllocMask *mP, unsigned oneCursor, unsigned cursorBit)
{
  if (oneCursor == 0)
  {
    mP->mask = 0;
    return;
  }
  if (cursorBit != 0)
  {
    LOGASSERT_TEXT(cursorBit < 32, "(i >= 0) && (i < 32)");
    mP->setBitFalse(static_cast<int>(cursorBit));
  }
}

}  // namespace

const char *NodeStatusName(int status)
{
  return status >= 0 && status <= NodeAllocShipping ? NodeStatusNames[status] : "??";
}

// ---- AllocManagerList

bool AllocManagerList::isOnList(const AllocManagerRegion *baseP, RegionId index) const
{
  // The walk is bounded by the counter so that a looping list cannot hold
  // it forever.
  int32_t left = countP != nullptr ? *countP : 0;
  for (RegionId i = firstItem; i != NoRegion && left >= 0; i = baseP[i].nextId, left--)
    if (i == index)
      return true;
  return false;
}

void AllocManagerList::enqueueTail(AllocManagerRegion *baseP, AllocManagerRegion *itemP)
{
  RegionId index = static_cast<RegionId>(itemP - baseP);
  itemP->nextId = NoRegion;
  itemP->prevId = lastItem;
  if (lastItem != NoRegion)
  {
    AllocManagerRegion *prevP = &baseP[lastItem];
    LOGASSERT_TEXT(prevP->nextId == NoRegion, "prevP->nextId == ((RegionId) ((UInt32)0xFFFFFFFF))");
    prevP->nextId = index;
  }
  lastItem = index;
  if (firstItem == NoRegion)
    firstItem = index;
  (*countP)++;
}

AllocManagerRegion *AllocManagerList::dequeueHead(AllocManagerRegion *baseP)
{
  if (firstItem == NoRegion)
    return nullptr;
  RegionId index = firstItem;
  AllocManagerRegion *itemP = &baseP[index];
  if (lastItem == index)
  {
    LOGASSERT_TEXT(itemP->nextId == NoRegion && itemP->prevId == NoRegion,
                   "(itemP->nextId == NoRegion) && (itemP->prevId == NoRegion)");
    firstItem = lastItem = NoRegion;
  }
  else
  {
    firstItem = itemP->nextId;
    AllocManagerRegion *nextP = &baseP[firstItem];
    LOGASSERT_TEXT(nextP->prevId == index, "nextP->prevId == index");
    nextP->prevId = NoRegion;
  }
  itemP->nextId = itemP->prevId = NoRegion;
  LOGASSERT_TEXT(*countP > 0, "*countP > 0");
  (*countP)--;
  return itemP;
}

void AllocManagerList::dequeueItem(AllocManagerRegion *baseP, AllocManagerRegion *itemP)
{
  RegionId index = static_cast<RegionId>(itemP - baseP);
  LOGASSERT_TEXT(isOnList(baseP, index), "isOnList(headP, itemP)");
  RegionId p = itemP->prevId;
  RegionId n = itemP->nextId;
  if (p == NoRegion)
  {
    LOGASSERT_TEXT(firstItem == index, "firstItem == index");
    firstItem = n;
  }
  else
  {
    LOGASSERT_TEXT(firstItem != index, "firstItem != index");
    AllocManagerRegion *regP = &baseP[p];
    LOGASSERT_TEXT(regP->nextId == index, "regP->nextId == index");
    regP->nextId = n;
  }
  if (n == NoRegion)
  {
    LOGASSERT_TEXT(lastItem == index, "lastItem == index");
    lastItem = p;
  }
  else
  {
    LOGASSERT_TEXT(lastItem != index, "lastItem != index");
    AllocManagerRegion *regP = &baseP[n];
    LOGASSERT_TEXT(regP->prevId == index, "regP->prevId == index");
    regP->prevId = p;
  }
  itemP->nextId = itemP->prevId = NoRegion;
  LOGASSERT_TEXT(*countP > 0, "*countP > 0");
  (*countP)--;
}

AllocManagerRegion *AllocManagerList::findBestItem(AllocManagerRegion *baseP, unsigned cursorBit, unsigned isData,
                                                   AllocMask wantFG, AllocFlags wantStatus)
{
  LOGASSERT_TEXT(cursorBit < 32, "(i >= 0) && (i < 32)");
  const int cb = static_cast<int>(cursorBit);
  const int need = popCount(wantFG.mask);
  AllocManagerRegion *bestP = nullptr;
  int bestScore = 0;
  for (RegionId i = firstItem; i != NoRegion; i = baseP[i].nextId)
  {
    AllocManagerRegion *r = &baseP[i];
    if (cursorBit != 0 && r->cursorAccess.isSet(cb))
      continue;
    const AllocMask fg = isData ? r->dataFGAvail : r->metaFGAvail;
    const int score = AllocMask::ANDCOUNT(fg, wantFG);
    if ((r->status.get() & wantStatus.get()) == 0 || score == 0)
    {
      if (cursorBit != 0)
        r->cursorAccess.setBitTrue(cb);
      continue;
    }
    const int64_t freeR = isData ? r->freeData : r->freeMeta;
    bool better = bestP == nullptr || score > bestScore ||
                  (score == bestScore && freeR > (isData ? bestP->freeData : bestP->freeMeta));
    if (better)
    {
      bestP = r;
      bestScore = score;
      if (bestScore >= need)
        break;
    }
  }
  if (bestP == nullptr)
    return nullptr;
  if (cursorBit != 0)
    bestP->cursorAccess.setBitTrue(cb);
  dequeueItem(baseP, bestP);
  return bestP;
}

int AllocManagerList::countItems(const AllocManagerRegion *baseP, int maxItems) const
{
  int count = 0;
  for (RegionId i = firstItem; i != NoRegion; i = baseP[i].nextId)
  {
    LOGASSERT_TEXT(i < static_cast<RegionId>(maxItems), "(i >= 0) && (i < maxItems)");
    count++;
    LOGASSERT_TEXT(count <= maxItems, "count <= maxItems");
  }
  return count;
}

// ---- AllocManagerNodeList

AllocManagerNodeList::~AllocManagerNodeList()
{
  for (int i = 0; i < count; i++)
    delete perNodePP[i];
  delete[] perNodePP;
}

Errno AllocManagerNodeList::expand(int n)
{
  if (count >= n)
    return E_OK;
  auto **newPP = new (std::nothrow) AllocManagerNode *[static_cast<size_t>(n)]();
  if (newPP == nullptr)
    return E_NOMEM;
  for (int i = 0; i < count; i++)
    newPP[i] = perNodePP[i];
  delete[] perNodePP;
  perNodePP = newPP;
  count = n;
  return E_OK;
}

bool AllocManagerNodeList::isClusterNode(NodeAddr addr) const
{
  // Addresses arrive in requests: a reserved, provisional or foreign one
  // names no record rather than ending the daemon.
  return !addr.isReserved() && !addr.isProvisional() && addr.getClusterIdx() == clusterIdx &&
         nodeIndex(addr) < NODEADDR_MAX_NODES;
}

AllocManagerNode *AllocManagerNodeList::findNode(NodeAddr addr) const
{
  if (!isClusterNode(addr))
    return nullptr;
  int i = nodeIndex(addr);
  return i < count ? perNodePP[i] : nullptr;
}

AllocManagerNode *AllocManagerNodeList::insertNode(NodeAddr addr)
{
  if (!isClusterNode(addr))
    return nullptr;
  int i = nodeIndex(addr);
  if (i >= count && expand(i + 1) != E_OK)
    return nullptr;
  LOGASSERT_TEXT(perNodePP[i] == nullptr, "perNodePP[nodeIndex] == __null");
  auto *nodeP = new (std::nothrow) AllocManagerNode;
  if (nodeP == nullptr)
    return nullptr;
  nodeP->ship = i;
  nodeP->addr = addr;
  perNodePP[i] = nodeP;
  return nodeP;
}

NodeAddr AllocManagerNodeList::findShipTarget(NodeAddr fromNode)
{
  LOGASSERT_TEXT(fromNode != NodeAddr(), "fromNode != NodeAddr(-1U, 0, NodeAddr::naNormal)");
  AllocManagerNode *fromP = findNode(fromNode);
  if (fromP == nullptr)
    return NodeAddr();
  const int self = nodeIndex(fromNode);
  // Start after the last choice, which is itself looked at last.
  const int start = fromP->ship + 1;
  for (int k = 0; k < count; k++)
  {
    int j = (start + k) % count;
    AllocManagerNode *nP = perNodePP[j];
    if (j == self || nP == nullptr)
      continue;
    if (nP->status == NodeAllocatable || nP->free > 0)
    {
      fromP->ship = j;
      return nP->addr;
    }
  }
  return NodeAddr();
}

NodeAddr AllocManagerNodeList::findCursorTarget(NodeAddr fromNode, unsigned cursorBit) const
{
  LOGASSERT_TEXT(cursorBit < 32, "(i >= 0) && (i < 32)");
  if (findNode(fromNode) == nullptr)
    return NodeAddr();
  const int self = nodeIndex(fromNode);
  for (int k = 1; k <= count; k++)
  {
    int j = (self + k) % count;
    const AllocManagerNode *nP = perNodePP[j];
    if (j == self || nP == nullptr || nP->status == NodeUnavailable)
      continue;
    if (cursorBit != 0 && nP->cAcc.isSet(static_cast<int>(cursorBit)))
      continue;
    if (nP->nReg > 0)
      return nP->addr;
  }
  return NodeAddr();
}

void AllocManagerNodeList::resetCursorAccess(unsigned oneCursor, unsigned cursorBit)
{
  for (int i = 0; i < count; i++)
    if (perNodePP[i] != nullptr)
      resetMask(&perNodePP[i]->cAcc, oneCursor, cursorBit);
}

void AllocManagerNodeList::resetCursorActive(unsigned oneCursor, unsigned cursorBit)
{
  for (int i = 0; i < count; i++)
    if (perNodePP[i] != nullptr)
      resetMask(&perNodePP[i]->cAct, oneCursor, cursorBit);
}

// ---- Statistics ring

void AllocMgrHistRing::clear()
{
  index = 0;
  for (auto &e : entries)
    for (auto &w : e)
      w = 0;
}

void AllocMgrHistRing::advance(AMRealTime now)
{
  index = (index + 1) % HistEntries;
  for (auto &w : entries[index])
    w = 0;
  entries[index][HistTime] = now;
}

// ---- Pool and manager operations on the lists and the node table

int AllocManagerPool::determineStatus(const AllocManagerList *listP) const
{
  if (listP->countP == &nRegionsAvailable)
    return 0;
  if (listP->countP == &nRegionsAssigned)
    return 1;
  if (listP->countP == &nRegionsFull)
    return 2;
  LOGASSERT_TEXT(listP->countP == &nRegionsUnavailable, "countP == &nRegionsUnavailable");
  return 3;
}

void AllocManagerPool::resetRegionCursorAccess(unsigned oneCursor, unsigned cursorBit)
{
  for (int i = 0; i < nRegionsTotal; i++)
    resetMask(&regionsP[i].cursorAccess, oneCursor, cursorBit);
}

void AllocManagerPool::newHistPeriod()
{
  assertAllocManagerMutexHeld(sgP);
  allocMStatus s = getAllocMStatus();
  int32_t *e = hist.current();
  e[HistClients] = s.maxClients;
  e[HistActiveClients] = s.activeClients;
  e[HistShipClients] = s.shipClients;
  e[HistFreeRegs] = s.freeRegs;
  e[HistAvailRegs] = s.availRegs;
  e[HistActiveRegs] = s.activeRegs;
  e[HistFullRegs] = nRegionsFull;
  hist.advance(allocMgrRealTime());
}

AllocManagerNode *AllocManager::findOrCreateNode(NodeAddr addr, Errno *errP)
{
  *errP = E_OK;
  AllocManagerNode *nodeP = nodeList.findNode(addr);
  if (nodeP != nullptr)
    return nodeP;
  AMTime t = nextTime();
  *errP = updateNode(addr, NodeUnavailable, 0, 1, 0, nullptr, t);
  if (*errP != E_OK)
    return nullptr;
  nodeP = nodeList.findNode(addr);
  LOGASSERT_TEXT(nodeP != nullptr, "nodeP != __null");
  return nodeP;
}
