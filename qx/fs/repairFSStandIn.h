// STAND-IN for `PVXRepairFS`, the repair of a whole file system (its
// metadata files, then every user file over the chosen nodes) that the
// change-disk start and the restripe command run: only its log steps are
// built (RepairLogSteps.h); the rest is not, so after them it says so on
// the command connection, answers "not supported" and repairs nothing else.
#ifndef QX_FS_REPAIRFSSTANDIN_H
#define QX_FS_REPAIRFSSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class SGPoolIdList;
class StripeGroup;

// Repairs the pools of `pools` (the single id -2: all) with the repair
// flags, handing `pools2` (the pools whose last disks go) to every file's
// repair; output to the command connection; the nodes take part in the
// scan of user files.  Callers judge the result with IsSevereRepairError.
[[nodiscard]] Errno PVXRepairFS(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2,
                                int repairFlags, int fd, const NodeAddr *nodes, int nNodes);

#ifdef KOVA_TEST_HOOKS
// Test builds: the answer in place of the stand-in's; -1: "not supported".
// The debug command's "test repairfs <errno>" sets it in a daemon.
extern int repairFSTestAnswer;
// The flags of the last call (-1: none yet).
extern int repairFSTestLastFlags;
// A test's repair, in place of both (null: none).
extern Errno (*repairFSTestHookP)(StripeGroup *sgP, int repairFlags);
#endif

#endif
