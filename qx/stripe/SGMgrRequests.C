// The table of the requests to the file system manager (SGMgrRequests.h).
#include "qx/stripe/SGMgrRequests.h"

#include <errno.h>

namespace {

Errno noManager()
{
  return KovaErrno(ENOSYS);
}

constexpr SGMgrRequestCalls noManagerCalls = {
  [](StripeGroup *, int, DiskAddr96, DiskAddr96 *) { return noManager(); },
  [](StripeGroup *, DiskAddr96) { return noManager(); },
  [](StripeGroup *, DiskAddr96, DiskAddr96) { return noManager(); },
  [](StripeGroup *, int, int) { return noManager(); },
  [](StripeGroup *, int, const int *, const Errno *) { return noManager(); },
  [](StripeGroup *, int) { return noManager(); },
  [](StripeGroup *) { return RepDiskAddr(); },
};

SGMgrRequestCalls &installed()
{
  static SGMgrRequestCalls calls = noManagerCalls;
  return calls;
}

}  // namespace

SGMgrRequestCalls sgMgrRequests = noManagerCalls;

void installSGMgrRequests(const SGMgrRequestCalls &calls)
{
  installed() = calls;
  sgMgrRequests = calls;
}

void resetSGMgrRequests()
{
  sgMgrRequests = installed();
}
