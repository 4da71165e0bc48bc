// The file system's block allocator (FsBlockAllocator.h).
#include "qx/fs/alloc/FsBlockAllocator.h"

#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"

bool (*deallocHelperRunningP)(StripeGroup *sgP) = nullptr;

BaseAllocMap *fileBlockAllocatorP = nullptr;

BaseAllocMap *getAllocP(StripeGroup *sgP)
{
  if (fileBlockAllocatorP != nullptr)
    return fileBlockAllocatorP;
  SGAllocSet *setP = sgP != nullptr ? sgP->allocSetP.get() : nullptr;
  return setP;
}
