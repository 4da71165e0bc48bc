// The manager's side of a parallel scan (ParallelFsck.h): the steps handed
// out and taken, the clients' results merged one part at a time, one
// client sending at a time, and the steps of a failed client taken back.
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckInodeMap.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/ParallelFsck.h"
#include "qx/pfsck/PfsckMsg.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const NodeAddr NoSender = NodeAddr();

uint32_t mgrMsgLength(const RpcContext *rctxP)
{
  return rctxP->msgP != nullptr ? rctxP->msgP->msg_len : 0;
}

void replyWorkInfo(RpcContext *rctxP, int32_t msgType)
{
  pfsckWorkInfoMsg r;
  memset(&r, 0, sizeof r);
  r.msgType = msgType;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END, nullptr);
}

}  // namespace

bool ParallelFsck::inScan(NodeAddr node) const
{
  for (int i = 0; i < nNodes; i++)
    if (nodeListP[i] == node)
      return true;
  return false;
}

bool ParallelFsck::stepRange(int step, int64_t *firstP, int64_t *lastP) const
{
  PfsckStepPlan plan;
  plan.inodesPerStep = nInodesPerStep;
  plan.nSteps = nInodesPerStep > 0 ? (nInodes + nInodesPerStep - 1) / nInodesPerStep : 0;
  return pfsckStepRange(plan, nInodes, step, firstP, lastP);
}

void ParallelFsck::stepMessage(bool starting, NodeAddr node, int64_t first, int64_t last)
{
  if ((scanFlags & (FsckVerbose | FsckVeryVerbose)) == 0)
    return;
  char buf[IPADDR_STRLEN + 16];
  ClusterConfiguration *ccP = myClusterCfg();
  const char *name = ccP != nullptr ? ccP->getNodeName(node) : nullptr;
  if (name == nullptr)
    name = node.tostring(buf);
  if (starting)
    (void)fsckP->rprintf(RemoteStdout, FsckMsgSet, 197, "Node %s starting inode scan %d to %d\n", name,
                         static_cast<int>(first), static_cast<int>(last));
  else
    (void)fsckP->rprintf(RemoteStdout, FsckMsgSet, 198, "Node %s ending inode scan %d to %d\n", name,
                         static_cast<int>(first), static_cast<int>(last));
}

pfsckWorkInfoReceived *ParallelFsck::receivedQueue(int step)
{
  for (pfsckWorkInfoReceived *p = receivedP; p != nullptr; p = p->nextP)
    if (p->step == step)
      return p;
  auto *p = new (std::nothrow) pfsckWorkInfoReceived();
  if (p == nullptr)
    return nullptr;
  p->step = step;
  p->nextP = receivedP;
  receivedP = p;
  return p;
}

void ParallelFsck::receivedDequeue(int step)
{
  for (pfsckWorkInfoReceived **linkP = &receivedP; *linkP != nullptr; linkP = &(*linkP)->nextP)
    if ((*linkP)->step == step)
    {
      pfsckWorkInfoReceived *p = *linkP;
      *linkP = p->nextP;
      delete p;
      return;
    }
}

void ParallelFsck::informNextWaiter()
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  for (;;)
  {
    NodeAddr next = waitToSend.dequeue(NoSender);
    nodeInfoIntransit = next;
    if (next == NoSender)
      return;
    pfsckWorkInfoMsg m;
    memset(&m, 0, sizeof m);
    m.sgID = sgP->sgUid;
    m.msgType = PfsckGoAhead;
    QxcReply reply;
    reply.clear();
    // Sent holding the mutex: no other part or leave can overtake it.
    const int failed = qxcSendVa(ccP, PfsckServiceWord, PFSCK_WORKINFO, 1, &next, &reply, nullptr,
                                 static_cast<int>(sizeof m), &m, QXC_PL_END, nullptr);
    qxcFreeReplyData(1, &reply);
    if (failed == 0)
      return;
    TRACE_X(TRACE_fsck, 1, 0x33203001, "pfsck go-ahead to 0x%X failed, err %d", next.value(), reply.err);
    work.handleNodeFailure(1, next);
  }
}

