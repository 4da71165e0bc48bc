// Client lists of server tokens (see ClientNodeList.h).
#include "qx/tm/token/ClientNodeList.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/token/ClientRecordCount.h"
#include "qx/tm/token/PointerArrayAllocator.h"

const cnlParm cnlParms[CNL_MAX_ORDER + 1] = {
  {8, 2, 0, 0},        {8, 2, 0, 0},        {16, 3, 4, 0},       {32, 4, 8, 2},
  {64, 5, 16, 3},      {128, 6, 32, 4},     {256, 7, 64, 5},     {512, 8, 128, 6},
  {1024, 9, 256, 7},   {2048, 10, 512, 8},  {4096, 11, 1024, 9}, {0xFFFFFFFFu, 11, 2048, 10},
};

ClientNodeList::ClientNodeList() : size(0), cnlOrder(0), rsvd11(0)
{
  cnlInternalHeaderP = nullptr;
  headPP = &cnlInternalHeaderP;
}

ClientNode *ClientNodeList::clLocate(int node) const
{
  for (ClientNode *cP = bucket(node & (nBuckets() - 1))->get(); cP != nullptr; cP = cP->clNextP.get())
    if (cP->cliNode == node)
      return cP;
  return nullptr;
}

void ClientNodeList::clInsert(ClientNode *cliP)
{
  if (size == cnlParms[cnlOrder].growAt)
    clReorg(cnlParms[cnlOrder].growTo);
  SXPtr<ClientNode> *headP = bucket(cliP->cliNode & (nBuckets() - 1));
  cliP->clNextP = headP->get();
  *headP = cliP;
  size++;
  clientRecordAdded(cliP->cliNode);
}

void ClientNodeList::clReorg(int newOrder)
{
  int oldOrder = cnlOrder;
  LOGASSERT(newOrder != oldOrder);
  SXPtr<ClientNode> *oldHeadPP = headPP.get();
  SXPtr<ClientNode> *newHeadPP = &cnlInternalHeaderP;
  if (newOrder != 0)
  {
    newHeadPP = static_cast<SXPtr<ClientNode> *>(PAA.paaAlloc(newOrder));
    if (newHeadPP == nullptr)
      return;  // stays as it is: slower, never wrong
  }
  // The records of the old buckets, before a new inline bucket is cleared.
  ClientNode *allP = nullptr;
  for (int i = 0; i < (1 << oldOrder); i++)
  {
    ClientNode *cP = oldHeadPP[i].get();
    while (cP != nullptr)
    {
      ClientNode *nextP = cP->clNextP.get();
      cP->clNextP = allP;
      allP = cP;
      cP = nextP;
    }
  }
  for (int i = 0; i < (1 << newOrder); i++)
    newHeadPP[i] = nullptr;
  headPP = newHeadPP;
  cnlOrder = static_cast<uint8_t>(newOrder);
  while (allP != nullptr)
  {
    ClientNode *nextP = allP->clNextP.get();
    SXPtr<ClientNode> *headP = bucket(allP->cliNode & (nBuckets() - 1));
    allP->clNextP = headP->get();
    *headP = allP;
    allP = nextP;
  }
  if (oldOrder == 0)
    LOGASSERT_TEXT(oldHeadPP == &cnlInternalHeaderP, "oldHeadPP == &cnlInternalHeaderP");
  else
    PAA.paaFree(oldHeadPP, oldOrder);
}

void ClientNodeList::clRemoveNoReorg(ClientNode *cliP)
{
  SXPtr<ClientNode> *prevPP = bucket(cliP->cliNode & (nBuckets() - 1));
  while (prevPP->get() != cliP)
  {
    LOGASSERT_TEXT(!prevPP->isNull(), "*prevPP != __null");
    prevPP = &prevPP->get()->clNextP;
  }
  *prevPP = cliP->clNextP.get();
  size--;
  clientRecordRemoved(cliP->cliNode);
  dropBRCharge(cliP);
  shSeg()->subpools[spServerClientObject].spFree(cliP);
}

void ClientNodeList::clResize()
{
  int order = cnlOrder;
  while (size < cnlParms[order].shrinkBelow)
    order = cnlParms[order].shrinkTo;
  if (order < cnlOrder)
    clReorg(order);
}

int ClientNodeList::clEmptyList()
{
  int removed = 0;
  for (int i = 0; i < nBuckets(); i++)
  {
    while (!bucket(i)->isNull())
    {
      clRemoveNoReorg(bucket(i)->get());
      removed++;
    }
  }
  clResize();
  return removed;
}

ClientNode *ClientNodeListTraversal::traverseNext()
{
  LOGASSERT_TEXT(cnlP != nullptr, "cnlP != __null");
  LOGASSERT_TEXT(startOrder == cnlP->cnlOrder, "startOrder == cnlP->cnlOrder");
  while (nextP == nullptr)
  {
    if (++index >= cnlP->nBuckets())
      return nullptr;
    nextP = cnlP->bucket(index)->get();
  }
  ClientNode *cP = nextP;
  nextP = cP->clNextP.get();
  return cP;
}
