// Truncation of an open file on its metanode: blocks beyond the new size
// freed one at a time from the end, the size following each freed block
// down, the tail of the new last block zeroed; growing leaves a hole.
// Also the check that makes the block map agree with every cached buffer
// before blocks are freed, and the repair of block counts left over when
// the size reaches 0.
#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SizeChange.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/SanClients.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/fs/GlobalFS.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/linux/kxcalls.h"

ThMutex *atomicVarMutexP = nullptr;

void refreshKernelInode(OpenFile *ofP, int what)
{
  // Only test files lie outside the segment's window; the module knows
  // nothing of them.
  uintptr_t a = reinterpret_cast<uintptr_t>(ofP);
  if (a >= SharedSegmentSwizzledBase && a <= SharedSegmentSwizzledMax)
    (void)kxUpdateOSNode(toKernelForm(ofP), what);
}

void setSizeAndLastBlock(FileMetadata &m, int64_t size, int64_t lastBlock)
{
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->acquire();
  m.inode.fileSize = size;
  m.lastDataBlock = lastBlock;
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->release();
}

void FileMetadata::logAndFixDataBlocks()
{
  if ((inode.nFullBlocks == 0 && inode.lastBlockSubblocks == 0) || IB_sanHyperAllocated.get(inode.summaryBits))
    return;
  // The header and the first of its address slots go to the error log.
  alignas(Inode) char whole[sizeof(Inode) + 24] = {};
  copyInodeHeader(reinterpret_cast<Inode *>(whole), 0);
  char image[Inode::headerLen96 + 24];
  static_assert(sizeof(image) <= sizeof(whole));
  __builtin_memcpy(image, whole, sizeof(image));
  LogFSError(FSErrInodeSizes, ofP->sgP->getFullName(), "4 882 v", static_cast<int>(ofP->getInodeNum()),
             inode.nFullBlocks, lastDataBlock, static_cast<int>(inode.lastBlockSubblocks), image,
             static_cast<int>(sizeof(image)));
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->acquire();
  inode.lastBlockSubblocks = 0;
  inode.nFullBlocks = 0;
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->release();
  setInodeDirtyAndVerify(1);
}

Errno OpenFile::CheckBufferAddrs(int64_t *maxBlockP)
{
  const unsigned asMetanode = mnodeStatusIs(this, MN_ACTIVE | MN_BECOMING) ? 1 : 0;
  Errno skipped = E_OK;
  mutex.acquire();
  BufferDesc *bdP = firstBufferP.get();
  while (bdP != nullptr)
  {
    bdP->mutex.acquire();
    bdP->cacheObjHoldM();
    const int32_t seen = bufferListChangeCount;
    mutex.release();
    int got = lm_nl;
    Errno err = bdP->bufLk.lock_pelix_m(bdP, lm_lx, &got, 0, 0);
    if (err == 307)  // the lock manager gave the mutex up
      bdP->mutex.acquire();
    if (err != E_OK)
    {
      // A buffer that cannot be locked may hold an address the map lacks:
      // the check fails after the walk, so nothing is freed by an
      // out-of-date map and the caller tries again.
      skipped = err;
    }
    else
    {
      bdP->mutex.release();
      if (maxBlockP != nullptr && bdP->bufferdataBlockNum > *maxBlockP)
        *maxBlockP = bdP->bufferdataBlockNum;
      Errno cerr = E_OK;
      if (bdP->bufLk.get_obj_status() == LkObj::valid)
      {
        if (bdP->synchedStale)
          cerr = bdP->commitAssigned(0);
        if (cerr == E_OK && bdP->addrDirty)
          cerr = metadata.intendModifyIndirect(bdP->bufferdataBlockNum, asMetanode);
      }
      bdP->mutex.acquire();
      bdP->bufLk.unlock_pelix_m(bdP, got);
      if (cerr != E_OK)
      {
        bdP->cacheObjReleM();
        return cerr;
      }
    }
    bdP->cacheObjReleM();
    mutex.acquire();
    if (bufferListChangeCount != seen)
      bdP = firstBufferP.get();
    else
      bdP = bdP->nextBgOnOpenFileP.get();
  }
  mutex.release();
  return skipped;
}

