// STAND-IN for program admission (see runPermissionStandIn.h).
#include "qx/cfgmgr/runPermissionStandIn.h"

#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"

Errno getPermissionToRun(StripeGroup *sgP, int, int reqId)
{
  LOGASSERT_TEXT(reqId >= 0 && reqId < SG_N_RUN_REQUESTERS, "(reqId >= 0) && (reqId < RRMax)");
  sgP->cmdConflictMutex.acquire();
  bool anyRunning = false;
  for (int kind = 0; kind < SG_N_RUN_REQUESTERS; kind++)
    anyRunning = anyRunning || sgP->executingPgmsCounts[kind] > 0;
  if (!anyRunning)
    sgP->executingPgmsCounts[reqId]++;
  sgP->cmdConflictMutex.release();
  return anyRunning ? KovaErrno(ENOSYS) : E_OK;
}

void relPermissionToRun(StripeGroup *sgP, int, int reqId)
{
  LOGASSERT_TEXT(reqId >= 0 && reqId < SG_N_RUN_REQUESTERS, "(reqId >= 0) && (reqId < RRMax)");
  sgP->cmdConflictMutex.acquire();
  LOGASSERT_TEXT(sgP->executingPgmsCounts[reqId] > 0, "executingPgmsCounts[reqId] > 0");
  sgP->executingPgmsCounts[reqId]--;
  sgP->cmdConflictMutex.release();
}
