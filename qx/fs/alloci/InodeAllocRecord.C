// Inode allocation segment records: geometry, validation, the version 1
// tail, formatting and the replay of their log records
// (InodeAllocRecord.h).
#include "qx/fs/alloci/InodeAllocRecord.h"

#include <string.h>

#include "qx/classes/basic/Checksum.h"

namespace {

const Errno E_STALE_VERSION = 225;

IAllocRecordHeader *hdr(char *p)
{
  return reinterpret_cast<IAllocRecordHeader *>(p);
}
const IAllocRecordHeader *hdr(const char *p)
{
  return reinterpret_cast<const IAllocRecordHeader *>(p);
}

BigEndUInt32 *words(char *p)
{
  return reinterpret_cast<BigEndUInt32 *>(p + IAllocHeaderLen);
}

}  // namespace

const char *InodeAllocStateName(int state)
{
  switch (state)
  {
    case InodeUsedBit: return "InodeUsed";
    case ToBeDeletedBit: return "ToBeDeleted";
    case BeingCreatedBit: return "BeingCreated";
    case InodeFreeBit: return "InodeFree";
    default: return "?";
  }
}

int IAllocCalcBytesPerSegment(int nElements)
{
  return IAllocHeaderLen + 4 * FatBitmap::calcNWords(nElements);
}

int IAllocCalcInodesPerSegment(int bytes)
{
  if (bytes < IAllocHeaderLen)
    return 0;
  return FatBitmap::calcNFatBits((bytes - IAllocHeaderLen) / 4);
}

Errno IAllocValidateRecord(const char *dataP, int bufLen)
{
  if (dataP == nullptr || bufLen < IAllocHeaderLen)
    return E_VALIDATE;
  const IAllocRecordHeader *h = hdr(dataP);
  if (h->magic.get() != IAllocMagic)
    return E_VALIDATE;
  uint32_t v = h->version.get();
  if (v != IAllocVersion1 && v != IAllocVersion2)
    return E_VALIDATE;
  // The length comes from disk: the checksum is never taken past the
  // bytes at hand.
  uint32_t len = h->length.get();
  if (len < static_cast<uint32_t>(IAllocHeaderLen) || len > static_cast<uint32_t>(bufLen))
    return E_VALIDATE;
  uint32_t sum = h->checksum.get();
  if (sum != IAllocNoChecksum && sum != CalcChecksum(dataP, static_cast<int>(len), IAllocChecksumOffset))
    return E_VALIDATE;
  return E_OK;
}

int64_t IAllocVersion1DefinedBytes(int64_t nInodes, int64_t nRegions)
{
  if (nRegions <= 0)
    return IAllocHeaderLen;
  int64_t perRegion = nInodes <= 0 ? 0 : (nInodes + nRegions - 1) / nRegions;
  return IAllocHeaderLen + 4 * ((2 * perRegion + 31) / 32);
}

void IAllocFixVersion1Record(char *dataP, int bytesPerSegment, int64_t nInodes, int64_t nRegions,
                             int curFmtVersion)
{
  IAllocRecordHeader *h = hdr(dataP);
  if (h->version.get() != IAllocVersion1)
    return;
  int64_t defined = IAllocVersion1DefinedBytes(nInodes, nRegions);
  if (defined < bytesPerSegment)
    memset(dataP + defined, 0, static_cast<size_t>(bytesPerSegment - defined));
  if (curFmtVersion > 6)
    h->version.set(IAllocVersion2);
}

void IAllocFormatRecord(char *dataP, int bytesPerSegment, int nElements, int first, int end)
{
  memset(dataP, 0, static_cast<size_t>(bytesPerSegment));
  IAllocRecordHeader *h = hdr(dataP);
  h->magic.set(IAllocMagic);
  h->version.set(IAllocVersion2);
  h->length.set(static_cast<uint32_t>(bytesPerSegment));
  h->checksum.set(IAllocNoChecksum);
  h->objectVersion.set(0);
  if (nElements <= 0)
    return;
  FatBitmap m(nElements, InvalidFatBit, words(dataP));
  if (first < 0)
    first = 0;
  if (end > nElements)
    end = nElements;
  m.setRangeToOne(first, end > first ? end - first : 0);
}

