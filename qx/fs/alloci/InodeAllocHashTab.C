// The inode allocation segments' table (InodeAllocHashTab.h).
#include "qx/fs/alloci/InodeAllocHashTab.h"

#include <new>

#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const int IAllocHashBuckets = 10000;
// Unbound segments kept for reuse (a map's segments come and go together).
const int IAllocMaxFree = 64;

// The page pool's entry to a segment's steal routine: pass 0 honours the
// re-access history, later passes force.
int stealIAllocSegmentBuffer(Buffer *bufP, CacheObj *ownerP, int, int pass, unsigned short *seqOut)
{
  auto *segP = static_cast<InodeAllocSegment *>(ownerP);
  return segP == nullptr ? E_NOENT : segP->recycleIAllocBuffer(bufP, pass != 0 ? 1 : 0, seqOut);
}

}  // namespace

InodeAllocHashTab::InodeAllocHashTab() : SharedHashTab(objClassInodeAlloc, 1, IAllocHashBuckets, IAllocMaxFree, 0) {}

Errno InodeAllocHashTab::fetch(CacheObj *, int, int, int, void *, int)
{
  return E_INVAL;
}

CacheObj *InodeAllocHashTab::new_entry()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(InodeAllocSegment)), mdPermanent,
                                                 muGeneral, nullptr, "InodeAllocSegment");
  return p != nullptr ? new (p) InodeAllocSegment() : nullptr;
}

void InodeAllocHashTab::delete_entry(CacheObj *cP)
{
  if (cP == nullptr)
    return;
  auto *segP = static_cast<InodeAllocSegment *>(cP);
  segP->~InodeAllocSegment();
  shSeg()->unpinnedMallocPool.shFree(segP, muGeneral);
}

InodeAllocHashTab *InodeAllocHashTab::create()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(InodeAllocHashTab)), mdPermanent, muGeneral,
                                                 nullptr, "InodeAllocHashTab");
  return p != nullptr ? new (p) InodeAllocHashTab() : nullptr;
}

void InodeAllocHashTab::destroy(InodeAllocHashTab *htP)
{
  if (htP == nullptr)
    return;
  htP->~InodeAllocHashTab();
  shSeg()->unpinnedMallocPool.shFree(htP, muGeneral);
}

Errno InodeAllocHashTab::registerObjType()
{
  alignas(InodeAllocSegment) static char space[sizeof(InodeAllocSegment)];
  auto *t = reinterpret_cast<InodeAllocSegment *>(space);
  int off = static_cast<int>(reinterpret_cast<char *>(&t->lk) - space);
  Errno err = SharedHashTab::registerObjType(objClassInodeAlloc, objTypeInodeAlloc, off, 0);
  SharedHashTab::registerCallbacks(objTypeInodeAlloc, LkObj::change_token, InodeAllocSegment::token_revoke);
  BufferStealingFunctionsArray[IAllocSegStealFunction] = stealIAllocSegmentBuffer;
  return err;
}

ObjKey IAllocSegmentKey(const uint32_t uidWords[2], int32_t r, int32_t s)
{
  return ObjKey{{uidWords[0], uidWords[1], static_cast<uint32_t>(r), static_cast<uint32_t>(s)}};
}
