// The file system descriptor's per-disk, log, snapshot and pool records.
#include "qx/stripe/SGDescRecords.h"

#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/Trace.h"

char *sgSharedCopy(const char *s)
{
  return StripeGroupDesc::allocSharedName(s, 0);
}

const char *DiskConfigStatusName(int status)
{
  switch (status)
  {
    case NotInUse: return "NotInUse";
    case InUse: return "InUse";
    case Suspended: return "Suspended";
    case BeingFormatted: return "BeingFormatted";
    case BeingAdded: return "BeingAdded";
    case BeingEmptied: return "BeingEmptied";
    case BeingDeleted: return "BeingDeleted";
    case BeingDeletedP: return "BeingDeleted-p";
    case ReferencesBeingRemoved: return "ReferencesBeingRemoved";
    case BeingReplaced: return "BeingReplaced";
    case Replacement: return "Replacement";
    case DiskStatusUnchanged: return "Unchanged";
    default: return "??";
  }
}

const char *DiskAvailabilityName(int availability)
{
  switch (availability)
  {
    case DiskAvailable: return "OK";
    case DiskUnavailable: return "Unavailable";
    case DiskRecovering: return "Recovering";
    case -1: return "Unchanged";
    default: return "??";
  }
}

const char *DiskHoldsName(int holdsData, int holdsMetadata)
{
  if (holdsData != 0)
    return holdsMetadata != 0 ? "dataAndMeta" : "dataOnly";
  return holdsMetadata != 0 ? "metadataOnly" : "descOnly";
}

const char *SnapStatusName(int status)
{
  switch (status)
  {
    case SnapInvalid: return "Invalid";
    case SnapNotInUse: return "NotInUse";
    case SnapBeingAdded: return "BeingAdded";
    case SnapValid: return "Valid";
    case SnapBeingEmptied: return "BeingEmptied";
    case SnapBeingDeleted: return "BeingDeleted";
    case SnapRestoring: return "Restoring";
    default: return "???";
  }
}

const char *PoolStatusName(int status)
{
  switch (status)
  {
    case PoolInvalid: return "Invalid";
    case PoolNotInUse: return "NotInUse";
    case PoolBeingAdded: return "BeingAdded";
    case PoolValid: return "Valid";
    case PoolBeingDeleted: return "BeingDeleted";
    default: return "???";
  }
}

// ---- cursor ----

Errno SGDescCursor::put32(uint32_t v)
{
  if (!fits(4))
    return E_SGDESC_SHORT;
  StoreBe32(p, v);
  p += 4;
  return E_OK;
}

Errno SGDescCursor::put16(uint16_t v)
{
  if (!fits(2))
    return E_SGDESC_SHORT;
  StoreBe16(p, v);
  p += 2;
  return E_OK;
}

Errno SGDescCursor::putBytes(const void *src, int n)
{
  if (!fits(n))
    return E_SGDESC_SHORT;
  memcpy(p, src, n);
  p += n;
  return E_OK;
}

Errno SGDescCursor::putString(const char *s)
{
  size_t len = s == nullptr ? 0 : strlen(s);
  if (len > 0xFFFF || !fits(2 + (int64_t)len + 1))
    return E_SGDESC_SHORT;
  StoreBe16(p, (uint16_t)len);
  if (len > 0)
    memcpy(p + 2, s, len);
  p[2 + len] = 0;
  p += 2 + len + 1;
  return E_OK;
}

Errno SGDescCursor::get32(uint32_t *v)
{
  if (!fits(4))
    return E_SGDESC_SHORT;
  *v = LoadBe32(p);
  p += 4;
  return E_OK;
}

Errno SGDescCursor::get16(uint16_t *v)
{
  if (!fits(2))
    return E_SGDESC_SHORT;
  *v = LoadBe16(p);
  p += 2;
  return E_OK;
}

Errno SGDescCursor::getBytes(void *dst, int n)
{
  if (!fits(n))
    return E_SGDESC_SHORT;
  memcpy(dst, p, n);
  p += n;
  return E_OK;
}

