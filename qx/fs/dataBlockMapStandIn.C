// STAND-INS until data block allocation and address updates exist (see
// dataBlockMapStandIn.h).
#include "qx/fs/dataBlockMapStandIn.h"

#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/metadata/metadataWriteStandIn.h"
#include "qx/stripe/StripeGroup.h"

namespace {

Errno allocDataBlock(FileMetadata *fmP, int nSubblocks, fsDiskAddr *newDAP)
{
  OpenFile *fP = fmP->getOfP();
  StripeGroup *sgP = fP->sgP.get();
  newDAP->setNULL();
  newDAP->nSubblocks = 0;
  Errno err = E_OK;
  FileAllocator *allocP = sgP->getFileAllocator(fmP->getDataPoolIndex(), 1, 0, &err);
  if (allocP == nullptr)
    return err;
  err = sgP->allocBlock(fP, allocP, fmP->strictAlloc(), newDAP, nSubblocks);
  sgP->freeFileAllocator(allocP);
  if (err != E_OK && newDAP->isOK())
  {
    (void)sgP->deallocBlock(*newDAP, fP, -1, 0);
    newDAP->setNULL();
  }
  if (err == E_OK)
    newDAP->nSubblocks = static_cast<uint8_t>(nSubblocks);
  return err;
}

Errno updateDataBlockDiskAddr(FileMetadata *, int64_t, const fsDiskAddr &, const fsDiskAddr &, int, indBlockDesc *)
{
  return E_METADATA_NOT_SUPPORTED;
}

}  // namespace

DataBlockMapStandIn dataBlockMapStandIn = {allocDataBlock, updateDataBlockDiskAddr};

void resetDataBlockMapStandIn()
{
  dataBlockMapStandIn = DataBlockMapStandIn{allocDataBlock, updateDataBlockDiskAddr};
}
