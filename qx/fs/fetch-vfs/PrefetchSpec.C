// Prefetch specs and their ordered lists; the global free list lives in
// the file-system layer's global state.
#include "qx/fs/fetch-vfs/PrefetchSpec.h"

#include "qx/fs/GlobalFS.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kSegmentWindow.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/SharedSeg.h"
#define SPEC_ASSERT(expr, text)                                      \
  do                                                                 \
  {                                                                  \
    if (!(expr))                                                     \
      kAssertFailed("qx/fs/fetch-vfs/PrefetchSpec", __LINE__, text); \
  } while (0)
#else
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#define SPEC_ASSERT(expr, text) LOGASSERT_TEXT(expr, text)
#endif

#ifndef KOVA_KERNEL
void *PrefetchSpec::operator new(size_t n) noexcept
{
  Errno err = E_OK;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muGeneral, &err, "PrefetchSpec");
  if (p == nullptr)
    TRACE_X(TRACE_fs, 1, 0x32107501, "PrefetchSpec::operator new: no room (err %d)\n", static_cast<int>(err));
  return p;
}

void PrefetchSpec::operator delete(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

namespace {

// A spec from the heap, when the free list has none.
PrefetchSpec *newPrefetchSpec()
{
  return new PrefetchSpec;
}

}  // namespace
#else
namespace {

// The module's specs (a requesting instance's data-shipping prefetches)
// come from the same free list and heap as the daemon's.
PrefetchSpec *newPrefetchSpec()
{
  SharedSeg *segP = kSharedSeg();
  Errno err = E_NOMEM;
  return segP == nullptr ? nullptr
                         : static_cast<PrefetchSpec *>(segP->unpinnedMallocPool.shAlloc(
                               static_cast<int>(sizeof(PrefetchSpec)), mdPermanent, muGeneral, &err, "PrefetchSpec"));
}

}  // namespace
#endif

Errno PrefetchSpec::allocPrefetchSpecM(PrefetchSpec **specPP)
{
  GlobalFS *gP = gblFS();
  PrefetchSpec *specP = static_cast<PrefetchSpec *>(gP->freePrefetchSpecsP.get());
  if (specP != nullptr)
  {
    gP->freePrefetchSpecsP = specP->next.get();
    *specPP = specP;
    return E_OK;
  }
  specP = newPrefetchSpec();
  if (specP == nullptr)
    return E_NOMEM;
  specP->next = nullptr;
  specP->prev = nullptr;
  *specPP = specP;
  return E_OK;
}

void PrefetchSpec::deallocPrefetchSpecM()
{
  GlobalFS *gP = gblFS();
  next = static_cast<PrefetchSpec *>(gP->freePrefetchSpecsP.get());
  gP->freePrefetchSpecsP = this;
}

void PrefetchSpecList::preEnqueueM(PrefetchSpec *specP)
{
  const uint32_t k = specP->lastRefNum;
  PrefetchSpec *tailP = preTailP.get();
  if (tailP == nullptr || k >= tailP->lastRefNum)
  {
    if (tailP == nullptr)
      SPEC_ASSERT(preHeadP.isNull() && preNElements == 0, "preHeadP == __null");
    specP->next = nullptr;
    specP->prev = tailP;
    if (tailP == nullptr)
      preHeadP = specP;
    else
      tailP->next = specP;
    preTailP = specP;
  }
  else
  {
    PrefetchSpec *headP = preHeadP.get();
    SPEC_ASSERT(headP != nullptr, "preHeadP != __null");
    if (k < headP->lastRefNum)
    {
      specP->prev = nullptr;
      specP->next = headP;
      headP->prev = specP;
      preHeadP = specP;
    }
    else
    {
      SPEC_ASSERT(preNElements >= 2, "preNElements >= 2");
      PrefetchSpec *afterP = headP;
      while (afterP != nullptr && afterP->lastRefNum <= k)
        afterP = afterP->next.get();
      SPEC_ASSERT(afterP != nullptr, "afterP != __null");
      PrefetchSpec *beforeP = afterP->prev.get();
      specP->prev = beforeP;
      specP->next = afterP;
      beforeP->next = specP;
      afterP->prev = specP;
    }
  }
  preNElements++;
}

PrefetchSpec *PrefetchSpecList::preDequeueM()
{
  PrefetchSpec *specP = preHeadP.get();
  if (specP == nullptr)
    return nullptr;
  PrefetchSpec *nextP = specP->next.get();
  preHeadP = nextP;
  if (nextP == nullptr)
    preTailP = nullptr;
  else
    nextP->prev = nullptr;
  preNElements--;
  return specP;
}

void PrefetchSpecList::preRemoveM(PrefetchSpec *specP)
{
  PrefetchSpec *nextP = specP->next.get();
  PrefetchSpec *prevP = specP->prev.get();
  if (nextP != nullptr)
    nextP->prev = prevP;
  else
    preTailP = prevP;
  if (prevP != nullptr)
    prevP->next = nextP;
  else
    preHeadP = nextP;
  preNElements--;
}

PrefetchSpec *PrefetchSpecList::preFindAndRemoveM(int64_t blk, int32_t offset, int32_t len)
{
  for (PrefetchSpec *specP = preHeadP.get(); specP != nullptr; specP = specP->next.get())
    if (specP->blk == blk && specP->offset == offset && specP->len == len)
    {
      preRemoveM(specP);
      return specP;
    }
  return nullptr;
}

PrefetchSpec *PrefetchSpecList::preFindBlockM(int64_t blk) const
{
  for (PrefetchSpec *specP = preHeadP.get(); specP != nullptr; specP = specP->next.get())
    if (specP->blk == blk)
      return specP;
  return nullptr;
}

void PrefetchSpecList::preRemoveAllM()
{
  PrefetchSpec *specP = preHeadP.get();
  while (specP != nullptr)
  {
    PrefetchSpec *nextP = specP->next.get();
    specP->deallocPrefetchSpecM();
    specP = nextP;
  }
  init();
}

#ifndef KOVA_KERNEL
void PrefetchSpecList::preDump(const char *title) const
{
  if (preHeadP.isNull())
    return;
  dprintf("    %s\n", title);
  for (PrefetchSpec *specP = preHeadP.get(); specP != nullptr; specP = specP->next.get())
    dprintf("      blk %lld offset %d len %d isWrite %d used %d firstRefNum %u lastRefNum %u\n",
            static_cast<long long>(specP->blk), specP->offset, specP->len, (specP->specFlags & PS_IS_WRITE) ? 1 : 0,
            (specP->specFlags & PS_USED) ? 1 : 0, specP->firstRefNum, specP->lastRefNum);
}
#endif
