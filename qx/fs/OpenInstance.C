// The life of an open instance (OpenInstance.h): attach to a file, detach
// onto the global free list, reuse, and the hold word.
#include "qx/fs/OpenInstance.h"

#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const MutexName instanceMutexName = 9;    // "OpenInstance"
const CondvarName idleCondName = 7;       // "OpenInstance req seq"
const CondvarName fetchFlowCondName = 72;  // "Fetch flow control"

}  // namespace

const char *WhichInstListName(int32_t v)
{
  switch (v)
  {
    case noInstList:
      return "none";
    case ineligibleInstList:
      return "ineligible";
    case aboveTargetInstList:
      return "aboveTarget";
    case belowTargetInstList:
      return "belowTarget";
    case gblPrefetchInstList:
      return "gblPrefetch";
    default:
      return "?";
  }
}

OpenInstance::OpenInstance()
  : mutex(instanceMutexName), idleCond(&mutex, idleCondName),
    fetchFlowCond(&gblFS()->prefetchListMutex, fetchFlowCondName)
{
  ofP = nullptr;
  nextoiP = nullptr;
  vcm_oiP = nullptr;
  nextInstP = nullptr;
  prevInstP = nullptr;
  vinfoP = 0;
  flags = 0;
  kind = OI_KIND_OPEN;
  pre.init();
  pendingPrefetchList.init();
  pendingReleaseList.init();
  dsOIState.init();
  rsvdDS = 0;
}

OpenInstance::~OpenInstance() = default;

void *OpenInstance::operator new(size_t n) noexcept
{
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muGeneral, nullptr, "OpenInstance");
}

void OpenInstance::operator delete(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

Errno OpenInstance::attachInstance(OpenFile *ofP, OpenInstance **oiPP)
{
  Errno err = attachFreeInstance(ofP, oiPP);
  if (err != E_OK || *oiPP != nullptr)
    return err;
  GlobalFS *g = gblFS();
  err = g->globalMutex.kAcquire();
  if (err != E_OK)
    return err;
  chargeFirst(ofP);
  g->globalMutex.release();
  // Allocated and paired with its kernel record with the file's mutex
  // held but not the global one.
  OpenInstance *oiP = new OpenInstance();
  if (oiP == nullptr)
    err = E_NOMEM;
  else
  {
    int rc = kxAllocVinfo(sxForm(oiP));
    if (rc == 0 && oiP->vinfoP == 0)
      rc = E_NOMEM;  // the module answered without pairing a record
    if (rc != 0)
    {
      err = rc > 0 ? Errno(rc) : KovaErrno(errno);
      delete oiP;
      oiP = nullptr;
    }
  }
  if (err != E_OK)
  {
    if (ofP->openInstCount == 1)
    {
      // Taking the charge back needs the global mutex; without it (the
      // daemon is going away) the count alone goes back.
      if (g->globalMutex.kAcquire() == E_OK)
      {
        unchargeLast(ofP);
        g->globalMutex.release();
      }
      else
        ofP->openInstCount--;
    }
    else
      ofP->openInstCount--;
    *oiPP = nullptr;
    return err;
  }
  oiP->linkToFile(ofP);
  *oiPP = oiP;
  return E_OK;
}

void OpenInstance::detachInstance(OpenFile *ofP)
{
  if (!vcm_oiP.isNull())
    assertVCM();
  else
  {
    ofP->smbOpLkLk.oplockCloseM(this);
    if (SMBlockHeld != 0)
      ofP->smbOpenLk.SMBCloseM(this);
  }
  if (unlinkFromFile(ofP))
    delete this;
}

Errno OpenInstance::deleteOpenInstance()
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(fP != nullptr, "ofP != __null");
  // Without the file's mutex the daemon is going away: the instance stays.
  Errno err = fP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  // The extra count keeps the detach from taking the file's last charge:
  // the release below gives it back.
  fP->openInstCount++;
  detachInstance(fP);
  if (fP->openInstCount == 1)
    return fP->releaseOpenFile();
  fP->openInstCount--;
  fP->mutex.release();
  return E_OK;
}

