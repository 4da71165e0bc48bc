// The online check's allocation reporting on one node (AllocMsgQueues.h):
// the routing table and the queue in the stripe group's manager data, the
// allocation set's routine that queues a report for the checking node,
// the flushes and the checking node's fake sync of every mounting node.
#include <errno.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SgmBcastDests.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMountMsgs.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/AllocMsgQueue.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloc/OnlineAllocCalls.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// Tests hold the beginning of the reporting with the routing table read,
// to have a join replace the table meanwhile.
TriggerPoint holdInitAllocMsgs("holdInitAllocMsgs",
                               "The beginning of the online check's reporting waits, its routing table read, while armed");

// Room for every node that can mount a file system.
const int MaxFakeSyncDests = 4096;
Errno notSupported()
{
  return KovaErrno(ENOSYS);
}

OnlineAllocCalls defaultCalls()
{
  OnlineAllocCalls c;
  c.fakeSync = [](StripeGroup *) { return notSupported(); };
  c.recordIncoreAllocations = [](StripeGroup *) { return notSupported(); };
  c.syncForCheck = [](StripeGroup *) { return notSupported(); };
  c.recorder = [](NodeAddr, StripeGroup *, int, RegionId, int, int) { return E_NO_ONLINE_CHECK; };
  return c;
}

void sendReports(void *ctxP, NodeAddr dest, const char *dataP, size_t len, QxcReply *replyP)
{
  auto *sgP = static_cast<StripeGroup *>(ctxP);
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(OnlineAllocService, OnlineAllocVersion), FSCKMsgAllocMsgs, 1,
                  &dest, replyP, nullptr, static_cast<int>(len), dataP, QXC_PL_END, nullptr);
  // The reply carries no data; whatever came is not kept.
  QxcReply copy = *replyP;
  qxcFreeReplyData(1, &copy);
}

void panicFs(void *ctxP, Errno err)
{
  static_cast<StripeGroup *>(ctxP)->SGPanic(__FILE__, __LINE__, err, 0, 0);
}

// The check's routine for parts this node checks itself: the recorder.
int localAlloc(NodeAddr checkNode, StripeGroup *sgP, int diskNum, RegionId regNo, int subblock, int nSubblocks)
{
  return onlineAllocCalls.recorder(checkNode, sgP, diskNum, regNo, subblock, nSubblocks);
}

// The manager data's ends of the reporting.
void endHere(StripeGroup *sgP)
{
  if (sgP->sgMgrDataP == nullptr)
    return;
  SGMgrData *mgrP = sgP->sgMgrDataP;
  sgP->openCloseLock.acquireWeakExcl();
  mgrP->clientMutex.acquire();
  if (mgrP->allocMsgDestP != nullptr || mgrP->allocMsgQueuesP != nullptr)
    AllocMsgQueues::DoneAllocationMessages(sgP);
  mgrP->clientMutex.release();
  sgP->openCloseLock.releaseWeakExcl();
}

// The queue taken for one report or flush.  Allocating threads reach the
// queue holding allocation-map or segment locks, which the check's end
// must not wait for under its own locks: instead of a lock, each use is
// counted before the pointer is read, and the tear-down clears the
// pointer before it waits for the count to drain (either the user sees
// no queue, or the tear-down sees the use).
class QueueUse
{
 public:
  explicit QueueUse(StripeGroup *sgP) : mgrP(sgP->sgMgrDataP)
  {
    if (mgrP == nullptr)
      return;
    __atomic_add_fetch(&mgrP->allocMsgQueueUses, 1, __ATOMIC_SEQ_CST);
    qP = static_cast<AllocMsgQueue *>(__atomic_load_n(&mgrP->allocMsgQueuesP, __ATOMIC_SEQ_CST));
  }
  ~QueueUse()
  {
    if (mgrP != nullptr)
      __atomic_sub_fetch(&mgrP->allocMsgQueueUses, 1, __ATOMIC_SEQ_CST);
  }
  QueueUse(const QueueUse &) = delete;
  QueueUse &operator=(const QueueUse &) = delete;

  AllocMsgQueue *queue() const { return qP; }

 private:
  SGMgrData *mgrP;
  AllocMsgQueue *qP = nullptr;
};

