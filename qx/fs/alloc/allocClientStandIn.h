// STAND-IN for the two senders of a pool map to other nodes: the
// alloc-block message that ships an allocation to the node serving a
// cursor (sendAllocRequest) and the relay of queued frees to a region's
// owner (sendDeallocRequest).  Each records its call here and answers "not
// supported" (ENOSYS) without doing anything: no space is handed out, no
// message is sent.  The relay answers "not taken" (1), so the frees stay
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
  NodeAddr shipTarget;
#ifdef KOVA_TEST_HOOKS
  // Test builds script the answers: a ship answers shipAnswer once when
  // it is set, else E_AGAIN shipAgain times before "not supported"; the
  // relay answers relayAnswer.
  int shipAgain = 0;
  Errno shipAnswer = E_OK;
  // What the relay answers: 0 taken, 1 not taken, 12 not sent for want of
  // memory here, other: owner failed.
  Errno relayAnswer = 1;
#endif
};

// Read and reset by the tests; the calls above write it.
extern AllocClientStandInRecord allocClientStandInRecord;

#endif
