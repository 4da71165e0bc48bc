// The file allocator (FileAllocator.h).
#include "qx/fs/alloc/FileAllocator.h"

#include <new>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/ReplicaAvailability.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/fs/alloc/StripeMethods.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const MutexName FileAllocatorMutexName = 27;  // "File allocator"

inline void count(int32_t *c) { __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST); }

inline bool noSpace(Errno err) { return err == E_NOSPC || err == E_ALLOC_TOO_HARD; }

}  // namespace

FileAllocator::FileAllocator(BaseAllocMap *allocP, StripeGroup *sg, int32_t pool, unsigned isDataAlloc)
  : blockAllocP(allocP), sgP(sg), mutex(FileAllocatorMutexName), poolId(pool), isData(isDataAlloc != 0 ? 1 : 0)
{
}

FileAllocator::~FileAllocator()
{
  releaseCopy();
  if (stripeMethodP != nullptr)
  {
    stripeMethodP->cleanStripeMethod();
    delete stripeMethodP;
  }
  delete checkBitmapP;
}

void FileAllocator::releaseCopy()
{
  if (sgCacheP != nullptr)
    sgP->releaseSGCopy(sgCacheP);
  sgCacheP = nullptr;
  availDisksBitmapP = allocDisksBitmapP = nullptr;
}

StripeMethod FileAllocator::getStripeMethod() const
{
  return stripeMethodP != nullptr ? stripeMethodP->getStripeMethod() : StripeRoundRobin;
}

bool FileAllocator::isRestrictedAlloc() const
{
  return stripeMethodP != nullptr && stripeMethodP->isRestrictedAlloc() != 0;
}

bool FileAllocator::hasRestripeData() const
{
  return stripeMethodP != nullptr && stripeMethodP->resDataP != nullptr;
}

bool FileAllocator::copyIsStale() const
{
  return sgCacheP == nullptr || sgCacheP->version != sgP->getAllocDataVersion(0);
}

int FileAllocator::nKindFailureGroups() const
{
  const int slot = poolId & 0xFFFF;
  if (sgCacheP == nullptr || slot >= SGDescCache::MaxPoolSlots)
    return 0;
  return isData ? sgCacheP->nDataFGs[slot] : sgCacheP->nMetaFGs[slot];
}

Errno FileAllocator::reset(StripeGroup *sg, int32_t pool, unsigned isDataAlloc, StripeMethod method)
{
  LOGASSERT_TEXT(sgP == sg, "sgP == sgrpP");
  LOGASSERT_TEXT((isDataAlloc != 0 ? 1 : 0) == isData, "isData == isDataAllocator");
  Errno err;
  do
  {
    mutex.acquire();
    if (sgCacheP != nullptr)
    {
      count(isData ? &sgP->dataAllocReset : &sgP->metaAllocReset);
      releaseCopy();
    }
    SGDescCache *copyP = nullptr;
    err = sgP->acquireSGCopy(&copyP);
    if (err == E_OK)
    {
      sgCacheP = copyP;
      useCount = 0;
      poolId = pool;
      const int slot = pool & 0xFFFF;
      if (pool < 0 || slot >= SGDescCache::MaxPoolSlots)
        err = E_NOMEM;  // the copy has no disk bitmaps for such a pool
      else
      {
        availDisksBitmapP = isData ? copyP->dataDisks[slot] : copyP->metaDisks[slot];
        allocDisksBitmapP = copyP->allocDisks[slot];
        if (availDisksBitmapP == nullptr || allocDisksBitmapP == nullptr)
          err = E_NOMEM;
      }
    }
    if (err == E_OK)
    {
      const int bits = sgCacheP->getNDisks() > 0 ? sgCacheP->getNDisks() : 1;
      LOGASSERT_TEXT(bits == availDisksBitmapP->size, "sgCacheP->getNDisks() == availDisksBitmapP->getSize()");
      LOGASSERT_TEXT(bits == allocDisksBitmapP->size, "sgCacheP->getNDisks() == allocDisksBitmapP->getSize()");
      delete checkBitmapP;
      checkBitmapP = nullptr;
      if (stripeMethodP != nullptr && stripeMethodP->getStripeMethod() != method)
      {
        LOGASSERT_TEXT(method != StripeRestricted, "stripeMethod != StripeRestricted");
        stripeMethodP->cleanStripeMethod();
        delete stripeMethodP;
        stripeMethodP = newStripeMethod(this, method, static_cast<unsigned>(isData), -1);
      }
      err = stripeMethodP != nullptr ? stripeMethodP->resetDisk() : E_NOMEM;
    }
    if (err != E_OK && err != E_CONFIGCHANGE)
      releaseCopy();
    mutex.release();
  } while (err == E_CONFIGCHANGE);
  return err;
}

