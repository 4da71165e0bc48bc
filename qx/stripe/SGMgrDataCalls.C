// The registry of what the layers under the file system manager ask of a
// stripe group's manager data (see SGMgrDataCalls.h).
#include "qx/stripe/SGMgrDataCalls.h"

namespace {

const SGMgrDataCalls none = {
    [](const SGMgrData *) { return NodeAddr(); },
    [](const SGMgrData *, const char **stepTextP) {
      *stepTextP = nullptr;
      return E_OK;
    },
    [](const SGMgrData *) { return false; },
    [](SGMgrData *) {},
    [](const SGMgrData *) { return false; },
};
const SGMgrDataCalls *registered = &none;

}  // namespace

void setSGMgrDataCalls(const SGMgrDataCalls *callsP)
{
  registered = callsP != nullptr ? callsP : &none;
}

const SGMgrDataCalls &sgMgrDataCalls()
{
  return *registered;
}
