// Stripe group exceptions: work found under a lock that another thread
// must do (write a full log buffer, move the log tail, ...), one thread per
// kind and stripe group at a time.  The pending and running flags live in
// the stripe group and are guarded by its descriptor mutex; the end of a
// handler thread is announced on descUpdateCond.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"

namespace {

struct ExceptionKind
{
  int threadName;
  StripeGroup::ExceptionHandler handlerP;
};
ExceptionKind kinds[SG_N_EXCEPTIONS];
// Exception threads of all stripe groups at once.
const int SGExceptionPoolSize = 64;

struct ExceptionJob
{
  StripeGroup *sgP;
  int exc;
};

void exceptionThreadBody(void *parm)
{
  ExceptionJob job = *static_cast<ExceptionJob *>(parm);
  delete static_cast<ExceptionJob *>(parm);
  StripeGroup *sgP = job.sgP;
  sgP->descMutex.acquire();
  while (sgP->needsExceptionProcessing[job.exc] != 0)
  {
    sgP->needsExceptionProcessing[job.exc] = 0;
    sgP->descMutex.release();
    kinds[job.exc].handlerP(sgP);
    sgP->descMutex.acquire();
  }
  sgP->runningExceptionProcessing[job.exc] = 0;
  sgP->descUpdateCond.broadcast(E_OK);
  sgP->descMutex.release();
}

}  // namespace

Errno (*StripeGroup::logTailAdvancerP)(LogFile *lfP, int64_t lsn) = nullptr;

void StripeGroup::registerExceptionHandler(int exc, int threadName, ExceptionHandler handlerP)
{
  LOGASSERT_TEXT(exc >= 0 && exc < SG_N_EXCEPTIONS, "exc >= 0 && exc < SG_N_EXCEPTIONS");
  kinds[exc] = {threadName, handlerP};
  // The exception threads' pool gets room once a kind has a handler.
  if (TH.maxPoolSizeP[ThPoolSGException] < SGExceptionPoolSize)
    Thread::changeThreadPoolSize(ThPoolSGException, SGExceptionPoolSize);
}

void StripeGroup::SGRaiseException(int exc)
{
  LOGASSERT_TEXT(exc >= 0 && exc < SG_N_EXCEPTIONS, "exc >= 0 && exc < SG_N_EXCEPTIONS");
  descMutex.acquire();
  needsExceptionProcessing[exc] = 1;
  if (runningExceptionProcessing[exc] == 0 && kinds[exc].handlerP != nullptr)
  {
    auto *job = new (std::nothrow) ExceptionJob{this, exc};
    runningExceptionProcessing[exc] = 1;
    if (job == nullptr || newThread(kinds[exc].threadName, exceptionThreadBody, job) == nullptr)
    {
      // No thread now: the kind stays pending and the next raise retries.
      delete job;
      runningExceptionProcessing[exc] = 0;
    }
  }
  descMutex.release();
}

void StripeGroup::waitExceptionsIdle()
{
  descMutex.acquire();
  for (;;)
  {
    bool busy = false;
    for (int i = 0; i < SG_N_EXCEPTIONS; i++)
      if (runningExceptionProcessing[i] != 0)
        busy = true;
    if (!busy)
      break;
    (void)descUpdateCond.wait(28 * 1024 + 4, "wait for stripe group exceptions to end");
  }
  descMutex.release();
}
