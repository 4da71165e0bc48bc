// The prefetch budget of a file system's open instances and their
// activation: the page pool's grant divided among the active instances,
// the lists that tell which may start another prefetch, the buffers an
// instance owns and where they go once the reader is done with them.
// Everything runs with the "Prefetch list" mutex held.  A buffer an
// instance owns, claims or has reserved is counted once in the file
// system's totalBuffersInUse and given back on every path; a leak would
// silently stop prefetching.  The module builds the activation and the
// ownership of buffers too: its reads and writes make instances active
// and give back the buffers they are done with.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pagemgr/Buffer.h"
#ifdef KOVA_KERNEL
#include "qx/kernext/base/kSegmentWindow.h"
#include "qx/tasking/SharedSeg.h"
#else
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#endif

const char *IneligibilityReasonName(int32_t v)
{
  switch (v)
  {
    case inelNone:
      return "none";
    case inelLogicalEOF:
      return "logicalEOF";
    case inelFileEOF:
      return "fileEOF";
    case inelLargeWrite:
      return "largeWrite";
    case inelHole:
      return "hole";
    case inelNoPrefetchSpecs:
      return "noPreSpecs";
    case inelPredictedShortSeq:
      return "predictShortSeq";
    default:
      return "?";
  }
}

namespace {

const int WaitBufferForFetch = 8226;  // "wait for buffer for fetch"

struct ListRef
{
  SXPtr<OpenInstance> *headP;
  SXPtr<OpenInstance> *tailP;
  int32_t *nP;
};

ListRef listOf(FileSystem *fsP, int32_t list)
{
  if (list == gblPrefetchInstList)
  {
    GlobalFS *gP = gblFS();
    return {&gP->prefetchWaitHeadP, &gP->prefetchWaitTailP, &gP->prefetchWaitLen};
  }
  LOGASSERT_TEXT(fsP != nullptr, "fsP != __null");
  InstList *l = nullptr;
  switch (list)
  {
    case ineligibleInstList:
      l = &fsP->ineligibleList;
      break;
    case aboveTargetInstList:
      l = &fsP->aboveTargetList;
      break;
    case belowTargetInstList:
      l = &fsP->belowTargetList;
      break;
    default:
      LOGASSERT_TEXT(false, "invalid instance list");
  }
  return {&l->headP, &l->tailP, &l->nElements};
}

int16_t clamp16(int64_t v)
{
  return v > 32767 ? 32767 : v < 0 ? 0 : static_cast<int16_t>(v);
}

#ifndef KOVA_KERNEL
// The base-2 logarithm of a power of two, else 0.
int blockShiftOf(int32_t blockSize)
{
  if (blockSize <= 0 || (blockSize & (blockSize - 1)) != 0)
    return 0;
  int s = 0;
  while ((1 << s) < blockSize)
    s++;
  return s;
}

#endif

int32_t blockSizeOf(OpenInstance *oiP)
{
  int32_t b = oiP->ofP->metadata.dataBytesPerFileBlock;
  LOGASSERT_TEXT(b != -1, "metadata.getDataBytesPerFileBlock() != -1");
  return b;
}

#ifdef KOVA_KERNEL
SharedSeg *segOf()
{
  return kSharedSeg();
}
#else
SharedSeg *segOf()
{
  return shSeg();
}
#endif

int32_t writebehindThreshold()
{
  return segOf()->writebehindThreshhold;
}

int32_t seqDiscardThreshold()
{
  return segOf()->seqDiscardThreshhold;
}

}  // namespace

// ---- Waking a worker

void GlobalFS::wakePrefetchWorkerM()
{
  if (nPrefetchThreadsWaiting > 0 && nPrefetchThreadsLooking == 0 &&
      (!prefetchWaitHeadP.isNull() || !wbListHeadP.isNull()))
  {
    nPrefetchThreadsWaiting--;
    nPrefetchThreadsLooking++;
    prefetchWorkPending = 1;
    prefetchWorkerCond.signal();
  }
}

// ---- Instance lists

