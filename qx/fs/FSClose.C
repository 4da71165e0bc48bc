// Closing a file system on this node in two halves: the first releases
// what may need messages, tokens or disk writes, the second checks that
// nothing is left in use and dismantles what the opens built.
#include <errno.h>

#include <algorithm>
#include <new>
#include <vector>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/AclSource.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/FSOpenCalls.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGLostDisks.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/Trace.h"

namespace {

// The files the file system opens itself, released in the second half:
// the ACL data file, the active quota files, the allocation summary files.
bool isOwnFile(StripeGroup *sgP, OpenFile *ofP)
{
  int32_t ino = static_cast<int32_t>(ofP->getInodeNum());
  if (ino == 4 || sgP->isAllocSumFile(ino))
    return true;
  const StripeGroupDesc &d = sgP->sgDesc;
  return ino == d.userQFInode || ino == d.groupQFInode || ino == d.filesetQFInode;
}

bool isActiveQuotaFile(StripeGroup *sgP, OpenFile *ofP)
{
  int32_t ino = static_cast<int32_t>(ofP->getInodeNum());
  const StripeGroupDesc &d = sgP->sgDesc;
  return ino == d.userQFInode || ino == d.groupQFInode || ino == d.filesetQFInode;
}

// An error of a close step: remembered, and the file system panics,
// dropping what was not written (said first when blocks lost with a
// disk are the cause).
void stepFailed(StripeGroup *sgP, Errno err, Errno *resultP)
{
  if (err == E_OK)
    return;
  *resultP = err;
  if (!sgP->isPanicked())
    sayChangesLostWithDisks(sgP, err, true);
  sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
}

// A file unlinked while the kernel held its node and last closed before
// the kernel let the node go: the close leaves the destruction to the
// node's release, which only clears the kernel's reference, so the file
// stays in use and the close of the file system would wait on it for
// ever.  True with its identity when the file is such a one.
bool leftOverUnlinked(OpenFile *ofP, FileUID *idP)
{
  ofP->mutex.acquire();
  const bool left = ofP->destroyOnLastClose != 0 && ofP->openInstCount == 0 && ofP->firstoiP.isNull() &&
                    ofP->vfsReference == 0 && !(ofP->cacheObjFlags & CO_IS_COMPACTED);
  idP->inodeNum = static_cast<int32_t>(ofP->getInodeNum());
  idP->gen = ofP->metadata.inode.generation.gen;
  idP->snapId = ofP->getSnapId();
  idP->filesetId = ofP->filesetId;
  ofP->mutex.release();
  return left;
}

// With no kernel node left, one instance opened and closed again destroys
// the file, as its last close would have.
void destroyLeftOver(StripeGroup *sgP, const FileUID &id)
{
  FSOperation op;
  if (op.CheckSGUse(sgP) != E_OK)
    return;
  OpenInstance *oiP = nullptr;
  Errno err = op.createOpenInstance(&oiP, sgP, id, 1, lm_ro, 0, oiAffectedFile, nullptr, 0x1000000, 0, 0);
  TRACE_X(TRACE_fs, 3, 0x46534301, "closeFS: unlinked inode %d left over, reopen rc %d", id.inodeNum, err);
  if (err != E_OK)
    return;
  op.relFileLock();
  op.fsOfP = nullptr;
  (void)oiP->deleteOpenInstance();
}

}  // namespace

