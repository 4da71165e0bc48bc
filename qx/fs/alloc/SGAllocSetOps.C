// The operations the allocation map set routes to its pools' maps: frees
// across pools, the periodic sync, the flush of deallocation queues here
// and on every node that mounts the file system, and the online check's
// hooks (SGAllocSet.h).  setMutex is never held across a map operation.
#include <errno.h>

#include <algorithm>
#include <functional>
#include <new>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/AllocMgrAssign.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int DeallocPriority = 0x2;     // a free that must not wait behind exclusive users
const int PeriodicSync = 0x1000;     // at most once per sync period
const int SyncPeriodSeconds = 60;
const Errno E_NOT_MOUNTED_THERE = 46;
// Every queued free up to the current end of each queue; a free whose
// change is not on disk yet is applied before the one force that writes
// its record and the change's.
const int SettleFlushOptions = 0x40112;
const ThreadName SettleHelperThreadName = 60;  // "Dealloc helper"

// One pass per batch of requests: those that came during a pass get the
// next one, and the helper ends when a pass served all there were.
void SettleHelperThreadBody(void *parm)
{
  auto *setP = static_cast<SGAllocSet *>(parm);
  StripeGroup *sgP = setP->sgP;
  int32_t asked = __atomic_load_n(&setP->settleRequests, __ATOMIC_SEQ_CST);
  while (asked > 0)
  {
    if (!sgP->isPanicked())
      (void)setP->settleQueuedFrees();
    asked = __atomic_sub_fetch(&setP->settleRequests, asked, __ATOMIC_SEQ_CST);
  }
  sgP->EndUse();
}

int64_t (*setClockP)() = nullptr;

}  // namespace

int64_t SGAllocSet::secondsNow()
{
  if (setClockP != nullptr)
    return setClockP();
  HiResTime now;
  return kxGetTimeOfDay(&now) == 0 ? static_cast<int64_t>(now.tv_sec) : 0;
}

void SGAllocSet::setSyncClock(int64_t (*clockP)())
{
  setClockP = clockP;
}

int SGAllocSet::diskPoolId(StripeGroup *sgP, int diskNum)
{
  const SGDiskData *ddP = sgP->sgDesc.getDiskData(diskNum);
  if (ddP == nullptr)
    return -1;
  return sgP->sgDesc.diskPoolId(ddP);
}

int SGAllocSet::lastPoolIndex()
{
  setMutex.acquire();
  int n = maxPoolIndex;
  setMutex.release();
  return n;
}

Errno SGAllocSet::forEachPool(const SGPoolIdList *listP, AccessMapMode mode, bool stopAtFirst,
                              const std::function<Errno(SGAllocMap *)> &op)
{
  int ids[MaxAllocPools];
  int n = 0;
  bool all = listP == nullptr || (listP->nPools > 0 && listP->poolIdsP != nullptr && listP->poolIdsP[0] == AllPoolsId);
  if (all)
  {
    int last = lastPoolIndex();
    for (int i = 0; i <= last && i < MaxAllocPools; i++)
      ids[n++] = i;
  }
  else
    for (int k = 0; k < listP->nPools && k < SGPoolIdList::MaxPools && listP->poolIdsP != nullptr; k++)
      ids[n++] = listP->poolIdsP[k] & 0xFFFF;

  Errno first = E_OK;
  for (int k = 0; k < n; k++)
  {
    Errno err;
    SGAllocMap *mapP = accessAllocMapByIndex(ids[k], mode, &err);
    if (mapP == nullptr)
      continue;  // a pool without a usable map is skipped
    err = op(mapP);
    releaseAllocMap(mapP);
    if (err != E_OK && first == E_OK)
      first = err;
    if (first != E_OK && stopAtFirst)
      break;
  }
  return first;
}

Errno SGAllocSet::dealloc(const fsDiskAddr &addr, int64_t lsn, int options)
{
  if (!addr.isOK())
    return E_OK;
  AccessMapMode mode = (options & DeallocPriority) ? fSharedPriority : fShared;
  int nRep = addr.nValidDiskAddrs < RepDiskAddr::MAX_REPLICAS ? addr.nValidDiskAddrs : RepDiskAddr::MAX_REPLICAS;
  int pools[RepDiskAddr::MAX_REPLICAS];
  bool onePool = true;
  for (int i = 0; i < nRep; i++)
  {
    pools[i] = diskPoolId(sgP, addr.da[i].getDiskNum());
    if (pools[i] != pools[0])
      onePool = false;
  }
  if (onePool)
  {
    Errno err;
    SGAllocMap *mapP = accessAllocMapByIndex(pools[0] & 0xFFFF, mode, &err);
    if (mapP == nullptr)
      return err;
    err = mapP->dealloc(addr, lsn, options);
    releaseAllocMap(mapP);
    return err;
  }
  // Replicas in different pools: each is freed in its own pool's map, all
  // of them attempted.
  Errno first = E_OK;
  for (int i = 0; i < nRep; i++)
  {
    fsDiskAddr one;
    one.nValidDiskAddrs = 1;
    one.pad = addr.pad;
    one.da[0] = addr.da[i];
    one.nSubblocks = addr.nSubblocks;
    Errno err;
    SGAllocMap *mapP = accessAllocMapByIndex(pools[i] & 0xFFFF, mode, &err);
    if (mapP != nullptr)
    {
      err = mapP->dealloc(one, lsn, options);
      releaseAllocMap(mapP);
    }
    if (err != E_OK && first == E_OK)
      first = err;
  }
  return first;
}

