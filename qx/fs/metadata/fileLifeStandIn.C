// The defaults of what file creation and destruction ask of subsystems
// not built yet (fileLifeStandIn.h).
#include "qx/fs/metadata/fileLifeStandIn.h"

namespace {

void DiscardData(OpenFile *, int) {}

Errno PVXClearXAttrs(FileMetadata *)
{
  return E_OK;
}

void noAttrRangesToRelinquish(StripeGroup *, const int32_t *) {}

}  // namespace

FileLifeStandIn fileLifeStandIn = {DiscardData, PVXClearXAttrs, noAttrRangesToRelinquish};

void resetFileLifeStandIn()
{
  fileLifeStandIn = FileLifeStandIn{DiscardData, PVXClearXAttrs, noAttrRangesToRelinquish};
}
