// The rights of one event token (dmAccessRights.h): the entries kept;
// what touches the file's locks is dmRightCalls.C.
#include "qx/dmapi/dmAccessRights.h"

#include <stdlib.h>

#include <new>

#include "qx/classes/basic/DumpOutput.h"
#include "qx/dmapi/shared/dmFileHandle.h"

// An unused inline slot holds the empty handle: id 0, inode and
// generation all ones.
AccessRights::AccessRights()
{
  for (fileAccessRight &f : FAR)
    f.handle = dmInvalidFileHandle;
}

AccessRights::~AccessRights()
{
  while (listHead != nullptr)
  {
    linkedFileAccessRight *p = listHead;
    listHead = p->next;
    delete p;
  }
  listTail = nullptr;
  free(cachedNodes);
}

fileAccessRight *AccessRights::nth(int32_t n)
{
  if (n < 2)
    return n < numAR ? &FAR[n] : nullptr;
  linkedFileAccessRight *p = listHead;
  for (int32_t i = 2; p != nullptr && i < n; i++)
    p = p->next;
  return p != nullptr ? &p->ar : nullptr;
}

void AccessRights::dump() const
{
  dumpPrintf("          Access rights: %d, version %d, copies at %d nodes\n", numAR, version, numCachedNodes);
  if (numAR == 0)
    dumpPrintf("            None.\n");
  for (int32_t i = 0; i < numAR; i++)
  {
    const fileAccessRight *arP = const_cast<AccessRights *>(this)->nth(i);
    if (arP == nullptr)
      break;
    const dmHandleRec &h = arP->handle;
    dumpPrintf("            sgId %08X:%08X, inode %d, gen 0x%X: %s\n", h.fsId.word[0], h.fsId.word[1],
               static_cast<int32_t>(h.inode.lo), h.generation,
               arP->ARight == DM_RIGHT_SHARED ? "SHARED" : arP->ARight == DM_RIGHT_EXCL ? "EXCLUSIVE" : "NONE");
  }
}

fileAccessRight *AccessRights::FindAccessRight(const dmHandleRec &h)
{
  for (int32_t i = 0; i < numAR && i < 2; i++)
    if (dmSameHandle(FAR[i].handle, h))
      return &FAR[i];
  for (linkedFileAccessRight *p = listHead; p != nullptr; p = p->next)
    if (dmSameHandle(p->ar.handle, h))
      return &p->ar;
  return nullptr;
}

Errno AccessRights::CheckAccessRight(const dmHandleRec &h, uint32_t right)
{
  const fileAccessRight *arP = FindAccessRight(h);
  return arP != nullptr && arP->ARight >= right ? E_OK : Errno(13);
}

Errno AccessRights::AddToList(const dmHandleRec &h, uint32_t level, int lockMode, OpenFile *ofP)
{
  fileAccessRight *arP = nullptr;
  if (numAR < 2)
    arP = &FAR[numAR];
  else
  {
    auto *p = new (std::nothrow) linkedFileAccessRight;
    if (p == nullptr)
      return E_NOMEM;
    p->prev = listTail;
    if (listTail != nullptr)
      listTail->next = p;
    else
      listHead = p;
    listTail = p;
    arP = &p->ar;
  }
  arP->handle = h;
  arP->ARight = level;
  arP->dmLockMode = lockMode;
  arP->ofP = ofP;
  numAR++;
  return E_OK;
}

// The inline slots stay filled: a freed slot takes the next inline entry
// and then the list's first, so every right stays held exactly once.
void AccessRights::removeAt(int32_t n)
{
  if (n >= 2)
  {
    linkedFileAccessRight *p = listHead;
    for (int32_t i = 2; i < n; i++)
      p = p->next;
    (p->prev != nullptr ? p->prev->next : listHead) = p->next;
    (p->next != nullptr ? p->next->prev : listTail) = p->prev;
    delete p;
    numAR--;
    return;
  }
  if (n == 0)
    FAR[0] = FAR[1];
  if (listHead != nullptr)
  {
    linkedFileAccessRight *p = listHead;
    FAR[1] = p->ar;
    listHead = p->next;
    (listHead != nullptr ? listHead->prev : listTail) = nullptr;
    delete p;
  }
  else
  {
    FAR[1] = fileAccessRight();
    FAR[1].handle = dmInvalidFileHandle;
    if (numAR == 1)
    {
      FAR[0] = fileAccessRight();
      FAR[0].handle = dmInvalidFileHandle;
    }
  }
  numAR--;
}


Errno AccessRights::getAllAccessRights(const dmHandleRec &h, dmFileHandleAndAR **outPP, int32_t *countP,
                                       uint32_t *rightP)
{
  *rightP = DM_RIGHT_NULL;
  *outPP = nullptr;
  *countP = 0;
  if (numAR <= 0)
    return E_OK;
  auto *outP = static_cast<dmFileHandleAndAR *>(calloc(static_cast<size_t>(numAR), sizeof(dmFileHandleAndAR)));
  if (outP == nullptr)
    return E_NOMEM;
  for (int32_t i = 0; i < numAR; i++)
  {
    const fileAccessRight *arP = nth(i);
    outP[i].handle = arP->handle;
    outP[i].right = arP->ARight;
  }
  if (const fileAccessRight *arP = FindAccessRight(h))
    *rightP = arP->ARight;
  *outPP = outP;
  *countP = numAR;
  return E_OK;
}

Errno AccessRights::addNodeToCachedARList(uint32_t node)
{
  for (int32_t i = 0; i < numCachedNodes; i++)
    if (cachedNodes[i] == node)
      return E_OK;
  if (numCachedNodes == cachedRoom)
  {
    const int32_t room = cachedRoom + 4;
    auto *newP = static_cast<uint32_t *>(realloc(cachedNodes, static_cast<size_t>(room) * sizeof(uint32_t)));
    if (newP == nullptr)
      return E_NOMEM;
    cachedNodes = newP;
    cachedRoom = room;
  }
  cachedNodes[numCachedNodes++] = node;
  return E_OK;
}

void AccessRights::removeNodeFromCachedARList(uint32_t node)
{
  for (int32_t i = 0; i < numCachedNodes; i++)
    if (cachedNodes[i] == node)
    {
      cachedNodes[i] = cachedNodes[--numCachedNodes];
      return;
    }
}
