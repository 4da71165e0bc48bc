// The DMAPI changes of a file in data-shipping mode (dmDataShip.h).
#include "qx/dmapi/dmDataShip.h"

#include <string.h>
#include <time.h>

#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/dmAllocinfo.h"
#include "qx/dmapi/dmAttrCalls.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmEventListCalls.h"
#include "qx/dmapi/dmFileCalls.h"
#include "qx/dmapi/dmService.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/MNodeToken.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#ifdef KOVA_TEST_HOOKS
#include "qx/tasking/TriggerPoint.h"
#endif
#include "qx/tasking/Trace.h"

namespace {

#ifdef KOVA_TEST_HOOKS
// Once armed, the next call sent here is answered as a node that has just
// lost the file's metanode role answers it, before anything is changed:
// what the sender meets when the metanode moves between its query and
// its message.
TriggerPoint dmShipNotMetanode("dmShipNotMetanode", "Answer the next shipped DMAPI call as a former metanode");
// Once armed, the next call sent here is made and then answered as a
// former metanode answers: what the sender meets when the metanode fails
// after a change and before its reply, which makes the sender send the
// same absolute change again.
TriggerPoint dmShipReplyLost("dmShipReplyLost", "Make the next shipped DMAPI call but lose its answer");
#endif

// Whether the answer of a call made here is to be lost (test builds).
bool replyLost()
{
#ifdef KOVA_TEST_HOOKS
  return dmShipReplyLost.goesOff();
#else
  return false;
#endif
}

bool swappedPeer(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

// A pause before the next round once a metanode sent the call back, so
// that a file whose metanode is moving is not asked in a tight loop.
void pauseBeforeRetry()
{
  const struct timespec ts = {0, 10 * 1000 * 1000};
  (void)nanosleep(&ts, nullptr);
}

// The allocation call's reply, checked before it is read: its head, no
// more extents than were asked and every one of them there, an offset to
// go on from that a file can have.
Errno readAllocReply(const QxcReply &r, const dmShipAllocAnswer &a)
{
  dmReplyDSGetallocinfo head;
  if (r.reply_data == nullptr || r.reply_len < static_cast<int32_t>(sizeof head))
    return E_INVAL;
  memcpy(&head, r.reply_data, sizeof head);
  const bool swapped = swappedPeer(r.peer);
  if (swapped)
  {
    dmConvert(head.offset);
    dmConvert32(head.count);
  }
  const uint64_t bytes = static_cast<uint64_t>(head.count) * sizeof(dmExtent);
  if (head.count > a.nelem || static_cast<uint64_t>(r.reply_len) < sizeof head + bytes ||
      static_cast<int64_t>(head.offset.get()) < 0)
    return E_INVAL;
  memcpy(a.extentsP, static_cast<const char *>(r.reply_data) + sizeof head, bytes);
  for (uint32_t i = 0; swapped && i < head.count; i++)
    dmConvert(a.extentsP[i]);
  *a.offsetP = static_cast<int64_t>(head.offset.get());
  *a.countP = head.count;
  return E_OK;
}

// One sending of the call to `dest`: *againP when the caller should start
// again from the lock (the node failed, moved or no longer serves the
// file system).
Errno sendOnce(StripeGroup *sgP, NodeAddr dest, const dmShipCall &call, uint32_t *exactP, bool *againP)
{
  *againP = false;
  uint32_t code = call.code;
  QxcReply r;
  r.clear();
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(DmService, DmVersion), dmMsgDataShip, 1, &dest, &r, nullptr, 4,
                  &code, static_cast<int>(call.recLen), call.recP, static_cast<int>(call.dataLen), call.dataP,
                  QXC_PL_END);
  Errno err = r.status == QxcReply::success ? E_OK : (r.err != E_OK ? r.err : E_INVAL);
  if (r.status == QxcReply::node_failed || err == E_DM_NOT_SERVED_HERE || err == E_DATA_SHIPPING)
  {
    *againP = true;
    err = E_OK;
  }
  else if (err == E_OK && call.code == dmShipSetRegion)
  {
    // The peer's reply is checked before it is read.
    uint32_t exact = 0;
    if (r.reply_data == nullptr || r.reply_len < static_cast<int32_t>(sizeof exact))
      err = E_INVAL;
    else
    {
      memcpy(&exact, r.reply_data, sizeof exact);
      if (swappedPeer(r.peer))
        dmConvertBool(exact);
      if (exactP != nullptr)
        *exactP = exact != 0 ? 1 : 0;
    }
  }
  else if (err == E_OK && call.code == dmShipGetAllocinfo)
    err = call.allocP != nullptr ? readAllocReply(r, *call.allocP) : E_INVAL;
  qxcFreeReplyData(1, &r);
  TRACE_X(TRACE_dmapi, 3, 0x1E0E2201, "dmLockOrShip: code %u to node %u: status %d err %d again %d", call.code,
          dest.value(), static_cast<int>(r.status), err, *againP ? 1 : 0);
  return err;
}

// For the life of the object the thread runs under the operation context
// of the call it serves for another node.
class ShippedContext
{
 public:
  explicit ShippedContext(int context) : prev(threadOpContext()) { setThreadOpContext(context); }
  ~ShippedContext() { setThreadOpContext(prev); }
  ShippedContext(const ShippedContext &) = delete;
  ShippedContext &operator=(const ShippedContext &) = delete;

