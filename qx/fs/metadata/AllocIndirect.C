// Disk space of a file's indirect blocks: allocation in the system pool
// with the file's metadata replication, falling back to fewer replicas or
// an unbalanced placement only as far as the file (or every user file) is
// already known to be degraded, and giving addresses back.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"

Errno FileMetadata::recordWeakPlacement(Errno allocErr, int strictness, fsDiskAddr *daP)
{
  uint32_t flags = 0;
  if (allocErr == 219 || allocErr == 220)
  {
    LOGASSERT_TEXT(strictness == 0, "strictness == 0");
    flags = IF_exposed | IF_illReplicated | IF_unbalanced;
  }
  else if (allocErr == 221 || allocErr == E_NOBALAVAIL)
  {
    LOGASSERT_TEXT(strictness <= 1, "strictness <= 1");
    flags = IF_unbalanced;
  }
  else
    LOGASSERT_TEXT(allocErr == E_OK, "!\"unexpected error code from alloc\"");
  if (flags == 0)
    return E_OK;
  Errno err = forceInodeFlags(static_cast<int>(flags), 0, 1);
  if (err != E_OK)
  {
    // No block stays allocated whose weaker placement is not recorded.
    OpenFile *fP = ofP.get();
    (void)fP->sgP.get()->deallocBlock(*daP, fP, 0, 0);
    daP->setNULL();
    daP->nSubblocks = 0;
  }
  return err;
}

Errno FileMetadata::allocIndirect(fsDiskAddr *daP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  daP->setNULL();
  daP->nSubblocks = 0;

  Errno err = E_OK;
  FileAllocator *allocP = sg->getFileAllocator(SystemPool, 0, 0, &err);
  if (allocP == nullptr)
    return err;
  LOGASSERT_TEXT(allocP != nullptr, "metadataAllocP != __null");
  LOGASSERT_TEXT(_MetadataAllocOwnerP == 0, "_MetadataAllocOwnerP == __null");
  _MetadataAllocOwnerP = static_cast<uint32_t>(LkObj::myWriterId());

  int strictness = strictAlloc();
  for (;;)
  {
    int64_t lsn = 0;
    err = allocP->alloc(inode.currentMetadataReplicas, d->subblocksPerIndBlock, strictness, daP, &lsn);
    if (daP->isOK() && !daP->isDITTO())
    {
      err = recordWeakPlacement(err, strictness, daP);
      break;
    }
    if (err == 221 || err == E_NOBALAVAIL)
    {
      LOGASSERT_TEXT(strictness >= 2, "strictness >= 2");
      strictness = 1;
      continue;
    }
    if (err == 219 || err == 220)
    {
      if (d->userFilesExposed == FilesStateAll || d->userFilesIllReplicated == FilesStateAll)
      {
        LOGASSERT_TEXT(strictness >= 1, "strictness >= 1");
        strictness = 0;
        continue;
      }
      break;
    }
    // An allocator that answers success without an address has no space.
    if (err == E_OK)
      err = E_NOSPC;
    break;
  }

  LOGASSERT_TEXT(_MetadataAllocOwnerP != 0, "_MetadataAllocOwnerP != __null");
  _MetadataAllocOwnerP = 0;
  sg->freeFileAllocator(allocP);
  return err;
}

Errno FileMetadata::deallocDiskAddr(const fsDiskAddr &da, int64_t lsn, int flags)
{
  if (!da.isOK() || da.isDITTO())
    return E_OK;
  return ofP->sgP->deallocBlock(da, ofP.get(), lsn, flags);
}