void IAllocStoreChecksum(char *dataP, int len)
{
  hdr(dataP)->checksum.set(CalcChecksum(dataP, len, IAllocChecksumOffset));
}

// ---- Log records

const char *IAllocLogLayout(LogRecordType type)
{
  switch (type)
  {
    case IAllocCreateOldLogRec:
    case IAllocFreeLogRec:
    case IAllocToBeDeletedLogRec:
    case IAllocUsedLogRec: return "r284";
    case IAllocCreateLogRec: return "r2844";
    default: return nullptr;
  }
}

Errno IAllocReadLogRecord(LogFile *lfP, LogRecordType type, int *eofP, IAllocLogRecord *rP)
{
  IAllocLogRecord &r = *rP;
  if (type == IAllocCreateLogRec)
    return lfP->getNextRecord(type, eofP, "r2844", &r.addr, &r.sectors, &r.version, &r.element, &r.recordNo);
  if (IAllocLogLayout(type) == nullptr)
    return E_VALIDATE;
  r.recordNo = -1;
  return lfP->getNextRecord(type, eofP, "r284", &r.addr, &r.sectors, &r.version, &r.element);
}

Errno IAllocApplyLogRecord(char *blkP, int blkLen, int nElements, LogRecordType type, int64_t version,
                           int32_t element, bool inReservedRange, IAllocReplayAction *actionP)
{
  *actionP = IAllocReplayNothing;
  if (blkLen < IAllocHeaderLen)
    return E_VALIDATE;
  IAllocRecordHeader *h = hdr(blkP);
  uint32_t len = h->length.get();
  if (len < static_cast<uint32_t>(IAllocHeaderLen) || len > static_cast<uint32_t>(blkLen))
    return E_VALIDATE;
  int64_t onDisk = static_cast<int64_t>(h->objectVersion.get());
  if (onDisk > version)
    return E_OK;
  if (onDisk == version)
  {
    *actionP = IAllocReplayRewrite;
    return E_OK;
  }
  if (onDisk + 1 != version)
    return E_STALE_VERSION;
  if (IAllocLogLayout(type) == nullptr)
    return E_VALIDATE;
  if (nElements <= 0 || element < 0 || element >= nElements)
    return E_VALIDATE;
  // The words the record's length holds must cover the element map.
  int wordBytes = static_cast<int>(len) - IAllocHeaderLen;
  if (wordBytes < 4 * FatBitmap::calcNWords(nElements))
    return E_INVAL;
  Errno err = E_OK;
  FatBitmap m(nElements, words(blkP), wordBytes, &err);
  if (err != E_OK)
    return E_INVAL;
  FatBit old = InodeUsedBit;
  err = m.getValue(element, &old);
  if (err != E_OK)
    return E_VALIDATE;
  FatBit next = InodeUsedBit;
  bool allowed = true;
  switch (type)
  {
    case IAllocCreateOldLogRec:
      next = BeingCreatedBit;
      allowed = old == InodeFreeBit;
      break;
    case IAllocCreateLogRec:
      next = BeingCreatedBit;
      allowed = old == InodeFreeBit || (inReservedRange && old == InodeUsedBit);
      break;
    case IAllocFreeLogRec:
      next = InodeFreeBit;
      allowed = old != InodeFreeBit;
      break;
    case IAllocToBeDeletedLogRec:
      next = ToBeDeletedBit;
      allowed = old != InodeFreeBit;
      break;
    case IAllocUsedLogRec:
      next = InodeUsedBit;
      break;
    default: return E_VALIDATE;
  }
  if (!allowed)
    return E_BUSY;
  err = m.setToValue(element, next, &old);
  if (err != E_OK)
    return E_VALIDATE;
  h->objectVersion.set(static_cast<uint64_t>(version));
  IAllocStoreChecksum(blkP, static_cast<int>(len));
  *actionP = IAllocReplayApplied;
  return E_OK;
}
