// Event recovery (dmEventRecovery.h).
#include "qx/dmapi/dmEventRecovery.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmEventBox.h"
#include "qx/dmapi/dmEventTimeouts.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessCleanup.h"
#include "qx/dmapi/dmWatchdogSchedule.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/dmapiTicks.h"
#include "qx/tasking/mbTables.h"

namespace {

bool boxMatches(const dmEventBoxHead &h, const EventRecoveryStruct &r)
{
  switch (r.mode & 3)
  {
    case dmRecoverMatchSession: return h.sessLoc.sid.get() == r.sid.get();
    case dmRecoverMatchNode: return h.sessLoc.node == r.node;
    case dmRecoverMatchFs: return h.sgId.word[0] == r.sgId.word[0] && h.sgId.word[1] == r.sgId.word[1];
    default: return true;
  }
}

// Fails the box or marks it to be posted again, unless its answer is in.
void checkRecoveryAndReply(MailboxHeader *mbP, const EventRecoveryStruct &r, int32_t newStatus)
{
  auto *hP = reinterpret_cast<dmEventBoxHead *>(mbP);
  if (dmEbLoad(&hP->status) == dmEbReplyReceived || !boxMatches(*hP, r))
    return;
  (void)dmPostResponseAndReply(mbP, DM_RESP_INVALID, 0, newStatus);
}

// Whether the watchdog counts session-failure ticks: it does when the
// time-out was positive at start-up.
std::atomic<bool> recoveryTicksRun{false};

// The session-failure time-out of a box whose session's node failed: a
// negative one (configured as none) lets the event wait for the session,
// 0 fails it at once, a positive one starts its countdown.  A countdown
// nothing would count down (the time-out became positive only after
// start-up) would leave the thread waiting for ever: it fails at once.
void activateRecoveryTimeout(MailboxHeader *mbP, const EventRecoveryStruct &r, int32_t ticks)
{
  auto *hP = reinterpret_cast<dmEventBoxHead *>(mbP);
  const int32_t s = dmEbLoad(&hP->status);
  if (s == dmEbReplyReceived || s == dmEbFailedRepost || s == dmEbFailedQuit || !boxMatches(*hP, r))
    return;
  if (ticks < 0)
    return;
  if (ticks == 0 || !recoveryTicksRun.load())
  {
    (void)dmPostResponseAndReply(mbP, DM_RESP_INVALID, 0, dmEbFailedQuit);
    return;
  }
  if (hP->doRecovery != 0)
    return;
  hP->recoveryCount = ticks;
  hP->doRecovery = 1;
  // The watchdog's recovery ticks walk the boxes only while countdowns
  // run: one more for every flag set, one less for every flag cleared.
  __atomic_fetch_add(&Mailbox::stateP->recoveryTimeoutEventCount, 1, __ATOMIC_SEQ_CST);
}

// One recovery tick of a box: a countdown that runs out fails the event
// and wakes its thread.  A box whose thread is not waiting (its worker
// still posts it, or its outcome is in) loses the tick.
void decrementRecoveryAndReply(MailboxHeader *mbP)
{
  auto *hP = reinterpret_cast<dmEventBoxHead *>(mbP);
  if (hP->doRecovery == 0 || dmEbLoad(&hP->status) != dmEbAwaitingReply)
    return;
  if (--hP->recoveryCount > 0)
    return;
  dmEndRecoveryCountdown(hP);
  if (dmEbSwap(&hP->status, dmEbAwaitingReply, dmEbFailedQuit))
    static_cast<KernelMailbox *>(static_cast<Mailbox *>(mbP))->reply();
}

}  // namespace

Errno DmHandleEventRecovery(const EventRecoveryStruct &r)
{
  if (r.mode < 0 || r.mode > dmRecoverMaxMode)
    return E_INVAL;
  TRACE_X(TRACE_dmapi, 2, 0x1E0E0601, "DmHandleEventRecovery: mode %d sid %llX node 0x%08X", r.mode,
          static_cast<unsigned long long>(r.sid.get()), r.node);
  struct Pass
  {
    const EventRecoveryStruct &r;
    int32_t ticks;
    int32_t newStatus;
  } p{r, shSeg()->dmapiWaitTicks[DmSessFailureTimer][0],
      r.mode < dmRecoverRepost ? dmEbFailedQuit : dmEbFailedRepost};
  Errno err = dmForEachWaitingEventBox(
    [](MailboxHeader *mbP, void *argP) {
      const Pass &p = *static_cast<const Pass *>(argP);
      if (p.r.mode >= dmRecoverCountdown)
        activateRecoveryTimeout(mbP, p.r, p.ticks);
      else
        checkRecoveryAndReply(mbP, p.r, p.newStatus);
      return false;
    },
    &p);
  if (err != E_OK)
    return err;
  // An orphan that will get no answer (its session failed or gave up, or
  // its node failed) fails, and is freed after the orphan time-out.
  return dmForEachOrphanEventBox(
    [](MailboxHeader *mbP, void *argP) {
      const Pass &p = *static_cast<const Pass *>(argP);
      auto *hP = reinterpret_cast<dmEventBoxHead *>(mbP);
      const int32_t s = dmEbLoad(&hP->status);
      if (s != dmEbReplyReceived && boxMatches(*hP, p.r) && (p.r.mode < dmRecoverCountdown || s != dmEbFailedQuit))
        (void)dmPostOrphanResponse(mbP, DM_RESP_INVALID, 0, dmEbFailedQuit, shSeg()->dmapiWaitTicks[DmOrphanTimer][0]);
      return false;
    },
    &p);
}

Errno dmActivateClientEventRecovery(int32_t mode, uint64_t sid, uint32_t node, const DiskUID &sgId)
{
  EventRecoveryStruct r = {};
  r.mode = mode;
  r.sid.set(sid);
  r.node = node;
  r.sgId = sgId;
  return DmHandleEventRecovery(r);
}

