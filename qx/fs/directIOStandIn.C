// STAND-IN: direct I/O of the daemon (see directIOStandIn.h).
#include "qx/fs/directIOStandIn.h"

#include <errno.h>

#include "qx/tasking/Trace.h"

Errno doDirectio(OpenFile *, int32_t dioOperation, int64_t offset, uint32_t length, uint32_t, uint32_t,
                 uint32_t *bytesDoneP)
{
  *bytesDoneP = 0;
  TRACE_X(TRACE_fs, 1, 0x44494f31, "stand-in doDirectio reached: op %d offset %lld length %u: not supported\n",
          dioOperation, static_cast<long long>(offset), length);
  return KovaErrno(ENOSYS);
}