// Closes and deletes each open instance of the file, then takes the file
// out of the cache for good.  The open the metanode keeps for SAN
// clients goes with the file's SAN state, which is cleared (not while a
// metanode command pins it: the instance then stays); every other
// instance is one an open made (no quota or data-shipping agent instances
// are made here), so there is no data shipping to stop.  An instance
// close's error goes to *resultP and panics the file system; the deletion
// goes on.  16 when an instance cannot be taken off the file (a pinned
// SAN state, or its file's mutex gone with the daemon), else
// RemoveOpenFile's answer.  The caller holds a cache hold on the file.
Errno removeWithInstances(StripeGroup *sgP, OpenFile *ofP, int closeFlags, uint32_t quick, Errno *resultP)
{
  ofP->mutex.acquire();
  while (OpenInstance *oiP = ofP->firstoiP.get())
  {
    ofP->mutex.release();
    bool withState = false;
    if (oiP->kind == OI_KIND_SAN_CLIENT)
    {
      withState = ofP->lockSanMNodeState() == E_OK;
      if (withState)
        ofP->doSanClearMNState();
      ofP->unlockSanMNodeState();
    }
    // One without its state (never left so) is closed as an open.
    if (!withState)
    {
      stepFailed(sgP, oiP->closeInst(closeFlags, quick), resultP);
      (void)oiP->deleteOpenInstance();
    }
    ofP->mutex.acquire();
    if (ofP->firstoiP.get() == oiP)
    {
      ofP->mutex.release();
      return E_BUSY;
    }
  }
  ofP->mutex.release();
  return RemoveOpenFile(ofP, RF_FINAL_CHANCE);
}

namespace {

Errno removeFile(StripeGroup *sgP, OpenFile *ofP, int closeFlags, uint32_t quick, Errno *resultP)
{
  if (closeFileRemoverP != nullptr)
    return closeFileRemoverP(sgP, ofP, closeFlags, quick, resultP);
  return removeWithInstances(sgP, ofP, closeFlags, quick, resultP);
}

void takeHold(OpenFile *ofP)
{
  ofP->mutex.acquire();
  ofP->cacheObjHoldM();
  ofP->mutex.release();
}

// The first file of the list the file system did not open itself, with a
// cache hold, or null.
OpenFile *nextRemovable(StripeGroup *sgP, FileSystem *fsP)
{
  fsP->fsMutex.acquire();
  OpenFile *ofP = fsP->openFileHeadP.get();
  while (ofP != nullptr && isOwnFile(sgP, ofP))
    ofP = ofP->fsNextP.get();
  if (ofP != nullptr)
    takeHold(ofP);
  fsP->fsMutex.release();
  return ofP;
}

// Whether the file is still on the file system's list (the caller holds
// a hold on it).
bool onList(FileSystem *fsP, const OpenFile *ofP)
{
  fsP->fsMutex.acquire();
  const OpenFile *p = fsP->openFileHeadP.get();
  while (p != nullptr && p != ofP)
    p = p->fsNextP.get();
  fsP->fsMutex.release();
  return p != nullptr;
}

// The hold's release gives the mutex back itself, and the last one may
// free the file.
void releaseHold(OpenFile *ofP)
{
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
}

// Runs op on every open map of the set, stopping at the first error.
Errno eachMap(SGAllocSet *setP, Errno (SGAllocMap::*op)())
{
  return setP->forEachPool(nullptr, fShared, true, [op](SGAllocMap *mapP) { return (mapP->*op)(); });
}

// The SAN client instances whose lease ran out go before the files do,
// as the clean-up thread would have taken them at its next pass; the
// expiry may give the mutex up itself.
void dropExpiredSanClients(StripeGroup *sgP)
{
  sanMdcConfig *cP = sgP->sanMdcConfigP.get();
  if (cP == nullptr)
    return;
  sgP->sanSGDataMutex.acquire();
  int released = 0;
  cP->sanCleanupExpired(&released);
  if (released == 0)
    sgP->sanSGDataMutex.release();
}

}  // namespace

Errno (*closeFileRemoverP)(StripeGroup *sgP, OpenFile *ofP, int closeFlags, uint32_t quick,
                           Errno *resultP) = nullptr;