// Takes the queue out of the manager data and frees it once no report or
// flush uses it any more.  A use in flight may be sending (the checking
// node answers without any lock of this node's): the wait is short.
void freeQueue(SGMgrData *mgrP)
{
  void *qP = __atomic_exchange_n(&mgrP->allocMsgQueuesP, nullptr, __ATOMIC_SEQ_CST);
  if (qP == nullptr)
    return;
  while (__atomic_load_n(&mgrP->allocMsgQueueUses, __ATOMIC_SEQ_CST) != 0)
    Thread::delayFor(HiResTime(0u, 1000000u), 0, "allocation report queue in use");
  delete static_cast<AllocMsgQueue *>(qP);
}

void freeLeft(SGMgrData *mgrP)
{
  delete static_cast<AllocMsgDest *>(mgrP->allocMsgDestP);
  mgrP->allocMsgDestP = nullptr;
  freeQueue(mgrP);
}

struct AllocMsgMgrDataHooks
{
  AllocMsgMgrDataHooks()
  {
    SGMgrData::allocMsgsEndP = endHere;
    SGMgrData::allocMsgsFreeP = freeLeft;
  }
} allocMsgMgrDataHooks;

}  // namespace

OnlineAllocCalls onlineAllocCalls = defaultCalls();

void resetOnlineAllocCalls()
{
  onlineAllocCalls = defaultCalls();
}

AllocMsgDest *AllocMsgQueues::destOf(StripeGroup *sgP)
{
  return sgP->sgMgrDataP != nullptr ? static_cast<AllocMsgDest *>(sgP->sgMgrDataP->allocMsgDestP) : nullptr;
}

AllocMsgQueue *AllocMsgQueues::queueOf(StripeGroup *sgP)
{
  return sgP->sgMgrDataP != nullptr
             ? static_cast<AllocMsgQueue *>(__atomic_load_n(&sgP->sgMgrDataP->allocMsgQueuesP, __ATOMIC_SEQ_CST))
             : nullptr;
}

bool AllocMsgQueues::stopped(StripeGroup *sgP)
{
  return sgP->sgMgrDataP != nullptr && __atomic_load_n(&sgP->sgMgrDataP->allocMsgsNodeFailed, __ATOMIC_SEQ_CST) != 0;
}

void AllocMsgQueues::checkNodeFailed(StripeGroup *sgP, bool (*isUp)(NodeAddr))
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP == nullptr)
    return;
  const uint32_t checker = __atomic_load_n(&mgrP->allocMsgCheckNode, __ATOMIC_SEQ_CST);
  if (checker == ~0u || NodeAddr(static_cast<int32_t>(checker)) == sgP->myAddr ||
      isUp(NodeAddr(static_cast<int32_t>(checker))))
    return;
  __atomic_store_n(&mgrP->allocMsgsNodeFailed, 1, __ATOMIC_SEQ_CST);
}

Errno AllocMsgQueues::installDest(StripeGroup *sgP, uint32_t nParts, const fspart *partsP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP == nullptr)
    return E_INVAL;
  Errno err = E_OK;
  auto *destP = new (std::nothrow) AllocMsgDest(nParts, partsP, &err);
  if (destP == nullptr || err != E_OK)
  {
    delete destP;
    return E_NOMEM;
  }
  // The table changes under the mount list's mutex: the manager's answer
  // to a join copies it there (SGMgrData::allocMsgDestGen).
  mgrP->mountListMutex.acquire();
  const bool busy = mgrP->allocMsgDestP != nullptr;
  if (!busy)
  {
    mgrP->allocMsgDestP = destP;
    mgrP->allocMsgDestGen++;
    __atomic_store_n(&mgrP->allocMsgCheckNode, nParts > 0 ? static_cast<uint32_t>(partsP[0].node) : ~0u,
                     __ATOMIC_SEQ_CST);
  }
  mgrP->mountListMutex.release();
  if (busy)
  {
    delete destP;
    return E_BUSY;
  }
  return E_OK;
}