Errno SizeChangeRange::lock(OpenFile *ofP, int64_t first, uint64_t last)
{
  LOGASSERT_TEXT(brlP == nullptr, "brLock == BRLock::nl");
  if (first < 0 || last < static_cast<uint64_t>(first))
    return E_INVAL;
  BRL *p = &ofP->brl;
  ByteRange r{static_cast<uint64_t>(first), last};
  Errno err = p->brLock(r, br_xw, &handle, 0, 0, nullptr);
  if (err != E_OK)
    return err;
  brlP = p;
  range = r;
  return E_OK;
}

void SizeChangeRange::unlock()
{
  if (brlP == nullptr)
    return;
  brlP->brUnlock(range, br_xw, handle);
  brlP = nullptr;
  handle = nullptr;
}

namespace {

// The snapshot copy of what the truncation would free: the block the new
// end lies in copied, the whole blocks after it moved (block numbers).
Errno copyForSnapshot(StripeGroup *sgP, OpenFile *ofP, const FilePosition &pos, int64_t lastBlock)
{
  const FileUID id = fileUIDOf(ofP);
  int64_t firstWhole = pos.dataBlockNum;
  if (pos.dataBlockOffset != 0)
  {
    Errno err = PVXCopyDataOnWrite(sgP, id, 0, pos.dataBlockNum, pos.dataBlockNum);
    if (err != E_OK)
      return err;
    firstWhole++;
  }
  if (firstWhole <= lastBlock)
  {
    Errno err = PVXCopyDataOnWrite(sgP, id, 1, firstWhole, lastBlock);
    if (err != E_OK)
      return err;
  }
  return E_SNAP_COPIED;
}

}  // namespace

