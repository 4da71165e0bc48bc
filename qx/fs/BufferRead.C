// Reading a block into its buffer: how much of the block to read and where
// it goes in the data buffer, the read of whole sectors from the current
// address, the zero-fill of what is not stored (holes, preallocated space,
// the tail past the stored data), and the copy of caller bytes into the
// valid range.
//
// The valid range is [blockOffset + bufferOffset, + validBufferLength); a
// byte at block offset x sits at buffer position x - blockOffset; at most
// one of blockOffset and bufferOffset is non-zero.  Bytes from
// initializedDataLength to the end of the valid range are logically zero
// and are zeroed when first needed, so stale page-pool bytes are never
// read or written.
#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/BufferStaging.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

uint64_t BuffAccessCount = 0;

void (*bufferDiskIOWatchP)(BufferDesc *bdP, int isWrite, const RepDiskAddr &target, int nSectors, int bufOffset) = nullptr;

namespace {

using bufstaging::accessCount;
using bufstaging::MaxDirBlockSize;
using bufstaging::roundDown;
using bufstaging::roundUp;

bool isPhantom(const RepDiskAddr &a)
{
  return a.isOK() && (a.da[0].getFlags() & DA_FLAG_PREALLOC) != 0;
}

}  // namespace

int BufferDesc::sectorSize() const
{
  return sectorSizeOrDefault(sgP.get()->getSGDescP()->sectorSize);
}

int BufferDesc::subblockSize() const
{
  return sgP.get()->getSGDescP()->subblockSize;
}

int BufferDesc::fileBlockSize() const
{
  int n = ofP.get()->metadata.getSubblocksPerFileBlock();
  LOGASSERT_TEXT(n > 0, "ofP->getSubblocksPerFileBlock() != -1");
  return n * subblockSize();
}

char *BufferDesc::bufAddr() const
{
  return dataOf(dataBufP.get());
}

int32_t BufferDesc::calcEOFOffset() const
{
  const int64_t blockBytes = fileBlockSize();
  const int64_t start = bufferdataBlockNum * blockBytes;
  const int64_t size = ofP.get()->metadata.getFileSize();
  if (size <= start)
    return 0;
  return static_cast<int32_t>(size - start < blockBytes ? size - start : blockBytes);
}

Errno BufferDesc::readBuffer(FSOperation *opP, int32_t readOffset, int32_t readLen, int32_t bufOffset)
{
  LOGASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  opP->changeBufLockToXw(this);
  ioState = BufferReading;
  StripeGroup *sgPtr = sgP.get();
  OpenFile *fileP = ofP.get();
  const fsDiskAddr *fsdaP = &readAddr();
  LOGASSERT_TEXT(!fsdaP->isNULL(), "!fsdaP->isNULL()");
  LOGASSERT_TEXT(!fsdaP->isDITTO(), "!fsdaP->isDITTO()");
  const int ss = sectorSize();
  Errno err = E_OK;

  if (fsdaP->isBroken())
    err = E_IO;
  else if (isPhantom(*fsdaP))
  {
    // Allocated but never written: reads as zeroes.
    if (readLen == 0)
    {
      LOGASSERT_TEXT(readOffset == 0, "readOffset == 0");
      LOGASSERT_TEXT(bufOffset == 0, "bufOffset == 0");
      readLen = fsdaP->nSubblocks * subblockSize();
    }
    LOGASSERT_TEXT(readLen <= dataBufP.get()->getDataLen() - bufOffset, "zeroLen <= dataBufP->getDataLen()-bufOffset");
    memset(bufAddr() + bufOffset, 0, static_cast<size_t>(readLen));
  }
  else
  {
    RepDiskAddr from = *fsdaP;
    int numSectors;
    if (readLen != 0 || readOffset != 0)
    {
      numSectors = readLen / ss;
      int offsetInSectors = readOffset / ss;
      LOGASSERT_TEXT(numSectors + offsetInSectors <= fsdaP->nSubblocks * sgPtr->getSGDescP()->getSectorsPerSubblock(),
                     "(numSectors + offsetInSectors) <= fsdaP->getNSubblocks() * sgP->getSectorsPerSubblock()");
      LOGASSERT_TEXT(readLen == numSectors * ss, "readLen == numSectors * sgP->getSectorSize()");
      LOGASSERT_TEXT(readOffset == offsetInSectors * ss, "readOffset == offsetInSectors * sgP->getSectorSize()");
      from.incSectorAddress(offsetInSectors);
    }
    else
    {
      LOGASSERT_TEXT(!dataValid && !dataDirty, "!dataValid && !dataDirty");
      numSectors = fsdaP->nSubblocks * sgPtr->getSGDescP()->getSectorsPerSubblock();
      bufOffset = 0;
    }
    LOGASSERT_TEXT(bufOffset + numSectors * ss <= dataBufP.get()->getDataLen(),
                   "bufOffset + numSectors * sectorSize <= dataBufP->getDataLen()");
    if (bufferDiskIOWatchP != nullptr)
      bufferDiskIOWatchP(this, 0, from, numSectors, bufOffset);
    // The block's type checks every fill that holds its start (BufferCheck.C).
    BlockCheckCall call{};
    BlockPlace place{};
    const BlockCheckRoutine check = fillCheck(readOffset, numSectors * ss, &call, &place);
    err = sgPtr->readRepDAExt(from, numSectors, dataBufP.get(), 0, bufOffset, static_cast<int>(fileP->getInodeNum()),
                              bufferdataBlockNum, check, check == blockCheckThrough ? &call : nullptr);
  }
  if (err == E_OK)
  {
    dataValid = 1;
    fileP->dioFlushNeeded = 1;
  }
  ioState = BufferNoIO;
  return err;
}

