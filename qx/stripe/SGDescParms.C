// What follows from a file system descriptor in memory: block and inode
// geometry with its checks, the disks in use, failure groups and the
// per-pool counts.  Recomputed whenever the descriptor is decoded or its
// disks change; never stored on disk.
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/cfgmgr/CmdTerminal.h"

// The largest full block when no configuration is loaded.
static const int DefaultMaxBlockSize = 0x100000;

static int configuredMaxBlockSize()
{
  return SharedSegmentValid ? shSeg()->maxblocksize : DefaultMaxBlockSize;
}

static int32_t ceilDiv(int64_t a, int64_t b)
{
  return b == 0 ? 0 : (int32_t)((a + b - 1) / b);
}

// a % b for a positive b; any other b counts as "not a multiple".
static int32_t modOrOne(int64_t a, int64_t b)
{
  return b > 0 ? (int32_t)(a % b) : 1;
}

static int32_t divOrZero(int64_t a, int64_t b)
{
  return b == 0 ? 0 : (int32_t)(a / b);
}

void StripeGroupDesc::calcActiveInodesPerISegment()
{
  int r = imapLayout.nRegions;
  if (r <= 0)
    activeInodesPerISegment = 0;
  else if (nSegmentsPerIRegion >= 2)
    activeInodesPerISegment = imapLayout.nBitsPerSegment;
  else if (imapLayout.imType == 0)
    activeInodesPerISegment = ceilDiv(nInodes, r);
  else
  {
    int u = imapLayout.nBitsPerSubsegment;
    activeInodesPerISegment = u <= 0 ? 0 : u * ceilDiv(ceilDiv(nInodes, u), r);
  }
}

Errno StripeGroupDesc::calcStripeGroupParms1(int msgDest)
{
  fullBlockSize = (int32_t)((int64_t)subblockSize * subblocksPerFullBlock);
  dataBytesPerFullBlock = fullBlockSize;
  sectorsPerSubblock = divOrZero(subblockSize, sectorSize);
  sectorsPerFullBlock = divOrZero(fullBlockSize, sectorSize);
  sectorsPerInode = divOrZero(inodeSize, sectorSize);
  sectorsPerIndBlock = divOrZero(indirectBlockSize, sectorSize);
  subblocksPerIndBlock = subblockSize > 0 ? ceilDiv(indirectBlockSize, subblockSize) : 0;
  inodesPerBlock = divOrZero((int64_t)subblockSize * subblocksPerInodeBlock, inodeSize);
  imapLayout.nBitsInAllSegments = (int32_t)((int64_t)imapLayout.nRegions * imapLayout.nBitsPerSegment);
  imapLayout.nSubsegBitsPerRow =
    (int32_t)((int64_t)imapLayout.nRegions * imapLayout.nBitsPerSubsegment);
  int64_t segBytes = 4 * (((int64_t)imapLayout.nBitsPerSegment + 31) / 32) + 40;
  imapSegmentPages =
    sectorSize > 0 ? (int32_t)(((int64_t)sectorSize * ceilDiv(segBytes, sectorSize) + 4095) / 4096)
                   : 0;
  calcActiveInodesPerISegment();
  subblockShift = 0;
  if (subblockSize > 0 && (subblockSize & (subblockSize - 1)) == 0)
    subblockShift = __builtin_ctz((unsigned)subblockSize);
  int daSize = diskAddrSize > 0 ? diskAddrSize : 6;
  diskAddrsPerInode = (inodeSize - (daSize == 12 ? 128 : 104)) / daSize;
  diskAddrsPerIndBlock = (indirectBlockSize - 44) / daSize;

  struct Check
  {
    bool fails;
    int msgNum;
    Errno err;
    const char *text;
  };
  const Check checks[] = {
    {fullBlockSize > configuredMaxBlockSize(), 10, 323,
     "File system block size is larger than maxblocksize parameter.\n"},
    {inodeSize <= 0, 5, E_INVAL, "Inode size must be greater than zero.\n"},
    {subblocksPerFullBlock != 32, 20, E_INVAL, "SubblocksPerFullBlock was not 32.\n"},
    {modOrOne(inodeSize, sectorSize) != 0, 6, E_INVAL,
     "Inode size must be a multiple of logical sector size.\n"},
    {inodeSize < sectorSize, 7, E_INVAL,
     "Inode size must be at least as large as the logical sector size.\n"},
    {modOrOne(subblockSize, sectorSize) != 0, 8, E_INVAL,
     "Minimum fragment size must be a multiple of logical sector size.\n"},
    {avgFileSize >= 0 && avgFileSize < subblockSize, 21, E_INVAL,
     "The average file size must be at least as large as the min fragment size\n"},
    {subblockSize <= 0, 9, E_INVAL, "Minimum fragment size must be greater than zero.\n"},
    {indirectBlockSize > fullBlockSize, 14, E_INVAL,
     "Indirect block size must be less than full data block size.\n"},
    {defaultMetadataReplicas > defaultMaxMetadataReplicas, 15, E_INVAL,
     "Default metadata replicas must be less than or equal to default maximum number of "
     "metadata replicas.\n"},
    {defaultDataReplicas > defaultMaxDataReplicas, 16, E_INVAL,
     "Default data replicas must be less than or equal to default maximum number of data "
     "replicas.\n"},
    {defaultMaxMetadataReplicas > 2, 17, E_INVAL,
     "Default maximum metadata replicas must be less than or equal to %d.\n"},
    {defaultMaxDataReplicas > 2, 18, E_INVAL,
     "Default maximum data replicas must be less than or equal to %d.\n"},
    {diskAddrsPerIndBlock < diskAddrsPerInode, 19, E_INVAL,
     "Indirect blocks must be at least as big as inodes.\n"},
    {imapLayout.imType == 1 &&
       (imapLayout.nBitsPerSubsegment == 0 ||
        modOrOne(imapLayout.nBitsPerSegment, imapLayout.nBitsPerSubsegment) != 0),
     2, E_INVAL, "Bad file system descriptor.\n"},
  };
  for (const Check &c : checks)
    if (c.fails)
    {
      // Only messages 17 and 18 take an argument: the replica limit.
      (void)eprintf(msgDest, SGMsgSet, c.msgNum, c.text, 2);
      return c.err;
    }
  if (curFmtVersion > 900 && maxSGPoolItems == 0)
    maxSGPoolItems = 8;
  return E_OK;
}