Errno NewOpenInstance(OpenInstance **oiPP, OpenFile *ofP, int64_t lsn)
{
  *oiPP = nullptr;
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  err = OpenInstance::attachInstance(ofP, oiPP);
  if (err == E_OK && lsn > ofP->lastAllocLsn)
    ofP->lastAllocLsn = lsn;
  ofP->mutex.release();
  return err;
}

void OpenInstance::assertVCM()
{
  if (vcm_oiP.isNull())
    return;
  OpenInstance *p = ofP->firstoiP.get();
  while (p != nullptr && !p->isNFS())
    p = p->nextoiP.get();
  LOGASSERT_TEXT(p != nullptr, "p!=__null");
  LOGASSERT_TEXT(p == vcm_oiP.get(), "p == vcm_oiP");
}

void OpenInstance::assertVCMObjects()
{
  if (!isNFS())
    return;
  for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
    LOGASSERT_TEXT(p->vcm_oiP.isNull(), "!p->vcm_oiP");
}

void OpenInstance::dump() const
{
  TRACE_X(TRACE_fs, 1, 0x4f494e01, "OpenInstance %p: ofP %p hold 0x%08x vinfo 0x%08x next %p list %s", this,
          ofP.get(), holdWord(), vinfoP, nextoiP.get(), WhichInstListName(whichInstList));
}

void FilePosition::setPosition(int64_t newPos, const OpenFile *ofP)
{
  LOGASSERT_TEXT(newPos >= 0, "newPos >= 0");
  int64_t perBlock = ofP->metadata.getDataBytesPerFileBlock();
  LOGASSERT_TEXT(perBlock != -1, "metadata.getDataBytesPerFileBlock() != -1");
  LOGASSERT_TEXT(perBlock > 0, "metadata.getDataBytesPerFileBlock() > 0");
  offset = newPos;
  dataBlockNum = newPos / perBlock;
  dataBlockOffset = static_cast<int32_t>(newPos % perBlock);
}

int inodeReadFlagsFor(int32_t purpose)
{
  switch (purpose)
  {
    case oiCreateFile:
      return 0x24;
    case oiAffectedFile:
      return 0x06;
    case oiDeleteById:
      return 0x22;
    case oiPurpose4:
      return 0x20;
    default:
      return 0x02;
  }
}

Errno FSOperation::createOpenInstance(OpenInstance **oiPP, StripeGroup *sgArgP, const FileUID &fileId,
                                      int opLockMode, int mode, int64_t allocLsn, int32_t purpose,
                                      uint32_t *isNewP, int flags, int32_t recSize, uint32_t recFlags)
{
  LOGASSERT_TEXT(mode != lm_nl, "lm_wanted != LkObj::nl");
  LOGASSERT_TEXT(lockmode == lm_nl, "lockmode == LkObj::nl");
  *oiPP = nullptr;
  fsOfP = nullptr;
  if (isNewP != nullptr)
    *isNewP = 0;
  OpenFile *ofP = nullptr;
  Errno err = createLockedFile(sgArgP, fileId, opLockMode, mode, &ofP, isNewP, flags);
  if (err != E_OK)
    return err;
  // A create that finds the file still cached from before it was cleaned
  // out (its inode lock object still valid).
  if (purpose == oiCreateFile && ofP->inodeLk.get_obj_status() == LkObj::valid)
    __atomic_add_fetch(&gblFS()->createCachedFileReuse, 1, __ATOMIC_RELAXED);
  GenNum gen;
  gen.gen = fileId.gen;
  err = ofP->metadata.getInode(gen, inodeReadFlagsFor(purpose), nullptr);
  // The inode's own fileset, unless it is free.
  if (err == E_OK && fileId.filesetId != -1 && ofP->metadata.inode.getStatus() != INODE_DELETED &&
      ofP->metadata.getFilesetId() != fileId.filesetId)
    err = E_NOENT;
  if (err == E_OK && recSize != 0)
    err = ofP->initForRecOriented(recSize, recFlags);
  if (err == E_OK)
    err = NewOpenInstance(oiPP, ofP, allocLsn);
  if (err != E_OK)
  {
    relFileLock();
    fsOfP = nullptr;
    *oiPP = nullptr;
  }
  return err;
}

