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

// The change one modifyBuffer call makes, in bytes of the block.
struct ModifyRange
{
  FSOperation *opP;
  int flags;
  int32_t sourceLen;
  int32_t ss, sbs, spb;
  int32_t dbo;        // where the change begins
  int32_t endoffset;  // where it ends
  bool needNewSpace;  // the block has no space or too little
};

// The buffer's valid range, kept to be put back when no space is had
// after the staging changed it.
struct StagedRange
{
  int32_t blockOffset, bufferOffset, validLength, initLength;
  uint8_t valid;

  static StagedRange of(const BufferDesc &bd)
  {
    return StagedRange{bd.blockOffset, bd.bufferOffset, bd.validBufferLength, bd.initializedDataLength,
                       bd.dataValid};
  }
  void restore(BufferDesc *bdP) const
  {
    bdP->blockOffset = blockOffset;
    bdP->bufferOffset = bufferOffset;
    bdP->validBufferLength = validLength;
    bdP->initializedDataLength = initLength;
    bdP->dataValid = valid;
  }
};

// A full buffer holding valid data of a block with data on disk: its
// valid range widened around the change, the sectors the change touches
// in part read.
Errno widenAroundChange(BufferDesc &bd, const ModifyRange &r, int32_t dataSizeOnDisk, int32_t sizeToGet)
{
  const int32_t ss = r.ss, dbo = r.dbo, endoffset = r.endoffset;
  Errno err = E_OK;
  LOGASSERT_TEXT(bd.blockOffset == 0, "blockOffset == 0");
  if (endoffset < bd.bufferOffset)
  {
    int32_t from = roundDown(endoffset, ss);
    err = bd.readBuffer(r.opP, from, bd.bufferOffset - from, from);
    if (err != E_OK)
      return err;
    bd.validBufferLength += bd.bufferOffset - from;
    bd.bufferOffset = from;
  }
  else if (bd.bufferOffset + bd.validBufferLength < dbo && bd.bufferOffset + bd.validBufferLength < dataSizeOnDisk)
  {
    int32_t from = bd.bufferOffset + bd.validBufferLength;
    int32_t upTo = dbo > dataSizeOnDisk ? dataSizeOnDisk : roundUp(dbo, ss);
    err = bd.readBuffer(r.opP, from, upTo - from, from);
    if (err != E_OK)
      return err;
    bd.validBufferLength += upTo - from;
    if (bd.initializedDataLength < upTo)
      bd.initializedDataLength = upTo;
  }
  LOGASSERT_TEXT(dbo <= bd.bufferOffset + bd.validBufferLength,
                 "posP->dataBlockOffset <= bufferOffset + validBufferLength");
  LOGASSERT_TEXT(bd.bufferOffset <= endoffset, "bufferOffset <= endoffset");
  // The head.
  if (dbo < bd.bufferOffset || r.needNewSpace)
  {
    if (dbo % ss != 0 || r.needNewSpace)
    {
      int32_t n = bd.bufferOffset < dbo ? bd.bufferOffset : roundUp(dbo, ss);
      if (n > dataSizeOnDisk)
        n = dataSizeOnDisk;
      if (n > 0 && bd.bufferOffset > 0)
      {
        err = bd.readBuffer(r.opP, 0, n, 0);
        if (err != E_OK)
          return err;
      }
      bd.validBufferLength += bd.bufferOffset;
      bd.bufferOffset = 0;
    }
    else
    {
      LOGASSERT_TEXT(dbo % ss == 0, "posP->dataBlockOffset % sgP->getSectorSize() == 0");
      LOGASSERT_TEXT(dbo < bd.bufferOffset, "posP->dataBlockOffset < bufferOffset");
      bd.validBufferLength += bd.bufferOffset - dbo;
      bd.bufferOffset = dbo;
    }
  }
  // The tail.
  int32_t validEnd = bd.bufferOffset + bd.validBufferLength;
  if (validEnd < endoffset || r.needNewSpace)
  {
    if (endoffset % ss != 0 || r.needNewSpace)
    {
      int32_t from = validEnd > roundDown(endoffset, ss) ? validEnd : roundDown(endoffset, ss);
      if (from < dataSizeOnDisk)
      {
        err = bd.readBuffer(r.opP, from, dataSizeOnDisk - from, from);
        if (err != E_OK)
          return err;
        if (bd.initializedDataLength < dataSizeOnDisk)
          bd.initializedDataLength = dataSizeOnDisk;
      }
      if (bd.validBufferLength < sizeToGet - bd.bufferOffset)
        bd.validBufferLength = sizeToGet - bd.bufferOffset;
    }
    else
    {
      LOGASSERT_TEXT(endoffset % ss == 0, "endoffset % sgP->getSectorSize() == 0");
      LOGASSERT_TEXT(endoffset > validEnd, "endoffset > bufferOffset + validBufferLength");
      bd.validBufferLength = endoffset - bd.bufferOffset;
    }
  }
  return E_OK;
}

