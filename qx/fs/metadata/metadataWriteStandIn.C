// The defaults of the not-yet-built metadata writes (metadataWriteStandIn.h).
#include "qx/fs/metadata/metadataWriteStandIn.h"

namespace {

bool mappedRW(OpenFile *)
{
  return false;
}

}  // namespace

MetadataWriteStandIn metadataWriteStandIn = {mappedRW};

void resetMetadataWriteStandIn()
{
  metadataWriteStandIn = MetadataWriteStandIn{mappedRW};
}
