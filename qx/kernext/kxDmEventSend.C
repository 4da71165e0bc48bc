// The sending of file operations' events (kxDmEventSend.h).
#include "qx/kernext/kxDmEventSend.h"

#include <string.h>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmMountEvent.h"
#include "qx/kernext/kxDmapi.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/dmapiTicks.h"

namespace {

// How often one event is posted again: three postings in all.
const int kMaxEventReposts = 2;

// The state of one event across its postings.
struct SendState
{
  dmEventBoxHead *boxP = nullptr;
  KernelMailbox *mbP = nullptr;
  dmToken token = dmInvalidToken;
  bool timed = false;
  int32_t counter = -1;
  int reposts = 0;
  bool failed = false;
  bool pagesGiven = false;
  int32_t pages = 0;
};

// A free box, waited for; a timed event waits only as many ticks as it
// has left: 683 when they ran out.
Errno takeBox(dmKxEvent &ev, SendState &s, MailboxState *st)
{
  const bool sync = ev.mode == dmKxSync;
  for (;;)
  {
    if (s.timed)
      mbCountUp(&st->timeoutEbWaitCount);
    Errno err = KernelMailbox::getFree(ev.kopP, sync ? MBKernelDmEventBox : MBKernelWorker, true, &s.mbP, ev.code);
    if (s.timed)
      mbCountDown(&st->timeoutEbWaitCount);
    if (err != E_DM_TIMEOUT || !sync)
      return err;
    if (s.timed && --s.counter <= 0)
    {
      s.counter = 0;
      return E_DM_EVENT_TIMEDOUT;
    }
  }
}

void fillHead(dmKxEvent &ev, SendState &s, const dmSessionLocator &loc)
{
  MailboxHeader *mbP = s.mbP;
  memset(reinterpret_cast<char *>(mbP) + MB_PARMS_OFFSET, 0, ev.boxSize - MB_PARMS_OFFSET);
  dmEventBoxHead &h = *reinterpret_cast<dmEventBoxHead *>(mbP);
  // A box of the workers' class comes without its code.
  h.hdr.msgType = ev.code;
  h.status = dmEbInTransit;
  h.doTimeout = s.timed ? 1 : 0;
  h.timeoutCount = s.timed ? s.counter : -1;
  h.recoveryCount = -1;
  h.orphanTimeoutCount = -1;
  h.eventToken = s.token;
  h.eventType = ev.type;
  h.sessLoc = loc;
  if (ev.sgIdP != nullptr)
    h.sgId = *ev.sgIdP;
  h.repost = s.reposts > 0 ? 1 : 0;
  ev.fill(ev.ctxP, mbP, s.token);
  s.boxP = &h;
}

// One more posting when the limit allows it.
bool repost(SendState &s)
{
  if (s.reposts >= kMaxEventReposts)
    return false;
  s.reposts++;
  dmKxCountEventRetry();
  return true;
}

// The outcome of a synchronous event's posting: 0 or 251 when it ended,
// 1 to post again, else the failure.
Errno syncOutcome(dmKxEvent &ev, SendState &s, int32_t status)
{
  const dmEventBoxHead &h = *s.boxP;
  switch (status)
  {
    case dmEbReplyReceived:
      *ev.dmrcP = h.dmrc;
      if (h.response == DM_RESP_CONTINUE)
        return E_OK;
      if (h.response == DM_RESP_ABORT)
        return E_DM_ABORT;
      // The answer is the application's: one the event cannot take fails
      // it rather than the node.
      s.failed = true;
      return E_DM_FAILED;
    case dmEbBusyRetry:
      if (repost(s))
        return 1;
      s.failed = true;
      return E_DM_POST_FAILED;
    case dmEbFailedRepost:
      if (repost(s))
        return 1;
      s.failed = true;
      return E_DM_FAILED;
    case dmEbBusyAbandon: s.failed = true; return E_DM_POST_FAILED;
    default: s.failed = true; return E_DM_FAILED;
  }
}

// The outcome of an event that does not wait: a forced-async one ends
// with 683 once posted, a post event with 0 whatever came of it.
Errno asyncOutcome(dmKxEvent &ev, SendState &s, int32_t status)
{
  if (status == dmEbEventPosted)
    return ev.mode == dmKxASync ? E_OK : E_DM_EVENT_TIMEDOUT;
  if (status == dmEbBusyRetry && ev.repostWhenBusy && repost(s))
    return 1;
  s.failed = true;
  return ev.mode == dmKxASync ? E_OK : status == dmEbBusyRetry || status == dmEbBusyAbandon ? E_DM_POST_FAILED
                                                                                            : E_DM_FAILED;
}

// One posting of the box: its result, or 1 to post again.
Errno postOnce(dmKxEvent &ev, SendState &s, MailboxState *st, const dmSessionLocator &loc)
{
  fillHead(ev, s, loc);
  if (s.timed)
    mbCountUp(&st->timeoutEventCount);
  if (ev.mode != dmKxSync)
    mbCountUp(&st->curNumAsyncEvents);
  Errno err = s.mbP->sendToDaemonWithReply();
  if (ev.mode != dmKxSync)
    mbCountDown(&st->curNumAsyncEvents);
  if (s.timed)
    mbCountDown(&st->timeoutEventCount);
  if (err == E_DM_TIMEOUT && s.timed)
  {
    // The daemon keeps the box as an orphan: it is no longer ours.
    s.mbP = nullptr;
    s.boxP = nullptr;
    s.counter = 0;
    return E_DM_EVENT_TIMEDOUT;
  }
  if (err != E_OK)
  {
    s.failed = true;
    return err;
  }
  if (s.timed)
    s.counter = s.boxP->timeoutCount;
  const int32_t status = __atomic_load_n(&s.boxP->status, __ATOMIC_ACQUIRE);
  return ev.mode == dmKxSync ? syncOutcome(ev, s, status) : asyncOutcome(ev, s, status);
}

// The postings, each decided afresh.
Errno sendLoop(dmKxEvent &ev, SendState &s, MailboxState *st)
{
  for (;;)
  {
    dmKxAttempt a;
    Errno err = ev.decide(ev.ctxP, &a);
    if (err != E_OK)
      return err;
    if (!a.enabled)
      return E_OK;
    if (!dmKxNamesSession(a.loc))
      return a.stateError ? E_OK : ev.noSession;
    if (ev.mode == dmKxSync && !s.pagesGiven)
    {
      // The thread may wait for an application for long: it declares no
      // page-pool pages meanwhile.
      s.pages = ev.kopP->resetPageUsage();
      s.pagesGiven = true;
    }
    if (s.mbP == nullptr)
    {
      err = takeBox(ev, s, st);
      if (err != E_OK)
        return err;
    }
    if (!ev.sent)
    {
      ev.sent = true;
      mbCountUp(ev.mode == dmKxSync ? &st->numSyncEvents : &st->numAsyncEvents);
    }
    err = postOnce(ev, s, st, a.loc);
    if (err != 1)
      return err;
  }
}

}  // namespace

