// STAND-IN until block fetch exists (see bufferIOStandIn.h).
#include "qx/fs/bufferIOStandIn.h"

#include <errno.h>

Errno BufferHashTab::fetch(CacheObj *, int, int, int, void *, int)
{
  return KovaErrno(ENOSYS);
}
