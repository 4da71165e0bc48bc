// The module's half of the directory inode prefetch: the instances read
// through the segment's root record, and the count of a prefetched inode
// the lister used, which resumes a paused instance (see
// qx/fs/InodePrefetch.h).
#include "qx/fs/InodePrefetch.h"

#include "qx/kernext/kxLockInode.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/tasking/SharedSeg.h"

namespace {

template <class T>
T *segmentRecord(const KPtr<void> &p)
{
  const kxKernAddr_t k = p.kernelForm();
  if (k == 0 || !kInSegment(k, sizeof(T)) || k % alignof(T) != 0)
    return nullptr;
  return kPtr<T>(k);
}

}  // namespace

InodePrefetchStatics *InodePrefetchInstance::statics()
{
  const SharedSeg *segP = kSharedSeg();
  return segP == nullptr ? nullptr : segmentRecord<InodePrefetchStatics>(segP->inodePrefetchStatics);
}

InodePrefetchInstance *InodePrefetchInstance::instance(int i)
{
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || i < 0 || i >= kInodePrefetchInstances)
    return nullptr;
  return segmentRecord<InodePrefetchInstance>(segP->inodePrefetchInstances[i]);
}

void InodePrefetchInstance::inodeUsed(const LookupDetails &details)
{
  InodePrefetchStatics *s = statics();
  InodePrefetchInstance *p = instance(details.prefetchIndex);
  if (s == nullptr || p == nullptr)
    return;
  if (__atomic_load_n(&p->dirId.inodeNum, __ATOMIC_RELAXED) != details.dirInodeNum ||
      __atomic_load_n(&p->curBlock, __ATOMIC_RELAXED) != details.dirBlock)
    return;
  __atomic_add_fetch(&p->used, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&s->totalUsed, 1, __ATOMIC_RELAXED);
  if (__atomic_load_n(&p->paused, __ATOMIC_RELAXED) == 0 || !p->readyForNextDirBlock())
    return;
  // Best effort: a busy mutex leaves the instance paused until a later use.
  if (!s->mutex.tryAcquire())
    return;
  if (p->paused != 0)
  {
    p->paused = 0;
    s->paused--;
    s->cond.broadcast(E_OK);
    s->nResume++;
  }
  s->mutex.release();
}
