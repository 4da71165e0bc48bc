// The write entry, its fast path, the buffer lock of a write and the group
// commit of synchronous writers (see kxWrite.h).
#include <errno.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/kernext/kxDmNospaceEvent.h"
#include "qx/kernext/kxRequestHist.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmDataEvent.h"
#include "qx/kernext/kxCopyOnWrite.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxDataShipRdWr.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxInodeChange.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxPrefetchAcct.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxWrite.h"
#include "qx/fs/BxpmonCount.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/nfs.h"
#include "qx/kernext/linux/cxiUXfer.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSeg.h"

KWriteStats kWriteStats;
#ifdef KOVA_TEST_HOOKS
KSyncPairHold kSyncPairHold;
#endif

// The records change only while every operation is quiesced, so a write
// sees them steady without the descriptor's mutex.
bool dataCopyDue(uint32_t dataCopiedSnapId, StripeGroup *sgP)
{
  return static_cast<int32_t>(dataCopiedSnapId) < sgP->getMaxSnapId() &&
         __atomic_load_n(&sgP->sgDesc.nSGSnapItems, __ATOMIC_ACQUIRE) > 0;
}

namespace {


// Wake-up values of the group commit: 0x1000 + the flush's result to the
// writers its flush covered; 0x1100 when the last active writer failed
// and a waiter must commit for itself.
const int kWakeCommitted = 0x1000;
const int kWakeTakeOver = 0x1100;

void vfsStatCount(int item)
{
  if (vfsStats.enabled != 0 && item >= 0 && item < 64)
    __atomic_add_fetch(&vfsStats.items[item].count, 1u, __ATOMIC_RELAXED);
}

int32_t activeSyncWriters(BRIXVInfo *vinfoP)
{
  return __atomic_load_n(&vinfoP->nActiveSyncWriters, __ATOMIC_SEQ_CST);
}

// Counts one synchronous writer out; the last one resets the commit
// state, and the waiters (who all found another writer active) are told
// to commit themselves.  Record lock held.
void dropSyncWriter(BRIXVInfo *vinfoP)
{
  if (__atomic_sub_fetch(&vinfoP->nActiveSyncWriters, 1, __ATOMIC_SEQ_CST) != 0)
    return;
  vinfoP->syncStart = 0x7FFFFFFFFFFFFFFFll;
  vinfoP->syncEnd = 0;
  vinfoP->syncFlags = kSyncFlagsDataOnly;
  if (vinfoP->nWaitingSyncWriters > 0)
  {
    cxiWaitEventBroadcastRC(&vinfoP->syncWaitEvent, kWakeTakeOver);
    vinfoP->nWaitingSyncWriters = 0;
  }
}

#ifdef KOVA_TEST_HOOKS
// The armed hold of a lone writer's commit (see KSyncPairHold): the
// second writer counts itself in before it takes the record lock, so it
// is seen while this one holds the lock.
void holdForSecondSyncWriter(BRIXVInfo *vinfoP)
{
  // Each armed commit is the next one, whether or not its writer is
  // alone: a commit that already finds the second writer active has its
  // pair at once.  Keeping the hold for a lone writer's commit instead
  // would leave it, when the two writers start together, to the last
  // writes of the one that finishes last, which no second writer follows.
  int32_t armed = __atomic_load_n(&kSyncPairHold.armed, __ATOMIC_SEQ_CST);
  do
  {
    if (armed <= 0)
      return;
  } while (!__atomic_compare_exchange_n(&kSyncPairHold.armed, &armed, armed - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  for (int ms = 0; ms < kSyncPairWaitMs; ms += 2)
  {
    if (activeSyncWriters(vinfoP) > 1)
    {
      __atomic_add_fetch(&kSyncPairHold.met, 1u, __ATOMIC_SEQ_CST);
      return;
    }
    cxiSleep(2);
  }
  __atomic_add_fetch(&kSyncPairHold.missed, 1u, __ATOMIC_SEQ_CST);
}
#endif

// The group commit of one write (record lock held, released on return).
Errno groupCommit(KernelOperation *kopP, BRIXVInfo *vinfoP, kovaNode_t *nodeP, bool syncWriter, int syncNeeded,
                  Errno writeErr, const MBByteRange &written, int openFlags, const ext_cred_t *credP)
{
  if (writeErr != E_OK)
  {
    if (syncWriter)
      dropSyncWriter(vinfoP);
    vinfoUnlock(vinfoP);
    return writeErr;
  }
  const int32_t candidate = (openFlags & KOVA_FSYNC) != 0 ? 0 : kSyncFlagsDataOnly;
#ifdef KOVA_TEST_HOOKS
  if (syncWriter)
    holdForSecondSyncWriter(vinfoP);
#endif
  // A lone writer gives the writers on their way one chance to join.
  if (activeSyncWriters(vinfoP) == 1)
  {
    cxiYield();
    if (activeSyncWriters(vinfoP) > 1)
      vfsStatCount(VFS_STAT_YIELD_SYNC_WRITERS);
  }
  if (syncWriter)
    __atomic_sub_fetch(&vinfoP->nActiveSyncWriters, 1, __ATOMIC_SEQ_CST);
  Errno result = E_OK;
  for (;;)
  {
    mergeSyncRange(vinfoP, written, candidate);
    if (activeSyncWriters(vinfoP) > 0 && syncNeeded == 0)
    {
      vinfoP->nWaitingSyncWriters++;
      int v = cxiWaitEventWait(&vinfoP->syncWaitEvent, &vinfoP->vinfoLockWord, 0);
      if (v == kWakeCommitted)
      {
        vfsStatCount(VFS_STAT_AVOIDED_FSYNCS);
        break;
      }
      // The committer failed, or a wake-up without a value: look again.
      if (v == kWakeTakeOver || v < kWakeCommitted)
        continue;
      result = v - kWakeCommitted;
      break;
    }
    Errno ferr = E_OK;
    const bool empty = static_cast<uint64_t>(vinfoP->syncStart) > static_cast<uint64_t>(vinfoP->syncEnd);
    if (!(vinfoP->syncFlags == static_cast<uint32_t>(kSyncFlagsDataOnly) && empty && syncNeeded == 0))
    {
      MBByteRange r{vinfoP->syncStart, vinfoP->syncEnd};
      ferr = kPVXFsync(kopP, static_cast<int32_t>(nodeP->fileId.inodeNum), static_cast<int32_t>(vinfoP->syncFlags),
                       r, credP, fsyncInstanceOf(vinfoP));
      __atomic_add_fetch(&kWriteStats.commitFlushes, 1u, __ATOMIC_RELAXED);
      vfsStatCount(VFS_STAT_SYNC_WRITES);
      const int32_t w = vinfoP->nWaitingSyncWriters;
      vfsStatCount(VFS_STAT_COALESCE_FIRST + (w < 7 ? w : 7));
      vinfoP->syncStart = 0x7FFFFFFFFFFFFFFFll;
      vinfoP->syncEnd = 0;
      vinfoP->syncFlags = kSyncFlagsDataOnly;
    }
    if (vinfoP->nWaitingSyncWriters > 0)
    {
      cxiWaitEventBroadcastRC(&vinfoP->syncWaitEvent, kWakeCommitted + ferr);
      vinfoP->nWaitingSyncWriters = 0;
    }
    result = ferr;
    break;
  }
  vinfoUnlock(vinfoP);
  return result;
}

// Drops a writer counted before the write failed early (record lock not
// held).
void giveBackSyncWriter(BRIXVInfo *vinfoP, bool syncWriter)
{
  if (!syncWriter)
    return;
  vinfoLock(vinfoP);
  dropSyncWriter(vinfoP);
  vinfoUnlock(vinfoP);
}

// The mode a write needs for its bytes: wf when it reaches the last block.
int writeModeFor(const OpenFile *ofP, int64_t lastByte)
{
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  return lastByte >= fileSizeOf(ofP) - bs ? lm_wf : lm_wo;
}

}  // namespace

void mergeSyncRange(BRIXVInfo *vinfoP, const MBByteRange &written, int32_t flagsCandidate)
{
  if (static_cast<uint64_t>(written.start) < static_cast<uint64_t>(vinfoP->syncStart))
    vinfoP->syncStart = written.start;
  if (static_cast<uint64_t>(written.end) > static_cast<uint64_t>(vinfoP->syncEnd))
    vinfoP->syncEnd = written.end;
  if (flagsCandidate == 0)
    vinfoP->syncFlags = 0;
}

// ---- the buffer of a write

namespace {

// Whether the held buffer serves a write of [offInBlock, offInBlock +
// length) as it is.  A gap before the write that the buffer has never
// initialised can be zeroed only in a buffer that starts at the block
// (attachWriteTarget does it); any other buffer with a gap is fetched.
bool writeHit(BufferDesc *bdP, int offInBlock, int length, int subblocksNeeded)
{
  Buffer *bufP = bdP->dataBufP.get();
  if (bdP->dataValid == 0 || bufP == nullptr)
    return false;
  const int64_t start = int64_t{bdP->blockOffset} + bdP->bufferOffset;
  if (start > offInBlock || int64_t{offInBlock} + length > start + bdP->validBufferLength)
    return false;
  if (!bdP->assigned.isOK() || subblocksNeeded > bdP->assigned.nSubblocks)
    return false;
  if (bdP->initializedDataLength < offInBlock && start != 0)
    return false;
  return true;
}

// The data of a held buffer attached before bytes go into it: the access
// inside the page-pool buffer; 214 when the segment says otherwise.
Errno attachWriteTarget(BufferDesc *bdP, int offInBlock, int length, cxiIOBufferAttachment_t *attP)
{
  Errno err = cxiAttachIOBuffer(bdP->dataBufP.get(), attP);
  if (err != E_OK)
    return err;
  if (bdP->blockOffset < 0 || bdP->blockOffset > offInBlock ||
      int64_t{offInBlock} - bdP->blockOffset + length > attP->dataLen)
  {
    cxiDetachIOBuffer(attP);
    return E_VALIDATE;
  }
  // The bytes between what the buffer initialised and the write are zeros
  // of the file, not what the page-pool buffer held before.
  if (bdP->initializedDataLength < offInBlock && bdP->blockOffset == 0 && bdP->bufferOffset == 0)
  {
    const int32_t from = bdP->initializedDataLength < 0 ? 0 : bdP->initializedDataLength;
    __builtin_memset(attP->dataP + from, 0, static_cast<unsigned long>(offInBlock - from));
    bdP->initializedDataLength = offInBlock;
  }
  return E_OK;
}

bool snapCopyDue(const OpenFile *ofP, const BufferDesc *bdP, StripeGroup *sgP)
{
  const int32_t latest = sgP->getMaxSnapId();
  return dataCopyDue(ofP->metadata.inode.dataCopiedSnapId, sgP) && bdP->dataCopiedSnapId < latest;
}

// lockBufferForWrite for the instance of kernel form oiK, whose buffer the
// block becomes when the daemon fetches it.
Errno lockBufferOfInstance(KernelOperation *kopP, OpenFile *ofP, uint32_t oiK, int64_t block, int openFlags,
                           int offInBlock, int length, int subblocksNeeded, const ext_cred_t *credP, bool fastPath,
                           BufferDesc **bdPP)
{
  *bdPP = nullptr;
  StripeGroup *sgP = kopP->getSGP();
  SharedHashTab *htP = kSharedHashTable(objClassData);
  if (sgP == nullptr || htP == nullptr || block < 0)
    return E_INVAL;
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), block), sgP, 0);
  if (err != E_OK)
    return err;
  LkObj *loP = cP->getObjClass() == objClassData ? kLkObjOf(cP, objTypeData) : nullptr;
  if (loP == nullptr)
  {
    cP->cacheObjReleM();
    return E_VALIDATE;
  }
  auto *bdP = static_cast<BufferDesc *>(cP);
  const bool append = (openFlags & KOVA_FAPPEND) != 0;
  err = loP->lock_vfs_m(cP, lm_xw, 0);
  if (err == E_OK)
  {
    // The full path had the write's blocks copied into the snapshot
    // before it locked them.
    if (writeHit(bdP, offInBlock, length, subblocksNeeded) && (append || !fastPath || !snapCopyDue(ofP, bdP, sgP)))
    {
      cP->mutex.release();
      bdP->dataBufP.get()->setRecentlyUsed(1);
      *bdPP = bdP;
      return E_OK;
    }
    loP->unlock_vfs_m(cP, lm_xw);
    err = E_TOKEN_NEEDED;
  }
  if (err != E_TOKEN_NEEDED)
  {
    if (err != E_DAEMON_DEATH)
      cP->cacheObjReleM();
    return err;
  }
  if (fastPath && !append && snapCopyDue(ofP, bdP, sgP))
  {
    cP->cacheObjReleM();
    return E_SNAP_COPY_DUE;
  }
  cP->mutex.release();
  BufferReq req = {};
  req.reqType = brFileBlockWrite;
  req.oiP = oiK;
  req.dataBlockNumLo = static_cast<uint32_t>(static_cast<uint64_t>(block));
  req.dataBlockNumHi = static_cast<uint32_t>(static_cast<uint64_t>(block) >> 32);
  const int64_t fileOffset = block * ofP->metadata.dataBytesPerFileBlock + offInBlock;
  req.fileOffsetLo = static_cast<uint32_t>(static_cast<uint64_t>(fileOffset));
  req.fileOffsetHi = static_cast<uint32_t>(static_cast<uint64_t>(fileOffset) >> 32);
  req.nBytes = static_cast<uint32_t>(length);
  req.quotaFlags = credRootFlags(credP);
  err = kShHashFetch(kopP, cP, objTypeData, lm_xw, 0, &req, sizeof req, 0);
  if (err == E_DAEMON_DEATH)
    return err;
  Errno merr = cP->mutex.kAcquire();
  if (merr != E_OK)
    return merr;
  if (err != E_OK)
  {
    cP->cacheObjReleM();
    return err;
  }
  // What the daemon handed over must hold the write: data, a buffer and
  // enough assigned space.
  if (bdP->dataValid == 0 || bdP->dataBufP.get() == nullptr || !bdP->assigned.isOK() ||
      subblocksNeeded > bdP->assigned.nSubblocks)
  {
    loP->unlock_vfs_m(cP, lm_xw);
    cP->cacheObjReleM();
    return E_BUFFER_NOT_READY;
  }
  cP->mutex.release();
  bdP->dataBufP.get()->setRecentlyUsed(1);
  if (fastPath)
  {
    const SharedSeg *segP = kSharedSeg();
    const int64_t end = fileOffset + length;
    const bool keepFast = segP != nullptr && end < segP->writebehindThreshhold &&
                          !(bdP->synched.isOK() && end <= fileSizeOf(ofP));
    if (!keepFast)
    {
      OpenInstance *oiP = kPtr<OpenInstance>(oiK);
      __atomic_or_fetch(&oiP->flags, OI_NO_FAST_RDWR, __ATOMIC_SEQ_CST);
    }
  }
  *bdPP = bdP;
  return E_OK;
}

}  // namespace

