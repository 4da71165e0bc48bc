// STAND-IN: see resourceMonitorStandIn.h.
#include "qx/cfgmgr/resourceMonitorStandIn.h"

#include <errno.h>

void handleNewHomeQuery(newHomeStats *outP)
{
  *outP = newHomeStats{};
  outP->pctFreeSpace = 100;
}

void handleNewHomeSpace()
{
}

Errno setSGStats(SgNewHomeStats *, DiskUID)
{
  return KovaErrno(ENOSYS);
}
