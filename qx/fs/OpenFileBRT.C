// The open file's byte-range token: taken for a range, given back in
// answer to another node's conflicting request, or given back of the
// node's own accord.  What a token covers is the node's right to cache
// and change the file's data there, so giving it back first makes the
// range's dirty data durable: written back, and for a give-back to nl
// the log forced through every logged change of the range, since the
// next holder reads the disks.
#include <stdint.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/log/LogFile.h"
#include "qx/log/UpdateLogger.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"

namespace {

const int64_t lastBlockNumber = INT64_MAX;
const int dirNegativeLookups = 0x20000;  // the module's invalidation of a directory's cached misses

// The largest logged change of the file's data blocks [first, last] that
// may not be on disk yet: the stolen buffers' maximum and each cached
// buffer's done LSN.
int64_t maxDoneLsnOf(OpenFile *ofP, int64_t first, int64_t last)
{
  int64_t lsn = static_cast<int64_t>(ofP->metadata.maxStolenDoneLsn);
  ofP->mutex.acquire();
  UpdateLogger::classMutex.acquire();
  for (BufferDesc *bdP = ofP->firstBufferP.get(); bdP != nullptr; bdP = bdP->nextBgOnOpenFileP.get())
  {
    int64_t b = bdP->bufferdataBlockNum;
    int64_t done = bdP->dataUpdate.doneLsn;
    if (b >= first && b <= last && done > lsn)
      lsn = done;
  }
  UpdateLogger::classMutex.release();
  ofP->mutex.release();
  return lsn;
}

Errno forceLogTo(StripeGroup *sgP, int64_t lsn)
{
  LogFile *logP = sgP->logFileP.get();
  if (logP == nullptr)
    return E_OK;
  return logP->force(lsn);
}

}  // namespace

// The counters change by atomic steps on threads that hold other locks
// than the file's mutex: each is read whole.
bool FileMetadata::okToDowngradeBRT() const
{
  return __atomic_load_n(&dirtyIndBufs, __ATOMIC_SEQ_CST) == 0 &&
         __atomic_load_n(&dirtyIndirectUpdates, __ATOMIC_SEQ_CST) == 0 &&
         __atomic_load_n(&dirtyDataBufs, __ATOMIC_SEQ_CST) == 0 &&
         __atomic_load_n(&staleDataBufs, __ATOMIC_SEQ_CST) == 0;
}

bool FileMetadata::okToRelinquishBRT()
{
  const OpenFile *fileP = getOfP();
  if (fileP == nullptr || fileP->firstBufferP.get() != nullptr)
    return false;
  if (indBlockListEmpty())
    return true;
  return mnodeStatusIs(fileP, MN_ACTIVE | MN_BECOMING) && __atomic_load_n(&dirtyIndBufs, __ATOMIC_SEQ_CST) == 0;
}

Errno OpenFile::acquireBRT(ByteRange desired, ByteRange required, int mode)
{
  LOGASSERT_TEXT(brl.getGranul() != -1, "granul != -1");
  LOGASSERT_TEXT(brl.aligned(desired), "brl.aligned(desired)");
  LOGASSERT_TEXT(brl.aligned(required), "brl.aligned(required)");
  ByteRange granted = required;
  Errno err = brl.AcquireBRToken(required, desired, &granted, mode, 0, nullptr);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(brl.aligned(granted), "brl.aligned(granted)");
  // Off the metanode the block addresses of the granted range come from
  // the metanode, so that reads and writes in it find them cached.  A
  // range past the file's blocks has nothing to fetch.
  if (mode == BRLock::nl || mnodeStatusIs(this, MN_ACTIVE))
    return E_OK;
  err = metadata.GetSomeDataBlockDiskAddrs(granted);
  return err == E_RANGE ? E_OK : err;
}

