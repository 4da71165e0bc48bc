// The defaults of the not-yet-built metadata writes (metadataWriteStandIn.h).
#include "qx/fs/metadata/metadataWriteStandIn.h"

namespace {

Errno writeIndirect(FileMetadata *, indBlockDesc *, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

bool mappedRW(OpenFile *)
{
  return false;
}

Errno getSnapDataBlockDiskAddr(FileMetadata *, indBlockDesc *, int64_t, uint32_t *, fsDiskAddr *, int32_t *)
{
  return E_METADATA_NOT_SUPPORTED;
}

}  // namespace

MetadataWriteStandIn metadataWriteStandIn = {writeIndirect, mappedRW,
                                             getSnapDataBlockDiskAddr};

void resetMetadataWriteStandIn()
{
  metadataWriteStandIn = MetadataWriteStandIn{writeIndirect, mappedRW,
                                              getSnapDataBlockDiskAddr};
}
