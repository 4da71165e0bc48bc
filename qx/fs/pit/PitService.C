// The traversal's message service (PitService.h) and the master's start
// and stop senders.
#include "qx/fs/pit/PitService.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/FiduRanges.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/pit/PitHooks.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/pit/PitMsgs.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"

namespace {

const QxcMsgDesc pitTable[PitNMsgTypes] = {
    {PIT_StartMH, "PIT_Start", 0},
    {PIT_GetWorkMH, "PIT_GetInodes", 0},
    {PIT_ReportIOErrorMH, "PIT_ReportIOError", 0},
    {PIT_StopMH, "PIT_Stop", 0},
};

uint32_t msgLength(const RpcContext *rctxP)
{
  return rctxP->msgP != nullptr ? rctxP->msgP->msg_len : 0;
}

bool senderIsMember(const RpcContext *rctxP)
{
  return rctxP->ccP != nullptr && rctxP->ccP->isMemberNode(rctxP->sender.addr);
}

// The stripe group of a DiskUID with one use held.
Errno useByUid(const DiskUID &uid, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  StripeGroup *sgP = nullptr;
  const Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK || sgP == nullptr)
    return err != E_OK ? err : E_INVAL;
  *sgPP = sgP;
  return E_OK;
}

// Every pool a peer names is one of the file system's, or all of them.
bool poolsKnown(const StripeGroup *sgP, const rpc_PitStart &msg)
{
  const int maxPools = sgP->sgDesc.maxSGPoolItems;
  for (int i = 0; i < msg.nRepairPools() + msg.nDeletePools(); i++)
  {
    const SGPoolId id = i < msg.nRepairPools() ? msg.repairPool(i) : msg.deletePool(i - msg.nRepairPools());
    if (id != AllPoolsId && (id < 0 || id >= maxPools))
      return false;
  }
  return true;
}

// A file-id search's ranges from the start message into the per-disk
// lists of this node's search: 22 for a range on no disk of the file
// system or one that is none.
Errno loadFiduRanges(StripeGroup *sgP, const rpc_PitStart &msg, const NodeChar *ncP)
{
  const size_t len = msg.restLen();
  auto *copyP = static_cast<char *>(aligned_alloc(alignof(PitWorkerPacket), (len + 7) & ~static_cast<size_t>(7)));
  if (copyP == nullptr)
    return E_NOMEM;
  memcpy(copyP, msg.restP(), len);
  rpc_workerPacket view(copyP, len);
  Errno err = view.cnvmsg(ncP);
  const PitWorkerPacket *pP = view.packetP();
  for (int i = 0; err == E_OK && i < pP->nDiskAddr; i++)
  {
    const FiduRange &r = pP->ranges[i];
    if (r.disk != FiduBrokenDisk && (sgP->sgDesc.getDiskData(r.disk) == nullptr || r.start < 0 || r.end < r.start))
      err = E_INVAL;
  }
  SGMgrData *mgrP = SGMgrData::of(sgP);
  if (err == E_OK)
    err = mgrP != nullptr ? mgrP->createFIDUDiskAddrList(sgP->sgDesc.nDiskDataItems) : E_INVAL;
  const bool made = err == E_OK;
  for (int i = 0; err == E_OK && i < pP->nDiskAddr; i++)
  {
    const FiduRange &r = pP->ranges[i];
    if (r.disk == FiduBrokenDisk)
    {
      mgrP->fiduAnyDisk = 1;
      continue;
    }
    FIDUDiskAddr *listP = mgrP->getFIDUReference(r.disk);
    err = listP != nullptr ? listP->rangeTree.addRange(r.start, r.end) : E_NOMEM;
  }
  free(copyP);
  if (err != E_OK && made)
    mgrP->destroyFIDUDiskAddrList();
  return err;
}

// The traversal the start names on this node with a hold: a new one, or
// the same traversal (master and time) restarted.  16 for another one.
Errno startTraversal(StripeGroup *sgP, const rpc_PitStart &msg, NodeAddr sender, PitManager **pitPP, bool *newP)
{
  const PitStartRec &rec = msg.record();
  SGPoolIdList repair, del;
  Errno err = msg.buildPoolLists(&repair, &del);
  if (err != E_OK)
    return err;
  // The object may go between the refusal and the hold: try again.
  for (int tries = 0; tries < 100; tries++)
  {
    err = sgP->pitCreate(-1, sender, rec.time, repair, del, rec.pitWhat, rec.userWhat, rec.priority,
                         rec.maxNodesWorking, nullptr, pitPP, rec.filesetId);
    *newP = err == E_OK;
    if (err != E_BUSY)
      return err;
    PitManager *p = sgP->pitAcquire();
    if (p == nullptr)
      continue;
    if (p->master == sender && p->time == rec.time)
    {
      err = p->pitReset(false, rec.priority, rec.maxNodesWorking);
      if (err == E_OK)
      {
        *pitPP = p;
        return E_OK;
      }
    }
    sgP->pitRelease(p);
    return err;
  }
  return E_BUSY;
}

}  // namespace

