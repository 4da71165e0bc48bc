// The file system a quota command names.
#include "qx/fs/quota/QuotaDeviceName.h"

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

Errno useQuotaDevice(StripeGroup **sgPP, const char *dev, int fd)
{
  DiskUID uid;
  bool otherCluster = false;
  // A close that runs here (the previous command's end) and has taken
  // the file system down is waited for, not interrupted: the manager's
  // requests of this command need it as the manager's recovery opens it.
  if (!StripeGroupCfg::findByLocalDeviceName(dev, &uid, &otherCluster))
    return StripeGroupCfg::useAndVerifyStripeGroup(sgPP, dev, fd, SG_USE_WAIT_CLOSE);
  Errno err = StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, SG_USE_WAIT_CLOSE, -1);
  if (err != E_OK)
  {
    // The error alone would not say which of the names given failed.
    *sgPP = nullptr;
    (void)eprintf(fd, 1, 335, "An error occurred while executing command for %s:\n", dev);
    (void)printErrnoMsg(fd, err, nullptr);
  }
  return err;
}
