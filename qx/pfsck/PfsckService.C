// The parallel check's message service (PfsckService.h).
#include "qx/pfsck/PfsckService.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/ParallelFsck.h"
#include "qx/pfsck/PfsckMsg.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName PfsckWorkerThread = 116;  // "PFSCK parallel worker"

const QxcMsgDesc pfsckTable[PfsckNMsgTypes] = {
  {pfsckStartMH, "PFSCK_START", 0},
  {pfsckGetStepMH, "PFSCK_GETSTEP", 0},
  {pfsckWorkInfoMH, "PFSCK_WORKINFO", 0},
  {pfsckStopMH, "PFSCK_STOP", 0},
};

uint32_t svcMsgLength(const RpcContext *rctxP)
{
  return rctxP->msgP != nullptr ? rctxP->msgP->msg_len : 0;
}

bool senderIsMember(const RpcContext *rctxP)
{
  return rctxP->ccP != nullptr && rctxP->ccP->isMemberNode(rctxP->sender.addr);
}

// What a start hands its worker thread: the stripe group (one use held),
// the sender's characteristics, and the record with its export.
struct PfsckStartBlock
{
  StripeGroup *sgP;
  NodeChar nc;
  size_t restLen;
  char *restP;  // the record, then the export
};

// The stripe group of a message's DiskUID with a use held: 22 when there
// is none here, 666 when it is panicked.
Errno useByUid(const DiskUID &uid, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK || sgP == nullptr)
    return err != E_OK ? err : E_INVAL;
  if (sgP->isPanicked() || sgP->sgMgrDataP == nullptr)
  {
    err = sgP->isPanicked() ? ParallelWork::PanicErr : E_INVAL;
    sgP->EndUse();
    return err;
  }
  *sgPP = sgP;
  return E_OK;
}

// A step or work-info message, its record converted and checked first,
// given to the check running for its file system: 22 when none runs.
template <typename View>
Errno toCheck(RpcContext *rctxP, char *dataP, Errno (ParallelFsck::*mh)(RpcContext *, char *))
{
  View view(dataP, svcMsgLength(rctxP));
  if (view.cnvmsg(rctxP->ncP) != E_OK || !senderIsMember(rctxP))
    return E_INVAL;
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);
  StripeGroup *sgP = nullptr;
  Errno err = useByUid(uid, &sgP);
  if (err != E_OK)
    return err;
  Fsck *fsckP = sgP->sgMgrDataP->getFsckReference();
  if (fsckP == nullptr || fsckP->parallelP == nullptr)
    err = E_INVAL;
  else
    err = (fsckP->parallelP->*mh)(rctxP, dataP);
  if (fsckP != nullptr)
    sgP->sgMgrDataP->putFsckReference(fsckP);
  sgP->EndUse();
  return err;
}

}  // namespace

const QxcMsgDesc *pfsckMsgTable()
{
  return pfsckTable;
}

Errno pfsckInitMH()
{
  return qxcRegisterService(PfsckService, PfsckVersion, PfsckNMsgTypes, pfsckTable);
}

Errno pfsckStartMH(RpcContext *rctxP, char *dataP)
{
  rpc_PFSCK_START2 msg(dataP, svcMsgLength(rctxP));
  if (msg.cnvmsg(rctxP->ncP) != E_OK || !senderIsMember(rctxP))
    return E_INVAL;
  // The manager starts its clients itself; a start naming another node
  // as the manager is not one.
  if (!(NodeAddr(msg.record().mgrNode) == rctxP->sender.addr))
    return E_INVAL;
  auto *blockP = new (std::nothrow) PfsckStartBlock();
  char *restP = new (std::nothrow) char[msg.rest()];
  if (blockP == nullptr || restP == nullptr)
  {
    delete blockP;
    delete[] restP;
    return E_NOMEM;
  }
  memcpy(restP, msg.recordP(), msg.rest());
  blockP->restP = restP;
  blockP->restLen = msg.rest();
  blockP->nc = rctxP->ncP != nullptr ? *rctxP->ncP : myNodeChar;

  // The open may meet damaged structures, as the check does; the worker
  // keeps its own name once the handler is done.
  Thread *thP = Thread::currentThP();
  const ThreadName oldName = thP != nullptr ? thP->name : 0;
  Thread::changeName(QxfsckCommandThread);
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, msg.name(), SG_USE_CREATE | SG_USE_WAIT_CLEANUP |
                                                   SG_USE_WAIT_PANIC, rctxP->ccP, -1);
  if (err == E_OK && sgP == nullptr)
    err = E_INVAL;
  if (err == E_OK && (err = PVXOpenFS(sgP, OpenForOffLineFSCKHelper, 1, -1)) != E_OK)
    sgP->EndUse();
  if (err == E_OK)
  {
    blockP->sgP = sgP;
    if (newThread(PfsckWorkerThread, pfsckWorkerThreadH, blockP) == nullptr)
    {
      sgP->EndUse();
      err = E_NOMEM;
    }
  }
  if (thP != nullptr)
    Thread::changeName(oldName);
  if (err != E_OK)
  {
    delete[] restP;
    delete blockP;
    return err;
  }
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

