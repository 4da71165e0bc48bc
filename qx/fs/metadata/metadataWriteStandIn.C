// The defaults of the not-yet-built metadata writes (metadataWriteStandIn.h).
#include "qx/fs/metadata/metadataWriteStandIn.h"

namespace {

bool mappedRW(OpenFile *)
{
  return false;
}

Errno getSnapDataBlockDiskAddr(FileMetadata *, indBlockDesc *, int64_t, uint32_t *, fsDiskAddr *, int32_t *)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno copyInodeToPrevSnapshot(FileMetadata *)
{
  return E_METADATA_NOT_SUPPORTED;
}

}  // namespace

MetadataWriteStandIn metadataWriteStandIn = {mappedRW, getSnapDataBlockDiskAddr, copyInodeToPrevSnapshot};

void resetMetadataWriteStandIn()
{
  metadataWriteStandIn = MetadataWriteStandIn{mappedRW, getSnapDataBlockDiskAddr, copyInodeToPrevSnapshot};
}
