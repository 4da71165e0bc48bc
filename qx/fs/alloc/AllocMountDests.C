#include "qx/fs/alloc/AllocMountDests.h"

#include "qx/stripe/StripeGroup.h"

MountDestsSource mountDestsSourceP = nullptr;

Errno getAllMountDests(StripeGroup *sgP, NodeAddr *destsP, int maxDests, int *countP)
{
  *countP = 0;
  Errno err = E_OK;
  if (mountDestsSourceP != nullptr && mountDestsSourceP(sgP, destsP, maxDests, countP, &err))
    return err;
  if (sgP->sgMgrDataP == nullptr || StripeGroup::mgrMountDestsP == nullptr)
    return E_NOT_MANAGER;
  return StripeGroup::mgrMountDestsP(sgP->sgMgrDataP, destsP, maxDests, countP, true);
}
