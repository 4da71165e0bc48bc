// The module's fetch of a buffer (mailbox requests 18 and 106): the
// request is decoded and checked, the file system entered, and the block
// made valid, or for a write prepared for the module's copy (new space
// allocated, what the write leaves read), under the lock mode the module
// asked for, which the buffer keeps for the module on success.  The record lives in shared memory and
// is read once into a local copy; a record of the wrong length, an
// unknown type, block -1, a file or instance that is not a segment object
// or that does not name the descriptor the module passed is refused with
// 22.  Every buffer the operation took is given back on every error path.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/AclSource.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/fs/formatFiles.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxWindow.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// Once armed, every fetch of a file block waits in its
// handler, under its request type's thread name and before it takes
// anything, until the point is disarmed (count -1), so that a test can
// look at a fetch while it is being served.
TriggerPoint holdFileBlockFetch("holdFileBlockFetch", "Hold file block fetches in their handler until disarmed");

void holdWhileArmed(uint32_t reqType)
{
  if (reqType > brFileBlockRandomWrite || !holdFileBlockFetch.goesOffStanding())
    return;
  while (holdFileBlockFetch.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdFileBlockFetch trigger");
}

// The mode a block is acquired in for the module: the requested one when
// it holds one of the bits of rs, wo and xw (so it excludes other
// writers), else ww.
int acquireModeFor(int mode)
{
  return (mode & 0x29) != 0 ? mode : lm_ww;
}

// The file's stripe group and the key check: the descriptor the module
// passed must be block `block` of ofP.  22 when it is not.
Errno checkFileAndKey(OpenFile *ofP, CacheObj *cP, int64_t block, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  if (ofP == nullptr)
    return E_INVAL;
  StripeGroup *sgP = ofP->sgP.get();
  if (sgP == nullptr)
    return E_INVAL;
  if (!(cP->key == bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), block)))
    return E_INVAL;
  // A descriptor already bound to a file belongs to that file only.
  OpenFile *boundP = static_cast<BufferDesc *>(cP)->ofP.get();
  if (boundP != nullptr && boundP != ofP)
    return E_INVAL;
  *sgPP = sgP;
  return E_OK;
}

// Types 4, 5 and 7: the whole block of a directory, symbolic link or
// extended-attribute file.  A directory or attribute block without data
// and without a usable address is a hole: 238, its lock status valid.
Errno fetchMetadataBlock(FSOperation *opP, OpenFile *ofP, CacheObj *cP, uint32_t reqType, int64_t block,
                         int mode)
{
  Errno err = opP->acquireBuffer(block, acquireModeFor(mode), ofP, fsoFetchBlock | LO_CREAT);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = opP->bgP;
  if (bdP != static_cast<BufferDesc *>(cP))
  {
    opP->releaseBuffer(1, lm_nl);
    return E_INVAL;
  }
  if ((reqType == brDirBlockRead || reqType == brXattrBlock) && !bdP->dataValid &&
      (bdP->assigned.isNULL() || bdP->assigned.isBroken()))
  {
    bdP->bufLk.obj_status = LkObj::valid;
    opP->releaseBuffer(1, lm_nl);
    return E_HOLE;
  }
  err = bdP->makeBufferValid(opP, 0, -1, reqType == brDirBlockRead ? 0x20 : 0);
  if (err != E_OK)
  {
    opP->releaseBuffer(1, lm_nl);
    return err;
  }
  opP->releaseBuffer(0, mode);
  return E_OK;
}

// The checks every file block fetch makes of its range (22 when one
// fails): a known block size, [fileOffset, + nBytes) inside block `block`,
// a read within the file's blocks, and a write past the last block only
// while the last block is no fragment (a fragment is expanded first, by
// its own request).  *blockOffsetP: the offset in the block.
Errno checkFetchRange(OpenFile *fileP, int64_t block, int64_t fileOffset, int32_t nBytes, bool isRead,
                      int32_t *blockOffsetP)
{
  FileMetadata &m = fileP->metadata;
  const int32_t bpb = m.getDataBytesPerFileBlock();
  if (bpb <= 0 || fileOffset < 0 || nBytes <= 0 || fileOffset / bpb != block)
    return E_INVAL;
  const int32_t blockOffset = static_cast<int32_t>(fileOffset % bpb);
  if (nBytes > bpb - blockOffset)
    return E_INVAL;
  if (block > m.getLastDataBlock())
  {
    if (isRead)
      return E_INVAL;
    // The last block as it will be once a pending fragment change is
    // committed.
    if (m.lastBlockIsFragment())
      return E_INVAL;
  }
  *blockOffsetP = blockOffset;
  return E_OK;
}