Errno PVXCloseFSPrepare(StripeGroup *sgP)
{
  Errno result = E_OK;
  FileSystem *fsP = sgP->fsP.get();
  if (fsP != nullptr)
  {
    (void)fsOpenCalls.syncFS(sgP);
    dropExpiredSanClients(sgP);

    // First pass: the files of users.
    bool busy = false;
    std::vector<int32_t> destroyed;  // each tried once
    for (OpenFile *ofP; (ofP = nextRemovable(sgP, fsP)) != nullptr;)
    {
      FileUID id;
      if (leftOverUnlinked(ofP, &id) &&
          std::find(destroyed.begin(), destroyed.end(), id.inodeNum) == destroyed.end())
      {
        destroyed.push_back(id.inodeNum);
        releaseHold(ofP);
        destroyLeftOver(sgP, id);
        continue;
      }
      Errno err = removeFile(sgP, ofP, 3, 0, &result);
      // The last chance removes the file even when its flush failed (a
      // panicked file system answers 666 for every file): the pass goes
      // on while the failed file has left the list, instead of leaving
      // one file per round of the last use's retries.
      const bool stays = err != E_OK && onList(fsP, ofP);
      releaseHold(ofP);
      if (err == E_BUSY)
      {
        result = E_BUSY;
        busy = true;
        break;
      }
      if (stays)
        break;
    }

    if (!busy)
    {
      // Second pass: what is left written back.
      if (SharedHashTab *htP = SharedHashTab::tableOf(objClassFile); htP != nullptr)
        htP->removeAllCompacted(sgP, -1, 0, -1);
      fsP->fsMutex.acquire();
      for (OpenFile *ofP = fsP->openFileHeadP.get(); ofP != nullptr && !sgP->isPanicked();)
      {
        OpenFile *nextP = ofP->fsNextP.get();
        if (fsOpenCalls.fileHasUnflushed(ofP) && !(isActiveQuotaFile(sgP, ofP) && !sgP->quMgrP.isNull()))
        {
          fsP->fsMutex.release();
          Errno err = fsOpenCalls.flushFile(ofP);
          if (err != E_OK && err != 2)
            stepFailed(sgP, err, &result);
          fsP->fsMutex.acquire();
        }
        ofP = nextP;
      }
      fsP->fsMutex.release();
      if (!sgP->quClientP.isNull())
        stepFailed(sgP, quotaClientCalls.end != nullptr ? quotaClientCalls.end(sgP) : KovaErrno(ENOSYS), &result);
      if (!sgP->quMgrP.isNull())
        stepFailed(sgP, fsOpenCalls.endQuotaMgr(sgP), &result);
      SGAllocSet *setP = sgP->allocSetP.get();
      if (setP != nullptr)
      {
        stepFailed(sgP, setP->sync(530), &result);
        stepFailed(sgP, eachMap(setP, &SGAllocMap::flush), &result);
      }
      if (fsP->inodeMapP != nullptr)
        stepFailed(sgP, fsP->inodeMapP->flushIAlloc(), &result);
      if (setP != nullptr)
        stepFailed(sgP, eachMap(setP, &SGAllocMap::relinquishAll), &result);
      if (fsP->inodeMapP != nullptr)
        stepFailed(sgP, fsP->inodeMapP->relinquishAll(), &result);
      if (LogFile *lfP = sgP->logFileP.get(); lfP != nullptr)
      {
        int64_t lsn = lfP->getLastLsn();
        if (lsn != 0)
        {
          Errno err = lfP->force(lsn);
          stepFailed(sgP, err, &result);
        }
      }
    }
  }
  fsOpenCalls.inodeScanCleanupForSG(sgP);
  if (result == E_OK && sgP->isPanicked())
    result = E_PANIC;
  return result;
}

