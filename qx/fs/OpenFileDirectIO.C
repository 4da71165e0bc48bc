// The daemon's part of direct I/O: what the module could not move alone.
// Allocated blocks are read and written in place; a hole gets a block only
// when one write covers it whole; a replicated block's write is logged
// first, so that recovery knows its replicas may differ.  Everything else
// is refused after the bytes moved before were counted, and the module
// moves the rest through the buffer cache.
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirectPassWork.h"
#include "qx/fs/DirectWriteBlock.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/UnflushedWrites.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/log/LogFile.h"
#include "qx/log/UpdateLogger.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const int32_t dioOpRead = 0;
const int32_t dioOpWrite = 1;
const int32_t dioOpMmapWrite = 2;
// A page that the cache holds valid is written through the cache.
const Errno E_DIO_CACHED = 697;

bool signedGreater(uint64_t a, uint64_t b)
{
  return static_cast<int64_t>(a) > static_cast<int64_t>(b);
}

}  // namespace

Errno OpenFile::doDirectio(int32_t dioOp, int64_t offset, uint32_t length, char *bufP, cxiXmem_t *xmemP,
                           uint32_t *bytesDoneP)
{
  *bytesDoneP = 0;
  StripeGroup *sg = sgP.get();
  if (sg == nullptr || dioOp < dioOpRead || dioOp > dioOpMmapWrite || offset < 0)
    return E_INVAL;
  const int ss = sectorSizeOrDefault(sg->sgDesc.sectorSize);
  if (length % static_cast<uint32_t>(ss) != 0)
    return E_INVAL;
  if (length == 0)
    return E_OK;
  const int64_t bs = metadata.getDataBytesPerFileBlock();
  LOGASSERT_TEXT(bs != -1, "metadata.getDataBytesPerFileBlock() != -1");
  const int64_t sbs = sg->sgDesc.subblockSize;
  if (bs <= 0 || sbs <= 0 || bs % ss != 0)
    return E_VALIDATE;
  TRACE_X(TRACE_fs, 3, 0x44494f31, "doDirectio: inode %u op %d offset %lld length %u\n", getInodeNum(), dioOp,
          static_cast<long long>(offset), length);
  // The module refreshes its copy of the file after the pass; the blocks
  // it gives space refresh it once at the end, not one call each.
  OSNodeRefreshDeferral refreshOnce(&metadata);
  // Blocks moved in place wait in one batch, writes through their
  // descriptors in another, and each batch moves together; anything else
  // moves the waiting batch first, so that the bytes counted stay a run
  // from the start of the pass.
  DirectPassWork batch(sg, dioOp == dioOpRead ? 1 : 0, xmemP, static_cast<int>(getInodeNum()));
  DirectWriteBlock writes[DirectWriteBatchBlocks];
  int nWrites = 0;
  auto moveWaiting = [&]() {
    const int n = nWrites;
    nWrites = 0;
    const Errno written = directWriteBatch(writes, n, xmemP, bytesDoneP);
    return written != E_OK ? written : batch.run(bytesDoneP);
  };
  auto finish = [&](Errno e) {
    const Errno moved = moveWaiting();
    return moved != E_OK ? moved : e;
  };
  while (length > 0)
  {
    const int64_t blockNum = offset / bs;
    const int64_t inBlock = offset % bs;
    fsDiskAddr fsda;
    fsda.setNULL();
    Errno err = metadata.retrieveDataBlockDiskAddr(blockNum, nullptr, &fsda, nullptr, 0);
    if (err != E_OK)
      return finish(err);
    const bool hole = fsda.isNULL();
    if ((hole && dioOp == dioOpRead) ||
        (!hole && !fsda.isBroken() && !fsda.da[0].isMarker() && fsda.da[0].isPhantom()))
      return finish(E_HOLE);
    const int64_t allocated = hole ? bs : int64_t{fsda.nSubblocks} * sbs;
    if (inBlock >= allocated)
      return finish(E_OK);
    const uint32_t pass = static_cast<uint32_t>(allocated - inBlock < length ? allocated - inBlock : length);
    const int nSectors = static_cast<int>(pass / static_cast<uint32_t>(ss));
    if (hole && (inBlock != 0 || pass != bs || dioOp == dioOpMmapWrite))
      return finish(E_HOLE);

    if (dioOp == dioOpRead || (!hole && fsda.nValidDiskAddrs < 2))
    {
      if (nWrites > 0 && (err = moveWaiting()) != E_OK)
        return err;
      RepDiskAddr rda = fsda;
      rda.incSectorAddress(inBlock / ss);
      batch.add(rda, nSectors, bufP, pass, blockNum);
      if (batch.full() && (err = batch.run(bytesDoneP)) != E_OK)
        return err;
    }
    else if (dioOp == dioOpWrite)
    {
      if (batch.count() > 0 && (err = moveWaiting()) != E_OK)
        return err;
      writes[nWrites++].start(fsda, blockNum, inBlock, bufP, pass, nSectors);
      if (nWrites == DirectWriteBatchBlocks && (err = moveWaiting()) != E_OK)
        return err;
    }
    else
    {
      if ((err = moveWaiting()) != E_OK)
        return err;
      err = directioThroughBuffer(dioOp, blockNum, inBlock, pass, nSectors, fsda, bufP, xmemP);
      if (err != E_OK)
        return err;
      *bytesDoneP += pass;
    }
    offset += pass;
    bufP += pass;
    length -= pass;
    if (dioOp == dioOpMmapWrite && allocated < bs)
      break;
  }
  return finish(E_OK);
}

