// The quota service's requests that the manager answers on its own node
// (service 12): which types a file system enforces and which have default
// quotas (type 22).  The other types come with the quota clients and are
// refused until then.
#include <string.h>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/SGMgr.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

// The reply: the Errno word, then the record, in this node's byte order.
struct CheckQuotaOnOffAnswer
{
  int32_t err;
  CheckQuotaOnOffReply flags;
};
static_assert(sizeof(CheckQuotaOnOffAnswer) == 28);

void fillFlags(const QuotaMgr *mgrP, CheckQuotaOnOffReply *fP)
{
  *fP = CheckQuotaOnOffReply{};
  if (mgrP == nullptr)
    return;
  auto on = [&](int t) { return static_cast<int32_t>(mgrP->quotaInstalled[t] != 0 && mgrP->quotaOn[t] != 0); };
  auto def = [&](int t) { return static_cast<int32_t>(mgrP->quotaInstalled[t] != 0 && mgrP->defaultQuotaOn[t] != 0); };
  fP->userEnforced = on(USRQUOTA);
  fP->groupEnforced = on(GRPQUOTA);
  fP->filesetEnforced = on(FILESETQUOTA);
  fP->userDefault = def(USRQUOTA);
  fP->groupDefault = def(GRPQUOTA);
  fP->filesetDefault = def(FILESETQUOTA);
}

Errno handleCheckQuotaOnOff(RpcContext *rctxP, char *dataP)
{
  if (dataP == nullptr)
    return E_INVAL;
  char name[256];
  size_t rest = 0;
  Errno err = takeQuotaRequestName(dataP, rctxP->msgP->msg_len, name, sizeof name, &rest);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = nullptr;
  err = StripeGroupCfg::useStripeGroupByName(&sgP, name, SG_USE_WAIT_CLEANUP, nullptr, -1);
  if (err == E_NOENT || err == 19)
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  // The sender must be a node the manager knows; the use held keeps the
  // file system, and with it its quota manager, from closing meanwhile.
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP != nullptr ? mgrP->sgm_rpc_mh_check(rctxP->sender, 0) : E_NOT_MANAGER;
  CheckQuotaOnOffAnswer a{};
  if (err == E_OK)
    fillFlags(sgP->quMgrP.get(), &a.flags);
  sgP->EndUse();
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof a), &a, QXC_PL_END);
  return E_OK;
}

}  // namespace

void installQuotaMsgHandlers()
{
  setQuotaMsgHandler(quotaMsgCheckQuotaOnOff, handleCheckQuotaOnOff);
}
