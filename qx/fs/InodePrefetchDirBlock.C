// The directory inode prefetch's reading of the next directory block that
// has entries, in hash order, and the queueing of its inode ids (see
// InodePrefetch.h).
#include "qx/fs/DirFileCached.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/InodePrefetchArray.h"
#include "qx/fs/OpenFile.h"
#include "qx/classes/basic/logAssert.h"

namespace {

// The end of the directory.
const Errno E_DIR_END = 34;

// The bounds of the walk of one directory: its buckets and its last block.
struct DirWalkBounds
{
  int64_t buckets;
  int64_t last;
};

// The ids of the entries of the first block from *nextP on that has any,
// *nextP advanced past it; the directory is the operation's file.  0 with
// *aPP (null when the directory has no further entries: 34), else the
// error of a block.
Errno collectNextBlock(FSOperation *opP, const DirWalkBounds &w, int64_t *nextP, int64_t *blockP,
                       InodePrefetchArray **aPP)
{
  *aPP = nullptr;
  CachedDirFile df(opP);
  DirOp dop(&df);
  for (;;)
  {
    const int64_t b = *nextP;
    if (b >= w.buckets && b > w.last)
      return E_DIR_END;
    Direct dir;
    DirBlock *blkP = nullptr;
    Errno err = b > w.last ? E_HOLE : dop.accessDir(b, false, &blkP, &dir, true);
    if (err != E_OK && err != E_HOLE)
      return err;
    const int level = err == E_OK ? dir.dhP->hashTreeLevel & 0x1F : ipsMissingBlockLevel(b);
    *nextP = ipsNextDirBlock(b, level, w.buckets);
    const int n = err == E_OK ? dir.dhP->nEntries.get() : 0;
    if (n == 0)
    {
      dop.releaseAll();
      continue;
    }
    InodePrefetchArray *aP = InodePrefetchArray::create(n);
    if (aP == nullptr)
      err = E_NOMEM;
    else
      err = dir.getAllEntries(aP->entries, n, &aP->nINodes);
    dop.releaseAll();
    if (err != E_OK)
    {
      delete aP;
      return err;
    }
    LOGASSERT_TEXT(n >= aP->nINodes, "aP->nINodes >= n");
    for (int i = 0; i < aP->nINodes; i++)
      aP->entries[i] = FileUID::anyGeneration(aP->entries[i].inodeNum, aP->entries[i].snapId);
    *blockP = b;
    *aPP = aP;
    return E_OK;
  }
}

}  // namespace

Errno InodePrefetchInstance::getNextDirBlock()
{
  InodePrefetchStatics *s = statics();
  pendingBlk = 1;
  const FileUID dir = dirId;
  StripeGroup *sgOwnP = sgP.get();
  int64_t next = nextBlock;
  s->mutex.release();

  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgOwnP, FileUID::anyGeneration(dir.inodeNum, dir.snapId, dir.filesetId), 1, lm_ro,
                                  &ofP, nullptr, 0x1000000);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  bool stale = false;
  InodePrefetchArray *aP = nullptr;
  int64_t block = -1;
  if (err == E_OK && __atomic_load_n(&ofP->metadata.fetchStats.prefetchIndex, __ATOMIC_RELAXED) != index)
  {
    // The directory went over to another instance (or to none).
    stale = true;
    err = E_STALE;
  }
  else if (err == E_OK)
  {
    const int maxLevel = ofP->metadata.getMaxHashLevel();
    DirWalkBounds w{int64_t{1} << (maxLevel & 31), static_cast<int32_t>(ofP->metadata.getLastDataBlock())};
    err = collectNextBlock(&op, w, &next, &block, &aP);
  }
  op.relAllLocks();

  s->mutex.acquire();
  nextBlock = static_cast<int32_t>(next);
  pendingBlk = 0;
  if (stale)
    cancelInodePrefetch();
  if (err != E_OK)
    return err;
  if (canceled != 0 || aP->nINodes == 0)
    delete aP;
  else
  {
    add(aP);
    prevBlock = curBlock;
    curBlock = static_cast<int32_t>(block);
    fetched = used = 0;
  }
  return E_OK;
}
