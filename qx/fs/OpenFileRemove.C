// Taking one file out of the open-file cache: the metanode's write-back
// first, then the file's data and metadata cleaned away, its entry off its
// file system's list and uncounted, kept as a stat-cache entry when asked
// and useful (OpenFile.h).
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileLifeCalls.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

// A file whose kernel access is older is not kept in the stat cache.
const int64_t statCacheMaxAge = 14400;
// The write-back before the metanode role goes: data, indirect blocks
// and inode; with RF_FLUSH_FOR_REVOKE the revoke's lighter form.
const int relinquishFlush = 3;
const int relinquishFlushForRevoke = 0x801;

// Locks lkP in mode under the object mutex; the mode granted in *gotP.
Errno lockUnder(OpenFile *ofP, LkObj *lkP, int mode, int flags, int *gotP)
{
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  err = lkP->lock_pelix_m(ofP, mode, gotP, flags, 0);
  if (err != 307)
    ofP->mutex.release();
  if (err != E_OK)
    *gotP = lm_nl;
  return err;
}

const ThreadName RelinquishAttrThreadName = 272;  // "Relinquish Attr ByteRange handler"

// A full batch of attribute byte ranges to give up, handed to its worker
// with a use of the stripe group.
struct XAttrRelinquishRecord
{
  StripeGroup *sgP;
  int32_t inodes[FileSystem::XAttrBatchSize];
};

// With the file system's mutex held: the inode joins the batch; a batch
// that is full is emptied and its copy returned (null when none is due or
// its record could not be allocated: the batch never grows past its size,
// the entries are dropped and their ranges stay until the tokens go).
XAttrRelinquishRecord *addToXAttrBatchM(FileSystem *fileSysP, int32_t inodeNum)
{
  fileSysP->xattrBatch[fileSysP->nXAttrBatch++] = inodeNum;
  if (fileSysP->nXAttrBatch < FileSystem::XAttrBatchSize)
    return nullptr;
  XAttrRelinquishRecord *recP = nullptr;
  if (xattrBatchRecordRefusedP == nullptr || !xattrBatchRecordRefusedP())
    recP = new (std::nothrow) XAttrRelinquishRecord;
  if (recP != nullptr)
  {
    recP->sgP = fileSysP->sgP.get();
    std::copy(fileSysP->xattrBatch, fileSysP->xattrBatch + FileSystem::XAttrBatchSize, recP->inodes);
  }
  fileSysP->nXAttrBatch = 0;
  std::fill(fileSysP->xattrBatch, fileSysP->xattrBatch + FileSystem::XAttrBatchSize, 0);
  return recP;
}

// Whether what the kernel caches of a file it holds stays right once the
// file leaves the cache: the file goes to the stat cache, which takes a
// file with links whose inode this node may read, keeping its tokens.
// Another node can change the attributes only through a revoke of the
// inode token, and the revoke has the kernel forget them; the stat cache
// has it forget them before it lets the entry go, and until then keeps
// the mark that the kernel holds the file (a file the kernel reaches
// without a lookup is destroyed only once the kernel lets it go).
// Otherwise the kernel is told now.  A directory is told now all the
// same: the stat cache drops an entry the kernel holds with its names,
// and a working directory stands on its name, which may only expire.
bool kernelCopyOutlivesRemoval(const OpenFile *ofP)
{
  const FileMetadata &m = ofP->metadata;
  return !ofP->destroyOnLastClose && m.isInodeValid() && (m.inode.mode & S_IFMT) != S_IFDIR &&
         m.getNlink() > 0 && ofP->inodeLk.obj_status == LkObj::valid &&
         (ofP->inodeLk.eff_token_mode & lm_rs) == lm_rs && ofP->table()->keepsCompacted(ofP);
}

}  // namespace

bool (*xattrBatchRecordRefusedP)() = nullptr;

void RelinquishAttrByteRange(void *parm)
{
  auto *recP = static_cast<XAttrRelinquishRecord *>(parm);
  std::sort(recP->inodes, recP->inodes + FileSystem::XAttrBatchSize);
  fileLifeCalls.relinquishAttrByteRange(recP->sgP, recP->inodes);
  recP->sgP->EndUse();
  delete recP;
}