void OpenInstance::enqueueInstM(FileSystem *fsP, int32_t list)
{
  LOGASSERT_TEXT(whichInstList == noInstList, "whichInstList == noInstList");
  ListRef r = listOf(fsP, list);
  OpenInstance *tailP = r.tailP->get();
  prevInstP = tailP;
  nextInstP = nullptr;
  if (tailP == nullptr)
    *r.headP = this;
  else
    tailP->nextInstP = this;
  *r.tailP = this;
  (*r.nP)++;
  whichInstList = list;
}

int32_t OpenInstance::unlinkInstM()
{
  int32_t old = whichInstList;
  if (old == noInstList)
    return noInstList;
  ListRef r = listOf(ofP->fsP.get(), old);
  OpenInstance *nextP = nextInstP.get();
  OpenInstance *prevP = prevInstP.get();
  if (nextP != nullptr)
    nextP->prevInstP = prevP;
  else
    *r.tailP = prevP;
  if (prevP != nullptr)
    prevP->nextInstP = nextP;
  else
    *r.headP = nextP;
  (*r.nP)--;
  nextInstP = nullptr;
  prevInstP = nullptr;
  whichInstList = noInstList;
  if (old == ineligibleInstList)
  {
    ineligibilityReason = inelNone;
    inelFileOffset = 0;
    inelBlock = 0;
  }
  return old;
}

OpenInstance *OpenInstance::dequeueInstM(FileSystem *fsP, int32_t list)
{
  ListRef r = listOf(fsP, list);
  OpenInstance *oiP = r.headP->get();
  if (oiP == nullptr)
    return nullptr;
  LOGASSERT_TEXT(oiP->whichInstList == list, "oiP->whichInstList == listName");
  (void)oiP->unlinkInstM();
  return oiP;
}

// ---- Targets and usage

int16_t OpenInstance::getTargetMaxBuffersM(FileSystem *fsP)
{
  if (targetMaxVersionNumber != fsP->targetMaxVersionNumber)
  {
    if (userSetBuffering == -1)
    {
      int64_t t = fsP->baseTargetMaxBufsPerInstance;
      if (fsP->extraBufsPerInstance > 0)
      {
        t++;
        fsP->extraBufsPerInstance--;
      }
      targetMaxBuffers = clamp16(t);
    }
    else
      targetMaxBuffers = clamp16(userSetBuffering);
    targetMaxVersionNumber = fsP->targetMaxVersionNumber;
  }
  return targetMaxBuffers;
}

int OpenInstance::getCurrentBufferUsage() const
{
  return nPrefetchedBuffers + nWritebehindBuffers + nBuffersAssignedToPrefetchThreads +
         nBuffersAssignedToFetchThreads + nBuffersClaimedByFetchThreads;
}

bool OpenInstance::enoughBuffersForAnotherPrefetchM(FileSystem *fsP)
{
  if (!active)
    return false;
  LOGASSERT_TEXT(fsP == ofP->fsP.get(), "fsP == ofP->fsP");
  LOGASSERT_TEXT(fsP->nActiveInstances > 0, "fsP->nActiveInstances > 0");
  int limit = getTargetMaxBuffersM(fsP);
  if (pre.nBuffersCouldUse < limit)
    limit = pre.nBuffersCouldUse;
  return getCurrentBufferUsage() < limit;
}

void OpenInstance::rescheduleM()
{
  OpenFile *fileP = ofP.get();
  FileSystem *fsP = fileP == nullptr ? nullptr : fileP->fsP.get();
  if (fsP == nullptr)
    return;
  if (nWaitingFetchThreads > nBuffersAssignedToFetchThreads)
  {
    int limit = getTargetMaxBuffersM(fsP);
    if (!active)
      limit = 0;
    else if (pre.nBuffersCouldUse < limit)
      limit = pre.nBuffersCouldUse;
    if (getCurrentBufferUsage() < limit || nWritebehindBuffers == 0 || limit == 0)
    {
      nBuffersAssignedToFetchThreads++;
      fsP->totalBuffersInUse++;
      fetchFlowCond.broadcast(E_OK);
      return;
    }
  }
  if (whichInstList == aboveTargetInstList && enoughBuffersForAnotherPrefetchM(fsP))
  {
    (void)unlinkInstM();
    enqueueInstM(fsP, belowTargetInstList);
  }
  fsP->reclassifyInstsBelowTargetMaxM(true);
}