Errno SGDescCursor::getString(char **sP)
{
  uint16_t len;
  Errno err = get16(&len);
  if (err != E_OK)
    return err;
  if (!fits((int64_t)len + 1))
    return E_SGDESC_SHORT;
  *sP = nullptr;
  if (len > 0)
  {
    char *s = static_cast<char *>(malloc(len + 1));
    if (s == nullptr)
      return E_NOMEM;
    memcpy(s, p, len);
    s[len] = 0;
    *sP = s;
  }
  p += len + 1;
  return E_OK;
}

Errno SGDescCursor::getSharedString(char **sP)
{
  char *tmp = nullptr;
  Errno err = getString(&tmp);
  if (err != E_OK || tmp == nullptr)
    return err;
  char *s = StripeGroupDesc::allocSharedName(tmp, 0);
  free(tmp);
  if (s == nullptr)
    return E_NOMEM;
  *sP = s;
  return E_OK;
}

// ---- disk addresses in the 6- or 12-byte form ----

[[nodiscard]] static Errno putDA(SGDescCursor *c, const DiskAddr96 &da, int daSize)
{
  if (daSize == 12)
    return c->putBytes(&da, 12);
  DiskAddr48 narrow;
  narrow = da;
  return c->putBytes(&narrow, 6);
}

[[nodiscard]] static Errno getDA(SGDescCursor *c, DiskAddr96 *daP, int daSize)
{
  if (daSize == 12)
    return c->getBytes(daP, 12);
  DiskAddr48 narrow;
  SGD_TRY(c->getBytes(&narrow, 6));
  *daP = narrow;
  return E_OK;
}

// ---- per-disk record ----

int diskDataSize(const SGDiskData *dP, int fmtVersion, int daSize)
{
  int n = 74 + (dP->devNameHintP ? (int)strlen(dP->devNameHintP) : 0) +
          (dP->driverTypeP ? (int)strlen(dP->driverTypeP) : 0);
  if (daSize == 12)
    n += 4;
  if (fmtVersion >= 901)
    n += 4;
  return n;
}

[[nodiscard]] Errno encodeDiskData(SGDescCursor *c, SGDiskData *dP, int fmtVersion, int daSize)
{
  dP->nSectors_low32 = (uint32_t)dP->nSectors;
  dP->nSectors_high32 = (uint32_t)((uint64_t)dP->nSectors >> 32);
  SGD_TRY(c->putBytes(&dP->uid, 8));
  SGD_TRY(c->put32(dP->status));
  SGD_TRY(c->put32(dP->availability));
  SGD_TRY(c->put32(dP->failureConfigVersion));
  SGD_TRY(c->putString(dP->devNameHintP));
  SGD_TRY(c->putString(dP->driverTypeP));
  SGD_TRY(c->put32(dP->pSectorSize));
  SGD_TRY(c->put32(dP->failureGroupId));
  SGD_TRY(c->put16(dP->holdsData));
  SGD_TRY(c->put16(dP->holdsMetadata));
  SGD_TRY(c->put32(dP->nSectors_low32));
  SGD_TRY(c->put16(dP->quorumWeight[0]));
  SGD_TRY(c->put16(dP->quorumWeight[1]));
  SGD_TRY(c->put32(dP->inode0Sector));
  SGD_TRY(c->put32(dP->allocBitsPerRegion));
  SGD_TRY(c->put32(dP->allocSegOffset));
  SGD_TRY(c->put32(dP->allocSegNum));
  SGD_TRY(c->put32(dP->spare1));
  SGD_TRY(c->put32(dP->spare2));
  SGD_TRY(c->put32(dP->alignSectors));
  if (daSize == 12)
    SGD_TRY(c->put32(dP->nSectors_high32));
  if (fmtVersion >= 901)
    SGD_TRY(c->put32(dP->storagePoolId));
  return E_OK;
}