Errno OpenFile::PrepareForMnodeRelinquish(int flags)
{
  const int lockFlags = (flags & RF_IS_STEAL) ? LK_NOWAIT : 0;
  int got = lm_nl;
  Errno err = lockUnder(this, &mnodeLk, lm_lx, lockFlags, &got);
  if (err != E_OK)
    return err;
  FileMetadata &m = metadata;
  // The cache is shed in the middle of a token recovery: a file whose
  // changes would go to a metanode elsewhere is not clean enough to drop,
  // since that metanode may itself wait for the recovery to end.
  if ((flags & RF_MINIMIZE_CACHE) != 0 &&
      (openInstCount > 0 || m.flushVersion == m.inodeUpdateVersion || !mnodeStatusIs(this, MN_ACTIVE)))
    err = E_WOULDBLOCK;
  const int options = (flags & RF_FLUSH_FOR_REVOKE) ? relinquishFlushForRevoke : relinquishFlush;
  if (err == E_OK && (flags & RF_FLUSH_FOR_REVOKE) == 0)
  {
    if (invalidateCachedPages)
    {
      invalidateCachedPages = 0;
      (void)brl.flushMappedPages(WholeFileRange);
    }
    if (cached && m.isInodeValid() && m.isAtimeDirty())
    {
      // Without its copy the record is still the snapshot's: the access
      // time is given up rather than reach the snapshot.
      Errno copied = E_OK;
      if (static_cast<int64_t>(m.getInodeCopiedSnapId()) < sgP.get()->getMaxSnapId())
        copied = m.copyInodeForAccessTime();
      if (copied == E_OK)
        m.setInodeDirtyAndVerify(1);
    }
  }
  if (err == E_OK && cached && m.isInodeValid())
  {
    if (!mnodeStatusIs(this, MN_ACTIVE))
    {
      // The changes go to the metanode without the role held here.
      mnodeLk.unlock_pelix(this, got);
      got = lm_nl;
      err = m.flushFile(options, WholeFileRange, nullptr, nullptr, nullptr);
      if (err == E_OK)
        err = lockUnder(this, &mnodeLk, lm_lx, lockFlags, &got);
    }
    else
    {
      err = m.flushFile(options, WholeFileRange, nullptr, nullptr, nullptr);
      GlobalFS *g = gblFS();
      if (g->globalMutex.kAcquire() == E_OK)
      {
        if (static_cast<int64_t>(m.flushVersion) > g->stolenFlushVersion)
          g->stolenFlushVersion = static_cast<int64_t>(m.flushVersion);
        g->globalMutex.release();
      }
    }
  }
  if (err != E_OK && got != lm_nl)
    mnodeLk.unlock_pelix(this, got);
  return err;
}

