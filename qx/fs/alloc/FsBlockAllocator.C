// The file system's block allocator (FsBlockAllocator.h).
#include "qx/fs/alloc/FsBlockAllocator.h"

#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"

bool (*deallocHelperRunningP)(StripeGroup *sgP) = nullptr;

#ifdef KOVA_TEST_HOOKS
BaseAllocMap *blockAllocatorTestHookP = nullptr;
#endif

BaseAllocMap *getAllocP(StripeGroup *sgP)
{
#ifdef KOVA_TEST_HOOKS
  if (blockAllocatorTestHookP != nullptr)
    return blockAllocatorTestHookP;
#endif
  SGAllocSet *setP = sgP != nullptr ? sgP->allocSetP.get() : nullptr;
  return setP;
}
