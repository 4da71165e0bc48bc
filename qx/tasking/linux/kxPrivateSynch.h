// The slow paths of mutexes and condition variables that daemon threads
// serve themselves, in the calling thread, with the kernel's own protocol
// (64 buckets by object address, each a futex lock with a pool of 16-byte
// futex wait events; the first sleeper of an object allocates its event
// word and the last one frees it; when no event can be allocated an
// overflow event serves everyone and is always broadcast).  Every sleep is
// interruptible by a signal (result 4), as the kernel's sleeps of daemon
// threads are.
//
// Daemon-private objects: the host cannot touch daemon memory atomically,
// so their acquire 16, release 17, wait 2 and signal or broadcast 4 are
// served here over daemon-local sleep state; no call reaches the host.
// Arguments are daemon addresses (below 4 GB); results are those of the
// commands: 0, 4, a broadcaster's Errno, or 22 for an address that names
// no object.
//
// Objects in the shared segment: once the daemon maps the host's wait area
// (handed over with the reply to command 3 with 0), their slow paths run
// here too, on the module's own sleep state in that area, so that a daemon
// thread sleeps with a futex on the shared word itself and a kernel thread
// wakes it with one futex wake.  Arguments are kernel-form addresses;
// results as the commands give them, 307 once no daemon is served.  When
// the host must do the work (no wait area, or the bucket has no free event
// word left: only the host allocates them) the answer is kSynchNeedHost,
// and nothing has changed.
#ifndef QX_TASKING_LINUX_KXPRIVATESYNCH_H
#define QX_TASKING_LINUX_KXPRIVATESYNCH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

int kxPrivateAcquireMutex(uint32_t mutexA, unsigned long owner);
int kxPrivateReleaseMutex(uint32_t mutexA);
int kxPrivateWaitCondvar(uint32_t condA);
int kxPrivateSignalOrBroadcastCondvar(uint32_t condA, int all, Errno err);

// For a signal handler that parks its thread (`parks`) or ends the
// daemon: true when the calling thread holds a bucket lock, or for a park
// also when it is in a call to the device; then `sig` is kept and sent to
// the thread again once it has left, and the handler must return at once.
bool kxSynchDeferSignal(int sig, bool parks);
// Around a call to the device (nested calls allowed).
void kxDeviceCallBegin();
void kxDeviceCallEnd();

// Called with a bucket lock just taken (its lock word); null, the
// default, calls nothing.  Tests put here what must happen at the moment a
// slow path holds the lock (a signal that parks the thread).
extern void (*bucketLockTakenP)(const uint32_t *lockWordP);

// While set, no event word can be allocated (the overflow event serves):
// the tests of the shared overflow word set it.
void kxPrivateSynchFailAllocs(bool fail);

constexpr int kSynchNeedHost = -1;
// Maps the wait area from its descriptor (the caller keeps it); false when
// it cannot be mapped or holds no sleep state.  Mapping it again is a no-op.
bool kxMapWaitArea(int fd);
bool kxWaitAreaMapped();
int kxSharedAcquireMutex(uint32_t mutexK, unsigned long owner);
int kxSharedReleaseMutex(uint32_t mutexK);
int kxSharedWaitCondvar(uint32_t condK);
int kxSharedSignalOrBroadcastCondvar(uint32_t condK, int all, Errno err);

#endif
