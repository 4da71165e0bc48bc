// The global lists of buffer descriptors: the dirty list (in the order the
// buffers became dirty, each stamped with the sync number of that moment),
// the done list (cached buffers nobody owns, oldest first: where stealing
// looks first) and the write-behind list (dirty buffers whose writer is done
// with them).  The dirty list is also built into the module, whose write
// paths dirty buffers too.
#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/pagemgr/Buffer.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kSegmentWindow.h"
#include "qx/tasking/SharedSeg.h"
#define BD_ASSERT(expr, text)                            \
  do                                                     \
  {                                                      \
    if (!(expr))                                         \
      kAssertFailed("qx/fs/BufferLists", __LINE__, text); \
  } while (0)
#else
#include "qx/fs/FileCache.h"
#include "qx/tasking/SharedSegment.h"
#define BD_ASSERT(expr, text) LOGASSERT_TEXT(expr, text)
#endif

#ifdef KOVA_KERNEL
GlobalFS *gblFS()
{
  SharedSeg *segP = kSharedSeg();
  return segP == nullptr ? nullptr : static_cast<GlobalFS *>(segP->gblFSP.get());
}
#endif

Errno BufferDesc::becomesDirty()
{
  GlobalFS *gP = gblFS();
  Errno err = gP->dirtyListMutex.kAcquire();
  if (err != E_OK)
    return err;
  BD_ASSERT(gP->dirtyListHeadP.isNull() == gP->dirtyListTailP.isNull(), "dirty list inconsistency");
  BD_ASSERT(!isOnDirtyList, "!isOnDirtyList");
  BufferDesc *tailP = gP->dirtyListTailP.get();
  prevBdOnDirtyP = tailP;
  nextBdOnDirtyP = nullptr;
  if (tailP == nullptr)
    gP->dirtyListHeadP = this;
  else
    tailP->nextBdOnDirtyP = this;
  gP->dirtyListTailP = this;
  syncNum = gP->syncNum;
  // The remainder of signed division: a negative sync number counts in
  // slot 0 or 1 all the same.
  gP->numBufsOnDirtyList[(syncNum % 2 + 2) % 2]++;
  gP->bufferDirtyListChangeCount++;
  isOnDirtyList = 1;
  gP->dirtyListMutex.release();
  return E_OK;
}

Errno BufferDesc::becomesClean()
{
  GlobalFS *gP = gblFS();
  Errno err = gP->dirtyListMutex.kAcquire();
  if (err != E_OK)
    return err;
  if (isOnDirtyList)
  {
    BufferDesc *nextP = nextBdOnDirtyP.get();
    BufferDesc *prevP = prevBdOnDirtyP.get();
    if (nextP != nullptr)
      nextP->prevBdOnDirtyP = prevP;
    else
      gP->dirtyListTailP = prevP;
    if (prevP != nullptr)
      prevP->nextBdOnDirtyP = nextP;
    else
      gP->dirtyListHeadP = nextP;
    nextBdOnDirtyP = nullptr;
    prevBdOnDirtyP = nullptr;
    // The buffer's own sync number, whatever the global one is now.
    gP->numBufsOnDirtyList[(syncNum % 2 + 2) % 2]--;
    gP->bufferDirtyListChangeCount++;
    isOnDirtyList = 0;
  }
  gP->dirtyListMutex.release();
  return E_OK;
}

// The done and write-behind lists and the buffers' ownership change in the
// module too, when a read or write is done with a buffer its instance owns.

// The page pool's queue of the data buffer follows the descriptor's state:
// prefetch while an instance owns it, done once nobody does.  The queues
// and their mutex are the daemon's own; from the module the buffer stays
// on its queue until the daemon next moves it, which only changes the
// order in which pages are stolen.
void BufferDesc::setPageQueue(unsigned done, unsigned on)
{
  if (dataBufP.isNull())
    return;
#ifdef KOVA_KERNEL
  (void)done;
  (void)on;
#else
  if (done)
    dataBufP->setDone(on);
  else
    dataBufP->setPrefetch(on);
#endif
}

void BufferDesc::setPrefetched(int v)
{
  prefetched = v != 0;
  if (!prefetched)
    setPageQueue(0, 0);
}

void BufferDesc::setWritebehind(int v)
{
  writebehind = v != 0;
  if (!writebehind)
    setPageQueue(0, 0);
}