Errno PVXCloseFSFinish(StripeGroup *sgP)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
    return E_OK;
  // Nothing may be left in use.
  fsP->fsMutex.acquire();
  for (OpenFile *ofP = fsP->openFileHeadP.get(); ofP != nullptr; ofP = ofP->fsNextP.get())
    if (!isOwnFile(sgP, ofP) || (!sgP->isPanicked() && fsOpenCalls.fileHasUnflushed(ofP)))
    {
      fsP->fsMutex.release();
      return E_BUSY;
    }
  fsP->fsMutex.release();
  SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
  if ((htP != nullptr && htP->hasCompacted(sgP)) || fsOpenCalls.inodeScanCheckCleanupForSG(sgP))
    return E_BUSY;
  SGAllocSet *setP = sgP->allocSetP.get();
  if (!sgP->isPanicked() && (!sgP->quClientP.isNull() || !sgP->quMgrP.isNull() ||
                             (setP != nullptr && !setP->isClean()) ||
                             (fsP->inodeMapP != nullptr && !fsP->inodeMapP->isClean())))
    return E_BUSY;

  // Dismantle.  The files left are the file system's own; an error of
  // their instances' closes has panicked it already.
  while (OpenFile *ofP = fsP->openFileHeadP.get())
  {
    Errno closeErr = E_OK;
    takeHold(ofP);
    Errno err = removeFile(sgP, ofP, 3, 1, &closeErr);
    releaseHold(ofP);
    if (err != E_OK)
      return E_BUSY;
  }
  sgP->freeFileAllocPools();
  if (fsP->inodeMapP != nullptr && fsP->inodeMapP->serverP != nullptr)
    fsP->inodeMapP->serverP->deallocISSI();
  if (!sgP->allocManagerP.isNull())
    (void)stopAllocManager(sgP);
  if (FilesetHashTabP != nullptr)
  {
    Errno err = FilesetHashTabP->cleanup(sgP, -1, FSCLEAN_DESTROY);
    LOGASSERT_TEXT(err == E_OK, "no fileset object busy at close");
  }
  if (PagePoolP != nullptr)
    PagePoolP->updateMountList(fsP, 0, 0);
  if (sgP->useCount == 0)
  {
    // What the opens built, users before what they use.
    FilesetMetadata::closeFilesetMetadata(sgP);
    sgP->closeSnapshotFiles();
    __atomic_store_n(&sgP->statInodeMgr, 0, __ATOMIC_RELAXED);
    AllocMgrServer::deleteOfFileSystem(fsP);
    delete fsP->inodeMapP;
    fsP->inodeMapP = nullptr;
    delete fsP->inodeAllocFileP;
    fsP->inodeAllocFileP = nullptr;
    // The pools' map files lie in the inode file.
    fsP->blockAllocFileP = nullptr;
    sgP->allocSetP = nullptr;
    delete setP;
    delete fsP->inodeFileP;
    fsP->inodeFileP = nullptr;
    delete fsP->aclDataFileP;
    fsP->aclDataFileP = nullptr;
    FileSystem::deleteFileSystem(fsP);
    LOGASSERT_TEXT(sgP->fsP.isNull(), "fsP == NULL");
  }
  return E_OK;
}

Errno PVXCloseLog(StripeGroup *sgP, Errno closeErr)
{
  LogFile *lfP = sgP->logFileP.get();
  if (lfP == nullptr)
    return E_OK;
  // A wrap helper still finishing its pass may write the descriptor too.
  LWH.waitNotHelping(lfP);
  Errno err = E_OK;
  if (closeErr == E_OK && !sgP->isPanicked() && lfP->state == LogFile::lfOpenForAppend)
    err = lfP->markAvailable(LogFile::lfOpenForAppend);
  sgP->logFileP = nullptr;
  delete lfP;
  return err;
}

Errno PVXCloseFSForFsck(StripeGroup *sgP)
{
  for (;;)
  {
    Errno err = PVXCloseFSPrepare(sgP);
    if (err != E_OK)
      return err;
    SGTableMutex().acquire();
    err = PVXCloseFSFinish(sgP);
    SGTableMutex().release();
    if (err != E_BUSY)
      return err;
  }
}
