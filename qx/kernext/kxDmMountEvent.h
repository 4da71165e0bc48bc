// The DMAPI mount event the module raises when a file system with DMAPI
// enabled is mounted: each session that holds the mount disposition is
// asked in turn, through an event box, until one lets the mount go on or
// refuses it; the mount's thread waits for each answer as long as it
// takes.
#ifndef QX_KERNEXT_KXDMMOUNTEVENT_H
#define QX_KERNEXT_KXDMMOUNTEVENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class kovaNode_t;
struct kovaVfsData_t;
struct dmSessionLocator;

// Results of the mount event besides 0 and the errors of the box
// exchange (host errno 5 each).
const Errno E_DM_ABORT = 251;          // an application answered ABORT
const Errno E_DM_FAILED = 684;         // a session's event failed for good
const Errno E_DM_POST_FAILED = 685;    // the event could not be posted
const Errno E_DM_NO_MOUNT_DISP = 691;  // no session holds the mount disposition

// The mount event of the operation's stripe group, mounted as `vfsP` with
// the root directory `rootP`.  `flags` is 0.
[[nodiscard]] Errno dmGenerateMountEvent(KernelOperation *kopP, uint32_t flags, kovaVfsData_t *vfsP,
                                         kovaNode_t *rootP);

// The sessions that hold the mount disposition, asked of the daemon: an
// array of the segment's ephemeral pool, which the caller frees, and its
// count; neither when the daemon answers an error.
[[nodiscard]] Errno dmGetMountDispositions(KernelOperation *kopP, dmSessionLocator **locsPP, uint32_t *nP);

// One more posting of an event already posted (the mount and user events;
// the dump's "Total event retries").
void dmKxCountEventRetry();

#endif
