// The control command word "uidinvalidate DEVICE -c|-u|-g NUMBER": one
// entry of the user-id remapping caches of the cluster that owns the file
// system removed (UidRemap.C, with the rest of the requesting side of
// the remapping, which cfgmgr.h declares as members of the
// configuration).
#ifndef QX_CFGMGR_UIDREMAP_H
#define QX_CFGMGR_UIDREMAP_H

#include "qx/classes/basic/Errno.h"

// argv: the command words, argc exactly 5.  0 and the message naming the
// number; 2 when no such entry (or the owning cluster has no domain), 22
// for another option or number, 19 for an empty device name, or the
// file system lookup's error, each printed.
[[nodiscard]] Errno uidRemapCacheInvalidate(int client, int argc, char **argv);

#endif