// The flush flag of a write fetch: waited for when the block needs the
// file's indirection level raised, else taken only when free; while held,
// stale committed addresses are written first, so that the block map
// never grows past them.
class WriteFetchFlush
{
 public:
  explicit WriteFetchFlush(OpenFile *fileP) : fileP(fileP) {}
  ~WriteFetchFlush() { release(); }
  WriteFetchFlush(const WriteFetchFlush &) = delete;
  WriteFetchFlush &operator=(const WriteFetchFlush &) = delete;

  Errno take(int64_t block)
  {
    if (fileP->metadata.needIndirectionLevelIncrease(block))
      return takeWaiting();
    if (fileP->AcquireFlushFlag(0, 1) == E_OK)
    {
      held = true;
      fileP->CleanStaleBuffers();
    }
    return E_OK;
  }
  Errno takeWaiting()
  {
    if (held)
      return E_OK;
    Errno err = fileP->AcquireFlushFlag(0, 0);
    if (err != E_OK)
      return err;
    held = true;
    fileP->CleanStaleBuffers();
    return E_OK;
  }
  void release()
  {
    if (held)
      fileP->ReleaseFlushFlag(0);
    held = false;
  }
  bool isHeld() const { return held; }

 private:
  OpenFile *fileP;
  bool held = false;
};

// Before a write fetch locks its block: the flush flag, and for a block
// past the file's last one a pending change of the last block's
// fragment committed.
Errno prepareWriteFetch(OpenFile *fileP, int64_t block, WriteFetchFlush *flushP)
{
  Errno err = flushP->take(block);
  FileMetadata &m = fileP->metadata;
  if (err == E_OK && block > m.getLastDataBlock())
  {
    err = m.commitFragmentChange(flushP->isHeld() ? 1 : 0);
    const int last = m.getLastBlockSubblocks();
    if (err == E_OK && last != 0 && last != m.getSubblocksPerFileBlock())
      err = E_INVAL;
  }
  return err;
}

// The block locked for the fetch in the operation's slot.  A writer
// without the flush flag whose block holds a stale committed address, or
// whose block is not a full one and whose indirect block may not exist
// yet, gives the block back, waits for the flag and locks it again.  22
// when the slot holds another block.
Errno acquireFetchBuffer(FSOperation *opP, OpenFile *fileP, int64_t block, int mode, bool isRead,
                         WriteFetchFlush *flushP)
{
  Errno err = opP->acquireBuffer(block, acquireModeFor(mode), fileP, fsoFetchBlock | LO_CREAT);
  if (err == E_OK && !isRead && !flushP->isHeld())
  {
    BufferDesc *bdP = opP->bgP;
    const bool fullBlock = bdP->assigned.isOK() && bdP->assigned.nSubblocks == fileP->metadata.getSubblocksPerFileBlock();
    if (bdP->synchedStale || (!fullBlock && fileP->metadata.isIndBlockPossiblyNotAllocated(block)))
    {
      opP->releaseBuffer(0, lm_nl);
      err = flushP->takeWaiting();
      if (err == E_OK)
        err = opP->acquireBuffer(block, acquireModeFor(mode), fileP, fsoFetchBlock | LO_CREAT);
    }
  }
  if (err == E_OK && opP->bgP->bufferdataBlockNum != block)
  {
    opP->releaseBuffer(1, lm_nl);
    err = E_INVAL;
  }
  return err;
}

// A write fetch's range prepared for the module's copy: new space when
// the block has none or too little, and what the write leaves of the
// stored data read; nothing is changed yet.
Errno prepareWriteRange(FSOperation *opP, BufferDesc *bdP, int64_t fileOffset, int64_t block, int32_t blockOffset,
                        int32_t nBytes, int flags)
{
  FilePosition pos{fileOffset, block, blockOffset};
  return bdP->modifyBuffer(opP, nullptr, nBytes, &pos, flags);
}

