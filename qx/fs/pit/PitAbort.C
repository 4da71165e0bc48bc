// The end of a traversal on an error (PitManager.h).
#include "qx/fs/pit/PitManager.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

bool PitManager::isFatalError(Errno err)
{
  switch (err)
  {
    case E_OK:
    case 218:
    case 219:
    case 220:
    case 221:
    case 222:
    case 226:
      return false;
    default:
      return true;
  }
}

void PitManager::abort(Errno err)
{
  const bool first = error == E_OK;
  bool panic = false;
  if (first)
  {
    panic = err == E_OK;
    error = panic ? E_PIT_PANIC : err;
  }
  if (!isFatalError(error))
    error = E_IO;
  TRACE_X(TRACE_fs, 2, 0x50495404, "PitManager::abort: err %d recorded %d\n", err, static_cast<int>(error));
  for (PitWorkItem *p = workList.headP; p != nullptr;)
  {
    PitWorkItem *nextP = p->nextP;
    if (!p->isAssigned())
    {
      workList.dequeue(p);
      delete p;
    }
    p = nextP;
  }
  workComp = 1;
  cond.broadcast(E_OK);
  // The panic and the stop go without the mutex; whoever called looks at
  // the state again afterwards.
  if (panic && sgP != nullptr)
  {
    mutex.release();
    sgP->SGPanic(__FILE__, __LINE__, E_PIT_PANIC, PitAbortPanicReason, 0);
    mutex.acquire();
  }
  // Once: a later abort finds the nodes told already.
  if (isMaster() && !stopSent && startedNodesP != nullptr)
  {
    stopSent = 1;
    (void)sendStopMsg(startedNodesP, nStartedNodes);
  }
}

void PitManager::pitAbort(Errno err)
{
  mutex.acquire();
  abort(err);
  mutex.release();
}
