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
// Where the mounting nodes come from other than the manager's list (null:
// the manager's list): true when it answered, its result in *errP.  The
// allocation manager's tests without an appointed file system manager
// list the nodes through it.
using MountDestsSource = bool (*)(StripeGroup *sgP, NodeAddr *destsP, int maxDests, int *countP, Errno *errP);
extern MountDestsSource mountDestsSourceP;

#endif