Errno BufferDesc::makeBufferValid(FSOperation *opP, int32_t startOffset, int32_t bytesReq, int flags)
{
  const int32_t fbs = fileBlockSize();
  const int32_t ss = sectorSize();
  const int32_t sbs = subblockSize();
  const fsDiskAddr &da = readAddr();
  const bool usable = da.isOK();
  const int32_t dataSizeOnDisk = usable ? da.nSubblocks * sbs : 0;
  const int32_t eofOffset = calcEOFOffset();
  Errno err = E_OK;

  if (bytesReq <= 0)
  {
    LOGASSERT_TEXT(startOffset == 0, "startOffset == 0");
    bytesReq = eofOffset > dataSizeOnDisk ? eofOffset : dataSizeOnDisk;
    if ((flags & 0x20) != 0 && bytesReq > MaxDirBlockSize)
      bytesReq = MaxDirBlockSize;
  }
  const int32_t end = startOffset + bytesReq;

  bool covered = dataValid && blockOffset + bufferOffset <= startOffset &&
                 end <= blockOffset + bufferOffset + validBufferLength;
  if (!covered)
  {
    int32_t adjOffset = 0;
    int32_t sizeToRead = dataSizeOnDisk;
    int32_t minBufferSize = 0;
    bool small = false;
    LOGASSERT_TEXT(!da.isDITTO(), "!daP->isDITTO()");
    const bool phantom = isPhantom(da);
    if (da.isNULL())
    {
      smallBufferUse = static_cast<uint32_t>(accessCount());
      minBufferSize = roundUp(eofOffset, ss);
      sizeToRead = 0;
    }
    else if (da.isBroken())
      return E_IO;
    else if (startOffset >= dataSizeOnDisk || addrDirty)
      smallBufferUse = static_cast<uint32_t>(accessCount());
    else if (!phantom && bytesReq > 0 && !((flags & 0x01) != 0 && (flags & 0x10) == 0) &&
             (!dataValid || static_cast<int64_t>(accessCount() - smallBufferUse) > bufstaging::SmallGap ||
              (flags & 0x20) != 0) &&
             bytesReq <= bufstaging::SmallSubblocks * sbs)
    {
      // The gap keeps a buffer whose contents were sized lately from
      // being cut small again; one that holds nothing has nothing to keep
      // (and the count moves only with small stagings: with the gap alone
      // a daemon that only reads would never stage one small).
      // Dirty contents are written before a small read drops them.
      if (dataValid && __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0 && flushBuffer(0) != E_OK)
        smallBufferUse = static_cast<uint32_t>(accessCount());
      else
      {
        smallBufferUse = static_cast<uint32_t>(__atomic_add_fetch(&BuffAccessCount, 1, __ATOMIC_RELAXED));
        adjOffset = roundDown(startOffset, ss);
        sizeToRead = end - adjOffset;
        small = true;
      }
    }
    else if (!phantom && bytesReq > 0 && (flags & 0x07) != 0)
    {
      smallBufferUse = static_cast<uint32_t>(accessCount());
      minBufferSize = fbs;
      if (!dataValid)
      {
        adjOffset = roundDown(startOffset, ss);
        sizeToRead = end - adjOffset;
      }
    }
    else
      smallBufferUse = static_cast<uint32_t>(accessCount());

    LOGASSERT_TEXT(adjOffset <= dataSizeOnDisk, "adjOffset <= dataSizeOnDisk");
    if (sizeToRead > dataSizeOnDisk - adjOffset)
      sizeToRead = dataSizeOnDisk - adjOffset;
    sizeToRead = roundUp(sizeToRead, ss);
    LOGASSERT_TEXT(minBufferSize % ss == 0, "minBufferSize % sgP->getSectorSize() == 0");
    if (minBufferSize < sizeToRead)
      minBufferSize = sizeToRead;
    if (minBufferSize < roundUp(end - adjOffset, ss))
      minBufferSize = roundUp(end - adjOffset, ss);
    if (dataValid && minBufferSize < roundUp(blockOffset + bufferOffset + validBufferLength, ss))
      minBufferSize = roundUp(blockOffset + bufferOffset + validBufferLength, ss);
    // An empty block past end of file still gets a sector of zeroes.
    if (minBufferSize == 0 && dataBufP.isNull())
      minBufferSize = ss;

    if (minBufferSize > 0)
    {
      Buffer *bufP = dataBufP.get();
      if ((bufP != nullptr && bufP->getDataLen() < minBufferSize) || (small && dataValid))
      {
        opP->changeBufLockToXw(this);
        if (small)
          dataValid = 0;
      }
      err = getDatabuf(minBufferSize, ofP.get()->metadata.metadataFile ? PBT_METADATA : PBT_DATA);
      if (err != E_OK)
        return err;
    }

    if (dataValid)
    {
      // Extend the valid data to what is stored.
      LOGASSERT_TEXT(blockOffset == 0, "blockOffset == 0");
      LOGASSERT_TEXT(adjOffset == 0, "adjOffset == 0");
      LOGASSERT_TEXT(initializedDataLength >= bufferOffset, "initializedDataLength >= bufferOffset");
      if (bufferOffset >= 1)
      {
        LOGASSERT_TEXT(da.isOK() && sizeToRead > bufferOffset, "daP->isOK() && sizeToRead > bufferOffset");
        err = readBuffer(opP, 0, bufferOffset, 0);
        if (err != E_OK)
          return err;
        validBufferLength += bufferOffset;
        bufferOffset = 0;
      }
      if (validBufferLength < sizeToRead)
      {
        int32_t readLen = sizeToRead - validBufferLength;
        LOGASSERT_TEXT(readLen % 512 == 0, "readLen % 512 == 0");
        LOGASSERT_TEXT(dataBufP.get()->getDataLen() >= validBufferLength + readLen,
                       "dataBufP->getDataLen() >= validBufferLength + readLen");
        err = readBuffer(opP, validBufferLength, readLen, validBufferLength);
        if (err != E_OK)
          return err;
        validBufferLength = initializedDataLength = sizeToRead;
      }
    }
    else
    {
      bufferOffset = initializedDataLength = validBufferLength = 0;
      blockOffset = adjOffset;
      if (usable && sizeToRead > 0)
      {
        if (dataBufP.get()->getDataLen() >= adjOffset + sizeToRead)
        {
          bufferOffset = adjOffset;
          blockOffset = 0;
        }
        err = readBuffer(opP, adjOffset, sizeToRead, bufferOffset);
        if (err != E_OK)
        {
          blockOffset = bufferOffset = 0;
          dataValid = 0;
          return err;
        }
        validBufferLength = sizeToRead;
        initializedDataLength = blockOffset + bufferOffset + sizeToRead;
      }
    }

    // Past the stored data everything up to the end of the buffer or block
    // is logically zero.
    if (blockOffset + bufferOffset + validBufferLength >= dataSizeOnDisk)
    {
      int32_t toBufEnd = dataBufP.get()->getDataLen() - bufferOffset;
      int32_t toBlockEnd = fbs - blockOffset - bufferOffset;
      validBufferLength = toBufEnd < toBlockEnd ? toBufEnd : toBlockEnd;
    }
    if (initializedDataLength < end)
    {
      char *clearP = bufAddr() + (initializedDataLength - blockOffset);
      int32_t clearLen = end - initializedDataLength;
      LOGASSERT_TEXT(clearP >= bufAddr(), "clearP >= dataBufP->getDataAddr()");
      LOGASSERT_TEXT(clearP + clearLen <= bufAddr() + dataBufP.get()->getDataLen(),
                     "clearP + clearLen <= dataBufP->getDataAddr() + dataBufP->getDataLen()");
      memset(clearP, 0, static_cast<size_t>(clearLen));
      initializedDataLength = end;
    }
    dataValid = 1;
    ofP.get()->dioFlushNeeded = 1;
    bufLk.obj_status = LkObj::valid;
  }
  else if (initializedDataLength < end)
  {
    opP->changeBufLockToXw(this);
    int32_t validEnd = blockOffset + bufferOffset + validBufferLength;
    char *clearP = bufAddr() + (initializedDataLength - blockOffset);
    int32_t clearLen = validEnd - initializedDataLength;
    LOGASSERT_TEXT(clearP >= bufAddr(), "clearP >= dataBufP->getDataAddr()");
    LOGASSERT_TEXT(clearLen >= 0, "clearLen >= 0");
    LOGASSERT_TEXT(clearP + clearLen <= bufAddr() + dataBufP.get()->getDataLen(),
                   "clearP + clearLen <= dataBufP->getDataAddr() + dataBufP->getDataLen()");
    memset(clearP, 0, static_cast<size_t>(clearLen));
    initializedDataLength = validEnd;
  }

  const int32_t validStart = blockOffset + bufferOffset;
  const int32_t validEnd = validStart + validBufferLength;
  LOGASSERT_TEXT(dataValid, "dataValid");
  LOGASSERT_TEXT(blockOffset == 0 || bufferOffset == 0, "blockOffset == 0 || bufferOffset == 0");
  LOGASSERT_TEXT(validStart >= 0, "blockOffset + bufferOffset >= 0");
  LOGASSERT_TEXT(validBufferLength > 0, "validBufferLength > 0");
  LOGASSERT_TEXT(validEnd <= fbs, "blockOffset + bufferOffset + validBufferLength <= fileBlockSize");
  LOGASSERT_TEXT(bufferOffset + validBufferLength <= dataBufP.get()->getDataLen(),
                 "bufferOffset + validBufferLength <= dataBufP->getDataLen()");
  LOGASSERT_TEXT(initializedDataLength >= 0, "initializedDataLength >= 0");
  LOGASSERT_TEXT(initializedDataLength <= fbs, "initializedDataLength <= fileBlockSize");
  LOGASSERT_TEXT(initializedDataLength <= validEnd, "initializedDataLength <= blockOffset + bufferOffset + validBufferLength");
  LOGASSERT_TEXT(startOffset >= validStart, "startOffset >= blockOffset + bufferOffset");
  LOGASSERT_TEXT(validEnd >= end || validEnd >= eofOffset,
                 "blockOffset + bufferOffset + validBufferLength >= startOffset + bytesReq || "
                 "blockOffset + bufferOffset + validBufferLength >= eofOffset");
  LOGASSERT_TEXT(initializedDataLength >= end || initializedDataLength >= eofOffset,
                 "initializedDataLength >= startOffset + bytesReq || initializedDataLength >= eofOffset");
  return E_OK;
}