Errno FSOperation::truncFile(OpenFile *ofP, int flags, int64_t newSize, int noTimeUpdate, int retried,
                             int keepBlocks)
{
  if (!(flags & (KOPEN_WRITE | KOPEN_APPEND)))
    return E_BADF;
  // A negative size would make the byte range below meaningless.
  if (newSize < 0)
    return E_INVAL;
  FileMetadata &m = ofP->metadata;
  LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
  LOGASSERT_TEXT(m.getDataBytesPerFileBlock() != -1, "metadata.getDataBytesPerFileBlock() != -1");
  const int64_t bs = m.getDataBytesPerFileBlock();
  const int64_t curSize = m.getFileSize();
  SizeChangeRange bytes;
  Errno err = bytes.lock(ofP, curSize < newSize ? curSize : newSize, ~0ULL);
  if (err != E_OK)
    return err;

  if (newSize == curSize)
  {
    m.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
    return E_OK;
  }
  if (newSize > curSize && !keepBlocks)
  {
    err = clearFile(ofP, flags, curSize, newSize - curSize, noTimeUpdate, retried, 0);
    if (err == E_OK && (flags & OPEN_SYNC))
      err = m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
    return err;
  }

  FilePosition pos;
  pos.setPosition(newSize, ofP);

  if (!retried && m.getDataCopiedSnapId() < static_cast<uint32_t>(ofP->sgP->getMaxSnapId()))
  {
    const int64_t lastBlock = m.getLastDataBlock();
    StripeGroup *sgArgP = ofP->sgP.get();
    bytes.unlock();
    relAllLocks();
    return copyForSnapshot(sgArgP, ofP, pos, lastBlock);
  }

  err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  m.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
  err = ofP->CheckBufferAddrs(nullptr);

  const int64_t perInd = m.dataBlocksPerIndirectBlock;
  const int64_t firstFree = pos.dataBlockNum + (pos.dataBlockOffset > 0 ? 1 : 0);
  int64_t b = m.getLastDataBlock();
  int64_t p = b >= 0 ? b % perInd : 0;
  bool lastWasBoundaryFlush = false;
  bool boundaryFlushOk = false;
  while (err == E_OK && b >= firstFree)
  {
    indBlockDesc *ibdP = nullptr;
    err = m.accessNextIndBlock(1, b / perInd, -1, &ibdP);
    if (err != E_OK || ibdP == nullptr)
      break;
    const int64_t idx = ibdP->getIndIndex();
    if (idx != b / perInd)
    {
      b = (idx + 1) * perInd - 1;
      p = perInd - 1;
      if (b < firstFree)
      {
        m.releaseIndirectBlock(ibdP);
        break;
      }
    }
    fsDiskAddr da;
    da.setNULL();
    da.nSubblocks = 0;
    err = m.makeIndBufferValid(ibdP);
    if (err == E_OK)
      err = m.getDataBlockDiskAddr(ibdP, b, nullptr, &da, nullptr);
    m.releaseIndirectBlock(ibdP);
    if (err != E_OK)
      break;

    const bool real = da.isOK() && !da.isDITTO();
    err = acquireBuffer(b, lm_lx, ofP, fsoFetchBlock | (real ? LO_CREAT : 0));
    const bool haveBuf = err == E_OK;
    if (err == E_NOENT)
      err = E_OK;
    if (err != E_OK)
      break;
    if (haveBuf)
    {
      LOGASSERT_TEXT(bgP->bufferdataBlockNum == b, "bgP->bufferdataBlockNum == curdataBlockNum");
      if (!keepBlocks)
      {
        err = deallocActiveBlock();
        if (err != E_OK)
          break;
      }
    }
    setSizeAndLastBlock(m, b * bs, b - 1);
    m.setInodeDirtyAndVerify(1);
    if (bgP != nullptr && activeBuff != -1)
      releaseBuffer(1, lm_nl);
    lastWasBoundaryFlush = false;
    if (p == 0)
    {
      // The inode and the indirect blocks reach the disk once per
      // indirect block's worth of freed blocks.
      if (m.getFileSize() == 0)
        m.logAndFixDataBlocks();
      boundaryFlushOk = m.flushFile(FLUSH_HAVE_FLAG | FLUSH_FREE_SURPLUS, WholeFileRange, nullptr, nullptr,
                                    nullptr) == E_OK;
      lastWasBoundaryFlush = true;
      p = perInd;
    }
    p--;
    b--;
  }

  if (err == E_OK && firstFree * bs < m.getFileSize())
  {
    // Nothing was freed there (a hole): the size still comes down.
    setSizeAndLastBlock(m, firstFree * bs, firstFree - 1);
    m.setInodeDirtyAndVerify(1);
    lastWasBoundaryFlush = false;
  }

  if (err == E_OK && pos.dataBlockOffset != 0)
  {
    lastWasBoundaryFlush = false;
    err = acquireBuffer(pos.dataBlockNum, lm_lx, ofP, fsoFetchBlock | LO_CREAT);
    if (err == E_OK)
    {
      setSizeAndLastBlock(m, newSize, pos.dataBlockNum);
      m.setInodeDirtyAndVerify(1);
      BufferDesc *bdP = bgP;
      const bool synchedReal = bdP->synched.isOK() && !bdP->synched.isDITTO();
      if (bdP->dataDirty != 0 || bdP->synchedStale || synchedReal)
      {
        if (!bdP->assigned.isOK())
          err = E_VALIDATE;  // cached state that names no place to write the tail to
        else
        {
          FilePosition zpos = pos;
          const int32_t end = bdP->assigned.nSubblocks * bdP->subblockSize();
          if (end > pos.dataBlockOffset)
            err = bdP->modifyBuffer(this, nullptr, end - pos.dataBlockOffset, &zpos, 1);
          if (err == E_OK)
          {
            LOGASSERT_TEXT(bdP->initializedDataLength >= pos.dataBlockOffset,
                           "bgP->initializedDataLength >= pos.dataBlockOffset");
            bdP->initializedDataLength = pos.dataBlockOffset;
            if (bdP->markDataDirty())
            {
              m.incDirtyDataBufs();
              err = bdP->becomesDirty();
            }
          }
        }
      }
      releaseBuffer(0, lm_nl);
    }
    else if (err == E_NOENT)
    {
      setSizeAndLastBlock(m, newSize, pos.dataBlockNum);
      m.setInodeDirtyAndVerify(1);
      err = E_OK;
    }
  }

  if (err == E_OK)
  {
    if (m.resetInodeFlagsAfterTrunc())
      lastWasBoundaryFlush = false;
    if (!(lastWasBoundaryFlush && boundaryFlushOk))
    {
      if (m.getFileSize() == 0)
        m.logAndFixDataBlocks();
      err = m.flushFile(FLUSH_HAVE_FLAG, WholeFileRange, nullptr, nullptr, nullptr);
    }
  }
  if (bgP != nullptr && activeBuff != -1)
    releaseBuffer(0, lm_nl);
  ofP->ReleaseFlushFlag(0);
  return err;
}

