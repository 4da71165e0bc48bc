// The events the daemon raises (dmDaemonEvents.h).
#include "qx/dmapi/dmDaemonEvents.h"

#include <string.h>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/dmapi/dmAttrCalls.h"
#include "qx/dmapi/dmDispMsgs.h"
#include "qx/dmapi/dmEventListCalls.h"
#include "qx/dmapi/dmFileEventBox.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/dmReturnOnDestroy.h"
#include "qx/dmapi/shared/dmSeqGen.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/DmEventCalls.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmEventBoxStatus.h"

namespace {

// Postings of one event: the first and two more after a busy node.
const int kMaxPostings = 3;

uint32_t bitOf(uint32_t type)
{
  return 1u << (type - 1);
}

// The file's own list when it has one and it can be read, else its file
// system's.
uint32_t eventSetOf(OpenFile *ofP, StripeGroup *sgP)
{
  uint32_t list = 0;
  bool own = false;
  if (dmGetFileEventList(ofP, &list, &own) == E_OK && own)
    return list;
  return sgP->sgDesc.dmSGEventList;
}

// The session that takes the event: a locator naming none when none does.
dmSessionLocator sessionFor(StripeGroup *sgP, uint32_t type)
{
  dmSessionLocator loc = {};
  loc.node = 0xFFFFFFFFu;
  dmDispEntry e = {};
  if (dmGetDispForEvent(SGMgrData::of(sgP), static_cast<int>(type), &e) == E_OK)
  {
    loc.sid.set(e.sessionId);
    loc.node = e.owner.value();
  }
  return loc;
}

bool namesSession(const dmSessionLocator &loc)
{
  return loc.sid.get() != 0 && loc.node != 0xFFFFFFFFu;
}

// The handle of the file of fmP, whose open file is ofP.
dmHandleRec handleOf(FileMetadata *fmP, OpenFile *ofP, StripeGroup *sgP)
{
  dmHandleRec h = {};
  h.fsId = sgP->sgUid;
  h.inode.set(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ofP->getInodeNum()))));
  static_assert(sizeof(fmP->inode.generation) == sizeof(h.generation));
  memcpy(&h.generation, &fmP->inode.generation, sizeof h.generation);
  return h;
}

void fillHead(dmEventBoxHead &head, uint32_t code, uint32_t type, const dmToken &token, const dmSessionLocator &loc,
              const DiskUID &sgId, uint32_t repost)
{
  head.hdr.msgType = code;
  head.status = dmEbInTransit;
  head.timeoutCount = head.recoveryCount = head.orphanTimeoutCount = -1;
  head.eventToken = token;
  head.eventType = type;
  head.sessLoc = loc;
  head.sgId = sgId;
  head.repost = repost;
}

void fillBase(dmEventImage &base, uint32_t type, const dmToken &token)
{
  base.type = type;
  base.token = token;
  base.sequence = token;
  base.nodeid = static_cast<uint32_t>(shSeg()->dmNodeNumber);
}

// One daemon event across its postings.  `decide` runs before each: false
// when the event is not wanted (or no session takes it), else it names
// the session in *locP.  `post` fills the box and posts it, answering the
// box's status.
struct DaemonEvent
{
  const char *what;  // the generator, for the trace
  uint32_t inode;
  void *ctxP;
  bool (*decide)(void *ctxP, dmSessionLocator *locP);
  int32_t (*post)(void *ctxP, const dmToken &token, const dmSessionLocator &loc, uint32_t repost);
};

// Raises the event: nothing waits for an answer, and nobody is told when
// its posting fails (it is counted).
void raiseEvent(const DaemonEvent &ev)
{
  MailboxState *st = Mailbox::stateP;
  if (st == nullptr)
    return;
  dmToken token = dmInvalidToken;
  bool raised = false, failed = false;
  for (int posting = 0; posting < kMaxPostings; posting++)
  {
    dmSessionLocator loc = {};
    if (!ev.decide(ev.ctxP, &loc) || !namesSession(loc))
      break;
    if (!raised)
    {
      if (dmGenTokenId(shSeg(), static_cast<uint32_t>(myNodeAddr.value()), parityAny, token) != E_OK)
        return;
      raised = true;
      mbCountUp(&st->numAsyncEvents);
    }
    else
      mbCountUp(&shSeg()->dmNumEventRetries);
    mbCountUp(&st->curNumAsyncEvents);
    const int32_t status = ev.post(ev.ctxP, token, loc, posting > 0 ? 1 : 0);
    mbCountDown(&st->curNumAsyncEvents);
    failed = status != dmEbEventPosted;
    if (status != dmEbBusyRetry)
      break;
  }
  if (raised && failed)
  {
    mbCountUp(&st->numFailedEvents);
    TRACE_X(TRACE_dmapi, 1, 0x1E0E2701, "%s: inode %u not posted", ev.what, ev.inode);
  }
}

// ---- ATTRIBUTE and CLOSE: a namespace box with the file's handle --------

struct NamespEvent
{
  uint32_t type;
  OpenFile *ofP;
  StripeGroup *sgP;  // null for a close: the kernel chose its set and session
  dmHandleRec handle;
  uint32_t eventSet;
  dmSessionLocator loc;
};

bool decideNamesp(void *ctxP, dmSessionLocator *locP)
{
  auto &e = *static_cast<NamespEvent *>(ctxP);
  // The attribute event reads the file's set and session again each time.
  if (e.sgP != nullptr)
  {
    e.eventSet = eventSetOf(e.ofP, e.sgP);
    e.loc = sessionFor(e.sgP, e.type);
  }
  *locP = e.loc;
  return (e.eventSet & bitOf(e.type)) != 0;
}