void BufferDesc::prepareToWriteBuffer(int nSubblocks)
{
  int32_t writeEnd = nSubblocks * subblockSize();
  int32_t validEnd = blockOffset + bufferOffset + validBufferLength;
  if (validEnd < writeEnd)
    writeEnd = validEnd;
  if (writeEnd <= initializedDataLength)
    return;
  char *clearP = bufAddr() + (initializedDataLength - blockOffset);
  int32_t clearLen = writeEnd - initializedDataLength;
  LOGASSERT_TEXT(clearP >= bufAddr(), "clearP >= dataBufP->getDataAddr()");
  LOGASSERT_TEXT(clearP + clearLen <= bufAddr() + dataBufP.get()->getDataLen(),
                 "clearP + clearLen <= dataBufP->getDataAddr() + dataBufP->getDataLen()");
  memset(clearP, 0, static_cast<size_t>(clearLen));
  initializedDataLength = writeEnd;
}

void BufferDesc::copyToBuffer(FilePosition *posP, const char *srcP, int32_t len)
{
  LOGASSERT_TEXT(posP->dataBlockOffset + len <= blockOffset + bufferOffset + validBufferLength,
                 "posP->dataBlockOffset + sourceLen <= blockOffset + bufferOffset + validBufferLength");
  LOGASSERT_TEXT(posP->dataBlockOffset >= blockOffset + bufferOffset, "posP->dataBlockOffset >= blockOffset + bufferOffset");
  char *toP = bufAddr() + (posP->dataBlockOffset - blockOffset);
  if (srcP == nullptr)
    memset(toP, 0, static_cast<size_t>(len));
  else
    memcpy(toP, srcP, static_cast<size_t>(len));
  posP->offset += len;
  posP->dataBlockOffset += len;
  if (initializedDataLength < posP->dataBlockOffset)
    initializedDataLength = posP->dataBlockOffset;
}
