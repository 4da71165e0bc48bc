// STAND-IN for what the allocation manager asks of the file system manager,
// until the file system manager's skeleton exists:
//
// - `SGMgrData::sgm_op_start` / `sgm_op_end` (the file system manager's
//   operation gate): levels 6 (allocation work) and 7 (owner reports) are
//   admitted and counted, as nothing closes the gate yet; any other level
//   answers "not supported".
// - `SGMgrData::sgm_rpc_mh_check` (a caller against the file system
//   manager's membership): no membership is kept yet, every sender is
//   admitted.
// - `StripeGroup::getAllMountDests` (the nodes that mount the file
//   system): the mount lists live with the file system manager; until then
//   the file system manager node, which runs the allocation manager and
//   mounts the file system, is listed alone (test builds can list others).
#ifndef QX_FS_ALLOC_ALLOCMGRSTANDIN_H
#define QX_FS_ALLOC_ALLOCMGRSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/NodeIncarnation.h"
#include "qx/fs/alloc/AllocSummaryFile.h"

class StripeGroup;
class AllocManager;

// The calls that passed the gate, by level (6 and 7), and those still in.
struct FsMgrGateStandInRecord
{
  int32_t started[8];
  int32_t inside[8];
};
extern FsMgrGateStandInRecord fsMgrGateStandInRecord;

[[nodiscard]] Errno sgm_op_start(StripeGroup *sgP, int level);
void sgm_op_end(StripeGroup *sgP, int level);
[[nodiscard]] Errno sgm_rpc_mh_check(StripeGroup *sgP, NodeIncarnation sender);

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
