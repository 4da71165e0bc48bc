// STAND-INS: see prefetchShareStandIn.h.
#include "qx/pagemgr/prefetchShareStandIn.h"

int (*standInDesiredBuffers)(FileSystem *fsP) = nullptr;
void (*standInSetBuffsForPrefetch)(FileSystem *fsP, int n) = nullptr;