Errno PVXTrunc(FSOperation *opP, OpenInstance *oiP, int flags, int64_t newSize, int checkSize,
               int64_t expectedSize, int retried)
{
  OpenFile *ofP = opP->fsOfP;
  LOGASSERT_TEXT(ofP != nullptr, "opP->fsOfP != NULL");
  LOGASSERT_TEXT(oiP == nullptr || oiP->ofP.get() == ofP, "oiP == NULL || oiP->ofP == ofP");
  if (!(flags & (KOPEN_WRITE | KOPEN_APPEND)))
    return E_BADF;
  StripeGroup *sgP = ofP->sgP.get();
  const int inodeNum = static_cast<int>(ofP->getInodeNum());
  const int32_t snapId = ofP->getSnapId();
  if (snapId == 0)
  {
    if (sgP->isActiveQuotaFile(inodeNum))
      return E_INVAL;
  }
  else if (sgP->isSnapQuotaFile(inodeNum, static_cast<SGSnapId>(snapId)))
    return E_INVAL;
  else
    return E_SNAPSHOT_FILE;
  if (checkSize && ofP->metadata.getFileSize() != expectedSize)
    return E_SIZE_CHANGED;
  LOGASSERT_TEXT(mnodeStatusIs(ofP, MN_BECOMING | MN_ACTIVE), "ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");

  const bool sanActive = sanClientsActive(ofP);
  if (oiP != nullptr)
  {
    // The buffers the caller's instance owns are given up, so that none
    // of them is kept past the new end.
    gblFS()->prefetchListMutex.acquire();
    if (oiP->active)
    {
      (void)oiP->releaseOwnedBuffersM(false);
      oiP->deactivateM();
    }
    gblFS()->prefetchListMutex.release();
  }
  FileMetadata &m = ofP->metadata;
  const bool hyper = IB_sanHyperAllocated.get(m.inode.summaryBits) != 0;
  if (hyper || sanActive)
  {
    const int64_t allocSize = m.sanRetrieveAllocSize(opP);
    int64_t target = newSize;
    if (m.getFileSize() < newSize && allocSize < newSize)
      target = allocSize;
    Errno err = opP->sanTruncFile(ofP, KOPEN_WRITE, target, allocSize, sanActive ? 0 : 1);
    if (err != E_OK)
      return err;
  }
  Errno err = opP->truncFile(ofP, flags, newSize, 0, retried, sanActive ? 1 : 0);
  if (err == E_SNAP_COPIED)
    return err;
  if (err == E_OK && hyper)
  {
    const int64_t bs = m.getDataBytesPerFileBlock();
    int64_t held = m.inode.nFullBlocks;
    if (m.inode.lastBlockSubblocks != 0 && m.inode.lastBlockSubblocks != m.getSubblocksPerFileBlock())
      held++;
    if (held <= (m.getFileSize() + bs - 1) / bs)
    {
      IB_sanHyperAllocated.set(m.inode.summaryBits, 0);
      m.setInodeDirtyAndVerify(1);
    }
  }
  if (oiP != nullptr)
    oiP->flags |= OI_HAS_WRITTEN;
  refreshKernelInode(ofP, 0x28);  // times and size
  return err;
}
