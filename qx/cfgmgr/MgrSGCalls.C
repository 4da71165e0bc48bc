// The registry of what the manager messages need of the stripe groups
// (see MgrSGCalls.h).
#include "qx/cfgmgr/MgrSGCalls.h"

namespace {

const MgrSGCalls none = {
  [](ClusterConfiguration *, const char *, uint32_t, NodeAddr, Errno) {},
  [](ClusterConfiguration *, const ManagedFSVisitor &) {},
};
const MgrSGCalls *registered = &none;

}  // namespace

void setMgrSGCalls(const MgrSGCalls *callsP)
{
  registered = callsP != nullptr ? callsP : &none;
}

const MgrSGCalls &mgrSGCalls()
{
  return *registered;
}
