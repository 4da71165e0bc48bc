// A cached inode header to and from the stat cache's packed copy
// (CachedInodeHeader.h).  Built into the module as well: nothing here may
// need the C library.
#include "qx/fs/CachedInodeHeader.h"

void CachedInodeHeader::compact(CompactInodeHeader *outP)
{
  CompactInodeHeader &c = *outP;
  c.objectVersion = objectVersion;
  c.fileSize = fileSize;
  c.nFullBlocks = nFullBlocks;
  c.atimeSecs = atimeSecs;
  c.atimeNsecs = atimeNsecs;
  c.mtimeSecs = mtimeSecs;
  c.mtimeNsecs = mtimeNsecs;
  c.ctimeSecs = ctimeSecs;
  c.ctimeNsecs = ctimeNsecs;
  c.levelStatus = statusLevel;
  c.hashBits = hashBits;
  c.flagBits = flagBits;
  c.lastBlockSubblocks = lastBlockSubblocks;
  c.placeComplete = static_cast<uint8_t>((placeBits & 0xF8) | (hdrComplete & 0x07));
  c.dataPoolIndex = dataPoolIndex;
  c.summaryBits = summaryBits;
  c.replicaNibbles = static_cast<uint8_t>((currentMetadataReplicas & 0x0F) | ((maxMetadataReplicas & 0x0F) << 4));
  c.nlink = nlink;
  c.currentDataReplicas = currentDataReplicas;
  c.maxDataReplicas = maxDataReplicas;
  c.generation = generation;
  c.mode = mode;
  c.uid = uid;
  c.gid = gid;
  c.filesetId = filesetId;
  c.fileModifiedSnapId = fileModifiedSnapId;
  c.dataCopiedSnapId = dataCopiedSnapId;
  c.extendedAcl = extendedAcl;
  c.defaultAcl = defaultAcl;
  __builtin_memcpy(c.var, &var, sizeof c.var);
  c.updateCookie = updateCookie;
  c.checksum = checksum;
  c.reserved86 = reserved86;
  c.rsvd = 0;
  for (int i = 0; i < 6; i++)
    c.iReserved_0x68[i] = iReserved_0x68[i];
  if (hdrComplete == civCompleteX)
  {
    // The referenced blocks go with the copy.
    hdrComplete = civHeader;
    __builtin_memset(var.addrBlockRefs, 0, sizeof var.addrBlockRefs);
  }
}

void CachedInodeHeader::expand(const CompactInodeHeader &c)
{
  objectVersion = c.objectVersion;
  fileSize = c.fileSize;
  nFullBlocks = c.nFullBlocks;
  atimeSecs = c.atimeSecs;
  atimeNsecs = c.atimeNsecs;
  mtimeSecs = c.mtimeSecs;
  mtimeNsecs = c.mtimeNsecs;
  ctimeSecs = c.ctimeSecs;
  ctimeNsecs = c.ctimeNsecs;
  statusLevel = c.levelStatus;
  hashBits = c.hashBits;
  flagBits = c.flagBits;
  lastBlockSubblocks = c.lastBlockSubblocks;
  placeBits = static_cast<uint8_t>(c.placeComplete & 0xF8);
  hdrComplete = c.placeComplete & 0x07;
  dataPoolIndex = c.dataPoolIndex;
  summaryBits = c.summaryBits;
  currentMetadataReplicas = static_cast<uint8_t>(c.replicaNibbles & 0x0F);
  maxMetadataReplicas = static_cast<uint8_t>(c.replicaNibbles >> 4);
  reserved38 = 0;
  nlink = c.nlink;
  currentDataReplicas = c.currentDataReplicas;
  maxDataReplicas = c.maxDataReplicas;
  generation = c.generation;
  mode = c.mode;
  uid = c.uid;
  gid = c.gid;
  filesetId = c.filesetId;
  fileModifiedSnapId = c.fileModifiedSnapId;
  dataCopiedSnapId = c.dataCopiedSnapId;
  extendedAcl = c.extendedAcl;
  defaultAcl = c.defaultAcl;
  __builtin_memcpy(&var, c.var, sizeof c.var);
  updateCookie = c.updateCookie;
  checksum = c.checksum;
  reserved86 = c.reserved86;
  for (int i = 0; i < 6; i++)
    iReserved_0x68[i] = c.iReserved_0x68[i];
}