Errno SGAllocSet::sync(int options)
{
  setMutex.acquire();
  int64_t now = secondsNow();
  bool newPeriod = now - syncPeriodStart >= SyncPeriodSeconds;
  if (newPeriod)
  {
    syncPeriod++;
    syncPeriodStart = now;
  }
  setMutex.release();
  if (!newPeriod && (options & PeriodicSync))
    return E_OK;
  return forEachPool(nullptr, fShared, true, [options](SGAllocMap *mapP) { return mapP->sync(options); });
}

void SGAllocSet::endSyncPeriod()
{
  setMutex.acquire();
  syncPeriodStart = std::min(syncPeriodStart, secondsNow() - SyncPeriodSeconds);
  setMutex.release();
}

int SGAllocSet::isClean()
{
  Errno notClean = forEachPool(nullptr, fSharedPriority, true,
                               [](SGAllocMap *mapP) { return mapP->isClean() ? E_OK : E_AGAIN; });
  return notClean == E_OK ? 1 : 0;
}

PoolQueueFlusher poolQueueFlusherP = nullptr;

Errno SGAllocSet::flushDeallocQueue(const SGPoolIdList &pools, int options)
{
  Errno flushErr = E_OK;
  if (poolQueueFlusherP != nullptr && poolQueueFlusherP(this, pools, options, &flushErr))
    return flushErr;
  return forEachPool(&pools, fSharedPriority, true,
                     [options](SGAllocMap *mapP) { return mapP->flushDeallocQueue(options); });
}

bool SGAllocSet::isDeallocHelperRunning()
{
  bool running = false;
  setMutex.acquire();
  if (mapsToReconcile())
    (void)reopenAllocMaps(nullptr);
  for (int i = 0; i <= maxPoolIndex && i < MaxAllocPools; i++)
    // The dealloc mutex comes before the set's: the count is read as it
    // stands.
    if (poolMapP[i] != nullptr && __atomic_load_n(&poolMapP[i]->deallocHelpersRunning, __ATOMIC_SEQ_CST) > 0)
      running = true;
  setMutex.release();
  return running;
}

Errno SGAllocSet::settleQueuedFrees()
{
  SGPoolIdList pools;
  Errno err = pools.addToList(AllPoolsId);
  if (err == E_OK)
    err = flushDeallocQueue(pools, SettleFlushOptions);
  if (err != E_OK)
    return err;
  // The frees whose change was on disk before the flush, and those
  // another flush applied while this one waited for it, are forced here.
  if (LogFile *lfP = sgP->logFileP.get())
  {
    const int64_t last = lfP->getLastLsn();
    err = lfP->force(last);
  }
  return err;
}

void SGAllocSet::settleQueuedFreesLater()
{
  // The first request of a batch starts the helper; later ones ride on it.
  if (__atomic_add_fetch(&settleRequests, 1, __ATOMIC_SEQ_CST) != 1)
    return;
  // The helper holds a use of the stripe group; none is begun once the
  // last use ended (the close applies what is queued), nor for a stripe
  // group whose cluster holds no use (nothing could send the frees).
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  const ClusterConfiguration *ccP = sgP->homeClusterP.get();
  const bool inUse = sgP->useCount > 0 && sgP->cleanupInProgress == 0 && ccP != nullptr && ccP->ccUseCount > 0;
  if (inUse)
    sgP->incrUseCount();
  tm.release();
  if (!inUse)
  {
    __atomic_store_n(&settleRequests, 0, __ATOMIC_SEQ_CST);
    return;
  }
  if (newThread(SettleHelperThreadName, SettleHelperThreadBody, this) == nullptr)
  {
    // No thread: the frees wait on the queues for the helpers or the
    // maps' sync, and the next request tries again.
    __atomic_store_n(&settleRequests, 0, __ATOMIC_SEQ_CST);
    sgP->EndUse();
    return;
  }
  sgP->xferUseCount(SettleHelperThreadName);
}

