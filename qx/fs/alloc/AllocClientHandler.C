// The allocation message service's registration and the client half's
// handler (AllocClientHandler.h), with the converters of the records a
// client receives (allocMrpc.h).
#include "qx/fs/alloc/AllocClientHandler.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/AllocMgrHandler.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/allocMsgReceive.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno E_NOT_ALLOC_MGR = 248;
const Errno E_2BIG = 7;
const Errno E_NODEV = 19;
const unsigned HOOK_ALM_COMM_FAILED = 0x4A1C0008;

const QxcMsgDesc allocMsgTable[AllocMsgTypes] = {
  {AllocClientHandleRelayDeallocMsg, "allocMsgRelayDealloc", 0},
  {AllocClientHandleRelayAllocMsg, "allocMsgRelayAlloc", 0},
  {nullptr, "UNUSED: was almMsgDeallocFuncship", 0},
  {AllocManagerHandleMsg, "allocMsgTypeOldRequestRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeOldQueryRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeOldUpdateRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeOldDeclareRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeOldRelinquishRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeOldRequestFreeSpace", 0},
  {AllocManagerHandleMsg, "allocMsgTypeOldRequestOwnership", 0},
  {AllocManagerHandleMsg, "allocMsgTypeUpdateISegment", 0},
  {AllocClientHandleMsg, "allocMsgTypeBeginFullRecovery", 0},
  {AllocClientHandleMsg, "allocMsgTypeOldReduceRegions", 0},
  {AllocClientHandleMsg, "allocMsgTypeOldRevokeOwnership", 0},
  {AllocClientHandleMsg, "UNUSED: was allocMsgTypeOldAllocBlock", 0},
  {AllocClientHandleMsg, "UNUSED: was allocMsgTypeOldDeallocBlock", 0},
  {AllocManagerHandleMsg, "UNUSED: was allocMsgTypeOpenCursor", 0},
  {AllocManagerHandleMsg, "allocMsgTypeCloseCursor", 0},
  {AllocClientHandleMsg, "allocMsgTypeFlushDealloc", 0},
  {AllocManagerHandleMsg, "allocMsgTypeRequestRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeQueryRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeUpdateRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeDeclareRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeRelinquishRegion", 0},
  {AllocManagerHandleMsg, "allocMsgTypeRequestFreeSpace", 0},
  {AllocManagerHandleMsg, "allocMsgTypeRequestOwnership", 0},
  {AllocClientHandleMsg, "allocMsgTypeReduceRegions", 0},
  {AllocClientHandleMsg, "allocMsgTypeBeginPoolRecovery", 0},
  {AllocClientHandleMsg, "allocMsgTypeRevokeOwnership", 0},
  {AllocClientHandleMsg, "allocMsgTypeAllocBlock", 0},
  {AllocClientHandleMsg, "allocMsgTypeDeallocBlock", 0},
};

// Messages only the allocation manager (or the file system manager) sends,
// and those that name a pool.
bool fromManagerOnly(int type)
{
  return type == allocMsgTypeBeginFullRecovery || type == allocMsgTypeOldReduceRegions ||
         type == allocMsgTypeOldRevokeOwnership || type == allocMsgTypeReduceRegions ||
         type == allocMsgTypeBeginPoolRecovery || type == allocMsgTypeRevokeOwnership;
}

bool poolScoped(int type)
{
  return type == allocMsgTypeReduceRegions || type == allocMsgTypeBeginPoolRecovery ||
         type == allocMsgTypeRevokeOwnership;
}