const QxcMsgDesc *pitMsgTable()
{
  return pitTable;
}

Errno PIT_init()
{
  pitInitHooks();
  return qxcRegisterService(PitService, PitVersion, PitNMsgTypes, pitTable);
}

Errno verifyStripeGroup(StripeGroup *sgP)
{
  if (sgP->isPanicked())
    return E_PANIC;
  if (sgP->mountedHere == 0)
    return E_STALE;
  return E_OK;
}

Errno PIT_StartMH(RpcContext *rctxP, char *dataP)
{
  rpc_PitStart msg(dataP, msgLength(rctxP));
  if (msg.cnvmsg(rctxP->ncP) != E_OK || !senderIsMember(rctxP))
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, msg.name(), SG_USE_WAIT_CLEANUP, rctxP->ccP, -1);
  if (err == E_OK && sgP == nullptr)
    err = E_INVAL;
  if (err != E_OK)
    return err;
  err = PVXOpenFS(sgP, OpenForMgmnt, 0, -1);
  if (err == E_OK && !poolsKnown(sgP, msg))
    err = E_INVAL;
  PitManager *pitP = nullptr;
  bool isNew = false;
  if (err == E_OK)
    err = startTraversal(sgP, msg, rctxP->sender.addr, &pitP, &isNew);
  if (err == E_OK && isNew && (msg.record().userWhat & PitFileIdRun) != 0)
  {
    err = loadFiduRanges(sgP, msg, rctxP->ncP);
    if (err == E_OK)
      pitP->fiduListsMade = 1;
  }
  // A restarted node whose threads all still run needs none more: they
  // take the new work themselves.
  if (err == E_OK)
  {
    pitP->mutex.acquire();
    if (pitP->nWorkThreads < pitP->maxWorkThreads)
      err = pitP->newWorkerThread(true);
    pitP->mutex.release();
  }
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  TRACE_X(TRACE_fs, 2, 0x50495407, "PIT_StartMH: from 0x%x new %d err %d\n", rctxP->sender.addr.value(),
          isNew ? 1 : 0, err);
  // A new object that started no thread goes with this hold (and takes
  // the lists its start made with it).
  if (pitP != nullptr)
    sgP->pitRelease(pitP);
  sgP->EndUse();
  return err;
}

Errno PIT_GetWorkMH(RpcContext *rctxP, char *dataP)
{
  rpc_PitWorkRequest_rpc view(dataP, msgLength(rctxP));
  if (view.cnvmsg(rctxP->ncP) != E_OK)
    return E_INVAL;
  const PitWorkRequest &req = view.record();
  StripeGroup *sgP = nullptr;
  Errno err = useByUid(req.sgUid, &sgP);
  if (err != E_OK)
    return err;
  err = verifyStripeGroup(sgP);
  PitManager *pitP = err == E_OK ? sgP->pitAcquire() : nullptr;
  if (err == E_OK && (pitP == nullptr || !pitP->isMaster()))
    err = E_INVAL;
  const NodeAddr sender = rctxP->sender.addr;
  PitWorkItem returned, completed;
  ErrorDetails details;
  if (err == E_OK)
  {
    bool started = false;
    pitP->mutex.acquire();
    for (int i = 0; i < pitP->nStartedNodes && !started; i++)
      started = pitP->startedNodesP[i] == sender;
    const int64_t limit = pitP->inodeLimit;
    pitP->mutex.release();
    pitErrorsFromWire(req.errorDetails, &details);
    if (!started || pitFromWire(req.returned, limit, &returned) != E_OK ||
        pitFromWire(req.completed, limit, &completed) != E_OK)
      err = E_INVAL;
  }
  if (err == E_OK)
  {
    PitWorkItem out;
    pitP->handleWorkRequest(sender, req.units, returned, completed, req.error, details, &out);
    PitWorkReply reply{pitToWire(out)};
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof reply), &reply, QXC_PL_END, nullptr);
  }
  if (pitP != nullptr)
    sgP->pitRelease(pitP);
  sgP->EndUse();
  return err;
}