void FileAllocator::clean()
{
  mutex.acquire();
  if (stripeMethodP != nullptr)
    stripeMethodP->cleanStripeMethod();
  mutex.release();
}

Errno FileAllocator::allocOneBlock(int diskIndex, int nSubblocks, fsDiskAddr *fsdaP, int64_t *hintP)
{
  // A disk whose status changed since the copy was read: the copy is
  // stale, and the block is placed again from the current one.
  if (diskIndex != -1 && !sgCacheP->diskAvailableForAlloc(diskIndex) && copyIsStale())
    return E_CONFIGCHANGE;
  LOGASSERT_TEXT((diskIndex == -1) || (sgCacheP->diskAvailableForAlloc(diskIndex)),
                 "(diskIndex == -1) || (sgCacheP->diskAvailableForAlloc(diskIndex))");
  if (sgP->isPanicked())
    return E_PANIC;
  DiskAddr96 da = *DiskAddr96::invalidDiskAddrP;
  // A caller that does not want the log position (the quota-charged
  // allocation passes none) still gets a logged allocation: the block
  // allocator always has a word to write the position into.
  int64_t unwantedHint = 0;
  if (hintP == nullptr)
    hintP = &unwantedHint;
  Errno err;
  if (isRestrictedAlloc() && diskIndex == -1)
    err = E_NOSPC;  // the one disk takes no allocations now; no other may serve
  else if (isRestrictedAlloc())
    err = blockAllocP->allocRestricted(sgCacheP, poolId, diskIndex, nSubblocks, static_cast<unsigned>(isData), &da,
                                       hintP);
  else
    err = blockAllocP->allocReplica(sgCacheP, poolId, *fsdaP, diskIndex, nSubblocks, static_cast<unsigned>(isData),
                                    &da, hintP);
  if (err == E_OK)
    fsdaP->append(da);
  else if (diskIndex != -1)
    stripeMethodP->excludeDisk(diskIndex);
  return copyIsStale() ? E_CONFIGCHANGE : err;
}

void FileAllocator::giveBack(fsDiskAddr *daP)
{
  if (daP->nValidDiskAddrs > 0)
    (void)blockAllocP->dealloc(*daP, 0, 0);
  daP->setNULL();
  daP->nSubblocks = 0;
}

Errno FileAllocator::judge(Errno status, int nReplicas, int strict, fsDiskAddr *daP)
{
  const int placed = daP->nValidDiskAddrs;
  if (status == E_OK && placed == 0)
    status = E_NOSPC;
  else if (status == E_OK && placed < nReplicas)
  {
    status = placed < nKindFailureGroups() ? E_FEWER_REPLICAS : E_FEWER_REPLICAS_NO_FG;
    if (strict == 0)
      return status;  // the block keeps the replicas it has
  }
  else if (status == E_OK)
    return E_OK;
  giveBack(daP);
  return status;
}

Errno FileAllocator::checkPlacement(Errno status, int strict, fsDiskAddr *fsdaP, int64_t *hintP)
{
  int index = -1;
  DiskAddr96 newDA = *DiskAddr96::invalidDiskAddrP;
  Errno err = CheckFsDaAvailability(sgP, poolId, *fsdaP, isData ? 1 : 2, 0, strict < 2 ? &checkBitmapP : nullptr,
                                    &index, &newDA, hintP);
  if (err == E_OK && index < 0)
    return status;
  if (err == E_OK)
  {
    // The new replica lies in a failure group the others do not use; the
    // one it replaces goes back.
    fsDiskAddr old;
    old.nSubblocks = fsdaP->nSubblocks;
    old.append(fsdaP->da[index]);
    fsdaP->replace(index, newDA);
    (void)blockAllocP->dealloc(old, 0, 0);
    return status == E_OK ? E_NOBALAVAIL : status;
  }
  giveBack(fsdaP);
  return err == E_NOBALAVAIL && status != E_OK ? status : err;
}

