// Small services on one file's cached state beside its write-back: the
// space its uncommitted buffers hold, the last block cut to the file
// size, whether the file still holds changes the disk or the log's tail
// do not cover, its newest logged update, and its VFS access stamp.
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/Conflict.h"

namespace {

bool uncommitted(const BufferDesc *bdP)
{
  return bdP->bufLk.obj_status == LkObj::valid && bdP->addrValid && bdP->addrDirty;
}

int64_t spaceOf(const fsDiskAddr &a)
{
  return static_cast<int64_t>(a.nSubblocks) * a.nValidDiskAddrs;
}

}  // namespace

Errno OpenFile::FindAllocDiffs(int64_t *assignedP, int64_t *synchedP)
{
  *assignedP = 0;
  *synchedP = 0;
  mutex.acquire();
  BufferDesc *bdP = firstBufferP.get();
  while (bdP != nullptr)
  {
    BufferDesc *nextP = bdP->nextBgOnOpenFileP.get();
    if (!uncommitted(bdP))
    {
      bdP = nextP;
      continue;
    }
    bdP->mutex.acquire();
    bdP->cacheObjHoldM();
    const int32_t changes = bufferListChangeCount;
    bdP->mutex.release();
    mutex.release();

    bdP->mutex.acquire();
    int got = lm_nl;
    Errno err = bdP->bufLk.lock_pelix_m(bdP, lm_lx, &got, 0, 0);
    bdP->mutex.release();
    if (err != E_OK)
    {
      bdP->mutex.acquire();
      bdP->cacheObjReleM();
      return err;
    }
    if (uncommitted(bdP))
    {
      LOGASSERT_TEXT(!bdP->assigned.isNULL(), "!(bufferDescP->assigned.isNULL())");
      *assignedP += spaceOf(bdP->assigned);
      *synchedP += spaceOf(bdP->synched);
    }
    bdP->bufLk.unlock_pelix(bdP, got);
    bdP->mutex.acquire();
    bdP->cacheObjReleM();
    mutex.acquire();
    if (bufferListChangeCount != changes)
    {
      // The totals come from one walk over a list that did not change.
      *assignedP = 0;
      *synchedP = 0;
      bdP = firstBufferP.get();
    }
    else
      bdP = nextP;
  }
  mutex.release();
  return E_OK;
}

Errno OpenFile::shrinkLastBuffer(FSOperation *opP)
{
  FileMetadata &m = metadata;
  StripeGroup *sg = sgP.get();
  if (static_cast<int64_t>(m.getInodeCopiedSnapId()) < sg->getMaxSnapId())
  {
    LOGASSERT_TEXT(getSnapId() == 0, "getSnapId() == SNAPID_ROOT");
    Errno err = m.copyInodeToPrevSnapshot();
    if (err != E_OK)
      return err;
  }
  const int64_t size = m.getFileSize();
  const int64_t ldb = m.getLastDataBlock();
  if (ldb == -1)
    return E_OK;
  Errno err = opP->acquireBuffer(ldb, lm_lx, this, fsoFetchBlock | LO_CREAT);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(opP->bgP != nullptr, "opP->bgP != NULL");
  LOGASSERT_TEXT(opP->bgP->bufferdataBlockNum == ldb, "opP->bgP->bufferdataBlockNum == lastDataBlock");
  LOGASSERT_TEXT(m.getDataBytesPerFileBlock() != -1, "metadata.getDataBytesPerFileBlock() != -1");
  const int64_t dataLen = size - ldb * m.getDataBytesPerFileBlock();
  if (dataLen < 0 || dataLen > m.getDataBytesPerFileBlock())
  {
    // Size and last block disagree: the inode's fields are not to be
    // trusted, and nothing is cut.
    opP->releaseBuffer(0, lm_nl);
    return E_VALIDATE;
  }
  const int sub = sg->getSGDescP()->subblockSize;
  const int needed = sub > 0 ? static_cast<int>((dataLen + sub - 1) / sub) : 0;
  BufferDesc *bdP = opP->bgP;
  if (needed > 0 && needed < bdP->assigned.nSubblocks && bdP->makeBufferValid(opP, 0, -1, 0) == E_OK)
    (void)bdP->shrinkToFit();
  opP->releaseBuffer(0, lm_nl);
  return E_OK;
}

uint32_t OpenFile::get_vfsAccess()
{
  if (vfsAccess == 0)
  {
    HiResTime now;
    if (kxGetTimeOfDay(&now) == 0)
      vfsAccess = static_cast<uint32_t>(now.tv_sec);
  }
  return vfsAccess;
}

namespace {

// The inode's logged updates are not all done and reach at or beyond the
// tail of this node's log (no log: nothing has moved them out of it).
bool loggedUpdatesInLog(const FileMetadata &m)
{
  const UpdateLogger &u = m.inodeLogger;
  if (static_cast<int64_t>(u.lastUpdateLsn) <= static_cast<int64_t>(u.doneLsn))
    return false;
  const OpenFile *fP = m.ofP.get();
  LogFile *logP = fP != nullptr && fP->sgP.get() != nullptr ? fP->sgP.get()->logFileP.get() : nullptr;
  return logP == nullptr || static_cast<int64_t>(u.lastUpdateLsn) >= logP->getTail();
}

}  // namespace

int FileMetadata::fileDirtyMoreExact() const
{
  if (inodeDirtyCount != 0 || dirtyIndBufs != 0 || dirtyIndirectUpdates != 0 || dirtyDataBufs != 0 ||
      staleDataBufs != 0)
    return 1;
  if (loggedUpdatesPresent == 0)
    return 0;
  return loggedUpdatesInLog(*this) ? 1 : 0;
}

int FileMetadata::fileDirtyDetails(int *countersP) const
{
  if (staleDataBufs == 0 && dirtyDataBufs == 0 && dirtyIndBufs == 0 && inodeDirtyCount == 0 &&
      dirtyIndirectUpdates == 0 && loggedUpdatesPresent == 0)
    return 0;
  if (inodeDirtyCount != 0)
    countersP[0]++;
  if (loggedUpdatesPresent != 0 && loggedUpdatesInLog(*this))
    countersP[1]++;
  if (dirtyIndBufs != 0)
    countersP[2]++;
  if (dirtyIndirectUpdates != 0)
    countersP[3]++;
  if (dirtyDataBufs != 0)
    countersP[4]++;
  if (staleDataBufs != 0)
    countersP[5]++;
  return 1;
}

int64_t FileMetadata::getLastUpdateLsn()
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_ACTIVE), "ofP->mnodeStatusIs(ACTIVE_MN)");
  int64_t lsn = inodeLogger.lastUpdateLsn;
  if (inode.getIndirectionLevel() < 2)
    return lsn;
  fP->mutex.acquire();
  for (indBlockDesc *p = nextIndBlockP.get(); p != indBlockListP(); p = p->nextIndBlockP.get())
  {
    const int64_t l = p->indLogger.getUpdateLsnSafe();
    if (l > lsn)
      lsn = l;
  }
  fP->mutex.release();
  return lsn;
}
