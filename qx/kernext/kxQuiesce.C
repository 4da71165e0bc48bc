#include "qx/kernext/kxQuiesce.h"

#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxSGHold.h"
#include "qx/kernext/linux/swapd.h"

cxiWaitEvent_t quiesceSGThreadsCond;
cxiWaitEvent_t quiesceSGCommandCond;

void kxQuiesceInit()
{
  cxiWaitEventInit(&quiesceSGThreadsCond);
  cxiWaitEventInit(&quiesceSGCommandCond);
}

void kxQuiesceCleanup()
{
  BlockingLock l(&SegmentLock);
  cxiWaitEventBroadcast(&quiesceSGThreadsCond);
}

void kxQuiesceEndAtUnmount(StripeGroup *sgP)
{
  // The stripe group outlives its mounts in the daemon: a quiesce left set
  // would park every operation of its next mount, and no resume reaches it
  // before then (the resume names only stripe groups a mount has).
  DaemonSegHold hold;
  if (hold.err != E_OK || sgP == nullptr)
    return;
  BlockingLock l(&SegmentLock);
  if (sgP->quiesceAllOps)
  {
    sgP->quiesceAllOps = 0;
    cxiWaitEventBroadcast(&quiesceSGThreadsCond);
  }
}

int kxQuiesceOperations(kxWord sgW)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  // The daemon names the stripe group; one the module does not know would
  // be a wild pointer to dereference.
  StripeGroup *sgP = stripeGroupFromDaemon(sgW);
  if (sgP == nullptr)
    return 22;
  BlockingLock l(&SegmentLock);
  sgP->quiesceAllOps = 1;
  // Every arrival at or departure from the gate that makes the counts
  // equal broadcasts the command's event; the event is global, so retest.
  while (sgP->nQuiesceUsers != sgP->nVfsUsers)
    cxiWaitEventWait(&quiesceSGCommandCond, &SegmentLock, 0);
  return 0;
}

int kxResumeOperations(kxWord sgW)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  StripeGroup *sgP = stripeGroupFromDaemon(sgW);
  if (sgP == nullptr)
    return 22;
  BlockingLock l(&SegmentLock);
  sgP->quiesceAllOps = 0;
  // Parked operations of other, still quiesced file systems go back to
  // waiting when they retest their own flag.
  cxiWaitEventBroadcast(&quiesceSGThreadsCond);
  return 0;
}
