// The boxes of file operations' events (dmFileEventBox.h).
#include "qx/dmapi/dmFileEventBox.h"

#include "qx/dmapi/dmAttrCalls.h"
#include "qx/dmapi/dmEventBox.h"
#include "qx/dmapi/dmEventElement.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/mbTables.h"

namespace {

// The most names a namespace event carries: a name and a path, each
// with its NUL.
const uint32_t kMaxNamespNames = 255 + 1024 + 2;

bool isDataEvent(uint32_t type)
{
  return type == DM_EVENT_READ || type == DM_EVENT_WRITE || type == DM_EVENT_TRUNCATE;
}

bool isNamespEvent(uint32_t type)
{
  switch (type)
  {
    case DM_EVENT_CREATE: case DM_EVENT_POSTCREATE: case DM_EVENT_REMOVE: case DM_EVENT_POSTREMOVE:
    case DM_EVENT_RENAME: case DM_EVENT_POSTRENAME: case DM_EVENT_SYMLINK: case DM_EVENT_POSTSYMLINK:
    case DM_EVENT_LINK: case DM_EVENT_POSTLINK: case DM_EVENT_NOSPACE: case DM_EVENT_PREUNMOUNT:
    case DM_EVENT_UNMOUNT: case DM_EVENT_ATTRIBUTE: case DM_EVENT_CLOSE: return true;
    default: return false;
  }
}

bool hasCode(const MailboxHeader *mbP, uint32_t code1, uint32_t code2)
{
  return mbP->msgType == code1 || mbP->msgType == code2;
}

// The element image of a box, checked against the box (its message
// codes, its event types, the type and token in both), posted with its
// variable data; a box that breaks its own rules fails for good, and the
// daemon runs on.
void postBox(MailboxHeader *mbP, bool codeOk, bool (*typeOk)(uint32_t), const void *image, uint32_t imageLen,
             const uint8_t *dataP, uint32_t dataLen, bool dataOk)
{
  dmEventBoxHead &h = *reinterpret_cast<dmEventBoxHead *>(mbP);
  if (dmEbLoad(&h.status) != dmEbInTransit)
    return;
  const auto *base = static_cast<const dmEventImage *>(image);
  dmEventElement ev;
  const bool ok = codeOk && typeOk(h.eventType) &&
                  base->type == h.eventType && base->token == h.eventToken && dataOk &&
                  ev.importData(image, imageLen, false) == E_OK;
  if (!ok)
  {
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0205, "event box %u: malformed box refused", mbP->msgType);
    (void)dmEbRecordPosting(&h.status, dmEbBusyAbandon);
    return;
  }
  (void)dmEbRecordPosting(&h.status, sendEventMsgToSessionNode(ev, dataP, dataLen, h.sessLoc, h.repost, h.sgId));
}

void HandleMBdmDataEvent(MailboxHeader *mbP)
{
  auto *boxP = reinterpret_cast<MBdmDataEventbox *>(mbP);
  postBox(mbP, hasCode(mbP, kDmDataEventSync, kDmDataEventASync), isDataEvent, &boxP->element, sizeof boxP->element, nullptr, 0,
          true);
}

void HandleMBdmNamespEvent(MailboxHeader *mbP)
{
  auto *boxP = reinterpret_cast<MBdmNamespEventbox *>(mbP);
  const uint32_t len1 = boxP->element.name1Len, len2 = boxP->element.name2Len;
  const bool fits = len1 <= kMaxNamespNames && len2 <= kMaxNamespNames - len1;
  const uint32_t len = fits ? len1 + len2 : 0;
  postBox(mbP, hasCode(mbP, kDmNamespEventSync, kDmNamespEventASync), isNamespEvent, &boxP->element, sizeof boxP->element,
          static_cast<const uint8_t *>(fromKernelForm(boxP->namesP)), len, fits && (boxP->namesP != 0) == (len > 0));
}

bool isCancelEvent(uint32_t type)
{
  return type == DM_EVENT_CANCEL;
}

void HandleMBdmCancelEvent(MailboxHeader *mbP)
{
  auto *boxP = reinterpret_cast<MBdmCancelEventbox *>(mbP);
  postBox(mbP, hasCode(mbP, kDmCancelEvent, kDmCancelEvent), isCancelEvent, &boxP->element, sizeof boxP->element, nullptr, 0, true);
}

bool isDestroyEvent(uint32_t type)
{
  return type == DM_EVENT_DESTROY;
}

// A destroy box comes only from the daemon, without a message code; its
// attribute copy is in daemon memory.
void HandleMBdmDestroyEvent(MBdmDestroyEventbox *boxP)
{
  const uint32_t len = boxP->element.attrCopyLen;
  const auto *copyP = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(boxP->bufP));
  const bool dataOk = len <= DM_MAX_ATTR_VALUE && (len > 0) == (copyP != nullptr);
  postBox(&boxP->head.hdr, true, isDestroyEvent, &boxP->element, sizeof boxP->element, copyP, dataOk ? len : 0,
          dataOk);
}

}  // namespace

void dmPostDaemonDestroyBox(MBdmDestroyEventbox *boxP)
{
  HandleMBdmDestroyEvent(boxP);
}

void dmPostDaemonNamespBox(MailboxHeader *mbP)
{
  HandleMBdmNamespEvent(mbP);
}

void dmRegisterFileEventBoxes()
{
  dmRequestHooks[kDmDataEventSync] = HandleMBdmDataEvent;
  dmRequestHooks[kDmDataEventASync] = HandleMBdmDataEvent;
  dmRequestHooks[kDmNamespEventSync] = HandleMBdmNamespEvent;
  dmRequestHooks[kDmNamespEventASync] = HandleMBdmNamespEvent;
  dmRequestHooks[kDmCancelEvent] = HandleMBdmCancelEvent;
}