// A write of a hole block or of a block with two replicas, under the
// block's descriptor: a new block is assigned and, once its data is on
// the disks, committed to the block map under the flush flag, and only
// then does the file grow; a replicated write is bracketed by log records.
Errno OpenFile::directioThroughBuffer(int32_t dioOp, int64_t blockNum, int64_t inBlock, uint32_t pass, int nSectors,
                                      const fsDiskAddr &found, char *bufP, cxiXmem_t *xmemP)
{
  StripeGroup *sg = sgP.get();
  const int ss = sectorSizeOrDefault(sg->sgDesc.sectorSize);
  bool gotFlushFlag = false;
  if (found.isNULL() &&
      (metadata.isIndBlockPossiblyNotAllocated(blockNum) || metadata.needIndirectionLevelIncrease(blockNum)))
  {
    Errno err = AcquireFlushFlag(0, 0);
    if (err != E_OK)
      return err;
    gotFlushFlag = true;
  }
  DirectWriteBlock w;
  w.start(found, blockNum, inBlock, bufP, pass, nSectors);
  Errno err = directWritePrepare(dioOp, &w);
  if (err == E_OK)
  {
    const Errno moved = sg->directioFSDA(w.target(ss), nSectors, 0, 2, bufP, xmemP,
                                         static_cast<int>(getInodeNum()), blockNum);
    if (moved == E_OK)
      UnflushedWrites::noteDataWrite(sg, getInodeNum(), w.target(ss));
    err = directWriteFinish(&w, moved, &gotFlushFlag);
  }
  if (gotFlushFlag)
    ReleaseFlushFlag(0);
  return err;
}

// The block's descriptor held, a hole given a new block and the begin
// record of a replicated write forced to the log, before any replica is
// written.  On an error nothing is held.
Errno OpenFile::directWritePrepare(int32_t dioOp, DirectWriteBlock *wP)
{
  DirectWriteBlock &w = *wP;
  StripeGroup *sg = sgP.get();
  Errno err = w.op.acquireBuffer(w.blockNum, dioOp == dioOpMmapWrite ? lm_xw : lm_ro, this, LO_CREAT | fsoFetchBlock);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = w.bdP = w.op.bgP;
  if (dioOp == dioOpMmapWrite && bdP->dataValid && !bdP->dataBufP.isNull() &&
      bdP->blockOffset + bdP->bufferOffset <= w.inBlock &&
      w.inBlock + w.pass <= int64_t{bdP->blockOffset} + bdP->bufferOffset + bdP->validBufferLength)
  {
    LOGASSERT_TEXT(!w.fsda.isNULL(), "!fsda.isNULL()");
    w.op.releaseBuffer(0, lm_nl);
    return E_DIO_CACHED;
  }
  if (w.fsda.isNULL())
  {
    LOGASSERT_TEXT(dioOp != dioOpMmapWrite, "dioOp != dioOpMmapWrite");
    err = bdP->getNewDataBlock(0);
    if (err != E_OK)
    {
      w.op.releaseBuffer(1, lm_nl);
      return err;
    }
    w.fsda = bdP->assigned;
    LOGASSERT_TEXT(!w.fsda.isNULL(), "!fsda.isNULL()");
    dioFlushNeeded = 1;
    w.newBlock = true;
  }
  LogFile *logP = sg->logFileP.get();
  const int blockSectors = w.fsda.nSubblocks * sg->sgDesc.sectorsPerSubblock;
  if (w.fsda.nValidDiskAddrs > 1 && logP != nullptr)
  {
    LOGASSERT_TEXT(metadata.isInodeValid(), "ofIsInodeValid()");
    // The begin record is forced to the log before any replica is written.
    err = bdP->dataUpdate.beginWrite(logP, FileDataBlock, static_cast<int>(getInodeNum()), 1, 0, &metadata.inodeDAm,
                                     &w.fsda, blockSectors);
    if (err != E_OK)
    {
      if (w.newBlock)
        bdP->deallocSurplus();
      w.op.releaseBuffer(1, lm_nl);
      return err;
    }
    w.endOwed = true;
  }
  return E_OK;
}

