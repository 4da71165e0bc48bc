// The module's attribute event (kxDmAttrEvent.h).
#include "qx/kernext/kxDmAttrEvent.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmEventSend.h"
#include "qx/kernext/kxXAttr.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t kOwnListEvery = 0x7FFFFFu;
const uint32_t kAttrEventBit = 1u << (DM_EVENT_ATTRIBUTE - 1);

struct AttrEvent
{
  KernelOperation *kopP;
  OpenFile *ofP;
  StripeGroup *sgP;
  dmHandleRec handle;
};

// Whether the file's list, else (no list of its own, or one that cannot
// be read) its file system's, has ATTRIBUTE.
bool wanted(const AttrEvent &e)
{
  uint32_t list = 0;
  bool own = false;
  if (dmKxOwnEventList(e.kopP, e.ofP, &list, &own) != E_OK || !own)
    list = e.sgP->sgDesc.dmSGEventList;
  return (list & kAttrEventBit) != 0;
}

// No session takes it: nothing is sent, and that is no error (the
// event's noSession result is 0).
Errno decideAttr(void *ctxP, dmKxAttempt *aP)
{
  const AttrEvent &e = *static_cast<const AttrEvent *>(ctxP);
  aP->enabled = wanted(e);
  if (!aP->enabled)
    return E_OK;
  return dmKxDispForEvent(e.sgP, DM_EVENT_ATTRIBUTE, &aP->loc);
}

void fillAttr(void *ctxP, MailboxHeader *mbP, const dmToken &token)
{
  const AttrEvent &e = *static_cast<const AttrEvent *>(ctxP);
  auto *boxP = reinterpret_cast<MBdmNamespEventbox *>(mbP);
  dmNamespEventImage &n = boxP->element;
  n.base.type = DM_EVENT_ATTRIBUTE;
  n.base.token = token;
  n.base.sequence = token;
  n.base.nodeid = static_cast<uint32_t>(kSharedSeg()->dmNodeNumber);
  n.handle1 = e.handle;
  n.handle2 = dmAbsentHandle();
  boxP->namesP = 0;
}

}  // namespace

Errno dmKxOwnEventList(KernelOperation *kopP, OpenFile *ofP, uint32_t *listP, bool *ownP)
{
  const unsigned own = IB_dmEventListSummary.get(ofP->metadata.inode.summaryBits);
  *ownP = own != 0;
  *listP = own == 3 ? kOwnListEvery : 0;
  if (own != 1)
    return E_OK;
  XAttrAccess reader;
  const char *valueP = nullptr;
  int len = -1;
  Errno err = reader.prepare(kopP, ofP);
  if (err == E_OK)
    err = reader.getattr(2, "eventlist", 9, &valueP, &len);
  if (err == E_OK && len == 4)
    *listP = LoadBe32(valueP);
  else if (err == E_OK)
    err = E_IO;
  return err;
}

void dmGenerateAttributeEvent(KernelOperation *kopP, OpenFile *ofP)
{
  StripeGroup *sgP = kopP->getSGP();
  if (ofP == nullptr || sgP == nullptr)
    return;
  AttrEvent e{kopP, ofP, sgP, {}};
  e.handle.fsId = sgP->sgUid;
  e.handle.inode.set(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ofP->getInodeNum()))));
  // The generation as the inode stores it, as the daemon's events carry it.
  static_assert(sizeof(ofP->metadata.inode.generation) == sizeof(e.handle.generation));
  memcpy(&e.handle.generation, &ofP->metadata.inode.generation, sizeof e.handle.generation);
  // Decided before anything is spent on it: most change times raise
  // nothing, and the token is made only for an event that goes out.
  if (!wanted(e))
    return;
  dmKxEvent ev;
  ev.kopP = kopP;
  ev.type = DM_EVENT_ATTRIBUTE;
  ev.mode = dmKxASync;
  ev.code = kDmNamespEventASync;
  ev.boxSize = sizeof(MBdmNamespEventbox);
  ev.decide = decideAttr;
  ev.fill = fillAttr;
  ev.ctxP = &e;
  ev.sgIdP = &sgP->sgUid;
  ev.repostWhenBusy = true;
  // Nothing waits for it: whatever became of it, the change stands.
  (void)dmKxSendEvent(ev);
}

void dmAttributeEventAfter(KernelOperation *kopP, OpenFile *ofP)
{
  if (kopP != nullptr && dmKxEventsOn(kopP))
    dmGenerateAttributeEvent(kopP, ofP);
}