Errno OpenFile::relinquishBRT(ByteRange range, int mode, RevokeReq *revokeP, int flags, ByteRange *desrangeP)
{
  ByteRange give = range;
  int newMode = BRLock::nl;
  Errno err = E_OK;
  const bool isCached = cached != 0;
  if (isCached)
  {
    const bool inodeValid = inodeLk.obj_status == LkObj::valid;
    if (inodeValid)
    {
      LOGASSERT_TEXT(metadata.isInodeValid(), "ofIsInodeValid()");
      LOGASSERT_TEXT(!metadata.isInodeValid() || metadata.getInodeStatus() == 0 || brl.aligned(range),
                     "!isInodeValid() || metadata.getInodeStatus() == 0 || brl.aligned(range)");
    }
    int flushFlags;
    if (mode == BRLock::ro)
    {
      newMode = BRLock::ro;
      flushFlags = FLUSH_KEEP_CACHED | FLUSH_SKIP_INODE;
    }
    else if (mode == BRLock::xw)
    {
      newMode = BRLock::nl;
      flushFlags = FLUSH_DISCARD | FLUSH_SKIP_INODE;
    }
    else
    {
      // A revoke asks for ro or xw; anything else is refused, the token
      // kept.
      if (revokeP != nullptr)
        tokenClient().replyRevoke(revokeP, E_INVAL);
      return E_INVAL;
    }
    err = metadata.flushFile(flushFlags, range, nullptr, nullptr, desrangeP);
    if (err == E_OK && desrangeP != nullptr)
    {
      LOGASSERT_TEXT(desrangeP->start <= range.start, "desrangeP->start <= range.start");
      LOGASSERT_TEXT(desrangeP->end >= range.end, "desrangeP->end >= range.end");
      give = *desrangeP;
    }
    if (err == E_OK && newMode == BRLock::nl)
    {
      int64_t b = metadata.getDataBytesPerFileBlock();
      int64_t first = 0, last = lastBlockNumber;
      if (b > 0)
      {
        first = static_cast<int64_t>(give.start / static_cast<uint64_t>(b));
        if (give.end != BR_INF)
          last = static_cast<int64_t>(give.end / static_cast<uint64_t>(b));
      }
      int64_t lsn = maxDoneLsnOf(this, first, last);
      if (lsn != 0)
        err = forceLogTo(sgP.get(), lsn);
    }
    if (err != E_OK)
    {
      // Dirty data of the range could not be made durable: it must not
      // lose its token.
      LOGASSERT_TEXT(err != E_OK, "err != E_OK");
      sgP.get()->SGPanic(__FILE__, __LINE__, err, 0, 0);
      if (revokeP != nullptr)
        tokenClient().replyRevoke(revokeP, E_PANIC);
      return err;
    }
    if (inodeValid && (metadata.getMode() & 0xF000) == 0x4000)
    {
      // Another node may create names here once the token is gone.
      FileUID id;
      id.inodeNum = static_cast<int32_t>(getInodeNum());
      id.gen = metadata.inode.generation.gen;
      id.snapId = getSnapId();
      id.filesetId = filesetId;
      (void)kxInvalidateOSNode(sgKernelForm(sgP.get()), &id, dirNegativeLookups);
    }
  }
  int tokenFlags = (flags & static_cast<int>(CTM_A_RELEASE)) ? flags : flags | static_cast<int>(CTM_A_RELINQUISH);
  ByteRange out = give;
  (void)brl.AcquireBRToken(give, give, &out, newMode, tokenFlags, revokeP);
  if (newMode == BRLock::nl && mutex.kAcquire() == E_OK)
  {
    brl.nXLocksOrRelinquishes++;
    mutex.release();
  }
  if (isCached && AcquireFlushFlag(0, 0) == E_OK)
  {
    // Without any byte-range token a node that is not the metanode can no
    // longer trust its copies of the file's block map.
    if (mnodeStatusIs(this, MN_NOT) && brLk.crtGetTreeState() == TREE_NO_BR)
      metadata.discardIndirects(0, lastBlockNumber, 0);
    ReleaseFlushFlag(0);
  }
  return E_OK;
}

