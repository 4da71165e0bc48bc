// How the page pool keeps a buffer's owner alive while it asks the owner
// to give the buffer up.  An owner is a cached object of the lock manager,
// a layer above the page pool, which sets the calls before main
// (qx/lockmgr/ShHash/SharedHashTab.C).  Unset, no owner can be held and a
// steal that needs a hold is refused as busy (16).
#ifndef QX_PAGEMGR_BUFFEROWNERCALLS_H
#define QX_PAGEMGR_BUFFEROWNERCALLS_H

class CacheObj;

struct BufferOwnerCalls
{
  // One hold more on the owner, taken under its own mutex.
  void (*hold)(CacheObj *ownerP);
  // That hold given back under the owner's mutex (the last one may free
  // the owner).
  void (*release)(CacheObj *ownerP);
};
extern BufferOwnerCalls bufferOwnerCalls;

#endif