void OpenFile::CleanOpenFile(unsigned keepCounts)
{
  // Read before the header goes: a file with extended attributes gives
  // up their byte ranges once it leaves.
  const bool hasXAttr = metadata.isInodeValid() && metadata.getXAttrSummaryBit() != 0;
  if (inodeLk.obj_status == LkObj::valid)
    inodeLk.obj_status = LkObj::invalid;
  metadata.clean();
  if ((cacheObjFlags & CO_COMPACT_ON_RELEASE) == 0)
  {
    metadata.invalidateInodeHeader();
    metadata.invalidateInodeGeneration();
  }
  LOGASSERT_TEXT(mnodeLk.obj_status == LkObj::invalid || (mnodeLk.lock_state & lsXwAny) != 0,
                 "mnodeLk.get_obj_status() == LkObj::invalid || mnodeLk.get_lock_state() & lsXwAny");
  brl.CleanBRL();
  // The data-shipping memory goes with the binding: this node's copy of
  // the agent mapping, and the run's bookkeeping when this node held it.
  delete dsOFState.dsAgentMapP.get();
  dsOFState.dsAgentMapP = nullptr;
  if (DataShipMetaNodeState *mnP = dsMNStateP.get())
  {
    delete mnP->mnDSAgentMappingP;
    delete mnP;
    dsMNStateP = nullptr;
  }
  sanForgetOpenFile(this);
  if (!cached)
  {
    vfsAccess = 0;
    return;
  }
  FileSystem *fileSysP = fsP.get();
  fileSysP->fsMutex.acquire();
  fileSysP->fixFileListIterator(this);
  fileSysP->unlinkOpenFile(this);
  if (!keepCounts)
    DecrementCacheUse(this);
  XAttrRelinquishRecord *batchP = hasXAttr ? addToXAttrBatchM(fileSysP, getInodeNum()) : nullptr;
  fileSysP->fsMutex.release();
  if (batchP != nullptr)
  {
    // The worker ends the use; one that cannot start drops the batch.
    StripeGroup *groupP = batchP->sgP;
    groupP->BeginUse();
    if (newThread(RelinquishAttrThreadName, RelinquishAttrByteRange, batchP) != nullptr)
      groupP->xferUseCount(RelinquishAttrThreadName);
    else
    {
      groupP->EndUse();
      delete batchP;
    }
  }
  fsP = nullptr;
  mutex.acquire();
  cached = 0;
  vfsAccess = 0;
  // The hold the file system's list had.
  cacheObjReleM();
}

void OpenFile::Remove(int mnMode, int flags, int dmMode)
{
  FileMetadata &m = metadata;
  StripeGroup *sg = sgP.get();
  if (cached)
  {
    bool ignoreDirtyData;
    if (sg->isPanicked())
      ignoreDirtyData = true;
    else
      // A valid inode lock without an inode read holds nothing to keep
      // either.
      ignoreDirtyData = inodeLk.obj_status == LkObj::valid && m.isInodeValid() &&
                        m.inode.getStatus() == INODE_DELETED;
    if (!ignoreDirtyData && inodeLk.obj_status == LkObj::valid)
    {
      int counters[6] = {};
      LOGASSERT_TEXT(m.fileDirtyDetails(counters) == 0,
                     "ignoreDirtyData || !(metadata.fileDirty() && inodeLk.obj_status == LkObj::valid)");
    }
    LOGASSERT_TEXT(mnMode == lm_lx || (flags & RF_FINAL_CHANCE) != 0, "mnLock == LkObj::lx || flags & 0x01");
    if (AcquireFlushFlag(0, 0) == E_OK)
    {
      DiscardData(ignoreDirtyData ? 1 : 0, 0);
      ReleaseFlushFlag(0);
    }
    if (sg->logFileP.get() != nullptr &&
        (m.inodeLogger.firstUpdateLsn != 0 || m.inodeLogger.doneLsn < m.inodeLogger.lastUpdateLsn))
    {
      Errno err = m.writeInode(nullptr, 0);
      if (err == E_OK)
        err = m.forceDoneRecords(ignoreDirtyData ? 1 : 0);
      if (err != E_OK)
        sg->SGPanic(__FILE__, __LINE__, err, static_cast<int>(getInodeNum()), 0);
    }
  }
  if ((flags & RF_TO_STAT_CACHE) != 0 && inodeLk.obj_status == LkObj::valid)
  {
    LOGASSERT_TEXT(!(cacheObjFlags & CO_IS_COMPACTED), "!(cacheObjFlags & CO_IS_COMPACTED)");
    // Reading the attributes needs rs (rf only on a file system mounted
    // without mtime, which no mount option sets yet).
    const int readRights = lm_rs;
    if (vfsReference || (inodeLk.eff_token_mode & readRights) == readRights)
    {
      cacheObjFlags |= CO_COMPACT_ON_RELEASE;
      m.saveInodePtrs();
    }
  }
  CleanOpenFile(flags & RF_XFER_CACHE_COUNT);
  if (mnMode != lm_nl)
    mnodeLk.unlock_pelix(this, mnMode);
  if (dmMode != lm_nl && sg->dmapiIsEnabled())
    dmLk.unlock_pelix(this, dmMode);
  inodeLk.unlock_pelix(this, lm_lx);
}

