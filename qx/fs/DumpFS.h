// The "fs" section of the dump: the file system layer of this node.
#ifndef QX_FS_DUMPFS_H
#define QX_FS_DUMPFS_H

// "Filesystem dump:", the inode prefetch and inode scan dumps, then per
// stripe group of the table its id, name and full block size, and the
// mounted file system's own dump where it is open here.
void PVXDumpFS();

#endif