// Checks the body of a type against its record and brings it to host
// order in place (through its receive view): 22 when it is too short or
// its array overruns it.  Types without a body here pass.
Errno receiveBody(int type, char *bodyP, uint32_t bodyLen, const NodeChar *ncP)
{
  switch (type)
  {
    case allocMsgTypeBeginFullRecovery: return rpc_allocMsgBeginFullRecovery(bodyP, bodyLen).cnvmsg(ncP);
    case allocMsgTypeBeginPoolRecovery: return rpc_allocMsgBeginPoolRecovery(bodyP, bodyLen).cnvmsg(ncP);
    case allocMsgTypeOldReduceRegions: return rpc_allocMsgOldReduceRegions(bodyP, bodyLen).cnvmsg(ncP);
    case allocMsgTypeReduceRegions: return rpc_allocMsgReduceRegions(bodyP, bodyLen).cnvmsg(ncP);
    case allocMsgTypeOldRevokeOwnership: return rpc_allocMsgOldRevokeOwnership(bodyP, bodyLen).cnvmsg(ncP);
    case allocMsgTypeRevokeOwnership: return rpc_allocMsgRevokeOwnership(bodyP, bodyLen).cnvmsg(ncP);
    case allocMsgTypeAllocBlock: return rpc_allocMsgAllocBlock(bodyP, bodyLen).cnvmsg(ncP);
    case allocMsgTypeFlushDealloc:
    {
      rpc_allocMsgFlushDealloc v(bodyP, bodyLen);
      Errno err = v.cnvmsg(ncP);
      // The pools are read in place: they must all be there.
      if (err == E_OK && !v.arrayFits(sizeof(allocMsgFlushDealloc), sizeof(SGPoolId), v.count()))
        err = E_INVAL;
      return err;
    }
    case allocMsgTypeDeallocBlock:
    {
      rpc_allocMsgDeallocBlock v(bodyP, bodyLen);
      Errno err = v.cnvmsg(ncP);
      if (err == E_OK && !v.arrayFits(sizeof(allocMsgDeallocBlock), sizeof(deallocFuncshipElement), v.count()))
        err = E_INVAL;
      return err;
    }
    default: return E_OK;
  }
}

uint32_t replyLen(int type)
{
  switch (type)
  {
    case allocMsgTypeBeginFullRecovery:
    case allocMsgTypeBeginPoolRecovery:
    case allocMsgTypeOldReduceRegions:
    case allocMsgTypeReduceRegions: return sizeof(allocReplyBeginRecovery);
    case allocMsgTypeOldRevokeOwnership:
    case allocMsgTypeRevokeOwnership: return allocReplyRevokeOwnershipLen;
    case allocMsgTypeAllocBlock: return sizeof(allocReplyAllocBlock);
    default: return AllocReplyShortLen;
  }
}

// One call being served.
struct ClientCall
{
  RpcContext *rctxP;
  StripeGroup *sgP;
  SGAllocSet *setP;
  NodeAddr sender;
  // The allocation manager and its incarnation (the change count), looked
  // up when a manager's message first needs them.
  bool mgrKnown;
  NodeAddr mgr;
  int mgrCount;

  bool senderIsManager()
  {
    if (!mgrKnown)
    {
      setP->getAllocMgrAddr(&mgr, &mgrCount, 0);
      mgrKnown = true;
    }
    return (!mgr.isReserved() && sender == mgr) || sender == sgServices.getMgrAddr(sgP);
  }
  bool oldFormat() const { return sgP->sgDesc.curFmtVersion <= 900; }
};

// The body of a type, already in host order, copied out (the data may lie
// unaligned).  A shorter old form fills the first len bytes; the rest is
// zero.
template <class T>
T bodyOf(const char *p, size_t len = sizeof(T))
{
  T v;
  memset(static_cast<void *>(&v), 0, sizeof v);
  memcpy(static_cast<void *>(&v), p, len < sizeof v ? len : sizeof v);
  return v;
}

