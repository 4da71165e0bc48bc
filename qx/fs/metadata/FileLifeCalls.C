// The defaults of what file creation and destruction call above the
// metadata library (FileLifeCalls.h): nothing to do without those layers.
#include "qx/fs/metadata/FileLifeCalls.h"

namespace {

void DiscardData(OpenFile *, int) {}

Errno PVXClearXAttrs(FileMetadata *)
{
  return E_OK;
}

void noAttrRangesToRelinquish(StripeGroup *, const int32_t *) {}

}  // namespace

FileLifeCalls fileLifeCalls = {DiscardData, PVXClearXAttrs, noAttrRangesToRelinquish};

void resetFileLifeCalls()
{
  fileLifeCalls = FileLifeCalls{DiscardData, PVXClearXAttrs, noAttrRangesToRelinquish};
}
