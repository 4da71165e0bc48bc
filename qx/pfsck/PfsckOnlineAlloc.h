// The check's side of the online allocation reports: the recorder that
// marks an allocation another node (or this one) made in the regions of
// the pass in the check's map of subblocks in use, and the daemon-start
// registration of what the reporting asks of the file system and the
// check (qx/fs/alloc/OnlineAllocCalls.h).
#ifndef QX_PFSCK_PFSCKONLINEALLOC_H
#define QX_PFSCK_PFSCKONLINEALLOC_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/alloc/SGAllocMap.h"

class StripeGroup;

// 0 once marked; 231 when there is no stripe group, this node does not
// manage the file system, or no online check with a map runs here.
Errno onlineAllocOccurred(NodeAddr from, StripeGroup *sgP, int diskNum, RegionId regNo, int subblock,
                          int nSubblocks);
// Once at daemon start, before the allocation message service.
void pfsckOnlineAllocInit();

#endif