Errno lockBufferForWrite(KernelOperation *kopP, OpenFile *ofP, BRIXVInfo *vinfoP, int64_t block, int openFlags,
                         int offInBlock, int length, int subblocksNeeded, const ext_cred_t *credP, bool fastPath,
                         BufferDesc **bdPP)
{
  return lockBufferOfInstance(kopP, ofP, vinfoP->oiP, block, openFlags, offInBlock, length, subblocksNeeded, credP,
                              fastPath, bdPP);
}

Errno lockBufferForAgentWrite(KernelOperation *kopP, OpenFile *ofP, const OpenInstance *agentP, int64_t block,
                              int openFlags, int offInBlock, int length, int subblocksNeeded, const ext_cred_t *credP,
                              BufferDesc **bdPP)
{
  return lockBufferOfInstance(kopP, ofP, kAddr(agentP), block, openFlags, offInBlock, length, subblocksNeeded, credP,
                              false, bdPP);
}

void releaseBufferForWrite(BufferDesc *bdP)
{
  if (bdP == nullptr)
    return;
  // Only the mutex acquire can fail, when the daemon is gone and with it
  // the descriptor.
  if (bdP->mutex.kAcquire() != E_OK)
    return;
  if (LkObj *loP = kLkObjOf(bdP, objTypeData))
    loP->unlock_vfs_m(bdP, lm_xw);
  bdP->cacheObjReleM();
}

