// The mount list and the division of the prefetch budget among mounts.
#include "qx/pagemgr/MountList.h"

#include <new>

#include "qx/pagemgr/pools/poolDebug.h"

namespace {
const int MOUNT_LIST_GROWTH = 10;

uint32_t fsWord(FileSystem *fsP)
{
  return addr32(fsP);
}
}  // namespace

MountList::MountList(const MountList *oldP)
{
  arraySize = MOUNT_LIST_GROWTH;
  arrayInUse = 0;
  if (oldP != nullptr)
  {
    arraySize = oldP->arraySize + (oldP->arrayInUse >= oldP->arraySize ? MOUNT_LIST_GROWTH : 0);
    arrayInUse = oldP->arrayInUse;
  }
  useCount = 0;
  replaced = 0;
  elementsP = new (std::nothrow) MountListElement[arraySize];
  POOL_ASSERT(elementsP != nullptr, "elementsP != NULL");
  for (int i = 0; i < arrayInUse; i++)
    elementsP[i] = oldP->elementsP[i];
}

MountList::~MountList()
{
  delete[] elementsP;
}

MountList *MountList::add(FileSystem *fsP, DiskUID uid, int index, int n)
{
  MountList *mlP = this;
  if (useCount != 0 || arrayInUse >= arraySize)
  {
    mlP = new MountList(this);
    replaced = 1;
  }
  POOL_ASSERT(mlP->arrayInUse < mlP->arraySize, "mlP->arrayInUse < mlP->arraySize");
  mlP->elementsP[mlP->arrayInUse++] = MountListElement{uid, fsWord(fsP), index, n, n};
  return mlP;
}

MountList *MountList::remove(FileSystem *fsP)
{
  MountList *mlP = this;
  if (useCount != 0)
  {
    mlP = new MountList(this);
    replaced = 1;
  }
  int kept = 0;
  for (int i = 0; i < arrayInUse; i++)
    if (elementsP[i].fsP != fsWord(fsP))
      mlP->elementsP[kept++] = elementsP[i];
  mlP->arrayInUse = kept;
  return mlP;
}

MountListElement *MountList::find(FileSystem *fsP)
{
  for (int i = 0; i < arrayInUse; i++)
    if (elementsP[i].fsP == fsWord(fsP))
      return &elementsP[i];
  return nullptr;
}

int dividePrefetchShares(MountList *mlP, int maxPages)
{
  int64_t desired = 0;
  for (int i = 0; i < mlP->arrayInUse; i++)
    desired += static_cast<int64_t>(mlP->elementsP[i].wantBufs) * mlP->elementsP[i].pagesPerBuf();
  double ratio = maxPages < desired ? static_cast<double>(maxPages) / desired : 1.0;
  int64_t assigned = 0;
  for (int i = 0; i < mlP->arrayInUse; i++)
  {
    MountListElement &e = mlP->elementsP[i];
    e.prefetchBufs = static_cast<int>(e.wantBufs * ratio);
    assigned += static_cast<int64_t>(e.prefetchBufs) * e.pagesPerBuf();
  }
  POOL_ASSERT(assigned <= desired, "totalAssignedPages <= totalDesiredPages");
  POOL_ASSERT(assigned <= maxPages, "totalAssignedPages <= maxPrefetchPages");
  // What the truncation left, one buffer at a time.
  bool changed = true;
  while (changed)
  {
    changed = false;
    for (int i = 0; i < mlP->arrayInUse; i++)
    {
      MountListElement &e = mlP->elementsP[i];
      if (e.prefetchBufs < e.wantBufs && e.pagesPerBuf() <= maxPages - assigned)
      {
        e.prefetchBufs++;
        assigned += e.pagesPerBuf();
        changed = true;
      }
    }
  }
  return static_cast<int>(assigned);
}
