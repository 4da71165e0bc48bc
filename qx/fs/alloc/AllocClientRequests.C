// What a node asks of the file system's allocation manager for one pool
// map: regions to allocate from, the owners of regions it has frees for,
// a region's ownership, and the end of a cursor (SGAllocMap.h).  Every
// request is one call of service 8 carrying the file system's DiskUID and
// one message; its answer is read through its receive view
// (allocMsgReceive.h) and applied only while the manager that gave it is
// still the one the allocation set knows.
#include <string.h>

#include <new>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/allocMsgReceive.h"
#include "qx/fs/alloc/allocRequestSupport.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

using namespace allocRequest;

const int AllocMgrReadyWait = 0;  // the wait reason of the one-second pause

// A node that neither manages nor mounts the file system is told of no
// next allocation manager (a manager's recovery asks the mounting nodes):
// once the manager it knows is its own and gone, as at the close that ends
// a resigned manager's last use, waiting for another is waiting for ever.
// So too on the manager's own node when it keeps no allocation manager and
// does not mount: the work left by a check's close (the owned-list flush,
// region recovery) would otherwise ask itself once a second for as long as
// the file system stays open, and keep it open.
bool noManagerComing(StripeGroup *sgP, NodeAddr asked)
{
  if (asked != sgP->myAddr || sgP->mountedHere)
    return false;
  return sgServices.getMgrAddr(sgP) != sgP->myAddr || sgP->allocManagerP.get() == nullptr;
}

// The statistics slot of a region request type.
int typeSlot(int type)
{
  switch (type)
  {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    default: return 5;
  }
}

}  // namespace

RegionRequestSender regionRequestSenderP = nullptr;

Errno SGAllocMap::sendAllocManagerRequest(int msgType, NodeAddr mgrAddr, int32_t mgrCount, const void *piece1P,
                                          int len1, const void *piece2P, int len2, QxcReply *replyP,
                                          int32_t *mgrCountOutP)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  SGAllocSet *setP = setOf(this);
  const bool lookup = mgrAddr == NodeAddr();
  count(&mgrReqStats.sent);
  replyP->clear();
  // Only a map of a mounted file system's set knows a manager.
  if (setP == nullptr)
    return E_NOTREADY;
  for (;;)
  {
    qxcFreeReplyData(1, replyP);
    replyP->clear();
    if (sgP->isPanicked())
      return E_PANIC;
    NodeAddr dest = mgrAddr;
    int used = mgrCount;
    if (lookup)
      setP->getAllocMgrAddr(&dest, &used, 0);
    if (dest.isReserved())
    {
      // No manager known yet: wait for one to be named.
      if (!lookup)
        return E_NOT_MANAGER;
      setP->waitForAllocMgrChange(used);
      continue;
    }
    (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(AllocMsgService, AllocMsgVersion), msgType, 1, &dest, replyP,
                    nullptr, static_cast<int>(sizeof(DiskUID)), &sgP->sgUid, len1, piece1P, len2, piece2P,
                    QXC_PL_END);
    if (replyP->status != QxcReply::success)
    {
      const int status = replyP->status;
      const Errno err = replyP->err;
      qxcFreeReplyData(1, replyP);
      const bool managerGone = status == QxcReply::node_failed || status == QxcReply::handler_error ||
                               err == E_NOTREADY || err == E_NOT_MANAGER;
      if (!managerGone)
        return err != E_OK ? err : E_INVAL;
      count(&mgrReqStats.resends);
      if (!lookup)
        return E_NOT_MANAGER;
      if (status == QxcReply::node_failed)
      {
        setP->waitForAllocMgrChange(used);
        if (sgP->isPanicked())
          return E_PANIC;
      }
      else if (noManagerComing(sgP, dest))
        return E_NOT_MANAGER;
      else if (err == E_NOTREADY || err == E_NOT_MANAGER)
        Thread::delayFor(HiResTime(1u, 0u), AllocMgrReadyWait, "alloc manager getting ready");
      continue;
    }
    // The answer counts only if its manager is still the one known.
    allocMutex.acquire();
    NodeAddr now;
    int current = 0;
    setP->getAllocMgrAddr(&now, &current, 0);
    allocMutex.release();
    if (current == used)
    {
      *mgrCountOutP = used;
      return E_OK;
    }
    qxcFreeReplyData(1, replyP);
    replyP->clear();
    if (!lookup)
      return E_NOT_MANAGER;
  }
}

