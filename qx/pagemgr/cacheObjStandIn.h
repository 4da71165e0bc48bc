// STAND-INS for what buffer stealing uses of the cached-object layer, not
// built yet.  Each entry names what it stands for; the callers switch to
// the real ones when they exist.  Owners' tests set the pointers; with
// none set, every hold is granted and nothing is counted.
#ifndef QX_PAGEMGR_CACHEOBJSTANDIN_H
#define QX_PAGEMGR_CACHEOBJSTANDIN_H

class CacheObj;

// The owner's object mutex taken, `CacheObj::cacheObjHoldM`, the mutex
// released: one more hold on the owner.  False when the owner's mutex
// cannot be taken (the daemon is going down); then no hold was added.
extern bool (*standInCacheObjHold)(CacheObj *ownerP);
// The owner's object mutex taken and `CacheObj::cacheObjReleM` (which
// releases it): the hold is dropped.
extern void (*standInCacheObjRele)(CacheObj *ownerP);

#endif
