// The two requests a pool map sends to other nodes rather than to the
// allocation manager (SGAllocMap.h): an allocation shipped to the node that
// serves a cursor (type 29) and a batch of queued frees shipped to the
// owner of their region (type 30).  A node of another cluster is reached
// through a node of this one, which forwards the message (types 1 and 0,
// the destination's address in front); the owner's side and the relays are
// AllocClientHandler.C and AllocMgrHandler.C.
//
// Every request is one call of service 8 in this node's byte order: the
// file system id, the header and the body.  The answers come from another
// node and are read through their receive views; an allocated address is
// used only once it names a disk of the file system and a sector on it.
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/DeallocQueue.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/allocMsgReceive.h"
#include "qx/fs/alloc/allocRequestSupport.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"

namespace {

using namespace allocRequest;

// A frees batch holds at most this many queue entries and elements.
const int DeallocBatchEntriesMax = 9;
const int DeallocBatchElemsMax = DeallocBatchEntriesMax * DeallocEntryElems;

// A request as it travels, in the relay head's bytes (allocMsgReceive.h):
// a relay's destination, the file system id, the header and the fixed
// body (the elements of a dealloc follow it).  A straight request is the
// same without the destination.
template <typename Wire, typename Body>
class RequestHead
{
 public:
  static const uint32_t UidOff = AllocRelayUidOff, HdrOff = AllocRelayHdrOff, BodyOff = AllocRelayBodyOff,
                        Len = BodyOff + sizeof(Body);
  static_assert(sizeof(Wire) == Len);

  RequestHead(NodeAddr dest, const DiskUID &uid, const allocMsgHeader &h, const Body &body)
  {
    memcpy(wire.bytes, &dest, sizeof dest);
    memcpy(wire.bytes + UidOff, &uid, sizeof uid);
    memcpy(wire.bytes + HdrOff, &h, sizeof h);
    memcpy(wire.bytes + BodyOff, &body, sizeof body);
  }
  // The piece to send: with the destination for a relay, else from the id.
  QxcPiece piece(bool relay) const
  {
    const uint32_t skip = relay ? 0 : UidOff;
    return {wire.bytes + skip, static_cast<int32_t>(Len - skip)};
  }

 private:
  Wire wire;
};
using DeallocHead = RequestHead<allocRelayDeallocHead, allocMsgDeallocBlock>;
using AllocHead = RequestHead<allocRelayAllocHead, allocMsgAllocBlock>;
static_assert(DeallocHead::Len == 44 && DeallocHead::BodyOff == 28 && AllocHead::Len == 92);

// Where a request for `node` goes: straight to it, or, when it belongs to
// another cluster than the file system's configuration, to the node of
// this cluster that relays it (-1 when none is known).
struct Destination
{
  NodeAddr node;
  bool relay = false;
};

// The relay is the token server of the key (the file system id, then w2
// and w3), or the file system manager when no server is known.  Only a
// node of this cluster relays.
Destination destinationOf(StripeGroup *sgP, NodeAddr node, uint32_t w2, uint32_t w3)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr || node.isReserved() || node.getClusterIdx() == ccP->clusterIdx)
    return {node, false};
  int16_t server = -1;
  int32_t change = 0;
  if (TokenClass *tcP = sgP->tokenDomainP.get(); tcP != nullptr)
  {
    ObjKey key = {{sgP->sgUid.word[0], sgP->sgUid.word[1], w2, w3}};
    tcP->tcGetServer(key, &server, &change);
  }
  NodeAddr via = server >= 0 ? NodeAddr(static_cast<int32_t>(static_cast<uint32_t>(ccP->clusterIdx) << 24 |
                                                             static_cast<uint32_t>(server)))
                             : sgServices.getMgrAddr(sgP);
  if (via.isReserved() || via.getClusterIdx() != ccP->clusterIdx)
    via = NodeAddr();
  return {via, true};
}

// Whether the configuration of the node's cluster has it up.
bool nodeIsUp(NodeAddr node)
{
  if (node.isReserved())
    return false;
  ClusterConfiguration *ccP = ClusterConfiguration::findClusterByIndex(node.getClusterIdx());
  return ccP != nullptr && ccP->getNodeStatus(node) == NodeInfo::nodeUp;
}

// A failed send: the local shortage of memory (nothing left this node),
// the error of a handler-error reply, else the destination failed.
Errno sendFailure(const QxcReply &r, bool *localShortP)
{
  if (r.err == E_NOMEM && r.status != QxcReply::handler_error)
  {
    *localShortP = true;
    return E_NOMEM;
  }
  if (r.status == QxcReply::handler_error && r.err != E_OK)
    return r.err;
  return E_NODE_FAILED;
}

