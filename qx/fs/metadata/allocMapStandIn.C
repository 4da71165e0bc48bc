// STAND-IN (see allocMapStandIn.h).
#include "qx/fs/metadata/allocMapStandIn.h"

#include <stdio.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/fs/metadata/metadataWriteStandIn.h"

#include "qx/stripe/StripeGroup.h"

namespace {
const MutexName AllocMapMutexName = 25;  // "SGAllocMap alloc"

// Disk index k takes metadata in the stripe group's descriptor.
bool holdsMetadata(StripeGroup *sgP, int k)
{
  const SGDiskData *d = sgP->sgDesc.getDiskData(k + 1);
  return d != nullptr && d->holdsMetadata && d->status == InUse && d->availability == DiskAvailable;
}

int failureGroup(StripeGroup *sgP, int k)
{
  const SGDiskData *d = sgP->sgDesc.getDiskData(k + 1);
  return d == nullptr ? -1 : d->failureGroupId;
}
}  // namespace

BaseAllocMap::BaseAllocMap(StripeGroup *sg, int64_t first, int64_t nSectors, int sbSectors)
  : sgP(sg), firstSector(first), nSubblocksPerDisk(sbSectors > 0 ? nSectors / sbSectors : 0),
    subblockSectors(sbSectors)
{
  mutex.init(AllocMapMutexName);
  int n = sg->sgDesc.nDiskDataItems;
  used.resize(static_cast<size_t>(n > 0 ? n : 0));
  for (int k = 0; k < n; k++)
    if (holdsMetadata(sg, k))
      used[static_cast<size_t>(k)].assign(static_cast<size_t>(nSubblocksPerDisk), false);
}

BaseAllocMap::~BaseAllocMap() = default;

int64_t BaseAllocMap::freeSubblocks() const
{
  mutex.acquire();
  int64_t n = 0;
  for (const auto &v : used)
    for (bool b : v)
      n += b ? 0 : 1;
  mutex.release();
  return n;
}

int64_t BaseAllocMap::findRun(int k, int n) const
{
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

bool BaseAllocMap::locate(const DiskAddr96 &d, int *kP, int64_t *firstP) const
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

bool BaseAllocMap::isAllocated(const RepDiskAddr &da, int n) const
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

Errno BaseAllocMap::dealloc(const fsDiskAddr &da, int64_t, int)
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

FileAllocator::FileAllocator(BaseAllocMap *map, StripeGroup *sg, int pool, StripeMethod m, unsigned meta, int rdisk)
  : mapP(map), sgP(sg), poolId(pool), method(m), isMetadata(meta), restrictedDisk(rdisk)
{
}

Errno FileAllocator::reset(StripeGroup *sg, int pool, unsigned meta, StripeMethod m)
{
  __atomic_add_fetch(isMetadata != 0 ? &sg->metaAllocReset : &sg->dataAllocReset, 1, __ATOMIC_SEQ_CST);
  sgP = sg;
  poolId = pool;
  isMetadata = meta;
  method = m;
  nextDisk = 0;
  useCount = 0;
  restripeState = false;
  return E_OK;
}

void FileAllocator::clean()
{
  restripeState = false;
}

#ifdef KOVA_TEST_HOOKS
Errno (*allocResultHookP)(int strict, bool *withAddrP) = nullptr;
#endif

Errno FileAllocator::alloc(int nReplicas, int nSubblocks, int strict, fsDiskAddr *daP, int64_t *lsnP)
{
  daP->setNULL();
  daP->nSubblocks = 0;
#ifdef KOVA_TEST_HOOKS
  if (allocResultHookP != nullptr)
  {
    bool withAddr = false;
    Errno scripted = allocResultHookP(strict, &withAddr);
    if (scripted != -1)
    {
      if (withAddr)
      {
        auto *hookP = allocResultHookP;
        allocResultHookP = nullptr;
        Errno err = alloc(1, nSubblocks, 0, daP, lsnP);
        allocResultHookP = hookP;
        if (err != E_OK)
          return err;
      }
      return scripted;
    }
  }
#endif
  if (nReplicas < 1 || nReplicas > 2 || nSubblocks < 1 || nSubblocks > 128)
    return E_INVAL;
  BaseAllocMap *m = mapP;
  m->mutex.acquire();
  int nDisks = static_cast<int>(m->used.size());
  std::vector<int> chosen;
  std::vector<int> groups;
  for (int i = 0; i < nDisks && static_cast<int>(chosen.size()) < nReplicas; i++)
  {
    int k = method == Restricted ? restrictedDisk : (nextDisk + i) % nDisks;
    if (k < 0 || k >= nDisks || m->used[static_cast<size_t>(k)].empty() || m->findRun(k, nSubblocks) < 0)
    {
      if (method == Restricted)
        break;
      continue;
    }
    int fg = failureGroup(sgP, k);
    bool sameGroup = false;
    for (int g : groups)
      sameGroup = sameGroup || g == fg;
    if (sameGroup && strict == 2)
      continue;
    chosen.push_back(k);
    groups.push_back(fg);
    if (method == Restricted)
      break;
  }
  Errno err = E_OK;
  if (chosen.empty())
    err = E_NOSPC;
  else if (static_cast<int>(chosen.size()) < nReplicas)
    err = strict == 2 ? E_NOBALAVAIL : E_NOSPACE_REPLICAS;
  if (err == E_OK || (err != E_NOSPC && strict == 0))
  {
    for (int k : chosen)
    {
      int64_t s = m->findRun(k, nSubblocks);
      for (int i = 0; i < nSubblocks; i++)
        m->used[static_cast<size_t>(k)][static_cast<size_t>(s + i)] = true;
      daP->append(DiskAddr96(static_cast<uint32_t>(k + 1),
                             static_cast<uint64_t>(m->firstSector + s * m->subblockSectors)));
    }
    daP->nSubblocks = static_cast<uint16_t>(nSubblocks);
    if (method != Restricted && nDisks > 0)
      nextDisk = (chosen.back() + 1) % nDisks;
    if (lsnP != nullptr && m->reportLsn != 0)
      *lsnP = m->reportLsn;
  }
  m->mutex.release();
  return err;
}

void FileAllocator::dump() const
{
  dprintf("  FileAllocator (bitmap stand-in) pool %d method %d metadata %u restricted %d free %lld\n", poolId,
         static_cast<int>(method), isMetadata, restrictedDisk, static_cast<long long>(mapP->freeSubblocks()));
}

FileAllocator *newFileAllocator(BaseAllocMap *mapP, StripeGroup *sgP, int poolId, StripeMethod method,
                                unsigned isMetadata, int restrictedDisk, Errno *errP)
{
  *errP = E_OK;
  if (mapP == nullptr)
  {
    *errP = E_METADATA_NOT_SUPPORTED;
    return nullptr;
  }
  if (method == Restricted && restrictedDisk < 0)
  {
    *errP = E_INVAL;
    return nullptr;
  }
  return new FileAllocator(mapP, sgP, poolId, method, isMetadata, restrictedDisk);
}

BaseAllocMap *fileAllocMapStandInP = nullptr;

BaseAllocMap *getAllocP(StripeGroup *)
{
  return fileAllocMapStandInP;
}