Errno copyIntoBuffer(KernelOperation *kopP, OpenFile *ofP, BRIXVInfo *vinfoP, BufferDesc *bdP, cxiUio_t *uioP,
                     int64_t block, int offInBlock, int n, int openFlags)
{
  // What changes: the bytes written, and a gap before them that the
  // attach zeroes.
  const int32_t changedFrom = bdP->initializedDataLength < offInBlock && bdP->blockOffset == 0 &&
                                      bdP->bufferOffset == 0
                                ? (bdP->initializedDataLength < 0 ? 0 : bdP->initializedDataLength)
                                : offInBlock;
  cxiIOBufferAttachment_t att;
  Errno err = attachWriteTarget(bdP, offInBlock, n, &att);
  if (err != E_OK)
    return err;
  OpenInstance *oiP = kPtr<OpenInstance>(vinfoP->oiP);
  __atomic_or_fetch(&oiP->flags, OI_HAS_WRITTEN, __ATOMIC_SEQ_CST);
#ifdef KOVA_TEST_HOOKS
  int rc = kxTakeCopyFault() ? EFAULT
                             : cxiUXfer(att.dataP + (offInBlock - bdP->blockOffset), n, CXI_UIO_FROM_CALLER, uioP);
#else
  int rc = cxiUXfer(att.dataP + (offInBlock - bdP->blockOffset), n, CXI_UIO_FROM_CALLER, uioP);
#endif
  cxiDetachIOBuffer(&att);
  if (rc != 0)
  {
    // A copy that failed part way may have changed the bytes: a dirty
    // block's next write still carries them.
    if (__atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0)
      (void)bdP->markDataDirtyRange(changedFrom, offInBlock + n);
    return KovaErrno(rc);
  }
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  bdP->accessTime = HiResTime(now.tv_sec, now.tv_nsec);
  if (bdP->markDataDirtyRange(changedFrom, offInBlock + n))
  {
    __atomic_add_fetch(&ofP->metadata.dirtyDataBufs, 1, __ATOMIC_SEQ_CST);
    err = bdP->becomesDirty();
    if (err != E_OK)
      return err;
  }
  if ((openFlags & KOVA_FAPPEND) == 0)
    bdP->dataCopiedSnapId = kopP->getSGP()->getMaxSnapId();
  if (kopP->getOpContext() <= 3)
    kSetModifyTimes(kopP, ofP);
  (void)kSetFileSizeIfBigger(ofP, kopP->getSGP(), uioP->uio_offset, block);
  if (bdP->initializedDataLength < offInBlock + n)
    bdP->initializedDataLength = offInBlock + n;
  return E_OK;
}

