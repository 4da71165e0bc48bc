// STAND-INS (see createInodeStandIn.h).
#include "qx/fs/createInodeStandIn.h"

#include <errno.h>

#include "qx/tasking/Trace.h"

namespace {

Errno moveMetaInodeDefault(StripeGroup *, int32_t inodeNum, int)
{
  TRACE_X(TRACE_fs, 1, 0x4d4f5645, "stand-in StripeGroup::moveMetaInode of inode %d reached: not supported\n",
          inodeNum);
  return KovaErrno(ENOSYS);
}

Errno destroyAllocSumFileDefault(StripeGroup *, int32_t poolIndex)
{
  TRACE_X(TRACE_fs, 1, 0x44534d46, "stand-in StripeGroup::destroyAllocSumFile of pool %d reached: not supported\n",
          poolIndex);
  return KovaErrno(ENOSYS);
}

const CreateInodeSeam seamDefaults = {moveMetaInodeDefault, destroyAllocSumFileDefault};

}  // namespace

CreateInodeSeam createInodeSeam = seamDefaults;

void resetCreateInodeSeam()
{
  createInodeSeam = seamDefaults;
}