// A write fetch must leave the block locked so that no one else changes
// it while the module copies: xw or lx only.
bool writeFetchMode(int mode)
{
  return mode == lm_xw || mode == lm_lx;
}

}  // namespace

Errno BufferHashTab::fetch(CacheObj *cP, int, int mode, int, void *argsP, int len)
{
  if (cP == nullptr || argsP == nullptr || len != static_cast<int>(sizeof(BufferReq)))
    return E_INVAL;
  BufferReq req;
  memcpy(&req, argsP, sizeof req);
  if (Thread::currentThP() != nullptr)
  {
    Thread::changeName(BufferReqThreadName(req.reqType));
    setQuotaFlags(req.quotaFlags);
    holdWhileArmed(req.reqType);
  }
  const int64_t block = req.dataBlockNum();
  TRACE_X(TRACE_fs, 3, 0x42464601, "BufferHashTab::fetch: type %u block %lld mode %d", req.reqType,
          static_cast<long long>(block), mode);
  if (block < 0)
    return E_INVAL;

  OpenInstance *oiP = nullptr;
  OpenFile *ofP = nullptr;
  switch (req.reqType)
  {
    case brFileBlockRead:
    case brFileBlockWrite:
      oiP = segmentObject<OpenInstance>(req.oiP);
      if (oiP == nullptr)
        return E_INVAL;
      ofP = oiP->ofP.get();
      // The instance's budget is its file system's.
      if (ofP != nullptr && ofP->fsP.isNull())
        return E_INVAL;
      break;
    case brFileBlockRandomRead:
    case brFileBlockRandomWrite:
    case brDirBlockRead:
    case brSymlinkBlockRead:
    case brAclBlock:
    case brXattrBlock:
      ofP = segmentObject<OpenFile>(req.ofP);
      break;
    default:
      return E_INVAL;
  }
  StripeGroup *sgP = nullptr;
  Errno err = checkFileAndKey(ofP, cP, block, &sgP);
  if (err != E_OK)
    return err;

  FSOperation op;
  err = op.CheckSGUse(sgP);
  if (err == E_OK)
  {
    switch (req.reqType)
    {
      case brFileBlockRead:
      case brFileBlockWrite:
      {
        BufferDesc *bdP = nullptr;
        err = gblFS()->prefetchListMutex.kAcquire();
        if (err != E_OK)
          break;
        err = oiP->fetchBufferM(block, mode, req.fileOffset(), static_cast<int32_t>(req.nBytes),
                                req.reqType == brFileBlockRead, &op, &bdP);
        LOGASSERT_TEXT(err != E_OK || bdP == static_cast<BufferDesc *>(cP), "err != E_OK || bdP == cP");
        break;
      }
      case brFileBlockRandomRead:
      case brFileBlockRandomWrite:
      {
        BufferDesc *bdP = nullptr;
        err = ofP->fetchRandomBuffer(block, mode, req.fileOffset(), static_cast<int32_t>(req.nBytes),
                                     req.reqType == brFileBlockRandomRead, &op, &bdP);
        if (err == E_OK && bdP != static_cast<BufferDesc *>(cP))
        {
          // The descriptor the module holds is not the one the file found:
          // the module's lock must not be taken on another object.
          bdP->bufLk.unlock_pelix(bdP, mode);
          err = E_INVAL;
        }
        break;
      }
      case brAclBlock:
      {
        FileSystem *fsP = ofP->fsP.get();
        if (fsP == nullptr || fsP->aclDataFileP == nullptr)
          err = E_IO;
        else if (ofP->getInodeNum() != INODENUM_ACLDATA_FILE)
          err = E_INVAL;
        else
          err = fsP->aclDataFileP->fetchAclBuffer(block, mode, &op);
        break;
      }
      default:
        err = fetchMetadataBlock(&op, ofP, cP, req.reqType, block, mode);
        break;
    }
  }
  op.relAllLocks();
  TRACE_X(TRACE_fs, 3, 0x42464602, "BufferHashTab::fetch: type %u block %lld err %d", req.reqType,
          static_cast<long long>(block), err);
  return err;
}

// ---- Fetches of a file block without an open instance

