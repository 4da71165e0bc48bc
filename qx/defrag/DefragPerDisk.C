// The per-disk state of a defragmentation pass (DefragPerDisk.h).
#include "qx/defrag/DefragPerDisk.h"

#include <new>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/defrag/DefragRun.h"
#include "qx/tasking/DebugOutput.h"

template <class T>
objPool<T>::objPool(int capacity) : nitem(capacity > 0 ? capacity : 0)
{
  itemsP = nitem > 0 ? new (std::nothrow) T[nitem] : nullptr;
  if (itemsP == nullptr)
    nitem = 0;
  initFree();
}

template <class T>
T *objPool<T>::alloc()
{
  if (nfree == 0 || freeP == nullptr)
    return nullptr;
  T *p = freeP;
  freeP = p->next;
  nfree--;
  *p = T{};
  return p;
}

template <class T>
void objPool<T>::free(T *p)
{
  p->next = freeP;
  freeP = p;
  nfree++;
}

template <class T>
int objPool<T>::cntFree() const
{
  int n = 0;
  for (const T *p = freeP; p != nullptr && n <= nitem; p = p->next)
    n++;
  return n;
}

template <class T>
void objPool<T>::initFree()
{
  freeP = nullptr;
  nfree = 0;
  for (int i = nitem - 1; i >= 0; i--)
  {
    itemsP[i] = T{};
    free(&itemsP[i]);
  }
}

template class objPool<fragmHole>;
template class objPool<blockObj>;
template class objPool<doneObj>;

// ---- Block records and their holes

void blockObj::clear()
{
  blockNum = 0;
  status = 0xFFFFFFFFu;
  used = 0;
  nHoles = 0;
  holes = nullptr;
}

int blockObj::initHoles(holeList *listP, holeBase *poolP)
{
  int made = 0;
  for (int k = 0; k < 32;)
  {
    if ((status & (1u << (31 - k))) == 0)
    {
      k++;
      continue;
    }
    int end = k;
    while (end < 32 && (status & (1u << (31 - end))) != 0)
      end++;
    fragmHole *h = poolP->alloc();
    if (h == nullptr)
      break;
    h->start = k;
    h->size = end - k;
    h->plate = this;
    if (listP->insert_tail(h->size, h) != QUEUE_OK)
    {
      poolP->free(h);
      break;
    }
    insertHole(h);
    made++;
    k = end;
  }
  return made;
}

void blockObj::insertHole(fragmHole *h)
{
  h->next = holes;
  holes = h;
  nHoles++;
}

int blockObj::searchHole(const fragmHole *h) const
{
  for (const fragmHole *p = holes; p != nullptr; p = p->next)
    if (p == h)
      return 0;
  return 1;
}

int blockObj::removeHole(holeList *listP, holeBase *poolP, fragmHole *h)
{
  for (fragmHole **pp = &holes; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == h)
    {
      *pp = h->next;
      nHoles--;
      (void)listP->delete_item(h->size, h);
      poolP->free(h);
      return 0;
    }
  return 1;
}

void blockObj::removeAllHoles(holeList *listP, holeBase *poolP)
{
  while (holes != nullptr)
    (void)removeHole(listP, poolP, holes);
}

// ---- The done pool's age list

void doneBase::insertAge(doneObj *d)
{
  d->next = nullptr;
  if (ageTail != nullptr)
    ageTail->next = d;
  else
    ageHead = d;
  ageTail = d;
  ageCount++;
}

doneObj *doneBase::deleteAge()
{
  doneObj *d = ageHead;
  if (d == nullptr)
  {
    (void)dcprintf(dsock, "AgeList is empty\n");
    return nullptr;
  }
  ageHead = d->next;
  if (ageHead == nullptr)
    ageTail = nullptr;
  ageCount--;
  d->next = nullptr;
  return d;
}

void doneBase::displayAgeList() const
{
  (void)dcprintf(dsock, "AgeList: ");
  for (const doneObj *d = ageHead; d != nullptr; d = d->next)
    (void)dcprintf(dsock, "  %4d", d->blockNum);
  (void)dcprintf(dsock, " %d elements\n", ageCount);
}

// ---- The lists' comparisons and displays

namespace {

int displayBlock(void *element)
{
  const auto *b = static_cast<const blockObj *>(element);
  (void)dcprintf(dsock, "(%d %d) nHoles %d: ", static_cast<int>(b->blockNum), b->used, b->nHoles);
  for (const fragmHole *h = b->holes; h != nullptr; h = h->next)
    (void)dcprintf(dsock, "[%d %d %d] ", static_cast<int>(b->blockNum), h->start, h->size);
  return 0;
}

}  // namespace

int blockList::search_df(void *e, void *p)
{
  return static_cast<blockObj *>(e)->blockNum == static_cast<blockObj *>(p)->blockNum ? 1 : 0;
}
int blockList::display_df(void *e) { return displayBlock(e); }