Errno SGAllocMap::sendRequestRegion(NodeAddr mgrAddr, int32_t mgrCount, int nWanted, AMCursorId cursorId,
                                    int diskIndex, int type, int size, AllocMask fgMask, NodeAddr shipNode,
                                    int *nGrantedP, AMCursorId *cursorIdOutP, NodeAddr *shipNodeOutP,
                                    AllocRegion **regPP)
{
  *nGrantedP = 0;
  if (regPP != nullptr)
    *regPP = nullptr;
  Errno sentErr = E_OK;
  if (regionRequestSenderP != nullptr &&
      regionRequestSenderP(this, mgrAddr, mgrCount, nWanted, type, nGrantedP, shipNodeOutP, regPP, &sentErr))
    return sentErr;
  if (setOf(this) == nullptr)
    return E_NOTREADY;
  allocMutex.acquire();
  const int64_t ticket = acquireRegionsStarted++;
  allocMutex.release();
  TRACE_X(TRACE_alloc, 3, 0x4A1C0201, "sendRequestRegion sg %s type %d size %d send %lld/%lld", sgP->getName(), type, size,
        static_cast<long long>(ticket), static_cast<long long>(acquireRegionsCompleted));
  count(&mgrReqStats.regionCalls);
  count(&mgrReqStats.byType[typeSlot(type)]);
  *nGrantedP = 0;
  if (regPP != nullptr)
    *regPP = nullptr;
  if (shipNodeOutP != nullptr)
    *shipNodeOutP = NodeAddr();
  if (cursorIdOutP != nullptr)
    *cursorIdOutP = cursorId;

  const bool old = oldFormat(this);
  const int msgType = old ? allocMsgTypeOldRequestRegion : allocMsgTypeRequestRegion;
  const int bodyLen = old ? allocMsgOldRequestRegionLen : static_cast<int>(sizeof(allocMsgRequestRegion));
  allocMsgHeader h = header(this, msgType, static_cast<int>(sizeof h) + bodyLen);
  allocMsgRequestRegion body = {};
  body.cursorId = cursorId;
  body.type = static_cast<int16_t>(type);
  body.size = static_cast<int16_t>(size);
  body.fgAvail = fgMask;
  body.max = nWanted;
  body.disk = diskIndex;
  body.shipNode = shipNode;
  body.poolId = poolId;

  QxcReply r;
  int32_t answeredCount = 0;
  int nGranted = 0;
  AllocRegionInfo *recs = nullptr;
  Errno err = sendAllocManagerRequest(msgType, mgrAddr, mgrCount, &h, static_cast<int>(sizeof h), &body, bodyLen,
                                      &r, &answeredCount);
  if (err == E_OK)
  {
    rpc_allocReplyRequestRegion v(r.reply_data, static_cast<uint32_t>(r.reply_len));
    err = openReply(v, r, msgType);
    if (err == E_OK)
    {
      v.setcimsg(r.peer);
      allocReplyRequestRegion fixed = v.fixed();
      // A cursor the manager assigns needs somewhere to go.
      if (fixed.cursorId() != cursorId && cursorIdOutP == nullptr)
        err = E_INVAL;
      else if (cursorIdOutP != nullptr)
        *cursorIdOutP = cursorId == 0 ? 0 : fixed.cursorId();
      if (err == E_OK)
        err = replyErr(v);
      if (err == E_ALLOC_SHIPPING)
      {
        if (shipNodeOutP == nullptr || cursorIdOutP == nullptr)
          err = E_INVAL;
        else
          *shipNodeOutP = fixed.shipNode;
      }
      else if (err == E_OK)
      {
        recs = new (std::nothrow) AllocRegionInfo[AllocMsgMaxRegions];
        if (recs == nullptr)
          err = E_NOMEM;
        else
          err = v.elements(recs, AllocMsgMaxRegions);
        if (err == E_OK)
        {
          nGranted = v.count();
          (void)replyRequestRegion(type, answeredCount, 1, fixed.hdr.amTime, nGranted, recs);
        }
      }
    }
    qxcFreeReplyData(1, &r);
  }

  // Completion in the order the requests started, failures included.
  allocMutex.acquire();
  while (acquireRegionsCompleted < ticket && !sgP->isPanicked())
  {
    mgrReqStats.ticketWaits++;
    (void)acqPendingCond.wait(0, "Wait for previous acquires to complete");
  }
  acquireRegionsCompleted++;
  acqPendingCond.broadcast(E_OK);
  allocMutex.release();

  if (err == E_OK && nGranted > 0)
  {
    RegionId first = NoRegion;
    if (regPP != nullptr && recs[0].regionId != NoRegion)
    {
      first = recs[0].regionId;
      recs[0].regionId = NoRegion;
    }
    bool others = false;
    for (int i = 0; i < nGranted && !others; i++)
      others = recs[i].regionId != NoRegion;
    if (others)
      finishRequestRegion(type, nGranted, recs);
    if (first != NoRegion)
    {
      AllocRegion *regP = nullptr;
      err = lockRegion(first, 0, PurposeMgmt, &regP);
      if (err == E_OK)
      {
        // The pin installation left keeps the region until here.
        regP->unpin(0);
        *regPP = regP;
      }
      else
      {
        // The installation's pin must still go.
        TRACE_X(TRACE_alloc, 2, 0x4A1C0202, "sendRequestRegion: region %u cannot be locked: err %d", first, err);
      }
    }
    *nGrantedP = nGranted;
    __atomic_add_fetch(&mgrReqStats.regionsGranted, nGranted, __ATOMIC_RELAXED);
  }
  if (err != E_OK)
  {
    if (regPP != nullptr && *regPP != nullptr)
    {
      (*regPP)->unlock();
      *regPP = nullptr;
    }
    count(&mgrReqStats.regionFailures);
  }
  delete[] recs;
  return err;
}

