// The module's DMAPI requests to the daemon (see kxDmRequests.h).
#include "qx/kernext/kxDmRequests.h"

#include "qx/dmapi/dmRecords.h"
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
