// Read-only descriptor copies for allocation (SGDescCache.h), the stripe
// group's list of them, and a pool map's refresh of the copy it holds.
#include "qx/fs/alloc/SGDescCache.h"

#include <new>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/logAssert.h"

#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

inline bool takesAllocations(const SGDiskData *dP)
{
  return dP != nullptr && (dP->status == InUse || dP->status == Replacement);
}

// A bitmap of n bits holding the bits of srcP that lie below n (none when
// srcP is null); null when memory runs out.
Bitmap *copyOfSize(const Bitmap *srcP, int n)
{
  Bitmap *b = newBitmap(n, ZeroBit);
  if (b == nullptr || srcP == nullptr)
    return b;
  for (int i = 0; i < n && i < srcP->size; i++)
    if (srcP->testBit(i))
    {
      Bit old;
      (void)b->setToOne(i, &old);
    }
  return b;
}

// The pool id of slot s of the copy, or -1 when the slot has no valid
// pool.  Old formats have only the system pool.
int slotPoolId(const StripeGroupDesc &desc, int s)
{
  if (desc.curFmtVersion <= 900)
    return s == 0 ? 0 : -1;
  if (desc.poolDataP == nullptr || s >= desc.maxSGPoolItems)
    return -1;
  const SGPoolData &p = desc.poolDataP[s];
  if (p.poolId < 0 || (p.poolId & 0xFFFF) != s || p.poolStatus == PoolNotInUse || p.poolStatus < 0)
    return -1;
  return p.poolId;
}

}  // namespace

// ---- The copy

SGDescCache::SGDescCache(StripeGroup *sg) : sgP(sg), version(sg->getAllocDataVersion(1) - 1)
{
  LOGASSERT_TEXT(sg != nullptr, "sgP != NULL");
}

SGDescCache::~SGDescCache()
{
  delete[] diskFGIndex;
  delete[] poolFGIndex;
  if (failGrp != nullptr)
  {
    for (int i = 0; i < nFailureGroups; i++)
      delete failGrp[i];
    delete[] failGrp;
  }
  for (int s = 0; s < MaxPoolSlots; s++)
  {
    delete dataDisks[s];
    delete metaDisks[s];
    delete allocDisks[s];
  }
}