// Any other buffer: valid data of a block with nothing on disk, or a
// buffer without valid data, filled from disk where the change does not
// overwrite it.
Errno fillAroundChange(BufferDesc &bd, const ModifyRange &r, bool useSmallBuffer, bool giantDir,
                       int32_t dataSizeOnDisk, int32_t sizeToGet)
{
  const int32_t ss = r.ss, dbo = r.dbo, endoffset = r.endoffset;
  Errno err = E_OK;
  if (bd.dataValid)
  {
    // Nothing on disk: what lies before the valid data is zero.
    LOGASSERT_TEXT(!useSmallBuffer, "!useSmallBuffer");
    LOGASSERT_TEXT(bd.blockOffset == 0, "blockOffset == 0");
    LOGASSERT_TEXT(bd.initializedDataLength >= bd.bufferOffset, "initializedDataLength >= bufferOffset");
    LOGASSERT_TEXT(bd.bufferOffset <= bd.dataBufP.get()->getDataLen(), "bufferOffset <= dataBufP->getDataLen()");
    memset(bd.bufAddr(), 0, static_cast<size_t>(bd.bufferOffset));
    bd.bufferOffset = 0;
    bd.validBufferLength = sizeToGet;
  }
  else if (useSmallBuffer && dataSizeOnDisk > 0)
  {
    // The touched sectors only: the first and the last one when the
    // change covers them in part.
    bd.bufferOffset = 0;
    bd.validBufferLength = sizeToGet;
    bool firstRead = false;
    if (bd.blockOffset < dbo)
    {
      err = bd.readBuffer(r.opP, bd.blockOffset, ss, 0);
      firstRead = true;
    }
    if (err == E_OK && endoffset < dataSizeOnDisk && endoffset < bd.blockOffset + bd.validBufferLength)
    {
      int32_t lastSectorOffset = roundDown(endoffset, ss);
      LOGASSERT_TEXT(lastSectorOffset + ss == bd.blockOffset + bd.validBufferLength,
                     "lastSectorOffset + sgP->getSectorSize() == blockOffset + validBufferLength");
      if (!(firstRead && lastSectorOffset == bd.blockOffset))
        err = bd.readBuffer(r.opP, lastSectorOffset, ss, lastSectorOffset - bd.blockOffset);
    }
    if (err != E_OK)
    {
      bd.blockOffset = bd.validBufferLength = 0;
      bd.dataValid = 0;
      return err;
    }
    int32_t staged = bd.blockOffset + bd.validBufferLength;
    bd.initializedDataLength = staged < dataSizeOnDisk ? staged : dataSizeOnDisk;
  }
  else if (dataSizeOnDisk > 0)
  {
    bd.blockOffset = bd.bufferOffset = 0;
    bd.validBufferLength = sizeToGet;
    if (!(dbo == 0 && endoffset >= dataSizeOnDisk))
    {
      err = bd.readBuffer(r.opP, 0, dataSizeOnDisk, 0);
      if (err != E_OK)
      {
        bd.validBufferLength = 0;
        bd.dataValid = 0;
        return err;
      }
    }
    bd.initializedDataLength = dataSizeOnDisk;
  }
  else
  {
    LOGASSERT_TEXT(!useSmallBuffer || giantDir, "!useSmallBuffer || isDirInGiantBlockFS");
    if (!useSmallBuffer)
      bd.blockOffset = 0;
    bd.bufferOffset = 0;
    bd.validBufferLength = sizeToGet;
    bd.initializedDataLength = 0;
    bd.smallBufferUse = static_cast<uint32_t>(accessCount());
  }
  return E_OK;
}