void SGAllocSet::setLogFile(LogFile *log)
{
  setMutex.acquire();
  if (mapsToReconcile())
    (void)reopenAllocMaps(log);
  for (int i = 0; i <= maxPoolIndex && i < MaxAllocPools; i++)
    if (poolMapP[i] != nullptr)
      poolMapP[i]->lfP = log;
  setMutex.release();
}

LLOpenFile *SGAllocSet::getLLFileP(int poolId)
{
  int i = poolId & 0xFFFF;
  setMutex.acquire();
  LLOpenFile *fileP = i < MaxAllocPools && poolMapP[i] != nullptr ? poolMapP[i]->allocFileP : nullptr;
  setMutex.release();
  return fileP;
}

// ---- The online check

Errno SGAllocSet::allocMapCheckBegin(NodeAddr checker, int poolId, RegionId firstRegion, RegionId lastRegion,
                                     AllocCheckRtn rtn)
{
  // A second check while one runs is refused: the set watches one range.
  setMutex.acquire();
  const bool busy = checkPoolId != -1;
  if (!busy)
    checkPoolId = poolId;
  setMutex.release();
  if (busy)
    return E_BUSY;
  // The watch changes under the manager data's client mutex, which a
  // user of the map may wait for: it takes no turn behind a waiting
  // exclusive user.
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fSharedPriority, &err);
  if (mapP == nullptr)
  {
    // No check begun: none to end.
    setMutex.acquire();
    checkPoolId = -1;
    setMutex.release();
    return err;
  }
  mapP->allocMapCheckBegin(checker, firstRegion, lastRegion, rtn);
  releaseAllocMap(mapP);
  return E_OK;
}

Errno SGAllocSet::allocMapCheckEnd()
{
  setMutex.acquire();
  int pool = checkPoolId;
  checkPoolId = -1;
  setMutex.release();
  if (pool == -1)
    return E_OK;
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(pool & 0xFFFF, fSharedPriority, &err);
  if (mapP == nullptr)
    return E_OK;
  mapP->allocMapCheckEnd();
  releaseAllocMap(mapP);
  return E_OK;
}

int SGAllocSet::callNotifyRtn(int diskNum, int64_t sector, int nSubblocks)
{
  setMutex.acquire();
  int pool = checkPoolId;
  setMutex.release();
  if (pool == -1)
    return 0;
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(pool & 0xFFFF, fShared, &err);
  if (mapP == nullptr)
    return 0;
  int r = mapP->callNotifyRtn(diskNum - 1, sector, nSubblocks);
  releaseAllocMap(mapP);
  return r;
}

// ---- Flushing the deallocation queues of every mounting node

Errno StripeGroup::flushDeallocQueues(const SGPoolIdList &pools)
{
  // Room for every node a mount list can hold.
  NodeAddr *dests = new (std::nothrow) NodeAddr[AllocMaxMountDests];
  QxcReply *replies = new (std::nothrow) QxcReply[AllocMaxMountDests];
  if (dests == nullptr || replies == nullptr)
  {
    delete[] dests;
    delete[] replies;
    SGPanic(__FILE__, __LINE__, E_NOMEM, 0, 0);
    return E_PANIC;
  }
  int n = 0;
  Errno err = getAllMountDests(this, dests, AllocMaxMountDests, &n);
  if (err == E_OK)
    err = flushDeallocQueues(pools, dests, n, replies);
  delete[] replies;
  delete[] dests;
  return err;
}

Errno StripeGroup::flushDeallocQueues(const SGPoolIdList &pools, NodeAddr *dests, int nDests, QxcReply *replies)
{
  if (nDests <= 0)
    return E_OK;
  int nPools = pools.poolIdsP != nullptr && pools.nPools > 0 ? pools.nPools : 0;
  if (nPools > SGPoolIdList::MaxPools)
    nPools = SGPoolIdList::MaxPools;
  // The request: the header, then option word 18, a zero word, the pool
  // count and the pool ids, in this node's byte order.
  struct
  {
    allocMsgHeader hdr;
    int32_t option;
    int32_t zero;
    int32_t nPools;
    int32_t poolIds[SGPoolIdList::MaxPools];
  } msg = {};
  int len = 28 + 4 * nPools;
  msg.hdr.msgType = allocMsgTypeFlushDealloc;
  msg.hdr.msgLength = len;
  msg.option = allocMsgTypeFlushDealloc;
  msg.nPools = nPools;
  for (int k = 0; k < nPools; k++)
    msg.poolIds[k] = pools.poolIdsP[k];
  for (int i = 0; i < nDests; i++)
    replies[i].clear();
  int failures = qxcSendVa(homeClusterP.get(), QXC_SVC(AllocMsgService, AllocMsgVersion), allocMsgTypeFlushDealloc,
                           nDests, dests, replies, nullptr, static_cast<int>(sizeof sgUid), &sgUid, len, &msg,
                           QXC_PL_END, nullptr);
  Errno result = E_OK;
  if (failures != 0)
    for (int i = 0; i < nDests; i++)
    {
      const QxcReply &r = replies[i];
      if (r.status == QxcReply::success || r.status == QxcReply::node_failed ||
          (r.status == QxcReply::handler_error && r.err == E_NOT_MOUNTED_THERE))
        continue;
      SGPanic(__FILE__, __LINE__, r.err, failures, 0);
      result = E_PANIC;
      break;
    }
  qxcFreeReplyData(nDests, replies);
  return result;
}

