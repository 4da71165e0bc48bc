// Storing an access control list (AclStore.h).
#include "qx/fs/AclStore.h"

#include "qx/fs/AclImage.h"
#include "qx/fs/AclSource.h"
#include "qx/fs/FileSystem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

Errno storeInDataFile(StripeGroup *sgP, const ACL *aclP, uint32_t *indexP)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->aclDataFileP == nullptr)
    return E_ACL_NOT_SUPPORTED;
  return fsP->aclDataFileP->storeAcl(aclP->totalLen, aclP, indexP);
}

}  // namespace

Errno (*AclDataFile_storeAcl)(StripeGroup *sgP, const ACL *aclP, uint32_t *indexP) = storeInDataFile;
