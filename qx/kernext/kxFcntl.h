// Record locks (fcntl and flock) on the files of the system: the module's
// slots 38 and 39.  The locks themselves are the layer's, in the file's
// lock object (cxiFcntlLock); what the module adds is agreement between
// nodes: a process sets a lock only while its node holds the file's fcntl
// token over the range in a strong enough mode (ro for a read lock, xw
// for a write lock), and a request blocked by another node's lock waits
// until that node tells it to try again.
#ifndef QX_KERNEXT_KXFCNTL_H
#define QX_KERNEXT_KXFCNTL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"

struct ext_cred_t;
struct kovaVfsData_t;
class kovaNode_t;

// The absolute range [*startP, *endP] of a lock: whence 0 from the start,
// 1 from `offset`, 2 from `size`; a length of 0 reaches 2^64 - 1, a
// negative one covers the bytes before the start.  22 for a whence above
// 2, a negative start or an end below the start.
[[nodiscard]] Errno fcntlRangeOf(const cxiFlock_t &l, int64_t offset, int64_t size, uint64_t *startP,
                                 uint64_t *endP);

// Slot 38: a record-lock call of the caller (cmd 5 test, 6 set or unlock,
// 7 set and wait) on the node's file, whose lock object the layer names.
// A test answers the conflicting lock (or l_type 2) in *lockP.  The vnode,
// caller's record and retry function are not used (must be null).  A
// host errno: 11 for a conflict, 35 for a deadlock, 4 for an interrupted
// wait, 116 (ESTALE) when the daemon went during the wait.
int kovaFcntl(void *kopP, kovaVfsData_t *vfsP, void *vP, void *lockObjP, void *callerLockP, kovaNode_t *nodeP,
              int64_t offset, cxiFlock_t *lockP, int cmd, void *retryFcn, uint32_t *retryIdP,
              const ext_cred_t *credP);
// Slot 39: removes every record lock of the file but the daemon's own, one
// owner after another.  A host errno.
int kovaFcntlReset(void *lockObjP, int daemonPid);

#endif
