// The file system this node knows by a local device name.
#include "qx/stripe/LocalDeviceName.h"

#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/textParse.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

bool findByLocalDeviceName(const char *dev, DiskUID *uidP, bool *otherClusterP)
{
  const char *n = bypassDevPrefix(dev);
  bool found = false;
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  for (int i = 0; i < StripeGroupCfg::nStripeGroups && i < StripeGroupCfg::maxStripeGroups; i++)
  {
    const StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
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
