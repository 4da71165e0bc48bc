// STAND-IN until the connection table exists (see llcInterfacesStandIn.h).
#include "qx/tasking/llcInterfacesStandIn.h"

void llc_change_addr(ClusterConfiguration *, NodeAddr, NodeAddr)
{
}