Errno SGAllocMap::replyRequestRegion(int type, int32_t mgrCount, unsigned keepInUse, AMTime amTime, int n,
                                     AllocRegionInfo *recs)
{
  TRACE_X(TRACE_alloc, 3, 0x4A1C0203, "replyRequestRegion sg %s mgrCount %d nRegions %d", sgP->getName(), mgrCount, n);
  const unsigned purpose = type == 8 || type == 16 ? PurposeRecovery : PurposeLocalAlloc;
  for (int i = 0; i < n; i++)
  {
    AllocRegionInfo &rec = recs[i];
    AllocRegion *regP = nullptr;
    Errno err = E_OK;
    if (rec.status.test(AllocFlags::AlreadyOwned))
    {
      // The manager says this node owns it already: it must be cached so.
      err = lockRegion(rec.regionId, 0, purpose, &regP);
      if (err == E_OK && (regP->owner != myAddr || regP->isBeingDeleted()))
      {
        regP->unlock();
        regP = nullptr;
        err = E_NOT_MANAGER;
      }
    }
    else
      err = initRegion(rec.regionId, mgrCount, purpose, &amTime, &rec, &regP);
    if (err != E_OK)
    {
      TRACE_X(TRACE_alloc, 2, 0x4A1C0204, "replyRequestRegion: region %u dropped: err %d", rec.regionId, err);
      __atomic_add_fetch(&mgrReqStats.recordsDropped, 1, __ATOMIC_RELAXED);
      rec.regionId = NoRegion;
      continue;
    }
    if (keepInUse)
      regP->pin();
    regP->unlock();
  }
  return E_OK;
}

namespace {

const ThreadName AllocRegionRecoveryWorkerName = 253;  // "Alloc region recovery worker"
const int MaxRegionRecoveryWorkers = 8;

// The granted regions finished in parallel, one region per step.
class parRecoverRegions : public MultiThreadWork
{
 public:
  parRecoverRegions(SGAllocMap *mP, int type, const AllocRegionInfo *recs)
    : MultiThreadWork(mP->sgP, -1), mapP(mP), type(type), recs(recs)
  {
  }

 protected:
  Errno doOneStep(int step) override
  {
    // Failures are traced by the body: the other regions go on.
    (void)mapP->finishRequestRegionBody(recs[step].regionId, type);
    return E_OK;
  }

 private:
  SGAllocMap *mapP;
  int type;
  const AllocRegionInfo *recs;
};

}  // namespace

