// The one place the daemon gets a block of an open file: its descriptor
// found or attached to the file, locked, with its disk address fetched
// from the block map when not yet known (OpenFile.h).
#include <errno.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// The operation's own option bits, never the lock manager's.
constexpr int opOwnFlags = fsoFetchBlock | fsoRangeRo | fsoRangeXw | fsoFlushFlag;

const char *addrState(const fsDiskAddr &da)
{
  if (da.isDITTO())
    return "isDITTO";
  if (da.isNULL())
    return "isNULL";
  if (da.isBroken())
    return "isBroken";
  if (da.isOK())
    return "isOk";
  return "isUnknown";
}

// Drops the lookup's hold of a descriptor whose lock failed. A lock that
// answers that the daemon is going away (307) no longer holds the mutex:
// it is taken again, and when even that is refused the descriptor is left
// as it is, since the hold may only change under its mutex.
void dropAfterLockFailure(BufferDesc *bdP, Errno err)
{
  if (err == E_DAEMON_DEATH && bdP->mutex.kAcquire() != E_OK)
    return;
  bdP->cacheObjReleM();
}

}  // namespace

Errno OpenFile::acquireBuffer(int64_t blockNum, BufferDesc **bdPP, int *lmP, int flags)
{
  int want = *lmP;
  *bdPP = nullptr;
  *lmP = lm_nl;
  StripeGroup *sgOfP = sgP.get();
  GlobalFS *g = gblFS();
  int lkFlags = flags & ~(opOwnFlags | abNoDittoResolve | abLookupOpt40);
  ObjKey k = bufferDescKey(key, static_cast<uint16_t>(sgOfP->localSGId), blockNum);
  TRACE_X(TRACE_fs, 4, 0x4f464202, "OpenFile::acquireBuffer: inode %u block %lld mode %d flags 0x%X", getInodeNum(),
          static_cast<long long>(blockNum), want, flags);

  CacheObj *cP = nullptr;
  Errno err = g->BufferHTP->lookupAndHold(&cP, k, sgOfP, lkFlags & (static_cast<int>(LO_CREAT) | static_cast<int>(LK_NOWAIT)));
  if (err != E_OK)
    return err;
  auto *bdP = static_cast<BufferDesc *>(cP);
  int got = lm_nl;
  err = bdP->bufLk.lock_pelix_m(bdP, want, &got, lkFlags, 0);
  if (err != E_OK)
  {
    dropAfterLockFailure(bdP, err);
    return err;
  }

  bool gotDiskAddr = false;
  fsDiskAddr da;
  uint32_t resolve = (flags & abNoDittoResolve) ? 0 : 1;
  if (!bdP->addrValid)
  {
    // Off the active metanode, the block lock is not held during the
    // lookup unless this thread holds the file's flush flag.
    bool dropLock = inodeFlushHolder != LkObj::myWriterId() && !mnodeStatusIs(this, MN_ACTIVE);
    if (dropLock)
    {
      bdP->bufLk.unlock_pelix_m(bdP, got);
      got = lm_nl;
    }
    bdP->mutex.release();
    err = metadata.retrieveDataBlockDiskAddr(blockNum, &resolve, &da, nullptr, (flags & abLookupOpt40) ? 0x40 : 0);
    if (err != E_OK)
    {
      if (got != lm_nl)
        bdP->bufLk.unlock_pelix(bdP, got);
      bdP->mutex.acquire();
      bdP->cacheObjReleM();
      return err;
    }
    gotDiskAddr = true;
    bdP->mutex.acquire();
    if (dropLock)
    {
      err = bdP->bufLk.lock_pelix_m(bdP, want, &got, lkFlags, 0);
      if (err != E_OK)
      {
        dropAfterLockFailure(bdP, err);
        return err;
      }
    }
  }

  if (!bdP->isCached())
  {
    if (!(flags & LO_CREAT))
    {
      bdP->bufLk.unlock_pelix_m(bdP, got);
      bdP->cacheObjReleM();
      return KovaErrno(ENOENT);
    }
    LOGASSERT_TEXT(bdP->dataUpdate.firstUpdateLsn == 0 && !bdP->updatePending(), "!bufferDescP->dataUpdate.isDirty()");
    bdP->mutex.release();
    if (__atomic_add_fetch(&g->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST) > g->bufferDescLimit)
    {
      err = StealBufferDesc();
      if (err != E_OK)
      {
        __atomic_sub_fetch(&g->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
        bdP->mutex.acquire();
        bdP->bufLk.unlock_pelix_m(bdP, got);
        bdP->cacheObjReleM();
        return err;
      }
    }
    bdP->ofP = this;
    bdP->bufferdataBlockNum = blockNum;
    bdP->dataCopiedSnapId = static_cast<int32_t>(metadata.getDataCopiedSnapId());
    mutex.acquire();
    BufferDesc *oldHeadP = firstBufferP.get();
    bdP->prevBgOnOpenFileP = nullptr;
    bdP->nextBgOnOpenFileP = oldHeadP;
    if (oldHeadP != nullptr)
      oldHeadP->prevBgOnOpenFileP = bdP;
    firstBufferP = bdP;
    bufferListChangeCount++;
    // The lookup's hold stays with the attached descriptor.
    bdP->cached = 1;
    mutex.release();
  }
  else
  {
    LOGASSERT_TEXT(bdP->ofP.get() == this, "bufferDescP->ofP == this");
    LOGASSERT_TEXT(bdP->bufferdataBlockNum == blockNum, "bufferDescP->bufferdataBlockNum == dataBlockNum");
    bdP->cacheObjReleM();
  }

  bdP->accessTime = HiResTime::now();
  if (!bdP->addrValid && !da.isDITTO())
  {
    LOGASSERT_TEXT(gotDiskAddr, "gotDiskAddr");
    (void)bdP->setAddr(da);
    TRACE_X(TRACE_fs, 4, 0x4f464203,
            "OpenFile::acquireBuffer: setAddr da %s %d:%lld %s blockNum %lld nSubblocks %d copied %d\n",
            addrState(da), da.nValidDiskAddrs > 0 ? da.da[0].getDiskNum() : -1,
            static_cast<long long>(da.nValidDiskAddrs > 0 ? da.da[0].getSector() : 0),
            resolve ? "wasDITTO" : "wasALLOC", static_cast<long long>(blockNum), da.nSubblocks,
            bdP->dataCopiedSnapId);
  }
  *bdPP = bdP;
  *lmP = got;
  return E_OK;
}
