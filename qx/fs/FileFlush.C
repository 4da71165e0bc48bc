// A file's write-back over a byte range: its dirty data buffers first,
// then its dirty indirect blocks (IndirectWriteBack.C), then its inode,
// by the holder of the file's flush flag; the metanode brought up to date
// when this node is not the file's metanode.
#include "qx/fs/FileFlush.h"

#include <string.h>
#include <sys/stat.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/Conflict.h"

namespace {

const uint64_t AllOnes = ~0ULL;

// A byte offset's block; all ones (to the end of the file) the last one
// there can be.
int64_t blockOf(uint64_t offset, uint64_t blockBytes)
{
  if (offset == AllOnes)
    return INT64_MAX;
  return static_cast<int64_t>(offset / blockBytes);
}

void holdBuffer(BufferDesc *bdP)
{
  bdP->mutex.acquire();
  bdP->cacheObjHoldM();
  bdP->mutex.release();
}

void releBuffer(BufferDesc *bdP)
{
  bdP->mutex.acquire();
  bdP->cacheObjReleM();
}

bool bufferDirty(const BufferDesc *bdP)
{
  return __atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0 || bdP->addrDirty || bdP->synchedStale;
}

bool loggerPending(const UpdateLogger &u)
{
  return static_cast<int64_t>(u.firstUpdateLsn) != 0 ||
         static_cast<int64_t>(u.doneLsn) < static_cast<int64_t>(u.lastUpdateLsn);
}

// Whether the kernel may hold a size or space of the file other than the
// inode's: not for an empty regular file.  Its size and space are 0 from
// its creation until a write, which tells the kernel itself, and a
// truncate that empties a file tells it too.  Every new file's inode is
// written at the latest when the file leaves the cache, so this spares
// each create and each rename of an empty file a round trip to the host.
bool kernelMayHoldOtherSize(const CachedInodeHeader &h)
{
  return (h.mode & S_IFMT) != S_IFREG || h.fileSize != 0 || h.nFullBlocks != 0 || h.lastBlockSubblocks != 0;
}

// The module refreshes the kernel's size and space of the file.  A file
// always lies in the segment's window in the daemon; only test files lie
// outside it, and the module knows nothing of them.
void refreshKernelNode(OpenFile *fP)
{
  uintptr_t a = reinterpret_cast<uintptr_t>(fP);
  if (a >= SharedSegmentSwizzledBase && a <= SharedSegmentSwizzledMax && kernelMayHoldOtherSize(fP->metadata.inode))
    (void)kxUpdateOSNode(toKernelForm(fP), 8);
}

}  // namespace

void buildMmapFlushRecord(const OpenFile *fP, const ByteRange &range, uint32_t wordsP[MmapFlushRecordWords])
{
  memset(wordsP, 0, MmapFlushRecordWords * sizeof(uint32_t));
  const StripeGroup *sg = fP->sgP.get();
  if (sg != nullptr)
    memcpy(&wordsP[0], &sg->sgUid, 8);
  wordsP[2] = fP->getInodeNum();
  memcpy(&wordsP[3], &fP->metadata.inode.generation.gen, 4);
  wordsP[4] = static_cast<uint32_t>(fP->getSnapId());
  wordsP[5] = static_cast<uint32_t>(fP->metadata.getFilesetId());
  wordsP[6] = fP->mmapDataP;
  wordsP[7] = static_cast<uint32_t>(range.start);
  wordsP[8] = static_cast<uint32_t>(range.start >> 32);
  wordsP[9] = static_cast<uint32_t>(range.end);
  wordsP[10] = static_cast<uint32_t>(range.end >> 32);
  wordsP[11] = 0;
}

Errno FileMetadata::flushFile(int options, const ByteRange &range, int *writtenCountP, int *skippedCountP,
                              ByteRange *writtenRangeP)
{
  OpenFile *fP = ofP.get();
  const bool taken = (options & FLUSH_HAVE_FLAG) == 0;
  if (taken)
  {
    Errno err = fP->AcquireFlushFlag(0, 0);
    if (err != E_OK)
      return err;
  }
  FlushPass pass(this, options, range, writtenCountP, skippedCountP, writtenRangeP);
  Errno err = pass.run();
  if (taken)
    fP->ReleaseFlushFlag(0);
  return err;
}

