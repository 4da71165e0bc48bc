// STAND-IN for the allocation manager's handler of service 8
// (`AllocManagerHandleMsg`, types 3 to 10, 16, 17 and 19 to 25) until the
// manager exists: every call is answered "not supported" (ENOSYS) as an
// error reply; no region is handed out, taken back or reported.
#include <errno.h>

#include "qx/fs/alloc/AllocClientHandler.h"

Errno AllocManagerHandleMsg(RpcContext *, char *)
{
  return KovaErrno(ENOSYS);
}