// ---- the fast path

Errno kPVXWriteFast(KernelOperation *kopP, kovaVfsData_t *, BRIXVInfo *vinfoP, cxiUio_t *uioP, int openFlags,
                    kovaNode_t *nodeP, OpenFile *ofP, const ext_cred_t *credP)
{
  StripeGroup *sgP = kopP->getSGP();
  if (vinfoP->disconnected != 0)
    return E_STALE;
  Errno err = checkWritableFile(kopP, ofP, sgP);
  if (err != E_OK)
    return err;
  const int64_t maxSize = cxiGetMaxFileSize();
  const FileMetadata &md = ofP->metadata;
  const int32_t bs = md.dataBytesPerFileBlock;
  const int32_t sbs = sgP->sgDesc.subblockSize;
  if (bs <= 0 || sbs <= 0)
    return E_VALIDATE;
  const int64_t fileSize = fileSizeOf(ofP);
  const int64_t lastDataBlock = fileSize == 0 ? -1 : (fileSize - 1) / bs;
  if ((openFlags & KOVA_FAPPEND) != 0)
    uioP->uio_offset = fileSize;
  if (uioP->uio_offset >= maxSize)
  {
    (void)cxiSendSigThread(SIGXFSZ_NUMBER);
    return E_FBIG;
  }
  int64_t n = uioP->uio_resid;
  if (n > maxSize - uioP->uio_offset)
    n = maxSize - uioP->uio_offset;
  const int64_t lastByte = uioP->uio_offset + n - 1;
  const int64_t lastBlock = lastByte / bs;
  // A fragment grows through the full path, also one that a close has
  // made and that the inode does not show yet.
  if (md.lastBlockIsFragment())
  {
    const int lbs = md.pendingLastBlockSubblocks();
    if (lastBlock > lastDataBlock)
      return E_USE_FULL_PATH;
    if (lastBlock == lastDataBlock && lastByte % bs >= int64_t{sbs} * lbs)
      return E_USE_FULL_PATH;
  }
  if ((openFlags & KOVA_FAPPEND) == 0 && lastBlock != uioP->uio_offset / bs &&
      dataCopyDue(md.inode.dataCopiedSnapId, sgP))
    return E_SNAP_COPY_DUE;
  // The bytes written are locked; a lock that would have to fetch the
  // token sends the write to the full path.
  KBRLHold range;
  err = kBrLock(ofP, uioP->uio_offset, lastByte, BRLock::xw, BRF_NO_FETCH, &range);
  if (err != E_OK)
    return err == E_WOULDBLOCK ? E_USE_FULL_PATH : err;
  const int64_t startRemaining = uioP->uio_resid - n;
  const int64_t firstOffset = uioP->uio_offset;
  const int64_t count = uioP->uio_resid;
  bool grew = false;
  while (uioP->uio_resid > startRemaining)
  {
    const int64_t block = uioP->uio_offset / bs;
    const int offInBlock = static_cast<int>(uioP->uio_offset % bs);
    int len = bs - offInBlock;
    if (len > uioP->uio_resid - startRemaining)
      len = static_cast<int>(uioP->uio_resid - startRemaining);
    const int needed = (sbs - 1 + offInBlock + len) / sbs;
    BufferDesc *bdP = nullptr;
    err = lockBufferForWrite(kopP, ofP, vinfoP, block, openFlags, offInBlock, len, needed, credP, true, &bdP);
    if (err != E_OK)
      break;
    // The access, for the daemon's prefetch and write-behind decisions (a
    // sequential writer's first full-path write follows on from it), once
    // the first block is held: a refusal that sends the write to the full
    // path leaves no access the full path would record twice.
    if (firstOffset == uioP->uio_offset)
      kxFastPathAccess(kPtr<OpenInstance>(vinfoP->oiP), false, firstOffset, block, count);
    const int64_t before = fileSizeOf(ofP);
    err = copyIntoBuffer(kopP, ofP, vinfoP, bdP, uioP, block, offInBlock, len, openFlags);
    grew = grew || fileSizeOf(ofP) != before;
    releaseBufferForWrite(bdP);
    if (err != E_OK)
      break;
  }
  kBrUnlock(&range);
  if (err != E_OK)
    return err;
  (void)statUpdateOSNode(ofP, nodeP, grew ? 0x30 : 0x20);
  vfsStatCount(VFS_STAT_FAST_WRITE);
  return E_OK;
}

