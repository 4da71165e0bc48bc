// What the online check's allocation reporting (AllocMsgQueues.h) asks of
// the layers above the allocation set: the file system's fake sync (wait
// for every open file's flush in progress, then flush the deallocation
// queues), its sync when a check's pass begins, its report of the allocations its cached files hold in memory
// only, and the checking node's recorder of an allocation.  The daemon
// puts them in at start; until then the fake sync and the report answer
// "not supported" and the recorder 231 (no check runs here).
#ifndef QX_FS_ALLOC_ONLINEALLOCCALLS_H
#define QX_FS_ALLOC_ONLINEALLOCCALLS_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/alloc/SGAllocMap.h"

class StripeGroup;

// The recorder's answer when this node runs no check of the file system.
inline constexpr Errno E_NO_ONLINE_CHECK = 231;

struct OnlineAllocCalls
{
  Errno (*fakeSync)(StripeGroup *sgP);
  Errno (*recordIncoreAllocations)(StripeGroup *sgP);
  // A sync of the file system here, so that the check reads on disk what
  // this node's cached files and metadata hold (the file system open).
  Errno (*syncForCheck)(StripeGroup *sgP);
  // An allocation reported by node `from`: disk number, region, first
  // subblock and count in this node's allocation map.
  Errno (*recorder)(NodeAddr from, StripeGroup *sgP, int diskNum, RegionId regNo, int subblock, int nSubblocks);
};

extern OnlineAllocCalls onlineAllocCalls;
// Puts the defaults back.
void resetOnlineAllocCalls();

#endif
