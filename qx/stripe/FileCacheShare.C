// A file system's new share of this node's file cache (FileCacheShare.h).
#include "qx/stripe/FileCacheShare.h"

#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tm/TokenClass.h"

void (*applyFileCacheShareHookP)(int q) = nullptr;

Errno changeMaxFilesToCache(int pct, const DiskUID &uid, actEntry *aP)
{
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK)
    return err;
  TokenClass *tcP = sgP->tokenDomainP.get();
  if (tcP == nullptr)
  {
    sgP->EndUse();
    return E_NOENT;
  }
  if (pct < 10)
    pct = 10;
  if (pct > 100)
    pct = 100;
  tcP->tcPctMaxFilesToCache = pct;
  int lowest = StripeGroupCfg::getLowestMaxFilesToCache();
  if (applyFileCacheShareHookP != nullptr)
    applyFileCacheShareHookP(lowest);
  aP->w[0] = 0;
  aP->w[1] = static_cast<uint32_t>(sgP->nStealCreates);
  sgP->nStealCreates = 0;
  aP->w[2] = static_cast<uint32_t>(lowest);
  sgP->EndUse();
  return E_OK;
}
