// The file system this node knows by a local device name.
#include "qx/stripe/StripeGroupCfg.h"

#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/textParse.h"
#include "qx/stripe/StripeGroup.h"

bool StripeGroupCfg::findByLocalDeviceName(const char *dev, DiskUID *uidP, bool *otherClusterP)
{
  const char *n = bypassDevPrefix(dev);
  bool found = false;
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  for (int i = 0; i < nStripeGroups && i < maxStripeGroups; i++)
  {
    const StripeGroup *sgP = stripeGroupP[i];
    if (sgP == nullptr || sgP->localDevNameP.get() == nullptr || strcmp(sgP->localDevNameP.get(), n) != 0)
      continue;
    *uidP = sgP->sgUid;
    const ClusterConfiguration *ccP = sgP->homeClusterP.get();
    *otherClusterP = ccP != nullptr && ccP->clusterIdx != 0;
    found = true;
    break;
  }
  tm.release();
  return found;
}