void SGAllocMap::finishRequestRegion(int type, int n, AllocRegionInfo *recs)
{
  if (n == 1)
  {
    (void)finishRequestRegionBody(recs[0].regionId, type);
    return;
  }
  parRecoverRegions work(this, type, recs);
  work.init(0, n, 0);
  (void)work.doit(n < MaxRegionRecoveryWorkers ? n : MaxRegionRecoveryWorkers, AllocRegionRecoveryWorkerName);
}

Errno SGAllocMap::finishRequestRegionBody(RegionId regNo, int type)
{
  if (regNo == NoRegion)
    return E_OK;
  AllocRegion *regP = nullptr;
  Errno err = lockRegion(regNo, 0, PurposeMgmt, &regP);
  if (err != E_OK)
  {
    TRACE_X(TRACE_alloc, 2, 0x4A1C0205, "finishRequestRegionBody: region %u not locked: err %d", regNo, err);
    return E_OK;
  }
  regP->unpin(0);
  if (regP->owner != myAddr)
  {
    TRACE_X(TRACE_alloc, 3, 0x4A1C0206, "finishRequestRegionBody: region %u owned elsewhere", regNo);
    regP->unlock();
    return E_OK;
  }
  LOGASSERT_TEXT(regP->isOnOwnedList(), "regP->isOnOwnedList()");
  if (type == 16)
    err = regP->recoverFreeSpace();
  else
    while (err == E_OK && !regP->isDataValid())
      err = regP->makeDataValid(nullptr, 0);
  allocMutex.acquire();
  if (err == E_OK && !regP->isBeingDeleted() && type != 8 && type != 16)
  {
    addRegionToChangedList(regP);
    regP->unlock();
  }
  else
  {
    if (err != E_OK)
      TRACE_X(TRACE_alloc, 2, 0x4A1C0207, "finishRequestRegionBody: region %u not validated: err %d", regNo, err);
    (void)unlockAndDeleteRegion(regP, err, 1);
  }
  allocMutex.release();
  return E_OK;
}

Errno SGAllocMap::sendQueryRequest(int *nQueriesP)
{
  LOGASSERT_TEXT(deallocMutex.isLockedByCaller(), "deallocMutex.isLockedByCaller()");
  count(&mgrReqStats.queryCalls);
  if (setOf(this) == nullptr)
    return E_NOTREADY;
  AllocRegion *regs[AllocMsgMaxRegions];
  int n = 0;
  for (AllocRegion *regP = deallocList.headP; regP != nullptr && n < AllocMsgMaxRegions;
       regP = regP->nextDeallocP.get())
  {
    if (regP->owner != NodeAddr() || regP->isBeingQueried())
      continue;
    LOGASSERT_TEXT(!(regP->state & AllocRegion::StRelinquished), "!isBeingRelinquished()");
    regP->pin();
    regP->setState(AllocRegion::StBeingQueried);
    regs[n++] = regP;
  }
  return n == 0 ? E_OK : queryOwners(regs, n, nQueriesP);
}

Errno SGAllocMap::queryOwnerOf(AllocRegion *regP)
{
  LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
  regP->pin();
  regP->unlock();
  deallocMutex.acquire();
  count(&mgrReqStats.queryCalls);
  Errno err = E_OK;
  if (regP->isBeingQueried())
    // One query per region at a time; its end wakes the others.
    (void)deallocCond.wait(0, "Waiting for owner query to complete");
  else if (setOf(this) == nullptr)
    err = E_NOTREADY;
  else
  {
    regP->pin();
    regP->setState(AllocRegion::StBeingQueried);
    int nQueries = 0;
    err = queryOwners(&regP, 1, &nQueries);
  }
  deallocMutex.release();
  regP->unpin(0);
  return err;
}

