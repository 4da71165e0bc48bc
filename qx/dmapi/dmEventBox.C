// The daemon's side of an event box (dmEventBox.h).
#include "qx/dmapi/dmEventBox.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmDisp.h"
#include "qx/dmapi/dmEventElement.h"
#include "qx/dmapi/dmEventTimeouts.h"
#include "qx/dmapi/dmService.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/dmapiTicks.h"
#include "qx/tasking/mbTables.h"

namespace {

// The most names a mount event carries: a mount point and a device
// name, each a path with its NUL.
const uint32_t kMaxMountNames = 2 * 1024 + 2;

// The status a posting's reply gives the box.
int32_t postingOutcome(const QxcReply &r)
{
  if (r.status == QxcReply::success)
    return dmEbEventPosted;
  if (r.status == QxcReply::node_failed)
    return dmEbBusyRetry;
  if (r.status != QxcReply::handler_error)
    return dmEbBusyAbandon;
  switch (r.err)
  {
    case E_OK: return dmEbEventPosted;
    case E_NOMEM:
    case E_INVAL: return dmEbBusyRetry;
    default:
      // 675 and 676 (a token or a type the session's node refused) say
      // this node built a wrong event; it fails, and the daemon runs on.
      TRACE_X(TRACE_dmapi, 1, 0x1E0E0201, "sendEventMsgToSessionNode: refused with %d", r.err);
      return dmEbBusyAbandon;
  }
}

// The configuration to post through: that of the event's file system, or
// the local one.
ClusterConfiguration *postingConfig(const DiskUID &sgId, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (sgId.word[0] == 0 && sgId.word[1] == 0)
    return ccP;
  if (StripeGroupCfg::useStripeGroup(sgPP, nullptr, &sgId, 0, 0, -1) != E_OK)
  {
    *sgPP = nullptr;
    return ccP;
  }
  ClusterConfiguration *homeP = (*sgPP)->homeClusterP.get();
  return homeP != nullptr ? homeP : ccP;
}

// The mount event's box: its element checked against the box, then
// posted; the outcome recorded unless an answer came first.
void HandleMountEventBox(MailboxHeader *mbP)
{
  auto *boxP = reinterpret_cast<MBdmMountEventbox *>(mbP);
  dmEventBoxHead &h = boxP->head;
  if (dmEbLoad(&h.status) != dmEbInTransit)
    return;
  dmEventElement ev;
  const uint32_t dataLen = boxP->element.name1Len + boxP->element.name2Len;
  const bool ok = mbP->msgType == MBdmMountEvent && h.eventType == DM_EVENT_MOUNT &&
                  boxP->element.base.type == DM_EVENT_MOUNT && boxP->element.base.token == h.eventToken &&
                  boxP->element.name1Len <= kMaxMountNames && dataLen > 0 && dataLen <= kMaxMountNames &&
                  boxP->namesP != 0 &&
                  ev.importData(&boxP->element, sizeof boxP->element, false) == E_OK;
  if (!ok)
  {
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0202, "HandleMBdmMountEvent: malformed box refused");
    (void)dmEbRecordPosting(&h.status, dmEbBusyAbandon);
    return;
  }
  const auto *namesP = static_cast<const uint8_t *>(fromKernelForm(boxP->namesP));
  (void)dmEbRecordPosting(&h.status, sendEventMsgToSessionNode(ev, namesP, dataLen, h.sessLoc, h.repost, h.sgId));
}

}  // namespace

int32_t sendEventMsgToSessionNode(const dmEventElement &ev, const uint8_t *dataP, uint32_t dataLen,
                                  const dmSessionLocator &loc, uint32_t repost, const DiskUID &sgId)
{
  const uint64_t sid = loc.sid.get();
  if (sid == 0 || loc.node == 0xFFFFFFFF || (dataLen != 0 && dataP == nullptr))
    return dmEbBusyAbandon;
  EventMsgDescriptor hdr;
  hdr.sid.set(sid);
  hdr.eventType = ev.type();
  hdr.repost = repost != 0 ? 1 : 0;
  const uint32_t expLen = dmEventElement::expSize(ev.type());
  void *expP = expLen > 0 ? malloc(expLen) : nullptr;
  if (expP == nullptr)
    return dmEbBusyRetry;
  (void)ev.exportData(expP, expLen);
  StripeGroup *sgP = nullptr;
  ClusterConfiguration *ccP = postingConfig(sgId, &sgP);
  int32_t outcome = dmEbBusyAbandon;
  if (ccP != nullptr)
  {
    NodeAddr dest(static_cast<int32_t>(loc.node));
    TRACE_X(TRACE_dmapi, 3, 0x1E0E0203,
            "sendEventMsgToSessionNode: event=%s, sender sdr num=%d, session node addr=0x%08X, session id=%llX",
            dmEventName(static_cast<int>(ev.type())), shSeg()->dmNodeNumber, loc.node,
            static_cast<unsigned long long>(sid));
    QxcReply r;
    r.clear();
    (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), dmMsgPostEvent, 1, &dest, &r, nullptr,
                    static_cast<int>(sizeof hdr), &hdr, static_cast<int>(expLen), expP,
                    static_cast<int>(dataLen), dataP, QXC_PL_END);
    outcome = postingOutcome(r);
    qxcFreeReplyData(1, &r);
  }
  if (sgP != nullptr)
    sgP->EndUse();
  free(expP);
  return outcome;
}

