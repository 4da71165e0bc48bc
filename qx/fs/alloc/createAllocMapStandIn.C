// STAND-IN: see createAllocMapStandIn.h.
#include "qx/fs/alloc/createAllocMapStandIn.h"

#include <errno.h>

#ifdef KOVA_TEST_HOOKS
Errno (*createAllocMapTestHookP)(SGAllocSet *setP, int cmdFd, int32_t poolId) = nullptr;
#endif

Errno SGAllocSet::createAllocMap(int cmdFd, int32_t poolId)
{
#ifdef KOVA_TEST_HOOKS
  if (createAllocMapTestHookP != nullptr)
    return createAllocMapTestHookP(this, cmdFd, poolId);
#endif
  (void)cmdFd;
  (void)poolId;
  return KovaErrno(ENOSYS);
}
