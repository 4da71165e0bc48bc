// The handlers of the online check's allocation messages on a mounting
// node and on the checking node (AllocMsgQueues.h).  Every record is
// converted and checked, and its sender found in the cluster, before the
// file system is looked up: a malformed one gets 22.
#include <string.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/AllocMsgQueue.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloc/OnlineAllocCalls.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"
#ifdef KOVA_TEST_HOOKS
#include "qx/tasking/TriggerPoint.h"
#endif

namespace {

const Errno E_FS_NOT_HERE = 19;

#ifdef KOVA_TEST_HOOKS
// Tests have one node refuse a check's start, as one without the memory
// for its table would.
TriggerPoint failAllocMsgStart("failAllocMsgStart", "A start of the online check's reporting is refused with 12");
// ... and its end, as one whose file system lookup failed would.
TriggerPoint failAllocMsgEnd("failAllocMsgEnd", "An end of the online check's reporting is refused with 5");
#endif

uint32_t lengthOf(const RpcContext *rctxP)
{
  return rctxP->msgP != nullptr ? rctxP->msgP->msg_len : 0;
}

// The stripe group of a DiskUID with a use held.
Errno useByUid(const DiskUID &uid, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK || sgP == nullptr)
    return err != E_OK ? err : E_FS_NOT_HERE;
  if (sgP->sgMgrDataP == nullptr)
  {
    sgP->EndUse();
    return E_FS_NOT_HERE;
  }
  *sgPP = sgP;
  return E_OK;
}

Errno replyDone(RpcContext *rctxP)
{
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

// A start's parts: each a range of regions of a pool checked by the
// sender itself, and one of them, the range the allocation set watches.
Errno checkParts(const rpc_FSCKMsgStartMsg &msg, const RpcContext *rctxP)
{
  if (msg.nParts() != 1)
    return E_INVAL;
  for (int32_t i = 0; i < msg.nParts(); i++)
  {
    const fspart p = msg.part(i);
    if (p.lowRegion < 0 || p.highRegion < p.lowRegion || p.poolId < 0 || (p.poolId & 0xFFFF) >= MaxAllocPools ||
        !(NodeAddr(p.node) == rctxP->sender.addr))
      return E_INVAL;
  }
  return E_OK;
}

// The stripe group of a DiskUID with a use held, given to op; its error,
// or the empty reply.  A start, end or terminate (joined) waits for this
// node's join in flight, whose answer installs the routing table as the
// manager had it: the check's message is applied after it, not undone
// by it.
template <typename Op>
Errno withFs(RpcContext *rctxP, const DiskUID &uid, Op op, bool joined = false)
{
  StripeGroup *sgP = nullptr;
  Errno err = E_OK;
  if (joined)
  {
    err = SGMountRPCWait(&sgP, uid);
    if (err == E_OK && sgP != nullptr)
      SGMountJoinWait(sgP);
    if (err == E_OK && sgP != nullptr && sgP->sgMgrDataP == nullptr)
    {
      sgP->EndUse();
      err = E_FS_NOT_HERE;
    }
    else if (err == E_OK && sgP == nullptr)
      err = E_FS_NOT_HERE;
  }
  else
    err = useByUid(uid, &sgP);
  if (err != E_OK)
    return err;
  err = op(sgP);
  sgP->EndUse();
  return err != E_OK ? err : replyDone(rctxP);
}

}  // namespace

Errno AllocMsgQueues::startReporting(StripeGroup *sgP, const fspart &part)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  sgP->openCloseLock.acquireWeakExcl();
  // The table changes under the client mutex, as a join changes it.
  mgrP->clientMutex.acquire();
  // The checking node failed since the last start: that reporting ends
  // first.
  if (stopped(sgP))
    DoneAllocationMessages(sgP);
  // A node that joined while the check began the pass may have the
  // table from the manager's answer and be told by the check as well.
  const bool fromJoin = sameDest(sgP, 1, &part);
  Errno err = fromJoin ? E_OK : installDest(sgP, 1, &part);
  // The start of the table a join installed: the node did not miss it.
  if (err == E_OK && fromJoin)
    destOf(sgP)->setMissedStart(false);
  if (err == E_OK)
  {
    // Begun already where the join found the file system open.
    err = beginReporting(sgP);
    // A start that could not begin leaves nothing behind, so that the
    // checking node's next start is not refused.
    if (err != E_OK)
      DoneAllocationMessages(sgP);
  }
  mgrP->clientMutex.release();
  const bool mounted = sgP->fsP.get() != nullptr;
  sgP->openCloseLock.releaseWeakExcl();
  // What this node holds changed in memory is written, so that the
  // check's scan of the disk sees this node's files as they are; what it
  // allocates from now on is reported.
  if (err == E_OK && mounted)
    err = reportIncore(sgP);
  else if (err == E_OK)
    err = FlushAll(sgP);
  // That covers a report due after a join of this table.
  int32_t due = JoinReportDue;
  if (err == E_OK && mounted)
    (void)__atomic_compare_exchange_n(&mgrP->allocMsgJoinReport, &due, JoinReportNone, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST);
  return err;
}