void pfsckWorkerThreadH(void *argP)
{
  auto *blockP = static_cast<PfsckStartBlock *>(argP);
  Thread::changeName(QxfsckCommandThread);
  StripeGroup *sgP = blockP->sgP;
  pfsckStartMsg rec;
  memcpy(&rec, blockP->restP, sizeof rec);
  const NodeAddr mgrNode(rec.mgrNode);
  Errno err = E_OK;
  Fsck *fsckP = new (std::nothrow) Fsck(-1, sgP, static_cast<int>(rec.fsckFlags), "/tmp", 1, 0, rec.nThreads,
                                        mgrNode, &err, 0, -1, 0);
  if (fsckP == nullptr)
    err = E_NOMEM;
  if (err != E_OK)
  {
    // The manager takes this node out of the pass.
    pfsckStepMsg req;
    req.sgID = sgP->sgUid;
    req.phase = rec.phase;
    req.err = err;
    req.poolId = rec.poolId;
    req.lowRegion = rec.lowRegion;
    req.highRegion = rec.highRegion;
    req.step = -1;
    req.startInode = req.endInode = -1;
    QxcReply reply;
    reply.clear();
    NodeAddr dest = mgrNode;
    (void)qxcSendVa(sgP->homeClusterP.get(), PfsckServiceWord, PFSCK_GETSTEP, 1, &dest, &reply, nullptr,
                    static_cast<int>(sizeof req), &req, QXC_PL_END, nullptr);
    qxcFreeReplyData(1, &reply);
  }
  else
  {
    err = fsckP->parallelP->clientCheckRegions(&blockP->nc, rec.phase, mgrNode, rec.poolId, rec.lowRegion,
                                               rec.highRegion, rec.dupFragLength,
                                               blockP->restP + sizeof(pfsckStartMsg));
    TRACE_X(TRACE_fsck, 1, 0x33202001, "pfsck client pass ended, err %d", err);
  }
  delete fsckP;
  delete[] blockP->restP;
  delete blockP;
  // The open of the start is closed again: the node leaves the manager's
  // list, so that the next check or mount does not find fs1 in use here.
  const Errno closeErr = PVXCloseFSForFsck(sgP);
  if (closeErr != E_OK)
    TRACE_X(TRACE_fsck, 1, 0x33202002, "pfsck client close, err %d", closeErr);
  sgP->EndUse();
}

Errno pfsckGetStepMH(RpcContext *rctxP, char *dataP)
{
  return toCheck<rpc_PFSCK_GETSTEP>(rctxP, dataP, &ParallelFsck::getStepMH);
}

Errno pfsckWorkInfoMH(RpcContext *rctxP, char *dataP)
{
  return toCheck<rpc_PFSCK_WORKINFO>(rctxP, dataP, &ParallelFsck::workInfoMH);
}

Errno pfsckStopMH(RpcContext *rctxP, char *dataP)
{
  if (dataP == nullptr || svcMsgLength(rctxP) < PfsckStopMsgLen || !senderIsMember(rctxP))
    return E_INVAL;
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);
  StripeGroup *sgP = nullptr;
  Errno err = useByUid(uid, &sgP);
  if (err != E_OK)
    return err;
  Fsck *fsckP = sgP->sgMgrDataP->getFsckReference();
  // Only the check's manager stops its clients.
  if (fsckP == nullptr || fsckP->parallelP == nullptr || !(fsckP->cmdNode == rctxP->sender.addr) ||
      fsckP->cmdNode == sgP->myAddr)
    err = E_INVAL;
  else
    fsckP->parallelP->stopClient();
  if (fsckP != nullptr)
    sgP->sgMgrDataP->putFsckReference(fsckP);
  sgP->EndUse();
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

void pfsckNodeFailure(StripeGroup *sgP)
{
  if (sgP->sgMgrDataP == nullptr)
    return;
  // A node reporting allocations to a checking node that failed stops.
  AllocMsgQueues::checkNodeFailed(sgP, [](NodeAddr n) {
    ClusterConfiguration *ccP = myClusterCfg();
    return ccP != nullptr && ccP->getNodeStatus(n) == NodeInfo::nodeUp;
  });
  Fsck *fsckP = sgP->sgMgrDataP->getFsckReference();
  if (fsckP == nullptr)
    return;
  if (fsckP->parallelP != nullptr)
    fsckP->parallelP->handleNodeFailurePhase1(fsckP->cmdNode);
  sgP->sgMgrDataP->putFsckReference(fsckP);
}
