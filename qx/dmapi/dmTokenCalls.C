// The event calls on the tokens of outstanding events (dmTokenCalls.h).
#include "qx/dmapi/dmTokenCalls.h"

#include "qx/classes/qxcomm/llcomm.h"
#include "qx/dmapi/dmEventCalls.h"
#include "qx/dmapi/dmEventElement.h"
#include "qx/dmapi/dmEventQueue.h"
#include "qx/dmapi/shared/dmSeqGen.h"
#include "qx/fs/GlobalFS.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/mbTables.h"

namespace {

// A move finds nothing to move.
const Errno E_DM_NOT_FOUND = 2;

// The outstanding element of `token` in the queue of `sid`, with the
// session mutex held by the caller: 22 for an unknown session or token, 3
// for an event in another status.
Errno outstandingElement(GlobalFS *gP, uint64_t sid, const dmToken &token, dmEventQueueElement **elPP)
{
  *elPP = nullptr;
  dmEventQueue *qP = dmLocalEventQueue(gP, sid, dmSessValid);
  dmEventQueueElement *elP = qP != nullptr ? qP->GetEventQueueElement(token, EV_ANY) : nullptr;
  if (elP == nullptr)
    return E_INVAL;
  if (elP->status != EV_VALID)
    return E_DM_NOT_OUTSTANDING;
  *elPP = elP;
  return E_OK;
}

void HandleMBdmFindEventmsg(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmFindEventmsgParm *>(mbP);
  auto *bufP = static_cast<uint8_t *>(fromKernelForm(p->bufP));
  uint32_t len = 0;
  p->result = PVXdmFindEventmsg(p->sid.get(), bufP != nullptr ? p->bufLen : 0, bufP, &len, p->token);
  p->retLen = len;
}

void HandleMBdmCreateUserevent(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmCreateUsereventParm *>(mbP);
  const auto *msgP = static_cast<const uint8_t *>(fromKernelForm(p->msgP));
  dmToken token = dmInvalidToken;
  p->result = msgP == nullptr && p->msgLen > 0 ? E_INVAL : PVXdmCreateUserevent(p->sid.get(), msgP, p->msgLen, &token);
  p->token = token;
}

void HandleMBdmGetAllTokens(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetAllTokensParm *>(mbP);
  auto *tokensP = static_cast<dmToken *>(fromKernelForm(p->bufP));
  uint32_t n = 0;
  p->result = PVXdmGetAllTokens(tokensP, p->sid.get(), tokensP != nullptr ? p->capacity : 0, &n);
  p->ntokens = n;
}

void HandleMBdmMoveEvent(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmMoveEventParm *>(mbP);
  dmToken out = dmInvalidToken;
  p->result = PVXdmMoveEvent(p->srcSid.get(), p->token, p->targetSid.get(), &out);
  p->newToken = out;
}

}  // namespace

Errno PVXdmFindEventmsg(uint64_t sid, uint32_t bufLen, uint8_t *buf, uint32_t *lenP, const dmToken &token)
{
  *lenP = 0;
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  gP->dmSessionMutex.acquire();
  dmEventQueueElement *elP = nullptr;
  Errno err = outstandingElement(gP, sid, token, &elP);
  if (err == E_OK)
  {
    uint32_t gap = 0;
    *lenP = elP->event.getLenForGetEvents(&gap);
    // Too small a buffer gets nothing: the length tells what it needs.
    if (buf != nullptr && bufLen >= *lenP)
    {
      gap = 0;
      uint8_t *pos = buf;
      elP->event.fillGetEventsBuf(&pos, true, &gap);
    }
  }
  gP->dmSessionMutex.release();
  return err;
}

Errno PVXdmMoveEvent(uint64_t srcSid, const dmToken &token, uint64_t targetSid, dmToken *outP)
{
  *outP = dmInvalidToken;
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  // One mutex guards every queue of the node, so the two sessions need
  // no order of their own.
  gP->dmSessionMutex.acquire();
  dmEventQueue *srcP = dmLocalEventQueue(gP, srcSid, dmSessValid);
  dmEventQueue *targetP = dmLocalEventQueue(gP, targetSid, dmSessValid);
  Errno err = srcP == nullptr || targetP == nullptr ? E_INVAL : E_OK;
  dmEventQueueElement *elP = err == E_OK ? srcP->GetEventQueueElement(token, EV_VALID) : nullptr;
  if (err == E_OK && elP == nullptr)
    err = E_DM_NOT_FOUND;
  if (err == E_OK)
  {
    if (srcP != targetP)
    {
      srcP->RemoveThisElementFromQ(elP);
      srcP->noteMovedOut();
      targetP->MoveElementToQ(elP);
      if (targetP->numInactive() > 0)
        gP->dmSessionCond.broadcast(E_OK);
    }
    *outP = elP->event.token();
  }
  gP->dmSessionMutex.release();
  return err;
}

Errno PVXdmCreateUserevent(uint64_t sid, const uint8_t *msg, uint32_t msgLen, dmToken *tokenP)
{
  *tokenP = dmInvalidToken;
  if (msgLen > DM_USER_MSG_MAX || (msgLen > 0 && msg == nullptr))
    return E_INVAL;
  SharedSeg *segP = shSeg();
  const uint32_t here = static_cast<uint32_t>(myNodeAddr.value());
  // An even number: the event waits for the application's answer.
  dmToken token = dmInvalidToken;
  if (dmGenTokenId(segP, here, parityEven, token) != E_OK)
    return E_NOMEM;
  dmUserEventImage img = {};
  img.base.type = DM_EVENT_USER;
  img.base.token = token;
  img.base.sequence = token;
  img.base.nodeid = static_cast<uint32_t>(segP->dmNodeNumber);
  img.msgLen = msgLen;
  dmEventElement ev;
  Errno err = ev.importData(&img, sizeof img, false);
  // Outstanding at once: the application holds the token, and no
  // dm_get_events hands the event out.
  if (err == E_OK)
    err = AddEventToSessionNodeQueue(sid, 0, ev, msg, here, EV_VALID);
  if (err == E_OK)
    *tokenP = token;
  return err;
}

Errno PVXdmGetAllTokens(dmToken *tokens, uint64_t sid, uint32_t capacity, uint32_t *countP)
{
  *countP = 0;
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_INVAL;
  gP->dmSessionMutex.acquire();
  dmEventQueue *qP = dmLocalEventQueue(gP, sid, dmSessValid);
  if (qP != nullptr)
    *countP = qP->GetAllTokens(tokens, tokens != nullptr ? capacity : 0);
  gP->dmSessionMutex.release();
  return qP != nullptr ? E_OK : E_INVAL;
}

void dmRegisterTokenCalls()
{
  dmRequestHooks[kDmFindEventmsg] = HandleMBdmFindEventmsg;
  dmRequestHooks[kDmCreateUserevent] = HandleMBdmCreateUserevent;
  dmRequestHooks[kDmGetAllTokens] = HandleMBdmGetAllTokens;
  dmRequestHooks[kDmMoveEvent] = HandleMBdmMoveEvent;
}
