// The hints of the directive buffer: a range's byte-range token fetched
// ahead of use, or given back; the application's own prefetch of ranges
// of blocks and the release of earlier ones; the cancel of those.
#include "qx/kernext/kxHints.h"

#include <stdint.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/PrefetchState.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxDirectiveRecords.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSeg.h"

namespace {

const int64_t kLastOffset = INT64_MAX;

// The last byte of [start, start + length): to the largest offset for a
// length of 0; false for a negative start or length.  A range past the
// largest offset ends there.
bool hintRange(int64_t start, int64_t length, int64_t *endP)
{
  if (start < 0 || length < 0)
    return false;
  *endP = length == 0 || length > kLastOffset - start ? kLastOffset : start + length - 1;
  return true;
}

// The instance's buffer of block b, when cached and owned by it, given up
// to the done list, the first to be reused.  The buffer is looked up
// without the "Prefetch list" mutex.
Errno giveUpBlock(OpenInstance *ownerP, int64_t b)
{
  OpenFile *ofP = ownerP->ofP.get();
  StripeGroup *sgP = ofP->sgP.get();
  SharedHashTab *htP = kSharedHashTable(objClassData);
  SharedSeg *segP = kSharedSeg();
  if (sgP == nullptr || htP == nullptr || segP == nullptr)
    return E_OK;
  CacheObj *cP = nullptr;
  if (htP->lookupAndHold(&cP, bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), b), sgP, LO_NO_DAEMON) !=
      E_OK)
    return E_OK;
  if (cP->getObjClass() != objClassData)
  {
    cP->cacheObjReleM();
    return E_OK;
  }
  auto *bdP = static_cast<BufferDesc *>(cP);
  bdP->mutex.release();
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err == E_OK)
  {
    if (bdP->ownerInstP.get() == ownerP)
      ownerP->doneWithBufferM(bdP, int64_t{segP->seqDiscardThreshhold} + 1, true);
    gP->prefetchListMutex.release();
  }
  if (bdP->mutex.kAcquire() == E_OK)
    bdP->cacheObjReleM();
  return err;
}

// One release entry: its spec freed; when it was the block's last one in
// flight, the block's buffer given up where it was read ahead (on the
// run's agent here when only local accesses used it).
Errno releaseRange(OpenInstance *oiP, OpenInstance *agentP, const kovaRangeEntry_t &e)
{
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  PrefetchSpec *specP = oiP->pendingReleaseList.preFindAndRemoveM(e.blockNumber, e.start, e.length);
  if (specP == nullptr)
    specP = oiP->pendingPrefetchList.preFindAndRemoveM(e.blockNumber, e.start, e.length);
  if (specP == nullptr)
  {
    gP->prefetchListMutex.release();
    return E_OK;
  }
  specP->deallocPrefetchSpecM();
  OpenInstance *ownerP = oiP->pendingReleaseList.preFindBlockM(e.blockNumber) == nullptr ? oiP : nullptr;
  if (ownerP != nullptr && agentP != nullptr)
  {
    ownerP = nullptr;
    if (agentP->pre.dsAccessHistory == 0x80000000u)
    {
      agentP->dequeueDSPrefetchesM(e.blockNumber);
      ownerP = agentP;
    }
  }
  gP->prefetchListMutex.release();
  return ownerP != nullptr ? giveUpBlock(ownerP, e.blockNumber) : E_OK;
}

// The file's agent instance on this node, held, for an instance in a
// data-shipping run; null otherwise.
OpenInstance *heldAgentOf(OpenInstance *oiP)
{
  if (oiP->dsOIState.dsInstanceType == nonDS)
    return nullptr;
  OpenFile *ofP = oiP->ofP.get();
  if (ofP->mutex.kAcquire() != E_OK)
    return nullptr;
  OpenInstance *agentP = ofP->dsOFState.dsAgentOiP.get();
  if (agentP != nullptr && agentP->holdInst() != E_OK)
    agentP = nullptr;
  ofP->mutex.release();
  return agentP;
}

