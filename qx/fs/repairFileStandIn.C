// STAND-IN (see repairFileStandIn.h).
#include "qx/fs/repairFileStandIn.h"

#include <errno.h>

#include "qx/tasking/Trace.h"

Errno FileMetadata_repairFile(FileMetadata *, const int *, int, int repairFlags)
{
  TRACE_X(TRACE_fs, 1, 0x52455041, "stand-in FileMetadata::repairFile reached (flags 0x%x): not supported\n",
          repairFlags);
  return KovaErrno(ENOSYS);
}