[[nodiscard]] Errno decodeDiskData(SGDescCursor *c, SGDiskData *dP, int fmtVersion, int daSize,
                     int subblocksPerFullBlock, int blockMapType)
{
  uint32_t w;
  uint16_t h;
  SGD_TRY(c->getBytes(&dP->uid, 8));
  SGD_TRY(c->get32(&w));
  dP->status = (int32_t)w;
  SGD_TRY(c->get32(&w));
  dP->availability = (int32_t)w;
  SGD_TRY(c->get32(&w));
  dP->failureConfigVersion = (int32_t)w;
  SGD_TRY(c->getString(&dP->devNameHintP));
  SGD_TRY(c->getString(&dP->driverTypeP));
  SGD_TRY(c->get32(&w));
  dP->pSectorSize = (int32_t)w;
  SGD_TRY(c->get32(&w));
  dP->failureGroupId = (int32_t)w;
  SGD_TRY(c->get16(&h));
  dP->holdsData = (int16_t)h;
  SGD_TRY(c->get16(&h));
  dP->holdsMetadata = (int16_t)h;
  SGD_TRY(c->get32(&dP->nSectors_low32));
  SGD_TRY(c->get16(&h));
  dP->quorumWeight[0] = (int16_t)h;
  SGD_TRY(c->get16(&h));
  dP->quorumWeight[1] = (int16_t)h;
  SGD_TRY(c->get32(&dP->inode0Sector));
  SGD_TRY(c->get32(&dP->allocBitsPerRegion));
  SGD_TRY(c->get32(&dP->allocSegOffset));
  SGD_TRY(c->get32(&dP->allocSegNum));
  SGD_TRY(c->get32(&dP->spare1));
  SGD_TRY(c->get32(&dP->spare2));
  SGD_TRY(c->get32(&dP->alignSectors));
  dP->nSectors_high32 = 0;
  // A 6-byte-address file system stores only the low word; it is taken as
  // unsigned so that a disk of 2^31 sectors or more keeps a positive size.
  dP->nSectors = (int64_t)dP->nSectors_low32;
  if (daSize == 12)
  {
    SGD_TRY(c->get32(&dP->nSectors_high32));
    dP->nSectors = (int64_t)(((uint64_t)dP->nSectors_high32 << 32) | dP->nSectors_low32);
  }
  // The suballocator serves a bounded number of chunks: a larger claim is
  // a damaged record, not something to lay out.
  if (dP->allocBitsPerRegion > MaxAllocBitsPerRegion || subblocksPerFullBlock <= 0)
    return E_INVAL;
  dP->allocRegionLen = (int32_t)(dP->allocBitsPerRegion / subblocksPerFullBlock) * 8 + 72;
  dP->suballoc.subInit((int)dP->allocBitsPerRegion, blockMapType == 0 ? 1 : 0,
                       (int)(dP->allocSegOffset + 4));
  if (fmtVersion >= 901)
  {
    SGD_TRY(c->get32(&w));
    dP->storagePoolId = (int32_t)w;
  }
  else
    dP->storagePoolId = 0;
  return E_OK;
}

// ---- log record ----

[[nodiscard]] Errno encodeLogData(SGDescCursor *c, const SGLogData *lP, int daSize)
{
  SGD_TRY(c->put32(lP->logGroupNum));
  SGD_TRY(putDA(c, lP->da, daSize));
  SGD_TRY(c->put32(lP->logSpare));
  SGD_TRY(c->putBytes(lP->logGenNum, 4));
  SGD_TRY(c->put32(lP->logInodeNum));
  SGD_TRY(c->put32(lP->nSectors));
  return E_OK;
}

[[nodiscard]] Errno decodeLogData(SGDescCursor *c, SGLogData *lP, int daSize)
{
  uint32_t w;
  SGD_TRY(c->get32(&w));
  lP->logGroupNum = (int32_t)w;
  SGD_TRY(getDA(c, &lP->da, daSize));
  SGD_TRY(c->get32(&lP->logSpare));
  SGD_TRY(c->getBytes(lP->logGenNum, 4));
  SGD_TRY(c->get32(&w));
  lP->logInodeNum = (int32_t)w;
  SGD_TRY(c->get32(&w));
  lP->nSectors = (int32_t)w;
  return E_OK;
}

// ---- snapshot record ----

int snapDataSize(const SGSnapData *sP, int fmtVersion, int daSize, int nReplicas)
{
  int n = 51 + daSize * nReplicas + (sP->snapDirNameP ? (int)strlen(sP->snapDirNameP) : 0);
  if (fmtVersion >= 903)
    n += 4;
  return n;
}

static int32_t inodeOrNone(uint32_t w)
{
  return w == 0 ? -1 : (int32_t)w;
}