bool AllocMsgQueues::sameDest(StripeGroup *sgP, uint32_t nParts, const fspart *partsP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP == nullptr)
    return false;
  mgrP->mountListMutex.acquire();
  const AllocMsgDest *destP = static_cast<const AllocMsgDest *>(mgrP->allocMsgDestP);
  bool same = destP != nullptr ? destP->nParts() == nParts : nParts == 0;
  for (uint32_t i = 0; same && destP != nullptr && i < nParts; i++)
    same = memcmp(&destP->part(i), &partsP[i], sizeof(fspart)) == 0;
  mgrP->mountListMutex.release();
  return same;
}

Errno AllocMsgQueues::destParts(StripeGroup *sgP, SGMountFsPart *partsP, uint32_t room, uint32_t *nP)
{
  *nP = 0;
  const AllocMsgDest *destP = destOf(sgP);
  if (destP == nullptr)
    return E_OK;
  if (destP->nParts() > room)
    return E_INVAL;
  for (uint32_t i = 0; i < destP->nParts(); i++)
  {
    const fspart &p = destP->part(i);
    partsP[i] = SGMountFsPart{static_cast<uint32_t>(p.lowRegion), static_cast<uint32_t>(p.highRegion),
                              static_cast<uint32_t>(p.node), static_cast<uint32_t>(p.poolId)};
  }
  *nP = destP->nParts();
  return E_OK;
}

Errno AllocMsgQueues::joinDest(StripeGroup *sgP, NodeAddr mgr, uint32_t n, const SGMountFsPart *partsP)
{
  // The check runs on the manager, which reports to itself: a table
  // naming another node, or more parts than the allocation set watches,
  // is not one a manager sends.
  if (n > 1)
    return E_INVAL;
  fspart parts[1] = {};
  for (uint32_t i = 0; i < n; i++)
  {
    const SGMountFsPart &p = partsP[i];
    parts[i] = fspart{static_cast<int32_t>(p.firstRegion), static_cast<int32_t>(p.lastRegion),
                      static_cast<int32_t>(p.host), static_cast<int32_t>(p.poolId)};
    if (parts[i].lowRegion < 0 || parts[i].highRegion < parts[i].lowRegion || parts[i].poolId < 0 ||
        (parts[i].poolId & 0xFFFF) >= MaxAllocPools || !(NodeAddr(parts[i].node) == mgr))
      return E_INVAL;
  }
  // Every join takes the manager's table, an open file system too (none:
  // the reporting ends).  Where the file system is open the reporting
  // begins from it here; else the open begins it.  Its result is not
  // used, as the open's is not: a start of the same table begins it
  // again.
  if (sameDest(sgP, n, parts))
    return E_OK;
  DoneAllocationMessages(sgP);
  if (n == 0)
    return E_OK;
  Errno err = installDest(sgP, n, parts);
  if (err == E_OK)
    (void)beginReporting(sgP);
  // The node may have missed the check's start of this pass (an open
  // file system re-joins): what its cached files hold in memory is not
  // on disk for the scan, nor allocated from now on, so it is reported
  // after the join, outside this mutex (the report asks the manager).
  if (err == E_OK && sgP->fsP.get() != nullptr)
    __atomic_store_n(&sgP->sgMgrDataP->allocMsgJoinReport, JoinReportDue, __ATOMIC_SEQ_CST);
  // What it allocated and wrote before, its cache dropped since, no
  // report can cover: unless the start of this table follows (it does
  // when the node was among its destinations), the check's compare is
  // refused here (fakeSyncForCheck).
  if (err == E_OK && sgP->fsP.get() != nullptr && sgP->allocSetP.get() != nullptr)
    destOf(sgP)->setMissedStart(true);
  return err;
}

Errno AllocMsgQueues::reportIncore(StripeGroup *sgP)
{
  Errno err = onlineAllocCalls.syncForCheck(sgP);
  if (err == E_OK)
    err = onlineAllocCalls.recordIncoreAllocations(sgP);
  if (err == E_OK)
    err = FlushAll(sgP);
  return err;
}

