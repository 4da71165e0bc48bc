// STAND-IN (see reservedInodesStandIn.h).
#include "qx/fs/alloci/reservedInodesStandIn.h"

#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/metadataWriteStandIn.h"

Errno SGInodeMap::createReservedInodes(int32_t n)
{
  (void)n;
  return E_METADATA_NOT_SUPPORTED;
}