// One call of service 8 to dest: the reply record, 0 or the failure's
// code (sendFailure).
Errno sendCall(StripeGroup *sgP, NodeAddr dest, int type, const QxcPieceList &pieces, QxcReply *replyP,
               bool *localShortP)
{
  replyP->clear();
  if (dest.isReserved())
    return E_NODE_FAILED;
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(AllocMsgService, AllocMsgVersion), type, 1, &dest, replyP,
                  nullptr, QXC_PL_PIECE_LIST, &pieces, QXC_PL_END);
  return replyP->status == QxcReply::success ? E_OK : sendFailure(*replyP, localShortP);
}

void add(int32_t *p, int32_t n)
{
  __atomic_add_fetch(p, n, __ATOMIC_RELAXED);
}

}  // namespace

ShipAllocSender shipAllocSenderP = nullptr;
ShipDeallocSender shipDeallocSenderP = nullptr;

// ---- Frees to the owner of their region

Errno SGAllocMap::deliverDealloc(RegionId regNo, NodeAddr owner, DeallocQueue *batchP, bool *notSentP)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  // A frees batch goes only to an owner that is up.
  if (setOf(this) == nullptr || sgP->homeClusterP.get() == nullptr || !nodeIsUp(owner))
  {
    *notSentP = true;
    return E_AGAIN;
  }
  QxcPieceList pieces = {};
  pieces.count = 1;
  int nEntries = 0, nElems = 0, nSubblocks = 0;
  for (DeallocQueueEntry *dqeP = batchP->queueHeadP; dqeP != nullptr; dqeP = dqeP->nextP)
  {
    LOGASSERT_TEXT(dqeP->count >= 0 && dqeP->count <= DeallocEntryElems, "dqeP->count <= DeallocEntryElems");
    nEntries++;
    nElems += dqeP->count;
    nSubblocks += dqeP->subblocks;
    LOGASSERT_TEXT(nEntries <= DeallocBatchEntriesMax, "nEntries <= (10 - 1)");
    pieces.piece[pieces.count++] = {dqeP->elems,
                                    dqeP->count * static_cast<int32_t>(sizeof(deallocFuncshipElement))};
  }
  LOGASSERT_TEXT(nElems <= DeallocBatchElemsMax, "nElements <= ((10 - 1) * 64)");
  const Destination d = destinationOf(sgP, owner, 0, static_cast<uint32_t>(regNo));
  // No node of this cluster known to relay: the owner is not at fault.
  if (d.node.isReserved())
  {
    *notSentP = true;
    return E_AGAIN;
  }
  allocMsgDeallocBlock body = {};
  body.regionId = regNo;
  body.nElements = nElems;
  body.poolId = oldFormat(this) ? 0 : poolId;
  const int msgLen = static_cast<int>(sizeof(allocMsgHeader) + sizeof body) +
                     nElems * static_cast<int>(sizeof(deallocFuncshipElement));
  const DeallocHead head(owner, sgP->sgUid, header(this, allocMsgTypeDeallocBlock, msgLen), body);
  pieces.piece[0] = head.piece(d.relay);
  add(&deallocStats.sentElems, nElems);
  add(&deallocStats.sentSubblocks, nSubblocks);
  add(&deallocStats.sentReqs, 1);

  QxcReply r;
  Errno err = sendCall(sgP, d.node, d.relay ? allocMsgRelayDealloc : allocMsgTypeDeallocBlock, pieces, &r, notSentP);
  if (err == E_OK)
  {
    rpc_allocReplyDeallocBlock v(r.reply_data, static_cast<uint32_t>(r.reply_len));
    err = openReply(v, r, allocMsgTypeDeallocBlock);
    if (err == E_OK)
      err = replyErr(v);
  }
  qxcFreeReplyData(1, &r);
  TRACE_X(TRACE_alloc, 4, 0x4A1C0402, "sendDeallocRequest region %d owner 0x%X relay %d elems %d err %d",
          static_cast<int>(regNo), owner.value(), d.relay ? 1 : 0, nElems, err);
  return err;
}

Errno SGAllocMap::sendDeallocRequest(RegionId regNo, NodeAddr owner, DeallocQueue *batchP)
{
  Errno sentErr = E_OK;
  if (shipDeallocSenderP != nullptr && shipDeallocSenderP(this, regNo, owner, batchP, &sentErr))
    return sentErr;
  bool notSent = false;
  Errno err = deliverDealloc(regNo, owner, batchP, &notSent);
  // Nothing left this node (the owner is not up, or memory ran short
  // here): the frees stay queued.  The shortage keeps the owner, who is
  // not at fault.
  if (notSent)
  {
    add(&clientStats.deallocNotSent, 1);
    return err == E_NOMEM ? E_NOMEM : 1;
  }
  switch (err)
  {
    case E_OK: return E_OK;
    case 1: add(&deallocStats.sentNotOwner, 1); return 1;
    case E_NOTREADY: add(&deallocStats.sentNotReady, 1); return 1;
    // The owner short of memory is up and keeps its regions: dropping the
    // frees would leave their space owned by no file, so they wait.
    case E_NOMEM: add(&deallocStats.sentNotReady, 1); return 1;
    case E_AGAIN: add(&clientStats.deallocNotSent, 1); return 1;
    default: add(&deallocStats.sentNodeFailed, 1); return E_NODE_FAILED;
  }
}

