#include "qx/kernext/mountStandIn.h"

#include "qx/kernext/brixnode.h"

[[nodiscard]] Errno kovaNode_t::findOrCreateWithAttrs(KernelOperation *, kovaVfsData_t *, const FileUID &,
                                                      void **osNodePP, kovaNode_t **nodePP, void *)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  return E_MOUNT_NOT_SUPPORTED;
}

int kovaNode_t::invalidateAllOSNode(int32_t, uint32_t)
{
  return E_MOUNT_NOT_SUPPORTED;
}

// No node of a mount exists while its root cannot be made.
void kovaNode_t::unCache(KernelOperation *, kovaVfsData_t *) {}

[[nodiscard]] Errno dmGenerateMountEvent(KernelOperation *, kovaVfsData_t *, StripeGroup *)
{
  return E_MOUNT_NOT_SUPPORTED;
}
