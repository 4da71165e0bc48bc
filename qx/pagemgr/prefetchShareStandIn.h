// STAND-INS for what the per-mount prefetch share uses of the stripe-group
// and file-system layers, not built yet.  Each entry names what it stands
// for; the callers switch to the real ones when they exist.  Tests set the
// pointers; with none set, no stripe group is found.
#ifndef QX_PAGEMGR_PREFETCHSHARESTANDIN_H
#define QX_PAGEMGR_PREFETCHSHARESTANDIN_H

#include "qx/classes/basic/DiskUID.h"

class FileSystem;

// `StripeGroupCfg::useStripeGroup` + the stripe group's mounted
// `FileSystem` + `StripeGroup::EndUse`: the file system mounted on the
// stripe group `uid`, or null (use and end of use are folded into the call).
extern FileSystem *(*standInMountedFS)(DiskUID uid);
// `FileSystem::getDesiredBuffersForPrefetch`.
extern int (*standInDesiredBuffers)(FileSystem *fsP);
// `FileSystem::setBuffsForPrefetch`.
extern void (*standInSetBuffsForPrefetch)(FileSystem *fsP, int n);
// The file system's stripe group: its `DiskUID` and block size.
extern void (*standInFSInfo)(FileSystem *fsP, DiskUID *uidP, int *blockSizeP);

#endif
