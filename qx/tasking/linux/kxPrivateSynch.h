// The slow paths of daemon-private mutexes and condition variables.
//
// Objects in daemon memory take the same slow-path commands as those in
// the shared segment (acquire 16, release 17, wait 2, signal or broadcast
// 4), but the host cannot touch daemon memory atomically, so the kernel-call
// library serves them here, in the calling thread, with the kernel's own
// protocol over daemon-local sleep state: 64 buckets by object address,
// each a futex lock with a pool of 16-byte futex wait events; the first
// sleeper of an object allocates its event word and the last one frees it;
// when no event can be allocated an overflow event serves everyone and is
// always broadcast.  Every sleep is interruptible by a signal (result 4),
// as the kernel's sleeps of daemon threads are.  No call reaches the host.
//
// Arguments are daemon addresses (below 4 GB) of the objects; results are
// those of the commands: 0, 4, a broadcaster's Errno, or 22 for an address
// that names no object.
#ifndef QX_TASKING_LINUX_KXPRIVATESYNCH_H
#define QX_TASKING_LINUX_KXPRIVATESYNCH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

int kxPrivateAcquireMutex(uint32_t mutexA, unsigned long owner);
int kxPrivateReleaseMutex(uint32_t mutexA);
int kxPrivateWaitCondvar(uint32_t condA);
int kxPrivateSignalOrBroadcastCondvar(uint32_t condA, int all, Errno err);

// Test hook: no event word can be allocated (the overflow event serves).
void kxPrivateSynchFailAllocs(bool fail);

#endif
