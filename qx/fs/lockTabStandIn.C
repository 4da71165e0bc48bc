// STAND-INS: snapshot copy and SMB oplock checks of the lock table.
#include "qx/fs/lockTabStandIn.h"

#include <errno.h>

Errno PVXCopyDataOnWrite(StripeGroup *, const FileUID &, int, int64_t, int64_t)
{
  return KovaErrno(ENOSYS);
}

Errno SMBOpLkLkObj_oplockOpenNonBlockingM(OpenFile *, OpenInstance *, int)
{
  return E_OK;
}

Errno SMBOpLkLkObj_oplockOpenM(OpenFile *, OpenInstance *, int)
{
  return KovaErrno(ENOSYS);
}
