// The lock performance test of the file-control command TEST_LOCK_PERF:
// times a number of iterations of one kind of lock, mutex, clock or
// daemon request on a locked file.
#ifndef QX_KERNEXT_KXLOCKPERF_H
#define QX_KERNEXT_KXLOCKPERF_H

#include "qx/kernext/records/kxFattrRecords.h"

class KernelOperation;
class OpenFile;
struct FileUID;

// What one iteration of the test does, five times each.
enum LockPerfKind : int
{
  lockPerfFileLock = 0,   // lock the file in ro and unlock it
  lockPerfExtraHold = 1,  // an extra ro hold on its inode lock object, under the file's mutex
  lockPerfMutex = 2,      // acquire and release the file's mutex
  lockPerfLoop = 3,       // nothing: the loop alone
  lockPerfClock = 4,      // read the time of day
  lockPerfClock2 = 5,
  lockPerfNoOp = 6,       // a no-op request to the daemon
};
const char *LockPerfKindName(int kind);

// The operations one iteration times, whatever the kind.
const int kLockPerfOpsPerIteration = 5;

// Runs recP->iterations iterations of recP->kind on the file fileId names
// (ofP, locked by the caller), stopping at the first failure, and stores
// the elapsed time, the failure (22 for an unknown kind, which runs no
// iteration) and the operations per iteration in the record.
void testLockPerf(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, qxLockPerf *recP);

#endif
