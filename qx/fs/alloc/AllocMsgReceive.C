// Receive views of the allocation messages (allocMsgReceive.h).
#include "qx/fs/alloc/allocMsgReceive.h"

#include "qx/classes/basic/logAssert.h"

Errno rpc_allocView::checkMin(uint32_t min) const
{
  // A view over nothing is the caller's mistake, not the peer's.
  LOGASSERT_TEXT(msgDataP != nullptr, "msgDataP != NULL");
  return msgLen >= min ? E_OK : E_INVAL;
}

// The reply converters also convert the records their count announces:
// on a copy of the fixed part those are zeroes, never written back.
void cnvFixedReplyRequestRegion(allocReplyRequestRegion *p)
{
  cnvallocReplyRequestRegion(p, true);
}

void cnvFixedReplyQueryRegion(allocReplyQueryRegion *p)
{
  cnvallocReplyQueryRegion(p, true);
}

void cnvFixedReplyUpdateRegion(allocReplyUpdateRegion *p)
{
  cnvallocReplyUpdateRegion(p, true);
}

namespace {

// The head of a relay: the destination node, the DiskUID (left as it is)
// and the relayed message's header.
void cnvRelayHead(char *p)
{
  int32_t dest;
  static_assert(sizeof dest == AllocRelayUidOff);
  memcpy(&dest, p, sizeof dest);
  cnvInt32(&dest);
  memcpy(p, &dest, sizeof dest);
  allocMsgHeader h;
  memcpy(&h, p + AllocRelayHdrOff, sizeof h);
  cnvAllocMsgHeader(&h);
  memcpy(p + AllocRelayHdrOff, &h, sizeof h);
}

}  // namespace

void cnvFixedMsgRelayDealloc(allocRelayDeallocHead *p)
{
  cnvRelayHead(p->bytes);
  allocMsgDeallocBlock b;
  memcpy(&b, p->bytes + AllocRelayBodyOff, sizeof b);
  cnvallocMsgDeallocBlock(&b);
  memcpy(p->bytes + AllocRelayBodyOff, &b, sizeof b);
}

void cnvFixedMsgRelayAlloc(allocRelayAllocHead *p)
{
  cnvRelayHead(p->bytes);
  allocMsgAllocBlock b;
  memcpy(&b, p->bytes + AllocRelayBodyOff, sizeof b);
  cnvallocMsgAllocBlock(&b);
  memcpy(p->bytes + AllocRelayBodyOff, &b, sizeof b);
}

void rpc_allocReplyRequestRegion::setcimsg(const NodeChar *ncP)
{
  if (ncP == nullptr || ncP->clusterIdx < 0)
    return;
  NodeAddr ship;
  memcpy(static_cast<void *>(&ship), msgDataP + offsetof(allocReplyRequestRegion, shipNode), 4);
  ship = rewriteNodeAddr(ship, ncP);
  memcpy(msgDataP + offsetof(allocReplyRequestRegion, shipNode), static_cast<const void *>(&ship), 4);
  setciElements(ncP, setciAllocRegionInfo);
}

void rpc_allocReplyQueryRegion::setcimsg(const NodeChar *ncP)
{
  setciElements(ncP, setciAllocRegionInfo);
}
