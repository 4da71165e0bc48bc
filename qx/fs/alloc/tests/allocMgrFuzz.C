// Fuzz entry of the allocation manager's message handler and of the relays:
// the first byte picks the call's message type (modulo 31), the second
// whether the sender's byte order differs from this node's; the rest is the
// call's payload.  The manager's operations answer in full and read every
// record they are given, so that a walk past what the handler checked shows
// under ASan.  Every call ends in a result, never in an assertion or a
// crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/fs/alloc/AllocMgrHandler.h"

namespace {

volatile uint64_t sink;

void touch(const void *p, size_t len)
{
  const unsigned char *b = static_cast<const unsigned char *>(p);
  uint64_t s = 0;
  for (size_t i = 0; i < len; i++)
    s += b[i];
  sink = s;
}

class Permissive : public AllocMgrService
{
 public:
  Errno useStripeGroup(const DiskUID &, StripeGroup **sgPP) override
  {
    *sgPP = nullptr;
    return E_OK;
  }
  void endUseStripeGroup(StripeGroup *) override {}
  Errno opStart(StripeGroup *, int) override { return E_OK; }
  void opEnd(StripeGroup *, int) override {}
  bool servesAllocation(StripeGroup *) override { return true; }
  Errno checkMember(StripeGroup *, NodeIncarnation) override { return E_OK; }
  Errno accessManager(StripeGroup *, AllocManager **amPP) override
  {
    *amPP = nullptr;
    return E_OK;
  }
  void releaseManager(StripeGroup *, AllocManager *) override {}
  int formatVersion(StripeGroup *) override { return fmt; }

  Errno requestRegion(AllocManager *, NodeAddr, AMTime, const AllocRegionRequest &req, AMCursorId *, NodeAddr *,
                      int *nRegionsP, AllocRegionInfo *regions, AMTime *) override
  {
    int n = req.max < 0 ? 0 : req.max;
    if (n > AllocMsgMaxRegions)
      abort();  // the handler keeps a request within one reply
    memset(static_cast<void *>(regions), 0, static_cast<size_t>(n) * sizeof *regions);
    *nRegionsP = n;
    return E_OK;
  }
  Errno queryRegions(AllocManager *, NodeAddr, AMTime, SGPoolId, int n, const RegionId *ids, AllocRegionInfo *out,
                     AMTime *) override
  {
    touch(ids, static_cast<size_t>(n) * sizeof *ids);
    memset(static_cast<void *>(out), 0, static_cast<size_t>(n) * sizeof *out);
    return E_OK;
  }
  Errno updateRegion(AllocManager *, NodeAddr, AMTime, int, SGPoolId, const allocCStatus &, int n, int,
                     const AllocUpdateEntry *entries, Errno *regErr, allocMStatus *mStatusP, AMTime *) override
  {
    for (int i = 0; i < n; i++)
    {
      touch(&entries[i].info, sizeof entries[i].info);
      touch(entries[i].freeInfo, static_cast<size_t>(entries[i].nDisksFreeInfo) * sizeof(freeInfoPerDisk));
      regErr[i] = E_OK;
    }
    memset(static_cast<void *>(mStatusP), 0, sizeof *mStatusP);
    return E_OK;
  }
  Errno requestFreeInfo(AllocManager *, NodeAddr, AMTime, SGPoolId poolId, bool, int maxDisks, freeInfoPerDisk *out,
                        int *nDisksP, int32_t *, AMRealTime *, AMTime *) override
  {
    // Pool 7 has more disks than fit.
    int n = poolId == 7 ? maxDisks + 1 : (poolId & 0x3F) < maxDisks ? (poolId & 0x3F) : maxDisks;
    memset(static_cast<void *>(out), 0, static_cast<size_t>(n < maxDisks ? n : maxDisks) * sizeof *out);
    *nDisksP = n;
    return E_OK;
  }
  Errno requestOwnership(AllocManager *, NodeAddr, AMTime, SGPoolId, RegionId, bool, AllocRegionInfo *out,
                         AMTime *) override
  {
    memset(static_cast<void *>(out), 0, sizeof *out);
    return E_OK;
  }
  Errno updateISegment(AllocManager *, NodeAddr, AMTime, int n, const InodeSegmentInfo *segs, AMTime *) override
  {
    touch(segs, static_cast<size_t>(n) * sizeof *segs);
    return E_OK;
  }
  Errno closeCursor(AllocManager *, NodeAddr, AMTime, AMCursorId, bool, AMTime *) override { return E_OK; }

  void sendReply(RpcContext *rctxP, const char *dataP, int len) override
  {
    if (len < 0 || len > AllocReplyBufLen)
      abort();
    touch(dataP, static_cast<size_t>(len));
    rctxP->replied = 1;
  }
  int sendToOwner(ClusterConfiguration *, NodeAddr, int, const char *dataP, int len, QxcReply *replyP) override
  {
    touch(dataP, static_cast<size_t>(len));
    static allocReplyGeneric ok = {allocMsgTypeDeallocBlock, 24, 1, E_OK, 0};
    replyBuf = ok;
    replyP->status = QxcReply::success;
    replyP->reply_data = reinterpret_cast<char *>(&replyBuf);
    replyP->reply_len = static_cast<int32_t>(sizeof replyBuf);
    return 0;
  }
  void freeReply(QxcReply *) override {}

  int fmt = 1000;
  allocReplyGeneric replyBuf = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2 || size > (1u << 20))
    return 0;
  static const NodeChar swapped = {902, 32, 1, 1, 3};
  static const NodeChar same = {902, 32, 0, 1, -1};
  Permissive svc;
  svc.fmt = (data[1] & 2) != 0 ? 900 : 1000;
  QxcMsgHeader h = {};
  h.msg_type = static_cast<uint8_t>(data[0] % AllocMsgTypes);
  h.msg_len = static_cast<uint32_t>(size - 2);
  std::vector<char> payload(data + 2, data + size);
  RpcContext c = {&h, {NodeAddr(4), 1}, (data[1] & 1) != 0 ? &swapped : &same, nullptr, 0};
  char *p = payload.empty() ? nullptr : payload.data();
  Errno err = h.msg_type <= allocMsgRelayAlloc ? allocRelayCall(&svc, &c, p) : allocMgrHandleCall(&svc, &c, p);
  // The messaging contract: replied exactly when the result is 0.
  if ((err == E_OK) != (c.replied != 0))
    abort();
  return 0;
}