Errno SGAllocSet::getFreeInfoForAllDisks(const SGPoolIdList &pools, int *nDisksP, freeInfoPerDisk *recsP,
                                         AMRealTime *timeP, int32_t *brokenP, unsigned okToSendMessage,
                                         unsigned okToUseCached)
{
  const bool one = pools.nPools == 1 && pools.poolIdsP != nullptr && pools.poolIdsP[0] != AllPoolsId;
  const int32_t pool = one ? pools.poolIdsP[0] : AllPoolsId;
  Errno err = E_OK;
  SGAllocMap *mapP = accessAllocMapByIndex(one ? (pool & 0xFFFF) : 0, fShared, &err);
  if (mapP == nullptr)
    return err;
  err = mapP->getFreeInfoForSomeDisks(pool, 0, nDisksP, recsP, timeP, brokenP, okToSendMessage, okToUseCached);
  releaseAllocMap(mapP);
  return err;
}

template <class Op>
Errno SGAllocSet::forEachMapFile(int opt, AccessMapMode mode, bool announce, ErrorDetails *detailsP, int cmdFd, Op op)
{
  Errno result = E_OK;
  const int last = lastPoolIndex();
  for (int i = 0; i <= last && i < MaxAllocPools; i++)
  {
    Errno err = E_OK;
    SGAllocMap *mapP = accessAllocMapByIndex(i, mode, &err);
    if (mapP == nullptr)
      continue;  // no map for this pool
    const char *name = sgP->getStoragePoolName(i);
    if (announce && sgP->sgDesc.curFmtVersion > 900 && i != 0)
      (void)cprintf(cmdFd, 8, 113, "Scanning file system metadata for %s storage pool\n", name != nullptr ? name : "");
    const int32_t inode = mapP->allocMapInode >= 0 ? mapP->allocMapInode : -1;
    result = op(mapP);
    releaseAllocMap(mapP);
    (void)detailsP->update(inode, 0, result);
    if (ErrorSeverity(opt, result) > 6)
    {
      (void)cprintf(cmdFd, 8, 134, "Error processing allocation map for storage pool '%s'.\n",
                    name != nullptr ? name : "");
      (void)printErrnoMsg(cmdFd, result, sgP);
      break;
    }
  }
  return result;
}

Errno SGAllocSet::repairFiles(int whatToFix, unsigned *allFixedP, unsigned *metadataLostP, ErrorDetails *detailsP,
                              int cmdFd)
{
  return forEachMapFile(whatToFix, fSharedPriority, true, detailsP, cmdFd, [&](SGAllocMap *mapP) {
    return mapP->repairFile(whatToFix, allFixedP, metadataLostP, cmdFd);
  });
}

Errno SGAllocSet::traverseIndBlocks(int opt, unsigned *allFixedP, unsigned *metadataLostP, ErrorDetails *detailsP,
                                    int cmdFd, LLOpenFile::AddrMatchFn matchP, void *ctxP)
{
  (void)allFixedP;
  (void)metadataLostP;
  if (matchP == nullptr || detailsP == nullptr)
    return E_INVAL;
  return forEachMapFile(opt, fShared, false, detailsP, cmdFd, [&](SGAllocMap *mapP) {
    return mapP->allocFileP != nullptr ? mapP->allocFileP->traverseIndBlock(matchP, ctxP) : E_LLFILE_NOT_OPEN;
  });
}

Errno SGAllocSet::getAllocSegmentData(int poolId, RegionId regNo, SegmentId segNo, char *bufP, int bufMax)
{
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fShared, &err);
  // A pool whose map cannot be had gives no data: its error, never a
  // success over an empty buffer.
  if (mapP == nullptr)
    return err != E_OK ? err : E_INVAL;
  err = mapP->getAllocSegmentData(regNo, segNo, bufP, bufMax);
  releaseAllocMap(mapP);
  return err;
}
