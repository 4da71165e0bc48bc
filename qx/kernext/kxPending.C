// Stand-ins for the module services and control-command handlers of
// subsystems that are not built yet (see kxPending.h).  Each goes away when
// its subsystem lands.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxPending.h"

void *BRIXAddrSpace = nullptr;
cxiArchInfo_t ArchInfo = {100};
dmKxSessionList dmKxSession;

static int notBuilt()
{
  cxiSetErrno(ENOSYS);
  return -1;
}

int kxGetDiskInfo(kxWord, kxWord) { return notBuilt(); }
int kxRegisterObjType(kxWord, kxWord, kxWord, kxWord) { return notBuilt(); }
int kxQueueCompletedIO(kxWord, kxWord) { return notBuilt(); }
int kxAwaitIOCompletion(kxWord, kxWord) { return notBuilt(); }
int kxStartIO(kxWord, unsigned long long) { return notBuilt(); }
int kxBreakOplockM(kxWord, kxWord, kxWord, kxWord) { return notBuilt(); }
int kxMmapControl(kxWord, kxWord, kxWord) { return notBuilt(); }
int kxMmapInfo(kxWord, kxWord, kxWord, kxWord) { return notBuilt(); }
int kxMmapFlush(kxWord) { return notBuilt(); }
int kxInvalidateOSNode(kxWord, kxWord, kxWord) { return notBuilt(); }
int kxCleanupVinfo(kxWord, kxWord, kxWord) { return notBuilt(); }
int kxUpdateOSNode(kxWord, kxWord) { return notBuilt(); }
int kxFindCloseNFS(kxWord) { return notBuilt(); }
int kxInvalidateVolatileOSNodes(kxWord, kxWord) { return notBuilt(); }
int kxDmApiCall(kxWord, kxWord) { return notBuilt(); }
int kxDmRemoveSession(kxWord) { return notBuilt(); }
int kxDmGetSessions(kxWord, kxWord, kxWord) { return notBuilt(); }
int kxDmUpdateSessions(kxWord, kxWord, kxWord) { return notBuilt(); }
int kxFluxarApiCall(kxWord, kxWord) { return notBuilt(); }
int kxInitializeRevokeTab(kxWord) { return notBuilt(); }
int kxAllocVinfo(kxWord) { return notBuilt(); }
int kxInitializeNodeHashTab(kxWord) { return notBuilt(); }
int kxCleanupStaleNFS(kxWord) { return notBuilt(); }

#define KOVA_DEFINE_PENDING(name) \
  int name(void) { return EOPNOTSUPP; }
KOVA_PENDING_OPS(KOVA_DEFINE_PENDING)
#undef KOVA_DEFINE_PENDING