Errno SGAllocMap::queryOwners(AllocRegion *const *regs, int n, int *nQueriesP)
{
  LOGASSERT_TEXT(n > 0 && n <= AllocMsgMaxRegions, "n > 0 && n <= AllocMsgMaxRegions");
  RegionId ids[AllocMsgMaxRegions];
  for (int i = 0; i < n; i++)
    ids[i] = regs[i]->regNo;
  const bool old = oldFormat(this);
  const int fixedLen = old ? allocMsgOldQueryRegionLen : static_cast<int>(sizeof(allocMsgQueryRegion));
  char bufP[sizeof(allocMsgHeader) + sizeof(allocMsgQueryRegion) + 4 * AllocMsgMaxRegions];
  static_assert(allocMsgOldQueryRegionLen <= sizeof(allocMsgQueryRegion));
  deallocMutex.release();

  const int msgType = old ? allocMsgTypeOldQueryRegion : allocMsgTypeQueryRegion;
  const int msgLen = static_cast<int>(sizeof(allocMsgHeader)) + fixedLen + 4 * n;
  allocMsgHeader h = header(this, msgType, msgLen);
  memcpy(bufP, &h, sizeof h);
  allocMsgQueryRegion q = {n, poolId, 0};
  memcpy(bufP + sizeof h, &q, static_cast<size_t>(fixedLen));
  memcpy(bufP + sizeof h + static_cast<size_t>(fixedLen), ids, 4 * static_cast<size_t>(n));
  (*nQueriesP)++;
  __atomic_add_fetch(&mgrReqStats.regionsQueried, n, __ATOMIC_RELAXED);

  QxcReply r;
  int32_t answeredCount = 0;
  AllocRegionInfo *recs = new (std::nothrow) AllocRegionInfo[AllocMsgMaxRegions];
  Errno err = recs == nullptr ? E_NOMEM
                              : sendAllocManagerRequest(msgType, NodeAddr(), 0, bufP, msgLen, nullptr, 0, &r,
                                                        &answeredCount);
  AMTime amTime = 0;
  if (err == E_OK)
  {
    rpc_allocReplyQueryRegion v(r.reply_data, static_cast<uint32_t>(r.reply_len));
    err = openReply(v, r, msgType);
    if (err == E_OK)
    {
      v.setcimsg(r.peer);
      err = replyErr(v);
    }
    // One record per region asked, in the order asked.
    if (err == E_OK && v.count() != n)
      err = E_INVAL;
    if (err == E_OK)
      err = v.elements(recs, n);
    if (err == E_OK)
      amTime = v.fixed().hdr.amTime;
    qxcFreeReplyData(1, &r);
  }

  for (int i = 0; i < n; i++)
  {
    AllocRegion *regP = nullptr;
    Errno rErr = err;
    if (rErr == E_OK && recs[i].regionId != ids[i])
      rErr = E_INVAL;
    if (rErr == E_OK)
    {
      if (recs[i].owner == NodeAddr())
        rErr = lockRegion(ids[i], 0, PurposeMgmt, &regP);
      else
        rErr = initRegion(ids[i], answeredCount, PurposeMgmt, &amTime, &recs[i], &regP);
    }
    if (rErr == E_OK)
    {
      count(regP->owner == myAddr ? &mgrReqStats.ownersHere : &mgrReqStats.ownersElsewhere);
      LOGASSERT_TEXT(regP->inUse > 0, "inUseCount > 0");
      regP->unpin(0);
      deallocMutex.acquire();
      regP->clearState(AllocRegion::StBeingQueried);
      bool locked = true;
      // The same other owner three times in a row: ask to own it.
      const NodeAddr o = regP->owner;
      if (o != NodeAddr() && o != myAddr && o == regP->prevOwner && o == regP->prevPrevOwner)
      {
        deallocMutex.release();
        allocMutex.acquire();
        deallocMutex.acquire();
        if (regP->owner == o && o == regP->prevOwner && o == regP->prevPrevOwner)
        {
          regP->resetOwner();
          allocMutex.release();
          if (regP->requestOwnership(0) != E_OK)
            locked = false;
        }
        else
          allocMutex.release();
      }
      if (locked)
        regP->unlock();
      deallocMutex.release();
      continue;
    }
    count(&mgrReqStats.ownerQueryFailures);
    if (lockRegion(ids[i], 0, PurposeMgmt, &regP) == E_OK)
    {
      deallocMutex.acquire();
      regP->clearState(AllocRegion::StBeingQueried);
      deallocMutex.release();
      regP->unpin(0);
      regP->unlock();
    }
    else
    {
      // Not cached any more: still its mark and pin go.
      deallocMutex.acquire();
      regs[i]->clearState(AllocRegion::StBeingQueried);
      deallocMutex.release();
      regs[i]->unpin(0);
    }
  }
  deallocMutex.acquire();
  deallocCond.broadcast(E_OK);
  if (err != E_OK)
    count(&mgrReqStats.queryFailures);
  delete[] recs;
  return err;
}

