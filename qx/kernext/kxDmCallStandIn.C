// STAND-IN for the DMAPI calls whose kernel half is not built yet (the
// rows of kxDmCall.C whose entry is brix_dm_not_built).  Each call runs the
// steps every call begins with (its session id and token copied in, the
// call offered, the superuser, the enabled check), so that a caller sees
// the same refusals it will see from the real call, and then answers
// "not supported" (EOPNOTSUPP).
#include <errno.h>

#include "qx/fs/GlobalFS.h"
#include "qx/kernext/kxDmCall.h"

int brix_dm_not_built(const dmCallRow &row, const uint64_t *a)
{
  for (int i = 0; row.layout[i] != '\0'; i++)
  {
    uint64_t sid;
    dmToken token;
    int rc = row.layout[i] == 'S' ? dmCopyInSid(a[i], &sid)
             : row.layout[i] == 'T' ? dmCopyInToken(a[i], &token)
                                    : 0;
    if (rc != 0)
      return -rc;
  }
  Errno err = row.supported ? CheckPermission() : E_DM_NOSYS;
  if (err == E_OK)
    err = CheckEnabledNotMapped();
  if (err == E_OK)
    return -EOPNOTSUPP;
  return dmCallResult(err, dmPass(EPERM, ENOSYS, 46));
}

