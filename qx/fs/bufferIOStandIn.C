// STAND-IN until the ACL block fetch exists (see bufferIOStandIn.h).
#include "qx/fs/bufferIOStandIn.h"

#include <errno.h>

Errno AclDataFile_fetchAclBuffer(AclDataFile *, int64_t, int, FSOperation *)
{
  return KovaErrno(ENOSYS);
}