namespace {

// Appends bdP at the tail of the list with the ends headP / tailP.
void appendToList(BufferDesc *bdP, SXPtr<BufferDesc> &headP, SXPtr<BufferDesc> &tailP, int which)
{
  BufferDesc *oldTailP = tailP.get();
  bdP->nextBdOnListP = nullptr;
  bdP->prevBdOnListP = oldTailP;
  if (headP.isNull())
  {
    LOGASSERT_TEXT(oldTailP == nullptr, "oldTailP == __null");
    headP = bdP;
  }
  else
  {
    LOGASSERT_TEXT(oldTailP != nullptr, "oldTailP != __null");
    LOGASSERT_TEXT(oldTailP->whichBufList != noBufList, "oldTailP->whichBufList != noBufList");
    oldTailP->nextBdOnListP = bdP;
  }
  tailP = bdP;
  bdP->whichBufList = which;
}

void unlinkFromList(BufferDesc *bdP, SXPtr<BufferDesc> &headP, SXPtr<BufferDesc> &tailP)
{
  BufferDesc *nextP = bdP->nextBdOnListP.get();
  BufferDesc *prevP = bdP->prevBdOnListP.get();
  if (nextP != nullptr)
  {
    LOGASSERT_TEXT(nextP->prevBdOnListP.get() == bdP, "nextP->prevBdOnListP == this");
    nextP->prevBdOnListP = prevP;
  }
  else
  {
    LOGASSERT_TEXT(tailP.get() == bdP, "listTailP == this");
    tailP = prevP;
  }
  if (prevP != nullptr)
  {
    LOGASSERT_TEXT(prevP->nextBdOnListP.get() == bdP, "prevP->nextBdOnListP == this");
    LOGASSERT_TEXT(prevP->whichBufList != noBufList, "prevP->whichBufList != noBufList");
    prevP->nextBdOnListP = nextP;
  }
  else
  {
    LOGASSERT_TEXT(headP.get() == bdP, "listHeadP == this");
    headP = nextP;
  }
  bdP->nextBdOnListP = nullptr;
  bdP->prevBdOnListP = nullptr;
  bdP->whichBufList = noBufList;
}

}  // namespace

void BufferDesc::moveToDoneM()
{
  GlobalFS *gP = gblFS();
  LOGASSERT_TEXT(isCached(), "isCached()");
  if (whichBufList != noBufList)
    return;
  LOGASSERT_TEXT(ownerInstP.isNull(), "ownerInstP == __null");
  LOGASSERT_TEXT(!isPrefetch(), "!isPrefetch()");
  LOGASSERT_TEXT(!isWritebehind(), "!isWritebehind()");
  setPageQueue(1, 1);
  appendToList(this, gP->doneListHeadP, gP->doneListTailP, doneList);
}

void BufferDesc::moveToWritebehindM(unsigned wake)
{
  GlobalFS *gP = gblFS();
  LOGASSERT_TEXT(isCached(), "isCached()");
  LOGASSERT_TEXT(whichBufList == noBufList, "whichBufList == noBufList");
  if (mutex.kAcquire() != E_OK)
    return;
  cacheObjHoldM();
  mutex.release();
  appendToList(this, gP->wbListHeadP, gP->wbListTailP, wbList);
  if (wake)
    gP->wakePrefetchWorkerM();
}

void BufferDesc::removeFromDoneOrWritebehindM()
{
  GlobalFS *gP = gblFS();
  switch (whichBufList)
  {
    case doneList:
      unlinkFromList(this, gP->doneListHeadP, gP->doneListTailP);
      break;
    case wbList:
      unlinkFromList(this, gP->wbListHeadP, gP->wbListTailP);
      LOGASSERT_TEXT(holdCount >= 2, "holdCount >= 2");
      if (mutex.kAcquire() == E_OK)
        cacheObjReleM();
      break;
    case noBufList:
      LOGASSERT_TEXT(nextBdOnListP.isNull(), "nextBdOnListP == __null");
      LOGASSERT_TEXT(prevBdOnListP.isNull(), "prevBdOnListP == __null");
      break;
    default:
      LOGASSERT_TEXT(whichBufList == noBufList, "whichBufList == noBufList");
  }
}

void BufferDesc::breakInstanceOwnershipM(unsigned reschedule)
{
  OpenInstance *ownerP = ownerInstP.get();
  if (ownerP == nullptr)
    return;
  ownerInstP = nullptr;
  OpenFile *fileP = ownerP->ofP.get();
  FileSystem *fsP = fileP == nullptr ? nullptr : fileP->fsP.get();
  if (prefetched)
  {
    LOGASSERT_TEXT(!isWritebehind(), "!isWritebehind()");
    setPrefetched(0);
    LOGASSERT_TEXT(ownerP->nPrefetchedBuffers > 0, "nPrefetchedBuffers > 0");
    ownerP->nPrefetchedBuffers--;
    if (fsP != nullptr)
      fsP->totalBuffersInUse--;
  }
  else if (writebehind)
  {
    setWritebehind(0);
    LOGASSERT_TEXT(ownerP->nWritebehindBuffers > 0, "nWritebehindBuffers > 0");
    ownerP->nWritebehindBuffers--;
    if (fsP != nullptr)
      fsP->totalBuffersInUse--;
  }
  if (reschedule)
    ownerP->rescheduleM();
}
