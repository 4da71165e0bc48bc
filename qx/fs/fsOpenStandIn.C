#include "qx/fs/fsOpenStandIn.h"

#include <errno.h>

namespace {

Errno notSupported()
{
  return KovaErrno(ENOSYS);
}

FSOpenStandIns defaults()
{
  FSOpenStandIns t;
  t.SGMount = [](StripeGroup *, int, int, int *deliveredP, allocStatCounters *, int) {
    *deliveredP = 0;
    return notSupported();
  };
  t.syncFS = [](StripeGroup *) { return notSupported(); };
  t.removeOpenFile = [](StripeGroup *, OpenFile *) { return notSupported(); };
  t.fileHasUnflushed = [](OpenFile *) { return false; };
  t.flushFile = [](OpenFile *) { return notSupported(); };
  t.startQuotaClient = [](StripeGroup *) { return notSupported(); };
  t.endQuotaClient = [](StripeGroup *) { return notSupported(); };
  t.endQuotaMgr = [](StripeGroup *) { return notSupported(); };
  t.createAclDataFile = [](StripeGroup *) { return E_OK; };
  t.initAclFile = [](StripeGroup *, int *bytesP) {
    *bytesP = 0;
    return E_OK;
  };
  t.initAllocMsgs = [](StripeGroup *) { return notSupported(); };
  t.setAllocStatCounters = [](SGAllocSet *, const allocStatCounters *) { return notSupported(); };
  t.inodeScanCleanupForSG = [](StripeGroup *) {};
  t.inodeScanCheckCleanupForSG = [](StripeGroup *) { return false; };
  return t;
}

}  // namespace

FSOpenStandIns fsOpenStandIns = defaults();

void resetFSOpenStandIns()
{
  fsOpenStandIns = defaults();
}