int fullList::search_df(void *e, void *p)
{
  return static_cast<blockObj *>(e)->blockNum == static_cast<blockObj *>(p)->blockNum ? 1 : 0;
}
int fullList::display_df(void *e) { return displayBlock(e); }

int fullList::fullest_plate()
{
  for (int b = 0; b < 16; b++)
    if (!isempty(b))
      return b;
  return 16;
}

int holeList::search_df(void *e, void *p)
{
  const auto *a = static_cast<fragmHole *>(e), *b = static_cast<fragmHole *>(p);
  return a->start == b->start && a->size == b->size && a->plate == b->plate ? 1 : 0;
}
int holeList::display_df(void *e)
{
  const auto *h = static_cast<fragmHole *>(e);
  (void)dcprintf(dsock, "[%d %d %d] ", h->plate != nullptr ? static_cast<int>(h->plate->blockNum) : -1, h->start,
                 h->size);
  return 0;
}

int donePlateList::search_df(void *e, void *p)
{
  return static_cast<doneObj *>(e)->blockNum == static_cast<doneObj *>(p)->blockNum ? 1 : 0;
}
int donePlateList::display_df(void *e)
{
  (void)dcprintf(dsock, "(%d) ", static_cast<doneObj *>(e)->blockNum);
  return 0;
}

// ---- The per-disk state

defragDataPerDisk::defragDataPerDisk(int plateCount, int diskIndexArg)
    : diskIndex(diskIndexArg),
      nplates(plateCount),
      nholes(plateCount * 16),
      ndones(plateCount * 128 < 16384 ? plateCount * 128 : 16384),
      nfulls(plateCount),
      plates(nplates),
      fulls(nfulls),
      holes(nholes),
      dones(ndones),
      blockPool(nplates),
      holePool(nholes),
      donePool(ndones)
{
}

bool defragDataPerDisk::made() const
{
  return blockPool.made() && holePool.made() && donePool.made() && plates.getNQueues() == 7 &&
         fulls.getNQueues() == 16 && holes.getNQueues() == 32 && dones.getNQueues() == 224;
}

int defragDataPerDisk::insertPlate(const blockObj &B)
{
  blockObj *P = blockPool.alloc();
  if (P == nullptr)
    return 1;
  P->blockNum = B.blockNum;
  P->status = B.status;
  P->used = B.used;
  int rc = plates.insert_tail(static_cast<int>(P->blockNum), P);
  if (rc != QUEUE_OK)
  {
    blockPool.free(P);
    return rc;
  }
  if ((rc = fulls.insert_tail(32 - P->used, P)) != QUEUE_OK)
  {
    (void)plates.delete_item(static_cast<int>(P->blockNum), P);
    blockPool.free(P);
    return rc;
  }
  (void)P->initHoles(&holes, &holePool);
  return 0;
}

int defragDataPerDisk::removePlate(blockObj *P)
{
  if (plates.delete_item(static_cast<int>(P->blockNum), P) != QUEUE_OK)
    return 1;
  P->removeAllHoles(&holes, &holePool);
  return updatedoneList(P, 1);
}

int defragDataPerDisk::updateFullList(int oldKey, blockObj *P)
{
  if (oldKey != -1 && fulls.delete_item(oldKey, P) != QUEUE_OK)
    return 1;
  return fulls.insert_tail(32 - P->used, P) == QUEUE_OK ? 0 : 1;
}

int defragDataPerDisk::updateHoleList(int oldSize, fragmHole *H)
{
  if (oldSize != -1 && holes.delete_item(oldSize, H) != QUEUE_OK)
    return 1;
  return holes.insert_tail(H->size, H) == QUEUE_OK ? 0 : 1;
}

int defragDataPerDisk::updatedoneList(blockObj *B, int release)
{
  if (donePool.nfree == 0)
  {
    doneObj *oldest = donePool.deleteAge();
    if (oldest != nullptr)
    {
      (void)dones.delete_item(oldest->blockNum, oldest);
      donePool.free(oldest);
    }
  }
  doneObj *d = donePool.alloc();
  if (d != nullptr)
  {
    d->blockNum = static_cast<int>(B->blockNum);
    if (dones.insert_tail(d->blockNum, d) == QUEUE_OK)
    {
      dones.usedSum += B->used;
      dones.nBlocks++;
      donePool.insertAge(d);
    }
    else
      donePool.free(d);
  }
  if (release == 1)
    blockPool.free(B);
  return 0;
}

int defragDataPerDisk::updatePlate(blockObj *oldP, const blockObj &fresh)
{
  if (fulls.delete_item(32 - oldP->used, oldP) != QUEUE_OK)
    return 1;
  if (plates.delete_item(static_cast<int>(oldP->blockNum), oldP) != QUEUE_OK)
    return 1;
  oldP->removeAllHoles(&holes, &holePool);
  blockPool.free(oldP);
  return insertPlate(fresh);
}

