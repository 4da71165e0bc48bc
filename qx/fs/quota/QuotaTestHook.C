// Test builds: an entry of a quota manager changed as a client's report
// would change it, and marked modified, so that tests see what the syncs
// and the end do with it (QuotaTestHook.h).
#include "qx/fs/quota/QuotaTestHook.h"

#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/linux/kxcalls.h"

#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

Errno quotaTestSetEntry(const char *fsName, int type, uint32_t id, int64_t blockUsage, int32_t inodeUsage,
                        int64_t blockSoftLimit)
{
  if (type < 0 || type >= MAXQUOTAS)
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, fsName, SG_USE_WAIT_CLEANUP, nullptr, -1);
  if (err != E_OK)
    return err;
  QuotaMgr *mgrP = sgP->quMgrP.get();
  if (mgrP == nullptr || !mgrP->quotaInstalled[type])
  {
    sgP->EndUse();
    return E_NOENT;
  }
  QuotaHashTab *tabP = mgrP->entryTab[type];
  QuotaEntry *e = tabP->findInsertAndHold(id, &err, nullptr);
  if (e != nullptr)
  {
    e->acquireMutex();
    e->blockUsage = blockUsage;
    e->inodeUsage = inodeUsage;
    e->blockSoftLimit = blockSoftLimit;
    e->flags |= QUOTA_FLAG_MODIFIED;
    mgrP->clean = 0;
    e->releaseMutex();
    tabP->relHold(e);
  }
  sgP->EndUse();
  return err;
}

Errno quotaTestExpireGrace(const char *fsName, int type, uint32_t id, int32_t secondsAgo)
{
  if (type < 0 || type >= MAXQUOTAS)
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, fsName, SG_USE_WAIT_CLEANUP, nullptr, -1);
  if (err != E_OK)
    return err;
  QuotaMgr *mgrP = sgP->quMgrP.get();
  QuotaEntry *e = mgrP != nullptr && mgrP->quotaInstalled[type] ? mgrP->entryTab[type]->findAndHold(id, 0) : nullptr;
  if (e == nullptr)
  {
    sgP->EndUse();
    return E_NOENT;
  }
  mgrP->EnterCSandComCritSec();
  e->acquireMutex();
  err = mgrP->RevokeFromClients(type, e, 1.0f, 1);
  HiResTime t;
  if (err == E_OK && kxGetTimeOfDay(&t) == 0)
  {
    e->blockGraceTime = static_cast<int32_t>(t.tv_sec) - secondsAgo;
    e->flags |= QUOTA_FLAG_MODIFIED;
    mgrP->clean = 0;
  }
  e->releaseMutex();
  mgrP->ExitCSandComCritSec();
  mgrP->entryTab[type]->relHold(e);
  sgP->EndUse();
  return err;
}
