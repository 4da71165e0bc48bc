// The blocks of the ACL data file in memory (AclBlock.h).
#include "qx/fs/acl/AclBlock.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/AclImageCodec.h"

namespace {

AclRecordHead *headAt(char *dataP, uint32_t off)
{
  return reinterpret_cast<AclRecordHead *>(dataP + off);
}

const AclRecordHead *headAt(const char *dataP, uint32_t off)
{
  return reinterpret_cast<const AclRecordHead *>(dataP + off);
}

bool isFree(const AclRecordHead *h)
{
  return (h->flags.get() & aclRecFree) != 0;
}

void putFreeUnit(char *dataP, uint32_t off, uint32_t remaining)
{
  memset(dataP + off, 0, aclUnit);
  AclRecordHead *h = headAt(dataP, off);
  h->flags.set(aclRecFree);
  h->hashOrLen.set(remaining);
}

// Free records of lengths len, len - 16, ..., 16 from off.
void formatRun(char *dataP, uint32_t off, uint32_t len)
{
  for (uint32_t i = 0; i < len; i += aclUnit)
    putFreeUnit(dataP, off + i, len - i);
}

// The record at off is whole: a positive multiple of 16 inside the area,
// known flags, an image no longer than the largest, none when free.
bool recordWhole(const char *dataP, uint32_t off, uint32_t usable)
{
  if (usable - off < aclUnit)
    return false;
  const AclRecordHead *h = headAt(dataP, off);
  const uint32_t len = aclRecordLength(h);
  if ((h->flags.get() & ~(aclRecFree | aclRecUnref)) != 0 || len == 0 || (len & aclAlignMask) != 0 ||
      len > usable - off)
    return false;
  return isFree(h) ? h->dataLen.get() == 0 : h->dataLen.get() <= aclMaxDataLen;
}

}  // namespace

uint32_t aclRecordLength(const AclRecordHead *headP)
{
  return isFree(headP) ? headP->hashOrLen.get() : aclRecordLengthFor(headP->dataLen.get());
}

Errno aclIndexOf(int64_t block, uint32_t off, uint32_t blockBytes, uint32_t *indexP)
{
  if (block < 0 || static_cast<uint64_t>(block) >= aclFileLimit / (blockBytes != 0 ? blockBytes : 1))
    return E_INVAL;
  const uint64_t pos = static_cast<uint64_t>(block) * blockBytes + off;
  if ((pos & aclAlignMask) != 0 || pos == 0 || pos >= aclFileLimit)
    return E_INVAL;
  *indexP = static_cast<uint32_t>(pos / aclUnit);
  return E_OK;
}

void aclIndexToBlock(uint32_t index, uint32_t blockBytes, int64_t *blockP, uint32_t *offP)
{
  LOGASSERT(blockBytes > 0);
  const uint64_t pos = static_cast<uint64_t>(index) * aclUnit;
  *blockP = static_cast<int64_t>(pos / blockBytes);
  *offP = static_cast<uint32_t>(pos - static_cast<uint64_t>(*blockP) * blockBytes);
}

void aclFormatBlock0(char *dataP, uint32_t blockBytes)
{
  LOGASSERT(aclUsableBytes(blockBytes) > sizeof(AclFileHeader));
  memset(dataP, 0, blockBytes);
  auto *h = reinterpret_cast<AclFileHeader *>(dataP);
  h->magic.set(aclFileMagic);
  h->version.set(aclFileVersion);
  formatRun(dataP, aclAreaStart(0), aclUsableBytes(blockBytes) - aclAreaStart(0));
}

Errno aclCheckHeader(const char *dataP, uint32_t blockBytes, uint32_t *collectedP)
{
  if (blockBytes < sizeof(AclFileHeader))
    return E_VALIDATE;
  const auto *h = reinterpret_cast<const AclFileHeader *>(dataP);
  if (h->magic.get() != aclFileMagic)
    return E_VALIDATE;
  if (h->version.get() != aclFileVersion)
    return E_ACL_FILE_VERSION;
  *collectedP = h->collectedUnits.get();
  return E_OK;
}

Errno aclCheckBlock(const char *dataP, int64_t block, uint32_t blockBytes)
{
  const uint32_t usable = aclUsableBytes(blockBytes);
  if (block < 0 || usable <= aclAreaStart(block))
    return E_VALIDATE;
  uint32_t collected;
  if (block == 0 && aclCheckHeader(dataP, blockBytes, &collected) != E_OK)
    return E_VALIDATE;
  for (uint32_t off = aclAreaStart(block); off < usable; off += aclRecordLength(headAt(dataP, off)))
    if (!recordWhole(dataP, off, usable))
      return E_VALIDATE;
  return E_OK;
}