Errno SGDescCache::readSGData()
{
  LOGASSERT_TEXT(sgP->descMutex.isLockedByCaller(), "sgP->descMutex.isLockedByCaller()");
  const StripeGroupDesc &desc = sgP->sgDesc;
  version = sgP->getAllocDataVersion(1);
  nDisks = desc.nDiskDataItems;
  maxPools = desc.curFmtVersion > 900 ? desc.maxSGPoolItems : 1;
  if (maxPools > MaxPoolSlots)
    maxPools = MaxPoolSlots;
  nFailureGroups = desc.nFailureGroups;
  LOGASSERT(nDisks >= 0 && nDisks <= MAX_DISKS_PER_SG && nFailureGroups >= 0 &&
            nFailureGroups <= MAX_DISKS_PER_SG);
  // Bitmaps have at least one bit.
  int bits = nDisks > 0 ? nDisks : 1;

  failGrp = new (std::nothrow) Bitmap *[static_cast<size_t>(nFailureGroups) + 1]();
  diskFGIndex = new (std::nothrow) int32_t[static_cast<size_t>(nDisks) + 1];
  poolFGIndex = new (std::nothrow) int32_t[static_cast<size_t>(nDisks) + 1];
  int32_t *scratch = new (std::nothrow) int32_t[static_cast<size_t>(nFailureGroups) + 1];
  Errno err = E_OK;
  if (failGrp == nullptr || diskFGIndex == nullptr || poolFGIndex == nullptr || scratch == nullptr)
    err = E_NOMEM;

  int poolIds[MaxPoolSlots];
  for (int s = 0; s < MaxPoolSlots; s++)
    poolIds[s] = s < maxPools ? slotPoolId(desc, s) : -1;

  for (int s = 0; s < maxPools && err == E_OK; s++)
  {
    if (poolIds[s] < 0)
      continue;
    const Bitmap *dSrc = desc.curFmtVersion > 900 ? desc.poolDataP[s].dataDisksBitmapP : desc.dataDisksBitmapP;
    const Bitmap *mSrc =
      desc.curFmtVersion > 900 ? desc.poolDataP[s].metadataDisksBitmapP : desc.metadataDisksBitmapP;
    dataDisks[s] = copyOfSize(dSrc, bits);
    metaDisks[s] = copyOfSize(mSrc, bits);
    allocDisks[s] = newBitmap(bits, ZeroBit);
    if (dataDisks[s] == nullptr || metaDisks[s] == nullptr || allocDisks[s] == nullptr)
      err = E_NOMEM;
    else
      Bitmap::OR(dataDisks[s], metaDisks[s], allocDisks[s]);
  }

  for (int i = 0; i < nFailureGroups && err == E_OK; i++)
  {
    failGrp[i] = copyOfSize(desc.failureGroupBitmapP[i], bits);
    if (failGrp[i] == nullptr)
      err = E_NOMEM;
  }

  if (err == E_OK)
  {
    for (int d = 0; d < nDisks; d++)
    {
      const SGDiskData *dP = desc.diskDataPP[d];
      diskFGIndex[d] = poolFGIndex[d] = dP != nullptr ? dP->fgIndex : -1;
    }
    // Number the distinct failure groups of each pool by first appearance;
    // the disks' status plays no part here.
    for (int s = 0; s < maxPools && err == E_OK; s++)
    {
      if (poolIds[s] < 0)
        continue;
      int n = 0;
      for (int d = 0; d < nDisks; d++)
      {
        const SGDiskData *dP = desc.diskDataPP[d];
        if (dP == nullptr || desc.diskPoolId(dP) != poolIds[s] || diskFGIndex[d] < 0)
          continue;
        int pos = 0;
        while (pos < n && scratch[pos] != diskFGIndex[d])
          pos++;
        if (pos == n)
        {
          // More groups than the descriptor counts: it was read damaged.
          if (n >= nFailureGroups)
          {
            err = E_INVAL;
            break;
          }
          scratch[n++] = diskFGIndex[d];
        }
        poolFGIndex[d] = pos;
      }
      nFGIndexes[s] = n;
    }
    // The disks that may receive data or metadata now, and their groups.
    for (int s = 0; s < maxPools && err == E_OK; s++)
    {
      if (poolIds[s] < 0)
        continue;
      for (int d = 0; d < nDisks; d++)
      {
        const SGDiskData *dP = desc.diskDataPP[d];
        if (!takesAllocations(dP) || desc.diskPoolId(dP) != poolIds[s])
          continue;
        int g = AllocMask::getFGIndex(this, poolIds[s], d);
        LOGASSERT(g < 32);
        if (dP->holdsData)
        {
          if (g >= 0)
            dataFGMask[s].setBitTrue(g);
          nDataDisks[s]++;
        }
        if (dP->holdsMetadata)
        {
          if (g >= 0)
            metaFGMask[s].setBitTrue(g);
          nMetaDisks[s]++;
        }
      }
      if (desc.curFmtVersion > 900)
      {
        nDataFGs[s] = desc.poolDataP[s].nDataFGs;
        nMetaFGs[s] = desc.poolDataP[s].nMetadataFGs;
      }
      else
      {
        nDataFGs[s] = desc.nDataFailureGroups;
        nMetaFGs[s] = desc.nMetadataFailureGroups;
      }
    }
  }
  delete[] scratch;
  return err;
}

int SGDescCache::getFailureGroupIndex(int diskIndex) const
{
  LOGASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex < nDisks");
  return diskFGIndex[diskIndex];
}

const Bitmap *SGDescCache::getFailureGroupBitmap(int fgIndex) const
{
  LOGASSERT_TEXT(fgIndex >= 0 && fgIndex < nFailureGroups, "fgIndex < nFailureGroups");
  return failGrp[fgIndex];
}

bool SGDescCache::diskAvailableForAlloc(int diskIndex) const
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  return diskIndex >= 0 && diskIndex < desc.nDiskDataItems && takesAllocations(desc.diskDataPP[diskIndex]);
}

int AllocMask::getFGIndex(const SGDescCache *cacheP, int poolId, int diskIndex)
{
  int slot = poolId & 0xFFFF;
  LOGASSERT_TEXT(slot >= 0 && slot < SGDescCache::MaxPoolSlots, "poolIndex < 8");
  if (diskIndex < 0 || diskIndex >= cacheP->nDisks || !cacheP->diskAvailableForAlloc(diskIndex))
    return -1;
  int g = cacheP->poolFGIndex[diskIndex];
  return g < 0 ? g : g % 32;
}