Errno AllocMsgQueues::endReporting(StripeGroup *sgP, bool needTable)
{
  Errno err = E_OK;
  SGMgrData *mgrP = sgP->sgMgrDataP;
  sgP->openCloseLock.acquireWeakExcl();
  mgrP->clientMutex.acquire();
  if (needTable && destOf(sgP) == nullptr)
    err = E_INVAL;
  else
    DoneAllocationMessages(sgP);
  mgrP->clientMutex.release();
  sgP->openCloseLock.releaseWeakExcl();
  return err;
}

Errno AllocMsgQueues::recordReports(NodeAddr from, StripeGroup *sgP, const rpc_FSCKMsgAllocMsgs &msg)
{
  if (sgP->allocSetP.get() == nullptr || sgP->fsP.get() == nullptr)
    return E_FS_NOT_HERE;
  for (uint32_t i = 0; i < msg.nMsgs(); i++)
  {
    const allocMsg m = msg.msg(i);
    int pool = 0, subblock = 0;
    RegionId regNo = NoRegion;
    // The sector in this node's numbering of the map; one that names no
    // place of the map is the sender's fault.
    if (SGAllocSet::diskSector2AllocSubblk(m.sector, m.diskIndex + 1, sgP, &pool, &regNo, &subblock) != E_OK)
      return E_INVAL;
    Errno err = onlineAllocCalls.recorder(from, sgP, m.diskIndex + 1, regNo, subblock, m.nSubblocks);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno AllocMsgQueues::fakeSyncHere(StripeGroup *sgP)
{
  // A join that installed the pass's table may not have made its report
  // yet: the compare that follows needs it.
  Errno err = reportAfterJoin(sgP);
  if (err != E_OK)
    return err;
  // The check is about to read the disk: what this node changed is
  // written first (outside the open lock: a sync takes its time).
  err = sgP->fsP.get() != nullptr ? onlineAllocCalls.syncForCheck(sgP) : E_OK;
  if (err != E_OK)
    return err;
  sgP->openCloseLock.acquireWeakExcl();
  if (sgP->fsP.get() != nullptr)
    err = onlineAllocCalls.fakeSync(sgP);
  sgP->openCloseLock.releaseWeakExcl();
  return err;
}

Errno AllocMsgQueues::fakeSyncForCheck(StripeGroup *sgP)
{
  Errno err = fakeSyncHere(sgP);
  if (err != E_OK || sgP->sgMgrDataP == nullptr)
    return err;
  sgP->sgMgrDataP->clientMutex.acquire();
  const AllocMsgDest *destP = destOf(sgP);
  const bool missed = destP != nullptr && destP->missedStart();
  sgP->sgMgrDataP->clientMutex.release();
  if (missed)
  {
    TRACE_X(TRACE_fs, 1, 0x32101203, "fakeSync %s: the check's start of this pass was missed here\n",
            sgP->getName());
    err = E_AGAIN;
  }
  return err;
}

Errno AllocMsgQueues::StartMsgHandler(RpcContext *rctxP, char *dataP)
{
  rpc_FSCKMsgStartMsg msg(dataP, lengthOf(rctxP));
  if (msg.cnvmsg(rctxP->ncP) != E_OK || !allocMsgSenderKnown(rctxP) || checkParts(msg, rctxP) != E_OK)
    return E_INVAL;
  const fspart part = msg.part(0);
#ifdef KOVA_TEST_HOOKS
  if (failAllocMsgStart.goesOff())
    return E_NOMEM;
#endif
  return withFs(rctxP, msg.uid(), [&](StripeGroup *sgP) { return startReporting(sgP, part); }, true);
}

Errno AllocMsgQueues::EndMsgHandler(RpcContext *rctxP, char *dataP)
{
  DiskUID uid;
  if (takeFSCKUidMsg(dataP, lengthOf(rctxP), &uid) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
#ifdef KOVA_TEST_HOOKS
  if (failAllocMsgEnd.goesOff())
    return E_IO;
#endif
  // A node that joined after the check ended the pass has no table: the
  // answer to its join carried none.
  return withFs(rctxP, uid, [](StripeGroup *sgP) { return endReporting(sgP, false); }, true);
}

Errno AllocMsgQueues::TerminateMsgHandler(RpcContext *rctxP, char *dataP)
{
  rpc_FSCKMsgTerminate msg(dataP, lengthOf(rctxP));
  if (msg.cnvmsg(rctxP->ncP) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
  return withFs(rctxP, msg.uid(), [](StripeGroup *sgP) { return endReporting(sgP, false); }, true);
}

Errno AllocMsgQueues::AllocMsgHandler(RpcContext *rctxP, char *dataP)
{
  rpc_FSCKMsgAllocMsgs msg(dataP, lengthOf(rctxP));
  if (msg.cnvmsg(rctxP->ncP) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
  for (uint32_t i = 0; i < msg.nMsgs(); i++)
    if (msg.msg(i).nSubblocks == 0 || msg.msg(i).diskIndex < 0 || msg.msg(i).sector < 0)
      return E_INVAL;
  const NodeAddr from = rctxP->sender.addr;
  return withFs(rctxP, msg.uid(), [&](StripeGroup *sgP) { return recordReports(from, sgP, msg); });
}

Errno AllocMsgQueues::mhFakeSync(RpcContext *rctxP, char *dataP)
{
  DiskUID uid;
  if (takeFSCKUidMsg(dataP, lengthOf(rctxP), &uid) != E_OK || !allocMsgSenderKnown(rctxP))
    return E_INVAL;
  return withFs(rctxP, uid, fakeSyncForCheck);
}