FlushPass::FlushPass(FileMetadata *fmArgP, int optionsArg, const ByteRange &rangeArg, int *writtenCountArgP,
                     int *skippedCountArgP, ByteRange *writtenRangeArgP)
  : fmP(fmArgP), fP(fmArgP->ofP.get()), options(optionsArg), range(rangeArg), writtenCountP(writtenCountArgP),
    skippedCountP(skippedCountArgP), writtenRangeP(writtenRangeArgP)
{
}

bool FlushPass::isMn(int mask) const
{
  return mnodeStatusIs(fP, mask);
}

Errno FlushPass::run()
{
  FileMetadata &m = *fmP;
  LOGASSERT_TEXT(fP->inodeFlushHolder == LkObj::myWriterId(),
                 "ofP->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  if (!m.isInodeValid())
    return E_OK;
  StripeGroup *sg = fP->sgP.get();
  LogFile *logP = sg->logFileP.get();

  if ((options & FLUSH_REVOKE) != 0)
  {
    if (static_cast<int32_t>(__atomic_load_n(&m.inodeDirtyCount, __ATOMIC_SEQ_CST)) < 1)
      return E_OK;
    if (fP->inodeStatusFieldChangeLSN == 0 || logP == nullptr)
      return E_OK;
    Errno err = logP->force(static_cast<int64_t>(fP->inodeStatusFieldChangeLSN));
    if (err == E_OK)
      fP->inodeStatusFieldChangeLSN = 0;
    return err;
  }

  if ((options & FLUSH_SNAP_SYNC) != 0)
  {
    if (m.committedFileModifiedSnapId == m.inode.fileModifiedSnapId)
      return E_OK;
    if (m.committedFileModifiedSnapIdLsn != 0)
    {
      Errno err = logP == nullptr ? E_OK : logP->force(static_cast<int64_t>(m.committedFileModifiedSnapIdLsn));
      if (err == E_OK)
      {
        m.committedFileModifiedSnapId = m.inode.fileModifiedSnapId;
        m.committedFileModifiedSnapIdLsn = 0;
      }
      return err;
    }
  }

  const int64_t size = m.getFileSize();
  const bool grew = size > m.synchedFileSize;
  if ((options & FLUSH_IF_GREW) != 0 && !grew)
    return E_OK;
  if ((options & FLUSH_IF_MTIME) != 0 && m.mtimeDirty == 0)
    return E_OK;
  if ((options & FLUSH_IF_GREW_OR_MTIME) != 0 && !grew && m.mtimeDirty == 0)
    return E_OK;
  if ((options & FLUSH_SKIP_INODE_IF_SYNCHED) != 0 && range.end <= static_cast<uint64_t>(m.synchedFileSize))
    options |= FLUSH_SKIP_INODE;

  if (isMn(MN_BECOMING))
  {
    Errno err = mnTryToBecomeMnode(fP, lm_ww, 0);
    if (err != E_OK)
      return err;
    LOGASSERT_TEXT(isMn(MN_ACTIVE), "ofP->mnodeStatusIs(0x4)");
  }
  oldFileSize = m.getFileSize();
  oldLastDataBlock = m.getLastDataBlock();

  for (;;)
  {
    Step next = onePass(logP);
    if (next == stepRestart)
      continue;
    if (next == stepBecome)
    {
      Errno err = mnTryToBecomeMnode(fP, lm_ww, 0);
      if (err != E_OK)
        return err;
      continue;
    }
    if (result != E_OK)
      return result;
    break;
  }
  fragmentStep();
  return E_OK;
}

FlushPass::Step FlushPass::onePass(LogFile *logP)
{
  FileMetadata &m = *fmP;
  const bool wasMn = isMn(MN_BECOMING | MN_ACTIVE);
  // The file's inode or metanode lock: open files carry no lock objects
  // yet, so the caller's hold cannot be checked here.

  if (isMn(MN_ACTIVE) && static_cast<int32_t>(m.inodeDirtyCount) > 0 && m.inodeDAm.recDA.nValidDiskAddrs > 1 &&
      logP != nullptr)
    (void)m.inodeLogger.intendWrite(logP, FileInodeBlock, static_cast<int>(fP->getInodeNum()), &m.inodeDAm, nullptr,
                                    0);

  if (fP->invalidateCachedPages && fP->mappedRW)
  {
    uint32_t rec[MmapFlushRecordWords];
    buildMmapFlushRecord(fP, range, rec);
    // The thread waits for the module's page writes meanwhile.
    Thread *thP = Thread::currentThP();
    if (thP != nullptr)
    {
      thP->reason = "mmap flush file, VMM iowait";
      (void)kxGetTimeOfDay(&thP->waitStart);
    }
    Errno err = kxMmapFlush(rec);
    if (thP != nullptr)
      thP->reason = "";
    if (err != E_OK)
      return finish(err);
  }

  const int skipData = FLUSH_CONDITIONAL | FLUSH_INODE_ONLY | FLUSH_SNAP_SYNC;
  if ((options & skipData) == 0 && (options & (FLUSH_NO_WRITE | FLUSH_DISCARD | FLUSH_FREE_SURPLUS)) != FLUSH_NO_WRITE)
  {
    Errno err = fP->flushAllBuffers(options, range, writtenCountP, skippedCountP, writtenRangeP);
    if (err != E_OK)
      return finish(err);
    if ((options & (FLUSH_NO_WRITE | FLUSH_SYNC_PASS)) == 0)
      dataFlushed = true;
  }

  if ((options & (skipData | FLUSH_DATA_ONLY)) == 0)
  {
    Errno err = m.flushIndirects(options, writtenRangeP != nullptr ? *writtenRangeP : range);
    if (err != E_OK)
      return finish(err);
    if (!wasMn && isMn(MN_BECOMING | MN_ACTIVE))
      return stepBecome;
    indirectFlushed = true;
  }

  if ((options & (FLUSH_SKIP_INODE | FLUSH_DATA_ONLY)) != 0)
    return finish(E_OK);
  return inodeStep(wasMn);
}

FlushPass::Step FlushPass::inodeStep(bool wasMn)
{
  FileMetadata &m = *fmP;
  if (static_cast<int32_t>(__atomic_load_n(&m.inodeDirtyCount, __ATOMIC_SEQ_CST)) < 1)
  {
    if (isMn(MN_ACTIVE))
      inodeWritten = true;
  }
  else
  {
    if (!isMn(MN_ACTIVE))
    {
      Errno err = fmP->mnPutInode();
      if (err == E_NO_MNODE)
        return stepBecome;
      if (err != E_OK)
        return finish(err);
    }
    else
    {
      if (!wasMn)
        return stepRestart;
      Errno err = m.writeInode(nullptr, 0);
      if (err != E_OK)
        return finish(err);
      inodeWritten = true;
    }
    refreshKernelNode(fP);
    fP->inodeStatusFieldChangeLSN = 0;
  }

  if (m.loggedUpdatesPresent)
  {
    Errno err = m.inodeLogger.doneUpdate(0);
    if (err != E_OK)
      return finish(err);
    m.loggedUpdatesPresent = 0;
  }
  LOGASSERT_TEXT(m.getFileSize() >= oldFileSize, "getFileSize() >= oldFileSize");
  LOGASSERT_TEXT(m.isInodeValid(), "ofIsInodeValid()");
  LOGASSERT_TEXT(m.getLastDataBlock() >= oldLastDataBlock, "getLastDataBlock() >= oldLastDataBlock");

  if ((options & FLUSH_NO_MNODE_SYNC) == 0)
  {
    if (isMn(MN_NOT))
    {
      if (m.inodeUpdateVersion >= m.flushVersion || m.indirectUpdateChainP != 0)
      {
        Errno err = m.mnFileSync(lm_ro);
        if (err == E_NO_MNODE)
          return stepBecome;
        if (err != E_OK)
          return finish(err);
      }
      inodeWritten = true;
    }
    else if (!wasMn)
      return stepRestart;
  }
  if (isMn(MN_ACTIVE))
    m.flushVersion++;
  return finish(E_OK);
}

void FlushPass::fragmentStep()
{
  FileMetadata &m = *fmP;
  if (!m.fragmentChanged || !dataFlushed || !indirectFlushed || (!inodeWritten && (options & FLUSH_SKIP_INODE) == 0))
    return;
  const ByteRange &r = writtenRangeP != nullptr ? *writtenRangeP : range;
  if (m.dataBytesPerFileBlock <= 0)
    return;
  const uint64_t B = static_cast<uint64_t>(m.dataBytesPerFileBlock);
  const uint64_t ldb = static_cast<uint64_t>(m.getLastDataBlock());
  const uint64_t first = r.start / B;
  const uint64_t last = r.end == AllOnes ? 0x7FFFFFFFFFFFFFFFULL : r.end / B;
  if (first <= ldb && (r.end == AllOnes || last >= ldb))
    m.fragmentChanged = 0;
}

Errno FileMetadata::commitFragmentChange(unsigned haveFlag)
{
  if (fragmentChanged == 0)
    return E_OK;
  const int64_t ldb = getLastDataBlock();
  ByteRange r;
  r.start = ldb > 0 && dataBytesPerFileBlock > 0 ? static_cast<uint64_t>(ldb) * static_cast<uint64_t>(dataBytesPerFileBlock)
                                                 : 0;
  r.end = AllOnes;
  return flushFile(FLUSH_SKIP_INODE | (haveFlag ? FLUSH_HAVE_FLAG : 0), r, nullptr, nullptr, nullptr);
}

Errno FileMetadata::ridSurplus(int options)
{
  OpenFile *fP = ofP.get();
  const bool taken = (options & FLUSH_HAVE_FLAG) == 0;
  if (taken)
  {
    Errno err = fP->AcquireFlushFlag(0, 0);
    if (err != E_OK)
      return err;
  }
  Errno result = E_OK;
  if (isInodeValid() && inode.getStatus() != 0 && inode.getIndirectionLevel() != INDIRECTION_INODE)
  {
    ByteRange whole{0, AllOnes};
    result = fP->flushAllBuffers(options | FLUSH_NO_WRITE | FLUSH_FREE_SURPLUS, whole, nullptr, nullptr, nullptr);
    if (mnodeStatusIs(fP, MN_ACTIVE) && !IB_sanHyperAllocated.get(inode.summaryBits))
    {
      Errno err = fixIndirects();
      if (err != E_OK)
        result = err;
    }
  }
  if (taken)
    fP->ReleaseFlushFlag(0);
  return result;
}

Errno OpenFile::flushAllBuffers(int options, const ByteRange &range, int *writtenCountP, int *skippedCountP,
                                ByteRange *writtenRangeP)
{
  if (metadata.dataBytesPerFileBlock <= 0)
    return E_OK;
  const uint64_t B = static_cast<uint64_t>(metadata.dataBytesPerFileBlock);
  const int64_t reqFirst = blockOf(range.start, B);
  const int64_t reqLast = blockOf(range.end, B);
  int64_t winFirst = writtenRangeP != nullptr ? blockOf(writtenRangeP->start, B) : reqFirst;
  int64_t winLast = writtenRangeP != nullptr ? blockOf(writtenRangeP->end, B) : reqLast;
  GlobalFS *gP = gblFS();
  const int32_t globalSyncNum = gP != nullptr ? __atomic_load_n(&gP->syncNum, __ATOMIC_SEQ_CST) : 0;
  const bool anyBuffer = (options & (FLUSH_FREE_SURPLUS | FLUSH_DISCARD)) != 0;
  Errno result = E_OK;

  mutex.acquire();
  BufferDesc *bdP = firstBufferP.get();
  while (bdP != nullptr)
  {
    BufferDesc *nextP = bdP->nextBgOnOpenFileP.get();
    const int64_t blk = bdP->bufferdataBlockNum;
    const bool present = bdP->bufLk.obj_status == LkObj::valid || bdP->addrValid || bdP->dataValid;
    if (!present || blk < winFirst || blk > winLast || !(anyBuffer || bufferDirty(bdP)))
    {
      bdP = nextP;
      continue;
    }
    holdBuffer(bdP);
    const int32_t changes = bufferListChangeCount;
    mutex.release();

    Errno err = flushOneBuffer(bdP, options, globalSyncNum, reqFirst, reqLast, &winFirst, &winLast, writtenCountP,
                               skippedCountP, writtenRangeP);
    if (err != E_OK)
      result = err;
    releBuffer(bdP);
    mutex.acquire();
    // A change of the list may have taken the successor away: start over
    // (what was written is clean now and passed over).
    bdP = bufferListChangeCount == changes ? nextP : firstBufferP.get();
  }
  mutex.release();
  return result;
}

Errno OpenFile::flushOneBuffer(BufferDesc *bdP, int options, int32_t globalSyncNum, int64_t reqFirst, int64_t reqLast,
                               int64_t *winFirstP, int64_t *winLastP, int *writtenCountP, int *skippedCountP,
                               ByteRange *writtenRangeP)
{
  const uint64_t B = static_cast<uint64_t>(metadata.dataBytesPerFileBlock);
  const int64_t blk = bdP->bufferdataBlockNum;
  if ((options & FLUSH_SYNC_PASS) != 0 && (!bdP->addrDirty || openInstCount > 0) &&
      bdP->syncNum >= globalSyncNum - 2)
  {
    if (skippedCountP != nullptr)
      (*skippedCountP)++;
    return E_OK;
  }
  if (writtenRangeP != nullptr && blk < reqFirst)
  {
    *winFirstP = blk + 1;
    writtenRangeP->start = static_cast<uint64_t>(blk + 1) * B;
    return E_OK;
  }
  if (writtenRangeP != nullptr && blk > reqLast)
  {
    *winLastP = blk - 1;
    writtenRangeP->end = static_cast<uint64_t>(blk) * B - 1;
    return E_OK;
  }

  const int mode = (options & FLUSH_DISCARD) != 0 ? lm_lx : lm_ww;
  bdP->mutex.acquire();
  int got = lm_nl;
  Errno err = bdP->bufLk.lock_pelix_m(bdP, mode, &got, (options & FLUSH_NO_WAIT) != 0 ? LK_NOWAIT : 0, 0);
  bdP->mutex.release();
  if (err != E_OK)
    return err;

  Errno result = E_OK;
  if (bdP->bufLk.obj_status == LkObj::valid && (options & (FLUSH_NO_WRITE | FLUSH_DISCARD)) != FLUSH_NO_WRITE)
  {
    const bool wasDirty = __atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0;
    result = bdP->flushBuffer(1);
    if (result == E_OK && wasDirty && writtenCountP != nullptr)
      (*writtenCountP)++;
  }
  if ((options & (FLUSH_FREE_SURPLUS | FLUSH_DISCARD)) != 0)
    bdP->deallocSurplus();
  if ((options & FLUSH_DISCARD) != 0)
  {
    bool dirty = bufferDirty(bdP) || loggerPending(bdP->dataUpdate);
    if (dirty)
    {
      bdP->dataUpdate.waitForWrites();
      dirty = bufferDirty(bdP) || loggerPending(bdP->dataUpdate);
    }
    if (!dirty)
      bdP->discardBuffer();
    else
    {
      LOGASSERT_TEXT(result != E_OK || bdP->isSGPanicked(), "reterr != E_OK || bufferDescP->sgP->isPanicked()");
      if (result == E_PANIC)
        bdP->discardBuffer();
    }
  }
  bdP->bufLk.unlock_pelix(bdP, got);
  return result;
}

Errno OpenFile::WaitFlushFlag(uint32_t mutexHeld)
{
  Errno err = AcquireFlushFlag(mutexHeld, 0);
  if (err == E_OK)
    ReleaseFlushFlag(mutexHeld);
  return err;
}
