// Writing a dirty buffer and committing its address.  The write is
// bracketed by the block's update logger: the log is forced through every
// logged update of the block before any replica is written, and an
// in-place write to two replicas spools a begin-replicated-update record
// first, so that recovery knows the replicas may differ.  Only the holder
// of the file's flush flag commits a new address; other writers commit
// when they can take the flag at once and otherwise leave the debt in
// synchedStale.
#include <string.h>

#include <algorithm>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/UnflushedWrites.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint replicatedUpdateKill("replicatedUpdateKill", "kill daemon after writing begin-replicated-update log record");
TriggerPoint missingUpdate("missingUpdate", "simulate E_DISK_UNAVAIL error in writeBuffer");

void clearPhantom(DiskAddr96 *dP)
{
  dP->diskNum.set(dP->diskNum.get() & ~DA_FLAG_PREALLOC);
}

// The most one write-behind transfer carries: a synchronous write of a
// file disk costs about as much for 1 MiB as for 256 KiB.
const int MaxRunBytes = 1 << 20;

// The alignment of a staged run's data.
const int StageAlign = 4096;

// The write of a buffer whose data another transfer already put on every
// replica: the rest of writeBuffer runs, without the I/O.
const int WriteDataAlreadyOut = 8;

// Whether b lies `sectors` after a on every disk of a: as many copies,
// and for each copy of a one of b on the same disk with the same flags
// that many sectors further on.  (Copies of consecutive blocks take their
// disks in turns, so the disk of a copy index changes from block to block.)
bool liesAfterOnEveryDisk(const RepDiskAddr &a, const RepDiskAddr &b, int64_t sectors)
{
  if (!a.isOK() || !b.isOK() || a.nValidDiskAddrs != b.nValidDiskAddrs || sectors <= 0)
    return false;
  for (int i = 0; i < a.nValidDiskAddrs; i++)
  {
    const DiskAddr96 x = a.extract(i);
    bool found = false;
    for (int j = 0; j < b.nValidDiskAddrs && !found; j++)
    {
      const DiskAddr96 y = b.extract(j);
      found = x.getDiskNum() >= 0 && y.getDiskNum() == x.getDiskNum() && y.getFlags() == x.getFlags() &&
              y.getSector() > x.getSector() && static_cast<int64_t>(y.getSector() - x.getSector()) == sectors;
    }
    if (!found)
      return false;
  }
  return true;
}

// The part of the window [off, off + len) of the block that an in-place
// write of a dirty user-data block must carry: the sectors its writers
// recorded as changed, and any bytes beyond initData the write zeroes.
// The rest of the window is on disk as the buffer holds it.  False for a
// write that carries the whole window: new space (nothing on disk
// around the change), a first write of preallocated space, a block of a
// metadata file or one with a check of its type (whose contents are
// whole only as one), a file with a missed replica update (a whole block
// brings that replica's copy of it up to date), or a change not recorded.
bool changedPart(const BufferDesc &b, int32_t off, int32_t len, int32_t initData, int ss, int32_t *fromP,
                 int32_t *toP)
{
  int32_t from = 0, to = 0;
  if (!b.changedRange(&from, &to) || b.addrDirty || b.synchedStale || b.freshUntilWritten || !b.assigned.isOK() ||
      b.assigned.da[0].isPhantom() || (b.synched.isOK() && b.synched.da[0].isPhantom()))
    return false;
  const FileMetadata &m = b.ofP.get()->metadata;
  void *checkArgP = nullptr;
  BlockPlace place{};
  if (m.metadataFile || ((m.assignedInodeFlags | m.inodeFlagsFromHeader()) & IF_dataUpdateMiss) != 0 ||
      b.blockCheckType(&checkArgP, &place) != bcOther)
    return false;
  if (initData < to)
    from = std::min(from, std::max(initData, 0));
  from = std::max(from - from % ss, off);
  to = std::min(to + (ss - to % ss) % ss, off + len);
  if (from >= to)
    return false;
  *fromP = from;
  *toP = to;
  return true;
}

