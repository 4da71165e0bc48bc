// Stand-ins for the module services and control-command handlers of
// subsystems that are not built yet (see kxPending.h).  Each goes away when
// its subsystem lands.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxPending.h"

void *BRIXAddrSpace = nullptr;
cxiArchInfo_t ArchInfo = {100};

#define KOVA_DEFINE_PENDING(name) \
  int name(void) { return EOPNOTSUPP; }
KOVA_PENDING_OPS(KOVA_DEFINE_PENDING)
#undef KOVA_DEFINE_PENDING
