// The pager pool (see kxPager.h).
#include "qx/kernext/kxPager.h"

#include "qx/kernext/kxMmapService.h"

bool mmPoolStarted()
{
  return mmIsRunning();
}

Errno pagerCancelAndPurge(kovaNode_t *, BRIXVInfo *)
{
  return E_OK;
}
