// The event calls on the node of a session (dmEventCalls.h).
#include "qx/dmapi/dmCachedRights.h"
#include "qx/dmapi/dmEventCalls.h"

#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmEventElement.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/GlobalFS.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/mbTables.h"

namespace {

// How long a wait for events sleeps before it looks at the daemon's state
// again: a session destroyed meanwhile or a daemon going down ends it.
const HiResTime kEventWaitStep(2, 0);

// The most variable data a posted event of `type` may carry.
uint32_t maxVarData(uint32_t type)
{
  switch (type)
  {
    case DM_EVENT_MOUNT: return 2 * 1024 + 2;
    case DM_EVENT_USER: return 4096;
    case DM_EVENT_DESTROY: return 1022;
    case DM_EVENT_READ:
    case DM_EVENT_WRITE:
    case DM_EVENT_TRUNCATE:
    case DM_EVENT_CANCEL: return 0;
    default: return 255 + 1024 + 2;
  }
}

dmSessionsAtNode *eventRegistry(GlobalFS *gP)
{
  return static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
}

dmEventQueue *sessionQueue(GlobalFS *gP, uint64_t sid, int32_t status = dmSessValid)
{
  return dmLocalEventQueue(gP, sid, status);
}

void HandleMBdmGetEvents(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetEventsParm *>(mbP);
  auto *bufP = static_cast<uint8_t *>(fromKernelForm(p->bufP));
  if (p->mode == 1)
  {
    PVXdmUndoGetEvents(p->sid.get(), bufP, bufP != nullptr ? p->bufLen : 0);
    p->result = E_OK;
    return;
  }
  uint32_t maxMsgs = p->maxMsgs, len = 0;
  p->result = PVXdmGetEvents(p->sid.get(), &maxMsgs, p->flags, bufP != nullptr ? p->bufLen : 0, bufP, &len,
                             p->lastBatch != 0);
  p->maxMsgs = maxMsgs;
  p->retLen = len;
}

void HandleMBdmRespondEvent(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmRespondEventParm *>(mbP);
  p->result = PVXdmRespondEvent(p->sid.get(), p->token, p->response, p->reterror);
}

}  // namespace

dmEventQueue *dmLocalEventQueue(GlobalFS *gP, uint64_t sid, int32_t status)
{
  auto *regP = static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
  dmSessInfo *recP = nullptr;
  if (regP == nullptr || regP->GetSessInfoP(sid, &recP, status) != E_OK)
    return nullptr;
  dmSessLocal *localP = dmSessionsAtNode::localOf(recP);
  return localP != nullptr ? &localP->EventQ : nullptr;
}

Errno AddEventToSessionNodeQueue(uint64_t sid, uint32_t repost, const dmEventElement &ev, const uint8_t *dataP,
                                 uint32_t origin, dmEventStatus status)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  gP->dmSessionMutex.acquire();
  Errno err = E_INVAL;
  for (;;)
  {
    dmSessionsAtNode *regP = eventRegistry(gP);
    dmSessInfo *recP = nullptr;
    if (regP == nullptr || regP->GetSessInfoP(sid, &recP, dmSessAnyStatus) != E_OK ||
        recP->status == dmSessDeleted || daemonShuttingDown())
      break;
    if (recP->status == dmSessResuming || recP->status == dmSessRecovering)
    {
      (void)gP->dmSessionCond.wait(0, "wait for resume session to end");
      continue;
    }
    dmSessLocal *localP = dmSessionsAtNode::localOf(recP);
    if (localP == nullptr)
      break;
    if (repost != 0 && localP->EventQ.GetEventQueueElement(ev.token(), EV_ANY) != nullptr)
    {
      err = E_OK;
      break;
    }
    err = localP->EventQ.AddElementToQ(ev, dataP, ev.varLen(), origin, status, repost != 0);
    if (err == E_OK)
      gP->dmSessionCond.broadcast(E_OK);
    break;
  }
  gP->dmSessionMutex.release();
  return err;
}

