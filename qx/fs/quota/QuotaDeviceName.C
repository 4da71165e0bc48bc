// The file system a quota command names.
#include "qx/fs/quota/QuotaDeviceName.h"

#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/textParse.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

Errno useQuotaDevice(StripeGroup **sgPP, const char *dev, int fd)
{
  const char *n = bypassDevPrefix(dev);
  bool byLocalName = false;
  DiskUID uid;
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  for (int i = 0; i < StripeGroupCfg::nStripeGroups && i < StripeGroupCfg::maxStripeGroups; i++)
  {
    const StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP != nullptr && sgP->localDevNameP.get() != nullptr && strcmp(sgP->localDevNameP.get(), n) == 0)
    {
      uid = sgP->sgUid;
      byLocalName = true;
      break;
    }
  }
  tm.release();
  if (!byLocalName)
    return StripeGroupCfg::useAndVerifyStripeGroup(sgPP, dev, fd, 0);
  Errno err = StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, 0, -1);
  if (err != E_OK)
  {
    *sgPP = nullptr;
    (void)printErrnoMsg(fd, err, nullptr);
  }
  return err;
}
