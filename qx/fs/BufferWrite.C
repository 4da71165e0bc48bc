// Writing a dirty buffer and committing its address.  The write is
// bracketed by the block's update logger: the log is forced through every
// logged update of the block before any replica is written, and an
// in-place write to two replicas spools a begin-replicated-update record
// first, so that recovery knows the replicas may differ.  Only the holder
// of the file's flush flag commits a new address; other writers commit
// when they can take the flag at once and otherwise leave the debt in
// synchedStale.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/openFileStandIn.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint replicatedUpdateKill("replicatedUpdateKill", "kill daemon after writing begin-replicated-update log record");
TriggerPoint missingUpdate("missingUpdate", "simulate E_DISK_UNAVAIL error in writeBuffer");

bool isPhantomDA(const DiskAddr96 &d)
{
  return (d.getFlags() & DA_FLAG_PREALLOC) != 0;
}

void clearPhantom(DiskAddr96 *dP)
{
  dP->diskNum.set(dP->diskNum.get() & ~DA_FLAG_PREALLOC);
}

}  // namespace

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
    {
#ifdef KOVA_TEST_HOOKS
      if (bufferIOTestHookP != nullptr)
        bufferIOTestHookP(this, 1, target, writeLen / ss, bufferOffset);
#endif
      err = sgPtr->writeRepDAExt(target, writeLen / ss, dataBufP.get(), m.metadataFile ? 0 : RIO_REP_WRITE,
                                 bufferOffset, inodeNum, bufferdataBlockNum);
    }

    if (err == E_OK)
    {
      // The first write of preallocated space: the block map entry is
      // rewritten without the phantom flags at the next commit.
      if (assigned.isOK() && isPhantomDA(assigned.da[0]))
        for (int i = 0; i < synched.nValidDiskAddrs && i < assigned.nValidDiskAddrs; i++)
          clearPhantom(&assigned.da[i]);
      if (synched.isOK() && isPhantomDA(synched.da[0]))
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
      if (err == E_NO_REPLICA && !updatePending() && blockOffset + bufferOffset == 0 &&
          validBufferLength >= assigned.nSubblocks * subblockSize() && m.restrictedAllocationDisk == -1)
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
#ifdef KOVA_TEST_HOOKS
  if (bufferIOTestHookP != nullptr)
    bufferIOTestHookP(this, 1, assigned, initializedDataLength / sectorSize(), 0);
#endif
  Errno err = sgPtr->writeRepDAExt(assigned, initializedDataLength / sectorSize(), dataBufP.get(), 0, 0,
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