void ParallelFsck::handleNodeError(NodeAddr node)
{
  work.handleNodeFailure(1, node);
  waitToSend.cleanFailed(node, ParallelWork::nodeUpP);
  if (nodeInfoIntransit == node)
  {
    nodeInfoIntransit = NoSender;
    informNextWaiter();
  }
  cond.broadcast(E_OK);
}

Errno ParallelFsck::getStepMH(RpcContext *rctxP, char *dataP)
{
  pfsckStepMsg req;
  memcpy(&req, dataP, sizeof req);
  const NodeAddr sender = rctxP->sender.addr;
  mutex.acquire();
  if (!inScan(sender))
  {
    mutex.release();
    return E_INVAL;
  }
  const bool sameScan = req.phase == phase && req.poolId == poolId && req.lowRegion == lowRegion &&
                        req.highRegion == highRegion;
  if (req.step != -1 && !sameScan)
  {
    // A step finished in another scan than this one: the node is not
    // where the manager is, and what it holds of this scan is never
    // ended by it.  Its steps go back to the others.
    handleNodeError(sender);
    mutex.release();
    return E_INVAL;
  }
  int64_t first = -1, last = -1;
  if (req.step != -1 && work.holdsStep(sender, req.step))
  {
    (void)stepRange(req.step, &first, &last);
    (void)work.endStep(sender, req.step, req.err, 1);
    receivedDequeue(req.step);
    stepMessage(false, sender, first, last);
  }
  int step = -1;
  first = last = -1;
  if (req.err != E_OK || !sameScan)
  {
    // A node that cannot take part (too little memory for the pass's
    // regions, or its step failed) is dropped, and its error is the
    // scan's.
    if (req.err != E_OK)
    {
      // A late answer for a scan that ended is not this scan's error.
      if (sameScan)
        work.setErrorIfNone(req.err);
      handleNodeError(sender);
    }
  }
  else if (work.getStep(sender, &step, 1) == E_OK && stepRange(step, &first, &last))
    stepMessage(true, sender, first, last);
  pfsckStepMsg r;
  r.sgID = sgP->sgUid;
  r.phase = phase;
  r.err = 0;
  r.poolId = poolId;
  r.lowRegion = lowRegion;
  r.highRegion = highRegion;
  r.step = step;
  r.startInode = first;
  r.endInode = last;
  mutex.release();
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END, nullptr);
  return E_OK;
}

Errno ParallelFsck::workInfoMH(RpcContext *rctxP, char *dataP)
{
  rpc_PFSCK_WORKINFO msg(dataP, mgrMsgLength(rctxP));
  pfsckWorkInfoMsg m;
  memcpy(&m, dataP, sizeof m);
  const NodeAddr sender = rctxP->sender.addr;
  Errno err = E_OK;
  switch (m.msgType)
  {
    case PfsckAskToSend:
      mutex.acquire();
      if (!inScan(sender))
        err = E_INVAL;
      else
        err = waitToSend.queue(sender, nodeInfoIntransit);
      mutex.release();
      if (err != E_OK)
        return err;
      // Every client waits, even when nobody sends: the leave comes as a
      // message of its own.
      replyWorkInfo(rctxP, PfsckWait);
      break;
    case PfsckGoAhead:
      // Only the check's manager gives a client leave to send.
      if (!(sender == fsckP->cmdNode))
        return E_INVAL;
      mutex.acquire();
      exportWait = 0;
      cond.broadcast(E_OK);
      mutex.release();
      replyWorkInfo(rctxP, PfsckGoAhead);
      return E_OK;
    case PfsckPart:
    case PfsckLastPart:
      mutex.acquire();
      if (nodeInfoIntransit != sender || m.phase != phase || !work.holdsStep(sender, m.step))
        err = E_INVAL;
      mutex.release();
      if (err != E_OK)
        return err;
      err = serverWorkInfoReceive(rctxP->ncP, &m, msg.dataP(), msg.dataLen());
      if (m.msgType == PfsckLastPart)
      {
        mutex.acquire();
        if (nodeInfoIntransit == sender)
          nodeInfoIntransit = NoSender;
        mutex.release();
      }
      if (err != E_OK)
      {
        // A part that does not fit what came of the step: the sender's
        // steps are taken back and others may send.
        mutex.acquire();
        handleNodeError(sender);
        mutex.release();
        return err;
      }
      replyWorkInfo(rctxP, m.msgType);
      break;
    default:
      // "Wait" is only ever a reply.
      return E_INVAL;
  }
  mutex.acquire();
  if (nodeInfoIntransit == NoSender)
    informNextWaiter();
  mutex.release();
  return E_OK;
}