Errno RemoveOpenFile(OpenFile *ofP, int flags)
{
  LOGASSERT_TEXT((flags & (RF_IS_STEAL | RF_FINAL_CHANCE)) != (RF_IS_STEAL | RF_FINAL_CHANCE),
                 "(flags & (0x04 | 0x01)) != (0x04 | 0x01)");
  TRACE_X(TRACE_fs, 3, 0x4F465203, "RemoveOpenFile ofP 0x%lX inode %d snap %d flags 0x%X%s%s%s%s%s\n",
          reinterpret_cast<unsigned long>(ofP), ofP->getInodeNum(), ofP->getSnapId(), flags,
          (flags & RF_FINAL_CHANCE) ? " FINAL_CHANCE" : "", (flags & RF_IS_STEAL) ? " IS_STEAL" : "",
          (flags & RF_XFER_CACHE_COUNT) ? " XFER_CACHE_COUNT" : "", (flags & RF_TO_STAT_CACHE) ? " TO_STAT_CACHE" : "",
          (flags & RF_MINIMIZE_CACHE) ? " MINIMIZE_CACHE" : "");
  StripeGroup *sg = ofP->sgP.get();
  const bool finalChance = (flags & RF_FINAL_CHANCE) != 0;
  if ((flags & RF_TO_STAT_CACHE) != 0 &&
      static_cast<int64_t>(ofP->get_vfsAccess()) < HiResTime::now().tv_sec - statCacheMaxAge)
    flags &= ~RF_TO_STAT_CACHE;
  const int lockFlags = (flags & RF_IS_STEAL) ? LK_NOWAIT : 0;
  int dmGot = lm_nl, inodeGot = lm_nl, mnGot = lm_nl;
  int reason = 0;
  Errno err = E_OK;
  if (sg->dmapiIsEnabled())
  {
    err = lockUnder(ofP, &ofP->dmLk, lm_xw, lockFlags | LK_NO_TOKEN_CHANGE, &dmGot);
    if (err != E_OK)
    {
      LOGASSERT_TEXT(err == 307 || (err == E_WOULDBLOCK && !finalChance), "err == E_WOULDBLOCK && !(flags & 0x01)");
      TRACE_X(TRACE_fs, 3, 0x4F465204, "RemoveOpenFile: inode %d reason 1 rc %d", ofP->getInodeNum(), err);
      return err;
    }
  }
  err = lockUnder(ofP, &ofP->inodeLk, lm_lx, lockFlags, &inodeGot);
  if (err != E_OK)
  {
    LOGASSERT_TEXT(err == 307 || (err == E_WOULDBLOCK && !finalChance), "err == E_WOULDBLOCK && !(flags & 0x01)");
    reason = 3;
  }
  else if (!ofP->cached)
  {
    err = E_BEING_REMOVED;
    reason = 4;
  }
  else if (!finalChance && ofP->openInstCount > 0)
  {
    err = E_BUSY;
    reason = 5;
  }
  if (err == E_OK)
  {
    const int maxCompact = ofP->table()->maxCompact;
    if (ofP->vfsReference && !kernelCopyOutlivesRemoval(ofP))
      (void)ofP->invalidateVFSReference(0);
    if (ofP->destroyOnLastClose ||
        (ofP->metadata.isInodeValid() && ofP->metadata.getNlink() == 0 && ofP->vfsReference))
    {
      err = E_BUSY;
      reason = 6;
    }
    else if (ofP->vfsReference && maxCompact == 0)
    {
      err = E_BUSY;
      reason = 7;
    }
    else if (ofP->vfsReference)
      flags |= RF_TO_STAT_CACHE;
  }
  if (err == E_OK && (flags & (RF_IS_STEAL | RF_XFER_CACHE_COUNT)) == (RF_IS_STEAL | RF_XFER_CACHE_COUNT))
  {
    // A steal for a new file: the cleaners are wanted when such steals
    // find dirty files.
    auto *htP = static_cast<FileHashTab *>(ofP->table());
    __atomic_add_fetch(&htP->nStealsForNew, 1, __ATOMIC_RELAXED);
    int kinds[6] = {};
    if (ofP->metadata.fileDirtyDetails(kinds) != 0 && ofP->metadata.fileDirtyMoreExact() != 0)
    {
      __atomic_add_fetch(&htP->nDirtySteals, 1, __ATOMIC_RELAXED);
      for (int k = 0; k < 6; k++)
        if (kinds[k] != 0)
          __atomic_add_fetch(&htP->dirtyStealKinds[k], 1, __ATOMIC_RELAXED);
    }
  }
  bool removed = false;
  if (err == E_OK)
  {
    err = ofP->PrepareForMnodeRelinquish(flags);
    if (err == E_OK)
    {
      ofP->Remove(lm_lx, flags, dmGot);
      dmGot = inodeGot = lm_nl;
      removed = true;
    }
    else
      reason = 8;
  }
  if (!removed && finalChance && inodeGot != lm_nl)
  {
    if (err != E_OK && err != E_PANIC && err != E_BEING_REMOVED)
      sg->SGPanic(__FILE__, __LINE__, err, static_cast<int>(ofP->getInodeNum()), 0);
    Errno lockErr = lockUnder(ofP, &ofP->mnodeLk, lm_lx, 0, &mnGot);
    LOGASSERT_TEXT(lockErr == E_OK, "err == E_OK");
    (void)ofP->invalidateVFSReference(0);
    ofP->Remove(mnGot, flags, dmGot);
    mnGot = dmGot = inodeGot = lm_nl;
  }
  if (mnGot != lm_nl)
    ofP->mnodeLk.unlock_pelix(ofP, mnGot);
  if (inodeGot != lm_nl)
    ofP->inodeLk.unlock_pelix(ofP, inodeGot);
  if (dmGot != lm_nl)
    ofP->dmLk.unlock_pelix(ofP, dmGot);
  TRACE_X(TRACE_fs, 3, 0x4F465205, "RemoveOpenFile: inode %d reason %d rc %d", ofP->getInodeNum(), reason, err);
  return err;
}