// The replicas a shipped allocation names, as the shipper holds them: the
// broken flag, the count, the two addresses from byte 4 and the subblock
// count at byte 28.  A broken address or more replicas than an address
// holds is refused with 22.
Errno shippedReplicas(const unsigned char (&b)[32], fsDiskAddr *outP)
{
  static_assert(offsetof(RepDiskAddr, broken) == allocShippedBrokenAt);
  static_assert(offsetof(RepDiskAddr, nValidDiskAddrs) == allocShippedCountAt);
  static_assert(offsetof(RepDiskAddr, da) == allocShippedReplicasAt && sizeof(RepDiskAddr) == allocShippedSubblocksAt);
  if (b[allocShippedBrokenAt] != 0 || b[allocShippedCountAt] > RepDiskAddr::MAX_REPLICAS)
    return E_INVAL;
  outP->setNULL();
  outP->nValidDiskAddrs = b[allocShippedCountAt];
  for (int i = 0; i < RepDiskAddr::MAX_REPLICAS; i++)
    memcpy(static_cast<void *>(&outP->da[i]), b + allocShippedReplicasAt + sizeof(DiskAddr96) * static_cast<size_t>(i),
           sizeof(DiskAddr96));
  outP->nSubblocks = b[allocShippedSubblocksAt];
  return E_OK;
}

// The revokes answer an access error as done: the region is not cached
// here any more, or the pool went; only a panic is told.
Errno revoke(ClientCall &c, int poolId, RegionId regNo)
{
  Errno err = E_OK;
  SGAllocMap *mapP = c.setP->accessAllocMapByIndex(poolId & 0xFFFF, fSharedPriority, &err);
  if (mapP == nullptr)
    return err == E_PANIC ? E_PANIC : E_OK;
  err = mapP->revokeOwnership(0, c.mgrCount, regNo);
  c.setP->releaseAllocMap(mapP);
  return err;
}

// The request's figures were made when the manager stamped it (a
// manager's request: c knows the manager's change count).
Errno reduce(ClientCall &c, int poolId, AMTime amTime, const allocMStatus &mStatus, allocCStatus *cStatusP)
{
  Errno err = E_OK;
  SGAllocMap *mapP = c.setP->accessAllocMapByIndex(poolId & 0xFFFF, fShared, &err);
  if (mapP == nullptr)
    return err;
  err = mapP->reduceRegions(AllocFiguresTime{c.mgrCount, amTime}, mStatus, cStatusP);
  c.setP->releaseAllocMap(mapP);
  return err;
}

// The message's i-th pool id of a flush (converted with the message).
SGPoolId flushPoolId(const char *idsP, int i)
{
  SGPoolId id;
  memcpy(&id, idsP + 4 * static_cast<size_t>(i), 4);
  return id;
}

// Whether a list can hold the pool ids of a flush: none is -1 (no pool)
// and they are at most as many distinct pools as a list holds.
bool flushPoolsFit(const char *idsP, int n)
{
  SGPoolId seen[SGPoolIdList::MaxPools];
  int nSeen = 0;
  bool all = false;
  for (int i = 0; i < n; i++)
  {
    SGPoolId id = flushPoolId(idsP, i);
    if (id == InvalidPoolId)
      return false;
    all = all || id == AllPoolsId;
    bool known = all;
    for (int j = 0; j < nSeen && !known; j++)
      known = seen[j] == id;
    if (known)
      continue;
    if (nSeen >= SGPoolIdList::MaxPools)
      return false;
    seen[nSeen++] = id;
  }
  return true;
}