 private:
  int prev;
};

// A context the file lock of an access of `kind` can run under: a peer's
// other values would stop the daemon in the lock-mode table.
bool contextOk(int32_t context, int kind)
{
  return context > unknownOp && context < nOpContexts && reqDmLockTable[context * 3 + kind] != lm_inv;
}

bool changeContextOk(int32_t context)
{
  return contextOk(context, dmFileWrite);
}

// The most extents one shipped call answers: a caller asking for more
// gets these and the offset to go on from.
const uint32_t kMaxShippedExtents = 16384;

void convertHead(dmDShipHead &h)
{
  dmConvert(h.sid);
  dmConvert(h.token);
  dmConvert(h.handle);
}

Errno serveSetDmattr(RpcContext *rctxP, const char *recP, uint32_t left, bool swapped)
{
  dmDShipSetdmattr rec;
  if (left < sizeof rec)
    return E_INVAL;
  memcpy(&rec, recP, sizeof rec);
  if (swapped)
  {
    convertHead(rec.head);
    dmConvert(rec.valueLen);
    dmConvert32(rec.setCtime);
    dmConvert32(rec.context);
  }
  const uint64_t valueLen = rec.valueLen.get();
  // Names and values travel as they are.
  char value[DM_MAX_ATTR_VALUE];
  if (valueLen > DM_MAX_ATTR_VALUE || valueLen > left - sizeof rec || !changeContextOk(rec.context))
    return E_INVAL;
  memcpy(value, recP + sizeof rec, valueLen);
  ShippedContext c(rec.context);
  Errno err = PVXdmSetDmattr(rec.head.sid.get(), rec.head.token, rec.head.handle, rec.name,
                             valueLen > 0 ? value : nullptr, static_cast<uint32_t>(valueLen), rec.setCtime, 1);
  if (err == E_OK && replyLost())
    return E_DATA_SHIPPING;
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return err;
}

Errno serveSetRegion(RpcContext *rctxP, const char *recP, uint32_t left, bool swapped)
{
  dmDShipSetregion rec;
  if (left < sizeof rec)
    return E_INVAL;
  memcpy(&rec, recP, sizeof rec);
  if (swapped)
  {
    convertHead(rec.head);
    dmConvert32(rec.nregions);
    dmConvert32(rec.context);
  }
  if (!changeContextOk(rec.context))
    return E_INVAL;
  // More regions than a file keeps is the call's own refusal.
  if (rec.nregions > DM_MAX_MANAGED_REGIONS)
    return E_DM_2BIG;
  dmRegion regions[DM_MAX_MANAGED_REGIONS];
  const uint32_t bytes = rec.nregions * static_cast<uint32_t>(sizeof(dmRegion));
  if (bytes > left - sizeof rec)
    return E_INVAL;
  memcpy(regions, recP + sizeof rec, bytes);
  for (uint32_t i = 0; swapped && i < rec.nregions; i++)
    dmConvert(regions[i]);
  ShippedContext c(rec.context);
  uint32_t exact = 0;
  Errno err = PVXdmSetRegion(rec.head.sid.get(), rec.head.token, rec.head.handle, rec.nregions, regions, &exact, 1);
  if (err == E_OK && replyLost())
    return E_DATA_SHIPPING;
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, 4, &exact, QXC_PL_END, nullptr);
  return err;
}

Errno serveSetFileattr(RpcContext *rctxP, const char *recP, uint32_t left, bool swapped)
{
  dmDShipSetfileattr rec;
  if (left < sizeof rec)
    return E_INVAL;
  memcpy(&rec, recP, sizeof rec);
  if (swapped)
  {
    convertHead(rec.head);
    dmConvert(rec.attr);
    dmConvert32(rec.mask);
    dmConvert32(rec.context);
  }
  if (!changeContextOk(rec.context))
    return E_INVAL;
  ShippedContext c(rec.context);
  Errno err = PVXdmSetFileattr(rec.head.sid.get(), rec.head.handle, rec.head.token, rec.attr, rec.mask, 1);
  if (err == E_OK && replyLost())
    return E_DATA_SHIPPING;
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return err;
}

Errno serveSetEventlist(RpcContext *rctxP, const char *recP, uint32_t left, bool swapped)
{
  dmDShipSetfeeventlist rec;
  if (left < sizeof rec)
    return E_INVAL;
  memcpy(&rec, recP, sizeof rec);
  if (swapped)
  {
    convertHead(rec.head);
    dmConvert32(rec.eventList);
    dmConvert32(rec.context);
  }
  if (!changeContextOk(rec.context))
    return E_INVAL;
  ShippedContext c(rec.context);
  Errno err = PVXdmSetFEEventlist(rec.head.sid.get(), rec.head.handle, rec.eventList, rec.head.token, 1);
  if (err == E_OK && replyLost())
    return E_DATA_SHIPPING;
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return err;
}