// The new ranges queued (mutex held); *acceptedP counts them.  22 for an
// entry outside its block (those before it stay queued), 12 without a
// spec.
Errno queueRangesM(OpenInstance *oiP, OpenInstance *agentP, const kovaMultipleAccessRange_t *rP, int32_t requested,
                   int32_t *acceptedP)
{
  OpenFile *ofP = oiP->ofP.get();
  FileSystem *fsP = ofP->fsP.get();
  const int32_t bs = ofP->metadata.dataBytesPerFileBlock;
  int32_t target = oiP->dsOIState.dsInstanceType != nonDS ? 8 : oiP->getTargetMaxBuffersM(fsP);
  if (agentP != nullptr && oiP->pre.dsAccessHistory == 0x80000000u && agentP->pre.dsAccessHistory == 0x80000000u)
    target = agentP->getTargetMaxBuffersM(fsP);
  const int32_t n = multipleRangesAccepted(requested, target, oiP->getCurrentBufferUsage(),
                                           oiP->pendingPrefetchList.getNPrefetchSpecs(),
                                           oiP->pendingReleaseList.getNPrefetchSpecs());
  for (int32_t i = 0; i < n; i++)
  {
    const kovaRangeEntry_t &e = rP->access[i];
    if (bs <= 0 || !rangeEntryFits(e, bs))
      return E_INVAL;
    PrefetchSpec *specP = nullptr;
    if (PrefetchSpec::allocPrefetchSpecM(&specP) != E_OK)
      return E_NOMEM;
    specP->blk = e.blockNumber;
    specP->offset = e.start;
    specP->len = e.length;
    specP->specFlags = (e.isWrite & 1) != 0 ? PS_IS_WRITE : 0;
    specP->firstRefNum = 0;
    specP->lastRefNum = 0;
    oiP->pendingPrefetchList.preEnqueueM(specP);
    (*acceptedP)++;
  }
  return E_OK;
}

}  // namespace

Errno multAccessRangeHint(KernelOperation *, kovaNode_t *, OpenInstance *oiP, kovaMultipleAccessRange_t *rP)
{
  const int32_t requested = rP->accessCount;
  const int32_t nRelease = rP->releaseCount;
  rP->accessCount = 0;
  if (checkMultipleRangeCounts(requested, nRelease) != 0)
    return E_INVAL;
  OpenInstance *agentP = heldAgentOf(oiP);
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err == E_OK)
  {
    if (oiP->pre.getAccessPattern() != accUserDefined)
      oiP->pre.setAccUserDefinedM(oiP);
    gP->prefetchListMutex.release();
  }
  for (int32_t i = 0; err == E_OK && i < nRelease; i++)
    err = releaseRange(oiP, agentP, rP->release[i]);
  if (err == E_OK)
    err = gP->prefetchListMutex.kAcquire();
  if (err == E_OK)
  {
    int32_t accepted = 0;
    err = queueRangesM(oiP, agentP, rP, requested, &accepted);
    rP->accessCount = accepted;
    cxiTimeStruc_t now;
    cxiGetTOD(&now);
    OpenFile *ofP = oiP->ofP.get();
    const int64_t size = fileSizeOf(ofP), bs = ofP->metadata.dataBytesPerFileBlock;
    oiP->changeActiveM(HiResTime(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)), false,
                       size <= 0 || bs <= 0 ? 0 : (size - 1) / bs);
    if (oiP->pendingPrefetchList.getNPrefetchSpecs() == 0 && oiP->pendingReleaseList.getNPrefetchSpecs() == 0)
      oiP->pre.resetAccToRandomM(oiP);
    gP->prefetchListMutex.release();
  }
  if (agentP != nullptr)
    agentP->releaseInst();
  return err;
}

Errno accessRangeHint(KernelOperation *opP, kovaNode_t *nodeP, const kovaAccessRange_t *rP)
{
  int64_t end = 0;
  if (!hintRange(rP->start, rP->length, &end))
    return E_INVAL;
  const bool write = rP->isWrite != 0;
  OpenFile *ofP = nullptr;
  WhatLocked wl;
  wl.reset();
  // A write hint takes the file's write lock when the token has it
  // already, else reads it, as a write itself does.
  Errno err = write ? lockFile2(opP, opLockRead, nodeP->fileId, lm_wf, lm_ro, &ofP, &wl, 0)
                    : lockFile(opP, opLockRead, nodeP->fileId, lm_ro, &ofP, &wl, 0);
  if (err != E_OK)
    return err;
  // The token stays cached on this node when the lock goes.
  KBRLHold hold;
  err = kBrLock(ofP, rP->start, end, write ? BRLock::xw : BRLock::ro, 0, &hold);
  kBrUnlock(&hold);
  unlockFile(ofP, wl);
  return err;
}

Errno freeRangeHint(KernelOperation *opP, kovaNode_t *nodeP, const kovaFreeRange_t *rP)
{
  MBByteRange range = {0, -1};
  if (rP != nullptr && !hintRange(rP->start, rP->length, &range.end))
    return E_INVAL;
  if (rP != nullptr)
    range.start = rP->start;
  if (range.end == kLastOffset)
    range.end = -1;
  OpenFile *ofP = nullptr;
  WhatLocked wl;
  wl.reset();
  Errno err = lockFile(opP, opLockRead, nodeP->fileId, lm_ro, &ofP, &wl, 0);
  if (err != E_OK)
    return err;
  err = kPVXReleaseBRT(opP, ofP, range);
  unlockFile(ofP, wl);
  return err;
}

Errno cancelHintsDirective(OpenInstance *oiP)
{
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  oiP->pendingPrefetchList.preRemoveAllM();
  oiP->pendingReleaseList.preRemoveAllM();
  if (oiP->pre.getAccessPattern() == accUserDefined)
    oiP->pre.resetAccToRandomM(oiP);
  gP->prefetchListMutex.release();
  return E_OK;
}
