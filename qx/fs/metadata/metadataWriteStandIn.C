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

Errno refreshInodeFlags(FileMetadata *, Buffer *)
{
  return E_METADATA_NOT_SUPPORTED;
}

bool mappedRW(OpenFile *)
{
  return false;
}

Errno forceInodeFlags(FileMetadata *, uint32_t, int, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno getSnapDataBlockDiskAddr(FileMetadata *, indBlockDesc *, int64_t, uint32_t *, fsDiskAddr *, int32_t *)
{
  return E_METADATA_NOT_SUPPORTED;
}

}  // namespace

MetadataWriteStandIn metadataWriteStandIn = {writeIndirect, logMissingUpdate,
                                             refreshInodeFlags, mappedRW, forceInodeFlags,
                                             getSnapDataBlockDiskAddr};

void resetMetadataWriteStandIn()
{
  metadataWriteStandIn = MetadataWriteStandIn{writeIndirect, logMissingUpdate,
                                              refreshInodeFlags, mappedRW, forceInodeFlags,
                                              getSnapDataBlockDiskAddr};
}