Errno AllocRegion::requestOwnership(unsigned wait)
{
  SGAllocMap *mP = amP.get();
  LOGASSERT_TEXT(mP->deallocMutex.isLockedByCaller(), "deallocMutex.isLockedByCaller()");
  for (;;)
  {
    if (!isBeingQueried())
    {
      setState(StBeingQueried);
      pin();
      unlock();
      mP->deallocMutex.release();
      Errno err = mP->sendOwnershipRequest(regNo, wait);
      lock(0);
      unpin(0);
      mP->deallocMutex.acquire();
      clearState(StBeingQueried);
      if (err != E_OK)
        unlock();
      mP->deallocCond.broadcast(E_OK);
      return err;
    }
    if (!wait)
      return E_OK;
    if (mP->sgPanicked())
      return E_PANIC;
    pin();
    unlock();
    (void)mP->deallocCond.wait(0, "Waiting for owner query to complete");
    mP->deallocMutex.release();
    lock(0);
    unpin(0);
    mP->deallocMutex.acquire();
    if (owner == mP->myAddr)
      return E_OK;
    if (mP->sgPanicked())
    {
      unlock();
      return E_PANIC;
    }
  }
}

Errno SGAllocMap::sendOwnershipRequest(RegionId regNo, unsigned wait)
{
  count(&mgrReqStats.ownershipCalls);
  const bool old = oldFormat(this);
  const int msgType = old ? allocMsgTypeOldRequestOwnership : allocMsgTypeRequestOwnership;
  const int bodyLen = old ? allocMsgOldRequestOwnershipLen : static_cast<int>(sizeof(allocMsgRequestOwnership)) + 4;
  allocMsgHeader h = header(this, msgType, static_cast<int>(sizeof h) + bodyLen);
  // The new form ends with a pad word.
  struct
  {
    allocMsgRequestOwnership req;
    Pad32 pad;
  } body = {{regNo, wait ? 1 : 0, poolId}, 0};
  static_assert(sizeof body == 16);
  QxcReply r;
  int32_t answeredCount = 0;
  Errno err = sendAllocManagerRequest(msgType, NodeAddr(), 0, &h, static_cast<int>(sizeof h), &body, bodyLen, &r,
                                      &answeredCount);
  if (err == E_OK)
  {
    rpc_allocReplyRequestOwnership v(r.reply_data, static_cast<uint32_t>(r.reply_len));
    err = openReply(v, r, msgType);
    if (err == E_OK)
    {
      allocReplyRequestOwnership rec = v.ownerReplyP();
      setciallocReplyRequestOwnership(&rec, r.peer);
      err = rec.hdr.err;
      if (err == E_OK && rec.region.regionId != regNo)
        err = E_INVAL;
      if (err == E_OK)
        (void)replyRequestRegion(1, answeredCount, 0, rec.hdr.amTime, 1, &rec.region);
    }
    qxcFreeReplyData(1, &r);
  }
  if (err != E_OK)
    count(&mgrReqStats.ownershipFailures);
  return err;
}

Errno SGAllocMap::sendCloseCursor(AMCursorId amCursorId, unsigned keepAccess)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  count(&mgrReqStats.closeCalls);
  allocMutex.acquire();
  mgrReqStats.lastClosedCursor = amCursorId;
  mgrReqStats.lastCloseKeepAccess = keepAccess;
  allocMutex.release();
  allocMsgHeader h = header(this, allocMsgTypeCloseCursor, 24);
  allocMsgCloseCursor body = {amCursorId, keepAccess ? 1 : 0};
  QxcReply r;
  int32_t answeredCount = 0;
  Errno err = sendAllocManagerRequest(allocMsgTypeCloseCursor, NodeAddr(), 0, &h, static_cast<int>(sizeof h), &body,
                                      static_cast<int>(sizeof body), &r, &answeredCount);
  if (err == E_OK)
  {
    rpc_allocReplyCloseCursor v(r.reply_data, static_cast<uint32_t>(r.reply_len));
    err = openReply(v, r, allocMsgTypeCloseCursor);
    if (err == E_OK)
      err = replyErr(v);
    qxcFreeReplyData(1, &r);
  }
  if (err != E_OK)
    count(&mgrReqStats.closeFailures);
  return err;
}