// ---- the entry

namespace {

// The write of slot 29 and of a page-out (rdwrOptions RDWR_MMAP_PAGE: the
// request goes to the disks directly, as a direct open's would).
// *fellBackP (when given): a direct write finished through the cache.
int writeRequest(kovaVfsData_t *vfsP, KernelOperation *kopP, kovaNode_t *nodeP, int openFlags, cxiUio_t *uioP,
                 BRIXVInfo *vinfoP, cxiVattr_t *postVaP, const ext_cred_t *credP, int internalCall, int rdwrOptions,
                 bool *fellBackP = nullptr)
{
  // The early ends go through the failure exit: the caller's attributes
  // are not valid.
  if (postVaP != nullptr)
    postVaP->va_pad30 = 1;
  if (uioP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  if (uioP->uio_resid == 0)
    return 0;
  if (uioP->uio_resid < 0 || uioP->uio_offset < 0 || vfsP == nullptr || nodeP == nullptr || vinfoP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  if (nodeP->fileId.snapId != 0)
    return PelixToVorixErrno(30);
  if (vinfoP->disconnected != 0)
    return PelixToVorixErrno(E_STALE);
  const int64_t residBefore = uioP->uio_resid;
  KernelOperation ownOp;
  if (kopP == nullptr)
  {
    kopP = &ownOp;
    Errno err = kopP->kBegin(vfsP, internalCall ? KOP_CHECK_ACTIVE : KOP_CHECK_ACTIVE | KOP_CHECK_WRITE,
                             PudDeclMount, 1);
    if (err != E_OK)
      return PelixToVorixErrno(err);
  }
  pmonCountCall(kopP->getSGP(), true);
  // An invisible write names its operation context in the flag word's
  // high byte.
  if ((uioP->uio_flags >> 8) != 0)
  {
    kopP->setOpContext(static_cast<cxiContext_t>(uioP->uio_flags >> 8));
    uioP->uio_flags = static_cast<uint16_t>(uioP->uio_flags & 0xFF);
    kopP->setDmEvents(0);
    kopP->setInvisRdWr(1);
  }
  OpenFile *ofP = nullptr;
  Errno err = E_OK;
  // An NFS entry's record gets its instance at its first data operation.
  if (vinfoP->viIsNFS != 0 && vinfoP->oiP == 0)
    err = openNFS(kopP, vfsP, nodeP, vinfoP, openFlags & (KOPEN_READ | KOPEN_WRITE | KOPEN_APPEND), credP, 1);
  if (err == E_OK)
    err = openedFileOf(vfsP, vinfoP, &ofP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  const bool append = (openFlags & KOVA_FAPPEND) != 0;
  OpenInstance *oiP = kPtr<OpenInstance>(vinfoP->oiP);
  if (internalCall == 0)
    __atomic_add_fetch(&kWriteStats.wc, 1u, __ATOMIC_RELAXED);
  KxRequestTimer histTimer(false, residBefore, internalCall == 0);
  // A write that a managed region asks for waits for the application's
  // answer first, holding no lock of the file; an appending one asks at
  // the file's size.  Pages written back from a mapping raised theirs
  // when they were mapped.
  // An NFS server's write waits only as long as the NFS event time-out
  // allows.
  int dmFlags = append ? static_cast<int>(DM_FLAG_CURRENT_SIZE) : 0;
  dmGenTimeoutFlag(openFlags, &dmFlags, vinfoP);
  if ((rdwrOptions & RDWR_PAGE_OUT) == 0)
    err = dmRdWrEvent(DM_EVENT_WRITE, kopP, static_cast<uint32_t>(dmFlags), vfsP, nodeP, ofP, uioP->uio_offset,
                      uioP->uio_resid);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  const bool syncWriter = (openFlags & KOVA_FSYNC) != 0 && vinfoP->viIsNFS == 0;
  if (syncWriter)
    __atomic_add_fetch(&vinfoP->nActiveSyncWriters, 1, __ATOMIC_SEQ_CST);
  int dmMode = lm_nl;
  if (ofP->mutex.kAcquire() != E_OK)
  {
    giveBackSyncWriter(vinfoP, syncWriter);
    return PelixToVorixErrno(E_DAEMON_DEATH);
  }
  err = dmLockFileHeld(kopP, ofP, opLockWrite, &dmMode);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  if (err != E_OK)
  {
    giveBackSyncWriter(vinfoP, syncWriter);
    return PelixToVorixErrno(err);
  }
  vinfoLock(vinfoP);
  const int64_t lastByte = uioP->uio_offset > INT64_MAX - uioP->uio_resid ? INT64_MAX
                                                                           : uioP->uio_offset + uioP->uio_resid - 1;
  int lm = writeModeFor(ofP, lastByte);
  bool done = false;
  // The fast path: the inode mode held locally, at most two cached blocks.
  if ((oiP->flags & (OI_NO_FAST_RDWR | OI_OPEND_DIRECT)) == 0 && (rdwrOptions & (RDWR_MMAP_PAGE | RDWR_PAGE_OUT)) == 0 &&
      !syncWriter && !dsShipsCall(kopP, ofP))
  {
    const int fastLm = append ? lm_wa : lm;
    if (ofP->mutex.kAcquire() != E_OK)
    {
      vinfoUnlock(vinfoP);
      return PelixToVorixErrno(E_DAEMON_DEATH);
    }
    err = lockFileHeldNoFetch(kopP, ofP, fastLm);
    if (err == E_DAEMON_DEATH)
    {
      vinfoUnlock(vinfoP);
      return PelixToVorixErrno(err);
    }
    if (err == E_OK)
    {
      const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
      const int64_t size = fileSizeOf(ofP);
      const SharedSeg *segP = kSharedSeg();
      const int64_t end = lastByte == INT64_MAX ? INT64_MAX : lastByte + 1;
      const bool full = (end > size && (segP == nullptr || end >= segP->writebehindThreshhold)) ||
                        uioP->uio_resid > 2 * bs || (fastLm == lm_wo && lastByte >= size - bs);
      if (full)
      {
        unlockFileHeld(ofP, fastLm);
        ofP->mutex.release();
      }
      else
      {
        ofP->mutex.release();
        err = kPVXWriteFast(kopP, vfsP, vinfoP, uioP, openFlags, nodeP, ofP, credP);
        if (ofP->mutex.kAcquire() == E_OK)
        {
          unlockFileHeld(ofP, fastLm);
          ofP->mutex.release();
        }
        if (err != E_USE_FULL_PATH && err != E_SNAP_COPY_DUE)
        {
          done = true;
          __atomic_add_fetch(&kWriteStats.fastWrites, 1u, __ATOMIC_RELAXED);
        }
      }
    }
    else
      ofP->mutex.release();
  }
  int syncNeeded = 0;
  MBByteRange written{0x7FFFFFFFFFFFFFFFll, 0};
  int recLocked = 1;
  if (!done)
  {
    __atomic_add_fetch(&kWriteStats.fullWrites, 1u, __ATOMIC_RELAXED);
    __atomic_or_fetch(&oiP->flags, OI_NO_FAST_RDWR, __ATOMIC_SEQ_CST);
    WhatLocked wl;
    wl.reset();
    OpenFile *lockedOfP = nullptr;
    const FileUID fileId = nodeP->fileId;
    // The blocks the write changes go into the newest snapshot first, once
    // per write: the daemon locks the file for the copy, so the file lock
    // is given up while it copies and taken again after.
    for (bool copied = false;;)
    {
      if (!append)
        err = lockFile2(kopP, opLockWrite, fileId, writeModeFor(ofP, lastByte), lm_wo, &lockedOfP, &wl, 0);
      else
        err = lockFile(kopP, opLockWrite, fileId, lm_wa, &lockedOfP, &wl, 0);
      if (err == E_OK && lockedOfP != ofP)
        err = E_STALE;
      if (err != E_OK || append || copied || !dataCopyDue(ofP->metadata.inode.dataCopiedSnapId, kopP->getSGP()))
        break;
      unlockFile(lockedOfP, wl);
      lockedOfP = nullptr;
      wl.reset();
      copied = true;
      const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
      err = bs <= 0 ? E_VALIDATE : kPVXCopyDataOnWrite(kopP, fileId, uioP->uio_offset / bs, lastByte / bs, credP);
      if (err != E_OK)
        break;
    }
    // A file shipping its data: the run's agents write it.  When the file
    // leaves the run the rest of the request takes the normal path; when
    // an agent no longer ships it the state is looked at again.
    const int callerLm = wl.inodeLockMode;
    for (int pass = 0; err == E_OK; pass++)
    {
      if (!dsShipsCall(kopP, ofP))
      {
        err = kPVXWrite(kopP, vfsP, nodeP, vinfoP, rdwrOptions, uioP, openFlags, fileId, ofP, credP, &wl, 0, 0,
                        &syncNeeded, &written, &recLocked);
        break;
      }
      int held = wl.inodeLockMode;
      int diag = 0;
      err = dsRdWr(kopP, vinfoP, ofP, oiP, openFlags, uioP, fileId, &held, false, nodeP, credP, &diag);
      wl.inodeLockMode = static_cast<uint8_t>(held);
      if (err != E_OK && err != E_DS_RESTART)
        dsTraceRdWrFailure(err, diag, false);
      if (err != E_DS_RESTART || uioP->uio_resid == 0 || pass >= kDSMaxRestarts)
      {
        if (err == E_DS_RESTART)
          err = uioP->uio_resid == 0 ? E_OK : E_STALE;
        break;
      }
      held = wl.inodeLockMode;
      err = dsRetakeCallerLock(kopP, ofP, fileId, callerLm, &held);
      wl.inodeLockMode = static_cast<uint8_t>(held);
    }
    if (lockedOfP != nullptr)
      unlockFile(lockedOfP, wl);
  }
  if (ofP->mutex.kAcquire() == E_OK)
  {
    dmUnlockFileHeld(ofP, dmMode);
    ofP->mutex.release();
  }
  if (fellBackP != nullptr)
    *fellBackP = syncNeeded != 0;
  if (syncWriter || syncNeeded != 0)
  {
    if (recLocked == 0)
      vinfoLock(vinfoP);
    err = groupCommit(kopP, vinfoP, nodeP, syncWriter, syncNeeded, err, written, openFlags, credP);
  }
  else if (recLocked != 0)
    vinfoUnlock(vinfoP);
  // A write the disks had no room for tells the application, which may
  // give the failure a code of its own.
  if ((rdwrOptions & RDWR_PAGE_OUT) == 0)
    err = dmNospaceAfter(kopP, err, true, nullptr);
  if (postVaP != nullptr)
  {
    postVaP->va_pad30 = 0;
    Errno aerr = getVattr(kopP, vfsP, nodeP, postVaP, 0, 0);
    if (err == E_OK)
      err = aerr;
    // A failed write leaves the caller's attributes not valid.
    if (err != E_OK)
      postVaP->va_pad30 = 1;
  }
  if (err == E_OK)
  {
    bxpmonCountWrite(kopP->getSGP(), internalCall == 0, residBefore - uioP->uio_resid);
    histTimer.countSuccess();
  }
  return PelixToVorixErrno(err);
}

}  // namespace

int kovaWrite(kovaVfsData_t *vfsP, KernelOperation *kopP, kovaNode_t *nodeP, int openFlags, cxiUio_t *uioP,
              BRIXVInfo *vinfoP, cxiVattr_t *, cxiVattr_t *postVaP, const ext_cred_t *credP, int internalCall, int)
{
  return writeRequest(vfsP, kopP, nodeP, openFlags, uioP, vinfoP, postVaP, credP, internalCall, 0);
}

int kovaPageOutWrite(kovaVfsData_t *vfsP, kovaNode_t *nodeP, cxiUio_t *uioP, BRIXVInfo *vinfoP,
                     const ext_cred_t *credP, bool *directP)
{
  bool fellBack = false;
  const int rc = writeRequest(vfsP, nullptr, nodeP, KOPEN_WRITE, uioP, vinfoP, nullptr, credP, 1,
                              RDWR_PAGE_OUT | (*directP ? RDWR_MMAP_PAGE : 0), &fellBack);
  *directP = *directP && !fellBack;
  return rc;
}

// ---- shared by the paths

int64_t fileSizeOf(const OpenFile *ofP)
{
  return __atomic_load_n(&ofP->metadata.inode.fileSize, __ATOMIC_SEQ_CST);
}

Errno openedFileOf(kovaVfsData_t *vfsP, const BRIXVInfo *vinfoP, OpenFile **ofPP)
{
  *ofPP = nullptr;
  if (vinfoP->disconnected != 0 || vinfoP->oiP == VINFO_OI_DISCONNECTED)
    return E_STALE;
  const int idx = vinfoP->openMountIndex;
  if (idx < 0 || idx >= MOUNT_VERSIONS)
    return E_INVAL;
  if (vfsP->mountVersion[idx] != vinfoP->openMountVersion)
    return E_STALE;
  if (vinfoP->oiP == 0 || !kInSegment(vinfoP->oiP, sizeof(OpenInstance)))
    return E_INVAL;
  const OpenInstance *oiP = kPtr<OpenInstance>(vinfoP->oiP);
  const uint32_t ofK = oiP->ofP.stored();
  if (ofK == 0 || !kInSegment(ofK, sizeof(OpenFile)))
    return E_INVAL;
  *ofPP = kPtr<OpenFile>(ofK);
  return E_OK;
}

Errno checkWritableFile(KernelOperation *kopP, const OpenFile *ofP, const StripeGroup *sgP)
{
  Errno err = checkSpecialCaller(kopP, sgP, ofP);
  if (err != E_OK)
    return err;
  const int32_t ino = static_cast<int32_t>(ofP->getInodeNum());
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int32_t q : {d.userQFInode, d.groupQFInode, d.filesetQFInode})
    if (q > 0 && q == ino)
      return 1;
  return E_OK;
}