#ifndef KOVA_KERNEL
void OpenInstance::fetchFlowControlM()
{
  LOGASSERT_TEXT((nBuffersAssignedToFetchThreads == 0 && nBuffersClaimedByFetchThreads == 0) ||
                     dsOIState.dsInstanceType == dsAgent,
                 "(nBuffersAssignedToFetchThreads == 0 && nBuffersClaimedByFetchThreads == 0) || "
                 "dsOIState.dsInstanceType == dsAgent");
  FileSystem *fsP = ofP->fsP.get();
  auto limitNow = [this, fsP]() {
    int limit = getTargetMaxBuffersM(fsP);
    return pre.nBuffersCouldUse < limit ? static_cast<int>(pre.nBuffersCouldUse) : limit;
  };
  if (active)
  {
    int limit = limitNow();
    while (active && nWritebehindBuffers >= 1 && nBuffersAssignedToFetchThreads == 0 && limit >= 1 &&
           nPrefetchedBuffers + nWritebehindBuffers + nBuffersAssignedToPrefetchThreads +
                   nBuffersClaimedByFetchThreads >=
               limit)
    {
      nWaitingFetchThreads++;
      (void)fetchFlowCond.wait(WaitBufferForFetch, "wait for buffer for fetch");
      nWaitingFetchThreads--;
      limit = limitNow();
    }
  }
  if (nBuffersAssignedToFetchThreads >= 1)
    nBuffersAssignedToFetchThreads--;
  else
    fsP->totalBuffersInUse++;
  nBuffersClaimedByFetchThreads++;
}

Errno OpenInstance::changeBuffering(int32_t n)
{
  if (n < -1)
    return E_INVAL;
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  userSetBuffering = n < 0 ? -1 : n;
  targetMaxVersionNumber--;
  gP->prefetchListMutex.release();
  return E_OK;
}

// ---- The file system's division

int32_t DesiredPrefetchBuffers(int nDisks, int32_t blockSize, int32_t blockMapType, double readSec, double writeSec,
                               double throughput, int32_t configured, int32_t nActive)
{
  double d = 2.0 * (nDisks > 7 ? nDisks : 7);
  if (blockSize < 65536)
    d *= 2.5;
  else if (blockSize < 262144)
    d *= 1.7;
  else if (blockSize > 393216)
    d *= 0.667;
  if (blockMapType == 0)
    d *= 1.4;
  int32_t g = static_cast<int32_t>(d + 0.5);
  if (g < 4)
    g = 4;
  // The blocks the disks can move during one block I/O.
  double uf = (readSec > writeSec ? readSec : writeSec) * throughput / (blockSize > 0 ? blockSize : 1);
  int32_t u;
  if (!(uf <= 2000000000.0))
    u = 2000000000;
  else
  {
    u = static_cast<int32_t>(uf);
    if (u < 4)
      u = 4;
  }
  return nActive + (configured > 0 ? configured : (g < u ? g : u));
}

int32_t FileSystem::getDesiredBuffersForPrefetch()
{
  StripeGroup *groupP = sgP.get();
  if (groupP == nullptr)
  {
    desiredPrefetchBuffers = nActiveInstances;
    return desiredPrefetchBuffers;
  }
  double readSec = 0;
  double writeSec = 0;
  groupP->updateFullBlockIOTimeEstimates(&readSec, &writeSec);
  double throughput = groupP->getEstimatedMaxDiskThroughput();
  desiredPrefetchBuffers = DesiredPrefetchBuffers(groupP->getNUndeletedDisks(), groupP->sgDesc.fullBlockSize,
                                                  groupP->sgDesc.blockMapType, readSec, writeSec, throughput,
                                                  groupP->sgDesc.prefetchBuffers, nActiveInstances);
  TRACE_X(TRACE_fs, 3, 0x32107502, "getDesiredBuffersForPrefetch: %s desired %d\n",
          groupP->sgDesc.sgdNameP ? groupP->sgDesc.sgdNameP : "", desiredPrefetchBuffers);
  return desiredPrefetchBuffers;
}

