// STAND-IN until the file system layer exists: `PVXInit`, which builds its
// global state in the shared segment, runs the class initialisers of the
// layer and starts its workers.  Of the initialisers it runs those that
// exist (the directory log records' registration, InitDir; the file
// metadata's, with the block map's records; the indirect-block
// descriptors'); it builds no global state (the segment's gblFSP word
// stays 0, and no descriptor table) and starts no worker.
#ifndef QX_BRIXD_FSLAYERSTANDIN_H
#define QX_BRIXD_FSLAYERSTANDIN_H

void PVXInit();

#endif