Errno ParallelFsck::serverWorkInfoReceive(const NodeChar *ncP, const pfsckWorkInfoMsg *mP, const char *dataP,
                                          size_t dataLen)
{
  if ((fsckP->fsckFlags & FsckVeryVerbose) != 0 && fsckP->sock >= 0)
    mP->dump(fsckP->sock);
  const pfsckWorkInfoMsg &m = *mP;
  mutex.acquire();
  pfsckWorkInfoReceived *recP = receivedQueue(m.step);
  if (recP == nullptr)
  {
    mutex.release();
    return E_NOMEM;
  }
  int64_t stepFirst = -1, stepLast = -1;
  if (!stepRange(m.step, &stepFirst, &stepLast))
  {
    mutex.release();
    return E_INVAL;
  }
  // Each of the first part's items once: one a redone step sends again
  // is not merged twice, and one that was refused counts as not received.
  auto item = [&](uint8_t flag, int32_t length, auto importer) {
    if (length <= 0 || !recP->takeItem(flag))
      return E_OK;
    const Errno e = importer();
    if (e != E_OK)
      recP->flags &= static_cast<uint8_t>(~flag);
    return e;
  };
  Errno err = item(pfsckWorkInfoReceived::RepStatsRcvd, m.repStatsLength,
                   [&] { return fsckP->repStats.import(ncP, m.repStatsLength, dataP + m.repStatsOffset); });
  if (err == E_OK)
    err = item(pfsckWorkInfoReceived::DupFragsRcvd, m.dupFragLength,
               [&] { return fsckP->dupFragListP->import(ncP, m.dupFragLength, dataP + m.dupFragOffset); });
  if (err == E_OK)
    err = item(pfsckWorkInfoReceived::ProblemListRcvd, m.problemListLength, [&] {
      return fsckP->problemListP->import(ncP, m.problemListLength, dataP + m.problemListOffset);
    });
  if (err == E_OK)
    err = item(pfsckWorkInfoReceived::StatsRcvd, m.statsLength,
               [&] { return fsckP->stats.import(ncP, m.statsLength, dataP + m.statsOffset); });
  bool merge = false;
  if (err == E_OK && m.inodeMapLength > 0)
  {
    if (m.inodeMapStartInode < stepFirst || m.inodeMapEndInode > stepLast)
      err = E_INVAL;
    else
      err = recP->takeInodeMapPart(m.inodeMapStartInode, m.inodeMapEndInode, &merge);
    if (err == E_OK && merge)
      err = fsckP->inodeMapP->import(ncP, static_cast<int>(m.inodeMapStartInode),
                                     static_cast<int>(m.inodeMapEndInode), m.inodeMapLength,
                                     dataP + m.inodeMapOffset);
  }
  if (err == E_OK && m.subblockMapLength > 0)
  {
    merge = false;
    if (m.poolId != poolId || m.subblockStartRegion < lowRegion || m.subblockEndRegion > highRegion)
      err = E_INVAL;
    else
      err = recP->takeSubblockMapPart(m.poolId, m.subblockStartRegion, m.subblockEndRegion, &merge);
    if (err == E_OK && merge)
      err = fsckP->subblockMapP->import(ncP, m.poolId, m.subblockStartRegion, m.subblockEndRegion,
                                        m.subblockMapLength, dataP + m.subblockMapOffset, fsckP->dupFragListP);
  }
  mutex.release();
  (void)dataLen;
  return err;
}

