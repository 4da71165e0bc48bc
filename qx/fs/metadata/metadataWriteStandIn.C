// The defaults of the not-yet-built metadata writes (metadataWriteStandIn.h).
#include "qx/fs/metadata/metadataWriteStandIn.h"

#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/stripe/StripeGroup.h"

namespace {

bool mappedRW(OpenFile *)
{
  return false;
}

Errno getSnapDataBlockDiskAddr(FileMetadata *, indBlockDesc *, int64_t, uint32_t *, fsDiskAddr *, int32_t *)
{
  return E_METADATA_NOT_SUPPORTED;
}

// A copy without an older snapshot (none made yet, or all deleted) has
// nothing to copy into and is marked copied at once; the copy into an
// existing snapshot is not built.
Errno copyInodeToPrevSnapshot(FileMetadata *fmP)
{
  OpenFile *ofP = fmP->ofP.get();
  StripeGroup *sgP = ofP->sgP.get();
  const int32_t snapId = ofP->getSnapId();
  int beingDeleted = 0;
  if (sgP->getPrevSnapshotId(snapId, &beingDeleted) != -1)
    return E_METADATA_NOT_SUPPORTED;
  fmP->inodeCopiedSnapId = static_cast<uint32_t>(snapId == 0 ? sgP->getMaxSnapId() : snapId);
  fmP->inodeCopiedSnapIdValid = 1;
  return E_OK;
}

}  // namespace

MetadataWriteStandIn metadataWriteStandIn = {mappedRW, getSnapDataBlockDiskAddr, copyInodeToPrevSnapshot};

void resetMetadataWriteStandIn()
{
  metadataWriteStandIn = MetadataWriteStandIn{mappedRW, getSnapDataBlockDiskAddr, copyInodeToPrevSnapshot};
}
