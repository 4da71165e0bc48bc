// Stand-ins for the module services and control-command handlers of
// subsystems that are not built yet (see kxPending.h).  Each goes away when
// its subsystem lands.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxMmapService.h"
#include "qx/kernext/kxPending.h"

void *BRIXAddrSpace = nullptr;
cxiArchInfo_t ArchInfo = {100};

static int notBuilt()
{
  cxiSetErrno(ENOSYS);
  return -1;
}

// The memory-map pager processes: start, stop and abort are the service's
// (kxMmapService.h: no pager is started, nothing queues page requests);
// the other operations check their values as the real ones do.  The
// settings of the pagers and their counters are not kept: "not
// supported".  Only the daemon or root may start, stop or set the pagers,
// or read their settings (selector 1): a user's call is refused with
// EPERM (1), as the flush of mapped pages (68) is.
int kxMmapControl(kxWord op, kxWord value, kxWord)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  long v = static_cast<long>(value);
  switch (op)
  {
    case 0: case 1: case 2: return mmServiceControl(static_cast<long>(op));
    case 3: return v < 2 ? 22 : ENOSYS;
    case 4: case 5: case 6: return v < 1 ? 22 : ENOSYS;
    case 7: return ENOSYS;
    default: return 22;
  }
}
int kxMmapInfo(kxWord selector, kxWord, kxWord, kxWord)
{
  if (selector == 1 && !kxDaemonOrSuperUser())
    return 1;
  return notBuilt();
}
int kxFluxarApiCall(kxWord, kxWord) { return notBuilt(); }

#define KOVA_DEFINE_PENDING(name) \
  int name(void) { return EOPNOTSUPP; }
KOVA_PENDING_OPS(KOVA_DEFINE_PENDING)
#undef KOVA_DEFINE_PENDING
