// The master's side of the traversal's I/O error reports (PitManager.h):
// the reports of every node printed on the command's terminal, one
// message at a time.
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/fs/pit/BrokenAddrMsg.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/pit/PitMsgs.h"
#include "qx/fs/pit/PitService.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

Errno PitManager::handleIOErrors(RpcContext *rctxP, char *dataP, int len, int nInodesArg)
{
  const bool otherOrder = rctxP != nullptr && rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
  mutex.acquire();
  const Errno err = printIOErrorReport(sgP, cmdSock, runFileId != 0, dataP, len, nInodesArg, otherOrder);
  mutex.release();
  return err;
}

Errno PIT_ReportIOErrorMH(RpcContext *rctxP, char *dataP)
{
  const int len = rctxP->msgP != nullptr ? static_cast<int>(rctxP->msgP->msg_len) : 0;
  const int hdrLen = static_cast<int>(sizeof(PitIOErrorHdr));
  if (dataP == nullptr || len < hdrLen)
    return E_INVAL;
  PitIOErrorHdr hdr;
  memcpy(static_cast<void *>(&hdr), dataP, sizeof hdr);
  if (rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0)
    hdr.nInodes = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(hdr.nInodes)));
  // Nothing to print: handled, and no reply either way.
  const int32_t nInodes = hdr.nInodes;
  if (nInodes <= 0)
    return E_NO_REPLY;
  StripeGroup *sgP = nullptr;
  const DiskUID uid = hdr.sgUid;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK || sgP == nullptr)
    return err != E_OK ? err : E_INVAL;
  err = verifyStripeGroup(sgP);
  PitManager *pitP = err == E_OK ? sgP->pitAcquire() : nullptr;
  if (err == E_OK && pitP == nullptr)
    err = E_INVAL;
  if (pitP != nullptr)
  {
    err = pitP->handleIOErrors(rctxP, dataP + hdrLen, len - hdrLen, nInodes);
    sgP->pitRelease(pitP);
    // A report whose records do not fit its length is refused; what fit
    // was printed.
    if (err == E_OK)
      err = E_NO_REPLY;
  }
  sgP->EndUse();
  return err;
}