Errno dmRecoveryResendEvents(uint64_t sid, uint32_t owner)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (ccP == nullptr)
    return E_NOTREADY;
  auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
  if (dests == nullptr || replies == nullptr)
  {
    free(dests);
    free(replies);
    return E_NOMEM;
  }
  int n = 0;
  ccP->getBcastDests(dests, &n, true);
  EventRecoveryStruct r = {};
  r.mode = dmRecoverRepost | dmRecoverMatchSession;
  r.sid.set(sid);
  r.node = owner;
  // A node of unknown status that cannot be reached must not hold up the
  // session's resumption; a member answers at once.
  HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
  (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), dmMsgRecoverEvents, n, dests, replies, &timeout,
                  static_cast<int>(sizeof r), &r, QXC_PL_END);
  qxcFreeReplyData(n, replies);
  free(replies);
  free(dests);
  return E_OK;
}

Errno dmHandleRecoverEventsMsg(RpcContext *rctxP, char *dataP)
{
  EventRecoveryStruct r;
  memcpy(&r, dataP, sizeof r);
  if (rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0)
    dmConvert(r);
  // A node address of the sender's cluster, read in this cluster's terms.
  NodeAddr a(static_cast<int32_t>(r.node));
  if (!a.isReserved() && rctxP->ncP != nullptr && rctxP->ncP->clusterIdx >= 0)
    r.node = a.getNodePart() | static_cast<uint32_t>(rctxP->ncP->clusterIdx) << 24;
  if (r.mode < 0 || r.mode > dmRecoverMaxMode)
    return E_INVAL;
  (void)DmHandleEventRecovery(r);
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

Errno dmHandleRecoveryTick()
{
  return dmForEachWaitingEventBox(
    [](MailboxHeader *mbP, void *) {
      decrementRecoveryAndReply(mbP);
      return false;
    },
    nullptr);
}

namespace {

const ThreadName DmTimeoutWatchdogThread = 170;  // "DM Timeout Watchdog"

HiResTime clockNow(void *)
{
  return HiResTime::now();
}

void boxCounts(void *, int32_t *timeoutEventsP, int32_t *timeoutWaitersP, int32_t *recoveryP, int32_t *orphanP)
{
  MailboxState *st = Mailbox::stateP;
  if (st == nullptr)
    return;
  *timeoutEventsP = __atomic_load_n(&st->timeoutEventCount, __ATOMIC_SEQ_CST);
  *timeoutWaitersP = __atomic_load_n(&st->timeoutEbWaitCount, __ATOMIC_SEQ_CST);
  *recoveryP = __atomic_load_n(&st->recoveryTimeoutEventCount, __ATOMIC_SEQ_CST);
  *orphanP = __atomic_load_n(&st->orphanTimeoutEventCount, __ATOMIC_SEQ_CST);
}

void eventPass(void *, bool isTimeout, bool isRecovery, bool isOrphan)
{
  if (isTimeout || isOrphan)
    (void)DmHandleEventWaitTimeout(isTimeout, isOrphan);
  if (isRecovery)
    (void)dmHandleRecoveryTick();
}

void cleanupTick(void *)
{
  dmHandleSessionCleanupTimeoutTick();
}

dmWatchdogSchedule watchdogSchedule;

// The watchdog: one thread and one sleep for every countdown.
void dmTimeoutWatchdog(void *)
{
  dmWatchdogOps ops;
  ops.nowP = clockNow;
  ops.countsP = boxCounts;
  ops.eventPassP = eventPass;
  ops.cleanupTickP = cleanupTick;
  watchdogSchedule.start(HiResTime::now());
  for (;;)
  {
    const HiResTime wake = watchdogSchedule.runOnce(ops);
    const HiResTime now = HiResTime::now();
    Thread::delayUntil(wake, 0, "waiting for next dmapi timeout tick", &now);
  }
}

}  // namespace

Errno dmStartTimeoutWatchdog()
{
  const SharedSeg *segP = shSeg();
  static bool started = false;
  if (segP->dmapiEnable == 0 || started)
    return E_OK;
  const int32_t timeoutMs = segP->dmapiWaitTicks[DmEventTimer][1];
  if (timeoutMs > 0)
    watchdogSchedule.setPeriod(
      dmWatchdogSchedule::TimeoutTicks,
      HiResTime(static_cast<uint32_t>(timeoutMs / 1000), static_cast<uint32_t>(timeoutMs % 1000) * 1000000u));
  const struct
  {
    dmWatchdogSchedule::Kind kind;
    DmapiTimer timer;
  } inSeconds[] = {{dmWatchdogSchedule::RecoveryTicks, DmSessFailureTimer},
                   {dmWatchdogSchedule::CleanupTicks, DmSessCleanupTimer},
                   {dmWatchdogSchedule::OrphanTicks, DmOrphanTimer}};
  for (const auto &k : inSeconds)
  {
    const int32_t period = segP->dmapiWaitTicks[k.timer][1];
    if (period > 0)
      watchdogSchedule.setPeriod(k.kind, HiResTime(static_cast<uint32_t>(period), 0));
  }
  if (!watchdogSchedule.anyOn())
    return E_OK;
  // Without the watchdog no time-out would ever end a wait: DMAPI cannot
  // run.
  if (newThread(DmTimeoutWatchdogThread, dmTimeoutWatchdog, nullptr) == nullptr)
  {
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0602, "dmStartTimeoutWatchdog: no thread");
    return E_NOMEM;
  }
  started = true;
  recoveryTicksRun.store(watchdogSchedule.isOn(dmWatchdogSchedule::RecoveryTicks));
  return E_OK;
}