Errno AllocMsgQueues::reportAfterJoin(StripeGroup *sgP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP == nullptr)
    return E_OK;
  int32_t *stateP = &mgrP->allocMsgJoinReport;
  // Made once: the open and the fake sync may both come; the second
  // waits until the first is done, so that the check's compare never
  // runs before the report.
  for (;;)
  {
    int32_t seen = JoinReportDue;
    if (__atomic_compare_exchange_n(stateP, &seen, JoinReportMaking, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      break;
    if (seen != JoinReportMaking)
      return E_OK;
    Thread::delayFor(HiResTime(0u, 1000000u), 0, "allocation report after a join");
  }
  Errno err = sgP->fsP.get() != nullptr ? reportIncore(sgP) : E_OK;
  // A failed report stays due for the fake sync, whose error then stops
  // the check's compare.  A newer join made it due again meanwhile, or
  // the reporting's end dropped it: that stands.
  int32_t making = JoinReportMaking;
  (void)__atomic_compare_exchange_n(stateP, &making, err == E_OK ? JoinReportNone : JoinReportDue, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  TRACE_X(TRACE_fs, 3, 0x32101202, "reportAfterJoin %s: %d\n", sgP->getName(), err);
  return err;
}

Errno AllocMsgQueues::createAllocMsgQueues(StripeGroup *sgP)
{
  if (sgP->sgMgrDataP == nullptr || queueOf(sgP) != nullptr)
    return E_INVAL;
  AllocMsgQueue::Calls calls{sendReports, panicFs, sgP};
  auto *qP = new (std::nothrow) AllocMsgQueue(sgP->sgUid, sgP->myAddr, calls);
  if (qP == nullptr)
    return E_NOMEM;
  __atomic_store_n(&sgP->sgMgrDataP->allocMsgQueuesP, static_cast<void *>(qP), __ATOMIC_SEQ_CST);
  return E_OK;
}

void AllocMsgQueues::destroyAllocMsgQueues(StripeGroup *sgP)
{
  if (sgP->sgMgrDataP != nullptr)
    freeQueue(sgP->sgMgrDataP);
}

Errno AllocMsgQueues::InitAllocMsgs(StripeGroup *sgP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP == nullptr)
    return E_OK;
  // A join of another open may replace the table meanwhile: it does so
  // under the client mutex, which the beginning holds while it reads and
  // uses the table.
  mgrP->clientMutex.acquire();
  Errno err = beginReporting(sgP);
  mgrP->clientMutex.release();
  return err;
}

Errno AllocMsgQueues::beginReporting(StripeGroup *sgP)
{
  AllocMsgDest *destP = destOf(sgP);
  SGAllocSet *setP = sgP->allocSetP.get();
  if (destP == nullptr || sgP->fsP.get() == nullptr || setP == nullptr)
    return E_OK;
  // The allocation set watches one range of one pool at a time.
  if (destP->nParts() > 1)
    return E_INVAL;
  if (holdInitAllocMsgs.goesOffStanding())
    while (holdInitAllocMsgs.isEnabled())
      Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdInitAllocMsgs trigger");
  bool remote = false;
  for (uint32_t i = 0; i < destP->nParts(); i++)
    if (!(NodeAddr(destP->part(i).node) == sgP->myAddr))
      remote = true;
  if (remote && queueOf(sgP) == nullptr)
  {
    Errno err = createAllocMsgQueues(sgP);
    if (err != E_OK)
      return err;
  }
  for (uint32_t i = 0; i < destP->nParts(); i++)
  {
    const fspart &p = destP->part(i);
    const NodeAddr checker(p.node);
    Errno err = setP->allocMapCheckBegin(checker, p.poolId, static_cast<RegionId>(p.lowRegion),
                                         static_cast<RegionId>(p.highRegion),
                                         checker == sgP->myAddr ? localAlloc : onlineAllocRmt);
    // Every table's watch is ended before another is installed: a set
    // that watches already does so for this table (its join or an open
    // began it).
    if (err == E_BUSY)
      err = E_OK;
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

void AllocMsgQueues::DoneAllocationMessages(StripeGroup *sgP)
{
  if (SGAllocSet *setP = sgP->allocSetP.get(); setP != nullptr)
    (void)setP->allocMapCheckEnd();
  if (sgP->sgMgrDataP == nullptr)
    return;
  SGMgrData *mgrP = sgP->sgMgrDataP;
  mgrP->mountListMutex.acquire();
  __atomic_store_n(&mgrP->allocMsgCheckNode, ~0u, __ATOMIC_SEQ_CST);
  auto *destP = static_cast<AllocMsgDest *>(mgrP->allocMsgDestP);
  if (destP != nullptr)
  {
    mgrP->allocMsgDestP = nullptr;
    mgrP->allocMsgDestGen++;
  }
  mgrP->mountListMutex.release();
  delete destP;
  destroyAllocMsgQueues(sgP);
  sgP->sgMgrDataP->allocMsgsNodeFailed = 0;
  // Without a table there is nothing to report.
  __atomic_store_n(&sgP->sgMgrDataP->allocMsgJoinReport, JoinReportNone, __ATOMIC_SEQ_CST);
}

int AllocMsgQueues::onlineAllocRmt(NodeAddr checkNode, StripeGroup *sgP, int diskNum, RegionId regNo, int subblock,
                                   int nSubblocks)
{
  if (stopped(sgP))
    return E_OK;
  const QueueUse use(sgP);
  AllocMsgQueue *qP = use.queue();
  if (qP == nullptr || diskNum < 1 || subblock < 0 || nSubblocks < 0)
    return E_INVAL;
  // A report counts at most 255 subblocks: a longer run goes in pieces.
  for (int done = 0; done < nSubblocks;)
  {
    const int n = nSubblocks - done < 255 ? nSubblocks - done : 255;
    const int64_t sector = SGAllocSet::allocSubblk2DiskSector(regNo, subblock + done, diskNum, sgP);
    Errno err = qP->put(checkNode, diskNum - 1, sector, static_cast<uint8_t>(n));
    if (err != E_OK)
      return err;
    done += n;
  }
  return E_OK;
}

Errno AllocMsgQueues::PutInQueue(StripeGroup *sgP, NodeAddr dest, int32_t diskIndex, int64_t sector,
                                 uint8_t nSubblocks)
{
  if (stopped(sgP))
    return E_OK;
  const QueueUse use(sgP);
  AllocMsgQueue *qP = use.queue();
  return qP != nullptr ? qP->put(dest, diskIndex, sector, nSubblocks) : E_INVAL;
}

Errno AllocMsgQueues::Flush(StripeGroup *sgP, NodeAddr dest)
{
  const QueueUse use(sgP);
  AllocMsgQueue *qP = use.queue();
  return qP != nullptr && !stopped(sgP) ? qP->flush(dest) : E_OK;
}

Errno AllocMsgQueues::FlushAll(StripeGroup *sgP)
{
  const QueueUse use(sgP);
  AllocMsgQueue *qP = use.queue();
  return qP != nullptr && !stopped(sgP) ? qP->flushAll() : E_OK;
}

bool AllocMsgQueues::missedByNodeUp(StripeGroup *sgP, int n, const NodeAddr *dests, const QxcReply *replies)
{
  for (int i = 0; i < n; i++)
    if (replies[i].status != QxcReply::success &&
        (replies[i].status != QxcReply::node_failed || !sgmDestGone(sgP->homeClusterP.get(), dests[i])))
      return true;
  return false;
}

Errno AllocMsgQueues::FakeSyncAllNodes(StripeGroup *sgP)
{
  auto *dests = new (std::nothrow) NodeAddr[MaxFakeSyncDests];
  auto *replies = new (std::nothrow) QxcReply[MaxFakeSyncDests];
  Errno err = dests != nullptr && replies != nullptr ? E_OK : E_NOMEM;
  if (err == E_OK)
    err = fakeSyncHere(sgP);
  int n = 0;
  if (err == E_OK && sgP->sgMgrDataP != nullptr)
    err = sgP->sgMgrDataP->getMountDests(dests, MaxFakeSyncDests, &n, false);
  if (err == E_OK && n > 0)
  {
    const int failures = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(OnlineAllocService, OnlineAllocVersion),
                                   FSCKDoFakeSync, n, dests, replies, nullptr, static_cast<int>(sizeof sgP->sgUid),
                                   &sgP->sgUid, QXC_PL_END, nullptr);
    // Nodes that failed meanwhile have nothing left to report.
    if (failures != 0 && missedByNodeUp(sgP, n, dests, replies))
      err = E_IO;
    qxcFreeReplyData(n, replies);
  }
  delete[] replies;
  delete[] dests;
  TRACE_X(TRACE_fs, 3, 0x32101201, "FakeSyncAllNodes %s: %d nodes, %d\n", sgP->getName(), n, err);
  return err;
}