void FileSystem::setBuffsForPrefetch(int32_t n)
{
  GlobalFS *gP = gblFS();
  int32_t old = maxPrefetchBuffers;
  maxPrefetchBuffers = n;
  if (gP->prefetchListMutex.kAcquire() != E_OK)
    return;
  updateTargetMaximaM();
  if (n > old)
  {
    reclassifyInstsAboveTargetMaxM();
    reclassifyInstsBelowTargetMaxM(true);
  }
  gP->prefetchListMutex.release();
}

#endif

void FileSystem::updateTargetMaximaM()
{
  targetMaxVersionNumber++;
  if (nActiveInstances > 0)
  {
    baseTargetMaxBufsPerInstance = maxPrefetchBuffers / nActiveInstances;
    extraBufsPerInstance = maxPrefetchBuffers % nActiveInstances;
  }
  else
  {
    baseTargetMaxBufsPerInstance = maxPrefetchBuffers;
    extraBufsPerInstance = 0;
  }
}

void FileSystem::reclassifyInstsAboveTargetMaxM()
{
  OpenInstance *oiP = aboveTargetList.headP.get();
  while (oiP != nullptr)
  {
    OpenInstance *nextP = oiP->nextInstP.get();
    if (oiP->enoughBuffersForAnotherPrefetchM(this))
    {
      int32_t old = oiP->unlinkInstM();
      LOGASSERT_TEXT(old == aboveTargetInstList, "oldList == aboveTargetInstList");
      oiP->enqueueInstM(this, belowTargetInstList);
    }
    oiP = nextP;
  }
}

void FileSystem::reclassifyInstsBelowTargetMaxM(bool wake)
{
  int32_t freeBufs = maxPrefetchBuffers - totalBuffersInUse;
  bool moved = false;
  while (freeBufs > 0)
  {
    OpenInstance *oiP = belowTargetList.headP.get();
    if (oiP == nullptr)
      break;
    int32_t old = oiP->unlinkInstM();
    LOGASSERT_TEXT(old == belowTargetInstList, "oldList == belowTargetInstList");
    if (oiP->enoughBuffersForAnotherPrefetchM(this))
    {
      oiP->enqueueInstM(nullptr, gblPrefetchInstList);
      oiP->nBuffersAssignedToPrefetchThreads++;
      totalBuffersInUse++;
      freeBufs--;
      moved = true;
    }
    else
      oiP->enqueueInstM(this, aboveTargetInstList);
  }
  if (moved && wake)
    gblFS()->wakePrefetchWorkerM();
}

#ifndef KOVA_KERNEL
void FileSystem::stealFromInactiveInstancesM()
{
  HiResTime now = HiResTime::now();
  if (double(now) < double(nextStealTime))
    return;
  double cutoff = double(now) - PrefetchTimeout;
  double earliest = double(now);
  bool stolen = false;
  const int32_t lists[] = {ineligibleInstList, aboveTargetInstList, belowTargetInstList};
  for (int32_t list : lists)
  {
    OpenInstance *oiP = listOf(this, list).headP->get();
    while (oiP != nullptr)
    {
      OpenInstance *nextP = oiP->nextInstP.get();
      double last = double(oiP->lastAccessTime);
      if (oiP->pre.accPattern == accDSAgent)
      {
        // Data-shipping agents keep their budget.
      }
      else if (last > cutoff)
        earliest = last < earliest ? last : earliest;
      else
      {
        int32_t old = oiP->unlinkInstM();
        LOGASSERT_TEXT(old == list, "oldList == listName");
        LOGASSERT_TEXT(oiP->active, "oiP->active");
        oiP->active = 0;
        nActiveInstances--;
        (void)oiP->releaseOwnedBuffersM(false);
        int32_t b = blockSizeOf(oiP);
        oiP->pre.initPrefetchStrategyM(b, blockShiftOf(b));
        oiP->pre.nBuffersCouldUse = 0;
        oiP->fetchFlowCond.broadcast(E_OK);
        oiP->releaseInst();
        stolen = true;
      }
      oiP = nextP;
    }
  }
  if (stolen)
  {
    updateTargetMaximaM();
    reclassifyInstsAboveTargetMaxM();
    reclassifyInstsBelowTargetMaxM(false);
  }
  nextStealTime = HiResTime(earliest + PrefetchTimeout);
}

