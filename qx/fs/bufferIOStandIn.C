// STAND-INS until the sequential, random-write and ACL block fetches exist
// (see bufferIOStandIn.h).
#include "qx/fs/bufferIOStandIn.h"

#include <errno.h>

Errno OpenInstance_fetchBufferM(OpenInstance *, int64_t, int, int64_t, int32_t, bool, FSOperation *)
{
  return KovaErrno(ENOSYS);
}

Errno OpenFile_fetchRandomBuffer(OpenFile *, int64_t, int, int64_t, int32_t, bool, FSOperation *)
{
  return KovaErrno(ENOSYS);
}

Errno AclDataFile_fetchAclBuffer(AclDataFile *, int64_t, int, FSOperation *)
{
  return KovaErrno(ENOSYS);
}
