// STAND-INS: see prefetchShareStandIn.h.
#include "qx/pagemgr/prefetchShareStandIn.h"

FileSystem *(*standInMountedFS)(DiskUID uid) = nullptr;
int (*standInDesiredBuffers)(FileSystem *fsP) = nullptr;
void (*standInSetBuffsForPrefetch)(FileSystem *fsP, int n) = nullptr;
void (*standInFSInfo)(FileSystem *fsP, DiskUID *uidP, int *blockSizeP) = nullptr;
