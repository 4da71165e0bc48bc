// What of an open instance's life the daemon and the module share (built
// into both): the reuse of an instance from the global free list, its
// link to a file and back, and the hold word.  The daemon alone makes new
// instances, which need a kernel record (OpenInstance.C).
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenInstance.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kSegmentWindow.h"
#endif

namespace {

const int waitForUsersReason = 8 * 1024 + 56;  // "wait for users of instance"

// What an open file costs while it has instances: the file record and its
// inode.
int chargeOf(OpenFile *ofP)
{
  StripeGroup *sgP = ofP->sgP.get();
  return gblFS()->openFileMemSize + (sgP != nullptr ? sgP->sgDesc.inodeSize : 0);
}

}  // namespace

// The file's count raised under the global mutex; the first instance
// charges the file to the open files.
void OpenInstance::chargeFirst(OpenFile *ofP)
{
  GlobalFS *g = gblFS();
  if (++ofP->openInstCount == 1)
  {
    g->nOpenFiles[1] += 1;
    g->openFileMemUsed += chargeOf(ofP);
  }
}

// The other way: the last instance takes the charge back.
void OpenInstance::unchargeLast(OpenFile *ofP)
{
  GlobalFS *g = gblFS();
  if (--ofP->openInstCount == 0)
  {
    g->nOpenFiles[1] -= 1;
    g->openFileMemUsed -= chargeOf(ofP);
  }
}


Errno OpenInstance::attachFreeInstance(OpenFile *ofP, OpenInstance **oiPP)
{
  *oiPP = nullptr;
  GlobalFS *g = gblFS();
  if (g == nullptr)
    return E_INVAL;
  Errno err = g->globalMutex.kAcquire();
  if (err != E_OK)
    return err;
  OpenInstance *oiP = g->freeOpenInstP.get();
#ifdef KOVA_KERNEL
  // The list is the daemon's: an entry outside the segment ends it.
  if (oiP != nullptr && !kInSegment(g->freeOpenInstP.stored(), sizeof(OpenInstance)))
    oiP = nullptr;
#endif
  if (oiP == nullptr || oiP->vinfoP == 0)
  {
    g->globalMutex.release();
    return E_OK;
  }
  g->freeOpenInstP = oiP->nextoiP.get();
  chargeFirst(ofP);
  g->globalMutex.release();
  oiP->linkToFile(ofP);
  *oiPP = oiP;
  return E_OK;
}

void OpenInstance::linkToFile(OpenFile *ofArgP)
{
  reinit();
  // Losses found before this open are not its to report.
  const GlobalFS *g = gblFS();
  writeLossSeen = g != nullptr ? __atomic_load_n(&g->writeLossEpoch, __ATOMIC_SEQ_CST) : 0;
  ofP = ofArgP;
  nextoiP = ofArgP->firstoiP.get();
  ofArgP->firstoiP = this;
}

bool OpenInstance::unlinkFromFile(OpenFile *ofArgP)
{
  for (SXPtr<OpenInstance> *linkP = &ofArgP->firstoiP; !linkP->isNull(); linkP = &linkP->get()->nextoiP)
  {
    if (linkP->get() == this)
    {
      *linkP = nextoiP.get();
      break;
    }
  }
  GlobalFS *g = gblFS();
  if (g == nullptr || g->globalMutex.kAcquire() != E_OK)
    return false;  // the daemon is going away: counted and allocated it stays
  unchargeLast(ofArgP);
  ofP = nullptr;
  bool toFree = vinfoP == 0;
  if (!toFree)
  {
    nextoiP = g->freeOpenInstP.get();
    g->freeOpenInstP = this;
  }
  g->globalMutex.release();
  return toFree;
}

