// STAND-INS: the SAN steps of size changes (see sanTruncStandIn.h).
#include "qx/fs/sanTruncStandIn.h"

#include <errno.h>

bool sanClientsActive(OpenFile *)
{
  return false;
}

Errno sanTruncFile(FSOperation *, OpenFile *, int, int64_t, int64_t, int)
{
  return KovaErrno(ENOSYS);
}
