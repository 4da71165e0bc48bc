// The no-space event (kxDmNospaceEvent.h).
#include "qx/kernext/kxDmNospaceEvent.h"

#include "qx/kernext/brix.h"
#include "qx/kernext/kxDmDataEvent.h"
#include "qx/kernext/kxDmEventSend.h"
#include "qx/kernext/kxDmMountEvent.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const Errno E_NO_SPACE = 28;

struct NospaceEvent
{
  KernelOperation *kopP;
  dmHandleRec fsHandle;
};

Errno decideNospace(void *ctxP, dmKxAttempt *aP)
{
  const NospaceEvent &e = *static_cast<const NospaceEvent *>(ctxP);
  StripeGroup *sgP = e.kopP->getSGP();
  aP->enabled = (sgP->sgDesc.dmSGEventList & (1u << (DM_EVENT_NOSPACE - 1))) != 0;
  if (!aP->enabled)
    return E_OK;
  return dmKxDispForEvent(sgP, DM_EVENT_NOSPACE, &aP->loc);
}

// A namespace element naming the file system, without names, mode or
// result.
void fillNospace(void *ctxP, MailboxHeader *mbP, const dmToken &token)
{
  const NospaceEvent &e = *static_cast<const NospaceEvent *>(ctxP);
  auto *boxP = reinterpret_cast<MBdmNamespEventbox *>(mbP);
  dmNamespEventImage &n = boxP->element;
  n.base.type = DM_EVENT_NOSPACE;
  n.base.token = token;
  n.base.sequence = token;
  n.base.nodeid = static_cast<uint32_t>(kSharedSeg()->dmNodeNumber);
  n.mode = 0;
  n.handle1 = e.fsHandle;
  n.handle2 = dmAbsentHandle();
  n.retcode = 0;
  n.name1Len = 0;
  n.name2Len = 0;
  boxP->namesP = 0;
}

}  // namespace

Errno dmGenerateNospaceEvent(KernelOperation *kopP, uint32_t dmFlags, int32_t *dmrcP, int32_t *timeoutCounterP)
{
  StripeGroup *sgP = kopP->getSGP();
  if (sgP == nullptr)
    kAssertFailed("qx/kernext/kxDmNospaceEvent", __LINE__, "sgP != NULL");
  NospaceEvent e{kopP, {}};
  e.fsHandle.fsId = sgP->sgUid;
  e.fsHandle.inode.set(0);
  e.fsHandle.generation = 0xFFFFFFFF;
  int32_t ownDmrc = 0;
  dmKxEvent ev;
  ev.kopP = kopP;
  ev.type = DM_EVENT_NOSPACE;
  ev.mode = (dmFlags & DM_FLAG_FORCED_ASYNC) != 0 ? dmKxForcedAsync : dmKxSync;
  ev.code = ev.mode == dmKxSync ? kDmNamespEventSync : kDmNamespEventASync;
  ev.boxSize = sizeof(MBdmNamespEventbox);
  ev.dmFlags = dmFlags;
  ev.dmrcP = dmrcP != nullptr ? dmrcP : &ownDmrc;
  ev.timeoutCounterP = timeoutCounterP;
  ev.noSession = E_DM_NO_NOSPACE_DISP;
  ev.decide = decideNospace;
  ev.fill = fillNospace;
  ev.ctxP = &e;
  ev.sgIdP = &sgP->sgUid;
  return dmKxSendEvent(ev);
}

Errno dmNospaceAfter(KernelOperation *kopP, Errno result, bool orRefusal, bool *refusedP)
{
  if (refusedP != nullptr)
    *refusedP = false;
  if (PelixToVorixErrno(result) != E_NO_SPACE || !dmKxEventsOn(kopP))
    return result;
  int32_t dmrc = 0;
  const Errno err = dmGenerateNospaceEvent(kopP, 0, &dmrc, nullptr);
  if (err != E_DM_ABORT)
    return result;
  if (refusedP != nullptr)
    *refusedP = true;
  if (dmrc == 0)
    return result;
  const Errno own = dmEventFailure(err, dmrc);
  return own != err || orRefusal ? own : result;
}
