// The defaults of the ACL retrieval (aclRetrieveStandIn.h).
#include "qx/fs/aclRetrieveStandIn.h"

namespace {

Errno retrieveAcl(AclDataFile *, uint32_t, AclAccess *)
{
  return E_ACL_NOT_SUPPORTED;
}

void releaseAcl(AclDataFile *, AclAccess *) {}

const AclRetrieveStandIn defaults = {retrieveAcl, releaseAcl};

}  // namespace

AclRetrieveStandIn aclRetrieveStandIn = defaults;

void resetAclRetrieveStandIn()
{
  aclRetrieveStandIn = defaults;
}
