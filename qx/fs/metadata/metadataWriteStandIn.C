// The defaults of the not-yet-built metadata writes (metadataWriteStandIn.h).
#include "qx/fs/metadata/metadataWriteStandIn.h"

namespace {

Errno writeIndirect(FileMetadata *, indBlockDesc *, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno intendModifyIndirect(FileMetadata *, int64_t, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

bool mappedRW(OpenFile *)
{
  return false;
}

}  // namespace

MetadataWriteStandIn metadataWriteStandIn = {writeIndirect, intendModifyIndirect, mappedRW};

void resetMetadataWriteStandIn()
{
  metadataWriteStandIn = MetadataWriteStandIn{writeIndirect, intendModifyIndirect, mappedRW};
}
