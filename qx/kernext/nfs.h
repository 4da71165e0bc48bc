// The NFS open-file cache's watch process, which closes idle NFS opens.
#ifndef QX_KERNEXT_NFS_H
#define QX_KERNEXT_NFS_H

#include <stdint.h>

#include "qx/cxi/cxi.h"

extern cxiKProcData_t NFSKProc;
extern int32_t NumNFSDataObjects;
extern int32_t MaxOpenNFSFiles;
extern int32_t MinOpenNFSFiles;

int NFSWatchKprocInit();
void NFSWatchKprocTerm();
void NFSWatchKprocWait();

#endif
