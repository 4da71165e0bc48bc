// The transfer of many holder states in one message (service 13, type 4):
// during token recovery a node tells the new servers what it holds, each
// record an ordinary recovery request.  The transfer stops at the first
// record that does not end in 0; a record that would have to wait for a
// transition is answered 82 (the node sends it again after recovery)
// instead of being parked, since the message has one answer only.
#include <stdlib.h>
#include <string.h>

#include "qx/tasking/SharedSegment.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmStripeGroupSeam.h"
#include "qx/tm/tmrpc/Copyset.h"

thread_local bool tmNoParking = false;

int percentFreeSpace()
{
  const MemoryPool &p = shSeg()->tmMallocPool;
  int32_t max = p.memUsageHardLimit;
  if (max < 100)
    return 0;
  return (max - p.bytesInUse) / (max / 100);
}

Errno multiEntryRequest(const MultiRequest &m, const DiskUID &uid, RangeRequest *outP, int *lenP)
{
  if (m.marker != MULTI_REQUEST_MARKER)
    return E_INVAL;
  RangeRequest &rr = *outP;
  rr = RangeRequest{};
  memcpy(rr.request.domain, uid.word, 8);
  rr.request.id = m.id;
  rr.request.mode = m.mode;
  rr.request.node = m.node;
  rr.request.seqNum = m.seqNum;
  rr.request.flags = CTM_A_RECOVERY_REQ;
  bool range = m.id.tokType == objTypeBR || m.id.tokType == objTypeFcntl;
  if (range)
  {
    rr.request.flags |= m.flags & CTM_A_BR_SHARE_EXCL;
    rr.range = m.range;
    rr.desRange = m.range;
  }
  *lenP = range ? static_cast<int>(sizeof rr) : static_cast<int>(sizeof(Request));
  return checkRequestShape(&rr.request, *lenP);
}

int HandleTellRequestMultiInterface(RpcContext *ctxP, MultiRequest *recs, int count)
{
  DiskUID uid;
  uid.word[0] = recs[0].id.key.w[0];
  uid.word[1] = recs[0].id.key.w[1];
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return 2;
  bool shedding = (tcP->tcFlags & TM_CACHE_SHRINK_TRANSFER) != 0;
  __atomic_add_fetch(&tcP->tcStats.recoveryRecords, static_cast<uint64_t>(count), __ATOMIC_RELAXED);
  tcReleaseSlot(tcP);
  if (tmUseStripeGroupP == nullptr || tmUseStripeGroupP(uid) != E_OK)
    return 666;
  for (int i = 0; i < count; i++)
  {
    RangeRequest rr{};
    int reqLen = 0;
    if (multiEntryRequest(recs[i], uid, &rr, &reqLen) != E_OK)
    {
      __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
      return E_INVAL;
    }
    char buf[TM_REPLY_BUF];
    char *replyP = buf;
    tmNoParking = true;
    int len = HandleTellRequestInterface(ctxP, reinterpret_cast<char *>(&rr), reqLen, &replyP, 0);
    tmNoParking = false;
    int rc = 82;
    if (len >= 4)
    {
      int32_t code;
      memcpy(&code, replyP, 4);
      rc = code;
    }
    if (replyP != buf)
      free(replyP);
    if (rc == 0)
    {
      if (!shedding && percentFreeSpace() < 10)
        return E_NOMEM;
      continue;
    }
    return rc;
  }
  return 0;
}
