// The allocation manager's messages to the nodes: begin recovery (types 11
// and 27), give regions back (26, or 12 on older file systems) and give
// one region up (28, or 13).  Each goes as the file system's DiskUID, one
// header and the body, in this node's byte order; the nodes convert on
// receipt.  A reply is read only after its length is checked, and through
// the reply record's own converter when the node's byte order differs.
#include <string.h>

#include <new>

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMgrAssign.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int HdrLen = static_cast<int>(sizeof(allocMsgHeader));
const int BeginRecoveryReplyLen = static_cast<int>(sizeof(allocReplyBeginRecovery));

// Sends one message of bodyLen bytes to the n destinations and waits for
// every reply (the replies hold n records).
void sendToNodes(StripeGroup *sgP, int msgType, AMTime time, const void *bodyP, int bodyLen, int n,
                 const NodeAddr *destsP, QxcReply *repliesP)
{
  allocMsgHeader h;
  h.msgType = msgType;
  h.msgLength = HdrLen + bodyLen;
  h.amTime = time;
  for (int i = 0; i < n; i++)
  {
    repliesP[i].clear();
    repliesP[i].peer = nullptr;
  }
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(AllocMsgService, AllocMsgVersion), msgType, n,
                  const_cast<NodeAddr *>(destsP), repliesP, nullptr, static_cast<int>(sizeof(DiskUID)), &sgP->sgUid,
                  HdrLen, &h, bodyLen, bodyP, QXC_PL_END);
}

// A recovery or reduce reply: its error and status record; E_INVAL for a
// reply too short to hold them (the decoder checks the length).
Errno readStatusReply(const QxcReply &r, allocReplyBeginRecovery *outP)
{
  return decodeAllocRecord(r.reply_data, r.reply_len, BeginRecoveryReplyLen, r.peer, outP,
                           cnvallocReplyBeginRecovery);
}

// A call that did not succeed: the handler's error, else the node counts
// as unreachable.
Errno failedCallErr(const QxcReply &r)
{
  if (r.status == QxcReply::handler_error && r.err != E_OK)
    return r.err;
  return E_NODE_FAILED;
}

void sendRecovery(StripeGroup *sgP, const AllocRecoveryRequest &req, int n, const NodeAddr *destsP,
                  AllocRecoveryAnswer *answersP)
{
  for (int i = 0; i < n; i++)
  {
    answersP[i] = AllocRecoveryAnswer();
    answersP[i].status = QxcReply::send_failed;
    answersP[i].err = E_NOMEM;
  }
  auto *repliesP = new (std::nothrow) QxcReply[n > 0 ? n : 1];
  if (repliesP == nullptr || n <= 0)
  {
    delete[] repliesP;
    return;
  }
  allocMsgBeginRecovery m;
  memset(static_cast<void *>(&m), 0, sizeof m);
  m.allNodes = req.full;
  m.working = static_cast<uint32_t>(req.working);
  m.startTime = req.startTime;
  m.poolId = req.msgType == allocMsgTypeBeginPoolRecovery ? req.poolId : 0;
  m.mStatus = req.mStatus;
  sendToNodes(sgP, req.msgType, req.amTime, &m, static_cast<int>(sizeof m), n, destsP, repliesP);
  for (int i = 0; i < n; i++)
  {
    const QxcReply &r = repliesP[i];
    AllocRecoveryAnswer &a = answersP[i];
    a.status = r.status;
    a.err = r.status == QxcReply::success ? E_OK : failedCallErr(r);
    if (r.status != QxcReply::success)
      continue;
    allocReplyBeginRecovery rec;
    if (readStatusReply(r, &rec) != E_OK)
    {
      // A reply without its status record does not count as an answer.
      a.err = E_INVAL;
      continue;
    }
    a.err = rec.hdr.err;
    a.hasData = 1;
    a.cStatus = rec.cStatus;
    a.amTime = rec.hdr.amTime;
  }
  qxcFreeReplyData(n, repliesP);
  delete[] repliesP;
}

}  // namespace

AllocRecoverySendFn allocRecoverySendP = sendRecovery;

Errno AllocMgrRemote::revokeOwnership(StripeGroup *sgP, NodeAddr owner, RegionId regNo, int32_t poolId, int oldForm,
                                      AMTime time)
{
  allocMsgRevokeOwnership m;
  m.regionId = regNo;
  m.poolId = oldForm ? 0 : poolId;
  QxcReply r;
  sendToNodes(sgP, oldForm ? allocMsgTypeOldRevokeOwnership : allocMsgTypeRevokeOwnership, time, &m,
              static_cast<int>(sizeof m), 1, &owner, &r);
  Errno err;
  if (r.status != QxcReply::success)
  {
    err = failedCallErr(r);
  }
  else
  {
    // A reply too short for the record gives E_INVAL from the decoder.
    allocReplyGeneric rec;
    err = decodeAllocRecord(r.reply_data, r.reply_len, allocReplyRevokeOwnershipLen, r.peer, &rec,
                            cnvAllocReplyGeneric);
    if (err == E_OK)
      err = rec.err;
  }
  qxcFreeReplyData(1, &r);
  return err;
}

void AllocMgrRemote::reduceRegions(StripeGroup *sgP, const NodeAddr *destsP, int n, const allocMStatus *statusP,
                                   int32_t poolId, int oldForm, AMTime time, Errno *errsP, allocCStatus *statusesP,
                                   AMTime *timesP)
{
  for (int i = 0; i < n; i++)
    errsP[i] = E_NODE_FAILED;
  auto *repliesP = new (std::nothrow) QxcReply[n > 0 ? n : 1];
  if (repliesP == nullptr || n <= 0)
  {
    for (int i = 0; i < n; i++)
      errsP[i] = E_NOMEM;
    delete[] repliesP;
    return;
  }
  allocMsgReduceRegions m;
  memset(static_cast<void *>(&m), 0, sizeof m);
  m.mStatus = *statusP;
  m.poolId = poolId;
  sendToNodes(sgP, oldForm ? allocMsgTypeOldReduceRegions : allocMsgTypeReduceRegions, time, &m,
              oldForm ? allocMsgOldReduceRegionsLen : static_cast<int>(sizeof m), n, destsP, repliesP);
  for (int i = 0; i < n; i++)
  {
    const QxcReply &r = repliesP[i];
    if (r.status != QxcReply::success)
    {
      errsP[i] = failedCallErr(r);
      continue;
    }
    allocReplyReduceRegions rec;
    errsP[i] = readStatusReply(r, &rec);
    if (errsP[i] != E_OK)
      continue;
    errsP[i] = rec.hdr.err;
    statusesP[i] = rec.cStatus;
    timesP[i] = rec.hdr.amTime;
  }
  qxcFreeReplyData(n, repliesP);
  delete[] repliesP;
}
