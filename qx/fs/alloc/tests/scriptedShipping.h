// Tests that play the nodes a pool map ships to without node messaging:
// the alloc-block request and the relay of queued frees are answered
// through their senders (SGAllocMap.h) and recorded here.  A ship answers
// shipAnswer once when it is set, else E_AGAIN shipAgain times before "not
// supported" (ENOSYS); the relay answers relayAnswer (0 taken, 1 not
// taken, 12 not sent for want of memory here, anything else: the owner
// failed).
#ifndef QX_FS_ALLOC_TESTS_SCRIPTEDSHIPPING_H
#define QX_FS_ALLOC_TESTS_SCRIPTEDSHIPPING_H

#include "qx/fs/alloc/allocM.h"

struct ScriptedShippingRecord
{
  // The calls, with the arguments of the last of each that matter.
  int shipCalls = 0;
  NodeAddr shipTarget;
  int relayCalls = 0;
  RegionId relayRegion = NoRegion;
  NodeAddr relayOwner;
  int relaySubblocks = 0;

  int shipAgain = 0;
  Errno shipAnswer = E_OK;
  Errno relayAnswer = 1;
};

extern ScriptedShippingRecord scriptedShippingRecord;
// Clears the record and puts the hooks in place.
void resetScriptedShipping();
// Takes the hooks away: the requests go to the other nodes.
void unhookScriptedShipping();

#endif
