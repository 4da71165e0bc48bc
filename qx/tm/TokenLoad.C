// This node's token load as the cluster manager asks for it when it places
// a file system's manager (qx/cfgmgr/LoadFigures.h): the free token
// memory, the shrinking of the file cache shares of the domains served
// here to make room for a manager, and one file system's token space.
// The request rates and the daemon's processor time come from a resource
// monitor that does not run: they are reported as 0.
#include "qx/cfgmgr/LoadFigures.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"

namespace {

// What a server token and a server range take, as the manager's placement
// weighs them.
const uint64_t TOKEN_SPACE = 172;
const uint64_t RANGE_SPACE = 128;

uint64_t freeTokenSpace()
{
  const MemoryPool &p = shSeg()->tmMallocPool;
  int64_t max = p.allocatorP.get() != nullptr ? p.allocatorP->absoluteMaxBytes : 0;
  int64_t free = max - p.bytesInUse;
  return free > 0 ? static_cast<uint64_t>(free) : 0;
}

void query(newHomeStats *outP)
{
  *outP = newHomeStats{};
  outP->freeSpace = freeTokenSpace();
  outP->pctFreeSpace = static_cast<uint32_t>(percentFreeSpace());
}

void makeSpace()
{
  tcForEachDomain([](TokenClass *tcP) {
    if (tcP->tcRecoveryState == DOMAIN_NORMAL && tcP->servesHere() && tcP->tcPctMaxFilesToCache > 10)
      (void)sendChangeCacheSize(tcP, -5);
  });
}

Errno sgStats(SgNewHomeStats *outP, DiskUID id)
{
  TokenClass *tcP = Domain2TClass(id);
  if (tcP == nullptr)
    return 2;
  *outP = SgNewHomeStats{};
  outP->id = id;
  outP->tmSpace = static_cast<uint64_t>(tcP->tcTokenCount) * TOKEN_SPACE +
                  static_cast<uint64_t>(tcP->tcNRanges) * RANGE_SPACE;
  outP->freeSpace = freeTokenSpace();
  tcReleaseSlot(tcP);
  return E_OK;
}

}  // namespace

void tmInstallLoadFigures()
{
  loadFigureCalls = LoadFigureCalls{query, makeSpace, sgStats};
}
