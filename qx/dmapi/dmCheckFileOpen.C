// Whether a file is open at this node (dmCheckFileOpen.h).
#include "qx/dmapi/dmCheckFileOpen.h"

#include <string.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/qxcomm/NodeRecordTerms.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FileMsgService.h"
#include "qx/fs/MNodeMsgs.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

rpc_dmMsgCheckFileOpen::rpc_dmMsgCheckFileOpen(const char *dataP, uint32_t len)
  : complete(dataP != nullptr && len >= sizeof(FileKey))
{
  if (complete)
    memcpy(&fileKey, dataP, sizeof fileKey);
}

Errno rpc_dmMsgCheckFileOpen::cnvmsg(const NodeChar *ncP)
{
  if (!complete)
    return E_INVAL;
  if (ncP != nullptr && ncP->otherByteOrder != 0)
    cnvFileKey(&fileKey);
  return E_OK;
}

namespace {

// 1 when the file of `key` is cached here in full form and open.
int32_t openHere(StripeGroup *sgP, const FileKey &key)
{
  return askCachedKeyFile(sgP, key, [](const OpenFile *ofP) -> int32_t { return ofP->openInstCount > 0 ? 1 : 0; });
}

}  // namespace

Errno dmHandleCheckFileOpen(RpcContext *rctxP, char *dataP)
{
  rpc_dmMsgCheckFileOpen msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  const FileKey &key = msg.key();
  DiskUID uid;
  memcpy(&uid, key.sgUid, sizeof uid);
  StripeGroup *sgP = nullptr;
  int32_t open = 0;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) == E_OK && sgP != nullptr)
  {
    open = openHere(sgP, key);
    sgP->EndUse();
  }
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof open), &open, QXC_PL_END);
  return E_OK;
}