Errno PIT_StopMH(RpcContext *rctxP, char *dataP)
{
  rpc_PitStop view(dataP, msgLength(rctxP));
  if (view.cnvmsg(rctxP->ncP) != E_OK)
    return E_INVAL;
  const PitStopRec &rec = view.record();
  StripeGroup *sgP = nullptr;
  const Errno err = useByUid(rec.sgUid, &sgP);
  if (err != E_OK)
    return err;
  PitManager *pitP = sgP->pitAcquire();
  if (pitP != nullptr && pitP->master == rctxP->sender.addr && pitP->time == rec.time && !pitP->isMaster())
    // A stop always names the master's error; 0 (which would panic the
    // file system here) is taken as a failure without one.
    pitP->pitAbort(rec.error != E_OK ? rec.error : E_IO);
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  if (pitP != nullptr)
    sgP->pitRelease(pitP);
  sgP->EndUse();
  return E_OK;
}

// ---- The master's senders (mutex held, released around the send)

Errno PitManager::sendStartMsg(const NodeAddr *nodes, int count)
{
  auto *repliesP = new (std::nothrow) QxcReply[PitMaxNodesWorking];
  auto *destsP = new (std::nothrow) NodeAddr[PitMaxNodesWorking];
  const char *name = sgP->getName();
  const size_t nameLen = strlen(name) + 1;
  const size_t packetLen = (userWhat & PitFileIdRun) != 0 && workerPacketP != nullptr
                               ? offsetof(PitWorkerPacket, ranges) + workerPacketP->nDiskAddr * sizeof(FiduRange)
                               : 0;
  const size_t len = sizeof(PitStartRec) + 8 + 4 * (repairPools.nPools + deletePools.nPools) + nameLen + packetLen;
  auto *msgP = new (std::nothrow) char[len];
  if (repliesP == nullptr || destsP == nullptr || msgP == nullptr || count > PitMaxNodesWorking)
  {
    delete[] repliesP;
    delete[] destsP;
    delete[] msgP;
    return E_NOMEM;
  }
  Errno err = E_OK;
  if (count > 0)
  {
    nNodesWorking += count;
    PitStartRec rec{time, pitWhat, userWhat, priority, maxNodesWorking, filesetId, 0};
    size_t off = 0;
    auto put = [&](const void *p, size_t n) {
      memcpy(msgP + off, p, n);
      off += n;
    };
    put(&rec, sizeof rec);
    for (const SGPoolIdList *l : {&repairPools, &deletePools})
    {
      put(&l->nPools, 4);
      if (l->nPools > 0)
        put(l->poolIdsP, 4 * static_cast<size_t>(l->nPools));
    }
    put(name, nameLen);
    if (packetLen > 0)
      put(workerPacketP, packetLen);
    memcpy(destsP, nodes, sizeof(NodeAddr) * static_cast<size_t>(count));
    mutex.release();
    const int failed = qxcSendVa(sgP->homeClusterP.get(), PitServiceWord, PIT_Start, count, destsP, repliesP, nullptr,
                                 static_cast<int>(len), msgP, QXC_PL_END, nullptr);
    qxcFreeReplyData(count, repliesP);
    mutex.acquire();
    // Nodes that could not be started are left out.
    nNodesWorking -= (failed & 0xFFFF) + (failed >> 16);
    if (nNodesWorking < 1)
      nNodesWorking = 1;
    TRACE_X(TRACE_fs, 2, 0x50495408, "PitManager::sendStartMsg: %d nodes, failed 0x%x, working %d\n", count, failed,
            nNodesWorking);
  }
  delete[] repliesP;
  delete[] destsP;
  delete[] msgP;
  return err;
}

Errno PitManager::sendStopMsg(const NodeAddr *nodes, int count)
{
  auto *repliesP = new (std::nothrow) QxcReply[PitMaxNodesWorking];
  auto *destsP = new (std::nothrow) NodeAddr[PitMaxNodesWorking];
  if (repliesP == nullptr || destsP == nullptr || count > PitMaxNodesWorking)
  {
    delete[] repliesP;
    delete[] destsP;
    return E_NOMEM;
  }
  if (count > 0 && nodes != nullptr)
  {
    PitStopRec rec{sgP->sgUid, time, error, 0};
    memcpy(destsP, nodes, sizeof(NodeAddr) * static_cast<size_t>(count));
    mutex.release();
    const int failed = qxcSendVa(sgP->homeClusterP.get(), PitServiceWord, PIT_Stop, count, destsP, repliesP, nullptr,
                                 static_cast<int>(sizeof rec), &rec, QXC_PL_END, nullptr);
    qxcFreeReplyData(count, repliesP);
    mutex.acquire();
    if (failed != 0)
      TRACE_X(TRACE_fs, 2, 0x50495409, "PitManager::sendStopMsg: %d of %d nodes not reached (0x%x)\n",
              (failed & 0xFFFF) + (failed >> 16), count, failed);
  }
  delete[] repliesP;
  delete[] destsP;
  return E_OK;
}
