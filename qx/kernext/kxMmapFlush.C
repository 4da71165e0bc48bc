// The write-back and removal of a file's mapped pages for the other paths
// of the module (`mmFlushseg`, `mmInvalidate`).  The layer's drop of a
// range writes the dirty pages back before it takes them out of the
// mappings, and it offers no write-back that keeps them: one call does
// what the flush modes would in turn.
#include "qx/kernext/kxMmapFlush.h"

#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kxMmapService.h"
#include "qx/kernext/kxPager.h"
#include "qx/kernext/linux/swapd.h"

namespace {

// The flush modes of the layer.
const int kModeWriteBackWritable = 1;
const int kModeRemove = 2;
// A page-in holds the file's pages (option 4).
const Errno E_PAGE_IN_RUNNING = 54;

int layerFlush(kovaNode_t *nodeP, uint64_t first, uint64_t last, int mode)
{
  if (nodeP->osNodeP == nullptr)
    return E_OK;
  const int rc = cxiMmapFlush(nodeP->osNodeP, first, last, mode);
  // A node no mount holds any longer has no pages mapped.
  return rc == ENOENT ? E_OK : rc;
}

// Takes the node's flush bit; with noPageIn, answers 54 instead when a
// page-in holds the node.
Errno lockForFlush(kovaNode_t *nodeP, bool noPageIn)
{
  if (!noPageIn)
  {
    (void)nodeP->mmapLock(MMAP_LOCK_FLUSH, MMAP_LOCK_FLUSH, nullptr);
    return E_OK;
  }
  cxiBlockingMutexAcquire(&MmapLockWord);
  while ((nodeP->mmapLockBits & (MMAP_LOCK_FLUSH | MMAP_LOCK_PAGE_IN)) == MMAP_LOCK_FLUSH)
    (void)cxiWaitEventWait(&nodeP->mmapEvent, &MmapLockWord, 0);
  const bool pageIn = (nodeP->mmapLockBits & MMAP_LOCK_PAGE_IN) != 0;
  if (!pageIn)
    nodeP->mmapLockBits = static_cast<uint8_t>(nodeP->mmapLockBits | MMAP_LOCK_FLUSH);
  cxiBlockingMutexRelease(&MmapLockWord);
  return pageIn ? E_PAGE_IN_RUNNING : E_OK;
}

// Nothing is queued, and no pager works, before the pool started.
Errno cancelQueued(kovaNode_t *nodeP, BRIXVInfo *vinfoP)
{
  return mmPoolStarted() ? pagerCancelAndPurge(nodeP, vinfoP) : E_OK;
}

}  // namespace

int mmFlushseg(kovaNode_t *nodeP, BRIXVInfo *vinfoP, uint64_t first, uint64_t last, int option)
{
  if (nodeP == nullptr || last < first)
    return E_INVAL;
  const bool tokenLeaves = (option & MMFLUSH_TOKEN_LEAVES) != 0;
  option &= ~MMFLUSH_TOKEN_LEAVES;
  if (tokenLeaves && option != MMFLUSH_LOCKED && option != MMFLUSH_LOCKED_NOWAIT)
    return E_INVAL;
  switch (option)
  {
    case MMFLUSH_WRITE_BACK:
      return layerFlush(nodeP, first, last, kModeWriteBackWritable);
    case MMFLUSH_CANCEL:
      return cancelQueued(nodeP, vinfoP);
    case MMFLUSH_ALL:
    {
      const int rc = layerFlush(nodeP, first, last, kModeWriteBackWritable);
      const int crc = cancelQueued(nodeP, vinfoP);
      return rc != E_OK ? rc : crc;
    }
    case MMFLUSH_LOCKED:
    case MMFLUSH_LOCKED_NOWAIT:
    {
      Errno err = lockForFlush(nodeP, option == MMFLUSH_LOCKED_NOWAIT);
      if (err != E_OK)
        return err;
      err = layerFlush(nodeP, first, last, kModeRemove | (tokenLeaves ? CXI_MMAP_FLUSH_TOKEN_LEAVES : 0));
      nodeP->mmapUnlock(MMAP_LOCK_FLUSH);
      return err;
    }
    default:
      return E_INVAL;
  }
}

int mmInvalidate(kovaNode_t *nodeP)
{
  if (nodeP == nullptr)
    return E_INVAL;
  return layerFlush(nodeP, 0, ~0ull, kModeRemove);
}