[[nodiscard]] Errno encodeSnapData(SGDescCursor *c, const SGSnapData *sP, int fmtVersion, int daSize,
                     int nReplicas)
{
  SGD_TRY(c->put32(sP->snapStatus));
  SGD_TRY(c->put32(sP->snapId));
  SGD_TRY(c->put32(sP->snapMountId));
  if (nReplicas < 0 || nReplicas > RepDiskAddr::MAX_REPLICAS)
    return E_INVAL;
  if (nReplicas > 0)
  {
    // Through an aligned copy: the record's addresses start at any byte.
    DiskAddr96 tmp[RepDiskAddr::MAX_REPLICAS];
    sP->snapInodeDA.putIntoArray(tmp, 0, nReplicas, daSize);
    SGD_TRY(c->putBytes(tmp, nReplicas * daSize));
  }
  SGD_TRY(c->putString(sP->snapDirNameP));
  SGD_TRY(c->putBytes(sP->resIdSnapId, 8));
  SGD_TRY(c->putBytes(&sP->resIdStripeId, 8));
  SGD_TRY(c->putBytes(sP->snapTime, 8));
  SGD_TRY(c->put32(sP->snapXAttrFileInode));
  SGD_TRY(c->put32(sP->snapUserQFInode));
  SGD_TRY(c->put32(sP->snapGroupQFInode));
  if (fmtVersion >= 903)
    SGD_TRY(c->put32(sP->snapFilesetQFInode));
  return E_OK;
}

[[nodiscard]] Errno decodeSnapData(SGDescCursor *c, SGSnapData *sP, int fmtVersion, int daSize,
                     int nReplicas)
{
  uint32_t w;
  SGD_TRY(c->get32(&w));
  sP->snapStatus = (int32_t)w;
  SGD_TRY(c->get32(&w));
  sP->snapId = (int32_t)w;
  SGD_TRY(c->get32(&w));
  sP->snapMountId = (int32_t)w;
  if (nReplicas < 0 || nReplicas > RepDiskAddr::MAX_REPLICAS ||
      !c->fits((int64_t)nReplicas * daSize))
    return E_SGDESC_SHORT;
  if (nReplicas > 0)
  {
    // Through an aligned copy: the record's addresses start at any byte.
    DiskAddr96 tmp[RepDiskAddr::MAX_REPLICAS];
    memcpy(tmp, c->p, nReplicas * daSize);
    sP->snapInodeDA.getFromArray(tmp, 0, nReplicas, daSize);
    c->p += nReplicas * daSize;
  }
  SGD_TRY(c->getSharedString(&sP->snapDirNameP));
  SGD_TRY(c->getBytes(sP->resIdSnapId, 8));
  SGD_TRY(c->getBytes(&sP->resIdStripeId, 8));
  SGD_TRY(c->getBytes(sP->snapTime, 8));
  SGD_TRY(c->get32(&w));
  sP->snapXAttrFileInode = inodeOrNone(w);
  SGD_TRY(c->get32(&w));
  sP->snapUserQFInode = inodeOrNone(w);
  SGD_TRY(c->get32(&w));
  sP->snapGroupQFInode = inodeOrNone(w);
  sP->snapFilesetQFInode = -1;
  if (fmtVersion >= 903)
  {
    SGD_TRY(c->get32(&w));
    sP->snapFilesetQFInode = (int32_t)w;
  }
  return E_OK;
}

// ---- pool record ----

int poolDataSize(const SGPoolData *pP)
{
  return 35 + (pP->poolNameP ? (int)strlen(pP->poolNameP) : 0);
}

[[nodiscard]] Errno encodePoolData(SGDescCursor *c, const SGPoolData *pP)
{
  SGD_TRY(c->put32(pP->poolId));
  SGD_TRY(c->putString(pP->poolNameP));
  SGD_TRY(c->put32(pP->nAllocRegions));
  SGD_TRY(c->put32(pP->nSegmentsPerRegion));
  SGD_TRY(c->put32(pP->bytesPerAllocSegment));
  SGD_TRY(c->put32(pP->blockMapType));
  SGD_TRY(c->put32(pP->allocMapInode));
  SGD_TRY(c->put32(pP->allocSumInode));
  SGD_TRY(c->put32(pP->poolStatus));
  return E_OK;
}

