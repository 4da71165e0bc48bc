// STAND-IN for `FileMetadata::repairFile`, the restripe of one file into
// a list of pools: the per-file repair is not built yet, so a restripe
// asked of the set-replication request answers "not supported".
#ifndef QX_FS_REPAIRFILESTANDIN_H
#define QX_FS_REPAIRFILESTANDIN_H

#include "qx/classes/basic/Errno.h"

class FileMetadata;

// Restripes or re-replicates the file into the pools listed (nPools ids)
// with the repair flags; 219, 220, 221, 222 or 226 for what it cannot
// complete.
[[nodiscard]] Errno FileMetadata_repairFile(FileMetadata *mP, const int *poolIds, int nPools, int repairFlags);

#endif
