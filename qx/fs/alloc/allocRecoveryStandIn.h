// STAND-IN for what the allocation client's handler and the recovery after
// a manager change ask of the pool maps and the map set before those parts
// exist: a map's phase 1 and phase 2 of the recovery
// (`SGAllocMap::phase1Recovery`, `SGAllocMap::phase2Recovery`), its answer
// to the manager's reduce request (`SGAllocMap::reduceRegions`) and revoke
// (`SGAllocMap::revokeOwnership`), the set's flush of the deallocation
// queues of listed pools (`SGAllocSet::flushDeallocQueue`), its service of
// and its service of an allocation shipped from another node
// (`SGAllocSet::allocRemote`).  Each records its call and answers "not
// supported" (ENOSYS): nothing is reported to the manager, reduced,
// revoked, flushed or allocated.
// Test builds can script the answers of the map and set operations.
#ifndef QX_FS_ALLOC_ALLOCRECOVERYSTANDIN_H
#define QX_FS_ALLOC_ALLOCRECOVERYSTANDIN_H

#include <stdint.h>

#include <atomic>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/alloc/allocMrpc.h"

class DiskAddr96;
class SGAllocMap;
class SGAllocSet;

// `SGAllocMap::phase1Recovery` (manager, change count).
[[nodiscard]] Errno SGAllocMap_phase1Recovery(SGAllocMap *mapP, NodeAddr mgr, int change);
// `SGAllocMap::phase2Recovery` (manager, manager time, free-space flag).
void SGAllocMap_phase2Recovery(SGAllocMap *mapP, NodeAddr mgr, const AMTime &mgrMsg, unsigned freeSpaceRecovery);
// `SGAllocMap::reduceRegions` (manager time, manager status, out: client
// status).
[[nodiscard]] Errno SGAllocMap_reduceRegions(SGAllocMap *mapP, const AMTime &amTime, const allocMStatus &mStatus,
                                             allocCStatus *cStatusP);
// `SGAllocMap::revokeOwnership` (manager time, manager incarnation,
// region).
[[nodiscard]] Errno SGAllocMap_revokeOwnership(SGAllocMap *mapP, const AMTime &amTime, int mgrIncarnation,
                                               RegionId regNo);
// `SGAllocSet::flushDeallocQueue` (pools, options).
[[nodiscard]] Errno SGAllocSet_flushDeallocQueue(SGAllocSet *setP, const SGPoolIdList &pools, int options);
// `SGAllocSet::allocRemote` with the shipped request as it came (host
// order), and its sender's time.
[[nodiscard]] Errno SGAllocSet_allocRemote(SGAllocSet *setP, const allocMsgAllocBlock &req, const AMTime &msgTime,
                                           DiskAddr96 *daP);

struct AllocRecoveryStandInRecord
{
  // Calls per pool index (phase 2 runs on helper threads).
  std::atomic<int> phase1Calls[8];
  std::atomic<int> phase2Calls[8];
  NodeAddr phase1Mgr;
  int phase1Change = 0;
  unsigned phase2FreeSpace = 0;
  int reduceCalls = 0;
  int reducePool = -1;
  int revokeCalls = 0;
  int revokePool = -1;
  RegionId revokeRegion = NoRegion;
  int revokeIncarnation = 0;
  int flushCalls = 0;
  int flushOptions = 0;
  int flushNPools = 0;
  SGPoolId flushPools[SGPoolIdList::MaxPools] = {};
  int allocRemoteCalls = 0;
#ifdef KOVA_TEST_HOOKS
  // Test builds script the answers once `scripted` is set.
  bool scripted = false;
  Errno phase1Answer[8] = {};
  Errno reduceAnswer = E_OK;
  Errno revokeAnswer = E_OK;
  Errno flushAnswer = E_OK;
  allocCStatus reduceStatus = {};
#endif
};

extern AllocRecoveryStandInRecord allocRecoveryStandInRecord;
// Clears the record (the tests, between cases).
void resetAllocRecoveryStandIn();

#endif
