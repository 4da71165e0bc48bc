// A bitmap block allocator for fixtures (bitmapBlockAllocator.h).
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"

#include <algorithm>

#include "qx/stripe/StripeGroup.h"

namespace {
const MutexName AllocMapMutexName = 25;  // "SGAllocMap alloc"

// Disk index k takes data or metadata in the stripe group's descriptor.
bool takesBlocks(StripeGroup *sgP, int k)
{
  const SGDiskData *d = sgP->sgDesc.getDiskData(k + 1);
  return d != nullptr && (d->holdsMetadata || d->holdsData) && d->status == InUse &&
         d->availability == DiskAvailable;
}

int failureGroup(StripeGroup *sgP, int k)
{
  const SGDiskData *d = sgP->sgDesc.getDiskData(k + 1);
  return d == nullptr ? -1 : d->failureGroupId;
}
}  // namespace

BitmapBlockAllocator::BitmapBlockAllocator(StripeGroup *sg, int64_t first, int64_t nSectors, int sbSectors)
  : sgP(sg), firstSector(first), nSubblocksPerDisk(sbSectors > 0 ? nSectors / sbSectors : 0),
    subblockSectors(sbSectors)
{
  mutex.init(AllocMapMutexName);
  int n = sg->sgDesc.nDiskDataItems;
  used.resize(static_cast<size_t>(n > 0 ? n : 0));
  for (int k = 0; k < n; k++)
    if (takesBlocks(sg, k))
      used[static_cast<size_t>(k)].assign(static_cast<size_t>(nSubblocksPerDisk), false);
}

BitmapBlockAllocator::~BitmapBlockAllocator() = default;

int64_t BitmapBlockAllocator::freeSubblocks() const
{
  mutex.acquire();
  int64_t n = 0;
  for (const auto &v : used)
    for (bool b : v)
      n += b ? 0 : 1;
  mutex.release();
  return n;
}

int64_t BitmapBlockAllocator::getDiskFreeSpace(int k)
{
  mutex.acquire();
  int64_t n = 0;
  if (k >= 0 && k < static_cast<int>(used.size()))
    for (bool b : used[static_cast<size_t>(k)])
      n += b ? 0 : 1;
  mutex.release();
  return n;
}

int64_t BitmapBlockAllocator::findRun(int k, int n) const
{
  if (k < 0 || k >= static_cast<int>(used.size()) || n < 1)
    return -1;
  const auto &v = used[static_cast<size_t>(k)];
  for (int64_t s = 0; s + n <= static_cast<int64_t>(v.size()); s += n)
  {
    bool free = true;
    for (int i = 0; i < n && free; i++)
      free = !v[static_cast<size_t>(s + i)];
    if (free)
      return s;
  }
  return -1;
}

bool BitmapBlockAllocator::locate(const DiskAddr96 &d, int *kP, int64_t *firstP) const
{
  int k = d.getDiskNum() - 1;
  if (k < 0 || k >= static_cast<int>(used.size()) || used[static_cast<size_t>(k)].empty())
    return false;
  int64_t rel = static_cast<int64_t>(d.getSector()) - firstSector;
  if (rel < 0 || rel % subblockSectors != 0)
    return false;
  *kP = k;
  *firstP = rel / subblockSectors;
  return true;
}

bool BitmapBlockAllocator::isAllocated(const RepDiskAddr &da, int n) const
{
  mutex.acquire();
  bool all = da.isOK();
  for (int r = 0; all && r < da.nValidDiskAddrs; r++)
  {
    int k = 0;
    int64_t s = 0;
    all = locate(da.extract(r), &k, &s) && s + n <= nSubblocksPerDisk;
    for (int i = 0; all && i < n; i++)
      all = used[static_cast<size_t>(k)][static_cast<size_t>(s + i)];
  }
  mutex.release();
  return all;
}

Errno BitmapBlockAllocator::take(int k, int n, DiskAddr96 *daP, int64_t *lsnP)
{
  if (!onlyDisks.empty() && std::find(onlyDisks.begin(), onlyDisks.end(), k + 1) == onlyDisks.end())
    return E_NOSPC;
  int64_t s = findRun(k, n);
  if (s < 0)
    return E_NOSPC;
  for (int i = 0; i < n; i++)
    used[static_cast<size_t>(k)][static_cast<size_t>(s + i)] = true;
  *daP = DiskAddr96(static_cast<uint32_t>(k + 1), static_cast<uint64_t>(firstSector + s * subblockSectors));
  if (lsnP != nullptr && reportLsn != 0)
    *lsnP = reportLsn;
  return E_OK;
}

Errno BitmapBlockAllocator::allocReplica(SGDescCache *, int32_t, const fsDiskAddr &fsDA, int diskIndex, int nSubblocks,
                                      unsigned, DiskAddr96 *daP, int64_t *lsnP)
{
  if (onAlloc)
    onAlloc();
  *daP = *DiskAddr96::invalidDiskAddrP;
  if (nSubblocks < 1 || nSubblocks > 128)
    return E_INVAL;
  mutex.acquire();
  Errno err = take(diskIndex, nSubblocks, daP, lsnP);
  // The disk asked for is full, or none was named: the next disk whose
  // failure group no placed replica uses.
  const int nDisks = static_cast<int>(used.size());
  for (int i = 0; err != E_OK && i < nDisks; i++)
  {
    const int k = (nextDisk + i) % nDisks;
    bool groupUsed = false;
    for (int r = 0; r < fsDA.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
    {
      const int rk = fsDA.da[r].getDiskNum() - 1;
      groupUsed = groupUsed || rk == k || failureGroup(sgP, rk) == failureGroup(sgP, k);
    }
    if (!groupUsed)
      err = take(k, nSubblocks, daP, lsnP);
    if (err == E_OK)
      nextDisk = (k + 1) % nDisks;
  }
  mutex.release();
  return err;
}

Errno BitmapBlockAllocator::allocRestricted(SGDescCache *, int32_t, int diskIndex, int nSubblocks, unsigned,
                                         DiskAddr96 *daP, int64_t *lsnP)
{
  *daP = *DiskAddr96::invalidDiskAddrP;
  if (nSubblocks < 1 || nSubblocks > 128)
    return E_INVAL;
  mutex.acquire();
  Errno err = take(diskIndex, nSubblocks, daP, lsnP);
  mutex.release();
  return err;
}

Errno BitmapBlockAllocator::dealloc(const fsDiskAddr &da, int64_t, int)
{
  int n = da.nSubblocks;
  if (n == 0 || !da.isOK() || da.isDITTO())
    return E_OK;
  mutex.acquire();
  Errno err = E_OK;
  // Every replica is checked before anything is freed.
  for (int r = 0; err == E_OK && r < da.nValidDiskAddrs; r++)
  {
    int k = 0;
    int64_t s = 0;
    if (!locate(da.extract(r), &k, &s) || n < 0 || s + n > nSubblocksPerDisk)
      err = E_INVAL;
    for (int i = 0; err == E_OK && i < n; i++)
      if (!used[static_cast<size_t>(k)][static_cast<size_t>(s + i)])
        err = E_INVAL;
  }
  for (int r = 0; err == E_OK && r < da.nValidDiskAddrs; r++)
  {
    int k = 0;
    int64_t s = 0;
    (void)locate(da.extract(r), &k, &s);
    for (int i = 0; i < n; i++)
      used[static_cast<size_t>(k)][static_cast<size_t>(s + i)] = false;
  }
  mutex.release();
  return err;
}