Errno DmDeliverResponseToClient(const RespondEventStruct &r, uint32_t sender)
{
  const int32_t newStatus = r.status == dmRespResponse ? dmEbReplyReceived
                            : r.status == dmRespRepost ? dmEbFailedRepost
                                                       : dmEbFailedQuit;
  struct Answer
  {
    const RespondEventStruct &r;
    uint32_t sender;
    int32_t newStatus;
  } a{r, sender, newStatus};
  bool found = false;
  struct Walk
  {
    Answer &a;
    bool &found;
  } w{a, found};
  Errno err = dmForEachWaitingEventBox(
    [](MailboxHeader *mbP, void *argP) {
      Walk &w = *static_cast<Walk *>(argP);
      auto *hP = reinterpret_cast<dmEventBoxHead *>(mbP);
      if (!(hP->eventToken == w.a.r.token))
        return false;
      // Only the node of the session the event went to answers it.
      if (hP->sessLoc.node == w.a.sender)
        (void)dmPostResponseAndReply(mbP, w.a.r.response, w.a.r.reterror, w.a.newStatus);
      w.found = true;
      return true;
    },
    &w);
  if (err != E_OK || found)
    return err;
  // A late answer for an orphan: its outcome is in, and its countdown to
  // being freed starts.
  return dmForEachOrphanEventBox(
    [](MailboxHeader *mbP, void *argP) {
      const Walk &w = *static_cast<const Walk *>(argP);
      auto *hP = reinterpret_cast<dmEventBoxHead *>(mbP);
      if (!(hP->eventToken == w.a.r.token))
        return false;
      if (hP->sessLoc.node == w.a.sender)
        (void)dmPostOrphanResponse(mbP, w.a.r.response, w.a.r.reterror, w.a.newStatus,
                                   shSeg()->dmapiWaitTicks[DmOrphanTimer][0]);
      return true;
    },
    &w);
}

namespace {

// Walks the waiting boxes or the orphans under the event boxes' queue
// mutex until fn answers true; the waiting list also holds the module's
// other kernel mailboxes, which are passed over.
Errno forEachEventBoxOn(bool orphans, bool (*fn)(MailboxHeader *mbP, void *argP), void *argP)
{
  MailboxState *st = Mailbox::stateP;
  if (st == nullptr)
    return E_DAEMON_DEATH;
  ThMutex &m = st->queueMutex[MBKernelDmEventBox];
  if (m.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  if (st->kernelMailboxesActive == 0)
  {
    m.release();
    return E_DAEMON_DEATH;
  }
  for (uint32_t w = orphans ? st->orphanEventboxList : st->awaitingReply[MBKernelDmEventBox]; w != 0;)
  {
    auto *mbP = static_cast<MailboxHeader *>(synchPtr(w));
    w = mbP->nextWaitingP;
    const bool isEventBox = orphans || (mbP->allocType == MBKernelDmEventBox && mbEventBoxIndex(mbP->msgType) >= 0);
    if (isEventBox && fn(mbP, argP))
      break;
  }
  m.release();
  return E_OK;
}

}  // namespace

Errno dmForEachWaitingEventBox(bool (*fn)(MailboxHeader *mbP, void *argP), void *argP)
{
  return forEachEventBoxOn(false, fn, argP);
}

Errno dmForEachOrphanEventBox(bool (*fn)(MailboxHeader *mbP, void *argP), void *argP)
{
  return forEachEventBoxOn(true, fn, argP);
}

void dmEndRecoveryCountdown(dmEventBoxHead *hP)
{
  if (hP->doRecovery == 0)
    return;
  hP->doRecovery = 0;
  if (Mailbox::stateP != nullptr)
    (void)__atomic_fetch_sub(&Mailbox::stateP->recoveryTimeoutEventCount, 1, __ATOMIC_SEQ_CST);
}

int32_t dmPostResponseAndReply(MailboxHeader *mbP, uint32_t response, int32_t dmrc, int32_t newStatus)
{
  auto *hP = reinterpret_cast<dmEventBoxHead *>(mbP);
  // An answer is stored only into a box that still takes one; the reply
  // mutex keeps other answers out meanwhile.
  const int32_t cur = dmEbLoad(&hP->status);
  if (newStatus == dmEbReplyReceived && cur != dmEbReplyReceived && cur != dmEbTimeoutExpired &&
      cur != dmEbBusyRetry && cur != dmEbBusyAbandon)
  {
    hP->response = response;
    hP->dmrc = dmrc;
  }
  bool replyNow = false;
  const int32_t after = dmEbRecordOutcome(&hP->status, newStatus, &replyNow);
  // An outcome taken ends a running session-failure countdown.
  if (after == newStatus)
    dmEndRecoveryCountdown(hP);
  if (replyNow)
    static_cast<KernelMailbox *>(static_cast<Mailbox *>(mbP))->reply();
  return after;
}

Errno dmHandleRespondEventMsg(RpcContext *rctxP, char *dataP)
{
  RespondEventStruct r;
  memcpy(&r, dataP, sizeof r);
  if (rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0)
    dmConvert(r);
  if (r.token == dmNoToken || r.token == dmInvalidToken || r.status > dmRespFail)
    return E_INVAL;
  (void)DmDeliverResponseToClient(r, static_cast<uint32_t>(rctxP->sender.addr.value()));
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

void dmRegisterEventBoxes()
{
  dmRequestHooks[kDmMountEvent] = HandleMountEventBox;
}