namespace {

// The writer close's file lock: ro at first, the inode read after it.
const int closeLockFlags = 0x3001000;
const int closeReadLockFlags = 0x1000;
// ridSurplus: the blocks beyond the end of the file of a closing writer.
const int ridSurplusOnClose = 0x4000;

}  // namespace

Errno OpenInstance::shrinkLastBlock(FSOperation *opP, int closeFlags, int *lockModeP, bool *retryP,
                                    HeldRange *heldP)
{
  OpenFile *fP = ofP.get();
  FileMetadata &m = fP->metadata;
  *retryP = false;
  fP->mutex.acquire();
  const int64_t size = m.getFileSize();
  const int64_t ldb = m.getLastDataBlock();
  fP->mutex.release();
  if ((flags & OI_KEEP_LAST_BLOCK) != 0 || ldb < 0)
    return E_OK;
  const int64_t perBlock = m.getDataBytesPerFileBlock();
  const int64_t subs = m.getSubblocksPerFileBlock();
  const int64_t sub = fP->sgP.get()->getSGDescP()->subblockSize;
  // The size and the block values come from the inode: a last block that
  // cannot hold what the size puts in it is damaged disk data.
  if (perBlock <= 0 || subs <= 0 || sub <= 0)
    return E_VALIDATE;
  const int64_t inLast = size - perBlock * ldb;
  if (inLast < 0 || inLast > subs * sub)
    return E_VALIDATE;
  if (inLast > (subs - 1) * sub)
    return E_OK;  // as large as a fragment can be already

  const ByteRange toEnd{static_cast<uint64_t>(perBlock * ldb), ~0ULL};
  if (fP->mnodeLk.eff_token_mode != lm_xw)
  {
    if ((closeFlags & CLOSE_APPEND) != 0 && (fP->mnodeLk.eff_token_mode & lm_ww) != lm_ww)
      return E_OK;
    fP->mutex.acquire();
    const bool covered = tokenClient().rangeTest(&fP->brLk, fP, toEnd, br_ro) == E_OK;
    fP->mutex.release();
    if (!covered)
      return E_OK;
  }
  if (*lockModeP != lm_wa)
  {
    *lockModeP = lm_wa;
    int got = lm_nl;
    Errno err = fP->inodeLk.change_lock_pelix(fP, opP->lockmode, lm_wa, &got, LK_NOWAIT, 0);
    if (err == E_WOULDBLOCK)
    {
      // Never wait for wa holding ro: again from the lock, asking for wa.
      *retryP = true;
      return E_OK;
    }
    if (err != E_OK)
      return err;
    opP->lockmode = got;
  }

  Errno result = E_OK;
  BRL *brlP = &fP->brl;
  const ByteRange lastBlock{static_cast<uint64_t>(perBlock * ldb), static_cast<uint64_t>(perBlock * ldb + perBlock - 1)};
  // A file whose range lock is refused is only not shrunk.
  if (brlP->brLock(lastBlock, br_xw, &heldP->lockP, 0, 0, nullptr) != E_OK)
    return E_OK;
  heldP->brlP = brlP;
  heldP->range = lastBlock;
  if (fP->AcquireFlushFlag(0, 0) == E_OK)
  {
    result = fP->shrinkLastBuffer(opP);
    fP->ReleaseFlushFlag(0);
  }
  return result;
}

