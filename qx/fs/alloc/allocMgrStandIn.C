// STAND-IN: see allocMgrStandIn.h.
#include "qx/fs/alloc/allocMgrStandIn.h"

#include "qx/stripe/StripeGroup.h"

#ifdef KOVA_TEST_HOOKS
MountDestsTestList mountDestsTestList;
#endif

Errno getAllMountDests(StripeGroup *sgP, NodeAddr *destsP, int maxDests, int *countP)
{
  *countP = 0;
#ifdef KOVA_TEST_HOOKS
  if (mountDestsTestList.count >= 0)
  {
    if (mountDestsTestList.count > maxDests)
      return E_INVAL;
    for (int i = 0; i < mountDestsTestList.count; i++)
      destsP[i] = mountDestsTestList.dests[i];
    *countP = mountDestsTestList.count;
    return E_OK;
  }
#endif
  if (maxDests < 1)
    return E_INVAL;
  destsP[0] = sgP->myAddr;
  *countP = 1;
  return E_OK;
}

