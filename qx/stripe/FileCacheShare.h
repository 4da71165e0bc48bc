// A token server's change of this node's share of its file cache for one
// file system: the file system is looked up with a use of its stripe
// group, its token domain records the percentage, this node's file cache
// takes the lowest percentage over the stripe groups' token domains
// (through applyFileCacheShareHookP, set by the file-system layer's global
// state; null in a program without one), and the answer carries it with
// the count of file creations that had to steal since the last change.
#ifndef QX_STRIPE_FILECACHESHARE_H
#define QX_STRIPE_FILECACHESHARE_H

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/tm/tmrpc/TokenRequest.h"

// Clamps `pct` to 10 to 100 and records it in the token domain of the file
// system's stripe group; fills the answer: second word the file creations
// that had to steal since the last call (the count starts again at 0),
// third word the lowest percentage over this node's stripe groups
// (StripeGroupCfg::getLowestMaxFilesToCache).  0, the error of finding the
// stripe group, or 2 when it has no token domain.  The stripe group table
// sets the token server's changeMaxFilesToCacheHookP to it.
[[nodiscard]] Errno changeMaxFilesToCache(int pct, const DiskUID &uid, actEntry *aP);

// `GlobalFS::applyFileCacheShare` of the file layer's global state (q: the
// lowest share); null in a program without that layer.
extern void (*applyFileCacheShareHookP)(int q);

#endif
