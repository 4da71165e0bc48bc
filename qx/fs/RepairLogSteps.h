// The share of a file system repair that puts the recovery logs right:
// this node's log moved off disks that may no longer hold it, then, for
// the repairs that change where metadata may lie, the logs of every other
// mounting node (and with the start of recovering disks the logs no node
// uses).  Runs on the manager, under the command's use of the stripe
// group, with no manager lock held.
#ifndef QX_FS_REPAIRLOGSTEPS_H
#define QX_FS_REPAIRLOGSTEPS_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The repair flags that have every mounting node migrate its log.
const int RepairMigratesAllLogs = 0x0001 | 0x0002 | 0x0004 | 0x0080;
// The flag of a repair that only reports (not handed to the other nodes).
const int RepairAttention = 0x0040;

// 0, or the error after "Error migrating log." and its text on the tool's
// connection fd: 666 when this node's own log could not be moved (the
// file system is then panicked here), 50 when the tool went away.
[[nodiscard]] Errno repairLogs(StripeGroup *sgP, int repairFlags, int fd);

#endif
