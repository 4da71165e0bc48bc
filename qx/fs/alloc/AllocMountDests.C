#include "qx/fs/alloc/AllocMountDests.h"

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
  if (sgP->sgMgrDataP == nullptr || StripeGroup::mgrMountDestsP == nullptr)
    return E_NOT_MANAGER;
  return StripeGroup::mgrMountDestsP(sgP->sgMgrDataP, destsP, maxDests, countP, true);
}