// Whether a write of the block's bytes up to block offset writeEnd is an
// overwrite (qx/disk/DiskFlush.h): user data rewritten in place inside
// the file, whose size has not changed since its inode was last written,
// so that the inode's next write names nothing new by it (after a size
// change, a write past the old end or a truncation's zeroes are what the
// inode's write must find on disk).
bool isOverwrite(const BufferDesc &b, int32_t writeEnd)
{
  const FileMetadata &m = b.ofP.get()->metadata;
  if (m.metadataFile || b.addrDirty || b.synchedStale || !b.assigned.isOK() || b.assigned.da[0].isPhantom() ||
      !b.synched.isOK() || b.synched.da[0].isPhantom() || b.bufferdataBlockNum < 0)
    return false;
  const int64_t end = b.bufferdataBlockNum * static_cast<int64_t>(m.getDataBytesPerFileBlock()) + writeEnd;
  return end <= m.synchedFileSize && m.getFileSize() == m.synchedFileSize;
}

}  // namespace

uint64_t BufferDesc::nRunWrites = 0;
uint64_t BufferDesc::nRunBlocks = 0;

bool BufferDesc::canJoinWriteRun() const
{
  // New space: nothing on disk names the block before its address is
  // committed, so its write needs no log record or force first.  A run
  // is staged outside the page pool, which only the host's block devices
  // need: file disks only.  A block with a check of its type is written
  // on its own, after its check.
  StripeGroup *sgPtr = sgP.get();
  void *checkArgP = nullptr;
  BlockPlace place{};
  if (blockCheckType(&checkArgP, &place) != bcOther)
    return false;
  const int32_t full = fileBlockSize();
  if (__atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) == 0 || !dataValid || !addrDirty || ioState != BufferNoIO ||
      blockOffset != 0 || bufferOffset != 0 || full <= 0 || full > MaxRunBytes || full % sectorSize() != 0 ||
      validBufferLength != full || initializedDataLength < full || assigned.nSubblocks * subblockSize() != full ||
      !assigned.isOK() || assigned.da[0].isPhantom() || ofP.get()->metadata.metadataFile || updatePending() ||
      static_cast<int64_t>(dataUpdate.firstUpdateLsn) != 0 || dataUpdate.forceBeforeFlush ||
      dataUpdate.writeInProgress)
    return false;
  for (int i = 0; i < assigned.nValidDiskAddrs; i++)
  {
    const Disk *d = sgPtr->getDisk(assigned.extract(i).getDiskNum() - 1);
    if (d == nullptr || d->devType != 'Z')
      return false;
  }
  return true;
}

Buffer *BufferDesc::newRunStage()
{
  return newUMALLOCBuffer(MaxRunBytes + StageAlign, btData);
}

void BufferDesc::writeRuns(BufferDesc *const *bufsP, int n,
                           void (*writtenP)(BufferDesc *const *runP, int len, void *argP), void *argP,
                           Buffer *stageP)
{
  // Greedy, in the given order: each buffer not yet written starts a run
  // and takes every later one that lies right after the run's last block
  // on each of its disks (with blocks striped over the disks these are
  // every so many blocks of the file), up to MaxRunBytes.
  const int maxBufs = 16;
  LOGASSERT_TEXT(n > 0 && n <= maxBufs, "n > 0 && n <= maxBufs");
  bool done[maxBufs] = {};
  for (int i = 0; i < n; i++)
  {
    if (done[i])
      continue;
    BufferDesc *runP[maxBufs];
    int len = 0;
    runP[len++] = bufsP[i];
    done[i] = true;
    const int32_t full = bufsP[i]->fileBlockSize();
    for (int j = i + 1; j < n && (len + 1) * static_cast<int64_t>(full) <= MaxRunBytes; j++)
    {
      const BufferDesc *lastP = runP[len - 1];
      BufferDesc *bdP = bufsP[j];
      if (!done[j] && bdP->ofP.get() == lastP->ofP.get() && bdP->fileBlockSize() == full &&
          liesAfterOnEveryDisk(lastP->assigned, bdP->assigned, full / lastP->sectorSize()))
      {
        runP[len++] = bdP;
        done[j] = true;
      }
    }
    writeRun(runP, len, stageP);
    if (writtenP != nullptr)
      writtenP(runP, len, argP);
  }
}

