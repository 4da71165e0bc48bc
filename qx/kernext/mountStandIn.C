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

int cxiSetMountInfo(void *, uint32_t, uint32_t, int32_t, void *, kovaNode_t *, kovaNode_t *, int *dropRefP)
{
  *dropRefP = 0;
  return E_MOUNT_NOT_SUPPORTED;
}

[[nodiscard]] Errno dmGenerateMountEvent(KernelOperation *, kovaVfsData_t *, StripeGroup *)
{
  return E_MOUNT_NOT_SUPPORTED;
}
