// The calling process's credentials for a control-device call that acts
// on a file as its caller: in place while its groups fit the record's
// area, else in pinned memory of their size (a request copies them into a
// block of the segment).
#ifndef QX_KERNEXT_KXCALLERCRED_H
#define QX_KERNEXT_KXCALLERCRED_H

#include <errno.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/tasking/MBRemapParms.h"

class CallerCred
{
 public:
  CallerCred() = default;
  ~CallerCred()
  {
    if (bigP != nullptr)
      cxiFreePinned(bigP);
  }
  CallerCred(const CallerCred &) = delete;
  CallerCred &operator=(const CallerCred &) = delete;

  Errno capture()
  {
    int needed = 0;
    int rc = cxiSetCred(&area, sizeof area, &needed);
    if (rc == E2BIG && needed > static_cast<int>(sizeof area))
    {
      bigP = static_cast<ext_cred_t *>(cxiMallocPinned(static_cast<unsigned long>(needed)));
      if (bigP == nullptr)
        return E_NOMEM;
      rc = cxiSetCred(bigP, needed, &needed);
    }
    return rc == 0 ? E_OK : KovaErrno(rc);
  }
  const ext_cred_t *get() const { return bigP != nullptr ? bigP : &area; }

 private:
  ext_cred_t area = {};
  ext_cred_t *bigP = nullptr;
};

#endif
