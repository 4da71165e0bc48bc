// The reports a pool map sends the allocation manager about its regions
// (update, declare and relinquish messages), the last report of a region
// this node gives back when it deletes it, and the request for the free
// space of every disk of the pool (SGAllocMap.h).  A report travels as
// one message of service 8:
//
//   header (16) | client status (16) | nRegions | nDisksInMsg | pool id | pad
//   then nRegions records: AllocRegionInfo (40) | nDisks | pad | nDisks x 16
//
// (the old form, format 900 and below, has neither pool id nor pad).  The
// answer carries one result per record and the manager's status.
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocUpdateMsg.h"
#include "qx/fs/alloc/allocRequestSupport.h"
#include "qx/tasking/Trace.h"

using namespace allocRequest;

UpdateReportSender updateReportSenderP = nullptr;

namespace {

const Errno E_ACCES = 13;  // the manager refused the report

// The fixed part of a report behind its header.
int fixedBodyLen(bool old)
{
  return old ? allocMsgOldUpdateRegionLen : static_cast<int>(sizeof(allocMsgUpdateRegion));
}

// Lays the report out as it travels: the bytes written, or -1 when it does
// not fit the buffer (a caller's mistake: the report is cut to fit).
int encodeUpdate(const AllocUpdateMsg &m, char *bufP, int bufLen)
{
  const bool old = m.oldForm();
  const int fixed = fixedBodyLen(old);
  const int64_t total = static_cast<int64_t>(sizeof(allocMsgHeader)) + fixed +
                        m.n * (static_cast<int64_t>(sizeof(allocMsgUpdateRegionData)) +
                               static_cast<int64_t>(sizeof(freeInfoPerDisk)) * m.nDisks);
  if (m.n < 0 || m.n > AllocUpdateMsg::MaxRecords || m.nDisks < 0 || total > bufLen ||
      static_cast<int64_t>(m.n) * m.nDisks > AllocUpdateMsg::MaxPerDisk)
    return -1;
  allocMsgHeader h = {m.msgType, static_cast<int32_t>(total), m.amTime};
  memcpy(bufP, &h, sizeof h);
  allocMsgUpdateRegion u = {m.cStatus, m.n, m.nDisks, m.poolId, 0};
  memcpy(bufP + sizeof h, &u, static_cast<size_t>(fixed));
  size_t off = sizeof h + static_cast<size_t>(fixed);
  for (int i = 0; i < m.n; i++)
  {
    allocMsgUpdateRegionData d = {m.records[i], m.nDisks, 0};
    memcpy(bufP + off, &d, sizeof d);
    off += sizeof d;
    const size_t perDiskLen = static_cast<size_t>(m.nDisks) * sizeof(freeInfoPerDisk);
    if (perDiskLen > 0)
      memcpy(bufP + off, &m.perDisk[static_cast<size_t>(i) * static_cast<size_t>(m.nDisks)], perDiskLen);
    off += perDiskLen;
  }
  LOGASSERT_TEXT(static_cast<int64_t>(off) == total, "bytes written == msgLength");
  return static_cast<int>(total);
}

}  // namespace

