// This node's token load as the cluster manager asks for it when it places
// a file system's manager (qx/cfgmgr/LoadFigures.h): the free token
// memory, the shrinking of the file cache shares of the domains served
// here to make room for a manager, and one file system's token space.
// The request rates, the token space in use and the daemon's processor
// time are those of the resource monitor's last pass
// (TokenResourceMonitor.C).
#include "qx/cfgmgr/LoadFigures.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"

namespace {

// What a server token and a server range take, as the manager's placement
// weighs them.
const uint64_t TOKEN_SPACE = 172;
const uint64_t RANGE_SPACE = 128;

void query(newHomeStats *outP)
{
  const TmLoadFigures f = tmLoadFigures();
  *outP = newHomeStats{};
  outP->freeSpace = tmFreeTokenSpace();
  outP->pctFreeSpace = static_cast<uint32_t>(percentFreeSpace());
  outP->cpuUsage = f.totalTmTime;
  outP->totalTmRequests = f.totalTmRequests;
  outP->totalTmSpace = f.totalTmSpace;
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
  const TmLoadFigures f = tmLoadFigures();
  TokenClass *tcP = Domain2TClass(id);
  if (tcP == nullptr)
    return 2;
  *outP = SgNewHomeStats{};
  outP->id = id;
  outP->tmSpace = tmTokenSpace(tcP->tcTokenCount, tcP->tcNRanges);
  outP->freeSpace = tmFreeTokenSpace();
  outP->tmRequests = tcP->tcRequestRate;
  outP->cpuUsage = f.totalTmTime;
  outP->totalTmRequests = f.totalTmRequests;
  tcReleaseSlot(tcP);
  return E_OK;
}

}  // namespace

uint64_t tmFreeTokenSpace()
{
  const MemoryPool &p = shSeg()->tmMallocPool;
  int64_t max = p.allocatorP.get() != nullptr ? p.allocatorP->absoluteMaxBytes : 0;
  int64_t free = max - p.bytesInUse;
  return free > 0 ? static_cast<uint64_t>(free) : 0;
}

uint64_t tmTokenSpace(int64_t tokens, int64_t ranges)
{
  const uint64_t t = tokens > 0 ? static_cast<uint64_t>(tokens) : 0;
  const uint64_t r = ranges > 0 ? static_cast<uint64_t>(ranges) : 0;
  return t * TOKEN_SPACE + r * RANGE_SPACE;
}

void tmInstallLoadFigures()
{
  loadFigureCalls = LoadFigureCalls{query, makeSpace, sgStats};
}