void closeWalkedFile(FSOperation *opP, OpenInstance *oiP, OpenFile *ofP, uint32_t isNew, bool cleanAllocators)
{
  ofP->mutex.acquire();
  const bool drop = isNew != 0 && ofP->openInstCount == 1;
  if (drop)
    ofP->cacheObjHoldM();
  ofP->mutex.release();
  if (!drop && cleanAllocators)
    ofP->metadata.cleanFileAllocators();
  opP->relFileLock();
  opP->fsOfP = nullptr;
  (void)oiP->deleteOpenInstance();
  if (drop)
  {
    (void)RemoveOpenFile(ofP, RF_IS_STEAL);
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
}

Errno StealOpenFileForTest(StripeGroup *sgP, const FileUID &fileId, int toStatCache)
{
  GlobalFS *g = gblFS();
  SharedHashTab *htP = g != nullptr ? g->OpenFileHTP.get() : nullptr;
  if (sgP == nullptr || htP == nullptr)
    return E_NOENT;
  const int prevContext = threadOpContext();
  if (prevContext == unknownOp)
    setThreadOpContext(3);
  const ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(fileId.inodeNum),
                    static_cast<uint32_t>(fileId.snapId)}};
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, key, sgP, 0);
  if (err == E_OK && cP == nullptr)
    err = E_NOENT;
  if (err == E_OK)
  {
    // The removal's own checks and lock order, without waiting for any
    // lock: a file open, unlinked or held by the module stays (16).
    auto *ofP = static_cast<OpenFile *>(cP);
    ofP->mutex.release();
    int flags = RF_IS_STEAL;
    if (toStatCache != 0 && __atomic_load_n(&g->statCacheLimit, __ATOMIC_RELAXED) >= 1)
      flags |= RF_TO_STAT_CACHE;
    err = RemoveOpenFile(ofP, flags);
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
  if (prevContext == unknownOp)
    setThreadOpContext(prevContext);
  return err;
}