int32_t postNamesp(void *ctxP, const dmToken &token, const dmSessionLocator &loc, uint32_t repost)
{
  const auto &e = *static_cast<const NamespEvent *>(ctxP);
  // The box lives here for the one posting: its header's condition
  // variable is never waited on, since nothing waits for the answer.
  alignas(MBdmNamespEventbox) char space[sizeof(MBdmNamespEventbox)] = {};
  auto &box = *reinterpret_cast<MBdmNamespEventbox *>(space);
  fillHead(box.head, kDmNamespEventASync, e.type, token, loc, e.handle.fsId, repost);
  fillBase(box.element.base, e.type, token);
  box.element.handle1 = e.handle;
  box.element.handle2 = dmInvalidFileHandle;
  dmPostDaemonNamespBox(&box.head.hdr);
  return __atomic_load_n(&box.head.status, __ATOMIC_ACQUIRE);
}

// ---- DESTROY: the file's handle and the return-on-destroy copy ----------

struct DestroyEvent
{
  OpenFile *ofP;
  StripeGroup *sgP;
  dmHandleRec handle;
  dmAttrName name;
  uint32_t copyLen;
  uint8_t copy[DM_MAX_ATTR_VALUE];
};

// The return-on-destroy attribute of the file: its name whenever the file
// system names one, and a copy of its value when the file has it.  A
// value that cannot be read (a state no set stores, a value longer than a
// DM attribute may be) goes without a copy.
void readReturnOnDestroy(DestroyEvent &e)
{
  e.name = {};
  e.copyLen = 0;
  memset(e.copy, 0, sizeof e.copy);
  uint32_t enable = 0;
  dmGetAttrname(SGMgrData::of(e.sgP), &e.name, &enable);
  if (enable == 0)
  {
    e.name = {};
    return;
  }
  uint32_t len = 0;
  if (dmGetOneAttr(e.name, &len, sizeof e.copy, reinterpret_cast<char *>(e.copy), e.ofP) == E_OK &&
      len <= sizeof e.copy)
    e.copyLen = len;
}

bool decideDestroy(void *ctxP, dmSessionLocator *locP)
{
  auto &e = *static_cast<DestroyEvent *>(ctxP);
  if ((eventSetOf(e.ofP, e.sgP) & bitOf(DM_EVENT_DESTROY)) == 0)
    return false;
  *locP = sessionFor(e.sgP, DM_EVENT_DESTROY);
  if (!namesSession(*locP))
    return false;
  readReturnOnDestroy(e);
  return true;
}

int32_t postDestroy(void *ctxP, const dmToken &token, const dmSessionLocator &loc, uint32_t repost)
{
  auto &e = *static_cast<DestroyEvent *>(ctxP);
  alignas(MBdmDestroyEventbox) char space[sizeof(MBdmDestroyEventbox)] = {};
  auto &box = *reinterpret_cast<MBdmDestroyEventbox *>(space);
  // A destroy box has no message code: only the daemon builds one.
  fillHead(box.head, 0, DM_EVENT_DESTROY, token, loc, e.handle.fsId, repost);
  fillBase(box.element.base, DM_EVENT_DESTROY, token);
  box.element.handle = e.handle;
  box.element.attrName = e.name;
  box.element.attrCopyLen = e.copyLen;
  DPtr<uint8_t> copyP;
  copyP = e.copyLen > 0 ? e.copy : nullptr;
  box.bufP = copyP.addr();
  dmPostDaemonDestroyBox(&box);
  return __atomic_load_n(&box.head.status, __ATOMIC_ACQUIRE);
}

bool fileOf(FileMetadata *fmP, OpenFile **ofPP, StripeGroup **sgPP)
{
  *ofPP = fmP != nullptr ? fmP->getOfP() : nullptr;
  *sgPP = *ofPP != nullptr ? (*ofPP)->sgP.get() : nullptr;
  return *sgPP != nullptr;
}

}  // namespace

void dmGenerateAttributeEventFromDaemon(FileMetadata *fmP)
{
  OpenFile *ofP = nullptr;
  StripeGroup *sgP = nullptr;
  if (!fileOf(fmP, &ofP, &sgP))
    return;
  NamespEvent e{DM_EVENT_ATTRIBUTE, ofP, sgP, handleOf(fmP, ofP, sgP), 0, {}};
  raiseEvent({"dmGenerateAttributeEvent from daemon", ofP->getInodeNum(), &e, decideNamesp, postNamesp});
}

void dmGenerateDestroyEvent(FileMetadata *fmP)
{
  OpenFile *ofP = nullptr;
  StripeGroup *sgP = nullptr;
  if (!fileOf(fmP, &ofP, &sgP))
    return;
  DestroyEvent e;
  e.ofP = ofP;
  e.sgP = sgP;
  e.handle = handleOf(fmP, ofP, sgP);
  raiseEvent({"dmGenerateDestroyEvent", ofP->getInodeNum(), &e, decideDestroy, postDestroy});
}

void dmGenerateCloseEvent(OpenFile *ofP, uint32_t eventSet, const dmHandleRec &handle, const dmSessionLocator &loc)
{
  NamespEvent e{DM_EVENT_CLOSE, ofP, nullptr, handle, eventSet, loc};
  raiseEvent({"dmGenerateCloseEvent from daemon", ofP->getInodeNum(), &e, decideNamesp, postNamesp});
}

void dmRegisterDaemonEvents()
{
  dmEventCalls.attributeEvent = dmGenerateAttributeEventFromDaemon;
  dmEventCalls.destroyEvent = dmGenerateDestroyEvent;
}
