// The dump of a whole pool map and of one of its segments read from the
// allocation-map file (SGAllocMap.h).  The dumps try the mutexes; while
// another thread holds one they print the figures but not what it guards.
#include <new>
#include <utility>

#include "qx/classes/basic/Bitmap.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The region numbers of a list, 16 to a line.
template <typename Next>
void printRegionNumbers(const RegionList &l, Next next)
{
  int n = 0;
  for (const AllocRegion *r = l.headP; r != nullptr; r = next(r))
  {
    dprintf(n % 16 == 0 ? "    %u" : " %u", r->regNo);
    if (++n % 16 == 0)
      dprintf("\n");
  }
  if (n % 16 != 0)
    dprintf("\n");
}

template <typename Next>
void printList(const char *label, const RegionList &l, Next next, bool full, int level)
{
  dprintf("  %s: nRegions %d changeCount %d\n", label, l.nRegions, l.changeCount);
  printRegionNumbers(l, next);
  if (full && level > 0)
    for (const AllocRegion *r = l.headP; r != nullptr; r = next(r))
      r->display(level);
}

unsigned long addr(const void *p) { return reinterpret_cast<unsigned long>(p); }

}  // namespace

void SGAllocMap::dump(int level)
{
  bool tookAlloc = allocMutex.tryAcquire();
  bool tookDealloc = deallocMutex.tryAcquire();
  const StripeGroupDesc &desc = sgP->sgDesc;
  int idx = poolIndex();
  int32_t validSegs = 0;
  if (desc.curFmtVersion <= 900)
    validSegs = idx == 0 ? desc.nSegmentsPerRegion : 0;
  else if (desc.poolDataP != nullptr && idx < desc.maxSGPoolItems && desc.poolDataP[idx].poolId == poolId)
    validSegs = desc.poolDataP[idx].nSegmentsPerRegion;

  dprintf("\nSpace allocation dump for stripe group %s poolId %d '%s':\n", sgP->getName(), poolId, poolName());
  dprintf("  nDisks %d, nRegions %d, nSegments %d (%d valid), bytesPerAllocSegment %d\n", nDisksMap, nRegions,
          nSegments, validSegs, bytesPerAllocSegment);
  int64_t total = 0;
  for (int i = 0; i < nDisksMap && i < nDiskSubblocks; i++)
    if (const SGDiskData *dP = diskData(i); dP != nullptr && diskInPool(dP))
      total += diskSubblocks[i];
  int64_t blocks = subblocksPerFullBlock > 0 ? total / subblocksPerFullBlock : 0;
  double mb = subblocksPerFullBlock > 0
                ? static_cast<double>(total) * desc.fullBlockSize / subblocksPerFullBlock / (1024.0 * 1024.0)
                : 0.0;
  dprintf("  total disk space: %lld subblocks (%lld blocks, %.2f MB)\n", static_cast<long long>(total),
          static_cast<long long>(blocks), mb);
  for (int i = 0; i < nDisksMap && i < nDiskSubblocks; i++)
  {
    const SGDiskData *dP = diskData(i);
    if (dP == nullptr || !diskInPool(dP))
      continue;
    dprintf("  disk %2d: subblocks %lld, alloc bits %d, segment %d, offset %d, bytes %d\n", i,
            static_cast<long long>(diskSubblocks[i]), static_cast<int>(dP->allocBitsPerRegion),
            static_cast<int>(dP->allocSegNum), static_cast<int>(dP->allocSegOffset), dP->allocRegionLen);
  }
  dprintf("  poolFreeSpace: max %lld data %lld meta %lld dataFrag %lld metaFrag %lld\n",
          static_cast<long long>(allocFreeSpace.maxSubblocks), static_cast<long long>(allocFreeSpace.dataSubblocks),
          static_cast<long long>(allocFreeSpace.metaSubblocks),
          static_cast<long long>(allocFreeSpace.dataFragSubblocks),
          static_cast<long long>(allocFreeSpace.metaFragSubblocks));
  dprintf("  allocMgr recoveryRunning %d regionCount %d freeSpace %d requested %d\n", 0,
          ownedRegions.nRegions + remoteRegions.nRegions, freeSpaceRecoveryRunning, regionsToRelinquish);
  dprintf("  acquireRegions started %lld completed %lld delWait %d\n", static_cast<long long>(acquireRegionsStarted),
          static_cast<long long>(acquireRegionsCompleted), delWait);
  dprintf("  nData %d nMeta %d\n", nData, nMeta);
  dprintf("  amStatus: maxRegs %d freeRegs %d availRegs %d activeRegs %d maxClients %d activeClients %d "
          "shipClients %d\n",
          amStatus.maxRegs, amStatus.freeRegs, amStatus.availRegs, amStatus.activeRegs, amStatus.maxClients,
          amStatus.activeClients, amStatus.shipClients);
  char node[64];
  dprintf("  checkRtnP 0x%lX checkNode %s checkLowRegNo %u checkHighRegNo %u\n", addr(reinterpret_cast<void *>(checkRtnP)),
          checkNode.tostring(node), checkLowRegNo, checkHighRegNo);
  dprintf("  llFileP 0x%lX lfP 0x%lX isMapBeingDestroyed %d\n", addr(allocFileP), addr(lfP), isMapBeingDestroyed);
  if (sgCacheP != nullptr)
    sgCacheP->display(level);
  else
    dprintf("  sgCacheP is NULL\n");
  // The cursors, the region lists and the regions they point to change
  // and are freed under allocMutex: while another thread holds it only the
  // figures are read.
  if (tookAlloc)
    displayCursors();
  else
    dprintf("  allocMutex busy: cursors and region lists not shown\n");
  bool valid = isAllocDataValid();
  dprintf("  allocData %s (alloc version %d %s sg version %d)\n", valid ? "valid" : "invalid", allocDataVersion,
          valid ? "==" : "!=", currentDataVersion());
  allocFreeSpace.display();
  if (!tookAlloc)
  {
    dprintf("  flushHelpersRunning %d max %d\n", flushHelpersRunning, maxFlushHelpers);
    if (tookDealloc)
      deallocMutex.release();
    return;
  }
  for (int i = 0; i < nRegionsForAlloc; i++)
  {
    dprintf("  allocRegions[%d]: regNo %u\n", i, allocRegions[i] != nullptr ? allocRegions[i]->regNo : NoRegion);
    allocFreeSpaceP[i]->display();
  }
  for (const auto &[label, bP] : {std::pair{"dataReplicaDisks", dataReplicaDisksP.get()},
                                  std::pair{"metaReplicaDisks", metaReplicaDisksP.get()}})
  {
    if (bP == nullptr)
    {
      dprintf("  %s: NULL\n", label);
      continue;
    }
    dprintf("  %s: size %d set:", label, bP->size);
    for (int i = 0; i < bP->size; i++)
      if (bP->testBit(i))
        dprintf(" %d", i);
    dprintf("\n");
  }

  dprintf("  allocRegions: nRegions %d max %d full %d changing %d changeCount %d\n", nRegionsForAlloc,
          maxRegionsForAlloc, allocListFullCount, allocListChanging, allocListChangeCount);
  for (int i = 0; i < nRegionsForAlloc; i++)
    dprintf(i == 0 ? "    %u" : " %u", allocRegions[i] != nullptr ? allocRegions[i]->regNo : NoRegion);
  if (nRegionsForAlloc > 0)
    dprintf("\n");
  auto nextAlloc = [](const AllocRegion *r) { return r->nextAllocP.get(); };
  auto nextChanged = [](const AllocRegion *r) { return r->nextChangedP.get(); };
  auto nextFree = [](const AllocRegion *r) { return r->nextFreeP.get(); };
  printList("ownedRegions", ownedRegions, nextAlloc, true, level);
  dprintf("    max %d helpersRunning %d reduceStarts %d\n", maxOwnedRegions, ownedRegionHelpersRunning,
          reduceOwnedStarts);
  printList("remoteRegions", remoteRegions, nextAlloc, true, level);
  dprintf("    max %d helpersRunning %d reduceStarts %d\n", maxRemoteRegions, remoteRegionHelpersRunning,
          reduceRemoteStarts);
  printList("changedRegions", changedRegions, nextChanged, false, level);
  printList("deletedRegions", deletedRegions, nextChanged, true, level);
  printList("freeRegions", freeRegions, nextFree, false, level);
  char m1[12], m2[12], m3[12];
  dprintf("    max %d version %d invalid %d rebuilds %lld fgMask %s data %s meta %s\n", maxFreeRegions,
          freeListVersion, freeRegionInvalidCount, static_cast<long long>(freeListRebuilds),
          freeRegionFGMask.printValue(m1, sizeof m1), freeRegionDataFGMask.printValue(m2, sizeof m2),
          freeRegionMetaFGMask.printValue(m3, sizeof m3));
  for (int g = 0; g < 32; g++)
    if (freeRegionFGCount[g] != 0 || freeRegionDataCount[g] != 0 || freeRegionMetaCount[g] != 0)
      dprintf("    fg[%d]: count %d data %d meta %d first %u\n", g, freeRegionFGCount[g], freeRegionDataCount[g],
              freeRegionMetaCount[g], freeRegionFGFirstP[g] != nullptr ? freeRegionFGFirstP[g]->regNo : NoRegion);
  dprintf("  flushHelpersRunning %d max %d\n", flushHelpersRunning, maxFlushHelpers);
  if (tookDealloc)
    deallocMutex.release();
  if (tookAlloc)
    allocMutex.release();
}

void SGAllocMap::dumpSegment(RegionId regNo, int32_t segNo, int level)
{
  Errno err = E_OK;
  if (regNo >= static_cast<RegionId>(nRegions) || segNo < 0 || segNo >= nSegments)
    err = E_INVAL;
  else if (allocFileP == nullptr)
    err = E_LLFILE_NOT_OPEN;  // nothing to read from
  AllocSegment *segP = nullptr;
  if (err == E_OK)
  {
    segP = new (std::nothrow) AllocSegment();
    if (segP == nullptr)
      err = E_NOMEM;
  }
  if (err == E_OK)
  {
    segP->init(this, nullptr, regNo, segNo);
    err = segP->access(AllocRegion::lkXW, 1, 1, nullptr);
    if (err == E_OK)
    {
      segP->dump(level);
      segP->release();
    }
  }
  if (err != E_OK)
    dprintf("Error reading alloc segment poolId %d regNo %d segNo %d err %d\n", poolId, static_cast<int>(regNo), segNo,
            err);
  delete segP;
}
