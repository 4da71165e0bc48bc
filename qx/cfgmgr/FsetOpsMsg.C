// The fileset-operations message (see FsetOpsMsg.h).
#include "qx/cfgmgr/FsetOpsMsg.h"

#include <string.h>

#include <memory>
#include <new>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/sgServicesStandIn.h"

Errno (*fsetOpsHereP)(StripeGroup *sgP, uint32_t flags, uint32_t count, const FsetMsgRpc *entriesP,
                      int *inUseP) = nullptr;

Errno decodeFsetOps(const char *dataP, uint32_t len, bool swap, FsetOpsHeader *hdrP, FsetMsgRpc *entriesP)
{
  if (dataP == nullptr || len < sizeof(FsetOpsHeader))
    return E_INVAL;
  memcpy(hdrP, dataP, sizeof *hdrP);
  if (swap)
  {
    hdrP->flags = __builtin_bswap32(hdrP->flags);
    hdrP->count = __builtin_bswap32(hdrP->count);
  }
  const uint32_t n = hdrP->count;
  // The count is checked against what arrived before it is multiplied.
  if (n > FsetOpsMaxEntries || (len - sizeof(FsetOpsHeader)) / sizeof(FsetMsgRpc) < n)
    return E_INVAL;
  if ((hdrP->flags & ~FsetOpKnown) != 0 || ((hdrP->flags & FsetOpQuiesce) && (hdrP->flags & FsetOpResume)))
    return E_INVAL;
  memcpy(entriesP, dataP + sizeof(FsetOpsHeader), n * sizeof(FsetMsgRpc));
  for (uint32_t i = 0; swap && i < n; i++)
  {
    entriesP[i].rootInode = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(entriesP[i].rootInode)));
    entriesP[i].filesetId = __builtin_bswap32(entriesP[i].filesetId);
  }
  return E_OK;
}

Errno SGHandleFsetOps(RpcContext *rctxP, char *dataP)
{
  const bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
  FsetOpsHeader hdr;
  std::unique_ptr<FsetMsgRpc[]> entries(new (std::nothrow) FsetMsgRpc[FsetOpsMaxEntries]);
  if (entries == nullptr)
    return E_NOMEM;
  Errno err = decodeFsetOps(dataP, rctxP->msgP->msg_len, swap, &hdr, entries.get());
  if (err != E_OK)
    return err;
  int32_t inUse = 0;
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &hdr.fsId, 0, 0, -1) == E_OK)
  {
    // Only the manager holds off and scans the file system's users.
    if (sgServices.getMgrAddr(sgP) != rctxP->sender.addr)
      err = E_NOT_MANAGER;
    else if (fsetOpsHereP == nullptr)
      err = KovaNotSupported();
    else
    {
      int found = 0;
      err = fsetOpsHereP(sgP, hdr.flags, hdr.count, entries.get(), &found);
      inUse = found != 0 ? 1 : 0;
    }
    sgP->EndUse();
  }
  if (err != E_OK)
  {
    qxcErrorReply(rctxP, err, 0);
    return E_REPLY_LATER;
  }
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof inUse), &inUse, QXC_PL_END);
  return E_OK;
}