void BufferDesc::writeRun(BufferDesc *const *runP, int n, Buffer *keptP)
{
  LOGASSERT_TEXT(n > 0, "n > 0");
  BufferDesc *firstP = runP[0];
  StripeGroup *sgPtr = firstP->sgP.get();
  const int32_t full = firstP->fileBlockSize();
  const int ss = firstP->sectorSize();
  // The blocks side by side in one staged buffer, written once per
  // replica; then each buffer finishes its own write without the I/O.
  // When the staged write fails (or finds no memory), each buffer is
  // written on its own, which also deals with the failure.
  Errno err = E_NOT_DONE;
  if (n > 1)
  {
    // The heap aligns to 8 bytes only: the transfer's window starts at the
    // first multiple of StageAlign in it, so that a file disk's direct
    // descriptor takes it (the synchronous one would copy it through the
    // host's cache).
    // Of the blocks' own type: a metadata file's blocks are flush points.
    // No block with a write check joins a run (canJoinWriteRun).
    // A kept stage of the same type serves as it is: one from the heap
    // costs two passes over its bytes under the heap's mutex (the heap
    // marks the bytes it hands out and those it takes back), which every
    // other allocation of the daemon waits for.
    const uint32_t type = firstP->dataBufP.get()->getBufferType() & 0x1F;
    const bool kept = keptP != nullptr && keptP->getBufferType() == type &&
                      keptP->iob.dataLen >= static_cast<int64_t>(n) * full + StageAlign;
    Buffer *stageP = kept ? keptP : newUMALLOCBuffer(n * full + StageAlign, type);
    err = stageP == nullptr ? E_NOMEM : E_OK;
    if (err == E_OK)
    {
      const uint32_t heapAddr = stageP->iob.dataAddr;
      const int heapLen = stageP->iob.dataLen;
      stageP->iob.dataAddr = (heapAddr + StageAlign - 1) & ~static_cast<uint32_t>(StageAlign - 1);
      stageP->iob.dataLen = n * full;
      char *toP = reinterpret_cast<char *>(static_cast<uintptr_t>(stageP->getDataAddr()));
      for (int k = 0; k < n; k++)
      {
        BufferDesc *bdP = runP[k];
        if (bufferDiskIOWatchP != nullptr)
          bufferDiskIOWatchP(bdP, 1, bdP->assigned, full / ss, 0);
        memcpy(toP + static_cast<size_t>(k) * static_cast<size_t>(full), bdP->bufAddr(), static_cast<size_t>(full));
      }
      err = sgPtr->writeRepDAExt(firstP->assigned, n * (full / ss), stageP, RIO_REP_WRITE, 0,
                                 static_cast<int>(firstP->ofP.get()->getInodeNum()), firstP->bufferdataBlockNum);
      stageP->iob.dataAddr = heapAddr;
      stageP->iob.dataLen = heapLen;
      if (!kept)
        delete stageP;
    }
  }
  if (err == E_OK)
  {
    __atomic_add_fetch(&nRunWrites, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&nRunBlocks, static_cast<uint64_t>(n), __ATOMIC_RELAXED);
  }
  for (int k = 0; k < n; k++)
    (void)runP[k]->flushBuffer(err == E_OK ? WriteDataAlreadyOut : 0);  // a write error is the flush's own business
}

