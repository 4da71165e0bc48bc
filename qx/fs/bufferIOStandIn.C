// STAND-INS until block fetch and buffer writes exist (see bufferIOStandIn.h).
#include "qx/fs/bufferIOStandIn.h"

#include <errno.h>

Errno BufferHashTab::fetch(CacheObj *, int, int, int, void *, int)
{
  return KovaErrno(ENOSYS);
}

Errno BufferDesc::flushBuffer(int)
{
  return KovaErrno(ENOSYS);
}

Errno BufferDesc::writeForLogWrap(void *, Buffer *)
{
  return KovaErrno(ENOSYS);
}