// ---- Allocations on the node that serves a cursor

Errno SGAllocMap::checkShippedAddr(const DiskAddr96 &da, int diskIndex, unsigned replica,
                                   const fsDiskAddr *fsDAP) const
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const int disk = da.getDiskNum();
  if (da.isMarker() || da.getFlags() != 0 || disk < 1 || disk > desc.nDiskDataItems)
    return E_INVAL;
  const SGDiskData *dP = desc.diskDataPP[disk - 1];
  if (dP == nullptr || da.getSector() >= static_cast<uint64_t>(dP->nSectors))
    return E_INVAL;
  // A restricted allocation is on the disk asked for; a replica on none
  // that holds one of the block's replicas already.
  if (replica == 0)
    return disk == diskIndex + 1 ? E_OK : E_INVAL;
  for (int i = 0; fsDAP != nullptr && i < fsDAP->nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
    if (fsDAP->da[i].getDiskNum() == disk)
      return E_INVAL;
  return E_OK;
}

Errno SGAllocMap::sendAllocRequest(NodeAddr target, AMCursorId cursorId, int cursorDisk, AllocMask fgMask,
                                   int32_t pool, int diskIndex, int nSubblocks, unsigned flags, DiskAddr96 *daP,
                                   unsigned replica, const fsDiskAddr *fsDAP)
{
  Errno sentErr = E_OK;
  if (shipAllocSenderP != nullptr && shipAllocSenderP(this, target, daP, &sentErr))
    return sentErr;
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  if (setOf(this) == nullptr || sgP->homeClusterP.get() == nullptr)
    return E_NOTREADY;
  add(&clientStats.shipSent, 1);
  add(replica != 0 ? &clientStats.shipReplica : &clientStats.shipSubblocks, nSubblocks);
  add(&clientStats.shipReqs, 1);

  const Destination d = destinationOf(sgP, target, target.value(), static_cast<uint32_t>(diskIndex));
  allocMsgAllocBlock body = {};
  body.cursorId = cursorId;
  body.cursorDisk = cursorDisk;
  body.fgMask = fgMask;
  body.disk = diskIndex;
  body.nSub = nSubblocks;
  body.data = flags;
  body.rep = replica != 0 ? 1 : 0;
  // The replicas so far as the owner reads them: the replicated address,
  // then the subblock count at byte 28 (the pad after it zero).
  static_assert(sizeof(RepDiskAddr) == allocShippedSubblocksAt && sizeof body.fsDA == 32);
  if (fsDAP != nullptr)
  {
    memcpy(body.fsDA, static_cast<const RepDiskAddr *>(fsDAP), sizeof(RepDiskAddr));
    body.fsDA[allocShippedSubblocksAt] = fsDAP->nSubblocks;
  }
  body.poolId = oldFormat(this) ? 0 : pool;
  const int msgLen = static_cast<int>(sizeof(allocMsgHeader) + sizeof body);
  const AllocHead head(target, sgP->sgUid, header(this, allocMsgTypeAllocBlock, msgLen), body);
  QxcPieceList pieces = {};
  pieces.count = 1;
  pieces.piece[0] = head.piece(d.relay);

  QxcReply r;
  bool localShort = false;
  Errno err = sendCall(sgP, d.node, d.relay ? allocMsgRelayAlloc : allocMsgTypeAllocBlock, pieces, &r, &localShort);
  // A target that is not ready has no space to give: ask the manager again.
  if (err == E_NOTREADY && r.status == QxcReply::handler_error)
    err = E_NODE_FAILED;
  if (err == E_OK)
  {
    rpc_allocReplyAllocBlock v(r.reply_data, static_cast<uint32_t>(r.reply_len));
    err = openReply(v, r, allocMsgTypeAllocBlock);
    if (err == E_OK)
      err = replyErr(v);
    if (err == E_OK)
    {
      DiskAddr96 da;
      memcpy(static_cast<void *>(&da), v.msgDataP + offsetof(allocReplyAllocBlock, da), sizeof da);
      err = checkShippedAddr(da, diskIndex, replica, fsDAP);
      if (err == E_OK)
        *daP = da;
    }
  }
  qxcFreeReplyData(1, &r);
  if (err == E_NODE_FAILED)
    add(&clientStats.shipNodeFailed, 1);
  else if (err == E_ALLOC_SHIPPING)
    add(&clientStats.shipNotAlloc, 1);
  else if (err == E_TOO_HARD)
    add(&clientStats.shipTooHard, 1);
  else if (err != E_OK)
    add(&clientStats.shipErrors, 1);
  TRACE_X(TRACE_alloc, 4, 0x4A1C0403, "sendAllocRequest target 0x%X relay %d disk %d nSub %d err %d",
          target.value(), d.relay ? 1 : 0, diskIndex, nSubblocks, err);
  return err;
}