void ParallelFsck::doStop()
{
  mutex.acquire();
  const int n = nNodes;
  NodeAddr *destsP = n > 0 ? new (std::nothrow) NodeAddr[n] : nullptr;
  QxcReply *repliesP = n > 0 ? new (std::nothrow) QxcReply[n] : nullptr;
  if (n > 0 && (destsP == nullptr || repliesP == nullptr))
    work.setErrorIfNone(E_NOMEM);
  else
    for (int i = 0; i < n; i++)
      destsP[i] = nodeListP[i];
  mutex.release();
  if (destsP != nullptr && repliesP != nullptr)
  {
    const DiskUID uid = sgP->sgUid;
    const int failed = qxcSendVa(sgP->homeClusterP.get(), PfsckServiceWord, PFSCK_STOP, n, destsP, repliesP,
                                 nullptr, static_cast<int>(sizeof uid), &uid, QXC_PL_END, nullptr);
    if (failed != 0)
      TRACE_X(TRACE_fsck, 1, 0x33203002, "pfsck stop: failures 0x%X", failed);
    qxcFreeReplyData(n, repliesP);
  }
  delete[] destsP;
  delete[] repliesP;
}

void ParallelFsck::handleNodeFailurePhase1(NodeAddr mgrNode)
{
  mutex.acquire();
  if (sgP->myAddr == mgrNode)
  {
    work.handleNodeFailure(1, NoSender);
    waitToSend.cleanFailed(NoSender, ParallelWork::nodeUpP);
    if (nodeInfoIntransit != NoSender && !ParallelWork::nodeUpP(nodeInfoIntransit))
    {
      nodeInfoIntransit = NoSender;
      informNextWaiter();
    }
  }
  else if (!ParallelWork::nodeUpP(mgrNode))
    __atomic_store_n(&fsckP->clientTerm, 1, __ATOMIC_RELEASE);
  cond.broadcast(E_OK);
  mutex.release();
}

void ParallelFsck::stopClient()
{
  __atomic_store_n(&fsckP->clientTerm, 1, __ATOMIC_RELEASE);
  wakeExportWaiters();
}

Errno ParallelFsck::takeSteps()
{
  const NodeAddr me = sgP->myAddr;
  Errno err = E_OK;
  mutex.acquire();
  for (;;)
  {
    int step = -1;
    if (work.getStep(me, &step, 1) != E_OK)
      break;
    int64_t first = -1, last = -1;
    (void)stepRange(step, &first, &last);
    stepMessage(true, me, first, last);
    pfsckWorkInfoReceived *recP = receivedQueue(step);
    if (recP == nullptr)
    {
      (void)work.endStep(me, step, E_NOMEM, 1);
      err = E_NOMEM;
      break;
    }
    // A step a failed client had begun to ship: what arrived of it is
    // not counted twice.
    if ((recP->flags & pfsckWorkInfoReceived::SubblockMapRcvd) != 0)
      fsckP->subblockMapP->excludeRegions(recP->startRegion, recP->endRegion);
    if ((recP->flags & pfsckWorkInfoReceived::StatsRcvd) != 0)
      __atomic_store_n(&fsckP->stats.suppress, 1, __ATOMIC_RELAXED);
    if ((recP->flags & pfsckWorkInfoReceived::DupFragsRcvd) != 0)
      fsckP->dupFragListP->setSuppress(1);
    mutex.release();
    err = fsckP->checkRegions(static_cast<CheckPhase>(phase), poolId, lowRegion, highRegion,
                              static_cast<int>(first), static_cast<int>(last), me);
    mutex.acquire();
    (void)work.endStep(me, step, err, 1);
    stepMessage(false, me, first, last);
    fsckP->subblockMapP->excludeRegions(-1, -1);
    __atomic_store_n(&fsckP->stats.suppress, 0, __ATOMIC_RELAXED);
    fsckP->dupFragListP->setSuppress(0);
    receivedDequeue(step);
    if (err != E_OK)
      break;
  }
  mutex.release();
  return err;
}