Errno BufferDesc::writeBuffer(int flags)
{
  StripeGroup *sgPtr = sgP.get();
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  LogFile *lfP = sgPtr->logFileP.get();
  const int ss = sectorSize();
  const int sbs = subblockSize();
  const int inodeNum = static_cast<int>(fileP->getInodeNum());

  Errno err = dataUpdate.beginWrite(lfP, FileDataBlock, inodeNum, addrDirty ? 0 : 1, 0, &m.inodeDAm, &assigned,
                                    assigned.nSubblocks * sgPtr->getSGDescP()->getSectorsPerSubblock());
  if (err != E_OK)
    return err;
  bool begun = true;
  LOGASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  if (assigned.nValidDiskAddrs == 2 && !addrDirty && replicatedUpdateKill.goesOff())
    replicatedUpdateKill.abort(__FILE__, __LINE__);

  if (__atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0)
  {
    LOGASSERT_TEXT(dataValid && validBufferLength != 0, "dataValid && validBufferLength != 0");
    ioState = BufferWriting;
    // The logically zero tail must not carry stale page-pool bytes.
    const int32_t initData = initializedDataLength;
    prepareToWriteBuffer(assigned.nSubblocks);
    const int32_t full = assigned.nSubblocks * sbs;
    const int32_t off = blockOffset + bufferOffset;
    RepDiskAddr target = assigned;
    int32_t writeLen = full;
    if (off > 0 || validBufferLength < full)
    {
      writeLen = off + validBufferLength > full ? full - off : validBufferLength;
      target.incSectorAddress(off / ss);
      LOGASSERT_TEXT(writeLen % ss == 0, "writeLen % sgP->getSectorSize() == 0");
    }
    else
      LOGASSERT_TEXT(bufferOffset == 0, "bufferOffset == 0");
    if ((flags & 8) == 0)
      err = checkBeforeWrite(off, target);
    // A block rewritten in place: only the sectors that changed.
    int32_t ioOffset = bufferOffset;
    int32_t writeFrom = off;
    int32_t from = 0, to = 0;
    if (changedPart(*this, off, writeLen, initData, ss, &from, &to))
    {
      target.incSectorAddress((from - off) / ss);
      ioOffset = bufferOffset + (from - off);
      writeLen = to - from;
      writeFrom = from;
    }
    if ((flags & 8) == 0 && err == E_OK)
    {
      if (bufferDiskIOWatchP != nullptr)
        bufferDiskIOWatchP(this, 1, target, writeLen / ss, ioOffset);
      const int fresh = ((flags & WriteFresh) != 0 && addrDirty) || freshUntilWritten != 0 ? RIO_WRITE_FRESH : 0;
      const int overwrite = isOverwrite(*this, writeFrom + writeLen) ? RIO_WRITE_OVERWRITE : 0;
      err = sgPtr->writeRepDAExt(target, writeLen / ss, dataBufP.get(),
                                 (m.metadataFile ? 0 : RIO_REP_WRITE) | fresh | overwrite, ioOffset, inodeNum,
                                 bufferdataBlockNum);
    }

    if (err == E_OK)
    {
      // The first write of preallocated space: the block map entry is
      // rewritten without the phantom flags at the next commit.
      if (assigned.isOK() && assigned.da[0].isPhantom())
        for (int i = 0; i < synched.nValidDiskAddrs && i < assigned.nValidDiskAddrs; i++)
          clearPhantom(&assigned.da[i]);
      if (synched.isOK() && synched.da[0].isPhantom())
      {
        setSynchedStale();
        if (!addrDirty)
          err = m.intendModifyIndirect(bufferdataBlockNum, 0);
      }
    }
    if (missingUpdate.goesOff())
      err = E_DISK_UNAVAIL;

    if (err == E_DISK_UNAVAIL || (err == E_NO_REPLICA && assigned.nValidDiskAddrs == 2))
    {
      bool late = updatePending() && static_cast<int64_t>(dataUpdate.lastUpdateLsn) >= lfP->getTail();
      if (!late)
      {
        (void)dataUpdate.endWrite(err, 1);
        begun = false;
      }
      Errno missErr = m.logMissingUpdate(static_cast<int>(IF_dataUpdateMiss), late ? 1 : 0);
      if (missErr == E_OK)
      {
        if (err == E_DISK_UNAVAIL)
          err = E_OK;
      }
      else
      {
        LOGASSERT_TEXT(missErr == E_PANIC, "err == E_PANIC");
        err = missErr;
      }
    }
    // Durable only at the next flush of its disks: an fsync must learn
    // if a failed flush lost it meanwhile.
    if (err == E_OK && !m.metadataFile)
      UnflushedWrites::noteDataWrite(sgPtr, static_cast<uint32_t>(inodeNum), target);
  }

  ioState = BufferNoIO;
  if (begun)
  {
    Errno endErr = dataUpdate.endWrite(err, 1);
    if (err == E_OK)
      err = endErr;
  }
  return err;
}

bool BufferDesc::movableAfterNoReplica()
{
  if (blockOffset + bufferOffset != 0 || validBufferLength < assigned.nSubblocks * subblockSize() ||
      ofP->metadata.restrictedAllocationDisk != -1)
    return false;
  if (!updatePending())
    return true;
  if (!assigned.chkBroken(sgP.get()) || dataUpdate.doneUpdate(1) != E_OK)
    return false;
  TRACE_X(TRACE_fs, 2, 0x42465701, "flushBuffer: inode %u block %lld on a lost disk moves with its logged changes\n",
          ofP->getInodeNum(), static_cast<long long>(bufferdataBlockNum));
  return !updatePending();
}

