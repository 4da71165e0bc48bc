// STAND-IN for what the allocation client's handler asks of the map set
// before those parts exist: the set's flush of the deallocation queues of
// listed pools (`SGAllocSet::flushDeallocQueue`) and its service of an
// allocation shipped from another node (`SGAllocSet::allocRemote`).  Each
// records its call and answers "not supported" (ENOSYS): nothing is
// flushed or allocated.  Test builds can script the flush's answer.
#ifndef QX_FS_ALLOC_ALLOCRECOVERYSTANDIN_H
#define QX_FS_ALLOC_ALLOCRECOVERYSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/alloc/allocMrpc.h"

class DiskAddr96;
class SGAllocSet;

// `SGAllocSet::flushDeallocQueue` (pools, options).
[[nodiscard]] Errno SGAllocSet_flushDeallocQueue(SGAllocSet *setP, const SGPoolIdList &pools, int options);
// `SGAllocSet::allocRemote` with the shipped request as it came (host
// order), and its sender's time.
[[nodiscard]] Errno SGAllocSet_allocRemote(SGAllocSet *setP, const allocMsgAllocBlock &req, const AMTime &msgTime,
                                           DiskAddr96 *daP);

struct AllocRecoveryStandInRecord
{
  int flushCalls = 0;
  int flushOptions = 0;
  int flushNPools = 0;
  SGPoolId flushPools[SGPoolIdList::MaxPools] = {};
  int allocRemoteCalls = 0;
#ifdef KOVA_TEST_HOOKS
  // Test builds script the answers once `scripted` is set.
  bool scripted = false;
  Errno flushAnswer = E_OK;
#endif
};

extern AllocRecoveryStandInRecord allocRecoveryStandInRecord;
// Clears the record (the tests, between cases).
void resetAllocRecoveryStandIn();

#endif