#endif

// ---- Activation

namespace {

void setIneligible(OpenInstance *oiP, int32_t reason, int64_t offset, int64_t block)
{
  oiP->ineligibilityReason = reason;
  oiP->inelFileOffset = offset;
  oiP->inelBlock = block;
}

void placeEligibleM(OpenInstance *oiP, FileSystem *fsP)
{
  if (oiP->enoughBuffersForAnotherPrefetchM(fsP))
  {
    oiP->enqueueInstM(fsP, belowTargetInstList);
    fsP->reclassifyInstsBelowTargetMaxM(true);
  }
  else
    oiP->enqueueInstM(fsP, aboveTargetInstList);
}

}  // namespace

void OpenInstance::changeActiveM(HiResTime accessTime, bool largeWrite, int64_t lastBlock)
{
  lastAccessTime = accessTime;
  OpenFile *fileP = ofP.get();
  FileSystem *fsP = fileP->fsP.get();
  if (!active)
  {
    if (pre.prefetchStrategy == preNone)
      return;
    LOGASSERT_TEXT(whichInstList == noInstList, "whichInstList == noInstList");
    // While a run ships the file's data, only its agent here reads ahead.
    if (fileP->dsOFState.dsMode == inDataShipping && dsOIState.dsInstanceType != dsAgent)
      return;
    if (holdInst() != E_OK)
      return;
    active = 1;
    fsP->nActiveInstances++;
    fsP->updateTargetMaximaM();
    if (largeWrite)
    {
      enqueueInstM(fsP, ineligibleInstList);
      setIneligible(this, inelLargeWrite, pre.prev1Offset, pre.prev1Block);
      pre.accVersion++;
    }
    else if (pre.prev1Block >= lastBlock)
    {
      enqueueInstM(fsP, ineligibleInstList);
      setIneligible(this, inelFileEOF, fileP->metadata.inode.fileSize, lastBlock);
      pre.accVersion++;
    }
    else if (pre.prefetchStrategy == preUserDefined && pendingPrefetchList.getNPrefetchSpecs() == 0)
    {
      enqueueInstM(fsP, ineligibleInstList);
      setIneligible(this, inelNoPrefetchSpecs, 0, 0);
      pre.accVersion++;
    }
    else if (pre.shortRunPredictedBytes != 0)
    {
      enqueueInstM(fsP, ineligibleInstList);
      setIneligible(this, inelPredictedShortSeq, pre.prev1Offset + pre.shortRunPredictedBytes, inelBlock);
      pre.accVersion++;
    }
    else
      placeEligibleM(this, fsP);
    return;
  }
  if (pre.prefetchStrategy == preNone)
  {
    LOGASSERT_TEXT(pre.getAccessPattern() == accRandom, "pre.getAccessPattern() == accRandom");
    LOGASSERT_TEXT(nPrefetchedBuffers == 0, "nPrefetchedBuffers == 0");
    LOGASSERT_TEXT(nWritebehindBuffers == 0, "nWritebehindBuffers == 0");
    deactivateM();
    return;
  }
  LOGASSERT_TEXT((ineligibilityReason == inelNone && whichInstList != ineligibleInstList) ||
                     (ineligibilityReason != inelNone && whichInstList == ineligibleInstList),
                 "(ineligibilityReason == inelNone && whichInstList != ineligibleInstList) || "
                 "(ineligibilityReason != inelNone && whichInstList == ineligibleInstList)");
  if (!largeWrite)
  {
    bool again = false;
    if (ineligibilityReason == inelLargeWrite)
    {
      (void)unlinkInstM();
      pre.resetPrefetchCursorM(blockSizeOf(this));
      again = true;
    }
    else if (ineligibilityReason == inelNoPrefetchSpecs && pendingPrefetchList.getNPrefetchSpecs() != 0)
    {
      (void)unlinkInstM();
      again = true;
    }
    else if (ineligibilityReason == inelPredictedShortSeq && pre.prev1Offset >= inelFileOffset)
    {
      (void)unlinkInstM();
      again = true;
    }
    if (again)
      placeEligibleM(this, fsP);
    return;
  }
  if (whichInstList == ineligibleInstList)
  {
    if (ineligibilityReason != inelLargeWrite)
    {
      setIneligible(this, inelLargeWrite, pre.prev1Offset, pre.prev1Block);
      pre.accVersion++;
    }
    return;
  }
  int32_t old = unlinkInstM();
  enqueueInstM(fsP, ineligibleInstList);
  setIneligible(this, inelLargeWrite, pre.prev1Offset, pre.prev1Block);
  pre.accVersion++;
  if (old == gblPrefetchInstList)
  {
    LOGASSERT_TEXT(nBuffersAssignedToPrefetchThreads > 0, "nBuffersAssignedToPrefetchThreads > 0");
    nBuffersAssignedToPrefetchThreads--;
    fsP->totalBuffersInUse--;
    rescheduleM();
  }
}

