// A file's repair asked of its metanode by the node whose repair run met
// it (service 7 type 8): the metanode repairs it as its own run would
// and makes the repair durable before it answers (MNodeMgr.h; the
// sending half is MNodeFileOps.C's).
#include <string.h>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/MNodeFileOpMsgs.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/RepairFS.h"
#include "qx/stripe/StripeGroup.h"

Errno MNodeMgr::mhRepairFile(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgRepairFile msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  SGPoolIdList repair, del;
  err = msg.repairPools(&repair);
  if (err == E_OK)
    err = msg.deletePools(&del);
  const MnRepairHead h = msg.head();
  ObjKey okey;
  if (err == E_OK && !h.key.toObjKey(&okey))
    err = E_INVAL;
  if (err != E_OK)
    return err;
  StripeGroup *sgP = nullptr;
  if (useFileSystemOf(h.key, &sgP) != E_OK)
    return E_MNODE_REDIRECT;
  FileUID id;
  id.inodeNum = static_cast<int32_t>(okey.w[2]);
  id.gen.set(h.genNum);
  id.snapId = static_cast<int32_t>(okey.w[3]);
  id.filesetId = h.key.filesetId;
  unsigned recorded = 1;
  err = PVXRepairFile(sgP, &repair, &del, id, h.repairFlags, nullptr, nullptr, &recorded, nullptr);
  // What the repair changed is on disk before the answer.
  if (err == E_OK)
    err = forceOwnLog(sgP);
  sgP->EndUse();
  if (err != E_OK)
    return err;
  MnRepairReply r = {recorded != 0 ? 1 : 0};
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END);
  return E_OK;
}
