// The arbitration on a file system manager between the recovery of failed
// nodes and a record-range lock on a metadata file, during which blocks of
// that file may move: a range lock is not established while a recovery
// runs or waits to run, and a recovery does not begin while a range lock
// is held.  A task that broadcasts to the mounting nodes and sees one fail
// can wait until the recovery of that node has begun before it tries again.
//
// One per stripe group; at most one range lock of the file system, on
// whichever metadata file, is prepared, held or waiting at a time.  Every
// field is guarded by the mutex "LLLockSyncMutex", and every wait is on
// its condition "LLLockSyncCond".  The mount list is read with the mutex
// held, so that the list and the recovery count returned belong together.
#ifndef QX_STRIPE_LLLOCKSYNC_H
#define QX_STRIPE_LLLOCKSYNC_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/synch.h"

class StripeGroup;

class LLLockSync
{
 public:
  enum RecoveryStatus : int32_t
  {
    lrNone = 0,     // no node recovery
    lrWaiting = 1,  // a recovery waits for a range lock to be released
    lrRunning = 2,  // a recovery runs
  };
  enum LockStatus : int32_t
  {
    llNone = 0,        // no range lock
    llPrepairing = 1,  // a range lock is being taken, its destinations fixed
    llLocked = 2,      // a range lock is held on every mounting node
    llRecovWait = 3,   // an attempt failed on a node and waits for its recovery to begin
  };

  LLLockSync();
  LLLockSync(const LLLockSync &) = delete;
  LLLockSync &operator=(const LLLockSync &) = delete;

  // Bracket the manager's recovery of failed nodes: the beginning waits
  // while a range lock is held.
  void nodeRecoveryBegin();
  void nodeRecoveryEnd();
  // Once no recovery runs or waits: the nodes that mount the file system
  // but this one (at most `room` into destsP, *nDestsP of them; an error
  // of the list leaves none) and the current recovery count.
  void getMountDests(StripeGroup *sgP, NodeAddr *destsP, int room, int *nDestsP, int *recoveryCountP);
  // The same, marking a range lock as being prepared.
  void llRepairPrepare(StripeGroup *sgP, NodeAddr *destsP, int room, int *nDestsP, int *recoveryCountP);
  // The prepared range lock is held, once no recovery runs or waits.
  void llRepairLockSet();
  // No range lock is held.
  void llRepairLockUnset();
  // Waits until a recovery has begun since the count was read; the second
  // shows a range-lock attempt as waiting for it meanwhile.
  void waitForRecovery(int recoveryCount);
  void llRepairWaitForRecovery(int recoveryCount);
  // A panic of the file system releases the waiters for a recovery.
  void wakeupWaitersOnPanic();
  // "  llLockSync: recovery %s, ll lock %s, recovery count %d".
  void dump() const;

  RecoveryStatus recoveryStatus() const { return nodeRecoveryStatus; }
  LockStatus lockStatus() const { return llLockStatus; }
  int count() const { return recoveryCount; }

 private:
  void mountDests(StripeGroup *sgP, NodeAddr *destsP, int room, int *nDestsP, int *recoveryCountP, bool prepare);
  void recoveryWait(int recoveryCount, bool forRangeLock);

  RecoveryStatus nodeRecoveryStatus;
  LockStatus llLockStatus;
  int32_t recoveryCount;
  mutable ThMutex mutex;
  ThCond cond;
};

#endif