void OpenInstance::deactivateM()
{
  LOGASSERT_TEXT(active, "active");
  active = 0;
  FileSystem *fsP = ofP->fsP.get();
  int32_t old = unlinkInstM();
  if (old == gblPrefetchInstList)
  {
    LOGASSERT_TEXT(nBuffersAssignedToPrefetchThreads > 0, "nBuffersAssignedToPrefetchThreads > 0");
    nBuffersAssignedToPrefetchThreads--;
    fsP->totalBuffersInUse--;
  }
  if (old != noInstList)
    releaseInst();
  fsP->nActiveInstances--;
  fsP->updateTargetMaximaM();
  fsP->reclassifyInstsAboveTargetMaxM();
  fsP->reclassifyInstsBelowTargetMaxM(true);
}

// ---- Hints

void PrefetchState::setAccUserDefinedM(OpenInstance *oiP)
{
  LOGASSERT_TEXT(accPattern != accUserDefined, "accPattern != accUserDefined");
  (void)oiP->releaseOwnedBuffersM(true);
  if (oiP->active)
    oiP->deactivateM();
  accPattern = accUserDefined;
  shortRunPredictedBytes = 0;
  initPrefetchStrategyM(0, 0);
}

void PrefetchState::resetAccToRandomM(OpenInstance *oiP)
{
  if (oiP->active)
  {
    (void)oiP->releaseOwnedBuffersM(prefetchStrategy == preBlockUp);
    oiP->deactivateM();
  }
  resetAccToRandomPatternM();
}

// ---- Owned buffers

void OpenInstance::claimBufferM(BufferDesc *bdP)
{
  if (bdP->ownerInstP.get() == this || !active)
    return;
  FileSystem *fsP = ofP->fsP.get();
  bdP->removeFromDoneOrWritebehindM();
  bdP->breakInstanceOwnershipM(1);
  nPrefetchedBuffers++;
  bdP->setPrefetched(1);
  bdP->setPageQueue(0, 1);
  bdP->ownerInstP = this;
  fsP->totalBuffersInUse++;
  int limit = getTargetMaxBuffersM(fsP);
  if (pre.nBuffersCouldUse < limit)
    limit = pre.nBuffersCouldUse;
  int usage = getCurrentBufferUsage();
  if (whichInstList == belowTargetInstList && usage >= limit)
  {
    (void)unlinkInstM();
    enqueueInstM(fsP, aboveTargetInstList);
  }
  else if (whichInstList == gblPrefetchInstList && usage > limit)
  {
    (void)unlinkInstM();
    enqueueInstM(fsP, aboveTargetInstList);
    LOGASSERT_TEXT(nBuffersAssignedToPrefetchThreads > 0, "nBuffersAssignedToPrefetchThreads > 0");
    nBuffersAssignedToPrefetchThreads--;
    fsP->totalBuffersInUse--;
    rescheduleM();
  }
}