// One sub-request: its reply record at outP (*recLenP bytes).  A nonzero
// return ends the call without a reply.
Errno handleOne(ClientCall &c, const allocMsgHeader &h, char *bodyP, uint32_t bodyLen, char *outP, uint32_t *recLenP)
{
  int type = h.msgType;
  Errno viewErr = receiveBody(type, bodyP, bodyLen, c.rctxP->ncP);
  if (viewErr != E_OK)
    return viewErr;
  if (c.oldFormat() && poolScoped(type))
    return E_INVAL;
  if (fromManagerOnly(type) && !c.senderIsManager())
    return E_NOT_ALLOC_MGR;

  uint32_t len = replyLen(type);
  memset(outP, 0, len);
  allocReplyGeneric gen = {};
  gen.msgType = type;
  gen.msgLength = static_cast<int32_t>(len);
  Errno result = E_OK;
  switch (type)
  {
    case allocMsgTypeBeginFullRecovery:
    {
      auto b = bodyOf<allocMsgBeginRecovery>(bodyP);
      if (b.allNodes != 0)
        result = c.setP->phase1Recovery(c.sender, 0, b.startTime);
      if (result == E_OK)
        result = c.setP->startPhase2Recovery(c.sender, 0, -2, b.working);
      break;
    }
    case allocMsgTypeBeginPoolRecovery:
    {
      auto b = bodyOf<allocMsgBeginRecovery>(bodyP);
      result = c.setP->startPhase2Recovery(c.sender, 0, b.poolId, b.working);
      break;
    }
    case allocMsgTypeOldReduceRegions:
    case allocMsgTypeReduceRegions:
    {
      // The old form is the status alone, for pool 0.
      auto b = bodyOf<allocMsgReduceRegions>(bodyP, type == allocMsgTypeReduceRegions ? sizeof(allocMsgReduceRegions)
                                                                                      : allocMsgOldReduceRegionsLen);
      allocCStatus cStatus = {};
      result = reduce(c, type == allocMsgTypeReduceRegions ? b.poolId : 0, h.amTime, b.mStatus, &cStatus);
      memcpy(outP + offsetof(allocReplyReduceRegions, cStatus), &cStatus, sizeof cStatus);
      break;
    }
    case allocMsgTypeOldRevokeOwnership:
    {
      // The old form's second word is not a pool id: pool 0.
      auto b = bodyOf<allocMsgRevokeOwnership>(bodyP);
      result = revoke(c, 0, b.regionId);
      break;
    }
    case allocMsgTypeRevokeOwnership:
    {
      auto b = bodyOf<allocMsgRevokeOwnership>(bodyP);
      result = revoke(c, b.poolId, b.regionId);
      break;
    }
    case allocMsgTypeFlushDealloc:
    {
      auto b = bodyOf<allocMsgFlushDealloc>(bodyP);
      const char *idsP = bodyP + sizeof b;
      // The option word is the sender's to shape the flush with, not to
      // pass for one of this node's own callers (a helper thread's flush
      // would lower a helper count it never raised).
      if ((b.flushArg & ~SGAllocMap::FdPeerOptions) != 0)
        return E_INVAL;
      if (!flushPoolsFit(idsP, b.nPools))
        return E_INVAL;
      // Building the list stops at its first failure (out of memory).
      SGPoolIdList list;
      Errno err = E_OK;
      for (int i = 0; i < b.nPools && err == E_OK; i++)
        err = list.addToList(flushPoolId(idsP, i));
      if (err == E_OK)
        err = c.setP->flushDeallocQueue(list, b.flushArg);
      // The manager must not wait on this node: a failed flush ends the
      // file system here instead.
      if (err != E_OK)
        c.sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
      break;
    }
    case allocMsgTypeAllocBlock:
    {
      auto b = bodyOf<allocMsgAllocBlock>(bodyP);
      DiskAddr96 da = *DiskAddr96::invalidDiskAddrP;
      fsDiskAddr replicas;
      result = shippedReplicas(b.fsDA, &replicas);
      if (result == E_OK)
        result = c.setP->allocRemote(b.poolId, h.amTime, b.cursorId, b.cursorDisk, b.fgMask, b.disk, b.nSub, b.data,
                                     b.rep, replicas, &da);
      static_assert(sizeof(DiskAddr96) == sizeof(allocReplyAllocBlock::da));
      memcpy(outP + offsetof(allocReplyAllocBlock, da), &da, sizeof da);
      break;
    }
    case allocMsgTypeDeallocBlock:
    {
      auto b = bodyOf<allocMsgDeallocBlock>(bodyP);
      Errno err = E_OK;
      SGAllocMap *mapP = c.setP->accessAllocMapByIndex(b.poolId & 0xFFFF, fSharedPriority, &err);
      if (mapP == nullptr)
      {
        result = err;
        break;
      }
      // Copied out: the elements may lie unaligned in the message.
      size_t n = static_cast<size_t>(b.nElements);
      deallocFuncshipElement *elemsP = n > 0 ? new (std::nothrow) deallocFuncshipElement[n] : nullptr;
      if (n > 0 && elemsP == nullptr)
        result = E_NOMEM;
      else
      {
        if (n > 0)
          memcpy(static_cast<void *>(elemsP), bodyP + sizeof b, n * sizeof(deallocFuncshipElement));
        result = mapP->deallocRemote(h.amTime, b.regionId, b.nElements, elemsP);
      }
      delete[] elemsP;
      c.setP->releaseAllocMap(mapP);
      break;
    }
    default:
      // 14 and 15 are no longer sent; anything else is not the client's.
      result = E_INVAL;
      break;
  }
  gen.err = result;
  // Every record carries its own time.
  gen.amTime = c.setP->nextMsgTime();
  // The header's first 20 bytes: the pad word is the reply body's.
  memcpy(outP, &gen, offsetof(allocReplyGeneric, pad));
  *recLenP = len;
  return E_OK;
}

