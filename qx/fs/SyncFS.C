// File system sync: the passes of one sync of one file system, the cycle
// over every file system and the kernel's sync request.
#include "qx/fs/SyncFS.h"

#include <algorithm>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/InodeScanInstance.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/InodeLkObj.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/SyncCalls.h"
#include "qx/fs/UnflushedWrites.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/Conflict.h"

TriggerPoint disableSyncTrigger("disableSync", "Make subsequent sync's do nothing");

Errno (*syncFileFlushP)(OpenFile *ofP, int options, int *writtenP, int *skippedP) = nullptr;
Errno (*syncIdleRevokeP)(CacheObj *, LkObj *, RevokeParms *, int *, uint8_t *) = nullptr;

namespace {

TriggerPoint afterFlushDeallocQTrigger("syncFSAfterFlushDeallocQ", "Kill daemon after flushDeallocQueue in sync");
TriggerPoint beforeForceTrigger("syncFSBeforeforce", "Kill daemon before force in syncFS routine");
TriggerPoint afterForceTrigger("syncFSAfterforce", "Kill daemon after force in syncFS routine");

const int WaitSyncTicket = 8253;
// Why an idle file of another cluster's file system leaves the cache.
const int IdleForeignFileReason = 36;
const ThreadName ExpandInodeFilesThreadName = 110;  // "Expand Inode files worker"
// An inode lock taken under the token the node already holds.
const int SyncLockFlags = LK_NO_TOKEN_CHANGE | LK_NO_LX;
// The descriptor of a log not written for this long wraps without a
// target.
const uint32_t SyncTimeoutSeconds = 120;

int loadInt(const int32_t *p)
{
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
void storeInt(int32_t *p, int v)
{
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
void addInt(int32_t *p)
{
  __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

// The first non-zero error of a sync.
void note(Errno *rP, Errno err)
{
  if (*rP == E_OK && err != E_OK)
    *rP = err;
}

void killAt(TriggerPoint &t, int line)
{
  if (t.goesOff())
    t.abort(__FILE__, line);
}

bool isQuotaFile(StripeGroup *sgP, OpenFile *ofP)
{
  int inode = static_cast<int>(ofP->getInodeNum());
  SGSnapId snap = ofP->getSnapId();
  if (snap == 0)
  {
    const StripeGroupDesc &d = sgP->sgDesc;
    return inode == d.userQFInode || inode == d.groupQFInode || inode == d.filesetQFInode;
  }
  return sgP->isSnapQuotaFile(inode, snap);
}

void dropHold(OpenFile *ofP)
{
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
}

// The file's inode lock in ro under the node's token; the mode obtained.
Errno lockInode(OpenFile *ofP, int *gotP)
{
  *gotP = lm_nl;
  ofP->mutex.acquire();
  Errno err = ofP->lkObjP(objTypeInode)->lock_pelix_m(ofP, lm_ro, gotP, SyncLockFlags, 0);
  // A daemon going away (307) leaves the file's mutex no longer held.
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  return err;
}

void unlockInode(OpenFile *ofP, int got)
{
  ofP->lkObjP(objTypeInode)->unlock_pelix(ofP, got);
}

Errno flushWholeFile(OpenFile *ofP, int options, int *writtenP, int *skippedP)
{
  if (syncFileFlushP != nullptr)
    return syncFileFlushP(ofP, options, writtenP, skippedP);
  return ofP->metadata.flushFile(options, WholeFileRange, writtenP, skippedP, nullptr);
}

// Whether the inode pass must handle the file: the full test, or without
// the metanode-sync parts (narrow).
bool inodePassDirty(OpenFile *ofP, bool narrow)
{
  const FileMetadata &m = ofP->metadata;
  if (__atomic_load_n(&m.inodeDirtyCount, __ATOMIC_SEQ_CST) != 0 || m.dirtyIndBufs != 0 ||
      m.dirtyIndirectUpdates != 0 || m.dirtyDataBufs != 0 || m.staleDataBufs != 0 || m.loggedUpdatesPresent != 0)
    return true;
  if (narrow)
    return false;
  return m.inodeUpdateVersion >= m.flushVersion || m.fragmentChanged != 0 || m.indirectUpdateChainP != 0;
}

// With SYNC_FLUSH_MAPPED: a file mapped for writing whose cached pages
// are to be dropped has its mapped pages written back first.
Errno flushMappedFile(OpenFile *ofP)
{
  if (!ofP->invalidateCachedPages || ofP->mappedRW == 0)
    return E_OK;
  ofP->invalidateCachedPages = 0;
  return ofP->brl.flushMappedPages(WholeFileRange);
}

// Pass 1: the data of every file with dirty or stale data buffers.  False
// when the file system panicked.
bool dataPass(GlobalFS *g, StripeGroup *sgP, FileListIterator &it, int flags, int *writtenP, int *skippedP,
              Errno *rP)
{
  while (OpenFile *ofP = it.getNextAndHold())
  {
    addInt(&g->syncFilesChecked);
    int iter = loadInt(&g->syncIteration);
    const FileMetadata &m = ofP->metadata;
    if (isQuotaFile(sgP, ofP) || ofP->syncIterLastData >= iter || (m.dirtyDataBufs == 0 && m.staleDataBufs == 0) ||
        ((flags & SYNC_SKIP_NEW_FILES) && ofP->syncIterInit >= iter))
    {
      dropHold(ofP);
      continue;
    }
    int got;
    Errno err = lockInode(ofP, &got);
    if (err != E_OK)
      note(rP, err);
    else
    {
      addInt(&g->syncFilesFlushed);
      ofP->syncIterLastData = loadInt(&g->syncIteration);
      if (flags & SYNC_FLUSH_MAPPED)
        note(rP, flushMappedFile(ofP));
      note(rP, flushWholeFile(ofP, FLUSH_DATA_ONLY | FLUSH_NO_MNODE_SYNC | FLUSH_FREE_SURPLUS | (flags & FLUSH_SYNC_PASS),
                              writtenP, skippedP));
      unlockInode(ofP, got);
    }
    dropHold(ofP);
    if (sgP->isPanicked())
      return false;
  }
  return true;
}

// The clean file idle on its metanode gives up its inode token, as
// though this node itself had asked for ro; a file whose lx lock is busy
// keeps it for a later sync, one whose revoke fails starts its idle
// clock again.  The revoke gives the metanode role up with the token, so
// a read inode needs the role's lock object valid: on a file system of
// one node every file counts as this node's, also one whose metanode
// token was never taken (a directory only looked up), and such a file
// keeps its token.  Both are read again under the lock, the caller's
// look having been without the mutex.
void releaseIdleToken(StripeGroup *sgP, OpenFile *ofP)
{
  LkObj *loP = ofP->lkObjP(objTypeInode);
  ofP->mutex.acquire();
  int got = lm_nl;
  Errno lockErr = loP->lock_pelix_m(ofP, lm_lx, &got, LK_NOWAIT, 0);
  // At daemon death the lock call comes back without the mutex.
  if (lockErr == E_DAEMON_DEATH)
    ofP->mutex.acquire();
  if (lockErr == E_OK &&
      (!mnodeStatusIs(ofP, MN_ACTIVE) ||
       (ofP->mnodeLk.get_obj_status() != LkObj::valid && loP->get_obj_status() == LkObj::valid)))
  {
    loP->unlock_pelix_m(ofP, got);
    lockErr = E_BUSY;
  }
  if (lockErr == E_OK)
  {
    RevokeParms parms = {sgP->myAddr, sgP->myAddr, lm_ro, 0};
    int newMode = lm_nl;
    uint8_t release = 0;
    RevokeCallback revoke = InodeLkObj::token_revoke;
    if (syncIdleRevokeP != nullptr)
      revoke = syncIdleRevokeP;
    if (revoke(ofP, loP, &parms, &newMode, &release) == E_OK)
    {
      loP->setTokenModes(newMode);
      (void)loP->token.ctReleaseTokens(ofP, release, 1);
    }
    else
      ofP->vfsAccess = 0;
    loP->unlock_pelix_m(ofP, got);
  }
  ofP->mutex.release();
}

// Pass 2's handling of every file it walks, dirty or not: the token of a
// clean file idle on its metanode given up; an idle clean file of another
// cluster's file system, with no open instance, out of the cache.
void idleFile(GlobalFS *g, StripeGroup *sgP, OpenFile *ofP, bool foreign)
{
  uint32_t now = HiResTime::now().tv_sec;
  if (inodePassDirty(ofP, false))
    return;
  if (mnodeStatusIs(ofP, MN_ACTIVE) &&
      ofP->get_vfsAccess() < now - static_cast<uint32_t>(g->metanodeFileAgeLimit))
    releaseIdleToken(sgP, ofP);
  if (foreign && ofP->firstoiP.isNull() && ofP->get_vfsAccess() < now - static_cast<uint32_t>(g->fileAgeLimit) &&
      ofP->invalidateVFSReference(0) == E_OK)
  {
    Errno err = syncCalls.removeOpenFile(ofP, IdleForeignFileReason);
    TRACE_X(TRACE_fs, 3, 0x32105106, "sync: idle file %u of %s leaves the cache: %d\n", ofP->getInodeNum(),
            sgP->getName(), err);
  }
}

// Pass 2: the inodes (and with them the indirect blocks) of every file
// that has something to write.  False when the file system panicked.
bool inodePass(GlobalFS *g, StripeGroup *sgP, FileListIterator &it, int flags, int *writtenP, int *skippedP,
               Errno *rP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  bool foreign = ccP != nullptr && ccP->clusterIdx != 0;
  while (OpenFile *ofP = it.getNextAndHold())
  {
    addInt(&g->syncFilesChecked);
    int iter = loadInt(&g->syncIteration);
    if (isQuotaFile(sgP, ofP) || ofP->syncIterLastFile >= iter)
    {
      dropHold(ofP);
      continue;
    }
    if (inodePassDirty(ofP, (flags & FLUSH_NO_MNODE_SYNC) != 0) &&
        !((flags & SYNC_SKIP_NEW_FILES) && ofP->syncIterInit >= iter))
    {
      addInt(&g->syncFilesFlushed);
      int got;
      Errno err = lockInode(ofP, &got);
      if (err != E_OK)
        note(rP, err);
      else
      {
        ofP->syncIterLastFile = loadInt(&g->syncIteration);
        FileMetadata &m = ofP->metadata;
        if (ofP->lkObjP(objTypeInode)->get_obj_status() == LkObj::valid && m.isAtimeDirty())
        {
          // Without its copy the record is still the snapshot's: the
          // access time waits rather than reach the snapshot.
          Errno copied = E_OK;
          if (static_cast<int64_t>(m.getInodeCopiedSnapId()) < sgP->sgDesc.maxSGSnapId)
          {
            copied = m.copyInodeForAccessTime();
            note(rP, copied);
          }
          if (copied == E_OK)
            m.setInodeDirtyAndVerify(1);
        }
        note(rP, flushWholeFile(ofP, flags, writtenP, skippedP));
        unlockInode(ofP, got);
      }
      if (sgP->isPanicked())
      {
        dropHold(ofP);
        return false;
      }
    }
    idleFile(g, sgP, ofP, foreign);
    dropHold(ofP);
  }
  return true;
}

// Pass 6: the quota manager's sync, as a manager operation of level 5.
void quotaMgrPass(StripeGroup *sgP, Errno *rP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (sgP->quMgrP.isNull() || mgrP == nullptr)
    return;
  (void)mgrP->acquireMgrMutex();
  Errno err = mgrP->sgm_op_start(5, 0);
  mgrP->releaseMgrMutex();
  if (err != E_OK)
    return;
  if (!mgrP->quotacheckRunning)
    note(rP, sgMgrLayerCalls.syncQuotaMgr(sgP, 0));
  (void)mgrP->acquireMgrMutex();
  mgrP->sgm_op_end(5, 0);
  mgrP->releaseMgrMutex();
}

// Passes 7 and 8: the log forced through its last record, then its tail
// moved as far as the previous sync's force allows.
void logPasses(FileSystem *fsP, LogFile *lfP, Errno *rP)
{
  killAt(beforeForceTrigger, __LINE__);
  int64_t last = lfP->getLastLsn();
  if (last != 0)
    note(rP, lfP->force(last));
  killAt(afterForceTrigger, __LINE__);

  lfP->mutex.acquire();
  HiResTime lastUpdate(lfP->descriptor.lastUpdateTime.seconds.get(), lfP->descriptor.lastUpdateTime.nanoseconds.get());
  lfP->mutex.release();
  switch (syncTailMove(lastUpdate, HiResTime::now(), fsP->lastSyncLSN, lfP->getTail(), lfP->getLogSize()))
  {
    case SyncTailTimeout:
      note(rP, lfP->advanceLogTail(0));
      break;
    case SyncTailToLastSync:
      note(rP, lfP->advanceLogTail(static_cast<int64_t>(fsP->lastSyncLSN)));
      break;
    case SyncTailStays:
      break;
  }
  fsP->lastSyncLSN = static_cast<uint64_t>(last);
}

Errno syncPasses(GlobalFS *g, StripeGroup *sgP, FileSystem *fsP, int flags, int *writtenP, int *skippedP)
{
  Errno r = E_OK;
  const uint64_t flushFailures = DiskSched::flushFailuresOf(sgP);
  addInt(&g->syncIteration);
  storeInt(&g->syncPass, 1);
  storeInt(&g->syncFilesChecked, 0);
  storeInt(&g->syncFilesFlushed, 0);
  // Both walks cover the files cached when the sync began.
  FileListIterator dataIt(fsP);
  FileListIterator inodeIt(fsP);
  if (!dataPass(g, sgP, dataIt, flags, writtenP, skippedP, &r))
    return E_PANIC;

  storeInt(&g->syncPass, 2);
  storeInt(&g->syncFilesChecked, 0);
  storeInt(&g->syncFilesFlushed, 0);
  if (!inodePass(g, sgP, inodeIt, flags, writtenP, skippedP, &r))
    return E_PANIC;

  storeInt(&g->syncPass, 3);
  if (SGAllocSet *setP = sgP->allocSetP.get())
    note(&r, setP->sync((flags & (FLUSH_SYNC_PASS | SYNC_SKIP_NEW_FILES)) ? 0x1212 : 0x212));
  killAt(afterFlushDeallocQTrigger, __LINE__);

  storeInt(&g->syncPass, 4);
  note(&r, syncAllocManager(sgP));

  storeInt(&g->syncPass, 5);
  if (QuotaClient *qcP = sgP->quClientP.get())
    if (!qcP->isClean())
      note(&r, qcP->SyncQuotaClt());

  storeInt(&g->syncPass, 6);
  quotaMgrPass(sgP, &r);

  if (LogFile *lfP = sgP->logFileP.get())
  {
    storeInt(&g->syncPass, 7);
    logPasses(fsP, lfP, &r);
  }
  // Data the passes wrote in place, which no flush point followed, is
  // durable before the sync returns.
  note(&r, DiskSched::syncFlushes(sgP, flushFailures));
  // Files whose writes a failed flush lost where no disk went down.
  UnflushedWrites::findLosses(sgP);

  storeInt(&g->syncPass, 9);
  syncCalls.cleanAndRebalanceUidRemapCache();

  storeInt(&g->syncPass, 10);
  if (!g->FilesetHTP.isNull())
    (void)releaseStaleFilesetObjects(static_cast<FilesetHashTab *>(g->FilesetHTP.get()));
  return r;
}

}  // namespace

SyncTailMove syncTailMove(HiResTime lastUpdate, HiResTime now, uint64_t lastSyncLSN, int64_t tail, int64_t logSize)
{
  if (now > lastUpdate + HiResTime(SyncTimeoutSeconds, 0))
    return SyncTailTimeout;
  int64_t d = static_cast<int64_t>(lastSyncLSN) - tail;
  if (d > 0xFFFFF || d >= logSize / 2)
    return SyncTailToLastSync;
  return SyncTailStays;
}

Errno syncFS(StripeGroup *sgP, int flags, int *writtenP, int *skippedP)
{
  FileSystem *fsP = sgP->fsP.get();
  LOGASSERT_TEXT(fsP != nullptr, "fsP != NULL");
  GlobalFS *g = gblFS();

  fsP->fsMutex.acquire();
  int ticket = fsP->syncAvailTicket++;
  while (ticket != fsP->syncNextTicket)
    (void)fsP->syncWaitCond.wait(WaitSyncTicket, "Waiting for sync to finish");
  fsP->fsMutex.release();

  Errno r = syncPasses(g, sgP, fsP, flags, writtenP, skippedP);
  TRACE_X(TRACE_fs, 3, 0x32105101, "syncFS %s flags 0x%X: %d\n", sgP->getName(), flags, r);
  storeInt(&g->syncPass, 0);

  // Handed on whatever the result, so that waiting syncs run.
  fsP->fsMutex.acquire();
  fsP->syncNextTicket++;
  fsP->syncWaitCond.broadcast(E_OK);
  fsP->fsMutex.release();
  return r;
}

Errno syncFSWait(StripeGroup *sgP, int flags)
{
  if (sgP == nullptr || sgServices.isRestrictedMount(sgP) || !sgP->sgOpen || sgP->fsP.isNull())
    return E_OK;
  if (!sgP->mountedHere)
  {
    sgP->openCloseLock.acquireExclusive();
    bool rw = sgP->isMountableRW();
    sgP->openCloseLock.releaseExclusive();
    if (!rw)
      return E_OK;
  }
  sgP->BeginUse();
  Errno err = syncFS(sgP, flags, nullptr, nullptr);
  // A sync asked of this one file system also fails when writes of it
  // that a failed flush lost are found, once (the periodic syncs, which
  // nobody hears, leave them for the next one).
  if (UnflushedWrites::takeFileSystemLosses(sgP) && err == E_OK)
    err = E_IO;
  sgP->EndUse();
  return err;
}

void UpdateSmoothedSyncInterval(HiResTime now)
{
  GlobalFS *g = gblFS();
  double e = g->lastSyncRequestTime < now ? static_cast<double>(now - g->lastSyncRequestTime) : 2.0;
  g->smoothedSyncInterval = 0.75 * g->smoothedSyncInterval + 0.25 * std::min(std::max(e, 1.0), 600.0);
  g->lastSyncRequestTime = now;
  g->nextSyncTime = now + HiResTime(g->smoothedSyncInterval);
}

namespace {

// Whether the cycle syncs the stripe group (its disks counted when it is
// mounted here).
bool cycleSyncs(StripeGroup *sgP, int *disksP)
{
  if (sgP->useCount == 1 || !sgP->formatted || !sgP->sgOpen || sgP->cleanupInProgress || sgP->beingRenamed ||
      sgP->isPanicked() || sgP->fsP.isNull())
    return false;
  bool restricted = sgServices.isRestrictedMount(sgP);
  if (sgP->mountedHere && !restricted)
    *disksP += sgP->numOfAvailableDisksInUse();
  if (sgP->mountedHere)
    return !restricted;
  sgP->openCloseLock.acquireExclusive();
  bool rw = sgP->isMountableRW();
  sgP->openCloseLock.releaseExclusive();
  return rw;
}

// On the file system's manager, after its sync: the inode limit checked
// and the inode file grown by a thread of its own, which gets a use of
// the stripe group.
void startInodeFileExpand(StripeGroup *sgP)
{
  if (SGInodeMap *mapP = sgP->fsP->inodeMapP)
    mapP->checkInodeLimit();
  sgP->BeginUse();
  if (newThread(ExpandInodeFilesThreadName, ExpandInodeFilesThread, sgP, ThPoolNonCritical) != nullptr)
    sgP->xferUseCount(ExpandInodeFilesThreadName);
  else
    sgP->EndUse();
}

}  // namespace

void ExpandInodeFilesThread(void *parm)
{
  auto *sgP = static_cast<StripeGroup *>(parm);
  if (!sgP->fsP.isNull())
    if (SGInodeMap *mapP = sgP->fsP->inodeMapP)
    {
      Errno err = mapP->Expand(0, 0, -1, 0);
      TRACE_X(TRACE_fs, 3, 0x32105105, "ExpandInodeFilesThread %s: %d\n", sgP->getName(), err);
    }
  sgP->EndUse();
}

Errno SyncAllFileSystems(HiResTime, unsigned full)
{
  GlobalFS *g = gblFS();
  g->syncInProgress = 1;
  g->globalMutex.release();
  InodeScanInstance::RecycleStaleInstances();
  InodePrefetchInstance::RecyclePausedInstances();
  int flags = full ? 0 : SYNC_LIGHT_FLAGS;

  Errno r = E_OK;
  int disks = 0;
  DiskUID *ids = nullptr;
  int n = 0;
  if (StripeGroupCfg::takeSGIDSnapshot(nullptr, &ids, &n) != E_OK)
    n = 0;
  for (int i = 0; i < n; i++)
  {
    StripeGroup *sgP = nullptr;
    if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &ids[i], 0, 0, -1) != E_OK || sgP == nullptr)
      continue;
    if (cycleSyncs(sgP, &disks))
    {
      int written = 0, skipped = 0;
      Errno err = syncFS(sgP, flags, &written, &skipped);
      if (err != E_OK)
        r = err;
      if (sgP->managedHere())
        startInodeFileExpand(sgP);
    }
    sgP->EndUse();
  }
  delete[] ids;
  storeInt(&g->nAvailableDisksInUse, disks);

  g->globalMutex.acquire();
  g->syncNum++;
  g->nBuffersToCleanBeforeNextSync = g->numBufsOnDirtyList[(g->syncNum + 1) % 2];
  g->lastEndSyncTime = HiResTime::now();
  double t = g->nextSyncTime > g->lastEndSyncTime ? static_cast<double>(g->nextSyncTime - g->lastEndSyncTime)
                                                  : g->smoothedSyncInterval;
  g->nsToNextSync = static_cast<int64_t>(t * 1e9);
  g->syncInProgress = 0;
  if (PagePoolP != nullptr && PagePoolP->checkBufferStarvation(HiResTime::now()))
    consprintf(stderr, "%s", CatGets(8, 178, "Kova is experiencing a shortage of pagepool.\n"
                                             "This message will not be repeated for at least one hour.\n"));
  return r;
}

namespace {

// Compacted open files unused for longer than the file age limit leave
// the cache.
void removeOldCompactedFiles(GlobalFS *g)
{
  HiResTime now = HiResTime::now();
  if (SharedHashTab *htP = g->OpenFileHTP.get())
    htP->removeOldCompacted(now.tv_sec - static_cast<uint32_t>(g->fileAgeLimit));
}

}  // namespace

Errno PVXSyncFS(unsigned userRequest)
{
  GlobalFS *g = gblFS();
  if (g == nullptr || disableSyncTrigger.goesOffStanding())
    return E_OK;
  g->globalMutex.acquire();
  HiResTime now = HiResTime::now();
  UpdateSmoothedSyncInterval(now);
  g->syncRequested = std::max(g->syncRequested, userRequest ? 2 : 1);
  if (g->syncInProgress)
  {
    g->globalMutex.release();
    return E_OK;
  }
  Errno r;
  for (;;)
  {
    unsigned full = userRequest != 0 || g->syncRequested == 2;
    g->syncRequested = 0;
    r = SyncAllFileSystems(now, full);
    if (g->syncRequested == 0)
      break;
    now = HiResTime::now();
  }
  g->globalMutex.release();
  removeOldCompactedFiles(g);
  return r;
}

void syncWatchdogCycles(GlobalFS *g)
{
  HiResTime now = HiResTime::now();
  UpdateSmoothedSyncInterval(now);
  for (;;)
  {
    int requested = g->syncRequested;
    g->syncRequested = 0;
    (void)SyncAllFileSystems(now, requested == 2);
    if (g->syncRequested == 0)
      break;
    now = HiResTime::now();
  }
  g->globalMutex.release();
  removeOldCompactedFiles(g);
  g->globalMutex.acquire();
}

Errno (*unmountFSHookP)(StripeGroup *sgP, unsigned forced) = nullptr;

void PVXShutdownFS()
{
  if (GlobalFS *g = gblFS())
  {
    g->globalMutex.acquire();
    g->syncInProgress = 1;
    g->globalMutex.release();
  }
  StripeGroup **list = nullptr;
  int n = 0;
  if (StripeGroupCfg::takeSGTableSnapshot(nullptr, &list, &n) != E_OK)
    return;
  for (int i = 0; i < n; i++)
  {
    if (list[i]->mountedHere)
    {
      LOGASSERT_TEXT(unmountFSHookP != nullptr, "unmountFSHookP != nullptr");
      Errno err = unmountFSHookP(list[i], 1);
      TRACE_X(TRACE_fs, 1, 0x32105102, "PVXShutdownFS: unmount of %s: %d\n", list[i]->getName(), err);
    }
    list[i]->EndUse();
  }
  delete[] list;
}
