// The user event's boxes (dmUserEventBox.h).
#include "qx/dmapi/dmUserEventBox.h"

#include "qx/dmapi/dmEventBox.h"
#include "qx/dmapi/dmEventElement.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/mbTables.h"

namespace {

// The box's element checked against the box, then posted; the outcome
// recorded unless an answer came first.  A box that breaks its own rules
// fails for good, and the daemon runs on.
void HandleMBdmUserEvent(MailboxHeader *mbP)
{
  auto *boxP = reinterpret_cast<MBdmUserEventbox *>(mbP);
  dmEventBoxHead &h = boxP->head;
  if (dmEbLoad(&h.status) != dmEbInTransit)
    return;
  const uint32_t len = boxP->element.msgLen;
  dmEventElement ev;
  const bool ok = (mbP->msgType == kDmUserEventSync || mbP->msgType == kDmUserEventASync) &&
                  h.eventType == DM_EVENT_USER && boxP->element.base.type == DM_EVENT_USER &&
                  boxP->element.base.token == h.eventToken && len <= DM_USER_MSG_MAX &&
                  (boxP->msgP != 0) == (len > 0) && ev.importData(&boxP->element, sizeof boxP->element, false) == E_OK;
  if (!ok)
  {
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0204, "HandleMBdmUserEvent: malformed box refused");
    (void)dmEbRecordPosting(&h.status, dmEbBusyAbandon);
    return;
  }
  const auto *msgP = static_cast<const uint8_t *>(fromKernelForm(boxP->msgP));
  (void)dmEbRecordPosting(&h.status, sendEventMsgToSessionNode(ev, msgP, len, h.sessLoc, h.repost, h.sgId));
}

}  // namespace

void dmRegisterUserEventBoxes()
{
  dmRequestHooks[kDmUserEventSync] = HandleMBdmUserEvent;
  dmRequestHooks[kDmUserEventASync] = HandleMBdmUserEvent;
}
