// The defaults of the metanode role (mnodeStandIn.h).
#include "qx/fs/metadata/mnodeStandIn.h"

#include "qx/fs/metadata/metadataWriteStandIn.h"

namespace {

bool statusIs(OpenFile *, int mask)
{
  return (mask & ACTIVE_MN) != 0;
}

Errno mnGetInode(FileMetadata *)
{
  return E_METADATA_NOT_SUPPORTED;
}

}  // namespace

MnodeStandIn mnodeStandIn = {statusIs, mnGetInode};

void resetMnodeStandIn()
{
  mnodeStandIn = MnodeStandIn{statusIs, mnGetInode};
}