Errno OpenFile::fetchRandomBuffer(int64_t block, int mode, int64_t fileOffset, int32_t nBytes, bool isRead,
                                  FSOperation *opP, BufferDesc **bdPP)
{
  *bdPP = nullptr;
  int32_t blockOffset = 0;
  Errno err = checkFetchRange(this, block, fileOffset, nBytes, isRead, &blockOffset);
  if (err == E_OK && !isRead && !writeFetchMode(mode))
    err = E_INVAL;
  if (err != E_OK)
    return err;
  WriteFetchFlush flush(this);
  if (!isRead && (err = prepareWriteFetch(this, block, &flush)) != E_OK)
    return err;
  if ((err = acquireFetchBuffer(opP, this, block, mode, isRead, &flush)) != E_OK)
    return err;
  BufferDesc *bdP = opP->bgP;
  if (isRead)
    err = bdP->makeBufferValid(opP, blockOffset, nBytes, 0);
  else
    err = prepareWriteRange(opP, bdP, fileOffset, block, blockOffset, nBytes, 1);
  flush.release();
  if (err != E_OK)
  {
    opP->releaseBuffer(1, lm_nl);
    return err;
  }
  *bdPP = bdP;
  opP->releaseBuffer(0, mode);
  return E_OK;
}

void OpenFile::CleanStaleBuffers()
{
  if (__atomic_load_n(&metadata.staleDataBufs, __ATOMIC_SEQ_CST) == 0)
    return;
  mutex.acquire();
  BufferDesc *bdP = firstBufferP.get();
  while (bdP != nullptr)
  {
    if (bdP->bufLk.get_obj_status() != LkObj::valid || !bdP->synchedStale)
    {
      bdP = bdP->nextBgOnOpenFileP.get();
      continue;
    }
    bdP->mutex.acquire();
    bdP->cacheObjHoldM();
    const int32_t seen = bufferListChangeCount;
    mutex.release();
    int got = lm_nl;
    Errno err = bdP->bufLk.lock_pelix_m(bdP, lm_lx, &got, 0, 0);
    if (err == 307)  // the lock manager gave the mutex up
      bdP->mutex.acquire();
    if (err == E_OK)
    {
      bdP->mutex.release();
      // A commit that fails leaves the address stale: the next flush of
      // the buffer tries again.
      if (bdP->synchedStale)
        (void)bdP->commitAssigned(0);
      bdP->mutex.acquire();
      bdP->bufLk.unlock_pelix_m(bdP, got);
    }
    bdP->cacheObjReleM();
    mutex.acquire();
    if (bufferListChangeCount != seen)
      bdP = firstBufferP.get();
    else
      bdP = bdP->nextBgOnOpenFileP.get();
  }
  mutex.release();
}

// ---- Fetches through an open instance

namespace {

// The instance leaves the ineligible list for the list its budget allows
// (the caller holds the "Prefetch list" mutex).
void requeueInstM(OpenInstance *oiP, FileSystem *fsP, int32_t blockSize)
{
  (void)oiP->unlinkInstM();
  oiP->ineligibilityReason = inelNone;
  oiP->pre.resetPrefetchCursorM(blockSize);
  if (oiP->enoughBuffersForAnotherPrefetchM(fsP))
  {
    oiP->enqueueInstM(fsP, belowTargetInstList);
    fsP->reclassifyInstsBelowTargetMaxM(true);
  }
  else
    oiP->enqueueInstM(fsP, aboveTargetInstList);
}

}  // namespace

Errno OpenInstance::fetchBufferM(int64_t block, int mode, int64_t fileOffset, int32_t nBytes, bool isRead,
                                 FSOperation *opP, BufferDesc **bdPP)
{
  OpenFile *fileP = ofP.get();
  FileSystem *fsP = fileP->fsP.get();
  fsP->stealFromInactiveInstancesM();
  fetchFlowControlM();
  int32_t bpb = fileP->metadata.getDataBytesPerFileBlock();
  if (active && whichInstList == ineligibleInstList && ineligibilityReason == inelFileEOF && block >= inelBlock)
  {
    int64_t size = 0, lastBlock = -1;
    fileP->metadata.getFileSizeAndLDB(&size, &lastBlock);
    if (block < lastBlock)
    {
      TRACE_X(TRACE_fs, 4, 0x42464603, "fetchBufferM: instance requeued, was %s at block %lld",
              IneligibilityReasonName(ineligibilityReason), static_cast<long long>(inelBlock));
      requeueInstM(this, fsP, bpb);
    }
  }
  int32_t blockOffset = bpb > 0 && fileOffset >= 0 ? static_cast<int32_t>(fileOffset % bpb) : -1;
  return fetchOrPrefetchM(fileOffset, block, blockOffset, nBytes, -1, mode, isRead, true, opP, bdPP);
}

