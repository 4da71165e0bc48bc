// Changing a byte range of one file block through its buffer: the buffer
// gets every byte the change does not overwrite but that must survive
// (reading only the sectors the change touches in part), new space when
// the block has none or too little, then the caller's bytes (or zeroes);
// the buffer becomes dirty and the file's time and size follow.
//
// A small change to a clean block stages a buffer of the touched sectors
// only; a dirty buffer is restaged small only after more than 32 small
// stagings elsewhere, so a block under frequent small updates is not
// written again and again.
#include <string.h>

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

namespace {

using bufstaging::accessCount;
using bufstaging::MaxDirBlockSize;
using bufstaging::roundDown;
using bufstaging::roundUp;

}  // namespace

void BufferDesc::becameDirty()
{
  if (markDataDirty())
  {
    ofP.get()->metadata.incDirtyDataBufs();
    (void)becomesDirty();
  }
}

void BufferDesc::becameClean()
{
  if (takeDataDirty() != 0)
  {
    __atomic_sub_fetch(&ofP.get()->metadata.dirtyDataBufs, 1, __ATOMIC_SEQ_CST);
    (void)becomesClean();
  }
}

Errno BufferDesc::modifyBuffer(FSOperation *opP, const char *srcP, int32_t sourceLen, FilePosition *posP, int flags)
{
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  const bool isFetch = (flags & 0x01) != 0;
  const int32_t ss = sectorSize();
  const int32_t sbs = subblockSize();
  const int32_t spb = m.getSubblocksPerFileBlock();
  const int32_t bytesPerBlock = m.getDataBytesPerFileBlock();
  const int32_t dbo = posP->dataBlockOffset;
  const int32_t endoffset = dbo + sourceLen;
  Errno err = E_OK;

  LOGASSERT_TEXT(!isFetch || opP->bufLock == lm_lx || opP->bufLock == lm_xw,
                 "!isFetch || opP->bufLock == LkObj::lx || opP->bufLock == LkObj::xw");
  LOGASSERT_TEXT(spb > 0 && bytesPerBlock > 0, "ofP->getSubblocksPerFileBlock() != -1");
  LOGASSERT_TEXT(dbo + sourceLen <= bytesPerBlock, "posP->dataBlockOffset + sourceLen <= ofP->getDataBytesPerFileBlock()");
  LOGASSERT_TEXT(sourceLen > 0, "sourceLen > 0");
  LOGASSERT_TEXT(dbo >= 0, "posP->dataBlockOffset >= 0");
  if (bufferdataBlockNum > m.getLastDataBlock())
  {
    // Growing a fragment last block is the caller's business.
    int subblocks = m.getFragmentSubblocks();
    LOGASSERT_TEXT(subblocks <= 0 || subblocks == spb, "subblocks == 0 || subblocks == ofP->getSubblocksPerFileBlock()");
    subblocks = m.getLastBlockSubblocks();
    LOGASSERT_TEXT(subblocks == 0 || subblocks == spb, "subblocks == 0 || subblocks == ofP->getSubblocksPerFileBlock()");
  }

  const bool needNewSpace = assigned.isNULL() || assigned.nSubblocks * sbs < endoffset;
  const bool fast = dataValid && blockOffset + bufferOffset <= dbo &&
                    endoffset <= blockOffset + bufferOffset + validBufferLength && !synchedStale &&
                    (!needNewSpace ||
                     (blockOffset + bufferOffset == 0 && validBufferLength >= assigned.nSubblocks * sbs));

  // What the reading below changed, for undoing it when no space is had.
  int32_t savedBlockOffset = blockOffset;
  int32_t savedBufferOffset = bufferOffset;
  int32_t savedValidLength = validBufferLength;
  int32_t savedInitLength = initializedDataLength;
  uint8_t savedValid = dataValid;

  if (!fast)
  {
    const fsDiskAddr &cur = readAddr();
    if (cur.isBroken())
      return E_IO;
    const int32_t dataSizeOnDisk = cur.isOK() ? cur.nSubblocks * sbs : 0;
    const bool phantom = cur.isOK() && (cur.da[0].getFlags() & DA_FLAG_PREALLOC) != 0;
    const bool dirty = __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0;
    const bool giantDir = (flags & 0x20) != 0 && sbs > MaxDirBlockSize;

    bool useSmallBuffer = false;
    if ((!dirty || (flags & 0x04) == 0) && sourceLen <= bufstaging::SmallSubblocks * sbs && (!addrDirty || synchedStale) &&
        !needNewSpace && !phantom)
      useSmallBuffer = !dirty || static_cast<int64_t>(accessCount() - smallBufferUse) > bufstaging::SmallGap;
    if (giantDir)
    {
      LOGASSERT_TEXT(sourceLen <= MaxDirBlockSize, "sourceLen <= MAX_DIRBLOCK_SIZE");
      useSmallBuffer = true;
    }

    int32_t sizeToGet;
    if (useSmallBuffer && dataValid && dirty && flushBuffer(0) != E_OK)
      useSmallBuffer = giantDir;
    if (useSmallBuffer)
    {
      smallBufferUse = static_cast<uint32_t>(__atomic_add_fetch(&BuffAccessCount, 1, __ATOMIC_RELAXED));
      dataValid = 0;
      bufferOffset = 0;
      blockOffset = roundDown(dbo, ss);
      sizeToGet = roundUp(endoffset - blockOffset, ss);
    }
    else
    {
      smallBufferUse = static_cast<uint32_t>(accessCount());
      sizeToGet = spb * sbs;
    }
    err = getDatabuf((flags & 0x02) != 0 ? spb * sbs : sizeToGet, m.metadataFile ? PBT_METADATA : PBT_DATA);
    if (err != E_OK)
      return err;

    savedBlockOffset = blockOffset;
    savedBufferOffset = bufferOffset;
    savedValidLength = validBufferLength;
    savedInitLength = initializedDataLength;
    savedValid = dataValid;

    if (dataValid && dataSizeOnDisk > 0)
    {
      // Widen the valid range of a full buffer around the change.
      LOGASSERT_TEXT(!useSmallBuffer, "!useSmallBuffer");
      LOGASSERT_TEXT(blockOffset == 0, "blockOffset == 0");
      if (endoffset < bufferOffset)
      {
        int32_t from = roundDown(endoffset, ss);
        err = readBuffer(opP, from, bufferOffset - from, from);
        if (err != E_OK)
          return err;
        validBufferLength += bufferOffset - from;
        bufferOffset = from;
      }
      else if (bufferOffset + validBufferLength < dbo && bufferOffset + validBufferLength < dataSizeOnDisk)
      {
        int32_t from = bufferOffset + validBufferLength;
        int32_t upTo = dbo > dataSizeOnDisk ? dataSizeOnDisk : roundUp(dbo, ss);
        err = readBuffer(opP, from, upTo - from, from);
        if (err != E_OK)
          return err;
        validBufferLength += upTo - from;
        if (initializedDataLength < upTo)
          initializedDataLength = upTo;
      }
      LOGASSERT_TEXT(dbo <= bufferOffset + validBufferLength, "posP->dataBlockOffset <= bufferOffset + validBufferLength");
      LOGASSERT_TEXT(bufferOffset <= endoffset, "bufferOffset <= endoffset");
      // The head.
      if (dbo < bufferOffset || needNewSpace)
      {
        if (dbo % ss != 0 || needNewSpace)
        {
          int32_t n = bufferOffset < dbo ? bufferOffset : roundUp(dbo, ss);
          if (n > dataSizeOnDisk)
            n = dataSizeOnDisk;
          if (n > 0 && bufferOffset > 0)
          {
            err = readBuffer(opP, 0, n, 0);
            if (err != E_OK)
              return err;
          }
          validBufferLength += bufferOffset;
          bufferOffset = 0;
        }
        else
        {
          LOGASSERT_TEXT(dbo % ss == 0, "posP->dataBlockOffset % sgP->getSectorSize() == 0");
          LOGASSERT_TEXT(dbo < bufferOffset, "posP->dataBlockOffset < bufferOffset");
          validBufferLength += bufferOffset - dbo;
          bufferOffset = dbo;
        }
      }
      // The tail.
      int32_t validEnd = bufferOffset + validBufferLength;
      if (validEnd < endoffset || needNewSpace)
      {
        if (endoffset % ss != 0 || needNewSpace)
        {
          int32_t from = validEnd > roundDown(endoffset, ss) ? validEnd : roundDown(endoffset, ss);
          if (from < dataSizeOnDisk)
          {
            err = readBuffer(opP, from, dataSizeOnDisk - from, from);
            if (err != E_OK)
              return err;
            if (initializedDataLength < dataSizeOnDisk)
              initializedDataLength = dataSizeOnDisk;
          }
          if (validBufferLength < sizeToGet - bufferOffset)
            validBufferLength = sizeToGet - bufferOffset;
        }
        else
        {
          LOGASSERT_TEXT(endoffset % ss == 0, "endoffset % sgP->getSectorSize() == 0");
          LOGASSERT_TEXT(endoffset > validEnd, "endoffset > bufferOffset + validBufferLength");
          validBufferLength = endoffset - bufferOffset;
        }
      }
    }
    else if (dataValid)
    {
      // Nothing on disk: what lies before the valid data is zero.
      LOGASSERT_TEXT(!useSmallBuffer, "!useSmallBuffer");
      LOGASSERT_TEXT(blockOffset == 0, "blockOffset == 0");
      LOGASSERT_TEXT(initializedDataLength >= bufferOffset, "initializedDataLength >= bufferOffset");
      LOGASSERT_TEXT(bufferOffset <= dataBufP.get()->getDataLen(), "bufferOffset <= dataBufP->getDataLen()");
      memset(bufAddr(), 0, static_cast<size_t>(bufferOffset));
      bufferOffset = 0;
      validBufferLength = sizeToGet;
    }
    else if (useSmallBuffer && dataSizeOnDisk > 0)
    {
      // The touched sectors only: the first and the last one when the
      // change covers them in part.
      bufferOffset = 0;
      validBufferLength = sizeToGet;
      bool firstRead = false;
      if (blockOffset < dbo)
      {
        err = readBuffer(opP, blockOffset, ss, 0);
        firstRead = true;
      }
      if (err == E_OK && endoffset < dataSizeOnDisk && endoffset < blockOffset + validBufferLength)
      {
        int32_t lastSectorOffset = roundDown(endoffset, ss);
        LOGASSERT_TEXT(lastSectorOffset + ss == blockOffset + validBufferLength,
                       "lastSectorOffset + sgP->getSectorSize() == blockOffset + validBufferLength");
        if (!(firstRead && lastSectorOffset == blockOffset))
          err = readBuffer(opP, lastSectorOffset, ss, lastSectorOffset - blockOffset);
      }
      if (err != E_OK)
      {
        blockOffset = validBufferLength = 0;
        dataValid = 0;
        return err;
      }
      int32_t staged = blockOffset + validBufferLength;
      initializedDataLength = staged < dataSizeOnDisk ? staged : dataSizeOnDisk;
    }
    else if (dataSizeOnDisk > 0)
    {
      blockOffset = bufferOffset = 0;
      validBufferLength = sizeToGet;
      if (!(dbo == 0 && endoffset >= dataSizeOnDisk))
      {
        err = readBuffer(opP, 0, dataSizeOnDisk, 0);
        if (err != E_OK)
        {
          validBufferLength = 0;
          dataValid = 0;
          return err;
        }
      }
      initializedDataLength = dataSizeOnDisk;
    }
    else
    {
      LOGASSERT_TEXT(!useSmallBuffer || giantDir, "!useSmallBuffer || isDirInGiantBlockFS");
      if (!useSmallBuffer)
        blockOffset = 0;
      bufferOffset = 0;
      validBufferLength = sizeToGet;
      initializedDataLength = 0;
      smallBufferUse = static_cast<uint32_t>(accessCount());
    }

    LOGASSERT_TEXT(sizeToGet > 0, "sizeToGet > 0");
    LOGASSERT_TEXT(validBufferLength % ss == 0, "validBufferLength % sgP->getSectorSize() == 0");
    dataValid = 1;
    fileP->dioFlushNeeded = 1;
    bufLk.obj_status = LkObj::valid;
  }

  if (needNewSpace)
  {
    int oldCount = assigned.isOK() ? assigned.nSubblocks : 0;
    err = getNewDataBlock(0);
    if (err != E_OK)
    {
      blockOffset = savedBlockOffset;
      bufferOffset = savedBufferOffset;
      validBufferLength = savedValidLength;
      initializedDataLength = savedInitLength;
      dataValid = savedValid;
      if (savedValid)
        fileP->dioFlushNeeded = 1;
      return err;
    }
    if (assigned.nSubblocks != oldCount && bufferdataBlockNum >= m.getLastDataBlock())
    {
      m.fragmentChanged |= oldCount != 0 ? 1u : 0u;
      m.fragmentSubblocks = static_cast<int16_t>(assigned.nSubblocks);
    }
  }

  const int32_t validStart = blockOffset + bufferOffset;
  const int32_t validEnd = validStart + validBufferLength;
  LOGASSERT_TEXT(initializedDataLength >= 0 && initializedDataLength <= validEnd,
                 "initializedDataLength >= 0 && initializedDataLength <= blockOffset + bufferOffset + validBufferLength");
  if (initializedDataLength < dbo)
  {
    // A write beyond the initialised part leaves a gap that reads as zeroes.
    char *clearP = bufAddr() + (initializedDataLength - blockOffset);
    int32_t clearLen = dbo - initializedDataLength;
    LOGASSERT_TEXT(clearP >= bufAddr(), "clearP >= dataBufP->getDataAddr()");
    LOGASSERT_TEXT(clearLen >= 0, "clearLen >= 0");
    LOGASSERT_TEXT(clearP + clearLen <= bufAddr() + dataBufP.get()->getDataLen(),
                   "clearP + clearLen <= dataBufP->getDataAddr() + dataBufP->getDataLen()");
    memset(clearP, 0, static_cast<size_t>(clearLen));
    initializedDataLength = dbo;
  }

  LOGASSERT_TEXT(dataValid, "dataValid");
  LOGASSERT_TEXT(blockOffset == 0 || bufferOffset == 0, "blockOffset == 0 || bufferOffset == 0");
  LOGASSERT_TEXT(validStart >= 0, "blockOffset + bufferOffset >= 0");
  LOGASSERT_TEXT(validBufferLength > 0, "validBufferLength > 0");
  LOGASSERT_TEXT(validEnd <= spb * sbs,
                 "blockOffset + bufferOffset + validBufferLength <= ofP->getSubblocksPerFileBlock() * ofP->getSubblockSize()");
  LOGASSERT_TEXT(bufferOffset + validBufferLength <= dataBufP.get()->getDataLen(),
                 "bufferOffset + validBufferLength <= dataBufP->getDataLen()");
  LOGASSERT_TEXT(initializedDataLength <= spb * sbs,
                 "initializedDataLength <= ofP->getSubblocksPerFileBlock() * ofP->getSubblockSize()");
  LOGASSERT_TEXT(dbo >= validStart, "posP->dataBlockOffset >= blockOffset + bufferOffset");
  LOGASSERT_TEXT(endoffset <= validEnd, "endoffset <= blockOffset + bufferOffset + validBufferLength");
  LOGASSERT_TEXT(dbo <= initializedDataLength, "posP->dataBlockOffset <= initializedDataLength");

  if (isFetch)
    return E_OK;

  becameDirty();
  if ((flags & 0x10) == 0)
    m.setTimes(FileMetadata::ST_mtime, nullptr);
  copyToBuffer(posP, srcP, sourceLen);
  (void)m.setFileSizeIfBigger(posP->offset, bufferdataBlockNum, 1);
  if (posP->dataBlockOffset == bytesPerBlock)
  {
    posP->dataBlockNum++;
    posP->dataBlockOffset = 0;
  }
  return E_OK;
}
