// The inode recovery list (InodeRecoveryList.h).
#include "qx/log/InodeRecoveryList.h"

#include <new>

InodeRecoveryList::~InodeRecoveryList()
{
  delete[] entries;
}

const InodeRecoveryList::Entry *InodeRecoveryList::find(int inodeNum, int snapId) const
{
  for (int i = 0; i < count; i++)
    if (entries[i].inodeNum == inodeNum && entries[i].snapId == snapId)
      return &entries[i];
  return nullptr;
}

Errno InodeRecoveryList::addInode(int inodeNum, int snapId, const RepDiskAddr &inodeAddr, FlagsToSet flags)
{
  auto *e = const_cast<Entry *>(find(inodeNum, snapId));
  if (e == nullptr)
  {
    if (count == capacity)
    {
      int n = capacity == 0 ? 16 : capacity * 2;
      auto *p = new (std::nothrow) Entry[n];
      if (p == nullptr)
        return E_NOMEM;
      for (int i = 0; i < count; i++)
        p[i] = entries[i];
      delete[] entries;
      entries = p;
      capacity = n;
    }
    e = &entries[count++];
    e->inodeNum = inodeNum;
    e->snapId = snapId;
    e->inodeAddr = inodeAddr;
    e->dataMissed = e->metadataMissed = false;
  }
  else if (!e->inodeAddr.compAddr(inodeAddr))
    return E_VALIDATE;
  if (flags == setDataMissed)
    e->dataMissed = true;
  else if (flags == setMetadataMissed)
    e->metadataMissed = true;
  return E_OK;
}
