// The check's indirect-block cache (IndirectCache.h).
#include "qx/pfsck/IndirectCache.h"

#include <string.h>

#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/FsckBuffer.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/stripe/StripeGroup.h"

int64_t IndirectCache::maxCacheSize(const StripeGroup *sgP)
{
  return sgP->sgDesc.indirectBlockSize;
}

IndirectCache::IndirectCache(StripeGroup *sgP_, InodeCache *inodeCacheP_, unsigned readOnly_, Errno *errP)
  : sgP(sgP_), inodeCacheP(inodeCacheP_), readOnly(readOnly_ != 0)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  indBlockSize = d.indirectBlockSize;
  sectorsPerIndBlock = d.getSectorsPerIndBlock();
  *errP = E_OK;
  // The inode's slots must fit the block that stands for them.
  if ((d.diskAddrSize != 6 && d.diskAddrSize != 12) || indBlockSize < IndirectBlock::headerLen + d.diskAddrSize ||
      d.getDiskAddrsPerInode() > d.getDiskAddrsPerIndBlock() || sectorsPerIndBlock <= 0)
  {
    *errP = E_INVAL;
    return;
  }
  bufP = newFsckBuffer(indBlockSize, btIndBlock);
  if (bufP == nullptr)
    *errP = E_NOMEM;
}

IndirectCache::~IndirectCache()
{
  delete bufP;
}

bool IndirectCache::isHit(int ino, int snap, int lvl, int64_t idx) const
{
  return level >= 0 && ino == inodeNum && snap == snapId && lvl == level && idx == index;
}

// The inode's tree height and the replicas of its slots of indirect
// blocks, from an image read from disk.
Errno IndirectCache::treeFigures(const Inode *inodeP_, int *topP, int *repsP) const
{
  *topP = IB_indirectionLevel.get(inodeP_->statusLevel);
  *repsP = inodeP_->maxMetadataReplicas;
  if (*topP < INDIRECTION_DIRECT || *topP > INDIRECTION_INDIRECT_MAX || *repsP < 1 ||
      *repsP > RepDiskAddr::MAX_REPLICAS)
    return E_VALIDATE;
  return E_OK;
}

void IndirectCache::buildTop(int ino, const Inode *inodeP_, int top)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  auto *ib = reinterpret_cast<IndirectBlock *>(dataOf(bufP));
  ib->buildEmpty(indBlockSize, d.diskAddrSize, inodeP_->generation, static_cast<uint32_t>(ino), 0, top, false);
  memcpy(ib->getVar(), inodeP_->getVar(&d), static_cast<size_t>(d.getDiskAddrsPerInode()) * d.diskAddrSize);
  pseudo = true;
  level = top;
  index = 0;
  blockAddr.setNULL();
}

// From the cached top down to the target level along path (the index at
// each level).
Errno IndirectCache::descend(int ino, const Inode *inodeP_, int top, int reps, int target, const int64_t *path)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int l = top - 1; l >= target; l--)
  {
    const int fan = getIndFanout(l + 1, sgP, inodeP_);
    const int64_t slot = path[l] - static_cast<int64_t>(fan) * path[l + 1];
    if (fan <= 0 || slot < 0 || slot >= fan)
      return E_VALIDATE;
    DiskAddrContainer dac;
    auto *parentP = reinterpret_cast<IndirectBlock *>(dataOf(bufP));
    dac.init(parentP, &d);
    RepDiskAddr rda;
    rda.getFromArray(&dac, static_cast<int>(slot), reps);
    if (!rda.isOK() || rda.isDITTO())
      return E_HOLE;
    level = -1;
    index = -1;
    pseudo = false;
    IndBlockValidateArgs args{static_cast<uint32_t>(ino), inodeP_->generation.gen, path[l], l, &d};
    BlockCheckCall call{ValidateIndirectBlock, &args, bcIndirectBlock};
    Errno err = sgP->readRepDA(rda, sectorsPerIndBlock, bufP, 0, blockCheckThrough, &call);
    if (err != E_OK)
      return err;
    blockAddr = rda;
    level = l;
    index = path[l];
  }
  return E_OK;
}

IndirectBlock *IndirectCache::getIndirect(int ino, int snap, Inode *inodeP_, int lvl, int64_t idx, int *levelOutP,
                                          int64_t *indexOutP, Errno *errP)
{
  *errP = E_OK;
  int top = 0, reps = 0;
  if ((*errP = treeFigures(inodeP_, &top, &reps)) != E_OK)
    return nullptr;
  if (lvl < 1 || lvl > top || idx < 0 || (lvl == top && idx != 0))
  {
    *errP = E_INVAL;
    return nullptr;
  }
  if (!isHit(ino, snap, lvl, idx))
  {
    if (dirty)
    {
      Errno err = flushCache(inodeP);
      if (err != E_OK)
      {
        *errP = err == E_HOLE ? E_FLUSHED_HOLE : err;
        return nullptr;
      }
    }
    int64_t path[INDIRECTION_INDIRECT_MAX + 1] = {};
    path[lvl] = idx;
    for (int l = lvl + 1; l <= top; l++)
    {
      const int fan = getIndFanout(l, sgP, inodeP_);
      if (fan <= 0)
      {
        *errP = E_VALIDATE;
        return nullptr;
      }
      path[l] = path[l - 1] / fan;
    }
    if (path[top] != 0)
    {
      *errP = E_INVAL;  // beyond what the tree can address
      return nullptr;
    }
    reinit();
    inodeNum = ino;
    snapId = snap;
    buildTop(ino, inodeP_, top);
    Errno err = descend(ino, inodeP_, top, reps, lvl, path);
    if (err != E_OK && err != E_HOLE)
    {
      reinit();
      *errP = err;
      return nullptr;
    }
    *errP = err;
  }
  inodeP = inodeP_;
  *levelOutP = level;
  *indexOutP = index;
  return reinterpret_cast<IndirectBlock *>(dataOf(bufP));
}

void IndirectCache::copyEntriesToInode(Inode *inodeP_) const
{
  const StripeGroupDesc &d = sgP->sgDesc;
  auto *ib = reinterpret_cast<IndirectBlock *>(dataOf(bufP));
  memcpy(inodeP_->getVar(&d), ib->getVar(), static_cast<size_t>(d.getDiskAddrsPerInode()) * d.diskAddrSize);
  inodeP_->reseal(d.inodeSize);
}

Errno IndirectCache::flushCache(Inode *inodeP_)
{
  if (!dirty || readOnly || level < 0)
    return E_OK;
  if (inodeP_ != inodeP)
    return E_INVAL;
  Errno err;
  if (pseudo)
  {
    if (inodeCacheP == nullptr)
      return E_INVAL;
    copyEntriesToInode(inodeP_);
    inodeCacheP->markDirty();
    err = inodeCacheP->flushCache();
  }
  else if (blockAddr.isDITTO())
    return E_HOLE;
  else
  {
    auto *ib = reinterpret_cast<IndirectBlock *>(dataOf(bufP));
    ib->seal();
    err = sgP->writeRepDA(blockAddr, sectorsPerIndBlock, bufP, 0);
  }
  if (err == E_OK)
    dirty = false;
  return err;
}

void IndirectCache::reinit()
{
  level = -1;
  index = -1;
  dirty = false;
  pseudo = false;
  inodeNum = -1;
  snapId = -1;
  blockAddr.setNULL();
}
