// The data-shipping prefetch specs of a requesting open instance
// (OpenInstance.h): while its file's data is shipped, the blocks its own
// strategy would read ahead are not read here but named to the agents
// serving them, up to four with each shipped piece.  Shared with the
// module; every call is made with the "Prefetch list" mutex held.
#include "qx/fs/OpenInstance.h"

namespace {

const int32_t kMaxDSPrefetches = 8;

// Every spec of the list for which drop(spec) holds, freed.
template <class Drop>
void dropSpecs(PrefetchSpecList *lP, Drop drop)
{
  PrefetchSpec *specP = lP->preHeadP.get();
  while (specP != nullptr)
  {
    PrefetchSpec *nextP = specP->next.get();
    if (drop(specP))
    {
      lP->preRemoveM(specP);
      specP->deallocPrefetchSpecM();
    }
    specP = nextP;
  }
}

}  // namespace

void OpenInstance::queueDSPrefetchesM(int64_t lastBlock)
{
  const int32_t strategy = pre.prefetchStrategy;
  if (strategy != preBlockUp && strategy != preBlockDown && strategy != preExact)
    return;
  const int32_t bpb = ofP->metadata.dataBytesPerFileBlock;
  if (bpb <= 0)
    return;
  int32_t count = pendingPrefetchList.getNPrefetchSpecs() + pendingReleaseList.getNPrefetchSpecs();
  const int32_t limit = pre.nBuffersCouldUse < kMaxDSPrefetches ? pre.nBuffersCouldUse : kMaxDSPrefetches;
  while (count < limit)
  {
    int64_t offset = 0, block = 0;
    int32_t inBlock = 0, length = 0, version = 0;
    if (pre.nextPrefetchCursorM(bpb, &offset, &block, &inBlock, &length, &version, this) != 0)
      break;
    // Blocks past the end of the file are nobody's to read ahead, and the
    // cursor only moves away from it.
    if (block < 0 || (strategy != preBlockDown && block > lastBlock))
      break;
    if (pre.prefetchInPastM(offset, block, this))
      continue;
    PrefetchSpec *specP = nullptr;
    if (PrefetchSpec::allocPrefetchSpecM(&specP) != E_OK)
      break;
    specP->blk = block;
    specP->offset = 0;
    specP->len = bpb;
    specP->specFlags = 0;
    specP->firstRefNum = 0;
    specP->lastRefNum = 0;
    pendingPrefetchList.preEnqueueM(specP);
    count++;
  }
}

void OpenInstance::dequeueDSPrefetchesM(int64_t b)
{
  auto sameBlock = [b](const PrefetchSpec *specP) { return specP->blk == b; };
  dropSpecs(&pendingPrefetchList, sameBlock);
  dropSpecs(&pendingReleaseList, sameBlock);
}

void OpenInstance::dequeueDSPrefetchesThroughM(int64_t b)
{
  const bool down = pre.prefetchStrategy == preBlockDown || (pre.prefetchStrategy == preExact && pre.stride() < 0);
  auto passed = [b, down](const PrefetchSpec *specP) { return down ? specP->blk >= b : specP->blk <= b; };
  dropSpecs(&pendingPrefetchList, passed);
  dropSpecs(&pendingReleaseList, passed);
}

void OpenInstance::clearDSPrefetchesM()
{
  pendingPrefetchList.preRemoveAllM();
  pendingReleaseList.preRemoveAllM();
}
