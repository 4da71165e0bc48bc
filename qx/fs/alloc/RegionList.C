// The region lists of a pool's map and a region's free-space summary
// (AllocRegion.h).
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The link pair of one family.
struct AllocLinks
{
  static SXPtr<AllocRegion> &next(AllocRegion *r) { return r->nextAllocP; }
  static SXPtr<AllocRegion> &prev(AllocRegion *r) { return r->prevAllocP; }
};
struct DeallocLinks
{
  static SXPtr<AllocRegion> &next(AllocRegion *r) { return r->nextDeallocP; }
  static SXPtr<AllocRegion> &prev(AllocRegion *r) { return r->prevDeallocP; }
};
struct ChangedLinks
{
  static SXPtr<AllocRegion> &next(AllocRegion *r) { return r->nextChangedP; }
  static SXPtr<AllocRegion> &prev(AllocRegion *r) { return r->prevChangedP; }
};
struct FreeLinks
{
  static SXPtr<AllocRegion> &next(AllocRegion *r) { return r->nextFreeP; }
  static SXPtr<AllocRegion> &prev(AllocRegion *r) { return r->prevFreeP; }
};

template <typename L>
int verifyOn(const RegionList *l, AllocRegion *r)
{
  if ((L::next(r) == nullptr && l->tailP != r) || (L::prev(r) == nullptr && l->headP != r))
    return 0;
  return l->nRegions > 0 ? 1 : 0;
}

template <typename L>
void linkHead(RegionList *l, AllocRegion *r)
{
  LOGASSERT(verifyOn<L>(l, r) == 0);
  if (l->headP == nullptr)
  {
    LOGASSERT(l->tailP == nullptr);
    l->tailP = r;
  }
  else
  {
    LOGASSERT(l->tailP != nullptr);
    LOGASSERT(L::prev(l->headP) == nullptr);
    L::prev(l->headP) = r;
  }
  L::next(r) = l->headP;
  L::prev(r) = nullptr;
  l->headP = r;
  l->nRegions++;
  l->changeCount++;
}

template <typename L>
void linkTail(RegionList *l, AllocRegion *r)
{
  LOGASSERT(verifyOn<L>(l, r) == 0);
  if (l->tailP == nullptr)
  {
    LOGASSERT(l->headP == nullptr);
    l->headP = r;
  }
  else
  {
    LOGASSERT(l->headP != nullptr);
    LOGASSERT(L::next(l->tailP) == nullptr);
    L::next(l->tailP) = r;
  }
  L::prev(r) = l->tailP;
  L::next(r) = nullptr;
  l->tailP = r;
  l->nRegions++;
  l->changeCount++;
}

template <typename L>
void unlink(RegionList *l, AllocRegion *r)
{
  LOGASSERT(verifyOn<L>(l, r));
  AllocRegion *nextP = L::next(r).get();
  AllocRegion *prevP = L::prev(r).get();
  if (nextP != nullptr)
  {
    LOGASSERT(L::prev(nextP) == r);
    LOGASSERT(l->tailP != r);
    L::prev(nextP) = prevP;
  }
  else
  {
    LOGASSERT(l->tailP == r);
    l->tailP = prevP;
  }
  if (prevP != nullptr)
  {
    LOGASSERT(L::next(prevP) == r);
    LOGASSERT(l->headP != r);
    L::next(prevP) = nextP;
  }
  else
  {
    LOGASSERT(l->headP == r);
    l->headP = nextP;
  }
  L::next(r) = nullptr;
  L::prev(r) = nullptr;
  l->changeCount++;
  l->nRegions--;
  LOGASSERT(((l->nRegions > 0) && (l->headP != nullptr) && (l->tailP != nullptr)) ||
            ((l->nRegions == 0) && (l->headP == nullptr) && (l->tailP == nullptr)));
}

template <typename L>
void displayList(const RegionList *l, int level, bool dealloc)
{
  for (AllocRegion *r = l->headP; r != nullptr; r = L::next(r).get())
    if (dealloc)
      r->displayDealloc(level);
    else
      r->display(level);
}

}  // namespace

RegionList::~RegionList()
{
  LOGASSERT(headP == nullptr);
  LOGASSERT(tailP == nullptr);
  LOGASSERT(nRegions == 0);
}

// ---- AllocRegionList: head insertion, requeue to the head

void AllocRegionList::enqueue(AllocRegion *r) { linkHead<AllocLinks>(this, r); }
void AllocRegionList::dequeue(AllocRegion *r) { unlink<AllocLinks>(this, r); }
int AllocRegionList::verifyRegionOnList(AllocRegion *r) const { return verifyOn<AllocLinks>(this, r); }

void AllocRegionList::requeue(AllocRegion *r)
{
  if (headP == r)
    return;
  dequeue(r);
  enqueue(r);
}

