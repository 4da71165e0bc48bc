// STAND-IN for the paths of a pool map that come with the allocation
// client: shipping an allocation to another node (allocShip), relaying
// queued frees to a region's owner (sendDeallocRequest) and forgetting a
// failed owner's regions (deallocNodeFailure), and a region's last report
// when it is given back (sendUpdateForDelete).  Each records its call here
// and answers "not supported" (ENOSYS) without doing anything: no space is
// handed out, no message is sent.  The relay answers "not taken" (1), so the frees stay
// queued and nothing is lost.
#ifndef QX_FS_ALLOC_ALLOCCLIENTSTANDIN_H
#define QX_FS_ALLOC_ALLOCCLIENTSTANDIN_H

#include <stdint.h>

#include "qx/fs/alloc/allocM.h"

struct AllocClientStandInRecord
{
  // The last call of each, with the arguments that matter.
  int shipCalls = 0;
  int relayCalls = 0;
  RegionId relayRegion = NoRegion;
  NodeAddr relayOwner;
  int relaySubblocks = 0;
  int nodeFailureCalls = 0;
  NodeAddr failedNode;
  int giveBackCalls = 0;
  RegionId givenBack = NoRegion;
  uint32_t givenBackStatus = 0;  // its status word
#ifdef KOVA_TEST_HOOKS
  // Test builds script the answers: shipping answers E_AGAIN shipAgain
  // times before "not supported"; the relay answers relayAnswer.
  int shipAgain = 0;
  // What the relay answers: 0 taken, 1 not taken, other: owner failed.
  Errno relayAnswer = 1;
#endif
};

// Read and reset by the tests; the calls above write it.
extern AllocClientStandInRecord allocClientStandInRecord;

#endif
