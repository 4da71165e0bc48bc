// STAND-IN for the map set's service of an allocation shipped from another
// node (`SGAllocSet::allocRemote`), which the allocation client's handler
// asks for before it exists: it records its call and answers "not
// supported" (ENOSYS); nothing is allocated.  Test builds also record the
// set's flushes of listed pools and can script their answer.
#ifndef QX_FS_ALLOC_ALLOCRECOVERYSTANDIN_H
#define QX_FS_ALLOC_ALLOCRECOVERYSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/alloc/allocMrpc.h"

class DiskAddr96;
class SGAllocSet;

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