void SGDescCache::display(int level) const
{
  // Read without the descriptor mutex: a dump shows what it finds.
  int cur = sgP->getAllocDataVersion(1);
  dprintf("  sgCacheP 0x%lX valid %d vers %d use %d nDisks %d maxPools %d nFGs %d\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), version == cur ? 1 : 0, version, useCount,
          nDisks, maxPools, nFailureGroups);
  if (level <= 0)
    return;
  level--;
  auto rows = [this](const char *name, const int32_t *v) {
    for (int d = 0; d < nDisks; d += 10)
    {
      dprintf("    %s[%d]", name, d);
      for (int k = d; k < d + 10 && k < nDisks; k++)
        dprintf(" %d", v[k]);
      dprintf("\n");
    }
  };
  if (level > 1)
    rows("diskFGIndex", diskFGIndex);
  rows("poolFGIndex", poolFGIndex);
  if (level > 1)
    for (int i = 0; i < nFailureGroups; i++)
    {
      dprintf("    failGrp[%d]: ", i);
      if (failGrp[i] != nullptr)
        failGrp[i]->display(level);
      else
        dprintf("NULL\n");
    }
  for (int s = 0; s < MaxPoolSlots; s++)
  {
    if (dataDisks[s] == nullptr)
      continue;
    char dm[12], mm[12];
    dprintf("    pool[%d]: nDisks %d %d nFGs %d %d %d masks %s %s\n", s, nDataDisks[s], nMetaDisks[s], nFGIndexes[s],
            nDataFGs[s], nMetaFGs[s], dataFGMask[s].printValue(dm, sizeof dm), metaFGMask[s].printValue(mm, sizeof mm));
    const struct
    {
      const char *label;
      const Bitmap *b;
    } maps[] = {{"    dataDisks: ", dataDisks[s]}, {"    metaDisks: ", metaDisks[s]}, {"    allocDisks: ", allocDisks[s]}};
    for (const auto &m : maps)
      if (m.b != nullptr)
      {
        dprintf("%s", m.label);
        m.b->display(level);
      }
  }
}

// ---- The stripe group's list of copies

int32_t StripeGroup::getAllocDataVersion(int descMutexHeld)
{
  if (!descMutexHeld)
    descMutex.acquire();
  int32_t v = sgDesc.diskDataVersion + nDiskStatusChanges + nDiskSuspensions;
  if (!descMutexHeld)
    descMutex.release();
  return v;
}

Errno StripeGroup::acquireSGCopy(SGDescCache **copyPP)
{
  descMutex.acquire();
  sgDescCacheMutex.acquire();
  SGDescCache *headP = sgDescCacheListP.get();
  if (headP == nullptr || headP->version != getAllocDataVersion(1))
  {
    SGDescCache *newP = new (std::nothrow) SGDescCache(this);
    Errno err = newP != nullptr ? newP->readSGData() : E_NOMEM;
    if (err != E_OK)
    {
      delete newP;
      *copyPP = nullptr;
      sgDescCacheMutex.release();
      descMutex.release();
      return err;
    }
    newP->useCount = 1;  // the list's reference
    newP->nextP = headP;
    sgDescCacheListP = newP;
    if (headP != nullptr)
    {
      headP->prevP = newP;
      freeSGCopy(headP);  // the list lets go of the old head
    }
    headP = newP;
  }
  headP->useCount++;
  *copyPP = headP;
  sgDescCacheMutex.release();
  descMutex.release();
  return E_OK;
}

void StripeGroup::releaseSGCopy(SGDescCache *copyP)
{
  sgDescCacheMutex.acquire();
  freeSGCopy(copyP);
  sgDescCacheMutex.release();
}

void StripeGroup::freeSGCopy(SGDescCache *copyP)
{
  LOGASSERT_TEXT(sgDescCacheMutex.isLockedByCaller(), "sgDescCacheMutex.isLockedByCaller()");
  LOGASSERT_TEXT(copyP->useCount > 0, "useCount > 0");
  if (--copyP->useCount >= 1)
    return;
  SGDescCache *newerP = copyP->prevP;
  SGDescCache *olderP = copyP->nextP;
  if (newerP != nullptr)
  {
    LOGASSERT_TEXT(newerP->nextP == copyP, "prevP->nextP == this");
    newerP->nextP = olderP;
  }
  if (olderP != nullptr)
  {
    LOGASSERT_TEXT(olderP->prevP == copyP, "nextP->prevP == this");
    olderP->prevP = newerP;
  }
  if (sgDescCacheListP.get() == copyP)
    sgDescCacheListP = olderP;
  delete copyP;
}

void StripeGroup::displaySGCopies()
{
  dprintf("  Read-only copies of stripe group %s:\n", getFullName());
  // A dump reads the list as it stands.
  for (SGDescCache *c = sgDescCacheListP.get(); c != nullptr; c = c->nextP)
    c->display(3);
}
