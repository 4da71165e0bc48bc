// Conversions between an inode image and its cached header
// (CachedInodeHeader.h).  Field by field in record order; the bit-field
// bytes and the carried bytes move whole, so bits without a meaning here
// survive an import followed by an export.
#include "qx/fs/CachedInodeHeader.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"

namespace {

void checkAddrSize(const StripeGroupDesc *sgDescP)
{
  LOGASSERT_TEXT(sgDescP->diskAddrSize == 6 || sgDescP->diskAddrSize == 12,
                 "sgDescP->diskAddrSize == 6 || sgDescP->diskAddrSize == 12");
}

}  // namespace

Errno CachedInodeHeader::copyToInodeHeader(const Inode *inodeP, const StripeGroupDesc *sgDescP)
{
  checkAddrSize(sgDescP);
  bool wide = sgDescP->diskAddrSize == 12;
  if (wide && inodeP->iReserved_0x68[0].get() != 0)
    return E_VALIDATE;

  objectVersion = inodeP->objectVersion.get();
  statusLevel = inodeP->statusLevel;
  hashBits = inodeP->hashBits;
  flagBits = inodeP->flagBits;
  lastBlockSubblocks = inodeP->lastBlockSubblocks;
  checksum = inodeP->checksum.get();
  fileSize = static_cast<int64_t>(inodeP->fileSize.get());
  nFullBlocks = static_cast<int64_t>(inodeP->nFullBlocks.get());
  placeBits = inodeP->placeBits;
  currentMetadataReplicas = inodeP->currentMetadataReplicas;
  summaryBits = inodeP->summaryBits;
  maxMetadataReplicas = inodeP->maxMetadataReplicas;
  dataPoolIndex = inodeP->dataPoolIndex;
  currentDataReplicas = inodeP->currentDataReplicas;
  reserved38 = inodeP->reserved38;
  maxDataReplicas = inodeP->maxDataReplicas;
  atimeSecs = inodeP->atimeSecs.get();
  atimeNsecs = inodeP->atimeNsecs.get();
  mtimeSecs = inodeP->mtimeSecs.get();
  mtimeNsecs = inodeP->mtimeNsecs.get();
  ctimeSecs = inodeP->ctimeSecs.get();
  ctimeNsecs = inodeP->ctimeNsecs.get();
  generation = inodeP->generation;
  mode = inodeP->mode.get();
  uid = inodeP->uid.get();
  gid = inodeP->gid.get();
  filesetId = inodeP->filesetId.get();
  nlink = inodeP->nlink.get();
  reserved86 = inodeP->reserved86.get();
  fileModifiedSnapId = inodeP->fileModifiedSnapId.get();
  dataCopiedSnapId = inodeP->dataCopiedSnapId.get();
  extendedAcl = inodeP->extendedAcl.get();
  defaultAcl = inodeP->defaultAcl.get();
  for (int i = 0; i < 6; i++)
    iReserved_0x68[i] = wide ? inodeP->iReserved_0x68[i].get() : 0;

  const char *varP = inodeP->getVar(sgDescP);
  if (isDevice())
  {
    var.dev.devNum = LoadBe32(varP);
    __builtin_memcpy(var.dev.devCarried, varP + 4, sizeof(var.dev.devCarried));
  }
  else
  {
    DiskAddrContainer slots;
    slots.init(const_cast<Inode *>(inodeP), sgDescP);
    var.inlineAddrs[0] = slots[0];
    var.inlineAddrs[1] = slots[1];
  }
  return E_OK;
}

Errno CachedInodeHeader::copyToInodeHeader(const Inode *inodeP, const StripeGroup *sgP)
{
  return copyToInodeHeader(inodeP, sgP->getSGDescP());
}

// The atomic-variable mutex does not exist yet; until it does no locking
// is done, as before it is set up.
Errno CachedInodeHeader::importFromInode(const Inode *inodeP, const StripeGroupDesc *sgDescP)
{
  return copyToInodeHeader(inodeP, sgDescP);
}

Errno CachedInodeHeader::importFromInode(const Inode *inodeP, const StripeGroup *sgP)
{
  return copyToInodeHeader(inodeP, sgP->getSGDescP());
}

void CachedInodeHeader::copyToInode(Inode *inodeP, const StripeGroupDesc *sgDescP) const
{
  checkAddrSize(sgDescP);
  inodeP->objectVersion.set(objectVersion);
  inodeP->statusLevel = statusLevel;
  inodeP->hashBits = hashBits;
  inodeP->flagBits = flagBits;
  inodeP->lastBlockSubblocks = lastBlockSubblocks;
  inodeP->checksum.set(checksum);
  inodeP->fileSize.set(static_cast<uint64_t>(fileSize));
  inodeP->nFullBlocks.set(static_cast<uint64_t>(nFullBlocks));
  inodeP->placeBits = placeBits;
  inodeP->currentMetadataReplicas = currentMetadataReplicas;
  inodeP->summaryBits = summaryBits;
  inodeP->maxMetadataReplicas = maxMetadataReplicas;
  inodeP->dataPoolIndex = dataPoolIndex;
  inodeP->currentDataReplicas = currentDataReplicas;
  inodeP->reserved38 = reserved38;
  inodeP->maxDataReplicas = maxDataReplicas;
  inodeP->atimeSecs.set(atimeSecs);
  inodeP->atimeNsecs.set(atimeNsecs);
  inodeP->mtimeSecs.set(mtimeSecs);
  inodeP->mtimeNsecs.set(mtimeNsecs);
  inodeP->ctimeSecs.set(ctimeSecs);
  inodeP->ctimeNsecs.set(ctimeNsecs);
  inodeP->generation = generation;
  inodeP->mode.set(mode);
  inodeP->uid.set(uid);
  inodeP->gid.set(gid);
  inodeP->filesetId.set(filesetId);
  inodeP->nlink.set(nlink);
  inodeP->reserved86.set(reserved86);
  inodeP->fileModifiedSnapId.set(fileModifiedSnapId);
  inodeP->dataCopiedSnapId.set(dataCopiedSnapId);
  inodeP->extendedAcl.set(extendedAcl);
  inodeP->defaultAcl.set(defaultAcl);
  if (sgDescP->diskAddrSize == 12)
  {
    LOGASSERT_TEXT(iReserved_0x68[0] == 0, "inode.iReserved_0x68 == 0");
    for (int i = 0; i < 6; i++)
      inodeP->iReserved_0x68[i].set(iReserved_0x68[i]);
  }

  char *varP = inodeP->getVar(sgDescP);
  if (isDevice())
  {
    StoreBe32(varP, var.dev.devNum);
    __builtin_memcpy(varP + 4, var.dev.devCarried, sizeof(var.dev.devCarried));
  }
  else
  {
    DiskAddrContainer slots;
    slots.init(inodeP, sgDescP);
    slots.setDA(0, var.inlineAddrs[0]);
    slots.setDA(1, var.inlineAddrs[1]);
  }
}

void CachedInodeHeader::copyToInode(Inode *inodeP, const StripeGroup *sgP) const
{
  copyToInode(inodeP, sgP->getSGDescP());
}