Errno dmHandlePostEventMsg(RpcContext *rctxP, char *dataP)
{
  const bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
  const uint32_t len = rctxP->msgP->msg_len;
  EventMsgDescriptor d;
  memcpy(&d, dataP, sizeof d);
  if (swap)
    dmConvert(d);
  if (d.eventType == DM_EVENT_INVALID || d.eventType >= DM_EVENT_MAX)
    return E_DM_BAD_EVENT;
  const uint32_t expLen = dmEventElement::expSize(d.eventType);
  if (expLen == 0 || len - sizeof d < expLen)
    return E_INVAL;
  dmEventElement ev;
  Errno err = ev.importData(dataP + sizeof d, expLen, swap);
  if (err != E_OK)
    return err;
  if (ev.type() != d.eventType)
    return E_DM_BAD_EVENT;
  if (ev.token() == dmNoToken || ev.token() == dmInvalidToken)
    return E_DM_NO_TOKEN;
  // The data must hold what the event announces and no more than its
  // kind carries; a mount event always names its mount point.
  const uint32_t have = len - sizeof d - expLen;
  const uint32_t need = ev.varLen();
  if (have < need || have > maxVarData(d.eventType) || (d.eventType == DM_EVENT_MOUNT && need == 0))
    return E_INVAL;
  const uint32_t origin = static_cast<uint32_t>(rctxP->sender.addr.value());
  err = AddEventToSessionNodeQueue(d.sid.get(), d.repost, ev,
                                   reinterpret_cast<const uint8_t *>(dataP) + sizeof d + expLen, origin,
                                   EV_INACTIVE);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

Errno PVXdmGetEvents(uint64_t sid, uint32_t *maxMsgsP, uint32_t flags, uint32_t maxLen, uint8_t *buf,
                     uint32_t *lenP, bool isLast)
{
  *lenP = 0;
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  gP->dmSessionMutex.acquire();
  dmEventQueue *qP = nullptr;
  for (;;)
  {
    qP = sessionQueue(gP, sid);
    if (qP == nullptr || daemonShuttingDown())
    {
      gP->dmSessionMutex.release();
      return E_INVAL;
    }
    if (qP->numInactive() > 0)
      break;
    if ((flags & 1) == 0)
    {
      gP->dmSessionMutex.release();
      return E_AGAIN;
    }
    HiResTime step = kEventWaitStep;
    (void)gP->dmSessionCond.waitTimed(0, "waiting for events", &step);
  }
  const uint32_t maxMsgs = *maxMsgsP;
  const int n = qP->GetGetEventsLen(maxMsgs, maxLen, lenP);
  if (*lenP <= maxLen && buf != nullptr)
  {
    const bool final = (maxMsgs != 0 && static_cast<uint32_t>(n) < maxMsgs) || isLast;
    qP->FillGetEventsBuf(n, buf, final);
    *maxMsgsP = final ? 0 : (qP->numInactive() > 0 ? 1 : 0);
  }
  gP->dmSessionMutex.release();
  return E_OK;
}

void PVXdmUndoGetEvents(uint64_t sid, const uint8_t *buf, uint32_t len)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr || buf == nullptr)
    return;
  gP->dmSessionMutex.acquire();
  dmEventQueue *qP = sessionQueue(gP, sid);
  // Each message's link leads to the next; the last links 0.  Links are
  // the daemon's own, but the walk stays inside the buffer.
  for (uint32_t at = 0; qP != nullptr && at + sizeof(dmEventMsg) <= len;)
  {
    dmEventMsg msg;
    memcpy(&msg, buf + at, sizeof msg);
    qP->changeStatus(msg.token);
    if (msg.link == 0 || msg.link > len - at)
      break;
    at += static_cast<uint32_t>(msg.link);
  }
  if (qP != nullptr && qP->numInactive() > 0)
    gP->dmSessionCond.broadcast(E_OK);
  gP->dmSessionMutex.release();
}

Errno PVXdmRespondEvent(uint64_t sid, const dmToken &token, uint32_t response, int32_t reterror)
{
  GlobalFS *gP = gblFS();
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (gP == nullptr || ccP == nullptr)
    return E_INVAL;
  if (response == DM_RESP_INVALID || response > DM_RESP_DONTCARE)
    return E_INVAL;
  gP->dmSessionMutex.acquire();
  dmEventQueue *qP = sessionQueue(gP, sid);
  dmEventQueueElement *elP = qP != nullptr ? qP->GetEventQueueElement(token, EV_ANY) : nullptr;
  // A change of the token's rights under way is waited out.
  while (elP != nullptr && elP->rightsBroadcasting)
  {
    (void)gP->dmSessionCond.wait(34823, "waiting for broadcast to end");
    qP = sessionQueue(gP, sid);
    elP = qP != nullptr ? qP->GetEventQueueElement(token, EV_ANY) : nullptr;
  }
  if (elP == nullptr || elP->status != EV_VALID)
  {
    gP->dmSessionMutex.release();
    return elP == nullptr ? E_INVAL : E_DM_NOT_OUTSTANDING;
  }
  // While the answer is under way the element is no longer outstanding,
  // so that a second answer is refused; a session with an element queued
  // is not destroyed, so the element stays where it is.
  qP->beginResponse(elP);
  const uint32_t origin = elP->origin;
  gP->dmSessionMutex.release();

  RespondEventStruct r = {};
  r.token = token;
  r.response = response;
  r.reterror = reterror;
  r.status = dmRespResponse;
  NodeAddr dest(static_cast<int32_t>(origin));
  QxcReply rep;
  rep.clear();
  (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), dmMsgDmRespondEvent, 1, &dest, &rep, nullptr,
                  static_cast<int>(sizeof r), &r, QXC_PL_END);
  if (rep.status != QxcReply::success)
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0301, "PVXdmRespondEvent: answer to 0x%08X not delivered (%d, %d)", origin,
            rep.status, rep.err);
  qxcFreeReplyData(1, &rep);

  gP->dmSessionMutex.acquire();
  // The session keeps its record while the element is queued.
  qP = sessionQueue(gP, sid, dmSessAnyStatus);
  if (qP != nullptr)
    qP->endResponse(elP);
  gP->dmSessionMutex.release();
  // Out of the queue, the element's rights go: nobody else reaches it.
  if (qP != nullptr)
  {
    elP->rights.ReleaseAll();
    dmSendDropToken(elP->rights.cachedNodes, elP->rights.numCachedNodes, sid, token, elP->rights.version);
    delete elP;
  }
  return E_OK;
}

void dmRegisterEventCalls()
{
  dmRequestHooks[kDmGetEvents] = HandleMBdmGetEvents;
  dmRequestHooks[kDmRespondEvent] = HandleMBdmRespondEvent;
}