void OpenInstance::reinit()
{
  holdCountWord = 1;
  active = 0;
  prefetchFlag = 0;
  nWaitingFetchThreads = 0;
  nPrefetchedBuffers = 0;
  nWritebehindBuffers = 0;
  nBuffersAssignedToPrefetchThreads = 0;
  nBuffersAssignedToFetchThreads = 0;
  nBuffersClaimedByFetchThreads = 0;
  targetMaxBuffers = 0;
  targetMaxVersionNumber = -1;
  nextInstP = nullptr;
  prevInstP = nullptr;
  whichInstList = noInstList;
  ineligibilityReason = 0;
  inelFileOffset = 0;
  inelBlock = 0;
  lastAccessTime = HiResTime();
  breakArgP = nullptr;
  SMBlockHeld = 0;
  accMode = 0;
  oplkMode = 0;
  SMBreadCount = SMBwriteMCount = SMBwriteACount = 0;
  SMBdenyRCount = SMBdenyWMCount = SMBdenyWACount = 0;
  SMBdenyFlaggedCount = 0;
  shareResFlags = 0;
  delegCookie = 0;
  userSetBuffering = -1;
  mtime = HiResTime();
  flags &= static_cast<uint8_t>(~OI_REUSE_CLEARED);
  vcm_oiP = nullptr;
  handedOut = 0;
  kind = OI_KIND_OPEN;
  pre.init();
  dsOIState.init();
  LOGASSERT_TEXT(pendingPrefetchList.getNPrefetchSpecs() == 0, "pendingPrefetchList.getNPrefetchSpecs() == 0");
  LOGASSERT_TEXT(pendingReleaseList.getNPrefetchSpecs() == 0, "pendingReleaseList.getNPrefetchSpecs() == 0");
  ofP = nullptr;
  nextoiP = nullptr;
  LOGASSERT_TEXT(vinfoP != 0, "vinfoP != __null");
}

Errno OpenInstance::holdInst()
{
  LOGASSERT_TEXT(this != nullptr, "this != __null");
  uint32_t old = holdWord();
  do
  {
    if (old & OI_HIDDEN)
      return E_INVAL;
  } while (!__atomic_compare_exchange_n(&holdCountWord, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  return E_OK;
}

// One hold off the word; whether that left a hidden instance idle.
bool OpenInstance::dropHold()
{
  LOGASSERT_TEXT(this != nullptr, "this != __null");
  uint32_t old = holdWord();
  do
  {
    LOGASSERT_TEXT((old & ~OI_HIDDEN) > 1, "(oldValue & ~0x40000000) > 1");
  } while (!__atomic_compare_exchange_n(&holdCountWord, &old, old - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  return old - 1 == (OI_HIDDEN | 1);
}

void OpenInstance::releaseInst()
{
  if (dropHold() && mutex.kAcquire() == E_OK)
  {
    idleCond.broadcast(E_OK);
    mutex.release();
  }
}

void OpenInstance::releaseInstM()
{
  if (dropHold())
    idleCond.broadcast(E_OK);
}

Errno OpenInstance::hideAndWaitUntilIdle()
{
  LOGASSERT_TEXT(this != nullptr, "this != __null");
  uint32_t old = holdWord();
  if (old == (OI_HIDDEN | 1))
    return E_OK;
  if (old == 1 && __atomic_compare_exchange_n(&holdCountWord, &old, OI_HIDDEN | 1, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_SEQ_CST))
    return E_OK;
  Errno err = mutex.kAcquire();
  if (err != E_OK)
    return err;
  old = holdWord();
  while (!__atomic_compare_exchange_n(&holdCountWord, &old, old | OI_HIDDEN, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST))
  {
  }
  // The release that leaves the open's own hold broadcasts under the
  // mutex, so no wake-up falls between the test and the wait.
  while (holdWord() != (OI_HIDDEN | 1))
  {
    err = idleCond.kWait(waitForUsersReason, "wait for users of instance");
    if (err != E_OK)
    {
      if (err != E_DAEMON_DEATH)
        mutex.release();
      return err;
    }
  }
  mutex.release();
  return E_OK;
}

