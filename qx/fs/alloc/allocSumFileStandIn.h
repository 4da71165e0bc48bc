// STAND-IN for the file layer's access to a summary file's reserved
// metadata file (`PVXCreateMetaFile`, `PVXOpen`, `PVXClose`, the record
// reads and writes of an open instance, the inode map's
// `SGInodeMap::finishAllocation` and `SGInodeMap::markToBeDeleted`, the
// link count set to 0), until the file layer can create and open reserved
// files: every operation answers "not supported", so no summary file is
// made, read or destroyed (test builds put their own access in place).
#ifndef QX_FS_ALLOC_ALLOCSUMFILESTANDIN_H
#define QX_FS_ALLOC_ALLOCSUMFILESTANDIN_H

#include "qx/fs/alloc/AllocSummaryFile.h"

#endif
