// The defaults of what the file system manager calls above it
// (SGMgrLayerCalls.h).
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"

#include <errno.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"

namespace {

const SGMgrLayerCalls defaults = {
  CreateTMDomain,
  [](StripeGroup *) { return false; },
  DeleteTMDomain,
  [](StripeGroup *, uint32_t) { return KovaErrno(ENOSYS); },
  []() { return theEventsExporterAnchor != nullptr; },
  [](const char *text) { publishExporterEvent("%s", text); },
  [](StripeGroup *, int) { return KovaErrno(ENOSYS); },
  [](StripeGroup *) { return E_OK; },
  [](StripeGroup *) { return KovaErrno(ENOSYS); },
  [](StripeGroup *) {},
  [](int, StripeGroup *) { return E_OK; },
};

}  // namespace

SGMgrLayerCalls sgMgrLayerCalls = defaults;

void resetSGMgrLayerCalls()
{
  sgMgrLayerCalls = defaults;
}
