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

#endif