Errno serveGetAllocinfo(RpcContext *rctxP, const char *recP, uint32_t left, bool swapped)
{
  dmDShipGetallocinfo rec;
  if (left < sizeof rec)
    return E_INVAL;
  memcpy(&rec, recP, sizeof rec);
  if (swapped)
  {
    convertHead(rec.head);
    dmConvert(rec.offset);
    dmConvert32(rec.nelem);
    dmConvert32(rec.context);
  }
  if (!contextOk(rec.context, dmFileRead) || rec.nelem == 0)
    return E_INVAL;
  const uint32_t nelem = rec.nelem < kMaxShippedExtents ? rec.nelem : kMaxShippedExtents;
  Errno err = E_OK;
  MemoryPool &pool = shSeg()->ephemeralMallocPool;
  auto *extentsP = static_cast<dmExtent *>(
      pool.shAlloc(static_cast<int>(nelem * sizeof(dmExtent)), mdTemp, muGeneral, &err, "DM_GET_ALLOCINFO data"));
  if (extentsP == nullptr)
    return E_NOMEM;
  ShippedContext c(rec.context);
  int64_t offset = static_cast<int64_t>(rec.offset.get());
  uint32_t count = 0;
  err = PVXdmGetAllocinfo(rec.head.sid.get(), rec.head.handle, rec.head.token, &offset, extentsP, nelem, &count, 1);
  if (err == E_OK && replyLost())
    err = E_DATA_SHIPPING;
  if (err == E_OK)
  {
    dmReplyDSGetallocinfo head;
    head.offset.set(static_cast<uint64_t>(offset));
    head.count = count;
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof head), &head,
                   static_cast<int>(count * sizeof(dmExtent)), extentsP, QXC_PL_END, nullptr);
  }
  pool.shFree(extentsP, muGeneral);
  return err;
}

}  // namespace

dmDShipHead dmShipHead(uint64_t sid, const dmToken &token, const dmHandleRec &h)
{
  dmDShipHead head = {};
  head.sid.set(sid);
  head.token = token;
  head.handle = h;
  return head;
}

Errno dmLockOrShip(dmFileOp &f, const dmHandleRec &h, int kind, int mode, uint32_t shipped, const dmShipCall &call,
                   uint32_t *exactP, bool *doneP)
{
  *doneP = false;
  f.forMetanode = shipped != 0;
  for (int round = 0;; round++)
  {
    Errno err = f.lock(h, kind, mode, dmReservedAttrCalls);
    if (err != E_DATA_SHIPPING || shipped != 0)
      return err;
    // The file is the metanode's to change: ask who holds that role.
    NodeAddr mn;
    StripeGroup *sgP = f.sgP;
    if (queryMNodeAddr(sgP, static_cast<uint32_t>(h.inode.get()), 0, &mn) != E_OK)
      return E_BADF;
    bool again = true;
    if (mn.value() != MN_NODE_UNKNOWN && !(mn == sgP->myAddr))
    {
      err = sendOnce(sgP, mn, call, exactP, &again);
      if (!again)
      {
        *doneP = true;
        return err;
      }
    }
    f.reset();
    TRACE_X(TRACE_dmapi, 2, 0x1E0E2203, "dmLockOrShip: code %u inode %llu: round %d, metanode %u, again", call.code,
            static_cast<unsigned long long>(h.inode.get()), round + 1, mn.value());
    if (round > 0)
      pauseBeforeRetry();
  }
}

Errno dmHandleDataShipFunction(RpcContext *rctxP, char *dataP)
{
  // The dispatcher checked the code and the smallest record.
  const uint32_t len = rctxP->msgP->msg_len;
  const bool swapped = swappedPeer(rctxP->ncP);
  uint32_t code;
  memcpy(&code, dataP, sizeof code);
  if (swapped)
    dmConvert32(code);
  if (rctxP->sender.hasFailed(rctxP->ccP))
    return E_STALE_INCARNATION;
#ifdef KOVA_TEST_HOOKS
  if (dmShipNotMetanode.goesOff())
    return E_DATA_SHIPPING;
#endif
  const char *recP = dataP + 4;
  const uint32_t left = len - 4;
  TRACE_X(TRACE_dmapi, 3, 0x1E0E2202, "dmHandleDataShipFunction: code %u from node %u, %u bytes", code,
          rctxP->sender.addr.value(), len);
  switch (code)
  {
    case dmShipSetDmattr:
      return serveSetDmattr(rctxP, recP, left, swapped);
    case dmShipSetRegion:
      return serveSetRegion(rctxP, recP, left, swapped);
    case dmShipSetFileattr:
      return serveSetFileattr(rctxP, recP, left, swapped);
    case dmShipSetEventlist:
      return serveSetEventlist(rctxP, recP, left, swapped);
    case dmShipGetAllocinfo:
      return serveGetAllocinfo(rctxP, recP, left, swapped);
    default:
      return E_INVAL;
  }
}
