// The pager pool of memory-mapped files: the queue of page buffers the
// layer hands over asynchronously, the pagers that serve it, and their
// control (pager commands, statistics).
#ifndef QX_KERNEXT_KXPAGER_H
#define QX_KERNEXT_KXPAGER_H

#include "qx/classes/basic/Errno.h"

class kovaNode_t;
struct BRIXVInfo;

// The pool was started (pager command 0) and not stopped.
bool mmPoolStarted();
// Cancels the queued buffers of the node (of the open only, when one is
// given) and purges the pagers working on it, waiting until they gave it
// up.
Errno pagerCancelAndPurge(kovaNode_t *nodeP, BRIXVInfo *vinfoP);

#endif