Errno ParallelFsck::doCheckRegions(int32_t phaseArg, int32_t pool, int32_t low, int32_t high, int64_t nInodesArg,
                                   int32_t inodesPerBlock, unsigned flags, int32_t nThreads, int nOther,
                                   const NodeAddr *nodesP)
{
  if (nOther < 0 || nOther > NODEADDR_MAX_NODES || (nOther > 0 && nodesP == nullptr))
    return E_INVAL;
  QxcReply *repliesP = nOther > 0 ? new (std::nothrow) QxcReply[nOther] : nullptr;
  NodeAddr *listP = nOther > 0 ? new (std::nothrow) NodeAddr[nOther] : nullptr;
  PfsckStepPlan plan;
  Errno err = pfsckPlanSteps(nInodesArg, inodesPerBlock, nOther, &plan);
  if (err == E_OK && nOther > 0 && (repliesP == nullptr || listP == nullptr))
    err = E_NOMEM;
  if (err == E_OK && (plan.inodesPerStep > INT32_MAX || plan.nSteps > INT32_MAX))
    err = E_INVAL;
  mutex.acquire();
  if (err == E_OK)
  {
    for (int i = 0; i < nOther; i++)
      listP[i] = nodesP[i];
    delete[] nodeListP;
    nodeListP = listP;
    listP = nullptr;
    nNodes = nOther;
    phase = phaseArg;
    poolId = pool;
    lowRegion = low;
    highRegion = high;
    nInodes = nInodesArg;
    scanFlags = flags;
    nInodesPerStep = static_cast<int>(plan.inodesPerStep);
  }
  mutex.release();
  if (err == E_OK)
    err = work.init(sgP, 0, static_cast<int>(plan.nSteps));
  if (err != E_OK)
  {
    delete[] repliesP;
    delete[] listP;
    return err;
  }

  int failed = 0;
  if (nOther > 0)
  {
    pfsckStartMsg *startP = reinterpret_cast<pfsckStartMsg *>(msgBufP);
    pfsckStartMsg s;
    s.phase = phaseArg;
    s.mgrNode = static_cast<int32_t>(sgP->myAddr.value());
    s.poolId = pool;
    s.lowRegion = low;
    s.highRegion = high;
    s.fsckFlags = flags;
    s.nThreads = nThreads;
    s.nInodesPerStep = nInodesPerStep;
    s.dupFragLength = 0;
    if (phaseArg == PfsckPhaseFrags)
    {
      int len = 0;
      err = fsckP->dupFragListP->Export(msgDataLength - static_cast<int>(sizeof s), &len, msgBufP + sizeof s);
      if (err != E_OK)
        work.setErrorIfNone(err);
      s.dupFragLength = len;
    }
    memcpy(startP, &s, sizeof s);
    if (err == E_OK)
    {
      const char *name = sgP->getName();
      failed = qxcSendVa(sgP->homeClusterP.get(), PfsckServiceWord, PFSCK_START, nOther, nodeListP, repliesP,
                         nullptr, static_cast<int>(strlen(name) + 1), name,
                         static_cast<int>(sizeof s) + s.dupFragLength, msgBufP, QXC_PL_END, nullptr);
      if (failed != 0)
        TRACE_X(TRACE_fsck, 1, 0x33203003, "pfsck start: failures 0x%X", failed);
      qxcFreeReplyData(nOther, repliesP);
    }
  }
  delete[] repliesP;
  if (err != E_OK)
    return work.getError();

  // With -xx the manager leaves the steps to the others, as long as all of
  // them started; a given-back step it takes over all the same.
  bool takeOwn = (flags & FsckManagerNoSteps) == 0 || nOther == 0 || failed != 0;
  for (;;)
  {
    if (takeOwn)
    {
      const Errno ownErr = takeSteps();
      if (ownErr != E_OK)
      {
        work.setError(ownErr);
        break;
      }
    }
    if (work.waitWorkers() == 0)
      break;
    takeOwn = true;
  }
  return work.getError();
}
