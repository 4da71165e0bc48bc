// STAND-INS: the kernel's SMB share reservations (see kxSmbStandIn.h).
#include "qx/kernext/kxSmbStandIn.h"

Errno LkObjSMB_SMBlock_fetch_vfs_m(OpenFile *, OpenInstance *, int)
{
  return E_OK;
}

void LkObjSMB_SMBunlock_vfs_m(OpenFile *, OpenInstance *, int) {}
