// Response time-outs and orphans (dmEventTimeouts.h).
#include "qx/dmapi/dmEventTimeouts.h"

#include "qx/dmapi/dmEventBox.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/synch.h"

namespace {

dmEventBoxHead *headOf(MailboxHeader *mbP)
{
  return reinterpret_cast<dmEventBoxHead *>(mbP);
}

KernelMailbox *kernelBox(MailboxHeader *mbP)
{
  return static_cast<KernelMailbox *>(static_cast<Mailbox *>(mbP));
}

int32_t atomicAdd(int32_t *p, int32_t delta)
{
  return __atomic_fetch_add(p, delta, __ATOMIC_SEQ_CST);
}

// The box (off the in-progress list) to the head of the orphan list.
void pushOrphan(MailboxState *st, MailboxHeader *mbP)
{
  mbP->prevWaitingP = 0;
  mbP->nextWaitingP = st->orphanEventboxList;
  if (st->orphanEventboxList != 0)
    static_cast<MailboxHeader *>(synchPtr(st->orphanEventboxList))->prevWaitingP = synchForm(mbP);
  st->orphanEventboxList = synchForm(mbP);
  atomicAdd(&st->curNumOrphanEvents, 1);
  atomicAdd(&st->numOrphanEvents, 1);
}

void unlinkOrphan(MailboxState *st, MailboxHeader *mbP)
{
  if (mbP->prevWaitingP != 0)
    static_cast<MailboxHeader *>(synchPtr(mbP->prevWaitingP))->nextWaitingP = mbP->nextWaitingP;
  else
    st->orphanEventboxList = mbP->nextWaitingP;
  if (mbP->nextWaitingP != 0)
    static_cast<MailboxHeader *>(synchPtr(mbP->nextWaitingP))->prevWaitingP = mbP->prevWaitingP;
  mbP->nextWaitingP = mbP->prevWaitingP = 0;
  atomicAdd(&st->curNumOrphanEvents, -1);
}

// One response-time-out tick of a waiting data or namespace box.  A box
// whose thread is not waiting yet (its worker still posts it), or whose
// outcome is in, loses the tick.  When the time runs out while the
// session's node has failed and its countdown runs, the event fails;
// otherwise the thread's wait ends with 678 and the box is an orphan.
void decrementTimeoutCounterAndReply(MailboxHeader *mbP)
{
  dmEventBoxHead *hP = headOf(mbP);
  if (hP->doTimeout == 0 || dmEbLoad(&hP->status) != dmEbAwaitingReply)
    return;
  if (--hP->timeoutCount > 0)
    return;
  hP->doTimeout = 0;
  if (hP->doRecovery != 0)
  {
    dmEndRecoveryCountdown(hP);
    if (dmEbSwap(&hP->status, dmEbAwaitingReply, dmEbFailedQuit))
      kernelBox(mbP)->reply();
    return;
  }
  if (!dmEbSwap(&hP->status, dmEbAwaitingReply, dmEbTimeoutExpired))
    return;
  kernelBox(mbP)->endWaitWith(E_DM_TIMEOUT);
  pushOrphan(Mailbox::stateP, mbP);
  TRACE_X(TRACE_dmapi, 2, 0x1E0E0801, "event box of type %u token %08X:%08X orphaned", hP->eventType,
          hP->eventToken.word[0], hP->eventToken.word[1]);
}

// One orphan tick: an orphan whose outcome is in and whose countdown runs
// out goes back to the free boxes.
void decrementOrphanTimeoutAndDiscard(MailboxHeader *mbP)
{
  dmEventBoxHead *hP = headOf(mbP);
  if (hP->doOrphanTimeout == 0)
    return;
  const int32_t s = dmEbLoad(&hP->status);
  if (s != dmEbReplyReceived && s != dmEbFailedQuit)
    return;
  if (--hP->orphanTimeoutCount > 0)
    return;
  MailboxState *st = Mailbox::stateP;
  unlinkOrphan(st, mbP);
  hP->doOrphanTimeout = 0;
  atomicAdd(&st->orphanTimeoutEventCount, -1);
  kernelBox(mbP)->freeKept();
}

}  // namespace

int32_t dmPostOrphanResponse(MailboxHeader *mbP, uint32_t response, int32_t dmrc, int32_t newStatus,
                             int32_t orphanTicks)
{
  dmEventBoxHead *hP = headOf(mbP);
  if (newStatus == dmEbFailedRepost)
    newStatus = dmEbFailedQuit;
  const int32_t cur = dmEbLoad(&hP->status);
  if ((cur != dmEbTimeoutExpired && cur != dmEbFailedQuit) ||
      (newStatus != dmEbReplyReceived && newStatus != dmEbFailedQuit))
    return cur;
  if (newStatus == dmEbReplyReceived)
  {
    hP->response = response;
    hP->dmrc = dmrc;
  }
  if (!dmEbSwap(&hP->status, cur, newStatus))
    return dmEbLoad(&hP->status);
  if (orphanTicks != -1 && hP->doOrphanTimeout == 0)
  {
    hP->orphanTimeoutCount = orphanTicks > 0 ? orphanTicks : 1;
    hP->doOrphanTimeout = 1;
    atomicAdd(&Mailbox::stateP->orphanTimeoutEventCount, 1);
  }
  return newStatus;
}

Errno DmHandleEventWaitTimeout(bool isTimeout, bool isOrphan)
{
  MailboxState *st = Mailbox::stateP;
  if (st == nullptr)
    return E_DAEMON_DEATH;
  Errno err = E_OK;
  if (isTimeout && __atomic_load_n(&st->timeoutEventCount, __ATOMIC_SEQ_CST) > 0)
    err = dmForEachWaitingEventBox(
      [](MailboxHeader *mbP, void *) {
        if (mbP->msgType == MBdmDataEventSync || mbP->msgType == MBdmNamespEventSync)
          decrementTimeoutCounterAndReply(mbP);
        return false;
      },
      nullptr);
  if (err == E_OK && isTimeout && __atomic_load_n(&st->timeoutEbWaitCount, __ATOMIC_SEQ_CST) > 0)
  {
    // Every thread waiting for a free box wakes; those with a response
    // time-out count the tick, the others wait again.
    ThMutex &f = st->freeListMutex[MBKernelDmEventBox];
    if (f.kAcquire() == E_OK)
    {
      st->freeRecordCond[MBKernelDmEventBox].broadcast(E_DM_TIMEOUT);
      f.release();
    }
  }
  if (err == E_OK && isOrphan && __atomic_load_n(&st->orphanTimeoutEventCount, __ATOMIC_SEQ_CST) > 0)
    err = dmForEachOrphanEventBox(
      [](MailboxHeader *mbP, void *) {
        decrementOrphanTimeoutAndDiscard(mbP);
        return false;
      },
      nullptr);
  return err;
}
