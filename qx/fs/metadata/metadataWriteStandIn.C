// The defaults of the not-yet-built metadata writes (metadataWriteStandIn.h).
#include "qx/fs/metadata/metadataWriteStandIn.h"

namespace {

Errno writeIndirect(FileMetadata *, indBlockDesc *, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno logMissingUpdate(FileMetadata *, int, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno writeInodeForLogWrap(FileMetadata *)
{
  return E_METADATA_NOT_SUPPORTED;
}

bool mappedRW(OpenFile *)
{
  return false;
}

}  // namespace

MetadataWriteStandIn metadataWriteStandIn = {writeIndirect, logMissingUpdate,
                                             writeInodeForLogWrap, mappedRW};

void resetMetadataWriteStandIn()
{
  metadataWriteStandIn = MetadataWriteStandIn{writeIndirect, logMissingUpdate,
                                              writeInodeForLogWrap, mappedRW};
}
