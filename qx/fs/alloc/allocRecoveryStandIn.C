// STAND-IN: see allocRecoveryStandIn.h.
#include "qx/fs/alloc/allocRecoveryStandIn.h"

#include <errno.h>

#include "qx/fs/alloc/AllocClientHandler.h"
#include "qx/fs/alloc/SGAllocMap.h"

AllocRecoveryStandInRecord allocRecoveryStandInRecord;

namespace {

Errno notSupported() { return KovaErrno(ENOSYS); }

AllocRecoveryStandInRecord &rec = allocRecoveryStandInRecord;

bool scripted()
{
#ifdef KOVA_TEST_HOOKS
  return rec.scripted;
#else
  return false;
#endif
}

}  // namespace

void resetAllocRecoveryStandIn()
{
  for (int i = 0; i < 8; i++)
  {
    rec.phase1Calls[i] = 0;
    rec.phase2Calls[i] = 0;
  }
  rec.phase1Mgr = NodeAddr();
  rec.phase1Change = 0;
  rec.phase2FreeSpace = 0;
  rec.reduceCalls = rec.revokeCalls = rec.flushCalls = rec.allocRemoteCalls = 0;
  rec.reducePool = rec.revokePool = -1;
  rec.revokeRegion = NoRegion;
  rec.revokeIncarnation = 0;
  rec.flushOptions = 0;
  rec.flushNPools = 0;
#ifdef KOVA_TEST_HOOKS
  rec.scripted = false;
  for (Errno &e : rec.phase1Answer)
    e = E_OK;
  rec.reduceAnswer = rec.revokeAnswer = rec.flushAnswer = E_OK;
  rec.reduceStatus = {};
#endif
}

Errno SGAllocMap_phase1Recovery(SGAllocMap *mapP, NodeAddr mgr, int change)
{
  int i = mapP->poolIndex() & 7;
  rec.phase1Calls[i]++;
  rec.phase1Mgr = mgr;
  rec.phase1Change = change;
#ifdef KOVA_TEST_HOOKS
  if (scripted())
    return rec.phase1Answer[i];
#endif
  return notSupported();
}

void SGAllocMap_phase2Recovery(SGAllocMap *mapP, NodeAddr, const AMTime &, unsigned freeSpaceRecovery)
{
  rec.phase2FreeSpace = freeSpaceRecovery;
  rec.phase2Calls[mapP->poolIndex() & 7]++;
}

Errno SGAllocMap_reduceRegions(SGAllocMap *mapP, const AMTime &, const allocMStatus &, allocCStatus *cStatusP)
{
  rec.reduceCalls++;
  rec.reducePool = mapP->poolId;
#ifdef KOVA_TEST_HOOKS
  if (scripted())
  {
    *cStatusP = rec.reduceStatus;
    return rec.reduceAnswer;
  }
#endif
  (void)cStatusP;
  return notSupported();
}

Errno SGAllocMap_revokeOwnership(SGAllocMap *mapP, const AMTime &, int mgrIncarnation, RegionId regNo)
{
  rec.revokeCalls++;
  rec.revokePool = mapP->poolId;
  rec.revokeRegion = regNo;
  rec.revokeIncarnation = mgrIncarnation;
#ifdef KOVA_TEST_HOOKS
  if (scripted())
    return rec.revokeAnswer;
#endif
  return notSupported();
}

Errno SGAllocSet_flushDeallocQueue(SGAllocSet *, const SGPoolIdList &pools, int options)
{
  rec.flushCalls++;
  rec.flushOptions = options;
  rec.flushNPools = pools.nPools;
  for (int i = 0; i < pools.nPools && i < SGPoolIdList::MaxPools; i++)
    rec.flushPools[i] = pools.poolIdsP[i];
#ifdef KOVA_TEST_HOOKS
  if (scripted())
    return rec.flushAnswer;
#endif
  return notSupported();
}

Errno SGAllocSet_allocRemote(SGAllocSet *, const allocMsgAllocBlock &, const AMTime &, DiskAddr96 *)
{
  rec.allocRemoteCalls++;
  return notSupported();
}
