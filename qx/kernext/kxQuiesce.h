// Operation quiesce: the daemon stops new kernel file operations on one
// file system, waits until those inside have parked at the gate, and lets
// them go again.
#ifndef QX_KERNEXT_KXQUIESCE_H
#define QX_KERNEXT_KXQUIESCE_H

#include "qx/cxi/cxi.h"

// Both used under SegmentLock.  Kernel operations park on the first at the
// quiesce gate; the quiesce command waits on the second until every
// operation inside the file system has parked.
extern cxiWaitEvent_t quiesceSGThreadsCond;
extern cxiWaitEvent_t quiesceSGCommandCond;

void kxQuiesceInit();
// Wakes every parked operation; those that find the daemon gone end with
// the daemon-death error.
void kxQuiesceCleanup();

struct StripeGroup;
// No mount of the module reaches the stripe group any more (the daemon
// cleared their mount information): a quiesce of it ends and operations
// parked at its gate go on.
void kxQuiesceEndAtUnmount(StripeGroup *sgP);

#endif
