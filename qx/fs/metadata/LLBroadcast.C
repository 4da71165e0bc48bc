// The manager's sending of one metadata-file message to the mounting
// nodes (LLBroadcast.h).
#include "qx/fs/metadata/LLBroadcast.h"

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/stripe/StripeGroup.h"

void LLBroadcast::mountDests(StripeGroup *sgP)
{
  n = 0;
  if (sgP->sgMgrDataP != nullptr && StripeGroup::mgrMountDestsP != nullptr &&
      StripeGroup::mgrMountDestsP(sgP->sgMgrDataP, dests.get(), NODEADDR_MAX_NODES, &n, false) != E_OK)
    n = 0;
}

void LLBroadcast::send(StripeGroup *sgP, int type, size_t len, char *msgP)
{
  failures = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(LLMsgService, LLMsgVersion), type, n, dests.get(),
                       replies.get(), nullptr, static_cast<int>(len), msgP, QXC_PL_END);
  qxcFreeReplyData(n, replies.get());
  nodeFailed = false;
  firstFault = -1;
  for (int i = 0; i < n; i++)
  {
    const QxcReply &r = replies[i];
    if (r.status == QxcReply::success)
      continue;
    if (r.status == QxcReply::node_failed || (r.status == QxcReply::handler_error && r.err == E_PANIC))
      nodeFailed = true;
    else if (firstFault < 0)
      firstFault = i;
  }
}
