#include "qx/kernext/mountStandIn.h"

#include "qx/kernext/brixnode.h"

int kovaNode_t::invalidateAllOSNode(int32_t, uint32_t)
{
  return E_MOUNT_NOT_SUPPORTED;
}

[[nodiscard]] Errno dmGenerateMountEvent(KernelOperation *, kovaVfsData_t *, StripeGroup *)
{
  return E_MOUNT_NOT_SUPPORTED;
}
