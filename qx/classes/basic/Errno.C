// Conversion between host error numbers and internal Errno values.
// Built into the daemon, the tools and the module: no library calls here.
#include "qx/classes/basic/Errno.h"

Errno KovaErrno(int hostErr)
{
  return hostErr;
}

int KovaToSystemErrno(Errno err)
{
  if (err >= 1000)
    return err - 1000;
  return err;
}
