// Subpools in the shared segment (MemorySubpool.h).  Built into the daemon
// and into the module.
#include "qx/pagemgr/pools/MemorySubpool.h"

#include "qx/pagemgr/pools/poolDebug.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kSegmentWindow.h"
#else
#include <new>

#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#endif

namespace {

const MutexName kMutexSubpool = 159;
const CondvarName kCondSubpool = 104;
const int kReasonSubpoolExpansion = 15 * 1024 + 1;

// The free-list link in an object's first word.
inline uint32_t *linkOf(void *objP)
{
  return static_cast<uint32_t *>(objP);
}

}  // namespace

void MemorySubpool::checkInSegment(void *objP) const
{
  uintptr_t a = reinterpret_cast<uintptr_t>(objP);
#ifdef KOVA_KERNEL
  bool in = a >= SharedSegmentKernelBase && a <= SharedSegmentKernelMax;
#else
  bool in = SharedSegmentSwizzledSize != 0 && a >= SharedSegmentSwizzledBase &&
            a <= SharedSegmentSwizzledMax;
#endif
  POOL_ASSERT_RC(in, "object in the shared segment", trcAddr(objP), objSize);
}

Errno MemorySubpool::spAllocM(int n, voidSXPtr *pa)
{
  poolTrace(12, TRC_SP_ALLOC, trcAddr(this), n);
  POOL_ASSERT_RC(n >= 0, "n >= 0", n, objSize);
  if (n == 0)
    return E_OK;
  Errno err = spMutex.kAcquire();
  if (err != E_OK)
    return err;
  if (int64_t(inUse) + n > limit)
  {
    nFailLimit++;
    int used = inUse;
    spMutex.release();
    poolTrace(1, TRC_SP_LIMIT, trcAddr(this), n, used, limit);
    return E_NOMEM;
  }
  int i = 0;
  for (;;)
  {
    if (!spFreeHeadP.isNull())
    {
      void *objP = spFreeHeadP.get();
      spFreeHeadP.setStored(*linkOf(objP));
      pa[i] = objP;
      nAllocs++;
      inUse++;
      if (sharedWithKernel)
        checkInSegment(objP);
      if (++i == n)
        break;
    }
    // Returns at once while free objects remain and nobody is adding a
    // chunk; without the mutex on error.
    err = newChunk();
    if (err != E_OK)
      break;
    // Others may have allocated while the mutex was given up.
    if (int64_t(inUse) + (n - i) > limit)
    {
      nFailLimit++;
      spMutex.release();
      err = E_NOMEM;
      break;
    }
  }
  if (err != E_OK)
  {
    // All or none: what was taken goes back.
    if (i > 0)
      spFreeM(i, pa);
    return err;
  }
  spMutex.release();
  poolTrace(12, TRC_SP_ALLOC_DONE, n, objSize, pa[0].stored());
  return E_OK;
}

void MemorySubpool::spFreeM(int n, voidSXPtr *pa)
{
  poolTrace(2, TRC_SP_FREE, trcAddr(this), n);
  if (spMutex.kAcquire() != E_OK)
    return;
  for (int i = 0; i < n; i++)
  {
    if (pa[i].isNull())
      continue;
    void *objP = pa[i].get();
    if (sharedWithKernel)
      checkInSegment(objP);
    *linkOf(objP) = spFreeHeadP.stored();
    spFreeHeadP = objP;
    inUse--;
    nFrees++;
    pa[i] = nullptr;
  }
  spMutex.release();
}

