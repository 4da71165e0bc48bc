// Preallocation of allocation map files (InodeMapFile.h) and the inode
// allocation map's own file (SGInodeMap::allocFile).
#include "qx/fs/alloci/InodeMapFile.h"

#include "qx/classes/basic/SectorSize.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroupDesc.h"

Errno mapFileBlocksFor(const StripeGroupDesc &desc, int subblocksPerFileBlock, int64_t nRecords, int32_t recordBytes,
                       int64_t *blocksP)
{
  const int64_t ss = sectorSizeOrDefault(desc.sectorSize);
  if (nRecords < 0 || recordBytes <= 0 || subblocksPerFileBlock <= 0 || desc.subblockSize <= 0)
    return E_INVAL;
  const int64_t blockSectors = static_cast<int64_t>(subblocksPerFileBlock) * desc.subblockSize / ss;
  const int64_t recordSectors = (recordBytes + ss - 1) / ss;
  const int64_t recordsPerBlock = blockSectors / recordSectors;
  if (recordsPerBlock <= 0)
    return E_INVAL;
  *blocksP = (nRecords + recordsPerBlock - 1) / recordsPerBlock;
  return E_OK;
}

Errno preallocMapFile(const StripeGroupDesc &desc, LLOpenFile *fileP, int64_t nRecords, int32_t recordBytes,
                      Buffer *bufP)
{
  if (nRecords == 0)
    return E_OK;
  int64_t blocks;
  Errno err = mapFileBlocksFor(desc, fileP->subblocksPerFileBlock, nRecords, recordBytes, &blocks);
  for (int64_t b = 0; err == E_OK && b < blocks; b++)
    err = fileP->append(bufP, nullptr);
  return err;
}

Errno SGInodeMap::allocFile(const StripeGroupDesc &desc, LLOpenFile *fileP, Buffer *bufP)
{
  // The layout's figures come from the descriptor read from disk: a
  // negative count or a segment too large for its record is refused.
  const int64_t regions = desc.imapLayout.nRegions, segs = desc.nSegmentsPerIRegion;
  const int64_t segBytes = calcBytesPerSegment(desc.imapLayout.nBitsPerSegment);
  if (regions < 0 || segs < 0 || desc.imapLayout.nBitsPerSegment < 0 || segBytes > INT32_MAX)
    return E_INVAL;
  return preallocMapFile(desc, fileP, regions * segs, static_cast<int32_t>(segBytes), bufP);
}

Errno SGInodeMap::repairFile(int whatToFix, unsigned *allFixedP, unsigned *metadataLostP, int cmdFd)
{
  if (llFileP == nullptr)
    return E_LLFILE_NOT_OPEN;
  IAllocValidateArg arg{bytesPerSegment};
  LLOpenFile::LLRepairHelpers helpers{nRegions * nSegmentsPerIRegion, InodeAllocSegment::validate, &arg};
  int lastPct = 0;
  return llFileP->repairFile(whatToFix, &helpers, allFixedP, metadataLostP, 0, 1, &lastPct, cmdFd);
}
