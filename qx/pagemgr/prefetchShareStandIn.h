// STAND-INS for what the per-mount prefetch share uses of the mounted file
// system's prefetch budget, not built yet.  Each entry names what it
// stands for; the callers switch to the real ones when they exist.  Tests
// set the pointers.  The file systems themselves are found through the
// stripe group's hooks (qx/stripe/SGHooks.h).
#ifndef QX_PAGEMGR_PREFETCHSHARESTANDIN_H
#define QX_PAGEMGR_PREFETCHSHARESTANDIN_H

#include "qx/classes/basic/DiskUID.h"

class FileSystem;

// `FileSystem::getDesiredBuffersForPrefetch`.
extern int (*standInDesiredBuffers)(FileSystem *fsP);
// `FileSystem::setBuffsForPrefetch`.
extern void (*standInSetBuffsForPrefetch)(FileSystem *fsP, int n);

#endif