int defragDataPerDisk::replace_fullest_plate(const blockObj &B)
{
  for (int bucket = 1; bucket < 16; bucket++)
  {
    auto *P = static_cast<blockObj *>(fulls.get_next_item(bucket));
    if (P == nullptr)
      continue;
    (void)fulls.delete_item(bucket, P);
    (void)removePlate(P);
    return insertPlate(B);
  }
  return 1;
}

int defragDataPerDisk::removeFullPlates()
{
  int n = 0;
  for (auto *P = static_cast<blockObj *>(fulls.get_next_item(0)); P != nullptr;
       P = static_cast<blockObj *>(fulls.get_next_item(0)))
  {
    (void)fulls.delete_item(0, P);
    (void)removePlate(P);
    nFinishedPlates++;
    n++;
  }
  return n;
}

blockObj *defragDataPerDisk::findPlate(uint32_t blockNum)
{
  blockObj probe;
  probe.blockNum = blockNum;
  return static_cast<blockObj *>(plates.search(static_cast<int>(blockNum), &probe));
}

bool defragDataPerDisk::isDone(uint32_t blockNum)
{
  doneObj probe;
  probe.blockNum = static_cast<int>(blockNum);
  return dones.search(probe.blockNum, &probe) != nullptr;
}

int defragDataPerDisk::check_lists()
{
  int rc = 0;
  rc |= plates.cnt_alloc_OK() ? 0 : 1;
  rc |= holes.cnt_alloc_OK() ? 0 : 2;
  rc |= dones.cnt_alloc_OK() ? 0 : 4;
  rc |= fulls.cnt_alloc_OK() ? 0 : 8;
  if (plates.getCount() != fulls.getCount())
    rc |= 0x220;
  if (rc != 0)
    (void)dcprintf(dsock, "LISTS: check: retval = %d\n", rc);
  return rc;
}

int defragDataPerDisk::check_freeLists()
{
  int rc = 0;
  int n = blockPool.cntFree();
  if (n != blockPool.nfree)
  {
    (void)dcprintf(dsock, "blockBaseP: cntFree %d != nfree %d\n", n, blockPool.nfree);
    rc |= 0x211;
  }
  if ((n = holePool.cntFree()) != holePool.nfree)
  {
    (void)dcprintf(dsock, "holeBaseP: cntFree %d != nfree %d\n", n, holePool.nfree);
    rc |= 0x212;
  }
  if (holes.getCount() != holePool.nitem - holePool.nfree)
  {
    (void)dcprintf(dsock, "holeBaseP: inUse %d != (nitem %d) - (nfree %d)\n", holes.getCount(), holePool.nitem,
                   holePool.nfree);
    rc |= 0x212;
  }
  if ((n = donePool.cntFree()) != donePool.nfree)
  {
    (void)dcprintf(dsock, "doneBaseP: cntFree %d != nfree %d\n", n, donePool.nfree);
    rc |= 0x214;
  }
  if (rc != 0)
    (void)dcprintf(dsock, "FREE LISTS check: retval = %d\n", rc);
  return rc;
}

int defragDataPerDisk::checkConsistency(int flags)
{
  const char *names[] = {"checking BLOCK_LIST\n", "checking HOLE_LIST\n", "checking DONE_LIST\n",
                         "checking FULL_LIST\n"};
  for (int b = 0; b < 4; b++)
    if (flags & (1 << b))
      (void)dcprintf(dsock, "%s", names[b]);
  int rc = 0;
  if (flags & CHECK_LISTS)
    rc |= check_lists();
  if (flags & CHECK_POOLS)
    rc |= check_freeLists();
  return rc;
}

void defragDataPerDisk::memUsed_sock(int sock) const
{
  const int items = nplates + nholes + ndones + nfulls;
  const int total = nfulls * 12 + nplates * 28 + nholes * 28 + ndones * 20;
  (void)cprintf(sock, -1, -1, "defragDataPerDisk: estimated memory usage: \n");
  (void)cprintf(sock, -1, -1, "  nplates + nholes + ndones + nfulls = %d + %d + %d + %d = %d\n", nplates, nholes, ndones,
                nfulls, items);
  (void)cprintf(sock, -1, -1, "  queue_item= %2d *nqueue_item = %5d\n", 12, 12 * items);
  (void)cprintf(sock, -1, -1, "  blockObj  = %2d * nplates    = %5d\n", 16, 16 * nplates);
  (void)cprintf(sock, -1, -1, "  fragmHole = %2d * nholes     = %5d\n", 16, 16 * nholes);
  (void)cprintf(sock, -1, -1, "  doneObj   = %2d * ndones     = %5d\n", 8, 8 * ndones);
  (void)cprintf(sock, -1, -1, "  =====================================\n");
  (void)cprintf(sock, -1, -1, "                                %5d\n", total);
}
