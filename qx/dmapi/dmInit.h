// DMAPI start-up on a node: the identifiers' counters, the node number,
// the five timers, the node's DMAPI words of the shared segment and, when
// DMAPI is enabled, the message service.
#ifndef QX_DMAPI_DMINIT_H
#define QX_DMAPI_DMINIT_H

#include "qx/classes/basic/Errno.h"

// Called once by the daemon's start-up after the cluster configuration and
// the file system layer; its failure ends the start-up.
[[nodiscard]] Errno dmInitDmapi();

#endif
