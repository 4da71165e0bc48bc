// The agent's side of data-shipping prefetch (OpenInstance.h, OpenFile.h,
// BufferDesc.h, DSPrefetchBufState.h): the agent instance keeps a window
// of the blocks it prefetched or shipped, ordered by when they were last
// asked about; blocks the requesting nodes name are queued to its
// prefetch workers, shipped blocks are marked used, and old ones leave
// the window, their buffers given up against the instance's budget.
// Everything runs with the "Prefetch list" mutex held.  The module builds
// the agent's window as well: its pieces of this node's own partitions
// keep it as the daemon's agent does.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DSPrefetchBufState.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#ifndef KOVA_KERNEL
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#endif

// ---- A buffer's record of blocks asked for

#ifndef KOVA_KERNEL
// The module's forms are in qx/kernext/kxDataShipLocal.C.
void *DSPrefetchBufState::operator new(size_t n) noexcept
{
  Errno err = E_OK;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muGeneral, &err,
                                                "DSPrefetchBufState");
  if (p == nullptr)
    TRACE_X(TRACE_fs, 1, 0x44535001, "DSPrefetchBufState: no room (err %d)", static_cast<int>(err));
  return p;
}

void DSPrefetchBufState::operator delete(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

SharedHashTab *dsWindowBufferTable()
{
  return gblFS()->BufferHTP.get();
}

int64_t dsWindowDiscardSize()
{
  return int64_t{shSeg()->seqDiscardThreshhold} + 1;
}
#endif

bool DSPrefetchBufState::lookupAndAdd(int64_t b)
{
  const int32_t n = nBlocks < 0 || nBlocks > DS_PREFETCH_BUF_BLOCKS ? 0 : nBlocks;
  for (int32_t i = 0; i < n; i++)
    if (blocks[i] == b)
      return true;
  if (n < DS_PREFETCH_BUF_BLOCKS)
  {
    blocks[n] = b;
    nBlocks = n + 1;
  }
  else
    blocks[static_cast<uint64_t>(b) % DS_PREFETCH_BUF_BLOCKS] = b;
  return false;
}

bool BufferDesc::lookupAndAddDSBlockM(int64_t b)
{
  DSPrefetchBufState *sP = dspbsP.get();
  if (sP == nullptr)
  {
    sP = new DSPrefetchBufState;
    if (sP == nullptr)
      return false;
    dspbsP = sP;
  }
  return sP->lookupAndAdd(b);
}

void BufferDesc::deleteAllDSBlocksM()
{
  delete dspbsP.get();
  dspbsP = nullptr;
}

// ---- The agent instance's window

namespace {

bool isAgentM(const OpenInstance *oiP)
{
  return oiP->dsOIState.dsInstanceType == dsAgent && oiP->pre.getAccessPattern() == accDSAgent;
}

// This node serves block b of the file's mapping.
bool servesBlock(const OpenFile *ofP, int64_t b)
{
  const DataShipMapping *mapP = ofP->dsOFState.dsAgentMapP.get();
  const int32_t bpb = ofP->metadata.dataBytesPerFileBlock;
  if (mapP == nullptr || mapP->nDSMapSlots == 0 || bpb <= 0 || b < 0)
    return false;
  const int64_t perPartition = mapP->dsPartitionSize / static_cast<uint32_t>(bpb);
  if (perPartition <= 0)
    return false;
  const int64_t slot = (b / perPartition) % mapP->nDSMapSlots;
  return mapP->dsAgentListP.get()[slot] == ofP->sgP.get()->myAddr;
}

// The window's limit: the instance's budget, or what its accesses could
// use when that is less.
int32_t windowLimitM(OpenInstance *oiP)
{
  int32_t limit = oiP->getTargetMaxBuffersM(oiP->ofP->fsP.get());
  if (oiP->pre.nBuffersCouldUse < limit)
    limit = oiP->pre.nBuffersCouldUse;
  return limit;
}

#ifdef KOVA_KERNEL
// The module never makes a descriptor of a block that is not cached.
const int kRetireLookupFlags = LO_NO_DAEMON;
#else
const int kRetireLookupFlags = 0;
#endif

void fillSpec(PrefetchSpec *specP, int64_t b, int32_t bpb, bool used, uint32_t refnum)
{
  specP->blk = b;
  specP->offset = 0;
  specP->len = bpb;
  specP->specFlags = used ? PS_USED : 0;
  specP->firstRefNum = refnum;
  specP->lastRefNum = refnum;
}

}  // namespace

Errno OpenInstance::dsRetirePrefetchSpecM(PrefetchSpec *specP)
{
  GlobalFS *gP = gblFS();
  OpenFile *fileP = ofP.get();
  StripeGroup *sgP = fileP->sgP.get();
  const ObjKey key = bufferDescKey(fileP->key, static_cast<uint16_t>(sgP->localSGId), specP->blk);
  gP->prefetchListMutex.release();
  CacheObj *cP = nullptr;
  BufferDesc *bdP = nullptr;
  SharedHashTab *htP = dsWindowBufferTable();
  if (htP != nullptr && htP->lookupAndHold(&cP, key, sgP, kRetireLookupFlags) == E_OK && cP != nullptr)
  {
    bdP = static_cast<BufferDesc *>(cP);
    bdP->mutex.release();
  }
  // Without the mutex the daemon is going away, and the hold with it.
  auto dropHold = [bdP]() {
    if (bdP->mutex.kAcquire() == E_OK)
      bdP->cacheObjReleM();
  };
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
  {
    if (bdP != nullptr)
      dropHold();
    return err;
  }
  if (bdP != nullptr)
  {
    doneWithBufferM(bdP, dsWindowDiscardSize(), true);
    gP->prefetchListMutex.release();
    dropHold();
    err = gP->prefetchListMutex.kAcquire();
    if (err != E_OK)
      return err;
  }
  specP->deallocPrefetchSpecM();
  return E_OK;
}

Errno OpenInstance::dsBufCacheUpdateM(int64_t b, bool probe, bool *foundP)
{
  *foundP = false;
  if (!isAgentM(this))
    return E_OK;
  const uint32_t ref = static_cast<uint32_t>(++dsOIState.refnum);
  if (PrefetchSpec *specP = pendingPrefetchList.preFindBlockM(b))
  {
    *foundP = true;
    specP->lastRefNum = ref;
    if (!probe)
    {
      specP->specFlags |= PS_USED;
      pendingPrefetchList.preRemoveM(specP);
      pendingReleaseList.preEnqueueM(specP);
    }
    return E_OK;
  }
  if (PrefetchSpec *specP = pendingReleaseList.preFindBlockM(b))
  {
    *foundP = true;
    if (!probe)
      specP->specFlags |= PS_USED;
    pendingReleaseList.preRemoveM(specP);
    specP->lastRefNum = ref;
    pendingReleaseList.preEnqueueM(specP);
    return E_OK;
  }
  // The window trimmed: the oldest over the budget, then the long unused,
  // then used ones from the old end.  The lists may change while a
  // retirement gives the mutex up: the head is read again each time.
  const int32_t limit = windowLimitM(this);
  PrefetchSpecList &rel = pendingReleaseList;
  Errno err = E_OK;
  auto retire = [&](PrefetchSpec *specP) {
    rel.preRemoveM(specP);
    return dsRetirePrefetchSpecM(specP);
  };
  while (err == E_OK && rel.getNPrefetchSpecs() > limit && getCurrentBufferUsage() > limit + 3)
    err = retire(rel.preHeadP.get());
  while (err == E_OK && rel.getNPrefetchSpecs() > 2)
  {
    PrefetchSpec *headP = rel.preHeadP.get();
    if (!(headP->lastRefNum + 3u * static_cast<uint32_t>(limit) < ref))
      break;
    err = retire(headP);
  }
  PrefetchSpec *specP = rel.preHeadP.get();
  while (err == E_OK && specP != nullptr && specP != rel.preTailP.get() && rel.getNPrefetchSpecs() > limit / 2)
  {
    if (specP->lastRefNum >= rel.preTailP.get()->firstRefNum)
      break;
    if ((specP->specFlags & PS_USED) == 0)
    {
      specP = specP->next.get();
      continue;
    }
    err = retire(specP);
    specP = rel.preHeadP.get();
  }
  if (err != E_OK || probe)
    return err;
  PrefetchSpec *newP = nullptr;
  if (PrefetchSpec::allocPrefetchSpecM(&newP) != E_OK)
    return E_NOMEM;
  fillSpec(newP, b, ofP->metadata.dataBytesPerFileBlock, true, ref);
  rel.preEnqueueM(newP);
  return E_OK;
}

bool OpenInstance::doLocalDSPrefetchM(int64_t b)
{
  OpenFile *fileP = ofP.get();
  if (!isAgentM(this) || pre.prefetchStrategy != preUserDefined || !active || !servesBlock(fileP, b))
    return false;
  bool found = false;
  if (dsBufCacheUpdateM(b, true, &found) != E_OK || found)
    return false;
  FileSystem *fsP = fileP->fsP.get();
  const bool enough = enoughBuffersForAnotherPrefetchM(fsP);
  if (pendingPrefetchList.getNPrefetchSpecs() >= 2 && !enough)
    return false;
  PrefetchSpec *specP = nullptr;
  if (PrefetchSpec::allocPrefetchSpecM(&specP) != E_OK)
    return false;
  fillSpec(specP, b, fileP->metadata.dataBytesPerFileBlock, false, static_cast<uint32_t>(dsOIState.refnum));
  pendingPrefetchList.preEnqueueM(specP);
  if (whichInstList == ineligibleInstList && ineligibilityReason == inelNoPrefetchSpecs)
  {
    (void)unlinkInstM();
    if (enough)
    {
      enqueueInstM(fsP, belowTargetInstList);
      fsP->reclassifyInstsBelowTargetMaxM(true);
    }
    else
      enqueueInstM(fsP, aboveTargetInstList);
  }
  return true;
}

#ifndef KOVA_KERNEL
bool OpenInstance::initPrefetchForDataShippingM()
{
  if (nPrefetchedBuffers != 0 || nWritebehindBuffers != 0 || nWaitingFetchThreads != 0 ||
      nBuffersAssignedToFetchThreads != 0 || nBuffersClaimedByFetchThreads != 0)
    return false;
  if (active)
    deactivateM();
  clearDSPrefetchesM();
  pre.initForDataShippingM();
  return true;
}

// ---- The file entering and leaving data shipping

void OpenFile::initPrefetchForDataShippingM()
{
  if (dsOFState.dsMode != inDataShipping)
    return;
  for (BufferDesc *bdP = firstBufferP.get(); bdP != nullptr; bdP = bdP->nextBgOnOpenFileP.get())
    if (!bdP->ownerInstP.isNull())
      bdP->breakInstanceOwnershipM(0);
  for (OpenInstance *oiP = firstoiP.get(); oiP != nullptr; oiP = oiP->nextoiP.get())
    if (!oiP->initPrefetchForDataShippingM())
      TRACE_X(TRACE_fs, 2, 0x44535002, "ds prefetch init: a busy instance of inode %u left as it is",
              getInodeNum());
  OpenInstance *agentP = dsOFState.dsAgentOiP.get();
  if (agentP == nullptr || agentP->active)
    return;
  agentP->pre.setAccDSAgentM();
  agentP->changeActiveM(HiResTime::now(), false, INT64_MAX);
}

void OpenFile::termPrefetchForDataShippingM()
{
  for (BufferDesc *bdP = firstBufferP.get(); bdP != nullptr; bdP = bdP->nextBgOnOpenFileP.get())
    if (!bdP->dspbsP.isNull())
      bdP->deleteAllDSBlocksM();
  // The application's own hints stay.
  for (OpenInstance *oiP = firstoiP.get(); oiP != nullptr; oiP = oiP->nextoiP.get())
    if (oiP->pre.getAccessPattern() != accUserDefined)
      oiP->clearDSPrefetchesM();
}
#endif