Errno FileAllocator::alloc(int nReplicas, int nSubblocks, int strict, fsDiskAddr *fsdaP, int64_t *hintP)
{
  // Replica and subblock counts come from inodes read from disk.
  if (nReplicas < 1 || nReplicas > RepDiskAddr::MAX_REPLICAS || nSubblocks < 1 || nSubblocks > 255)
  {
    fsdaP->setNULL();
    fsdaP->nSubblocks = 0;
    return E_INVAL;
  }
  for (;;)
  {
    fsdaP->setNULL();
    fsdaP->nSubblocks = static_cast<uint8_t>(nSubblocks);
    mutex.acquire();
    Errno status = E_OK;
    if (copyIsStale())
      status = E_CONFIGCHANGE;
    int usedFGs[RepDiskAddr::MAX_REPLICAS + 1] = {-1, -1, -1};
    for (int i = 0; status == E_OK && fsdaP->nValidDiskAddrs < nReplicas; i++)
    {
      const int chosen = stripeMethodP->selectDisk(i, usedFGs);
      Errno err = allocOneBlock(chosen, nSubblocks, fsdaP, hintP);
      if (err != E_OK)
      {
        if (noSpace(err))
          status = E_OK;  // fewer replicas, judged below
        else if (i == 0 && strict == 2 && err != E_CONFIGCHANGE)
          status = E_FIRST_REPLICA_MISPLACED;
        else
          status = err;
        break;
      }
      if (fsdaP->nValidDiskAddrs < nReplicas)
      {
        LOGASSERT_TEXT(fsdaP->nValidDiskAddrs == i + 1, "fsdaP->getNValidAddrs() == nAllocated");
        // The block allocator may have placed it elsewhere: the next
        // replica avoids the group actually used.
        const int got = fsdaP->da[i].getDiskNum() - 1;
        if (got != chosen && got >= 0 && got < sgCacheP->getNDisks())
          usedFGs[i] = sgCacheP->getFailureGroupIndex(got);
      }
    }
    if (status == E_CONFIGCHANGE)
      giveBack(fsdaP);
    else
      status = judge(status, nReplicas, strict, fsdaP);
    if (status != E_CONFIGCHANGE && fsdaP->nValidDiskAddrs > 0 && !isRestrictedAlloc())
      status = checkPlacement(status, strict, fsdaP, hintP);

    if (status != E_CONFIGCHANGE)
    {
      mutex.release();
      return status;
    }
    const StripeMethod method = isRestrictedAlloc() ? StripeRestricted : StripeRoundRobin;
    mutex.release();
    Errno err = reset(sgP, poolId, static_cast<unsigned>(isData), method);
    if (err != E_OK)
      return err;
  }
}