void OpenInstance::doneWithBufferM(BufferDesc *bdP, int64_t fileSize, bool wake)
{
  if (!active)
  {
    LOGASSERT_TEXT(bdP->ownerInstP.get() != this, "bdP->ownerInstP != this");
    return;
  }
  if (bdP->ownerInstP.get() != this)
    return;
  FileSystem *fsP = ofP->fsP.get();
  if (pre.nBuffersCouldUse <= PRE_COULD_USE_MAX - 1)
  {
    pre.nBuffersCouldUse++;
    if (whichInstList == aboveTargetInstList && enoughBuffersForAnotherPrefetchM(fsP))
    {
      (void)unlinkInstM();
      enqueueInstM(fsP, belowTargetInstList);
      fsP->reclassifyInstsBelowTargetMaxM(wake);
    }
  }
  LOGASSERT_TEXT(bdP->isPrefetch() || bdP->isWritebehind(), "bdP->isPrefetch() || bdP->isWritebehind()");
  LOGASSERT_TEXT(!bdP->isPrefetch() || !bdP->isWritebehind(), "!bdP->isPrefetch() || !bdP->isWritebehind()");
  bool dirty = __atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0;
  if (dirty && fileSize > writebehindThreshold())
  {
    if (bdP->isPrefetch())
    {
      bdP->setPrefetched(0);
      bdP->setWritebehind(1);
      bdP->setPageQueue(0, 1);
      LOGASSERT_TEXT(nPrefetchedBuffers > 0, "nPrefetchedBuffers > 0");
      nPrefetchedBuffers--;
      nWritebehindBuffers++;
    }
    LOGASSERT_TEXT(bdP->whichBufList != doneList, "bdP->whichBufList != doneList");
    if (bdP->whichBufList != wbList)
      bdP->moveToWritebehindM(wake ? 1 : 0);
  }
  else if (dirty)
    bdP->breakInstanceOwnershipM(1);
  else
    doneWithCleanBufferM(bdP, fileSize > seqDiscardThreshold());
}

void OpenInstance::doneWithCleanBufferM(BufferDesc *bdP, bool toDone)
{
  LOGASSERT_TEXT(bdP->ownerInstP.get() == this, "bdP->ownerInstP == this");
  LOGASSERT_TEXT(bdP->whichBufList != doneList, "bdP->whichBufList != doneList");
  LOGASSERT_TEXT(bdP->isPrefetch() || bdP->isWritebehind(), "bdP->isPrefetch() || bdP->isWritebehind()");
  LOGASSERT_TEXT(!bdP->isPrefetch() || !bdP->isWritebehind(), "!bdP->isPrefetch() || !bdP->isWritebehind()");
  if (bdP->isPrefetch())
  {
    bdP->setPrefetched(0);
    LOGASSERT_TEXT(nPrefetchedBuffers > 0, "nPrefetchedBuffers > 0");
    nPrefetchedBuffers--;
  }
  else
  {
    bdP->setWritebehind(0);
    LOGASSERT_TEXT(nWritebehindBuffers > 0, "nWritebehindBuffers > 0");
    nWritebehindBuffers--;
  }
  ofP->fsP->totalBuffersInUse--;
  bdP->ownerInstP = nullptr;
  if (bdP->whichBufList == wbList)
    bdP->removeFromDoneOrWritebehindM();
  if (toDone)
    bdP->moveToDoneM();
  rescheduleM();
}

Errno OpenInstance::releaseOwnedBuffersM(bool moveOn)
{
  OpenFile *fileP = ofP.get();
  Errno err = fileP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  int64_t fileSize = fileP->inodeLk.get_obj_status() == LkObj::valid ? fileP->metadata.inode.fileSize : -1;
  bool toWritebehind = false;
  for (BufferDesc *bdP = fileP->firstBufferP.get(); bdP != nullptr; bdP = bdP->nextBgOnOpenFileP.get())
  {
    if (bdP->ownerInstP.get() != this)
      continue;
    bdP->breakInstanceOwnershipM(0);
    LOGASSERT_TEXT(bdP->whichBufList != doneList, "bdP->whichBufList != doneList");
    if (!moveOn || bdP->ioState != BufferNoIO || bdP->whichBufList != noBufList)
      continue;
    bool dirty = __atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0;
    if (dirty && fileSize > writebehindThreshold())
    {
      bdP->moveToWritebehindM(0);
      toWritebehind = true;
    }
    else if (!dirty && fileSize > seqDiscardThreshold())
      bdP->moveToDoneM();
  }
  fileP->mutex.release();
  if (toWritebehind)
    gblFS()->wakePrefetchWorkerM();
  return E_OK;
}