int64_t StripeGroupDesc::usableFullBlocks(const SGDiskData *dP, int s)
{
  if (s <= 0)
    return 0;
  if (dP->alignSectors == 0)
    return dP->nSectors / s;
  int64_t n = dP->nSectors - (s - (int64_t)dP->alignSectors);
  return n < 0 ? 0 : n / s;
}

static bool diskInUse(const SGDiskData *dP)
{
  return dP->status == InUse || dP->status == Replacement;
}

Errno StripeGroupDesc::calcStripeGroupParms2(unsigned flag)
{
  int32_t *fgIds = static_cast<int32_t *>(malloc(MAX_DISKS_PER_SG * sizeof(int32_t)));
  uint8_t *fgFlags = static_cast<uint8_t *>(calloc(MAX_DISKS_PER_SG, 1));
  Errno err = E_OK;
  const uint8_t FGData = 1, FGMeta = 2;
  int nDisks = nDiskDataItems;
  int mapBits = nDisks > 0 ? nDisks : 1;
  if (fgIds == nullptr || fgFlags == nullptr)
  {
    err = E_NOMEM;
    goto exit;
  }

  nDisksInUse = 0;
  nFullBlocks = nMFullBlocks = 0;
  for (int i = 0; i < nDisks; i++)
  {
    const SGDiskData *d = diskDataPP[i];
    if (d == nullptr || !diskInUse(d))
      continue;
    nDisksInUse++;
    int64_t blocks = usableFullBlocks(d, sectorsPerFullBlock);
    if (d->holdsData)
      nFullBlocks += blocks;
    if (d->holdsMetadata)
      nMFullBlocks += blocks;
  }
  dataDisksBitmapP = reuseBitmap(dataDisksBitmapP, mapBits, ZeroBit);
  metadataDisksBitmapP = reuseBitmap(metadataDisksBitmapP, mapBits, ZeroBit);
  if (dataDisksBitmapP == nullptr || metadataDisksBitmapP == nullptr)
  {
    err = E_NOMEM;
    goto exit;
  }

  {
    int nGroups = 0;
    for (int i = 0; i < nDisks; i++)
    {
      SGDiskData *d = diskDataPP[i];
      if (d == nullptr)
        continue;
      int g = nGroups;
      if (d->failureGroupId != -1)
        for (int k = 0; k < nGroups; k++)
          if (fgIds[k] == d->failureGroupId)
          {
            g = k;
            break;
          }
      if (g == nGroups)
      {
        fgIds[g] = d->failureGroupId;
        fgFlags[g] = 0;
        failureGroupBitmapP[g] = reuseBitmap(failureGroupBitmapP[g], mapBits, ZeroBit);
        if (failureGroupBitmapP[g] == nullptr)
        {
          err = E_NOMEM;
          goto exit;
        }
        nGroups++;
      }
      d->fgIndex = g;
      if (!diskInUse(d))
        continue;
      (void)failureGroupBitmapP[g]->setToOne(i, nullptr);
      if (d->holdsData)
      {
        (void)dataDisksBitmapP->setToOne(i, nullptr);
        fgFlags[g] |= FGData;
      }
      if (d->holdsMetadata)
      {
        (void)metadataDisksBitmapP->setToOne(i, nullptr);
        fgFlags[g] |= FGMeta;
      }
    }
    nFailureGroups = nGroups;
    nDataFailureGroups = nMetadataFailureGroups = 0;
    for (int g = 0; g < nGroups; g++)
    {
      nDataFailureGroups += (fgFlags[g] & FGData) != 0;
      nMetadataFailureGroups += (fgFlags[g] & FGMeta) != 0;
    }
    for (int g = nGroups; g < MAX_DISKS_PER_SG && failureGroupBitmapP[g] != nullptr; g++)
    {
      delete failureGroupBitmapP[g];
      failureGroupBitmapP[g] = nullptr;
    }
  }

  if (poolDataP != nullptr)
    for (int p = 0; p < maxSGPoolItems; p++)
    {
      SGPoolData *pool = &poolDataP[p];
      pool->dataDisksBitmapP = reuseBitmap(pool->dataDisksBitmapP, mapBits, ZeroBit);
      pool->metadataDisksBitmapP = reuseBitmap(pool->metadataDisksBitmapP, mapBits, ZeroBit);
      if (pool->dataDisksBitmapP == nullptr || pool->metadataDisksBitmapP == nullptr)
      {
        err = E_NOMEM;
        goto exit;
      }
      pool->nDisks = pool->nInUse = pool->nDataDisks = pool->nMetadataDisks = 0;
      pool->nDataFGs = pool->nMetadataFGs = 0;
      pool->nFullBlocks = pool->nMFullBlocks = 0;
      if (pool->poolStatus == PoolNotInUse)
        continue;
      memset(fgFlags, 0, MAX_DISKS_PER_SG);
      for (int i = 0; i < nDisks; i++)
      {
        const SGDiskData *d = diskDataPP[i];
        if (d == nullptr || d->status == 0 || d->status == NotInUse ||
            d->storagePoolId != pool->poolId)
          continue;
        pool->nDisks++;
        if (!diskInUse(d))
          continue;
        pool->nInUse++;
        int64_t blocks = usableFullBlocks(d, sectorsPerFullBlock);
        if (d->holdsData)
        {
          pool->nDataDisks++;
          (void)pool->dataDisksBitmapP->setToOne(i, nullptr);
          if (d->fgIndex >= 0)
            fgFlags[d->fgIndex] |= FGData;
          pool->nFullBlocks += blocks;
        }
        if (d->holdsMetadata)
        {
          pool->nMetadataDisks++;
          (void)pool->metadataDisksBitmapP->setToOne(i, nullptr);
          if (d->fgIndex >= 0)
            fgFlags[d->fgIndex] |= FGMeta;
          pool->nMFullBlocks += blocks;
        }
      }
      for (int g = 0; g < nFailureGroups; g++)
      {
        pool->nDataFGs += (fgFlags[g] & FGData) != 0;
        pool->nMetadataFGs += (fgFlags[g] & FGMeta) != 0;
      }
      if (flag != 0 && pool->nDisks == 0)
        pool->poolStatus = PoolBeingDeleted;
    }

exit:
  free(fgIds);
  free(fgFlags);
  return err;
}
