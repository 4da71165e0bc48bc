// What the module's copy of the heap pools asks of the module: the
// daemon's growth of a pool (only the daemon adds regions to a pool, so a
// module allocation that finds no room asks it and then tries again), and
// the reclaim the pools ask for when they run low in a multi-node cluster.
#ifndef QX_KERNEXT_BASE_KPOOLGROWTH_H
#define QX_KERNEXT_BASE_KPOOLGROWTH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// Asks the daemon to make room for `size` bytes of the given duration in a
// heap pool (mailbox message 108): 0 when it did, otherwise the error.
[[nodiscard]] Errno kPVXMalloc(int size, int duration);

// Whether this node runs in a cluster of several nodes.
extern int32_t multiNode;
// The token manager's reclaim: the module only records it in the trace.
void ReclaimIfNeeded(int level, int client);

#endif