Errno MemorySubpool::newChunk()
{
  while (expandInProgress)
  {
    Errno err = spCond.kWait(kReasonSubpoolExpansion, "wait for subpool expansion to complete");
    if (err != E_OK)
    {
      // A wait that fails for the daemon's death has given the mutex up.
      if (err != E_DAEMON_DEATH)
        spMutex.release();
      return err;
    }
  }
  if (!spFreeHeadP.isNull())
    return E_OK;

  expandInProgress = 1;
  int nObjs = spChunkSize;
  int size = objSize;
  spMutex.release();

  Errno err = E_OK;
  char *chunkP = static_cast<char *>(parentPoolP->shAllocTagged(
    nObjs * size, mdPermanent, static_cast<MallocUse>(mallocUse), &err, nameP));
  poolTrace(3, TRC_SP_CHUNK, trcAddr(this), trcAddr(chunkP), nObjs, err);
  if (chunkP == nullptr)
  {
    if (err == E_DAEMON_DEATH)
      return err;
    Errno e = spMutex.kAcquire();
    if (e != E_OK)
    {
      POOL_ASSERT_RC(e == E_DAEMON_DEATH, "e == E_DAEMON_DEATH", e, 0);
      return E_DAEMON_DEATH;
    }
    nFailMem++;
    expandInProgress = 0;
    spCond.broadcast(E_OK);
    spMutex.release();
    return err != E_OK ? err : E_NOMEM;
  }

  // Link the new objects in address order before the mutex is taken again.
  for (int k = 0; k + 1 < nObjs; k++)
    *linkOf(chunkP + k * size) = sxForm(chunkP + (k + 1) * size);

  Errno e = spMutex.kAcquire();
  if (e != E_OK)
    return e;
  *linkOf(chunkP + (nObjs - 1) * size) = spFreeHeadP.stored();
  spFreeHeadP = chunkP;
  expandInProgress = 0;
  total += nObjs;
  spCond.broadcast(E_OK);
  return E_OK;
}

#ifndef KOVA_KERNEL

void MemorySubpool::spInit(int size, const char *name, MemoryPool *parentP, MallocUse use)
{
  poolTrace(3, TRC_SP_INIT, trcAddr(this), size, size > 0 ? SP_CHUNK_BYTES / size : 0);
  new (&spMutex) ThMutex(kMutexSubpool);
  spFreeHeadP = nullptr;
  limit = SP_UNLIMITED;
  inUse = 0;
  nAllocs = 0;
  nFrees = 0;
  total = 0;
  POOL_ASSERT_RC((size % sizeof(int)) == 0, "(objSize % sizeof(int)) == 0", size, 0);
  // Larger objects would give chunks of no objects.
  POOL_ASSERT_RC(size > 0 && size <= SP_CHUNK_BYTES, "objSize > 0 && objSize <= 4096", size, 0);
  objSize = size;
  nameP = sxForm(name);
  // The parents are the pools of the segment's root record.
  char *rootP = SharedSegmentBase;
  char *pp = reinterpret_cast<char *>(parentP);
  POOL_ASSERT_RC(rootP != nullptr && pp >= rootP && pp + sizeof(MemoryPool) <= rootP + sizeof(SharedSeg),
                 "parentPoolP lies in the shared segment", trcAddr(parentP), trcAddr(rootP));
  parentPoolP = parentP;
  mallocUse = use;
  expandInProgress = 0;
  spChunkSize = SP_CHUNK_BYTES / size;
  new (&spCond) ThCond(&spMutex, kCondSubpool);
  sharedWithKernel = parentP->sharedWithKernel;
}

void MemorySubpool::spSetLimit(int newLimit)
{
  limit = newLimit <= 0 ? SP_UNLIMITED : newLimit;
}

void *MemorySubpool::spAlloc()
{
  voidSXPtr p;
  p = nullptr;
  if (spAllocE(&p) != E_OK)
    return nullptr;
  return p.get();
}

void MemorySubpool::spFree(void *objP)
{
  voidSXPtr p;
  p = objP;
  spFreeM(1, &p);
}

const char *MemorySubpool::getName() const
{
  return static_cast<const char *>(sxPtr(nameP));
}

void MemorySubpool::spDump()
{
  dprintf("\nMemory subpool '%s' at 0x%lX\n", nameP != 0 ? getName() : "",
          reinterpret_cast<unsigned long>(this));
  dprintf("  objSize %d spChunkSize %d expandInProgress %d\n", objSize, spChunkSize,
          expandInProgress);
  dprintf("  inUse %d free %d total %d limit %d\n", inUse, total - inUse, total, limit);
  dprintf("  nAllocs %d nFrees %d nFailLimit %d nFailMem %d\n", nAllocs, nFrees, nFailLimit,
          nFailMem);
  dprintf("  spFreeHeadP 0x%lX (0x%lX)\n", reinterpret_cast<unsigned long>(spFreeHeadP.get()),
          static_cast<unsigned long>(spFreeHeadP.stored()));
}

#endif
