// The arbitration between node recovery and record-range locks
// (LLLockSync.h).
#include "qx/stripe/LLLockSync.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {
const MutexName LLLockSyncMutexName = 165;  // "LLLockSyncMutex"
const CondvarName LLLockSyncCondName = 111;  // "LLLockSyncCond"
}  // namespace

LLLockSync::LLLockSync()
    : nodeRecoveryStatus(lrNone),
      llLockStatus(llNone),
      recoveryCount(0),
      mutex(LLLockSyncMutexName),
      cond(&mutex, LLLockSyncCondName)
{
}

void LLLockSync::nodeRecoveryBegin()
{
  mutex.acquire();
  LOGASSERT_TEXT(nodeRecoveryStatus == lrNone, "nodeRecoveryStatus == lrNone");
  while (llLockStatus == llLocked)
  {
    nodeRecoveryStatus = lrWaiting;
    (void)cond.wait(0, "Log recovery waiting for ll range lock release");
  }
  recoveryCount++;
  nodeRecoveryStatus = lrRunning;
  cond.broadcast(E_OK);
  mutex.release();
}

void LLLockSync::nodeRecoveryEnd()
{
  mutex.acquire();
  LOGASSERT_TEXT(nodeRecoveryStatus == lrRunning, "nodeRecoveryStatus == lrRunning");
  nodeRecoveryStatus = lrNone;
  cond.broadcast(E_OK);
  mutex.release();
}

void LLLockSync::mountDests(StripeGroup *sgP, NodeAddr *destsP, int room, int *nDestsP, int *recoveryCountP,
                            bool prepare)
{
  mutex.acquire();
  while (nodeRecoveryStatus != lrNone)
    (void)cond.wait(0, "LLLockSync waiting for pending recovery to complete");
  if (prepare)
  {
    LOGASSERT_TEXT(llLockStatus == llNone, "llLockStatus == llNone");
    llLockStatus = llPrepairing;
  }
  *recoveryCountP = recoveryCount;
  *nDestsP = 0;
  if (sgP != nullptr && sgP->sgMgrDataP != nullptr && StripeGroup::mgrMountDestsP != nullptr &&
      StripeGroup::mgrMountDestsP(sgP->sgMgrDataP, destsP, room, nDestsP, false) != E_OK)
    *nDestsP = 0;
  mutex.release();
}

void LLLockSync::getMountDests(StripeGroup *sgP, NodeAddr *destsP, int room, int *nDestsP, int *recoveryCountP)
{
  mountDests(sgP, destsP, room, nDestsP, recoveryCountP, false);
}

void LLLockSync::llRepairPrepare(StripeGroup *sgP, NodeAddr *destsP, int room, int *nDestsP, int *recoveryCountP)
{
  mountDests(sgP, destsP, room, nDestsP, recoveryCountP, true);
}

void LLLockSync::llRepairLockSet()
{
  mutex.acquire();
  LOGASSERT_TEXT(llLockStatus == llPrepairing, "llLockStatus == llPrepairing");
  while (nodeRecoveryStatus != lrNone)
    (void)cond.wait(0, "ll range lock waiting for pending recovery to complete");
  llLockStatus = llLocked;
  mutex.release();
}

void LLLockSync::llRepairLockUnset()
{
  mutex.acquire();
  llLockStatus = llNone;
  cond.broadcast(E_OK);
  mutex.release();
}

void LLLockSync::recoveryWait(int count, bool forRangeLock)
{
  mutex.acquire();
  if (forRangeLock)
  {
    LOGASSERT_TEXT(llLockStatus == llNone, "llLockStatus == llNone");
    llLockStatus = llRecovWait;
  }
  while (recoveryCount == count)
    (void)cond.wait(0, "ll range lock waiting for node recovery to run");
  if (forRangeLock)
    llLockStatus = llNone;
  mutex.release();
}

void LLLockSync::waitForRecovery(int count)
{
  recoveryWait(count, false);
}

void LLLockSync::llRepairWaitForRecovery(int count)
{
  recoveryWait(count, true);
}

void LLLockSync::wakeupWaitersOnPanic()
{
  mutex.acquire();
  recoveryCount++;
  cond.broadcast(E_OK);
  mutex.release();
}

void LLLockSync::dump() const
{
  mutex.acquire();
  const char *rec = nodeRecoveryStatus == lrNone      ? "none"
                    : nodeRecoveryStatus == lrWaiting ? "waiting"
                    : nodeRecoveryStatus == lrRunning ? "running"
                                                      : "???";
  const char *lock = llLockStatus == llNone        ? "none"
                     : llLockStatus == llLocked    ? "locked"
                     : llLockStatus == llRecovWait ? "recovWait"
                                                   : "???";
  const int n = recoveryCount;
  mutex.release();
  dprintf("  llLockSync: recovery %s, ll lock %s, recovery count %d\n", rec, lock, n);
}