// The end of a prepared block once its transfer gave result: a replica
// missed is recorded, the end record written, and a new block committed
// and the file grown (the flush flag taken for it when *gotFlushFlagP is
// false, and then left to the caller) or, when the write failed, given
// back so that the block stays a hole.  The descriptor is let go.
Errno OpenFile::directWriteFinish(DirectWriteBlock *wP, Errno result, bool *gotFlushFlagP)
{
  DirectWriteBlock &w = *wP;
  StripeGroup *sg = sgP.get();
  const int64_t bs = metadata.getDataBytesPerFileBlock();
  BufferDesc *bdP = w.bdP;
  LogFile *logP = sg->logFileP.get();
  if (result == E_DISK_UNAVAIL || result == E_NO_REPLICA)
  {
    UpdateLogger &u = bdP->dataUpdate;
    const bool inLog = logP != nullptr && signedGreater(u.lastUpdateLsn, u.doneLsn) &&
                       logP->getTail() <= static_cast<int64_t>(u.lastUpdateLsn);
    if (!inLog && w.endOwed)
    {
      (void)u.endWrite(result, 1);
      w.endOwed = false;
    }
    Errno missErr = metadata.logMissingUpdate(static_cast<int>(IF_dataUpdateMiss), inLog ? 1 : 0);
    if (missErr != E_OK)
      result = missErr;
    else if (result == E_DISK_UNAVAIL)
      result = E_OK;
  }
  if (w.endOwed)
  {
    Errno e2 = bdP->dataUpdate.endWrite(result, 1);
    if (result == E_OK)
      result = e2;
  }
  if (w.newBlock && result != E_OK)
  {
    // The block stays a hole and the file its size.
    bdP->deallocSurplus();
  }
  else if (w.newBlock)
  {
    bdP->setSynchedStale();
    bdP->bufLk.obj_status = LkObj::valid;
    if (!*gotFlushFlagP)
    {
      w.op.releaseBuffer(0, lm_nl);
      result = w.op.acquireBuffer(w.blockNum, lm_ro, this, LO_CREAT | fsoFetchBlock | fsoFlushFlag);
      if (result != E_OK)
        return result;
      *gotFlushFlagP = true;
      bdP = w.op.bgP;
    }
    LOGASSERT_TEXT(inodeLk.obj_status == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
    (void)metadata.setFileSizeIfBigger(w.blockNum * bs + bs, w.blockNum, 1);
    result = bdP->commitAssigned(0);
  }
  w.op.releaseBuffer(1, lm_nl);
  return result;
}

// The writes through their descriptors gathered in ws, in flight
// together: the file's flush flag held across them (taken before any
// descriptor, as a single block that grows the block map takes it), each
// block prepared in file order, their transfers made at once, and each
// ended in file order.  Once a block failed, the new blocks after it are
// given back, so that the file grows only by the leading blocks written;
// their bytes are added to *bytesDoneP and the first failure is the
// result.
Errno OpenFile::directWriteBatch(DirectWriteBlock *ws, int n, cxiXmem_t *xmemP, uint32_t *bytesDoneP)
{
  if (n == 0)
    return E_OK;
  StripeGroup *sg = sgP.get();
  const int ss = sectorSizeOrDefault(sg->sgDesc.sectorSize);
  Errno err = AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  bool gotFlushFlag = true;
  DirectPassWork xfer(sg, 0, xmemP, static_cast<int>(getInodeNum()));
  int prepared = 0;
  for (; prepared < n && err == E_OK; prepared++)
  {
    err = directWritePrepare(dioOpWrite, &ws[prepared]);
    if (err != E_OK)
      break;
    xfer.add(ws[prepared].target(ss), ws[prepared].nSectors, ws[prepared].bufP, ws[prepared].pass,
             ws[prepared].blockNum);
  }
  xfer.moveAll();
  Errno first = E_OK;
  for (int i = 0; i < prepared; i++)
  {
    Errno moved = xfer.resultOf(i);
    if (first != E_OK && moved == E_OK && ws[i].newBlock)
      moved = E_NOT_MOVED;
    const Errno r = directWriteFinish(&ws[i], moved, &gotFlushFlag);
    if (r != E_OK && first == E_OK)
      first = r;
    if (first == E_OK)
      *bytesDoneP += ws[i].pass;
  }
  ReleaseFlushFlag(0);
  return first != E_OK ? first : err;
}