namespace {

bool sequentialStrategy(const OpenInstance *oiP)
{
  return oiP->active && (oiP->pre.prefetchStrategy == preBlockUp || oiP->pre.prefetchStrategy == preBlockDown);
}

// An active instance stops prefetching for `reason` (the caller holds the
// "Prefetch list" mutex); a buffer assigned to prefetch threads while it
// waited on the global list goes back with it.
void makeIneligibleM(OpenInstance *oiP, FileSystem *fsP, int32_t reason, int64_t offset, int64_t block)
{
  if (oiP->unlinkInstM() == gblPrefetchInstList)
  {
    LOGASSERT_TEXT(oiP->nBuffersAssignedToPrefetchThreads > 0, "nBuffersAssignedToPrefetchThreads > 0");
    oiP->nBuffersAssignedToPrefetchThreads--;
    fsP->totalBuffersInUse--;
  }
  oiP->enqueueInstM(fsP, ineligibleInstList);
  oiP->ineligibilityReason = reason;
  oiP->inelFileOffset = offset;
  oiP->inelBlock = block;
}

// The locks a prefetch or write-behind job takes itself: the file's lock
// (ro, rf or wf on the last block) and the byte range of the access.
class PrefetchLocks
{
 public:
  PrefetchLocks(FSOperation *opP, OpenFile *fileP) : opP(opP), fileP(fileP) {}
  ~PrefetchLocks() { release(); }
  PrefetchLocks(const PrefetchLocks &) = delete;
  PrefetchLocks &operator=(const PrefetchLocks &) = delete;

  Errno lockFile(int64_t block, bool isRead)
  {
    const int flags = isRead ? 0x1001000 : 0x2001000;
    for (;;)
    {
      Errno err = opP->getFileLock(fileP, lm_ro, 0, flags);
      if (err != E_OK)
        return err;
      fileLocked = true;
      int64_t size = 0, lastBlock = -1;
      fileP->metadata.getFileSizeAndLDB(&size, &lastBlock);
      if (block != lastBlock)
        return E_OK;
      uint32_t dropped = 0;
      err = opP->changeFileLock(isRead ? lm_rf : lm_wf, &dropped, flags);
      if (err != E_OK)
      {
        fileLocked = false;
        return err;
      }
      if (dropped == 0 || fileP->inodeLk.get_obj_status() == LkObj::valid)
        return E_OK;
      releaseFile();  // the inode changed meanwhile: from ro again
    }
  }
  Errno lockRange(int64_t fileOffset, int32_t nBytes, int brMode, int brFlags)
  {
    BRL *brlP = &fileP->brl;
    ByteRange r{static_cast<uint64_t>(fileOffset), static_cast<uint64_t>(fileOffset + nBytes - 1)};
    Errno err = brlP->brLock(r, brMode, &lockP, brFlags, 0, nullptr);
    if (err != E_OK)
      return err;
    range = r;
    rangeMode = brMode;
    rangeBrlP = brlP;
    return E_OK;
  }
  void releaseFile()
  {
    if (fileLocked)
      opP->relFileLock();
    fileLocked = false;
  }
  void release()
  {
    if (rangeBrlP != nullptr)
      rangeBrlP->brUnlock(range, rangeMode, lockP);
    rangeBrlP = nullptr;
    releaseFile();
  }

 private:
  FSOperation *opP;
  OpenFile *fileP;
  bool fileLocked = false;
  BRL *rangeBrlP = nullptr;
  BRLock *lockP = nullptr;
  ByteRange range{0, 0};
  int rangeMode = br_nl;
};

}  // namespace

