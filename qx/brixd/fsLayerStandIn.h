// STAND-IN until the file system layer exists: `PVXInit`, which builds its
// global state in the shared segment and starts its workers.  Builds
// nothing: the segment's gblFSP word stays 0.
#ifndef QX_BRIXD_FSLAYERSTANDIN_H
#define QX_BRIXD_FSLAYERSTANDIN_H

void PVXInit();

#endif