Errno serveCall(ClientCall &c, char *dataP, uint32_t dataLen)
{
  // Steps before anything is read: the file system here, its format, the
  // sender.
  if (c.sgP->isPanicked())
    return E_PANIC;
  c.setP = c.sgP->allocSetP.get();
  if (c.sgP->fsP.get() == nullptr || c.setP == nullptr)
    return E_NOTREADY;
  int callType = c.rctxP->msgP->msg_type;
  if (c.oldFormat() && poolScoped(callType))
    return E_INVAL;
  if (fromManagerOnly(callType) && !c.senderIsManager())
    return E_NOT_ALLOC_MGR;

  char *bufP = new (std::nothrow) char[AllocReplyBufLen];
  if (bufP == nullptr)
  {
    c.sgP->SGPanic(__FILE__, __LINE__, E_NOMEM, 0, 0);
    return E_PANIC;
  }
  uint32_t used = 0;
  Errno err = E_OK;
  char *p = dataP;
  uint32_t left = dataLen;
  while (left >= sizeof(allocMsgHeader))
  {
    rpc_allocMsgGeneric hv(p, left);
    if (hv.cnvmsg(c.rctxP->ncP) != E_OK)
    {
      err = E_INVAL;
      break;
    }
    allocMsgHeader h = hv.record();
    uint32_t msgLen = static_cast<uint32_t>(h.msgLength);
    if (msgLen < sizeof h || msgLen > left)
    {
      err = E_INVAL;
      break;
    }
    // A record the reply cannot hold refuses the call rather than overrun.
    if (replyLen(h.msgType) > AllocReplyBufLen - used)
    {
      err = E_INVAL;
      break;
    }
    uint32_t recLen = 0;
    err = handleOne(c, h, p + sizeof h, msgLen - sizeof h, bufP + used, &recLen);
    if (err != E_OK)
      break;
    used += recLen;
    p += msgLen;
    left -= msgLen;
  }
  if (err == E_OK)
    qxcSendReplyVa(c.rctxP, nullptr, static_cast<int>(used), bufP, QXC_PL_END);
  delete[] bufP;
  return err;
}

}  // namespace

Errno init_alm_comm()
{
  Errno err = qxcRegisterService(AllocMsgService, AllocMsgVersion, AllocMsgTypes, allocMsgTable);
  if (err != E_OK)
    TRACE_X(TRACE_alloc, 1, HOOK_ALM_COMM_FAILED, "init_alm_comm: registering the allocation service failed, err %d", err);
  return err;
}

Errno AllocClientHandleMsg(RpcContext *rctxP, char *dataP)
{
  uint32_t len = rctxP->msgP->msg_len;
  if (dataP == nullptr || len < sizeof(DiskUID))
    return E_INVAL;
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);
  ClientCall c = {};
  c.rctxP = rctxP;
  c.sender = rctxP->sender.addr;
  Errno err = StripeGroupCfg::useStripeGroup(&c.sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK)
    return err == E_2BIG || err == E_NOMEM || err == E_NODEV || err == E_INVAL ? E_NOTREADY : err;
  err = serveCall(c, dataP + sizeof uid, len - static_cast<uint32_t>(sizeof uid));
  c.sgP->EndUse();
  return err;
}

// ---- Converters of the records a client receives

