// STAND-IN until the file system layer exists: `GlobalFS::
// changeMaxFilesToCache`, the share of its file cache that this node keeps
// for each file system, as a token server's change of cache size sets it.
// It keeps the percentage per file system and answers as the real one
// does; the open-file cache's limit does not follow it yet, and no file
// activity is counted yet (the answer's activity is 0).
#ifndef QX_TM_FILECACHESIZESTANDIN_H
#define QX_TM_FILECACHESIZESTANDIN_H

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/tm/tmrpc/TokenRequest.h"

// Both are static members of `GlobalFS` (qx/fs/GlobalFS.h):
// `changeMaxFilesToCache` clamps `pct` to 10 to 100 and keeps it for the
// file system; fills the answer: second word the file system's activity
// since the last call, third word the lowest percentage over this node's
// file systems (those that still have a token domain).  0, 2 when the file
// system has no token domain, 12 when no room is left.
// `maxFilesToCachePct`: the percentage kept for the file system, 100
// until one is set.
#include "qx/fs/GlobalFS.h"

#endif
