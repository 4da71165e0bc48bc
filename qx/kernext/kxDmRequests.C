// The module's DMAPI requests to the daemon (see kxDmRequests.h).
#include "qx/kernext/kxDmRequests.h"

#include "qx/dmapi/shared/dmRecords.h"
#include "qx/kernext/kxRequests.h"

namespace {


// Traced ids: both halves.
void traceSid(uint32_t code, uint64_t sid, uint32_t a2 = 0)
{
  traceRequestEntry(code, static_cast<uint32_t>(sid >> 32), static_cast<uint32_t>(sid), a2);
}

}  // namespace

Errno kPVXdmCreateSession(KernelOperation *opP, uint64_t oldSid, char *info, uint32_t keepInfo,
                          uint64_t *newSidP, uint32_t *regForMountP)
{
  traceSid(kDmCreateSession, oldSid, keepInfo);
  KernelRequest req(opP, kDmCreateSession);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmCreateSessionParm>();
    p->oldSid.set(oldSid);
    p->keepInfo = keepInfo;
    int n = 0;
    for (; n < DM_SESSION_INFO_LEN && info[n] != '\0'; n++)
      p->info[n] = info[n];
    p->info[n] = '\0';
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      *newSidP = p->newSid.get();
      *regForMountP = p->regForMount;
      // The daemon's string, cut at the field's end whatever it wrote.
      int i = 0;
      for (; i < DM_SESSION_INFO_LEN && p->info[i] != '\0'; i++)
        info[i] = p->info[i];
      info[i] = '\0';
    }
  }
  traceRequestExit(kDmCreateSession, req.failPoint(), err);
  return err;
}

Errno kPVXdmDestroySession(KernelOperation *opP, uint64_t sid)
{
  traceSid(kDmDestroySession, sid);
  KernelRequest req(opP, kDmDestroySession);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmDestroySessionParm>();
    p->sid.set(sid);
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmDestroySession, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetAllSessions(KernelOperation *opP, uint32_t idsK, uint32_t capacity, uint32_t *nSessionsP)
{
  traceRequestEntry(kDmGetAllSessions, capacity, idsK);
  KernelRequest req(opP, kDmGetAllSessions);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetAllSessionsParm>();
    p->capacity = capacity;
    p->bufP = idsK;
    err = req.sendWithReply(p->result);
    if (err == E_OK || err == E_2BIG)
    {
      *nSessionsP = p->nsessions;
      if (err == E_OK && p->nsessions > capacity)
        err = E_2BIG;
    }
  }
  traceRequestExit(kDmGetAllSessions, req.failPoint(), err);
  return err;
}

Errno kPVXdmSetDisp(KernelOperation *opP, uint64_t sid, const dmHandleRec &handle, uint32_t eventSet,
                    const dmScalar128 &token, uint32_t knownHere)
{
  traceSid(kDmSetDisp, sid, eventSet);
  KernelRequest req(opP, kDmSetDisp);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmSetDispParm>();
    p->sid.set(sid);
    p->handle = handle;
    p->eventSet = eventSet;
    p->token = token;
    p->knownHere = knownHere;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmSetDisp, req.failPoint(), err);
  return err;
}

Errno kPVXdmSetEventList(KernelOperation *opP, uint64_t sid, const dmHandleRec &handle, uint32_t eventSet,
                         const dmScalar128 &token)
{
  traceSid(kDmSetEventList, sid, eventSet);
  KernelRequest req(opP, kDmSetEventList);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmSetEventlistParm>();
    p->sid.set(sid);
    p->handle = handle;
    p->eventSet = eventSet;
    p->token = token;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmSetEventList, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetEventList(KernelOperation *opP, uint64_t sid, const dmHandleRec &handle, uint32_t *eventSetP,
                         const dmScalar128 &token, uint32_t *nelemP)
{
  traceSid(kDmGetEventList, sid);
  KernelRequest req(opP, kDmGetEventList);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetEventlistParm>();
    p->sid.set(sid);
    p->handle = handle;
    p->token = token;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      *eventSetP = p->eventSet;
      *nelemP = p->nelem;
    }
  }
  traceRequestExit(kDmGetEventList, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetAllDisp(KernelOperation *opP, uint64_t sid, uint32_t bufK, uint32_t bufLen, uint32_t *retLenP)
{
  traceSid(kDmGetAllDisp, sid, bufLen);
  KernelRequest req(opP, kDmGetAllDisp);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetAllDispParm>();
    p->sid.set(sid);
    p->bufLen.set(bufLen);
    p->bufP = bufK;
    err = req.sendWithReply(p->result);
    if (err == E_OK || err == E_2BIG)
    {
      *retLenP = p->retLen.lo;
      if (err == E_OK && (p->retLen.hi != 0 || p->retLen.lo > bufLen))
        err = E_2BIG;
    }
  }
  traceRequestExit(kDmGetAllDisp, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetMountinfo(KernelOperation *opP, const dmHandleRec &fsHandle, uint32_t bufK, uint32_t bufLen,
                         uint32_t *retLenP, uint32_t *nnodesP)
{
  traceRequestEntry(kDmGetMountinfo, bufLen, bufK);
  KernelRequest req(opP, kDmGetMountinfo);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetMountinfoParm>();
    p->fsHandle = fsHandle;
    p->bufLen.set(bufLen);
    p->bufP = bufK;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      // A length past 32 bits cannot fit any buffer: read as the largest.
      *retLenP = p->retLen.hi != 0 ? UINT32_MAX : p->retLen.lo;
      *nnodesP = p->nnodes;
    }
  }
  traceRequestExit(kDmGetMountinfo, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetAllDispForMount(KernelOperation *opP, uint32_t sgK, uint32_t *locsKP, uint32_t *nP)
{
  traceRequestEntry(kDmGetAllDispForMount, sgK);
  KernelRequest req(opP, kDmGetAllDispForMount);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetAllDispForMountParm>();
    p->locatorsP = 0;
    p->nlocators = 0;
    p->sgP = sgK;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      *locsKP = p->locatorsP;
      *nP = p->nlocators;
    }
  }
  traceRequestExit(kDmGetAllDispForMount, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetEvents(KernelOperation *opP, uint64_t sid, uint32_t mode, uint32_t bufK, uint32_t bufLen,
                      uint32_t *maxMsgsP, uint32_t flags, uint32_t lastBatch, uint32_t *retLenP)
{
  traceSid(kDmGetEvents, sid, bufLen);
  KernelRequest req(opP, kDmGetEvents);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetEventsParm>();
    p->sid.set(sid);
    p->maxMsgs = *maxMsgsP;
    p->flags = flags;
    p->bufLen = bufLen;
    p->mode = mode;
    p->lastBatch = lastBatch;
    p->bufP = bufK;
    p->retLen = 0;
    err = req.sendWithReply(p->result);
    if (err == E_OK || err == E_2BIG)
    {
      *retLenP = p->retLen;
      *maxMsgsP = p->maxMsgs;
    }
  }
  traceRequestExit(kDmGetEvents, req.failPoint(), err);
  return err;
}

Errno kPVXdmRespondEvent(KernelOperation *opP, uint64_t sid, const dmScalar128 &token, uint32_t response,
                         int32_t reterror)
{
  traceSid(kDmRespondEvent, sid, response);
  KernelRequest req(opP, kDmRespondEvent);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmRespondEventParm>();
    p->sid.set(sid);
    p->token = token;
    p->response = response;
    p->reterror = reterror;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmRespondEvent, req.failPoint(), err);
  return err;
}