Errno aclCheckRecord(const char *dataP, int64_t block, uint32_t off, uint32_t blockBytes, const char **imageP,
                     uint32_t *lenP, bool *unrefP)
{
  const uint32_t usable = aclUsableBytes(blockBytes);
  if ((off & aclAlignMask) != 0 || off < aclAreaStart(block) || off >= usable || !recordWhole(dataP, off, usable))
    return E_VALIDATE;
  const AclRecordHead *h = headAt(dataP, off);
  if (isFree(h))
    return E_VALIDATE;
  const uint32_t len = h->dataLen.get();
  const char *imgP = dataP + off + sizeof(AclRecordHead);
  if (h->hashOrLen.get() != hashAcl(len, imgP))
    return E_VALIDATE;
  *imageP = imgP;
  *lenP = len;
  *unrefP = (h->flags.get() & aclRecUnref) != 0;
  return E_OK;
}

Errno aclInitFreeSpace(char *dataP, int64_t block, uint32_t blockBytes, bool fresh, uint32_t *largestP)
{
  const uint32_t start = aclAreaStart(block), usable = aclUsableBytes(blockBytes);
  if (fresh)
  {
    if (usable <= start)
      return E_VALIDATE;
    formatRun(dataP, start, usable - start);
    *largestP = usable - start;
    return E_OK;
  }
  Errno err = aclCheckBlock(dataP, block, blockBytes);
  if (err != E_OK)
    return err;
  uint32_t largest = 0;
  for (uint32_t off = start; off < usable;)
  {
    const AclRecordHead *h = headAt(dataP, off);
    if (!isFree(h))
    {
      off += aclRecordLength(h);
      continue;
    }
    uint32_t end = off;
    while (end < usable && isFree(headAt(dataP, end)))
      end += aclRecordLength(headAt(dataP, end));
    formatRun(dataP, off, end - off);
    largest = end - off > largest ? end - off : largest;
    off = end;
  }
  *largestP = largest;
  return E_OK;
}

Errno aclScanBlock(const char *dataP, int64_t block, uint32_t blockBytes, const char *imageP, uint32_t len,
                   uint32_t hash, AclBlockScan *scanP)
{
  Errno err = aclCheckBlock(dataP, block, blockBytes);
  if (err != E_OK)
    return err;
  const uint32_t need = aclRecordLengthFor(len), usable = aclUsableBytes(blockBytes);
  *scanP = AclBlockScan();
  for (uint32_t off = aclAreaStart(block); off < usable; off += aclRecordLength(headAt(dataP, off)))
  {
    const AclRecordHead *h = headAt(dataP, off);
    const uint32_t rlen = aclRecordLength(h);
    if (isFree(h))
    {
      if (rlen >= need && (scanP->candidate < 0 || rlen < scanP->candidateLen))
      {
        scanP->candidate = off;
        scanP->candidateLen = rlen;
      }
      scanP->largestFree = rlen > scanP->largestFree ? rlen : scanP->largestFree;
    }
    else if (rlen == need && h->hashOrLen.get() == hash && h->dataLen.get() == len &&
             memcmp(dataP + off + sizeof(AclRecordHead), imageP, len) == 0)
    {
      scanP->existing = off;
      break;
    }
  }
  return E_OK;
}

Errno aclPlaceRecord(char *dataP, int64_t block, uint32_t blockBytes, uint32_t off, uint32_t freeLen,
                     const char *imageP, uint32_t len, uint32_t hash, bool *reformattedP)
{
  const uint32_t need = aclRecordLengthFor(len), usable = aclUsableBytes(blockBytes);
  *reformattedP = false;
  if (len > aclMaxDataLen || freeLen < need || off < aclAreaStart(block) || off >= usable ||
      !isFree(headAt(dataP, off)) || aclRecordLength(headAt(dataP, off)) != freeLen)
    return E_INVAL;
  const bool restAsStated = need == freeLen || (isFree(headAt(dataP, off + need)) &&
                                                aclRecordLength(headAt(dataP, off + need)) == freeLen - need);
  if (!restAsStated)
  {
    uint32_t largest;
    Errno err = aclInitFreeSpace(dataP, block, blockBytes, false, &largest);
    if (err != E_OK)
      return err;
    *reformattedP = true;
  }
  memset(dataP + off, 0, need);
  AclRecordHead *h = headAt(dataP, off);
  h->dataLen.set(static_cast<uint16_t>(len));
  h->hashOrLen.set(hash);
  memcpy(dataP + off + sizeof(AclRecordHead), imageP, len);
  return E_OK;
}

void aclFreeRecord(char *dataP, uint32_t off)
{
  AclRecordHead *h = headAt(dataP, off);
  const uint32_t len = aclRecordLength(h);
  memset(dataP + off, 0, aclUnit);
  h->flags.set(aclRecFree);
  h->hashOrLen.set(len);
}

uint32_t aclMarkAllUnref(char *dataP, int64_t block, uint32_t blockBytes)
{
  const uint32_t usable = aclUsableBytes(blockBytes);
  uint32_t n = 0;
  for (uint32_t off = aclAreaStart(block); off < usable; off += aclRecordLength(headAt(dataP, off)))
  {
    AclRecordHead *h = headAt(dataP, off);
    if (isFree(h) || (h->flags.get() & aclRecUnref) != 0)
      continue;
    h->flags.set(static_cast<uint16_t>(h->flags.get() | aclRecUnref));
    n++;
  }
  return n;
}