// The buffer staged for a change its valid data does not cover: a small
// buffer of the touched sectors or a full one, what must survive the
// change read.  *savedP: the valid range once the buffer is had.
Errno stageForChange(BufferDesc &bd, const ModifyRange &r, StagedRange *savedP)
{
  OpenFile *fileP = bd.ofP.get();
  FileMetadata &m = fileP->metadata;
  const int32_t ss = r.ss, sbs = r.sbs, spb = r.spb, flags = r.flags;
  const fsDiskAddr &cur = bd.readAddr();
  if (cur.isBroken())
    return E_IO;
  const int32_t dataSizeOnDisk = cur.isOK() ? cur.nSubblocks * sbs : 0;
  const bool phantom = cur.isOK() && (cur.da[0].getFlags() & DA_FLAG_PREALLOC) != 0;
  const bool dirty = __atomic_load_n(&bd.dataDirty, __ATOMIC_SEQ_CST) != 0;
  const bool giantDir = (flags & 0x20) != 0 && sbs > MaxDirBlockSize;

  bool useSmallBuffer = false;
  if ((!dirty || (flags & 0x04) == 0) && r.sourceLen <= bufstaging::SmallSubblocks * sbs &&
      (!bd.addrDirty || bd.synchedStale) && !r.needNewSpace && !phantom)
    useSmallBuffer = !dirty || static_cast<int64_t>(accessCount() - bd.smallBufferUse) > bufstaging::SmallGap;
  if (giantDir)
  {
    LOGASSERT_TEXT(r.sourceLen <= MaxDirBlockSize, "sourceLen <= MAX_DIRBLOCK_SIZE");
    useSmallBuffer = true;
  }

  int32_t sizeToGet;
  if (useSmallBuffer && bd.dataValid && dirty && bd.flushBuffer(0) != E_OK)
    useSmallBuffer = giantDir;
  if (useSmallBuffer)
  {
    bd.smallBufferUse = static_cast<uint32_t>(__atomic_add_fetch(&BuffAccessCount, 1, __ATOMIC_RELAXED));
    bd.dataValid = 0;
    bd.bufferOffset = 0;
    bd.blockOffset = roundDown(r.dbo, ss);
    sizeToGet = roundUp(r.endoffset - bd.blockOffset, ss);
  }
  else
  {
    bd.smallBufferUse = static_cast<uint32_t>(accessCount());
    sizeToGet = spb * sbs;
  }
  Errno err = bd.getDatabuf((flags & 0x02) != 0 ? spb * sbs : sizeToGet, m.metadataFile ? PBT_METADATA : PBT_DATA);
  if (err != E_OK)
    return err;
  *savedP = StagedRange::of(bd);

  if (bd.dataValid && dataSizeOnDisk > 0)
  {
    LOGASSERT_TEXT(!useSmallBuffer, "!useSmallBuffer");
    err = widenAroundChange(bd, r, dataSizeOnDisk, sizeToGet);
  }
  else
    err = fillAroundChange(bd, r, useSmallBuffer, giantDir, dataSizeOnDisk, sizeToGet);
  if (err != E_OK)
    return err;

  LOGASSERT_TEXT(sizeToGet > 0, "sizeToGet > 0");
  LOGASSERT_TEXT(bd.validBufferLength % ss == 0, "validBufferLength % sgP->getSectorSize() == 0");
  bd.dataValid = 1;
  fileP->dioFlushNeeded = 1;
  bd.bufLk.obj_status = LkObj::valid;
  return E_OK;
}

}  // namespace

void BufferDesc::becameDirty()
{
  if (markDataDirty())
  {
    ofP.get()->metadata.incDirtyDataBufs();
    (void)becomesDirty();
  }
}

void BufferDesc::becameDirtyOver(int32_t from, int32_t to)
{
  if (markDataDirtyRange(from, to))
  {
    ofP.get()->metadata.incDirtyDataBufs();
    (void)becomesDirty();
  }
}

void BufferDesc::becameClean()
{
  freshUntilWritten = 0;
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

  // What the staging below changed, for undoing it when no space is had.
  StagedRange saved = StagedRange::of(*this);
  if (!fast)
  {
    const ModifyRange r{opP, flags, sourceLen, ss, sbs, spb, dbo, endoffset, needNewSpace};
    err = stageForChange(*this, r, &saved);
    if (err != E_OK)
      return err;
  }

  if (needNewSpace)
  {
    int oldCount = assigned.isOK() ? assigned.nSubblocks : 0;
    err = getNewDataBlock(0);
    if (err != E_OK)
    {
      saved.restore(this);
      if (saved.valid)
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
  // What changes: the bytes copied, and the gap zeroed before them.
  const int32_t changedFrom = initializedDataLength < dbo ? initializedDataLength : dbo;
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

  becameDirtyOver(changedFrom, endoffset);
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
