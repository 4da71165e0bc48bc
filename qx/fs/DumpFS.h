// The "fs" section of the dump: the file system layer of this node.
#ifndef QX_FS_DUMPFS_H
#define QX_FS_DUMPFS_H

class GlobalFS;

// "Filesystem dump:", the layer's global lines when it is initialised, the
// inode prefetch and inode scan dumps, then per stripe group of the table
// its id, name and full block size, and the mounted file system's own
// dump where it is open here.
void PVXDumpFS();
// The global lines (DumpFSGlobal.C) and the open-file table's summary.
void dumpGlobalFS(const GlobalFS *g);
// The node's list of DMAPI sessions, printed after the global lines where
// DMAPI is on: the data-management layer installs its printer when it
// starts (this layer cannot read the list's records); null prints nothing.
extern void (*fsDumpDmSessionsP)(const GlobalFS *g);

#endif
