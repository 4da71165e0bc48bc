// The module's requests for the event calls on tokens
// (kxDmTokenRequests.h).
#include "qx/kernext/kxDmTokenRequests.h"

#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxRequests.h"

namespace {

void traceTokenSid(uint32_t code, uint64_t sid, uint32_t a2 = 0)
{
  traceRequestEntry(code, static_cast<uint32_t>(sid >> 32), static_cast<uint32_t>(sid), a2);
}

}  // namespace

Errno kPVXdmFindEventmsg(KernelOperation *opP, uint64_t sid, uint32_t bufK, uint32_t bufLen,
                         const dmScalar128 &token, uint32_t *retLenP)
{
  traceTokenSid(kDmFindEventmsg, sid, bufLen);
  KernelRequest req(opP, kDmFindEventmsg);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmFindEventmsgParm>();
    p->sid.set(sid);
    p->token = token;
    p->bufLen = bufLen;
    p->bufP = bufK;
    p->retLen = 0;
    err = req.sendWithReply(p->result);
    if (err == E_OK || err == E_2BIG)
    {
      *retLenP = p->retLen;
      if (err == E_OK && p->retLen > bufLen)
        err = E_2BIG;
    }
  }
  traceRequestExit(kDmFindEventmsg, req.failPoint(), err);
  return err;
}

Errno kPVXdmCreateUserevent(KernelOperation *opP, uint64_t sid, uint32_t msgK, uint32_t msgLen, dmScalar128 *tokenP)
{
  traceTokenSid(kDmCreateUserevent, sid, msgLen);
  KernelRequest req(opP, kDmCreateUserevent);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmCreateUsereventParm>();
    p->sid.set(sid);
    p->msgP = msgK;
    p->msgLen = msgLen;
    p->token = dmInvalidToken;
    // Preset to the invalid token: a reply never delivered leaves it so.
    err = req.sendWithReply(p->result);
    *tokenP = p->token;
  }
  traceRequestExit(kDmCreateUserevent, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetAllTokens(KernelOperation *opP, uint64_t sid, uint32_t bufK, uint32_t capacity, uint32_t *nP)
{
  traceTokenSid(kDmGetAllTokens, sid, capacity);
  KernelRequest req(opP, kDmGetAllTokens);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetAllTokensParm>();
    p->sid.set(sid);
    p->capacity = capacity;
    p->bufP = bufK;
    p->ntokens = 0;
    err = req.sendWithReply(p->result);
    if (err == E_OK || err == E_2BIG)
    {
      *nP = p->ntokens;
      if (err == E_OK && p->ntokens > capacity)
        err = E_2BIG;
    }
  }
  traceRequestExit(kDmGetAllTokens, req.failPoint(), err);
  return err;
}

Errno kPVXdmMoveEvent(KernelOperation *opP, uint64_t srcSid, const dmScalar128 &token, uint64_t targetSid,
                      dmScalar128 *newTokenP)
{
  traceTokenSid(kDmMoveEvent, srcSid);
  KernelRequest req(opP, kDmMoveEvent);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmMoveEventParm>();
    p->srcSid.set(srcSid);
    p->targetSid.set(targetSid);
    p->token = token;
    p->newToken = dmInvalidToken;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
      *newTokenP = p->newToken;
  }
  traceRequestExit(kDmMoveEvent, req.failPoint(), err);
  return err;
}
