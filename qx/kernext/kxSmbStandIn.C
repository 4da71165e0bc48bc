// STAND-INS: the kernel's SMB share modes and oplocks (see kxSmbStandIn.h).
#include "qx/kernext/kxSmbStandIn.h"

#include <errno.h>

Errno LkObjSMB_SMBlock_fetch_vfs_m(OpenFile *, OpenInstance *, int)
{
  return E_OK;
}

Errno SMBOpLkLkObj_oplockOpenNonBlockingM(OpenFile *, OpenInstance *, int)
{
  return E_OK;
}

Errno SMBOpLkLkObj_oplockOpenM(OpenFile *, OpenInstance *, int)
{
  return KovaErrno(ENOSYS);
}

void LkObjSMB_SMBCloseM(OpenFile *, OpenInstance *) {}