[[nodiscard]] Errno decodePoolData(SGDescCursor *c, SGPoolData *pP, int slot)
{
  uint32_t w;
  SGD_TRY(c->get32(&w));
  if (w != 0xFFFFFFFFu && (w & 0xFFFF) != (uint32_t)slot)
    return E_INVAL;
  pP->poolId = (int32_t)w;
  SGD_TRY(c->getSharedString(&pP->poolNameP));
  SGD_TRY(c->get32(&w));
  pP->nAllocRegions = (int32_t)w;
  SGD_TRY(c->get32(&w));
  pP->nSegmentsPerRegion = (int32_t)w;
  SGD_TRY(c->get32(&w));
  pP->bytesPerAllocSegment = (int32_t)w;
  SGD_TRY(c->get32(&w));
  pP->blockMapType = (int32_t)w;
  SGD_TRY(c->get32(&w));
  pP->allocMapInode = inodeOrNone(w);
  SGD_TRY(c->get32(&w));
  pP->allocSumInode = inodeOrNone(w);
  SGD_TRY(c->get32(&w));
  pP->poolStatus = (int32_t)w;
  return E_OK;
}

// ---- copies ----

int strcmpn(const char *a, const char *b)
{
  return strcmp(a == nullptr ? "" : a, b == nullptr ? "" : b);
}

[[nodiscard]] Errno replaceString(char **slot, const char *s)
{
  if ((*slot == nullptr && s == nullptr) ||
      (*slot != nullptr && s != nullptr && strcmp(*slot, s) == 0))
    return E_OK;
  char *copy = nullptr;
  if (s != nullptr)
  {
    copy = strdup(s);
    if (copy == nullptr)
      return E_NOMEM;
  }
  free(*slot);
  *slot = copy;
  return E_OK;
}

[[nodiscard]] Errno copyDiskData(SGDiskData *dst, const SGDiskData *src)
{
  TRACE_X(TRACE_fs, 5, 0x305C3530,
                "copyDisk %s type %s uid=%08X:%08X stat %s avail %s holds %s quorum={%d,%d} seg=%d\n",
                src->devNameHintP ? src->devNameHintP : "NULL",
                src->driverTypeP ? src->driverTypeP : "NULL", src->uid.word[0], src->uid.word[1],
                DiskConfigStatusName(src->status), DiskAvailabilityName(src->availability),
                DiskHoldsName(src->holdsData, src->holdsMetadata), src->quorumWeight[0],
                src->quorumWeight[1], src->allocSegNum);
  SGD_TRY(replaceString(&dst->devNameHintP, src->devNameHintP));
  SGD_TRY(replaceString(&dst->driverTypeP, src->driverTypeP));
  dst->uid = src->uid;
  dst->status = src->status;
  dst->availability = src->availability;
  dst->failureConfigVersion = src->failureConfigVersion;
  dst->pSectorSize = src->pSectorSize;
  dst->failureGroupId = src->failureGroupId;
  dst->holdsData = src->holdsData;
  dst->holdsMetadata = src->holdsMetadata;
  dst->nSectors_low32 = src->nSectors_low32;
  dst->nSectors_high32 = src->nSectors_high32;
  dst->nSectors = src->nSectors;
  dst->quorumWeight[0] = src->quorumWeight[0];
  dst->quorumWeight[1] = src->quorumWeight[1];
  dst->inode0Sector = src->inode0Sector;
  dst->allocBitsPerRegion = src->allocBitsPerRegion;
  dst->allocSegOffset = src->allocSegOffset;
  dst->allocSegNum = src->allocSegNum;
  dst->spare1 = src->spare1;
  dst->spare2 = src->spare2;
  dst->alignSectors = src->alignSectors;
  dst->allocRegionLen = src->allocRegionLen;
  dst->suballoc = src->suballoc;
  dst->fgIndex = src->fgIndex;
  dst->storagePoolId = src->storagePoolId;
  return E_OK;
}

void destroyDiskData(SGDiskData *dP)
{
  free(dP->devNameHintP);
  free(dP->driverTypeP);
  dP->devNameHintP = nullptr;
  dP->driverTypeP = nullptr;
  dP->suballoc.subMagic = 0;
}
