#include "qx/kernext/mountStandIn.h"

[[nodiscard]] Errno dmGenerateMountEvent(KernelOperation *, kovaVfsData_t *, StripeGroup *)
{
  return E_MOUNT_NOT_SUPPORTED;
}
