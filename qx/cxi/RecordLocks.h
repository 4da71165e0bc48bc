// The host's record locks of the mounted files: one lock object per file
// of a mount, made at the file's first lock call and kept until the mount
// ends (the module and the daemon keep its address), and the layer's
// record-lock calls of the module (cxiFcntlLock, cxiFcntlUnblock,
// cxiFcntlReset in cxi.h) over them.
#ifndef QX_CXI_RECORDLOCKS_H
#define QX_CXI_RECORDLOCKS_H

#include <stdint.h>

namespace cxi {

// The lock object of file `ino` of the mount; null only without memory.
void *recordLockObject(void *osFileSysP, uint64_t ino);
// Forgets the mount's lock objects (its end); their waiters are let go.
void dropRecordLocks(void *osFileSysP);
// Whether `owner` holds a lock on file `ino` of the mount: a close of an
// owner that holds none asks the module nothing.
bool ownerHoldsRecordLock(void *osFileSysP, uint64_t ino, uint64_t owner);
// Locks and waiters the mount's files hold now (for the admin status).
void recordLockCounts(void *osFileSysP, int *locksP, int *waitersP);

}  // namespace cxi

#endif