void AllocRegionList::display(const char *label, int level) const
{
  dprintf("  %s: nRegions %d changeCount %d\n", label, nRegions, changeCount);
  displayList<AllocLinks>(this, level, false);
}

// ---- DeallocRegionList: counts remote and unknown owners

void DeallocRegionList::enqueue(AllocRegion *r)
{
  linkTail<DeallocLinks>(this, r);
  if (r->owner == NodeAddr())
    nUnknownRegions++;
  else if (r->owner != localNode)
    nRemoteRegions++;
}

void DeallocRegionList::dequeue(AllocRegion *r)
{
  unlink<DeallocLinks>(this, r);
  if (r->owner == NodeAddr())
    nUnknownRegions--;
  else if (r->owner != localNode)
    nRemoteRegions--;
  LOGASSERT(((nRegions == 0) && (nRemoteRegions == 0)) || (nRemoteRegions <= nRegions));
  LOGASSERT(((nRegions == 0) && (nUnknownRegions == 0)) || (nUnknownRegions <= nRegions));
  LOGASSERT((nRemoteRegions + nUnknownRegions) <= nRegions);
}

int DeallocRegionList::verifyRegionOnList(AllocRegion *r) const { return verifyOn<DeallocLinks>(this, r); }

void DeallocRegionList::display(const char *label, int level) const
{
  dprintf("  %s: nRegions %d nRemote %d nUnknown %d changeCount %d\n", label, nRegions, nRemoteRegions,
          nUnknownRegions, changeCount);
  displayList<DeallocLinks>(this, level, true);
}

// ---- ChangedRegionList

void ChangedRegionList::enqueue(AllocRegion *r) { linkTail<ChangedLinks>(this, r); }
void ChangedRegionList::dequeue(AllocRegion *r) { unlink<ChangedLinks>(this, r); }
int ChangedRegionList::verifyRegionOnList(AllocRegion *r) const { return verifyOn<ChangedLinks>(this, r); }

void ChangedRegionList::display(const char *label, int level) const
{
  dprintf("  %s: nRegions %d changeCount %d\n", label, nRegions, changeCount);
  displayList<ChangedLinks>(this, level, false);
}

// ---- FreeRegionList

void FreeRegionList::enqueueHead(AllocRegion *r) { linkHead<FreeLinks>(this, r); }
void FreeRegionList::enqueueTail(AllocRegion *r) { linkTail<FreeLinks>(this, r); }

void FreeRegionList::dequeue(AllocRegion *r)
{
  unlink<FreeLinks>(this, r);
  LOGASSERT((r->nextFreeP == nullptr) && (r->prevFreeP == nullptr));
}

int FreeRegionList::verifyRegionOnList(AllocRegion *r) const { return verifyOn<FreeLinks>(this, r); }

void FreeRegionList::display(const char *label, int level) const
{
  dprintf("  %s: nRegions %d changeCount %d\n", label, nRegions, changeCount);
  displayList<FreeLinks>(this, level, false);
}

// ---- AllocRegionFreeSpace

AllocRegionFreeSpace::~AllocRegionFreeSpace()
{
  delete[] perDisk;
  delete[] dataFGs;
  delete[] metaFGs;
  perDisk = nullptr;
  dataFGs = metaFGs = nullptr;
  nPerDisks = 0;
  nFGAvailIndexCount = 0;
}

Errno AllocRegionFreeSpace::expand(int n)
{
  if (nPerDisks >= n)
    return E_OK;
  LOGASSERT(perDisk != nullptr || nPerDisks == 0);
  PerDisk *p = new (std::nothrow) PerDisk[static_cast<size_t>(n)]();
  if (p == nullptr)
    return E_NOMEM;
  for (int i = 0; i < nPerDisks; i++)
    p[i] = perDisk[i];
  delete[] perDisk;
  perDisk = p;
  nPerDisks = n;
  return E_OK;
}

Errno AllocRegionFreeSpace::expandFG(int n)
{
  if (nFGAvailIndexCount >= n)
    return E_OK;
  LOGASSERT((dataFGs != nullptr && metaFGs != nullptr) || nFGAvailIndexCount == 0);
  int32_t *d = new (std::nothrow) int32_t[static_cast<size_t>(n)]();
  if (d == nullptr)
    return E_NOMEM;
  int32_t *m = new (std::nothrow) int32_t[static_cast<size_t>(n)]();
  if (m == nullptr)
  {
    delete[] d;
    return E_NOMEM;
  }
  for (int i = 0; i < nFGAvailIndexCount; i++)
  {
    d[i] = dataFGs[i];
    m[i] = metaFGs[i];
  }
  delete[] dataFGs;
  delete[] metaFGs;
  dataFGs = d;
  metaFGs = m;
  nFGAvailIndexCount = n;
  return E_OK;
}

