// The events the daemon raises (dmDaemonEvents.h).
#include "qx/dmapi/dmDaemonEvents.h"

#include <string.h>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/SGMgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/dmapi/dmDispMsgs.h"
#include "qx/dmapi/dmEventListCalls.h"
#include "qx/dmapi/dmFileEventBox.h"
#include "qx/dmapi/dmFileHandle.h"
#include "qx/dmapi/dmRecords.h"
#include "qx/dmapi/dmSeqGen.h"
#include "qx/fs/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/dmEventStandIn.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmEventBoxStatus.h"

namespace {

const uint32_t kAttributeBit = 1u << (DM_EVENT_ATTRIBUTE - 1);
// Postings of one event: the first and two more after a busy node.
const int kMaxPostings = 3;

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

void fillBox(MBdmNamespEventbox *boxP, const dmToken &token, const dmSessionLocator &loc, StripeGroup *sgP,
             const dmHandleRec &h, uint32_t repost)
{
  boxP->head.hdr.msgType = kDmNamespEventASync;
  boxP->head.status = dmEbInTransit;
  boxP->head.timeoutCount = boxP->head.recoveryCount = boxP->head.orphanTimeoutCount = -1;
  boxP->head.eventToken = token;
  boxP->head.eventType = DM_EVENT_ATTRIBUTE;
  boxP->head.sessLoc = loc;
  boxP->head.sgId = sgP->sgUid;
  boxP->head.repost = repost;
  dmNamespEventImage &n = boxP->element;
  n.base.type = DM_EVENT_ATTRIBUTE;
  n.base.token = token;
  n.base.sequence = token;
  n.base.nodeid = static_cast<uint32_t>(shSeg()->dmNodeNumber);
  n.handle1 = h;
  n.handle2 = dmInvalidFileHandle;
}

void generateAttributeEvent(FileMetadata *fmP)
{
  OpenFile *ofP = fmP->getOfP();
  StripeGroup *sgP = ofP != nullptr ? ofP->sgP.get() : nullptr;
  MailboxState *st = Mailbox::stateP;
  if (sgP == nullptr || st == nullptr)
    return;
  dmHandleRec h = {};
  h.fsId = sgP->sgUid;
  h.inode.set(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ofP->getInodeNum()))));
  static_assert(sizeof(fmP->inode.generation) == sizeof(h.generation));
  memcpy(&h.generation, &fmP->inode.generation, sizeof h.generation);
  dmToken token = dmInvalidToken;
  bool raised = false, failed = false;
  // The box lives here for the one call: its header's condition variable
  // is never waited on, since nothing waits for this event's answer.
  alignas(MBdmNamespEventbox) char space[sizeof(MBdmNamespEventbox)];
  auto &box = *reinterpret_cast<MBdmNamespEventbox *>(space);
  for (int posting = 0; posting < kMaxPostings; posting++)
  {
    const dmSessionLocator loc = sessionFor(sgP, DM_EVENT_ATTRIBUTE);
    if ((eventSetOf(ofP, sgP) & kAttributeBit) == 0 || loc.sid.get() == 0 || loc.node == 0xFFFFFFFFu)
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
    memset(space, 0, sizeof space);
    fillBox(&box, token, loc, sgP, h, posting > 0 ? 1 : 0);
    mbCountUp(&st->curNumAsyncEvents);
    dmPostDaemonNamespBox(&box.head.hdr);
    mbCountDown(&st->curNumAsyncEvents);
    const int32_t status = __atomic_load_n(&box.head.status, __ATOMIC_ACQUIRE);
    failed = status != dmEbEventPosted;
    if (status != dmEbBusyRetry)
      break;
  }
  if (raised && failed)
  {
    mbCountUp(&st->numFailedEvents);
    TRACE_X(TRACE_dmapi, 1, 0x1E0E2701, "dmGenerateAttributeEvent from daemon: inode %u not posted",
            ofP->getInodeNum());
  }
}

bool attributeEventSupported()
{
  return true;
}

}  // namespace

void dmGenerateAttributeEventFromDaemon(FileMetadata *fmP)
{
  generateAttributeEvent(fmP);
}

void dmRegisterDaemonEvents()
{
  dmEventStandIn.attributeEventSupported = attributeEventSupported;
  dmEventStandIn.dmGenerateAttributeEvent = dmGenerateAttributeEventFromDaemon;
}