Errno OpenFile::releaseBRT(ByteRange range, int flags)
{
  BRLock *lockP = nullptr;
  Errno err = brl.brLock(range, BRLock::xw, &lockP, flags | BRF_RELEASE_LOCK, 0, nullptr);
  if (err != E_OK)
    return err;
  err = relinquishBRT(range, BRLock::xw, nullptr, static_cast<int>(CTM_A_RELEASE), nullptr);
  brl.brUnlock(range, BRLock::xw, lockP);
  return err;
}

namespace {

// The module's write-back and removal of the range's mapped pages, under
// the node's flush lock (option 3): the kernel writes the dirty pages
// back, then drops them, so that this node's next use of the range reads
// it again under a token of its own.  A revoke's flush says that the
// token leaves (flag 0x100): a dirty page the kernel writes back only
// after the token went holds bytes from before it, and must not land.
const uint32_t kMmapFlushRemove = 3;
const uint32_t kMmapFlushTokenLeaves = 0x100;

Errno flushMappedPagesOf(CacheObj *cP, ByteRange range, bool tokenLeaves)
{
  uint32_t rec[MmapFlushRecordWords];
  buildMmapFlushRecord(static_cast<OpenFile *>(cP), range, rec);
  rec[MmapFlushRecordWords - 1] = kMmapFlushRemove | (tokenLeaves ? kMmapFlushTokenLeaves : 0);
  // The range goes whatever the module answers: a failed revoke would
  // panic the file system.  A dirty page the kernel still holds after a
  // flush that did not say the token leaves is written later through the
  // write path, under a token of its own; after a revoke's it is refused.
  const int rc = kxMmapFlush(rec);
  if (rc != 0)
    TRACE_X(TRACE_fs, 1, 0x4d4d4631, "flushMappedPages: inode %u range 0x%llX-0x%llX answered %d\n",
            static_cast<OpenFile *>(cP)->getInodeNum(), static_cast<unsigned long long>(range.start),
            static_cast<unsigned long long>(range.end), rc);
  return E_OK;
}

}  // namespace

void installOpenFileBRT()
{
  openFileBRT.brlOf = [](CacheObj *cP) -> BRL * { return &static_cast<OpenFile *>(cP)->brl; };
  openFileBRT.mnodeLkOf = [](CacheObj *cP) -> LkObj * { return &static_cast<OpenFile *>(cP)->mnodeLk; };
  openFileBRT.dataBytesPerFileBlock = [](CacheObj *cP) -> int64_t {
    auto *ofP = static_cast<OpenFile *>(cP);
    return ofP->inodeLk.obj_status == LkObj::valid ? ofP->metadata.getDataBytesPerFileBlock() : int64_t{-1};
  };
  openFileBRT.acquireBRT = [](CacheObj *cP, ByteRange required, ByteRange desired, int mode) {
    return static_cast<OpenFile *>(cP)->acquireBRT(desired, required, mode);
  };
  openFileBRT.releaseBRT = [](CacheObj *cP, ByteRange range, int flag) {
    return static_cast<OpenFile *>(cP)->releaseBRT(range, flag);
  };
  openFileBRT.relinquishBRT = [](CacheObj *cP, ByteRange required, int mode, RevokeReq *revokeP, int flags,
                                 const ByteRange *grantedP) {
    ByteRange wider = grantedP != nullptr ? *grantedP : required;
    return static_cast<OpenFile *>(cP)->relinquishBRT(required, mode, revokeP, flags,
                                                      grantedP != nullptr ? &wider : nullptr);
  };
  openFileBRT.pagesMayBeMapped = [](CacheObj *cP) { return fileMayBeMappedHere(static_cast<OpenFile *>(cP)); };
  openFileBRT.flushMappedPages = flushMappedPagesOf;
}