Errno SGAllocMap::sendUpdateRequest(int msgType, NodeAddr mgr, int *changeP, AllocUpdateMsg *msgP, int bufFreeLen,
                                    unsigned regionsNotPinned)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(msgP->msgType == msgType, "msgP->msgType == msgType");
  const int nRecords = msgP->n < 0 ? 0 : msgP->n > AllocUpdateMsg::MaxRecords ? AllocUpdateMsg::MaxRecords : msgP->n;
  auto setTaken = [msgP, nRecords](bool taken) {
    for (int i = 0; i < nRecords; i++)
      msgP->taken[i] = taken;
  };
  // A sender's success takes every record unless the sender says otherwise.
  Errno sentErr = E_OK;
  setTaken(true);
  if (updateReportSenderP != nullptr &&
      updateReportSenderP(this, msgType, mgr, changeP, msgP, bufFreeLen, regionsNotPinned, &sentErr))
  {
    if (sentErr != E_OK)
      setTaken(false);
    return sentErr;
  }
  setTaken(false);
  // Figures of the inode segments would ride behind the report in the
  // room left (bufFreeLen); no inode allocation map gathers them yet, so
  // the report goes alone.
  (void)bufFreeLen;
  count(&mgrReqStats.updateCalls);
  Errno err = E_OK;
  Errno *regErrs = nullptr;
  bool haveRegErrs = false;
  allocMStatus mStatus = {};
  AllocFiguresTime made;
  char *bufP = new (std::nothrow) char[AllocUpdateMsg::BufBytes];
  const int len = bufP != nullptr ? encodeUpdate(*msgP, bufP, AllocUpdateMsg::BufBytes) : 0;
  if (bufP == nullptr)
    err = E_NOMEM;
  else if (len < 0)
    err = E_INVAL;
  if (err == E_OK)
  {
    QxcReply r;
    int32_t answered = 0;
    err = sendAllocManagerRequest(msgType, mgr, *changeP, bufP, len, nullptr, 0, &r, &answered);
    if (err == E_OK)
    {
      *changeP = answered;
      rpc_allocReplyUpdateRegion v(r.reply_data, static_cast<uint32_t>(r.reply_len));
      err = openReply(v, r, msgType);
      const Errno refused = err == E_OK ? replyErr(v) : E_OK;
      // One result per record sent, all within the reply.  A refusal
      // still answers for each record: the manager applied the others.
      if (err == E_OK && v.nRegions() != msgP->n)
        err = refused != E_OK ? refused : E_INVAL;
      if (err == E_OK)
      {
        regErrs = new (std::nothrow) Errno[AllocMsgMaxRegions];
        if (regErrs == nullptr)
          err = E_NOMEM;
        else
          err = v.regErrP(regErrs, msgP->n);
        haveRegErrs = err == E_OK;
      }
      if (haveRegErrs && v.fixed().mStatus.maxRegs > 0)
        for (int i = 0; i < nRecords; i++)
          msgP->taken[i] = regErrs[i] == E_OK;
      if (err == E_OK)
        err = refused;
      if (err == E_OK)
      {
        mStatus = v.fixed().mStatus;
        made = AllocFiguresTime{answered, v.fixed().hdr.amTime};
      }
      qxcFreeReplyData(1, &r);
    }
  }
  delete[] bufP;
  // The report's regions are let go however it ended.
  finishUpdateRequest(regionsNotPinned, *msgP, haveRegErrs ? regErrs : nullptr);
  delete[] regErrs;
  if (err == E_OK)
    err = updateAllocMStatus(mStatus, 1, made);
  if (err != E_OK)
  {
    count(&mgrReqStats.updateFailures);
    TRACE_X(TRACE_alloc, 2, 0x4A1C0301, "sendUpdateRequest sg %s type %d n %d: err %d",
            sgP != nullptr ? sgP->getName() : "", msgType, msgP->n, err);
  }
  return err;
}

