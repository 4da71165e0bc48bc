// The nodes that mount a file system, as the allocation manager asks for
// them (`StripeGroup::getAllMountDests`): the file system manager's mount
// list, this node included.  The allocation manager runs on the file
// system manager's node, whose list holds every mounting node once the
// manager's recovery has put itself on it.
#ifndef QX_FS_ALLOC_ALLOCMOUNTDESTS_H
#define QX_FS_ALLOC_ALLOCMOUNTDESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/alloc/AllocSummaryFile.h"

class StripeGroup;

// Fills up to maxDests addresses and *countP (0 first); called without
// the manager mutex.  231 when this node does not manage the file system
// (no manager data, or not in the manager role); 12 when the list does
// not fit in maxDests.
[[nodiscard]] Errno getAllMountDests(StripeGroup *sgP, NodeAddr *destsP, int maxDests, int *countP);
#ifdef KOVA_TEST_HOOKS
// Tests of the allocation manager without an appointed file system manager
// list the mounting nodes: a count of -1 asks the manager's list.
struct MountDestsTestList
{
  int32_t count = -1;
  NodeAddr dests[16];
};
extern MountDestsTestList mountDestsTestList;
#endif

#endif
