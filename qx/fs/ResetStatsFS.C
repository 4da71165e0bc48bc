// The file system layer's statistics reset (ResetStatsFS.h).
#include "qx/fs/ResetStatsFS.h"

#include "qx/fs/FileCache.h"
#include "qx/fs/GlobalFS.h"

void PVXResetStatsFS()
{
  GlobalFS *g = gblFS();
  if (g == nullptr)
    return;
  if (auto *htP = static_cast<FileHashTab *>(g->OpenFileHTP.get()))
  {
    htP->nStealsForNew = 0;
    htP->nDirtySteals = 0;
    for (int32_t &k : htP->dirtyStealKinds)
      k = 0;
    htP->dirtyStealsAtLastClean = 0;
    htP->totalFileCleaners = 0;
    htP->movedToList1[0] = htP->movedToList1[1] = 0;
    htP->movedToList2[0] = htP->movedToList2[1] = 0;
    // The stat cache's counters.
    htP->cInserts = htP->cSteals = htP->cHits = htP->cExpands = htP->cRevokes = htP->cMadeValid = 0;
  }
  g->becomeCleanerCalls = 0;
  g->becomeCleanerTooMany = 0;
  g->moreCleaningCalls = 0;
  g->moreCleaningOverThreshold = 0;
  g->moreCleaningOverFract = 0;
  g->moreCleaningNoneDirty = 0;
  g->moreCleaningSyncRunning = 0;
  g->moreCleaningBehind = 0;
  g->moreCleaningNotBehind = 0;
}