bool dmKxEventsOn(KernelOperation *kopP)
{
  StripeGroup *sgP = kopP->getSGP();
  return kopP->getDmEvents() != 0 && sgP != nullptr && sgP->dmapiIsEnabled() && sgP->sgDesc.EnableDmapi != 0;
}

Errno dmKxDispForEvent(StripeGroup *sgP, uint32_t type, dmSessionLocator *locP)
{
  locP->sid.set(0);
  locP->node = 0xFFFFFFFFu;
  locP->pad = 0;
  if (type == 0 || type >= static_cast<uint32_t>(DM_DISP_EVENTS))
    return E_INVAL;
  ThMutex *mutexP = sgP->dmDispMutexP.get();
  if (mutexP == nullptr || sgP->dmDispTableP.get() == nullptr)
    return E_OK;
  Errno err = mutexP->kAcquire();
  if (err != E_OK)
    return err;
  if (const dmDisp *tableP = sgP->dmDispTableP.get())
  {
    const dmDispEntry &e = tableP->entry[type];
    locP->sid.set(e.sessionId);
    locP->node = e.owner.value();
  }
  mutexP->release();
  return E_OK;
}

Errno dmKxSendEvent(dmKxEvent &ev)
{
  MailboxState *st = mailboxState();
  SharedSeg *segP = kSharedSeg();
  if (st == nullptr || segP == nullptr)
    return E_DAEMON_DEATH;
  if (ev.mode == dmKxSync && ev.dmrcP == nullptr)
    kAssertFailed("qx/kernext/kxDmEventSend", __LINE__, "(syncMode != sync) || (dmrcP != NULL)");
  if (ev.dmrcP != nullptr)
    *ev.dmrcP = 0;
  SendState s;
  s.timed = ev.mode == dmKxSync && (ev.dmFlags & DM_FLAG_TIMEOUT) != 0;
  if (s.timed)
  {
    s.counter = ev.timeoutCounterP != nullptr && *ev.timeoutCounterP >= 0 ? *ev.timeoutCounterP
                                                                          : segP->dmapiWaitTicks[DmEventTimer][0];
    if (s.counter < 1)
      s.counter = 1;
    if (ev.timeoutCounterP != nullptr)
      *ev.timeoutCounterP = s.counter;
  }
  Errno err = dmKxNewEventToken(segP, static_cast<uint32_t>(myNodeAddr.value()), s.token);
  if (err == E_OK)
    err = sendLoop(ev, s, st);
  if (s.timed && ev.timeoutCounterP != nullptr)
    *ev.timeoutCounterP = s.counter < 0 ? 0 : s.counter;
  if (s.mbP != nullptr)
    s.mbP->kFree();
  if (ev.sent && s.failed)
    mbCountUp(&st->numFailedEvents);
  if (s.pagesGiven)
  {
    Errno again = ev.kopP->reDeclarePageUsage(s.pages);
    if (err == E_OK)
      err = again;
  }
  return err;
}