Errno OpenInstance::fetchOrPrefetchM(int64_t fileOffset, int64_t block, int32_t blockOffset, int32_t nBytes,
                                     int32_t prefetchVersion, int mode, bool isRead, bool haveLock,
                                     FSOperation *opP, BufferDesc **bdPP)
{
  GlobalFS *gP = gblFS();
  OpenFile *fileP = ofP.get();
  FileSystem *fsP = fileP->fsP.get();
  *bdPP = nullptr;
  const bool isPrefetch = mode == lm_nl;
  if (isPrefetch)
  {
    LOGASSERT_TEXT(!haveLock, "!haveLock");
    LOGASSERT_TEXT(nBuffersAssignedToPrefetchThreads > 0, "nBuffersAssignedToPrefetchThreads > 0");
    LOGASSERT_TEXT(active, "active");
  }
  else
  {
    LOGASSERT_TEXT(haveLock, "haveLock");
    LOGASSERT_TEXT(nBuffersClaimedByFetchThreads > 0, "nBuffersClaimedByFetchThreads > 0");
  }
  const int32_t bpb = fileP->metadata.getDataBytesPerFileBlock();
  Errno err = E_OK;
  int validFlags = 0;
  if (haveLock)
  {
    // The caller's file lock keeps the size and the block map as read here.
    int64_t fileSize = 0, lastBlock = -1;
    fileP->metadata.getFileSizeAndLDB(&fileSize, &lastBlock);
    int32_t checkedOffset = 0;
    err = checkFetchRange(fileP, block, fileOffset, nBytes, isRead, &checkedOffset);
    if (err == E_OK && (checkedOffset != blockOffset || (!isRead && !writeFetchMode(mode))))
      err = E_INVAL;
    if (err == E_OK && isRead)
    {
      FetchRange r{fileOffset, blockOffset, nBytes, 0};
      WidenReadFetch(&r, block, bpb, lastBlock, fileSize, pre.accPattern == accDSAgent, sequentialStrategy(this));
      blockOffset = r.blockOffset;
      nBytes = r.nBytes;
      validFlags = r.validFlags;
    }
  }
  else if (bpb <= 0 || blockOffset < 0 || nBytes <= 0 || nBytes > bpb - blockOffset)
    err = E_INVAL;

  // Never held across a lock wait, the flush flag, the lock of the buffer
  // or its I/O.
  BufferDesc *bdP = nullptr;
  bool noIO = false;  // a prefetch that found nothing to do
  WriteFetchFlush flush(fileP);
  PrefetchLocks locks(opP, fileP);
  gP->prefetchListMutex.release();
  if (err == E_OK && !haveLock)
  {
    if (opP->sgP == nullptr)
      err = opP->CheckSGUse(fileP->sgP.get());
    if (err == E_OK)
      err = locks.lockFile(block, isRead);
    if (err == E_OK)
    {
      int64_t fileSize = 0, lastBlock = -1;
      fileP->metadata.getFileSizeAndLDB(&fileSize, &lastBlock);
      int32_t checkedOffset = 0;
      if (fileOffset >= fileSize)
      {
        gP->prefetchListMutex.acquire();
        if (pre.prefetchStrategy != preUserDefined && active && whichInstList != ineligibleInstList)
        {
          makeIneligibleM(this, fsP, inelFileEOF, fileSize, lastBlock);
          pre.nBuffersCouldUse = 0;
        }
        gP->prefetchListMutex.release();
        noIO = true;
      }
      else if (checkFetchRange(fileP, block, fileOffset, nBytes, true, &checkedOffset) != E_OK ||
               checkedOffset != blockOffset)
        err = E_INVAL;
      else
        err = locks.lockRange(fileOffset, nBytes,
                              pre.accPattern == accDSAgent ? br_sx : isRead ? br_ro : br_xw, pre.computeBRLFlag());
    }
  }
  if (err == E_OK && !noIO)
  {
    // A prefetch for a writer only reads what the writer will change.
    const bool readLike = isRead || isPrefetch;
    if (!readLike)
      err = prepareWriteFetch(fileP, block, &flush);
    if (err == E_OK)
      err = acquireFetchBuffer(opP, fileP, block, mode, readLike, &flush);
    locks.release();
    if (err == E_OK)
      bdP = opP->bgP;
  }
  locks.release();
  gP->prefetchListMutex.acquire();

  if (err == E_OK && bdP != nullptr && isPrefetch)
  {
    const fsDiskAddr &da = bdP->readAddr();
    if (!active || pre.prefetchIsStaleM(prefetchVersion) || pre.prefetchInPastM(fileOffset, block, this))
      noIO = true;
    else if (!bdP->dataValid && (da.isNULL() || da.isBroken()))
    {
      noIO = true;
      if (pre.prefetchStrategy == preUserDefined)
        TRACE_X(TRACE_fs, 4, 0x42464605, "fetchOrPrefetchM: hole at block %lld", static_cast<long long>(block));
      else if (whichInstList != ineligibleInstList)
      {
        makeIneligibleM(this, fsP, inelHole, fileOffset, block);
        if (pre.nBuffersCouldUse > 4)
          pre.nBuffersCouldUse = 4;
      }
    }
  }

  if (err != E_OK || bdP == nullptr || noIO)
  {
    // No I/O: the claimed or assigned buffer goes back.
    if (isPrefetch)
    {
      LOGASSERT_TEXT(nBuffersAssignedToPrefetchThreads > 0, "nBuffersAssignedToPrefetchThreads > 0");
      nBuffersAssignedToPrefetchThreads--;
    }
    else
    {
      LOGASSERT_TEXT(nBuffersClaimedByFetchThreads > 0, "nBuffersClaimedByFetchThreads > 0");
      nBuffersClaimedByFetchThreads--;
    }
    fsP->totalBuffersInUse--;
    if (err != E_OK && active)
    {
      (void)releaseOwnedBuffersM(false);
      deactivateM();
    }
    rescheduleM();
    gP->prefetchListMutex.release();
    if (bdP != nullptr)
      opP->releaseBuffer(0, lm_nl);
    if (err != E_OK)
      TRACE_X(TRACE_fs, 3, 0x42464604, "fetchOrPrefetchM: block %lld err %d", static_cast<long long>(block), err);
    return err;
  }

  // A fetch of a stored block ends an ineligibility for a hole it passed.
  const fsDiskAddr &da = bdP->readAddr();
  if (!isPrefetch && !da.isNULL() && !da.isBroken() && active && whichInstList == ineligibleInstList &&
      ineligibilityReason == inelHole && pre.prefetchInPastM(inelFileOffset, inelBlock, this))
    requeueInstM(this, fsP, bpb);

  // The claimed or assigned buffer becomes this instance's, or goes back.
  if (isPrefetch)
    nBuffersAssignedToPrefetchThreads--;
  else
    nBuffersClaimedByFetchThreads--;
  bdP->removeFromDoneOrWritebehindM();
  OpenInstance *prevOwnerP = bdP->ownerInstP.get();
  bdP->breakInstanceOwnershipM(0);
  if (active)
  {
    nPrefetchedBuffers++;
    bdP->setPrefetched(1);
    if (!bdP->dataBufP.isNull())
      bdP->dataBufP->setPrefetch(1);
    bdP->ownerInstP = this;
  }
  else
  {
    fsP->totalBuffersInUse--;
    rescheduleM();
  }
  if (prevOwnerP != nullptr && prevOwnerP != this)
    prevOwnerP->rescheduleM();
  const bool sequential = sequentialStrategy(this);
  const bool wasActive = active != 0;
  gP->prefetchListMutex.release();

  if (isPrefetch)
    err = isRead ? bdP->makeBufferValid(opP, blockOffset, nBytes, validFlags | 0x01 | 0x02)
                 : bdP->makeBufferValid(opP, blockOffset, nBytes, 5);
  else if (isRead)
    err = bdP->makeBufferValid(opP, blockOffset, nBytes, validFlags | (wasActive ? 0x01 : 0));
  else
    err = prepareWriteRange(opP, bdP, fileOffset, block, blockOffset, nBytes, sequential ? 7 : wasActive ? 3 : 1);

  gP->prefetchListMutex.acquire();
  const bool overtaken =
      isPrefetch && (!active || pre.prefetchIsStaleM(prefetchVersion) || pre.prefetchInPastM(fileOffset, block, this));
  if ((err != E_OK || overtaken) && bdP->ownerInstP.get() == this)
  {
    bdP->breakInstanceOwnershipM(1);
    bdP->moveToDoneM();
  }
  rescheduleM();
  gP->prefetchListMutex.release();
  flush.release();
  if (err != E_OK)
  {
    opP->releaseBuffer(0, lm_nl);
    TRACE_X(TRACE_fs, 3, 0x42464604, "fetchOrPrefetchM: block %lld err %d", static_cast<long long>(block), err);
    return err;
  }
  *bdPP = bdP;
  opP->releaseBuffer(0, mode);
  return E_OK;
}