Errno OpenInstance::writerClose(FSOperation *opP, int closeFlags)
{
  OpenFile *fP = ofP.get();
  FileMetadata &m = fP->metadata;
  int lockMode = lm_ro;
  for (;;)
  {
    Errno err = opP->getFileLock(fP, lockMode, 0, closeLockFlags);
    if (err != E_OK)
      return err;
    bool lastWriter = true;
    for (OpenInstance *p = fP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
      if (p != this && (p->flags & OI_HAS_WRITTEN) != 0)
        lastWriter = false;
    if (m.isAtimeDirty())
      m.setInodeDirtyAndVerify(1);
    // Only a user file with links, closed by its last writer, gives back
    // its space beyond the end and its allocators here; a file in a
    // data-shipping run keeps them for the run's agents.
    if (!lastWriter || fP->dsOFState.dsMode != notDataShipping || !m.isInodeValid() ||
        m.inode.getStatus() != INODE_USERFILE || m.getNlink() == 0)
      return E_OK;
    bool retry = false;
    HeldRange held;
    err = shrinkLastBlock(opP, closeFlags, &lockMode, &retry, &held);
    if (retry)
    {
      opP->relFileLock();
      continue;
    }
    // Space beyond the end of the file goes whatever the shrink did, and
    // the allocators with it, under the flush flag: another instance of
    // the file (a new open whose first write has not marked it yet) may
    // be creating an indirect block, which holds the flag and the
    // borrowed metadata allocator meanwhile.
    if (fP->AcquireFlushFlag(0, 0) == E_OK)
    {
      (void)m.ridSurplus(ridSurplusOnClose | FLUSH_HAVE_FLAG);
      m.clearFileAllocators();
      fP->ReleaseFlushFlag(0);
    }
    if (held.brlP != nullptr)
      held.brlP->brUnlock(held.range, br_xw, held.lockP);
    return err;
  }
}

Errno OpenInstance::closeInst(int closeFlags, uint32_t quick)
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(fP != nullptr, "ofP != __null");
  FSOperation op;
  Errno result = E_OK;

  // An instance the module's reads or writes made active gives back the
  // buffers it owns (a writer's go on to be written behind) and its place
  // on the instance lists, with the hold that place took.
  GlobalFS *g = gblFS();
  Errno err = g->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  if (active)
    pre.resetAccToRandomM(this);
  // Specs still queued (hints, a run's prefetches) go with the open.
  clearDSPrefetchesM();
  LOGASSERT_TEXT(whichInstList == noInstList, "whichInstList == noInstList");
  LOGASSERT_TEXT(nPrefetchedBuffers == 0, "nPrefetchedBuffers == 0");
  LOGASSERT_TEXT(nWritebehindBuffers == 0, "nWritebehindBuffers == 0");
  LOGASSERT_TEXT(nWaitingFetchThreads == 0, "nWaitingFetchThreads == 0");
  LOGASSERT_TEXT(nBuffersAssignedToFetchThreads == 0, "nBuffersAssignedToFetchThreads == 0");
  LOGASSERT_TEXT(nBuffersClaimedByFetchThreads == 0, "nBuffersClaimedByFetchThreads == 0");
  g->prefetchListMutex.release();

  if (quick != 0)
  {
    const uint32_t w = holdWord();
    LOGASSERT_TEXT(w == 1 || w == (1 | OI_HIDDEN), "holdCountWord == 1 || holdCountWord == (1 | 0x40000000)");
    return E_OK;
  }
  err = hideAndWaitUntilIdle();
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(nBuffersAssignedToPrefetchThreads == 0, "nBuffersAssignedToPrefetchThreads == 0");

  FileMetadata &m = fP->metadata;
  bool locked = false;
  if ((flags & OI_HAS_WRITTEN) != 0 || (closeFlags & CLOSE_MODIFIED) != 0)
  {
    result = writerClose(&op, closeFlags);
    locked = op.lockmode != lm_nl;
  }
  else if (m.isAtimeDirty())
  {
    result = op.getFileLock(fP, lm_ro, 0, closeReadLockFlags);
    if (result == E_OK)
    {
      locked = true;
      StripeGroup *sgP = fP->sgP.get();
      if (static_cast<int64_t>(m.getInodeCopiedSnapId()) < sgP->getMaxSnapId())
        result = m.copyInodeForAccessTime();
      // Without its copy the record is still the snapshot's: the access
      // time waits rather than reach the snapshot.
      if (result == E_OK)
        m.setInodeDirtyAndVerify(1);
    }
  }
  if (locked)
    op.relFileLock();
  if ((flags & OI_IS_MMAP) != 0)
    fP->mmapDataP = 0;
  if ((flags & OI_OPEND_DIRECT) != 0)
  {
    const int32_t left = __atomic_sub_fetch(&fP->dioCount, 1, __ATOMIC_SEQ_CST);
    LOGASSERT_TEXT(left >= 0, "ofP->dioCount >= 0");
  }
  TRACE_X(TRACE_fs, 3, 0x4F494303, "closeInst: oiP 0x%lX inode %u flags 0x%X rc %d",
          reinterpret_cast<unsigned long>(this), fP->getInodeNum(), closeFlags, result);
  return result;
}
