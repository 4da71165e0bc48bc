// A worker's request for work and the master's answer (PitManager.h).
#include <new>

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/pit/PitMsgs.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// Whether adding o's counters keeps every one of d's within an int32.
bool countsFit(const ErrorDetails &d, const ErrorDetails &o)
{
  const int32_t a[] = {d.avail, d.brok, d.repg, d.reps, d.bal, d.other, d.ok, d.total};
  const int32_t b[] = {o.avail, o.brok, o.repg, o.reps, o.bal, o.other, o.ok, o.total};
  for (size_t i = 0; i < sizeof a / sizeof a[0]; i++)
    if (b[i] < 0 || a[i] > INT32_MAX - b[i])
      return false;
  return true;
}

PitWorkStruct wireOf(PitWorkItem *itemP)
{
  const PitWorkStruct w = pitToWire(itemP != nullptr ? *itemP : PitWorkItem::empty());
  delete itemP;
  return w;
}

}  // namespace

Errno PitManager::requestWork()
{
  PitWorkRequest req{};
  req.sgUid = sgP->sgUid;
  req.units = maxWorkThreads;
  req.returned = wireOf(returnList.dequeueHead());
  // A parent whose range the master still has to move past a handed-back
  // file waits until that file went: the master matches the report
  // against the moved range.
  req.completed = wireOf(returnList.isEmpty() ? completedList.dequeueHead() : nullptr);
  const Errno sentErr = error;
  req.error = sentErr;
  pitErrorsToWire(nodeErrors, req.errorDetails);
  nodeErrors = ErrorDetails();
  NodeAddr dest = master;
  QxcReply reply;
  reply.clear();
  mutex.release();
  const int failed = qxcSendVa(sgP->homeClusterP.get(), PitServiceWord, PIT_GetInodes, 1, &dest, &reply, nullptr,
                               static_cast<int>(sizeof req), &req, QXC_PL_END, nullptr);
  mutex.acquire();
  Errno err = E_OK;
  PitWorkItem got;
  if (failed != 0 || reply.status != QxcReply::success)
    err = reply.err != E_OK ? reply.err : E_IO;
  else
  {
    rpc_PitWorkReply view(reply.reply_data, static_cast<size_t>(reply.reply_len));
    if (view.cnvmsg(reply.peer) != E_OK || pitFromWire(view.record().item, inodeLimit, &got) != E_OK)
      err = E_INVAL;
  }
  qxcFreeReplyData(1, &reply);
  TRACE_X(TRACE_fs, 3, 0x50495403, "PitManager::requestWork: inodes %d-%d snap %d err %d\n", got.startInode,
          got.endInode, got.snapId, err);
  if (err != E_OK)
  {
    abort(err);
    return err;
  }
  fatalErrorReported = isFatalError(sentErr) ? 1 : 0;
  // Stopped meanwhile: what came is not worked.
  if (error != E_OK)
    return E_OK;
  if (!got.isAssigned())
  {
    PitWorkItem *p = workList.headP;
    while (p != nullptr && p->isAssigned())
      p = p->nextP;
    if (p == nullptr)
      workComp = 1;
    return E_OK;
  }
  auto *parentP = new (std::nothrow) PitWorkItem(got);
  auto *itemP = new (std::nothrow) PitWorkItem(got);
  if (parentP == nullptr || itemP == nullptr)
  {
    delete parentP;
    delete itemP;
    abort(E_NOMEM);
    return E_NOMEM;
  }
  parentP->node = sgP->myAddr;
  parentP->childCount = 1;
  assignedList.enqueue(parentP);
  itemP->node = NodeAddr(-1);
  itemP->parentP = parentP;
  workList.enqueue(itemP);
  return E_OK;
}

void PitManager::handleWorkRequest(NodeAddr node, int units, const PitWorkItem &returned,
                                   const PitWorkItem &completed, Errno requesterErr, const ErrorDetails &details,
                                   PitWorkItem *outP)
{
  // A node reports only its own ranges.
  if (returned.isAssigned() && returned.node == node)
    (void)returnWork(returned);
  if (completed.isAssigned() && completed.node == node)
    completedWork(completed, requesterErr);
  mutex.acquire();
  if (totErrorsP != nullptr && countsFit(*totErrorsP, details))
    (void)totErrorsP->merge(details);
  mutex.release();
  if (isFatalError(requesterErr))
    pitAbort(requesterErr);
  (void)getWork(node, units, outP);
}
