// The disk statistics requests: "ds" and "dst" (per disk, with a filter),
// "fs" (per file system) and "ns" (the node), from the disks of the file
// systems mounted here.
#ifndef QX_PMON_BXPMONDISKSTATS_H
#define QX_PMON_BXPMONDISKSTATS_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/DiskFSFilters.h"
#include "qx/pmon/EEReply.h"

// kind 0 per disk, 1 per file system, 2 per node; filterP for kind 0 only.
[[nodiscard]] Errno processBxpmon_nodeStats(int kind, const char *request, unsigned flags, EEReply *replyP,
                                            const Disk_FS_Filters *filterP);

#endif
