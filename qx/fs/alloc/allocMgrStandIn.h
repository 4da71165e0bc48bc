// STAND-IN for what the allocation manager asks of the file system manager,
// until the manager keeps its mount list:
//
// - `StripeGroup::getAllMountDests` (the nodes that mount the file
//   system): the mount lists live with the file system manager, which no
//   mount fills yet; until then the file system manager node, which runs
//   the allocation manager and mounts the file system, is listed alone
//   (test builds can list others).
#ifndef QX_FS_ALLOC_ALLOCMGRSTANDIN_H
#define QX_FS_ALLOC_ALLOCMGRSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/alloc/AllocSummaryFile.h"

class StripeGroup;

// Fills up to maxDests addresses and *countP; called without the manager
// mutex.
[[nodiscard]] Errno getAllMountDests(StripeGroup *sgP, NodeAddr *destsP, int maxDests, int *countP);
#ifdef KOVA_TEST_HOOKS
// Tests list the mounting nodes: a count of -1 keeps the stand-in's list.
struct MountDestsTestList
{
  int32_t count = -1;
  NodeAddr dests[16];
};
extern MountDestsTestList mountDestsTestList;
#endif

#endif