Errno SGAllocMap::sendUpdateForDelete(AllocRegion *regP, NodeAddr mgrAddr, int32_t mgrCount)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  const int n = regP->freeInfoPerDiskP.get() != nullptr ? regP->freeInfoNDisks : 0;
  TRACE_X(TRACE_alloc, 3, 0x4A1C0302, "regNo %d status 0x%08X fg 0x%08X 0x%08X delete %d nDisks %d",
          static_cast<int>(regP->regNo), regP->status.get(), regP->dataMask.mask, regP->metaMask.mask,
          regP->isBeingDeleted() ? 1 : 0, n);
  AllocUpdateMsg *msgP = new (std::nothrow) AllocUpdateMsg;
  if (msgP == nullptr)
    return E_NOMEM;
  const int type = oldFormat(this) ? allocMsgTypeOldRelinquishRegion : allocMsgTypeRelinquishRegion;
  msgP->begin(type, poolId);
  Errno err = E_OK;
  // The record must fit one message: at most MaxPerDisk entries.
  if (n < 0 || n > AllocUpdateMsg::MaxPerDisk)
    err = E_INVAL;
  else
  {
    AllocRegionInfo &e = msgP->records[0];
    e = regP->regionInfo();
    e.owner = NodeAddr();
    // Figures of an older version are not to be trusted by the manager.
    if (!regP->isDataValid())
      e.status.setBits(AllocFlags::StatusOnly);
    msgP->n = 1;
    msgP->nDisks = n;
    if (n > 0)
      memcpy(static_cast<void *>(msgP->perDisk), regP->freeInfoPerDiskP.get(),
             static_cast<size_t>(n) * sizeof(freeInfoPerDisk));
  }
  regP->freePerDiskTable();
  // The region's free-space changes not yet reported leave with it, into
  // the manager's figures when it takes them; otherwise they stay counted
  // here, until the map's sync finds no report left to carry them.
  int64_t data = 0, meta = 0;
  resetRegionStatCounters(regP, &data, &meta);
  if (err == E_OK)
  {
    allocMutex.acquire();
    getAllocCStatus(&msgP->cStatus);
    if (n > 0)
      clientStats.relinquishFreeSpace++;
    else
      clientStats.relinquishRegion++;
    clientStats.relinquishRequests++;
    allocMutex.release();
    int c = mgrCount;
    err = sendUpdateRequest(type, mgrAddr, &c, msgP, 0, 1);
  }
  if (msgP->n == 1 && msgP->taken[0])
    updateStatCounters(nullptr, -data, -meta);
  else
    leaveUncarried(data, meta);
  if (err == E_ACCES)
    clientStats.relinquishEAcc++;
  else if (err != E_OK)
    clientStats.relinquishErrors++;
  delete msgP;
  return err;
}

Errno SGAllocMap::sendFreeInfoRequest(int32_t pool, unsigned okToUseCached)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  count(&clientStats.freeSpaceReqs);
  const bool old = oldFormat(this);
  const int msgType = old ? allocMsgTypeOldRequestFreeSpace : allocMsgTypeRequestFreeSpace;
  allocMsgHeader h = header(this, msgType, 24);
  allocMsgRequestFreeSpace body = {okToUseCached ? 1 : 0, old ? 0 : pool};
  QxcReply r;
  int32_t answered = 0;
  Errno err = sendAllocManagerRequest(msgType, NodeAddr(), 0, &h, static_cast<int>(sizeof h), &body,
                                      static_cast<int>(sizeof body), &r, &answered);
  if (err == E_OK)
  {
    rpc_allocReplyRequestFreeSpace v(r.reply_data, static_cast<uint32_t>(r.reply_len));
    err = openReply(v, r, msgType);
    if (err == E_OK)
      err = replyErr(v);
    freeInfoPerDisk *recs = nullptr;
    const int32_t n = err == E_OK ? v.count() : 0;
    // The entries must lie within the reply before any is read.
    if (err == E_OK && !v.arrayFits(sizeof(allocReplyRequestFreeSpace), sizeof(freeInfoPerDisk), n))
      err = E_INVAL;
    if (err == E_OK && n > 0)
    {
      recs = new (std::nothrow) freeInfoPerDisk[static_cast<size_t>(n)];
      if (recs == nullptr)
        err = E_NOMEM;
      else
        err = v.elements(recs, n);
    }
    if (err == E_OK)
    {
      const allocReplyRequestFreeSpace f = v.fixed();
      setFreeInfoForAllDisks(pool, f.completed, n, recs, static_cast<int32_t>(f.hdr.pad));
    }
    delete[] recs;
    qxcFreeReplyData(1, &r);
  }
  if (err == E_AGAIN)
    count(&clientStats.freeSpaceEAgain);
  else if (err != E_OK)
    count(&clientStats.freeSpaceErrors);
  return err;
}
