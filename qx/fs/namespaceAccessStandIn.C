// STAND-IN: storing an access control list (namespaceAccessStandIn.h).
#include "qx/fs/namespaceAccessStandIn.h"

#include <errno.h>

namespace {

Errno storeNotSupported(StripeGroup *, const ACL *, uint32_t *)
{
  return KovaErrno(ENOSYS);
}

}  // namespace

Errno (*AclDataFile_storeAcl)(StripeGroup *sgP, const ACL *aclP, uint32_t *indexP) = storeNotSupported;
