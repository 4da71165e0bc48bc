#include "qx/pmon/exporter/BxpmonNodeList.h"

#include <stdlib.h>
#include <string.h>

#include <new>

BxpmonNodeListItem *BxpmonNodeListItem::make(const char *name, NodeAddr addr)
{
  auto *itemP = new (std::nothrow) BxpmonNodeListItem;
  if (itemP == nullptr)
    return nullptr;
  itemP->nameP = strdup(name);
  if (itemP->nameP == nullptr)
  {
    delete itemP;
    return nullptr;
  }
  itemP->nodeAddr = addr;
  return itemP;
}

BxpmonNodeListItem::~BxpmonNodeListItem()
{
  free(nameP);
}

BxpmonNodeListItem *BxpmonNodeList::find(const char *name) const
{
  for (BxpmonNodeListItem *p = headP; p != nullptr; p = p->nextP)
    if (strcmp(p->nameP, name) == 0)
      return p;
  return nullptr;
}

Errno BxpmonNodeList::nodeList_add(const char *name, NodeAddr addr, bool dupCheck)
{
  if (dupCheck && find(name) != nullptr)
    return E_EXIST;
  BxpmonNodeListItem *itemP = BxpmonNodeListItem::make(name, addr);
  if (itemP == nullptr)
    return E_NOMEM;
  itemP->prevP = tailP;
  if (tailP != nullptr)
    tailP->nextP = itemP;
  else
    headP = itemP;
  tailP = itemP;
  nItems++;
  return E_OK;
}

Errno BxpmonNodeList::nodeList_subtract(const char *name)
{
  BxpmonNodeListItem *itemP = find(name);
  if (itemP == nullptr)
    return E_NOENT;
  (itemP->prevP != nullptr ? itemP->prevP->nextP : headP) = itemP->nextP;
  (itemP->nextP != nullptr ? itemP->nextP->prevP : tailP) = itemP->prevP;
  delete itemP;
  nItems--;
  return E_OK;
}

void BxpmonNodeList::nodeList_empty()
{
  while (headP != nullptr)
  {
    BxpmonNodeListItem *nextP = headP->nextP;
    delete headP;
    headP = nextP;
  }
  tailP = nullptr;
  nItems = 0;
  free(vecP);
  vecP = nullptr;
  vecCount = 0;
}

Errno BxpmonNodeList::rebuildNodeAddrVec()
{
  free(vecP);
  vecP = nullptr;
  vecCount = 0;
  if (nItems == 0)
    return E_OK;
  vecP = static_cast<NodeAddr *>(malloc(sizeof(NodeAddr) * static_cast<size_t>(nItems)));
  if (vecP == nullptr)
    return E_NOMEM;
  for (const BxpmonNodeListItem *p = headP; p != nullptr; p = p->nextP)
    vecP[vecCount++] = p->nodeAddr;
  return E_OK;
}

bool BxpmonNodeList::isNodeListJustMe(NodeAddr me) const
{
  return nItems == 1 && headP->nodeAddr == me;
}