Errno BufferDesc::flushBuffer(int flags)
{
  StripeGroup *sgPtr = sgP.get();
  if (sgPtr->isPanicked())
    return E_PANIC;
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  if ((flags & 1) != 0)
    LOGASSERT_TEXT(fileP->inodeFlushHolder == LkObj::myWriterId(), "ofP->inodeFlushHolder == cxiGetThreadId()");
  const bool wasDirty = __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0;
  Errno err = E_OK;

  if (wasDirty)
  {
    LOGASSERT_TEXT(bufferdataBlockNum <= m.getLastDataBlock(), "bufferdataBlockNum <= ofP->metadata.getLastDataBlock()");
    if ((flags & 1) == 0)
    {
      err = writeBuffer(flags);
      if (err != E_OK)
        return err;
      if (addrDirty)
        setSynchedStale();
      becameClean();
      if ((!addrDirty && !synchedStale) || (flags & 4) != 0)
        return E_OK;
      // The commit is the flush holder's; take the flag only when free, and
      // leave the debt in synchedStale when the commit fails.
      if (fileP->AcquireFlushFlag(0, 1) != E_OK)
        return E_OK;
      (void)commitAssigned((flags & 2) != 0 ? AU_NOWAIT : 0);
      fileP->ReleaseFlushFlag(0);
      return E_OK;
    }
    for (;;)
    {
      err = writeBuffer(flags);
      if (err == E_NO_REPLICA && movableAfterNoReplica())
      {
        // No replica could be written: move the block to other disks.
        if (reallocAssigned(assigned.nSubblocks, 1) != E_OK)
          return E_NO_REPLICA;
        continue;
      }
      break;
    }
    if (err != E_OK)
      return err;
    if (addrDirty)
      setSynchedStale();
    becameClean();
  }

  if (updatePending())
  {
    err = dataUpdate.doneUpdate(0);
    if (err != E_OK)
      return err;
  }
  if (((addrDirty && wasDirty) || (synchedStale && (flags & 1) != 0)) && (flags & 4) == 0)
  {
    err = commitAssigned((flags & 2) != 0 ? AU_NOWAIT : 0);
    if ((flags & 2) != 0 && (err == E_NEED_IO || err == E_WOULDBLOCK))
      err = E_OK;
  }
  return err;
}

Errno BufferDesc::writeForLogWrap(void *argP, Buffer *)
{
  return static_cast<BufferDesc *>(argP)->writeForLogWrap();
}

Errno BufferDesc::writeForLogWrap()
{
  LOGASSERT_TEXT(dataValid && dataDirty && validBufferLength != 0, "dataValid && dataDirty && validBufferLength != 0");
  LOGASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  LOGASSERT_TEXT(!addrDirty, "!addrDirty");
  LOGASSERT_TEXT(assigned.isOK(), "assigned.isOK()");
  LOGASSERT_TEXT(blockOffset == 0 && bufferOffset == 0, "blockOffset == 0 && bufferOffset == 0");
  StripeGroup *sgPtr = sgP.get();
  OpenFile *fileP = ofP.get();
  ioState = BufferWriting;
  prepareToWriteBuffer(assigned.nSubblocks);
  Errno err = checkBeforeWrite(0, assigned);
  if (err != E_OK)
  {
    ioState = BufferNoIO;
    return err;
  }
  if (bufferDiskIOWatchP != nullptr)
    bufferDiskIOWatchP(this, 1, assigned, initializedDataLength / sectorSize(), 0);
  err = sgPtr->writeRepDAExt(assigned, initializedDataLength / sectorSize(), dataBufP.get(), 0, 0,
                             static_cast<int>(fileP->getInodeNum()), bufferdataBlockNum);
  if (err == E_DISK_UNAVAIL || err == E_NO_REPLICA)
  {
    Errno missErr = fileP->metadata.logMissingUpdate(static_cast<int>(IF_dataUpdateMiss), 1);
    if (missErr != E_OK)
    {
      LOGASSERT_TEXT(missErr == E_PANIC, "err == E_PANIC");
      err = missErr;
    }
    else if (err == E_DISK_UNAVAIL)
      err = E_OK;
  }
  if (err == E_OK)
    becameClean();
  ioState = BufferNoIO;
  return err;
}

void BufferDesc::discardBuffer()
{
  if (static_cast<int64_t>(dataUpdate.firstUpdateLsn) != 0 || updatePending())
  {
    // Logged updates are only thrown away after a panic.
    LOGASSERT_TEXT(isSGPanicked(), "sgP->isPanicked()");
    dataUpdate.cleanup(1);
  }
  if (__atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0 || addrDirty || synchedStale)
  {
    becameClean();
    clearSynchedStale();
    if (addrDirty)
      deallocSurplus();
  }
  mapped = 0;
  mmapNeedFlush = 0;
  addrValid = 0;
  dataValid = 0;
  bufLk.obj_status = LkObj::invalid;
  GlobalFS *gP = gblFS();
  gP->prefetchListMutex.acquire();
  Buffer *bufP = dataBufP.get();
  dataBufP = nullptr;
  gP->prefetchListMutex.release();
  if (bufP != nullptr)
    dataBufferSource.free(bufP);
}
