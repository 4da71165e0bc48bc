// What a program of the metadata files alone answers for the snapshots'
// copy-on-write (see SnapCopyCalls.h).
#include "qx/fs/metadata/SnapCopyCalls.h"

namespace {

Errno noDittoResolution(FileMetadata *, indBlockDesc *, int64_t, uint32_t *, fsDiskAddr *, int32_t *)
{
  return E_SNAP_LAYER_ABSENT;
}

Errno noPush(StripeGroup *, int32_t, int32_t, int32_t)
{
  return E_SNAP_LAYER_ABSENT;
}

}  // namespace

SnapCopyCalls snapCopyCalls = {noDittoResolution, noPush};

void resetSnapCopyCalls()
{
  snapCopyCalls = SnapCopyCalls{noDittoResolution, noPush};
}