Errno AllocRegionFreeSpace::init(int nDisks, int nFGs)
{
  maxSubblocks = dataSubblocks = metaSubblocks = 0;
  dataFragSubblocks = dataUnfragSubblocks = metaFragSubblocks = metaUnfragSubblocks = 0;
  maxMetaFragment = 0;
  balance.clear();
  dataFGAvail.mask = metaFGAvail.mask = 0;
  memset(dataFGMask, 0, sizeof dataFGMask);
  memset(metaFGMask, 0, sizeof metaFGMask);
  dataAvailFGs = metaAvailFGs = 0;
  Errno result = E_OK;
  if (nDisks <= 0)
  {
    delete[] perDisk;
    perDisk = nullptr;
    nPerDisks = 0;
  }
  else
  {
    Errno e = expand(nDisks);
    if (e != E_OK)
      result = e;
    for (int i = 0; i < nPerDisks; i++)
      perDisk[i] = PerDisk{0, 0};
  }
  if (nFGs <= 0)
  {
    delete[] dataFGs;
    delete[] metaFGs;
    dataFGs = metaFGs = nullptr;
    nFGAvailIndexCount = 0;
  }
  else
  {
    Errno e = expandFG(nFGs);
    if (e != E_OK)
      result = e;
    for (int i = 0; i < nFGAvailIndexCount; i++)
      dataFGs[i] = metaFGs[i] = 0;
  }
  return result;
}

void AllocRegionFreeSpace::display() const
{
  dprintf("    Subblks: max %lld data %lld meta %lld", static_cast<long long>(maxSubblocks),
          static_cast<long long>(dataSubblocks), static_cast<long long>(metaSubblocks));
  dprintf(" regNo %d: ", regNo);
  dprintf("\n");
  dprintf("    Subblks: dataUnfrag %lld frag %lld metaUnfrag %lld frag %lld max %d\n",
          static_cast<long long>(dataUnfragSubblocks), static_cast<long long>(dataFragSubblocks),
          static_cast<long long>(metaUnfragSubblocks), static_cast<long long>(metaFragSubblocks), maxMetaFragment);
  char m1[12], m2[12];
  dprintf("    dataFGAvail: %s  metaFGAvail: %s nDisks %d\n", dataFGAvail.printValue(m1, sizeof m1),
          metaFGAvail.printValue(m2, sizeof m2), nPerDisks);
  dprintf("    dataAvailFGs %d metaAvailFGs %d nFGs %d\n", dataAvailFGs, metaAvailFGs, nFGAvailIndexCount);
  dprintf("      unbal: free %lld total %lld items[%d]:", static_cast<long long>(balance.free),
          static_cast<long long>(balance.total), balance.nItems);
  for (int k = 0; k < 8; k++)
    dprintf(" %d", balance.items[k]);
  dprintf(" value %d\n", balance.getUnbalancedValue());
  if (perDisk != nullptr)
    for (int g = 0; g < nPerDisks; g += 8)
    {
      long long v[8];
      for (int k = 0; k < 8; k++)
        v[k] = g + k < nPerDisks ? static_cast<long long>(perDisk[g + k].unfrag) : 0;
      dprintf("      disk[%d]: %lld %lld %lld %lld %lld %lld %lld %lld\n", g, v[0], v[1], v[2], v[3], v[4], v[5],
              v[6], v[7]);
    }
  const struct
  {
    const int32_t *a;
    const char *fmt;
  } masks[2] = {{dataFGMask, "      dataFGMask[%d]: %d %d %d %d %d %d %d %d\n"},
                {metaFGMask, "      metaFGMask[%d]: %d %d %d %d %d %d %d %d\n"}};
  for (const auto &m : masks)
    for (int g = 0; g < 32; g += 8)
    {
      bool any = false;
      for (int k = 0; k < 8; k++)
        any = any || m.a[g + k] > 0;
      if (any)
        dprintf(m.fmt, g, m.a[g], m.a[g + 1], m.a[g + 2], m.a[g + 3], m.a[g + 4], m.a[g + 5], m.a[g + 6],
                m.a[g + 7]);
    }
  const struct
  {
    const int32_t *a;
    const char *label;
  } fgs[2] = {{dataFGs, "      dataFGs[%d]:"}, {metaFGs, "      metaFGs[%d]:"}};
  if (dataFGs != nullptr)
    for (const auto &f : fgs)
      for (int g = 0; g < nFGAvailIndexCount; g += 10)
      {
        dprintf(f.label, g);
        for (int k = g; k < g + 10 && k < nFGAvailIndexCount; k++)
          dprintf(" %d", f.a[k]);
        dprintf("\n");
      }
}