Errno FileAllocator::realloc(fsDiskAddr oldDA, int nReplicas, int strict, int seqLen, fsDiskAddr *newDAP,
                             int64_t *hintP)
{
  if (oldDA.nValidDiskAddrs != nReplicas || oldDA.isBroken() || oldDA.nSubblocks < 1)
    return alloc(nReplicas, oldDA.nSubblocks, strict, newDAP, hintP);
  const int nSubblocks = oldDA.nSubblocks;
  for (;;)
  {
    newDAP->setNULL();
    newDAP->nSubblocks = static_cast<uint8_t>(nSubblocks);
    fsDiskAddr fresh;  // replicas allocated here, the only ones freed here
    fresh.nSubblocks = static_cast<uint8_t>(nSubblocks);
    mutex.acquire();
    Errno status = copyIsStale() ? E_CONFIGCHANGE : E_OK;
    int usedFGs[RepDiskAddr::MAX_REPLICAS + 1] = {-1, -1, -1};
    for (int i = 0; status == E_OK && i < oldDA.nValidDiskAddrs; i++)
    {
      const int oldDisk = oldDA.da[i].getDiskNum() - 1;
      Errno err = E_OK;
      const int d = stripeMethodP->reselectDisk(oldDisk, seqLen, i, usedFGs, &err);
      if (err != E_OK)
      {
        status = err;
        break;
      }
      if (d == oldDisk)
      {
        newDAP->append(oldDA.da[i]);
        continue;
      }
      if (d == -1)
        count(&sgP->restripeAllocNoDisk);
      const int before = newDAP->nValidDiskAddrs;
      err = allocOneBlock(d, nSubblocks, newDAP, hintP);
      if (newDAP->nValidDiskAddrs > before)
        fresh.append(newDAP->da[before]);
      if (err != E_OK)
      {
        if (i == 0 && strict == 2 && err != E_CONFIGCHANGE)
        {
          // Nothing placed: reported as no space.
          status = E_OK;
          if (newDAP->nValidDiskAddrs > 0)
          {
            if (fresh.nValidDiskAddrs > 0)
              (void)blockAllocP->dealloc(fresh, 0, 0);
            fresh.setNULL();
            newDAP->setNULL();
          }
        }
        else
          status = noSpace(err) ? E_OK : err;
        break;
      }
      LOGASSERT_TEXT(newDAP->nValidDiskAddrs == i + 1, "fsdaP->getNValidAddrs() == nAlloc");
      const int got = newDAP->da[i].getDiskNum() - 1;
      if (got != d && got >= 0 && got < sgCacheP->getNDisks())
        usedFGs[i] = sgCacheP->getFailureGroupIndex(got);
    }

    const int placed = newDAP->nValidDiskAddrs;
    bool failed = status != E_OK;
    if (status == E_OK && placed == 0)
    {
      status = E_NOSPC;
      failed = true;
    }
    else if (status == E_OK && placed < nReplicas)
    {
      status = placed < nKindFailureGroups() ? E_FEWER_REPLICAS : E_FEWER_REPLICAS_NO_FG;
      failed = strict != 0;
    }
    if (failed)
    {
      if (fresh.nValidDiskAddrs > 0)
        (void)blockAllocP->dealloc(fresh, 0, 0);
      newDAP->setNULL();
      newDAP->nSubblocks = 0;
    }

    if (status != E_CONFIGCHANGE)
    {
      mutex.release();
      return status;
    }
    const StripeMethod method = isRestrictedAlloc() ? StripeRestricted : StripeRoundRobin;
    mutex.release();
    Errno err = reset(sgP, poolId, static_cast<unsigned>(isData), method);
    if (err != E_OK)
      return err;
  }
}

void FileAllocator::dump() const
{
  dprintf("  Dump of %s FileAllocator 0x%lX poolId %d use %d of %d\n", isData ? "data" : "metadata",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), poolId, useCount, FileAllocatorReuseLimit);
  if (stripeMethodP != nullptr)
    stripeMethodP->display();
  else
    dprintf("    stripe Method = NULL\n");
  if (availDisksBitmapP != nullptr)
  {
    dprintf("    Available disks: ");
    availDisksBitmapP->display(0);
  }
  else
    dprintf("    availDisksBitmapP is NULL\n");
  if (allocDisksBitmapP != nullptr)
  {
    dprintf("    Alloc disks bitmap: ");
    allocDisksBitmapP->display(0);
  }
  else
    dprintf("    allocDisksBitmapP is NULL\n");
  if (sgCacheP != nullptr)
    sgCacheP->display(0);
  else
    dprintf("    sgCacheP is NULL\n");
}

FileAllocator *newFileAllocator(BaseAllocMap *allocP, StripeGroup *sgP, int32_t poolId, StripeMethod method,
                                unsigned isData, int restrictedDisk, Errno *errP)
{
  *errP = E_OK;
  if (allocP == nullptr)
  {
    // No block allocator to place blocks through on this node yet.
    *errP = E_METADATA_NOT_SUPPORTED;
    return nullptr;
  }
  auto *faP = new (std::nothrow) FileAllocator(allocP, sgP, poolId, isData);
  if (faP == nullptr)
  {
    *errP = E_NOMEM;
    return nullptr;
  }
  faP->stripeMethodP = newStripeMethod(faP, method, isData, restrictedDisk);
  if (faP->stripeMethodP == nullptr)
  {
    delete faP;
    *errP = E_NOMEM;
    return nullptr;
  }
  *errP = faP->reset(sgP, poolId, isData, method);
  if (*errP != E_OK)
  {
    delete faP;
    return nullptr;
  }
  return faP;
}
