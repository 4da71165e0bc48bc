// Stripe group exceptions: work found under a lock that another thread
// must do (write a full log buffer, move the log tail, end the last use of
// a stripe group where waiting is allowed, ...), one thread per kind and
// stripe group at a time.  The pending and running flags live in the
// stripe group and are guarded by the stripe group table's mutex; the end
// of a handler thread is announced on the table's condition variable.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Thread.h"

namespace {

void endUseHandler(StripeGroup *sgP)
{
  sgP->EndUse();
}

struct ExceptionKind
{
  int threadName;
  StripeGroup::ExceptionHandler handlerP;
  int maxRunning;  // threads of the kind at once; 0: no limit
  int nRunning;    // threads of the kind alive (under the table's mutex)
};
// The kinds whose handlers the stripe group library holds itself; the
// other subsystems register theirs at start.  The phase-three recovery
// runs on a single thread, which takes the stripe groups in table order.
ExceptionKind kinds[SG_N_EXCEPTIONS] = {
  {184, nullptr, 0, 0}, {185, nullptr, 0, 0},       {186, nullptr, 0, 0}, {187, nullptr, 0, 0},
  {188, nullptr, 0, 0}, {183, nullptr, 0, 0},       {189, endUseHandler, 0, 0}, {190, nullptr, 0, 0},
  {191, nullptr, 0, 0}, {237, nullptr, 1, 0},       {273, nullptr, 0, 0}};
// Exception threads of all stripe groups at once.
const int SGExceptionPoolSize = 64;

struct ExceptionJob
{
  StripeGroup *sgP;
  int exc;
};

// The kinds raised on a file system that may be going away under them:
// the local panic, which closes the disks and resigns the manager role
// while the operation that panicked goes on to end its own use; the
// forced unmount, which resets the record locks over the open files and
// ends the kernel mount's use; and another node's failure or panic,
// whose handler walks the open files.  Without a use of their own the
// last unmount would close the file system under them and, for another
// cluster's file system, free the stripe group itself.  Raised on a
// stripe group nobody uses, they have nothing to do.
bool settlesUsedFileSystem(int exc)
{
  return exc == sgExceptionLocalPanic || exc == sgExceptionForcedUnmount || exc == sgExceptionRemoteFailure;
}

// Whether a kind's thread holds a use of the stripe group, taken when it
// is raised: the end of use, which may be the last, and the kinds above.
// Without a handler (a program without the manager) the kind stays
// pending and holds nothing, as nothing would end the use.
bool holdsOwnUse(int exc)
{
  return exc == sgExceptionEndUse || (settlesUsedFileSystem(exc) && kinds[exc].handlerP != nullptr);
}

// The next stripe group of the table on which the kind is pending and not
// being handled.
StripeGroup *nextPending(int exc)
{
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++)
  {
    StripeGroup *p = StripeGroupCfg::stripeGroupP[i];
    if (p != nullptr && p->needsExceptionProcessing[exc] && !p->runningExceptionProcessing[exc])
      return p;
  }
  return nullptr;
}

void exceptionThreadBody(void *parm)
{
  ExceptionJob job = *static_cast<ExceptionJob *>(parm);
  delete static_cast<ExceptionJob *>(parm);
  StripeGroup *sgP = job.sgP;
  SGTableMutex().acquire();
  while (sgP != nullptr)
  {
    while (sgP->needsExceptionProcessing[job.exc] != 0)
    {
      sgP->needsExceptionProcessing[job.exc] = 0;
      SGTableMutex().release();
      kinds[job.exc].handlerP(sgP);
      SGTableMutex().acquire();
    }
    sgP->runningExceptionProcessing[job.exc] = 0;
    // The use the kind took when it was raised ends last: it may be the
    // object's last use.
    if (holdsOwnUse(job.exc))
      sgP->endUseInternal();
    SGTableCond().broadcast(E_OK);
    // More of this kind's work in the table (raised while the kind's
    // thread limit was reached).
    sgP = nextPending(job.exc);
    if (sgP != nullptr)
      sgP->runningExceptionProcessing[job.exc] = 1;
  }
  // Counted down before the mutex goes, so that a raise never counts on a
  // thread that has decided to end.
  kinds[job.exc].nRunning--;
  SGTableMutex().release();
}

void ensurePool()
{
  if (TH.maxPoolSizeP[ThPoolSGException] < SGExceptionPoolSize)
    Thread::changeThreadPoolSize(ThPoolSGException, SGExceptionPoolSize);
}

}  // namespace

Errno (*StripeGroup::logTailAdvancerP)(LogFile *lfP, int64_t lsn) = nullptr;

void StripeGroup::registerExceptionHandler(int exc, int threadName, ExceptionHandler handlerP)
{
  LOGASSERT_TEXT(exc >= 0 && exc < SG_N_EXCEPTIONS, "exc >= 0 && exc < SG_N_EXCEPTIONS");
  kinds[exc].threadName = threadName;
  kinds[exc].handlerP = handlerP;
  ensurePool();
}

void StripeGroup::raiseException(int exc)
{
  LOGASSERT_TEXT(exc >= 0 && exc < sgExceptionMax, "exception < sgExceptionMax");
  LOGASSERT_TEXT(SGTableMutex().isLockedByCaller(), "SGTableMutex.isLockedByCaller()");
  if (exc == sgExceptionEndUse)
    LOGASSERT_TEXT(useCount == 1 && !needsExceptionProcessing[exc], "useCount == 1");
  if (needsExceptionProcessing[exc] != 0)
    return;
  // A panic of a stripe group nobody uses any more has nothing to stop: its
  // clean-up closes the disks; a handler beside that clean-up would work on
  // disks and manager state being taken down.  Nor has a forced unmount or
  // another node's failure anything to settle in a file system no one
  // uses.
  if (settlesUsedFileSystem(exc) && useCount == 0)
    return;
  needsExceptionProcessing[exc] = 1;
  if (holdsOwnUse(exc))
  {
    // A use of its own keeps the object until its thread is done with it.
    incrUseCount();
    xferUseCountMutex(kinds[exc].threadName);
  }
  if (runningExceptionProcessing[exc] != 0 || kinds[exc].handlerP == nullptr)
    return;
  // At the kind's limit a running thread comes to this stripe group.
  if (kinds[exc].maxRunning > 0 && kinds[exc].nRunning >= kinds[exc].maxRunning)
    return;
  ensurePool();
  auto *job = new (std::nothrow) ExceptionJob{this, exc};
  runningExceptionProcessing[exc] = 1;
  if (job == nullptr || newThread(kinds[exc].threadName, exceptionThreadBody, job) == nullptr)
  {
    // No thread now: the kind stays pending and the next raise retries.
    delete job;
    runningExceptionProcessing[exc] = 0;
    return;
  }
  kinds[exc].nRunning++;
}

void StripeGroup::SGRaiseException(int exc)
{
  SGTableMutex().acquire();
  raiseException(exc);
  SGTableMutex().release();
}

void StripeGroup::waitExceptionsIdle()
{
  SGTableMutex().acquire();
  for (;;)
  {
    bool busy = false;
    for (int i = 0; i < SG_N_EXCEPTIONS; i++)
      if (runningExceptionProcessing[i] != 0)
        busy = true;
    if (!busy)
      break;
    (void)SGTableCond().wait(28 * 1024 + 4, "wait for stripe group exceptions to end");
  }
  SGTableMutex().release();
}
